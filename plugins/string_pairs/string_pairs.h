// plugins/string_pairs/string_pairs.h
//
// `plugins::StringPair` and `plugins::StringPairVector`: a name/value pair of
// UTF-16 strings, and the list of them that the environment and the remoting
// layer pass around. The list allocates like every framework vector (through
// the allocator it is given; null: the process heap), and so do its strings.
//
//   plugins::StringPairVector pairs(allocator);
//   pairs.emplace_back(zyn::wstring_t(u"PATH", allocator), zyn::wstring_t(u"/bin", allocator));
#pragma once

#include <utility>

#include "zyn/base/string.h"
#include "zyn/base/vector.h"

namespace plugins {

using StringPair = std::pair<zyn::wstring_t, zyn::wstring_t>;
using StringPairVector = zyn::vector_t<StringPair>;

}  // namespace plugins
