/*
 * Checks the meta-information records of the schedule, disk, cache and MAC address types against
 * fixed ids, sizes, field tables and flags, then exercises the type traits behind them. Objects
 * are made by Create, which goes through a record's traits with a CountingAllocator, and given
 * back by Destroy, which must get the same allocator. The copy tests follow two counts,
 * LiveSchedules for constructed schedules and live_blocks for memory, so a leaked, shared or twice
 * destroyed schedule shows as a wrong difference. The last tests probe the MAC byte accessors at
 * their bounds and compare the registration lists name by name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "zyn/meta/record.h"
#include "zyn/net/ip_address.h"
#include "zyn/system_types/schedules.h"
#include "zyn/system_types/system_records.h"
#include "zyn/system_types/type_lists.h"
#include "zyn/threads/settings.h"

namespace {

using zyn::MetaInfo;
using zyn::MetaInfoField;
using zyn::meta::Described;
using zyn::testing::CountingAllocator;

// Gives a reference to the one record of T, not a copy, because the tests compare record
// addresses, for example a holder's type() with &Info<zyn::WeeklySchedule>().
template <typename T>
const MetaInfo& Info() {
  return Described<T>::info;
}

// Creates a T through its record's traits from the allocator (whose fresh
// bytes are poisoned), so a member the traits leave unset shows.
template <typename T>
T* Create(CountingAllocator& alloc, const T* source = nullptr) {
  // A null source asks the traits for a default object, any other source for a copy of it.
  void* p = Info<T>().traits->Create(source, &alloc);
  // ASSERT_NE works only in functions that return void, so a null is recorded as a failure here
  // and still returned.
  EXPECT_NE(p, nullptr);
  return static_cast<T*>(p);
}

// Undoes Create in two steps. The traits end the object's life and release what it holds, but
// leave its block alone; the block then goes back to the allocator. In the reverse order the
// traits would work on freed memory.
template <typename T>
void Destroy(CountingAllocator& alloc, T* object) {
  Info<T>().traits->Destroy(object);
  alloc.Free(object);
}

// ---------------------------------------------------------------------------
// Records.

struct RecordCase {
  const MetaInfo* info;
  const char* name;
  uint32_t serid;
  uint64_t size;
  size_t fields;
};

TEST(SystemRecords, IdsNamesSizesAndFieldCounts) {
  // Sizes written as numbers pin the layout itself, such as the 64 of ScheduleBase, after which
  // the derived schedules' own fields start. The sizeof rows check that a record agrees with the
  // compiled type. The last column counts a base part as one field: SecondsSchedule has 2, its
  // base part and periodInSeconds.
  const RecordCase cases[] = {
      {&Info<zyn::ScheduleConditions>(), "ScheduleConditions", 0xE3E842C7, sizeof(zyn::ScheduleConditions), 6},
      {&Info<zyn::ScheduleBase>(), "ScheduleBase", 0xA27CC0F9, 64, 5},
      {&Info<zyn::SecondsSchedule>(), "SecondsSchedule", 0x874A7FAA, sizeof(zyn::SecondsSchedule), 2},
      {&Info<zyn::DailySchedule>(), "DailySchedule", 0x8AFDEF28, sizeof(zyn::DailySchedule), 3},
      {&Info<zyn::WeeklySchedule>(), "WeeklySchedule", 0xD6426858, sizeof(zyn::WeeklySchedule), 3},
      {&Info<zyn::MonthlySchedule>(), "MonthlySchedule", 0xA8860BAE, sizeof(zyn::MonthlySchedule), 3},
      {&Info<zyn::ExactTimeSchedule>(), "ExactTimeSchedule", 0x5AAF69C8, sizeof(zyn::ExactTimeSchedule), 2},
      {&Info<zyn::OnStartSchedule>(), "OnStartSchedule", 0x6E3FBE91, sizeof(zyn::OnStartSchedule), 2},
      {&Info<zyn::ScheduleDescriptor>(), "ScheduleDescriptor", 0x141C3D6C, sizeof(zyn::ScheduleDescriptor), 3},
      {&Info<zyn::ScheduleEntry>(), "ScheduleEntry", 0xD5974E38, sizeof(zyn::ScheduleEntry), 3},
      {&Info<zyn::SchedulerSettings>(), "SchedulerSettings", 0xFA494D3A, sizeof(zyn::SchedulerSettings), 1},
      {&Info<zyn::PhysicalDiskGeometry>(), "PhysicalDiskGeometry", 0xA263242D, sizeof(zyn::PhysicalDiskGeometry), 4},
      {&Info<zyn::DiskPartitionLocation>(), "DiskPartitionLocation", 0xB2A50D78, 16, 2},
      {&Info<zyn::LogicalDriveInfo>(), "LogicalDriveInfo", 0xE29CD1EB, sizeof(zyn::LogicalDriveInfo), 7},
      {&Info<zyn::MemoryCacheSettings2>(), "MemoryCacheSettings2", 0x554BA3B3, sizeof(zyn::MemoryCacheSettings2), 3},
      {&Info<zyn::MemoryCacheSettings3>(), "MemoryCacheSettings3", 0x224C9325, sizeof(zyn::MemoryCacheSettings3), 4},
      {&Info<zyn::mac48_value_type>(), "mac48_value_type", 0x6E547F42, 6, 1},
      {&Info<zyn::mac64_value_type>(), "mac64_value_type", 0x0B028788, 8, 1},
      {&Info<zyn::mac48_address_t>(), "mac48_address_t", 0xB5A0CBE9, 6, 1},
      {&Info<zyn::mac64_address_t>(), "mac64_address_t", 0x5381C7B1, 8, 1},
  };
  for (const RecordCase& c : cases) {
    // The rows share the same checks, so the trace is what tells which record a failure belongs
    // to.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.info->serid, c.serid);
    EXPECT_STREQ(c.info->name, c.name);
    EXPECT_EQ(c.info->size, c.size);
    // A field table carries no length and stops at an end record, so the count is the index of the
    // first end record. With 3 fields, indexes 0 to 2 are real and the loop stops at n = 3.
    size_t n = 0;
    while (!zyn::IsEndRecord(c.info->fields[n])) ++n;
    EXPECT_EQ(n, c.fields);
    EXPECT_NE(c.info->traits, nullptr);
  }
}

// A derived schedule does not repeat the five fields of ScheduleBase. Its field 0 is a nameless
// entry that stands for the whole base part and leads to the base's own record.
TEST(ScheduleRecords, DerivedSchedulesBeginWithTheBasePart) {
  const MetaInfo* derived[] = {&Info<zyn::SecondsSchedule>(),   &Info<zyn::DailySchedule>(),
                               &Info<zyn::WeeklySchedule>(),    &Info<zyn::MonthlySchedule>(),
                               &Info<zyn::ExactTimeSchedule>(), &Info<zyn::OnStartSchedule>()};
  for (const MetaInfo* info : derived) {
    SCOPED_TRACE(info->name);
    const MetaInfoField& base = info->fields[0];
    // A nested field uses the serialization id of the nested record as its type; this is the id of
    // ScheduleBase in the table above.
    EXPECT_EQ(base.type, 0xA27CC0F9u);
    EXPECT_EQ(base.name, nullptr);
    EXPECT_EQ(base.flags, 0x20040080u);
    EXPECT_EQ(base.offset, 0u);
    const zyn::MetaInfoFieldExt* ext = zyn::ExtendedDescriptor(base);
    // Fatal on null, because the checks that follow read through ext.
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->layoutVersion, 2u);
    EXPECT_EQ(ext->flags, 0x20040080u);
    EXPECT_EQ(ext->size, 64u);
    // Compared by address: the field must lead to the very record Info gives, not to an equal one.
    EXPECT_EQ(zyn::NestedRecordOf(base), &Info<zyn::ScheduleBase>());
    // The own fields follow the base members.
    EXPECT_EQ(info->fields[1].offset, 64u);
  }
  // SecondsSchedule: "periodInSeconds", code 18, offset 64, size 4.
  const MetaInfoField& period = Info<zyn::SecondsSchedule>().fields[1];
  EXPECT_STREQ(period.name, "periodInSeconds");
  EXPECT_EQ(period.type, 18u);
  EXPECT_EQ(period.size, 4u);
}

TEST(ScheduleRecords, NestedFieldsPointAtTheirRecords) {
  // A record held by value has the nested record's id as its type, flags 0x20010000, and its size
  // in the extended descriptor.
  const MetaInfoField& conditions = Info<zyn::ScheduleBase>().fields[3];
  EXPECT_STREQ(conditions.name, "conditions");
  EXPECT_EQ(conditions.type, 0xE3E842C7u);
  EXPECT_EQ(conditions.flags, 0x20010000u);
  EXPECT_EQ(zyn::ExtendedDescriptor(conditions)->size, sizeof(zyn::ScheduleConditions));
  EXPECT_EQ(zyn::NestedRecordOf(conditions), &Info<zyn::ScheduleConditions>());

  const MetaInfoField* d = Info<zyn::ScheduleDescriptor>().fields;
  EXPECT_STREQ(d[0].name, "scheduleReceiverId");
  // Type 15 with flags 0x4000 and a byte count is the same pattern as the addr field of the MAC
  // value types, checked in the Bounds test.
  EXPECT_EQ(d[0].type, 15u);
  EXPECT_EQ(d[0].flags, 0x4000u);
  EXPECT_EQ(d[0].size, 16u);
  EXPECT_STREQ(d[1].name, "scheduleId");
  EXPECT_STREQ(d[2].name, "schedule");
  // The field names only the base type, but the holder behind it may keep any derived schedule, as
  // MakeWeeklyDescriptor does. Its flags therefore differ from the 0x20010000 of a record held by
  // value.
  EXPECT_EQ(d[2].type, 0xA27CC0F9u);
  EXPECT_EQ(d[2].flags, 0x30000u);

  const MetaInfoField* e = Info<zyn::ScheduleEntry>().fields;
  EXPECT_STREQ(e[0].name, "schedule");
  EXPECT_EQ(e[0].flags, 0x20010000u);
  EXPECT_EQ(zyn::NestedRecordOf(e[0]), &Info<zyn::ScheduleDescriptor>());
  EXPECT_EQ(zyn::ExtendedDescriptor(e[0])->size, sizeof(zyn::ScheduleDescriptor));
  EXPECT_STREQ(e[1].name, "lastDeliveryTimeForStorage");
  EXPECT_EQ(e[1].type, 39u);
  EXPECT_STREQ(e[2].name, "isDisabled");
  EXPECT_EQ(e[2].type, 38u);

  // The address type wraps the value type: its single field is a nested record of 6 bytes, and the
  // byte array itself is described one level down.
  const MetaInfoField& mac = Info<zyn::mac48_address_t>().fields[0];
  EXPECT_STREQ(mac.name, "address");
  EXPECT_EQ(mac.flags, 0x20010000u);
  EXPECT_EQ(zyn::ExtendedDescriptor(mac)->size, 6u);
  EXPECT_EQ(zyn::NestedRecordOf(mac), &Info<zyn::mac48_value_type>());
}

// ---------------------------------------------------------------------------
// Defaults.

TEST(SystemRecordDefaults, ScheduleDefaultsAndZeroedMembers) {
  CountingAllocator alloc;
  zyn::ScheduleConditions* c = Create<zyn::ScheduleConditions>(alloc);
  // 0x7F has seven bits set and 0x7FFFFFFF has thirty-one, as many as the days of a week and of
  // the longest month. Traits that only zeroed the memory would fail here.
  EXPECT_EQ(c->weekDays, 0x7F);
  EXPECT_EQ(c->monthDays, 0x7FFFFFFFu);
  EXPECT_EQ(c->from, 0u);
  EXPECT_EQ(c->scheduleTo, 0u);
  Destroy(alloc, c);

  zyn::WeeklySchedule* w = Create<zyn::WeeklySchedule>(alloc);
  EXPECT_EQ(w->flags, 0u);
  // A weekly schedule has two members called weekDays. This one sits in the conditions of the base
  // part and keeps its nonzero default; the schedule's own one is checked next.
  EXPECT_EQ(w->conditions.weekDays, 0x7F);
  EXPECT_EQ(w->weekDays, 0);  // a derived schedule's own fields start at zero
  EXPECT_EQ(w->timeOfDay, 0u);
  Destroy(alloc, w);

  zyn::ScheduleEntry* e = Create<zyn::ScheduleEntry>(alloc);
  // The runtime members are not among the three fields of the record, yet the traits must set them
  // too. These words start with all bits set, not at zero.
  for (uint64_t s : e->runtimeState) EXPECT_EQ(s, ~0ull);
  EXPECT_EQ(e->lastDeliveryTimeForStorage, 0u);
  EXPECT_EQ(e->runtimeFlag, 0);
  EXPECT_FALSE(e->isDisabled);
  EXPECT_EQ(e->schedule.scheduleId, 0u);
  EXPECT_EQ(e->schedule.runtimeCookie, 0u);
  EXPECT_TRUE(e->schedule.schedule.empty());
  for (uint8_t b : e->schedule.scheduleReceiverId) EXPECT_EQ(b, 0);
  Destroy(alloc, e);
}

TEST(SystemRecordDefaults, RecordsWithoutDefaultsStartAtZero) {
  CountingAllocator alloc;
  auto* geometry = Create<zyn::PhysicalDiskGeometry>(alloc);
  EXPECT_EQ(geometry->Cylinders, 0u);
  EXPECT_EQ(geometry->BytesPerSector, 0u);
  Destroy(alloc, geometry);
  auto* drive = Create<zyn::LogicalDriveInfo>(alloc);
  EXPECT_EQ(drive->SerialNumber, 0u);
  EXPECT_FALSE(drive->Bootable);
  EXPECT_FALSE(drive->Removable);
  Destroy(alloc, drive);
  auto* cache = Create<zyn::MemoryCacheSettings3>(alloc);
  EXPECT_EQ(cache->absoluteCacheLimit, 0u);
  EXPECT_EQ(cache->shrinkAgeLimit, 0u);
  Destroy(alloc, cache);
  auto* scheduler = Create<zyn::SchedulerSettings>(alloc);
  EXPECT_FALSE(scheduler->asyncConcurrentSchedulesProcessing);
  Destroy(alloc, scheduler);
  auto* mac = Create<zyn::mac64_address_t>(alloc);
  // The bytes lie inside the nested value type, so this also shows that the zeroing reaches nested
  // members.
  for (uint8_t b : mac->address.addr) EXPECT_EQ(b, 0);
  Destroy(alloc, mac);
  auto* value = Create<zyn::mac48_value_type>(alloc);
  for (uint8_t b : value->addr) EXPECT_EQ(b, 0);
  Destroy(alloc, value);
}

// ---------------------------------------------------------------------------
// Descriptors, holders and copies.

// A descriptor holding a WeeklySchedule made through that type's traits.
zyn::ScheduleDescriptor* MakeWeeklyDescriptor(CountingAllocator& alloc) {
  // Descriptor and schedule are separate blocks from the same allocator, so destroying one filled
  // descriptor lowers live_blocks by two.
  auto* d = Create<zyn::ScheduleDescriptor>(alloc);
  auto* weekly = Create<zyn::WeeklySchedule>(alloc);
  // The values set here differ from the defaults, so a copy that was merely default-made cannot
  // pass for a real one.
  weekly->weekDays = 0x15;
  weekly->timeOfDay = 3600;
  weekly->executionCount = 7;
  // From here the holder owns the schedule: it destroys it through the given record's traits and
  // frees it to the given allocator. Passing weekly to Destroy as well would release it twice.
  d->schedule.Assign(weekly, &Info<zyn::WeeklySchedule>(), &alloc);
  d->scheduleId = 42;
  d->scheduleReceiverId[0] = 0xAB;
  // The cookie is not a field of the descriptor's record, so a copy driven by the field table
  // alone would lose it.
  d->runtimeCookie = 0x1122334455667788;
  return d;
}

TEST(ScheduleDescriptor, CopyClonesTheHeldScheduleThroughItsTraits) {
  CountingAllocator alloc;
  // Expected counts are differences from this starting value, so the test does not depend on
  // schedules that are alive elsewhere.
  const uint32_t live = zyn::test_hooks::LiveSchedules();
  zyn::ScheduleDescriptor* original = MakeWeeklyDescriptor(alloc);
  zyn::ScheduleDescriptor* copy = Create(alloc, original);
  // One schedule belongs to the original and one to the copy. A copy that shared the pointer would
  // give live + 1.
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), live + 2);

  ASSERT_NE(copy->schedule.object(), nullptr);
  EXPECT_NE(copy->schedule.object(), original->schedule.object());
  EXPECT_EQ(copy->schedule.type(), &Info<zyn::WeeklySchedule>());
  // The clone's holder must remember the allocator, since destroying the copy frees the schedule
  // through it.
  EXPECT_EQ(copy->schedule.owner(), &alloc);
  // object() is untyped and dynamic_cast cannot start from void*, so the pointer first becomes the
  // ScheduleBase the holder keeps. The dynamic cast then reads the virtual table, which a clone
  // that was not properly constructed would lack.
  auto* cloned = dynamic_cast<zyn::WeeklySchedule*>(static_cast<zyn::ScheduleBase*>(copy->schedule.object()));
  ASSERT_NE(cloned, nullptr);  // a live WeeklySchedule, virtual table and all
  EXPECT_EQ(cloned->weekDays, 0x15);
  EXPECT_EQ(cloned->timeOfDay, 3600u);
  EXPECT_EQ(cloned->executionCount, 7u);
  EXPECT_EQ(copy->scheduleId, 42u);
  EXPECT_EQ(copy->scheduleReceiverId[0], 0xAB);
  EXPECT_EQ(copy->runtimeCookie, 0x1122334455667788u);

  // Changing and destroying the copy leaves the original alone.
  cloned->timeOfDay = 1;
  EXPECT_EQ(static_cast<zyn::WeeklySchedule*>(original->schedule.object())->timeOfDay, 3600u);
  const uint64_t blocks = alloc.live_blocks();
  Destroy(alloc, copy);
  EXPECT_EQ(alloc.live_blocks(), blocks - 2);  // the descriptor and its schedule
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), live + 1);
  EXPECT_EQ(static_cast<zyn::WeeklySchedule*>(original->schedule.object())->weekDays, 0x15);
  Destroy(alloc, original);
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), live);
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

TEST(ScheduleDescriptor, AssignmentReplacesTheHeldScheduleAndSkipsSelf) {
  CountingAllocator alloc;
  const uint32_t live = zyn::test_hooks::LiveSchedules();
  zyn::ScheduleDescriptor* source = MakeWeeklyDescriptor(alloc);
  zyn::ScheduleDescriptor* target = Create<zyn::ScheduleDescriptor>(alloc);
  auto* daily = Create<zyn::DailySchedule>(alloc);
  // The target starts with a schedule of another type, so the assignment has to destroy it through
  // the DailySchedule traits and replace the recorded type along with the object.
  target->schedule.Assign(daily, &Info<zyn::DailySchedule>(), &alloc);

  const zyn::ITypeTraits* traits = Info<zyn::ScheduleDescriptor>().traits;
  // Copy takes the source first and the target second, the reverse of how an assignment reads.
  traits->Copy(source, target);
  EXPECT_EQ(target->schedule.type(), &Info<zyn::WeeklySchedule>());
  EXPECT_EQ(target->scheduleId, 42u);
  // Counted are the source's schedule and its clone in the target. A daily schedule left behind
  // would make it live + 3.
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), live + 2);  // the daily schedule is gone

  void* held = source->schedule.object();
  traits->Copy(source, source);
  // The same pointer shows that self-copy neither released the held schedule nor swapped it for a
  // clone.
  EXPECT_EQ(source->schedule.object(), held);

  // Move takes the schedule over.
  zyn::ScheduleDescriptor* moved = Create<zyn::ScheduleDescriptor>(alloc);
  // The object changes holder without being cloned: the target ends up empty and the count stays
  // at live + 2.
  EXPECT_TRUE(traits->Move(target, moved));
  EXPECT_TRUE(target->schedule.empty());
  EXPECT_EQ(moved->schedule.type(), &Info<zyn::WeeklySchedule>());
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), live + 2);

  Destroy(alloc, moved);
  // The descriptor holds no schedule any more, but its own block is still live and has to be given
  // back.
  Destroy(alloc, target);
  Destroy(alloc, source);
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), live);
}

TEST(ScheduleDescriptor, FailedCloneLeavesTheTargetUnchanged) {
  CountingAllocator alloc;
  zyn::ScheduleDescriptor* source = MakeWeeklyDescriptor(alloc);
  zyn::ScheduleDescriptor* target = Create<zyn::ScheduleDescriptor>(alloc);
  target->scheduleId = 5;
  // Makes the very next allocation fail, which is the one for the cloned schedule.
  alloc.FailAfter(0);
  EXPECT_THROW(Info<zyn::ScheduleDescriptor>().traits->Copy(source, target), std::bad_alloc);
  alloc.FailNever();
  // Still 5 and not the source's 42, so the clone has to be made before any member of the target
  // is written. Writing the plain members first would leave a half-copied target when the
  // allocation throws.
  EXPECT_EQ(target->scheduleId, 5u);
  EXPECT_TRUE(target->schedule.empty());
  Destroy(alloc, target);
  Destroy(alloc, source);
}

TEST(ScheduleEntry, CopiesItsDescriptorAndMembers) {
  CountingAllocator alloc;
  const uint32_t live = zyn::test_hooks::LiveSchedules();
  auto* entry = Create<zyn::ScheduleEntry>(alloc);
  zyn::ScheduleDescriptor* d = MakeWeeklyDescriptor(alloc);
  // Plain C++ assignment, not the traits, and it must clone as well: d is destroyed on the next
  // line while the entry goes on using its schedule.
  entry->schedule = *d;
  Destroy(alloc, d);
  entry->lastDeliveryTimeForStorage = 99;
  entry->isDisabled = true;
  entry->runtimeState[1] = 3;
  auto* copy = Create(alloc, entry);
  EXPECT_NE(copy->schedule.schedule.object(), entry->schedule.schedule.object());
  EXPECT_EQ(copy->lastDeliveryTimeForStorage, 99u);
  EXPECT_TRUE(copy->isDisabled);
  // Copied although it is not a recorded field, like the cookie of the descriptor.
  EXPECT_EQ(copy->runtimeState[1], 3u);
  // The schedule of d is gone, which leaves one in the entry and one in its copy.
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), live + 2);
  Destroy(alloc, copy);
  Destroy(alloc, entry);
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), live);
}

TEST(PolymorphicHolder, WithoutAllocatorResetLeavesTheObject) {
  const uint32_t live = zyn::test_hooks::LiveSchedules();
  // Lives on the stack, so a holder that tried to destroy or free it would end its life a second
  // time.
  zyn::WeeklySchedule weekly;
  {
    // A null allocator means the holder refers to the object without owning it.
    zyn::PolymorphicHolder h(&weekly, &Info<zyn::WeeklySchedule>(), nullptr);
    // Only drops the pointer. The scope then ends the holder too, so the count after it covers
    // both Reset and the holder's destructor.
    h.Reset();
    EXPECT_TRUE(h.empty());
  }
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), live + 1);  // still alive: `weekly`
}

// ---------------------------------------------------------------------------
// MAC value accessors.

struct AccessorCase {
  const char* name;
  const MetaInfo* info;
  // Bytes in the value and also the number of elements, as an element is one byte.
  uint32_t n;
};

TEST(MacValueAccessor, Bounds) {
  const AccessorCase cases[] = {{"mac48", &Info<zyn::mac48_value_type>(), 6},
                                {"mac64", &Info<zyn::mac64_value_type>(), 8}};
  for (const AccessorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MetaInfoField& addr = c.info->fields[0];
    EXPECT_STREQ(addr.name, "addr");
    EXPECT_EQ(addr.type, 15u);
    EXPECT_EQ(addr.flags, 0x4000u);
    EXPECT_EQ(addr.size, c.n);
    EXPECT_EQ(zyn::ExtendedDescriptor(addr), nullptr);  // the extension is the accessor itself
    const zyn::ElementAccessor* a = nullptr;
    // Fatal on failure, since the rest of the loop calls through a.
    ASSERT_EQ(zyn::GetArrayAccessor(addr, &a), 0);

    // Eight bytes serve both cases. For mac48 the last two lie beyond the value, so the refusal of
    // index 6 comes from the accessor's own limit and not from the buffer.
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t count = 0;
    EXPECT_EQ(a->GetCount(bytes, &count), 0);
    EXPECT_EQ(count, c.n);
    EXPECT_EQ(a->GetCount(nullptr, &count), zyn::eInvalidArgument);
    EXPECT_EQ(a->GetCount(bytes, nullptr), zyn::eInvalidArgument);

    void* item = nullptr;
    EXPECT_EQ(a->GetItem(bytes, c.n - 1, &item), 0);
    // GetItem gives a pointer into the object, not a copy of the element.
    EXPECT_EQ(item, bytes + c.n - 1);  // the last byte
    EXPECT_EQ(a->GetItem(bytes, c.n, &item), zyn::eInvalidArgument);
    EXPECT_EQ(a->GetItem(nullptr, 0, &item), zyn::eInvalidArgument);
    EXPECT_EQ(a->GetItem(bytes, 0, nullptr), zyn::eInvalidArgument);

    // The array has a fixed length, so Resize accepts only the present count. For mac48, 6
    // succeeds while 7 and 0 give eUnexpected; a null object is told apart as eInvalidArgument.
    EXPECT_EQ(a->Resize(bytes, c.n), 0);
    EXPECT_EQ(a->Resize(bytes, c.n + 1), zyn::eUnexpected);
    EXPECT_EQ(a->Resize(bytes, 0), zyn::eUnexpected);
    EXPECT_EQ(a->Resize(nullptr, c.n), zyn::eInvalidArgument);

    const MetaInfo* type = &Info<zyn::ipv4_t>();
    // The elements are plain bytes without a record of their own, which is a different answer from
    // the one for a null out pointer.
    EXPECT_EQ(a->GetItemMetaInfo(&type), zyn::eNotFound);
    EXPECT_EQ(a->GetItemMetaInfo(nullptr), zyn::eInvalidArgument);
    uint32_t size = 0;
    EXPECT_EQ(a->GetItemSize(&size), 0);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(a->GetItemSize(nullptr), zyn::eInvalidArgument);
  }
}

// ---------------------------------------------------------------------------
// Registration lists.

template <size_t N>
std::vector<std::string> Names(const zyn::MetaInfoModuleEntry (&list)[N]) {
  std::vector<std::string> names;
  for (const zyn::MetaInfoModuleEntry& e : list) {
    // The id stands both in the entry and in its record. If they differed, the type would be
    // registered under an id its record does not carry.
    EXPECT_EQ(e.serid, e.info->serid) << e.info->name;
    names.emplace_back(e.info->name);
  }
  return names;
}

TEST(SystemTypeLists, EntriesInOrder) {
  // Comparing whole vectors catches a missing, an extra and a misplaced entry alike.
  EXPECT_EQ(Names(zyn::SystemTypeList), (std::vector<std::string>{"ipv4_t",
                                                                  "ipv6_t",
                                                                  "ip_t",
                                                                  "ipv4_endpoint_t",
                                                                  "ipv6_endpoint_t",
                                                                  "ip_endpoint_t",
                                                                  "ipv4_network_t",
                                                                  "ipv6_network_t",
                                                                  "ip_network_t",
                                                                  "mac48_address_t",
                                                                  "mac64_address_t",
                                                                  "ScheduleConditions",
                                                                  "ScheduleBase",
                                                                  "DailySchedule",
                                                                  "ExactTimeSchedule",
                                                                  "MonthlySchedule",
                                                                  "OnStartSchedule",
                                                                  "SecondsSchedule",
                                                                  "WeeklySchedule",
                                                                  "ScheduleDescriptor",
                                                                  "ScheduleEntry",
                                                                  "SchedulerSettings",
                                                                  "ThreadManagerSettings",
                                                                  "ThreadPoolSettings",
                                                                  "MemoryCacheSettings2",
                                                                  "MemoryCacheSettings3"}));
  // The first eleven names also stand in the system list, in the same order; the three disk and
  // drive records are only in this one.
  EXPECT_EQ(Names(zyn::ScheduleTypeList),
            (std::vector<std::string>{"ScheduleConditions", "ScheduleBase", "DailySchedule", "ExactTimeSchedule",
                                      "MonthlySchedule", "OnStartSchedule", "SecondsSchedule", "WeeklySchedule",
                                      "ScheduleDescriptor", "ScheduleEntry", "SchedulerSettings",
                                      "PhysicalDiskGeometry", "DiskPartitionLocation", "LogicalDriveInfo"}));
  // The first two are in the system list as well, but in the opposite order; ThreadPoolParams is
  // only here.
  EXPECT_EQ(Names(zyn::ThreadSettingsTypeList),
            (std::vector<std::string>{"ThreadPoolSettings", "ThreadManagerSettings", "ThreadPoolParams"}));
}

}  // namespace
