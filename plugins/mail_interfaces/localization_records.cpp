// plugins/mail_interfaces/localization_records.cpp
#include <iterator>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/meta/accessors.h"

namespace {

using plugins::mail::LocalizationPair;
using plugins::mail::ResourceHolder;
using zyn::type_code::kByte;
using zyn::type_code::kString;

// Describes the two localisation records field by field, ties each description to its type and
// record name, and lists both in the table that GetLocalizationMetaInfoModuleTable gives out.
constexpr zyn::MetaInfoField kLocalizationPairFields[] = {
    ZYN_META_FIELD(LocalizationPair, name, kString, 0),
    ZYN_META_FIELD(LocalizationPair, utf8Value, kString, 0),
    ZYN_META_END,
};

constexpr zyn::MetaInfoField kResourceHolderFields[] = {
    ZYN_META_FIELD(ResourceHolder, resourceName, kString, 0),
    ZYN_META_FIELD(ResourceHolder, data, kByte, zyn::field_flags::kVariableArray, &zyn::meta::kByteVectorAccessor),
    ZYN_META_END,
};

}  // namespace

ZYN_DEFINE_RECORD(plugins::mail::LocalizationPair, "LocalizationPair", kLocalizationPairFields);
ZYN_DEFINE_RECORD(plugins::mail::ResourceHolder, "ResourceHolder", kResourceHolderFields);

namespace {

// The header promises the module's own order, so keep LocalizationPair ahead of ResourceHolder.
constexpr zyn::MetaInfoModuleEntry kLocalizationTable[] = {
    zyn::meta::ModuleEntry<LocalizationPair>(),
    zyn::meta::ModuleEntry<ResourceHolder>(),
};

}  // namespace

// The range points into static constexpr storage, so it stays valid while this module is loaded
// and the caller frees nothing.
zyn::range_t<const zyn::MetaInfoModuleEntry> plugins::mail::GetLocalizationMetaInfoModuleTable() noexcept {
  return zyn::make_range(kLocalizationTable, std::size(kLocalizationTable));
}
