// zyn/transport/session/session_base.h
//
// `SessionBase`: what the ALPC, Windows RPC and TCP sessions (and the tests'
// loopback session) share: identity and salt, the state machine, the connect
// in both directions with the decider of a simultaneous connect, the wait for
// a connect another thread runs, the soft and hard close with rundown
// callbacks, the ORPC connection over the session, the call path down to the
// channel's SendRequest, the dispatch of incoming calls and the registry that
// links parent and child calls across the two processes.
//
//   class MySession : public SessionBase { ... channel slots ... };
//   r = session->ConnectOutgoing(transport);
//   r = session->InitializeORPCConnection();
//
// Thread rules: any thread. Lock order: close lock, session lock, connection
// lock, call lock. No lock is held across a rundown callback, the peer or
// the ORPC connection's stub. Calls are admitted through an in-flight gate
// that a close shuts and drains; a close asked for on a thread that is inside
// a call, an incoming call or a rundown callback of the same session is
// handed to the transport's asynchronous close instead of waiting for itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/threads/interfaces.h"
#include "zyn/transport/common/call_header.h"
#include "zyn/transport/session.h"
#include "zyn/transport/session/interfaces.h"

namespace zyn::transport {

// A connect another thread runs did not end in time (60 s).
inline constexpr result_t eConnectTimeout = static_cast<result_t>(0x80020221u);

// "Newborn" ... "Dead"; other values "Unknown(n)" (written by the stream operator).
const char* SessionStateName(SessionState state) noexcept;
struct SessionStateText {
  uint32_t value;
};
detail::TraceStream& operator<<(detail::TraceStream& s, SessionStateText state) noexcept;

class SessionBase;

// Scope objects of one outgoing or incoming call, registered in the
// session's call registry while they live. Channels derive their call
// classes from them and override the waits.
class OutgoingActiveCall;
class IncomingActiveCall;

class ActiveCallBase {
 public:
  ActiveCallBase(const ActiveCallBase&) = delete;
  ActiveCallBase& operator=(const ActiveCallBase&) = delete;
  uint32_t callId = 0;
  uint32_t parentCallId = 0;
  uint64_t threadId = 0;

