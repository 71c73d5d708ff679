// plugins/mail_remoting/mail_proxy_stubs.h
//
// The generated proxies and stubs of the mail and localisation interfaces,
// offered as the proxy/stub factory tables of their two remoting modules:
// `MailRemotingFactoryTable()` (IMailPluginUiService, IMailMessage,
// IMailPart, IMailStream, IMailAttachments, IMailScanner,
// IMailPluginSettingsService, in that order) and
// `GenericRemotingFactoryTable()` (ILocalization); the stubs are known as
// `IMailMessageStub`, `ILocalizationStub`, ... A proxy method sends the
// method's index (its slot minus 3, from mail_signatures.h) and its arguments through the
// connection and returns the call path's failure, else the remote method's
// own result; a stub's dispatcher routes the low 12 bits of the method id
// it receives to the method's invoker, 1000 to the remote QueryInterface,
// anything else to eMethodNotFound.
//
//   r = zyn::registries::ModulePSFactory::Create(locator, plugins::mail::MailRemotingFactoryTable(), iid, out);
//
// Proxies and stubs are made by the stub registry of a connection through
// these tables (or by a module entry that wraps them); the tables are
// static data and every operation may run on any thread at once.
#pragma once

#include <cstdint>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_remoting/mail_signatures.h"
#include "zyn/base/range.h"
#include "zyn/registries/module_ps_factory.h"

namespace plugins::mail {

// Method counts (the methods after QueryInterface, AddRef and Release),
// from the interfaces' method lists: a method index at or above the count
// (and not 1000) gives eMethodNotFound.
inline constexpr uint16_t kLocalizationMethods = mail_signatures::MethodsOfT<ILocalization>::kCount;
inline constexpr uint16_t kMailMessageMethods = mail_signatures::MethodsOfT<IMailMessage>::kCount;
inline constexpr uint16_t kMailStreamMethods = mail_signatures::MethodsOfT<IMailStream>::kCount;
inline constexpr uint16_t kMailPartMethods = mail_signatures::MethodsOfT<IMailPart>::kCount;
inline constexpr uint16_t kMailAttachmentsMethods = mail_signatures::MethodsOfT<IMailAttachments>::kCount;
inline constexpr uint16_t kMailScannerMethods = mail_signatures::MethodsOfT<IMailScanner>::kCount;
inline constexpr uint16_t kMailPluginSettingsServiceMethods =
    mail_signatures::MethodsOfT<IMailPluginSettingsService>::kCount;
inline constexpr uint16_t kMailPluginUiServiceMethods = mail_signatures::MethodsOfT<IMailPluginUiService>::kCount;

// plugins::mail::MailRemotingFactoryTable()
//
// The seven rows of the mail remoting module, in its registration order.
// A row's stub creator takes `object` as the interface's own pointer (as the
// stub registry passes it) and holds one reference on it.
zyn::range_t<const zyn::registries::PSFactoryTableEntry> MailRemotingFactoryTable() noexcept;

// plugins::mail::GenericRemotingFactoryTable()
//
// The one row of the generic remoting module: ILocalization.
zyn::range_t<const zyn::registries::PSFactoryTableEntry> GenericRemotingFactoryTable() noexcept;

}  // namespace plugins::mail
