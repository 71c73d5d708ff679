/*
 * Screens a connection request in two independent steps, first its call header and then the
 * process id it announces. The header is read twice, as the short common part and then as the full
 * request header, so that version, call type and session id are judged before the full length is
 * demanded. Nothing is kept between calls, and a refusal is reported through the result code.
 */
#include "zyn/transport/alpc/access/connection_request.h"

#include "zyn/base/format.h"
#include "zyn/base/trace.h"

namespace zyn::transport::alpc {

result_t CheckConnectionRequestHeader(std::optional<range_t<const uint8_t>> bytes, TransportMessageRequestHeader* out,
                                      ITracer* tracer) noexcept {
  if (!bytes) return eInvalidType;
  TransportMessageCommonHeader common;
  // A header of 24 bytes passes this load, which needs 20, and gets its version, type and session
  // id checked. It is refused only at the second load, which needs 28.
  if (ZYN_FAILED(LoadHeader(*bytes, &common))) return eInvalidSize;
  if (!rpc_protocol::CheckVersion(common.protocolVersion)) return eInvalidVersion;
  if (common.callType != static_cast<uint16_t>(CallType::ServiceRequest)) {
    ZYN_TRACE(tracer, ITracer::tlERR)
        << "rmt\tFailed commonHeader->callType == common_transport_layer::CallType::ServiceRequest"
        << ", wrong message type for transport processing: " << unsigned{common.callType};
    return eInvalidType;
  }
  if (common.sessionId != AnySession) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed commonHeader->sessionId == AnySession"
                                      << ", service message must not contain session ID: " << common.sessionId;
    return eInvalidType;
  }
  TransportMessageRequestHeader request;
  if (ZYN_FAILED(LoadHeader(*bytes, &request))) return eInvalidSize;
  // Reached only with a matching type and session id. The verifier's own code is handed on, and
  // *out is written only after this step, so a refused request leaves the caller's header
  // untouched.
  if (const result_t r = VerifyMessageIntegrityCode(AnySession, 0, request.common); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tError " << ResultCode(r)
                                      << " at VerifyMessageIntegrityCode(AnySession, 0, messageHeader), wrong MIC";
    return r;
  }
  *out = request;
  return sOk;
}

result_t CheckAnnouncedPid(uint64_t announcedPid, uint64_t senderPid, ITracer* tracer) noexcept {
  // Both ids are compared at their full 64 bits, so 0x100000004 does not match 4.
  if (announcedPid == senderPid) return sOk;
  ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed session->GetClientInfo().pid == message.GetSourcePid()"
                                    << ", session PID and message PID aren't equal: " << announcedPid << " <> "
                                    << senderPid;
  return eAccessDenied;
}

}  // namespace zyn::transport::alpc
