// zyn/serialization/binary_format.h
//
// The byte-level pieces of the binary serialization format: the growable
// output buffer `zyn::binary::OutputBuffer`, the bounded input cursor
// `zyn::binary::InputBuffer`, the varints (7-bit groups, most significant
// group first: 127 = 7F, 128 = 81 00, 300 = 82 2C) and the stream header.
// The binary serializer (binary_serializer.h) writes and reads described
// objects with them.
//
//   zyn::binary::OutputBuffer out;            // no block, no allocator
//   out.measureFlags = zyn::binary::OutputBuffer::kCountingAllowed;
//   (void)out.WriteVarint32(300);             // counts 2 bytes
//
// Format summary (all fixed-width integers little-endian, positions and
// sizes 32-bit, a stream is always shorter than 4 GiB):
//   header     mode 0x200000: u32 "strm" (0x6D727473), u32 2, u32 (~mode & 3);
//              else, unless mode 0x10: u16 1 (version), u16 low 16 mode bits
//   top level  "unique_id" as varint, then the object
//   object     [u32 prefix: body length, or with mode 0x100000 the absolute
//              offset of the body's end] body = the members in table order;
//              nested objects have the prefix unless mode 0x8, the top-level
//              object only with mode 0x100000
//   pointer    presence byte; when 1: serid varint, then the object
//   array      item count varint, then the items
// Buffers belong to one call on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::binary {

// The most bytes a varint of 32 (64) bits is read from.
inline constexpr uint32_t kMaxVarint32Bytes = 5;
inline constexpr uint32_t kMaxVarint64Bytes = 10;

// The "strm" header's first word and version.
inline constexpr uint32_t kStrmMagic = 0x6D727473u;
inline constexpr uint32_t kStrmVersion = 2;
// The version word of the ordinary header.
inline constexpr uint16_t kHeaderVersion = 1;

// zyn::binary::VarintLength(): bytes of the shortest form of `value` (1 to 10).
constexpr uint32_t VarintLength(uint64_t value) noexcept {
  uint32_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// zyn::binary::EncodeVarint()
//
// Writes the shortest form of `value` at `out` (room for 10 bytes) and
// returns its length.
inline uint32_t EncodeVarint(uint64_t value, uint8_t* out) noexcept {
  const uint32_t n = VarintLength(value);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t shift = 7 * (n - 1 - i);
    out[i] = static_cast<uint8_t>(((value >> shift) & 0x7F) | (i + 1 < n ? 0x80 : 0));
  }
  return n;
}

// zyn::binary::OutputBuffer
//
// The bytes being written: {data, capacity, size (the next write position),
// allocator (borrowed, may be null), external (data is the caller's and is
// never freed here), measureFlags (kCountingAllowed, kCounting)}.
//
// Growing to write n bytes at position p: nothing when p + n fits. Otherwise
// the new capacity is max(2 x capacity, 32) (0xFFFFFFFF when doubling
// overflows), raised to p + n + 1 when that is larger. Without an allocator
// the buffer switches to counting when that is allowed (from then on writes
// only advance the size) and otherwise fails with eBufferTooSmall; with one,
// a new block is allocated (eOutOfMemory when it cannot be), the bytes so
// far are copied and the old block is freed unless it is external. A stream
// that would reach 4 GiB fails with eInvalidArgument.
//
// A failure is sticky: every later write fails with the same code, so a
// stream that lost bytes can never be handed out as complete.
struct OutputBuffer {
  static constexpr uint8_t kCountingAllowed = 1;
  static constexpr uint8_t kCounting = 2;

  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t size = 0;
  IAllocator* allocator = nullptr;
  uint8_t external = 0;
  uint8_t measureFlags = 0;
  result_t failure = sOk;

  bool counting() const noexcept { return (measureFlags & kCounting) != 0; }

  // Appends n bytes.
  [[nodiscard]] result_t Write(const void* bytes, size_t n) noexcept {
    if (failure == sOk && !counting() && n <= capacity - size) {
      if (n != 0) std::memcpy(data + size, bytes, n);
      size += static_cast<uint32_t>(n);
      return sOk;
    }
    return WriteSlow(bytes, n);
  }
  [[nodiscard]] result_t WriteByte(uint8_t byte) noexcept {
    if (failure == sOk && !counting() && size < capacity) {
      data[size++] = byte;
      return sOk;
    }
    return WriteSlow(&byte, 1);
  }
  [[nodiscard]] result_t WriteU16(uint16_t value) noexcept {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    if (failure == sOk && !counting() && capacity - size >= 2) {
      data[size] = bytes[0];
      data[size + 1] = bytes[1];
      size += 2;
      return sOk;
    }
    return WriteSlow(bytes, 2);
  }
  [[nodiscard]] result_t WriteU32(uint32_t value) noexcept {
    uint8_t bytes[4];
    StoreU32(bytes, value);
    if (failure == sOk && !counting() && capacity - size >= 4) {
      StoreU32(data + size, value);
      size += 4;
      return sOk;
    }
    return WriteSlow(bytes, 4);
  }
  [[nodiscard]] result_t WriteVarint(uint64_t value) noexcept {
    if (value < 0x80) return WriteByte(static_cast<uint8_t>(value));
    uint8_t bytes[kMaxVarint64Bytes];
    return Write(bytes, EncodeVarint(value, bytes));
  }

