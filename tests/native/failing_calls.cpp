// Test-only: the wrappers of the allocation-failure sweep builds,
// tests.native.sweep.tolvarin (the module) and tests.native.bridgetest_sweep
// (the bridge's test extension). Each is linked with --wrap for every call in
// sweep_calls.def, so the calls that the library's own code makes go through
// the wrappers below, and nothing the interpreter does for itself.
//
// A test opens a window, in which the wrappers count their calls and the
// N-th call fails, once; outside a window every call goes straight through.
// A failing wrapper fails as the call fails: a null result or -1 with the
// interpreter's MemoryError set; PyMem_Malloc and PyMem_Realloc return null
// and set nothing, as they do; PyDict_GetItem returns null and sets nothing,
// which is how the real lookup reports a hash or comparison that failed.
// A call that runs other code fails before that code runs.
//
// The control functions are plain C functions for ctypes (PyDLL, which
// holds the interpreter lock across the call):
//   sweep_start(n)        opens a window in which call n fails (0: none)
//   sweep_stop()          closes it; the calls the window saw
//   sweep_fired()         index of the call that failed in the last window, -1: none
//   sweep_failed_line()   the line the module recorded for its last failure (0: none)
//   sweep_call_count(), sweep_call_name(i), sweep_call_total(i)
//                         the wrapped calls and their calls over all windows
//   sweep_clear_code_cache()
//                         empties the traceback code cache, so that every window
//                         meets the same cache
#include <Python.h>
#include <code.h>
#include <frameobject.h>
#include <stdarg.h>

#include "bridge/state.h"
#include "bridge/traceback.h"

// The interpreter's headers rename some calls by macro; these expand a name
// before pasting, so the wrappers can be written with the names the module uses.
#define SWEEP_PASTE_(prefix, name) prefix##name
#define SWEEP_PASTE(prefix, name) SWEEP_PASTE_(prefix, name)
#define WRAP(name) SWEEP_PASTE(__wrap_, name)
#define REAL(name) SWEEP_PASTE(__real_, name)
#define ID(name) SWEEP_PASTE(k_, name)

