// zyn/base/string_pairs.h
//
// `zyn::StringPair` and `zyn::StringPairVector`: a name/value pair of
// UTF-16 strings, and the list of them that the environment and the remoting
// layer pass around. The list allocates like every framework vector (through
// the allocator it is given; null: the process heap), and so do its strings.
//
//   zyn::StringPairVector pairs(allocator);
//   pairs.emplace_back(zyn::wstring_t(u"PATH", allocator), zyn::wstring_t(u"/bin", allocator));
#pragma once

#include <utility>

#include "zyn/base/string.h"
#include "zyn/base/vector.h"

namespace zyn {

using StringPair = std::pair<wstring_t, wstring_t>;
using StringPairVector = vector_t<StringPair>;

}  // namespace zyn
