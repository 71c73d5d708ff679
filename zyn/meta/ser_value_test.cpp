/*
 * Exercises the tagged serializer value through its public setters, moves and accessors, and
 * checks ownership by counting rather than by looking inside. Allocators that count blocks and
 * references, an interface object that counts its references and a payload type that counts its
 * live instances together show whether something was released too early, twice or not at all. The
 * small builders near the top make payloads tied to such an allocator, and the tests put them into
 * values, change or move those values, and compare the counters. Values sit in inner scopes in
 * many tests, so that the final counts are read after their destructors have run. The later tests
 * cover defaults, failing copies, reading from raw member addresses and access by the wrong kind.
 */
#include "zyn/meta/ser_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "testing/allocators.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/meta/holders.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/record.h"

namespace {

using zyn::PolymorphicHolder;
using zyn::SerValue;
using zyn::string_t;
using zyn::vector_t;
using zyn::wstring_t;
using zyn::testing::CountingAllocator;
namespace kind = zyn::ser_kind;

// An interface object on the test's stack that counts its references.
class CountingObject final : public zyn::IObject {
 public:
  // The count starts at 0 and not at 1, so refs equals the number of references that values hold
  // at that moment. One release too many would wrap it to 0xFFFFFFFF, which the checks against 0
  // also catch.
  uint32_t AddRef() noexcept override {
    ++add_refs;
    return ++refs;
  }
  uint32_t Release() noexcept override {
    ++releases;
    // The object lives on the stack, so reaching zero must not delete it. The flag stays set
    // afterwards, which exposes a release followed by a new AddRef even though refs would end at
    // the right number.
    if (--refs == 0) released_to_zero = true;
    return refs;
  }
  // Refuses each interface and nulls the result pointer, as callers of this method expect on
  // failure; the tests need only the two counting methods.
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    return zyn::eNoInterface;
  }

  uint32_t refs = 0;
  uint32_t add_refs = 0;
  uint32_t releases = 0;
  bool released_to_zero = false;
};

// The counter rises in both constructors and falls in the destructor, so a clone made by a holder
// is counted like an original. The declared copy constructor suppresses an implicit move
// constructor, so moving a Tracked also counts as a new instance. Assignment creates no object and
// leaves the counter alone.
struct Tracked {
  static inline int live = 0;
  uint32_t value = 0;
  explicit Tracked(uint32_t v = 0) : value(v) { ++live; }
  Tracked(const Tracked& other) : value(other.value) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --live; }
};

// The table holds just its end entry, so the type is described without fields. What the holder
// needs from the description are the type traits, through which it clones and destroys the object.
constexpr zyn::MetaInfoField kNoFields[] = {zyn::meta::kEndField};
const zyn::MetaInfo kTrackedInfo{0x7E57AB1E, "Tracked", sizeof(Tracked), kNoFields, &zyn::meta::kTypeTraits<Tracked>};

// Copies the text into a std::string so that comparisons look at characters and not at addresses,
// and so that gtest can print both sides. The size is passed along, so the copy does not depend on
// a terminator.
std::string Narrow(const string_t& s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); }

// Texts and byte counts long enough for heap blocks.
constexpr char8_t kLongText[] = u8"a narrow text that lives in a heap block";
constexpr char16_t kLongWide[] = u"a wide text on the heap";

// Builds the object in a block from `alloc` and hands both to the holder, with `alloc` as the
// owner that gets the block back. The holder then accounts for one live block, one allocator
// reference and one live Tracked, the three numbers the tests watch.
PolymorphicHolder HolderOf(CountingAllocator& alloc, uint32_t value) {
  void* block = alloc.Alloc(sizeof(Tracked));
  return PolymorphicHolder(::new (block) Tracked(value), &kTrackedInfo, &alloc);
}

// A null `alloc` gives a vector whose storage none of the test's counters see, which is how the
// by-reference target in World is built.
vector_t<uint8_t> BytesOf(CountingAllocator* alloc, std::initializer_list<uint8_t> bytes) {
  vector_t<uint8_t> v(alloc);
  v.append(bytes.begin(), bytes.end());
  return v;
}

// ---------------------------------------------------------------------------
// Kind transitions

