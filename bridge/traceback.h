// Traceback entries for failures in the module's native functions, and the
// cache of the code objects they need.
#ifndef TOLVARIN_BRIDGE_TRACEBACK_H
#define TOLVARIN_BRIDGE_TRACEBACK_H

#include <Python.h>
#include <code.h>

namespace tolvarin {

PyObject* MakeTracebackCode(const char* function_name, int line, const char* file_name);

// Adds one entry for (file name, function name, line) to the traceback of
// the pending exception. Reports nothing: the caller fails in any case.
void AppendTracebackEntry(const char* function_name, const char* file_name, int line);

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
