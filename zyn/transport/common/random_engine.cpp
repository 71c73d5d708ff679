// zyn/transport/common/random_engine.cpp
#include "zyn/transport/common/random_engine.h"

#include <dlfcn.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

namespace zyn::transport {
namespace {

// Supplies random 64-bit values from two sources: the operating system directly, and one shared
// generator seeded once from it and locked around each draw. Instance ids combine a generator draw
// with the module's load address.
struct Engine {
  Engine() noexcept : generator(DrawSecret64()) {}
  std::mutex lock;
  std::mt19937_64 generator;
};

// Built on the first draw; C++ makes this initialisation thread-safe.
Engine& TheEngine() noexcept {
  static Engine engine;
  return engine;
}

}  // namespace

uint64_t DrawSecret64() noexcept {
  uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t done = 0;
  // getrandom may deliver less than asked: after 5 bytes, the next call requests 3 at offset 5.
  while (done < sizeof value) {
    const ssize_t n = ::getrandom(bytes + done, sizeof value - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No usable random source: nothing here can be made safe without it.
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  return value;
}

int32_t DrawSecretInto(uint64_t* out) noexcept {
  if (out == nullptr) return static_cast<int32_t>(0x80000046u);  // eInvalidArgument
  *out = DrawSecret64();
  return 0;
}

uint64_t DrawRandom64() noexcept {
  Engine& engine = TheEngine();
  std::lock_guard<std::mutex> guard(engine.lock);
  return engine.generator();
}

uint64_t ModuleBase() noexcept {
  static const uint64_t base = [] {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&ModuleBase), &info) == 0) return uint64_t{0};
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info.dli_fbase));
  }();
  return base;
}

// The base can exceed 32 bits, so the sum may alter the high half: 0x12345678 with base
// 0x7F0000400000 gives 0x1234D57800400000.
uint64_t MakeInstanceId() noexcept { return (static_cast<uint64_t>(Fold(DrawRandom64())) << 32) + ModuleBase(); }

}  // namespace zyn::transport
