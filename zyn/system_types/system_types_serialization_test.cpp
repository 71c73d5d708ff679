// The system records through the storage and binary serializers.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/meta/record.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/storage_serialization/storage_serializer.h"
#include "zyn/storage_serialization/testing/memory_storage.h"
#include "zyn/system_types/schedules.h"
#include "zyn/system_types/system_records.h"
#include "zyn/system_types/type_lists.h"

namespace {

using zyn::MetaInfo;
using zyn::objptr_t;
using zyn::result_t;
using zyn::meta::Described;
using zyn::testing::MemoryStorage;

// The descriptor is a static member, so each type has exactly one address for it. The tests rely
// on this when they compare types by pointer.
template <typename T>
const MetaInfo* Info() {
  return &Described<T>::info;
}

// The MAC value types are in none of the lists; a provider of the system
// types offers them beside the lists' entries.
constexpr zyn::MetaInfoModuleEntry kValueTypes[] = {zyn::meta::ModuleEntry<zyn::mac48_value_type>(),
                                                    zyn::meta::ModuleEntry<zyn::mac64_value_type>()};

// The meta-information provider of the system types.
class SystemTypesProvider final : public zyn::ObjectImpl<zyn::IMetaInfoRegistry> {
 public:
  // The tests only need lookup by id, so listing and registration are refused and the set of types
  // stays fixed.
  result_t EnumerateMetaInfo(zyn::vector_t<uint32_t>*) noexcept override { return zyn::eNotImplemented; }
  // Searches the lists in order and stops at the first entry with the wanted id. The returned
  // descriptor is static, so the caller has nothing to release.
  result_t GetMetaInfo(zyn::types::serid_t serid, const MetaInfo** out) noexcept override {
    // The ranges only view the static arrays; building them on each call copies no entries.
    const zyn::range_t<const zyn::MetaInfoModuleEntry> lists[] = {
        zyn::make_range(zyn::SystemTypeList, std::size(zyn::SystemTypeList)),
        zyn::make_range(zyn::ScheduleTypeList, std::size(zyn::ScheduleTypeList)),
        zyn::make_range(zyn::ThreadSettingsTypeList, std::size(zyn::ThreadSettingsTypeList)),
        zyn::make_range(kValueTypes, std::size(kValueTypes)),
    };
    for (const auto& list : lists) {
      for (const zyn::MetaInfoModuleEntry& e : list) {
        if (e.serid == serid) {
          *out = e.info;
          return zyn::sOk;
        }
      }
    }
    // *out is not written on this path, so a caller must look at the result before using it.
    return zyn::eNotFound;
  }
  result_t RegisterMetaInfo(const MetaInfo*) noexcept override { return zyn::eNotImplemented; }
  result_t UnregisterMetaInfo(zyn::types::serid_t) noexcept override { return zyn::eNotImplemented; }

 private:
  // Private, so that the provider cannot be a local object or be deleted directly; it lives by its
  // reference count.
  ~SystemTypesProvider() override = default;
};

// Gives each test a storage and a binary serializer over the same provider, locator and counting
// allocator. Since all memory comes from m_alloc, a test can compare its live block count before
// and after a step to see whether anything was left behind.
class SystemTypesSerialization : public ::testing::Test {
 protected:
  void SetUp() override {
    // The services are registered before the serializers are created, because creation is handed
    // the locator.
    m_locator.Register(zyn::IAllocator::uuid, &m_alloc);
    m_locator.Register(zyn::ITracer::uuid, &m_tracer);
    m_provider.attach(new SystemTypesProvider());
    // Supplies the reference that m_provider gives up when the fixture is destroyed.
    m_provider->AddRef();
    objptr_t<zyn::IStorageSerializerFactory> factory;
    ASSERT_EQ(zyn::CreateObject(&zyn::GetStorageSerializerFactoryObjectFactory, &m_locator,
                                zyn::kStorageSerializerFactoryClassId, factory),
              0);
    ASSERT_EQ(factory->CreateSerializer(m_provider.get(), false, m_storage.Ref()), 0);
    ASSERT_EQ(zyn::BinarySerializer::Create(&m_locator, m_provider.get(), 0, false, nullptr,
                                            zyn::IBinarySerializer::uuid, m_binary.VoidRef()),
              0);
  }