// Everything a transition may touch: the start payloads come from `start`,
// the payloads handed to the setters live in `source`, the by-reference
// targets outside any value.
struct World {
  // The allocators and objects are declared first because members are destroyed in reverse order:
  // the string, vector and holder below still have to give their blocks back to `source` when they
  // go.
  CountingAllocator start;
  CountingAllocator source;
  CountingObject start_object;
  CountingObject new_object;
  uint8_t bytes[4] = {1, 2, 3, 4};
  // Built without a counting allocator, so that the counters of `start` and `source` speak only
  // for the payloads that pass through values.
  string_t outside_text{kLongText};
  vector_t<uint8_t> outside_bytes = BytesOf(nullptr, {9, 8, 7});
  string_t text{kLongText, &source};
  wstring_t wide{kLongWide, &source};
  vector_t<uint8_t> vec = BytesOf(&source, {5, 6, 7, 8, 9});
  // Building this member raises Tracked::live by one, so a baseline of that counter has to be read
  // after the World exists.
  PolymorphicHolder holder = HolderOf(source, 77);
};

// Owning payloads are moved in, so the value itself holds the block and the reference taken from
// `start`; once they are replaced, that allocator must be back at zero. The assertions end only
// this helper, not the test that called it.
void SetStart(World& w, SerValue& v, uint32_t k) {
  switch (k) {
    case kind::kEmpty:
      break;
    case kind::kNothing:
      ASSERT_EQ(v.SetDefault(kind::kNothing), zyn::sOk);
      break;
    case kind::kUInt32:
      v.Set<kind::kUInt32>(7);
      break;
    case kind::kObject:
      v.Set<kind::kObject>(&w.start_object);
      break;
    case kind::kString:
      v.MoveIn(string_t(kLongText, &w.start));
      break;
    case kind::kWString:
      v.MoveIn(wstring_t(kLongWide, &w.start));
      break;
    case kind::kByteRange:
      v.Set<kind::kByteRange>(zyn::ByteRange(w.bytes, w.bytes + 2));
      break;
    case kind::kHolder:
      v.MoveIn(HolderOf(w.start, 1));
      break;
    case kind::kByteVector:
      v.MoveIn(BytesOf(&w.start, {1, 1, 1, 1, 1, 1}));
      break;
    case kind::ByRef(kind::kString):
      v.Set<kind::ByRef(kind::kString)>(&w.outside_text);
      break;
    case kind::kByteVectorRef:
      v.Set<kind::kByteVectorRef>(&w.outside_bytes);
      break;
    default:
      FAIL() << "no start payload for kind " << k;
  }
  ASSERT_EQ(v.kind(), k);
}

// Uses the copying setters, so the originals in World remain for comparison. When the value
// already has kind `k`, a string, vector or holder is assigned in place; in the other cases the
// old payload is released and a new one constructed.
void SetTarget(World& w, SerValue& v, uint32_t k) {
  switch (k) {
    case kind::kUInt32:
      v.Set<kind::kUInt32>(0xDEADBEEF);
      break;
    case kind::kObject:
      v.Set<kind::kObject>(&w.new_object);
      break;
    case kind::kString:
      v.Set<kind::kString>(w.text);
      break;
    case kind::kWString:
      v.Set<kind::kWString>(w.wide);
      break;
    case kind::kByteRange:
      v.Set<kind::kByteRange>(zyn::ByteRange(w.bytes + 1, w.bytes + 4));
      break;
    case kind::kHolder:
      v.Set<kind::kHolder>(w.holder);
      break;
    case kind::kByteVector:
      v.Set<kind::kByteVector>(w.vec);
      break;
    case kind::ByRef(kind::kString):
      v.Set<kind::ByRef(kind::kString)>(&w.outside_text);
      break;
    case kind::kByteVectorRef:
      v.Set<kind::kByteVectorRef>(&w.outside_bytes);
      break;
    default:
      FAIL() << "no target payload for kind " << k;
  }
}

