/*
 * Describes the two mail settings records at run time: each constant field table is bound to its
 * record by ZYN_DEFINE_RECORD, and the module table then pairs both records with their ids for a
 * caller of GetMailMetaInfoModuleTable.
 */
#include "plugins/mail_records/mail_records.h"

#include <cstddef>
#include <iterator>

namespace {

using zyn::type_code::kBool;

// Readers walk the array until the end record and get no count, so ZYN_META_END has to stay last.
constexpr zyn::MetaInfoField kMailSettingsFields[] = {
    ZYN_META_FIELD(MailSettings, checkOnDelivery, kBool, 0),
    ZYN_META_FIELD(MailSettings, checkOnRead, kBool, 0),
    ZYN_META_FIELD(MailSettings, checkOnSend, kBool, 0),
    ZYN_META_END,
};

constexpr zyn::MetaInfoField kMailPluginSettingsFields[] = {
    ZYN_META_FIELD(MailPluginSettings, isPluginEnabled, kBool, 0),
    ZYN_META_FIELD(MailPluginSettings, forceCheckIncomingOnly, kBool, 0),
    ZYN_META_FIELD(MailPluginSettings, areSettingsMutable, kBool, 0),
    ZYN_META_EMBEDDED(MailPluginSettings, userSettings, MailSettings),
    ZYN_META_END,
};

}  // namespace

ZYN_DEFINE_RECORD(MailSettings, "MailSettings", kMailSettingsFields);
ZYN_DEFINE_RECORD(MailPluginSettings, "MailPluginSettings", kMailPluginSettingsFields);

namespace {

// The order is part of the contract: MailSettings, which the other record embeds, comes first.
constexpr zyn::MetaInfoModuleEntry kMailMetaInfoModuleTable[] = {
    zyn::meta::ModuleEntry<MailSettings>(),
    zyn::meta::ModuleEntry<MailPluginSettings>(),
};

}  // namespace

zyn::range_t<const zyn::MetaInfoModuleEntry> GetMailMetaInfoModuleTable() noexcept {
  return zyn::make_range(kMailMetaInfoModuleTable, std::size(kMailMetaInfoModuleTable));
}
