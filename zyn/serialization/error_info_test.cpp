// Tests of the serialization error records: chained descriptions, the
// per-class texts, the location interfaces, ownership of the chain, the
// storage record's node, query_interface_cast and CompareRangeToCString.
#include "zyn/serialization/error_info.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/meta/record.h"
#include "zyn/serialization/query_interface_cast.h"
#include "zyn/serialization/testing/test_records.h"

namespace zyn {
namespace {

using meta::Described;

// Turns UTF-16 text into plain chars so it can be compared with ordinary literals. A code unit of
// 0x80 or above becomes '?', so a stray non-ASCII character shows up as a mismatch instead of
// being cut down to some other letter.
std::string Narrow(const wstring_t& text) {
  std::string out;
  for (char16_t unit : text.view()) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

// Scans the field table up to its end record. Fields without a name are skipped before strcmp,
// which must not be given null. When nothing matches, the test is marked failed but goes on with
// the table's first record, because a reference has to be returned.
const MetaInfoField& FieldNamed(const MetaInfo& type, const char* name) {
  for (const MetaInfoField* f = type.fields; !IsEndRecord(*f); ++f) {
    if (f->name != nullptr && std::strcmp(f->name, name) == 0) return *f;
  }
  ADD_FAILURE() << "no field " << name;
  return *type.fields;
}

// A template so that serializer and storage records share it. A failed call is only noted, and
// whatever text was filled in is still compared by the caller.
template <typename Record>
std::string DescriptionOf(Record* record) {
  wstring_t text;
  EXPECT_EQ(record->GetDescription(&text), sOk);
  return Narrow(text);
}

class ErrorRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The locale is process-wide state and stays set after the test ends.
    std::setlocale(LC_ALL, "C.UTF-8");
    m_locator.Register(IAllocator::uuid, &m_alloc);
    m_locator.Register(ITracer::uuid, &m_tracer);
  }

  // Records of the three levels of ErrOuter::items[1] -> ErrMiddle::inner ->
  // ErrInner::text, chained head (innermost) first.
  objptr_t<SerializerErrorInfo> MakeChain(result_t result) {
    // Stands for the whole chain while it is being built. It is a raw pointer, so nothing releases
    // the records until attach takes it over below.
    SerializerErrorInfo* head = nullptr;
    objptr_t<SerializerErrorInfo> record;
    EXPECT_EQ(SerializerErrorInfo::Create(&m_locator, result, &Described<ErrInner>::info,
                                          &FieldNamed(Described<ErrInner>::info, "text"), kNoErrorIndex, record),
              sOk);
    // The first record appended to the null head becomes the head and later ones go behind it, so
    // the order of these three blocks, innermost level first, is the order next() follows.
    SerializerErrorInfo::Append(&head, std::move(record));
    EXPECT_EQ(SerializerErrorInfo::Create(&m_locator, result, &Described<ErrMiddle>::info,
                                          &FieldNamed(Described<ErrMiddle>::info, "inner"), kNoErrorIndex, record),
              sOk);
    SerializerErrorInfo::Append(&head, std::move(record));
    // Only this level carries an index: the failing member lies in element 1 of the array, while
    // the two inner levels are plain members.
    EXPECT_EQ(SerializerErrorInfo::Create(&m_locator, result, &Described<ErrOuter>::info,
                                          &FieldNamed(Described<ErrOuter>::info, "items"), 1, record),
              sOk);
    SerializerErrorInfo::Append(&head, std::move(record));
    objptr_t<SerializerErrorInfo> chain;
    // Takes over the reference that the raw pointer stood for. One reference too many here would
    // keep all three records alive and break the counts in ReleasingTheHeadFreesTheWholeChain.
    chain.attach(head);
    return chain;
  }

