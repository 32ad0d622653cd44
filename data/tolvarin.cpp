// The extension module data.tolvarin: save(MEAN_BIN, MEAN_NPY) turns a
// Caffe mean blob file into a NumPy array file. Every step is a call into
// the interpreter, Caffe or NumPy; this file fixes their order, the owner of
// every reference (a file closes when its last reference goes) and the
// source line that each failure reports.
//
// The source it runs, line by line:
//    1  import sys
//    2  import numpy as np
//    3  from caffe.proto import caffe_pb2
//    4  from caffe.io import blobproto_to_array
//    6  def save(MEAN_BIN, MEAN_NPY):
//    7      mean_blob = caffe_pb2.BlobProto()
//    8      mean_blob.ParseFromString(open(MEAN_BIN, 'rb').read())
//   10      import numpy as np
//   11      mean_npy = blobproto_to_array(mean_blob)
//   12      mean_npy_shape = mean_npy.shape
//   13      mean_npy = mean_npy.reshape(mean_npy_shape[1], mean_npy_shape[2], mean_npy_shape[3])
//   15      np.save(file(MEAN_NPY, 'wb'), mean_npy)
//   17  if __name__ == '__main__':
//   18      MEAN_BIN = sys.argv[1]
//   19      MEAN_NPY = sys.argv[2]
//   21      save(MEAN_BIN, MEAN_NPY)

#include <Python.h>
#include <code.h>
#include <frameobject.h>
#include <string.h>
#include <structmember.h>

#include "bridge/operations.h"
#include "bridge/ref.h"
#include "bridge/state.h"
#include "bridge/traceback.h"

