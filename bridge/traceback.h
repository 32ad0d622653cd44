// Traceback entries for failures in the module's native functions, and the
// cache of the code objects they need.
#ifndef TOLVARIN_BRIDGE_TRACEBACK_H
#define TOLVARIN_BRIDGE_TRACEBACK_H

#include <Python.h>
#include <code.h>

namespace tolvarin {

// A code object with one value-stack slot, which the entry's frame may use
// to hold its module.
PyObject* MakeTracebackCode(const char* function_name, int line, const char* file_name);

// Adds one entry for (file name, function name, line) to the traceback of
// the pending exception. Reports nothing: the caller fails in any case.
// module (borrowed, or null where others keep it alive) is the module whose
// dict the entry's frame has as its globals: the frame holds it, since the
// end of a module sets every value of its dict to None, and a debugger
// shows that frame's globals.
void AppendTracebackEntry(const char* function_name, const char* file_name, int line,
                          PyObject* module);

// Code objects of earlier entries, sorted by (line, function name). A code
// object is reused only for the same line and the same function name.
struct CodeCacheEntry {
  PyCodeObject* code;  // owned
  int line;
};

struct TracebackCodeCache {
  CodeCacheEntry* entries;  // PyMem_Malloc'd; null while the cache is empty
  int count;
  int capacity;
};

extern TracebackCodeCache g_code_cache;

int CodeCacheSearch(int line, const char* function_name);
PyObject* CodeCacheLookup(int line, const char* function_name);
void CodeCacheInsert(int line, PyCodeObject* code);

}  // namespace tolvarin

#endif
