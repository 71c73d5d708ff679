/*
 * Exercises both holders against allocators that count blocks, frees and references, and against a
 * type that counts its live instances. Objects are built in an allocator's block and handed to a
 * holder together with a type record whose traits count the create and destroy requests. The tests
 * then compare these counters after each reset, assignment, copy or move, so a leaked object, a
 * second free or an unbalanced reference shows up as a wrong number. Allocators are declared
 * before the holders that use them, because a holder's destructor still calls its owner.
 */
#include "zyn/meta/holders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>

#include "testing/allocators.h"
#include "zyn/base/exception.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/record.h"

namespace {

using zyn::MetaInfo;
using zyn::PolymorphicHolder;
using zyn::testing::CountingAllocator;

// The constructors raise `live` and the destructor lowers it, so it returns to zero only when each
// construction has been matched by a destruction. Assignment creates no object and leaves it
// alone.
struct Tracked {
  static inline int live = 0;
  uint32_t value = 0;
  Tracked() { ++live; }
  explicit Tracked(uint32_t v) : value(v) { ++live; }
  Tracked(const Tracked& other) : value(other.value) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --live; }
};

// Tracked's traits, counting what the holder asks of them.
class CountingTraits final : public zyn::ITypeTraits {
 public:
  void Construct(void* destination, const void* source) const override { Inner().Construct(destination, source); }
  void* Create(const void* source, zyn::IAllocator* allocator) const override {
    // Counted before forwarding, so an attempt that fails to allocate is counted too.
    ++creates;
    return Inner().Create(source, allocator);
  }
  void Destroy(void* object) const noexcept override {
    ++destroys;
    Inner().Destroy(object);
  }
  void Copy(const void* source, void* destination) const override { Inner().Copy(source, destination); }
  bool Move(void* source, void* destination) const override { return Inner().Move(source, destination); }

  // Mutable because the trait methods that count are const.
  mutable int creates = 0;
  mutable int destroys = 0;

 private:
  static const zyn::ITypeTraits& Inner() { return zyn::meta::kTypeTraits<Tracked>; }
};

constexpr zyn::MetaInfoField kNoFields[] = {zyn::meta::kEndField};

// A fresh Tracked in a block of `alloc`.
void* NewTracked(CountingAllocator& alloc, uint32_t value) {
  // The block comes from `alloc`, so the holder that receives the object must name the same
  // allocator as its owner to free it.
  void* block = alloc.Alloc(sizeof(Tracked));
  return ::new (block) Tracked(value);
}

class HolderTest : public ::testing::Test {
 protected:
  // Runs after the test body has returned and its locals are gone, so an instance still counted
  // here was never destroyed.
  void TearDown() override { EXPECT_EQ(Tracked::live, 0); }

  CountingTraits m_traits;
  const MetaInfo m_info{0x7777AAAA, "Tracked", sizeof(Tracked), kNoFields, &m_traits};
  // A record that is present but has no traits. It reaches the second half of the holder's checks,
  // which a null type pointer would not.
  const MetaInfo m_typeless{0x7777BBBB, "Typeless", sizeof(Tracked), kNoFields, nullptr};
};

