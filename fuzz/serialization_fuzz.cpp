// Fuzz target of the binary serializer's reader. The first input byte picks
// the mode (bits 0-2: 0, 0x8, 0x10, 0x100000, 0x200000, strict, 0x18,
// 0x100008), the record (bits 3-5: MailPluginSettings, RichRecord with
// strings, arrays, pointer, holder and variant, a holder chain, a three-level
// record, strings, a pointer member, a nested record, or none: the type the
// stream names), whether the object is supplied or created (bit 6), and the
// interface (bit 7: the second, with error records); the rest is the stream.
//
// Checked on every input: the reader stays inside the input and reports the
// bytes it read; a stream that reads back is written again, and that stream
// reads back to an object that writes the same bytes; every block and every
// framework object made along the way is gone afterwards; and the binary
// serializer's shortcut for plain members and its compiled plans of records
// made only of them give exactly what the serializer base's full walk gives
// (result, bytes read, error records, the supplied object's content after a
// failed read, bytes written again), also for a description that each input
// rebuilds (from its last bytes) in the same storage, whose stream is also
// read back as written (a fixed record's image) and with one byte changed;
// the last input bit picks the plans' vector or word-by-word forms.
#include <algorithm>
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
#include "zyn/base/object.h"
#include "zyn/base/string.h"
#include "zyn/meta/record.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/serialization/testing/test_records.h"

