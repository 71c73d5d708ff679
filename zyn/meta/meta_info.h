// zyn/meta/meta_info.h
//
// The described-type vocabulary every serializer, registry and generated
// module reads: `zyn::MetaInfo` (one static record per serialisable type),
// its field records `zyn::MetaInfoField` and extended descriptors
// `zyn::MetaInfoFieldExt`, the objects they point to (`zyn::ITypeTraits`,
// `zyn::IValueSerializer`, `zyn::ElementAccessor`), the basic type codes, the
// field flags, and the functions that read a field the one agreed way
// (effective flags, composition kind, array accessor, companion checks).
//
//   const zyn::MetaInfoField& f = type->fields[i];
//   if (zyn::IsArrayMember(f)) { const zyn::ElementAccessor* a; r = zyn::GetArrayAccessor(f, &a); }
//
// Records are immutable after static initialisation and are read by any
// number of threads without locking. Declaring a record: zyn/meta/record.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"

namespace zyn {

namespace types {
// The serialization id of a described type: chosen by the type's author,
// unique across the system, never 0 for a registered type. It doubles as the
// type tag in serialized data.
using serid_t = uint32_t;
}  // namespace types

namespace storage {
// The node interface of the framework's hierarchical data storage (the
// storage serializer's medium). Only passed through here.
struct IDataStorage;
}  // namespace storage

struct MetaInfo;
class ITypeTraits;
class IValueSerializer;
class ElementAccessor;

// Basic type codes: the type word of a basic member (or of an array of basic
// values). Codes 0 to 65 map to a value kind through ValueKindOfTypeCode();
// 66 to 68 have serializer operations of their own; 69 and above are not
// serializable (the serializers answer eMethodNotFound and skip the member).
namespace type_code {
inline constexpr uint32_t kInt8 = 2;
inline constexpr uint32_t kInt16 = 3;
inline constexpr uint32_t kInt32 = 4;
inline constexpr uint32_t kInt64 = 5;
inline constexpr uint32_t kBoolByte = 6;  // written as stored, read back as not-zero
inline constexpr uint32_t kUInt8 = 7;
inline constexpr uint32_t kByte = 15;  // with kVariableArray a byte vector, with kFixedArray a fixed byte array
inline constexpr uint32_t kUInt16 = 17;
inline constexpr uint32_t kUInt32 = 18;
inline constexpr uint32_t kUInt64 = 19;
inline constexpr uint32_t kDouble = 32;
inline constexpr uint32_t kString = 33;   // zyn::string_t
inline constexpr uint32_t kNoValue = 37;  // storing and restoring do nothing and answer 1
inline constexpr uint32_t kBool = 38;     // written as 0 or 1, read back as not-zero
inline constexpr uint32_t kDateTime = 39;
inline constexpr uint32_t kVariant = 40;     // the member is a zyn::SerValue
inline constexpr uint32_t kByteRange = 41;   // {u8* begin; u8* end} over caller-owned memory
inline constexpr uint32_t kByteVector = 42;  // zyn::vector_t<uint8_t>
inline constexpr uint32_t kWString = 64;     // zyn::wstring_t
inline constexpr uint32_t kNarrowText = 66;  // {const char* data; length}, written only
inline constexpr uint32_t kWideText = 67;    // {const char16_t* data; length}, written only
inline constexpr uint32_t kFloat = 68;
// Number of codes with an entry in the value-kind table (0 to 65).
inline constexpr uint32_t kTableSize = 66;
// The first code that no serializer handles.
inline constexpr uint32_t kFirstUnserializable = 69;
}  // namespace type_code

// Field flag bits. Every test is made on the effective flags (EffectiveFlags)
// unless a caller says otherwise.
namespace field_flags {
inline constexpr uint32_t kPointer = 0x00000010;          // member holds a non-null pointer to its value
inline constexpr uint32_t kKey = 0x00000040;              // key member (storage serializer only)
inline constexpr uint32_t kBasePart = 0x00000080;         // marks the base-type part record
inline constexpr uint32_t kVariableArray = 0x00002000;    // byte vector (code 15) or variable container
inline constexpr uint32_t kFixedArray = 0x00004000;       // fixed byte array (code 15) or fixed container
inline constexpr uint32_t kRequiredPointer = 0x00008000;  // pointer, tested before arrays and companions
inline constexpr uint32_t kCompositionMask = 0x0FFF0000;
inline constexpr uint32_t kEnabled = 0x01000000;              // "_enabled" flag byte follows the value
inline constexpr uint32_t kInitialized = 0x02000000;          // "_initialized" flag byte says whether the value exists
inline constexpr uint32_t kExtended = 0x20000000;             // the extended descriptor is in force
inline constexpr uint32_t kVersionedSerializer = 0x40000000;  // value serializer called through slots 5 to 8
inline constexpr uint32_t kSpecificData = 0x80000000;         // passed through the sensitive-data transformator
inline constexpr uint32_t kLow12Mask = 0x00000FFF;
inline constexpr uint32_t kExtendedLow12 = 0x025;  // low 12 bits equal to this: descriptor in force
inline constexpr uint32_t kEndOfTable = 0xFFFFFFFF;
}  // namespace field_flags

// Composition kinds (effective flags masked with kCompositionMask).
namespace composition {
inline constexpr uint32_t kBasic = 0x00000;      // basic value or array of basic values
inline constexpr uint32_t kEmbedded = 0x10000;   // embedded instance of the type whose serid is in type
inline constexpr uint32_t kAnyPtr = 0x20000;     // zyn::anyptr_t {object, dynamic serid, owner}
inline constexpr uint32_t kHolder = 0x30000;     // zyn::PolymorphicHolder
inline constexpr uint32_t kNested = 0x40000;     // nested without presence flag or id (base part)
inline constexpr uint32_t kArrayItem = 0x50000;  // element kind of an object array; behaves as kEmbedded
}  // namespace composition

// zyn::MetaInfoField
//
// One member of a described type. A table of these is read in order up to the
// first record whose flags are field_flags::kEndOfTable (its other fields 0).
// `extension` is the member's MetaInfoFieldExt when the extended descriptor is
// in force (ExtensionInForce), otherwise, for an array member, its
// ElementAccessor; null when neither is needed. Read it only through
// ExtendedDescriptor() and GetArrayAccessor().
struct MetaInfoField {
  uint32_t type;                            // basic type code, or the serid of a described member type
  const char* name;                         // "" for the value itself; null in the base-type part
  uint32_t flags;                           // field_flags bits and the composition kind
  uint32_t offset;                          // byte offset of the member in the object
  uint64_t size;                            // member size; a fixed byte array's length; value + 1 with "_enabled"
  const IValueSerializer* valueSerializer;  // custom serializer of the value, or null
  uint64_t storageArgument;                 // passed to the storage with each value written; 0 in this system
  const void* extension;                    // MetaInfoFieldExt*, ElementAccessor* or null (see above)
  uint64_t reserved;                        // 0
};

// zyn::MetaInfoFieldExt
//
// The extended descriptor of one member. `metaInfo` is the address of the
// variable that holds the record of the member's type; a null address or a
// variable that is still null means "look the type up by the serid in the
// field's type".
struct MetaInfoFieldExt {
  uint64_t layoutVersion;                // 2 in every record; not read by the serializers
  uint32_t flags;                        // the member's effective flags while the descriptor is in force
  uint64_t size;                         // value size; also the offset of the companion flag byte
  const ElementAccessor* arrayAccessor;  // accessor of an array member, or null
  const MetaInfo* const* metaInfo;       // variable holding the member type's record, or null
  const ITypeTraits* valueTraits;        // constructs/destroys an "_initialized" value; else null
};

// zyn::MetaInfo
//
// The static, never freed description of one serialisable type. `fields` is
// never null: a type without members has a table holding only the end record.
struct MetaInfo {
  types::serid_t serid;
  const char* name;  // the type's name, may be null
  uint64_t size;     // size of one instance in bytes
  const MetaInfoField* fields;
  const ITypeTraits* traits;
};

// One entry of a generated module's meta-information table: the list of
// (serialization id, record) pairs its meta-information provider offers.
struct MetaInfoModuleEntry {
  types::serid_t serid;
  const MetaInfo* info;
};

// zyn::ITypeTraits
//
// Creates, copies and destroys instances of one described type. Static,
// immutable objects; slots are fixed. Construct, Create and Copy may throw
// what the type's copy throws (std::bad_alloc); Destroy never throws.
class ITypeTraits {
 public:
  // Slot 0. Copy-constructs at `destination` from `source`, or
  // default-constructs when `source` is null (what that does is the type's
  // own: plain records leave the memory as it is).
  virtual void Construct(void* destination, const void* source) const = 0;
  // Slot 1. Takes the type's size from `allocator` (null: the process heap)
  // and constructs there as slot 0 does. Null when the allocation fails; a
  // construction that throws frees the block and lets the exception through.
  virtual void* Create(const void* source, IAllocator* allocator) const = 0;
  // Slot 2. Runs the destructor only; whoever allocated the memory frees it.
  virtual void Destroy(void* object) const noexcept = 0;
  // Slot 3. Assigns *source to *destination.
  virtual void Copy(const void* source, void* destination) const = 0;
  // Slot 4. Moves *source into *destination; answers true.
  virtual bool Move(void* source, void* destination) const = 0;

