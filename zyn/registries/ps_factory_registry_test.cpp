// Tests of the proxy/stub factory registry: creation and interfaces, the own
// table, the order own table / cache / providers, the duplicate warnings, the
// provider cache and its upkeep, enumeration, failures that lose nothing, and
// lookups racing Unregister.
#include "zyn/registries/ps_factory_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/registries/testing/fake_providers.h"

namespace zyn::registries {
namespace {

using registries_test::FakePSProvider;
using registries_test::HexAddress;
using registries_test::MakeProvider;
using registries_test::StubObject;
using ::testing::ElementsAre;

// Gives each test a fresh registry made through the real class getter, over a counting allocator
// and a recording tracer. The tests keep their StubObjects on the stack, and those are gone before
// TearDown drops the registry. A test must therefore unregister its factories and providers, or
// release the registry itself, before its body ends; otherwise the registry would release dead
// stubs.
class PSFactoryRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both services have to be in the locator before CreateObject: the object is allocated through
    // the first, and construction fails without the second.
    locator.Register(IAllocator::uuid, &alloc);
    locator.Register(ITracer::uuid, &tracer);
    ASSERT_EQ(CreateObject(&PSFactoryRegistryImpl::GetFactory, &locator, PSFactoryRegistryImpl::kClassId, registry),
              sOk);
    ASSERT_TRUE(registry);
    void* providers = nullptr;
    ASSERT_EQ(registry->QueryInterface(IPSFactoryProviderRegistry::uuid, &providers), sOk);
    // QueryInterface has already added the reference, so attach takes it over without adding
    // another.
    provider_registry.attach(static_cast<IPSFactoryProviderRegistry*>(providers));
  }
  void TearDown() override {
    // Both references go before the count is read, because a registry still alive could hold fake
    // providers.
    provider_registry.reset();
    registry.reset();
    EXPECT_EQ(registries_test::g_live_fakes.load(), 0);
  }

  // The warning lines (level 500) written so far.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> lines;
    for (const auto& record : tracer.records()) {
      if (record.level == ITracer::tlWRN) lines.push_back(record.text);
    }
    return lines;
  }
  // Builds the exact line the registry writes, so the wording here, "registred" included, must
  // change together with the registry's. The address is that of the IPSFactoryRegistry part, the
  // one TraceAddress uses. Warning("Register", 2) ends in " Factory id 2 has already registred".
  std::string Warning(const char* method, uint32_t iid) const {
    return std::string("zyn::registries::PSFactoryRegistryImpl::") + method + " @" + HexAddress(registry.get()) +
           " Factory id " + std::to_string(iid) + " has already registred";
  }
  // GetFactory; the factory's pointer (released at once) or null.
  IObject* Lookup(uint32_t iid, result_t expected = sOk) {
    // An address that is only compared, never followed. Being non-null, it tells an out pointer
    // left alone from one set to null.
    IObject* sentinel = reinterpret_cast<IObject*>(0x10);
    IObject* out = sentinel;
    EXPECT_EQ(registry->GetFactory(iid, &out), expected) << "iid " << iid;
    if (expected != sOk) {
      EXPECT_EQ(out, sentinel) << "a failed lookup changed the out pointer";
      return nullptr;
    }
    // The returned pointer stays usable for comparison because the table or the provider still
    // holds its own reference to the stub.
    out->Release();
    return out;
  }

  // Declared ahead of the registry, so the baseline is taken before any registry object exists.
  testing::LiveObjectBaseline live;
  testing::CountingAllocator alloc;
  testing::CapturingTracer tracer;
  testing::FakeServiceLocator locator;  // after alloc and tracer: destroyed first
  objptr_t<IPSFactoryRegistry> registry;
  objptr_t<IPSFactoryProviderRegistry> provider_registry;
};

TEST(PSFactoryRegistry, GetterAnswersOnlyItsClass) {
  testing::LiveObjectBaseline live;
  // The last id is kClassId plus one, which shows that the whole id is compared. The null locator
  // does no harm, since a foreign class id is refused anyway.
  for (clsid_t clsid : {0u, 0xD7F83506u, 0x59E90961u}) {
    SCOPED_TRACE(clsid);
    // Starts non-null, so the null seen afterwards must have been written by the getter.
    IObjectFactory* factory = reinterpret_cast<IObjectFactory*>(0x1);
    EXPECT_EQ(PSFactoryRegistryImpl::GetFactory(nullptr, clsid, &factory), eNotImplemented);
    EXPECT_EQ(factory, nullptr);
  }
}

