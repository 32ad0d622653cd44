#include "bridge/operations.h"

#include <frameobject.h>
#include <string.h>

#include "bridge/state.h"

namespace tolvarin {

ModuleState g_state;

namespace {

const char kNullResult[] = "NULL result without error in PyObject_Call";

// The interpreter's own guard around a call into other code. On failure
// the interpreter has raised its error and undone the increment.
bool EnterRecursiveCall() {
  PyThreadState* thread = _PyThreadState_Current;
  if (++thread->recursion_depth > _Py_CheckRecursionLimit &&
      _Py_CheckRecursiveCall(" while calling a Python object") != 0) {
    return false;
  }
  return true;
}

void LeaveRecursiveCall() { --_PyThreadState_Current->recursion_depth; }

PyObject* CheckResult(PyObject* result) {
  if (result == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, kNullResult);
  }
  return result;
}

// Runs code in a new frame whose first n local slots are the arguments,
// skipping the interpreter's argument binding.
PyObject* EvalFrameFast(PyCodeObject* code, PyObject* const* args, Py_ssize_t n,
                        PyObject* globals) {
  PyThreadState* thread = _PyThreadState_Current;
  PyFrameObject* frame = PyFrame_New(thread, code, globals, nullptr);
  if (frame == nullptr) return nullptr;
  PyObject** slots =
      reinterpret_cast<PyObject**>(reinterpret_cast<char*>(frame) + g_state.frame_slot_offset);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_INCREF(args[i]);
    slots[i] = args[i];
  }
  PyObject* result = PyEval_EvalFrameEx(frame, 0);
  // The frame's release runs one level deeper, as in the interpreter.
  ++thread->recursion_depth;
  Py_DECREF(frame);
  --thread->recursion_depth;
  return result;
}

const int kFastFrameFlags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;

// The code and defaults are held for the call: the callee's frame looks
// '__builtins__' up in its globals before it holds the code, and a key's
// __eq__ there can replace both on the function.
PyObject* CallInterpreted(PyObject* function, PyObject* const* args, Py_ssize_t n) {
  Ref code_ref = Ref::Borrow(PyFunction_GET_CODE(function));
  Ref defaults_ref = Ref::Borrow(PyFunction_GET_DEFAULTS(function));
  PyCodeObject* code = reinterpret_cast<PyCodeObject*>(code_ref.get());
  PyObject* globals = PyFunction_GET_GLOBALS(function);
  PyObject* defaults = defaults_ref.get();
  PyObject* closure = PyFunction_GET_CLOSURE(function);
  if (!EnterRecursiveCall()) return nullptr;
  PyObject* result;
  // The whole flag word is compared: variable parameters, generators and
  // every other flag take the general path.
  if (code->co_flags == kFastFrameFlags && defaults == nullptr && code->co_argcount == n) {
    result = EvalFrameFast(code, args, n, globals);
  } else if (code->co_flags == kFastFrameFlags && n == 0 && defaults != nullptr &&
             code->co_argcount == PyTuple_GET_SIZE(defaults)) {
    result = EvalFrameFast(code, &PyTuple_GET_ITEM(defaults, 0), PyTuple_GET_SIZE(defaults),
                           globals);
  } else {
    PyObject** default_items = defaults ? &PyTuple_GET_ITEM(defaults, 0) : nullptr;
    int default_count = defaults ? static_cast<int>(PyTuple_GET_SIZE(defaults)) : 0;
    result = PyEval_EvalCodeEx(code, globals, nullptr, const_cast<PyObject**>(args),
                               static_cast<int>(n), nullptr, 0, default_items, default_count,
                               closure);
  }
  LeaveRecursiveCall();
  code_ref.reset();
  defaults_ref.reset();
  return result;
}

// A built-in function, or one of the module's own, called with its bound
// self and one argument or none, without an argument tuple.
PyObject* CallDirect(PyObject* function, PyObject* arg) {
  PyCFunction native = PyCFunction_GET_FUNCTION(function);
  PyObject* self = PyCFunction_GET_SELF(function);
  if (!EnterRecursiveCall()) return nullptr;
  PyObject* result = native(self, arg);
  LeaveRecursiveCall();
  return CheckResult(result);
}

bool IsModuleFunction(PyTypeObject* type) {
  return g_state.function_type != nullptr && PyType_IsSubtype(type, g_state.function_type);
}

