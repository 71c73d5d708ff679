/*
 * Implements the slow paths behind the buffers' inline reads and writes, and the stream header. A
 * write that does not fit goes through Grow, which enlarges the block, turns to counting or fails;
 * the writers store that failure so that later writes return it too. Positions are widened to 64
 * bits before the limit check, so the 32-bit size cannot wrap. The header functions sit on top and
 * choose their layout from the mode bits alone.
 */
#include "zyn/serialization/binary_format.h"

#include <algorithm>

#include "zyn/serialization/binary_interfaces.h"

namespace zyn::binary {

namespace {

constexpr uint64_t kMaxStreamSize = 0xFFFFFFFFu;
// Doubling a capacity of 0 stays 0, so the first block needs this floor.
constexpr uint32_t kMinimumCapacity = 32;

}  // namespace

result_t OutputBuffer::Grow(uint32_t position, uint64_t n) noexcept {
  const uint64_t needed = static_cast<uint64_t>(position) + n;
  if (needed <= capacity) return sOk;
  // Positions and sizes are 32-bit: a stream of 4 GiB cannot be described.
  if (needed > kMaxStreamSize) return eInvalidArgument;
  uint64_t grown = capacity > kMaxStreamSize / 2
                       ? kMaxStreamSize
                       : std::max<uint64_t>(2 * static_cast<uint64_t>(capacity), kMinimumCapacity);
  // With capacity 32, size 10 and 100 more bytes, needed is 110, doubling gives 64, and the result
  // is 111.
  grown = std::min(std::max(grown, needed + 1), kMaxStreamSize);
  const uint32_t new_capacity = static_cast<uint32_t>(grown);
  if (allocator == nullptr) {
    if ((measureFlags & kCountingAllowed) == 0) return eBufferTooSmall;
    measureFlags |= kCounting;
    // From here on capacity is only a number with no memory behind it, so nothing may be stored
    // while counting.
    capacity = new_capacity;
    return sOk;
  }
  // Allocating before touching the old block keeps data, capacity and size valid when this fails.
  auto* block = static_cast<uint8_t*>(allocator->Alloc(new_capacity));
  if (block == nullptr) return eOutOfMemory;
  if (size != 0) std::memcpy(block, data, size);
  if (data != nullptr && external == 0) allocator->Free(data);
  data = block;
  capacity = new_capacity;
  // The new block is the buffer's own, so a later Grow or FreeOwnBlock must free it.
  external = 0;
  return sOk;
}

result_t OutputBuffer::WriteSlow(const void* bytes, size_t n) noexcept {
  if (failure != sOk) return failure;
  // The check on n comes first because a huge n could wrap the 64-bit sum inside Grow.
  result_t r = n > kMaxStreamSize ? eInvalidArgument : Grow(size, n);
  if (ZYN_FAILED(r)) {
    failure = r;
    return r;
  }
  if (!counting() && n != 0) std::memcpy(data + size, bytes, n);
  size += static_cast<uint32_t>(n);
  return sOk;
}

result_t OutputBuffer::WriteU32At(uint32_t position, uint32_t value) noexcept {
  if (failure != sOk) return failure;
  const result_t r = Grow(position, 4);
  if (ZYN_FAILED(r)) {
    failure = r;
    return r;
  }
  if (!counting()) StoreU32(data + position, value);
  // Grow has already refused ends above 0xFFFFFFFF, so position + 4 cannot wrap here.
  size = std::max(size, position + 4);
  return sOk;
}

void OutputBuffer::FreeOwnBlock() noexcept {
  if (data != nullptr && external == 0 && allocator != nullptr) allocator->Free(data);
  data = nullptr;
  capacity = 0;
  size = 0;
}

result_t InputBuffer::ReadVarintSlow(uint32_t max_bytes, uint64_t* out) noexcept {
  if (position >= limit) return eOutOfSpace;
  uint64_t value = 0;
  for (uint32_t i = 0; i < max_bytes; ++i) {
    if (position >= limit) return eInvalidSize;
    const uint8_t byte = data[position++];
    // For 82 2C, value becomes 2, then 2 * 128 + 44 = 300. Ten bytes carry 70 bits, and the top
    // ones are shifted out.
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) {
      *out = value;
      return sOk;
    }
  }
  // The last allowed byte still announced another one.
  return eUnspecified;
}

void WriteHeader(OutputBuffer& out, uint32_t mode) noexcept {
  // Tested before the no-header bit, so a mode with both bits still writes the 12 bytes.
  if ((mode & IBinarySerializer::SerMode_StrmCompatible) != 0) {
    (void)out.WriteU32(kStrmMagic);
    (void)out.WriteU32(kStrmVersion);
    (void)out.WriteU32(~mode & 3u);
    return;
  }
  if ((mode & IBinarySerializer::SerMode_NoHeader) != 0) return;
  (void)out.WriteU16(kHeaderVersion);
  (void)out.WriteU16(static_cast<uint16_t>(mode & 0xFFFFu));
}

result_t ReadHeader(InputBuffer& in, uint32_t mode, uint32_t* version) noexcept {
  *version = kHeaderVersion;
  if ((mode & (IBinarySerializer::SerMode_StrmCompatible | IBinarySerializer::SerMode_NoHeader)) != 0) return sOk;
  // A header cut short is no error by itself: its missing bytes read as 0.
  uint8_t bytes[4] = {};
  const uint32_t n = std::min<uint32_t>(4, in.left());
  if (n != 0) std::memcpy(bytes, in.data + in.position, n);
  in.position += n;
  *version = static_cast<uint32_t>(bytes[0] | (bytes[1] << 8));
  const uint32_t word = static_cast<uint32_t>(bytes[2] | (bytes[3] << 8));
  const uint32_t own = mode & 0xFFFFu;
  // The position has already moved past the header and *version is set when this fails.
  if (own != 0 && word != own) return eInvalidSignature;
  return sOk;
}

}  // namespace zyn::binary