// Owning kinds must have the same content at a different address, while the range and the
// by-reference kinds must hold the very addresses that were set.
void ExpectTargetPayload(World& w, const SerValue& v, uint32_t k) {
  ASSERT_EQ(v.kind(), k);
  switch (k) {
    case kind::kUInt32:
      EXPECT_EQ(v.Get<kind::kUInt32>(), 0xDEADBEEFu);
      break;
    case kind::kObject:
      EXPECT_EQ(v.Get<kind::kObject>(), &w.new_object);
      break;
    case kind::kString:
      EXPECT_EQ(Narrow(v.Get<kind::kString>()), Narrow(w.text));
      EXPECT_NE(v.Get<kind::kString>().data(), w.text.data());  // a copy
      // The copy follows the allocator of its source. This matters most for string to string,
      // where the assignment in place also has to let go of the allocator in `start`.
      EXPECT_EQ(v.Get<kind::kString>().get_allocator(), &w.source);
      break;
    case kind::kWString:
      EXPECT_EQ(v.Get<kind::kWString>().view(), w.wide.view());
      EXPECT_NE(v.Get<kind::kWString>().data(), w.wide.data());
      break;
    case kind::kByteRange:
      // A byte range copies its two pointers and not the bytes: bytes + 1 to bytes + 4 still
      // denotes the three bytes 2, 3 and 4 inside World.
      EXPECT_EQ(v.Get<kind::kByteRange>().begin(), w.bytes + 1);
      EXPECT_EQ(v.Get<kind::kByteRange>().end(), w.bytes + 4);
      break;
    case kind::kHolder: {
      const PolymorphicHolder& h = v.Get<kind::kHolder>();
      EXPECT_NE(h.object(), w.holder.object());  // a clone
      ASSERT_NE(h.object(), nullptr);
      EXPECT_EQ(static_cast<Tracked*>(h.object())->value, 77u);
      // The clone is owned by the allocator of the holder it was copied from, so its block counts
      // against `source`.
      EXPECT_EQ(h.owner(), &w.source);
      break;
    }
    case kind::kByteVector:
      EXPECT_EQ(std::vector<uint8_t>(v.Get<kind::kByteVector>().begin(), v.Get<kind::kByteVector>().end()),
                (std::vector<uint8_t>{5, 6, 7, 8, 9}));
      EXPECT_NE(v.Get<kind::kByteVector>().data(), w.vec.data());
      break;
    case kind::ByRef(kind::kString):
      EXPECT_EQ(v.Get<kind::ByRef(kind::kString)>(), &w.outside_text);
      break;
    case kind::kByteVectorRef:
      EXPECT_EQ(v.Get<kind::kByteVectorRef>(), &w.outside_bytes);
      break;
  }
}

// Runs 11 start kinds against 9 targets, 99 pairs, including those where both kinds are equal and
// the setter takes its assignment path. Kinds 0 and 1 are missing from the targets because they
// have no payload and so no typed setter.
TEST(SerValueKinds, EveryTransitionReleasesTheOldPayloadExactly) {
  const uint32_t starts[] = {
      kind::kEmpty,        kind::kNothing,   kind::kUInt32, kind::kObject,     kind::kString,
      kind::kWString,      kind::kByteRange, kind::kHolder, kind::kByteVector, kind::ByRef(kind::kString),
      kind::kByteVectorRef};
  const uint32_t targets[] = {kind::kUInt32,       kind::kObject, kind::kString,     kind::kWString,
                              kind::kByteRange,    kind::kHolder, kind::kByteVector, kind::ByRef(kind::kString),
                              kind::kByteVectorRef};
  for (uint32_t from : starts) {
    for (uint32_t to : targets) {
      SCOPED_TRACE(::testing::Message() << "0x" << std::hex << from << " -> 0x" << to);
      // A fresh World for each pair starts the counters anew, so a leak in one pair cannot hide or
      // spoil the result of the next.
      World w;
      // The baselines are not zero: World's own text, wide text, vector and holder already occupy
      // blocks in `source`, and its holder keeps one Tracked alive.
      const uint64_t source_blocks = w.source.live_blocks();
      const int tracked_before = Tracked::live;
      const char8_t* outside_data = w.outside_text.data();
      {
        SerValue v;
        SetStart(w, v, from);
        SetTarget(w, v, to);
        ExpectTargetPayload(w, v, to);
        // The start payload is gone: its interface reference, blocks and
        // allocator reference, and its held object.
        EXPECT_EQ(w.start_object.refs, 0u);
        EXPECT_EQ(w.start.live_blocks(), 0u);
        EXPECT_EQ(w.start.refs(), 0u);
        // Only the object target adds a reference, and exactly one; a setter that forgot to
        // balance its AddRef would show 2 here.
        EXPECT_EQ(w.new_object.refs, to == kind::kObject ? 1u : 0u);
        // From holder to holder, the start object with value 1 comes and goes and a clone with
        // value 77 arrives, so the net change is one instance, the same as from a kind that held
        // none.
        EXPECT_EQ(Tracked::live, tracked_before + (to == kind::kHolder ? 1 : 0));
        // The by-reference target was neither copied nor freed.
        EXPECT_EQ(w.outside_text.data(), outside_data);
        EXPECT_EQ(Narrow(w.outside_text), Narrow(string_t(kLongText)));
        EXPECT_EQ(w.outside_bytes.size(), 3u);

        // Resetting must give back what the target payload took, and the counts return to the
        // baselines read before the value existed.
        v.Reset();
        EXPECT_TRUE(v.empty());
        EXPECT_EQ(w.new_object.refs, 0u);
        EXPECT_EQ(w.source.live_blocks(), source_blocks);
        EXPECT_EQ(Tracked::live, tracked_before);
      }
      EXPECT_EQ(w.outside_text.data(), outside_data);
    }
  }
}

