// zyn/serialization/serializer_base.h
//
// Defines `zyn::SerializerBase`, the medium-independent half of every
// described-object serializer: resolving types by serialization id, the
// top-level "unique_id", walking a record's field table in order and taking
// apart the special member forms (custom value serializers, specific data,
// pointers, arrays, "_enabled"/"_initialized" companions, compositions,
// basic and variant values), creating the objects a restore must allocate,
// and tolerant or strict treatment of failing fields. A concrete serializer
// (binary, storage) supplies how basic values, objects, pointers, arrays and
// custom values meet its medium through the virtual slots. Also the walk
// context `zyn::SerializationContext`.
//
//   class MySerializer : public zyn::SerializerBase { ... slots 2 to 9, 32 ... };
//   zyn::SerializationContext ctx;
//   result_t r = serializer.Store(ctx, &settings, &zyn::meta::Described<MailPluginSettings>::info);
//
// A serializer keeps no per-call state: every call builds its own context on
// the caller's stack, so one serializer may serve several threads at once.
// The members are fixed at construction; the provider, registry, allocator,
// tracer and transformator must themselves be usable from several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/ser_value.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/serialization/sensitive_data.h"

namespace zyn {

// The type code under which the top-level "unique_id" is handed to
// StoreBasicValue and RestoreBasicValue (it belongs to no field).
inline constexpr uint32_t kUniqueIdTypeCode = 0xFFFFFFFFu;

// Object kinds passed to StoreObject and RestoreObject.
namespace object_kind {
inline constexpr uint32_t kTopLevel = 0;  // the object the call was made for
inline constexpr uint32_t kNested = 1;    // composition 0x40000 (the base part): no presence flag
inline constexpr uint32_t kEmbedded = 2;  // composition 0x10000 and embedded array items
inline constexpr uint32_t kPointer = 3;   // compositions 0x20000, 0x30000 and pointer items of arrays
}  // namespace object_kind

// Members of type code 66 and 67: text given as {data, length}, written only.
struct NarrowTextValue {
  const char* data;
  uint64_t length;  // in bytes
};
struct WideTextValue {
  const char16_t* data;
  uint64_t length;  // in UTF-16 units
};

// zyn::SerializationContext
//
// The walk context of one call level, on the caller's stack. The first
// fields are common to all serializers; a concrete serializer derives its
// own context with its medium's state and only ever hands its own contexts
// to the base. Nested objects get child contexts (the concrete serializer
// decides where). Not shared between threads.
struct SerializationContext {
  SerializationContext* parent = nullptr;  // context of the enclosing object; null at the top
  const MetaInfo* type = nullptr;          // record of the object being walked
  const MetaInfoField* field = nullptr;    // field being walked (set before each field)
  uint8_t omitUniqueId = 0;                // no "unique_id" is written; a missing one is accepted on restore
  uint8_t strict = 0;                      // restore: every failing field stops the object
  uint8_t omitInitialized = 0;             // "_initialized" companions are neither written nor read
  // The medium is read by position (binary): a failing field may be passed
  // over on a tolerant restore only when its data has been passed over too,
  // otherwise the next field would read this field's bytes.
  uint8_t positional = 0;
  // Set while restoring a field when the field's data has been passed over
  // (or it has none) although the field could not be restored; cleared by
  // the field walk before each field.
  uint8_t passedOver = 0;
  // Set while an optional value is read with omitInitialized and was absent
  // before: a missing value or node must then be reported as missing (not
  // forgiven as on a tolerant restore), so that the value stays absent.
  uint8_t reportMissing = 0;
};

// zyn::SerializerBase
//
// Members in order: registry, allocator, tracer, provider, useRegistry,
// transformator. Virtual operations in slot order; slots 0, 1, 10 to 27 and
// 33 to 35 have a base implementation that concrete serializers keep, slots
// 2 to 9 are the medium's own. Every slot returns a result_t and does not
// throw by itself, except where the contract says std::bad_cast or an
// allocation failure (std::bad_alloc) may pass: the concrete serializer's
// interface methods convert those. Slots are fixed; add new methods only at
// the end.
class SerializerBase {
 public:
  SerializerBase(const SerializerBase&) = delete;
  SerializerBase& operator=(const SerializerBase&) = delete;

  // The deepest nesting of objects a call walks (the top-level object is
  // level 1). A deeper object answers eUnspecified, so crafted
  // data cannot exhaust the stack.
  static constexpr uint32_t kMaxNesting = 64;

