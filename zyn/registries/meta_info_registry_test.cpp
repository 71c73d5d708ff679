// Tests of the meta-information registry: creation and interfaces, the own
// table and its duplicate trace, the older face's Register, the failed check
// of id 0, provider answers and their index, enumeration, failures that lose
// nothing, and lookups racing Unregister.
#include "zyn/registries/meta_info_registry.h"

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

using registries_test::FakeMetaProvider;
using registries_test::HexAddress;
using registries_test::kEight;
using registries_test::kFirst42;
using registries_test::kFive;
using registries_test::kSecond42;
using registries_test::kSeven;
using registries_test::kSevenElsewhere;
using registries_test::kThree;
using registries_test::kUnnamed42;
using registries_test::MakeProvider;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One registry with its own allocator, tracer and locator.
struct RegistryEnv {
  // The allocator and tracer go into the locator before CreateObject, because construction takes
  // both from there and throws when the tracer is absent. Each QueryInterface result already
  // carries a reference, which attach takes over without adding another, so the three pointers
  // hold one reference each to the same object.
  RegistryEnv() {
    locator.Register(IAllocator::uuid, &alloc);
    locator.Register(ITracer::uuid, &tracer);
    EXPECT_EQ(CreateObject(&MetaInfoRegistryImpl::GetFactory, &locator, MetaInfoRegistryImpl::kClassId, registry), sOk);
    void* p = nullptr;
    EXPECT_EQ(registry->QueryInterface(IMetaInfoRegistryV1::uuid, &p), sOk);
    v1.attach(static_cast<IMetaInfoRegistryV1*>(p));
    EXPECT_EQ(registry->QueryInterface(IMetaInfoProviderRegistry::uuid, &p), sOk);
    providers.attach(static_cast<IMetaInfoProviderRegistry*>(p));
  }
  // Drops all three references while the locator, tracer and allocator still exist. The registry
  // holds those services and its memory came from alloc, so it has to be gone before them.
  ~RegistryEnv() {
    providers.reset();
    v1.reset();
    registry.reset();
  }

  // Picks the traced lines of one level in the order they were written, so a test can compare
  // warnings and errors separately.
  std::vector<std::string> LinesAt(uint32_t level) const {
    std::vector<std::string> lines;
    for (const auto& record : tracer.records()) {
      if (record.level == level) lines.push_back(record.text);
    }
    return lines;
  }
  // Builds the whole warning line expected for one id. The address is that of the
  // IMetaInfoRegistry face, the one TraceAddress uses; v1 or providers may point elsewhere in the
  // same object and would not match.
  std::string Warning(const char* method, uint32_t serid) const {
    return std::string("zyn::registries::MetaInfoRegistryImpl::") + method + " @" + HexAddress(registry.get()) +
           " Meta info id " + std::to_string(serid) + " has already registred";
  }
  // GetMetaInfo; the record, or null after checking that a failure left the
  // out pointer alone.
  const MetaInfo* Lookup(uint32_t serid, result_t expected = sOk) {
    // Starting from a real record instead of null exposes any write on failure, including a write
    // of null. A successful lookup of kFive itself would prove nothing here, since the pointer
    // already holds that address.
    const MetaInfo* sentinel = &kFive;
    const MetaInfo* out = sentinel;
    EXPECT_EQ(registry->GetMetaInfo(serid, &out), expected) << "serid " << serid;
    if (expected != sOk) {
      EXPECT_EQ(out, sentinel) << "a failed lookup changed the out pointer";
      return nullptr;
    }
    return out;
  }
  // Fills the vector with `before` first, so the returned ids show whether the call replaced that
  // content or appended to it.
  std::vector<uint32_t> Enumerate(std::vector<uint32_t> before = {}) {
    vector_t<uint32_t> ids;
    for (uint32_t id : before) ids.push_back(id);
    EXPECT_EQ(registry->EnumerateMetaInfo(&ids), sOk);
    return std::vector<uint32_t>(ids.begin(), ids.end());
  }

