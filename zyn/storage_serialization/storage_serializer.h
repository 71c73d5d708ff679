// zyn/storage_serialization/storage_serializer.h
//
// The storage serializer: writes a described object into a hierarchical
// data storage (`zyn::storage::IDataStorage`) and reads it back. Defines its
// interfaces `zyn::IStorageSerializer` and `zyn::IStorageSerializer2`, the
// factory interface `zyn::IStorageSerializerFactory`, and the module
// entries through which the host creates the serializer (class 0x79131E29)
// and the factory (class 0x66053A85).
//
//   zyn::anyptr_t ref(&entry, &zyn::meta::Described<zyn::ScheduleEntry>::info);
//   zyn::objptr_t<zyn::IErrorInfo> errors;
//   result_t r = serializer->Serialize(&ref, node, zyn::storage_flags::kOmitUniqueId, errors.Ref());
//
// The layout an object leaves in a node: "unique_id" (its serialization id)
// unless omitted, one value per basic field named by the field, a child node
// per embedded object, pointer, holder and array field, array items named by
// their index ("0000", "0001", ..., "12345") or, for object items with a key
// field, by the key. Every method returns a result_t and never lets an
// exception escape. One serializer may serve several threads at once,
// provided each call has its own storage nodes.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/meta/holders.h"
#include "zyn/meta/meta_info.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/serialization/data_storage.h"
#include "zyn/serialization/error_info.h"
#include "zyn/serialization/sensitive_data.h"
#include "zyn/serialization/serializer_factories.h"

namespace zyn {

// The flags of zyn::IStorageSerializer2 (other bits are ignored).
namespace storage_flags {
// No "unique_id" is written anywhere; on reading its absence is no error.
inline constexpr uint32_t kOmitUniqueId = 1;
// Reading: a missing value or node fails the call (and is recorded).
inline constexpr uint32_t kStrict = 2;
// No "<field>_initialized" companions are written or read.
inline constexpr uint32_t kOmitInitialized = 4;
}  // namespace storage_flags

// The class ids of the host's storage serialization services.
inline constexpr clsid_t kStorageSerializerClassId = 0x79131E29u;
inline constexpr clsid_t kStorageSerializerFactoryClassId = 0x66053A85u;

// zyn::IStorageSerializer
//
// The forms without flags (as flags 0) and without error records. At these
// entry points an anyptr_t carries {object, the object's MetaInfo*, owner}.
// A null storage node or (when storing) a null object fails the call with
// eUnknownException. Slots are fixed; add new methods only at
// the end.
struct IStorageSerializer : IObject {
  static constexpr iid_t uuid = 0x16FB48D6u;

  // zyn::IStorageSerializer::Serialize() (slot 3)
  //
  // Writes *object (of record object->meta_info()) into `node`. The result
  // of the walk: 0, or the first failing field's result (the storage's own
  // codes pass through, eMetaInfoNotFound for an unknown nested type,
  // eNotInitialized for a serializer without meta-information source).
  [[nodiscard]] virtual result_t Serialize(const anyptr_t* object, storage::IDataStorage* node) noexcept = 0;

  // zyn::IStorageSerializer::Serialize() (slot 4): `object` of record `type`.
  [[nodiscard]] virtual result_t Serialize(storage::IDataStorage* node, const void* object,
                                           const MetaInfo* type) noexcept = 0;

  // zyn::IStorageSerializer::Deserialize() (slot 5)
  //
  // Reads `node` into object->object() (restored in place), or, when that is
  // null, into a new object that *object then holds with its record and the
  // serializer's allocator as owner (the caller owns the object). A record
  // in *object must match the stored "unique_id" (eNotMatched,
  // eNotMatched); without one the stored id selects the type. Missing values
  // and nodes leave their fields as they were.
  [[nodiscard]] virtual result_t Deserialize(anyptr_t* object, storage::IDataStorage* node) noexcept = 0;

