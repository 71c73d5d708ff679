/*
 * Runs the relay first without a root, where lines land in the early buffer, and then with a fake
 * root that records lookups, formats and finished lines. The root, the cached function and the
 * buffer are shared by the whole process. The fixture therefore empties the buffer before each
 * test, and the fake takes itself out again when it is destroyed.
 */
#include "zyn/legacy/trace_relay/trace_relay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace zyn::legacy {
namespace {

// A legacy root whose method slot 14 hands out a recording trace function.
class RecordingRoot {
 public:
  RecordingRoot() {
    // The static callbacks reach the recorder through this pointer, so only one RecordingRoot may
    // exist at a time.
    s_current = this;
    for (auto& e : m_methods) e = nullptr;
    m_methods[kRootGetFunctionSlot] = reinterpret_cast<zyn::host::LegacyRoot::Entry>(&GetFunction);
    m_root.methods = m_methods;
    m_root.entries = m_methods;
  }
  ~RecordingRoot() {
    // The root goes first, then the cached function, then `s_current`; Trace dereferences
    // `s_current` and must be out of reach by the time it is null.
    zyn::host::SetLegacyRoot(nullptr);
    ForgetTraceFunction();
    s_current = nullptr;
  }
  // Kept apart from construction so that a test can show that a root has no effect until it is
  // published.
  void Install() { zyn::host::SetLegacyRoot(&m_root); }

  int lookups = 0;
  std::vector<std::string> lines;
  std::vector<std::string> formats;

 private:
  static zyn::host::legacy_result_t GetFunction(zyn::host::LegacyRoot*, void* out, uint32_t count, uint32_t id,
                                                uint32_t version) {
    ++s_current->lookups;
    if (count != 1 || id != kTraceFunctionId || version != 2) return 0x80000046u;
    *static_cast<LegacyTraceFn*>(out) = &Trace;
    return 0;
  }
  static zyn::host::legacy_result_t Trace(void*, uint32_t level, const char* format, va_list args) {
    char line[256];
    std::vsnprintf(line, sizeof line, format, args);
    // The format is recorded as received, which lets a test prove that outside text arrived as an
    // argument.
    s_current->formats.push_back(format);
    s_current->lines.push_back(std::to_string(level) + " " + line);
    // A value other than 0 shows that the relay returns the trace function's own result.
    return 1;
  }

  static inline RecordingRoot* s_current = nullptr;
  zyn::host::LegacyRoot::Entry m_methods[20];
  zyn::host::LegacyRoot m_root{};
};

class LegacyTraceRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // An earlier test may have left the buffer disabled or filled.
    EnableEarlyTrace();
    (void)TakeEarlyTrace();
  }
};

TEST_F(LegacyTraceRelay, LinesBeforeARootAreKeptThenRelayedWithOneLookup) {
  EXPECT_EQ(DravelTrace(nullptr, 500, "rmt\tearly %u", 1u), 0x80000040u);
  EXPECT_EQ(DravelTraceText(nullptr, 500, "second"), 0x80000040u);
  EXPECT_EQ(TakeEarlyTrace(), "rmt\tearly 1\nsecond\n");

  RecordingRoot root;
  // A root that is there but not yet published changes nothing.
  EXPECT_EQ(DravelTrace(nullptr, 500, "still early"), 0x80000040u);
  root.Install();
  // This line triggers the lookup and the next one uses the cached function, hence a single lookup
  // for two lines.
  EXPECT_EQ(DravelTrace(nullptr, 300, "rmt\tCannot load %s, error: %u", "dvcore.dll", 126u), 1u);
  EXPECT_EQ(DravelTraceText(nullptr, 700, "plain"), 1u);
  EXPECT_EQ(root.lookups, 1);
  EXPECT_EQ(root.lines, (std::vector<std::string>{"300 rmt\tCannot load dvcore.dll, error: 126", "700 plain"}));
  // The relay does not replay early lines by itself; they wait until someone takes them.
  EXPECT_EQ(TakeEarlyTrace(), "still early\n");
}

TEST_F(LegacyTraceRelay, TextFromAPeerIsNeverAFormat) {
  // Used as a format, this text would read arguments that were not passed, and %n would even write
  // through one.
  const char* peer = "%s%n%x";
  EXPECT_EQ(DravelTraceText(nullptr, 500, peer), 0x80000040u);
  EXPECT_EQ(TakeEarlyTrace(), "%s%n%x\n");
  RecordingRoot root;
  root.Install();
  EXPECT_EQ(DravelTraceText(nullptr, 500, peer), 1u);
  EXPECT_EQ(DravelTrace(nullptr, 500, "rmt\tpeer says %s", peer), 1u);
  EXPECT_EQ(root.formats, (std::vector<std::string>{"%s", "rmt\tpeer says %s"}));
  EXPECT_EQ(root.lines, (std::vector<std::string>{"500 %s%n%x", "500 rmt\tpeer says %s%n%x"}));
}

TEST_F(LegacyTraceRelay, DisabledBufferDropsAndTheBufferIsCapped) {
  DisableEarlyTrace();
  EXPECT_EQ(DravelTrace(nullptr, 500, "dropped"), 0x80000040u);
  EXPECT_EQ(TakeEarlyTrace(), "");
  EnableEarlyTrace();
  const std::string line(1000, 'x');
  // Each line takes 1001 bytes with its newline. 65 lines make 65065 bytes, and a 66th would make
  // 66066, above the 65536 allowed, so the last 5 of 70 are dropped.
  for (int i = 0; i < 70; ++i) AppendEarlyTrace(line.c_str());
  size_t dropped = 0;
  const std::string kept = TakeEarlyTrace(&dropped);
  EXPECT_LE(kept.size(), kEarlyTraceCapacity);
  EXPECT_EQ(kept.size(), 65 * 1001u);
  EXPECT_EQ(dropped, 5u);
}

}  // namespace
}  // namespace zyn::legacy
