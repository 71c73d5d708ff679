// The socket road's described records: defaults, the TcpBindingInfo
// accessor, and round trips through the binary serializer.
#include <gtest/gtest.h>

#include <vector>

#include "testing/allocators.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/transport/socket/socket_info.h"
#include "zyn/transport/socket_server/orpc_server.h"

namespace zyn::socket_server {
namespace {

using meta::Described;
using Bytes = std::vector<uint8_t>;

// Checks that the records of the socket road keep their values through the binary serializer and
// that their descriptions give the right defaults. The fixture puts an allocator and a tracer into
// a fake locator and creates one serializer over a registry that finds records by serid in a fixed
// list. The round-trip test sends a value through Serialize into a byte vector and through
// Deserialize into a second, default-made value, then compares fields. The other two tests work
// directly on a record's traits and on the vector accessor, without the serializer.
class Records final : public ObjectImpl<IMetaInfoRegistry> {
 public:
  result_t EnumerateMetaInfo(vector_t<uint32_t>*) noexcept override { return eNotImplemented; }
  // A linear search by serid. On a miss `out` stays unwritten and eNotFound is returned, so a new
  // record type has to be added to this list before it can be looked up here.
  result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept override {
    for (const MetaInfo* r :
         {&Described<sockets::TransportConnectionInfo>::info, &Described<sockets::TcpTransportConnectionInfo>::info,
          &Described<sockets::UdsTransportConnectionInfo>::info, &Described<TcpBindingInfo>::info,
          &Described<TransportServerInfo>::info, &Described<TcpTransportServerInfo>::info,
          &Described<UdsTransportServerInfo>::info, &Described<ThreadBasedORPCServerFactorySettings>::info}) {
      if (r->serid == serid) {
        *out = r;
        return sOk;
      }
    }
    return eNotFound;
  }
  result_t RegisterMetaInfo(const MetaInfo*) noexcept override { return eNotImplemented; }
  result_t UnregisterMetaInfo(types::serid_t) noexcept override { return eNotImplemented; }
};

class SocketRecords : public ::testing::Test {
 protected:
  // The locator is filled first because the serializer's creation is handed that locator. ASSERT
  // stops the test at this point, since the helpers below use m_serializer without a null check.
  void SetUp() override {
    m_locator.Register(IAllocator::uuid, &m_alloc);
    m_locator.Register(ITracer::uuid, &m_tracer);
    m_records.reset(new Records());
    ASSERT_EQ(BinarySerializer::Create(&m_locator, m_records.get(), 0, false, nullptr, IBinarySerializer::uuid,
                                       m_serializer.VoidRef()),
              sOk);
  }
  // Copies the serializer's output into a vector the test owns. The const_cast only satisfies
  // anyptr_t, which takes a mutable pointer.
  template <typename T>
  Bytes Serialize(const T& value) {
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    anyptr_t ref(const_cast<T*>(&value), &Described<T>::info);
    // EXPECT rather than ASSERT: the ASSERT macros return without a value, which a function
    // returning Bytes cannot do.
    EXPECT_EQ(m_serializer->Serialize(&ref, &m_alloc, &bytes, &size, 0), sOk);
    Bytes out(bytes, bytes + size);
    // The serializer was given m_alloc for its output buffer, so the buffer goes back to the same
    // allocator once it is copied.
    m_alloc.Free(bytes);
    return out;
  }
  template <typename T>
  result_t Deserialize(const Bytes& bytes, T& value) {
    // The serializer takes the address of a pointer. It starts out aimed at the caller's object,
    // and the tests read the result from that object, not from `p`.
    void* p = &value;
    return m_serializer->Deserialize(bytes.data(), static_cast<uint32_t>(bytes.size()), &p, &Described<T>::info);
  }

