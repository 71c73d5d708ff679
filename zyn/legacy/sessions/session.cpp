/*
 * Keeps what the threads working with one legacy peer share: its identity values, the binding, the
 * use count, the service handlers and the calls in progress. A sender enters a use first; closing
 * marks the session, wakes the waiters and then waits until the uses are gone. Calls are
 * registered through scope objects, and an incoming call that names an outgoing one as its parent
 * is linked to it, so that the parent's leave waits for this child. The binding, the call lists
 * and their links are guarded by m_callLock and the handlers by m_handlerLock, while the active
 * incoming call is kept per thread.
 */
#include "zyn/legacy/sessions/session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "platform/win/process/process.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/tls.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/sessions/random.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kWrn = ITracer::tlWRN;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kInf = ITracer::tlINF;
constexpr uint32_t kDbg = ITracer::tlDBG;

std::atomic<uint32_t> g_ownWindowsSession{kWindowsSessionUnknown};
std::atomic<bool> g_crossSessionAllowed{true};
// Two minutes: how long LeaveOutgoingCall waits at most for a child call unless the policy sets
// another limit.
std::atomic<uint32_t> g_childWaitLimitMs{120000};

// The process-wide session counter, started from the random source once.
std::atomic<uint32_t> g_sessionCounter{0};
std::once_flag g_sessionCounterStart;
result_t g_sessionCounterStartResult = sOk;

thread_local uint32_t t_activeIncomingCall = 0;
std::atomic<uint32_t> g_activeCallSlot{win::TLS_OUT_OF_INDEXES};

uint32_t GetActiveCall() noexcept {
  const uint32_t slot = g_activeCallSlot.load(std::memory_order_acquire);
  if (slot == win::TLS_OUT_OF_INDEXES) return t_activeIncomingCall;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(win::TlsGetValue(slot)));
}
void SetActiveCall(uint32_t id) noexcept {
  const uint32_t slot = g_activeCallSlot.load(std::memory_order_acquire);
  if (slot == win::TLS_OUT_OF_INDEXES || !win::TlsSetValue(slot, reinterpret_cast<void*>(uintptr_t{id}))) {
    t_activeIncomingCall = id;
  }
}

}  // namespace

// Ids already stored are not moved when the slot changes, so the slot has to be set before calls
// are served.
void SetActiveCallSlot(uint32_t slot) noexcept { g_activeCallSlot.store(slot, std::memory_order_release); }
uint32_t ActiveCallSlot() noexcept { return g_activeCallSlot.load(std::memory_order_acquire); }

void SessionPolicy::SetOwnWindowsSessionId(uint32_t id) noexcept { g_ownWindowsSession.store(id); }
uint32_t SessionPolicy::OwnWindowsSessionId() noexcept { return g_ownWindowsSession.load(); }
void SessionPolicy::SetCrossSessionCallsAllowed(bool allowed) noexcept { g_crossSessionAllowed.store(allowed); }
bool SessionPolicy::CrossSessionCallsAllowed() noexcept { return g_crossSessionAllowed.load(); }
void SessionPolicy::SetChildWaitLimitMs(uint32_t ms) noexcept { g_childWaitLimitMs.store(ms); }
uint32_t SessionPolicy::ChildWaitLimitMs() noexcept { return g_childWaitLimitMs.load(); }

uint32_t ActiveIncomingCallId() noexcept { return GetActiveCall(); }

// Two failures are told apart: a process that does not exist gives kWindowsSessionNotRetrieved,
// which ValidateSessionId reads as not looked up yet, while any other error gives
// kWindowsSessionUnknown.
uint32_t RetrieveSessionId(uint32_t pid, ITracer* tracer) noexcept {
  uint32_t id = 0;
  if (win::ProcessIdToSessionId(pid, &id)) {
    ZYN_TRACE(tracer, kImp) << "rmt\tRetrieveSessionId: process with PID " << pid << " belong to session " << id;
    return id;
  }
  const uint32_t error = win::GetLastError();
  if (error == win::ERROR_INVALID_PARAMETER) {
    ZYN_TRACE(tracer, kDbg) << "rmt\tRetrieveSessionId: no process with PID " << pid;
    return kWindowsSessionNotRetrieved;
  }
  ZYN_TRACE(tracer, kErr) << "rmt\tRetrieveSessionId: cannot get session ID for process with PID " << pid << ", error "
                          << error;
  return kWindowsSessionUnknown;
}

