// Tests of the binary serializer: byte-exact golden streams in every mode,
// truncation at every offset, version tolerance, buffers and measuring, the
// second interface with error records, ownership of created objects, and
// the reader's limits on hostile data.
#include "zyn/serialization/binary_serializer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <clocale>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/mail_records/mail_records.h"
#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/meta/accessors.h"
#include "zyn/meta/record.h"
#include "zyn/serialization/testing/test_records.h"

// Records used only here.

// An array whose accessor hands out a null item.
struct NullItems {
  zyn::vector_t<uint32_t> numbers;
};
ZYN_DECLARE_RECORD(NullItems, 0x5C000001u);

// A fixed byte array followed by a marker.
struct FixedBytes {
  uint8_t mac[6];
  uint32_t after;
};
ZYN_DECLARE_RECORD(FixedBytes, 0x5C000002u);

// The two boolean forms: a byte written as stored, and a boolean written as
// 0 or 1.
struct BooleanForms {
  uint8_t asStored;
  uint8_t asBoolean;
};
ZYN_DECLARE_RECORD(BooleanForms, 0x5C000010u);

// Writer and reader of object items whose type the reader cannot resolve.
struct KnownItems {
  zyn::vector_t<FlatV1> items;
  uint32_t after;
};
struct UnknownItems {
  zyn::vector_t<FlatV1> items;
  uint32_t after;
};
ZYN_DECLARE_RECORD(KnownItems, 0x5C000003u);
ZYN_DECLARE_RECORD(UnknownItems, 0x5C000003u);

// Members with custom value serializers: versioned and legacy.
struct Custom {
  uint32_t value;
  uint32_t after;
};
ZYN_DECLARE_RECORD(Custom, 0x5C000004u);
struct LegacyCustom {
  uint32_t value;
  uint32_t after;
};
ZYN_DECLARE_RECORD(LegacyCustom, 0x5C000005u);

// A text given as {data, length}.
struct TextView {
  zyn::NarrowTextValue text;
};
ZYN_DECLARE_RECORD(TextView, 0x5C000006u);

// An embedded empty type between two markers.
struct HoldsEmpty {
  uint32_t before;
  EmptyRecord empty;
  uint32_t after;
};
ZYN_DECLARE_RECORD(HoldsEmpty, 0x5C000007u);

// Adjacent one-byte members (kept together by compiled plans), a 16-bit
// member between them and an embedded record after them.
struct ByteRun {
  uint8_t a;
  int8_t b;
  uint8_t c;
  uint16_t port;
  uint8_t d;
  MailSettings settings;
};
ZYN_DECLARE_RECORD(ByteRun, 0x5C000011u);

// Members that hold the addresses of their values, as the argument records
// of remote calls do, around members without a value; made pointing at
// their own storage.
struct PointsAtValues {
  uint8_t none = 0;
  uint32_t* count = &countValue;
  bool* flag = &flagValue;
  uint8_t alsoNone = 0;
  uint64_t* big = &bigValue;
  int16_t* port = &portValue;
  uint32_t countValue = 0;
  bool flagValue = false;
  uint64_t bigValue = 0;
  int16_t portValue = 0;
};
ZYN_DECLARE_RECORD(PointsAtValues, 0x5C000012u);

// A pointer to a string (no bound on the stream) beside an embedded record
// of pointers.
struct PointsAtText {
  zyn::string_t* name = &nameValue;
  PointsAtValues inner;
  uint32_t* after = &afterValue;
  zyn::string_t nameValue;
  uint32_t afterValue = 0;
};
ZYN_DECLARE_RECORD(PointsAtText, 0x5C000013u);

// Records whose last member has no value, directly or in the last
// embedded record (the walk's store answers 1 for them).
struct EndsWithoutValue {
  uint8_t flag = 1;
  uint8_t none = 0;
};
ZYN_DECLARE_RECORD(EndsWithoutValue, 0x5C000015u);
struct EmbedsEndWithoutValue {
  uint32_t* count = &countValue;
  EndsWithoutValue inner;
  uint32_t countValue = 3;
};
ZYN_DECLARE_RECORD(EmbedsEndWithoutValue, 0x5C000016u);

// A pointer beside a byte vector (a record the walk keeps).
struct PointsBesideBytes {
  uint32_t* count = &countValue;
  zyn::vector_t<uint8_t> blob;
  uint32_t countValue = 0;
};
ZYN_DECLARE_RECORD(PointsBesideBytes, 0x5C000014u);

// A type derived from Item (its first field is Item's base-type part).
struct DerivedItem : Item {
  uint32_t extra;
};
ZYN_DECLARE_RECORD(DerivedItem, 0x5C000008u);

namespace {

namespace tc = zyn::type_code;
using zyn::meta::Described;

// Gives a null item for every index.
class NullItemAccessor final : public zyn::ElementAccessor {
 public:
  zyn::result_t Resize(void*, uint32_t) const noexcept override { return zyn::sOk; }
  zyn::result_t GetCount(void*, uint32_t* count) const noexcept override {
    *count = 2;
    return zyn::sOk;
  }
  zyn::result_t GetItem(void*, uint32_t, void** item) const noexcept override {
    *item = nullptr;
    return zyn::sOk;
  }
  zyn::result_t GetItemMetaInfo(const zyn::MetaInfo**) const noexcept override { return zyn::eNotFound; }
  zyn::result_t GetItemSize(uint32_t* size) const noexcept override {
    *size = 4;
    return zyn::sOk;
  }
};
constexpr NullItemAccessor kNullItemAccessor;

// Writes a u32 as four raw bytes; the versioned form reads them back and
// moves the range, the legacy form cannot tell how many it used.
class U32Serializer final : public zyn::IValueSerializer {
 public:
  explicit constexpr U32Serializer(uint32_t version) : m_version(version) {}
  zyn::result_t StoreBinary(const void* object, zyn::vector_t<uint8_t>* out) const noexcept override {
    return StoreBinary(nullptr, object, out);
  }
  zyn::result_t StoreToStorage(const void*, zyn::storage::IDataStorage*) const noexcept override {
    return zyn::eNotImplemented;
  }
  zyn::result_t RestoreBinary(void** object, const uint8_t* data, uint32_t size) const noexcept override {
    if (size < 4) return zyn::eInvalidSize;
    std::memcpy(*object, data, 4);
    return zyn::sOk;
  }
  zyn::result_t RestoreFromStorage(void**, zyn::storage::IDataStorage*) const noexcept override {
    return zyn::eNotImplemented;
  }
  uint32_t GetVersion() const noexcept override { return m_version; }
  zyn::result_t StoreToStorage(zyn::IServiceLocator*, const void*,
                               zyn::storage::IDataStorage*) const noexcept override {
    return zyn::eNotImplemented;
  }
  zyn::result_t StoreBinary(zyn::IServiceLocator*, const void* object,
                            zyn::vector_t<uint8_t>* out) const noexcept override {
    try {
      out->resize(4);
      std::memcpy(out->data(), object, 4);
      return zyn::sOk;
    } catch (...) {
      return zyn::eOutOfMemory;
    }
  }
  zyn::result_t RestoreFromStorage(zyn::IServiceLocator*, void**, zyn::storage::IDataStorage*) const noexcept override {
    return zyn::eNotImplemented;
  }
  zyn::result_t RestoreBinary(zyn::IServiceLocator*, void** object,
                              zyn::range_t<const uint8_t>* data) const noexcept override {
    if (data->size() < 4) return zyn::eInvalidSize;
    std::memcpy(*object, data->begin(), 4);
    *data = zyn::range_t<const uint8_t>(data->begin() + 4, data->end());
    return zyn::sOk;
  }

