// zyn/transport/session/session_base.cpp
#include "zyn/transport/session/session_base.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/win/sync/handle.h"
#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/connection/connection.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/transport/common/random_engine.h"
#include "zyn/transport/ipc_cryptor/session_serializer.h"
#include "zyn/transport/session/common_transport.h"

namespace zyn::transport {
namespace {

// Runs the life of one session between two processes, from handshake through calls to close. One
// atomic state drives it: connects race to move Newborn to Connecting, the winner does the
// exchange, and other threads sleep on m_stateChanged until the state moves on. Requests pass a
// gate that counts calls in flight, incoming ones go to the installed stub, and two maps link
// calls that nest across the processes. Close shuts the gate, drains it, tells the peer and the
// callbacks, and sets Dead last. Where locks nest, m_sessionLock is taken before m_connectionLock,
// m_clientInfoLock and m_stateMutex.
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kWrn = ITracer::tlWRN;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;
constexpr uint32_t kDbg = ITracer::tlDBG;

// Limits only WaitForConnection. A Call made while the session is still Connecting waits without a
// limit, and so does WaitUntilDead.
constexpr auto kConnectWait = std::chrono::seconds(60);
// The ORPC connection's class in the remoting module.
constexpr clsid_t kConnectionClassId = 0xF848DF32u;

// A hash of the thread id fits a plain integer field, so call holders can store it, compare it and
// print it in traces.
uint64_t ThisThread() noexcept {
  return static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// The sessions this thread is inside of (a call, an incoming call, a
// rundown callback or a close), innermost last.
thread_local std::vector<const SessionBase*> t_busy;

}  // namespace

// The switch has no default, so a value outside the enum falls through to nullptr; the stream
// operator below relies on that to spot unknown values.
const char* SessionStateName(SessionState state) noexcept {
  switch (state) {
    case SessionState::Newborn:
      return "Newborn";
    case SessionState::Connecting:
      return "Connecting";
    case SessionState::Connected:
      return "Connected";
    case SessionState::Disconnecting:
      return "Disconnecting";
    case SessionState::Disconnected:
      return "Disconnected";
    case SessionState::Dead:
      return "Dead";
  }
  return nullptr;
}

// Takes the raw number rather than the enum, because a failed or forced change reports whatever
// the atomic held. A value with no name, say 42, prints as "Unknown(42)".
detail::TraceStream& operator<<(detail::TraceStream& s, SessionStateText state) noexcept {
  const char* name = SessionStateName(static_cast<SessionState>(state.value));
  if (name != nullptr) return s << name;
  return s << "Unknown(" << state.value << ")";
}

namespace {
SessionStateText Text(SessionState s) noexcept { return SessionStateText{static_cast<uint32_t>(s)}; }
}  // namespace

// Marks this thread as inside `session` for its scope.
class SessionBase::ThreadMark {
 public:
  // Growing the vector can throw, and this constructor is noexcept, so a failure is only
  // remembered: m_pushed then keeps the destructor from popping an entry that belongs to an outer
  // mark.
  explicit ThreadMark(const SessionBase* session) noexcept : m_pushed(true) {
    try {
      t_busy.push_back(session);
    } catch (...) {
      m_pushed = false;
    }
  }
  ~ThreadMark() {
    // Pops the last entry without looking at it, which is right only while marks are scoped locals
    // that end in reverse order on the thread that made them.
    if (m_pushed) t_busy.pop_back();
  }
  // A copy would pop a second time for a single push.
  ThreadMark(const ThreadMark&) = delete;
  ThreadMark& operator=(const ThreadMark&) = delete;

 private:
  bool m_pushed;
};

// ---------------------------------------------------------------------------
// Call holders

ActiveCallBase::ActiveCallBase(SessionBase& session, uint32_t id, uint32_t parent) noexcept
    : callId(id), parentCallId(parent), threadId(ThisThread()), m_session(&session) {}
ActiveCallBase::~ActiveCallBase() = default;

// A holder still registered when it goes out of scope leaves here, so early returns cannot strand
// its pointer in the session's map. After an explicit leave m_registered is false and nothing is
// repeated. This may block, because leaving can wait for a child call.
OutgoingActiveCall::~OutgoingActiveCall() {
  if (m_registered) (void)m_session->LeaveOutgoingCall(*this);
}
IncomingActiveCall::~IncomingActiveCall() {
  if (m_registered) (void)m_session->LeaveIncomingCall(*this);
}

// ---------------------------------------------------------------------------
// Construction

SessionBase::SessionBase(IServiceLocator* locator, ITracer* tracer, uint64_t instanceId,
                         GetObjectFactoryFn connectionFactory) noexcept
    : m_locator(locator),
      m_tracer(tracer),
      m_instanceId(instanceId),
      m_salt(DrawSecret64()),
      m_connectionFactory(connectionFactory) {
  detail::IncrementLiveObjects();
}

// The maps hold plain pointers to holders they do not own. Clearing m_registered on each holder
// stops its destructor from calling back into a session that no longer exists.
SessionBase::~SessionBase() {
  detail::DecrementLiveObjects();
  std::lock_guard<std::mutex> guard(m_callLock);
  for (auto& [id, call] : m_outgoing) call->m_registered = false;
  for (auto& [id, call] : m_incoming) call->m_registered = false;
  m_outgoing.clear();
  m_incoming.clear();
}

// Each case casts to its own base first, since with several bases the pointer value can differ
// from one interface to the next. Interface id 0 gets the ITransportSession pointer. On success
// the caller owns one reference; for an unknown id the output is set to null.
result_t SessionBase::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  void* p = nullptr;
  switch (iid) {
    case 0:
    case ITransportSession::uuid:
      p = static_cast<ITransportSession*>(this);
      break;
    case ISession::uuid:
      p = static_cast<ISession*>(this);
      break;
    case remoting::IIncomingCallSink::uuid:
      p = static_cast<remoting::IIncomingCallSink*>(this);
      break;
    case remoting::ITransportConnection::uuid:
      p = static_cast<remoting::ITransportConnection*>(this);
      break;
    case remoting::ITransportRopeConnection::uuid:
      p = static_cast<remoting::ITransportRopeConnection*>(this);
      break;
    case IRunnable::uuid:
      p = static_cast<IRunnable*>(this);
      break;
    default:
      *out = nullptr;
      return eNoInterface;
  }
  AddRef();
  *out = p;
  return sOk;
}

// The index is stored before the id, both with release order, so a reader that loads the new id
// with acquire order also sees the index that goes with it.
void SessionBase::SetSessionId(const SessionIdPair& id) noexcept {
  m_sessionIndex.store(id.index, std::memory_order_release);
  m_sessionId.store(id.sessionId, std::memory_order_release);
}

// Searches the whole stack, not just its top: a thread may have entered this session, then another
// one, and it is still inside this one.
bool SessionBase::BusyOnThisThread() const noexcept {
  return std::find(t_busy.begin(), t_busy.end(), this) != t_busy.end();
}

// ---------------------------------------------------------------------------
// States

SessionState SessionBase::ChangeState(SessionState next, SessionState expected) noexcept {
  // compare_exchange_strong overwrites this with the current state when it fails. The return value
  // is therefore the state found: equal to `expected` means the change was made, anything else
  // names the state that prevented it.
  uint32_t actual = static_cast<uint32_t>(expected);
  const bool changed = [&] {
    // The state is atomic, yet it is changed under the mutex the waiters use. Otherwise a change
    // could fall between a waiter's check of its predicate and its going to sleep, and the
    // notification would be lost.
    std::lock_guard<std::mutex> guard(m_stateMutex);
    return m_state.compare_exchange_strong(actual, static_cast<uint32_t>(next), std::memory_order_acq_rel);
  }();
  if (changed) {
    m_stateChanged.notify_all();
    ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tSession " << static_cast<unsigned long long>(GetSessionId())
                                    << " state changed: " << Text(expected) << " -> " << Text(next);
  } else {
    ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tSession " << static_cast<unsigned long long>(GetSessionId())
                                    << " state change failed: " << Text(expected) << " -> " << Text(next)
                                    << ", current " << SessionStateText{actual};
  }
  return static_cast<SessionState>(actual);
}

// Sets the state whatever it was and returns the old one. It wakes waiters as ChangeState does, so
// threads waiting for a connect to end also notice a failure or a close.
SessionState SessionBase::ForceState(SessionState next) noexcept {
  uint32_t old;
  {
    std::lock_guard<std::mutex> guard(m_stateMutex);
    old = m_state.exchange(static_cast<uint32_t>(next), std::memory_order_acq_rel);
  }
  m_stateChanged.notify_all();
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tSession " << static_cast<unsigned long long>(GetSessionId())
                                  << " state change forced: " << SessionStateText{old} << " -> " << Text(next);
  return static_cast<SessionState>(old);
}

namespace {
// Forces the session into `state` when it leaves its scope unless disarmed.
class SessionStateGuard {
 public:
  SessionStateGuard(SessionBase& session, SessionState state) noexcept : m_session(session), m_state(state) {}
  ~SessionStateGuard() {
    // Runs on each early return of a connect, so a failed attempt cannot leave the session in
    // Connecting with other threads waiting on it.
    if (m_armed) (void)m_session.ForceState(m_state);
  }
  void Disarm() noexcept { m_armed = false; }
  SessionStateGuard(const SessionStateGuard&) = delete;
  SessionStateGuard& operator=(const SessionStateGuard&) = delete;

