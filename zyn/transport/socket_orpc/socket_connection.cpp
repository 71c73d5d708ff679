// zyn/transport/socket_orpc/socket_connection.cpp
//
// The socket transport connection and its receiving half, the call flow
// manager: frames out and in, waiting callers, nested requests, incoming
// calls, statistics; and CreateORPCConnection.
#include "zyn/transport/socket_orpc/socket_connection.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/sync/tls.h"
#include "zyn/base/exception.h"
#include "zyn/base/itracer.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/connection/connection.h"
#include "zyn/transport/socket/socket_info.h"

namespace zyn::socket_orpc {
namespace {

using remoting::CallStatistics;
using remoting::eCallFailed;
using remoting::eDisconnected;
using remoting::kRemotingFacility;
namespace counters = remoting::call_counters;

// The call timed out.
inline constexpr result_t eCallTimeout = static_cast<result_t>(0x80020221u);

// Carries calls over one socket channel in both directions. An outgoing call registers a waiter,
// sends a request frame and is completed by call id when the answer is received; an incoming
// request goes through the call dispatcher or a waiting caller to the stub, and its reply or error
// goes back as a frame. The connection owns sending and the dispatcher, while the manager owns the
// frame reader, the pending list and the connection's reference count. The connection holds a
// reference to the manager, the manager only a bare pointer back, so the two form no cycle.
class SocketTransportConnection;
class CallFlowManager;

struct HexAddress {
  const void* p;
};
// Switches the stream back to decimal, so numbers written after the address are not printed in
// hex.
template <typename S>
S& operator<<(S& s, HexAddress a) {
  return s << "0x" << zyn::fmt::hex << reinterpret_cast<uintptr_t>(a.p) << zyn::fmt::dec;
}

// ---------------------------------------------------------------------------
// The process-wide slot of the requests each thread is serving.

struct ServedEntry {
  // One link in a thread's chain of requests being served. The entries live in the frames of
  // Execute, the innermost first, and previous leads to the request that was already being served
  // on the same thread.
  uint64_t callId;
  const void* connection;
  ServedEntry* previous;
};

// Shares one TLS index among the connections that allow nested calls: Acquire counts them and the
// last Release frees the index. With two such connections, destroying one leaves m_users at 1 and
// the index in place.
class NestedCallSlot {
 public:
  static NestedCallSlot& Get() noexcept {
    static NestedCallSlot slot;
    return slot;
  }
  // A user more; the index is allocated by the first. A failed allocation
  // is returned, never thrown.
  result_t Acquire() noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_index == win::TLS_OUT_OF_INDEXES) {
      const uint32_t index = win::TlsAlloc();
      if (index == win::TLS_OUT_OF_INDEXES) {
        // Should the last error convert to a success code, eInsufficientResources is returned
        // instead, so a failed allocation cannot look like success.
        const result_t r = Win32ErrorToResult(win::GetLastError());
        return ZYN_FAILED(r) ? r : eInsufficientResources;
      }
      m_index = index;
    }
    ++m_users;
    return sOk;
  }
  void Release() noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns while other users remain, and does nothing when the count is already 0, which keeps
    // the unsigned count from wrapping.
    if (m_users == 0 || --m_users != 0) return;
    (void)win::TlsFree(m_index);
    m_index = win::TLS_OUT_OF_INDEXES;
  }
  // Gives TLS_OUT_OF_INDEXES when there are no users. A connection with m_nestedSlot set is itself
  // a user, so the index it gets here is an allocated one.
  uint32_t Index() noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_index;
  }

 private:
  std::mutex m_lock;
  uint32_t m_index = win::TLS_OUT_OF_INDEXES;
  uint32_t m_users = 0;
};

// ---------------------------------------------------------------------------
// Waiters of outgoing calls.

class IncomingSocketCall;

// One entry of the pending list, matched to answers by callId. Completion follows removal from the
// list under the manager's lock, so a reply, a cancel and a close that race for one call complete
// it just once.
struct PendingWaiter {
  uint64_t callId = 0;
  virtual ~PendingWaiter() = default;
  // Once: false when already done. Called with the manager's lock held.
  virtual bool Complete(result_t status, vector_t<uint8_t>& payload) noexcept = 0;
  // The default refuses, so a nested request aimed at an asynchronous call is answered with
  // eInvalidState.
  virtual bool HandOverNested(IncomingSocketCall*) noexcept { return false; }
  // A waiter on the caller's stack is completed under the manager's lock
  // (so that a timed-out caller can take it off the list safely); an
  // asynchronous one after the lock.
  virtual bool Async() const noexcept { return false; }
};

// The waiting caller of one outgoing call, on its stack. It is completed
// and handed nested requests only under the manager's lock while it is on
// the pending list, and it sleeps on one word: the completer sets the word
// and wakes the caller through the system after the last write to the
// waiter, so the caller runs on at once (never into a lock its waker still
// holds) and may be gone by the time the wake-up is made (a wake-up of a
// word that no one sleeps on does nothing; the sleepers look again).
class CallWaiter final : public PendingWaiter {
 public:
  static constexpr uint32_t kDone = 1;
  static constexpr uint32_t kNested = 2;

  explicit CallWaiter(vector_t<uint8_t>* reply) noexcept : m_reply(reply) {}
  bool Complete(result_t status, vector_t<uint8_t>& payload) noexcept override;
  bool HandOverNested(IncomingSocketCall* call) noexcept override;
  // Sleeps while the word is `seen`, at most `timeoutMs` (0: no limit);
  // false at the limit.
  bool Sleep(uint32_t seen, uint32_t timeoutMs) noexcept;
  // The nested request handed over, if any (one reference).
  IncomingSocketCall* TakeNested() noexcept;

  std::atomic<uint32_t> word{0};  // kDone | kNested
  result_t status = sOk;          // written before kDone

 private:
  void Signal(uint32_t bits) noexcept;

  std::mutex m_lock;
  IncomingSocketCall* m_nested = nullptr;  // one reference; guarded by m_lock
  vector_t<uint8_t>* m_reply;
};

// The heap-allocated waiter of an asynchronous call. Nobody sleeps on it: its completion is posted
// as a CompletionTask, or run in place when posting fails.
class AsyncCallWaiter final : public PendingWaiter {
 public:
  AsyncCallWaiter(remoting::IAsyncCallCompletion* completion, vector_t<uint8_t>* replyBytes,
                  CallFlowManager* manager) noexcept
      : m_completion(completion), m_replyBytes(replyBytes), m_manager(manager) {}
  // Completed outside the manager's lock (it is off the list by then), and
  // deletes itself.
  bool Complete(result_t status, vector_t<uint8_t>& payload) noexcept override;
  bool Async() const noexcept override { return true; }

 private:
  objptr_t<remoting::IAsyncCallCompletion> m_completion;
  // Belongs to the caller of SendAsync and must live until the completion has run, because the
  // completion task reads the reply from it.
  vector_t<uint8_t>* m_replyBytes;
  CallFlowManager* m_manager;  // outlives its pending calls
};

