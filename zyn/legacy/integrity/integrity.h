// zyn/legacy/integrity/integrity.h
//
// The legacy integrity code: a 64-bit FNV-1a hash over the call data with
// the session's two values (the sender's session id and salt) and, for the
// older header generation, its time stamp, interleaved. The request headers
// of zyn/legacy/packets carry it; the sending and serving sides compute and
// check it.
//
//   uint64_t code = ComputeIntegrityCode({.a = id, .b = salt, .data = data, .skipData = type >= 3});
// Pure functions; thread-safe.
//
// A keyed hash, not a MAC: one observed code and its data let anyone who can
// see them extend the hashed input, the call type and the length are not
// covered, and for call types 3 and above no data is covered at all. It
// binds a call to a session only as far as the two values stay secret; it
// never proves a peer's identity on its own.
#pragma once

#include <cstdint>

#include "zyn/base/range.h"

namespace zyn::legacy {

inline constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
inline constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// The inputs of one computation.
struct IntegrityInputs {
  // The first session value (the sender's session id); 0 leaves A and B out.
  uint64_t a = 0;
  // The second session value (the sender's salt).
  uint64_t b = 0;
  // The call data.
  range_t<const uint8_t> data;
  // Whether the data is left out (call types 3 and above).
  bool skipData = false;
  // The older header generation only: its time stamp (0 for version 0x0100).
  bool hasTimestamp = false;
  uint64_t timestamp = 0;
};

// Whether a call type's data is left out of the code.
constexpr bool IntegritySkipsData(uint16_t callType) noexcept { return callType >= 3; }

// zyn::legacy::ComputeIntegrityCode()
//
// h = offset basis; at most 64 data bytes; A (when A != 0); at most the next
// 64 data bytes; B (when A != 0); the time stamp (when present); the rest of
// the data. Values are hashed as their 8 little-endian bytes.
uint64_t ComputeIntegrityCode(const IntegrityInputs& in) noexcept;

}  // namespace zyn::legacy
