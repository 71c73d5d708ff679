// Tests of the shared service-object rules: factory getters and factory
// objects, creation through the locator's allocator, the failure paths of
// construction and of the second initialisation step, QueryInterface through
// every part, and the live-object counter.
#include "zyn/services/service_object.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"

namespace zyn::services {
namespace {

struct IFirst : IObject {
  static constexpr iid_t uuid = 0x11110001u;
  virtual uint32_t First() noexcept = 0;
};
struct ISecond : IObject {
  static constexpr iid_t uuid = 0x11110002u;
  virtual uint32_t Second() noexcept = 0;
};
// A second id answered with the primary interface, as the thread manager
// answers its provider id.
constexpr iid_t kFirstAlias = 0x11110003u;

std::atomic<int> g_destroyed{0};

class Sample : public ObjectImpl<IFirst, ISecond>, protected ServiceObjectBase {
 public:
  explicit Sample(const ServiceCreation& creation) : ServiceObjectBase(creation) {}
  ~Sample() override { ++g_destroyed; }

  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return QueryInterfaceByMap<Sample, primary_entry<IFirst>, interface_entry<IFirst>,
                               interface_entry<IFirst, kFirstAlias>, interface_entry<ISecond>>(this, iid, out);
  }
  uint32_t First() noexcept override { return 1; }
  uint32_t Second() noexcept override { return tracer() != nullptr && locator() != nullptr ? 2 : 0; }
};
constexpr clsid_t kSampleClass = 0x0BADC0DEu;
constexpr GetObjectFactoryFn SampleGetter = &ServiceFactoryEntry<Sample, kSampleClass>;

// Construction throws a result-code exception.
class Throwing : public ObjectImpl<IFirst> {
 public:
  explicit Throwing(const ServiceCreation&) { ZYN_THROW_RESULT(eInsufficientResources); }
  uint32_t First() noexcept override { return 0; }
};

// The second step fails.
class FailingInit : public ObjectImpl<IFirst> {
 public:
  explicit FailingInit(const ServiceCreation&) noexcept {}
  ~FailingInit() override { ++g_destroyed; }
  result_t InitializeObject() noexcept { return static_cast<result_t>(0x80070005u); }
  uint32_t First() noexcept override { return 0; }
};

// A count that starts at 1, as the service objects of the original do.
class OwnReference : public ObjectImpl<IFirst> {
 public:
  explicit OwnReference(const ServiceCreation&) noexcept : ObjectImpl(1) {}
  uint32_t First() noexcept override { return 3; }
};

class ServiceObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_destroyed = 0;
    locator.Register(IAllocator::uuid, &alloc);
    locator.Register(ITracer::uuid, &tracer);
  }

  testing::LiveObjectBaseline live;
  testing::CountingAllocator alloc;
  testing::CapturingTracer tracer;
  testing::FakeServiceLocator locator;  // after alloc and tracer: destroyed first
};

TEST_F(ServiceObjectTest, GetterAnswersOnlyItsClass) {
  const clsid_t others[] = {0u, kSampleClass + 1, 0x16FAFD30u};
  for (clsid_t clsid : others) {
    SCOPED_TRACE(clsid);
    IObjectFactory* factory = reinterpret_cast<IObjectFactory*>(0x1);
    EXPECT_EQ(SampleGetter(&locator, clsid, &factory), eNotImplemented);
    EXPECT_EQ(factory, nullptr);
  }
  EXPECT_EQ(SampleGetter(&locator, kSampleClass, nullptr), eInvalidArgument);
}

TEST_F(ServiceObjectTest, FactoryObjectRules) {
  objptr_t<IObjectFactory> factory;
  ASSERT_EQ(SampleGetter(&locator, kSampleClass, factory.Ref()), sOk);
  ASSERT_TRUE(factory);
  // The factory comes from the process heap, not from the locator's allocator.
  EXPECT_EQ(alloc.allocs(), 0u);
  EXPECT_EQ(live.delta(), 1);

  void* p = nullptr;
  ASSERT_EQ(factory->QueryInterface(0, &p), sOk);
  EXPECT_EQ(p, factory.get());
  static_cast<IObject*>(p)->Release();
  ASSERT_EQ(factory->QueryInterface(IObjectFactory::uuid, &p), sOk);
  EXPECT_EQ(p, factory.get());
  static_cast<IObject*>(p)->Release();
  p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory->QueryInterface(ITracer::uuid, &p), eNoInterface);
  EXPECT_EQ(p, nullptr);

  // The caller holds the only reference.
  EXPECT_EQ(factory->AddRef(), 2u);
  EXPECT_EQ(factory->Release(), 1u);
  factory.reset();
  EXPECT_TRUE(live.Balanced());
}

