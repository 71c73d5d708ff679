// Tests of the legacy name service: its values (recomputed here), the
// 24-byte pid-request message, the owner pid of a named object read as a
// whole number and verified, the shared tables within one process, and a
// well-known object forged by a second process.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win/rpc/rpc.h"
#include "testing/peer/peer_process.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/legacy/name_service/name_service.h"
#include "zyn/transport/name_service/common_data.h"
#include "zyn/transport/name_service/records.h"

namespace zyn::legacy {
namespace {

namespace ns = zyn::name_service;
using ::testing::HasSubstr;

// 64-bit FNV-1a, then the high and low 32-bit halves are XORed into one 32-bit value. It is
// written out here so the expected numbers don't come from the code under test. For "abc" the hash
// is 0xE71FA2190541574B, which folds to 0xE25EF552.
uint32_t ReferenceFold(const std::string& bytes) {
  uint64_t h = 14695981039346656037ull;
  // The unsigned char matters: a signed char of 0x80 or above would sign-extend and flip the upper
  // 56 bits of h in the XOR.
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return static_cast<uint32_t>((h >> 32) ^ (h & 0xFFFFFFFFull));
}

// Bitwise form of the CRC: each byte enters at the low end and is shifted out over eight rounds,
// with the polynomial applied when a 1 drops off. The register starts at 0 and is returned
// uninverted, so the result differs from the common CRC-32, which starts at all ones and inverts
// at the end.
uint32_t ReferenceCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// Mixes the top 20 bits of the folded hash with its low 16 and lifts small results, so the value
// lies in 0x8000 to 0xFFFFF. For "abc", h is 0xE25EF552, and 0xE25EF ^ 0xF552 gives 0xED0BD, which
// needs no lift.
uint32_t ReferencePropertyValue(const std::string& name) {
  const uint32_t h = ReferenceFold(name);
  uint32_t v = ((h >> 12) ^ (h & 0xFFFF)) & 0xFFFFF;
  return v < 0x8000 ? v + 0x8000 : v;
}

const uint8_t kIdentifier[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

TEST(LegacyNameServiceValues, HashesCrcAndPropertyIds) {
  EXPECT_EQ(ns::FoldedFnv1a64(""), 0x4FD0BFC1u);
  struct Case {
    const char* name;
    uint32_t value;
  } cases[] = {{"DV_REMOTE_MANAGER_PROP", 0xC0476}, {"cpnDRAVEL_REMOTE_API", 0x407B0}, {"abc", 0xED0BD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference is held to the fixed number before the real function is, so a failure shows
    // which of the two computations moved.
    EXPECT_EQ(ReferencePropertyValue(c.name), c.value);
    EXPECT_EQ(PropertyValue(c.name), c.value);
    EXPECT_EQ(PropertyId(c.value, 0), c.value);
    // A nonzero type also brings in the 0x50000000 bits, which type 0 leaves out. For "abc" the
    // result is 0x503ED0BD.
    EXPECT_EQ(PropertyId(c.value, 0x00300000u), c.value | 0x00300000u | 0x50000000u);
  }
  EXPECT_EQ(LegacyCrc32(kIdentifier, 16), ReferenceCrc(kIdentifier, 16));
  // The identifier's CRC is process-wide state, so it has to be set before the interface id is
  // built, or Data1 below would not match.
  SetLegacyInstanceIdentifier(kIdentifier);
  EXPECT_EQ(LegacyIdentifierCrc(), ReferenceCrc(kIdentifier, 16));
  win::RPC_SYNTAX_IDENTIFIER id{};
  ASSERT_EQ(MakeLegacyInterfaceId(kObjectKindKey, "abc", 0, &id, nullptr), sOk);
  EXPECT_EQ(id.SyntaxGUID.Data1, ReferenceCrc(kIdentifier, 16));
  // Data2 holds the low half of the name's folded hash, 0xF552 for "abc".
  EXPECT_EQ(id.SyntaxGUID.Data2, ReferenceFold("abc") & 0xFFFF);
  // Data4 has exactly eight bytes, so the kind key is compared without its terminator.
  EXPECT_EQ(std::memcmp(id.SyntaxGUID.Data4, "QDVROBJS", 8), 0);
  testing::CapturingTracer tracer;
  EXPECT_EQ(MakeLegacyInterfaceId(kObjectKindKey, "", 0, &id, &tracer), eInvalidArgument);
  EXPECT_THAT(tracer.lines(), ::testing::ElementsAre(HasSubstr("publishing object with empty name")));
}

TEST(LegacyNameServiceValues, PidRequestMessageIs24Bytes) {
  ns::PidRequestMessage m;
  m.key = 0x0807060504030201ull;
  m.universal = 0x1111;
  // Four bytes longer than the message and zeroed, so that a nonzero byte written just past the 24
  // shows up.
  uint8_t bytes[28] = {};
  ns::WritePidRequestMessage(m, ns::kLegacyPidRequestMessageSize, bytes);
  EXPECT_EQ(bytes[24], 0);  // no product field
  ns::PidRequestMessage out;
  EXPECT_EQ(ns::ParsePidRequestMessage(bytes, 24, LegacyPidScheme().messageSize, &out), 0u);
  EXPECT_EQ(out.key, m.key);
  // One byte short of the scheme's message size is refused with a raise code; 0 is the success
  // value.
  EXPECT_EQ(ns::ParsePidRequestMessage(bytes, 23, LegacyPidScheme().messageSize, &out), ns::kRaiseBadMessage);
  EXPECT_EQ(LegacyPidScheme().duplicateKey, eAlreadyDone);
}

TEST(LegacyNameServiceValues, OwnerPidIsAWholeDecimalNumber) {
  // In these literals "\\:" is one backslash and a colon, the escaped form inside a string
  // binding. The universal names carry 16 characters after '#', so skipping 13 still lands before
  // the colon, while "01]" is too short for the skip. 99999999999 is all digits but exceeds the
  // 32-bit maximum of 4294967295.
  struct Case {
    const char* binding;
    bool ok;
    uint32_t pid;
  } cases[] = {
      {"ncalrpc:[DVRNameService\\:4242]", true, 4242},
      {"ncalrpc:[DVRNameService\\:4242x]", false, 0},
      {"ncalrpc:[DVRNameService\\:-1]", false, 0},
      {"ncalrpc:[DVRNameService\\:]", false, 0},
      {"ncalrpc:[DVRNameService\\:0]", false, 0},
      {"ncalrpc:[DVRNameService\\:99999999999]", false, 0},
      {"ncalrpc:[DVRUniversal#0123456789ABCDEF\\:77]", true, 77},
      {"ncalrpc:[DVRUniversal#0123456789ABCDEF\\:77 ]", false, 0},
      {"ncalrpc:[DVRUniversal#01]", false, 0},
      {"ncalrpc:[ZYNRUniversal#0123456789ABCDEF\\:77]", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding);
    uint32_t pid = 0;
    EXPECT_EQ(ParseOwnerPid(c.binding, &pid), c.ok);
    // The output is compared only on success; what a refused binding leaves in pid is not part of
    // the check.
    if (c.ok) {
      EXPECT_EQ(pid, c.pid);
    }
  }
}

// Gives each test the runtime root, a known identifier and tables that are not yet initialised. A
// test calls Init on the tables it needs; TearDown withdraws them all before the server stops and
// the runtime root goes away.
class LegacyNameServiceTest : public testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    testing::RuntimeRootTest::SetUp();
    // Must precede any Init, because the first one publishes this process's record and Data1 of
    // that record comes from this identifier.
    SetLegacyInstanceIdentifier(kIdentifier);
  }
  void TearDown() override {
    // Runs on tables a test never initialised too, and the destructors call Deinit again later, so
    // Deinit has to tolerate both.
    m_objects.Deinit();
    m_properties.Deinit();
    m_processes.Deinit();
    win::RpcMgmtStopServerListening(nullptr);
    testing::RuntimeRootTest::TearDown();
  }
  // Substring search over the lines captured so far in the test, so a match can stem from an
  // earlier call.
  bool Traced(const std::string& text) {
    for (const std::string& line : m_tracer.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Publishes an object record by hand on a binding the test names.
  void PublishByHand(const std::string& name, const std::string& endpoint) {
    // Uses the same interface id as a real registration, so a search by name meets this record
    // too; only the endpoint is the caller's choice. A failed ASSERT leaves just this helper, and
    // the calling test goes on.
    win::RPC_SYNTAX_IDENTIFIER id{};
    ASSERT_EQ(MakeLegacyInterfaceId(kObjectKindKey, name, 0, &id, nullptr), sOk);
    const win::RPC_SERVER_INTERFACE iface = ns::MakeServerInterface(id, nullptr);
    char* text = nullptr;
    ASSERT_EQ(win::RpcStringBindingComposeA(nullptr, "ncalrpc", nullptr, endpoint.c_str(), nullptr, &text), 0u);
    win::RPC_BINDING_VECTOR bindings{1, {nullptr}};
    ASSERT_EQ(win::RpcBindingFromStringBindingA(text, &bindings.BindingH[0]), 0u);
    win::RpcStringFreeA(&text);
    win::UUID object = MakeLegacyObjectUuid(0x77, 0x88);
    win::UUID_VECTOR objects{1, {&object}};
    EXPECT_EQ(win::RpcEpRegisterA(&iface, &bindings, &objects, name.c_str()), 0u);
    // Frees only the local handle. The mapper keeps the record, which the later search relies on.
    win::RpcBindingFree(&bindings.BindingH[0]);
  }
  // Declared ahead of the tables because members are destroyed in reverse order, so the tracer
  // outlives the tables that hold it.
  testing::CapturingTracer m_tracer;
  NamedObjectTable m_objects;
  PropertyTable m_properties;
  ProcessTable m_processes;
  const uint32_t m_pid = static_cast<uint32_t>(::getpid());
  // The pid fills the upper 32 bits: pid 4242 (0x1092) gives 0x0000109200005A5A. Widening to 64
  // bits comes first, since shifting a 32-bit value by 32 is undefined.
  const uint64_t m_instance = (uint64_t{static_cast<uint32_t>(::getpid())} << 32) | 0x5A5A;
};

TEST_F(LegacyNameServiceTest, TablesBeforeInitAreRefused) {
  uint32_t id = 0;
  EXPECT_EQ(m_properties.FindProperty(&id, "abc", 0), eNotInitialized);
  std::vector<NamedObjectTable::Found> found;
  EXPECT_EQ(m_objects.EnumNamedObjects("x", 0, 8, &found), eNotInitialized);
}

TEST_F(LegacyNameServiceTest, NamedObjectsAreFoundOnlyFromOwnersThatAnswerForThemselves) {
  ASSERT_EQ(m_objects.Init(m_instance, &m_tracer), sOk);
  EXPECT_EQ(m_objects.RegisterNamedObject("qh_loader_remote_object", 0x1234), sOk);
  // Repeating the same name and handle succeeds and only leaves a trace line.
  EXPECT_EQ(m_objects.RegisterNamedObject("qh_loader_remote_object", 0x1234), sOk);
  EXPECT_TRUE(Traced("object already registered"));
  PublishByHand("qh_loader_remote_object", "DVRNameService:4242x");
  PublishByHand("qh_loader_remote_object", "DVRNameService:4242");  // a claim nobody answers for
  std::vector<NamedObjectTable::Found> found;
  // The two records made by hand drop out at different stages: "4242x" fails to parse as a pid,
  // while 4242 parses but fails the round trip.
  ASSERT_EQ(m_objects.EnumNamedObjects("qh_loader_remote_object", 0, 16, &found), sOk);
  ASSERT_EQ(found.size(), 2u);  // this process's record on each of its two endpoints
  for (const auto& f : found) {
    EXPECT_EQ(f.pid, m_pid);
    EXPECT_EQ(f.handle, 0x1234u);
    EXPECT_EQ(f.instance, m_instance);
  }
  EXPECT_TRUE(Traced("!cannot retrieve PID - skipped"));
  EXPECT_TRUE(Traced("cannot verify endpoint pid"));
  // A filter that matches nothing still gives sOk, and the two earlier results are gone from the
  // vector.
  ASSERT_EQ(m_objects.EnumNamedObjects("qh_loader_remote_object", m_pid + 1, 16, &found), sOk);
  EXPECT_EQ(found.size(), 0u);
  EXPECT_EQ(m_objects.ClearProcessRecords(m_pid + 1), eUnexpected);
  EXPECT_EQ(m_objects.ClearProcessRecords(m_pid), sOk);
  // Clearing also empties the table's own list of handles, so there is nothing left to unregister.
  EXPECT_EQ(m_objects.UnregisterNamedObject(0x1234), eNotFound);
  ASSERT_EQ(m_objects.EnumNamedObjects("qh_loader_remote_object", 0, 16, &found), sOk);
  EXPECT_EQ(found.size(), 0u);
}

TEST_F(LegacyNameServiceTest, PropertiesAndProcesses) {
  ASSERT_EQ(m_properties.Init(m_instance, &m_tracer), sOk);
  ASSERT_EQ(m_processes.Init(m_instance, &m_tracer), sOk);
  uint32_t id = 0;
  ASSERT_EQ(m_properties.RegisterProperty(&id, "abc", 0), sOk);
  EXPECT_EQ(id, 0xED0BDu);
  uint32_t length = 0;
  char small[3];
  // The type bits in the id are ignored in the lookup. "abc" needs four bytes with its terminator,
  // so three are too few, yet length still reports the size needed.
  EXPECT_EQ(m_properties.FindPropertyById(0xED0BD | 0x50300000u, &length, small, sizeof small), eBufferTooSmall);
  EXPECT_EQ(length, 4u);
  char buffer[8];
  ASSERT_EQ(m_properties.FindPropertyById(0xED0BD, &length, buffer, sizeof buffer), sOk);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(m_properties.FindProperty(&id, "never_registered", 0), eNotFound);

  std::string endpoint;
  ASSERT_EQ(m_processes.EnumProcessEndpoints(m_pid, 0, &endpoint), sOk);  // one record, verified
  EXPECT_THAT(endpoint, HasSubstr("DVRUniversal#"));
  EXPECT_THAT(endpoint, HasSubstr(":" + std::to_string(m_pid)));
  // The pid matches, but a nonzero instance id has to match as well; the 0 above accepted any.
  EXPECT_EQ(m_processes.EnumProcessEndpoints(m_pid, m_instance + 1, &endpoint), eNotFound);
}

TEST_F(LegacyNameServiceTest, RunningProductsAreListedOncePerIdentifier) {
  // Not a fixture member, so TearDown doesn't cover it; should an ASSERT return early, its
  // destructor still calls Deinit before TearDown runs.
  RunningProductTable products;
  ASSERT_EQ(products.Init(m_instance, &m_tracer), sOk);
  const uint8_t first[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t second[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(products.RegisterRunningProduct(first, u"Product One"), sOk);
  EXPECT_EQ(products.RegisterRunningProduct(second, u"Product Two"), sOk);
  EXPECT_EQ(products.RegisterRunningProduct(first, u"Product One Renamed"), sOk);
  std::vector<RunningProductTable::Product> list;
  ASSERT_EQ(products.EnumRunningProducts(&list), sOk);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& p : list) {
    if (std::memcmp(p.id, first, 16) == 0) {
      // Both registrations of this identifier collapse into one entry that keeps the last name met
      // in the walk, so either name is accepted.
      EXPECT_TRUE(p.name == u"Product One" || p.name == u"Product One Renamed");
    } else {
      EXPECT_EQ(std::memcmp(p.id, second, 16), 0);
      EXPECT_EQ(p.name, u"Product Two");
    }
  }
  products.Deinit();
}

TEST_F(LegacyNameServiceTest, ProcessEndpointOfAnotherProcessIsRefusedWithoutAMapperCall) {
  // Initialising first puts this process's own record in the mapper before the first count is
  // taken.
  ASSERT_EQ(m_processes.Init(m_instance, &m_tracer), sOk);
  ns::CommonData* data = NameServiceData::Acquire(m_instance, &m_tracer);
  ASSERT_NE(data, nullptr);
  auto records = [&] {
    size_t n = 0;
    // Walks the whole mapper without a filter; the callback counts a record and returns true to go
    // on.
    EXPECT_EQ(ns::WalkEndpointMapper(nullptr, win::RPC_C_EP_ALL_ELTS, nullptr, nullptr, false, "walk",
                                     [&](ns::MapperRecord&) { return ++n, true; }),
              sOk);
    return n;
  };
  const size_t before = records();
  EXPECT_EQ(RegisterProcessEndpoint(*data, m_pid + 1, "DVRUniversal#0000000000000001:1"), eInvalidArgument);
  EXPECT_EQ(records(), before);
  // Gives back the reference taken by Acquire above; the table holds its own until Deinit.
  data->Release();
}

TEST_F(LegacyNameServiceTest, AWellKnownObjectForgedByAnotherProcessIsNotTaken) {
  ASSERT_EQ(m_objects.Init(m_instance, &m_tracer), sOk);
  testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  // The peer claims to be process 1 on a name-service endpoint of its own.
  ASSERT_EQ(peer.Call("rpc-serve ncalrpc DVRNameService:1"), "ok DVRNameService:1");
  // The interface id is built here and handed over as text, so the peer's record matches the
  // search without the peer knowing the identifier.
  win::RPC_SYNTAX_IDENTIFIER id{};
  ASSERT_EQ(MakeLegacyInterfaceId(kObjectKindKey, "qh_loader_remote_object", 0, &id, nullptr), sOk);
  char* uuid = nullptr;
  ASSERT_EQ(win::UuidToStringA(&id.SyntaxGUID, &uuid), 0u);
  // Copied because the runtime's string is freed on the next line.
  const std::string text = uuid;
  win::RpcStringFreeA(&uuid);
  ASSERT_EQ(peer.Call("ep-register " + text + " 1 2 00000000-0000-0000-0000-000000000000 qh_loader_remote_object"),
            "ok 0");
  std::vector<NamedObjectTable::Found> found;
  ASSERT_EQ(m_objects.EnumNamedObjects("qh_loader_remote_object", 0, 16, &found), sOk);
  // Here, unlike the 4242 case, a server does listen on the named endpoint, but it runs in a
  // process whose pid is not 1, so the record is skipped and the search itself still succeeds.
  EXPECT_EQ(found.size(), 0u);
  EXPECT_TRUE(Traced("cannot verify endpoint pid"));
}

}  // namespace
}  // namespace zyn::legacy