 protected:
  ActiveCallBase(SessionBase& session, uint32_t id, uint32_t parent) noexcept;
  ~ActiveCallBase();
  objptr_t<SessionBase> m_session;
  bool m_registered = false;
  friend class SessionBase;
};

class OutgoingActiveCall : public ActiveCallBase {
 public:
  OutgoingActiveCall(SessionBase& session, uint32_t id, uint32_t parent) noexcept
      : ActiveCallBase(session, id, parent) {}
  // Leaves the call if it is still registered.
  virtual ~OutgoingActiveCall();
  virtual result_t PrepareWaitingForChild() noexcept { return sOk; }
  virtual result_t WaitForChild() noexcept { return sOk; }
  virtual void OnParentFound(IncomingActiveCall& /*parent*/) noexcept {}
  IncomingActiveCall* child = nullptr;  // guarded by the session's call lock
};

class IncomingActiveCall : public ActiveCallBase {
 public:
  IncomingActiveCall(SessionBase& session, uint32_t id, uint32_t parent) noexcept
      : ActiveCallBase(session, id, parent) {}
  virtual ~IncomingActiveCall();
  virtual void OnParentAssigned() noexcept {}
  virtual result_t NotifyParent() noexcept { return sOk; }
  OutgoingActiveCall* parent = nullptr;  // guarded by the session's call lock
};

class SessionBase : public ObjectImpl<ITransportSession, ISession, remoting::IIncomingCallSink,
                                      remoting::ITransportConnection, remoting::ITransportRopeConnection, IRunnable> {
 public:
  // The identity of one connection: what the channel's constructor passes.
  SessionBase(IServiceLocator* locator, ITracer* tracer, uint64_t instanceId,
              GetObjectFactoryFn connectionFactory) noexcept;
  ~SessionBase() override;

  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // ICatalogSession / ITransportSession (the base's part).
  void SetSessionId(const SessionIdPair& id) noexcept override;
  uint64_t GetSessionId() noexcept override { return m_sessionId.load(std::memory_order_acquire); }
  uint32_t GetSessionIndex() noexcept override { return m_sessionIndex.load(std::memory_order_acquire); }
  bool IsAlive() noexcept override { return GetState() < SessionState::Disconnecting; }
  const ConnectMessage& GetClientInfo() noexcept override { return m_clientInfo; }
  // The peer's handshake identifiers as one consistent copy: safe on any
  // thread, also while a connect of another thread stores them.
  struct PeerIds {
    uint64_t pid = 0;
    uint64_t sessionId = 0;
    uint64_t salt = 0;
  };
  PeerIds GetPeerIds() const noexcept;
  result_t ConnectIncoming(CommonTransport* transport, const ConnectMessage& in, ConnectMessage* out) noexcept override;
  result_t ConnectOutgoing(CommonTransport* transport) noexcept override;
  // Soft close (also IIncomingCallSink slot 5).
  result_t Close() noexcept override;
  result_t CancelPendingCalls() noexcept override { return sOk; }
  result_t FillConnectMessage(CommonTransport*, const ConnectMessage&, ConnectMessage*) noexcept override {
    return sOk;
  }

  // ISession.
  result_t AddRundownCallback(ISessionRundownCallback* callback) noexcept override;
  result_t RemoveRundownCallback(ISessionRundownCallback* callback) noexcept override;
  // The peer's process id as its ConnectMessage gave it (channels may override).
  result_t GetPeerProcessId(anyptr_t* out) noexcept override;
  result_t SetServiceLocatorForRemoteSide(IServiceLocator* locator) noexcept override;
  result_t GetRemoteServiceLocator(IServiceLocator** out) noexcept override;
  result_t CloseAsync(ISessionRundownCallback* callback) noexcept override;

  // IIncomingCallSink.
  result_t SetSendReceiveStub(remoting::ISendReceiveStub2* stub) noexcept override;
  result_t SendReceive(const uint8_t* data, uint64_t size, vector_t<uint8_t>* reply) noexcept override;
  // ITransportConnection: the request with file handles; handles that come
  // back with the reply are closed.
  result_t SendReceiveWithFiles(const uint8_t* data, uint64_t size, const uint32_t* handles, uint32_t count,
                                vector_t<uint8_t>* reply) noexcept override;
  // ITransportRopeConnection (ISessionCall::Call).
  result_t SendReceive(const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept override;
  // IRunnable (ISessionCloser): the hard close.
  result_t Run(uint64_t context) override;

  // The call path: admitted while Connected or Disconnecting (a call made
  // while connecting waits for the connect to end); eInvalidState otherwise.
  [[nodiscard]] result_t Call(const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept;
  // One incoming call from the channel: dispatched to the ORPC connection's
  // stub; the call's own result travels in *args.result.
  [[nodiscard]] result_t ProcessIncomingCall(IncomingCallArgs& args) noexcept;

  // The call registry (used by the channels' call holders).
  [[nodiscard]] result_t AssignOutgoingCall(OutgoingActiveCall& call) noexcept;
  [[nodiscard]] result_t LeaveOutgoingCall(OutgoingActiveCall& call) noexcept;
  [[nodiscard]] result_t AssignIncomingCall(IncomingActiveCall& call) noexcept;
  [[nodiscard]] result_t LeaveIncomingCall(IncomingActiveCall& call) noexcept;
  // The next call id of an outgoing request (0 skipped).
  uint32_t NextCallId() noexcept;
  // The incoming call this thread serves on `session` (0: none); the
  // channel sets it while it dispatches and restores it afterwards.
  static uint32_t& ActiveIncomingCallId() noexcept;

  // Copies the payload of `from` into `to`: every range except the call
  // header stream and the streams in `alsoDropped`; empty ranges are left
  // out, skip markers are kept as skip nodes unless `keepSkipMarkers` is
  // false. The first failure of the rope is returned.
  [[nodiscard]] static result_t CopyPayload(const rope_v1::RopeNode& from, rope_v1::Rope* to,
                                            std::span<const uint32_t> alsoDropped = {},
                                            bool keepSkipMarkers = true) noexcept;

  // What one dispatched incoming call produced: the answer's payload, the
  // call's own result and the reply's call type (the caller sets the
  // transport's default before the dispatch).
  struct IncomingCallOutcome {
    rope_v1::Rope answer;
    result_t result = eUnexpected;
    uint16_t outType = 0;
  };
  // Dispatches `payload` of the registered incoming `call` to
  // ProcessIncomingCall with this thread's ActiveIncomingCallId set to the
  // call's id (restored afterwards); ProcessIncomingCall's failure is returned.
  // `callContext` (borrowed, may be null) is what the stub's call context
  // answers beyond the connection (the channel's ICallImpersonation).
  [[nodiscard]] result_t DispatchIncomingCall(IncomingActiveCall& call, uint16_t inCallType,
                                              const rope_v1::RopeNode& payload, IncomingCallOutcome& out,
                                              IObject* callContext = nullptr) noexcept;
  // The reply's header bytes: sealed, it names the
  // peer's session and the call and carries the integrity code; unsealed,
  // session id, call id and code are zero (the binding carries them).
  void StoreResponseHeader(uint16_t callType, uint32_t callId, result_t result, bool sealed,
                           uint8_t (&bytes)[kResponseHeaderSize]) noexcept;
  // The whole receiving half of one registered incoming call: the payload of
  // `request` copied, dispatched, and the reply (header, then the answer's
  // payload) appended to `reply`; the header carries the out type the stub
  // chose, `defaultOutType` when it chose none.
  [[nodiscard]] result_t ServeIncomingCall(IncomingActiveCall& call, uint16_t inCallType,
                                           const rope_v1::RopeNode& request, uint16_t defaultOutType, bool sealed,
                                           rope_v1::Rope* reply) noexcept;

  // Closes every file handle of stream Handles under `rope` (values of this
  // process; 0 and all ones are empty slots): what a reply brought that no
  // caller takes over.
  static void CloseHandlesOf(const rope_v1::RopeNode& rope) noexcept;

  // Creates the ORPC connection over this session (once) and installs the
  // session's sensitive-data transformator on it.
  [[nodiscard]] result_t InitializeORPCConnection() noexcept;
  // For channels whose ORPC connection runs on its own road (the TCP
  // transport's socket connections): makes `connection` the session's ORPC
  // connection when it has none (0), else changes nothing (sFalse).
  [[nodiscard]] result_t AdoptORPCConnection(remoting::IORPCConnection* connection) noexcept;
  // The session's ORPC connection (a reference), or null.
  objptr_t<remoting::IORPCConnection> GetORPCConnection() noexcept;

  SessionState GetState() const noexcept { return static_cast<SessionState>(m_state.load(std::memory_order_acquire)); }
  // One compare-and-exchange; the previous state.
  SessionState ChangeState(SessionState next, SessionState expected) noexcept;
  // An exchange; the previous state.
  SessionState ForceState(SessionState next) noexcept;
  // False once a close has shut the call gate (calls are refused from then on).
  bool IsAdmittingCalls() noexcept;
  uint64_t GetInstanceId() const noexcept { return m_instanceId; }
  uint64_t GetSalt() const noexcept { return m_salt; }
  ITracer* GetTracer() const noexcept { return m_tracer.get(); }
  IServiceLocator* GetServiceLocator() const noexcept { return m_locator.get(); }

 protected:
  // Hard (from the closer task) or soft.
  result_t CloseSession(bool hard) noexcept;
  result_t OutServiceConnect(CommonTransport* transport) noexcept;
  result_t WaitForConnection() noexcept;
  result_t FinalizeSuccessfulIncomingConnect(CommonTransport* transport, const ConnectMessage& in,
                                             ConnectMessage* out) noexcept;
  result_t NotifyRemoteClosing() noexcept;
  result_t SetSensitiveDataTransformator() noexcept;
  // True when this thread is inside a call, an incoming call, a rundown
  // callback or the close of this session.
  bool BusyOnThisThread() const noexcept;

 private:
  class ThreadMark;
  void WaitUntilDead() noexcept;
  // Unlinks `call` and its child incoming call (under m_callLock).
  static void DetachChild(OutgoingActiveCall& call) noexcept;

  objptr_t<IServiceLocator> m_locator;
  objptr_t<ITracer> m_tracer;
  const uint64_t m_instanceId;
  const uint64_t m_salt;
  const GetObjectFactoryFn m_connectionFactory;
  std::atomic<uint64_t> m_sessionId{0};
  std::atomic<uint32_t> m_sessionIndex{0};

  std::shared_mutex m_closeLock;  // guards m_rundown
  std::vector<objptr_t<ISessionRundownCallback>> m_rundown;
  std::shared_mutex m_sessionLock;     // connect and close steps, m_sendReceiveStub4
  std::shared_mutex m_connectionLock;  // m_orpcConnection
  objptr_t<remoting::IORPCConnection> m_orpcConnection;
  objptr_t<remoting::ISendReceiveStub4> m_sendReceiveStub4;
  ConnectMessage m_clientInfo;     // written under m_clientInfoLock
  mutable std::mutex m_clientInfoLock;  // a leaf lock

  std::mutex m_callLock;  // the registry
  std::map<uint32_t, OutgoingActiveCall*> m_outgoing;
  std::map<uint32_t, IncomingActiveCall*> m_incoming;

  std::atomic<uint32_t> m_state{0};
  std::mutex m_stateMutex;  // with m_stateChanged: waits for a state change
  std::condition_variable m_stateChanged;
  std::atomic<uint32_t> m_callCounter{0};
  std::atomic<uint32_t> m_closing{0};

  // The in-flight gate of calls.
  std::mutex m_gateMutex;
  std::condition_variable m_gateDrained;
  uint32_t m_inFlight = 0;
  bool m_gateClosed = false;
};

}  // namespace zyn::transport
