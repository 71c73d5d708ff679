// zyn/remoting/loopback/loopback.cpp
#include "zyn/remoting/loopback/loopback.h"

#include <chrono>
#include <utility>
#include <thread>

#include "zyn/remoting/core/wire.h"

namespace zyn::remoting {
namespace {

// Runs `work` inline or on a thread of its own and waits for it.
template <typename F>
result_t Run(Delivery delivery, F&& work) noexcept {
  // Inline work runs on the caller's own stack, so a call made back from inside it also lands on
  // the waiting thread.
  if (delivery == Delivery::kInline) return work();
  result_t r = eCallFailed;
  try {
    std::thread worker([&] { r = work(); });
    // The join makes the worker's write to r visible here, and it keeps everything the lambda
    // captured by reference alive until the work is done.
    worker.join();
  } catch (...) {
    // Starting the thread is what can throw here. In that case the work has not run at all, so
    // nothing was delivered.
    return eOutOfMemory;
  }
  return r;
}

}  // namespace

// Calls still held are completed with eDisconnected and an empty reply, so no sender is left
// waiting on an end that is gone.
LoopbackEnd::~LoopbackEnd() {
  CompleteOutstanding(eDisconnected);
  m_stub.reset();
}

// Each interface is a separate base with its own address inside the object, so the cast must name
// the exact base before the pointer becomes void. An interface switched off by its offer flag
// falls through to eNoInterface with *out null, just like an unknown id.
result_t LoopbackEnd::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (iid == 0 || iid == IIncomingCallSink::uuid) {
    *out = static_cast<IIncomingCallSink*>(this);
  } else if (iid == ITransportRopeConnection::uuid && offerRopes) {
    *out = static_cast<ITransportRopeConnection*>(this);
  } else if (iid == ITransportConnection::uuid && offerFiles) {
    *out = static_cast<ITransportConnection*>(this);
  } else if (iid == IAsyncTransportConnection::uuid && offerAsync) {
    *out = static_cast<IAsyncTransportConnection*>(this);
  } else if (iid == transport::ISession::uuid && offerSession) {
    *out = static_cast<transport::ISession*>(this);
  } else if (iid == IConnectionStatistics::uuid && offerStatistics) {
    *out = static_cast<IConnectionStatistics*>(this);
  } else if (iid == IConnectionInfoProvider::uuid && offerInfo) {
    *out = static_cast<IConnectionInfoProvider*>(this);
  } else {
    return eNoInterface;
  }
  AddRef();
  return sOk;
}

result_t LoopbackEnd::SetSendReceiveStub(ISendReceiveStub2* stub) noexcept {
  if (stub == nullptr) return eInvalidArgument;
  objptr_t<ISendReceiveStub4> four;
  // Delivery goes through ISendReceiveStub4, so a stub without it is refused here and the
  // previously registered one stays in place.
  if (const result_t r = stub->QueryInterface(ISendReceiveStub4::uuid, four.VoidRef()); ZYN_FAILED(r)) return r;
  m_stub = std::move(four);
  return sOk;
}

// The order is fixed: OnClosing, then the peer's stub, then outstanding async calls with
// eDisconnected, then OnClosed. A callback told OnClosed can therefore rely on the held calls
// having been completed.
result_t LoopbackEnd::Close() noexcept {
  ++closes;
  // The exchange lets one caller through even when several close at once; later calls are still
  // counted in closes but notify nobody.
  if (m_closed.exchange(true)) return sOk;
  std::vector<objptr_t<transport::ISessionRundownCallback>> rundown;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Callbacks are taken out under the lock and called without it, since m_lock is not recursive
    // and a callback may call back into this end. The local list also drops the references when
    // Close returns.
    rundown.swap(m_rundown);
  }
  for (const auto& callback : rundown) callback->OnClosing(0);
  // The session is gone for both ends: the peer's connection hears of it.
  if (peer != nullptr && peer->m_stub) (void)peer->m_stub->Close(0);
  CompleteOutstanding(eDisconnected);
  for (const auto& callback : rundown) callback->OnClosed(0);
  return sOk;
}

void LoopbackEnd::Record(const rope_v1::RopeNode& request) noexcept {
  if (!recordRequests) return;
  vector_t<uint8_t> bytes;
  vector_t<uint32_t> files;
  (void)rope_v1::ReadStreamToVector(request, remoting::stream_ids::RequestData, &bytes);
  (void)wire::ReadHandleArray(request, &files);
  wire::RequestHeader header;
  rope_v1::RopeReader reader;
  // The chain stops at the first failure. The raw bytes and handles are kept even then; only the
  // header is left out of m_requests.
  const bool decoded = ZYN_SUCCEEDED(reader.Assign(request, remoting::stream_ids::RequestData)) &&
                       ZYN_SUCCEEDED(wire::DecodeRequestType(reader, &header)) &&
                       ZYN_SUCCEEDED(wire::DecodeRequestBody(reader, &header));
  std::lock_guard<std::mutex> guard(m_lock);
  m_lastRequest.assign(bytes.begin(), bytes.end());
  m_lastFiles.assign(files.begin(), files.end());
  if (decoded) m_requests.push_back(header);
}

