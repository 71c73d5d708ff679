// zyn/transport/common/call_header.cpp
#include "zyn/transport/common/call_header.h"

#include <cstring>

#include "zyn/base/trace.h"

namespace zyn::transport {
namespace {

// Converts transport message headers to and from fixed byte layouts and checks those that arrive.
// The three header kinds start with the same 20 bytes, handled by StoreCommon and LoadCommon, and
// requests and responses add two fields after them. A sender fills the header, sets its integrity
// code and then stores it. CheckReceivedHeader does the reverse: it loads the common part, then
// tests version, type, session and code, in that order.
constexpr uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

// One 64-bit FNV-1a step per byte: xor first, then multiply, wrapping modulo 2^64. Shifting takes
// the low byte first whatever the byte order in memory, and at most 8 bytes may be asked for.
uint64_t Mix(uint64_t hash, uint64_t value, int bytes) noexcept {
  for (int i = 0; i < bytes; ++i) {
    hash ^= static_cast<uint8_t>(value >> (8 * i));
    hash *= kFnvPrime;
  }
  return hash;
}

template <typename T>
void Put(uint8_t* out, T value) noexcept {
  std::memcpy(out, &value, sizeof value);  // the wire is little-endian, as this platform
}
template <typename T>
T Get(const uint8_t* in) noexcept {
  T value;
  std::memcpy(&value, in, sizeof value);
  return value;
}

// Fields are packed without padding, which puts the 8-byte sessionId at offset 4. Storing them one
// by one keeps struct padding and alignment out of the wire format.
void StoreCommon(const TransportMessageCommonHeader& h, uint8_t* out) noexcept {
  Put(out + 0, h.protocolVersion);
  Put(out + 2, h.callType);
  Put(out + 4, h.sessionId);
  Put(out + 12, h.integrityCode);
}
TransportMessageCommonHeader LoadCommon(const uint8_t* in) noexcept {
  TransportMessageCommonHeader h;
  h.protocolVersion = Get<uint16_t>(in + 0);
  h.callType = Get<uint16_t>(in + 2);
  h.sessionId = Get<uint64_t>(in + 4);
  h.integrityCode = Get<uint64_t>(in + 12);
  return h;
}

}  // namespace

namespace service_protocol {
void StoreMessageHeader(const MessageCommonHeader& header, uint8_t* out) noexcept {
  Put(out + 0, header.version);
  Put(out + 2, header.messageType);
}
MessageCommonHeader LoadMessageHeader(const uint8_t* in) noexcept {
  return MessageCommonHeader{Get<uint16_t>(in + 0), Get<uint16_t>(in + 2)};
}
}  // namespace service_protocol

// Taking the buffer as an array reference makes the compiler reject one of the wrong size, so no
// length check is needed at run time.
void StoreHeader(const TransportMessageCommonHeader& header, uint8_t (&out)[kCommonHeaderSize]) noexcept {
  StoreCommon(header, out);
}
void StoreHeader(const TransportMessageRequestHeader& header, uint8_t (&out)[kRequestHeaderSize]) noexcept {
  StoreCommon(header.common, out);
  Put(out + 20, header.callId);
  Put(out + 24, header.parentCallId);
}
void StoreHeader(const TransportMessageResponseHeader& header, uint8_t (&out)[kResponseHeaderSize]) noexcept {
  StoreCommon(header.common, out);
  Put(out + 20, header.callId);
  Put(out + 24, header.result);
}

// Input longer than the header is accepted and the rest ignored. On failure *out is left as it
// was.
result_t LoadHeader(range_t<const uint8_t> in, TransportMessageCommonHeader* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (in.size() < kCommonHeaderSize) return eInvalidSize;
  *out = LoadCommon(in.begin());
  return sOk;
}
result_t LoadHeader(range_t<const uint8_t> in, TransportMessageRequestHeader* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (in.size() < kRequestHeaderSize) return eInvalidSize;
  out->common = LoadCommon(in.begin());
  out->callId = Get<uint32_t>(in.begin() + 20);
  out->parentCallId = Get<uint32_t>(in.begin() + 24);
  return sOk;
}
result_t LoadHeader(range_t<const uint8_t> in, TransportMessageResponseHeader* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (in.size() < kResponseHeaderSize) return eInvalidSize;
  out->common = LoadCommon(in.begin());
  out->callId = Get<uint32_t>(in.begin() + 20);
  // Offset 24 holds the call's result here, where a request has parentCallId. The bytes do not
  // tell the two apart, so the caller must choose the right overload.
  out->result = Get<result_t>(in.begin() + 24);
  return sOk;
}

// The sessionId argument is the key and is separate from header.sessionId, which is hashed as
// message content. With AnySession both the key and the salt are left out, so the code depends on
// the header alone. protocolVersion and integrityCode are not covered.
uint64_t ComputeMessageIntegrityCode(uint64_t sessionId, uint64_t salt,
                                     const TransportMessageCommonHeader& header) noexcept {
  uint64_t hash = kFnvOffsetBasis;
  if (sessionId != AnySession) hash = Mix(hash, sessionId, 8);
  hash = Mix(hash, header.sessionId, 8);
  if (sessionId != AnySession) hash = Mix(hash, salt, 8);
  return Mix(hash, header.callType, 2);
}

// Call this after sessionId and callType are final, since changing either afterwards makes
// verification fail.
void SetMessageIntegrityCode(uint64_t sessionId, uint64_t salt, TransportMessageCommonHeader& header) noexcept {
  header.integrityCode = ComputeMessageIntegrityCode(sessionId, salt, header);
}

result_t VerifyMessageIntegrityCode(uint64_t sessionId, uint64_t salt,
                                    const TransportMessageCommonHeader& header) noexcept {
  return ComputeMessageIntegrityCode(sessionId, salt, header) == header.integrityCode ? sOk : eInvalidSignature;
}

// The header is copied to *out before it is checked, so on a version, type, session or code error
// *out holds the rejected values. Use it only after sOk.
result_t CheckReceivedHeader(range_t<const uint8_t> in, const HeaderExpectation& e, TransportMessageCommonHeader* out,
                             ITracer* tracer) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // e.size lets the caller demand room for a longer request or response header, while the second
  // test protects LoadCommon when e.size is smaller than the common part.
  if (in.size() < e.size || in.size() < kCommonHeaderSize) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed message.size() >= sizeof(header), message is too short: "
                                      << static_cast<unsigned long long>(in.size());
    return eInvalidSize;
  }
  *out = LoadCommon(in.begin());
  if (!rpc_protocol::CheckVersion(out->protocolVersion)) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed rpc_protocol::CheckVersion(header.protocolVersion), version "
                                      << fmt::hex << fmt::showbase << static_cast<unsigned>(out->protocolVersion);
    return eInvalidVersion;
  }
  uint64_t keyId = e.peerSessionId;
  uint64_t keySalt = e.peerSalt;
  if (e.kind == HeaderExpectation::Kind::kOpening) {
    if (out->callType != static_cast<uint16_t>(CallType::ServiceRequest) || out->sessionId != AnySession) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed header.callType == CallType::ServiceRequest"
                                        << ", wrong opening message type " << static_cast<unsigned>(out->callType);
      return eInvalidType;
    }
    // An opening message belongs to no session yet, so its code is checked without the peer's key
    // and salt, whatever the expectation carries.
    keyId = AnySession;
    keySalt = 0;
  } else {
    if (out->callType != static_cast<uint16_t>(e.callType)) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed header.callType == expectedCallType, call type "
                                        << static_cast<unsigned>(out->callType);
      return eInvalidType;
    }
    // The comparison is optional, and a mismatch returns the same code as a wrong integrity code;
    // only the trace tells them apart.
    if (e.compareSessionId && out->sessionId != e.ownSessionId) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed header.sessionId == sessionId, wrong session "
                                        << static_cast<unsigned long long>(out->sessionId);
      return eInvalidSignature;
    }
  }
  if (VerifyMessageIntegrityCode(keyId, keySalt, *out) != sOk) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed VerifyMessageIntegrityCode(header), wrong MIC";
    return eInvalidSignature;
  }
  return sOk;
}

}  // namespace zyn::transport
