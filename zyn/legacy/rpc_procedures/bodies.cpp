// zyn/legacy/rpc_procedures/bodies.cpp
#include "zyn/legacy/rpc_procedures/bodies.h"

#include <cstring>

#include "zyn/legacy/packets/buffer.h"

namespace zyn::legacy {

// Integers are stored little-endian, the root at bytes 16 to 23 and the context value at 24 to 27.
// The size of `out` is not checked, so the caller must supply all 28 bytes.
void WriteOpenContextRequest(uint8_t* out, const uint8_t (&identifier)[16], uint64_t remoteRoot,
                             uint32_t contextValue) noexcept {
  std::memcpy(out, identifier, kInstanceIdentifierSize);
  StoreLe<uint64_t>(out + 16, remoteRoot);
  StoreLe<uint32_t>(out + 24, contextValue);
}

// Skips the identifier in the first 16 bytes, which is CheckInstanceIdentifier's concern. On
// failure *out keeps its old values.
result_t ReadOpenContextRequest(range_t<const uint8_t> body, OpenContextRequest* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (body.size() < kOpenContextRequestSize) return eInvalidSize;
  out->remoteRoot = LoadLe<uint64_t>(body.begin() + 16);
  out->contextValue = LoadLe<uint32_t>(body.begin() + 24);
  return sOk;
}

result_t ReadContextReply(range_t<const uint8_t> reply, const uint8_t** handle) noexcept {
  if (handle == nullptr) return eInvalidArgument;
  // 16 + 20 = 36, so a reply that passes holds the whole handle, not just its first byte.
  if (reply.size() < kContextReplySize) return eInvalidSize;
  *handle = reply.begin() + kContextHandleOffset;
  return sOk;
}

void WriteRetiredRequest(uint8_t* out, const uint8_t (&identifier)[16], range_t<const uint8_t> data) noexcept {
  std::memcpy(out, identifier, kInstanceIdentifierSize);
  // The length field has 32 bits; the caller must keep data.size() within that, as
  // rpc_send_receive2 does.
  StoreLe<uint32_t>(out + 16, static_cast<uint32_t>(data.size()));
  // An empty range may have a null begin, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(out + kRetiredRequestHeaderSize, data.begin(), data.size());
}

result_t ReadRetiredReply(range_t<const uint8_t> reply, RetiredReply* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (reply.size() < kRetiredReplyHeaderSize) return eInvalidSize;
  const uint32_t length = LoadLe<uint32_t>(reply.begin() + 20);
  // In 64 bits: a length near 4 GiB must not wrap past the check.
  if (uint64_t{kRetiredReplyHeaderSize} + length > reply.size()) return eInvalidSize;
  out->result = static_cast<result_t>(LoadLe<uint32_t>(reply.begin() + 16));
  // Nothing is copied: the data is valid only as long as the reply buffer.
  out->data = make_range(reply.begin() + kRetiredReplyHeaderSize, length);
  return sOk;
}

result_t CheckInstanceIdentifier(range_t<const uint8_t> body, const uint8_t* identifier, bool local) noexcept {
  // The length is checked first, so a short body fails even when the comparison below would be
  // skipped.
  if (body.size() < kInstanceIdentifierSize) return eInvalidSize;
  if (identifier != nullptr && !local && std::memcmp(body.begin(), identifier, kInstanceIdentifierSize) != 0) {
    return eAccessDenied;
  }
  return sOk;
}

}  // namespace zyn::legacy
