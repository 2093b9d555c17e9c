// Loaded by the module tests.
extern "C" __attribute__((visibility("default"))) int cxp_os_test_answer() { return 42; }
