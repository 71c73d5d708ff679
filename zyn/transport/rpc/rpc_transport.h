// zyn/transport/rpc/rpc_transport.h
//
// `RpcTransport`: the channel transport of the common layer over the Windows
// RPC runtime ("ncalrpc"). Each transport registers its own
// `TransportRpcInterface` (Data4 = its instance id) with three raw
// procedures: bind (0), close (1) and invoke (2, one advanced packet); the
// server routines route by that Data4 and by the session id of the call
// header. Also the cross-session switch (`ICrossSessionCalls`) and the
// process-wide rundown routine, wrapped in a trampoline when the first server
// starts. Made by `CreateWinRpcTransport` for the common transport.
//
//   objptr_t<IChannelTransport> channel;
//   r = CreateWinRpcTransport(locator, tracer, common, channel.Ref());
//   r = channel->StartServer();   // 1: already started
//
// Any thread; StartServer and StopServer take the transport lock
// exclusively, the service-request path takes it shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <shared_mutex>

#include "platform/win/rpc/rpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/remoting/rope/rope.h"
#include "zyn/transport/name_service/name_resolver.h"
#include "zyn/transport/rpc/rpc_interface.h"
#include "zyn/transport/session/common_transport.h"
#include "zyn/transport/session/interfaces.h"

namespace zyn::transport::rpc {

// zyn::transport::ICrossSessionCalls (0xE78F5ADE): the cross-session switch.
struct ICrossSessionCalls : IObject {
  static constexpr iid_t uuid = 0xE78F5ADEu;
  // Slot 3, slot 4: 0 always.
  [[nodiscard]] virtual result_t DisableCrossSessionCalls() noexcept = 0;
  [[nodiscard]] virtual result_t EnableCrossSessionCalls() noexcept = 0;
};

class RpcTransport final : public ObjectImpl<IChannelTransport, ICrossSessionCalls> {
 public:
  RpcTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common) noexcept;
  ~RpcTransport() override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // The name service, the own Windows session (flags bit 1), the active-call
  // slot and the interface record.
  [[nodiscard]] result_t Init() noexcept;

  // IChannelTransport.
  result_t GetImplementation(uint32_t tag, void** out) noexcept override;
  result_t GetNameResolver(INameResolver** out) noexcept override;
  // A new RpcSession for `endpoint` (Newborn, its ORPC connection made).
  result_t CreateSession(const NamingServiceEndpoint& endpoint, ITransportSession** out) noexcept override;
  // 0 started; 1 when already running; eRpcServerFailed when the runtime
  // refused the interface (the transport stays stopped).
  result_t StartServer() noexcept override;
  // 0 stopped; 1 when not running.
  result_t StopServer() noexcept override;
  // The caller of the current call must be the process the handshake named.
  result_t VerifyClientInsideCall(const ConnectMessage& peer) noexcept override;

  // ICrossSessionCalls.
  result_t DisableCrossSessionCalls() noexcept override;
  result_t EnableCrossSessionCalls() noexcept override;

  // Routes one parsed packet of procedure 2 (see OnIncomingPacket in the source).
  [[nodiscard]] static result_t OnIncomingPacket(const win::RPC_MESSAGE& message, const rope_v1::RopeNode& request,
                                                 rope_v1::Rope* reply, ITracer* tracer) noexcept;
  // Serves a ServiceRequest addressed to this transport.
  [[nodiscard]] result_t HandleServiceRequest(const rope_v1::RopeNode& request, rope_v1::Rope* reply) noexcept;
  // Takes the session of a context handle out of the catalogue and closes it.
  static void ClientRundown(uint32_t index, bool soft) noexcept;

  bool IsRunning() noexcept;
  // Takes the transport lock shared into *lock and answers whether the server
  // runs (traced "transport already stopped" when not); the sessions hold it
  // for a whole exchange, so a stop cannot overtake it.
  bool LockRunning(std::shared_lock<std::shared_mutex>& lock) noexcept;
  // The name service's records of the peer transport `endpoint`.
  [[nodiscard]] result_t EnumServerEndpoints(const NamingServiceEndpoint& endpoint,
                                             std::deque<name_service::RpcEndpointEntry>* entries) noexcept;
  CommonTransport* Common() const noexcept { return m_common; }
  uint64_t InstanceId() const noexcept { return m_instanceId; }
  const win::RPC_SERVER_INTERFACE& Interface() const noexcept { return m_interface; }
  uint32_t OwnWindowsSession() const noexcept { return m_ownSession; }
  uint32_t CrossSessionCalls() const noexcept { return m_crossSession.load(); }
  ITracer* Tracer() const noexcept { return m_tracer.get(); }

 private:
  void WrapRundownCallback() noexcept;
  result_t RegisterRpcServer() noexcept;

  objptr_t<IServiceLocator> m_locator;
  objptr_t<ITracer> m_tracer;
  CommonTransport* m_common;  // the owner; no reference
  const uint64_t m_instanceId;
  objptr_t<name_service::IRpcNameService> m_nameService;
  objptr_t<INameResolver> m_resolver;
  uint32_t m_activeCallSlot = 0xFFFFFFFFu;
  uint32_t m_ownSession = 0xFFFFFFFEu;
  std::atomic<uint32_t> m_crossSession{1};
  std::shared_mutex m_lock;  // guards m_running
  bool m_running = false;
  win::RPC_SERVER_INTERFACE m_interface{};
};

// zyn::transport::rpc::CreateWinRpcTransport()
//
// A new, initialised RpcTransport for `common` as its channel (a
// ChannelTransportCreator). eOutOfMemory; Init's failure.
[[nodiscard]] result_t CreateWinRpcTransport(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                                             IChannelTransport** out) noexcept;

// The process-wide rundown routine handed out with every context handle
// (the trampoline once wrapped), and the wrap status (eNotInitialized until
// the first server start).
[[nodiscard]] win::NDR_RUNDOWN CurrentRundownRoutine() noexcept;
[[nodiscard]] result_t RundownWrapStatus() noexcept;

// The server routines of the interface and the rundown routine.
void RpcServerBind(win::RPC_MESSAGE* message);
void RpcServerClose(win::RPC_MESSAGE* message);
void RpcServerInvoke(win::RPC_MESSAGE* message);
void RpcServerRundown(void* userContext);

// RpcServerRegisterIf3 is looked up again at the next start (a test changed
// what "Rpcrt4.dll" exports). Not while a start runs.
void ResetRegisterIf3LookupForTesting() noexcept;

}  // namespace zyn::transport::rpc
