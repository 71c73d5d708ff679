// zyn/remoting/stub/stub_test.cpp
#include "zyn/remoting/stub/stub_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win/thread_priority/thread_priority.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/tracers.h"
#include "zyn/remoting/priority/call_priority.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace {

using namespace zyn::remoting;
using namespace zyn::remoting::testing;
using Bytes = std::vector<uint8_t>;

// Page priority of the calling thread. The query's status is dropped, so a failed query reads as
// 0, the initial value.
uint32_t Page() {
  uint32_t v = 0;
  (void)win::NtQueryInformationThread(win::GetCurrentThread(), win::ThreadPagePriority, &v, 4, nullptr);
  return v;
}
void SetPage(uint32_t v) { (void)win::NtSetInformationThread(win::GetCurrentThread(), win::ThreadPagePriority, &v, 4); }

// Drives a stub through the harness's connection, with the thread priorities put back to their
// emulated start before and after each test. The members are destroyed in reverse order: the
// harness goes first, while the allocator and tracer it was given still exist, and the live-object
// baseline goes last.
class StubCallPath : public ::testing::Test {
 protected:
  void SetUp() override { win::ResetThreadPriorityEmulation(); }
  void TearDown() override { win::ResetThreadPriorityEmulation(); }
  // Destroys the old harness before building the next, so that two of them never overlap.
  // Constructor and destructor both clear the process-wide pack faults and StaticAttr values, so a
  // test has to set those after Make, not before.
  void Make(uint32_t flags) {
    harness.reset();
    harness = std::make_unique<RemotingHarness>(&allocator, &tracer, flags);
  }
  // A request of `data` (stream 1, no header) to the target, as the
  // connection delivers it; the reply's stream 1 into *reply.
  zyn::result_t Send(uint16_t methodId, const Bytes& data, Bytes* reply = nullptr) {
    zyn::vector_t<uint8_t> out;
    // A call that fails before its reply is read leaves `out` empty, and *reply is then emptied
    // too.
    const zyn::result_t r = harness->connection.SendReceiveBuffer(
        RemotingHarness::kTargetHandle, methodId, static_cast<uint32_t>(data.size()), data.data(), &out);
    if (reply != nullptr) reply->assign(out.begin(), out.end());
    return r;
  }

  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  std::unique_ptr<RemotingHarness> harness;
};

// Checks where each method id ends up. Dispatch strips the priority bit to find the index, but the
// remote QueryInterface compares all 16 bits; so 0x8000 still runs method 0, while 0x8000 | 1000
// is refused although its index is 1000.
TEST_F(StubCallPath, RoutingTable) {
  struct Row {
    const char* name;
    uint16_t methodId;
    Bytes request;
    zyn::result_t expected;
    Bytes reply;
  };
  // Method 1000 takes the bare four bytes of the interface id, with no serialized record around
  // them. Its reply is 12 bytes: an i32 result, then the u64 handle.
  const Bytes facet_iid = {0x01, 0x70, 0xCE, 0xFA};
  const Row rows[] = {
      {"last index (count - 1)", 1, {1, 0, 0, 0, 0, 2, 3}, zyn::sOk, {1, 0, 0, 0, 0, 0, 5}},
      {"index equal to the count", 2, {1, 0, 0, 0, 0}, zyn::eMethodNotFound, {}},
      {"1000: remote QueryInterface", 1000, facet_iid, zyn::sOk, {0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0}},
      {"1001 is not offered", 1001, {1, 0, 0, 0, 0}, zyn::eMethodNotFound, {}},
      {"1000 with the priority bit", 0x8000 | 1000, facet_iid, zyn::eMethodNotFound, {}},
      {"index 0 with a priority record", 0x8000, {1, 0, 0, 0, 0, 0x3F, 0x40, 0x40, 0}, zyn::sOk, {1, 0, 0, 0, 0, 0}},
      {"index 0", 0, {1, 0, 0, 0, 0}, zyn::sOk, {1, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new registry per row starts its handles afresh, which is why the QueryInterface row can
    // expect handle 10 wherever it stands in the table.
    Make(0);
    Bytes reply;
    EXPECT_EQ(Send(row.methodId, row.request, &reply), row.expected);
    if (row.expected == zyn::sOk) {
      EXPECT_EQ(reply, row.reply);
    }
    EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), 0) << "staticAttr 0 applies nothing";
  }
}

