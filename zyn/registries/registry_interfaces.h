// zyn/registries/registry_interfaces.h
//
// The interfaces of the framework's two directories, for every component that
// looks things up in them or contributes to them: `zyn::IPSFactoryRegistry`
// and `zyn::IPSFactoryProviderRegistry` (proxy/stub factories by interface id)
// and `zyn::IMetaInfoRegistry`, `zyn::IMetaInfoRegistryV1` and
// `zyn::IMetaInfoProviderRegistry` (meta-information records by serialization
// id). Header only: including it links nothing.
//
//   zyn::objptr_t<zyn::IMetaInfoRegistryV1> metainfo;
//   if (ZYN_SUCCEEDED(zyn::GetInterface(locator, metainfo))) r = metainfo->GetMetaInfo(serid, &record);
//
// Slots are fixed; add new methods only at the end. Every method returns a
// result_t and never lets an exception escape.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/meta/meta_info.h"

namespace zyn {

// zyn::IPSFactoryRegistry
//
// The directory of proxy/stub factories, keyed by the interface id whose
// proxies and stubs they make. A factory is an opaque framework object that
// the directory stores and hands out without calling it. Generated modules
// answer this same interface for their whole table (they are "providers").
// Also answered for kAlternateUuid.
struct IPSFactoryRegistry : IObject {
  static constexpr iid_t uuid = 0xA96F285Bu;
  static constexpr iid_t kAlternateUuid = 0x75D05098u;

  // zyn::IPSFactoryRegistry::RegisterFactory() (slot 3)
  //
  // Enters `factory` (borrowed; the registry takes its own reference; may be
  // null) for `iid`. eFound when the registry's own table
  // already has the id: the first factory stays, the new one is not kept.
  [[nodiscard]] virtual result_t RegisterFactory(iid_t iid, IObject* factory) noexcept = 0;

  // zyn::IPSFactoryRegistry::UnregisterFactory() (slot 4)
  //
  // Removes the own table's entry for `iid` and releases its factory;
  // eNotFound when there is none.
  [[nodiscard]] virtual result_t UnregisterFactory(iid_t iid) noexcept = 0;

  // zyn::IPSFactoryRegistry::GetFactory() (slot 5)
  //
  // The factory for `iid` into *out, already AddRef'd (the caller owns that
  // reference), and 0. eNotFound when nobody has one; *out is
  // then left as it was. A null `out` gives eInvalidArgument.
  [[nodiscard]] virtual result_t GetFactory(iid_t iid, IObject** out) noexcept = 0;

  // zyn::IPSFactoryRegistry::EnumerateFactories() (slot 6)
  //
  // Replaces the content of *out by the interface ids that can be looked up;
  // an id may appear more than once. A null `out` gives eInvalidArgument.
  [[nodiscard]] virtual result_t EnumerateFactories(vector_t<uint32_t>* out) noexcept = 0;

 protected:
  // Slot 7: the object's own destructor; callers end objects with Release.
  virtual ~IPSFactoryRegistry() = default;
};

// zyn::IPSFactoryProviderRegistry
//
// Adds and removes providers: objects that answer IPSFactoryRegistry's
// GetFactory and EnumerateFactories for a whole table of interfaces.
struct IPSFactoryProviderRegistry : IObject {
  static constexpr iid_t uuid = 0x3E301F74u;

  // zyn::IPSFactoryProviderRegistry::Register() (slot 3)
  //
  // Appends `provider` (borrowed; the registry takes its own reference) to
  // the providers asked on lookups, in registration order. eFound
  // (eFound) when it is already registered; eInvalidArgument for null.
  [[nodiscard]] virtual result_t Register(IPSFactoryRegistry* provider) noexcept = 0;

