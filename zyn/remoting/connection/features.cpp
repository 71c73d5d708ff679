// zyn/remoting/connection/features.cpp
#include "zyn/remoting/connection/features.h"

#include <cstring>

namespace zyn::remoting {
namespace {

// Converts a feature list to its wire bytes and back, prints it, and combines two lists, all
// driven by one constant table that ties a wire id to a byte offset in the list and a printed
// name. Writing emits one entry per table row. Reading merges the table with the incoming entries,
// both in rising id order, so a peer that knows fewer or more features can still be understood. No
// state is kept between calls.
struct FeatureRow {
  uint16_t id;
  uint8_t index;
  const char* name;
};
// Ascending ids: the writer, the reader and the comparison walk it in order.
constexpr FeatureRow kFeatureTable[kFeatureCount] = {{1, 0, "proxyLoopElimination"},
                                                     {2, 1, "transferFileHandles"},
                                                     {3, 2, "objectFlagInStubHandle"},
                                                     {4, 3, "nullArgumentFlags"}};

// The comparison is strict, so a repeated id counts as disorder just like a falling one.
constexpr bool TableAscending() {
  for (size_t i = 1; i < kFeatureCount; ++i) {
    if (kFeatureTable[i].id <= kFeatureTable[i - 1].id) return false;
  }
  return true;
}

}  // namespace

size_t SerializeProtocolFeatureList(const ProtocolFeatureList& list, uint8_t* buffer, size_t capacity) noexcept {
  // The required 16 bytes are 4 of head plus 3 for each of the 4 rows, so this single test covers
  // the writes below.
  if (buffer == nullptr || capacity < kFeatureListWireSize || !TableAscending()) return 0;
  buffer[0] = 'R';
  buffer[1] = 'V';
  const uint16_t count = kFeatureCount;
  std::memcpy(buffer + 2, &count, 2);
  uint8_t* p = buffer + 4;
  for (const FeatureRow& row : kFeatureTable) {
    // Entries start at offsets 4, 7, 10 and 13, so the id may be unaligned and is copied bytewise,
    // in the machine's own byte order as the reader expects.
    std::memcpy(p, &row.id, 2);
    p[2] = list[row.index];
    p += 3;
  }
  return kFeatureListWireSize;
}

size_t DeserializeProtocolFeatureList(ProtocolFeatureList* out, rope_v1::RopeReader* reader) noexcept {
  if (out == nullptr || reader == nullptr) return 0;
  *out = kAllFeaturesOff;
  const uint64_t available = reader->Remaining();
  if (available < 4) return 0;
  uint8_t head[4];
  uint32_t done = 0;
  if (ZYN_FAILED(reader->Read(head, 4, &done)) || done != 4) return 0;
  if (head[0] != 'R' || head[1] != 'V') return 0;
  uint16_t count = 0;
  std::memcpy(&count, head + 2, 2);
  // Widened to 64 bits before multiplying; the largest count, 65535, gives 196609. A list cut
  // short is refused here, before an entry is read.
  const uint64_t size = 3ull * count + 4;
  if (available < size) return 0;
  auto readU16 = [&](uint16_t* v) { return ZYN_SUCCEEDED(reader->Read(v, 2, &done)) && done == 2; };
  auto readU8 = [&](uint8_t* v) { return ZYN_SUCCEEDED(reader->Read(v, 1, &done)) && done == 1; };
  uint16_t prev = 0;
  uint32_t n = count;
  for (const FeatureRow& row : kFeatureTable) {
    while (n > 0) {
      uint16_t id = 0;
      if (!readU16(&id)) return 0;
      // With entries 1 and 3, row 2 reads id 3, steps back two bytes and stays off, then row 3
      // reads the same id and stores its value. n and prev are left alone, so the second read
      // still passes the order check.
      if (id > row.id) {
        // Not this row's entry: it stays off; the id is read again for the next row.
        if (ZYN_FAILED(reader->Seek(reader->Position() - 2))) return 0;
        break;
      }
      // Refuses repeated and falling ids. As prev starts at 0, an id of 0 is refused too.
      if (id <= prev) return 0;
      --n;
      prev = id;
      uint8_t value = 0;
      if (!readU8(&value)) return 0;
      if (id == row.id) {
        (*out)[row.index] = value;
        break;
      }
      // An unknown id below this row's: its value is dropped.
    }
    if (n == 0) break;
  }
  return static_cast<size_t>(size);
}

detail::TraceStream& operator<<(detail::TraceStream& out, const FeatureListText& text) noexcept {
  out << "{";
  for (size_t i = 0; i < kFeatureCount; ++i) {
    out << (i == 0 ? " " : ", ") << kFeatureTable[i].name << "=" << static_cast<unsigned int>(text.list[i]);
  }
  return out << " }";
}

ProtocolFeatureList EffectiveFeatures(const ProtocolFeatureList& mine, const ProtocolFeatureList& peer) noexcept {
  ProtocolFeatureList effective;
  for (const FeatureRow& row : kFeatureTable) {
    // Any nonzero byte counts as on, so 1 and 2 give 1; a bitwise AND of the two would give 0.
    effective[row.index] = (mine[row.index] != 0 && peer[row.index] != 0) ? 1 : 0;
  }
  return effective;
}

}  // namespace zyn::remoting
