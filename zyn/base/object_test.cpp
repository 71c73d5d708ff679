/*
 * Tests a reference-counted object library: interface lookup by id, creation through allocators
 * and locators, factories, the holder objptr_t and objects counted by a partner. Small test
 * classes record their construction and destruction in structs owned by the test, because an
 * object's own memory cannot be read after its last Release. Cases typically read the live-object
 * count and the allocator's reference count first, run one operation, and then compare against
 * those readings. Tables of rows put success beside failure, so that each failing path is also
 * checked for leftover objects, blocks and references.
 */
#include "zyn/base/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/allocators.h"
#include "testing/locators.h"

namespace {

using zyn::iid_t;
using zyn::objptr_t;
using zyn::result_t;

// Test interfaces and objects.

struct IAlpha : zyn::IObject {
  // The ids of the test interfaces must differ from one another and from 0, which asks for the
  // identity; a lookup stops at the first matching row, so a repeated id would hide a later
  // interface.
  static constexpr iid_t uuid = 0x0A1F0001u;
  virtual int Alpha() noexcept = 0;
};
struct IBeta : zyn::IObject {
  static constexpr iid_t uuid = 0x0B2F0002u;
  virtual int Beta() noexcept = 0;
};
// An interface extending another: its objects answer both ids.
struct IBetaEx : IBeta {
  static constexpr iid_t uuid = 0x0B3F0003u;
  virtual int BetaEx() noexcept = 0;
};

// What a test object reports about its own life.
struct Life {
  // Raised by Probe and ProbeStartingAtOne but not by ProbeEx, so a test using ProbeEx can rely on
  // `destroyed` alone.
  int constructed = 0;
  int destroyed = 0;
};

// Count starts at 0: the creator's reference is the one QueryInterface takes.
class Probe : public zyn::ObjectImpl<IAlpha, IBeta> {
 public:
  // The Life must outlive the object, since the destructor writes through this pointer. Tests
  // therefore declare the Life before the holder, which makes the holder go first at the end of
  // the scope.
  explicit Probe(Life* life) : m_life(life) { ++m_life->constructed; }
  int Alpha() noexcept override { return 1; }
  int Beta() noexcept override { return 2; }

 protected:
  // Protected, so test code can neither delete a Probe directly nor put one on the stack; its end
  // has to come through Release.
  ~Probe() override { ++m_life->destroyed; }

 private:
  Life* m_life;
};

// Count starts at 1: the object drops its own reference after the QI.
class ProbeStartingAtOne : public zyn::ObjectImpl<IAlpha> {
 public:
  // With the base count at 1, the query during creation raises it to 2 and dropping the object's
  // own reference brings it back to 1, the same result as for a class that starts at 0.
  explicit ProbeStartingAtOne(Life* life) : ObjectImpl(1), m_life(life) { ++m_life->constructed; }
  int Alpha() noexcept override { return 3; }

 protected:
  ~ProbeStartingAtOne() override { ++m_life->destroyed; }

 private:
  Life* m_life;
};

// A map with an extra row: IBetaEx also answers IBeta's id.
class ProbeEx : public zyn::ObjectImpl<IAlpha, IBetaEx> {
 public:
  explicit ProbeEx(Life* life) : m_life(life) {}
  int Alpha() noexcept override { return 4; }
  int Beta() noexcept override { return 5; }
  int BetaEx() noexcept override { return 6; }
  // Replaces the inherited lookup with an explicit table. Without the last row this table would
  // not answer IBeta's id, even though IBetaEx derives from IBeta, because rows are matched by id
  // and not by C++ inheritance.
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return zyn::QueryInterfaceByMap<ProbeEx, zyn::identity_entry, zyn::interface_entry<IAlpha>,
                                    zyn::interface_entry<IBetaEx>, zyn::interface_entry<IBeta>>(this, iid, out);
  }

 protected:
  ~ProbeEx() override { ++m_life->destroyed; }

 private:
  Life* m_life;
};

// The first two values stand for exceptions expected to become eOutOfMemory, the last two for
// those expected to become eUnknownException.
enum class Throw { kBadAlloc, kLengthError, kRuntimeError, kInt };

// Construction always throws.
class Exploding : public zyn::ObjectImpl<IAlpha> {
 public:
  // The ObjectImpl base is already complete when this body throws, so unwinding destroys the base
  // while the destructor of Exploding itself does not run. Any counting done by the base has to
  // balance on that path.
  explicit Exploding(Throw what) {
    switch (what) {
      case Throw::kBadAlloc:
        throw std::bad_alloc();
      case Throw::kLengthError:
        throw std::length_error("too long");
      case Throw::kRuntimeError:
        throw std::runtime_error("broken");
      // Reached by kInt. An int is not derived from std::exception, so a handler for that type
      // does not catch it and the creating code needs a catch-all.
      default:
        throw 42;
    }
  }
  // Needed only to make the class concrete; no instance survives construction to be called.
  int Alpha() noexcept override { return 0; }
};

// An object with only its identity interface, on the test's stack.
class IdentityOnly final : public zyn::IObject {
 public:
  // A plain counter that starts at 0 and destroys nothing when it returns there, so one stack
  // object can serve several rows. It is not atomic, and a Release without a matching AddRef would
  // wrap below 0.
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return zyn::SingleInterfaceQueryInterface(this, iid, out);
  }
  uint32_t refs = 0;
};