  testing::CountingAllocator alloc;
  testing::CapturingTracer tracer;
  testing::FakeServiceLocator locator;  // after alloc and tracer: destroyed first
  objptr_t<IMetaInfoRegistry> registry;
  objptr_t<IMetaInfoRegistryV1> v1;
  objptr_t<IMetaInfoProviderRegistry> providers;
};

class MetaInfoRegistryTest : public ::testing::Test {
 protected:
  // Runs after the test body's local pointers are gone but while env is still alive. A provider
  // left registered is therefore still referenced by the registry and counted here, so every test
  // must unregister its providers or drop the registry before it ends.
  void TearDown() override { EXPECT_EQ(registries_test::g_live_fakes.load(), 0); }

  // Declared before env so that the baseline is taken before the registry exists.
  testing::LiveObjectBaseline live;
  RegistryEnv env;
};

TEST(MetaInfoRegistry, GetterAnswersOnlyItsClass) {
  // The last id is kClassId plus one, a near miss. The null locator shows that an unknown class is
  // refused without needing one.
  for (clsid_t clsid : {0u, 0x59E90960u, 0xD7F83507u}) {
    SCOPED_TRACE(clsid);
    // A non-null start value makes the later null check prove that the getter wrote the pointer.
    IObjectFactory* factory = reinterpret_cast<IObjectFactory*>(0x1);
    EXPECT_EQ(MetaInfoRegistryImpl::GetFactory(nullptr, clsid, &factory), eNotImplemented);
    EXPECT_EQ(factory, nullptr);
  }
}

