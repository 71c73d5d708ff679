// zyn/registries/meta_info_registry.h
//
// `zyn::registries::MetaInfoRegistryImpl`: the process-wide directory of
// meta-information records (zyn::MetaInfo) by serialization id, created by
// the host as a basic service (class 0xD7F83506). Lookups try the
// registry's own table, then an index of earlier provider answers, then
// every provider.
//
//   zyn::objptr_t<zyn::IMetaInfoRegistry> registry;
//   r = zyn::CreateObject(&zyn::registries::MetaInfoRegistryImpl::GetFactory, locator,
//                         zyn::registries::MetaInfoRegistryImpl::kClassId, registry);
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/sync.h"
#include "zyn/base/vector.h"
#include "zyn/meta/meta_info.h"
#include "zyn/registries/internal/provider_list.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/services/service_object.h"

namespace zyn::registries {

// The service-object vocabulary the registries are built from.
using services::primary_entry;
using services::ServiceCreation;
using services::ServiceFactoryEntry;
using services::ServiceObjectBase;

// zyn::registries::MetaInfoRegistryImpl
//
// Answers 0 and IMetaInfoRegistry::uuid with IMetaInfoRegistry (its
// identity), IMetaInfoRegistryV1::uuid with IMetaInfoRegistryV1 and
// IMetaInfoProviderRegistry::uuid with IMetaInfoProviderRegistry; other ids
// give null and eNoInterface. Created through the locator's allocator with
// the allocator, tracer and locator held (zyn::services::CreateServiceObject).
// Records are stored by pointer and never copied or freed.
//
// Thread safety: every operation may be called from any thread. Reads run
// under the shared view of one reader/writer lock, changes under the
// exclusive view. Providers and the tracer are called with no lock held
// (lookups work on a referenced copy of the provider list), so a provider may
// call back into the registry. A provider's answer enters the index only
// while that provider is still registered, and the index is emptied whenever
// a provider is unregistered, so it never serves the answer of a provider
// that has gone.
class MetaInfoRegistryImpl : public ObjectImpl<IMetaInfoRegistry, IMetaInfoRegistryV1, IMetaInfoProviderRegistry>,
                             protected ServiceObjectBase {
 public:
  static constexpr clsid_t kClassId = 0xD7F83506u;
  // Buckets of the provider answer index when it is new or emptied.
  static constexpr size_t kIndexBuckets = 8;

  // zyn::registries::MetaInfoRegistryImpl::GetFactory() (factory getter)
  //
  // GetObjectFactoryFn of this class: kClassId gives a new factory object
  // whose only reference the caller holds; any other id sets *out to null and
  // gives eNotImplemented.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

  // Construction as zyn::services::CreateServiceObject does it; throws when
  // the locator has no tracer.
  explicit MetaInfoRegistryImpl(const ServiceCreation& creation);
  // Creates the lock's semaphores (second creation step); the Windows error
  // as a result when that fails.
  [[nodiscard]] result_t InitializeObject() noexcept;

  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // IMetaInfoRegistry::EnumerateMetaInfo
  //
  // Always replaces *out: the own ids in ascending order, then each
  // provider's list in registration order (an id may repeat). On a failure
  // (eOutOfMemory) *out is unchanged.
  result_t EnumerateMetaInfo(vector_t<uint32_t>* out) noexcept override;

  // IMetaInfoRegistry::GetMetaInfo and IMetaInfoRegistryV1::GetMetaInfo
  //
  // Serialization id 0 is a failed check: eUnknownException,
  // traced at level 300. Otherwise, in order: the own table; the index of
  // earlier provider answers; every provider in registration order, the
  // first to answer with a record winning (success without a record does
  // not count). The answer is added to the index when its provider is still
  // registered at that point. Results: 0 with *out set; eNotFound with *out
  // unchanged; eInvalidArgument for a null `out`.
  result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept override;

  // IMetaInfoRegistry::RegisterMetaInfo and IMetaInfoRegistryV1::RegisterMetaInfo
  //
  // Null `record`: eInvalidArgument. First asks the providers for the
  // record's id; when one knows it, writes one line at level 500,
  // "zyn::registries::MetaInfoRegistryImpl::RegisterMetaInfo @0x<registry
  // address> Meta info id <id in decimal> has already registred", and goes
  // on. When the own table already has the id, writes through the locator's
  // tracer one line at level 300, "Failed to register metainfo: duplicate
  // serialization id 0x<id as 8 hex digits> (<first record's name> and <new
  // record's name>)" ("(null)" for a record without a name), keeps the first
  // record and gives eFound. Otherwise inserts it in id order: 0.
  result_t RegisterMetaInfo(const MetaInfo* record) noexcept override;

  // IMetaInfoRegistry::UnregisterMetaInfo
  //
  // Removes the own entry; eNotFound when there is none. The provider answer
  // index is not touched.
  result_t UnregisterMetaInfo(types::serid_t serid) noexcept override;

  // IMetaInfoRegistryV1::Register
  //
  // eInvalidArgument when `record` is null or `serid` is not the record's
  // id (nothing registered); otherwise RegisterMetaInfo(record).
  result_t Register(types::serid_t serid, const MetaInfo* record) noexcept override;

  // IMetaInfoProviderRegistry::Register
  //
  // Asks `provider` for its ids (its result is not checked) and, for each id
  // that an already registered provider knows, writes one line at level 500,
  // "zyn::registries::MetaInfoRegistryImpl::Register @0x<registry address> Meta
  // info id <id in decimal> has already registred". Then appends the
  // provider (AddRef'd): 0, or eFound when it, or another provider of the
  // same module (IModuleIdentity), is already in the list.
  result_t Register(IMetaInfoRegistry* provider) noexcept override;

  // IMetaInfoProviderRegistry::Unregister
  //
  // Removes the provider (released after unlocking) and empties the provider
  // answer index; eNotFound when it is not registered.
  result_t Unregister(IMetaInfoRegistry* provider) noexcept override;

 protected:
  ~MetaInfoRegistryImpl() override;

 private:
  struct TableEntry {
    types::serid_t serid;
    const MetaInfo* record;  // static; not owned
  };
  using ProviderList = detail::ProviderList<IMetaInfoRegistry>;
  using AnswerIndex = std::unordered_map<types::serid_t, const MetaInfo*>;

  // Lower-bound search of the own table; call with m_lock held.
  TableEntry* LowerBoundInTable(types::serid_t serid) noexcept;
  // The address that identifies the registry in its trace lines.
  const void* TraceAddress() const noexcept { return static_cast<const IMetaInfoRegistry*>(this); }

  // Guarded by m_lock.
  vector_t<TableEntry> m_table;  // ascending id, one entry per id
  ReaderWriterLock m_lock;
  ProviderList m_providers;  // registration order, each once
  AnswerIndex m_index;       // answers of registered providers only
};

}  // namespace zyn::registries
