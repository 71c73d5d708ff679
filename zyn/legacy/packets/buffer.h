// zyn/legacy/packets/buffer.h
//
// Little-endian field copies into and out of a byte cursor, as the legacy
// packet and its headers are written and read: `zyn::legacy::WriteToBuffer`,
// `zyn::legacy::ReadFromBuffer`. Each copy advances the cursor and shrinks the
// remaining count; too few remaining bytes give eBufferTooSmall and move
// nothing.
//
//   uint8_t* p = out; size_t left = sizeof out;
//   r = WriteToBuffer(p, left, uint32_t{0x0330EDEC});
// Free functions; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zyn/base/result.h"

namespace zyn::legacy {

// Little-endian loads and stores at a fixed place of an image whose size the
// caller has checked.
template <typename T>
T LoadLe(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}
template <typename T>
void StoreLe(uint8_t* p, T value) noexcept {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

// zyn::legacy::WriteToBuffer()
//
// Writes the sizeof(T) bytes of `value`, least significant first.
template <typename T>
requires std::is_unsigned_v<T>
[[nodiscard]] result_t WriteToBuffer(uint8_t*& buffer, size_t& remaining, T value) noexcept {
  if (remaining < sizeof(T)) return eBufferTooSmall;
  StoreLe(buffer, value);
  buffer += sizeof(T);
  remaining -= sizeof(T);
  return sOk;
}

// zyn::legacy::WriteToBuffer() (block)
//
// Copies `size` bytes as they stand; size 0 is a no-op.
[[nodiscard]] inline result_t WriteToBuffer(uint8_t*& buffer, size_t& remaining, const void* data,
                                            size_t size) noexcept {
  if (size == 0) return sOk;
  if (remaining < size) return eBufferTooSmall;
  std::memcpy(buffer, data, size);
  buffer += size;
  remaining -= size;
  return sOk;
}

// zyn::legacy::ReadFromBuffer()
//
// Reads sizeof(T) bytes, least significant first, into `value`.
template <typename T>
requires std::is_unsigned_v<T>
[[nodiscard]] result_t ReadFromBuffer(const uint8_t*& buffer, size_t& remaining, T& value) noexcept {
  if (remaining < sizeof(T)) return eBufferTooSmall;
  value = LoadLe<T>(buffer);
  buffer += sizeof(T);
  remaining -= sizeof(T);
  return sOk;
}

// zyn::legacy::ReadFromBuffer() (block)
//
// Copies `size` bytes as they stand into `out`; size 0 is a no-op.
[[nodiscard]] inline result_t ReadFromBuffer(const uint8_t*& buffer, size_t& remaining, void* out,
                                             size_t size) noexcept {
  if (size == 0) return sOk;
  if (remaining < size) return eBufferTooSmall;
  std::memcpy(out, buffer, size);
  buffer += size;
  remaining -= size;
  return sOk;
}

}  // namespace zyn::legacy