TEST_F(MetaInfoRegistryTest, InterfacesAndIdentity) {
  struct Row {
    iid_t iid;
    void* expected;
  };
  const Row rows[] = {{0, env.registry.get()},
                      {IMetaInfoRegistry::uuid, env.registry.get()},
                      {IMetaInfoRegistryV1::uuid, env.v1.get()},
                      {IMetaInfoProviderRegistry::uuid, env.providers.get()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.iid);
    // Queries every id through each of the three faces, twelve queries in all. The same id must
    // give the same address whichever face is asked, which is what makes the answer to id 0 usable
    // as the object's identity.
    for (IObject* through : {static_cast<IObject*>(env.registry.get()), static_cast<IObject*>(env.v1.get()),
                             static_cast<IObject*>(env.providers.get())}) {
      void* p = nullptr;
      ASSERT_EQ(through->QueryInterface(row.iid, &p), sOk);
      EXPECT_EQ(p, row.expected);
      // Returns the reference the query added; otherwise the block count could not fall to zero at
      // the end.
      static_cast<IObject*>(p)->Release();
    }
  }
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(env.registry->QueryInterface(0xA96F285Bu, &none), eNoInterface);
  EXPECT_EQ(none, nullptr);
  // The single block is the registry object, shared by all three faces. It goes only when the last
  // of the three references below is released.
  EXPECT_EQ(env.alloc.live_blocks(), 1u);
  env.registry.reset();
  env.v1.reset();
  env.providers.reset();
  EXPECT_EQ(env.alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

TEST(MetaInfoRegistry, DuplicateIdIsTracedWithBothNamesAndTheFirstStays) {
  struct Case {
    const MetaInfo* first;
    const MetaInfo* second;
    const char* line;
  };
  const Case cases[] = {
      {&kFirst42, &kSecond42, "Failed to register metainfo: duplicate serialization id 0x0000002a (First and Second)"},
      {&kUnnamed42, &kSecond42,
       "Failed to register metainfo: duplicate serialization id 0x0000002a ((null) and Second)"},
      {&kFirst42, &kUnnamed42, "Failed to register metainfo: duplicate serialization id 0x0000002a (First and (null))"},
      {&kFirst42, &kFirst42, "Failed to register metainfo: duplicate serialization id 0x0000002a (First and First)"},
  };
  // Each case gets a new registry, so the table and the trace start empty. The expected id is 42
  // in hex, 2a, padded to eight digits. The last case registers the very same record twice, which
  // counts as a duplicate like any other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::LiveObjectBaseline live;
    RegistryEnv env;
    ASSERT_EQ(env.registry->RegisterMetaInfo(c.first), sOk);
    // Read after the first registration, so the difference checked below covers only the tracer
    // lookup made by the duplicate.
    const uint64_t tracer_lookups = env.locator.lookups(ITracer::uuid);
    EXPECT_EQ(env.registry->RegisterMetaInfo(c.second), eFound);
    EXPECT_THAT(env.LinesAt(ITracer::tlERR), ElementsAre(c.line));
    EXPECT_EQ(env.locator.lookups(ITracer::uuid), tracer_lookups + 1) << "the tracer comes from the locator";
    EXPECT_EQ(env.Lookup(42), c.first);
    // Warnings are written only for ids that a provider knows, and no provider is registered here.
    EXPECT_THAT(env.LinesAt(ITracer::tlWRN), IsEmpty());
  }
}

TEST_F(MetaInfoRegistryTest, OwnTableRegisterAndUnregister) {
  // Registered as 7, 3, 42, so the enumeration 3, 7, 42 below shows that insertion sorts by id.
  for (const MetaInfo* record : {&kSeven, &kThree, &kFirst42}) ASSERT_EQ(env.registry->RegisterMetaInfo(record), sOk);
  EXPECT_EQ(env.Lookup(3), &kThree);
  EXPECT_EQ(env.Lookup(7), &kSeven);
  EXPECT_EQ(env.Lookup(42), &kFirst42);
  env.Lookup(5, eNotFound);
  EXPECT_THAT(env.Enumerate(), ElementsAre(3, 7, 42));

  EXPECT_EQ(env.registry->UnregisterMetaInfo(7), sOk);
  EXPECT_EQ(env.registry->UnregisterMetaInfo(7), eNotFound);
  env.Lookup(7, eNotFound);
  EXPECT_THAT(env.Enumerate(), ElementsAre(3, 42));
}

TEST_F(MetaInfoRegistryTest, OlderFaceRegisterChecksTheId) {
  struct Case {
    const char* name;
    uint32_t serid;
    const MetaInfo* record;
    result_t expected;
  };
  const Case cases[] = {
      {"id differs from the record's", 43, &kFirst42, eInvalidArgument},
      {"id 0 with a record of 42", 0, &kFirst42, eInvalidArgument},
      {"no record", 42, nullptr, eInvalidArgument},
      {"matching id", 42, &kFirst42, sOk},
      {"matching id again", 42, &kSecond42, eFound},
  };
  // The cases share one registry and depend on their order. Had either mismatched call with
  // kFirst42 left an entry behind, the fourth case would give eFound instead of success; the fifth
  // fails because the fourth succeeded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env.v1->Register(c.serid, c.record), c.expected);
  }
  // Only the matching registration entered the table.
  EXPECT_THAT(env.Enumerate(), ElementsAre(42));
  const MetaInfo* out = nullptr;
  EXPECT_EQ(env.v1->GetMetaInfo(42, &out), sOk);
  EXPECT_EQ(out, &kFirst42);
  EXPECT_EQ(env.v1->RegisterMetaInfo(&kSeven), sOk);
  EXPECT_EQ(env.Lookup(7), &kSeven);
}

TEST_F(MetaInfoRegistryTest, IdZeroIsAFailedCheck) {
  // The provider is there only so that its call count can show that the check of id 0 comes before
  // any provider is asked.
  auto provider = MakeProvider<FakeMetaProvider>();
  ASSERT_EQ(env.providers->Register(provider.get()), sOk);
  env.Lookup(0, eUnknownException);
  const MetaInfo* out = &kFive;
  EXPECT_EQ(env.v1->GetMetaInfo(0, &out), eUnknownException);
  EXPECT_EQ(out, &kFive);
  EXPECT_EQ(provider->calls(0), 0u);
  const auto errors = env.LinesAt(ITracer::tlERR);
  // One error line for each of the two lookups, the first through the registry face and the second
  // through v1.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("CheckFailedException"));
  EXPECT_EQ(env.providers->Unregister(provider.get()), sOk);
}

