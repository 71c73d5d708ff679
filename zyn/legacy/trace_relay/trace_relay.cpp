/*
 * Carries printf-style lines to a trace function obtained from the legacy root, or into a locked
 * text buffer while there is none. The variadic and plain-text entries both end in DravelTraceV,
 * which asks TraceFunction for the target on each line. Only a successful lookup is cached, so a
 * root that appears later is picked up by the next line.
 */
#include "zyn/legacy/trace_relay/trace_relay.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "zyn/base/result.h"

namespace zyn::legacy {
namespace {

struct EarlyBuffer {
  std::mutex mu;
  std::string text;    // guarded by mu
  size_t dropped = 0;  // guarded by mu
  std::atomic<bool> enabled{true};
};

EarlyBuffer& Early() noexcept {
  // Allocated and not deleted, so no destructor runs at exit and code in other static destructors
  // can still write lines.
  static EarlyBuffer* const buffer = new EarlyBuffer;  // used until the process ends
  return *buffer;
}

// Written once by the root's answer, read without a lock.
std::atomic<LegacyTraceFn> g_traceFunction{nullptr};

LegacyTraceFn TraceFunction() noexcept {
  LegacyTraceFn fn = g_traceFunction.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  zyn::host::LegacyRoot* root = zyn::host::GetLegacyRoot();
  if (root == nullptr || root->methods == nullptr || root->methods[kRootGetFunctionSlot] == nullptr) return nullptr;
  auto get = reinterpret_cast<LegacyGetFunctionFn>(root->methods[kRootGetFunctionSlot]);
  LegacyTraceFn found = nullptr;
  // Result codes with the top bit set are negative as int32_t and count as failures. A null
  // function behind a success code is treated the same way.
  if (static_cast<int32_t>(get(root, &found, 1, kTraceFunctionId, 2)) < 0 || found == nullptr) return nullptr;
  LegacyTraceFn expected = nullptr;
  // Two threads may look the function up at once. The first one stores its pointer; the exchange
  // loads that pointer into `expected` for the other, so both use the same one.
  if (!g_traceFunction.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) return expected;
  return found;
}

}  // namespace

zyn::host::legacy_result_t DravelTrace(void* object, uint32_t level, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  const zyn::host::legacy_result_t r = DravelTraceV(object, level, format, args);
  va_end(args);
  return r;
}

zyn::host::legacy_result_t DravelTraceV(void* object, uint32_t level, const char* format, va_list args) noexcept {
  if (format == nullptr) return static_cast<zyn::host::legacy_result_t>(eInvalidArgument);
  if (LegacyTraceFn fn = TraceFunction()) return fn(object, level, format, args);
  // A longer line is cut to 1023 characters and still kept; only a negative result, a formatting
  // error, falls back to the raw format text.
  char line[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(line, sizeof line, format, copy);
  va_end(copy);
  AppendEarlyTrace(n < 0 ? format : line);
  return static_cast<zyn::host::legacy_result_t>(eUnexpected);
}

zyn::host::legacy_result_t DravelTraceText(void* object, uint32_t level, const char* text) noexcept {
  return DravelTrace(object, level, "%s", text != nullptr ? text : "(null)");
}

void AppendEarlyTrace(const char* text) noexcept {
  EarlyBuffer& b = Early();
  if (!b.enabled.load() || text == nullptr) return;
  const size_t n = std::strlen(text);
  std::lock_guard<std::mutex> lock(b.mu);
  // The extra 1 is the newline, and a total of exactly kEarlyTraceCapacity still fits. After a
  // long line is dropped, a shorter one may still be kept.
  if (b.text.size() + n + 1 > kEarlyTraceCapacity) {
    ++b.dropped;
    return;
  }
  try {
    if (b.text.capacity() == 0) b.text.reserve(1024);
    b.text.append(text, n);
    b.text.push_back('\n');
  } catch (...) {
    ++b.dropped;
  }
}

void EnableEarlyTrace() noexcept { Early().enabled.store(true); }
// Lines collected before stay in the buffer until TakeEarlyTrace.
void DisableEarlyTrace() noexcept { Early().enabled.store(false); }

std::string TakeEarlyTrace(size_t* dropped) noexcept {
  EarlyBuffer& b = Early();
  // Text and drop count are taken under one lock, so they describe the same stretch of lines.
  std::lock_guard<std::mutex> lock(b.mu);
  if (dropped != nullptr) *dropped = b.dropped;
  b.dropped = 0;
  std::string out;
  out.swap(b.text);
  return out;
}

// Unset the root first: while it is set, the next line looks the function up and caches it again.
void ForgetTraceFunction() noexcept { g_traceFunction.store(nullptr, std::memory_order_release); }

}  // namespace zyn::legacy
