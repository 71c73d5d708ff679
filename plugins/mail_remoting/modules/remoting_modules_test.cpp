// Tests of the two remoting modules through their entries: the class ids and
// class factories, the interface and serialization ids in table order, the
// creation checks over the real proxy and stub creators, the table listings
// and their catalog factories, the connection-level creation path, and
// failures that must leave nothing allocated.
#include "plugins/mail_remoting/modules/remoting_modules.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_records/mail_records.h"
#include "plugins/mail_remoting/testing/mail_objects.h"
#include "testing/allocators.h"
#include "testing/interfaces.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/typed_stream/serializer.h"

namespace {

using namespace plugins::mail;
using zyn::iid_t;
using zyn::IObject;
using zyn::IPSFactory;
using zyn::IPSFactory4;
using zyn::IPSFactoryCatalog;
using zyn::objptr_t;
using zyn::result_t;
using zyn::remoting::kPSFactoryCallContextTag;
using zyn::remoting::PSFactoryCallContext;
using zyn::remoting::PSFactoryCatalogEntry;
using MailObjects = plugins::mail::testing::AllMailObjects;

// The order is part of the expectation: the listing tests compare it element by element with what
// the mail module enumerates, and they take the first and last elements as the table's first and
// last rows. A reordered table has to be matched here.
constexpr iid_t kMailIids[] = {IMailPluginUiService::uuid,
                               IMailMessage::uuid,
                               IMailPart::uuid,
                               IMailStream::uuid,
                               IMailAttachments::uuid,
                               IMailScanner::uuid,
                               IMailPluginSettingsService::uuid};
// Pins both ends of the list at build time to the literal ids, so a changed uuid or a swap at
// either end stops the build. The five ids in between are not pinned here.
static_assert(kMailIids[0] == 0x837C94F2u && kMailIids[6] == 0xAF86C16Cu);

// What one module is expected to serve. The tests loop over these records instead of naming a
// module, so `iids` and `serids` must follow the module's table order, and neither may be empty
// because the tests read element 0 and `back()`.
struct Module {
  const char* name;
  zyn::GetObjectFactoryFn entry;
  zyn::clsid_t psClass;
  zyn::clsid_t metaClass;
  std::vector<iid_t> iids;
  std::vector<uint32_t> serids;
};
// The class ids are spelled as numbers, not taken from the header's constants, so a changed
// constant does not silently change the expectation. With a single interface, `iids[0]` and
// `iids.back()` are the same row in this module.
const Module kGeneric{"generic",     &GetObjectFactory_GenericRemoting, 0xA71ECFDDu, 0x429495D3u,
                      {0x8C8C26EEu}, {0xBC12396Du, 0x009E110Eu}};
const Module kMail{"mail",
                   &GetObjectFactory_MailRemoting,
                   0x8BB71C81u,
                   0x976340A1u,
                   std::vector<iid_t>(std::begin(kMailIids), std::end(kMailIids)),
                   {0x6680855Cu, 0x3B71E81Cu}};
// Holds pointers to the two records, so a test can find the opposite module by comparing
// addresses, as in `module == &kMail ? &kGeneric : &kMail`.
const Module* const kModules[] = {&kGeneric, &kMail};

// The object a stub of `iid` is made over, as the stub registry passes it:
// the interface's own pointer.
IObject* As(MailObjects& objects, iid_t iid) {
  // Each cast picks one base of the same object. With several interface bases these pointers can
  // differ in address, so a stub must get the pointer that matches its id. An id outside the eight
  // cases gives null, which a caller has to handle before using it as a target.
  switch (iid) {
    case ILocalization::uuid:
      return static_cast<ILocalization*>(&objects);
    case IMailPluginUiService::uuid:
      return static_cast<IMailPluginUiService*>(&objects);
    case IMailMessage::uuid:
      return static_cast<IMailMessage*>(&objects);
    case IMailPart::uuid:
      return static_cast<IMailPart*>(&objects);
    case IMailStream::uuid:
      return static_cast<IMailStream*>(&objects);
    case IMailAttachments::uuid:
      return static_cast<IMailAttachments*>(&objects);
    case IMailScanner::uuid:
      return static_cast<IMailScanner*>(&objects);
    case IMailPluginSettingsService::uuid:
      return static_cast<IMailPluginSettingsService*>(&objects);
    default:
      return nullptr;
  }
}

// Keeps two allocators apart so a test can tell who paid for an object: `alloc` is reached through
// the locator, `blocks` through the creation context. A leak check on one therefore says nothing
// about the other, and the tests check whichever they use.
class RemotingModulesTest : public ::testing::Test {
 protected:
  // The context gets a locator, an allocator and a tracer and nothing more, so the IPSFactory4
  // cases that expect sOk also show that a proxy or stub can be created without serializers or a
  // stub registry being set here.
  void SetUp() override {
    locator.Register(zyn::IAllocator::uuid, &alloc);
    locator.Register(zyn::ITracer::uuid, &tracer);
    context.locator = &locator;
    context.allocator = &blocks;
    context.tracer = &tracer;
  }

