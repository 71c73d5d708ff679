// zyn/remoting/testing/remoting_fakes.cpp
#include "zyn/remoting/testing/remoting_fakes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/win/thread_priority/thread_priority.h"
#include "zyn/remoting/arguments/interface_arguments.h"
#include "zyn/serialization/binary_serializer.h"

namespace zyn::remoting::testing {

namespace {

// Describes one four-byte unsigned value at `offset` in the record, without a name or a nested
// descriptor.
constexpr MetaInfoField U32Field(uint32_t offset) noexcept {
  return MetaInfoField{type_code::kUInt32, "", 0, offset, 4, nullptr, 0, nullptr, 0};
}
// Closes a field list. The lists carry no length, so each one below ends with it; a list holding
// nothing else describes a message without values.
constexpr MetaInfoField kEndField{0, nullptr, field_flags::kEndOfTable, 0, 0, nullptr, 0, nullptr, 0};

// Position of Add's `sum` counted from where the pack's own positions begin. For a pack that
// starts at 0 its mask bit is 1 << 3 = 8.
constexpr uint32_t kSumPosition = 3;

}  // namespace

// ---------------------------------------------------------------------------
// TestService

result_t TestService::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid == 0 || iid == ITestService::uuid) {
    *out = static_cast<ITestService*>(this);
  } else if (iid == ITestFacet::uuid) {
    *out = static_cast<ITestFacet*>(this);
  } else {
    *out = nullptr;
    return eNoInterface;
  }
  // Reached just when an interface was granted, so a test can read `refs` to find a queried
  // interface that nobody released.
  ++refs;
  return sOk;
}

// The counters are counted atomically: a peer process serves calls of
// several callers at once, and tests read them once the calls returned.
result_t TestService::Null() noexcept {
  std::atomic_ref<uint32_t>(nullCalls).fetch_add(1);
  // Sampled on the thread that serves the call, while it runs, so the test sees what the stub
  // applied and not what the thread had before or after.
  threadPriorityInCall = win::GetThreadPriority(win::GetCurrentThread());
  (void)win::NtQueryInformationThread(win::GetCurrentThread(), win::ThreadPagePriority, &pagePriorityInCall, 4,
                                      nullptr);
  return answer;
}

// Notes whether `sum` arrived as null and, if so, leaves it alone. The addition wraps at 32 bits:
// 0xFFFFFFFF + 1 stores 0. The return value is the preset `answer`, whatever the sum.
result_t TestService::Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept {
  std::atomic_ref<uint32_t>(addCalls).fetch_add(1);
  std::atomic_ref<bool>(sumWasNull).store(sum == nullptr);
  if (sum != nullptr) *sum = a + b;
  return answer;
}

// ---------------------------------------------------------------------------
// TestPack

PackFaults& ProxyPackFaults() noexcept {
  static PackFaults faults;
  return faults;
}
// Kept apart from the proxy's faults because both sides of a test call run in one process, and a
// test has to be able to fail just one of them.
PackFaults& StubPackFaults() noexcept {
  static PackFaults faults;
  return faults;
}

// The four descriptors of the test packs, static: the binary serializer
// keeps compiled plans per record address.
constexpr MetaInfoField kNullRequestFields[] = {kEndField};
constexpr MetaInfoField kNullReplyFields[] = {U32Field(offsetof(TestPack::Record, result)), kEndField};
// The request carries `a` and `b`, the reply `result` and `sum`. All four descriptors give the
// size of the same record and differ in the fields they list, so one record serves both directions
// of a call.
constexpr MetaInfoField kAddRequestFields[] = {U32Field(offsetof(TestPack::Record, a)),
                                               U32Field(offsetof(TestPack::Record, b)), kEndField};
constexpr MetaInfoField kAddReplyFields[] = {U32Field(offsetof(TestPack::Record, result)),
                                             U32Field(offsetof(TestPack::Record, sum)), kEndField};
