// Test-only: linked with --wrap=Py_GetVersion, so the module sees the
// version string in TOLVARIN_FAKE_VERSION instead of the interpreter's.
#include <Python.h>
#include <stdlib.h>

extern "C" const char* __real_Py_GetVersion(void);

extern "C" const char* __wrap_Py_GetVersion(void) {
  const char* fake = getenv("TOLVARIN_FAKE_VERSION");
  return fake != nullptr ? fake : __real_Py_GetVersion();
}
