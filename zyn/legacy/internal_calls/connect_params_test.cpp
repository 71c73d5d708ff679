// zyn/legacy/internal_calls/connect_params_test.cpp
#include "zyn/legacy/internal_calls/connect_params.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using zyn::legacy::ConnectParams;

// A record with every field set. The eight different bytes of `root` expose a wrong byte order,
// and the non-ASCII host exposes a count taken in bytes instead of UTF-16 units.
ConnectParams Sample() {
  ConnectParams p;
  p.root = 0x0102030405060708ull;
  p.clientRoot = 0x11;
  p.authData = "ab";
  p.processId = 0x1234;
  p.port = 0x50;
  p.host = "h\xc3\xa9";  // "hé": one narrow character of two bytes
  p.sessionId = 0xA1;
  p.instanceId = 0xB2;
  p.messageIntegrityCodeSalt = 0xC3;
  p.appContainerPath.assign(1, u'P');
  p.version = 3;
  p.features = 3;
  p.connectionFlags = 1;
  return p;
}

// The wire form of Sample(), field by field.
const std::vector<uint8_t> kSampleWire = {
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // root
    0x11, 0,    0,    0,    0,    0,    0,    0,     // clientRoot
    0x02, 0x00, 'a',  0,    'b',  0,                 // authData: 2 units
    0x34, 0x12, 0,    0,                             // processId
    0x50, 0,    0,    0,                             // port
    0x02, 0x00, 'h',  0,    0xE9, 0x00,              // host: UTF-8 "hé" as 2 UTF-16 units
    0xA1, 0,    0,    0,    0,    0,    0,    0,     // sessionId
    0xB2, 0,    0,    0,    0,    0,    0,    0,     // instanceId
    0xC3, 0,    0,    0,    0,    0,    0,    0,     // messageIntegrityCodeSalt
    0x01, 0x00, 'P',  0,                             // appContainerPath
    3,    0,    0,    0,                             // version
    3,    0,    0,    0,                             // features
    1,    0,    0,    0,                             // connectionFlags
};
// Where each field ends in kSampleWire.
const size_t kFieldEnds[13] = {8, 16, 22, 26, 30, 36, 44, 52, 60, 64, 68, 72, 76};

TEST(ConnectParams, WireFormIsByteExactAndRoundTrips) {
  std::vector<uint8_t> bytes;
  ASSERT_EQ(zyn::legacy::SerializeConnectParams(Sample(), &bytes), 0);
  // Comparing with fixed bytes matters because a round trip alone would also pass if writer and
  // reader shared the same mistake.
  EXPECT_EQ(bytes, kSampleWire);
  ConnectParams back;
  uint32_t fields = 0;
  // as_const makes data() return a pointer to const bytes, matching the range type the function
  // takes.
  ASSERT_EQ(
      zyn::legacy::DeserializeConnectParams(zyn::make_range(std::as_const(bytes).data(), bytes.size()), &back, &fields),
      0);
  EXPECT_EQ(fields, 13u);
  EXPECT_EQ(back, Sample());
}

TEST(ConnectParams, SerializeCountsWhatDoesNotFit) {
  // Ten bytes hold `root` (8), but `clientRoot` needs 8 of the remaining 2. Writing stops there
  // while counting goes on to 76.
  std::vector<uint8_t> small(10);
  size_t size = 0;
  EXPECT_EQ(zyn::legacy::SerializeConnectParams(Sample(), small.data(), small.size(), &size), zyn::eBufferTooSmall);
  EXPECT_EQ(size, kSampleWire.size());
  EXPECT_EQ(std::vector<uint8_t>(small.begin(), small.begin() + 8),
            std::vector<uint8_t>(kSampleWire.begin(), kSampleWire.begin() + 8));

  ConnectParams p = Sample();
  p.appContainerPath.assign(32768, u'x');
  // With no room at all, the two results tell the cases apart: eInvalidSize means the text was
  // refused, eBufferTooSmall means it passed the limit and only lacked space.
  EXPECT_EQ(zyn::legacy::SerializeConnectParams(p, nullptr, 0, &size), zyn::eInvalidSize);
  p.appContainerPath.assign(32767, u'x');
  EXPECT_EQ(zyn::legacy::SerializeConnectParams(p, nullptr, 0, &size), zyn::eBufferTooSmall);
  p = Sample();
  // The byte 0xFF cannot occur in UTF-8.
  p.authData = "\xff";
  EXPECT_EQ(zyn::legacy::SerializeConnectParams(p, nullptr, 0, &size), zyn::legacy::eLegacyBadText);
}

TEST(ConnectParams, EveryCutCountsTheWholeFieldsRead) {
  for (size_t cut = 0; cut < kSampleWire.size(); ++cut) {
    SCOPED_TRACE(cut);
    ConnectParams back;
    // Starting from 99 shows that the call resets the counter, since a cut at 0 must report 0
    // fields.
    uint32_t fields = 99;
    const zyn::result_t r =
        zyn::legacy::DeserializeConnectParams(zyn::make_range(kSampleWire.data(), cut), &back, &fields);
    // Counts the fields that end at or before the cut: a cut at 17 gives 2, because the third
    // field ends at 22.
    uint32_t whole = 0;
    while (whole < 13 && kFieldEnds[whole] <= cut) ++whole;
    EXPECT_EQ(fields, whole);
    // A cut inside a string's units runs past its count; elsewhere the bytes
    // simply ran out.
    const bool insideString = (cut >= 18 && cut < 22) || (cut >= 32 && cut < 36) || (cut >= 62 && cut < 64);
    // At a cut of 17 half of the string's count is gone, so the bytes ran out. At 18 the count of
    // 2 is read but no unit follows it, which makes the count itself invalid.
    EXPECT_EQ(r, insideString ? zyn::eInvalidSize : zyn::eBufferTooSmall);
  }
}

