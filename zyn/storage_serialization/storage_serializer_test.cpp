/*
 * Stores small described records into an in-memory node tree, compares the tree's text dump or
 * single values with literals, and reads the tree back into objects. The record tables at the top
 * tell the serializer which fields a type has; a fixed-list provider resolves type ids to those
 * records. The fixture builds the serializer through its factory, and its Store and Restore
 * helpers wrap the two calls and keep the last error chain for a test to inspect. Allocator,
 * tracer and locator are test doubles that must outlive the serializer and its error records.
 * Object ids, field order and names are part of the expected text, so a change to a table also
 * changes the literals.
 */
#include "zyn/storage_serialization/storage_serializer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/meta/accessors.h"
#include "zyn/meta/record.h"
#include "zyn/net/ip_address.h"
#include "zyn/storage_serialization/testing/memory_storage.h"

// Test records: a plain item, a keyed item, an embedded structure, a small
// hierarchy for holders, an unrelated type, and one record using every form
// the storage layout knows.
struct Plain {
  uint32_t v = 0;
};
// An item whose `key` becomes the name of its child node instead of a value inside it. Two items
// with equal keys therefore cannot sit in one array.
struct Keyed {
  zyn::wstring_t key;
  uint32_t value = 0;
};
struct Inner {
  uint32_t a = 0;
  zyn::string_t text;
};
struct Animal {
  uint32_t legs = 0;
};
// Base fields are written into the same node as the derived ones, so a Dog leaves "legs" and
// "bark" side by side under one "unique_id".
struct Dog : Animal {
  uint32_t bark = 0;
};
// Shares no base with Animal or Plain, which makes its id the wrong one to find in a child meant
// for either of them.
struct Rock {
  uint32_t weight = 0;
};
// One member per storage form: four basic values, an embedded object, arrays of values, of objects
// and of keyed objects, a non-owning pointer, an owning holder, and an address that is stored as
// text.
struct Outer {
  uint32_t count = 0;
  bool flag = false;
  float ratio = 0;
  zyn::string_t name;
  Inner inner;
  zyn::vector_t<uint32_t> numbers;
  zyn::vector_t<Plain> plains;
  zyn::vector_t<Keyed> keyed;
  // Does not own its object: whoever assigns it, or restores into it, must free the object by
  // hand.
  zyn::anyptr_t pointer;
  zyn::PolymorphicHolder pet;  // an Animal or a type derived from it
  zyn::ipv4_t address;
};
// A record whose field passes a storage argument.
struct Tagged {
  uint32_t value = 0;
};
// Items may be of different types, since each anyptr_t carries its own type id.
struct PointerList {
  zyn::vector_t<zyn::anyptr_t> items;
};
// Variant members that may hold objects, and an optional value.
struct Optional32 {
  uint32_t value = 0;
  // Tells whether `value` is present; 0 means absent. It sits directly after the 4 bytes of
  // `value`, and kRetriesExtension holds that same number.
  uint8_t initialized = 0;
};
struct Variants {
  zyn::SerValue first;
  zyn::SerValue second;
  Optional32 retries;
};

// The ids reach the stored data as "unique_id" and show up in the expected dumps as hex without a
// leading zero: 0x0A11CE01 is printed as 0xa11ce01. They must stay distinct, because a stored id
// alone can select the type to create.
ZYN_DECLARE_RECORD(Plain, 0x0A11CE01u);
ZYN_DECLARE_RECORD(Keyed, 0x0A11CE02u);
ZYN_DECLARE_RECORD(Inner, 0x0A11CE03u);
ZYN_DECLARE_RECORD(Animal, 0x0A11CE04u);
ZYN_DECLARE_RECORD(Dog, 0x0A11CE05u);
ZYN_DECLARE_RECORD(Rock, 0x0A11CE06u);
ZYN_DECLARE_RECORD(Outer, 0x0A11CE07u);
ZYN_DECLARE_RECORD(Tagged, 0x0A11CE08u);
ZYN_DECLARE_RECORD(PointerList, 0x0A11CE09u);
ZYN_DECLARE_RECORD(Variants, 0x0A11CE0Au);

namespace {

using zyn::MetaInfoField;
using zyn::meta::Described;
namespace tc = zyn::type_code;
namespace ff = zyn::field_flags;

// Accessors give the serializer access to a vector member. For object items they also take the
// address of the item's record; plain numbers have none, and anyptr_t items name their type
// themselves.
constexpr zyn::meta::VectorAccessor<uint32_t> kNumbersAccessor{};
constexpr zyn::meta::VectorAccessor<Plain> kPlainsAccessor{&Described<Plain>::record};
constexpr zyn::meta::VectorAccessor<Keyed> kKeyedAccessor{&Described<Keyed>::record};
constexpr zyn::meta::VectorAccessor<zyn::anyptr_t> kPointersAccessor{};

constexpr MetaInfoField kPlainFields[] = {ZYN_META_FIELD(Plain, v, tc::kUInt32, 0), ZYN_META_END};
// The kKey flag makes `key` the child's name on storing and has it filled from that name on
// reading, so no "key" value appears in the node.
constexpr MetaInfoField kKeyedFields[] = {
    ZYN_META_FIELD(Keyed, key, tc::kWString, ff::kKey),
    ZYN_META_FIELD(Keyed, value, tc::kUInt32, 0),
    ZYN_META_END,
};
constexpr MetaInfoField kInnerFields[] = {
    ZYN_META_FIELD(Inner, a, tc::kUInt32, 0),
    ZYN_META_FIELD(Inner, text, tc::kString, 0),
    ZYN_META_END,
};
constexpr MetaInfoField kAnimalFields[] = {ZYN_META_FIELD(Animal, legs, tc::kUInt32, 0), ZYN_META_END};
// The base entry stands first, which is why "legs" precedes "bark" in the dumps.
constexpr MetaInfoField kDogFields[] = {
    ZYN_META_BASE(Dog, Animal),
    ZYN_META_FIELD(Dog, bark, tc::kUInt32, 0),
    ZYN_META_END,
};
constexpr MetaInfoField kRockFields[] = {ZYN_META_FIELD(Rock, weight, tc::kUInt32, 0), ZYN_META_END};
// The order of entries is the order in which values and children are written, and kOuterDump
// relies on it. It also decides which failure is met first when a node has several faults.
constexpr MetaInfoField kOuterFields[] = {
    ZYN_META_FIELD(Outer, count, tc::kUInt32, 0),
    ZYN_META_FIELD(Outer, flag, tc::kBool, 0),
    ZYN_META_FIELD(Outer, ratio, tc::kFloat, 0),
    ZYN_META_FIELD(Outer, name, tc::kString, 0),
    ZYN_META_EMBEDDED(Outer, inner, Inner),
    ZYN_META_FIELD(Outer, numbers, tc::kUInt32, ff::kVariableArray, &kNumbersAccessor),
    ZYN_META_FIELD(Outer, plains, Described<Plain>::serid, ff::kVariableArray | zyn::composition::kEmbedded,
                   &kPlainsAccessor),
    ZYN_META_FIELD(Outer, keyed, Described<Keyed>::serid, ff::kVariableArray | zyn::composition::kEmbedded,
                   &kKeyedAccessor),
    ZYN_META_FIELD(Outer, pointer, Described<Plain>::serid, zyn::composition::kAnyPtr),
    ZYN_META_FIELD(Outer, pet, Described<Animal>::serid, zyn::composition::kHolder),
    ZYN_META_EMBEDDED(Outer, address, zyn::ipv4_t),
    ZYN_META_END,
};
// Spelled out without the macro so that the entry can carry 0x1234, the argument that
// StorageArgumentReachesTheStorage expects the storage to receive along with "value".
constexpr MetaInfoField kTaggedFields[] = {
    {tc::kUInt32, "value", 0, 0, 4, nullptr, 0x1234, nullptr, 0},
    ZYN_META_END,
};
// sizeof(uint32_t) is 4, which is also the offset of `initialized` within Optional32. Reordering
// or widening the members of that struct means revisiting this entry.
constexpr zyn::MetaInfoFieldExt kRetriesExtension{2,       ff::kInitialized, sizeof(uint32_t),
                                                  nullptr, nullptr,          &zyn::meta::kTypeTraits<uint32_t>};
// `first` and `second` are both variants in one record, so their held objects need differently
// named children: "value" for the first and "second_value" for the second.
constexpr MetaInfoField kVariantsFields[] = {
    ZYN_META_FIELD(Variants, first, tc::kVariant, 0),
    ZYN_META_FIELD(Variants, second, tc::kVariant, 0),
    ZYN_META_FIELD(Variants, retries, tc::kUInt32, ff::kExtended | ff::kInitialized, &kRetriesExtension),
    ZYN_META_END,
};
constexpr MetaInfoField kPointerListFields[] = {
    ZYN_META_FIELD(PointerList, items, 1, ff::kVariableArray | zyn::composition::kAnyPtr, &kPointersAccessor),
    ZYN_META_END,
};

}  // namespace

