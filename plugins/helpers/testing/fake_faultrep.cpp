// plugins/helpers/testing/fake_faultrep.cpp
//
// A stand-in of the system's fault-reporting library, built as
// "faultrep.dll" for the filter's tests: ReportFault counts its calls and
// keeps the exception code it was given.
#include <cstdint>

namespace {
int g_calls = 0;
uint32_t g_last_code = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ReportFault(void* pointers, uint32_t /*options*/) {
  ++g_calls;
  // EXCEPTION_POINTERS: {record, context}; the record starts with the code.
  const auto* record = pointers != nullptr ? *static_cast<uint32_t* const*>(pointers) : nullptr;
  g_last_code = record != nullptr ? *record : 0;
  return 1;
}

__attribute__((visibility("default"))) int FakeFaultRepCalls() { return g_calls; }
__attribute__((visibility("default"))) uint32_t FakeFaultRepLastCode() { return g_last_code; }
__attribute__((visibility("default"))) void FakeFaultRepReset() {
  g_calls = 0;
  g_last_code = 0;
}
}