  // An entry whose descriptor holds a WeeklySchedule made by its traits.
  zyn::ScheduleEntry* MakeEntry() {
    // With nullptr for the place, Create takes the memory from m_alloc. The entry therefore has to
    // go back through Free below and not through delete.
    auto* entry = static_cast<zyn::ScheduleEntry*>(Info<zyn::ScheduleEntry>()->traits->Create(nullptr, &m_alloc));
    auto* weekly = static_cast<zyn::WeeklySchedule*>(Info<zyn::WeeklySchedule>()->traits->Create(nullptr, &m_alloc));
    weekly->flags = 1;
    weekly->executionCount = 7;
    // 0x15 sets bits 0, 2 and 4. It differs from the 0x7F in the conditions, so mixing up the two
    // weekDays fields would show.
    weekly->weekDays = 0x15;
    weekly->timeOfDay = 3600;
    // The holder takes over the schedule together with its real type and its allocator. From here
    // on only the entry needs freeing.
    entry->schedule.schedule.Assign(weekly, Info<zyn::WeeklySchedule>(), &m_alloc);
    // Sixteen different bytes, 00 to 0f, make a wrong order or a short copy visible in the dump.
    for (uint8_t i = 0; i < 16; ++i) entry->schedule.scheduleReceiverId[i] = i;
    entry->schedule.scheduleId = 42;
    entry->lastDeliveryTimeForStorage = 0x1D0;
    entry->isDisabled = true;
    return entry;
  }

  // Destroy runs the destructor, which also lets the holder destroy and free its schedule, but it
  // leaves the entry's own block allocated. That block is given back separately, and only after
  // the destructor has run.
  void Free(zyn::ScheduleEntry* entry) {
    Info<zyn::ScheduleEntry>()->traits->Destroy(entry);
    m_alloc.Free(entry);
  }

