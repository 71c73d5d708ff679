// Fuzz target of the registry stand-in's hive file decoder: the input is a
// whole hive file as the registry reads it from the runtime root.
//
// Checked on every input: a file that decodes re-encodes to a file that
// decodes again, and that one re-encodes to the same bytes (the encoding of
// a decoded hive is canonical); a refused file names a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/win/registry/hive.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  win::hive::Hive hive;
  const win::hive::DecodeStatus status = win::hive::Decode(std::span<const uint8_t>(data, size), hive);
  if (status != win::hive::DecodeStatus::kOk) {
    Check(win::hive::DescribeDecodeStatus(status) != nullptr);
    return 0;
  }
  const std::vector<uint8_t> encoded = win::hive::Encode(hive);
  win::hive::Hive again;
  Check(win::hive::Decode(encoded, again) == win::hive::DecodeStatus::kOk);
  Check(win::hive::Encode(again) == encoded);
  return 0;
}
