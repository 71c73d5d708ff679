// apps/demo/demo_checks.h
//
// What every demo stage prints its checks with: one "ok:" or "PROBLEM:" line
// per check, and 32-bit codes and ids as 0x%08X.
#pragma once

#include <cstdint>
#include <cstdio>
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

}  // namespace zyn::demo
