// platform/win/module/testing/fixture_module.cpp
//
// A shared object for the module stand-in's tests: one export to find, and
// its address to map back to this file.
extern "C" __attribute__((visibility("default"))) int zynFixtureAnswer() { return 42; }

// Constant data, to find in the module's read-only part while it is loaded.
extern "C" __attribute__((visibility("default"))) const int zynFixtureTable[4] = {1, 2, 3, 4};
