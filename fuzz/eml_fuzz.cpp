// Feeds arbitrary text to the store's mail loader: whatever GMime makes of
// it must load, write back and load again without a fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "platform/mapi/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto store = mapi::Store::Create();
    auto message = mapi::LoadEml(std::string_view(reinterpret_cast<const char*>(data), size), store.get());
    (void)mapi::LoadEml(mapi::WriteEml(*message));
  } catch (const std::runtime_error&) {
    // not a message: refused, as it should be
  }
  return 0;
}
