/*
 * Checks the descriptor writer, the reader and the ACL merge with gtest, building most inputs and
 * expected values from SDDL text through `FromSddl`, so a change in the SDDL parser can fail these
 * tests too. The descriptor cases parse text into an absolute descriptor, write it in
 * self-relative form and read it back, then compare whole descriptors, control bits included.
 * Comparing with hand-laid bytes pins the layout itself, which a round trip alone cannot do. The
 * merge cases compare whole ACLs, so the order of entries counts as well as their content.
 */
#include "platform/win/security/descriptor.h"

#include <gtest/gtest.h>

#include "platform/win/core/error.h"
#include "platform/win/security/sddl.h"

namespace win {
namespace {

// Dereferences the parse result unchecked, so `text` must be a valid SID.
Sid S(const char* text) { return *ParseSidText(text); }

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function that returns
// void. After a failed parse the caller gets the default descriptor, since the converter writes
// `sd` only on success.
SecurityDescriptor FromSddl(const char* text) {
  SecurityDescriptor sd;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd)) << text;
  return sd;
}

// "D:(A;;GA;;;WD)S:(ML;;NW;;;LW)" in self-relative form: header, SACL, DACL.
const std::vector<uint8_t> kEveryoneLowLabel = {
    0x01,
    0x00,
    0x14,
    0x80,  // revision 1, control: self-relative, SACL and DACL present
    0x00,
    0x00,
    0x00,
    0x00,  // no owner
    0x00,
    0x00,
    0x00,
    0x00,  // no group
    0x14,
    0x00,
    0x00,
    0x00,  // SACL at 20
    0x30,
    0x00,
    0x00,
    0x00,  // DACL at 48
    // SACL: revision 2, size 28, one ACE
    0x02,
    0x00,
    0x1C,
    0x00,
    0x01,
    0x00,
    0x00,
    0x00,
    //   mandatory label, no flags, size 20, no-write-up, S-1-16-4096
    0x11,
    0x00,
    0x14,
    0x00,
    0x01,
    0x00,
    0x00,
    0x00,
    0x01,
    0x01,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x10,
    0x00,
    0x10,
    0x00,
    0x00,
    // DACL: revision 2, size 28, one ACE
    0x02,
    0x00,
    0x1C,
    0x00,
    0x01,
    0x00,
    0x00,
    0x00,
    //   allow, no flags, size 20, generic all, S-1-1-0
    0x00,
    0x00,
    0x14,
    0x00,
    0x00,
    0x00,
    0x00,
    0x10,
    0x01,
    0x01,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x01,
    0x00,
    0x00,
    0x00,
    0x00,
};