  // zyn::SerializerBase::Store() (slot 0)
  //
  // Writes the top-level object: eNotInitialized when neither a
  // provider nor a usable registry is present, eInvalidArgument for a null
  // object or record; then, unless context.omitUniqueId, the "unique_id"
  // (a kind-9 value holding the record's serid; its result is ignored, the
  // object that follows reports a failure), then StoreObject with kind 0.
  [[nodiscard]] virtual result_t Store(SerializationContext& context, const void* object, const MetaInfo* type);

  // zyn::SerializerBase::Restore() (slot 1)
  //
  // Reads the top-level object into *object (created through CreateObject
  // when null) of record *type. The "unique_id" read must name *type
  // (eNotMatched, 0x8000004A, otherwise, before anything is created); with
  // no *type the record is looked up by the id read (eMetaInfoNotFound when
  // unknown) and stored into *type. A failed id read is the answer unless
  // omitUniqueId is set. Inside a pointer or holder member a missing id means
  // an absent object: 0, *object left null.
  [[nodiscard]] virtual result_t Restore(SerializationContext& context, void** object, const MetaInfo** type);

  // zyn::SerializerBase::GetMetaInfo()
  //
  // The record of `serid`: the provider's answer, else the registry's (when
  // useRegistry is set). eMetaInfoNotFound when neither knows it
  // (an answer of success with a null record counts as not knowing it),
  // after a level-500 record "SerializerBase::GetMetaInfo: result is
  // zyn::eMetaInfoNotFound for object id - " and the id in decimal.
  [[nodiscard]] result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) const noexcept;

  // zyn::SerializerBase::FindKeyField()
  //
  // The first field of `type` whose effective flags have the key bit 0x40;
  // when there is none, the search goes on in the type of the last field
  // seen with composition bits 0x40000. Null when there is none.
  const MetaInfoField* FindKeyField(const MetaInfo* type) const noexcept;

  // zyn::SerializerBase::AllowedInMember()
  //
  // Whether an object of `record` may go into the pointer or holder member
  // `field` declared as `declared`: the same type or one derived from it.
  // Members of other compositions, a declared 0 (the holder of a variant
  // value, any type) and 1 (items without a described type of their own)
  // take any record.
  bool AllowedInMember(const MetaInfo* record, const MetaInfoField* field, uint32_t declared) const noexcept;

  // Borrowed members (null when the locator did not give them).
  IAllocator* allocator() const noexcept { return m_allocator.get(); }
  ITracer* tracer() const noexcept { return m_tracer.get(); }
  ISensitiveDataTransformator* transformator() const noexcept { return m_transformator.get(); }

 protected:
  // Takes references on `provider` and `transformator`; asks `locator` for
  // the registry (IMetaInfoRegistryV1, only when `useRegistry`), the
  // allocator and the tracer, instance 0. A failed lookup leaves the member
  // null.
  SerializerBase(IServiceLocator* locator, IMetaInfoRegistry* provider, bool useRegistry,
                 ISensitiveDataTransformator* transformator) noexcept;
  // Releases the transformator, the provider, the tracer, the allocator and
  // the registry, in that order.
  virtual ~SerializerBase();

