// zyn/remoting/connection_pair/connection_pair.h
//
// Two real ORPC connections in one process over the in-process
// transport-connection pair (zyn/remoting/loopback): each side has a locator
// over a table of borrowed objects (the given allocator and tracer, a
// meta-information registry that knows no types, a proxy/stub factory
// module over IServiceLocator's row and the rows it is given, a binary
// serializer over the given meta-information source) and serves what it is
// told to serve. The demo's scan runs the mail interfaces over it; the
// remoting tests, benchmarks and fuzz targets build their test pair on it.
//
//   zyn::remoting::ConnectionPair pair(&allocator, &tracer, zyn::remoting::Delivery::kInline, rows, &types);
//   pair.server.Serve(IMailScanner::uuid, &scanner);
//   r = pair.client.connection->GetServiceLocator(peer.Ref());   // negotiates first
//
// Thread rule: built and torn down on one thread; calls across it as the
// connection and the loopback pair allow. Nothing here is counted: the pair
// and the objects it serves live on the caller's stack or in its members.
#pragma once

#include <map>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/connection/connection.h"
#include "zyn/remoting/loopback/loopback.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"
#include "zyn/serialization/binary_interfaces.h"

namespace zyn::remoting {

// zyn::remoting::TableLocator
//
// A locator over a fixed table of borrowed objects (not counted): an id of
// the table is answered by QueryInterface(id) of its object (any instance),
// any other id gives eNotFound. The table is filled before use.
class TableLocator final : public IServiceLocator {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  result_t GetInterface(iid_t iid, uint32_t instance, void** out) noexcept override;
  std::map<iid_t, IObject*> objects;
};

// zyn::remoting::ConnectionSide
//
// One process end: its services in `locator`, and an uninitialised
// connection over them (null when it could not be made).
class ConnectionSide {
 public:
  // `rows`: proxy/stub rows (static data) besides IServiceLocator's, copied.
  // `provider`: the serializer's meta-information source (borrowed, not
  // null). `allocator` and `tracer` are borrowed; all must outlive the side.
  ConnectionSide(IAllocator* allocator, ITracer* tracer, range_t<const PSFactoryTableEntry> rows,
                 IMetaInfoRegistry* provider);
  ~ConnectionSide();
  ConnectionSide(const ConnectionSide&) = delete;
  ConnectionSide& operator=(const ConnectionSide&) = delete;

  // The side's locator answers `iid` with `object` (borrowed; asked by
  // QueryInterface(iid) for each lookup), the peer's too once it asks.
  void Serve(iid_t iid, IObject* object) { locator.objects[iid] = object; }

  TableLocator locator;
  objptr_t<IPSFactoryRegistry> module;
  objptr_t<IBinarySerializer> serializer;
  objptr_t<Connection> connection;

 private:
  class NoMetaInfo;
  NoMetaInfo* m_metaInfo;
  std::vector<PSFactoryTableEntry> m_table;
};

// zyn::remoting::ConnectLoopback(), zyn::remoting::CloseLoopback()
//
// Initialises the client's connection with end a of `link` and the
// server's with end b; closes both connections (before the link goes).
void ConnectLoopback(ConnectionSide& client, ConnectionSide& server, LoopbackPair& link) noexcept;
void CloseLoopback(ConnectionSide& client, ConnectionSide& server) noexcept;

// zyn::remoting::ConnectionPair
//
// A client and a server side with the same rows and meta-information
// source, connected over a loopback pair with `delivery`; closed when the
// pair goes.
class ConnectionPair {
 public:
  ConnectionPair(IAllocator* allocator, ITracer* tracer, Delivery delivery, range_t<const PSFactoryTableEntry> rows,
                 IMetaInfoRegistry* provider);
  ~ConnectionPair();
  ConnectionPair(const ConnectionPair&) = delete;
  ConnectionPair& operator=(const ConnectionPair&) = delete;

  ConnectionSide client;
  ConnectionSide server;
  LoopbackPair link;  // goes first: the ends hold the connections' stubs
};

}  // namespace zyn::remoting