namespace {

#define CALL(name) k_##name,
enum Call {
#include "tests/native/sweep_calls.def"
  kCallCount
};
#undef CALL

#define CALL(name) #name,
const char* const kCallNames[kCallCount] = {
#include "tests/native/sweep_calls.def"
};
#undef CALL

struct Sweep {
  bool open;                // inside a window
  long fail_at;             // the call of the window that fails; 0: none
  long calls;               // calls in the window so far
  int fired;                // the call that failed in the window, -1: none
  long totals[kCallCount];  // calls of each function over all windows
};

Sweep g_sweep = {false, 0, 0, -1, {0}};

// Counts a call and tells whether it is the one to fail.
bool Fails(Call call) {
  if (!g_sweep.open) return false;
  ++g_sweep.totals[call];
  if (++g_sweep.calls != g_sweep.fail_at) return false;
  g_sweep.fired = call;
  return true;
}

int FailStatus() {
  PyErr_NoMemory();
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// The wrappers, in the order of sweep_calls.def. The variadic calls are
// rebuilt from their non-variadic parts, as the interpreter builds them.

extern "C" {

PyCodeObject* REAL(PyCode_New)(int, int, int, int, PyObject*, PyObject*, PyObject*, PyObject*,
                               PyObject*, PyObject*, PyObject*, PyObject*, int, PyObject*);
PyObject* REAL(PyDict_New)();
PyObject* REAL(PyInt_FromLong)(long);
PyObject* REAL(PyInt_FromSsize_t)(Py_ssize_t);
PyObject* REAL(PyList_New)(Py_ssize_t);
PyObject* REAL(PyString_FromString)(const char*);
PyObject* REAL(PyString_FromStringAndSize)(const char*, Py_ssize_t);
PyObject* REAL(PyString_InternFromString)(const char*);
PyObject* REAL(PyTuple_New)(Py_ssize_t);
PyObject* REAL(_PyObject_GC_New)(PyTypeObject*);
PyFrameObject* REAL(PyFrame_New)(PyThreadState*, PyCodeObject*, PyObject*, PyObject*);
int REAL(PyTraceBack_Here)(PyFrameObject*);
void* REAL(PyMem_Malloc)(size_t);
void* REAL(PyMem_Realloc)(void*, size_t);
PyObject* REAL(PyDict_GetItem)(PyObject*, PyObject*);
int REAL(PyDict_SetItem)(PyObject*, PyObject*, PyObject*);
int REAL(PyDict_DelItem)(PyObject*, PyObject*);
PyObject* REAL(PyObject_GetAttr)(PyObject*, PyObject*);
int REAL(PyObject_SetAttrString)(PyObject*, const char*, PyObject*);
PyObject* REAL(PyObject_GetItem)(PyObject*, PyObject*);
long REAL(PyObject_Hash)(PyObject*);
PyObject* REAL(PyObject_RichCompare)(PyObject*, PyObject*, int);
int REAL(PyObject_IsTrue)(PyObject*);
int REAL(PyUnicode_Compare)(PyObject*, PyObject*);
PyObject* REAL(PyUnicode_AsEncodedString)(PyObject*, const char*, const char*);
PyObject* REAL(PyUnicode_AsUnicodeEscapeString)(PyObject*);
PyObject* REAL(PyObject_Call)(PyObject*, PyObject*, PyObject*);
PyObject* REAL(PyEval_EvalCodeEx)(PyCodeObject*, PyObject*, PyObject*, PyObject**, int,
                                  PyObject**, int, PyObject**, int, PyObject*);
PyObject* REAL(PyEval_EvalFrameEx)(PyFrameObject*, int);
void REAL(PyErr_SetString)(PyObject*, const char*);
int REAL(PyErr_WarnEx)(PyObject*, const char*, Py_ssize_t);
PyObject* REAL(Py_InitModule4)(const char*, PyMethodDef*, const char*, PyObject*, int);
PyObject* REAL(PyImport_AddModule)(const char*);
PyObject* REAL(PyModule_GetDict)(PyObject*);
int REAL(PyType_Ready)(PyTypeObject*);

// Objects

PyCodeObject* WRAP(PyCode_New)(int argcount, int nlocals, int stacksize, int flags,
                               PyObject* code, PyObject* consts, PyObject* names,
                               PyObject* varnames, PyObject* freevars, PyObject* cellvars,
                               PyObject* filename, PyObject* name, int firstlineno,
                               PyObject* lnotab) {
  if (Fails(ID(PyCode_New))) return reinterpret_cast<PyCodeObject*>(PyErr_NoMemory());
  return REAL(PyCode_New)(argcount, nlocals, stacksize, flags, code, consts, names, varnames,
                          freevars, cellvars, filename, name, firstlineno, lnotab);
}

PyObject* WRAP(PyDict_New)() {
  if (Fails(ID(PyDict_New))) return PyErr_NoMemory();
  return REAL(PyDict_New)();
}

PyObject* WRAP(PyInt_FromLong)(long value) {
  if (Fails(ID(PyInt_FromLong))) return PyErr_NoMemory();
  return REAL(PyInt_FromLong)(value);
}

PyObject* WRAP(PyInt_FromSsize_t)(Py_ssize_t value) {
  if (Fails(ID(PyInt_FromSsize_t))) return PyErr_NoMemory();
  return REAL(PyInt_FromSsize_t)(value);
}

PyObject* WRAP(PyList_New)(Py_ssize_t size) {
  if (Fails(ID(PyList_New))) return PyErr_NoMemory();
  return REAL(PyList_New)(size);
}

PyObject* WRAP(PyString_FromFormat)(const char* format, ...) {
  if (Fails(ID(PyString_FromFormat))) return PyErr_NoMemory();
  va_list arguments;
  va_start(arguments, format);
  PyObject* text = PyString_FromFormatV(format, arguments);
  va_end(arguments);
  return text;
}

PyObject* WRAP(PyString_FromString)(const char* text) {
  if (Fails(ID(PyString_FromString))) return PyErr_NoMemory();
  return REAL(PyString_FromString)(text);
}

PyObject* WRAP(PyString_FromStringAndSize)(const char* text, Py_ssize_t size) {
  if (Fails(ID(PyString_FromStringAndSize))) return PyErr_NoMemory();
  return REAL(PyString_FromStringAndSize)(text, size);
}

PyObject* WRAP(PyString_InternFromString)(const char* text) {
  if (Fails(ID(PyString_InternFromString))) return PyErr_NoMemory();
  return REAL(PyString_InternFromString)(text);
}

PyObject* WRAP(PyTuple_New)(Py_ssize_t size) {
  if (Fails(ID(PyTuple_New))) return PyErr_NoMemory();
  return REAL(PyTuple_New)(size);
}

// A new tuple of the next size items of a variadic call, which the
// variadic wrappers build themselves (a va_list cannot be passed on).
static PyObject* TupleOf(Py_ssize_t size, va_list items) {
  PyObject* tuple = REAL(PyTuple_New)(size);
  if (tuple == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = va_arg(items, PyObject*);
    Py_INCREF(item);
    PyTuple_SET_ITEM(tuple, i, item);
  }
  return tuple;
}

PyObject* WRAP(PyTuple_Pack)(Py_ssize_t size, ...) {
  if (Fails(ID(PyTuple_Pack))) return PyErr_NoMemory();
  va_list items;
  va_start(items, size);
  PyObject* tuple = TupleOf(size, items);
  va_end(items);
  return tuple;
}

PyObject* WRAP(_PyObject_GC_New)(PyTypeObject* type) {
  if (Fails(ID(_PyObject_GC_New))) return PyErr_NoMemory();
  return REAL(_PyObject_GC_New)(type);
}

PyFrameObject* WRAP(PyFrame_New)(PyThreadState* thread, PyCodeObject* code, PyObject* globals,
                                 PyObject* locals) {
  if (Fails(ID(PyFrame_New))) return reinterpret_cast<PyFrameObject*>(PyErr_NoMemory());
  return REAL(PyFrame_New)(thread, code, globals, locals);
}

// The traceback object is what fails: the interpreter then replaces the
// pending exception with MemoryError.
int WRAP(PyTraceBack_Here)(PyFrameObject* frame) {
  if (Fails(ID(PyTraceBack_Here))) return FailStatus();
  return REAL(PyTraceBack_Here)(frame);
}

void* WRAP(PyMem_Malloc)(size_t size) {
  if (Fails(ID(PyMem_Malloc))) return nullptr;
  return REAL(PyMem_Malloc)(size);
}

void* WRAP(PyMem_Realloc)(void* block, size_t size) {
  if (Fails(ID(PyMem_Realloc))) return nullptr;
  return REAL(PyMem_Realloc)(block, size);
}

// Dicts and attributes

PyObject* WRAP(PyDict_GetItem)(PyObject* dict, PyObject* key) {
  if (Fails(ID(PyDict_GetItem))) return nullptr;
  return REAL(PyDict_GetItem)(dict, key);
}

// The key string is what cannot be made; unlike a failed lookup, this one
// leaves its MemoryError set.
int WRAP(PyDict_SetItem)(PyObject* dict, PyObject* key, PyObject* value) {
  if (Fails(ID(PyDict_SetItem))) return FailStatus();
  return REAL(PyDict_SetItem)(dict, key, value);
}

int WRAP(PyDict_DelItem)(PyObject* dict, PyObject* key) {
  if (Fails(ID(PyDict_DelItem))) return FailStatus();
  return REAL(PyDict_DelItem)(dict, key);
}

PyObject* WRAP(PyObject_GetAttr)(PyObject* object, PyObject* name) {
  if (Fails(ID(PyObject_GetAttr))) return PyErr_NoMemory();
  return REAL(PyObject_GetAttr)(object, name);
}

int WRAP(PyObject_SetAttrString)(PyObject* object, const char* name, PyObject* value) {
  if (Fails(ID(PyObject_SetAttrString))) return FailStatus();
  return REAL(PyObject_SetAttrString)(object, name, value);
}

PyObject* WRAP(PyObject_GetItem)(PyObject* object, PyObject* key) {
  if (Fails(ID(PyObject_GetItem))) return PyErr_NoMemory();
  return REAL(PyObject_GetItem)(object, key);
}

// Hashing, comparison and truth

long WRAP(PyObject_Hash)(PyObject* object) {
  if (Fails(ID(PyObject_Hash))) return FailStatus();
  return REAL(PyObject_Hash)(object);
}

PyObject* WRAP(PyObject_RichCompare)(PyObject* a, PyObject* b, int operation) {
  if (Fails(ID(PyObject_RichCompare))) return PyErr_NoMemory();
  return REAL(PyObject_RichCompare)(a, b, operation);
}

int WRAP(PyObject_IsTrue)(PyObject* object) {
  if (Fails(ID(PyObject_IsTrue))) return FailStatus();
  return REAL(PyObject_IsTrue)(object);
}

int WRAP(PyUnicode_Compare)(PyObject* a, PyObject* b) {
  if (Fails(ID(PyUnicode_Compare))) return FailStatus();
  return REAL(PyUnicode_Compare)(a, b);
}

PyObject* WRAP(PyUnicode_AsEncodedString)(PyObject* text, const char* encoding,
                                          const char* errors) {
  if (Fails(ID(PyUnicode_AsEncodedString))) return PyErr_NoMemory();
  return REAL(PyUnicode_AsEncodedString)(text, encoding, errors);
}

PyObject* WRAP(PyUnicode_AsUnicodeEscapeString)(PyObject* text) {
  if (Fails(ID(PyUnicode_AsUnicodeEscapeString))) return PyErr_NoMemory();
  return REAL(PyUnicode_AsUnicodeEscapeString)(text);
}

// Calls into other code: the call fails before the callee runs, as when the
// argument tuple or the frame cannot be made.

PyObject* WRAP(PyObject_Call)(PyObject* callable, PyObject* args, PyObject* keywords) {
  if (Fails(ID(PyObject_Call))) return PyErr_NoMemory();
  return REAL(PyObject_Call)(callable, args, keywords);
}

PyObject* WRAP(PyEval_EvalCodeEx)(PyCodeObject* code, PyObject* globals, PyObject* locals,
                                  PyObject** args, int argc, PyObject** keywords, int keyword_count,
                                  PyObject** defaults, int default_count, PyObject* closure) {
  if (Fails(ID(PyEval_EvalCodeEx))) return PyErr_NoMemory();
  return REAL(PyEval_EvalCodeEx)(code, globals, locals, args, argc, keywords, keyword_count,
                                 defaults, default_count, closure);
}

// The frame exists; the code it would run fails at once.
PyObject* WRAP(PyEval_EvalFrameEx)(PyFrameObject* frame, int throwing) {
  if (Fails(ID(PyEval_EvalFrameEx))) return PyErr_NoMemory();
  return REAL(PyEval_EvalFrameEx)(frame, throwing);
}

// Exceptions and warnings: the message is what cannot be made.

PyObject* WRAP(PyErr_Format)(PyObject* exception, const char* format, ...) {
  if (Fails(ID(PyErr_Format))) return PyErr_NoMemory();
  va_list arguments;
  va_start(arguments, format);
  PyObject* message = PyString_FromFormatV(format, arguments);
  va_end(arguments);
  PyErr_SetObject(exception, message);
  Py_XDECREF(message);
  return nullptr;
}

void WRAP(PyErr_SetString)(PyObject* exception, const char* message) {
  if (Fails(ID(PyErr_SetString))) {
    PyErr_NoMemory();
    return;
  }
  REAL(PyErr_SetString)(exception, message);
}

int WRAP(PyErr_WarnEx)(PyObject* category, const char* message, Py_ssize_t stack_level) {
  if (Fails(ID(PyErr_WarnEx))) return FailStatus();
  return REAL(PyErr_WarnEx)(category, message, stack_level);
}

// Module and type creation

PyObject* WRAP(Py_InitModule4)(const char* name, PyMethodDef* methods, const char* doc,
                               PyObject* self, int api_version) {
  if (Fails(ID(Py_InitModule4))) return PyErr_NoMemory();
  return REAL(Py_InitModule4)(name, methods, doc, self, api_version);
}

PyObject* WRAP(PyImport_AddModule)(const char* name) {
  if (Fails(ID(PyImport_AddModule))) return PyErr_NoMemory();
  return REAL(PyImport_AddModule)(name);
}

// A module without a dict gets one here.
PyObject* WRAP(PyModule_GetDict)(PyObject* module) {
  if (Fails(ID(PyModule_GetDict))) return PyErr_NoMemory();
  return REAL(PyModule_GetDict)(module);
}

int WRAP(PyType_Ready)(PyTypeObject* type) {
  if (Fails(ID(PyType_Ready))) return FailStatus();
  return REAL(PyType_Ready)(type);
}

// ---------------------------------------------------------------------------
// Control

#define SWEEP_EXPORT __attribute__((visibility("default")))

SWEEP_EXPORT void sweep_start(long fail_at) {
  g_sweep.open = true;
  g_sweep.fail_at = fail_at;
  g_sweep.calls = 0;
  g_sweep.fired = -1;
  tolvarin::g_state.error_location.line = 0;
}

SWEEP_EXPORT long sweep_stop() {
  g_sweep.open = false;
  g_sweep.fail_at = 0;
  return g_sweep.calls;
}

SWEEP_EXPORT int sweep_fired() { return g_sweep.fired; }

SWEEP_EXPORT int sweep_failed_line() { return tolvarin::g_state.error_location.line; }

SWEEP_EXPORT int sweep_call_count() { return kCallCount; }

SWEEP_EXPORT const char* sweep_call_name(int call) {
  return call >= 0 && call < kCallCount ? kCallNames[call] : nullptr;
}

SWEEP_EXPORT long sweep_call_total(int call) {
  return call >= 0 && call < kCallCount ? g_sweep.totals[call] : -1;
}

// The entries are released after the cache is empty: a code object's
// release must not find itself still listed.
SWEEP_EXPORT void sweep_clear_code_cache() {
  tolvarin::TracebackCodeCache& cache = tolvarin::g_code_cache;
  tolvarin::CodeCacheEntry* entries = cache.entries;
  int count = cache.count;
  cache.entries = nullptr;
  cache.count = 0;
  cache.capacity = 0;
  for (int i = 0; i < count; ++i) Py_DECREF(entries[i].code);
  PyMem_Free(entries);
}

}  // extern "C"