constexpr MetaInfo kNullRequest{0, nullptr, sizeof(TestPack::Record), kNullRequestFields, nullptr};
constexpr MetaInfo kNullReply{0, nullptr, sizeof(TestPack::Record), kNullReplyFields, nullptr};
constexpr MetaInfo kAddRequest{0, nullptr, sizeof(TestPack::Record), kAddRequestFields, nullptr};
constexpr MetaInfo kAddReply{0, nullptr, sizeof(TestPack::Record), kAddReplyFields, nullptr};

// Picks the descriptor from side and direction. The calling side sends and the called side
// receives the request, so the two comparisons agree and `request` is true; for the reply they
// differ. A called pack that sends gives false == true, hence the reply.
const MetaInfo* TestPack::Describe(bool sending) noexcept {
  const bool request = (m_side == Side::kCalling) == sending;
  if (m_method == Method::kNull) return request ? &kNullRequest : &kNullReply;
  return request ? &kAddRequest : &kAddReply;
}

// Prepares the outgoing values. The export comes before the preset failure, so a test can have a
// handle created and the call fail afterwards; the handle is noted in the context, not in the
// record.
result_t TestPack::Marshal(MarshalContext* context) noexcept {
  if (faults.exportObject != nullptr) {
    uint64_t handle = 0;
    if (const result_t r = MarshalInterfaceArgument(ITestService::uuid, faults.exportObject, &handle, context);
        ZYN_FAILED(r)) {
      return r;
    }
  }
  if (faults.marshal != sOk) return faults.marshal;
  // A null `sum` on the calling side can be told to the stub just through the mask, and just when
  // the mask is enabled. Otherwise no bit is set and the stub passes the address in its own
  // record.
  if (m_side == Side::kCalling && m_method == Method::kAdd && callerSum == nullptr && context->nullFlagsEnabled) {
    context->mask |= 1u << (context->position + kSumPosition);
  }
  // Moves past this pack's arguments on success, so that bits computed after it do not overlap
  // with its own.
  context->position += Positions();
  return sOk;
}

// The receiving half of Marshal. On the called side it reads the same mask bit that Marshal set,
// for Invoke to use; on the calling side it copies the sum to the caller, unless the caller passed
// null. A preset failure returns first, so the caller's variable then keeps its value.
result_t TestPack::Demarshal(MarshalContext* context) noexcept {
  if (faults.demarshal != sOk) return faults.demarshal;
  if (m_side == Side::kCalled && m_method == Method::kAdd) {
    m_sumIsNull = (context->mask & (1u << (context->position + kSumPosition))) != 0;
  }
  if (m_side == Side::kCalling && callerSum != nullptr) *callerSum = m_record.sum;
  context->position += Positions();
  return sOk;
}

// Calls the service on the called side and does nothing on the calling side. `target` must have
// been an ITestService pointer before it became void*, because the cast back cannot adjust the
// address; Dispatch passes the stub's typed target.
int32_t TestPack::Invoke(void* target) noexcept {
  if (m_side == Side::kCalling) return 0;
  ITestService* service = static_cast<ITestService*>(target);
  // The service's result goes into the record, from where it travels to the caller in the reply. A
  // sum marked null is passed on as null, and the record's own `sum` is then left as it was.
  m_record.result = m_method == Method::kNull
                        ? service->Null()
                        : service->Add(m_record.a, m_record.b, m_sumIsNull ? nullptr : &m_record.sum);
  return m_record.result;
}

result_t TestPack::SerializeToBlock(const SerializationPair* pair, SerializedBlock* block) noexcept {
  return pair->serializer->Serialize(&m_record, Describe(true), block->allocator, &block->buffer, &block->size);
}

result_t TestPack::DeserializeFromBlock(const SerializationPair* pair, range_t<const uint8_t> data,
                                        uint32_t* readSize) noexcept {
  // Pairs the record with the descriptor of the incoming direction: the request on the called
  // side, the reply on the calling side.
  anyptr_t object(&m_record, Describe(false));
  return pair->serializer->Deserialize(&data, &object, readSize, kArgumentReadMode);
}

