/*
 * Checks SIDs in their text, binary and value forms, and the mapping from Linux uids. The text
 * table drives both the value parser and its last-error wrapper. The binary tests compare exact
 * bytes and then pass damaged or shortened copies back in. The uid test changes process-wide state
 * through the test hook.
 */
#include "platform/win/security/sid.h"

#include <gtest/gtest.h>

#include "platform/win/core/error.h"

namespace win {
namespace {

TEST(Sid, TextTable) {
  struct Row {
    const char* text;
    const char* canonical;  // null: refused
  };
  const Row rows[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-1-0", "S-1-1-0"},
      {"S-1-01-0", "S-1-1-0"},  // a leading zero is a digit, not octal
      {"S-1-5-010", "S-1-5-10"},
      {"S-1-5-08", "S-1-5-8"},
      {"S-1-0x5-18", "S-1-5-18"},  // the authority may be hexadecimal
      {"S-1-0xFFFFFFFFFFFF-1", "S-1-0xFFFFFFFFFFFF-1"},
      {"S-1-4294967296", "S-1-0x100000000"},
      {"S-1-5", "S-1-5"},
      {"S-1-5-21-1-2-3-4294967295", "S-1-5-21-1-2-3-4294967295"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},  // sixteen sub-authorities
      {"S-1-5-4294967296", nullptr},                              // above 32 bits
      {"S-1-0x1000000000000", nullptr},                           // authority above 48 bits
      {"S-1-281474976710656", nullptr},
      {"S-1-5-0x12", nullptr},  // hexadecimal only for the authority
      {"S-2-5-18", nullptr},
      {"s-1-5-18", nullptr},
      {"S-1-", nullptr},
      {"S-1-5-", nullptr},
      {"S-1--5", nullptr},
      {"S-1-5-+1", nullptr},
      {"S-1-5- 1", nullptr},
      {"", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::optional<Sid> sid = ParseSidText(row.text);
    if (row.canonical == nullptr) {
      EXPECT_FALSE(sid.has_value());
      Sid out;
      EXPECT_FALSE(ConvertStringSidToSid(row.text, &out));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
    } else {
      ASSERT_TRUE(sid.has_value());
      EXPECT_EQ(sid->ToString(), row.canonical);
      // The canonical text must parse back to the same value, so writing and reading agree in both
      // directions.
      EXPECT_EQ(ParseSidText(row.canonical), sid);
    }
  }
}

TEST(Sid, BinaryFormIsExact) {
  const Sid sid = *ParseSidText("S-1-5-21-1-4294967295");
  std::vector<uint8_t> bytes;
  sid.AppendBinary(bytes);
  // Revision 1, count 3, the six authority bytes with the highest first, then 21, 1 and 4294967295
  // with the lowest byte first: 8 + 4 * 3 = 20 bytes.
  const std::vector<uint8_t> expected = {0x01, 0x03, 0,    0, 0, 0, 0,    0x05, 0x15, 0,
                                         0,    0,    0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(ParseBinarySid(bytes), sid);
  EXPECT_EQ(GetLengthSid(bytes.data()), 20u);
  // Every shorter prefix must be refused, whether the cut falls in the header or inside a
  // sub-authority.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(ParseBinarySid(std::span<const uint8_t>(bytes.data(), cut)).has_value());
  }
  std::vector<uint8_t> bad = bytes;
  bad[0] = 2;
  EXPECT_FALSE(IsValidSid(bad.data()));
  bad = bytes;
  // A count of 16 claims 72 bytes where the buffer holds 20; it is refused on the header alone,
  // before any sub-authority is read.
  bad[1] = 16;
  EXPECT_FALSE(IsValidSid(bad.data()));
}

TEST(Sid, EqualAndCopyByValue) {
  std::vector<uint8_t> a, b;
  ParseSidText("S-1-1-0")->AppendBinary(a);
  // Spelled with extra zeros on purpose: the numbers are equal, so the binary forms are too.
  ParseSidText("S-1-01-00")->AppendBinary(b);
  EXPECT_TRUE(EqualSid(a.data(), b.data()));
  std::vector<uint8_t> other;
  ParseSidText("S-1-5-18")->AppendBinary(other);
  EXPECT_FALSE(EqualSid(a.data(), other.data()));
  EXPECT_FALSE(EqualSid(a.data(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);

  // World has one sub-authority and needs 12 bytes, so a buffer the size of the bare header is too
  // small.
  uint8_t small[8];
  EXPECT_FALSE(CopySid(sizeof small, small, a.data()));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  uint8_t room[SECURITY_MAX_SID_SIZE];
  ASSERT_TRUE(CopySid(sizeof room, room, a.data()));
  EXPECT_TRUE(EqualSid(room, a.data()));

  uint32_t size = 4;
  EXPECT_FALSE(CreateWellKnownSid(WinLocalServiceSid, room, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The failed call replaces the 4 passed in with the needed size, 8 + 4 * 1.
  EXPECT_EQ(size, 12u);
  size = sizeof room;
  ASSERT_TRUE(CreateWellKnownSid(WinLocalServiceSid, room, &size));
  EXPECT_EQ(ParseBinarySid(std::span<const uint8_t>(room, size))->ToString(), "S-1-5-19");
}

TEST(Sid, ForUid) {
  // Replaces any ZYN_SERVICE_UID of the environment, so the result does not depend on where the
  // test runs.
  test_hooks::SetServiceUid(990);
  EXPECT_EQ(SidForUid(0).ToString(), "S-1-5-18");
  EXPECT_EQ(SidForUid(990).ToString(), "S-1-5-19");
  EXPECT_EQ(SidForUid(1000).ToString(), "S-1-22-1-1000");
  EXPECT_EQ(SidForUid(65534).ToString(), "S-1-22-1-65534");
  // This means "no service uid", not a return to the default, and it stays in force for later
  // tests in the process. Uid 990 is now an ordinary user.
  test_hooks::SetServiceUid(std::nullopt);
  EXPECT_EQ(SidForUid(990).ToString(), "S-1-22-1-990");
}

}  // namespace
}  // namespace win
