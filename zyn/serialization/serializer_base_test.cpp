// Tests of the serializer base through a recording serializer: the order in
// which member forms are taken apart, companions, strict and tolerant
// restores, type lookup, object creation and destruction, specific data and
// variant members.
#include "zyn/serialization/serializer_base.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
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

// The 0x8000 pointer leads to a WalkTarget, whose first word is the 0x10
// pointer to the value and whose byte at offset 8 is the "_enabled" flag.
struct WalkTarget {
  uint32_t* value;
  // Must directly follow the pointer: kWalkExt gives sizeof(uint32_t*) as the size of the value,
  // and the flag is looked for at that distance from the start of the target.
  uint8_t enabled;
};
struct WalkRecord {
  WalkTarget* target;
};
// The ids of these records differ because a restore compares the id it reads with the record's.
// They also stay below 0x80000000, so "unique_id", which travels as a signed 32-bit value, prints
// the same digits as std::to_string of the unsigned serid.
ZYN_DECLARE_RECORD(WalkRecord, 0x5B000001u);

// The value comes first and its flag behind it: OptRecord{{9, 1}} holds a present 9, OptRecord{{9,
// 0}} an absent one whose storage still reads 9.
struct OptRecord {
  OptionalU32 opt;
};
ZYN_DECLARE_RECORD(OptRecord, 0x5B000002u);

// Three plain members, so that a scripted failure of b shows on a that the walk had begun and on c
// whether it went on.
struct Triple {
  uint32_t a;
  uint32_t b;
  uint32_t c;
};
ZYN_DECLARE_RECORD(Triple, 0x5B000003u);

// One member of each sort for specific data: key, a byte vector, can pass through the
// transformator, while pin is written and read unchanged and, without a transformator, traced as
// an unsupported type.
struct Secret {
  zyn::vector_t<uint8_t> key;
  uint32_t pin;
};
ZYN_DECLARE_RECORD(Secret, 0x5B000004u);

// The member order matters: the walk has to get past skipped to reach invalid, and it stops there.
// no_accessor is therefore never reached through this record, and its test walks it through a
// table of its own.
struct Odd {
  uint32_t before;
  uint32_t skipped;  // type code 69: no serializer handles it
  uint32_t invalid;  // type code 9: no value kind
  zyn::vector_t<uint32_t> no_accessor;
};
ZYN_DECLARE_RECORD(Odd, 0x5B000005u);

// The member is named "value", so its kind travels as "value_type" and its content as "value"; the
// restore rows script both names.
struct VariantRecord {
  zyn::SerValue value;
};
ZYN_DECLARE_RECORD(VariantRecord, 0x5B000006u);

// The inherited Triple becomes a nested object in the field table, while id is a field of Keyed
// itself and carries the key bit.
struct Keyed : Triple {
  uint32_t id;
};
ZYN_DECLARE_RECORD(Keyed, 0x5B000007u);

