/*
 * Carries one legacy object call to the peer: the session is checked, a use of it is held until
 * return, the type words and values are written as call data, and the session's binding sends them
 * and fills the reply. The writer that built the request also applies the reply, so it has to live
 * through the whole call.
 */
#include "zyn/legacy/proxies/invoke.h"

#include <vector>

#include "zyn/base/trace.h"
#include "zyn/legacy/internal_calls/internal_client.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;

}  // namespace

result_t InvokeOnSession(DVSession* session, const call_data::Header& header, std::span<const uint32_t> types,
                         std::span<const uint64_t> values, const call_data::ArgumentConverters& converters,
                         ReplyReadBack readBack, ITracer* tracer, bool* broken) noexcept {
  if (session == nullptr || session->IsNotEstablished() || session->IsBindFailed() || session->IsClosing()) {
    return eLegacyNoConnection;
  }
  const void* connect = session;
  if (session->legacyCallPermission() == kLegacyCallsRefused) {
    ZYN_TRACE(tracer, kImp) << "rmt\tConnection policy: outgoing dravel call rejected, " << session->ownSessionId()
                            << " -> " << session->peerProcessId();
    return eAccessDenied;
  }
  ZYN_TRACE(tracer, kInf) << "rmt\tInvoke called, connect " << connect << ", stub " << header.target;
  SessionUse use(session);
  if (!use.entered()) return eLegacySessionNotLocked;

  call_data::CallDataWriter writer;
  result_t r = writer.Begin(header);
  if (ZYN_SUCCEEDED(r)) r = call_data::WriteArguments(&writer, types, values, converters);
  if (r == eOutOfMemory) {
    ZYN_TRACE(tracer, kErr) << "rmt\tInvoke failed - " << writer.capacity() << " bytes allocation fault, connect "
                            << connect;
    return eOutOfMemory;
  }
  if (ZYN_FAILED(r)) return r;
  const objptr_t<IDVSessionBinding> binding = session->binding();
  // Target 0 passes only with kFlagNoLock set. This is checked after the arguments are written, so
  // a write error is returned first.
  if (binding == nullptr || (header.target == 0 && (header.flags & call_data::kFlagNoLock) == 0)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tInvoke failed, connect " << connect << ", stub " << header.target;
    return eLegacyNoConnection;
  }
  std::vector<uint8_t> reply;
  r = binding->SendServiceCall(session, kCallLegacyObject, writer.data(), &reply);
  if (r == eLegacySessionBroken) {
    // *broken is only ever set to true here, so the caller clears it before the call.
    if (broken != nullptr) {
      *broken = true;
    } else {
      ZYN_TRACE(tracer, kErr) << "rmt\tConnection is broken, connect " << connect;
    }
    return eLegacyNoConnection;
  }
  // A reply is applied even when r is a failure: out values may be written and the peer's failure
  // still returned. A reply that cannot be applied replaces r with its own error.
  if (!reply.empty()) {
    const result_t applied = writer.ApplyReply(make_range(static_cast<const uint8_t*>(reply.data()), reply.size()),
                                               readBack.readBack, readBack.context);
    if (ZYN_FAILED(applied)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tInvoke failed, connect " << connect << ": the reply does not match the call, "
                              << ResultCode(applied);
      return applied;
    }
  }
  return r;
}

}  // namespace zyn::legacy
