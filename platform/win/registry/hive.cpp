/*
 * Turns the registry tree into one checksummed binary file and back, and provides the name
 * ordering and look-ups that the tree relies on. Encode appends the key records depth first behind
 * a header whose length and checksum it fills in last. Decode checks the header and the checksum
 * before a single Reader walks the payload, and DecodeKey recurses through it in the order
 * EncodeKey wrote. CompareNames ties the parts together: sub-keys must be sorted by it for the
 * binary searches to work, and Decode refuses a file where they are not.
 */
#include "platform/win/registry/hive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <utility>

namespace win::hive {
namespace {

constexpr uint8_t kMagic[8] = {'Z', 'Y', 'N', 'H', 'I', 'V', 'E', 0};

// Entry i is the checksum remainder of the single byte i after eight shifts. For i = 0x80, seven
// shifts bring the bit down to 1 and the eighth replaces it with the polynomial, so entry 128 is
// 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Lower bound over `keys` (sorted by CompareNames) for `name`.
template <typename Vec>
auto LowerBound(Vec& keys, std::u16string_view name) {
  // Gives the first key not ordered before `name`, which may be the end or a different key, so
  // callers looking for a match must compare the name again. With Alpha and Gamma stored, "beta"
  // yields Gamma, which is also where beta would be inserted.
  return std::lower_bound(keys.begin(), keys.end(), name,
                          [](const Key& k, std::u16string_view n) { return CompareNames(k.name, n) < 0; });
}

// --- encoding ---------------------------------------------------------------

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutName(std::vector<uint8_t>& out, std::u16string_view name) {
  // The count fits in 16 bits only because names are limited to 255 or 16383 units. Nothing here
  // checks that; the hive must already keep the limits.
  PutU16(out, static_cast<uint16_t>(name.size()));
  for (char16_t c : name) PutU16(out, static_cast<uint16_t>(c));
}

// The field order must stay in step with DecodeKey. A key named "A" without entries takes 2 + 2 +
// 4 + 4 = 12 bytes. The recursion goes as deep as the tree.
void EncodeKey(std::vector<uint8_t>& out, const Key& key) {
  PutName(out, key.name);
  PutU32(out, static_cast<uint32_t>(key.values.size()));
  for (const Value& v : key.values) {
    PutName(out, v.name);
    PutU32(out, v.type);
    PutU32(out, static_cast<uint32_t>(v.data.size()));
    out.insert(out.end(), v.data.begin(), v.data.end());
  }
  PutU32(out, static_cast<uint32_t>(key.subkeys.size()));
  for (const Key& sub : key.subkeys) EncodeKey(out, sub);
}

// --- decoding ---------------------------------------------------------------

// Reads the payload front to back; every read checks the remaining length.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : m_bytes(bytes), m_unclaimed(bytes.size()) {}

  // Claims `count` records of at least `min_bytes` each before their vector
  // is reserved. Every record of a valid file is claimed once, by its parent,
  // with no more than its own bytes, so the claims of a valid file never add
  // up to more than the payload; nested claims that could not all be kept are
  // refused before anything is reserved for them.
  bool Claim(size_t count, size_t min_bytes) {
    // Dividing instead of multiplying keeps a huge count from overflowing. Both limits matter: if
    // 10 of 130 bytes are read and 10 keys of 12 bytes are claimed, 10 bytes stay unclaimed, so a
    // nested claim for one more key fails even though many bytes are still unread.
    if (count > left() / min_bytes || count > m_unclaimed / min_bytes) return false;
    m_unclaimed -= count * min_bytes;
    return true;
  }

