// The described records of the thread settings.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zyn/threads/settings.h"

namespace {

// Checks the described records of three settings structures against a table written out by hand,
// then uses one record to copy a structure. RecordRow pairs a pointer to a real record with the
// values expected of it, and FieldRow does the same for one member. The first test walks the table
// and the record's field array in step until it reaches the end record. The second goes through
// the record's traits, where Create, Destroy and FreeBlock must follow one another in that order.
struct FieldRow {
  const char* name;
  uint32_t type;
  uint32_t offset;
  uint64_t size;
};

struct RecordRow {
  const zyn::MetaInfo* info;
  uint32_t serid;
  const char* name;
  uint64_t size;
  std::vector<FieldRow> fields;
};

TEST(ThreadSettingsRecords, DescribeEveryFieldInOrder) {
  using zyn::ThreadManagerSettings;
  using zyn::ThreadPoolParams;
  using zyn::ThreadPoolSettings;
  constexpr uint32_t kU32 = 18;
  constexpr uint32_t kBool = 38;
  // Offsets include padding: AllowTerminating takes one byte at 12, yet TerminateTimeout starts at
  // 16 because a uint32_t is aligned to four bytes.
  const RecordRow rows[] = {
      {&zyn::meta::Described<ThreadManagerSettings>::info,
       0xB169848Cu,
       "ThreadManagerSettings",
       8,
       {{"maximumThreads", kU32, 0, 4}, {"idleTimeout", kU32, 4, 4}}},
      {&zyn::meta::Described<ThreadPoolSettings>::info,
       0x8447E76Fu,
       "ThreadPoolSettings",
       sizeof(ThreadPoolSettings),
       {{"minimumThreads", kU32, 0, 4},
        {"maximumThreads", kU32, 4, 4},
        {"taskQueueMaxLength", kU32, 8, 4},
        {"idleTimeout", kU32, 12, 4},
        {"asyncReservation", kBool, 16, 1}}},
      {&zyn::meta::Described<ThreadPoolParams>::info,
       0x31752E60u,
       "ThreadPoolParams",
       sizeof(ThreadPoolParams),
       {{"MinimumThreads", kU32, 0, 4},
        {"MaximumThreads", kU32, 4, 4},
        {"DefaultThreadPriority", kU32, 8, 4},
        {"AllowTerminating", kBool, 12, 1},
        {"TerminateTimeout", kU32, 16, 4},
        {"YieldTimeout", kU32, 20, 4},
        {"TasksQueueMaxLen", kU32, 24, 4},
        {"MaxIdleTimeout", kU32, 28, 4}}},
  };
  for (const RecordRow& row : rows) {
    SCOPED_TRACE(row.name);
    const zyn::MetaInfo& info = *row.info;
    EXPECT_EQ(info.serid, row.serid);
    EXPECT_STREQ(info.name, row.name);
    EXPECT_EQ(info.size, row.size);
    ASSERT_NE(info.traits, nullptr);
    for (size_t i = 0; i < row.fields.size(); ++i) {
      SCOPED_TRACE(row.fields[i].name);
      const zyn::MetaInfoField& field = info.fields[i];
      EXPECT_STREQ(field.name, row.fields[i].name);
      EXPECT_EQ(field.type, row.fields[i].type);
      EXPECT_EQ(field.flags, 0u);  // basic fields
      EXPECT_EQ(field.offset, row.fields[i].offset);
      EXPECT_EQ(field.size, row.fields[i].size);
    }
    // The loop stops at the expected number of rows, so this catches a member missing from the
    // table: for ThreadManagerSettings, entry 2 must already be the end record.
    EXPECT_EQ(info.fields[row.fields.size()].flags, 0xFFFFFFFFu);  // the end record
  }
  EXPECT_EQ(zyn::meta::Described<ThreadPoolSettings>::record, &zyn::meta::Described<ThreadPoolSettings>::info);
}

TEST(ThreadSettingsRecords, TraitsCopyTheRecordByValue) {
  // Every number differs, so two members swapped in the copy would show.
  const zyn::ThreadPoolSettings source{1, 2, 3, 4, true};
  const zyn::ITypeTraits* traits = zyn::meta::Described<zyn::ThreadPoolSettings>::info.traits;
  auto* copy = static_cast<zyn::ThreadPoolSettings*>(traits->Create(&source, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->minimumThreads, 1u);
  EXPECT_EQ(copy->maximumThreads, 2u);
  EXPECT_EQ(copy->taskQueueMaxLength, 3u);
  EXPECT_EQ(copy->idleTimeout, 4u);
  EXPECT_TRUE(copy->asyncReservation);
  // Destroy leaves the memory in place, so the block is given back separately, with the same null
  // that Create received.
  traits->Destroy(copy);
  zyn::detail::FreeBlock(nullptr, copy);
}

}  // namespace
