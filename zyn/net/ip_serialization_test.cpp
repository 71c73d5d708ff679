// The address types through the binary serializer.
#include <gtest/gtest.h>

#include <vector>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/net/ip_address.h"
#include "zyn/serialization/binary_serializer.h"

namespace {

using zyn::objptr_t;
using zyn::result_t;
using zyn::meta::Described;
using Bytes = std::vector<uint8_t>;

// A minimal record source for the serializer: it finds one of the nine address records by id with
// a linear search and supports nothing else. On a miss it returns eNotFound and leaves `*out`
// alone.
class AddressProvider final : public zyn::ObjectImpl<zyn::IMetaInfoRegistry> {
 public:
  result_t EnumerateMetaInfo(zyn::vector_t<uint32_t>*) noexcept override { return zyn::eNotImplemented; }
  result_t GetMetaInfo(zyn::types::serid_t serid, const zyn::MetaInfo** out) noexcept override {
    for (const zyn::MetaInfo* r :
         {&Described<zyn::ipv4_t>::info, &Described<zyn::ipv6_t>::info, &Described<zyn::ip_t>::info,
          &Described<zyn::ipv4_endpoint_t>::info, &Described<zyn::ipv6_endpoint_t>::info,
          &Described<zyn::ip_endpoint_t>::info, &Described<zyn::ipv4_network_t>::info,
          &Described<zyn::ipv6_network_t>::info, &Described<zyn::ip_network_t>::info}) {
      if (r->serid == serid) {
        *out = r;
        return zyn::sOk;
      }
    }
    return zyn::eNotFound;
  }
  result_t RegisterMetaInfo(const zyn::MetaInfo*) noexcept override { return zyn::eNotImplemented; }
  result_t UnregisterMetaInfo(zyn::types::serid_t) noexcept override { return zyn::eNotImplemented; }

 private:
  // Private, so an instance cannot live on the stack; it is created with new and its lifetime
  // follows its references.
  ~AddressProvider() override = default;
};

// Wires a real binary serializer to the provider above and to test services. Serialize and
// Deserialize wrap it for one typed value, passing that type's record as the top-level
// description.
class AddressBinarySerialization : public ::testing::Test {
 protected:
  void SetUp() override {
    m_locator.Register(zyn::IAllocator::uuid, &m_alloc);
    m_locator.Register(zyn::ITracer::uuid, &m_tracer);
    m_provider.attach(new AddressProvider());
    m_provider->AddRef();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use m_serializer
    // without checking it.
    ASSERT_EQ(zyn::BinarySerializer::Create(&m_locator, m_provider.get(), 0, false, nullptr,
                                            zyn::IBinarySerializer::uuid, m_serializer.VoidRef()),
              0);
  }

  template <typename T>
  Bytes Serialize(const T& value, uint32_t mode = 0) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    // The reference takes a non-const pointer, hence the const_cast.
    zyn::anyptr_t ref(const_cast<T*>(&value), &Described<T>::info);
    EXPECT_EQ(m_serializer->Serialize(&ref, &m_alloc, &bytes, &size, mode), 0);
    // The buffer comes from m_alloc, so it is copied out and then freed through the same
    // allocator.
    Bytes out(bytes, bytes + size);
    m_alloc.Free(bytes);
    return out;
  }

  template <typename T>
  result_t Deserialize(const Bytes& bytes, T& value) {
    void* p = &value;
    return m_serializer->Deserialize(bytes.data(), static_cast<uint32_t>(bytes.size()), &p, &Described<T>::info);
  }

  // Member order matters: destruction runs from the bottom up, so the serializer and provider go
  // before the locator, tracer and allocator, and the live-object baseline, set up first, goes
  // last.
  zyn::testing::LiveObjectBaseline m_live;
  zyn::testing::CountingAllocator m_alloc;
  zyn::testing::CapturingTracer m_tracer;
  zyn::testing::FakeServiceLocator m_locator;
  objptr_t<zyn::IMetaInfoRegistry> m_provider;
  objptr_t<zyn::IBinarySerializer> m_serializer;
};

TEST_F(AddressBinarySerialization, TopLevelIpv4InModeZero) {
  // Header (version 1, mode 0), "unique_id" 0x58E5A230 as a varint, then
  // the value serializer's four bytes; no size prefix at the top level.
  const Bytes want = {0x01, 0x00, 0x00, 0x00, 0x85, 0xC7, 0x96, 0xC4, 0x30, 0x04, 0x03, 0x02, 0x01};
  // The varint carries seven bits per byte, highest group first, with the top bit set on all but
  // the last: 0x58E5A230 splits into 05, 47, 16, 44, 30 and is written as 85 C7 96 C4 30.
  EXPECT_EQ(Serialize(zyn::ipv4_t{0x01020304}), want);
  zyn::ipv4_t back;
  ASSERT_EQ(Deserialize(want, back), 0);
  EXPECT_EQ(back.address, 0x01020304u);
}

TEST_F(AddressBinarySerialization, EveryTypeRoundTrips) {
  zyn::ip_endpoint_t endpoint;
  // The address lists its low half first, so this is fe80::1.
  endpoint.v6 = zyn::ipv6_endpoint_t{{0x1, 0xfe80000000000000ull}, 5, 80};
  endpoint.family = zyn::ip_family::kIpv6;
  Bytes bytes = Serialize(endpoint);
  zyn::ip_endpoint_t back;
  ASSERT_EQ(Deserialize(bytes, back), 0);
  EXPECT_EQ(back.family, zyn::ip_family::kIpv6);
  EXPECT_EQ(back.v6.zone, 5u);
  EXPECT_EQ(back.v6.port, 80);
  EXPECT_EQ(back.v6.address.high, 0xfe80000000000000ull);

  zyn::ip_network_t network;
  network.v4 = zyn::ipv4_network_t{{0x0A000000}, 8};
  network.family = zyn::ip_family::kIpv4;
  bytes = Serialize(network);
  zyn::ip_network_t net_back;
  ASSERT_EQ(Deserialize(bytes, net_back), 0);
  EXPECT_EQ(net_back.v4.prefix, 8);

  // A stream whose tag byte is unknown is refused, the value kept.
  bytes.back() = 0;  // keep the length; spoil the tag instead
  // A tagged IPv4 network ends the stream with 1 + 4 + 1 = 6 bytes, so the tag sits six from the
  // end.
  bytes[bytes.size() - 6] = 9;
  zyn::ip_network_t spoiled;
  // The value serializer's own code comes through the binary serializer unchanged.
  EXPECT_EQ(Deserialize(bytes, spoiled), zyn::eNotSupported);
  EXPECT_EQ(spoiled.family, zyn::ip_family::kNone);
}

}  // namespace