// The quoted names are what error descriptions print before the field, as in "Outer::inner ->
// Inner::a: Value not found", so renaming one breaks the expected texts.
ZYN_DEFINE_RECORD(Plain, "Plain", kPlainFields);
ZYN_DEFINE_RECORD(Keyed, "Keyed", kKeyedFields);
ZYN_DEFINE_RECORD(Inner, "Inner", kInnerFields);
ZYN_DEFINE_RECORD(Animal, "Animal", kAnimalFields);
ZYN_DEFINE_RECORD(Dog, "Dog", kDogFields);
ZYN_DEFINE_RECORD(Rock, "Rock", kRockFields);
ZYN_DEFINE_RECORD(Outer, "Outer", kOuterFields);
ZYN_DEFINE_RECORD(Tagged, "Tagged", kTaggedFields);
ZYN_DEFINE_RECORD(PointerList, "PointerList", kPointerListFields);
ZYN_DEFINE_RECORD(Variants, "Variants", kVariantsFields);

namespace {

using zyn::objptr_t;
using zyn::result_t;
using zyn::testing::MemoryStorage;
using Flags = uint32_t;
constexpr Flags kOmitUniqueId = zyn::storage_flags::kOmitUniqueId;
constexpr Flags kStrict = zyn::storage_flags::kStrict;

// Key conversion follows the process locale.
const bool kLocaleSet = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;

// A meta-information provider over a fixed list of records.
class TableProvider final : public zyn::ObjectImpl<zyn::IMetaInfoRegistry> {
 public:
  // Keeps the record pointers without copying the records, which is fine for the static
  // Described<T> records handed in by the fixture.
  explicit TableProvider(std::vector<const zyn::MetaInfo*> records) : m_records(std::move(records)) {}
  result_t EnumerateMetaInfo(zyn::vector_t<uint32_t>*) noexcept override { return zyn::eNotImplemented; }
  // Linear search by id; the first match wins if an id is listed twice. An unknown id leaves *out
  // unset and answers eNotFound, which callers of the serializer see as eMetaInfoNotFound.
  result_t GetMetaInfo(zyn::types::serid_t serid, const zyn::MetaInfo** out) noexcept override {
    for (const zyn::MetaInfo* r : m_records) {
      if (r->serid == serid) {
        *out = r;
        return zyn::sOk;
      }
    }
    return zyn::eNotFound;
  }
  result_t RegisterMetaInfo(const zyn::MetaInfo*) noexcept override { return zyn::eNotImplemented; }
  result_t UnregisterMetaInfo(zyn::types::serid_t) noexcept override { return zyn::eNotImplemented; }

 private:
  // Private, so an instance cannot live on the stack; it has to be created with new and go away
  // through its reference count.
  ~TableProvider() override = default;
  std::vector<const zyn::MetaInfo*> m_records;
};

// Gives the one MetaInfo address of a type, so tests can check a restored type by comparing
// pointers.
template <typename T>
const zyn::MetaInfo* Info() {
  return &Described<T>::info;
}

// Casts each UTF-16 unit to char, which keeps ASCII intact and mangles anything above it. That is
// enough for the error descriptions compared here.
std::string Narrow(const zyn::wstring_t& w) {
  std::string s;
  for (char16_t c : w.view()) s += static_cast<char>(c);
  return s;
}

// Turns a whole error chain into one line, outermost field first and joined with " -> ". A null
// chain gives "(no errors)", so it can be streamed into a failure message even when nothing was
// recorded.
std::string Describe(zyn::IErrorInfo* errors) {
  if (errors == nullptr) return "(no errors)";
  zyn::wstring_t text;
  EXPECT_EQ(errors->GetDescription(&text), 0);
  return Narrow(text);
}

class StorageSerializerTest : public ::testing::Test {
 protected:
  // Services are registered before the factory is created, since the factory and the serializers
  // it makes work with this locator. An ASSERT that fails here stops the test body from running
  // with null members.
  void SetUp() override {
    ASSERT_TRUE(kLocaleSet);
    m_locator.Register(zyn::IAllocator::uuid, &m_alloc);
    m_locator.Register(zyn::ITracer::uuid, &m_tracer);
    // Types that are looked up by id must be in this list, including nested ones such as
    // zyn::ipv4_t. Leaving one out shows up as eMetaInfoNotFound in the tests that store it.
    m_provider.attach(
        new TableProvider({Info<Plain>(), Info<Keyed>(), Info<Inner>(), Info<Animal>(), Info<Dog>(), Info<Rock>(),
                           Info<Outer>(), Info<Tagged>(), Info<PointerList>(), Info<zyn::ipv4_t>(), Info<Variants>()}));
    // attach takes the raw pointer over as it is; this call supplies the reference that m_provider
    // gives back when it is destroyed.
    m_provider->AddRef();
    ASSERT_EQ(zyn::CreateObject(&zyn::GetStorageSerializerFactoryObjectFactory, &m_locator,
                                zyn::kStorageSerializerFactoryClassId, m_factory),
              0);
    // useRegistry is false, so the provider's table is the sole source of types and an id outside
    // it, such as 0x0BADBEEF, is certain to be unknown.
    ASSERT_EQ(m_factory->CreateSerializer(m_provider.get(), false, m_serializer.Ref()), 0);
    // The second interface of the same object, not another serializer: calls through m_plain and
    // m_serializer share provider, allocator and tracer.
    ASSERT_EQ(m_serializer->QueryInterface(zyn::IStorageSerializer::uuid, m_plain.VoidRef()), 0);
  }

