// zyn/legacy/sessions/random.h
//
// Random values of the legacy layer. Secrets (session salts, the secret half
// of session ids, the counter's start, keys of requests between processes)
// come from the operating system's random source (`DrawSecret32`,
// `DrawSecret64`). Values that are published anyway (instance ids) come from
// the process-wide complementary multiply-with-carry generator with lag 4096
// (`SeedRandom`, `NextRandom`), seeded from the operating system's random
// source on first use unless a test seeds it first.
//
//   uint64_t salt = 0;
//   if (ZYN_FAILED(DrawSecret64(&salt))) return r;
//   uint32_t published = NextRandom();
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "zyn/base/result.h"

namespace zyn::legacy {

// zyn::legacy::CmwcGenerator
//
// Marsaglia's CMWC4096: Q[4096], carry (starts at 362436), index (starts at
// 4095). Not synchronised; the process-wide one below is.
class CmwcGenerator {
 public:
  CmwcGenerator() noexcept { Seed(0); }
  // Q[0] = x, Q[1] = x + 0x9E3779B9, Q[2] = x + 0x3C6EF372, Q[k] = Q[k-3] ^
  // Q[k-2] ^ 0x9E3779B9 ^ k; carry and index keep their values.
  void Seed(uint32_t x) noexcept;
  uint32_t Next() noexcept;

 private:
  std::array<uint32_t, 4096> m_q{};
  uint32_t m_carry = 362436;
  uint32_t m_index = 4095;
};

// zyn::legacy::SeedRandom() / NextRandom()
//
// The process-wide generator: SeedRandom reseeds it (deterministic tests);
// NextRandom draws, seeding it from the operating system's random source
// first when nobody has.
void SeedRandom(uint32_t seed) noexcept;
uint32_t NextRandom() noexcept;

// zyn::legacy::FillSecret()
//
// `size` bytes from the operating system's random source; eUnexpected when
// it cannot give them (never a weaker fallback).
[[nodiscard]] result_t FillSecret(void* out, size_t size) noexcept;
[[nodiscard]] inline result_t DrawSecret32(uint32_t* out) noexcept { return FillSecret(out, sizeof *out); }
[[nodiscard]] inline result_t DrawSecret64(uint64_t* out) noexcept { return FillSecret(out, sizeof *out); }

}  // namespace zyn::legacy
