/*
 * Checks described-type records and the traits objects that create and destroy instances. Small
 * structs are declared with serids, given constexpr field tables and then defined as records, in
 * that order, because a table names the declarations of the types it embeds or derives from and a
 * definition checks its finished table. The record tests compare the results with literal offsets,
 * sizes and flags, while static assertions cover the table check itself. The traits tests go
 * through ITypeTraits with a counting allocator and a member whose static counter and throw switch
 * they share, so each has to leave both as it found them.
 */
#include "zyn/meta/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "testing/allocators.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/meta/accessors.h"
#include "zyn/meta/meta_info.h"

// Test records: a nested one, one using each field form, and a derived type.
struct Inner {
  uint16_t a;
  uint32_t b;
};
struct Outer {
  uint8_t tag;
  Inner inner;
  zyn::vector_t<uint8_t> blob;
  uint8_t id[16];
  zyn::vector_t<uint32_t> counts;
  zyn::string_t name;
};
struct Base {
  uint32_t flags;
};
struct Derived : Base {
  uint32_t period;
};

// These come before the field tables because an embedded or base row reads Described<T>::serid and
// takes the address of Described<T>::record, and the primary template is only declared.
ZYN_DECLARE_RECORD(Inner, 0x11111111);
ZYN_DECLARE_RECORD(Outer, 0x22222222);
ZYN_DECLARE_RECORD(Base, 0x33333333);
ZYN_DECLARE_RECORD(Derived, 0x44444444);

namespace {

using zyn::MetaInfoField;
using zyn::meta::Described;
using namespace zyn::type_code;
using namespace zyn::field_flags;

// Static storage makes the accessor's address a constant expression, which the constexpr table
// below needs.
constexpr zyn::meta::VectorAccessor<uint32_t> kCountsAccessor{};

constexpr MetaInfoField kInnerFields[] = {
    ZYN_META_FIELD(Inner, a, kUInt16, 0),
    ZYN_META_FIELD(Inner, b, kUInt32, 0),
    ZYN_META_END,
};
constexpr MetaInfoField kOuterFields[] = {
    ZYN_META_FIELD(Outer, tag, kUInt8, kKey),
    ZYN_META_EMBEDDED(Outer, inner, Inner),
    ZYN_META_FIELD(Outer, blob, kByte, kVariableArray),
    ZYN_META_FIELD(Outer, id, kByte, kFixedArray),
    ZYN_META_FIELD(Outer, counts, kUInt32, kVariableArray, &kCountsAccessor),
    ZYN_META_FIELD(Outer, name, kString, 0),
    ZYN_META_END,
};
constexpr MetaInfoField kBaseFields[] = {
    ZYN_META_FIELD(Base, flags, kUInt32, 0),
    ZYN_META_END,
};
constexpr MetaInfoField kDerivedFields[] = {
    ZYN_META_BASE(Derived, Base),
    ZYN_META_FIELD(Derived, period, kUInt32, 0),
    ZYN_META_END,
};

}  // namespace

// Back at global scope, since members of a zyn::meta specialization cannot be defined from inside
// the unnamed namespace.
ZYN_DEFINE_RECORD(Inner, "Inner", kInnerFields);
ZYN_DEFINE_RECORD(Outer, "Outer", kOuterFields);
ZYN_DEFINE_RECORD(Base, "Base", kBaseFields);
ZYN_DEFINE_RECORD(Derived, "Derived", kDerivedFields);

