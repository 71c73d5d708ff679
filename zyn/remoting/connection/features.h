// zyn/remoting/connection/features.h
//
// The protocol features two ends of an ORPC connection agree on: the list
// (`ProtocolFeatureList`, one byte per feature), its 16-byte wire form
// ("RV", count, {u16 id, u8 value} entries in rising id order), its text
// form for trace lines, and the AND that gives the effective features.
//
//   uint8_t wire[16];
//   size_t n = zyn::remoting::SerializeProtocolFeatureList(zyn::remoting::kAllFeaturesOn, wire, sizeof wire);
//   size_t read = zyn::remoting::DeserializeProtocolFeatureList(&list, &reader);  // 0: not a list
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/trace.h"
#include "zyn/remoting/rope/rope.h"

namespace zyn::remoting {

// zyn::remoting::ProtocolFeatureList: 0 off, anything else on.
struct ProtocolFeatureList {
  uint8_t proxyLoopElimination = 0;    // id 1
  uint8_t transferFileHandles = 0;     // id 2
  uint8_t objectFlagInStubHandle = 0;  // id 3
  uint8_t nullArgumentFlags = 0;       // id 4

  uint8_t& operator[](size_t i) noexcept { return (&proxyLoopElimination)[i]; }
  uint8_t operator[](size_t i) const noexcept { return (&proxyLoopElimination)[i]; }
  friend bool operator==(const ProtocolFeatureList&, const ProtocolFeatureList&) = default;
};
static_assert(sizeof(ProtocolFeatureList) == 4);

inline constexpr size_t kFeatureCount = 4;
inline constexpr size_t kFeatureListWireSize = 16;
inline constexpr ProtocolFeatureList kAllFeaturesOff{};
inline constexpr ProtocolFeatureList kAllFeaturesOn{1, 1, 1, 1};

// zyn::remoting::SerializeProtocolFeatureList()
//
// Writes the 16-byte wire form of `list` (values as 0/1 as they are held)
// and returns 16; 0 when `buffer` is null or `capacity` < 16.
size_t SerializeProtocolFeatureList(const ProtocolFeatureList& list, uint8_t* buffer, size_t capacity) noexcept;

// zyn::remoting::DeserializeProtocolFeatureList()
//
// Reads a list from the reader's position into *out (cleared first): the
// list's size, 3 x count + 4, or 0 when the bytes are not a valid list.
// Unknown ids below a known one are passed over; entries after the last
// known id are left unread (the size still covers them).
size_t DeserializeProtocolFeatureList(ProtocolFeatureList* out, rope_v1::RopeReader* reader) noexcept;

// zyn::remoting::FeatureListText: `stream << FeatureListText{list}` writes
// "{ proxyLoopElimination=1, transferFileHandles=1, objectFlagInStubHandle=1,
// nullArgumentFlags=1 }" (the values as decimal numbers).
struct FeatureListText {
  const ProtocolFeatureList& list;
};
detail::TraceStream& operator<<(detail::TraceStream& out, const FeatureListText& text) noexcept;

// zyn::remoting::EffectiveFeatures(): 1 where both lists are on, else 0.
ProtocolFeatureList EffectiveFeatures(const ProtocolFeatureList& mine, const ProtocolFeatureList& peer) noexcept;

}  // namespace zyn::remoting
