// zyn/remoting/priority/call_priority.cpp
#include "zyn/remoting/priority/call_priority.h"

#include <atomic>
#include <cstring>

namespace zyn::remoting {
namespace {

// The system library's functions, looked up once at start-up.
struct Functions {
  // The three pointers are swapped one at a time, not as a unit, so a reader running during a swap
  // could pair an old query function with a new conversion function.
  std::atomic<win::NtQueryInformationThreadFn> query;
  std::atomic<win::NtSetInformationThreadFn> set;
  std::atomic<win::RtlNtStatusToDosErrorFn> statusToError;
};

// The lookup runs on first use, in the initialiser of a function-local static, which C++ runs once
// even when several threads arrive together.
Functions& TheFunctions() noexcept {
  static Functions functions = [] {
    const win::ThreadInformationFunctions found = win::FindThreadInformationFunctions();
    return Functions{found.query, found.set, found.statusToError};
  }();
  return functions;
}

result_t StatusToResult(win::NTSTATUS status) noexcept {
  if (status == win::STATUS_SUCCESS) return sOk;
  // Tested before the conversion function is loaded, so an unknown information class gives
  // eNotSupported even when that function is missing.
  if (status == win::STATUS_INVALID_INFO_CLASS) return eNotSupported;
  const win::RtlNtStatusToDosErrorFn toError = TheFunctions().statusToError.load(std::memory_order_relaxed);
  if (toError == nullptr) return eUnspecified;
  const result_t r = Win32ErrorToResult(toError(status));
  return ZYN_FAILED(r) ? r : eUnspecified;  // a failing status never reads as success
}

// The scheduling priority as the record's table knows it.
int32_t ClampThreadPriority(int32_t p) noexcept {
  // Exact table values pass unchanged. No range below rounds to -1, so only a true -1 can later
  // count as below normal.
  if (p == -15 || p == -2 || p == -1 || p == 0 || p == 1 || p == 2 || p == 15) return p;
  // What is left is rounded by range: -20 gives -15, -7 gives -2, 3 to 14 give 2, and 16 or more
  // gives 15. A failed GetThreadPriority returns a very large value, which ends as 15 and so
  // counts as not lowered.
  if (p < -15) return -15;
  if (p <= -3) return -2;
  if (p <= 14) return 2;
  return 15;
}

uint32_t QueryOr(uint32_t infoClass, uint32_t fallback) noexcept {
  uint32_t value = 0;
  return ZYN_SUCCEEDED(QueryThreadInformationU32(win::GetCurrentThread(), infoClass, &value)) ? value : fallback;
}

}  // namespace

result_t CallPriority::DeserializeFromRope(rope_v1::RopeReader& reader) noexcept {
  uint8_t bytes[4] = {};
  // The bytes go to a local array first, so a failed read leaves the record as it was.
  if (const result_t r = reader.ReadTrailerBytes(bytes); ZYN_FAILED(r)) return r;
  // The copy relies on the struct being four single bytes in wire order without padding. Codes are
  // not checked here; ApplyCallPriority ignores those it does not know.
  std::memcpy(this, bytes, sizeof bytes);
  return sOk;
}

result_t QueryThreadInformationU32(win::HANDLE thread, uint32_t infoClass, uint32_t* value) noexcept {
  if (value == nullptr) return eInvalidArgument;
  const win::NtQueryInformationThreadFn query = TheFunctions().query.load(std::memory_order_relaxed);
  if (query == nullptr) return eNotImplemented;
  // The system writes into a local, which is copied to *value only on status 0. Callers may
  // therefore preset *value with a default, as SaveCallPriority does.
  uint32_t read = 0;
  const win::NTSTATUS status = query(thread, infoClass, &read, sizeof read, nullptr);
  if (status != win::STATUS_SUCCESS) return StatusToResult(status);
  *value = read;
  return sOk;
}

result_t SetThreadInformationU32(win::HANDLE thread, uint32_t infoClass, uint32_t value) noexcept {
  const win::NtSetInformationThreadFn set = TheFunctions().set.load(std::memory_order_relaxed);
  if (set == nullptr) return eNotImplemented;
  return StatusToResult(set(thread, infoClass, &value, sizeof value));
}

win::ThreadInformationFunctions SetThreadInformationFunctions(
    const win::ThreadInformationFunctions& functions) noexcept {
  Functions& current = TheFunctions();
  // Each exchange hands back the pointer it replaces, so passing the returned triple in again
  // undoes the call.
  const win::ThreadInformationFunctions previous{current.query.exchange(functions.query),
                                                 current.set.exchange(functions.set),
                                                 current.statusToError.exchange(functions.statusToError)};
  return previous;
}

uint16_t CaptureCallPriority(CallPriority* record, uint16_t staticAttr) noexcept {
  CallPriority found;
  uint16_t mask = 0;
  // The selection bit is tested first, so a kind the method does not send costs no system query.
  if ((staticAttr & kPriorityThread) != 0 &&
      ClampThreadPriority(win::GetThreadPriority(win::GetCurrentThread())) == kThreadPriorityBelowNormal) {
    found.thread = kPriorityCodeThreadBelowNormal;
    mask |= kPriorityThread;
  }
  if ((staticAttr & kPriorityIo) != 0 && QueryOr(win::ThreadIoPriority, kIoPriorityNormal) == kIoPriorityVeryLow) {
    found.io = kPriorityCodeIoVeryLow;
    mask |= kPriorityIo;
  }
  // Any value below 5 gets the one low code, so the exact number is lost: a caller at 3 sends 63,
  // and the executing thread is set to 2.
  if ((staticAttr & kPriorityPage) != 0 &&
      QueryOr(win::ThreadPagePriority, kPagePriorityNormal) < kPagePriorityNormal) {
    found.page = kPriorityCodePageLow;
    mask |= kPriorityPage;
  }
  // A null record is allowed; the caller then learns only the mask.
  if (mask != 0 && record != nullptr) *record = found;
  return mask;
}

SavedCallPriority SaveCallPriority(uint16_t staticAttr) noexcept {
  SavedCallPriority saved;
  win::HANDLE self = win::GetCurrentThread();
  if ((staticAttr & kPriorityThread) != 0) {
    const int p = win::GetThreadPriority(self);
    // The error value must not be stored with its mask bit, or RestoreCallPriority would try to
    // set it as a priority.
    if (p != win::THREAD_PRIORITY_ERROR_RETURN) {
      saved.thread = p;
      saved.mask |= kPriorityThread;
    }
  }
  if ((staticAttr & kPriorityIo) != 0 &&
      ZYN_SUCCEEDED(QueryThreadInformationU32(self, win::ThreadIoPriority, &saved.io))) {
    saved.mask |= kPriorityIo;
  }
  if ((staticAttr & kPriorityPage) != 0 &&
      ZYN_SUCCEEDED(QueryThreadInformationU32(self, win::ThreadPagePriority, &saved.page))) {
    saved.mask |= kPriorityPage;
  }
  return saved;
}

uint16_t ApplyCallPriority(const CallPriority* record, uint16_t staticAttr) noexcept {
  if (record == nullptr) return 0;
  win::HANDLE self = win::GetCurrentThread();
  uint16_t mask = 0;
  if ((staticAttr & kPriorityThread) != 0 && record->thread == kPriorityCodeThreadBelowNormal) {
    (void)win::SetThreadPriority(self, kThreadPriorityBelowNormal);
    // The bit is set whatever the system call returned, so a caller that combines it with the
    // saved mask still restores this kind.
    mask |= kPriorityThread;
  }
  if ((staticAttr & kPriorityIo) != 0 && record->io == kPriorityCodeIoVeryLow) {
    (void)SetThreadInformationU32(self, win::ThreadIoPriority, kIoPriorityVeryLow);
    mask |= kPriorityIo;
  }
  if ((staticAttr & kPriorityPage) != 0 && record->page == kPriorityCodePageLow) {
    (void)SetThreadInformationU32(self, win::ThreadPagePriority, kPagePriorityLow);
    mask |= kPriorityPage;
  }
  return mask;
}

void RestoreCallPriority(const SavedCallPriority* saved) noexcept {
  if (saved == nullptr) return;
  win::HANDLE self = win::GetCurrentThread();
  // The value written back is the raw one from SaveCallPriority, never a clamped one.
  if ((saved->mask & kPriorityThread) != 0) (void)win::SetThreadPriority(self, saved->thread);
  if ((saved->mask & kPriorityIo) != 0) (void)SetThreadInformationU32(self, win::ThreadIoPriority, saved->io);
  if ((saved->mask & kPriorityPage) != 0) (void)SetThreadInformationU32(self, win::ThreadPagePriority, saved->page);
}

}  // namespace zyn::remoting
