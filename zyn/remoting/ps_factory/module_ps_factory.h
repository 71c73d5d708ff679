// zyn/remoting/ps_factory/module_ps_factory.h
//
// What a generated remoting module builds its proxy/stub factory set from:
// the table row `zyn::remoting::PSFactoryTableEntry` {interface id, proxy
// creator, stub creator}, the tagged call context of a creation
// (`zyn::remoting::PSFactoryCallContext`), the creation interface
// `zyn::IPSFactory4`, the connection-level creation interface
// `zyn::IPSFactory`, the table listing `zyn::IPSFactoryCatalog`, and
// `zyn::remoting::ModulePSFactory`, the provider the module's first class
// makes and the plug-in loader registers with the proxy/stub factory registry.
//
//   constinit const zyn::remoting::PSFactoryTableEntry kTable[] = {{0x8C8C26EE, &MakeProxy, &MakeStub}};
//   r = zyn::remoting::ModulePSFactory::Create(locator, zyn::make_range(kTable, 1), iid, out);
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/registries/module_identity.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/services/service_object.h"

namespace zyn::remoting {

// The tag every PSFactoryCallContext carries.
inline constexpr uint32_t kPSFactoryCallContextTag = 0x719C7543u;

// zyn::remoting::PSFactoryCallContext
//
// What a creation call hands to a factory: the creation context (borrowed
// for the call) and kPSFactoryCallContextTag. A context with another tag (an
// older caller's layout) or without a creation context is refused.
struct PSFactoryCallContext {
  const ProxyCreationContext* context;
  uint32_t tag;
};

// Makes the proxy of one interface for the remote object `handle` into *out
// (already AddRef'd). Returns 0 or the failure, *out then null.
using ProxyCreator = result_t (*)(const ProxyCreationContext* context, uint64_t handle, void** out);
// Makes the stub of one interface over the local `object` (borrowed; the
// stub takes its own reference) into *out (already AddRef'd).
using StubCreator = result_t (*)(const ProxyCreationContext* context, IObject* object, IObject** out);

// zyn::remoting::PSFactoryTableEntry
//
// One interface of a generated module: how to make its proxy and its stub.
// Tables are static data and searched in table order.
struct PSFactoryTableEntry {
  iid_t iid;
  ProxyCreator createProxy;
  StubCreator createStub;
};

}  // namespace zyn::remoting

namespace zyn {

// zyn::IPSFactory4
//
// Makes proxies and stubs for the interface ids it serves. Slots are fixed.
struct IPSFactory4 : IObject {
  static constexpr iid_t uuid = 0x0CB0DB9Cu;

  // zyn::IPSFactory4::CreateProxy() (slot 3)
  //
  // The proxy of interface `iid` for the remote object `handle` into *out.
  // Results: eInvalidArgument (null `out`); eInvalidVersion for
  // a null call context, a null creation context or a tag other than
  // kPSFactoryCallContextTag; eNotFound for an id the factory
  // does not serve (eNoInterface from a factory bound to another id);
  // eNotImplemented for a table row without a creator; otherwise the
  // creator's result. *out is null on every failure.
  [[nodiscard]] virtual result_t CreateProxy(iid_t iid, const remoting::PSFactoryCallContext* call, uint64_t handle,
                                             void** out) noexcept = 0;

  // zyn::IPSFactory4::CreateStub() (slot 4)
  //
  // The stub of interface `iid` over `object` (borrowed) into *out; results
  // as CreateProxy, and eInvalidArgument for a null object.
  [[nodiscard]] virtual result_t CreateStub(iid_t iid, const remoting::PSFactoryCallContext* call, IObject* object,
                                            IObject** out) noexcept = 0;
};

}  // namespace zyn

namespace zyn::remoting {

// zyn::remoting::PSFactoryCatalogEntry
//
// One row of a table listing (IPSFactoryCatalog::EnumerateEntries): a
// catalog factory over the whole table (one reference per record), the row's
// index and its interface id.
struct PSFactoryCatalogEntry {
  objptr_t<IPSFactory4> factory;
  uint32_t index = 0;
  uint32_t iid = 0;
};

}  // namespace zyn::remoting

namespace zyn {

// zyn::IPSFactoryCatalog
//
// Lists the table rows a factory was made from.
struct IPSFactoryCatalog : IObject {
  static constexpr iid_t uuid = 0x1058C6CDu;

  // zyn::IPSFactoryCatalog::EnumerateEntries() (slot 3)
  //
  // Resizes *out to the row count (dropped records release their factory)
  // and fills record i with {a catalog factory over the rows, i, row i's id}.
  // The catalog factory answers IPSFactory4, IPSFactoryCatalog and
  // IPSFactory; its IPSFactory4 operations take a row index in place of the
  // interface id (an index past the rows: eNotFound). Results: 0;
  // eInvalidArgument for a null `out`; eOutOfMemory (*out then as before or
  // resized with empty records).
  [[nodiscard]] virtual result_t EnumerateEntries(vector_t<remoting::PSFactoryCatalogEntry>* out) noexcept = 0;
};

// zyn::IPSFactory
//
// Makes proxies and stubs for a connection without a creation context: the
// factory builds one from its own locator (the binary serializer, the
// typed-stream serializer and the meta-information registry), allocator and
// tracer, and for a proxy the connection and its stub registry (flags 0).
struct IPSFactory : IObject {
  static constexpr iid_t uuid = 0x9C6D308Au;