// Appends the outgoing record to the rope. A preset failure returns before anything is added.
result_t TestPack::SerializeAppend(const SerializationPair* pair, rope_v1::Rope* rope) noexcept {
  if (faults.serialize != sOk) return faults.serialize;
  if (const result_t r = SerializeRecordAppend(*pair, &m_record, Describe(true), rope); ZYN_FAILED(r)) return r;
  // With appendExtraByte set, one zero byte follows a complete record, so the receiver reads all
  // values and still finds a byte left over.
  if (!faults.appendExtraByte) return sOk;
  const uint8_t extra = 0;
  return rope->AddNodeWithData(range_t<const uint8_t>(&extra, &extra + 1), stream_ids::RequestData);
}

result_t TestPack::DeserializeFromRope(const SerializationPair* pair, rope_v1::RopeReader* reader) noexcept {
  return DeserializeRecordFromReader(*pair, &m_record, Describe(false), reader);
}

// ---------------------------------------------------------------------------
// Proxy and stub

uint16_t& TestServiceProxy::StaticAttr() noexcept {
  static uint16_t attr = 0;
  return attr;
}

result_t TestServiceProxy::Null() noexcept {
  const ProxyCallFrame frame{ITestService::uuid, 0, StaticAttr()};
  TestPack pack(TestPack::Method::kNull, TestPack::Side::kCalling);
  pack.faults = ProxyPackFaults();
  return Call(frame, pack, pack.Values().result);
}

// Index 1 has to agree with the stub's Dispatch, which takes 0 for Null and the other index below
// the method count for Add. `callerSum` stays a pointer in the pack: Marshal looks at whether it
// is null, and Demarshal writes through it once the reply is in.
result_t TestServiceProxy::Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept {
  const ProxyCallFrame frame{ITestService::uuid, 1, StaticAttr()};
  TestPack pack(TestPack::Method::kAdd, TestPack::Side::kCalling);
  pack.faults = ProxyPackFaults();
  pack.Values().a = a;
  pack.Values().b = b;
  pack.callerSum = sum;
  return Call(frame, pack, pack.Values().result);
}

uint16_t& TestServiceStub::StaticAttr() noexcept {
  static uint16_t attr = 0;
  return attr;
}

result_t TestServiceStub::Dispatch(uint16_t methodId, const rope_v1::RopeNode* request, rope_v1::Rope* reply,
                                   IObject* callContext) noexcept {
  // The frame keeps the full id, because the code behind it needs the priority bit: the normal
  // path to find the record, the special path to refuse it. For 0x8000 the index is 0 and the
  // frame still says 0x8000.
  ProxyCallFrame frame{ITestService::uuid, methodId, 0};
  const uint16_t index = methodId & kMethodIndexMask;
  // Just the interface's own methods get the priority attribute; the remote QueryInterface runs
  // with 0. Any index that is neither of these, such as 1001, ends in eMethodNotFound without the
  // request being read.
  if (index < ITestService::kMethodCount) {
    frame.staticAttr = StaticAttr();
    TestPack pack(index == 0 ? TestPack::Method::kNull : TestPack::Method::kAdd, TestPack::Side::kCalled);
    pack.faults = StubPackFaults();
    return InvokeAbstractedMethod6(&Base(), &frame, &pack, request, reply, callContext, Target());
  }
  if (index == kMethodRemoteQueryInterface) return SpecialMethod(&frame, request, reply, callContext);
  return eMethodNotFound;
}

// ---------------------------------------------------------------------------
// MockStubRegistry

MockStubRegistry::~MockStubRegistry() = default;

result_t MockStubRegistry::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid == 0 || iid == IStubRegistry3::uuid) {
    *out = static_cast<IStubRegistry3*>(this);
    AddRef();
    return sOk;
  }
  *out = nullptr;
  return eNoInterface;
}

// The registry takes its own reference, so the caller may drop its one afterwards. A stub already
// stored under the handle is replaced and released.
void MockStubRegistry::AddStub(uint64_t handle, IStub* stub) { m_stubs[handle].reset(stub); }

