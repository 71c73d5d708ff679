// Fuzzes the server's walk of a legacy object call: the input is the call
// data, with its target replaced by a public object of a small stand-in
// core whose methods only look at their argument slots. Whatever the
// records say, the dispatch reads and writes inside the call data only
// (checked by the sanitizer on an exact-size copy), never calls a method
// with more than ten slots, and gives every lock back.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "testing/fuzzing.h"
#include "zyn/legacy/call_dispatch/call_dispatch.h"

using namespace zyn;
using namespace zyn::legacy;
using dvcore::DravelObject;
using dvcore::Entry;
using dvcore::legacy_result_t;
using zyn::fuzzing::Check;

namespace {

zyn::fuzzing::DroppingTracer g_tracer;
int g_locks = 0;

legacy_result_t Lock(DravelObject*, uint64_t, uint32_t lock) {
  g_locks += lock == 1 ? 1 : -1;
  return 0;
}
// Like the core's own entry, it checks its out pointer: a peer may call it
// as the method with any arguments.
legacy_result_t Self(DravelObject* o, DravelObject** out) {
  if (out == nullptr) return dvcore::kInvalidArgument;
  *out = o;
  return 0;
}
legacy_result_t Yes(DravelObject*, uint32_t) { return dvcore::kTrue; }
legacy_result_t Ten(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                    uint64_t) {
  return 0;
}

struct Core {
  DravelObject object{};
  std::array<Entry, 8> methods{};
  std::array<Entry, dvcore::kSystemTableEntries> system{};
  std::array<Entry, kRemoteApiMethodCount> api{};
  Core() {
    object.methods = methods.data();
    object.system = system.data();
    methods.fill(reinterpret_cast<Entry>(&Ten));
    for (size_t i = 0; i < system.size(); i += 2) system[i] = reinterpret_cast<Entry>(&Ten);
    api.fill(reinterpret_cast<Entry>(&Ten));
    system[dvcore::kSysLockForCall] = reinterpret_cast<Entry>(&Lock);
    system[dvcore::kSysGetCallTarget] = reinterpret_cast<Entry>(&Self);
    system[dvcore::kSysImplements] = reinterpret_cast<Entry>(&Yes);
  }
};

class Environment final : public ILegacyCallEnvironment {
 public:
  explicit Environment(Core* core) : m_core(core) {}
  bool IsPublicObject(const DravelObject* o) noexcept override { return o == nullptr || o == &m_core->object; }
  bool IsRemoteRootProxy(const DravelObject*) noexcept override { return false; }
  bool DescribeInterface(uint32_t iid, uint32_t, InterfaceMethodInfo* out) noexcept override {
    if ((iid & 1) != 0) return false;
    out->methodCount = 8;
    if ((iid & 2) != 0) {
      out->types = kTypes;
      out->typeCount = 3;
    }
    return true;
  }
  const Entry* RemoteApiMethods() noexcept override { return m_core->api.data(); }
  DravelObject* Root() noexcept override { return nullptr; }
  bool EnterHost() noexcept override { return false; }
  void LeaveHost() noexcept override {}
  result_t ImpersonateClient() noexcept override { return sOk; }
  bool ImpersonateStoredToken() noexcept override { return false; }
  void RevertImpersonation() noexcept override {}
  result_t HandBackObject(DravelObject*, uint64_t* handle) noexcept override {
    *handle = 1;
    return sOk;
  }
  result_t SendGrownSerializable(DravelObject*, const uint8_t*, uint32_t) noexcept override { return sOk; }

 private:
  static constexpr uint32_t kTypes[3] = {4, 0x80000004u, 48};
  Core* m_core;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Core core;
  Environment environment(&core);
  std::vector<uint8_t> call(data, data + size);
  if (call.size() >= 8) {
    const uint64_t target = reinterpret_cast<uintptr_t>(&core.object);
    std::memcpy(call.data(), &target, sizeof target);
  }
  // Serializables need a root; without one the records are only walked.
  g_locks = 0;
  (void)rpc_send_receive_server(&environment, &g_tracer, call.data(), call.size());
  Check(g_locks == 0, "a lock was not given back");
  return 0;
}
