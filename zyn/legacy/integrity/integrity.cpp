/*
 * Folds the data and the other values into one running FNV-1a state in a single pass, moving a
 * cursor over the data between the points where those values go in.
 */
#include "zyn/legacy/integrity/integrity.h"

#include <algorithm>
#include <cstddef>

namespace zyn::legacy {
namespace {

uint64_t HashBytes(uint64_t h, const uint8_t* p, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

uint64_t HashValue(uint64_t h, uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) h = (h ^ static_cast<uint8_t>(v >> (8 * i))) * kFnvPrime;
  return h;
}

}  // namespace

uint64_t ComputeIntegrityCode(const IntegrityInputs& in) noexcept {
  uint64_t h = kFnvOffsetBasis;
  size_t n = in.skipData ? 0 : in.data.size();
  const uint8_t* p = in.data.data();
  // Consumes up to `most` bytes and moves the cursor on: for 100 bytes the three calls hash 64, 36
  // and 0.
  auto take = [&](size_t most) {
    const size_t count = std::min(n, most);
    h = HashBytes(h, p, count);
    p += count;
    n -= count;
  };
  take(64);
  if (in.a != 0) h = HashValue(h, in.a);
  take(64);
  // The test is on A, so a zero B still adds its eight bytes once A is set.
  if (in.a != 0) h = HashValue(h, in.b);
  if (in.hasTimestamp) h = HashValue(h, in.timestamp);
  take(n);
  return h;
}

}  // namespace zyn::legacy
