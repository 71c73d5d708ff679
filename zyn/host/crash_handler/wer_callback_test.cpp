// zyn/host/crash_handler/wer_callback_test.cpp
#include "zyn/host/crash_handler/wer_callback.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/runtime_root_fixture.h"

namespace zyn::host {
namespace {

namespace fs = std::filesystem;

// Tests the callback module against real processes. Blocks come from BuildWerContext and get their
// header overwritten with the sizes and counts under test; each is offered to
// OutOfProcessExceptionEventCallback with a forked child as the crashed process. Because fork
// copies the memory, the block's address is valid in the child too. A marker file shows whether
// the agent ran, and the child must die of SIGKILL in either case. Separate tests cover
// registration and the two exports with fixed answers.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

TEST(WerRegistration, ContextBlockAndRegistrationRoundTrip) {
  // Two units give count 2 and size 8 + 2 * 2 = 12.
  EXPECT_EQ(BuildWerContext(u"ab"), (std::vector<uint8_t>{12, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 0}));
  WerRegistration registration;
  ASSERT_EQ(RegisterWerCallback(registration, u"\"x\" %ph% %ci%"), sOk);
  EXPECT_EQ(fs::path(std::u16string(registration.modulePath.view())), fs::canonical("/proc/self/exe"));
  const auto listed = win::WerRegisteredRuntimeExceptionModules();
  ASSERT_EQ(listed.size(), 1u);
  // Comparing addresses, not contents, proves that the registered block is the one the
  // registration object still owns after the move.
  EXPECT_EQ(listed[0].context, registration.context.data());
  UnregisterWerCallback(registration);
  EXPECT_TRUE(win::WerRegisteredRuntimeExceptionModules().empty());
  EXPECT_TRUE(registration.modulePath.empty());
  EXPECT_TRUE(registration.context.empty());
  UnregisterWerCallback(registration);  // nothing registered: nothing done
}

TEST(WerCallback, SisterExportsAnswerFixedResults) {
  EXPECT_EQ(static_cast<uint32_t>(
                OutOfProcessExceptionEventSignatureCallback(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr)),
            0x80004005u);
  EXPECT_EQ(OutOfProcessExceptionEventDebuggerLaunchCallback(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// A row overrides only what it tests; the sentinels leave the rest of the block correct. count
// uses 0xFFFFFFFF as its sentinel because 0 is itself a tested value.
struct BlockRow {
  const char* name;
  uint32_t size;        // 0: the true size
  uint32_t count;       // 0xFFFFFFFF: the true count
  size_t line_length;   // 0: a short line
  const char* program;  // null: the agent beside this program
  bool started;
};

class WerCallbackTest : public ::testing::Test {
 protected:
  // The padding goes inside the last quoted argument, so a longer line keeps the same program and
  // the same tail. A length of 0, or one already exceeded, adds nothing.
  std::u16string AgentLine(const std::string& program, size_t length) {
    std::u16string line = u"\"" + Wide(program) + u"\" \"" + Wide(m_dir.path()) + u"\" \"wer_%p.dmp\" \"";
    const std::u16string tail = u"\" %ph% %ci% 7 0 100 0";
    if (length > line.size() + tail.size()) line.append(length - line.size() - tail.size(), u'x');
    return line + tail;
  }

  zyn::testing::TempDir m_dir;
};

TEST_F(WerCallbackTest, ValidatesTheBlockStartsOnlyOurAgentAndEndsTheProcess) {
  const std::string agent = (fs::canonical("/proc/self/exe").parent_path() / "crash_scribe_host.exe").string();
  ASSERT_TRUE(fs::exists(agent));
  // The refused rows stop at different checks: sizes 8, 9, 65545 and 65546 (from 32769 units) at
  // the size bounds, size 10 with count 0 at the count, size 20 at the sum, and the last two at
  // the program path. 32768 units give 65544, the largest size accepted.
  const BlockRow kRows[] = {
      {"valid", 0, 0xFFFFFFFF, 0, nullptr, true},
      {"longest line, size 65544", 0, 0xFFFFFFFF, 32768, nullptr, true},
      {"count 0", 8, 0, 0, nullptr, false},
      {"count 0 in a valid size", 10, 0, 0, nullptr, false},
      {"count 32769", 0, 0xFFFFFFFF, 32769, nullptr, false},
      {"size 9", 9, 0xFFFFFFFF, 0, nullptr, false},
      {"size 65545", 65545, 32768, 32768, nullptr, false},
      {"size not 8 + 2 x count", 20, 0xFFFFFFFF, 0, nullptr, false},
      {"another program", 0, 0xFFFFFFFF, 0, "/bin/true", false},
      {"the agent's name elsewhere", 0, 0xFFFFFFFF, 0, "/tmp/crash_scribe_host.exe", false},
  };
  for (const BlockRow& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::u16string line = AgentLine(row.program != nullptr ? row.program : agent, row.line_length);
    if (row.line_length != 0) {
      ASSERT_EQ(line.size(), row.line_length);
    }
    std::vector<uint8_t> block = BuildWerContext(line);
    const uint32_t size = row.size != 0 ? row.size : static_cast<uint32_t>(block.size());
    const uint32_t count = row.count != 0xFFFFFFFF ? row.count : static_cast<uint32_t>(line.size());
    for (int i = 0; i < 4; ++i) {
      block[i] = static_cast<uint8_t>(size >> (8 * i));
      block[4 + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    // The crashed process: a child holding its copy of the block at the same
    // address, waiting to be ended.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must never return into the test framework, so it sleeps until the signal.
      for (;;) ::pause();
    }
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0u));
    ASSERT_GE(handle, 0);
    win::WER_RUNTIME_EXCEPTION_INFORMATION information;
    information.hProcess = static_cast<uint64_t>(handle);
    information.exceptionRecord.ExceptionCode = win::EXCEPTION_ACCESS_VIOLATION;
    // The start values differ from the expected answers, so an output left unwritten shows up.
    int32_t claimed = 0;
    char16_t event_name[4] = {u'?', u'?', u'?', u'?'};
    uint32_t event_name_size = 4;
    uint32_t signatures = 7;
    EXPECT_EQ(OutOfProcessExceptionEventCallback(block.data(), &information, &claimed, event_name, &event_name_size,
                                                 &signatures),
              0);
    EXPECT_EQ(claimed, 1);
    EXPECT_EQ(event_name[0], u'\0');
    EXPECT_EQ(event_name_size, 1u);
    EXPECT_EQ(signatures, 0u);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ::close(handle);
    // The child's pid in the name ties the marker to this row, since the rows share one directory.
    const fs::path marker = fs::path(m_dir.path()) / ("wer_" + std::to_string(child) + ".dmp.done");
    EXPECT_EQ(fs::exists(marker), row.started);
  }
}

}  // namespace
}  // namespace zyn::host
