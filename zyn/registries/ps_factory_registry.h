// zyn/registries/ps_factory_registry.h
//
// `zyn::registries::PSFactoryRegistryImpl`: the process-wide directory of
// proxy/stub factories by interface id, created by the host as a basic
// service (class 0x59E90960). Lookups try the registry's own table, then the
// provider that answered the same id last time, then every provider.
//
//   zyn::objptr_t<zyn::IPSFactoryProviderRegistry> registry;
//   r = zyn::CreateObject(&zyn::registries::PSFactoryRegistryImpl::GetFactory, locator,
//                         zyn::registries::PSFactoryRegistryImpl::kClassId, registry);
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/sync.h"
#include "zyn/base/vector.h"
#include "zyn/registries/internal/provider_list.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/services/service_object.h"

namespace zyn::registries {

// The service-object vocabulary the registries are built from.
using services::primary_entry;
using services::ServiceCreation;
using services::ServiceFactoryEntry;
using services::ServiceObjectBase;

// zyn::registries::PSFactoryRegistryImpl
//
// Answers 0, IPSFactoryRegistry::uuid and IPSFactoryRegistry::kAlternateUuid
// with IPSFactoryRegistry (its identity), IPSFactoryProviderRegistry::uuid
// with IPSFactoryProviderRegistry; other ids give null and eNoInterface.
// Created through the locator's allocator with the allocator, tracer and
// locator held (zyn::services::CreateServiceObject).
//
// Thread safety: every operation may be called from any thread. The tables
// are read under the shared view of one reader/writer lock and changed under
// the exclusive view. Providers, factories' releases and the tracer are
// called with no lock held (lookups work on a referenced copy of the provider
// list), so a provider may call back into the registry, even into its
// changing operations. A lookup that races Unregister may still ask the
// provider being removed once, but the provider cache never names a provider
// that is no longer registered.
class PSFactoryRegistryImpl : public ObjectImpl<IPSFactoryRegistry, IPSFactoryProviderRegistry>,
                              protected ServiceObjectBase {
 public:
  static constexpr clsid_t kClassId = 0x59E90960u;

  // zyn::registries::PSFactoryRegistryImpl::GetFactory() (factory getter)
  //
  // GetObjectFactoryFn of this class: kClassId gives a new factory object
  // whose only reference the caller holds; any other id sets *out to null and
  // gives eNotImplemented.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

  // Construction as zyn::services::CreateServiceObject does it; throws when
  // the locator has no tracer.
  explicit PSFactoryRegistryImpl(const ServiceCreation& creation);
  // Creates the lock's semaphores (second creation step); the Windows error
  // as a result when that fails.
  [[nodiscard]] result_t InitializeObject() noexcept;

  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // IPSFactoryRegistry::RegisterFactory
  //
  // First asks the providers, in registration order, for `iid`; when one has
  // a factory for it, writes one line at level 500 (tlWRN),
  // "zyn::registries::PSFactoryRegistryImpl::RegisterFactory @0x<registry
  // address> Factory id <iid in decimal> has already registred", and goes on.
  // Then: eFound when the own table has the id, else the entry {iid, factory}
  // (AddRef'd) is inserted in id order and 0 returned. eOutOfMemory when the
  // table cannot grow (nothing changed).
  result_t RegisterFactory(iid_t iid, IObject* factory) noexcept override;

  // IPSFactoryRegistry::UnregisterFactory
  //
  // Removes the own entry and releases its factory (after unlocking);
  // eNotFound when there is none.
  result_t UnregisterFactory(iid_t iid) noexcept override;

  // IPSFactoryRegistry::GetFactory
  //
  // In order: the own table's factory (an entry registered with a null
  // factory counts as missing); the provider the cache names for `iid`; every
  // provider in registration order, the first answer winning. A provider
  // answer is remembered in the cache, but only when that provider is still
  // registered by the time the cache is updated; a cache entry whose provider
  // no longer serves the id is dropped when no other provider does. A
  // provider that answers success without a factory counts as not having it.
  // Results: 0 with *out AddRef'd; eNotFound with *out unchanged;
  // eInvalidArgument for a null `out`.
  result_t GetFactory(iid_t iid, IObject** out) noexcept override;

  // IPSFactoryRegistry::EnumerateFactories
  //
  // Replaces *out by the own ids in ascending order followed by each
  // provider's list, in registration order. On a failure (eOutOfMemory) *out
  // is unchanged.
  result_t EnumerateFactories(vector_t<uint32_t>* out) noexcept override;

  // IPSFactoryProviderRegistry::Register
  //
  // Asks `provider` for its ids (its result is not checked) and, for each id
  // that an already registered provider has, writes one line at level 500,
  // "zyn::registries::PSFactoryRegistryImpl::Register @0x<registry address>
  // Factory id <id in decimal> has already registred". Then appends the
  // provider (AddRef'd): 0, or eFound when it, or another provider of the
  // same module (IModuleIdentity), is already in the list.
  result_t Register(IPSFactoryRegistry* provider) noexcept override;

  // IPSFactoryProviderRegistry::Unregister
  //
  // Removes the provider and every cache entry that names it; releases it
  // after unlocking. eNotFound when it is not registered.
  result_t Unregister(IPSFactoryRegistry* provider) noexcept override;

 protected:
  ~PSFactoryRegistryImpl() override;

 private:
  struct TableEntry {
    uint32_t iid;
    objptr_t<IObject> factory;  // the registry's reference; may be null
  };
  struct CacheEntry {
    uint32_t iid;
    IPSFactoryRegistry* provider;  // not owned; always a registered provider
  };
  using ProviderList = detail::ProviderList<IPSFactoryRegistry>;

  // Lower-bound searches of the sorted vectors; call with m_lock held.
  TableEntry* LowerBoundInTable(uint32_t iid) noexcept;
  CacheEntry* LowerBoundInCache(uint32_t iid) noexcept;
  // The address that identifies the registry in its trace lines.
  const void* TraceAddress() const noexcept { return static_cast<const IPSFactoryRegistry*>(this); }

  // Guarded by m_lock.
  vector_t<TableEntry> m_table;  // ascending iid, one entry per id
  ReaderWriterLock m_lock;
  ProviderList m_providers;      // registration order, each once
  vector_t<CacheEntry> m_cache;  // ascending iid, one entry per id
};

}  // namespace zyn::registries