  // Slots 2 to 9: the medium's operations.
  //
  // Slot 2. Writes one basic value. `value` holds a copy of the member (or
  // the by-reference form); `field` is null for the "unique_id".
  [[nodiscard]] virtual result_t StoreBasicValue(SerializationContext& context, const char* name, uint32_t typeCode,
                                                 SerValue* value, const MetaInfoField* field) = 0;
  // Slot 3. Reads one basic value into `value`: an owning kind fills the
  // value itself, a by-reference kind the member it points at.
  [[nodiscard]] virtual result_t RestoreBasicValue(SerializationContext& context, const char* name, uint32_t typeCode,
                                                   SerValue* value, const MetaInfoField* field) = 0;
  // Slot 4. Writes an embedded object (kind 2) or an object reached through
  // a pointer (kind 3; `object` may be null). `declared` is the declared
  // serid or the item index.
  [[nodiscard]] virtual result_t StoreObjectField(SerializationContext& context, const char* name, uint32_t declared,
                                                  const void* object, const MetaInfo* type, uint32_t kind) = 0;
  // Slot 5. Reads the object of slot 4. *type may be null when the record
  // is not known to this process: the serializer then passes over the
  // object's data and answers eMetaInfoNotFound (setting
  // context.passedOver), or fails when it cannot pass over. For kind 3 a
  // null *object is created through CreateObject, absent data sets it null,
  // and a record found by the data's serid is stored into *type. For a
  // pointer or holder member (`field`'s composition) the data may name only
  // the `declared` type or one derived from it (eNotMatched otherwise,
  // before anything is created); a declared 0 allows any type.
  [[nodiscard]] virtual result_t RestoreObjectField(SerializationContext& context, const char* name, uint32_t declared,
                                                    void** object, const MetaInfo** type, const MetaInfoField* field,
                                                    uint32_t kind) = 0;
  // Slots 6 and 7. An array member (the field's accessor reaches the items).
  [[nodiscard]] virtual result_t StoreArray(SerializationContext& context, const char* name, uint32_t typeCode,
                                            const void* container, const MetaInfoField* field) = 0;
  [[nodiscard]] virtual result_t RestoreArray(SerializationContext& context, const char* name, uint32_t typeCode,
                                              void** container, const MetaInfoField* field) = 0;
  // Slots 8 and 9. A member with a custom value serializer; eNotImplemented
  // (eNotImplemented) means the serializer does not handle it, and the member is
  // then taken apart as if it had none.
  [[nodiscard]] virtual result_t StoreCustomValue(SerializationContext& context, const void* member,
                                                  const MetaInfoField* field) = 0;
  [[nodiscard]] virtual result_t RestoreCustomValue(SerializationContext& context, void** member,
                                                    const MetaInfoField* field) = 0;

  // Slots 10 to 17: brackets around calls and objects. The base does
  // nothing in the Begin slots; the End slots return `result`.
  virtual void BeginStore(SerializationContext& context);
  [[nodiscard]] virtual result_t EndStore(SerializationContext& context, result_t result);
  virtual void BeginRestore(SerializationContext& context);
  [[nodiscard]] virtual result_t EndRestore(SerializationContext& context, result_t result);
  virtual void BeginStoreObject(SerializationContext& context);
  [[nodiscard]] virtual result_t EndStoreObject(SerializationContext& context, result_t result);
  virtual void BeginRestoreObject(SerializationContext& context);
  [[nodiscard]] virtual result_t EndRestoreObject(SerializationContext& context, result_t result);

  // zyn::SerializerBase::StoreObject() (slot 18)
  //
  // The field walk of a store: each field in table order through StoreField;
  // eMethodNotFound (a skipped field) counts as success; any other failure
  // is reported (ReportError) and stops the walk. The answer is
  // EndStoreObject with the last result. `count` is not used by the base.
  [[nodiscard]] virtual result_t StoreObject(SerializationContext& context, const MetaInfo* type, const void* object,
                                             uint32_t kind, uint32_t* count);

  // zyn::SerializerBase::RestoreObject() (slot 19): RestoreFields.
  [[nodiscard]] virtual result_t RestoreObject(SerializationContext& context, const MetaInfo* type, void** object,
                                               uint32_t kind, uint32_t* count);

  // Slots 20 to 27: one field. StoreField and RestoreField call slots 21 and
  // 23 with the member's address (object + offset).
  [[nodiscard]] virtual result_t StoreField(SerializationContext& context, const void* object,
                                            const MetaInfoField* field);
  [[nodiscard]] virtual result_t StoreOneFieldImpl(SerializationContext& context, const void* member,
                                                   const MetaInfoField* field);
  [[nodiscard]] virtual result_t RestoreField(SerializationContext& context, void* object, const MetaInfoField* field);
  [[nodiscard]] virtual result_t RestoreBasicValueField(SerializationContext& context, void* member,
                                                        const MetaInfoField* field);
  [[nodiscard]] virtual result_t StoreByComposition(SerializationContext& context, const void* member,
                                                    const MetaInfoField* field);
  [[nodiscard]] virtual result_t RestoreByComposition(SerializationContext& context, void** member,
                                                      const MetaInfoField* field);
  [[nodiscard]] virtual result_t StoreBasicField(SerializationContext& context, const void* member,
                                                 const MetaInfoField* field);
  [[nodiscard]] virtual result_t RestoreBasicField(SerializationContext& context, void** member,
                                                   const MetaInfoField* field);

