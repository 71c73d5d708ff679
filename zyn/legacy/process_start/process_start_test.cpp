/*
 * Checks the start of a process and its ready event from both sides: the event's name, waiter and
 * signaller within one process and across two, the limits and failures of a start, and the tokens
 * found for a session. The fixture sets one fixed instance identifier. Its CRC is part of the
 * event's name, so a waiter and a signaller meet only when both hold the same identifier. The
 * impersonation test sets the process's uid and makes its tokens through hooks.
 */
#include "zyn/legacy/process_start/process_start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/process/process.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/token.h"
#include "platform/win/system/process.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/legacy/name_service/name_service.h"

namespace zyn::legacy {
namespace {

constexpr uint8_t kIdentifier[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// FNV-1a 64 over bytes written out one by one, apart from the code's helper.
uint64_t Fnv(const std::vector<uint8_t>& bytes) {
  uint64_t h = 14695981039346656037ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

class ProcessStart : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    SetLegacyInstanceIdentifier(kIdentifier);
  }
};

TEST_F(ProcessStart, ReadyEventNameIsFixedByPidStartTimeAndIdentifier) {
  const uint32_t crc = 0xA1B2C3D4;
  const uint64_t time = 0x01D9A0B0C0D0E0F0ull;
  std::vector<uint8_t> first = {0x44, 0x52, 0x56, 0x44};                       // the time's fixed value
  // Lowest byte first, whatever the machine's byte order: the time goes in as F0 E0 D0 C0 B0 A0 D9
  // 01.
  for (int i = 0; i < 8; ++i) first.push_back(static_cast<uint8_t>(time >> (8 * i)));
  for (uint8_t b : {0x59, 0x44, 0x45, 0x52}) first.push_back(b);              // the CRC's fixed value
  for (int i = 0; i < 4; ++i) first.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  // 12345 is 0x3039, so 39 30 and six zeros follow the four fixed bytes: the pid is hashed as a
  // 64-bit value although the parameter has 32 bits.
  std::vector<uint8_t> second = {0x52, 0x44, 0x49, 0x50, 0x39, 0x30, 0, 0, 0, 0, 0, 0};  // pid 12345
  char expected[64];
  // The pid's hash stands first in the name although it is built second here. It is padded to 16
  // digits but the time's hash is not, so a time hash with leading zeros gives a shorter name.
  std::snprintf(expected, sizeof expected, "Global\\%016llX%llX", static_cast<unsigned long long>(Fnv(second)),
                static_cast<unsigned long long>(Fnv(first)));
  EXPECT_EQ(ReadyEventName(12345, time, crc), expected);
  EXPECT_EQ(ReadyEventName(12345, time, crc), ReadyEventName(12345, time, crc));
  // The same pid started at another time, another pid, another installation.
  EXPECT_NE(ReadyEventName(12345, time + 1, crc), ReadyEventName(12345, time, crc));
  EXPECT_NE(ReadyEventName(12346, time, crc), ReadyEventName(12345, time, crc));
  EXPECT_NE(ReadyEventName(12345, time, crc + 1), ReadyEventName(12345, time, crc));
}

TEST_F(ProcessStart, WaiterSeesOnlyTheEventOfThisStartOfThePid) {
  zyn::testing::CapturingTracer tracer;
  const uint32_t self = win::GetCurrentProcessId();
  EXPECT_EQ(WaitForProcessObject(self, 0, &tracer), sOk);  // no waiting at all
  // Nothing has signalled the event yet, so a real endless wait would hang here; this timeout
  // returns at once, as 0 does.
  EXPECT_EQ(WaitForProcessObject(self, win::INFINITE, &tracer), sOk);
  EXPECT_EQ(WaitForProcessObject(self, 30, &tracer), eTimeout);
  // A process that had this pid before: its event is another one.
  uint64_t created = 0;
  ASSERT_TRUE(win::GetProcessCreationTime(self, &created));
  const std::string earlier = ReadyEventName(self, created - 10000000, LegacyIdentifierCrc());
  // Manual reset and signalled from the start: a waiter that went by the pid alone would find this
  // event and return at once instead of timing out.
  win::HANDLE stale = win::CreateEventA(nullptr, true, true, earlier.c_str());
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(WaitForProcessObject(self, 30, &tracer), eTimeout);
  // The handle stays open over the next wait, because a named event and its signalled state go
  // away with the last handle to it.
  win::HANDLE own = SignalOwnReadyEvent(&tracer);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(WaitForProcessObject(self, 30, &tracer), sOk);
  win::CloseHandle(own);
  win::CloseHandle(stale);
  // A process that does not exist.
  EXPECT_EQ(WaitForProcessObject(0x7FFFFFF0, 30, &tracer), eUnexpected);
  EXPECT_TRUE(tracer.Contains("rmt\tcannot open target process 2147483632: "));
}

struct CoreMessages {
  int count = 0;
  uint32_t messageClass = 0, messageId = 0, size = 0, pid = 0;
  std::u16string path, commandLine;
  // Copies both strings during the call, so the later checks do not rely on the record's pointers
  // staying valid.
  static void Send(void* context, uint32_t c, uint32_t id, const void* data, uint32_t size) {
    auto* self = static_cast<CoreMessages*>(context);
    const auto* record = static_cast<const ProcessStartedRecord*>(data);
    ++self->count;
    self->messageClass = c;
    self->messageId = id;
    self->size = size;
    self->pid = record->pid;
    self->path = record->path;
    self->commandLine = record->commandLine;
  }
};

// A relative path is taken next to this module, whatever the current folder;
// the started process signals its ready event and the starter sees it.
TEST_F(ProcessStart, StartedNextToTheModuleAndReadyAcrossProcesses) {
  zyn::testing::CapturingTracer tracer;
  const std::string here = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir("/"), 0);
  CoreMessages core;
  uint32_t pid = 0;
  // These are the bytes of kIdentifier in hex, and the two must change together. The child takes
  // them as its own identifier before it signals; with others the two processes would name
  // different events and the wait would time out.
  const std::u16string arguments = u"1032547698badcfe0123456789abcdef";
  const result_t r = CreateProcessInActiveSession(kSessionOwnUser, "legacy_ready_child", arguments, &pid, false, false,
                                                  {&CoreMessages::Send, &core}, &tracer);
  // Put back before the result is checked, since a failing ASSERT leaves the test at once and
  // later tests would then run in "/".
  ASSERT_EQ(::chdir(here.c_str()), 0);
  ASSERT_EQ(r, sOk);
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(tracer.Contains("rmt\tCreating process..."));
  EXPECT_EQ(core.count, 1);
  EXPECT_EQ(core.messageClass, kProcessStartedClass);
  EXPECT_EQ(core.messageId, kProcessStartedId);
  EXPECT_EQ(core.size, 24u);
  EXPECT_EQ(core.pid, pid);
  EXPECT_EQ(core.path, ResolveStartPath("legacy_ready_child", false));
  EXPECT_EQ(core.commandLine, u"\"" + core.path + u"\" " + arguments);
  EXPECT_EQ(core.path.substr(0, 1), u"/");
  // Either side may come first: the wait opens or creates the event, and manual reset keeps a
  // signal given earlier. The child would stay on until its parent is gone or its 6000 polls run
  // out, hence the kill.
  EXPECT_EQ(WaitForProcessObject(pid, 60000, &tracer), sOk);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST_F(ProcessStart, CommandLineLimitAndFailedStart) {
  zyn::testing::CapturingTracer tracer;
  const std::u16string program = ResolveStartPath("legacy_ready_child", false);
  ASSERT_FALSE(program.empty());
  const size_t room = kMaxCommandLine - program.size() - 3;  // the quotes and the blank
  // The five characters of "exit " count against the room, so the whole line is exactly
  // kMaxCommandLine. With a program path of 100 characters, room is 1040 - 100 - 3 = 937 and 932
  // x's follow. The child ends at once on "exit", which the waiting start needs.
  const std::u16string fits = u"exit " + std::u16string(room - 5, u'x');
  uint32_t pid = 0;
  EXPECT_EQ(CreateProcessInActiveSession(kSessionOwnUser, "legacy_ready_child", fits, &pid, true, false, {}, &tracer),
            sOk);
  EXPECT_NE(pid, 0u);
  // Cleared so that the check below shows a refused start leaving the pid alone. One more x makes
  // 1041 characters.
  pid = 0;
  EXPECT_EQ(CreateProcessInActiveSession(kSessionOwnUser, "legacy_ready_child", fits + u"x", &pid, true, false, {},
                                         &tracer),
            eInvalidArgument);
  EXPECT_EQ(pid, 0u);
  EXPECT_EQ(CreateProcessInActiveSession(kSessionOwnUser, "/nonexistent/program", u"", &pid, false, true, {}, &tracer),
            eUnexpected);
  EXPECT_TRUE(tracer.Contains("rmt\tFailed to create process (err 2)."));
}

TEST_F(ProcessStart, EverySessionFallsBackToSessionZero) {
  zyn::testing::CapturingTracer tracer;
  // A null pid is allowed. The failed enumeration (127, function not found) is only traced; the
  // start still goes ahead and gives the result.
  EXPECT_EQ(CreateProcessInActiveSession(kSessionEvery, "legacy_ready_child", u"exit", nullptr, false, false, {},
                                         &tracer),
            sOk);
  EXPECT_TRUE(tracer.Contains("rmt\tEnumerating sessions..."));
  EXPECT_TRUE(tracer.Contains("rmt\tFailed to enumerate sessions (err 127)."));
}

TEST_F(ProcessStart, SessionFunctionsThatThisPlatformHas) {
  const SessionApis& apis = BindSessionApis();
  // The missing functions steer the other tests: no enumeration leads to the fallback above, no
  // createProcessAsUser to the plain start, and no console session id to the failed kSessionActive
  // lookup below.
  EXPECT_EQ(apis.enumerateSessions, nullptr);
  EXPECT_EQ(apis.queryUserToken, nullptr);
  EXPECT_EQ(apis.activeConsoleSessionId, nullptr);
  EXPECT_EQ(apis.createProcessAsUser, nullptr);
  EXPECT_NE(apis.openProcessToken, nullptr);
  EXPECT_NE(apis.impersonateLoggedOnUser, nullptr);
  EXPECT_NE(apis.revertToSelf, nullptr);
  EXPECT_NE(apis.querySystemInformation, nullptr);
  EXPECT_NE(apis.createEnvironmentBlock, nullptr);
}

TEST_F(ProcessStart, TokensOnlyFromTheTargetSession) {
  zyn::testing::CapturingTracer tracer;
  uint32_t session = 0;
  ASSERT_TRUE(win::ProcessIdToSessionId(win::GetCurrentProcessId(), &session));
  // This test program is a process of this session.
  win::HANDLE token = OpenProcessTokenByName("ZYN_LEGACY_PROCESS_START_TEST", 29, session, &tracer);
  ASSERT_NE(token, nullptr);
  win::CloseHandle(token);
  // The name matches as before; the session number alone makes this fail.
  EXPECT_EQ(OpenProcessTokenByName("zyn_legacy_process_start_test", 29, session + 1, &tracer), nullptr);
  EXPECT_EQ(OpenProcessTokenByName("no such program here", 20, session, &tracer), nullptr);

  // No session functions: the active session is not found; a session by
  // number falls back to its shell, which is not here.
  EXPECT_EQ(QueryUserToken(kSessionActive, &tracer), nullptr);
  EXPECT_TRUE(tracer.Contains("rmt\tQueryUserToken failed - no active session found"));
  EXPECT_EQ(QueryUserToken(session, &tracer), nullptr);
  EXPECT_TRUE(tracer.Contains("rmt\tQueryUserToken function is not valid"));
}

TEST_F(ProcessStart, ImpersonatedUsersTokenOnlyForASystemStarter) {
  zyn::testing::CapturingTracer tracer;
  // An ordinary user, even while impersonating: no token for the
  // impersonated user.
  win::test_hooks::SetProcessUid(1000);
  win::HANDLE someone = win::test_hooks::CreateToken(u"bob", win::test_hooks::TokenKind::kImpersonation,
                                                     win::TOKEN_QUERY | win::TOKEN_IMPERSONATE | win::TOKEN_DUPLICATE);
  ASSERT_NE(someone, nullptr);
  ASSERT_TRUE(win::ImpersonateLoggedOnUser(someone));
  // Impersonating is not enough: the process itself runs as uid 1000 here, and that decides.
  EXPECT_EQ(QueryUserToken(kSessionImpersonated, &tracer), nullptr);
  win::RevertToSelf();
  win::CloseHandle(someone);
  // LocalSystem impersonating a user: that user's token.
  win::test_hooks::SetProcessUid(0);
  win::HANDLE own = nullptr;
  ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &own));
  EXPECT_TRUE(IsLocalSystemToken(own));
  win::CloseHandle(own);
  win::HANDLE user = win::test_hooks::CreateToken(u"alice", win::test_hooks::TokenKind::kImpersonation,
                                                  win::TOKEN_QUERY | win::TOKEN_IMPERSONATE | win::TOKEN_DUPLICATE);
  ASSERT_NE(user, nullptr);
  ASSERT_TRUE(win::ImpersonateLoggedOnUser(user));
  win::HANDLE got = QueryUserToken(kSessionImpersonated, &tracer);
  // Impersonation and the uid are undone before the ASSERT below, which would leave them in place
  // for later tests if it failed.
  win::RevertToSelf();
  win::test_hooks::SetProcessUid(std::nullopt);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(win::test_hooks::TokenUser(got), std::optional<std::u16string>(u"alice"));
  EXPECT_FALSE(IsLocalSystemToken(got));
  win::CloseHandle(got);
  win::CloseHandle(user);
}

}  // namespace
}  // namespace zyn::legacy
