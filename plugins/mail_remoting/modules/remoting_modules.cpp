// plugins/mail_remoting/modules/remoting_modules.cpp
//
// The two module entries: each chains the class factory of its proxy/stub
// factory provider and that of its meta-information provider.
#include "plugins/mail_remoting/modules/remoting_modules.h"

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_records/mail_records.h"
#include "plugins/mail_remoting/mail_proxy_stubs.h"
#include "zyn/registries/module_meta_info_provider.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"

namespace {

using zyn::registries::ModuleMetaInfoProvider;
using zyn::remoting::ModulePSFactory;

// The memory-source policy of a module's class factories: the provider C
// over the module's static table, from the locator's allocator.
template <auto Table>
struct OverTable {
  template <typename C>
  [[nodiscard]] static zyn::result_t Create(zyn::IServiceLocator* locator, zyn::iid_t iid, void** out) noexcept {
    return C::Create(locator, Table(), iid, out);
  }
};

}  // namespace

zyn::result_t GetObjectFactory_GenericRemoting(zyn::IServiceLocator* locator, zyn::clsid_t clsid,
                                               zyn::IObjectFactory** out) noexcept {
  using PSFactories = OverTable<&plugins::mail::GenericRemotingFactoryTable>;
  using Records = OverTable<&plugins::mail::GetLocalizationMetaInfoModuleTable>;
  return zyn::ObjectFactoryChain<&zyn::ClassFactoryEntry<ModulePSFactory, kGenericPSFactoryClassId, PSFactories>,
                                 &zyn::ClassFactoryEntry<ModuleMetaInfoProvider, kGenericMetaInfoClassId, Records>>(
      locator, clsid, out);
}

zyn::result_t GetObjectFactory_MailRemoting(zyn::IServiceLocator* locator, zyn::clsid_t clsid,
                                            zyn::IObjectFactory** out) noexcept {
  using PSFactories = OverTable<&plugins::mail::MailRemotingFactoryTable>;
  using Records = OverTable<&GetMailMetaInfoModuleTable>;
  return zyn::ObjectFactoryChain<&zyn::ClassFactoryEntry<ModulePSFactory, kMailPSFactoryClassId, PSFactories>,
                                 &zyn::ClassFactoryEntry<ModuleMetaInfoProvider, kMailMetaInfoClassId, Records>>(
      locator, clsid, out);
}
