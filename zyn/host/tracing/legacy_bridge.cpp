// zyn/host/tracing/legacy_bridge.cpp
#include "zyn/host/tracing/legacy_bridge.h"

#include <atomic>
#include <cstring>

namespace zyn::host {
namespace {

// Release on store and acquire on load pair up, so a thread that sees a new root also sees what
// the storing thread wrote to it beforehand. The pointer is only borrowed: no reference is taken
// here.
std::atomic<LegacyRoot*> g_root{nullptr};

// The table stores every entry as a plain `void (*)()`, so an entry must be cast back to its real
// signature before it is called.
LegacyRegisterHandlerFn RegisterEntry(LegacyRoot* root) noexcept {
  return reinterpret_cast<LegacyRegisterHandlerFn>(root->entries[kLegacyRegisterHandlerEntry]);
}
LegacySetPropertyFn SetPropertyEntry(LegacyRoot* root) noexcept {
  return reinterpret_cast<LegacySetPropertyFn>(root->entries[kLegacySetPropertyEntry]);
}

}  // namespace

result_t MapDravelResultToZyn(legacy_result_t code) noexcept {
  switch (code) {
    case kLegacyInvalidArgument:
      return eInvalidArgument;
    case kLegacyNotInitialized:
      return eNotInitialized;
    case kLegacyNotFound:
    case kLegacyObjectNotFound:
      return eNotFound;
    case kLegacyAlreadyExists:
      return eAlreadyExists;
    // Two success codes collapse into sOk, so the way back cannot restore them; only 3 and sFalse
    // survive the round trip. Zero has no case and passes through the default unchanged.
    case 1:
    case 2:
      return sOk;
    case 3:
      return sFalse;
    default:
      return static_cast<result_t>(code);
  }
}

legacy_result_t MapZynResultToDravel(result_t code) noexcept {
  switch (code) {
    case eNotFound:
    case eFileNotFound:
    case ePathNotFound:
      return kLegacyNotFound;
    case eAlreadyExists:
      return kLegacyAlreadyExists;
    case eNotInitialized:
      return kLegacyNotInitialized;
    case sFalse:
      return 3;
    default:
      return static_cast<legacy_result_t>(code);
  }
}

// Only exact values match, with no rounding to a neighbour: 350 gives 500, but 360 falls to the
// default and gives 0.
uint32_t DravelToZynTraceLevel(uint32_t level) noexcept {
  switch (level) {
    case 0:
      return 100;
    case 100:
      return 200;
    case 200:
      return 300;
    case 300:
      return 300;
    case 350:
      return 500;
    case 400:
      return 600;
    case 500:
      return 700;
    case 600:
      return 800;
    case 700:
      return 800;
    case 750:
      return 800;
    case 800:
      return 900;
    case 900:
      return 1000;
    default:
      return 0;
  }
}

// This is not a strict inverse of DravelToZynTraceLevel. 500 goes to 350 and comes back as 500,
// while 400 goes to 300 and comes back as 300.
uint32_t ZynToDravelTraceLevel(uint32_t level) noexcept {
  switch (level) {
    case 0:
      return 0;
    case 100:
      return 0;
    case 200:
      return 100;
    case 300:
      return 300;
    case 400:
      return 300;
    case 500:
      return 350;
    case 600:
      return 400;
    case 700:
      return 500;
    case 800:
      return 700;
    case 900:
      return 800;
    case 1000:
      return 900;
    default:
      return 0x7FFFFFFFu;
  }
}

void SetLegacyRoot(LegacyRoot* root) noexcept { g_root.store(root, std::memory_order_release); }
LegacyRoot* GetLegacyRoot() noexcept { return g_root.load(std::memory_order_acquire); }

LegacyTraceBridge& LegacyTraceBridge::Instance() noexcept {
  static LegacyTraceBridge bridge;
  return bridge;
}

LegacyTraceBridge::~LegacyTraceBridge() { ReleaseObject(m_tracer); }

objptr_t<ITracer> LegacyTraceBridge::TakeTracer() noexcept {
  SpinLockGuard guard(m_lock);
  return objptr_t<ITracer>(m_tracer);
}

// The answer is a snapshot: another thread may connect or disconnect right after the temporary
// reference is dropped.
bool LegacyTraceBridge::IsConnected() noexcept { return static_cast<bool>(TakeTracer()); }

result_t LegacyTraceBridge::Connect(LegacyRoot* root, ITracer* tracer, uint32_t level) noexcept {
  if (root == nullptr) return eNotInitialized;
  if (tracer == nullptr) return eInvalidArgument;
  // Output is registered before the tracer is stored, so on a first connection text arriving in
  // between finds no tracer and is dropped.
  result_t r = MapDravelResultToZyn(RegisterEntry(root)(root, kLegacyTraceMessageClass, &Output));
  if (ZYN_FAILED(r)) return r;
  r = MapDravelResultToZyn(SetPropertyEntry(root)(root, kLegacyTraceLevelProperty, ZynToDravelTraceLevel(level), 0));
  if (ZYN_FAILED(r)) {
    (void)RegisterEntry(root)(root, kLegacyTraceMessageClass, nullptr);
    return r;
  }
  // The bridge's own reference is taken before the pointer is published, so TakeTracer can never
  // copy a pointer the bridge does not yet own.
  tracer->AddRef();
  ITracer* old = nullptr;
  {
    SpinLockGuard guard(m_lock);
    old = std::exchange(m_tracer, tracer);
  }
  // Released outside the spin lock, because a last release may run the tracer's whole teardown.
  ReleaseObject(old);
  return sOk;
}

void LegacyTraceBridge::Disconnect(LegacyRoot* root) noexcept {
  if (root != nullptr) (void)RegisterEntry(root)(root, kLegacyTraceMessageClass, nullptr);
  ITracer* old = nullptr;
  {
    SpinLockGuard guard(m_lock);
    old = std::exchange(m_tracer, nullptr);
  }
  ReleaseObject(old);
}

result_t LegacyTraceBridge::SetLegacyLevel(LegacyRoot* root, uint32_t level) noexcept {
  if (root == nullptr || !IsConnected()) return sOk;
  return MapDravelResultToZyn(SetPropertyEntry(root)(root, kLegacyTraceLevelProperty, ZynToDravelTraceLevel(level), 0));
}

void LegacyTraceBridge::Output(const char* text, uint32_t level) {
  // This local reference keeps the tracer alive until the record is submitted, even if Disconnect
  // empties the bridge on another thread meanwhile.
  const objptr_t<ITracer> tracer = Instance().TakeTracer();
  if (!tracer || text == nullptr) return;
  // The terminating zero is not part of the record: "abc" reserves and copies 3 bytes.
  const size_t length = std::strlen(text);
  char* buffer = nullptr;
  if (ZYN_FAILED(tracer->ReserveRecord(DravelToZynTraceLevel(level), &buffer, length)) || buffer == nullptr) return;
  std::memcpy(buffer, text, length);
  (void)tracer->SubmitRecord(buffer, length);
}

}  // namespace zyn::host