TEST_F(MetaInfoRegistryTest, BadArgumentsAreRefused) {
  EXPECT_EQ(env.registry->GetMetaInfo(7, nullptr), eInvalidArgument);
  EXPECT_EQ(env.registry->RegisterMetaInfo(nullptr), eInvalidArgument);
  EXPECT_EQ(env.registry->EnumerateMetaInfo(nullptr), eInvalidArgument);
  EXPECT_EQ(env.providers->Register(nullptr), eInvalidArgument);
  // Unlike Register, a null provider is not an argument error here; it is simply not in the list.
  EXPECT_EQ(env.providers->Unregister(nullptr), eNotFound);
}

TEST_F(MetaInfoRegistryTest, RecordAProviderKnowsIsWarnedAboutAndStillRegistered) {
  auto provider = MakeProvider<FakeMetaProvider>();
  provider->Serve(&kSevenElsewhere);
  ASSERT_EQ(env.providers->Register(provider.get()), sOk);
  EXPECT_EQ(env.registry->RegisterMetaInfo(&kSeven), sOk);
  // Exactly one line: registering the provider wrote none, since no other provider was there to
  // know its id.
  EXPECT_THAT(env.LinesAt(ITracer::tlWRN), ElementsAre(env.Warning("RegisterMetaInfo", 7)));
  // The own table comes first.
  EXPECT_EQ(env.Lookup(7), &kSeven);
  EXPECT_EQ(env.providers->Unregister(provider.get()), sOk);
}

TEST_F(MetaInfoRegistryTest, RegisterProviderWarnsPerIdAnotherProviderKnows) {
  auto p1 = MakeProvider<FakeMetaProvider>();
  auto p2 = MakeProvider<FakeMetaProvider>();
  // p1 serves 7 and 8, p2 serves 7, 3 and 8. Registering p2 must therefore warn about 7 and 8,
  // while 3 is known only to the own table and stays silent.
  p1->Serve(&kSeven);
  p1->Serve(&kEight);
  p2->Serve(&kSevenElsewhere);
  p2->Serve(&kThree);
  p2->Serve(&kEight);
  // The own table is not consulted for this warning.
  ASSERT_EQ(env.registry->RegisterMetaInfo(&kThree), sOk);
  ASSERT_EQ(env.providers->Register(p1.get()), sOk);
  ASSERT_EQ(env.providers->Register(p2.get()), sOk);
  EXPECT_THAT(env.LinesAt(ITracer::tlWRN), ElementsAre(env.Warning("Register", 7), env.Warning("Register", 8)));

  // Placed after the warnings were compared, because the duplicate check runs before the list
  // refuses p1 and can trace its ids again.
  EXPECT_EQ(env.providers->Register(p1.get()), eFound);
  auto stranger = MakeProvider<FakeMetaProvider>();
  EXPECT_EQ(env.providers->Unregister(stranger.get()), eNotFound);
  // The first provider in registration order answers.
  EXPECT_EQ(env.Lookup(7), &kSeven);
  for (auto* p : {p1.get(), p2.get()}) EXPECT_EQ(env.providers->Unregister(p), sOk);
}