  // The module's provider of class `clsid`, asked for `iid`, through its
  // entry and class factory.
  template <typename T>
  objptr_t<T> Make(const Module& module, zyn::clsid_t clsid) {
    // A mismatch is reported with EXPECT because googletest's ASSERT macros need a function
    // returning void. On failure the caller gets a null pointer back, so it should test the result
    // before using it.
    objptr_t<T> out;
    EXPECT_EQ(zyn::CreateObject(module.entry, &locator, T::uuid, clsid, out.VoidRef()), zyn::sOk) << module.name;
    return out;
  }

  // Members are built in declaration order, so this starting point is taken before the allocators,
  // locator and mail objects exist. `delta()` and `Balanced()` are read against it.
  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CountingAllocator alloc;   // the locator's: providers and factories
  zyn::testing::CountingAllocator blocks;  // the creation context's: proxies and stubs
  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;  // after alloc and tracer: destroyed first
  zyn::remoting::ProxyCreationContext context;
  MailObjects objects;
};

// Each entry must accept its own two class ids and refuse the other module's two, as well as an id
// that belongs to neither: 0 for the generic module and 0xFFFFFFFF for the mail module.
TEST_F(RemotingModulesTest, EntriesHandOutTheirTwoClassFactories) {
  struct Case {
    const Module* module;
    zyn::clsid_t clsid;
    result_t expected;
  };
  const Case cases[] = {
      {&kGeneric, 0xA71ECFDDu, zyn::sOk},
      {&kGeneric, 0x429495D3u, zyn::sOk},
      {&kGeneric, 0x8BB71C81u, zyn::eNotImplemented},
      {&kGeneric, 0x976340A1u, zyn::eNotImplemented},
      {&kGeneric, 0, zyn::eNotImplemented},
      {&kMail, 0x8BB71C81u, zyn::sOk},
      {&kMail, 0x976340A1u, zyn::sOk},
      {&kMail, 0xA71ECFDDu, zyn::eNotImplemented},
      {&kMail, 0x429495D3u, zyn::eNotImplemented},
      {&kMail, 0xFFFFFFFFu, zyn::eNotImplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.module->name << " class 0x" << std::hex << c.clsid);
    // The out pointer starts at the non-null value 1, so finding null after a refused call proves
    // that the entry wrote it. The same preset is used on out pointers in the tests below.
    zyn::IObjectFactory* factory = reinterpret_cast<zyn::IObjectFactory*>(0x1);
    ASSERT_EQ(c.module->entry(&locator, c.clsid, &factory), c.expected);
    if (c.expected != zyn::sOk) {
      EXPECT_EQ(factory, nullptr);
      continue;
    }
    void* p = nullptr;
    // Traces the reference count. The entry hands out one reference, a successful query raises it
    // to 2 and the Release after it brings it back to 1, once for id 0 and once for 0x80077A33.
    // Both ids must answer with the very same pointer.
    ASSERT_EQ(factory->QueryInterface(0, &p), zyn::sOk);
    EXPECT_EQ(p, factory);
    factory->Release();
    ASSERT_EQ(factory->QueryInterface(0x80077A33u, &p), zyn::sOk);
    EXPECT_EQ(p, factory);
    factory->Release();
    // A refused query must null the out pointer and add no reference. If it did add one, the final
    // Release would return 1 instead of 0.
    EXPECT_EQ(factory->QueryInterface(zyn::IPSFactoryRegistry::uuid, &p), zyn::eNoInterface);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory->Release(), 0u);
  }
  EXPECT_EQ(GetObjectFactory_MailRemoting(&locator, 0x8BB71C81u, nullptr), zyn::eInvalidArgument);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

// Runs the whole path from entry to class factory to provider for each id. The two providers must
// not answer for each other: 0xA96F285B succeeds on the proxy/stub class and fails on the
// meta-information class, while 0xA53230CB does the opposite.
TEST_F(RemotingModulesTest, ProvidersAnswerTheirInterfaceIds) {
  struct Case {
    bool psClass;
    iid_t iid;
    result_t expected;
  };
  const Case cases[] = {
      {true, 0, zyn::sOk},
      {true, 0xA96F285Bu, zyn::sOk},
      {true, 0x75D05098u, zyn::sOk},
      {true, 0x0CB0DB9Cu, zyn::sOk},
      {true, 0xA53230CBu, zyn::eNoInterface},
      {false, 0, zyn::sOk},
      {false, 0xA53230CBu, zyn::sOk},
      {false, 0xFE7DA4E6u, zyn::sOk},
      {false, 0xA96F285Bu, zyn::eNoInterface},
  };
  for (const Module* module : kModules) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << module->name << (c.psClass ? " ps" : " meta") << " iid 0x" << std::hex
                                        << c.iid);
      // Declared inside the loop so that each provider is released before the next case. On a
      // refused id the provider has no owner here, so the zero block count at the end also covers
      // cleanup on that path.
      objptr_t<IObject> object;
      EXPECT_EQ(zyn::CreateObject(module->entry, &locator, c.iid, c.psClass ? module->psClass : module->metaClass,
                                  object.VoidRef()),
                c.expected);
      EXPECT_EQ(object != nullptr, c.expected == zyn::sOk);
    }
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