  bool U16(uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<uint16_t>(m_bytes[m_pos] | (m_bytes[m_pos + 1] << 8));
    m_pos += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    // Starts at the highest byte and shifts it up, so the bytes 01 00 00 00 give 1. Assembling
    // bytes also works at odd positions, which occur because records are not padded.
    for (int i = 3; i >= 0; --i) v = (v << 8) | m_bytes[m_pos + static_cast<size_t>(i)];
    m_pos += 4;
    return true;
  }
  bool Units(size_t count, std::u16string& out) {
    // Checked before the resize, so a false length allocates nothing. Halving what is left avoids
    // an overflow from doubling `count`.
    if (left() / 2 < count) return false;
    out.resize(count);
    for (size_t i = 0; i < count; ++i) {
      out[i] = static_cast<char16_t>(m_bytes[m_pos] | (m_bytes[m_pos + 1] << 8));
      m_pos += 2;
    }
    return true;
  }
  bool Bytes(size_t count, std::vector<uint8_t>& out) {
    if (left() < count) return false;
    out.assign(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos),
               m_bytes.begin() + static_cast<std::ptrdiff_t>(m_pos + count));
    m_pos += count;
    return true;
  }
  // Cannot wrap below zero, because every read checks the length before it advances `m_pos`.
  size_t left() const { return m_bytes.size() - m_pos; }

 private:
  std::span<const uint8_t> m_bytes;
  size_t m_pos = 0;
  // Bytes not yet promised to a record. It shrinks only in Claim, independently of how far `m_pos`
  // has moved.
  size_t m_unclaimed;
};

// The smallest records: a value with an empty name and no data (name length,
// type, data length), a sub-key with a one-unit name and no entries (name
// length, one unit, two counts).
constexpr size_t kMinValueRecordBytes = 10;
// A root record has no name and can be as short as 10 bytes, but roots are read without a claim,
// so this minimum never applies to them.
constexpr size_t kMinKeyRecordBytes = 12;

bool HasNul(std::u16string_view name) { return name.find(u'\0') != std::u16string_view::npos; }

// Reads one key record and everything below it, with `in` standing at its first byte and `depth`
// counting levels below the root. It stops at the first failure and may leave `out` partly filled,
// so the caller must discard it then.
DecodeStatus DecodeKey(Reader& in, size_t depth, Key& out) {
  uint16_t nameUnits = 0;
  if (!in.U16(nameUnits)) return DecodeStatus::kBadLength;
  const bool isRoot = depth == 0;
  // A root must have no name and any other key needs 1 to 255 units. This comes before the units
  // are read, so an overlong name is a structure error even if the file ends early.
  if (isRoot ? nameUnits != 0 : (nameUnits == 0 || nameUnits > kMaxKeyNameUnits)) {
    return DecodeStatus::kBadStructure;
  }
  if (!in.Units(nameUnits, out.name)) return DecodeStatus::kBadLength;
  // The backslash separates the components of a registry path, so it cannot be part of one. Value
  // names are not path components, and below they are checked only for NUL.
  if (HasNul(out.name) || out.name.find(u'\\') != std::u16string::npos) return DecodeStatus::kBadStructure;

  uint32_t valueCount = 0;
  if (!in.U32(valueCount)) return DecodeStatus::kBadLength;
  // Reserve exactly what the file states, once the file can hold that many
  // records, so the vector never grows by doubling.
  if (!in.Claim(valueCount, kMinValueRecordBytes)) return DecodeStatus::kBadLength;
  out.values.reserve(valueCount);
  for (uint32_t i = 0; i < valueCount; ++i) {
    Value v;
    uint16_t units = 0;
    uint32_t size = 0;
    if (!in.U16(units)) return DecodeStatus::kBadLength;
    if (units > kMaxValueNameUnits) return DecodeStatus::kBadStructure;
    if (!in.Units(units, v.name) || !in.U32(v.type) || !in.U32(size)) return DecodeStatus::kBadLength;
    // The size limit is tested before the data is read: a stated size of 2 MiB in a short file
    // gives kBadStructure, not kBadLength.
    if (HasNul(v.name) || size > kMaxValueBytes) return DecodeStatus::kBadStructure;
    if (!in.Bytes(size, v.data)) return DecodeStatus::kBadLength;
    out.values.push_back(std::move(v));
  }
  // Value names must be unique without regard to case; sort an index so a
  // file with many values costs n log n, not n squared.
  std::vector<size_t> order(out.values.size());
  // Sorting indexes leaves `out.values` in file order, which re-encoding has to reproduce.
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return CompareNames(out.values[a].name, out.values[b].name) < 0; });
  // Equal names are neighbours after the sort, so comparing pairs is enough. For "b", "A", "B" the
  // index puts "A" first and the other two side by side, and the file is refused.
  for (size_t i = 1; i < order.size(); ++i) {
    if (NamesEqual(out.values[order[i - 1]].name, out.values[order[i]].name)) return DecodeStatus::kBadStructure;
  }

  uint32_t subkeyCount = 0;
  if (!in.U32(subkeyCount)) return DecodeStatus::kBadLength;
  // A key at level 512 is accepted but may not have sub-keys. Testing this before the recursion is
  // what bounds the stack.
  if (subkeyCount != 0 && depth + 1 > kMaxDepth) return DecodeStatus::kBadStructure;
  if (!in.Claim(subkeyCount, kMinKeyRecordBytes)) return DecodeStatus::kBadLength;
  out.subkeys.reserve(subkeyCount);
  for (uint32_t i = 0; i < subkeyCount; ++i) {
    // The claim covered only the minimum for each record. Earlier siblings may have used more, so
    // the space is tested again before the next one.
    if (in.left() < kMinKeyRecordBytes) return DecodeStatus::kBadLength;
    Key sub;
    DecodeStatus status = DecodeKey(in, depth + 1, sub);
    if (status != DecodeStatus::kOk) return status;
    // Each name must be strictly greater than the one before, which rules out duplicates anywhere
    // in the list and gives FindSubkey the order its binary search needs.
    if (!out.subkeys.empty() && CompareNames(out.subkeys.back().name, sub.name) >= 0) {
      return DecodeStatus::kBadStructure;  // out of order or a duplicate
    }
    out.subkeys.push_back(std::move(sub));
  }
  return DecodeStatus::kOk;
}

