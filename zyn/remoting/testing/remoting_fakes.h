// zyn/remoting/testing/remoting_fakes.h
//
// Test support for the remoting call paths, for every later remoting test:
//   * `FakeRopeConnection`: an IORPCConnection + IORPCRopeConnection that
//     puts the 18-byte call header in front of a request, hides it again
//     with a skip node and feeds the stub registered for the handle
//     directly (one process, no transport); records what was sent and can
//     fail sends, rewrite replies or refuse the rope interface;
//   * `MockStubRegistry`: an IStubRegistry3 with a handle table, pluggable
//     stub and proxy creators, call counters and injected failures;
//   * `ITestService` with its proxy, stub and argument packs (a null call,
//     a call with two in values and an out value), built on the real
//     ProxyObject/StubObject bases and the binary serializer;
//   * `RemotingHarness`: a locator over the caller's allocator and tracer, a
//     binary serializer, registry and connection wired together, with a
//     target exported under handle 3.
//
//   zyn::remoting::testing::RemotingHarness h(&allocator, &tracer);
//   zyn::objptr_t<ITestService> proxy = h.MakeProxy();
//   EXPECT_EQ(proxy->Add(2, 3, &sum), 0);
//
// No GoogleTest inside, so benchmarks and fuzz targets can use it. One test
// thread at a time drives a harness; the objects live on the test's stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/base/object.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/proxy/proxy_base.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"
#include "zyn/remoting/stub/stub_base.h"
#include "zyn/serialization/binary_interfaces.h"

namespace zyn::remoting::testing {

// ---------------------------------------------------------------------------
// The test interface.

// ITestService (slots 3 and 4: method indices 0 and 1).
struct ITestService : IObject {
  static constexpr iid_t uuid = 0x5E57AB1Eu;
  static constexpr uint16_t kMethodCount = 2;
  // Index 0: no arguments.
  virtual result_t Null() noexcept = 0;
  // Index 1: *sum = a + b; a null sum travels as mask bit 3.
  virtual result_t Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept = 0;
};

// A second interface of the target, for the remote QueryInterface.
struct ITestFacet : IObject {
  static constexpr iid_t uuid = 0xFACE7001u;
  virtual result_t Ping() noexcept = 0;
};

// A test service that many threads may call and count at once: its count
// is atomic and its calls write nothing (TestService records each call).
class SharedTestService final : public ITestService {
 public:
  uint32_t AddRef() noexcept override { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() noexcept override { return refs.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != ITestService::uuid) {
      *out = nullptr;
      return eNoInterface;
    }
    *out = static_cast<ITestService*>(this);
    AddRef();
    return sOk;
  }
  result_t Null() noexcept override { return sOk; }
  result_t Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept override {
    if (sum != nullptr) *sum = a + b;
    return sOk;
  }
  std::atomic<uint32_t> refs{0};
};

// The object behind the stub: counts calls, answers a settable result.
class TestService final : public ITestService, public ITestFacet {
 public:
  uint32_t AddRef() noexcept override { return std::atomic_ref<uint32_t>(refs).fetch_add(1) + 1; }
  uint32_t Release() noexcept override { return std::atomic_ref<uint32_t>(refs).fetch_sub(1) - 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  result_t Null() noexcept override;
  result_t Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept override;
  result_t Ping() noexcept override { return sOk; }

  uint32_t refs = 0;
  uint32_t nullCalls = 0;
  uint32_t addCalls = 0;
  bool sumWasNull = false;
  result_t answer = sOk;  // what Null and Add return
  // Filled by Null: the thread's priorities while the call ran.
  int threadPriorityInCall = 0;
  uint32_t pagePriorityInCall = 0;
};

// Faults a pack can be told to show.
struct PackFaults {
  result_t marshal = sOk;           // Marshal fails with this
  result_t demarshal = sOk;         // Demarshal fails with this
  result_t serialize = sOk;         // SerializeAppend fails with this
  uint32_t extraPositions = 0;      // Marshal/Demarshal walk this many more positions
  bool appendExtraByte = false;     // SerializeAppend adds one byte after the record
  IObject* exportObject = nullptr;  // Marshal exports this (as ITestService) before anything else
};

// The packs of the two methods, both sides. The record holds values (the
// calling side copies results out); fields that do not travel in a
// direction are left out of its descriptor, which writes the same bytes as
// no-value entries.
class TestPack : public ArgumentPack {
 public:
  enum class Method { kNull, kAdd };
  enum class Side { kCalling, kCalled };
  struct Record {
    int32_t result = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t sum = 0;
  };

  TestPack(Method method, Side side) noexcept : m_method(method), m_side(side) { record = &m_record; }

