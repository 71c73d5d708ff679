// zyn/registries/module_identity.h
//
// `zyn::registries::IModuleIdentity`: what the providers of a generated module
// (ModulePSFactory, ModuleMetaInfoProvider) answer, so that the registries
// know every provider made from one module as one; each registration of a
// module makes a new provider object over the module's one static table.
//
//   const void* module = zyn::registries::ModuleOf(provider);   // null: not a module's provider
//
// Every call may run on any thread.
#pragma once

#include "zyn/base/object.h"

namespace zyn::registries {

// zyn::registries::IModuleIdentity
//
// Answered by ModulePSFactory and ModuleMetaInfoProvider; the registries ask
// for it when a provider registers.
struct IModuleIdentity : IObject {
  static constexpr iid_t uuid = 0x4D0D1DE7u;

  // The module's static table: the same address for every provider of the
  // module (null only for an empty table, whose providers are then known by
  // their own address alone). Any thread.
  [[nodiscard]] virtual const void* ModuleTable() const noexcept = 0;
};

// zyn::registries::ModuleOf()
//
// The module table of `provider` (asked through QueryInterface, so it calls
// the provider: never with a registry lock held), or null for a provider
// that is not a module's.
inline const void* ModuleOf(IObject* provider) noexcept {
  objptr_t<IModuleIdentity> identity;
  if (provider == nullptr || ZYN_FAILED(provider->QueryInterface(IModuleIdentity::uuid, identity.VoidRef())) ||
      !identity) {
    return nullptr;
  }
  return identity->ModuleTable();
}

}  // namespace zyn::registries