// The trace prints the id as it arrived, priority bit included: 32768 + 1000 = 33768.
TEST_F(StubCallPath, UnknownMethodTraceOfTheSpecialPath) {
  Make(0);
  EXPECT_EQ(Send(0x8000 | 1000, {1, 0, 0, 0}), zyn::eMethodNotFound);
  EXPECT_THAT(tracer.lines(), ::testing::Contains("ZYN remoting, InvokeSpecialMethod4: Unknown method id. methodId = "
                                                  "33768, interface = 1582803742"));
}

// The mask and the priority record are taken off the end of the request before the arguments are
// measured. Both 10-byte rows therefore report 10 - 4 = 6 bytes of data, of which the arguments
// use 5, and the spare byte stops the call before the target runs.
TEST_F(StubCallPath, LeftOverRequestBytesNeverReachTheTarget) {
  struct Row {
    const char* name;
    uint32_t flags;
    Bytes request;
    const char* trace;
  };
  const Row rows[] = {
      {"mask off", 0, {1, 0, 0, 0, 0, 0xFF}, "consumed 5 bytes, while data size is 6 bytes"},
      {"mask on", 1, {1, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0}, "consumed 5 bytes, while data size is 6 bytes"},
      {"with a priority record",
       0,
       {1, 0, 0, 0, 0, 0xFF, 64, 64, 64, 0},
       "consumed 5 bytes, while data size is 6 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(row.flags);
    // Two rows are 10 bytes long; the flags tell them apart. With the mask off, the last four
    // bytes are a priority record and the id needs its bit; with the mask on, they are the mask.
    const uint16_t id = row.request.size() == 10 && row.flags == 0 ? 0x8000 : 0;
    EXPECT_EQ(Send(id, row.request), eBadCallData);
    EXPECT_EQ(harness->target.nullCalls, 0u);
    EXPECT_TRUE(tracer.Contains(std::string("ZYN remoting, InvokeAbstractedMethod6: Deserialization of input "
                                            "arguments ") +
                                row.trace))
        << ::testing::PrintToString(tracer.lines());
  }
}

// Requests that fail before the target is called. A request too short for its mask gives
// eCallFailed, while one too short for its priority record passes on that reader's own code,
// eInvalidSize: three bytes cannot hold the four-byte record.
TEST_F(StubCallPath, RequestFailuresTable) {
  struct Row {
    const char* name;
    uint32_t flags;
    uint16_t methodId;
    Bytes request;
    zyn::result_t expected;
  };
  const Row rows[] = {
      {"empty request", 0, 0, {}, eCallFailed},
      {"mask with bit 31", 1, 0, {1, 0, 0, 0, 0, 0, 0, 0, 0x80}, eCallFailed},
      {"mask missing", 1, 0, {1, 0}, eCallFailed},
      {"priority record missing", 0, 0x8000, {1, 0, 0}, zyn::eInvalidSize},
      {"data ends inside a value", 0, 1, {1, 0, 0, 0, 0, 2, 0x80}, eCallFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(row.flags);
    EXPECT_EQ(Send(row.methodId, row.request), row.expected);
    // The rows mix methods 0 and 1, so both counters are summed.
    EXPECT_EQ(harness->target.nullCalls + harness->target.addCalls, 0u);
  }
}

// The trailing mask is 8, which is 1 << 3, the position TestPack gives to `sum`. The stub then
// passes null instead of the address in its record, so the 2 + 3 is never stored and the reply
// carries 0.
TEST_F(StubCallPath, NullBitReachesTheTargetAsNull) {
  Make(1);
  Bytes reply;
  EXPECT_EQ(Send(1, {1, 0, 0, 0, 0, 2, 3, 8, 0, 0, 0}, &reply), zyn::sOk);
  EXPECT_TRUE(harness->target.sumWasNull);
  EXPECT_EQ(reply, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << "result, sum 0, and an empty mask";
}

// The target has to see page priority 2 during the call, whatever the thread had before, and the
// thread has to get its own value back afterwards. The last two rows leave by the error exits,
// where the target is not called but the restoring must still happen.
TEST_F(StubCallPath, PrioritiesAppliedForTheCallAndRestoredOnEveryExit) {
  struct Row {
    const char* name;
    uint32_t pageBefore;
    Bytes request;
    zyn::result_t expected;
    bool called;
  };
  const Row rows[] = {
      {"normal thread lowered for the call", 5, {1, 0, 0, 0, 0, 64, 64, 63, 0}, zyn::sOk, true},
      {"page 3 comes back as 3", 3, {1, 0, 0, 0, 0, 64, 64, 63, 0}, zyn::sOk, true},
      {"left-over bytes: restored before returning", 5, {1, 0, 0, 0, 0, 7, 64, 64, 63, 0}, eBadCallData, false},
      {"bad arguments: restored", 4, {9, 9, 9, 9, 64, 64, 63, 0}, eCallFailed, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(0);
    win::ResetThreadPriorityEmulation();
    SetPage(row.pageBefore);
    // Set after Make, since the harness constructor zeroes it; with 0 the stub would read the
    // record but apply nothing.
    TestServiceStub::StaticAttr() = kPriorityPage;
    EXPECT_EQ(Send(0x8000, row.request), row.expected);
    EXPECT_EQ(harness->target.nullCalls, row.called ? 1u : 0u);
    if (row.called) {
      // Sampled by the target itself while it runs, so it is meaningful just for the rows that
      // reach the target.
      EXPECT_EQ(harness->target.pagePriorityInCall, 2u);
    }
    EXPECT_EQ(Page(), row.pageBefore);
  }
}

// Takes the priority the whole way: the proxy adds the record and sets the bit, and the stub
// applies it. The traced id 32768 is 0x8000 with method index 0. Both attributes have to be set,
// one for each side.
TEST_F(StubCallPath, CallerPriorityTravelsToTheStub) {
  Make(1);
  ASSERT_TRUE(win::SetThreadPriority(win::GetCurrentThread(), -1));
  TestServiceProxy::StaticAttr() = kPriorityThread;
  TestServiceStub::StaticAttr() = kPriorityThread;
  zyn::objptr_t<ITestService> proxy = harness->MakeProxy();
  // The caller and the stub share this thread: the stub saves -1 and applies -1.
  EXPECT_EQ(proxy->Null(), zyn::sOk);
  EXPECT_EQ(harness->target.threadPriorityInCall, -1);
  EXPECT_TRUE(tracer.Contains("ZYN remoting, SyncMethodProxy5: priority will be set for call"));
  EXPECT_TRUE(
      tracer.Contains("ZYN remoting, InvokeAbstractedMethod6: priority flag detected in method.. methodId = 32768"))
      << ::testing::PrintToString(tracer.lines());
  EXPECT_EQ(win::GetThreadPriority(win::GetCurrentThread()), -1);
}

// Drives the stub's rope interface directly, to look at the reply rope of a
// failed call.
TEST_F(StubCallPath, RemoteQueryInterfaceRepliesAndFailures) {
  struct Row {
    const char* name;
    uint16_t methodId;
    Bytes request;
    bool context;
    zyn::result_t failCreateStub;
    zyn::result_t expected;
    Bytes reply;
  };
  // A failed query, a short request and a failed export keep the reply as it was reserved,
  // {eCallFailed, 0}. Without a call context the reply stays empty, so that check comes before the
  // reservation.
  const Row rows[] = {
      {"facet of the object",
       1000,
       {0x01, 0x70, 0xCE, 0xFA},
       true,
       zyn::sOk,
       zyn::sOk,
       {0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0}},
      {"6-byte request uses the first 4",
       1000,
       {0x01, 0x70, 0xCE, 0xFA, 9, 9},
       true,
       zyn::sOk,
       zyn::sOk,
       {0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0}},
      {"interface the object lacks",
       1000,
       {1, 2, 3, 4},
       true,
       zyn::sOk,
       zyn::eNoInterface,
       {0x24, 0x02, 0x02, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"3-byte request",
       1000,
       {1, 2, 3},
       true,
       zyn::sOk,
       eCallFailed,
       {0x24, 0x02, 0x02, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"no call context", 1000, {0x01, 0x70, 0xCE, 0xFA}, false, zyn::sOk, zyn::eInvalidArgument, {}},
      {"stub creation fails",
       1000,
       {0x01, 0x70, 0xCE, 0xFA},
       true,
       zyn::eOutOfMemory,
       zyn::eOutOfMemory,
       {0x24, 0x02, 0x02, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(1);
    // Affects just the export of the queried interface: the harness put the target's stub into the
    // registry through AddStub, which does not look at this code.
    harness->registry.failCreateStub = row.failCreateStub;
    zyn::objptr_t<IRopeStub> stub = harness->TargetStub();
    ASSERT_TRUE(stub);
    const zyn::rope_v1::RopeNode request =
        zyn::rope_v1::MakeRangeRope(row.request.data(), row.request.size()).Stream(stream_ids::RequestData);
    zyn::rope_v1::Rope reply;
    // The connection has more than one interface base, so the cast names the one the context is to
    // hold.
    CallContext context(static_cast<IORPCConnection*>(&harness->connection), nullptr);
    EXPECT_EQ(stub->Dispatch(row.methodId, &request, &reply, row.context ? &context : nullptr), row.expected);
    zyn::vector_t<uint8_t> bytes;
    ASSERT_EQ(zyn::rope_v1::ReadStreamToVector(reply.View(), stream_ids::RequestData, &bytes), zyn::sOk);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), row.reply);
    // The harness sets no stub creator, so the registry hands out a handle without keeping the
    // object, and an interface left unreleased would show here as 2.
    EXPECT_EQ(harness->target.refs, 1u) << "only the stub's reference: queried interfaces were released";
  }
}

// The request is valid and the mask is off, so the missing context is the one thing that can fail
// the call. The same lack gives eInvalidArgument on method 1000 but eCallFailed here.
TEST_F(StubCallPath, NoCallContextIsAFailedCall) {
  Make(0);
  zyn::objptr_t<IRopeStub> stub = harness->TargetStub();
  const Bytes data = {1, 0, 0, 0, 0};
  const zyn::rope_v1::RopeNode request = zyn::rope_v1::MakeRangeRope(data.data(), data.size()).Stream(1);
  zyn::rope_v1::Rope reply;
  EXPECT_EQ(stub->Dispatch(0, &request, &reply, nullptr), eCallFailed);
  EXPECT_EQ(harness->target.nullCalls, 0u);
}

// The flat call returns 4 + 5 = 9 followed by a four-byte empty mask, because flag 1 puts a mask
// on both request and reply.
TEST_F(StubCallPath, FlatInvokeAndStubInterfaces) {
  Make(1);
  zyn::objptr_t<IStub> stub;
  ASSERT_EQ(harness->registry.InvokeStub(RemotingHarness::kTargetHandle, stub.Ref()), zyn::sOk);
  CallContext context(static_cast<IORPCConnection*>(&harness->connection), nullptr);
  const Bytes data = {1, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0};
  zyn::vector_t<uint8_t> reply;
  ASSERT_EQ(stub->StubFlatInvoke(1, data.data(), static_cast<uint32_t>(data.size()), &reply, &context), zyn::sOk);
  EXPECT_EQ(Bytes(reply.begin(), reply.end()), (Bytes{1, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}));
  zyn::vector_t<uint8_t> untouched;
  untouched.push_back(7);
  // The id is rejected before the request is read, so the empty data does not matter and the
  // caller's vector keeps its one element.
  EXPECT_EQ(stub->StubFlatInvoke(2, data.data(), 0, &untouched, &context), zyn::eMethodNotFound);
  EXPECT_EQ(untouched.size(), 1u);
  // Interfaces of the stub object.
  void* out = nullptr;
  EXPECT_EQ(stub->QueryInterface(0, &out), zyn::sOk);
  EXPECT_EQ(out, stub.get());
  // Gives back the reference QueryInterface took; `out` is a raw pointer and would not do it.
  stub->Release();
  zyn::objptr_t<IRopeStub> rope;
  EXPECT_EQ(stub->QueryInterface(IRopeStub::uuid, rope.VoidRef()), zyn::sOk);
  EXPECT_EQ(rope->Reserved4(), zyn::sOk);
  EXPECT_EQ(stub->Disconnect(), zyn::sOk);
  EXPECT_EQ(stub->QueryInterface(0x1234, &out), zyn::eNoInterface);
  // `out` still held the stub's address from the earlier query, so null here shows that a refused
  // query clears it.
  EXPECT_EQ(out, nullptr);
}

// Makes the called side's pack fail at one stage at a time; the first three values of a row's
// faults are for marshal, demarshal and serialize. The stub replaces the pack's code by its own:
// eNotFound from demarshalling becomes eCallFailed, and from marshalling eBadCallData.
TEST_F(StubCallPath, OutgoingFailuresOfTheStub) {
  struct Row {
    const char* name;
    PackFaults faults;
    zyn::result_t expected;
    const char* trace;
  };
  const Row rows[] = {
      {"demarshal", {zyn::sOk, zyn::eNotFound, zyn::sOk, 0, false}, eCallFailed, "Failed to demarshal input arguments"},
      {"marshal", {zyn::eNotFound, zyn::sOk, zyn::sOk, 0, false}, eBadCallData, "Failed to marshal output arguments"},
      {"serialize",
       {zyn::sOk, zyn::sOk, zyn::eOutOfSpace, 0, false},
       eBadCallData,
       "Failed to serialize output arguments"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(1);
    StubPackFaults() = row.faults;
    EXPECT_EQ(Send(0, {1, 0, 0, 0, 0, 0, 0, 0, 0}), row.expected);
    EXPECT_TRUE(tracer.Contains(row.trace)) << ::testing::PrintToString(tracer.lines());
    StubPackFaults() = PackFaults{};
  }
}

// Marshalling the reply exports an object and so creates a handle. If serialization then fails,
// the caller never learns the handle and the stub has to release it; if the reply leaves, the
// handle belongs to the caller and must stay.
TEST_F(StubCallPath, ExportsOfAReplyThatNeverLeavesAreReleased) {
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "reply serialization fails" : "reply leaves");
    Make(1);
    StubPackFaults().exportObject = static_cast<ITestService*>(&harness->target);
    StubPackFaults().serialize = fail ? zyn::eOutOfSpace : zyn::sOk;
    EXPECT_EQ(Send(0, {1, 0, 0, 0, 0, 0, 0, 0, 0}), fail ? eBadCallData : zyn::sOk);
    // Read while the harness lives, because its destructor releases the target's handle through
    // the same list.
    EXPECT_EQ(harness->registry.stubReleases.size(), fail ? 1u : 0u);
    StubPackFaults() = PackFaults{};
  }
}

// Stubs are left out of the live-object count, so a leaked one shows just as a block still held in
// the allocator. The harness has to go first, since its registry keeps the target's stub.
TEST_F(StubCallPath, StubsReleaseTheirBlocks) {
  Make(1);
  EXPECT_EQ(Send(0, {1, 0, 0, 0, 0, 0, 0, 0, 0}), zyn::sOk);
  harness.reset();
  EXPECT_EQ(allocator.live_blocks(), 0u);
}

}  // namespace