namespace tolvarin {
namespace {

const char kSourceFile[] = "data\\tolvarin";
const char kModuleName[] = "data.tolvarin";
const char kInitFunction[] = "init data.tolvarin";
const char kSaveFunction[] = "data.tolvarin.save";

// The names the module uses, each made and hashed once at initialization.
struct Names {
  PyObject* BlobProto;
  PyObject* MEAN_BIN;
  PyObject* MEAN_NPY;
  PyObject* ParseFromString;
  PyObject* argv;
  PyObject* blobproto_to_array;
  PyObject* caffe_io;
  PyObject* caffe_pb2;
  PyObject* caffe_proto;
  PyObject* close;
  PyObject* data_tolvarin;
  PyObject* source_file;
  PyObject* file;
  PyObject* import;
  PyObject* main;
  PyObject* mean_blob;
  PyObject* mean_npy;
  PyObject* mean_npy_shape;
  PyObject* name;
  PyObject* np;
  PyObject* numpy;
  PyObject* open;
  PyObject* rb;
  PyObject* read;
  PyObject* reshape;
  PyObject* save;
  PyObject* shape;
  PyObject* sys;
  PyObject* test;
  PyObject* wb;
};

// The rest of the module-wide state; the bridge's part is g_state.
struct SaveState {
  Names names;
  PyObject* builtin_open;
  PyObject* builtin_file;
  PyObject* save_code;
  PyCFunction file_close;  // the built-in file type's own close
};

SaveState g_save;

struct NameEntry {
  PyObject** target;
  const char* text;
  Py_ssize_t length;
  bool interned;
};

#define NAME(field, text) {&g_save.names.field, text, sizeof(text) - 1, true}
const NameEntry kNameTable[] = {
    NAME(BlobProto, "BlobProto"),
    NAME(MEAN_BIN, "MEAN_BIN"),
    NAME(MEAN_NPY, "MEAN_NPY"),
    NAME(ParseFromString, "ParseFromString"),
    NAME(argv, "argv"),
    NAME(blobproto_to_array, "blobproto_to_array"),
    NAME(caffe_io, "caffe.io"),
    NAME(caffe_pb2, "caffe_pb2"),
    NAME(caffe_proto, "caffe.proto"),
    NAME(close, "close"),
    NAME(data_tolvarin, "data.tolvarin"),
    {&g_save.names.source_file, kSourceFile, sizeof(kSourceFile) - 1, false},
    NAME(file, "file"),
    NAME(import, "__import__"),
    NAME(main, "__main__"),
    NAME(mean_blob, "mean_blob"),
    NAME(mean_npy, "mean_npy"),
    NAME(mean_npy_shape, "mean_npy_shape"),
    NAME(name, "__name__"),
    NAME(np, "np"),
    NAME(numpy, "numpy"),
    NAME(open, "open"),
    NAME(rb, "rb"),
    NAME(read, "read"),
    NAME(reshape, "reshape"),
    NAME(save, "save"),
    NAME(shape, "shape"),
    NAME(sys, "sys"),
    NAME(test, "__test__"),
    NAME(wb, "wb"),
    {nullptr, nullptr, 0, false},
};
#undef NAME

const Names& N = g_save.names;

// Stores a new reference in an owned field and reports whether there was
// one. The old value (from an earlier initialization in this process) is
// released after the new one is in place; a failed step leaves it, since
// callables made by that earlier initialization may still read it.
bool SetField(PyObject** field, PyObject* value) {
  if (value == nullptr) return false;
  PyObject* old = *field;
  *field = value;
  Py_XDECREF(old);
  return true;
}

// ---------------------------------------------------------------------------
// The module's own function type: a built-in function's layout (method
// definition, bound self, module name) followed by what a function shows.

struct ModuleFunction {
  PyObject_HEAD
  PyMethodDef* m_ml;
  PyObject* m_self;  // the function itself, so not a counted reference
  PyObject* m_module;
  PyObject* qualname;
  PyObject* doc;
  PyObject* globals;
  PyObject* code;
  PyObject* closure;
  PyObject* defaults;
};

PyObject* ModuleFunctionCall(PyObject* self, PyObject* args, PyObject* keywords) {
  ModuleFunction* function = reinterpret_cast<ModuleFunction*>(self);
  PyCFunctionWithKeywords entry = reinterpret_cast<PyCFunctionWithKeywords>(
      reinterpret_cast<void (*)()>(function->m_ml->ml_meth));
  return entry(function->m_self, args, keywords);
}

PyObject* ModuleFunctionRepr(PyObject* self) {
  ModuleFunction* function = reinterpret_cast<ModuleFunction*>(self);
  return PyString_FromFormat("<function %s at %p>", function->m_ml->ml_name, self);
}

PyObject* ModuleFunctionGetName(PyObject* self, void*) {
  return PyString_FromString(reinterpret_cast<ModuleFunction*>(self)->m_ml->ml_name);
}

int ModuleFunctionTraverse(PyObject* self, visitproc visit, void* arg) {
  ModuleFunction* function = reinterpret_cast<ModuleFunction*>(self);
  Py_VISIT(function->m_module);
  Py_VISIT(function->qualname);
  Py_VISIT(function->doc);
  Py_VISIT(function->globals);
  Py_VISIT(function->code);
  Py_VISIT(function->closure);
  Py_VISIT(function->defaults);
  return 0;
}

int ModuleFunctionClear(PyObject* self) {
  ModuleFunction* function = reinterpret_cast<ModuleFunction*>(self);
  Py_CLEAR(function->m_module);
  Py_CLEAR(function->qualname);
  Py_CLEAR(function->doc);
  Py_CLEAR(function->globals);
  Py_CLEAR(function->code);
  Py_CLEAR(function->closure);
  Py_CLEAR(function->defaults);
  return 0;
}

void ModuleFunctionDealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  ModuleFunctionClear(self);
  PyObject_GC_Del(self);
}

#define MEMBER(name, field) \
  {const_cast<char*>(name), T_OBJECT, offsetof(ModuleFunction, field), READONLY, nullptr}
PyMemberDef kModuleFunctionMembers[] = {
    MEMBER("__qualname__", qualname),
    MEMBER("__doc__", doc),
    MEMBER("func_doc", doc),
    MEMBER("__module__", m_module),
    MEMBER("__globals__", globals),
    MEMBER("func_globals", globals),
    MEMBER("__code__", code),
    MEMBER("func_code", code),
    MEMBER("__closure__", closure),
    MEMBER("func_closure", closure),
    MEMBER("__defaults__", defaults),
    MEMBER("func_defaults", defaults),
    {nullptr, 0, 0, 0, nullptr},
};
#undef MEMBER

PyGetSetDef kModuleFunctionGetters[] = {
    {const_cast<char*>("__name__"), ModuleFunctionGetName, nullptr, nullptr, nullptr},
    {const_cast<char*>("func_name"), ModuleFunctionGetName, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject g_module_function_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "tolvarin_function",             // tp_name
    sizeof(ModuleFunction),          // tp_basicsize
    0,                               // tp_itemsize
    ModuleFunctionDealloc,           // tp_dealloc
    nullptr,                         // tp_print
    nullptr,                         // tp_getattr
    nullptr,                         // tp_setattr
    nullptr,                         // tp_compare
    ModuleFunctionRepr,              // tp_repr
    nullptr,                         // tp_as_number
    nullptr,                         // tp_as_sequence
    nullptr,                         // tp_as_mapping
    nullptr,                         // tp_hash
    ModuleFunctionCall,              // tp_call
    nullptr,                         // tp_str
    PyObject_GenericGetAttr,         // tp_getattro
    nullptr,                         // tp_setattro
    nullptr,                         // tp_as_buffer
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,  // tp_flags
    nullptr,                         // tp_doc
    ModuleFunctionTraverse,          // tp_traverse
    ModuleFunctionClear,             // tp_clear
    nullptr,                         // tp_richcompare
    0,                               // tp_weaklistoffset
    nullptr,                         // tp_iter
    nullptr,                         // tp_iternext
    nullptr,                         // tp_methods
    kModuleFunctionMembers,          // tp_members
    kModuleFunctionGetters,          // tp_getset
    nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
};

// A new module function carrying its method definition, qualified name,
// module name, globals and code, with no documentation, closure or defaults.
PyObject* NewModuleFunction(PyMethodDef* definition, PyObject* qualname, PyObject* module_name,
                            PyObject* globals, PyObject* code) {
  ModuleFunction* function = PyObject_GC_New(ModuleFunction, &g_module_function_type);
  if (function == nullptr) return nullptr;
  function->m_ml = definition;
  function->m_self = reinterpret_cast<PyObject*>(function);
  function->m_module = Ref::Borrow(module_name).detach();
  function->qualname = Ref::Borrow(qualname).detach();
  function->doc = nullptr;
  function->globals = Ref::Borrow(globals).detach();
  function->code = Ref::Borrow(code).detach();
  function->closure = nullptr;
  function->defaults = nullptr;
  PyObject_GC_Track(function);
  return reinterpret_cast<PyObject*>(function);
}

// ---------------------------------------------------------------------------
// save(MEAN_BIN, MEAN_NPY)

// Released in this order on both exits.
struct SaveLocals {
  Ref mean_blob;
  Ref np;
  Ref mean_npy;
  Ref mean_npy_shape;

  void Release() {
    mean_blob.reset();
    np.reset();
    mean_npy.reset();
    mean_npy_shape.reset();
  }
};

int Fail(int line, int* failed_line) { return RecordFailure(kSourceFile, line, failed_line); }

// A new tuple (first, second), taking references of its own.
PyObject* Pair(PyObject* first, PyObject* second) {
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) return nullptr;
  PyTuple_SET_ITEM(pair, 0, Ref::Borrow(first).detach());
  PyTuple_SET_ITEM(pair, 1, Ref::Borrow(second).detach());
  return pair;
}

// 7: mean_blob = caffe_pb2.BlobProto()
int SaveLine7(SaveLocals* locals, int* failed_line) {
  Ref message_module(GetGlobal(N.caffe_pb2));
  if (!message_module) return Fail(7, failed_line);
  Ref message_class(GetAttr(message_module.get(), N.BlobProto));
  message_module.reset();
  if (!message_class) return Fail(7, failed_line);
  Ref message(CallMethodNoArgs(&message_class));
  message_class.reset();
  if (!message) return Fail(7, failed_line);
  locals->mean_blob = std::move(message);
  return 0;
}

// 8: mean_blob.ParseFromString(open(MEAN_BIN, 'rb').read())
int SaveLine8(SaveLocals* locals, PyObject* MEAN_BIN, int* failed_line) {
  Ref parse(GetAttr(locals->mean_blob.get(), N.ParseFromString));
  if (!parse) return Fail(8, failed_line);
  Ref open_args(Pair(MEAN_BIN, N.rb));
  if (!open_args) return Fail(8, failed_line);
  // Held for the call: code that open runs can initialize the library again,
  // which replaces the cached builtin and releases the one it replaced.
  Ref open_builtin = Ref::Borrow(g_save.builtin_open);
  Ref input_file(Call(open_builtin.get(), open_args.get(), nullptr));
  open_builtin.reset();
  open_args.reset();
  if (!input_file) return Fail(8, failed_line);
  Ref read(GetAttr(input_file.get(), N.read));
  input_file.reset();
  if (!read) return Fail(8, failed_line);
  Ref content(CallMethodNoArgs(&read));
  // The read method held the last reference to the file: this closes it,
  // before the parse.
  read.reset();
  if (!content) return Fail(8, failed_line);
  Ref parsed(CallMethodOneArg(&parse, content.get()));
  content.reset();
  if (!parsed) return Fail(8, failed_line);
  parse.reset();
  parsed.reset();
  return 0;
}

// 10: import numpy as np
int SaveLine10(SaveLocals* locals, int* failed_line) {
  Ref numpy(Import(N.numpy, nullptr, -1));
  if (!numpy) return Fail(10, failed_line);
  locals->np = std::move(numpy);
  return 0;
}

// 11: mean_npy = blobproto_to_array(mean_blob)
int SaveLine11(SaveLocals* locals, int* failed_line) {
  Ref convert(GetGlobal(N.blobproto_to_array));
  if (!convert) return Fail(11, failed_line);
  Ref array(CallMethodOneArg(&convert, locals->mean_blob.get()));
  convert.reset();
  if (!array) return Fail(11, failed_line);
  locals->mean_npy = std::move(array);
  return 0;
}

// 12: mean_npy_shape = mean_npy.shape
int SaveLine12(SaveLocals* locals, int* failed_line) {
  Ref shape(GetAttr(locals->mean_npy.get(), N.shape));
  if (!shape) return Fail(12, failed_line);
  locals->mean_npy_shape = std::move(shape);
  return 0;
}

// 13: mean_npy = mean_npy.reshape(mean_npy_shape[1], mean_npy_shape[2], mean_npy_shape[3])
int SaveLine13(SaveLocals* locals, int* failed_line) {
  Ref reshape(GetAttr(locals->mean_npy.get(), N.reshape));
  if (!reshape) return Fail(13, failed_line);
  Ref channels(GetItemInt(locals->mean_npy_shape.get(), 1));
  if (!channels) return Fail(13, failed_line);
  Ref height(GetItemInt(locals->mean_npy_shape.get(), 2));
  if (!height) return Fail(13, failed_line);
  Ref width(GetItemInt(locals->mean_npy_shape.get(), 3));
  if (!width) return Fail(13, failed_line);
  PyObject* lengths[3] = {channels.get(), height.get(), width.get()};
  Ref reshaped(CallMethodPositional(&reshape, lengths, 3));
  channels.reset();
  height.reset();
  width.reset();
  reshape.reset();
  if (!reshaped) return Fail(13, failed_line);
  // The new array is in place before the old one is released.
  locals->mean_npy = std::move(reshaped);
  return 0;
}

// Calls the file's close; -1 with its IOError when the close failed.
int CloseFile(PyObject* file) {
  // An exact built-in file's close is its type's own, which nothing can
  // replace: called straight, without a bound method made for the call.
  if (Py_TYPE(file) == &PyFile_Type && g_save.file_close != nullptr) {
    Ref closed(g_save.file_close(file, nullptr));
    if (!closed) return -1;
    closed.reset();
    return 0;
  }
  Ref close(GetAttr(file, N.close));
  if (!close) return -1;
  Ref closed(CallMethodNoArgs(&close));
  close.reset();
  if (!closed) return -1;
  closed.reset();
  return 0;
}

// 15: np.save(file(MEAN_NPY, 'wb'), mean_npy)
int SaveLine15(SaveLocals* locals, PyObject* MEAN_NPY, int* failed_line) {
  Ref numpy_save(GetAttr(locals->np.get(), N.save));
  if (!numpy_save) return Fail(15, failed_line);
  Ref file_args(Pair(MEAN_NPY, N.wb));
  if (!file_args) return Fail(15, failed_line);
  Ref file_builtin = Ref::Borrow(g_save.builtin_file);  // held as open is at line 8
  Ref output_file(Call(file_builtin.get(), file_args.get(), nullptr));
  file_builtin.reset();
  file_args.reset();
  if (!output_file) return Fail(15, failed_line);
  PyObject* save_args[2] = {output_file.get(), locals->mean_npy.get()};
  Ref saved(CallMethodPositional(&numpy_save, save_args, 2));
  // A file object that fails to flush when its last reference goes only
  // prints a warning: a built-in file is closed here, so that a full disk
  // is this statement's failure. Only while the module holds the last
  // reference, though: a file that others still hold stays theirs, open.
  int closed = saved && PyFile_Check(output_file.get()) && Py_REFCNT(output_file.get()) == 1
                   ? CloseFile(output_file.get())
                   : 0;
  // The module's reference to the output file, its last one unless others
  // kept the object.
  output_file.reset();
  if (!saved || closed < 0) return Fail(15, failed_line);
  numpy_save.reset();
  saved.reset();
  return 0;
}

PyObject* SaveBody(PyObject* /*self*/, PyObject* MEAN_BIN, PyObject* MEAN_NPY) {
  SaveLocals locals;
  int failed_line = 0;
  if (SaveLine7(&locals, &failed_line) < 0 ||
      SaveLine8(&locals, MEAN_BIN, &failed_line) < 0 ||
      SaveLine10(&locals, &failed_line) < 0 ||
      SaveLine11(&locals, &failed_line) < 0 ||
      SaveLine12(&locals, &failed_line) < 0 ||
      SaveLine13(&locals, &failed_line) < 0 ||
      SaveLine15(&locals, MEAN_NPY, &failed_line) < 0) {
    // The failing statement has released its temporaries on its way out.
    AppendTracebackEntry(kSaveFunction, kSourceFile, failed_line, nullptr);
    locals.Release();
    return nullptr;
  }
  PyObject* none = Ref::Borrow(Py_None).detach();
  locals.Release();
  return none;
}

const Py_ssize_t kSaveArgCount = 2;
PyObject** const kSaveParameters[] = {&g_save.names.MEAN_BIN, &g_save.names.MEAN_NPY, nullptr};

// "save() takes exactly 2 positional arguments (N given)", put together
// here: the interpreter's formatting of it costs more than all the rest of
// a failed binding.
int ArgumentCountError(Py_ssize_t given) {
  static const char kHead[] = "save() takes exactly 2 positional arguments (";
  static const char kTail[] = " given)";
  const Py_ssize_t head_length = sizeof(kHead) - 1;
  const Py_ssize_t tail_length = sizeof(kTail) - 1;
  char digits[24];
  char* first = digits + sizeof(digits);
  size_t rest = static_cast<size_t>(given);
  do {
    *--first = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  Py_ssize_t digit_count = digits + sizeof(digits) - first;
  Ref text(PyString_FromStringAndSize(nullptr, head_length + digit_count + tail_length));
  if (!text) return -1;
  char* out = PyString_AS_STRING(text.get());
  memcpy(out, kHead, head_length);
  memcpy(out + head_length, first, digit_count);
  memcpy(out + head_length + digit_count, kTail, tail_length);
  PyErr_SetObject(PyExc_TypeError, text.get());
  text.reset();
  return -1;
}

// Whether a string key names the parameter: the same object, or equal text.
// -1 when a Unicode comparison failed.
int KeyNames(PyObject* key, PyObject* name) {
  if (key == name) return 1;
  if (PyString_Check(key)) {
    return PyString_GET_SIZE(key) == PyString_GET_SIZE(name) && _PyString_Eq(name, key);
  }
  int order = PyUnicode_Compare(name, key);
  if (order < 0 && PyErr_Occurred()) return -1;
  return order == 0;
}

// The key's text for a message. A Unicode key that the default encoding
// cannot convert is shown escaped instead of failing on the conversion.
PyObject* KeyText(PyObject* key) {
  if (PyString_Check(key)) return Ref::Borrow(key).detach();
  PyObject* text = PyUnicode_AsEncodedString(key, nullptr, nullptr);
  if (text != nullptr) return text;
  PyErr_Clear();
  return PyUnicode_AsUnicodeEscapeString(key);
}

// Binds the keyword arguments that the direct lookups left over. Keys and
// values are held from the moment they are read: a key's comparison can run
// code (a Unicode codec) that changes the caller's dict.
int MatchKeywords(PyObject* keywords, PyObject** const* parameters, Ref* bound,
                  Py_ssize_t positional_count, const char* function_name) {
  Py_ssize_t position = 0;
  PyObject* next_key;
  PyObject* next_value;
  while (PyDict_Next(keywords, &position, &next_key, &next_value)) {
    Ref key = Ref::Borrow(next_key);
    Ref value = Ref::Borrow(next_value);
    PyObject** const* open_names = parameters + positional_count;
    PyObject** const* name = open_names;
    for (; *name != nullptr; ++name) {
      if (key.get() == **name) break;
    }
    if (*name != nullptr) {
      bound[name - parameters] = std::move(value);
      continue;
    }
    if (!PyString_Check(key.get()) && !PyUnicode_Check(key.get())) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
      return -1;
    }
    int match = 0;
    for (name = open_names; *name != nullptr; ++name) {
      match = KeyNames(key.get(), **name);
      if (match != 0) break;
    }
    if (match < 0) return -1;
    if (match > 0) {
      bound[name - parameters] = std::move(value);
      continue;
    }
    for (name = parameters; name != open_names; ++name) {
      match = KeyNames(key.get(), **name);
      if (match != 0) break;
    }
    if (match < 0) return -1;
    Ref text(KeyText(key.get()));
    if (!text) return -1;
    if (match > 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'",
                   function_name, PyString_AS_STRING(text.get()));
    } else {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%.200s'",
                   function_name, PyString_AS_STRING(text.get()));
    }
    return -1;
  }
  return 0;
}