// The common road of the synchronous sends. Checks run from cheapest to final: injected failure,
// closed state, peer stub; a request refused by one of them is counted in sends but not recorded.
result_t LoopbackEnd::Deliver(const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept {
  if (recordRequests) sends.fetch_add(1, std::memory_order_relaxed);
  // The fault stays set until the test clears it, so it hits each following send, not just one.
  if (const result_t f = failSend.load(); f != sOk) return f;
  if (m_closed.load() || peer == nullptr || peer->m_closed.load()) return eInvalidState;
  ISendReceiveStub4* stub = peer->m_stub.get();
  if (stub == nullptr) return eInvalidState;
  Record(*request);
  if (const uint32_t ms = delayMs.load(); ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (loseReply.load()) {
    // The peer does run the request, but its reply goes into a rope thrown away here. The caller
    // sees eCallFailed with its own reply untouched, whatever the peer returned.
    rope_v1::Rope dropped;
    (void)Run(delivery, [&] { return stub->SendReceive(0, request, &dropped); });
    return eCallFailed;
  }
  return Run(delivery, [&] { return stub->SendReceive(0, request, reply); });
}

result_t LoopbackEnd::SendReceive(const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept {
  if (request == nullptr || reply == nullptr) return eInvalidArgument;
  return Deliver(request, reply);
}

// Wraps flat bytes and handles as a two-part rope so that they take the same road as rope sends.
// The parts lie on this stack frame, which is sound because Deliver returns only after the peer
// has finished, on a worker thread too.
result_t LoopbackEnd::DeliverFlat(const uint8_t* data, uint64_t size, const uint32_t* handles, uint32_t count,
                                  vector_t<uint8_t>* reply) noexcept {
  if (reply == nullptr) return eInvalidArgument;
  const rope_v1::RopeNode parts[] = {rope_v1::MakeRangeRope(data, size).Stream(remoting::stream_ids::RequestData),
                                     wire::HandleArrayNode(handles, count)};
  const rope_v1::RopeNode request = rope_v1::MakeSequenceNode(parts, 2);
  rope_v1::Rope replyRope;
  if (const result_t r = Deliver(&request, &replyRope); ZYN_FAILED(r)) return r;
  return rope_v1::ReadStreamToVector(replyRope.View(), remoting::stream_ids::RequestData, reply);
}

result_t LoopbackEnd::SendReceive(const uint8_t* data, uint64_t size, vector_t<uint8_t>* reply) noexcept {
  return DeliverFlat(data, size, nullptr, 0, reply);
}

result_t LoopbackEnd::SendReceiveWithFiles(const uint8_t* data, uint64_t size, const uint32_t* handles, uint32_t count,
                                           vector_t<uint8_t>* reply) noexcept {
  return DeliverFlat(data, size, handles, count, reply);
}

// The peer's result reaches the sender through the completion, not the return value: sOk only
// means the call was accepted. The failSend, delayMs and loseReply faults do not apply here, and
// the request is kept in m_lastAsync instead of going through Record.
result_t LoopbackEnd::SendAsync(uint64_t callId, range_t<const uint8_t> request, vector_t<uint8_t>* replyBytes,
                                IAsyncCallCompletion* completion) noexcept {
  if (completion == nullptr || replyBytes == nullptr) return eInvalidArgument;
  if (failAsync != sOk) return failAsync;
  if (m_closed.load() || peer == nullptr || !peer->m_stub) return eInvalidState;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lastAsync.assign(request.begin(), request.end());
    // Registered before delivery, so a Cancel or Close that arrives while the peer is still
    // running finds the call.
    m_outstanding.push_back({callId, objptr_t<IAsyncCallCompletion>(completion), replyBytes});
  }
  if (recordRequests) sends.fetch_add(1, std::memory_order_relaxed);
  // The peer runs the request now; the reply waits with the call.
  ISendReceiveStub4* stub = peer->m_stub.get();
  const result_t status = Run(delivery, [&] {
    return stub->SendReceive(0, request.begin(), static_cast<uint32_t>(request.size()), replyBytes);
  });
  // A held call has already run and filled replyBytes, but its status is dropped; whoever
  // completes it later supplies the status and reply.
  if (holdAsync) return sOk;
  // Null means a Cancel or Close took the call during delivery and has completed it, so it is not
  // completed twice.
  if (objptr_t<IAsyncCallCompletion> done = TakeOutstanding(callId)) {
    (void)done->Complete(callId, status,
                         range_t<const uint8_t>(replyBytes->data(), replyBytes->data() + replyBytes->size()));
  }
  return sOk;
}

// Finding and removing happen under one lock, so of two racing takers just one gets the
// completion. With duplicate ids the oldest entry goes first.
objptr_t<IAsyncCallCompletion> LoopbackEnd::TakeOutstanding(uint64_t callId) noexcept {
  std::lock_guard<std::mutex> guard(m_lock);
  for (auto it = m_outstanding.begin(); it != m_outstanding.end(); ++it) {
    if (it->callId == callId) {
      objptr_t<IAsyncCallCompletion> done = std::move(it->completion);
      m_outstanding.erase(it);
      return done;
    }
  }
  return nullptr;
}

result_t LoopbackEnd::Cancel(uint64_t callId) noexcept {
  objptr_t<IAsyncCallCompletion> done = TakeOutstanding(callId);
  // An unknown id and a call already completed look the same here: both give eCallFailed.
  if (!done) return eCallFailed;
  (void)done->Complete(callId, eCancelled, {});
  return sOk;
}

void LoopbackEnd::CompleteOutstanding(result_t status, const std::vector<uint8_t>& reply) {
  std::vector<PendingEntry> calls;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The swap lets completions run without the lock. A call sent from inside a completion joins
    // the new list and is not completed by this pass. If calls 7 and 8 are held, both get the same
    // status and bytes, in that order.
    calls.swap(m_outstanding);
  }
  for (const PendingEntry& call : calls) {
    (void)call.completion->Complete(call.callId, status,
                                    range_t<const uint8_t>(reply.data(), reply.data() + reply.size()));
  }
}

size_t LoopbackEnd::Outstanding() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_outstanding.size();
}

