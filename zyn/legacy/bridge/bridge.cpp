// zyn/legacy/bridge/bridge.cpp
#include "zyn/legacy/bridge/bridge.h"

#include <cstring>
#include <limits>
#include <new>

#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/modules/remoting/module.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kWrn = ITracer::tlWRN;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kDbg = ITracer::tlDBG;
// Where a failed re-encryption of a session's sensitive field is reported.
constexpr zyn::detail::CheckLocation kSealCheck{"session", 146,
                                                "m_cryptor->RecryptFromMemoryToIpc(entropyRange, src, cipher)",
                                                "ZYN_SUCCEEDED(_result)"};
constexpr zyn::detail::CheckLocation kOpenCheck{"session", 168,
                                                "m_cryptor->RecryptFromIpcToMemory(entropyRange, src, cipher)",
                                                "ZYN_SUCCEEDED(_result)"};
// The session states a broken connection moves between.
constexpr uint32_t kBoundState = 4;
constexpr uint32_t kDownState = 6;

}  // namespace

// Lays out 8 zero bytes, the payload length as a u32 in native byte order at offset 8, the payload
// at offset 12 and 3 zero bytes after it. A 5-byte payload gives 20 bytes: the length at 8 to 11,
// the data at 12 to 16, zeros at 17 to 19. Null data is accepted with size 0 and gives 15 zero
// bytes.
result_t FrameBridgeMessage(const uint8_t* data, uint64_t size, std::vector<uint8_t>* out) noexcept {
  if (out == nullptr || (data == nullptr && size != 0)) return eInvalidArgument;
  // The length travels as a u32 and the message is 15 bytes longer.
  if (size > std::numeric_limits<uint32_t>::max() - kFrameworkMessageOverhead) return eOutOfMemory;
  try {
    // assign zeroes the whole buffer, even one that the caller reuses, so the leading and trailing
    // bytes need no writes of their own.
    out->assign(static_cast<size_t>(size) + kFrameworkMessageOverhead, 0);
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
  const uint32_t length = static_cast<uint32_t>(size);
  std::memcpy(out->data() + 8, &length, sizeof length);
  // Skipped for an empty payload, where `data` may be null and is no valid source for memcpy.
  if (size != 0) std::memcpy(out->data() + 12, data, static_cast<size_t>(size));
  return sOk;
}

ZYNConnection::ZYNConnection(ITracer* tracer) noexcept : m_tracer(tracer) {}

result_t ZYNConnection::SetSendReceiveStub(remoting::ISendReceiveStub2* stub) noexcept {
  if (stub == nullptr) return eInvalidArgument;
  objptr_t<remoting::ISendReceiveStub3> third;
  // Asked before the lock is taken, because the query calls into the stub's own code.
  if (ZYN_FAILED(stub->QueryInterface(remoting::ISendReceiveStub3::uuid, third.VoidRef()))) {
    third.reset();
    ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tNo interface ISendReceiveStub3 found, use ISendReceiveStub2";
  }
  // Both pointers stand for the same stub and change together under the lock, so Deliver cannot
  // pair an old one with a new one.
  std::lock_guard<std::mutex> lock(m_lock);
  m_stub2.reset(stub);
  m_stub3 = std::move(third);
  return sOk;
}

result_t ZYNConnection::SendReceive(const uint8_t* data, uint64_t size, vector_t<uint8_t>* reply) noexcept {
  return Send(data, size, {}, reply);
}

result_t ZYNConnection::SendReceiveWithFiles(const uint8_t* data, uint64_t size, const uint32_t* handles,
                                             uint32_t count, vector_t<uint8_t>* reply) noexcept {
  // Without files the `handles` pointer is not looked at, so it may be null here.
  if (count == 0) return Send(data, size, {}, reply);
  if (handles == nullptr) return eInvalidArgument;
  std::vector<win::HANDLE> files;
  try {
    files.reserve(count);
    // The caller passes handles as 32-bit numbers; going through uintptr_t zero-extends them to
    // pointer width.
    for (uint32_t i = 0; i < count; ++i) files.push_back(reinterpret_cast<win::HANDLE>(uintptr_t{handles[i]}));
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
  return Send(data, size, make_range<const win::HANDLE>(files.data(), files.size()), reply);
}

// The common path of both SendReceive forms: copy session and sender under the lock, check them,
// frame the message, send it and copy the answer out. The lock is not held during the send, so a
// slow peer does not block Close or Bind, and the local reference keeps the session alive if Close
// drops the connection's own.
result_t ZYNConnection::Send(const uint8_t* data, uint64_t size, range_t<const win::HANDLE> handles,
                             vector_t<uint8_t>* reply) noexcept {
  if (reply == nullptr) return eInvalidArgument;
  objptr_t<DVSession> session;
  SessionCallSender send;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    session = m_session;
    // Copying the sender may throw, and an exception must not leave a noexcept method.
    try {
      send = m_send;
    } catch (...) {
      return eOutOfMemory;
    }
  }
  // After Close or Unbind both copies are empty, so calls made then end here.
  if (!session || !send || session->IsClosing() || session->IsBindFailed()) return eInvalidState;
  // Only the current procedure has a place for handles, and a peer without
  // feature bits knows only the older one.
  if (!handles.empty() && session->features() == 0) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tZYNConnection::SendReceiveWithFiles doesn't work with old transport";
    return eInvalidVersion;
  }
  // Declared after `session` and therefore destroyed before it, while the session it was given is
  // still held.
  SessionUse use(session.get());
  if (!use.entered()) return eSessionFrozen;
  std::vector<uint8_t> message;
  if (const result_t r = FrameBridgeMessage(data, size, &message); ZYN_FAILED(r)) return r;
  ZYN_TRACE(m_tracer.get(), kDbg) << (handles.empty() ? "rmt\tZYNConnection::SendReceive called, session "
                                                      : "rmt\tZYNConnection::SendReceiveWithFiles called, session ")
                                  << session->ownSessionId();
  std::vector<uint8_t> answer;
  const result_t r = send(session.get(), make_range(message.data(), message.size()), handles, &answer);
  // The exchange below moves the session from 4 to 6 and leaves any other state alone, so a
  // session that has meanwhile left the bound state is not overwritten.
  if (r == eLegacySessionGone || r == eLegacySessionBroken) {
    // The peer is gone: the session is down, so the connection access finds
    // it dead and its next connect starts the session again.
    (void)session->CompareExchangeState(kBoundState, kDownState);
    return eInvalidState;
  }
  if (ZYN_FAILED(r)) return r;
  try {
    // The answer replaces what the vector held; on the failures returned above, *reply has not
    // been touched.
    reply->clear();
    reply->append(answer.data(), answer.data() + answer.size());
  } catch (...) {
    return eOutOfMemory;
  }
  // Returns r rather than sOk, so that a success code other than 0 reaches the caller.
  return r;
}