TEST(SerValueKinds, HolderIsDestroyedAndItsOwnerReleasedBeforeTheStringIsStored) {
  CountingAllocator owner;
  const int tracked_before = Tracked::live;
  SerValue v;
  v.MoveIn(HolderOf(owner, 3));
  EXPECT_EQ(owner.refs(), 1u);
  // The temporary string is given no allocator, so the counts on `owner` reflect the holder alone:
  // its object destroyed, its block returned and its reference dropped.
  v.Set<kind::kString>(string_t(u8"short"));
  EXPECT_EQ(Tracked::live, tracked_before);
  EXPECT_EQ(owner.live_blocks(), 0u);
  EXPECT_EQ(owner.refs(), 0u);
  EXPECT_EQ(Narrow(v.Get<kind::kString>()), "short");
}

TEST(SerValueKinds, InterfaceReferenceIsReleasedOnce) {
  CountingObject object;
  {
    SerValue v;
    v.Set<kind::kObject>(&object);
    EXPECT_EQ(object.add_refs, 1u);
    // Changing to a scalar kind must release the pointer at once. The Reset and the destructor
    // that follow find kind 5's successor, a plain integer, and then an empty value, so the
    // release count has to stay at 1.
    v.Set<kind::kInt32>(5);
    EXPECT_EQ(object.releases, 1u);
    v.Reset();
  }
  EXPECT_EQ(object.releases, 1u);
  EXPECT_EQ(object.refs, 0u);
}

TEST(SerValueKinds, SettingTheHeldPointerAgainKeepsTheObjectAlive) {
  CountingObject object;
  SerValue v;
  v.Set<kind::kObject>(&object);  // the value's reference is the only one
  // The argument is a reference into the value's own payload. The setter first copies the pointer
  // and adds a reference, then releases the old payload, so the count goes 1, 2, 1. With the
  // release first it would go 1, 0, 1 and set the flag.
  v.Set<kind::kObject>(v.Get<kind::kObject>());
  EXPECT_FALSE(object.released_to_zero);
  EXPECT_EQ(object.refs, 1u);
  SerValue copy(v);
  EXPECT_EQ(object.refs, 2u);
  // Both values hold the same pointer, so the assignment must again take its reference before
  // giving one up; the count is 2 before and after.
  v.Assign(copy);
  EXPECT_FALSE(object.released_to_zero);
  EXPECT_EQ(object.refs, 2u);
  v.Reset();
  copy.Reset();
  EXPECT_EQ(object.refs, 0u);
}

TEST(SerValueKinds, ByReferenceKindsNeverCopyOrFreeTheirTarget) {
  CountingAllocator alloc;
  string_t text(kLongText, &alloc);
  vector_t<uint8_t> bytes = BytesOf(&alloc, {1, 2, 3, 4, 5});
  PolymorphicHolder holder = HolderOf(alloc, 5);
  uint32_t number = 11;
  // The total number of allocations is recorded, not the live blocks, so even a copy that was made
  // and freed again would be noticed.
  const uint64_t allocs = alloc.allocs();
  const uint32_t refs = alloc.refs();
  const int tracked = Tracked::live;
  const struct {
    uint32_t kind;
    void* target;
  } cases[] = {
      {kind::ByRef(kind::kString), &text},
      {kind::kByteVectorRef, &bytes},
      {kind::ByRef(kind::kHolder), &holder},
      {kind::ByRef(kind::kUInt32), &number},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    {
      SerValue v;
      ASSERT_EQ(v.SetFrom(c.kind, c.target), zyn::sOk);
      EXPECT_EQ(v.kind(), c.kind);
      SerValue copy(v);  // copies the address
      SerValue assigned;
      assigned.Assign(v);
      EXPECT_EQ(copy.kind(), c.kind);
      EXPECT_EQ(assigned.kind(), c.kind);
      v.Reset();
      // Leaving a by-reference kind is the point at which a mistaken release would free the
      // target, whereas the Reset above covers going to empty.
      copy.Set<kind::kUInt8>(1);  // re-set away from the reference
    }
    EXPECT_EQ(alloc.allocs(), allocs);
    EXPECT_EQ(alloc.frees(), 0u);
    EXPECT_EQ(alloc.refs(), refs);
    EXPECT_EQ(Tracked::live, tracked);
  }
  // Checked outside the loop because Get takes the kind as a template argument, which a kind read
  // from a table at run time cannot supply.
  SerValue v;
  v.Set<kind::ByRef(kind::kString)>(&text);
  SerValue copy(v);
  EXPECT_EQ(copy.Get<kind::ByRef(kind::kString)>(), &text);
  EXPECT_EQ(Narrow(text), Narrow(string_t(kLongText)));
  EXPECT_EQ(number, 11u);
}

