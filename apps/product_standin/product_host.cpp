// apps/product_standin/product_host.cpp
#include "apps/product_standin/product_host.h"

#include <stdexcept>
#include <string>

#include "apps/product_standin/product_install.h"
#include "plugins/mail_remoting/modules/remoting_modules.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/registries/registry_interfaces.h"

namespace product_standin {
namespace {

using zyn::objptr_t;
using zyn::result_t;

// The buffer is exact: two characters for 0x, eight hex digits and the terminator make 11. When
// this throws out of the constructor, ~ProductHost does not run; the members already set up are
// released by their own destructors, in reverse order of declaration.
[[noreturn]] void Fail(const char* step, result_t r) {
  char code[11];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(r));
  throw std::runtime_error(std::string("the product's host: ") + step + ": " + code);
}

// A module's provider registered with the host's registry of its kind.
template <typename Registry, typename Provider>
result_t RegisterModule(zyn::IServiceLocator* host, zyn::GetObjectFactoryFn entry, zyn::clsid_t clsid) {
  objptr_t<Registry> registry;
  if (const result_t r = host->GetInterface(Registry::uuid, 0, registry.VoidRef()); ZYN_FAILED(r)) return r;
  objptr_t<Provider> provider;
  if (const result_t r = zyn::CreateObject(entry, host, Provider::uuid, clsid, provider.VoidRef()); ZYN_FAILED(r)) {
    return r;
  }
  const result_t r = registry->Register(provider.get());
  // A provider the registry already knows counts as success, so registering it again does not stop
  // the host.
  return r == zyn::eFound ? zyn::sOk : r;
}

// Stands for one successful DVInitialize, so it must be made only after that call succeeded: its
// destructor deinitialises the layer whether or not the name was registered.
class LegacyPublication final : public Publication {
 public:
  LegacyPublication(zyn::legacy::DravelRemoteApi api, objptr_t<ProductLocator> locator, void* object)
      : m_api(api), m_locator(std::move(locator)), m_object(object) {}
  // The name is published (taken back first when it goes).
  void SetRegistered() noexcept { m_registered = true; }
  ~LegacyPublication() override {
    // Unregistering comes before deinitialising, while the layer is still up. Results are dropped,
    // as a destructor has nobody to report to. Members are released after this body, so m_locator
    // outlasts the layer's use of it.
    auto unregister = m_api.Get<zyn::legacy::DVUnregisterObjectFn>(zyn::legacy::kDVUnregisterObject);
    if (m_registered && unregister != nullptr) (void)unregister(m_object);
    if (auto deinitialize = m_api.Get<zyn::legacy::DVDeinitializeFn>(zyn::legacy::kDVDeinitialize)) {
      (void)deinitialize();
    }
  }

 private:
  const zyn::legacy::DravelRemoteApi m_api;
  const objptr_t<ProductLocator> m_locator;  // what the layer's peers reach, kept while published
  void* const m_object;  // the published object
  bool m_registered = false;
};

}  // namespace

