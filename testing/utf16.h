// testing/utf16.h
//
// `zyn::testing::U16`: UTF-16 text from a UTF-8 literal, for tests that build
// paths, registry values and texts of the UTF-16 interfaces.
//
//   EXPECT_EQ(win::DeleteFileW(U16(dir + "/a.txt").c_str()), TRUE);
#pragma once

#include <string>
#include <string_view>

#include "platform/win/core/utf8.h"

namespace zyn::testing {

inline std::u16string U16(std::string_view utf8) { return win::Utf8ToUtf16(utf8).value(); }

}  // namespace zyn::testing
