// zyn/legacy/proxies/served_methods.h
//
// The remote API methods a peer runs on this process's proxy records (the
// other side of `RemoteApiProxyPeer`): 3 makes a proxy for the calling
// connection, 6 adds a reference to a proxy, 7 closes a proxy, 8 closes a
// stub record; 0 and 18 are not supported. The dispatch calls the entries
// of `ServedRecordMethods()` with the call target first; they act on the
// records and connection of the `ServingScope` open on the calling thread
// (the server entry opens one around each dispatch), and without one they
// refuse with 0x80000240.
//
//   ServingScope scope({&records, &published, callerConnection});
//   r = rpc_send_receive_server(environment, tracer, data, size);  // environment's table: ServedRecordMethods()
// The scope belongs to its thread; the entries are as thread-safe as the records.
#pragma once

#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/proxies/proxy_records.h"

namespace zyn::legacy {

// What the served methods act on.
struct ServingContext {
  ProxyRecords* records = nullptr;
  PublicObjectSet* published = nullptr;
  ConnectionRef* caller = nullptr;  // the connection of the calling peer
};

// zyn::legacy::ServingScope: makes `context` the one of this thread's
// served methods until it ends (scopes nest).
class ServingScope {
 public:
  explicit ServingScope(const ServingContext& context) noexcept;
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  ServingContext m_context;
  const ServingContext* m_previous;
};

// The 19 entries (null where the records serve nothing). Method 3
// (target, parent handle, addRef, description, its size, out handle): the
// parent must be public (0x800000D0), the description 32 bytes
// (0x80000046); the proxy is made under the parent, owning when addRef,
// with the description's interface, record and object as its interface and
// handles, and its address goes back. Methods 6, 7, 8 (target, handle):
// PeerAddReference, PeerCloseProxy, PeerCloseStub.
const dvcore::Entry* ServedRecordMethods() noexcept;

}  // namespace zyn::legacy
