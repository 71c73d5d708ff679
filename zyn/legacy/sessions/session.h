// zyn/legacy/sessions/session.h
//
// `zyn::legacy::DVSession`, one connected legacy peer process: the two secret
// values of each side that the integrity code binds, the peer's process
// handle (for file handles), the agreed feature bits, the calls in flight in
// both directions (so that a call made back into the peer while serving the
// peer's call is known as its child, and an outgoing call does not end while
// its child runs), the Windows-session check, and sixteen service-handler
// slots. The connection code creates, registers, binds and closes sessions.
//
//   objptr_t<DVSession> s;
//   r = DVSession::Create(address, "endpoint", tracer, &s);
//   OutgoingCallScope call;
//   if (ZYN_SUCCEEDED(call.Enter(s.get()))) { ...send with call.info().callId... call.Leave(); }
// Any thread may use a session; see each operation for its locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn::legacy {

class DVSession;

// A peer's session is frozen (another Windows session, cross-session calls
// forbidden).
inline constexpr result_t eSessionFrozen = static_cast<result_t>(0x80020229u);
// What the call procedure reports for a session the peer no longer knows.
inline constexpr result_t eLegacySessionGone = static_cast<result_t>(0x80000240u);
// What the peer answers when the session broke under a call (its server is
// gone).
inline constexpr result_t eLegacySessionBroken = static_cast<result_t>(0x80000241u);

// Windows session ids of a peer as the session keeps them.
inline constexpr uint32_t kWindowsSessionNotRetrieved = 0xFFFFFFFEu;
inline constexpr uint32_t kWindowsSessionNotLocal = 0xFFFFFFFDu;
inline constexpr uint32_t kWindowsSessionUnknown = 0xFFFFFFFFu;
// True for a real session id (below 0xFFFFFFFE).
constexpr bool IsValidSessionId(uint32_t id) noexcept { return id < kWindowsSessionNotRetrieved; }

// Feature bits agreed with a peer.
inline constexpr uint32_t kFeatureMessagesAsType3 = 1u << 0;
inline constexpr uint32_t kFeatureCallTracking = 1u << 1;

// zyn::legacy::RemoteProcessAddress: how a peer is named (process id 0: on
// another machine, named by host).
struct RemoteProcessAddress {
  uint32_t processId = 0;
  char host[32] = {};
  uint8_t instanceIdentifier[16] = {};  // the identity of the peer's interface (what binding uses)
  uint8_t requestIdentifier[16] = {};   // what every request to the peer opens with (the peer checks it)
  uint64_t instanceId = 0;
};

// zyn::legacy::IDVServiceSession (0x8803F0A0): the session as its service
// handlers see it.
struct IDVServiceSession : IObject {
  static constexpr iid_t uuid = 0x8803F0A0u;
  // Slot 3: a service call (type 0xFFF0..0xFFFF) to the peer; its reply in
  // `*out`. eInvalidState when the session is not connected, eSessionFrozen
  // when it is frozen, else the call's result. Any thread.
  [[nodiscard]] virtual result_t SendServiceRequest(uint16_t type, range_t<const uint8_t> data,
                                                    std::vector<uint8_t>* out) noexcept = 0;
};

// zyn::legacy::IDVServiceHandler: what serves one service call type on a
// session.
struct IDVServiceHandler : IObject {
  static constexpr iid_t uuid = 0x3E0A91D4u;
  // Slot 3: the handler is being installed on `session` (borrowed; AddRef to
  // keep). A negative result refuses the installation.
  [[nodiscard]] virtual result_t Attach(IDVServiceSession* session) noexcept = 0;
  // Slot 4: serves one incoming call of `type`; the reply bytes in `*out`.
  // Called on an RPC thread, without the session's locks.
  [[nodiscard]] virtual result_t ProcessRequest(uint16_t type, range_t<const uint8_t> data,
                                                std::vector<uint8_t>* out) noexcept = 0;
};

// zyn::legacy::IDVSession (0x08ED3256): the service-handler slots.
struct IDVSession : IObject {
  static constexpr iid_t uuid = 0x08ED3256u;
  // Slot 3: eInvalidArgument below 0xFFF0 or without a handler; the
  // handler's Attach result when negative; eAlreadyExists when the slot is
  // taken; else the handler is kept (one reference). Any thread.
  [[nodiscard]] virtual result_t SetServiceHandler(uint16_t type, IDVServiceHandler* handler) noexcept = 0;
  // Slot 4: eInvalidArgument below 0xFFF0; releases the slot's handler (0
  // also when it was empty).
  [[nodiscard]] virtual result_t RemoveServiceHandler(uint16_t type) noexcept = 0;
};

