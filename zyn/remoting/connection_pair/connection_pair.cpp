// zyn/remoting/connection_pair/connection_pair.cpp
#include "zyn/remoting/connection_pair/connection_pair.h"

#include "zyn/remoting/locator/remote_locator.h"
#include "zyn/serialization/binary_serializer.h"

namespace zyn::remoting {

// The locator's meta-information registry: knows no types (the serializer's
// own source describes the records).
class ConnectionSide::NoMetaInfo final : public IMetaInfoRegistryV1 {
 public:
  // The count is constant because the owning `ConnectionSide` holds this object through a plain
  // pointer and deletes it itself; a `Release` never frees it.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != uuid) return eNoInterface;
    *out = this;
    return sOk;
  }
  result_t GetMetaInfo(types::serid_t, const MetaInfo**) noexcept override { return eNotFound; }
  result_t RegisterMetaInfo(const MetaInfo*) noexcept override { return eNotSupported; }
  result_t Register(types::serid_t, const MetaInfo*) noexcept override { return eNotSupported; }
};

result_t TableLocator::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid == 0 || iid == IServiceLocator::uuid) {
    *out = static_cast<IServiceLocator*>(this);
    return sOk;
  }
  *out = nullptr;
  return eNoInterface;
}

// The instance number is ignored. `iid` serves both as the table key and as the id asked of the
// object found, so an entry whose object refuses its own key returns that object's error, not
// eNotFound.
result_t TableLocator::GetInterface(iid_t iid, uint32_t, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  auto it = objects.find(iid);
  if (it == objects.end()) {
    *out = nullptr;
    return eNotFound;
  }
  return it->second->QueryInterface(iid, out);
}

ConnectionSide::ConnectionSide(IAllocator* allocator, ITracer* tracer, range_t<const PSFactoryTableEntry> rows,
                               IMetaInfoRegistry* provider)
    : m_metaInfo(new NoMetaInfo) {
  // All rows must be in `m_table` before the module is created, because `Create` is handed a range
  // into the vector's storage, which a later insertion could move.
  m_table.insert(m_table.end(), rows.begin(), rows.end());
  m_table.push_back(ServiceLocatorFactoryTable().begin()[0]);
  locator.objects[IAllocator::uuid] = allocator;
  locator.objects[ITracer::uuid] = tracer;
  locator.objects[IMetaInfoRegistryV1::uuid] = m_metaInfo;
  (void)ModulePSFactory::Create(&locator, make_range(m_table.data(), m_table.size()), IPSFactoryRegistry::uuid,
                                module.VoidRef());
  // The table is filled in steps: the serializer and the connection are created over this same
  // locator, so what is registered here is already there for them to look up.
  locator.objects[IPSFactoryRegistry::kAlternateUuid] = module.get();
  (void)BinarySerializer::Create(&locator, provider, 0, false, nullptr, IBinarySerializer::uuid, serializer.VoidRef());
  locator.objects[IBinarySerializer::uuid] = serializer.get();
  (void)CreateConnectionObjects(&locator, allocator, connection);
}

ConnectionSide::~ConnectionSide() {
  // Takes the side down in the reverse of the order it was built. The locator's pointers are not
  // counted, so each entry is erased before the reference behind it is dropped, and no lookup can
  // reach an object that has gone.
  connection.reset();
  locator.objects.erase(IBinarySerializer::uuid);
  serializer.reset();
  locator.objects.erase(IPSFactoryRegistry::kAlternateUuid);
  module.reset();
  delete m_metaInfo;
}

void ConnectLoopback(ConnectionSide& client, ConnectionSide& server, LoopbackPair& link) noexcept {
  (void)static_cast<IORPCConnection*>(client.connection.get())->Initialize(&link.a);
  (void)static_cast<IORPCConnection*>(server.connection.get())->Initialize(&link.b);
}

void CloseLoopback(ConnectionSide& client, ConnectionSide& server) noexcept {
  (void)static_cast<IORPCConnection*>(client.connection.get())->Close();
  (void)static_cast<IORPCConnection*>(server.connection.get())->Close();
}

ConnectionPair::ConnectionPair(IAllocator* allocator, ITracer* tracer, Delivery delivery,
                               range_t<const PSFactoryTableEntry> rows, IMetaInfoRegistry* provider)
    : client(allocator, tracer, rows, provider), server(allocator, tracer, rows, provider), link(delivery) {
  // Members are constructed in declaration order, so both sides and the link exist by now.
  ConnectLoopback(client, server, link);
}

// The body runs before any member is destroyed, so both connections close while the link's ends
// still exist.
ConnectionPair::~ConnectionPair() { CloseLoopback(client, server); }

}  // namespace zyn::remoting
