// zyn/remoting/connection/connection.cpp
//
// The connection's outgoing side, its lifecycle, the feature exchange of
// GetServiceLocator, statistics and the asynchronous call. The incoming side
// is in send_receive_stub.cpp.
#include <cstring>
#include <new>

#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/connection/connection.h"
#include "zyn/remoting/core/wire.h"
#include "zyn/transport/session.h"

namespace zyn::remoting {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kWarn = ITracer::tlWRN;
constexpr uint32_t kDbg = ITracer::tlDBG;
constexpr iid_t kServiceLocatorIid = IServiceLocator::uuid;
constexpr char kSourceFile[] = "component/zyn/source/remote/src/connection";

// The three locations are printed in front of the result when a step of SendReceiveWithFiles
// fails. Their expressions are plain text that nothing evaluates, so `out` in them is the
// parameter called `composite` in the code.
constexpr zyn::detail::CheckLocation kFlattenCheck{
    kSourceFile, 436, "ReadStreamToVector(out, remoting::stream_ids::RequestData, outData)", "ZYN_SUCCEEDED(_result)"};
constexpr zyn::detail::CheckLocation kFilesCheck{
    kSourceFile, 447, "ReadStreamToVector(out, remoting::stream_ids::Handles, outFiles)", "ZYN_SUCCEEDED(_result)"};
constexpr zyn::detail::CheckLocation kUnwrapCheck{
    kSourceFile, 462, "in.AddNodeWithData(std::move(inData), remoting::stream_ids::RequestData)",
    "ZYN_SUCCEEDED(_result)"};

// Turns any object pointer into const void*, so that the traces print an address whatever the
// static type is.
const void* Address(const void* p) noexcept { return p; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and lifetime

Connection::Connection(IServiceLocator* locator, IAllocator* block) noexcept
    : m_services(locator), m_blockAllocator(block) {}

Connection::~Connection() {
  (void)m_ropeLink.Detach();
  (void)m_asyncLink.Detach();
  (void)m_callLink.Detach();
  (void)m_closeLink.Detach();
  // QueryInterface hands out references to the registry itself, so others may keep it alive after
  // this object. It is therefore closed explicitly and not merely released.
  if (m_registry) m_registry->Close(eDisconnected);
  m_closeHandler.reset();
  m_generator.reset();
  m_registry.reset();
  // The stub keeps the pointer with count 0: whatever locks the connection
  // from now on gets eInvalidState.
  m_stub.reset();
}

// The identity query (iid 0) and the stub registry interfaces are answered by the registry, the
// others by the connection. A caller asking for iid 0 thus receives an IStubRegistry3, not a
// pointer to this object.
result_t Connection::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (iid == 0 || iid == IStubRegistry3::uuid || iid == IStubRegistry::uuid || iid == IStubRegistry2::uuid) {
    // Init raises the flag before it has made the registry, so the flag alone does not prove that
    // a registry exists; both are tested.
    if (!m_registry || !m_initialized.load(std::memory_order_acquire)) return eNoInterface;
    return m_registry->QueryInterface(iid == 0 ? IStubRegistry3::uuid : iid, out);
  }
  void* p = nullptr;
  // The result leaves as void*, and each interface is a separate base that may lie at its own
  // address. Every case therefore has to cast to exactly the interface that was asked for.
  switch (iid) {
    case IORPCConnection::uuid:
    case IORPCConnection::kAliasIid:
      p = static_cast<IORPCConnection*>(this);
      break;
    case IORPCBufferConnection::uuid:
      p = static_cast<IORPCBufferConnection*>(this);
      break;
    case IORPCRopeConnection::uuid:
      p = static_cast<IORPCRopeConnection*>(this);
      break;
    case IConnectionInfoProvider::uuid:
      p = static_cast<IConnectionInfoProvider*>(this);
      break;
    case IConnectionStatistics::uuid:
      p = static_cast<IConnectionStatistics*>(this);
      break;
    // Offered only if the transport showed this interface during Init; otherwise the query ends in
    // eNoInterface.
    case ITransportPassThrough::uuid:
      if (m_passThrough) p = static_cast<ITransportPassThrough*>(this);
      break;
    case IServiceLocatorSetter::uuid:
      p = static_cast<IServiceLocatorSetter*>(this);
      break;
    case ISerializerAccess::uuid:
    case ISerializerAccess::kAliasIid:
      p = static_cast<ISerializerAccess*>(this);
      break;
    default:
      break;
  }
  if (p == nullptr) return eNoInterface;
  // A connection whose count reached 0 (an incoming call may still borrow
  // it) is never handed out again.
  if (AddRef() == 0) return eInvalidState;
  *out = p;
  return sOk;
}

// With a stub attached, the end of the object is left to the stub, since an incoming call may
// still be borrowing the connection. Without one the connection destroys itself at once. The stub
// pointer is read into a local first, and no member may be used after RetireConnection.
void Connection::LastReleased() noexcept {
  SendReceiveStub* stub = m_stub.get();
  if (stub != nullptr) {
    stub->RetireConnection();  // this object may be gone now
  } else {
    Destroy();
  }
}

// After this the references are counted in a cell that belongs to the stub, not to the connection.
// The cell outlives the connection, which is how a late incoming call can still find a count of 0.
result_t Connection::AttachSendReceiveStub(SendReceiveStub* stub) noexcept {
  if (stub == nullptr) return eInvalidArgument;
  m_stub.reset(stub);
  CountIn(&stub->ConnectionCount());
  return sOk;
}

// Makes the stub and the connection as a pair. The order matters: the stub exists first,
// LinkConnection sets the count to 1, the connection then switches to that count, and `out` takes
// over the one reference without adding another.
result_t CreateConnectionObjects(IServiceLocator* locator, IAllocator* allocator, objptr_t<Connection>& out) noexcept {
  out.reset();
  // Declared outside the try block so that it releases the stub if making the connection throws;
  // `out` is then still empty.
  objptr_t<SendReceiveStub> stub;
  try {
    stub.attach(zyn::detail::NewObjectIn<SendReceiveStub>(allocator, locator, allocator));
    Connection* connection = zyn::detail::NewObjectIn<Connection>(allocator, locator, allocator);
    stub->LinkConnection(connection);  // the pair: {connection, count 1}
    (void)connection->AttachSendReceiveStub(stub.get());
    out.attach(connection);  // the stub's count of the connection is this reference
  } catch (...) {
    // The function is noexcept, so an allocation or constructor exception has to be turned into a
    // result here.
    return ManageException(locator, kConstructionExceptionPrefix);
  }
  return sOk;
}

result_t CreateConnection(IServiceLocator* locator, objptr_t<IORPCConnection>& out) noexcept {
  out.reset();
  objptr_t<IAllocator> allocator;
  // The allocator comes from the locator; if it has none, the call fails before anything is
  // created.
  if (const result_t r = GetInterface(locator, allocator); ZYN_FAILED(r)) return r;
  objptr_t<Connection> connection;
  if (const result_t r = CreateConnectionObjects(locator, allocator.get(), connection); ZYN_FAILED(r)) return r;
  *out.Ref() = static_cast<IORPCConnection*>(connection.get());
  // `out` received a bare pointer, while the local `connection` gives its own reference back on
  // return. Without this AddRef the caller would be left with a destroyed object.
  out->AddRef();
  return sOk;
}

// ---------------------------------------------------------------------------
// Lifecycle

result_t Connection::Initialize(IIncomingCallSink* transport) noexcept {
  // Init only wires the objects together; Start then gives the stub to the transport. Callers who
  // need a close handler, or work to do between the two steps, call them separately.
  const result_t r = Init(transport, nullptr);
  if (ZYN_FAILED(r)) return r;
  return Start();
}

result_t Connection::Init(IIncomingCallSink* transport, IConnectionCloseHandler* closeHandler) noexcept {
  // The stub is used without a test further down, so a connection that was not made as a pair is
  // refused first.
  if (!m_stub) return eNotInitialized;
  if (transport == nullptr) return eInvalidArgument;
  // A connection is initialised once: a second Init would throw away the
  // registry that holds every live stub and proxy.
  if (m_initialized.exchange(true, std::memory_order_acq_rel)) return eInvalidState;

  objptr_t<ISequenceGenerator> generator;
  result_t r = CreateSequenceGenerator(m_services.allocator.get(), 2, generator);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(Tracer(), kErr) << "ZYN remoting: Error creating a generator of unique request numbers in Connection(0x "
                              << Address(this) << " )::Init(). res = " << ResultCode(r) << ".";
    // Clearing the flag lets the caller try Init again; nothing has been stored in the members
    // yet.
    m_initialized.store(false);
    return r;
  }
  objptr_t<StubRegistry> registry;
  r = CreateStubRegistry(m_services.locator.get(), static_cast<IORPCConnection*>(this), generator.get(), registry);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(Tracer(), kErr) << "ZYN remoting: Error creating a stub registry in Connection(0x " << Address(this)
                              << " )::Init(). res = " << ResultCode(r) << ".";
    m_initialized.store(false);
    return r;
  }
  // The members are set only once both objects exist, so a failure above never leaves a generator
  // without a registry.
  m_generator = std::move(generator);
  m_registry = std::move(registry);
  // The stub must know the registry before Start passes it to the transport, because incoming
  // calls may arrive from then on.
  m_stub->SetRegistry(m_registry.get());
  m_closeHandler.reset(closeHandler);

  objptr_t<IAsyncTransportConnection> async;
  // The asynchronous and rope interfaces are optional. If the transport lacks one, its link stays
  // empty: SendReceiveAsync then answers eDisconnected, and SendReceive flattens its ropes.
  if (ZYN_SUCCEEDED(transport->QueryInterface(IAsyncTransportConnection::uuid, async.VoidRef())) && async) {
    if (r = m_asyncLink.Set(async.get()); ZYN_FAILED(r)) return r;
  }
  objptr_t<IObject> passThrough;
  // The pointer serves only as a probe and is dropped on return; PassThrough asks the transport
  // again on each use.
  m_passThrough =
      ZYN_SUCCEEDED(transport->QueryInterface(ITransportPassThrough::uuid, passThrough.VoidRef())) && passThrough;
  objptr_t<ITransportRopeConnection> ropes;
  if (ZYN_SUCCEEDED(transport->QueryInterface(ITransportRopeConnection::uuid, ropes.VoidRef())) && ropes) {
    if (r = m_ropeLink.Set(ropes.get()); ZYN_FAILED(r)) return r;
  }
  // The same transport goes into two links because they end at different times. Disconnect empties
  // the call link but leaves this one, so Close can still close the transport after
  // GetServiceLocator has disconnected.
  if (r = m_closeLink.Set(transport); ZYN_FAILED(r)) return r;
  if (r = m_callLink.Set(transport); ZYN_FAILED(r)) return r;
  return sOk;
}