// Counts the call first, so refused ones are counted too. A preset failure uses up no handle, but
// a creator that fails does: the number is taken before it runs and is not given back, and *handle
// is not written.
result_t MockStubRegistry::CreateStub(iid_t iid, IObject* object, uint64_t* handle) noexcept {
  ++createStubCalls;
  if (failCreateStub != sOk) return failCreateStub;
  if (object == nullptr || handle == nullptr) return eInvalidArgument;
  const uint64_t h = nextHandle++;
  auto creator = m_stubCreators.find(iid);
  // Without a creator for `iid` the call still succeeds: the handle is handed out with no stub
  // behind it, `object` is not kept, and InvokeStub on that handle answers eNotFound.
  if (creator != m_stubCreators.end()) {
    objptr_t<IStub> stub;
    if (const result_t r = creator->second(object, stub.Ref()); ZYN_FAILED(r)) return r;
    m_stubs[h] = std::move(stub);
  }
  *handle = h;
  return sOk;
}

result_t MockStubRegistry::CreateStubEx(iid_t iid, IObject* object, uint64_t* handle) noexcept {
  return CreateStub(iid, object, handle);
}

result_t MockStubRegistry::InvokeStub(uint64_t handle, IStub** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // The caller gets its own reference on the stub, so the stub survives a ReleaseStub of its
  // handle while a call is running.
  auto it = m_stubs.find(handle);
  if (it == m_stubs.end()) return eNotFound;
  *out = it->second.get();
  (*out)->AddRef();
  return sOk;
}

// Notes each request, unknown handles included, and drops the stub on the first one whatever
// `count` says. Releasing the same handle twice gives sOk, then eNotFound, with two entries in the
// list.
result_t MockStubRegistry::ReleaseStub(uint64_t handle, uint32_t count) noexcept {
  stubReleases.emplace_back(handle, count);
  return m_stubs.erase(handle) != 0 ? sOk : eNotFound;
}

// createProxyCalls counts attempts and proxiesMade lists successes, so a test can tell a refused
// proxy from one never asked for. *out is null on failures that come before the creator runs.
result_t MockStubRegistry::CreateProxy(uint64_t handle, iid_t iid, void** out) noexcept {
  ++createProxyCalls;
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (failCreateProxy != sOk) return failCreateProxy;
  auto creator = m_proxyCreators.find(iid);
  if (creator == m_proxyCreators.end()) return eNotImplemented;
  if (const result_t r = creator->second(handle, out); ZYN_FAILED(r)) return r;
  proxiesMade.emplace_back(handle, iid);
  return sOk;
}

result_t MockStubRegistry::CreateTemporaryProxy(uint64_t handle, iid_t iid, void** out) noexcept {
  return CreateProxy(handle, iid, out);
}

result_t MockStubRegistry::LookupProxy(uint64_t /*handle*/, iid_t /*iid*/, IObject* /*object*/) noexcept {
  return eNotImplemented;
}

uint32_t MockStubRegistry::ReleaseProxy(uint64_t /*handle*/) noexcept {
  // Nothing is released here: the call is counted and the preset answer returned, so a test
  // decides what the caller sees.
  ++releaseProxyCalls;
  return releaseProxyAnswer;
}

// ---------------------------------------------------------------------------
// FakeRopeConnection

result_t FakeRopeConnection::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // With refuseRopes set, the rope interface falls through to eNoInterface, as on a connection
  // that offers just flat buffers.
  if (iid == IORPCConnection::uuid || iid == IORPCConnection::kAliasIid) {
    *out = static_cast<IORPCConnection*>(this);
  } else if (iid == IORPCRopeConnection::uuid && !refuseRopes) {
    *out = static_cast<IORPCRopeConnection*>(this);
  } else if (iid == 0 || iid == IStubRegistry3::uuid) {
    // Id 0 and the registry's id are answered by the registry, which takes the reference on
    // itself. Returning here skips the AddRef below, which would count the connection for a
    // pointer it did not give out.
    return m_registry != nullptr ? m_registry->QueryInterface(iid, out) : eNoInterface;
  } else {
    return eNoInterface;
  }
  AddRef();
  return sOk;
}