TEST_F(RemotingModulesTest, InterfaceAndSerializationIdsInTableOrder) {
  for (const Module* module : kModules) {
    SCOPED_TRACE(module->name);
    auto provider = Make<zyn::IPSFactoryRegistry>(*module, module->psClass);
    ASSERT_TRUE(provider);
    // The vector takes its storage from `alloc`, so it counts as a live block. It has to go out of
    // scope with the loop body, or the zero check after the loop would fail.
    zyn::vector_t<uint32_t> ids(&alloc);
    ids.push_back(0xDEADu);  // replaced, not appended to
    ASSERT_EQ(provider->EnumerateFactories(&ids), zyn::sOk);
    EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), module->iids);
    // Every id gives its own factory; two calls give two.
    for (const iid_t iid : module->iids) {
      // Both references are held while the addresses are compared. If the first were released
      // before the second call, the allocator could reuse its address and two separate factories
      // would look like one.
      objptr_t<IObject> first, second;
      ASSERT_EQ(provider->GetFactory(iid, first.Ref()), zyn::sOk);
      ASSERT_EQ(provider->GetFactory(iid, second.Ref()), zyn::sOk);
      EXPECT_NE(first.get(), second.get());
    }
    // The other module's ids are not served here.
    const Module* other = module == &kMail ? &kGeneric : &kMail;
    for (const iid_t iid : other->iids) {
      IObject* none = nullptr;
      EXPECT_EQ(provider->GetFactory(iid, &none), zyn::eNotFound);
      EXPECT_EQ(none, nullptr);
    }
    // The table behind a provider is static, so registration calls are refused. The code differs
    // by provider: the proxy/stub one answers eNotSupported, the meta-information one
    // eNotImplemented further down.
    EXPECT_EQ(provider->RegisterFactory(module->iids[0], nullptr), zyn::eNotSupported);
    EXPECT_EQ(provider->UnregisterFactory(module->iids[0]), zyn::eNotSupported);

    auto records = Make<zyn::IMetaInfoRegistry>(*module, module->metaClass);
    ASSERT_TRUE(records);
    zyn::vector_t<uint32_t> serids(&alloc);
    ASSERT_EQ(records->EnumerateMetaInfo(&serids), zyn::sOk);
    EXPECT_EQ(std::vector<uint32_t>(serids.begin(), serids.end()), module->serids);
    for (const uint32_t serid : module->serids) {
      // The record comes back through a plain const pointer and nothing is released for it. Its
      // own `serid` is compared with the id asked for, which catches a lookup that returns the
      // wrong row.
      const zyn::MetaInfo* info = nullptr;
      ASSERT_EQ(records->GetMetaInfo(serid, &info), zyn::sOk);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(info->serid, serid);
    }
    const zyn::MetaInfo* info = nullptr;
    EXPECT_EQ(records->GetMetaInfo(other->serids[0], &info), zyn::eNotFound);
    EXPECT_EQ(records->RegisterMetaInfo(nullptr), zyn::eNotImplemented);
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

// The checks of a creation call, on the mail module itself and on the
// factory it binds to IMailStream, with the real creators behind them.
TEST_F(RemotingModulesTest, CreationChecksTagContextAndInterface) {
  auto module = Make<IPSFactory4>(kMail, kMail.psClass);
  ASSERT_TRUE(module);
  // Declared outside the block so that it outlives the provider that made it. When the block ends
  // the provider's reference is dropped, and the cases below then use the bound factory on its
  // own.
  objptr_t<IPSFactory4> bound;
  {
    auto provider = Make<zyn::IPSFactoryRegistry>(kMail, kMail.psClass);
    objptr_t<IObject> factory;
    ASSERT_EQ(provider->GetFactory(IMailStream::uuid, factory.Ref()), zyn::sOk);
    ASSERT_EQ(factory->QueryInterface(IPSFactory4::uuid, bound.VoidRef()), zyn::sOk);
  }
  const PSFactoryCallContext good{&context, kPSFactoryCallContextTag};
  // Flipping the lowest bit gives a tag that is certain to differ from the right one whatever its
  // value. The next context has the right tag but a null creation context, and both are expected
  // to fail with eInvalidVersion.
  const PSFactoryCallContext wrongTag{&context, kPSFactoryCallContextTag ^ 1u};
  const PSFactoryCallContext noContext{nullptr, kPSFactoryCallContextTag};
  struct Case {
    const char* name;
    bool onBound;
    iid_t iid;
    const PSFactoryCallContext* call;
    result_t expected;
  };
  // The same kind of mistake has two results depending on the factory. The module searches its
  // table, so an id it lacks gives eNotFound; the bound factory knows one row, so any of the other
  // ids tried here gives eNoInterface, even IMailScanner, which the module itself serves.
  const Case cases[] = {
      {"no call context", false, IMailStream::uuid, nullptr, zyn::eInvalidVersion},
      {"wrong tag", false, IMailStream::uuid, &wrongTag, zyn::eInvalidVersion},
      {"no creation context", false, IMailStream::uuid, &noContext, zyn::eInvalidVersion},
      {"the generic module's interface", false, ILocalization::uuid, &good, zyn::eNotFound},
      {"unknown interface", false, 0x12345678u, &good, zyn::eNotFound},
      {"first row", false, IMailPluginUiService::uuid, &good, zyn::sOk},
      {"last row", false, IMailPluginSettingsService::uuid, &good, zyn::sOk},
      {"bound: another row", true, IMailScanner::uuid, &good, zyn::eNoInterface},
      {"bound: another module's interface", true, ILocalization::uuid, &good, zyn::eNoInterface},
      {"bound: wrong tag", true, IMailStream::uuid, &wrongTag, zyn::eInvalidVersion},
      {"bound: no creation context", true, IMailStream::uuid, &noContext, zyn::eInvalidVersion},
      {"bound: its own row", true, IMailStream::uuid, &good, zyn::sOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IPSFactory4* factory = c.onBound ? bound.get() : module.get();
    void* proxy = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateProxy(c.iid, c.call, 0x42, &proxy), c.expected);
    IObject* stub = reinterpret_cast<IObject*>(0x1);
    IObject* target = As(objects, c.iid);
    // `As` has no object for 0x12345678 and returns null. Passing that on could bring out
    // eInvalidArgument for the missing target instead of the eNotFound under test, so some valid
    // object is put in its place.
    if (target == nullptr) target = static_cast<IMailStream*>(&objects);
    EXPECT_EQ(factory->CreateStub(c.iid, c.call, target, &stub), c.expected);
    if (c.expected == zyn::sOk) {
      ASSERT_NE(proxy, nullptr);
      ASSERT_NE(stub, nullptr);
      // One block for the proxy and one for the stub, both from the context's allocator. After the
      // two releases the count must be back to 0 before the next case starts.
      EXPECT_EQ(blocks.live_blocks(), 2u);
      static_cast<IObject*>(proxy)->Release();
      stub->Release();
    } else {
      EXPECT_EQ(proxy, nullptr);
      EXPECT_EQ(stub, nullptr);
    }
    EXPECT_EQ(blocks.live_blocks(), 0u);
  }
  // The argument checks must hold on the module and on the bound factory alike: a null target, a
  // null stub out pointer and a null proxy out pointer are each refused even though the call
  // context is good.
  for (IPSFactory4* factory : {module.get(), bound.get()}) {
    IObject* stub = nullptr;
    EXPECT_EQ(factory->CreateStub(IMailStream::uuid, &good, nullptr, &stub), zyn::eInvalidArgument);
    EXPECT_EQ(factory->CreateStub(IMailStream::uuid, &good, As(objects, IMailStream::uuid), nullptr),
              zyn::eInvalidArgument);
    EXPECT_EQ(factory->CreateProxy(IMailStream::uuid, &good, 0x42, nullptr), zyn::eInvalidArgument);
  }
  // Compares totals over the whole test, so a block taken and kept during a refused call would
  // show up here as well as in the per-case counts.
  EXPECT_EQ(blocks.allocs(), blocks.frees());
}

