/*
 * Runs SDDL texts through the converting call and checks its result, its last error and the
 * descriptor it fills. Two tables cover syntax: one holds texts that must parse, the other pairs
 * each refused text with its error code and the reason. The remaining tests cover the argument
 * checks and then the parsed values themselves: SIDs, masks, flags and GUID bytes. Expected SIDs
 * are built from text by a small helper, so these tests also lean on the SID parser.
 */
#include "platform/win/security/sddl.h"

#include <gtest/gtest.h>

#include "platform/win/core/error.h"

namespace win {
namespace {

// Dereferences the parse result without a check, so `text` must be a well-formed SID; a typo here
// is undefined behaviour, not a test failure.
Sid S(const char* text) { return *ParseSidText(text); }

// Checks success only; what the parts turn into is left to ParsedParts. The rows vary the
// component order (G: before O:), the rights as names, hexadecimal or decimal (1179817 is
// 0x1200A9), and accounts as aliases or SID text.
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
      "D:(A;;0x001F01FF;;;S-1-15-3-4096)(A;;0x001FFFFF;;;S-1-15-2-2)",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    SecurityDescriptor sd;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd));
  }
}

// Two error codes are kept apart here: an account that looks like an alias but names nothing
// ("ZZ", "DA") gives ERROR_NONE_MAPPED, while a malformed SID text ("S-2-5-18") or a missing
// account is a syntax error.
TEST(Sddl, RejectTable) {
  struct Row {
    const char* text;
    uint32_t error;
    const char* why;
  };
  constexpr uint32_t kSyntax = ERROR_INVALID_PARAMETER;
  const Row rejected[] = {
      {"X:(A;;GA;;;WD)", kSyntax, "unknown component"},
      {"(A;;GA;;;WD)", kSyntax, "ACE without a component"},
      {"D:(A;;GA;;;WD", kSyntax, "unclosed ACE"},
      {"D:(A;;GA;;WD)", kSyntax, "five fields"},
      {"D:(A;;GA;;;WD;(x))", kSyntax, "resource attributes are not supported"},
      {"D:(Q;;GA;;;WD)", kSyntax, "unknown ACE type"},
      {"D:(XA;;GA;;;WD;(Member_of {SID(BA)}))", kSyntax, "conditional ACE"},
      {"D:(A;XX;GA;;;WD)", kSyntax, "unknown ACE flag"},
      {"D:(A;C;GA;;;WD)", kSyntax, "half an ACE flag"},
      {"D:(A;;ZZ;;;WD)", kSyntax, "unknown right"},
      {"D:(A;;G;;;WD)", kSyntax, "half a right"},
      {"D:(A;;0xFFFFFFFFF;;;WD)", kSyntax, "rights above 32 bits"},
      {"D:(A;;0xZZ;;;WD)", kSyntax, "bad hexadecimal rights"},
      {"D:(A;;08;;;WD)", kSyntax, "8 is no octal digit"},
      {"D:(A;;GA;;;ZZ)", ERROR_NONE_MAPPED, "unknown alias"},
      {"D:(A;;GA;;;DA)", ERROR_NONE_MAPPED, "domain alias without a domain"},
      {"D:(A;;GA;;;)", kSyntax, "no account"},
      {"D:(A;;GA;;;S-2-5-18)", kSyntax, "SID revision 2"},
      {"D:(A;;GA;;;S-1-5-)", kSyntax, "empty sub-authority"},
      {"D:(A;;GA;;;S-1-5-4294967296)", kSyntax, "sub-authority above 32 bits"},
      {"D:(A;;GA;;;S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16)", kSyntax, "sixteen sub-authorities"},
      {"D:(A;;GA;not-a-guid;;WD)", kSyntax, "bad object GUID"},
      {"D:(OA;;GA;;bf967aba-0de6-11d0-a285-00aa003049eZ;WD)", kSyntax, "bad inherited object GUID"},
      {"D:(A;;RP;bf967aba-0de6-11d0-a285-00aa003049e2;;AU)", kSyntax, "GUID on a plain ACE"},
      {"O:BAO:SY", kSyntax, "owner twice"},
      {"D:(A;;GA;;;WD)D:(A;;GA;;;SY)", kSyntax, "DACL twice"},
      {"O:", kSyntax, "empty owner"},
      {"D: (A;;GA;;;WD)", kSyntax, "whitespace"},
      {"D:(A;;GA;;;WD)junk", kSyntax, "text after the ACEs"},
      {"D:NO_ACCESS_CONTROL(A;;GA;;;WD)", kSyntax, "a null DACL with entries"},
      {"D:Q(A;;GA;;;WD)", kSyntax, "unknown ACL flag"},
      {"d:(A;;GA;;;WD)", kSyntax, "lower-case component"},
  };
  for (const Row& row : rejected) {
    SCOPED_TRACE(row.why);
    SecurityDescriptor sd;
    // A marker value: some rows hold a complete ACE before the faulty part, as in
    // "D:(A;;GA;;;WD)junk", so a parser that wrote into the output as it went would be caught by
    // the owner and DACL checks below.
    sd.owner = S("S-1-5-7");
    // Clears the code left by the previous row, which would otherwise satisfy the check even if
    // this call set none.
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(row.text, SDDL_REVISION_1, &sd));
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_EQ(sd.owner, S("S-1-5-7"));  // the output is untouched on failure
    EXPECT_FALSE(sd.DaclPresent());
  }
}

