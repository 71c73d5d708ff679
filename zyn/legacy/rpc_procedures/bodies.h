// zyn/legacy/rpc_procedures/bodies.h
//
// The message bodies of the legacy RPC procedures that are not legacy call
// packets: the context open (procedure 0) and close (1) requests and their
// replies, and the retired call (3) that older peers still answer. Writers
// fill a buffer of the exact size; readers check the length before they read
// a byte. The server's check of the 16-byte instance identifier is here too.
//
//   uint8_t request[kOpenContextRequestSize];
//   WriteOpenContextRequest(request, identifier, remoteRoot, contextValue);
//   r = ReadOpenContextRequest(make_range(buffer, length), &open);  // eInvalidSize when short
// Free functions; no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn::legacy {

// The procedures of the legacy RPC interface.
inline constexpr uint32_t kProcOpenContext = 0;
inline constexpr uint32_t kProcCloseContext = 1;
inline constexpr uint32_t kProcRetired2 = 2;
inline constexpr uint32_t kProcRetired3 = 3;
inline constexpr uint32_t kProcSendReceive3 = 4;
inline constexpr uint32_t kProcSendReceive4 = 5;
inline constexpr uint32_t kLegacyProcedureCount = 6;

// Sizes of the bodies.
inline constexpr size_t kInstanceIdentifierSize = 16;
inline constexpr size_t kContextHandleSize = 20;
inline constexpr size_t kContextHandleOffset = 16;
inline constexpr size_t kOpenContextRequestSize = 28;    // identifier, u64 remote root, u32 context value
inline constexpr size_t kContextReplySize = 36;          // 16 unused, the context handle
inline constexpr size_t kCloseContextRequestSize = 36;   // identifier, the context handle
inline constexpr size_t kRetiredRequestHeaderSize = 20;  // identifier, u32 data length
inline constexpr size_t kRetiredReplyHeaderSize = 24;    // 16 unused, u32 result, u32 data length

// zyn::legacy::OpenContextRequest: what procedure 0 carries.
struct OpenContextRequest {
  uint64_t remoteRoot = 0;  // the client's value; the server does not use it
  uint32_t contextValue = 0;
};

// Writes the 28 bytes of a procedure-0 request to `out`.
void WriteOpenContextRequest(uint8_t* out, const uint8_t (&identifier)[16], uint64_t remoteRoot,
                             uint32_t contextValue) noexcept;
// eInvalidSize for fewer than 28 bytes; longer bodies are read up to 28.
[[nodiscard]] result_t ReadOpenContextRequest(range_t<const uint8_t> body, OpenContextRequest* out) noexcept;

// The context handle of a procedure-0 or procedure-1 reply (36 bytes or
// more): eInvalidSize when shorter; `*handle` points into `reply`.
[[nodiscard]] result_t ReadContextReply(range_t<const uint8_t> reply, const uint8_t** handle) noexcept;

// zyn::legacy::RetiredReply: a procedure-3 reply.
struct RetiredReply {
  result_t result = 0;
  range_t<const uint8_t> data;  // inside the reply
};

// Writes a procedure-3 request ({identifier, u32 length, data}) to `out`, of
// kRetiredRequestHeaderSize + data.size() bytes.
void WriteRetiredRequest(uint8_t* out, const uint8_t (&identifier)[16], range_t<const uint8_t> data) noexcept;
// eInvalidSize for fewer than 24 bytes or a data length that runs past the
// reply (24 + length must not exceed the reply's size).
[[nodiscard]] result_t ReadRetiredReply(range_t<const uint8_t> reply, RetiredReply* out) noexcept;

// zyn::legacy::CheckInstanceIdentifier()
//
// The server's first check of a request to procedures 0 to 4: eInvalidSize
// for fewer than 16 bytes; when `identifier` is not null and `local` is
// false (the call did not come over local RPC), eAccessDenied unless the
// first 16 bytes equal it; else 0.
[[nodiscard]] result_t CheckInstanceIdentifier(range_t<const uint8_t> body, const uint8_t* identifier,
                                               bool local) noexcept;

}  // namespace zyn::legacy