// A locator offering `alloc` as its allocator. Declare the allocator first so
// that it outlives the locator's reference.
struct LocatorWith {
  // Registering gives the locator a reference on the allocator. Tests that compare reference
  // counts read their starting value after this point, so that this reference is part of it.
  explicit LocatorWith(zyn::IAllocator* alloc) { locator.Register(zyn::IAllocator::uuid, alloc); }
  zyn::testing::FakeServiceLocator locator;
};

// Pointer of `part` as the raw address of a subobject.
const void* Addr(const void* p) { return p; }

// ---------------------------------------------------------------------------

TEST(InterfaceMap, IdZeroGivesOnePointerThroughEveryPart) {
  zyn::testing::CountingAllocator alloc;
  Life life;
  // Only differences from this reading are checked, so objects already alive when the test starts
  // do not disturb it.
  const uint32_t baseline = zyn::GetLiveObjectCount();
  objptr_t<IAlpha> alpha;
  ASSERT_EQ(zyn::CreateInstanceWithAllocator<Probe>(nullptr, &alloc, IAlpha::uuid, alpha.VoidRef(), &life), zyn::sOk);
  objptr_t<IBeta> beta;
  ASSERT_EQ(alpha->QueryInterface(IBeta::uuid, beta.VoidRef()), zyn::sOk);
  ASSERT_NE(Addr(alpha.get()), Addr(beta.get()));  // distinct parts

  // Each element converts to IObject through a different base, so the calls below enter the object
  // through two different parts and must still agree on every answer.
  zyn::IObject* parts[] = {alpha.get(), beta.get()};
  void* identity = nullptr;
  // This pointer, obtained through the first part, is the expected answer for id 0 through both
  // parts. It also holds a third reference, after those of alpha and beta.
  ASSERT_EQ(parts[0]->QueryInterface(0, &identity), zyn::sOk);
  for (zyn::IObject* part : parts) {
    SCOPED_TRACE(testing::Message() << "through part " << part);
    struct Row {
      iid_t iid;
      const void* expected;
    } rows[] = {{0, identity}, {IAlpha::uuid, alpha.get()}, {IBeta::uuid, beta.get()}};
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << "iid 0x" << std::hex << row.iid);
      void* out = nullptr;
      ASSERT_EQ(part->QueryInterface(row.iid, &out), zyn::sOk);
      EXPECT_EQ(out, row.expected);
      // Gives back the reference the query just took, so each row leaves the count as it found it.
      // The cast from void* relies on the IObject base lying at the start of every interface.
      static_cast<zyn::IObject*>(out)->Release();
    }
    // A non-null starting value shows that a failed query really writes null; starting from null,
    // an untouched out parameter would pass unnoticed. Other tests here use the same device.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(part->QueryInterface(0x12345678u, &out), zyn::eNoInterface);
    EXPECT_EQ(out, nullptr);
  }
  // The count falls from 3 to 2 here. The two resets below take it to 0, and only then may the
  // destructor have run.
  static_cast<zyn::IObject*>(identity)->Release();
  EXPECT_EQ(alpha->Alpha(), 1);
  EXPECT_EQ(beta->Beta(), 2);
  alpha.reset();
  beta.reset();
  EXPECT_EQ(life.destroyed, 1);
  EXPECT_EQ(zyn::GetLiveObjectCount(), baseline);
}

TEST(InterfaceMap, ExtraRowsAnswerBaseInterfaceIds) {
  Life life;
  objptr_t<IBetaEx> ex;
  ASSERT_EQ(zyn::CreateInstanceWithAllocator<ProbeEx>(nullptr, nullptr, IBetaEx::uuid, ex.VoidRef(), &life), zyn::sOk);
  objptr_t<IBeta> beta;
  ASSERT_EQ(ex->QueryInterface(IBeta::uuid, beta.VoidRef()), zyn::sOk);
  // The pointer found through the table must equal the one the compiler computes for the
  // conversion; a wrong offset in the IBeta row would show here before a call goes through it.
  EXPECT_EQ(Addr(beta.get()), Addr(static_cast<IBeta*>(ex.get())));
  EXPECT_EQ(beta->Beta(), 5);
  EXPECT_EQ(ex->BetaEx(), 6);
  ex.reset();
  beta.reset();
  EXPECT_EQ(life.destroyed, 1);
}

TEST(InterfaceMap, FindInterfaceOffsetSearchesInTableOrder) {
  // Only addresses inside this buffer are computed and nothing is read through them, so plain
  // chars can stand in for an object. The largest offset, 24, stays well within the 64 bytes.
  char object[64] = {};
  const iid_t ids[] = {0, 7, 9, 7};
  // Paired with `ids` by index: id 9 sits at index 2, so its result is the object's address plus
  // 16.
  const ptrdiff_t offsets[] = {0, 8, 16, 24};
  struct Row {
    iid_t iid;
    const void* expected;
  } rows[] = {
      {0, object},
      {7, object + 8},  // the first of two rows with the same id wins
      {9, object + 16},
      {5, nullptr},  // not listed
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.iid);
    EXPECT_EQ(zyn::detail::FindInterfaceOffset(object, row.iid, ids, offsets, 4), row.expected);
  }
  // A table length of 0 finds nothing, even though id 0 is the first element of the array: the
  // length passed in bounds the search.
  EXPECT_EQ(zyn::detail::FindInterfaceOffset(object, 0, ids, offsets, 0), nullptr);
}