  // The order of these members matters. The baseline is taken before the other helpers exist, and
  // the locator, declared last, is destroyed first, while the allocator and tracer registered with
  // it are still there.
  testing::LiveObjectBaseline m_live;
  testing::CountingAllocator m_alloc;
  testing::CapturingTracer m_tracer;
  testing::FakeServiceLocator m_locator;
};

// The links run from the innermost level outward but the text reads the other way round, and the
// result's text appears once at the end, not at each level.
TEST_F(ErrorRecordTest, DescribesThePathFromTheOutermostLevel) {
  objptr_t<SerializerErrorInfo> head = MakeChain(eInvalidSize);
  // Borrowed pointers: they stay valid only while head keeps the chain alive.
  SerializerErrorInfo* middle = head->next();
  ASSERT_NE(middle, nullptr);
  SerializerErrorInfo* tail = middle->next();
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->next(), nullptr);

  EXPECT_EQ(DescriptionOf(head.get()), "ErrOuter::items[1] -> ErrMiddle::inner -> ErrInner::text: Invalid size");
  // A record in the middle covers itself and the records after it.
  EXPECT_EQ(DescriptionOf(middle), "ErrOuter::items[1] -> ErrMiddle::inner: Invalid size");
  EXPECT_EQ(DescriptionOf(tail), "ErrOuter::items[1]: Invalid size");
}

TEST_F(ErrorRecordTest, ReleasingTheHeadFreesTheWholeChain) {
  {
    // The inner scope ends the only handle to the chain, so the counts after it show what
    // releasing the head alone has freed.
    objptr_t<SerializerErrorInfo> head = MakeChain(eInvalidSize);
    EXPECT_EQ(m_live.delta(), 3);
    // Three blocks for three records: each record costs one allocation, and appending adds none.
    EXPECT_EQ(m_alloc.live_blocks(), 3u);
  }
  EXPECT_EQ(m_live.delta(), 0);
  EXPECT_EQ(m_alloc.live_blocks(), 0u);
  EXPECT_EQ(m_locator.refs(), 0u);
}

// The same code can read differently in the two classes: eInvalidType is "Invalid type" for a
// serializer record and "Invalid type of the value" for a storage record. The rows marked general
// expect the common wording, as eInvalidArgument does in a storage record.
TEST_F(ErrorRecordTest, EachClassHasItsOwnTexts) {
  struct Row {
    const char* name;
    bool storage;
    result_t code;
    const char* text;
  };
  const Row rows[] = {
      {"serializer 0x80000046", false, eInvalidArgument, "Invalid descriptor or buffer pointer passed"},
      {"serializer 0x8000004B", false, eUnspecified,
       "Serializer can't deserialize specified object with specified descriptor"},
      {"serializer general 0x80010103", false, ePathNotFound, "Path not found"},
      {"serializer general 0x8000005D", false, eInvalidType, "Invalid type"},
      {"storage 0x8000005D", true, eInvalidType, "Invalid type of the value"},
      {"storage 0x80010102", true, eFileNotFound, "Value not found"},
      {"storage 0x80010103", true, ePathNotFound, "Node not found"},
      {"storage general 0x80000046", true, eInvalidArgument, "Invalid argument"},
      {"storage general 0x8000004B", true, eUnspecified, "Unspecified error"},
  };
  const MetaInfo& type = Described<ErrInner>::info;
  const MetaInfoField& field = FieldNamed(type, "text");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string description;
    if (row.storage) {
      objptr_t<StorageErrorInfo> record;
      // An ASSERT leaves the whole test, so a failed creation also skips the rows after it.
      ASSERT_EQ(StorageErrorInfo::Create(&m_locator, row.code, nullptr, &type, &field, kNoErrorIndex, record), sOk);
      description = DescriptionOf(record.get());
    } else {
      objptr_t<SerializerErrorInfo> record;
      ASSERT_EQ(SerializerErrorInfo::Create(&m_locator, row.code, &type, &field, kNoErrorIndex, record), sOk);
      description = DescriptionOf(record.get());
    }
    EXPECT_EQ(description, std::string("ErrInner::text: ") + row.text);
  }
}

