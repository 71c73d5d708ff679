#include "zyn/legacy/sessions/random.h"

#include <gtest/gtest.h>

#include <set>

namespace zyn::legacy {
namespace {

TEST(LegacyRandom, CmwcVectors) {
  const struct {
    uint32_t seed;
    uint32_t draws[4];
  } vectors[] = {{0, {0xFFFA783Au, 0x15EB5FB9u, 0x2BD6DB7Au, 0xFFFF1293u}},
                 {12345, {0xF228824Cu, 0x081969CBu, 0x1E04E58Cu, 0xBFAD4C2Fu}}};
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.seed);
    CmwcGenerator g;
    g.Seed(v.seed);
    for (uint32_t expected : v.draws) EXPECT_EQ(g.Next(), expected);
  }
}

TEST(LegacyRandom, ProcessGeneratorTakesAnInjectedSeed) {
  // No other case of this program draws from the process-wide generator,
  // so its carry and index are still the initial ones here.
  SeedRandom(12345);
  EXPECT_EQ(NextRandom(), 0xF228824Cu);
  EXPECT_EQ(NextRandom(), 0x081969CBu);
  std::set<uint32_t> seen;
  for (int i = 0; i < 100; ++i) seen.insert(NextRandom());
  EXPECT_GT(seen.size(), 90u);
}

TEST(LegacyRandom, SecretsComeFromTheRandomSource) {
  uint64_t a = 0, b = 0;
  ASSERT_EQ(DrawSecret64(&a), sOk);
  ASSERT_EQ(DrawSecret64(&b), sOk);
  EXPECT_NE(a, b);
  EXPECT_EQ(FillSecret(nullptr, 4), eInvalidArgument);
}

}  // namespace
}  // namespace zyn::legacy
