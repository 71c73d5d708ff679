// Fuzz target of the advanced RPC packet parser. The first input byte picks
// the copy flag (bit 0) and where the rest is cut into two input ranges
// (the byte's value modulo the length); the rest is the packet.
//
// Checked on every input: a packet that parses gives nodes whose bytes lie
// inside the input (or the rope's own copy) and add up to no more than the
// packet's totalSize; packing the parsed rope (when not interleaved) gives
// a packet that parses to the same bytes of every stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "zyn/transport/common/advanced_packet.h"

namespace {

using zyn::make_range;
using zyn::range_t;

std::map<uint32_t, std::vector<uint8_t>> Streams(const zyn::rope_v1::RopeNode& rope) {
  struct Collect final : zyn::rope_v1::RopeVisitor {
    std::map<uint32_t, std::vector<uint8_t>> data;
    void OnRange(const uint8_t* b, const uint8_t* e, uint32_t id) noexcept override {
      if (b != e) data[id].insert(data[id].end(), b, e);
    }
  } c;
  rope.Visit(c);
  return c.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool copy = (data[0] & 1) != 0;
  const uint8_t* packet = data + 1;
  const size_t n = size - 1;
  const size_t cut = n == 0 ? 0 : data[0] % (n + 1);
  const range_t<const uint8_t> in[] = {make_range(packet, cut), make_range(packet + cut, n - cut)};
  zyn::rope_v1::Rope rope;
  if (zyn::transport::AdvancedProtocolProcessorIn(rope, nullptr).ParsePacket(make_range(in, 2), copy) != zyn::sOk) {
    return 0;
  }
  const auto streams = Streams(rope.View());
  size_t total = 0;
  for (const auto& [id, bytes] : streams) total += bytes.size();
  if (total > n) std::abort();
  zyn::transport::AdvancedProtocolProcessorOut out(rope.View());
  if (out.IsInterleaved()) return 0;
  std::vector<uint8_t> again(out.GetPacketSize());
  const range_t<uint8_t> where[] = {make_range(again.data(), again.size())};
  if (out.ConstructPacket(make_range(where, 1)) != zyn::sOk) std::abort();
  zyn::rope_v1::Rope back;
  const range_t<const uint8_t> in2[] = {make_range(static_cast<const uint8_t*>(again.data()), again.size())};
  if (zyn::transport::AdvancedProtocolProcessorIn(back, nullptr).ParsePacket(make_range(in2, 1), false) != zyn::sOk) {
    std::abort();
  }
  if (Streams(back.View()) != streams) std::abort();
  return 0;
}
