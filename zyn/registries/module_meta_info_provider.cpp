// zyn/registries/module_meta_info_provider.cpp
//
// The generated modules' meta-information provider.
#include "zyn/registries/module_meta_info_provider.h"

#include <utility>

#include "zyn/base/exception.h"

namespace zyn::registries {

// Sets *out to null before anything can fail. The allocator found through the locator both
// provides the object's memory and is handed to it in the ServiceCreation.
result_t ModuleMetaInfoProvider::Create(IServiceLocator* locator, range_t<const MetaInfoModuleEntry> table, iid_t iid,
                                        void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<IAllocator> allocator;
  const result_t r = zyn::GetInterface(locator, allocator);
  if (ZYN_FAILED(r)) return r;
  // A successful lookup may still yield no allocator, so the pointer is checked separately.
  if (!allocator) return eNoInterface;
  return CreateInstanceWithAllocator<ModuleMetaInfoProvider>(
      locator, allocator.get(), iid, out, services::ServiceCreation{locator, allocator.get()}, table);
}

ModuleMetaInfoProvider::ModuleMetaInfoProvider(const services::ServiceCreation& creation,
                                               range_t<const MetaInfoModuleEntry> table)
    : ServiceObjectBase(creation), m_table(table) {}

result_t ModuleMetaInfoProvider::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<ModuleMetaInfoProvider, services::primary_entry<IMetaInfoRegistry>,
                             interface_entry<IMetaInfoRegistry>, interface_entry<IMetaInfoRegistryV1>,
                             interface_entry<IModuleIdentity>>(this, iid, out);
}

// Collects the ids in a separate vector that uses the caller's allocator and moves it over only
// when complete, so an exception leaves the caller's content as it was.
result_t ModuleMetaInfoProvider::EnumerateMetaInfo(vector_t<uint32_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  try {
    vector_t<uint32_t> ids(out->get_allocator(), m_table.size());
    for (const MetaInfoModuleEntry& entry : m_table) ids.push_back(entry.serid);
    *out = std::move(ids);
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

// Linear search in which the first entry with the id decides, so the table needs no order.
result_t ModuleMetaInfoProvider::GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  for (const MetaInfoModuleEntry& entry : m_table) {
    if (entry.serid != serid) continue;
    // A matching entry without a record ends the search, and *out stays unchanged.
    if (entry.info == nullptr) return eNotFound;
    *out = entry.info;
    return sOk;
  }
  return eNotFound;
}

// The provider only reads its module's table, so this and the two methods below refuse every
// change, whatever the arguments.
result_t ModuleMetaInfoProvider::RegisterMetaInfo(const MetaInfo* /*record*/) noexcept { return eNotImplemented; }

result_t ModuleMetaInfoProvider::UnregisterMetaInfo(types::serid_t /*serid*/) noexcept { return eNotImplemented; }

result_t ModuleMetaInfoProvider::Register(types::serid_t /*serid*/, const MetaInfo* /*record*/) noexcept {
  return eNotImplemented;
}

}  // namespace zyn::registries
