// zyn/serialization/internal/binary_plans.h
//
// Defines `zyn::detail::binary_plans::PlanCache`, the compiled plans of one
// binary serializer (binary_serializer.h says what a plan is), with the plan
// and image records it keeps (`Plan`, `PlanImage`): it compiles
// and keeps the plans by record address, fills in and reads back the images
// of fixed records, and runs a plan with the bytes, results and error
// records of the walk. Only the binary serializer uses it.
//
//   const Plan* plan = object != nullptr ? m_plans->PlanOf(type) : nullptr;
//   if (plan != nullptr && m_plans->WriteImage(*plan, mode, object, out)) return sOk;
//
// One cache serves every thread of its serializer: plans and images are
// entered under its lock, published once and never freed before the cache.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win/module/module.h"
#include "zyn/base/result.h"
#include "zyn/meta/meta_info.h"
#include "zyn/serialization/binary_format.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/serialization/internal/binary_values.h"

namespace zyn::detail::binary_plans {

// A field record as a plan's compiler read it: its 64 bytes where they were
// read (type, flags and offset, value serializer, extension) and 0 in the
// others (the padding after the type, the name, the size, the storage
// argument, the reserved word), which the comparison leaves out.
struct alignas(64) FieldRecordBytes {
  uint8_t bytes[64];
};
static_assert(sizeof(MetaInfoField) == 64 && offsetof(MetaInfoField, type) == 0 &&
              offsetof(MetaInfoField, flags) == 16 && offsetof(MetaInfoField, offset) == 20 &&
              offsetof(MetaInfoField, valueSerializer) == 32 && offsetof(MetaInfoField, extension) == 48);

// Compares n field records in order with what a plan read of them, and
// stops at the first that differs (a record is read only when the one
// before it matched, so it is never past the end of the current table).
bool SameRecords(const MetaInfoField* f, const FieldRecordBytes* want, size_t n) noexcept;

// The stream of a record of fixed size (no varints, no lengths) in one
// mode: its constant bytes (header, "unique_id", prefixes) and where the
// members' bytes go. Writing fills the constant bytes in and copies the
// members; reading a stream that holds exactly these constant bytes (and
// nothing after them) copies the members back, which is all the walk does
// with such a stream.
struct PlanImage {
  struct Segment {
    uint32_t source;  // offset in the object
    uint32_t target;  // offset in the stream
    uint32_t count;
    bool bools;  // written as 0 or 1, read back as not-zero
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
  uint64_t stream_mask = 0;   // the image's bytes
  uint64_t member_mask = 0;   // its bytes that hold an object byte
  uint64_t stream_bools = 0;  // its bytes that hold a boolean
  uint64_t object_mask = 0;   // the object bytes it copies
  // The object bytes whose last member in the table (members may share
  // bytes; the last one read is the one they keep) is a boolean.
  uint64_t object_bools = 0;
  alignas(64) uint8_t constant_bytes[64] = {};
  alignas(64) uint8_t to_stream[64] = {};  // per stream byte: the object byte it holds
  alignas(64) uint8_t to_object[64] = {};  // per object byte: the stream byte it comes from
};

struct Plan {
  // kBytes: one-byte members copied as they are; kBools: booleans written as
  // 0 or 1; both for `count` members adjacent in memory and in the table.
  // kPointee: a value of `kind` where the member's pointer points (a null
  // pointer fails the member as in the walk).
  enum class Op : uint8_t { kBytes, kBools, kValue, kObject, kPointee };
  struct Step {
    Op op;
    uint32_t kind;               // kValue: the value kind; kObject: the object kind
    uint32_t offset;             // of the member in the object
    uint32_t count;              // kBytes, kBools: members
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
  bool pointees = false;  // a kPointee step here or in a nested plan
  // The last member has no value (directly or in the last nested record):
  // the walk's store then answers 1, the last member's answer.
  bool ends_without_value = false;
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

// zyn::detail::binary_plans::PlanCache
//
// The plans of one serializer by record address. Several descriptions may
// have used one address; each has its own entry (at most kPerRecord), and
// an entry is taken only when its plan still matches the description there
// now. Entries are never replaced or freed while the cache lives (a thread
// may be running the plan), so the table bounds what is kept: a description
// that finds no room takes the walk and is not compiled.
class PlanCache {
 public:
  using Context = BinarySerializer::Context;
  using OutputBuffer = binary::OutputBuffer;
  using InputBuffer = binary::InputBuffer;