TEST_F(PSFactoryRegistryTest, InterfacesAndIdentity) {
  struct Row {
    iid_t iid;
    bool primary;  // answered with IPSFactoryRegistry (else the provider part)
  };
  const Row rows[] = {{0, true},
                      {IPSFactoryRegistry::uuid, true},
                      {IPSFactoryRegistry::kAlternateUuid, true},
                      {IPSFactoryProviderRegistry::uuid, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.iid);
    // Each id is asked through both interface parts and must give the same pointer either way;
    // asking for id 0 is how callers compare object identity.
    for (IObject* through : {static_cast<IObject*>(registry.get()), static_cast<IObject*>(provider_registry.get())}) {
      void* p = nullptr;
      ASSERT_EQ(through->QueryInterface(row.iid, &p), sOk);
      EXPECT_EQ(p, row.primary ? static_cast<void*>(registry.get()) : static_cast<void*>(provider_registry.get()));
      // Gives back the reference the query added; otherwise the block count at the end would stay
      // at 1.
      static_cast<IObject*>(p)->Release();
    }
  }
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(registry->QueryInterface(0x9F0EFFD8u, &none), eNoInterface);
  EXPECT_EQ(none, nullptr);
  // One object from the locator's allocator, released through its second part.
  EXPECT_EQ(alloc.live_blocks(), 1u);
  // The first part goes while the second still holds the object, so the final Release arrives
  // through the second base and must still free the whole block.
  registry.reset();
  provider_registry.reset();
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

TEST_F(PSFactoryRegistryTest, OwnTableKeepsTheFirstFactoryOfAnId) {
  StubObject first, second;
  EXPECT_EQ(registry->RegisterFactory(7, &first), sOk);
  // A stub starts at 0 references, so the 1 is the table's own.
  EXPECT_EQ(first.refs(), 1);
  // RegisterFactory takes its reference before it finds the id occupied, and its local pointer
  // gives it back on return, hence the count of 0 below.
  EXPECT_EQ(registry->RegisterFactory(7, &second), eFound);
  EXPECT_EQ(second.refs(), 0) << "a refused factory is not kept";
  EXPECT_EQ(Lookup(7), &first);

  EXPECT_EQ(registry->UnregisterFactory(7), sOk);
  EXPECT_EQ(first.refs(), 0);
  EXPECT_EQ(registry->UnregisterFactory(7), eNotFound);
  Lookup(7, eNotFound);
  // A duplicate within the own table is reported by eFound alone; the warning concerns ids that
  // providers serve.
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(PSFactoryRegistryTest, OwnTableIsSortedWhateverTheRegistrationOrder) {
  StubObject f[5];
  // Unsorted, with both ends of the 32-bit range. The inserts go to the start, the front, the end,
  // the front and the middle: 77 lands between 3 and 500. A signed comparison would put 0xFFFFFFFF
  // before 0.
  const uint32_t ids[] = {500, 3, 0xFFFFFFFFu, 0, 77};
  for (int i = 0; i < 5; ++i) ASSERT_EQ(registry->RegisterFactory(ids[i], &f[i]), sOk);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Lookup(ids[i]), &f[i]) << ids[i];
  // The lower bound of 4 is the entry for 77, so only the equality test after the search makes
  // this a miss.
  Lookup(4, eNotFound);
  vector_t<uint32_t> listed;
  ASSERT_EQ(registry->EnumerateFactories(&listed), sOk);
  EXPECT_THAT(std::vector<uint32_t>(listed.begin(), listed.end()), ElementsAre(0, 3, 77, 500, 0xFFFFFFFFu));
  for (uint32_t id : ids) EXPECT_EQ(registry->UnregisterFactory(id), sOk);
}

TEST_F(PSFactoryRegistryTest, NullFactoryInTheOwnTableFallsThroughToProviders) {
  StubObject served;
  auto provider = MakeProvider<FakePSProvider>();
  provider->Serve(8, &served);
  // A null factory is accepted and occupies the id, but GetFactory skips such an entry and goes on
  // to the providers.
  ASSERT_EQ(registry->RegisterFactory(8, nullptr), sOk);
  Lookup(8, eNotFound);
  ASSERT_EQ(provider_registry->Register(provider.get()), sOk);
  EXPECT_EQ(Lookup(8), &served);
  // The id is taken in the own table all the same.
  StubObject late;
  EXPECT_EQ(registry->RegisterFactory(8, &late), eFound);
  ASSERT_EQ(provider_registry->Unregister(provider.get()), sOk);
}

TEST_F(PSFactoryRegistryTest, OwnTableWinsOverAProviderWithTheSameId) {
  StubObject own, served;
  auto provider = MakeProvider<FakePSProvider>();
  provider->Serve(9, &served);
  ASSERT_EQ(provider_registry->Register(provider.get()), sOk);
  EXPECT_TRUE(Warnings().empty());

  // The provider is asked first and causes the warning, yet the registration still succeeds; from
  // then on the own entry hides the provider's factory.
  EXPECT_EQ(registry->RegisterFactory(9, &own), sOk);
  EXPECT_THAT(Warnings(), ElementsAre(Warning("RegisterFactory", 9)));
  EXPECT_EQ(served.refs(), 1) << "the provider's answer was released again";

  // Read only now because RegisterFactory has already asked the provider for id 9.
  const uint64_t asked = provider->calls(9);
  EXPECT_EQ(Lookup(9), &own);
  EXPECT_EQ(provider->calls(9), asked) << "an own entry needs no provider";
  ASSERT_EQ(provider_registry->Unregister(provider.get()), sOk);
  EXPECT_EQ(registry->UnregisterFactory(9), sOk);
}

TEST_F(PSFactoryRegistryTest, RegisterWarnsOncePerIdThatAnotherProviderHas) {
  StubObject a, b, c, d;
  auto p1 = MakeProvider<FakePSProvider>();
  auto p2 = MakeProvider<FakePSProvider>();
  auto p3 = MakeProvider<FakePSProvider>();
  p1->Serve(1, &a);
  p1->Serve(2, &b);
  p2->Serve(2, &c);
  p3->Serve(2, &d);
  p3->Serve(3, &d);
  // Ids are checked against the providers already in the list, so p1 causes no line. Warnings
  // count ids, not earlier owners: id 2 of p3 gives one line although p1 and p2 both serve it, and
  // id 3 gives none.
  ASSERT_EQ(provider_registry->Register(p1.get()), sOk);
  ASSERT_EQ(provider_registry->Register(p2.get()), sOk);
  ASSERT_EQ(provider_registry->Register(p3.get()), sOk);
  // Id 2 is known to p1 (and p2): one line for p2, one for p3.
  EXPECT_THAT(Warnings(), ElementsAre(Warning("Register", 2), Warning("Register", 2)));
  // The own table is not consulted for this warning.
  tracer.Clear();
  StubObject own;
  ASSERT_EQ(registry->RegisterFactory(50, &own), sOk);
  auto p4 = MakeProvider<FakePSProvider>();
  p4->Serve(50, &a);
  ASSERT_EQ(provider_registry->Register(p4.get()), sOk);
  EXPECT_TRUE(Warnings().empty());

  // The refused call must not add a second entry, and a provider that was never registered cannot
  // be removed.
  EXPECT_EQ(provider_registry->Register(p2.get()), eFound);
  auto stranger = MakeProvider<FakePSProvider>();
  EXPECT_EQ(provider_registry->Unregister(stranger.get()), eNotFound);
  EXPECT_EQ(provider_registry->Register(nullptr), eInvalidArgument);
  for (auto* p : {p1.get(), p2.get(), p3.get(), p4.get()}) EXPECT_EQ(provider_registry->Unregister(p), sOk);
  EXPECT_EQ(registry->UnregisterFactory(50), sOk);
}

TEST_F(PSFactoryRegistryTest, CacheSendsRepeatLookupsOnlyToTheProviderThatAnswered) {
  StubObject one, two;
  auto p1 = MakeProvider<FakePSProvider>();
  auto p2 = MakeProvider<FakePSProvider>();
  p1->Serve(1, &one);
  p2->Serve(2, &two);
  ASSERT_EQ(provider_registry->Register(p1.get()), sOk);
  ASSERT_EQ(provider_registry->Register(p2.get()), sOk);
  // Registering p2 may already have asked p1 for id 2, so the test counts from here instead of
  // from zero.
  const uint64_t p1_before = p1->calls(2), p2_before = p2->calls(2);

  // The first lookup walks the list: p1 refuses, p2 answers and is cached for id 2.
  EXPECT_EQ(Lookup(2), &two);
  EXPECT_EQ(p1->calls(2), p1_before + 1);
  EXPECT_EQ(p2->calls(2), p2_before + 1);
  // These three go straight to p2, which makes 1 + 3 = 4 calls for p2 while p1 stays at 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Lookup(2), &two);
  EXPECT_EQ(p1->calls(2), p1_before + 1) << "the cache must skip providers that did not answer";
  EXPECT_EQ(p2->calls(2), p2_before + 4);
  for (auto* p : {p1.get(), p2.get()}) EXPECT_EQ(provider_registry->Unregister(p), sOk);
}

TEST_F(PSFactoryRegistryTest, StaleCacheEntryIsDroppedWhenNobodyServesTheId) {
  StubObject two, again;
  auto p1 = MakeProvider<FakePSProvider>();
  auto p2 = MakeProvider<FakePSProvider>();
  p2->Serve(2, &two);
  ASSERT_EQ(provider_registry->Register(p1.get()), sOk);
  ASSERT_EQ(provider_registry->Register(p2.get()), sOk);
  EXPECT_EQ(Lookup(2), &two);  // p2 is cached for 2

  // p2 stays registered and merely stops serving the id, so Unregister does not clean the cache
  // here; the failed lookup has to.
  p2->Stop(2);
  uint64_t before = p2->calls(2);
  Lookup(2, eNotFound);
  EXPECT_EQ(p2->calls(2), before + 2) << "asked through the cache, then in the walk";
  before = p2->calls(2);
  Lookup(2, eNotFound);
  EXPECT_EQ(p2->calls(2), before + 1) << "the stale entry should be gone: asked in the walk only";

  // Another provider taking the id over is found and cached in its place.
  p1->Serve(2, &again);
  EXPECT_EQ(Lookup(2), &again);
  // Read after the lookup that found p1, so an unchanged count proves that the repeat went to p1
  // through the cache.
  before = p2->calls(2);
  EXPECT_EQ(Lookup(2), &again);
  EXPECT_EQ(p2->calls(2), before);
  for (auto* p : {p1.get(), p2.get()}) EXPECT_EQ(provider_registry->Unregister(p), sOk);
}

TEST_F(PSFactoryRegistryTest, UnregisteringAProviderDropsItsCacheEntries) {
  StubObject first, second;
  auto p1 = MakeProvider<FakePSProvider>();
  auto p2 = MakeProvider<FakePSProvider>();
  p1->Serve(5, &first);
  p1->Serve(6, &first);
  p2->Serve(5, &second);
  ASSERT_EQ(provider_registry->Register(p1.get()), sOk);
  ASSERT_EQ(provider_registry->Register(p2.get()), sOk);
  // These two lookups leave two cache entries that name p1; Unregister has to remove both, not
  // just the first it meets.
  EXPECT_EQ(Lookup(5), &first);
  EXPECT_EQ(Lookup(6), &first);

  ASSERT_EQ(provider_registry->Unregister(p1.get()), sOk);
  // Taken after Unregister, so each later call to p1 would show up as a difference.
  const uint64_t p1_calls = p1->calls(5) + p1->calls(6);
  EXPECT_EQ(Lookup(5), &second) << "another provider has it";
  Lookup(6, eNotFound);
  EXPECT_EQ(p1->calls(5) + p1->calls(6), p1_calls) << "an unregistered provider is never asked";

  ASSERT_EQ(provider_registry->Unregister(p2.get()), sOk);
  const uint64_t p2_calls = p2->calls(5);
  // Id 5 had been cached again for p2, and that entry must have gone with p2 too.
  Lookup(5, eNotFound);
  EXPECT_EQ(p2->calls(5), p2_calls);
  EXPECT_EQ(provider_registry->Unregister(p2.get()), eNotFound);
}

TEST_F(PSFactoryRegistryTest, ProviderUnregisteredWhileAnsweringIsNotCached) {
  StubObject served;
  auto provider = MakeProvider<FakePSProvider>();
  provider->Serve(4, &served);
  ASSERT_EQ(provider_registry->Register(provider.get()), sOk);
  IPSFactoryProviderRegistry* providers = provider_registry.get();
  FakePSProvider* self = provider.get();
  bool once = false;
  // Runs inside GetFactory and takes the exclusive lock through Unregister. This would deadlock if
  // the lookup still held its shared view while asking a provider.
  provider->OnGetFactory([&](uint32_t) {
    // Limits the removal to the first answer; a second Unregister would give eNotFound and fail
    // the expectation.
    if (once) return;
    once = true;
    EXPECT_EQ(providers->Unregister(self), sOk);
  });

  // The provider answers and is then found missing from the list, so no cache entry is written,
  // but the factory already obtained is returned.
  EXPECT_EQ(Lookup(4), &served) << "the answer given is still handed out";
  const uint64_t asked = provider->calls(4);
  Lookup(4, eNotFound);
  EXPECT_EQ(provider->calls(4), asked) << "the gone provider must not have entered the cache";
}

TEST_F(PSFactoryRegistryTest, ProviderMayLookUpInTheRegistryWhileAnswering) {
  StubObject own, served;
  ASSERT_EQ(registry->RegisterFactory(1, &own), sOk);
  auto provider = MakeProvider<FakePSProvider>();
  provider->Serve(2, &served);
  IPSFactoryRegistry* reg = registry.get();
  provider->OnGetFactory([&](uint32_t iid) {
    // Only the outer lookup of id 2 triggers the nested one, which the own table answers without
    // reaching a provider.
    if (iid != 2) return;
    IObject* f = nullptr;
    EXPECT_EQ(reg->GetFactory(1, &f), sOk);
    if (f != nullptr) f->Release();
  });
  ASSERT_EQ(provider_registry->Register(provider.get()), sOk);
  EXPECT_EQ(Lookup(2), &served);
  ASSERT_EQ(provider_registry->Unregister(provider.get()), sOk);
  EXPECT_EQ(registry->UnregisterFactory(1), sOk);
}

TEST_F(PSFactoryRegistryTest, EnumerateListsOwnIdsThenEachProviderInOrder) {
  StubObject f;
  auto p1 = MakeProvider<FakePSProvider>();
  auto p2 = MakeProvider<FakePSProvider>();
  p1->Serve(200, &f);
  p1->Serve(20, &f);
  p2->Serve(20, &f);
  p2->Serve(2, &f);
  // Registered in descending order, so the ascending 10, 30 in the result must come from the
  // sorted table.
  for (uint32_t id : {30u, 10u}) ASSERT_EQ(registry->RegisterFactory(id, &f), sOk);
  ASSERT_EQ(provider_registry->Register(p1.get()), sOk);
  ASSERT_EQ(provider_registry->Register(p2.get()), sOk);

  vector_t<uint32_t> listed;
  listed.push_back(99);
  listed.push_back(98);
  // The result is the own 10, 30, then 20, 200 from p1, then 2, 20 from p2. Id 20 stays twice
  // because the lists are joined without removing duplicates, and the old 99 and 98 are gone
  // because the list is replaced.
  ASSERT_EQ(registry->EnumerateFactories(&listed), sOk);
  EXPECT_THAT(std::vector<uint32_t>(listed.begin(), listed.end()), ElementsAre(10, 30, 20, 200, 2, 20));
  EXPECT_EQ(registry->EnumerateFactories(nullptr), eInvalidArgument);
  for (auto* p : {p1.get(), p2.get()}) EXPECT_EQ(provider_registry->Unregister(p), sOk);
  for (uint32_t id : {30u, 10u}) EXPECT_EQ(registry->UnregisterFactory(id), sOk);
}

TEST_F(PSFactoryRegistryTest, BadArgumentsAreRefused) {
  EXPECT_EQ(registry->GetFactory(1, nullptr), eInvalidArgument);
  EXPECT_EQ(provider_registry->Register(nullptr), eInvalidArgument);
  // Unregister has no null check of its own: null is simply not in the list.
  EXPECT_EQ(provider_registry->Unregister(nullptr), eNotFound);
}

TEST_F(PSFactoryRegistryTest, ExhaustedMemoryLosesNothing) {
  StubObject factory, served;
  auto provider = MakeProvider<FakePSProvider>();
  provider->Serve(3, &served);
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so everything a case needs
    // is passed as a parameter.
    result_t (*call)(IPSFactoryRegistry&, IPSFactoryProviderRegistry&, StubObject&, FakePSProvider&);
  };
  const Case cases[] = {
      {"RegisterFactory cannot grow the table", [](IPSFactoryRegistry& r, IPSFactoryProviderRegistry&, StubObject& f,
                                                   FakePSProvider&) { return r.RegisterFactory(11, &f); }},
      {"Register cannot grow the provider list", [](IPSFactoryRegistry&, IPSFactoryProviderRegistry& r, StubObject&,
                                                    FakePSProvider& p) { return r.Register(&p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the very next allocation fail. Normal service is restored inside the loop, so neither
    // the next case nor the checks below run short of memory.
    alloc.FailAfter(0);
    EXPECT_EQ(c.call(*registry, *provider_registry, factory, *provider), eOutOfMemory);
    alloc.FailNever();
  }
  // The reference was taken before the table tried to grow, so the failure path has to give it
  // back.
  EXPECT_EQ(factory.refs(), 0);
  Lookup(11, eNotFound);
  Lookup(3, eNotFound);
  // The lock was released on the failure paths: the same calls work now.
  EXPECT_EQ(registry->RegisterFactory(11, &factory), sOk);
  EXPECT_EQ(provider_registry->Register(provider.get()), sOk);
  EXPECT_EQ(Lookup(3), &served);
  EXPECT_EQ(provider_registry->Unregister(provider.get()), sOk);
  EXPECT_EQ(registry->UnregisterFactory(11), sOk);
}

TEST_F(PSFactoryRegistryTest, LastReleaseReleasesEverythingHeld) {
  StubObject own, served;
  auto provider = MakeProvider<FakePSProvider>();
  provider->Serve(1, &served);
  ASSERT_EQ(registry->RegisterFactory(2, &own), sOk);
  ASSERT_EQ(provider_registry->Register(provider.get()), sOk);
  EXPECT_EQ(Lookup(1), &served);
  provider.reset();  // the registry holds the last reference now
  EXPECT_EQ(registries_test::g_live_fakes.load(), 1);
  // Nothing is unregistered first: the destructor itself must release the table's factory and the
  // provider. That is harmless to the stubs because they are still in scope here.
  provider_registry.reset();
  registry.reset();
  EXPECT_EQ(own.refs(), 0);
  EXPECT_EQ(registries_test::g_live_fakes.load(), 0);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

// Lookups on one thread while another registers and unregisters the provider
// that serves the id, then drops its last reference (so a provider left in
// the cache would be used after it was freed).
TEST_F(PSFactoryRegistryTest, GetFactoryRacingUnregisterNeverCachesAGoneProvider) {
  // Shared by all rounds, so a single reference lost in any of them shows in the final count.
  StubObject served;
  constexpr uint32_t kId = 0x5151;
  // The outcome depends on thread timing, so the race is repeated to hit different interleavings.
  for (int round = 0; round < 200; ++round) {
    auto provider = MakeProvider<FakePSProvider>();
    provider->Serve(kId, &served);
    ASSERT_EQ(provider_registry->Register(provider.get()), sOk);
    // Holds the reader back until the main thread is about to unregister, so that the two overlap.
    std::atomic<bool> go{false};
    std::thread reader([&] {
      while (!go.load()) std::this_thread::yield();
      // Several lookups per round, so some can fall before the removal, some during it and some
      // after.
      for (int i = 0; i < 20; ++i) {
        IObject* f = nullptr;
        const result_t r = registry->GetFactory(kId, &f);
        // Both outcomes are correct: a lookup that copied the provider list before the removal may
        // still succeed, a later one finds nothing.
        if (r == sOk) {
          f->Release();
        } else {
          EXPECT_EQ(r, eNotFound);
        }
      }
    });
    go = true;
    EXPECT_EQ(provider_registry->Unregister(provider.get()), sOk);
    // Drops the test's reference while the reader may still be asking this provider; the reference
    // in the lookup's copied list is then what keeps it alive.
    provider.reset();
    reader.join();
    // With the reader finished, a wrongly cached provider would be found by this lookup and called
    // after its destruction.
    Lookup(kId, eNotFound);
  }
  EXPECT_EQ(served.refs(), 0);
}

}  // namespace
}  // namespace zyn::registries
