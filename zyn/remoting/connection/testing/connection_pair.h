// zyn/remoting/connection/testing/connection_pair.h
//
// The remoting tests' pair of real ORPC connections, for connection tests,
// benchmarks and fuzz targets (no GoogleTest inside): the product pair
// (zyn/remoting/connection_pair) with the ITestService row besides the
// given ones and, on each side, a meta-information source that knows no
// types (unless one is given) and a TestService served through its locator.
//
//   zyn::remoting::testing::ConnectionPair pair(&allocator, &tracer);
//   zyn::objptr_t<ITestService> service = pair.RemoteService();   // negotiates first
//   r = service->Null();
#pragma once

#include <vector>

#include "zyn/base/object.h"
#include "zyn/remoting/connection_pair/connection_pair.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"
#include "zyn/remoting/testing/loopback.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace zyn::remoting::testing {

// What a test side adds, made before the product side it is handed to.
struct TestSideObjects {
  explicit TestSideObjects(range_t<const PSFactoryTableEntry> extra);

  RemotingHarness::NoTypes types;
  TestService target;
  std::vector<PSFactoryTableEntry> rows;  // ITestService's row, then `extra`
};

class ConnectionSide : public TestSideObjects, public remoting::ConnectionSide {
 public:
  // `extra`: further proxy/stub rows (static data) besides ITestService and
  // IServiceLocator. `provider`: the serializer's meta-information source
  // (borrowed; null: `types`, which knows no types).
  ConnectionSide(IAllocator* allocator, ITracer* tracer, range_t<const PSFactoryTableEntry> extra = {},
                 IMetaInfoRegistry* provider = nullptr);
};

class ConnectionPair {
 public:
  ConnectionPair(IAllocator* allocator, ITracer* tracer, Delivery delivery = Delivery::kInline,
                 range_t<const PSFactoryTableEntry> extra = {}, IMetaInfoRegistry* provider = nullptr);
  ~ConnectionPair();
  ConnectionPair(const ConnectionPair&) = delete;
  ConnectionPair& operator=(const ConnectionPair&) = delete;

  // The client's proxy of the server's TestService (negotiates on first use).
  objptr_t<ITestService> RemoteService();

  ConnectionSide client;
  ConnectionSide server;
  LoopbackPair link;  // goes first: the ends hold the connections' stubs
};

}  // namespace zyn::remoting::testing