// Binds the arguments of a call. Each is held from the moment it is looked
// up: the next dict lookup can run a key's __eq__, which may delete it from
// the caller's dict, and the code that save calls may change that dict too.
int BindSaveArguments(PyObject* args, PyObject* keywords, Ref* bound) {
  Py_ssize_t given = PyTuple_GET_SIZE(args);
  if (keywords == nullptr) {
    if (given != kSaveArgCount) return ArgumentCountError(given);
    bound[0] = Ref::Borrow(PyTuple_GET_ITEM(args, 0));
    bound[1] = Ref::Borrow(PyTuple_GET_ITEM(args, 1));
    return 0;
  }
  if (given > kSaveArgCount) return ArgumentCountError(given);
  for (Py_ssize_t i = 0; i < given; ++i) bound[i] = Ref::Borrow(PyTuple_GET_ITEM(args, i));
  Py_ssize_t left = PyDict_Size(keywords);
  if (given == 0) {
    bound[0] = Ref::Borrow(PyDict_GetItem(keywords, N.MEAN_BIN));
    if (!bound[0]) return ArgumentCountError(given);
    --left;
  }
  if (given <= 1) {
    bound[1] = Ref::Borrow(PyDict_GetItem(keywords, N.MEAN_NPY));
    if (!bound[1]) return ArgumentCountError(1);
    --left;
  }
  if (left > 0) return MatchKeywords(keywords, kSaveParameters, bound, given, "save");
  return 0;
}