// Needs a successful Init: until then the call link is empty and the answer is eInvalidState.
result_t Connection::Start() noexcept {
  objptr_t<IIncomingCallSink> transport = m_callLink.Use();
  if (!transport) return eInvalidState;
  return transport->SetSendReceiveStub(static_cast<ISendReceiveStub2*>(m_stub.get()));
}

// Detaching the close link picks a single winner, so the transport is closed once and a second
// Close gets eDisconnected. Disconnect runs first, so the registry is closed and the handler told
// before the transport goes away.
result_t Connection::Close() noexcept {
  objptr_t<IIncomingCallSink> sink = m_closeLink.Detach();
  if (!sink) return eDisconnected;
  Disconnect();
  return sink->Close();
}

// Whoever detaches the call link does the work; later callers return at once, so the close handler
// is not told twice. The transport's last figures are merged while it is still held, which lets
// GetStatistics report them after the close.
void Connection::Disconnect() noexcept {
  objptr_t<IIncomingCallSink> transport = m_callLink.Detach();
  if (!transport) return;
  (void)MergeTransportStatistics(transport.get(), nullptr);
  (void)m_ropeLink.Detach();
  (void)m_asyncLink.Detach();
  // The registry is closed but stays in m_registry until destruction, so methods that find the
  // pointer set may still be talking to a closed registry.
  if (m_registry) m_registry->Close(eDisconnected);
  // Runs on the closing thread when the call, rope and asynchronous links are already empty, so a
  // synchronous call made from the handler gets eDisconnected.
  if (m_closeHandler) m_closeHandler->OnConnectionClosed(static_cast<IORPCConnection*>(this));
}