// Empties the four members in one locked step and then tells the stub. A second Close finds no
// stub and does nothing more. Until Bind or SetSendReceiveStub fills the members again, new sends
// and deliveries fail with eInvalidState.
result_t ZYNConnection::Close() noexcept {
  // These outlive the locked block, so the references they take over are released without the
  // lock.
  objptr_t<remoting::ISendReceiveStub2> stub;
  objptr_t<remoting::ISendReceiveStub3> third;
  objptr_t<DVSession> session;
  SessionCallSender send;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    stub = std::move(m_stub2);
    third = std::move(m_stub3);
    session = std::move(m_session);
    send.swap(m_send);
  }
  // Told outside the lock: the stub may call back into the connection.
  if (stub) (void)stub->Close(kBridgeClosedReason);
  return sOk;
}

// Affects calls that start later; a Send already past its locked block keeps the session and
// sender it copied.
void ZYNConnection::Bind(DVSession* session, SessionCallSender send) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_session.reset(session);
  m_send = std::move(send);
}

void ZYNConnection::Unbind() noexcept {
  // Declared before the lock guard and so destroyed after it: the session reference and the sender
  // are let go once the lock is free.
  objptr_t<DVSession> session;
  SessionCallSender send;
  std::lock_guard<std::mutex> lock(m_lock);
  session = std::move(m_session);
  send.swap(m_send);
}

// Returns an owning copy, since the member may be replaced as soon as the lock is released.
objptr_t<DVSession> ZYNConnection::session() const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_session;
}

// The opposite direction to Send: hands a payload to the registered stub and copies its reply to
// *out. The stub pointers are copied under the lock and called without it, so the stub may call
// back into this connection, and a concurrent Close cannot free it during the call.
result_t ZYNConnection::Deliver(range_t<const uint8_t> payload, const HandleVector* handles,
                               std::vector<uint8_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // The stub takes a u32 length, and a larger size would be cut off by the cast below.
  if (payload.size() > std::numeric_limits<uint32_t>::max()) return eInvalidArgument;
  objptr_t<remoting::ISendReceiveStub2> stub;
  objptr_t<remoting::ISendReceiveStub3> third;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    stub = m_stub2;
    third = m_stub3;
  }
  if (!stub) return eInvalidState;
  try {
    vector_t<uint8_t> reply(nullptr);
    const auto size = static_cast<uint32_t>(payload.size());
    std::vector<uint64_t> files;
    if (handles != nullptr && handles->size() != 0) {
      // Only the extended stub takes handles.
      if (!third) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\trpc_send_receive_server2_with_handles no interface "
                                           "ISendReceiveStub3 - extended features are not supported";
        return eInvalidVersion;
      }
      files.reserve(handles->size());
      for (size_t i = 0; i < handles->size(); ++i) files.push_back(reinterpret_cast<uintptr_t>(handles->Get(i)));
    }
    result_t r;
    if (!files.empty()) {
      // Handles a reply would carry are not returned to the legacy caller.
      r = third->SendReceiveWithRequestHandles(0, payload.data(), size, files.data(),
                                               static_cast<uint32_t>(files.size()), &reply);
    } else {
      // Without handles either interface will do; the extended one is used when the stub offers
      // it.
      r = third ? third->SendReceive(0, payload.data(), size, &reply)
                : stub->SendReceive(0, payload.data(), size, &reply);
    }
    // Copied whatever r says, so a reply that comes with a failure code still reaches the caller.
    out->assign(reply.begin(), reply.end());
    return r;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

