#include "zyn/serialization/internal/binary_plans.h"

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

#include "platform/win/module/module.h"
#include "zyn/serialization/internal/binary_values.h"

namespace zyn::detail::binary_plans {

using namespace binary_values;

// ---------------------------------------------------------------------------
// Compiled plans.
//
// A record whose members all go straight between memory and the stream
// (DirectKind) or are embedded or nested records of the same sort
// (DirectObject) is compiled into a list of steps. Executing the plan makes
// the same writes and reads, in the same order and with the same sizes, as
// the walk through StoreObject/StoreField and RestoreObject/RestoreFields
// does for such a record, and reports a failing member the same way, so the
// bytes, results, buffer growth and error records do not change. Plain
// pointers to such values (PointeeKind: the entries of remote calls'
// argument records) are steps too, and members without a value none.
// Anything else (companions, other pointers, arrays, variants, custom
// values, unknown nested records, deep nesting) leaves the record to the
// walk.

namespace {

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
__attribute__((target("avx512f,avx512bw"))) bool SameRecordsAvx512(const MetaInfoField* f, const FieldRecordBytes* want,
                                                                   size_t n) noexcept;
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

}  // namespace

bool SameRecords(const MetaInfoField* f, const FieldRecordBytes* want, size_t n) noexcept {
#if ZYN_X86_VECTORS
  if (UseAvx512()) return SameRecordsAvx512(f, want, n);
#endif
  return SameRecordsByWords(f, want, n);
}

PlanCache::PlanCache(BinarySerializer& serializer) noexcept : m_serializer(serializer) {}

PlanCache::~PlanCache() = default;

PlanCache::Lookup PlanCache::Find(const MetaInfo* type, const Plan** plan) const noexcept {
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

const Plan* PlanCache::Enter(const MetaInfo* type, std::unique_ptr<Plan> plan) {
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
__attribute__((target("avx512f,avx512bw"))) bool SameRecordsAvx512(const MetaInfoField* f, const FieldRecordBytes* want,
                                                                   size_t n) noexcept {
  for (size_t i = 0; i < n; ++i, ++f) {
    const __m512i differs = _mm512_xor_si512(_mm512_loadu_si512(f), _mm512_load_si512(want[i].bytes));
    if (_mm512_mask_test_epi8_mask(kRecordMask, differs, differs) != 0) return false;
  }
  return true;
}
#endif

// Kinds written and read as one byte exactly as the member holds it.
constexpr bool IsByteCopyKind(uint32_t kind) noexcept { return kind == ser_kind::kUInt8 || kind == ser_kind::kInt8; }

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
      return Plan::kUnbounded;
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

// Writes a value of a bounded kind (MostBytes) at `p` as WriteDirect
// does; gives the position after it.
uint8_t* WriteBoundedValue(uint32_t kind, const uint8_t* value, uint8_t* p) noexcept {
  switch (kind) {
    case ser_kind::kBool:
      *p++ = *value != 0 ? 1 : 0;
      return p;
    case ser_kind::kUInt8:
    case ser_kind::kInt8:
      *p++ = *value;
      return p;
    case ser_kind::kUInt16:
    case ser_kind::kInt16: {
      uint16_t v;
      std::memcpy(&v, value, sizeof v);
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      return p + 2;
    }
    case ser_kind::kUInt32:
    case ser_kind::kInt32: {
      uint32_t v;
      std::memcpy(&v, value, sizeof v);
      return p + binary::EncodeVarint(v, p);
    }
    default: {  // the 64-bit kinds (the only others a bounded plan holds)
      uint64_t v;
      std::memcpy(&v, value, sizeof v);
      return p + binary::EncodeVarint(v, p);
    }
  }
}

// Whether every pointer of a kPointee step of `plan` (and of its nested
// plans) in `object` is set: the bounded write cannot fail a member.
bool PointeesSet(const Plan& plan, const uint8_t* object) noexcept {
  for (const Plan::Step& step : plan.steps) {
    if (step.op == Plan::Op::kPointee && LoadAddress(object + step.offset) == nullptr) return false;
    if (step.op == Plan::Op::kObject && step.nested->pointees && !PointeesSet(*step.nested, object + step.offset)) {
      return false;
    }
  }
  return true;
}

// Writes the object of a bounded plan into room known to hold it; gives the
// position after it. `stream` is the first byte of the stream (for end
// offsets).
uint8_t* WriteBounded(const Plan& plan, const uint8_t* object, uint8_t* p, const uint8_t* stream, uint32_t mode,
                      uint32_t kind) noexcept {
  using Op = Plan::Op;
  const bool prefix = HasPrefix(mode, kind);
  uint8_t* const start = p;
  if (prefix) p += 4;
  for (const Plan::Step& step : plan.steps) {
    const uint8_t* member = object + step.offset;
    switch (step.op) {
      case Op::kBytes:
        std::memcpy(p, member, step.count);
        p += step.count;
        break;
      case Op::kBools:
        for (uint32_t i = 0; i < step.count; ++i) *p++ = member[i] != 0 ? 1 : 0;
        break;
      case Op::kPointee:
        p = WriteBoundedValue(step.kind, static_cast<const uint8_t*>(LoadAddress(member)), p);
        break;
      case Op::kValue:
        p = WriteBoundedValue(step.kind, member, p);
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

// Compiles the plan of `type` at nesting level `level`; a walk plan (with
// what it read up to the member that needs the walk) when the record is not
// for a plan.
std::unique_ptr<Plan> CompilePlan(const MetaInfo* type, uint32_t level) {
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
    // No bytes and no step: the walk passes over such a member.
    plan->ends_without_value = IsNoValueMember(*f);
    if (plan->ends_without_value) continue;
    if (const uint32_t kind = PointeeKind(*f); kind != 0) {
      const uint32_t most = MostBytes(kind);
      plan->bound = most == Plan::kUnbounded || plan->bound == Plan::kUnbounded ? Plan::kUnbounded : plan->bound + most;
      plan->fixed = false;  // an image copies from the object itself
      plan->pointees = true;
      plan->steps.push_back({Plan::Op::kPointee, kind, offset, 0, f, nullptr});
      continue;
    }
    if (const uint32_t kind = DirectKind(*f); kind != 0) {
      const uint32_t most = MostBytes(kind);
      plan->bound = most == Plan::kUnbounded || plan->bound == Plan::kUnbounded ? Plan::kUnbounded : plan->bound + most;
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
    if (nested->pointees) plan->pointees = true;
    plan->ends_without_value = nested->ends_without_value;
    plan->bound = nested->bound == Plan::kUnbounded || plan->bound == Plan::kUnbounded
                      ? Plan::kUnbounded
                      : plan->bound + 4 + nested->bound;
    plan->steps.push_back({Plan::Op::kObject, object_kind, offset, 0, f, nested.get()});
    plan->nested.push_back(std::move(nested));
    if (walk) {
      plan->walk = true;
      return plan;
    }
  }
  // An image's write answers sOk, where this record's answers 1.
  if (plan->ends_without_value) plan->fixed = false;
  if (plan->bound != Plan::kUnbounded && plan->bound > 0x10000u) plan->bound = Plan::kUnbounded;
  plan->id_length = binary::EncodeVarint(static_cast<uint32_t>(type->serid), plan->id);
  return plan;
}

// Lays out the object of a fixed plan at `position` of the image: prefix,
// constant parts, segments. Gives the position after it.
uint32_t LayOut(const Plan& plan, uint32_t source, uint32_t position, uint32_t kind, PlanImage& image) {
  using Op = Plan::Op;
  const bool prefix = HasPrefix(image.mode, kind);
  const uint32_t start = position;
  if (prefix) position += 4;
  for (const Plan::Step& step : plan.steps) {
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
      case Op::kPointee:  // never in a fixed plan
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
void LayOutVector(PlanImage& image) {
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
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void FillVector(const PlanImage& image, const void* object,
                                                                       uint8_t* p) noexcept {
  const __m512i members = _mm512_maskz_loadu_epi8(image.object_mask, object);
  __m512i stream = _mm512_mask_permutexvar_epi8(_mm512_load_si512(image.constant_bytes), image.member_mask,
                                                _mm512_load_si512(image.to_stream), members);
  stream = _mm512_mask_min_epu8(stream, image.stream_bools, stream, _mm512_set1_epi8(1));
  _mm512_mask_storeu_epi8(p, image.stream_mask, stream);
}

// Reads the object's bytes back from a stream of the image's length when
// its constant bytes are the image's (booleans as not-zero); false, and
// nothing written, otherwise.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool ReadVector(const PlanImage& image, const uint8_t* stream,
                                                                       void* object) noexcept {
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
void MergeSegments(PlanImage& image) {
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

const PlanImage* PlanCache::EnterImage(const Plan& plan, uint32_t mode) {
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

bool PlanCache::WriteImage(const Plan& plan, uint32_t mode, const void* object, OutputBuffer& out) {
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
uint32_t
PlanCache::FillImage(const Plan& plan, uint32_t mode, const void* object, uint8_t* p, uint32_t room, uint32_t start) {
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
bool PlanCache::ReadImage(const Plan& plan, uint32_t mode, void* object, InputBuffer& in) {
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

const PlanImage* PlanCache::ImageOf(const Plan& plan, uint32_t mode) {
  // Most records are written in one mode: its image is the first.
  const Plan::Image* first = plan.images[0].load(std::memory_order_acquire);
  return first != nullptr && first->mode == mode ? first : OtherImage(plan, mode);
}

[[gnu::noinline]] const PlanImage* PlanCache::OtherImage(const Plan& plan, uint32_t mode) {
  for (const auto& slot : plan.images) {
    const Plan::Image* image = slot.load(std::memory_order_acquire);
    if (image == nullptr) break;
    if (image->mode == mode) return image;
  }
  return EnterImage(plan, mode);
}

namespace {

// Whether every byte Plan::Matches reads for `plan` lies in read-only parts
// of loaded modules: the record, its field records up to the end record (or
// the last one read), each extended descriptor with its record variable,
// and so on for the nested plans.
bool IsSealed(const Plan& plan) noexcept {
  if (!win::InReadOnlyModuleImage(plan.type, sizeof(MetaInfo))) return false;
  const size_t records = plan.table.size() + (plan.ends ? 1 : 0);
  if (records > 0 && !win::InReadOnlyModuleImage(plan.fields, records * sizeof(MetaInfoField))) return false;
  for (const Plan::Link& link : plan.links) {
    if (!win::InReadOnlyModuleImage(link.ext, sizeof(MetaInfoFieldExt))) return false;
    if (link.variable != nullptr && !win::InReadOnlyModuleImage(link.variable, sizeof *link.variable)) return false;
    if (link.nested != nullptr && !IsSealed(*link.nested)) return false;
  }
  return true;
}

}  // namespace

[[gnu::noinline]] const Plan* PlanCache::FindPlan(const MetaInfo* type) {
  const Plan* plan = nullptr;
  switch (Find(type, &plan)) {
    case Lookup::kFound:
      return plan;
    case Lookup::kNotFound: {
      // Counted before the description is read: an unload while it is
      // being compiled leaves the plan compared on every use.
      const uint64_t unloads = win::ModuleUnloadCount();
      std::unique_ptr<Plan> compiled = CompilePlan(type, 0);
      if (IsSealed(*compiled)) {
        compiled->sealed = true;
        compiled->sealed_unloads = unloads;
      }
      return Enter(type, std::move(compiled));
    }
    case Lookup::kNoRoom:
      break;
  }
  return nullptr;
}

void PlanCache::ReportPlanError(Context& context, const Plan& plan, const MetaInfoField* field, result_t result) {
  if (context.errors == nullptr) return;
  // The context the walk reports from: the object's own level, no array item.
  Context level;
  level.type = plan.type;
  level.field = field;
  level.errors = context.errors;
  level.mode = context.mode;
  level.recordFailed = context.recordFailed;
  (void)m_serializer.ReportError(level, plan.type, field, result);
}

result_t PlanCache::StorePlanned(Context& context, const Plan& plan, const void* object) {
  OutputBuffer& out = *context.output;
  uint8_t header[12];
  uint32_t header_length = 0;
  HeaderBytes(context.mode, header, &header_length);
  // Room for all of it: header, "unique_id" and object in one pass, without
  // a check per byte.
  if (plan.bound != Plan::kUnbounded && out.failure == sOk && !out.counting() &&
      uint64_t{header_length} + plan.id_length + 4 + plan.bound <= out.capacity - out.size &&
      (!plan.pointees || PointeesSet(plan, static_cast<const uint8_t*>(object)))) {
    uint8_t* p = out.data + out.size;
    std::memcpy(p, header, header_length);
    std::memcpy(p + header_length, plan.id, plan.id_length);
    p = WriteBounded(plan, static_cast<const uint8_t*>(object), p + header_length + plan.id_length, out.data,
                     context.mode, object_kind::kTopLevel);
    out.size = static_cast<uint32_t>(p - out.data);
    return plan.ends_without_value ? 1 : sOk;
  }
  // Otherwise write by write, as the walk does (growing, counting, failing
  // at the same member). The header and the "unique_id" are not checked
  // here: the call folds a failed one into its result.
  binary::WriteHeader(out, context.mode);
  (void)out.Write(plan.id, plan.id_length);
  return StorePlanObject(context, plan, object, object_kind::kTopLevel);
}

result_t PlanCache::StorePlanObject(Context& context, const Plan& plan, const void* object, uint32_t kind) {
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
      case Plan::Op::kPointee: {
        const void* value = LoadAddress(member);
        r = value != nullptr ? WriteDirect(out, step.kind, value, strm) : eInvalidArgument;
        break;
      }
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
  return plan.ends_without_value ? 1 : sOk;
}

result_t PlanCache::RestorePlanned(Context& context, const Plan& plan, void* object) {
  // Restore: the "unique_id" must name the record; a missing one fails the
  // call (this is no pointer's object), one of another type is eNotMatched.
  uint32_t id = 0;
  if (const result_t r = context.input->ReadVarint32(&id); ZYN_FAILED(r)) return r;
  if (id != static_cast<uint32_t>(plan.type->serid)) return eNotMatched;
  return RestorePlanObject(context, plan, object, object_kind::kTopLevel);
}

result_t PlanCache::RestorePlanObject(Context& context, const Plan& plan, void* object, uint32_t kind) {
  InputBuffer& in = *context.input;
  const bool prefix = HasPrefix(context.mode, kind);
  const bool strm = (context.mode & kStrm) != 0;
  const uint32_t enclosing_limit = in.limit;
  if (prefix) {
    uint32_t end = 0;
    if (const result_t r = ReadPrefix(in, context.mode, &end); ZYN_FAILED(r)) return r;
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
      case Plan::Op::kPointee: {
        void* value = LoadAddress(member);
        r = value != nullptr ? ReadDirect(in, step.kind, value, strm) : eInvalidArgument;
        break;
      }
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

}  // namespace zyn::detail::binary_plans

namespace zyn::detail {

void TEST_SetBinaryVectors(bool on) noexcept { binary_plans::g_vectors.store(on, std::memory_order_relaxed); }

}  // namespace zyn::detail