 private:
  SessionBase& m_session;
  SessionState m_state;
  bool m_armed = true;
};
}  // namespace

// ---------------------------------------------------------------------------
// Connect

result_t SessionBase::ConnectOutgoing(CommonTransport* transport) noexcept {
  // Of several threads that connect at once, one finds Newborn and does the work; the rest find
  // Connecting and wait for its outcome. Nothing here goes back to Newborn, so after a failed
  // attempt a further connect on this session gets eInvalidState.
  const SessionState previous = ChangeState(SessionState::Connecting, SessionState::Newborn);
  switch (previous) {
    case SessionState::Newborn: {
      const result_t r = OutServiceConnect(transport);
      // Refused by a peer that decides a simultaneous connect: its own
      // connect to this session comes in and is adopted.
      if (r != eLocked) return r;
      return WaitForConnection();
    }
    case SessionState::Connecting:
      return WaitForConnection();
    case SessionState::Connected:
      ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tSession already connected";
      return sOk;
    default:
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tConnect failed due to wrong session state: " << Text(previous);
      return eInvalidState;
  }
}

SessionBase::PeerIds SessionBase::GetPeerIds() const noexcept {
  // The three values are copied under one lock, so the caller gets a matching set even if a
  // connect replaces m_clientInfo at that moment.
  std::lock_guard<std::mutex> ids(m_clientInfoLock);
  return PeerIds{m_clientInfo.pid, m_clientInfo.sessionId, m_clientInfo.salt};
}

result_t SessionBase::OutServiceConnect(CommonTransport* transport) noexcept {
  if (transport == nullptr) return eInvalidArgument;
  NamingServiceEndpoint endpoint;
  if (const result_t r = GetEndpoint(&endpoint); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at this->GetEndpoint(endpoint)";
    return r;
  }
  ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tout service connect: " << static_cast<unsigned long long>(GetSessionId())
                                  << " -> " << static_cast<unsigned long long>(endpoint.remotePid) << ":"
                                  << static_cast<unsigned long long>(endpoint.instanceId);
  // Held exclusively through the whole exchange with the peer. An incoming connect that wants to
  // finish this same session waits for it in FinalizeSuccessfulIncomingConnect and then looks at
  // the state again.
  std::unique_lock<std::shared_mutex> lock(m_sessionLock);
  const SessionState state = GetState();
  // The state is read again because the lock may have been waited for: an incoming connect can
  // have completed the session since ConnectOutgoing moved it to Connecting.
  if (state == SessionState::Connected) {
    ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tSession already connected";
    return sOk;
  }
  if (state != SessionState::Connecting) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tConnect failed due to wrong session state: " << Text(state);
    return eInvalidState;
  }
  // Declared after the lock, so it is destroyed first and the forced Disconnected is set while
  // m_sessionLock is still held.
  SessionStateGuard guard(*this, SessionState::Disconnected);
  if (const result_t r = transport->AuthorizeClient(static_cast<ISession*>(this)); ZYN_FAILED(r)) return r;
  ConnectMessage out;
  out.pid = static_cast<uint64_t>(::getpid());
  out.instanceId = m_instanceId;
  out.sessionId = GetSessionId();
  out.salt = m_salt;
  ConnectMessage in;
  try {
    std::lock_guard<std::mutex> ids(m_clientInfoLock);
    // So far only the pid is known, from the endpoint. It is stored before the exchange, and the
    // peer's full answer replaces the whole record afterwards.
    m_clientInfo.pid = endpoint.remotePid;
  } catch (...) {
    return eOutOfMemory;
  }
  const result_t exchanged = ConnectToPeer(transport, out, &in);
  if (exchanged == eLocked) {
    guard.Disarm();  // stays Connecting: the decider's own connect is adopted
    return eLocked;
  }
  if (ZYN_FAILED(exchanged)) return exchanged;
  try {
    std::lock_guard<std::mutex> ids(m_clientInfoLock);
    m_clientInfo = in;
  } catch (...) {
    return ManageException(m_tracer.get(), "rmt\tout service connect: ");
  }
  ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tout service connect succeeded: "
                                  << static_cast<unsigned long long>(GetSessionId()) << " <- "
                                  << TracedConnectMessage{in};
  // Connected is set only from Connecting. If the state was changed meanwhile, the connect fails
  // and the armed guard ends it in Disconnected.
  const SessionState prev = ChangeState(SessionState::Connected, SessionState::Connecting);
  if (prev != SessionState::Connecting) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed PrevState == SessionState::Connecting";
    return eInvalidState;
  }
  guard.Disarm();
  return sOk;
}