// ---------------------------------------------------------------------------

class CallFlowManager final : public sockets::ISocketChannelHandler {
 public:
  explicit CallFlowManager(ITracer* tracer, uint32_t maxPayload) noexcept : m_tracer(tracer), m_reader(maxPayload) {
    AddRefObject(m_tracer);
  }

  uint32_t AddRef() noexcept override { return m_refs.fetch_add(1) + 1; }
  uint32_t Release() noexcept override {
    const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    if (iid != 0 && iid != 0xB7E52C4Fu) return eNoInterface;
    AddRef();
    *out = static_cast<sockets::ISocketChannelHandler*>(this);
    return sOk;
  }
  result_t OnReceived(range_t<const uint8_t> bytes) noexcept override;
  void OnClosed(uint32_t reason) noexcept override { FailAllPending(reason); }

  // The connection's strong count lives here.
  void Link(SocketTransportConnection* connection) noexcept { m_connection = connection; }
  uint32_t ConnectionAddRef() noexcept { return m_connectionRefs.fetch_add(1) + 1; }
  uint32_t ConnectionRelease() noexcept;
  // The connection with a reference, or null once it is gone.
  SocketTransportConnection* LockConnection() noexcept;

  void SetStub(remoting::ISendReceiveStub2* stub) noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    // The new stub gets its reference before the old one is released, so setting the same stub
    // again cannot drop its last reference in between.
    AddRefObject(stub);
    ReleaseObject(m_stub);
    m_stub = stub;
  }
  // Hands out a counted reference, so the stub can be called after the lock is released, even if
  // SetStub replaces it meanwhile.
  objptr_t<remoting::ISendReceiveStub2> Stub() noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    return objptr_t<remoting::ISendReceiveStub2>(m_stub);
  }

  // eDisconnected once closed.
  result_t AddPending(PendingWaiter* waiter) noexcept {
    std::lock_guard<std::mutex> guard(m_lock);
    // FailAllPending sets the flag and empties the list under this same lock, so a waiter is
    // either failed there or refused here. None can slip in later and wait for a reply that will
    // not come.
    if (m_closed) return eDisconnected;
    try {
      m_pending.push_back(waiter);
    } catch (...) {
      return eOutOfMemory;
    }
    return sOk;
  }
  // False when it was no longer listed (completed meanwhile).
  bool RemovePending(PendingWaiter* waiter) noexcept {
    // For a synchronous waiter, false also means that it has already been completed, since its
    // removal and its completion happen under one hold of this lock. SendReceive relies on that
    // when a timeout and a reply meet.
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = std::find(m_pending.begin(), m_pending.end(), waiter);
    if (it == m_pending.end()) return false;
    m_pending.erase(it);
    return true;
  }
  // Completes the first waiter of `callId`; false when none waits.
  bool CompleteCall(uint64_t callId, result_t status, vector_t<uint8_t>& payload) noexcept {
    // The search and the removal are done under the lock in both cases. A synchronous waiter is
    // also completed under it; an asynchronous one is set aside, because its completion may run
    // the user's callback in place, and that could call back into this manager and need the lock
    // again.
    PendingWaiter* async = nullptr;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto it = m_pending.begin();
      while (it != m_pending.end() && (*it)->callId != callId) ++it;
      if (it == m_pending.end()) return false;
      PendingWaiter* waiter = *it;
      m_pending.erase(it);
      if (!waiter->Async()) return waiter->Complete(status, payload);
      async = waiter;
    }
    return async->Complete(status, payload);
  }
  void FailAllPending(uint32_t reason) noexcept;
  void Execute(IncomingSocketCall* call) noexcept;
  CallStatistics& Statistics() noexcept { return m_statistics; }
  ITracer* Tracer() const noexcept { return m_tracer; }

 private:
  ~CallFlowManager() {
    ReleaseObject(m_stub);
    ReleaseObject(m_tracer);
  }
  result_t Act(const FrameHeader& header, vector_t<uint8_t>& payload) noexcept;
  void SendError(SocketTransportConnection* connection, uint64_t callId, result_t status) noexcept;

  std::atomic<uint32_t> m_refs{1};
  // A pointer without a reference. LockConnection hands it out only while m_connectionRefs is
  // above 0, and the release that brings the count to 0 uses it for the destruction.
  SocketTransportConnection* m_connection = nullptr;
  // The connection's strong count, which starts with the creator's reference. It is kept here
  // because the manager may outlive the connection: a late frame can still read the count and find
  // 0.
  std::atomic<uint32_t> m_connectionRefs{1};
  ITracer* m_tracer;
  FrameReader m_reader;  // the receiving thread's only
  std::mutex m_lock;     // over the pending list, the closed flag and the stub pointer
  std::vector<PendingWaiter*> m_pending;
  // Set by FailAllPending and not cleared again; a closed connection does not reopen.
  bool m_closed = false;
  remoting::ISendReceiveStub2* m_stub = nullptr;  // one reference
  CallStatistics m_statistics;
};

// One received request, run on a dispatcher thread or a waiting caller's.
class IncomingSocketCall final : public ObjectImpl<IRunnable> {
 public:
  IncomingSocketCall(CallFlowManager* manager, const FrameHeader& header, vector_t<uint8_t>&& payload) noexcept
      : header(header), m_manager(manager), m_received(CallStatistics::TickCount()) {
    // The parameter hides the member, so this-> is needed; the swap takes over the buffer without
    // copying its bytes.
    this->payload.swap(payload);
    manager->Statistics().Started(counters::kTransportStarted);
  }
  // A call dropped without running, such as one the dispatcher refused, is counted as finished
  // here, so the started and finished counts stay in balance.
  ~IncomingSocketCall() override { Sample(); }

  result_t Run(uint64_t) override {
    // Sampled before Execute, so the recorded time is the wait from receipt to the start of the
    // run, not the run itself. A request received at tick 100 and started at tick 130 is recorded
    // as 30.
    Sample();
    m_manager->Execute(this);
    return sOk;
  }

  FrameHeader header;
  vector_t<uint8_t> payload;

 private:
  void Sample() noexcept {
    // The exchange lets the first of Run and the destructor do the counting; the other finds true
    // and leaves.
    if (m_sampled.exchange(true)) return;
    m_manager->Statistics().Finished(counters::kTransportFinished, counters::kTransportTime,
                                     CallStatistics::TickCount() - m_received);
  }
  objptr_t<CallFlowManager> m_manager;
  uint64_t m_received;
  std::atomic<bool> m_sampled{false};
};

bool CallWaiter::Complete(result_t completed, vector_t<uint8_t>& payload) noexcept {
  // Status and reply are written before kDone is set, and the release order of that write makes
  // them visible to the caller, which reads the word with acquire. A failed call leaves the reply
  // buffer as it was.
  if ((word.load(std::memory_order_acquire) & kDone) != 0) return false;
  status = completed;
  if (ZYN_SUCCEEDED(completed) && m_reply != nullptr) m_reply->swap(payload);
  Signal(kDone);  // the caller may return from here on
  return true;
}