  // Stores `object` into a fresh node with `flags`; the node is returned.
  template <typename T>
  objptr_t<MemoryStorage> Store(const T& object, Flags flags = 0, result_t expected = 0) {
    objptr_t<MemoryStorage> node = MemoryStorage::Create();
    // anyptr_t takes a non-const pointer, hence the cast. No owner is given, so the reference
    // leaves the object's lifetime to the caller.
    zyn::anyptr_t ref(const_cast<T*>(&object), Info<T>());
    objptr_t<zyn::IErrorInfo> errors;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. With a non-zero `expected` the node is still returned, possibly
    // partly written.
    EXPECT_EQ(m_serializer->Serialize(&ref, node.get(), flags, errors.Ref()), expected) << Describe(errors.get());
    // Replaces the chain of the previous call, so after a success m_lastErrors is null.
    m_lastErrors = errors;
    return node;
  }

  template <typename T>
  result_t Restore(MemoryStorage* node, T& object, Flags flags = 0) {
    // Names both object and record: the object is restored in place, and a node with a different
    // stored id is refused with eNotMatched.
    zyn::anyptr_t ref(&object, Info<T>());
    objptr_t<zyn::IErrorInfo> errors;
    // The result is handed back unchecked, unlike in Store; a test has to compare it itself.
    const result_t r = m_serializer->Deserialize(&ref, node, flags, errors.Ref());
    m_lastErrors = errors;
    return r;
  }

  // Fills each member of Outer except `pointer`, which stays null so that its empty child is
  // covered too. kOuterDump is the exact text of this object, so the two must change together.
  Outer MakeOuter() {
    Outer o;
    o.count = 7;
    o.flag = true;
    o.ratio = 0.1f;
    o.name = zyn::string_t(u8"outer");
    o.inner.a = 5;
    o.inner.text = zyn::string_t(u8"in");
    o.numbers.emplace_back(10u);
    o.numbers.emplace_back(11u);
    o.plains.emplace_back(Plain{1});
    Keyed k1;
    k1.key = zyn::wstring_t(u"alpha");
    k1.value = 1;
    Keyed k2;
    k2.key = zyn::wstring_t(u"beta");
    k2.value = 2;
    o.keyed.emplace_back(k1);
    o.keyed.emplace_back(k2);
    // Made with the fixture's allocator and handed to the holder with that same allocator as
    // owner; the holder then destroys and frees it. The holder's field is declared for Animal, so
    // this also covers a derived type.
    auto* dog = static_cast<Dog*>(Info<Dog>()->traits->Create(nullptr, &m_alloc));
    dog->legs = 4;
    dog->bark = 2;
    o.pet.Assign(dog, Info<Dog>(), &m_alloc);
    o.address.address = 0x01020304;
    return o;
  }