TEST_F(MetaInfoRegistryTest, ProviderAnswersAreServedFromTheIndexUntilAnyProviderGoes) {
  auto p1 = MakeProvider<FakeMetaProvider>();
  auto p2 = MakeProvider<FakeMetaProvider>();
  p1->Serve(&kSeven);
  p2->Serve(&kEight);
  ASSERT_EQ(env.providers->Register(p1.get()), sOk);
  ASSERT_EQ(env.providers->Register(p2.get()), sOk);
  const uint64_t p1_asked_for_8 = p1->calls(8);  // Register's duplicate check asked it once

  EXPECT_EQ(env.Lookup(7), &kSeven);
  EXPECT_EQ(env.Lookup(7), &kSeven);
  EXPECT_EQ(env.Lookup(8), &kEight);
  EXPECT_EQ(env.Lookup(8), &kEight);
  EXPECT_EQ(p1->calls(7), 1u) << "the second lookup comes from the index";
  // Of the two lookups of 8, only the first reaches the providers: p1 is asked once more and
  // misses, then p2 answers. The second is served from the index.
  EXPECT_EQ(p1->calls(8), p1_asked_for_8 + 1);
  EXPECT_EQ(p2->calls(8), 1u);

  // Unregistering any provider (not the one that answered) empties the index.
  ASSERT_EQ(env.providers->Unregister(p2.get()), sOk);
  EXPECT_EQ(env.Lookup(7), &kSeven);
  // One call filled the index originally, and the emptied index forced a second.
  EXPECT_EQ(p1->calls(7), 2u);
  env.Lookup(8, eNotFound);

  // UnregisterMetaInfo concerns the own table only.
  EXPECT_EQ(env.registry->UnregisterMetaInfo(7), eNotFound);
  EXPECT_EQ(env.Lookup(7), &kSeven);
  EXPECT_EQ(env.providers->Unregister(p1.get()), sOk);
}

TEST_F(MetaInfoRegistryTest, AnswerOfAProviderUnregisteredWhileAnsweringIsNotIndexed) {
  auto provider = MakeProvider<FakeMetaProvider>();
  provider->Serve(&kSeven);
  ASSERT_EQ(env.providers->Register(provider.get()), sOk);
  // The hook captures plain pointers, so it keeps neither the registry nor the provider alive;
  // both outlive it in this test.
  IMetaInfoProviderRegistry* providers = env.providers.get();
  FakeMetaProvider* self = provider.get();
  bool once = false;
  provider->OnGetMetaInfo([&](uint32_t) {
    // Without this guard, a second call of the hook would unregister again, get eNotFound and fail
    // the check.
    if (once) return;
    once = true;
    EXPECT_EQ(providers->Unregister(self), sOk);
  });

  EXPECT_EQ(env.Lookup(7), &kSeven) << "the answer given is still handed out";
  // A miss proves that the first answer was not indexed, and the unchanged call count below shows
  // that the provider was not asked again.
  env.Lookup(7, eNotFound);
  EXPECT_EQ(provider->calls(7), 1u);
}

TEST_F(MetaInfoRegistryTest, EnumerateAlwaysReplacesTheCallersContent) {
  auto p1 = MakeProvider<FakeMetaProvider>();
  auto p2 = MakeProvider<FakeMetaProvider>();
  p1->Serve(&kEight);
  p1->Serve(&kSeven);
  p2->Serve(&kSevenElsewhere);
  ASSERT_EQ(env.providers->Register(p1.get()), sOk);
  EXPECT_THAT(env.Enumerate({99, 98}), ElementsAre(7, 8)) << "an empty own table must not keep the old content";
  ASSERT_EQ(env.providers->Register(p2.get()), sOk);
  for (const MetaInfo* record : {&kFive, &kThree}) ASSERT_EQ(env.registry->RegisterMetaInfo(record), sOk);
  // Own ids 3 and 5 come first, then 7 and 8 from p1, then 7 again from p2.
  EXPECT_THAT(env.Enumerate({99}), ElementsAre(3, 5, 7, 8, 7));
  for (auto* p : {p1.get(), p2.get()}) EXPECT_EQ(env.providers->Unregister(p), sOk);
  EXPECT_THAT(env.Enumerate({1, 2}), ElementsAre(3, 5));
}

