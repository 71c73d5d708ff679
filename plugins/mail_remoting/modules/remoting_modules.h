// plugins/mail_remoting/modules/remoting_modules.h
//
// The add-in's two remoting modules, as the plug-in loader registers them:
//   - generic remoting, `GetObjectFactory_GenericRemoting`: class 0xA71ECFDD
//     makes the proxy/stub factory provider of ILocalization, class
//     0x429495D3 the meta-information provider of LocalizationPair and
//     ResourceHolder;
//   - mail remoting, `GetObjectFactory_MailRemoting`: class 0x8BB71C81 makes
//     the proxy/stub factory provider of the seven mail interfaces, class
//     0x976340A1 the meta-information provider of MailSettings and
//     MailPluginSettings.
// Each class is handed out as a zyn::IObjectFactory whose CreateInstance
// makes a `zyn::remoting::ModulePSFactory` or
// `zyn::registries::ModuleMetaInfoProvider` over the module's static table
// from the given locator's allocator. Any other class id gives
// eNotImplemented and a null factory. Every provider a class makes answers
// zyn::registries::IModuleIdentity with the module's table, so a module
// registered twice is refused the second time (eFound).
//
//   loader->RegisterPSFactoryModule(&GetObjectFactory_GenericRemoting, kGenericPSFactoryClassId);
//   loader->RegisterPSFactoryModule(&GetObjectFactory_MailRemoting, kMailPSFactoryClassId);
//   loader->RegisterMetaInfoModule(&GetObjectFactory_GenericRemoting, kGenericMetaInfoClassId);
//   loader->RegisterMetaInfoModule(&GetObjectFactory_MailRemoting, kMailMetaInfoClassId);
//
// The entries and the objects they make hold no shared state; every call
// may run on any thread at once.
#pragma once

#include "zyn/base/object.h"
#include "zyn/base/result.h"

inline constexpr zyn::clsid_t kGenericPSFactoryClassId = 0xA71ECFDDu;
inline constexpr zyn::clsid_t kGenericMetaInfoClassId = 0x429495D3u;
inline constexpr zyn::clsid_t kMailPSFactoryClassId = 0x8BB71C81u;
inline constexpr zyn::clsid_t kMailMetaInfoClassId = 0x976340A1u;

// The generic remoting module's entry (classes kGenericPSFactoryClassId and
// kGenericMetaInfoClassId). *out gets the class factory (the only reference)
// and 0; eNotImplemented for another class id; eInvalidArgument for a null
// `out`; eOutOfMemory when the factory cannot be allocated.
[[nodiscard]] zyn::result_t GetObjectFactory_GenericRemoting(zyn::IServiceLocator* locator, zyn::clsid_t clsid,
                                                             zyn::IObjectFactory** out) noexcept;

// The mail remoting module's entry (classes kMailPSFactoryClassId and
// kMailMetaInfoClassId); results as GetObjectFactory_GenericRemoting.
[[nodiscard]] zyn::result_t GetObjectFactory_MailRemoting(zyn::IServiceLocator* locator, zyn::clsid_t clsid,
                                                          zyn::IObjectFactory** out) noexcept;