bool CallWaiter::HandOverNested(IncomingSocketCall* call) noexcept {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // There is room for one nested request at a time. A second one that arrives before the caller
    // has taken the first is refused, as is one for a call already done, and the manager then
    // answers the peer with an error.
    if ((word.load(std::memory_order_acquire) & kDone) != 0 || m_nested != nullptr) return false;
    // This reference belongs to m_nested and passes to whoever calls TakeNested, who must release
    // it.
    call->AddRef();
    m_nested = call;
  }
  Signal(kNested);
  return true;
}

IncomingSocketCall* CallWaiter::TakeNested() noexcept {
  // The bit is cleared before the pointer is taken. The other way round, a request handed over
  // between the two steps would have its bit wiped, and the caller would sleep on with the request
  // unserved.
  word.fetch_and(~kNested, std::memory_order_acq_rel);
  std::lock_guard<std::mutex> guard(m_lock);
  return std::exchange(m_nested, nullptr);
}

void CallWaiter::Signal(uint32_t bits) noexcept {
  std::atomic<uint32_t>* const at = &word;
  at->fetch_or(bits, std::memory_order_acq_rel);
  // Only the word's address from here on: the waiter may be gone.
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(at), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool CallWaiter::Sleep(uint32_t seen, uint32_t timeoutMs) noexcept {
  // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500000000 ns.
  timespec limit{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
  // The kernel sleeps only if the word still equals seen. A bit set between the caller's load and
  // this call therefore makes it return at once, and no wake-up is lost.
  const long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
                           timeoutMs != 0 ? &limit : nullptr, nullptr, 0);
  // Only the time limit gives false. A wake-up, an interrupted sleep or a changed word gives true,
  // and SendReceive then looks at the word again.
  return !(r != 0 && errno == ETIMEDOUT);
}

// ---------------------------------------------------------------------------

class SocketTransportConnection final : public remoting::IIncomingCallSink,
                                        public remoting::IAsyncTransportConnection,
                                        public remoting::ITransportConnection,
                                        public remoting::IConnectionInfoProvider,
                                        public remoting::IConnectionStatistics,
                                        public remoting::ITransportPassThrough {
 public:
  SocketTransportConnection(IServiceLocator* locator, CallFlowManager* manager) noexcept
      : m_locator(locator), m_manager(manager) {
    AddRefObject(m_locator);
    // A null locator is accepted; the connection then works without a tracer.
    if (m_locator != nullptr) (void)m_locator->GetInterface(ITracer::uuid, 0, reinterpret_cast<void**>(&m_tracer));
    m_manager->AddRef();
    m_manager->Link(this);
    detail::IncrementLiveObjects();
  }
  ~SocketTransportConnection() {
    // The dispatcher stops first, while the manager, the channel slot and the nested-call slot
    // that its calls use are still there.
    if (m_dispatcher) m_dispatcher->Stop();
    m_dispatcher.reset();
    (void)m_channel.Detach();
    // Released only if Init acquired it, so a connection that failed halfway through Init does not
    // take away another connection's use.
    if (m_nestedSlot) NestedCallSlot::Get().Release();
    ReleaseObject(m_tracer);
    ReleaseObject(m_locator);
    detail::DecrementLiveObjects();
  }
  // The last Release of the count in the manager.
  void Destroy() noexcept {
    // The pointer is saved because no member may be read after the delete. The manager is released
    // last, since the destructor's work, stopping the dispatcher among it, may still need it.
    CallFlowManager* manager = m_manager;
    delete this;
    manager->Release();
  }
  // The last Release inside a call: Destroy on a thread of the thread
  // manager, or on a thread of its own when the manager cannot take it.
  void DestroyElsewhere() noexcept;

  uint32_t AddRef() noexcept override { return m_manager->ConnectionAddRef(); }
  uint32_t Release() noexcept override { return m_manager->ConnectionRelease(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    switch (iid) {
      case 0:
      case remoting::IIncomingCallSink::uuid:
        *out = static_cast<remoting::IIncomingCallSink*>(this);
        break;
      case remoting::IAsyncTransportConnection::uuid:
        *out = static_cast<remoting::IAsyncTransportConnection*>(this);
        break;
      case remoting::ITransportConnection::uuid:
        *out = static_cast<remoting::ITransportConnection*>(this);
        break;
      case remoting::IConnectionInfoProvider::uuid:
        *out = static_cast<remoting::IConnectionInfoProvider*>(this);
        break;
      case remoting::IConnectionStatistics::uuid:
        *out = static_cast<remoting::IConnectionStatistics*>(this);
        break;
      case remoting::ITransportPassThrough::uuid:
        // Offered only if the dispatcher reported its limits during Init; otherwise the
        // pass-through calls would have nothing to work on.
        if (!m_limits) return eNoInterface;
        *out = static_cast<remoting::ITransportPassThrough*>(this);
        break;
      default:
        return eNoInterface;
    }
    AddRef();
    return sOk;
  }

  result_t Init(sockets::ISocketChannel* channel, IThreadPool* executor, const SocketConnectionOptions& o) noexcept {
    if (channel == nullptr) return eInvalidArgument;
    // With nestedCalls set, no executor and a count of 1, the count is raised to 2. A count of 4
    // stays 4, and a given executor leaves the setting as it is.
    uint32_t threads = o.threads;
    // A request that calls back must never run on the receiving thread: it
    // would wait there for a reply only that thread can read.
    if (o.nestedCalls && executor == nullptr && threads < 2) threads = 2;
    if (const result_t r = CreateCallDispatcher(m_locator, executor, threads, o.queueLength, m_dispatcher);
        ZYN_FAILED(r)) {
      return r;
    }
    CallLimits limits;
    m_limits = m_dispatcher->GetLimits(&limits) == sOk;
    if (o.nestedCalls) {
      if (const result_t r = NestedCallSlot::Get().Acquire(); ZYN_FAILED(r)) return r;
      // Set only after Acquire has succeeded, because the destructor goes by this flag when it
      // gives the use back.
      m_nestedSlot = true;
    }
    m_callTimeout = o.callTimeoutMs;
    m_threshold = o.sendThreshold;
    // eUnexpected is passed on as it is; other failures of the slot are reported as eInvalidState.
    if (const result_t r = m_channel.Set(channel); ZYN_FAILED(r)) return r == eUnexpected ? eUnexpected : eInvalidState;
    ZYN_TRACE(m_tracer, ITracer::tlINF) << "New transport connection " << HexAddress{this} << " established with "
                                        << FormatAddresses(channel);
    return sOk;
  }

  // IIncomingCallSink
  result_t SetSendReceiveStub(remoting::ISendReceiveStub2* stub) noexcept override {
    if (stub == nullptr) return eInvalidArgument;
    // The stub is stored before the handler is set. From SetHandler on, requests can arrive, and
    // Execute answers a request that finds no stub with eNotInitialized.
    m_manager->SetStub(stub);
    objptr_t<sockets::ISocketChannel> channel = m_channel.Use();
    if (!channel) return eNotInitialized;
    if (const result_t r = channel->SetHandler(m_manager); ZYN_FAILED(r)) return r;
    if (m_nestedSlot) {
      uint8_t header[kHeaderSize];
      // Announces nested calls to the peer: type 5, call id 0, length 4, then the level 2 as
      // payload, 20 bytes in all. The receiving side stores the level in Act; before that it sends
      // its calls as plain requests.
      WriteHeader(FrameHeader{kPeerLevel, 0, 4}, header);
      uint8_t level[4];
      remoting::wire::StoreU32(level, kNestedLevel);
      const range_t<const uint8_t> parts[] = {{header, header + kHeaderSize}, {level, level + 4}};
      return SendFrame(parts, 2);
    }
    return sOk;
  }
  result_t SendReceive(const uint8_t* data, uint64_t size, vector_t<uint8_t>* reply) noexcept override;
  result_t Close() noexcept override;
  // ITransportConnection
  result_t SendReceiveWithFiles(const uint8_t* data, uint64_t size, const uint32_t*, uint32_t count,
                                vector_t<uint8_t>* reply) noexcept override {
    if (count != 0) {
      ZYN_TRACE(m_tracer, ITracer::tlERR) << "ZYN remoting: Generic socket-based TransportConnection is not capable "
                                             "of sending file handles across the processes.";
      return eNotImplemented;
    }
    return SendReceive(data, size, reply);
  }
  // IAsyncTransportConnection
  result_t SendAsync(uint64_t callId, range_t<const uint8_t> request, vector_t<uint8_t>* replyBytes,
                     remoting::IAsyncCallCompletion* completion) noexcept override;
  result_t Cancel(uint64_t callId) noexcept override {
    // Cancelling completes the waiter with eCancelled and sends nothing to the peer, whose later
    // reply finds no waiter and is dropped. If the reply came first, the waiter is no longer
    // listed and the result is eCallFailed.
    vector_t<uint8_t> none;
    return m_manager->CompleteCall(callId, eCancelled, none) ? sOk : eCallFailed;
  }
  // IConnectionInfoProvider, IConnectionStatistics
  result_t GetConnectionInfo(anyptr_t* out) noexcept override {
    objptr_t<sockets::ISocketChannel> channel = m_channel.Use();
    if (!channel) return eDisconnected;
    objptr_t<remoting::IConnectionInfoProvider> info;
    if (const result_t r = channel->QueryInterface(remoting::IConnectionInfoProvider::uuid, info.VoidRef());
        ZYN_FAILED(r)) {
      return r;
    }
    return info->GetConnectionInfo(out);
  }
  result_t GetStatistics(remoting::CallStatisticsSnapshot* out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    return m_manager->Statistics().GetSnapshot(out);
  }
  // ITransportPassThrough: the dispatcher's limits (3 set, 4 get; the value
  // points to a CallLimits).
  result_t PassThrough3(uint64_t value) noexcept override {
    if (value == 0) return eInvalidArgument;
    return m_dispatcher->SetLimits(*reinterpret_cast<const CallLimits*>(value));
  }
  result_t PassThrough4(uint64_t value) noexcept override {
    if (value == 0) return eInvalidArgument;
    return m_dispatcher->GetLimits(reinterpret_cast<CallLimits*>(value));
  }

  // Replies, errors and the peer-level frame.
  result_t SendFrame(const range_t<const uint8_t>* parts, size_t count) noexcept {
    objptr_t<sockets::ISocketChannel> channel = m_channel.Use();
    if (!channel) return eDisconnected;
    return CountedSend(channel.get(), parts, count);
  }
  // The peer closed or the channel failed.
  void OnClosedRemote() noexcept {
    // Close detaches the channel before it fails the pending calls. When FailAllPending then comes
    // here, there is no channel left, and the closing is traced by Close alone.
    objptr_t<sockets::ISocketChannel> channel = m_channel.Detach();
    if (!channel) return;
    (void)channel->SetHandler(nullptr);
    ZYN_TRACE(m_tracer, ITracer::tlINF) << "Transport connection " << HexAddress{this}
                                        << " closed (remote). Peak simultaneous sends = " << Peak();
  }
  void SetPeerLevel(uint32_t level) noexcept { m_peerLevel.store(level); }
  ICallDispatcher* Dispatcher() noexcept { return m_dispatcher.get(); }
  bool NestedSlot() const noexcept { return m_nestedSlot; }
  ITracer* Tracer() const noexcept { return m_tracer; }

 private:
  result_t CountedSend(sockets::ISocketChannel* channel, const range_t<const uint8_t>* parts, size_t count) noexcept;
  uint32_t Peak() noexcept {
    std::lock_guard<std::mutex> guard(m_sendLock);
    return m_peak;
  }
  static string_t FormatAddresses(sockets::ISocketChannel* channel) noexcept;

  IServiceLocator* m_locator;
  ITracer* m_tracer = nullptr;
  CallFlowManager* m_manager;  // one reference
  // Use gives the channel for one operation and Detach takes it out for good. Once it is out,
  // sends and new calls report eDisconnected.
  remoting::BorrowSlot<sockets::ISocketChannel> m_channel;
  // The first synchronous call gets id 1; id 0 is what the peer-level frame carries.
  std::atomic<uint64_t> m_nextCallId{0};
  std::unique_ptr<ICallDispatcher> m_dispatcher;
  uint32_t m_callTimeout = 0;
  bool m_nestedSlot = false;
  bool m_limits = false;
  // Stays 1 until the peer announces its level; SendReceive makes nested requests from level 2 on.
  std::atomic<uint32_t> m_peerLevel{1};
  std::mutex m_sendLock;  // over the three counters
  uint32_t m_sends = 0;
  uint32_t m_peak = 0;
  uint32_t m_threshold = 0;
};

// Counts down the connection, not the manager. The destruction also releases the manager and may
// thereby delete this object, so afterwards only the local variable may be used.
uint32_t CallFlowManager::ConnectionRelease() noexcept {
  const uint32_t left = m_connectionRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left != 0) return left;
  // A thread inside a call may be a worker of the pool that the
  // connection's dispatcher holds, and a pool's last release joins its
  // workers: the connection goes on another thread.
  if (ServingScope::Any()) {
    m_connection->DestroyElsewhere();
  } else {
    m_connection->Destroy();
  }
  return left;
}

// Runs a connection's deferred destruction once.
class DestroyTask final : public ObjectImpl<IRunnable> {
 public:
  explicit DestroyTask(SocketTransportConnection* connection) noexcept : m_connection(connection) {}
  result_t Run(uint64_t) override {
    if (SocketTransportConnection* connection = m_connection.exchange(nullptr)) connection->Destroy();
    return sOk;
  }
  // The connection back when no thread ran the task.
  SocketTransportConnection* Withdraw() noexcept { return m_connection.exchange(nullptr); }

 private:
  // Emptied by exchange, so just one of Run and Withdraw gets the connection, and a connection is
  // not destroyed twice.
  std::atomic<SocketTransportConnection*> m_connection;
};

void SocketTransportConnection::DestroyElsewhere() noexcept {
  // The provider is looked up now and not kept: a connection that held the
  // thread manager could drop its last reference on one of its threads.
  objptr_t<IThreadProvider> provider;
  // There are two ways to a thread provider: from the locator directly or, if that fails, through
  // the thread pool factory. When neither works, provider stays null and a plain thread is started
  // below.
  if (m_locator != nullptr && ZYN_FAILED(GetInterface(m_locator, provider))) {
    objptr_t<IThreadPoolFactory> pools;
    if (ZYN_SUCCEEDED(GetInterface(m_locator, pools)) && pools) {
      (void)pools->QueryInterface(IThreadProvider::uuid, provider.VoidRef());
    }
  }
  if (provider) {
    objptr_t<DestroyTask> task(new (std::nothrow) DestroyTask(this));
    if (task && ZYN_SUCCEEDED(provider->AcquireThread(task.get()))) return;
    // A null result means that Run has taken the connection, which may already be deleted, so no
    // member may be touched after it. Otherwise the connection is back in this method's hands and
    // the plain thread takes over.
    if (task && task->Withdraw() == nullptr) return;  // it ran after all
  }
  // The thread constructor throws when no thread can be started. The connection is then destroyed
  // on this thread, because nobody else holds a reference that would do it later.
  try {
    std::thread([this] { Destroy(); }).detach();
  } catch (...) {
    ZYN_TRACE(m_tracer, ITracer::tlERR) << "Transport connection " << HexAddress{this}
                                        << ": no thread to destroy it on; destroyed inside the call";
    Destroy();
  }
}

SocketTransportConnection* CallFlowManager::LockConnection() noexcept {
  // Raises the count only from a non-zero value. If another thread drops the last reference
  // between the load and the exchange, the exchange fails, refs becomes 0 and the result is null,
  // so a connection on its way to destruction is not revived.
  uint32_t refs = m_connectionRefs.load();
  do {
    if (refs == 0 || m_connection == nullptr) return nullptr;
  } while (!m_connectionRefs.compare_exchange_weak(refs, refs + 1));
  return m_connection;
}

// A counted use of the connection from the manager.
class ConnectionUse {
 public:
  explicit ConnectionUse(CallFlowManager* manager) noexcept : m_connection(manager->LockConnection()) {}
  ~ConnectionUse() {
    // This may be the last reference, in which case the release destroys the connection or sends
    // it to another thread to be destroyed.
    if (m_connection != nullptr) m_connection->Release();
  }
  SocketTransportConnection* operator->() const noexcept { return m_connection; }
  SocketTransportConnection* get() const noexcept { return m_connection; }
  explicit operator bool() const noexcept { return m_connection != nullptr; }

 private:
  SocketTransportConnection* m_connection;
};

// What an asynchronous call's completion runs.
class CompletionTask final : public ObjectImpl<IRunnable> {
 public:
  CompletionTask(remoting::IAsyncCallCompletion* completion, uint64_t id, result_t status,
                 vector_t<uint8_t>* reply) noexcept
      : m_completion(completion), m_id(id), m_status(status), m_reply(reply) {}
  result_t Run(uint64_t) override {
    // Marks the thread as serving a call. If the completion drops the connection's last reference,
    // ConnectionRelease sees the mark and leaves the destruction to another thread, as this one
    // may belong to the dispatcher that would have to stop.
    ServingScope serving(this);
    range_t<const uint8_t> bytes;
    // A failed call is completed with an empty range, whatever the reply buffer still holds.
    if (ZYN_SUCCEEDED(m_status) && m_reply != nullptr) bytes = {m_reply->data(), m_reply->data() + m_reply->size()};
    if (m_completion) (void)m_completion->Complete(m_id, m_status, bytes);
    m_completion.reset();  // inside the scope: it may hold the connection's last reference
    return sOk;
  }

 private:
  objptr_t<remoting::IAsyncCallCompletion> m_completion;
  uint64_t m_id;
  result_t m_status;
  vector_t<uint8_t>* m_reply;
};

bool AsyncCallWaiter::Complete(result_t status, vector_t<uint8_t>& payload) noexcept {
  // The reply goes into the caller's buffer before the task is posted, since the task may start on
  // another thread at once.
  if (ZYN_SUCCEEDED(status) && m_replyBytes != nullptr) m_replyBytes->swap(payload);
  // The completion runs on the connection's call dispatcher, off the
  // receiving thread, so that what it starts can read its own replies.
  objptr_t<IRunnable> task(new (std::nothrow) CompletionTask(m_completion.get(), callId, status, m_replyBytes));
  bool posted = false;
  {
    ConnectionUse connection(m_manager);
    if (task && connection) posted = ZYN_SUCCEEDED(connection->Dispatcher()->Dispatch(task.get()));
  }
  // The completion runs on this thread when the task could not be allocated, the connection is
  // gone or the dispatcher refused it. The caller is thus told the outcome in these cases too.
  if (!posted) {
    CompletionTask inline_(m_completion.get(), callId, status, m_replyBytes);
    (void)inline_.Run(0);
  }
  // The waiter is off the pending list and was made with new in SendAsync, so it ends itself here.
  // Whoever called Complete must not use it afterwards.
  delete this;
  return true;
}

// ---------------------------------------------------------------------------
// Receiving.

result_t CallFlowManager::OnReceived(range_t<const uint8_t> bytes) noexcept {
  // A failure returned by Act makes the reader refuse all later bytes. Act therefore returns sOk
  // for trouble with a single call, which it answers with an error frame, and a failure only when
  // the stream cannot go on.
  return m_reader.Feed(bytes, [this](const FrameHeader& h, vector_t<uint8_t>& payload) { return Act(h, payload); });
}

void CallFlowManager::SendError(SocketTransportConnection* connection, uint64_t callId, result_t status) noexcept {
  uint8_t header[kHeaderSize];
  // An error frame carries the call's id and 4 payload bytes, the status code.
  WriteHeader(FrameHeader{kError, callId, 4}, header);
  uint8_t code[4];
  remoting::wire::StoreU32(code, static_cast<uint32_t>(status));
  const range_t<const uint8_t> parts[] = {{header, header + kHeaderSize}, {code, code + 4}};
  // When not even the error can be sent, the peer cannot be answered any more, so the stub is told
  // to close.
  if (ZYN_FAILED(connection->SendFrame(parts, 2))) {
    if (objptr_t<remoting::ISendReceiveStub2> stub = Stub()) (void)stub->Close(static_cast<uint32_t>(eUnspecified));
  }
}

result_t CallFlowManager::Act(const FrameHeader& h, vector_t<uint8_t>& payload) noexcept {
  switch (h.type) {
    case kRequest: {
      ConnectionUse connection(this);
      if (!connection) return eUnspecified;
      // The constructor swaps the payload into the call, so the bytes Feed has received are not
      // copied again.
      objptr_t<IncomingSocketCall> held(new (std::nothrow) IncomingSocketCall(this, h, std::move(payload)));
      if (!held) {
        SendError(connection.get(), h.callId, eOutOfMemory);
        return sOk;
      }
      const result_t r = connection->Dispatcher()->Dispatch(held.get());
      // A request the dispatcher refuses is answered at once with its status, so the peer's caller
      // does not wait in vain; the stream goes on.
      if (ZYN_FAILED(r)) SendError(connection.get(), h.callId, r);
      return sOk;
    }
    // A reply without a waiter, because the call timed out or was cancelled, is dropped without
    // harm to the stream.
    case kReply:
      (void)CompleteCall(h.callId, sOk, payload);
      return sOk;
    case kClose:
      FailAllPending(0);
      return sOk;
    case kError: {
      // Too short to hold a status: the call it names still gets its failure, and then the stream
      // ends.
      if (payload.size() < 4) {
        (void)CompleteCall(h.callId, eCallFailed, payload);
        return eUnspecified;
      }
      const result_t status = static_cast<result_t>(remoting::wire::LoadU32(payload.data()));
      // Only failure codes of the remoting facility reach the caller unchanged. A success code or
      // a failure of another facility becomes eCallFailed, so an error frame cannot complete a
      // call as successful.
      const bool ours = ZYN_FAILED(status) && ResultFacility(status) == kRemotingFacility;
      (void)CompleteCall(h.callId, ours ? status : eCallFailed, payload);
      return sOk;
    }
    case kPeerLevel: {
      ConnectionUse connection(this);
      if (!connection || payload.size() < 4) return eUnspecified;
      connection->SetPeerLevel(remoting::wire::LoadU32(payload.data()));
      return sOk;
    }
    case kNestedRequest: {
      ConnectionUse connection(this);
      if (!connection || payload.size() < 8) return eUnspecified;
      // The first 8 bytes name the outgoing call of this side during which the peer calls back;
      // the rest is the request. A payload of 20 bytes leaves a request of 12.
      const uint64_t parent = remoting::wire::LoadU64(payload.data());
      vector_t<uint8_t> request;
      try {
        request.insert(request.end(), payload.begin() + 8, payload.end());
      } catch (...) {
        SendError(connection.get(), h.callId, eOutOfMemory);
        return sOk;
      }
      objptr_t<IncomingSocketCall> held(new (std::nothrow) IncomingSocketCall(this, h, std::move(request)));
      if (!held) {
        SendError(connection.get(), h.callId, eOutOfMemory);
        return sOk;
      }
      bool handed = false;
      {
        // The lock is held over the handover, so the waiting caller cannot time out and leave the
        // stack frame its waiter lives in while it is being used here.
        std::lock_guard<std::mutex> guard(m_lock);
        for (PendingWaiter* w : m_pending) {
          if (w->callId == parent) {
            handed = w->HandOverNested(held.get());
            break;
          }
        }
      }
      // Refused when the parent call has ended, is asynchronous, or still has a nested request it
      // has not taken. The request is not given to the dispatcher instead.
      if (!handed) SendError(connection.get(), h.callId, eInvalidState);
      return sOk;
    }
    default:
      return eUnspecified;
  }
}

// Ends the connection's calls: it closes the list, fails the waiters, lets the connection drop its
// channel and then closes the stub. A close frame, the channel's closing and a local Close all
// lead here. A second run finds no waiters and no channel, but closes the stub again.
void CallFlowManager::FailAllPending(uint32_t) noexcept {
  std::vector<PendingWaiter*> async;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_closed = true;
    std::vector<PendingWaiter*> pending;
    // The list is emptied in one step, so a late reply or a timeout that gets the lock afterwards
    // finds no waiter here.
    pending.swap(m_pending);
    vector_t<uint8_t> none;
    for (PendingWaiter* w : pending) {
      // A completed caller's waiter may be gone at once: only the
      // asynchronous ones are kept for after the lock.
      if (!w->Async()) {
        (void)w->Complete(eDisconnected, none);
      } else {
        try {
          async.push_back(w);
        } catch (...) {
          (void)w->Complete(eDisconnected, none);
        }
      }
    }
  }
  for (PendingWaiter* w : async) {
    vector_t<uint8_t> none;
    (void)w->Complete(eDisconnected, none);
  }
  {
    ConnectionUse connection(this);
    if (connection) connection->OnClosedRemote();
  }
  // Stub takes m_lock, which is not recursive, so this has to come after the block that holds it.
  if (objptr_t<remoting::ISendReceiveStub2> stub = Stub()) (void)stub->Close(0);
}

