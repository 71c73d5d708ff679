// zyn/legacy/bridge/bridge.h
//
// Framework (ORPC) remoting over a legacy session. `ZYNConnection` is the
// transport connection of the ORPC connection that every legacy session
// owns: an outgoing framework message leaves as a legacy call of type 2
// ({u64 0, u32 L, the L bytes, 3 zero bytes}, L + 15 bytes) through the
// session's send road, an incoming one goes to the connection's receiving
// stub. `CreateSessionOrpcConnection` makes the pair for a session.
//
//   objptr_t<ZYNConnection> zyn;  objptr_t<remoting::IORPCConnection> orpc;
//   r = CreateSessionOrpcConnection(locator, &zyn, &orpc);
//   zyn->Bind(session, send);                 // the connection code, once registered
//   r = orpc->GetServiceLocator(peer.Ref());  // the peer's locator over the session
// Thread-safe: any framework thread may send; the session and the send road
// are read and replaced under the connection's lock and used outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/server_entry/server_entry.h"
#include "zyn/legacy/sessions/session.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/core/transport.h"

namespace zyn::legacy {

// What the legacy client call reports when the peer's server is gone.
inline constexpr result_t eLegacySessionBroken = static_cast<result_t>(0x80000241u);
// The reason the receiving stub is told when the connection goes.
inline constexpr uint32_t kBridgeClosedReason = 0x80020223u;

// zyn::legacy::SessionCallSender
//
// Sends one framework message (`message`, already framed) to `session`'s
// peer as call type 2 and gives the reply's bytes; the connection code's
// legacy client call (a fake in tests).
using SessionCallSender =
    std::function<result_t(DVSession* session, range_t<const uint8_t> message, std::vector<uint8_t>* reply)>;

// zyn::legacy::FrameBridgeMessage()
//
// The framework message that carries `size` bytes at `data`: eOutOfMemory
// when size + 15 does not fit the 32-bit length (checked without a sum
// that can wrap) or memory runs out; else 0 and the L + 15 bytes in `*out`.
[[nodiscard]] result_t FrameBridgeMessage(const uint8_t* data, uint64_t size, std::vector<uint8_t>* out) noexcept;

// zyn::legacy::ZYNConnection
class ZYNConnection : public ObjectImpl<remoting::IIncomingCallSink, remoting::ITransportConnection> {
 public:
  explicit ZYNConnection(ITracer* tracer) noexcept;

  // IIncomingCallSink
  // Slot 3: null gives eInvalidArgument; keeps the stub, and its
  // ISendReceiveStub3 when it offers one (traced at 600 when not). 0.
  [[nodiscard]] result_t SetSendReceiveStub(remoting::ISendReceiveStub2* stub) noexcept override;
  // Slot 4: eInvalidState without a bound, usable session, or when the
  // send reports the session gone or broken (0x80000240, 0x80000241; the
  // session then goes down, state 6); eSessionFrozen when the
  // session cannot be locked for the call; eOutOfMemory; else the send's
  // result with the reply in `*reply`. Traced at 800.
  [[nodiscard]] result_t SendReceive(const uint8_t* data, uint64_t size, vector_t<uint8_t>* reply) noexcept override;
  // Slot 5: tells the stub the connection is gone (reason 0x80020223),
  // drops the session and the stubs. 0.
  [[nodiscard]] result_t Close() noexcept override;
  // ITransportConnection
  // Slot 4: file handles do not travel over this road yet: with handles
  // eNotSupported without sending (traced at 300); without, SendReceive.
  [[nodiscard]] result_t SendReceiveWithFiles(const uint8_t* data, uint64_t size, const uint32_t* handles,
                                              uint32_t count, vector_t<uint8_t>* reply) noexcept override;

  // Binds the connection to its session and the road its messages leave by
  // (the connection code, once the session is registered); Unbind drops both.
  void Bind(DVSession* session, SessionCallSender send);
  void Unbind() noexcept;
  objptr_t<DVSession> session() const noexcept;

  // Delivers one incoming framework message's payload to the receiving
  // stub (ISendReceiveStub3 when it offers one); eInvalidState when no stub
  // is set.
  [[nodiscard]] result_t Deliver(range_t<const uint8_t> payload, std::vector<uint8_t>* out) noexcept;

 private:
  objptr_t<ITracer> m_tracer;
  mutable std::mutex m_lock;
  objptr_t<DVSession> m_session;                      // guarded by m_lock
  SessionCallSender m_send;                           // guarded by m_lock
  objptr_t<remoting::ISendReceiveStub2> m_stub2;      // guarded by m_lock
  objptr_t<remoting::ISendReceiveStub3> m_stub3;      // guarded by m_lock
};

// zyn::legacy::CreateSessionOrpcConnection()
//
// One session's pair: a ZYNConnection and an ORPC connection of the
// remoting module (class 0xF848DF32) made over `locator`, initialised with
// the ZYNConnection. The first failure is returned (nothing handed out).
[[nodiscard]] result_t CreateSessionOrpcConnection(IServiceLocator* locator, ITracer* tracer,
                                                   objptr_t<ZYNConnection>* zyn,
                                                   objptr_t<remoting::IORPCConnection>* orpc) noexcept;

// zyn::legacy::LocalServiceLocatorWrapper
//
// The locator an object published by this process is reached through: a
// counted object answering IServiceLocator whose GetInterface forwards all
// its arguments to the layer's own locator (borrowed: it stays valid while
// the layer runs).
class LocalServiceLocatorWrapper : public ObjectImpl<IServiceLocator> {
 public:
  explicit LocalServiceLocatorWrapper(IServiceLocator* own) noexcept : m_own(own) {}
  result_t GetInterface(iid_t iid, uint32_t instance, void** out) noexcept override {
    return m_own->GetInterface(iid, instance, out);
  }

 private:
  IServiceLocator* m_own;
};

}  // namespace zyn::legacy
