// plugins/mail_records/mail_records.h
//
// The add-in's two serialisable settings records, `MailSettings` (the three
// scan switches the options page sends back) and `MailPluginSettings` (what
// the product's settings service returns), their meta-information records,
// and the mail module's meta-information table that its provider offers to
// the registry.
//
//   MailPluginSettings s{};
//   const zyn::MetaInfo& info = zyn::meta::Described<MailPluginSettings>::info;  // 0x3B71E81C
//   for (const zyn::MetaInfoModuleEntry& e : GetMailMetaInfoModuleTable()) ...
#pragma once

#include <cstdint>

#include "zyn/base/range.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/record.h"

// MailSettings: serialization id 0x6680855C, "MailSettings", 3 bytes.
struct MailSettings {
  bool checkOnDelivery;
  bool checkOnRead;
  bool checkOnSend;
};

// MailPluginSettings: serialization id 0x3B71E81C, "MailPluginSettings", 6
// bytes.
struct MailPluginSettings {
  bool isPluginEnabled;         // mail protection is on
  bool forceCheckIncomingOnly;  // only incoming mail is scanned
  bool areSettingsMutable;      // the user may change the three switches
  MailSettings userSettings;    // the three scan switches
};

static_assert(sizeof(bool) == 1 && sizeof(MailSettings) == 3 && sizeof(MailPluginSettings) == 6,
              "the records' layout is shared with the product");

ZYN_DECLARE_RECORD(MailSettings, 0x6680855C);
ZYN_DECLARE_RECORD(MailPluginSettings, 0x3B71E81C);

// GetMailMetaInfoModuleTable()
//
// The mail module's (serialization id, record) pairs, in registration order:
// (0x6680855C, MailSettings) then (0x3B71E81C, MailPluginSettings). Static
// data; usable from any thread.
zyn::range_t<const zyn::MetaInfoModuleEntry> GetMailMetaInfoModuleTable() noexcept;