// Does no bounds check: `at` + 4 must lie within `bytes`. Decode calls it only once a full header
// is known to be there.
uint32_t ReadU32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

}  // namespace

// Stored sub-key order depends on this folding, so changing it can make existing files fail the
// order check in DecodeKey.
char16_t FoldCase(char16_t c) noexcept {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  // Maps U+00E0 to U+00FE onto the capitals 0x20 below, such as 0xE9 to 0xC9. 0xF7 is the division
  // sign, not a letter, and stays as it is.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  return c;
}

int CompareNames(std::u16string_view a, std::u16string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = FoldCase(a[i]);
    const char16_t y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one name is a prefix of the other, the shorter comes first: "Run" before "RunOnce".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Key* Key::FindSubkey(std::u16string_view name) {
  auto it = LowerBound(subkeys, name);
  return it != subkeys.end() && NamesEqual(it->name, name) ? &*it : nullptr;
}

const Key* Key::FindSubkey(std::u16string_view name) const {
  auto it = LowerBound(subkeys, name);
  return it != subkeys.end() && NamesEqual(it->name, name) ? &*it : nullptr;
}

// Searches linearly because values keep the order they were written in and are not sorted by name.
Value* Key::FindValue(std::u16string_view name) {
  for (Value& v : values) {
    if (NamesEqual(v.name, name)) return &v;
  }
  return nullptr;
}

const Value* Key::FindValue(std::u16string_view name) const {
  for (const Value& v : values) {
    if (NamesEqual(v.name, name)) return &v;
  }
  return nullptr;
}

Key& Key::AddSubkey(std::u16string_view name) {
  auto it = LowerBound(subkeys, name);
  Key fresh;
  // The name is copied before the insertion moves any keys, so `name` may even refer to the name
  // of a sibling.
  fresh.name.assign(name);
  return *subkeys.insert(it, std::move(fresh));
}

bool Key::RemoveSubkey(std::u16string_view name) {
  auto it = LowerBound(subkeys, name);
  if (it == subkeys.end() || !NamesEqual(it->name, name)) return false;
  // Takes the whole subtree below the key with it and moves later siblings, so pointers to those
  // no longer fit.
  subkeys.erase(it);
  return true;
}

bool Key::RemoveValue(std::u16string_view name) {
  auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return NamesEqual(v.name, name); });
  if (it == values.end()) return false;
  // Erasing in place keeps the remaining values in their written order, which the file format
  // records.
  values.erase(it);
  return true;
}

