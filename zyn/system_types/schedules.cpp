// zyn/system_types/schedules.cpp
//
// The schedule records: field tables, records, and the copy of a
// descriptor.
#include "zyn/system_types/schedules.h"

#include <atomic>
#include <cstring>

namespace zyn {

namespace {
// Shared by all schedule types and threads. Relaxed order is enough because the number stands
// alone: no other data is published through it.
std::atomic<uint32_t> g_live_schedules{0};
}  // namespace

// Every derived schedule's constructor runs this one first, so one counter covers all the types.
ScheduleBase::ScheduleBase() noexcept { g_live_schedules.fetch_add(1, std::memory_order_relaxed); }

// Written out because a defaulted copy would not count the new object while the destructor would
// still subtract it, and the unsigned counter would wrap below zero. A member added to the base
// must be added to this list too, or copies fall back to its default. m_tail is left out and stays
// 0.
ScheduleBase::ScheduleBase(const ScheduleBase& other) noexcept
    : flags(other.flags),
      executionCount(other.executionCount),
      postponeTime(other.postponeTime),
      conditions(other.conditions),
      timeType(other.timeType) {
  g_live_schedules.fetch_add(1, std::memory_order_relaxed);
}

// Runs once per object, also when a derived schedule is deleted through its base. Assignment
// between schedules creates no object and so leaves the counter alone.
ScheduleBase::~ScheduleBase() { g_live_schedules.fetch_sub(1, std::memory_order_relaxed); }

// Replaces the held schedule with a clone of the other's and then copies the plain members.
// runtimeCookie is copied here although the field table has no row for it.
ScheduleDescriptor& ScheduleDescriptor::operator=(const ScheduleDescriptor& other) {
  if (this == &other) return *this;
  schedule.Copy(other.schedule);  // the only step that may throw: first
  // From here on nothing can throw, so the target is never left with a new id beside its old
  // schedule.
  std::memcpy(scheduleReceiverId, other.scheduleReceiverId, sizeof scheduleReceiverId);
  scheduleId = other.scheduleId;
  runtimeCookie = other.runtimeCookie;
  return *this;
}

namespace test_hooks {
// A momentary value: other threads may change it at once. Tests take it before and after a step
// and compare the two.
uint32_t LiveSchedules() noexcept { return g_live_schedules.load(std::memory_order_relaxed); }
}  // namespace test_hooks

namespace {

namespace tc = type_code;
using field_flags::kFixedArray;

// Like the tables below, one row per serialized member, closed by ZYN_META_END. The storage
// serializer writes the members in row order, so moving a row changes the dumps that tests
// compare.
constexpr MetaInfoField kScheduleConditionsFields[] = {
    ZYN_META_FIELD(ScheduleConditions, from, tc::kUInt32, 0),
    ZYN_META_FIELD(ScheduleConditions, duration, tc::kUInt32, 0),
    ZYN_META_FIELD(ScheduleConditions, weekDays, tc::kByte, 0),
    ZYN_META_FIELD(ScheduleConditions, monthDays, tc::kUInt32, 0),
    ZYN_META_FIELD(ScheduleConditions, scheduleFrom, tc::kDateTime, 0),
    ZYN_META_FIELD(ScheduleConditions, scheduleTo, tc::kDateTime, 0),
    ZYN_META_END,
};

// conditions is an embedded record and becomes a nested node with its own unique_id in storage.
// m_tail has no row because it only shapes the layout.
constexpr MetaInfoField kScheduleBaseFields[] = {
    ZYN_META_FIELD(ScheduleBase, flags, tc::kUInt32, 0),
    ZYN_META_FIELD(ScheduleBase, executionCount, tc::kUInt32, 0),
    ZYN_META_FIELD(ScheduleBase, postponeTime, tc::kUInt32, 0),
    ZYN_META_EMBEDDED(ScheduleBase, conditions, ScheduleConditions),
    ZYN_META_FIELD(ScheduleBase, timeType, tc::kUInt32, 0),
    ZYN_META_END,
};

// The base row comes first, so the inherited fields are written before the type's own and in the
// same node, not in a nested one.
constexpr MetaInfoField kSecondsScheduleFields[] = {
    ZYN_META_BASE(SecondsSchedule, ScheduleBase),
    ZYN_META_FIELD(SecondsSchedule, periodInSeconds, tc::kUInt32, 0),
    ZYN_META_END,
};

constexpr MetaInfoField kDailyScheduleFields[] = {
    ZYN_META_BASE(DailySchedule, ScheduleBase),
    ZYN_META_FIELD(DailySchedule, periodInDays, tc::kUInt32, 0),
    ZYN_META_FIELD(DailySchedule, timeOfDay, tc::kUInt32, 0),
    ZYN_META_END,
};

// This weekDays does not clash with the one in the conditions, which lies one node deeper. The
// defaults differ as well: 0 here, 0x7F there.
constexpr MetaInfoField kWeeklyScheduleFields[] = {
    ZYN_META_BASE(WeeklySchedule, ScheduleBase),
    ZYN_META_FIELD(WeeklySchedule, weekDays, tc::kByte, 0),
    ZYN_META_FIELD(WeeklySchedule, timeOfDay, tc::kUInt32, 0),
    ZYN_META_END,
};

constexpr MetaInfoField kMonthlyScheduleFields[] = {
    ZYN_META_BASE(MonthlySchedule, ScheduleBase),
    ZYN_META_FIELD(MonthlySchedule, monthDays, tc::kUInt32, 0),
    ZYN_META_FIELD(MonthlySchedule, timeOfDay, tc::kUInt32, 0),
    ZYN_META_END,
};

// The member is a plain uint64_t; the type code alone makes it a date-time, which a storage dump
// shows as "time" rather than as a number kind.
constexpr MetaInfoField kExactTimeScheduleFields[] = {
    ZYN_META_BASE(ExactTimeSchedule, ScheduleBase),
    ZYN_META_FIELD(ExactTimeSchedule, exactTime, tc::kDateTime, 0),
    ZYN_META_END,
};

constexpr MetaInfoField kOnStartScheduleFields[] = {
    ZYN_META_BASE(OnStartSchedule, ScheduleBase),
    ZYN_META_FIELD(OnStartSchedule, delayInSeconds, tc::kUInt32, 0),
    ZYN_META_END,
};

// The held schedule: composition 0x30000 (a polymorphic holder) of the type
// ScheduleBase; its dynamic type comes from the data.
constexpr MetaInfoField kScheduleDescriptorFields[] = {
    ZYN_META_FIELD(ScheduleDescriptor, scheduleReceiverId, tc::kByte, kFixedArray),
    ZYN_META_FIELD(ScheduleDescriptor, scheduleId, tc::kUInt32, 0),
    ZYN_META_FIELD(ScheduleDescriptor, schedule, meta::Described<ScheduleBase>::serid, composition::kHolder),
    ZYN_META_END,
};

// runtimeState and runtimeFlag have no rows. They are not written, and an entry created by reading
// keeps the constructor's values for them, all ones and 0.
constexpr MetaInfoField kScheduleEntryFields[] = {
    ZYN_META_EMBEDDED(ScheduleEntry, schedule, ScheduleDescriptor),
    ZYN_META_FIELD(ScheduleEntry, lastDeliveryTimeForStorage, tc::kDateTime, 0),
    ZYN_META_FIELD(ScheduleEntry, isDisabled, tc::kBool, 0),
    ZYN_META_END,
};

constexpr MetaInfoField kSchedulerSettingsFields[] = {
    ZYN_META_FIELD(SchedulerSettings, asyncConcurrentSchedulesProcessing, tc::kBool, 0),
    ZYN_META_END,
};

}  // namespace

}  // namespace zyn

