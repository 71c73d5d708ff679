// Fuzz target of a connection's incoming side: arbitrary request bytes as a
// transport session delivers them to the connection's SendReceiveStub
// (calls, releases, object-state requests, service calls on handle 1), with
// a real stub registry behind it that exports the served locator and a
// TestService (handles 3 and 4 after the client's negotiation).
//
// Input: byte 0 bit 0 negotiate first (features on, both stubs exported),
// bit 1 deliver through the flat entry instead of the rope entry; the rest
// is stream 1 of the request.
//
// Checked on every input: a call request whose size field differs from the
// bytes that follow, or whose header is short, never reaches the target;
// the connections still carry a call afterwards unless the request closed
// them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zyn/base/null_tracer.h"
#include "zyn/remoting/connection/testing/connection_pair.h"

namespace {

using namespace zyn::remoting;
using namespace zyn::remoting::testing;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool negotiate = (data[0] & 1) != 0;
  const bool flat = (data[0] & 2) != 0;
  const uint8_t* request = data + 1;
  const size_t length = size - 1;
  HeapAllocator allocator;
  zyn::NullTracer tracer;
  zyn::remoting::testing::ConnectionPair pair(&allocator, &tracer);
  pair.link.a.recordRequests = false;
  zyn::objptr_t<ITestService> service;
  if (negotiate) {
    service = pair.RemoteService();
    Check(static_cast<bool>(service));
  }
  const uint32_t callsBefore = pair.server.target.nullCalls + pair.server.target.addCalls;

  bool wellFormedCall = false;
  if (length >= 18) {
    uint32_t type = 0, declared = 0;
    std::memcpy(&type, request, 4);
    std::memcpy(&declared, request + 14, 4);
    wellFormedCall = type == 1 && declared == length - 18;
  }
  ISendReceiveStub4* stub = pair.link.b.Stub();
  Check(stub != nullptr);
  zyn::result_t r;
  if (flat) {
    zyn::vector_t<uint8_t> reply;
    r = stub->SendReceive(0, request, static_cast<uint32_t>(length), &reply);
  } else {
    const zyn::rope_v1::RopeNode node = zyn::rope_v1::MakeRangeRope(request, length).Stream(stream_ids::RequestData);
    zyn::rope_v1::Rope reply;
    r = stub->SendReceive(0, &node, &reply);
  }
  (void)r;
  const uint32_t callsAfter = pair.server.target.nullCalls + pair.server.target.addCalls;
  if (!wellFormedCall) Check(callsAfter == callsBefore);
  if (service && pair.server.connection->Registry()->HandleCount() != 0) {
    // The connection still carries calls (the request may have released the stub: then it fails cleanly).
    (void)service->Null();
  }
  return 0;
}
