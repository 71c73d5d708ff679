// zyn/transport/alpc/transport/alpc_transport.h
//
// `AlpcTransport`, the channel transport over ALPC ports, and `AlpcSession`,
// the session over one ALPC connection. The common transport creates the
// channel through the creator registered for kAlpcTransportClassId
// (`RegisterAlpcTransport`); the transport owns the listen port, accepts
// connection requests on it (checking the request's header and that the
// announced pid is the sender before any session is bound), connects
// sessions' ports and sends their messages. The session runs the connect
// exchange, answers and sends calls, and runs down when the peer goes away.
//
//   RegisterAlpcTransport();
//   r = CreateTransport(locator, kAlpcTransportClassId, &settings, factory, transport.Ref());
//
// Any thread. Messages arrive on the port processor's workers; a session's
// outgoing call waits on its own thread. No lock is held across a call into
// the common transport, the session base or a peer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/transport/alpc/message/alpc_message.h"
#include "zyn/transport/alpc/ports/alpc_ports.h"
#include "zyn/transport/alpc/processor/alpc_port_processor.h"
#include "zyn/transport/handles/handle_holders.h"
#include "zyn/transport/session/common_transport.h"
#include "zyn/transport/session/session_base.h"

namespace zyn::transport::alpc {

// The tag GetImplementation answers with the transport or the session.
inline constexpr uint32_t AlpcImplementationTag = 0x13064E8Bu;
// How long a connect waits for the server's accept.
inline constexpr uint32_t kConnectionTimeoutMs = 5000;
// The answer of a call that was already answered or cancelled.
inline constexpr result_t eAnswerTooLate = static_cast<result_t>(0x80010105u);

// zyn::transport::alpc::ICrossSessionCalls (0xE78F5ADE)
struct ICrossSessionCalls : IObject {
  static constexpr iid_t uuid = 0xE78F5ADEu;
  // Slots 3 and 4: turn the switch off or on (traced when it changes); 0.
  [[nodiscard]] virtual result_t DisableCrossSessionCalls() noexcept = 0;
  [[nodiscard]] virtual result_t EnableCrossSessionCalls() noexcept = 0;
};

// Registers CreateAlpcTransport as the creator of kAlpcTransportClassId and
// installs the transport's payload codec for ALPC messages. Idempotent.
void RegisterAlpcTransport() noexcept;

// zyn::transport::alpc::CreateAlpcTransport()
//
// A new ALPC channel for `common` (kept without a reference), initialised
// (listen port created, not running). Init's failure; eOutOfMemory.
[[nodiscard]] result_t CreateAlpcTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                                           IChannelTransport** out) noexcept;

class AlpcSession;

class AlpcTransport final : public ObjectImpl<IChannelTransport, ICrossSessionCalls, IAlpcMessageProcessor> {
 public:
  AlpcTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common) noexcept;
  ~AlpcTransport() override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  [[nodiscard]] result_t Init() noexcept;

  // IChannelTransport.
  result_t GetImplementation(uint32_t tag, void** out) noexcept override;
  result_t GetNameResolver(INameResolver** out) noexcept override;
  result_t CreateSession(const NamingServiceEndpoint& endpoint, ITransportSession** out) noexcept override;
  // 0 started, 1 already running, or the failure to get the processor or
  // the listen port.
  result_t StartServer() noexcept override;
  result_t StopServer() noexcept override;
  // On the thread of a connection request: 0 when the pid the peer announces
  // is the request's sender, else eAccessDenied (nothing gets bound). Off
  // such a thread: 0.
  result_t VerifyClientInsideCall(const ConnectMessage& peer) noexcept override;

  // ICrossSessionCalls.
  result_t DisableCrossSessionCalls() noexcept override;
  result_t EnableCrossSessionCalls() noexcept override;

  // IAlpcMessageProcessor: messages of the listen port.
  result_t ProcessMessage(AlpcMessage& message) noexcept override;

  // What the sessions call (transport lock shared; eInvalidState when not running).
  [[nodiscard]] result_t ConnectSession(AlpcSession& session, AlpcMessage& message, uint32_t level) noexcept;
  [[nodiscard]] result_t Send(const AlpcPortRef& port, AlpcMessage& message) noexcept;
  [[nodiscard]] result_t SendReceive(const AlpcPortRef& port, AlpcMessage& message) noexcept;

  const std::u16string& GetAppContainerPath() const noexcept { return m_appContainerPath; }
  CommonTransport* Common() const noexcept { return m_common; }
  ITracer* Tracer() const noexcept { return m_tracer.get(); }
  IServiceLocator* Locator() const noexcept { return m_locator.get(); }
  bool CrossSessionCallsEnabled() const noexcept { return m_crossSession.load() != 0; }
  // The Windows session of a process; 0xFFFFFFFE when there is no such process.
  uint32_t RetrieveSessionId(uint64_t pid) noexcept;

 private:
  result_t HandleConnectionRequest(AlpcMessage& message) noexcept;
  result_t AcceptInto(AlpcMessage& message, const TransportMessageRequestHeader& request, result_t serviceResult,
                      rope_v1::Rope& reply, ITransportSession& session) noexcept;
  // Turns a connection request into its accept carrying `result` and `reply`; the listen port in `listen`.
  result_t PrepareAccept(AlpcMessage& message, uint64_t peerSessionId, uint32_t callId, result_t result,
                         const rope_v1::Rope& reply, AlpcPortRef& listen) noexcept;
  result_t AnswerLocked(AlpcMessage& message, const TransportMessageRequestHeader& request,
                        const vector_t<uint8_t>& service) noexcept;
  result_t GetProcessor() noexcept;

  objptr_t<IServiceLocator> m_locator;
  objptr_t<ITracer> m_tracer;
  CommonTransport* m_common;
  objptr_t<INameResolver> m_nameService;
  AlpcPortProcessor* m_portProcessor = nullptr;  // one reference
  uint32_t m_processSessionId = 0xFFFFFFFEu;
  std::atomic<uint32_t> m_crossSession{1};
  std::u16string m_appContainerPath;
  uint64_t m_listenPort = AlpcPorts::kNone;
  std::shared_mutex m_lock;
  bool m_running = false;
};

