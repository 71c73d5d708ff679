// zyn/legacy/bridge/bridge.h
//
// Framework (ORPC) remoting over a legacy session. `ZYNConnection` is the
// transport connection of the ORPC connection that every legacy session
// owns: an outgoing framework message leaves as a legacy call of type 2
// ({u64 0, u32 L, the L bytes, 3 zero bytes}, L + 15 bytes) through the
// session's send road, an incoming one goes to the connection's receiving
// stub. `CreateSessionOrpcConnection` makes the pair for a session, its
// serializer passing sensitive fields through the session's
// `SessionTransformator`.
//
//   objptr_t<SessionTransformator> keys;  r = CreateSessionTransformator(locator, tracer, &keys);
//   objptr_t<ZYNConnection> zyn;  objptr_t<remoting::IORPCConnection> orpc;
//   r = CreateSessionOrpcConnection(locator, tracer, keys.get(), &zyn, &orpc);
//   zyn->Bind(session, send);  keys->Bind(session);   // the connection code, once registered
//   r = orpc->GetServiceLocator(peer.Ref());  // the peer's locator over the session
// Thread-safe: any framework thread may send; the session and the send road
// are read and replaced under the connection's lock and used outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/packets/packet.h"
#include "zyn/legacy/server_entry/server_entry.h"
#include "zyn/legacy/sessions/session.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/serialization/sensitive_data.h"
#include "zyn/transport/ipc_cryptor/session_serializer.h"

namespace zyn::legacy {

// The reason the receiving stub is told when the connection goes.
inline constexpr uint32_t kBridgeClosedReason = 0x80020223u;

// zyn::legacy::SessionCallSender
//
// Sends one framework message (`message`, already framed) to `session`'s
// peer as call type 2, with `handles` of this process (borrowed; may be
// empty) that the peer duplicates during the call, and gives the reply's
// bytes; the connection code's legacy client call (a fake in tests).
using SessionCallSender = std::function<result_t(DVSession* session, range_t<const uint8_t> message,
                                                 range_t<const win::HANDLE> handles, std::vector<uint8_t>* reply)>;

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
  // Slot 4: as SendReceive, with `count` file handles of this process
  // (`handles`, borrowed: they stay open and owned by the caller) that the
  // peer duplicates into its process during the call. A session whose peer
  // has only the older procedure cannot carry handles: eInvalidVersion
  // without sending (traced at 300). Traced at 800.
  [[nodiscard]] result_t SendReceiveWithFiles(const uint8_t* data, uint64_t size, const uint32_t* handles,
                                              uint32_t count, vector_t<uint8_t>* reply) noexcept override;

  // Binds the connection to its session and the road its messages leave by
  // (the connection code, once the session is registered); Unbind drops both.
  void Bind(DVSession* session, SessionCallSender send);
  void Unbind() noexcept;
  objptr_t<DVSession> session() const noexcept;

  // Delivers one incoming framework message's payload to the receiving
  // stub (ISendReceiveStub3 when it offers one, else ISendReceiveStub2).
  // The message's file handles (`handles`, may be null or empty) go to
  // ISendReceiveStub3::SendReceiveWithRequestHandles; without that
  // interface a message with handles gives eInvalidVersion (traced at 300).
  // The handles stay owned by the caller, which closes them after the call:
  // the stub duplicates what it keeps; handles of its reply are not
  // returned. eInvalidState when no stub is set.
  [[nodiscard]] result_t Deliver(range_t<const uint8_t> payload, const HandleVector* handles,
                                 std::vector<uint8_t>* out) noexcept;

 private:
  objptr_t<ITracer> m_tracer;
  mutable std::mutex m_lock;
  objptr_t<DVSession> m_session;                  // guarded by m_lock
  SessionCallSender m_send;                       // guarded by m_lock
  objptr_t<remoting::ISendReceiveStub2> m_stub2;  // guarded by m_lock
  objptr_t<remoting::ISendReceiveStub3> m_stub3;  // guarded by m_lock

  // The send of SendReceive and SendReceiveWithFiles.
  result_t Send(const uint8_t* data, uint64_t size, range_t<const win::HANDLE> handles,
                vector_t<uint8_t>* reply) noexcept;
};

// zyn::legacy::SessionTransformator
//
// The sensitive-data transformator (0x1B6F80E5) of one legacy session's ORPC
// connection: a field leaves sealed with the bound session's peer salt and
// arrives sealed with its own salt, each read when the field passes (the
// handshake, a ReuseSession or a rekeying sets them while the connection
// lives). Without a cryptor, without a bound session or before the salts
// are known both directions fail with eInvalidState (the serialization's
// failure): a field never travels in its memory form, nor is a wire form
// handed up as a memory form. Reference counted; any thread.
class SessionTransformator final : public ObjectImpl<ISensitiveDataTransformator> {
 public:
  // `inner` (held, not null) does the sealing; `tracer` may be null.
  SessionTransformator(transport::SensitiveDataTransformator* inner, ITracer* tracer) noexcept
      : m_inner(inner), m_tracer(tracer) {}

  // Slots 3 and 4: the session's salts, then the inner transformator's
  // TransformOutgoing / TransformIncoming (its results and trace lines; a
  // failed re-encryption also as the failed check of the "session" source).
  result_t TransformOutgoing(const MetaInfoField* field, const range_t<const uint8_t>* input,
                             vector_t<uint8_t>* output) noexcept override;
  result_t TransformIncoming(const MetaInfoField* field, const range_t<const uint8_t>* input,
                             vector_t<uint8_t>* output) noexcept override;

  // The session whose salts key the fields (one reference); Unbind drops it.
  void Bind(DVSession* session) noexcept;
  void Unbind() noexcept;

 private:
  void KeyFromSession() noexcept;

  objptr_t<transport::SensitiveDataTransformator> m_inner;
  objptr_t<ITracer> m_tracer;
  std::mutex m_lock;
  objptr_t<DVSession> m_session;  // guarded by m_lock
};

// zyn::legacy::CreateSessionTransformator()
//
// A session's transformator over the IIpcCryptor of `locator` into *out
// (0), or, when the locator gives none (traced at 500 "rmt\tFailed to create
// sensitive data transformator(<code>) - continue without it"), one without
// a cryptor, which refuses every sensitive field: 0 as well. eOutOfMemory.
[[nodiscard]] result_t CreateSessionTransformator(IServiceLocator* locator, ITracer* tracer,
                                                  objptr_t<SessionTransformator>* out) noexcept;

// zyn::legacy::CreateSessionOrpcConnection()
//
// One session's pair: a ZYNConnection and an ORPC connection of the
// remoting module (class 0xF848DF32) made over `locator`, initialised with
// the ZYNConnection; then, before any call, the connection's serializer is
// replaced by one over `transformator` (null: not replaced). The first
// failure of the pair is returned (nothing handed out); a serializer that
// cannot be installed is traced and the connection keeps its own.
[[nodiscard]] result_t CreateSessionOrpcConnection(IServiceLocator* locator, ITracer* tracer,
                                                   ISensitiveDataTransformator* transformator,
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
