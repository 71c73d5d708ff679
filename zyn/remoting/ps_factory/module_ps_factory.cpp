// zyn/remoting/ps_factory/module_ps_factory.cpp
//
// The generated modules' proxy/stub factory provider and the per-interface
// factory objects it hands to the registry.
#include "zyn/remoting/ps_factory/module_ps_factory.h"

#include <utility>

#include "zyn/base/exception.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/serialization/binary_interfaces.h"
#include "zyn/typed_stream/serializer.h"

namespace zyn::remoting {
namespace {

// A usable call context: present, tagged, with a creation context.
bool IsValidCallContext(const PSFactoryCallContext* call) noexcept {
  // The null test must come first, as the operands after it dereference `call`.
  return call != nullptr && call->tag == kPSFactoryCallContextTag && call->context != nullptr;
}

// Runs a row's proxy or stub creator (none: eNotImplemented); an exception
// becomes its code (traced). *out is null on failure.
template <typename Creator, typename Argument, typename Out>
result_t RunCreator(Creator creator, const ProxyCreationContext* context, Argument argument, Out** out,
                    ITracer* tracer) noexcept {
  // Returns without writing *out, so callers must have nulled it already; all four creation paths
  // in TableFactory and both in ModulePSFactory do.
  if (creator == nullptr) return eNotImplemented;
  // The function is noexcept, so an exception leaving it would end the process. A
  // std::runtime_error from a creator, for example, reaches the caller as eUnknownException.
  try {
    const result_t r = creator(context, argument, out);
    // A creator may have written *out before it failed; clearing it keeps callers from using a
    // pointer that came with an error.
    if (ZYN_FAILED(r)) *out = nullptr;
    return r;
  } catch (...) {
    *out = nullptr;
    return ManageException(tracer);
  }
}

// The services a creation context borrows, held for one IPSFactory call.
struct ContextServices {
  // These handles own the references, while `context` holds only raw pointers taken from them. The
  // struct must therefore outlive every use of its context.
  objptr_t<IBinarySerializer> serializer;
  objptr_t<IBinarySerializer3> serializer3;
  objptr_t<IMetaInfoRegistryV1> metaInfoRegistry;
  objptr_t<remoting::IStubRegistry3> registry;
  ProxyCreationContext context;

  // Fills `context` from `locator`, with `allocator` and `tracer`; for a
  // proxy (`connection` not null) also the connection and its stub registry.
  // eNoInterface when any of them is missing.
  result_t Obtain(IServiceLocator* locator, IAllocator* allocator, ITracer* tracer,
                  remoting::IORPCConnection* connection) noexcept {
    // A lookup that succeeds but yields null counts as missing too, and the lookup's own error
    // code is replaced by eNoInterface.
    if (ZYN_FAILED(zyn::GetInterface(locator, serializer)) || !serializer) return eNoInterface;
    if (ZYN_FAILED(zyn::GetInterface(locator, serializer3)) || !serializer3) return eNoInterface;
    if (ZYN_FAILED(zyn::GetInterface(locator, metaInfoRegistry)) || !metaInfoRegistry) return eNoInterface;
    // Stub creation passes no connection; `registry` then stays empty and the context carries null
    // for both.
    if (connection != nullptr) {
      if (ZYN_FAILED(connection->QueryInterface(remoting::IStubRegistry3::uuid, registry.VoidRef())) || !registry) {
        return eNoInterface;
      }
    }
    // Initialised by position, so the values must follow the field order of ProxyCreationContext.
    // It is filled last, after everything it points to has been obtained.
    context = ProxyCreationContext{locator,
                                   allocator,
                                   tracer,
                                   serializer.get(),
                                   serializer3.get(),
                                   connection,
                                   registry.get(),
                                   metaInfoRegistry.get(),
                                   0};
    return sOk;
  }
};

}  // namespace

// zyn::remoting::ModulePSFactory::TableFactory
//
// A factory object over rows of the module's table. Bound (one row, as
// GetFactory hands it out) its IPSFactory4 operations take that row's
// interface id and refuse others with eNoInterface; as a catalog factory
// (EnumerateEntries) they take a row index. Keeps the module object, whose
// locator, allocator and tracer it uses, referenced.
class ModulePSFactory::TableFactory : public ObjectImpl<IPSFactory4, IPSFactoryCatalog, IPSFactory> {
 public:
  // A bound object must get at least one row, because RowForCall reads m_rows[0] for it without
  // checking the size; GetFactory passes exactly one. An empty range is fine for a catalog
  // factory, where every index is refused.
  TableFactory(ModulePSFactory* module, range_t<const PSFactoryTableEntry> rows, bool byIndex) noexcept
      : m_module(module), m_owner(module), m_rows(rows), m_byIndex(byIndex) {}

  // `key` is an interface id or a row index depending on m_byIndex. RowForCall settles which row
  // is meant, and the caller's own creation context goes to the creator unchanged.
  result_t CreateProxy(iid_t key, const PSFactoryCallContext* call, uint64_t handle, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    const PSFactoryTableEntry* entry = nullptr;
    if (const result_t r = RowForCall(key, call, entry); ZYN_FAILED(r)) return r;
    return RunCreator(entry->createProxy, call->context, handle, out, m_owner->tracer());
  }

