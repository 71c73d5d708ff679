// Memory taken by decoding a hive, measured by counting every operator new of
// this test binary: the decoded tree stays within the stated bound per byte
// of file, also for files whose counts claim far more records than they hold.
#include <malloc.h>

// The replaced operators pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/registry/hive.h"

namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace win::hive {
namespace {

// The bytes taken at the high point of decoding `file`, above what was live
// before.
size_t DecodePeak(const std::vector<uint8_t>& file, DecodeStatus expected) {
  Hive out;
  const size_t before = g_live.load();
  g_peak.store(before);
  EXPECT_EQ(Decode(file, out), expected);
  return g_peak.load() - before;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
}

std::vector<uint8_t> WithHeader(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> file = {'Z', 'Y', 'N', 'H', 'I', 'V', 'E', 0};
  PutU32(file, kVersion);
  PutU32(file, static_cast<uint32_t>(payload.size()));
  PutU32(file, Crc32(payload));
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

TEST(HiveMemory, ManySmallValuesStayWithinTheBound) {
  // Just past a power of two, where a vector grown by doubling holds twice
  // the room it needs while it moves.
  Hive hive;
  Key& root = hive.root(Root::kLocalMachine);
  const size_t count = (size_t{1} << 16) + 1;
  for (size_t i = 0; i < count; ++i) {
    const char16_t name[] = {static_cast<char16_t>(u'A' + i % 26), static_cast<char16_t>(0x100 + i / 26)};
    root.values.push_back(Value{std::u16string(name, 2), 4, {}});
  }
  const std::vector<uint8_t> file = Encode(hive);
  const size_t peak = DecodePeak(file, DecodeStatus::kOk);
  EXPECT_LE(peak, kMaxDecodeBytesPerFileByte * file.size()) << "file " << file.size() << " bytes";
}

TEST(HiveMemory, ManySmallKeysStayWithinTheBound) {
  Hive hive;
  Key& root = hive.root(Root::kCurrentUser);
  const size_t count = (size_t{1} << 15) + 1;
  std::vector<std::u16string> names;
  for (size_t i = 0; i < count; ++i) names.push_back(std::u16string(1, static_cast<char16_t>(0x4E00 + i)));
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return CompareNames(a, b) < 0; });
  for (const std::u16string& n : names) root.subkeys.push_back(Key{n, {}, {}});
  const std::vector<uint8_t> file = Encode(hive);
  const size_t peak = DecodePeak(file, DecodeStatus::kOk);
  EXPECT_LE(peak, kMaxDecodeBytesPerFileByte * file.size()) << "file " << file.size() << " bytes";
}

TEST(HiveMemory, NestedClaimsBeyondTheFileAreRefusedBeforeReserving) {
  // A chain of keys, each claiming as many sub-keys and values as the rest of
  // the file could hold on its own. Reserved level by level, the claims would
  // add up to hundreds of times the file.
  std::vector<uint8_t> payload;
  PutU16(payload, 0);  // HKLM root
  PutU32(payload, 0);
  const size_t depth = 400;
  const uint32_t claim = 400000;
  PutU32(payload, claim);
  for (size_t d = 0; d < depth; ++d) {
    PutU16(payload, 1);
    PutU16(payload, 'k');
    PutU32(payload, 0);
    PutU32(payload, claim);
  }
  payload.resize(payload.size() + size_t{claim} * 12, 0);
  const std::vector<uint8_t> file = WithHeader(payload);
  const size_t peak = DecodePeak(file, DecodeStatus::kBadLength);
  EXPECT_LE(peak, kMaxDecodeBytesPerFileByte * file.size()) << "file " << file.size() << " bytes";
}

}  // namespace
}  // namespace win::hive