  // zyn::IPSFactoryProviderRegistry::Unregister() (slot 4)
  //
  // Removes `provider` (compared by pointer) and releases the registry's
  // reference; eNotFound when it is not registered.
  [[nodiscard]] virtual result_t Unregister(IPSFactoryRegistry* provider) noexcept = 0;
};

// zyn::IMetaInfoRegistry
//
// The directory of meta-information records (zyn::MetaInfo), keyed by
// serialization id. Records are static descriptions that outlive every
// registry: they are stored and handed out by pointer, never copied or freed.
// Generated modules answer this same interface for their whole table.
struct IMetaInfoRegistry : IObject {
  static constexpr iid_t uuid = 0xA53230CBu;

  // zyn::IMetaInfoRegistry::EnumerateMetaInfo() (slot 3)
  //
  // Replaces the content of *out by the serialization ids that can be looked
  // up; an id may appear more than once. A null `out` gives eInvalidArgument.
  [[nodiscard]] virtual result_t EnumerateMetaInfo(vector_t<uint32_t>* out) noexcept = 0;

  // zyn::IMetaInfoRegistry::GetMetaInfo() (slot 4)
  //
  // The record of `serid` into *out and 0; eNotFound when
  // nobody knows the id, *out then left as it was.
  [[nodiscard]] virtual result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept = 0;

  // zyn::IMetaInfoRegistry::RegisterMetaInfo() (slot 5)
  //
  // Enters `record` (static, not null) under its own serialization id.
  // eFound for an id the registry's own table already has (the
  // first record stays).
  [[nodiscard]] virtual result_t RegisterMetaInfo(const MetaInfo* record) noexcept = 0;

  // zyn::IMetaInfoRegistry::UnregisterMetaInfo() (slot 6)
  //
  // Removes the own table's entry for `serid`; eNotFound when
  // there is none.
  [[nodiscard]] virtual result_t UnregisterMetaInfo(types::serid_t serid) noexcept = 0;

 protected:
  // Slot 7: the object's own destructor; callers end objects with Release.
  virtual ~IMetaInfoRegistry() = default;
};

// zyn::IMetaInfoRegistryV1
//
// The older face of the meta-information directory, which the serializers
// ask for.
struct IMetaInfoRegistryV1 : IObject {
  static constexpr iid_t uuid = 0xFE7DA4E6u;

  // zyn::IMetaInfoRegistryV1::GetMetaInfo() (slot 3): as
  // IMetaInfoRegistry::GetMetaInfo.
  [[nodiscard]] virtual result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept = 0;

  // zyn::IMetaInfoRegistryV1::RegisterMetaInfo() (slot 4): as
  // IMetaInfoRegistry::RegisterMetaInfo.
  [[nodiscard]] virtual result_t RegisterMetaInfo(const MetaInfo* record) noexcept = 0;

  // zyn::IMetaInfoRegistryV1::Register() (slot 5)
  //
  // eInvalidArgument when `serid` differs from the record's own
  // id (nothing is registered); otherwise as RegisterMetaInfo.
  [[nodiscard]] virtual result_t Register(types::serid_t serid, const MetaInfo* record) noexcept = 0;
};

// zyn::IMetaInfoProviderRegistry
//
// Adds and removes providers: objects that answer IMetaInfoRegistry's
// EnumerateMetaInfo and GetMetaInfo for a whole table of records.
struct IMetaInfoProviderRegistry : IObject {
  static constexpr iid_t uuid = 0x9F0EFFD8u;

  // zyn::IMetaInfoProviderRegistry::Register() (slot 3)
  //
  // Appends `provider` (borrowed; the registry takes its own reference).
  // eFound when it is already registered; eInvalidArgument for
  // null.
  [[nodiscard]] virtual result_t Register(IMetaInfoRegistry* provider) noexcept = 0;

  // zyn::IMetaInfoProviderRegistry::Unregister() (slot 4)
  //
  // Removes `provider` (compared by pointer) and releases the registry's
  // reference; eNotFound when it is not registered.
  [[nodiscard]] virtual result_t Unregister(IMetaInfoRegistry* provider) noexcept = 0;
};

}  // namespace zyn
