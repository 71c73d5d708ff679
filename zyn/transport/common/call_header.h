// zyn/transport/common/call_header.h
//
// The fixed header every message of a common-layer transport starts with:
// `TransportMessageCommonHeader` (20 bytes), the request and response
// headers (28 bytes), `CallType`, the 4-byte `MessageCommonHeader` of
// transport service messages, the 64-bit message integrity code that proves
// a header came from the peer of the connect handshake, and the receive
// checks in their fixed order. The ALPC, Windows RPC and TCP channels build
// and check their headers with these.
//
//   TransportMessageRequestHeader h{{kProtocolVersion, CallType::ZynCall, peerSessionId, 0}, callId, parentId};
//   SetMessageIntegrityCode(ownSessionId, ownSalt, h.common);
//   uint8_t bytes[kRequestHeaderSize];  StoreHeader(h, bytes);
//
// Pure functions over values; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn::transport {

// The session id of a message sent before a session exists.
inline constexpr uint64_t AnySession = 0;

// What a header's protocolVersion is written as (major 1, minor 0).
inline constexpr uint16_t kProtocolVersion = 0x0100;

enum class CallType : uint16_t {
  ServiceResponse = 0,  // the reply to a service request
  ServiceRequest = 1,   // a transport service message (the connect handshake)
  ZynCallResponse = 2,  // the reply to a ZynCall
  ZynCall = 3,          // a framework remoting call
};

inline constexpr size_t kCommonHeaderSize = 20;
inline constexpr size_t kRequestHeaderSize = 28;
inline constexpr size_t kResponseHeaderSize = 28;

// Little-endian on the wire, packed: protocolVersion at 0, callType at 2,
// sessionId at 4, integrityCode at 12.
struct TransportMessageCommonHeader {
  uint16_t protocolVersion = kProtocolVersion;
  uint16_t callType = 0;
  uint64_t sessionId = AnySession;  // the receiving side's session id
  uint64_t integrityCode = 0;
};

// The common header, then callId at 20 and parentCallId at 24.
struct TransportMessageRequestHeader {
  TransportMessageCommonHeader common;
  uint32_t callId = 0;        // the sender's number of this call, never 0
  uint32_t parentCallId = 0;  // the incoming call the sending thread serves, 0: none
};

// The common header, then callId at 20 and result at 24.
struct TransportMessageResponseHeader {
  TransportMessageCommonHeader common;
  uint32_t callId = 0;
  result_t result = sOk;  // the call's result; the payload is read only when it succeeded
};

// Head of every transport service message body: version (0x0100, not
// checked on receipt), then messageType.
namespace service_protocol {
enum class MessageType : uint16_t { Connect = 1 };
inline constexpr size_t kMessageCommonHeaderSize = 4;
struct MessageCommonHeader {
  uint16_t version = kProtocolVersion;
  uint16_t messageType = static_cast<uint16_t>(MessageType::Connect);
};
void StoreMessageHeader(const MessageCommonHeader& header, uint8_t* out) noexcept;  // 4 bytes
MessageCommonHeader LoadMessageHeader(const uint8_t* in) noexcept;                  // 4 bytes
}  // namespace service_protocol

// Byte forms. Store writes exactly the header's size; Load gives eInvalidSize
// when fewer bytes than the header's size are given (extra bytes are not read).
void StoreHeader(const TransportMessageCommonHeader& header, uint8_t (&out)[kCommonHeaderSize]) noexcept;
void StoreHeader(const TransportMessageRequestHeader& header, uint8_t (&out)[kRequestHeaderSize]) noexcept;
void StoreHeader(const TransportMessageResponseHeader& header, uint8_t (&out)[kResponseHeaderSize]) noexcept;
[[nodiscard]] result_t LoadHeader(range_t<const uint8_t> in, TransportMessageCommonHeader* out) noexcept;
[[nodiscard]] result_t LoadHeader(range_t<const uint8_t> in, TransportMessageRequestHeader* out) noexcept;
[[nodiscard]] result_t LoadHeader(range_t<const uint8_t> in, TransportMessageResponseHeader* out) noexcept;

// zyn::transport::ComputeMessageIntegrityCode()
//
// FNV-1a 64 over: the session id (8 bytes LE, only when it is not 0), the
// header's sessionId field, the salt (8 bytes LE, only when the session id
// is not 0), the header's callType. protocolVersion and the request or
// response tail are not covered.
uint64_t ComputeMessageIntegrityCode(uint64_t sessionId, uint64_t salt,
                                     const TransportMessageCommonHeader& header) noexcept;
// Stamps header.integrityCode (callType and sessionId must be filled).
void SetMessageIntegrityCode(uint64_t sessionId, uint64_t salt, TransportMessageCommonHeader& header) noexcept;
// 0 when the code matches, else eInvalidSignature.
[[nodiscard]] result_t VerifyMessageIntegrityCode(uint64_t sessionId, uint64_t salt,
                                                  const TransportMessageCommonHeader& header) noexcept;

namespace rpc_protocol {
// True for major version 1, any minor version.
constexpr bool CheckVersion(uint16_t protocolVersion) noexcept { return (protocolVersion & 0xFF00u) == 0x0100u; }
}  // namespace rpc_protocol

// What a receiver expects of one header (see CheckReceivedHeader).
struct HeaderExpectation {
  enum class Kind {
    kOpening,  // a message that opens a connection: ServiceRequest with AnySession, code keyed (0, 0)
    kReply,    // the reply to a call: callType must be `callType`
    kSession,  // session traffic: callType must be `callType`
  };
  Kind kind = Kind::kSession;
  size_t size = kRequestHeaderSize;  // 20 for a bare common header, 28 for a request or response
  CallType callType = CallType::ZynCall;
  // kReply and kSession: the receiver's own session id and the peer's
  // values from its ConnectMessage, which key the code. A reply to a
  // service request is checked with all three 0 (AnySession) and its
  // sessionId is not compared.
  uint64_t ownSessionId = AnySession;
  uint64_t peerSessionId = AnySession;
  uint64_t peerSalt = 0;
  bool compareSessionId = true;
};

// zyn::transport::CheckReceivedHeader()
//
// Loads the common header from `in` into *out and checks it in this order:
//   eInvalidSize       fewer bytes than expectation.size;
//   eInvalidVersion    rpc_protocol::CheckVersion fails;
//   eInvalidType       an opening message that is not a ServiceRequest with
//                      AnySession, or another message of the wrong callType;
//   eInvalidSignature  session traffic whose sessionId is not the receiver's;
//   eInvalidSignature  the integrity code does not match (traced ", wrong MIC").
// A failed check is traced at level 300 when `tracer` is given; the salt is
// never traced.
[[nodiscard]] result_t CheckReceivedHeader(range_t<const uint8_t> in, const HeaderExpectation& expectation,
                                           TransportMessageCommonHeader* out, ITracer* tracer = nullptr) noexcept;

}  // namespace zyn::transport
