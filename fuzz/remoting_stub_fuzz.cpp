// Fuzz target of the called side of a remote call: a peer's request data as
// the connection hands it to a stub (the ORPC header hidden by a skip node),
// through InvokeAbstractedMethod6 or the remote QueryInterface, with the
// binary serializer reading the arguments.
//
// Input: bytes 0-1 the method id (little-endian), byte 2 bit 0 the
// nullArgumentFlags feature, bit 1 the stub applying page priorities; the
// rest is the request data.
//
// Checked on every input: a call whose request had bytes after its
// arguments never reaches the target; the thread's priorities are back to
// their own values after every call; a successful call of method 0 or 1
// leaves a reply the proxy's side reads back without bytes left over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/win/thread_priority/thread_priority.h"
#include "zyn/base/null_tracer.h"
#include "zyn/remoting/priority/call_priority.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace {

using namespace zyn::remoting;
using namespace zyn::remoting::testing;

void Check(bool condition) {
  if (!condition) std::abort();
}

uint32_t Page() {
  uint32_t v = 0;
  (void)win::NtQueryInformationThread(win::GetCurrentThread(), win::ThreadPagePriority, &v, 4, nullptr);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint16_t methodId = static_cast<uint16_t>(data[0] | (data[1] << 8));
  const uint32_t flags = (data[2] & 1) != 0 ? kFlagNullArgumentFlags : 0;
  HeapAllocator allocator;
  zyn::NullTracer tracer;
  RemotingHarness harness(&allocator, &tracer, flags);
  harness.connection.recordRequests = false;
  TestServiceStub::StaticAttr() = (data[2] & 2) != 0 ? kPriorityPage : 0;
  win::ResetThreadPriorityEmulation();
  const uint32_t page = 3;
  (void)win::NtSetInformationThread(win::GetCurrentThread(), win::ThreadPagePriority, &page, 4);

  const zyn::rope_v1::RopeNode request =
      zyn::rope_v1::MakeRangeRope(data + 3, size - 3).Stream(stream_ids::RequestData);
  zyn::rope_v1::Rope reply;
  zyn::objptr_t<IRopeStub> stub = harness.TargetStub();
  Check(stub != nullptr);
  CallContext context(static_cast<IORPCConnection*>(&harness.connection), nullptr);
  const zyn::result_t r = stub->Dispatch(methodId, &request, &reply, &context);

  Check(Page() == page);
  Check(win::GetThreadPriority(win::GetCurrentThread()) == 0);
  if (r == eBadCallData) Check(harness.target.nullCalls + harness.target.addCalls == 0);
  const uint16_t index = methodId & kMethodIndexMask;
  if (r == zyn::sOk && index < ITestService::kMethodCount) {
    // The calling side reads the reply back.
    TestPack pack(index == 0 ? TestPack::Method::kNull : TestPack::Method::kAdd, TestPack::Side::kCalling);
    zyn::rope_v1::RopeReader reader;
    Check(reader.Assign(reply.View(), stream_ids::RequestData) == zyn::sOk);
    uint32_t mask = 0;
    if (flags != 0) Check(reader.ReadTrailerU32(&mask) == zyn::sOk && mask == 0);
    const SerializationPair pair{&allocator, harness.serializer.get()};
    Check(pack.DeserializeFromRope(&pair, &reader) == zyn::sOk);
    Check(reader.Remaining() == 0);
  }
  win::ResetThreadPriorityEmulation();
  return 0;
}
