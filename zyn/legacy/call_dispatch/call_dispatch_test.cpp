/*
 * Feeds hand-built call data to rpc_send_receive_server and checks the result code, the trace text
 * and whether a method really ran. FakeObject supplies the method and system tables that the
 * dispatch calls through, and FakeEnvironment answers its questions about public objects,
 * interfaces, host entry and impersonation. Call() turns a header and records into bytes; the
 * fixture's Run() dispatches them and then expects locks, host entries and impersonations to be
 * back at zero, after refused calls too. The fake methods report through the globals g_calls and
 * g_lastArgs, so g_calls has to be zeroed before a count means anything.
 */
#include "zyn/legacy/call_dispatch/call_dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "testing/tracers.h"
#include "zyn/legacy/call_data/call_data.h"

namespace zyn::legacy {
namespace {

using namespace call_data;
using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;

constexpr uint32_t kIid = 0x1234;
// The fake objects implement this id too, but FakeEnvironment does not describe it. That keeps two
// refusals apart: 0x5555 fails as a nonexistent method, 0x7777 as an incompatible object.
constexpr uint32_t kUnrecordedIid = 0x5555;

// A small stand-in of the core: objects with method and system tables.
struct FakeObject {
  // Must stay the first member: Fake() casts a DravelObject pointer straight back to the
  // FakeObject around it, which works only while both share one address.
  DravelObject object{};
  std::array<Entry, 8> methods{};
  std::array<Entry, dvcore::kSystemTableEntries> system{};
  DravelObject* callTarget = nullptr;
  int locks = 0;  // taken minus given back
  int lockCalls = 0;
  uint64_t lastKey = 0;
  legacy_result_t lockResult = 0;
};

FakeObject* Fake(DravelObject* o) { return reinterpret_cast<FakeObject*>(o); }
template <typename Fn>
Entry E(Fn f) {
  return reinterpret_cast<Entry>(f);
}

int g_calls = 0;
uint64_t g_lastArgs[10] = {};

// Takes the lock when lock == 1 and gives it back on any other value. A refused take counts in
// lockCalls but leaves locks alone, so a dispatch that gave back a lock it never got would show up
// in Run() as locks == -1.
legacy_result_t Lock(DravelObject* o, uint64_t key, uint32_t lock) {
  FakeObject* f = Fake(o);
  ++f->lockCalls;
  if (lock == 1 && f->lockResult != 0) return f->lockResult;
  f->locks += lock == 1 ? 1 : -1;
  f->lastKey = key;
  return 0;
}
legacy_result_t CallTarget(DravelObject* o, DravelObject** out) {
  *out = Fake(o)->callTarget != nullptr ? Fake(o)->callTarget : o;
  return 0;
}
legacy_result_t Implements(DravelObject*, uint32_t iid) {
  return iid == kIid || iid == kUnrecordedIid ? dvcore::kTrue : dvcore::kFalse;
}
// Interface method 0: (target, u32 a, u32* out): *out = a + 1.
legacy_result_t AddOne(DravelObject*, uint32_t a, uint8_t* out) {
  ++g_calls;
  const uint32_t v = a + 1;
  std::memcpy(out, &v, 4);
  return 0;
}
// Interface method 1: the target and nine values; their sum.
legacy_result_t Sum9(uint64_t, uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g,
                     uint64_t h, uint64_t i) {
  ++g_calls;
  return static_cast<legacy_result_t>(a + b + c + d + e + f + g + h + i);
}
// Interface method 2: (target, DravelObject** out): hands out an object.
DravelObject* g_handedOut = nullptr;
legacy_result_t HandOut(DravelObject*, uint8_t* out) {
  ++g_calls;
  // Writes the raw pointer into the record; the dispatch has to replace it with a handle, which
  // OutObjectsAreHandedBack checks.
  std::memcpy(out, &g_handedOut, sizeof g_handedOut);
  return 0;
}
// Interface method 3: (target, buffer, size).
legacy_result_t TakeBuffer(DravelObject*, const uint8_t* buffer, uint64_t size) {
  ++g_calls;
  g_lastArgs[0] = reinterpret_cast<uintptr_t>(buffer);
  // Kept as a raw 64-bit slot because it is read two ways: as the size 3, or with kSizeByPointer
  // as the address where the size lies.
  g_lastArgs[1] = size;
  return 0;
}
// System entry 20 (the object alone).
legacy_result_t SystemComplete(DravelObject*) {
  ++g_calls;
  return 0x42;
}
// System entry 13: (target, u32 id, bytes, size): fills the bytes with id.
legacy_result_t SystemBytes(DravelObject*, uint32_t id, uint8_t* out, uint32_t size) {
  ++g_calls;
  // Fills as many bytes as size says, so size has to be that of the record, 8 in the table. The
  // row that sends its own size of 0x100000 must therefore be refused before it gets here.
  std::memset(out, static_cast<int>(id), size);
  return 0;
}
// System entry 4: (target, u32 id, u32* out): *out = id + 1.
legacy_result_t SystemNumber(DravelObject*, uint32_t id, uint8_t* out) {
  ++g_calls;
  const uint32_t v = id + 1;
  std::memcpy(out, &v, 4);  // a record's value need not be aligned
  return 0;
}
legacy_result_t RemoteApiThree(uint64_t first) {
  ++g_calls;
  g_lastArgs[0] = first;
  return 7;
}

// Points the object at the tables inside the same FakeObject, so call it on the object where it
// will live: a copy would still use the tables of its source.
void MakeObject(FakeObject* f) {
  f->object.methods = f->methods.data();
  f->object.system = f->system.data();
  f->system[dvcore::kSysLockForCall] = E(&Lock);
  f->system[dvcore::kSysGetCallTarget] = E(&CallTarget);
  f->system[dvcore::kSysImplements] = E(&Implements);
  f->system[dvcore::kSysCompleteObject] = E(&SystemComplete);
  f->system[dvcore::kSysGetNumberProperty] = E(&SystemNumber);
  f->system[dvcore::kSysGetPropertyBytes] = E(&SystemBytes);
  // With a real entry here, the refusal of 50 depends on its number and not on an empty slot.
  // Entry 60 stays null for that other case.
  f->system[50] = E(&SystemComplete);
  f->methods[0] = E(&AddOne);
  f->methods[1] = E(&Sum9);
  f->methods[2] = E(&HandOut);
  f->methods[3] = E(&TakeBuffer);
}

// The counters rise on entering and fall on leaving, so zero after a call means that both sides
// were balanced. The bool members switch on a type list or a failure and hold until a test changes
// them.
class FakeEnvironment final : public ILegacyCallEnvironment {
 public:
  FakeEnvironment() {
    m_api.fill(nullptr);
    m_api[3] = E(&RemoteApiThree);
  }
  bool IsPublicObject(const DravelObject* o) noexcept override { return o == nullptr || published.count(o) != 0; }
  bool IsRemoteRootProxy(const DravelObject*) noexcept override { return false; }
  bool DescribeInterface(uint32_t iid, uint32_t method, InterfaceMethodInfo* out) noexcept override {
    if (iid != kIid) return false;
    out->methodCount = 4;
    // Only method 0 has a type list, and only once a test sets typed; otherwise types and
    // typeCount stay as the caller set them.
    if (method == 0 && typed) {
      out->types = kTypes0;
      out->typeCount = 2;
    }
    return true;
  }
  const Entry* RemoteApiMethods() noexcept override { return m_api.data(); }
  DravelObject* Root() noexcept override { return nullptr; }
  bool EnterHost() noexcept override {
    ++hostEntries;
    return true;
  }
  void LeaveHost() noexcept override { --hostEntries; }
  result_t ImpersonateClient() noexcept override {
    // Fails before counting, so reverting an impersonation that was never obtained would leave -1
    // and fail Run().
    if (impersonationFails) return eAccessDenied;
    ++impersonations;
    return sOk;
  }
  bool ImpersonateStoredToken() noexcept override { return false; }
  void RevertImpersonation() noexcept override { --impersonations; }
  result_t HandBackObject(DravelObject* o, uint64_t* handle) noexcept override {
    if (handBackFails) return eUnexpected;
    *handle = 0x9900 + (o != nullptr ? 1 : 0);
    return sOk;
  }
  result_t SendGrownSerializable(DravelObject*, const uint8_t*, uint32_t) noexcept override { return sOk; }

