// platform/mapi/testing/testing.cpp
//
// The test hooks: a call observer of the stand-in's gate that counts calls,
// records calls from foreign threads and gives injected faults.
#include "platform/mapi/testing/testing.h"

#include <map>
#include <mutex>

#include "platform/mapi/internal/gate.h"

namespace mapi::testing {

namespace {

// Counters and pending faults of one method. `skip` is used up before `faults`: with skip 1 and
// faults 2, the first call passes, the second and third fail, and the fourth passes.
struct Probe {
  uint64_t calls = 0;
  uint32_t skip = 0;
  uint32_t faults = 0;
  HRESULT result = com::S_OK;
  bool accessViolation = false;  // the faults raise instead of returning `result`
};

class Probes final : public detail::CallObserver {
 public:
  HRESULT OnCall(const char* method, bool wrongThread) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    Probe* probe = nullptr;
    // Both the map insertion and the string assignment can allocate. An exception leaving this
    // noexcept function would end the process, so it becomes an error result.
    try {
      probe = &byMethod[method];
      if (wrongThread) lastViolation = method;
    } catch (...) {
      return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    ++probe->calls;
    // A call from a foreign thread is counted but uses up neither `skip` nor `faults`, so an
    // injected fault waits for a call on the right thread.
    if (wrongThread) {
      ++violations;
      return com::S_OK;
    }
    if (probe->skip > 0) {
      --probe->skip;
      return com::S_OK;
    }
    if (probe->faults > 0) {
      --probe->faults;
      return probe->accessViolation ? detail::kRaiseAccessViolation : probe->result;
    }
    return com::S_OK;
  }

  std::mutex mutex;
  // The transparent comparator lets CallCount search with a string_view without building a string.
  std::map<std::string, Probe, std::less<>> byMethod;  // guarded by mutex
  uint64_t violations = 0;                             // guarded by mutex
  std::string lastViolation;                           // guarded by mutex
};

// Lives to the end of the process and watches from its start.
Probes& TheProbes() {
  // Allocated once and never deleted, so calls made during static destruction still find a live
  // observer.
  static Probes* probes = [] {
    auto* p = new Probes;
    detail::SetCallObserver(p);
    return p;
  }();
  return *probes;
}
// Forces the installation during static initialisation, before a test first uses a hook.
[[maybe_unused]] const bool g_installed = (TheProbes(), true);

}  // namespace

// Replaces any fault still pending for the method; its call count is kept.
void InjectFault(std::string_view method, HRESULT result, uint32_t count, uint32_t skip) {
  Probes& p = TheProbes();
  std::lock_guard<std::mutex> lock(p.mutex);
  Probe& probe = p.byMethod[std::string(method)];
  probe.result = result;
  probe.faults = count;
  probe.skip = skip;
  probe.accessViolation = false;
}

void InjectAccessViolation(std::string_view method, uint32_t count, uint32_t skip) {
  Probes& p = TheProbes();
  std::lock_guard<std::mutex> lock(p.mutex);
  Probe& probe = p.byMethod[std::string(method)];
  probe.result = com::S_OK;
  probe.faults = count;
  probe.skip = skip;
  probe.accessViolation = true;
}

uint64_t CallCount(std::string_view method) {
  Probes& p = TheProbes();
  std::lock_guard<std::mutex> lock(p.mutex);
  // A lookup with find adds no entry for a method that was never called.
  auto it = p.byMethod.find(method);
  return it == p.byMethod.end() ? 0 : it->second.calls;
}

uint64_t AffinityViolations() {
  Probes& p = TheProbes();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.violations;
}

std::string LastAffinityViolation() {
  Probes& p = TheProbes();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.lastViolation;
}

void Reset() {
  Probes& p = TheProbes();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.byMethod.clear();
  p.violations = 0;
  p.lastViolation.clear();
}

}  // namespace mapi::testing
