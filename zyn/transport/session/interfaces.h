// zyn/transport/session/interfaces.h
//
// What the common transport, its sessions and the channel transports (ALPC,
// Windows RPC, TCP, the tests' loopback channel) call each other through:
// `ITransportSession` (0xDD89D963, the session as its transport and channel
// see it), `IChannelTransport` (0xC49958B7, the channel under a common
// transport), the session states, and the
// argument records of a session's outgoing and incoming calls.
//
//   objptr_t<ITransportSession> candidate;
//   r = channel->CreateSession(endpoint, candidate.Ref());
//
// Every method may be called from any thread unless its contract says
// otherwise; none lets an exception escape.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/remoting/rope/rope.h"
#include "zyn/transport/common/call_header.h"
#include "zyn/transport/common/catalog.h"
#include "zyn/transport/common/connect_message.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/name_service/name_resolver.h"

namespace zyn::transport {

class CommonTransport;

enum class SessionState : uint32_t {
  Newborn = 0,
  Connecting = 1,
  Connected = 2,
  Disconnecting = 3,
  Disconnected = 4,
  Dead = 5,
};

// What a session's Call hands its channel (SendRequest).
struct SessionCallArgs {
  CallType outCallType = CallType::ZynCall;
  const rope_v1::RopeNode* request = nullptr;
  CallType inCallType = CallType::ZynCallResponse;  // the call type expected in the reply
  rope_v1::Rope* reply = nullptr;
};

// What a channel hands a session for one incoming call (ProcessIncomingCall).
struct IncomingCallArgs {
  uint64_t context = 0;  // passed unchanged to the stub
  uint16_t inCallType = 0;
  const rope_v1::RopeNode* request = nullptr;
  result_t* result = nullptr;       // the call's result, carried in the reply's header
  uint16_t* outCallType = nullptr;  // the reply's call type
  rope_v1::Rope* reply = nullptr;
};

// The channel's name service (zyn/transport/name_service).
using name_service::INameResolver;

// zyn::transport::OwnImplementation(): what the channels' GetImplementation
// (of sessions and transports) answers: `self` for the channel's own `tag`;
// for any other, eInvalidType with *out null; eInvalidArgument for a null out.
inline result_t OwnImplementation(uint32_t tag, uint32_t own, void* self, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = tag == own ? self : nullptr;
  return tag == own ? sOk : eInvalidType;
}

// zyn::transport::ITransportSession (0xDD89D963)
//
// SetSessionId (ICatalogSession) is called by the catalogue only. "Channel"
// marks what each channel's session supplies; SessionBase supplies the rest.
struct ITransportSession : ICatalogSession {
  static constexpr iid_t uuid = 0xDD89D963u;
  // Channel: the implementation object when `tag` is the channel's own.
  [[nodiscard]] virtual result_t GetImplementation(uint32_t tag, void** out) noexcept = 0;
  virtual uint64_t GetSessionId() noexcept = 0;
  virtual uint32_t GetSessionIndex() noexcept = 0;
  // Channel: the endpoint the session was made for.
  [[nodiscard]] virtual result_t GetEndpoint(NamingServiceEndpoint* out) noexcept = 0;
  // State below Disconnecting.
  virtual bool IsAlive() noexcept = 0;
  // The peer's ConnectMessage (valid once connected; read-only).
  virtual const ConnectMessage& GetClientInfo() noexcept = 0;
  // The server side of the handshake and the decider of a simultaneous connect.
  [[nodiscard]] virtual result_t ConnectIncoming(CommonTransport* transport, const ConnectMessage& in,
                                                 ConnectMessage* out) noexcept = 0;
  // The client side: connects, or waits for the connect another thread runs.
  [[nodiscard]] virtual result_t ConnectOutgoing(CommonTransport* transport) noexcept = 0;
  // Soft close: returns once the session is Dead.
  [[nodiscard]] virtual result_t Close() noexcept = 0;
  // Channel: the owning common transport (a reference into *out).
  [[nodiscard]] virtual result_t GetTransport(CommonTransport** out) noexcept = 0;
  // Channel: sends one request and receives its reply.
  [[nodiscard]] virtual result_t SendRequest(SessionCallArgs& args) noexcept = 0;
  // Channel: the client exchange: sends `out`, fills *in with the peer's message.
  [[nodiscard]] virtual result_t ConnectToPeer(CommonTransport* transport, const ConnectMessage& out,
                                               ConnectMessage* in) noexcept = 0;
  // Channel: tells the peer that the session closes.
  [[nodiscard]] virtual result_t Disconnect() noexcept = 0;
  // Channel: the last step of a close.
  [[nodiscard]] virtual result_t RemoveFromActiveList() noexcept = 0;
  // Channel: the first step of a close: releases calls still waiting. Base: 0.
  [[nodiscard]] virtual result_t CancelPendingCalls() noexcept = 0;
  // Channel: adds the channel's part to the server's reply. Base: 0.
  [[nodiscard]] virtual result_t FillConnectMessage(CommonTransport* transport, const ConnectMessage& in,
                                                    ConnectMessage* out) noexcept = 0;
};

// zyn::transport::IChannelTransport (0xC49958B7)
struct IChannelTransport : IObject {
  static constexpr iid_t uuid = 0xC49958B7u;
  [[nodiscard]] virtual result_t GetImplementation(uint32_t tag, void** out) noexcept = 0;
  // The channel's name service (a reference), or 0 with *out null when it has none.
  [[nodiscard]] virtual result_t GetNameResolver(INameResolver** out) noexcept = 0;
  // A new session (Newborn, not registered) for `endpoint`.
  [[nodiscard]] virtual result_t CreateSession(const NamingServiceEndpoint& endpoint,
                                               ITransportSession** out) noexcept = 0;
  [[nodiscard]] virtual result_t StartServer() noexcept = 0;
  [[nodiscard]] virtual result_t StopServer() noexcept = 0;
  // Checks the caller of the current incoming call against its message.
  [[nodiscard]] virtual result_t VerifyClientInsideCall(const ConnectMessage& peer) noexcept = 0;
  // A session for an endpoint record of another kind than
  // NamingServiceEndpoint (the TCP transport's TcpTransportEndpoint): 0 for
  // a new one, 1 for an existing one (a reference each); eNotSupported by
  // channels that take only NamingServiceEndpoint records.
  [[nodiscard]] virtual result_t CreateSessionForEndpoint(const TypedEndpoint& /*endpoint*/,
                                                          ITransportSession** out) noexcept {
    if (out != nullptr) *out = nullptr;
    return eNotSupported;
  }
};

// Creates the channel of one transport class for `common` (the back
// reference the channel keeps, without a reference). Registered by each
// channel's module part; the tests register their loopback channel.
using ChannelTransportCreator = result_t (*)(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                                             IChannelTransport** out) noexcept;

// Creates the TCP channel for `common` with the transport's settings (the
// channel keeps its own copy). Registered by the TCP transport's part.
using TcpChannelTransportCreator = result_t (*)(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                                                const TcpTransportSettings& settings,
                                                IChannelTransport** out) noexcept;

}  // namespace zyn::transport