// Takes one table step per byte, indexed by the low byte of the running value. Empty input gives
// 0, since the initial and the final value cancel out.
uint32_t Crc32(std::span<const uint8_t> bytes) noexcept {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> Encode(const Hive& hive) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  PutU32(out, kVersion);
  PutU32(out, 0);  // payload length, filled in below
  PutU32(out, 0);  // payload CRC-32, filled in below
  // No root count is written, because there are always three. An empty hive encodes to 20 + 3 * 10
  // = 50 bytes.
  for (const Key& root : hive.roots) EncodeKey(out, root);
  const size_t payload = out.size() - kHeaderBytes;
  const uint32_t crc = Crc32(std::span<const uint8_t>(out).subspan(kHeaderBytes));
  // Offsets 12 and 16 are the two zero fields written above. A payload of 0x1234 bytes puts 34 at
  // 12 and 12 at 13. The checksum covers only the payload, so patching the header does not alter
  // it.
  for (int i = 0; i < 4; ++i) {
    out[12 + static_cast<size_t>(i)] = static_cast<uint8_t>(payload >> (8 * i));
    out[16 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
  }
  return out;
}

const char* DescribeDecodeStatus(DecodeStatus status) noexcept {
  switch (status) {
    case DecodeStatus::kOk:
      return "valid";
    case DecodeStatus::kTruncated:
      return "truncated";
    case DecodeStatus::kBadMagic:
      return "not a registry hive (bad magic)";
    case DecodeStatus::kBadVersion:
      return "unsupported hive version";
    case DecodeStatus::kTooLarge:
      return "hive file too large";
    case DecodeStatus::kBadChecksum:
      return "checksum mismatch";
    case DecodeStatus::kBadLength:
      return "inconsistent record lengths";
    case DecodeStatus::kBadStructure:
      return "invalid key or value record";
    // Reached only by a number outside the enumeration, so the caller gets a text and not null.
    default:
      return "unknown hive status";
  }
}

DecodeStatus Decode(std::span<const uint8_t> file, Hive& out) {
  if (file.size() > kMaxFileBytes) return DecodeStatus::kTooLarge;
  if (file.size() < kHeaderBytes) {
    // A prefix of anything that is not a hive is reported as such.
    if (!file.empty() && std::memcmp(file.data(), kMagic, std::min(file.size(), sizeof kMagic)) != 0) {
      return DecodeStatus::kBadMagic;
    }
    // An empty file or a bare "ZYN" ends here, while "ABC" has already been reported as bad magic.
    return DecodeStatus::kTruncated;
  }
  if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) return DecodeStatus::kBadMagic;
  if (ReadU32(file, 8) != kVersion) return DecodeStatus::kBadVersion;
  const uint32_t payloadBytes = ReadU32(file, 12);
  const size_t actual = file.size() - kHeaderBytes;
  // For a 100-byte file `actual` is 80: a stated 90 means that the end is missing, a stated 70
  // that extra bytes follow.
  if (payloadBytes > actual) return DecodeStatus::kTruncated;
  if (payloadBytes < actual) return DecodeStatus::kBadLength;
  std::span<const uint8_t> payload = file.subspan(kHeaderBytes);
  // A matching checksum shows only that the payload is what was summed, not that its records are
  // valid, so DecodeKey still checks each of them.
  if (Crc32(payload) != ReadU32(file, 16)) return DecodeStatus::kBadChecksum;

  Reader in(payload);
  Hive parsed;
  // The three roots share one Reader, so the position and the unclaimed bytes carry over from one
  // to the next.
  for (Key& root : parsed.roots) {
    DecodeStatus status = DecodeKey(in, 0, root);
    if (status != DecodeStatus::kOk) return status;
  }
  if (in.left() != 0) return DecodeStatus::kBadLength;
  // The only write to `out`, made after the last check, so each earlier return leaves the caller's
  // hive untouched.
  out = std::move(parsed);
  return DecodeStatus::kOk;
}

}  // namespace win::hive
