// Fuzzes the SDDL parser and the self-relative descriptor reader: text that
// parses writes out and reads back the same; bytes read as a descriptor
// either are refused or write out and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/win/security/descriptor.h"
#include "platform/win/security/sddl.h"

namespace {

void CheckRoundTrip(const win::SecurityDescriptor& sd) {
  const std::vector<uint8_t> bytes = win::SelfRelativeBytes(sd);
  if (bytes.empty()) return;  // too large for the 16-bit sizes
  win::SecurityDescriptor back;
  if (!win::MakeAbsoluteSD(bytes.data(), static_cast<uint32_t>(bytes.size()), &back) || !(back == sd)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  win::SecurityDescriptor sd;
  if (win::ParseSddl(std::string_view(reinterpret_cast<const char*>(data), size), &sd) == 0) CheckRoundTrip(sd);
  win::SecurityDescriptor read;
  if (win::MakeAbsoluteSD(data, static_cast<uint32_t>(size), &read)) CheckRoundTrip(read);
  return 0;
}