// A creator that cannot have its memory fails with eOutOfMemory and leaves
// nothing behind: no block, no live object, out null. The same for the
// providers and factories the module makes from the locator's allocator.
TEST_F(RemotingModulesTest, FailingCreationLeavesNothingAllocated) {
  const PSFactoryCallContext good{&context, kPSFactoryCallContextTag};
  for (const Module* module : kModules) {
    SCOPED_TRACE(module->name);
    auto creation = Make<IPSFactory4>(*module, module->psClass);
    ASSERT_TRUE(creation);
    // Read after the creation factory exists, so that factory is part of the starting value and
    // the comparisons in the loop see just what the failed calls left behind.
    const int64_t before = live.delta();
    for (const iid_t iid : module->iids) {
      SCOPED_TRACE(::testing::Message() << "iid 0x" << std::hex << iid);
      // With a limit of 0 the very next request to `blocks` is refused. The factory itself came
      // from `alloc`, so it is not affected.
      blocks.FailAfter(0);
      const uint64_t refused = blocks.failures();
      void* proxy = reinterpret_cast<void*>(0x1);
      EXPECT_EQ(creation->CreateProxy(iid, &good, 7, &proxy), zyn::eOutOfMemory);
      EXPECT_EQ(proxy, nullptr);
      IObject* stub = reinterpret_cast<IObject*>(0x1);
      EXPECT_EQ(creation->CreateStub(iid, &good, As(objects, iid), &stub), zyn::eOutOfMemory);
      EXPECT_EQ(stub, nullptr);
      // One refusal for the proxy and one for the stub. Without this count, an eOutOfMemory
      // returned before any memory was requested would pass unnoticed.
      EXPECT_EQ(blocks.failures(), refused + 2) << "both creators asked for their memory";
      EXPECT_EQ(blocks.live_blocks(), 0u);
      EXPECT_EQ(live.delta(), before);
      blocks.FailNever();
    }

    // Made while `alloc` still works, since the limit set on the next line would refuse it. The
    // provider stays alive through the checks, which is why they compare with `liveBlocks` and not
    // with 0.
    auto provider = Make<zyn::IPSFactoryRegistry>(*module, module->psClass);
    alloc.FailAfter(0);
    const uint64_t liveBlocks = alloc.live_blocks();
    IObject* factory = reinterpret_cast<IObject*>(0x1);
    EXPECT_EQ(provider->GetFactory(module->iids[0], &factory), zyn::eOutOfMemory);
    EXPECT_EQ(alloc.live_blocks(), liveBlocks);
    for (const bool psClass : {true, false}) {
      void* object = reinterpret_cast<void*>(0x1);
      EXPECT_EQ(zyn::CreateObject(module->entry, &locator, 0, psClass ? module->psClass : module->metaClass, &object),
                zyn::eOutOfMemory);
      EXPECT_EQ(object, nullptr);
      EXPECT_EQ(alloc.live_blocks(), liveBlocks);
    }
    // Has to come before the next module, whose `Make` calls take memory from this same allocator.
    alloc.FailNever();
  }
  EXPECT_EQ(blocks.live_blocks(), 0u);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

// The interface tables of the provider, of the factory GetFactory binds to
// one row and of the catalog factory a listing hands out.
TEST_F(RemotingModulesTest, FactoryObjectsAnswerTheirInterfaceTables) {
  // One pair of lists serves both the bound factory and the catalog factory, so the two kinds must
  // answer alike. Compared with the provider, they add 0x9C6D308A and lack 0xA96F285B and
  // 0x75D05098; 0x0CB0DB9C and 0x1058C6CD are common to both.
  const std::vector<iid_t> factoryIds = {0x0CB0DB9Cu, 0x1058C6CDu, 0x9C6D308Au};
  const std::vector<iid_t> notFactoryIds = {0xA96F285Bu, 0x75D05098u, 0x3E301F74u, 0x80077A33u, 0xA53230CBu};
  for (const Module* module : kModules) {
    SCOPED_TRACE(module->name);
    auto provider = Make<zyn::IPSFactoryRegistry>(*module, module->psClass);
    ASSERT_TRUE(provider);
    zyn::testing::ExpectInterfaceTable(provider.get(), {0xA96F285Bu, 0x75D05098u, 0x0CB0DB9Cu, 0x1058C6CDu},
                                       {0x9C6D308Au, 0x3E301F74u, 0x80077A33u, 0xA53230CBu, 0xFE7DA4E6u});

    objptr_t<IObject> bound;
    ASSERT_EQ(provider->GetFactory(module->iids[0], bound.Ref()), zyn::sOk);
    objptr_t<IPSFactory> connectionLevel;
    ASSERT_EQ(bound->QueryInterface(IPSFactory::uuid, connectionLevel.VoidRef()), zyn::sOk);
    // An object with several interface bases can have a different IObject address for each.
    // Equality here shows which base the returned pointer came from, not merely that the interface
    // is available.
    EXPECT_EQ(static_cast<IObject*>(connectionLevel.get()), bound.get()) << "GetFactory hands out IPSFactory";
    zyn::testing::ExpectInterfaceTable(bound.get(), factoryIds, notFactoryIds);

    objptr_t<IPSFactoryCatalog> catalog;
    ASSERT_EQ(provider->QueryInterface(IPSFactoryCatalog::uuid, catalog.VoidRef()), zyn::sOk);
    zyn::vector_t<PSFactoryCatalogEntry> entries(&alloc);
    ASSERT_EQ(catalog->EnumerateEntries(&entries), zyn::sOk);
    ASSERT_FALSE(entries.empty());
    zyn::testing::ExpectInterfaceTable(entries[0].factory.get(), factoryIds, notFactoryIds);
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

// EnumerateEntries lists every row in table order, each record with a
// reference to one catalog factory that creates by row index; the bound
// factory lists its one row.
TEST_F(RemotingModulesTest, ListingsGiveCatalogFactoriesByRowIndex) {
  const PSFactoryCallContext good{&context, kPSFactoryCallContextTag};
  const PSFactoryCallContext wrongTag{&context, kPSFactoryCallContextTag ^ 1u};
  for (const Module* module : kModules) {
    SCOPED_TRACE(module->name);
    auto listing = Make<IPSFactoryCatalog>(*module, module->psClass);
    ASSERT_TRUE(listing);
    // Taken once the provider exists and before the listing runs, so the expected rise of 1 is the
    // catalog factory alone, however many rows are listed.
    const int64_t before = live.delta();
    zyn::vector_t<PSFactoryCatalogEntry> entries(&alloc);
    entries.resize(9);  // more records than rows: the extra ones are dropped
    ASSERT_EQ(listing->EnumerateEntries(&entries), zyn::sOk);
    ASSERT_EQ(entries.size(), module->iids.size());
    EXPECT_EQ(live.delta(), before + 1) << "one catalog factory for the whole listing";
    // A borrowed pointer: the records in `entries` hold the references that keep the catalog
    // factory alive. The vector must not be cleared or refilled while `catalog` is still in use.
    IPSFactory4* catalog = entries[0].factory.get();
    ASSERT_NE(catalog, nullptr);
    // The catalog factory takes the zero-based row index where other factories take an interface
    // id. For the mail module, i = 2 is IMailPart, so `CreateProxy(2, ...)` makes its proxy and
    // `CreateStub(2, ...)` needs the IMailPart pointer as target.
    for (size_t i = 0; i < entries.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "row " << i);
      EXPECT_EQ(entries[i].factory.get(), catalog);
      EXPECT_EQ(entries[i].index, i);
      EXPECT_EQ(entries[i].iid, module->iids[i]);
      const auto index = static_cast<uint32_t>(i);
      void* proxy = nullptr;
      IObject* stub = nullptr;
      ASSERT_EQ(catalog->CreateProxy(index, &good, 0x42, &proxy), zyn::sOk);
      ASSERT_EQ(catalog->CreateStub(index, &good, As(objects, module->iids[i]), &stub), zyn::sOk);
      EXPECT_EQ(blocks.live_blocks(), 2u);
      static_cast<IObject*>(proxy)->Release();
      stub->Release();
      EXPECT_EQ(blocks.live_blocks(), 0u);
    }
    // Row indexes past the table, a row id in place of an index, bad calls.
    const auto count = static_cast<uint32_t>(module->iids.size());
    struct Case {
      const char* name;
      uint32_t index;
      const PSFactoryCallContext* call;
      result_t expected;
    };
    const Case cases[] = {
        {"one past the rows", count, &good, zyn::eNotFound},
        {"an interface id as index", module->iids[0], &good, zyn::eNotFound},
        {"wrong tag", 0, &wrongTag, zyn::eInvalidVersion},
        {"no call context", 0, nullptr, zyn::eInvalidVersion},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      void* proxy = reinterpret_cast<void*>(0x1);
      EXPECT_EQ(catalog->CreateProxy(c.index, c.call, 0x42, &proxy), c.expected);
      EXPECT_EQ(proxy, nullptr);
      IObject* stub = reinterpret_cast<IObject*>(0x1);
      // The target is valid in each case, whatever the index, so a failure can come just from the
      // index or the call context.
      EXPECT_EQ(catalog->CreateStub(c.index, c.call, As(objects, module->iids[0]), &stub), c.expected);
      EXPECT_EQ(stub, nullptr);
    }
    EXPECT_EQ(catalog->CreateProxy(0, &good, 0x42, nullptr), zyn::eInvalidArgument);
    IObject* stub = nullptr;
    EXPECT_EQ(catalog->CreateStub(0, &good, nullptr, &stub), zyn::eInvalidArgument);
    // A failing creator (no memory for the block) leaves nothing behind.
    for (uint32_t i = 0; i < count; ++i) {
      blocks.FailAfter(0);
      void* proxy = reinterpret_cast<void*>(0x1);
      EXPECT_EQ(catalog->CreateProxy(i, &good, 7, &proxy), zyn::eOutOfMemory);
      EXPECT_EQ(proxy, nullptr);
      IObject* failed = reinterpret_cast<IObject*>(0x1);
      EXPECT_EQ(catalog->CreateStub(i, &good, As(objects, module->iids[i]), &failed), zyn::eOutOfMemory);
      EXPECT_EQ(failed, nullptr);
      blocks.FailNever();
      EXPECT_EQ(blocks.live_blocks(), 0u);
      // The one object above the starting value is still the catalog factory held by `entries`;
      // neither failed creation may add to it.
      EXPECT_EQ(live.delta(), before + 1);
    }
    // The catalog's IPSFactory searches the whole table by id.
    objptr_t<IPSFactory> byIid;
    // The same object is asked by interface id here, not by index. The fixture's locator has no
    // serializers registered, and the expected result is still eNotFound, so an id without a row
    // is reported ahead of the missing services.
    ASSERT_EQ(catalog->QueryInterface(IPSFactory::uuid, byIid.VoidRef()), zyn::sOk);
    const Module* other = module == &kMail ? &kGeneric : &kMail;
    IObject* none = reinterpret_cast<IObject*>(0x1);
    EXPECT_EQ(byIid->CreateStub(other->iids[0], As(objects, other->iids[0]), &none), zyn::eNotFound);
    EXPECT_EQ(none, nullptr);
    byIid.reset();

    // The factory bound to the last row lists that row alone, as index 0.
    auto provider = Make<zyn::IPSFactoryRegistry>(*module, module->psClass);
    objptr_t<IObject> bound;
    // In the mail module's own listing this row has index 6, but the bound factory's listing
    // numbers it 0. An index is therefore valid just with the factory from the same record: index
    // 1 fails below although the module has seven rows.
    ASSERT_EQ(provider->GetFactory(module->iids.back(), bound.Ref()), zyn::sOk);
    objptr_t<IPSFactoryCatalog> boundListing;
    ASSERT_EQ(bound->QueryInterface(IPSFactoryCatalog::uuid, boundListing.VoidRef()), zyn::sOk);
    zyn::vector_t<PSFactoryCatalogEntry> one(&alloc);
    ASSERT_EQ(boundListing->EnumerateEntries(&one), zyn::sOk);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].index, 0u);
    EXPECT_EQ(one[0].iid, module->iids.back());
    void* proxy = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(one[0].factory->CreateProxy(1, &good, 0x42, &proxy), zyn::eNotFound);
    ASSERT_EQ(one[0].factory->CreateProxy(0, &good, 0x42, &proxy), zyn::sOk);
    static_cast<IObject*>(proxy)->Release();
    EXPECT_EQ(listing->EnumerateEntries(nullptr), zyn::eInvalidArgument);
  }
  EXPECT_EQ(blocks.live_blocks(), 0u);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

// The connection-level path: the bound factory builds the creation context
// from the locator it was made for (serializers, meta-information registry,
// its allocator and tracer) and, for a proxy, the connection's stub registry.
class ConnectionLevelTest : public RemotingModulesTest {
 protected:
  // Overriding SetUp replaces the base version, so it is called explicitly and first: `Make` needs
  // the locator it fills. The services go into a second locator, which leaves the base one with
  // just an allocator and a tracer.
  void SetUp() override {
    RemotingModulesTest::SetUp();
    services.Register(zyn::IAllocator::uuid, &alloc);
    services.Register(zyn::ITracer::uuid, &tracer);
    records = Make<zyn::IMetaInfoRegistry>(kMail, kMail.metaClass);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->QueryInterface(zyn::IMetaInfoRegistryV1::uuid, recordsV1.VoidRef()), zyn::sOk);
    // The serializer is created over `records`, so the registry has to exist first, and TearDown
    // lets go of the two in the opposite order.
    ASSERT_EQ(zyn::BinarySerializer::Create(&services, records.get(), 0, false, nullptr, zyn::IBinarySerializer::uuid,
                                            serializer.VoidRef()),
              zyn::sOk);
    const zyn::SerializerCreationRecord made = zyn::BinarySerializer3::Create(&tracer, 1, nullptr);
    ASSERT_EQ(made.failed, 0);
    serializer3.attach(made.serializer);
    RegisterServices();
  }

  // Kept apart from SetUp because the failure test calls it again after removing one service. The
  // other two are still registered at that point, so registering an id a second time has to be
  // harmless.
  void RegisterServices() {
    services.Register(zyn::IBinarySerializer::uuid, serializer.get());
    services.Register(zyn::IBinarySerializer3::uuid, serializer3.get());
    services.Register(zyn::IMetaInfoRegistryV1::uuid, recordsV1.get());
  }

  // The factory `module` binds to `iid`, made for `services`.
  objptr_t<IPSFactory> Bound(const Module& module, iid_t iid) {
    // The provider is made over `services`, so the factory it binds finds its serializers there.
    // It is released on return and the caller holds just the bound factory. A failure on the way
    // gives a null result, which callers must test.
    objptr_t<zyn::IPSFactoryRegistry> provider;
    EXPECT_EQ(
        zyn::CreateObject(module.entry, &services, zyn::IPSFactoryRegistry::uuid, module.psClass, provider.VoidRef()),
        zyn::sOk);
    objptr_t<IObject> factory;
    objptr_t<IPSFactory> out;
    if (provider && ZYN_SUCCEEDED(provider->GetFactory(iid, factory.Ref()))) {
      EXPECT_EQ(factory->QueryInterface(IPSFactory::uuid, out.VoidRef()), zyn::sOk);
    }
    return out;
  }

  // The services are taken out of the locator while this fixture still holds them, and then the
  // references are dropped. The last two checks require that no proxy, stub or factory kept a
  // reference to the stub registry or the connection.
  void TearDown() override {
    services.Unregister(zyn::IBinarySerializer::uuid);
    services.Unregister(zyn::IBinarySerializer3::uuid);
    services.Unregister(zyn::IMetaInfoRegistryV1::uuid);
    serializer.reset();
    serializer3.reset();
    recordsV1.reset();
    records.reset();
    EXPECT_EQ(registry.refs(), 0u);
    EXPECT_EQ(connection.refs(), 0u);
  }

  // Must be declared before `connection`, which is initialized with it and, as the later member,
  // is destroyed first.
  zyn::remoting::testing::MockStubRegistry registry;
  zyn::remoting::testing::FakeRopeConnection connection{registry};
  zyn::testing::FakeServiceLocator services;  // destroyed before the fixture's allocator and tracer
  objptr_t<zyn::IMetaInfoRegistry> records;
  objptr_t<zyn::IMetaInfoRegistryV1> recordsV1;
  objptr_t<zyn::IBinarySerializer> serializer;
  objptr_t<zyn::IBinarySerializer3> serializer3;
};