class AlpcOutgoingCall;

class AlpcSession final : public SessionBase, public IAlpcMessageProcessor {
 public:
  AlpcSession(AlpcTransport& transport, const NamingServiceEndpoint& endpoint) noexcept;
  ~AlpcSession() override;

  // Both bases are IObject: one count, the session base's.
  uint32_t AddRef() noexcept override { return SessionBase::AddRef(); }
  uint32_t Release() noexcept override { return SessionBase::Release(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // ITransportSession channel slots.
  result_t GetImplementation(uint32_t tag, void** out) noexcept override;
  result_t GetEndpoint(NamingServiceEndpoint* out) noexcept override;
  result_t GetPeerProcessId(anyptr_t* out) noexcept override;
  result_t GetTransport(CommonTransport** out) noexcept override;
  result_t SendRequest(SessionCallArgs& args) noexcept override;
  result_t ConnectToPeer(CommonTransport* transport, const ConnectMessage& out, ConnectMessage* in) noexcept override;
  result_t Disconnect() noexcept override;
  result_t RemoveFromActiveList() noexcept override;
  result_t CancelPendingCalls() noexcept override;
  result_t FillConnectMessage(CommonTransport* transport, const ConnectMessage& in,
                              ConnectMessage* out) noexcept override;

  // IAlpcMessageProcessor: every message of the session's port.
  result_t ProcessMessage(AlpcMessage& message) noexcept override;

  // Stores the accepted port's index while the session is below
  // Disconnected; eInvalidState otherwise. A port set already is never
  // overwritten: while this side's own connect exchange runs, the accepted
  // port is kept for adoption (taken when that exchange fails), else the
  // accepted port is refused with eInvalidState.
  [[nodiscard]] result_t SetPort(uint64_t index) noexcept;
  uint64_t GetPort() const noexcept { return m_port.load(); }
  // Creates the session's security context on port slot `index`.
  [[nodiscard]] result_t PreparePort(uint64_t index) noexcept;
  void ClientRundown(bool soft) noexcept;
  // Ends every call still waiting with 0x80020223 (marked cancelled; an
  // answer that comes for one later is refused with eAnswerTooLate); what
  // CancelPendingCalls does before it disconnects the port.
  void WakeWaitingCalls() noexcept;
  // Opens the peer process for handle duplication (may stay without it).
  void OpenRemoteProcess() noexcept;
  uint32_t ImpersonationLevel() const noexcept { return m_impersonationLevel; }

 private:
  friend class AlpcOutgoingCall;
  result_t Connect(const rope_v1::Rope& request, AlpcMessage& answer) noexcept;
  result_t Call(AlpcOutgoingCall& call, const AlpcPortRef& port) noexcept;
  result_t CallAsynchronously(AlpcOutgoingCall& call, const AlpcPortRef& port) noexcept;
  result_t CheckIncomingMessage(AlpcMessage& message) noexcept;
  result_t MatchIncomingMessage(AlpcMessage& message, uint32_t callId, uint32_t parentCallId) noexcept;
  result_t HandleIncomingCall(AlpcMessage& message, const TransportMessageRequestHeader& header) noexcept;
  uint64_t NewCookie() noexcept;
  // Under m_callsLock: a cancelled call that ended, so that its late answer
  // is told apart from a stray one.
  void RememberCancelled(uint32_t callId) noexcept;

  objptr_t<AlpcTransport> m_transport;
  const NamingServiceEndpoint m_endpoint;
  uint64_t m_peerPid;
  std::atomic<uint64_t> m_port{AlpcPorts::kNone};
  std::mutex m_portLock;  // m_adopted, m_connecting, m_securityContext
  uint64_t m_adopted = AlpcPorts::kNone;
  bool m_connecting = false;
  win::HANDLE m_securityContext = nullptr;
  uint32_t m_impersonationLevel = 1;
  std::shared_ptr<const PeerProcessHandle> m_remoteProcess;

  std::mutex m_callsLock;  // m_calls, m_callsCancelled, m_cancelled, m_cancelledNext
  std::map<uint32_t, AlpcOutgoingCall*> m_calls;
  bool m_callsCancelled = false;  // the session closes: new calls end at once
  static constexpr size_t kRememberedCancelled = 64;
  uint32_t m_cancelled[kRememberedCancelled] = {};
  size_t m_cancelledNext = 0;
};

}  // namespace zyn::transport::alpc
