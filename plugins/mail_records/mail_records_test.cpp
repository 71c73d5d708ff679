/*
 * Checks the run-time descriptions of the mail settings records against literal ids, names,
 * offsets and sizes, so a moved or renamed member fails here even though the macros still compile.
 * ExpectTable walks a record's field array beside the expected rows down to the end record, and
 * follows the embedded field to MailSettings. The remaining tests check the module table's order
 * and identity, and that the type traits copy a whole record through a given allocator.
 */
#include "plugins/mail_records/mail_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/allocators.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/record.h"

namespace {

using zyn::MetaInfo;
using zyn::MetaInfoField;
using zyn::meta::Described;

// One expected field record, as the product reads the settings records.
struct ExpectedField {
  // 0x26 for the bool fields; an embedded record's field carries that record's serialization id
  // here instead.
  uint32_t type;
  const char* name;
  uint32_t flags;
  // Counted in bytes from the start of the record: three bools take 0 to 2, so userSettings starts
  // at 3 and its 3 bytes end at 6.
  uint32_t offset;
  uint64_t size;
  bool nested;  // extension {2, 0x20010000, 3, no accessor, MailSettings' record variable, no traits}
};

struct ExpectedRecord {
  const char* label;
  const MetaInfo* info;
  uint32_t serid;
  const char* name;
  uint64_t size;
  std::initializer_list<ExpectedField> fields;
};

// A failed ASSERT returns from this function only, so the caller's loop still goes on to the next
// record.
void ExpectTable(const ExpectedRecord& want) {
  SCOPED_TRACE(want.label);
  const MetaInfo& info = *want.info;
  EXPECT_EQ(info.serid, want.serid);
  EXPECT_EQ(std::string(info.name), want.name);
  EXPECT_EQ(info.size, want.size);
  ASSERT_NE(info.traits, nullptr);
  ASSERT_NE(info.fields, nullptr);
  size_t i = 0;
  for (const ExpectedField& f : want.fields) {
    SCOPED_TRACE(f.name);
    const MetaInfoField& got = info.fields[i++];
    // Stops at a table shorter than expected, before the null name of the end record reaches
    // std::string or the walk leaves the array.
    ASSERT_FALSE(zyn::IsEndRecord(got));
    EXPECT_EQ(got.type, f.type);
    EXPECT_EQ(std::string(got.name), f.name);
    EXPECT_EQ(got.flags, f.flags);
    EXPECT_EQ(got.offset, f.offset);
    EXPECT_EQ(got.size, f.size);
    EXPECT_EQ(got.valueSerializer, nullptr);
    EXPECT_EQ(got.storageArgument, 0u);
    EXPECT_EQ(got.reserved, 0u);
    if (!f.nested) {
      EXPECT_EQ(got.extension, nullptr);
      EXPECT_EQ(zyn::EffectiveFlags(got), 0u);
      continue;
    }
    const zyn::MetaInfoFieldExt* ext = zyn::ExtendedDescriptor(got);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->layoutVersion, 2u);
    EXPECT_EQ(ext->flags, 0x20010000u);
    EXPECT_EQ(ext->size, 3u);
    EXPECT_EQ(ext->arrayAccessor, nullptr);
    // The extension holds the address of the record variable, one indirection more than the record
    // itself, which NestedRecordOf yields below.
    EXPECT_EQ(ext->metaInfo, &Described<MailSettings>::record);
    EXPECT_EQ(ext->valueTraits, nullptr);
    EXPECT_EQ(zyn::CompositionKind(zyn::EffectiveFlags(got)), zyn::composition::kEmbedded);
    EXPECT_EQ(zyn::NestedRecordOf(got), &Described<MailSettings>::info);
  }
  // The loop leaves i just past the expected fields, 4 for MailPluginSettings, so a surplus field
  // in the table shows up here.
  const MetaInfoField& end = info.fields[i];
  EXPECT_TRUE(zyn::IsEndRecord(end));
  EXPECT_EQ(end.type, 0u);
  EXPECT_EQ(end.name, nullptr);
  EXPECT_EQ(end.offset, 0u);
  EXPECT_EQ(end.size, 0u);
  EXPECT_EQ(end.extension, nullptr);
}

TEST(MailRecords, FieldTablesMatchTheSharedLayout) {
  const ExpectedRecord records[] = {
      {"MailSettings",
       &Described<MailSettings>::info,
       0x6680855C,
       "MailSettings",
       3,
       {
           {0x26, "checkOnDelivery", 0, 0, 1, false},
           {0x26, "checkOnRead", 0, 1, 1, false},
           {0x26, "checkOnSend", 0, 2, 1, false},
       }},
      {"MailPluginSettings",
       &Described<MailPluginSettings>::info,
       0x3B71E81C,
       "MailPluginSettings",
       6,
       {
           {0x26, "isPluginEnabled", 0, 0, 1, false},
           {0x26, "forceCheckIncomingOnly", 0, 1, 1, false},
           {0x26, "areSettingsMutable", 0, 2, 1, false},
           {0x6680855C, "userSettings", 0x20010000, 3, 3, true},
       }},
  };
  for (const ExpectedRecord& r : records) ExpectTable(r);
  // The record variables hold the records themselves.
  EXPECT_EQ(Described<MailSettings>::record, &Described<MailSettings>::info);
  EXPECT_EQ(Described<MailPluginSettings>::record, &Described<MailPluginSettings>::info);
}

TEST(MailRecords, ModuleTableListsMailSettingsFirst) {
  const auto table = GetMailMetaInfoModuleTable();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].serid, 0x6680855Cu);
  EXPECT_EQ(table[0].info, &Described<MailSettings>::info);
  EXPECT_EQ(table[1].serid, 0x3B71E81Cu);
  EXPECT_EQ(table[1].info, &Described<MailPluginSettings>::info);
  for (const zyn::MetaInfoModuleEntry& e : table) EXPECT_EQ(e.serid, e.info->serid);
}

TEST(MailRecords, TraitsCopyTheWholeRecordThroughTheAllocator) {
  zyn::testing::CountingAllocator alloc;
  // Both values occur in the outer and in the embedded part, so a copy that only zeroes or fills
  // the memory is noticed.
  const MailPluginSettings source{true, false, true, {true, true, false}};
  const zyn::ITypeTraits& traits = *Described<MailPluginSettings>::info.traits;
  void* copy = traits.Create(&source, &alloc);
  ASSERT_NE(copy, nullptr);
  // Three bools plus the three embedded ones, with no padding or header in the allocation.
  EXPECT_EQ(alloc.live_bytes(), 6u);
  const auto* got = static_cast<const MailPluginSettings*>(copy);
  EXPECT_TRUE(got->isPluginEnabled);
  EXPECT_FALSE(got->forceCheckIncomingOnly);
  EXPECT_TRUE(got->areSettingsMutable);
  EXPECT_TRUE(got->userSettings.checkOnDelivery);
  EXPECT_TRUE(got->userSettings.checkOnRead);
  EXPECT_FALSE(got->userSettings.checkOnSend);
  // Destroy does not give the memory back; the block is returned to the allocator separately, and
  // in this order.
  traits.Destroy(copy);
  alloc.Free(copy);

  // With no further allocation allowed, Create has to report the failure as null.
  alloc.FailAfter(0);
  EXPECT_EQ(traits.Create(&source, &alloc), nullptr);
}

}  // namespace
