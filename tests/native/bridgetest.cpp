// Test-only: the interpreter bridge's operations, each exposed thinly so the
// tests can drive them one at a time. Never installed, never part of
// data.tolvarin.
//
// Linked twice: as bridgetest, and with failing_alloc.cpp as
// bridgetest_alloc, which can make the code cache's allocations fail. Both
// link the same object file, so this file does not depend on which.
//
// The module's own dict stands in for the module globals of the bridge:
// setting an attribute of this module binds a global for get_global.
#include <Python.h>
#include <frameobject.h>
#include <stddef.h>
#include <string.h>

#include "bridge/operations.h"
#include "bridge/ref.h"
#include "bridge/state.h"
#include "bridge/traceback.h"

namespace bridgetest {
// Creates the module under the given name, with the functions of
// extra_methods (null for none) added, and fills the bridge's state.
// failing_alloc.cpp calls it for bridgetest_alloc.
void InitModule(const char* name, PyMethodDef* extra_methods);
}  // namespace bridgetest

namespace {

using tolvarin::Ref;

// The one source-file name the module records.
const char kSourceFile[] = "data\\tolvarin";

// The operations take interned names, as the module's own name table holds.
Ref InternedName(PyObject* name) {
  if (!PyString_CheckExact(name)) {
    PyErr_SetString(PyExc_TypeError, "a name must be a str");
    return Ref();
  }
  Py_INCREF(name);
  PyString_InternInPlace(&name);
  return Ref(name);
}

// A status of the bridge as a Python int. A negative status must come with
// an exception; if it does not, the interpreter says so with a SystemError.
PyObject* Status(int status) {
  if (status < 0) return nullptr;
  return PyInt_FromLong(status);
}

// Sets the given exception instance (as it is) or class (without a value).
bool SetException(PyObject* exception) {
  if (PyExceptionInstance_Check(exception)) {
    PyErr_SetObject(PyExceptionInstance_Class(exception), exception);
    return true;
  }
  if (PyExceptionClass_Check(exception)) {
    PyErr_SetNone(exception);
    return true;
  }
  PyErr_SetString(PyExc_TypeError, "an exception class or instance is needed");
  return false;
}

// ---------------------------------------------------------------------------
// Lookups and imports

PyObject* GetAttrEntry(PyObject*, PyObject* args) {
  PyObject* object;
  PyObject* name;
  if (!PyArg_ParseTuple(args, "OO:get_attr", &object, &name)) return nullptr;
  Ref interned = InternedName(name);
  if (!interned) return nullptr;
  return tolvarin::GetAttr(object, interned.get());
}

PyObject* GetBuiltinEntry(PyObject*, PyObject* name) {
  Ref interned = InternedName(name);
  if (!interned) return nullptr;
  return tolvarin::GetBuiltin(interned.get());
}

PyObject* GetGlobalEntry(PyObject*, PyObject* name) {
  Ref interned = InternedName(name);
  if (!interned) return nullptr;
  return tolvarin::GetGlobal(interned.get());
}

// import_(name, from_list=None, level=-1); None stands for "no from-list".
PyObject* ImportEntry(PyObject*, PyObject* args) {
  PyObject* name;
  PyObject* from_list = Py_None;
  long level = -1;
  if (!PyArg_ParseTuple(args, "O|Ol:import_", &name, &from_list, &level)) return nullptr;
  Ref interned = InternedName(name);
  if (!interned) return nullptr;
  return tolvarin::Import(interned.get(), from_list == Py_None ? nullptr : from_list, level);
}

PyObject* ImportFromEntry(PyObject*, PyObject* args) {
  PyObject* module;
  PyObject* name;
  if (!PyArg_ParseTuple(args, "OO:import_from", &module, &name)) return nullptr;
  Ref interned = InternedName(name);
  if (!interned) return nullptr;
  return tolvarin::ImportFrom(module, interned.get());
}

// ---------------------------------------------------------------------------
// Calls

// call(callable, args_tuple, keywords=None)
PyObject* CallEntry(PyObject*, PyObject* args) {
  PyObject* callable;
  PyObject* call_args;
  PyObject* keywords = Py_None;
  if (!PyArg_ParseTuple(args, "OO!|O:call", &callable, &PyTuple_Type, &call_args, &keywords)) {
    return nullptr;
  }
  if (keywords != Py_None && !PyDict_Check(keywords)) {
    PyErr_SetString(PyExc_TypeError, "keywords must be a dict or None");
    return nullptr;
  }
  return tolvarin::Call(callable, call_args, keywords == Py_None ? nullptr : keywords);
}

PyObject* CallNoArgsEntry(PyObject*, PyObject* callable) {
  return tolvarin::CallNoArgs(callable);
}

PyObject* CallOneArgEntry(PyObject*, PyObject* args) {
  PyObject* callable;
  PyObject* arg;
  if (!PyArg_ParseTuple(args, "OO:call_one_arg", &callable, &arg)) return nullptr;
  return tolvarin::CallOneArg(callable, arg);
}

PyObject* CallTwoArgsEntry(PyObject*, PyObject* args) {
  PyObject* callable;
  PyObject* first;
  PyObject* second;
  if (!PyArg_ParseTuple(args, "OOO:call_two_args", &callable, &first, &second)) return nullptr;
  return tolvarin::CallTwoArgs(callable, first, second);
}

// The arguments after the callable, as the array the positional calls take.
bool SplitCallable(PyObject* args, const char* function, PyObject** callable,
                   PyObject* const** rest, Py_ssize_t* count) {
  Py_ssize_t size = PyTuple_GET_SIZE(args);
  if (size < 1) {
    PyErr_Format(PyExc_TypeError, "%s() needs a callable", function);
    return false;
  }
  *callable = PyTuple_GET_ITEM(args, 0);
  *rest = &PyTuple_GET_ITEM(args, 0) + 1;
  *count = size - 1;
  return true;
}

// call_positional(callable, *args)
PyObject* CallPositionalEntry(PyObject*, PyObject* args) {
  PyObject* callable;
  PyObject* const* rest;
  Py_ssize_t count;
  if (!SplitCallable(args, "call_positional", &callable, &rest, &count)) return nullptr;
  return tolvarin::CallPositional(callable, rest, count);
}

PyObject* CallMethodNoArgsEntry(PyObject*, PyObject* callable) {
  Ref owned = Ref::Borrow(callable);
  return tolvarin::CallMethodNoArgs(&owned);
}

PyObject* CallMethodOneArgEntry(PyObject*, PyObject* args) {
  PyObject* callable;
  PyObject* arg;
  if (!PyArg_ParseTuple(args, "OO:call_method_one_arg", &callable, &arg)) return nullptr;
  Ref owned = Ref::Borrow(callable);
  return tolvarin::CallMethodOneArg(&owned, arg);
}

// call_method_positional(callable, *args)
PyObject* CallMethodPositionalEntry(PyObject*, PyObject* args) {
  PyObject* callable;
  PyObject* const* rest;
  Py_ssize_t count;
  if (!SplitCallable(args, "call_method_positional", &callable, &rest, &count)) return nullptr;
  Ref owned = Ref::Borrow(callable);
  return tolvarin::CallMethodPositional(&owned, rest, count);
}

PyObject* RecursionDepthEntry(PyObject*, PyObject*) {
  return PyInt_FromLong(PyThreadState_GET()->recursion_depth);
}

// ---------------------------------------------------------------------------
// Item fetch, truth, equality

PyObject* GetItemIntEntry(PyObject*, PyObject* args) {
  PyObject* object;
  Py_ssize_t index;
  if (!PyArg_ParseTuple(args, "On:get_item_int", &object, &index)) return nullptr;
  return tolvarin::GetItemInt(object, index);
}

PyObject* IsTrueEntry(PyObject*, PyObject* object) { return Status(tolvarin::IsTrue(object)); }

PyObject* EqualsEntry(PyObject*, PyObject* args) {
  PyObject* a;
  PyObject* b;
  if (!PyArg_ParseTuple(args, "OO:equals", &a, &b)) return nullptr;
  return Status(tolvarin::Equals(a, b));
}

// A new str equal to the given one that shares nothing with it and has no
// hash computed. Made the way the interpreter makes a str, but by hand: its
// own constructors hand out shared objects for empty and one-byte strings.
PyObject* DistinctCopyEntry(PyObject*, PyObject* text) {
  if (!PyString_CheckExact(text)) {
    PyErr_SetString(PyExc_TypeError, "distinct_copy() takes a str");
    return nullptr;
  }
  Py_ssize_t size = PyString_GET_SIZE(text);
  void* memory = PyObject_MALLOC(offsetof(PyStringObject, ob_sval) + size + 1);
  if (memory == nullptr) return PyErr_NoMemory();
  PyStringObject* copy = reinterpret_cast<PyStringObject*>(
      PyObject_INIT_VAR(static_cast<PyVarObject*>(memory), &PyString_Type, size));
  copy->ob_shash = -1;
  copy->ob_sstate = SSTATE_NOT_INTERNED;
  memcpy(copy->ob_sval, PyString_AS_STRING(text), size + 1);
  return reinterpret_cast<PyObject*>(copy);
}

// The str's cached hash: -1 while it has not been computed.
PyObject* CachedHashEntry(PyObject*, PyObject* text) {
  if (!PyString_CheckExact(text)) {
    PyErr_SetString(PyExc_TypeError, "cached_hash() takes a str");
    return nullptr;
  }
  return PyInt_FromLong(reinterpret_cast<PyStringObject*>(text)->ob_shash);
}

// ---------------------------------------------------------------------------
// Traceback entries

// fail_with_entry(exception, function_name, line, overwriting_line=0)
//
// Fails the way a statement of the module does: records the line, sets the
// exception and adds the entry at the failure exit. A nonzero
// overwriting_line is recorded afterwards in the module-wide record only,
// as a failure inside the exit's releases would; the entry must still take
// the function's own line.
PyObject* FailWithEntryEntry(PyObject*, PyObject* args) {
  PyObject* exception;
  const char* function_name;
  int line;
  int overwriting_line = 0;
  if (!PyArg_ParseTuple(args, "Osi|i:fail_with_entry", &exception, &function_name, &line,
                        &overwriting_line)) {
    return nullptr;
  }
  int failed_line = 0;
  tolvarin::RecordFailure(kSourceFile, line, &failed_line);
  if (!SetException(exception)) return nullptr;
  if (overwriting_line != 0) {
    int other_line = 0;
    tolvarin::RecordFailure(kSourceFile, overwriting_line, &other_line);
  }
  tolvarin::AppendTracebackEntry(function_name, tolvarin::g_state.error_location.file_name,
                                 failed_line, nullptr);
  return nullptr;
}

// call_with_entry(callable, function_name, line): a statement that calls
// callable without arguments and fails with it.
PyObject* CallWithEntryEntry(PyObject*, PyObject* args) {
  PyObject* callable;
  const char* function_name;
  int line;
  if (!PyArg_ParseTuple(args, "Osi:call_with_entry", &callable, &function_name, &line)) {
    return nullptr;
  }
  PyObject* result = tolvarin::CallNoArgs(callable);
  if (result != nullptr) return result;
  int failed_line = 0;
  tolvarin::RecordFailure(kSourceFile, line, &failed_line);
  tolvarin::AppendTracebackEntry(function_name, kSourceFile, failed_line, nullptr);
  return nullptr;
}

PyObject* ErrorLineEntry(PyObject*, PyObject*) {
  return PyInt_FromLong(tolvarin::g_state.error_location.line);
}

PyObject* MakeTracebackCodeEntry(PyObject*, PyObject* args) {
  const char* function_name;
  int line;
  const char* file_name;
  if (!PyArg_ParseTuple(args, "sis:make_traceback_code", &function_name, &line, &file_name)) {
    return nullptr;
  }
  return tolvarin::MakeTracebackCode(function_name, line, file_name);
}

// ---------------------------------------------------------------------------
// The traceback code cache

PyObject* CacheSearchEntry(PyObject*, PyObject* args) {
  int line;
  const char* function_name;
  if (!PyArg_ParseTuple(args, "is:cache_search", &line, &function_name)) return nullptr;
  // The bridge searches only a cache with entries.
  if (tolvarin::g_code_cache.entries == nullptr) {
    PyErr_SetString(PyExc_LookupError, "the code cache is empty");
    return nullptr;
  }
  return PyInt_FromLong(tolvarin::CodeCacheSearch(line, function_name));
}

PyObject* CacheLookupEntry(PyObject*, PyObject* args) {
  int line;
  const char* function_name;
  if (!PyArg_ParseTuple(args, "is:cache_lookup", &line, &function_name)) return nullptr;
  PyObject* code = tolvarin::CodeCacheLookup(line, function_name);
  if (code == nullptr && !PyErr_Occurred()) Py_RETURN_NONE;
  return code;
}

PyObject* CacheInsertEntry(PyObject*, PyObject* args) {
  int line;
  PyObject* code;
  if (!PyArg_ParseTuple(args, "iO!:cache_insert", &line, &PyCode_Type, &code)) return nullptr;
  tolvarin::CodeCacheInsert(line, reinterpret_cast<PyCodeObject*>(code));
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// (count, capacity, [(line, function name), ...]) in the cache's order.
PyObject* CacheStateEntry(PyObject*, PyObject*) {
  const tolvarin::TracebackCodeCache& cache = tolvarin::g_code_cache;
  Ref entries(PyList_New(cache.count));
  if (!entries) return nullptr;
  for (int i = 0; i < cache.count; ++i) {
    PyObject* item = Py_BuildValue("(iO)", cache.entries[i].line, cache.entries[i].code->co_name);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(entries.get(), i, item);
  }
  return Py_BuildValue("(iiO)", cache.count, cache.capacity, entries.get());
}

// ---------------------------------------------------------------------------
// Callees with known behaviour

// Reports its self, and that the direct call passed no argument.
PyObject* ProbeNoArgs(PyObject* self, PyObject* arg) {
  if (arg != nullptr) {
    PyErr_SetString(PyExc_AssertionError, "a METH_NOARGS function was given an argument");
    return nullptr;
  }
  return Py_BuildValue("(sO)", "noargs", self);
}

PyObject* ProbeOneArg(PyObject* self, PyObject* arg) {
  return Py_BuildValue("(sOO)", "o", self, arg);
}

// Fail without setting an exception.
PyObject* NullResult(PyObject*, PyObject*) { return nullptr; }

PyMethodDef g_probe_definitions[] = {
    {"noargs_probe", ProbeNoArgs, METH_NOARGS, nullptr},
    {"o_probe", ProbeOneArg, METH_O, nullptr},
    {"null_noargs", NullResult, METH_NOARGS, nullptr},
    {"null_o", NullResult, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef* ProbeDefinition(const char* kind) {
  for (PyMethodDef* definition = g_probe_definitions; definition->ml_name; ++definition) {
    if (strcmp(definition->ml_name, kind) == 0) return definition;
  }
  PyErr_Format(PyExc_ValueError, "no probe %s", kind);
  return nullptr;
}

// make_builtin(kind, self=None): a built-in function bound to self.
PyObject* MakeBuiltinEntry(PyObject*, PyObject* args) {
  const char* kind;
  PyObject* self = Py_None;
  if (!PyArg_ParseTuple(args, "s|O:make_builtin", &kind, &self)) return nullptr;
  PyMethodDef* definition = ProbeDefinition(kind);
  if (definition == nullptr) return nullptr;
  return PyCFunction_NewEx(definition, self, nullptr);
}

// A stand-in for the module's own function type: laid out as a built-in
// function, which is what the bridge's direct call relies on. Its call slot
// counts its calls, so a test can tell the direct call from the slot.
PyTypeObject g_function_type;
PyTypeObject g_function_subtype;
long g_function_slot_calls = 0;

PyObject* FunctionCall(PyObject* function, PyObject* args, PyObject* keywords) {
  ++g_function_slot_calls;
  return PyCFunction_Call(function, args, keywords);
}

void FunctionDealloc(PyObject* function) {
  PyCFunctionObject* object = reinterpret_cast<PyCFunctionObject*>(function);
  Py_XDECREF(object->m_self);
  Py_XDECREF(object->m_module);
  PyObject_Del(function);
}

// make_function(kind, self=None, subtype=False)
PyObject* MakeFunctionEntry(PyObject*, PyObject* args) {
  const char* kind;
  PyObject* self = Py_None;
  PyObject* subtype = Py_False;
  if (!PyArg_ParseTuple(args, "s|OO:make_function", &kind, &self, &subtype)) return nullptr;
  PyMethodDef* definition = ProbeDefinition(kind);
  if (definition == nullptr) return nullptr;
  int use_subtype = PyObject_IsTrue(subtype);
  if (use_subtype < 0) return nullptr;
  PyCFunctionObject* function =
      PyObject_New(PyCFunctionObject, use_subtype ? &g_function_subtype : &g_function_type);
  if (function == nullptr) return nullptr;
  function->m_ml = definition;
  function->m_self = Ref::Borrow(self).detach();
  function->m_module = nullptr;
  return reinterpret_cast<PyObject*>(function);
}

PyObject* FunctionSlotCallsEntry(PyObject*, PyObject*) {
  return PyInt_FromLong(g_function_slot_calls);
}

// Instances are callable, and their call fails without an exception.
PyTypeObject g_null_result_type;

PyObject* NullResultCall(PyObject*, PyObject*, PyObject*) { return nullptr; }

// Instances have only the older attribute slot, the one that takes the
// name's characters: "x" yields "attribute x"; names starting with
// "missing" raise AttributeError.
PyTypeObject g_string_attributes_type;

PyObject* StringAttributesGet(PyObject*, char* name) {
  if (strncmp(name, "missing", 7) == 0) {
    PyErr_Format(PyExc_AttributeError, "no attribute %s", name);
    return nullptr;
  }
  return PyString_FromFormat("attribute %s", name);
}

// The types are filled here rather than by aggregate initialization, which
// would have to spell out every slot. A static type holds one reference
// that is never released, as PyVarObject_HEAD_INIT(type, 1) would give it.
bool ReadyType(PyTypeObject* type, const char* name, Py_ssize_t size) {
  Py_REFCNT(type) = 1;
  type->tp_name = name;
  type->tp_basicsize = size;
  if (type->tp_flags == 0) type->tp_flags = Py_TPFLAGS_DEFAULT;
  return PyType_Ready(type) == 0;
}

bool ReadyTypes() {
  g_function_type.tp_call = FunctionCall;
  g_function_type.tp_dealloc = FunctionDealloc;
  g_function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  if (!ReadyType(&g_function_type, "bridgetest.function", sizeof(PyCFunctionObject))) {
    return false;
  }
  g_function_subtype.tp_base = &g_function_type;
  if (!ReadyType(&g_function_subtype, "bridgetest.function_subtype",
                 sizeof(PyCFunctionObject))) {
    return false;
  }
  g_null_result_type.tp_call = NullResultCall;
  g_null_result_type.tp_new = PyType_GenericNew;
  if (!ReadyType(&g_null_result_type, "bridgetest.NullResult", sizeof(PyObject))) {
    return false;
  }
  g_string_attributes_type.tp_getattr = StringAttributesGet;
  g_string_attributes_type.tp_new = PyType_GenericNew;
  return ReadyType(&g_string_attributes_type, "bridgetest.StringAttributes",
                   sizeof(PyObject));
}

// PyModule_AddObject takes the reference only when it succeeds.
bool AddObject(PyObject* module, const char* name, Ref value) {
  if (!value || PyModule_AddObject(module, name, value.get()) < 0) return false;
  value.detach();
  return true;
}

bool AddType(PyObject* module, const char* name, PyTypeObject* type) {
  return AddObject(module, name, Ref::Borrow(reinterpret_cast<PyObject*>(type)));
}

// ---------------------------------------------------------------------------

PyMethodDef g_methods[] = {
    {"get_attr", GetAttrEntry, METH_VARARGS, nullptr},
    {"get_builtin", GetBuiltinEntry, METH_O, nullptr},
    {"get_global", GetGlobalEntry, METH_O, nullptr},
    {"import_", ImportEntry, METH_VARARGS, nullptr},
    {"import_from", ImportFromEntry, METH_VARARGS, nullptr},
    {"call", CallEntry, METH_VARARGS, nullptr},
    {"call_no_args", CallNoArgsEntry, METH_O, nullptr},
    {"call_one_arg", CallOneArgEntry, METH_VARARGS, nullptr},
    {"call_two_args", CallTwoArgsEntry, METH_VARARGS, nullptr},
    {"call_positional", CallPositionalEntry, METH_VARARGS, nullptr},
    {"call_method_no_args", CallMethodNoArgsEntry, METH_O, nullptr},
    {"call_method_one_arg", CallMethodOneArgEntry, METH_VARARGS, nullptr},
    {"call_method_positional", CallMethodPositionalEntry, METH_VARARGS, nullptr},
    {"recursion_depth", RecursionDepthEntry, METH_NOARGS, nullptr},
    {"get_item_int", GetItemIntEntry, METH_VARARGS, nullptr},
    {"is_true", IsTrueEntry, METH_O, nullptr},
    {"equals", EqualsEntry, METH_VARARGS, nullptr},
    {"distinct_copy", DistinctCopyEntry, METH_O, nullptr},
    {"cached_hash", CachedHashEntry, METH_O, nullptr},
    {"fail_with_entry", FailWithEntryEntry, METH_VARARGS, nullptr},
    {"call_with_entry", CallWithEntryEntry, METH_VARARGS, nullptr},
    {"error_line", ErrorLineEntry, METH_NOARGS, nullptr},
    {"make_traceback_code", MakeTracebackCodeEntry, METH_VARARGS, nullptr},
    {"cache_search", CacheSearchEntry, METH_VARARGS, nullptr},
    {"cache_lookup", CacheLookupEntry, METH_VARARGS, nullptr},
    {"cache_insert", CacheInsertEntry, METH_VARARGS, nullptr},
    {"cache_state", CacheStateEntry, METH_NOARGS, nullptr},
    {"make_builtin", MakeBuiltinEntry, METH_VARARGS, nullptr},
    {"make_function", MakeFunctionEntry, METH_VARARGS, nullptr},
    {"function_slot_calls", FunctionSlotCallsEntry, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Fills the bridge's state the way the module's initialization does, with
// this module in the module's place.
bool FillState(PyObject* module) {
  Ref empty_tuple(PyTuple_New(0));
  if (!empty_tuple) return false;
  Ref empty_bytes(PyString_FromStringAndSize("", 0));
  if (!empty_bytes) return false;
  Ref import_name(PyString_InternFromString("__import__"));
  if (!import_name) return false;
  PyObject* module_dict = PyModule_GetDict(module);
  if (module_dict == nullptr) return false;
  PyObject* builtins = PyImport_AddModule("__builtin__");
  if (builtins == nullptr) return false;
  if (!AddObject(module, "__builtins__", Ref::Borrow(builtins))) return false;

  tolvarin::ModuleState& state = tolvarin::g_state;
  state.frame_slot_offset =
      PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject*));
  state.empty_tuple = empty_tuple.detach();
  state.empty_bytes = empty_bytes.detach();
  state.function_type = &g_function_type;
  state.module = Ref::Borrow(module).detach();
  state.module_dict = Ref::Borrow(module_dict).detach();
  state.builtins = Ref::Borrow(builtins).detach();
  state.import_name = import_name.detach();
  return true;
}

}  // namespace

void bridgetest::InitModule(const char* name, PyMethodDef* extra_methods) {
  if (!ReadyTypes()) return;
  PyObject* module = Py_InitModule4(name, g_methods, nullptr, nullptr,
                                    PYTHON_API_VERSION);  // borrowed
  if (module == nullptr) return;
  if (!AddType(module, "function", &g_function_type) ||
      !AddType(module, "function_subtype", &g_function_subtype) ||
      !AddType(module, "NullResult", &g_null_result_type) ||
      !AddType(module, "StringAttributes", &g_string_attributes_type)) {
    return;
  }
  for (PyMethodDef* definition = extra_methods; definition && definition->ml_name; ++definition) {
    if (!AddObject(module, definition->ml_name,
                   Ref(PyCFunction_NewEx(definition, nullptr, nullptr)))) {
      return;
    }
  }
  FillState(module);
}

extern "C" __attribute__((visibility("default"))) void initbridgetest(void) {
  bridgetest::InitModule("bridgetest", nullptr);
}