  // Slots 28 and 29: members of type code 66 and 67; the base skips them
  // (eMethodNotFound).
  [[nodiscard]] virtual result_t StoreTextField(SerializationContext& context, const void* member,
                                                const MetaInfoField* field);
  [[nodiscard]] virtual result_t RestoreTextField(SerializationContext& context, void** member,
                                                  const MetaInfoField* field);
  // Slots 30 and 31: members of type code 68; the base answers
  // eNotImplemented.
  [[nodiscard]] virtual result_t StoreFloat(SerializationContext& context, const void* member,
                                            const MetaInfoField* field);
  [[nodiscard]] virtual result_t RestoreFloat(SerializationContext& context, void** member, const MetaInfoField* field);

  // zyn::SerializerBase::ReportError() (slot 32)
  //
  // Called once for the field that stopped an object's walk, with the
  // record being walked. Recording never changes the walk's result; the
  // base records nothing and answers 0.
  [[nodiscard]] virtual result_t ReportError(SerializationContext& context, const MetaInfo* type,
                                             const MetaInfoField* field, result_t result);

  // zyn::SerializerBase::GetPointeeMetaInfo() (slot 33)
  //
  // The record of a pointer item of an object array: the field's extended
  // descriptor's record when it is set, else GetMetaInfo of the field's type
  // code; null when not found.
  virtual const MetaInfo* GetPointeeMetaInfo(const void* object, const MetaInfoField* field);

  // zyn::SerializerBase::CreateObject() (slot 34)
  //
  // A default-constructed object of `type` from the serializer's allocator
  // (the process heap when there is none) into *object; eOutOfMemory when
  // the traits give none, eInvalidType for a record without traits.
  [[nodiscard]] virtual result_t CreateObject(SerializationContext& context, const MetaInfo* type, void** object);

  // zyn::SerializerBase::DestroyObject() (slot 35)
  //
  // Destroys *object through the traits, gives its memory back to the
  // serializer's allocator and sets *object to null; 0.
  [[nodiscard]] virtual result_t DestroyObject(SerializationContext& context, const MetaInfo* type, void** object);

  // Non-virtual parts of the walk.
  //
  // zyn::SerializerBase::RestoreFields()
  //
  // The field walk of a restore: creates *object when null; restores each
  // field in order; a field answering 0 is counted in *count, a positive
  // answer goes on. A failure stops the walk, except when strict is clear
  // and the result is eFileNotFound, ePathNotFound, eNotFound,
  // eMethodNotFound or eMetaInfoNotFound and the field's data has been
  // passed over (always for a medium that is not positional): the field
  // keeps its value and the walk goes on. A stopped walk is reported, then
  // EndRestoreObject gives the answer (0 unless negative); a failed object
  // that this walk created is destroyed again.
  result_t RestoreFields(SerializationContext& context, const MetaInfo* type, void** object, uint32_t kind,
                         uint32_t* count);

  // Variant members (type code 40): the kind as "<name>_type", then the
  // value (a holder as a pointer named "value").
  result_t StoreVariantField(SerializationContext& context, const void* member, const MetaInfoField* field);
  result_t RestoreVariantField(SerializationContext& context, void** member, const MetaInfoField* field);

  // The record of an embedded or nested member: the extended descriptor's
  // record when set, else GetMetaInfo of the field's type code; null when
  // not known.
  const MetaInfo* MemberRecord(const MetaInfoField& field) const noexcept;

  // True when a provider or a usable registry is present.
  bool HasMetaInfoSource() const noexcept { return m_provider || (m_useRegistry && m_registry); }

 private:
  // Before a failed restore destroys an object it created: destroys and
  // frees the objects the same restore created for the object's pointer
  // members (anyptr_t members and pointer items, which do not own their
  // objects), looking into embedded members, array items and held objects.
  void ReleaseCreatedPointees(const MetaInfo* type, void* object, uint32_t level) noexcept;
  void ReleasePointee(const MetaInfo* type, void** object, uint32_t level) noexcept;

  // Constant after construction.
  objptr_t<IMetaInfoRegistryV1> m_registry;
  objptr_t<IAllocator> m_allocator;
  objptr_t<ITracer> m_tracer;
  objptr_t<IMetaInfoRegistry> m_provider;
  bool m_useRegistry;
  objptr_t<ISensitiveDataTransformator> m_transformator;
};

}  // namespace zyn