 protected:
  ~ITypeTraits() = default;
};

// zyn::IValueSerializer
//
// The custom serializer of a value type (a static object). Restore operations
// receive the address of the pointer to the member, store operations the
// member's address. A value serializer writes raw bytes without a length of
// its own. Slots are fixed; every slot but 4 returns a result_t and never
// throws.
class IValueSerializer {
 public:
  // Slot 0. Slot 6 with a null service locator.
  [[nodiscard]] virtual result_t StoreBinary(const void* object, vector_t<uint8_t>* out) const noexcept = 0;
  // Slot 1. Slot 5 with a null service locator.
  [[nodiscard]] virtual result_t StoreToStorage(const void* object, storage::IDataStorage* node) const noexcept = 0;
  // Slot 2. Slot 8 with a null service locator and the range {data, data + size}.
  [[nodiscard]] virtual result_t RestoreBinary(void** object, const uint8_t* data, uint32_t size) const noexcept = 0;
  // Slot 3. Slot 7 with a null service locator.
  [[nodiscard]] virtual result_t RestoreFromStorage(void** object, storage::IDataStorage* node) const noexcept = 0;
  // Slot 4. 2 for every serializer of this system; above 1 promises slots 5 to 8.
  virtual uint32_t GetVersion() const noexcept = 0;
  // Slot 5.
  [[nodiscard]] virtual result_t StoreToStorage(IServiceLocator* locator, const void* object,
                                                storage::IDataStorage* node) const noexcept = 0;
  // Slot 6. Resizes `out` to exactly the length of the value's binary form and
  // writes the bytes from its start.
  [[nodiscard]] virtual result_t StoreBinary(IServiceLocator* locator, const void* object,
                                             vector_t<uint8_t>* out) const noexcept = 0;
  // Slot 7.
  [[nodiscard]] virtual result_t RestoreFromStorage(IServiceLocator* locator, void** object,
                                                    storage::IDataStorage* node) const noexcept = 0;
  // Slot 8. Reads the value from *data and advances data->begin past the
  // bytes it used.
  [[nodiscard]] virtual result_t RestoreBinary(IServiceLocator* locator, void** object,
                                               range_t<const uint8_t>* data) const noexcept = 0;

