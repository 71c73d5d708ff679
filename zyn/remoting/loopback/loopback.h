// zyn/remoting/loopback/loopback.h
//
// An in-process transport-connection pair: two ends, each the transport
// connection one ORPC connection is initialised with, for two connections
// in one process (the demo's scan, the tests of ORPC connections and of the
// transports built on them). A request sent
// through one end is delivered to the SendReceiveStub registered at the
// other end, inline on the calling thread (so nested call-backs run on the
// waiting thread, as a session's do) or on a worker thread per request, and
// the reply comes back. Faults a test can set: a send fails with a code,
// the reply is lost after delivery, a delay before delivery. Each end answers
// IIncomingCallSink, ITransportRopeConnection, ITransportConnection,
// IAsyncTransportConnection, ISession, IConnectionStatistics and
// IConnectionInfoProvider (each can be switched off).
//
//   zyn::remoting::LoopbackPair pair;
//   r = client->Initialize(&pair.a);  r = server->Initialize(&pair.b);
//   r = client->GetServiceLocator(locator.Ref());
//
// Thread-safe: sends may run from any number of threads at once. The ends
// are not reference counted (they live in the pair, on the test's stack);
// the pair must outlive the connections' use of them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/remoting/core/wire.h"
#include "zyn/transport/session.h"

namespace zyn::remoting {

enum class Delivery { kInline, kWorker };

class LoopbackEnd final : public IIncomingCallSink,
                          public ITransportRopeConnection,
                          public ITransportConnection,
                          public IAsyncTransportConnection,
                          public transport::ISession,
                          public IConnectionStatistics,
                          public IConnectionInfoProvider {
 public:
  LoopbackEnd() noexcept = default;
  ~LoopbackEnd();
  LoopbackEnd(const LoopbackEnd&) = delete;
  LoopbackEnd& operator=(const LoopbackEnd&) = delete;

  // Not counted: the end lives in its pair.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // IIncomingCallSink
  result_t SetSendReceiveStub(ISendReceiveStub2* stub) noexcept override;
  result_t SendReceive(const uint8_t* data, uint64_t size, vector_t<uint8_t>* reply) noexcept override;
  result_t Close() noexcept override;
  // ITransportRopeConnection
  result_t SendReceive(const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept override;
  // ITransportConnection
  result_t SendReceiveWithFiles(const uint8_t* data, uint64_t size, const uint32_t* handles, uint32_t count,
                                vector_t<uint8_t>* reply) noexcept override;
  // IAsyncTransportConnection
  result_t SendAsync(uint64_t callId, range_t<const uint8_t> request, vector_t<uint8_t>* replyBytes,
                     IAsyncCallCompletion* completion) noexcept override;
  result_t Cancel(uint64_t callId) noexcept override;
  // transport::ISession: rundown callbacks are told of Close; the end has
  // no ORPC connection of its own, so the two locator slots answer
  // eNotImplemented.
  result_t AddRundownCallback(transport::ISessionRundownCallback* callback) noexcept override;
  result_t RemoveRundownCallback(transport::ISessionRundownCallback* callback) noexcept override;
  result_t GetPeerProcessId(anyptr_t* out) noexcept override;
  result_t SetServiceLocatorForRemoteSide(IServiceLocator* locator) noexcept override;
  result_t GetRemoteServiceLocator(IServiceLocator** out) noexcept override;
  result_t CloseAsync(transport::ISessionRundownCallback* callback) noexcept override;
  // IConnectionStatistics, IConnectionInfoProvider
  result_t GetStatistics(CallStatisticsSnapshot* out) noexcept override;
  result_t GetConnectionInfo(anyptr_t* out) noexcept override;

  // Set by the pair.
  LoopbackEnd* peer = nullptr;
  Delivery delivery = Delivery::kInline;

  // Interfaces this end answers.
  bool offerRopes = true;
  bool offerFiles = true;
  bool offerAsync = true;
  bool offerSession = true;
  bool offerStatistics = true;
  bool offerInfo = true;

  // Faults (set before the calls they affect).
  std::atomic<result_t> failSend{sOk};  // the next sends fail with this, nothing is delivered
  std::atomic<bool> loseReply{false};   // delivered, but the reply is dropped (eCallFailed)
  std::atomic<uint32_t> delayMs{0};     // sleep before delivering
  // Async: complete at once (inline) or keep the call outstanding until
  // CompleteOutstanding / Cancel / Close.
  bool holdAsync = false;
  // Async: SendAsync fails with this without completing or keeping the call.
  result_t failAsync = sOk;
  // What GetStatistics reports.
  CallStatisticsSnapshot reported;
  // What transport::ISession slot 5 points to: both ends are in this process.
  uint64_t peerProcessId = static_cast<uint64_t>(::getpid());
  // What IConnectionInfoProvider slot 3 points to.
  std::string peerName = "loopback peer";

  // Observations (recording off for benchmarks).
  bool recordRequests = true;
  std::atomic<uint32_t> sends{0};
  std::atomic<uint32_t> closes{0};
  std::vector<uint8_t> LastRequest();  // stream 1 of the last request as sent
  // The headers of the requests sent since the last TakeRequests, in order
  // (a request whose header does not decode is left out).
  std::vector<wire::RequestHeader> TakeRequests();
  std::vector<uint32_t> LastFiles();
  std::vector<uint8_t> LastAsyncRequest();
  size_t Outstanding();
  // Completes every outstanding async call with `status` and `reply`.
  void CompleteOutstanding(result_t status, const std::vector<uint8_t>& reply = {});
  ISendReceiveStub4* Stub() const noexcept { return m_stub.get(); }

 private:
  result_t Deliver(const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept;
  result_t DeliverFlat(const uint8_t* data, uint64_t size, const uint32_t* handles, uint32_t count,
                       vector_t<uint8_t>* reply) noexcept;
  void Record(const rope_v1::RopeNode& request) noexcept;
  // The outstanding call's completion, or null.
  objptr_t<IAsyncCallCompletion> TakeOutstanding(uint64_t callId) noexcept;

  struct PendingEntry {
    uint64_t callId;
    objptr_t<IAsyncCallCompletion> completion;
    vector_t<uint8_t>* replyBytes;
  };

  objptr_t<ISendReceiveStub4> m_stub;
  std::atomic<bool> m_closed{false};
  std::mutex m_lock;  // guards the records below
  std::vector<uint8_t> m_lastRequest;
  std::vector<wire::RequestHeader> m_requests;
  std::vector<uint32_t> m_lastFiles;
  std::vector<uint8_t> m_lastAsync;
  std::vector<PendingEntry> m_outstanding;
  std::vector<objptr_t<transport::ISessionRundownCallback>> m_rundown;  // guarded by m_lock
};

// Two ends facing each other.
class LoopbackPair {
 public:
  explicit LoopbackPair(Delivery delivery = Delivery::kInline) noexcept {
    a.peer = &b;
    b.peer = &a;
    a.delivery = b.delivery = delivery;
  }
  LoopbackEnd a;
  LoopbackEnd b;
};

}  // namespace zyn::remoting
