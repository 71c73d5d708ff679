// platform/win/system/system_directory_test.cpp
#include "platform/win/system/system_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform/win/core/error.h"
#include "testing/runtime_root_fixture.h"

namespace win {
namespace {

class SystemDirectoryTest : public zyn::testing::RuntimeRootTest {};

TEST_F(SystemDirectoryTest, FolderBelowTheRuntimeRootWithTheBufferProtocol) {
  const std::string expected = root() + "/Windows/System32";
  // Widens byte by byte, which equals the UTF-16 conversion only while the root path is ASCII.
  const std::u16string wide(expected.begin(), expected.end());
  const uint32_t length = static_cast<uint32_t>(wide.size());

  struct stat st {};
  char16_t buffer[1024];
  // The call comes before the stat because it is the call that makes the folder when it is
  // missing.
  ASSERT_EQ(GetSystemDirectoryW(buffer, 1024), length);
  EXPECT_EQ(std::u16string(buffer), wide);
  EXPECT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Too small by one (no room for the NUL), and the size query: the room needed.
  buffer[0] = u'x';
  // The mark in the first unit shows that a call reporting the needed room leaves the buffer
  // alone. Size length + 1 below is the smallest that fits.
  EXPECT_EQ(GetSystemDirectoryW(buffer, length), length + 1);
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_EQ(GetSystemDirectoryW(nullptr, 0), length + 1);
  EXPECT_EQ(GetSystemDirectoryW(buffer, length + 1), length);

  // Clears the last error, so the code read below must come from this failing call.
  SetLastError(0);
  EXPECT_EQ(GetSystemDirectoryW(nullptr, 5), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SystemFolder(), expected);
}

}  // namespace
}  // namespace win
