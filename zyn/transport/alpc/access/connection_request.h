// zyn/transport/alpc/access/connection_request.h
//
// The checks a connection request on an ALPC listen port passes before the
// connect handshake runs: its transport call header
// (`CheckConnectionRequestHeader`) and the process id its ConnectMessage
// announces against the process the kernel names as its sender
// (`CheckAnnouncedPid`), so that no session is bound to a forged pid.
//
//   TransportMessageRequestHeader h;
//   if (result_t r = CheckConnectionRequestHeader(bytes, &h, tracer); ZYN_FAILED(r)) return r;
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "zyn/base/itracer.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/transport/common/call_header.h"

namespace zyn::transport::alpc {

// zyn::transport::alpc::CheckConnectionRequestHeader()
//
// The bytes of stream TransportCallHeader of a connection request (none: the
// stream is absent), checked in this order: absent eInvalidType; fewer than
// 20 bytes eInvalidSize; an unsupported version eInvalidVersion; a callType
// other than ServiceRequest eInvalidType; a sessionId other than AnySession
// eInvalidType; fewer than 28 bytes eInvalidSize; an integrity code that is
// not the one keyed (AnySession, 0) eInvalidSignature. 0 with the header in
// *out. Failures are traced at 300 through `tracer` (may be null).
[[nodiscard]] result_t CheckConnectionRequestHeader(std::optional<range_t<const uint8_t>> bytes,
                                                    TransportMessageRequestHeader* out, ITracer* tracer) noexcept;

// zyn::transport::alpc::CheckAnnouncedPid()
//
// 0 when the process id a peer announces in its ConnectMessage is the
// sender of its connection request; else eAccessDenied, traced.
[[nodiscard]] result_t CheckAnnouncedPid(uint64_t announcedPid, uint64_t senderPid, ITracer* tracer) noexcept;

}  // namespace zyn::transport::alpc
