// Test-only: linked into bridgetest_alloc with
// --wrap=PyMem_Malloc,--wrap=PyMem_Realloc. The linker redirects only the
// references made inside that library, so the failures armed here reach the
// bridge's own allocations (the traceback code cache) and nothing that the
// interpreter allocates for itself.
//
// fail_allocations(malloc=-1, realloc=-1): for each function, -1 arms no
// failure; k >= 0 lets k more calls through and fails the one after, once.
// allocation_calls() -> (malloc calls, realloc calls) made so far, failed
// ones included.
#include <Python.h>

extern "C" void* __real_PyMem_Malloc(size_t size);
extern "C" void* __real_PyMem_Realloc(void* block, size_t size);

namespace {

struct Countdown {
  long calls;
  long fail_after;  // calls still let through before one fails; -1: none fails
};

Countdown g_malloc = {0, -1};
Countdown g_realloc = {0, -1};

// Counts a call and tells whether it is the one to fail.
bool Fails(Countdown* countdown) {
  ++countdown->calls;
  if (countdown->fail_after < 0) return false;
  if (countdown->fail_after > 0) {
    --countdown->fail_after;
    return false;
  }
  countdown->fail_after = -1;
  return true;
}

PyObject* FailAllocations(PyObject*, PyObject* args, PyObject* keywords) {
  static const char* names[] = {"malloc", "realloc", nullptr};
  long malloc_after = -1;
  long realloc_after = -1;
  if (!PyArg_ParseTupleAndKeywords(args, keywords, "|ll:fail_allocations",
                                   const_cast<char**>(names), &malloc_after, &realloc_after)) {
    return nullptr;
  }
  g_malloc.fail_after = malloc_after < 0 ? -1 : malloc_after;
  g_realloc.fail_after = realloc_after < 0 ? -1 : realloc_after;
  Py_RETURN_NONE;
}

PyObject* AllocationCalls(PyObject*, PyObject*) {
  return Py_BuildValue("(ll)", g_malloc.calls, g_realloc.calls);
}

PyMethodDef g_methods[] = {
    {"fail_allocations", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FailAllocations)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"allocation_calls", AllocationCalls, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The wrapped entry points must keep the names the linker looks for.
extern "C" void* __wrap_PyMem_Malloc(size_t size) {
  if (Fails(&g_malloc)) return nullptr;
  return __real_PyMem_Malloc(size);
}

extern "C" void* __wrap_PyMem_Realloc(void* block, size_t size) {
  if (Fails(&g_realloc)) return nullptr;
  return __real_PyMem_Realloc(block, size);
}

namespace bridgetest {
void InitModule(const char* name, PyMethodDef* extra_methods);  // bridgetest.cpp
}  // namespace bridgetest

// bridgetest_alloc: bridgetest with the functions above.
extern "C" __attribute__((visibility("default"))) void initbridgetest_alloc(void) {
  bridgetest::InitModule("bridgetest_alloc", g_methods);
}
