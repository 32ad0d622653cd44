#include "bridge/traceback.h"

#include <frameobject.h>
#include <string.h>

#include "bridge/ref.h"
#include "bridge/state.h"

namespace tolvarin {

TracebackCodeCache g_code_cache;

namespace {

const int kCacheGrowth = 64;

// Orders entries by line, then by function name.
int CompareKey(int line, const char* function_name, const CodeCacheEntry& entry) {
  if (line != entry.line) return line < entry.line ? -1 : 1;
  return strcmp(function_name, PyString_AS_STRING(entry.code->co_name));
}

}  // namespace

PyObject* MakeTracebackCode(const char* function_name, int line, const char* file_name) {
  Ref file(PyString_FromString(file_name));
  if (!file) return nullptr;
  Ref function(PyString_FromString(function_name));
  if (!function) return nullptr;
  PyObject* empty = g_state.empty_tuple;
  PyCodeObject* code = PyCode_New(0, 0, 1, 0, g_state.empty_bytes, empty, empty, empty, empty,
                                  empty, file.get(), function.get(), line, g_state.empty_bytes);
  file.reset();
  function.reset();
  return reinterpret_cast<PyObject*>(code);
}

// The first position whose key is not less than (line, function name), or
// count when there is none. Only called while the cache has entries.
int CodeCacheSearch(int line, const char* function_name) {
  const CodeCacheEntry* entries = g_code_cache.entries;
  int count = g_code_cache.count;
  // Keys mostly arrive in ascending order: one comparison appends them.
  if (CompareKey(line, function_name, entries[count - 1]) > 0) return count;
  int low = 0;
  int high = count - 1;
  int probe = 0;
  while (low < high) {
    probe = low + (high - low) / 2;
    int order = CompareKey(line, function_name, entries[probe]);
    if (order < 0) {
      high = probe;
    } else if (order > 0) {
      low = probe + 1;
    } else {
      return probe;
    }
  }
  return CompareKey(line, function_name, entries[probe]) <= 0 ? probe : probe + 1;
}

PyObject* CodeCacheLookup(int line, const char* function_name) {
  if (line == 0 || g_code_cache.entries == nullptr) return nullptr;
  int position = CodeCacheSearch(line, function_name);
  if (position >= g_code_cache.count ||
      CompareKey(line, function_name, g_code_cache.entries[position]) != 0) {
    return nullptr;
  }
  PyObject* code = reinterpret_cast<PyObject*>(g_code_cache.entries[position].code);
  Py_INCREF(code);
  return code;
}

// An allocation failure leaves the cache as it was and sets no exception.
void CodeCacheInsert(int line, PyCodeObject* code) {
  if (line == 0) return;
  TracebackCodeCache& cache = g_code_cache;
  if (cache.entries == nullptr) {
    void* entries = PyMem_Malloc(kCacheGrowth * sizeof(CodeCacheEntry));
    if (entries == nullptr) return;
    cache.entries = static_cast<CodeCacheEntry*>(entries);
    Py_INCREF(code);
    cache.entries[0] = CodeCacheEntry{code, line};
    cache.capacity = kCacheGrowth;
    cache.count = 1;
    return;
  }
  const char* function_name = PyString_AS_STRING(code->co_name);
  int position = CodeCacheSearch(line, function_name);
  if (position < cache.count && CompareKey(line, function_name, cache.entries[position]) == 0) {
    PyCodeObject* old = cache.entries[position].code;
    Py_INCREF(code);
    cache.entries[position].code = code;
    Py_DECREF(old);
    return;
  }
  if (cache.count == cache.capacity) {
    int capacity = cache.capacity + kCacheGrowth;
    void* entries = PyMem_Realloc(cache.entries, capacity * sizeof(CodeCacheEntry));
    if (entries == nullptr) return;
    cache.entries = static_cast<CodeCacheEntry*>(entries);
    cache.capacity = capacity;
  }
  memmove(&cache.entries[position + 1], &cache.entries[position],
          (cache.count - position) * sizeof(CodeCacheEntry));
  Py_INCREF(code);
  cache.entries[position] = CodeCacheEntry{code, line};
  ++cache.count;
}

void AppendTracebackEntry(const char* function_name, const char* file_name, int line,
                          PyObject* module) {
  PyThreadState* thread = _PyThreadState_Current;
  Ref code(CodeCacheLookup(line, function_name));
  if (!code) {
    code = Ref(MakeTracebackCode(function_name, line, file_name));
    if (!code) return;
    CodeCacheInsert(line, reinterpret_cast<PyCodeObject*>(code.get()));
  }
  // Held until the frame holds them: the frame's lookup of __builtins__ in
  // the globals can run code that initializes the library again and
  // replaces both.
  Ref globals = Ref::Borrow(g_state.module_dict);
  Ref held_module = Ref::Borrow(module);
  Ref frame(reinterpret_cast<PyObject*>(PyFrame_New(
      thread, reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
  globals.reset();
  if (frame) {
    PyFrameObject* entry_frame = reinterpret_cast<PyFrameObject*>(frame.get());
    entry_frame->f_lineno = line;
    // The code's one value-stack slot: the frame visits and releases what
    // its stack holds, and runs no code that would read it.
    if (held_module) *entry_frame->f_stacktop++ = held_module.detach();
    PyTraceBack_Here(entry_frame);
  }
  code.reset();
  frame.reset();
  held_module.reset();
}

}  // namespace tolvarin