  // Declared before the locator and the serializer: members are destroyed in reverse order, so the
  // allocator and the tracer outlive what was created with them.
  zyn::testing::CountingAllocator m_alloc;
  zyn::testing::CapturingTracer m_tracer;
  zyn::testing::FakeServiceLocator m_locator;
  objptr_t<IMetaInfoRegistry> m_records;
  objptr_t<IBinarySerializer> m_serializer;
};

TEST_F(SocketRecords, FactorySettingsDefaultThroughTheTraits) {
  const MetaInfo& info = Described<ThreadBasedORPCServerFactorySettings>::info;
  EXPECT_EQ(info.serid, 0xAC96E8FAu);
  // Raw storage with the record's alignment, so that the defaults seen below come from the traits'
  // Construct and not from a C++ initialiser in the test.
  alignas(ThreadBasedORPCServerFactorySettings) uint8_t block[sizeof(ThreadBasedORPCServerFactorySettings)];
  info.traits->Construct(block, nullptr);
  const auto* s = reinterpret_cast<const ThreadBasedORPCServerFactorySettings*>(block);
  EXPECT_EQ(s->maxProcessorThreads, 8u);
  EXPECT_EQ(s->maxRequestQueueLength, 10000u);
  EXPECT_FALSE(s->limitPerServer);
  // The block is a plain byte array, so no destructor runs for the record by itself.
  info.traits->Destroy(block);
}

TEST_F(SocketRecords, BindingInfoAccessor) {
  vector_t<TcpBindingInfo> v;
  v.push_back(TcpBindingInfo{string_t(u8"127.0.0.1"), 80});
  v.push_back(TcpBindingInfo{string_t(u8"::1"), 81});
  uint32_t count = 0, size = 0;
  void* item = nullptr;
  const MetaInfo* type = nullptr;
  EXPECT_EQ(kTcpBindingInfoAccessor.GetCount(&v, &count), sOk);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(kTcpBindingInfoAccessor.GetItemSize(&size), sOk);
  EXPECT_EQ(size, sizeof(TcpBindingInfo));
  // Indexes start at 0: with two elements, index 1 is the "::1" entry with port 81, and index 2
  // equals the size and is refused.
  EXPECT_EQ(kTcpBindingInfoAccessor.GetItem(&v, 1, &item), sOk);
  EXPECT_EQ(static_cast<TcpBindingInfo*>(item)->portNumber, 81);
  EXPECT_EQ(kTcpBindingInfoAccessor.GetItem(&v, 2, &item), eInvalidArgument);
  EXPECT_EQ(kTcpBindingInfoAccessor.GetItemMetaInfo(&type), sOk);
  EXPECT_EQ(type, &Described<TcpBindingInfo>::info);
  // Growing from 2 to 3 has to append a default element: port 0 and an empty address.
  EXPECT_EQ(kTcpBindingInfoAccessor.Resize(&v, 3), sOk);
  EXPECT_EQ(v[2].portNumber, 0);
  EXPECT_TRUE(v[2].address.empty());
  EXPECT_EQ(kTcpBindingInfoAccessor.Resize(nullptr, 1), eInvalidArgument);
}

TEST_F(SocketRecords, ServerAndConnectionInfoRoundTrip) {
  TcpTransportServerInfo server;
  server.bindingInfo.push_back(TcpBindingInfo{string_t(u8"127.0.0.1"), 4000});
  // The address travels as plain text, so the "%5" suffix has to come back unchanged too.
  server.bindingInfo.push_back(TcpBindingInfo{string_t(u8"fe80::1%5"), 4001});
  TcpTransportServerInfo serverBack;
  ASSERT_EQ(Deserialize(Serialize(server), serverBack), sOk);
  ASSERT_EQ(serverBack.bindingInfo.size(), 2u);
  EXPECT_EQ(serverBack.bindingInfo[1].address.view(), server.bindingInfo[1].address.view());
  EXPECT_EQ(serverBack.bindingInfo[1].portNumber, 4001);

  sockets::TcpTransportConnectionInfo connection;
  connection.localAddress = string_t(u8"127.0.0.1");
  connection.localPort = 1;
  connection.remoteAddress = string_t(u8"127.0.0.2");
  connection.remotePort = 2;
  sockets::TcpTransportConnectionInfo connectionBack;
  ASSERT_EQ(Deserialize(Serialize(connection), connectionBack), sOk);
  EXPECT_EQ(connectionBack.remoteAddress.view(), connection.remoteAddress.view());
  EXPECT_EQ(connectionBack.localPort, 1);
  EXPECT_EQ(connectionBack.remotePort, 2);
  // The derived records begin with their base's part.
  EXPECT_EQ(Described<sockets::TcpTransportConnectionInfo>::info.fields[0].type, 0xE9DF2714u);
  EXPECT_EQ(Described<TcpTransportServerInfo>::info.fields[0].type, 0x5C125650u);

  UdsTransportServerInfo uds;
  uds.path = string_t(u8"/run/x");
  UdsTransportServerInfo udsBack;
  ASSERT_EQ(Deserialize(Serialize(uds), udsBack), sOk);
  EXPECT_EQ(udsBack.path.view(), uds.path.view());
}

}  // namespace
}  // namespace zyn::socket_server