  std::set<const DravelObject*> published;
  bool typed = false;
  bool impersonationFails = false;
  bool handBackFails = false;
  int hostEntries = 0;
  int impersonations = 0;
  // The types AddOne() takes: a 4-byte number by value, then the same by reference, marked by the
  // high bit 0x80000000.
  static constexpr uint32_t kTypes0[2] = {4, 0x80000004u};

 private:
  std::array<Entry, kRemoteApiMethodCount> m_api{};
};

// Call data for `object` with records of (type, value bytes).
struct Rec {
  uint32_t type;
  std::vector<uint8_t> data;
};
// Builds the bytes of one call: a 24-byte header that starts with the object's address, then the
// records. The first record starts at 24 and its value at 24 + 24 = 48; after a 4-byte first value
// the second record starts at 59 and its value at 83. The tests below rely on these offsets, so a
// change of layout in CallDataWriter breaks them.
std::vector<uint8_t> Call(DravelObject* object, uint32_t flags, uint32_t method, uint32_t iid,
                          const std::vector<Rec>& records) {
  CallDataWriter w;
  EXPECT_EQ(w.Begin({reinterpret_cast<uintptr_t>(object), flags, method, 0, iid}), 0);
  static int present = 0;
  for (const Rec& r : records) {
    EXPECT_EQ(w.AddRecord(r.type, r.data.data(), static_cast<uint32_t>(r.data.size()), &present), 0);
  }
  return {w.data().begin(), w.data().end()};
}
std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
std::vector<uint8_t> U64(uint64_t v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
uint32_t At32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t At64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// m_object is the object named in the call data and m_target the one it redirects the call to.
// Keeping them apart lets a test see which of the two was locked and with which key.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeObject(&m_object);
    MakeObject(&m_target);
    m_object.callTarget = &m_target.object;
    env.published = {&m_object.object, &m_target.object};
    g_calls = 0;
  }
  // Takes the bytes by non-const reference because the dispatch writes out values and handles back
  // into them.
  result_t Run(std::vector<uint8_t>& data) {
    const result_t r = rpc_send_receive_server(&env, &tracer, data.data(), data.size());
    EXPECT_EQ(m_object.locks, 0);
    EXPECT_EQ(m_target.locks, 0);
    EXPECT_EQ(env.hostEntries, 0);
    EXPECT_EQ(env.impersonations, 0);
    return r;
  }
  DravelObject* object() { return &m_object.object; }

