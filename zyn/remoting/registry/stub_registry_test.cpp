// zyn/remoting/registry/stub_registry_test.cpp
#include "zyn/remoting/registry/stub_registry.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/serialization/binary_serializer.h"

namespace {

using namespace zyn::remoting;
using namespace zyn::remoting::testing;
using zyn::objptr_t;

// Drives a StubRegistry from both ends of a connection: stubs exported on one side, proxies made
// on the other, and the counts and release requests that pass between them. A Side joins one
// registry to the services it looks up and to a fake connection. A Pair points two such
// connections at each other, so that a call on b's proxy runs a's target and b's last release
// takes the stub out of a's tables. Results are read from handles, table sizes, the target's refs,
// recorded releases and captured traces. In a handle that crosses as an object, kBit63 says that
// the object lives on the receiving side.
constexpr uint64_t kBit63 = uint64_t{1} << 63;

// A meta-information registry that knows no types.
class NoMetaInfo final : public zyn::IMetaInfoRegistryV1 {
 public:
  // The count is a constant because Side owns this object as a plain member. No Release can
  // destroy it, so the Side has to outlive every registry that looked it up.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != uuid) return zyn::eNoInterface;
    *out = this;
    return zyn::sOk;
  }
  zyn::result_t GetMetaInfo(zyn::types::serid_t, const zyn::MetaInfo**) noexcept override { return zyn::eNotFound; }
  zyn::result_t RegisterMetaInfo(const zyn::MetaInfo*) noexcept override { return zyn::eNotSupported; }
  zyn::result_t Register(zyn::types::serid_t, const zyn::MetaInfo*) noexcept override { return zyn::eNotSupported; }
};

// A PS-factory registry without IPSFactory4 (the framework's kind): every
// factory comes from GetFactory of the module it forwards to.
class LegacyPSRegistry final : public zyn::IPSFactoryRegistry {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    // IPSFactory4 is deliberately not answered. StubRegistry::Init asks for it, gets eNoInterface
    // and is left with the GetFactory road, which is the one this class is here to test.
    if (iid != 0 && iid != uuid && iid != kAlternateUuid) {
      *out = nullptr;
      return zyn::eNoInterface;
    }
    *out = static_cast<zyn::IPSFactoryRegistry*>(this);
    return zyn::sOk;
  }
  zyn::result_t RegisterFactory(zyn::iid_t, zyn::IObject*) noexcept override { return zyn::eNotSupported; }
  zyn::result_t UnregisterFactory(zyn::iid_t) noexcept override { return zyn::eNotSupported; }
  zyn::result_t GetFactory(zyn::iid_t iid, zyn::IObject** out) noexcept override {
    ++lookups;
    return module->GetFactory(iid, out);
  }
  zyn::result_t EnumerateFactories(zyn::vector_t<uint32_t>* out) noexcept override {
    return module->EnumerateFactories(out);
  }
  // Not owned and null until Side sets it; GetFactory and EnumerateFactories dereference it
  // unchecked, so it must be set before a registry can reach this object.
  zyn::IPSFactoryRegistry* module = nullptr;
  uint32_t lookups = 0;
};

