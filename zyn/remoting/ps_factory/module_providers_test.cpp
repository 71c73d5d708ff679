// Tests of the generated-module providers: ModulePSFactory's interfaces and
// slots, its call-context checks and creators, the per-interface factory
// objects, ModuleMetaInfoProvider's slots, and both providers registered with
// the registries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/base/range.h"
#include "zyn/meta/record.h"
#include "zyn/registries/meta_info_registry.h"
#include "zyn/registries/module_meta_info_provider.h"
#include "zyn/registries/ps_factory_registry.h"
#include "zyn/registries/testing/fake_providers.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"

namespace zyn::remoting {
namespace {

using registries::ModuleMetaInfoProvider;

using registries_test::kEight;
using registries_test::kSeven;
using registries_test::kThree;
using registries_test::StubObject;
using ::testing::ElementsAre;

// The ids in kTable must stay distinct, because ModulePSFactory finds a row by a linear search
// that stops at the first match, so a second row with the same id would never be reached.
constexpr iid_t kFirstIid = 0x837C94F2u;
constexpr iid_t kSecondIid = 0xAA79D81Bu;
constexpr iid_t kFailingIid = 0x2541E3A7u;
constexpr iid_t kThrowingIid = 0x652A26D7u;
constexpr iid_t kNoCreatorIid = 0x68FE2931u;

// What the creators saw last.
struct CreatorCalls {
  int proxies = 0;
  int stubs = 0;
  const ProxyCreationContext* context = nullptr;
  uint64_t handle = 0;
  IObject* object = nullptr;
};
// The creators are plain function pointers and take no test object, so what they saw goes through
// this global. SetUp clears it, which keeps counts from one test out of the next.
CreatorCalls g_calls;
StubObject* g_made = nullptr;  // what a succeeding creator hands out

// Hands out the fixture's one StubObject with a reference added, so each successful CreateProxy
// must be matched by one made.Release() in the test.
result_t MakeProxy(const ProxyCreationContext* context, uint64_t handle, void** out) {
  ++g_calls.proxies;
  g_calls.context = context;
  g_calls.handle = handle;
  g_made->AddRef();
  *out = g_made;
  return sOk;
}
// Records `object` without taking a reference, which lets the tests expect target.refs() to stay
// 0. The result carries a reference the caller must release, as with MakeProxy.
result_t MakeStub(const ProxyCreationContext* context, IObject* object, IObject** out) {
  ++g_calls.stubs;
  g_calls.context = context;
  g_calls.object = object;
  g_made->AddRef();
  *out = g_made;
  return sOk;
}
// Does not touch g_calls, so the "creator fails" case expects a count of 0 although this function
// did run.
result_t FailProxy(const ProxyCreationContext*, uint64_t, void** out) {
  *out = nullptr;
  return eInsufficientResources;
}
result_t FailStub(const ProxyCreationContext*, IObject*, IObject** out) {
  *out = nullptr;
  return eInsufficientResources;
}
// The throwing creators never write *out, so the null the tests see afterwards comes from the
// provider.
result_t ThrowProxy(const ProxyCreationContext*, uint64_t, void**) { throw std::runtime_error("proxy creator"); }
result_t ThrowStub(const ProxyCreationContext*, IObject*, IObject**) { throw std::runtime_error("stub creator"); }

// The row order matters: the enumeration test expects the ids in exactly this order. The last row
// is found by its id but has no creators, so it yields eNotImplemented where an unlisted id yields
// eNotFound.
constinit const PSFactoryTableEntry kTable[] = {
    {kFirstIid, &MakeProxy, &MakeStub},      {kSecondIid, &MakeProxy, &MakeStub}, {kFailingIid, &FailProxy, &FailStub},
    {kThrowingIid, &ThrowProxy, &ThrowStub}, {kNoCreatorIid, nullptr, nullptr},
};
constexpr range_t<const PSFactoryTableEntry> Table() { return make_range(kTable, sizeof kTable / sizeof kTable[0]); }

// Id 9 has a row but no record: it shows up in the enumeration, while GetMetaInfo answers
// eNotFound for it.
constinit const MetaInfoModuleEntry kMetaTable[] = {{8, &kEight}, {7, &kSeven}, {9, nullptr}};
constexpr range_t<const MetaInfoModuleEntry> MetaTable() {
  return make_range(kMetaTable, sizeof kMetaTable / sizeof kMetaTable[0]);
}

class ModuleProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locator.Register(IAllocator::uuid, &alloc);
    locator.Register(ITracer::uuid, &tracer);
    // Both globals are set before each test, since MakeProxy and MakeStub dereference g_made
    // without a check.
    g_calls = {};
    g_made = &made;
  }
  // `made` dies with the fixture, so the global pointer to it is cleared first.
  void TearDown() override { g_made = nullptr; }

