/*
 * Walks an object's field records to store or restore it, and leaves the writing and reading of
 * single values, arrays and object fields to the concrete serializer. Store and Restore handle the
 * type id, then go through StoreObject or RestoreObject to each member. A member passes through a
 * fixed order of special forms, each cleared in a FieldCopy before the step calls itself again,
 * then through its composition, and ends as a basic value. The store and restore sides must keep
 * the same order, or a positional reader takes one value's bytes for another's. The context
 * carries the current field and the flags that decide which failures may be passed over. A failed
 * restore releases what it created, pointees first.
 */
#include "zyn/serialization/serializer_base.h"

#include <cstring>
#include <string>
#include <typeinfo>
#include <utility>

#include "zyn/base/heap.h"
#include "zyn/base/trace.h"
#include "zyn/base/vector.h"
#include "zyn/meta/holders.h"
#include "zyn/serialization/internal/serialization_detail.h"

namespace zyn {

namespace {

using namespace field_flags;
using detail::FieldCopy;

// "<name><suffix>" for the companion values.
std::string Suffixed(const char* name, const char* suffix) {
  // A null name counts as empty, and "port" with "_enabled" gives "port_enabled". The callers pass
  // c_str() of the temporary, so the text lasts only until their call returns.
  std::string text(name != nullptr ? name : "");
  text.append(suffix);
  return text;
}

// The pointer stored in a member of pointer form.
void* LoadPointer(const void* member) noexcept {
  void* pointer;
  std::memcpy(&pointer, member, sizeof pointer);
  return pointer;
}

uint8_t LoadByte(const void* address) noexcept { return *static_cast<const uint8_t*>(address); }

// After a value serializer declined a member (eNotImplemented) the member is
// taken as a plain value, not an array, when its own flags put the
// descriptor in force through bit 29 and mark a variable container.
bool IsPlainAfterDecline(const MetaInfoField& field) noexcept {
  return (field.flags & kExtended) != 0 && (field.flags & kVariableArray) != 0 &&
         (field.flags & kLow12Mask) != kExtendedLow12;
}

// The results a tolerant restore may pass over: a missing value or node, a
// skipped member, an unknown type.
bool IsForgivable(result_t r) noexcept {
  return r == eFileNotFound || r == ePathNotFound || r == eNotFound || r == eMethodNotFound || r == eMetaInfoNotFound;
}

// Narrower than IsForgivable: an unknown type or a member that no serializer handles does not mean
// that the value is absent, so neither may turn into an empty object or an empty optional value.
bool IsMissing(result_t r) noexcept { return r == eNotFound || r == eFileNotFound || r == ePathNotFound; }

// A value announced by what was read before it (a companion flag, a variant
// kind) that is not there: the data ends inside the member.
result_t InsideValue(result_t r) noexcept { return r == eOutOfSpace ? eInvalidSize : r; }

// Byte arrays are left out because StoreBasicField and RestoreBasicField treat them as one block
// instead of item by item.
constexpr bool IsArrayField(uint32_t effective, uint32_t type) noexcept {
  return (effective & (kVariableArray | kFixedArray)) != 0 && type != type_code::kByte;
}

}  // namespace

SerializerBase::SerializerBase(IServiceLocator* locator, IMetaInfoRegistry* provider, bool useRegistry,
                               ISensitiveDataTransformator* transformator) noexcept
    : m_provider(provider), m_useRegistry(useRegistry), m_transformator(transformator) {
  // Without a locator, the registry, allocator and tracer stay empty. The lookups below ignore
  // their results, so a missing service does not make construction fail.
  if (locator == nullptr) return;
  if (useRegistry) (void)GetInterface(locator, m_registry);
  (void)GetInterface(locator, m_allocator);
  (void)GetInterface(locator, m_tracer);
}

SerializerBase::~SerializerBase() = default;

// ---------------------------------------------------------------------------
// Types.

result_t SerializerBase::GetMetaInfo(types::serid_t serid, const MetaInfo** out) const noexcept {
  if (out == nullptr) return eInvalidArgument;
  const MetaInfo* found = nullptr;
  // The provider is asked before the registry, so its record wins when both know the id. A success
  // that brings a null record counts as not found.
  if (m_provider && ZYN_SUCCEEDED(m_provider->GetMetaInfo(serid, &found)) && found != nullptr) {
    *out = found;
    return sOk;
  }
  // Reset so that a pointer left behind by the provider cannot pass for the registry's answer.
  found = nullptr;
  if (m_useRegistry && m_registry && ZYN_SUCCEEDED(m_registry->GetMetaInfo(serid, &found)) && found != nullptr) {
    *out = found;
    return sOk;
  }
  ZYN_TRACE(m_tracer.get(), ITracer::tlWRN)
      << "SerializerBase::GetMetaInfo: result is zyn::eMetaInfoNotFound for object id - " << serid;
  return eMetaInfoNotFound;
}

// The record named by the field itself comes first; otherwise the field's type code is looked up
// as a type id. Null means that neither gave a record.
const MetaInfo* SerializerBase::MemberRecord(const MetaInfoField& field) const noexcept {
  if (const MetaInfo* record = NestedRecordOf(field)) return record;
  const MetaInfo* found = nullptr;
  return ZYN_SUCCEEDED(GetMetaInfo(field.type, &found)) ? found : nullptr;
}

const MetaInfoField* SerializerBase::FindKeyField(const MetaInfo* type) const noexcept {
  // Each step goes one nested type deeper; the bound keeps a record that
  // names itself from looping.
  for (uint32_t level = 0; type != nullptr && type->fields != nullptr && level < kMaxNesting; ++level) {
    // When a level has no key of its own, the search goes on in its last nested member only,
    // because each nested field replaces the one before. The returned field belongs to the type
    // where it was found, so its offset counts from the start of that nested object, not from the
    // outermost one.
    const MetaInfoField* nested = nullptr;
    for (const MetaInfoField* f = type->fields; !IsEndRecord(*f); ++f) {
      const uint32_t flags = EffectiveFlags(*f);
      if ((flags & kKey) != 0) return f;
      if ((flags & composition::kNested) != 0) nested = f;
    }
    if (nested == nullptr) return nullptr;
    type = MemberRecord(*nested);
  }
  return nullptr;
}

const MetaInfo* SerializerBase::GetPointeeMetaInfo(const void* /*object*/, const MetaInfoField* field) {
  return field != nullptr ? MemberRecord(*field) : nullptr;
}

// ---------------------------------------------------------------------------
// Top level.

result_t SerializerBase::Store(SerializationContext& context, const void* object, const MetaInfo* type) {
  if (!HasMetaInfoSource()) return eNotInitialized;
  if (object == nullptr || type == nullptr || type->fields == nullptr) return eInvalidArgument;
  // The id goes out before the object because Restore has to read it before it can choose or check
  // the type.
  if (context.omitUniqueId == 0) {
    SerValue id;
    id.Set<ser_kind::kInt32>(static_cast<int32_t>(type->serid));
    // Not checked here: when the id could not be written, the object's first
    // value fails as well and reports where.
    (void)StoreBasicValue(context, "unique_id", kUniqueIdTypeCode, &id, nullptr);
  }
  uint32_t count = 0;
  return StoreObject(context, type, object, object_kind::kTopLevel, &count);
}

// *type may name the expected type or be null, in which case the id in the data decides. *object
// may be null, and the walk then creates the object.
result_t SerializerBase::Restore(SerializationContext& context, void** object, const MetaInfo** type) {
  if (!HasMetaInfoSource()) return eNotInitialized;
  if (object == nullptr || type == nullptr) return eInvalidArgument;
  SerValue id;
  id.Set<ser_kind::kInt32>(0);
  const result_t read = RestoreBasicValue(context, "unique_id", kUniqueIdTypeCode, &id, nullptr);
  const bool missing = IsMissing(read);
  // The parent context tells whether this call fills a pointer or holder member. Only there does a
  // missing id mean "no object", and *object and *type are left as they were.
  if (context.parent != nullptr && context.parent->field != nullptr) {
    const uint32_t kind = CompositionKind(EffectiveFlags(*context.parent->field));
    if ((kind == composition::kAnyPtr || kind == composition::kHolder) && missing && context.omitUniqueId == 0) {
      return sOk;  // an absent object
    }
  }
  const auto serid = static_cast<types::serid_t>(ZYN_SUCCEEDED(read) ? id.Get<ser_kind::kInt32>() : 0);
  if (*type != nullptr) {
    if (ZYN_FAILED(read)) {
      // With omitted ids the caller's type is enough. An id that is found all the same must still
      // match it.
      if (context.omitUniqueId == 0) return read;
    } else if (serid != (*type)->serid) {
      return eNotMatched;
    }
  } else {
    // With no type from the caller the id is the only source, so this failure is final even when
    // ids are omitted.
    if (ZYN_FAILED(read)) return read;
    const MetaInfo* found = nullptr;
    if (ZYN_FAILED(GetMetaInfo(serid, &found)) || found == nullptr) return eMetaInfoNotFound;
    *type = found;
  }
  if ((*type)->fields == nullptr) return eInvalidArgument;
  // RestoreFields reports errors with context.type, so it needs a value before the walk starts. A
  // type already set by the caller stays.
  if (context.type == nullptr) context.type = *type;
  uint32_t count = 0;
  return RestoreObject(context, *type, object, object_kind::kTopLevel, &count);
}

// ---------------------------------------------------------------------------
// Brackets.

void SerializerBase::BeginStore(SerializationContext& /*context*/) {}
result_t SerializerBase::EndStore(SerializationContext& /*context*/, result_t result) { return result; }
void SerializerBase::BeginRestore(SerializationContext& /*context*/) {}
result_t SerializerBase::EndRestore(SerializationContext& /*context*/, result_t result) { return result; }
void SerializerBase::BeginStoreObject(SerializationContext& /*context*/) {}
// The walks return what this bracket and EndRestoreObject answer, not their own result, so a
// medium can turn a failure into a success here. The base changes nothing.
result_t SerializerBase::EndStoreObject(SerializationContext& /*context*/, result_t result) { return result; }
void SerializerBase::BeginRestoreObject(SerializationContext& /*context*/) {}
result_t SerializerBase::EndRestoreObject(SerializationContext& /*context*/, result_t result) { return result; }

// ---------------------------------------------------------------------------
// Object walks.

result_t SerializerBase::StoreObject(SerializationContext& context, const MetaInfo* type, const void* object,
                                     uint32_t /*kind*/, uint32_t* /*count*/) {
  // Checked before the opening bracket, so that an early return cannot leave a bracket open.
  if (type == nullptr || type->fields == nullptr || object == nullptr) return eInvalidArgument;
  BeginStoreObject(context);
  result_t r = sOk;
  for (const MetaInfoField* f = type->fields; !IsEndRecord(*f); ++f) {
    // Keeps the member under way visible through the context: Restore looks at the parent's field
    // in this way to recognise pointer and holder members.
    context.field = f;
    r = StoreField(context, object, f);
    if (r == eMethodNotFound) {
      r = sOk;  // a member no serializer writes
      continue;
    }
    if (ZYN_FAILED(r)) {
      (void)ReportError(context, type, f, r);
      break;
    }
  }
  // r is the last member's answer and may be a positive success, such as the 1 of a member without
  // a value.
  return EndStoreObject(context, r);
}

result_t SerializerBase::RestoreObject(SerializationContext& context, const MetaInfo* type, void** object,
                                       uint32_t kind, uint32_t* count) {
  return RestoreFields(context, type, object, kind, count);
}

result_t SerializerBase::RestoreFields(SerializationContext& context, const MetaInfo* type, void** object,
                                       uint32_t /*kind*/, uint32_t* count) {
  if (type == nullptr || type->fields == nullptr || object == nullptr) return eInvalidArgument;
  bool created = false;
  // Creation and cleanup belong together: only an object created here is destroyed on failure. An
  // object handed in by the caller stays alive, with the members restored so far.
  if (*object == nullptr) {
    const result_t r = CreateObject(context, type, object);
    if (ZYN_FAILED(r)) return r;
    created = true;
  }
  try {
    BeginRestoreObject(context);
    uint32_t restored = 0;
    result_t r = sOk;
    const MetaInfoField* stopped = nullptr;
    for (const MetaInfoField* f = type->fields; !IsEndRecord(*f); ++f) {
      context.field = f;
      // Cleared for each member, so that a mark set for an earlier one cannot excuse this one.
      context.passedOver = 0;
      r = RestoreField(context, *object, f);
      if (r == sOk) {
        ++restored;
        continue;
      }
      // A positive answer, such as the 1 of a no-value member, goes on with the walk but is not
      // counted as restored.
      if (ZYN_SUCCEEDED(r)) continue;
      // A field may be passed over only when the reader is past its data;
      // otherwise the next field would read this one's bytes.
      if (context.strict == 0 && IsForgivable(r) && (context.positional == 0 || context.passedOver != 0)) {
        // Without this reset, a forgiven failure of the last member would reach EndRestoreObject
        // as the result of the whole walk.
        r = sOk;
        continue;
      }
      stopped = f;
      break;
    }
    context.passedOver = 0;
    // The count is given even when the walk failed, and then says how many members were restored
    // before it stopped.
    if (count != nullptr) *count = restored;
    result_t answer = EndRestoreObject(context, r);
    if (ZYN_SUCCEEDED(answer)) answer = sOk;
    // A walk that its medium ends as a success (no data left where a member
    // would start) is no error: only a failing object gets a record, so a
    // chain names the levels that really failed.
    if (ZYN_FAILED(answer) && stopped != nullptr) (void)ReportError(context, context.type, stopped, r);
    if (ZYN_FAILED(answer) && created) {
      // The pointees have to go first: they are found through the members, which no longer exist
      // once the object is destroyed.
      ReleaseCreatedPointees(type, *object, 0);
      (void)DestroyObject(context, type, object);
    }
    return answer;
  } catch (...) {
    // An exception ends the whole call; what this walk created goes with it.
    if (created) {
      ReleaseCreatedPointees(type, *object, 0);
      (void)DestroyObject(context, type, object);
    }
    throw;
  }
}

// Releases a pointee from the inside out: first what it points at, then the object itself, then
// its memory. Without a record or traits no destructor can be run and only the memory is freed.
// Afterwards *object is null.
void SerializerBase::ReleasePointee(const MetaInfo* type, void** object, uint32_t level) noexcept {
  if (*object == nullptr) return;
  if (type != nullptr && type->traits != nullptr) {
    ReleaseCreatedPointees(type, *object, level + 1);
    type->traits->Destroy(*object);
  }
  detail::FreeBlock(m_allocator.get(), *object);
  *object = nullptr;
}

// Walks the same member forms as the restore and gives back the objects behind them, but not the
// memory of `object` itself. The level grows with every step inward, and the bound ends a walk
// through data that leads back to itself.
void SerializerBase::ReleaseCreatedPointees(const MetaInfo* type, void* object, uint32_t level) noexcept {
  // The object was created by the failing restore, so every pointee in it
  // was created by the same restore, from this serializer's allocator.
  if (type == nullptr || type->fields == nullptr || object == nullptr || level > kMaxNesting) return;
  for (const MetaInfoField* f = type->fields; !IsEndRecord(*f); ++f) {
    void* member = static_cast<uint8_t*>(object) + f->offset;
    const uint32_t flags = EffectiveFlags(*f);
    // Custom values and pointers to values the caller provides are not ours.
    if (f->valueSerializer != nullptr || (flags & kRequiredPointer) != 0 ||
        ((flags & kPointer) != 0 && !IsArrayField(flags, f->type))) {
      continue;
    }
    if ((flags & kInitialized) != 0) {
      const MetaInfoFieldExt* ext = ExtendedDescriptor(*f);
      // The flag byte lies right behind the value: for a 16-byte value it is at offset 16. When it
      // is 0 the value was not constructed, so its bytes must not be looked at.
      if (ext == nullptr || static_cast<uint8_t*>(member)[ext->size] == 0) continue;  // no value
    }
    const uint32_t kind = CompositionKind(flags);
    if (IsArrayField(flags, f->type)) {
      const ElementAccessor* accessor = nullptr;
      uint32_t count = 0;
      if (ZYN_FAILED(GetArrayAccessor(*f, &accessor)) || ZYN_FAILED(accessor->GetCount(member, &count))) continue;
      const MetaInfo* item_type = nullptr;
      // Not an error: the record is then taken from the field itself by MemberRecord.
      if (ZYN_FAILED(accessor->GetItemMetaInfo(&item_type)) || item_type == nullptr) item_type = nullptr;
      for (uint32_t i = 0; i < count; ++i) {
        void* item = nullptr;
        if (ZYN_FAILED(accessor->GetItem(member, i, &item)) || item == nullptr) continue;
        if (kind == composition::kEmbedded || kind == composition::kArrayItem) {
          const MetaInfo* record = item_type != nullptr ? item_type : MemberRecord(*f);
          // With the pointer bit set, each item is a slot holding an address. The pointee is
          // released and the slot set to null, so the container does not keep a freed address.
          // Items stored in place belong to the container, so only what they point at is released.
          if ((flags & kPointer) != 0) {
            ReleasePointee(record, static_cast<void**>(item), level);
          } else {
            ReleaseCreatedPointees(record, item, level + 1);
          }
        } else if (kind == composition::kAnyPtr) {
          auto& holder = *static_cast<anyptr_t*>(item);
          // This is a copy of the holder's pointer, and ReleasePointee sets only the copy to null.
          // The Assign at the end of this branch is what removes the freed address from the
          // holder.
          void* pointee = holder.object();
          const MetaInfo* record = nullptr;
          if (pointee != nullptr && ZYN_SUCCEEDED(GetMetaInfo(holder.serid(), &record))) {
            ReleasePointee(record, &pointee, level);
          } else if (pointee != nullptr) {
            // The type is unknown, so the memory is freed without a destructor call.
            ReleasePointee(nullptr, &pointee, level);
          }
          holder.Assign(nullptr, types::serid_t{0}, nullptr);
        } else if (kind == composition::kHolder) {
          const auto& holder = *static_cast<const PolymorphicHolder*>(item);
          ReleaseCreatedPointees(holder.type(), holder.object(), level + 1);
        }
      }
      continue;
    }
    switch (kind) {
      case composition::kEmbedded:
      case composition::kNested:
        // These objects lie inside the enclosing one and have no block of their own, so the walk
        // goes into them and frees nothing here.
        ReleaseCreatedPointees(MemberRecord(*f), member, level + 1);
        break;
      case composition::kAnyPtr: {
        auto& holder = *static_cast<anyptr_t*>(member);
        void* pointee = holder.object();
        if (pointee != nullptr) {
          const MetaInfo* record = nullptr;
          ReleasePointee(ZYN_SUCCEEDED(GetMetaInfo(holder.serid(), &record)) ? record : nullptr, &pointee, level);
        }
        holder.Assign(nullptr, types::serid_t{0}, nullptr);
        break;
      }
      case composition::kHolder: {
        // The holder frees its object itself; only what is inside is ours.
        const auto& holder = *static_cast<const PolymorphicHolder*>(member);
        ReleaseCreatedPointees(holder.type(), holder.object(), level + 1);
        break;
      }
      default:
        // A variant has no composition bits and so arrives here. Only one that contains a holder
        // can lead to further objects.
        if (f->type == type_code::kVariant) {
          auto& value = *static_cast<SerValue*>(member);
          if (const PolymorphicHolder* holder = value.TryGet<ser_kind::kHolder>()) {
            ReleaseCreatedPointees(holder->type(), holder->object(), level + 1);
          }
        }
        break;
    }
  }
}

// Turns the object's address into the member's. The later steps know only the member's address,
// which lets them put a pointee or a local value in its place.
result_t SerializerBase::StoreField(SerializationContext& context, const void* object, const MetaInfoField* field) {
  return StoreOneFieldImpl(context, static_cast<const uint8_t*>(object) + field->offset, field);
}

result_t SerializerBase::RestoreField(SerializationContext& context, void* object, const MetaInfoField* field) {
  return RestoreBasicValueField(context, static_cast<uint8_t*>(object) + field->offset, field);
}

// ---------------------------------------------------------------------------
// One field, special forms first.

result_t SerializerBase::StoreOneFieldImpl(SerializationContext& context, const void* member,
                                           const MetaInfoField* field) {
  // The order of the tests is part of the format and matches RestoreBasicValueField. Each special
  // form clears its own bit in a copy before the call repeats; with the bit still set, the call
  // would not end. The copy lives on this stack frame and must last until the inner call returns.
  const uint32_t flags = EffectiveFlags(*field);
  bool plain = false;
  if (field->valueSerializer != nullptr) {
    const result_t r = StoreCustomValue(context, member, field);
    // eNotImplemented means that the value serializer declines, and the member then goes on
    // through the ordinary forms. Any other answer is final.
    if (r != eNotImplemented) return r;
    plain = IsPlainAfterDecline(*field);
  }

  if ((flags & kSpecificData) != 0) {
    FieldCopy copy(*field);
    copy.Clear(kSpecificData);
    if ((flags & kVariableArray) != 0 && field->type == type_code::kByte) {
      // The bytes are then stored as an ordinary byte vector, and only the trace tells of it.
      if (!m_transformator) {
        ZYN_TRACE(m_tracer.get(), ITracer::tlWRN)
            << "SerializerBase::StoreOneFieldImpl: serialize specific data without transformator";
        return StoreOneFieldImpl(context, member, copy.get());
      }
      const auto& bytes = *static_cast<const vector_t<uint8_t>*>(member);
      const range_t<const uint8_t> input = bytes.as_range();
      vector_t<uint8_t> output;
      const result_t t = m_transformator->TransformOutgoing(copy.get(), &input, &output);
      if (t == 1) return StoreOneFieldImpl(context, member, copy.get());
      // The output takes the member's place. This works because the copied record describes a byte
      // vector, which is exactly what `output` is.
      if (t == sOk) return StoreOneFieldImpl(context, &output, copy.get());
      return ZYN_FAILED(t) ? t : eUnexpected;
    }
    // Only byte vectors are transformed. Specific data of another type is stored in its usual
    // form, with a warning in the trace.
    ZYN_TRACE(m_tracer.get(), ITracer::tlWRN)
        << "SerializerBase::StoreOneFieldImpl: serialize unsupported specific data type: " << flags << ", "
        << field->type;
    return StoreOneFieldImpl(context, member, copy.get());
  }

  if ((flags & kRequiredPointer) != 0) {
    FieldCopy copy(*field);
    copy.Clear(kRequiredPointer);
    const void* target = LoadPointer(member);
    // Null is a failure here, not an absent value, since this form has no companion value that
    // could say so.
    if (target == nullptr) return eInvalidArgument;
    return StoreOneFieldImpl(context, target, copy.get());
  }

  if (IsArrayField(flags, field->type) && !plain) {
    // The accessor itself is not used. Asking for it makes a field without one fail with
    // eInvalidType before StoreArray writes anything.
    const ElementAccessor* accessor = nullptr;
    if (ZYN_FAILED(GetArrayAccessor(*field, &accessor))) return eInvalidType;
    return StoreArray(context, field->name, field->type, member, field);
  }

  if ((flags & kEnabled) != 0) {
    if (const result_t check = CheckMemberDescriptor(*field); ZYN_FAILED(check)) return check;
    // The flag lies behind the value in the same member. The copy's size is cut down to the flag's
    // offset, so that the value is described without its flag byte.
    const uint64_t flag_offset = CompanionFlagOffset(*field);
    FieldCopy copy(*field);
    copy.Clear(kEnabled);
    copy.SetSize(flag_offset);
    // The value is stored before its flag here, while the "_initialized" flag below goes ahead of
    // its value because the reader has to know whether one follows.
    const result_t r = StoreOneFieldImpl(context, member, copy.get());
    if (ZYN_FAILED(r)) return r;
    SerValue enabled;
    enabled.Set<ser_kind::kBool>(LoadByte(static_cast<const uint8_t*>(member) + flag_offset) != 0);
    return StoreBasicValue(context, Suffixed(field->name, "_enabled").c_str(), field->type, &enabled, field);
  }

  if ((flags & kInitialized) != 0) {
    if (const result_t check = CheckMemberDescriptor(*field); ZYN_FAILED(check)) return check;
    // For a 4-byte value ext->size is 4, so the flag is the byte at member + 4 and the copy
    // describes 4 bytes.
    const uint64_t flag_offset = ExtendedDescriptor(*field)->size;
    const uint8_t flag = LoadByte(static_cast<const uint8_t*>(member) + flag_offset);
    FieldCopy copy(*field);
    copy.Clear(kInitialized);
    copy.SetSize(flag_offset);
    result_t r = sOk;
    if (context.omitInitialized == 0) {
      SerValue initialized;
      initialized.Set<ser_kind::kBool>(flag != 0);
      r = StoreBasicValue(context, Suffixed(field->name, "_initialized").c_str(), field->type, &initialized, field);
      if (ZYN_FAILED(r)) return r;
    }
    // An absent value has not been constructed, so it is not read. With omitInitialized nothing at
    // all is written for it, and the reader has to conclude its absence from the missing value.
    if (flag == 0) return r;
    return StoreOneFieldImpl(context, member, copy.get());
  }

  if ((flags & kPointer) != 0) {
    // Comes after the array form on purpose: when an array field also has the pointer bit, that
    // bit describes the items and must still be set when StoreArray gets the field.
    FieldCopy copy(*field);
    copy.Clear(kPointer);
    const void* target = LoadPointer(member);
    if (target == nullptr) return eInvalidArgument;
    return StoreOneFieldImpl(context, target, copy.get());
  }

  return StoreByComposition(context, member, field);
}

result_t SerializerBase::RestoreBasicValueField(SerializationContext& context, void* member,
                                                const MetaInfoField* field) {
  // Mirrors StoreOneFieldImpl test for test. A new special form needs its step at the same place
  // in both.
  const uint32_t flags = EffectiveFlags(*field);
  bool plain = false;
  if (field->valueSerializer != nullptr) {
    void* target = member;
    const result_t r = RestoreCustomValue(context, &target, field);
    if (r != eNotImplemented) return r;
    plain = IsPlainAfterDecline(*field);
  }

  if ((flags & kSpecificData) != 0) {
    FieldCopy copy(*field);
    copy.Clear(kSpecificData);
    if ((flags & kVariableArray) != 0 && field->type == type_code::kByte) {
      if (!m_transformator) {
        ZYN_TRACE(m_tracer.get(), ITracer::tlWRN)
            << "SerializerBase::RestoreBasicValueField: deserialize specific data without transformator";
        return RestoreBasicValueField(context, member, copy.get());
      }
      // Read into a local vector, so that the member keeps its old bytes when the read or the
      // transform fails.
      vector_t<uint8_t> read;
      const result_t r = RestoreBasicValueField(context, &read, copy.get());
      if (ZYN_FAILED(r)) return r;
      const range_t<const uint8_t> input = read.as_range();
      vector_t<uint8_t> output;
      const result_t t = m_transformator->TransformIncoming(field, &input, &output);
      auto& target = *static_cast<vector_t<uint8_t>*>(member);
      if (t == 1) {
        target = std::move(read);
      } else if (t == sOk) {
        target = std::move(output);
      } else {
        return ZYN_FAILED(t) ? t : eUnexpected;
      }
      // The read's result is returned, not the transformator's: its 1 means "keep the bytes", but
      // RestoreFields would take it for a member without a value and not count it.
      return r;
    }
    ZYN_TRACE(m_tracer.get(), ITracer::tlWRN)
        << "SerializerBase::RestoreBasicValueField: deserialize unsupported specific data type: " << flags << ", "
        << field->type;
    return RestoreBasicValueField(context, member, copy.get());
  }

  if ((flags & kRequiredPointer) != 0) {
    FieldCopy copy(*field);
    copy.Clear(kRequiredPointer);
    void* target = LoadPointer(member);
    // Restoring writes through the pointer already in the member and allocates nothing, so the
    // caller has to supply the target beforehand. The same holds for the plain pointer form
    // further down.
    if (target == nullptr) return eInvalidArgument;
    return RestoreBasicValueField(context, target, copy.get());
  }

  if (IsArrayField(flags, field->type) && !plain) {
    const ElementAccessor* accessor = nullptr;
    if (ZYN_FAILED(GetArrayAccessor(*field, &accessor))) return eInvalidType;
    void* container = member;
    return RestoreArray(context, field->name, field->type, &container, field);
  }

  if ((flags & kEnabled) != 0) {
    if (const result_t check = CheckMemberDescriptor(*field); ZYN_FAILED(check)) return check;
    const uint64_t flag_offset = CompanionFlagOffset(*field);
    FieldCopy copy(*field);
    copy.Clear(kEnabled);
    copy.SetSize(flag_offset);
    const result_t r = RestoreBasicValueField(context, member, copy.get());
    if (ZYN_FAILED(r)) return r;
    SerValue enabled;
    // The value refers to the flag byte itself, so the read stores its result straight into the
    // member.
    enabled.Set<ser_kind::ByRef(ser_kind::kBool)>(reinterpret_cast<bool*>(static_cast<uint8_t*>(member) + flag_offset));
    // The value has been read by now, so data that ends before its flag is cut off inside the
    // member. Left as eOutOfSpace, this could pass for a regular end of the enclosing object.
    return InsideValue(
        RestoreBasicValue(context, Suffixed(field->name, "_enabled").c_str(), field->type, &enabled, field));
  }

  if ((flags & kInitialized) != 0) {
    if (const result_t check = CheckMemberDescriptor(*field); ZYN_FAILED(check)) return check;
    const MetaInfoFieldExt* ext = ExtendedDescriptor(*field);
    uint8_t* flag = static_cast<uint8_t*>(member) + ext->size;
    // The old flag tells whether a live value already sits here. That decides between constructing
    // and overwriting below, and whether an absent value needs a Destroy.
    const uint8_t old = *flag;
    FieldCopy copy(*field);
    copy.Clear(kInitialized);
    copy.SetSize(ext->size);
    if (context.omitInitialized == 0) {
      // Read into a local first, so that the flag byte only says "present"
      // once the value really exists.
      bool present = old != 0;
      SerValue initialized;
      initialized.Set<ser_kind::ByRef(ser_kind::kBool)>(&present);
      const result_t r =
          RestoreBasicValue(context, Suffixed(field->name, "_initialized").c_str(), field->type, &initialized, field);
      if (ZYN_FAILED(r)) return r;
      // The data says that there is no value: a live one is destroyed before the flag drops to 0,
      // and no value bytes are read.
      if (!present) {
        if (old != 0) ext->valueTraits->Destroy(member);
        *flag = 0;
        return r;
      }
    }
    // The value must exist before the inner call assigns to it. If that call then fails, the value
    // normally stays constructed with its flag at 1, so flag and memory still agree when the
    // member is destroyed.
    if (old == 0) ext->valueTraits->Construct(member, nullptr);
    // The flag byte of a present value is 1, whatever it held before.
    *flag = 1;
    // A value that was absent stays absent when it is not stored: the
    // medium must say so instead of forgiving the missing value.
    const uint8_t report_missing = context.reportMissing;
    // Needed only when no flag was read and no value was there before. The former setting is put
    // back right after the read, so that later members are not affected.
    if (context.omitInitialized != 0 && old == 0) context.reportMissing = 1;
    const result_t r = RestoreBasicValueField(context, member, copy.get());
    context.reportMissing = report_missing;
    // Takes back the Construct above: the value is absent in the data and was absent before, which
    // is a success.
    if (context.omitInitialized != 0 && old == 0 && IsMissing(r)) {
      ext->valueTraits->Destroy(member);
      *flag = 0;
      return sOk;
    }
    // After a flag that said "present", an end of data is an error inside the member. Without a
    // flag nothing announced the value, so the result is passed on unchanged.
    return context.omitInitialized == 0 ? InsideValue(r) : r;
  }

  if ((flags & kPointer) != 0) {
    FieldCopy copy(*field);
    copy.Clear(kPointer);
    void* target = LoadPointer(member);
    if (target == nullptr) return eInvalidArgument;
    return RestoreBasicValueField(context, target, copy.get());
  }

  void* target = member;
  return RestoreByComposition(context, &target, field);
}

// ---------------------------------------------------------------------------
// Compositions.

result_t SerializerBase::StoreByComposition(SerializationContext& context, const void* member,
                                            const MetaInfoField* field) {
  switch (CompositionKind(EffectiveFlags(*field))) {
    case composition::kEmbedded: {
      // An embedded member is stored as an object field with name and kind, while a nested one
      // goes directly to StoreObject without a name of its own.
      const MetaInfo* record = MemberRecord(*field);
      if (record == nullptr) return eMetaInfoNotFound;
      return StoreObjectField(context, field->name, field->type, member, record, object_kind::kEmbedded);
    }
    case composition::kAnyPtr: {
      const auto& holder = *static_cast<const anyptr_t*>(member);
      const MetaInfo* record = nullptr;
      // The type comes from the id kept in the holder, not from the field. A null pointer is no
      // error: it is handed on with a null record, and StoreObjectField has to express it.
      if (holder.object() != nullptr && ZYN_FAILED(GetMetaInfo(holder.serid(), &record))) return eMetaInfoNotFound;
      return StoreObjectField(context, field->name, field->type, holder.object(), record, object_kind::kPointer);
    }
    case composition::kHolder: {
      const auto& holder = *static_cast<const PolymorphicHolder*>(member);
      return StoreObjectField(context, field->name, field->type, holder.object(), holder.type(), object_kind::kPointer);
    }
    case composition::kNested: {
      const MetaInfo* record = MemberRecord(*field);
      if (record == nullptr) return eMetaInfoNotFound;
      uint32_t count = 0;
      return StoreObject(context, record, member, object_kind::kNested, &count);
    }
    default:
      return StoreBasicField(context, member, field);
  }
}

result_t SerializerBase::RestoreByComposition(SerializationContext& context, void** member,
                                              const MetaInfoField* field) {
  void* address = *member;
  switch (CompositionKind(EffectiveFlags(*field))) {
    case composition::kEmbedded: {
      // An unknown type is handed on as a null record: the concrete
      // serializer passes over the object's data (or fails when it cannot),
      // so that a tolerant restore never reads this member's bytes as the
      // next member.
      const MetaInfo* record = address != nullptr ? MemberRecord(*field) : nullptr;
      return RestoreObjectField(context, field->name, field->type, member, &record, field, object_kind::kEmbedded);
    }
    case composition::kAnyPtr: {
      auto& holder = *static_cast<anyptr_t*>(address);
      // An object already present is restored in place, under the type recorded in its holder.
      // Without a known record the bytes could not be matched to it, so the member fails.
      if (holder.object() != nullptr) {
        const MetaInfo* record = nullptr;
        if (ZYN_FAILED(GetMetaInfo(holder.serid(), &record))) return eMetaInfoNotFound;
        // A local copy of the pointer: StoreObjectField's counterpart reports "no object in the
        // data" by setting it to null, while the holder still knows the old object for the cleanup
        // below.
        void* object = holder.object();
        const result_t r =
            RestoreObjectField(context, field->name, field->type, &object, &record, field, object_kind::kPointer);
        if (ZYN_SUCCEEDED(r) && object == nullptr) {
          // The data holds no object: the member becomes null. An object
          // whose owner is recorded goes back to that owner.
          if (IAllocator* owner = holder.owner(); owner != nullptr && record->traits != nullptr) {
            record->traits->Destroy(holder.object());
            owner->Free(holder.object());
          }
          // When no owner is recorded, the object is only detached and not freed, because the
          // memory belongs to someone this code does not know.
          holder.Assign(nullptr, types::serid_t{0}, nullptr);
        }
        return r;
      }
      void* object = nullptr;
      const MetaInfo* record = nullptr;
      const result_t r =
          RestoreObjectField(context, field->name, field->type, &object, &record, field, object_kind::kPointer);
      // Tested on the pointer and not on r: even after a failure, an object that came back must be
      // put in the holder, or nobody could release it. The serializer's allocator is recorded as
      // its owner.
      if (object != nullptr) {
        holder.Assign(object, record != nullptr ? record->serid : types::serid_t{0}, m_allocator.get());
      }
      return r;
    }
    case composition::kHolder: {
      auto& holder = *static_cast<PolymorphicHolder*>(address);
      if (holder.object() != nullptr) {
        const MetaInfo* record = holder.type();
        // Without its record the held object could be overwritten as
        // whatever type the data names.
        if (record == nullptr) return eMetaInfoNotFound;
        void* object = holder.object();
        const result_t r =
            RestoreObjectField(context, field->name, field->type, &object, &record, field, object_kind::kPointer);
        if (ZYN_SUCCEEDED(r) && object == nullptr) holder.Reset();
        return r;
      }
      void* object = nullptr;
      const MetaInfo* record = nullptr;
      const result_t r =
          RestoreObjectField(context, field->name, field->type, &object, &record, field, object_kind::kPointer);
      if (object != nullptr) holder.Assign(object, record, m_allocator.get());
      return r;
    }
    case composition::kNested: {
      // An unknown type is handed on as a null record here too. RestoreFields refuses it with
      // eInvalidArgument, which is not among the results a tolerant restore passes over.
      const MetaInfo* record = address != nullptr ? MemberRecord(*field) : nullptr;
      uint32_t count = 0;
      return RestoreObject(context, record, member, object_kind::kNested, &count);
    }
    default:
      return RestoreBasicField(context, member, field);
  }
}

// ---------------------------------------------------------------------------
// Basic members.

result_t SerializerBase::StoreBasicField(SerializationContext& context, const void* member,
                                         const MetaInfoField* field) {
  const uint32_t code = field->type;
  switch (code) {
    case type_code::kNoValue:
      // A success that differs from sOk: nothing was stored, and the walk goes on.
      return 1;
    case type_code::kBool: {
      SerValue value;
      value.Set<ser_kind::kBool>(LoadByte(member) != 0);
      return StoreBasicValue(context, field->name, code, &value, field);
    }
    case type_code::kVariant:
      return StoreVariantField(context, member, field);
    case type_code::kNarrowText:
    case type_code::kWideText:
      return StoreTextField(context, member, field);
    case type_code::kFloat:
      return StoreFloat(context, member, field);
    default:
      break;
  }
  // StoreObject takes this answer as "no serializer writes this member" and goes on with the next
  // one.
  if (code >= type_code::kTableSize) return eMethodNotFound;
  uint32_t kind = ValueKindOfTypeCode(code);
  SerValue value;
  if (code == type_code::kByte) {
    if ((field->flags & kVariableArray) != 0) {
      kind = ser_kind::kByteVector;
    } else if ((EffectiveFlags(*field) & kFixedArray) != 0) {
      auto* first = static_cast<uint8_t*>(const_cast<void*>(member));
      // The bytes lie inside the object, and field->size is their number: a size of 16 gives the
      // range from first to first + 16.
      value.Set<ser_kind::kByteRange>(ByteRange(first, first + field->size));
      return StoreBasicValue(context, field->name, code, &value, field);
    }
  }
  // The table has no value form for this code. Unlike eMethodNotFound, this answer ends the walk.
  if (kind == ser_kind::kEmpty || kind == ser_kind::kNothing) return eInvalidType;
  if (const result_t r = value.SetFrom(kind, member); ZYN_FAILED(r)) return r;
  return StoreBasicValue(context, field->name, code, &value, field);
}

result_t SerializerBase::RestoreBasicField(SerializationContext& context, void** member, const MetaInfoField* field) {
  void* address = *member;
  const uint32_t code = field->type;
  switch (code) {
    case type_code::kNoValue:
      return 1;
    case type_code::kBool: {
      SerValue value;
      // Starts with the member's present value, so a success that does not touch it writes the
      // same state back. The byte stored is 0 or 1 in any case.
      value.Set<ser_kind::kBool>(LoadByte(address) != 0);
      const result_t r = RestoreBasicValue(context, field->name, code, &value, field);
      if (ZYN_SUCCEEDED(r)) *static_cast<uint8_t*>(address) = value.Get<ser_kind::kBool>() ? 1 : 0;
      return r;
    }
    case type_code::kVariant:
      return RestoreVariantField(context, member, field);
    case type_code::kNarrowText:
    case type_code::kWideText:
      return RestoreTextField(context, member, field);
    case type_code::kFloat:
      return RestoreFloat(context, member, field);
    default:
      break;
  }
  if (code >= type_code::kTableSize) {
    // The mark lets a positional restore forgive the member, as the reader already stands at the
    // next member's data.
    context.passedOver = 1;  // nothing was written for it either
    return eMethodNotFound;
  }
  const uint32_t flags = EffectiveFlags(*field);
  // In the branches below the value refers to the member's own memory, so RestoreBasicValue fills
  // the member directly and nothing is copied back.
  SerValue value;
  if (code == type_code::kByte && (flags & kVariableArray) != 0) {
    value.Set<ser_kind::kByteVectorRef>(static_cast<vector_t<uint8_t>*>(address));
  } else if (code == type_code::kByte && (flags & kFixedArray) != 0) {
    auto* first = static_cast<uint8_t*>(address);
    value.Set<ser_kind::kByteRange>(ByteRange(first, first + field->size));
  } else if (const result_t r = value.SetFrom(ser_kind::ByRef(ValueKindOfTypeCode(code)), address); ZYN_FAILED(r)) {
    return r;
  }
  return RestoreBasicValue(context, field->name, code, &value, field);
}

result_t SerializerBase::StoreTextField(SerializationContext& /*context*/, const void* /*member*/,
                                        const MetaInfoField* /*field*/) {
  // StoreObject passes over this answer, so text members are left out unless the concrete
  // serializer has a form for them.
  return eMethodNotFound;
}

result_t SerializerBase::RestoreTextField(SerializationContext& context, void** /*member*/,
                                          const MetaInfoField* /*field*/) {
  context.passedOver = 1;  // the base writes nothing for such members
  return eMethodNotFound;
}

result_t SerializerBase::StoreFloat(SerializationContext& /*context*/, const void* /*member*/,
                                    const MetaInfoField* /*field*/) {
  // Not passed over by the walk, unlike the text members: an object with a float member fails
  // unless the concrete serializer has a form for it.
  return eNotImplemented;
}

result_t SerializerBase::RestoreFloat(SerializationContext& /*context*/, void** /*member*/,
                                      const MetaInfoField* /*field*/) {
  return eNotImplemented;
}

// ---------------------------------------------------------------------------
// Variant members.

result_t SerializerBase::StoreVariantField(SerializationContext& context, const void* member,
                                           const MetaInfoField* field) {
  auto& value = *static_cast<SerValue*>(const_cast<void*>(member));
  // The mask removes the by-reference mark, so a variant that refers to a value is stored under
  // the same kind as one that holds it.
  const uint32_t kind = value.kind() & 0x1FFFu;
  // Refused before the kind is written, so that no "_type" value is left without the value it
  // announces.
  if (kind == ser_kind::kObject || kind == ser_kind::kByteRange ||
      (kind >= ser_kind::kVectorFlag && kind != ser_kind::kByteVector)) {
    return eNotSupported;
  }
  SerValue type;
  type.Set<ser_kind::kInt32>(static_cast<int32_t>(kind));
  // The kind goes first because the reader has to prepare a value of that kind. A field "v" that
  // holds an int32 is stored as "v_type" and then "v".
  const result_t r = StoreBasicValue(context, Suffixed(field->name, "_type").c_str(), field->type, &type, field);
  if (ZYN_FAILED(r) || kind < ser_kind::kBool) return r;
  if (kind == ser_kind::kHolder) {
    const PolymorphicHolder* holder = nullptr;
    if (value.kind() == ser_kind::kHolder) {
      holder = &value.Get<ser_kind::kHolder>();
    } else if (value.kind() == ser_kind::ByRef(ser_kind::kHolder)) {
      holder = value.Get<ser_kind::ByRef(ser_kind::kHolder)>();
    } else {
      throw std::bad_cast();
    }
    // Describes the holder as a member of its own. The offset is 0 because the holder's address is
    // passed directly, and the extension is null so that the flags set here are the effective
    // ones.
    MetaInfoField held = *field;
    held.type = 0;  // a variant may hold an object of any type
    held.name = "value";
    held.offset = 0;
    held.flags = composition::kHolder;
    held.extension = nullptr;
    return StoreByComposition(context, holder, &held);
  }
  return StoreBasicValue(context, field->name, field->type, &value, field);
}

result_t SerializerBase::RestoreVariantField(SerializationContext& context, void** member, const MetaInfoField* field) {
  auto& value = *static_cast<SerValue*>(*member);
  int32_t kind_word = 0;
  SerValue type;
  type.Set<ser_kind::ByRef(ser_kind::kInt32)>(&kind_word);
  const result_t r = RestoreBasicValue(context, Suffixed(field->name, "_type").c_str(), field->type, &type, field);
  if (ZYN_FAILED(r)) return r;
  const auto kind = static_cast<uint32_t>(kind_word);
  if (kind == ser_kind::kObject) return eNotSupported;
  SerValue local;
  // The kind comes from the data. SetDefault tests whether it is usable and prepares an empty
  // value of it; a refusal leaves the member as it was.
  if (ZYN_FAILED(local.SetDefault(kind))) return eUnexpected;
  if (kind == ser_kind::kHolder) {
    (void)value.SetDefault(ser_kind::kHolder);
    // The holder is restored inside the member, not in `local`, so an object left by a failed
    // restore can still be found there by ReleaseCreatedPointees. The variant's old value is gone
    // at this point.
    void* holder = &value.Get<ser_kind::kHolder>();
    MetaInfoField held = *field;
    held.type = 0;  // a variant may hold an object of any type
    held.name = "value";
    held.offset = 0;
    held.flags = composition::kHolder;
    held.extension = nullptr;
    return InsideValue(RestoreByComposition(context, &holder, &held));
  }
  if (kind >= ser_kind::kBool) {
    // Other kinds are read into the local value first, and the member keeps its old value unless
    // the read succeeds.
    const result_t v = RestoreBasicValue(context, field->name, field->type, &local, field);
    if (ZYN_FAILED(v)) return InsideValue(v);
    value = std::move(local);
    return v;
  }
  // Kinds below kBool carry no value: the data says that the variant is empty.
  value.Reset();
  return r;
}

// ---------------------------------------------------------------------------
// Pointer and holder members.

bool SerializerBase::AllowedInMember(const MetaInfo* record, const MetaInfoField* field,
                                     uint32_t declared) const noexcept {
  // Decides whether an object of type `record` may be put in the member. Only pointer and holder
  // members are tested, since in the other compositions the type comes from the field and not from
  // the data.
  if (field == nullptr) return true;
  const uint32_t kind = CompositionKind(EffectiveFlags(*field));
  if (kind != composition::kAnyPtr && kind != composition::kHolder) return true;
  // 0 declares no type (the holder of a variant value), 1 items without a
  // described type of their own.
  if (declared == 0 || declared == 1) return true;
  // The record must be the declared type or derive from it. The callback finds base types by id,
  // and answers null for one that is unknown.
  return IsSameOrDerived(record, declared, [this](types::serid_t serid) {
    const MetaInfo* base = nullptr;
    return ZYN_SUCCEEDED(GetMetaInfo(serid, &base)) ? base : nullptr;
  });
}

// ---------------------------------------------------------------------------
// Errors and objects.

result_t SerializerBase::ReportError(SerializationContext& /*context*/, const MetaInfo* /*type*/,
                                     const MetaInfoField* /*field*/, result_t /*result*/) {
  // The base keeps no error record. Both walks ignore this result, so reporting cannot change the
  // outcome of a store or restore.
  return sOk;
}

result_t SerializerBase::CreateObject(SerializationContext& /*context*/, const MetaInfo* type, void** object) {
  // Only a type with traits can be created, since they supply the construction. *object is written
  // on success only.
  if (type == nullptr || type->traits == nullptr) return eInvalidType;
  // Takes memory from the same allocator that DestroyObject and ReleasePointee give it back to;
  // the three have to change together.
  void* created = type->traits->Create(nullptr, m_allocator.get());
  if (created == nullptr) return eOutOfMemory;
  *object = created;
  return sOk;
}

result_t SerializerBase::DestroyObject(SerializationContext& /*context*/, const MetaInfo* type, void** object) {
  // Destroys first and frees afterwards, then sets the pointer to null, so a second call does
  // nothing. Without traits the memory is freed but no destructor runs.
  if (*object != nullptr) {
    if (type != nullptr && type->traits != nullptr) type->traits->Destroy(*object);
    detail::FreeBlock(m_allocator.get(), *object);
    *object = nullptr;
  }
  return sOk;
}

}  // namespace zyn