  // Destroyed last: declared first.
  zyn::testing::LiveObjectBaseline m_live;
  // The doubles are declared before the interface pointers below. Members are destroyed in reverse
  // order, so the serializer and the error records are released while their allocator and locator
  // still exist.
  zyn::testing::CountingAllocator m_alloc;
  zyn::testing::CapturingTracer m_tracer;
  zyn::testing::FakeServiceLocator m_locator;
  objptr_t<zyn::IMetaInfoRegistry> m_provider;
  objptr_t<zyn::IStorageSerializerFactory> m_factory;
  objptr_t<zyn::IStorageSerializer2> m_serializer;
  objptr_t<zyn::IStorageSerializer> m_plain;
  // Error records are blocks of m_alloc. A test that compares live_blocks() has to reset this
  // first, or the records count as a leak.
  objptr_t<zyn::IErrorInfo> m_lastErrors;
};

// Compared as a whole, so an extra, missing or reordered line fails. Worth noting are "ratio",
// widened to a double; "keyed", whose children carry the key as their name; "pointer", an empty
// child for null; and "pet", which bears Dog's id 0xa11ce05 rather than Animal's.
constexpr char kOuterDump[] =
    "unique_id = i32 0xa11ce07\n"
    "count = u32 0x7\n"
    "flag = bool 1\n"
    "ratio = f64 0.10000000149011612\n"
    "name = str \"outer\"\n"
    "inner {\n"
    "  unique_id = i32 0xa11ce03\n"
    "  a = u32 0x5\n"
    "  text = str \"in\"\n"
    "}\n"
    "numbers {\n"
    "  0000 = u32 0xa\n"
    "  0001 = u32 0xb\n"
    "}\n"
    "plains {\n"
    "  0000 {\n"
    "    unique_id = i32 0xa11ce01\n"
    "    v = u32 0x1\n"
    "  }\n"
    "}\n"
    "keyed {\n"
    "  alpha {\n"
    "    unique_id = i32 0xa11ce02\n"
    "    value = u32 0x1\n"
    "  }\n"
    "  beta {\n"
    "    unique_id = i32 0xa11ce02\n"
    "    value = u32 0x2\n"
    "  }\n"
    "}\n"
    "pointer {\n"
    "}\n"
    "pet {\n"
    "  unique_id = i32 0xa11ce05\n"
    "  legs = u32 0x4\n"
    "  bark = u32 0x2\n"
    "}\n"
    "address {\n"
    "  unique_id = i32 0x58e5a230\n"
    "  value = str \"1.2.3.4\"\n"
    "}\n";

TEST_F(StorageSerializerTest, LayoutOfEveryFieldForm) {
  const Outer o = MakeOuter();
  objptr_t<MemoryStorage> node = Store(o);
  EXPECT_EQ(node->Dump(), kOuterDump);
}

// Reads into a default Outer, so each checked value has to come from the node. The final dump
// comparison also covers what the single checks skip, such as numbers[0] and the dog's legs.
TEST_F(StorageSerializerTest, RoundTripRestoresEveryField) {
  const Outer o = MakeOuter();
  objptr_t<MemoryStorage> node = Store(o);
  Outer back;
  ASSERT_EQ(Restore(node.get(), back), 0) << Describe(m_lastErrors.get());
  EXPECT_EQ(back.count, 7u);
  EXPECT_TRUE(back.flag);
  EXPECT_EQ(back.ratio, 0.1f);  // the same float again
  EXPECT_EQ(back.name.view(), u8"outer");
  EXPECT_EQ(back.inner.a, 5u);
  EXPECT_EQ(back.inner.text.view(), u8"in");
  ASSERT_EQ(back.numbers.size(), 2u);
  EXPECT_EQ(back.numbers[1], 11u);
  ASSERT_EQ(back.plains.size(), 1u);
  EXPECT_EQ(back.plains[0].v, 1u);
  ASSERT_EQ(back.keyed.size(), 2u);
  EXPECT_EQ(back.keyed[0].key.view(), u"alpha");  // set from the child's name
  EXPECT_EQ(back.keyed[1].key.view(), u"beta");
  EXPECT_EQ(back.keyed[1].value, 2u);
  EXPECT_EQ(back.pointer.object(), nullptr);
  ASSERT_NE(back.pet.object(), nullptr);
  // The field is declared for Animal; the Dog record can only have been chosen by the "unique_id"
  // stored in the child.
  EXPECT_EQ(back.pet.type(), Info<Dog>());
  EXPECT_EQ(static_cast<Dog*>(back.pet.object())->bark, 2u);
  EXPECT_EQ(back.address.address, 0x01020304u);
  // Storing what was read gives the same layout.
  EXPECT_EQ(Store(back)->Dump(), kOuterDump);
}

TEST_F(StorageSerializerTest, ArrayItemNamesHaveAtLeastFourDigits) {
  Outer o;
  // 12346 items give a last index of 12345, which passes the four-digit range. Index 7 is padded
  // to "0007", 9999 still fits in four digits, and 12345 takes five without being cut.
  o.numbers.resize(12346);
  o.numbers[7] = 77;
  o.numbers[12345] = 12345;
  objptr_t<MemoryStorage> node = Store(o);
  MemoryStorage* numbers = node->FindChild("numbers");
  ASSERT_NE(numbers, nullptr);
  uint32_t count = 0;
  ASSERT_EQ(numbers->GetValueCount(&count), 0);
  // The count would come out smaller if two indexes produced the same name, since the later value
  // would replace the earlier one.
  EXPECT_EQ(count, 12346u);
  ASSERT_NE(numbers->FindValue("0007"), nullptr);
  EXPECT_EQ(numbers->FindValue("0007")->Get<zyn::ser_kind::kUInt32>(), 77u);
  ASSERT_NE(numbers->FindValue("12345"), nullptr);
  EXPECT_EQ(numbers->FindValue("12345")->Get<zyn::ser_kind::kUInt32>(), 12345u);
  EXPECT_NE(numbers->FindValue("9999"), nullptr);
}

// Stores twice into one node, first with 5 numbers, 3 plains and 2 keyed items, then with 1 of
// each. Leftovers of the first pass would be read back as extra items.
TEST_F(StorageSerializerTest, StoringAgainWithFewerItemsKeepsNoneOfTheOld) {
  Outer o = MakeOuter();
  o.numbers.resize(5);
  o.plains.resize(3);
  objptr_t<MemoryStorage> node = MemoryStorage::Create();
  // Refers to `o` itself, so the second Serialize sees the shortened arrays without a new
  // reference.
  zyn::anyptr_t ref(&o, Info<Outer>());
  ASSERT_EQ(m_serializer->Serialize(&ref, node.get(), 0, nullptr), 0);
  o.numbers.resize(1);
  o.plains.resize(1);
  o.keyed.resize(1);
  ASSERT_EQ(m_serializer->Serialize(&ref, node.get(), 0, nullptr), 0);
  uint32_t n = 0;
  ASSERT_EQ(node->FindChild("numbers")->GetValueCount(&n), 0);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(node->FindChild("plains")->GetChildCount(&n), 0);
  EXPECT_EQ(n, 1u);
  ASSERT_EQ(node->FindChild("keyed")->GetChildCount(&n), 0);
  EXPECT_EQ(n, 1u);
  // Keyed leftovers are not overwritten by position: "beta" would survive if storing replaced just
  // the names it writes.
  EXPECT_EQ(node->FindChild("keyed")->FindChild("beta"), nullptr);
}

TEST_F(StorageSerializerTest, EmptyArrayLeavesEmptyNodeAndReadingKeepsTheArray) {
  Outer o;
  objptr_t<MemoryStorage> node = Store(o);
  EXPECT_EQ(node->FindChild("numbers")->Dump(), "");
  Outer back;
  // A marker item: if reading an empty or missing array node cleared the vector, the size would
  // drop from 1 to 0.
  back.numbers.emplace_back(3u);
  ASSERT_EQ(Restore(node.get(), back), 0);
  ASSERT_EQ(back.numbers.size(), 1u);  // an empty array node reads nothing
  EXPECT_EQ(node->RemoveChild("numbers"), 0);
  ASSERT_EQ(Restore(node.get(), back), 0);  // a missing one too, when not strict
  EXPECT_EQ(back.numbers.size(), 1u);
  // A missing node answers ePathNotFound, while a missing value answers eFileNotFound; the strict
  // tests depend on this difference.
  EXPECT_EQ(Restore(node.get(), back, kStrict), zyn::ePathNotFound);
  EXPECT_EQ(Describe(m_lastErrors.get()), "Outer::numbers: Node not found");
}

// Replaces the child `name` of `node` by one holding only the "unique_id"
// of `serid`.
void ReplaceByBareChild(MemoryStorage* node, const char* name, uint32_t serid) {
  // ASSERT leaves this helper but not the calling test, which goes on with the node as it then is.
  ASSERT_EQ(node->RemoveChild(name), 0);
  objptr_t<zyn::storage::IDataStorage> bare;
  ASSERT_EQ(node->CreateChild(name, bare.Ref()), 0);
  zyn::SerValue id;
  // The id is unsigned and stored as a signed 32-bit value with the same bits. It has to be there
  // so that the type check passes and the failure under test comes from the missing fields.
  id.Set<zyn::ser_kind::kInt32>(static_cast<int32_t>(serid));
  ASSERT_EQ(bare->SetValue("unique_id", &id, 0), 0);
}

TEST_F(StorageSerializerTest, MissingValuesStrictAndTolerant) {
  const Outer o = MakeOuter();
  objptr_t<MemoryStorage> copy = Store(o);
  ReplaceByBareChild(copy.get(), "inner", Described<Inner>::serid);

  Outer tolerant;
  // Values that differ from the defaults, so that a field left alone can be told from one reset to
  // 0 or empty.
  tolerant.inner.a = 99;
  tolerant.inner.text = zyn::string_t(u8"kept");
  ASSERT_EQ(Restore(copy.get(), tolerant), 0);
  EXPECT_EQ(tolerant.inner.a, 99u);  // left as it was
  EXPECT_EQ(tolerant.inner.text.view(), u8"kept");
  EXPECT_EQ(tolerant.count, 7u);

  Outer strict;
  // Both "a" and "text" are missing; the call ends at the first in table order, so the description
  // names Inner::a. The outer record adds the path by which it was reached.
  EXPECT_EQ(Restore(copy.get(), strict, kStrict), zyn::eFileNotFound);
  EXPECT_EQ(Describe(m_lastErrors.get()), "Outer::inner -> Inner::a: Value not found");

  // A top-level field.
  objptr_t<MemoryStorage> top = Store(o);
  zyn::SerValue other;
  other.Set<zyn::ser_kind::kInt32>(1);
  // The field is a uint32_t and the value now an int32_t. Strict reading refuses the kind even
  // though the number 1 would fit.
  ASSERT_EQ(top->SetValue("count", &other, 0), 0);  // now of another kind
  EXPECT_EQ(Restore(top.get(), strict, kStrict), zyn::eInvalidType);
  EXPECT_EQ(Describe(m_lastErrors.get()), "Outer::count: Invalid type of the value");
}

TEST_F(StorageSerializerTest, StrictArrayItemFailureNamesTheIndex) {
  Outer o;
  o.plains.resize(2);
  objptr_t<MemoryStorage> node = Store(o);
  // Item 0 keeps its value and item 1 has an id alone, so the failure belongs to index 1. The
  // description prints it as [1], not by its node name "0001".
  ReplaceByBareChild(node->FindChild("plains"), "0001", Described<Plain>::serid);
  Outer back;
  EXPECT_EQ(Restore(node.get(), back, kStrict), zyn::eFileNotFound);
  EXPECT_EQ(Describe(m_lastErrors.get()), "Outer::plains[1] -> Plain::v: Value not found");
}

// The flag has to be given on both sides: nodes stored with it fail a plain read at the outermost
// object, even without kStrict. The type `pet` comes back as is not checked here, since the node
// no longer names Dog.
TEST_F(StorageSerializerTest, OmitUniqueIdWritesNoneAnywhere) {
  const Outer o = MakeOuter();
  objptr_t<MemoryStorage> node = Store(o, kOmitUniqueId);
  EXPECT_EQ(node->Dump().find("unique_id"), std::string::npos);
  Outer back;
  EXPECT_EQ(Restore(node.get(), back), zyn::eFileNotFound);  // the first "unique_id" is missing
  Outer with_flag;
  EXPECT_EQ(Restore(node.get(), with_flag, kOmitUniqueId), 0);
  EXPECT_EQ(with_flag.count, 7u);
  EXPECT_EQ(with_flag.inner.a, 5u);
  EXPECT_EQ(with_flag.keyed.size(), 2u);
}

TEST_F(StorageSerializerTest, FloatIsStoredAsTheNearestDouble) {
  Outer o;
  o.ratio = 0.1f;
  objptr_t<MemoryStorage> node = Store(o);
  const zyn::SerValue* v = node->FindValue("ratio");
  ASSERT_NE(v, nullptr);
  // 0.1f widens to 0.10000000149011612, not to the double 0.1. Widening is exact, so narrowing on
  // reading gives the same float again.
  EXPECT_EQ(v->Get<zyn::ser_kind::kDouble>(), static_cast<double>(0.1f));
  Outer back;
  ASSERT_EQ(Restore(node.get(), back), 0);
  EXPECT_EQ(back.ratio, 0.1f);
}

TEST_F(StorageSerializerTest, KeysNameChildrenAndAreNotStored) {
  Outer o = MakeOuter();
  objptr_t<MemoryStorage> node = Store(o);
  MemoryStorage* alpha = node->FindChild("keyed")->FindChild("alpha");
  ASSERT_NE(alpha, nullptr);
  // The key lives in the child's name alone; a stored copy could disagree with it.
  EXPECT_EQ(alpha->FindValue("key"), nullptr);
  // A key of 255 bytes is the longest a name can be read back with.
  o.keyed.resize(1);
  // ASCII characters take one byte each in UTF-8, so 255 of them make a name of exactly 255 bytes.
  // One more is refused, as the next test shows.
  o.keyed[0].key = zyn::wstring_t(255, u'k');
  node = Store(o);
  Outer back;
  ASSERT_EQ(Restore(node.get(), back), 0);
  ASSERT_EQ(back.keyed.size(), 1u);
  EXPECT_EQ(back.keyed[0].key.size(), 255u);
}

// The second item is the faulty one in each row, so each description ends in [1] and the first
// item shows that storing had begun normally.
TEST_F(StorageSerializerTest, KeyedItemsThatCannotBeStoredFail) {
  struct Row {
    const char* name;
    std::u16string first;
    // Kept as a string with a length, not a pointer, because one row needs a NUL in the middle and
    // another a lone surrogate.
    std::u16string second;
    result_t result;
    const char* description;
  };
  const Row rows[] = {
      {"equal keys would collapse into one child", u"same", u"same", zyn::eFound, "Outer::keyed[1]: Found"},
      {"a name of 256 bytes cannot be read back", u"ok", std::u16string(256, u'k'), zyn::eInvalidSize,
       "Outer::keyed[1]: Invalid size"},
      {"a key that cannot be converted", u"ok", std::u16string(1, u'\xD800'), zyn::eInvalidArgument,
       "Outer::keyed[1]: Invalid argument"},
      {"a NUL would cut the name", u"ok", std::u16string(u"a\0b", 3), zyn::eInvalidArgument,
       "Outer::keyed[1]: Invalid argument"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Outer o;
    o.keyed.resize(2);
    // Data and size are passed separately; a conversion from a plain pointer would stop at the NUL
    // and turn "a\0b" into the valid key "a".
    o.keyed[0].key = zyn::wstring_t(row.first.data(), row.first.size());
    o.keyed[1].key = zyn::wstring_t(row.second.data(), row.second.size());
    // Store checks the result against row.result itself and leaves the error chain in m_lastErrors
    // for the next line.
    Store(o, 0, row.result);
    EXPECT_EQ(Describe(m_lastErrors.get()), row.description);
  }
}

// Item 0 is known and item 1 is not. Dropping item 1 quietly would lose data, so the whole call
// has to fail and name the index.
TEST_F(StorageSerializerTest, UnknownItemTypeFailsInsteadOfBeingDropped) {
  PointerList list;
  Plain plain{3};
  list.items.emplace_back(&plain, Described<Plain>::serid);
  Plain unknown{4};
  list.items.emplace_back(&unknown, 0x0BADBEEFu);  // nobody describes this id
  Store(list, 0, zyn::eMetaInfoNotFound);
  EXPECT_EQ(Describe(m_lastErrors.get()), "PointerList::items[1]: Meta information not found");

  // Null items write nothing.
  list.items[1] = zyn::anyptr_t();
  objptr_t<MemoryStorage> node = Store(list);
  EXPECT_EQ(node->FindChild("items")->Dump(),
            "0000 {\n"
            "  unique_id = i32 0xa11ce01\n"
            "  v = u32 0x3\n"
            "}\n");
  PointerList back;
  ASSERT_EQ(Restore(node.get(), back), 0);
  // The list had two entries but the null one left no child, so the restored list is shorter. A
  // null item does not keep its place through a round trip.
  ASSERT_EQ(back.items.size(), 1u);
  ASSERT_NE(back.items[0].object(), nullptr);
  EXPECT_EQ(back.items[0].serid(), Described<Plain>::serid);
  // The serializer creates pointed-to items with its own allocator and records it as owner, so the
  // caller knows where to return the memory.
  EXPECT_EQ(back.items[0].owner(), &m_alloc);
  EXPECT_EQ(static_cast<Plain*>(back.items[0].object())->v, 3u);
  // anyptr_t does not release its object, so this is done by hand in two steps: Destroy runs the
  // destructor, then Free gives the block back.
  Info<Plain>()->traits->Destroy(back.items[0].object());
  m_alloc.Free(back.items[0].object());
}

TEST_F(StorageSerializerTest, HolderAcceptsOnlyItsTypeOrDerivedTypes) {
  Outer o;
  auto* animal = static_cast<Animal*>(Info<Animal>()->traits->Create(nullptr, &m_alloc));
  animal->legs = 2;
  o.pet.Assign(animal, Info<Animal>(), &m_alloc);
  objptr_t<MemoryStorage> node = Store(o);
  Outer back;
  ASSERT_EQ(Restore(node.get(), back), 0);
  EXPECT_EQ(back.pet.type(), Info<Animal>());

  // A child naming an unrelated type is refused before anything is made.
  zyn::SerValue rock;
  rock.Set<zyn::ser_kind::kInt32>(static_cast<int32_t>(Described<Rock>::serid));
  // Overwrites the id of an otherwise valid child. The type check then is what stops the read,
  // before the values below the id matter.
  ASSERT_EQ(node->FindChild("pet")->SetValue("unique_id", &rock, 0), 0);
  Outer refused;
  // Taken after `back` was filled, so the animals already alive count on both sides. Equal numbers
  // afterwards mean the refused read left no block behind.
  const uint64_t blocks = m_alloc.live_blocks();
  EXPECT_EQ(Restore(node.get(), refused), zyn::eNotMatched);
  EXPECT_EQ(Describe(m_lastErrors.get()), "Outer::pet: Not matched");
  EXPECT_TRUE(refused.pet.empty());
  m_lastErrors.reset();  // the error records come from the same allocator
  EXPECT_EQ(m_alloc.live_blocks(), blocks);
}

TEST_F(StorageSerializerTest, PointerAcceptsOnlyItsTypeOrDerivedTypes) {
  Outer o;
  auto* plain = static_cast<Plain*>(Info<Plain>()->traits->Create(nullptr, &m_alloc));
  plain->v = 3;
  o.pointer.Assign(plain, Described<Plain>::serid, &m_alloc);
  objptr_t<MemoryStorage> node = Store(o);
  Outer back;
  ASSERT_EQ(Restore(node.get(), back), 0);
  ASSERT_NE(back.pointer.object(), nullptr);
  EXPECT_EQ(static_cast<Plain*>(back.pointer.object())->v, 3u);

  // The child names an unrelated type: refused before anything is made.
  zyn::SerValue rock;
  rock.Set<zyn::ser_kind::kInt32>(static_cast<int32_t>(Described<Rock>::serid));
  ASSERT_EQ(node->FindChild("pointer")->SetValue("unique_id", &rock, 0), 0);
  Outer refused;
  const uint64_t blocks = m_alloc.live_blocks();
  // The same check as for a holder: the stored id must name the field's type or one derived from
  // it. The pointer stays null, so there is nothing to free for `refused`.
  EXPECT_EQ(Restore(node.get(), refused), zyn::eNotMatched);
  EXPECT_EQ(refused.pointer.object(), nullptr);
  m_lastErrors.reset();
  EXPECT_EQ(m_alloc.live_blocks(), blocks);
  // anyptr_t members do not own their objects.
  m_alloc.Free(back.pointer.object());
  m_alloc.Free(plain);
}

// Variants holding objects read back whole; each has a child of its own,
// the first one under "value" as before.
TEST_F(StorageSerializerTest, VariantsHoldingObjectsReadBack) {
  Variants v;
  auto* dog = static_cast<Dog*>(Info<Dog>()->traits->Create(nullptr, &m_alloc));
  dog->legs = 4;
  dog->bark = 9;
  zyn::PolymorphicHolder first;
  first.Assign(dog, Info<Dog>(), &m_alloc);
  // Moves the holder into the variant, which then owns the dog; nothing in this test frees the dog
  // or the rock by hand.
  v.first.MoveIn(std::move(first));
  auto* rock = static_cast<Rock*>(Info<Rock>()->traits->Create(nullptr, &m_alloc));
  rock->weight = 12;
  zyn::PolymorphicHolder second;
  second.Assign(rock, Info<Rock>(), &m_alloc);
  v.second.MoveIn(std::move(second));
  objptr_t<MemoryStorage> node = Store(v);
  // Each variant writes its kind under "<field>_type" and the held object as a child with its own
  // id. The absent optional leaves just its companion "retries_initialized" with 0 and no
  // "retries" value.
  EXPECT_EQ(node->Dump(),
            "unique_id = i32 0xa11ce0a\n"
            "first_type = i32 0x11\n"
            "value {\n"
            "  unique_id = i32 0xa11ce05\n"
            "  legs = u32 0x4\n"
            "  bark = u32 0x9\n"
            "}\n"
            "second_type = i32 0x11\n"
            "second_value {\n"
            "  unique_id = i32 0xa11ce06\n"
            "  weight = u32 0xc\n"
            "}\n"
            "retries_initialized = bool 0\n");

  Variants back;
  ASSERT_EQ(Restore(node.get(), back), 0) << Describe(m_lastErrors.get());
  // TryGet answers null when the variant holds another kind, so the check on the next line also
  // proves that the kind was restored before `held` is used.
  const zyn::PolymorphicHolder* held = back.first.TryGet<zyn::ser_kind::kHolder>();
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->type(), Info<Dog>());
  EXPECT_EQ(static_cast<const Dog*>(held->object())->bark, 9u);
  held = back.second.TryGet<zyn::ser_kind::kHolder>();
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->type(), Info<Rock>());
  EXPECT_EQ(static_cast<const Rock*>(held->object())->weight, 12u);
}