// Settles the case of both processes connecting to each other at once, so that exactly one of two
// connects with different session ids survives. Say this side has id 5 and the peer 9: here 9 > 5,
// so the peer's connect is accepted, while the peer sees 5 < 9 and answers eLocked. This side's
// own attempt then stays Connecting and picks up the accepted one.
result_t SessionBase::ConnectIncoming(CommonTransport* transport, const ConnectMessage& in,
                                      ConnectMessage* out) noexcept {
  if (transport == nullptr || out == nullptr) return eInvalidArgument;
  // A Newborn session has no connect of its own under way, so there is nothing to decide. If the
  // state found is Connecting, an attempt from this side may be in progress and the ids are
  // compared.
  const SessionState previous = ChangeState(SessionState::Connecting, SessionState::Newborn);
  if (previous == SessionState::Newborn) return FinalizeSuccessfulIncomingConnect(transport, in, *&out);
  if (previous != SessionState::Connecting) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tConnect failed due to wrong session state: " << Text(previous);
    return eInvalidState;
  }
  const uint64_t own = GetSessionId();
  if (in.sessionId != own) {
    if (in.sessionId > own) {
      ZYN_TRACE(m_tracer.get(), kImp)
          << "rmt\tSimultaneous connect is detected  - the other process becomes the decider by session ID: "
          << static_cast<unsigned long long>(in.sessionId) << " > " << static_cast<unsigned long long>(own);
      return FinalizeSuccessfulIncomingConnect(transport, in, out);
    }
    ZYN_TRACE(m_tracer.get(), kImp)
        << "rmt\tSimultaneous connect is detected  - this process becomes the decider by session ID: "
        << static_cast<unsigned long long>(in.sessionId) << " < " << static_cast<unsigned long long>(own);
    return eLocked;
  }
  // Reached only with equal session ids, which cannot order the two sides; the instance ids are
  // compared instead, and the incoming connect is accepted when its id is not lower.
  if (in.instanceId >= m_instanceId) {
    ZYN_TRACE(m_tracer.get(), kImp)
        << "rmt\tSimultaneous connect is detected - the other process becomes the decider by instance ID: "
        << static_cast<unsigned long long>(in.instanceId) << " >= " << static_cast<unsigned long long>(m_instanceId);
    return FinalizeSuccessfulIncomingConnect(transport, in, out);
  }
  ZYN_TRACE(m_tracer.get(), kImp)
      << "rmt\tSimultaneous connect is detected - this process becomes the decider by instance ID: "
      << static_cast<unsigned long long>(in.instanceId) << " < " << static_cast<unsigned long long>(m_instanceId);
  // The refusal leaves this session in Connecting, so the outgoing attempt that is under way can
  // still complete it.
  return eLocked;
}

result_t SessionBase::FinalizeSuccessfulIncomingConnect(CommonTransport* transport, const ConnectMessage& in,
                                                        ConnectMessage* out) noexcept {
  std::unique_lock<std::shared_mutex> lock(m_sessionLock);
  // While this thread waited for the lock, the outgoing connect may have completed or failed, or a
  // close may have moved the session on. The guard is not armed yet, so that outcome is left as it
  // is.
  if (GetState() != SessionState::Connecting) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed GetState() == SessionState::Connecting"
                                    << ", session is not in connecting state";
    return eAlreadyDone;
  }
  SessionStateGuard guard(*this, SessionState::Disconnected);
  try {
    std::lock_guard<std::mutex> ids(m_clientInfoLock);
    // Stored before AuthorizeClient, so the peer's ids are already in the session when it is
    // handed over for authorization.
    m_clientInfo = in;
  } catch (...) {
    lock.unlock();
    return ManageException(m_tracer.get(), "rmt\tFinalizeSuccessfulIncomingConnect: ");
  }
  if (const result_t r = transport->AuthorizeClient(static_cast<ISession*>(this)); ZYN_FAILED(r)) return r;
  out->pid = static_cast<uint64_t>(::getpid());
  out->instanceId = m_instanceId;
  out->sessionId = GetSessionId();
  out->salt = m_salt;
  out->features = 0;
  const SessionState prev = ChangeState(SessionState::Connected, SessionState::Connecting);
  if (prev != SessionState::Connecting) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed PrevState == SessionState::Connecting";
    return eInvalidState;
  }
  // Runs once the session is Connected, with the basic fields of the answer filled in. The guard
  // is still armed, so a failure here takes the session from Connected to Disconnected.
  if (const result_t r = FillConnectMessage(transport, in, out); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at FinalizeSuccessfulIncomingConnect(transport, inMessage, outMessage)";
    return r;
  }
  guard.Disarm();
  return sOk;
}

result_t SessionBase::WaitForConnection() noexcept {
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tWaiting for session to finish connection process";
  SessionState state;
  {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    const bool ended =
        m_stateChanged.wait_for(lock, kConnectWait, [&] { return GetState() != SessionState::Connecting; });
    state = GetState();
    if (!ended) {
      lock.unlock();
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tConnecting timeout expired";
      return eConnectTimeout;
    }
  }
  if (state == SessionState::Connected) {
    ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tSession already connected";
    return sOk;
  }
  ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tConnect failed: " << Text(state);
  return remoting::eDisconnected;
}

// ---------------------------------------------------------------------------
// Close

result_t SessionBase::Close() noexcept { return CloseSession(false); }

// The hard form of the close: when another close has already begun it returns at once instead of
// waiting for Dead, so the thread that runs it is not held up.
result_t SessionBase::Run(uint64_t) { return CloseSession(true); }

void SessionBase::WaitUntilDead() noexcept {
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tWaiting for session to be closed";
  {
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_stateChanged.wait(lock, [&] { return GetState() == SessionState::Dead; });
  }
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tSession is closed";
}