PyObject* SaveEntry(PyObject* self, PyObject* args, PyObject* keywords) {
  Ref bound[kSaveArgCount];
  PyObject* result = nullptr;
  if (BindSaveArguments(args, keywords, bound) < 0) {
    int failed_line;
    Fail(6, &failed_line);
    AppendTracebackEntry(kSaveFunction, kSourceFile, failed_line, nullptr);
  } else {
    result = SaveBody(self, bound[0].get(), bound[1].get());
  }
  bound[0].reset();
  bound[1].reset();
  return result;
}

PyMethodDef g_save_definition = {
    "save", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SaveEntry)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

PyMethodDef g_module_methods[] = {{nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------
// Initialization

// Warns when the running interpreter is not the 2.7 the module was built for.
int CheckRuntimeVersion() {
  char built_for[4] = {0};
  char running[4] = {0};  // a version string under two characters leaves the rest zero
  PyOS_snprintf(built_for, sizeof(built_for), "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  PyOS_snprintf(running, sizeof(running), "%s", Py_GetVersion());
  if (built_for[0] == running[0] && built_for[2] == running[2]) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof(message),
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                built_for, kModuleName, running);
  return PyErr_WarnEx(nullptr, message, 1);
}

int InternNames(int* failed_line) {
  for (const NameEntry* entry = kNameTable; entry->target != nullptr; ++entry) {
    PyObject* name = entry->interned ? PyString_InternFromString(entry->text)
                                     : PyString_FromStringAndSize(entry->text, entry->length);
    if (!SetField(entry->target, name) || PyObject_Hash(name) == -1) return Fail(1, failed_line);
  }
  return 0;
}

int CacheBuiltins(int* failed_line) {
  if (!SetField(&g_save.builtin_open, GetBuiltin(N.open))) return Fail(8, failed_line);
  if (!SetField(&g_save.builtin_file, GetBuiltin(N.file))) return Fail(15, failed_line);
  for (PyMethodDef* method = PyFile_Type.tp_methods; method->ml_name != nullptr; ++method) {
    if (strcmp(method->ml_name, "close") == 0 && method->ml_flags == METH_NOARGS) {
      g_save.file_close = method->ml_meth;
    }
  }
  return 0;
}

int MakeSaveCode(int* failed_line) {
  Ref variable_names(PyTuple_Pack(6, N.MEAN_BIN, N.MEAN_NPY, N.mean_blob, N.np, N.mean_npy,
                                  N.mean_npy_shape));
  if (!variable_names) return Fail(6, failed_line);
  PyObject* empty = g_state.empty_tuple;
  PyCodeObject* code = PyCode_New(2, 6, 0, CO_OPTIMIZED | CO_NEWLOCALS, g_state.empty_bytes,
                                  empty, empty, variable_names.get(), empty, empty,
                                  N.source_file, N.save, 6, g_state.empty_bytes);
  if (!SetField(&g_save.save_code, reinterpret_cast<PyObject*>(code))) return Fail(6, failed_line);
  return 0;
}

// Before the module exists: version, constants, the function type.
int Setup(int* failed_line) {
  if (CheckRuntimeVersion() < 0) return Fail(1, failed_line);
  g_state.frame_slot_offset = PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject*));
  if (!SetField(&g_state.empty_tuple, PyTuple_New(0))) return Fail(1, failed_line);
  if (!SetField(&g_state.empty_bytes, PyString_FromStringAndSize("", 0))) {
    return Fail(1, failed_line);
  }
  if (PyType_Ready(&g_module_function_type) < 0) return Fail(1, failed_line);
  g_state.function_type = &g_module_function_type;
  return 0;
}