// Builds an id from a random upper half and a counted lower half. The counter keeps the ids of
// this process apart for 2^32 draws even if random halves repeat. With the counter at 0x10 and a
// random 0xABCD0001 the id is 0xABCD000100000011.
result_t NewOwnSessionId(uint64_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // The start is drawn once. If that fails the failure is kept, and every later call returns it.
  std::call_once(g_sessionCounterStart, [] {
    uint32_t start = 0;
    g_sessionCounterStartResult = DrawSecret32(&start);
    g_sessionCounter.store(start);
  });
  if (ZYN_FAILED(g_sessionCounterStartResult)) return g_sessionCounterStartResult;
  while (true) {
    uint32_t high = 0;
    const result_t r = DrawSecret32(&high);
    if (ZYN_FAILED(r)) return r;
    const uint32_t low = g_sessionCounter.fetch_add(1) + 1;
    const uint64_t id = (uint64_t{high} << 32) | low;
    // Id 0 stands for a call without a session, so the one combination that gives it is drawn
    // again.
    if (id != 0) {
      *out = id;
      return sOk;
    }
  }
}

// --- construction -------------------------------------------------------------

DVSession::DVSession(const RemoteProcessAddress& address, const char* name, ITracer* tracer)
    : m_address(address), m_name(name != nullptr ? name : ""), m_tracer(tracer) {}

// `*out` is written only on success. An id or salt that cannot be drawn fails the creation, but a
// peer process that cannot be opened does not: the handle just stays null. The closing
// ValidateSessionId call is made for its lookup of the peer's Windows session; its verdict is
// ignored here.
result_t DVSession::Create(const RemoteProcessAddress& address, const char* name, ITracer* tracer,
                           objptr_t<DVSession>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  try {
    objptr_t<DVSession> session(new DVSession(address, name, tracer));
    result_t r = NewOwnSessionId(&session->m_ownSessionId);
    uint64_t salt = 0;
    if (ZYN_SUCCEEDED(r)) r = DrawSecret64(&salt);
    if (ZYN_FAILED(r)) return r;
    session->m_ownSalt.store(salt);
    if (address.processId != 0) {
      session->m_peerProcess = win::OpenProcess(win::PROCESS_DUP_HANDLE, false, address.processId);
      if (session->m_peerProcess == nullptr) {
        ZYN_TRACE(tracer, kInf) << "rmt\tDVSession: cannot open remote process, " << win::GetLastError();
      }
    }
    (void)session->ValidateSessionId();
    *out = std::move(session);
    return sOk;
  } catch (...) {
    return ManageException(tracer, "rmt\tDVSession::Create: ");
  }
}

DVSession::~DVSession() {
  for (auto& h : m_handlers) h = nullptr;
  m_binding = nullptr;
  if (m_peerProcess != nullptr) win::CloseHandle(m_peerProcess);
}

// The salt goes first and the id is published after it with release order, so a reader that
// acquires the new id also sees the salt that belongs to it.
void DVSession::SetPeerValues(uint64_t peerSessionId, uint64_t peerSalt) noexcept {
  m_peerSalt.store(peerSalt, std::memory_order_release);
  m_peerSessionId.store(peerSessionId, std::memory_order_release);
}

void DVSession::SetBinding(IDVSessionBinding* binding) noexcept {
  // `keep` is declared before the lock, so after the swap the old binding is released when the
  // lock is already given back. Its release can then run code that takes m_callLock.
  objptr_t<IDVSessionBinding> keep(binding);
  std::lock_guard<std::mutex> lock(m_callLock);
  std::swap(m_binding, keep);
  m_hasBinding.store(binding != nullptr);
}

