// zyn/remoting/connection/send_receive_stub.cpp
//
// The incoming side of a connection: request header, dispatch to stubs,
// releases, object-state requests, the service calls on handle 1.
#include <cstring>
#include <vector>

#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/connection/connection.h"
#include "zyn/remoting/core/wire.h"

namespace zyn::remoting {
namespace {

// Decodes incoming requests and answers them: a call goes to a registered stub or, on the service
// handle, to the locator and feature exchange; a release gives back stub references; an
// object-state request returns an object's state by value. The byte-buffer entries wrap their
// arguments into rope streams and join the rope entry, so both kinds share one path. Requests
// share three things: the registry behind an atomic pointer, the served locator behind a spin
// lock, and the connection, which is reached through a scoped borrow. Until a registry is set,
// stub lookups end in eDisconnected.
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kInfo = ITracer::tlINF;
constexpr uint32_t kDbg = ITracer::tlDBG;
constexpr char kSourceFile[] = "component/zyn/source/remote/src/connection";

// The check locations are streamed into trace lines when a reply node cannot be added. The quoted
// expressions are plain text that nothing evaluates.
constexpr zyn::detail::CheckLocation kLocatorReplyCheck{
    kSourceFile, 1187, "out.AddNodeWithData(reply.GetRange(), remoting::stream_ids::RequestData)",
    "ZYN_SUCCEEDED(_result)"};
constexpr zyn::detail::CheckLocation kAddBlockCheck{kSourceFile, 1265, "out.AddNodesBack(1)", "ZYN_SUCCEEDED(_result)"};
constexpr zyn::detail::CheckLocation kObjectStateCheck{
    kSourceFile, 1378,
    "out.AddNodeWithData(std::move(reconstructionData.objectState), remoting::stream_ids::RequestData)",
    "ZYN_SUCCEEDED(_result)"};
constexpr zyn::detail::CheckLocation kObjectFilesCheck{
    kSourceFile, 1389, "out.AddNodeWithData(std::move(filesHolder), remoting::stream_ids::Handles)",
    "ZYN_SUCCEEDED(_result)"};

const void* Address(const void* p) noexcept { return p; }

}  // namespace

SendReceiveStub::SendReceiveStub(IServiceLocator* locator, IAllocator* block) noexcept
    : ObjectImpl(1), m_services(locator), m_blockAllocator(block) {}

SendReceiveStub::~SendReceiveStub() {
  // The exchange leaves null behind, so the reference taken in SetRegistry is given back once.
  m_override.reset();
  ReleaseObject(m_registry.exchange(nullptr, std::memory_order_acq_rel));
}

// Gives a scoped hold on the connection, or an empty one with *result telling why: eNotInitialized
// when no connection is attached, eInvalidState when it is going away. Callers test *result first
// and keep the returned object alive for as long as they use the connection.
Borrowed<Connection> SendReceiveStub::BorrowConnection(result_t* result) noexcept {
  if (m_connection == nullptr) {
    *result = eNotInitialized;
    return {};
  }
  // Entering comes before the count is read. The other way round, the count could reach 0 between
  // the test and the entry, and the caller would hold a connection already being torn down.
  ShardedUsage::Shard* shard = m_connectionCalls.Enter();
  // Once the count reached 0 the connection is going: nothing borrows it
  // any more (a borrow already inside keeps it until it leaves).
  if (shard != nullptr && m_connectionRefs.Current() == 0) {
    // No Borrowed object exists yet to leave the shard, so it is left by hand; otherwise the count
    // of calls inside would stay one too high.
    m_connectionCalls.Exit(shard);
    shard = nullptr;
  }
  if (shard == nullptr) {
    *result = eInvalidState;
    return {};
  }
  *result = sOk;
  // The returned object takes over the entered shard.
  return Borrowed<Connection>(&m_connectionCalls, shard, m_connection);
}

// The untyped argument has to be a SendReceiveStub whose m_connection is set; neither is checked
// here.
void SendReceiveStub::DestroyConnection(void* stub) noexcept {
  static_cast<SendReceiveStub*>(stub)->m_connection->DestroyRetired();
}

void SendReceiveStub::SetRegistry(StubRegistry* registry) noexcept {
  // The new reference is taken before the pointer is published, so a request that loads it finds a
  // registry this object already holds. The order also keeps setting the same registry twice from
  // dropping its last reference in between.
  AddRefObject(registry);
  ReleaseObject(m_registry.exchange(registry, std::memory_order_acq_rel));
}

// A null locator removes the override, after which CreateServiceLocatorStub serves
// m_services.locator again.
void SendReceiveStub::SetServedLocator(IServiceLocator* locator) noexcept {
  // Declared outside the locked block so that, after the swap, it carries the earlier locator past
  // the unlock. Its release may run a destructor, which is too much work to do under a spin lock.
  objptr_t<IServiceLocator> served(locator);
  {
    SpinLockGuard guard(m_locatorLock);
    m_override.swap(served);
  }
  // The locator served before is released with the lock not held.
}

// ---------------------------------------------------------------------------
// Flat entries

result_t SendReceiveStub::FlatRequest(uint64_t context, const uint8_t* data, uint32_t size, const uint64_t* handles,
                                      uint32_t count, vector_t<uint8_t>* reply,
                                      vector_t<uint32_t>* replyHandles) noexcept {
  // A null pointer is accepted together with a zero length, so an empty request or one without
  // handles needs no dummy buffer. replyHandles may be null as well, which means the caller does
  // not want them.
  if (reply == nullptr || (data == nullptr && size != 0) || (handles == nullptr && count != 0)) {
    return eInvalidArgument;
  }
  vector_t<uint32_t> files;
  // The method is noexcept, so an allocation failure that escaped would end the process; it
  // becomes a result code instead.
  try {
    files.resize(count);
  } catch (...) {
    return eOutOfMemory;
  }
  // Handles travel in the rope as 32-bit values, so the array is narrowed before it is wrapped.
  for (uint32_t i = 0; i < count; ++i) files[i] = static_cast<uint32_t>(handles[i]);
  // Bytes and handles become two nodes of one sequence, told apart by their stream ids, which lets
  // the receiving code read either stream without the other.
  const rope_v1::RopeNode parts[] = {rope_v1::MakeRangeRope(data, size).Stream(stream_ids::RequestData),
                                     wire::HandleArrayNode(files.data(), files.size())};
  const rope_v1::RopeNode request = rope_v1::MakeSequenceNode(parts, 2);
  rope_v1::Rope replyRope;
  // From here the flat call is an ordinary rope request. The reply is unpacked by stream in the
  // same way, and on an error *reply is not filled from it.
  if (const result_t r = SendReceive(context, &request, &replyRope); ZYN_FAILED(r)) return r;
  if (const result_t r = rope_v1::ReadStreamToVector(replyRope.View(), stream_ids::RequestData, reply); ZYN_FAILED(r)) {
    return r;
  }
  if (replyHandles != nullptr) return wire::ReadHandleArray(replyRope.View(), replyHandles);
  return sOk;
}

// Passes no handles and asks for none, so handles that a stub puts into the reply are dropped
// without an error.
result_t SendReceiveStub::SendReceive(uint64_t context, const uint8_t* data, uint32_t size,
                                      vector_t<uint8_t>* reply) noexcept {
  return FlatRequest(context, data, size, nullptr, 0, reply, nullptr);
}

// Handles go in one direction here: the request carries them, while those in the reply are not
// reported.
result_t SendReceiveStub::SendReceiveWithRequestHandles(uint64_t context, const uint8_t* data, uint32_t size,
                                                        const uint64_t* handles, uint32_t count,
                                                        vector_t<uint8_t>* reply) noexcept {
  return FlatRequest(context, data, size, handles, count, reply, nullptr);
}

result_t SendReceiveStub::SendReceiveWithHandles(uint64_t context, const uint8_t* data, uint32_t size,
                                                 const uint64_t* handles, uint32_t count, vector_t<uint8_t>* reply,
                                                 vector_t<uint32_t>* replyHandles) noexcept {
  return FlatRequest(context, data, size, handles, count, reply, replyHandles);
}

// The unnamed argument has no effect. Disconnect runs under a borrow, so the connection cannot be
// destroyed halfway through it. When the connection is already going, the borrow's error is
// returned.
result_t SendReceiveStub::Close(uint32_t) noexcept {
  result_t locked = sOk;
  const Borrowed<Connection> connection = BorrowConnection(&locked);
  if (ZYN_FAILED(locked)) return locked;
  connection->Disconnect();
  return sOk;
}

// ---------------------------------------------------------------------------
// The rope entry

result_t SendReceiveStub::SendReceive(uint64_t context, const rope_v1::RopeNode* request,
                                      rope_v1::Rope* reply) noexcept {
  if (request == nullptr || reply == nullptr) return eInvalidArgument;
  rope_v1::RopeReader reader;
  if (const result_t r = reader.Assign(*request, stream_ids::RequestData); ZYN_FAILED(r)) return r;
  wire::RequestHeader header;
  // Just the type is decoded at this point. The branches decode the body themselves, because the
  // object-state branch has to compare the remaining size before the reader moves on.
  if (const result_t r = wire::DecodeRequestType(reader, &header); ZYN_FAILED(r)) return r;
  switch (header.type) {
    case wire::RequestType::kCall: {
      const uint64_t start = CallStatistics::CallClock();
      // Failed calls are counted as finished too, so the difference between started and finished
      // is the number of calls still running.
      m_statistics.Started(call_counters::kIncomingStarted);
      const result_t r = Dispatch(context, reader, header, *request, reply);
      m_statistics.FinishedSince(call_counters::kIncomingFinished, call_counters::kIncomingTime, start);
      return r;
    }
    case wire::RequestType::kRelease: {
      // The meaning of count depends on the type: for a release it is the amount handed to
      // ReleaseStub, for a call the byte length of the arguments, and for an object-state request
      // it must be 0. A body that cannot be decoded is still reported, unlike a release that
      // fails.
      if (const result_t r = wire::DecodeRequestBody(reader, &header); ZYN_FAILED(r)) return r;
      StubRegistry* registry = m_registry.load(std::memory_order_acquire);
      const result_t r = registry != nullptr ? registry->ReleaseStub(header.handle, header.count) : eDisconnected;
      if (ZYN_FAILED(r)) {
        ZYN_TRACE(m_services.tracer, kDbg)
            << "ZYN remoting: Failed to release a stub for the given handle: " << HandleText{header.handle};
      }
      return sOk;  // the peer never learns of a failed release
    }
    case wire::RequestType::kObjectState:
      return HandleGetObjectState(reader, header, *request, reply);
  }
  // Reached for a type value outside the three cases, since those all return.
  return eCallFailed;
}

result_t SendReceiveStub::Dispatch(uint64_t context, rope_v1::RopeReader& reader, wire::RequestHeader& header,
                                   const rope_v1::RopeNode& request, rope_v1::Rope* reply) noexcept {
  // The stated length must match what is left after the header exactly: a count of 12 with 11 or
  // 13 bytes remaining is refused before a stub is looked up.
  if (ZYN_FAILED(wire::DecodeRequestBody(reader, &header)) || reader.Remaining() != header.count) {
    return eMalformedRequest;
  }
  const uint64_t handle = header.handle;
  const uint16_t methodId = header.methodId;
  // Service calls are answered before the registry is consulted. Without a registry, a locator
  // request can still get a reply, with eDisconnected in its prefix.
  if (handle == kServiceHandle) return HandleServiceCall(methodId, reader, reply);

  StubRegistry* registry = m_registry.load(std::memory_order_acquire);
  // The stub is borrowed for the call; only a stub without a lease is
  // counted (and asked for its rope interface).
  StubRegistry::BorrowedStub borrowed;
  objptr_t<IStub> counted;  // released on every exit
  objptr_t<IRopeStub> ropesCounted;
  result_t found = registry != nullptr ? registry->BorrowStub(handle, &borrowed) : eDisconnected;
  // eNoInterface tells that the stub exists but offers no lease, so a counted reference is taken
  // instead. The registry is not null here, because a null one gives eDisconnected. Other errors
  // fall through to the check below.
  if (found == eNoInterface) {
    found = registry->InvokeStub(handle, counted.Ref());
    // The result is ignored on purpose: a stub without the rope interface leaves ropesCounted
    // empty, and the call takes the flat path.
    if (counted) (void)counted->QueryInterface(IRopeStub::uuid, ropesCounted.VoidRef());
  }
  // Both ways of getting the stub meet here as raw pointers. They are kept valid by `borrowed` or
  // `counted`, so those must stay in scope until the stub returns.
  IStub* stub = borrowed ? borrowed->stub.get() : counted.get();
  IRopeStub* ropes = borrowed ? borrowed->ropes.get() : ropesCounted.get();
  // A lookup that succeeds but yields no stub is treated as a failure and reported as eNotFound.
  if (ZYN_FAILED(found) || stub == nullptr) {
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: No stub was found for the given handle: " << HandleText{handle}
                                       << ", methodID: " << static_cast<unsigned int>(methodId);
    return ZYN_FAILED(found) ? found : eNotFound;
  }
  result_t locked = sOk;
  // Held until the method returns, because callContext carries a raw pointer to the connection
  // into the stub.
  const Borrowed<Connection> connection = BorrowConnection(&locked);
  if (ZYN_FAILED(locked)) return locked;
  // The registry is held by this object for as long as calls arrive.
  CallContext callContext(static_cast<IORPCConnection*>(connection.get()),
                          reinterpret_cast<IObject*>(static_cast<uintptr_t>(context)), registry);
  if (ropes) {
    // The skip node hides the header bytes already read: with Position() at 24, the stub's reader
    // starts at byte 24 of the data stream, and nothing is copied. It names the RequestData stream
    // alone, so handles in the request still reach the stub.
    const rope_v1::RopeNode parts[] = {rope_v1::MakeSkipNode(stream_ids::RequestData, reader.Position()), request};
    const rope_v1::RopeNode args = rope_v1::MakeSequenceNode(parts, 2);
    return ropes->Dispatch(methodId, &args, reply, &callContext);
  }
  // An older stub: the arguments as one flat range.
  range_t<const uint8_t> rest = reader.ContiguousRest();
  std::vector<uint8_t> copy;
  // The reader had no single block to offer, so the arguments are gathered into `copy`, which must
  // outlive the stub call because `rest` points into it. With nothing left to read, `rest` becomes
  // an empty range.
  if (rest.begin() == nullptr) {
    try {
      copy.resize(reader.Remaining());
    } catch (...) {
      return eOutOfMemory;
    }
    uint32_t done = 0;
    if (!copy.empty()) (void)reader.Read(copy.data(), static_cast<uint32_t>(copy.size()), &done);
    rest = range_t<const uint8_t>(copy.data(), copy.data() + copy.size());
  }
  vector_t<uint8_t> replyBytes;
  const result_t r =
      stub->StubFlatInvoke(methodId, rest.begin(), static_cast<uint32_t>(rest.size()), &replyBytes, &callContext);
  if (ZYN_FAILED(r)) return r;
  if (const result_t added = reply->AddNodeWithData(std::move(replyBytes), stream_ids::RequestData);
      ZYN_FAILED(added)) {
    return added;
  }
  // Returns the stub's own code and not a fixed sOk, so another success code also reaches the
  // caller.
  return r;
}

// ---------------------------------------------------------------------------
// Service calls

result_t SendReceiveStub::CreateServiceLocatorStub(uint64_t* handle) noexcept {
  // Registers a stub for the served locator and gives out its handle. With a valid pointer, each
  // failure leaves the handle at 0, so a caller can place it in a reply without checking.
  if (handle == nullptr) return eInvalidArgument;
  *handle = 0;
  objptr_t<IServiceLocator> served;
  StubRegistry* registry = m_registry.load(std::memory_order_acquire);
  {
    // Copying under the lock takes a reference of our own, so SetServedLocator may replace the
    // override while the stub is being created. The registry is called after the lock is dropped.
    SpinLockGuard guard(m_locatorLock);
    served = m_override ? m_override : m_services.locator;
  }
  result_t locked = sOk;
  // Nothing is called through this borrow; it keeps the connection from being destroyed while the
  // registry creates the stub.
  const Borrowed<Connection> connection = BorrowConnection(&locked);
  if (ZYN_FAILED(locked)) {
    ZYN_TRACE(m_services.tracer, kErr)
        << "ZYN remoting: LockMasterObject failed in CreateServiceLocatorStub with err = " << ResultCode(locked);
    return locked;
  }
  const result_t r =
      registry != nullptr ? registry->CreateStub(IServiceLocator::uuid, served.get(), handle) : eDisconnected;
  if (ZYN_FAILED(r)) {
    *handle = 0;
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: CreateStub failed for IServiceLocator in SendReceiveStub("
                                       << Address(this) << ") with err = " << ResultCode(r);
  }
  return r;
}

// Answers two forms of the locator request. The plain one brings no feature list, so its sender is
// taken to have all features off; the extended one swaps lists. Whichever comes first settles the
// features. If the locator stub cannot be created, the error travels in the reply prefix while
// this method still returns sOk, so the peer has to look at the prefix as well.
result_t SendReceiveStub::HandleServiceCall(uint16_t methodId, rope_v1::RopeReader& reader,
                                            rope_v1::Rope* reply) noexcept {
  if (methodId == kServiceGetLocator) {
    // A plain request that arrives after the features were settled leaves them as they are and
    // just gets a handle.
    if (!Synchronized()) {
      result_t locked = sOk;
      const Borrowed<Connection> connection = BorrowConnection(&locked);
      if (ZYN_FAILED(locked)) {
        ZYN_TRACE(m_services.tracer, kErr)
            << "ZYN remoting: Incoming old request to SendReceiveStub(" << Address(this)
            << ") for a service locator came from an incompatible old peer. Connection will be "
               "closed.";
        return Close(0);
      }
      (void)connection->SynchronizeWithPeerFeatures(kAllFeaturesOff);
    }
    wire::ReplyPrefix prefix;
    prefix.result = CreateServiceLocatorStub(&prefix.handle);
    uint8_t bytes[wire::kReplyPrefixSize];
    wire::EncodeReplyPrefix(prefix, bytes);
    if (const result_t r =
            reply->AddNodeWithData(range_t<const uint8_t>(bytes, bytes + sizeof bytes), stream_ids::RequestData);
        ZYN_FAILED(r)) {
      ZYN_TRACE(m_services.tracer, kErr) << kLocatorReplyCheck << "result = " << ResultCode(r)
                                         << "ZYN remoting: cannot place GetLocator response into reply packet";
      return r;
    }
    return sOk;
  }
  if (methodId == kServiceGetLocatorEx) {
    // Taken before the list is read, because reading moves the reader and the trace line reports
    // the size as received.
    const uint64_t left = reader.Remaining();
    ProtocolFeatureList peer;
    // Zero means malformed or cut short. A list that holds more entries than this side knows still
    // passes, so a peer with additional features is accepted.
    if (DeserializeProtocolFeatureList(&peer, &reader) == 0) {
      ZYN_TRACE(m_services.tracer, kErr)
          << "ZYN remoting: SendReceiveStub(" << Address(this)
          << ") cannot deserialize a feature list received from the peer. Bytes received = " << left;
      return eInvalidVersion;
    }
    ZYN_TRACE(m_services.tracer, kDbg) << "ZYN remoting: SendReceiveStub(" << Address(this)
                                       << ") has received a protocol feature list from the peer. Peer features = "
                                       << FeatureListText{peer};
    // One block holds the prefix followed by the feature list. It is allocated before the features
    // are settled, so running out of memory here does not leave them settled by a request that got
    // no reply.
    uint8_t* block = reply->AllocateBlock(wire::kReplyPrefixSize + kFeatureListWireSize);
    if (block == nullptr) return eOutOfMemory;
    ProtocolFeatureList mine = kAllFeaturesOn;
    // The first request applies the peer's list. A repeated one is still answered in full, with
    // kAllFeaturesOn as the list, but what it brought is not applied.
    if (Synchronized()) {
      ZYN_TRACE(m_services.tracer, kDbg)
          << "ZYN remoting: SendReceiveStub(" << Address(this)
          << ") has received more than one extended request for feature synchronization. "
             "Probably, some harmless races on the other side of the connection.";
    } else {
      result_t locked = sOk;
      const Borrowed<Connection> connection = BorrowConnection(&locked);
      if (ZYN_FAILED(locked)) {
        ZYN_TRACE(m_services.tracer, kErr)
            << "ZYN remoting: Incoming new request to SendReceiveStub(" << Address(this)
            << ") for a service locator came from an incompatible peer. Connection will be "
               "closed.";
        return Close(0);
      }
      (void)connection->SynchronizeWithPeerFeatures(peer);
      mine = connection->GetMyFeatures();
    }
    wire::ReplyPrefix prefix;
    prefix.result = CreateServiceLocatorStub(&prefix.handle);
    wire::EncodeReplyPrefix(prefix, block);
    // Serializing fails on a null buffer, a short capacity or an unordered feature table. None of
    // these depends on what the peer sent, which is why the trace calls it an internal error.
    if (SerializeProtocolFeatureList(mine, block + wire::kReplyPrefixSize, kFeatureListWireSize) == 0) {
      ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: Internal coding error. SendReceiveStub(" << Address(this)
                                         << ") failed to serialize desired protocol features. Features = "
                                         << FeatureListText{mine} << ", buffer capacity = " << kFeatureListWireSize;
      (void)Close(0);
      // Never an empty success: the peer would read no list.
      return eUnexpected;
    }
    // Makes one slot at the end for the assignment below to fill with a range over the block.
    // Without it, the index GetSize() - 1 would hit an earlier node or, on an empty reply, wrap
    // around.
    if (const result_t r = reply->AddNodesBack(1); ZYN_FAILED(r)) {
      ZYN_TRACE(m_services.tracer, kErr) << kAddBlockCheck << "result = " << ResultCode(r)
                                         << "ZYN remoting: cannot add block to reply packet";
      return r;
    }
    (*reply)[reply->GetSize() - 1] =
        rope_v1::MakeRangeRope(block, wire::kReplyPrefixSize + kFeatureListWireSize).Stream(stream_ids::RequestData);
    return sOk;
  }
  ZYN_TRACE(m_services.tracer, kDbg) << "ZYN remoting: Unknown service call id = "
                                     << static_cast<unsigned int>(methodId);
  return eMethodNotFound;
}

// ---------------------------------------------------------------------------
// Object-state requests

result_t SendReceiveStub::HandleGetObjectState(rope_v1::RopeReader& reader, wire::RequestHeader& header,
                                               const rope_v1::RopeNode& request, rope_v1::Rope* reply) noexcept {
  // What follows the type word: the handle and the size.
  constexpr uint32_t kBodySize = static_cast<uint32_t>(wire::kObjectStateHeaderSize - sizeof(uint32_t));
  // SendReceive has already consumed the type word, hence the four bytes taken off the header
  // size. The match is exact, so trailing bytes are refused too.
  if (reader.Remaining() != kBodySize) {
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: Wrong size of the object state request in "
                                          "SendReceiveStub::HandleGetObjectState(). Expected request data size = "
                                       << kBodySize << ", actual request data size = " << reader.Remaining();
    return eMalformedRequest;
  }
  // A second reader over the same request, bound to the handle stream; the first one sees data
  // bytes and would miss attached files.
  rope_v1::RopeReader files;
  if (const result_t r = files.Assign(request, stream_ids::Handles); ZYN_FAILED(r)) return r;
  // Total() counts bytes and a handle takes 4, so 8 bytes are traced as 2 files.
  if (files.Total() != 0) {
    ZYN_TRACE(m_services.tracer, kErr)
        << "ZYN remoting: Object state request in SendReceiveStub::HandleGetObjectState()  "
           "came with "
        << files.Total() / 4 << " files. There should be no files to this request.";
    return eMalformedRequest;
  }
  if (const result_t r = wire::DecodeRequestBody(reader, &header); ZYN_FAILED(r)) return r;
  const uint64_t handle = header.handle;
  ZYN_TRACE(m_services.tracer, kInfo) << "SendReceiveStub::HandleGetObjectState(handle=" << HandleText{handle}
                                      << ") started.";
  if (header.count != 0) return eMalformedRequest;
  StubRegistry* registry = m_registry.load(std::memory_order_acquire);
  objptr_t<IStub> stub;
  // Takes a counted reference straight away, without trying for a lease as Dispatch does; `stub`
  // holds it until the method returns.
  const result_t found = registry != nullptr ? registry->InvokeStub(handle, stub.Ref()) : eDisconnected;
  if (ZYN_FAILED(found) || !stub) {
    ZYN_TRACE(m_services.tracer, kDbg) << "ZYN remoting: No stub was found for handle " << HandleText{handle}
                                       << "in SendReceiveStub::HandleGetObjectState(). ";
    return ZYN_FAILED(found) ? found : eNotFound;
  }
  objptr_t<IStubMarshalByValue> byValue;
  // Both a failure code and a success that yields no pointer mean the object cannot be sent by
  // value; the latter is reported as eNoInterface.
  if (const result_t r = stub->QueryInterface(IStubMarshalByValue::uuid, byValue.VoidRef());
      ZYN_FAILED(r) || !byValue) {
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: object with handle " << HandleText{handle}
                                       << " is not capable of marshalling-by-value. Wrong stub in "
                                          "SendReceiveStub::HandleGetObjectState(). ";
    return ZYN_FAILED(r) ? r : eNoInterface;
  }
  result_t locked = sOk;
  // The borrow lasts to the end of the method, so the connection stays in place while the object
  // produces its state.
  const Borrowed<Connection> connection = BorrowConnection(&locked);
  if (ZYN_FAILED(locked)) {
    ZYN_TRACE(m_services.tracer, kDbg) << "ZYN remoting: connection is lost while sending marshal-by-value blobs.";
    return locked;
  }
  anyptr_t peerInfo;
  // Peer information is optional. After a failure the value is reset, since the failed call may
  // have left something in it, and the object is asked with empty information.
  if (ZYN_FAILED(connection->GetPeerInfo(&peerInfo))) {
    ZYN_TRACE(m_services.tracer, kDbg)
        << "ZYN remoting: Transport failed to provide the information required for marshalling-by-value.";
    peerInfo = anyptr_t();
  }
  ObjectStateData data;
  if (const result_t r = byValue->GetObjectState(peerInfo, &data); ZYN_FAILED(r)) {
    ZYN_TRACE(m_services.tracer, kErr) << "ZYN remoting: cannot obtain object state blobs from object "
                                       << HandleText{handle} << " for marshalling-by-value.";
    return r;
  }
  // Moves out the state bytes alone; data.files is still needed below.
  if (const result_t r = reply->AddNodeWithData(std::move(data.objectState), stream_ids::RequestData); ZYN_FAILED(r)) {
    ZYN_TRACE(m_services.tracer, kErr) << kObjectStateCheck << "result = " << ResultCode(r)
                                       << "ZYN remoting: cannot place object state into reply packet";
    return r;
  }
  // An object without files adds no handle node, so the reply then holds just the state.
  if (!data.files.empty()) {
    vector_t<uint8_t> filesHolder;
    result_t r = wire::HandleArrayBytes(data.files.as_range(), &filesHolder);
    // Conversion and adding share one error path. The state node is already in the reply when
    // either fails, so the caller has to go by the returned code and not by what the reply
    // contains.
    if (ZYN_SUCCEEDED(r)) r = reply->AddNodeWithData(std::move(filesHolder), stream_ids::Handles);
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(m_services.tracer, kErr) << kObjectFilesCheck << "result = " << ResultCode(r)
                                         << "ZYN remoting: cannot place object file handles into reply packet";
      return r;
    }
  }
  ZYN_TRACE(m_services.tracer, kInfo) << "SendReceiveStub::HandleGetObjectState(handle=" << HandleText{handle}
                                      << ") completed.";
  return sOk;
}

}  // namespace zyn::remoting
