// zyn/remoting/core/wire.h
//
// The ORPC wire forms every side writes and reads: the request header of
// stream 1 (u32 type, then by type: a call {u64 handle, u16 method id, u32
// argument size}, a release {u64 handle, u32 count}, an object-state request
// {u64 handle, u32 size}), the 12-byte reply prefix {i32 result, u64 handle}
// that the service calls, the remote QueryInterface and the service-locator
// messages begin with, and the handle arrays of stream 2 (u32 file handles,
// 4 bytes each). All little-endian, unaligned. Used by the connection (writing
// requests), its SendReceiveStub (reading them), the service-locator proxy and
// stub, the transports and the legacy bridge.
//
//   uint8_t header[wire::kMaxRequestHeaderSize];
//   const size_t n = wire::EncodeRequestHeader(wire::CallHeader(handle, methodId, size), header);
//   wire::RequestHeader got;
//   r = wire::DecodeRequestType(reader, &got);  r = wire::DecodeRequestBody(reader, &got);
//
// Plain functions over caller-owned bytes; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/remoting/rope/rope.h"

namespace zyn::remoting::wire {

// The u32 that opens every request.
enum class RequestType : uint32_t {
  kCall = 1,         // a method call on a handle
  kRelease = 2,      // releases `count` references of a handle
  kObjectState = 3,  // asks for the state of an object marshalled by value
};

// Sizes of the headers by type, the type word included, and of the prefix
// {u32 type, u64 handle} they all begin with.
inline constexpr size_t kRequestPrefixSize = 12;
inline constexpr size_t kCallHeaderSize = 18;
inline constexpr size_t kReleaseHeaderSize = 16;
inline constexpr size_t kObjectStateHeaderSize = 16;
inline constexpr size_t kMaxRequestHeaderSize = kCallHeaderSize;

// One request header. `methodId` is the call's only; `count` is the call's
// argument size, the release's reference count, the object-state request's
// size (0).
struct RequestHeader {
  RequestType type = RequestType::kCall;
  uint64_t handle = 0;
  uint16_t methodId = 0;
  uint32_t count = 0;
};

constexpr RequestHeader CallHeader(uint64_t handle, uint16_t methodId, uint32_t argumentSize) noexcept {
  return {RequestType::kCall, handle, methodId, argumentSize};
}
constexpr RequestHeader ReleaseHeader(uint64_t handle, uint32_t count) noexcept {
  return {RequestType::kRelease, handle, 0, count};
}
constexpr RequestHeader ObjectStateHeader(uint64_t handle, uint32_t size) noexcept {
  return {RequestType::kObjectState, handle, 0, size};
}

// Little-endian stores and loads at any address.
inline void StoreU16(uint8_t* at, uint16_t value) noexcept { std::memcpy(at, &value, 2); }
inline void StoreU32(uint8_t* at, uint32_t value) noexcept { std::memcpy(at, &value, 4); }
inline void StoreU64(uint8_t* at, uint64_t value) noexcept { std::memcpy(at, &value, 8); }
inline uint32_t LoadU32(const uint8_t* at) noexcept {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}
inline uint64_t LoadU64(const uint8_t* at) noexcept {
  uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

// zyn::remoting::wire::RequestHeaderSize(): the header size of `type`.
constexpr size_t RequestHeaderSize(RequestType type) noexcept {
  switch (type) {
    case RequestType::kCall:
      return kCallHeaderSize;
    case RequestType::kRelease:
      return kReleaseHeaderSize;
    case RequestType::kObjectState:
      return kObjectStateHeaderSize;
  }
  return 0;
}

// zyn::remoting::wire::EncodeRequestHeader()
//
// Writes `header` into `out` (at least RequestHeaderSize(header.type)
// bytes) and returns the bytes written.
inline size_t EncodeRequestHeader(const RequestHeader& header, uint8_t* out) noexcept {
  StoreU32(out, static_cast<uint32_t>(header.type));
  StoreU64(out + 4, header.handle);
  if (header.type == RequestType::kCall) {
    StoreU16(out + 12, header.methodId);
    StoreU32(out + 14, header.count);
  } else {
    StoreU32(out + 12, header.count);
  }
  return RequestHeaderSize(header.type);
}

// zyn::remoting::wire::DecodeRequestType() / DecodeRequestBody()
//
// Read a header from the reader's position in two steps, so that a reader
// can look at what is left of a request before its body: the type word
// (eMalformedRequest when it is short; the type is not checked), then the
// fields of that type (eMalformedRequest when they are short, eCallFailed
// for a type that has none). A call's argument size is not compared with
// what follows.
[[nodiscard]] result_t DecodeRequestType(rope_v1::RopeReader& reader, RequestHeader* out) noexcept;
[[nodiscard]] result_t DecodeRequestBody(rope_v1::RopeReader& reader, RequestHeader* out) noexcept;

// The reply prefix: {i32 result, u64 handle}.
inline constexpr size_t kReplyPrefixSize = 12;
struct ReplyPrefix {
  result_t result = sOk;
  uint64_t handle = 0;
};

// Writes `prefix` into the 12 bytes at `out`.
inline void EncodeReplyPrefix(const ReplyPrefix& prefix, uint8_t* out) noexcept {
  StoreU32(out, static_cast<uint32_t>(prefix.result));
  StoreU64(out + 4, prefix.handle);
}
// Reads the prefix from the 12 bytes at `in`.
inline ReplyPrefix DecodeReplyPrefix(const uint8_t* in) noexcept {
  return {static_cast<result_t>(LoadU32(in)), LoadU64(in + 4)};
}
// Reads the prefix from the reader's position; eMalformedRequest when fewer
// than 12 bytes are left.
[[nodiscard]] result_t ReadReplyPrefix(rope_v1::RopeReader& reader, ReplyPrefix* out) noexcept;

// zyn::remoting::wire::HandleArrayNode()
//
// A stream-2 node over `count` handles (borrowed for the node's use).
inline rope_v1::RopeNode HandleArrayNode(const uint32_t* handles, size_t count) noexcept {
  return rope_v1::MakeRangeRope(reinterpret_cast<const uint8_t*>(handles), count * 4).Stream(stream_ids::Handles);
}

// zyn::remoting::wire::ReadHandleArray()
//
// The handles of `node`'s stream 2 into *out (replacing its contents); a
// trailing part of fewer than 4 bytes is ignored. The rope's failure as it
// is, eOutOfMemory when *out cannot grow.
[[nodiscard]] result_t ReadHandleArray(const rope_v1::RopeNode& node, vector_t<uint32_t>* out) noexcept;

// zyn::remoting::wire::HandleArrayBytes()
//
// The stream-2 bytes of `handles` into *out (replacing its contents);
// eOutOfMemory when *out cannot grow.
[[nodiscard]] result_t HandleArrayBytes(range_t<const uint32_t> handles, vector_t<uint8_t>* out) noexcept;

}  // namespace zyn::remoting::wire