// The key in sys.modules under which module creation registers the module:
// the loader's full name when its last part is the short name, as
// Py_InitModule4 decides (and then forgets the loader's name).
const char* RegisteredName() {
  const char* context = _Py_PackageContext;
  const char* last_dot = context != nullptr ? strrchr(context, '.') : nullptr;
  if (last_dot != nullptr && strcmp(last_dot + 1, "tolvarin") == 0) return context;
  return "tolvarin";
}

// Made before the module exists, while the loader's name is still there to
// read, so that giving the module up allocates nothing.
int MakeRegisteredName(Ref* registered_name, int* failed_line) {
  *registered_name = Ref(PyString_FromString(RegisteredName()));
  if (!*registered_name) return Fail(1, failed_line);
  return 0;
}

// *made receives a reference to the module, this initialization's own.
int CreateModule(Ref* made, int* failed_line) {
  // Py_InitModule4 names Py_InitModule4_64 here, and its reference-tracing
  // variant under a debug interpreter.
  PyObject* module = Py_InitModule4("tolvarin", g_module_methods, nullptr, nullptr,
                                    PYTHON_API_VERSION);
  if (module == nullptr) return Fail(1, failed_line);
  *made = Ref::Borrow(module);
  SetField(&g_state.module, Ref::Borrow(module).detach());
  if (!SetField(&g_state.module_dict, Ref::Borrow(PyModule_GetDict(module)).detach())) {
    return Fail(1, failed_line);
  }
  if (!SetField(&g_state.builtins, Ref::Borrow(PyImport_AddModule("__builtin__")).detach())) {
    return Fail(1, failed_line);
  }
  if (PyObject_SetAttrString(module, "__builtins__", g_state.builtins) < 0) {
    return Fail(1, failed_line);
  }
  if (InternNames(failed_line) < 0) return -1;
  g_state.import_name = N.import;
  if (CacheBuiltins(failed_line) < 0) return -1;
  return MakeSaveCode(failed_line);
}

