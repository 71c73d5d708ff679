// zyn/serialization/error_info.h
//
// The error records a serializer hands back when a call fails: one record per
// level of nesting, chained from the innermost failing field (the head) out
// to the top-level object. `zyn::SerializerErrorInfo` (binary serializer,
// with the buffer position reached) and `zyn::StorageErrorInfo` (storage
// serializer, with the storage node) both answer `zyn::IErrorInfo`, whose
// description names the path of types and fields, and a location interface
// that walks the chain. Also `zyn::CompareRangeToCString`.
//
//   zyn::wstring_t text;
//   if (errors != nullptr && ZYN_SUCCEEDED(errors->GetDescription(&text))) ...
//   // "MailPluginSettings::userSettings -> MailSettings::checkOnSend: Invalid size"
//
// A chain belongs to the call that builds it and then to the caller, who owns
// it through one reference to the head; releasing the head releases the whole
// chain. Nothing in it is locked; reference counts are atomic.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/meta/meta_info.h"
#include "zyn/serialization/data_storage.h"

namespace zyn {

// zyn::ErrorLocation
//
// What one record says about its level, filled by GetLocation.
struct ErrorLocation {
  string_t typeName;            // name of the record walked; empty when none was given
  string_t fieldName;           // name of the failing field; empty for "" or when none was given
  uint32_t plainField = 0;      // 1: a field was given and its flags have no bit above bit 11
  uint32_t index = 0xFFFFFFFF;  // index of the failing array item; 0xFFFFFFFF outside arrays
  MetaInfo metaInfo{};          // copy of the record's header; zero when none was given
  MetaInfoField field{};        // copy of the field record; zero when none was given
};

// The index of a level that is not inside an array.
inline constexpr uint32_t kNoErrorIndex = 0xFFFFFFFFu;

// zyn::IErrorInfo
//
// Slots are fixed; add new methods only at the end.
struct IErrorInfo : IObject {
  static constexpr iid_t uuid = 0x04850B50u;

  // zyn::IErrorInfo::GetResult() (slot 3)
  //
  // The result code of this level into *out; 0 (eInvalidArgument for a null
  // `out`).
  [[nodiscard]] virtual result_t GetResult(result_t* out) noexcept = 0;

  // zyn::IErrorInfo::GetDescription() (slot 4)
  //
  // Replaces *out with the path from the outermost level down to this one,
  // each level "Type::field" with "[index]" inside arrays, joined by " -> ",
  // followed by ": " and the text of this record's result. 0; eOutOfMemory
  // (eOutOfMemory) when the text cannot be built, *out then unusable;
  // eInvalidArgument for a null `out`.
  [[nodiscard]] virtual result_t GetDescription(wstring_t* out) noexcept = 0;
};

// zyn::ISerializerErrorLocation
//
// The chain view of a binary serializer's record. Slots are fixed.
struct ISerializerErrorLocation : IObject {
  static constexpr iid_t uuid = 0x8A6B996Du;

  // zyn::ISerializerErrorLocation::GetPosition() (slot 3)
  //
  // The number of buffer bytes processed when the failed call ended; 0.
  [[nodiscard]] virtual result_t GetPosition(uint32_t* out) noexcept = 0;

  // zyn::ISerializerErrorLocation::GetLocation() (slot 4)
  //
  // Fills all fields of *out; 0, eOutOfMemory when the names cannot be
  // copied.
  [[nodiscard]] virtual result_t GetLocation(ErrorLocation* out) noexcept = 0;

  // zyn::ISerializerErrorLocation::GetNext() (slot 5)
  //
  // The next (outer) record's location, AddRef'd, and 0; null and 1 at the
  // tail; eInvalidArgument for a null `out`.
  [[nodiscard]] virtual result_t GetNext(ISerializerErrorLocation** out) noexcept = 0;
};

// zyn::IStorageErrorLocation
//
// The chain view of a storage serializer's record. Slots are fixed.
struct IStorageErrorLocation : IObject {
  static constexpr iid_t uuid = 0xFEC74DE4u;

  // zyn::IStorageErrorLocation::GetNode() (slot 3)
  //
  // The storage node current when the error was recorded, AddRef'd (null
  // when there was none); 0.
  [[nodiscard]] virtual result_t GetNode(storage::IDataStorage** out) noexcept = 0;

  // zyn::IStorageErrorLocation::GetLocation() (slot 4): as
  // ISerializerErrorLocation::GetLocation.
  [[nodiscard]] virtual result_t GetLocation(ErrorLocation* out) noexcept = 0;