  result_t CreateStub(iid_t key, const PSFactoryCallContext* call, IObject* object, IObject** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    // Checked ahead of the key and call context, so a null object gives eInvalidArgument whatever
    // else is wrong.
    if (object == nullptr) return eInvalidArgument;
    const PSFactoryTableEntry* entry = nullptr;
    if (const result_t r = RowForCall(key, call, entry); ZYN_FAILED(r)) return r;
    return RunCreator(entry->createStub, call->context, object, out, m_owner->tracer());
  }

  // Makes a new catalog factory over this object's own rows. On a bound object that gives a single
  // entry with index 0.
  result_t EnumerateEntries(vector_t<PSFactoryCatalogEntry>* out) noexcept override {
    return m_owner->ListRows(m_rows, out);
  }

  // The IPSFactory form brings no call context, so one is assembled from the module's locator. The
  // row is picked by interface id here, even on a catalog factory.
  result_t CreateProxy(iid_t iid, remoting::IORPCConnection* connection, uint64_t handle,
                       void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    if (connection == nullptr) return eInvalidArgument;
    const PSFactoryTableEntry* entry = nullptr;
    if (const result_t r = RowOfIid(iid, entry); ZYN_FAILED(r)) return r;
    // Lives on the stack until RunCreator has returned, so the context pointer a creator receives
    // is good only during the call.
    ContextServices services;
    const result_t r = services.Obtain(m_owner->locator(), m_owner->allocator(), m_owner->tracer(), connection);
    if (ZYN_FAILED(r)) return r;
    return RunCreator(entry->createProxy, &services.context, handle, out, m_owner->tracer());
  }

  result_t CreateStub(iid_t iid, IObject* object, IObject** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    if (object == nullptr) return eInvalidArgument;
    const PSFactoryTableEntry* entry = nullptr;
    if (const result_t r = RowOfIid(iid, entry); ZYN_FAILED(r)) return r;
    ContextServices services;
    // A stub has no connection at this point, and the null tells Obtain to skip the stub registry.
    const result_t r = services.Obtain(m_owner->locator(), m_owner->allocator(), m_owner->tracer(), nullptr);
    if (ZYN_FAILED(r)) return r;
    return RunCreator(entry->createStub, &services.context, object, out, m_owner->tracer());
  }

 protected:
  ~TableFactory() override = default;

 private:
  // The row an IPSFactory4 call names: by index for a catalog factory, by id
  // for a bound one; the call context checked in between, as the module does.
  result_t RowForCall(iid_t key, const PSFactoryCallContext* call, const PSFactoryTableEntry*& entry) const noexcept {
    // The order decides the error code. A bound object refuses a foreign id before looking at the
    // call context, while a catalog factory checks the context first and the index after it. With
    // five rows, index 4 is the last one accepted and 5 gives eNotFound.
    if (!m_byIndex && key != m_rows[0].iid) return eNoInterface;
    if (!IsValidCallContext(call)) return eInvalidVersion;
    if (m_byIndex && key >= m_rows.size()) return eNotFound;
    entry = &m_rows[m_byIndex ? key : 0];
    return sOk;
  }

  // The row of `iid` for an IPSFactory call.
  result_t RowOfIid(iid_t iid, const PSFactoryTableEntry*& entry) const noexcept {
    // An id that occurs twice resolves to its first row, as in ModulePSFactory::Find.
    for (const PSFactoryTableEntry& row : m_rows) {
      if (row.iid == iid) {
        entry = &row;
        return sOk;
      }
    }
    // A catalog factory reports a missing row, while a bound one says it does not serve that
    // interface.
    return m_byIndex ? eNotFound : eNoInterface;
  }

  // Constant after construction.
  objptr_t<IPSFactory4> m_module;  // the module object, kept alive with its table
  // Gives access to locator(), allocator(), tracer() and ListRows, which IPSFactory4 does not
  // have. It owns nothing and stays valid because m_module holds the reference.
  ModulePSFactory* m_owner;        // the same object
  range_t<const PSFactoryTableEntry> m_rows;
  bool m_byIndex;
};

result_t ModulePSFactory::Create(IServiceLocator* locator, range_t<const PSFactoryTableEntry> table, iid_t iid,
                                 void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<IAllocator> allocator;
  // The allocator is needed before the object exists, as the object itself is allocated from it.
  // The local handle keeps it referenced until creation is done.
  const result_t r = zyn::GetInterface(locator, allocator);
  if (ZYN_FAILED(r)) return r;
  if (!allocator) return eNoInterface;
  return CreateInstanceWithAllocator<ModulePSFactory>(locator, allocator.get(), iid, out,
                                                      services::ServiceCreation{locator, allocator.get()}, table);
}

// Stores the range and not the rows, so the table must outlive the module and the factory objects
// made from it.
ModulePSFactory::ModulePSFactory(const services::ServiceCreation& creation, range_t<const PSFactoryTableEntry> table)
    : ServiceObjectBase(creation), m_table(table) {}

// The primary entry decides which pointer answers id 0, the object's identity. The alternate id
// leads to the same IPSFactoryRegistry pointer.
result_t ModulePSFactory::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<
      ModulePSFactory, services::primary_entry<IPSFactoryRegistry>, interface_entry<IPSFactoryRegistry>,
      interface_entry<IPSFactoryRegistry, IPSFactoryRegistry::kAlternateUuid>, interface_entry<IPSFactory4>,
      interface_entry<IPSFactoryCatalog>, interface_entry<registries::IModuleIdentity>>(this, iid, out);
}