result_t FakeRopeConnection::Initialize(IIncomingCallSink* /*transport*/) noexcept { return eNotImplemented; }
result_t FakeRopeConnection::GetServiceLocator(IServiceLocator** /*out*/) noexcept { return eNotImplemented; }
result_t FakeRopeConnection::Close() noexcept { return sOk; }
result_t FakeRopeConnection::SendReceiveAsync(uint64_t, uint64_t, uint16_t, const vector_t<uint8_t>&,
                                              ICallResultHandler*, IPendingCall**) noexcept {
  return eNotImplemented;
}

// The flat form of SendReceive: wraps the bytes as stream 1 and flattens the reply's stream 1. A
// failed call returns before *reply is touched.
result_t FakeRopeConnection::SendReceiveBuffer(uint64_t handle, uint16_t methodId, uint32_t size, const uint8_t* data,
                                               vector_t<uint8_t>* reply) noexcept {
  const rope_v1::RopeNode request = rope_v1::MakeRangeRope(data, size).Stream(stream_ids::RequestData);
  rope_v1::Rope replyRope;
  if (const result_t r = SendReceive(handle, methodId, &request, &replyRope); ZYN_FAILED(r)) return r;
  return rope_v1::ReadStreamToVector(replyRope.View(), stream_ids::RequestData, reply);
}

// Notes the release, then passes it to the peer's registry. Without a peer it is just noted:
// unlike SendReceive, which then serves the call itself, this does not turn to the connection's
// own registry.
result_t FakeRopeConnection::ReleaseRemoteHandle(uint64_t handle, uint32_t count) noexcept {
  releases.emplace_back(handle, count);
  if (m_peer != nullptr && m_peer->m_registry != nullptr) return m_peer->m_registry->ReleaseStub(handle, count);
  return sOk;
}

// Sends one call by running the serving stub on the calling thread. It puts the call header in
// front of the request, finds the stub by its handle in the serving side's registry and dispatches
// to it. `sends` counts attempts, so a preset failure is counted as well.
result_t FakeRopeConnection::SendReceive(uint64_t handle, int32_t methodId, const rope_v1::RopeNode* request,
                                         rope_v1::Rope* reply) noexcept {
  ++sends;
  if (failSend != sOk) return failSend;
  if (methodId < 0) return eNotImplemented;
  // The call header, in front of the request data without copying it.
  rope_v1::RopeReader sizer;
  if (const result_t r = sizer.Assign(*request, stream_ids::RequestData); ZYN_FAILED(r)) return r;
  // 18 bytes without padding: type at 0, handle at 4, method id at 12, size at 14, which makes 4 +
  // 8 + 2 + 4. The handle and size fall on unaligned offsets, hence the memcpy. The size covers
  // the request data alone, not the header.
  uint8_t header[18];
  const uint32_t type = 1;
  const uint16_t id = static_cast<uint16_t>(methodId);
  const uint32_t size = static_cast<uint32_t>(sizer.Total());
  std::memcpy(header, &type, 4);
  std::memcpy(header + 4, &handle, 8);
  std::memcpy(header + 12, &id, 2);
  std::memcpy(header + 14, &size, 4);
  lastHandle = handle;
  lastMethodId = id;
  // The serving side sees the header hidden by a skip node.
  const rope_v1::RopeNode served[] = {rope_v1::MakeSkipNode(stream_ids::RequestData, sizeof header),
                                      rope_v1::MakeRangeRope(header, sizeof header).Stream(stream_ids::RequestData),
                                      *request};
  if (recordRequests) {
    vector_t<uint8_t> bytes;
    // Starts behind the skip node, so the recorded bytes show the header as well: 18 bytes, then
    // the data.
    const rope_v1::RopeNode sent = rope_v1::MakeSequenceNode(served + 1, 2);
    if (const result_t r = rope_v1::ReadStreamToVector(sent, stream_ids::RequestData, &bytes); ZYN_FAILED(r)) return r;
    lastRequest.assign(bytes.begin(), bytes.end());
  }
  // Without a peer the connection serves its own calls, which is how a single harness tests both
  // sides.
  FakeRopeConnection& serving = m_peer != nullptr ? *m_peer : *this;
  if (serving.m_registry == nullptr) return eDisconnected;
  // This reference keeps the stub alive until the dispatch is over, even if its handle is released
  // meanwhile.
  objptr_t<IStub> stub;
  if (const result_t r = serving.m_registry->InvokeStub(handle, stub.Ref()); ZYN_FAILED(r)) return r;
  objptr_t<IRopeStub> ropes;
  if (const result_t r = stub->QueryInterface(IRopeStub::uuid, ropes.VoidRef()); ZYN_FAILED(r)) return r;
  // Names the serving side's connection, so that interfaces exported during the call land in the
  // registry that serves them and not in the caller's.
  CallContext context(static_cast<IORPCConnection*>(&serving), nullptr);
  const rope_v1::RopeNode whole = rope_v1::MakeSequenceNode(served, 3);
  // With an override the call still runs, with its effects on the target, and its failure is still
  // returned. Just the reply of a successful call is thrown away and replaced by the preset bytes.
  if (!replyOverride) return ropes->Dispatch(id, &whole, reply, &context);
  rope_v1::Rope discarded;
  if (const result_t r = ropes->Dispatch(id, &whole, &discarded, &context); ZYN_FAILED(r)) return r;
  return reply->AddNodeWithData(
      range_t<const uint8_t>(replyOverride->data(), replyOverride->data() + replyOverride->size()),
      stream_ids::RequestData);
}

