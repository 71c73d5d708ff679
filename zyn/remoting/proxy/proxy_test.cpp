// zyn/remoting/proxy/proxy_test.cpp
#include "zyn/remoting/proxy/proxy_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/win/thread_priority/thread_priority.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/tracers.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace {

using namespace zyn::remoting;
using namespace zyn::remoting::testing;
using Bytes = std::vector<uint8_t>;

// The 18-byte call header: type 1, handle, method id, payload size.
Bytes Header(uint64_t handle, uint16_t methodId, uint32_t size) {
  // Integers go out least significant byte first, starting with the type in four bytes. Header(3,
  // 1000, 4) yields 01 00 00 00, then 03 and seven zeros, then E8 03, then 04 00 00 00: 4 + 8 + 2
  // + 4 = 18 bytes.
  Bytes h = {1, 0, 0, 0};
  for (int i = 0; i < 8; ++i) h.push_back(static_cast<uint8_t>(handle >> (8 * i)));
  h.push_back(static_cast<uint8_t>(methodId));
  h.push_back(static_cast<uint8_t>(methodId >> 8));
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return h;
}
// Takes the left operand by value, so the append works on a copy and the result can be compared
// directly with a captured request.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fixture that calls a proxy through a harness built anew for a given set of flags. Members are
// destroyed in reverse order of declaration: the proxy goes first, while the harness it calls into
// still exists, then the harness, then the tracer and allocator it was given, and the baseline
// last. Keep that order when adding members.
class ProxyCallPath : public ::testing::Test {
 protected:
  // Reset on both sides of a test because ExactRequestBytes changes the calling thread's priority
  // and ends with it at -2, which would otherwise carry into the next test's requests.
  void SetUp() override { win::ResetThreadPriorityEmulation(); }
  void TearDown() override { win::ResetThreadPriorityEmulation(); }
  // Replaces the harness, so its counters, captured request and injected failures start afresh
  // while the allocator and tracer carry on. A proxy from an earlier call must be released first,
  // through TearDownProxy, since its last release asks the registry inside the old harness. The
  // ASSERT leaves just this function; the calling test would continue.
  void Make(uint32_t flags) {
    harness.reset();
    harness = std::make_unique<RemotingHarness>(&allocator, &tracer, flags);
    proxy = harness->MakeProxy();
    ASSERT_TRUE(proxy);
  }
  void TearDownProxy() { proxy.reset(); }

  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  std::unique_ptr<RemotingHarness> harness;
  zyn::objptr_t<ITestService> proxy;
};

// Pins the wire format byte by byte. A null call's arguments take 5 bytes and Add appends its two
// operands, making 7. With flags 1 a four-byte null mask follows, least significant byte first,
// and the lowered-priority bytes come after that.
TEST_F(ProxyCallPath, ExactRequestBytes) {
  struct Row {
    const char* name;
    uint32_t flags;
    bool add;
    bool nullSum;
    int thread;  // the caller's scheduling priority
    uint16_t staticAttr;
    uint16_t methodId;
    Bytes data;  // stream 1 after the header
  };
  // Add walks four positions, 0 to 3, and its out pointer is the last, so a null there gives 1 <<
  // 3 = 8 in the mask's first byte. The priority bytes appear for priority -1 together with
  // staticAttr 1; -1 with staticAttr 0 and -2 with staticAttr 1 both add nothing.
  const Row rows[] = {
      {"null call, mask on", 1, false, false, 0, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"null call, mask off", 0, false, false, 0, 0, 0, {1, 0, 0, 0, 0}},
      {"add, mask on", 1, true, false, 0, 0, 1, {1, 0, 0, 0, 0, 2, 3, 0, 0, 0, 0}},
      {"add, null out pointer sets bit 3", 1, true, true, 0, 0, 1, {1, 0, 0, 0, 0, 2, 3, 8, 0, 0, 0}},
      {"add, null out pointer, mask off", 0, true, true, 0, 0, 1, {1, 0, 0, 0, 0, 2, 3}},
      {"below normal with staticAttr 1",
       1,
       false,
       false,
       -1,
       1,
       0x8000,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0x3F, 0x40, 0x40, 0x00}},
      {"below normal, no record without staticAttr", 1, false, false, -1, 0, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"lowest is not lowered", 0, false, false, -2, 1, 0, {1, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(row.flags);
    // Must precede the call, because the request is built from the priority the calling thread has
    // at that moment.
    ASSERT_TRUE(win::SetThreadPriority(win::GetCurrentThread(), row.thread));
    // Written for each row, zero included, because the value belongs to the proxy class and not to
    // the instance Make has just built; a row would otherwise inherit the previous one's setting.
    TestServiceProxy::StaticAttr() = row.staticAttr;
    uint32_t sum = 0;
    const zyn::result_t r = row.add ? proxy->Add(2, 3, row.nullSum ? nullptr : &sum) : proxy->Null();
    EXPECT_EQ(r, zyn::sOk);
    EXPECT_EQ(harness->connection.lastMethodId, row.methodId);
    // The size field counts the payload without the 18 header bytes: 11 for the masked Add, which
    // is 5 + 2 + 4.
    EXPECT_EQ(harness->connection.lastRequest,
              Cat(Header(3, row.methodId, static_cast<uint32_t>(row.data.size())), row.data));
    if (row.add) {
      // The mask is what tells the remote side about a null out pointer. With flags 0 the request
      // is the same as for a valid pointer, so the target sees a non-null one.
      EXPECT_EQ(harness->target.sumWasNull, row.nullSum && row.flags != 0);
      if (!row.nullSum) {
        EXPECT_EQ(sum, 5u);
      }
    }
    EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), row.thread) << "the stub put the thread back";
    TearDownProxy();
  }
}

