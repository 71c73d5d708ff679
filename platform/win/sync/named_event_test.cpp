/*
 * Checks that events created under one name are the same event, within a process and between
 * processes, and that the name goes away with its last handle. The tests run on a fresh temporary
 * folder passed through ZYN_RUNTIME_DIR, so names left by another run cannot change the result.
 * For the cross-process case a helper program is started with an action, a name and a timeout as
 * text, and its exit code tells how the action ended.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/win/core/error.h"
#include "platform/win/process/process.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/wait.h"

namespace {

using win::HANDLE;

// A runtime root of the test's own.
class NamedEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/zyn-named-event-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    m_root = folder;
    ::setenv("ZYN_RUNTIME_DIR", m_root.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZYN_RUNTIME_DIR");
    std::filesystem::remove_all(m_root);
  }
  // True when the folder holds anything at all, whatever its name. The existence test comes first
  // because is_empty throws on a folder that is not there.
  bool NameIsThere() const {
    const std::filesystem::path folder = std::filesystem::path(m_root) / "named_objects";
    return std::filesystem::exists(folder) && !std::filesystem::is_empty(folder);
  }
  uint32_t RunChild(const char* what, const char* name, const char* timeout = "0") {
    win::ChildProcess child;
    const uint32_t error =
        win::SpawnProcess({ZYN_NAMED_EVENT_CHILD, {"named_event_child", what, name, timeout}, std::nullopt, {}}, &child);
    EXPECT_EQ(error, 0u);
    // 99 is neither of the codes the tests expect from the child (0 and 1), so a code that was
    // never filled in shows up as a failure.
    uint32_t code = 99;
    EXPECT_EQ(child.Wait(win::INFINITE, &code), win::WAIT_OBJECT_0);
    return code;
  }

  std::string m_root;
};

TEST_F(NamedEvent, OneNameOneEventInThisProcess) {
  // A non-zero error beforehand shows that creating a new named event resets the last error to 0,
  // which is how a caller tells it from ERROR_ALREADY_EXISTS.
  win::SetLastError(7);
  HANDLE first = win::CreateEventW(nullptr, true, false, u"Global\\ready");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(win::GetLastError(), 0u);
  HANDLE second = win::CreateEventA(nullptr, false, true, "Global\\ready");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_ALREADY_EXISTS);
  // The second creation's flags are ignored: manual reset, not signalled.
  EXPECT_EQ(win::WaitForSingleObject(second, 0), win::WAIT_TIMEOUT);
  ASSERT_TRUE(win::SetEvent(first));
  EXPECT_EQ(win::WaitForSingleObject(second, 0), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(second, 0), win::WAIT_OBJECT_0);
  ASSERT_TRUE(win::ResetEvent(second));
  EXPECT_EQ(win::WaitForSingleObject(first, 10), win::WAIT_TIMEOUT);
  // Another name is another event.
  HANDLE other = win::CreateEventW(nullptr, true, true, u"Global\\other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(win::GetLastError(), 0u);
  // `first` was reset above and `other` was created signalled, so index 1 is the answer.
  HANDLE both[] = {first, other};
  EXPECT_EQ(win::WaitForMultipleObjects(2, both, false, 0), win::WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(win::CloseHandle(other));
  EXPECT_TRUE(win::CloseHandle(first));
  EXPECT_TRUE(NameIsThere());
  EXPECT_TRUE(win::CloseHandle(second));
  // The last handle took the names away: a new creation starts afresh.
  EXPECT_FALSE(NameIsThere());
  // Created signalled this time; the wait below passes only if this initial state is used and no
  // old event is found.
  HANDLE again = win::CreateEventW(nullptr, true, true, u"Global\\ready");
  EXPECT_EQ(win::GetLastError(), 0u);
  EXPECT_EQ(win::WaitForSingleObject(again, 0), win::WAIT_OBJECT_0);
  EXPECT_TRUE(win::CloseHandle(again));
}

TEST_F(NamedEvent, AutoResetReleasesOneWait) {
  HANDLE event = win::CreateEventW(nullptr, false, true, u"Local\\auto");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(win::WaitForSingleObject(event, 0), win::WAIT_OBJECT_0);
  EXPECT_EQ(win::WaitForSingleObject(event, 0), win::WAIT_TIMEOUT);
  win::CloseHandle(event);
}

TEST_F(NamedEvent, NamesThatCannotBeUsed) {
  const std::u16string tooLong(121, u'x');
  win::SetLastError(0);
  EXPECT_EQ(win::CreateEventW(nullptr, true, false, tooLong.c_str()), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_NAME);
  // An unpaired high surrogate is not valid UTF-16 and has no UTF-8 form.
  const char16_t lone[] = {u'a', 0xD800, 0};
  EXPECT_EQ(win::CreateEventW(nullptr, true, false, lone), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_NAME);
}

// A set in one process is seen by a waiter in another, both ways.
TEST_F(NamedEvent, SeenAcrossProcesses) {
  HANDLE event = win::CreateEventA(nullptr, true, false, "Global\\across");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(RunChild("wait", "Global\\across", "20"), 1u);  // not set yet: the child times out
  EXPECT_EQ(RunChild("set", "Global\\across"), 0u);
  EXPECT_EQ(win::WaitForSingleObject(event, win::INFINITE), win::WAIT_OBJECT_0);
  ASSERT_TRUE(win::ResetEvent(event));

  win::ChildProcess waiter;
  // 4294967295 is INFINITE written in decimal, so this child cannot end by timing out.
  ASSERT_EQ(win::SpawnProcess({ZYN_NAMED_EVENT_CHILD,
                               {"named_event_child", "wait", "Global\\across", "4294967295"},
                               std::nullopt,
                               {}},
                              &waiter),
            0u);
  // The child may not be waiting yet. Manual reset keeps the event signalled, so either order lets
  // it through.
  ASSERT_TRUE(win::SetEvent(event));
  uint32_t code = 99;
  EXPECT_EQ(waiter.Wait(win::INFINITE, &code), win::WAIT_OBJECT_0);
  EXPECT_EQ(code, 0u);
  win::CloseHandle(event);
  EXPECT_FALSE(NameIsThere());
}

}  // namespace