TEST_F(ServiceObjectTest, CreatesThroughTheLocatorsAllocator) {
  objptr_t<IObjectFactory> factory;
  ASSERT_EQ(SampleGetter(&locator, kSampleClass, factory.Ref()), sOk);
  const uint32_t alloc_refs = alloc.refs();
  const uint32_t tracer_refs = tracer.refs();
  objptr_t<ISecond> second;
  ASSERT_EQ(factory->CreateInstance(&locator, ISecond::uuid, second.VoidRef()), sOk);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Second(), 2u);
  EXPECT_EQ(alloc.live_blocks(), 1u);
  // Allocator (the block's and the base's), tracer and locator are held.
  EXPECT_GT(alloc.refs(), alloc_refs);
  EXPECT_EQ(tracer.refs(), tracer_refs + 1);
  EXPECT_EQ(locator.refs(), 1u);

  // Every part answers the same table; id 0 and the alias give the primary part.
  void* via_zero = nullptr;
  void* via_first = nullptr;
  void* via_alias = nullptr;
  ASSERT_EQ(second->QueryInterface(0, &via_zero), sOk);
  ASSERT_EQ(second->QueryInterface(IFirst::uuid, &via_first), sOk);
  ASSERT_EQ(second->QueryInterface(kFirstAlias, &via_alias), sOk);
  EXPECT_EQ(via_zero, via_first);
  EXPECT_EQ(via_alias, via_first);
  IFirst* first = static_cast<IFirst*>(via_first);
  void* back = nullptr;
  ASSERT_EQ(first->QueryInterface(ISecond::uuid, &back), sOk);
  EXPECT_EQ(back, second.get());
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(first->QueryInterface(0x22220000u, &none), eNoInterface);
  EXPECT_EQ(none, nullptr);
  static_cast<IObject*>(via_zero)->Release();
  static_cast<IObject*>(via_alias)->Release();
  static_cast<IObject*>(back)->Release();

  // The last reference released through the secondary part destroys it once.
  second.reset();
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(alloc.refs(), alloc_refs);
  EXPECT_EQ(tracer.refs(), tracer_refs);
  EXPECT_EQ(locator.refs(), 0u);
  factory.reset();
  EXPECT_TRUE(live.Balanced());
}

TEST_F(ServiceObjectTest, CountStartingAtOneHandsOutOneReference) {
  objptr_t<IFirst> first;
  ASSERT_EQ(CreateServiceObject<OwnReference>(&locator, IFirst::uuid, first.VoidRef()), sOk);
  EXPECT_EQ(first->AddRef(), 2u);
  EXPECT_EQ(first->Release(), 1u);
  first.reset();
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

// One row's own allocator, tracer and locator.
struct FailureEnv {
  FailureEnv() {
    locator.Register(IAllocator::uuid, &alloc);
    locator.Register(ITracer::uuid, &tracer);
  }
  testing::CountingAllocator alloc;
  testing::CapturingTracer tracer;
  testing::FakeServiceLocator locator;
};

TEST(ServiceObject, FailuresLeakNothing) {
  struct Case {
    const char* name;
    void (*arrange)(FailureEnv&);
    result_t (*create)(IServiceLocator*, iid_t, void**);
    iid_t iid;
    result_t expected;
    bool traced;  // a line "Exception during object construction: ..." at 300
  };
  const Case cases[] = {
      {"no allocator at the locator", [](FailureEnv& e) { e.locator.Unregister(IAllocator::uuid); },
       &CreateServiceObject<Sample>, IFirst::uuid, eNoInterface, false},
      {"allocator lookup fails with its own code",
       [](FailureEnv& e) { e.locator.SetFailure(IAllocator::uuid, eAccessDenied); }, &CreateServiceObject<Sample>,
       IFirst::uuid, eAccessDenied, false},
      // The throwing lookup's exception carries the locator's code; with no
      // tracer there is nowhere to write the line.
      {"no tracer at the locator", [](FailureEnv& e) { e.locator.SetFailure(ITracer::uuid, eNotFound); },
       &CreateServiceObject<Sample>, IFirst::uuid, eNotFound, false},
      {"no memory for the object", [](FailureEnv& e) { e.alloc.FailAfter(0); }, &CreateServiceObject<Sample>,
       IFirst::uuid, eOutOfMemory, true},
      {"construction throws a result code", [](FailureEnv&) {}, &CreateServiceObject<Throwing>, IFirst::uuid,
       eInsufficientResources, true},
      {"second step fails", [](FailureEnv&) {}, &CreateServiceObject<FailingInit>, IFirst::uuid,
       static_cast<result_t>(0x80070005u), false},
      {"interface not answered", [](FailureEnv&) {}, &CreateServiceObject<Sample>, 0x22220000u, eNoInterface, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_destroyed = 0;
    testing::LiveObjectBaseline live;
    FailureEnv env;
    c.arrange(env);
    // The locator's registrations hold one reference each.
    const uint32_t alloc_refs = env.alloc.refs();
    const uint32_t tracer_refs = env.tracer.refs();

    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.create(&env.locator, c.iid, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(env.alloc.live_blocks(), 0u);
    EXPECT_EQ(env.alloc.refs(), alloc_refs);
    EXPECT_EQ(env.tracer.refs(), tracer_refs);
    EXPECT_EQ(env.locator.refs(), 0u);
    EXPECT_EQ(env.tracer.Contains(kConstructionExceptionPrefix), c.traced);
    if (c.traced) {
      ASSERT_FALSE(env.tracer.records().empty());
      EXPECT_EQ(env.tracer.records().front().level, ITracer::tlERR);
    }
    // An object that was constructed is destroyed exactly once.
    EXPECT_LE(g_destroyed.load(), 1);
    env.alloc.FailNever();
  }
}

TEST_F(ServiceObjectTest, NullArguments) {
  EXPECT_EQ(CreateServiceObject<Sample>(&locator, IFirst::uuid, nullptr), eInvalidArgument);
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CreateServiceObject<Sample>(nullptr, IFirst::uuid, &out), eInvalidArgument);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace zyn::services
