/*
 * Checks GetComputerNameW against the machine's own host name, read separately through
 * gethostname, so the tests hold on any named host. Expected sizes are computed from that name's
 * length, and buffers are filled with a marker character to show exactly which units a call wrote.
 */
#include "platform/win/system/computer_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/win/core/error.h"
#include "platform/win/core/utf8.h"

namespace {

// The host name as the call should give it.
std::u16string ExpectedName() {
  // The zeroed last byte is kept out of the size passed on, so the name ends in a zero even if
  // gethostname fills its room.
  char host[256] = {};
  EXPECT_EQ(::gethostname(host, sizeof host - 1), 0);
  return win::Utf8ToUtf16Lossy(std::string_view(host, std::strlen(host)));
}

TEST(GetComputerNameW, GivesTheHostName) {
  const std::u16string expected = ExpectedName();
  char16_t name[256];
  uint32_t units = 256;
  ASSERT_TRUE(win::GetComputerNameW(name, &units));
  EXPECT_EQ(std::u16string(name, units), expected);
  EXPECT_EQ(name[units], u'\0');
}

TEST(GetComputerNameW, BufferProtocol) {
  const std::u16string expected = ExpectedName();
  const auto length = static_cast<uint32_t>(expected.size());
  // With an empty name the room 1 case below would succeed, since the NUL alone fits.
  ASSERT_GT(length, 0u) << "the host has no name";
  struct Case {
    const char* name;
    bool null_buffer;
    uint32_t room;
    bool ok;
    // For a name of 4 units, room 4 fails and asks for 5, while room 5 succeeds and reports 4. A
    // refused parameter leaves the size as it was.
    uint32_t size_after;
    uint32_t error;  // the last error on failure
  };
  const Case cases[] = {
      {"null buffer and room 0 ask for the size", true, 0, false, length + 1, win::ERROR_BUFFER_OVERFLOW},
      {"room 1: not even one unit and the NUL", false, 1, false, length + 1, win::ERROR_BUFFER_OVERFLOW},
      {"room for the name but not its NUL", false, length, false, length + 1, win::ERROR_BUFFER_OVERFLOW},
      {"exactly the room needed", false, length + 1, true, length, 0},
      {"more room than needed", false, 200, true, length, 0},
      {"null buffer claiming room is refused", true, 16, false, 16, win::ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char16_t buffer[256];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    uint32_t size = c.room;
    // Cleared so that an error left by the previous case cannot pass for this one's.
    win::SetLastError(0);
    EXPECT_EQ(win::GetComputerNameW(c.null_buffer ? nullptr : buffer, &size), c.ok);
    EXPECT_EQ(size, c.size_after);
    if (c.ok) {
      EXPECT_EQ(std::u16string(buffer, size), expected);
      EXPECT_EQ(buffer[size], u'\0');
      EXPECT_EQ(buffer[size + 1], u'#');  // nothing past the NUL
    } else {
      EXPECT_EQ(win::GetLastError(), c.error);
      EXPECT_EQ(buffer[0], u'#');  // a failure writes nothing
    }
  }
}

TEST(GetComputerNameW, NullSizeIsRefused) {
  char16_t buffer[4] = {u'#', u'#', u'#', u'#'};
  win::SetLastError(0);
  EXPECT_FALSE(win::GetComputerNameW(buffer, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], u'#');
}

}  // namespace