TEST(ConnectParams, MalformedStringsAreRefused) {
  struct Row {
    const char* name;
    size_t offset;
    std::vector<uint8_t> replacement;
    zyn::result_t expected;
  };
  // Offset 16 is the count of authData: the bytes 00 80 make 32768, one over the limit, and FF 7F
  // make 32767, allowed but far more than the 58 bytes that follow. Offset 32 is the host's first
  // unit, which becomes 0xD800 followed by 0x00E9, not by a low surrogate.
  const Row rows[] = {
      {"authData count above 32767", 16, {0x00, 0x80}, zyn::eInvalidSize},
      {"authData count beyond the data", 16, {0xFF, 0x7F}, zyn::eInvalidSize},
      {"a lone surrogate in the host", 32, {0x00, 0xD8}, zyn::legacy::eLegacyBadText},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row damages its own copy, so the rows do not affect each other.
    std::vector<uint8_t> bytes = kSampleWire;
    std::copy(row.replacement.begin(), row.replacement.end(), bytes.begin() + static_cast<ptrdiff_t>(row.offset));
    ConnectParams back;
    uint32_t fields = 0;
    EXPECT_EQ(zyn::legacy::DeserializeConnectParams(zyn::make_range(std::as_const(bytes).data(), bytes.size()), &back,
                                                    &fields),
              row.expected);
  }
}

TEST(ConnectParams, FieldCountTable) {
  struct Row {
    const char* name;
    uint32_t fields;
    uint32_t version;
    zyn::result_t expected;
    // The version expected after the call: only a count of exactly 10 rewrites it, and a refusal
    // leaves it alone.
    uint32_t versionAfter;
  };
  const Row rows[] = {
      {"9 fields: too few for any version", 9, 3, zyn::eBufferTooSmall, 3},
      {"10 fields: read as version 0", 10, 3, 0, 0},
      {"11 fields, version 1", 11, 1, 0, 1},
      {"11 fields, version 2 needs 12", 11, 2, zyn::eBufferTooSmall, 2},
      {"12 fields, version 2", 12, 2, 0, 2},
      {"12 fields, version 3 needs 13", 12, 3, zyn::eBufferTooSmall, 3},
      {"13 fields, version 3", 13, 3, 0, 3},
      {"13 fields, a later version", 13, 7, 0, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConnectParams p;
    p.version = row.version;
    EXPECT_EQ(zyn::legacy::CheckFieldCount(&p, row.fields), row.expected);
    EXPECT_EQ(p.version, row.versionAfter);
  }
}

TEST(PeerAddressRecord, HostHoldsAtMost31Bytes) {
  zyn::legacy::PeerAddressRecord record;
  const std::string host31(31, 'h');
  ASSERT_EQ(zyn::legacy::SetHost(&record, host31), 0);
  EXPECT_EQ(zyn::legacy::HostOf(record), host31);
  EXPECT_EQ(record.host[31], '\0');
  EXPECT_EQ(zyn::legacy::SetHost(&record, std::string(32, 'h')), zyn::eInvalidSize);
  // The refused 32-byte host also wiped the 31-byte one stored before.
  EXPECT_EQ(zyn::legacy::HostOf(record), "");
  // The explicit length keeps the embedded NUL; building the string from the literal alone would
  // stop after "a".
  EXPECT_EQ(zyn::legacy::SetHost(&record, std::string("a\0b", 3)), zyn::eInvalidSize);

  ConnectParams p = Sample();
  p.host = std::string(32, 'h');
  EXPECT_EQ(zyn::legacy::RecordFromParams(p, &record), zyn::eInvalidSize);
  p.host = host31;
  ASSERT_EQ(zyn::legacy::RecordFromParams(p, &record), 0);
  ConnectParams back;
  zyn::legacy::FillParamsAddress(record, &back);
  EXPECT_EQ(back.host, host31);
  EXPECT_EQ(back.messageIntegrityCodeSalt, p.messageIntegrityCodeSalt);
}

TEST(ConnectParams, DescriptionNeverShowsTheSalt) {
  ConnectParams p = Sample();
  // Prints as 23063, a run of digits that no other value in the description contains, so finding
  // it could only mean the salt.
  p.messageIntegrityCodeSalt = 0x5A17u;
  p.authData = "secret";
  const std::string text = zyn::legacy::DescribeConnectParams(p);
  EXPECT_EQ(text.find(std::to_string(0x5A17u)), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // 0x1234 is 4660. Without this check an empty description would pass the two absence checks
  // above.
  EXPECT_NE(text.find("pid=4660"), std::string::npos);
}

}  // namespace