// Every row of both modules: a real proxy (released through the connection's
// stub registry) and a real stub, from the factory's own allocator.
TEST_F(ConnectionLevelTest, MakesProxiesAndStubsOfEveryRow) {
  for (const Module* module : kModules) {
    for (const iid_t iid : module->iids) {
      SCOPED_TRACE(::testing::Message() << module->name << " iid 0x" << std::hex << iid);
      auto factory = Bound(*module, iid);
      ASSERT_TRUE(factory);
      // Read after the factory is bound, so the factory's own memory is included and each proxy or
      // stub shows up as exactly one more block.
      const uint64_t blocksBefore = alloc.live_blocks();
      // The mock's call counter runs on from row to row, so each row is checked against the value
      // it started with and not against 1.
      const uint32_t releasesBefore = registry.releaseProxyCalls;
      void* proxy = nullptr;
      ASSERT_EQ(factory->CreateProxy(iid, &connection, 0x42, &proxy), zyn::sOk);
      ASSERT_NE(proxy, nullptr);
      EXPECT_EQ(alloc.live_blocks(), blocksBefore + 1) << "the proxy from the factory's allocator";
      EXPECT_GT(registry.refs(), 0u) << "the connection's stub registry is in the context";
      // Releasing the last reference must reach the connection's stub registry as one release call
      // and also drop the references taken on that registry.
      static_cast<IObject*>(proxy)->Release();
      EXPECT_EQ(registry.releaseProxyCalls, releasesBefore + 1);
      EXPECT_EQ(registry.refs(), 0u);
      IObject* stub = nullptr;
      ASSERT_EQ(factory->CreateStub(iid, As(objects, iid), &stub), zyn::sOk);
      ASSERT_NE(stub, nullptr);
      // The rise is again 1, not 2: with the stub alive, this also proves that the proxy's block
      // was already freed by its release.
      EXPECT_EQ(alloc.live_blocks(), blocksBefore + 1);
      stub->Release();
      EXPECT_EQ(alloc.live_blocks(), blocksBefore);
    }
  }
  EXPECT_EQ(blocks.allocs(), 0u) << "the creation context of IPSFactory4 callers is not used";
}

