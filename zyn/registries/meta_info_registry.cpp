// zyn/registries/meta_info_registry.cpp
//
// The meta-information directory. Providers are asked on a referenced copy of
// the provider list with the lock released (the lock is not recursive, and a
// provider may look records up itself). The answering provider stays
// referenced until its answer has been filed, and the answer is filed only if
// the provider is still registered then: the index is emptied on every
// Unregister, and a late insert must not bring a gone provider's record back.
#include "zyn/registries/meta_info_registry.h"

#include <algorithm>
#include <utility>

#include "zyn/base/exception.h"
#include "zyn/base/itracer.h"
#include "zyn/base/trace.h"

namespace zyn::registries {
namespace {

// Asks `provider` for the record of `serid`; null when it has none (a success
// without a record does not count).
const MetaInfo* AskProvider(IMetaInfoRegistry& provider, types::serid_t serid) noexcept {
  const MetaInfo* record = nullptr;
  if (ZYN_FAILED(provider.GetMetaInfo(serid, &record))) return nullptr;
  return record;
}

// Whether `provider` has a record for `serid`.
bool ProviderKnows(IMetaInfoRegistry& provider, uint32_t serid) noexcept {
  return AskProvider(provider, serid) != nullptr;
}

}  // namespace

result_t MetaInfoRegistryImpl::GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return ServiceFactoryEntry<MetaInfoRegistryImpl, kClassId>(locator, clsid, out);
}

MetaInfoRegistryImpl::MetaInfoRegistryImpl(const ServiceCreation& creation)
    : ServiceObjectBase(creation),
      m_table(creation.allocator),
      m_providers(creation.allocator),
      m_index(kIndexBuckets) {}

MetaInfoRegistryImpl::~MetaInfoRegistryImpl() = default;

result_t MetaInfoRegistryImpl::InitializeObject() noexcept { return m_lock.Create(); }

result_t MetaInfoRegistryImpl::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<MetaInfoRegistryImpl, primary_entry<IMetaInfoRegistry>, interface_entry<IMetaInfoRegistry>,
                             interface_entry<IMetaInfoRegistryV1>, interface_entry<IMetaInfoProviderRegistry>>(
      this, iid, out);
}

MetaInfoRegistryImpl::TableEntry* MetaInfoRegistryImpl::LowerBoundInTable(types::serid_t serid) noexcept {
  return std::lower_bound(m_table.begin(), m_table.end(), serid,
                          [](const TableEntry& entry, types::serid_t id) { return entry.serid < id; });
}

