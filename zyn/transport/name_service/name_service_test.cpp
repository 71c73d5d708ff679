// Tests of the framework's name service: the record scheme (byte vectors
// recomputed here), publishing and finding names, the pid-request message,
// and process records verified across processes (a forged record in a
// second process is unmasked, one that never answers is cancelled).
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/rpc/rpc.h"
#include "testing/peer/peer_process.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/transport/name_service/common_data.h"
#include "zyn/transport/name_service/name_resolver.h"
#include "zyn/transport/name_service/records.h"

namespace zyn::name_service {
namespace {

using ::testing::HasSubstr;

// FNV-1a 64 folded, written out again from its definition.
uint32_t ReferenceFold(const std::string& bytes) {
  // The constants are in decimal here and in hex in FoldedFnv1a64, and the two share no code, so a
  // mistyped constant on either side shows up as a mismatch.
  uint64_t h = 14695981039346656037ull;
  // Reading as unsigned char matters: a signed char of 0x80 or above would be sign-extended and
  // flip the upper bits of h.
  for (unsigned char c : bytes) {
    h = (h ^ c) * 1099511628211ull;
  }
  // For empty input h is still the offset basis, so the fold is 0xCBF29CE4 ^ 0x84222325 =
  // 0x4FD0BFC1, the value the first test expects.
  return static_cast<uint32_t>((h >> 32) ^ (h & 0xFFFFFFFFull));
}

// The engine is shared by the resolvers of a test, and resolver methods may run on several
// threads, so each draw happens under the lock.
result_t DrawForTest(uint64_t* out) noexcept {
  static std::mt19937_64 engine{std::random_device{}()};
  static std::mutex lock;
  std::lock_guard<std::mutex> held(lock);
  // A drawn zero is thrown away, so a resolver never gets 0 as its universal value or as a request
  // key.
  do {
    *out = engine();
  } while (*out == 0);
  return sOk;
}

// The identifier is 16 consecutive bytes from the seed: 1 gives 1 to 16, 9 gives 9 to 24. Equal
// seeds mean the same product, so resolvers made with the same seed can find each other.
transport::TransportSettings Settings(uint8_t seed) {
  transport::TransportSettings s;
  for (int i = 0; i < 16; ++i) s.productId[i] = static_cast<uint8_t>(seed + i);
  return s;
}

TEST(NameServiceRecords, FoldedHashAndInterfaceIdLayout) {
  EXPECT_EQ(FoldedFnv1a64(""), 0x4FD0BFC1u);
  EXPECT_EQ(ReferenceFold(""), 0x4FD0BFC1u);
  // The names run from one byte to 300, so a length limit or a cut-off in the hash would be
  // noticed.
  for (const std::string& name : std::vector<std::string>{"a", "abc", "product_root", "4242", std::string(300, 'x')}) {
    SCOPED_TRACE(name.substr(0, 20));
    EXPECT_EQ(FoldedFnv1a64(name), ReferenceFold(name));
    win::RPC_SYNTAX_IDENTIFIER id{};
    ASSERT_EQ(MakeInterfaceId(kEndpointIfaceFixedName, name, 0x11223344u, 0x7F00AA550000ull, &id, nullptr), sOk);
    const uint32_t f = ReferenceFold(name);
    EXPECT_EQ(id.SyntaxGUID.Data1, 0x11223344u);
    // The folded name hash is split with its low half in Data2 and its high half in Data3;
    // swapping them would make publisher and searcher disagree.
    EXPECT_EQ(id.SyntaxGUID.Data2, f & 0xFFFFu);
    EXPECT_EQ(id.SyntaxGUID.Data3, f >> 16);
    EXPECT_EQ(std::memcmp(id.SyntaxGUID.Data4, "ZYNREPTS", 8), 0);
    std::string module_bytes;
    // The module value is hashed as eight bytes, lowest first: 0x7F00AA550000 becomes 00 00 55 AA
    // 00 7F 00 00.
    for (int i = 0; i < 8; ++i) module_bytes.push_back(static_cast<char>(0x7F00AA550000ull >> (8 * i)));
    const uint32_t v = static_cast<uint32_t>(::getpid()) ^ ReferenceFold(module_bytes);
    EXPECT_EQ(id.SyntaxVersion.MajorVersion, v >> 16);
    EXPECT_EQ(id.SyntaxVersion.MinorVersion, v & 0xFFFFu);
  }
  testing::CapturingTracer tracer;
  win::RPC_SYNTAX_IDENTIFIER id{};
  // An empty name is refused before anything is written to the identifier, and ElementsAre also
  // requires that exactly one line is traced for it.
  EXPECT_EQ(MakeInterfaceId(kProcessIfaceFixedName, "", 1, 0, &id, &tracer), eInvalidArgument);
  EXPECT_THAT(tracer.lines(), ::testing::ElementsAre(HasSubstr("rmt\tName resolution: publishing empty name (")));
  EXPECT_EQ(FormatPid(4242), "4242");
  EXPECT_EQ(FormatPid(7), "7");
}

// Pid and instance id are stored lowest byte first around the four-letter tag. Each byte of the
// sample values is different, so a swapped or shifted byte changes the comparison.
TEST(NameServiceRecords, ObjectUuidBytes) {
  const win::UUID u = MakeObjectUuid(0x01020304u, 0x1122334455667788ull);
  uint8_t bytes[16];
  UuidToBytes(u, bytes);
  const uint8_t expected[16] = {0x04, 0x03, 0x02, 0x01, 'Z',  'Y',  'N',  'R',
                                0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(bytes, expected, 16), 0);
  uint32_t pid = 0;
  uint64_t instance = 0;
  ASSERT_TRUE(ReadObjectUuid(u, &pid, &instance));
  EXPECT_EQ(pid, 0x01020304u);
  EXPECT_EQ(instance, 0x1122334455667788ull);
  // One changed tag letter must make the whole identifier foreign, although its pid and instance
  // bytes are still valid.
  bytes[5] = 'X';
  EXPECT_FALSE(ReadObjectUuid(UuidFromBytes(bytes), &pid, &instance));
  // The universal value is padded to 16 upper-case hex digits, while the number after the colon is
  // plain decimal.
  EXPECT_EQ(UniversalEndpointName("ZYNRUniversal#", 0xABCull, 12), "ZYNRUniversal#0000000000000ABC:12");
}

// The layout has no padding: marker at 0, versions at 4 and 6, universal value at 8, key at 16 and
// product id at 24, which makes 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes.
TEST(NameServiceRecords, PidRequestMessage) {
  PidRequestMessage m;
  m.major = 0x0102;
  m.minor = 0x0304;
  m.universal = 0x1112131415161718ull;
  m.key = 0x2122232425262728ull;
  m.productShortId = 0x31323334u;
  uint8_t bytes[28];
  WritePidRequestMessage(m, kPidRequestMessageSize, bytes);
  const uint8_t expected[28] = {1,    0,    0,    0,    0x02, 0x01, 0x04, 0x03, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13,
                                0x12, 0x11, 0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31};
  EXPECT_EQ(std::memcmp(bytes, expected, 28), 0);
  struct Case {
    const char* what;
    size_t size;
    uint32_t marker;
    win::RPC_STATUS status;
  } cases[] = {
      {"whole", 28, 1, 0},
      {"one byte short", 27, 1, kRaiseBadMessage},
      {"marker 0", 28, 0, kRaiseBadMessage},
      {"shorter than the marker", 3, 1, kRaiseNoMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t copy[28];
    std::memcpy(copy, bytes, 28);
    // The marker's other three bytes are already zero, so changing the first byte sets the whole
    // marker.
    copy[0] = static_cast<uint8_t>(c.marker);
    PidRequestMessage out;
    // The status depends on how far parsing gets: with 3 bytes the marker itself cannot be read,
    // which counts as no message, while 27 bytes or a wrong marker make a bad message.
    ASSERT_EQ(ParsePidRequestMessage(copy, c.size, kPidRequestMessageSize, &out), c.status);
    if (c.status == 0) {
      EXPECT_EQ(out.key, m.key);
      EXPECT_EQ(out.universal, m.universal);
      EXPECT_EQ(out.productShortId, m.productShortId);
      EXPECT_EQ(out.major, m.major);
    }
  }
  PidRequestMessage out;
  // A null buffer counts as no message even when the stated size is right.
  EXPECT_EQ(ParsePidRequestMessage(nullptr, 28, kPidRequestMessageSize, &out), kRaiseNoMessage);
}

class NameServiceTest : public testing::RuntimeRootTest {
 protected:
  void TearDown() override {
    // Listening belongs to the whole process and not to one resolver, so it is stopped here,
    // before the base fixture clears up.
    win::RpcMgmtStopServerListening(nullptr);
    testing::RuntimeRootTest::TearDown();
  }
  objptr_t<INameResolver> Create(uint64_t instance, uint8_t product = 1) {
    objptr_t<INameResolver> r;
    // ASSERT_EQ cannot be used in a function that returns a value, so callers check the returned
    // pointer themselves before using it.
    EXPECT_EQ(CreateNameResolver(r.Ref(), &m_tracer, Settings(product), instance, &DrawForTest), sOk);
    return r;
  }
  bool Traced(const std::string& text) {
    for (const std::string& line : m_tracer.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Whether `text` is traced within a bounded wait: the cancel thread writes
  // its line after it has cancelled, so it may come after the call returned.
  bool TracedSoon(const std::string& text) {
    // The limit is 1000 rounds of 10 ms, about ten seconds; a line that is already there returns
    // at once.
    for (int i = 0; i < 1000; ++i) {
      if (Traced(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The resolvers are locals of the test bodies and go before the fixture does, so the tracer
  // outlives them. Its lines pile up over a whole test.
  testing::CapturingTracer m_tracer;
  const uint64_t m_pid = static_cast<uint64_t>(::getpid());
};

TEST_F(NameServiceTest, PublishesAndFindsNames) {
  objptr_t<INameResolver> a = Create(0xA1);
  objptr_t<INameResolver> b = Create(0xB2);
  objptr_t<INameResolver> other = Create(0xC3, 9);  // another product's settings
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ(a->RegisterEndpointName("product_root"), sOk);
  EXPECT_EQ(a->RegisterEndpointName("product_root"), sOk);  // once only
  EXPECT_TRUE(Traced("endpoint name already registered"));
  EXPECT_EQ(b->RegisterEndpointName("product_root"), sOk);
  // This name differs in the case of one letter; the search below must still count two records, so
  // names are compared with case.
  EXPECT_EQ(b->RegisterEndpointName("product_rooT"), sOk);
  EXPECT_EQ(a->RegisterEndpointName(""), eInvalidArgument);
  EXPECT_EQ(a->RegisterEndpointName(nullptr), eInvalidArgument);
  EXPECT_EQ(a->UnregisterEndpointName("never_published"), sFalse);

  vector_t<transport::NamingServiceEndpoint> found;
  const char name[] = "product_root";
  // The range leaves out the terminating zero, which would otherwise be hashed as part of the
  // name.
  transport::LpcEndpoint byName{0, make_range(name, name + sizeof name - 1)};
  ASSERT_EQ(a->FindEndpointsByName(&byName, &found), sOk);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].remotePid + found[1].remotePid, 2 * m_pid);
  // The order of the results is not fixed, so sum and xor are compared: 0xA1 ^ 0xB2 is 0x13
  // whichever comes first.
  EXPECT_EQ(found[0].instanceId ^ found[1].instanceId, 0xA1u ^ 0xB2u);
  ASSERT_EQ(other->FindEndpointsByName(&byName, &found), sOk);
  EXPECT_EQ(found.size(), 0u);  // a different product identifier never matches
  byName.remotePid = m_pid + 1;
  ASSERT_EQ(a->FindEndpointsByName(&byName, &found), sOk);
  EXPECT_EQ(found.size(), 0u);

  // Both resolvers published this name from one process. Withdrawing the record of a must leave
  // the one of b findable.
  EXPECT_EQ(a->UnregisterEndpointName("product_root"), sOk);
  byName.remotePid = 0;
  ASSERT_EQ(b->FindEndpointsByName(&byName, &found), sOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instanceId, 0xB2u);

  objptr_t<IRpcNameService> rpc;
  ASSERT_EQ(a->QueryInterface(IRpcNameService::uuid, reinterpret_cast<void**>(rpc.Ref())), sOk);
  std::deque<RpcEndpointEntry> entries;
  // Pid 0 and an empty name leave nothing to search by. The refused call adds no entry, which the
  // count after the next call relies on because entries are appended.
  EXPECT_EQ(rpc->EnumTransportEndpoints(0, "", 0, &entries), eInvalidArgument);
  EXPECT_TRUE(Traced("Cannot search without both pid and ednpoint name"));
  ASSERT_EQ(rpc->EnumTransportEndpoints(0, "product_root", 0, &entries), sOk);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].binding, HasSubstr("ZYNRUniversal#"));
  EXPECT_NE(entries[0].handle, nullptr);
  void* none = nullptr;
  EXPECT_EQ(a->QueryInterface(0x12345678u, &none), eNoInterface);
}

TEST_F(NameServiceTest, PidRequestTable) {
  const PidRequestScheme& scheme = FrameworkPidScheme();
  EXPECT_EQ(CommonData::RegisterPidRequest(scheme, 5), eNotInitialized);  // no shared data yet
  EXPECT_EQ(CommonData::GetPidRequest(scheme, 5), 0u);
  // No method of a is called; it is there because creating it sets up the shared data that holds
  // the request table.
  objptr_t<INameResolver> a = Create(0xA1);
  ASSERT_TRUE(a);
  EXPECT_EQ(CommonData::RegisterPidRequest(scheme, 5), sOk);
  EXPECT_EQ(CommonData::RegisterPidRequest(scheme, 5), eAlreadyExists);  // the caller draws another key
  EXPECT_EQ(CommonData::RegisterPidRequest(scheme, 3), sOk);
  // The 77 stands in the place of the answering process's id, filed under the key 5.
  EXPECT_EQ(CommonData::FillPidRequest(scheme, 5, 77), sOk);
  EXPECT_EQ(CommonData::GetPidRequest(scheme, 3), 0u);  // never answered
  // Fetching an answer also removes the request, so the second get yields 0 and a fill that
  // arrives later finds no entry.
  EXPECT_EQ(CommonData::GetPidRequest(scheme, 5), 77u);
  EXPECT_EQ(CommonData::GetPidRequest(scheme, 5), 0u);
  EXPECT_TRUE(Traced("rmt\tName resolution: pid request wasn't found on get ("));
  EXPECT_EQ(CommonData::FillPidRequest(scheme, 5, 77), eNotFound);  // a late answer
  EXPECT_TRUE(Traced("rmt\tName resolution: pid request wasn't found on fill ("));
}

TEST_F(NameServiceTest, OwnProcessRecordsVerifyByRoundTrip) {
  objptr_t<INameResolver> a = Create(0xA1);
  objptr_t<INameResolver> b = Create(0xB2);
  ASSERT_TRUE(a && b);
  vector_t<transport::NamingServiceEndpoint> found;
  transport::NamingServiceEndpoint one{m_pid, 0xB2};
  ASSERT_EQ(a->FindEndpointsByInstance(&one, &found), sOk);  // a single record is verified too
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instanceId, 0xB2u);
  // The trace shows that the round trip took place; the result alone could not tell a verified
  // record from one accepted unchecked.
  EXPECT_TRUE(Traced("has been verified successfully and belongs to process " + std::to_string(m_pid)));
  transport::NamingServiceEndpoint any{m_pid, transport::kAnyInstance};
  ASSERT_EQ(a->FindEndpointsByInstance(&any, &found), sOk);
  EXPECT_EQ(found.size(), 2u);
  b = nullptr;  // withdraws its process record
  ASSERT_EQ(a->FindEndpointsByInstance(&any, &found), sOk);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instanceId, 0xA1u);
  transport::NamingServiceEndpoint gone{m_pid, 0xB2};
  // An empty search gives sOk, unlike eNotFound, which means that records were there but none
  // could be verified.
  ASSERT_EQ(a->FindEndpointsByInstance(&gone, &found), sOk);  // nothing found is no failure
  EXPECT_EQ(found.size(), 0u);
}

// A second process forges process records that claim this process.
class ForgedRecordTest : public NameServiceTest {
 protected:
  void Forge(uint64_t instance, const char* mode) { Forge(m_peer, instance, mode); }
  void Forge(testing::PeerProcess& peer, uint64_t instance, const char* mode) {
    // The numbers travel as decimal text, so 0xA1 is sent as 161. The product id must come from
    // seed 1, the default of Create, or the search would pass over the forged record.
    const std::string reply = peer.Call("ns-forge " + std::to_string(m_pid) + " " + std::to_string(instance) + " " +
                                        std::to_string(ProductShortId(Settings(1))) + " " + mode);
    // A failed ASSERT here leaves this helper but not the test that called it.
    ASSERT_EQ(reply, "ok 0");
  }
  testing::PeerProcess m_peer;
};

TEST_F(ForgedRecordTest, OnlyTheRealRecordIsReturned) {
  objptr_t<INameResolver> a = Create(0xA1);
  ASSERT_TRUE(a);
  ASSERT_TRUE(m_peer.Start());
  // The forged record claims both the pid and the instance of a, so the two differ just in the
  // process that really published them.
  Forge(0xA1, "answer");
  const std::string fake =
      "is fake and belongs to process " + std::to_string(m_peer.pid()) + " instead of " + std::to_string(m_pid);
  for (const uint64_t instance : {uint64_t{0xA1}, transport::kAnyInstance}) {
    SCOPED_TRACE(instance);
    vector_t<transport::NamingServiceEndpoint> found;
    transport::NamingServiceEndpoint wanted{m_pid, instance};
    ASSERT_EQ(a->FindEndpointsByInstance(&wanted, &found), sOk);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].remotePid, m_pid);
    EXPECT_EQ(found[0].instanceId, 0xA1u);
  }
  EXPECT_TRUE(Traced(fake));  // the search without an instance verified the forged one
}

// Only a forged record of an instance: the search fails, whether the forger
// answers (and is unmasked) or never calls back (and is cancelled).
TEST_F(ForgedRecordTest, OnlyFakeRecordsAreAFailure) {
  objptr_t<INameResolver> a = Create(0xA1);
  ASSERT_TRUE(a);
  struct Case {
    const char* mode;
    uint64_t instance;
    std::string traced;  // the peer's pid follows
  } cases[] = {
      {"answer", 0xF0, "is fake and belongs to process "},
      {"silent", 0xF1, "cannot verify endpoint pid (" + std::to_string(win::RPC_S_CALL_CANCELLED) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testing::PeerProcess peer;  // one forger per case: each registers the same interface
    ASSERT_TRUE(peer.Start());
    Forge(peer, c.instance, c.mode);
    vector_t<transport::NamingServiceEndpoint> found;
    // The instances 0xF0 and 0xF1 differ from the 0xA1 of a, so no genuine record can satisfy the
    // search.
    transport::NamingServiceEndpoint wanted{m_pid, c.instance};
    EXPECT_EQ(a->FindEndpointsByInstance(&wanted, &found), eNotFound);
    EXPECT_EQ(found.size(), 0u);
    // In the answer case the expected text ends with the forger's pid; the silent case has no
    // answering process to name and is matched by its status code.
    EXPECT_TRUE(Traced(c.mode == std::string("answer") ? c.traced + std::to_string(peer.pid()) : c.traced));
  }
  EXPECT_TRUE(TracedSoon("cancel pid request"));
}

}  // namespace
}  // namespace zyn::name_service
