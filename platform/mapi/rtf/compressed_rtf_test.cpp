// The compressed-RTF format: the published examples byte for byte, round
// trips, and every kind of damaged input refused with a result.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/mapi/rtf/compressed_rtf.h"

namespace {

using namespace mapi::rtf;

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Example {
  const char* name;
  const char* hex;
  const char* text;
};
// The two worked examples of the format's description: references into the
// initial dictionary, and a reference that runs into its own output.
constexpr Example kExamples[] = {
    {"simple compressed RTF",
     "2d0000002b0000004c5a4675f1c5c7a703000a007263706731323542320af32068656c090020627705b06c647d0a800fa0",
     "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n"},
    {"token crossing the write position", "1a0000001c0000004c5a4675e2d44b51410004205758595a0d6e7d010eb0",
     "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}"},
};

TEST(CompressedRtf, InitialDictionaryIsTheFixedPrefix) {
  EXPECT_EQ(InitialDictionary().size(), 207u);
  EXPECT_EQ(InitialDictionary().substr(0, 15), "{\\rtf1\\ansi\\mac");
  EXPECT_EQ(InitialDictionary().substr(196), "\\i\\u\\tab\\tx");
}

TEST(CompressedRtf, PublishedExamplesDecompressAndCompressByteExact) {
  for (const Example& e : kExamples) {
    SCOPED_TRACE(e.name);
    const std::vector<uint8_t> packed = FromHex(e.hex);
    std::vector<uint8_t> raw;
    ASSERT_EQ(Decompress(packed, kDefaultMaxOutput, &raw), Result::kOk);
    EXPECT_EQ(raw, Bytes(e.text));
    EXPECT_EQ(Compress(std::string_view(e.text)), packed);
  }
}

TEST(CompressedRtf, RandomRtfRoundTrips) {
  std::mt19937 rng(20240305);
  const std::string words[] = {"\\par ", "\\b ",  "\\b0 ", "Invoice", " ",         "{\\f1 ",
                               "}",      "\\'e9", "WXYZ",  "\r\n",    "attachment"};
  for (int round = 0; round < 40; ++round) {
    std::string rtf = "{\\rtf1\\ansi ";
    const int n = static_cast<int>(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      if (rng() % 7 == 0) {
        rtf.push_back(static_cast<char>(rng() % 256));
      } else {
        rtf += words[rng() % std::size(words)];
      }
    }
    rtf += "}";
    SCOPED_TRACE(rtf.size());
    const std::vector<uint8_t> packed = Compress(std::string_view(rtf));
    std::vector<uint8_t> back;
    ASSERT_EQ(Decompress(packed, kDefaultMaxOutput, &back), Result::kOk);
    EXPECT_EQ(back, Bytes(rtf));
  }
  std::vector<uint8_t> back{1, 2, 3};
  ASSERT_EQ(Decompress(Compress(std::string_view()), kDefaultMaxOutput, &back), Result::kOk);
  EXPECT_TRUE(back.empty());
}

TEST(CompressedRtf, UncompressedFormReadsAsIs) {
  const std::vector<uint8_t> stored = StoreUncompressed(Bytes("{\\rtf1 plain}"));
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 8, stored.begin() + 16), FromHex("4d454c4100000000"));
  std::vector<uint8_t> raw;
  ASSERT_EQ(Decompress(stored, kDefaultMaxOutput, &raw), Result::kOk);
  EXPECT_EQ(raw, Bytes("{\\rtf1 plain}"));
}

TEST(CompressedRtf, DamagedInputIsRefusedAndOutputKept) {
  const std::vector<uint8_t> good = FromHex(kExamples[0].hex);
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    size_t limit;
    Result expected;
  };
  std::vector<Row> rows;
  {
    auto d = good;
    d[16] ^= 0x01;  // a control byte changes: the CRC no longer matches
    rows.push_back({"flipped content byte", d, kDefaultMaxOutput, Result::kBadCrc});
  }
  {
    auto d = good;
    d[12] ^= 0x80;
    rows.push_back({"wrong CRC in header", d, kDefaultMaxOutput, Result::kBadCrc});
  }
  {
    auto d = good;
    d[8] = 'X';
    rows.push_back({"unknown type", d, kDefaultMaxOutput, Result::kBadHeader});
  }
  {
    auto d = good;
    d[0] = 5;
    rows.push_back({"compressed size below the header's rest", d, kDefaultMaxOutput, Result::kBadHeader});
  }
  {
    auto d = good;
    d[4] += 1;  // one byte more declared than the data holds
    rows.push_back({"raw size too big", d, kDefaultMaxOutput, Result::kCorrupt});
  }
  {
    auto d = good;
    d[4] -= 1;
    rows.push_back({"raw size too small", d, kDefaultMaxOutput, Result::kCorrupt});
  }
  rows.push_back({"raw size above the limit", good, 10, Result::kTooLarge});
  {
    // Contents that stop before the end marker, with a matching CRC.
    std::vector<uint8_t> d = good;
    d.resize(d.size() - 3);
    const uint32_t size = static_cast<uint32_t>(d.size() - 4);
    std::memcpy(d.data(), &size, 4);
    const uint32_t crc = Crc(std::span<const uint8_t>(d).subspan(16));
    std::memcpy(d.data() + 12, &crc, 4);
    rows.push_back({"no end marker", d, kDefaultMaxOutput, Result::kTruncated});
  }
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> out{9};
    EXPECT_EQ(Decompress(row.data, row.limit, &out), row.expected);
    EXPECT_EQ(out, std::vector<uint8_t>{9});
  }
  // Every cut of a good stream is refused.
  for (size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    std::vector<uint8_t> out;
    EXPECT_NE(Decompress(std::span<const uint8_t>(good).first(len), kDefaultMaxOutput, &out), Result::kOk);
  }
  // Every single-byte change is either refused or, where it keeps the CRC
  // and sizes consistent (it cannot here), decoded without a fault.
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto d = good;
      d[i] ^= flip;
      std::vector<uint8_t> out;
      (void)Decompress(d, kDefaultMaxOutput, &out);
    }
  }
}

}  // namespace
