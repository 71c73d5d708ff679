/*
 * Ties each test record to a static field table and gives tests what they need to serve, build and
 * free such records. The tables feed the ZYN_DEFINE_RECORD lines, and a list of the resulting
 * records feeds both the fake provider and the lookup by serid. Freeing relies on the same data:
 * it walks a record's table, follows nested values, and destroys and frees what pointer members
 * own before the record itself ends. The provider keeps plain pointers to records under a mutex,
 * so a record must outlive the provider that serves it.
 */
#include "zyn/serialization/testing/test_records.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plugins/mail_records/mail_records.h"
#include "zyn/meta/accessors.h"

namespace {

using zyn::composition::kAnyPtr;
using zyn::composition::kEmbedded;
using zyn::composition::kHolder;
using zyn::field_flags::kEnabled;
using zyn::field_flags::kExtended;
using zyn::field_flags::kFixedArray;
using zyn::field_flags::kInitialized;
using zyn::field_flags::kVariableArray;
using zyn::meta::Described;
namespace tc = zyn::type_code;

// Every walk over a table stops at ZYN_META_END, so even a type with no members needs this one
// row.
constexpr zyn::MetaInfoField kEmptyFields[] = {ZYN_META_END};

constexpr zyn::MetaInfoField kSettingsPointerFields[] = {
    ZYN_META_FIELD(SettingsPointer, settings, Described<MailSettings>::serid, kAnyPtr),
    ZYN_META_END,
};

constexpr zyn::MetaInfoField kTextFields[] = {
    ZYN_META_FIELD(TextRecord, narrow, tc::kString, 0),
    ZYN_META_FIELD(TextRecord, wide, tc::kWString, 0),
    ZYN_META_END,
};

constexpr zyn::MetaInfoField kFlatV1Fields[] = {
    ZYN_META_FIELD(FlatV1, a, tc::kUInt32, 0),
    ZYN_META_FIELD(FlatV1, b, tc::kUInt32, 0),
    ZYN_META_END,
};
// Repeats a and b at the same offsets as FlatV1 and adds c, so the two versions differ only at the
// end: 8 bytes against 12.
constexpr zyn::MetaInfoField kFlatV2Fields[] = {
    ZYN_META_FIELD(FlatV2, a, tc::kUInt32, 0),
    ZYN_META_FIELD(FlatV2, b, tc::kUInt32, 0),
    ZYN_META_FIELD(FlatV2, c, tc::kUInt32, 0),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kNestV1Fields[] = {
    ZYN_META_EMBEDDED(NestV1, inner, FlatV1),
    ZYN_META_FIELD(NestV1, tail, tc::kUInt32, 0),
    ZYN_META_END,
};
// The longer inner record moves tail from offset 8 in NestV1 to offset 12 here, so code that mixes
// up the versions reads tail from the wrong place.
constexpr zyn::MetaInfoField kNestV2Fields[] = {
    ZYN_META_EMBEDDED(NestV2, inner, FlatV2),
    ZYN_META_FIELD(NestV2, tail, tc::kUInt32, 0),
    ZYN_META_END,
};

// Has the same layout as UnknownEmbed, with hidden at offset 4 and after at offset 12; the tables
// differ only in how they describe hidden.
constexpr zyn::MetaInfoField kKnownEmbedFields[] = {
    ZYN_META_FIELD(KnownEmbed, before, tc::kUInt32, 0),
    ZYN_META_EMBEDDED(KnownEmbed, hidden, FlatV1),
    ZYN_META_FIELD(KnownEmbed, after, tc::kUInt32, 0),
    ZYN_META_END,
};
// "hidden" names a type by serid only, and nobody knows that serid.
constexpr zyn::MetaInfoField kUnknownEmbedFields[] = {
    ZYN_META_FIELD(UnknownEmbed, before, tc::kUInt32, 0),
    ZYN_META_FIELD(UnknownEmbed, hidden, kUnknownSerid, kEmbedded),
    ZYN_META_FIELD(UnknownEmbed, after, tc::kUInt32, 0),
    ZYN_META_END,
};

constexpr zyn::MetaInfoField kItemFields[] = {
    ZYN_META_FIELD(Item, id, tc::kUInt32, 0),
    ZYN_META_FIELD(Item, name, tc::kString, 0),
    ZYN_META_END,
};

constexpr zyn::meta::VectorAccessor<uint32_t> kNumbersAccessor{};
constexpr zyn::meta::VectorAccessor<Item> kItemsAccessor{&Described<Item>::record};
// The third value places the flag byte directly behind the uint32_t value, at offset 4, and must
// follow the layout of EnabledU32 if that changes.
constexpr zyn::MetaInfoFieldExt kLimitExtension{2, kEnabled, sizeof(uint32_t), nullptr, nullptr, nullptr};
constexpr zyn::MetaInfoFieldExt kRetriesExtension{2,       kInitialized, sizeof(uint32_t),
                                                  nullptr, nullptr,      &zyn::meta::kTypeTraits<uint32_t>};

// An array of objects needs both kVariableArray and kEmbedded plus an accessor that can name the
// item type. The numbers and blob rows lack kEmbedded, so FreePointeesAt passes over them.
constexpr zyn::MetaInfoField kRichFields[] = {
    ZYN_META_FIELD(RichRecord, count, tc::kUInt32, 0),
    ZYN_META_FIELD(RichRecord, title, tc::kString, 0),
    ZYN_META_FIELD(RichRecord, wide, tc::kWString, 0),
    ZYN_META_FIELD(RichRecord, numbers, tc::kUInt32, kVariableArray, &kNumbersAccessor),
    ZYN_META_FIELD(RichRecord, items, Described<Item>::serid, kVariableArray | kEmbedded, &kItemsAccessor),
    ZYN_META_FIELD(RichRecord, blob, tc::kByte, kVariableArray),
    ZYN_META_FIELD(RichRecord, mac, tc::kByte, kFixedArray),
    ZYN_META_FIELD(RichRecord, pointer, Described<Item>::serid, kAnyPtr),
    ZYN_META_FIELD(RichRecord, holder, Described<Item>::serid, kHolder),
    ZYN_META_FIELD(RichRecord, variant, tc::kVariant, 0),
    ZYN_META_FIELD(RichRecord, limit, tc::kUInt32, kExtended | kEnabled, &kLimitExtension),
    ZYN_META_FIELD(RichRecord, retries, tc::kUInt32, kExtended | kInitialized, &kRetriesExtension),
    ZYN_META_FIELD(RichRecord, ratio, tc::kDouble, 0),
    ZYN_META_FIELD(RichRecord, offset, tc::kInt64, 0),
    ZYN_META_FIELD(RichRecord, port, tc::kUInt16, 0),
    ZYN_META_END,
};

// The link names its own type by serid, so the table can describe a chain of any length without
// referring to itself.
constexpr zyn::MetaInfoField kChainFields[] = {
    ZYN_META_FIELD(ChainLink, next, Described<ChainLink>::serid, kHolder),
    ZYN_META_FIELD(ChainLink, depth, tc::kUInt32, 0),
    ZYN_META_END,
};

constexpr zyn::meta::VectorAccessor<ErrMiddle> kErrItemsAccessor{&Described<ErrMiddle>::record};
constexpr zyn::MetaInfoField kErrInnerFields[] = {
    ZYN_META_FIELD(ErrInner, text, tc::kString, 0),
    ZYN_META_END,
};
constexpr zyn::MetaInfoField kErrMiddleFields[] = {
    ZYN_META_FIELD(ErrMiddle, id, tc::kUInt32, 0),
    ZYN_META_EMBEDDED(ErrMiddle, inner, ErrInner),
    ZYN_META_END,
};
// Freeing reaches items[i] at level 1 and its inner member at level 2.
constexpr zyn::MetaInfoField kErrOuterFields[] = {
    ZYN_META_FIELD(ErrOuter, items, Described<ErrMiddle>::serid, kVariableArray | kEmbedded, &kErrItemsAccessor),
    ZYN_META_END,
};

constexpr zyn::MetaInfoField kSensitiveFields[] = {
    ZYN_META_FIELD(SensitiveRecord, secret, tc::kByte, kVariableArray | zyn::field_flags::kSpecificData),
    ZYN_META_FIELD(SensitiveRecord, id, tc::kUInt32, 0),
    ZYN_META_END,
};

}  // namespace

ZYN_DEFINE_RECORD(EmptyRecord, "EmptyRecord", kEmptyFields);
ZYN_DEFINE_RECORD(SettingsPointer, "SettingsPointer", kSettingsPointerFields);
ZYN_DEFINE_RECORD(TextRecord, "TextRecord", kTextFields);
// Both versions share a name as well as a serid, so a lookup by serid can return only one of them;
// code that needs a particular version must use its Described type.
ZYN_DEFINE_RECORD(FlatV1, "Flat", kFlatV1Fields);
ZYN_DEFINE_RECORD(FlatV2, "Flat", kFlatV2Fields);
ZYN_DEFINE_RECORD(NestV1, "Nest", kNestV1Fields);
ZYN_DEFINE_RECORD(NestV2, "Nest", kNestV2Fields);
ZYN_DEFINE_RECORD(KnownEmbed, "Embed", kKnownEmbedFields);
ZYN_DEFINE_RECORD(UnknownEmbed, "Embed", kUnknownEmbedFields);
ZYN_DEFINE_RECORD(Item, "Item", kItemFields);
ZYN_DEFINE_RECORD(SensitiveRecord, "SensitiveRecord", kSensitiveFields);
ZYN_DEFINE_RECORD(RichRecord, "RichRecord", kRichFields);
ZYN_DEFINE_RECORD(ChainLink, "ChainLink", kChainFields);
ZYN_DEFINE_RECORD(ErrInner, "ErrInner", kErrInnerFields);
ZYN_DEFINE_RECORD(ErrMiddle, "ErrMiddle", kErrMiddleFields);
ZYN_DEFINE_RECORD(ErrOuter, "ErrOuter", kErrOuterFields);

namespace zyn::serialization_test {

namespace {

// Keep one record per serid here: with duplicates KnownRecord would return the first while
// ServeAll would leave the last in place. For the shared serids the list holds FlatV1, NestV1 and
// UnknownEmbed, and kUnknownSerid must stay absent for UnknownEmbed::hidden to remain
// unresolvable.
constexpr const MetaInfo* kKnownRecords[] = {&Described<MailSettings>::info, &Described<MailPluginSettings>::info,
                                             &Described<EmptyRecord>::info,  &Described<SettingsPointer>::info,
                                             &Described<TextRecord>::info,   &Described<FlatV1>::info,
                                             &Described<NestV1>::info,       &Described<UnknownEmbed>::info,
                                             &Described<Item>::info,         &Described<RichRecord>::info,
                                             &Described<ChainLink>::info,    &Described<ErrInner>::info,
                                             &Described<ErrMiddle>::info,    &Described<ErrOuter>::info};

}  // namespace

result_t FakeProvider::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // Id 0 and the registry's own id both lead to the same pointer.
  if (iid != 0 && iid != IMetaInfoRegistry::uuid) {
    *out = nullptr;
    return eNoInterface;
  }
  // The reference belongs to the caller, who must Release it; a missed Release shows up in refs().
  AddRef();
  *out = static_cast<IMetaInfoRegistry*>(this);
  return sOk;
}

// Replaces the content of *out with the served serids in ascending order, which is the map's
// order.
result_t FakeProvider::EnumerateMetaInfo(vector_t<uint32_t>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  std::lock_guard<std::mutex> lock(m_mu);
  try {
    out->clear();
    for (const auto& [serid, record] : m_records) out->push_back(serid);
  } catch (...) {
    // The method is noexcept, so an exception that left it would end the process. After this
    // result *out may hold only part of the list.
    return eOutOfMemory;
  }
  return sOk;
}

result_t FakeProvider::GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept {
  // Counted before the search, so misses count too; the counter is atomic and needs no lock.
  ++m_lookups;
  std::lock_guard<std::mutex> lock(m_mu);
  const auto it = m_records.find(serid);
  // A miss leaves *out as it was, so callers must go by the result.
  if (it == m_records.end()) return eNotFound;
  *out = it->second;
  return sOk;
}

result_t FakeProvider::RegisterMetaInfo(const MetaInfo* record) noexcept {
  std::lock_guard<std::mutex> lock(m_mu);
  // emplace keeps an existing entry: registering FlatV1 and then FlatV2 gives eFound and FlatV1
  // stays. Serve is the call that replaces.
  return m_records.emplace(record->serid, record).second ? sOk : eFound;
}

result_t FakeProvider::UnregisterMetaInfo(types::serid_t serid) noexcept {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_records.erase(serid) != 0 ? sOk : eNotFound;
}

void FakeProvider::Serve(const MetaInfo& record) {
  std::lock_guard<std::mutex> lock(m_mu);
  // Assignment overwrites, so a test can call ServeAll and then Serve the FlatV2 record to switch
  // versions.
  m_records[record.serid] = &record;
}

void FakeProvider::ServeAll() {
  // Serve locks m_mu for each record. The mutex is not recursive, so this method must not hold it
  // around the loop.
  for (const MetaInfo* record : kKnownRecords) Serve(*record);
}

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> bytes;
  while (*text != 0) {
    // Spaces are looked for only where a pair would start, so the two digits of a byte must stand
    // together.
    if (*text == ' ') {
      ++text;
      continue;
    }
    // The closing zero stops strtoul after two digits; "018A" thus gives 0x01 and 0x8A instead of
    // one large number.
    char pair[3] = {text[0], text[1], 0};
    bytes.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
    text += 2;
  }
  return bytes;
}

