// zyn/transport/session/testing/loopback_channel.h
//
// A channel transport for tests of the common transport layer: every
// transport made with class kLoopbackTransportClassId (or the ALPC and
// Windows RPC classes, once RegisterLoopbackChannel(cls) ran) reaches the
// other transports of this process through the GlobalCatalog. The connect
// handshake and each call travel as ropes with real call headers and
// integrity codes, checked on arrival; a call runs inline on the calling
// thread (nested call-backs run on the waiting thread, as the ALPC session
// runs them), tracked in both sessions' call registries. Its name service
// is a process-wide table of published names. Faults and hooks a test can
// set are public members of LoopbackChannel.
//
//   RegisterLoopbackChannel(kAlpcTransportClassId);
//   r = CreateTransport(&side.locator, kAlpcTransportClassId, &settings, &zynGetObjectFactory_Remoting, t.Ref());
//
// Thread-safe as the layer it tests. No GoogleTest inside.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "zyn/transport/session/common_transport.h"
#include "zyn/transport/session/session_base.h"

namespace zyn::transport::testing {

inline constexpr clsid_t kLoopbackTransportClassId = 0x4C4F4F50u;
inline constexpr uint32_t kLoopbackTag = 0x4C4F4F50u;

class LoopbackSession;

class LoopbackChannel final : public ObjectImpl<IChannelTransport> {
 public:
  LoopbackChannel(IServiceLocator* locator, ITracer* tracer, CommonTransport* common) noexcept;
  ~LoopbackChannel() override;

  static result_t Create(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                         IChannelTransport** out) noexcept;

  result_t GetImplementation(uint32_t tag, void** out) noexcept override;
  result_t GetNameResolver(INameResolver** out) noexcept override;
  result_t CreateSession(const NamingServiceEndpoint& endpoint, ITransportSession** out) noexcept override;
  result_t StartServer() noexcept override;
  result_t StopServer() noexcept override;
  result_t VerifyClientInsideCall(const ConnectMessage& peer) noexcept override;

  CommonTransport* Common() const noexcept { return m_common; }
  IServiceLocator* Locator() const noexcept { return m_locator.get(); }
  ITracer* Tracer() const noexcept { return m_tracer.get(); }

  // Runs in the receiving channel before a service request is handled (may block).
  std::function<void(const ConnectMessage& in)> beforeServiceRequest;
  // What VerifyClientInsideCall answers.
  std::atomic<result_t> verifyResult{sOk};
  std::atomic<bool> serving{false};
  std::atomic<uint32_t> serviceRequests{0};
  std::atomic<uint32_t> disconnects{0};

 private:
  objptr_t<IServiceLocator> m_locator;
  objptr_t<ITracer> m_tracer;
  CommonTransport* m_common;  // the owner; no reference
  objptr_t<INameResolver> m_resolver;
};

class LoopbackSession final : public SessionBase {
 public:
  LoopbackSession(LoopbackChannel& channel, const NamingServiceEndpoint& endpoint) noexcept;
  ~LoopbackSession() override;

  result_t GetImplementation(uint32_t tag, void** out) noexcept override;
  result_t GetEndpoint(NamingServiceEndpoint* out) noexcept override;
  result_t GetTransport(CommonTransport** out) noexcept override;
  result_t SendRequest(SessionCallArgs& args) noexcept override;
  result_t ConnectToPeer(CommonTransport* transport, const ConnectMessage& out, ConnectMessage* in) noexcept override;
  result_t Disconnect() noexcept override;
  result_t RemoveFromActiveList() noexcept override { return sOk; }

  // The peer's side of one call: checks the header, registers the incoming
  // call and dispatches it; the response header and payload go into *reply.
  result_t Deliver(const rope_v1::RopeNode& request, rope_v1::Rope* reply) noexcept;

 private:
  objptr_t<LoopbackChannel> m_channel;
  const NamingServiceEndpoint m_endpoint;
};

// Registers the loopback channel for `transportClass` (kLoopbackTransportClassId
// is registered on first use of any of these functions).
void RegisterLoopbackChannel(clsid_t transportClass) noexcept;
// Forgets every published name (between tests).
void ClearLoopbackNames() noexcept;

}  // namespace zyn::transport::testing
