// Mode bits of files and folders created with a security descriptor.
#include "platform/win/file/security.h"

#include <optional>

#include <gtest/gtest.h>

namespace win {
namespace {

TEST(FileModeBits, Table) {
  struct Row {
    const char* text;
    int file;  // -1: no DACL, defaults apply
    int folder;
  };
  const Row rows[] = {
      {"", -1, -1},
      {"O:BAG:SY", -1, -1},
      {"S:(ML;;NW;;;LW)", -1, -1},
      {"D:(A;;GA;;;WD)S:(ML;;NW;;;LW)", 0666, 0777},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)", 0600, 0700},
      {"D:", 0600, 0700},
      {"D:NO_ACCESS_CONTROL", 0666, 0777},
      {"D:(A;;GR;;;WD)", 0644, 0755},
      {"D:(A;;FR;;;AU)", 0644, 0755},
      {"D:(A;;GW;;;BU)", 0622, 0722},
      {"D:(A;;FA;;;WD)(D;;FW;;;WD)", 0644, 0755},
      {"D:(A;OICIIO;GA;;;WD)", 0600, 0700},
      {"D:(A;;GA;;;S-1-5-21-1-2-3-1001)", 0600, 0700},
      // One account written several ways is one account.
      {"D:(A;;GA;;;S-1-1-0)", 0666, 0777},
      {"D:(A;;GA;;;S-1-01-0)", 0666, 0777},
      {"D:(A;;GA;;;S-1-0x1-00)", 0666, 0777},
      {"D:(A;;GA;;;WD)(D;;GW;;;S-1-001-0)", 0644, 0755},
      {"D:(A;;GR;;;S-1-5-011)", 0644, 0755},
      {"D:(A;;GR;;;S-1-5-32-0545)", 0644, 0755},
      // S-1-5-010 is S-1-5-10 (Self), not S-1-5-8: no access for others.
      {"D:(A;;GA;;;S-1-5-010)", 0600, 0700},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    SecurityDescriptor sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(row.text, SDDL_REVISION_1, &sd));
    const std::optional<mode_t> file = FileModeBits(sd, false);
    const std::optional<mode_t> folder = FileModeBits(sd, true);
    if (row.file < 0) {
      EXPECT_FALSE(file.has_value());
      EXPECT_FALSE(folder.has_value());
    } else {
      EXPECT_EQ(file, static_cast<mode_t>(row.file));
      EXPECT_EQ(folder, static_cast<mode_t>(row.folder));
    }
  }
}

}  // namespace
}  // namespace win
