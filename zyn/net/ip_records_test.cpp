/*
 * Checks the value serializers that the address, endpoint and network records publish, in their
 * binary form and their storage text, and then the record descriptors themselves. The helpers
 * fetch a serializer through the record's own field, so what is tested is the object that the
 * descriptor hands out. Binary cases go through CheckBinaryForm, which stores, restores and
 * truncates one value; the refusal helpers feed malformed input and check both the input position
 * and the value afterwards. Storage cases use an in-memory node, compared through its text dump or
 * filled with text to read back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "zyn/meta/ser_value.h"
#include "zyn/net/ip_address.h"
#include "zyn/storage_serialization/testing/memory_storage.h"

namespace {

using zyn::meta::Described;
using zyn::testing::MemoryStorage;
using Bytes = std::vector<uint8_t>;

// Dereferences the field's serializer without a null check; OneValueFieldEach is the test that
// asserts the pointer is set.
template <typename T>
const zyn::IValueSerializer& SerializerOf() {
  return *Described<T>::info.fields[0].valueSerializer;
}

// Builds an address from groups in written order: indexes 0 to 3 go into `high`, later ones into
// `low`, the first of each half in the top 16 bits. Index 5, for example, has i & 3 = 1, so it is
// shifted by 32 into `low`. The groups are OR'ed in, so both halves must start at zero, and a
// ninth group would land on top of the fifth.
zyn::ipv6_t Groups(std::initializer_list<uint16_t> g) {
  zyn::ipv6_t v;
  int i = 0;
  for (uint16_t x : g) {
    (i < 4 ? v.high : v.low) |= static_cast<uint64_t>(x) << (48 - 16 * (i & 3));
    ++i;
  }
  return v;
}

// Returns whatever reached the output even when the result code is not the expected one, because
// EXPECT_EQ records the failure and carries on.
template <typename T>
Bytes StoreBinary(const T& value, zyn::result_t expected = zyn::sOk) {
  zyn::vector_t<uint8_t> out;
  EXPECT_EQ(SerializerOf<T>().StoreBinary(nullptr, &value, &out), expected);
  return Bytes(out.begin(), out.end());
}

// The bytes of `value` must be `want`; reading them back gives a value that
// writes the same bytes and uses them all; every shorter input fails with
// eInvalidSize, consumes nothing and leaves the value as it was.
template <typename T>
void CheckBinaryForm(const T& value, const Bytes& want) {
  EXPECT_EQ(StoreBinary(value), want);

  T back;
  // The serializer receives the address of a pointer that already points at a live object, so the
  // value is restored in place and the checks below can read `back`.
  void* object = &back;
  zyn::range_t<const uint8_t> in = zyn::make_range(want.data(), want.size());
  // Fatal because the truncation loop uses `back` as its reference value. Inside a helper,
  // ASSERT_EQ returns from the helper only; the calling test goes on.
  ASSERT_EQ(SerializerOf<T>().RestoreBinary(nullptr, &object, &in), 0);
  EXPECT_EQ(in.begin(), want.data() + want.size());
  // Comparing stored bytes needs no equality operator on T. For a tagged type it covers the tag
  // and the member that the tag selects.
  EXPECT_EQ(StoreBinary(back), want);

  for (size_t n = 0; n < want.size(); ++n) {
    SCOPED_TRACE(n);
    // The shorter range starts in the same buffer, so comparing its begin pointer with want.data()
    // shows whether anything was consumed.
    zyn::range_t<const uint8_t> shorter = zyn::make_range(want.data(), n);
    T untouched = back;
    void* p = &untouched;
    EXPECT_EQ(SerializerOf<T>().RestoreBinary(nullptr, &p, &shorter), zyn::eInvalidSize);
    EXPECT_EQ(shorter.begin(), want.data());
    EXPECT_EQ(StoreBinary(untouched), want);
  }

  // The legacy slots forward to the same forms.
  zyn::vector_t<uint8_t> legacy;
  // This overload has no leading argument. The matching read takes a pointer and a 32-bit length
  // instead of a range, so it cannot report how much it consumed and only the value is checked.
  EXPECT_EQ(SerializerOf<T>().StoreBinary(&value, &legacy), 0);
  EXPECT_EQ(Bytes(legacy.begin(), legacy.end()), want);
  T legacy_back;
  void* lp = &legacy_back;
  EXPECT_EQ(SerializerOf<T>().RestoreBinary(&lp, want.data(), static_cast<uint32_t>(want.size())), 0);
  EXPECT_EQ(StoreBinary(legacy_back), want);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Groups 1 to 8 give high 0x0001000200030004 and low 0x0005000600070008. Each half is written
// least significant byte first, so the sequence opens with 0x08, the bottom byte of `low`.
const Bytes kV6Bytes = {0x08, 0x00, 0x07, 0x00, 0x06, 0x00, 0x05, 0x00,   // low half: groups 7..4
                        0x04, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00};  // high half: groups 3..0

TEST(AddressBinaryForm, Ipv4) { CheckBinaryForm(zyn::ipv4_t{0x01020304}, {0x04, 0x03, 0x02, 0x01}); }

TEST(AddressBinaryForm, Ipv6IsLowHalfFirst) { CheckBinaryForm(Groups({1, 2, 3, 4, 5, 6, 7, 8}), kV6Bytes); }

// One tag byte comes first, and only the member it selects follows: 1 byte in all for tag 0, 5 for
// tag 4 and 17 for tag 6.
TEST(AddressBinaryForm, IpByTag) {
  {
    SCOPED_TRACE("tag 0");
    CheckBinaryForm(zyn::ip_t{}, {0x00});
  }
  {
    SCOPED_TRACE("tag 4");
    zyn::ip_t v;
    v.v4 = zyn::ipv4_t{0x01020304};
    v.family = zyn::ip_family::kIpv4;
    CheckBinaryForm(v, {0x04, 0x04, 0x03, 0x02, 0x01});
  }
  {
    SCOPED_TRACE("tag 6");
    zyn::ip_t v;
    v.v6 = Groups({1, 2, 3, 4, 5, 6, 7, 8});
    v.family = zyn::ip_family::kIpv6;
    CheckBinaryForm(v, Concat({{0x06}, kV6Bytes}));
  }
}

TEST(AddressBinaryForm, Endpoints) {
  // Port 80 is 0x0050, hence 0x50, 0x00 after the four address bytes.
  CheckBinaryForm(zyn::ipv4_endpoint_t{{0x01020304}, 80}, {0x04, 0x03, 0x02, 0x01, 0x50, 0x00});
  // The port comes before the zone, the reverse of the in-memory order.
  const zyn::ipv6_endpoint_t e6{Groups({1, 2, 3, 4, 5, 6, 7, 8}), 0x0A0B0C0D, 0x1234};
  const Bytes e6_bytes = Concat({kV6Bytes, {0x34, 0x12}, {0x0D, 0x0C, 0x0B, 0x0A}});
  // Guards the hand-built expectation itself: 16 address bytes, 2 for the port and 4 for the zone.
  ASSERT_EQ(e6_bytes.size(), 22u);
  CheckBinaryForm(e6, e6_bytes);

  zyn::ip_endpoint_t tagged;
  CheckBinaryForm(tagged, {0x00});
  tagged.v4 = zyn::ipv4_endpoint_t{{0x01020304}, 80};
  tagged.family = zyn::ip_family::kIpv4;
  CheckBinaryForm(tagged, {0x04, 0x04, 0x03, 0x02, 0x01, 0x50, 0x00});
  // The same object now gives the IPv6 form. `family` decides what is written, so it has to be set
  // together with the member it names.
  tagged.v6 = e6;
  tagged.family = zyn::ip_family::kIpv6;
  CheckBinaryForm(tagged, Concat({{0x06}, e6_bytes}));
}

TEST(AddressBinaryForm, Networks) {
  CheckBinaryForm(zyn::ipv4_network_t{{0x0A000000}, 8}, {0x00, 0x00, 0x00, 0x0A, 0x08});
  // The prefix comes before the zone.
  const zyn::ipv6_network_t n6{Groups({1, 2, 3, 4, 5, 6, 7, 8}), 3, 64};
  // 0x40 is the prefix 64 and the four bytes after it are zone 3, although the initializer above
  // names the zone first. The total is 16 + 1 + 4 = 21.
  const Bytes n6_bytes = Concat({kV6Bytes, {0x40}, {0x03, 0x00, 0x00, 0x00}});
  ASSERT_EQ(n6_bytes.size(), 21u);
  CheckBinaryForm(n6, n6_bytes);

  zyn::ip_network_t tagged;
  CheckBinaryForm(tagged, {0x00});
  tagged.v4 = zyn::ipv4_network_t{{0x0A000000}, 8};
  tagged.family = zyn::ip_family::kIpv4;
  CheckBinaryForm(tagged, {0x04, 0x00, 0x00, 0x00, 0x0A, 0x08});
  tagged.v6 = n6;
  tagged.family = zyn::ip_family::kIpv6;
  CheckBinaryForm(tagged, Concat({{0x06}, n6_bytes}));
}

// An unknown tag byte is consumed and answers eNotSupported; the value stays.
template <typename T>
void CheckUnknownTag(uint8_t tag) {
  // These 24 bytes are more than the longest tagged form needs (1 + 22 for an IPv6 endpoint), so a
  // refusal can only come from the tag and not from the length.
  const Bytes in_bytes = {tag, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
  T v;
  void* p = &v;
  zyn::range_t<const uint8_t> in = zyn::make_range(in_bytes.data(), in_bytes.size());
  EXPECT_EQ(SerializerOf<T>().RestoreBinary(nullptr, &p, &in), zyn::eNotSupported);
  // Differs from the short-input case, where the position does not move at all: here the tag byte
  // has been taken.
  EXPECT_EQ(in.begin(), in_bytes.data() + 1);
  EXPECT_EQ(v.family, zyn::ip_family::kNone);

  // Writing a value whose family is unknown fails the same way and leaves
  // the output as it was.
  v.family = tag;
  zyn::vector_t<uint8_t> out;
  // Three bytes are placed beforehand so that the size check can tell output left alone from
  // output that was cleared or extended.
  out.append_zeros(3);
  EXPECT_EQ(SerializerOf<T>().StoreBinary(nullptr, &v, &out), zyn::eNotSupported);
  EXPECT_EQ(out.size(), 3u);
}

TEST(AddressBinaryForm, UnknownTagsAreRefused) {
  for (uint8_t tag : {1, 5, 7, 0xFF}) {
    // Cast to int so that the trace shows a number; a uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(tag));
    CheckUnknownTag<zyn::ip_t>(tag);
    CheckUnknownTag<zyn::ip_endpoint_t>(tag);
    CheckUnknownTag<zyn::ip_network_t>(tag);
  }
}

TEST(AddressBinaryForm, TaggedShortInputs) {
  const Bytes only_tag = {0x00};
  zyn::ip_t v;
  // Starts with a family other than kNone, so the check below proves that tag 0 overwrites it and
  // does not merely leave a default in place.
  v.family = zyn::ip_family::kIpv4;
  void* p = &v;
  zyn::range_t<const uint8_t> in = zyn::make_range(only_tag.data(), only_tag.size());
  EXPECT_EQ(SerializerOf<zyn::ip_t>().RestoreBinary(nullptr, &p, &in), 0);
  EXPECT_EQ(v.family, zyn::ip_family::kNone);
  EXPECT_TRUE(in.empty());

  // Tag 4 with three address bytes: short, nothing consumed, not even the tag.
  const Bytes short_v4 = {0x04, 1, 2, 3};
  zyn::ip_t w;
  void* pw = &w;
  zyn::range_t<const uint8_t> in2 = zyn::make_range(short_v4.data(), short_v4.size());
  EXPECT_EQ(SerializerOf<zyn::ip_t>().RestoreBinary(nullptr, &pw, &in2), zyn::eInvalidSize);
  EXPECT_EQ(in2.begin(), short_v4.data());
  EXPECT_EQ(w.family, zyn::ip_family::kNone);
}

template <typename T>
void CheckPrefixRefused(const Bytes& bytes) {
  T v;
  // The form before the call is the reference, so the check holds for any T without naming its
  // fields.
  const Bytes before = StoreBinary(v);
  void* p = &v;
  zyn::range_t<const uint8_t> in = zyn::make_range(bytes.data(), bytes.size());
  // The input is complete, so the result is eUnspecified, distinct from the eInvalidSize of a
  // truncated one. Unlike an unknown tag, a bad prefix consumes nothing, not even the tag of a
  // tagged network.
  EXPECT_EQ(SerializerOf<T>().RestoreBinary(nullptr, &p, &in), zyn::eUnspecified);
  EXPECT_EQ(in.begin(), bytes.data());
  EXPECT_EQ(StoreBinary(v), before);
}

TEST(AddressBinaryForm, PrefixLongerThanTheAddressIsRefused) {
  // 33 is one past the IPv4 limit of 32; 129 below is one past the IPv6 limit of 128. The tagged
  // forms apply the same limits.
  CheckPrefixRefused<zyn::ipv4_network_t>({0, 0, 0, 10, 33});
  CheckPrefixRefused<zyn::ipv4_network_t>({0, 0, 0, 10, 0xFF});
  CheckPrefixRefused<zyn::ipv6_network_t>(Concat({kV6Bytes, {129}, {0, 0, 0, 0}}));
  CheckPrefixRefused<zyn::ip_network_t>({4, 0, 0, 0, 10, 33});
  CheckPrefixRefused<zyn::ip_network_t>(Concat({{6}, kV6Bytes, {200}, {0, 0, 0, 0}}));
  // The limits themselves are accepted.
  CheckBinaryForm(zyn::ipv4_network_t{{0}, 32}, {0, 0, 0, 0, 32});
  // The parentheses matter: Bytes(16, 0) is sixteen zero bytes, whereas {128} is a list holding
  // one byte.
  CheckBinaryForm(zyn::ipv6_network_t{{}, 0, 128}, Concat({Bytes(16, 0), {128}, {0, 0, 0, 0}}));
}

// Covers a null value, a null output, a pointer to a null object and a null object argument. The
// input has the four bytes an IPv4 address needs, so length cannot be the cause.
TEST(AddressBinaryForm, NullArgumentsAreRefused) {
  const zyn::IValueSerializer& s = SerializerOf<zyn::ipv4_t>();
  zyn::vector_t<uint8_t> out;
  EXPECT_EQ(s.StoreBinary(nullptr, nullptr, &out), zyn::eInvalidArgument);
  zyn::ipv4_t v;
  EXPECT_EQ(s.StoreBinary(nullptr, &v, nullptr), zyn::eInvalidArgument);
  const uint8_t bytes[4] = {};
  zyn::range_t<const uint8_t> in = zyn::make_range(bytes, 4);
  void* null_object = nullptr;
  EXPECT_EQ(s.RestoreBinary(nullptr, &null_object, &in), zyn::eInvalidArgument);
  EXPECT_EQ(s.RestoreBinary(nullptr, nullptr, &in), zyn::eInvalidArgument);
}

// ---------------------------------------------------------------------------
// Storage form.

template <typename T>
std::string StoreToStorage(const T& value) {
  // A fresh node for each call, so the dump shows only what this value stored.
  zyn::objptr_t<MemoryStorage> node = MemoryStorage::Create();
  EXPECT_EQ(SerializerOf<T>().StoreToStorage(nullptr, &value, node.get()), 0);
  return node->Dump();
}

// Puts the text under "value", the name the storing side uses, and returns the serializer's own
// result so that callers can test failures too. A problem while preparing the node is reported
// separately by the expectation.
template <typename T>
zyn::result_t RestoreFromText(const char* text, T& value) {
  zyn::objptr_t<MemoryStorage> node = MemoryStorage::Create();
  zyn::SerValue v;
  v.MoveIn(zyn::string_t(reinterpret_cast<const char8_t*>(text)));
  EXPECT_EQ(node->SetValue("value", &v, 0), 0);
  void* p = &value;
  return SerializerOf<T>().RestoreFromStorage(nullptr, &p, node.get());
}

TEST(AddressStorageForm, TextUnderValue) {
  zyn::ip_t ip;
  EXPECT_EQ(StoreToStorage(ip), "value = str \"\"\n");
  ip.v6 = Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1});
  ip.family = zyn::ip_family::kIpv6;
  EXPECT_EQ(StoreToStorage(ip), "value = str \"fe80::1\"\n");
  ip.family = 9;  // an unknown family stores an empty text
  // The store still reports success here, whereas the binary form answers eNotSupported for an
  // unknown family.
  EXPECT_EQ(StoreToStorage(ip), "value = str \"\"\n");

  EXPECT_EQ(StoreToStorage(zyn::ipv4_t{0x01020304}), "value = str \"1.2.3.4\"\n");
  EXPECT_EQ(StoreToStorage(zyn::ipv4_endpoint_t{{0x01020304}, 80}), "value = str \"1.2.3.4:80\"\n");
  // The initializer order is address, zone, port: 5 becomes the %5 suffix inside the brackets and
  // 80 follows them.
  EXPECT_EQ(StoreToStorage(zyn::ipv6_endpoint_t{Groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 5, 80}),
            "value = str \"[fe80::1%5]:80\"\n");
  EXPECT_EQ(StoreToStorage(zyn::ipv4_network_t{{0x0A000000}, 8}), "value = str \"10.0.0.0/8\"\n");
  EXPECT_EQ(StoreToStorage(zyn::ipv6_network_t{{}, 0, 0}), "value = str \"::/0\"\n");
  zyn::ip_network_t net;
  net.v4 = zyn::ipv4_network_t{{0xC0A80000}, 16};
  net.family = zyn::ip_family::kIpv4;
  EXPECT_EQ(StoreToStorage(net), "value = str \"192.168.0.0/16\"\n");

  // The legacy slot forwards to the same form.
  zyn::objptr_t<MemoryStorage> node = MemoryStorage::Create();
  const zyn::ipv4_t v{0x7F000001};
  EXPECT_EQ(SerializerOf<zyn::ipv4_t>().StoreToStorage(&v, node.get()), 0);
  EXPECT_EQ(node->Dump(), "value = str \"127.0.0.1\"\n");
}

TEST(AddressStorageForm, ReadsTheTextBack) {
  zyn::ipv4_t v4;
  EXPECT_EQ(RestoreFromText("1.2.3.4:80", v4), 0);  // the port is dropped
  EXPECT_EQ(v4.address, 0x01020304u);
  zyn::ipv6_t v6;
  EXPECT_EQ(RestoreFromText("[::1]:80", v6), 0);
  EXPECT_EQ(v6.low, 1u);
  zyn::ip_endpoint_t ep;
  EXPECT_EQ(RestoreFromText("[fe80::1%5]:80", ep), 0);
  EXPECT_EQ(ep.family, zyn::ip_family::kIpv6);
  EXPECT_EQ(ep.v6.zone, 5u);
  EXPECT_EQ(ep.v6.port, 80);
  EXPECT_EQ(RestoreFromText("", ep), 0);
  EXPECT_EQ(ep.family, zyn::ip_family::kNone);
  zyn::ip_network_t net;
  EXPECT_EQ(RestoreFromText("::/64", net), 0);
  EXPECT_EQ(net.family, zyn::ip_family::kIpv6);
  EXPECT_EQ(net.v6.prefix, 64);
}

TEST(AddressStorageForm, FailuresLeaveTheValue) {
  zyn::ipv4_endpoint_t v{{0x01020304}, 80};
  // 99999 does not fit a 16-bit port. The address part is well formed, yet neither it nor the port
  // may change, so nothing is assigned until the whole text has been accepted.
  EXPECT_EQ(RestoreFromText("1.2.3.4:99999", v), zyn::eUnspecified);
  EXPECT_EQ(v.address.address, 0x01020304u);
  EXPECT_EQ(v.port, 80);

  zyn::objptr_t<MemoryStorage> empty = MemoryStorage::Create();
  void* p = &v;
  // A node without a "value" entry gives eFileNotFound; the node below has the entry but holds an
  // integer, which gives eInvalidType.
  EXPECT_EQ(SerializerOf<zyn::ipv4_endpoint_t>().RestoreFromStorage(nullptr, &p, empty.get()), zyn::eFileNotFound);

  zyn::objptr_t<MemoryStorage> wrong = MemoryStorage::Create();
  zyn::SerValue number;
  number.Set<zyn::ser_kind::kUInt32>(5);
  ASSERT_EQ(wrong->SetValue("value", &number, 0), 0);
  EXPECT_EQ(SerializerOf<zyn::ipv4_endpoint_t>().RestoreFromStorage(nullptr, &p, wrong.get()), zyn::eInvalidType);
  EXPECT_EQ(v.port, 80);
}

// ---------------------------------------------------------------------------
// Records.

struct RecordCase {
  const zyn::MetaInfo* info;
  const char* name;
  // Written out as a literal because the id is part of serialized streams: a changed id would no
  // longer match data already written.
  uint32_t serid;
  uint64_t size;
};

TEST(AddressRecords, OneValueFieldEach) {
  const RecordCase cases[] = {
      {&Described<zyn::ipv4_t>::info, "ipv4_t", 0x58E5A230, sizeof(zyn::ipv4_t)},
      {&Described<zyn::ipv6_t>::info, "ipv6_t", 0x5B61765E, sizeof(zyn::ipv6_t)},
      {&Described<zyn::ip_t>::info, "ip_t", 0xB1550054, sizeof(zyn::ip_t)},
      {&Described<zyn::ipv4_endpoint_t>::info, "ipv4_endpoint_t", 0xFADBE59C, sizeof(zyn::ipv4_endpoint_t)},
      {&Described<zyn::ipv6_endpoint_t>::info, "ipv6_endpoint_t", 0x16E07B03, sizeof(zyn::ipv6_endpoint_t)},
      {&Described<zyn::ip_endpoint_t>::info, "ip_endpoint_t", 0x0202D02F, sizeof(zyn::ip_endpoint_t)},
      {&Described<zyn::ipv4_network_t>::info, "ipv4_network_t", 0x2549B7ED, sizeof(zyn::ipv4_network_t)},
      {&Described<zyn::ipv6_network_t>::info, "ipv6_network_t", 0x7D250E2C, sizeof(zyn::ipv6_network_t)},
      {&Described<zyn::ip_network_t>::info, "ip_network_t", 0x9ED26D30, sizeof(zyn::ip_network_t)},
  };
  // Shared by all the cases; the zero live-block count after the loop shows that each created
  // object was given back.
  zyn::testing::CountingAllocator alloc;
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.info->serid, c.serid);
    EXPECT_STREQ(c.info->name, c.name);
    EXPECT_EQ(c.info->size, c.size);
    const zyn::MetaInfoField& f = c.info->fields[0];
    // The single field carries the record's own id as its type, so the record describes itself as
    // one value handled by the serializer.
    EXPECT_EQ(f.type, c.serid);
    EXPECT_STREQ(f.name, "");
    EXPECT_EQ(f.flags, 0x60010000u);
    EXPECT_EQ(f.offset, 0u);
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.storageArgument, 0u);
    ASSERT_NE(f.valueSerializer, nullptr);
    EXPECT_EQ(f.valueSerializer->GetVersion(), 2u);
    const zyn::MetaInfoFieldExt* ext = zyn::ExtendedDescriptor(f);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->layoutVersion, 2u);
    EXPECT_EQ(ext->flags, 0x60010000u);
    // The real size is found here; the basic field descriptor above reports 0.
    EXPECT_EQ(ext->size, c.size);
    EXPECT_EQ(ext->arrayAccessor, nullptr);
    EXPECT_EQ(ext->valueTraits, nullptr);
    ASSERT_NE(ext->metaInfo, nullptr);
    // The slot itself exists, but the pointer stored in it is null, which is why two levels are
    // checked.
    EXPECT_EQ(*ext->metaInfo, nullptr);  // found by serid, never through the field
    EXPECT_EQ(zyn::NestedRecordOf(f), nullptr);
    EXPECT_TRUE(zyn::IsEndRecord(c.info->fields[1]));

    // Created zero-filled through the allocator.
    void* object = c.info->traits->Create(nullptr, &alloc);
    ASSERT_NE(object, nullptr);
    // c.size comes from sizeof, so the comparison covers padding bytes as well as members.
    const std::vector<uint8_t> zero(c.size, 0);
    EXPECT_EQ(std::memcmp(object, zero.data(), c.size), 0);
    // Destroying the object and returning its memory are separate steps, and the memory goes back
    // to the allocator that was passed to Create.
    c.info->traits->Destroy(object);
    alloc.Free(object);
  }
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

}  // namespace