  // zyn::binary::OutputBuffer::WriteU32At()
  //
  // Overwrites (or writes) four bytes at `position`, growing as above; the
  // size moves only when the write reaches beyond it. While counting nothing
  // is stored.
  [[nodiscard]] result_t WriteU32At(uint32_t position, uint32_t value) noexcept;

  // Gives a block the buffer allocated itself back to the allocator (after a
  // failed call); the caller's own block is never freed.
  void FreeOwnBlock() noexcept;

  static void StoreU32(uint8_t* out, uint32_t value) noexcept {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
  }

 private:
  result_t WriteSlow(const void* bytes, size_t n) noexcept;
  // Makes room for n bytes at `position` (or switches to counting).
  result_t Grow(uint32_t position, uint64_t n) noexcept;
};

// zyn::binary::InputBuffer
//
// The bytes being read: {data, capacity, limit (reads stop here), position}.
// position never passes limit, and limit never passes capacity. Running out
// of data before a value starts gives eOutOfSpace; inside a
// value eInvalidSize.
struct InputBuffer {
  const uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t limit = 0;
  uint32_t position = 0;

  uint32_t left() const noexcept { return limit - position; }

  [[nodiscard]] result_t ReadByte(uint8_t* out) noexcept {
    if (position >= limit) return eOutOfSpace;
    *out = data[position++];
    return sOk;
  }
  // Two bytes: none left eOutOfSpace, one left eInvalidSize (nothing read).
  [[nodiscard]] result_t ReadU16(uint16_t* out) noexcept {
    const uint32_t n = left();
    if (n == 0) return eOutOfSpace;
    if (n < 2) return eInvalidSize;
    *out = static_cast<uint16_t>(data[position] | (data[position + 1] << 8));
    position += 2;
    return sOk;
  }
  // Four bytes, as ReadU16.
  [[nodiscard]] result_t ReadU32(uint32_t* out) noexcept {
    const uint32_t n = left();
    if (n == 0) return eOutOfSpace;
    if (n < 4) return eInvalidSize;
    *out = LoadU32(data + position);
    position += 4;
    return sOk;
  }

  // zyn::binary::InputBuffer::ReadVarint32() / ReadVarint64()
  //
  // A varint of at most 5 (10) bytes, taken modulo 2^32 (2^64). A last
  // allowed byte that still has its continuation bit gives eUnspecified
  // (eUnspecified); data ending before the first byte eOutOfSpace, after it
  // eInvalidSize.
  [[nodiscard]] result_t ReadVarint32(uint32_t* out) noexcept {
    if (position < limit && data[position] < 0x80) {
      *out = data[position++];
      return sOk;
    }
    uint64_t value = 0;
    const result_t r = ReadVarintSlow(kMaxVarint32Bytes, &value);
    if (r == sOk) *out = static_cast<uint32_t>(value);
    return r;
  }
  [[nodiscard]] result_t ReadVarint64(uint64_t* out) noexcept {
    if (position < limit && data[position] < 0x80) {
      *out = data[position++];
      return sOk;
    }
    return ReadVarintSlow(kMaxVarint64Bytes, out);
  }

  static uint32_t LoadU32(const uint8_t* in) noexcept {
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) | (static_cast<uint32_t>(in[2]) << 16) |
           (static_cast<uint32_t>(in[3]) << 24);
  }

 private:
  result_t ReadVarintSlow(uint32_t max_bytes, uint64_t* out) noexcept;
};

// zyn::binary::WriteHeader()
//
// Writes the stream header of `mode` (see the format summary). The results
// of its writes are left in the buffer's sticky failure.
void WriteHeader(OutputBuffer& out, uint32_t mode) noexcept;

// zyn::binary::ReadHeader()
//
// Reads the header that `mode` expects (none with 0x10 or 0x200000;
// *version is then 1). A header cut short reads its missing bytes as 0.
// eInvalidSignature when the call's low 16 mode bits are not 0
// and differ from the header's mode word; the version is not checked.
[[nodiscard]] result_t ReadHeader(InputBuffer& in, uint32_t mode, uint32_t* version) noexcept;

}  // namespace zyn::binary