namespace {

using zyn::result_t;
using zyn::fuzzing::Check;
using zyn::fuzzing::FuzzLocator;
using zyn::meta::Described;

struct Fixture {
  Fixture() {
    provider.ServeAll();
    Check(zyn::BinarySerializer::Create(&locator, &provider, 0, false, nullptr, zyn::IBinarySerializer::uuid,
                                        first.VoidRef()) == zyn::sOk);
    Check(first->QueryInterface(zyn::IBinarySerializer2::uuid, second.VoidRef()) == zyn::sOk);
  }
  FuzzLocator locator;
  zyn::serialization_test::FakeProvider provider;
  zyn::objptr_t<zyn::IBinarySerializer> first;
  zyn::objptr_t<zyn::IBinarySerializer2> second;
};

Fixture& Get() {
  static Fixture* fixture = new Fixture();  // lives for the whole run
  return *fixture;
}

constexpr uint32_t kModes[] = {0, 0x8, 0x10, 0x100000, 0x200000, 0x10000, 0x18, 0x100008};

const zyn::MetaInfo* const kRecords[] = {
    &Described<MailPluginSettings>::info,
    &Described<RichRecord>::info,
    &Described<ChainLink>::info,
    &Described<ErrOuter>::info,
    &Described<TextRecord>::info,
    &Described<SettingsPointer>::info,
    &Described<NestV1>::info,
    nullptr,
};

// A value-initialised object of `type` from the fuzz allocator.
void* NewObject(const zyn::MetaInfo& type) {
  void* object = zyn::serialization_test::NewRecord(Get().locator.allocator, type);
  Check(object != nullptr);
  return object;
}

void DeleteObject(void* object, const zyn::MetaInfo& type) {
  zyn::serialization_test::DeleteRecord(Get().locator.allocator, object, type);
}

// Writes `object` into `bytes` as the reader of `mode` expects it. Only a
// record that names a type nobody knows may refuse (it reads tolerantly,
// but cannot be written).
bool Write(void* object, const zyn::MetaInfo& type, uint32_t mode, std::vector<uint8_t>& bytes) {
  zyn::anyptr_t ref(object, &type);
  uint8_t* block = nullptr;
  uint32_t size = 0;
  const result_t r = Get().first->Serialize(&ref, &Get().locator.allocator, &block, &size, mode);
  if (r == zyn::eMetaInfoNotFound) return false;
  Check(r == zyn::sOk);
  // The "strm" reader expects no header.
  const uint32_t skip = (mode & zyn::IBinarySerializer::SerMode_StrmCompatible) != 0 ? 12 : 0;
  Check(size >= skip);
  bytes.assign(block + skip, block + size);
  Get().locator.allocator.Free(block);
  // Into a block of the caller's with room to spare (where a record of fixed
  // size is written as its image): the same bytes, and nothing beyond them.
  std::vector<uint8_t> room(size + 16, 0xEE);
  uint8_t* into = room.data();
  uint32_t capacity = static_cast<uint32_t>(room.size());
  Check(Get().first->Serialize(&ref, nullptr, &into, &capacity, mode) == zyn::sOk);
  Check(into == room.data() && capacity == size);
  Check(std::equal(bytes.begin(), bytes.end(), room.begin() + skip));
  for (size_t i = size; i < room.size(); ++i) Check(room[i] == 0xEE);
  return true;
}

// Reads a stream written by this serializer into a fresh object of `type`.
void* ReadBack(const std::vector<uint8_t>& bytes, const zyn::MetaInfo& type, uint32_t mode) {
  void* object = NewObject(type);
  zyn::anyptr_t ref(object, &type);
  const zyn::range_t<const uint8_t> data(bytes.data(), bytes.data() + bytes.size());
  uint32_t read = 0;
  Check(Get().first->Deserialize(&data, &ref, &read, mode) == zyn::sOk);
  return object;
}

// What one read of the input gave: its result, the bytes it read, and the
// stream the object it gave writes.
struct Outcome {
  result_t result = 0;
  size_t consumed = 0;
  std::vector<uint8_t> rewritten;
  std::u16string errors;  // every record's description and position
  result_t left = 0;      // a supplied object after a failed read: writing it
  std::vector<uint8_t> left_bytes;
  // Reads of the stream written again and of that stream with one byte
  // changed (a fixed record's image, and a stream next to one): result,
  // bytes read, and the object's bytes after each.
  std::vector<uint64_t> image_reads;
  std::vector<uint8_t> image_objects;
  bool operator==(const Outcome&) const = default;
};

Outcome ReadInput(const uint8_t* data, size_t size);
void CompareRebuiltDescription(const uint8_t* data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Plain members take a shortcut past the serializer base's walk, and
  // records made only of them a compiled plan; both roads must agree on
  // every input.
  // The plans compare descriptions and move images with the processor's
  // vectors where it has them, else word by word: both forms are checked.
  const bool vectors = (data[size - 1] & 1) != 0;
  zyn::detail::TEST_SetBinaryVectors(vectors);
  zyn::detail::TEST_SetBinaryDirectMembers(true);
  const Outcome fast = ReadInput(data, size);
  zyn::detail::TEST_SetBinaryDirectMembers(false);
  const Outcome walked = ReadInput(data, size);
  zyn::detail::TEST_SetBinaryDirectMembers(true);
  Check(fast == walked, "the shortcut for plain members and the compiled plans give what the full walk gives");
  CompareRebuiltDescription(data, size);
  zyn::detail::TEST_SetBinaryVectors(true);
  return 0;
}

namespace {

// A description rebuilt from every input in the same storage: the plans the
// serializer compiled for earlier inputs' descriptions there must never run
// for this one. Members: plain values at aligned places of a 32-byte object,
// and an embedded record in its second half with members of its own.
struct Room {
  zyn::MetaInfoField outer[5];
  zyn::MetaInfo info;
  zyn::MetaInfoFieldExt embedded;
  const zyn::MetaInfo* variable;
  zyn::MetaInfoField inner[4];
  zyn::MetaInfo inner_info;
};
struct Slab {
  alignas(8) uint8_t bytes[32];
};
constexpr zyn::types::serid_t kRoomSerid = 0x5C0000F1u;
constexpr zyn::types::serid_t kRoomInnerSerid = 0x5C0000F2u;

// One member from a description byte: its type code (0 for the embedded
// record) and an offset aligned to its size within `span` bytes.
zyn::MetaInfoField Member(uint8_t byte, uint32_t span, Room& room, bool inner) {
  namespace tc = zyn::type_code;
  constexpr uint32_t kTypes[] = {tc::kUInt8,  tc::kInt8,  tc::kBool,   tc::kUInt16,
                                 tc::kUInt32, tc::kInt64, tc::kUInt64, 0};
  constexpr uint32_t kSizes[] = {1, 1, 1, 2, 4, 8, 8, 16};
  const uint32_t pick = inner && (byte & 7) == 7 ? 0 : byte & 7;
  const uint32_t width = kSizes[pick];
  if (kTypes[pick] == 0) {
    return zyn::meta::MakeField(kRoomInnerSerid, "inner", zyn::meta::kEmbeddedFlags, 16, 16, &room.embedded);
  }
  const uint32_t offset = ((byte >> 3) % (span / width)) * width;
  return zyn::meta::MakeField(kTypes[pick], "member", 0, offset, width);
}

void CompareRebuiltDescription(const uint8_t* data, size_t size) {
  static Room* room = [] {
    auto* made = new Room{};
    made->info = {kRoomSerid, "Room", sizeof(Slab), made->outer, &zyn::meta::kTypeTraits<Slab>};
    made->inner_info = {kRoomInnerSerid, "RoomInner", 16, made->inner, nullptr};
    Get().provider.Serve(made->info);
    Get().provider.Serve(made->inner_info);
    return made;
  }();
  // The description from the input's last bytes: counts, then members.
  uint8_t shape[8] = {};
  for (size_t i = 0; i < sizeof shape && i < size; ++i) shape[i] = data[size - 1 - i];
  const size_t outer = 1 + shape[0] % 4;
  const size_t inner = shape[0] / 4 % 4;
  for (size_t i = 0; i < outer; ++i) room->outer[i] = Member(shape[1 + i], 16, *room, false);
  room->outer[outer] = zyn::meta::kEndField;
  for (size_t i = 0; i < inner; ++i)
    room->inner[i] = Member(shape[5 + i % 3] ^ static_cast<uint8_t>(i), 16, *room, true);
  room->inner[inner] = zyn::meta::kEndField;
  room->embedded = {2, zyn::meta::kEmbeddedFlags, 16, nullptr, &room->variable, nullptr};
  room->variable = &room->inner_info;

  const uint32_t mode = kModes[data[0] & 7];
  Slab source{};
  for (size_t i = 0; i < sizeof source.bytes; ++i) source.bytes[i] = i < size ? data[i] : static_cast<uint8_t>(i);
  const auto once = [&] {
    std::vector<uint8_t> bytes;
    Outcome outcome;
    Slab copy = source;
    Check(Write(&copy, room->info, mode, bytes));
    outcome.rewritten = bytes;
    Slab back{};
    zyn::anyptr_t ref(&back, &room->info);
    const zyn::range_t<const uint8_t> whole(data, data + size);
    uint32_t read = 0xFFFFFFFF;
    outcome.result = Get().first->Deserialize(&whole, &ref, &read, mode);
    outcome.consumed = read;
    outcome.left_bytes.assign(back.bytes, back.bytes + sizeof back.bytes);
    // The stream just written, and the same with the byte the input picks
    // set to the input's first byte.
    std::vector<uint8_t> changed = bytes;
    if (!changed.empty()) changed[data[size / 2] % changed.size()] = data[0];
    for (const std::vector<uint8_t>* stream : {&bytes, &changed}) {
      Slab into{};
      std::memset(into.bytes, 0xA5, sizeof into.bytes);
      zyn::anyptr_t target(&into, &room->info);
      const zyn::range_t<const uint8_t> range(stream->data(), stream->data() + stream->size());
      uint32_t got = 0xFFFFFFFF;
      const result_t r = Get().first->Deserialize(&range, &target, &got, mode);
      outcome.image_reads.push_back((static_cast<uint64_t>(static_cast<uint32_t>(r)) << 32) | got);
      outcome.image_objects.insert(outcome.image_objects.end(), into.bytes, into.bytes + sizeof into.bytes);
    }
    return outcome;
  };
  zyn::detail::TEST_SetBinaryDirectMembers(true);
  const Outcome planned = once();
  zyn::detail::TEST_SetBinaryDirectMembers(false);
  const Outcome walked = once();
  zyn::detail::TEST_SetBinaryDirectMembers(true);
  Check(planned == walked, "a description rebuilt at the same address is served as the walk serves it");
}

Outcome ReadInput(const uint8_t* data, size_t size) {
  Outcome outcome;
  Fixture& fixture = Get();
  const uint8_t selector = data[0];
  const uint32_t mode = kModes[selector & 7];
  const zyn::MetaInfo* record = kRecords[(selector >> 3) & 7];
  const bool supplied = record != nullptr && (selector & 0x40) != 0;
  const bool second = (selector & 0x80) != 0;
  const int64_t blocks_before = fixture.locator.allocator.live.load();
  const uint32_t objects_before = zyn::GetLiveObjectCount();
  // The input in a block of its own, so that a read past it shows.
  std::vector<uint8_t> input(data + 1, data + size);

  void* object = supplied ? NewObject(*record) : nullptr;
  zyn::anyptr_t ref(object, record);
  const zyn::range_t<const uint8_t> whole(input.data(), input.data() + input.size());
  result_t r;
  if (second) {
    uint32_t mode_and_version[2] = {mode, 0};
    zyn::range_t<const uint8_t> range = whole;
    zyn::SerializerErrorInfo* errors = nullptr;
    r = fixture.second->Deserialize(&ref, mode_and_version, &range, &errors);
    Check(range.begin() == whole.begin() && range.end() <= whole.end());
    outcome.consumed = range.size();
    if (errors != nullptr) {
      Check(ZYN_FAILED(r));
      for (zyn::SerializerErrorInfo* e = errors; e != nullptr; e = e->next()) {
        zyn::wstring_t text;
        uint32_t position = 0;
        Check(e->GetDescription(&text) == zyn::sOk);
        Check(e->GetPosition(&position) == zyn::sOk);
        outcome.errors.append(text.data(), text.size());
        outcome.errors.append(u" @");
        const std::string at = std::to_string(position);
        outcome.errors.append(at.begin(), at.end());
        outcome.errors.append(u"; ");
      }
      errors->Release();
    }
  } else {
    uint32_t read = 0xFFFFFFFF;
    r = fixture.first->Deserialize(&whole, &ref, &read, mode);
    Check(read == 0xFFFFFFFF || read <= input.size());
    outcome.consumed = read;
  }

  const zyn::MetaInfo* type = ref.meta_info();
  if (!supplied) {
    // A failed call hands nothing out.
    Check(ZYN_SUCCEEDED(r) || ref.object() == nullptr);
    if (ref.object() != nullptr) Check(ref.owner() == &fixture.locator.allocator);
  }
  if (ZYN_SUCCEEDED(r) && ref.object() != nullptr && type != nullptr) {
    std::vector<uint8_t>& once = outcome.rewritten;
    if (Write(ref.object(), *type, mode, once)) {
      void* again = ReadBack(once, *type, mode);
      std::vector<uint8_t> twice;
      Check(Write(again, *type, mode, twice));
      Check(once == twice);
      DeleteObject(again, *type);
    }
  }
  if (ZYN_FAILED(r) && supplied) {
    // What a failed read left in the caller's object (through the walk, so
    // that both roads are seen by the same writer).
    const bool direct = zyn::detail::TEST_DirectMembersEnabled();
    zyn::detail::TEST_SetBinaryDirectMembers(false);
    zyn::anyptr_t left(object, record);
    uint8_t* block = nullptr;
    uint32_t written = 0;
    outcome.left = fixture.first->Serialize(&left, &fixture.locator.allocator, &block, &written, mode);
    if (ZYN_SUCCEEDED(outcome.left)) outcome.left_bytes.assign(block, block + written);
    fixture.locator.allocator.Free(block);
    zyn::detail::TEST_SetBinaryDirectMembers(direct);
  }
  if (ref.object() != nullptr) {
    if (supplied) {
      DeleteObject(ref.object(), *record);
    } else {
      DeleteObject(ref.object(), *type);
    }
  }
  ref.Assign(nullptr, static_cast<const zyn::MetaInfo*>(nullptr), nullptr);
  Check(fixture.locator.allocator.live.load() == blocks_before, "every block made for the input was freed");
  Check(zyn::GetLiveObjectCount() == objects_before, "every framework object made for the input was destroyed");
  outcome.result = r;
  return outcome;
}

}  // namespace
