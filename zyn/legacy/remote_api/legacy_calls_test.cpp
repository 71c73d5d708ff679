/*
 * Runs the call target against a fake object whose tables point at small local functions. Call
 * data is built with the object's address as its handle, sent through the target, and judged by
 * the result and the reply bytes. One system call must succeed; the table of cases after it must
 * each be refused with its own code.
 */
#include "zyn/legacy/remote_api/legacy_calls.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "testing/tracers.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;

legacy_result_t Lock(DravelObject*, uint64_t, uint32_t) { return 0; }
// Names the object itself as the call's target, so the call stays on the same tables.
legacy_result_t Self(DravelObject* o, DravelObject** out) {
  *out = o;
  return 0;
}
legacy_result_t Yes(DravelObject*, uint32_t) { return dvcore::kTrue; }
// System entry 62 stands for a property read: writes 7 into its out value.
legacy_result_t ReadSeven(DravelObject*, uint8_t* out) {
  const uint32_t seven = 7;
  std::memcpy(out, &seven, 4);
  return 0;
}

// The constructor points the object at this instance's own arrays, so a copy would still use the
// tables of its source. Entries not set here stay null.
struct Object {
  DravelObject object{};
  std::array<Entry, dvcore::kSystemTableEntries> system{};
  std::array<Entry, 4> methods{};
  Object() {
    object.system = system.data();
    object.methods = methods.data();
    system[dvcore::kSysLockForCall] = reinterpret_cast<Entry>(&Lock);
    system[dvcore::kSysGetCallTarget] = reinterpret_cast<Entry>(&Self);
    system[dvcore::kSysImplements] = reinterpret_cast<Entry>(&Yes);
    system[62] = reinterpret_cast<Entry>(&ReadSeven);
    // A callable method in slot 0 means the refused interface call cannot be blamed on an empty
    // slot.
    methods[0] = reinterpret_cast<Entry>(&ReadSeven);
  }
};

// Builds a call with one 4-byte record that starts as zero, so a 7 found there later was written
// by the method.
std::vector<uint8_t> Call(DravelObject* object, uint32_t flags, uint32_t method) {
  call_data::CallDataWriter w;
  EXPECT_EQ(w.Begin({reinterpret_cast<uintptr_t>(object), flags, method, 0, 0x1234}), 0);
  static int present = 0;
  const uint32_t zero = 0;
  EXPECT_EQ(w.AddRecord(0x80000004u, &zero, 4, &present), 0);
  return {w.data().begin(), w.data().end()};
}

// The layer's served object calls: system entries of public objects run;
// what the layer cannot check yet is refused.
TEST(LayerLegacyCalls, DispatchOverThePublicObjects) {
  RemoteManager manager([](const HostRequest&) { return std::unique_ptr<DravelHost>(); });
  PublicObjectSet published;
  Object object;
  zyn::testing::CapturingTracer tracer;
  ASSERT_EQ(published.Add(&object.object, &tracer), 0);
  const RemoteManager::CallTarget target = MakeLegacyCallTarget(&manager, &published);

  std::vector<uint8_t> out;
  const std::vector<uint8_t> read = Call(&object.object, call_data::kFlagSystem, 62);
  // Session and binding may be null here: the target ignores the session, and the binding is used
  // only for impersonation.
  ASSERT_EQ(target(nullptr, nullptr, make_range(read.data(), read.size()), &out), 0);
  ASSERT_EQ(out.size(), read.size());
  uint32_t value = 0;
  // Byte 48 (24 + 24) of the reply holds the record's value; the request is const and keeps its
  // zero.
  std::memcpy(&value, out.data() + 24 + 24, 4);
  EXPECT_EQ(value, 7u);

  // The third case passes the address of `out`, which was never published, so IsPublicObject
  // answers false. The fourth differs from the successful call only by the impersonation flag,
  // which fails on the null binding.
  struct Case {
    const char* what;
    DravelObject* object;
    uint32_t flags, method;
    result_t result;
  } cases[] = {
      {"an interface the manager has not recorded", &object.object, 0, 0, eLegacyBadCall},
      {"a remote-API method", &object.object, call_data::kFlagRemoteApi, 3, eLegacyBadCall},
      {"an object that is not public", reinterpret_cast<DravelObject*>(&out), call_data::kFlagSystem, 62,
       eLegacyCallRefused},
      {"a client that cannot be impersonated", &object.object, call_data::kFlagSystem | call_data::kFlagImpersonate,
       62, eAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> data = Call(c.object, c.flags, c.method);
    // `out` still holds the previous reply; the target's assign replaces it.
    EXPECT_EQ(target(nullptr, nullptr, make_range(data.data(), data.size()), &out), c.result);
  }
}

}  // namespace
}  // namespace zyn::legacy