TEST(RefCounted, LastReleaseThroughAnyPartDestroysOnce) {
  // Which part drops the last reference.
  enum class Last { kIdentity, kAlpha, kBeta };
  for (Last last : {Last::kIdentity, Last::kAlpha, Last::kBeta}) {
    SCOPED_TRACE(static_cast<int>(last));
    zyn::testing::CountingAllocator alloc;
    Life life;
    const uint32_t baseline = zyn::GetLiveObjectCount();
    // Raw pointers are used instead of holders because the test needs the value returned by each
    // Release and full control over their order.
    IAlpha* alpha = nullptr;
    ASSERT_EQ(
        zyn::CreateInstanceWithAllocator<Probe>(nullptr, &alloc, IAlpha::uuid, reinterpret_cast<void**>(&alpha), &life),
        zyn::sOk);
    EXPECT_EQ(zyn::GetLiveObjectCount(), baseline + 1);
    IBeta* beta = nullptr;
    zyn::IObject* identity = nullptr;
    ASSERT_EQ(alpha->QueryInterface(IBeta::uuid, reinterpret_cast<void**>(&beta)), zyn::sOk);
    ASSERT_EQ(alpha->QueryInterface(0, reinterpret_cast<void**>(&identity)), zyn::sOk);
    // Three references now; each Release reports the count that is left.
    zyn::IObject* order[3] = {identity, alpha, beta};
    // Moves the chosen part to the end. This works because the enum values equal the array
    // indices: kIdentity is 0, giving the order beta, alpha, identity, while kBeta is 2 and swaps
    // with itself.
    std::swap(order[static_cast<int>(last)], order[2]);
    EXPECT_EQ(order[0]->Release(), 2u);
    EXPECT_EQ(order[1]->Release(), 1u);
    EXPECT_EQ(life.destroyed, 0);
    EXPECT_EQ(order[2]->Release(), 0u);
    EXPECT_EQ(life.destroyed, 1);
    EXPECT_EQ(alloc.live_blocks(), 0u);
    EXPECT_EQ(alloc.refs(), 0u);  // the object's reference on its allocator went with it
    EXPECT_EQ(zyn::GetLiveObjectCount(), baseline);
  }
}

TEST(RefCounted, ConcurrentAddRefReleaseKeepsTheCount) {
  Life life;
  objptr_t<IAlpha> alpha;
  ASSERT_EQ(zyn::CreateInstanceWithAllocator<Probe>(nullptr, nullptr, IAlpha::uuid, alpha.VoidRef(), &life), zyn::sOk);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads take a raw pointer, which is valid because `alpha` keeps its own reference until
    // they are joined; the count therefore cannot reach 0 while they run.
    threads.emplace_back([p = alpha.get()] {
      for (int i = 0; i < 10000; ++i) {
        objptr_t<IAlpha> copy(p);
        // Moving hands over the reference taken by `copy` without adding another, so each pass is
        // one increment and one decrement, made when `moved` goes out of scope.
        objptr_t<IAlpha> moved(std::move(copy));
      }
    });
  }
  // All threads must finish before the count is read. After 40000 balanced pairs only alpha's
  // reference remains, so the next AddRef has to report 2; a lost update would leave another
  // number.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(life.destroyed, 0);
  EXPECT_EQ(alpha->AddRef(), 2u);
  EXPECT_EQ(alpha->Release(), 1u);
  alpha.reset();
  EXPECT_EQ(life.destroyed, 1);
}

