// zyn/serialization/testing/test_records.h
//
// Described records and small fakes shared by the serialization tests, the
// fuzz target and the benchmark: an empty type, a pointer member, strings,
// two versions of a flat and a nested record, a record with every member
// form (strings, arrays, pointer, holder, variant, companions), a holder
// chain for nesting limits, a three-level record for error chains, and
// `zyn::serialization_test::FakeProvider`, a meta-information provider that
// knows the records it is given.
//
//   zyn::serialization_test::FakeProvider provider;
//   provider.ServeAll();     // every record below and the mail records
//
// Records are static; the fakes belong to one test at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/meta/holders.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/record.h"
#include "zyn/meta/ser_value.h"
#include "zyn/registries/registry_interfaces.h"

// The empty type: a table holding only the end record.
struct EmptyRecord {};
ZYN_DECLARE_RECORD(EmptyRecord, 0x51E70001u);

// A pointer member (anyptr_t, composition 0x20000) declared as MailSettings.
struct SettingsPointer {
  zyn::anyptr_t settings;
};
ZYN_DECLARE_RECORD(SettingsPointer, 0x51E70002u);

// A narrow and a wide string.
struct TextRecord {
  zyn::string_t narrow;
  zyn::wstring_t wide;
};
ZYN_DECLARE_RECORD(TextRecord, 0x51E70003u);

// Two versions of one flat type (same serid): the second has one more member.
struct FlatV1 {
  uint32_t a;
  uint32_t b;
};
struct FlatV2 {
  uint32_t a;
  uint32_t b;
  uint32_t c;
};
ZYN_DECLARE_RECORD(FlatV1, 0x51E70010u);
ZYN_DECLARE_RECORD(FlatV2, 0x51E70010u);

// Two versions of a record embedding them (same serid).
struct NestV1 {
  FlatV1 inner;
  uint32_t tail;
};
struct NestV2 {
  FlatV2 inner;
  uint32_t tail;
};
ZYN_DECLARE_RECORD(NestV1, 0x51E70011u);
ZYN_DECLARE_RECORD(NestV2, 0x51E70011u);

// The serid of an embedded type no provider knows.
inline constexpr zyn::types::serid_t kUnknownSerid = 0x51E7DEADu;

// Writer and reader of a record whose middle member the reader cannot
// resolve (same serid): the reader's "hidden" names kUnknownSerid.
struct KnownEmbed {
  uint32_t before;
  FlatV1 hidden;
  uint32_t after;
};
struct UnknownEmbed {
  uint32_t before;
  FlatV1 hidden;
  uint32_t after;
};
ZYN_DECLARE_RECORD(KnownEmbed, 0x51E70012u);
ZYN_DECLARE_RECORD(UnknownEmbed, 0x51E70012u);

// An item of object arrays and the pointee of pointer members.
struct Item {
  uint32_t id;
  zyn::string_t name;
};
ZYN_DECLARE_RECORD(Item, 0x51E70020u);

// A value with an "_enabled" companion (flag byte at offset 4).
struct EnabledU32 {
  uint32_t value;
  uint8_t enabled;
};
// A value with an "_initialized" companion (flag byte at offset 4).
struct OptionalU32 {
  uint32_t value;
  uint8_t initialized;
};

// Every member form the binary serializer knows.
struct RichRecord {
  uint32_t count;
  zyn::string_t title;
  zyn::wstring_t wide;
  zyn::vector_t<uint32_t> numbers;  // array of basic values
  zyn::vector_t<Item> items;        // array of embedded objects
  zyn::vector_t<uint8_t> blob;      // byte vector
  uint8_t mac[6];                   // fixed byte array
  zyn::anyptr_t pointer;            // pointer member (Item)
  zyn::PolymorphicHolder holder;    // holder member (Item)
  zyn::SerValue variant;            // variant value
  EnabledU32 limit;                 // "_enabled"
  OptionalU32 retries;              // "_initialized"
  double ratio;
  int64_t offset;
  uint16_t port;
};
ZYN_DECLARE_RECORD(RichRecord, 0x51E70021u);