// The records are defined at global scope, after the namespace is closed, so types and tables are
// named with zyn::. Each line pairs with a ZYN_DECLARE_RECORD in the header, which gives the type
// its id; a new schedule type needs both, besides its field table.
ZYN_DEFINE_RECORD(zyn::ScheduleConditions, "ScheduleConditions", zyn::kScheduleConditionsFields);
ZYN_DEFINE_RECORD(zyn::ScheduleBase, "ScheduleBase", zyn::kScheduleBaseFields);
ZYN_DEFINE_RECORD(zyn::SecondsSchedule, "SecondsSchedule", zyn::kSecondsScheduleFields);
ZYN_DEFINE_RECORD(zyn::DailySchedule, "DailySchedule", zyn::kDailyScheduleFields);
ZYN_DEFINE_RECORD(zyn::WeeklySchedule, "WeeklySchedule", zyn::kWeeklyScheduleFields);
ZYN_DEFINE_RECORD(zyn::MonthlySchedule, "MonthlySchedule", zyn::kMonthlyScheduleFields);
ZYN_DEFINE_RECORD(zyn::ExactTimeSchedule, "ExactTimeSchedule", zyn::kExactTimeScheduleFields);
ZYN_DEFINE_RECORD(zyn::OnStartSchedule, "OnStartSchedule", zyn::kOnStartScheduleFields);
ZYN_DEFINE_RECORD(zyn::ScheduleDescriptor, "ScheduleDescriptor", zyn::kScheduleDescriptorFields);
ZYN_DEFINE_RECORD(zyn::ScheduleEntry, "ScheduleEntry", zyn::kScheduleEntryFields);
ZYN_DEFINE_RECORD(zyn::SchedulerSettings, "SchedulerSettings", zyn::kSchedulerSettingsFields);