// Stores a value under a name in the module dict, held for the store: the
// release of a value it replaces can run code.
int StoreGlobal(PyObject* name, PyObject* value) {
  Ref globals = Ref::Borrow(g_state.module_dict);
  int stored = PyDict_SetItem(globals.get(), name, value);
  globals.reset();
  return stored;
}

// 1: import sys; 2: import numpy as np
int ImportModule(int line, PyObject* module_name, PyObject* global_name, int* failed_line) {
  Ref module(Import(module_name, nullptr, -1));
  if (!module) return Fail(line, failed_line);
  if (StoreGlobal(global_name, module.get()) < 0) return Fail(line, failed_line);
  module.reset();
  return 0;
}

// 3: from caffe.proto import caffe_pb2; 4: from caffe.io import blobproto_to_array
int ImportName(int line, PyObject* module_name, PyObject* name, int* failed_line) {
  Ref from_list(PyList_New(1));
  if (!from_list) return Fail(line, failed_line);
  PyList_SET_ITEM(from_list.get(), 0, Ref::Borrow(name).detach());
  Ref module(Import(module_name, from_list.get(), -1));
  from_list.reset();
  if (!module) return Fail(line, failed_line);
  Ref value(ImportFrom(module.get(), name));
  if (!value) return Fail(line, failed_line);
  if (StoreGlobal(name, value.get()) < 0) return Fail(line, failed_line);
  value.reset();
  module.reset();
  return 0;
}

