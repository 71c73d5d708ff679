#include "zyn/serialization/binary_serializer.h"

// The walk: the binary format's slots of the serializer base, the entry
// points, and the hand-over to a record's compiled plan
// (internal/binary_plans.cpp) where there is one.
#include <algorithm>
#include <cstring>
#include <utility>

#include "zyn/base/exception.h"
#include "zyn/base/objclient.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/meta/holders.h"
#include "zyn/serialization/internal/binary_plans.h"
#include "zyn/serialization/internal/binary_values.h"
#include "zyn/serialization/internal/serialization_detail.h"

namespace zyn {

namespace {

using namespace detail::binary_values;
using detail::FieldCopy;
using Context = BinarySerializer::Context;

Context& BinaryContext(SerializationContext& context) noexcept { return static_cast<Context&>(context); }

// A child context for an object one level down.
Context ChildContext(Context& parent, const MetaInfo* type) noexcept {
  Context child;
  child.parent = &parent;
  child.type = type;
  child.positional = 1;
  child.errors = parent.errors;
  child.output = parent.output;
  child.input = parent.input;
  child.mode = parent.mode;
  child.depth = parent.depth + 1;
  child.recordFailed = parent.recordFailed;
  return child;
}

// A value announced by what was read before it is missing: the data ends
// inside the member.
result_t InsideValue(result_t r) noexcept { return r == eOutOfSpace ? eInvalidSize : r; }

void* LoadPointer(const void* address) noexcept {
  void* pointer;
  std::memcpy(&pointer, address, sizeof pointer);
  return pointer;
}

// The payload of kind K in `value`, owned or reached through its
// by-reference form; null for any other kind (or a null reference).
template <uint32_t K>
ser_payload_t<K>* Target(SerValue& value) noexcept {
  if (auto* own = value.TryGet<K>()) return own;
  if constexpr (K == ser_kind::kByteVector) {
    if (auto* ref = value.TryGet<ser_kind::kByteVectorRef>()) return *ref;
  } else {
    if (auto* ref = value.TryGet<ser_kind::ByRef(K)>()) return *ref;
  }
  return nullptr;
}

// The kind a value is written and read as: a by-reference kind as the kind
// it points at.
constexpr uint32_t BaseKind(uint32_t kind) noexcept {
  if (kind == ser_kind::kByteVectorRef) return ser_kind::kByteVector;
  if (ser_kind::IsByRef(kind)) return kind & ~ser_kind::kByRefFlag;
  return kind;
}

// ---------------------------------------------------------------------------

// The address of the payload of kind `kind` (owned or through the
// by-reference form); null when the value has another kind.
void* PayloadAddress(SerValue& value, uint32_t kind) noexcept {
  switch (kind) {
    case ser_kind::kBool:
      return Target<ser_kind::kBool>(value);
    case ser_kind::kUInt8:
      return Target<ser_kind::kUInt8>(value);
    case ser_kind::kUInt16:
      return Target<ser_kind::kUInt16>(value);
    case ser_kind::kUInt32:
      return Target<ser_kind::kUInt32>(value);
    case ser_kind::kUInt64:
      return Target<ser_kind::kUInt64>(value);
    case ser_kind::kInt8:
      return Target<ser_kind::kInt8>(value);
    case ser_kind::kInt16:
      return Target<ser_kind::kInt16>(value);
    case ser_kind::kInt32:
      return Target<ser_kind::kInt32>(value);
    case ser_kind::kInt64:
      return Target<ser_kind::kInt64>(value);
    case ser_kind::kDouble:
      return Target<ser_kind::kDouble>(value);
    case ser_kind::kDateTime:
      return Target<ser_kind::kDateTime>(value);
    case ser_kind::kString:
      return Target<ser_kind::kString>(value);
    case ser_kind::kWString:
      return Target<ser_kind::kWString>(value);
    case ser_kind::kByteVector:
      return Target<ser_kind::kByteVector>(value);
    default:
      return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction.

namespace {

IServiceLocator* CheckedVersion(IServiceLocator* locator, uint32_t version) {
  if (version > 1) throw CheckFailedException(kBinarySerializerSource, kBinarySerializerVersionCheckLine);
  return locator;
}

}  // namespace

BinarySerializer::BinarySerializer(IServiceLocator* locator, IMetaInfoRegistry* provider, uint32_t version,
                                   bool useRegistry, ISensitiveDataTransformator* transformator)
    : SerializerBase(locator, provider, useRegistry, transformator),
      m_allocator(GetInterface<IAllocator>(CheckedVersion(locator, version))),
      m_tracer(GetInterface<ITracer>(locator)),
      m_locator(locator),
      m_plans(std::make_unique<detail::binary_plans::PlanCache>(*this)) {}

BinarySerializer::~BinarySerializer() = default;

result_t BinarySerializer::Create(IServiceLocator* locator, IMetaInfoRegistry* provider, uint32_t version,
                                  bool useRegistry, ISensitiveDataTransformator* transformator, iid_t iid, void** out) {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<IAllocator> allocator;
  if (locator != nullptr) (void)GetInterface(locator, allocator);  // none: the constructor reports it
  auto* serializer = detail::NewAllocatedObject<BinarySerializer>(allocator.get(), locator, provider, version,
                                                                  useRegistry, transformator);
  const result_t r = serializer->QueryInterface(iid, out);
  if (ZYN_FAILED(r)) {
    *out = nullptr;
    serializer->Destroy();
  }
  return r;
}

result_t BinarySerializer::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<BinarySerializer, interface_entry<IBinarySerializer, 0>,
                             interface_entry<IBinarySerializer>, interface_entry<IBinarySerializer2>>(this, iid, out);
}

// ---------------------------------------------------------------------------
// Entry points.

namespace {

// Gives a block the output buffer allocated back unless the call handed it
// to the caller.
class OwnBlockGuard {
 public:
  explicit OwnBlockGuard(OutputBuffer& out) noexcept : m_out(out) {}
  OwnBlockGuard(const OwnBlockGuard&) = delete;
  OwnBlockGuard& operator=(const OwnBlockGuard&) = delete;
  ~OwnBlockGuard() {
    if (!m_handed) m_out.FreeOwnBlock();
  }
  void Handed() noexcept { m_handed = true; }

 private:
  OutputBuffer& m_out;
  bool m_handed = false;
};

// The head of a chain of error records made during one call (one reference).
class ChainHolder {
 public:
  ChainHolder() noexcept = default;
  ChainHolder(const ChainHolder&) = delete;
  ChainHolder& operator=(const ChainHolder&) = delete;
  ~ChainHolder() { ReleaseObject(m_head); }
  SerializerErrorInfo** slot() noexcept { return &m_head; }
  // Hands the chain to the caller with `position` in every record (null when
  // none was made).
  void HandTo(SerializerErrorInfo** errors, uint32_t position) noexcept {
    if (m_head != nullptr) m_head->SetChainPosition(position);
    *errors = std::exchange(m_head, nullptr);
  }

 private:
  SerializerErrorInfo* m_head = nullptr;
};

result_t Translate() noexcept { return ManageException(static_cast<ITracer*>(nullptr)); }

}  // namespace

// A serializer that cannot resolve types has no plans (the walk answers
// eNotInitialized).
const BinarySerializer::Plan* BinarySerializer::StorePlan(const anyptr_t& object) {
  return object.object() != nullptr && HasMetaInfoSource() ? m_plans->PlanOf(object.meta_info()) : nullptr;
}

result_t BinarySerializer::RunStore(const anyptr_t& object, const Plan* plan, OutputBuffer& out, uint32_t mode,
                                    SerializerErrorInfo** errors, bool counting_is_failure) {
  // A record of fixed size with room for it: its image, filled in.
  if (plan != nullptr && m_plans->WriteImage(*plan, mode, object.object(), out)) return sOk;
  return StoreWalked(object, plan, out, mode, errors, counting_is_failure);
}

[[gnu::noinline]] result_t BinarySerializer::StoreWalked(const anyptr_t& object, const Plan* plan, OutputBuffer& out,
                                                         uint32_t mode, SerializerErrorInfo** errors,
                                                         bool counting_is_failure) {
  bool record_failed = false;
  Context context;
  context.type = object.meta_info();
  context.positional = 1;
  context.errors = errors;
  context.output = &out;
  context.mode = mode;
  context.recordFailed = &record_failed;
  result_t r;
  if (plan != nullptr) {
    BeginStore(context);
    r = m_plans->StorePlanned(context, *plan, object.object());  // the header too
  } else {
    binary::WriteHeader(out, mode);
    BeginStore(context);
    r = Store(context, object.object(), object.meta_info());
  }
  // Bytes that could not be written (the header, the "unique_id") make the
  // stream incomplete even when every field after them fitted.
  if (ZYN_SUCCEEDED(r) && out.failure != sOk) r = out.failure;
  if (ZYN_FAILED(r) && record_failed) r = eOutOfMemory;
  if (ZYN_SUCCEEDED(r) && counting_is_failure && out.counting()) r = eBufferTooSmall;
  return EndStore(context, r);
}

const BinarySerializer::Plan* BinarySerializer::RestorePlan(const anyptr_t& object) {
  // An object the call must create goes through the walk, which owns it
  // until it is handed over.
  return object.object() != nullptr && HasMetaInfoSource() ? m_plans->PlanOf(object.meta_info()) : nullptr;
}

result_t BinarySerializer::RunRestore(anyptr_t& object, const Plan* plan, InputBuffer& in, uint32_t mode, bool strict,
                                      SerializerErrorInfo** errors, uint32_t* version, bool* header_read) {
  void* target = object.object();
  // A stream that is exactly the image of a fixed record: nothing in it can
  // fail, so no context, error list or walk is needed.
  if (plan != nullptr && m_plans->ReadImage(*plan, mode, target, in)) {
    *version = binary::kHeaderVersion;
    *header_read = true;
    return sOk;
  }
  return RestoreWalked(object, plan, in, mode, strict, errors, version, header_read);
}

[[gnu::noinline]] result_t BinarySerializer::RestoreWalked(anyptr_t& object, const Plan* plan, InputBuffer& in,
                                                           uint32_t mode, bool strict, SerializerErrorInfo** errors,
                                                           uint32_t* version, bool* header_read) {
  void* target = object.object();
  const MetaInfo* type = object.meta_info();
  *header_read = false;
  bool record_failed = false;
  Context context;
  context.type = type;
  context.positional = 1;
  context.strict = strict ? 1 : 0;
  context.errors = errors;
  context.input = &in;
  context.mode = mode;
  context.recordFailed = &record_failed;
  if (const result_t r = binary::ReadHeader(in, mode, version); ZYN_FAILED(r)) return r;
  *header_read = true;
  BeginRestore(context);
  result_t r = plan != nullptr ? m_plans->RestorePlanned(context, *plan, target) : Restore(context, &target, &type);
  if (ZYN_FAILED(r) && record_failed) r = eOutOfMemory;
  if (ZYN_SUCCEEDED(r) && object.object() == nullptr && target != nullptr) {
    // The owner recorded is the allocator that allocated the object.
    object.Assign(target, type, allocator());
  }
  return EndRestore(context, r);
}

result_t BinarySerializer::Serialize(const anyptr_t* object, IAllocator* allocator, uint8_t** buffer, uint32_t* size,
                                     uint32_t mode) noexcept {
  try {
    if (buffer == nullptr) throw CheckFailedException(kBinarySerializerSource, kBinarySerializerBufferCheckLine);
    if (object == nullptr || size == nullptr) return eInvalidArgument;
    const Plan* plan = StorePlan(*object);
    // A fixed record into the caller's block with room for it: its image,
    // which is all the call does then.
    if (plan != nullptr && *buffer != nullptr) {
      if (const uint32_t length = m_plans->FillImage(*plan, mode, object->object(), *buffer, *size, 0); length != 0) {
        *size = length;
        return sOk;
      }
    }
    OutputBuffer out;
    out.data = *buffer;
    out.capacity = *buffer != nullptr ? *size : 0;  // no block means no room, whatever *size says
    out.allocator = allocator;
    out.external = *buffer != nullptr ? 1 : 0;
    out.measureFlags = (mode & kMeasure) != 0 ? OutputBuffer::kCountingAllowed : 0;
    OwnBlockGuard guard(out);
    const result_t r = RunStore(*object, plan, out, mode, nullptr, true);
    if (ZYN_SUCCEEDED(r)) {
      *size = out.size;
      *buffer = out.data;
      guard.Handed();
    } else if (r == eBufferTooSmall && out.counting()) {
      *size = out.size;  // the size needed
    }
    return r;
  } catch (...) {
    return Translate();
  }
}

result_t BinarySerializer::Serialize(const void* object, const MetaInfo* type, IAllocator* allocator, uint8_t** buffer,
                                     uint32_t* size) noexcept {
  const anyptr_t ref(const_cast<void*>(object), type, nullptr);
  return Serialize(&ref, allocator, buffer, size, IBinarySerializer::SerMode_Default);
}

result_t BinarySerializer::Deserialize(const range_t<const uint8_t>* data, anyptr_t* object, uint32_t* readSize,
                                       uint32_t mode) noexcept {
  try {
    if (data == nullptr || object == nullptr) return eInvalidArgument;
    // Restoring into an object whose type the caller does not give would
    // overwrite it as whatever type the data names.
    if (object->object() != nullptr && object->meta_info() == nullptr) return eInvalidArgument;
    if (data->size() > kMaxLength - 1) return eInvalidArgument;
    InputBuffer in;
    in.data = data->begin();
    in.capacity = in.limit = static_cast<uint32_t>(data->size());
    uint32_t version = 0;
    bool header_read = false;
    const result_t r = RunRestore(*object, RestorePlan(*object), in, mode, false, nullptr, &version, &header_read);
    if (header_read && readSize != nullptr) *readSize = in.position;
    return r;
  } catch (...) {
    return Translate();
  }
}

result_t BinarySerializer::Deserialize(const uint8_t* data, uint32_t size, void** object,
                                       const MetaInfo* type) noexcept {
  try {
    if (data == nullptr) throw CheckFailedException(kBinarySerializerSource, kBinarySerializerDataCheckLine);
    if (object == nullptr) return eInvalidArgument;
    const range_t<const uint8_t> range(data, data + size);
    anyptr_t ref(*object, type, nullptr);
    uint32_t read = 0;
    const result_t r = Deserialize(&range, &ref, &read, IBinarySerializer::SerMode_Default);
    if (ZYN_SUCCEEDED(r)) *object = ref.object();
    return r;
  } catch (...) {
    return Translate();
  }
}

result_t BinarySerializer::Serialize(const anyptr_t* object, IAllocator* allocator, const uint32_t* mode,
                                     range_t<uint8_t>* buffer, SerializerErrorInfo** errors) noexcept {
  try {
    if (object == nullptr || mode == nullptr || buffer == nullptr) return eInvalidArgument;
    OutputBuffer out;
    if (!buffer->empty()) {
      out.data = buffer->begin();
      out.capacity = static_cast<uint32_t>(std::min<uint64_t>(buffer->size(), kMaxLength));
      out.external = 1;
    }
    out.allocator = allocator;
    OwnBlockGuard guard(out);
    ChainHolder chain;
    const result_t r =
        RunStore(*object, StorePlan(*object), out, *mode, errors != nullptr ? chain.slot() : nullptr, false);
    if (ZYN_SUCCEEDED(r)) {
      *buffer = range_t<uint8_t>(out.data, out.data + out.size);
      guard.Handed();
    } else if (errors != nullptr) {
      chain.HandTo(errors, out.size);
    }
    return r;
  } catch (...) {
    return Translate();
  }
}

result_t BinarySerializer::Measure(const anyptr_t* object, const uint32_t* mode, uint32_t* size,
                                   SerializerErrorInfo** errors) noexcept {
  try {
    if (object == nullptr || mode == nullptr || size == nullptr) return eInvalidArgument;
    OutputBuffer out;
    out.measureFlags = OutputBuffer::kCountingAllowed;
    ChainHolder chain;
    const result_t r =
        RunStore(*object, StorePlan(*object), out, *mode, errors != nullptr ? chain.slot() : nullptr, false);
    if (ZYN_SUCCEEDED(r)) {
      *size = out.size;
    } else if (errors != nullptr) {
      chain.HandTo(errors, out.size);
    }
    return r;
  } catch (...) {
    return Translate();
  }
}

result_t BinarySerializer::Deserialize(anyptr_t* object, uint32_t* modeAndVersion, range_t<const uint8_t>* data,
                                       SerializerErrorInfo** errors) noexcept {
  try {
    if (object == nullptr || modeAndVersion == nullptr || data == nullptr) return eInvalidArgument;
    if (object->object() != nullptr && object->meta_info() == nullptr) return eInvalidArgument;
    if (data->size() > kMaxLength - 1) return eInvalidArgument;
    const uint32_t mode = modeAndVersion[0];
    InputBuffer in;
    in.data = data->begin();
    in.capacity = in.limit = static_cast<uint32_t>(data->size());
    uint32_t version = 0;
    bool header_read = false;
    ChainHolder chain;
    const result_t r = RunRestore(*object, RestorePlan(*object), in, mode, (mode & kStrict) != 0,
                                  errors != nullptr ? chain.slot() : nullptr, &version, &header_read);
    modeAndVersion[1] = version;
    if (header_read) *data = range_t<const uint8_t>(data->begin(), data->begin() + in.position);
    if (ZYN_FAILED(r) && errors != nullptr) chain.HandTo(errors, in.position);
    return r;
  } catch (...) {
    return Translate();
  }
}

// ---------------------------------------------------------------------------
// Objects.

result_t BinarySerializer::StoreObject(SerializationContext& base_context, const MetaInfo* type, const void* object,
                                       uint32_t kind, uint32_t* count) {
  Context& context = BinaryContext(base_context);
  if (type == nullptr) return eMetaInfoNotFound;
  if (context.depth >= kMaxNesting) return eUnspecified;
  OutputBuffer& out = *context.output;
  const bool prefix = HasPrefix(context.mode, kind);
  Context child = ChildContext(context, type);
  child.start = out.size;
  uint32_t body_start = 0;
  if (prefix) {
    if (const result_t r = out.WriteU32(0); ZYN_FAILED(r)) return r;
    body_start = out.size;
  }
  const result_t r = SerializerBase::StoreObject(child, type, object, kind, count);
  if (ZYN_SUCCEEDED(r) && prefix) {
    const uint32_t value = (context.mode & kEndOffsets) != 0 ? out.size : out.size - body_start;
    (void)out.WriteU32At(child.start, value);
  }
  return r;
}

result_t BinarySerializer::RestoreObject(SerializationContext& base_context, const MetaInfo* type, void** object,
                                         uint32_t kind, uint32_t* count) {
  Context& context = BinaryContext(base_context);
  if (context.depth >= kMaxNesting) return eUnspecified;
  InputBuffer& in = *context.input;
  if (!HasPrefix(context.mode, kind)) {
    // Without a prefix an object of unknown type cannot be passed over.
    if (type == nullptr) return eUnexpected;
    // The walk runs in the caller's context; for its duration the context
    // names this object, so that a failure is reported against it.
    const MetaInfo* saved_type = context.type;
    const MetaInfoField* saved_field = context.field;
    const uint32_t saved_index = context.index;
    context.type = type;
    context.index = kNoErrorIndex;
    ++context.depth;
    const result_t r = RestoreFields(context, type, object, kind, count);
    --context.depth;
    context.type = saved_type;
    context.field = saved_field;
    context.index = saved_index;
    context.passedOver = 0;
    return r;
  }
  uint32_t end = 0;
  if (const result_t r = ReadPrefix(in, context.mode, &end); ZYN_FAILED(r)) return r;
  if (type == nullptr) {
    in.position = end;  // the object's bytes are passed over
    context.passedOver = 1;
    return eMetaInfoNotFound;
  }
  Context child = ChildContext(context, type);
  child.start = in.limit;
  in.limit = end;
  const result_t r = RestoreFields(child, type, object, kind, count);
  in.limit = child.start;
  return r;
}

result_t BinarySerializer::EndRestoreObject(SerializationContext& base_context, result_t result) {
  Context& context = BinaryContext(base_context);
  // No data where a member should start: the writer had fewer members.
  if (result == eOutOfSpace) return sOk;
  // The root context walks the top-level object without prefix; with
  // SerMode_ExactTopLevelEnd its end is where its members ended.
  const bool exact_end = (context.mode & IBinarySerializer::SerMode_ExactTopLevelEnd) != 0 && context.parent == nullptr;
  if (ZYN_SUCCEEDED(result) && (context.mode & kNoObjectSize) == 0 && !exact_end) {
    context.input->position = context.input->limit;  // bytes a newer writer added
  }
  return result;
}

result_t BinarySerializer::StoreObjectField(SerializationContext& base_context, const char* /*name*/,
                                            uint32_t /*declared*/, const void* object, const MetaInfo* type,
                                            uint32_t kind) {
  Context& context = BinaryContext(base_context);
  if (kind == object_kind::kPointer) {
    OutputBuffer& out = *context.output;
    if (const result_t r = out.WriteByte(object != nullptr ? 1 : 0); ZYN_FAILED(r)) return r;
    if (object == nullptr) return sOk;
    if (type == nullptr) return eMetaInfoNotFound;
    if (const result_t r = out.WriteVarint(type->serid); ZYN_FAILED(r)) return r;
  }
  uint32_t count = 0;
  return StoreObject(context, type, object, kind, &count);
}

result_t BinarySerializer::RestoreObjectField(SerializationContext& base_context, const char* /*name*/,
                                              uint32_t declared, void** object, const MetaInfo** type,
                                              const MetaInfoField* field, uint32_t kind) {
  Context& context = BinaryContext(base_context);
  uint32_t count = 0;
  if (kind != object_kind::kPointer) return RestoreObject(context, *type, object, kind, &count);
  // An object already there is restored in place only as the type it is
  // known to have.
  if (*object != nullptr && *type == nullptr) return eMetaInfoNotFound;
  InputBuffer& in = *context.input;
  uint8_t present = 0;
  if (const result_t r = in.ReadByte(&present); ZYN_FAILED(r)) return r;
  if (present == 0) {
    *object = nullptr;
    return sOk;
  }
  uint32_t serid = 0;
  if (const result_t r = in.ReadVarint32(&serid); ZYN_FAILED(r)) return InsideValue(r);
  const MetaInfo* record = *type;
  if (record == nullptr) {
    const MetaInfo* found = nullptr;
    if (ZYN_SUCCEEDED(GetMetaInfo(serid, &found))) record = found;
    // A pointer or holder member takes only its declared type or one
    // derived from it: otherwise whoever uses the member would take the
    // object for a type it is not. Checked before anything is created.
    if (record != nullptr && !AllowedInMember(record, field, declared)) return eNotMatched;
  } else if (record->serid != serid) {
    return eNotMatched;
  }
  const result_t r = RestoreObject(context, record, object, object_kind::kPointer, &count);
  if (ZYN_SUCCEEDED(r)) *type = record;
  return InsideValue(r);
}

// ---------------------------------------------------------------------------
// Arrays.

const MetaInfo* BinarySerializer::ItemRecord(const ElementAccessor& accessor, const MetaInfoField& field) {
  const MetaInfo* record = nullptr;
  if (ZYN_SUCCEEDED(accessor.GetItemMetaInfo(&record)) && record != nullptr) return record;
  if (field.type == 1) return nullptr;  // items without a described type of their own
  record = nullptr;
  return ZYN_SUCCEEDED(GetMetaInfo(field.type, &record)) ? record : nullptr;
}

result_t BinarySerializer::StoreArray(SerializationContext& base_context, const char* /*name*/, uint32_t /*typeCode*/,
                                      const void* container, const MetaInfoField* field) {
  Context& context = BinaryContext(base_context);
  OutputBuffer& out = *context.output;
  const ElementAccessor* accessor = nullptr;
  if (const result_t r = GetArrayAccessor(*field, &accessor); ZYN_FAILED(r)) return r;
  void* items = const_cast<void*>(container);
  uint32_t count = 0;
  if (const result_t r = accessor->GetCount(items, &count); ZYN_FAILED(r)) return r;
  if (const result_t r = out.WriteVarint(count); ZYN_FAILED(r)) return r;

  const uint32_t flags = EffectiveFlags(*field);
  const uint32_t composition_kind = CompositionKind(flags);
  const bool objects = composition_kind == composition::kEmbedded || composition_kind == composition::kArrayItem;
  const bool pointers = objects && (flags & field_flags::kPointer) != 0;
  const MetaInfo* item_record = objects && !pointers ? ItemRecord(*accessor, *field) : nullptr;
  FieldCopy item_field(*field);
  item_field.Clear(field_flags::kVariableArray | field_flags::kFixedArray);
  item_field.SetName("");
  item_field.DropValueSerializer();
  if (!objects && composition_kind != composition::kAnyPtr && composition_kind != composition::kHolder) {
    uint32_t item_size = 0;
    if (const result_t r = accessor->GetItemSize(&item_size); ZYN_FAILED(r)) return r;
    item_field.SetSize(item_size);
  }
  const uint32_t direct = objects ? 0 : DirectKind(*item_field.get());
  const bool strm = (context.mode & kStrm) != 0;

  for (uint32_t i = 0; i < count; ++i) {
    context.index = i;
    void* item = nullptr;
    if (const result_t r = accessor->GetItem(items, i, &item); ZYN_FAILED(r)) return r;
    // A missing item would leave the count written above without its items.
    if (item == nullptr) return eUnexpected;
    result_t r;
    if (pointers) {
      void* target = LoadPointer(item);
      const MetaInfo* record = target != nullptr ? GetPointeeMetaInfo(target, field) : nullptr;
      r = StoreObjectField(context, "", i, target, record, object_kind::kPointer);
    } else if (objects) {
      if (item_record == nullptr) return eMetaInfoNotFound;
      r = StoreObjectField(context, "", i, item, item_record, object_kind::kEmbedded);
    } else if (composition_kind == composition::kAnyPtr || composition_kind == composition::kHolder) {
      r = StoreByComposition(context, item, item_field.get());
    } else if (direct != 0) {
      r = WriteDirect(out, direct, item, strm);
    } else {
      r = StoreOneFieldImpl(context, item, item_field.get());
    }
    if (ZYN_FAILED(r)) return r;
  }
  context.index = kNoErrorIndex;
  return sOk;
}

result_t BinarySerializer::RestoreArray(SerializationContext& base_context, const char* /*name*/, uint32_t /*typeCode*/,
                                        void** container, const MetaInfoField* field) {
  Context& context = BinaryContext(base_context);
  InputBuffer& in = *context.input;
  const ElementAccessor* accessor = nullptr;
  if (const result_t r = GetArrayAccessor(*field, &accessor); ZYN_FAILED(r)) return r;
  uint64_t wide_count = 0;
  if (const result_t r = in.ReadVarint64(&wide_count); ZYN_FAILED(r)) return r;
  const auto count = static_cast<uint32_t>(wide_count);
  // Every item takes at least one byte: a larger count cannot be honest, and
  // nothing is allocated for it. No data where the items should be, which
  // the enclosing object ends as a shorter writer's.
  if (count > in.left()) return eOutOfSpace;

  const uint32_t flags = EffectiveFlags(*field);
  const uint32_t composition_kind = CompositionKind(flags);
  const bool objects = composition_kind == composition::kEmbedded || composition_kind == composition::kArrayItem;
  const bool pointers = objects && (flags & field_flags::kPointer) != 0;
  const bool typed_pointers = composition_kind == composition::kAnyPtr || composition_kind == composition::kHolder;
  const MetaInfo* item_record = nullptr;
  if (objects && !pointers) {
    item_record = ItemRecord(*accessor, *field);
    if (item_record == nullptr) {
      // Items of a type this process does not know: pass over all of them
      // (each has its prefix) and leave the container as it was.
      if ((context.mode & kNoObjectSize) != 0) return eUnexpected;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t end = 0;
        if (const result_t r = ReadPrefix(in, context.mode, &end); ZYN_FAILED(r)) return InsideValue(r);
        in.position = end;
      }
      context.passedOver = 1;
      return eMetaInfoNotFound;
    }
  }
  void* items = *container;
  if (const result_t r = accessor->Resize(items, count); ZYN_FAILED(r)) return r;
  if (count == 0) return sOk;

  FieldCopy item_field(*field);
  item_field.Clear(field_flags::kVariableArray | field_flags::kFixedArray);
  item_field.SetName("");
  item_field.DropValueSerializer();
  if (!objects && !typed_pointers) {
    uint32_t item_size = 0;
    if (const result_t r = accessor->GetItemSize(&item_size); ZYN_FAILED(r)) return r;
    item_field.SetSize(item_size);
  }
  const uint32_t direct = objects || typed_pointers ? 0 : DirectKind(*item_field.get());
  const bool strm = (context.mode & kStrm) != 0;

  uint32_t read = 0;
  result_t r = sOk;
  for (uint32_t i = 0; i < count; ++i) {
    context.index = i;
    void* item = nullptr;
    r = accessor->GetItem(items, i, &item);
    if (ZYN_FAILED(r)) break;
    if (item == nullptr) {
      r = eUnexpected;
      break;
    }
    if (pointers) {
      const MetaInfo* record = GetPointeeMetaInfo(nullptr, field);
      r = RestoreObjectField(context, "", i, static_cast<void**>(item), &record, field, object_kind::kPointer);
    } else if (objects) {
      const MetaInfo* record = item_record;
      void* target = item;
      r = RestoreObjectField(context, "", i, &target, &record, field, object_kind::kEmbedded);
    } else if (typed_pointers) {
      void* target = item;
      context.passedOver = 0;
      r = RestoreByComposition(context, &target, item_field.get());
      if (r == eMetaInfoNotFound && context.strict == 0 && context.passedOver != 0) r = sOk;
      context.passedOver = 0;
    } else if (direct != 0) {
      r = ReadDirect(in, direct, item, strm);
    } else {
      r = RestoreBasicValueField(context, item, item_field.get());
    }
    if (ZYN_FAILED(r)) {
      r = InsideValue(r);  // the count promised this item
      break;
    }
    ++read;
  }
  if (read < count) (void)accessor->Resize(items, read);
  if (ZYN_FAILED(r)) {
    context.passedOver = 0;  // the items after the failing one were not passed over
    return r;
  }
  context.index = kNoErrorIndex;
  return sOk;
}

// ---------------------------------------------------------------------------
// Basic values.

result_t BinarySerializer::StoreBasicValue(SerializationContext& base_context, const char* /*name*/,
                                           uint32_t /*typeCode*/, SerValue* value, const MetaInfoField* /*field*/) {
  Context& context = BinaryContext(base_context);
  const uint32_t kind = BaseKind(value->kind());
  switch (kind) {
    case ser_kind::kEmpty:
    case ser_kind::kNothing:
    case ser_kind::kObject:
    case ser_kind::kHolder:
      return sOk;
    case ser_kind::kByteRange: {
      const ByteRange* range = Target<ser_kind::kByteRange>(*value);
      return range != nullptr ? WriteBytes(*context.output, range->begin(), range->size()) : eInvalidArgument;
    }
    default:
      break;
  }
  if (!IsDirectKind(kind)) return eNotSupported;
  const void* target = PayloadAddress(*value, kind);
  if (target == nullptr) return eInvalidArgument;
  return WriteDirect(*context.output, kind, target, (context.mode & kStrm) != 0);
}

result_t BinarySerializer::RestoreBasicValue(SerializationContext& base_context, const char* /*name*/,
                                             uint32_t /*typeCode*/, SerValue* value, const MetaInfoField* /*field*/) {
  Context& context = BinaryContext(base_context);
  InputBuffer& in = *context.input;
  const uint32_t kind = BaseKind(value->kind());
  switch (kind) {
    case ser_kind::kEmpty:
    case ser_kind::kNothing:
    case ser_kind::kObject:
    case ser_kind::kHolder:
      return sOk;
    case ser_kind::kByteRange: {
      ByteRange* target = Target<ser_kind::kByteRange>(*value);
      if (target == nullptr) return eInvalidArgument;
      uint32_t count = 0;
      if (const result_t r = in.ReadVarint32(&count); ZYN_FAILED(r)) return r;
      // Both stop the object: the range's bytes could not be told from the
      // next member's.
      if (count > in.left()) return eUnspecified;
      if (count > target->size()) return eBufferTooSmall;
      if (count != 0) std::memcpy(target->begin(), in.data + in.position, count);
      *target = ByteRange(target->begin(), target->begin() + count);
      in.position += count;
      return sOk;
    }
    default:
      break;
  }
  if (!IsDirectKind(kind)) return eNotSupported;
  void* target = PayloadAddress(*value, kind);
  if (target == nullptr) return eInvalidArgument;
  return ReadDirect(in, kind, target, (context.mode & kStrm) != 0);
}

// A byte of the "as stored" boolean kind is written as it is (the value
// kind it travels in elsewhere holds only true or false); it reads back as
// 0 or 1 through the base. A byte vector member is written straight from
// the member, with the bytes and results of the base's walk: the base would
// first copy the whole block into a value (a remote read's 64 KiB each
// time, in the measuring walk too).
result_t BinarySerializer::StoreBasicField(SerializationContext& base_context, const void* member,
                                           const MetaInfoField* field) {
  if (field->type == type_code::kByte && (field->flags & field_flags::kVariableArray) != 0) {
    const auto& bytes = *static_cast<const vector_t<uint8_t>*>(member);
    return WriteBytes(*BinaryContext(base_context).output, bytes.data(), bytes.size());
  }
  if (field->type != type_code::kBoolByte) return SerializerBase::StoreBasicField(base_context, member, field);
  return BinaryContext(base_context).output->WriteByte(*static_cast<const uint8_t*>(member));
}

// Plain basic members, and the values plain pointer members point at, go
// straight between memory and the stream; the bytes and results are those
// of the serializer base's walk for them (which fails a null pointer).
result_t BinarySerializer::StoreField(SerializationContext& base_context, const void* object,
                                      const MetaInfoField* field) {
  const void* member = static_cast<const uint8_t*>(object) + field->offset;
  if (const uint32_t kind = DirectKind(*field); kind != 0) {
    Context& context = BinaryContext(base_context);
    return WriteDirect(*context.output, kind, member, (context.mode & kStrm) != 0);
  }
  if (const uint32_t kind = PointeeKind(*field); kind != 0) {
    if (const void* value = LoadAddress(member)) {
      Context& context = BinaryContext(base_context);
      return WriteDirect(*context.output, kind, value, (context.mode & kStrm) != 0);
    }
  }
  if (IsNoValueMember(*field)) return 1;
  uint32_t object_kind = 0;
  if (const MetaInfo* record = DirectObject(*field, &object_kind)) {
    uint32_t count = 0;
    return StoreObject(base_context, record, member, object_kind, &count);
  }
  return SerializerBase::StoreField(base_context, object, field);
}

result_t BinarySerializer::RestoreField(SerializationContext& base_context, void* object, const MetaInfoField* field) {
  void* member = static_cast<uint8_t*>(object) + field->offset;
  if (const uint32_t kind = DirectKind(*field); kind != 0) {
    Context& context = BinaryContext(base_context);
    return ReadDirect(*context.input, kind, member, (context.mode & kStrm) != 0);
  }
  if (const uint32_t kind = PointeeKind(*field); kind != 0) {
    if (void* value = LoadAddress(member)) {
      Context& context = BinaryContext(base_context);
      return ReadDirect(*context.input, kind, value, (context.mode & kStrm) != 0);
    }
  }
  if (IsNoValueMember(*field)) return 1;
  uint32_t object_kind = 0;
  if (const MetaInfo* record = DirectObject(*field, &object_kind)) {
    uint32_t count = 0;
    return RestoreObject(base_context, record, &member, object_kind, &count);
  }
  return SerializerBase::RestoreField(base_context, object, field);
}

// ---------------------------------------------------------------------------
// Custom values, texts, floats, errors.

result_t BinarySerializer::StoreCustomValue(SerializationContext& base_context, const void* member,
                                            const MetaInfoField* field) {
  Context& context = BinaryContext(base_context);
  const IValueSerializer* serializer = field->valueSerializer;
  vector_t<uint8_t> bytes;
  const bool versioned = (field->flags & field_flags::kVersionedSerializer) != 0 && serializer->GetVersion() > 1;
  const result_t r =
      versioned ? serializer->StoreBinary(m_locator.get(), member, &bytes) : serializer->StoreBinary(member, &bytes);
  if (ZYN_FAILED(r)) return r;
  if (bytes.size() > kMaxLength) return eInvalidArgument;
  const result_t w = context.output->Write(bytes.data(), bytes.size());
  return ZYN_FAILED(w) ? w : r;
}

result_t BinarySerializer::RestoreCustomValue(SerializationContext& base_context, void** member,
                                              const MetaInfoField* field) {
  Context& context = BinaryContext(base_context);
  InputBuffer& in = *context.input;
  const IValueSerializer* serializer = field->valueSerializer;
  // Only the versioned form reports how many bytes it used; with the other
  // one the next member would be read from this value's bytes.
  if ((field->flags & field_flags::kVersionedSerializer) == 0 || serializer->GetVersion() <= 1) return eInvalidType;
  const uint8_t* first = in.data + in.position;
  const uint8_t* last = in.data + in.limit;
  range_t<const uint8_t> data(first, last);
  const result_t r = serializer->RestoreBinary(m_locator.get(), member, &data);
  if (r == eNotImplemented) return r;
  if (data.begin() < first || data.begin() > last) return eUnspecified;
  in.position = static_cast<uint32_t>(data.begin() - in.data);
  return r;
}

result_t BinarySerializer::StoreTextField(SerializationContext& base_context, const void* member,
                                          const MetaInfoField* field) {
  Context& context = BinaryContext(base_context);
  const bool strm = (context.mode & kStrm) != 0;
  if (field->type == type_code::kNarrowText) {
    NarrowTextValue text;
    std::memcpy(&text, member, sizeof text);
    return WriteNarrow(*context.output, reinterpret_cast<const char8_t*>(text.data), text.length, strm);
  }
  WideTextValue text;
  std::memcpy(&text, member, sizeof text);
  return WriteWide(*context.output, text.data, text.length, strm);
}

result_t BinarySerializer::RestoreTextField(SerializationContext& /*context*/, void** /*member*/,
                                            const MetaInfoField* /*field*/) {
  return eNotSupported;  // texts given as {data, length} are written only
}

result_t BinarySerializer::StoreFloat(SerializationContext& base_context, const void* member,
                                      const MetaInfoField* /*field*/) {
  uint32_t bits;
  std::memcpy(&bits, member, sizeof bits);
  return BinaryContext(base_context).output->WriteVarint(bits);
}

result_t BinarySerializer::RestoreFloat(SerializationContext& base_context, void** member,
                                        const MetaInfoField* /*field*/) {
  uint32_t bits = 0;
  if (const result_t r = BinaryContext(base_context).input->ReadVarint32(&bits); ZYN_FAILED(r)) return r;
  std::memcpy(*member, &bits, sizeof bits);
  return sOk;
}

result_t BinarySerializer::ReportError(SerializationContext& base_context, const MetaInfo* type,
                                       const MetaInfoField* field, result_t result) {
  Context& context = BinaryContext(base_context);
  if (context.errors == nullptr) return sOk;
  objptr_t<SerializerErrorInfo> record;
  if (ZYN_FAILED(SerializerErrorInfo::Create(m_locator.get(), result, type, field, context.index, record))) {
    // The walk is stopping anyway; the call answers eOutOfMemory.
    if (context.recordFailed != nullptr) *context.recordFailed = true;
    return sOk;
  }
  SerializerErrorInfo::Append(context.errors, std::move(record));
  return sOk;
}

}  // namespace zyn