TEST(Sddl, RevisionAndNullArguments) {
  SecurityDescriptor sd;
  // The text itself is valid, so only the revision can be the cause of the failure.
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
      "O:BAD:P(A;OICI;FA;;;SY)(D;;0x2;;;S-1-01-0)S:(ML;;NW;;;LW)", SDDL_REVISION_1, &sd));
  EXPECT_EQ(sd.owner, S("S-1-5-32-544"));
  EXPECT_FALSE(sd.group.has_value());
  // Compared as a whole, so a stray bit fails too: D: and S: each set their present bit, and P
  // adds the protected bit.
  EXPECT_EQ(sd.control, SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_SACL_PRESENT);
  ASSERT_TRUE(sd.dacl.has_value());
  ASSERT_EQ(sd.dacl->aces.size(), 2u);
  // OICI becomes two flag bits, FA expands to the full mask 0x001F01FF, and SY resolves to
  // S-1-5-18. ACEs keep the order of the text.
  EXPECT_EQ(sd.dacl->aces[0], (Ace{ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, 0x001F01FFu,
                                   std::nullopt, std::nullopt, S("S-1-5-18")}));
  // The text spells the account S-1-01-0; the leading zero is dropped in parsing, so the ACE names
  // the same SID as S-1-1-0.
  EXPECT_EQ(sd.dacl->aces[1], (Ace{ACCESS_DENIED_ACE_TYPE, 0, 2, std::nullopt, std::nullopt, S("S-1-1-0")}));
  ASSERT_TRUE(sd.sacl.has_value());
  ASSERT_EQ(sd.sacl->aces.size(), 1u);
  EXPECT_EQ(sd.sacl->aces[0],
            (Ace{SYSTEM_MANDATORY_LABEL_ACE_TYPE, 0, 1, std::nullopt, std::nullopt, S("S-1-16-4096")}));

  SecurityDescriptor null_dacl;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:NO_ACCESS_CONTROL", 1, &null_dacl));
  // A null DACL is recorded as present but without a list, which differs from a descriptor with no
  // D: component at all.
  EXPECT_TRUE(null_dacl.DaclPresent());
  EXPECT_FALSE(null_dacl.dacl.has_value());

  SecurityDescriptor object;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:(OA;;RP;bf967aba-0de6-11d0-a285-00aa003049e2;;AU)", 1, &object));
  // The first three GUID fields are stored little-endian, so bf967aba becomes ba 7a 96 bf, 0de6
  // becomes e6 0d and 11d0 becomes d0 11; the last eight bytes keep the order of the text.
  const Guid expected = {0xba, 0x7a, 0x96, 0xbf, 0xe6, 0x0d, 0xd0, 0x11,
                         0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2};
  EXPECT_EQ(object.dacl->aces[0].objectType, expected);

  SecurityDescriptor empty;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("", SDDL_REVISION_1, &empty));
  EXPECT_EQ(empty, SecurityDescriptor{});
}

}  // namespace
}  // namespace win