// Linear search; null means the id is not in the table. The pointer refers to the table row
// itself, which GetFactory relies on.
const PSFactoryTableEntry* ModulePSFactory::Find(iid_t iid) const noexcept {
  for (const PSFactoryTableEntry& entry : m_table) {
    if (entry.iid == iid) return &entry;
  }
  return nullptr;
}

// The set of factories is fixed by the table given at construction, so neither change operation
// does anything.
result_t ModulePSFactory::RegisterFactory(iid_t /*iid*/, IObject* /*factory*/) noexcept { return eNotSupported; }

result_t ModulePSFactory::UnregisterFactory(iid_t /*iid*/) noexcept { return eNotSupported; }

result_t ModulePSFactory::GetFactory(iid_t iid, IObject** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  const PSFactoryTableEntry* entry = Find(iid);
  // *out is left as it was on this path and when creation fails; it is written only once a factory
  // object exists.
  if (entry == nullptr) return eNotFound;
  objptr_t<IPSFactory> factory;
  // The range starts at the found row and has length 1, and `false` makes the object bound to that
  // row's id. Each call creates a new object, and that object keeps this module referenced.
  const result_t r = CreateInstanceWithAllocator<TableFactory>(locator(), allocator(), IPSFactory::uuid,
                                                               factory.VoidRef(), this, make_range(entry, 1), false);
  if (ZYN_FAILED(r)) return r;
  *out = factory.detach();
  return sOk;
}

result_t ModulePSFactory::EnumerateFactories(vector_t<uint32_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  try {
    // The list is built in a local with the output's allocator and then moved over, so an
    // exception midway leaves *out unchanged. The size only reserves room: the ids come from the
    // push_back calls.
    vector_t<uint32_t> ids(out->get_allocator(), m_table.size());
    for (const PSFactoryTableEntry& entry : m_table) ids.push_back(entry.iid);
    *out = std::move(ids);
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t ModulePSFactory::CreateProxy(iid_t iid, const PSFactoryCallContext* call, uint64_t handle,
                                      void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // The context is checked before the table is searched, so an unknown id with a bad tag gives
  // eInvalidVersion, not eNotFound.
  if (!IsValidCallContext(call)) return eInvalidVersion;
  const PSFactoryTableEntry* entry = Find(iid);
  if (entry == nullptr) return eNotFound;
  return RunCreator(entry->createProxy, call->context, handle, out, tracer());
}

result_t ModulePSFactory::CreateStub(iid_t iid, const PSFactoryCallContext* call, IObject* object,
                                     IObject** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // A null object is refused before the call context is looked at, the same order as in
  // TableFactory::CreateStub.
  if (object == nullptr) return eInvalidArgument;
  if (!IsValidCallContext(call)) return eInvalidVersion;
  const PSFactoryTableEntry* entry = Find(iid);
  if (entry == nullptr) return eNotFound;
  return RunCreator(entry->createStub, call->context, object, out, tracer());
}

result_t ModulePSFactory::EnumerateEntries(vector_t<PSFactoryCatalogEntry>* out) noexcept {
  return ListRows(m_table, out);
}

result_t ModulePSFactory::ListRows(range_t<const PSFactoryTableEntry> rows,
                                   vector_t<PSFactoryCatalogEntry>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  objptr_t<IPSFactory4> catalog;
  // One catalog factory serves all rows; `true` makes its IPSFactory4 calls take a row index. If
  // creation fails, *out has not been touched.
  const result_t r = CreateInstanceWithAllocator<TableFactory>(locator(), allocator(), IPSFactory4::uuid,
                                                               catalog.VoidRef(), this, rows, true);
  if (ZYN_FAILED(r)) return r;
  try {
    // Resizing can throw, hence the try block. Entries already in the vector are overwritten
    // below, so old contents do not survive.
    out->resize(rows.size());
    // Every entry shares the catalog factory and carries its own index as the key. For the third
    // row of a table the entry holds index 2 and that row's iid, and CreateProxy on the factory
    // must then be called with 2, not with the iid.
    for (size_t i = 0; i < rows.size(); ++i) {
      (*out)[i] = PSFactoryCatalogEntry{catalog, static_cast<uint32_t>(i), rows[i].iid};
    }
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

}  // namespace zyn::remoting