// ---------------------------------------------------------------------------
// Sending

result_t Connection::SendReceive(uint64_t handle, int32_t methodId, const rope_v1::RopeNode* request,
                                 rope_v1::Rope* reply) noexcept {
  // All synchronous requests pass through here. `methodId` selects the header: 0 and above is a
  // method call, and two special values stand for an object state request and a handle release.
  // Anything else is traced and refused before a byte is sent.
  if (request == nullptr || reply == nullptr) return eInvalidArgument;
  // Borrowed for the call: the slot's reference keeps it until the last
  // call has left, however the connection is closed meanwhile. A transport
  // that carries ropes needs nothing else; its link is detached after the
  // call link, so a call after the close finds neither.
  const BorrowSlot<ITransportRopeConnection>::Borrowed ropes = m_ropeLink.Borrow();
  BorrowSlot<IIncomingCallSink>::Borrowed transport;
  // The call link is borrowed only when there is no rope transport; otherwise `transport` stays
  // empty and is not used below.
  if (!ropes) {
    transport = m_callLink.Borrow();
    if (!transport) return eDisconnected;
  }

  uint8_t header[wire::kMaxRequestHeaderSize];
  size_t headerSize = 0;
  bool files = false;
  const bool call = methodId >= 0;
  if (methodId >= 0 || methodId == kObjectStateRequestMethod) {
    // Object state carries file handles, so both sides must have agreed on that feature. Before
    // the feature exchange all features count as off, and the request is refused.
    if (methodId == kObjectStateRequestMethod && EffectiveFeaturesNow().transferFileHandles == 0) return eInvalidState;
    rope_v1::RopeReader sizer;
    if (const result_t r = sizer.Assign(*request, stream_ids::RequestData); ZYN_FAILED(r)) return r;
    // Counts only the RequestData stream. An object state request with 10 data bytes and 3 handles
    // announces a size of 10.
    const uint32_t size = static_cast<uint32_t>(sizer.Total());
    if (call) {
      headerSize = wire::EncodeRequestHeader(wire::CallHeader(handle, static_cast<uint16_t>(methodId), size), header);
    } else {
      headerSize = wire::EncodeRequestHeader(wire::ObjectStateHeader(handle, size), header);
      files = true;
    }
  } else if (methodId == kReleaseRequestMethod) {
    // The count is the request's own four bytes.
    (void)wire::EncodeRequestHeader(wire::ReleaseHeader(handle, 0), header);
    // Only the prefix is sent, so the 0 passed to ReleaseHeader never leaves; the caller's four
    // bytes follow the prefix directly and supply the real count.
    headerSize = wire::kRequestPrefixSize;
  } else {
    ZYN_TRACE(Tracer(), kErr) << "ZYN remoting: Request type is not supported - " << static_cast<int>(methodId);
    return eCallFailed;
  }

  // The header carries the same stream id as the body and stands before it, so reading the
  // RequestData stream gives header and body as one message.
  const rope_v1::RopeNode parts[] = {rope_v1::MakeRangeRope(header, headerSize).Stream(stream_ids::RequestData),
                                     *request};
  const rope_v1::RopeNode composite = rope_v1::MakeSequenceNode(parts, 2);

  uint64_t start = 0;
  // Only method calls are counted. Releases and object state requests would otherwise distort the
  // outgoing figures.
  if (call) {
    start = CallStatistics::CallClock();
    m_stub->Statistics().Started(call_counters::kOutgoingStarted);
  }
  // A rope transport receives the composite as it is, with any handles still inside as a stream of
  // their own, so `files` matters only on the other path.
  const result_t r =
      ropes ? ropes->SendReceive(&composite, reply) : SendReceiveWithFiles(files, transport.get(), composite, reply);
  // Reached on failure as well, so every started call is also counted as finished and the two
  // counters stay in balance.
  if (call) {
    m_stub->Statistics().FinishedSince(call_counters::kOutgoingFinished, call_counters::kOutgoingTime, start);
  }
  return r;
}

