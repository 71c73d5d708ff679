/*
 * Answers, for one field record, where its array accessor and nested record are found and whether
 * its flag byte can be located, and maps basic type codes to value kinds. The field functions ask
 * ExtendedDescriptor first, since the same extension pointer is a descriptor or an accessor
 * depending on the field's own flags. Nothing here changes at run time: the kind table is built at
 * compile time, and the closing assertions stop the build if a record's layout moves.
 */
#include "zyn/meta/meta_info.h"

#include <array>

namespace zyn {

namespace {

// Value kinds of the basic type codes 0 to 65 (0: no value kind).
constexpr std::array<uint32_t, type_code::kTableSize> kValueKinds = [] {
  // The braces zero the table, so a code with no assignment below, such as 9 or 31, reports kind
  // 0.
  std::array<uint32_t, type_code::kTableSize> kinds{};
  kinds[2] = 7;
  kinds[3] = 8;
  kinds[4] = 9;
  kinds[5] = 10;
  kinds[6] = 2;
  kinds[7] = 3;
  kinds[8] = 8;
  kinds[11] = 9;
  kinds[13] = 5;
  kinds[14] = 9;
  kinds[15] = 3;
  kinds[17] = 4;
  kinds[18] = 5;
  kinds[19] = 6;
  for (uint32_t code = 20; code <= 29; ++code) kinds[code] = 9;
  kinds[30] = 10;
  kinds[32] = 11;
  kinds[33] = 14;
  kinds[38] = 2;
  kinds[39] = 12;
  kinds[41] = 16;
  kinds[42] = 0x1007;
  kinds[53] = 5;
  kinds[54] = 5;
  kinds[60] = 10;
  kinds[61] = 9;
  kinds[62] = 9;
  kinds[63] = 9;
  kinds[64] = 15;
  kinds[65] = 14;
  return kinds;
}();

}  // namespace

result_t GetArrayAccessor(const MetaInfoField& field, const ElementAccessor** accessor) noexcept {
  if (accessor == nullptr) return eInvalidArgument;
  *accessor = nullptr;
  // ExtendedDescriptor also gives null for a null extension, so without this test the cast at the
  // end would answer sOk with a null accessor.
  if (field.extension == nullptr) return eInvalidType;
  if (const MetaInfoFieldExt* ext = ExtendedDescriptor(field)) {
    // Falling through to the cast instead would treat the descriptor's memory as an accessor
    // object.
    if (ext->arrayAccessor == nullptr) return eInvalidType;
    *accessor = ext->arrayAccessor;
    return sOk;
  }
  *accessor = static_cast<const ElementAccessor*>(field.extension);
  return sOk;
}

const MetaInfo* NestedRecordOf(const MetaInfoField& field) noexcept {
  const MetaInfoFieldExt* ext = ExtendedDescriptor(field);
  if (ext == nullptr || ext->metaInfo == nullptr) return nullptr;
  return *ext->metaInfo;
}

result_t CheckMemberDescriptor(const MetaInfoField& field) noexcept {
  const MetaInfoFieldExt* ext = ExtendedDescriptor(field);
  const uint32_t flags = ext != nullptr ? ext->flags : field.flags;
  if ((flags & field_flags::kInitialized) != 0) {
    // The flag byte's place is the descriptor's size and the optional value
    // is built and torn down by its valueTraits: without them the member
    // would be read or constructed at an arbitrary place.
    if (ext == nullptr || ext->valueTraits == nullptr) return eInvalidType;
  }
  // Without a descriptor the flag byte sits at size - 1: size 5 gives 4, while size 0 would wrap
  // to the largest uint64_t. With one, its own size is the offset, so a field size of 0 is
  // accepted.
  if ((flags & field_flags::kEnabled) != 0 && ext == nullptr && field.size == 0) {
    return eInvalidType;
  }
  return sOk;
}

uint32_t ValueKindOfTypeCode(uint32_t code) noexcept { return code < kValueKinds.size() ? kValueKinds[code] : 0; }

// The records' fields lie in this order in every module that shares them.
static_assert(offsetof(MetaInfoField, type) == 0 && offsetof(MetaInfoField, name) == 8 &&
              offsetof(MetaInfoField, flags) == 16 && offsetof(MetaInfoField, offset) == 20 &&
              offsetof(MetaInfoField, size) == 24 && offsetof(MetaInfoField, valueSerializer) == 32 &&
              offsetof(MetaInfoField, storageArgument) == 40 && offsetof(MetaInfoField, extension) == 48 &&
              offsetof(MetaInfoField, reserved) == 56 && sizeof(MetaInfoField) == 64);
static_assert(offsetof(MetaInfoFieldExt, layoutVersion) == 0 && offsetof(MetaInfoFieldExt, flags) == 8 &&
              offsetof(MetaInfoFieldExt, size) == 16 && offsetof(MetaInfoFieldExt, arrayAccessor) == 24 &&
              offsetof(MetaInfoFieldExt, metaInfo) == 32 && offsetof(MetaInfoFieldExt, valueTraits) == 40 &&
              sizeof(MetaInfoFieldExt) == 48);
static_assert(offsetof(MetaInfo, serid) == 0 && offsetof(MetaInfo, name) == 8 && offsetof(MetaInfo, size) == 16 &&
              offsetof(MetaInfo, fields) == 24 && offsetof(MetaInfo, traits) == 32 && sizeof(MetaInfo) == 40);

}  // namespace zyn
