// zyn/legacy/internal_calls/internal_server.h
//
// The server side of the internal calls between legacy peers:
// `HandleInternalCall` reads a zero-session call of type 0 (u16 method, then
// a `ConnectParams`), hands Connect to the connection code
// (`IInternalCallServer::HandleConnect`) and serves ReuseSession itself
// (`HandleReuseSession`) once the caller is proven to be the session's peer,
// then writes the record back as the reply.
//
//   r = HandleInternalCall(nullptr, server, caller, ownAddress, data, tracer, &reply);
// Runs on the RPC runtime's threads, any number at once.
#pragma once

#include <cstdint>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/client_checks/client_checks.h"
#include "zyn/legacy/internal_calls/connect_params.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

// An internal method this side does not know.
inline constexpr result_t eUnsupportedInternalCall = static_cast<result_t>(0x80000245u);

// zyn::legacy::IInternalCallServer: what the connection code does for the
// internal calls. Called on the RPC thread of the call, without locks of
// this layer.
struct IInternalCallServer {
  virtual ~IInternalCallServer() = default;
  // HandleConnect: accepts the client `client` (its address record from the
  // params) with `params` as it came; fills the values that go back into
  // `*reply` (a copy of `params` on entry: the server's address values, the
  // clientRoot) and gives the new session in `*session`. A negative result
  // refuses the client.
  [[nodiscard]] virtual result_t HandleConnect(const ConnectParams& params, const PeerAddressRecord& client,
                                               ConnectParams* reply, objptr_t<DVSession>* session) noexcept = 0;
  // FindReusableSession: the session registered for the client's address
  // (eNotFound when none).
  [[nodiscard]] virtual result_t FindReusableSession(const PeerAddressRecord& client,
                                                     objptr_t<DVSession>* session) noexcept = 0;
  // AdoptSession: `session` becomes the calling connection's session after a
  // ReuseSession (the previous one is released).
  virtual void AdoptSession(DVSession* session) noexcept = 0;
};

// zyn::legacy::HandleReuseSession()
//
// Moves `found` (the session registered for the client's address, may be
// null: eNotFound) over to the client's new session `record->sessionId`,
// only when the caller the runtime reports (`caller`) is the session's peer
// (JudgeClaimedPid gives 0, or for a peer on another machine
// kClientNotProven): otherwise eAccessDenied, traced, and `*record` and the
// session are left as they were. On success traces 600 "rmt\tHandleReuseSession
// - switch session <own> from <old peer id> to <new>", stores the new peer
// session id and salt (the peer's new session signs with it) and writes
// this server's values into `*record`: `ownAddress`'s
// process id, port, host and instance id, and the session's own session id
// and own salt (never the peer's).
[[nodiscard]] result_t HandleReuseSession(DVSession* found, const CallerProcess& caller,
                                          const PeerAddressRecord& ownAddress, PeerAddressRecord* record,
                                          ITracer* tracer) noexcept;

// zyn::legacy::HandleInternalCall()
//
// Serves one internal call on `session` (the session of the call's id, null
// for session id 0) from `caller`:
// - fewer than 2 bytes: eInvalidSize; a method other than 2 and 3:
//   eUnsupportedInternalCall; a call on a session, or without parameter
//   bytes: eInvalidArgument;
// - the params read (a short record accepted when CheckFieldCount passes),
//   a host of more than 31 bytes refused (eInvalidSize);
// - Connect through `server.HandleConnect`, ReuseSession through
//   HandleReuseSession on `server.FindReusableSession` (and AdoptSession on
//   success); a negative result is returned;
// - the session's features narrowed to the client's, version 3, the record
//   serialised into `*out`.
// Every failure is traced at 300; salts never reach a trace line. An
// exception inside: eUnexpected.
[[nodiscard]] result_t HandleInternalCall(DVSession* session, IInternalCallServer& server, const CallerProcess& caller,
                                          const PeerAddressRecord& ownAddress, range_t<const uint8_t> data,
                                          ITracer* tracer, std::vector<uint8_t>* out) noexcept;

}  // namespace zyn::legacy