PyObject* CallWithTuple(PyObject* callable, PyObject* const* args, Py_ssize_t n) {
  Ref tuple(PyTuple_New(n));
  if (!tuple) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(tuple.get(), i, args[i]);
  }
  return Call(callable, tuple.get(), nullptr);
}

}  // namespace

PyObject* GetAttr(PyObject* object, PyObject* name) {
  PyTypeObject* type = Py_TYPE(object);
  if (type->tp_getattro != nullptr) return type->tp_getattro(object, name);
  if (type->tp_getattr != nullptr) return type->tp_getattr(object, PyString_AS_STRING(name));
  return PyObject_GetAttr(object, name);
}

// The module-state objects that an operation reads are held while it uses
// them: code that the operation runs can initialize the library again, which
// replaces them and releases the ones it replaced.

PyObject* GetBuiltin(PyObject* name) {
  Ref builtins = Ref::Borrow(g_state.builtins);
  PyObject* value = GetAttr(builtins.get(), name);
  builtins.reset();
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", PyString_AS_STRING(name));
  }
  return value;
}

PyObject* GetGlobal(PyObject* name) {
  // The lookup can run a key's __eq__.
  Ref globals = Ref::Borrow(g_state.module_dict);
  PyObject* value = PyDict_GetItem(globals.get(), name);
  if (value != nullptr) {
    Py_INCREF(value);
    return value;
  }
  globals.reset();
  return GetBuiltin(name);
}

PyObject* Import(PyObject* name, PyObject* from_list, long level) {
  Ref builtins = Ref::Borrow(g_state.builtins);
  Ref import_function(GetAttr(builtins.get(), g_state.import_name));
  builtins.reset();
  if (!import_function) return nullptr;
  Ref empty_list;
  if (from_list == nullptr) {
    empty_list = Ref(PyList_New(0));
    if (!empty_list) return nullptr;
    from_list = empty_list.get();
  }
  // The module's dict, kept in the state: save can still run after a failed
  // initialization has given up the module object.
  Ref globals = Ref::Borrow(g_state.module_dict);
  Ref locals(PyDict_New());
  if (!locals) return nullptr;
  Ref level_object(PyInt_FromLong(level));
  if (!level_object) return nullptr;
  PyObject* const import_args[5] = {name, globals.get(), locals.get(), from_list,
                                    level_object.get()};
  PyObject* module = CallWithTuple(import_function.get(), import_args, 5);
  globals.reset();
  level_object.reset();
  import_function.reset();
  empty_list.reset();
  locals.reset();
  return module;
}

PyObject* ImportFrom(PyObject* module, PyObject* name) {
  PyObject* value = GetAttr(module, name);
  if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Format(PyExc_ImportError, "cannot import name %.230s", PyString_AS_STRING(name));
  }
  return value;
}

PyObject* Call(PyObject* callable, PyObject* args, PyObject* keywords) {
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (call == nullptr) return PyObject_Call(callable, args, keywords);
  if (!EnterRecursiveCall()) return nullptr;
  PyObject* result = call(callable, args, keywords);
  LeaveRecursiveCall();
  return CheckResult(result);
}

PyObject* CallNoArgs(PyObject* callable) {
  PyTypeObject* type = Py_TYPE(callable);
  if (type == &PyFunction_Type) return CallInterpreted(callable, nullptr, 0);
  if ((type == &PyCFunction_Type || IsModuleFunction(type)) &&
      (PyCFunction_GET_FLAGS(callable) & METH_NOARGS)) {
    return CallDirect(callable, nullptr);
  }
  return Call(callable, g_state.empty_tuple, nullptr);
}

PyObject* CallOneArg(PyObject* callable, PyObject* arg) {
  PyTypeObject* type = Py_TYPE(callable);
  if (type == &PyFunction_Type) return CallInterpreted(callable, &arg, 1);
  if (type == &PyCFunction_Type && (PyCFunction_GET_FLAGS(callable) & METH_O)) {
    return CallDirect(callable, arg);
  }
  return CallWithTuple(callable, &arg, 1);
}

PyObject* CallTwoArgs(PyObject* callable, PyObject* first, PyObject* second) {
  PyObject* args[2] = {first, second};
  if (Py_TYPE(callable) == &PyFunction_Type) return CallInterpreted(callable, args, 2);
  // The callee may drop the last other reference to itself while it runs.
  Ref keep = Ref::Borrow(callable);
  return CallWithTuple(callable, args, 2);
}

