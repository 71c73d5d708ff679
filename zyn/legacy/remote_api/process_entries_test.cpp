#include "zyn/legacy/remote_api/process_entries.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/win/sync/token.h"
#include "platform/win/system/process.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/legacy/name_service/name_service.h"
#include "zyn/legacy/process_start/process_start.h"

namespace zyn::legacy {
namespace {

constexpr uint8_t kIdentifier[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                     0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

class ProcessEntries : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    SetLegacyInstanceIdentifier(kIdentifier);
    ASSERT_EQ(GetDravelRemoteApi(&api, sizeof api), 0u);
  }
  DravelRemoteApi api{};
};

TEST_F(ProcessEntries, FixedEntriesAndSessionQueries) {
  EXPECT_EQ(api.Get<DVNotImplementedFn>(kDVNotImplemented)(), 0x80000043u);
  EXPECT_EQ(api.Get<DVReserved40Fn>(kDVReserved40)(), 0u);
  uint32_t console = 0;
  EXPECT_EQ(api.Get<DVGetActiveConsoleSessionFn>(kDVGetActiveConsoleSession)(&console), 0u);
  EXPECT_EQ(console, 0xFFFFFFFFu);  // no Terminal Services here
  bool active = true;
  EXPECT_EQ(api.Get<DVGetSessionConnectStateFn>(kDVGetSessionConnectState)(1, &active), 0x8000004Bu);
  EXPECT_FALSE(active);
  const auto check = api.Get<DVCheckProcessTokenFn>(kDVCheckProcessToken);
  EXPECT_EQ(check(1), 0x80000040u);
  win::test_hooks::SetProcessUid(1000);  // an ordinary user
  EXPECT_EQ(check(0), 0x8000004Bu);
  win::test_hooks::SetProcessUid(0);
  EXPECT_EQ(check(0), 0u);  // LocalSystem
  win::test_hooks::SetProcessUid(std::nullopt);
}

TEST_F(ProcessEntries, CreateProcessInSessionWaitsForTheReadyEvent) {
  const auto create = api.Get<DVCreateProcessInSessionFn>(kDVCreateProcessInSession);
  uint32_t pid = 0;
  ASSERT_EQ(create(kSessionOwnUser, ZYN_READY_CHILD, u"1032547698badcfe0123456789abcdef", 60000, false, &pid, true),
            0u);
  ASSERT_NE(pid, 0u);
  // Already ready: preparing it waits for nothing more.
  const auto prepare = api.Get<DVPrepareProcessFn>(kDVPrepareProcess);
  EXPECT_EQ(prepare(pid, 60000, false), 0u);
  // Connecting: the child publishes no root to mark as prepared (traced);
  // the result is the wait's.
  EXPECT_EQ(prepare(pid, 60000, true), 0u);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // This process never signalled: the wait times out.
  EXPECT_EQ(prepare(win::GetCurrentProcessId(), 30, false), 0x80000221u);

  // Timeout 0: no wait for the ready event.
  pid = 0;
  EXPECT_EQ(create(kSessionOwnUser, ZYN_READY_CHILD, u"exit", 0, false, &pid, true), 0u);
  EXPECT_NE(pid, 0u);
  // A program that is not there.
  EXPECT_EQ(create(kSessionOwnUser, "/nonexistent/program", u"", 0, false, &pid, true), 0x800000C6u);
}

}  // namespace
}  // namespace zyn::legacy