// 6: def save(MEAN_BIN, MEAN_NPY):
int DefineSave(int* failed_line) {
  // Held from here: making the function can start a collection, whose
  // callbacks can run code.
  Ref globals = Ref::Borrow(g_state.module_dict);
  Ref code = Ref::Borrow(g_save.save_code);
  Ref save(NewModuleFunction(&g_save_definition, N.save, N.data_tolvarin, globals.get(),
                             code.get()));
  globals.reset();
  code.reset();
  if (!save) return Fail(6, failed_line);
  if (StoreGlobal(N.save, save.get()) < 0) return Fail(6, failed_line);
  save.reset();
  return 0;
}

// 17: if __name__ == '__main__':  -- 1 when the guard holds.
int MainGuard(int* failed_line) {
  Ref name(GetGlobal(N.name));
  if (!name) return Fail(17, failed_line);
  int is_main = Equals(name.get(), N.main);
  name.reset();
  if (is_main < 0) return Fail(17, failed_line);
  return is_main;
}

// 18: MEAN_BIN = sys.argv[1]; 19: MEAN_NPY = sys.argv[2]
int StoreArgument(int line, Py_ssize_t index, PyObject* global_name, int* failed_line) {
  Ref sys(GetGlobal(N.sys));
  if (!sys) return Fail(line, failed_line);
  Ref argv(GetAttr(sys.get(), N.argv));
  sys.reset();
  if (!argv) return Fail(line, failed_line);
  Ref item(GetItemInt(argv.get(), index));
  argv.reset();
  if (!item) return Fail(line, failed_line);
  if (StoreGlobal(global_name, item.get()) < 0) return Fail(line, failed_line);
  item.reset();
  return 0;
}

// 21: save(MEAN_BIN, MEAN_NPY)
int CallSave(int* failed_line) {
  Ref save(GetGlobal(N.save));
  if (!save) return Fail(21, failed_line);
  Ref mean_bin(GetGlobal(N.MEAN_BIN));
  if (!mean_bin) return Fail(21, failed_line);
  Ref mean_npy(GetGlobal(N.MEAN_NPY));
  if (!mean_npy) return Fail(21, failed_line);
  Ref args(PyTuple_New(2));
  if (!args) return Fail(21, failed_line);
  PyTuple_SET_ITEM(args.get(), 0, mean_bin.detach());
  PyTuple_SET_ITEM(args.get(), 1, mean_npy.detach());
  Ref result(Call(save.get(), args.get(), nullptr));
  save.reset();
  args.reset();
  if (!result) return Fail(21, failed_line);
  result.reset();
  return 0;
}

// Last: __test__ = {}
int BindTest(int* failed_line) {
  Ref test(PyDict_New());
  if (!test) return Fail(1, failed_line);
  if (StoreGlobal(N.test, test.get()) < 0) return Fail(1, failed_line);
  test.reset();
  return 0;
}

