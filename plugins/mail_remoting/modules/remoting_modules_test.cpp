// Tests of the two remoting modules through their entries: the class ids and
// class factories, the interface and serialization ids in table order, the
// creation checks over the real proxy and stub creators, and failures that
// must leave nothing allocated.
#include "plugins/mail_remoting/modules/remoting_modules.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_records/mail_records.h"
#include "plugins/mail_remoting/testing/mail_objects.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/registries/module_ps_factory.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/core/interfaces.h"

namespace {

using namespace plugins::mail;
using zyn::iid_t;
using zyn::IObject;
using zyn::IPSFactory4;
using zyn::objptr_t;
using zyn::result_t;
using zyn::registries::kPSFactoryCallContextTag;
using zyn::registries::PSFactoryCallContext;
using MailObjects = plugins::mail::testing::AllMailObjects;

constexpr iid_t kMailIids[] = {IMailPluginUiService::uuid, IMailMessage::uuid, IMailPart::uuid,
                               IMailStream::uuid,          IMailAttachments::uuid, IMailScanner::uuid,
                               IMailPluginSettingsService::uuid};
static_assert(kMailIids[0] == 0x837C94F2u && kMailIids[6] == 0xAF86C16Cu);

struct Module {
  const char* name;
  zyn::GetObjectFactoryFn entry;
  zyn::clsid_t psClass;
  zyn::clsid_t metaClass;
  std::vector<iid_t> iids;
  std::vector<uint32_t> serids;
};
const Module kGeneric{"generic", &GetObjectFactory_GenericRemoting, 0xA71ECFDDu, 0x429495D3u,
                      {0x8C8C26EEu}, {0xBC12396Du, 0x009E110Eu}};
const Module kMail{"mail", &GetObjectFactory_MailRemoting, 0x8BB71C81u, 0x976340A1u,
                   std::vector<iid_t>(std::begin(kMailIids), std::end(kMailIids)), {0x6680855Cu, 0x3B71E81Cu}};
const Module* const kModules[] = {&kGeneric, &kMail};

// The object a stub of `iid` is made over, as the stub registry passes it:
// the interface's own pointer.
IObject* As(MailObjects& objects, iid_t iid) {
  switch (iid) {
    case ILocalization::uuid: return static_cast<ILocalization*>(&objects);
    case IMailPluginUiService::uuid: return static_cast<IMailPluginUiService*>(&objects);
    case IMailMessage::uuid: return static_cast<IMailMessage*>(&objects);
    case IMailPart::uuid: return static_cast<IMailPart*>(&objects);
    case IMailStream::uuid: return static_cast<IMailStream*>(&objects);
    case IMailAttachments::uuid: return static_cast<IMailAttachments*>(&objects);
    case IMailScanner::uuid: return static_cast<IMailScanner*>(&objects);
    case IMailPluginSettingsService::uuid: return static_cast<IMailPluginSettingsService*>(&objects);
    default: return nullptr;
  }
}

class RemotingModulesTest : public ::testing::Test {
 protected:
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
    objptr_t<T> out;
    EXPECT_EQ(zyn::CreateObject(module.entry, &locator, T::uuid, clsid, out.VoidRef()), zyn::sOk) << module.name;
    return out;
  }

  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CountingAllocator alloc;   // the locator's: providers and factories
  zyn::testing::CountingAllocator blocks;  // the creation context's: proxies and stubs
  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;  // after alloc and tracer: destroyed first
  zyn::registries::ProxyCreationContext context;
  MailObjects objects;
};

TEST_F(RemotingModulesTest, EntriesHandOutTheirTwoClassFactories) {
  struct Case {
    const Module* module;
    zyn::clsid_t clsid;
    result_t expected;
  };
  const Case cases[] = {
      {&kGeneric, 0xA71ECFDDu, zyn::sOk},          {&kGeneric, 0x429495D3u, zyn::sOk},
      {&kGeneric, 0x8BB71C81u, zyn::eNotImplemented}, {&kGeneric, 0x976340A1u, zyn::eNotImplemented},
      {&kGeneric, 0, zyn::eNotImplemented},        {&kMail, 0x8BB71C81u, zyn::sOk},
      {&kMail, 0x976340A1u, zyn::sOk},             {&kMail, 0xA71ECFDDu, zyn::eNotImplemented},
      {&kMail, 0x429495D3u, zyn::eNotImplemented}, {&kMail, 0xFFFFFFFFu, zyn::eNotImplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.module->name << " class 0x" << std::hex << c.clsid);
    zyn::IObjectFactory* factory = reinterpret_cast<zyn::IObjectFactory*>(0x1);
    ASSERT_EQ(c.module->entry(&locator, c.clsid, &factory), c.expected);
    if (c.expected != zyn::sOk) {
      EXPECT_EQ(factory, nullptr);
      continue;
    }
    void* p = nullptr;
    ASSERT_EQ(factory->QueryInterface(0, &p), zyn::sOk);
    EXPECT_EQ(p, factory);
    factory->Release();
    ASSERT_EQ(factory->QueryInterface(0x80077A33u, &p), zyn::sOk);
    EXPECT_EQ(p, factory);
    factory->Release();
    EXPECT_EQ(factory->QueryInterface(zyn::IPSFactoryRegistry::uuid, &p), zyn::eNoInterface);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory->Release(), 0u);
  }
  EXPECT_EQ(GetObjectFactory_MailRemoting(&locator, 0x8BB71C81u, nullptr), zyn::eInvalidArgument);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

