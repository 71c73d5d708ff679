// plugins/descriptor/product_registry.h
//
// The product's "environment" registry key as the product descriptor reads
// it: the key's path below HKEY_LOCAL_MACHINE (`plugins::EnvironmentKeyPath`),
// a value read as text whatever its type (`plugins::ReadEnvironmentText`),
// the data folder rule (`plugins::ReadDataFolder`) and the reference rule of
// "BaseFolder" (`plugins::ReadBaseFolder`). Every read opens the key in the
// 32-bit registry view with read access and closes it again.
//
//   zyn::wstring_t data = plugins::ReadDataFolder(u"SOFTWARE\\Vendor\\Product");
//
// Registry failures never raise: a missing key or value, or any error, is an
// empty answer. Only exhausted memory throws (std::bad_alloc). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zyn/base/string.h"

namespace plugins {

// The access every read uses: KEY_READ in the 32-bit view (0x20219).
inline constexpr uint32_t kEnvironmentKeyAccess = 0x20219u;
// How deep "%name%" references of the reference rule may nest before the
// answer is empty (a value that names itself, directly or through others).
inline constexpr uint32_t kMaxReferenceDepth = 16;

// plugins::EnvironmentKeyPath()
//
// `root`, then "\" unless it is empty or ends in "\" or "/", then
// "environment".
zyn::wstring_t EnvironmentKeyPath(std::u16string_view root);

// plugins::ReadEnvironmentText()
//
// Value `name` of the key `keyPath` (below HKEY_LOCAL_MACHINE) as text,
// whatever its registry type: at most half its byte count in UTF-16 units
// (an odd last byte is dropped), cut at the first NUL. Absent when the key
// or the value is missing or cannot be read.
std::optional<zyn::wstring_t> ReadEnvironmentText(std::u16string_view keyPath, std::u16string_view name);

// plugins::ReadDataFolder()
//
// The data folder under the environment key of `root`: "TraceRoot" when
// present, except that exactly "%QXAppData%" (case matters) means the value
// "QXAppData" (empty when absent); without "TraceRoot", "DataRoot" (empty
// when absent). An empty `root` gives an empty answer without reading the
// registry.
zyn::wstring_t ReadDataFolder(std::u16string_view root);

// plugins::ReadBaseFolder()
//
// "BaseFolder" under the environment key of `root`, resolved by the
// reference rule: absent -> empty; a value that starts with "%" and has a
// second "%" at least two characters later names a value of the same key,
// resolved by this same rule, and the answer is that value followed by what
// follows the second "%" (empty when the named value resolves to empty, or
// when references nest deeper than kMaxReferenceDepth); any other value is
// the answer as it stands. An empty `root` gives an empty answer without
// reading the registry.
zyn::wstring_t ReadBaseFolder(std::u16string_view root);

}  // namespace plugins