namespace {

struct WantField {
  uint32_t type;
  const char* name;  // null: no name
  uint32_t flags;
  uint32_t offset;
  uint64_t size;
  const void* extension;
};

// Compares rows in step with the table. `i` ends at the number of wanted rows, so the final
// end-record check also fails if the table has extra rows. The fields pointer carries no length,
// so `want` must not list more rows than the table holds.
void ExpectFields(const zyn::MetaInfo& info, std::initializer_list<WantField> want) {
  size_t i = 0;
  for (const WantField& w : want) {
    SCOPED_TRACE(w.name != nullptr ? w.name : "(base part)");
    const MetaInfoField& got = info.fields[i++];
    EXPECT_EQ(got.type, w.type);
    if (w.name == nullptr) {
      EXPECT_EQ(got.name, nullptr);
    } else {
      // Fatal, because building a std::string from a null name on the next line would be
      // undefined.
      ASSERT_NE(got.name, nullptr);
      EXPECT_EQ(std::string(got.name), w.name);
    }
    EXPECT_EQ(got.flags, w.flags);
    EXPECT_EQ(got.offset, w.offset);
    EXPECT_EQ(got.size, w.size);
    EXPECT_EQ(got.extension, w.extension);
    EXPECT_EQ(got.valueSerializer, nullptr);
    EXPECT_EQ(got.storageArgument, 0u);
    EXPECT_EQ(got.reserved, 0u);
  }
  EXPECT_TRUE(zyn::IsEndRecord(info.fields[i]));
}

TEST(RecordDeclaration, MacrosGiveOffsetsSizesCodesAndFlags) {
  const zyn::MetaInfo& outer = Described<Outer>::info;
  EXPECT_EQ(outer.serid, 0x22222222u);
  EXPECT_EQ(std::string(outer.name), "Outer");
  EXPECT_EQ(outer.size, 144u);
  EXPECT_EQ(outer.traits, &zyn::meta::kTypeTraits<Outer>);
  // inner starts at 4 for its uint32_t and ends at 12; padding moves blob to 16. From there the
  // rows are contiguous: 16 + 32 = 48, 48 + 16 = 64, 64 + 32 = 96, and 96 + 48 gives the total of
  // 144.
  ExpectFields(outer, {
                          {7, "tag", 0x40, 0, 1, nullptr},
                          {0x11111111, "inner", 0x20010000, 4, 8, &zyn::meta::kEmbeddedExtension<Inner>},
                          {15, "blob", 0x2000, 16, 32, nullptr},
                          {15, "id", 0x4000, 48, 16, nullptr},
                          {18, "counts", 0x2000, 64, 32, static_cast<const zyn::ElementAccessor*>(&kCountsAccessor)},
                          {33, "name", 0, 96, 48, nullptr},
                      });
  const zyn::MetaInfoFieldExt& ext = zyn::meta::kEmbeddedExtension<Inner>;
  EXPECT_EQ(ext.layoutVersion, 2u);
  EXPECT_EQ(ext.flags, 0x20010000u);
  EXPECT_EQ(ext.size, 8u);
  EXPECT_EQ(ext.arrayAccessor, nullptr);
  // The descriptor holds the address of the record variable, not of the MetaInfo, so reaching the
  // record takes one more dereference.
  EXPECT_EQ(ext.metaInfo, &Described<Inner>::record);
  EXPECT_EQ(*ext.metaInfo, &Described<Inner>::info);
  EXPECT_EQ(ext.valueTraits, nullptr);

  // The accessor given as the extension is what the array walk finds.
  const zyn::ElementAccessor* accessor = nullptr;
  EXPECT_EQ(zyn::GetArrayAccessor(outer.fields[4], &accessor), zyn::sOk);
  EXPECT_EQ(accessor, &kCountsAccessor);
}

TEST(RecordDeclaration, BasePartLeadsTheDerivedTable) {
  const zyn::MetaInfo& derived = Described<Derived>::info;
  EXPECT_EQ(derived.size, 8u);
  ExpectFields(derived, {
                            {0x33333333, nullptr, 0x20040080, 0, 4, &zyn::meta::kBasePartExtension<Base>},
                            {18, "period", 0, 4, 4, nullptr},
                        });
  const zyn::MetaInfoFieldExt& ext = zyn::meta::kBasePartExtension<Base>;
  EXPECT_EQ(ext.layoutVersion, 2u);
  EXPECT_EQ(ext.flags, 0x20040080u);
  EXPECT_EQ(ext.size, 4u);
  EXPECT_EQ(ext.metaInfo, &Described<Base>::record);
  // The base marker 0x80 shares the flags word with the composition and must not change the kind
  // read back.
  EXPECT_EQ(zyn::CompositionKind(zyn::EffectiveFlags(derived.fields[0])), zyn::composition::kNested);
  EXPECT_EQ(zyn::NestedRecordOf(derived.fields[0]), &Described<Base>::info);
}

TEST(RecordDeclaration, ModuleEntryPairsSeridWithRecord) {
  constexpr zyn::MetaInfoModuleEntry table[] = {zyn::meta::ModuleEntry<Inner>(), zyn::meta::ModuleEntry<Derived>()};
  EXPECT_EQ(table[0].serid, 0x11111111u);
  EXPECT_EQ(table[0].info, &Described<Inner>::info);
  EXPECT_EQ(table[1].serid, 0x44444444u);
  EXPECT_EQ(table[1].info, &Described<Derived>::info);
}

// Tables that the definition macro refuses at compile time, each for its reason.
constexpr MetaInfoField kNoEnd[] = {ZYN_META_FIELD(Inner, a, kUInt16, 0)};
// The last row passes, so this one is refused by the loop at its first row.
constexpr MetaInfoField kEndInTheMiddle[] = {ZYN_META_END, ZYN_META_FIELD(Inner, a, kUInt16, 0), ZYN_META_END};
// The check compares 4 with 8 - 6 = 2; testing the offset against the record size first keeps that
// unsigned subtraction from wrapping.
constexpr MetaInfoField kOutside[] = {zyn::meta::MakeField(kUInt32, "b", 0, 6, 4), ZYN_META_END};
// With one row the loop body never runs, so even a record size of 0 is accepted.
constexpr MetaInfoField kOnlyEnd[] = {ZYN_META_END};
static_assert(!zyn::meta::IsWellFormedTable(kNoEnd, sizeof(Inner)));
static_assert(!zyn::meta::IsWellFormedTable(kEndInTheMiddle, sizeof(Inner)));
static_assert(!zyn::meta::IsWellFormedTable(kOutside, sizeof(Inner)));  // 6 + 4 > 8
static_assert(zyn::meta::IsWellFormedTable(kOnlyEnd, 0));
static_assert(zyn::meta::IsWellFormedTable(kInnerFields, sizeof(Inner)));

// ---------------------------------------------------------------------------
// TypeTraits

// A member that throws on copy once `armed` is set.
struct Fragile {
  // Static, because Create builds the copy itself and the test has no instance to arm.
  static inline bool armed = false;
  static inline int live = 0;
  Fragile() { ++live; }
  Fragile(const Fragile&) {
    // Throws before counting: no destructor runs for an object whose constructor threw, so `live`
    // stays balanced.
    if (armed) throw std::runtime_error("copy refused");
    ++live;
  }
  Fragile& operator=(const Fragile&) = default;
  ~Fragile() { --live; }
};
struct WithString {
  zyn::string_t text;
  uint32_t n = 7;
  // Declared last, so text is already copied when this member throws and has to be unwound.
  Fragile fragile;
};

TEST(TypeTraits, CreateCopyDestroyThroughTheAllocator) {
  zyn::testing::CountingAllocator alloc;
  const zyn::ITypeTraits& traits = zyn::meta::kTypeTraits<WithString>;
  WithString source;
  source.text = zyn::string_t(u8"a text long enough for a heap block", &alloc);
  source.n = 42;

  void* copy = traits.Create(&source, &alloc);
  ASSERT_NE(copy, nullptr);
  auto* object = static_cast<WithString*>(copy);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(object->text.c_str())), "a text long enough for a heap block");
  EXPECT_NE(object->text.data(), source.text.data());
  EXPECT_EQ(object->n, 42u);
  EXPECT_EQ(alloc.live_blocks(), 3u);  // source text, copy block, copy text

  void* fresh = traits.Create(nullptr, &alloc);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(static_cast<WithString*>(fresh)->n, 7u);  // the type's own default
  EXPECT_TRUE(traits.Move(copy, fresh));
  EXPECT_EQ(static_cast<WithString*>(fresh)->n, 42u);
  // A value other than the 42 left by Move, so the next check proves that Copy wrote it.
  static_cast<WithString*>(copy)->n = 1;
  traits.Copy(copy, fresh);
  EXPECT_EQ(static_cast<WithString*>(fresh)->n, 1u);

  // Destroy only runs the destructor; the block goes back to the allocator separately, and
  // afterwards.
  traits.Destroy(copy);
  alloc.Free(copy);
  traits.Destroy(fresh);
  alloc.Free(fresh);
  EXPECT_EQ(alloc.live_blocks(), 1u);  // only the source's text
  EXPECT_EQ(Fragile::live, 1);
}

TEST(TypeTraits, CreateFailuresLeaveNothingBehind) {
  zyn::testing::CountingAllocator alloc;
  const zyn::ITypeTraits& traits = zyn::meta::kTypeTraits<WithString>;
  WithString source;

  // The object's own block is refused, so Create returns null before constructing anything.
  alloc.FailAfter(0);
  EXPECT_EQ(traits.Create(&source, &alloc), nullptr);
  alloc.FailNever();

  Fragile::armed = true;
  // Here the block is obtained and the copy constructor throws; Create frees the block and
  // rethrows.
  EXPECT_THROW(traits.Create(&source, &alloc), std::runtime_error);
  Fragile::armed = false;
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(Fragile::live, 1);
}

}  // namespace