  // `serializer` (which owns the cache) makes the error records of a failing
  // plan, as it does for the walk.
  explicit PlanCache(BinarySerializer& serializer) noexcept;
  ~PlanCache();
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  // The plan of a record made only of plain members (compiled on first use
  // from the description at `type`, kept for the cache's life and taken
  // only while that description still reads the same), or null when the
  // record needs the serializer base's walk.
  // (Inline: every call of the serializer asks it first.)
  const Plan* PlanOf(const MetaInfo* type) {
    // The test hook that sends every member through the walk sends every
    // record there too.
    if (type == nullptr || type->fields == nullptr || !binary_values::DirectMembersOn()) return nullptr;
    const Plan* plan = Probe(type);
    if (plan == nullptr) plan = FindPlan(type);
    return plan != nullptr && !plan->walk ? plan : nullptr;
  }
  // Writes a fixed-size record as its image in `mode` when there is room for
  // it (then the whole call's work); false leaves `out` as it was.
  bool WriteImage(const Plan& plan, uint32_t mode, const void* object, OutputBuffer& out);
  // The image of a fixed record in `mode` at `at` (the stream's byte
  // `start`) when it fits `room`: its length, else 0 and nothing written.
  uint32_t FillImage(const Plan& plan, uint32_t mode, const void* object, uint8_t* at, uint32_t room, uint32_t start);
  // Reads a fixed-size record from a stream that is exactly its image in
  // `mode` (then the whole call's work, which cannot fail); false leaves
  // `in` and the object as they were, for the planned restore.
  bool ReadImage(const Plan& plan, uint32_t mode, void* object, InputBuffer& in);
  // The "unique_id" and the object by its plan: what Store and Restore of the
  // serializer base do for such a record, to the byte, result and record.
  result_t StorePlanned(Context& context, const Plan& plan, const void* object);
  result_t RestorePlanned(Context& context, const Plan& plan, void* object);

 private:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kPerRecord = 4;

  enum class Lookup { kFound, kNotFound, kNoRoom };

  struct Slot {
    std::atomic<const MetaInfo*> key{nullptr};
    const Plan* plan = nullptr;  // written before the key is published, never after
  };
  // Descriptions laid out one after another lie a fixed stride apart (an
  // argument record's some 750 bytes): the address is mixed so that they
  // spread over the slots instead of sharing a few. The top six bits of
  // the product pick one of the 64 slots.
  static size_t Hash(const MetaInfo* type) noexcept {
    static_assert(kSlots == 64);
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(type) * 0x9E3779B97F4A7C15ull) >> 58);
  }

  // The plan compiled from the description at `type` (it may be a walk
  // plan) in *plan: kFound; kNotFound when none matches and there is room
  // for one; kNoRoom when there is none.
  Lookup Find(const MetaInfo* type, const Plan** plan) const noexcept;
  // The plan in the slot where a record's search starts, when it was
  // compiled from the description at `type` (the common case, without the
  // search's loop); null otherwise (Find tells).
  const Plan* Probe(const MetaInfo* type) const noexcept {
    const Slot& slot = m_slots[Hash(type)];
    if (slot.key.load(std::memory_order_acquire) != type) return nullptr;
    return slot.plan->Matches(type) ? slot.plan : nullptr;
  }
  // Enters the plan compiled from the description at `type` unless another
  // thread entered a matching one first; gives the entered plan, or null
  // when there is no room (the plan is dropped: the record takes the walk).
  const Plan* Enter(const MetaInfo* type, std::unique_ptr<Plan> plan);
  // The search for the plan of `type`, compiling one when there is none and
  // there is room (PlanOf's way past its first probe).
  const Plan* FindPlan(const MetaInfo* type);
  // The image of a fixed plan in `mode` (made on first use), or null when
  // the plan has no room for another mode's image.
  const PlanImage* ImageOf(const Plan& plan, uint32_t mode);
  const PlanImage* OtherImage(const Plan& plan, uint32_t mode);  // past the first slot
  // The image made here under the lock unless another thread made it first;
  // null when the plan's slots are taken.
  const PlanImage* EnterImage(const Plan& plan, uint32_t mode);
  result_t StorePlanObject(Context& context, const Plan& plan, const void* object, uint32_t kind);
  result_t RestorePlanObject(Context& context, const Plan& plan, void* object, uint32_t kind);
  void ReportPlanError(Context& context, const Plan& plan, const MetaInfoField* field, result_t result);

  BinarySerializer& m_serializer;
  std::array<Slot, kSlots> m_slots{};
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Plan>> m_owned;
};

}  // namespace zyn::detail::binary_plans