// Only the first caller to set m_closing does the work, and the flag is never cleared here. Later
// soft closes wait until that close reaches Dead; later hard ones return immediately. Errors on
// the way are kept in `result`, but the steps go on, so the session still ends in Dead and waiters
// are released.
result_t SessionBase::CloseSession(bool hard) noexcept {
  if (GetState() == SessionState::Dead) return sOk;
  if (!hard && BusyOnThisThread()) {
    // Inside a call, an incoming call, a rundown callback or the close of
    // this very session: waiting here would wait for this thread. A close
    // already under way ends on its own; otherwise the transport's pool closes.
    if (m_closing.load(std::memory_order_acquire) != 0) return sOk;
    objptr_t<CommonTransport> transport;
    if (ZYN_FAILED(GetTransport(transport.Ref())) || !transport) return eInvalidState;
    return transport->CloseSessionAsync(this);
  }
  if (m_closing.exchange(1, std::memory_order_acq_rel) != 0) {
    if (hard) return sOk;
    WaitUntilDead();
    return sOk;
  }
  const objptr_t<SessionBase> keep(this);  // the transport's list may hold the last other reference
  // Callbacks run below on this thread. If one of them calls Close on this session, the mark sends
  // it to the branch above, which returns instead of waiting for a close that waits for the
  // callback.
  const ThreadMark mark(this);
  std::unique_lock<std::shared_mutex> closeLock(m_closeLock);
  result_t result = sOk;
  // Tells the callbacks why the session ends: eDisconnected if it had already lost its connection,
  // 0 for a close of a session in another state.
  const uint32_t code = GetState() == SessionState::Disconnected ? static_cast<uint32_t>(remoting::eDisconnected) : 0;
  std::vector<objptr_t<ISessionRundownCallback>> callbacks;
  try {
    // Callbacks are called from a copy with m_closeLock released, since they may add or remove
    // callbacks themselves. m_closing was set before this lock was taken, so a callback is either
    // in this copy or refused by AddRundownCallback.
    callbacks = m_rundown;
  } catch (...) {
    result = eOutOfMemory;
  }
  closeLock.unlock();
  // Comes before the gate is shut, so a callback can still call through a connected session to say
  // goodbye. Pending calls are cancelled next, which lets the wait on the gate end sooner.
  for (auto& callback : callbacks) callback->OnClosing(code);
  (void)CancelPendingCalls();
  {
    // Calls admitted before now finish; new ones are refused.
    std::unique_lock<std::mutex> gate(m_gateMutex);
    m_gateClosed = true;
    // Call checks m_gateClosed and raises m_inFlight under this same mutex, so the count can only
    // fall from here on. With two calls inside, it goes 2, 1, 0 and the second one to leave lets
    // the close go on. There is no time limit.
    m_gateDrained.wait(gate, [&] { return m_inFlight == 0; });
  }
  objptr_t<CommonTransport> transport;
  {
    std::unique_lock<std::shared_mutex> sessionLock(m_sessionLock);
    const SessionState state = GetState();
    if (state != SessionState::Dead) {
      // A live connection goes to Disconnecting, as the peer is still to be told. A session that
      // never got that far goes straight to Disconnected, which also wakes the threads waiting for
      // its connect.
      if (state == SessionState::Connected) {
        (void)ChangeState(SessionState::Disconnecting, SessionState::Connected);
      } else if (state == SessionState::Newborn || state == SessionState::Connecting) {
        (void)ForceState(SessionState::Disconnected);
      }
      if (const result_t r = GetTransport(transport.Ref()); ZYN_FAILED(r)) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at GetTransport(transport)";
        result = r;
      } else if (!transport) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !!transport, try to close session without transport";
        result = eInvalidState;
      }
    }
  }
  // Without a transport the peer is not notified and OnClosed is not called; the callbacks have
  // then had only OnClosing.
  if (transport) {
    (void)NotifyRemoteClosing();
    (void)transport->OnSessionRemoved(this);
    for (auto& callback : callbacks) callback->OnClosed(code);
  }
  callbacks.clear();
  {
    std::unique_lock<std::shared_mutex> relock(m_closeLock);
    std::vector<objptr_t<ISessionRundownCallback>> dropped;
    // The references move to a local list so that releasing them, which may run a callback's
    // destructor, happens outside the lock. The explicit unlock is needed because `dropped` is
    // declared after `relock` and is therefore destroyed before it.
    dropped.swap(m_rundown);
    relock.unlock();
  }
  // Dead is set after the callbacks and the transport are let go, so a thread released from
  // WaitUntilDead finds the teardown behind it.
  transport.reset();
  (void)ForceState(SessionState::Dead);
  return result;
}

result_t SessionBase::NotifyRemoteClosing() noexcept {
  ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tSession " << static_cast<unsigned long long>(GetSessionId())
                                  << " is closing...";
  {
    // Shared mode is enough, because Disconnect is meant to use the connection, not replace it. A
    // failure is only traced: the peer may be gone already, and the local side has to be torn down
    // either way.
    std::shared_lock<std::shared_mutex> lock(m_sessionLock);
    if (const result_t r = Disconnect(); ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tCannot notify remote side about closing";
    }
  }
  objptr_t<remoting::IORPCConnection> connection;
  objptr_t<remoting::ISendReceiveStub4> stub;
  {
    std::unique_lock<std::shared_mutex> lock(m_sessionLock);
    (void)ForceState(SessionState::Disconnected);
    std::unique_lock<std::shared_mutex> connectionLock(m_connectionLock);
    // Connection and stub are taken out of the session under both locks but closed and released
    // after these are dropped, so code run by their teardown can take the session's locks without
    // deadlock.
    connection = std::move(m_orpcConnection);
    stub = std::move(m_sendReceiveStub4);
  }
  if (stub) (void)stub->Close(static_cast<uint32_t>(remoting::eDisconnected));
  stub.reset();
  connection.reset();
  result_t r;
  {
    std::unique_lock<std::shared_mutex> lock(m_sessionLock);
    r = RemoveFromActiveList();
  }
  ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tSession " << static_cast<unsigned long long>(GetSessionId()) << " is closed";
  return r;
}