// A link of a chain of holders, for the nesting limit.
struct ChainLink {
  zyn::PolymorphicHolder next;
  uint32_t depth;
};
ZYN_DECLARE_RECORD(ChainLink, 0x51E70030u);

// Three levels for error chains: ErrOuter::items[i] -> ErrMiddle::inner ->
// ErrInner::text.
struct ErrInner {
  zyn::string_t text;
};
struct ErrMiddle {
  uint32_t id;
  ErrInner inner;
};
struct ErrOuter {
  zyn::vector_t<ErrMiddle> items;
};
ZYN_DECLARE_RECORD(ErrInner, 0x51E70040u);
ZYN_DECLARE_RECORD(ErrMiddle, 0x51E70041u);
ZYN_DECLARE_RECORD(ErrOuter, 0x51E70042u);

// A record with a sensitive member (specific data), as a framework call
// carries a secret between processes.
struct SensitiveRecord {
  zyn::vector_t<uint8_t> secret;  // the owning process's protected form
  uint32_t id;
};
ZYN_DECLARE_RECORD(SensitiveRecord, 0x51E70050u);

namespace zyn::serialization_test {

// zyn::serialization_test::FakeProvider
//
// A meta-information provider on the test's stack: answers GetMetaInfo for
// the records it serves (eNotFound otherwise) and counts lookups and
// references. Release never deletes.
class FakeProvider final : public IMetaInfoRegistry {
 public:
  FakeProvider() = default;
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  uint32_t AddRef() noexcept override { return ++m_refs; }
  uint32_t Release() noexcept override { return --m_refs; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  result_t EnumerateMetaInfo(vector_t<uint32_t>* out) noexcept override;
  result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept override;
  result_t RegisterMetaInfo(const MetaInfo* record) noexcept override;
  result_t UnregisterMetaInfo(types::serid_t serid) noexcept override;

  // Serves `record` under its serid (replacing an earlier one).
  void Serve(const MetaInfo& record);
  // Serves the mail records and the first version of every record above.
  void ServeAll();
  uint64_t lookups() const { return m_lookups.load(); }
  uint32_t refs() const { return m_refs.load(); }

 private:
  std::atomic<uint32_t> m_refs{0};
  std::atomic<uint64_t> m_lookups{0};
  mutable std::mutex m_mu;
  std::map<types::serid_t, const MetaInfo*> m_records;  // guarded by m_mu
};

// The bytes of a text of hexadecimal pairs ("01 00 8A").
std::vector<uint8_t> Hex(const char* text);
// The bytes as such a text.
std::string ToHex(const uint8_t* data, size_t size);
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return ToHex(bytes.data(), bytes.size()); }

// The record of `serid` among the records ServeAll serves, or null.
const MetaInfo* KnownRecord(types::serid_t serid);

// Frees the pointee of an anyptr_t member through its owner, destroyed as
// the type its serid names (pointees of pointer members of its own first),
// as the owner of the record must; the member becomes empty.
void FreePointee(anyptr_t& member);
// FreePointee for the pointer members of a record of `type` at `object`.
void FreePointees(void* object, const MetaInfo& type);

// A value-initialised object of `type` (zero bytes, then its traits'
// Construct) from `allocator`, or null when the allocator fails.
void* NewRecord(IAllocator& allocator, const MetaInfo& type);
// Ends a record made by NewRecord or by a serializer with `allocator` as
// its owner: its pointees (FreePointees), its traits' Destroy, the block.
void DeleteRecord(IAllocator& allocator, void* object, const MetaInfo& type);
inline void FreeRichPointee(RichRecord& record) { FreePointee(record.pointer); }

}  // namespace zyn::serialization_test
