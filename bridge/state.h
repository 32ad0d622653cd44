// The module-wide state that the interpreter bridge reads and writes.
#ifndef TOLVARIN_BRIDGE_STATE_H
#define TOLVARIN_BRIDGE_STATE_H

#include <Python.h>

namespace tolvarin {

// Where the last failing statement stood.
struct ErrorLocation {
  const char* file_name;  // not owned
  int line;
};

// Filled once by the module's initialization, before any statement runs,
// and alive for the life of the process. Object fields are owned references.
struct ModuleState {
  Py_ssize_t frame_slot_offset;   // from a frame's start to its local slots
  PyObject* empty_tuple;
  PyObject* empty_bytes;
  PyTypeObject* function_type;    // the type of the module's own callables
  PyObject* module;
  PyObject* module_dict;
  PyObject* builtins;             // the __builtin__ module
  PyObject* import_name;          // interned "__import__"
  ErrorLocation error_location;
};

extern ModuleState g_state;

// Records a failing statement's place in the module-wide record and in the
// failing function's own copy, and returns -1 for the statement to return.
inline int RecordFailure(const char* file_name, int line, int* failed_line) {
  g_state.error_location.file_name = file_name;
  g_state.error_location.line = line;
  *failed_line = line;
  return -1;
}

}  // namespace tolvarin

#endif