// Carries every request over a transport without ropes, not only those with handles. The composite
// is flattened to one byte block, sent, and the answer is put back into a rope; `files` only
// decides which transport method is used.
result_t Connection::SendReceiveWithFiles(bool files, IIncomingCallSink* transport, const rope_v1::RopeNode& composite,
                                          rope_v1::Rope* reply) noexcept {
  vector_t<uint8_t> outData;
  // Picks out the RequestData stream alone; handles in the composite are left out here and read
  // separately below.
  if (const result_t r = rope_v1::ReadStreamToVector(composite, stream_ids::RequestData, &outData); ZYN_FAILED(r)) {
    ZYN_TRACE(Tracer(), kErr) << kFlattenCheck << "result = " << ResultCode(r)
                              << "ZYN remoting: cannot place data in out packet";
    return r;
  }
  vector_t<uint8_t> inData;
  result_t r;
  if (files) {
    objptr_t<ITransportConnection> withFiles;
    // Asked for only when handles must travel, so a transport without this interface can still
    // serve ordinary calls.
    r = transport->QueryInterface(ITransportConnection::uuid, withFiles.VoidRef());
    if (ZYN_FAILED(r) || !withFiles) {
      ZYN_TRACE(Tracer(), kErr) << "ZYN remoting: Transport does not support SendReceiveWithFiles.";
      // A query that succeeds but yields no pointer must not pass as success, so it becomes
      // eNoInterface.
      return ZYN_FAILED(r) ? r : eNoInterface;
    }
    vector_t<uint32_t> handles;
    if (r = wire::ReadHandleArray(composite, &handles); ZYN_FAILED(r)) {
      ZYN_TRACE(Tracer(), kErr) << kFilesCheck << "result = " << ResultCode(r)
                                << "ZYN remoting: cannot place handles in out packet";
      return r;
    }
    r = withFiles->SendReceiveWithFiles(outData.data(), outData.size(), handles.data(),
                                        static_cast<uint32_t>(handles.size()), &inData);
  } else {
    r = transport->SendReceive(outData.data(), outData.size(), &inData);
  }
  if (ZYN_FAILED(r)) return r;
  // An empty answer is a success that adds nothing to the reply rope, so callers who need content
  // must check the size themselves.
  if (inData.empty()) return r;
  if (const result_t added = reply->AddNodeWithData(std::move(inData), stream_ids::RequestData); ZYN_FAILED(added)) {
    ZYN_TRACE(Tracer(), kErr) << kUnwrapCheck << "result = " << ResultCode(added)
                              << "ZYN remoting: cannot unwrap reply";
    return added;
  }
  // Returns the transport's own success code, so a success other than sOk is not flattened to sOk.
  return r;
}

result_t Connection::SendReceiveBuffer(uint64_t handle, uint16_t methodId, uint32_t size, const uint8_t* data,
                                       vector_t<uint8_t>* reply) noexcept {
  // A null pointer is fine with size 0, which is how a method without arguments is sent.
  if (reply == nullptr || (data == nullptr && size != 0)) return eInvalidArgument;
  const rope_v1::RopeNode request = rope_v1::MakeRangeRope(data, size).Stream(stream_ids::RequestData);
  rope_v1::Rope replyRope;
  if (const result_t r = SendReceive(handle, methodId, &request, &replyRope); ZYN_FAILED(r)) return r;
  // `replyRope` ends with this function, so its bytes are read into the caller's vector first.
  // They are passed on as received, with any reply prefix still in front.
  return rope_v1::ReadStreamToVector(replyRope.View(), stream_ids::RequestData, reply);
}