ProductHost::ProductHost() {
  if (const result_t r =
          zyn::host::CreateFrameworkLoader(std::nullopt, std::nullopt, std::nullopt, std::nullopt, m_framework);
      ZYN_FAILED(r)) {
    Fail("start", r);
  }
  if (const result_t r = m_framework->GetServiceLocator(m_locator.Ref()); ZYN_FAILED(r)) Fail("locator", r);
  const zyn::legacy::DravelFrameworkConfig core;  // the core beside the program
  if (const result_t r = m_framework->StartLegacyFramework(&core, m_legacy.Ref()); ZYN_FAILED(r)) {
    Fail("the older framework", r);
  }
  // A success code with a null root counts as a failure too and is reported as eUnexpected;
  // PublishRoot refuses a null object later on.
  if (const result_t r = m_legacy->GetRoot(&m_legacyRoot); ZYN_FAILED(r) || m_legacyRoot == nullptr) {
    Fail("the older framework's root", ZYN_FAILED(r) ? r : zyn::eUnexpected);
  }
  struct Module {
    const char* what;
    // Each row picks an instantiation of RegisterModule, so one loop serves two kinds of registry.
    // Each module entry appears twice with different class ids, once for proxies and stubs and
    // once for records.
    result_t (*step)(zyn::IServiceLocator*, zyn::GetObjectFactoryFn, zyn::clsid_t);
    zyn::GetObjectFactoryFn entry;
    zyn::clsid_t clsid;
  } const modules[] = {
      {"ILocalization's proxies and stubs", &RegisterModule<zyn::IPSFactoryProviderRegistry, zyn::IPSFactoryRegistry>,
       &GetObjectFactory_GenericRemoting, kGenericPSFactoryClassId},
      {"the mail interfaces' proxies and stubs",
       &RegisterModule<zyn::IPSFactoryProviderRegistry, zyn::IPSFactoryRegistry>, &GetObjectFactory_MailRemoting,
       kMailPSFactoryClassId},
      {"the localisation records", &RegisterModule<zyn::IMetaInfoProviderRegistry, zyn::IMetaInfoRegistry>,
       &GetObjectFactory_GenericRemoting, kGenericMetaInfoClassId},
      {"the mail records", &RegisterModule<zyn::IMetaInfoProviderRegistry, zyn::IMetaInfoRegistry>,
       &GetObjectFactory_MailRemoting, kMailMetaInfoClassId},
  };
  for (const Module& m : modules) {
    if (const result_t r = m.step(m_locator.get(), m.entry, m.clsid); ZYN_FAILED(r)) Fail(m.what, r);
  }
}

ProductHost::~ProductHost() {
  // The locator and the older framework go first, so that the framework they came from is released
  // last.
  m_locator.reset();
  m_legacy.reset();  // stops the older framework
  m_framework.reset();  // its last release tears the host down
}

result_t PublishRoot(zyn::IServiceLocator* host, ProductRoot* root, void* object, std::unique_ptr<Publication>& out,
                     const char** step) noexcept {
  out.reset();
  const char* unused = nullptr;
  // This refers to the caller's own pointer, so the step's name is already there on an early
  // return; without step it goes to a local.
  const char*& failed = step != nullptr ? *step : unused;
  failed = "DVInitialize";
  if (root == nullptr || object == nullptr) return zyn::eInvalidArgument;
  try {
    zyn::legacy::DravelRemoteApi api{};
    (void)zyn::legacy::GetDravelRemoteApi(&api, sizeof api);
    // The table starts zeroed and the result of filling it is ignored; an entry that was not
    // filled shows up as null here.
    const auto initialize = api.Get<zyn::legacy::DVInitializeFn>(zyn::legacy::kDVInitialize);
    const auto publish = api.Get<zyn::legacy::DVRegisterObjectFn>(zyn::legacy::kDVRegisterObject);
    if (initialize == nullptr || publish == nullptr) return zyn::eNotImplemented;
    objptr_t<ProductLocator> locator(
        new ProductLocator(objptr_t<ProductRoot>(root), objptr_t<zyn::IServiceLocator>(host)));
    // The cast picks the IServiceLocator base, so the context carries that interface's address. It
    // is a plain pointer; the publication made below keeps the reference.
    const zyn::legacy::DravelInitContext context{{0, 0, 0}, static_cast<zyn::IServiceLocator*>(locator.get()), 0};
    // Flags 0: the layer starts its server, which is what peers connect to.
    if (const result_t r = zyn::host::MapDravelResultToZyn(initialize(kProductAddress, 0, &context)); ZYN_FAILED(r)) {
      return r;
    }
    // Made right after initialising, so that each later return on failure deinitialises the layer
    // through its destructor.
    auto publication = std::make_unique<LegacyPublication>(api, locator, object);
    failed = "DVRegisterObject";
    if (const result_t r = zyn::host::MapDravelResultToZyn(publish(zyn::host::kProductRootObjectName, object)); ZYN_FAILED(r)) {
      return r;  // the publication's destructor ends the layer's use again
    }
    // Set only once the name is registered; after a failed DVRegisterObject the destructor then
    // skips the unregister call.
    publication->SetRegistered();
    out = std::move(publication);
    return zyn::sOk;
  } catch (...) {
    // The function is noexcept, so an exception of any type ends here, under one code.
    return zyn::eOutOfMemory;
  }
}

}  // namespace product_standin