void CallFlowManager::Execute(IncomingSocketCall* call) noexcept {
  ServingScope serving(call);  // outlives the connection's use
  ConnectionUse connection(this);
  if (!connection) return;
  const uint64_t id = call->header.callId;
  // The entry lives in this frame and is linked into the thread's slot while the stub runs, so
  // that a SendReceive made from inside finds the request it belongs to. If a thread serving
  // request 7 waits for a reply and meanwhile serves nested request 9, its chain is 9, then 7.
  ServedEntry entry{id, connection.get(), nullptr};
  uint32_t index = win::TLS_OUT_OF_INDEXES;
  if (connection->NestedSlot()) {
    index = NestedCallSlot::Get().Index();
    entry.previous = static_cast<ServedEntry*>(win::TlsGetValue(index));
    (void)win::TlsSetValue(index, &entry);
  }
  ZYN_TRACE(m_tracer, ITracer::tlDBG) << "Transport connection " << HexAddress{connection.get()}
                                      << ": about to start remote call #" << id;
  vector_t<uint8_t> reply;
  result_t status = eNotInitialized;
  if (objptr_t<remoting::ISendReceiveStub2> stub = Stub()) {
    status = stub->SendReceive(0, call->payload.data(), static_cast<uint32_t>(call->payload.size()), &reply);
  }
  ZYN_TRACE(m_tracer, ITracer::tlDBG) << "Transport connection " << HexAddress{connection.get()}
                                      << ": finished remote call #" << id;
  // Unlinked as soon as the stub returns. A pointer left in the slot would outlive this frame, and
  // the next SendReceive on the thread would follow it.
  if (index != win::TLS_OUT_OF_INDEXES) (void)win::TlsSetValue(index, entry.previous);
  if (ZYN_FAILED(status)) {
    SendError(connection.get(), id, status);
    return;
  }
  // The frame's length field has 32 bits, so a longer reply is answered with an error instead of a
  // cut-off length.
  if (reply.size() > 0xFFFFFFFFu) {
    SendError(connection.get(), id, eInvalidArgument);
    return;
  }
  uint8_t header[kHeaderSize];
  WriteHeader(FrameHeader{kReply, id, static_cast<uint32_t>(reply.size())}, header);
  const range_t<const uint8_t> parts[] = {{header, header + kHeaderSize}, {reply.data(), reply.data() + reply.size()}};
  if (ZYN_FAILED(connection->SendFrame(parts, 2))) {
    if (objptr_t<remoting::ISendReceiveStub2> stub = Stub()) (void)stub->Close(static_cast<uint32_t>(eUnspecified));
  }
}

