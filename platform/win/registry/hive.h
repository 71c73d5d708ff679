// platform/win/registry/hive.h
//
// The registry stand-in's in-memory tree (`win::hive::Hive`: three root keys,
// each a tree of `Key`s holding typed `Value`s) and its file codec: `Encode`
// writes the one versioned binary file that every process of the machine reads,
// `Decode` refuses a damaged file as a whole and never yields part of one.
//
//   std::vector<uint8_t> bytes = win::hive::Encode(hive);
//   win::hive::Hive back;
//   if (win::hive::Decode(bytes, back) != win::hive::DecodeStatus::kOk) { ... }
//
// File layout (all integers little-endian):
//   header, 20 bytes: magic "ZYNHIVE\0" (5A 59 4E 48 49 56 45 00), u32 version
//     (1), u32 payload length, u32 CRC-32 (IEEE, reflected 0xEDB88320) of the
//     payload;
//   payload: the root keys of HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and
//     HKEY_CLASSES_ROOT, in that order, each a key record:
//       u16 name length in UTF-16 units, the name (empty for a root),
//       u32 value count, then per value: u16 name length, the name, u32 type,
//         u32 data length in bytes, the data bytes exactly as written;
//       u32 sub-key count, then the sub-key records, recursively.
// Sub-keys are stored in ascending case-insensitive order; values in the order
// they were first written. A file is accepted only in exactly this canonical
// form, so decoding and re-encoding gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace win::hive {

// Limits: a key name (one path component) holds at most 255 units, a value
// name at most 16383, a value at most 1 MiB of data, a path at most 512 levels
// below its root, and the whole file at most 64 MiB. The registry functions
// refuse anything larger with ERROR_INVALID_PARAMETER (file size: with
// ERROR_NO_SYSTEM_RESOURCES); `Decode` refuses a file that breaks a limit.
inline constexpr size_t kMaxKeyNameUnits = 255;
inline constexpr size_t kMaxValueNameUnits = 16383;
inline constexpr size_t kMaxValueBytes = size_t{1} << 20;
inline constexpr size_t kMaxDepth = 512;
inline constexpr size_t kMaxFileBytes = size_t{64} << 20;

inline constexpr size_t kHeaderBytes = 20;
inline constexpr uint32_t kVersion = 1;

// Which of the three stored trees a root handle names.
enum class Root : uint32_t { kLocalMachine = 0, kCurrentUser = 1, kClassesRoot = 2 };
inline constexpr size_t kRootCount = 3;

// One typed value; `data` is kept exactly as the writer passed it (strings are
// UTF-16 LE with whatever terminators the writer included).
struct Value {
  std::u16string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// One key. `name` keeps the case it was created with; look-ups ignore case.
struct Key {
  std::u16string name;
  std::vector<Value> values;  // in the order first written
  std::vector<Key> subkeys;   // ascending by CompareNames

  // Key::FindSubkey() / Key::FindValue()
  //
  // The sub-key or value whose name equals `name` without regard to case, or
  // null. The pointer is valid until the key's containers change.
  Key* FindSubkey(std::u16string_view name);
  const Key* FindSubkey(std::u16string_view name) const;
  Value* FindValue(std::u16string_view name);
  const Value* FindValue(std::u16string_view name) const;

  // Key::AddSubkey()
  //
  // Inserts a new, empty sub-key named `name` at its sorted place and returns
  // it. The caller has made sure no sub-key of that name exists.
  Key& AddSubkey(std::u16string_view name);

  // Key::RemoveSubkey() / Key::RemoveValue()
  //
  // Removes the named entry; false when there is none.
  bool RemoveSubkey(std::u16string_view name);
  bool RemoveValue(std::u16string_view name);
};

struct Hive {
  Key roots[kRootCount];

  Key& root(Root r) { return roots[static_cast<size_t>(r)]; }
  const Key& root(Root r) const { return roots[static_cast<size_t>(r)]; }
};

// FoldCase()
//
// The unit that name comparison uses: ASCII and Latin-1 letters folded to
// upper case (U+00FF to U+0178); every other unit compares as it is.
char16_t FoldCase(char16_t c) noexcept;

// CompareNames()
//
// Orders names unit by unit after FoldCase: negative, 0 or positive.
int CompareNames(std::u16string_view a, std::u16string_view b) noexcept;

inline bool NamesEqual(std::u16string_view a, std::u16string_view b) noexcept {
  return a.size() == b.size() && CompareNames(a, b) == 0;
}

// Crc32()
//
// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320, initial and final
// value 0xFFFFFFFF) of `bytes`; "123456789" gives 0xCBF43926.
uint32_t Crc32(std::span<const uint8_t> bytes) noexcept;

// Encode()
//
// The whole file for `hive`, header included. The hive must keep the limits
// above (the registry functions enforce them); throws std::bad_alloc.
std::vector<uint8_t> Encode(const Hive& hive);

// Why `Decode` refused a file. Each value names the first check that failed.
enum class DecodeStatus : uint32_t {
  kOk = 0,
  kTruncated,     // shorter than its header or than the header's payload length
  kBadMagic,      // does not start with "ZYNHIVE\0"
  kBadVersion,    // a version this code does not read
  kTooLarge,      // larger than kMaxFileBytes
  kBadChecksum,   // payload does not match the header's CRC-32
  kBadLength,     // a record runs past the payload, or bytes follow the last root
  kBadStructure,  // a name, order, duplicate, depth or size breaks the rules above
};

// DescribeDecodeStatus()
//
// A short English text for a status, for diagnostics ("checksum mismatch").
const char* DescribeDecodeStatus(DecodeStatus status) noexcept;

// Decode()
//
// Parses a whole file into `out`. On any status but kOk `out` is left as it
// was: a damaged file is never half-read. Bounded: every vector is reserved
// once from the count the file states, after checking that the file can hold
// that many records, so the decoded tree takes at most kMaxDecodeBytesPerFileByte
// bytes of memory per byte of file (a 10-byte value record becomes a 64-byte
// `Value`, a 12-byte key record an 80-byte `Key`; names and data take about
// what they take in the file); recursion is bounded by kMaxDepth. Throws
// std::bad_alloc.
inline constexpr size_t kMaxDecodeBytesPerFileByte = 8;
[[nodiscard]] DecodeStatus Decode(std::span<const uint8_t> file, Hive& out);

}  // namespace win::hive