 protected:
  ~IValueSerializer() = default;
};

// zyn::VersionedValueSerializer
//
// Base of the system's value serializers: slots 0 to 3 forward to slots 5 to
// 8 with a null service locator, slot 4 answers 2. A subclass implements
// slots 5 to 8 (add `using VersionedValueSerializer::StoreBinary;` and the
// like where the overloads must stay visible).
class VersionedValueSerializer : public IValueSerializer {
 public:
  result_t StoreBinary(const void* object, vector_t<uint8_t>* out) const noexcept final {
    return StoreBinary(nullptr, object, out);
  }
  result_t StoreToStorage(const void* object, storage::IDataStorage* node) const noexcept final {
    return StoreToStorage(nullptr, object, node);
  }
  result_t RestoreBinary(void** object, const uint8_t* data, uint32_t size) const noexcept final {
    range_t<const uint8_t> range = make_range(data, static_cast<size_t>(size));
    return RestoreBinary(nullptr, object, &range);
  }
  result_t RestoreFromStorage(void** object, storage::IDataStorage* node) const noexcept final {
    return RestoreFromStorage(nullptr, object, node);
  }
  uint32_t GetVersion() const noexcept final { return 2; }

  using IValueSerializer::RestoreBinary;
  using IValueSerializer::RestoreFromStorage;
  using IValueSerializer::StoreBinary;
  using IValueSerializer::StoreToStorage;

