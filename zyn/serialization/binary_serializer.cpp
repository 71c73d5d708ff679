#include "zyn/serialization/binary_serializer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/win/core/utf8.h"
#include "platform/win/module/module.h"
#include "zyn/base/exception.h"
#include "zyn/base/objclient.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/meta/holders.h"
#include "zyn/serialization/internal/serialization_detail.h"

namespace zyn {

namespace {

using detail::FieldCopy;
using Context = BinarySerializer::Context;
using OutputBuffer = binary::OutputBuffer;
using InputBuffer = binary::InputBuffer;

constexpr uint32_t kNoObjectSize = IBinarySerializer::SerMode_NoObjectSize;
constexpr uint32_t kMeasure = IBinarySerializer::SerMode_Measure;
constexpr uint32_t kStrict = IBinarySerializer::SerMode_Strict;
constexpr uint32_t kEndOffsets = IBinarySerializer::SerMode_ObjectEndOffsets;
constexpr uint32_t kStrm = IBinarySerializer::SerMode_StrmCompatible;
constexpr uint64_t kMaxLength = 0xFFFFFFFFu;
constexpr uint32_t kMaxNarrowCount = 0x7FFFFFFFu;

Context& BinaryContext(SerializationContext& context) noexcept { return static_cast<Context&>(context); }

// Whether an object of `kind` carries a size prefix in `mode`.
constexpr bool HasPrefix(uint32_t mode, uint32_t kind) noexcept {
  return ((mode & kEndOffsets) != 0 || kind != object_kind::kTopLevel) && (mode & kNoObjectSize) == 0;
}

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
// Strings.

result_t WriteNarrow(OutputBuffer& out, const char8_t* text, uint64_t length, bool strm) noexcept {
  if (length == 0) return out.WriteByte(0);
  if (text == nullptr) return eInvalidArgument;
  const uint64_t count = strm ? length + 1 : length;
  if (count > kMaxLength) return eInvalidArgument;
  if (const result_t r = out.WriteVarint(count); ZYN_FAILED(r)) return r;
  if (const result_t r = out.Write(text, length); ZYN_FAILED(r)) return r;
  return strm ? out.WriteByte(0) : sOk;
}

result_t WriteWide(OutputBuffer& out, const char16_t* text, uint64_t length, bool strm) noexcept {
  if (length == 0) return out.WriteByte(0);
  if (text == nullptr) return eInvalidArgument;
  const uint64_t count = strm ? 2 * length + 2 : length;
  if (length > kMaxLength || count > kMaxLength) return eInvalidArgument;
  if (const result_t r = out.WriteVarint(count); ZYN_FAILED(r)) return r;
  for (uint64_t i = 0; i < length; ++i) {
    uint8_t bytes[3];
    // "strm" text is per unit: each unit as UTF-8 on its own (surrogates too),
    // the form the "strm" reader decodes.
    const uint32_t n = strm ? static_cast<uint32_t>(win::utf::EncodeUtf16UnitUtf8(text[i], bytes))
                            : binary::EncodeVarint(text[i], bytes);
    if (const result_t r = out.Write(bytes, n); ZYN_FAILED(r)) return r;
  }
  return strm ? out.WriteByte(0) : sOk;
}

result_t ReadNarrow(InputBuffer& in, bool strm, string_t& target) {
  uint32_t count = 0;
  if (const result_t r = in.ReadVarint32(&count); ZYN_FAILED(r)) return r;
  // A count beyond the data is a malformed stream, not a short one.
  if (count > kMaxNarrowCount || count > in.left()) return eUnspecified;
  // The "strm" form's count includes the terminating NUL, which is passed over.
  const uint32_t length = strm && count > 0 ? count - 1 : count;
  target.assign(reinterpret_cast<const char8_t*>(in.data + in.position), length);
  in.position += count;
  return sOk;
}

// A unit of the ordinary wide form: a varint of at most three bytes whose
// value fits 16 bits. Data that ends inside the unit, a unit that would need
// a fourth byte and one above 0xFFFF are malformed.
result_t ReadWideUnit(InputBuffer& in, char16_t* unit) noexcept {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    if (in.position >= in.limit) return eUnspecified;
    const uint8_t byte = in.data[in.position++];
    value = (value << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) {
      if (value > 0xFFFF) return eUnspecified;
      *unit = static_cast<char16_t>(value);
      return sOk;
    }
  }
  return eUnspecified;
}

// A unit of the "strm" form: one UTF-8 sequence of one to three bytes. Any
// other lead byte gives '?' and its continuation bytes are passed over.
result_t ReadStrmUnit(InputBuffer& in, char16_t* unit) noexcept {
  if (in.position >= in.limit) return eUnspecified;
  const uint8_t lead = in.data[in.position++];
  uint32_t continuations = 0;
  uint32_t value = 0;
  if (lead < 0x80) {
    *unit = lead;
    return sOk;
  }
  if ((lead & 0xE0) == 0xC0) {
    continuations = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    continuations = 2;
    value = lead & 0x0F;
  } else {
    while (in.position < in.limit && (in.data[in.position] & 0xC0) == 0x80) ++in.position;
    *unit = u'?';
    return sOk;
  }
  for (uint32_t i = 0; i < continuations; ++i) {
    if (in.position >= in.limit) return eUnspecified;  // the data ends inside the string
    const uint8_t byte = in.data[in.position];
    if ((byte & 0xC0) != 0x80) return eUnspecified;  // text that does not parse
    value = (value << 6) | (byte & 0x3F);
    ++in.position;
  }
  *unit = static_cast<char16_t>(value);
  return sOk;
}

result_t ReadWide(InputBuffer& in, bool strm, wstring_t& target) {
  uint32_t count = 0;
  if (const result_t r = in.ReadVarint32(&count); ZYN_FAILED(r)) return r;
  const uint32_t units = strm ? count / 2 : count;
  // Every unit takes at least one byte: more units than bytes is malformed.
  if (units > in.left()) return eUnspecified;
  wstring_t text(units, u'\0');
  for (uint32_t i = 0; i < units; ++i) {
    const result_t r = strm ? ReadStrmUnit(in, &text[i]) : ReadWideUnit(in, &text[i]);
    if (ZYN_FAILED(r)) return r;
  }
  // The "strm" form's last unit is its terminating NUL.
  const uint32_t length = strm && units > 0 ? units - 1 : units;
  target.assign(text.data(), length);
  return sOk;
}

result_t WriteBytes(OutputBuffer& out, const uint8_t* bytes, uint64_t count) noexcept {
  if (count > kMaxLength) return eInvalidArgument;
  if (const result_t r = out.WriteVarint(count); ZYN_FAILED(r)) return r;
  return out.Write(bytes, count);
}

// ---------------------------------------------------------------------------
// Plain values straight between memory and the stream.

// The kinds WriteDirect and ReadDirect handle.
constexpr bool IsDirectKind(uint32_t kind) noexcept {
  return (kind >= ser_kind::kBool && kind <= ser_kind::kDateTime) || kind == ser_kind::kString ||
         kind == ser_kind::kWString || kind == ser_kind::kByteVector;
}

// The address of the payload of kind `kind` (owned or through the
// by-reference form); null when the value has another kind.
void* PayloadAddress(SerValue& value, uint32_t kind) noexcept {
  switch (kind) {
    case ser_kind::kBool: return Target<ser_kind::kBool>(value);
    case ser_kind::kUInt8: return Target<ser_kind::kUInt8>(value);
    case ser_kind::kUInt16: return Target<ser_kind::kUInt16>(value);
    case ser_kind::kUInt32: return Target<ser_kind::kUInt32>(value);
    case ser_kind::kUInt64: return Target<ser_kind::kUInt64>(value);
    case ser_kind::kInt8: return Target<ser_kind::kInt8>(value);
    case ser_kind::kInt16: return Target<ser_kind::kInt16>(value);
    case ser_kind::kInt32: return Target<ser_kind::kInt32>(value);
    case ser_kind::kInt64: return Target<ser_kind::kInt64>(value);
    case ser_kind::kDouble: return Target<ser_kind::kDouble>(value);
    case ser_kind::kDateTime: return Target<ser_kind::kDateTime>(value);
    case ser_kind::kString: return Target<ser_kind::kString>(value);
    case ser_kind::kWString: return Target<ser_kind::kWString>(value);
    case ser_kind::kByteVector: return Target<ser_kind::kByteVector>(value);
    default: return nullptr;
  }
}

// Writes the value of kind `kind` at `address` (a bool as one byte 0 or 1;
// integers by width; strings and byte vectors with their counts).
result_t WriteDirect(OutputBuffer& out, uint32_t kind, const void* address, bool strm) noexcept {
  switch (kind) {
    case ser_kind::kBool:
      return out.WriteByte(*static_cast<const uint8_t*>(address) != 0 ? 1 : 0);
    case ser_kind::kUInt8:
    case ser_kind::kInt8:
      return out.WriteByte(*static_cast<const uint8_t*>(address));
    case ser_kind::kUInt16:
    case ser_kind::kInt16: {
      uint16_t v;
      std::memcpy(&v, address, sizeof v);
      return out.WriteU16(v);
    }
    case ser_kind::kUInt32:
    case ser_kind::kInt32: {
      uint32_t v;
      std::memcpy(&v, address, sizeof v);
      return out.WriteVarint(v);
    }
    case ser_kind::kUInt64:
    case ser_kind::kInt64:
    case ser_kind::kDouble:
    case ser_kind::kDateTime: {
      uint64_t v;
      std::memcpy(&v, address, sizeof v);
      return out.WriteVarint(v);
    }
    case ser_kind::kString: {
      const auto& text = *static_cast<const string_t*>(address);
      return WriteNarrow(out, text.data(), text.size(), strm);
    }
    case ser_kind::kWString: {
      const auto& text = *static_cast<const wstring_t*>(address);
      return WriteWide(out, text.data(), text.size(), strm);
    }
    case ser_kind::kByteVector: {
      const auto& bytes = *static_cast<const vector_t<uint8_t>*>(address);
      return WriteBytes(out, bytes.data(), bytes.size());
    }
    default:
      return eNotSupported;
  }
}

// Reads a value of kind `kind` into `address`, as WriteDirect wrote it.
result_t ReadDirect(InputBuffer& in, uint32_t kind, void* address, bool strm) {
  switch (kind) {
    case ser_kind::kBool: {
      uint8_t byte = 0;
      if (const result_t r = in.ReadByte(&byte); ZYN_FAILED(r)) return r;
      *static_cast<uint8_t*>(address) = byte != 0 ? 1 : 0;
      return sOk;
    }
    case ser_kind::kUInt8:
    case ser_kind::kInt8:
      return in.ReadByte(static_cast<uint8_t*>(address));
    case ser_kind::kUInt16:
    case ser_kind::kInt16: {
      uint16_t v = 0;
      if (const result_t r = in.ReadU16(&v); ZYN_FAILED(r)) return r;
      std::memcpy(address, &v, sizeof v);
      return sOk;
    }
    case ser_kind::kUInt32:
    case ser_kind::kInt32: {
      uint32_t v = 0;
      if (const result_t r = in.ReadVarint32(&v); ZYN_FAILED(r)) return r;
      std::memcpy(address, &v, sizeof v);
      return sOk;
    }
    case ser_kind::kUInt64:
    case ser_kind::kInt64:
    case ser_kind::kDouble:
    case ser_kind::kDateTime: {
      uint64_t v = 0;
      if (const result_t r = in.ReadVarint64(&v); ZYN_FAILED(r)) return r;
      std::memcpy(address, &v, sizeof v);
      return sOk;
    }
    case ser_kind::kString:
      return ReadNarrow(in, strm, *static_cast<string_t*>(address));
    case ser_kind::kWString:
      return ReadWide(in, strm, *static_cast<wstring_t*>(address));
    case ser_kind::kByteVector: {
      auto& target = *static_cast<vector_t<uint8_t>*>(address);
      uint32_t count = 0;
      if (const result_t r = in.ReadVarint32(&count); ZYN_FAILED(r)) return r;
      if (count > in.left()) return eUnspecified;
      const uint8_t* first = in.data + in.position;
      target.clear();
      target.append(first, first + count);
      in.position += count;
      return sOk;
    }
    default:
      return eNotSupported;
  }
}

std::atomic<bool> g_direct_members{true};

// The record of an embedded (0x10000) or nested (0x40000) member that the
// field itself names, when nothing else about the member needs the
// serializer base's walk; *kind is then its object kind. Null otherwise.
const MetaInfo* DirectObject(const MetaInfoField& field, uint32_t* kind) noexcept {
  if (field.valueSerializer != nullptr || !g_direct_members.load(std::memory_order_relaxed)) return nullptr;
  const uint32_t flags = EffectiveFlags(field);
  constexpr uint32_t kSpecial = field_flags::kSpecificData | field_flags::kRequiredPointer | field_flags::kPointer |
                                field_flags::kVariableArray | field_flags::kFixedArray | field_flags::kEnabled |
                                field_flags::kInitialized;
  if ((flags & kSpecial) != 0) return nullptr;
  const uint32_t composition_kind = CompositionKind(flags);
  if (composition_kind == composition::kEmbedded) {
    *kind = object_kind::kEmbedded;
  } else if (composition_kind == composition::kNested) {
    *kind = object_kind::kNested;
  } else {
    return nullptr;
  }
  return NestedRecordOf(field);
}

// The kind in which a member goes straight between memory and the stream,
// or 0 when it needs the serializer base's walk: a custom serializer,
// specific data, pointers, arrays and byte blocks, companions, compositions,
// and codes without a plain value (37, 41, 66 and up among them).
uint32_t DirectKind(const MetaInfoField& field) noexcept {
  if (field.valueSerializer != nullptr) return 0;
  const uint32_t flags = EffectiveFlags(field);
  constexpr uint32_t kSpecial = field_flags::kSpecificData | field_flags::kRequiredPointer | field_flags::kPointer |
                                field_flags::kVariableArray | field_flags::kFixedArray | field_flags::kEnabled |
                                field_flags::kInitialized;
  if (((flags | field.flags) & kSpecial) != 0) return 0;
  switch (CompositionKind(flags)) {
    case composition::kEmbedded:
    case composition::kAnyPtr:
    case composition::kHolder:
    case composition::kNested:
      return 0;
    default:
      break;
  }
  if (!g_direct_members.load(std::memory_order_relaxed)) return 0;
  if (field.type == type_code::kBool) return ser_kind::kBool;
  // Written as stored, which no value kind carries: StoreBasicField below.
  if (field.type == type_code::kBoolByte) return 0;
  if (field.type >= type_code::kTableSize) return 0;
  const uint32_t kind = ValueKindOfTypeCode(field.type);
  return IsDirectKind(kind) ? kind : 0;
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
      m_plans(std::make_unique<PlanCache>()) {}

BinarySerializer::~BinarySerializer() = default;

result_t BinarySerializer::Create(IServiceLocator* locator, IMetaInfoRegistry* provider, uint32_t version,
                                  bool useRegistry, ISensitiveDataTransformator* transformator, iid_t iid,
                                  void** out) {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<IAllocator> allocator;
  if (locator != nullptr) (void)GetInterface(locator, allocator);  // none: the constructor reports it
  auto* serializer = detail::NewAllocatedObject<BinarySerializer>(allocator.get(), locator, provider, version, useRegistry,
                                                         transformator);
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

const BinarySerializer::Plan* BinarySerializer::StorePlan(const anyptr_t& object) {
  return PlanOf(object.object() != nullptr ? object.meta_info() : nullptr);
}

result_t BinarySerializer::RunStore(const anyptr_t& object, const Plan* plan, OutputBuffer& out, uint32_t mode,
                                    SerializerErrorInfo** errors, bool counting_is_failure) {
  // A record of fixed size with room for it: its image, filled in.
  if (plan != nullptr && WriteImage(*plan, mode, object.object(), out)) return sOk;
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
    r = StorePlanned(context, *plan, object.object());  // the header too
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
  return PlanOf(object.object() != nullptr ? object.meta_info() : nullptr);
}

result_t BinarySerializer::RunRestore(anyptr_t& object, const Plan* plan, InputBuffer& in, uint32_t mode,
                                      bool strict, SerializerErrorInfo** errors, uint32_t* version,
                                      bool* header_read) {
  void* target = object.object();
  // A stream that is exactly the image of a fixed record: nothing in it can
  // fail, so no context, error list or walk is needed.
  if (plan != nullptr && ReadImage(*plan, mode, target, in)) {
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
  result_t r = plan != nullptr ? RestorePlanned(context, *plan, target) : Restore(context, &target, &type);
  if (ZYN_FAILED(r) && record_failed) r = eOutOfMemory;
  if (ZYN_SUCCEEDED(r) && object.object() == nullptr && target != nullptr) {
    // The owner recorded is the allocator that allocated the object.
    object.Assign(target, type, allocator());
  }
  return EndRestore(context, r);
}

result_t BinarySerializer::Serialize(const anyptr_t* object, IAllocator* allocator, uint8_t** buffer,
                                     uint32_t* size, uint32_t mode) noexcept {
  try {
    if (buffer == nullptr) throw CheckFailedException(kBinarySerializerSource, kBinarySerializerBufferCheckLine);
    if (object == nullptr || size == nullptr) return eInvalidArgument;
    const Plan* plan = StorePlan(*object);
    // A fixed record into the caller's block with room for it: its image,
    // which is all the call does then.
    if (plan != nullptr && *buffer != nullptr) {
      if (const uint32_t length = FillImage(*plan, mode, object->object(), *buffer, *size, 0); length != 0) {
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

result_t BinarySerializer::Serialize(const void* object, const MetaInfo* type, IAllocator* allocator,
                                     uint8_t** buffer, uint32_t* size) noexcept {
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

result_t BinarySerializer::ReadPrefix(Context& context, uint32_t* end) noexcept {
  InputBuffer& in = *context.input;
  uint32_t value = 0;
  if (const result_t r = in.ReadU32(&value); ZYN_FAILED(r)) return r;
  if ((context.mode & kEndOffsets) != 0) {
    // An absolute end offset behind the reader cannot be an object's end.
    if (value < in.position) return eUnspecified;
    if (value > in.limit) return eInvalidSize;
    *end = value;
    return sOk;
  }
  if (value > in.left()) return eInvalidSize;
  *end = in.position + value;
  return sOk;
}

result_t BinarySerializer::StoreObject(SerializationContext& base_context, const MetaInfo* type,
                                       const void* object, uint32_t kind, uint32_t* count) {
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
  if (const result_t r = ReadPrefix(context, &end); ZYN_FAILED(r)) return r;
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

result_t BinarySerializer::StoreArray(SerializationContext& base_context, const char* /*name*/,
                                      uint32_t /*typeCode*/, const void* container, const MetaInfoField* field) {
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

result_t BinarySerializer::RestoreArray(SerializationContext& base_context, const char* /*name*/,
                                        uint32_t /*typeCode*/, void** container, const MetaInfoField* field) {
  Context& context = BinaryContext(base_context);
  InputBuffer& in = *context.input;
  const ElementAccessor* accessor = nullptr;
  if (const result_t r = GetArrayAccessor(*field, &accessor); ZYN_FAILED(r)) return r;
  uint64_t wide_count = 0;
  if (const result_t r = in.ReadVarint64(&wide_count); ZYN_FAILED(r)) return r;
  const auto count = static_cast<uint32_t>(wide_count);
  // Every item takes at least one byte: a larger count cannot be honest, and
  // nothing is allocated for it.
  if (count > in.left()) return eInvalidSize;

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
        if (const result_t r = ReadPrefix(context, &end); ZYN_FAILED(r)) return InsideValue(r);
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

// Plain basic members go straight between the member and the stream; the
// bytes and results are those of the serializer base's walk for them.
result_t BinarySerializer::StoreField(SerializationContext& base_context, const void* object,
                                      const MetaInfoField* field) {
  const void* member = static_cast<const uint8_t*>(object) + field->offset;
  if (const uint32_t kind = DirectKind(*field); kind != 0) {
    Context& context = BinaryContext(base_context);
    return WriteDirect(*context.output, kind, member, (context.mode & kStrm) != 0);
  }
  uint32_t object_kind = 0;
  if (const MetaInfo* record = DirectObject(*field, &object_kind)) {
    uint32_t count = 0;
    return StoreObject(base_context, record, member, object_kind, &count);
  }
  return SerializerBase::StoreField(base_context, object, field);
}

result_t BinarySerializer::RestoreField(SerializationContext& base_context, void* object,
                                        const MetaInfoField* field) {
  void* member = static_cast<uint8_t*>(object) + field->offset;
  if (const uint32_t kind = DirectKind(*field); kind != 0) {
    Context& context = BinaryContext(base_context);
    return ReadDirect(*context.input, kind, member, (context.mode & kStrm) != 0);
  }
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
  const bool versioned =
      (field->flags & field_flags::kVersionedSerializer) != 0 && serializer->GetVersion() > 1;
  const result_t r = versioned ? serializer->StoreBinary(m_locator.get(), member, &bytes)
                               : serializer->StoreBinary(member, &bytes);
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


// ---------------------------------------------------------------------------
// Compiled plans.
//
// A record whose members all go straight between memory and the stream
// (DirectKind) or are embedded or nested records of the same sort
// (DirectObject) is compiled into a list of steps. Executing the plan makes
// the same writes and reads, in the same order and with the same sizes, as
// the walk through StoreObject/StoreField and RestoreObject/RestoreFields
// does for such a record, and reports a failing member the same way, so the
// bytes, results, buffer growth and error records do not change. Anything
// else (companions, pointers, arrays, variants, custom values, unknown
// nested records, deep nesting) leaves the record to the walk.

namespace {

// A field record as a plan's compiler read it: its 64 bytes where they were
// read (type, flags and offset, value serializer, extension) and 0 in the
// others (the padding after the type, the name, the size, the storage
// argument, the reserved word), which kRecordMask leaves out.
struct alignas(64) FieldRecordBytes {
  uint8_t bytes[64];
};
static_assert(sizeof(MetaInfoField) == 64 && offsetof(MetaInfoField, type) == 0 &&
              offsetof(MetaInfoField, flags) == 16 && offsetof(MetaInfoField, offset) == 20 &&
              offsetof(MetaInfoField, valueSerializer) == 32 && offsetof(MetaInfoField, extension) == 48);
// The bytes read, one bit per byte: 0-3, 16-23, 32-39, 48-55.
constexpr uint64_t kRecordMask = 0x00FF00FF00FF000Full;

// What the compiler reads of `field`.
FieldRecordBytes ReadBytes(const MetaInfoField& field) noexcept {
  FieldRecordBytes read{};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&field);
  for (size_t i = 0; i < 64; ++i) {
    if (((kRecordMask >> i) & 1) != 0) read.bytes[i] = bytes[i];
  }
  return read;
}

// Compares n field records in order with what a plan read of them, and
// stops at the first that differs: a record is read only when the one
// before it matched, so it is never past the end of the current table. One
// masked compare of the whole record where the processor has 64-byte
// vectors, else the four words that hold what was read.
bool SameRecordsByWords(const MetaInfoField* f, const FieldRecordBytes* want, size_t n) noexcept;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZYN_X86_VECTORS 1
__attribute__((target("avx512f,avx512bw"))) bool SameRecordsAvx512(const MetaInfoField* f,
                                                                   const FieldRecordBytes* want, size_t n) noexcept;
const bool g_avx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bw") != 0;
}();
// Byte permutes across a whole 64-byte vector as well: small images are
// filled in and read back in a few vector moves.
const bool g_vbmi = g_avx512 && __builtin_cpu_supports("avx512vbmi") != 0;
#endif
// Test hook: off, the word-by-word forms run on any processor.
std::atomic<bool> g_vectors{true};

bool UseAvx512() noexcept {
#if ZYN_X86_VECTORS
  return g_avx512 && g_vectors.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

inline bool SameRecords(const MetaInfoField* f, const FieldRecordBytes* want, size_t n) noexcept {
#if ZYN_X86_VECTORS
  if (UseAvx512()) return SameRecordsAvx512(f, want, n);
#endif
  return SameRecordsByWords(f, want, n);
}

}  // namespace

// The stream of a record of fixed size (no varints, no lengths) in one
// mode: its constant bytes (header, "unique_id", prefixes) and where the
// members' bytes go. Writing fills the constant bytes in and copies the
// members; reading a stream that holds exactly these constant bytes (and
// nothing after them) copies the members back, which is all the walk does
// with such a stream.
struct BinarySerializer::PlanImage {
  struct Segment {
    uint32_t source;  // offset in the object
    uint32_t target;  // offset in the stream
    uint32_t count;
    bool bools;       // written as 0 or 1, read back as not-zero
  };
  uint32_t mode = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> constant;  // per byte of `bytes`: 0xFF for a constant byte, 0 in a member
  std::vector<Segment> segments;
  std::vector<uint32_t> end_offsets;  // prefixes holding an end offset (moved by the start position)
  // A reader in `mode` reads these bytes from the stream's start (the
  // "strm" reader expects no header, so its streams are not the image).
  bool readable = false;

  // The same as 64-byte vectors, when the processor permutes bytes across
  // them and the image and the object bytes it copies fit 64 bytes (one bit
  // per byte in the masks).
  bool vector = false;
  uint64_t stream_mask = 0;       // the image's bytes
  uint64_t member_mask = 0;       // its bytes that hold an object byte
  uint64_t stream_bools = 0;      // its bytes that hold a boolean
  uint64_t object_mask = 0;       // the object bytes it copies
  // The object bytes whose last member in the table (members may share
  // bytes; the last one read is the one they keep) is a boolean.
  uint64_t object_bools = 0;
  alignas(64) uint8_t constant_bytes[64] = {};
  alignas(64) uint8_t to_stream[64] = {};  // per stream byte: the object byte it holds
  alignas(64) uint8_t to_object[64] = {};  // per object byte: the stream byte it comes from
};

struct BinarySerializer::Plan {
  // kBytes: one-byte members copied as they are; kBools: booleans written as
  // 0 or 1; both for `count` members adjacent in memory and in the table.
  enum class Op : uint8_t { kBytes, kBools, kValue, kObject };
  struct Step {
    Op op;
    uint32_t kind;    // kValue: the value kind; kObject: the object kind
    uint32_t offset;  // of the member in the object
    uint32_t count;   // kBytes, kBools: members
    const MetaInfoField* field;  // the (first) member's record
    const Plan* nested;          // kObject
  };
  static constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

  using Image = PlanImage;
  static constexpr size_t kImageSlots = 4;

  // What the plan was compiled from: the words of the record and of each
  // field record the compiler read, in its order (up to the end record, or
  // up to the member that sent the record to the walk), and the words of
  // each extended descriptor with the nested record it named. A description
  // built at run time may later be replaced at the same address by another;
  // the plan is used only while the description still reads the same
  // (Matches), so it never runs for a record it was not compiled from.
  using RecordBytes = FieldRecordBytes;
  struct Link {
    const MetaInfoFieldExt* ext;  // of a field whose extended descriptor is in force
    uint32_t flags;
    const MetaInfo* const* variable;
    const MetaInfo* record;  // *variable when the variable is set
    const Plan* nested;      // the plan compiled for `record`, if any
  };

  const MetaInfo* type = nullptr;
  types::serid_t serid = 0;
  const MetaInfoField* fields = nullptr;
  // The field records read before the end record (or up to the member that
  // sent the record to the walk).
  std::vector<RecordBytes> table;
  bool ends = false;  // the end record follows them
  std::vector<Link> links;
  // The record needs the walk (the plan holds only what tells so).
  bool walk = false;
  std::vector<Step> steps;
  std::vector<std::unique_ptr<Plan>> nested;
  bool fixed = true;  // every member has a size of its own (the record may have an image)
  // Images by mode, entered under the cache's lock and published by the slot.
  mutable std::array<std::atomic<const Image*>, kImageSlots> images{};
  mutable std::vector<std::unique_ptr<Image>> owned_images;
  // The most bytes the object writes (prefixes included), or kUnbounded
  // when a member has a length of its own.
  uint32_t bound = 0;
  uint8_t id[binary::kMaxVarint32Bytes] = {};  // the "unique_id" as written
  uint32_t id_length = 0;
  // Everything the comparison below reads (of this plan and its nested
  // ones) lay in read-only parts of loaded modules when the plan was
  // compiled, and no module had been unloaded before: while none has been
  // since, the description there cannot have changed and needs no reading.
  // Descriptions built at run time (heap, stack, writable data) are always
  // compared.
  bool sealed = false;
  uint64_t sealed_unloads = 0;

  // Whether `record` (at the plan's address) is still the description the
  // plan was compiled from: every word the compiler read reads the same.
  // Each field record is read only after the one before it matched (so the
  // table has not ended there), each extended descriptor only after every
  // field record matched, each nested record only after its variable did:
  // the comparison reads only memory the current description leads to.
  bool Matches(const MetaInfo* record) const noexcept {
    if (sealed && win::ModuleUnloadCount() == sealed_unloads) return true;
    if (record->serid != serid || record->fields != fields) return false;
    if (!SameRecords(record->fields, table.data(), table.size())) return false;
    if (ends && !IsEndRecord(record->fields[table.size()])) return false;
    for (const Link& link : links) {
      if (link.ext->flags != link.flags || link.ext->metaInfo != link.variable) return false;
      if (link.variable != nullptr && *link.variable != link.record) return false;
      if (link.nested != nullptr && !link.nested->Matches(link.record)) return false;
    }
    return true;
  }
};

// The plans of one serializer by record address. Several descriptions may
// have used one address; each has its own entry (at most kPerRecord), and
// an entry is taken only when its plan Matches the description there now.
// Entries are never replaced or freed while the serializer lives (a thread
// may be running the plan), so the table bounds what is kept: a description
// that finds no room takes the walk and is not compiled.
class BinarySerializer::PlanCache {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kPerRecord = 4;

  enum class Lookup { kFound, kNotFound, kNoRoom };

  // The plan compiled from the description at `type` (it may be a walk
  // plan) in *plan: kFound; kNotFound when none matches and there is room
  // for one; kNoRoom when there is none.
  Lookup Find(const MetaInfo* type, const Plan** plan) const noexcept {
    size_t same = 0;
    for (size_t i = 0, slot = Hash(type); i < kSlots; ++i, slot = (slot + 1) % kSlots) {
      const MetaInfo* key = m_slots[slot].key.load(std::memory_order_acquire);
      if (key == nullptr) return same < kPerRecord ? Lookup::kNotFound : Lookup::kNoRoom;
      if (key == type) {
        if (m_slots[slot].plan->Matches(type)) {
          *plan = m_slots[slot].plan;
          return Lookup::kFound;
        }
        ++same;
      }
    }
    return Lookup::kNoRoom;
  }

  // The plan in the slot where a record's search starts, when it was
  // compiled from the description at `type` (the common case, without the
  // search's loop); null otherwise (Find tells).
  const Plan* Probe(const MetaInfo* type) const noexcept {
    const Slot& slot = m_slots[Hash(type)];
    if (slot.key.load(std::memory_order_acquire) != type) return nullptr;
    return slot.plan->Matches(type) ? slot.plan : nullptr;
  }

  // The image of a fixed plan in `mode` (made here under the lock unless
  // another thread made it first); null when the plan's slots are taken.
  const Plan::Image* EnterImage(const Plan& plan, uint32_t mode);

  // Enters the plan compiled from the description at `type` unless another
  // thread entered a matching one first; gives the entered plan, or null
  // when there is no room (the plan is dropped: the record takes the walk).
  const Plan* Enter(const MetaInfo* type, std::unique_ptr<Plan> plan) {
    std::lock_guard lock(m_mutex);
    size_t same = 0;
    for (size_t i = 0, slot = Hash(type); i < kSlots; ++i, slot = (slot + 1) % kSlots) {
      Slot& entry = m_slots[slot];
      const MetaInfo* key = entry.key.load(std::memory_order_relaxed);
      if (key == type) {
        if (entry.plan->Matches(type)) return entry.plan;
        ++same;
        continue;
      }
      if (key != nullptr) continue;
      if (same >= kPerRecord) return nullptr;
      entry.plan = plan.get();
      m_owned.push_back(std::move(plan));
      entry.key.store(type, std::memory_order_release);  // publishes the plan
      return entry.plan;
    }
    return nullptr;
  }

 private:
  struct Slot {
    std::atomic<const MetaInfo*> key{nullptr};
    const Plan* plan = nullptr;  // written before the key is published, never after
  };
  static size_t Hash(const MetaInfo* type) noexcept {
    return (reinterpret_cast<uintptr_t>(type) >> 4) % kSlots;
  }

  std::array<Slot, kSlots> m_slots{};
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Plan>> m_owned;
};

namespace {

bool SameRecordsByWords(const MetaInfoField* f, const FieldRecordBytes* want, size_t n) noexcept {
  const auto word = [](const void* p, size_t at) {
    uint64_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(p) + at, sizeof w);
    return w;
  };
  for (size_t i = 0; i < n; ++i, ++f) {
    const uint8_t* w = want[i].bytes;
    const uint64_t differs = (static_cast<uint32_t>(word(f, 0)) ^ word(w, 0)) | (word(f, 16) ^ word(w, 16)) |
                             (word(f, 32) ^ word(w, 32)) | (word(f, 48) ^ word(w, 48));
    if (differs != 0) return false;
  }
  return true;
}

#if ZYN_X86_VECTORS
__attribute__((target("avx512f,avx512bw"))) bool SameRecordsAvx512(const MetaInfoField* f,
                                                                   const FieldRecordBytes* want, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i, ++f) {
    const __m512i differs = _mm512_xor_si512(_mm512_loadu_si512(f), _mm512_load_si512(want[i].bytes));
    if (_mm512_mask_test_epi8_mask(kRecordMask, differs, differs) != 0) return false;
  }
  return true;
}
#endif

// Kinds written and read as one byte exactly as the member holds it.
constexpr bool IsByteCopyKind(uint32_t kind) noexcept {
  return kind == ser_kind::kUInt8 || kind == ser_kind::kInt8;
}

// A 16-bit kind: two bytes little-endian, the member's own bytes on this
// machine.
constexpr bool IsFixedWord(uint32_t kind) noexcept {
  return (kind == ser_kind::kUInt16 || kind == ser_kind::kInt16) && std::endian::native == std::endian::little;
}

// The most bytes WriteDirect writes for a value of `kind`.
constexpr uint32_t MostBytes(uint32_t kind) noexcept {
  switch (kind) {
    case ser_kind::kBool:
    case ser_kind::kUInt8:
    case ser_kind::kInt8:
      return 1;
    case ser_kind::kUInt16:
    case ser_kind::kInt16:
      return 2;
    case ser_kind::kUInt32:
    case ser_kind::kInt32:
      return binary::kMaxVarint32Bytes;
    case ser_kind::kUInt64:
    case ser_kind::kInt64:
    case ser_kind::kDouble:
    case ser_kind::kDateTime:
      return binary::kMaxVarint64Bytes;
    default:
      return BinarySerializer::Plan::kUnbounded;
  }
}

// The header WriteHeader writes for `mode`, its length in *length.
void HeaderBytes(uint32_t mode, uint8_t* out, uint32_t* length) noexcept {
  if ((mode & kStrm) != 0) {
    OutputBuffer::StoreU32(out, binary::kStrmMagic);
    OutputBuffer::StoreU32(out + 4, binary::kStrmVersion);
    OutputBuffer::StoreU32(out + 8, ~mode & 3u);
    *length = 12;
  } else if ((mode & IBinarySerializer::SerMode_NoHeader) != 0) {
    *length = 0;
  } else {
    out[0] = static_cast<uint8_t>(binary::kHeaderVersion);
    out[1] = static_cast<uint8_t>(binary::kHeaderVersion >> 8);
    out[2] = static_cast<uint8_t>(mode);
    out[3] = static_cast<uint8_t>(mode >> 8);
    *length = 4;
  }
}

// Writes the object of a bounded plan into room known to hold it; gives the
// position after it. `stream` is the first byte of the stream (for end
// offsets).
uint8_t* WriteBounded(const BinarySerializer::Plan& plan, const uint8_t* object, uint8_t* p, const uint8_t* stream,
                      uint32_t mode, uint32_t kind) noexcept {
  using Op = BinarySerializer::Plan::Op;
  const bool prefix = HasPrefix(mode, kind);
  uint8_t* const start = p;
  if (prefix) p += 4;
  for (const BinarySerializer::Plan::Step& step : plan.steps) {
    const uint8_t* member = object + step.offset;
    switch (step.op) {
      case Op::kBytes:
        std::memcpy(p, member, step.count);
        p += step.count;
        break;
      case Op::kBools:
        for (uint32_t i = 0; i < step.count; ++i) *p++ = member[i] != 0 ? 1 : 0;
        break;
      case Op::kValue:
        switch (step.kind) {
          case ser_kind::kUInt16:
          case ser_kind::kInt16:
          {
            uint16_t v;
            std::memcpy(&v, member, sizeof v);
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
            p += 2;
            break;
          }
          case ser_kind::kUInt32:
          case ser_kind::kInt32: {
            uint32_t v;
            std::memcpy(&v, member, sizeof v);
            p += binary::EncodeVarint(v, p);
            break;
          }
          default: {  // the 64-bit kinds (the only others a bounded plan holds)
            uint64_t v;
            std::memcpy(&v, member, sizeof v);
            p += binary::EncodeVarint(v, p);
            break;
          }
        }
        break;
      case Op::kObject:
        p = WriteBounded(*step.nested, member, p, stream, mode, step.kind);
        break;
    }
  }
  if (prefix) {
    const auto value = static_cast<uint32_t>((mode & kEndOffsets) != 0 ? p - stream : p - start - 4);
    OutputBuffer::StoreU32(start, value);
  }
  return p;
}

}  // namespace

// Compiles the plan of `type` at nesting level `level`; a walk plan (with
// what it read up to the member that needs the walk) when the record is not
// for a plan.
std::unique_ptr<BinarySerializer::Plan> BinarySerializer::CompilePlan(const MetaInfo* type, uint32_t level) {
  auto plan = std::make_unique<Plan>();
  plan->type = type;
  plan->serid = type->serid;
  plan->fields = type->fields;
  // The walk refuses an object at kMaxNesting levels; such a record stays
  // with it (a record that contains itself among them).
  if (type->fields == nullptr || level + 1 >= SerializerBase::kMaxNesting) {
    plan->walk = true;
    return plan;
  }
  for (const MetaInfoField* f = type->fields;; ++f) {
    if (IsEndRecord(*f)) {
      plan->ends = true;
      break;
    }
    plan->table.push_back(ReadBytes(*f));
    Plan::Link* link = nullptr;
    if (const MetaInfoFieldExt* ext = ExtendedDescriptor(*f)) {
      link = &plan->links.emplace_back(
          Plan::Link{ext, ext->flags, ext->metaInfo, ext->metaInfo != nullptr ? *ext->metaInfo : nullptr, nullptr});
    }
    const uint32_t offset = f->offset;
    if (const uint32_t kind = DirectKind(*f); kind != 0) {
      const uint32_t most = MostBytes(kind);
      plan->bound = most == Plan::kUnbounded || plan->bound == Plan::kUnbounded ? Plan::kUnbounded
                                                                               : plan->bound + most;
      const bool bytes = IsByteCopyKind(kind);
      if (!bytes && kind != ser_kind::kBool && !(IsFixedWord(kind))) plan->fixed = false;
      if (bytes || kind == ser_kind::kBool) {
        const Plan::Op op = bytes ? Plan::Op::kBytes : Plan::Op::kBools;
        if (!plan->steps.empty()) {
          Plan::Step& last = plan->steps.back();
          if (last.op == op && last.offset + last.count == offset) {
            ++last.count;
            continue;
          }
        }
        plan->steps.push_back({op, kind, offset, 1, f, nullptr});
      } else {
        plan->steps.push_back({Plan::Op::kValue, kind, offset, 0, f, nullptr});
      }
      continue;
    }
    uint32_t object_kind = 0;
    const MetaInfo* record = DirectObject(*f, &object_kind);
    if (record == nullptr) {
      plan->walk = true;
      return plan;
    }
    auto nested = CompilePlan(record, level + 1);
    if (link != nullptr) link->nested = nested.get();
    const bool walk = nested->walk;
    if (!nested->fixed) plan->fixed = false;
    plan->bound = nested->bound == Plan::kUnbounded || plan->bound == Plan::kUnbounded ? Plan::kUnbounded
                                                                                       : plan->bound + 4 + nested->bound;
    plan->steps.push_back({Plan::Op::kObject, object_kind, offset, 0, f, nested.get()});
    plan->nested.push_back(std::move(nested));
    if (walk) {
      plan->walk = true;
      return plan;
    }
  }
  if (plan->bound != Plan::kUnbounded && plan->bound > 0x10000u) plan->bound = Plan::kUnbounded;
  plan->id_length = binary::EncodeVarint(static_cast<uint32_t>(type->serid), plan->id);
  return plan;
}

namespace {

// Lays out the object of a fixed plan at `position` of the image: prefix,
// constant parts, segments. Gives the position after it.
uint32_t LayOut(const BinarySerializer::Plan& plan, uint32_t source, uint32_t position, uint32_t kind,
                BinarySerializer::Plan::Image& image) {
  using Op = BinarySerializer::Plan::Op;
  const bool prefix = HasPrefix(image.mode, kind);
  const uint32_t start = position;
  if (prefix) position += 4;
  for (const BinarySerializer::Plan::Step& step : plan.steps) {
    switch (step.op) {
      case Op::kBytes:
      case Op::kBools:
        image.segments.push_back({source + step.offset, position, step.count, step.op == Op::kBools});
        position += step.count;
        break;
      case Op::kValue:  // a 16-bit word: its two bytes
        image.segments.push_back({source + step.offset, position, 2, false});
        position += 2;
        break;
      case Op::kObject:
        position = LayOut(*step.nested, source + step.offset, position, step.kind, image);
        break;
    }
  }
  if (prefix) {
    image.bytes.resize(std::max<size_t>(image.bytes.size(), position));
    const bool end_offset = (image.mode & kEndOffsets) != 0;
    OutputBuffer::StoreU32(image.bytes.data() + start, end_offset ? position : position - start - 4);
    if (end_offset) image.end_offsets.push_back(start);
  }
  return position;
}

// Moves n bytes from `source` to `target` (which do not overlap) in a few
// moves of one width, the last one overlapping the one before it; with
// kBools every byte is written as 1 when it is not 0 (eight at a time: a
// byte's low seven bits carried into its top bit, or'ed with the top bit
// itself). The images of small records are a few dozen bytes: loops and
// library calls would cost more than the moves.
template <bool kBools>
inline void CopyRun(uint8_t* target, const uint8_t* source, uint32_t n) noexcept {
  const auto move = [target, source](uint32_t at, auto width) {
    decltype(width) word;
    std::memcpy(&word, source + at, sizeof word);
    if constexpr (kBools) {
      constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
      constexpr uint64_t kHigh = 0x8080808080808080ull;
      const uint64_t wide = word;
      word = static_cast<decltype(width)>(((((wide & kLow) + kLow) | wide) & kHigh) >> 7);
    }
    std::memcpy(target + at, &word, sizeof word);
  };
  if (n >= 8) {
    for (uint32_t i = 0; i + 8 < n; i += 8) move(i, uint64_t{});
    move(n - 8, uint64_t{});
  } else if (n >= 4) {
    move(0, uint32_t{});
    move(n - 4, uint32_t{});
  } else if (n >= 2) {
    move(0, uint16_t{});
    move(n - 2, uint16_t{});
  } else if (n == 1) {
    move(0, uint8_t{});
  }
}

// Whether the n bytes at `stream` equal `bytes` wherever `mask` is 0xFF, in
// word-sized compares (the last one overlapping) as CopyRun moves.
inline bool SameConstants(const uint8_t* stream, const uint8_t* bytes, const uint8_t* mask, uint32_t n) noexcept {
  const auto differs = [&](uint32_t at) {
    uint64_t a, b, m;
    std::memcpy(&a, stream + at, 8);
    std::memcpy(&b, bytes + at, 8);
    std::memcpy(&m, mask + at, 8);
    return (a ^ b) & m;
  };
  if (n < 8) {
    uint32_t diff = 0;
    for (uint32_t i = 0; i < n; ++i) diff |= (stream[i] ^ bytes[i]) & mask[i];
    return diff == 0;
  }
  uint64_t diff = 0;
  for (uint32_t i = 0; i + 8 < n; i += 8) diff |= differs(i);
  return (diff | differs(n - 8)) == 0;
}

// The vector form of an image whose bytes and object bytes fit 64 bytes.
void LayOutVector(BinarySerializer::PlanImage& image) {
#if ZYN_X86_VECTORS
  const auto length = static_cast<uint32_t>(image.bytes.size());
  uint32_t extent = 0;
  for (const auto& segment : image.segments) extent = std::max(extent, segment.source + segment.count);
  if (!g_vbmi || length > 64 || extent > 64) return;
  image.stream_mask = length == 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
  std::copy(image.bytes.begin(), image.bytes.end(), image.constant_bytes);
  for (const auto& segment : image.segments) {
    for (uint32_t k = 0; k < segment.count; ++k) {
      const uint32_t at = segment.target + k;
      const uint32_t from = segment.source + k;
      image.to_stream[at] = static_cast<uint8_t>(from);
      image.to_object[from] = static_cast<uint8_t>(at);  // the last member's byte
      image.member_mask |= uint64_t{1} << at;
      image.object_mask |= uint64_t{1} << from;
      if (segment.bools) {
        image.stream_bools |= uint64_t{1} << at;
        image.object_bools |= uint64_t{1} << from;
      } else {
        image.object_bools &= ~(uint64_t{1} << from);
      }
    }
  }
  image.vector = true;
#else
  (void)image;
#endif
}

#if ZYN_X86_VECTORS
// Writes the image's bytes at `p`: the object's bytes (booleans as 0 or 1)
// moved to their places, the constant bytes around them. Reads only the
// object bytes the image copies and writes only the image's bytes.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void FillVector(const BinarySerializer::PlanImage& image,
                                                                        const void* object, uint8_t* p) noexcept {
  const __m512i members = _mm512_maskz_loadu_epi8(image.object_mask, object);
  __m512i stream = _mm512_mask_permutexvar_epi8(_mm512_load_si512(image.constant_bytes), image.member_mask,
                                                _mm512_load_si512(image.to_stream), members);
  stream = _mm512_mask_min_epu8(stream, image.stream_bools, stream, _mm512_set1_epi8(1));
  _mm512_mask_storeu_epi8(p, image.stream_mask, stream);
}

// Reads the object's bytes back from a stream of the image's length when
// its constant bytes are the image's (booleans as not-zero); false, and
// nothing written, otherwise.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool ReadVector(const BinarySerializer::PlanImage& image,
                                                                        const uint8_t* stream, void* object) noexcept {
  const __m512i bytes = _mm512_maskz_loadu_epi8(image.stream_mask, stream);
  const __mmask64 constant = image.stream_mask & ~image.member_mask;
  if (_mm512_mask_cmpneq_epi8_mask(constant, bytes, _mm512_load_si512(image.constant_bytes)) != 0) return false;
  __m512i members = _mm512_maskz_permutexvar_epi8(image.object_mask, _mm512_load_si512(image.to_object), bytes);
  members = _mm512_mask_min_epu8(members, image.object_bools, members, _mm512_set1_epi8(1));
  _mm512_mask_storeu_epi8(object, image.object_mask, members);
  return true;
}
#endif

// Merges segments that continue each other (same form, adjacent on both sides).
void MergeSegments(BinarySerializer::Plan::Image& image) {
  auto& segments = image.segments;
  size_t kept = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (kept != 0) {
      auto& last = segments[kept - 1];
      if (last.bools == segments[i].bools && last.source + last.count == segments[i].source &&
          last.target + last.count == segments[i].target) {
        last.count += segments[i].count;
        continue;
      }
    }
    segments[kept++] = segments[i];
  }
  segments.resize(kept);
}

}  // namespace

const BinarySerializer::Plan::Image* BinarySerializer::PlanCache::EnterImage(const Plan& plan, uint32_t mode) {
  std::lock_guard lock(m_mutex);
  for (auto& slot : plan.images) {
    const Plan::Image* image = slot.load(std::memory_order_relaxed);
    if (image != nullptr && image->mode == mode) return image;
    if (image != nullptr) continue;
    auto made = std::make_unique<Plan::Image>();
    made->mode = mode;
    uint8_t header[12];
    uint32_t header_length = 0;
    HeaderBytes(mode, header, &header_length);
    made->bytes.assign(header, header + header_length);
    made->bytes.insert(made->bytes.end(), plan.id, plan.id + plan.id_length);
    const auto end = LayOut(plan, 0, static_cast<uint32_t>(made->bytes.size()), object_kind::kTopLevel, *made);
    made->bytes.resize(end);
    MergeSegments(*made);
    made->constant.assign(end, 0xFF);
    for (const Plan::Image::Segment& segment : made->segments) {
      std::fill_n(made->constant.begin() + segment.target, segment.count, uint8_t{0});
    }
    made->readable = (mode & kStrm) == 0;
    LayOutVector(*made);
    image = made.get();
    plan.owned_images.push_back(std::move(made));
    slot.store(image, std::memory_order_release);
    return image;
  }
  return nullptr;
}

bool BinarySerializer::WriteImage(const Plan& plan, uint32_t mode, const void* object, OutputBuffer& out) {
  if (out.failure != sOk || out.counting()) return false;
  const uint32_t length = FillImage(plan, mode, object, out.data + out.size, out.capacity - out.size, out.size);
  out.size += length;
  return length != 0;
}

// A few bytes per call: the vector forms of the copy loops would cost more
// in their set-up than they save.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
uint32_t BinarySerializer::FillImage(const Plan& plan, uint32_t mode, const void* object, uint8_t* p, uint32_t room,
                                     uint32_t start) {
  // No room at all (measuring): no image is made for it.
  if (!plan.fixed || room == 0) return 0;
  const Plan::Image* image = ImageOf(plan, mode);
  if (image == nullptr) return 0;
  const auto length = static_cast<uint32_t>(image->bytes.size());
  if (length > room) return 0;
#if ZYN_X86_VECTORS
  if (image->vector && g_vectors.load(std::memory_order_relaxed)) {
    FillVector(*image, object, p);
  } else
#endif
  {
    CopyRun<false>(p, image->bytes.data(), length);
    const auto* base = static_cast<const uint8_t*>(object);
    for (const Plan::Image::Segment& segment : image->segments) {
      if (segment.bools) {
        CopyRun<true>(p + segment.target, base + segment.source, segment.count);
      } else {
        CopyRun<false>(p + segment.target, base + segment.source, segment.count);
      }
    }
  }
  if (start != 0) {
    for (const uint32_t at : image->end_offsets) {
      OutputBuffer::StoreU32(p + at, binary::InputBuffer::LoadU32(p + at) + start);
    }
  }
  return length;
}

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
bool BinarySerializer::ReadImage(const Plan& plan, uint32_t mode, void* object, InputBuffer& in) {
  // End offsets in the image count from the stream's first byte.
  if (!plan.fixed || in.position != 0) return false;
  const Plan::Image* image = ImageOf(plan, mode);
  if (image == nullptr || !image->readable) return false;
  const auto length = static_cast<uint32_t>(image->bytes.size());
  // Exactly the image: a longer stream, or one that differs in a header,
  // "unique_id" or prefix byte, is the walk's to read (and to refuse).
  if (in.limit != length) return false;
#if ZYN_X86_VECTORS
  if (image->vector && g_vectors.load(std::memory_order_relaxed)) {
    if (!ReadVector(*image, in.data, object)) return false;
    in.position = length;
    return true;
  }
#endif
  if (!SameConstants(in.data, image->bytes.data(), image->constant.data(), length)) return false;
  auto* base = static_cast<uint8_t*>(object);
  for (const Plan::Image::Segment& segment : image->segments) {
    if (segment.bools) {
      CopyRun<true>(base + segment.source, in.data + segment.target, segment.count);
    } else {
      CopyRun<false>(base + segment.source, in.data + segment.target, segment.count);
    }
  }
  in.position = length;
  return true;
}

const BinarySerializer::PlanImage* BinarySerializer::ImageOf(const Plan& plan, uint32_t mode) {
  // Most records are written in one mode: its image is the first.
  const Plan::Image* first = plan.images[0].load(std::memory_order_acquire);
  return first != nullptr && first->mode == mode ? first : OtherImage(plan, mode);
}

[[gnu::noinline]] const BinarySerializer::PlanImage* BinarySerializer::OtherImage(const Plan& plan,
                                                                                   uint32_t mode) {
  for (const auto& slot : plan.images) {
    const Plan::Image* image = slot.load(std::memory_order_acquire);
    if (image == nullptr) break;
    if (image->mode == mode) return image;
  }
  return m_plans->EnterImage(plan, mode);
}

const BinarySerializer::Plan* BinarySerializer::PlanOf(const MetaInfo* type) {
  // The test hook that sends every member through the walk sends every
  // record there too; so does a serializer that cannot resolve types (the
  // walk answers eNotInitialized).
  if (type == nullptr || type->fields == nullptr || !g_direct_members.load(std::memory_order_relaxed) ||
      !HasMetaInfoSource()) {
    return nullptr;
  }
  const Plan* plan = m_plans->Probe(type);
  if (plan == nullptr) plan = FindPlan(type);
  return plan != nullptr && !plan->walk ? plan : nullptr;
}

namespace {

// Whether every byte Plan::Matches reads for `plan` lies in read-only parts
// of loaded modules: the record, its field records up to the end record (or
// the last one read), each extended descriptor with its record variable,
// and so on for the nested plans.
bool IsSealed(const BinarySerializer::Plan& plan) noexcept {
  if (!win::InReadOnlyModuleImage(plan.type, sizeof(MetaInfo))) return false;
  const size_t records = plan.table.size() + (plan.ends ? 1 : 0);
  if (records > 0 && !win::InReadOnlyModuleImage(plan.fields, records * sizeof(MetaInfoField))) return false;
  for (const BinarySerializer::Plan::Link& link : plan.links) {
    if (!win::InReadOnlyModuleImage(link.ext, sizeof(MetaInfoFieldExt))) return false;
    if (link.variable != nullptr && !win::InReadOnlyModuleImage(link.variable, sizeof *link.variable)) return false;
    if (link.nested != nullptr && !IsSealed(*link.nested)) return false;
  }
  return true;
}

}  // namespace

[[gnu::noinline]] const BinarySerializer::Plan* BinarySerializer::FindPlan(const MetaInfo* type) {
  const Plan* plan = nullptr;
  switch (m_plans->Find(type, &plan)) {
    case PlanCache::Lookup::kFound:
      return plan;
    case PlanCache::Lookup::kNotFound: {
      // Counted before the description is read: an unload while it is
      // being compiled leaves the plan compared on every use.
      const uint64_t unloads = win::ModuleUnloadCount();
      std::unique_ptr<Plan> compiled = CompilePlan(type, 0);
      if (IsSealed(*compiled)) {
        compiled->sealed = true;
        compiled->sealed_unloads = unloads;
      }
      return m_plans->Enter(type, std::move(compiled));
    }
    case PlanCache::Lookup::kNoRoom:
      break;
  }
  return nullptr;
}

void BinarySerializer::ReportPlanError(Context& context, const Plan& plan, const MetaInfoField* field,
                                       result_t result) {
  if (context.errors == nullptr) return;
  // The context the walk reports from: the object's own level, no array item.
  Context level;
  level.type = plan.type;
  level.field = field;
  level.errors = context.errors;
  level.mode = context.mode;
  level.recordFailed = context.recordFailed;
  (void)ReportError(level, plan.type, field, result);
}

result_t BinarySerializer::StorePlanned(Context& context, const Plan& plan, const void* object) {
  OutputBuffer& out = *context.output;
  uint8_t header[12];
  uint32_t header_length = 0;
  HeaderBytes(context.mode, header, &header_length);
  // Room for all of it: header, "unique_id" and object in one pass, without
  // a check per byte.
  if (plan.bound != Plan::kUnbounded && out.failure == sOk && !out.counting() &&
      uint64_t{header_length} + plan.id_length + 4 + plan.bound <= out.capacity - out.size) {
    uint8_t* p = out.data + out.size;
    std::memcpy(p, header, header_length);
    std::memcpy(p + header_length, plan.id, plan.id_length);
    p = WriteBounded(plan, static_cast<const uint8_t*>(object), p + header_length + plan.id_length, out.data,
                     context.mode, object_kind::kTopLevel);
    out.size = static_cast<uint32_t>(p - out.data);
    return sOk;
  }
  // Otherwise write by write, as the walk does (growing, counting, failing
  // at the same member). The header and the "unique_id" are not checked
  // here: the call folds a failed one into its result.
  binary::WriteHeader(out, context.mode);
  (void)out.Write(plan.id, plan.id_length);
  return StorePlanObject(context, plan, object, object_kind::kTopLevel);
}

result_t BinarySerializer::StorePlanObject(Context& context, const Plan& plan, const void* object, uint32_t kind) {
  OutputBuffer& out = *context.output;
  const bool prefix = HasPrefix(context.mode, kind);
  const bool strm = (context.mode & kStrm) != 0;
  const uint32_t start = out.size;
  uint32_t body_start = 0;
  if (prefix) {
    if (const result_t r = out.WriteU32(0); ZYN_FAILED(r)) return r;
    body_start = out.size;
  }
  const auto* base = static_cast<const uint8_t*>(object);
  for (const Plan::Step& step : plan.steps) {
    const uint8_t* member = base + step.offset;
    result_t r = sOk;
    const MetaInfoField* field = step.field;
    switch (step.op) {
      case Plan::Op::kBytes:
        if (out.failure == sOk && !out.counting() && step.count <= out.capacity - out.size) {
          std::memcpy(out.data + out.size, member, step.count);
          out.size += step.count;
        } else {
          // Byte by byte, as the walk writes them: growth and a short buffer
          // behave (and fail at the member) as there.
          for (uint32_t i = 0; i < step.count && ZYN_SUCCEEDED(r); ++i) {
            r = out.WriteByte(member[i]);
            if (ZYN_FAILED(r)) field = step.field + i;
          }
        }
        break;
      case Plan::Op::kBools:
        for (uint32_t i = 0; i < step.count && ZYN_SUCCEEDED(r); ++i) {
          r = out.WriteByte(member[i] != 0 ? 1 : 0);
          if (ZYN_FAILED(r)) field = step.field + i;
        }
        break;
      case Plan::Op::kValue:
        r = WriteDirect(out, step.kind, member, strm);
        break;
      case Plan::Op::kObject:
        r = StorePlanObject(context, *step.nested, member, step.kind);
        break;
    }
    if (ZYN_FAILED(r)) {
      ReportPlanError(context, plan, field, r);
      return r;
    }
  }
  if (prefix) (void)out.WriteU32At(start, (context.mode & kEndOffsets) != 0 ? out.size : out.size - body_start);
  return sOk;
}

result_t BinarySerializer::RestorePlanned(Context& context, const Plan& plan, void* object) {
  // Restore: the "unique_id" must name the record; a missing one fails the
  // call (this is no pointer's object), one of another type is eNotMatched.
  uint32_t id = 0;
  if (const result_t r = context.input->ReadVarint32(&id); ZYN_FAILED(r)) return r;
  if (id != static_cast<uint32_t>(plan.type->serid)) return eNotMatched;
  return RestorePlanObject(context, plan, object, object_kind::kTopLevel);
}

result_t BinarySerializer::RestorePlanObject(Context& context, const Plan& plan, void* object, uint32_t kind) {
  InputBuffer& in = *context.input;
  const bool prefix = HasPrefix(context.mode, kind);
  const bool strm = (context.mode & kStrm) != 0;
  const uint32_t enclosing_limit = in.limit;
  if (prefix) {
    uint32_t end = 0;
    if (const result_t r = ReadPrefix(context, &end); ZYN_FAILED(r)) return r;
    in.limit = end;
  }
  auto* base = static_cast<uint8_t*>(object);
  result_t r = sOk;
  const MetaInfoField* stopped = nullptr;
  for (const Plan::Step& step : plan.steps) {
    uint8_t* member = base + step.offset;
    switch (step.op) {
      case Plan::Op::kBytes:
      case Plan::Op::kBools: {
        // One byte per member: as many as there are, as the walk reads them.
        const uint32_t n = std::min(step.count, in.left());
        const uint8_t* bytes = in.data + in.position;
        if (step.op == Plan::Op::kBytes) {
          std::memcpy(member, bytes, n);
        } else {
          for (uint32_t i = 0; i < n; ++i) member[i] = bytes[i] != 0 ? 1 : 0;
        }
        in.position += n;
        if (n < step.count) {
          r = eOutOfSpace;  // the data ends where this member would start
          stopped = step.field + n;
        }
        break;
      }
      case Plan::Op::kValue:
        r = ReadDirect(in, step.kind, member, strm);
        break;
      case Plan::Op::kObject:
        r = RestorePlanObject(context, *step.nested, member, step.kind);
        break;
    }
    if (ZYN_FAILED(r)) {
      if (stopped == nullptr) stopped = step.field;
      break;
    }
  }
  // EndRestoreObject: no data where a member starts is a shorter writer's
  // object; after a whole object the reader passes over what it does not know.
  // With SerMode_ExactTopLevelEnd a top-level object without prefix ends
  // where its members ended.
  const bool exact_end =
      (context.mode & IBinarySerializer::SerMode_ExactTopLevelEnd) != 0 && kind == object_kind::kTopLevel && !prefix;
  result_t answer = r;
  if (r == eOutOfSpace) {
    answer = sOk;
  } else if (ZYN_SUCCEEDED(r) && (context.mode & kNoObjectSize) == 0 && !exact_end) {
    in.position = in.limit;
  }
  if (ZYN_FAILED(answer)) ReportPlanError(context, plan, stopped, r);
  in.limit = enclosing_limit;
  return answer;
}

namespace detail {

void TEST_SetBinaryDirectMembers(bool on) noexcept { g_direct_members.store(on, std::memory_order_relaxed); }
void TEST_SetBinaryVectors(bool on) noexcept { g_vectors.store(on, std::memory_order_relaxed); }
bool TEST_DirectMembersEnabled() noexcept { return g_direct_members.load(std::memory_order_relaxed); }

}  // namespace detail

}  // namespace zyn