// zyn::legacy::IDVSessionBinding: what carries a session's service calls
// to the peer (the binding of the legacy call procedures, set by the
// connection code).
struct IDVSessionBinding : IObject {
  static constexpr iid_t uuid = 0x6B7F0E52u;
  // Slot 3: sends one service call over the older call procedure.
  [[nodiscard]] virtual result_t SendServiceCall(DVSession* session, uint16_t type, range_t<const uint8_t> data,
                                                 std::vector<uint8_t>* out) noexcept = 0;
};

// zyn::legacy::CallInfo: one call in flight; its owner keeps it (on its
// stack) from Assign* to Leave*.
struct CallInfo {
  uint32_t threadId = 0;
  uint32_t callId = 0;
  uint32_t parentCallId = 0;  // 0: none
  // Outgoing: its running child incoming call; incoming: its parent
  // outgoing call. Guarded by the session's call lock.
  CallInfo* link = nullptr;
  // The thread's active incoming call id before AssignIncomingCall.
  uint32_t previousActive = 0;
};

// zyn::legacy::SessionPolicy: what the process decides for every session.
struct SessionPolicy {
  // The process's own Windows session id (invalid: no check).
  static void SetOwnWindowsSessionId(uint32_t id) noexcept;
  static uint32_t OwnWindowsSessionId() noexcept;
  // Whether calls to and from other Windows sessions are allowed (default).
  static void SetCrossSessionCallsAllowed(bool allowed) noexcept;
  static bool CrossSessionCallsAllowed() noexcept;
  // Longest time an outgoing call waits for its nested child after its own
  // reply (default 120 s).
  static void SetChildWaitLimitMs(uint32_t ms) noexcept;
  static uint32_t ChildWaitLimitMs() noexcept;
};

// zyn::legacy::ActiveIncomingCallId(): the id of the incoming call this
// thread serves (0: none).
uint32_t ActiveIncomingCallId() noexcept;

// zyn::legacy::SetActiveCallSlot()
//
// The thread-local slot (win::TlsAlloc) in which call tracking keeps each
// thread's active incoming call; win::TLS_OUT_OF_INDEXES (the default): a
// thread-local variable of the sessions' own. Set by the remote manager
// while no call is being served (a value kept in the old place is not
// carried over).
void SetActiveCallSlot(uint32_t slot) noexcept;
uint32_t ActiveCallSlot() noexcept;

// zyn::legacy::RetrieveSessionId()
//
// The Windows session of process `pid`: its id (traced at 600), 0xFFFFFFFE
// when there is no such process (800), 0xFFFFFFFF on another error (300).
uint32_t RetrieveSessionId(uint32_t pid, ITracer* tracer) noexcept;

// zyn::legacy::NewOwnSessionId()
//
// A session id: the high half from the operating system's random source,
// the low half the process-wide counter (started from that source and
// stepped atomically per session); never 0.
[[nodiscard]] result_t NewOwnSessionId(uint64_t* out) noexcept;

class DVSession final : public ObjectImpl<IDVSession, IDVServiceSession> {
 public:
  // zyn::legacy::DVSession::Create()
  //
  // A new session for the peer at `address` named `name`, traced to
  // `tracer` (may be null): own id and salt drawn (eUnexpected when the
  // random source fails), state 0, features 3, the peer process opened with
  // the right to duplicate handles when the address has a process id, and
  // the peer's Windows session retrieved once. `*out` holds the only
  // reference.
  [[nodiscard]] static result_t Create(const RemoteProcessAddress& address, const char* name, ITracer* tracer,
                                       objptr_t<DVSession>* out) noexcept;

  // IDVSession
  [[nodiscard]] result_t SetServiceHandler(uint16_t type, IDVServiceHandler* handler) noexcept override;
  [[nodiscard]] result_t RemoveServiceHandler(uint16_t type) noexcept override;
  // IDVServiceSession
  [[nodiscard]] result_t SendServiceRequest(uint16_t type, range_t<const uint8_t> data,
                                            std::vector<uint8_t>* out) noexcept override;

