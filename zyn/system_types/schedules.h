// zyn/system_types/schedules.h
//
// The described schedule records: the conditions of a schedule
// (`zyn::ScheduleConditions`), the polymorphic `zyn::ScheduleBase` with its
// six derived schedules, the descriptor that holds one schedule of any of
// those types (`zyn::ScheduleDescriptor`), the scheduler's entry
// (`zyn::ScheduleEntry`) and `zyn::SchedulerSettings`. The records are the
// data of a scheduler outside this system; here they are described so that
// every serializer can write and read them.
//
//   zyn::ScheduleEntry entry;
//   auto* weekly = static_cast<zyn::WeeklySchedule*>(
//       zyn::meta::Described<zyn::WeeklySchedule>::info.traits->Create(nullptr, allocator));
//   entry.schedule.schedule.Assign(weekly, &zyn::meta::Described<zyn::WeeklySchedule>::info, allocator);
//
// Every member the records' defaults do not fix starts at zero. Records are
// not synchronised: one belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "zyn/meta/holders.h"
#include "zyn/meta/record.h"

namespace zyn {

// zyn::ScheduleConditions
//
// When a schedule may run. By default every day of the week (the seven low
// bits of weekDays) and of the month (the 31 low bits of monthDays).
struct ScheduleConditions {
  uint32_t from = 0;
  uint32_t duration = 0;
  uint8_t weekDays = 0x7F;
  uint32_t monthDays = 0x7FFFFFFF;
  uint64_t scheduleFrom = 0;  // date-time
  uint64_t scheduleTo = 0;    // date-time
};

// zyn::ScheduleBase
//
// The base of every schedule: a polymorphic record whose only virtual
// operation is the destructor, so a schedule held through its base is
// destroyed as what it is. Copying copies the members; the virtual table
// stays that of the destination.
struct ScheduleBase {
  ScheduleBase() noexcept;
  ScheduleBase(const ScheduleBase& other) noexcept;
  ScheduleBase& operator=(const ScheduleBase& other) noexcept = default;
  virtual ~ScheduleBase();

  uint32_t flags = 0;
  uint32_t executionCount = 0;
  uint32_t postponeTime = 0;
  ScheduleConditions conditions;
  uint32_t timeType = 0;

 private:
  // Fills the base's tail so that a derived schedule's own members begin
  // after the whole 64-byte base, where the described layout puts them (the
  // compiler would otherwise place them in the base's tail padding).
  [[maybe_unused]] uint32_t m_tail = 0;
};
static_assert(sizeof(ScheduleBase) == 64, "the described layout of ScheduleBase");

struct SecondsSchedule : ScheduleBase {
  uint32_t periodInSeconds = 0;
};

struct DailySchedule : ScheduleBase {
  uint32_t periodInDays = 0;
  uint32_t timeOfDay = 0;
};

struct WeeklySchedule : ScheduleBase {
  uint8_t weekDays = 0;
  uint32_t timeOfDay = 0;
};

struct MonthlySchedule : ScheduleBase {
  uint32_t monthDays = 0;
  uint32_t timeOfDay = 0;
};

struct ExactTimeSchedule : ScheduleBase {
  uint64_t exactTime = 0;  // date-time
};

struct OnStartSchedule : ScheduleBase {
  uint32_t delayInSeconds = 0;
};

// zyn::ScheduleDescriptor
//
// One schedule of any schedule type, owned by `schedule` (a holder of the
// schedule's dynamic type and the allocator its memory came from), for the
// receiver `scheduleReceiverId`. Copying clones the held schedule through
// its type's traits, with the source's allocator, before anything of the
// target changes (a failure throws std::bad_alloc and leaves the target as
// it was); moving takes it over.
struct ScheduleDescriptor {
  ScheduleDescriptor() noexcept = default;
  ScheduleDescriptor(const ScheduleDescriptor& other) = default;
  ScheduleDescriptor(ScheduleDescriptor&& other) noexcept = default;
  ScheduleDescriptor& operator=(const ScheduleDescriptor& other);
  ScheduleDescriptor& operator=(ScheduleDescriptor&& other) noexcept = default;
  ~ScheduleDescriptor() = default;

  uint8_t scheduleReceiverId[16] = {};
  uint32_t scheduleId = 0;
  PolymorphicHolder schedule;  // a ScheduleBase or a type derived from it
  uint64_t runtimeCookie = 0;  // not serialized; copied with the record
};

// zyn::ScheduleEntry
//
// A scheduled item as the scheduler keeps it: its descriptor, the time of
// the last delivery, and whether it is disabled. The members marked not
// serialized are the scheduler's run-time state.
struct ScheduleEntry {
  ScheduleDescriptor schedule;
  uint64_t runtimeState[3] = {~0ull, ~0ull, ~0ull};  // not serialized
  uint64_t lastDeliveryTimeForStorage = 0;           // date-time
  uint8_t runtimeFlag = 0;                           // not serialized
  bool isDisabled = false;
};

struct SchedulerSettings {
  bool asyncConcurrentSchedulesProcessing = false;
};

namespace test_hooks {
// The number of schedule objects (ScheduleBase and every derived type)
// constructed and not yet destroyed in this process.
uint32_t LiveSchedules() noexcept;
}  // namespace test_hooks

}  // namespace zyn

ZYN_DECLARE_RECORD(zyn::ScheduleConditions, 0xE3E842C7u);
ZYN_DECLARE_RECORD(zyn::ScheduleBase, 0xA27CC0F9u);
ZYN_DECLARE_RECORD(zyn::SecondsSchedule, 0x874A7FAAu);
ZYN_DECLARE_RECORD(zyn::DailySchedule, 0x8AFDEF28u);
ZYN_DECLARE_RECORD(zyn::WeeklySchedule, 0xD6426858u);
ZYN_DECLARE_RECORD(zyn::MonthlySchedule, 0xA8860BAEu);
ZYN_DECLARE_RECORD(zyn::ExactTimeSchedule, 0x5AAF69C8u);
ZYN_DECLARE_RECORD(zyn::OnStartSchedule, 0x6E3FBE91u);
ZYN_DECLARE_RECORD(zyn::ScheduleDescriptor, 0x141C3D6Cu);
ZYN_DECLARE_RECORD(zyn::ScheduleEntry, 0xD5974E38u);
ZYN_DECLARE_RECORD(zyn::SchedulerSettings, 0xFA494D3Au);