// ---------------------------------------------------------------------------
// Sending.

result_t SocketTransportConnection::CountedSend(sockets::ISocketChannel* channel, const range_t<const uint8_t>* parts,
                                                size_t count) noexcept {
  bool detach = false;
  {
    std::lock_guard<std::mutex> guard(m_sendLock);
    ++m_sends;
    m_peak = std::max(m_peak, m_sends);
    // With a threshold of 3, the third simultaneous send takes the handler away and a fourth
    // changes nothing. As sends end, the one that finds the count at 3 puts the handler back and
    // leaves it at 2. A threshold of 0 turns this off.
    detach = m_threshold != 0 && m_sends == m_threshold;
  }
  // Too many sends in flight: stop reading new work until one ends.
  if (detach) (void)channel->SetHandler(nullptr);
  // Sent outside m_sendLock; under it, sends could not overlap and the count would not get past 1.
  const result_t r = channel->Send(parts, count);
  bool attach = false;
  {
    std::lock_guard<std::mutex> guard(m_sendLock);
    attach = m_threshold != 0 && m_sends == m_threshold;
    --m_sends;
  }
  if (attach) (void)channel->SetHandler(m_manager);
  return r;
}

result_t SocketTransportConnection::SendReceive(const uint8_t* data, uint64_t size, vector_t<uint8_t>* reply) noexcept {
  if (reply == nullptr || (data == nullptr && size != 0)) return eInvalidArgument;
  objptr_t<sockets::ISocketChannel> channel = m_channel.Use();
  if (!channel) return eDisconnected;
  const uint64_t id = m_nextCallId.fetch_add(1) + 1;
  FrameHeader header{kRequest, id, 0};
  uint8_t parent[8];
  bool nested = false;
  // A nested request needs the slot on this side and level 2 from the peer. Otherwise the call
  // goes out as a plain request, which the peer gives to its dispatcher.
  if (m_nestedSlot && m_peerLevel.load() >= kNestedLevel) {
    const uint32_t index = NestedCallSlot::Get().Index();
    // Searches from the innermost request outwards and takes the first that came over this
    // connection, because an id means something only on its own connection. A thread serving
    // request 9 of another connection inside request 7 of this one sends parent 7.
    for (auto* e = static_cast<ServedEntry*>(win::TlsGetValue(index)); e != nullptr; e = e->previous) {
      if (e->connection != this) continue;
      remoting::wire::StoreU64(parent, e->callId);
      nested = true;
      break;
    }
  }
  // The parent id counts as payload: 100 bytes of data make a length of 100 in a plain request and
  // 108 in a nested one.
  const uint64_t length = size + (nested ? 8 : 0);
  if (length > 0xFFFFFFFFu) return eInvalidArgument;
  header.type = nested ? kNestedRequest : kRequest;
  header.length = static_cast<uint32_t>(length);
  uint8_t head[kHeaderSize];
  WriteHeader(header, head);

  CallWaiter waiter(reply);
  waiter.callId = id;
  // Listed before the send, because the reply may be read on another thread before CountedSend
  // returns; it would find no waiter and be dropped.
  if (const result_t r = m_manager->AddPending(&waiter); ZYN_FAILED(r)) return r;
  ZYN_TRACE(m_tracer, ITracer::tlDBG) << "Transport connection " << HexAddress{this} << ": about to send remote call #"
                                      << id;
  range_t<const uint8_t> parts[3];
  size_t n = 0;
  parts[n++] = {head, head + kHeaderSize};
  if (nested) parts[n++] = {parent, parent + 8};
  parts[n++] = {data, data + size};
  if (const result_t r = CountedSend(channel.get(), parts, n); ZYN_FAILED(r)) {
    // The waiter lives on this stack, so it must be off the list before the method returns.
    m_manager->RemovePending(&waiter);
    return r;
  }
  // The channel is needed only for the send, and the wait may have no limit, so the reference is
  // not kept through it.
  channel.reset();
  // Each sleep is limited by the timeout, so the limit applies between
  // events of the call (a nested request starts it again).
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_callTimeout);
  for (;;) {
    const uint32_t seen = waiter.word.load(std::memory_order_acquire);
    // Looked at before kDone, so a request handed over earlier still runs, and its reference is
    // released, even if the call has been completed meanwhile.
    if ((seen & CallWaiter::kNested) != 0) {
      if (IncomingSocketCall* handed = waiter.TakeNested()) {
        (void)handed->Run(0);  // the peer's call-back for this call, on this thread
        handed->Release();
      }
      deadline = Clock::now() + std::chrono::milliseconds(m_callTimeout);
      continue;
    }
    if ((seen & CallWaiter::kDone) != 0) break;
    uint32_t sleep = 0;
    if (m_callTimeout != 0) {
      // Rounded up: with 0.4 ms left the caller sleeps 1 ms. Rounding down would give 0 and end
      // the call before its deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      sleep = left > 0 ? static_cast<uint32_t>(left) : 0;
    }
    // A sleep of 0 has two meanings. Without a call timeout it means no limit; with one, the
    // deadline has passed and Sleep must not be called, since it would wait for ever. If the
    // waiter is no longer listed, the loop goes round once more and finds kDone.
    if ((m_callTimeout != 0 && sleep == 0) || !waiter.Sleep(seen, sleep)) {
      // Timed out, unless a completion took it off the list meanwhile; a
      // nested request handed over before still runs.
      if (m_manager->RemovePending(&waiter)) {
        // Off the list, the waiter can be given nothing more, so this last look misses no request.
        if (IncomingSocketCall* handed = waiter.TakeNested()) {
          (void)handed->Run(0);
          handed->Release();
        }
        return eCallTimeout;
      }
    }
  }
  ZYN_TRACE(m_tracer, ITracer::tlDBG) << "Transport connection " << HexAddress{this} << ": finished remote call #"
                                      << id;
  return waiter.status;
}