  // zyn::IStorageErrorLocation::GetNext() (slot 5): as
  // ISerializerErrorLocation::GetNext.
  [[nodiscard]] virtual result_t GetNext(IStorageErrorLocation** out) noexcept = 0;
};

namespace detail {

// zyn::detail::ErrorRecord
//
// What both record classes share: the locator reference, the result, the
// names and copies of the records, the index and the link to the next
// record. QueryInterface answers 0 and IErrorInfo::uuid with the IErrorInfo
// part and Location::uuid with the location part. `Self` supplies
// `static const char16_t* OwnText(result_t)` (its class's own texts, null
// when the general text applies).
template <typename Location, typename Self>
class ErrorRecord : public ObjectImpl<IErrorInfo, Location> {
 public:
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // IErrorInfo
  result_t GetResult(result_t* out) noexcept override;
  result_t GetDescription(wstring_t* out) noexcept override;

  // Location, slots 4 and 5.
  result_t GetLocation(ErrorLocation* out) noexcept override;
  result_t GetNext(Location** out) noexcept override;

  // The next record (borrowed), or null at the tail.
  Self* next() const noexcept { return m_next.get(); }
  result_t result() const noexcept { return m_result; }

  // zyn::detail::ErrorRecord::Append()
  //
  // Chains `record` behind the last record of the list `*head`, or makes it
  // the head of an empty list (the list then holds the one reference).
  static void Append(Self** head, objptr_t<Self> record) noexcept;

 protected:
  // Copies the names (when their pointers are set) and both records; throws
  // std::bad_alloc when a name cannot be copied.
  ErrorRecord(IServiceLocator* locator, result_t result, const MetaInfo* type, const MetaInfoField* field,
              uint32_t index);
  ~ErrorRecord() override = default;

 private:
  // Constant after construction.
  objptr_t<IServiceLocator> m_locator;
  result_t m_result;
  string_t m_typeName;
  string_t m_fieldName;
  bool m_plainField;
  uint32_t m_index;
  MetaInfo m_metaInfo;
  MetaInfoField m_field;
  // Set once, when a later record is appended.
  objptr_t<Self> m_next;
};

}  // namespace detail

// zyn::SerializerErrorInfo
//
// The binary serializer's record: the common part plus the buffer position
// (0 until the serializer sets it after the failed call).
class SerializerErrorInfo : public detail::ErrorRecord<ISerializerErrorLocation, SerializerErrorInfo> {
 public:
  // zyn::SerializerErrorInfo::Create()
  //
  // A new record into `out` (the only reference), allocated through the
  // locator's allocator (the process heap when it has none). eOutOfMemory
  // when it cannot be made.
  [[nodiscard]] static result_t Create(IServiceLocator* locator, result_t result, const MetaInfo* type,
                                       const MetaInfoField* field, uint32_t index,
                                       objptr_t<SerializerErrorInfo>& out) noexcept;

  result_t GetPosition(uint32_t* out) noexcept override;

  // Sets the position of this record and of every record after it.
  void SetChainPosition(uint32_t position) noexcept;

  // Texts of this class: eInvalidArgument "Invalid descriptor or buffer pointer
  // passed", 0x8000004B "Serializer can't deserialize specified object with
  // specified descriptor"; null for every other code.
  static const char16_t* OwnText(result_t result) noexcept;

 protected:
  SerializerErrorInfo(IServiceLocator* locator, result_t result, const MetaInfo* type, const MetaInfoField* field,
                      uint32_t index)
      : ErrorRecord(locator, result, type, field, index) {}
  ~SerializerErrorInfo() override = default;

 private:
  uint32_t m_position = 0;
};

// zyn::StorageErrorInfo
//
// The storage serializer's record: the common part plus the storage node
// current at the failure (one reference, may be null).
class StorageErrorInfo : public detail::ErrorRecord<IStorageErrorLocation, StorageErrorInfo> {
 public:
  // zyn::StorageErrorInfo::Create(): as SerializerErrorInfo::Create, with the
  // node (borrowed; the record takes a reference).
  [[nodiscard]] static result_t Create(IServiceLocator* locator, result_t result, storage::IDataStorage* node,
                                       const MetaInfo* type, const MetaInfoField* field, uint32_t index,
                                       objptr_t<StorageErrorInfo>& out) noexcept;

  result_t GetNode(storage::IDataStorage** out) noexcept override;

  // Texts of this class: eInvalidType "Invalid type of the value", eFileNotFound
  // "Value not found", ePathNotFound "Node not found"; null for every other code.
  static const char16_t* OwnText(result_t result) noexcept;

 protected:
  StorageErrorInfo(IServiceLocator* locator, result_t result, storage::IDataStorage* node, const MetaInfo* type,
                   const MetaInfoField* field, uint32_t index)
      : ErrorRecord(locator, result, type, field, index), m_node(node) {}
  ~StorageErrorInfo() override = default;

 private:
  objptr_t<storage::IDataStorage> m_node;  // constant after construction
};

// zyn::CompareRangeToCString()
//
// Compares the bytes of `range` with the NUL-terminated `text` as unsigned
// values: at the first difference -1 when the range's byte is smaller, else
// 1; a range that ends first gives -1 when the text goes on, 0 when both end
// together; a text that ends first gives 1. A null text counts as empty.
int CompareRangeToCString(range_t<const uint8_t> range, const char* text) noexcept;

}  // namespace zyn
