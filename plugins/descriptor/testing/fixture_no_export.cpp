// plugins/descriptor/testing/fixture_no_export.cpp
//
// A descriptor module for tests that lacks "zynGetObjectFactory".
extern "C" __attribute__((visibility("default"))) int zynSomethingElse() { return 1; }