  objptr_t<IPSFactoryRegistry> MakeModule() {
    objptr_t<IPSFactoryRegistry> module;
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
    // the caller gets an empty handle, as Create nulls its output.
    EXPECT_EQ(ModulePSFactory::Create(&locator, Table(), IPSFactoryRegistry::uuid, module.VoidRef()), sOk);
    return module;
  }
  objptr_t<IMetaInfoRegistry> MakeMetaModule() {
    objptr_t<IMetaInfoRegistry> module;
    EXPECT_EQ(ModuleMetaInfoProvider::Create(&locator, MetaTable(), IMetaInfoRegistry::uuid, module.VoidRef()), sOk);
    return module;
  }
  // The two real registries over the test's locator.
  void MakeRegistries(objptr_t<IPSFactoryProviderRegistry>& ps, objptr_t<IMetaInfoProviderRegistry>& meta) {
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_EQ(CreateObject(&registries::PSFactoryRegistryImpl::GetFactory, &locator,
                           registries::PSFactoryRegistryImpl::kClassId, ps),
              sOk);
    ASSERT_EQ(CreateObject(&registries::MetaInfoRegistryImpl::GetFactory, &locator,
                           registries::MetaInfoRegistryImpl::kClassId, meta),
              sOk);
  }
  template <typename T>
  static objptr_t<T> Query(IObject* object) {
    objptr_t<T> out;
    EXPECT_EQ(object->QueryInterface(T::uuid, out.VoidRef()), sOk);
    return out;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  testing::LiveObjectBaseline live;
  StubObject made;
  StubObject target;
  // The creators in these tests only record this object's address and never read its fields, so it
  // needs no services filled in.
  ProxyCreationContext context;
  testing::CountingAllocator alloc;
  testing::CapturingTracer tracer;
  testing::FakeServiceLocator locator;  // after alloc and tracer: destroyed first
};

TEST_F(ModuleProvidersTest, PSFactoryInterfaces) {
  {
    auto module = MakeModule();
    auto creation = Query<IPSFactory4>(module.get());
    auto catalog = Query<IPSFactoryCatalog>(module.get());
    struct Row {
      iid_t iid;
      void* expected;  // null: not answered
    };
    // Id 0 must give the same pointer as IPSFactoryRegistry, the module's primary interface, and
    // the alternate id must lead there too. The other two interfaces are compared with the
    // pointers queried above.
    const Row rows[] = {{0, module.get()},
                        {IPSFactoryRegistry::uuid, module.get()},
                        {IPSFactoryRegistry::kAlternateUuid, module.get()},
                        {IPSFactory4::uuid, creation.get()},
                        {IPSFactoryCatalog::uuid, catalog.get()},
                        {0x9C6D308Au, nullptr},
                        {0x3E301F74u, nullptr}};
    for (const Row& row : rows) {
      SCOPED_TRACE(row.iid);
      // Each id is asked through all three interfaces, since the answer must not depend on which
      // interface of the object the caller holds.
      for (IObject* through : {static_cast<IObject*>(module.get()), static_cast<IObject*>(creation.get()),
                               static_cast<IObject*>(catalog.get())}) {
        // A non-null start value shows that a refused query really writes null and does not just
        // leave the variable alone.
        void* p = reinterpret_cast<void*>(0x1);
        if (row.expected == nullptr) {
          EXPECT_EQ(through->QueryInterface(row.iid, &p), eNoInterface);
          EXPECT_EQ(p, nullptr);
        } else {
          ASSERT_EQ(through->QueryInterface(row.iid, &p), sOk);
          EXPECT_EQ(p, row.expected);
          static_cast<IObject*>(p)->Release();
        }
      }
    }
    // Three handles are open here but they share one object, hence one block.
    EXPECT_EQ(alloc.live_blocks(), 1u) << "made from the locator's allocator";
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

TEST_F(ModuleProvidersTest, PSFactoryProviderSlots) {
  auto module = MakeModule();
  StubObject factory;
  // Registration is refused both for an id the table lacks and for one it has.
  EXPECT_EQ(module->RegisterFactory(0x1234, &factory), eNotSupported);
  EXPECT_EQ(module->RegisterFactory(kFirstIid, &factory), eNotSupported);
  EXPECT_EQ(module->UnregisterFactory(kFirstIid), eNotSupported);
  // A refused registration must not keep a reference to the factory.
  EXPECT_EQ(factory.refs(), 0);

  vector_t<uint32_t> ids;
  // The value 1 must be gone afterwards: enumeration replaces the vector's contents and does not
  // append.
  ids.push_back(1);
  ASSERT_EQ(module->EnumerateFactories(&ids), sOk);
  EXPECT_THAT(std::vector<uint32_t>(ids.begin(), ids.end()),
              ElementsAre(kFirstIid, kSecondIid, kFailingIid, kThrowingIid, kNoCreatorIid));
  EXPECT_EQ(module->EnumerateFactories(nullptr), eInvalidArgument);

  // GetFactory leaves its output untouched when the id is not found, unlike CreateProxy and
  // CreateStub, which null theirs. The sentinel tells the two behaviours apart.
  IObject* sentinel = reinterpret_cast<IObject*>(0x10);
  IObject* out = sentinel;
  EXPECT_EQ(module->GetFactory(0x8C8C26EEu, &out), eNotFound);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(module->GetFactory(kFirstIid, nullptr), eInvalidArgument);

  objptr_t<IObject> a, b;
  ASSERT_EQ(module->GetFactory(kFirstIid, a.Ref()), sOk);
  ASSERT_EQ(module->GetFactory(kFirstIid, b.Ref()), sOk);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get()) << "each call makes its own factory object";
  // The three live objects are the module and the two factory objects a and b.
  EXPECT_EQ(live.delta(), 3);
}

TEST_F(ModuleProvidersTest, PSFactoryCreationChecksTheCallContext) {
  auto module = MakeModule();
  auto creation = Query<IPSFactory4>(module.get());
  // One usable call context and two that are each wrong in a single way, so a refusal can be tied
  // to one check.
  const PSFactoryCallContext good{&context, kPSFactoryCallContextTag};
  const PSFactoryCallContext wrong_tag{&context, 0x719C7544u};
  const PSFactoryCallContext no_context{nullptr, kPSFactoryCallContextTag};
  struct Case {
    const char* name;
    iid_t iid;
    const PSFactoryCallContext* call;
    result_t expected;
  };
  // The cases pin the order of the checks: id 0x1111 with a wrong tag gives eInvalidVersion, while
  // the same id with a good context gets as far as the table search and gives eNotFound.
  const Case cases[] = {
      {"no call context", kFirstIid, nullptr, eInvalidVersion},
      {"wrong tag", kFirstIid, &wrong_tag, eInvalidVersion},
      {"tag checked before the id", 0x1111u, &wrong_tag, eInvalidVersion},
      {"no creation context", kFirstIid, &no_context, eInvalidVersion},
      {"interface not in the table", 0x1111u, &good, eNotFound},
      {"row without creators", kNoCreatorIid, &good, eNotImplemented},
      {"creator fails", kFailingIid, &good, eInsufficientResources},
      {"creator throws", kThrowingIid, &good, eUnknownException},
      {"first row", kFirstIid, &good, sOk},
      {"second row", kSecondIid, &good, sOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls = {};
    void* proxy = reinterpret_cast<void*>(0x1);
    // CreateProxy and CreateStub share one expected code per case, because beyond the null-object
    // check they test the same things in the same order.
    EXPECT_EQ(creation->CreateProxy(c.iid, c.call, 0xABCDEF0123ull, &proxy), c.expected);
    IObject* stub = reinterpret_cast<IObject*>(0x1);
    EXPECT_EQ(creation->CreateStub(c.iid, c.call, &target, &stub), c.expected);
    if (c.expected == sOk) {
      EXPECT_EQ(proxy, &made);
      EXPECT_EQ(stub, &made);
      EXPECT_EQ(g_calls.proxies, 1);
      EXPECT_EQ(g_calls.stubs, 1);
      EXPECT_EQ(g_calls.context, &context);
      EXPECT_EQ(g_calls.handle, 0xABCDEF0123ull);
      EXPECT_EQ(g_calls.object, &target);
      // Two releases, one for the reference MakeProxy added and one for MakeStub's.
      made.Release();
      made.Release();
    } else {
      EXPECT_EQ(proxy, nullptr);
      EXPECT_EQ(stub, nullptr);
      // Holds for the failing and throwing rows too, since those creators do not count their
      // calls.
      EXPECT_EQ(g_calls.proxies + g_calls.stubs, 0);
    }
  }
  // These null arguments are refused even though the id and call context are good.
  EXPECT_EQ(creation->CreateProxy(kFirstIid, &good, 1, nullptr), eInvalidArgument);
  IObject* stub = nullptr;
  EXPECT_EQ(creation->CreateStub(kFirstIid, &good, nullptr, &stub), eInvalidArgument);
  EXPECT_EQ(creation->CreateStub(kFirstIid, &good, &target, nullptr), eInvalidArgument);
  EXPECT_EQ(target.refs(), 0);
}

TEST_F(ModuleProvidersTest, InterfaceFactoryServesItsOwnInterfaceOnly) {
  objptr_t<IObject> bound;
  {
    // The module handle lives only in this block, so afterwards nothing but `bound` can keep the
    // module in existence.
    auto module = MakeModule();
    ASSERT_EQ(module->GetFactory(kSecondIid, bound.Ref()), sOk);
  }
  // The factory object keeps the module alive.
  EXPECT_EQ(live.delta(), 2);
  objptr_t<IPSFactory4> creation = Query<IPSFactory4>(bound.get());
  void* p = nullptr;
  // On a bound factory object id 0 answers with IPSFactory4, whereas on the module it answers with
  // IPSFactoryRegistry.
  ASSERT_EQ(bound->QueryInterface(0, &p), sOk);
  EXPECT_EQ(p, creation.get());
  static_cast<IObject*>(p)->Release();
  EXPECT_EQ(bound->QueryInterface(IPSFactoryRegistry::uuid, &p), eNoInterface);

  const PSFactoryCallContext good{&context, kPSFactoryCallContextTag};
  const PSFactoryCallContext wrong_tag{&context, 0};
  void* proxy = nullptr;
  IObject* stub = nullptr;
  // kFirstIid is in the module's table, yet this object covers only the kSecondIid row. The code
  // is eNoInterface, where the module itself would answer eNotFound for an id it lacks.
  EXPECT_EQ(creation->CreateProxy(kFirstIid, &good, 5, &proxy), eNoInterface) << "another row of the same table";
  EXPECT_EQ(creation->CreateStub(kFirstIid, &good, &target, &stub), eNoInterface);
  // The id matches here, so the call gets past the id check and fails on the tag.
  EXPECT_EQ(creation->CreateProxy(kSecondIid, &wrong_tag, 5, &proxy), eInvalidVersion);
  EXPECT_EQ(creation->CreateStub(kSecondIid, &good, nullptr, &stub), eInvalidArgument);
  // None of the refused calls above may have reached a creator.
  EXPECT_EQ(g_calls.proxies + g_calls.stubs, 0);

  ASSERT_EQ(creation->CreateProxy(kSecondIid, &good, 5, &proxy), sOk);
  ASSERT_EQ(creation->CreateStub(kSecondIid, &good, &target, &stub), sOk);
  EXPECT_EQ(g_calls.handle, 5u);
  EXPECT_EQ(g_calls.object, &target);
  made.Release();
  made.Release();
  // Both handles refer to the factory object, which in turn holds the module, so both must go
  // before the block count can drop to 0.
  creation.reset();
  bound.reset();
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

TEST_F(ModuleProvidersTest, CreationNeedsAllocatorAndTracer) {
  struct Case {
    const char* name;
    iid_t missing;
    iid_t asked;
    result_t expected;
  };
  // In the last case `missing` is 0, which matches neither service, so both get registered and
  // only the requested interface can cause the failure.
  const Case cases[] = {
      {"no allocator", IAllocator::uuid, IPSFactoryRegistry::uuid, eNoInterface},
      {"no tracer", ITracer::uuid, IPSFactoryRegistry::uuid, eNoInterface},
      {"interface not offered", 0, 0x3E301F74u, eNoInterface},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own services and locator, because the fixture's locator already offers
    // both and would hide the missing one.
    testing::CountingAllocator a;
    testing::CapturingTracer t;
    testing::FakeServiceLocator l;
    if (c.missing != IAllocator::uuid) l.Register(IAllocator::uuid, &a);
    if (c.missing != ITracer::uuid) l.Register(ITracer::uuid, &t);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(ModulePSFactory::Create(&l, Table(), c.asked, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    out = reinterpret_cast<void*>(0x1);
    // The third case needs an interface id the metadata provider refuses, so 0x3E301F74 is swapped
    // for 0x9F0EFFD8. The first two cases pass the same id to both providers, as they fail for
    // want of a service.
    EXPECT_EQ(ModuleMetaInfoProvider::Create(&l, MetaTable(), c.asked == 0x3E301F74u ? 0x9F0EFFD8u : c.asked, &out),
              c.expected);
    EXPECT_EQ(out, nullptr);
    // A failed Create must give back whatever it allocated.
    EXPECT_EQ(a.live_blocks(), 0u);
  }
  EXPECT_TRUE(live.Balanced());
}

TEST_F(ModuleProvidersTest, MetaInfoProviderSlots) {
  auto module = MakeMetaModule();
  auto older = Query<IMetaInfoRegistryV1>(module.get());
  void* p = nullptr;
  // Asking the older interface for id 0 must lead back to the IMetaInfoRegistry pointer, the
  // object's identity.
  ASSERT_EQ(older->QueryInterface(0, &p), sOk);
  EXPECT_EQ(p, module.get());
  static_cast<IObject*>(p)->Release();
  EXPECT_EQ(module->QueryInterface(0x9F0EFFD8u, &p), eNoInterface);

  vector_t<uint32_t> ids;
  ids.push_back(100);
  ASSERT_EQ(module->EnumerateMetaInfo(&ids), sOk);
  // The earlier 100 is replaced, and 9 is listed although its record is null.
  EXPECT_THAT(std::vector<uint32_t>(ids.begin(), ids.end()), ElementsAre(8, 7, 9));
  EXPECT_EQ(module->EnumerateMetaInfo(nullptr), eInvalidArgument);

  struct Case {
    const char* name;
    uint32_t serid;
    result_t expected;
    const MetaInfo* record;
  };
  const Case cases[] = {
      {"first row", 8, sOk, &kEight},
      {"second row", 7, sOk, &kSeven},
      {"row whose record is not set", 9, eNotFound, nullptr},
      {"id not in the table", 3, eNotFound, nullptr},
      {"id 0", 0, eNotFound, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool through_older : {false, true}) {
      // kThree is not in the module's table, so finding it still in `out` proves that a failed
      // lookup wrote nothing.
      const MetaInfo* out = &kThree;
      const result_t r = through_older ? older->GetMetaInfo(c.serid, &out) : module->GetMetaInfo(c.serid, &out);
      EXPECT_EQ(r, c.expected);
      EXPECT_EQ(out, c.expected == sOk ? c.record : &kThree);
    }
  }
  EXPECT_EQ(module->GetMetaInfo(8, nullptr), eInvalidArgument);

  // The metadata provider refuses changes with eNotImplemented, while the proxy/stub provider uses
  // eNotSupported.
  EXPECT_EQ(module->RegisterMetaInfo(&kThree), eNotImplemented);
  EXPECT_EQ(module->UnregisterMetaInfo(8), eNotImplemented);
  EXPECT_EQ(older->RegisterMetaInfo(&kThree), eNotImplemented);
  EXPECT_EQ(older->Register(3, &kThree), eNotImplemented);
}

TEST_F(ModuleProvidersTest, ModulesServeThroughTheRegistries) {
  {
    objptr_t<IPSFactoryProviderRegistry> ps;
    objptr_t<IMetaInfoProviderRegistry> meta;
    ASSERT_NO_FATAL_FAILURE(MakeRegistries(ps, meta));
    auto module = MakeModule();
    auto meta_module = MakeMetaModule();
    ASSERT_EQ(ps->Register(module.get()), sOk);
    ASSERT_EQ(meta->Register(meta_module.get()), sOk);

    auto lookup = Query<IPSFactoryRegistry>(ps.get());
    objptr_t<IObject> bound;
    // The request goes to the registry, which gets the factory object from the registered module.
    ASSERT_EQ(lookup->GetFactory(kFirstIid, bound.Ref()), sOk);
    auto creation = Query<IPSFactory4>(bound.get());
    const PSFactoryCallContext good{&context, kPSFactoryCallContextTag};
    void* proxy = nullptr;
    ASSERT_EQ(creation->CreateProxy(kFirstIid, &good, 77, &proxy), sOk);
    // Drops the reference MakeProxy added; the proxy pointer itself is a plain void* and releases
    // nothing.
    made.Release();
    IObject* none = nullptr;
    EXPECT_EQ(lookup->GetFactory(0x8C8C26EEu, &none), eNotFound);
    vector_t<uint32_t> ids;
    ASSERT_EQ(lookup->EnumerateFactories(&ids), sOk);
    // Only one provider is registered, so the registry lists exactly the five ids of its table.
    EXPECT_EQ(ids.size(), Table().size());

    auto records = Query<IMetaInfoRegistryV1>(meta.get());
    const MetaInfo* out = nullptr;
    ASSERT_EQ(records->GetMetaInfo(7, &out), sOk);
    EXPECT_EQ(out, &kSeven);
    // A row without a record is not found through the registry either.
    EXPECT_EQ(records->GetMetaInfo(9, &out), eNotFound);
    EXPECT_EQ(ps->Unregister(module.get()), sOk);
    EXPECT_EQ(meta->Unregister(meta_module.get()), sOk);
  }
  // Checked outside the block, once the registries, modules and factory object have released their
  // references.
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

// Each registration of a module makes a new provider over the module's one
// table: the registries know them as one and refuse the second with eFound,
// while a provider over another table is a module of its own.
TEST_F(ModuleProvidersTest, ProvidersOfOneModuleRegisterOnce) {
  // kSecondIid is also in kTable, so accepting this provider shows that sharing an interface id
  // does not make two modules one. The tables are static because providers refer to their rows by
  // address.
  static constinit const PSFactoryTableEntry kOther[] = {{kSecondIid, &MakeProxy, &MakeStub}};
  static constinit const MetaInfoModuleEntry kOtherMeta[] = {{3, &kThree}};
  {
    objptr_t<IPSFactoryProviderRegistry> ps;
    objptr_t<IMetaInfoProviderRegistry> meta;
    ASSERT_NO_FATAL_FAILURE(MakeRegistries(ps, meta));
    auto first = MakeModule();
    auto second = MakeModule();
    // Two separate objects, so the eFound below cannot come from comparing provider pointers.
    ASSERT_NE(first.get(), second.get());
    EXPECT_EQ(ps->Register(first.get()), sOk);
    EXPECT_EQ(ps->Register(second.get()), eFound);
    EXPECT_EQ(ps->Unregister(second.get()), eNotFound);  // it was never taken in
    objptr_t<IPSFactoryRegistry> other;
    ASSERT_EQ(ModulePSFactory::Create(&locator, make_range(kOther, 1), IPSFactoryRegistry::uuid, other.VoidRef()), sOk);
    EXPECT_EQ(ps->Register(other.get()), sOk);

    auto meta_first = MakeMetaModule();
    auto meta_second = MakeMetaModule();
    EXPECT_EQ(meta->Register(meta_first.get()), sOk);
    EXPECT_EQ(meta->Register(meta_second.get()), eFound);
    objptr_t<IMetaInfoRegistry> meta_other;
    ASSERT_EQ(ModuleMetaInfoProvider::Create(&locator, make_range(kOtherMeta, 1), IMetaInfoRegistry::uuid,
                                             meta_other.VoidRef()),
              sOk);
    EXPECT_EQ(meta->Register(meta_other.get()), sOk);

    // Once the module's provider is gone, a new one of the module is taken.
    EXPECT_EQ(ps->Unregister(first.get()), sOk);
    // The same object that was refused earlier is accepted now, so the refusal left no lasting
    // mark.
    EXPECT_EQ(ps->Register(second.get()), sOk);
    EXPECT_EQ(ps->Unregister(second.get()), sOk);
    EXPECT_EQ(ps->Unregister(other.get()), sOk);
    EXPECT_EQ(meta->Unregister(meta_first.get()), sOk);
    // meta_second is not unregistered, since it was refused and never entered the registry.
    EXPECT_EQ(meta->Unregister(meta_other.get()), sOk);
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

}  // namespace
}  // namespace zyn::remoting