result_t SessionBase::AddRundownCallback(ISessionRundownCallback* callback) noexcept {
  if (callback == nullptr) return eInvalidArgument;
  std::unique_lock<std::shared_mutex> lock(m_closeLock);
  // Checked under m_closeLock, the lock under which the close copies the list. A callback accepted
  // here is thus in the list before that copy is made; one that comes later is told so with
  // eInvalidState.
  if (m_closing.load(std::memory_order_acquire) != 0) return eInvalidState;
  try {
    m_rundown.emplace_back(callback);
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}

// Removes each entry with this pointer, so a callback added twice is gone after one call. A
// pointer that is not in the list also gives sOk.
result_t SessionBase::RemoveRundownCallback(ISessionRundownCallback* callback) noexcept {
  std::vector<objptr_t<ISessionRundownCallback>> removed;
  std::unique_lock<std::shared_mutex> lock(m_closeLock);
  for (auto it = m_rundown.begin(); it != m_rundown.end();) {
    if (it->get() == callback) {
      try {
        // Keeps the reference alive until the lock is released, so a last release does not run
        // foreign code under m_closeLock. If the list cannot grow, the entry is still erased
        // below.
        removed.push_back(std::move(*it));
      } catch (...) {
      }
      it = m_rundown.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  return sOk;
}

result_t SessionBase::CloseAsync(ISessionRundownCallback* callback) noexcept {
  if (callback != nullptr) {
    // Registered before the close is queued, so the callback cannot miss it. Once a close has
    // begun, a call with a callback fails here with eInvalidState, while one without a callback
    // goes on.
    if (const result_t r = AddRundownCallback(callback); ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at AddRundownCallback(rundownCallback)";
      return r;
    }
  }
  if (GetState() == SessionState::Dead) return sOk;
  objptr_t<CommonTransport> transport;
  if (const result_t r = GetTransport(transport.Ref()); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at GetTransport(transport)";
    return r;
  }
  if (!transport) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !!transport, try to close session without transport";
    return eInvalidState;
  }
  return transport->CloseSessionAsync(this);
}

// ---------------------------------------------------------------------------
// The ORPC connection

result_t SessionBase::InitializeORPCConnection() noexcept {
  {
    // A first look in shared mode keeps the usual case cheap. The factory then runs with no lock
    // held, and the check is repeated in exclusive mode before the result is stored.
    std::shared_lock<std::shared_mutex> lock(m_connectionLock);
    if (m_orpcConnection) return sOk;
  }
  if (m_connectionFactory == nullptr) return eNotInitialized;
  objptr_t<IObjectFactory> factory;
  if (const result_t r = m_connectionFactory(m_locator.get(), kConnectionClassId, factory.Ref()); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at zynGetObjectFactory_Remoting(GetServiceLocator(), 0xf848df32, f.Ref())";
    return r;
  }
  objptr_t<remoting::IORPCConnection> connection;
  if (const result_t r =
          factory->CreateInstance(m_locator.get(), remoting::IORPCConnection::uuid, connection.VoidRef());
      ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at f->CreateInstance(GetServiceLocator(), IORPCConnection::uuid, ...)";
    return r;
  }
  {
    std::unique_lock<std::shared_mutex> lock(m_connectionLock);
    // The connection made by this thread is dropped on return, and the stored one stays in use.
    if (m_orpcConnection) return sOk;  // another thread made it first
    m_orpcConnection = connection;
  }
  // The session passes itself as the sink for incoming calls. On failure the stored connection is
  // removed again, so a later call can start afresh.
  if (const result_t r = connection->Initialize(static_cast<remoting::IIncomingCallSink*>(this)); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at m_orpcConnection->Initialize(this)";
    std::unique_lock<std::shared_mutex> lock(m_connectionLock);
    m_orpcConnection.reset();
    return r;
  }
  // Not fatal: the connection stays in place and usable for calls that do not depend on the
  // transformator.
  if (ZYN_FAILED(SetSensitiveDataTransformator())) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed to set sensitive data transformator - continue without it";
  }
  return sOk;
}

// Takes over a ready connection only if the session has none. sFalse tells the caller that the
// existing one was kept and the one passed in was not used.
result_t SessionBase::AdoptORPCConnection(remoting::IORPCConnection* connection) noexcept {
  if (connection == nullptr) return eInvalidArgument;
  std::unique_lock<std::shared_mutex> lock(m_connectionLock);
  if (m_orpcConnection) return sFalse;
  m_orpcConnection.reset(connection);
  return sOk;
}

objptr_t<remoting::IORPCConnection> SessionBase::GetORPCConnection() noexcept {
  std::shared_lock<std::shared_mutex> lock(m_connectionLock);
  return m_orpcConnection;
}

result_t SessionBase::SetSensitiveDataTransformator() noexcept {
  // Nothing in this layer gives the session its salts yet, so they stay 0
  // and a sensitive field fails its call instead of crossing unprotected.
  objptr_t<SensitiveDataTransformator> transformator;
  if (const result_t r = CreateSensitiveDataTransformator(m_locator.get(), m_tracer.get(), transformator);
      ZYN_FAILED(r)) {
    return r;
  }
  objptr_t<remoting::IORPCConnection> connection;
  {
    std::shared_lock<std::shared_mutex> lock(m_connectionLock);
    // A local reference keeps the connection alive after the lock is dropped, so the installation
    // below runs without holding m_connectionLock.
    connection = m_orpcConnection;
  }
  if (!connection) return eInvalidState;
  return InstallSessionSerializer(m_locator.get(), m_tracer.get(), connection.get(), transformator.get());
}

result_t SessionBase::SetSendReceiveStub(remoting::ISendReceiveStub2* stub) noexcept {
  if (stub == nullptr) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !!sendrecvStub";
    return eInvalidArgument;
  }
  objptr_t<remoting::ISendReceiveStub4> stub4;
  const result_t r = stub->QueryInterface(remoting::ISendReceiveStub4::uuid, stub4.VoidRef());
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at zyn::query_interface_cast(sendrecvStub, m_sendReceiveStub4)"
                                    << ", no interface ISendReceiveStub4 found - inconsistent remoting build";
    return r;
  }
  std::unique_lock<std::shared_mutex> lock(m_sessionLock);
  // The swap leaves the previous stub in stub4, whose reference is released only after the lock is
  // gone. A call already running in the old stub holds its own reference and is not disturbed.
  m_sendReceiveStub4.swap(stub4);
  lock.unlock();
  return sOk;
}

result_t SessionBase::GetRemoteServiceLocator(IServiceLocator** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  const SessionState state = GetState();
  // Stricter than Call, which also lets Disconnecting through: a session on its way out hands out
  // no new locator. The output was set to null first, so it holds no stale pointer on these
  // failures.
  if (state != SessionState::Connected) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed GetState() == SessionState::Connected"
                                    << ", session is not connected: " << Text(state);
    return eInvalidState;
  }
  objptr_t<remoting::IORPCConnection> connection;
  {
    std::shared_lock<std::shared_mutex> lock(m_connectionLock);
    connection = m_orpcConnection;
  }
  if (!connection) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed !!orpcConnection, session has no ORPC connection: " << Text(state);
    return eInvalidState;
  }
  return connection->GetServiceLocator(out);
}

