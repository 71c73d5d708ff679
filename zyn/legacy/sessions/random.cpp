/*
 * Feeds two separate sources: a seeded pseudo-random generator shared by the process under one
 * mutex, and bytes read straight from the operating system for secrets.
 */
#include "zyn/legacy/sessions/random.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

namespace zyn::legacy {
namespace {

struct ProcessGenerator {
  std::mutex mu;
  CmwcGenerator generator;  // guarded by mu
  bool seeded = false;      // guarded by mu
};

ProcessGenerator& Generator() noexcept {
  static ProcessGenerator* const g = new ProcessGenerator;  // used until the process ends
  return *g;
}

}  // namespace

void CmwcGenerator::Seed(uint32_t x) noexcept {
  m_q[0] = x;
  m_q[1] = x + 0x9E3779B9u;
  m_q[2] = x + 0x3C6EF372u;
  // For x = 0, m_q[3] is 0 ^ 0x9E3779B9 ^ 0x9E3779B9 ^ 3 = 3.
  for (uint32_t k = 3; k < m_q.size(); ++k) m_q[k] = m_q[k - 3] ^ m_q[k - 2] ^ 0x9E3779B9u ^ k;
}

uint32_t CmwcGenerator::Next() noexcept {
  m_index = (m_index + 1) & 4095;
  const uint64_t t = 18782ull * m_q[m_index] + m_carry;
  m_carry = static_cast<uint32_t>(t >> 32);
  uint32_t x = static_cast<uint32_t>(t + m_carry);
  // A sum below the carry has wrapped past 32 bits, so the lost carry is added back. After Seed(0)
  // on a new generator the sum is 362436 without a wrap, and the draw is 0xFFFA783A.
  if (x < m_carry) {
    ++x;
    ++m_carry;
  }
  m_q[m_index] = 0xFFFFFFFEu - x;
  return m_q[m_index];
}

void SeedRandom(uint32_t seed) noexcept {
  ProcessGenerator& g = Generator();
  std::lock_guard<std::mutex> lock(g.mu);
  g.generator.Seed(seed);
  g.seeded = true;
}

uint32_t NextRandom() noexcept {
  ProcessGenerator& g = Generator();
  std::lock_guard<std::mutex> lock(g.mu);
  if (!g.seeded) {
    uint32_t seed = 0;
    // Without the random source the generator keeps its fixed state: what it
    // gives is published anyway.
    (void)FillSecret(&seed, sizeof seed);
    g.generator.Seed(seed);
    g.seeded = true;
  }
  return g.generator.Next();
}

result_t FillSecret(void* out, size_t size) noexcept {
  if (out == nullptr) return eInvalidArgument;
  auto* bytes = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < size) {
    // May give fewer bytes than asked or be interrupted by a signal, so the loop goes on from
    // `done`.
    const ssize_t n = ::getrandom(bytes + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return eUnexpected;
    }
    done += static_cast<size_t>(n);
  }
  return sOk;
}

}  // namespace zyn::legacy