// One end of a connection: its services, connection and registry.
struct Side {
  // The services go into the locator before CreateStubRegistry runs, because Init fetches them
  // from there. With a null generator the registry makes its own, whose first handle is 3, and
  // several tests count on that number.
  explicit Side(bool modern = true, ISequenceGenerator* generator = nullptr) {
    locator.Register(zyn::IAllocator::uuid, &allocator);
    locator.Register(zyn::ITracer::uuid, &tracer);
    locator.Register(zyn::IMetaInfoRegistryV1::uuid, &metaInfo);
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which googletest does
    // not allow in a constructor.
    EXPECT_EQ(zyn::remoting::ModulePSFactory::Create(&locator, TestServiceFactoryTable(), zyn::IPSFactoryRegistry::uuid,
                                                     module.VoidRef()),
              zyn::sOk);
    legacy.module = module.get();
    // Both kinds are registered under the same id, so `modern` alone decides whether Init finds an
    // IPSFactory4. The casts give the two branches of the conditional one common type.
    locator.Register(zyn::IPSFactoryRegistry::kAlternateUuid,
                     modern ? static_cast<zyn::IObject*>(module.get()) : static_cast<zyn::IObject*>(&legacy));
    EXPECT_EQ(zyn::BinarySerializer::Create(&locator, &types, 0, false, nullptr, zyn::IBinarySerializer::uuid,
                                            serializer.VoidRef()),
              zyn::sOk);
    locator.Register(zyn::IBinarySerializer::uuid, serializer.get());
    EXPECT_EQ(CreateStubRegistry(&locator, &connection, generator, registry), zyn::sOk);
    connection.SetRegistry(registry.get());
    connection.recordRequests = false;
  }
  // The registry goes first, while the services that it and its stubs use are still there. The
  // serializer and the module are each taken out of the locator before the reference held here is
  // dropped.
  ~Side() {
    registry.reset();
    locator.Unregister(zyn::IBinarySerializer::uuid);
    serializer.reset();
    locator.Unregister(zyn::IPSFactoryRegistry::kAlternateUuid);
    module.reset();
  }

  // Declared first and therefore destroyed last: the registry's block goes back to this allocator.
  // Tests declare their proxies and stubs after the Side for the same reason, so that these are
  // released before it.
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;
  NoMetaInfo metaInfo;
  RemotingHarness::NoTypes types;
  LegacyPSRegistry legacy;
  objptr_t<zyn::IPSFactoryRegistry> module;
  objptr_t<zyn::IBinarySerializer> serializer;
  // A plain member whose refs rest at 0. A stub holds a reference to it, so refs shows whether a
  // stub for it is still alive.
  TestService target;
  FakeRopeConnection connection;
  objptr_t<StubRegistry> registry;
};

// Two ends facing each other: a's requests reach b's registry and back.
struct Pair {
  // Both ends get the same features. ApplyFeatures takes effect once per registry, so a test
  // chooses loop elimination here and cannot change it later.
  explicit Pair(bool loopElimination = true) {
    a.connection.SetPeer(&b.connection);
    b.connection.SetPeer(&a.connection);
    for (Side* side : {&a, &b}) {
      side->registry->ApplyFeatures(loopElimination, false, kFlagNullArgumentFlags);
    }
  }
  // Declared before the sides, so it is constructed before them and destroyed after both, and its
  // baseline spans all that they create.
  zyn::testing::LiveObjectBaseline live;
  Side a, b;
};

// Converts by way of ITestService, so that each export passes the IObject of that one base. The
// object table is keyed by address and interface id, and a different address for the same service
// would be a different key.
zyn::IObject* AsObject(ITestService* service) { return service; }

// Follows the peer references of one entry: two exports bring them to 2, two releases of 1 take
// them to 1 and then 0, and at 0 the entry leaves both tables. A later export with one reference
// is then released with a count of 7.
TEST(StubRegistry, ExportCountingTable) {
  Side side;
  StubRegistry& r = *side.registry;
  uint64_t first = 0, again = 0;
  ASSERT_EQ(r.CreateStub(ITestService::uuid, AsObject(&side.target), &first), zyn::sOk);
  EXPECT_EQ(first, 3u) << "a connection's first handle";
  ASSERT_EQ(r.CreateStub(ITestService::uuid, AsObject(&side.target), &again), zyn::sOk);
  EXPECT_EQ(again, first) << "the same object and interface: the same handle";
  EXPECT_EQ(r.ObjectCount(), 1u);
  EXPECT_EQ(side.target.refs, 1u) << "one stub holds the target";

  struct Step {
    const char* name;
    uint32_t count;
    bool stubStays;
  };
  // The rows build on each other: the second finds the single reference that the first left
  // behind.
  constexpr Step kSteps[] = {{"one of two references", 1, true}, {"the last one", 1, false}};
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(r.ReleaseStub(first, step.count), zyn::sOk);
    // Local to the step, so the reference that InvokeStub hands out is gone before the next
    // release. Kept longer, it would hold the stub, and with it the target, and refs would not
    // reach 0 below.
    objptr_t<IStub> stub;
    EXPECT_EQ(r.InvokeStub(first, stub.Ref()), step.stubStays ? zyn::sOk : zyn::eNotFound);
  }
  EXPECT_EQ(side.target.refs, 0u);
  EXPECT_EQ(r.ReleaseStub(first, 1), zyn::eNotFound);
  // A count above the references removes the stub too; new exports draw new handles.
  uint64_t third = 0;
  ASSERT_EQ(r.CreateStub(ITestService::uuid, AsObject(&side.target), &third), zyn::sOk);
  // Object and interface are the same as before, yet the handle is 4 and not 3. Handles are drawn
  // in sequence and not reused, so a late message for 3 cannot reach the new stub.
  EXPECT_EQ(third, 4u);
  EXPECT_EQ(r.ReleaseStub(third, 7), zyn::sOk);
  EXPECT_EQ(r.ObjectCount(), 0u);
  EXPECT_EQ(r.HandleCount(), 0u);
}