result_t SessionBase::SetServiceLocatorForRemoteSide(IServiceLocator* locator) noexcept {
  objptr_t<remoting::IORPCConnection> connection;
  {
    std::shared_lock<std::shared_mutex> lock(m_connectionLock);
    connection = m_orpcConnection;
  }
  if (!connection) return eInvalidState;
  objptr_t<remoting::IServiceLocatorSetter> setter;
  if (const result_t r = connection->QueryInterface(remoting::IServiceLocatorSetter::uuid, setter.VoidRef());
      ZYN_FAILED(r)) {
    return r;
  }
  return setter->SetServiceLocator(locator);
}

result_t SessionBase::GetPeerProcessId(anyptr_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // Also answers during Disconnecting, when a close has begun but the peer is still known.
  if (GetState() != SessionState::Connected && GetState() != SessionState::Disconnecting) return eInvalidState;
  *out = anyptr_t(const_cast<uint64_t*>(&m_clientInfo.pid), kPeerProcessIdSerid);
  return sOk;
}

// ---------------------------------------------------------------------------
// Calls

uint32_t SessionBase::NextCallId() noexcept {
  // 0 is reserved for "no call": a parent id of 0 is read that way throughout. When the counter
  // stands at 0xFFFFFFFF, adding 1 wraps to 0, the loop draws again and the id becomes 1. Relaxed
  // order is enough, as only the uniqueness of the draw matters.
  uint32_t id = m_callCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  while (id == 0) id = m_callCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  return id;
}

// One slot per thread, shared by all sessions. The id found there may therefore belong to a call
// of another session, a case AssignOutgoingCall allows for.
uint32_t& SessionBase::ActiveIncomingCallId() noexcept {
  thread_local uint32_t active = 0;
  return active;
}

result_t SessionBase::Call(const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept {
  if (request == nullptr || reply == nullptr) return eInvalidArgument;
  SessionState state = GetState();
  // A quick refusal before any waiting. Connecting passes here because the call can wait for the
  // connect to end; the binding check follows under the gate.
  if (state != SessionState::Connecting && state != SessionState::Connected && state != SessionState::Disconnecting) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed IsCallAvailable(true)";
    return eInvalidState;
  }
  if (state == SessionState::Connecting) {
    // A call made while the session connects waits for the connect to end.
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_stateChanged.wait(lock, [&] { return GetState() != SessionState::Connecting; });
  }
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    state = GetState();
    // The state may have changed since the first look, so it is read again together with the gate
    // flag. Check and increment share one locked section: otherwise a close could see a count of 0
    // and go on while this call slips in.
    if (m_gateClosed || (state != SessionState::Connected && state != SessionState::Disconnecting)) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed IsCallAvailable(false)";
      return eInvalidState;
    }
    ++m_inFlight;
  }
  result_t r;
  {
    // Marks the thread for the time of the request, so a Close made from inside it is handed to
    // the transport rather than waiting for m_inFlight, which this very call keeps above 0.
    const ThreadMark mark(this);
    SessionCallArgs args;
    args.request = request;
    args.reply = reply;
    r = SendRequest(args);
  }
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    // Reached whatever SendRequest returned; a call that left without lowering the count would
    // make a close wait forever.
    --m_inFlight;
  }
  m_gateDrained.notify_all();
  return r;
}

// The answer can be out of date as soon as the lock is released. Call makes its own check, so this
// serves as a hint, not as an admission.
bool SessionBase::IsAdmittingCalls() noexcept {
  std::lock_guard<std::mutex> gate(m_gateMutex);
  return !m_gateClosed;
}

result_t SessionBase::SendReceive(const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept {
  return Call(request, reply);
}

result_t SessionBase::SendReceiveWithFiles(const uint8_t* data, uint64_t size, const uint32_t* handles, uint32_t count,
                                           vector_t<uint8_t>* reply) noexcept {
  // Null pointers are accepted for data and handles as long as their count is 0; the matching
  // stream is then simply left out of the request.
  if ((data == nullptr && size != 0) || reply == nullptr || (handles == nullptr && count != 0)) {
    return eInvalidArgument;
  }
  rope_v1::Rope request;
  if (size != 0) {
    if (const result_t r =
            request.AddNodeWithData(make_range(data, static_cast<size_t>(size)), remoting::stream_ids::RequestData);
        ZYN_FAILED(r)) {
      return r;
    }
  }
  if (count != 0) {
    if (const result_t r =
            request.AddNodeWithData(make_range(reinterpret_cast<const uint8_t*>(handles), sizeof(uint32_t) * count),
                                    remoting::stream_ids::Handles);
        ZYN_FAILED(r)) {
      return r;
    }
  }
  rope_v1::Rope replyRope;
  // The result is looked at only after the handles of the reply are closed, so those that came
  // with a failed call are closed as well.
  result_t r = Call(&request.View(), &replyRope);
  // Handles that came back with the reply belong to this process now:
  // nothing here takes them over, so they are closed, not leaked.
  CloseHandlesOf(replyRope.View());
  if (ZYN_FAILED(r)) return r;
  return rope_v1::ReadStreamToVector(replyRope.View(), remoting::stream_ids::RequestData, reply);
}

// Copies the ranges of a rope except the transport header, which belongs to a single hop and is
// written anew for each message, and the ids the caller lists. Skip markers are rebuilt or left
// out as asked. The first error is returned.
result_t SessionBase::CopyPayload(const rope_v1::RopeNode& from, rope_v1::Rope* to,
                                  std::span<const uint32_t> alsoDropped, bool keepSkipMarkers) noexcept {
  struct Copy final : rope_v1::RopeVisitor {
    rope_v1::Rope* to = nullptr;
    std::span<const uint32_t> dropped;
    bool keepSkips = true;
    result_t result = sOk;
    void OnRange(const uint8_t* b, const uint8_t* e, uint32_t id) noexcept override {
      // The visitor has no way to stop the walk, so after a failure the remaining ranges are
      // passed over and the first error is kept.
      if (result != sOk || id == remoting::stream_ids::TransportCallHeader) return;
      if (std::find(dropped.begin(), dropped.end(), id) != dropped.end()) return;
      if ((id & remoting::stream_ids::SkipFlag) != 0) {
        if (!keepSkips) return;
        // The size before the append is the index of the new node: with three nodes present, k is
        // 3 and the marker goes into the fourth.
        const size_t k = to->GetSize();
        if ((result = to->AddNodesBack(1)) != sOk) return;
        (*to)[k] = rope_v1::MakeSkipNode(
            id & ~remoting::stream_ids::SkipFlag,
            static_cast<uint64_t>(reinterpret_cast<uintptr_t>(e) - reinterpret_cast<uintptr_t>(b)));
        return;
      }
      // Empty ranges add no node, so a stream without bytes does not appear in the copy.
      if (b != e) result = to->AddNodeWithData(make_range(b, e), id);
    }
  } copy;
  copy.to = to;
  copy.dropped = alsoDropped;
  copy.keepSkips = keepSkipMarkers;
  from.Visit(copy);
  return copy.result;
}

// Two results must be kept apart: the return value says whether the call could be processed at
// all, while out.result carries what the called code itself answered.
result_t SessionBase::DispatchIncomingCall(IncomingActiveCall& call, uint16_t inCallType,
                                           const rope_v1::RopeNode& payload, IncomingCallOutcome& out,
                                           IObject* callContext) noexcept {
  IncomingCallArgs args;
  args.context = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(callContext));
  args.inCallType = inCallType;
  args.request = &payload;
  args.result = &out.result;
  args.outCallType = &out.outType;
  args.reply = &out.answer;
  uint32_t& active = ActiveIncomingCallId();
  const uint32_t saved = active;
  // Set for as long as the handler runs, so that an outgoing call made from inside it can be given
  // this call as its parent.
  active = call.callId;
  const result_t processed = ProcessIncomingCall(args);
  active = saved;  // restored, not cleared: an outer incoming call may still run on this thread
  return processed;
}