// Checks of the path, services and stub registry missing, and a creator that
// cannot have its memory: every failure leaves out null and nothing held.
TEST_F(ConnectionLevelTest, FailuresLeaveNothingAllocated) {
  auto factory = Bound(kMail, IMailStream::uuid);
  ASSERT_TRUE(factory);
  IObject* target = As(objects, IMailStream::uuid);
  {
    void* proxy = reinterpret_cast<void*>(0x1);
    IObject* stub = reinterpret_cast<IObject*>(0x1);
    EXPECT_EQ(factory->CreateProxy(IMailStream::uuid, &connection, 0x42, nullptr), zyn::eInvalidArgument);
    EXPECT_EQ(factory->CreateProxy(IMailStream::uuid, nullptr, 0x42, &proxy), zyn::eInvalidArgument);
    EXPECT_EQ(proxy, nullptr);
    EXPECT_EQ(factory->CreateStub(IMailStream::uuid, target, nullptr), zyn::eInvalidArgument);
    EXPECT_EQ(factory->CreateStub(IMailStream::uuid, nullptr, &stub), zyn::eInvalidArgument);
    EXPECT_EQ(stub, nullptr);
    proxy = reinterpret_cast<void*>(0x1);
    // The bound factory serves IMailStream alone, so an id from another row is refused with
    // eNoInterface even with a good connection. The stub call below tries an id from the other
    // module with the same result.
    EXPECT_EQ(factory->CreateProxy(IMailScanner::uuid, &connection, 0x42, &proxy), zyn::eNoInterface);
    EXPECT_EQ(proxy, nullptr);
    stub = reinterpret_cast<IObject*>(0x1);
    EXPECT_EQ(factory->CreateStub(ILocalization::uuid, target, &stub), zyn::eNoInterface);
    EXPECT_EQ(stub, nullptr);
  }
  const uint64_t blocksBefore = alloc.live_blocks();
  const int64_t liveBefore = live.delta();
  // Compares with the counts taken while `factory` is alive. It is called after each failing step,
  // so a leak is reported under the step that caused it and not at the end of the test.
  const auto expectNothingHeld = [&] {
    EXPECT_EQ(alloc.live_blocks(), blocksBefore);
    EXPECT_EQ(live.delta(), liveBefore);
    EXPECT_EQ(registry.refs(), 0u);
  };
  // The factory was bound while every service was registered, so a failure after one is removed
  // shows that services are looked up on each call and not kept from binding. Each of the three is
  // needed for proxies and stubs alike.
  for (const iid_t missing :
       {zyn::IBinarySerializer::uuid, zyn::IBinarySerializer3::uuid, zyn::IMetaInfoRegistryV1::uuid}) {
    SCOPED_TRACE(::testing::Message() << "without 0x" << std::hex << missing);
    services.Unregister(missing);
    void* proxy = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateProxy(IMailStream::uuid, &connection, 0x42, &proxy), zyn::eNoInterface);
    EXPECT_EQ(proxy, nullptr);
    IObject* stub = reinterpret_cast<IObject*>(0x1);
    EXPECT_EQ(factory->CreateStub(IMailStream::uuid, target, &stub), zyn::eNoInterface);
    EXPECT_EQ(stub, nullptr);
    expectNothingHeld();
    RegisterServices();
  }
  {
    SCOPED_TRACE("a connection without a stub registry");
    // Built without a registry, unlike the fixture's connection. Just the proxy path is tried,
    // because the stub call takes no connection. The reference count of 0 shows that the failed
    // call let go of the connection too.
    zyn::remoting::testing::FakeRopeConnection bare;
    void* proxy = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateProxy(IMailStream::uuid, &bare, 0x42, &proxy), zyn::eNoInterface);
    EXPECT_EQ(proxy, nullptr);
    EXPECT_EQ(bare.refs(), 0u);
    expectNothingHeld();
  }
  for (const Module* module : kModules) {
    for (const iid_t iid : module->iids) {
      SCOPED_TRACE(::testing::Message() << "no memory, iid 0x" << std::hex << iid);
      // Bound before memory is cut off, since the provider and factory come from the same
      // allocator as the proxies and stubs. The starting counts that follow include it.
      auto bound = Bound(*module, iid);
      ASSERT_TRUE(bound);
      const uint64_t held = alloc.live_blocks();
      const int64_t liveHeld = live.delta();
      const uint64_t refused = alloc.failures();
      alloc.FailAfter(0);
      void* proxy = reinterpret_cast<void*>(0x1);
      EXPECT_EQ(bound->CreateProxy(iid, &connection, 7, &proxy), zyn::eOutOfMemory);
      EXPECT_EQ(proxy, nullptr);
      IObject* stub = reinterpret_cast<IObject*>(0x1);
      EXPECT_EQ(bound->CreateStub(iid, As(objects, iid), &stub), zyn::eOutOfMemory);
      EXPECT_EQ(stub, nullptr);
      // Memory comes back before the counts are checked, and it must be back before the next row,
      // whose `Bound` call allocates.
      alloc.FailNever();
      EXPECT_EQ(alloc.failures(), refused + 2) << "both creators asked for their memory";
      EXPECT_EQ(alloc.live_blocks(), held);
      EXPECT_EQ(live.delta(), liveHeld);
      EXPECT_EQ(registry.refs(), 0u);
    }
  }
}

}  // namespace