 private:
  uint32_t m_version;
};
constexpr U32Serializer kVersioned{2};
constexpr U32Serializer kLegacy{1};

constexpr zyn::MetaInfoField kNullItemsFields[] = {
    ZYN_META_FIELD(NullItems, numbers, tc::kUInt32, zyn::field_flags::kVariableArray, &kNullItemAccessor),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kBooleanFormsFields[] = {
    ZYN_META_FIELD(BooleanForms, asStored, zyn::type_code::kBoolByte, 0),
    ZYN_META_FIELD(BooleanForms, asBoolean, zyn::type_code::kBool, 0),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kFixedBytesFields[] = {
    ZYN_META_FIELD(FixedBytes, mac, tc::kByte, zyn::field_flags::kFixedArray),
    ZYN_META_FIELD(FixedBytes, after, tc::kUInt32, 0),
    ZYN_META_END,
};
constexpr zyn::meta::VectorAccessor<FlatV1> kKnownItemsAccessor{&Described<FlatV1>::record};
constexpr zyn::meta::VectorAccessor<FlatV1> kUnknownItemsAccessor{};
constexpr zyn::MetaInfoField kKnownItemsFields[] = {
    ZYN_META_FIELD(KnownItems, items, Described<FlatV1>::serid,
                   zyn::field_flags::kVariableArray | zyn::composition::kEmbedded, &kKnownItemsAccessor),
    ZYN_META_FIELD(KnownItems, after, tc::kUInt32, 0),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kUnknownItemsFields[] = {
    ZYN_META_FIELD(UnknownItems, items, kUnknownSerid, zyn::field_flags::kVariableArray | zyn::composition::kEmbedded,
                   &kUnknownItemsAccessor),
    ZYN_META_FIELD(UnknownItems, after, tc::kUInt32, 0),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kCustomFields[] = {
    ZYN_META_FIELD(Custom, value, tc::kUInt32, zyn::field_flags::kVersionedSerializer, nullptr, &kVersioned),
    ZYN_META_FIELD(Custom, after, tc::kUInt32, 0),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kLegacyCustomFields[] = {
    ZYN_META_FIELD(LegacyCustom, value, tc::kUInt32, 0, nullptr, &kLegacy),
    ZYN_META_FIELD(LegacyCustom, after, tc::kUInt32, 0),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kTextViewFields[] = {
    ZYN_META_FIELD(TextView, text, tc::kNarrowText, 0),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kByteRunFields[] = {
    ZYN_META_FIELD(ByteRun, a, tc::kUInt8, 0),
    ZYN_META_FIELD(ByteRun, b, tc::kInt8, 0),
    ZYN_META_FIELD(ByteRun, c, tc::kUInt8, 0),
    ZYN_META_FIELD(ByteRun, port, tc::kUInt16, 0),
    ZYN_META_FIELD(ByteRun, d, tc::kUInt8, 0),
    ZYN_META_EMBEDDED(ByteRun, settings, MailSettings),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kHoldsEmptyFields[] = {
    ZYN_META_FIELD(HoldsEmpty, before, tc::kUInt32, 0),
    ZYN_META_EMBEDDED(HoldsEmpty, empty, EmptyRecord),
    ZYN_META_FIELD(HoldsEmpty, after, tc::kUInt32, 0),
    ZYN_META_END,
};

constexpr uint32_t kNoValueFlags = 0xF;  // as the remote calls' no-value entries have them
constexpr zyn::MetaInfoField kPointsAtValuesFields[] = {
    ZYN_META_FIELD(PointsAtValues, none, tc::kNoValue, kNoValueFlags),
    ZYN_META_FIELD(PointsAtValues, count, tc::kUInt32, zyn::field_flags::kPointer),
    ZYN_META_FIELD(PointsAtValues, flag, tc::kBool, zyn::field_flags::kPointer),
    ZYN_META_FIELD(PointsAtValues, alsoNone, tc::kNoValue, 0),
    ZYN_META_FIELD(PointsAtValues, big, tc::kUInt64, zyn::field_flags::kPointer),
    ZYN_META_FIELD(PointsAtValues, port, tc::kInt16, zyn::field_flags::kPointer),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kPointsAtTextFields[] = {
    ZYN_META_FIELD(PointsAtText, name, tc::kString, zyn::field_flags::kPointer),
    ZYN_META_EMBEDDED(PointsAtText, inner, PointsAtValues),
    ZYN_META_FIELD(PointsAtText, after, tc::kUInt32, zyn::field_flags::kPointer),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kEndsWithoutValueFields[] = {
    ZYN_META_FIELD(EndsWithoutValue, flag, tc::kUInt8, 0),
    ZYN_META_FIELD(EndsWithoutValue, none, tc::kNoValue, kNoValueFlags),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kEmbedsEndWithoutValueFields[] = {
    ZYN_META_FIELD(EmbedsEndWithoutValue, count, tc::kUInt32, zyn::field_flags::kPointer),
    ZYN_META_EMBEDDED(EmbedsEndWithoutValue, inner, EndsWithoutValue),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kPointsBesideBytesFields[] = {
    ZYN_META_FIELD(PointsBesideBytes, count, tc::kUInt32, zyn::field_flags::kPointer),
    ZYN_META_FIELD(PointsBesideBytes, blob, tc::kByte, zyn::field_flags::kVariableArray),
    ZYN_META_END,
};

}  // namespace

ZYN_DEFINE_RECORD(PointsAtValues, "PointsAtValues", kPointsAtValuesFields);
ZYN_DEFINE_RECORD(PointsAtText, "PointsAtText", kPointsAtTextFields);
ZYN_DEFINE_RECORD(PointsBesideBytes, "PointsBesideBytes", kPointsBesideBytesFields);
ZYN_DEFINE_RECORD(EndsWithoutValue, "EndsWithoutValue", kEndsWithoutValueFields);
ZYN_DEFINE_RECORD(EmbedsEndWithoutValue, "EmbedsEndWithoutValue", kEmbedsEndWithoutValueFields);
ZYN_DEFINE_RECORD(NullItems, "NullItems", kNullItemsFields);
ZYN_DEFINE_RECORD(FixedBytes, "FixedBytes", kFixedBytesFields);
ZYN_DEFINE_RECORD(BooleanForms, "BooleanForms", kBooleanFormsFields);
ZYN_DEFINE_RECORD(ByteRun, "ByteRun", kByteRunFields);
ZYN_DEFINE_RECORD(KnownItems, "Items", kKnownItemsFields);
ZYN_DEFINE_RECORD(UnknownItems, "Items", kUnknownItemsFields);
ZYN_DEFINE_RECORD(Custom, "Custom", kCustomFields);
ZYN_DEFINE_RECORD(LegacyCustom, "LegacyCustom", kLegacyCustomFields);
ZYN_DEFINE_RECORD(TextView, "TextView", kTextViewFields);
ZYN_DEFINE_RECORD(HoldsEmpty, "HoldsEmpty", kHoldsEmptyFields);

namespace {
constexpr zyn::MetaInfoField kDerivedItemFields[] = {
    ZYN_META_BASE(DerivedItem, Item),
    ZYN_META_FIELD(DerivedItem, extra, tc::kUInt32, 0),
    ZYN_META_END,
};
}  // namespace
ZYN_DEFINE_RECORD(DerivedItem, "DerivedItem", kDerivedItemFields);

namespace zyn {
namespace {

using serialization_test::Hex;
using serialization_test::ToHex;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kStrm = IBinarySerializer::SerMode_StrmCompatible;

std::string Narrow(const wstring_t& text) {
  std::string out;
  for (char16_t unit : text.view()) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

const MailPluginSettings kMail{true, false, true, {true, true, false}};

bool SameMail(const MailPluginSettings& a, const MailPluginSettings& b) {
  return a.isPluginEnabled == b.isPluginEnabled && a.forceCheckIncomingOnly == b.forceCheckIncomingOnly &&
         a.areSettingsMutable == b.areSettingsMutable &&
         a.userSettings.checkOnDelivery == b.userSettings.checkOnDelivery &&
         a.userSettings.checkOnRead == b.userSettings.checkOnRead &&
         a.userSettings.checkOnSend == b.userSettings.checkOnSend;
}

class BinarySerializerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_ALL, "C.UTF-8");
    m_locator.Register(IAllocator::uuid, &m_alloc);
    m_locator.Register(ITracer::uuid, &m_tracer);
    m_provider.ServeAll();
    ASSERT_EQ(BinarySerializer::Create(&m_locator, &m_provider, 0, false, nullptr, IBinarySerializer::uuid,
                                       m_serializer.VoidRef()),
              sOk);
    ASSERT_EQ(m_serializer->QueryInterface(IBinarySerializer2::uuid, m_serializer2.VoidRef()), sOk);
    m_baseBlocks = m_alloc.live_blocks();
    m_baseAllocs = m_alloc.allocs();
  }

  // Blocks of the test allocator in use and taken since SetUp (the
  // serializer itself lives in one).
  uint64_t Blocks() const { return m_alloc.live_blocks() - m_baseBlocks; }
  uint64_t Allocs() const { return m_alloc.allocs() - m_baseAllocs; }
  void TearDown() override {
    m_serializer2.reset();
    m_serializer.reset();
  }

  // The stream of `object` in `mode` (allocated from the test allocator).
  Bytes Write(const void* object, const MetaInfo& type, uint32_t mode) {
    const anyptr_t ref(const_cast<void*>(object), &type);
    uint8_t* block = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(m_serializer->Serialize(&ref, &m_alloc, &block, &size, mode), sOk);
    Bytes bytes(block, block + size);
    m_alloc.Free(block);
    return bytes;
  }
  // Reads `bytes` into `object` of `type` in place.
  result_t Read(const Bytes& bytes, void* object, const MetaInfo& type, uint32_t mode, uint32_t* read = nullptr) {
    anyptr_t ref(object, &type);
    const range_t<const uint8_t> data(bytes.data(), bytes.data() + bytes.size());
    uint32_t size = 0;
    const result_t r = m_serializer->Deserialize(&data, &ref, &size, mode);
    if (read != nullptr) *read = size;
    return r;
  }
  // Reads with the second interface; *errors (when given) receives the chain.
  result_t Read2(const Bytes& bytes, anyptr_t& ref, uint32_t mode, SerializerErrorInfo** errors,
                 size_t* consumed = nullptr, uint32_t* version = nullptr) {
    uint32_t mode_and_version[2] = {mode, 0};
    range_t<const uint8_t> data(bytes.data(), bytes.data() + bytes.size());
    const result_t r = m_serializer2->Deserialize(&ref, mode_and_version, &data, errors);
    if (consumed != nullptr) *consumed = data.size();
    if (version != nullptr) *version = mode_and_version[1];
    return r;
  }

  testing::LiveObjectBaseline m_live;
  testing::CountingAllocator m_alloc;
  testing::CapturingTracer m_tracer;
  serialization_test::FakeProvider m_provider;
  testing::FakeServiceLocator m_locator;
  objptr_t<IBinarySerializer> m_serializer;
  objptr_t<IBinarySerializer2> m_serializer2;
  uint64_t m_baseBlocks = 0;
  uint64_t m_baseAllocs = 0;
};

// ---------------------------------------------------------------------------
// Golden streams.

struct Golden {
  const char* name;
  uint32_t mode;
  const char* bytes;
};

constexpr Golden kMailGolden[] = {
    {"mode 0", 0, "01 00 00 00 83 DB C7 D0 1C 01 00 01 03 00 00 00 01 01 00"},
    {"mode 0x8", 0x8, "01 00 08 00 83 DB C7 D0 1C 01 00 01 01 01 00"},
    {"mode 0x10", 0x10, "83 DB C7 D0 1C 01 00 01 03 00 00 00 01 01 00"},
    {"mode 0x100000", 0x100000, "01 00 00 00 83 DB C7 D0 1C 17 00 00 00 01 00 01 17 00 00 00 01 01 00"},
    {"mode 0x200000", 0x200000, "73 74 72 6D 02 00 00 00 03 00 00 00 83 DB C7 D0 1C 01 00 01 03 00 00 00 01 01 00"},
};

TEST_F(BinarySerializerTest, MailPluginSettingsGoldenStreams) {
  for (const Golden& g : kMailGolden) {
    SCOPED_TRACE(g.name);
    const Bytes bytes = Write(&kMail, Described<MailPluginSettings>::info, g.mode);
    EXPECT_EQ(ToHex(bytes), g.bytes);
    // The "strm" reader expects no header.
    const Bytes input((g.mode & kStrm) != 0 ? Bytes(bytes.begin() + 12, bytes.end()) : bytes);
    MailPluginSettings back{};
    uint32_t read = 0;
    ASSERT_EQ(Read(input, &back, Described<MailPluginSettings>::info, g.mode, &read), sOk);
    EXPECT_TRUE(SameMail(back, kMail));
    EXPECT_EQ(read, input.size());
  }
}

TEST_F(BinarySerializerTest, PointerMemberGoldenStreams) {
  MailSettings pointee{true, true, false};
  SettingsPointer present;
  present.settings.Assign(&pointee, Described<MailSettings>::serid, nullptr);
  EXPECT_EQ(ToHex(Write(&present, Described<SettingsPointer>::info, 0)),
            "01 00 00 00 85 8F 9C 80 02 01 86 B4 82 8A 5C 03 00 00 00 01 01 00");
  SettingsPointer absent;
  EXPECT_EQ(ToHex(Write(&absent, Described<SettingsPointer>::info, 0)), "01 00 00 00 85 8F 9C 80 02 00");

  // Reading creates the pointee from the serializer's allocator and records
  // that allocator as its owner.
  SettingsPointer back;
  ASSERT_EQ(Read(Hex("01 00 00 00 85 8F 9C 80 02 01 86 B4 82 8A 5C 03 00 00 00 01 01 00"), &back,
                 Described<SettingsPointer>::info, 0),
            sOk);
  ASSERT_NE(back.settings.object(), nullptr);
  EXPECT_EQ(back.settings.serid(), Described<MailSettings>::serid);
  EXPECT_EQ(back.settings.owner(), &m_alloc);
  EXPECT_TRUE(m_alloc.owns(back.settings.object()));
  const auto* settings = static_cast<const MailSettings*>(back.settings.object());
  EXPECT_TRUE(settings->checkOnDelivery && settings->checkOnRead && !settings->checkOnSend);

  // Restoring the absent stream into it makes the member null and gives the
  // pointee back to its owner.
  ASSERT_EQ(Read(Hex("01 00 00 00 85 8F 9C 80 02 00"), &back, Described<SettingsPointer>::info, 0), sOk);
  EXPECT_EQ(back.settings.object(), nullptr);
  EXPECT_EQ(Blocks(), 0u);
  present.settings.Assign(nullptr, types::serid_t{0}, nullptr);
}

TEST_F(BinarySerializerTest, EmptyTypeGoldenStreams) {
  const EmptyRecord empty;
  EXPECT_EQ(ToHex(Write(&empty, Described<EmptyRecord>::info, 0)), "01 00 00 00 85 8F 9C 80 01");
  const HoldsEmpty holds{7, {}, 9};
  const Bytes nested = Write(&holds, Described<HoldsEmpty>::info, 0);
  EXPECT_EQ(ToHex(nested), "01 00 00 00 85 E0 80 80 07 07 00 00 00 00 09");
  HoldsEmpty back{};
  ASSERT_EQ(Read(nested, &back, Described<HoldsEmpty>::info, 0), sOk);
  EXPECT_EQ(back.before, 7u);
  EXPECT_EQ(back.after, 9u);

  // Restoring the empty type leaves a supplied instance unchanged or creates
  // one.
  anyptr_t created(nullptr, &Described<EmptyRecord>::info);
  ASSERT_EQ(Read2(Hex("01 00 00 00 85 8F 9C 80 01"), created, 0, nullptr), sOk);
  ASSERT_NE(created.object(), nullptr);
  m_alloc.Free(created.object());
}

TEST_F(BinarySerializerTest, StrmStringsGoldenStreams) {
  struct Row {
    const char* name;
    const char8_t* narrow;
    const char16_t* wide;
    uint32_t mode;
    const char* bytes;
  };
  static constexpr char16_t kLoneSurrogate[] = {0x00E9, 0xD83D, 0};
  const Row rows[] = {
      {"strm: NUL-terminated, wide units as UTF-8", u8"ab", u"h\u20ac", kStrm,
       "73 74 72 6D 02 00 00 00 03 00 00 00 85 8F 9C 80 03 03 61 62 00 06 68 E2 82 AC 00"},
      {"strm: empty strings are one 00 each", u8"", u"", kStrm,
       "73 74 72 6D 02 00 00 00 03 00 00 00 85 8F 9C 80 03 00 00"},
      {"strm: two- and three-byte UTF-8, a surrogate on its own", u8"x", kLoneSurrogate, kStrm,
       "73 74 72 6D 02 00 00 00 03 00 00 00 85 8F 9C 80 03 02 78 00 06 C3 A9 ED A0 BD 00"},
      {"mode 0: byte count; unit count and units as varints", u8"ab", u"h\u20ac", 0,
       "01 00 00 00 85 8F 9C 80 03 02 61 62 02 68 C1 2C"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TextRecord text{string_t(row.narrow), wstring_t(row.wide)};
    const Bytes bytes = Write(&text, Described<TextRecord>::info, row.mode);
    EXPECT_EQ(ToHex(bytes), row.bytes);
    const Bytes input((row.mode & kStrm) != 0 ? Bytes(bytes.begin() + 12, bytes.end()) : bytes);
    TextRecord back;
    uint32_t read = 0;
    ASSERT_EQ(Read(input, &back, Described<TextRecord>::info, row.mode, &read), sOk);
    EXPECT_EQ(back.narrow, text.narrow);
    EXPECT_EQ(back.wide, text.wide);
    EXPECT_EQ(read, input.size());
  }
}

TEST_F(BinarySerializerTest, StrmReaderDecodesOtherLeadBytesAsQuestionMarks) {
  // Units 3 ("a", the bad sequence, NUL): F0 9F 98 80 is not a sequence of
  // this form: '?' and its continuation bytes are passed over.
  const Bytes stream = Hex("85 8F 9C 80 03 00 06 61 F0 9F 98 80 00");
  TextRecord back;
  ASSERT_EQ(Read(stream, &back, Described<TextRecord>::info, kStrm), sOk);
  EXPECT_EQ(back.wide, wstring_t(u"a?"));
  // A lead byte without its continuation is text that does not parse.
  TextRecord bad;
  EXPECT_EQ(Read(Hex("85 8F 9C 80 03 00 06 61 C3 41 00"), &bad, Described<TextRecord>::info, kStrm), eUnspecified);
}

TEST_F(BinarySerializerTest, RichRecordRoundTripsInEveryMode) {
  RichRecord rich;
  rich.count = 3;
  rich.title = string_t(u8"inbox");
  rich.wide = wstring_t(u"Gr\u00fc\u00dfe \u20ac");
  rich.numbers.push_back(1);
  rich.numbers.push_back(300);
  rich.items.push_back(Item{7, string_t(u8"first")});
  rich.items.push_back(Item{8, string_t(u8"second item name")});
  const uint8_t blob[] = {0xDE, 0xAD, 0xBE, 0xEF};
  rich.blob.append(blob, blob + 4);
  for (int i = 0; i < 6; ++i) rich.mac[i] = static_cast<uint8_t>(0x10 + i);
  Item pointee{9, string_t(u8"pointee")};
  rich.pointer.Assign(&pointee, Described<Item>::serid, nullptr);
  Item* held = static_cast<Item*>(Described<Item>::info.traits->Create(nullptr, &m_alloc));
  held->id = 10;
  rich.holder.Assign(held, &Described<Item>::info, &m_alloc);
  rich.variant.Set<ser_kind::kString>(string_t(u8"variant"));
  rich.limit = {500, 1};
  rich.retries = {3, 1};
  rich.ratio = 0.25;
  rich.offset = -2;
  rich.port = 443;

  for (uint32_t mode : {0u, 0x8u, 0x10u, 0x100000u, 0x200000u, 0x100008u}) {
    SCOPED_TRACE(mode);
    const Bytes bytes = Write(&rich, Described<RichRecord>::info, mode);
    const Bytes input((mode & kStrm) != 0 ? Bytes(bytes.begin() + 12, bytes.end()) : bytes);
    RichRecord back{};
    ASSERT_EQ(Read(input, &back, Described<RichRecord>::info, mode), sOk);
    EXPECT_EQ(back.count, 3u);
    EXPECT_EQ(back.title, rich.title);
    EXPECT_EQ(back.wide, rich.wide);
    ASSERT_EQ(back.numbers.size(), 2u);
    EXPECT_EQ(back.numbers[1], 300u);
    ASSERT_EQ(back.items.size(), 2u);
    EXPECT_EQ(back.items[1].id, 8u);
    EXPECT_EQ(back.items[1].name, rich.items[1].name);
    EXPECT_EQ(ToHex(back.blob.data(), back.blob.size()), "DE AD BE EF");
    EXPECT_EQ(ToHex(back.mac, 6), "10 11 12 13 14 15");
    ASSERT_NE(back.pointer.object(), nullptr);
    EXPECT_EQ(static_cast<Item*>(back.pointer.object())->name, pointee.name);
    ASSERT_NE(back.holder.object(), nullptr);
    EXPECT_EQ(back.holder.type(), &Described<Item>::info);
    EXPECT_EQ(back.holder.owner(), &m_alloc);
    EXPECT_EQ(static_cast<Item*>(back.holder.object())->id, 10u);
    ASSERT_EQ(back.variant.kind(), ser_kind::kString);
    EXPECT_EQ(back.variant.Get<ser_kind::kString>(), string_t(u8"variant"));
    EXPECT_EQ(back.limit.value, 500u);
    EXPECT_EQ(back.limit.enabled, 1);
    EXPECT_EQ(back.retries.initialized, 1);
    EXPECT_EQ(back.retries.value, 3u);
    EXPECT_EQ(back.ratio, 0.25);
    EXPECT_EQ(back.offset, -2);
    EXPECT_EQ(back.port, 443);
    // Written again, the copy gives the same stream.
    EXPECT_EQ(Write(&back, Described<RichRecord>::info, mode), bytes);
    serialization_test::FreeRichPointee(back);
  }
  rich.pointer.Assign(nullptr, types::serid_t{0}, nullptr);
}

// ---------------------------------------------------------------------------
// Truncation.

struct Cut {
  const char* name;
  uint32_t mode;
  const MetaInfo* type;
  const char* bytes;
  uint32_t id_end;                  // first byte after the "unique_id"
  std::set<uint32_t> boundaries;    // cuts that succeed
  std::set<uint32_t> out_of_space;  // cuts before any value of the object
  bool strings = false;             // the other cuts end inside a string: a malformed stream
};

TEST_F(BinarySerializerTest, EveryCutOfAGoldenStream) {
  const MetaInfo* mail = &Described<MailPluginSettings>::info;
  const MetaInfo* pointer = &Described<SettingsPointer>::info;
  const MetaInfo* text = &Described<TextRecord>::info;
  const Cut cuts[] = {
      // A cut inside the embedded body leaves its prefix beyond the data: the
      // outer object ends there as a shorter writer's.
      {"mail mode 0", 0, mail, kMailGolden[0].bytes, 9, {9, 10, 11, 12, 16, 17, 18, 19}, {}},
      {"mail mode 0x8", 0x8, mail, kMailGolden[1].bytes, 9, {9, 10, 11, 12, 13, 14, 15}, {}},
      {"mail mode 0x10", 0x10, mail, kMailGolden[2].bytes, 5, {5, 6, 7, 8, 12, 13, 14, 15}, {}},
      // The top-level prefix promises the whole object: no cut inside it
      // succeeds, and one past the prefix leaves its end beyond the data.
      {"mail mode 0x100000",
       0x100000,
       mail,
       kMailGolden[3].bytes,
       9,
       {23},
       {9, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
      {"pointer", 0, pointer, "01 00 00 00 85 8F 9C 80 02 01 86 B4 82 8A 5C 03 00 00 00 01 01 00", 9, {9, 22}, {}},
      {"null pointer", 0, pointer, "01 00 00 00 85 8F 9C 80 02 00", 9, {9, 10}, {}},
      {"empty type", 0, &Described<EmptyRecord>::info, "01 00 00 00 85 8F 9C 80 01", 9, {9}, {}},
      {"strm strings", kStrm, text, "85 8F 9C 80 03 03 61 62 00 06 68 E2 82 AC 00", 5, {5, 9, 15}, {}, true},
      {"mode 0 strings", 0, text, "01 00 00 00 85 8F 9C 80 03 02 61 62 02 68 C1 2C", 9, {9, 12, 16}, {}, true},
  };
  for (const Cut& cut : cuts) {
    const Bytes full = Hex(cut.bytes);
    for (uint32_t at = 0; at <= full.size(); ++at) {
      SCOPED_TRACE(std::string(cut.name) + " cut at " + std::to_string(at));
      const Bytes part(full.begin(), full.begin() + at);
      anyptr_t ref(nullptr, cut.type);
      const result_t r = Read2(part, ref, cut.mode, nullptr);
      if (at < cut.id_end) {
        EXPECT_TRUE(ZYN_FAILED(r)) << std::hex << r;
      } else if (cut.boundaries.count(at) != 0) {
        EXPECT_EQ(r, sOk);
      } else if (cut.out_of_space.count(at) != 0) {
        EXPECT_EQ(r, eOutOfSpace);
      } else if (cut.strings) {
        EXPECT_EQ(r, eUnspecified);  // a count or unit beyond the data
      } else {
        EXPECT_EQ(r, eInvalidSize);  // the data ends inside a value
      }
      if (ZYN_FAILED(r)) {
        EXPECT_EQ(ref.object(), nullptr);  // nothing handed out
      }
      if (ref.object() != nullptr) {
        serialization_test::FreePointees(ref.object(), *cut.type);
        cut.type->traits->Destroy(ref.object());
        m_alloc.Free(ref.object());
      }
    }
  }
  EXPECT_EQ(Blocks(), 0u);
}

TEST_F(BinarySerializerTest, CutsInsideTheUniqueId) {
  const Bytes full = Hex(kMailGolden[0].bytes);
  for (uint32_t at = 5; at < 9; ++at) {
    SCOPED_TRACE(at);
    MailPluginSettings back{};
    EXPECT_EQ(Read(Bytes(full.begin(), full.begin() + at), &back, Described<MailPluginSettings>::info, 0),
              eInvalidSize);
  }
  MailPluginSettings back{};
  EXPECT_EQ(Read(Bytes(full.begin(), full.begin() + 4), &back, Described<MailPluginSettings>::info, 0), eOutOfSpace);
}

// ---------------------------------------------------------------------------
// Versions.

TEST_F(BinarySerializerTest, ReadersOfOlderAndNewerVersions) {
  for (uint32_t mode : {0u, 0x8u}) {
    SCOPED_TRACE(mode);
    // A newer writer: the reader passes over the extra member.
    const FlatV2 newer{1, 2, 3};
    const Bytes from_newer = Write(&newer, Described<FlatV2>::info, mode);
    FlatV1 older{};
    uint32_t read = 0;
    ASSERT_EQ(Read(from_newer, &older, Described<FlatV1>::info, mode, &read), sOk);
    EXPECT_EQ(older.a, 1u);
    EXPECT_EQ(older.b, 2u);
    // Without object sizes the reader does not pass over what it does not
    // understand; otherwise it reads to the end.
    EXPECT_EQ(read, mode == 0 ? from_newer.size() : from_newer.size() - 1);

    // An older writer: the reader's extra member keeps its value.
    const FlatV1 old_writer{4, 5};
    FlatV2 reader{0, 0, 77};
    ASSERT_EQ(Read(Write(&old_writer, Described<FlatV1>::info, mode), &reader, Described<FlatV2>::info, mode), sOk);
    EXPECT_EQ(reader.a, 4u);
    EXPECT_EQ(reader.b, 5u);
    EXPECT_EQ(reader.c, 77u);
  }

  // Nested (with object sizes): the embedded object's extra bytes are passed
  // over and the member after it is read right.
  const NestV2 nested_newer{{1, 2, 3}, 4};
  NestV1 nested_older{};
  ASSERT_EQ(Read(Write(&nested_newer, Described<NestV2>::info, 0), &nested_older, Described<NestV1>::info, 0), sOk);
  EXPECT_EQ(nested_older.inner.b, 2u);
  EXPECT_EQ(nested_older.tail, 4u);
  const NestV1 nested_old_writer{{5, 6}, 7};
  NestV2 nested_reader{{0, 0, 88}, 0};
  ASSERT_EQ(Read(Write(&nested_old_writer, Described<NestV1>::info, 0), &nested_reader, Described<NestV2>::info, 0),
            sOk);
  EXPECT_EQ(nested_reader.inner.c, 88u);
  EXPECT_EQ(nested_reader.tail, 7u);
}

TEST_F(BinarySerializerTest, ExactTopLevelEndReportsWhereTheMembersEnded) {
  const FlatV2 newer{1, 2, 3};
  const Bytes from_newer = Write(&newer, Described<FlatV2>::info, 0);
  const FlatV1 v1{1, 2};
  const size_t v1_size = Write(&v1, Described<FlatV1>::info, 0).size();
  ASSERT_LT(v1_size, from_newer.size());
  FlatV1 older{};
  uint32_t read = 0;
  ASSERT_EQ(
      Read(from_newer, &older, Described<FlatV1>::info, 0x10000 | IBinarySerializer::SerMode_ExactTopLevelEnd, &read),
      sOk);
  EXPECT_EQ(read, v1_size) << "the extra member is left unread";
  EXPECT_EQ(older.b, 2u);
  // Nested objects still pass over what a newer writer added inside them.
  const NestV2 nested_newer{{1, 2, 3}, 4};
  const Bytes nested = Write(&nested_newer, Described<NestV2>::info, 0);
  NestV1 nested_older{};
  ASSERT_EQ(Read(nested, &nested_older, Described<NestV1>::info, IBinarySerializer::SerMode_ExactTopLevelEnd, &read),
            sOk);
  EXPECT_EQ(read, nested.size());
  EXPECT_EQ(nested_older.tail, 4u);
}

TEST_F(BinarySerializerTest, UnresolvableEmbeddedMember) {
  const KnownEmbed written{1, {2, 3}, 4};
  // With a size prefix the unknown member's bytes are passed over.
  UnknownEmbed tolerant{0, {8, 8}, 0};
  ASSERT_EQ(Read(Write(&written, Described<KnownEmbed>::info, 0), &tolerant, Described<UnknownEmbed>::info, 0), sOk);
  EXPECT_EQ(tolerant.before, 1u);
  EXPECT_EQ(tolerant.hidden.a, 8u);  // kept
  EXPECT_EQ(tolerant.after, 4u);     // read from the right bytes

  // A strict reader stops there.
  anyptr_t strict(nullptr, &Described<UnknownEmbed>::info);
  EXPECT_EQ(Read2(Write(&written, Described<KnownEmbed>::info, 0), strict, IBinarySerializer::SerMode_Strict, nullptr),
            eMetaInfoNotFound);
  EXPECT_EQ(strict.object(), nullptr);

  // Without prefixes nothing can be passed over: fatal.
  UnknownEmbed unprefixed{};
  EXPECT_EQ(Read(Write(&written, Described<KnownEmbed>::info, 0x8), &unprefixed, Described<UnknownEmbed>::info, 0x8),
            eUnexpected);
  EXPECT_EQ(unprefixed.after, 0u);
}

TEST_F(BinarySerializerTest, ArrayItemsOfAnUnknownType) {
  KnownItems written;
  written.items.push_back(FlatV1{1, 2});
  written.items.push_back(FlatV1{3, 4});
  written.after = 5;
  UnknownItems reader;
  reader.items.push_back(FlatV1{9, 9});
  ASSERT_EQ(Read(Write(&written, Described<KnownItems>::info, 0), &reader, Described<UnknownItems>::info, 0), sOk);
  ASSERT_EQ(reader.items.size(), 1u);  // left as it was
  EXPECT_EQ(reader.items[0].a, 9u);
  EXPECT_EQ(reader.after, 5u);

  UnknownItems unprefixed;
  EXPECT_EQ(Read(Write(&written, Described<KnownItems>::info, 0x8), &unprefixed, Described<UnknownItems>::info, 0x8),
            eUnexpected);
}

// ---------------------------------------------------------------------------
// Buffers.

TEST_F(BinarySerializerTest, MeasureThenWriteIntoTheCallersBuffer) {
  const anyptr_t ref(const_cast<MailPluginSettings*>(&kMail), &Described<MailPluginSettings>::info);
  uint8_t* block = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(m_serializer->Serialize(&ref, nullptr, &block, &size, IBinarySerializer::SerMode_Measure), eBufferTooSmall);
  EXPECT_EQ(size, 19u);
  EXPECT_EQ(block, nullptr);

  std::vector<uint8_t> mine(size, 0xEE);
  block = mine.data();
  ASSERT_EQ(m_serializer->Serialize(&ref, nullptr, &block, &size, 0), sOk);
  EXPECT_EQ(block, mine.data());
  EXPECT_EQ(size, 19u);
  EXPECT_EQ(ToHex(mine), kMailGolden[0].bytes);
  EXPECT_EQ(Allocs(), 0u);

  // Measuring through the second interface answers 0 with the size.
  uint32_t measured = 0;
  const uint32_t mode = 0x100000;
  EXPECT_EQ(m_serializer2->Measure(&ref, &mode, &measured, nullptr), sOk);
  EXPECT_EQ(measured, 23u);
}

TEST_F(BinarySerializerTest, CallersBuffers) {
  const anyptr_t ref(const_cast<MailPluginSettings*>(&kMail), &Described<MailPluginSettings>::info);
  // Too small without an allocator: refused, size unchanged.
  uint8_t small[8] = {};
  uint8_t* block = small;
  uint32_t size = sizeof small;
  EXPECT_EQ(m_serializer->Serialize(&ref, nullptr, &block, &size, 0), eBufferTooSmall);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(block, small);

  // Too small with an allocator: replaced by a new block, not freed.
  std::memset(small, 0x5A, sizeof small);
  ASSERT_EQ(m_serializer->Serialize(&ref, &m_alloc, &block, &size, 0), sOk);
  EXPECT_NE(block, small);
  EXPECT_TRUE(m_alloc.owns(block));
  EXPECT_EQ(size, 19u);
  EXPECT_EQ(ToHex(block, size), kMailGolden[0].bytes);
  EXPECT_EQ(m_alloc.frees(), 0u);
  m_alloc.Free(block);

  // Large enough with an allocator: filled in place, nothing allocated.
  uint8_t large[64];
  block = large;
  size = sizeof large;
  const uint64_t allocs = Allocs();
  ASSERT_EQ(m_serializer->Serialize(&ref, &m_alloc, &block, &size, 0), sOk);
  EXPECT_EQ(block, large);
  EXPECT_EQ(Allocs(), allocs);

  // No block but a size: capacity 0, never a write through the null block.
  block = nullptr;
  size = 100;
  EXPECT_EQ(m_serializer->Serialize(&ref, nullptr, &block, &size, 0), eBufferTooSmall);
  EXPECT_EQ(block, nullptr);
  ASSERT_EQ(m_serializer->Serialize(&ref, &m_alloc, &block, &size, 0), sOk);
  EXPECT_EQ(size, 19u);
  m_alloc.Free(block);
}

TEST_F(BinarySerializerTest, SerializesAtAnOffsetOfALargerBuffer) {
  std::vector<uint8_t> buffer(40, 0xCC);
  range_t<uint8_t> range(buffer.data() + 4, buffer.data() + buffer.size());
  const anyptr_t ref(const_cast<MailPluginSettings*>(&kMail), &Described<MailPluginSettings>::info);
  const uint32_t mode = 0x100000;
  ASSERT_EQ(m_serializer2->Serialize(&ref, nullptr, &mode, &range, nullptr), sOk);
  EXPECT_EQ(range.begin(), buffer.data() + 4);
  EXPECT_EQ(range.size(), 23u);
  EXPECT_EQ(ToHex(buffer.data(), 4), "CC CC CC CC");
  // End offsets count from the stream's own first byte.
  EXPECT_EQ(ToHex(range.begin(), range.size()), kMailGolden[3].bytes);
  EXPECT_EQ(buffer[27], 0xCC);
}

TEST_F(BinarySerializerTest, LostHeaderBytesAreAFailure) {
  // The empty type's stream is the header and the id; a buffer with room for
  // the header only cannot hold it, although no field fails.
  const EmptyRecord empty;
  const anyptr_t ref(const_cast<EmptyRecord*>(&empty), &Described<EmptyRecord>::info);
  uint8_t room[4];
  uint8_t* block = room;
  uint32_t size = sizeof room;
  EXPECT_EQ(m_serializer->Serialize(&ref, nullptr, &block, &size, 0), eBufferTooSmall);
  EXPECT_EQ(size, 4u);
}

TEST_F(BinarySerializerTest, FirstInterfaceSecondForms) {
  uint8_t* block = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(m_serializer->Serialize(&kMail, &Described<MailPluginSettings>::info, &m_alloc, &block, &size), sOk);
  EXPECT_EQ(ToHex(block, size), kMailGolden[0].bytes);

  void* created = nullptr;
  ASSERT_EQ(m_serializer->Deserialize(block, size, &created, &Described<MailPluginSettings>::info), sOk);
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(SameMail(*static_cast<MailPluginSettings*>(created), kMail));
  EXPECT_TRUE(m_alloc.owns(created));
  m_alloc.Free(created);
  m_alloc.Free(block);

  // Null buffer and data pointers are failed checks.
  const anyptr_t ref(const_cast<MailPluginSettings*>(&kMail), &Described<MailPluginSettings>::info);
  EXPECT_EQ(m_serializer->Serialize(&ref, nullptr, nullptr, &size, 0), eUnknownException);
  void* object = nullptr;
  EXPECT_EQ(m_serializer->Deserialize(nullptr, 4, &object, &Described<MailPluginSettings>::info), eUnknownException);
}

// ---------------------------------------------------------------------------
// Created objects and their owners.

TEST_F(BinarySerializerTest, CreatedObjectsAndTheirOwner) {
  const Bytes bytes = Hex(kMailGolden[0].bytes);
  // Without a record: the type named by the stream.
  anyptr_t by_id;
  ASSERT_EQ(Read2(bytes, by_id, 0, nullptr), sOk);
  EXPECT_EQ(by_id.meta_info(), &Described<MailPluginSettings>::info);
  EXPECT_EQ(by_id.owner(), &m_alloc);
  m_alloc.Free(by_id.object());
  by_id.Assign(nullptr, static_cast<const MetaInfo*>(nullptr), nullptr);

  // A caller that offers another owner still gets the allocator that
  // allocated the object.
  testing::CountingAllocator other;
  anyptr_t offered(nullptr, &Described<MailPluginSettings>::info, &other);
  ASSERT_EQ(Read2(bytes, offered, 0, nullptr), sOk);
  EXPECT_EQ(offered.owner(), &m_alloc);
  EXPECT_TRUE(m_alloc.owns(offered.object()));
  m_alloc.Free(offered.object());
  offered.Assign(nullptr, static_cast<const MetaInfo*>(nullptr), nullptr);
  EXPECT_EQ(other.refs(), 0u);

  // An object without its record is never overwritten as the stream's type.
  MailSettings unrelated{};
  anyptr_t untyped(&unrelated, static_cast<const MetaInfo*>(nullptr));
  EXPECT_EQ(Read2(bytes, untyped, 0, nullptr), eInvalidArgument);

  // An unknown type named by the stream.
  anyptr_t unknown;
  EXPECT_EQ(Read2(Hex("01 00 00 00 85 8F 9F BD 2D"), unknown, 0, nullptr), eMetaInfoNotFound);
  EXPECT_EQ(unknown.object(), nullptr);
}

TEST_F(BinarySerializerTest, HeldObjectsAreRestoredInPlace) {
  RichRecord written{};
  Item* item = static_cast<Item*>(Described<Item>::info.traits->Create(nullptr, &m_alloc));
  item->id = 42;
  written.holder.Assign(item, &Described<Item>::info, &m_alloc);
  const Bytes present = Write(&written, Described<RichRecord>::info, 0);
  written.holder.Reset();
  const Bytes absent = Write(&written, Described<RichRecord>::info, 0);

  RichRecord reader{};
  Item* mine = static_cast<Item*>(Described<Item>::info.traits->Create(nullptr, &m_alloc));
  mine->id = 1;
  reader.holder.Assign(mine, &Described<Item>::info, &m_alloc);
  ASSERT_EQ(Read(present, &reader, Described<RichRecord>::info, 0), sOk);
  EXPECT_EQ(reader.holder.object(), mine);  // the same object, restored in place
  EXPECT_EQ(mine->id, 42u);
  const uint64_t blocks = Blocks();
  ASSERT_EQ(Read(absent, &reader, Described<RichRecord>::info, 0), sOk);
  EXPECT_EQ(reader.holder.object(), nullptr);  // the held object was given back
  EXPECT_EQ(Blocks(), blocks - 1);

  // A held object of another type than the data names is not overwritten.
  RichRecord other{};
  MailSettings* settings = static_cast<MailSettings*>(Described<MailSettings>::info.traits->Create(nullptr, &m_alloc));
  *settings = {false, false, false};
  other.holder.Assign(settings, &Described<MailSettings>::info, &m_alloc);
  EXPECT_EQ(Read(present, &other, Described<RichRecord>::info, 0), eNotMatched);
  EXPECT_FALSE(settings->checkOnDelivery || settings->checkOnRead || settings->checkOnSend);
}

TEST_F(BinarySerializerTest, PointerMembersTakeOnlyTheirDeclaredTypeOrADerivedOne) {
  m_provider.Serve(Described<DerivedItem>::info);
  struct Row {
    const char* why;
    const MetaInfo* pointee;  // the type the stream names for both members
    result_t expected;
  };
  const Row rows[] = {
      {"the declared type", &Described<Item>::info, sOk},
      {"a type derived from it", &Described<DerivedItem>::info, sOk},
      {"an unrelated type", &Described<ChainLink>::info, eNotMatched},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    for (bool holder : {false, true}) {
      SCOPED_TRACE(holder ? "holder" : "anyptr_t");
      RichRecord written{};
      void* object = row.pointee->traits->Create(nullptr, &m_alloc);
      if (holder) {
        written.holder.Assign(object, row.pointee, &m_alloc);
      } else {
        written.pointer.Assign(object, row.pointee->serid, &m_alloc);
      }
      const Bytes bytes = Write(&written, Described<RichRecord>::info, 0);
      // The test's own helper knows only the shared records: free by hand.
      const auto free_pointee = [this](anyptr_t& member, const MetaInfo* type) {
        if (member.object() != nullptr) {
          type->traits->Destroy(member.object());
          m_alloc.Free(member.object());
        }
        member.Assign(nullptr, types::serid_t{0}, nullptr);
      };
      free_pointee(written.pointer, row.pointee);

      const uint64_t blocks = Blocks();
      anyptr_t strict(nullptr, &Described<RichRecord>::info);
      const result_t r = Read2(bytes, strict, IBinarySerializer::SerMode_Strict, nullptr);
      EXPECT_EQ(r, row.expected);
      if (r == sOk) {
        auto& back = *static_cast<RichRecord*>(strict.object());
        if (holder) {
          EXPECT_EQ(back.holder.type(), row.pointee);
        } else {
          EXPECT_EQ(back.pointer.serid(), row.pointee->serid);
        }
        free_pointee(back.pointer, row.pointee);
        Described<RichRecord>::info.traits->Destroy(strict.object());
        m_alloc.Free(strict.object());
      }
      EXPECT_EQ(Blocks(), blocks);  // nothing kept from a refused stream
    }
  }
}

TEST_F(BinarySerializerTest, MismatchedUniqueIdAllocatesNothing) {
  anyptr_t ref(nullptr, &Described<MailSettings>::info);
  const uint64_t allocs = Allocs();
  EXPECT_EQ(Read2(Hex(kMailGolden[0].bytes), ref, 0, nullptr), eNotMatched);
  EXPECT_EQ(ref.object(), nullptr);
  EXPECT_EQ(Allocs(), allocs);
}

TEST_F(BinarySerializerTest, FailedRestoreFreesWhatItCreatedOnly) {
  // A record created for the call gets a pointee, then a later member fails:
  // both go back to the allocator.
  RichRecord rich{};
  Item pointee{1, string_t(u8"pointee")};
  rich.pointer.Assign(&pointee, Described<Item>::serid, nullptr);
  rich.variant.Set<ser_kind::kUInt32>(5);
  Bytes bytes = Write(&rich, Described<RichRecord>::info, 0);
  rich.pointer.Assign(nullptr, types::serid_t{0}, nullptr);
  bytes.resize(bytes.size() - 1);  // cut inside the last member
  anyptr_t created(nullptr, &Described<RichRecord>::info);
  EXPECT_EQ(Read2(bytes, created, 0, nullptr), eInvalidSize);
  EXPECT_EQ(created.object(), nullptr);
  EXPECT_EQ(Blocks(), 0u);

  // Into the caller's object: the pointee is the caller's from the moment
  // it is stored in the member.
  RichRecord mine{};
  anyptr_t supplied(&mine, &Described<RichRecord>::info);
  EXPECT_EQ(Read2(bytes, supplied, 0, nullptr), eInvalidSize);
  ASSERT_NE(mine.pointer.object(), nullptr);
  EXPECT_EQ(Blocks(), 1u);
  serialization_test::FreeRichPointee(mine);
}

// ---------------------------------------------------------------------------
// The second interface and error records.

TEST_F(BinarySerializerTest, ErrorChainOfAFailedRead) {
  ErrOuter outer;
  outer.items.push_back(ErrMiddle{1, {string_t(u8"one")}});
  outer.items.push_back(ErrMiddle{2, {string_t(u8"two")}});
  // Without object sizes the reader meets the cut inside the innermost value
  // (a prefix would already promise more bytes than there are).
  Bytes bytes = Write(&outer, Described<ErrOuter>::info, 0x8);
  bytes.resize(bytes.size() - 1);  // inside items[1].inner.text

  anyptr_t ref(nullptr, &Described<ErrOuter>::info);
  SerializerErrorInfo* errors = nullptr;
  size_t consumed = 0;
  uint32_t version = 0;
  // A string count beyond the data is a malformed stream.
  EXPECT_EQ(Read2(bytes, ref, 0x8, &errors, &consumed, &version), eUnspecified);
  EXPECT_EQ(version, 1u);
  ASSERT_NE(errors, nullptr);
  wstring_t text;
  ASSERT_EQ(errors->GetDescription(&text), sOk);
  EXPECT_EQ(Narrow(text),
            "ErrOuter::items[1] -> ErrMiddle::inner -> ErrInner::text: Serializer can't deserialize specified object "
            "with specified descriptor");
  for (SerializerErrorInfo* record = errors; record != nullptr; record = record->next()) {
    uint32_t position = 0;
    EXPECT_EQ(record->GetPosition(&position), sOk);
    EXPECT_EQ(position, consumed);
  }
  errors->Release();

  // The same call without the out-parameter makes no record.
  const int64_t before = m_live.delta();
  anyptr_t again(nullptr, &Described<ErrOuter>::info);
  EXPECT_EQ(Read2(bytes, again, 0x8, nullptr), eUnspecified);
  EXPECT_EQ(m_live.delta(), before);

  // A successful call leaves the out-parameter alone.
  SerializerErrorInfo* untouched = reinterpret_cast<SerializerErrorInfo*>(0x1);
  anyptr_t fine(nullptr, &Described<MailPluginSettings>::info);
  ASSERT_EQ(Read2(Hex(kMailGolden[0].bytes), fine, 0, &untouched), sOk);
  EXPECT_EQ(untouched, reinterpret_cast<SerializerErrorInfo*>(0x1));
  m_alloc.Free(fine.object());
}

TEST_F(BinarySerializerTest, ErrorChainOfAFailedWrite) {
  // Two null items: the count could not be followed by its items.
  NullItems record;
  const anyptr_t ref(&record, &Described<NullItems>::info);
  range_t<uint8_t> buffer;
  const uint32_t mode = 0;
  SerializerErrorInfo* errors = nullptr;
  EXPECT_EQ(m_serializer2->Serialize(&ref, &m_alloc, &mode, &buffer, &errors), eUnexpected);
  ASSERT_NE(errors, nullptr);
  wstring_t text;
  ASSERT_EQ(errors->GetDescription(&text), sOk);
  EXPECT_EQ(Narrow(text), "NullItems::numbers[0]: Unexpected");
  uint32_t position = 0;
  EXPECT_EQ(errors->GetPosition(&position), sOk);
  EXPECT_EQ(position, 10u);  // header, id and the count were written
  errors->Release();
  EXPECT_EQ(Blocks(), 0u);
}

TEST_F(BinarySerializerTest, SecondInterfaceNarrowsTheRange) {
  Bytes bytes = Hex(kMailGolden[1].bytes);  // mode 0x8: the reader stops after the object
  bytes.push_back(0xAB);
  MailPluginSettings back{};
  anyptr_t ref(&back, &Described<MailPluginSettings>::info);
  size_t consumed = 0;
  uint32_t version = 0;
  ASSERT_EQ(Read2(bytes, ref, 0x8, nullptr, &consumed, &version), sOk);
  EXPECT_EQ(consumed, 15u);
  EXPECT_EQ(version, 1u);
  // Without object sizes off, the top-level object reads to the end.
  uint32_t read = 0;
  Bytes mode0 = Hex(kMailGolden[0].bytes);
  mode0.push_back(0xAB);
  ASSERT_EQ(Read(mode0, &back, Described<MailPluginSettings>::info, 0, &read), sOk);
  EXPECT_EQ(read, mode0.size());
  // Mode 0x10 reports version 1 without reading a header.
  ASSERT_EQ(Read2(Hex(kMailGolden[2].bytes), ref, 0x10, nullptr, &consumed, &version), sOk);
  EXPECT_EQ(version, 1u);
  // A header whose mode word differs from the reader's.
  EXPECT_EQ(Read2(Hex(kMailGolden[0].bytes), ref, 0x8, nullptr), eInvalidSignature);
}

// ---------------------------------------------------------------------------
// Hostile data.

TEST_F(BinarySerializerTest, FixedByteArrayLimits) {
  struct Row {
    const char* why;
    const char* bytes;
    result_t expected;
  };
  const Row rows[] = {
      {"count within the room", "85 E0 80 80 02 03 0A 0B 0C 07", sOk},
      {"count beyond the room", "85 E0 80 80 02 07 01 02 03 04 05 06 07 09", eBufferTooSmall},
      {"count beyond the data", "85 E0 80 80 02 06 01 02", eUnspecified},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FixedBytes back{{1, 1, 1, 1, 1, 1}, 0};
    EXPECT_EQ(Read(Hex(row.bytes), &back, Described<FixedBytes>::info, 0x10), row.expected);
    if (row.expected == sOk) {
      EXPECT_EQ(ToHex(back.mac, 6), "0A 0B 0C 01 01 01");
      EXPECT_EQ(back.after, 7u);
    } else {
      EXPECT_EQ(back.after, 0u);  // the object stopped there
    }
  }
}

TEST_F(BinarySerializerTest, PrefixesAndCountsAreChecked) {
  struct Row {
    const char* why;
    uint32_t mode;
    const char* bytes;
    result_t expected;
  };
  const Row rows[] = {
      {"end offset behind the reader", 0x100000, "01 00 00 00 83 DB C7 D0 1C 17 00 00 00 01 00 01 0A 00 00 00 01 01 00",
       eUnspecified},
      {"top-level end offset behind the reader", 0x100000,
       "01 00 00 00 83 DB C7 D0 1C 02 00 00 00 01 00 01 17 00 00 00 01 01 00", eUnspecified},
      {"end offset beyond the enclosing object", 0x100000,
       "01 00 00 00 83 DB C7 D0 1C 16 00 00 00 01 00 01 17 00 00 00 01 01", sOk},
      {"embedded length beyond the data", 0x10, "83 DB C7 D0 1C 01 00 01 04 00 00 00 01 01 00", sOk},
      {"a sixth varint byte in the id", 0x10, "83 DB C7 D0 9C 80 01 00 01 03 00 00 00 01 01 00", eUnspecified},
      {"an id of another type", 0x10, "86 B4 82 8A 5C 01 01 00", eNotMatched},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    MailPluginSettings back{};
    EXPECT_EQ(Read(Hex(row.bytes), &back, Described<MailPluginSettings>::info, row.mode), row.expected);
  }

  struct ArrayRow {
    const char* why;
    const char* bytes;
    result_t expected;
  };
  const ArrayRow arrays[] = {
      {"count beyond the data", "85 8F 9C 80 42 10 04 00 00 00 01 00", sOk},
      {"count within the data, items cut", "85 8F 9C 80 42 02 06 00 00 00 01 01 00 00 00 00", eInvalidSize},
      {"a 64-bit count taken modulo 2^32", "85 8F 9C 80 42 90 80 80 80 00", sOk},
  };
  for (const ArrayRow& row : arrays) {
    SCOPED_TRACE(row.why);
    ErrOuter back;
    EXPECT_EQ(Read(Hex(row.bytes), &back, Described<ErrOuter>::info, 0x10), row.expected);
  }
}

TEST_F(BinarySerializerTest, StringsAndVectorsAreChecked) {
  struct Row {
    const char* why;
    const char* bytes;
    result_t expected;
  };
  const Row rows[] = {
      {"narrow count above 0x7FFFFFFF", "85 8F 9C 80 03 88 80 80 80 00", eUnspecified},
      {"narrow count beyond the data", "85 8F 9C 80 03 05 61 62", eUnspecified},
      {"wide unit count beyond the data", "85 8F 9C 80 03 00 04 61 62", eUnspecified},
      {"a wide unit of four bytes", "85 8F 9C 80 03 00 01 81 81 81 01", eUnspecified},
      {"a wide unit above 16 bits (0x10000)", "85 8F 9C 80 03 00 01 84 80 00", eUnspecified},
      {"a wide unit of 0x1FFFFF", "85 8F 9C 80 03 00 01 FF FF 7F", eUnspecified},
      {"data ends inside a wide unit", "85 8F 9C 80 03 00 02 61 81", eUnspecified},
      {"the largest wide unit", "85 8F 9C 80 03 00 01 83 FF 7F", sOk},
      {"complete", "85 8F 9C 80 03 01 61 01 62", sOk},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    TextRecord back;
    EXPECT_EQ(Read(Hex(row.bytes), &back, Described<TextRecord>::info, 0x10), row.expected);
  }
}

TEST_F(BinarySerializerTest, BooleanFormsAndFlagBytes) {
  // A byte of the "as stored" kind keeps its value on the way out; a boolean
  // is written as 0 or 1; both read back as 0 or 1. The member shortcut and
  // the full walk agree.
  const BooleanForms forms{2, 2};
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "shortcut" : "walk");
    detail::TEST_SetBinaryDirectMembers(direct);
    const Bytes bytes = Write(&forms, Described<BooleanForms>::info, 0x10);
    EXPECT_EQ(ToHex(bytes), "85 E0 80 80 10 02 01");
    BooleanForms back{7, 7};
    ASSERT_EQ(Read(bytes, &back, Described<BooleanForms>::info, 0x10), sOk);
    EXPECT_EQ(back.asStored, 1);
    EXPECT_EQ(back.asBoolean, 1);
  }
  detail::TEST_SetBinaryDirectMembers(true);

  // An "_initialized" flag read as 1 stores 1, whatever the byte held.
  RichRecord rich{};
  rich.retries = {3, 1};
  const Bytes bytes = Write(&rich, Described<RichRecord>::info, 0);
  RichRecord back{};
  back.retries = {0, 2};
  ASSERT_EQ(Read(bytes, &back, Described<RichRecord>::info, 0), sOk);
  EXPECT_EQ(back.retries.initialized, 1);
  EXPECT_EQ(back.retries.value, 3u);
  serialization_test::FreeRichPointee(back);
}

TEST_F(BinarySerializerTest, NestingIsCapped) {
  // Mode 0x8: each link is "01 <serid>" down to a null "00", then the
  // depths.
  const auto chain = [](uint32_t levels) {
    Bytes bytes = Hex("01 00 08 00 85 8F 9C 80 30");
    for (uint32_t i = 1; i < levels; ++i) {
      bytes.push_back(0x01);
      const Bytes serid = Hex("85 8F 9C 80 30");
      bytes.insert(bytes.end(), serid.begin(), serid.end());
    }
    bytes.push_back(0x00);
    bytes.insert(bytes.end(), levels, 0x00);
    return bytes;
  };
  ChainLink deep{};
  EXPECT_EQ(Read(chain(SerializerBase::kMaxNesting), &deep, Described<ChainLink>::info, 0x8), sOk);
  uint32_t depth = 1;
  for (const ChainLink* link = &deep; link->next.object() != nullptr;
       link = static_cast<const ChainLink*>(link->next.object())) {
    ++depth;
  }
  EXPECT_EQ(depth, SerializerBase::kMaxNesting);
  // The writer keeps to the same limit.
  EXPECT_EQ(ToHex(Write(&deep, Described<ChainLink>::info, 0x8)), ToHex(chain(SerializerBase::kMaxNesting)));

  ChainLink too_deep{};
  EXPECT_EQ(Read(chain(SerializerBase::kMaxNesting + 1), &too_deep, Described<ChainLink>::info, 0x8), eUnspecified);

  // One level more in memory cannot be written either.
  auto* extra = static_cast<ChainLink*>(Described<ChainLink>::info.traits->Create(nullptr, &m_alloc));
  extra->depth = 0;
  auto* last = &deep;
  while (last->next.object() != nullptr) last = static_cast<ChainLink*>(last->next.object());
  last->next.Assign(extra, &Described<ChainLink>::info, &m_alloc);
  const anyptr_t ref(&deep, &Described<ChainLink>::info);
  uint32_t size = 0;
  const uint32_t mode = 0x8;
  EXPECT_EQ(m_serializer2->Measure(&ref, &mode, &size, nullptr), eUnspecified);
}

TEST_F(BinarySerializerTest, CustomValues) {
  const Custom custom{0x04030201, 9};
  const Bytes bytes = Write(&custom, Described<Custom>::info, 0x10);
  EXPECT_EQ(ToHex(bytes), "85 E0 80 80 04 01 02 03 04 09");
  Custom back{};
  ASSERT_EQ(Read(bytes, &back, Described<Custom>::info, 0x10), sOk);
  EXPECT_EQ(back.value, 0x04030201u);
  EXPECT_EQ(back.after, 9u);

  // A legacy value serializer writes, but reading it back could not tell
  // where the next member starts.
  const LegacyCustom legacy{0x04030201, 9};
  const Bytes legacy_bytes = Write(&legacy, Described<LegacyCustom>::info, 0x10);
  EXPECT_EQ(ToHex(legacy_bytes), "85 E0 80 80 05 01 02 03 04 09");
  LegacyCustom legacy_back{};
  EXPECT_EQ(Read(legacy_bytes, &legacy_back, Described<LegacyCustom>::info, 0x10), eInvalidType);
}

TEST_F(BinarySerializerTest, OverlongTextsAndInputsAreRefused) {
  // A text of 4 GiB could not be described by a 32-bit count.
  const char byte = 'x';
  TextView view{{&byte, 0x100000000ull}};
  const anyptr_t ref(&view, &Described<TextView>::info);
  uint32_t size = 0;
  const uint32_t mode = 0;
  EXPECT_EQ(m_serializer2->Measure(&ref, &mode, &size, nullptr), eInvalidArgument);
  view.text.length = 1;
  EXPECT_EQ(m_serializer2->Measure(&ref, &mode, &size, nullptr), sOk);
  EXPECT_EQ(size, 11u);
  // Reading such a member is refused.
  TextView back{};
  EXPECT_EQ(Read(Hex("85 E0 80 80 06 01 78"), &back, Described<TextView>::info, 0x10), eNotSupported);

  // An input range of 4 GiB is refused before anything is read.
  const size_t four_gib = 0x100000000ull;
  void* reserved = mmap(nullptr, four_gib, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const auto* first = static_cast<const uint8_t*>(reserved);
  const range_t<const uint8_t> huge(first, first + four_gib);
  MailPluginSettings target{};
  anyptr_t into(&target, &Described<MailPluginSettings>::info);
  uint32_t read = 0;
  EXPECT_EQ(m_serializer->Deserialize(&huge, &into, &read, 0), eInvalidArgument);
  munmap(reserved, four_gib);
}

namespace {

// The descriptions and positions of a chain of error records (released).
std::string ErrorChainText(SerializerErrorInfo* errors) {
  std::string out;
  for (SerializerErrorInfo* record = errors; record != nullptr; record = record->next()) {
    wstring_t description;
    uint32_t position = 0;
    (void)record->GetDescription(&description);
    (void)record->GetPosition(&position);
    out += Narrow(description) + " @" + std::to_string(position) + "; ";
  }
  if (errors != nullptr) errors->Release();
  return out;
}

}  // namespace

// Runs `call` through the serializer base's walk and through the compiled
// plans (with the processor's vector compares and moves, and word by word),
// expects each planned outcome to equal the walk's and gives the walk's.
// `show` prints an outcome for the failure message.
template <typename Call, typename Show>
auto ExpectPlansMatchWalk(const Call& call, const Show& show) {
  detail::TEST_SetBinaryDirectMembers(false);
  const auto walked = call();
  detail::TEST_SetBinaryDirectMembers(true);
  for (bool vectors : {true, false}) {
    detail::TEST_SetBinaryVectors(vectors);
    const auto planned = call();
    EXPECT_TRUE(planned == walked) << (vectors ? "vectors: " : "words: ") << show(planned) << " vs " << show(walked);
  }
  detail::TEST_SetBinaryVectors(true);
  return walked;
}

// A described object of the comparisons of shortcut, plan and walk below.
struct RecordRow {
  const char* name;
  const void* object;
  const MetaInfo* type;
};

// Records of pointer members with their values set (every width of value,
// a 64-bit value past the 32-bit varints, a negative 16-bit one).
struct PointerRecords {
  PointerRecords() {
    values.countValue = 300;
    values.flagValue = true;
    values.bigValue = 0x123456789Aull;
    values.portValue = -2;
    text.nameValue = string_t(u8"n\u00e4me");
    text.inner.countValue = 7;
    text.inner.bigValue = 1;
    text.afterValue = 70000;
    bytes.countValue = 5;
    const uint8_t blob[] = {9, 8, 7};
    bytes.blob.append(blob, blob + 3);
  }
  PointerRecords(const PointerRecords&) = delete;
  PointsAtValues values;
  PointsAtText text;
  PointsBesideBytes bytes;
};

// Plain members take a shortcut between memory and the stream; it must
// give exactly what the serializer base's walk gives, for every prefix of
// every stream.
TEST_F(BinarySerializerTest, ShortcutForPlainMembersMatchesTheFullWalk) {
  RichRecord rich;
  rich.count = 70000;
  rich.title = string_t(u8"title");
  rich.wide = wstring_t(u"w\u00fc");
  rich.numbers.push_back(5);
  rich.items.push_back(Item{1, string_t(u8"a")});
  const uint8_t blob[] = {1, 2};
  rich.blob.append(blob, blob + 2);
  rich.variant.Set<ser_kind::kDouble>(1.5);
  rich.limit = {1, 1};
  rich.ratio = -3.0;
  rich.offset = -1;
  rich.port = 65535;
  const NestV1 nest{{1, 2}, 3};
  const TextRecord text{string_t(u8"ab"), wstring_t(u"\u20ac")};
  const PointerRecords pointers;
  m_provider.Serve(Described<PointsAtValues>::info);
  m_provider.Serve(Described<PointsAtText>::info);
  m_provider.Serve(Described<PointsBesideBytes>::info);
  const RecordRow rows[] = {
      {"mail", &kMail, &Described<MailPluginSettings>::info},
      {"rich", &rich, &Described<RichRecord>::info},
      {"nest", &nest, &Described<NestV1>::info},
      {"text", &text, &Described<TextRecord>::info},
      {"points at values", &pointers.values, &Described<PointsAtValues>::info},
      {"points at text", &pointers.text, &Described<PointsAtText>::info},
      {"points beside bytes", &pointers.bytes, &Described<PointsBesideBytes>::info},
  };
  struct Outcome {
    result_t result;
    size_t consumed;
    std::string rewritten;
    bool operator==(const Outcome&) const = default;
  };
  const auto read = [this](const Bytes& bytes, const MetaInfo& type, uint32_t mode) {
    anyptr_t ref(nullptr, &type);
    Outcome outcome{};
    outcome.result = Read2(bytes, ref, mode, nullptr, &outcome.consumed);
    if (ref.object() != nullptr) {
      outcome.rewritten = ToHex(Write(ref.object(), type, mode));
      serialization_test::FreePointees(ref.object(), type);
      type.traits->Destroy(ref.object());
      m_alloc.Free(ref.object());
    }
    return outcome;
  };
  for (const RecordRow& row : rows) {
    for (uint32_t mode : {0u, 0x8u, 0x100000u, kStrm}) {
      SCOPED_TRACE(std::string(row.name) + " mode " + std::to_string(mode));
      detail::TEST_SetBinaryDirectMembers(false);
      const Bytes walked = Write(row.object, *row.type, mode);
      detail::TEST_SetBinaryDirectMembers(true);
      const Bytes direct = Write(row.object, *row.type, mode);
      EXPECT_EQ(ToHex(direct), ToHex(walked));
      const Bytes stream((mode & kStrm) != 0 ? Bytes(direct.begin() + 12, direct.end()) : direct);
      for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes part(stream.begin(), stream.begin() + cut);
        detail::TEST_SetBinaryDirectMembers(false);
        const Outcome slow = read(part, *row.type, mode);
        detail::TEST_SetBinaryDirectMembers(true);
        const Outcome fast = read(part, *row.type, mode);
        EXPECT_TRUE(fast == slow) << std::hex << fast.result << " vs " << slow.result;
      }
    }
  }
}

// Records made only of plain members run by a compiled plan instead of the
// walk; a caller must see exactly what the walk gives: bytes, results,
// sizes, blocks taken, error chains, for every buffer size and every cut of
// every stream, in every mode, strict or not.
TEST_F(BinarySerializerTest, CompiledPlansMatchTheFullWalk) {
  const MailPluginSettings all_true{true, true, true, {true, true, true}};
  const NestV1 nest{{70000, 2}, 3};
  const TextRecord text{string_t(u8"ab"), wstring_t(u"\u20ac\u00fc")};
  DerivedItem derived;
  derived.id = 300;
  derived.name = string_t(u8"item");
  derived.extra = 0xFFFFFFFFu;
  const ByteRun run{0xFF, -2, 3, 0x1234, 5, {true, false, true}};
  const HoldsEmpty holds{1, {}, 2};
  m_provider.Serve(Described<DerivedItem>::info);
  m_provider.Serve(Described<ByteRun>::info);
  m_provider.Serve(Described<HoldsEmpty>::info);
  const PointerRecords pointers;
  m_provider.Serve(Described<PointsAtValues>::info);
  m_provider.Serve(Described<PointsAtText>::info);
  m_provider.Serve(Described<PointsBesideBytes>::info);
  const RecordRow rows[] = {
      {"mail", &kMail, &Described<MailPluginSettings>::info},
      {"mail all true", &all_true, &Described<MailPluginSettings>::info},
      {"nest", &nest, &Described<NestV1>::info},
      {"text", &text, &Described<TextRecord>::info},
      {"derived", &derived, &Described<DerivedItem>::info},
      {"byte run", &run, &Described<ByteRun>::info},
      {"holds empty", &holds, &Described<HoldsEmpty>::info},
      {"points at values", &pointers.values, &Described<PointsAtValues>::info},
      {"points at text", &pointers.text, &Described<PointsAtText>::info},
      {"points beside bytes", &pointers.bytes, &Described<PointsBesideBytes>::info},
  };
  // What a caller sees of one call.
  struct Seen {
    result_t result = sOk;
    uint64_t size = 0;
    std::string bytes;
    std::string errors;
    uint64_t allocs = 0;
    bool operator==(const Seen&) const = default;
  };
  const auto chain = ErrorChainText;
  // Both ways of one call: through the walk, then through the plan (with
  // the processor's vector compares and moves, and word by word).
  const auto both = [](const auto& call) {
    (void)ExpectPlansMatchWalk(call, [](const Seen& seen) {
      std::ostringstream out;
      out << std::hex << seen.result << ": " << seen.bytes << " | " << seen.errors;
      return out.str();
    });
  };

  for (const RecordRow& row : rows) {
    const anyptr_t ref(const_cast<void*>(row.object), row.type);
    for (uint32_t mode : {0u, 0x8u, 0x10u, 0x100000u, 0x100008u, kStrm, kStrm | 0x8u}) {
      SCOPED_TRACE(std::string(row.name) + " mode " + std::to_string(mode));
      detail::TEST_SetBinaryDirectMembers(false);
      const Bytes full = Write(row.object, *row.type, mode);
      detail::TEST_SetBinaryDirectMembers(true);
      EXPECT_EQ(ToHex(Write(row.object, *row.type, mode)), ToHex(full));

      // Every room short of the stream, and the stream's own: the caller's
      // block with and without the test allocator behind it.
      for (size_t room = 0; room <= full.size(); ++room) {
        SCOPED_TRACE(room);
        for (IAllocator* allocator : {static_cast<IAllocator*>(nullptr), static_cast<IAllocator*>(&m_alloc)}) {
          both([&] {
            Bytes block(room + 1, 0xEE);
            range_t<uint8_t> buffer(block.data(), block.data() + room);
            SerializerErrorInfo* errors = nullptr;
            Seen seen;
            const uint64_t before = Allocs();
            seen.result = m_serializer2->Serialize(&ref, allocator, &mode, &buffer, &errors);
            seen.allocs = Allocs() - before;
            seen.size = buffer.size();
            seen.bytes = ToHex(buffer.begin(), static_cast<uint32_t>(buffer.size()));
            if (ZYN_SUCCEEDED(seen.result) && buffer.begin() != block.data()) m_alloc.Free(buffer.begin());
            seen.errors = chain(errors);
            return seen;
          });
        }
        // The first interface: a short block that may only count.
        both([&] {
          Bytes block(room + 1, 0xEE);
          uint8_t* data = block.data();
          uint32_t size = static_cast<uint32_t>(room);
          Seen seen;
          seen.result = m_serializer->Serialize(&ref, nullptr, &data, &size, mode | IBinarySerializer::SerMode_Measure);
          seen.size = size;
          seen.bytes = ToHex(block.data(), static_cast<uint32_t>(room));
          return seen;
        });
      }
      both([&] {
        Seen seen;
        uint32_t size = 0;
        SerializerErrorInfo* errors = nullptr;
        seen.result = m_serializer2->Measure(&ref, &mode, &size, &errors);
        seen.size = size;
        seen.errors = chain(errors);
        return seen;
      });

      // Every cut of the stream, read into an object that exists (which the
      // plan reads) and into none (which the call creates), strict or not.
      const Bytes stream((mode & kStrm) != 0 ? Bytes(full.begin() + 12, full.end()) : full);
      for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        const Bytes part(stream.begin(), stream.begin() + cut);
        for (uint32_t strict : {0u, static_cast<uint32_t>(IBinarySerializer::SerMode_Strict)}) {
          for (bool existing : {true, false}) {
            both([&] {
              void* object = existing ? row.type->traits->Create(nullptr, &m_alloc) : nullptr;
              anyptr_t into(object, row.type);
              SerializerErrorInfo* errors = nullptr;
              size_t consumed = 0;
              uint32_t version = 0;
              Seen seen;
              seen.result = Read2(part, into, mode | strict, &errors, &consumed, &version);
              seen.size = consumed * 16 + version;
              seen.errors = chain(errors);
              if (into.object() != nullptr) {
                detail::TEST_SetBinaryDirectMembers(false);
                seen.bytes = ToHex(Write(into.object(), *row.type, mode));
                row.type->traits->Destroy(into.object());
                m_alloc.Free(into.object());
              }
              return seen;
            });
          }
        }
      }
    }
  }
  detail::TEST_SetBinaryDirectMembers(true);
}

// A null pointer member fails the call at that member, written or read,
// through the plans as through the walk: the same result, bytes consumed,
// error chain and values left in the other members.
TEST_F(BinarySerializerTest, NullPointerMembersFailAsInTheWalk) {
  m_provider.Serve(Described<PointsAtValues>::info);
  m_provider.Serve(Described<PointsAtText>::info);
  struct Row {
    const char* why;
    void (*clear)(PointsAtText&);
  };
  const Row rows[] = {
      {"first member", [](PointsAtText& r) { r.name = nullptr; }},
      {"nested record's first", [](PointsAtText& r) { r.inner.count = nullptr; }},
      {"nested record's last", [](PointsAtText& r) { r.inner.port = nullptr; }},
      {"last member", [](PointsAtText& r) { r.after = nullptr; }},
  };
  struct Seen {
    result_t result = sOk;
    uint64_t size = 0;
    std::string errors;
    std::string values;
    bool operator==(const Seen&) const = default;
  };
  const auto chain = ErrorChainText;
  const auto show = [](const Seen& seen) {
    std::ostringstream out;
    out << std::hex << seen.result << " " << seen.size << " | " << seen.errors << " | " << seen.values;
    return out.str();
  };
  PointerRecords whole;
  const Bytes stream = Write(&whole.text, Described<PointsAtText>::info, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    for (uint32_t mode : {0u, 0x8u, 0x100000u}) {
      SCOPED_TRACE(mode);
      (void)ExpectPlansMatchWalk(
          [&] {
            PointerRecords records;
            row.clear(records.text);
            const anyptr_t ref(&records.text, &Described<PointsAtText>::info);
            // A block of the serializer's own, then one with room for all.
            Seen seen;
            for (size_t room : {size_t{0}, size_t{64}}) {
              Bytes block(room + 1, 0xEE);
              range_t<uint8_t> buffer(block.data(), block.data() + room);
              SerializerErrorInfo* errors = nullptr;
              const result_t r = m_serializer2->Serialize(&ref, &m_alloc, &mode, &buffer, &errors);
              if (ZYN_SUCCEEDED(r) && buffer.begin() != block.data()) m_alloc.Free(buffer.begin());
              seen.result = r;
              seen.size = seen.size * 256 + buffer.size();
              seen.errors += chain(errors) + "/ ";
            }
            return seen;
          },
          show);
    }
    (void)ExpectPlansMatchWalk(
        [&] {
          PointerRecords records;
          row.clear(records.text);
          anyptr_t into(&records.text, &Described<PointsAtText>::info);
          SerializerErrorInfo* errors = nullptr;
          size_t consumed = 0;
          Seen seen;
          seen.result = Read2(stream, into, 0, &errors, &consumed);
          seen.size = consumed;
          seen.errors = chain(errors);
          const PointsAtValues& inner = records.text.inner;
          const string_t& name = records.text.nameValue;
          seen.values = std::string(reinterpret_cast<const char*>(name.data()), name.size()) + " " + std::to_string(inner.countValue) + " " +
                        std::to_string(inner.flagValue) + " " + std::to_string(inner.bigValue) + " " +
                        std::to_string(inner.portValue) + " " + std::to_string(records.text.afterValue);
          return seen;
        },
        show);
  }
}

// A record whose last member has no value answers 1 from a store (the
// last member's answer), through the plans as through the walk, with the
// same bytes, and reads back as a success.
TEST_F(BinarySerializerTest, ALastMemberWithoutAValueAnswersAsInTheWalk) {
  m_provider.Serve(Described<EndsWithoutValue>::info);
  m_provider.Serve(Described<EmbedsEndWithoutValue>::info);
  const EndsWithoutValue ends;
  const EmbedsEndWithoutValue embeds;
  const RecordRow rows[] = {
      {"last member", &ends, &Described<EndsWithoutValue>::info},
      {"last embedded record's last member", &embeds, &Described<EmbedsEndWithoutValue>::info},
  };
  struct Seen {
    result_t result = sOk;
    std::string bytes;
    result_t read = sOk;
    bool operator==(const Seen&) const = default;
  };
  for (const RecordRow& row : rows) {
    for (uint32_t mode : {0u, 0x8u, 0x100000u}) {
      SCOPED_TRACE(std::string(row.name) + " mode " + std::to_string(mode));
      const Seen walked = ExpectPlansMatchWalk(
          [&] {
            const anyptr_t ref(const_cast<void*>(row.object), row.type);
            uint8_t* block = nullptr;
            uint32_t size = 0;
            Seen seen;
            seen.result = m_serializer->Serialize(&ref, &m_alloc, &block, &size, mode);
            seen.bytes = ToHex(block, size);
            void* object = row.type->traits->Create(nullptr, &m_alloc);
            anyptr_t into(object, row.type);
            seen.read = Read2(Bytes(block, block + size), into, mode, nullptr);
            row.type->traits->Destroy(object);
            m_alloc.Free(object);
            m_alloc.Free(block);
            return seen;
          },
          [](const Seen& seen) { return seen.bytes + " " + std::to_string(seen.result); });
      EXPECT_EQ(walked.result, 1);
      EXPECT_EQ(walked.read, sOk);
    }
  }
}

// One row per line of the format's failure table, read through the walk and
// through the compiled plans (into a supplied object, which the plans take):
// the result, the bytes consumed and the object after the call agree.
TEST_F(BinarySerializerTest, FailuresFollowTheFormatsTable) {
  const MetaInfo* mail = &Described<MailPluginSettings>::info;
  struct Row {
    const char* why;
    const MetaInfo* type;
    uint32_t mode;
    const char* bytes;
    result_t expected;
  };
  const Row rows[] = {
      {"data ends before a value starts (the id after the header)", mail, 0, "01 00 00 00", eOutOfSpace},
      {"data ends inside a value (the id)", mail, 0x10, "83 DB C7", eInvalidSize},
      {"data ends inside a prefix", mail, 0x10, "83 DB C7 D0 1C 01 00 01 03 00", eInvalidSize},
      {"a varint longer than 5 bytes", mail, 0x10, "83 DB C7 D0 9C 80 01 00 01 03 00 00 00 01 01 00", eUnspecified},
      {"a string count beyond the data", &Described<TextRecord>::info, 0x10, "85 8F 9C 80 03 05 61 62", eUnspecified},
      {"a malformed wide unit", &Described<TextRecord>::info, 0x10, "85 8F 9C 80 03 00 01 81 81 81 01", eUnspecified},
      // An embedded prefix beyond the data ends the enclosing object as a
      // shorter writer's: success, the embedded members keep their values.
      {"an object prefix beyond the data", mail, 0x10, "83 DB C7 D0 1C 01 00 01 04 00 00 00 01 01 00", sOk},
      {"an end offset beyond the enclosing object", mail, 0x100000,
       "01 00 00 00 83 DB C7 D0 1C 16 00 00 00 01 00 01 17 00 00 00 01 01", sOk},
      // The top-level object has no enclosing one: the result is the table's.
      {"a top-level end offset beyond the data", mail, 0x100000,
       "01 00 00 00 83 DB C7 D0 1C 18 00 00 00 01 00 01 17 00 00 00 01 01 00", eOutOfSpace},
      {"an array count beyond the data", &Described<ErrOuter>::info, 0x10, "85 8F 9C 80 42 10 04 00 00 00 01 00", sOk},
      {"a pointer's serid of another type", &Described<SettingsPointer>::info, 0x10,
       "85 8F 9C 80 02 01 83 DB C7 D0 1C 03 00 00 00 01 00 01", eNotMatched},
      {"an id of another type", mail, 0x10, "86 B4 82 8A 5C 01 01 00", eNotMatched},
      {"an unknown serid (strict)", &Described<SettingsPointer>::info, 0x10 | IBinarySerializer::SerMode_Strict,
       "85 8F 9C 80 02 01 85 8F 9F BD 2D 03 00 00 00 01 01 00", eMetaInfoNotFound},
      {"an unknown serid, passed over", &Described<SettingsPointer>::info, 0x10,
       "85 8F 9C 80 02 01 85 8F 9F BD 2D 03 00 00 00 01 01 00", sOk},
      {"a header mode word of another mode", mail, 0x8, kMailGolden[0].bytes, eInvalidSignature},
      {"reading a text given as {data, length}", &Described<TextView>::info, 0x10, "85 E0 80 80 06 01 78",
       eNotSupported},
  };
  struct Seen {
    result_t result = sOk;
    size_t consumed = 0;
    std::string object;
    bool operator==(const Seen&) const = default;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const Bytes bytes = Hex(row.bytes);
    const Seen walked = ExpectPlansMatchWalk(
        [&] {
          void* object = serialization_test::NewRecord(m_alloc, *row.type);
          if (row.type == mail) *static_cast<MailPluginSettings*>(object) = {false, true, false, {true, false, true}};
          anyptr_t into(object, row.type);
          Seen seen;
          seen.result = Read2(bytes, into, row.mode, nullptr, &seen.consumed);
          if (row.type == mail) seen.object = ToHex(static_cast<const uint8_t*>(object), sizeof(MailPluginSettings));
          serialization_test::DeleteRecord(m_alloc, object, *row.type);
          return seen;
        },
        [](const Seen& seen) {
          std::ostringstream out;
          out << std::hex << seen.result << " " << seen.consumed << " " << seen.object;
          return out.str();
        });
    EXPECT_EQ(walked.result, row.expected) << std::hex << walked.result;
  }

  // The members an embedded prefix beyond the data stopped keep their values.
  MailPluginSettings back{false, true, false, {true, false, true}};
  ASSERT_EQ(Read(Hex("83 DB C7 D0 1C 01 00 01 04 00 00 00 01 01 00"), &back, *mail, 0x10), sOk);
  EXPECT_TRUE(SameMail(back, MailPluginSettings{true, false, true, {true, false, true}}));
  // An array count beyond the data allocates nothing and leaves the array.
  ErrOuter outer;
  const uint64_t allocs = Allocs();
  ASSERT_EQ(Read(Hex("85 8F 9C 80 42 8F FF FF FF 7F 01"), &outer, Described<ErrOuter>::info, 0x10), sOk);
  EXPECT_TRUE(outer.items.empty());
  EXPECT_EQ(Allocs(), allocs);

  // Writing: no room without an allocator; measuring; a failing allocation.
  const anyptr_t ref(const_cast<MailPluginSettings*>(&kMail), mail);
  uint8_t small[4];
  uint8_t* block = small;
  uint32_t size = sizeof small;
  EXPECT_EQ(m_serializer->Serialize(&ref, nullptr, &block, &size, 0), eBufferTooSmall);
  block = nullptr;
  size = 0;
  EXPECT_EQ(m_serializer->Serialize(&ref, nullptr, &block, &size, IBinarySerializer::SerMode_Measure), eBufferTooSmall);
  EXPECT_EQ(size, 19u);
  testing::CountingAllocator refusing;
  refusing.FailAfter(0);
  block = nullptr;
  size = 0;
  EXPECT_EQ(m_serializer->Serialize(&ref, &refusing, &block, &size, 0), eOutOfMemory);
}

// A stream that is exactly a fixed record's image is read by copying the
// members back; any other stream (a constant byte changed, cut short, one
// byte longer) is read as the walk reads it, and a boolean byte other than
// 0 or 1 reads as true either way.
TEST_F(BinarySerializerTest, StreamsNearAFixedImageReadAsTheWalkReadsThem) {
  const MetaInfo& type = Described<MailPluginSettings>::info;
  struct Row {
    const char* name;
    uint32_t mode;
    size_t at;      // byte changed (or the new length, for "cut" and "longer")
    int value;      // its new value; -1: cut the stream to `at` bytes; -2: append one byte
    result_t want;  // the result both roads give
  };
  // Mode 0: 01 00 00 00 | 83 DB C7 D0 1C | 01 00 01 | 03 00 00 00 | 01 01 00.
  // Mode 0x100000: header, id, end offset 23, three bytes, end offset 23, three bytes.
  const Row rows[] = {
      {"the image itself", 0, 0, 1, sOk},
      {"header version 2", 0, 0, 2, sOk},
      {"header mode word", 0, 2, 8, sOk},
      {"another id", 0, 8, 0x1D, eNotMatched},
      {"a longer prefix", 0, 12, 4, sOk},
      {"a shorter prefix", 0, 12, 2, sOk},
      {"a boolean byte of 2", 0, 9, 2, sOk},
      {"a boolean byte of 0xFF in the embedded record", 0, 18, 0xFF, sOk},
      {"cut inside the embedded record", 0, 18, -1, sOk},
      {"cut after the outer members", 0, 12, -1, sOk},
      {"cut inside the id", 0, 6, -1, eInvalidSize},
      {"one byte longer", 0, 0, -2, sOk},
      {"end offsets: the image itself", 0x100000, 0, 1, sOk},
      {"end offsets: the outer offset moved", 0x100000, 9, 22, sOk},
      {"end offsets: the inner offset beyond the object", 0x100000, 16, 24, sOk},
      {"no object size: a boolean byte of 7", 0x8, 14, 7, sOk},
  };
  struct Seen {
    result_t result = sOk;
    size_t consumed = 0;
    uint32_t version = 0;
    std::string object;
    bool operator==(const Seen&) const = default;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes stream = Write(&kMail, type, row.mode);
    if (row.value == -1) {
      stream.resize(row.at);
    } else if (row.value == -2) {
      stream.push_back(0x5A);
    } else {
      stream.at(row.at) = static_cast<uint8_t>(row.value);
    }
    const auto read = [&] {
      MailPluginSettings back{false, true, false, {false, false, true}};
      anyptr_t into(&back, &type);
      Seen seen;
      seen.result = Read2(stream, into, row.mode, nullptr, &seen.consumed, &seen.version);
      seen.object = ToHex(reinterpret_cast<const uint8_t*>(&back), sizeof back);
      return seen;
    };
    const Seen walked = ExpectPlansMatchWalk(read, [](const Seen& seen) {
      std::ostringstream out;
      out << std::hex << seen.result << " " << seen.consumed << " " << seen.object;
      return out.str();
    });
    EXPECT_EQ(walked.result, row.want);
  }
  // Booleans read back as 0 or 1, whatever byte the stream held.
  Bytes stream = Write(&kMail, type, 0);
  stream[10] = 0x80;
  MailPluginSettings back{};
  EXPECT_EQ(Read(stream, &back, type, 0), sOk);
  EXPECT_EQ(std::memcmp(&back, "\x01\x01\x01\x01\x01\x00", sizeof back), 0);
}

TEST_F(BinarySerializerTest, ServesSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < 200; ++i) {
        const anyptr_t ref(const_cast<MailPluginSettings*>(&kMail), &Described<MailPluginSettings>::info);
        uint8_t block[32];
        uint8_t* out = block;
        uint32_t size = sizeof block;
        if (m_serializer->Serialize(&ref, nullptr, &out, &size, 0) != sOk) ++failures[t];
        MailPluginSettings back{};
        anyptr_t into(&back, &Described<MailPluginSettings>::info);
        const range_t<const uint8_t> data(block, block + size);
        uint32_t read = 0;
        if (m_serializer->Deserialize(&data, &into, &read, 0) != sOk || !SameMail(back, kMail)) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zyn

namespace zyn {
namespace {

// The object of the descriptions that change in place below: each
// description reads other members of it, or the same ones as other kinds.
struct Slab {
  uint8_t bytes[8];
  uint32_t number;
  uint8_t tail[4];
};

// One description with its nested record, in storage that is overwritten
// with the next description between calls (as a description built per call
// in the same stack slot or the same reused buffer is).
struct DescriptionRoom {
  MetaInfoField outer[6];
  MetaInfo outerInfo;
  MetaInfoFieldExt embedded;
  const MetaInfo* innerVariable;
  MetaInfoField inner[5];
  MetaInfo innerInfo;
  MetaInfo otherInner;
};

// A member of a shape: kind (a type code, or 0 for the embedded record),
// offset in the Slab.
struct ShapeMember {
  uint32_t type;
  uint32_t offset;
};
struct Shape {
  const char* name;
  types::serid_t serid;
  std::vector<ShapeMember> outer;
  std::vector<ShapeMember> inner;  // offsets within the tail
  bool otherInner;                 // the embedded member's variable names otherInner
  bool sharedBytes = false;        // members share bytes: what is read back does not write the same stream
};

constexpr types::serid_t kRoomSerid = 0x5C000031u;
constexpr types::serid_t kRoomInnerSerid = 0x5C000032u;
constexpr uint32_t kEmbeddedMember = 0;

void Build(DescriptionRoom& room, const Shape& shape) {
  std::memset(static_cast<void*>(&room), 0, sizeof room);
  size_t i = 0;
  for (const ShapeMember& m : shape.outer) {
    if (m.type == kEmbeddedMember) {
      room.outer[i++] = meta::MakeField(kRoomInnerSerid, "inner", meta::kEmbeddedFlags, m.offset, 4, &room.embedded);
    } else {
      room.outer[i++] = meta::MakeField(m.type, "member", 0, m.offset, 1);
    }
  }
  room.outer[i] = meta::kEndField;
  size_t j = 0;
  for (const ShapeMember& m : shape.inner) room.inner[j++] = meta::MakeField(m.type, "part", 0, m.offset, 1);
  room.inner[j] = meta::kEndField;
  room.embedded = {2, meta::kEmbeddedFlags, 4, nullptr, &room.innerVariable, nullptr};
  room.innerInfo = {kRoomInnerSerid, "Inner", 4, room.inner, nullptr};
  // The other nested record reads the inner table from its second member on.
  room.otherInner = {kRoomInnerSerid, "OtherInner", 4, room.inner + 1, nullptr};
  room.innerVariable = shape.otherInner ? &room.otherInner : &room.innerInfo;
  room.outerInfo = {shape.serid, "Slab", sizeof(Slab), room.outer, &meta::kTypeTraits<Slab>};
}

// A compiled plan belongs to the description it was compiled from: a
// different description later built at the same address (the outer table,
// only the nested one, only the record its variable names, only the id)
// gets exactly the walk's bytes and reads, through every way of writing.
TEST_F(BinarySerializerTest, PlansFollowADescriptionRebuiltAtTheSameAddress) {
  const std::vector<Shape> shapes = {
      {"members sharing bytes",
       kRoomSerid,
       {{tc::kBool, 0}, {tc::kUInt8, 0}, {tc::kUInt8, 1}, {tc::kBool, 1}},
       {},
       false,
       true},
      {"bytes and a number",
       kRoomSerid,
       {{tc::kUInt8, 0}, {tc::kUInt8, 1}, {tc::kUInt32, 8}, {0, 12}},
       {{tc::kUInt8, 0}, {tc::kBool, 1}},
       false},
      {"other members, other kinds",
       kRoomSerid,
       {{tc::kUInt32, 8}, {tc::kBool, 0}, {tc::kUInt16, 2}, {0, 12}},
       {{tc::kUInt8, 0}, {tc::kBool, 1}},
       false},
      {"the nested table changed",
       kRoomSerid,
       {{tc::kUInt32, 8}, {tc::kBool, 0}, {tc::kUInt16, 2}, {0, 12}},
       {{tc::kUInt16, 2}, {tc::kUInt8, 0}},
       false},
      {"the nested table grew",
       kRoomSerid,
       {{tc::kUInt32, 8}, {tc::kBool, 0}, {tc::kUInt16, 2}, {0, 12}},
       {{tc::kUInt16, 2}, {tc::kUInt8, 0}, {tc::kUInt8, 1}, {tc::kInt8, 3}},
       false},
      {"the variable names another record",
       kRoomSerid,
       {{tc::kUInt32, 8}, {tc::kBool, 0}, {tc::kUInt16, 2}, {0, 12}},
       {{tc::kUInt16, 2}, {tc::kUInt8, 0}, {tc::kUInt8, 1}, {tc::kInt8, 3}},
       true},
      {"another id",
       kRoomSerid + 16,
       {{tc::kUInt32, 8}, {tc::kBool, 0}, {tc::kUInt16, 2}, {0, 12}},
       {{tc::kUInt16, 2}, {tc::kUInt8, 0}, {tc::kUInt8, 1}, {tc::kInt8, 3}},
       true},
      {"one member moved",
       kRoomSerid,
       {{tc::kUInt8, 4}, {tc::kUInt8, 1}, {tc::kUInt32, 8}, {0, 12}},
       {{tc::kUInt8, 0}, {tc::kBool, 1}},
       false},
      {"a member the walk must take",
       kRoomSerid,
       {{tc::kUInt8, 0}, {type_code::kNoValue, 1}, {tc::kUInt32, 8}, {0, 12}},
       {{tc::kUInt8, 0}},
       false},
      {"the first one again",
       kRoomSerid,
       {{tc::kUInt8, 0}, {tc::kUInt8, 1}, {tc::kUInt32, 8}, {0, 12}},
       {{tc::kUInt8, 0}, {tc::kBool, 1}},
       false},
      {"no nested record", kRoomSerid, {{tc::kUInt8, 0}, {tc::kUInt8, 1}, {tc::kUInt8, 2}}, {}, false},
  };
  const Slab source{{0x81, 2, 0x83, 0x84, 5, 6, 7, 8}, 300000, {0xF1, 0xF2, 0xF3, 0xF4}};
  DescriptionRoom room;
  // Rounds 0 and 1 with the processor's vector compares and moves, 2 word by word.
  for (int round = 0; round < 3; ++round) {
    detail::TEST_SetBinaryVectors(round < 2);
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + " round " + std::to_string(round));
      Build(room, shape);
      m_provider.Serve(room.outerInfo);
      const MetaInfo& type = room.outerInfo;
      const anyptr_t ref(const_cast<Slab*>(&source), &type);
      for (uint32_t mode : {0u, 0x8u, kStrm}) {
        SCOPED_TRACE(mode);
        detail::TEST_SetBinaryDirectMembers(false);
        const Bytes walked = Write(&source, type, mode);
        // A strm reader starts after the header.
        const Bytes stream((mode & kStrm) != 0 ? Bytes(walked.begin() + 12, walked.end()) : walked);
        Slab walk_back{};
        const result_t walk_read = Read(stream, &walk_back, type, mode);
        EXPECT_EQ(walk_read, sOk);
        detail::TEST_SetBinaryDirectMembers(true);

        EXPECT_EQ(ToHex(Write(&source, type, mode)), ToHex(walked));
        // The caller's block with room (a fixed record's image).
        uint8_t block[64];
        uint8_t* data = block;
        uint32_t size = sizeof block;
        ASSERT_EQ(m_serializer->Serialize(&ref, nullptr, &data, &size, mode), sOk);
        EXPECT_EQ(ToHex(block, size), ToHex(walked));
        // The second interface into a range with room, and measuring.
        range_t<uint8_t> range(block, block + sizeof block);
        ASSERT_EQ(m_serializer2->Serialize(&ref, nullptr, &mode, &range, nullptr), sOk);
        EXPECT_EQ(ToHex(range.begin(), static_cast<uint32_t>(range.size())), ToHex(walked));
        uint32_t measured = 0;
        ASSERT_EQ(m_serializer2->Measure(&ref, &mode, &measured, nullptr), sOk);
        EXPECT_EQ(measured, walked.size());

        Slab back{};
        EXPECT_EQ(Read(stream, &back, type, mode), walk_read);
        EXPECT_EQ(std::memcmp(&back, &walk_back, sizeof back), 0);
        detail::TEST_SetBinaryDirectMembers(false);
        if (!shape.sharedBytes) {
          EXPECT_EQ(ToHex(Write(&back, type, mode)), ToHex(walked));
        }
        detail::TEST_SetBinaryDirectMembers(true);
      }
    }
  }
  detail::TEST_SetBinaryVectors(true);
}

}  // namespace
}  // namespace zyn