  // Declared first, so it is built before the other members and destroyed after them, when the
  // serializers and the provider have been released.
  zyn::testing::LiveObjectBaseline m_live;
  zyn::testing::CountingAllocator m_alloc;
  zyn::testing::CapturingTracer m_tracer;
  zyn::testing::FakeServiceLocator m_locator;
  objptr_t<zyn::IMetaInfoRegistry> m_provider;
  objptr_t<zyn::IStorageSerializer2> m_storage;
  objptr_t<zyn::IBinarySerializer> m_binary;
};

// The text of the entry from MakeEntry. The inner "schedule" node carries the id of
// WeeklySchedule, not of ScheduleBase; the reader finds the type to create from it. Inherited
// fields come before weekDays and timeOfDay in that node, 3600 appears as 0xe10, and the run-time
// members and runtimeCookie do not appear.
constexpr char kEntryDump[] =
    "unique_id = i32 0xd5974e38\n"
    "schedule {\n"
    "  unique_id = i32 0x141c3d6c\n"
    "  scheduleReceiverId = bytes 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
    "  scheduleId = u32 0x2a\n"
    "  schedule {\n"
    "    unique_id = i32 0xd6426858\n"
    "    flags = u32 0x1\n"
    "    executionCount = u32 0x7\n"
    "    postponeTime = u32 0x0\n"
    "    conditions {\n"
    "      unique_id = i32 0xe3e842c7\n"
    "      from = u32 0x0\n"
    "      duration = u32 0x0\n"
    "      weekDays = u8 0x7f\n"
    "      monthDays = u32 0x7fffffff\n"
    "      scheduleFrom = time 0x0\n"
    "      scheduleTo = time 0x0\n"
    "    }\n"
    "    timeType = u32 0x0\n"
    "    weekDays = u8 0x15\n"
    "    timeOfDay = u32 0xe10\n"
    "  }\n"
    "}\n"
    "lastDeliveryTimeForStorage = time 0x1d0\n"
    "isDisabled = bool 1\n";

// Writes an entry, compares the tree with the expected text, reads it back and writes the copy
// again.
TEST_F(SystemTypesSerialization, ScheduleEntryStorageLayout) {
  zyn::ScheduleEntry* entry = MakeEntry();
  objptr_t<MemoryStorage> node = MemoryStorage::Create();
  zyn::anyptr_t ref(entry, Info<zyn::ScheduleEntry>());
  ASSERT_EQ(m_storage->Serialize(&ref, node.get(), 0, nullptr), 0);
  EXPECT_EQ(node->Dump(), kEntryDump);

  // Read back into a fresh entry: a WeeklySchedule again, owned through the
  // serializer's allocator.
  const uint32_t schedules = zyn::test_hooks::LiveSchedules();
  // Left empty, so the serializer has to find the type from the node's unique_id and allocate the
  // entry itself.
  zyn::anyptr_t back;
  ASSERT_EQ(m_storage->Deserialize(&back, node.get(), zyn::storage_flags::kStrict, nullptr), 0);
  ASSERT_EQ(back.meta_info(), Info<zyn::ScheduleEntry>());
  auto* restored = static_cast<zyn::ScheduleEntry*>(back.object());
  // The original's schedule is already in the first number, so exactly one more means that reading
  // made one schedule and left no temporary alive.
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), schedules + 1);
  EXPECT_EQ(restored->schedule.schedule.type(), Info<zyn::WeeklySchedule>());
  // The held pointer is first taken as the base type; dynamic_cast then asks the object itself,
  // which shows that it was constructed as a WeeklySchedule and not just labelled as one.
  auto* weekly =
      dynamic_cast<zyn::WeeklySchedule*>(static_cast<zyn::ScheduleBase*>(restored->schedule.schedule.object()));
  ASSERT_NE(weekly, nullptr);
  EXPECT_EQ(weekly->timeOfDay, 3600u);
  EXPECT_EQ(weekly->conditions.monthDays, 0x7FFFFFFFu);
  EXPECT_EQ(restored->schedule.scheduleReceiverId[15], 15);
  EXPECT_TRUE(restored->isDisabled);
  // Writing the restored entry again compares every serialized field at once, including those not
  // checked one by one above.
  objptr_t<MemoryStorage> again = MemoryStorage::Create();
  zyn::anyptr_t again_ref(restored, Info<zyn::ScheduleEntry>());
  ASSERT_EQ(m_storage->Serialize(&again_ref, again.get(), 0, nullptr), 0);
  EXPECT_EQ(again->Dump(), kEntryDump);
  // The entry came from the serializer's allocator, which is m_alloc, so the same helper can free
  // it.
  Free(restored);
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), schedules);
  Free(entry);
}

TEST_F(SystemTypesSerialization, BinaryRoundTripRestoresALiveWeeklySchedule) {
  zyn::ScheduleEntry* entry = MakeEntry();
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  zyn::anyptr_t ref(entry, Info<zyn::ScheduleEntry>());
  // The serializer allocates the output from the allocator passed in; the buffer belongs to the
  // test, which frees it at the end.
  ASSERT_EQ(m_binary->Serialize(&ref, &m_alloc, &bytes, &size, 0), 0);

  const uint32_t schedules = zyn::test_hooks::LiveSchedules();
  // Taken after serializing, so the number already includes the original entry, its schedule and
  // the byte buffer. It must be reached again while all three are still alive.
  const uint64_t blocks = m_alloc.live_blocks();
  // The stream has to name the entry's type, since neither an object nor a type is given here.
  zyn::anyptr_t back;
  const zyn::range_t<const uint8_t> data = zyn::make_range(static_cast<const uint8_t*>(bytes), size);
  ASSERT_EQ(m_binary->Deserialize(&data, &back, nullptr, 0), 0);
  auto* restored = static_cast<zyn::ScheduleEntry*>(back.object());
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), schedules + 1);
  auto* weekly =
      dynamic_cast<zyn::WeeklySchedule*>(static_cast<zyn::ScheduleBase*>(restored->schedule.schedule.object()));
  ASSERT_NE(weekly, nullptr);
  EXPECT_EQ(weekly->weekDays, 0x15);
  EXPECT_EQ(weekly->executionCount, 7u);
  EXPECT_EQ(restored->schedule.scheduleId, 42u);
  EXPECT_EQ(restored->lastDeliveryTimeForStorage, 0x1D0u);

  // Destroying the entry runs the schedule's virtual destructor once and
  // gives both blocks back.
  Free(restored);
  EXPECT_EQ(zyn::test_hooks::LiveSchedules(), schedules);
  EXPECT_EQ(m_alloc.live_blocks(), blocks);
  m_alloc.Free(bytes);
  Free(entry);
}