TEST_F(StorageSerializerTest, OptionalNotStoredStaysAbsentWithOmitInitialized) {
  Variants v;
  objptr_t<MemoryStorage> node = Store(v, zyn::storage_flags::kOmitInitialized);
  // With the companions omitted an absent optional leaves no trace at all. Empty variants still
  // write their kind, 0x0, and no child.
  EXPECT_EQ(node->Dump(), "unique_id = i32 0xa11ce0a\nfirst_type = i32 0x0\nsecond_type = i32 0x0\n");
  Variants back;
  ASSERT_EQ(Restore(node.get(), back, zyn::storage_flags::kOmitInitialized), 0);
  EXPECT_EQ(back.retries.initialized, 0);

  // A stored value makes it present.
  v.retries.value = 5;
  v.retries.initialized = 1;
  node = Store(v, zyn::storage_flags::kOmitInitialized);
  ASSERT_EQ(Restore(node.get(), back, zyn::storage_flags::kOmitInitialized), 0);
  // Without a companion, the presence of the value itself has to set the flag. `back` had 0 here
  // from the read before, so the 1 comes from this one.
  EXPECT_EQ(back.retries.initialized, 1);
  EXPECT_EQ(back.retries.value, 5u);
}

// Null is stored as a child without "unique_id". Reading takes the empty child as null, so the
// missing id is not an error here, although it is one for an object stored with kOmitUniqueId and
// read without it.
TEST_F(StorageSerializerTest, NullPointerLeavesEmptyChildAndReadsBackNull) {
  Outer o;
  objptr_t<MemoryStorage> node = Store(o);
  EXPECT_EQ(node->FindChild("pointer")->Dump(), "");
  EXPECT_EQ(node->FindChild("pet")->Dump(), "");
  Outer back;
  ASSERT_EQ(Restore(node.get(), back), 0);
  EXPECT_EQ(back.pointer.object(), nullptr);
  EXPECT_TRUE(back.pet.empty());
}