TEST_F(ErrorRecordTest, ElementsOfOneLevel) {
  // A field whose name is empty. It gives the same text as having no field at all: "ErrInner" and
  // "::", then nothing, then ": Invalid size", which makes three colons in a row.
  static constexpr MetaInfoField kValueField{type_code::kUInt32, "", 0, 0, 4, nullptr, 0, nullptr, 0};
  struct Row {
    const char* name;
    const MetaInfo* type;
    const MetaInfoField* field;
    uint32_t index;
    const char* description;
  };
  const MetaInfo* inner = &Described<ErrInner>::info;
  const MetaInfoField* text = &FieldNamed(*inner, "text");
  // Index 0 must be printed, since only kNoErrorIndex means no index. 4294967294 is one below the
  // largest uint32_t and would come out as -2 if it were formatted as signed.
  const Row rows[] = {
      {"type and field", inner, text, kNoErrorIndex, "ErrInner::text: Invalid size"},
      {"index 0 is printed", inner, text, 0, "ErrInner::text[0]: Invalid size"},
      {"large index", inner, text, 4294967294u, "ErrInner::text[4294967294]: Invalid size"},
      {"no record: begins with the colons", nullptr, text, kNoErrorIndex, "::text: Invalid size"},
      {"the value itself: ends with the colons", inner, &kValueField, kNoErrorIndex, "ErrInner::: Invalid size"},
      {"no field", inner, nullptr, kNoErrorIndex, "ErrInner::: Invalid size"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    objptr_t<SerializerErrorInfo> record;
    ASSERT_EQ(SerializerErrorInfo::Create(&m_locator, eInvalidSize, row.type, row.field, row.index, record), sOk);
    EXPECT_EQ(DescriptionOf(record.get()), row.description);
  }
}

TEST_F(ErrorRecordTest, LocationInterfaceWalksTheChain) {
  objptr_t<SerializerErrorInfo> head = MakeChain(eMetaInfoNotFound);

  // Ids 0 and IErrorInfo::uuid give the same part; the location id the other.
  objptr_t<IErrorInfo> info0;
  objptr_t<IErrorInfo> info;
  ASSERT_EQ(head->QueryInterface(0, info0.VoidRef()), sOk);
  ASSERT_EQ(head->QueryInterface(IErrorInfo::uuid, info.VoidRef()), sOk);
  EXPECT_EQ(info0.get(), info.get());
  objptr_t<ISerializerErrorLocation> location;
  ASSERT_EQ(head->QueryInterface(ISerializerErrorLocation::uuid, location.VoidRef()), sOk);
  // Asking a serializer record for the storage location interface must fail and leave the pointer
  // empty.
  objptr_t<IStorageErrorLocation> wrong;
  EXPECT_EQ(head->QueryInterface(IStorageErrorLocation::uuid, wrong.VoidRef()), eNoInterface);
  EXPECT_FALSE(wrong);

  result_t result = 0;
  EXPECT_EQ(info->GetResult(&result), sOk);
  EXPECT_EQ(result, eMetaInfoNotFound);

  // Reused for each level below: every GetLocation call overwrites it, so the checks after a call
  // belong to that level only.
  ErrorLocation where;
  ASSERT_EQ(location->GetLocation(&where), sOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(where.typeName.c_str())), "ErrInner");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(where.fieldName.c_str())), "text");
  EXPECT_EQ(where.plainField, 1u);  // flags 0
  EXPECT_EQ(where.index, kNoErrorIndex);
  EXPECT_EQ(where.metaInfo.serid, Described<ErrInner>::serid);
  EXPECT_EQ(where.field.type, type_code::kString);

  EXPECT_EQ(location->GetNext(nullptr), eInvalidArgument);
  objptr_t<ISerializerErrorLocation> middle;
  // Each GetNext steps one level outward, here from ErrInner::text to ErrMiddle::inner.
  EXPECT_EQ(location->GetNext(middle.Ref()), sOk);
  ASSERT_TRUE(middle);
  ASSERT_EQ(middle->GetLocation(&where), sOk);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(where.fieldName.c_str())), "inner");
  EXPECT_EQ(where.plainField, 0u);  // an embedded member's flags 0x20010000
  objptr_t<ISerializerErrorLocation> tail;
  EXPECT_EQ(middle->GetNext(tail.Ref()), sOk);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->GetLocation(&where), sOk);
  EXPECT_EQ(where.index, 1u);
  objptr_t<ISerializerErrorLocation> none;
  // The end of the chain is answered with sFalse and an empty pointer, not with an error code.
  EXPECT_EQ(tail->GetNext(none.Ref()), sFalse);
  EXPECT_FALSE(none);

  // Starts at 7 so that reading 0 proves the call wrote the value.
  uint32_t position = 7;
  EXPECT_EQ(location->GetPosition(&position), sOk);
  EXPECT_EQ(position, 0u);
  // Set through the head and read back through the last record, so the position must reach the
  // whole chain and not just the record it was set on.
  head->SetChainPosition(42);
  EXPECT_EQ(tail->GetPosition(&position), sOk);
  EXPECT_EQ(position, 42u);
}