TEST(SecurityDescriptor, SelfRelativeBytesAndSizeProbe) {
  const SecurityDescriptor sd = FromSddl("D:(A;;GA;;;WD)S:(ML;;NW;;;LW)");
  uint32_t length = 0;
  // Clears the thread's error so that a code left by an earlier call cannot satisfy the check
  // below.
  SetLastError(0);
  EXPECT_FALSE(MakeSelfRelativeSD(sd, nullptr, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // 76 bytes: a header of 20, then two ACLs of 28, each an 8-byte ACL header and one 20-byte ACE.
  EXPECT_EQ(length, kEveryoneLowLabel.size());
  std::vector<uint8_t> buffer(length);
  // One byte short, 75. A separate variable takes the length written back, so `length` keeps 76
  // for the comparison and for the real call.
  uint32_t short_length = length - 1;
  EXPECT_FALSE(MakeSelfRelativeSD(sd, buffer.data(), &short_length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(short_length, length);
  ASSERT_TRUE(MakeSelfRelativeSD(sd, buffer.data(), &length));
  EXPECT_EQ(buffer, kEveryoneLowLabel);

  SecurityDescriptor back;
  ASSERT_TRUE(MakeAbsoluteSD(buffer.data(), length, &back));
  // The control word is 0x8014 in the bytes but 0x0014 in `sd`, as the parser does not set
  // SE_SELF_RELATIVE. Equality therefore also requires the reader to drop that bit.
  EXPECT_EQ(back, sd);
}

TEST(SecurityDescriptor, RoundTripTable) {
  // "D:NO_ACCESS_CONTROL" and "D:" both set SE_DACL_PRESENT, but the first leaves `dacl` empty and
  // the second holds an ACL with no entries. The round trip must keep the two apart.
  const char* const texts[] = {
      "",
      "O:SYG:BA",
      "D:NO_ACCESS_CONTROL",
      "D:",
      "O:BAG:SYD:PAI(D;OICI;FW;;;WD)(A;;FA;;;S-1-5-21-1-2-3-1001)S:(AU;SAFA;FA;;;WD)",
      "D:(OA;CI;RPWP;bf967aba-0de6-11d0-a285-00aa003049e2;bf967a86-0de6-11d0-a285-00aa003049e2;AU)",
      "D:(A;;GA;;;WD)(A;;0x001F01FF;;;S-1-15-3-4096)(A;;0x001FFFFF;;;S-1-15-2-1)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const SecurityDescriptor sd = FromSddl(text);
    const std::vector<uint8_t> bytes = SelfRelativeBytes(sd);
    // Even the empty text yields the 20-byte header, so an empty vector can only mean that writing
    // failed.
    ASSERT_FALSE(bytes.empty());
    SecurityDescriptor back;
    ASSERT_TRUE(MakeAbsoluteSD(bytes.data(), static_cast<uint32_t>(bytes.size()), &back));
    EXPECT_EQ(back, sd);
  }
}

TEST(SecurityDescriptor, RefusesEveryTruncationAndSurvivesMutations) {
  const SecurityDescriptor sd =
      FromSddl("O:BAG:SYD:(D;;FW;;;WD)(OA;;RP;bf967aba-0de6-11d0-a285-00aa003049e2;;AU)S:(ML;;NW;;;LW)");
  const std::vector<uint8_t> bytes = SelfRelativeBytes(sd);
  // The group SID is written last and this descriptor has one, so even a cut of one byte removes
  // part of a named SID and must be refused.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    SecurityDescriptor out;
    // A marker owner, which shows that a failed read leaves the output as it was.
    out.owner = S("S-1-5-7");
    EXPECT_FALSE(MakeAbsoluteSD(bytes.data(), static_cast<uint32_t>(cut), &out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SECURITY_DESCR);
    EXPECT_EQ(out.owner, S("S-1-5-7"));
  }
  for (size_t at = 0; at < bytes.size(); ++at) {
    // Flips the lowest bit, the highest bit and then all bits of each byte, one change at a time.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      std::vector<uint8_t> mutated = bytes;
      mutated[at] ^= flip;
      SecurityDescriptor out;
      // Acceptance is allowed, because some changes, such as another access mask bit, still leave
      // a well-formed descriptor. The parsed forms are compared, not the bytes.
      if (MakeAbsoluteSD(mutated.data(), static_cast<uint32_t>(mutated.size()), &out)) {
        // Whatever was accepted writes out again and reads back the same.
        const std::vector<uint8_t> again = SelfRelativeBytes(out);
        SecurityDescriptor back;
        ASSERT_TRUE(MakeAbsoluteSD(again.data(), static_cast<uint32_t>(again.size()), &back));
        EXPECT_EQ(back, out);
      }
    }
  }
  std::vector<uint8_t> absolute = bytes;
  // Byte 3 is the high byte of the little-endian control word, so its top bit is 0x8000.
  absolute[3] &= 0x7F;  // SE_SELF_RELATIVE cleared
  SecurityDescriptor out;
  EXPECT_FALSE(MakeAbsoluteSD(absolute.data(), static_cast<uint32_t>(absolute.size()), &out));
}

TEST(SecurityDescriptor, InitializeAndSetDacl) {
  // Starts with an owner set, so the comparison with a default descriptor further down proves that
  // initializing clears old content.
  SecurityDescriptor sd = FromSddl("O:SY");
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
  EXPECT_EQ(GetLastError(), ERROR_UNKNOWN_REVISION);
  ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_EQ(sd, SecurityDescriptor{});
  Acl acl;
  acl.aces.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, std::nullopt, std::nullopt, S("S-1-1-0")});
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, true, &acl, false));
  EXPECT_EQ(sd, FromSddl("D:(A;;GA;;;WD)"));
  // Present with a null pointer must drop the ACL set above yet keep SE_DACL_PRESENT.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, true, nullptr, false));
  EXPECT_EQ(sd, FromSddl("D:NO_ACCESS_CONTROL"));
  // Equality with the default descriptor requires the present bit to be cleared too, not just
  // `dacl`.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, false, nullptr, false));
  EXPECT_EQ(sd, SecurityDescriptor{});
}

