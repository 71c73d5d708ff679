// platform/win/module/testing/fixture_exports.cpp
//
// A shared object that describes its exports with an export table: one
// export by name and ordinal, one by ordinal only, one by name only, and a
// symbol the table leaves out.
#include <cstddef>

#include "platform/win/module/module.h"

extern "C" __attribute__((visibility("default"))) int zynBoth() { return 1; }
extern "C" __attribute__((visibility("default"))) int zynOrdinalOnly() { return 2; }
extern "C" __attribute__((visibility("default"))) int zynNameOnly() { return 3; }
extern "C" __attribute__((visibility("default"))) int zynNotListed() { return 4; }

namespace {
const win::ModuleExport kExports[] = {
    {"zynBoth", 7, reinterpret_cast<win::FARPROC>(&zynBoth)},
    {nullptr, 140, reinterpret_cast<win::FARPROC>(&zynOrdinalOnly)},
    {"zynNameOnly", 0, reinterpret_cast<win::FARPROC>(&zynNameOnly)},
};
}  // namespace

extern "C" __attribute__((visibility("default"))) const win::ModuleExport* zynModuleExports(size_t* count) {
  *count = sizeof kExports / sizeof kExports[0];
  return kExports;
}
