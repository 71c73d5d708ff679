// zyn/serialization/data_storage.h
//
// Declares `zyn::storage::IDataStorage`, the node interface of the framework's
// hierarchical data storage: named child nodes and named values. The storage
// serializer writes described objects into such nodes, its error records hold
// the node on which a failure occurred, and value serializers may store
// themselves there. No implementation of it is part of this code base.
//
//   zyn::objptr_t<zyn::storage::IDataStorage> child;
//   if (ZYN_SUCCEEDED(node->OpenChild("userSettings", child.Ref()))) r = child->GetValue("checkOnRead", &value, 0);
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/ser_value.h"

namespace zyn::storage {

// zyn::storage::IDataStorage
//
// Reference counted. Slots 5, 7, 11 and 13 are not used by anything in this
// code base; they answer eNotImplemented unless an implementation gives them
// a meaning. Slots are fixed; add new methods only at the end.
struct IDataStorage : IObject {
  // zyn::storage::IDataStorage::CreateChild() (slot 3)
  //
  // A new child node called `name` to write into, already AddRef'd into
  // *out. A failure is returned to the caller as its result.
  [[nodiscard]] virtual result_t CreateChild(const char* name, IDataStorage** out) noexcept = 0;

  // zyn::storage::IDataStorage::RemoveChild() (slot 4)
  //
  // Removes the child `name` with everything below it, so that a following
  // CreateChild gives an empty node.
  [[nodiscard]] virtual result_t RemoveChild(const char* name) noexcept = 0;

  // Slot 5: unused.
  [[nodiscard]] virtual result_t Reserved5() noexcept { return eNotImplemented; }

  // zyn::storage::IDataStorage::OpenChild() (slot 6)
  //
  // The existing child `name`, AddRef'd into *out; ePathNotFound
  // (ePathNotFound) when there is none.
  [[nodiscard]] virtual result_t OpenChild(const char* name, IDataStorage** out) noexcept = 0;

  // Slot 7: unused.
  [[nodiscard]] virtual result_t Reserved7() noexcept { return eNotImplemented; }

  // zyn::storage::IDataStorage::GetChildCount() (slot 8)
  [[nodiscard]] virtual result_t GetChildCount(uint32_t* count) noexcept = 0;

  // zyn::storage::IDataStorage::GetChildName() (slot 9)
  //
  // The NUL-terminated name of child `index` (in GetChildCount's order) into
  // `buffer` of *size characters; *size is 256 on entry.
  [[nodiscard]] virtual result_t GetChildName(uint32_t index, char* buffer, uint32_t* size) noexcept = 0;

  // zyn::storage::IDataStorage::GetValueCount() (slot 10)
  [[nodiscard]] virtual result_t GetValueCount(uint32_t* count) noexcept = 0;

  // Slot 11: unused.
  [[nodiscard]] virtual result_t Reserved11() noexcept { return eNotImplemented; }

  // zyn::storage::IDataStorage::SetValue() (slot 12)
  //
  // Stores `*value` under `name`, replacing an earlier value; `word` is the
  // field's storageArgument (0 when no field is involved).
  [[nodiscard]] virtual result_t SetValue(const char* name, const SerValue* value, uint64_t word) noexcept = 0;

  // Slot 13: unused.
  [[nodiscard]] virtual result_t Reserved13() noexcept { return eNotImplemented; }

  // zyn::storage::IDataStorage::GetValue() (slot 14)
  //
  // On entry `*value` carries the expected kind; fills it. eFileNotFound
  // (eFileNotFound) when there is no value called `name`, eInvalidType
  // (eInvalidType) when the stored value does not fit the expected kind.
  [[nodiscard]] virtual result_t GetValue(const char* name, SerValue* value, uint64_t word) noexcept = 0;
};

}  // namespace zyn::storage