// The count is the whole body: four bytes to which SendReceive adds only the prefix. Whatever the
// peer answers is dropped; the caller learns just whether the exchange succeeded.
result_t Connection::ReleaseRemoteHandle(uint64_t handle, uint32_t count) noexcept {
  uint8_t body[4];
  wire::StoreU32(body, count);
  const rope_v1::RopeNode request = rope_v1::MakeRangeRope(body, 4).Stream(stream_ids::RequestData);
  rope_v1::Rope reply;
  return SendReceive(handle, kReleaseRequestMethod, &request, &reply);
}

result_t Connection::RequestObjectState(uint64_t handle, const uint8_t* data, uint32_t size, const uint32_t* handles,
                                        uint32_t count, vector_t<uint8_t>* reply) noexcept {
  if (reply == nullptr || (data == nullptr && size != 0) || (handles == nullptr && count != 0)) {
    return eInvalidArgument;
  }
  // SendReceive makes the same test; doing it here refuses the request before any rope is built.
  if (EffectiveFeaturesNow().transferFileHandles == 0) return eInvalidState;
  // Data and handles travel as separate streams of one request, so the size in the header covers
  // the data only.
  const rope_v1::RopeNode parts[] = {rope_v1::MakeRangeRope(data, size).Stream(stream_ids::RequestData),
                                     wire::HandleArrayNode(handles, count)};
  const rope_v1::RopeNode request = rope_v1::MakeSequenceNode(parts, 2);
  rope_v1::Rope replyRope;
  if (const result_t r = SendReceive(handle, kObjectStateRequestMethod, &request, &replyRope); ZYN_FAILED(r)) return r;
  return rope_v1::ReadStreamToVector(replyRope.View(), stream_ids::RequestData, reply);
}

// ---------------------------------------------------------------------------
// Features and the service locator

ProtocolFeatureList Connection::GetMyFeatures() noexcept {
  // The list is written once under the lock and then announced by the release store. A caller who
  // sees 1 through the acquire load may therefore read it without locking.
  if (m_myFeaturesKnown.load(std::memory_order_acquire) == 0) {
    SpinLockGuard guard(m_featuresLock);
    if (m_myFeaturesKnown.load(std::memory_order_relaxed) == 0) {
      m_myFeatures = kAllFeaturesOn;
      m_myFeaturesKnown.store(1, std::memory_order_release);
    }
  }
  return m_myFeatures;
}

ProtocolFeatureList Connection::EffectiveFeaturesNow() const noexcept {
  // Until the exchange is done every feature reads as off, so nothing optional is used that the
  // peer has not agreed to.
  if (!Synchronized()) return kAllFeaturesOff;
  SpinLockGuard guard(m_featuresLock);
  return m_effective;
}

// Both this side's own exchange and a served request of the peer may lead here. The first caller
// fixes the effective features for the life of the connection; later ones only compare and trace,
// and they get sOk too.
result_t Connection::SynchronizeWithPeerFeatures(const ProtocolFeatureList& peer) noexcept {
  const ProtocolFeatureList mine = GetMyFeatures();
  const ProtocolFeatureList effective = EffectiveFeatures(mine, peer);
  ZYN_TRACE(Tracer(), kDbg) << "ZYN remoting: ORPC Connection(" << Address(this)
                            << "). Features announced by me = " << FeatureListText{mine}
                            << ". Features announced by the peer = " << FeatureListText{peer}
                            << ". Calculated effective features for me = " << FeatureListText{effective};
  bool applied = false;
  ProtocolFeatureList current;
  if (!Synchronized()) {
    SpinLockGuard guard(m_featuresLock);
    // Tested again under the lock, because another thread may have applied its features between
    // the first test and this one.
    if (m_synchronized.load(std::memory_order_relaxed) == 0) {
      m_effective = effective;
      if (m_registry) {
        // The registry and the stub are set up before m_synchronized is published, so whoever sees
        // the connection as synchronized also finds the features in force.
        m_registry->ApplyFeatures(effective.proxyLoopElimination != 0, effective.objectFlagInStubHandle != 0,
                                  effective.nullArgumentFlags != 0 ? kFlagNullArgumentFlags : 0);
      }
      m_stub->MarkSynchronized();
      m_synchronized.store(1, std::memory_order_release);
      applied = true;
    }
    // Copied under the lock so that the comparison and the traces below can run after the spin
    // lock is released.
    current = m_effective;
  } else {
    SpinLockGuard guard(m_featuresLock);
    current = m_effective;
  }
  if (applied) {
    ZYN_TRACE(Tracer(), kDbg) << "ZYN remoting: Effective protocol features successfully applied to Connection("
                              << Address(this) << "). Features = " << FeatureListText{effective};
    return sOk;
  }
  ZYN_TRACE(Tracer(), kDbg)
      << "ZYN remoting: Attempt to synchronize the protocol features more than once in Connection(" << Address(this)
      << ")::SynchronizeWithPeerFeatures. Could be a simple request collision. Nothing to "
         "worry about.";
  // Two crossing exchanges normally arrive at the same features and pass without a warning. Only a
  // differing set is reported, and the first one stays.
  if (!(current == effective)) {
    ZYN_TRACE(Tracer(), kWarn)
        << "ZYN remoting: Attempted modification of effective protocol features after initialization. ORPC "
           "Connection("
        << Address(this) << "). Current features = " << FeatureListText{current}
        << ", new features = " << FeatureListText{effective} << ". New features ignored.";
  }
  return sOk;
}

