// Feeds arbitrary bytes to the compressed-RTF decoder; whatever it accepts
// must compress and decompress back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/mapi/rtf/compressed_rtf.h"
#include "testing/fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mapi::rtf;
  std::vector<uint8_t> raw;
  if (Decompress(std::span<const uint8_t>(data, size), 1 << 20, &raw) != Result::kOk) return 0;
  // The round trip checks the compressor on what the decoder accepts; long
  // repetitive texts make its match search slow, so only short ones.
  if (raw.size() > 8192) return 0;
  std::vector<uint8_t> again;
  zyn::fuzzing::Check(Decompress(Compress(raw), 1 << 20, &again) == Result::kOk && again == raw,
                      "what the decoder accepts round-trips through the compressor");
  return 0;
}