TEST_F(HolderTest, ResetDestroysAndFreesOnlyWithAnOwner) {
  const struct {
    const char* name;
    bool owner;
    bool type;
    int destroys;
    uint64_t frees;
  } cases[] = {
      {"owner and type: destroyed and freed", true, true, 1, 1},
      {"owner, no type: freed without destroying", true, false, 0, 1},
      {"no owner: only forgotten", false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAllocator alloc;
    // The cases share one traits object, so its counter has to start again for each of them.
    m_traits.destroys = 0;
    Tracked outside(5);  // what the holder points at when it owns nothing
    void* object = c.owner ? NewTracked(alloc, 5) : &outside;
    // Counts `outside` as well as the owned object, so it is 2 in the cases with an owner and 1 in
    // the case without.
    const int live_before = Tracked::live;
    {
      PolymorphicHolder h(object, c.type ? &m_info : nullptr, c.owner ? &alloc : nullptr);
      EXPECT_EQ(alloc.refs(), c.owner ? 1u : 0u);
      h.Reset();
      EXPECT_TRUE(h.empty());
      EXPECT_EQ(h.object(), nullptr);
      // Reset clears the object and the type but not the owner, so the reference is given back
      // only when the holder goes out of scope.
      EXPECT_EQ(h.owner(), c.owner ? &alloc : nullptr);  // the owner is kept
      EXPECT_EQ(m_traits.destroys, c.destroys);
      EXPECT_EQ(alloc.frees(), c.frees);
      h.Reset();  // a second reset has nothing to do
      EXPECT_EQ(alloc.frees(), c.frees);
    }
    EXPECT_EQ(alloc.refs(), 0u);
    // With owner and type the count falls from 2 to 1. In the other two cases it stays as it was,
    // because no destructor ran.
    EXPECT_EQ(Tracked::live, live_before - c.destroys);
    // Corrects the counter by hand, as the block was freed with its destructor skipped; otherwise
    // TearDown would see one instance too many.
    if (c.owner && !c.type) --Tracked::live;  // freed without its destructor
  }
}

TEST_F(HolderTest, DestructionResetsAndReleasesTheOwner) {
  CountingAllocator alloc;
  {
    PolymorphicHolder h(NewTracked(alloc, 1), &m_info, &alloc);
    EXPECT_EQ(Tracked::live, 1);
  }
  EXPECT_EQ(m_traits.destroys, 1);
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST_F(HolderTest, AssignSwapsOwnersAndNeverLosesAnOwnedObject) {
  // Both must outlive `h`, which still frees its last object through `second` when the test ends.
  CountingAllocator first, second;
  PolymorphicHolder h(NewTracked(first, 1), &m_info, &first);
  void* kept = h.object();

  // The same object with another owner: kept, owners exchanged.
  h.Assign(kept, &m_info, &first);
  // The owner passed is the one already held, so its count goes from 1 to 2 and back to 1. The
  // object is the same too, so Assign skips the reset.
  EXPECT_EQ(first.refs(), 1u);
  EXPECT_EQ(h.object(), kept);
  EXPECT_EQ(m_traits.destroys, 0);

  // A new object: the old one is destroyed through its owner first.
  void* next = NewTracked(second, 2);
  h.Assign(next, &m_info, &second);
  EXPECT_EQ(m_traits.destroys, 1);
  EXPECT_EQ(first.live_blocks(), 0u);
  // The holder had the only reference on `first`, and it was dropped after the old object had been
  // freed through it.
  EXPECT_EQ(first.refs(), 0u);
  EXPECT_EQ(second.refs(), 1u);
  EXPECT_EQ(h.object(), next);
  EXPECT_EQ(h.type(), &m_info);
}

TEST_F(HolderTest, CopyMakesAnIndependentObject) {
  enum class Alloc { kSourceOwner, kCallers, kNone, kFailing };
  enum class Outcome { kCopied, kBadAlloc, kInvalidType, kEmptied };
  const struct {
    const char* name;
    bool source_object;
    bool source_owner;
    bool source_type;
    Alloc caller;
    Outcome outcome;
    bool copy_in_callers;  // else in the source's owner
  } cases[] = {
      {"source's owner", true, true, true, Alloc::kNone, Outcome::kCopied, false},
      {"caller's allocator wins", true, true, true, Alloc::kCallers, Outcome::kCopied, true},
      {"caller's allocator for an unowned source", true, false, true, Alloc::kCallers, Outcome::kCopied, true},
      {"no allocator at all", true, false, true, Alloc::kNone, Outcome::kBadAlloc, false},
      {"allocation fails", true, true, true, Alloc::kFailing, Outcome::kBadAlloc, false},
      {"no type to copy with", true, true, false, Alloc::kNone, Outcome::kInvalidType, false},
      {"empty source empties the target", false, true, true, Alloc::kNone, Outcome::kEmptied, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAllocator source_alloc, callers, target_alloc;
    // Has the same value as the owned source object, so one check of the copy's value serves both
    // kinds of source.
    Tracked unowned(9);
    m_traits.creates = 0;
    void* source_object = nullptr;
    if (c.source_object) source_object = c.source_owner ? NewTracked(source_alloc, 9) : &unowned;
    // The source is given a record in each case; only its traits may be missing, which is what
    // makes Copy throw eInvalidType.
    PolymorphicHolder source(source_object, c.source_type ? &m_info : &m_typeless,
                             c.source_owner ? &source_alloc : nullptr);
    void* old = NewTracked(target_alloc, 3);
    PolymorphicHolder target(old, &m_info, &target_alloc);

    zyn::IAllocator* given = nullptr;
    if (c.caller == Alloc::kCallers) given = &callers;
    if (c.caller == Alloc::kFailing) {
      // Set only after the source object has been allocated. `given` stays null, so Copy falls
      // back to the source's owner and the allocation made by Create is the one that fails.
      source_alloc.FailAfter(0);
    }
    std::optional<Outcome> got;
    try {
      target.Copy(source, given);
      got = target.empty() ? Outcome::kEmptied : Outcome::kCopied;
    } catch (const std::bad_alloc&) {
      got = Outcome::kBadAlloc;
    } catch (const zyn::ResultCodeException& e) {
      // The numeric value of eInvalidType, which Copy throws before it looks for an allocator.
      EXPECT_EQ(static_cast<uint32_t>(e.GetCode()), 0x8000005Du);
      got = Outcome::kInvalidType;
    }
    source_alloc.FailNever();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.outcome);
    switch (c.outcome) {
      // The copy must sit in the allocator the holder now names as owner, since that is where
      // Reset will free it. The target's former allocator must have lost both its block and its
      // reference.
      case Outcome::kCopied: {
        EXPECT_EQ(m_traits.creates, 1);
        EXPECT_NE(target.object(), source.object());
        EXPECT_EQ(static_cast<Tracked*>(target.object())->value, 9u);
        EXPECT_EQ(target.type(), &m_info);
        CountingAllocator& holder_of_copy = c.copy_in_callers ? callers : source_alloc;
        EXPECT_EQ(target.owner(), &holder_of_copy);
        EXPECT_TRUE(holder_of_copy.owns(target.object()));
        EXPECT_EQ(target_alloc.live_blocks(), 0u);  // the old object went
        EXPECT_EQ(target_alloc.refs(), 0u);
        break;
      }
      case Outcome::kBadAlloc:
      case Outcome::kInvalidType:
        // Strong guarantee: the target still holds its own object.
        EXPECT_EQ(target.object(), old);
        EXPECT_EQ(target.owner(), &target_alloc);
        // Reading through `old` is valid because Copy gives up the target's object only once the
        // new one exists.
        EXPECT_EQ(static_cast<Tracked*>(old)->value, 3u);
        break;
      case Outcome::kEmptied:
        // Copying from an empty source amounts to a Reset, so the old object is freed even though
        // nothing replaces it.
        EXPECT_EQ(target_alloc.live_blocks(), 0u);
        break;
    }
    target.Reset();
    // A typeless record has no traits to destroy with: end the object here.
    if (!c.source_type && source.object() != nullptr) static_cast<Tracked*>(source.object())->~Tracked();
    // Frees the block. For the typeless record it runs no destructor, so the explicit call above
    // is not repeated by this one.
    source.Reset();
  }
}

TEST_F(HolderTest, CopyAndMoveOperators) {
  CountingAllocator alloc;
  PolymorphicHolder a(NewTracked(alloc, 4), &m_info, &alloc);
  PolymorphicHolder b(a);  // copy: a second object from the same allocator
  EXPECT_NE(b.object(), a.object());
  EXPECT_EQ(alloc.live_blocks(), 2u);
  // One reference for each of the two holders, although they share the allocator.
  EXPECT_EQ(alloc.refs(), 2u);

  // Saved before the move, because `a` gives up its pointer and could not be asked afterwards.
  void* moved_object = a.object();
  PolymorphicHolder c(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.owner(), nullptr);
  EXPECT_EQ(c.object(), moved_object);

  b = std::move(c);  // b's own copy is destroyed, c's object taken
  EXPECT_EQ(b.object(), moved_object);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(alloc.live_blocks(), 1u);
  // Two references existed, one in `b` and one in `c`. The move drops the one `b` had and carries
  // over the other without counting it again.
  EXPECT_EQ(alloc.refs(), 1u);

  b.Move(b);  // moving into itself changes nothing
  EXPECT_EQ(b.object(), moved_object);
  const PolymorphicHolder& same = b;
  // Copy builds a new object before it resets the old one, so the live blocks go from 1 to 2 and
  // back to 1, and `b` ends up with a different address than moved_object.
  b = same;  // nor does copying from itself lose the object
  EXPECT_FALSE(b.empty());
  EXPECT_EQ(alloc.live_blocks(), 1u);
}

TEST(VariantHolder, KeepsOneReferenceOnItsOwner) {
  CountingAllocator first, second;
  static const zyn::MetaInfoField kFields[] = {zyn::meta::kEndField};
  static const MetaInfo kInfo{0x31415926, "Record", 4, kFields, nullptr};
  // An ordinary local variable: the holders may point at it because they never destroy or free
  // what they point at.
  uint32_t object = 0;
  {
    zyn::anyptr_t by_id(&object, zyn::types::serid_t{0x31415926}, &first);
    EXPECT_EQ(by_id.serid(), 0x31415926u);
    EXPECT_EQ(by_id.object(), &object);
    EXPECT_EQ(first.refs(), 1u);

    zyn::anyptr_t copy(by_id);
    EXPECT_EQ(first.refs(), 2u);
    zyn::anyptr_t moved(std::move(copy));
    EXPECT_EQ(copy.owner(), nullptr);
    // Moving hands over the reference of `copy`, so the count stays at 2, now shared by `by_id`
    // and `moved`.
    EXPECT_EQ(first.refs(), 2u);

    // Changes the type word from a serid to a record pointer and the owner from `first` to
    // `second`, so each allocator is left with one reference.
    moved.Assign(&object, &kInfo, &second);
    EXPECT_EQ(moved.meta_info(), &kInfo);
    EXPECT_EQ(first.refs(), 1u);
    EXPECT_EQ(second.refs(), 1u);
    moved.Assign(&object, &kInfo, &second);  // the same owner again
    EXPECT_EQ(second.refs(), 1u);

    // Gives up the last reference on `first` and adds a second one on `second`; both go when the
    // scope ends.
    by_id = moved;
    EXPECT_EQ(first.refs(), 0u);
    EXPECT_EQ(second.refs(), 2u);
    EXPECT_EQ(by_id.meta_info(), &kInfo);
  }
  EXPECT_EQ(first.refs(), 0u);
  EXPECT_EQ(second.refs(), 0u);
  EXPECT_EQ(object, 0u);  // never touched
}

}  // namespace
