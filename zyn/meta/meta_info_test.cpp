/*
 * Checks how a field record is read, using tables of hand-built records whose expected answers
 * stand beside the inputs. The FieldRecord tests vary the field's own flags, the extension and the
 * descriptor, then ask the reading functions whose data wins. A recording serializer shows which
 * versioned slot a plain call ends in and with which arguments. The last test compares the type
 * code table with an independent list, including codes beyond its end. Refusals are compared as
 * the number 0x8000005D, so a changed value of eInvalidType fails here even where the name would
 * still match.
 */
#include "zyn/meta/meta_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zyn/meta/accessors.h"
#include "zyn/meta/record.h"

namespace {

using zyn::ElementAccessor;
using zyn::MetaInfo;
using zyn::MetaInfoField;
using zyn::MetaInfoFieldExt;

constexpr uint32_t kArray = zyn::field_flags::kVariableArray;

// Two distinct accessors: one reached through a descriptor, one used as the
// extension itself.
constexpr zyn::meta::VectorAccessor<uint32_t> kDescriptorAccessor{};
// Must stay a separate object from kDescriptorAccessor: the selection test tells by address alone
// which of the two was picked.
constexpr zyn::meta::VectorAccessor<uint32_t> kFieldAccessor{};

enum class Extension { kNull, kPresent };
// The ways a field's own flags can put its descriptor in force: bit 29, low 12 bits equal to
// 0x025, or neither.
enum class Trigger { kBit29, kLow12, kNeither };
enum class FlagsFrom { kField, kDescriptor };
// kNone marks rows that are not array members, for which no accessor is requested; kRefused
// expects eInvalidType and a null accessor.
enum class Picked { kNone, kDescriptors, kExtensionItself, kRefused };

// One row: the first three settings build the field, the last three say what the reading functions
// must answer. The name appears in the failure trace.
struct SelectionCase {
  const char* name;
  Extension extension;
  Trigger trigger;
  bool array;
  FlagsFrom flags_from;
  bool array_member;  // IsArrayMember
  Picked accessor;    // GetArrayAccessor
};

// The field's own flags carry a key marker (0x40), the descriptor's the
// "_enabled" bit, so the effective flags show whose they are.
constexpr uint32_t OwnFlags(Trigger t, bool array) {
  // For an array, kKey and kArray give 0x2040; bit 29 makes that 0x20002040.
  const uint32_t base = zyn::field_flags::kKey | (array ? kArray : 0u);
  switch (t) {
    case Trigger::kBit29:
      return base | zyn::field_flags::kExtended;
    case Trigger::kLow12:
      // The low 12 bits must equal 0x025 exactly, so the key marker 0x40 has to be cleared first:
      // leaving it would give 0x065 and no trigger. The array bit 0x2000 lies above those 12 bits
      // and survives, so an array row gets 0x2025.
      return (base & ~zyn::field_flags::kLow12Mask) | zyn::field_flags::kExtendedLow12 | (array ? kArray : 0u);
    case Trigger::kNeither:
      return base;
  }
  return base;
}
// 0x01002000 for an array and 0x01000000 otherwise. Neither value can come out of OwnFlags, so
// comparing effective flags shows their source.
constexpr uint32_t DescriptorFlags(bool array) { return zyn::field_flags::kEnabled | (array ? kArray : 0u); }

TEST(FieldRecord, EffectiveFlagsAndAccessorSelection) {
  const SelectionCase cases[] = {
      // A null extension never puts a descriptor in force, whatever the bits say.
      {"null, bit 29, array", Extension::kNull, Trigger::kBit29, true, FlagsFrom::kField, true, Picked::kRefused},
      {"null, bit 29, plain", Extension::kNull, Trigger::kBit29, false, FlagsFrom::kField, false, Picked::kNone},
      {"null, 0x025, array", Extension::kNull, Trigger::kLow12, true, FlagsFrom::kField, true, Picked::kRefused},
      {"null, 0x025, plain", Extension::kNull, Trigger::kLow12, false, FlagsFrom::kField, false, Picked::kNone},
      {"null, neither, array", Extension::kNull, Trigger::kNeither, true, FlagsFrom::kField, true, Picked::kRefused},
      {"null, neither, plain", Extension::kNull, Trigger::kNeither, false, FlagsFrom::kField, false, Picked::kNone},
      // With an extension either trigger puts the descriptor in force.
      {"set, bit 29, array", Extension::kPresent, Trigger::kBit29, true, FlagsFrom::kDescriptor, true,
       Picked::kDescriptors},
      {"set, bit 29, plain", Extension::kPresent, Trigger::kBit29, false, FlagsFrom::kDescriptor, false, Picked::kNone},
      {"set, 0x025, array", Extension::kPresent, Trigger::kLow12, true, FlagsFrom::kDescriptor, true,
       Picked::kDescriptors},
      {"set, 0x025, plain", Extension::kPresent, Trigger::kLow12, false, FlagsFrom::kDescriptor, false, Picked::kNone},
      // Without a trigger the extension is the array's accessor itself.
      {"set, neither, array", Extension::kPresent, Trigger::kNeither, true, FlagsFrom::kField, true,
       Picked::kExtensionItself},
      {"set, neither, plain", Extension::kPresent, Trigger::kNeither, false, FlagsFrom::kField, false, Picked::kNone},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built with the same array setting as the field, so IsArrayMember gives the same answer
    // whichever flags are in force. The field keeps only a pointer to it, so it must live until
    // the end of the iteration.
    const MetaInfoFieldExt descriptor{2, DescriptorFlags(c.array), 4, &kDescriptorAccessor, nullptr, nullptr};
    const void* extension = nullptr;
    if (c.extension == Extension::kPresent) {
      // The accessor is converted to its ElementAccessor base before it becomes a void pointer,
      // because GetArrayAccessor casts back to exactly that type. Going straight from the derived
      // type would be valid only if both had the same address.
      extension = c.trigger == Trigger::kNeither
                      ? static_cast<const void*>(static_cast<const ElementAccessor*>(&kFieldAccessor))
                      : static_cast<const void*>(&descriptor);
    }
    const uint32_t own = OwnFlags(c.trigger, c.array);
    const MetaInfoField field{zyn::type_code::kUInt32, "items", own, 8, 32, nullptr, 0, extension, 0};

    const bool in_force = c.flags_from == FlagsFrom::kDescriptor;
    EXPECT_EQ(zyn::ExtensionInForce(field), in_force);
    EXPECT_EQ(zyn::ExtendedDescriptor(field), in_force ? &descriptor : nullptr);
    EXPECT_EQ(zyn::EffectiveFlags(field), in_force ? descriptor.flags : own);
    EXPECT_EQ(zyn::IsArrayMember(field), c.array_member);
    // GetArrayAccessor is meant for array members and does not check that itself: for the plain
    // row with an extension and no trigger it would hand out the extension.
    if (!c.array_member) continue;

    const ElementAccessor* accessor = &kFieldAccessor;  // must be overwritten
    const zyn::result_t r = zyn::GetArrayAccessor(field, &accessor);
    switch (c.accessor) {
      case Picked::kDescriptors:
        EXPECT_EQ(r, zyn::sOk);
        EXPECT_EQ(accessor, &kDescriptorAccessor);
        break;
      case Picked::kExtensionItself:
        EXPECT_EQ(r, zyn::sOk);
        EXPECT_EQ(accessor, &kFieldAccessor);
        break;
      case Picked::kRefused:
        // The cast lets the result be compared with a literal that has its top bit set.
        EXPECT_EQ(static_cast<uint32_t>(r), 0x8000005Du);
        EXPECT_EQ(accessor, nullptr);
        break;
      case Picked::kNone:
        ADD_FAILURE() << "an array row must name its accessor";
        break;
    }
  }
}

TEST(FieldRecord, ArraySpecialCases) {
  // A descriptor in force without an accessor cannot be walked.
  const MetaInfoFieldExt no_accessor{2, kArray, 4, nullptr, nullptr, nullptr};
  // The field itself has no array bit; only the descriptor does. IsArrayMember answering true
  // below therefore also shows that it reads the effective flags.
  const MetaInfoField missing{
      zyn::type_code::kUInt32, "items", zyn::field_flags::kExtended, 0, 32, nullptr, 0, &no_accessor, 0};
  const ElementAccessor* accessor = nullptr;
  EXPECT_TRUE(zyn::IsArrayMember(missing));
  EXPECT_EQ(static_cast<uint32_t>(zyn::GetArrayAccessor(missing, &accessor)), 0x8000005Du);
  // The out-pointer is tested before the field, so this answers eInvalidArgument although the same
  // field is otherwise refused with eInvalidType.
  EXPECT_EQ(zyn::GetArrayAccessor(missing, nullptr), zyn::eInvalidArgument);

  // Type 15 with the array bits is a byte vector or a fixed byte array, not
  // an accessor-driven container.
  const MetaInfoField bytes{zyn::type_code::kByte, "blob", kArray, 0, 32, nullptr, 0, nullptr, 0};
  const MetaInfoField fixed{zyn::type_code::kByte, "id", zyn::field_flags::kFixedArray, 0, 16, nullptr, 0, nullptr, 0};
  EXPECT_FALSE(zyn::IsArrayMember(bytes));
  EXPECT_FALSE(zyn::IsArrayMember(fixed));
  // A fixed container of another type is one.
  const MetaInfoField fixed_items{
      zyn::type_code::kUInt16, "pairs", zyn::field_flags::kFixedArray, 0, 8, nullptr, 0, nullptr, 0};
  // Classification looks at flags and type code only. This field has no extension, so it counts as
  // an array member even though GetArrayAccessor would refuse it.
  EXPECT_TRUE(zyn::IsArrayMember(fixed_items));
}

// One row of field and descriptor settings with the expected result of CheckMemberDescriptor, 0
// standing for sOk. descriptor_flags and value_traits matter only when with_descriptor is true.
struct CompanionCase {
  const char* name;
  uint32_t own_flags;
  bool with_descriptor;
  uint32_t descriptor_flags;
  bool value_traits;
  uint64_t field_size;
  uint32_t result;
  uint64_t flag_offset;  // when accepted and a companion is present
};

TEST(FieldRecord, CompanionChecksRejectWhatCannotBeHonoured) {
  using namespace zyn::field_flags;
  // Descriptor rows use a descriptor size of 4 and mostly a field size of 5. The last row has
  // field size 0 and still expects offset 4, which can only come from the descriptor.
  const CompanionCase cases[] = {
      {"no companion", 0, false, 0, false, 4, 0, 0},
      // "_initialized" needs a descriptor in force and its valueTraits.
      {"initialized without extension", kInitialized, false, 0, false, 5, 0x8000005D, 0},
      {"initialized, bit 29 but null extension", kInitialized | kExtended, false, 0, false, 5, 0x8000005D, 0},
      {"initialized, 0x025 but null extension", kInitialized | kExtendedLow12, false, 0, false, 5, 0x8000005D, 0},
      {"initialized, descriptor without traits", kExtended, true, kInitialized, false, 5, 0x8000005D, 0},
      {"initialized, descriptor with traits", kExtended, true, kInitialized, true, 5, 0, 4},
      {"initialized through 0x025", kExtendedLow12, true, kInitialized, true, 5, 0, 4},
      // Only the effective flags count: the field's own bit is overridden.
      {"own initialized, descriptor without it", kInitialized | kExtended, true, 0, false, 5, 0, 0},
      // "_enabled" without a descriptor keeps its flag in the last byte.
      {"enabled, size 5", kEnabled, false, 0, false, 5, 0, 4},
      {"enabled, size 1", kEnabled, false, 0, false, 1, 0, 0},
      {"enabled, size 0: no room for the flag", kEnabled, false, 0, false, 0, 0x8000005D, 0},
      {"enabled through a descriptor", kExtended, true, kEnabled, false, 0, 0, 4},
  };
  for (const CompanionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built for each row, but attached to the field only when with_descriptor is set; otherwise
    // the extension stays null and the field's own flags decide.
    const MetaInfoFieldExt descriptor{
        2, c.descriptor_flags, 4, nullptr, nullptr, c.value_traits ? &zyn::meta::kTypeTraits<uint32_t> : nullptr};
    const MetaInfoField field{zyn::type_code::kUInt32,
                              "limit",
                              c.own_flags,
                              0,
                              c.field_size,
                              nullptr,
                              0,
                              c.with_descriptor ? &descriptor : nullptr,
                              0};
    EXPECT_EQ(static_cast<uint32_t>(zyn::CheckMemberDescriptor(field)), c.result);
    const uint32_t effective = zyn::EffectiveFlags(field);
    // The offset may be asked for only after the check has passed. In the row with size 0 and no
    // descriptor, size - 1 would wrap around instead of naming a byte in the member.
    if (c.result == 0 && (effective & (kEnabled | kInitialized)) != 0) {
      EXPECT_EQ(zyn::CompanionFlagOffset(field), c.flag_offset);
    }
  }
}

TEST(FieldRecord, CompositionKinds) {
  // The kind is what remains after masking with 0x0FFF0000, if it is at most 0x50000. So
  // 0x20040080 gives 0x40000, while 0x00060000 is above the limit and counts as basic.
  const struct {
    uint32_t flags;
    uint32_t kind;
  } cases[] = {
      {0x00000000, 0x00000},
      {0x20010000, 0x10000},
      {0x00020000, 0x20000},
      {0x00030000, 0x30000},
      {0x20040080, 0x40000},
      {0x00052000, 0x50000},
      {0x00060000, 0x00000},
      {0x0FFF0000, 0x00000},
      {0x00100000, 0x00000},
      {0xF0010010, 0x10000},
      // The companion bits lie inside the mask: the serializers clear them
      // in their copy of the record before they ask for the kind.
      {0x01010000, 0x00000},
      {0x02030000, 0x00000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(zyn::CompositionKind(c.flags), c.kind);
  }
}

TEST(FieldRecord, NestedRecordComesFromTheDescriptorVariable) {
  static const MetaInfoField kEmpty[] = {zyn::meta::kEndField};
  static const MetaInfo kInner{0x11, "Inner", 0, kEmpty, nullptr};
  // Descriptors hold the address of a pointer variable, not of the record, so the test needs named
  // variables: this one is already set, the next is still null.
  static const MetaInfo* const kKnown = &kInner;
  static const MetaInfo* const kStillNull = nullptr;
  const MetaInfoFieldExt known{2, 0x20010000, 0, nullptr, &kKnown, nullptr};
  const MetaInfoFieldExt unknown{2, 0x20010000, 0, nullptr, &kStillNull, nullptr};
  const MetaInfoFieldExt no_variable{2, 0x20010000, 0, nullptr, nullptr, nullptr};
  // 0x20010000 is the embedded kind plus bit 29. The row with 0x00010000 passes the same filled
  // descriptor without a trigger, and its record must then be ignored.
  const struct {
    const char* name;
    uint32_t flags;
    const MetaInfoFieldExt* ext;
    const MetaInfo* record;
  } cases[] = {
      {"variable set", 0x20010000, &known, &kInner},
      {"variable still null: look up by serid", 0x20010000, &unknown, nullptr},
      {"no variable", 0x20010000, &no_variable, nullptr},
      {"descriptor not in force", 0x00010000, &known, nullptr},
      {"no extension", 0x20010000, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MetaInfoField field{0x11, "inner", c.flags, 0, 0, nullptr, 0, c.ext, 0};
    EXPECT_EQ(zyn::NestedRecordOf(field), c.record);
  }
}

// Records which versioned slot was reached and with what.
class RecordingSerializer final : public zyn::VersionedValueSerializer {
 public:
  // Each override passes its own slot number to Note, which returns it as the result, so the
  // caller can tell which overload was reached.
  zyn::result_t StoreToStorage(zyn::IServiceLocator* locator, const void* object,
                               zyn::storage::IDataStorage* node) const noexcept override {
    return Note(5, locator, object, node);
  }
  zyn::result_t StoreBinary(zyn::IServiceLocator* locator, const void* object,
                            zyn::vector_t<uint8_t>* out) const noexcept override {
    return Note(6, locator, object, out);
  }
  zyn::result_t RestoreFromStorage(zyn::IServiceLocator* locator, void** object,
                                   zyn::storage::IDataStorage* node) const noexcept override {
    return Note(7, locator, object, node);
  }
  zyn::result_t RestoreBinary(zyn::IServiceLocator* locator, void** object,
                              zyn::range_t<const uint8_t>* data) const noexcept override {
    // The range is copied, not its address: the forwarding RestoreBinary passes a local range that
    // is gone once the call returns.
    range = *data;
    return Note(8, locator, object, nullptr);
  }

  // Mutable because the serializer slots are const and still have to record what they were given.
  mutable int slot = -1;
  // Starts at a non-null address, so a null seen later must have been passed in by a call.
  mutable const void* locator_seen = &slot;
  mutable const void* object_seen = nullptr;
  mutable const void* third_seen = nullptr;
  mutable zyn::range_t<const uint8_t> range;

 private:
  zyn::result_t Note(int s, zyn::IServiceLocator* locator, const void* object, const void* third) const noexcept {
    slot = s;
    locator_seen = locator;
    object_seen = object;
    third_seen = third;
    return s;
  }
};

TEST(ValueSerializer, PlainSlotsForwardWithoutALocator) {
  RecordingSerializer recorder;
  // Calls go through the interface because the overrides in RecordingSerializer hide the plain
  // overloads of the same names.
  const zyn::IValueSerializer& s = recorder;
  uint32_t object = 0;
  void* target = &object;
  zyn::vector_t<uint8_t> out;
  // Only an address to recognise later. IDataStorage is merely declared, and the recorder stores
  // the pointer without following it.
  auto* node = reinterpret_cast<zyn::storage::IDataStorage*>(&object);
  const uint8_t data[] = {1, 2, 3};

  EXPECT_EQ(s.GetVersion(), 2u);
  EXPECT_EQ(s.StoreBinary(&object, &out), 6);
  EXPECT_EQ(recorder.third_seen, &out);
  EXPECT_EQ(s.StoreToStorage(&object, node), 5);
  EXPECT_EQ(recorder.third_seen, node);
  EXPECT_EQ(s.RestoreFromStorage(&target, node), 7);
  // Restore slots take the address of the pointer to the member, so &target must arrive here, not
  // the object's own address.
  EXPECT_EQ(recorder.object_seen, &target);
  EXPECT_EQ(recorder.locator_seen, nullptr);
  // The plain form takes data and a size; the recorder must see them as one range from data to
  // data + 3.
  EXPECT_EQ(s.RestoreBinary(&target, data, 3), 8);
  EXPECT_EQ(recorder.locator_seen, nullptr);
  EXPECT_EQ(recorder.range.begin(), data);
  EXPECT_EQ(recorder.range.end(), data + 3);
}

TEST(TypeCodes, ValueKindTable) {
  // Every code with its kind; codes left out of this list have none.
  const struct {
    uint32_t code;
    uint32_t kind;
  } with_kind[] = {
      {2, 7},       {3, 8},  {4, 9},  {5, 10},  {6, 2},   {7, 3},   {8, 8},   {11, 9},  {13, 5},  {14, 9},
      {15, 3},      {17, 4}, {18, 5}, {19, 6},  {20, 9},  {21, 9},  {22, 9},  {23, 9},  {24, 9},  {25, 9},
      {26, 9},      {27, 9}, {28, 9}, {29, 9},  {30, 10}, {32, 11}, {33, 14}, {38, 2},  {39, 12}, {41, 16},
      {42, 0x1007}, {53, 5}, {54, 5}, {60, 10}, {61, 9},  {62, 9},  {63, 9},  {64, 15}, {65, 14},
  };
  // Wider than the 66 table entries, so codes 66 to 79 exercise the bounds check. Zero filling
  // makes a code missing from the list expect kind 0, which catches an entry added to the table by
  // mistake.
  uint32_t expected[80] = {};
  for (const auto& c : with_kind) expected[c.code] = c.kind;
  for (uint32_t code = 0; code < 80; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(zyn::ValueKindOfTypeCode(code), expected[code]);
  }
  // The largest code checks that the bound holds far beyond the table, not just next to its end.
  EXPECT_EQ(zyn::ValueKindOfTypeCode(0xFFFFFFFFu), 0u);
}

}  // namespace
