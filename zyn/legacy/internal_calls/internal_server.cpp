// zyn/legacy/internal_calls/internal_server.cpp
#include "zyn/legacy/internal_calls/internal_server.h"

#include "zyn/base/trace.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/packets/buffer.h"

namespace zyn::legacy {
namespace {

// Decodes an internal call, dispatches it and encodes the answer. The checks run from cheap to
// costly: size, method, transport session, params, host length; only then is the connection code
// called. ReuseSession takes three steps that must stay in order: find the session, let
// HandleReuseSession prove the caller and rekey the session, then adopt it. Nothing here is shared
// between calls; lasting changes are made on the session or inside the IInternalCallServer.
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;

}  // namespace

result_t HandleReuseSession(DVSession* found, const CallerProcess& caller, const PeerAddressRecord& ownAddress,
                            PeerAddressRecord* record, ITracer* tracer) noexcept {
  if (record == nullptr) return eInvalidArgument;
  // Must come before the judgement below, which already reads the session's peer process id.
  if (found == nullptr) return eNotFound;
  // Only the session's own peer may move it: the process the runtime names
  // for this call must be the one the session was made for.
  const result_t judged = JudgeClaimedPid(found->peerProcessId(), caller, tracer);
  // An unproven caller passes only if the session has no peer process id recorded. With a recorded
  // id of 0, kClientNotProven is accepted; with a recorded id of 1234 the same judgement is
  // denied.
  const bool proven = judged == sOk || (judged == kClientNotProven && found->peerProcessId() == 0);
  if (!proven) {
    ZYN_TRACE(tracer, kErr) << "rmt\tHandleReuseSession - caller is not the peer of session " << found->ownSessionId()
                            << " - deny call";
    return eAccessDenied;
  }
  // Traced before the switch because the old peer session id is read from the session, and
  // SetPeerValues replaces it.
  ZYN_TRACE(tracer, kImp) << "rmt\tHandleReuseSession - switch session " << found->ownSessionId() << " from "
                          << found->peerSessionId() << " to " << record->sessionId;
  // The peer's new session signs with its own salt: the session is keyed
  // with both of its values (the caller is proven to be the session's peer).
  found->SetPeerValues(record->sessionId, record->salt);
  // Built only after the client's session id and salt were taken from `*record`, since the same
  // object carries the answer back. The session id and salt of `ownAddress` are replaced by those
  // of the found session, which the client is to go on using.
  PeerAddressRecord reply = ownAddress;
  reply.sessionId = found->ownSessionId();
  reply.salt = found->ownSalt();
  *record = reply;
  return sOk;
}

result_t HandleInternalCall(DVSession* session, IInternalCallServer& server, const CallerProcess& caller,
                            const PeerAddressRecord& ownAddress, range_t<const uint8_t> data, ITracer* tracer,
                            std::vector<uint8_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  try {
    // The method needs two bytes. One byte gives eInvalidSize here, while the two bytes 03 00 are
    // a valid ReuseSession method without params and fail further down with eInvalidArgument.
    if (data.size() < 2) {
      ZYN_TRACE(tracer, kErr) << "rmt\tHandleInternalCall received packet with wrong size: " << data.size();
      return eInvalidSize;
    }
    const uint16_t method = LoadLe<uint16_t>(data.begin());
    const uint64_t sessionId = session != nullptr ? session->ownSessionId() : 0;
    ZYN_TRACE(tracer, kInf) << "rmt\tHandleInternalCall: session " << sessionId << ", method " << method
                            << ", param size " << (data.size() - 2);
    // Checked before the transport session, so an unknown method gets eUnsupportedInternalCall
    // whether or not the call came on a session.
    if (method != kInternalConnect && method != kInternalReuseSession) {
      ZYN_TRACE(tracer, kErr) << "rmt\tHandleInternalCall unsupported call: " << method;
      return eUnsupportedInternalCall;
    }
    // Connect and ReuseSession are zero-session calls, so one that arrives on an existing session
    // is denied before its params are read.
    if (session != nullptr) {
      ZYN_TRACE(tracer, kErr) << "rmt\tInvalid transport session " << sessionId
                              << " for internal method connect - deny call";
      return eInvalidArgument;
    }
    if (data.size() == 2) return eInvalidArgument;

    ConnectParams params;
    uint32_t fields = 0;
    result_t r = DeserializeConnectParams(make_range(data.begin() + 2, data.end()), &params, &fields);
    // The same rule as the client applies to replies: a record that ends early is accepted if the
    // fields read are enough for CheckFieldCount.
    if (r == eBufferTooSmall && ZYN_SUCCEEDED(CheckFieldCount(&params, fields))) r = sOk;
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tHandleInternalCall cannot deserialize parameters: " << ResultCode(r);
      return r;
    }
    PeerAddressRecord client;
    if (r = RecordFromParams(params, &client); ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tHandleInternalCall cannot deserialize parameters: " << ResultCode(r)
                              << ", host too long";
      return r;
    }
    const char* name = method == kInternalConnect ? "Connect" : "ReuseSession";
    ZYN_TRACE(tracer, kInf) << "rmt\tHandleInternalCall:" << name << "[" << sessionId << "] -> {"
                            << DescribeConnectParams(params) << "}";

    objptr_t<DVSession> served;
    // Starts as a copy of the request, so fields that the handler doesn't set go back to the
    // client as they came.
    ConnectParams reply = params;
    if (method == kInternalConnect) {
      r = server.HandleConnect(params, client, &reply, &served);
    } else {
      r = server.FindReusableSession(client, &served);
      // On success this overwrites `client` with this server's address values, which is why
      // FillParamsAddress can then fill the reply from it. A denied caller never reaches
      // AdoptSession.
      if (ZYN_SUCCEEDED(r)) r = HandleReuseSession(served.get(), caller, ownAddress, &client, tracer);
      if (ZYN_SUCCEEDED(r)) {
        server.AdoptSession(served.get());
        FillParamsAddress(client, &reply);
      }
    }
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tHandleInternalCall connect handler returned error: " << ResultCode(r);
      return r;
    }
    // A success other than 0 (3: the session existed, or the other side
    // is in charge) travels back as the call's result.
    const result_t handled = r;
    // Uses the features the client sent, not those in `reply`, which HandleConnect may have
    // changed. The check allows for a handler that succeeds without giving a session.
    if (served) served->RestrictFeatures(params.features);
    // Replaces the client's version, which the copy brought along, with this side's.
    reply.version = kConnectVersion;
    ZYN_TRACE(tracer, kInf) << "rmt\tHandleInternalCall:" << name << "[" << sessionId << "] <- {"
                            << DescribeConnectParams(reply) << "}";
    // SerializeConnectParams appends to its buffer, so bytes left in `*out` would end up in front
    // of the record.
    out->clear();
    if (r = SerializeConnectParams(reply, out); ZYN_FAILED(r)) {
      ZYN_TRACE(tracer, kErr) << "rmt\tHandleInternalCall cannot serialize parameters: " << ResultCode(r);
      return r;
    }
    // `r` now holds the result of the serialisation, so the handler's own success code is returned
    // from its saved copy.
    return handled;
  } catch (...) {
    ZYN_TRACE(tracer, kErr) << "rmt\tHandleInternalCall failed: " << ResultCode(eUnexpected);
    return eUnexpected;
  }
}

}  // namespace zyn::legacy
