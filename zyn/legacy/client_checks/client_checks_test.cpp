// zyn/legacy/client_checks/client_checks_test.cpp
#include "zyn/legacy/client_checks/client_checks.h"
#include "zyn/legacy/client_checks/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/win/security/sid.h"
#include "platform/win/sync/token.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"

namespace {

using zyn::legacy::ImpersonationPolicy;

constexpr uint32_t kServiceUid = 4711;
constexpr uint32_t kUserUid = 1234;

// Makes the process token stand for `uid` for the test's life.
class ProcessIdentity {
 public:
  explicit ProcessIdentity(uint32_t uid) {
    win::test_hooks::SetServiceUid(kServiceUid);
    win::test_hooks::SetProcessUid(uid);
  }
  ~ProcessIdentity() {
    win::test_hooks::SetProcessUid(std::nullopt);
    win::test_hooks::SetServiceUid(std::nullopt);
  }
};

TEST(ImpersonationPolicy, MatrixOfClientAndRemotePrincipals) {
  enum Remote { kSystem, kUser, kUnknown };
  struct Row {
    const char* name;
    uint32_t clientUid;
    Remote remote;
    ImpersonationPolicy expected;
  };
  const Row rows[] = {
      {"system client, system peer", 0, kSystem, ImpersonationPolicy::kAllow},
      {"system client, user peer", 0, kUser, ImpersonationPolicy::kIdentifyOnly},
      {"system client, unknown peer: identify-only, not open", 0, kUnknown, ImpersonationPolicy::kIdentifyOnly},
      {"service client, system peer", kServiceUid, kSystem, ImpersonationPolicy::kAllow},
      {"service client, user peer", kServiceUid, kUser, ImpersonationPolicy::kIdentifyOnly},
      {"service client, unknown peer", kServiceUid, kUnknown, ImpersonationPolicy::kIdentifyOnly},
      {"user client, system peer", kUserUid, kSystem, ImpersonationPolicy::kAllow},
      {"user client, user peer", kUserUid, kUser, ImpersonationPolicy::kAllow},
      {"user client, unknown peer", kUserUid, kUnknown, ImpersonationPolicy::kAllow},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessIdentity identity(row.clientUid);
    zyn::testing::CapturingTracer tracer;
    const std::optional<win::Sid> current = zyn::legacy::CurrentPrincipal(&tracer);
    ASSERT_TRUE(current.has_value());
    std::optional<win::Sid> remote;
    if (row.remote == kSystem) remote = win::WellKnownSid(win::WinLocalSystemSid);
    if (row.remote == kUser) remote = win::SidForUid(kUserUid + 1);
    EXPECT_EQ(zyn::legacy::DecideImpersonationPolicy(current, remote), row.expected);
  }
}

TEST(ImpersonationPolicy, ChosenFromTheRealPeerProcess) {
  {
    SCOPED_TRACE("a system client towards a pid that names no process");
    ProcessIdentity identity(0);
    zyn::testing::CapturingTracer tracer;
    EXPECT_EQ(zyn::legacy::ChooseImpersonationPolicy(0x7FFFFFF0u, &tracer), ImpersonationPolicy::kIdentifyOnly);
    EXPECT_TRUE(tracer.Contains("rmt\tInitConnection: cannot open remote process(limited), "));
    EXPECT_TRUE(tracer.Contains("rmt\tInitConnection: remote principal is unknown - disable impersonation"));
  }
  {
    SCOPED_TRACE("a system client towards a process running as system (itself)");
    ProcessIdentity identity(0);
    zyn::testing::CapturingTracer tracer;
    EXPECT_EQ(zyn::legacy::ChooseImpersonationPolicy(static_cast<uint32_t>(::getpid()), &tracer),
              ImpersonationPolicy::kAllow);
    EXPECT_TRUE(tracer.Contains("rmt\tInitConnection: remote process runs as system too - allow impersonation"));
  }
  {
    SCOPED_TRACE("a user client never looks at the peer");
    ProcessIdentity identity(kUserUid);
    zyn::testing::CapturingTracer tracer;
    EXPECT_EQ(zyn::legacy::ChooseImpersonationPolicy(0x7FFFFFF0u, &tracer), ImpersonationPolicy::kAllow);
    EXPECT_TRUE(tracer.Contains(
        "rmt\tInitConnection: current process doesn't run as system - allow impersonation for everyone"));
    EXPECT_FALSE(tracer.Contains("remote"));
  }
}

TEST(VerifyRemoteClientInfo, ClaimedPidMatrix) {
  using zyn::legacy::CallerProcess;
  struct Row {
    const char* name;
    uint32_t claimed;
    CallerProcess caller;
    zyn::result_t expected;
  };
  const Row rows[] = {
      {"local, the claimed pid", 42, {true, false, 42}, 0},
      {"local, another pid", 42, {true, false, 43}, zyn::eAccessDenied},
      {"local, claims pid 0", 0, {true, false, 42}, zyn::eAccessDenied},
      {"local, pid not obtainable, claims 0 (once passed as 3)", 0, {false, false, 0}, zyn::eAccessDenied},
      {"local, pid not obtainable, claims one", 42, {false, false, 0}, zyn::eAccessDenied},
      {"local, runtime reports pid 0", 0, {true, false, 0}, zyn::eAccessDenied},
      {"TCP, claims a local pid", 42, {false, true, 0}, zyn::eAccessDenied},
      {"TCP, claims none: a network peer, not proven", 0, {false, true, 0}, zyn::legacy::kClientNotProven},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::testing::CapturingTracer tracer;
    EXPECT_EQ(zyn::legacy::JudgeClaimedPid(row.claimed, row.caller, &tracer), row.expected);
  }
}

TEST(VerifyRemoteClientInfo, OutsideACallTheCallerIsUnknownAndRefused) {
  zyn::legacy::RemoteProcessAddress address;
  address.processId = static_cast<uint32_t>(::getpid());
  zyn::objptr_t<zyn::legacy::DVSession> session;
  ASSERT_EQ(zyn::legacy::DVSession::Create(address, "peer", nullptr, &session), 0);
  EXPECT_EQ(zyn::legacy::VerifyRemoteClientInfo(session.get(), nullptr), zyn::eAccessDenied);
  EXPECT_EQ(zyn::legacy::VerifyRemoteClientInfo(nullptr, nullptr), zyn::eInvalidArgument);
}

TEST(PeerHelpers, ProcessKeyAndSidCopy) {
  zyn::legacy::RemoteProcessAddress local;
  local.processId = 4242;
  zyn::legacy::RemoteProcessAddress network;
  std::memcpy(network.host, "10.1.2.3", 8);
  zyn::legacy::RemoteProcessAddress named;
  std::memcpy(named.host, "server.example", 14);
  struct Row {
    const char* name;
    zyn::legacy::RemoteProcessAddress address;
    bool ok;
    uint32_t pid;
    uint32_t ipv4;
  };
  const Row rows[] = {
      {"local peer", local, true, 4242, 0},
      {"network peer by address", network, true, 0, 0x0302010Au},
      {"network peer by name", named, false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::objptr_t<zyn::legacy::DVSession> session;
    ASSERT_EQ(zyn::legacy::DVSession::Create(row.address, "peer", nullptr, &session), 0);
    zyn::legacy::PeerProcessKey key;
    EXPECT_EQ(zyn::legacy::GetPeerProcessKey(*session, &key), row.ok);
    EXPECT_EQ(key.processId, row.pid);
    EXPECT_EQ(key.ipv4, row.ipv4);
  }

  std::vector<uint8_t> binary;
  win::WellKnownSid(win::WinLocalServiceSid).AppendBinary(binary);
  std::vector<uint8_t> copy;
  ASSERT_EQ(zyn::legacy::CopySidToBuffer(&copy, binary.data()), 0);
  EXPECT_EQ(copy, binary);
  const uint8_t bad[8] = {2, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(zyn::legacy::CopySidToBuffer(&copy, bad), zyn::eInvalidArgument);
}

}  // namespace

namespace {

TEST(InitConnection, ImpersonationPolicyOnTheBinding) {
  struct Row {
    const char* name;
    uint32_t clientUid;
    uint32_t peerPid;  // 0: a peer on another machine
    bool identifyOnly;
  };
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const Row rows[] = {
      {"service client, unknown peer: identify-only", kServiceUid, 0x7FFFFFF0u, true},
      {"system client, unknown peer: identify-only", 0, 0x7FFFFFF0u, true},
      {"service client, peer running as service (itself): untouched", kServiceUid, self, false},
      {"user client: never touches the binding", kUserUid, 0x7FFFFFF0u, false},
      {"network peer: no policy", 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessIdentity identity(row.clientUid);
    zyn::testing::CapturingTracer tracer;
    zyn::legacy::RemoteProcessAddress address;
    address.processId = row.peerPid;
    if (row.peerPid == 0) std::memcpy(address.host, "127.0.0.1", 9);
    zyn::objptr_t<zyn::legacy::DVSession> session;
    ASSERT_EQ(zyn::legacy::DVSession::Create(address, "peer", &tracer, &session), 0);
    zyn::legacy::LegacyConnection connection;
    const std::string endpoint = row.peerPid != 0 ? "DVRemote:" + std::to_string(row.peerPid) : "40123";
    ASSERT_EQ(zyn::legacy::InitConnection(*session, endpoint.c_str(), &connection), 0);
    ASSERT_TRUE(connection.binding);
    uint32_t level = 0;
    uint32_t service = 0;
    win::RPC_SECURITY_QOS qos{};
    const win::RPC_STATUS s = win::RpcBindingInqAuthInfoEx(connection.binding->handle, &level, &service, &qos);
    EXPECT_EQ(s == 0 && qos.ImpersonationType == win::RPC_C_IMP_LEVEL_IDENTIFY, row.identifyOnly);
    EXPECT_EQ(tracer.Contains("is disabled"), row.identifyOnly);
    // Never bound: the disconnect frees the binding without a call.
    zyn::legacy::rpc_disconnect_from_server(*session, &connection);
    EXPECT_FALSE(connection.binding);
  }
}

class RpcBindServerTest : public zyn::testing::RuntimeRootTest {};

TEST_F(RpcBindServerTest, FailureMarksTheSession) {
  zyn::legacy::RemoteProcessAddress address;
  address.processId = 0x7FFFFFF0u;
  zyn::testing::CapturingTracer tracer;
  zyn::objptr_t<zyn::legacy::DVSession> session;
  ASSERT_EQ(zyn::legacy::DVSession::Create(address, "peer", &tracer, &session), 0);
  zyn::legacy::LegacyConnection connection;
  ASSERT_EQ(zyn::legacy::InitConnection(*session, "DVRemote:2147483632", &connection), 0);
  EXPECT_NE(zyn::legacy::RPC_BindServer(*session, &connection, 5), 0) << "nobody serves that endpoint";
  EXPECT_EQ(session->state(), zyn::legacy::kSessionBindFailed);
  EXPECT_TRUE(tracer.Contains("rmt\tRPC_BindServer failed, "));
  zyn::legacy::rpc_disconnect_from_server(*session, &connection);
}

}  // namespace