result_t SocketTransportConnection::SendAsync(uint64_t callId, range_t<const uint8_t> request,
                                              vector_t<uint8_t>* replyBytes,
                                              remoting::IAsyncCallCompletion* completion) noexcept {
  objptr_t<sockets::ISocketChannel> channel = m_channel.Use();
  if (!channel) return eDisconnected;
  if (request.size() > 0xFFFFFFFFu) return eInvalidArgument;
  uint8_t head[kHeaderSize];
  WriteHeader(FrameHeader{kRequest, callId, static_cast<uint32_t>(request.size())}, head);
  AsyncCallWaiter* waiter = nullptr;
  // Without a completion the request is sent with no waiter, and an answer to it is dropped.
  if (completion != nullptr) {
    waiter = new (std::nothrow) AsyncCallWaiter(completion, replyBytes, m_manager);
    if (waiter == nullptr) return eOutOfMemory;
    // The id comes from the caller, who can pass it to Cancel. It is set before AddPending,
    // because from then on other threads may compare it.
    waiter->callId = callId;
    if (const result_t r = m_manager->AddPending(waiter); ZYN_FAILED(r)) {
      delete waiter;
      return r;
    }
  }
  const range_t<const uint8_t> parts[] = {{head, head + kHeaderSize}, request};
  if (const result_t r = CountedSend(channel.get(), parts, 2); ZYN_FAILED(r)) {
    if (waiter != nullptr) {
      m_manager->RemovePending(waiter);
      delete waiter;
    }
    return r;
  }
  // Once the request is out, the answer may already have completed and deleted the waiter, so it
  // is not touched after a successful send.
  return sOk;
}