// A storage node that only counts its references.
class CountingNode final : public storage::IDataStorage {
 public:
  // The count is signed, so one Release too many ends at -1 and fails here just as a leaked
  // reference does.
  ~CountingNode() { EXPECT_EQ(m_refs, 0) << "unbalanced node references"; }
  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(++m_refs); }
  // Reaching zero deletes nothing, because the test keeps the node on the stack.
  uint32_t Release() noexcept override { return static_cast<uint32_t>(--m_refs); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return SingleInterfaceQueryInterface(this, iid, out);
  }
  result_t CreateChild(const char*, IDataStorage**) noexcept override { return eNotImplemented; }
  result_t RemoveChild(const char*) noexcept override { return eNotImplemented; }
  // Lookups answer as an empty node would, with nothing found; the remaining operations are not
  // implemented.
  result_t OpenChild(const char*, IDataStorage**) noexcept override { return ePathNotFound; }
  result_t GetChildCount(uint32_t*) noexcept override { return eNotImplemented; }
  result_t GetChildName(uint32_t, char*, uint32_t*) noexcept override { return eNotImplemented; }
  result_t GetValueCount(uint32_t*) noexcept override { return eNotImplemented; }
  result_t SetValue(const char*, const SerValue*, uint64_t) noexcept override { return eNotImplemented; }
  result_t GetValue(const char*, SerValue*, uint64_t) noexcept override { return eFileNotFound; }
  int refs() const { return m_refs; }

 private:
  // Starts at 0 instead of 1, so the count is exactly the number of references held by others.
  int m_refs = 0;
};

TEST_F(ErrorRecordTest, StorageRecordHoldsItsNode) {
  CountingNode node;
  {
    objptr_t<StorageErrorInfo> record;
    ASSERT_EQ(
        StorageErrorInfo::Create(&m_locator, eFileNotFound, &node, &Described<ErrInner>::info, nullptr, 3, record),
        sOk);
    // The one reference is the record's own. GetNode below adds a second for its caller, and both
    // are gone once the scope closes.
    EXPECT_EQ(node.refs(), 1);
    objptr_t<storage::IDataStorage> got;
    EXPECT_EQ(record->GetNode(got.Ref()), sOk);
    EXPECT_EQ(got.get(), &node);
    EXPECT_EQ(node.refs(), 2);
    // With no field the index follows the colons directly.
    EXPECT_EQ(DescriptionOf(record.get()), "ErrInner::[3]: Value not found");
    objptr_t<IStorageErrorLocation> location;
    EXPECT_EQ(record->QueryInterface(IStorageErrorLocation::uuid, location.VoidRef()), sOk);
    objptr_t<IStorageErrorLocation> next;
    EXPECT_EQ(location->GetNext(next.Ref()), sFalse);
  }
  EXPECT_EQ(node.refs(), 0);

  objptr_t<StorageErrorInfo> without_node;
  ASSERT_EQ(StorageErrorInfo::Create(&m_locator, eFileNotFound, nullptr, nullptr, nullptr, kNoErrorIndex, without_node),
            sOk);
  objptr_t<storage::IDataStorage> got;
  // A record made without a node still answers sOk, so callers have to check the pointer and not
  // just the result.
  EXPECT_EQ(without_node->GetNode(got.Ref()), sOk);
  EXPECT_FALSE(got);
}

