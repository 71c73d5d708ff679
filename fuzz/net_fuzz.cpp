// Fuzz target of the binary forms of the network address types and of a
// ScheduleEntry stream. The first input byte picks the reader: 0 to 8 the
// value serializer of one address type (in the order of the records), 9 and
// 10 the binary serializer reading a ScheduleEntry in mode 0 and in mode 8
// (no object sizes); the rest is the input.
//
// Checked on every input: an address read that succeeds consumed exactly
// the bytes its value writes back, and its text form parses back to the
// same value; a failed read consumed nothing (one tag byte for an unknown
// tag) and left the value as it was. A ScheduleEntry that reads back writes
// a stream that reads to the same stream again, and destroying it leaves no
// schedule alive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/string.h"
#include "zyn/meta/record.h"
#include "zyn/net/ip_address.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/system_types/schedules.h"
#include "zyn/system_types/system_records.h"
#include "zyn/system_types/type_lists.h"

namespace {

using zyn::result_t;
using zyn::meta::Described;

void Check(bool condition) {
  if (!condition) std::abort();
}

// ---------------------------------------------------------------------------
// Address types.

bool SameBytes(const zyn::vector_t<uint8_t>& a, const uint8_t* b, size_t n) {
  return a.size() == n && (n == 0 || std::memcmp(a.data(), b, n) == 0);
}

zyn::vector_t<uint8_t> Written(const zyn::IValueSerializer& s, const void* value) {
  zyn::vector_t<uint8_t> out;
  Check(s.StoreBinary(nullptr, value, &out) == 0);
  return out;
}

template <typename T, typename Format, typename Parse>
void FuzzAddress(const uint8_t* data, size_t size, Format format, Parse parse) {
  const zyn::IValueSerializer& s = *Described<T>::info.fields[0].valueSerializer;
  T value;
  const zyn::vector_t<uint8_t> before = Written(s, &value);
  void* object = &value;
  zyn::range_t<const uint8_t> in = zyn::make_range(data, size);
  const result_t r = s.RestoreBinary(nullptr, &object, &in);
  const size_t used = static_cast<size_t>(in.begin() - data);
  if (r != 0) {
    Check(used == 0 || (r == zyn::eNotSupported && used == 1));
    Check(SameBytes(Written(s, &value), before.data(), before.size()));
    return;
  }
  Check(SameBytes(Written(s, &value), data, used));

  zyn::string_t text;
  Check(format(value, text) >= 0);
  T parsed;
  Check(parse(zyn::make_range(text.data(), text.size()), parsed) == 0);
  const zyn::vector_t<uint8_t> again = Written(s, &parsed);
  Check(SameBytes(again, data, used));
}

// The tagged types print an empty text for family 0.
template <typename T>
int32_t FormatTagged(const T& v, zyn::string_t& out, int32_t (*v4)(const decltype(T{}.v4) &, zyn::string_t&),
                     int32_t (*v6)(const decltype(T{}.v6) &, zyn::string_t&)) {
  if (v.family == zyn::ip_family::kIpv4) return v4(v.v4, out);
  if (v.family == zyn::ip_family::kIpv6) return v6(v.v6, out);
  out = zyn::string_t();
  return 0;
}

void FuzzAddresses(uint8_t which, const uint8_t* data, size_t size) {
  switch (which) {
    case 0:
      return FuzzAddress<zyn::ipv4_t>(data, size, zyn::FormatIpv4, zyn::ParseIpv4);
    case 1:
      return FuzzAddress<zyn::ipv6_t>(data, size, zyn::FormatIpv6, zyn::ParseIpv6);
    case 2:
      return FuzzAddress<zyn::ip_t>(
          data, size,
          [](const zyn::ip_t& v, zyn::string_t& t) { return FormatTagged(v, t, zyn::FormatIpv4, zyn::FormatIpv6); },
          zyn::ParseIpAddress);
    case 3:
      return FuzzAddress<zyn::ipv4_endpoint_t>(data, size, zyn::FormatIpv4Endpoint, zyn::ParseIpv4Endpoint);
    case 4:
      return FuzzAddress<zyn::ipv6_endpoint_t>(data, size, zyn::FormatIpv6Endpoint, zyn::ParseIpv6Endpoint);
    case 5:
      return FuzzAddress<zyn::ip_endpoint_t>(
          data, size,
          [](const zyn::ip_endpoint_t& v, zyn::string_t& t) {
            return FormatTagged(v, t, zyn::FormatIpv4Endpoint, zyn::FormatIpv6Endpoint);
          },
          zyn::ParseIpEndpoint);
    case 6:
      return FuzzAddress<zyn::ipv4_network_t>(data, size, zyn::FormatIpv4Network, zyn::ParseIpv4Network);
    case 7:
      return FuzzAddress<zyn::ipv6_network_t>(data, size, zyn::FormatIpv6Network, zyn::ParseIpv6Network);
    default:
      return FuzzAddress<zyn::ip_network_t>(
          data, size,
          [](const zyn::ip_network_t& v, zyn::string_t& t) {
            return FormatTagged(v, t, zyn::FormatIpv4Network, zyn::FormatIpv6Network);
          },
          zyn::ParseIpNetwork);
  }
}

// ---------------------------------------------------------------------------
// ScheduleEntry through the binary serializer.

// The system types and the MAC value types.
class Provider final : public zyn::IMetaInfoRegistry {
 public:
  uint32_t AddRef() noexcept override { return 2; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  result_t EnumerateMetaInfo(zyn::vector_t<uint32_t>*) noexcept override { return zyn::eNotImplemented; }
  result_t GetMetaInfo(zyn::types::serid_t serid, const zyn::MetaInfo** out) noexcept override {
    for (const zyn::MetaInfoModuleEntry& e : zyn::SystemTypeList) {
      if (e.serid == serid) return Found(e.info, out);
    }
    for (const zyn::MetaInfoModuleEntry& e : zyn::ScheduleTypeList) {
      if (e.serid == serid) return Found(e.info, out);
    }
    if (serid == Described<zyn::mac48_value_type>::serid) return Found(&Described<zyn::mac48_value_type>::info, out);
    if (serid == Described<zyn::mac64_value_type>::serid) return Found(&Described<zyn::mac64_value_type>::info, out);
    return zyn::eNotFound;
  }
  result_t RegisterMetaInfo(const zyn::MetaInfo*) noexcept override { return zyn::eNotImplemented; }
  result_t UnregisterMetaInfo(zyn::types::serid_t) noexcept override { return zyn::eNotImplemented; }

 private:
  static result_t Found(const zyn::MetaInfo* info, const zyn::MetaInfo** out) {
    *out = info;
    return 0;
  }
};

struct Harness {
  Harness() {
    Check(zyn::BinarySerializer::Create(&locator, &provider, 0, false, nullptr, zyn::IBinarySerializer::uuid,
                                        serializer.VoidRef()) == 0);
  }
  zyn::fuzzing::FuzzLocator locator;
  Provider provider;
  zyn::objptr_t<zyn::IBinarySerializer> serializer;
};

Harness& TheHarness() {
  static Harness* harness = new Harness();  // lives until the process ends
  return *harness;
}

// Reads a ScheduleEntry (created by the serializer); null when the stream
// does not read.
zyn::ScheduleEntry* ReadEntry(const uint8_t* data, size_t size, uint32_t mode) {
  Harness& h = TheHarness();
  zyn::anyptr_t ref(nullptr, &Described<zyn::ScheduleEntry>::info);
  const zyn::range_t<const uint8_t> in = zyn::make_range(data, size);
  uint32_t read = 0;
  if (h.serializer->Deserialize(&in, &ref, &read, mode) != 0) {
    Check(ref.object() == nullptr);
    return nullptr;
  }
  Check(ref.object() != nullptr && ref.meta_info() == &Described<zyn::ScheduleEntry>::info);
  return static_cast<zyn::ScheduleEntry*>(ref.object());
}

void FreeEntry(zyn::ScheduleEntry* entry) {
  Described<zyn::ScheduleEntry>::info.traits->Destroy(entry);
  TheHarness().locator.allocator.Free(entry);
}

std::vector<uint8_t> WriteEntry(const zyn::ScheduleEntry* entry, uint32_t mode) {
  Harness& h = TheHarness();
  zyn::anyptr_t ref(const_cast<zyn::ScheduleEntry*>(entry), &Described<zyn::ScheduleEntry>::info);
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  Check(h.serializer->Serialize(&ref, &h.locator.allocator, &bytes, &size, mode) == 0);
  std::vector<uint8_t> out(bytes, bytes + size);
  h.locator.allocator.Free(bytes);
  return out;
}

// True for ScheduleBase and the records whose base part is ScheduleBase.
bool IsSchedule(const zyn::MetaInfo* type) {
  if (type == nullptr) return false;
  if (type == &Described<zyn::ScheduleBase>::info) return true;
  const zyn::MetaInfoField& first = type->fields[0];
  return !zyn::IsEndRecord(first) && (zyn::EffectiveFlags(first) & zyn::field_flags::kBasePart) != 0 &&
         zyn::NestedRecordOf(first) == &Described<zyn::ScheduleBase>::info;
}

void FuzzScheduleEntry(const uint8_t* data, size_t size, uint32_t mode) {
  const uint32_t schedules = zyn::test_hooks::LiveSchedules();
  zyn::ScheduleEntry* entry = ReadEntry(data, size, mode);
  if (entry == nullptr) {
    Check(zyn::test_hooks::LiveSchedules() == schedules);
    return;
  }
  // A schedule held by the entry is a live schedule of a type derived from
  // ScheduleBase.
  if (!entry->schedule.schedule.empty()) {
    Check(IsSchedule(entry->schedule.schedule.type()));
    Check(zyn::test_hooks::LiveSchedules() == schedules + 1);
  }
  const std::vector<uint8_t> first = WriteEntry(entry, mode);
  FreeEntry(entry);
  Check(zyn::test_hooks::LiveSchedules() == schedules);

  zyn::ScheduleEntry* again = ReadEntry(first.data(), first.size(), mode);
  Check(again != nullptr);
  Check(WriteEntry(again, mode) == first);
  FreeEntry(again);
  Check(zyn::test_hooks::LiveSchedules() == schedules);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 11;
  if (which < 9) {
    FuzzAddresses(which, data + 1, size - 1);
  } else {
    FuzzScheduleEntry(data + 1, size - 1, which == 9 ? 0 : zyn::IBinarySerializer::SerMode_NoObjectSize);
  }
  return 0;
}