// ---------------------------------------------------------------------------
// The factory table of ITestService

namespace {

result_t MakeTestServiceProxy(const ProxyCreationContext* context, uint64_t handle, void** out) {
  return CreateProxyObject<TestServiceProxy>(*context, handle, ITestService::uuid, out);
}

result_t MakeTestServiceStub(const ProxyCreationContext* context, IObject* object, IObject** out) {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // Queries instead of casting, because the IObject pointer may belong to another interface of the
  // object. The stub takes its own reference on the target, and this one is dropped on return.
  objptr_t<ITestService> service;
  if (const result_t r = object->QueryInterface(ITestService::uuid, service.VoidRef()); ZYN_FAILED(r)) return r;
  IStub* stub = nullptr;
  if (const result_t r = CreateStubObject<TestServiceStub>(*context, service.get(), &stub); ZYN_FAILED(r)) return r;
  *out = stub;
  return sOk;
}

constexpr zyn::remoting::PSFactoryTableEntry kTestServiceTable[] = {
    {ITestService::uuid, &MakeTestServiceProxy, &MakeTestServiceStub}};

}  // namespace

range_t<const zyn::remoting::PSFactoryTableEntry> TestServiceFactoryTable() noexcept {
  return make_range(kTestServiceTable, 1);
}

// ---------------------------------------------------------------------------
// HeapAllocator

result_t HeapAllocator::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid == 0 || iid == IAllocator::uuid) {
    *out = static_cast<IAllocator*>(this);
    return sOk;
  }
  *out = nullptr;
  return eNoInterface;
}
void* HeapAllocator::Alloc(size_t size) noexcept { return std::malloc(size); }
void* HeapAllocator::Realloc(void* block, size_t size) noexcept { return std::realloc(block, size); }
// Blocks come from the C heap and have to come back through this allocator; a null block is
// accepted and ignored.
void HeapAllocator::Free(void* block) noexcept { std::free(block); }

// ---------------------------------------------------------------------------
// RemotingHarness

