// platform/mapi/rtf/compressed_rtf.cpp
//
// Compression and decompression of the compressed-RTF format.
#include "platform/mapi/rtf/compressed_rtf.h"

#include <array>
#include <bitset>
#include <cstring>
#include <memory>

namespace mapi::rtf {

namespace {

// Preset text that both directions load before the first byte, so early matches can point into it.
// Changing a single character shifts or alters what the offsets in existing streams refer to.
constexpr char kInitial[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// Leaves out the terminating NUL, which is not part of the dictionary.
constexpr size_t kInitialSize = sizeof kInitial - 1;
static_assert(kInitialSize == 207);

constexpr size_t kMinMatch = 2;
constexpr size_t kMaxMatch = 17;
// Wraps positions with a bitwise AND, which works only while the dictionary size is a power of
// two.
constexpr size_t kMask = kDictionarySize - 1;

// Builds the table for the reflected CRC-32 polynomial, one entry per byte value, by running eight
// single-bit steps.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The caller must guarantee four readable bytes at p; there is no bounds check here.
uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void AppendLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes that must already exist, which lets the header be filled in once the sizes
// are known.
void PutLe32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Ring buffer of recent output. Compressor and decompressor must add the same bytes in the same
// order, or their offsets stop agreeing. Positions not yet written read as zero.
struct Dictionary {
  std::array<uint8_t, kDictionarySize> bytes{};
  size_t write = kInitialSize;   // next position written
  size_t filled = kInitialSize;  // positions that hold data (up to the whole size)

  Dictionary() { std::memcpy(bytes.data(), kInitial, kInitialSize); }
  void Add(uint8_t b) {
    bytes[write] = b;
    write = (write + 1) & kMask;
    // Stops growing once the ring is full; from then on each add replaces the oldest byte.
    if (filled < kDictionarySize) ++filled;
  }
};

}  // namespace

std::string_view InitialDictionary() noexcept { return {kInitial, kInitialSize}; }

// Starts at zero and skips the final inversion, so results differ from the usual CRC-32 even
// though the table is the same. Empty input gives 0.
uint32_t Crc(std::span<const uint8_t> data) noexcept {
  uint32_t crc = 0;
  for (uint8_t b : data) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::vector<uint8_t> Compress(std::string_view raw) {
  return Compress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

// Where each byte value sits in the compressor's dictionary, so the match
// search visits only positions that begin with the right byte (in
// ascending order, which keeps the earliest match among equals).
struct ByteIndex {
  std::array<std::bitset<kDictionarySize>, 256> at{};
  explicit ByteIndex(const Dictionary& d) {
    // Unfilled positions are left out, otherwise their zero bytes would show up as candidates.
    for (size_t i = 0; i < d.filled; ++i) at[d.bytes[i]].set(i);
  }
  void Add(Dictionary& d, uint8_t b) {
    // Must run before the byte is overwritten, since the old value tells which set to clear. Until
    // the ring is full, the slot was never indexed and needs no clearing.
    if (d.filled == kDictionarySize) at[d.bytes[d.write]].reset(d.write);
    at[b].set(d.write);
    d.Add(b);
  }
};

// Greedy coder: each control byte governs up to eight items, lowest bit first, where 0 is a
// literal byte and 1 a two-byte reference. The header is reserved as zeros and filled in last.
// Empty input still yields a control byte of 1 and the end marker 0C F0, from write position 207.
std::vector<uint8_t> Compress(std::span<const uint8_t> raw) {
  std::vector<uint8_t> out(kHeaderSize, 0);
  Dictionary dict;
  auto index = std::make_unique<ByteIndex>(dict);
  size_t pos = 0;
  bool ended = false;
  while (!ended) {
    const size_t controlAt = out.size();
    // Placeholder, since the bits are known only after the items that follow have been chosen.
    out.push_back(0);
    uint8_t control = 0;
    for (int bit = 0; bit < 8; ++bit) {
      // Checked per item, so input that ends exactly on a group of eight gets its end marker in a
      // fresh group.
      if (pos >= raw.size()) {
        // The end marker: a reference to the write position.
        const uint16_t token = static_cast<uint16_t>(dict.write << 4);
        out.push_back(static_cast<uint8_t>(token >> 8));
        out.push_back(static_cast<uint8_t>(token));
        control |= static_cast<uint8_t>(1u << bit);
        ended = true;
        break;
      }
      // Longest match; a candidate's bytes at or after the write position are
      // the ones this very match is about to produce.
      size_t bestLength = 0, bestOffset = 0;
      // At least 1 here; with one byte left no match can reach the minimum, so it goes out as a
      // literal.
      const size_t limit = std::min(kMaxMatch, raw.size() - pos);
      const std::bitset<kDictionarySize>& starts = index->at[raw[pos]];
      for (size_t s = starts._Find_first(); s < kDictionarySize && bestLength < limit; s = starts._Find_next(s)) {
        if (s == dict.write) continue;  // that offset means "end"
        size_t k = 0;
        while (k < limit) {
          const size_t at = (s + k) & kMask;
          const size_t ahead = (at - dict.write) & kMask;  // how far past the write position
          // With the write position at 207 and a candidate at 206 holding 'a', k = 1 lands on 207,
          // so ahead is 0 and the byte comes from raw[pos]. A run of 'a' can thus match from a
          // single stored one. Reading the dictionary there would give stale data.
          const uint8_t b = ahead < k ? raw[pos + ahead] : dict.bytes[at];
          if (b != raw[pos + k]) break;
          ++k;
        }
        if (k > bestLength) bestLength = k, bestOffset = s;
      }
      if (bestLength >= kMinMatch) {
        // Offset in the upper bits, length minus 2 in the low four: offset 5 with length 10 gives
        // 0x58. Tokens are stored high byte first, unlike the little-endian header.
        const uint16_t token = static_cast<uint16_t>(bestOffset << 4 | (bestLength - kMinMatch));
        out.push_back(static_cast<uint8_t>(token >> 8));
        out.push_back(static_cast<uint8_t>(token));
        control |= static_cast<uint8_t>(1u << bit);
        // Every matched byte enters the dictionary, just as the decoder adds each byte it copies.
        for (size_t k = 0; k < bestLength; ++k) index->Add(dict, raw[pos + k]);
        pos += bestLength;
      } else {
        out.push_back(raw[pos]);
        index->Add(dict, raw[pos]);
        ++pos;
      }
    }
    out[controlAt] = control;
  }
  // The stored size excludes its own four bytes but counts the other twelve header bytes.
  PutLe32(out, 0, static_cast<uint32_t>(out.size() - 4));
  PutLe32(out, 4, static_cast<uint32_t>(raw.size()));
  PutLe32(out, 8, kCompressed);
  // Has to follow the last control byte update, because the checksum covers everything after the
  // header.
  PutLe32(out, 12, Crc(std::span<const uint8_t>(out).subspan(kHeaderSize)));
  return out;
}

std::vector<uint8_t> StoreUncompressed(std::span<const uint8_t> raw) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + raw.size());
  // Five raw bytes give 17: the twelve header bytes after this field plus the contents.
  AppendLe32(out, static_cast<uint32_t>(raw.size() + 12));
  AppendLe32(out, static_cast<uint32_t>(raw.size()));
  AppendLe32(out, kUncompressed);
  AppendLe32(out, 0);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

// Writes to out only when returning kOk; on every other result the caller's vector keeps its old
// contents.
Result Decompress(std::span<const uint8_t> data, size_t maxOutput, std::vector<uint8_t>* out) {
  if (data.size() < kHeaderSize) return Result::kTruncated;
  const uint32_t compSize = ReadLe32(data.data());
  const uint32_t rawSize = ReadLe32(data.data() + 4);
  const uint32_t type = ReadLe32(data.data() + 8);
  const uint32_t crc = ReadLe32(data.data() + 12);
  // The minimum of 12 keeps the later subtraction of 12 from wrapping around.
  if (compSize < 12 || (type != kCompressed && type != kUncompressed)) return Result::kBadHeader;
  // Widened to 64 bits because adding 4 to a size near the 32-bit limit would wrap and pass the
  // test. Bytes beyond the declared size are ignored.
  if (uint64_t{compSize} + 4 > data.size()) return Result::kTruncated;
  // Comes before the reserve below, so a huge declared size cannot trigger a huge allocation.
  if (rawSize > maxOutput) return Result::kTooLarge;
  const std::span<const uint8_t> contents = data.subspan(kHeaderSize, compSize - 12);

  if (type == kUncompressed) {
    if (rawSize > contents.size()) return Result::kTruncated;
    out->assign(contents.begin(), contents.begin() + rawSize);
    return Result::kOk;
  }
  if (Crc(contents) != crc) return Result::kBadCrc;

  std::vector<uint8_t> result;
  result.reserve(rawSize);
  Dictionary dict;
  size_t in = 0;
  for (;;) {
    // Only the end marker finishes a stream; running out of input is truncation even if rawSize
    // bytes were already produced.
    if (in >= contents.size()) return Result::kTruncated;
    const uint8_t control = contents[in++];
    for (int bit = 0; bit < 8; ++bit) {
      if ((control & (1u << bit)) == 0) {
        if (in >= contents.size()) return Result::kTruncated;
        if (result.size() >= rawSize) return Result::kCorrupt;
        const uint8_t b = contents[in++];
        result.push_back(b);
        dict.Add(b);
        continue;
      }
      if (in + 2 > contents.size()) return Result::kTruncated;
      const uint16_t token = static_cast<uint16_t>(contents[in] << 8 | contents[in + 1]);
      in += 2;
      const size_t offset = token >> 4;
      const size_t length = (token & 0xF) + kMinMatch;
      // Tested before the length is used, so the low four bits of an end marker do not matter. The
      // output must then match the declared size exactly.
      if (offset == dict.write) {
        if (result.size() != rawSize) return Result::kCorrupt;
        out->swap(result);
        return Result::kOk;
      }
      // Rejects the whole reference before copying, so the output never grows past rawSize.
      if (result.size() + length > rawSize) return Result::kCorrupt;
      for (size_t k = 0; k < length; ++k) {
        // Read before adding: a reference may run into its own output.
        const uint8_t b = dict.bytes[(offset + k) & kMask];
        result.push_back(b);
        dict.Add(b);
      }
    }
  }
}

const char* ResultName(Result r) noexcept {
  switch (r) {
    case Result::kOk:
      return "ok";
    case Result::kTruncated:
      return "truncated";
    case Result::kBadHeader:
      return "bad header";
    case Result::kBadCrc:
      return "bad CRC";
    case Result::kCorrupt:
      return "corrupt";
    case Result::kTooLarge:
      return "too large";
    // Reached by values cast into the enum that match no case above.
    default:
      return "unknown";
  }
}

}  // namespace mapi::rtf
