// Tests of the registry file codec: the exact bytes of a small hive, the CRC,
// name folding, and refusal of every truncation, mutation and rule breach.
#include "platform/win/registry/hive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace win::hive {
namespace {

// HKLM\SOFTWARE\X with the REG_DWORD value N = 1; HKCU and HKCR empty.
const std::vector<uint8_t> kSmallHive = {
    'Z',
    'Y',
    'N',
    'H',
    'I',
    'V',
    'E',
    0x00,  // magic
    0x01,
    0x00,
    0x00,
    0x00,  // version 1
    0x54,
    0x00,
    0x00,
    0x00,  // payload length 84
    0x1E,
    0x5A,
    0x95,
    0xEC,  // payload CRC-32 0xEC955A1E
    // HKLM root: empty name, no values, one sub-key
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x01,
    0x00,
    0x00,
    0x00,
    // "SOFTWARE": no values, one sub-key
    0x08,
    0x00,
    'S',
    0x00,
    'O',
    0x00,
    'F',
    0x00,
    'T',
    0x00,
    'W',
    0x00,
    'A',
    0x00,
    'R',
    0x00,
    'E',
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x01,
    0x00,
    0x00,
    0x00,
    // "X": one value
    0x01,
    0x00,
    'X',
    0x00,
    0x01,
    0x00,
    0x00,
    0x00,
    //   "N", type 4, 4 bytes, 01 00 00 00
    0x01,
    0x00,
    'N',
    0x00,
    0x04,
    0x00,
    0x00,
    0x00,
    0x04,
    0x00,
    0x00,
    0x00,
    0x01,
    0x00,
    0x00,
    0x00,
    //   no sub-keys
    0x00,
    0x00,
    0x00,
    0x00,
    // HKCU root, HKCR root: empty
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
    0x00,
};

// Builds by hand the tree that kSmallHive spells out in bytes, so the two must be changed
// together. The refusal tests also use it as a recognisable output value, to see whether a failed
// Decode wrote anything.
Hive SmallHive() {
  Hive h;
  Key& x = h.root(Root::kLocalMachine).AddSubkey(u"SOFTWARE").AddSubkey(u"X");
  x.values.push_back(Value{u"N", 4, {1, 0, 0, 0}});
  return h;
}

// A hive whose HKCU root holds some of everything, to mutate.
Hive RichHive() {
  Hive h = SmallHive();
  Key& user = h.root(Root::kCurrentUser);
  Key& app = user.AddSubkey(u"Software").AddSubkey(u"App");
  // The empty name makes this the key's unnamed value; its four bytes are the UTF-16 text "d" with
  // its terminator.
  app.values.push_back(Value{u"", 1, {'d', 0, 0, 0}});
  app.values.push_back(Value{u"List", 7, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}});
  // Added in the reverse of sorted order on purpose: RoundTripIsCanonical expects Alpha first.
  app.AddSubkey(u"beta");
  app.AddSubkey(u"Alpha");
  h.root(Root::kClassesRoot).AddSubkey(u"CLSID");
  return h;
}

// Builds payload bytes by hand, then wraps them in a header with a correct
// length and CRC, so that the structural checks behind the CRC are reached.
class PayloadBuilder {
 public:
  // Low byte first, the byte order of the file: 0x0102 is stored as 02 01.
  PayloadBuilder& U16(uint16_t v) {
    m_bytes.push_back(static_cast<uint8_t>(v));
    m_bytes.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  PayloadBuilder& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // The length prefix counts UTF-16 units, not bytes, and no terminator follows. For "k" this
  // gives 01 00 6B 00.
  PayloadBuilder& Name(std::u16string_view name) {
    U16(static_cast<uint16_t>(name.size()));
    for (char16_t c : name) U16(c);
    return *this;
  }
  // A key with no values and no sub-keys.
  PayloadBuilder& Leaf(std::u16string_view name) { return Name(name).U32(0).U32(0); }
  PayloadBuilder& Raw(const std::vector<uint8_t>& more) {
    m_bytes.insert(m_bytes.end(), more.begin(), more.end());
    return *this;
  }
  // Puts 20 header bytes before the payload: 8 of magic, then version, length and CRC at 4 bytes
  // each. The CRC covers the payload alone. The builder is left unchanged.
  std::vector<uint8_t> File() const {
    std::vector<uint8_t> f = {'Z', 'Y', 'N', 'H', 'I', 'V', 'E', 0, 1, 0, 0, 0};
    const uint32_t len = static_cast<uint32_t>(m_bytes.size());
    const uint32_t crc = Crc32(m_bytes);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(len >> (8 * i)));
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    f.insert(f.end(), m_bytes.begin(), m_bytes.end());
    return f;
  }