objptr_t<IDVSessionBinding> DVSession::binding() const noexcept {
  std::lock_guard<std::mutex> lock(m_callLock);
  return m_binding;
}

bool DVSession::IsConnected() const noexcept { return !m_closing.load() && m_hasBinding.load(); }

bool DVSession::TryEnterUse() noexcept {
  // Counted first, checked second. A closer sets m_closing and then reads the count, so either
  // this thread sees the closing and backs out or the closer sees the use and waits for it.
  // Checking first would leave a gap in which both go ahead.
  m_useCount.fetch_add(1);
  if (IsConnected()) return true;
  m_useCount.fetch_sub(1);
  return false;
}

void DVSession::LeaveUse() noexcept { m_useCount.fetch_sub(1); }

// Returns true once the state is outside first..last or the session is closing, false when the
// limit runs out. True therefore does not say that the session is usable; callers have to check
// that again.
bool DVSession::WaitWhileStateIn(uint32_t first, uint32_t last, uint32_t limitMs) noexcept {
  const auto settled = [&] {
    const uint32_t s = m_state.load();
    return s < first || s > last || m_closing.load();
  };
  m_stateWaiters.fetch_add(1);
  bool done;
  {
    std::unique_lock<std::mutex> lock(m_stateLock);
    done = m_stateChanged.wait_for(lock, std::chrono::milliseconds(limitMs), settled);
  }
  m_stateWaiters.fetch_sub(1);
  return done;
}

void DVSession::WakeStateWaitersLocked() noexcept {
  // Taken and given back: a waiter between its look at the state and its
  // wait holds the lock, so the wake cannot fall between the two.
  { std::lock_guard<std::mutex> lock(m_stateLock); }
  m_stateChanged.notify_all();
}