TEST_F(StorageSerializerTest, UniqueIdSelectsOrChecksTheType) {
  Plain p{9};
  objptr_t<MemoryStorage> node = Store(p);
  // The record given must match.
  Rock rock;
  // The id check comes before the fields: the node holds Plain's id, so Rock is refused and not
  // partly filled.
  EXPECT_EQ(Restore(node.get(), rock), zyn::eNotMatched);
  // Without a record the stored id selects the type, and the new object
  // belongs to the caller through the serializer's allocator.
  zyn::anyptr_t ref;
  ASSERT_EQ(m_serializer->Deserialize(&ref, node.get(), 0, nullptr), 0);
  ASSERT_NE(ref.object(), nullptr);
  EXPECT_EQ(ref.meta_info(), Info<Plain>());
  EXPECT_EQ(ref.owner(), &m_alloc);
  EXPECT_EQ(static_cast<Plain*>(ref.object())->v, 9u);
  Info<Plain>()->traits->Destroy(ref.object());
  m_alloc.Free(ref.object());
  // An id nobody knows.
  zyn::SerValue id;
  // 0x0BADBEEF fits in a positive int32_t, so no cast is needed, unlike for the unsigned record
  // ids elsewhere.
  id.Set<zyn::ser_kind::kInt32>(0x0BADBEEF);
  ASSERT_EQ(node->SetValue("unique_id", &id, 0), 0);
  zyn::anyptr_t unknown;
  EXPECT_EQ(m_serializer->Deserialize(&unknown, node.get(), 0, nullptr), zyn::eMetaInfoNotFound);
  // The type is resolved before anything is created, so a failed call leaves the reference empty
  // and the caller has nothing to free.
  EXPECT_EQ(unknown.object(), nullptr);
}

