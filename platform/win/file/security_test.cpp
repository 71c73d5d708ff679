#include "platform/win/file/security.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/win/core/error.h"

namespace win {
namespace {

TEST(Sddl, AcceptTable) {
  const char* const accepted[] = {
      "",
      "D:(A;;GA;;;WD)S:(ML;;NW;;;LW)",
      "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)(A;OICI;GA;;;OW)",
      "O:BAG:SYD:(A;;FA;;;OW)",
      "G:SYO:BA",
      "D:NO_ACCESS_CONTROL",
      "D:",
      "D:PAI(A;;0x1F01FF;;;S-1-5-32-544)(D;CIIO;FW;;;WD)",
      "D:AR(A;;1179817;;;AU)",
      "S:(AU;SAFA;FA;;;WD)",
      "D:(OA;;RP;bf967aba-0de6-11d0-a285-00aa003049e2;;AU)",
      "O:S-1-5-21-1004336348-1177238915-682003330-512",
      "D:(A;;GRGW;;;S-1-0x1234-7)",
      "D:(A;;GA;;;AC)(A;;GA;;;S-1-15-3-1024-1065365936-1281604716-3511738428-1654721687)",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    SecurityDescriptor sd;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd));
  }
}

TEST(Sddl, RejectTable) {
  struct Row {
    const char* text;
    const char* why;
  };
  const Row rejected[] = {
      {"X:(A;;GA;;;WD)", "unknown component"},
      {"(A;;GA;;;WD)", "ACE without a component"},
      {"D:(A;;GA;;;WD", "unclosed ACE"},
      {"D:(A;;GA;;WD)", "five fields"},
      {"D:(A;;GA;;;WD;(x))", "resource attributes are not supported"},
      {"D:(Q;;GA;;;WD)", "unknown ACE type"},
      {"D:(XA;;GA;;;WD;(Member_of {SID(BA)}))", "conditional ACE"},
      {"D:(A;XX;GA;;;WD)", "unknown ACE flag"},
      {"D:(A;C;GA;;;WD)", "half an ACE flag"},
      {"D:(A;;ZZ;;;WD)", "unknown right"},
      {"D:(A;;G;;;WD)", "half a right"},
      {"D:(A;;0xFFFFFFFFF;;;WD)", "rights above 32 bits"},
      {"D:(A;;0xZZ;;;WD)", "bad hexadecimal rights"},
      {"D:(A;;GA;;;ZZ)", "unknown alias"},
      {"D:(A;;GA;;;)", "no account"},
      {"D:(A;;GA;;;S-2-5-18)", "SID revision 2"},
      {"D:(A;;GA;;;S-1-5-)", "empty sub-authority"},
      {"D:(A;;GA;;;S-1-5-4294967296)", "sub-authority above 32 bits"},
      {"D:(A;;GA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)", "sixteen sub-authorities"},
      {"D:(A;;GA;not-a-guid;;WD)", "bad object GUID"},
      {"D:(A;;GA;;bf967aba-0de6-11d0-a285-00aa003049eZ;WD)", "bad inherited object GUID"},
      {"O:BAO:SY", "owner twice"},
      {"D:(A;;GA;;;WD)D:(A;;GA;;;SY)", "DACL twice"},
      {"O:", "empty owner"},
      {"D: (A;;GA;;;WD)", "whitespace"},
      {"D:(A;;GA;;;WD)junk", "text after the ACEs"},
      {"D:NO_ACCESS_CONTROL(A;;GA;;;WD)", "a null DACL with entries"},
      {"D:Q(A;;GA;;;WD)", "unknown ACL flag"},
      {"d:(A;;GA;;;WD)", "lower-case component"},
  };
  for (const Row& row : rejected) {
    SCOPED_TRACE(row.why);
    SecurityDescriptor sd;
    sd.owner = "kept";
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(row.text, SDDL_REVISION_1, &sd));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(sd.owner, "kept");  // the output is untouched on failure
    EXPECT_FALSE(sd.dacl.present);
  }
}

TEST(Sddl, RevisionAndNullArguments) {
  SecurityDescriptor sd;
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;WD)", 2, &sd));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(nullptr, SDDL_REVISION_1, &sd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("", SDDL_REVISION_1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Sddl, ParsedParts) {
  SecurityDescriptor sd;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "O:BAD:P(A;OICI;FA;;;SY)(D;;0x2;;;S-1-1-0)S:(ML;;NW;;;LW)", SDDL_REVISION_1, &sd));
  EXPECT_EQ(sd.owner, "BA");
  EXPECT_FALSE(sd.group.has_value());
  ASSERT_TRUE(sd.dacl.present);
  EXPECT_TRUE(sd.dacl.protectedAcl);
  ASSERT_EQ(sd.dacl.aces.size(), 2u);
  EXPECT_EQ(sd.dacl.aces[0].type, "A");
  EXPECT_EQ(sd.dacl.aces[0].flags, "OICI");
  EXPECT_EQ(sd.dacl.aces[0].rights, 0x001F01FFu);
  EXPECT_EQ(sd.dacl.aces[0].account, "SY");
  EXPECT_EQ(sd.dacl.aces[1].type, "D");
  EXPECT_EQ(sd.dacl.aces[1].rights, 2u);
  EXPECT_EQ(sd.dacl.aces[1].account, "S-1-1-0");
  ASSERT_TRUE(sd.sacl.present);
  ASSERT_EQ(sd.sacl.aces.size(), 1u);
  EXPECT_EQ(sd.sacl.aces[0].type, "ML");
  EXPECT_EQ(sd.sacl.aces[0].rights, 1u);
  EXPECT_EQ(sd.sacl.aces[0].account, "LW");

  SecurityDescriptor empty;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("", SDDL_REVISION_1, &empty));
  EXPECT_FALSE(empty.owner || empty.group || empty.dacl.present || empty.sacl.present);
}

TEST(Sddl, ModeBitsTable) {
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    SecurityDescriptor sd;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(row.text, SDDL_REVISION_1, &sd));
    const std::optional<mode_t> file = sd.ModeBits(false);
    const std::optional<mode_t> folder = sd.ModeBits(true);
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
