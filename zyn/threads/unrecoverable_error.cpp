// zyn/threads/unrecoverable_error.cpp
#include "zyn/threads/unrecoverable_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zyn {
namespace {

void WriteToStderr(uint32_t code, const char* text) noexcept {
  std::fprintf(stderr, "%s (0x%08x)\n", text, static_cast<unsigned>(code));
  // The abort that follows need not flush open streams.
  std::fflush(stderr);
}

std::atomic<UnrecoverableErrorHook> g_hook{&WriteToStderr};

}  // namespace

UnrecoverableErrorHook SetUnrecoverableErrorHook(UnrecoverableErrorHook hook) noexcept {
  // Null is replaced before the exchange, so g_hook never holds null and unrecoverable_error can
  // call it unchecked. Passing the returned hook back restores it.
  return g_hook.exchange(hook != nullptr ? hook : &WriteToStderr);
}

void unrecoverable_error() noexcept {
  g_hook.load()(kUnrecoverableErrorCode, kUnrecoverableErrorText);
  std::abort();
}

}  // namespace zyn