void SessionBase::StoreResponseHeader(uint16_t callType, uint32_t callId, result_t result, bool sealed,
                                      uint8_t (&bytes)[kResponseHeaderSize]) noexcept {
  TransportMessageResponseHeader response;
  response.common.callType = callType;
  response.result = result;
  // A sealed header carries the peer's session id, while the integrity code is made with this
  // side's id and salt. The code is set after the call type and session id, so these are in place
  // when it is made. Without sealing, session id, code and call id are all 0.
  if (sealed) {
    response.common.sessionId = GetPeerIds().sessionId;
    response.callId = callId;
    SetMessageIntegrityCode(GetSessionId(), GetSalt(), response.common);
  } else {
    response.common.sessionId = 0;
    response.common.integrityCode = 0;
    response.callId = 0;
  }
  StoreHeader(response, bytes);
}

result_t SessionBase::ServeIncomingCall(IncomingActiveCall& call, uint16_t inCallType, const rope_v1::RopeNode& request,
                                        uint16_t defaultOutType, bool sealed, rope_v1::Rope* reply) noexcept {
  rope_v1::Rope payload;
  if (const result_t r = CopyPayload(request, &payload); ZYN_FAILED(r)) return r;
  IncomingCallOutcome outcome;
  // Stands until the handler writes a type of its own, so the header below always has one to
  // carry.
  outcome.outType = defaultOutType;
  // A failure here returns before anything is added to the reply. An error from the stub is
  // different: it travels to the peer inside the response header.
  if (const result_t r = DispatchIncomingCall(call, inCallType, payload.View(), outcome); ZYN_FAILED(r)) return r;
  uint8_t bytes[kResponseHeaderSize];
  StoreResponseHeader(outcome.outType, call.callId, outcome.result, sealed, bytes);
  // The header goes in ahead of the answer. CopyPayload drops any transport header found in the
  // answer, so the reply ends up with just this one.
  if (const result_t added = reply->AddNodeWithData(make_range(static_cast<const uint8_t*>(bytes), sizeof bytes),
                                                    remoting::stream_ids::TransportCallHeader);
      ZYN_FAILED(added)) {
    return added;
  }
  return CopyPayload(outcome.answer.View(), reply);
}

void SessionBase::CloseHandlesOf(const rope_v1::RopeNode& rope) noexcept {
  vector_t<uint8_t> handleBytes;
  if (ZYN_FAILED(rope_v1::ReadStreamToVector(rope, remoting::stream_ids::Handles, &handleBytes))) return;
  // Reads whole 4-byte values and ignores a shorter rest: 10 bytes give the values at 0 and 4, and
  // the loop stops at 8 because 12 > 10. memcpy is used as the bytes carry no alignment promise.
  // The values 0 and 0xFFFFFFFF are passed over.
  for (size_t at = 0; at + 4 <= handleBytes.size(); at += 4) {
    uint32_t value;
    std::memcpy(&value, handleBytes.data() + at, 4);
    if (value != 0xFFFFFFFFu && value != 0) {
      (void)win::CloseHandle(reinterpret_cast<win::HANDLE>(static_cast<uintptr_t>(value)));
    }
  }
}

result_t SessionBase::SendReceive(const uint8_t* data, uint64_t size, vector_t<uint8_t>* reply) noexcept {
  return SendReceiveWithFiles(data, size, nullptr, 0, reply);
}

result_t SessionBase::ProcessIncomingCall(IncomingCallArgs& args) noexcept {
  if (args.result == nullptr || args.outCallType == nullptr || args.request == nullptr || args.reply == nullptr) {
    return eInvalidArgument;
  }
  // Only plain ZynCall requests are handled here. The output fields are untouched on this return,
  // so the caller's default call type still stands.
  if (args.inCallType != static_cast<uint16_t>(CallType::ZynCall)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed args.inCallType == CallType::ZynCall"
                                    << ", call type is not supported: " << static_cast<unsigned>(args.inCallType);
    return eNotSupported;
  }
  objptr_t<remoting::ISendReceiveStub4> stub;
  {
    std::shared_lock<std::shared_mutex> lock(m_sessionLock);
    // The stub is copied so that the call runs without m_sessionLock. A handler may take long, and
    // a close needs that lock in exclusive mode.
    stub = m_sendReceiveStub4;
  }
  if (!stub) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tNo interface ISendReceiveStub - cannot process incoming calls";
    return eInvalidState;
  }
  // From here a Close made by the handler is passed to the transport's pool, because a close on
  // this thread would wait on the call it is part of.
  const ThreadMark mark(this);
  *args.result = stub->SendReceive(args.context, args.request, args.reply);
  *args.outCallType = static_cast<uint16_t>(CallType::ZynCallResponse);
  return sOk;
}

