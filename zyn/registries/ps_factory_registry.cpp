// zyn/registries/ps_factory_registry.cpp
//
// The proxy/stub factory directory. Every provider call happens on a
// referenced copy of the provider list with the lock released, because the
// lock is not recursive and a provider (generated code, a remoting module)
// may well look something up again while it answers.
#include "zyn/registries/ps_factory_registry.h"

#include <algorithm>
#include <utility>

#include "zyn/base/exception.h"
#include "zyn/base/itracer.h"
#include "zyn/base/trace.h"

namespace zyn::registries {
namespace {

// Asks `provider` for the factory of `iid`; true with `factory` set when it
// has one. A provider that answers success without a factory does not count.
bool AskProvider(IPSFactoryRegistry& provider, uint32_t iid, objptr_t<IObject>& factory) noexcept {
  objptr_t<IObject> answer;
  if (ZYN_FAILED(provider.GetFactory(iid, answer.Ref())) || !answer) return false;
  factory = std::move(answer);
  return true;
}

// Whether `provider` has a factory for `iid`; the factory is released at once.
bool ProviderKnows(IPSFactoryRegistry& provider, uint32_t iid) noexcept {
  objptr_t<IObject> served;
  return AskProvider(provider, iid, served);
}

}  // namespace

result_t PSFactoryRegistryImpl::GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return ServiceFactoryEntry<PSFactoryRegistryImpl, kClassId>(locator, clsid, out);
}

PSFactoryRegistryImpl::PSFactoryRegistryImpl(const ServiceCreation& creation)
    : ServiceObjectBase(creation),
      m_table(creation.allocator),
      m_providers(creation.allocator),
      m_cache(creation.allocator) {}

PSFactoryRegistryImpl::~PSFactoryRegistryImpl() = default;

result_t PSFactoryRegistryImpl::InitializeObject() noexcept { return m_lock.Create(); }

result_t PSFactoryRegistryImpl::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<PSFactoryRegistryImpl, primary_entry<IPSFactoryRegistry>,
                             interface_entry<IPSFactoryRegistry>,
                             interface_entry<IPSFactoryRegistry, IPSFactoryRegistry::kAlternateUuid>,
                             interface_entry<IPSFactoryProviderRegistry>>(this, iid, out);
}

PSFactoryRegistryImpl::TableEntry* PSFactoryRegistryImpl::LowerBoundInTable(uint32_t iid) noexcept {
  return std::lower_bound(m_table.begin(), m_table.end(), iid,
                          [](const TableEntry& entry, uint32_t id) { return entry.iid < id; });
}

PSFactoryRegistryImpl::CacheEntry* PSFactoryRegistryImpl::LowerBoundInCache(uint32_t iid) noexcept {
  return std::lower_bound(m_cache.begin(), m_cache.end(), iid,
                          [](const CacheEntry& entry, uint32_t id) { return entry.iid < id; });
}