// Each row starts with an export that succeeds. Table sizes of 1 afterwards then show both that
// the failed export added nothing and that it did not disturb the entry already there.
TEST(StubRegistry, FailedExportsLeaveBothTablesUnchanged) {
  struct Row {
    const char* name;
    bool modern;
    zyn::iid_t iid;
    zyn::result_t expected;
    const char* trace;
  };
  const Row rows[] = {
      {"no factory for the interface", true, ITestFacet::uuid, zyn::eNotFound, nullptr},
      {"legacy registry without a factory", false, ITestFacet::uuid, zyn::eNotFound,
       "::DoCreateStub() cannot find a legacy PS-factory to create a stub for interface iid = face7001"},
      {"no interface id", true, 0xFFFFFFFFu, zyn::eInvalidArgument, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Side for each row keeps one row's trace lines from satisfying another's check.
    Side side(row.modern);
    uint64_t kept = 0, handle = 0;
    ASSERT_EQ(side.registry->CreateStub(ITestService::uuid, AsObject(&side.target), &kept), zyn::sOk);
    EXPECT_EQ(side.registry->CreateStub(row.iid, AsObject(&side.target), &handle), row.expected);
    EXPECT_EQ(side.registry->ObjectCount(), 1u);
    EXPECT_EQ(side.registry->HandleCount(), 1u);
    // A null trace means only that the row makes no claim about tracing, not that the registry
    // must stay silent.
    if (row.trace != nullptr) {
      EXPECT_TRUE(side.tracer.Contains(row.trace)) << ::testing::PrintToString(side.tracer.lines());
    }
  }
}

// The generator is seeded with 2^60 - 1, and the first handle drawn from it is already beyond the
// range the registry accepts. The object table must be empty afterwards, so no entry is left
// without a usable handle.
TEST(StubRegistry, OutOfRangeHandleIsRefused) {
  objptr_t<zyn::remoting::ISequenceGenerator> generator;
  ASSERT_EQ(CreateSequenceGenerator(nullptr, (uint64_t{1} << 60) - 1, generator), zyn::sOk);
  Side side(true, generator.get());
  uint64_t handle = 0;
  EXPECT_EQ(side.registry->CreateStub(ITestService::uuid, AsObject(&side.target), &handle), zyn::eInvalidResult);
  EXPECT_EQ(side.registry->ObjectCount(), 0u);
}

// Nothing has been exported, so a plain lookup would end in eNotFound. The eInvalidArgument shows
// that 3 with bit 63 set is refused for the bit itself and not for being unknown.
TEST(StubRegistry, HandlesOfTheOtherSideAreRefusedAsTargets) {
  Side side;
  objptr_t<IStub> stub;
  EXPECT_EQ(side.registry->InvokeStub(3 | kBit63, stub.Ref()), zyn::eInvalidArgument);
  EXPECT_EQ(side.registry->ReleaseStub(3 | kBit63, 1), zyn::eInvalidArgument);
  // ReleaseProxy returns a count and has no way to give an error code, so a refusal shows only as
  // 0 and in the trace checked below.
  EXPECT_EQ(side.registry->ReleaseProxy(3 | kBit63), 0u);
  EXPECT_TRUE(
      side.tracer.Contains("The other party is trying to invoke a method of the service which is not located "
                           "on this end of the connection."));
  EXPECT_TRUE(side.tracer.Contains("that is actually a handle of a stub, not a proxy."));
  void* out = nullptr;
  // This Side never had ApplyFeatures called, so loop elimination is still at its initial false.
  // With it on, a handle with bit 63 is looked up among this side's own stubs instead.
  EXPECT_EQ(side.registry->CreateProxy(3 | kBit63, ITestService::uuid, &out), zyn::eInvalidArgument)
      << "proxy loop elimination is not in force";
}

TEST(StubRegistry, ReservedHandlesAndWrongInterfacesHaveNoProxy) {
  Pair pair;
  // Starts as null so that the check further down can show that none of the refused calls before
  // it stored a pointer.
  void* out = nullptr;
  EXPECT_EQ(pair.b.registry->CreateProxy(0, ITestService::uuid, &out), zyn::eInvalidArgument);
  EXPECT_EQ(pair.b.registry->CreateProxy(1, ITestService::uuid, &out), zyn::eInvalidArgument);
  uint64_t handle = 0;
  ASSERT_EQ(pair.a.registry->CreateStub(ITestService::uuid, AsObject(&pair.a.target), &handle), zyn::sOk);
  objptr_t<ITestService> proxy;
  ASSERT_EQ(pair.b.registry->CreateProxy(handle, ITestService::uuid, proxy.VoidRef()), zyn::sOk);
  // The entry for this handle was made as ITestService. Asking for another interface is an error
  // even though the handle is known; it does not lead to a second proxy.
  EXPECT_EQ(pair.b.registry->CreateProxy(handle, ITestFacet::uuid, &out), zyn::eInvalidArgument)
      << "a handle keeps the interface it crossed as";
  EXPECT_EQ(out, nullptr);
  // With loop elimination on, one of our own handles that names no stub.
  EXPECT_EQ(pair.a.registry->CreateProxy(77 | kBit63, ITestService::uuid, &out), zyn::eNotFound);
  // The one entry is a's own export from above; the failed lookup of handle 77 added none.
  EXPECT_EQ(pair.a.registry->HandleCount(), 1u) << "nothing was entered";
}

// Counts on the two sides have to balance. a exports twice, giving 2 peer references; b makes the
// proxy twice, giving 2 uses of one object. When b's last reference goes, a single request carries
// the count 2, which takes a's stub from 2 to 0.
TEST(StubRegistry, ProxiesAreMadeOncePerHandleAndReleasedWithTheirUses) {
  Pair pair;
  uint64_t handle = 0, again = 0;
  ASSERT_EQ(pair.a.registry->CreateStub(ITestService::uuid, AsObject(&pair.a.target), &handle), zyn::sOk);
  ASSERT_EQ(pair.a.registry->CreateStub(ITestService::uuid, AsObject(&pair.a.target), &again), zyn::sOk);
  objptr_t<ITestService> first, second;
  ASSERT_EQ(pair.b.registry->CreateProxy(handle, ITestService::uuid, first.VoidRef()), zyn::sOk);
  ASSERT_EQ(pair.b.registry->CreateProxy(handle, ITestService::uuid, second.VoidRef()), zyn::sOk);
  EXPECT_EQ(first.get(), second.get());
  uint32_t sum = 0;
  EXPECT_EQ(first->Add(20, 22, &sum), zyn::sOk);
  EXPECT_EQ(sum, 42u);
  EXPECT_EQ(pair.a.target.addCalls, 1u);
  // One of two references is dropped, so the proxy lives on and nothing may be sent yet.
  first.reset();
  EXPECT_TRUE(pair.b.connection.releases.empty());
  second.reset();
  ASSERT_EQ(pair.b.connection.releases.size(), 1u);
  EXPECT_EQ(pair.b.connection.releases[0], (std::pair<uint64_t, uint32_t>{handle, 2}));
  objptr_t<IStub> stub;
  EXPECT_EQ(pair.a.registry->InvokeStub(handle, stub.Ref()), zyn::eNotFound) << "both references were released";
  EXPECT_EQ(pair.b.registry->HandleCount(), 0u);
}

// Plays out a race on one thread: the proxy's count falls to 0, the handle arrives again before
// the registry has been told, and only then does the first release reach the registry. The proxy
// must survive, and the final release must still account for both arrivals.
TEST(StubRegistry, ProxyRevivedBeforeItsReleaseStaysAlive) {
  Pair pair;
  uint64_t handle = 0;
  ASSERT_EQ(pair.a.registry->CreateStub(ITestService::uuid, AsObject(&pair.a.target), &handle), zyn::sOk);
  // A raw pointer, because the test moves the reference count by hand and a smart pointer would
  // add a release of its own.
  ITestService* proxy = nullptr;
  ASSERT_EQ(pair.b.registry->CreateProxy(handle, ITestService::uuid, reinterpret_cast<void**>(&proxy)), zyn::sOk);
  // The count reaches 0 on one thread; before its FinalRelease asks the
  // registry, the same handle arrives again.
  ProxyBase& base = static_cast<TestServiceProxy*>(proxy)->Base();
  // Takes the count from 1 to 0 without the final release that would normally follow, which holds
  // the race window open.
  EXPECT_EQ(base.DropRef(), 0u);
  void* revived = nullptr;
  ASSERT_EQ(pair.b.registry->CreateProxy(handle, ITestService::uuid, &revived), zyn::sOk);
  EXPECT_EQ(revived, proxy);
  // Stands for the delayed final release of the first thread. A result of 1 tells that thread to
  // leave the proxy alone, since a new reference to it exists.
  EXPECT_EQ(pair.b.registry->ReleaseProxy(handle), 1u) << "handed out again: it must stay";
  EXPECT_TRUE(pair.b.connection.releases.empty());
  EXPECT_EQ(proxy->Null(), zyn::sOk);
  // Drops the revived reference, and this time the proxy really goes. Neither `proxy` nor `base`
  // may be used after this line.
  proxy->Release();
  ASSERT_EQ(pair.b.connection.releases.size(), 1u);
  // One request with count 2: the handle arrived twice, and the interrupted release sent nothing.
  EXPECT_EQ(pair.b.connection.releases[0].second, 2u);
}

TEST(StubRegistry, OwnObjectsComeBackWithLoopElimination) {
  Pair pair(true);
  uint64_t handle = 0;
  ASSERT_EQ(pair.a.registry->CreateStub(ITestService::uuid, AsObject(&pair.a.target), &handle), zyn::sOk);
  objptr_t<ITestService> proxy;
  ASSERT_EQ(pair.b.registry->CreateProxy(handle, ITestService::uuid, proxy.VoidRef()), zyn::sOk);
  // b passes the proxy back: the peer's own handle with bit 63.
  uint64_t back = 0;
  ASSERT_EQ(pair.b.registry->CreateStub(ITestService::uuid, proxy.get(), &back), zyn::sOk);
  // With handle 3 from a, b returns 0x8000000000000003. It recognises its own proxy and names a's
  // stub instead of drawing a handle for a new one.
  EXPECT_EQ(back, handle | kBit63);
  objptr_t<ITestService> own;
  ASSERT_EQ(pair.a.registry->CreateProxy(back, ITestService::uuid, own.VoidRef()), zyn::sOk);
  // a takes the bit as a sign that the handle is its own, looks up the stub under 3 and hands out
  // the object behind it.
  EXPECT_EQ(own.get(), static_cast<ITestService*>(&pair.a.target)) << "a's own object, not a proxy";
  own.reset();
  proxy.reset();
}

TEST(StubRegistry, WithoutLoopEliminationAProxyIsWrappedInANewStub) {
  Pair pair(false);
  uint64_t handle = 0;
  ASSERT_EQ(pair.a.registry->CreateStub(ITestService::uuid, AsObject(&pair.a.target), &handle), zyn::sOk);
  objptr_t<ITestService> proxy;
  ASSERT_EQ(pair.b.registry->CreateProxy(handle, ITestService::uuid, proxy.VoidRef()), zyn::sOk);
  uint64_t back = 0;
  ASSERT_EQ(pair.b.registry->CreateStub(ITestService::uuid, proxy.get(), &back), zyn::sOk);
  // Each side draws from its own generator, so this handle is 3 just as a's was. The two belong to
  // different tables, and the clear bit 63 tells a to make a proxy for it.
  EXPECT_EQ(back & kBit63, 0u);
  objptr_t<ITestService> twice;
  ASSERT_EQ(pair.a.registry->CreateProxy(back, ITestService::uuid, twice.VoidRef()), zyn::sOk);
  EXPECT_NE(twice.get(), static_cast<ITestService*>(&pair.a.target));
  uint32_t sum = 0;
  EXPECT_EQ(twice->Add(1, 2, &sum), zyn::sOk) << "a -> b's stub -> b's proxy -> a's target";
  EXPECT_EQ(sum, 3u);
  EXPECT_EQ(pair.a.target.addCalls, 1u);
  // a's proxy goes first. Its release removes b's stub, and with it the stub's reference to b's
  // proxy, so that resetting `proxy` at the end drops the last one.
  twice.reset();
  objptr_t<IStub> stub;
  EXPECT_EQ(pair.b.registry->InvokeStub(back, stub.Ref()), zyn::eNotFound) << "a's release reached b's stub";
  proxy.reset();
}

TEST(StubRegistry, CloseDisconnectsStubsAndSilencesReleases) {
  Pair pair;
  uint64_t handle = 0;
  ASSERT_EQ(pair.a.registry->CreateStub(ITestService::uuid, AsObject(&pair.a.target), &handle), zyn::sOk);
  objptr_t<ITestService> proxy;
  ASSERT_EQ(pair.b.registry->CreateProxy(handle, ITestService::uuid, proxy.VoidRef()), zyn::sOk);
  pair.a.registry->Close(eDisconnected);
  // Close lets go of stubs whatever peer references remain: b still holds its proxy here.
  EXPECT_EQ(pair.a.target.refs, 0u) << "the stub was released";
  objptr_t<IStub> stub;
  // The code given to Close is what callers get from now on, not eNotFound, so a closed registry
  // can be told from an unknown handle.
  EXPECT_EQ(pair.a.registry->InvokeStub(handle, stub.Ref()), eDisconnected);
  uint64_t more = 0;
  EXPECT_EQ(pair.a.registry->CreateStub(ITestService::uuid, AsObject(&pair.a.target), &more), eDisconnected);
  // Each registry is closed separately; a's Close did not touch b's. b's proxy keeps its entry,
  // but when it is released below there is no longer a peer to tell.
  pair.b.registry->Close(eDisconnected);
  proxy.reset();
  EXPECT_TRUE(pair.b.connection.releases.empty()) << "a closed registry sends nothing";
}

TEST(StubRegistry, SerializerIsLockedOnceFeaturesApply) {
  Side side;
  // Allowed because Side does not apply features. The null second argument asks for a typed-stream
  // serializer from the locator's factory; there is none here, which is traced but does not fail
  // the call.
  EXPECT_EQ(side.registry->SetSerializer(side.serializer.get(), nullptr), zyn::sOk);
  EXPECT_TRUE(side.tracer.Contains("failed to get binary serializer3 factory.")) << "no typed-stream factory here";
  // The lock comes from the call itself: every feature passed here is off.
  side.registry->ApplyFeatures(false, false, 0);
  // Two null arguments would otherwise ask for the default serializers, so eInvalidState can only
  // come from the lock.
  EXPECT_EQ(side.registry->SetSerializer(nullptr, nullptr), zyn::eInvalidState);
  EXPECT_TRUE(side.tracer.Contains("which is already in use."));
}

TEST(StubRegistry, ObjectIdExportNeedsTheFeature) {
  Side side;
  uint64_t handle = 0;
  EXPECT_EQ(side.registry->CreateStubEx(ITestService::uuid, nullptr, &handle), zyn::eInvalidArgument);
  EXPECT_EQ(side.registry->CreateStubEx(ITestService::uuid, AsObject(&side.target), &handle), zyn::sOk)
      << "an object without custom marshalling is exported as usual";
  // Still the first handle: the refused call with a null object drew nothing from the generator.
  EXPECT_EQ(handle, 3u);
}

TEST(StubRegistry, InterfacesAndOlderFaces) {
  Side side;
  for (zyn::iid_t iid : {zyn::iid_t{0}, IStubRegistry3::uuid, IStubRegistry2::uuid, IStubRegistry::uuid}) {
    SCOPED_TRACE(iid);
    objptr_t<zyn::IObject> face;
    EXPECT_EQ(side.registry->QueryInterface(iid, face.VoidRef()), zyn::sOk);
  }
  // The older face works on the same tables, so a handle exported through it can be looked up
  // through it as well.
  objptr_t<IStubRegistry2> second;
  ASSERT_EQ(side.registry->QueryInterface(IStubRegistry2::uuid, second.VoidRef()), zyn::sOk);
  uint64_t handle = 0;
  ASSERT_EQ(second->CreateStub(ITestService::uuid, AsObject(&side.target), &handle), zyn::sOk);
  objptr_t<IStub> stub;
  EXPECT_EQ(second->InvokeStub(handle, stub.Ref()), zyn::sOk);
  void* out = nullptr;
  EXPECT_EQ(side.registry->QueryInterface(0x1234, &out), zyn::eNoInterface);
}

// Lookups on several threads while others export and release stubs and the
// registry is closed under them: every lookup gives a live stub, "not
// found" or the close code; once a thread has seen the close code it never
// sees a stub again; a handle exported for the whole run is always found
// before the close; every stub is gone at the end.
TEST(StubRegistry, ConcurrentLookupsRaceExportReleaseAndClose) {
  Side side;
  StubRegistry& r = *side.registry;
  constexpr int kWriters = 3;
  constexpr int kReaders = 5;
  // Declared after the Side and so destroyed before it, which is why Close must have released
  // their stubs by the end. Each writer has a target of its own; sharing one would merge their
  // exports into one entry and make the expected release results depend on other threads.
  SharedTestService stable;
  SharedTestService churned[kWriters];
  uint64_t stableHandle = 0;
  ASSERT_EQ(r.CreateStub(ITestService::uuid, &stable, &stableHandle), zyn::sOk);

  // Holds each writer's latest handle, which may already have been released. It starts at 0, so a
  // reader may look up 0 before the first export and must get eNotFound.
  std::atomic<uint64_t> published[kWriters] = {};
  std::atomic<int> writerRounds{0};
  std::atomic<bool> failed{false};
  // Threads only note a failure and leave. The flag is checked once, after the join.
  auto fail = [&failed] { failed.store(true); };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Has no exit of its own: only the close code or a failure ends it, so Close must come
      // before the join.
      for (;;) {
        uint64_t handle = 0;
        const zyn::result_t made = r.CreateStub(ITestService::uuid, &churned[w], &handle);
        if (made == eDisconnected) return;
        if (made != zyn::sOk) return fail();
        // Published while the stub is alive, so readers meet it before, during and after its
        // removal.
        published[w].store(handle);
        // A second export of the same pair shares the handle and its count.
        uint64_t again = 0;
        const zyn::result_t second = r.CreateStub(ITestService::uuid, &churned[w], &again);
        if (second == zyn::sOk && again != handle) return fail();
        // Gives back exactly what was taken: 2 when both exports succeeded, 1 when Close came
        // between them. Each is released separately, so the stub passes through a count of 1.
        for (int i = second == zyn::sOk ? 2 : 1; i > 0; --i) {
          const zyn::result_t released = r.ReleaseStub(handle, 1);
          if (released != zyn::sOk && released != eDisconnected) return fail();
        }
        writerRounds.fetch_add(1);
      }
    });
  }
  for (int k = 0; k < kReaders; ++k) {
    threads.emplace_back([&, k] {
      bool sawClose = false;
      for (uint32_t i = 0;; ++i) {
        // Even rounds use the stable handle, odd rounds go through the writers from a start that
        // differs by reader. For reader 1, round 3 gives (1 + 1) % 3 = 2 and round 5 gives (2 + 1)
        // % 3 = 0.
        const uint64_t handle = (i % 2 == 0) ? stableHandle : published[(i / 2 + k) % kWriters].load();
        // Odd readers borrow the stub instead of counting it; what they
        // borrowed stays alive until they let it go.
        objptr_t<IStub> stub;
        // Made anew in each round because BorrowStub needs an empty holder; the borrow ends with
        // the round.
        StubRegistry::BorrowedStub borrowed;
        const zyn::result_t found = k % 2 == 0 ? r.InvokeStub(handle, stub.Ref()) : r.BorrowStub(handle, &borrowed);
        if (found == zyn::sOk && k % 2 != 0) {
          if (!borrowed || !borrowed->stub || !borrowed->ropes) return fail();
          stub = borrowed->stub;  // the object is alive: it can be counted
        }
        if (found == eDisconnected) {
          sawClose = true;
          // If the close code was first seen on a churned handle, which is an odd round, the loop
          // goes on to the next, even one. That looks up the stable handle and must see the close
          // code again before the reader leaves.
          if (handle == stableHandle) return;
          continue;
        }
        if (sawClose) return fail();
        if (found == zyn::sOk) {
          // Makes a call on the stub, so a stub that had been freed too early would be touched and
          // not merely compared with null.
          objptr_t<zyn::IObject> face;
          if (!stub || ZYN_FAILED(stub->QueryInterface(IStub::uuid, face.VoidRef()))) return fail();
        } else if (found != zyn::eNotFound || handle == stableHandle) {
          return fail();
        }
      }
    });
  }
  while (writerRounds.load() < 2000 && !failed.load()) std::this_thread::yield();
  // Writers have finished at least 2000 rounds, or a thread has failed. The rest are still in the
  // middle of lookups, exports and releases, which is the state Close has to cope with.
  r.Close(eDisconnected);
  for (std::thread& t : threads) t.join();

  EXPECT_FALSE(failed.load());
  objptr_t<IStub> stub;
  EXPECT_EQ(r.InvokeStub(stableHandle, stub.Ref()), eDisconnected);
  // Checked only after the join, since a reader that had counted or borrowed the stub could keep
  // it alive for a while after Close.
  EXPECT_EQ(stable.refs.load(), 0u) << "Close released the stub";
  for (const SharedTestService& target : churned) EXPECT_EQ(target.refs.load(), 0u);
}