std::vector<uint8_t> LoopbackEnd::LastRequest() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastRequest;
}

std::vector<wire::RequestHeader> LoopbackEnd::TakeRequests() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Hands the headers over and leaves the list empty, so a second call with no sends between
  // returns nothing.
  return std::exchange(m_requests, {});
}

std::vector<uint32_t> LoopbackEnd::LastFiles() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastFiles;
}

std::vector<uint8_t> LoopbackEnd::LastAsyncRequest() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_lastAsync;
}

result_t LoopbackEnd::AddRundownCallback(transport::ISessionRundownCallback* callback) noexcept {
  if (callback == nullptr) return eInvalidArgument;
  if (m_closed.load()) return eInvalidState;
  std::lock_guard<std::mutex> guard(m_lock);
  try {
    // Duplicates are not filtered: a callback added twice is told twice.
    m_rundown.emplace_back(callback);
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}

result_t LoopbackEnd::RemoveRundownCallback(transport::ISessionRundownCallback* callback) noexcept {
  // Declared before the guard so that it is destroyed after it: the final Release of a callback
  // then runs unlocked.
  std::vector<objptr_t<transport::ISessionRundownCallback>> removed;
  std::lock_guard<std::mutex> guard(m_lock);
  try {
    // Room for every entry is reserved first, so the push_back below cannot throw with the list
    // half changed.
    removed.reserve(m_rundown.size());
  } catch (...) {
    return eOutOfMemory;
  }
  for (auto it = m_rundown.begin(); it != m_rundown.end();) {
    if (it->get() == callback) {
      removed.push_back(std::move(*it));  // released after the lock
      it = m_rundown.erase(it);
    } else {
      ++it;
    }
  }
  return sOk;
}

result_t LoopbackEnd::GetPeerProcessId(anyptr_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = anyptr_t(&peerProcessId, types::serid_t{transport::kPeerProcessIdSerid});
  return sOk;
}

result_t LoopbackEnd::SetServiceLocatorForRemoteSide(IServiceLocator*) noexcept { return eNotImplemented; }

result_t LoopbackEnd::GetRemoteServiceLocator(IServiceLocator** out) noexcept {
  if (out != nullptr) *out = nullptr;
  return eNotImplemented;
}

result_t LoopbackEnd::CloseAsync(transport::ISessionRundownCallback* callback) noexcept {
  // Registering first lets the callback hear both notices, which have been given by the time this
  // returns. On an end already closed it fails with eInvalidState and Close is not called.
  if (const result_t r = AddRundownCallback(callback); ZYN_FAILED(r)) return r;
  return Close();
}

result_t LoopbackEnd::GetStatistics(CallStatisticsSnapshot* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = reported;
  return sOk;
}

result_t LoopbackEnd::GetConnectionInfo(anyptr_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = anyptr_t(&peerName, types::serid_t{0x56428F2Cu});
  return sOk;
}

}  // namespace zyn::remoting