  // zyn::legacy::DVSession::ProcessRequest()
  //
  // Serves an incoming service call: eInvalidArgument below 0xFFF0;
  // eMethodNotFound (traced at 300) when no handler has the type; else the
  // handler's result, called outside the locks (a failure is only a result:
  // nothing here ends the process).
  [[nodiscard]] result_t ProcessRequest(uint16_t type, range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept;

  // Values (plain reads after construction unless said otherwise).
  const RemoteProcessAddress& address() const noexcept { return m_address; }
  const std::string& name() const noexcept { return m_name; }
  uint64_t ownSessionId() const noexcept { return m_ownSessionId; }
  uint64_t ownSalt() const noexcept { return m_ownSalt.load(std::memory_order_acquire); }
  // Replaces the own salt (for tests and the connection code's rekeying).
  void SetOwnSalt(uint64_t salt) noexcept { m_ownSalt.store(salt, std::memory_order_release); }
  uint32_t peerProcessId() const noexcept { return m_address.processId; }
  // The peer's values, recorded once by the connection handshake.
  void SetPeerValues(uint64_t peerSessionId, uint64_t peerSalt) noexcept;
  uint64_t peerSessionId() const noexcept { return m_peerSessionId.load(std::memory_order_acquire); }
  uint64_t peerSalt() const noexcept { return m_peerSalt.load(std::memory_order_acquire); }
  // The low 32 bits of the peer session id.
  uint32_t contextValue() const noexcept { return static_cast<uint32_t>(peerSessionId()); }
  // Borrowed: valid while the session lives; null when the peer is not
  // local or could not be opened.
  win::HANDLE peerProcess() const noexcept { return m_peerProcess; }
  ITracer* tracer() const noexcept { return m_tracer.get(); }
  uint32_t legacyCallPermission() const noexcept { return m_permission.load(std::memory_order_acquire); }
  void SetLegacyCallPermission(uint32_t v) noexcept { m_permission.store(v, std::memory_order_release); }

  // Features.
  bool HasFeatures(uint32_t mask) const noexcept { return (m_features.load() & mask) == mask; }
  void RestrictFeatures(uint32_t mask) noexcept { m_features.fetch_and(mask); }
  uint32_t features() const noexcept { return m_features.load(); }

  // State (atomic; the transitions belong to the connection code). A change
  // wakes the waits of WaitWhileStateIn (a lock is taken only when one waits).
  uint32_t state() const noexcept { return m_state.load(); }
  bool CompareExchangeState(uint32_t expected, uint32_t desired) noexcept {
    const bool changed = m_state.compare_exchange_strong(expected, desired);
    if (changed) WakeStateWaiters();
    return changed;
  }
  uint32_t ExchangeState(uint32_t desired) noexcept {
    const uint32_t was = m_state.exchange(desired);
    WakeStateWaiters();
    return was;
  }
  // Waits while the state lies in [first, last] and the session is not
  // closing, at most `limitMs`; true when it left the range or the session
  // is closing. Any thread; not from the thread that would change the state.
  bool WaitWhileStateIn(uint32_t first, uint32_t last, uint32_t limitMs) noexcept;
  bool IsNotEstablished() const noexcept { return state() < 4; }
  bool IsBindFailed() const noexcept { return state() == 6; }

  // The binding that carries calls (one reference; null: not bound).
  void SetBinding(IDVSessionBinding* binding) noexcept;
  objptr_t<IDVSessionBinding> binding() const noexcept;
  // Closing flag clear and a binding present.
  bool IsConnected() const noexcept;
  bool IsClosing() const noexcept { return m_closing.load(); }

  // Uses of the binding: TryEnterUse counts one when IsConnected; LeaveUse
  // ends it.
  bool TryEnterUse() noexcept;
  void LeaveUse() noexcept;

  // zyn::legacy::DVSession::WaitForLockedSession()
  //
  // Closes the session: sets the closing flag, ends every wait of an
  // outgoing call for its child, and waits (tracing at 600 every 50 ms)
  // until no use is left. Not from inside a use on this thread.
  void WaitForLockedSession() noexcept;

  // zyn::legacy::DVSession::ValidateSessionId()
  //
  // Whether the session may be used: true when the process's own Windows
  // session id is not valid, when cross-session calls are allowed, for a
  // peer on another machine, or for a peer in the own Windows session; else
  // false (frozen, traced at 700). Retrieves the peer's session once.
  bool ValidateSessionId() noexcept;
  uint32_t peerWindowsSessionId() const noexcept { return m_peerWindowsSession.load(); }

  // Call tracking (without feature bit 1: eNotSupported, untracked).
  //
  // AssignOutgoingCall: the call's parent is this thread's active incoming
  // call when that belongs to this session and this thread; a call id
  // already outgoing gives eUnexpected.
  [[nodiscard]] result_t AssignOutgoingCall(CallInfo* call) noexcept;
  // LeaveOutgoingCall: removes the call (eUnexpected when unknown); while a
  // nested child call of the peer still runs, waits for it to leave, at
  // most SessionPolicy::ChildWaitLimitMs (eTimeout) and no longer than the
  // session stays open (eInvalidState once closing); 0 otherwise.
  [[nodiscard]] result_t LeaveOutgoingCall(CallInfo* call) noexcept;
  // AssignIncomingCall: the call id already incoming gives eUnexpected; a
  // parent id that names a running outgoing call without a child links
  // both; this thread's active incoming call becomes the call.
  [[nodiscard]] result_t AssignIncomingCall(CallInfo* call) noexcept;
  // LeaveIncomingCall: removes it (eUnexpected when unknown), releases a
  // parent that waits for it, restores this thread's active incoming call.
  [[nodiscard]] result_t LeaveIncomingCall(CallInfo* call) noexcept;
  // The next call id (atomic; 0 skipped).
  uint32_t NextCallId() noexcept;
  // For tests of the wrap: `last` counts as the id given out last.
  void SetCallIdCounterForTesting(uint32_t last) noexcept { m_callIdCounter.store(last); }

 private:
  DVSession(const RemoteProcessAddress& address, const char* name, ITracer* tracer);
  ~DVSession() override;

  static void InsertSorted(std::vector<CallInfo*>& calls, CallInfo* call);
  void WakeStateWaiters() noexcept {
    if (m_stateWaiters.load() != 0) WakeStateWaitersLocked();
  }
  void WakeStateWaitersLocked() noexcept;
  static std::vector<CallInfo*>::iterator Find(std::vector<CallInfo*>& calls, uint32_t callId) noexcept;

  RemoteProcessAddress m_address;
  uint64_t m_ownSessionId = 0;
  std::atomic<uint32_t> m_permission{0};
  std::atomic<uint64_t> m_peerSessionId{0};
  std::atomic<uint64_t> m_peerSalt{0};
  std::atomic<uint64_t> m_ownSalt{0};
  std::atomic<uint32_t> m_state{0};
  // The waits of WaitWhileStateIn: counted before they look at the state,
  // so that a change either is seen or finds them counted and wakes them.
  std::atomic<uint32_t> m_stateWaiters{0};
  std::mutex m_stateLock;
  std::condition_variable m_stateChanged;
  std::atomic<uint32_t> m_useCount{0};
  std::atomic<uint32_t> m_peerWindowsSession{kWindowsSessionNotRetrieved};
  std::string m_name;
  std::atomic<bool> m_closing{false};
  objptr_t<ITracer> m_tracer;
  win::HANDLE m_peerProcess = nullptr;
  std::atomic<uint32_t> m_callIdCounter{0};
  std::atomic<uint32_t> m_features{kFeatureMessagesAsType3 | kFeatureCallTracking};

  // The call lock: the two call lists, the binding, and the waits for
  // children.
  mutable std::mutex m_callLock;
  std::condition_variable m_childLeft;
  std::vector<CallInfo*> m_outgoing;  // sorted by call id
  std::vector<CallInfo*> m_incoming;  // sorted by call id
  objptr_t<IDVSessionBinding> m_binding;
  // Whether m_binding is set (written under the call lock, read without
  // it): a call's state check takes no lock.
  std::atomic<bool> m_hasBinding{false};

  // The handler lock and the slots for types 0xFFF0 + i.
  std::mutex m_handlerLock;
  objptr_t<IDVServiceHandler> m_handlers[16];
};

// zyn::legacy::OutgoingCallScope / IncomingCallScope
//
// One tracked call: Enter assigns it (the outgoing scope takes the next call
// id first; the incoming scope needs the packet's call id, eNotSupported
// without one) and keeps a reference to the session; Leave (or the
// destructor) leaves it and drops the reference.
class OutgoingCallScope {
 public:
  OutgoingCallScope() = default;
  ~OutgoingCallScope() { (void)Leave(); }
  OutgoingCallScope(const OutgoingCallScope&) = delete;
  OutgoingCallScope& operator=(const OutgoingCallScope&) = delete;
  [[nodiscard]] result_t Enter(DVSession* session) noexcept;
  result_t Leave() noexcept;
  const CallInfo& info() const noexcept { return m_call; }

 private:
  objptr_t<DVSession> m_session;
  CallInfo m_call;
};

class IncomingCallScope {
 public:
  IncomingCallScope() = default;
  ~IncomingCallScope() { (void)Leave(); }
  IncomingCallScope(const IncomingCallScope&) = delete;
  IncomingCallScope& operator=(const IncomingCallScope&) = delete;
  [[nodiscard]] result_t Enter(DVSession* session, uint32_t callId, uint32_t parentCallId) noexcept;
  result_t Leave() noexcept;
  const CallInfo& info() const noexcept { return m_call; }

 private:
  objptr_t<DVSession> m_session;
  CallInfo m_call;
};

// zyn::legacy::SessionUse
//
// One use of a session for a call (DVSession::TryEnterUse), ended on every
// way out of the scope; entered() tells whether the session could be used.
class SessionUse {
 public:
  explicit SessionUse(DVSession* session) noexcept : m_session(session), m_entered(session->TryEnterUse()) {}
  ~SessionUse() {
    if (m_entered) m_session->LeaveUse();
  }
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;
  bool entered() const noexcept { return m_entered; }

 private:
  DVSession* m_session;
  bool m_entered;
};

}  // namespace zyn::legacy