result_t MetaInfoRegistryImpl::EnumerateMetaInfo(vector_t<uint32_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  try {
    // Built apart and moved in at the end, so the caller's old content never
    // leaks into the answer (also when the own table is empty) and a failure
    // leaves it as it was.
    *out = detail::CollectIds(m_lock, m_providers, &IMetaInfoRegistry::EnumerateMetaInfo, out->get_allocator(),
                              allocator(), [this](vector_t<uint32_t>& ids) {
                                ids.reserve(m_table.size());
                                for (const TableEntry& entry : m_table) ids.push_back(entry.serid);
                              });
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t MetaInfoRegistryImpl::GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept {
  try {
    ZYN_CHECK(serid != 0);
    if (out == nullptr) return eInvalidArgument;

    ProviderList providers(allocator());
    {
      SharedLockGuard guard(m_lock);
      TableEntry* own = LowerBoundInTable(serid);
      if (own != m_table.end() && own->serid == serid) {
        *out = own->record;
        return sOk;
      }
      const auto answered = m_index.find(serid);
      if (answered != m_index.end()) {
        *out = answered->second;
        return sOk;
      }
      providers = m_providers;
    }

    const MetaInfo* record = nullptr;
    objptr_t<IMetaInfoRegistry> source;  // kept referenced until the answer is filed
    for (const objptr_t<IMetaInfoRegistry>& provider : providers) {
      record = AskProvider(*provider, serid);
      if (record != nullptr) {
        source = provider;
        break;
      }
    }
    if (record == nullptr) return eNotFound;

    {
      ExclusiveLockGuard guard(m_lock);
      // A provider unregistered while it answered must not put its record
      // back into the index that Unregister has just emptied. Another caller
      // may have filed the same id meanwhile; the newer answer wins.
      if (detail::IsRegisteredLocked(m_providers, source.get())) m_index[serid] = record;
    }
    *out = record;
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t MetaInfoRegistryImpl::RegisterMetaInfo(const MetaInfo* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  try {
    const types::serid_t serid = record->serid;
    if (detail::AnyProviderKnows(detail::SnapshotProviders(m_lock, m_providers), serid, ProviderKnows)) {
      ZYN_TRACE(tracer(), ITracer::tlWRN)
          << "zyn::registries::MetaInfoRegistryImpl::RegisterMetaInfo"
          << " @" << TraceAddress() << " Meta info id " << serid << " has already registred";
    }

    const MetaInfo* first = nullptr;
    {
      ExclusiveLockGuard guard(m_lock);
      TableEntry* pos = LowerBoundInTable(serid);
      if (pos != m_table.end() && pos->serid == serid) {
        first = pos->record;
      } else {
        m_table.insert(pos, TableEntry{serid, record});
        return sOk;
      }
    }

    // Traced after unlocking, through the tracer the locator gives now.
    objptr_t<ITracer> log;
    if (ZYN_SUCCEEDED(zyn::GetInterface(locator(), log))) {
      ZYN_TRACE(log, ITracer::tlERR) << "Failed to register metainfo: duplicate serialization id "
                                     << "0x" << fmt::hex << fmt::setfill('0') << fmt::setw(8) << serid << " ("
                                     << first->name << " and " << record->name << ")";
    }
    return eFound;
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t MetaInfoRegistryImpl::UnregisterMetaInfo(types::serid_t serid) noexcept {
  try {
    ExclusiveLockGuard guard(m_lock);
    TableEntry* pos = LowerBoundInTable(serid);
    if (pos == m_table.end() || pos->serid != serid) return eNotFound;
    m_table.erase(pos);
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t MetaInfoRegistryImpl::Register(types::serid_t serid, const MetaInfo* record) noexcept {
  if (record == nullptr || record->serid != serid) return eInvalidArgument;
  return RegisterMetaInfo(record);
}

result_t MetaInfoRegistryImpl::Register(IMetaInfoRegistry* provider) noexcept {
  if (provider == nullptr) return eInvalidArgument;
  try {
    return detail::AddProvider(m_lock, m_providers, provider, &IMetaInfoRegistry::EnumerateMetaInfo, allocator(),
                               ProviderKnows, [this](uint32_t serid) {
                                 ZYN_TRACE(tracer(), ITracer::tlWRN)
                                     << "zyn::registries::MetaInfoRegistryImpl::Register"
                                     << " @" << TraceAddress() << " Meta info id " << serid << " has already registred";
                               });
  } catch (...) {
    return ManageException(tracer());
  }
}

result_t MetaInfoRegistryImpl::Unregister(IMetaInfoRegistry* provider) noexcept {
  try {
    objptr_t<IMetaInfoRegistry> removed;  // released after unlocking
    AnswerIndex emptied;                  // freed after unlocking
    {
      ExclusiveLockGuard guard(m_lock);
      objptr_t<IMetaInfoRegistry>* pos = detail::FindProviderLocked(m_providers, provider);
      if (pos == m_providers.end()) return eNotFound;
      AnswerIndex fresh(kIndexBuckets);  // may throw: before anything changes
      removed = std::move(*pos);
      m_providers.erase(pos);
      m_index.swap(fresh);
      emptied.swap(fresh);
    }
    return sOk;
  } catch (...) {
    return ManageException(tracer());
  }
}

}  // namespace zyn::registries