result_t SocketTransportConnection::Close() noexcept {
  // The channel goes and the waiting outgoing calls fail before the
  // dispatcher's stop waits for the incoming calls that run: one of them may
  // be waiting for a reply on this connection that only that failure ends.
  objptr_t<sockets::ISocketChannel> channel = m_channel.Detach();
  if (channel) {
    m_manager->FailAllPending(0);
    (void)channel->SetHandler(nullptr);
  }
  // Stopped even when the channel was already gone, for example after the peer closed; the result
  // is then eDisconnected.
  if (m_dispatcher) m_dispatcher->Stop();
  if (!channel) return eDisconnected;
  ZYN_TRACE(m_tracer, ITracer::tlINF) << "Transport connection " << HexAddress{this}
                                      << " closed (local). Peak simultaneous sends = " << Peak();
  return sOk;
}

string_t SocketTransportConnection::FormatAddresses(sockets::ISocketChannel* channel) noexcept {
  try {
    objptr_t<remoting::IConnectionInfoProvider> source;
    anyptr_t info;
    if (ZYN_FAILED(channel->QueryInterface(remoting::IConnectionInfoProvider::uuid, source.VoidRef())) ||
        ZYN_FAILED(source->GetConnectionInfo(&info))) {
      return string_t(u8"addr not avialable");
    }
    // The object may be read as TCP information only after the serid and the pointer have been
    // checked; other kinds get a fixed text.
    if (info.serid() != sockets::kTcpConnectionInfoSerid || info.object() == nullptr) {
      return string_t(u8"unknown addr type");
    }
    const auto* tcp = static_cast<const sockets::TcpTransportConnectionInfo*>(info.object());
    char port[32];
    string_t text(u8"remote: '");
    text.append(tcp->remoteAddress.data(), tcp->remoteAddress.size());
    // A number of ten digits gives 22 characters here, so the text always fits the 32 bytes and n
    // is its true length. Ports 80 and 5000 with addresses A and B give remote: 'A:80', local:
    // 'B:5000'.
    int n = std::snprintf(port, sizeof(port), ":%u', local: '", static_cast<unsigned>(tcp->remotePort));
    text.append(reinterpret_cast<const char8_t*>(port), static_cast<size_t>(n));
    text.append(tcp->localAddress.data(), tcp->localAddress.size());
    n = std::snprintf(port, sizeof(port), ":%u'", static_cast<unsigned>(tcp->localPort));
    text.append(reinterpret_cast<const char8_t*>(port), static_cast<size_t>(n));
    return text;
  } catch (...) {
    // The text is only used for a trace line, so a failure to build it gives an empty string and
    // does not make Init fail.
    return string_t();
  }
}