  // zyn::IPSFactory::CreateProxy() (slot 3)
  //
  // The proxy of `iid` for the remote object `handle` over `connection`
  // (borrowed) into *out. Results: eInvalidArgument (null `out` or
  // `connection`); eNoInterface for an id the factory is not bound to;
  // eNotFound for an id a catalog factory's table lacks; eNoInterface when a
  // service or the connection's stub registry is missing; eNotImplemented
  // for a row without a creator; otherwise the creator's result. *out is
  // null on every failure.
  [[nodiscard]] virtual result_t CreateProxy(iid_t iid, remoting::IORPCConnection* connection, uint64_t handle,
                                             void** out) noexcept = 0;

  // zyn::IPSFactory::CreateStub() (slot 4)
  //
  // The stub of `iid` over `object` (borrowed) into *out; results as
  // CreateProxy, eInvalidArgument for a null `object`.
  [[nodiscard]] virtual result_t CreateStub(iid_t iid, IObject* object, IObject** out) noexcept = 0;
};

}  // namespace zyn

namespace zyn::remoting {

// zyn::remoting::ModulePSFactory
//
// The proxy/stub factory provider of one generated module, over its static
// table. Answers 0, IPSFactoryRegistry::uuid and kAlternateUuid with the
// provider interface (shaped like IPSFactoryRegistry, which is how the
// registry calls it), IPSFactory4::uuid with IPSFactory4,
// IPSFactoryCatalog::uuid with IPSFactoryCatalog, IModuleIdentity::uuid with
// IModuleIdentity (the table); other ids give null and
// eNoInterface. Holds the allocator, tracer and locator of its creation.
// The table is immutable, so every operation may run on any thread at once.
class ModulePSFactory
    : public ObjectImpl<IPSFactoryRegistry, IPSFactory4, IPSFactoryCatalog, registries::IModuleIdentity>,
      protected services::ServiceObjectBase {
 public:
  // zyn::remoting::ModulePSFactory::Create()
  //
  // A new provider over `table` (static: it must outlive every object made
  // from it) from the locator's allocator, answering QueryInterface(iid) into
  // *out (the caller holds the only reference). Results: the locator's
  // failure when it has no allocator; eOutOfMemory; the construction's
  // failure (a locator without a tracer), traced with "Exception during
  // object construction: "; the QueryInterface result. *out null on failure.
  [[nodiscard]] static result_t Create(IServiceLocator* locator, range_t<const PSFactoryTableEntry> table, iid_t iid,
                                       void** out) noexcept;

  ModulePSFactory(const services::ServiceCreation& creation, range_t<const PSFactoryTableEntry> table);

  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // Provider slot 3 (RegisterFactory) and slot 4 (UnregisterFactory): the
  // table is fixed, eNotSupported.
  result_t RegisterFactory(iid_t iid, IObject* factory) noexcept override;
  result_t UnregisterFactory(iid_t iid) noexcept override;

  // Provider slot 5 (GetFactory)
  //
  // For an id of the table, a new factory object bound to that row into
  // *out (its IPSFactory interface), and 0; two calls give two objects. The
  // object answers 0 and IPSFactory4::uuid with IPSFactory4,
  // IPSFactoryCatalog::uuid (a listing of its one row) and IPSFactory::uuid,
  // and makes proxies and stubs of that one interface. eNotFound for any other id, *out
  // unchanged; eInvalidArgument for a null `out`; eOutOfMemory.
  result_t GetFactory(iid_t iid, IObject** out) noexcept override;

  // Provider slot 6 (EnumerateFactories)
  //
  // Replaces *out by the table's ids in table order: 0; eOutOfMemory (then
  // *out unchanged); eInvalidArgument for a null `out`.
  result_t EnumerateFactories(vector_t<uint32_t>* out) noexcept override;

  // zyn::remoting::ModulePSFactory::CreateProxy() (IPSFactory4 slot 3)
  //
  // Checks the call context (tag kPSFactoryCallContextTag), finds the row of
  // `iid` and calls its proxy creator with the creation context and `handle`;
  // results as IPSFactory4::CreateProxy. An exception from a creator becomes
  // its result code (traced at level 300).
  result_t CreateProxy(iid_t iid, const PSFactoryCallContext* call, uint64_t handle, void** out) noexcept override;

  // zyn::remoting::ModulePSFactory::CreateStub() (IPSFactory4 slot 4)
  //
  // As CreateProxy, with the row's stub creator and `object`.
  result_t CreateStub(iid_t iid, const PSFactoryCallContext* call, IObject* object, IObject** out) noexcept override;

  // zyn::remoting::ModulePSFactory::EnumerateEntries() (IPSFactoryCatalog
  // slot 3): the whole table, as IPSFactoryCatalog::EnumerateEntries.
  result_t EnumerateEntries(vector_t<PSFactoryCatalogEntry>* out) noexcept override;

  // IModuleIdentity: the table's address.
  const void* ModuleTable() const noexcept override { return m_table.begin(); }

 protected:
  ~ModulePSFactory() override = default;

 private:
  class TableFactory;

  // The row of `iid`, searched in table order; null when there is none.
  const PSFactoryTableEntry* Find(iid_t iid) const noexcept;

  // Fills *out with a catalog factory over `rows` (a part of the table).
  result_t ListRows(range_t<const PSFactoryTableEntry> rows, vector_t<PSFactoryCatalogEntry>* out) noexcept;

  // Constant after construction.
  range_t<const PSFactoryTableEntry> m_table;
};

}  // namespace zyn::remoting