// Adds two things to the inner transformator: the salts of the session bound now, loaded before
// the call, and a trace of failures. The result is returned unchanged.
result_t SessionTransformator::TransformOutgoing(const MetaInfoField* field, const range_t<const uint8_t>* input,
                                                 vector_t<uint8_t>* output) noexcept {
  // Done for each field, because Bind or Unbind may have changed the session since the last one.
  KeyFromSession();
  const result_t r = m_inner->TransformOutgoing(field, input, output);
  // eInvalidState: no cryptor or no salt, traced by the inner one.
  if (ZYN_FAILED(r) && r != eInvalidState) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\t" << kSealCheck << "result = " << ResultCode(r);
  }
  return r;
}

result_t SessionTransformator::TransformIncoming(const MetaInfoField* field, const range_t<const uint8_t>* input,
                                                 vector_t<uint8_t>* output) noexcept {
  KeyFromSession();
  const result_t r = m_inner->TransformIncoming(field, input, output);
  if (ZYN_FAILED(r) && r != eInvalidState) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\t" << kOpenCheck << "result = " << ResultCode(r);
  }
  return r;
}

// Reads both salts under one lock, so the pair comes from a single session. With no session bound,
// 0 and 0 replace the pair of an earlier one.
void SessionTransformator::KeyFromSession() noexcept {
  uint64_t own = 0;
  uint64_t peer = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_session) {
      own = m_session->ownSalt();
      peer = m_session->peerSalt();
    }
  }
  // Every caller stores the pair its session has now: concurrent fields of
  // one session store the same values.
  m_inner->SetSalts(own, peer);
}

void SessionTransformator::Bind(DVSession* session) noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  m_session.reset(session);
}

void SessionTransformator::Unbind() noexcept {
  // Declared before the guard, as in ZYNConnection::Unbind, so the reference is released after the
  // lock.
  objptr_t<DVSession> session;
  std::lock_guard<std::mutex> lock(m_lock);
  session = std::move(m_session);
}

// A failure to create the inner transformator is traced and replaced by one built with a null
// second argument, so the failures returned from here are eInvalidArgument for a null `out` and
// eOutOfMemory.
result_t CreateSessionTransformator(IServiceLocator* locator, ITracer* tracer,
                                    objptr_t<SessionTransformator>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // Cleared first, so *out is empty on the failures below.
  out->reset();
  objptr_t<transport::SensitiveDataTransformator> inner;
  if (const result_t r = transport::CreateSensitiveDataTransformator(locator, tracer, inner); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kWrn) << "rmt\tFailed to create sensitive data transformator(" << ResultCode(r)
                            << ") - continue without it";
    // The nothrow form gives null where plain new would throw out of a noexcept function.
    inner.reset(new (std::nothrow) transport::SensitiveDataTransformator(tracer, nullptr));
    if (!inner) return eOutOfMemory;
  }
  out->reset(new (std::nothrow) SessionTransformator(inner.get(), tracer));
  return *out ? sOk : eOutOfMemory;
}

// Builds the pair from the inside out: first the ZYNConnection, then an ORPC connection
// initialized with it. Both stay in locals until the last step whose failure is returned, so the
// caller's pointers are set together or not at all.
result_t CreateSessionOrpcConnection(IServiceLocator* locator, ITracer* tracer,
                                     ISensitiveDataTransformator* transformator, objptr_t<ZYNConnection>* zyn,
                                     objptr_t<remoting::IORPCConnection>* orpc) noexcept {
  if (locator == nullptr || zyn == nullptr || orpc == nullptr) return eInvalidArgument;
  objptr_t<ZYNConnection> made;
  if (const result_t r = NewObject(locator, nullptr, made, tracer); ZYN_FAILED(r)) return r;
  objptr_t<remoting::IORPCConnection> connection;
  if (const result_t r =
          CreateObject(&::zynGetObjectFactory_Remoting, locator, remoting_clsid::kConnection, connection);
      ZYN_FAILED(r)) {
    return r;
  }
  if (const result_t r = connection->Initialize(made.get()); ZYN_FAILED(r)) return r;
  // Before the first call: a serializer in use can no longer be replaced.
  if (transformator != nullptr) {
    (void)transport::InstallSessionSerializer(locator, tracer, connection.get(), transformator);
  }
  *zyn = std::move(made);
  *orpc = std::move(connection);
  return sOk;
}

}  // namespace zyn::legacy