TEST(CreateInstance, EitherStartingCountHandsTheCallerOneReference) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing; it lets
    // one loop drive two different classes.
    result_t (*create)(Life*, objptr_t<IAlpha>&);
  } rows[] = {
      {"count starts at 0",
       [](Life* life, objptr_t<IAlpha>& out) {
         return zyn::CreateInstanceWithAllocator<Probe>(nullptr, nullptr, IAlpha::uuid, out.VoidRef(), life);
       }},
      {"count starts at 1",
       [](Life* life, objptr_t<IAlpha>& out) {
         return zyn::CreateInstanceWithAllocator<ProbeStartingAtOne>(nullptr, nullptr, IAlpha::uuid, out.VoidRef(),
                                                                     life);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Life life;
    objptr_t<IAlpha> alpha;
    ASSERT_EQ(row.create(&life, alpha), zyn::sOk);
    EXPECT_EQ(life.constructed, 1);
    // Takes the reference out of the holder without dropping it, so that the Release below is the
    // one ending the object and its return value can be checked.
    IAlpha* raw = alpha.detach();
    EXPECT_EQ(raw->Release(), 0u);  // the only reference
    EXPECT_EQ(life.destroyed, 1);
  }
}

TEST(CreateInstance, FailuresLeaveNothingBehind) {
  struct Row {
    const char* name;
    iid_t iid;
    uint64_t fail_after;  // allocations that succeed first; UINT64_MAX: none fails
    result_t expected;
    int destroyed;  // destructor runs
  } rows[] = {
      {"unknown interface: the new object is destroyed", 0x7777u, UINT64_MAX, zyn::eNoInterface, 1},
      {"no block for the object", IAlpha::uuid, 0, zyn::eOutOfMemory, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::testing::CountingAllocator alloc;
    // UINT64_MAX marks a row without a scripted failure. With 0, the very first allocation fails,
    // which is the one for the object itself.
    if (row.fail_after != UINT64_MAX) alloc.FailAfter(row.fail_after);
    LocatorWith host(&alloc);
    Life life;
    const uint32_t baseline = zyn::GetLiveObjectCount();
    const uint32_t alloc_refs = alloc.refs();  // the locator's
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(zyn::CreateInstanceOf<Probe>(&host.locator, row.iid, &out, &life), row.expected);
    EXPECT_EQ(out, nullptr);
    // In the first row the constructor has run before the interface is refused, so the destructor
    // must run once. In the second there was no memory to construct in, so it must not run at all.
    EXPECT_EQ(life.destroyed, row.destroyed);
    EXPECT_EQ(zyn::GetLiveObjectCount(), baseline);
    EXPECT_EQ(alloc.live_blocks(), 0u);
    EXPECT_EQ(alloc.refs(), alloc_refs);
  }
}

TEST(CreateInstance, ConstructionExceptionsBecomeResultsAndTheCounterBalances) {
  struct Row {
    const char* name;
    Throw what;
    result_t expected;
  } rows[] = {
      {"std::bad_alloc", Throw::kBadAlloc, zyn::eOutOfMemory},
      {"std::length_error", Throw::kLengthError, zyn::eOutOfMemory},
      {"other std::exception", Throw::kRuntimeError, zyn::eUnknownException},
      {"exception of unknown type", Throw::kInt, zyn::eUnknownException},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::testing::CountingAllocator alloc;
    LocatorWith host(&alloc);
    const uint32_t baseline = zyn::GetLiveObjectCount();
    const uint32_t alloc_refs = alloc.refs();
    void* out = reinterpret_cast<void*>(0x1);
    // The arguments after the out pointer go to the constructor, here the kind of exception to
    // throw.
    EXPECT_EQ(zyn::CreateInstanceOf<Exploding>(&host.locator, IAlpha::uuid, &out, row.what), row.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zyn::GetLiveObjectCount(), baseline);
    // Exactly one allocation shows that the failure came from the constructor and not from a
    // missing block, which would also yield eOutOfMemory. The check after it shows that this block
    // was given back.
    EXPECT_EQ(alloc.allocs(), 1u);
    EXPECT_EQ(alloc.live_blocks(), 0u);
    EXPECT_EQ(alloc.refs(), alloc_refs);
  }
}

TEST(CreateInstance, UsesTheLocatorsAllocator) {
  zyn::testing::CountingAllocator alloc;
  LocatorWith host(&alloc);
  const uint32_t alloc_refs = alloc.refs();
  Life life;
  objptr_t<IAlpha> alpha;
  ASSERT_EQ(zyn::CreateInstanceOf<Probe>(&host.locator, IAlpha::uuid, alpha.VoidRef(), &life), zyn::sOk);
  EXPECT_EQ(host.locator.lookups(zyn::IAllocator::uuid), 1u);
  // Together with the line above, this shows that the allocator is the only thing creation asks
  // the locator for.
  EXPECT_EQ(host.locator.total_lookups(), 1u);
  EXPECT_EQ(alloc.live_blocks(), 1u);
  EXPECT_EQ(alloc.refs(), alloc_refs + 1);  // held by the object until it is destroyed
  alpha.reset();
  EXPECT_EQ(alloc.live_blocks(), 0u);
  EXPECT_EQ(alloc.refs(), alloc_refs);
}

TEST(CreateInstance, LocatorFailuresAreReturned) {
  struct Row {
    const char* name;
    zyn::IServiceLocator* locator;
    result_t expected;
  };
  // The table below stores the addresses of these locators, so both have to exist before it. One
  // knows no allocator; the other has a scripted result that must reach the caller unchanged.
  zyn::testing::FakeServiceLocator empty;
  zyn::testing::FakeServiceLocator failing;
  failing.SetFailure(zyn::IAllocator::uuid, zyn::eNotFound);
  const Row rows[] = {
      {"locator without an allocator", &empty, zyn::eNoInterface},
      {"locator refusing the allocator", &failing, zyn::eNotFound},
      {"no locator", nullptr, zyn::eInvalidArgument},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Life life;
    const uint32_t baseline = zyn::GetLiveObjectCount();
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(zyn::CreateInstanceOf<Probe>(row.locator, IAlpha::uuid, &out, &life), row.expected);
    EXPECT_EQ(out, nullptr);
    // The allocator has to be found before anything can be built, so on these paths not even the
    // constructor may run.
    EXPECT_EQ(life.constructed, 0);
    EXPECT_EQ(zyn::GetLiveObjectCount(), baseline);
  }
}

// ---------------------------------------------------------------------------
// Factories and zyn::CreateObject.

// A locator-constructible class for the factory templates.
class Service : public zyn::ObjectImpl<IAlpha> {
 public:
  // Keeps the locator as a raw pointer without taking a reference.
  explicit Service(zyn::IServiceLocator* locator) : m_locator(locator) {}
  // Returns 10 only if a non-null locator reached the constructor, which lets tests see through
  // the interface that a factory passed it on.
  int Alpha() noexcept override { return m_locator != nullptr ? 10 : -1; }

 private:
  zyn::IServiceLocator* m_locator;
};
// Has no constructor taking a locator, so it also checks that the factory templates accept a class
// that is built without arguments.
class OtherService : public zyn::ObjectImpl<IBeta> {
 public:
  int Beta() noexcept override { return 20; }
};

// The class ids must differ from each other and from 0x1234 and 0x99, which the tables use as
// unknown classes.
constexpr zyn::clsid_t kServiceClass = 0x5E000001u;
constexpr zyn::clsid_t kOtherClass = 0x5E000002u;

// A factory that reports how often it was released and fails CreateInstance
// on demand.
struct FactoryProbe {
  // Kept outside the factory so that it can still be read after the factory has been destroyed.
  int releases = 0;
  bool destroyed = false;
  result_t create_result = zyn::sOk;
};
class ScriptedFactory : public zyn::ObjectImpl<zyn::IObjectFactory> {
 public:
  explicit ScriptedFactory(FactoryProbe* probe) : m_probe(probe) {}
  // Counts before forwarding, because the base's Release may destroy this object, and `m_probe` is
  // a member that must not be read afterwards.
  uint32_t Release() noexcept override {
    ++m_probe->releases;
    return ObjectImpl::Release();
  }
  result_t CreateInstance(zyn::IServiceLocator* locator, iid_t iid, void** out) noexcept override {
    if (ZYN_FAILED(m_probe->create_result)) {
      *out = nullptr;
      return m_probe->create_result;
    }
    // The locator is passed twice: first as the source of the allocator, then as the constructor
    // argument of Service.
    return zyn::CreateInstanceOf<Service>(locator, iid, out, locator);
  }

 protected:
  ~ScriptedFactory() override { m_probe->destroyed = true; }

 private:
  FactoryProbe* m_probe;
};

// The entry is a plain function with a fixed signature, so a test scripts it through these two
// globals. Both must be set before each CreateObject call that reaches the entry, and the probe
// must stay alive for as long as a factory uses it.
FactoryProbe* g_factory_probe = nullptr;
result_t g_entry_result = zyn::sOk;

// A module entry handing out ScriptedFactory objects, or failing.
result_t ScriptedEntry(zyn::IServiceLocator* locator, zyn::clsid_t clsid, zyn::IObjectFactory** out) {
  *out = nullptr;
  // The scripted failure is checked before the class id, so it is returned even for a class this
  // entry knows.
  if (ZYN_FAILED(g_entry_result)) return g_entry_result;
  if (clsid != kServiceClass) return zyn::eNotImplemented;
  return zyn::CreateInstanceWithAllocator<ScriptedFactory>(locator, nullptr, zyn::IObjectFactory::uuid,
                                                           reinterpret_cast<void**>(out), g_factory_probe);
}

TEST(CreateObject, ReturnsTheFirstFailureAndReleasesTheFactory) {
  struct Row {
    const char* name;
    result_t entry_result;
    zyn::clsid_t clsid;
    result_t create_result;
    result_t expected;
    // Creating the factory adds nothing to this number: its count starts at 0, so creation drops
    // no reference of its own. A 1 is thus the single Release made by CreateObject.
    int factory_releases;
  } rows[] = {
      {"success", zyn::sOk, kServiceClass, zyn::sOk, zyn::sOk, 1},
      {"unknown class", zyn::sOk, 0x1234u, zyn::sOk, zyn::eNotImplemented, 0},
      {"entry out of memory", zyn::eOutOfMemory, kServiceClass, zyn::sOk, zyn::eOutOfMemory, 0},
      {"CreateInstance fails", zyn::sOk, kServiceClass, zyn::eAccessDenied, zyn::eAccessDenied, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::testing::CountingAllocator alloc;
    LocatorWith host(&alloc);
    zyn::IServiceLocator* const locator = &host.locator;
    FactoryProbe probe;
    probe.create_result = row.create_result;
    g_factory_probe = &probe;
    g_entry_result = row.entry_result;
    const uint32_t baseline = zyn::GetLiveObjectCount();

    void* out = reinterpret_cast<void*>(0x1);
    // This form takes the interface id before the class id. Both are written as plain numbers
    // here, so keep an eye on the order when adding calls.
    EXPECT_EQ(zyn::CreateObject(&ScriptedEntry, locator, IAlpha::uuid, row.clsid, &out), row.expected);
    EXPECT_EQ(probe.releases, row.factory_releases);
    // One Release must be enough to destroy the factory; a reference left behind would give a
    // count of 1 here but no destruction.
    EXPECT_EQ(probe.destroyed, row.factory_releases == 1);
    if (ZYN_SUCCEEDED(row.expected)) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(static_cast<IAlpha*>(out)->Alpha(), 10);
      EXPECT_EQ(zyn::GetLiveObjectCount(), baseline + 1);  // the object, not the factory
      static_cast<IAlpha*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(zyn::GetLiveObjectCount(), baseline);
  }
  // The probe was local to the loop body, so the global would otherwise keep pointing at a dead
  // object, and a scripted failure could leak into later tests.
  g_factory_probe = nullptr;
  g_entry_result = zyn::sOk;
}

TEST(CreateObject, RejectsMissingArguments) {
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(zyn::CreateObject(nullptr, nullptr, IAlpha::uuid, kServiceClass, &out), zyn::eInvalidArgument);
  EXPECT_EQ(out, nullptr);
  // With a null out parameter there is nowhere to store a null result, so only the return value
  // can be checked.
  EXPECT_EQ(zyn::CreateObject(&ScriptedEntry, nullptr, IAlpha::uuid, kServiceClass, nullptr), zyn::eInvalidArgument);
}

TEST(ObjectFactoryEntry, OffersItsClassesInOrder) {
  // The chain has the same type as a single entry, so it can be used wherever one is expected. For
  // kOtherClass the first entry declines and the second supplies the factory.
  constexpr zyn::GetObjectFactoryFn entry =
      &zyn::ObjectFactoryChain<&zyn::ObjectFactoryEntry<Service, kServiceClass>,
                               &zyn::ObjectFactoryEntry<OtherService, kOtherClass>>;
  zyn::testing::CountingAllocator alloc;
  LocatorWith host(&alloc);
  zyn::IServiceLocator* const locator = &host.locator;
  const uint32_t baseline = zyn::GetLiveObjectCount();

  struct Row {
    const char* name;
    zyn::clsid_t clsid;
    iid_t iid;
    result_t expected;
  } rows[] = {
      {"first class", kServiceClass, IAlpha::uuid, zyn::sOk},
      {"second class", kOtherClass, IBeta::uuid, zyn::sOk},
      {"class without that interface", kOtherClass, IAlpha::uuid, zyn::eNoInterface},
      {"unknown class", 0x99u, IAlpha::uuid, zyn::eNotImplemented},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    objptr_t<zyn::IObjectFactory> factory;
    const result_t found = entry(locator, row.clsid, factory.Ref());
    // An unknown class already fails at the entry. The row for a class without the interface gets
    // past this point: its factory is found, and only CreateInstance reports eNoInterface.
    if (row.expected == zyn::eNotImplemented) {
      EXPECT_EQ(found, zyn::eNotImplemented);
      EXPECT_EQ(factory, nullptr);
      continue;
    }
    ASSERT_EQ(found, zyn::sOk);
    // One more than the baseline holds in every row, because the factory and object of the
    // previous row were released at the end of its loop body.
    EXPECT_EQ(zyn::GetLiveObjectCount(), baseline + 1);  // the factory
    objptr_t<zyn::IObject> object;
    EXPECT_EQ(factory->CreateInstance(locator, row.iid, object.VoidRef()), row.expected);
    EXPECT_EQ(bool(object), ZYN_SUCCEEDED(row.expected));
  }
  objptr_t<IAlpha> service;
  // This form takes only the class id; the requested interface follows from the type of the
  // holder.
  ASSERT_EQ(zyn::CreateObject(entry, locator, kServiceClass, service), zyn::sOk);
  EXPECT_EQ(service->Alpha(), 10);  // constructed with the locator
  service.reset();
  EXPECT_EQ(zyn::GetLiveObjectCount(), baseline);
  EXPECT_EQ(alloc.live_blocks(), 0u);
}

// ---------------------------------------------------------------------------
// objptr_t, the plain forms and the locator helper.

TEST(ObjPtr, MoveIntoAHolderReleasesTheOldPointerOnce) {
  Life first_life, second_life;
  objptr_t<IAlpha> first, second;
  ASSERT_EQ(zyn::CreateInstanceWithAllocator<Probe>(nullptr, nullptr, IAlpha::uuid, first.VoidRef(), &first_life),
            zyn::sOk);
  ASSERT_EQ(zyn::CreateInstanceWithAllocator<Probe>(nullptr, nullptr, IAlpha::uuid, second.VoidRef(), &second_life),
            zyn::sOk);
  // Kept for comparison, since `second` is empty after the move. It holds no reference of its own.
  IAlpha* const moved = second.get();
  first = std::move(second);
  EXPECT_EQ(first_life.destroyed, 1);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(first, moved);
  EXPECT_EQ(second_life.destroyed, 0);
  // The object has a single reference here, so an assignment that released the old pointer before
  // checking for itself would destroy the object it is about to keep.
  first = std::move(first);  // self-move keeps the pointer
  EXPECT_EQ(first, moved);
  first.reset();
  EXPECT_EQ(second_life.destroyed, 1);
  EXPECT_EQ(first_life.destroyed, 1);
}

TEST(ObjPtr, CopiesAndOutParametersBalanceReferences) {
  zyn::testing::CountingAllocator alloc;  // an IObject whose count is visible
  {
    // The holders live in an inner block so that their destructors have run before the final check
    // that the count is back to 0. The allocator is on the test's stack and can still be read
    // then.
    objptr_t<zyn::IAllocator> a(&alloc);
    EXPECT_EQ(alloc.refs(), 1u);
    objptr_t<zyn::IAllocator> b = a;
    EXPECT_EQ(alloc.refs(), 2u);
    b = b;  // self-assignment keeps the reference
    EXPECT_EQ(alloc.refs(), 2u);
    objptr_t<zyn::IObject> base = b;  // to a base interface
    EXPECT_EQ(alloc.refs(), 3u);
    base = nullptr;
    EXPECT_EQ(alloc.refs(), 2u);
    // Ref() as an out parameter: the pointer held before is released, not leaked.
    EXPECT_EQ(alloc.QueryInterface(zyn::IAllocator::uuid, b.VoidRef()), zyn::sOk);
    // The count went from 2 to 1 when `b` gave up its pointer and back to 2 when the query
    // succeeded; a leaked old pointer would make it 3.
    EXPECT_EQ(alloc.refs(), 2u);
    zyn::IAllocator* raw = a.detach();
    EXPECT_EQ(a, nullptr);
    // Detaching does not change the count: `raw` now carries the reference that `a` held. Unless
    // it is attached again, the count could not return to 0 after the block.
    EXPECT_EQ(alloc.refs(), 2u);
    a.attach(raw);  // adopts without AddRef
    EXPECT_EQ(alloc.refs(), 2u);
    EXPECT_EQ(zyn::AddRefObject(a.get()), 3u);
    EXPECT_EQ(zyn::ReleaseObject(a.get()), 2u);
    // The type is named explicitly because it cannot be deduced from nullptr. Releasing null is
    // allowed and reports 0.
    EXPECT_EQ(zyn::ReleaseObject<zyn::IObject>(nullptr), 0u);
  }
  EXPECT_EQ(alloc.refs(), 0u);
}

TEST(GetInterface, AsksTheLocatorForTheInterfaceUuidAtInstanceZero) {
  struct Row {
    const char* name;
    // The request is made for instance 0, so the row that registers at instance 1 must miss
    // although the interface id matches.
    uint32_t registered_instance;
    result_t failure;  // set for instance 0, or sOk
    result_t expected;
  } rows[] = {
      {"found", 0, zyn::sOk, zyn::sOk},
      {"only another instance", 1, zyn::sOk, zyn::eNoInterface},
      {"refused", 0, zyn::eAccessDenied, zyn::eAccessDenied},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::testing::CountingAllocator alloc;
    zyn::testing::FakeServiceLocator locator;
    locator.Register(zyn::IAllocator::uuid, &alloc, row.registered_instance);
    if (ZYN_FAILED(row.failure)) locator.SetFailure(zyn::IAllocator::uuid, row.failure);
    // Read after registering and before `got` takes its reference, so the final comparison covers
    // exactly what the holder and the request add and drop.
    const uint32_t alloc_refs = alloc.refs();
    objptr_t<zyn::IAllocator> got(&alloc);  // held before: released by the request
    EXPECT_EQ(zyn::GetInterface(&locator, got), row.expected);
    EXPECT_EQ(locator.lookups(zyn::IAllocator::uuid), 1u);
    // After a failed request the holder must be empty and not still carry the pointer it held
    // before.
    EXPECT_EQ(got.get(), ZYN_SUCCEEDED(row.expected) ? &alloc : nullptr);
    got.reset();
    EXPECT_EQ(alloc.refs(), alloc_refs);
  }
  objptr_t<zyn::IAllocator> got;
  EXPECT_EQ(zyn::GetInterface(nullptr, got), zyn::eInvalidArgument);
}

TEST(SingleInterfaceQueryInterface, AnswersOnlyTheIdentity) {
  IdentityOnly object;
  struct Row {
    iid_t iid;
    result_t expected;
    bool gives_self;
  } rows[] = {
      {0, zyn::sOk, true},
      {zyn::IAllocator::uuid, zyn::eNoInterface, false},
      {0xFFFFFFFFu, zyn::eNoInterface, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.iid);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(object.QueryInterface(row.iid, &out), row.expected);
    EXPECT_EQ(out, row.gives_self ? static_cast<void*>(&object) : nullptr);
    // A refused query must not take a reference. The successful one takes exactly one, which is
    // given back below so that the next row starts at 0 again.
    EXPECT_EQ(object.refs, row.gives_self ? 1u : 0u);
    if (row.gives_self) object.Release();
  }
}

// ---------------------------------------------------------------------------

TEST(MallocAllocator, IsACountedHeapObject) {
  const uint32_t baseline = zyn::GetLiveObjectCount();
  objptr_t<zyn::IAllocator> alloc;
  ASSERT_EQ(zyn::MallocAllocator::Create(alloc), zyn::sOk);
  // The allocator is itself counted as a live object, so an allocator still held somewhere shows
  // up as a difference in the live-object count.
  EXPECT_EQ(zyn::GetLiveObjectCount(), baseline + 1);

  struct Row {
    iid_t iid;
    result_t expected;
  } rows[] = {{0, zyn::sOk}, {zyn::IAllocator::uuid, zyn::sOk}, {zyn::IObjectFactory::uuid, zyn::eNoInterface}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.iid);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(alloc->QueryInterface(row.iid, &out), row.expected);
    EXPECT_EQ(out, ZYN_SUCCEEDED(row.expected) ? static_cast<void*>(alloc.get()) : nullptr);
    if (out != nullptr) static_cast<zyn::IObject*>(out)->Release();
  }

  // Four bytes hold "abc" and its terminating zero, which the string comparison after the
  // reallocation depends on.
  auto* block = static_cast<char*>(alloc->Alloc(4));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abc", 4);
  // Growing may move the block, so the old pointer must not be used afterwards; the contents have
  // to come along to the new one.
  block = static_cast<char*>(alloc->Realloc(block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abc");
  alloc->Free(block);
  alloc->Free(nullptr);

  EXPECT_EQ(alloc->AddRef(), 2u);
  EXPECT_EQ(alloc->Release(), 1u);
  alloc.reset();
  EXPECT_EQ(zyn::GetLiveObjectCount(), baseline);
}

}  // namespace

namespace {

// A pair: `Counted` keeps the count of `Partner`, which is destroyed (its
// block freed through the allocator it holds) when that count reaches 0.
struct Counted {
  // Starts at 1 for the creator's reference to the partner, which is why the first AddRef in the
  // test reports 2.
  zyn::RefCount count{1};
};
class Partner final : public zyn::PartnerCounted {
 public:
  Partner(Counted* keeper, zyn::IAllocator* allocator, int* destroyed) noexcept
      : m_allocator(allocator), m_destroyed(destroyed) {
    // Ties the partner to a count stored elsewhere. The keeper has to outlive the partner, because
    // AddRef and Release work on that count.
    CountIn(&keeper->count);
  }
  ~Partner() override { ++*m_destroyed; }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    return zyn::SingleInterfaceQueryInterface(this, iid, out);
  }

 private:
  // The allocator's address is read before the call, since the holder is a member and ends
  // together with the object.
  void Destroy() noexcept override { zyn::detail::DestroyObjectIn(this, m_allocator.get()); }
  zyn::objptr_t<zyn::IAllocator> m_allocator;
  int* m_destroyed;
};

TEST(PartnerCounted, CountedByAnotherObjectAndNeverRevived) {
  zyn::testing::CountingAllocator alloc;
  const uint32_t baseline = zyn::GetLiveObjectCount();
  const uint32_t alloc_refs = alloc.refs();
  Counted keeper;
  int destroyed = 0;
  // The first argument supplies the block and the rest go to the constructor. Both allocators must
  // be the same one, because the partner frees its block through the allocator it holds.
  Partner* partner = zyn::detail::NewObjectIn<Partner>(&alloc, &keeper, &alloc, &destroyed);
  EXPECT_EQ(zyn::GetLiveObjectCount(), baseline + 1);
  EXPECT_EQ(alloc.live_blocks(), 1u);
  EXPECT_EQ(partner->AddRef(), 2u);
  EXPECT_EQ(keeper.count.Current(), 2u) << "the count lives in the keeper";
  EXPECT_EQ(partner->Release(), 1u);
  // Taking the count to 0 destroys the partner, so the pointer is dead from here on; the remaining
  // checks read only the keeper, the local counter and the allocator.
  EXPECT_EQ(partner->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
  // Can still be asked because the count belongs to the keeper. Raising it from 0 would hand out a
  // reference to an object that is already destroyed.
  EXPECT_EQ(keeper.count.IncrementIfAlive(), 0u) << "a count at 0 is not raised again";
  EXPECT_EQ(zyn::GetLiveObjectCount(), baseline);
  EXPECT_EQ(alloc.live_blocks(), 0u) << "freed through the object's own allocator";
  EXPECT_EQ(alloc.refs(), alloc_refs);
}

TEST(NewObject, HandsOutOneReferenceOrNothing) {
  struct Row {
    const char* name;
    uint64_t fail_after;
    zyn::result_t expected;
  } rows[] = {
      {"made", UINT64_MAX, zyn::sOk},
      {"no block", 0, zyn::eOutOfMemory},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::testing::CountingAllocator alloc;
    if (row.fail_after != UINT64_MAX) alloc.FailAfter(row.fail_after);
    const uint32_t baseline = zyn::GetLiveObjectCount();
    Life life;
    {
      // The inner block ends the holder before the checks below, so they see the state after the
      // last reference is gone.
      zyn::objptr_t<Probe> probe;
      EXPECT_EQ(zyn::NewObject(nullptr, &alloc, probe, &life), row.expected);
      EXPECT_EQ(static_cast<bool>(probe), row.expected == zyn::sOk);
      if (probe) {
        EXPECT_EQ(probe->AddRef(), 2u) << "the caller holds the one reference";
        probe->Release();
      }
    }
    // In the failing row no constructor ran, so there must be no destructor call either.
    EXPECT_EQ(life.destroyed, row.expected == zyn::sOk ? 1 : 0);
    EXPECT_EQ(zyn::GetLiveObjectCount(), baseline);
    EXPECT_EQ(alloc.live_blocks(), 0u);
  }
}

}  // namespace