PyObject* CallPositional(PyObject* callable, PyObject* const* args, Py_ssize_t n) {
  if (Py_TYPE(callable) == &PyFunction_Type) return CallInterpreted(callable, args, n);
  return CallWithTuple(callable, args, n);
}

Ref UnpackBoundMethod(Ref* callable) {
  PyObject* method = callable->get();
  if (Py_TYPE(method) != &PyMethod_Type || PyMethod_GET_SELF(method) == nullptr) return Ref();
  Ref self = Ref::Borrow(PyMethod_GET_SELF(method));
  *callable = Ref::Borrow(PyMethod_GET_FUNCTION(method));
  return self;
}

PyObject* CallMethodNoArgs(Ref* callable) {
  Ref self = UnpackBoundMethod(callable);
  if (!self) return CallNoArgs(callable->get());
  PyObject* result = CallOneArg(callable->get(), self.get());
  self.reset();
  return result;
}

PyObject* CallMethodOneArg(Ref* callable, PyObject* arg) {
  Ref self = UnpackBoundMethod(callable);
  if (!self) return CallOneArg(callable->get(), arg);
  PyObject* result = CallTwoArgs(callable->get(), self.get(), arg);
  self.reset();
  return result;
}

PyObject* CallMethodPositional(Ref* callable, PyObject* const* args, Py_ssize_t n) {
  Ref self = UnpackBoundMethod(callable);
  if (!self) return CallPositional(callable->get(), args, n);
  // The self goes ahead of the arguments: on the stack for the statements'
  // few, in a block of the interpreter's own for a longer call.
  const Py_ssize_t kStackSlots = 8;
  PyObject* stack[kStackSlots];
  PyObject** shifted = stack;
  if (n >= kStackSlots) {
    shifted = static_cast<PyObject**>(PyMem_Malloc((n + 1) * sizeof(PyObject*)));
    if (shifted == nullptr) return PyErr_NoMemory();
  }
  shifted[0] = self.get();
  for (Py_ssize_t i = 0; i < n; ++i) shifted[i + 1] = args[i];
  PyObject* result = CallPositional(callable->get(), shifted, n + 1);
  if (shifted != stack) PyMem_Free(shifted);
  self.reset();
  return result;
}

PyObject* GetItemInt(PyObject* object, Py_ssize_t index) {
  PyTypeObject* type = Py_TYPE(object);
  if (type == &PyList_Type) {
    if (static_cast<size_t>(index) < static_cast<size_t>(PyList_GET_SIZE(object))) {
      PyObject* item = PyList_GET_ITEM(object, index);
      Py_INCREF(item);
      return item;
    }
  } else if (type == &PyTuple_Type) {
    if (static_cast<size_t>(index) < static_cast<size_t>(PyTuple_GET_SIZE(object))) {
      PyObject* item = PyTuple_GET_ITEM(object, index);
      Py_INCREF(item);
      return item;
    }
  } else if (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_item != nullptr) {
    return type->tp_as_sequence->sq_item(object, index);
  }
  Ref key(PyInt_FromSsize_t(index));
  if (!key) return nullptr;
  return PyObject_GetItem(object, key.get());
}

int IsTrue(PyObject* object) {
  if (object == Py_True) return 1;
  if (object == Py_False || object == Py_None) return 0;
  return PyObject_IsTrue(object);
}

int Equals(PyObject* a, PyObject* b) {
  if (a == b) return 1;
  if (Py_TYPE(a) == &PyString_Type && Py_TYPE(b) == &PyString_Type) {
    Py_ssize_t length = PyString_GET_SIZE(a);
    const char* a_bytes = PyString_AS_STRING(a);
    const char* b_bytes = PyString_AS_STRING(b);
    if (length != PyString_GET_SIZE(b)) return 0;
    if (a_bytes[0] != b_bytes[0]) return 0;
    if (length == 1) return 1;
    long a_hash = reinterpret_cast<PyStringObject*>(a)->ob_shash;
    long b_hash = reinterpret_cast<PyStringObject*>(b)->ob_shash;
    if (a_hash != -1 && b_hash != -1 && a_hash != b_hash) return 0;
    return memcmp(a_bytes, b_bytes, length) == 0 ? 1 : 0;
  }
  if ((a == Py_None && Py_TYPE(b) == &PyString_Type) ||
      (b == Py_None && Py_TYPE(a) == &PyString_Type)) {
    return 0;
  }
  Ref result(PyObject_RichCompare(a, b, Py_EQ));
  if (!result) return -1;
  return IsTrue(result.get());
}

}  // namespace tolvarin
