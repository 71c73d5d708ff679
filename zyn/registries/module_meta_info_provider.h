// zyn/registries/module_meta_info_provider.h
//
// `zyn::registries::ModuleMetaInfoProvider`: the meta-information provider a
// generated module's second class makes over the module's table of
// (serialization id, record) pairs; the plug-in loader registers it with the
// meta-information registry.
//
//   constinit const zyn::MetaInfoModuleEntry kTable[] = {zyn::meta::ModuleEntry<MailSettings>()};
//   r = zyn::registries::ModuleMetaInfoProvider::Create(locator, zyn::make_range(kTable, 1), iid, out);
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/meta/meta_info.h"
#include "zyn/registries/module_identity.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/services/service_object.h"

namespace zyn::registries {

// zyn::registries::ModuleMetaInfoProvider
//
// Answers 0 and IMetaInfoRegistry::uuid with IMetaInfoRegistry (which is how
// the registry calls it) and IMetaInfoRegistryV1::uuid with
// IMetaInfoRegistryV1, IModuleIdentity::uuid with IModuleIdentity (the
// table); other ids give null and eNoInterface. Holds the
// allocator, tracer and locator of its creation. The table is immutable, so
// every operation may run on any thread at once.
class ModuleMetaInfoProvider : public ObjectImpl<IMetaInfoRegistry, IMetaInfoRegistryV1, IModuleIdentity>,
                               protected services::ServiceObjectBase {
 public:
  // zyn::registries::ModuleMetaInfoProvider::Create()
  //
  // A new provider over `table` (static: it must outlive the provider) from
  // the locator's allocator, answering QueryInterface(iid) into *out (the
  // caller holds the only reference). Results: the locator's failure when it
  // has no allocator; eOutOfMemory; the construction's failure (a locator
  // without a tracer), traced with "Exception during object construction: ";
  // the QueryInterface result. *out null on failure.
  [[nodiscard]] static result_t Create(IServiceLocator* locator, range_t<const MetaInfoModuleEntry> table, iid_t iid,
                                       void** out) noexcept;

  ModuleMetaInfoProvider(const services::ServiceCreation& creation, range_t<const MetaInfoModuleEntry> table);

  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // IMetaInfoRegistry slot 3 (EnumerateMetaInfo)
  //
  // Replaces *out by the table's serialization ids in table order: 0;
  // eOutOfMemory (then *out unchanged); eInvalidArgument for a null `out`.
  result_t EnumerateMetaInfo(vector_t<uint32_t>* out) noexcept override;

  // IMetaInfoRegistry slot 4 and IMetaInfoRegistryV1 slot 3 (GetMetaInfo)
  //
  // The record of a table row with `serid` (the first in table order) into
  // *out and 0; eNotFound for any other id, and for a row whose
  // record is still null, *out unchanged; eInvalidArgument for a null `out`.
  result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept override;

  // IMetaInfoRegistry slots 5 and 6, IMetaInfoRegistryV1 slots 4 and 5: the
  // table is fixed, eNotImplemented.
  result_t RegisterMetaInfo(const MetaInfo* record) noexcept override;
  result_t UnregisterMetaInfo(types::serid_t serid) noexcept override;
  result_t Register(types::serid_t serid, const MetaInfo* record) noexcept override;

  // IModuleIdentity: the table's address.
  const void* ModuleTable() const noexcept override { return m_table.begin(); }

 protected:
  ~ModuleMetaInfoProvider() override = default;

 private:
  // Constant after construction.
  range_t<const MetaInfoModuleEntry> m_table;
};

}  // namespace zyn::registries