// New uses are refused from here on, and the call returns when the last use is gone, checked every
// 50 ms with no time limit. A thread that still holds a use of this session must not call it,
// since the count would then never reach 0.
void DVSession::WaitForLockedSession() noexcept {
  {
    // Set under m_callLock because LeaveOutgoingCall tests m_closing under this lock before it
    // sleeps; otherwise the wake below could fall between its test and its sleep and be lost.
    std::lock_guard<std::mutex> lock(m_callLock);
    m_closing.store(true);
  }
  m_childLeft.notify_all();
  WakeStateWaiters();
  while (const uint32_t uses = m_useCount.load()) {
    ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tWait for locked session ref = " << uses;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// --- the Windows-session check -----------------------------------------------------

bool DVSession::ValidateSessionId() noexcept {
  const uint32_t own = SessionPolicy::OwnWindowsSessionId();
  if (!IsValidSessionId(own)) return true;
  uint32_t peer = m_peerWindowsSession.load();
  // The peer's id is cached after the first lookup. Only this marker starts a lookup, and since
  // RetrieveSessionId returns it for a missing process, such a peer is looked up again each time.
  if (peer == kWindowsSessionNotRetrieved) {
    if (m_address.processId != 0) {
      peer = RetrieveSessionId(m_address.processId, m_tracer.get());
      ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tValidateSessionId: session " << m_ownSessionId
                                      << " has system session ID " << peer;
    } else {
      peer = kWindowsSessionNotLocal;
      ZYN_TRACE(m_tracer.get(), kImp) << "rmt\tValidateSessionId: session " << m_ownSessionId
                                      << " is not local - it will be always enabled";
    }
    m_peerWindowsSession.store(peer);
  }
  if (SessionPolicy::CrossSessionCallsAllowed()) return true;
  if (peer == kWindowsSessionNotLocal || peer == own) return true;
  if (IsValidSessionId(peer)) {
    ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tValidateSessionId: session " << m_ownSessionId
                                    << " belong to another session - freezed";
  } else {
    ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tValidateSessionId: session " << m_ownSessionId
                                    << " has invalid session ID - freezed";
  }
  return false;
}

// --- service handlers ---------------------------------------------------------------

result_t DVSession::SetServiceHandler(uint16_t type, IDVServiceHandler* handler) noexcept {
  if (type < 0xFFF0 || handler == nullptr) return eInvalidArgument;
  // Attach runs before the lock is taken, so a handler may call back into the session's handler
  // methods from it.
  const result_t r = handler->Attach(static_cast<IDVServiceSession*>(this));
  if (ZYN_FAILED(r)) return r;
  std::lock_guard<std::mutex> lock(m_handlerLock);
  // The 16 types 0xFFF0 to 0xFFFF map to slots 0 to 15, for example 0xFFF3 to slot 3. A filled
  // slot is not replaced: RemoveServiceHandler has to empty it first.
  objptr_t<IDVServiceHandler>& slot = m_handlers[type - 0xFFF0];
  if (slot) return eAlreadyExists;
  slot = objptr_t<IDVServiceHandler>(handler);
  return sOk;
}

result_t DVSession::RemoveServiceHandler(uint16_t type) noexcept {
  if (type < 0xFFF0) return eInvalidArgument;
  objptr_t<IDVServiceHandler> old;
  {
    std::lock_guard<std::mutex> lock(m_handlerLock);
    std::swap(old, m_handlers[type - 0xFFF0]);
  }
  return sOk;  // `old` is released outside the lock
}

result_t DVSession::ProcessRequest(uint16_t type, range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept {
  if (type < 0xFFF0) return eInvalidArgument;
  objptr_t<IDVServiceHandler> handler;
  {
    std::lock_guard<std::mutex> lock(m_handlerLock);
    // This call takes its own reference and runs the handler outside the lock, so the handler may
    // be removed meanwhile and may itself call the handler methods.
    handler = m_handlers[type - 0xFFF0];
  }
  if (!handler) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tDVSession::ProcessRequest has no protocol " << type;
    return eMethodNotFound;
  }
  // The handler's failure is this call's result; nothing here ends the
  // process.
  return handler->ProcessRequest(type, data, out);
}

result_t DVSession::SendServiceRequest(uint16_t type, range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept {
  // Held until the return, so a closing session waits for this request to finish.
  SessionUse use(this);
  if (!use.entered()) return eInvalidState;
  if (!ValidateSessionId()) return eSessionFrozen;
  objptr_t<IDVSessionBinding> b = binding();
  if (!b) return eInvalidState;
  const result_t r = b->SendServiceCall(this, type, data, out);
  return r == eLegacySessionGone ? eInvalidState : r;
}

// --- call tracking ------------------------------------------------------------------

void DVSession::InsertSorted(std::vector<CallInfo*>& calls, CallInfo* call) {
  // Keeps ascending call ids, which the binary search in Find relies on: 5 goes between 3 and 7.
  // Callers hold m_callLock and have ruled out a duplicate id.
  calls.insert(std::lower_bound(calls.begin(), calls.end(), call->callId,
                                [](const CallInfo* c, uint32_t id) { return c->callId < id; }),
               call);
}

std::vector<CallInfo*>::iterator DVSession::Find(std::vector<CallInfo*>& calls, uint32_t callId) noexcept {
  auto it = std::lower_bound(calls.begin(), calls.end(), callId,
                             [](const CallInfo* c, uint32_t id) { return c->callId < id; });
  return it != calls.end() && (*it)->callId == callId ? it : calls.end();
}

uint32_t DVSession::NextCallId() noexcept {
  uint32_t id = m_callIdCounter.fetch_add(1) + 1;
  // 0 means no call, so it is skipped when the counter wraps: after 0xFFFFFFFF the sum is 0 and
  // the second draw gives 1.
  if (id == 0) id = m_callIdCounter.fetch_add(1) + 1;
  return id;
}

// Puts the caller's CallInfo itself into the list, so the object must stay in place until
// LeaveOutgoingCall has taken it out.
result_t DVSession::AssignOutgoingCall(CallInfo* call) noexcept {
  if (!HasFeatures(kFeatureCallTracking)) return eNotSupported;
  const uint32_t parent = GetActiveCall();
  if (parent != 0) {
    ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tAssignOutgoingCall: call " << call->callId << " has a parent " << parent;
  }
  bool parentFound = false;
  try {
    std::lock_guard<std::mutex> lock(m_callLock);
    if (parent != 0) {
      auto it = Find(m_incoming, parent);
      // The active id may belong to a call of another session, so it counts as the parent only if
      // this session has an incoming call with that id on the same thread.
      if (it != m_incoming.end() && (*it)->threadId == call->threadId) {
        call->parentCallId = parent;
        parentFound = true;
      }
    }
    if (Find(m_outgoing, call->callId) != m_outgoing.end()) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tAssignOutgoingCall: found call duplicate " << call->callId;
      return eUnexpected;
    }
    InsertSorted(m_outgoing, call);
  } catch (...) {
    return eOutOfMemory;
  }
  if (parent != 0 && !parentFound) {
    ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tAssignOutgoingCall: cannot find parent call " << parent
                                    << " in this session, possibly it belongs to another one";
  }
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tAssignOutgoingCall: call " << call->callId << " [" << call->parentCallId
                                  << "] started";
  return sOk;
}

result_t DVSession::LeaveOutgoingCall(CallInfo* call) noexcept {
  std::unique_lock<std::mutex> lock(m_callLock);
  auto it = Find(m_outgoing, call->callId);
  if (it == m_outgoing.end() || *it != call) {
    lock.unlock();
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tLeaveOutgoingCall: call " << call->callId << " not found";
    return eUnexpected;
  }
  // Taken out of the list before the wait, so an incoming call that arrives from now on cannot
  // link itself to a call that is ending.
  m_outgoing.erase(it);
  result_t r = sOk;
  if (CallInfo* child = call->link) {
    // Copied under the lock: once it is released the child may leave and its CallInfo may be gone.
    const uint32_t childId = child->callId;
    const uint32_t childThread = child->threadId;
    lock.unlock();
    ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tLeaveOutgoingCall: call " << call->callId << " [" << call->parentCallId
                                    << "] is waiting for child call " << childId << " in thread " << childThread;
    lock.lock();
    // The child's LeaveIncomingCall clears the link; the session's close
    // ends the wait too, and so does the limit: no wait outlives the peer.
    const bool left = m_childLeft.wait_for(lock, std::chrono::milliseconds(SessionPolicy::ChildWaitLimitMs()),
                                           [&] { return call->link == nullptr || m_closing.load(); });
    if (call->link != nullptr) {
      // Given up: the child no longer points at this call, which is about
      // to end.
      call->link->link = nullptr;
      call->link = nullptr;
      // The wait's own result tells the reasons apart: true with the link still set can only come
      // from the closing, false is the limit.
      r = left ? eInvalidState : eTimeout;
    }
    lock.unlock();
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tLeaveOutgoingCall: call " << call->callId
                                      << " stops waiting for child call " << childId << ", result = " << ResultCode(r);
    }
  } else {
    lock.unlock();
  }
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tLeaveOutgoingCall: call " << call->callId << " [" << call->parentCallId
                                  << "] finished";
  return r;
}

// Registers the call, links it to its parent and makes it the thread's active call. A parent that
// is missing or already has a child is only traced, and the call goes on unlinked, so no parent
// waits for it.
result_t DVSession::AssignIncomingCall(CallInfo* call) noexcept {
  if (!HasFeatures(kFeatureCallTracking)) return eNotSupported;
  enum { kNone, kLinked, kHadChild, kNotFound } parentState = kNone;
  try {
    std::lock_guard<std::mutex> lock(m_callLock);
    if (Find(m_incoming, call->callId) != m_incoming.end()) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tAssignIncomingCall: found call duplicate " << call->callId;
      return eUnexpected;
    }
    InsertSorted(m_incoming, call);
    if (call->parentCallId != 0) {
      auto it = Find(m_outgoing, call->parentCallId);
      if (it == m_outgoing.end()) {
        parentState = kNotFound;
      } else if ((*it)->link != nullptr) {
        parentState = kHadChild;
      } else {
        (*it)->link = call;
        call->link = *it;
        parentState = kLinked;
      }
    }
  } catch (...) {
    return eOutOfMemory;
  }
  switch (parentState) {
    case kLinked:
      ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tAssignIncomingCall: call " << call->callId << " [" << call->parentCallId
                                      << "] has been assigned to the parent call";
      break;
    case kHadChild:
      ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tAssignIncomingCall: parent call " << call->parentCallId
                                      << " had child call already, try to continue";
      break;
    case kNotFound:
      ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tAssignIncomingCall: parent call " << call->parentCallId
                                      << " not found - possibly already finished, try to continue";
      break;
    case kNone:
      break;
  }
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tAssignIncomingCall: call " << call->callId << " [" << call->parentCallId
                                  << "] started";
  // Saved so that nested serving on one thread can restore it: with call 5 active, serving 12 sets
  // 12, and leaving 12 brings back 5.
  call->previousActive = GetActiveCall();
  SetActiveCall(call->callId);
  return sOk;
}

// Has to run on the thread that AssignIncomingCall ran on, since it restores that thread's active
// call, and nested calls have to leave in reverse order.
result_t DVSession::LeaveIncomingCall(CallInfo* call) noexcept {
  uint32_t parentId = 0;
  uint32_t parentThread = 0;
  bool released = false;
  {
    std::lock_guard<std::mutex> lock(m_callLock);
    auto it = Find(m_incoming, call->callId);
    if (it == m_incoming.end() || *it != call) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tLeaveIncomingCall: call " << call->callId << " not found";
      return eUnexpected;
    }
    m_incoming.erase(it);
    if (CallInfo* parent = call->link) {
      // Read before the link is cleared: after that, and once the lock is given back, the parent
      // may return and its CallInfo end.
      parentId = parent->callId;
      parentThread = parent->threadId;
      parent->link = nullptr;
      call->link = nullptr;
      released = true;
    }
  }
  if (released) {
    ZYN_TRACE(m_tracer.get(), kInf) << "rmt\tLeaveIncomingCall: call " << call->callId << " [" << call->parentCallId
                                    << "] releases now parent call " << parentId << " in thread " << parentThread;
    m_childLeft.notify_all();
  }
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tLeaveIncomingCall: call " << call->callId << " [" << call->parentCallId
                                  << "] finished";
  SetActiveCall(call->previousActive);
  return sOk;
}

// --- scopes -------------------------------------------------------------------------

result_t OutgoingCallScope::Enter(DVSession* session) noexcept {
  if (session == nullptr || m_session) return eInvalidArgument;
  m_call = CallInfo{};
  m_call.threadId = win::GetCurrentThreadId();
  m_call.callId = session->NextCallId();
  const result_t r = session->AssignOutgoingCall(&m_call);
  // The session is stored only after success, so a scope that failed to enter has nothing to
  // leave. The reference keeps the session alive until Leave.
  if (ZYN_SUCCEEDED(r)) m_session = objptr_t<DVSession>(session);
  return r;
}

result_t OutgoingCallScope::Leave() noexcept {
  if (!m_session) return sOk;
  const result_t r = m_session->LeaveOutgoingCall(&m_call);
  m_session = nullptr;
  return r;
}

result_t IncomingCallScope::Enter(DVSession* session, uint32_t callId, uint32_t parentCallId) noexcept {
  if (session == nullptr || m_session) return eInvalidArgument;
  if (callId == 0) return eNotSupported;
  m_call = CallInfo{};
  m_call.threadId = win::GetCurrentThreadId();
  m_call.callId = callId;
  m_call.parentCallId = parentCallId;
  const result_t r = session->AssignIncomingCall(&m_call);
  if (ZYN_SUCCEEDED(r)) m_session = objptr_t<DVSession>(session);
  return r;
}

result_t IncomingCallScope::Leave() noexcept {
  if (!m_session) return sOk;
  const result_t r = m_session->LeaveIncomingCall(&m_call);
  m_session = nullptr;
  return r;
}

}  // namespace zyn::legacy