 protected:
  constexpr VersionedValueSerializer() noexcept = default;
  ~VersionedValueSerializer() = default;
};

// zyn::ElementAccessor
//
// The container accessor of an array member (a static object; slots fixed).
// Each operation returns a result_t and never throws; a null container or
// out-pointer answers eInvalidArgument.
class ElementAccessor {
 public:
  // Slot 0. Sets the element count. A fixed-length container accepts only
  // its own length and answers eUnexpected for any other; a
  // growing container answers eOutOfMemory when memory runs out (unchanged).
  [[nodiscard]] virtual result_t Resize(void* container, uint32_t count) const noexcept = 0;
  // Slot 1. The element count.
  [[nodiscard]] virtual result_t GetCount(void* container, uint32_t* count) const noexcept = 0;
  // Slot 2. The address of element `index`; an index at or beyond the count
  // answers eInvalidArgument.
  [[nodiscard]] virtual result_t GetItem(void* container, uint32_t index, void** item) const noexcept = 0;
  // Slot 3. The record of the item type; eNotFound when there is
  // none (basic items).
  [[nodiscard]] virtual result_t GetItemMetaInfo(const MetaInfo** type) const noexcept = 0;
  // Slot 4. The size of one item in bytes.
  [[nodiscard]] virtual result_t GetItemSize(uint32_t* size) const noexcept = 0;