// On success out carries the connection's first reference; on failure it is left as it was.
result_t MakeTransport(IServiceLocator* locator, sockets::ISocketChannel* channel, IThreadPool* executor,
                       const SocketConnectionOptions& options, SocketTransportConnection*& out) noexcept {
  objptr_t<ITracer> tracer;
  if (locator != nullptr) (void)GetInterface(locator, tracer);
  CallFlowManager* manager = new (std::nothrow) CallFlowManager(tracer.get(), options.maxPayload);
  if (manager == nullptr) return eOutOfMemory;
  auto* connection = new (std::nothrow) SocketTransportConnection(locator, manager);
  // Drops the creator's reference. If the connection could not be allocated, it was the only one
  // and the manager is deleted here.
  manager->Release();  // the connection holds it now
  if (connection == nullptr) return eOutOfMemory;
  if (const result_t r = connection->Init(channel, executor, options); ZYN_FAILED(r)) {
    // Drops the count from 1 to 0, and the destructor undoes whatever Init had set up before it
    // failed.
    connection->Release();
    return r;
  }
  out = connection;
  return sOk;
}

}  // namespace

result_t CreateSocketTransportConnection(IServiceLocator* locator, sockets::ISocketChannel* channel,
                                         IThreadPool* executor, const SocketConnectionOptions& options,
                                         objptr_t<remoting::IIncomingCallSink>& out) noexcept {
  SocketTransportConnection* connection = nullptr;
  if (const result_t r = MakeTransport(locator, channel, executor, options, connection); ZYN_FAILED(r)) return r;
  // Hands the first reference over to out, so no Release is needed here.
  out.attach(connection);
  return sOk;
}

// Builds in a fixed order: transport, connection objects, Init, the optional hook, Start. Once the
// transport exists, a failing step closes what has been built, and out is set only when all steps
// have succeeded.
result_t CreateORPCConnection(IServiceLocator* locator, remoting::IConnectionCloseHandler* closeHandler,
                              sockets::ISocketChannel* channel, IThreadPool* executor,
                              const SocketConnectionOptions& options, objptr_t<remoting::IORPCConnection>& out,
                              const BeforeReading& beforeReading) noexcept {
  objptr_t<remoting::IIncomingCallSink> transport;
  if (const result_t r = CreateSocketTransportConnection(locator, channel, executor, options, transport);
      ZYN_FAILED(r)) {
    return r;
  }
  objptr_t<remoting::Connection> connection;
  if (const result_t r = remoting::CreateConnectionObjects(locator, nullptr, connection); ZYN_FAILED(r)) {
    (void)transport->Close();
    return r;
  }
  if (const result_t r = connection->Init(transport.get(), closeHandler); ZYN_FAILED(r)) {
    (void)connection->Close();
    (void)transport->Close();
    return r;
  }
  // The hook gets the connection after Init and before Start, so what it sets up is in place when
  // the connection starts. It is the caller's code and may throw; an exception closes both objects
  // and is turned into a result.
  if (beforeReading) {
    try {
      beforeReading(static_cast<remoting::IORPCConnection*>(connection.get()));
    } catch (...) {
      (void)connection->Close();
      (void)transport->Close();
      return ManageException(static_cast<ITracer*>(nullptr), nullptr);
    }
  }
  if (const result_t r = connection->Start(); ZYN_FAILED(r)) {
    (void)connection->Close();
    (void)transport->Close();
    return r;
  }
  out.reset(static_cast<remoting::IORPCConnection*>(connection.get()));
  return sOk;
}

}  // namespace zyn::socket_orpc
