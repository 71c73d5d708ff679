// Fuzz target of the storage serializer's reader. The input is a small
// program that builds a hostile in-memory storage tree: children and values
// under names the records use (and others), values of every kind (so of
// wrong kinds too), "unique_id" values naming known, unrelated and unknown
// types, missing and repeated children, deep nesting. The tree is then read
// into several records (strings, arrays of values and objects, byte blocks,
// pointer, holder and variant members, companions, a holder chain, nested
// records), supplied and created, in every flag combination.
//
// Checked on every input: nothing crashes or leaks (every block and every
// framework object made along the way is gone afterwards), a failed read
// hands no object out, and a record that reads back is stored again, and
// that storage reads back to a record that stores the same tree (with
// "unique_id" values written).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/mail_records/mail_records.h"
#include "testing/fuzzing.h"
#include "zyn/base/objclient.h"
#include "zyn/base/string.h"
#include "zyn/meta/record.h"
#include "zyn/meta/ser_value.h"
#include "zyn/serialization/testing/test_records.h"
#include "zyn/storage_serialization/storage_serializer.h"
#include "zyn/storage_serialization/testing/memory_storage.h"

namespace {

using zyn::result_t;
using zyn::fuzzing::Check;
using zyn::fuzzing::FuzzLocator;
using zyn::meta::Described;
using zyn::testing::MemoryStorage;

struct Fixture {
  Fixture() {
    provider.ServeAll();
    zyn::objptr_t<zyn::IStorageSerializerFactory> factory;
    Check(zyn::CreateObject(&zyn::GetStorageSerializerFactoryObjectFactory, &locator,
                            zyn::kStorageSerializerFactoryClassId, factory) == zyn::sOk,
          "factory");
    Check(factory->CreateSerializer(&provider, false, serializer.Ref()) == zyn::sOk, "serializer");
  }
  FuzzLocator locator;
  zyn::serialization_test::FakeProvider provider;
  zyn::objptr_t<zyn::IStorageSerializer2> serializer;
};

Fixture& Get() {
  static Fixture* fixture = new Fixture();  // lives for the whole run
  return *fixture;
}

const zyn::MetaInfo* const kRecords[] = {
    &Described<RichRecord>::info,         &Described<ChainLink>::info,       &Described<ErrOuter>::info,
    &Described<TextRecord>::info,         &Described<SettingsPointer>::info, &Described<NestV1>::info,
    &Described<MailPluginSettings>::info,
};

// Names the records use, index names, the serializer's own names, and one
// that nobody uses.
const char* const kNames[] = {
    "unique_id",
    "value",
    "variant_type",
    "variant",
    "limit_enabled",
    "retries_initialized",
    "count",
    "title",
    "wide",
    "numbers",
    "items",
    "blob",
    "mac",
    "pointer",
    "holder",
    "limit",
    "retries",
    "ratio",
    "offset",
    "port",
    "next",
    "depth",
    "text",
    "id",
    "inner",
    "name",
    "tail",
    "a",
    "b",
    "narrow",
    "settings",
    "0000",
    "0001",
    "0002",
    "12345",
    "userSettings",
    "isPluginEnabled",
    "checkOnRead",
    "value_value",
    "other",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

// Serids a "unique_id" may name: every record above, their parts, an
// unknown one.
uint32_t SeridOf(uint8_t pick) {
  static const uint32_t kSerids[] = {
      Described<RichRecord>::serid,
      Described<ChainLink>::serid,
      Described<ErrOuter>::serid,
      Described<ErrMiddle>::serid,
      Described<ErrInner>::serid,
      Described<TextRecord>::serid,
      Described<Item>::serid,
      Described<SettingsPointer>::serid,
      Described<NestV1>::serid,
      Described<FlatV1>::serid,
      Described<MailPluginSettings>::serid,
      Described<MailSettings>::serid,
      0x0BADF00Du,
  };
  return kSerids[pick % (sizeof kSerids / sizeof kSerids[0])];
}

// Reads the next input byte (0 at the end).
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  uint8_t Next() { return p < end ? *p++ : 0; }
  bool Done() const { return p >= end; }
};

// A value of a kind picked by the input.
void MakeValue(Cursor& in, zyn::SerValue& value) {
  namespace k = zyn::ser_kind;
  const uint8_t kind = in.Next();
  const uint8_t a = in.Next();
  const uint8_t b = in.Next();
  const uint32_t word = static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8;
  switch (kind % 14) {
    case 0:
      value.Set<k::kBool>((a & 1) != 0);
      break;
    case 1:
      value.Set<k::kUInt8>(a);
      break;
    case 2:
      value.Set<k::kUInt16>(static_cast<uint16_t>(word));
      break;
    case 3:
      value.Set<k::kUInt32>(word * 0x10001u);
      break;
    case 4:
      value.Set<k::kUInt64>(static_cast<uint64_t>(word) << 40);
      break;
    case 5:
      value.Set<k::kInt32>(static_cast<int32_t>(SeridOf(a)));
      break;  // a type id
    case 6:
      value.Set<k::kInt32>(static_cast<int32_t>(word) - 0x8000);
      break;
    case 7:
      value.Set<k::kInt64>(-static_cast<int64_t>(word));
      break;
    case 8:
      value.Set<k::kDouble>(static_cast<double>(word) / 7.0);
      break;
    case 9:
      value.Set<k::kDateTime>(static_cast<uint64_t>(word) << 32);
      break;
    case 10:
      value.Set<k::kString>(zyn::string_t(std::u8string(a % 40, static_cast<char8_t>('a' + b % 26)).c_str()));
      break;
    case 11:
      value.Set<k::kWString>(zyn::wstring_t(std::u16string(a % 40, static_cast<char16_t>(0x41 + b)).c_str()));
      break;
    case 12: {
      zyn::vector_t<uint8_t> bytes;
      for (uint8_t i = 0; i < a % 20; ++i) bytes.push_back(static_cast<uint8_t>(b + i));
      value.Set<k::kByteVector>(std::move(bytes));
      break;
    }
    default:
      value.Set<k::kInt32>(static_cast<int32_t>(a % 20));  // a variant kind
  }
}

// Builds the tree the input describes below `root`.
void BuildTree(Cursor& in, MemoryStorage* root) {
  std::vector<zyn::objptr_t<zyn::storage::IDataStorage>> path;
  zyn::storage::IDataStorage* node = root;
  int steps = 0;
  while (!in.Done() && ++steps < 4000) {
    const uint8_t op = in.Next();
    const char* name = kNames[in.Next() % kNameCount];
    switch (op % 4) {
      case 0: {  // a child, entered
        if (path.size() >= 200) break;
        zyn::objptr_t<zyn::storage::IDataStorage> child;
        if (node->CreateChild(name, child.Ref()) != zyn::sOk) break;
        node = child.get();
        path.push_back(std::move(child));
        break;
      }
      case 1:  // back to the parent
        if (!path.empty()) {
          path.pop_back();
          node = path.empty() ? root : path.back().get();
        }
        break;
      default: {  // a value
        zyn::SerValue value;
        MakeValue(in, value);
        (void)node->SetValue(name, &value, 0);
      }
    }
  }
}

void* NewObject(const zyn::MetaInfo& type) {
  void* object = zyn::serialization_test::NewRecord(Get().locator.allocator, type);
  Check(object != nullptr, "allocation");
  return object;
}

void DeleteObject(void* object, const zyn::MetaInfo& type) {
  zyn::serialization_test::DeleteRecord(Get().locator.allocator, object, type);
}

// Stores `object` into a fresh tree and gives its text.
std::string Store(void* object, const zyn::MetaInfo& type, uint32_t flags, zyn::objptr_t<MemoryStorage>& tree) {
  tree = MemoryStorage::Create();
  zyn::anyptr_t ref(object, &type);
  const result_t r = Get().serializer->Serialize(&ref, tree.get(), flags, nullptr);
  ref.Assign(nullptr, static_cast<const zyn::MetaInfo*>(nullptr), nullptr);
  return ZYN_SUCCEEDED(r) ? tree->Dump() : std::string("(failed)");
}

void ReadInto(MemoryStorage* tree, const zyn::MetaInfo* record, bool supplied, uint32_t flags) {
  Fixture& fixture = Get();
  void* object = supplied ? NewObject(*record) : nullptr;
  zyn::anyptr_t ref(object, supplied ? record : nullptr);
  zyn::objptr_t<zyn::IErrorInfo> errors;
  const result_t r = fixture.serializer->Deserialize(&ref, tree, flags, errors.Ref());
  if (errors) {
    Check(ZYN_FAILED(r), "error records only for a failed read");
    zyn::wstring_t text;
    Check(errors->GetDescription(&text) == zyn::sOk, "error description");
    errors.reset();
  }
  const zyn::MetaInfo* type = ref.meta_info();
  if (!supplied) Check(ZYN_SUCCEEDED(r) || ref.object() == nullptr, "a failed read hands nothing out");
  // Without "unique_id" values the objects of pointer and holder members
  // cannot be read back (nothing names their type), so the round trip is
  // checked with the ids only.
  const bool with_ids = (flags & zyn::storage_flags::kOmitUniqueId) == 0;
  if (ZYN_SUCCEEDED(r) && with_ids && ref.object() != nullptr && type != nullptr) {
    // What reads back stores again, and that reads back to the same tree.
    zyn::objptr_t<MemoryStorage> once;
    const std::string first = Store(ref.object(), *type, flags, once);
    if (first != "(failed)") {
      void* again = NewObject(*type);
      zyn::anyptr_t back(again, type);
      Check(fixture.serializer->Deserialize(&back, once.get(), flags, nullptr) == zyn::sOk, "a stored tree reads back");
      back.Assign(nullptr, static_cast<const zyn::MetaInfo*>(nullptr), nullptr);
      zyn::objptr_t<MemoryStorage> twice;
      const std::string second = Store(again, *type, flags, twice);
      if (second != first) std::fprintf(stderr, "first:\n%s\nsecond:\n%s\n", first.c_str(), second.c_str());
      Check(second == first, "a tree read back stores the same tree");
      DeleteObject(again, *type);
    }
  }
  if (ref.object() != nullptr) DeleteObject(ref.object(), supplied ? *record : *type);
  ref.Assign(nullptr, static_cast<const zyn::MetaInfo*>(nullptr), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Fixture& fixture = Get();
  const int64_t blocks_before = fixture.locator.allocator.live.load();
  const uint32_t objects_before = zyn::GetLiveObjectCount();
  {
    Cursor in{data + 1, data + size};
    zyn::objptr_t<MemoryStorage> tree = MemoryStorage::Create();
    BuildTree(in, tree.get());
    // The first byte picks two records; every flag combination is read.
    const size_t count = sizeof kRecords / sizeof kRecords[0];
    const zyn::MetaInfo* picked[] = {kRecords[data[0] % count], kRecords[(data[0] >> 4) % count]};
    for (uint32_t flags = 0; flags < 8; ++flags) {
      for (const zyn::MetaInfo* record : picked) ReadInto(tree.get(), record, true, flags);
      ReadInto(tree.get(), nullptr, false, flags);
    }
  }
  Check(fixture.locator.allocator.live.load() == blocks_before, "every block made for the input was freed");
  Check(zyn::GetLiveObjectCount() == objects_before, "every framework object made for the input was destroyed");
  return 0;
}