TEST_F(RemotingModulesTest, ProvidersAnswerTheirInterfaceIds) {
  struct Case {
    bool psClass;
    iid_t iid;
    result_t expected;
  };
  const Case cases[] = {
      {true, 0, zyn::sOk},           {true, 0xA96F285Bu, zyn::sOk},   {true, 0x75D05098u, zyn::sOk},
      {true, 0x0CB0DB9Cu, zyn::sOk}, {true, 0xA53230CBu, zyn::eNoInterface},
      {false, 0, zyn::sOk},          {false, 0xA53230CBu, zyn::sOk},  {false, 0xFE7DA4E6u, zyn::sOk},
      {false, 0xA96F285Bu, zyn::eNoInterface},
  };
  for (const Module* module : kModules) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << module->name << (c.psClass ? " ps" : " meta") << " iid 0x" << std::hex
                                        << c.iid);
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
    zyn::vector_t<uint32_t> ids(&alloc);
    ids.push_back(0xDEADu);  // replaced, not appended to
    ASSERT_EQ(provider->EnumerateFactories(&ids), zyn::sOk);
    EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), module->iids);
    // Every id gives its own factory; two calls give two.
    for (const iid_t iid : module->iids) {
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
    EXPECT_EQ(provider->RegisterFactory(module->iids[0], nullptr), zyn::eNotSupported);
    EXPECT_EQ(provider->UnregisterFactory(module->iids[0]), zyn::eNotSupported);

    auto records = Make<zyn::IMetaInfoRegistry>(*module, module->metaClass);
    ASSERT_TRUE(records);
    zyn::vector_t<uint32_t> serids(&alloc);
    ASSERT_EQ(records->EnumerateMetaInfo(&serids), zyn::sOk);
    EXPECT_EQ(std::vector<uint32_t>(serids.begin(), serids.end()), module->serids);
    for (const uint32_t serid : module->serids) {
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
  objptr_t<IPSFactory4> bound;
  {
    auto provider = Make<zyn::IPSFactoryRegistry>(kMail, kMail.psClass);
    objptr_t<IObject> factory;
    ASSERT_EQ(provider->GetFactory(IMailStream::uuid, factory.Ref()), zyn::sOk);
    ASSERT_EQ(factory->QueryInterface(IPSFactory4::uuid, bound.VoidRef()), zyn::sOk);
  }
  const PSFactoryCallContext good{&context, kPSFactoryCallContextTag};
  const PSFactoryCallContext wrongTag{&context, kPSFactoryCallContextTag ^ 1u};
  const PSFactoryCallContext noContext{nullptr, kPSFactoryCallContextTag};
  struct Case {
    const char* name;
    bool onBound;
    iid_t iid;
    const PSFactoryCallContext* call;
    result_t expected;
  };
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
    if (target == nullptr) target = static_cast<IMailStream*>(&objects);
    EXPECT_EQ(factory->CreateStub(c.iid, c.call, target, &stub), c.expected);
    if (c.expected == zyn::sOk) {
      ASSERT_NE(proxy, nullptr);
      ASSERT_NE(stub, nullptr);
      EXPECT_EQ(blocks.live_blocks(), 2u);
      static_cast<IObject*>(proxy)->Release();
      stub->Release();
    } else {
      EXPECT_EQ(proxy, nullptr);
      EXPECT_EQ(stub, nullptr);
    }
    EXPECT_EQ(blocks.live_blocks(), 0u);
  }
  for (IPSFactory4* factory : {module.get(), bound.get()}) {
    IObject* stub = nullptr;
    EXPECT_EQ(factory->CreateStub(IMailStream::uuid, &good, nullptr, &stub), zyn::eInvalidArgument);
    EXPECT_EQ(factory->CreateStub(IMailStream::uuid, &good, As(objects, IMailStream::uuid), nullptr),
              zyn::eInvalidArgument);
    EXPECT_EQ(factory->CreateProxy(IMailStream::uuid, &good, 0x42, nullptr), zyn::eInvalidArgument);
  }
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
    const int64_t before = live.delta();
    for (const iid_t iid : module->iids) {
      SCOPED_TRACE(::testing::Message() << "iid 0x" << std::hex << iid);
      blocks.FailAfter(0);
      const uint64_t refused = blocks.failures();
      void* proxy = reinterpret_cast<void*>(0x1);
      EXPECT_EQ(creation->CreateProxy(iid, &good, 7, &proxy), zyn::eOutOfMemory);
      EXPECT_EQ(proxy, nullptr);
      IObject* stub = reinterpret_cast<IObject*>(0x1);
      EXPECT_EQ(creation->CreateStub(iid, &good, As(objects, iid), &stub), zyn::eOutOfMemory);
      EXPECT_EQ(stub, nullptr);
      EXPECT_EQ(blocks.failures(), refused + 2) << "both creators asked for their memory";
      EXPECT_EQ(blocks.live_blocks(), 0u);
      EXPECT_EQ(live.delta(), before);
      blocks.FailNever();
    }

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
    alloc.FailNever();
  }
  EXPECT_EQ(blocks.live_blocks(), 0u);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_TRUE(live.Balanced());
}

}  // namespace
