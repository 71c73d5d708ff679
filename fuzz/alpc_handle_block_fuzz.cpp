// Fuzzes the decoding of an ALPC call's handle-transport block: what decodes
// encodes back to the same bytes (a count of 0 to nothing); the mask has
// (n + 31) / 32 words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "zyn/transport/alpc/handle_transport/handle_transport.h"

using namespace zyn::transport::alpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HandleTransportBlock block;
  const zyn::result_t r = DecodeHandleTransportBlock(zyn::range_t<const uint8_t>(data, data + size), &block, nullptr);
  if (r != zyn::sOk) return 0;
  if (block.mask.size() != HandleMaskWords(static_cast<uint32_t>(block.values.size()))) std::abort();
  if (block.values.empty()) return 0;
  const std::vector<uint8_t> back = EncodeHandleTransportBlock(block);
  if (back != std::vector<uint8_t>(data, data + size)) std::abort();
  return 0;
}