// A descriptor node whose held schedule names `serid`.
objptr_t<MemoryStorage> DescriptorNaming(zyn::types::serid_t serid) {
  // Only the ids and the nested node are written. The other fields are missing, which the reader
  // accepts when called with flags 0.
  objptr_t<MemoryStorage> node = MemoryStorage::Create();
  zyn::SerValue id;
  // Storage keeps ids as signed 32-bit values, so they are cast. An id such as 0xE3E842C7 becomes
  // negative but keeps its bits.
  id.Set<zyn::ser_kind::kInt32>(static_cast<int32_t>(Described<zyn::ScheduleDescriptor>::serid));
  EXPECT_EQ(node->SetValue("unique_id", &id, 0), 0);
  objptr_t<zyn::storage::IDataStorage> held;
  EXPECT_EQ(node->CreateChild("schedule", held.Ref()), 0);
  id.Set<zyn::ser_kind::kInt32>(static_cast<int32_t>(serid));
  EXPECT_EQ(held->SetValue("unique_id", &id, 0), 0);
  return node;
}

// The type that a node names for a holder must be the declared ScheduleBase or derived from it.
// The refused rows name real described records, so they test the relation between the types and
// not a failed lookup.
TEST_F(SystemTypesSerialization, ScheduleHolderTakesOnlySchedules) {
  struct Row {
    const char* name;
    zyn::types::serid_t serid;
    result_t result;
  };
  const Row rows[] = {
      {"the base itself", Described<zyn::ScheduleBase>::serid, 0},
      {"a derived schedule", Described<zyn::OnStartSchedule>::serid, 0},
      {"the conditions are no schedule", Described<zyn::ScheduleConditions>::serid, zyn::eNotMatched},
      {"a descriptor inside a descriptor", Described<zyn::ScheduleDescriptor>::serid, zyn::eNotMatched},
      {"an address", Described<zyn::mac48_address_t>::serid, zyn::eNotMatched},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    objptr_t<MemoryStorage> node = DescriptorNaming(row.serid);
    zyn::ScheduleDescriptor d;
    // ref already points at d, so the descriptor is filled in place; only the held schedule needs
    // new memory.
    zyn::anyptr_t ref(&d, Info<zyn::ScheduleDescriptor>());
    const uint64_t blocks = m_alloc.live_blocks();
    EXPECT_EQ(m_storage->Deserialize(&ref, node.get(), 0, nullptr), row.result);
    // On success the type must be the named one, not merely some schedule. The schedule is
    // released when d goes out of scope at the end of the row, so the next row starts clear.
    if (row.result == 0) {
      ASSERT_NE(d.schedule.type(), nullptr);
      EXPECT_EQ(d.schedule.type()->serid, row.serid);
    } else {
      EXPECT_TRUE(d.schedule.empty());
      // A refused type must leave no block behind, whether or not the object was allocated before
      // the check.
      EXPECT_EQ(m_alloc.live_blocks(), blocks);
    }
  }
}

