// apps/demo/demo_checks.h
//
// What every demo stage prints its checks with: one "ok:" or "PROBLEM:" line
// per check, 32-bit codes and ids as 0x%08X, and the bounded wait for what
// another thread or process is to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <ostream>
#include <string>

namespace zyn::demo {

// Prints the check's line and gives `condition`.
inline bool Check(std::ostream& out, bool condition, const std::string& what) {
  out << "    " << (condition ? "ok:      " : "PROBLEM: ") << what << "\n";
  return condition;
}

// A result code, interface id or serialization id as "0x0000002A".
inline std::string Hex(uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Waits until `done` holds, at most 60 s (a hang, not a slow machine); gives
// whether it holds.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zyn::demo