// The grants that let application packages reach an endpoint, merged as the
// transports merge them.
std::vector<ExplicitAccess> AppContainerGrants() {
  // `sids` and `masks` are matched by index, and the loop's bound of 5 is their common length. A
  // new grant needs a change in all three places.
  const char* const sids[] = {"S-1-1-0", "S-1-15-3-4096", "S-1-15-2-1", "S-1-15-2-2", "S-1-15-3-2048-1-2-3-4-5-6-7-8"};
  const uint32_t masks[] = {GENERIC_ALL, 0x001F01FF, 0x001FFFFF, 0x001FFFFF, 0x001FFFFF};
  std::vector<ExplicitAccess> out;
  for (size_t i = 0; i < 5; ++i) out.push_back(ExplicitAccess{masks[i], GRANT_ACCESS, NO_INHERITANCE, S(sids[i])});
  return out;
}

TEST(SetEntriesInAcl, GrantsIntoEmptyAndExistingAcls) {
  Acl fresh;
  ASSERT_EQ(SetEntriesInAcl(AppContainerGrants(), nullptr, &fresh), ERROR_SUCCESS);
  // The five trustees differ, so nothing merges and the entries come out in the order of the
  // grants.
  EXPECT_EQ(fresh, *FromSddl("D:(A;;GA;;;WD)(A;;0x1F01FF;;;S-1-15-3-4096)(A;;0x1FFFFF;;;S-1-15-2-1)"
                             "(A;;0x1FFFFF;;;S-1-15-2-2)(A;;0x1FFFFF;;;S-1-15-3-2048-1-2-3-4-5-6-7-8)")
                        .dacl);

  // An existing DACL keeps its entries: the deny stays first, the allow for
  // Everyone takes the new rights, the inherited entry stays last.
  const Acl old = *FromSddl("D:(A;;FR;;;WD)(D;;FW;;;S-1-5-7)(A;ID;FA;;;SY)").dacl;
  Acl merged;
  ASSERT_EQ(SetEntriesInAcl(AppContainerGrants(), &old, &merged), ERROR_SUCCESS);
  // `old` lists the allow for Everyone before the deny, so the merge has to reorder them.
  // Everyone's mask becomes FR | GA = 0x00120089 | 0x10000000 = 0x10120089, and the four new
  // allows go in ahead of the inherited entry.
  EXPECT_EQ(merged, *FromSddl("D:(D;;FW;;;AN)(A;;0x10120089;;;WD)(A;;0x1F01FF;;;S-1-15-3-4096)"
                              "(A;;0x1FFFFF;;;S-1-15-2-1)(A;;0x1FFFFF;;;S-1-15-2-2)"
                              "(A;;0x1FFFFF;;;S-1-15-3-2048-1-2-3-4-5-6-7-8)(A;ID;FA;;;SY)")
                         .dacl);
}

TEST(SetEntriesInAcl, SetDenyRevokeAndBadMode) {
  // Each call below starts from this same ACL, so the expected results do not build on one
  // another.
  const Acl old = *FromSddl("D:(D;;FW;;;WD)(A;;FR;;;WD)(A;;FA;;;SY)").dacl;
  const Sid world = S("S-1-1-0");
  Acl out;
  const ExplicitAccess set[] = {{GENERIC_READ, SET_ACCESS, NO_INHERITANCE, world}};
  ASSERT_EQ(SetEntriesInAcl(set, &old, &out), ERROR_SUCCESS);
  // Both entries of Everyone, the deny and the allow, give way to a single allow, which follows
  // the untouched entry of SY.
  EXPECT_EQ(out, *FromSddl("D:(A;;FA;;;SY)(A;;GR;;;WD)").dacl);
  const ExplicitAccess deny[] = {{GENERIC_WRITE, DENY_ACCESS, NO_INHERITANCE, S("S-1-5-18")}};
  ASSERT_EQ(SetEntriesInAcl(deny, &old, &out), ERROR_SUCCESS);
  // SY keeps its allow entry. The new deny lands after the existing deny and before the allows.
  EXPECT_EQ(out, *FromSddl("D:(D;;FW;;;WD)(D;;GW;;;SY)(A;;FR;;;WD)(A;;FA;;;SY)").dacl);
  // The permissions of 0 do not limit the removal: both the deny and the allow of Everyone go.
  const ExplicitAccess revoke[] = {{0, REVOKE_ACCESS, NO_INHERITANCE, world}};
  ASSERT_EQ(SetEntriesInAcl(revoke, &old, &out), ERROR_SUCCESS);
  EXPECT_EQ(out, *FromSddl("D:(A;;FA;;;SY)").dacl);
  const Acl before = out;
  // 9 matches no AccessMode enumerator. `out` still holds the result of the revoke, which the
  // refused call must leave alone.
  const ExplicitAccess bad[] = {{0, static_cast<AccessMode>(9), NO_INHERITANCE, world}};
  EXPECT_EQ(SetEntriesInAcl(bad, &old, &out), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(out, before);
}

}  // namespace
}  // namespace win