namespace {

// Counts constructions and destructions of the optional value.
class CountingTraits final : public zyn::ITypeTraits {
 public:
  // Leaves 0xC0 behind, so a row can tell a value that was constructed but never read from the old
  // 9 and from the scripted 33.
  void Construct(void* destination, const void*) const override {
    ++constructs;
    *static_cast<uint32_t*>(destination) = 0xC0;
  }
  // The optional value lives inside OptRecord and is built in place by Construct, so there is
  // nothing to allocate.
  void* Create(const void*, zyn::IAllocator*) const override { return nullptr; }
  // Marks the storage with 0xDE. The bytes belong to the record and outlive the value, so a test
  // can still look at them after the value has gone.
  void Destroy(void* object) const noexcept override {
    ++destroys;
    *static_cast<uint32_t*>(object) = 0xDE;
  }
  void Copy(const void*, void*) const override {}
  bool Move(void*, void*) const override { return true; }
  // Mutable because the traits operations are const. The counters belong to a global object, so
  // they must be zeroed before each test, and before each row where rows are compared.
  mutable int constructs = 0;
  mutable int destroys = 0;
};
// Needs static storage, since the constexpr descriptor kOptExt holds its address.
CountingTraits g_opt_traits;

// Creates Triples through the allocator and counts creations and
// destructions.
class TripleTraits final : public zyn::ITypeTraits {
 public:
  // The source is ignored: a created Triple starts as 1, 2, 3, and members that a restore does not
  // fill keep these numbers.
  void Construct(void* destination, const void*) const override { ::new (destination) Triple{1, 2, 3}; }
  void* Create(const void* source, zyn::IAllocator* allocator) const override {
    void* block = zyn::detail::AllocateBlock(allocator, sizeof(Triple));
    // CreateObject turns a null answer into eOutOfMemory. The creation is counted after this
    // check, so creates matches the objects that really exist.
    if (block == nullptr) return nullptr;
    Construct(block, source);
    ++creates;
    return block;
  }
  // Only counts. Triple has nothing to tear down, and its memory goes back through the
  // serializer's allocator in DestroyObject; freeing it here as well would free the block twice.
  void Destroy(void*) const noexcept override { ++destroys; }
  void Copy(const void*, void*) const override {}
  bool Move(void*, void*) const override { return true; }
  mutable int creates = 0;
  mutable int destroys = 0;
};
TripleTraits g_triple_traits;

using zyn::field_flags::kEnabled;
using zyn::field_flags::kExtended;
using zyn::field_flags::kInitialized;
using zyn::field_flags::kPointer;
using zyn::field_flags::kRequiredPointer;
using zyn::field_flags::kSpecificData;
using zyn::field_flags::kVariableArray;
namespace tc = zyn::type_code;

// Puts three forms on one field to fix the order in which they come apart. From the slot in
// WalkRecord the walk goes to the WalkTarget, finds the flag 8 bytes in on a 64-bit target (the
// size given here), and follows the target's first word to the number.
constexpr zyn::MetaInfoFieldExt kWalkExt{
    2, kRequiredPointer | kEnabled | kPointer, sizeof(uint32_t*), nullptr, nullptr, nullptr};
// The type code describes the number at the end of both pointers, not the WalkTarget, while the
// size is that of the pointer held in the record. The companion takes its name from "walk", giving
// "walk_enabled".
constexpr zyn::MetaInfoField kWalkFields[] = {
    zyn::meta::MakeField(tc::kUInt32, "walk", kExtended, 0, sizeof(WalkTarget*), &kWalkExt),
    ZYN_META_END,
};
// The size of 4 leads from the value to its flag, and the traits at the end are what makes the
// value appear or vanish during a restore.
constexpr zyn::MetaInfoFieldExt kOptExt{2, kInitialized, sizeof(uint32_t), nullptr, nullptr, &g_opt_traits};
constexpr zyn::MetaInfoField kOptFields[] = {
    ZYN_META_FIELD(OptRecord, opt, tc::kUInt32, kExtended | kInitialized, &kOptExt),
    ZYN_META_END,
};
// Table order is walk order; the strict and tolerant rows rely on b standing between a and c.
constexpr zyn::MetaInfoField kTripleFields[] = {
    ZYN_META_FIELD(Triple, a, tc::kUInt32, 0),
    ZYN_META_FIELD(Triple, b, tc::kUInt32, 0),
    ZYN_META_FIELD(Triple, c, tc::kUInt32, 0),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kSecretFields[] = {
    ZYN_META_FIELD(Secret, key, tc::kByte, kVariableArray | kSpecificData),
    ZYN_META_FIELD(Secret, pin, tc::kUInt32, kSpecificData),
    ZYN_META_END,
};
// Codes 69 and 9 are plain numbers on purpose: the first must be passed over and the second must
// stop the walk, so skipped has to come before invalid.
constexpr zyn::MetaInfoField kOddFields[] = {
    ZYN_META_FIELD(Odd, before, tc::kUInt32, 0),
    ZYN_META_FIELD(Odd, skipped, 69, 0),
    ZYN_META_FIELD(Odd, invalid, 9, 0),
    ZYN_META_FIELD(Odd, no_accessor, tc::kUInt32, kVariableArray),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kVariantFields[] = {
    ZYN_META_FIELD(VariantRecord, value, tc::kVariant, 0),
    ZYN_META_END,
};
// The base part stands first, so the fields of Triple are written before id. Only id has the key
// bit.
constexpr zyn::MetaInfoField kKeyedFields[] = {
    ZYN_META_BASE(Keyed, Triple),
    ZYN_META_FIELD(Keyed, id, tc::kUInt32, zyn::field_flags::kKey),
    ZYN_META_END,
};

}  // namespace

ZYN_DEFINE_RECORD(WalkRecord, "WalkRecord", kWalkFields);
ZYN_DEFINE_RECORD(OptRecord, "OptRecord", kOptFields);
// Gets counting traits of its own, so that tests can check how many objects a restore created and
// destroyed.
ZYN_DEFINE_RECORD_WITH_TRAITS(Triple, "Triple", kTripleFields, &g_triple_traits);
ZYN_DEFINE_RECORD(Secret, "Secret", kSecretFields);
ZYN_DEFINE_RECORD(Odd, "Odd", kOddFields);
ZYN_DEFINE_RECORD(VariantRecord, "VariantRecord", kVariantFields);
ZYN_DEFINE_RECORD(Keyed, "Keyed", kKeyedFields);

namespace zyn {
namespace {

using meta::Described;

// One call of a medium slot.
struct Event {
  std::string op;
  std::string name;
  // The type code for basic values and arrays, 0 for objects, and for an "error" event the failing
  // result converted to unsigned.
  uint32_t code = 0;
  // A value kind for basic values, an object kind for objects, and 0 for arrays and errors.
  uint32_t kind = 0;
  std::string value;
  // Compares all five members, so a whole recorded sequence can be checked at once, order
  // included.
  bool operator==(const Event&) const = default;
};

// Lets a failed comparison print readable events. Only kind is shown in hexadecimal; std::dec then
// resets the stream, because std::hex would otherwise stay in force for the code of the next
// event.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.op << " " << e.name << " code " << e.code << " kind 0x" << std::hex << e.kind << std::dec << " "
            << e.value << "}";
}

// Turns a value into text while the slot call is still running. By-reference kinds hold a pointer
// to the member, so they are read through it; 77 comes out as "77" in both forms.
std::string Describe(SerValue& v) {
  switch (v.kind()) {
    case ser_kind::kBool:
      return v.Get<ser_kind::kBool>() ? "true" : "false";
    case ser_kind::ByRef(ser_kind::kBool):
      return *v.Get<ser_kind::ByRef(ser_kind::kBool)>() ? "true" : "false";
    case ser_kind::kUInt32:
      return std::to_string(v.Get<ser_kind::kUInt32>());
    case ser_kind::ByRef(ser_kind::kUInt32):
      return std::to_string(*v.Get<ser_kind::ByRef(ser_kind::kUInt32)>());
    case ser_kind::kInt32:
      return std::to_string(v.Get<ser_kind::kInt32>());
    case ser_kind::ByRef(ser_kind::kInt32):
      return std::to_string(*v.Get<ser_kind::ByRef(ser_kind::kInt32)>());
    case ser_kind::kByteVector:
      return serialization_test::ToHex(v.Get<ser_kind::kByteVector>().data(), v.Get<ser_kind::kByteVector>().size());
    // Kinds without a case give an empty text. The event is still recorded, so its name and kind
    // can be checked.
    default:
      return "";
  }
}

// A medium that records what the base hands it. On restore it stores the
// scripted value of a name into the value (kinds 2, 5, 9 and their
// by-reference forms, byte vectors) or answers the scripted failure.
class RecordingSerializer final : public SerializerBase {
 public:
  RecordingSerializer(IServiceLocator* locator, IMetaInfoRegistry* provider, bool useRegistry = false,
                      ISensitiveDataTransformator* transformator = nullptr)
      : SerializerBase(locator, provider, useRegistry, transformator) {}

  using SerializerBase::FindKeyField;
  using SerializerBase::GetMetaInfo;

  // Nested objects are walked by this same serializer, so their events land here in one flat
  // sequence. A test that reuses the serializer has to clear the list between calls.
  std::vector<Event> events;
  std::map<std::string, result_t> failures;  // by name
  // One number serves several value kinds: 1 is true for a flag and 1 for an integer. A name that
  // is not listed leaves the value as it was and still succeeds.
  std::map<std::string, uint32_t> values;    // by name
  std::map<std::string, std::vector<uint8_t>> bytes;

 protected:
  result_t StoreBasicValue(SerializationContext&, const char* name, uint32_t code, SerValue* value,
                           const MetaInfoField*) override {
    // Recorded before the scripted failure is looked up, so a value that fails appears in the list
    // too.
    events.push_back({"store", name, code, value->kind(), Describe(*value)});
    const auto it = failures.find(name);
    return it != failures.end() ? it->second : sOk;
  }
  result_t RestoreBasicValue(SerializationContext&, const char* name, uint32_t code, SerValue* value,
                             const MetaInfoField*) override {
    // The text stays empty because nothing has been read at this point; tests check the restored
    // members instead.
    events.push_back({"restore", name, code, value->kind(), ""});
    // A failure wins over a scripted value. The row "omitted and missing" has both for "opt", and
    // the 33 must not reach the record.
    if (const auto it = failures.find(name); it != failures.end()) return it->second;
    if (const auto it = bytes.find(name); it != bytes.end()) {
      // Appends to the vector the value refers to without emptying it first, so the expected bytes
      // hold only when it starts empty. A value of another kind is left alone and the answer is
      // still success.
      if (auto* v = value->TryGet<ser_kind::kByteVectorRef>())
        (*v)->append(it->second.data(), it->second.data() + it->second.size());
      return sOk;
    }
    const auto it = values.find(name);
    // With only "a" scripted, b and c succeed and keep what they held, for example the 2 and 3 of
    // a freshly created Triple.
    if (it == values.end()) return sOk;
    switch (value->kind()) {
      // An owning kind keeps the number in the value itself, and the base moves it on from there;
      // a by-reference kind writes straight into the member of the restored object.
      case ser_kind::kBool:
        value->Set<ser_kind::kBool>(it->second != 0);
        break;
      case ser_kind::ByRef(ser_kind::kBool):
        *value->Get<ser_kind::ByRef(ser_kind::kBool)>() = it->second != 0;
        break;
      case ser_kind::kInt32:
        // "unique_id" arrives this way, as a signed value; the cast keeps its 32 bits.
        value->Set<ser_kind::kInt32>(static_cast<int32_t>(it->second));
        break;
      case ser_kind::ByRef(ser_kind::kInt32):
        *value->Get<ser_kind::ByRef(ser_kind::kInt32)>() = static_cast<int32_t>(it->second);
        break;
      case ser_kind::ByRef(ser_kind::kUInt32):
        *value->Get<ser_kind::ByRef(ser_kind::kUInt32)>() = it->second;
        break;
      case ser_kind::kUInt32:
        value->Set<ser_kind::kUInt32>(it->second);
        break;
      default:
        break;
    }
    return sOk;
  }
  // Records the object and hands it back to the base's field walk, which calls the slots of this
  // class again for each member. This recursion is what makes nested fields appear in events.
  result_t StoreObjectField(SerializationContext& context, const char* name, uint32_t, const void* object,
                            const MetaInfo* type, uint32_t kind) override {
    events.push_back({"object", name, 0, kind, object != nullptr ? "present" : "null"});
    // A null pointer has no fields to walk, so its single "null" event is all that is recorded.
    if (object == nullptr) return sOk;
    // The child context starts with default flags: strict, omitInitialized and positional of the
    // parent are not passed down. The tests that set these flags use records without nested
    // objects.
    SerializationContext child;
    child.parent = &context;
    child.type = type;
    uint32_t count = 0;
    return StoreObject(child, type, object, kind, &count);
  }
  result_t RestoreObjectField(SerializationContext& context, const char* name, uint32_t, void** object,
                              const MetaInfo** type, const MetaInfoField*, uint32_t kind) override {
    events.push_back({"restore object", name, 0, kind, ""});
    // Without a record there are no fields to walk. The medium keeps values by name, so no data
    // has to be skipped before the next field.
    if (*type == nullptr) return eMetaInfoNotFound;
    SerializationContext child;
    child.parent = &context;
    child.type = *type;
    uint32_t count = 0;
    return RestoreObject(child, *type, object, kind, &count);
  }
  // Records the array as a whole without visiting its items. It succeeds unconditionally, so a
  // refused array in a test was refused by the base.
  result_t StoreArray(SerializationContext&, const char* name, uint32_t code, const void*,
                      const MetaInfoField*) override {
    events.push_back({"array", name, code, 0, ""});
    return sOk;
  }
  result_t RestoreArray(SerializationContext&, const char* name, uint32_t code, void**, const MetaInfoField*) override {
    events.push_back({"restore array", name, code, 0, ""});
    return sOk;
  }
  // This answer makes the base take the member apart as if it had no custom value serializer, so
  // the other slots get to see it.
  result_t StoreCustomValue(SerializationContext&, const void*, const MetaInfoField*) override {
    return eNotImplemented;
  }
  result_t RestoreCustomValue(SerializationContext&, void**, const MetaInfoField*) override { return eNotImplemented; }
  result_t ReportError(SerializationContext&, const MetaInfo* type, const MetaInfoField* field,
                       result_t result) override {
    // Both names are checked because building a std::string from a null pointer is undefined. The
    // result is stored as unsigned, and a test casts it back to result_t to compare it.
    events.push_back({"error", field != nullptr && field->name != nullptr ? field->name : "",
                      static_cast<uint32_t>(result), 0, type != nullptr && type->name != nullptr ? type->name : ""});
    return sOk;
  }
};

class SerializerBaseTest : public ::testing::Test {
 protected:
  // Runs before a test builds its serializer, which matters because the constructor asks the
  // locator for the allocator and the tracer once and keeps what it gets.
  void SetUp() override {
    m_locator.Register(IAllocator::uuid, &m_alloc);
    m_locator.Register(ITracer::uuid, &m_tracer);
    m_provider.ServeAll();
    // A restore that starts without a type finds Triple through this entry.
    m_provider.Serve(Described<Triple>::info);
    g_opt_traits.constructs = g_opt_traits.destroys = 0;
    g_triple_traits.creates = g_triple_traits.destroys = 0;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  testing::LiveObjectBaseline m_live;
  testing::CountingAllocator m_alloc;
  testing::CapturingTracer m_tracer;
  serialization_test::FakeProvider m_provider;
  testing::FakeServiceLocator m_locator;
};

TEST_F(SerializerBaseTest, PointerBitsAndEnabledCompanionInTheirOrder) {
  // The two locals at the ends of the pointer chain are checked directly, which shows that a
  // restore writes through the existing pointers and does not replace them.
  uint32_t value = 77;
  WalkTarget target{&value, 1};
  WalkRecord record{&target};
  RecordingSerializer s(&m_locator, &m_provider);
  SerializationContext context;
  ASSERT_EQ(s.Store(context, &record, &Described<WalkRecord>::info), sOk);
  // 0x8000 first (to the WalkTarget), then the companion split, then 0x10
  // (to the value); the flag byte sits at the descriptor's size.
  const std::vector<Event> stored = {
      {"store", "unique_id", kUniqueIdTypeCode, ser_kind::kInt32, std::to_string(Described<WalkRecord>::serid)},
      {"store", "walk", tc::kUInt32, ser_kind::kUInt32, "77"},
      {"store", "walk_enabled", tc::kUInt32, ser_kind::kBool, "true"},
  };
  EXPECT_EQ(s.events, stored);

  s.events.clear();
  // The numbers differ from the stored 77 and true, so both writes become visible: value turns
  // from 77 into 5 and the flag from 1 into 0.
  s.values = {{"unique_id", Described<WalkRecord>::serid}, {"walk", 5}, {"walk_enabled", 0}};
  void* object = &record;
  const MetaInfo* type = &Described<WalkRecord>::info;
  SerializationContext restore_context;
  ASSERT_EQ(s.Restore(restore_context, &object, &type), sOk);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(target.enabled, 0);
  // The order is the same as on store, but the walked members now come as by-reference kinds,
  // while "unique_id" stays an owning one since it belongs to no member.
  const std::vector<Event> restored = {
      {"restore", "unique_id", kUniqueIdTypeCode, ser_kind::kInt32, ""},
      {"restore", "walk", tc::kUInt32, ser_kind::ByRef(ser_kind::kUInt32), ""},
      {"restore", "walk_enabled", tc::kUInt32, ser_kind::ByRef(ser_kind::kBool), ""},
  };
  EXPECT_EQ(s.events, restored);
}

TEST_F(SerializerBaseTest, InitializedCompanionOnStore) {
  RecordingSerializer s(&m_locator, &m_provider);
  struct Row {
    const char* why;
    uint8_t flag;
    uint8_t omit;
    std::vector<std::string> names;
  };
  // With omit set no flag is written, so the presence of "opt" itself is the only sign that the
  // value exists; in the last row nothing follows "unique_id".
  const Row rows[] = {
      {"absent value: only the flag", 0, 0, {"unique_id", "opt_initialized"}},
      {"present value: flag, then value", 1, 0, {"unique_id", "opt_initialized", "opt"}},
      {"flag not written when omitted", 1, 1, {"unique_id", "opt"}},
      {"absent and omitted: nothing", 0, 1, {"unique_id"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    s.events.clear();
    OptRecord record{{9, row.flag}};
    SerializationContext context;
    context.omitInitialized = row.omit;
    ASSERT_EQ(s.Store(context, &record, &Described<OptRecord>::info), sOk);
    std::vector<std::string> names;
    for (const Event& e : s.events) names.push_back(e.name);
    EXPECT_EQ(names, row.names);
  }
}

TEST_F(SerializerBaseTest, InitializedCompanionOnRestore) {
  struct Row {
    const char* why;
    uint8_t old_flag;
    uint8_t omit;
    int read_flag;  // -1: the flag is not scripted
    result_t value_result;
    uint8_t flag_after;
    uint32_t value_after;
    int constructs;
    int destroys;
    result_t answer;
  };
  // In the row "omitted and missing", Construct leaves 0xC0, the read answers eFileNotFound, and
  // the value is destroyed again: 0xDE, flag 0, success. In the last row the flag read was 1, so
  // the missing data is an error: eOutOfSpace becomes eInvalidSize, and the constructed value
  // stays with its flag set.
  const Row rows[] = {
      {"value appears: constructed, then read", 0, 0, 1, sOk, 1, 33, 1, 0, sOk},
      {"value goes: destroyed", 1, 0, 0, sOk, 0, 0xDE, 0, 1, sOk},
      {"stays absent", 0, 0, 0, sOk, 0, 9, 0, 0, sOk},
      {"stays present: read in place", 1, 0, 1, sOk, 1, 33, 0, 0, sOk},
      {"omitted: made present and read", 0, 1, -1, sOk, 1, 33, 1, 0, sOk},
      {"omitted and missing: undone", 0, 1, -1, eFileNotFound, 0, 0xDE, 1, 1, sOk},
      {"flag promised a value that is cut off", 0, 0, 1, eOutOfSpace, 1, 0xC0, 1, 0, eInvalidSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    g_opt_traits.constructs = g_opt_traits.destroys = 0;
    RecordingSerializer s(&m_locator, &m_provider);
    s.values = {{"unique_id", Described<OptRecord>::serid}, {"opt", 33}};
    // Left out for -1. With omitInitialized the flag is not read, and the row then depends on
    // "opt" alone.
    if (row.read_flag >= 0) s.values["opt_initialized"] = static_cast<uint32_t>(row.read_flag);
    if (row.value_result != sOk) s.failures["opt"] = row.value_result;
    OptRecord record{{9, row.old_flag}};
    void* object = &record;
    const MetaInfo* type = &Described<OptRecord>::info;
    SerializationContext context;
    context.omitInitialized = row.omit;
    // The recording medium is not positional: every forgivable result is
    // passed over, so the field's own answer shows in the flag.
    const result_t r = s.Restore(context, &object, &type);
    EXPECT_EQ(r, row.answer);
    EXPECT_EQ(record.opt.initialized, row.flag_after);
    EXPECT_EQ(record.opt.value, row.value_after);
    EXPECT_EQ(g_opt_traits.constructs, row.constructs);
    EXPECT_EQ(g_opt_traits.destroys, row.destroys);
  }
}

TEST_F(SerializerBaseTest, StrictAndTolerantRestore) {
  struct Row {
    const char* why;
    result_t failure;  // of field b
    bool strict;
    uint8_t positional;
    result_t answer;
    uint32_t c_after;  // 30 when the walk went on
  };
  // Each row fails b after a has become 10. A forgiven failure lets the walk reach c, which
  // becomes 30; a stopped walk leaves c at 3.
  const Row rows[] = {
      {"unknown type passed over", eMetaInfoNotFound, false, 0, sOk, 30},
      {"skipped member passed over", eMethodNotFound, false, 0, sOk, 30},
      {"missing value passed over", eFileNotFound, false, 0, sOk, 30},
      {"missing node passed over", ePathNotFound, false, 0, sOk, 30},
      {"not found passed over", eNotFound, false, 0, sOk, 30},
      {"strict stops at an unknown type", eMetaInfoNotFound, true, 0, eMetaInfoNotFound, 3},
      {"strict stops at a skipped member", eMethodNotFound, true, 0, eMethodNotFound, 3},
      {"other failures always stop", eInvalidSize, false, 0, eInvalidSize, 3},
      {"positional data not passed over stops", eMetaInfoNotFound, false, 1, eMetaInfoNotFound, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    RecordingSerializer s(&m_locator, &m_provider);
    s.values = {{"unique_id", Described<Triple>::serid}, {"a", 10}, {"c", 30}};
    s.failures["b"] = row.failure;
    Triple t{1, 2, 3};
    void* object = &t;
    const MetaInfo* type = &Described<Triple>::info;
    SerializationContext context;
    context.strict = row.strict ? 1 : 0;
    // The recording medium never sets passedOver. With positional set, even a forgivable result
    // must therefore stop the walk, since the next field could otherwise read the bytes of b.
    context.positional = row.positional;
    EXPECT_EQ(s.Restore(context, &object, &type), row.answer);
    EXPECT_EQ(t.a, 10u);
    EXPECT_EQ(t.b, 2u);  // a failing field keeps its value
    EXPECT_EQ(t.c, row.c_after);
    // A stopped walk is reported exactly once, for the field that stopped it and with the record
    // being walked; a forgiven failure is not reported at all.
    int errors = 0;
    for (const Event& e : s.events) {
      if (e.op != "error") continue;
      ++errors;
      EXPECT_EQ(e.name, "b");
      EXPECT_EQ(e.value, "Triple");
      EXPECT_EQ(static_cast<result_t>(e.code), row.failure);
    }
    EXPECT_EQ(errors, row.answer == sOk ? 0 : 1);
  }
}

TEST_F(SerializerBaseTest, MismatchedUniqueIdCreatesNothing) {
  RecordingSerializer s(&m_locator, &m_provider);
  // The data names MailSettings while the caller asks for a Triple. The ids are compared before
  // anything is created, which is why even the allocation count below must be 0.
  s.values = {{"unique_id", Described<MailSettings>::serid}};
  void* object = nullptr;
  const MetaInfo* type = &Described<Triple>::info;
  SerializationContext context;
  EXPECT_EQ(s.Restore(context, &object, &type), eNotMatched);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(m_alloc.allocs(), 0u);
  EXPECT_EQ(g_triple_traits.creates, 0);
}

TEST_F(SerializerBaseTest, RestoreWithoutTypeLooksTheIdUp) {
  RecordingSerializer s(&m_locator, &m_provider);
  s.values = {{"unique_id", Described<Triple>::serid}, {"a", 4}};
  void* object = nullptr;
  const MetaInfo* type = nullptr;
  SerializationContext context;
  ASSERT_EQ(s.Restore(context, &object, &type), sOk);
  EXPECT_EQ(type, &Described<Triple>::info);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(static_cast<Triple*>(object)->a, 4u);
  EXPECT_TRUE(m_alloc.owns(object));
  // After a successful restore the created object belongs to the caller. Giving back the block is
  // enough here, as a Triple has no destructor work.
  m_alloc.Free(object);

  // No record has this id, which is 305419896 in decimal, the form used in the trace. The lookup
  // fails before an object exists.
  s.values["unique_id"] = 0x12345678;
  object = nullptr;
  type = nullptr;
  SerializationContext unknown;
  EXPECT_EQ(s.Restore(unknown, &object, &type), eMetaInfoNotFound);
  EXPECT_EQ(object, nullptr);
  EXPECT_TRUE(
      m_tracer.Contains("SerializerBase::GetMetaInfo: result is zyn::eMetaInfoNotFound for object id - 305419896"));
}

TEST_F(SerializerBaseTest, FailingRestoreDestroysOnlyWhatItCreated) {
  RecordingSerializer s(&m_locator, &m_provider);
  s.values = {{"unique_id", Described<Triple>::serid}};
  // eInvalidSize is not among the results a tolerant restore forgives, so the walk stops at b in
  // both calls.
  s.failures["b"] = eInvalidSize;

  void* created = nullptr;
  const MetaInfo* type = &Described<Triple>::info;
  SerializationContext first;
  EXPECT_EQ(s.Restore(first, &created, &type), eInvalidSize);
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(g_triple_traits.creates, 1);
  EXPECT_EQ(g_triple_traits.destroys, 1);
  EXPECT_EQ(m_alloc.live_blocks(), 0u);

  // Same failure, but on an object the caller supplied. The pointer must come back unchanged, and
  // the destroy count stays at the 1 left by the first call.
  Triple mine{7, 8, 9};
  void* supplied = &mine;
  SerializationContext second;
  EXPECT_EQ(s.Restore(second, &supplied, &type), eInvalidSize);
  EXPECT_EQ(supplied, &mine);
  EXPECT_EQ(g_triple_traits.destroys, 1);  // the caller's object is left alone
}

TEST_F(SerializerBaseTest, NeedsAMetaInformationSource) {
  RecordingSerializer s(&m_locator, nullptr, false);
  Triple t{};
  SerializationContext context;
  EXPECT_EQ(s.Store(context, &t, &Described<Triple>::info), eNotInitialized);
  void* object = &t;
  const MetaInfo* type = &Described<Triple>::info;
  EXPECT_EQ(s.Restore(context, &object, &type), eNotInitialized);
  // The source is checked before "unique_id" is touched, so the medium sees nothing of either
  // call.
  EXPECT_TRUE(s.events.empty());

  // useRegistry without a registry in the locator is no source either.
  RecordingSerializer no_registry(&m_locator, nullptr, true);
  EXPECT_EQ(no_registry.Store(context, &t, &Described<Triple>::info), eNotInitialized);
}

// A registry face answering one record.
class FakeRegistryV1 final : public IMetaInfoRegistryV1 {
 public:
  // Counts references without ever deleting, because the object lives on the test's stack. The
  // count starts at 0 and must return there once the holders have let go.
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != IMetaInfoRegistryV1::uuid) return eNoInterface;
    // The pointer handed out carries a reference that the receiver has to release.
    AddRef();
    *out = this;
    return sOk;
  }
  result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept override {
    ++lookups;
    // The base does not pass this result on: a lookup that fails everywhere is answered with
    // eMetaInfoNotFound.
    if (serid != Described<Triple>::serid) return eNotFound;
    *out = &Described<Triple>::info;
    return sOk;
  }
  result_t RegisterMetaInfo(const MetaInfo*) noexcept override { return eNotImplemented; }
  result_t Register(types::serid_t, const MetaInfo*) noexcept override { return eNotImplemented; }
  uint32_t refs = 0;
  int lookups = 0;
};

TEST_F(SerializerBaseTest, LooksInTheProviderThenInTheRegistry) {
  FakeRegistryV1 registry;
  // Has to happen before the serializer is built, since the registry is looked up in the
  // constructor. The serializers below live in blocks of their own, so their references are gone
  // before refs is checked.
  m_locator.Register(IMetaInfoRegistryV1::uuid, &registry);
  serialization_test::FakeProvider empty_provider;
  {
    RecordingSerializer s(&m_locator, &empty_provider, true);
    const MetaInfo* found = nullptr;
    EXPECT_EQ(s.GetMetaInfo(Described<Triple>::serid, &found), sOk);
    EXPECT_EQ(found, &Described<Triple>::info);
    EXPECT_EQ(empty_provider.lookups(), 1u);
    EXPECT_EQ(registry.lookups, 1);

    empty_provider.Serve(Described<Triple>::info);
    EXPECT_EQ(s.GetMetaInfo(Described<Triple>::serid, &found), sOk);
    EXPECT_EQ(registry.lookups, 1);  // the provider answered first

    m_tracer.Clear();
    // Id 7 is unknown to both sources. The provider fails first and the registry is asked next,
    // which brings its lookups to 2; the check in the second block relies on that number.
    EXPECT_EQ(s.GetMetaInfo(7, &found), eMetaInfoNotFound);
    ASSERT_EQ(m_tracer.records().size(), 1u);
    EXPECT_EQ(m_tracer.records()[0].level, ITracer::tlWRN);
    EXPECT_EQ(m_tracer.records()[0].text,
              "SerializerBase::GetMetaInfo: result is zyn::eMetaInfoNotFound for object id - 7");
  }
  {
    RecordingSerializer without_registry(&m_locator, &empty_provider, false);
    const MetaInfo* found = nullptr;
    EXPECT_EQ(without_registry.GetMetaInfo(Described<MailSettings>::serid, &found), eMetaInfoNotFound);
    EXPECT_EQ(registry.lookups, 2);  // not asked without useRegistry
  }
  // Both serializers have ended by now, so once the locator drops the registry no reference may
  // remain.
  m_locator.Unregister(IMetaInfoRegistryV1::uuid);
  EXPECT_EQ(registry.refs, 0u);
}

// A transformator answering a scripted value with scripted output bytes.
class FakeTransformator final : public ISensitiveDataTransformator {
 public:
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return SingleInterfaceQueryInterface(this, iid, out);
  }
  result_t TransformOutgoing(const MetaInfoField* field, const range_t<const uint8_t>* input,
                             vector_t<uint8_t>* output) noexcept override {
    return Answer(field, input, output);
  }
  result_t TransformIncoming(const MetaInfoField* field, const range_t<const uint8_t>* input,
                             vector_t<uint8_t>* output) noexcept override {
    return Answer(field, input, output);
  }
  result_t answer = sOk;
  std::vector<uint8_t> produced;
  // Holds the input of the latest call only. After a store of Secret it still shows the bytes of
  // key, so pin did not come through here.
  std::vector<uint8_t> seen;
  uint32_t seen_flags = 0;
  uint32_t refs = 0;

 private:
  result_t Answer(const MetaInfoField* field, const range_t<const uint8_t>* input, vector_t<uint8_t>* output) {
    seen.assign(input->begin(), input->end());
    seen_flags = field->flags;
    // The output is filled only for sOk. For an answer of 1 it stays empty, and the serializer has
    // to fall back on the member's own bytes.
    if (answer == sOk) output->append(produced.data(), produced.data() + produced.size());
    return answer;
  }
};

TEST_F(SerializerBaseTest, SpecificDataGoesThroughTheTransformator) {
  struct Row {
    const char* why;
    result_t answer;
    result_t result;
    const char* stored;  // the key's bytes as handed to the medium
  };
  // Both 0 and 1 let the store go on, with the new or the original bytes. Another positive answer
  // becomes eUnexpected, a negative one is passed on, and in these two cases key never reaches the
  // medium.
  const Row rows[] = {
      {"0: the transformed bytes", sOk, sOk, "AA BB"},
      {"1: the member's own bytes", 1, sOk, "01 02 03"},
      {"another positive answer", 2, eUnexpected, ""},
      {"a failure", eAccessDenied, eAccessDenied, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    FakeTransformator transformator;
    transformator.answer = row.answer;
    transformator.produced = {0xAA, 0xBB};
    {
      // Kept in an inner block because the serializer holds a reference on the transformator; it
      // must be destroyed before refs is compared with 0.
      RecordingSerializer s(&m_locator, &m_provider, false, &transformator);
      Secret secret;
      const uint8_t key[] = {1, 2, 3};
      secret.key.append(key, key + 3);
      secret.pin = 4;
      SerializationContext context;
      EXPECT_EQ(s.Store(context, &secret, &Described<Secret>::info), row.result);
      EXPECT_EQ(serialization_test::ToHex(transformator.seen), "01 02 03");
      EXPECT_EQ(transformator.seen_flags & kSpecificData, 0u);  // the copy with the bit cleared
      // Stays empty when the walk stops before key is written, which is what the two failing rows
      // expect.
      std::string stored;
      for (const Event& e : s.events) {
        if (e.op == "store" && e.name == "key") stored = e.value;
      }
      EXPECT_EQ(stored, row.stored);
    }
    EXPECT_EQ(transformator.refs, 0u);
  }
}

TEST_F(SerializerBaseTest, SpecificDataRestoredThroughTheTransformator) {
  FakeTransformator transformator;
  transformator.produced = {0x5A};
  RecordingSerializer s(&m_locator, &m_provider, false, &transformator);
  s.values = {{"unique_id", Described<Secret>::serid}};
  // A restore runs the other way round: the medium delivers 07 08, the transformator receives them
  // and answers 5A, and only 5A ends up in the member.
  s.bytes["key"] = {7, 8};
  Secret secret;
  void* object = &secret;
  const MetaInfo* type = &Described<Secret>::info;
  SerializationContext context;
  ASSERT_EQ(s.Restore(context, &object, &type), sOk);
  EXPECT_EQ(serialization_test::ToHex(transformator.seen), "07 08");  // the bytes read
  EXPECT_NE(transformator.seen_flags & kSpecificData, 0u);            // the field record itself
  EXPECT_EQ(serialization_test::ToHex(secret.key.data(), secret.key.size()), "5A");
}

TEST_F(SerializerBaseTest, SpecificDataWithoutTransformatorIsTraced) {
  RecordingSerializer s(&m_locator, &m_provider);
  Secret secret;
  const uint8_t key[] = {1, 2};
  secret.key.append(key, key + 2);
  secret.pin = 5;
  SerializationContext context;
  ASSERT_EQ(s.Store(context, &secret, &Described<Secret>::info), sOk);
  const std::vector<std::string> lines = m_tracer.lines();
  // One line for each member: key could have been transformed but there is no transformator, and
  // pin has a type that is not supported. Neither stops the walk.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SerializerBase::StoreOneFieldImpl: serialize specific data without transformator");
  EXPECT_EQ(lines[1], "SerializerBase::StoreOneFieldImpl: serialize unsupported specific data type: 2147483648, 18");
  EXPECT_EQ(s.events[1].value, "01 02");  // written unchanged

  // Drops the two lines of the store, so that the count below covers the restore alone.
  m_tracer.Clear();
  s.values = {{"unique_id", Described<Secret>::serid}, {"pin", 6}};
  s.bytes["key"] = {3};
  Secret back;
  void* object = &back;
  const MetaInfo* type = &Described<Secret>::info;
  SerializationContext restore;
  ASSERT_EQ(s.Restore(restore, &object, &type), sOk);
  EXPECT_EQ(serialization_test::ToHex(back.key.data(), back.key.size()), "03");
  EXPECT_EQ(back.pin, 6u);
  const std::vector<std::string> restore_lines = m_tracer.lines();
  ASSERT_EQ(restore_lines.size(), 2u);
  EXPECT_EQ(restore_lines[0],
            "SerializerBase::RestoreBasicValueField: deserialize specific data without transformator");
  EXPECT_EQ(restore_lines[1],
            "SerializerBase::RestoreBasicValueField: deserialize unsupported specific data type: 2147483648, 18");
}

TEST_F(SerializerBaseTest, UnserializableCodes) {
  RecordingSerializer s(&m_locator, &m_provider);
  Odd odd{1, 2, 3, {}};
  SerializationContext context;
  // Code 69 is skipped; code 9 has no value kind and stops the walk.
  EXPECT_EQ(s.Store(context, &odd, &Described<Odd>::info), eInvalidType);
  // The three events are "unique_id", "before" and the error. Code 69 leaves no trace, as a
  // skipped field counts as success and is not reported.
  ASSERT_EQ(s.events.size(), 3u);
  EXPECT_EQ(s.events[1].name, "before");
  EXPECT_EQ(s.events[2], (Event{"error", "invalid", static_cast<uint32_t>(eInvalidType), 0, "Odd"}));

  // An array without an accessor cannot be stored.
  static constexpr MetaInfoField kNoAccessor[] = {
      ZYN_META_FIELD(Odd, no_accessor, tc::kUInt32, kVariableArray),
      ZYN_META_END,
  };
  // A record with this single field, since the walk of Odd ends before reaching the array. It and
  // its table are static because a constexpr record can point only at objects with static storage.
  static constexpr MetaInfo kArrayOnly{0x5B0000FFu, "ArrayOnly", sizeof(Odd), kNoAccessor, &meta::kTypeTraits<Odd>};
  SerializationContext array_context;
  EXPECT_EQ(s.Store(array_context, &odd, &kArrayOnly), eInvalidType);
}

TEST_F(SerializerBaseTest, VariantMembers) {
  RecordingSerializer s(&m_locator, &m_provider);
  struct Row {
    const char* why;
    uint32_t kind;
    result_t result;
    size_t events;  // after "unique_id"
  };
  // A refused kind must leave no "value_type" behind, so the check comes before the companion is
  // written. Empty and nothing have no content, and their kind alone is enough.
  const Row rows[] = {
      {"kind 0: only the _type companion", ser_kind::kEmpty, sOk, 1},
      {"kind 1: only the _type companion", ser_kind::kNothing, sOk, 1},
      {"a value: _type, then the value", ser_kind::kUInt32, sOk, 2},
      {"an interface pointer is refused", ser_kind::kObject, eNotSupported, 0},
      {"a byte range is refused", ser_kind::kByteRange, eNotSupported, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    s.events.clear();
    // A new record starts with kind 0, so the first row needs no setup.
    VariantRecord record;
    if (row.kind == ser_kind::kUInt32) record.value.Set<ser_kind::kUInt32>(12);
    if (row.kind == ser_kind::kNothing) {
      ASSERT_EQ(record.value.SetDefault(ser_kind::kNothing), sOk);
    }
    if (row.kind == ser_kind::kObject) record.value.Set<ser_kind::kObject>(nullptr);
    if (row.kind == ser_kind::kByteRange) record.value.Set<ser_kind::kByteRange>(ByteRange());
    SerializationContext context;
    EXPECT_EQ(s.Store(context, &record, &Described<VariantRecord>::info), row.result);
    size_t value_events = 0;
    for (const Event& e : s.events) {
      // Counts stores only; the "error" event of a refused kind must not make it look as if
      // something had been written.
      if (e.op == "store" && e.name != "unique_id") ++value_events;
    }
    EXPECT_EQ(value_events, row.events);
    if (row.events >= 1) {
      EXPECT_EQ(s.events[1].name, "value_type");
      EXPECT_EQ(s.events[1].value, std::to_string(row.kind));
    }
  }

  // Restoring: the kind read decides the value.
  struct RestoreRow {
    const char* why;
    uint32_t kind;
    result_t result;
    uint32_t kind_after;
  };
  // A kind that cannot be used leaves the member as it was, which shows as the string kind set
  // before the restore. Kind 0 is usable and does replace the old string.
  const RestoreRow restore_rows[] = {
      {"a 32-bit value", ser_kind::kUInt32, sOk, ser_kind::kUInt32},
      {"kind 0 empties the member", ser_kind::kEmpty, sOk, ser_kind::kEmpty},
      {"an interface pointer is refused", ser_kind::kObject, eNotSupported, ser_kind::kString},
      {"a byte range has no default", ser_kind::kByteRange, eUnexpected, ser_kind::kString},
      {"a by-reference kind is unusable", ser_kind::ByRef(ser_kind::kUInt32), eUnexpected, ser_kind::kString},
      {"an unknown number is unusable", 0x777, eUnexpected, ser_kind::kString},
  };
  for (const RestoreRow& row : restore_rows) {
    SCOPED_TRACE(row.why);
    RecordingSerializer r(&m_locator, &m_provider);
    r.values = {{"unique_id", Described<VariantRecord>::serid}, {"value_type", row.kind}, {"value", 99}};
    VariantRecord record;
    record.value.Set<ser_kind::kString>(string_t(u8"old"));
    void* object = &record;
    const MetaInfo* type = &Described<VariantRecord>::info;
    SerializationContext context;
    // Rules out that a failing member is passed over, so the answer of the call is the member's
    // own result.
    context.strict = 1;
    EXPECT_EQ(r.Restore(context, &object, &type), row.result);
    EXPECT_EQ(record.value.kind(), row.kind_after);
    if (row.kind_after == ser_kind::kUInt32) {
      EXPECT_EQ(record.value.Get<ser_kind::kUInt32>(), 99u);
    }
  }
}

TEST_F(SerializerBaseTest, FindsTheKeyFieldThroughTheBasePart) {
  RecordingSerializer s(&m_locator, &m_provider);
  // The key bit is on a field of Keyed itself, so the search ends there without entering Triple.
  // Triple has neither a key nor a base part, and its search ends with null, as does that of a
  // null record.
  const MetaInfoField* key = s.FindKeyField(&Described<Keyed>::info);
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key->name, "id");
  EXPECT_EQ(s.FindKeyField(&Described<Triple>::info), nullptr);
  EXPECT_EQ(s.FindKeyField(nullptr), nullptr);
}

TEST_F(SerializerBaseTest, BasePartIsWrittenAsANestedObjectFirst) {
  RecordingSerializer s(&m_locator, &m_provider);
  Keyed keyed;
  keyed.a = 1;
  keyed.b = 2;
  keyed.c = 3;
  keyed.id = 4;
  SerializationContext context;
  ASSERT_EQ(s.Store(context, &keyed, &Described<Keyed>::info), sOk);
  std::vector<std::string> names;
  for (const Event& e : s.events) names.push_back(e.name);
  // The base part adds no name of its own: its fields appear directly between "unique_id" and
  // "id", so it does not go through StoreObjectField, which would have recorded an event.
  EXPECT_EQ(names, (std::vector<std::string>{"unique_id", "a", "b", "c", "id"}));
}

}  // namespace
}  // namespace zyn