TEST_F(StorageSerializerTest, StorageArgumentReachesTheStorage) {
  Tagged t{5};
  objptr_t<MemoryStorage> node = Store(t);
  // The argument travels per field: "value" gets the 0x1234 of its table entry, while "unique_id"
  // has no field entry and gets 0.
  EXPECT_EQ(node->ArgumentOf("value"), 0x1234u);
  EXPECT_EQ(node->ArgumentOf("unique_id"), 0u);
}

TEST_F(StorageSerializerTest, FirstInterfaceFormsAndArgumentChecks) {
  Plain p{1};
  objptr_t<MemoryStorage> node = MemoryStorage::Create();
  ASSERT_EQ(m_plain->Serialize(node.get(), &p, Info<Plain>()), 0);
  EXPECT_EQ(node->Dump(), "unique_id = i32 0xa11ce01\nv = u32 0x1\n");
  zyn::anyptr_t ref(&p, Info<Plain>());
  // Stores into the node that already holds the same record; the existing values are replaced, not
  // rejected as duplicates.
  EXPECT_EQ(m_plain->Serialize(&ref, node.get()), 0);

  // Null asks for a new object. This form has no owner to report, so the caller must know to free
  // it through the serializer's allocator.
  void* created = nullptr;
  ASSERT_EQ(m_plain->Deserialize(node.get(), &created, Info<Plain>()), 0);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(static_cast<Plain*>(created)->v, 1u);
  Info<Plain>()->traits->Destroy(created);
  m_alloc.Free(created);
  Plain in_place;
  zyn::anyptr_t in_place_ref(&in_place, Info<Plain>());
  ASSERT_EQ(m_plain->Deserialize(&in_place_ref, node.get()), 0);
  EXPECT_EQ(in_place.v, 1u);
  // An object restored in place stays the caller's: no owner is recorded, whereas a newly created
  // one gets the allocator.
  EXPECT_EQ(in_place_ref.owner(), nullptr);

  // Null nodes and objects are failed checks: the first interface answers
  // without tracing, the second traces at level 300.
  const zyn::anyptr_t null_ref;
  EXPECT_EQ(m_plain->Serialize(nullptr, &p, Info<Plain>()), zyn::eUnknownException);
  EXPECT_EQ(m_plain->Serialize(node.get(), nullptr, Info<Plain>()), zyn::eUnknownException);
  EXPECT_EQ(m_plain->Serialize(&ref, nullptr), zyn::eUnknownException);
  EXPECT_EQ(m_plain->Serialize(&null_ref, node.get()), zyn::eUnknownException);
  EXPECT_EQ(m_plain->Deserialize(nullptr, &created, Info<Plain>()), zyn::eUnknownException);
  EXPECT_EQ(m_plain->Deserialize(&in_place_ref, nullptr), zyn::eUnknownException);
  // Has to stand before the calls through m_serializer, which do trace; the count of 3 below holds
  // only because the six calls above left nothing.
  EXPECT_TRUE(m_tracer.records().empty());
  EXPECT_EQ(m_serializer->Serialize(&ref, nullptr, 0, nullptr), zyn::eUnknownException);
  EXPECT_EQ(m_serializer->Serialize(&null_ref, node.get(), 0, nullptr), zyn::eUnknownException);
  EXPECT_EQ(m_serializer->Deserialize(&in_place_ref, nullptr, 0, nullptr), zyn::eUnknownException);
  const auto records = m_tracer.records();
  ASSERT_EQ(records.size(), 3u);
  for (const auto& rec : records) {
    EXPECT_EQ(rec.level, 300u);
    EXPECT_NE(rec.text.find("CheckFailedException"), std::string::npos) << rec.text;
  }
}

TEST_F(StorageSerializerTest, SuccessLeavesTheErrorOutParameterAlone) {
  Plain p{1};
  objptr_t<MemoryStorage> node = MemoryStorage::Create();
  zyn::anyptr_t ref(&p, Info<Plain>());
  // A marker address that is never dereferenced. Null would not do, because a call that wrote null
  // on success would then go unnoticed.
  zyn::IErrorInfo* errors = reinterpret_cast<zyn::IErrorInfo*>(0x1);
  EXPECT_EQ(m_serializer->Serialize(&ref, node.get(), 0, &errors), 0);
  EXPECT_EQ(errors, reinterpret_cast<zyn::IErrorInfo*>(0x1));
  // A failure without an out-parameter makes no record at all.
  Rock rock;
  zyn::anyptr_t rock_ref(&rock, Info<Rock>());
  EXPECT_EQ(m_serializer->Deserialize(&rock_ref, node.get(), 0, nullptr), zyn::eNotMatched);
}

