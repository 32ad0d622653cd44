// Test-only: bridgetest linked with failing_calls.cpp as bridgetest_sweep,
// so the sweep can make the bridge's calls fail where the module cannot
// reach them (the traceback code cache's growth past its first 64 entries).
#include <Python.h>

namespace bridgetest {
void InitModule(const char* name, PyMethodDef* extra_methods);  // bridgetest.cpp
}  // namespace bridgetest

extern "C" __attribute__((visibility("default"))) void initbridgetest_sweep(void) {
  bridgetest::InitModule("bridgetest_sweep", nullptr);
}