// The refused numbers include the direct neighbours of valid ones: 18 after 17, 0x1008 after
// 0x1007, 0x4012 after 0x4011 and 0x5008 after 0x5007. A range check that is off by one would
// accept one of them.
TEST(SerValueDefaults, ZeroValuesAndRefusals) {
  CountingAllocator alloc;
  const struct {
    uint32_t kind;
    bool accepted;
  } cases[] = {
      {0, true},
      {1, true},
      {2, true},
      {3, true},
      {4, true},
      {5, true},
      {6, true},
      {7, true},
      {8, true},
      {9, true},
      {10, true},
      {11, true},
      {12, true},
      {14, true},
      {15, true},
      {17, true},
      {0x1007, true},
      // No default exists for an interface pointer, a byte range or a reference.
      {13, false},
      {16, false},
      {0x4000, false},
      {0x4005, false},
      {0x400E, false},
      {0x4011, false},
      {0x5007, false},
      // Numbers that are no kind at all.
      {18, false},
      {0x1000, false},
      {0x1008, false},
      {0x4012, false},
      {0x5008, false},
      {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    SerValue v;
    v.MoveIn(string_t(kLongText, &alloc));  // something to release first
    const zyn::result_t r = v.SetDefault(c.kind);
    EXPECT_EQ(alloc.live_blocks(), 0u);
    EXPECT_EQ(alloc.refs(), 0u);
    if (!c.accepted) {
      // 0x80000042 is the numeric form of eNotSupported. The old string is gone even on this path:
      // a refused default leaves the value empty, unlike a refused SetFrom, which keeps the
      // earlier value.
      EXPECT_EQ(static_cast<uint32_t>(r), 0x80000042u);
      EXPECT_TRUE(v.empty());
      continue;
    }
    EXPECT_EQ(r, zyn::sOk);
    EXPECT_EQ(v.kind(), c.kind);
    // Typed checks for a selection of kinds; the others, among them the valueless kinds 0 and 1,
    // are covered by the comparison of the kind above.
    switch (c.kind) {
      case kind::kBool:
        EXPECT_FALSE(v.Get<kind::kBool>());
        break;
      case kind::kUInt64:
        EXPECT_EQ(v.Get<kind::kUInt64>(), 0u);
        break;
      case kind::kDouble:
        EXPECT_EQ(v.Get<kind::kDouble>(), 0.0);
        break;
      case kind::kDateTime:
        EXPECT_EQ(v.Get<kind::kDateTime>(), 0u);
        break;
      case kind::kString:
        EXPECT_TRUE(v.Get<kind::kString>().empty());
        // The default string does not inherit the allocator of the string that was just released.
        EXPECT_EQ(v.Get<kind::kString>().get_allocator(), nullptr);
        break;
      case kind::kWString:
        EXPECT_TRUE(v.Get<kind::kWString>().empty());
        break;
      case kind::kHolder:
        EXPECT_TRUE(v.Get<kind::kHolder>().empty());
        EXPECT_EQ(v.Get<kind::kHolder>().owner(), nullptr);
        break;
      case kind::kByteVector:
        EXPECT_TRUE(v.Get<kind::kByteVector>().empty());
        break;
      default:
        break;
    }
  }
}

// One value takes a vector, then a holder, then a string, so each move also has to release the
// payload before it. The sources are read after the move on purpose, since their emptied state is
// part of what the setters promise.
TEST(SerValueMoveIn, SourcesAreLeftEmpty) {
  CountingAllocator alloc;
  const int tracked = Tracked::live;
  {
    SerValue v;
    vector_t<uint8_t> bytes = BytesOf(&alloc, {1, 2, 3, 4, 5, 6});
    const uint8_t* storage = bytes.data();
    v.MoveIn(std::move(bytes));
    EXPECT_EQ(v.Get<kind::kByteVector>().data(), storage);  // the storage itself
    EXPECT_EQ(v.Get<kind::kByteVector>().get_allocator(), &alloc);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(bytes.data(), nullptr);
    EXPECT_EQ(bytes.get_allocator(), nullptr);
    EXPECT_EQ(alloc.refs(), 1u);  // the value's vector holds the one reference

    PolymorphicHolder holder = HolderOf(alloc, 8);
    void* object = holder.object();
    v.MoveIn(std::move(holder));
    // The same object address means that the holder was taken over and not cloned; the live count
    // below confirms that there is still just one instance.
    EXPECT_EQ(v.Get<kind::kHolder>().object(), object);
    EXPECT_EQ(v.Get<kind::kHolder>().owner(), &alloc);
    EXPECT_TRUE(holder.empty());
    EXPECT_EQ(holder.owner(), nullptr);
    EXPECT_EQ(Tracked::live, tracked + 1);

    string_t text(kLongText, &alloc);
    const char8_t* buffer = text.data();
    v.MoveIn(std::move(text));
    EXPECT_EQ(v.Get<kind::kString>().data(), buffer);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.get_allocator(), &alloc);  // a moved-from string keeps its allocator
    EXPECT_EQ(Tracked::live, tracked);        // the holder went when the string came
  }
  // Read after the scope because the moved-from `text` keeps its allocator reference until it is
  // destroyed.
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST(SerValueMove, MovedFromValuesKeepTheirKindAndStayDestructible) {
  CountingAllocator alloc;
  CountingObject object;
  const int tracked = Tracked::live;
  // The five owning kinds other than none-heap scalars are listed one by one, and kInt64 stands
  // for the kinds that own nothing.
  const uint32_t kinds[] = {kind::kObject, kind::kString,     kind::kWString,
                            kind::kHolder, kind::kByteVector, kind::kInt64};
  for (uint32_t k : kinds) {
    SCOPED_TRACE(k);
    {
      SerValue source;
      switch (k) {
        case kind::kObject:
          source.Set<kind::kObject>(&object);
          break;
        case kind::kString:
          source.MoveIn(string_t(kLongText, &alloc));
          break;
        case kind::kWString:
          source.MoveIn(wstring_t(kLongWide, &alloc));
          break;
        case kind::kHolder:
          source.MoveIn(HolderOf(alloc, 2));
          break;
        case kind::kByteVector:
          source.MoveIn(BytesOf(&alloc, {1, 2, 3}));
          break;
        default:
          source.Set<kind::kInt64>(-5);
          break;
      }
      // One block for the string, holder and vector kinds and none for the object and integer; a
      // move must leave the number unchanged in both cases.
      const uint64_t blocks = alloc.live_blocks();
      SerValue moved(std::move(source));
      EXPECT_EQ(source.kind(), k);  // the tag stays, the payload is empty
      EXPECT_EQ(moved.kind(), k);
      EXPECT_EQ(alloc.live_blocks(), blocks);  // nothing copied
      switch (k) {
        case kind::kObject:
          EXPECT_EQ(source.Get<kind::kObject>(), nullptr);
          // The reference changes hands with the pointer: the source now holds null, so the count
          // stays at 1 and the source's destructor has nothing to release.
          EXPECT_EQ(object.refs, 1u);
          break;
        case kind::kString:
          EXPECT_TRUE(source.Get<kind::kString>().empty());
          break;
        case kind::kHolder:
          EXPECT_TRUE(source.Get<kind::kHolder>().empty());
          break;
        case kind::kByteVector:
          EXPECT_TRUE(source.Get<kind::kByteVector>().empty());
          break;
        default:
          break;
      }
      SerValue copy_of_empty(source);  // a moved-from value still copies
      EXPECT_EQ(copy_of_empty.kind(), k);

      SerValue target;
      // The target gets a heap string first, so that the move assignment also has to release an
      // old payload to bring the allocator back to zero at the end.
      target.Set<kind::kString>(string_t(kLongText, &alloc));
      target = std::move(moved);
      EXPECT_EQ(target.kind(), k);
      EXPECT_TRUE(moved.empty());  // move assignment resets the source
      // The alias makes source and target the same object. Since a move assignment normally resets
      // its source to kind 0, it has to recognise this case or it would empty the value it just
      // filled.
      SerValue& same = target;
      target = std::move(same);  // and moving into itself keeps the value
      EXPECT_EQ(target.kind(), k);
    }
    EXPECT_EQ(object.refs, 0u);
    EXPECT_EQ(alloc.live_blocks(), 0u);
    EXPECT_EQ(alloc.refs(), 0u);
    EXPECT_EQ(Tracked::live, tracked);
  }
}

// A copy that throws inside Assign leaves the target as it was and
// destructible (the sanitizer build watches for a double destruction).
TEST(SerValueAssign, ThrowingCopyLeavesTheTargetIntact) {
  const uint32_t targets[] = {kind::kObject, kind::kString, kind::kHolder, kind::kByteVector};
  const uint32_t sources[] = {kind::kString, kind::kWString, kind::kHolder, kind::kByteVector};
  for (uint32_t t : targets) {
    for (uint32_t s : sources) {
      SCOPED_TRACE(::testing::Message() << "target 0x" << std::hex << t << ", source 0x" << s);
      // A copy allocates from the source's allocator, so the two are kept apart: only `failing` is
      // made to refuse, and the target's own payload is not affected by that.
      CountingAllocator target_alloc, failing;
      CountingObject object;
      const int tracked = Tracked::live;
      {
        SerValue target;
        // Remembers the address of the target's payload. After the failed assignment the same
        // address must still be there, which an equal payload that had been rebuilt would not
        // satisfy.
        const void* payload = nullptr;
        switch (t) {
          case kind::kObject:
            target.Set<kind::kObject>(&object);
            payload = &object;
            break;
          case kind::kString:
            target.MoveIn(string_t(kLongText, &target_alloc));
            payload = target.Get<kind::kString>().data();
            break;
          case kind::kHolder:
            target.MoveIn(HolderOf(target_alloc, 4));
            payload = target.Get<kind::kHolder>().object();
            break;
          case kind::kByteVector:
            target.MoveIn(BytesOf(&target_alloc, {4, 4, 4, 4, 4}));
            payload = target.Get<kind::kByteVector>().data();
            break;
        }
        SerValue source;
        switch (s) {
          case kind::kString:
            source.MoveIn(string_t(kLongText, &failing));
            break;
          case kind::kWString:
            source.MoveIn(wstring_t(kLongWide, &failing));
            break;
          case kind::kHolder:
            source.MoveIn(HolderOf(failing, 6));
            break;
          case kind::kByteVector:
            source.MoveIn(BytesOf(&failing, {6, 6, 6, 6, 6}));
            break;
        }
        // Armed only after both values are built, so that the next allocation, the one for the
        // copy inside Assign, is the one that fails.
        failing.FailAfter(0);
        EXPECT_THROW(target.Assign(source), std::bad_alloc);
        failing.FailNever();
        // Fatal on purpose: with another kind the typed Get calls below would throw instead of
        // reporting a clear failure.
        ASSERT_EQ(target.kind(), t);
        switch (t) {
          case kind::kObject:
            EXPECT_EQ(target.Get<kind::kObject>(), payload);
            EXPECT_EQ(object.refs, 1u);
            break;
          case kind::kString:
            EXPECT_EQ(target.Get<kind::kString>().data(), payload);
            EXPECT_EQ(Narrow(target.Get<kind::kString>()), Narrow(string_t(kLongText)));
            break;
          case kind::kHolder:
            EXPECT_EQ(target.Get<kind::kHolder>().object(), payload);
            EXPECT_EQ(static_cast<Tracked*>(target.Get<kind::kHolder>().object())->value, 4u);
            break;
          case kind::kByteVector:
            EXPECT_EQ(target.Get<kind::kByteVector>().data(), payload);
            EXPECT_EQ(target.Get<kind::kByteVector>().size(), 5u);
            break;
        }
        // Once memory is back, the same assignment succeeds.
        target.Assign(source);
        EXPECT_EQ(target.kind(), s);
      }
      // The object reference must be gone as well, because the second assignment replaced the
      // pointer with a payload of another kind.
      EXPECT_EQ(object.refs, 0u);
      EXPECT_EQ(Tracked::live, tracked);
    }
  }
}

TEST(SerValueAssign, CopiesEachKindDeeply) {
  CountingAllocator alloc;
  SerValue nothing;
  ASSERT_EQ(nothing.SetDefault(kind::kNothing), zyn::sOk);
  SerValue v;
  v.Set<kind::kInt16>(-3);
  v.Assign(nothing);
  // Kind 1 carries no payload yet is not the empty kind, so assigning it and assigning a
  // default-constructed value must give different results.
  EXPECT_EQ(v.kind(), kind::kNothing);
  v.Assign(SerValue());
  EXPECT_TRUE(v.empty());

  SerValue text;
  text.MoveIn(string_t(kLongText, &alloc));
  SerValue copy(text);
  EXPECT_NE(copy.Get<kind::kString>().data(), text.Get<kind::kString>().data());
  EXPECT_EQ(copy.Get<kind::kString>().get_allocator(), &alloc);  // shares the source's allocator
  // One reference for each of the two strings, since copying a string shares its allocator but not
  // its buffer.
  EXPECT_EQ(alloc.refs(), 2u);
  copy = text;  // same kind, same allocator: assigned in place
  EXPECT_EQ(Narrow(copy.Get<kind::kString>()), Narrow(text.Get<kind::kString>()));
  copy.Assign(copy);
  EXPECT_EQ(copy.kind(), kind::kString);
}

TEST(SerValueSetFrom, CopiesFromMembersOrPointsAtThem) {
  CountingAllocator alloc;
  CountingObject object;
  // Members as a described record lays them out, some unaligned.
  alignas(8) uint8_t record[32] = {};
  const uint32_t number = 0x01020304;
  // The array is aligned to 8, so offset 1 is certainly misaligned for a 32-bit read. The bytes
  // are copied in because a store through a uint32_t pointer there would be undefined; they fill
  // offsets 1 to 4 and leave 5 for the boolean.
  std::memcpy(record + 1, &number, 4);
  record[5] = 2;  // a boolean byte that is neither 0 nor 1
  // SetFrom takes the address of the member, so the case below passes the address of this pointer
  // variable and not that of the object.
  zyn::IObject* pointer = &object;
  string_t text(kLongText, &alloc);
  zyn::ByteRange range(record, record + 8);

  const struct {
    const char* name;
    uint32_t kind;
    const void* address;
    uint32_t result;
  } cases[] = {
      {"unaligned u32", kind::kUInt32, record + 1, 0},
      {"boolean byte", kind::kBool, record + 5, 0},
      {"interface pointer", kind::kObject, &pointer, 0},
      {"string", kind::kString, &text, 0},
      {"byte range", kind::kByteRange, &range, 0},
      {"reference", kind::ByRef(kind::kUInt32), record + 1, 0},
      {"valueless kind ignores the address", kind::kNothing, nullptr, 0},
      {"null address", kind::kUInt32, nullptr, 0x80000046},
      {"null reference", kind::ByRef(kind::kString), nullptr, 0x80000046},
      {"not a kind", 0x1008, record, 0x80000042},
      {"not a kind either", 18, record, 0x80000042},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SerValue v;
    v.Set<kind::kInt8>(-1);  // what a refused call must leave
    // The expected numbers match the documented results: 0x80000046 for a null address where one
    // is needed, 0x80000042 for a number that is no kind.
    EXPECT_EQ(static_cast<uint32_t>(v.SetFrom(c.kind, c.address)), c.result);
    if (c.result != 0) {
      EXPECT_EQ(v.kind(), kind::kInt8);
      EXPECT_EQ(v.Get<kind::kInt8>(), -1);
      continue;
    }
    EXPECT_EQ(v.kind(), c.kind);
    switch (c.kind) {
      case kind::kUInt32:
        EXPECT_EQ(v.Get<kind::kUInt32>(), number);
        break;
      case kind::kBool:
        EXPECT_TRUE(v.Get<kind::kBool>());
        break;
      case kind::kObject:
        EXPECT_EQ(v.Get<kind::kObject>(), &object);
        // The pointer read from the member gains its own reference, which is dropped when `v` dies
        // at the end of this round.
        EXPECT_EQ(object.refs, 1u);
        break;
      case kind::kString:
        EXPECT_NE(v.Get<kind::kString>().data(), text.data());
        EXPECT_EQ(Narrow(v.Get<kind::kString>()), Narrow(text));
        break;
      case kind::kByteRange:
        EXPECT_EQ(v.Get<kind::kByteRange>().begin(), record);
        EXPECT_EQ(v.Get<kind::kByteRange>().size(), 8u);
        break;
      case kind::ByRef(kind::kUInt32):
        // Compares the stored address without reading through it, as a uint32_t at that offset is
        // misaligned.
        EXPECT_EQ(static_cast<const void*>(v.Get<kind::ByRef(kind::kUInt32)>()), record + 1);
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(object.refs, 0u);
}

TEST(SerValueAccess, WrongKindIsRefused) {
  SerValue v;
  v.Set<kind::kUInt16>(3);
  // Kinds 4 and 8 have the same width, but access compares the exact kind and makes no conversion
  // between signed and unsigned.
  EXPECT_THROW((void)v.Get<kind::kInt16>(), std::bad_cast);
  EXPECT_EQ(v.TryGet<kind::kInt16>(), nullptr);
  ASSERT_NE(v.TryGet<kind::kUInt16>(), nullptr);
  EXPECT_EQ(*v.TryGet<kind::kUInt16>(), 3u);
  const SerValue& cv = v;
  // Goes through the const overload, which has its own check; it throws before the two-byte
  // payload could be taken for a holder.
  EXPECT_THROW((void)cv.Get<kind::kHolder>(), std::bad_cast);
}

}  // namespace