 private:
  std::vector<uint8_t> m_bytes;
};

// HKLM root with one sub-key record supplied by `sub`, then empty HKCU, HKCR.
template <typename Fill>
std::vector<uint8_t> WithMachineSubkeys(uint32_t count, Fill fill) {
  // `count` is written as given and never compared with what `fill` adds, so a test can claim more
  // records than it supplies.
  PayloadBuilder b;
  b.Name(u"").U32(0).U32(count);
  fill(b);
  b.Leaf(u"").Leaf(u"");
  return b.File();
}

TEST(HiveCrc, MatchesStandardCheckValue) {
  // The length 9 leaves out the terminating NUL. No bytes at all must give 0.
  const char* check = "123456789";
  EXPECT_EQ(Crc32({reinterpret_cast<const uint8_t*>(check), 9}), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
}

TEST(HiveNames, CompareWithoutCase) {
  struct Row {
    const char* name;
    std::u16string_view a, b;
    int sign;
  };
  // U+00F7 and U+00D7 lie 0x20 apart just as a letter pair does, so a fold by range alone would
  // wrongly join them. The underscore row fixes the direction of folding: '_' is 0x5F, above 'Z'
  // (0x5A) but below 'z' (0x7A), so it sorts last only if letters fold to upper case.
  const Row rows[] = {
      {"ascii letters fold", u"Software", u"SOFTWARE", 0},
      {"latin-1 letters fold", u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0},
      {"y with diaeresis folds to U+0178", u"\u00ff", u"\u0178", 0},
      {"division sign is not a letter", u"\u00f7", u"\u00d7", 1},
      {"prefix sorts first", u"AB", u"abc", -1},
      {"underscore after upper-case letters", u"_", u"z", 1},
      {"other scripts compare exactly", u"\u0434", u"\u0414", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int got = CompareNames(row.a, row.b);
    // Only the sign of the result is compared, whatever its size.
    EXPECT_EQ((got > 0) - (got < 0), row.sign);
    EXPECT_EQ(NamesEqual(row.a, row.b), row.sign == 0);
  }
}

// The expected order a, b, C is the folded one; by plain code units "C" (0x43) would come before
// "a" (0x61).
TEST(HiveKey, KeepsSubkeysSortedAndFindsWithoutCase) {
  Key k;
  k.AddSubkey(u"b");
  k.AddSubkey(u"C");
  k.AddSubkey(u"a");
  ASSERT_EQ(k.subkeys.size(), 3u);
  EXPECT_EQ(k.subkeys[0].name, u"a");
  EXPECT_EQ(k.subkeys[1].name, u"b");
  EXPECT_EQ(k.subkeys[2].name, u"C");
  ASSERT_NE(k.FindSubkey(u"c"), nullptr);
  // A lookup ignores case, but the key keeps the spelling it was added with.
  EXPECT_EQ(k.FindSubkey(u"c")->name, u"C");
  EXPECT_EQ(k.FindSubkey(u"d"), nullptr);
  EXPECT_TRUE(k.RemoveSubkey(u"B"));
  EXPECT_FALSE(k.RemoveSubkey(u"B"));
}

TEST(HiveCodec, EncodesTheExactBytes) { EXPECT_EQ(Encode(SmallHive()), kSmallHive); }

TEST(HiveCodec, DecodesTheExactBytes) {
  Hive h;
  ASSERT_EQ(Decode(kSmallHive, h), DecodeStatus::kOk);
  // Looked up in lower case although the file holds upper case, so the decoded tree is searched by
  // folded names too.
  const Key* x = h.root(Root::kLocalMachine).FindSubkey(u"software");
  ASSERT_NE(x, nullptr);
  x = x->FindSubkey(u"x");
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->values.size(), 1u);
  EXPECT_EQ(x->values[0].name, u"N");
  EXPECT_EQ(x->values[0].type, 4u);
  EXPECT_EQ(x->values[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
}

// 20 header bytes plus three roots of 10 bytes each: a 2-byte name length, a 4-byte value count
// and a 4-byte sub-key count.
TEST(HiveCodec, EmptyHiveIsFiftyBytes) {
  const std::vector<uint8_t> bytes = Encode(Hive{});
  ASSERT_EQ(bytes.size(), 50u);
  Hive h;
  EXPECT_EQ(Decode(bytes, h), DecodeStatus::kOk);
}

TEST(HiveCodec, RoundTripIsCanonical) {
  const std::vector<uint8_t> bytes = Encode(RichHive());
  Hive h;
  ASSERT_EQ(Decode(bytes, h), DecodeStatus::kOk);
  // Encoding the decoded tree must give the same bytes again, so decoding loses nothing and
  // reorders nothing.
  EXPECT_EQ(Encode(h), bytes);
  const Key* app = h.root(Root::kCurrentUser).FindSubkey(u"SOFTWARE")->FindSubkey(u"app");
  ASSERT_NE(app, nullptr);
  ASSERT_EQ(app->subkeys.size(), 2u);
  EXPECT_EQ(app->subkeys[0].name, u"Alpha");
  // Values keep the order in which they were added, unlike sub-keys: the unnamed value stays at
  // index 0 and "List" at 1.
  EXPECT_EQ(app->values[1].name, u"List");
}

// Prefixes cut inside the payload must also report kTruncated, so missing bytes have to be noticed
// before the CRC is compared. A file that is too long is a different case and gives kBadLength.
TEST(HiveCodec, RefusesEveryTruncationAndKeepsTheOutput) {
  const std::vector<uint8_t> bytes = Encode(RichHive());
  for (size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE("prefix " + std::to_string(len));
    Hive h = SmallHive();
    EXPECT_EQ(Decode(std::span<const uint8_t>(bytes.data(), len), h), DecodeStatus::kTruncated);
    EXPECT_EQ(Encode(h), kSmallHive);  // untouched
  }
}

// Asks only that decoding fails, since the status depends on which field is hit. In the payload, a
// change within one byte is a burst of at most 8 bits, which a CRC-32 detects in every case.
TEST(HiveCodec, RefusesEverySingleByteMutation) {
  const std::vector<uint8_t> bytes = Encode(RichHive());
  for (size_t at = 0; at < bytes.size(); ++at) {
    // Lowest bit, highest bit, all bits. None of the masks is zero, so the byte really changes
    // each time.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " xor " + std::to_string(flip));
      std::vector<uint8_t> bad = bytes;
      bad[at] ^= flip;
      Hive h = SmallHive();
      EXPECT_NE(Decode(bad, h), DecodeStatus::kOk);
      EXPECT_EQ(Encode(h), kSmallHive);
    }
  }
}

TEST(HiveCodec, NamesTheFirstBrokenCheck) {
  struct Row {
    const char* why;
    std::vector<uint8_t> file;
    DecodeStatus want;
  };
  std::vector<uint8_t> badMagic = kSmallHive;
  badMagic[0] = 'X';
  std::vector<uint8_t> badVersion = kSmallHive;
  // Byte 8 is the low byte of the version, right after the 8 magic bytes.
  badVersion[8] = 2;
  std::vector<uint8_t> trailing = kSmallHive;
  trailing.push_back(0);  // header length no longer matches the file
  std::vector<uint8_t> badCrc = kSmallHive;
  // Byte 16 is the low byte of the stored CRC: 0x1E becomes 0x1F while the payload stays intact.
  badCrc[16] ^= 1;
  const std::u16string longKey(kMaxKeyNameUnits + 1, u'k');
  const std::u16string longValue(kMaxValueNameUnits + 1, u'v');

  // Files from PayloadBuilder carry a correct length and CRC, so their status comes from the
  // checks behind those. The two value size rows show an order: a size above kMaxValueBytes is
  // kBadStructure even though the data is absent, while 1000 bytes, within the limit but with only
  // 24 bytes left in the payload, is kBadLength.
  const Row rows[] = {
      {"not a hive", badMagic, DecodeStatus::kBadMagic},
      {"a later version", badVersion, DecodeStatus::kBadVersion},
      {"bytes after the stated payload", trailing, DecodeStatus::kBadLength},
      {"checksum does not match", badCrc, DecodeStatus::kBadChecksum},
      {"a root with a name", PayloadBuilder().Leaf(u"R").Leaf(u"").Leaf(u"").File(), DecodeStatus::kBadStructure},
      {"only two roots", PayloadBuilder().Leaf(u"").Leaf(u"").File(), DecodeStatus::kBadLength},
      {"bytes after the last root", PayloadBuilder().Leaf(u"").Leaf(u"").Leaf(u"").U16(0).File(),
       DecodeStatus::kBadLength},
      {"sub-key with an empty name", WithMachineSubkeys(1, [](PayloadBuilder& b) { b.Leaf(u""); }),
       DecodeStatus::kBadStructure},
      {"sub-key name with a backslash", WithMachineSubkeys(1, [](PayloadBuilder& b) { b.Leaf(u"a\\b"); }),
       DecodeStatus::kBadStructure},
      {"sub-key name with a NUL", WithMachineSubkeys(1, [](PayloadBuilder& b) { b.Leaf(std::u16string(u"a\0b", 3)); }),
       DecodeStatus::kBadStructure},
      {"sub-key name over 255 units", WithMachineSubkeys(1, [&](PayloadBuilder& b) { b.Leaf(longKey); }),
       DecodeStatus::kBadStructure},
      {"sub-keys that differ only in case", WithMachineSubkeys(2, [](PayloadBuilder& b) { b.Leaf(u"a").Leaf(u"A"); }),
       DecodeStatus::kBadStructure},
      {"sub-keys out of order", WithMachineSubkeys(2, [](PayloadBuilder& b) { b.Leaf(u"b").Leaf(u"a"); }),
       DecodeStatus::kBadStructure},
      {"more sub-keys than bytes", PayloadBuilder().Name(u"").U32(0).U32(1000000).Leaf(u"a").File(),
       DecodeStatus::kBadLength},
      {"values that differ only in case",
       WithMachineSubkeys(
           1, [](PayloadBuilder& b) { b.Name(u"k").U32(2).Name(u"v").U32(4).U32(0).Name(u"V").U32(4).U32(0).U32(0); }),
       DecodeStatus::kBadStructure},
      {"value name over 16383 units",
       WithMachineSubkeys(1, [&](PayloadBuilder& b) { b.Name(u"k").U32(1).Name(longValue).U32(1).U32(0).U32(0); }),
       DecodeStatus::kBadStructure},
      {"value over 1 MiB",
       WithMachineSubkeys(
           1, [](PayloadBuilder& b) { b.Name(u"k").U32(1).Name(u"v").U32(3).U32(kMaxValueBytes + 1).U32(0); }),
       DecodeStatus::kBadStructure},
      {"value data past the payload",
       WithMachineSubkeys(1, [](PayloadBuilder& b) { b.Name(u"k").U32(1).Name(u"v").U32(3).U32(1000).U32(0); }),
       DecodeStatus::kBadLength},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Hive h = SmallHive();
    EXPECT_EQ(Decode(row.file, h), row.want);
    EXPECT_EQ(Encode(h), kSmallHive);
  }
}

// A chain of `levels` keys below HKLM, each holding the next.
std::vector<uint8_t> Chain(size_t levels) {
  PayloadBuilder b;
  b.Name(u"").U32(0).U32(1);
  // Each key announces one sub-key except the last, which announces none. With `levels` 2 the
  // counts are 1 and 0.
  for (size_t i = 0; i < levels; ++i) b.Name(u"k").U32(0).U32(i + 1 < levels ? 1 : 0);
  b.Leaf(u"").Leaf(u"");
  return b.File();
}

// The root does not count as a level: kMaxDepth keys below it are accepted and one more is
// refused.
TEST(HiveCodec, BoundsTheDepth) {
  Hive h;
  EXPECT_EQ(Decode(Chain(kMaxDepth), h), DecodeStatus::kOk);
  EXPECT_EQ(Decode(Chain(kMaxDepth + 1), h), DecodeStatus::kBadStructure);
}

TEST(HiveCodec, RefusesAnOversizedFileUnread) {
  std::vector<uint8_t> big(kMaxFileBytes + 1, 0);
  // The copied header is valid but states a payload of 84 bytes. Getting kTooLarge therefore shows
  // that the size limit is applied before the length is compared.
  std::memcpy(big.data(), kSmallHive.data(), kHeaderBytes);
  Hive h;
  EXPECT_EQ(Decode(big, h), DecodeStatus::kTooLarge);
}

TEST(HiveCodec, DescribesEveryStatus) {
  EXPECT_STREQ(DescribeDecodeStatus(DecodeStatus::kBadChecksum), "checksum mismatch");
  EXPECT_STREQ(DescribeDecodeStatus(DecodeStatus::kTruncated), "truncated");
  // A number outside the enumerators still gets a text, not a null pointer.
  EXPECT_STREQ(DescribeDecodeStatus(static_cast<DecodeStatus>(99)), "unknown hive status");
}

}  // namespace
}  // namespace win::hive
