/*
 * Checks who may connect to and act through the ALPC transport: the DACL granted to AppContainer
 * clients, the connect hook that merges it into a caller's descriptor, the impersonation policy,
 * the caller's process id and the connection request header. The expectations are SDDL strings,
 * trace lines, result codes and a request built by hand. The identity overrides, the recorded
 * connect, the patched hook slot and the RPC registrations outlive a single test body, so they are
 * put back at the end of a test or in TearDown. For the in-call check a client sends the expected
 * process id over local RPC, and VerifyRoutine replies with the verdict.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/rpc/rpc.h"
#include "platform/win/rpc/testing/echo_interface.h"
#include "platform/win/security/sddl.h"
#include "platform/win/security/sid.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/token.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/transport/alpc/access/app_container_access.h"
#include "zyn/transport/alpc/access/connect_hook.h"
#include "zyn/transport/alpc/access/testing/recording_connect.h"
#include "zyn/transport/alpc/access/connection_request.h"
#include "zyn/transport/alpc/access/impersonation_policy.h"
#include "zyn/transport/alpc/access/testing/recording_connect.h"

// POSIX leaves this declaration to the program. It stands at global scope because inside the
// namespaces below it would name a different variable.
extern char** environ;

namespace zyn::transport::alpc {
namespace {

// Turns SDDL into an ACL, so that expectations are compared entry by entry and not as text. A
// parse error is recorded as a failure but does not stop the test. A descriptor without a DACL
// gives an empty ACL, so a comparison through this helper cannot tell the two apart.
win::Acl DaclOf(const std::string& sddl) {
  win::SecurityDescriptor sd;
  EXPECT_EQ(win::ParseSddl(sddl, &sd), 0u) << sddl;
  return sd.dacl.value_or(win::Acl{});
}

// Must stay above kAppContainerDacl, which is built from it: globals in one source file are
// initialized in the order they are written.
const std::string kProductGrant = std::string("(A;;0x1FFFFF;;;") + kProductCapabilitySid + ")";
// The order of the entries is part of the expectation, since DaclOf keeps it and the ACLs are
// compared whole. The hook test drops the leading "D:" with substr(2) to append the same five
// entries to another DACL.
const std::string kAppContainerDacl =
    "D:(A;;0x1;;;WD)(A;;0x1F01FF;;;S-1-15-3-4096)(A;;0x1FFFFF;;;S-1-15-2-1)(A;;0x1FFFFF;;;S-1-15-2-2)" + kProductGrant;

// The DACL is the same in and out of an AppContainer: five grants in their
// order, Everyone with the connect right only.
TEST(AppContainerAccess, DescriptorTable) {
  const std::optional<std::u16string> containers[] = {std::nullopt,
                                                      u"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-1"};
  for (const auto& container : containers) {
    SCOPED_TRACE(container ? "in an AppContainer" : "outside");
    // Overrides what the process reports about its container. It has to come before the descriptor
    // object is built, as the object does its work in the constructor.
    win::test_hooks::SetAppContainer(container);
    zyn::testing::CapturingTracer tracer;
    const AdjustSecurityDescriptor sd(&tracer);
    ASSERT_TRUE(sd.IsValid());
    EXPECT_TRUE(tracer.Contains("rmt\tSecurity descriptor adjusted successfully"));
    ASSERT_TRUE(sd.Descriptor().dacl.has_value());
    EXPECT_EQ(*sd.Descriptor().dacl, DaclOf(kAppContainerDacl));
    // Stops the test if the count is wrong, so that the access to entry 0 below is in range.
    ASSERT_EQ(sd.Descriptor().dacl->aces.size(), 5u);
    EXPECT_EQ(sd.Descriptor().dacl->aces[0].mask, kPortConnectRight);
    EXPECT_EQ(sd.Descriptor().dacl->aces[0].sid, win::WellKnownSid(win::WinWorldSid));

    // The self-relative form reads back as the same descriptor.
    win::SecurityDescriptor back;
    // Reads the byte form back with the length taken from the bytes themselves, so a wrong length
    // or offset in them shows up as a failed conversion or an unequal descriptor.
    ASSERT_TRUE(win::MakeAbsoluteSD(sd.SelfRelative(), win::GetSecurityDescriptorLength(sd.SelfRelative()), &back));
    EXPECT_EQ(back, sd.Descriptor());
  }
  // The override lives outside this test, so it is cleared for the tests that run after it.
  win::test_hooks::SetAppContainer(std::nullopt);
}

// Existing entries come first and unchanged, the deny entry included, and the five grants follow
// them. Windows evaluates entries in order, so a grant placed ahead of the deny could decide the
// access first. Two old entries give seven in the merged list.
TEST(AppContainerAccess, MergeKeepsExistingEntries) {
  const win::Acl old = DaclOf("D:(D;;FW;;;AN)(A;;FR;;;SY)");
  win::Acl merged;
  ASSERT_EQ(CreateAppContainerDacl(&old, nullptr, &merged), sOk);
  EXPECT_EQ(merged, DaclOf("D:(D;;FW;;;AN)(A;;FR;;;SY)(A;;0x1;;;WD)(A;;0x1F01FF;;;S-1-15-3-4096)"
                           "(A;;0x1FFFFF;;;S-1-15-2-1)(A;;0x1FFFFF;;;S-1-15-2-2)" +
                           kProductGrant));
}

// ---- the connect hook ----

using testing::RecordingConnect;
// Refers to the global that RecordingConnect fills, so assigning {} to it resets the record itself
// and not a copy.
testing::RecordedConnect& g_recorded = testing::g_recordedConnect;

// Builds a counted string over the text's own buffer, so the text must outlive the result. Both
// lengths are in bytes, two per UTF-16 unit: 15 units give a Length of 30. Passing fewer units
// than the text has hides its tail from code that respects Length.
win::UNICODE_STRING Counted(const std::u16string& text, size_t units) {
  return win::UNICODE_STRING{static_cast<uint16_t>(units * 2), static_cast<uint16_t>(text.size() * 2), text.data()};
}

TEST(ConnectHook, NamesThatNeedAccess) {
  struct Case {
    std::u16string name;
    size_t counted;  // units the counted string holds
    bool needs;
  };
  // The "\\RPC Control\\x\\DVR" row counts 15 of its 18 units, which ends the name at the
  // separator before DVR. A search that ran on to the terminating zero would find the marker and
  // wrongly answer true.
  const Case cases[] = {
      {u"\\RPC Control\\ZYNRA#0000000000000001:12", 39, false},
      {u"\\RPC Control\\DVR_endpoint", 26, true},
      {u"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-1\\RPC Control\\x", 63, true},
      {u"\\RPC Control\\dvr_endpoint", 26, false},  // case-sensitive
      {u"\\RPC Control\\x\\DVR", 15, false},        // the marker lies past the counted length
      {u"\\AppContainerNamedObjects", 25, false},   // no closing separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    const win::UNICODE_STRING name = Counted(c.name, c.counted);
    EXPECT_EQ(NeedsAppContainerAccess(&name), c.needs);
  }
  EXPECT_FALSE(NeedsAppContainerAccess(nullptr));
}

TEST(ConnectHook, InstallerFindsNoImportInTheBuiltInRuntime) {
  zyn::testing::CapturingTracer tracer;
  // Expects the unpatched state. Once a slot is patched the same call returns sOk, as the next
  // test shows, so a test that patches has to remove the hook again.
  EXPECT_EQ(InstallNtAlpcConnectPortExHook(&tracer), eUnspecified);
  EXPECT_TRUE(tracer.Contains("rmt\tRPC hook error: cannot find NtAlpcConnectPortEx import entry"));
  // Nothing was patched: the hook has no previous entry to call.
  EXPECT_EQ(HookedNtAlpcConnectPortEx(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
            static_cast<win::NTSTATUS>(0xC0000001u));
}

TEST(ConnectHook, PatchedSlotWidensOnlyMarkedNamesAndIsRemoved) {
  // Stands in for an import table entry. The hook writes to this local variable, so it must be
  // removed before the function returns.
  NtAlpcConnectPortExFn slot = &RecordingConnect;
  zyn::testing::CapturingTracer tracer;
  ASSERT_EQ(test_hooks::PatchSlot(&slot, &tracer), sOk);
  EXPECT_EQ(slot, &HookedNtAlpcConnectPortEx);
  // Patching twice must succeed without saving the hook as its own previous entry, or a call would
  // recurse into itself. The single recorded call per case and the slot's value after removal both
  // confirm that.
  ASSERT_EQ(test_hooks::PatchSlot(&slot, &tracer), sOk);
  EXPECT_TRUE(tracer.Contains("rmt\tNtAlpcConnectPortEx hook already installed"));
  EXPECT_EQ(InstallNtAlpcConnectPortExHook(&tracer), sOk);

  win::SecurityDescriptor own;
  ASSERT_EQ(win::ParseSddl("D:(A;;FR;;;SY)", &own), 0u);
  // Must stay alive through the loop, because the cases hold a raw pointer to these bytes.
  const std::vector<uint8_t> ownBytes = win::SelfRelativeBytes(own);

  const std::u16string plain = u"\\RPC Control\\ZYNRA#1:2";
  const std::u16string legacy = u"\\RPC Control\\DVR#1";
  struct Case {
    const std::u16string* name;
    const void* requirements;
    std::optional<std::string> expectedDacl;  // none: the caller's pointer unchanged
  };
  // A plain name leaves the descriptor argument alone, whether it is set or null. A marked name
  // with the caller's own descriptor gets that one entry plus the five grants, six in all; with a
  // null argument it gets just the five.
  const Case cases[] = {
      {&plain, ownBytes.data(), std::nullopt},
      {&plain, nullptr, std::nullopt},
      {&legacy, ownBytes.data(), "D:(A;;FR;;;SY)" + kAppContainerDacl.substr(2)},
      {&legacy, nullptr, kAppContainerDacl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name->begin(), c.name->end()));
    const win::UNICODE_STRING name = Counted(*c.name, c.name->size());
    win::OBJECT_ATTRIBUTES attributes{48, nullptr, &name, 0, nullptr, nullptr};
    // Clears the previous case's record, so the call count below belongs to this case alone.
    g_recorded = {};
    // Calls through the slot, as a patched import would be called, so the path is slot, hook, then
    // RecordingConnect. The 0 expected here is what comes back through the hook.
    EXPECT_EQ(
        slot(nullptr, &attributes, nullptr, nullptr, 0, c.requirements, nullptr, nullptr, nullptr, nullptr, nullptr),
        0);
    EXPECT_EQ(g_recorded.calls, 1);
    if (!c.expectedDacl) {
      // Compares the pointer and not the contents: an equal copy of the descriptor would fail here
      // too.
      EXPECT_EQ(g_recorded.pointer, c.requirements);
      continue;
    }
    // The merged descriptor is a new one, so it is checked by content, from the bytes the recorder
    // kept during the call.
    win::SecurityDescriptor passed;
    ASSERT_TRUE(win::MakeAbsoluteSD(g_recorded.descriptor.data(), static_cast<uint32_t>(g_recorded.descriptor.size()),
                                    &passed));
    EXPECT_EQ(passed.dacl.value_or(win::Acl{}), DaclOf(*c.expectedDacl));
  }

  // Removal has to restore the saved entry in the slot and also forget it: the direct call below
  // fails just as it does before any patching.
  RemoveNtAlpcConnectPortExHook();
  EXPECT_EQ(slot, &RecordingConnect);
  EXPECT_EQ(HookedNtAlpcConnectPortEx(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr),
            static_cast<win::NTSTATUS>(0xC0000001u));
}

// ---- the impersonation policy ----

// A child process that runs as this process's real user until killed.
class Child {
 public:
  Child() {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    // posix_spawnp returns an error number and leaves the pid unspecified on failure, so the pid
    // is set back to 0, which the destructor and the test take as no child.
    if (posix_spawnp(&m_pid, "sleep", nullptr, nullptr, argv, environ) != 0) m_pid = 0;
  }
  ~Child() {
    // The test for a positive pid matters, as kill with pid 0 would signal this process's whole
    // group. After the kill, waitpid reaps the child so that no zombie remains.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = 0;
};

class ImpersonationPolicy : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test body early, so neither a thread token nor an
  // overridden uid reaches the next test.
  void TearDown() override {
    win::RevertToSelf();
    win::test_hooks::SetProcessUid(std::nullopt);
    win::test_hooks::SetServiceUid(std::nullopt);
  }
};

TEST_F(ImpersonationPolicy, Table) {
  // The overrides change what this process reports about itself, while the child keeps the real
  // uid. With real uid 1000 the service uid is 1001 and the ordinary one 1002, so the child at
  // 1000 is no system process and is denied. With real uid 0 the child counts as LocalSystem and
  // is allowed.
  const uint32_t realUid = ::getuid();
  // A service uid that is not the real one: the child then runs as LocalSystem
  // (real uid 0) or as an ordinary user.
  const uint32_t serviceUid = realUid + 1;
  Child child;
  ASSERT_GT(child.pid(), 0);
  const result_t childVerdict = realUid == 0 ? sOk : eAccessDenied;

  enum class Self { kOrdinary, kLocalService, kLocalSystem, kUnreadable };
  struct Case {
    const char* name;
    Self self;
    uint64_t peer;  // 0: this process
    result_t expected;
    const char* line;
  };
  const uint64_t ownPid = static_cast<uint64_t>(::getpid());
  const uint64_t childPid = static_cast<uint64_t>(child.pid());
  // An ordinary process allows any peer without looking at it, even a pid that does not exist; a
  // system process has to identify the peer first. The row beyond 32 bits guards against
  // truncation: with own pid 500 the peer is 4294967796, whose low 32 bits are 500 again, a peer
  // that would be allowed. For the child row the expected line is the one that announces the
  // check, so it fits either verdict.
  const Case cases[] = {
      {"ordinary process, any peer", Self::kOrdinary, childPid, sOk,
       "rmt\tIsImpersonationAllowed: allow impersonation for everyone"},
      {"ordinary process, vanished peer", Self::kOrdinary, 0x7FFFFFF0, sOk,
       "rmt\tIsImpersonationAllowed: allow impersonation for everyone"},
      {"LocalService, peer runs as system", Self::kLocalService, ownPid, sOk,
       "rmt\tIsImpersonationAllowed: remote process runs as system too - allow impersonation"},
      {"LocalSystem, peer runs as system", Self::kLocalSystem, ownPid, sOk,
       "rmt\tIsImpersonationAllowed: remote process runs as system too - allow impersonation"},
      {"LocalService, child peer", Self::kLocalService, childPid, childVerdict,
       "rmt\tIsImpersonationAllowed: current process runs as system - check remote process"},
      {"LocalService, unknown peer", Self::kLocalService, 0x7FFFFFF0, eAccessDenied, "is disabled"},
      {"LocalService, pid beyond 32 bits", Self::kLocalService, (uint64_t{1} << 32) | ownPid, eAccessDenied,
       "is disabled"},
      {"own identity unreadable", Self::kUnreadable, ownPid, eAccessDenied, "is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops a thread token left by an earlier case before the uids for this one are set.
    win::RevertToSelf();
    win::test_hooks::SetServiceUid(serviceUid);
    switch (c.self) {
      case Self::kOrdinary:
        win::test_hooks::SetProcessUid(serviceUid + 1);
        break;
      case Self::kLocalService:
        win::test_hooks::SetProcessUid(serviceUid);
        break;
      case Self::kLocalSystem:
        win::test_hooks::SetProcessUid(0);
        break;
      case Self::kUnreadable: {
        // The same uid as in the LocalService case, where the own pid is allowed. The denial
        // therefore comes from the thread token alone.
        win::test_hooks::SetProcessUid(serviceUid);
        // A thread token whose user has no SID: who this thread is cannot be told.
        const win::HANDLE token =
            win::test_hooks::CreateToken(u"no-sid-user", win::test_hooks::TokenKind::kImpersonation,
                                         win::TOKEN_QUERY | win::TOKEN_IMPERSONATE | win::TOKEN_DUPLICATE);
        ASSERT_NE(token, nullptr);
        ASSERT_TRUE(win::ImpersonateLoggedOnUser(token));
        // The thread goes on impersonating after this handle is closed, so nothing has to be kept
        // until the check.
        win::CloseHandle(token);
        break;
      }
    }
    zyn::testing::CapturingTracer tracer;
    EXPECT_EQ(IsImpersonationAllowed(&tracer, c.peer, 7), c.expected);
    EXPECT_TRUE(tracer.Contains(c.line));
  }
}

// A process that is not a system one is reported as eUnspecified, not as a separate flag. The SID
// outputs are optional: the first call receives both, the second passes null for them.
TEST_F(ImpersonationPolicy, RunsAsSystem) {
  win::test_hooks::SetServiceUid(4242);
  win::test_hooks::SetProcessUid(4242);
  win::Sid system, service;
  EXPECT_EQ(DoesCurrentProcessRunAsSystem(nullptr, &system, &service), sOk);
  EXPECT_EQ(system, win::WellKnownSid(win::WinLocalSystemSid));
  EXPECT_EQ(service, win::WellKnownSid(win::WinLocalServiceSid));
  win::test_hooks::SetProcessUid(4243);
  EXPECT_EQ(DoesCurrentProcessRunAsSystem(nullptr, nullptr, nullptr), eUnspecified);
}

// With no call in progress there is no caller to compare with. An expected pid of 0 claims nothing
// and gives sFalse with a warning; a non-zero one is a claim that cannot be confirmed and is
// denied.
TEST(VerifyClientInsideCall, OutsideACallThePidIsUnknown) {
  zyn::testing::CapturingTracer tracer;
  EXPECT_EQ(VerifyRemoteClientIdentificationInsideCall(0, &tracer), sFalse);
  EXPECT_TRUE(tracer.Contains("warning, client PID cannot be verified"));
  EXPECT_EQ(VerifyRemoteClientIdentificationInsideCall(1234, &tracer), eAccessDenied);
  EXPECT_TRUE(tracer.Contains("non-zero client PID cannot be verified"));
}

// A server routine that verifies its caller against the u64 process id of
// the request and answers the u32 result.
void VerifyRoutine(win::RPC_MESSAGE* m) {
  // Stays 0, meaning no expected pid, when the request holds fewer than 8 bytes. The request has
  // to be read before I_RpcGetBuffer below, which puts the reply buffer in m->Buffer.
  uint64_t expected = 0;
  if (m->BufferLength >= 8) std::memcpy(&expected, m->Buffer, 8);
  const std::vector<uint8_t> reply =
      win::rpc_testing::U32(VerifyRemoteClientIdentificationInsideCall(expected, nullptr));
  // I_RpcGetBuffer sizes the reply buffer by BufferLength, so the length is set before the call
  // and the bytes are copied in after it.
  m->BufferLength = static_cast<uint32_t>(reply.size());
  if (win::I_RpcGetBuffer(m) != win::RPC_S_OK) win::RpcRaiseException(1784);
  std::memcpy(m->Buffer, reply.data(), reply.size());
}

win::RPC_DISPATCH_FUNCTION g_verifyRoutines[] = {&VerifyRoutine};
// One routine, so the client below reaches it as procedure 0.
win::RPC_DISPATCH_TABLE g_verifyTable = {1, g_verifyRoutines, 0};

// Describes the interface for both sides. The ids must be equal for a call to find its server, so
// both come from here; the server passes a dispatch table and the client passes null.
win::RPC_SERVER_INTERFACE VerifyInterface(win::RPC_DISPATCH_TABLE* table) {
  win::RPC_SERVER_INTERFACE i{};
  i.Length = sizeof i;
  i.InterfaceId = {{0x3c51a7e2, 0x64d0, 0x4b1f, {0x8e, 0x07, 0x2a, 0x91, 0xc4, 0x5d, 0x6b, 0x13}}, {1, 0}};
  i.TransferSyntax = {{0x8A885D04, 0x1CEB, 0x11C9, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}}, {2, 0}};
  i.DispatchTable = table;
  return i;
}

class VerifyClientInCall : public zyn::testing::RuntimeRootTest {
 protected:
  // Stops listening, then unregisters all interfaces and waits for running calls, before the base
  // fixture takes down its own state.
  void TearDown() override {
    win::RpcMgmtStopServerListening(nullptr);
    win::RpcServerUnregisterIf(nullptr, nullptr, 1);
    zyn::testing::RuntimeRootTest::TearDown();
  }
};

TEST_F(VerifyClientInCall, ThePidOfTheCallMustBeTheExpectedOne) {
  // Static, because the registration lasts until TearDown, when locals of the test body are
  // already gone.
  static const win::RPC_SERVER_INTERFACE server = VerifyInterface(&g_verifyTable);
  static const win::RPC_CLIENT_INTERFACE client = VerifyInterface(nullptr);
  ASSERT_EQ(win::RpcServerRegisterIfEx(&server, nullptr, nullptr,
                                       win::RPC_IF_AUTOLISTEN | win::RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH,
                                       win::RPC_C_LISTEN_MAX_CALLS_DEFAULT, nullptr),
            win::RPC_S_OK);
  // No endpoint is named here, so the runtime chooses one, and LastEndpoint supplies it for the
  // binding string.
  ASSERT_EQ(win::RpcServerUseProtseqA("ncalrpc", 10, nullptr), win::RPC_S_OK);
  char* text = nullptr;
  ASSERT_EQ(win::RpcStringBindingComposeA(nullptr, "ncalrpc", nullptr, win::rpc_testing::LastEndpoint().c_str(),
                                          nullptr, &text),
            win::RPC_S_OK);
  win::RPC_BINDING_HANDLE binding = nullptr;
  ASSERT_EQ(win::RpcBindingFromStringBindingA(text, &binding), win::RPC_S_OK);
  win::RpcStringFreeA(&text);

  struct Case {
    const char* name;
    uint64_t expected;
    result_t result;
  };
  // Client and server share this process, so the true caller is getpid(). Expecting 0 is denied
  // here although it gives sFalse outside a call: inside one the caller is known, and 0 does not
  // match it.
  const Case cases[] = {
      {"the caller", static_cast<uint64_t>(::getpid()), sOk},
      {"another process", static_cast<uint64_t>(::getpid()) + 1, eAccessDenied},
      {"none expected, the caller known", 0, eAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> request(8), reply;
    std::memcpy(request.data(), &c.expected, 8);
    ASSERT_EQ(win::rpc_testing::Call(binding, 0, request, &reply, client), win::RPC_S_OK);
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(static_cast<result_t>(win::rpc_testing::ReadU32(reply)), c.result);
  }
  win::RpcBindingFree(&binding);
}

// ---- connection requests ----

std::vector<uint8_t> RequestBytes(uint16_t version, CallType type, uint64_t sessionId, bool stamp) {
  // The integrity field starts at 0 and is filled last, from the finished fields. The rows with a
  // wrong type or session are stamped too, so a missing stamp is not what gets them refused.
  // Without a stamp the 0 stays in place.
  TransportMessageRequestHeader h{{version, static_cast<uint16_t>(type), sessionId, 0}, 9, 0};
  if (stamp) SetMessageIntegrityCode(AnySession, 0, h.common);
  uint8_t bytes[kRequestHeaderSize];
  StoreHeader(h, bytes);
  return {bytes, bytes + sizeof bytes};
}

// A connection request laid out byte by byte, its integrity code computed
// here: FNV-1a 64 over the header's sessionId (8 bytes) and callType (2
// bytes), the key being AnySession with salt 0.
std::vector<uint8_t> HandMadeRequest() {
  // Little-endian fields: bytes 0-1 are version 0x0100, 2-3 the call type 1, 4-11 the session id.
  // The code follows as bytes 12-19 and the two call ids as 20-27, 28 bytes in all.
  std::vector<uint8_t> b = {0x00, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t code = 0xcbf29ce484222325ull;
  for (size_t i = 4; i < 12; ++i) code = (code ^ b[i]) * 0x100000001b3ull;
  // The call type is hashed after the session id although it comes first in the header. FNV-1a
  // depends on the order of its input, so swapping these two steps would give another code.
  for (uint8_t byte : {uint8_t{0x01}, uint8_t{0x00}}) code = (code ^ byte) * 0x100000001b3ull;
  // Appends the code low byte first: i = 0 writes its lowest 8 bits as byte 12, i = 7 its highest
  // as byte 19.
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(code >> (8 * i)));
  for (uint8_t byte : {9, 0, 0, 0, 0, 0, 0, 0}) b.push_back(byte);  // callId 9, parentCallId 0
  return b;
}

TEST(ConnectionRequest, HeaderChecksInOrder) {
  const std::vector<uint8_t> good = RequestBytes(kProtocolVersion, CallType::ServiceRequest, AnySession, true);
  // Ties the library's stamping and byte layout to the independent computation; without this, an
  // error shared by stamping and checking would go unnoticed.
  EXPECT_EQ(good, HandMadeRequest());
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> bytes;
    result_t expected;
  };
  // The two short inputs fail at different places: 19 bytes is one less than the 20 up to the end
  // of the integrity code, while 24 holds all of that with a valid code but cuts into the call
  // ids. Version 0x0107 passes and 0x0200 does not, so a different low byte is tolerated and a
  // different high byte is not.
  const Case cases[] = {
      {"valid", good, sOk},
      {"hand-made", HandMadeRequest(), sOk},
      {"minor version", RequestBytes(0x0107, CallType::ServiceRequest, AnySession, true), sOk},
      {"absent", std::nullopt, eInvalidType},
      {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19), eInvalidSize},
      {"version 2", RequestBytes(0x0200, CallType::ServiceRequest, AnySession, true), eInvalidVersion},
      {"a ZynCall", RequestBytes(kProtocolVersion, CallType::ZynCall, AnySession, true), eInvalidType},
      {"a session id", RequestBytes(kProtocolVersion, CallType::ServiceRequest, 5, true), eInvalidType},
      {"24 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 24), eInvalidSize},
      {"unstamped", RequestBytes(kProtocolVersion, CallType::ServiceRequest, AnySession, false), eInvalidSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportMessageRequestHeader out{};
    // An empty optional means that no request came at all, which gives eInvalidType, whereas a
    // request that is too short gives eInvalidSize.
    std::optional<range_t<const uint8_t>> in;
    if (c.bytes) in = range_t<const uint8_t>(c.bytes->data(), c.bytes->data() + c.bytes->size());
    EXPECT_EQ(CheckConnectionRequestHeader(in, &out, nullptr), c.expected);
    if (c.expected == sOk) {
      // Shows that an accepted header is also handed out, with the call id from the end of the
      // request.
      EXPECT_EQ(out.callId, 9u);
    }
  }
}

TEST(ConnectionRequest, AnnouncedPidMustBeTheSender) {
  zyn::testing::CapturingTracer tracer;
  EXPECT_EQ(CheckAnnouncedPid(100, 100, &tracer), sOk);
  EXPECT_EQ(CheckAnnouncedPid(100, 200, &tracer), eAccessDenied);
  // The trace line gives the two pids in argument order, so swapped arguments would show up here.
  EXPECT_TRUE(tracer.Contains("session PID and message PID aren't equal: 100 <> 200"));
}

}  // namespace
}  // namespace zyn::transport::alpc