// A failing remote method is still a completed call: SyncMethodProxy5 returns 0, and Call then
// returns the result held in the pack's record. The out argument is delivered as well, so sum is
// 42 beside the failure code.
TEST_F(ProxyCallPath, RemoteResultIsTheCallsResult) {
  Make(1);
  harness->target.answer = zyn::eUnexpected;
  uint32_t sum = 0;
  EXPECT_EQ(proxy->Add(40, 2, &sum), zyn::eUnexpected);
  EXPECT_EQ(sum, 42u);
  EXPECT_EQ(harness->target.addCalls, 1u);
}

// Shows the order of the reply checks. Size zero is tested first, so an empty reply is
// eBadCallData even with the mask on. The mask is then taken off the end, and a reply too short
// for it is eCallFailed. The rest is deserialized and must be used up exactly.
TEST_F(ProxyCallPath, ReplyChecks) {
  struct Row {
    const char* name;
    uint32_t flags;
    Bytes reply;
    zyn::result_t expected;
    const char* trace;
  };
  // A null call's reply is 6 bytes, or 10 with the mask. The 11-byte row loses 4 mask bytes and
  // leaves 7, of which 6 are consumed, hence the same numbers in the trace as for the 7-byte row
  // without a mask. In the bit 31 row the final 0x80 is the top byte of the mask.
  const Row rows[] = {
      {"empty reply", 1, {}, eBadCallData, "Illegal reply size = 0"},
      {"one byte after the results",
       0,
       {1, 0, 0, 0, 0, 0, 0},
       eBadCallData,
       "Deserialization of output arguments consumed 6 bytes, while reply size is 7 bytes"},
      {"one byte after the results, mask on",
       1,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       eBadCallData,
       "consumed 6 bytes, while reply size is 7 bytes"},
      {"mask with bit 31",
       1,
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
       eCallFailed,
       "Cannot append a collection of null flags"},
      {"reply shorter than the mask", 1, {1, 0, 0}, eCallFailed, "Cannot append a collection of null flags"},
      {"not deserializable", 0, {9, 9, 9, 9, 9}, eBadCallData, "Failed to deserialize output arguments"},
      {"good reply", 0, {1, 0, 0, 0, 0, 0}, zyn::sOk, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(row.flags);
    harness->connection.replyOverride = row.reply;
    // The tracer outlives the harness. Without clearing, the masked left-over row could pass on
    // the text traced by the row before it, which contains the same phrase.
    tracer.Clear();
    EXPECT_EQ(proxy->Null(), row.expected);
    if (row.trace != nullptr) {
      EXPECT_TRUE(tracer.Contains(row.trace)) << ::testing::PrintToString(tracer.lines());
    }
    TearDownProxy();
  }
}

// Contains is given a plain string here, so one traced line must equal the text in full, unlike
// the substring checks elsewhere. The interface id is printed in decimal: 1582803742 is
// 0x5E57AB1E, the id QueryInterfaceAsksTheRemoteObject finds in its request as 1E AB 57 5E.
TEST_F(ProxyCallPath, LeftOverTraceNamesTheCall) {
  Make(0);
  harness->connection.replyOverride = Bytes{1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(proxy->Null(), eBadCallData);
  EXPECT_THAT(
      tracer.lines(),
      ::testing::Contains("ZYN remoting, SyncMethodProxy5: Deserialization of output arguments consumed 6 bytes, "
                          "while reply size is 7 bytes. methodId = 0, interface = 1582803742, staticAttr = 0, "
                          "handle = Lc-If-3"));
}

// Send failures of facility 2 reach the caller unchanged and others become eCallFailed. That
// includes eNoInterface, which a method call does not let through although InternalQueryInterface
// does.
TEST_F(ProxyCallPath, SendFailureMapping) {
  struct Row {
    zyn::result_t sent;
    zyn::result_t expected;
  };
  constexpr Row kRows[] = {
      {eDisconnected, eDisconnected},
      {eMalformedRequest, eMalformedRequest},
      {zyn::eOutOfMemory, eCallFailed},
      {zyn::eNoInterface, eCallFailed},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.sent);
    Make(1);
    harness->connection.failSend = row.sent;
    EXPECT_EQ(proxy->Null(), row.expected);
    EXPECT_TRUE(tracer.Contains("ZYN remoting, SyncMethodProxy5: SendReceive failed, errCode = "));
    TearDownProxy();
  }
}

// Each row breaks one stage of the call. The initialisers are positional: marshal, demarshal,
// serialize, then the extra positions, so demarshal stands before serialize although it runs
// later. Seven extra positions on top of Add's four give the 11 named in the trace.
TEST_F(ProxyCallPath, OutgoingFailures) {
  struct Row {
    const char* name;
    PackFaults faults;
    zyn::result_t expected;
    const char* trace;
  };
  const Row rows[] = {
      {"marshal fails", {zyn::eNotFound, zyn::sOk, zyn::sOk, 0, false}, eCallFailed, "Cannot marshal input arguments"},
      {"serialize fails",
       {zyn::sOk, zyn::sOk, zyn::eOutOfSpace, 0, false},
       eCallFailed,
       "Serialization of input arguments failed"},
      {"demarshal fails",
       {zyn::sOk, zyn::eNotFound, zyn::sOk, 0, false},
       eBadCallData,
       "Failed to demarshal output arguments"},
      {"more positions than the descriptor holds",
       {zyn::sOk, zyn::sOk, zyn::sOk, 7, false},
       zyn::eInvalidArgument,
       "Too many argument positions: 11"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(1);
    ProxyPackFaults() = row.faults;
    uint32_t sum = 0;
    EXPECT_EQ(proxy->Add(1, 2, &sum), row.expected);
    EXPECT_TRUE(tracer.Contains(row.trace)) << ::testing::PrintToString(tracer.lines());
    // Demarshalling is the one stage here that runs after the reply, so its row alone reaches the
    // connection; the others must fail with nothing sent.
    const bool sent = row.faults.demarshal != zyn::sOk;
    EXPECT_EQ(harness->connection.sends, sent ? 1u : 0u);
    ProxyPackFaults() = PackFaults{};
    TearDownProxy();
  }
}

// Marshalling an interface argument creates a stub entry for the peer to use. If serialization
// then fails, no peer can learn of the entry, so the calling side has to release it. Once a send
// was attempted the request may have arrived even though an error came back, and releasing would
// pull the object from under a remote proxy.
TEST_F(ProxyCallPath, ExportsOfARequestThatNeverLeavesAreReleased) {
  struct Row {
    const char* name;
    bool failSerialize;
    zyn::result_t sendFailure;
    size_t releases;
  };
  const Row rows[] = {
      {"serialization fails: released", true, zyn::sOk, 1},
      {"send fails: kept, the peer may hold the proxy", false, eDisconnected, 0},
      {"call completes: kept", false, zyn::sOk, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(1);
    ProxyPackFaults().exportObject = static_cast<ITestService*>(&harness->target);
    ProxyPackFaults().serialize = row.failSerialize ? zyn::eOutOfSpace : zyn::sOk;
    harness->connection.failSend = row.sendFailure;
    (void)proxy->Null();
    // One in each row, the failing ones too, because marshalling has already exported the object
    // before serialization or sending can fail.
    EXPECT_EQ(harness->registry.createStubCalls, 1u);
    EXPECT_EQ(harness->registry.stubReleases.size(), row.releases);
    ProxyPackFaults() = PackFaults{};
    TearDownProxy();
  }
}

// Checks the limit on both sides: 4 + 6 = 10 positions pass. For the second call the proxy stays
// at 10, so the request does leave, and the stub refuses its own 11 before reaching the target;
// addCalls therefore stays at 1.
TEST_F(ProxyCallPath, TenPositionsPassElevenAreRefused) {
  Make(1);
  ProxyPackFaults().extraPositions = 6;  // Add walks 4
  StubPackFaults().extraPositions = 6;
  uint32_t sum = 0;
  EXPECT_EQ(proxy->Add(1, 2, &sum), zyn::sOk);
  StubPackFaults().extraPositions = 7;
  // The stub refuses too; its failure reaches the caller as a failed call.
  EXPECT_EQ(proxy->Add(1, 2, &sum), eCallFailed);
  EXPECT_EQ(harness->target.addCalls, 1u);
}

// With the rope interface refused, DoSendReceiveWithRopes flattens the request for
// SendReceiveBuffer. The bytes must match the rope path's layout: 5 + 2 arguments + 4 mask = 11.
TEST_F(ProxyCallPath, FlatRoadGivesTheSameResult) {
  Make(1);
  harness->connection.refuseRopes = true;
  uint32_t sum = 0;
  EXPECT_EQ(proxy->Add(20, 22, &sum), zyn::sOk);
  EXPECT_EQ(sum, 42u);
  EXPECT_EQ(harness->connection.lastRequest, Cat(Header(3, 1, 11), {1, 0, 0, 0, 0, 20, 22, 0, 0, 0, 0}));
}

TEST_F(ProxyCallPath, QueryInterfaceLocalOnlyIdsSendNothing) {
  Make(1);
  for (zyn::iid_t iid : {zyn::IAllocator::uuid, zyn::ITracer::uuid, kSerializerAccessIid, IStub::uuid, IRopeStub::uuid,
                         kMarshalByValueIid}) {
    SCOPED_TRACE(iid);
    // Starts non-null so that the check below proves the refusal cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(proxy->QueryInterface(iid, &out), zyn::eNotSupported);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(harness->connection.sends, 0u);
}

TEST_F(ProxyCallPath, QueryInterfaceAsksTheRemoteObject) {
  Make(1);
  // The proxy's own interface: a remote call, and a proxy for the facet handle.
  zyn::objptr_t<ITestService> again;
  ASSERT_EQ(proxy->QueryInterface(ITestService::uuid, again.VoidRef()), zyn::sOk);
  EXPECT_EQ(harness->connection.sends, 1u);
  EXPECT_EQ(harness->connection.lastMethodId, kMethodRemoteQueryInterface);
  // The payload is the bare four-byte interface id. No null mask follows, although this proxy was
  // made with flags 1.
  EXPECT_EQ(harness->connection.lastRequest, Cat(Header(3, 1000, 4), {0x1E, 0xAB, 0x57, 0x5E}));
  ASSERT_EQ(harness->registry.proxiesMade.size(), 1u);
  EXPECT_EQ(harness->registry.proxiesMade[0].first, 10u) << "the handle the peer's registry drew";
  EXPECT_EQ(harness->registry.createStubCalls, 1u);
  EXPECT_EQ(harness->target.refs, 0u + 1u) << "the stub holds the target; the queried facet was released";
}

// A reply is a four-byte result followed by an eight-byte facet handle, 12 bytes at least. Bytes
// beyond that are ignored, whereas a method call's reply with left-over bytes is rejected.
// Not-found stays untraced, while no-interface is traced.
TEST_F(ProxyCallPath, QueryInterfaceReplies) {
  struct Row {
    const char* name;
    Bytes reply;
    zyn::result_t expected;
    bool traced;
  };
  const Row rows[] = {
      {"11-byte reply", {0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0}, eBadCallData, true},
      {"remote not found passes untraced", {0x4C, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, zyn::eNotFound, false},
      {"remote no interface passes, traced", {0x01, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, zyn::eNoInterface, true},
      {"success without an object", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, eBadCallData, true},
      {"further bytes ignored", {0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0xEE}, zyn::sOk, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(1);
    harness->connection.replyOverride = row.reply;
    tracer.Clear();
    zyn::objptr_t<ITestService> out;
    EXPECT_EQ(proxy->QueryInterface(ITestService::uuid, out.VoidRef()), row.expected);
    EXPECT_EQ(tracer.Contains("ZYN remoting, InternalQueryInterface: "), row.traced)
        << ::testing::PrintToString(tracer.lines());
    EXPECT_EQ(out != nullptr, row.expected == zyn::sOk);
    out.reset();
    TearDownProxy();
  }
}

// Here eNoInterface and eNotFound pass through as the remote object's answer, so a caller can tell
// a missing interface from a broken call. Other codes follow the mapping of method calls.
TEST_F(ProxyCallPath, QueryInterfaceSendFailures) {
  struct Row {
    const char* name;
    zyn::result_t sent;
    zyn::result_t expected;
  };
  const Row rows[] = {
      {"remote QueryInterface answer passes", zyn::eNoInterface, zyn::eNoInterface},
      {"remote not found passes", zyn::eNotFound, zyn::eNotFound},
      {"connection gone", eDisconnected, eDisconnected},
      {"other failure", zyn::eOutOfMemory, eCallFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(1);
    harness->connection.failSend = row.sent;
    void* out = nullptr;
    EXPECT_EQ(proxy->QueryInterface(ITestFacet::uuid, &out), row.expected);
    TearDownProxy();
  }
  // Through a real stub: the object lacks the interface.
  Make(1);
  void* out = nullptr;
  EXPECT_EQ(proxy->QueryInterface(0x12345678u, &out), zyn::eNoInterface);
  EXPECT_EQ(out, nullptr);
}

// The registry's own error code does not reach the caller: eOutOfMemory turns into eBadCallData,
// and the trace tells what went wrong.
TEST_F(ProxyCallPath, FailedProxyCreationIsBadData) {
  Make(1);
  harness->registry.failCreateProxy = zyn::eOutOfMemory;
  void* out = nullptr;
  EXPECT_EQ(proxy->QueryInterface(ITestService::uuid, &out), eBadCallData);
  EXPECT_TRUE(tracer.Contains("Cannot create a proxy for a queried interface"));
}

TEST_F(ProxyCallPath, FinalReleaseAsksTheRegistry) {
  Make(1);
  // Detaching hands the single reference to raw without releasing it, so the test controls the
  // last Release and the fixture will not release the object again.
  ITestService* raw = proxy.detach();
  harness->registry.releaseProxyAnswer = 1;  // handed out again meanwhile
  EXPECT_EQ(raw->Release(), 0u);
  EXPECT_EQ(harness->registry.releaseProxyCalls, 1u);
  EXPECT_EQ(raw->Null(), zyn::sOk) << "the object stayed";
  harness->registry.releaseProxyAnswer = 0;
  // Takes the count from 0 back to 1, as a registry handing the proxy out again would. The Release
  // after it reaches 0 a second time, the registry now answers 0, and the proxy is destroyed, so
  // raw must not be used afterwards.
  raw->AddRef();
  EXPECT_EQ(raw->Release(), 0u);
  EXPECT_EQ(harness->registry.releaseProxyCalls, 2u);
}

TEST_F(ProxyCallPath, NothingIsLeftBehind) {
  Make(1);
  // Counted after Make, so the blocks held by the harness and proxy are part of the figure and
  // anything above it later was left by a call.
  const uint64_t blocks = allocator.live_blocks();
  uint32_t sum = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(proxy->Add(1, 1, &sum), zyn::sOk);
  // Three bytes cannot hold the four-byte mask, so this call fails after its request has been
  // built and sent; the failure path has to free its memory too.
  harness->connection.replyOverride = Bytes{1, 0, 0};
  EXPECT_NE(proxy->Null(), zyn::sOk);
  EXPECT_EQ(allocator.live_blocks(), blocks);
  proxy.reset();
  harness.reset();
  EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
