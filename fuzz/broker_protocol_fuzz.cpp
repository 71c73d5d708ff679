// Fuzzes the handle broker's message decoding: anything accepted encodes back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/win/broker/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using win::broker::Direction;
  for (Direction direction : {Direction::kRequest, Direction::kReply}) {
    win::broker::Message m;
    if (win::broker::DecodeMessage(std::span<const uint8_t>(data, size), direction, &m) != 0) continue;
    const auto bytes = win::broker::EncodeMessage(m, direction);
    if (size != bytes.size() || std::memcmp(bytes.data(), data, size) != 0) std::abort();
  }
  return 0;
}