TEST(StubRegistryFactory, MakesRegistriesWithLoopElimination) {
  zyn::testing::LiveObjectBaseline live;
  Side side;
  objptr_t<IStubRegistryFactory3> factory;
  ASSERT_EQ(zyn::CreateInstanceWithAllocator<StubRegistryFactory>(
                &side.locator, &side.allocator, IStubRegistryFactory3::uuid, factory.VoidRef(), &side.locator),
            zyn::sOk);
  objptr_t<IStubRegistryFactory2> factory2;
  ASSERT_EQ(factory->QueryInterface(IStubRegistryFactory2::uuid, factory2.VoidRef()), zyn::sOk);
  IStubRegistry3* three = nullptr;
  EXPECT_EQ(factory->CreateStubRegistry(nullptr, &three), zyn::eInvalidArgument);
  EXPECT_EQ(factory->CreateStubRegistry(&side.connection, nullptr), zyn::eInvalidArgument);
  ASSERT_EQ(factory->CreateStubRegistry(&side.connection, &three), zyn::sOk);
  objptr_t<IStubRegistry3> registry;
  // Takes over the reference that came back through the raw out parameter, without adding another.
  registry.attach(three);
  uint64_t handle = 0;
  ASSERT_EQ(registry->CreateStub(ITestService::uuid, AsObject(&side.target), &handle), zyn::sOk);
  EXPECT_EQ(handle, 3u) << "handles 1 and 2 are never drawn";
  // The creation context is not part of IStubRegistry3, hence the downcast to the class the
  // factory makes. Factory 3 sets bit 0 of the flags.
  EXPECT_EQ(static_cast<StubRegistry*>(registry.get())->CreationContext().flags, kFlagNullArgumentFlags);
  IStubRegistry2* two = nullptr;
  ASSERT_EQ(factory2->CreateStubRegistry(&side.connection, &two), zyn::sOk);
  // The result 0 shows that the caller got the only reference and that the factory keeps none to
  // the registries it makes.
  EXPECT_EQ(two->Release(), 0u);
  registry.reset();
  factory2.reset();
  factory.reset();
}

}  // namespace