result_t PSFactoryRegistryImpl::RegisterFactory(iid_t iid, IObject* factory) noexcept {
  try {
    if (detail::AnyProviderKnows(detail::SnapshotProviders(m_lock, m_providers), iid, ProviderKnows)) {
      ZYN_TRACE(tracer(), ITracer::tlWRN)
          << "zyn::registries::PSFactoryRegistryImpl::RegisterFactory"
          << " @" << TraceAddress() << " Factory id " << iid << " has already registred";
    }

    objptr_t<IObject> kept(factory);  // taken outside the lock; released there too when refused
    {
      ExclusiveLockGuard guard(m_lock);
      TableEntry* pos = LowerBoundInTable(iid);
      if (pos != m_table.end() && pos->iid == iid) return eFound;
      m_table.insert(pos, TableEntry{iid, std::move(kept)});
    }
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t PSFactoryRegistryImpl::UnregisterFactory(iid_t iid) noexcept {
  try {
    objptr_t<IObject> removed;  // released after unlocking
    {
      ExclusiveLockGuard guard(m_lock);
      TableEntry* pos = LowerBoundInTable(iid);
      if (pos == m_table.end() || pos->iid != iid) return eNotFound;
      removed = std::move(pos->factory);
      m_table.erase(pos);
    }
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t PSFactoryRegistryImpl::GetFactory(iid_t iid, IObject** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  try {
    // Own table and cache, under one shared view.
    objptr_t<IPSFactoryRegistry> cached;
    {
      SharedLockGuard guard(m_lock);
      TableEntry* own = LowerBoundInTable(iid);
      if (own != m_table.end() && own->iid == iid && own->factory) {
        own->factory->AddRef();
        *out = own->factory.get();
        return sOk;
      }
      CacheEntry* hit = LowerBoundInCache(iid);
      if (hit != m_cache.end() && hit->iid == iid) cached.reset(hit->provider);
    }

    objptr_t<IObject> factory;
    if (cached && AskProvider(*cached, iid, factory)) {
      *out = factory.detach();
      return sOk;
    }
    // Either nothing was cached or the cached provider no longer serves the
    // id (a stale entry): walk every provider.
    const ProviderList providers = detail::SnapshotProviders(m_lock, m_providers);
    objptr_t<IPSFactoryRegistry> source;  // kept referenced until the cache is updated
    for (const objptr_t<IPSFactoryRegistry>& provider : providers) {
      if (AskProvider(*provider, iid, factory)) {
        source = provider;
        break;
      }
    }

    if (source || cached) {
      ExclusiveLockGuard guard(m_lock);
      CacheEntry* pos = LowerBoundInCache(iid);
      const bool present = pos != m_cache.end() && pos->iid == iid;
      if (source && detail::IsRegisteredLocked(m_providers, source.get())) {
        // The source may have been unregistered while it answered; only a
        // registered provider may enter the cache.
        if (present) {
          pos->provider = source.get();
        } else {
          m_cache.insert(pos, CacheEntry{iid, source.get()});
        }
      } else if (present && pos->provider == cached.get()) {
        // The stale entry goes, unless another caller has replaced it since.
        m_cache.erase(pos);
      }
    }

    if (!source) return eNotFound;
    *out = factory.detach();
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t PSFactoryRegistryImpl::EnumerateFactories(vector_t<uint32_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  try {
    *out = detail::CollectIds(m_lock, m_providers, &IPSFactoryRegistry::EnumerateFactories, out->get_allocator(),
                              allocator(), [this](vector_t<uint32_t>& ids) {
                                ids.reserve(m_table.size());
                                for (const TableEntry& entry : m_table) ids.push_back(entry.iid);
                              });
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t PSFactoryRegistryImpl::Register(IPSFactoryRegistry* provider) noexcept {
  if (provider == nullptr) return eInvalidArgument;
  try {
    return detail::AddProvider(m_lock, m_providers, provider, &IPSFactoryRegistry::EnumerateFactories, allocator(),
                               ProviderKnows, [this](uint32_t iid) {
                                 ZYN_TRACE(tracer(), ITracer::tlWRN)
                                     << "zyn::registries::PSFactoryRegistryImpl::Register"
                                     << " @" << TraceAddress() << " Factory id " << iid << " has already registred";
                               });
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t PSFactoryRegistryImpl::Unregister(IPSFactoryRegistry* provider) noexcept {
  try {
    objptr_t<IPSFactoryRegistry> removed;  // released after unlocking
    {
      ExclusiveLockGuard guard(m_lock);
      objptr_t<IPSFactoryRegistry>* pos = detail::FindProviderLocked(m_providers, provider);
      if (pos == m_providers.end()) return eNotFound;
      removed = std::move(*pos);
      m_providers.erase(pos);
      CacheEntry* kept_end = std::remove_if(m_cache.begin(), m_cache.end(),
                                            [provider](const CacheEntry& e) { return e.provider == provider; });
      m_cache.erase(kept_end, m_cache.end());
    }
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

}  // namespace zyn::registries
