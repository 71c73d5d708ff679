/*
 * Checks the status conversion against a table of literal codes, and the look-up by hiding ntdll
 * exports through test hooks. Most look-up cases fill a local AlpcApi, so the process-wide table
 * is touched by the last test alone. Hidden exports outlast the statement that hides them and have
 * to be reset before other tests run.
 */
#include "zyn/transport/alpc/api/alpc_api.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/tracers.h"

namespace zyn::transport::alpc {
namespace {

// The expected codes are written as numbers, so a changed constant fails here too. The rows
// include neighbours of the special values, such as 10061 beside the timeout 10060, and 0x40000000
// and 0x80000025 on either side of the sign change.
TEST(AlpcApiTest, StatusMappingTable) {
  struct Case {
    uint32_t status;
    uint32_t result;
  } cases[] = {
      {0, 0},
      {0x00000102u, 0x80020221u},
      {10060, 0x80020221u},
      {11001, 0x80020221u},
      {10061, 0x80020224u},
      {1, 0x80020224u},
      {0x40000000u, 0x80020224u},
      {0xC0000001u, 0x80020225u},
      {0xC0000005u, 0x80000045u},
      {0xC0000022u, 0x80000045u},
      {0xC0000041u, 0x80000045u},
      {0xC000020Cu, 0x80020224u},
      {0x80000025u, 0x80020224u},
      {0xC0000002u, 0x80020224u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status));
    EXPECT_EQ(static_cast<uint32_t>(NtStatusToResult(static_cast<NTSTATUS>(c.status))), c.result);
  }
}

class AlpcApiInitTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so a hidden export does not leak into the next test.
  void TearDown() override { win::test_hooks::ResetNtdllExports(); }
};

TEST_F(AlpcApiInitTest, OptionalEntriesMayBeMissing) {
  win::test_hooks::SetNtdllExportHidden("NtAlpcConnectPortEx", true);
  win::test_hooks::SetNtdllExportHidden("NtAlpcImpersonateClientContainerOfPort", true);
  zyn::testing::CapturingTracer tracer;
  AlpcApi api;
  EXPECT_EQ(api.Init(&tracer), 0);
  EXPECT_EQ(api.NtAlpcConnectPortEx, nullptr);
  EXPECT_EQ(api.NtAlpcImpersonateClientContainerOfPort, nullptr);
  EXPECT_EQ(api.NtAlpcConnectPort, &win::NtAlpcConnectPort);
  EXPECT_EQ(api.AlpcGetMessageAttribute, &win::AlpcGetMessageAttribute);
  // A missing optional entry is no error and must leave no trace.
  EXPECT_TRUE(tracer.records().empty());
}

TEST_F(AlpcApiInitTest, AMissingRequiredEntryStopsTheLookUps) {
  struct Case {
    // The first name is the last one looked up, the second is the fifteenth. In both cases the
    // first entry is already filled and the last is still null, which shows that the search stops
    // and does not undo earlier entries.
    const char* hidden;
  } cases[] = {{"AlpcGetMessageAttribute"}, {"NtAlpcSendWaitReceivePort"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden);
    win::test_hooks::ResetNtdllExports();
    win::test_hooks::SetNtdllExportHidden(c.hidden, true);
    zyn::testing::CapturingTracer tracer;
    AlpcApi api;
    EXPECT_EQ(api.Init(&tracer), eSymbolNotFound);
    EXPECT_NE(api.NtAlpcCreatePort, nullptr);
    EXPECT_EQ(api.AlpcGetMessageAttribute, nullptr);
    ASSERT_EQ(tracer.records().size(), 1u);
    EXPECT_EQ(tracer.records()[0].level, ITracer::tlERR);
    EXPECT_EQ(tracer.records()[0].text, std::string("rmt\tFailed (") + c.hidden + " = (Fn" + c.hidden +
                                            ")GetProcAddress(ntdll, \"" + c.hidden + "\")) != nullptr, result = false");
  }
  // Without a tracer nothing is traced.
  AlpcApi api;
  // Still fails because the name hidden by the loop's last round stays hidden until TearDown.
  EXPECT_EQ(api.Init(nullptr), eSymbolNotFound);
}

// The status is fixed by the first call in the process, so that call must find the exports
// visible. A second look-up would meet the hidden NtAlpcCreatePort, return eSymbolNotFound and
// null the entry, so the second 0 and the intact pointer show that none took place.
TEST(AlpcApiOnceTest, TheProcessWideStatusIsSetOnce) {
  EXPECT_EQ(EnsureAlpcApi(nullptr), 0);
  win::test_hooks::SetNtdllExportHidden("NtAlpcCreatePort", true);
  EXPECT_EQ(EnsureAlpcApi(nullptr), 0);  // not run again
  // Done by hand, as this test does not use the fixture; the checks before it are EXPECTs, so it
  // is reached even when they fail.
  win::test_hooks::ResetNtdllExports();
  EXPECT_EQ(alpcApi.NtAlpcCreatePort, &win::NtAlpcCreatePort);
}

}  // namespace
}  // namespace zyn::transport::alpc