  result_t Marshal(MarshalContext* context) noexcept override;
  result_t Demarshal(MarshalContext* context) noexcept override;
  void* GetSendRecord() noexcept override { return &m_record; }
  void* GetReceiveRecord() noexcept override { return &m_record; }
  int32_t Invoke(void* target) noexcept override;
  result_t SerializeToBlock(const SerializationPair* pair, SerializedBlock* block) noexcept override;
  result_t DeserializeFromBlock(const SerializationPair* pair, range_t<const uint8_t> data,
                                uint32_t* readSize) noexcept override;
  result_t SerializeAppend(const SerializationPair* pair, rope_v1::Rope* rope) noexcept override;
  result_t DeserializeFromRope(const SerializationPair* pair, rope_v1::RopeReader* reader) noexcept override;

  Record& Values() noexcept { return m_record; }
  // Calling side of Add: the caller's out pointer (null allowed).
  uint32_t* callerSum = nullptr;
  PackFaults faults;

 private:
  uint32_t Positions() const noexcept { return (m_method == Method::kNull ? 1u : 4u) + faults.extraPositions; }
  const MetaInfo* Describe(bool sending) noexcept;

  Method m_method;
  Side m_side;
  Record m_record;
  bool m_sumIsNull = false;  // called side: mask bit of the out value arrived
};

// Faults every proxy pack of a harness shows (set by the test before a call).
PackFaults& ProxyPackFaults() noexcept;
// Faults every stub pack shows.
PackFaults& StubPackFaults() noexcept;

class TestServiceProxy final : public ProxyObject<ITestService> {
 public:
  result_t Null() noexcept override;
  result_t Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept override;
  // staticAttr of the next calls' frames.
  static uint16_t& StaticAttr() noexcept;
};

class TestServiceStub final : public StubObject<ITestService> {
 public:
  result_t Dispatch(uint16_t methodId, const rope_v1::RopeNode* request, rope_v1::Rope* reply,
                    IObject* callContext) noexcept override;
  // staticAttr the invokers put in the frame (0 as every generated one).
  static uint16_t& StaticAttr() noexcept;
};

// ---------------------------------------------------------------------------
// Stub registry.

class MockStubRegistry final : public IStubRegistry3 {
 public:
  using StubCreator = std::function<result_t(IObject* object, IStub** out)>;
  using ProxyCreator = std::function<result_t(uint64_t handle, void** out)>;

  MockStubRegistry() = default;
  ~MockStubRegistry();
  MockStubRegistry(const MockStubRegistry&) = delete;
  MockStubRegistry& operator=(const MockStubRegistry&) = delete;

  uint32_t AddRef() noexcept override { return ++m_refs; }
  uint32_t Release() noexcept override { return --m_refs; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  result_t CreateStub(iid_t iid, IObject* object, uint64_t* handle) noexcept override;
  result_t CreateStubEx(iid_t iid, IObject* object, uint64_t* handle) noexcept override;
  result_t InvokeStub(uint64_t handle, IStub** out) noexcept override;
  result_t ReleaseStub(uint64_t handle, uint32_t count) noexcept override;
  result_t CreateProxy(uint64_t handle, iid_t iid, void** out) noexcept override;
  result_t CreateTemporaryProxy(uint64_t handle, iid_t iid, void** out) noexcept override;
  result_t LookupProxy(uint64_t handle, iid_t iid, IObject* object) noexcept override;
  uint32_t ReleaseProxy(uint64_t handle) noexcept override;

  // Exports `stub` (a reference is taken) under `handle`.
  void AddStub(uint64_t handle, IStub* stub);
  void SetStubCreator(iid_t iid, StubCreator creator) { m_stubCreators[iid] = std::move(creator); }
  void SetProxyCreator(iid_t iid, ProxyCreator creator) { m_proxyCreators[iid] = std::move(creator); }
  // The next CreateStub / CreateProxy fail with this (until cleared with 0).
  result_t failCreateStub = sOk;
  result_t failCreateProxy = sOk;
  // What ReleaseProxy answers.
  uint32_t releaseProxyAnswer = 0;

  uint32_t createStubCalls = 0;
  uint32_t createProxyCalls = 0;
  uint32_t releaseProxyCalls = 0;
  std::vector<std::pair<uint64_t, iid_t>> proxiesMade;
  std::vector<std::pair<uint64_t, uint32_t>> stubReleases;
  uint32_t refs() const { return m_refs; }

 private:
  uint32_t m_refs = 0;

 public:
  uint64_t nextHandle = 10;  // the handle the next CreateStub draws

 private:
  std::map<uint64_t, objptr_t<IStub>> m_stubs;
  std::map<iid_t, StubCreator> m_stubCreators;
  std::map<iid_t, ProxyCreator> m_proxyCreators;
};

// ---------------------------------------------------------------------------
// Connection.

// By default a request goes to this connection's own registry (one process
// playing both sides); with a peer (SetPeer) it goes to the peer's registry
// with the peer as the serving connection, and releases reach the peer's
// registry too, so two registries can face each other.
class FakeRopeConnection final : public IORPCConnection, public IORPCRopeConnection {
 public:
  explicit FakeRopeConnection(IStubRegistry3* registry = nullptr) noexcept : m_registry(registry) {}
  explicit FakeRopeConnection(MockStubRegistry& registry) noexcept : m_registry(&registry) {}
  // The registry this connection answers IStubRegistry3 with (borrowed).
  void SetRegistry(IStubRegistry3* registry) noexcept { m_registry = registry; }
  void SetPeer(FakeRopeConnection* peer) noexcept { m_peer = peer; }
  FakeRopeConnection(const FakeRopeConnection&) = delete;
  FakeRopeConnection& operator=(const FakeRopeConnection&) = delete;

