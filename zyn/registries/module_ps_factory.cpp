// zyn/registries/module_ps_factory.cpp
//
// The generated modules' proxy/stub factory provider and the per-interface
// factory objects it hands to the registry.
#include "zyn/registries/module_ps_factory.h"

#include <utility>

#include "zyn/base/exception.h"

namespace zyn::registries {
namespace {

// A usable call context: present, tagged, with a creation context.
bool IsValidCallContext(const PSFactoryCallContext* call) noexcept {
  // The null test has to come first, because tag and context are read through the pointer.
  // CreateProxy and CreateStub of the module object both turn false into eInvalidVersion.
  return call != nullptr && call->tag == kPSFactoryCallContextTag && call->context != nullptr;
}

}  // namespace

// zyn::registries::ModulePSFactory::InterfaceFactory
//
// The factory object of one table row, as GetFactory hands it out: answers 0
// and IPSFactory4::uuid, refuses other interface ids with eNoInterface and
// passes the rest to the module object it keeps referenced.
class ModulePSFactory::InterfaceFactory : public ObjectImpl<IPSFactory4> {
 public:
  InterfaceFactory(ModulePSFactory* module, iid_t iid) noexcept : m_module(module), m_iid(iid) {}

  result_t CreateProxy(iid_t iid, const PSFactoryCallContext* call, uint64_t handle, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    // One factory object stands for one table row. Without this test its holder could create
    // proxies for any other row, since the module object searches the whole table by id.
    if (iid != m_iid) return eNoInterface;
    return m_module->CreateProxy(iid, call, handle, out);
  }

  result_t CreateStub(iid_t iid, const PSFactoryCallContext* call, IObject* object, IObject** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    // Tested before the id, so a null object with a foreign id gives eInvalidArgument, not
    // eNoInterface.
    if (object == nullptr) return eInvalidArgument;
    if (iid != m_iid) return eNoInterface;
    return m_module->CreateStub(iid, call, object, out);
  }

 protected:
  ~InterfaceFactory() override = default;

 private:
  // Constant after construction.
  objptr_t<IPSFactory4> m_module;  // the module object, kept alive with its table
  iid_t m_iid;
};

result_t ModulePSFactory::Create(IServiceLocator* locator, range_t<const PSFactoryTableEntry> table, iid_t iid,
                                 void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<IAllocator> allocator;
  const result_t r = zyn::GetInterface(locator, allocator);
  if (ZYN_FAILED(r)) return r;
  // Covers a locator that reports success but leaves the pointer empty; the creation below needs a
  // real allocator.
  if (!allocator) return eNoInterface;
  return CreateInstanceWithAllocator<ModulePSFactory>(locator, allocator.get(), iid, out,
                                                      services::ServiceCreation{locator, allocator.get()}, table);
}

ModulePSFactory::ModulePSFactory(const services::ServiceCreation& creation, range_t<const PSFactoryTableEntry> table)
    : ServiceObjectBase(creation), m_table(table) {}

result_t ModulePSFactory::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<ModulePSFactory, services::primary_entry<IPSFactoryRegistry>,
                             interface_entry<IPSFactoryRegistry>,
                             interface_entry<IPSFactoryRegistry, IPSFactoryRegistry::kAlternateUuid>,
                             interface_entry<IPSFactory4>>(this, iid, out);
}

// Linear scan, so the table needs no order and the first of two rows with the same id wins. The
// result points into the table itself and is valid as long as the table is.
const PSFactoryTableEntry* ModulePSFactory::Find(iid_t iid) const noexcept {
  for (const PSFactoryTableEntry& entry : m_table) {
    if (entry.iid == iid) return &entry;
  }
  return nullptr;
}

// The rows are const and fixed at construction, so both changing operations refuse without looking
// at their arguments.
result_t ModulePSFactory::RegisterFactory(iid_t /*iid*/, IObject* /*factory*/) noexcept { return eNotSupported; }

result_t ModulePSFactory::UnregisterFactory(iid_t /*iid*/) noexcept { return eNotSupported; }

result_t ModulePSFactory::GetFactory(iid_t iid, IObject** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // Checked before allocating, so an unknown id costs no memory. Unlike CreateProxy, this method
  // leaves *out untouched on failure.
  if (Find(iid) == nullptr) return eNotFound;
  objptr_t<IPSFactory4> factory;
  // Each call makes a new object, so two lookups of one id give different pointers. The new object
  // references this module object, which therefore outlives the factories it handed out.
  const result_t r = CreateInstanceWithAllocator<InterfaceFactory>(locator(), allocator(), IPSFactory4::uuid,
                                                                   factory.VoidRef(), this, iid);
  if (ZYN_FAILED(r)) return r;
  *out = factory.detach();
  return sOk;
}

result_t ModulePSFactory::EnumerateFactories(vector_t<uint32_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  try {
    // Filled aside and moved into *out only when complete, so an allocation failure leaves the
    // caller's list as it was.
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
  // Comes before the search: a bad context with an unknown id gives eInvalidVersion, not
  // eNotFound.
  if (!IsValidCallContext(call)) return eInvalidVersion;
  const PSFactoryTableEntry* entry = Find(iid);
  if (entry == nullptr) return eNotFound;
  // A row may lack this function; eNotImplemented tells that apart from a missing row.
  if (entry->createProxy == nullptr) return eNotImplemented;
  // The method is noexcept, so an exception leaving the table's function would end the process; it
  // becomes a result here instead.
  try {
    const result_t r = entry->createProxy(call->context, handle, out);
    // The function may have written to *out before failing; callers can count on null with any
    // failure.
    if (ZYN_FAILED(r)) *out = nullptr;
    return r;
  } catch (...) {
    *out = nullptr;
    return ManageException(tracer());
  }
}

result_t ModulePSFactory::CreateStub(iid_t iid, const PSFactoryCallContext* call, IObject* object,
                                     IObject** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // A null object is reported ahead of a bad context, so when both are wrong the result is
  // eInvalidArgument.
  if (object == nullptr) return eInvalidArgument;
  if (!IsValidCallContext(call)) return eInvalidVersion;
  const PSFactoryTableEntry* entry = Find(iid);
  if (entry == nullptr) return eNotFound;
  // Independent of createProxy: a row can serve proxies and still answer eNotImplemented here.
  if (entry->createStub == nullptr) return eNotImplemented;
  try {
    const result_t r = entry->createStub(call->context, object, out);
    if (ZYN_FAILED(r)) *out = nullptr;
    return r;
  } catch (...) {
    *out = nullptr;
    return ManageException(tracer());
  }
}

}  // namespace zyn::registries