int RunModuleStatements(int* failed_line) {
  if (ImportModule(1, N.sys, N.sys, failed_line) < 0 ||
      ImportModule(2, N.numpy, N.np, failed_line) < 0 ||
      ImportName(3, N.caffe_proto, N.caffe_pb2, failed_line) < 0 ||
      ImportName(4, N.caffe_io, N.blobproto_to_array, failed_line) < 0 ||
      DefineSave(failed_line) < 0) {
    return -1;
  }
  int is_main = MainGuard(failed_line);
  if (is_main < 0) return -1;
  if (is_main == 1 &&
      (StoreArgument(18, 1, N.MEAN_BIN, failed_line) < 0 ||
       StoreArgument(19, 2, N.MEAN_NPY, failed_line) < 0 || CallSave(failed_line) < 0)) {
    return -1;
  }
  return BindTest(failed_line);
}

// The object fields of the module state, names aside; the module first.
PyObject** const kStateFields[] = {
    &g_state.module,  &g_state.empty_tuple,  &g_state.empty_bytes,  &g_state.module_dict,
    &g_state.builtins, &g_save.builtin_open, &g_save.builtin_file, &g_save.save_code,
};
const int kStateFieldCount = sizeof(kStateFields) / sizeof(kStateFields[0]);
const int kSnapshotCount = kStateFieldCount + sizeof(kNameTable) / sizeof(kNameTable[0]) - 1;

PyObject** SnapshotField(int index) {
  if (index < kStateFieldCount) return kStateFields[index];
  return kNameTable[index - kStateFieldCount].target;
}

// The module state as an initialization found it: a reference to every
// object field (null where the field was), so that a failed initialization
// can put back what an earlier one made.
struct StateSnapshot {
  Ref fields[kSnapshotCount];

  PyObject* module() const { return fields[0].get(); }

  void Take() {
    for (int i = 0; i < kSnapshotCount; ++i) fields[i] = Ref::Borrow(*SnapshotField(i));
  }

  // Every field is back before any object the failed initialization put
  // there is released: a release can run code that reads the state.
  void Restore() {
    Ref replaced[kSnapshotCount];
    for (int i = 0; i < kSnapshotCount; ++i) {
      PyObject** field = SnapshotField(i);
      replaced[i] = Ref(*field);
      *field = fields[i].detach();
    }
    g_state.import_name = N.import;
    for (int i = 0; i < kSnapshotCount; ++i) replaced[i].reset();
  }

  void Release() {
    for (int i = 0; i < kSnapshotCount; ++i) fields[i].reset();
  }
};

// Gives up the module after a failed initialization. Like a failed import
// of interpreted code, it leaves sys.modules (if the entry there is still
// this module), so that the next import runs the initialization again.
//
// When the state is still this initialization's, it goes back to what the
// earlier initialization (done, or one still under way that this one runs
// inside) left, whose module and save keep working; after none, the state
// keeps its fields but the module. A state that an initialization run
// inside this one has since made is left alone.
//
// The pending exception is kept aside meanwhile, since the releases can run
// code.
void ForgetModule(PyObject* registered_name, Ref* made, StateSnapshot* earlier) {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  bool ours = g_state.module == (*made ? made->get() : earlier->module());
  PyObject* modules = PyImport_GetModuleDict();
  // No module made: this initialization failed before it made one, and
  // the module in sys.modules is an earlier one's, which stays where it is.
  if (registered_name != nullptr && *made &&
      PyDict_GetItem(modules, registered_name) == made->get() &&
      PyDict_DelItem(modules, registered_name) < 0) {
    PyErr_Clear();
  }
  if (ours && earlier->module() != nullptr) {
    earlier->Restore();
  } else if (ours) {
    Py_CLEAR(g_state.module);
  }
  earlier->Release();
  made->reset();
  PyErr_Restore(type, value, traceback);
}

void InitModule() {
  int failed_line = 1;
  StateSnapshot earlier;
  earlier.Take();
  Ref registered_name;
  Ref made;
  if (Setup(&failed_line) == 0 && MakeRegisteredName(&registered_name, &failed_line) == 0 &&
      CreateModule(&made, &failed_line) == 0 && RunModuleStatements(&failed_line) == 0) {
    made.reset();
    // The objects this initialization replaced, which may go now.
    earlier.Release();
    return;
  }
  if (g_state.module != nullptr) {
    if (g_state.module_dict != nullptr) {
      // The entry's frame keeps the module, which leaves sys.modules below,
      // so that its dict keeps what the statements bound while a debugger
      // can look at it.
      AppendTracebackEntry(kInitFunction, kSourceFile, failed_line, g_state.module);
    }
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, kInitFunction);
  }
  ForgetModule(registered_name.get(), &made, &earlier);
}

}  // namespace
}  // namespace tolvarin

extern "C" __attribute__((visibility("default"))) void inittolvarin(void) {
  tolvarin::InitModule();
}