  uint32_t AddRef() noexcept override { return ++m_refs; }
  uint32_t Release() noexcept override { return --m_refs; }
  // IORPCConnection, IORPCRopeConnection (unless ropes are refused), and the
  // registry's IStubRegistry3, as the real connection answers.
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  result_t Initialize(IIncomingCallSink* transport) noexcept override;
  result_t GetServiceLocator(IServiceLocator** out) noexcept override;
  result_t SendReceiveBuffer(uint64_t handle, uint16_t methodId, uint32_t size, const uint8_t* data,
                             vector_t<uint8_t>* reply) noexcept override;
  result_t Close() noexcept override;
  result_t SendReceiveAsync(uint64_t context, uint64_t handle, uint16_t methodId, const vector_t<uint8_t>& data,
                            ICallResultHandler* handler, IPendingCall** out) noexcept override;
  result_t SendReceive(uint64_t handle, int32_t methodId, const rope_v1::RopeNode* request,
                       rope_v1::Rope* reply) noexcept override;
  result_t ReleaseRemoteHandle(uint64_t handle, uint32_t count) noexcept override;

  // Faults and observations.
  bool refuseRopes = false;    // QueryInterface(IORPCRopeConnection) fails: the flat road
  result_t failSend = sOk;     // sends fail with this, nothing is delivered
  bool recordRequests = true;  // keep a copy of each request (off for benchmarks)
  // When set, replaces the stub's reply stream 1 with these bytes.
  std::optional<std::vector<uint8_t>> replyOverride;
  uint32_t sends = 0;
  std::vector<uint8_t> lastRequest;  // header and stream 1 as the peer would see them
  uint16_t lastMethodId = 0;
  uint64_t lastHandle = 0;
  std::vector<std::pair<uint64_t, uint32_t>> releases;
  uint32_t refs() const { return m_refs; }

 private:
  IStubRegistry3* m_registry;
  FakeRopeConnection* m_peer = nullptr;
  uint32_t m_refs = 0;
};

// The proxy and stub creators of ITestService, as a generated module's
// table row (for zyn::remoting::ModulePSFactory).
range_t<const zyn::remoting::PSFactoryTableEntry> TestServiceFactoryTable() noexcept;

// ---------------------------------------------------------------------------
// Allocator for benchmarks and fuzz targets (tests use the checking ones of
// testing/; a tracer where traces do not matter is zyn::NullTracer).

// Blocks from the process heap; not reference counted (lives on the stack).
class HeapAllocator final : public IAllocator {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  void* Alloc(size_t size) noexcept override;
  void* Realloc(void* block, size_t size) noexcept override;
  void Free(void* block) noexcept override;
};

// ---------------------------------------------------------------------------
// Harness.

class RemotingHarness {
 public:
  static constexpr uint64_t kTargetHandle = 3;

  // The locator answers `allocator` and `tracer` (borrowed; they must
  // outlive the harness). flags: kFlagNullArgumentFlags or 0, both sides.
  RemotingHarness(IAllocator* allocator, ITracer* tracer, uint32_t flags = kFlagNullArgumentFlags);
  ~RemotingHarness();
  RemotingHarness(const RemotingHarness&) = delete;
  RemotingHarness& operator=(const RemotingHarness&) = delete;

  // A proxy of the target (handle 3) made with the harness's context.
  objptr_t<ITestService> MakeProxy();
  ProxyCreationContext Context() noexcept;
  // The target's stub, as the connection finds it.
  objptr_t<IRopeStub> TargetStub();

  // The serializer's meta-information source: knows no types (argument
  // records carry their own descriptions).
  class NoTypes final : public IMetaInfoRegistry {
   public:
    uint32_t AddRef() noexcept override { return 1; }
    uint32_t Release() noexcept override { return 1; }
    result_t QueryInterface(iid_t iid, void** out) noexcept override;
    result_t EnumerateMetaInfo(vector_t<uint32_t>* out) noexcept override;
    result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept override;
    result_t RegisterMetaInfo(const MetaInfo* record) noexcept override;
    result_t UnregisterMetaInfo(types::serid_t serid) noexcept override;
  };

  fuzzing::FixedLocator locator;  // answers IAllocator and ITracer
  NoTypes types;
  objptr_t<IBinarySerializer> serializer;
  MockStubRegistry registry;
  FakeRopeConnection connection{registry};
  TestService target;
  uint32_t flags;
};

}  // namespace zyn::remoting::testing
