// zyn/serialization/internal/binary_plans.h
//
// Defines `zyn::detail::binary_plans::PlanCache`, the compiled plans of one
// binary serializer (binary_serializer.h says what a plan is): it compiles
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

#include "zyn/base/result.h"
#include "zyn/meta/meta_info.h"
#include "zyn/serialization/binary_format.h"
#include "zyn/serialization/binary_serializer.h"

namespace zyn::detail::binary_plans {

// The compiled plan of a record and the image of a fixed one in one mode
// (binary_plans.cpp).
struct Plan;
struct PlanImage;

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
  const Plan* PlanOf(const MetaInfo* type);
  // Writes a fixed-size record as its image in `mode` when there is room for
  // it (then the whole call's work); false leaves `out` as it was.
  bool WriteImage(const Plan& plan, uint32_t mode, const void* object, OutputBuffer& out);
  // The image of a fixed record in `mode` at `at` (the stream's byte
  // `start`) when it fits `room`: its length, else 0 and nothing written.
  uint32_t FillImage(const Plan& plan, uint32_t mode, const void* object, uint8_t* at, uint32_t room,
                     uint32_t start);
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
  static size_t Hash(const MetaInfo* type) noexcept;

  // The plan compiled from the description at `type` (it may be a walk
  // plan) in *plan: kFound; kNotFound when none matches and there is room
  // for one; kNoRoom when there is none.
  Lookup Find(const MetaInfo* type, const Plan** plan) const noexcept;
  // The plan in the slot where a record's search starts, when it was
  // compiled from the description at `type` (the common case, without the
  // search's loop); null otherwise (Find tells).
  const Plan* Probe(const MetaInfo* type) const noexcept;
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