result_t RemotingHarness::NoTypes::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid == 0 || iid == IMetaInfoRegistry::uuid) {
    *out = static_cast<IMetaInfoRegistry*>(this);
    return sOk;
  }
  *out = nullptr;
  return eNoInterface;
}
// A registry that knows no types: enumerating succeeds and adds nothing, and a lookup clears *out
// and answers eNotFound.
result_t RemotingHarness::NoTypes::EnumerateMetaInfo(vector_t<uint32_t>* /*out*/) noexcept { return sOk; }
result_t RemotingHarness::NoTypes::GetMetaInfo(types::serid_t /*serid*/, const MetaInfo** out) noexcept {
  if (out != nullptr) *out = nullptr;
  return eNotFound;
}
result_t RemotingHarness::NoTypes::RegisterMetaInfo(const MetaInfo* /*record*/) noexcept { return eNotSupported; }
result_t RemotingHarness::NoTypes::UnregisterMetaInfo(types::serid_t /*serid*/) noexcept { return eNotFound; }

RemotingHarness::RemotingHarness(IAllocator* allocator, ITracer* tracer, uint32_t harnessFlags)
    : locator(allocator, tracer), flags(harnessFlags) {
  (void)BinarySerializer::Create(&locator, &types, 0, false, nullptr, IBinarySerializer::uuid, serializer.VoidRef());
  objptr_t<IStub> stub;
  // Comes after the serializer has been created, because Context() hands out the serializer's
  // current pointer and the stub takes its reference from there. The local reference ends with the
  // constructor, which leaves the registry as the stub's holder.
  if (ZYN_SUCCEEDED(CreateStubObject<TestServiceStub>(Context(), &target, stub.Ref()))) {
    registry.AddStub(kTargetHandle, stub.get());
  }
  // The callback keeps `this` and asks for a new Context each time, so a proxy made later gets the
  // flags as they are then. The harness must stay at its address while the registry can call it.
  registry.SetProxyCreator(ITestService::uuid, [this](uint64_t handle, void** out) {
    return CreateProxyObject<TestServiceProxy>(Context(), handle, ITestService::uuid, out);
  });
  // The faults and attributes are process-wide and may have been left set by an earlier test.
  ProxyPackFaults() = PackFaults{};
  StubPackFaults() = PackFaults{};
  TestServiceProxy::StaticAttr() = 0;
  TestServiceStub::StaticAttr() = 0;
}

// Drops the registry's hold on the target's stub first. Members are destroyed after this body, so
// the serializer, locator and target that the stub holds references on are still there when it
// goes.
RemotingHarness::~RemotingHarness() {
  (void)registry.ReleaseStub(kTargetHandle, 1);
  ProxyPackFaults() = PackFaults{};
  StubPackFaults() = PackFaults{};
  TestServiceProxy::StaticAttr() = 0;
  TestServiceStub::StaticAttr() = 0;
}

// Gathers plain pointers to the harness's members, taking no references: they are good while the
// harness lives, and whoever keeps one has to take its own. Bit 0 of `flags` is what the tests use
// to switch the null-argument mask on.
ProxyCreationContext RemotingHarness::Context() noexcept {
  ProxyCreationContext context;
  context.locator = &locator;
  context.allocator = locator.allocator();
  context.tracer = locator.tracer();
  context.serializer = serializer.get();
  context.connection = &connection;
  context.registry = &registry;
  context.flags = flags;
  return context;
}

// Creation failures are not reported; the returned pointer is then expected to be checked by the
// caller.
objptr_t<ITestService> RemotingHarness::MakeProxy() {
  objptr_t<ITestService> proxy;
  (void)CreateProxyObject<TestServiceProxy>(Context(), kTargetHandle, ITestService::uuid, proxy.VoidRef());
  return proxy;
}

// Returns the target's stub by its rope interface, for tests that call Dispatch themselves. The
// result holds its own reference; it is null once the handle has been released.
objptr_t<IRopeStub> RemotingHarness::TargetStub() {
  objptr_t<IStub> stub;
  objptr_t<IRopeStub> rope;
  if (ZYN_SUCCEEDED(registry.InvokeStub(kTargetHandle, stub.Ref()))) {
    (void)stub->QueryInterface(IRopeStub::uuid, rope.VoidRef());
  }
  return rope;
}

}  // namespace zyn::remoting::testing