// Addresses the peer's service handle instead of an exported object. Service calls take the
// ordinary path of SendReceive with a method id of 0 or above, so they appear in the call
// statistics.
result_t Connection::SendService(uint16_t methodId, const uint8_t* data, size_t size, rope_v1::Rope* reply) noexcept {
  const rope_v1::RopeNode request = rope_v1::MakeRangeRope(data, size).Stream(stream_ids::RequestData);
  return SendReceive(kServiceHandle, methodId, &request, reply);
}

result_t Connection::GetServiceLocator(IServiceLocator** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  rope_v1::Rope extendedReply;
  rope_v1::Rope oldReply;
  // Stays null until an extended reply can be used; null further down means that the old call
  // still has to be sent.
  rope_v1::Rope* reply = nullptr;
  // Once this side's own exchange is done, or the peer is known to speak
  // only the old call, the old call is enough. A side synchronized only by
  // serving the peer's extended call still sends the extended one, so a
  // peer whose own exchange is in flight is never downgraded.
  if (m_ownExchangeDone.load(std::memory_order_acquire) == 0) {
    const ProtocolFeatureList mine = GetMyFeatures();
    uint8_t wire[kFeatureListWireSize];
    const size_t written = SerializeProtocolFeatureList(mine, wire, sizeof wire);
    if (written == 0) {
      ZYN_TRACE(Tracer(), kErr) << "ZYN remoting: Coding error! Serialization of protocol capability list failed for "
                                   "ORPC Connection("
                                << Address(this) << "). Estimated size = " << kFeatureListWireSize
                                << ", buffer capacity = " << sizeof wire << ", features = " << FeatureListText{mine};
      return eUnexpected;
    }
    // One round trip does both jobs: it announces this side's features, and its reply holds the
    // usual prefix with result and handle, followed by the peer's feature list.
    const result_t r = SendService(kServiceGetLocatorEx, wire, written, &extendedReply);
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(Tracer(), kWarn) << "ZYN remoting: ORPC Connection(" << Address(this)
                                 << "). SendReceive failed when asking for protocol capabilities and service "
                                    "locator. Maybe the other party is running an old version of ZYN remoting? err = "
                                 << ResultCode(r);
      // Only a peer that does not know the extended call runs with every
      // feature off; any other failure leaves this side unsynchronized so a
      // later call retries.
      if (r != eMethodNotFound) return r;
      (void)SynchronizeWithPeerFeatures(kAllFeaturesOff);
      // `reply` is still null here, so this same call goes on to the old request below, and later
      // calls start there directly.
      m_ownExchangeDone.store(1, std::memory_order_release);
    } else {
      rope_v1::RopeReader reader;
      if (const result_t a = reader.Assign(extendedReply.View(), stream_ids::RequestData); ZYN_FAILED(a)) return a;
      ProtocolFeatureList peer;
      size_t listSize = 0;
      // Strictly greater: a reply that is just the prefix carries no list, so listSize stays 0 and
      // the connection is given up. The reader skips the prefix to reach the list and then returns
      // to the start.
      if (reader.Total() > wire::kReplyPrefixSize && ZYN_SUCCEEDED(reader.Seek(wire::kReplyPrefixSize))) {
        listSize = DeserializeProtocolFeatureList(&peer, &reader);
        (void)reader.Seek(0);
      }
      if (listSize == 0) {
        ZYN_TRACE(Tracer(), kErr) << "ZYN remoting: Deserialization of protocol capability list failed for ORPC "
                                     "Connection("
                                  << Address(this) << "). Reply size = " << reader.Total()
                                  << ", prefix size = " << wire::kReplyPrefixSize
                                  << ", estimated data size = " << kFeatureListWireSize
                                  << ". Connection will be closed!";
        // Without a readable list the two sides can't agree on a wire form. The close link
        // survives, so the owner can still call Close to shut the transport.
        Disconnect();
        return eInvalidVersion;
      }
      (void)SynchronizeWithPeerFeatures(peer);
      // Set before the peer's locator result is examined. If the peer reports a failure there, the
      // features stay agreed and a retry needs only the old call.
      m_ownExchangeDone.store(1, std::memory_order_release);
      reply = &extendedReply;
    }
  }
  if (reply == nullptr) {
    const result_t r = SendService(kServiceGetLocator, nullptr, 0, &oldReply);
    rope_v1::RopeReader sizer;
    uint64_t bytes = 0;
    // `bytes` stays 0 when the call or the reader failed, so the test and the trace below work for
    // every outcome.
    if (ZYN_SUCCEEDED(r) && ZYN_SUCCEEDED(sizer.Assign(oldReply.View(), stream_ids::RequestData))) {
      bytes = sizer.Total();
    }
    // A reply shorter than the prefix can't hold a result and a handle. All such failures become
    // eCallFailed; the original code appears only in the trace.
    if (ZYN_FAILED(r) || bytes < wire::kReplyPrefixSize) {
      ZYN_TRACE(Tracer(), kErr) << "ZYN remoting: SendReceive failed with err = " << ResultCode(r)
                                << ", reply size = " << bytes;
      return eCallFailed;
    }
    reply = &oldReply;
  }
  rope_v1::RopeReader reader;
  // Both kinds of reply begin with the same prefix, so one reader handles either from here on.
  if (const result_t r = reader.Assign(reply->View(), stream_ids::RequestData); ZYN_FAILED(r)) return r;
  wire::ReplyPrefix prefix;
  if (const result_t r = wire::ReadReplyPrefix(reader, &prefix); ZYN_FAILED(r)) return r;
  // This is the peer's own verdict, separate from the transport result checked above: the exchange
  // can succeed while the peer has no locator to give.
  const result_t result = prefix.result;
  const uint64_t handle = prefix.handle;
  if (ZYN_SUCCEEDED(result)) {
    // A success must hand out a locator.
    if (handle == 0) return eBadCallData;
    if (!m_registry) return eDisconnected;
    // The handle becomes a local proxy whose reference passes to the caller through `out`.
    const result_t r = m_registry->CreateProxy(handle, kServiceLocatorIid, reinterpret_cast<void**>(out));
    if (ZYN_FAILED(r)) {
      *out = nullptr;
      ZYN_TRACE(Tracer(), kErr) << "ZYN remoting: GetServiceLocator: Cannot create a proxy for IServiceLocator, err = "
                                << ResultCode(r);
    }
    return r;
  }
  ZYN_TRACE(Tracer(), kDbg) << "ZYN remoting: Server failed to get its service locator. err = " << ResultCode(result);
  // The peer's failure is returned unchanged, with *out still null from the start of the method.
  return result;
}

