// The handle transport block: building and checked parsing.
#include "zyn/transport/rpc/handle_block.h"

#include <cstring>

namespace zyn::transport::rpc {
namespace {

// Appends v least significant byte first, whatever the host's byte order: 0x11223344 goes out as
// 44 33 22 11.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads byte by byte because p need not be aligned for a uint32_t; the caller guarantees 4
// readable bytes.
uint32_t GetU32(const uint8_t* p) noexcept {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

std::vector<uint8_t> BuildHandleBlock(const std::vector<uint32_t>& values, const std::vector<bool>& inPeer) {
  std::vector<uint8_t> out;
  if (values.empty()) return out;
  const uint64_t n = values.size();
  // The exact final size, so the appends below do not reallocate: 2 values need 4 + 4 x (1 + 2) =
  // 16 bytes.
  out.reserve(static_cast<size_t>(4 + 4 * (MaskCount(n) + n)));
  PutU32(out, static_cast<uint32_t>(n));
  for (uint64_t w = 0; w < MaskCount(n); ++w) {
    uint32_t mask = 0;
    for (uint64_t bit = 0; bit < 32; ++bit) {
      const uint64_t i = w * 32 + bit;
      // The last mask word is padded with zero bits: for 33 values, word 1 can carry only bit 0,
      // which is value 32.
      if (i < n && i < inPeer.size() && inPeer[i]) mask |= 1u << bit;
    }
    PutU32(out, mask);
  }
  for (uint32_t v : values) PutU32(out, v);
  return out;
}

result_t ParseHandleBlock(range_t<const uint8_t> bytes, HandleBlock* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  out->values.clear();
  out->inReceiver.clear();
  const uint64_t size = bytes.size();
  if (size < 4) return eBufferTooSmall;
  const uint8_t* p = bytes.begin();
  const uint64_t n = GetU32(p);
  // The count cannot exceed what the block holds, whatever the peer wrote.
  if (n > (size - 4) / 4) return eInvalidSize;
  const uint64_t masks = MaskCount(n);
  if (size != 4 + 4 * (masks + n)) return eInvalidSize;
  try {
    out->values.resize(static_cast<size_t>(n));
    out->inReceiver.resize(static_cast<size_t>(n));
  } catch (...) {
    // The second resize can fail after the first succeeded, so both are cleared and their lengths
    // stay equal.
    out->values.clear();
    out->inReceiver.clear();
    return eOutOfMemory;
  }
  for (uint64_t i = 0; i < n; ++i) {
    // Value 33 is bit 1 of mask word 1, read at offset 8.
    const uint32_t mask = GetU32(p + 4 + 4 * (i / 32));
    out->inReceiver[static_cast<size_t>(i)] = ((mask >> (i % 32)) & 1u) != 0;
    out->values[static_cast<size_t>(i)] = GetU32(p + 4 + 4 * masks + 4 * i);
  }
  return sOk;
}

}  // namespace zyn::transport::rpc