TEST_F(MetaInfoRegistryTest, ProviderMayLookUpInTheRegistryWhileAnswering) {
  ASSERT_EQ(env.registry->RegisterMetaInfo(&kThree), sOk);
  auto provider = MakeProvider<FakeMetaProvider>();
  provider->Serve(&kSeven);
  IMetaInfoRegistry* reg = env.registry.get();
  provider->OnGetMetaInfo([&](uint32_t serid) {
    // Only the outer lookup of 7 triggers the nested one. That asks for 3, which the own table
    // answers, so it does not come back to this provider.
    if (serid != 7) return;
    const MetaInfo* nested = nullptr;
    EXPECT_EQ(reg->GetMetaInfo(3, &nested), sOk);
  });
  ASSERT_EQ(env.providers->Register(provider.get()), sOk);
  EXPECT_EQ(env.Lookup(7), &kSeven);
  EXPECT_EQ(env.providers->Unregister(provider.get()), sOk);
}

TEST_F(MetaInfoRegistryTest, ExhaustedMemoryLosesNothing) {
  auto provider = MakeProvider<FakeMetaProvider>();
  provider->Serve(&kSeven);
  // From here each allocation fails, so neither the table nor the provider list can grow.
  env.alloc.FailAfter(0);
  EXPECT_EQ(env.registry->RegisterMetaInfo(&kThree), eOutOfMemory);
  EXPECT_EQ(env.providers->Register(provider.get()), eOutOfMemory);
  env.alloc.FailNever();
  // Memory is available again before these lookups, so eNotFound can only mean that the failed
  // calls left no entry behind.
  env.Lookup(3, eNotFound);
  env.Lookup(7, eNotFound);
  // The lock was released on the failure paths.
  EXPECT_EQ(env.registry->RegisterMetaInfo(&kThree), sOk);
  EXPECT_EQ(env.providers->Register(provider.get()), sOk);
  EXPECT_EQ(env.Lookup(7), &kSeven);
  EXPECT_EQ(env.providers->Unregister(provider.get()), sOk);
}

TEST_F(MetaInfoRegistryTest, LastReleaseReleasesTheProviders) {
  auto provider = MakeProvider<FakeMetaProvider>();
  provider->Serve(&kSeven);
  ASSERT_EQ(env.providers->Register(provider.get()), sOk);
  EXPECT_EQ(env.Lookup(7), &kSeven);
  // Gives up the test's own reference; the one fake still alive is then held by the registry
  // alone.
  provider.reset();
  EXPECT_EQ(registries_test::g_live_fakes.load(), 1);
  env.registry.reset();
  env.v1.reset();
  env.providers.reset();
  EXPECT_EQ(registries_test::g_live_fakes.load(), 0);
  EXPECT_EQ(env.alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

// Lookups on one thread while another unregisters the provider that knows the
// id: once Unregister has returned, the index never serves its answer.
TEST_F(MetaInfoRegistryTest, GetMetaInfoRacingUnregisterNeverIndexesAGoneProvider) {
  // Thread timing differs from round to round, so many rounds with a new provider each cover more
  // interleavings.
  for (int round = 0; round < 200; ++round) {
    auto provider = MakeProvider<FakeMetaProvider>();
    provider->Serve(&kSeven);
    ASSERT_EQ(env.providers->Register(provider.get()), sOk);
    // Holds the reader until the main thread is about to unregister, so that the lookups overlap
    // the removal rather than the thread's start.
    std::atomic<bool> go{false};
    std::thread reader([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 20; ++i) {
        const MetaInfo* out = nullptr;
        const result_t r = env.registry->GetMetaInfo(7, &out);
        // Both outcomes are valid: a lookup that copied the provider list before the removal may
        // still get the record, a later one must miss.
        if (r == sOk) {
          EXPECT_EQ(out, &kSeven);
        } else {
          EXPECT_EQ(r, eNotFound);
        }
      }
    });
    go = true;
    EXPECT_EQ(env.providers->Unregister(provider.get()), sOk);
    // The reader may still be inside a call to this provider; the reference in its copy of the
    // list keeps the object alive until that call ends.
    provider.reset();
    // Joining first ensures that no lookup in flight can still touch the index when the final miss
    // is checked.
    reader.join();
    env.Lookup(7, eNotFound);
  }
}

}  // namespace
}  // namespace zyn::registries
