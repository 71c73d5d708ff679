// plugins/mail_remoting/mail_proxy_stubs.h
//
// The generated proxies and stubs of the mail and localisation interfaces,
// offered as the proxy/stub factory tables of their two remoting modules:
// `MailRemotingFactoryTable()` (IMailPluginUiService, IMailMessage,
// IMailPart, IMailStream, IMailAttachments, IMailScanner,
// IMailPluginSettingsService, in that order) and
// `GenericRemotingFactoryTable()` (ILocalization). A proxy method sends the
// method's index (its slot minus 3) and its arguments through the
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
#include "zyn/base/range.h"
#include "zyn/registries/module_ps_factory.h"

namespace plugins::mail {

// Method counts (the methods after QueryInterface): a method index at or
// above the count (and not 1000) gives eMethodNotFound.
inline constexpr uint16_t kLocalizationMethods = 6;
inline constexpr uint16_t kMailMessageMethods = 12;
inline constexpr uint16_t kMailStreamMethods = 6;
inline constexpr uint16_t kMailPartMethods = 7;
inline constexpr uint16_t kMailAttachmentsMethods = 3;
inline constexpr uint16_t kMailScannerMethods = 1;
inline constexpr uint16_t kMailPluginSettingsServiceMethods = 2;
inline constexpr uint16_t kMailPluginUiServiceMethods = 1;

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
