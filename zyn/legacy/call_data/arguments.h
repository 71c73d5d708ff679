// zyn/legacy/call_data/arguments.h
//
// The arguments of a legacy call as the client writes them: one record per
// type word, with its value taken from the call's 64-bit argument words (a
// buffer's size from the word after it), objects converted to the handles
// the target's connection knows them by, serializable objects serialized
// into their record. Used by the remote manager's Invoke.
//
//   CallDataWriter w;  w.Begin(header);
//   if (result_t r = WriteArguments(&w, types, values, converters); ZYN_FAILED(r)) return r;
//
// Pure; the converters are called on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zyn/legacy/call_data/call_data.h"

namespace zyn::legacy::call_data {

// How many times a serializable record grows by 4096 bytes while the
// serializer reports too small a buffer, before the call gives up.
inline constexpr int kMaxSerializableGrowth = 64;

struct ArgumentConverters {
  // An object as the handle the target's connection knows it by; 0 on
  // failure (the record then carries 0).
  uint64_t (*objectToHandle)(void* context, void* object) = nullptr;
  // Serializes `object` into `buffer` of `size` bytes, the bytes written in
  // *written; eBufferTooSmall (0x80000044) while it does not fit.
  result_t (*serialize)(void* context, void* object, uint8_t* buffer, uint32_t size, uint32_t* written) = nullptr;
  void* context = nullptr;
};

// zyn::legacy::call_data::WriteArguments()
//
// One record per word of `types` (kinds 4, 6, 25, 27: 4 bytes; 5, 30: 8
// bytes; 9 and 10: the string with its terminator, an empty or null string
// as one terminator; 48: the buffer, its size in the next value word or,
// with bit 21, read through it, no data copied with bit 27; 50: the
// object's handle, or the raw word with bit 26; 57: the serialized object
// and 4096 bytes of room (so its size less 4096 is the serialized form);
// others: no data). By-reference words (bit 31) take their value through
// the word as a pointer, which is kept for the reply (the record's address
// field); a string, buffer, object or serializable passed by value carries
// kPresentMark there when its word is not null (0 otherwise, as every other
// record passed by value), so the receiver passes a null pointer only for a
// null argument. eInvalidArgument when the value words run out or for a by-reference
// object without bit 20 (its word would be the object, which the reply
// would overwrite); eBufferTooSmall when a serializable object does
// not fit after kMaxSerializableGrowth growths; the writer's failures.
[[nodiscard]] result_t WriteArguments(CallDataWriter* writer, std::span<const uint32_t> types,
                                      std::span<const uint64_t> values, const ArgumentConverters& converters) noexcept;

}  // namespace zyn::legacy::call_data