 protected:
  ~ElementAccessor() = default;
};

// ---------------------------------------------------------------------------
// Reading a field record.

// zyn::IsEndRecord(): true for the record that ends a field table.
constexpr bool IsEndRecord(const MetaInfoField& field) noexcept { return field.flags == field_flags::kEndOfTable; }

// zyn::ExtensionInForce()
//
// True when the field has an extension and either the low 12 bits of its own
// flags are 0x025 or its own flags have kExtended (bit 29). A field with bit
// 29 and a null extension behaves exactly as one without bit 29.
constexpr bool ExtensionInForce(const MetaInfoField& field) noexcept {
  return field.extension != nullptr && ((field.flags & field_flags::kLow12Mask) == field_flags::kExtendedLow12 ||
                                        (field.flags & field_flags::kExtended) != 0);
}

// zyn::ExtendedDescriptor(): the field's descriptor when in force, else null.
inline const MetaInfoFieldExt* ExtendedDescriptor(const MetaInfoField& field) noexcept {
  return ExtensionInForce(field) ? static_cast<const MetaInfoFieldExt*>(field.extension) : nullptr;
}

// zyn::EffectiveFlags()
//
// The descriptor's flags while the extended descriptor is in force, else the
// field's own flags.
inline uint32_t EffectiveFlags(const MetaInfoField& field) noexcept {
  const MetaInfoFieldExt* ext = ExtendedDescriptor(field);
  return ext != nullptr ? ext->flags : field.flags;
}

// zyn::CompositionKind()
//
// The composition kind of a set of effective flags: 0x00000 to 0x50000;
// any other kind counts as composition::kBasic.
constexpr uint32_t CompositionKind(uint32_t effective_flags) noexcept {
  const uint32_t kind = effective_flags & field_flags::kCompositionMask;
  return kind <= composition::kArrayItem ? kind : composition::kBasic;
}

// zyn::IsArrayMember()
//
// True when the effective flags have kVariableArray or kFixedArray and the
// type code is not 15 (byte vectors and fixed byte arrays have paths of
// their own). The serializers also treat a member as plain after its value
// serializer declined it; that decision is theirs.
inline bool IsArrayMember(const MetaInfoField& field) noexcept {
  return (EffectiveFlags(field) & (field_flags::kVariableArray | field_flags::kFixedArray)) != 0 &&
         field.type != type_code::kByte;
}

// zyn::GetArrayAccessor()
//
// The accessor of an array member: the descriptor's arrayAccessor when the
// extended descriptor is in force, otherwise the extension itself. Results:
//   sOk               *accessor set (never null);
//   eInvalidType      no extension, or a descriptor in force
//                     without an accessor: the member cannot be stored or
//                     restored; *accessor null;
//   eInvalidArgument  `accessor` is null.
[[nodiscard]] result_t GetArrayAccessor(const MetaInfoField& field, const ElementAccessor** accessor) noexcept;

// zyn::NestedRecordOf()
//
// The record of a described member's type as the field itself gives it: the
// value of the descriptor's metaInfo variable when the descriptor is in force
// and both the variable's address and its value are set. Null means "look the
// type up by the serid in field.type".
const MetaInfo* NestedRecordOf(const MetaInfoField& field) noexcept;

// zyn::IsSameOrDerived()
//
// True when `type` is the type `base` or a type whose chain of base parts
// (a first field flagged as a nested base part) reaches it. The chain is
// followed through the base parts' records, or through `lookup` (serid ->
// record or null) where a field gives none, for at most 64 steps. The
// serializers use it so that data can put only the declared type, or one
// derived from it, into a holder.
template <typename Lookup>
bool IsSameOrDerived(const MetaInfo* type, types::serid_t base, Lookup lookup) noexcept {
  constexpr int kMaxChain = 64;
  for (int step = 0; type != nullptr && step < kMaxChain; ++step) {
    if (type->serid == base) return true;
    const MetaInfoField* first = type->fields;
    if (first == nullptr || IsEndRecord(*first)) return false;
    const uint32_t flags = EffectiveFlags(*first);
    if (CompositionKind(flags) != composition::kNested || (flags & field_flags::kBasePart) == 0) return false;
    if (first->type == base) return true;
    const MetaInfo* next = NestedRecordOf(*first);
    type = next != nullptr ? next : lookup(first->type);
  }
  return false;
}

// zyn::CheckMemberDescriptor()
//
// Whether the companion bits of a member can be honoured; the serializers
// call it before storing or restoring a member with "_enabled" or
// "_initialized" and give its failure as the member's result. Results:
//   sOk           the member has no companion bits, or they are usable;
//   eInvalidType  effective kInitialized without an extended
//                 descriptor in force, or without the descriptor's
//                 valueTraits (the optional value could not be constructed
//                 or destroyed); effective kEnabled without a descriptor in
//                 force and with a field size of 0 (the flag byte would lie
//                 before the member).
[[nodiscard]] result_t CheckMemberDescriptor(const MetaInfoField& field) noexcept;

// zyn::CompanionFlagOffset()
//
// The offset, from the member's start, of its "_enabled" or "_initialized"
// flag byte: the descriptor's size while it is in force, else the field's
// size minus 1. Call only after CheckMemberDescriptor answered sOk.
inline uint64_t CompanionFlagOffset(const MetaInfoField& field) noexcept {
  const MetaInfoFieldExt* ext = ExtendedDescriptor(field);
  return ext != nullptr ? ext->size : field.size - 1;
}

// zyn::ValueKindOfTypeCode()
//
// The zyn::SerValue kind through which a basic member of `code` travels, from
// the fixed table of codes 0 to 65 (code 15 gives 3; byte vectors and fixed
// byte arrays are chosen by the caller from the flags). 0 for a code without
// a value kind (0, 1, 9, 10, 12, 16, 31, 34 to 37, 40, 43 to 52, 55 to 59)
// and for every code from 66 up.
uint32_t ValueKindOfTypeCode(uint32_t code) noexcept;

}  // namespace zyn