  FakeObject m_object;
  FakeObject m_target;
  FakeEnvironment env;
  zyn::testing::CapturingTracer tracer;
};

// One row is one call with its expected result, number of method runs and trace. On refused rows a
// count of 0 shows that the refusal came before the method was reached. A null trace skips the
// trace check.
TEST_F(Dispatch, SlotAndIndexTable) {
  struct Case {
    const char* what;
    uint32_t flags, method, iid;
    std::vector<Rec> records;
    result_t result;
    int calls;
    const char* trace;
  };
  // The target takes the first slot, so nine values fill ten slots and sum to 9, while ten values
  // need an eleventh slot and are refused.
  const std::vector<Rec> nineValues(9, Rec{4, U32(1)});
  const std::vector<Rec> tenValues(10, Rec{4, U32(1)});
  const Case cases[] = {
      {"remote API 3", kFlagRemoteApi, 3, 0, {{5, U64(77)}}, 7, 1, "rmt\tDravel call: obj "},
      {"remote API 19",
       kFlagRemoteApi,
       19,
       0,
       {},
       eLegacyBadCall,
       0,
       "rmt\ttrying to call nonexistent remote API method: 19"},
      {"remote API without entry",
       kFlagRemoteApi,
       4,
       0,
       {},
       eLegacyBadCall,
       0,
       "rmt\ttrying to call nonexistent remote API method: 4"},
      {"system 20", kFlagSystem, dvcore::kSysCompleteObject, 0, {}, 0x42, 1, nullptr},
      {"system 50, not an entry for peers",
       kFlagSystem,
       50,
       0,
       {},
       eLegacyBadCall,
       0,
       "rmt\trefused remote call of system entry: 50"},
      {"system 4 with its out value",
       kFlagSystem,
       dvcore::kSysGetNumberProperty,
       0,
       {{4, U32(7)}, {0x80000004u, U32(0)}},
       0,
       1,
       nullptr},
      {"system 4 with a number for its out value",
       kFlagSystem,
       dvcore::kSysGetNumberProperty,
       0,
       {{4, U32(7)}, {5, U64(0x1000)}},
       eLegacyBadCall,
       0,
       "rmt\twrong parameter 2 to call system entry 4"},
      {"system 4 with a string for its out value",
       kFlagSystem,
       dvcore::kSysGetNumberProperty,
       0,
       {{4, U32(7)}, {0x80000000u | kKindNarrowString, {'a', 0}}},
       eLegacyBadCall,
       0,
       "rmt\twrong parameter 2 to call system entry 4"},
      {"system 13 with its bytes",
       kFlagSystem,
       dvcore::kSysGetPropertyBytes,
       0,
       {{4, U32(7)}, {0x80000000u | kKindBuffer, U64(0)}},
       0,
       1,
       nullptr},
      {"system 13 with a size of its own past the bytes",
       kFlagSystem,
       dvcore::kSysGetPropertyBytes,
       0,
       {{4, U32(7)}, {0x80000000u | kKindBuffer, U64(0)}, {4, U32(0x100000)}},
       eLegacyBadCall,
       0,
       "rmt\ttoo many parameters to call system entry 13"},
      {"system 13 with its size read through a pointer",
       kFlagSystem,
       dvcore::kSysGetPropertyBytes,
       0,
       {{4, U32(7)}, {0x80000000u | kKindBuffer | kSizeByPointer, U64(0)}},
       eLegacyBadCall,
       0,
       "rmt\twrong parameter 2 to call system entry 13"},
      {"system 140",
       kFlagSystem,
       140,
       0,
       {},
       eLegacyBadCall,
       0,
       "rmt\ttrying to call nonexistent system API method: 140"},
      {"system NULL entry",
       kFlagSystem,
       60,
       0,
       {},
       eLegacyBadCall,
       0,
       "rmt\ttrying to call NULL system API method: 60"},
      {"system 78, the object lock",
       kFlagSystem,
       78,
       0,
       {},
       eLegacyBadCall,
       0,
       "rmt\trefused remote call of the dispatch's own system entry: 78"},
      {"system 15, the call-target query",
       kFlagSystem,
       15,
       0,
       {{5, U64(0x1000)}},
       eLegacyBadCall,
       0,
       "rmt\trefused remote call of the dispatch's own system entry: 15"},
      {"ten slots", 0, 1, kIid, nineValues, 9, 1, "rmt\tChecked dravel call"},
      {"eleven slots", 0, 1, kIid, tenValues, eLegacyBadCall, 0, "rmt\tunsupported call parameter count: 11"},
      {"method past the count",
       0,
       4,
       kIid,
       {},
       eLegacyBadCall,
       0,
       "rmt\ttrying to call nonexistent interface method: 4"},
      {"interface not recorded",
       0,
       0,
       kUnrecordedIid,
       {},
       eLegacyBadCall,
       0,
       "rmt\ttrying to call nonexistent interface method: 0"},
      {"interface not implemented", 0, 0, 0x7777, {}, eLegacyBadCall, 0, "rmt\ttrying to call incompatible object: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls = 0;
    // Contains() could otherwise match text traced by an earlier row.
    tracer.Clear();
    std::vector<uint8_t> data = Call(object(), c.flags, c.method, c.iid, c.records);
    EXPECT_EQ(Run(data), c.result);
    EXPECT_EQ(g_calls, c.calls);
    if (c.trace != nullptr) {
      EXPECT_TRUE(tracer.Contains(c.trace));
    }
  }
}

// The object is locked with kCallOwnerKey and its call target with key 0, and 41 + 1 comes back in
// the bytes that were sent. The later calls use records that do not fit the type list, then the
// flags that change or skip the locking.
TEST_F(Dispatch, OutValueWrittenIntoTheCallDataAndLocksGivenBack) {
  env.typed = true;
  std::vector<uint8_t> data = Call(object(), 0, 0, kIid, {{4, U32(41)}, {0x80000004u, U32(0)}});
  ASSERT_EQ(Run(data), 0);
  EXPECT_EQ(At32(data, 59 + 24), 42u);  // the second record's value
  EXPECT_EQ(m_object.lockCalls, 2);     // taken and given back
  EXPECT_EQ(m_object.lastKey, kCallOwnerKey);
  EXPECT_EQ(m_target.lockCalls, 2);
  EXPECT_EQ(m_target.lastKey, 0u);
  EXPECT_TRUE(tracer.Contains("rmt\tDravel call: obj "));

  // The types must be the interface's: another list calls nothing.
  g_calls = 0;
  // The first record has type 5 where kTypes0 has 4. The trace names the interface in decimal:
  // 0x1234 is 4660.
  std::vector<uint8_t> wrong = Call(object(), 0, 0, kIid, {{5, U64(41)}, {0x80000004u, U32(0)}});
  EXPECT_EQ(Run(wrong), eLegacyBadCall);
  EXPECT_TRUE(tracer.Contains("rmt\twrong parameter type or count to call interface 4660 method 0"));
  std::vector<uint8_t> short1 = Call(object(), 0, 0, kIid, {{4, U32(41)}});
  EXPECT_EQ(Run(short1), eLegacyBadCall);
  EXPECT_TRUE(tracer.Contains("rmt\tnot enough parameters to call interface 4660 method 0"));
  EXPECT_EQ(g_calls, 0);

  // Plain calls lock with key 0 and take the object as its own target; no
  // locks at all with bit 4.
  std::vector<uint8_t> plain = Call(object(), kFlagPlain, 0, kIid, {{4, U32(1)}, {0x80000004u, U32(0)}});
  m_object.lockCalls = m_target.lockCalls = 0;
  ASSERT_EQ(Run(plain), 0);
  EXPECT_EQ(m_object.lastKey, 0u);
  EXPECT_EQ(m_target.lockCalls, 0);
  std::vector<uint8_t> unlocked = Call(object(), kFlagNoLock, 0, kIid, {{4, U32(1)}, {0x80000004u, U32(0)}});
  m_object.lockCalls = 0;
  ASSERT_EQ(Run(unlocked), 0);
  EXPECT_EQ(m_object.lockCalls, 0);
}

// Before each new case the previous obstacle is removed, so every refusal has a single cause. A
// refused object or call target gives eLegacyCallRefused, a refused object argument
// eLegacyNotPublic.
TEST_F(Dispatch, ObjectsThatAreNotPublic) {
  env.published.erase(object());
  std::vector<uint8_t> data = Call(object(), kFlagSystem, dvcore::kSysCompleteObject, 0, {});
  EXPECT_EQ(Run(data), eLegacyCallRefused);
  EXPECT_TRUE(tracer.Contains("rmt\trpc_send_receive_server failed, 0x800000d0") ||
              tracer.Contains("rmt\trpc_send_receive_server failed, 0x800000D0"));
  EXPECT_EQ(g_calls, 0);
  // A call target that is not public.
  env.published = {object()};
  std::vector<uint8_t> again = Call(object(), kFlagSystem, dvcore::kSysCompleteObject, 0, {});
  EXPECT_EQ(Run(again), eLegacyCallRefused);
  // An object given in as an argument.
  env.published = {object(), &m_target.object};
  FakeObject stranger;
  MakeObject(&stranger);
  std::vector<uint8_t> given =
      Call(object(), 0, 2, kIid, {{kKindObject, U64(reinterpret_cast<uintptr_t>(&stranger.object))}});
  EXPECT_EQ(Run(given), eLegacyNotPublic);
  EXPECT_EQ(g_calls, 0);
  // An object lock the core refuses.
  m_object.lockResult = dvcore::kLocked;
  std::vector<uint8_t> locked = Call(object(), kFlagSystem, dvcore::kSysCompleteObject, 0, {});
  EXPECT_EQ(Run(locked), eLegacyCallRefused);
}

// HandBackObject() yields 0x9901 for a non-null object, and the dispatch stores it over the raw
// pointer, at byte 48 where the only record has its value.
TEST_F(Dispatch, OutObjectsAreHandedBack) {
  FakeObject out;
  MakeObject(&out);
  g_handedOut = &out.object;
  std::vector<uint8_t> data = Call(object(), 0, 2, kIid, {{0x80000000u | kKindObject | kObjectPointer, U64(0)}});
  ASSERT_EQ(Run(data), 0);
  EXPECT_EQ(At64(data, 24 + 24), 0x9901u);
  env.handBackFails = true;
  // The method itself returns 0 here, so the error has to come from handing the object back.
  std::vector<uint8_t> failing = Call(object(), 0, 2, kIid, {{0x80000000u | kKindObject | kObjectPointer, U64(0)}});
  EXPECT_EQ(Run(failing), eUnexpected);
  // The global must not go on pointing at out, which ends with this test.
  g_handedOut = nullptr;
}

// One buffer record fills two argument slots, pointer and size. The pointer leads straight into
// the call data at 24 + 24 = 48, so the buffer is not copied.
TEST_F(Dispatch, BuffersPassPointerAndSize) {
  std::vector<uint8_t> data = Call(object(), 0, 3, kIid, {{kKindBuffer, {1, 2, 3}}});
  ASSERT_EQ(Run(data), 0);
  EXPECT_EQ(g_lastArgs[0], reinterpret_cast<uintptr_t>(data.data() + 24 + 24));
  EXPECT_EQ(g_lastArgs[1], 3u);
  // Here the second slot holds the address of the record's size field, at byte 24 + 4 = 28,
  // instead of the number 3.
  std::vector<uint8_t> bySize = Call(object(), 0, 3, kIid, {{kKindBuffer | kSizeByPointer, {1, 2, 3}}});
  ASSERT_EQ(Run(bySize), 0);
  EXPECT_EQ(g_lastArgs[1], reinterpret_cast<uintptr_t>(bySize.data() + 24 + 4));
  std::vector<uint8_t> empty = Call(object(), 0, 3, kIid, {{kKindBuffer, {}}});
  ASSERT_EQ(Run(empty), 0);
  EXPECT_EQ(g_lastArgs[0], 0u);
}

// When impersonation fails, its error becomes the result and the method must not run at all, since
// it would run under the wrong identity.
TEST_F(Dispatch, ImpersonationOfTheClient) {
  std::vector<uint8_t> data = Call(object(), kFlagSystem | kFlagImpersonate, dvcore::kSysCompleteObject, 0, {});
  EXPECT_EQ(Run(data), 0x42);
  env.impersonationFails = true;
  g_calls = 0;
  std::vector<uint8_t> refused = Call(object(), kFlagSystem | kFlagImpersonate, dvcore::kSysCompleteObject, 0, {});
  EXPECT_EQ(Run(refused), eAccessDenied);
  EXPECT_EQ(g_calls, 0);
}

// Malformed records never reach the method (and, under asan, never read or
// write outside the call data).
TEST_F(Dispatch, MalformedRecordsAreRefused) {
  // Each entry breaks one thing in a valid call. In the first record, at 24, the size lies at +4
  // and the link to the next record at +8: 0x18 is 24, the record's own start, and 0xffff claims
  // 65535 bytes. Cutting to 44 leaves 20 of the record's 24 header bytes, 23 is one byte short of
  // the call header, and size 2 at 59 + 4 is too small for the 4-byte out value. No type list is
  // set, so the records themselves must cause the refusal.
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  } cases[] = {
      {"a chain that runs back", [](std::vector<uint8_t>& d) { std::memcpy(d.data() + 24 + 8, "\x18\0\0\0", 4); }},
      {"a size past the end", [](std::vector<uint8_t>& d) { std::memcpy(d.data() + 24 + 4, "\xff\xff\0\0", 4); }},
      {"a record cut off", [](std::vector<uint8_t>& d) { d.resize(24 + 20); }},
      {"a header cut off", [](std::vector<uint8_t>& d) { d.resize(23); }},
      {"a short by-reference value", [](std::vector<uint8_t>& d) { std::memcpy(d.data() + 59 + 4, "\x02\0\0\0", 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls = 0;
    std::vector<uint8_t> data = Call(object(), 0, 0, kIid, {{4, U32(41)}, {0x80000004u, U32(0)}});
    c.spoil(data);
    std::vector<uint8_t> exact(data);  // no slack behind the data for asan
    EXPECT_EQ(Run(exact), eLegacyBadCall);
    EXPECT_EQ(g_calls, 0);
  }
  // A serializable record below 4096 bytes.
  std::vector<uint8_t> small = Call(object(), 0, 0, kIid, {{kKindSerializable, std::vector<uint8_t>(100)}});
  EXPECT_EQ(Run(small), eLegacyBadCall);
  EXPECT_TRUE(tracer.Contains("rmt\twrong serializable parameter size 100"));
}

}  // namespace
}  // namespace zyn::legacy