std::string ToHex(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    // Four characters fit the longest piece exactly: a space, two digits and the terminating zero.
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", data[i]);
    text += pair;
  }
  return text;
}

// Searches the fixed list and not a provider, so freeing does not depend on what a test has served
// and does not change lookups().
const MetaInfo* KnownRecord(types::serid_t serid) {
  for (const MetaInfo* record : kKnownRecords) {
    if (record->serid == serid) return record;
  }
  return nullptr;
}

namespace {

// Declared ahead because the two functions call each other: a pointee can hold further pointer
// members.
void FreePointeesAt(void* object, const MetaInfo* type, int level);

void FreePointeeAt(anyptr_t& member, int level) {
  void* object = member.object();
  IAllocator* owner = member.owner();
  // The serid stored in the member picks the type, not the one declared in the field table, since
  // the destructor must match the actual object.
  const MetaInfo* type = KnownRecord(member.serid());
  // Without an owner or a known type the object is left untouched and the member is only emptied.
  if (object != nullptr && owner != nullptr && type != nullptr) {
    // Inner pointees go first, because their pointers are stored in the object that the next two
    // steps destroy and free.
    FreePointeesAt(object, type, level + 1);
    type->traits->Destroy(object);
    owner->Free(object);
  }
  // Emptying the member makes a second call on it do nothing instead of freeing the block twice.
  member.Assign(nullptr, types::serid_t{0}, nullptr);
}

// Walks embedded members, object array items, held objects and variant
// holders down to every anyptr_t member.
void FreePointeesAt(void* object, const MetaInfo* type, int level) {
  // The level limit bounds the recursion, also for chains that loop back; objects at level 71 and
  // deeper are not visited. A null type is how an embedded member with an unresolvable serid, such
  // as UnknownEmbed::hidden, ends up skipped.
  if (object == nullptr || type == nullptr || level > 70) return;
  for (const MetaInfoField* f = type->fields; !IsEndRecord(*f); ++f) {
    void* member = static_cast<uint8_t*>(object) + f->offset;
    const uint32_t kind = CompositionKind(EffectiveFlags(*f));
    // Must be tested before the kinds below: RichRecord::items also carries kEmbedded, and the
    // later branch would treat the vector itself as an Item.
    if (IsArrayMember(*f)) {
      const ElementAccessor* accessor = nullptr;
      uint32_t count = 0;
      const MetaInfo* item_type = nullptr;
      // The order matters, since the accessor must be obtained before it is asked for the count
      // and item type. Arrays of plain values leave at the first test.
      if (kind != composition::kEmbedded || ZYN_FAILED(GetArrayAccessor(*f, &accessor)) ||
          ZYN_FAILED(accessor->GetCount(member, &count)) || ZYN_FAILED(accessor->GetItemMetaInfo(&item_type))) {
        continue;
      }
      for (uint32_t i = 0; i < count; ++i) {
        void* item = nullptr;
        if (ZYN_SUCCEEDED(accessor->GetItem(member, i, &item))) FreePointeesAt(item, item_type, level + 1);
      }
    } else if (kind == composition::kAnyPtr) {
      // Passes the level unchanged because FreePointeeAt adds the step down to the pointee.
      FreePointeeAt(*static_cast<anyptr_t*>(member), level);
    } else if (kind == composition::kHolder) {
      const auto& holder = *static_cast<const PolymorphicHolder*>(member);
      // Only pointers inside the held object are freed; the object itself stays with its holder.
      FreePointeesAt(holder.object(), holder.type(), level + 1);
    } else if (kind == composition::kEmbedded) {
      const MetaInfo* nested = NestedRecordOf(*f);
      // The field's own nested record takes precedence because a serid can name another version:
      // for NestV2::inner KnownRecord would return the record of FlatV1.
      FreePointeesAt(member, nested != nullptr ? nested : KnownRecord(f->type), level + 1);
    } else if (f->type == type_code::kVariant) {
      // TryGet gives null when the variant holds another kind of value, and there is then nothing
      // to follow.
      if (const PolymorphicHolder* holder = static_cast<SerValue*>(member)->TryGet<ser_kind::kHolder>()) {
        FreePointeesAt(holder->object(), holder->type(), level + 1);
      }
    }
  }
}

}  // namespace

void FreePointees(void* object, const MetaInfo& type) { FreePointeesAt(object, &type, 0); }

void* NewRecord(IAllocator& allocator, const MetaInfo& type) {
  void* object = allocator.Alloc(type.size);
  if (object == nullptr) return nullptr;
  // Must come before Construct, which would otherwise have its work wiped; whatever Construct
  // leaves unset reads as zero.
  std::memset(object, 0, type.size);
  type.traits->Construct(object, nullptr);
  return object;
}

void DeleteRecord(IAllocator& allocator, void* object, const MetaInfo& type) {
  // The record's own destructor leaves the pointees of anyptr_t members.
  FreePointees(object, type);
  // Has to follow FreePointees, which still reads the members that end here.
  type.traits->Destroy(object);
  // The allocator must be the one the block came from.
  allocator.Free(object);
}

void FreePointee(anyptr_t& member) { FreePointeeAt(member, 0); }

}  // namespace zyn::serialization_test