TEST_F(SystemTypesSerialization, MacAddressAndSettingsRoundTrip) {
  zyn::mac48_address_t mac;
  // The sum is an int and is narrowed back to a byte; the address becomes a0 to a5, so the order
  // can be checked in the dump.
  for (uint8_t i = 0; i < 6; ++i) mac.address.addr[i] = static_cast<uint8_t>(0xA0 + i);
  objptr_t<MemoryStorage> node = MemoryStorage::Create();
  zyn::anyptr_t ref(&mac, Info<zyn::mac48_address_t>());
  ASSERT_EQ(m_storage->Serialize(&ref, node.get(), 0, nullptr), 0);
  EXPECT_EQ(node->Dump(),
            "unique_id = i32 0xb5a0cbe9\n"
            "address {\n"
            "  unique_id = i32 0x6e547f42\n"
            "  addr = bytes a0 a1 a2 a3 a4 a5\n"
            "}\n");
  zyn::mac48_address_t back;
  zyn::anyptr_t back_ref(&back, Info<zyn::mac48_address_t>());
  // This node was written by the serializer and has all its fields, so it can be read with
  // kStrict, unlike the hand-made descriptor nodes.
  ASSERT_EQ(m_storage->Deserialize(&back_ref, node.get(), zyn::storage_flags::kStrict, nullptr), 0);
  EXPECT_EQ(std::memcmp(back.address.addr, mac.address.addr, 6), 0);

  zyn::MemoryCacheSettings3 cache;
  cache.minimumCacheSize = 1;
  cache.physicalMemoryPercentageLimit = 50;
  // 1 << 40 does not fit in 32 bits, so the check below would fail if the upper half were lost.
  cache.absoluteCacheLimit = 1ull << 40;
  cache.shrinkAgeLimit = 9;
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  zyn::anyptr_t cache_ref(&cache, Info<zyn::MemoryCacheSettings3>());
  ASSERT_EQ(m_binary->Serialize(&cache_ref, &m_alloc, &bytes, &size, 0), 0);
  zyn::MemoryCacheSettings3 cache_back;
  // p starts at an existing object and the type is passed by the caller, so the result goes into
  // cache_back and only the byte buffer needs freeing.
  void* p = &cache_back;
  ASSERT_EQ(m_binary->Deserialize(bytes, size, &p, Info<zyn::MemoryCacheSettings3>()), 0);
  EXPECT_EQ(cache_back.absoluteCacheLimit, 1ull << 40);
  EXPECT_EQ(cache_back.shrinkAgeLimit, 9u);
  m_alloc.Free(bytes);
}

}  // namespace

namespace {

// The binary serializer checks the type a stream names for a holder against
// the holder's declared type, as the storage serializer does (see
// ScheduleHolderTakesOnlySchedules).
TEST_F(SystemTypesSerialization, BinaryScheduleHolderTakesOnlySchedules) {
  // A descriptor made to hold the conditions record writes a stream whose
  // holder names a type that is no schedule.
  zyn::ScheduleDescriptor wrong;
  auto* conditions =
      static_cast<zyn::ScheduleConditions*>(Info<zyn::ScheduleConditions>()->traits->Create(nullptr, &m_alloc));
  // Assign takes the type it is given without comparing it with ScheduleBase, which is what lets
  // the test build such a stream.
  wrong.schedule.Assign(conditions, Info<zyn::ScheduleConditions>(), &m_alloc);
  uint8_t* bytes = nullptr;
  uint32_t size = 0;
  zyn::anyptr_t ref(&wrong, Info<zyn::ScheduleDescriptor>());
  // Writing succeeds: the stream gets the type that the holder really has. The mismatch is
  // reported only on reading.
  ASSERT_EQ(m_binary->Serialize(&ref, &m_alloc, &bytes, &size, 0), 0);
  zyn::ScheduleDescriptor back;
  void* p = &back;
  // The number includes the conditions object and the stream, both still alive, so an equal count
  // after the failed read means that the attempt kept nothing.
  const uint64_t blocks = m_alloc.live_blocks();
  EXPECT_EQ(m_binary->Deserialize(bytes, size, &p, Info<zyn::ScheduleDescriptor>()), zyn::eNotMatched);
  EXPECT_TRUE(back.schedule.empty());
  EXPECT_EQ(m_alloc.live_blocks(), blocks);
  // The stream is all that needs freeing by hand. The conditions object belongs to the holder in
  // wrong, which is destroyed before the fixture's allocator.
  m_alloc.Free(bytes);
}

}  // namespace
