// zyn/registries/internal/provider_list.h
//
// Internal to zyn_registries: the list of registered providers that both
// directories (proxy/stub factories, meta information) keep beside their own
// table, and the steps they take on it in the same way: copying it to call
// providers unlocked, collecting every id, adding a provider after warning
// about the ids it shares with others, and finding one.
//
//   const ProviderList providers = detail::SnapshotProviders(m_lock, m_providers);
//   ...ask them unlocked, then under the exclusive view:
//   if (detail::IsRegisteredLocked(m_providers, source.get())) m_index[serid] = record;
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/sync.h"
#include "zyn/base/vector.h"
#include "zyn/registries/module_identity.h"

namespace zyn::registries::detail {

// Registration order, each provider once; the registry holds a reference to
// each. Guarded by the registry's lock, which also guards its own table.
template <class Provider>
using ProviderList = vector_t<objptr_t<Provider>>;

// zyn::registries::detail::FindProviderLocked()
//
// The entry of `provider` in `providers`, or providers.end(). Call with the
// registry's lock held (either view).
template <class Provider>
objptr_t<Provider>* FindProviderLocked(ProviderList<Provider>& providers, const Provider* provider) noexcept {
  return std::find_if(providers.begin(), providers.end(),
                      [provider](const objptr_t<Provider>& p) { return p.get() == provider; });
}

// zyn::registries::detail::IsRegisteredLocked()
//
// Whether `provider` is in `providers`. Call with the registry's lock held.
template <class Provider>
bool IsRegisteredLocked(const ProviderList<Provider>& providers, const Provider* provider) noexcept {
  return std::any_of(providers.begin(), providers.end(),
                     [provider](const objptr_t<Provider>& p) { return p.get() == provider; });
}

// zyn::registries::detail::SnapshotProviders()
//
// A referenced copy of `providers`, taken under the shared view of `lock`
// (which the caller must not hold), so that the providers can be called with
// no lock held. Throws when the lock wait fails or memory runs out.
template <class Provider>
ProviderList<Provider> SnapshotProviders(ReaderWriterLock& lock, const ProviderList<Provider>& providers) {
  SharedLockGuard guard(lock);
  return ProviderList<Provider>(providers);
}

// zyn::registries::detail::AnyProviderKnows()
//
// Asks `providers` in order whether they know `id` (`knows(provider, id)`,
// true when it does) and stops at the first that does: true then.
template <class Provider, class Knows>
bool AnyProviderKnows(const ProviderList<Provider>& providers, uint32_t id, Knows&& knows) {
  for (const objptr_t<Provider>& provider : providers) {
    if (knows(*provider, id)) return true;
  }
  return false;
}

// zyn::registries::detail::CollectIds()
//
// The answer of an enumeration: under one shared view of `lock`,
// `add_own(ids)` appends the registry's own ids and the provider list is
// copied; then each copied provider's list (`enumerate`, a member such as
// &IPSFactoryRegistry::EnumerateFactories) follows in registration order, a
// provider whose enumeration fails adding nothing. The result uses
// `out_allocator`; the scratch lists use `allocator`. Throws on a failed lock
// wait or when memory runs out, so the caller's list stays as it was.
template <class Provider, class Enumerate, class AddOwn>
vector_t<uint32_t> CollectIds(ReaderWriterLock& lock, const ProviderList<Provider>& providers, Enumerate enumerate,
                              IAllocator* out_allocator, IAllocator* allocator, AddOwn&& add_own) {
  vector_t<uint32_t> ids(out_allocator);
  ProviderList<Provider> copy(allocator);
  {
    SharedLockGuard guard(lock);
    add_own(ids);
    copy = providers;
  }
  vector_t<uint32_t> listed(allocator);
  for (const objptr_t<Provider>& provider : copy) {
    listed.clear();
    if (ZYN_SUCCEEDED(((*provider).*enumerate)(&listed))) ids.append(listed.as_range());
  }
  return ids;
}

// zyn::registries::detail::AddProvider()
//
// The provider registration both directories share. Asks `provider` for its
// ids (`enumerate`; its result is not checked) and calls `warn_known(id)` for
// each id that an already registered provider knows (`knows`, as for
// AnyProviderKnows), all with no lock held. Then appends `provider`
// (AddRef'd) under the exclusive view of `lock`: sOk, or eFound when it is
// already in the list or a provider of the same module is (ModuleOf: each
// registration of a module makes a new provider object); the extra reference
// is then dropped after unlocking. Throws on a failed lock wait or when
// memory runs out (nothing added).
template <class Provider, class Enumerate, class Knows, class WarnKnown>
result_t AddProvider(ReaderWriterLock& lock, ProviderList<Provider>& providers, Provider* provider, Enumerate enumerate,
                     IAllocator* allocator, Knows&& knows, WarnKnown&& warn_known) {
  {
    vector_t<uint32_t> ids(allocator);
    (void)(provider->*enumerate)(&ids);
    const ProviderList<Provider> registered = SnapshotProviders(lock, providers);
    for (const uint32_t id : ids) {
      if (AnyProviderKnows(registered, id, knows)) warn_known(id);
    }
  }

  const void* const module = ModuleOf(provider);
  objptr_t<Provider> kept(provider);  // released outside the lock when refused
  for (;;) {
    // The providers' modules are asked with no lock held; the list is then
    // taken only when it has not changed meanwhile, else looked at again.
    ProviderList<Provider> seen(allocator);
    bool same_module = false;
    if (module != nullptr) {
      seen = SnapshotProviders(lock, providers);
      for (const objptr_t<Provider>& p : seen) same_module = same_module || ModuleOf(p.get()) == module;
    }
    ExclusiveLockGuard guard(lock);
    if (IsRegisteredLocked(providers, provider)) return eFound;
    const bool unchanged =
        module == nullptr ||
        std::equal(providers.begin(), providers.end(), seen.begin(), seen.end(),
                   [](const objptr_t<Provider>& a, const objptr_t<Provider>& b) { return a.get() == b.get(); });
    if (!unchanged) continue;
    if (same_module) return eFound;
    providers.push_back(std::move(kept));
    return sOk;
  }
}

}  // namespace zyn::registries::detail