// If the error record itself cannot be allocated, the call answers eOutOfMemory instead of the
// field's own eFileNotFound, and hands out no chain.
TEST_F(StorageSerializerTest, RecordThatCannotBeMadeEndsTheCall) {
  // A Plain node without its value "v".
  objptr_t<MemoryStorage> bare = MemoryStorage::Create();
  zyn::SerValue id;
  id.Set<zyn::ser_kind::kInt32>(static_cast<int32_t>(Described<Plain>::serid));
  ASSERT_EQ(bare->SetValue("unique_id", &id, 0), 0);
  Plain back;
  // The object is restored in place and holds a single number, so nothing before the error record
  // needs memory.
  m_alloc.FailAfter(0);  // the error record is the first block the call needs
  EXPECT_EQ(Restore(bare.get(), back, kStrict), zyn::eOutOfMemory);
  m_alloc.FailNever();
  EXPECT_EQ(m_lastErrors.get(), nullptr);
  // The same call with memory available gives the ordinary result, which shows that the failure
  // above came from the allocator and not from the node.
  EXPECT_EQ(Restore(bare.get(), back, kStrict), zyn::eFileNotFound);
  EXPECT_EQ(Describe(m_lastErrors.get()), "Plain::v: Value not found");
}

TEST_F(StorageSerializerTest, InterfacesAndFactorySlots) {
  objptr_t<zyn::IObject> identity;
  ASSERT_EQ(m_serializer->QueryInterface(0, identity.VoidRef()), 0);
  // Asking for interface 0 gives the object's identity, and it has the address of the first
  // interface. The void casts compare addresses across unrelated interface types.
  EXPECT_EQ(static_cast<void*>(identity.get()), static_cast<void*>(m_plain.get()));
  objptr_t<zyn::IStorageSerializer2> second;
  EXPECT_EQ(m_plain->QueryInterface(zyn::IStorageSerializer2::uuid, second.VoidRef()), 0);
  EXPECT_EQ(second.get(), m_serializer.get());
  objptr_t<zyn::IObject> none;
  EXPECT_EQ(m_plain->QueryInterface(0x12345678, none.VoidRef()), zyn::eNoInterface);

  objptr_t<zyn::IStorageSerializer> with_transformator;
  ASSERT_EQ(
      m_factory->CreateSerializer(static_cast<zyn::ISensitiveDataTransformator*>(nullptr), with_transformator.Ref()),
      0);
  objptr_t<zyn::IStorageSerializer2> full;
  ASSERT_EQ(m_factory->CreateSerializer(m_provider.get(), false, nullptr, full.Ref()), 0);
  // A null out-pointer is refused with eInvalidArgument before a serializer could be made and
  // lost.
  EXPECT_EQ(m_factory->CreateSerializer(m_provider.get(), false, static_cast<zyn::IStorageSerializer2**>(nullptr)),
            zyn::eInvalidArgument);

  // Without provider and without registry every call fails.
  objptr_t<zyn::IStorageSerializer2> blind;
  // Creating a serializer without any source of types succeeds; the lack is reported by each later
  // call as eNotInitialized.
  ASSERT_EQ(m_factory->CreateSerializer(nullptr, false, blind.Ref()), 0);
  Plain p;
  zyn::anyptr_t ref(&p, Info<Plain>());
  objptr_t<MemoryStorage> node = MemoryStorage::Create();
  EXPECT_EQ(blind->Serialize(&ref, node.get(), 0, nullptr), zyn::eNotInitialized);
  // The source is checked before the first write, so the node stays empty rather than holding a
  // lone "unique_id".
  EXPECT_EQ(node->Dump(), "");
  EXPECT_EQ(blind->Deserialize(&ref, node.get(), 0, nullptr), zyn::eNotInitialized);
}

// Goes through the module entries with its own locator instead of the fixture's, since the fixture
// already depends on one of them. The provider is absent, so objects are created here but nothing
// is serialized.
TEST(StorageSerializerEntries, ClassIdsAndCreatedInterfaces) {
  zyn::testing::LiveObjectBaseline live;
  zyn::testing::CountingAllocator alloc;
  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;
  locator.Register(zyn::IAllocator::uuid, &alloc);
  locator.Register(zyn::ITracer::uuid, &tracer);

  // Starts as a marker address so that the null check below proves the entry cleared it when
  // refusing the class id.
  zyn::IObjectFactory* factory = reinterpret_cast<zyn::IObjectFactory*>(0x1);
  EXPECT_EQ(zyn::GetStorageSerializerObjectFactory(&locator, zyn::kStorageSerializerFactoryClassId, &factory),
            zyn::eNotImplemented);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(zyn::GetStorageSerializerFactoryObjectFactory(&locator, zyn::kStorageSerializerClassId, &factory),
            zyn::eNotImplemented);

  // One class answers both serializer interfaces: this pointer and `second` are separate
  // instances, each asked for a different one.
  objptr_t<zyn::IStorageSerializer> serializer;
  ASSERT_EQ(
      zyn::CreateObject(&zyn::GetStorageSerializerObjectFactory, &locator, zyn::kStorageSerializerClassId, serializer),
      0);
  objptr_t<zyn::IStorageSerializer2> second;
  ASSERT_EQ(
      zyn::CreateObject(&zyn::GetStorageSerializerObjectFactory, &locator, zyn::kStorageSerializerClassId, second), 0);
  objptr_t<zyn::IStorageSerializerFactory> f;
  ASSERT_EQ(zyn::CreateObject(&zyn::GetStorageSerializerFactoryObjectFactory, &locator,
                              zyn::kStorageSerializerFactoryClassId, f),
            0);
  objptr_t<zyn::IObject> wrong;
  // The class id is right and the interface id is not, so the failure comes from creating the
  // instance and not from the entry, which would have answered eNotImplemented.
  EXPECT_EQ(zyn::CreateObject(&zyn::GetStorageSerializerFactoryObjectFactory, &locator, 0x12345678u,
                              zyn::kStorageSerializerFactoryClassId, wrong.VoidRef()),
            zyn::eNoInterface);
  // The same classes through the serialization module's GetSerializerFactory forms.
  objptr_t<zyn::IStorageSerializer> third;
  ASSERT_EQ(zyn::CreateObject(&zyn::GetSerializerFactory<zyn::serialization_clsid::kStorageSerializer>, &locator,
                              zyn::kStorageSerializerClassId, third),
            0);
  objptr_t<zyn::IStorageSerializerFactory> f2;
  ASSERT_EQ(zyn::CreateObject(&zyn::GetSerializerFactory<zyn::serialization_clsid::kStorageSerializerFactory>, &locator,
                              zyn::kStorageSerializerFactoryClassId, f2),
            0);
  EXPECT_EQ(zyn::GetSerializerFactory<zyn::serialization_clsid::kStorageSerializer>(
                &locator, zyn::kStorageSerializerFactoryClassId, &factory),
            zyn::eNotImplemented);
  EXPECT_EQ(factory, nullptr);
  // Confirms that the live-object counter really sees these objects; without that, a later balance
  // of zero would mean nothing.
  EXPECT_GT(live.delta(), 0);
  // Releases the created objects while the locator, tracer and allocator they were made with are
  // still in place.
  serializer.reset();
  second.reset();
  f.reset();
  third.reset();
  f2.reset();
}

}  // namespace