result_t SessionBase::AssignOutgoingCall(OutgoingActiveCall& call) noexcept {
  {
    std::lock_guard<std::mutex> guard(m_callLock);
    if (call.parentCallId != 0) {
      auto it = m_incoming.find(call.parentCallId);
      // The thread must match too: an incoming call is the parent only if the outgoing one is made
      // from the thread that serves it. If not, parentCallId is set to 0 and the call goes out as
      // a top-level one.
      if (it != m_incoming.end() && it->second->threadId == call.threadId) {
        call.OnParentFound(*it->second);
      } else {
        ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tAssignOutgoingCall: cannot find parent call " << call.parentCallId
                                        << " in this session, possibly it belongs to another one";
        call.parentCallId = 0;
      }
    }
    try {
      // The map stores a pointer to the caller's holder, not a copy. On a duplicate id the first
      // call keeps its place and m_registered stays false here, so this holder's destructor does
      // not remove the other's entry.
      if (!m_outgoing.emplace(call.callId, &call).second) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tAssignOutgoingCall: found call duplicate " << call.callId;
        return eUnexpected;
      }
    } catch (...) {
      return eOutOfMemory;
    }
    call.m_registered = true;
  }
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\toutgoing call " << call.callId << "[" << call.parentCallId << "] started";
  return sOk;
}

result_t SessionBase::AssignIncomingCall(IncomingActiveCall& call) noexcept {
  {
    std::lock_guard<std::mutex> guard(m_callLock);
    try {
      if (!m_incoming.emplace(call.callId, &call).second) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tAssignIncomingCall: found call duplicate " << call.callId;
        return eUnexpected;
      }
    } catch (...) {
      return eOutOfMemory;
    }
    call.m_registered = true;
    if (call.parentCallId != 0) {
      auto it = m_outgoing.find(call.parentCallId);
      // Here the parent is one of this side's outgoing calls: the peer, while serving it, calls
      // back. An outgoing call has room for one child; a further one, or one whose parent has
      // finished, runs without a link and nobody waits for it.
      if (it != m_outgoing.end() && it->second->child == nullptr) {
        it->second->child = &call;
        call.parent = it->second;
        ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tincoming call " << call.callId << "[" << call.parentCallId
                                        << "] has been assigned to the parent call";
        // Called with m_callLock held, so the parent cannot leave while the link is being set up,
        // and the hook must not take that lock again.
        call.OnParentAssigned();
      } else if (it != m_outgoing.end()) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tAssignIncomingCall: parent call " << call.parentCallId
                                        << " had child call already, try to continue";
      } else {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tAssignIncomingCall: parent call " << call.parentCallId
                                        << " not found - possibly already finished, try to continue";
      }
    }
  }
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tincoming call " << call.callId << "[" << call.parentCallId << "] started";
  return sOk;
}

// Removes the call and, if the peer's callback is still being served, waits for it. The entry is
// erased under m_callLock first, so no new child can find this parent. The wait runs without the
// lock, since the child needs it in LeaveIncomingCall to unlink itself.
result_t SessionBase::LeaveOutgoingCall(OutgoingActiveCall& call) noexcept {
  uint32_t childId = 0;
  uint64_t childThread = 0;
  {
    std::lock_guard<std::mutex> guard(m_callLock);
    auto it = m_outgoing.find(call.callId);
    // Comparing the pointer as well as the id keeps a holder from removing an entry that another
    // holder registered under the same number.
    if (!call.m_registered || it == m_outgoing.end() || it->second != &call) return eUnexpected;
    m_outgoing.erase(it);
    call.m_registered = false;
    if (call.child != nullptr) {
      // Must run under the lock: the child has to take the same lock before it can notify, so its
      // signal cannot come before the parent is ready to receive it.
      if (const result_t r = call.PrepareWaitingForChild(); ZYN_FAILED(r)) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at call.PrepareWaitingForChild()";
        DetachChild(call);
        return r;
      }
      // Copied for the traces, because the child may finish and vanish as soon as the lock is
      // released.
      childId = call.child->callId;
      childThread = call.child->threadId;
    }
  }
  if (childId != 0) {
    ZYN_TRACE(m_tracer.get(), kInf) << "rmt\toutgoing call " << call.callId << "[" << call.parentCallId
                                    << "] is waiting for child call " << childId << " in thread "
                                    << static_cast<unsigned long long>(childThread);
    const result_t waited = call.WaitForChild();
    // The call goes when this returns: a child still running (the channel
    // does not wait for it, or the wait failed) must not keep pointing at
    // it, or its leave would read the call's gone frame.
    {
      std::lock_guard<std::mutex> guard(m_callLock);
      DetachChild(call);
    }
    if (ZYN_FAILED(waited)) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(waited) << " at call.WaitForChild()";
      return waited;
    }
  }
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\toutgoing call " << call.callId << "[" << call.parentCallId << "] finished";
  return sOk;
}

// The caller holds m_callLock. Both directions are cleared together, so neither holder keeps a
// pointer to one that is about to go. If the child has already left, there is nothing to do.
void SessionBase::DetachChild(OutgoingActiveCall& call) noexcept {
  if (call.child == nullptr) return;
  call.child->parent = nullptr;
  call.child = nullptr;
}

result_t SessionBase::LeaveIncomingCall(IncomingActiveCall& call) noexcept {
  uint32_t parentId = 0;
  uint64_t parentThread = 0;
  {
    std::lock_guard<std::mutex> guard(m_callLock);
    auto it = m_incoming.find(call.callId);
    if (!call.m_registered || it == m_incoming.end() || it->second != &call) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tLeaveIncomingCall: call " << call.callId << " not found";
      return eUnexpected;
    }
    m_incoming.erase(it);
    call.m_registered = false;
    if (call.parent != nullptr) {
      // The parent's ids are saved for the traces before the link is cut, since the parent's frame
      // may be gone once the lock is released.
      parentId = call.parent->callId;
      parentThread = call.parent->threadId;
      call.parent->child = nullptr;
      call.parent = nullptr;
    }
  }
  if (parentId != 0) {
    ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tincoming call " << call.callId << "[" << call.parentCallId
                                    << "] releases now parent call " << parentId << " in thread "
                                    << static_cast<unsigned long long>(parentThread);
    // Sent after the lock is dropped, so the woken parent can take m_callLock straight away. By
    // now call.parent is null. A child that was already detached skips this, having no parent left
    // to wake.
    if (const result_t r = call.NotifyParent(); ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at call.NotifyParent()";
      return r;
    }
  }
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tincoming call " << call.callId << "[" << call.parentCallId << "] finished";
  return sOk;
}

}  // namespace zyn::transport