TEST_F(ErrorRecordTest, RecordCreationReportsExhaustedMemory) {
  // Makes the very first allocation fail; Create must then report eOutOfMemory and leave the
  // handle empty.
  m_alloc.FailAfter(0);
  objptr_t<SerializerErrorInfo> record;
  EXPECT_EQ(SerializerErrorInfo::Create(&m_locator, eInvalidSize, nullptr, nullptr, kNoErrorIndex, record),
            eOutOfMemory);
  EXPECT_FALSE(record);
  m_alloc.FailNever();
}

// Runs without the fixture and registers only an allocator, so creating a record must not depend
// on a tracer. The record is declared after the allocator and locator, and is therefore destroyed
// before them.
TEST(QueryInterfaceCast, ThrowsWithTheInterfaceId) {
  testing::CountingAllocator alloc;
  testing::FakeServiceLocator locator;
  locator.Register(IAllocator::uuid, &alloc);
  objptr_t<SerializerErrorInfo> record;
  ASSERT_EQ(SerializerErrorInfo::Create(&locator, eInvalidSize, nullptr, nullptr, kNoErrorIndex, record), sOk);
  objptr_t<ISerializerErrorLocation> location =
      query_interface_cast<ISerializerErrorLocation>(record.get(), ISerializerErrorLocation::uuid);
  EXPECT_TRUE(location);
  try {
    (void)query_interface_cast<IStorageErrorLocation>(record.get(), IStorageErrorLocation::uuid);
    // Reached only if the cast returns instead of throwing.
    ADD_FAILURE() << "no exception";
  } catch (const BadQueryInterfaceException& e) {
    EXPECT_EQ(e.GetIid(), 0xFEC74DE4u);
    // A fixed number that does not follow the position of the call above, so this test can be
    // rearranged without changing it.
    EXPECT_EQ(e.GetLine(), 20u);
    EXPECT_STREQ(e.what(), "BadQueryInterfaceException");
    // The same id as in GetIid, written as lowercase hex without a 0x prefix.
    EXPECT_EQ(Narrow(e.GetDescription()), "iid:fec74de4");
  }
}

TEST(CompareRangeToCString, OrdersByUnsignedBytes) {
  struct Row {
    const char* range;
    const char* text;
    int expected;
  };
  // The results must be exactly -1, 0 or 1, not merely have the right sign. In the last two rows
  // signed chars would reverse the order: 0x7f against 0x80 is 127 against 128, but would be 127
  // against -128.
  const Row rows[] = {
      {"ab", "abc", -1},     // the range is a proper prefix
      {"abc", "ab", 1},      // the text is a proper prefix
      {"", "", 0},           // both empty
      {"", "a", -1},         // an empty range equals only an empty text
      {"a", "", 1},          //
      {"abc", "abc", 0},     //
      {"abd", "abc", 1},     //
      {"\x7f", "\x80", -1},  // bytes compare unsigned
      {"\xff", "\x01", 1},   //
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.range) + " vs " + row.text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(row.range);
    // The length leaves out the terminating zero, so the comparison has to stop by the range's
    // size, while the text ends at its zero.
    EXPECT_EQ(CompareRangeToCString(make_range(bytes, std::strlen(row.range)), row.text), row.expected);
  }
}

}  // namespace
}  // namespace zyn