  // zyn::IStorageSerializer::Deserialize() (slot 6): as slot 5 into *object
  // of record `type`; a new object is handed out through *object only.
  [[nodiscard]] virtual result_t Deserialize(storage::IDataStorage* node, void** object,
                                             const MetaInfo* type) noexcept = 0;
};

// zyn::IStorageSerializer2
//
// The forms with flags (storage_flags) and an error out-parameter: when a
// call fails and `errors` is not null, *errors receives the chain of error
// records (zyn::StorageErrorInfo, innermost failing field first; null when
// nothing was recorded); a successful call leaves *errors untouched.
// Exceptions are traced at level 300. Slots are fixed.
struct IStorageSerializer2 : IObject {
  static constexpr iid_t uuid = 0x7CC64BFFu;

  // zyn::IStorageSerializer2::Serialize() (slot 3)
  [[nodiscard]] virtual result_t Serialize(const anyptr_t* object, storage::IDataStorage* node, uint32_t flags,
                                           IErrorInfo** errors) noexcept = 0;

  // zyn::IStorageSerializer2::Deserialize() (slot 4)
  [[nodiscard]] virtual result_t Deserialize(anyptr_t* object, storage::IDataStorage* node, uint32_t flags,
                                             IErrorInfo** errors) noexcept = 0;
};

// zyn::IStorageSerializerFactory
//
// Each CreateSerializer makes a new storage serializer with the factory's
// service locator and hands out one reference; eOutOfMemory when it cannot
// be made (exceptions are traced at level 300). Slots are fixed.
struct IStorageSerializerFactory : IObject {
  static constexpr iid_t uuid = 0xE2F30FB9u;

  // Slot 3: with `provider` (may be null) and `useRegistry` (also look types
  // up in the host's registry), no transformator.
  [[nodiscard]] virtual result_t CreateSerializer(IMetaInfoRegistry* provider, bool useRegistry,
                                                  IStorageSerializer2** out) noexcept = 0;
  // Slot 4: no provider, the host's registry, and `transformator` (may be
  // null) for the fields marked as specific data.
  [[nodiscard]] virtual result_t CreateSerializer(ISensitiveDataTransformator* transformator,
                                                  IStorageSerializer** out) noexcept = 0;
  // Slot 5: provider, registry use and transformator.
  [[nodiscard]] virtual result_t CreateSerializer(IMetaInfoRegistry* provider, bool useRegistry,
                                                  ISensitiveDataTransformator* transformator,
                                                  IStorageSerializer2** out) noexcept = 0;
};

// zyn::GetStorageSerializerObjectFactory()
//
// The module entry of class 0x79131E29: a new object factory (the only
// reference) whose CreateInstance makes a storage serializer for the
// locator it is given (no provider, the host's registry, no transformator)
// and answers 0, IStorageSerializer::uuid and IStorageSerializer2::uuid.
// Another class id sets *out to null and answers eNotImplemented
// (eNotImplemented).
[[nodiscard]] result_t GetStorageSerializerObjectFactory(IServiceLocator* locator, clsid_t clsid,
                                                         IObjectFactory** out) noexcept;

// zyn::GetStorageSerializerFactoryObjectFactory()
//
// The module entry of class 0x66053A85: as above, for the storage
// serializer factory (interfaces 0 and IStorageSerializerFactory::uuid).
[[nodiscard]] result_t GetStorageSerializerFactoryObjectFactory(IServiceLocator* locator, clsid_t clsid,
                                                                IObjectFactory** out) noexcept;

// The zyn::GetSerializerFactory forms of the two storage classes; each is the
// entry above for its class id.
template <>
[[nodiscard]] inline result_t GetSerializerFactory<serialization_clsid::kStorageSerializer>(
    IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return GetStorageSerializerObjectFactory(locator, clsid, out);
}
template <>
[[nodiscard]] inline result_t GetSerializerFactory<serialization_clsid::kStorageSerializerFactory>(
    IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return GetStorageSerializerFactoryObjectFactory(locator, clsid, out);
}

}  // namespace zyn