result_t Connection::GetPeerInfo(anyptr_t* out) noexcept {
  objptr_t<IIncomingCallSink> transport = m_callLink.Use();
  // The local pointer keeps the transport in use until the method returns, even if another thread
  // closes the connection meanwhile.
  if (!transport) return eInvalidState;
  objptr_t<transport::ISession> session;
  // Only a transport that is also a session knows its peer; the answer is the peer's process id.
  const result_t r = transport->QueryInterface(transport::ISession::uuid, session.VoidRef());
  if (ZYN_FAILED(r) || !session) {
    ZYN_TRACE(Tracer(), kDbg) << "ZYN remoting: Transport is unable to provide the information about the peer.";
    return ZYN_FAILED(r) ? r : eNoInterface;
  }
  return session->GetPeerProcessId(out);
}

// ---------------------------------------------------------------------------
// Locator, serializer

result_t Connection::SetServiceLocator(IServiceLocator* locator) noexcept {
  // The locator goes to the stub, which serves the peer; the connection's own services are
  // unaffected. Only the stub is needed, so this works before Init.
  if (!m_stub) return eNotInitialized;
  ZYN_TRACE(Tracer(), kDbg) << "ZYN remoting: Going to set sl " << Address(locator) << " with delegator "
                            << Address(m_stub.get());
  m_stub->SetServedLocator(locator);
  return sOk;
}

result_t Connection::SetSerializer(IBinarySerializer* serializer) noexcept {
  return SetSerializer(serializer, nullptr);
}

result_t Connection::SetSerializer(IBinarySerializer* serializer, IBinarySerializer3* serializer3) noexcept {
  // The serializer is kept by the registry, so it can be set only after Init has made one.
  if (!m_registry) return eNotInitialized;
  return m_registry->SetSerializer(serializer, serializer3);
}

// ---------------------------------------------------------------------------
// Statistics, information, pass-through

result_t Connection::MergeTransportStatistics(IIncomingCallSink* transport, CallStatisticsSnapshot* out) noexcept {
  // Folds the transport's figures into m_peak and copies that to `out` if wanted. A null transport
  // is allowed and just reads what was kept earlier, which is the case after a close.
  if (transport != nullptr) {
    objptr_t<IConnectionStatistics> statistics;
    CallStatisticsSnapshot reported;
    if (ZYN_SUCCEEDED(transport->QueryInterface(IConnectionStatistics::uuid, statistics.VoidRef())) && statistics) {
      // Asked without holding m_peakLock, so foreign code never runs under the spin lock.
      const result_t r = statistics->GetStatistics(&reported);
      if (ZYN_SUCCEEDED(r)) {
        SpinLockGuard guard(m_peakLock);
        m_peak.RaiseTo(reported);
        if (out != nullptr) *out = m_peak;
        return r;
      }
    }
  }
  if (out != nullptr) {
    SpinLockGuard guard(m_peakLock);
    *out = m_peak;
  }
  // Tells the caller that nothing new was merged; `out` has still received the figures kept so
  // far.
  return 1;
}

