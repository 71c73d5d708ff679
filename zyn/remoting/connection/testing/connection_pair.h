// zyn/remoting/connection/testing/connection_pair.h
//
// Two real ORPC connections over a loopback transport pair, for benchmarks
// and fuzz targets (no GoogleTest inside): each side has a locator with the
// given allocator and tracer, a meta-information registry that knows no
// types, a proxy/stub factory module for ITestService and IServiceLocator,
// a binary serializer, and serves a TestService through its locator.
//
//   zyn::remoting::testing::ConnectionPair pair(&allocator, &tracer);
//   zyn::objptr_t<ITestService> service = pair.RemoteService();   // negotiates first
//   r = service->Null();
#pragma once

#include <map>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"
#include "zyn/remoting/connection/connection.h"
#include "zyn/remoting/testing/loopback.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace zyn::remoting::testing {

// A locator over a fixed table of borrowed objects (not counted).
class TableLocator final : public IServiceLocator {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  result_t GetInterface(iid_t iid, uint32_t instance, void** out) noexcept override;
  std::map<iid_t, IObject*> objects;
};

class ConnectionSide {
 public:
  // `extra`: further proxy/stub rows (static data) besides ITestService and
  // IServiceLocator. `provider`: the serializer's meta-information source
  // (borrowed; null: `types`, which knows no types).
  ConnectionSide(IAllocator* allocator, ITracer* tracer, range_t<const remoting::PSFactoryTableEntry> extra = {},
                 IMetaInfoRegistry* provider = nullptr);
  ~ConnectionSide();
  ConnectionSide(const ConnectionSide&) = delete;
  ConnectionSide& operator=(const ConnectionSide&) = delete;

  TableLocator locator;
  RemotingHarness::NoTypes types;
  objptr_t<IPSFactoryRegistry> module;
  objptr_t<IBinarySerializer> serializer;
  TestService target;
  objptr_t<Connection> connection;

 private:
  class NoMetaInfo;
  NoMetaInfo* m_metaInfo;
  std::vector<remoting::PSFactoryTableEntry> m_table;
};

class ConnectionPair {
 public:
  ConnectionPair(IAllocator* allocator, ITracer* tracer, Delivery delivery = Delivery::kInline,
                 range_t<const remoting::PSFactoryTableEntry> extra = {}, IMetaInfoRegistry* provider = nullptr);
  ~ConnectionPair();
  ConnectionPair(const ConnectionPair&) = delete;
  ConnectionPair& operator=(const ConnectionPair&) = delete;

  // The client's proxy of the server's TestService (negotiates on first use).
  objptr_t<ITestService> RemoteService();

  ConnectionSide client;
  ConnectionSide server;
  LoopbackPair link;
};

}  // namespace zyn::remoting::testing
