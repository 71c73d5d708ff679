// zyn/transport/rpc/rpc_session.h
//
// `RpcSession`: the session of the Windows RPC transport over SessionBase.
// Each side sends its own calls over its own binding to the peer transport's
// interface: the handshake as a ServiceRequest through procedure 2, then a
// bind (procedure 0) that ties a context handle to the peer's session, then
// framed calls (procedure 2: call header, the handle transport block and the
// request's streams in one advanced packet; file handles are duplicated into
// the peer where its process can be opened). The receiving half
// (`OnIncomingCall`) checks the header and its integrity code, turns the
// handle block into handles of this process and dispatches through the
// session base with a call context that can impersonate the caller.
//
//   objptr_t<ITransportSession> s;
//   r = rpcTransport->CreateSession(endpoint, s.Ref());   // then the common layer connects it
//
// Any thread; the client context is read and replaced under its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/win/rpc/rpc.h"
#include "zyn/transport/alpc/handle_transport/handle_transport.h"
#include "zyn/transport/handles/handle_holders.h"
#include "zyn/transport/rpc/rpc_transport.h"
#include "zyn/transport/session/session_base.h"

namespace zyn::transport::rpc {

// zyn::transport::rpc::ComposeRequest()
//
// The request rope of one call, in packet order: the call header (stream
// 1001); when `block` holds handles, the handle block (stream 500) and a skip
// of the request's own n values of stream 2; then the nodes of `payload`.
// The first failure of the rope; eOutOfMemory.
[[nodiscard]] result_t ComposeRequest(const uint8_t (&header)[kRequestHeaderSize],
                                      const alpc::HandleTransportBlock& block, const rope_v1::RopeNode& payload,
                                      rope_v1::Rope* out) noexcept;

class RpcSession final : public SessionBase {
 public:
  RpcSession(RpcTransport& transport, CommonTransport& common, const NamingServiceEndpoint& endpoint) noexcept;
  ~RpcSession() override;

  [[nodiscard]] result_t Init() noexcept;

  result_t GetImplementation(uint32_t tag, void** out) noexcept override;
  result_t GetEndpoint(NamingServiceEndpoint* out) noexcept override;
  result_t GetTransport(CommonTransport** out) noexcept override;
  result_t SendRequest(SessionCallArgs& args) noexcept override;
  result_t ConnectToPeer(CommonTransport* transport, const ConnectMessage& out, ConnectMessage* in) noexcept override;
  // Closes the peer's context when one is held; 0 always.
  result_t Disconnect() noexcept override;
  result_t RemoveFromActiveList() noexcept override { return sOk; }
  result_t FillConnectMessage(CommonTransport* transport, const ConnectMessage& in,
                              ConnectMessage* out) noexcept override;

  // One call of the peer on this session (procedure 2, served on the
  // runtime's thread of `binding`): the reply's header and streams go into
  // *reply.
  [[nodiscard]] result_t OnIncomingCall(win::RPC_BINDING_HANDLE binding, const rope_v1::RopeNode& request,
                                        rope_v1::Rope* reply) noexcept;
  // The client of this session's context is gone (close: soft; rundown: hard).
  void RunDown(bool soft) noexcept;

 private:
  result_t OpenRpcHandle() noexcept;
  result_t DisableImpersonation(win::RPC_BINDING_HANDLE binding) noexcept;
  result_t ClientBindServer(uint64_t peerSessionId) noexcept;
  result_t ClientBindClose() noexcept;
  result_t Exchange(CallType outType, CallType inType, uint64_t peerSessionId, const rope_v1::RopeNode& payload,
                    rope_v1::Rope* reply, result_t* callResult) noexcept;

  objptr_t<RpcTransport> m_transport;
  std::shared_ptr<TransportAnchor> m_anchor;
  const NamingServiceEndpoint m_endpoint;
  win::RPC_CLIENT_INTERFACE m_clientInterface{};
  std::mutex m_contextLock;  // m_binding, m_context
  win::RPC_BINDING_HANDLE m_binding = nullptr;
  win::NDR_CCONTEXT m_context = nullptr;
  // The peer's process opened for duplicating handles (null when it cannot be).
  std::shared_ptr<const PeerProcessHandle> m_remoteProcess;
};

}  // namespace zyn::transport::rpc