result_t Connection::GetStatistics(CallStatisticsSnapshot* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // May be empty after a close; that is no error here, as the kept figures take its place.
  objptr_t<IIncomingCallSink> transport = m_callLink.Use();
  CallStatisticsSnapshot snapshot;
  (void)m_stub->Statistics().GetSnapshot(&snapshot);
  CallStatisticsSnapshot peak;
  (void)MergeTransportStatistics(transport.get(), &peak);
  // The snapshot starts with the stub's own counters. Only the indexes listed in kTransport are
  // then replaced by the transport's, so the two sources never add up.
  for (uint32_t i : call_counters::kTransport) snapshot.counters[i] = peak.counters[i];
  *out = snapshot;
  return sOk;
}

result_t Connection::GetConnectionInfo(anyptr_t* out) noexcept {
  objptr_t<IIncomingCallSink> transport = m_callLink.Use();
  if (!transport) return eDisconnected;
  objptr_t<IConnectionInfoProvider> info;
  if (const result_t r = transport->QueryInterface(IConnectionInfoProvider::uuid, info.VoidRef()); ZYN_FAILED(r)) {
    return r;
  }
  if (!info) return eNoInterface;
  return info->GetConnectionInfo(out);
}

// Shared body of the two forwarding methods; `slot` names the interface method to call. A closed
// connection, a failed query and a null result all give eNotSupported.
result_t Connection::PassThrough(uint64_t value, result_t (ITransportPassThrough::*slot)(uint64_t)) noexcept {
  objptr_t<IIncomingCallSink> transport = m_callLink.Use();
  objptr_t<ITransportPassThrough> pass;
  if (!transport || ZYN_FAILED(transport->QueryInterface(ITransportPassThrough::uuid, pass.VoidRef())) || !pass) {
    return eNotSupported;
  }
  return (pass.get()->*slot)(value);
}

result_t Connection::PassThrough3(uint64_t value) noexcept {
  return PassThrough(value, &ITransportPassThrough::PassThrough3);
}

result_t Connection::PassThrough4(uint64_t value) noexcept {
  return PassThrough(value, &ITransportPassThrough::PassThrough4);
}

// ---------------------------------------------------------------------------
// Asynchronous call

result_t Connection::SendReceiveAsync(uint64_t context, uint64_t handle, uint16_t methodId,
                                      const vector_t<uint8_t>& data, ICallResultHandler* handler,
                                      IPendingCall** out) noexcept {
  if (out != nullptr) *out = nullptr;
  // The asynchronous link is filled by Init only if the transport supports it, so eDisconnected
  // also covers a transport that can't send this way.
  objptr_t<IAsyncTransportConnection> async = m_asyncLink.Use();
  if (!async) return eDisconnected;
  uint64_t callId = 0;
  if (!m_generator) return eDisconnected;
  // The id is given to the pending call and to the transport, so a completion can be matched to
  // its request.
  if (const result_t r = m_generator->Next(&callId); ZYN_FAILED(r)) return r;
  const size_t size = data.size();
  std::vector<uint8_t> block;
  try {
    // Header and arguments go out as one block: 10 argument bytes need kCallHeaderSize + 10. The
    // method is noexcept, so a failed allocation has to be caught.
    block.resize(wire::kCallHeaderSize + size);
  } catch (...) {
    return eOutOfMemory;
  }
  (void)wire::EncodeRequestHeader(wire::CallHeader(handle, methodId, static_cast<uint32_t>(size)), block.data());
  // Skipped for an empty argument vector, whose data() may be null; memcpy must not be given a
  // null pointer even for 0 bytes.
  if (size != 0) std::memcpy(block.data() + wire::kCallHeaderSize, data.data(), size);

  objptr_t<PendingCall> pending;
  if (const result_t r = CreatePendingCall(pending); ZYN_FAILED(r)) return r;
  pending->Fill(callId, context, async.get(), handler, handle, methodId);
  // Points into the local `block`, which is freed on return. A handler or transport that needs the
  // bytes longer has to copy them.
  const range_t<const uint8_t> request(block.data(), block.data() + block.size());
  // The handler hears of the call before it is sent, since a fast reply could otherwise complete a
  // call the handler does not know yet. For the same reason the pending call is filled in first.
  if (handler != nullptr) handler->OnCallStarted(handle, methodId, request, static_cast<IPendingCall*>(pending.get()));
  const result_t r = async->SendAsync(callId, request, pending->ReplyBytes(), pending->Completion());
  if (ZYN_FAILED(r)) {
    // The call never started: it completes now with its failure (once, if
    // the transport did not complete it already) and nobody holds it.
    (void)pending->Complete(callId, r, {});
    return r;
  }
  // detach passes the local reference to the caller, who must release it. With a null `out` the
  // reference is dropped when `pending` goes out of scope.
  if (out != nullptr) *out = static_cast<IPendingCall*>(pending.detach());
  return r;
}

}  // namespace zyn::remoting
