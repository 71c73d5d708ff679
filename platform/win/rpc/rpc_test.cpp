#include "platform/win/rpc/rpc.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/core/runtime_root.h"
#include "platform/win/module/module.h"
#include "platform/win/rpc/internal/socket_io.h"
#include "platform/win/rpc/testing/echo_interface.h"
#include "platform/win/rpc/wire.h"
#include "platform/win/security/sid.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/thread.h"
#include "testing/peer/peer_process.h"
#include "testing/runtime_root_fixture.h"

namespace win {
namespace {

using rpc_testing::Call;
using rpc_testing::U32;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// Waits for the peer to end; its exit code.
uint32_t WaitEnd(zyn::testing::PeerProcess& peer) {
  uint32_t code = 0;
  EXPECT_EQ(peer.child().Wait(20000, &code), WAIT_OBJECT_0);
  return code;
}

// A binding owned by the test.
class Binding {
 public:
  explicit Binding(const std::string& text) { m_status = RpcBindingFromStringBindingA(text.c_str(), &h_); }
  ~Binding() {
    if (h_ != nullptr) RpcBindingFree(&h_);
  }
  RPC_BINDING_HANDLE get() const { return h_; }
  RPC_STATUS status() const { return m_status; }

 private:
  RPC_BINDING_HANDLE h_ = nullptr;
  RPC_STATUS m_status = RPC_S_OK;
};

class RpcTest : public zyn::testing::RuntimeRootTest {
 protected:
  void TearDown() override {
    RpcMgmtStopServerListening(nullptr);
    RpcServerUnregisterIf(nullptr, nullptr, 1);
    RpcMgmtSetCancelTimeout(-1);
    zyn::testing::RuntimeRootTest::TearDown();
  }

  // Serves the echo interface in this process on a new dynamic endpoint;
  // returns its string binding.
  std::string ServeHere(const char* protseq = "ncalrpc") {
    const RPC_STATUS r = rpc_testing::RegisterEcho();
    EXPECT_TRUE(r == RPC_S_OK || r == RPC_S_ALREADY_REGISTERED) << r;
    EXPECT_EQ(RpcServerUseProtseqA(protseq, 1234, nullptr), RPC_S_OK);
    return StringBinding(protseq, rpc_testing::LastEndpoint());
  }

  // Starts a peer serving the echo interface; returns its string binding.
  std::string ServeInPeer(zyn::testing::PeerProcess& peer, const char* protseq = "ncalrpc",
                          const std::string& endpoint = "-") {
    EXPECT_TRUE(peer.Start());
    const std::string reply = peer.Call(std::string("rpc-serve ") + protseq + " " + endpoint);
    EXPECT_EQ(reply.rfind("ok ", 0), 0u) << reply;
    return StringBinding(protseq, reply.substr(3));
  }

  static std::string StringBinding(const std::string& protseq, const std::string& endpoint) {
    char* text = nullptr;
    EXPECT_EQ(RpcStringBindingComposeA(nullptr, protseq.c_str(), protseq == "ncalrpc" ? nullptr : "127.0.0.1",
                                       endpoint.c_str(), nullptr, &text),
              RPC_S_OK);
    std::string out = text != nullptr ? text : "";
    RpcStringFreeA(&text);
    return out;
  }
};

// ---------------------------------------------------------------------------
// String bindings.

TEST(RpcStringBinding, ComposeParseTable) {
  struct Case {
    const char *object, *protseq, *address, *endpoint, *options, *text;
  } cases[] = {
      {nullptr, "ncalrpc", nullptr, "DVRNameService:12", nullptr, "ncalrpc:[DVRNameService\\:12]"},
      {nullptr, "ncacn_ip_tcp", "127.0.0.1", "4242", nullptr, "ncacn_ip_tcp:127.0.0.1[4242]"},
      {"6e2a41c5-1b7d-4f0e-9a31-5c0d7e44128b", "ncalrpc", nullptr, "a[b]", "opt=1",
       "6e2a41c5-1b7d-4f0e-9a31-5c0d7e44128b@ncalrpc:[a\\[b\\],opt=1]"},
      {nullptr, "ncalrpc", nullptr, nullptr, nullptr, "ncalrpc:"},
      {nullptr, "ncalrpc", nullptr, "back\\slash,@", nullptr, "ncalrpc:[back\\\\slash\\,\\@]"},
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    ASSERT_EQ(RpcStringBindingComposeA(c.object, c.protseq, c.address, c.endpoint, c.options, &text), RPC_S_OK);
    EXPECT_STREQ(text, c.text);
    char *object = nullptr, *protseq = nullptr, *address = nullptr, *endpoint = nullptr, *options = nullptr;
    ASSERT_EQ(RpcStringBindingParseA(text, &object, &protseq, &address, &endpoint, &options), RPC_S_OK) << c.text;
    EXPECT_STREQ(object, c.object ? c.object : "");
    EXPECT_STREQ(protseq, c.protseq);
    EXPECT_STREQ(address, c.address ? c.address : "");
    EXPECT_STREQ(endpoint, c.endpoint ? c.endpoint : "");
    EXPECT_STREQ(options, c.options ? c.options : "");
    for (char** p : {&text, &object, &protseq, &address, &endpoint, &options}) RpcStringFreeA(p);
  }
}

TEST(RpcStringBinding, Refused) {
  for (const char* bad : {"", "ncalrpc", "nonsense@ncalrpc:[x]", "ncalrpc:[open", "ncalrpc:[x]tail", ":[x]"}) {
    char* p = nullptr;
    EXPECT_EQ(RpcStringBindingParseA(bad, &p, nullptr, nullptr, nullptr, nullptr), RPC_S_INVALID_STRING_BINDING) << bad;
  }
  struct Case {
    const char* text;
    RPC_STATUS status;
  } cases[] = {
      {"ncacn_ip_tcp:10.0.0.1[80]", RPC_S_INVALID_NET_ADDR},
      {"ncacn_ip_tcp:example.org[80]", RPC_S_INVALID_NET_ADDR},
      {"ncalrpc:otherhost[x]", RPC_S_INVALID_NET_ADDR},
      {"ncacn_ip_tcp:127.0.0.1[http]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {"ncacn_ip_tcp:127.0.0.1[70000]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {"ncalrpc:", RPC_S_INVALID_ENDPOINT_FORMAT},
      {"ncacn_np:[\\pipe\\x]", RPC_S_PROTSEQ_NOT_SUPPORTED},
      {"ncacn_ip_tcp:localhost[135]", RPC_S_OK},
  };
  for (const Case& c : cases) {
    Binding b(c.text);
    EXPECT_EQ(b.status(), c.status) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Statuses of the runtime and raised ones.

TEST_F(RpcTest, ErrorTable) {
  const std::string here = ServeHere();
  Binding b(here);
  ASSERT_EQ(b.status(), RPC_S_OK);
  EXPECT_EQ(rpc_testing::RegisterEcho(), RPC_S_ALREADY_REGISTERED);  // 1711

  RPC_CLIENT_INTERFACE unknown = rpc_testing::EchoClientInterface();
  unknown.InterfaceId.SyntaxVersion.MinorVersion = 9;
  EXPECT_EQ(Call(b.get(), 0, U32(1), nullptr, unknown), RPC_S_UNKNOWN_IF);   // 1717
  EXPECT_EQ(Call(b.get(), 8, U32(1), nullptr), RPC_S_PROCNUM_OUT_OF_RANGE);  // 1745
  EXPECT_EQ(Call(b.get(), 1, U32(0x80010110), nullptr), 0x80010110u);        // raised
  EXPECT_EQ(Call(b.get(), 1, U32(1761), nullptr), 1761u);
  std::vector<uint8_t> stray(20, 0);
  stray[7] = 1;
  EXPECT_EQ(Call(b.get(), 5, stray, nullptr), RPC_X_SS_CONTEXT_MISMATCH);  // no such context

  RPC_BINDING_HANDLE slow = nullptr;
  ASSERT_EQ(RpcBindingCopy(b.get(), &slow), RPC_S_OK);
  ASSERT_EQ(RpcBindingSetOption(slow, RPC_C_OPT_CALL_TIMEOUT, 100), RPC_S_OK);
  EXPECT_EQ(Call(slow, 2, U32(600), nullptr), RPC_E_TIMEOUT);
  RpcBindingFree(&slow);

  Binding nobody(StringBinding("ncalrpc", "nobody-serves-this"));
  EXPECT_EQ(Call(nobody.get(), 0, U32(1), nullptr), RPC_S_SERVER_UNAVAILABLE);  // 1722
  RPC_MESSAGE m{};
  m.Handle = reinterpret_cast<RPC_BINDING_HANDLE>(0x1234);
  EXPECT_EQ(I_RpcGetBuffer(&m), RPC_S_INVALID_BINDING);
  uint32_t pid = 0;
  EXPECT_EQ(I_RpcBindingInqLocalClientPID(nullptr, &pid), RPC_S_NO_CALL_ACTIVE);
  EXPECT_EQ(RpcImpersonateClient(nullptr), RPC_S_NO_CALL_ACTIVE);
  EXPECT_EQ(RpcServerUnregisterIf(&unknown, nullptr, 0), RPC_S_UNKNOWN_IF);
}

TEST_F(RpcTest, CancelledCallGets1818) {
  const std::string here = ServeHere();
  std::atomic<RPC_STATUS> status{RPC_S_OK};
  std::atomic<bool> started{false};
  HANDLE self = nullptr;
  std::thread caller([&] {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, false,
                    DUPLICATE_SAME_ACCESS);
    RpcMgmtSetCancelTimeout(0);
    Binding b(here);
    started = true;
    status = Call(b.get(), 2, U32(2500), nullptr);
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancel until the call has ended: a cancel before the call began is not kept.
  for (int i = 0; i < 2000 && status == RPC_S_OK; ++i) {
    EXPECT_EQ(RpcCancelThread(self), RPC_S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (status != RPC_S_OK) break;
  }
  caller.join();
  EXPECT_EQ(status.load(), RPC_S_CALL_CANCELLED);
  CloseHandle(self);
  EXPECT_EQ(RpcCancelThread(nullptr), RPC_S_INVALID_ARG);
}

TEST_F(RpcTest, ExtendedErrorRecords) {
  Binding nobody(StringBinding("ncalrpc", "nobody-serves-this"));
  ASSERT_EQ(Call(nobody.get(), 0, {}, nullptr), RPC_S_SERVER_UNAVAILABLE);
  RPC_ERROR_ENUM_HANDLE e{};
  ASSERT_EQ(RpcErrorStartEnumeration(&e), RPC_S_OK);
  RPC_EXTENDED_ERROR_INFO r{};
  ASSERT_EQ(RpcErrorGetNextRecord(&e, 0, &r), RPC_S_OK);
  EXPECT_EQ(r.Status, RPC_S_SERVER_UNAVAILABLE);
  EXPECT_EQ(r.ProcessID, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(RpcErrorGetNextRecord(&e, 0, &r), RPC_S_ENTRY_NOT_FOUND);
  EXPECT_EQ(RpcErrorEndEnumeration(&e), RPC_S_OK);

  // A fault of the server's runtime comes with the server's record first.
  zyn::testing::PeerProcess peer;
  Binding b(ServeInPeer(peer));
  ASSERT_EQ(Call(b.get(), 9, {}, nullptr), RPC_S_PROCNUM_OUT_OF_RANGE);
  ASSERT_EQ(RpcErrorStartEnumeration(&e), RPC_S_OK);
  ASSERT_EQ(RpcErrorGetNextRecord(&e, 0, &r), RPC_S_OK);
  EXPECT_EQ(r.ProcessID, peer.pid());
  EXPECT_EQ(r.Status, RPC_S_PROCNUM_OUT_OF_RANGE);
  ASSERT_EQ(RpcErrorGetNextRecord(&e, 0, &r), RPC_S_OK);
  EXPECT_EQ(r.ProcessID, static_cast<uint32_t>(::getpid()));
  RpcErrorEndEnumeration(&e);

  // A successful call leaves none; a raised status none either.
  ASSERT_EQ(Call(b.get(), 0, {}, nullptr), RPC_S_OK);
  EXPECT_EQ(RpcErrorStartEnumeration(&e), RPC_S_ENTRY_NOT_FOUND);
  ASSERT_EQ(Call(b.get(), 1, U32(5), nullptr), 5u);
  EXPECT_EQ(RpcErrorStartEnumeration(&e), RPC_S_ENTRY_NOT_FOUND);
}

TEST_F(RpcTest, MaxCallsHonoured) {
  ASSERT_EQ(rpc_testing::RegisterEcho(1), RPC_S_OK);
  ASSERT_EQ(RpcServerUseProtseqA("ncalrpc", 1234, nullptr), RPC_S_OK);
  const std::string here = StringBinding("ncalrpc", rpc_testing::LastEndpoint());
  std::atomic<bool> done{false};
  std::thread busy([&] {
    Binding b(here);
    // The short calls below may hold the one slot when this call arrives;
    // it is tried again until it is the call that holds it.
    RPC_STATUS s;
    while ((s = Call(b.get(), 2, U32(1500), nullptr)) == RPC_S_SERVER_TOO_BUSY) {
    }
    EXPECT_EQ(s, RPC_S_OK);
    done = true;
  });
  Binding b(here);
  bool refused = false;
  while (!done && !refused) {
    const RPC_STATUS s = Call(b.get(), 0, U32(1), nullptr);
    refused = s == RPC_S_SERVER_TOO_BUSY;
    if (!refused) {
      EXPECT_EQ(s, RPC_S_OK);
    }
  }
  busy.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(Call(b.get(), 0, U32(1), nullptr), RPC_S_OK);
}

// A connection that served an interface keeps no stale view of it: once the
// interface is unregistered the same connection refuses it (1717), and
// registered again it serves it again.
TEST_F(RpcTest, UnregisteringEndsAnInterfaceOnConnectionsThatUsedIt) {
  Binding b(ServeHere());
  ASSERT_EQ(Call(b.get(), 0, U32(1), nullptr), RPC_S_OK);
  ASSERT_EQ(RpcServerUnregisterIf(&rpc_testing::EchoInterface(), nullptr, 0), RPC_S_OK);
  EXPECT_EQ(Call(b.get(), 0, U32(1), nullptr), RPC_S_UNKNOWN_IF);
  ASSERT_EQ(rpc_testing::RegisterEcho(), RPC_S_OK);
  EXPECT_EQ(Call(b.get(), 0, U32(1), nullptr), RPC_S_OK);
}

// A call that runs when the server stops listening, or when its interface
// is unregistered with a wait, ends with its reply; the stop or the
// unregistration returns only after it ended.
TEST_F(RpcTest, ARunningCallOutlivesAStopAndAWaitingUnregistration) {
  struct Case {
    const char* name;
    RPC_STATUS (*end)();
  };
  const Case cases[] = {
      {"stop listening", [] { return RpcMgmtStopServerListening(nullptr); }},
      {"unregister and wait", [] { return RpcServerUnregisterIf(&rpc_testing::EchoInterface(), nullptr, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Binding b(ServeHere());
    RPC_STATUS status = RPC_S_INTERNAL_ERROR;
    std::thread call([&] { status = Call(b.get(), 2, U32(300), nullptr); });
    for (int i = 0; i < 20000 && rpc_testing::SleepingCalls() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(rpc_testing::SleepingCalls(), 1u);
    EXPECT_EQ(c.end(), RPC_S_OK);
    EXPECT_EQ(rpc_testing::SleepingCalls(), 0u);
    call.join();
    EXPECT_EQ(status, RPC_S_OK);
  }
}

TEST_F(RpcTest, NamedEndpointsAndDuplicates) {
  ASSERT_EQ(rpc_testing::RegisterEcho(), RPC_S_OK);
  ASSERT_EQ(RpcServerUseProtseqEpA("ncalrpc", 1234, "ZYNRUniversal#00000000DEADBEEF:1", nullptr), RPC_S_OK);
  EXPECT_EQ(RpcServerUseProtseqEpA("ncalrpc", 1234, "ZYNRUniversal#00000000DEADBEEF:1", nullptr),
            RPC_S_DUPLICATE_ENDPOINT);
  EXPECT_EQ(RpcServerUseProtseqEpA("ncalrpc", 1234, "", nullptr), RPC_S_INVALID_ENDPOINT_FORMAT);
  EXPECT_EQ(RpcServerUseProtseqEpA("ncacn_np", 1234, "x", nullptr), RPC_S_PROTSEQ_NOT_SUPPORTED);
  RPC_BINDING_VECTOR* v = nullptr;
  ASSERT_EQ(RpcServerInqBindings(&v), RPC_S_OK);
  ASSERT_EQ(v->Count, 1u);
  char* text = nullptr;
  ASSERT_EQ(RpcBindingToStringBindingA(v->BindingH[0], &text), RPC_S_OK);
  EXPECT_STREQ(text, "ncalrpc:[ZYNRUniversal#00000000DEADBEEF\\:1]");
  EXPECT_EQ(Call(v->BindingH[0], 0, U32(9), nullptr), RPC_S_OK);
  RpcStringFreeA(&text);
  RpcBindingVectorFree(&v);

  // Another live process serving a name holds it; once it has died the name
  // is free again.
  zyn::testing::PeerProcess peer;
  ServeInPeer(peer, "ncalrpc", "held-by-peer");
  EXPECT_EQ(RpcServerUseProtseqEpA("ncalrpc", 1234, "held-by-peer", nullptr), RPC_S_DUPLICATE_ENDPOINT);
  peer.child().Terminate();
  WaitEnd(peer);
  EXPECT_EQ(RpcServerUseProtseqEpA("ncalrpc", 1234, "held-by-peer", nullptr), RPC_S_OK);
  Binding b(StringBinding("ncalrpc", "held-by-peer"));
  EXPECT_EQ(Call(b.get(), 0, U32(9), nullptr), RPC_S_OK);
}

// Replies of one connection reuse an earlier reply's block: each reply has
// its own length and bytes, whichever order the sizes come in.
TEST_F(RpcTest, RepliesOfOneConnectionInAnyOrderOfSizes) {
  Binding b(ServeHere());
  ASSERT_EQ(b.status(), RPC_S_OK);
  for (size_t size : {size_t{100000}, size_t{10}, size_t{70000}, size_t{0}, size_t{1} << 20, size_t{3},
                      (size_t{1} << 20) + 1, size_t{5}}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> request = Bytes(size, static_cast<uint8_t>(size * 3));
    std::vector<uint8_t> reply;
    ASSERT_EQ(Call(b.get(), 0, request, &reply), RPC_S_OK);
    EXPECT_EQ(reply, request);
  }
}

// A stop ends the connection threads waiting for a request and closes their
// connections; a binding's next call finds its idle connection closed and
// connects again (the server unavailable while nothing serves the name).
TEST_F(RpcTest, AStopClosesIdleConnectionsAndTheNextCallConnectsAgain) {
  ASSERT_EQ(rpc_testing::RegisterEcho(), RPC_S_OK);
  Binding b(StringBinding("ncalrpc", "restarted"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(RpcServerUseProtseqEpA("ncalrpc", 1234, "restarted", nullptr), RPC_S_OK);
    std::vector<uint8_t> reply;
    ASSERT_EQ(Call(b.get(), 0, U32(40 + round), &reply), RPC_S_OK);
    EXPECT_EQ(reply, U32(40 + round));
    ASSERT_EQ(Call(b.get(), 0, U32(50 + round), &reply), RPC_S_OK) << "on the idle connection";
    ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    EXPECT_EQ(Call(b.get(), 0, U32(1), nullptr), RPC_S_SERVER_UNAVAILABLE);
  }
}

// ---------------------------------------------------------------------------
// Two processes.

TEST_F(RpcTest, CallsIntoPeer) {
  zyn::testing::PeerProcess peer;
  Binding b(ServeInPeer(peer));
  ASSERT_EQ(b.status(), RPC_S_OK);
  for (size_t size : {size_t{0}, size_t{64}, size_t{4096}, size_t{1} << 20}) {
    const std::vector<uint8_t> request = Bytes(size, static_cast<uint8_t>(size));
    std::vector<uint8_t> reply;
    ASSERT_EQ(Call(b.get(), 0, request, &reply), RPC_S_OK) << size;
    EXPECT_EQ(reply, request) << size;
  }
  EXPECT_EQ(Call(b.get(), 1, U32(0x8001FFFF), nullptr), 0x8001FFFFu);
  std::vector<uint8_t> caller;
  ASSERT_EQ(Call(b.get(), 3, {}, &caller), RPC_S_OK);
  EXPECT_EQ(rpc_testing::ReadU32(caller, 0), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(rpc_testing::ReadU32(caller, 4), RPC_C_IMP_LEVEL_IMPERSONATE);
  EXPECT_EQ(rpc_testing::ReadU32(caller, 8), RPC_PROTSEQ_LRPC);

  // Quality of service travels with the next connection.
  RPC_BINDING_HANDLE identify = nullptr;
  ASSERT_EQ(RpcBindingCopy(b.get(), &identify), RPC_S_OK);
  const RPC_SECURITY_QOS qos{1, 0, RPC_C_QOS_IDENTITY_STATIC, RPC_C_IMP_LEVEL_IDENTIFY};
  ASSERT_EQ(
      RpcBindingSetAuthInfoExW(identify, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_AUTHN_DEFAULT, nullptr, 0, &qos),
      RPC_S_OK);
  ASSERT_EQ(Call(identify, 3, {}, &caller), RPC_S_OK);
  EXPECT_EQ(rpc_testing::ReadU32(caller, 4), RPC_C_IMP_LEVEL_IDENTIFY);
  RpcBindingFree(&identify);

  // The peer impersonates this process's user.
  std::vector<uint8_t> who;
  ASSERT_EQ(Call(b.get(), 7, {}, &who), RPC_S_OK);
  EXPECT_EQ(std::string(who.begin(), who.end()), SidForUid(static_cast<uint32_t>(::geteuid())).ToString());

  // And the peer calls back into this process.
  const std::string here = ServeHere();
  EXPECT_EQ(peer.Call("rpc-call " + here + " 0 " + zyn::testing::ToHex({1, 2, 3})), "ok 0 010203");
  EXPECT_EQ(peer.Call("rpc-call " + here + " 1 " + zyn::testing::ToHex(U32(1818))), "ok 1818 -");
}

TEST_F(RpcTest, TcpLoopback) {
  zyn::testing::PeerProcess peer;
  const std::string text = ServeInPeer(peer, "ncacn_ip_tcp");
  Binding b(text);
  ASSERT_EQ(b.status(), RPC_S_OK) << text;
  const std::vector<uint8_t> request = Bytes(100000, 3);
  std::vector<uint8_t> reply;
  ASSERT_EQ(Call(b.get(), 0, request, &reply), RPC_S_OK);
  EXPECT_EQ(reply, request);
  ASSERT_EQ(Call(b.get(), 3, {}, &reply), RPC_S_OK);
  EXPECT_EQ(rpc_testing::ReadU32(reply, 0), 0u);  // no process id over TCP
  EXPECT_EQ(rpc_testing::ReadU32(reply, 8), RPC_PROTSEQ_TCP);
  EXPECT_EQ(Call(b.get(), 7, {}, &reply), RPC_S_CANNOT_SUPPORT);  // no impersonation over TCP
}

// The runtime as the built-in module "Rpcrt4.dll", with the newer
// registration export that a test can hide.
TEST(RpcModule, Rpcrt4ExportsAndTheHiddenRegisterIf3) {
  const HMODULE rpcrt4 = GetModuleHandleW(u"Rpcrt4.dll");
  ASSERT_NE(rpcrt4, nullptr);
  EXPECT_EQ(GetProcAddress(rpcrt4, "RpcServerRegisterIf3"), reinterpret_cast<FARPROC>(&RpcServerRegisterIf3));
  EXPECT_EQ(GetProcAddress(rpcrt4, "RpcServerRegisterIfEx"), reinterpret_cast<FARPROC>(&RpcServerRegisterIfEx));
  TEST_SetRpcServerRegisterIf3Exported(false);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(rpcrt4, "RpcServerRegisterIf3"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(GetProcAddress(rpcrt4, "RpcServerRegisterIfEx"), nullptr);
  TEST_SetRpcServerRegisterIf3Exported(true);
  EXPECT_NE(GetProcAddress(rpcrt4, "RpcServerRegisterIf3"), nullptr);
}

TEST_F(RpcTest, CancelAndTimeOutAcrossProcesses) {
  zyn::testing::PeerProcess peer;
  const std::string text = ServeInPeer(peer);
  {
    Binding b(text);
    ASSERT_EQ(RpcBindingSetOption(b.get(), RPC_C_OPT_CALL_TIMEOUT, 150), RPC_S_OK);
    EXPECT_EQ(Call(b.get(), 2, U32(5000), nullptr), RPC_E_TIMEOUT);
    // The association stays usable for the next call.
    EXPECT_EQ(Call(b.get(), 0, U32(1), nullptr), RPC_S_OK);
  }
  std::atomic<RPC_STATUS> status{RPC_S_OK};
  std::atomic<bool> started{false}, done{false};
  HANDLE thread = nullptr;
  std::thread caller([&] {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, false,
                    DUPLICATE_SAME_ACCESS);
    RpcMgmtSetCancelTimeout(1);  // a second for the server to answer after the cancel
    Binding b(text);
    started = true;
    status = Call(b.get(), 2, U32(20000), nullptr);
    done = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (!done) {
    RpcCancelThread(thread);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  caller.join();
  EXPECT_EQ(status.load(), RPC_S_CALL_CANCELLED);
  CloseHandle(thread);
}

TEST_F(RpcTest, ServerDyingMidCallFailsTheCall) {
  zyn::testing::PeerProcess peer;
  Binding b(ServeInPeer(peer));
  ASSERT_EQ(Call(b.get(), 0, U32(1), nullptr), RPC_S_OK);
  EXPECT_EQ(Call(b.get(), 6, {}, nullptr), RPC_S_CALL_FAILED);
  EXPECT_EQ(WaitEnd(peer), 7u);
  EXPECT_EQ(Call(b.get(), 0, U32(1), nullptr), RPC_S_SERVER_UNAVAILABLE);
}

TEST_F(RpcTest, ContextRunsDownWhenClientIsKilled) {
  const std::string here = ServeHere();
  const uint32_t before = rpc_testing::RundownCount();
  {
    // Closed in order: no rundown, also not when the client ends afterwards.
    zyn::testing::PeerProcess peer;
    ASSERT_TRUE(peer.Start());
    ASSERT_EQ(peer.Call("rpc-open " + here + " 5"), "ok 0");
    ASSERT_EQ(peer.Call("rpc-close"), "ok 0");
    peer.Send("exit 0");
    WaitEnd(peer);
  }
  zyn::testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_EQ(peer.Call("rpc-open " + here + " 77"), "ok 0");
  ::kill(static_cast<pid_t>(peer.pid()), SIGKILL);
  WaitEnd(peer);
  ASSERT_TRUE(rpc_testing::WaitForRundowns(before + 1, 20000));
  EXPECT_EQ(rpc_testing::LastRundownValue(), 77u);
  EXPECT_EQ(rpc_testing::RundownCount(), before + 1);
}

TEST_F(RpcTest, NoRundownOnServerShutdown) {
  const std::string here = ServeHere();
  const uint32_t before = rpc_testing::RundownCount();
  zyn::testing::PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_EQ(peer.Call("rpc-open " + here + " 12"), "ok 0");
  ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
  peer.child().Terminate();
  WaitEnd(peer);
  EXPECT_FALSE(rpc_testing::WaitForRundowns(before + 1, 200));
}

TEST_F(RpcTest, ManyConcurrentClients) {
  zyn::testing::PeerProcess peer;
  const std::string text = ServeInPeer(peer);
  constexpr int kThreads = 64;
  constexpr int kCalls = 1000;
  std::atomic<int> mismatched{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Binding b(text);
      for (int i = 0; i < kCalls; ++i) {
        std::vector<uint8_t> request = U32(static_cast<uint32_t>(t * kCalls + i));
        request.resize(16 + (i % 48), static_cast<uint8_t>(t));
        std::vector<uint8_t> reply;
        if (Call(b.get(), 0, request, &reply) != RPC_S_OK) {
          ++failed;
        } else if (reply != request) {
          ++mismatched;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(mismatched.load(), 0);
}

// ---------------------------------------------------------------------------
// Hostile connections.

std::string LrpcFolder() { return RuntimeRoot() + "/rpc/lrpc"; }

// A raw stream connection to an endpoint this process (or a peer sharing
// the runtime root) serves: a TCP port, or the only "ncalrpc" socket of the
// folder. -1 when it cannot be made.
int RawConnect(const std::string& protseq, const std::string& endpoint) {
  if (protseq == "ncacn_ip_tcp") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(std::stoul(endpoint)));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0) return fd;
    ::close(fd);
    return -1;
  }
  for (const auto& entry : std::filesystem::directory_iterator(LrpcFolder())) {
    if (entry.path().extension() != ".sock") continue;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = entry.path().string();
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
  }
  return -1;
}

bool SendBytes(int fd, const std::vector<uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::vector<uint8_t> Header(rpc_wire::FrameType type, uint32_t call_id, uint32_t length) {
  const auto h = rpc_wire::EncodeHeader({type, call_id, length});
  return std::vector<uint8_t>(h.begin(), h.end());
}

// Sends a bind and reads the server's bind ack: true once the server has
// taken the connection.
bool Bind(int fd) {
  std::vector<uint8_t> frame = Header(rpc_wire::FrameType::kBind, 0, rpc_wire::kBindSize);
  const auto body =
      rpc_wire::EncodeBind({UUID{0x5A5A0001, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, 0, 0, RPC_C_IMP_LEVEL_IMPERSONATE});
  frame.insert(frame.end(), body.begin(), body.end());
  if (!SendBytes(fd, frame)) return false;
  uint8_t ack[rpc_wire::kHeaderSize + 4];
  size_t have = 0;
  while (have < sizeof ack) {
    const ssize_t n = ::recv(fd, ack + have, sizeof ack - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return ack[4] == static_cast<uint8_t>(rpc_wire::FrameType::kBindAck);
}

// True once the peer has closed `fd` (a read gives end of data or a reset).
bool ClosedByPeer(int fd) {
  uint8_t byte = 0;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

// Waits until the runtime's connections have received `bytes` more than
// `from` (false after a generous deadline: the server never read them).
bool ReceivedAtLeast(uint64_t from, uint64_t bytes) {
  for (int i = 0; i < 30000; ++i) {
    if (TEST_RpcReceiveStats().received - from >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool RecvExactly(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A server that answers one call's bind and request with a response header
// announcing `announced` body bytes of which it sends `sent`, for the call
// id `call_id_shift` past the request's, then closes: what the caller gets
// when the bytes of its reply stop coming, or are another call's. Bodies up
// to 1 MiB are read straight into the reply block, larger ones through the
// connection's buffer; the table has both. The caller waits blocking at
// once and spinning first; a close that comes a while after the bytes finds
// the caller past its spin, blocked.
TEST_F(RpcTest, AReplyCutShortOrForAnotherCallFailsTheCall) {
  struct Case {
    const char* name;
    uint32_t announced;
    uint32_t sent;
    uint32_t call_id_shift;
    uint32_t pause_ms;  // between the bytes and the close
    RPC_STATUS expected;
  };
  const Case cases[] = {
      {"whole", 200000, 200000, 0, 0, RPC_S_OK},
      {"cut short", 200000, 50000, 0, 0, RPC_S_CALL_FAILED},
      {"cut short, closed later", 200000, 50000, 0, 20, RPC_S_CALL_FAILED},
      {"cut short after the first read", 1u << 20, 300000, 0, 0, RPC_S_CALL_FAILED},
      {"large, cut short", 2u << 20, 50000, 0, 0, RPC_S_CALL_FAILED},
      {"large, cut short, closed later", 2u << 20, 50000, 0, 20, RPC_S_CALL_FAILED},
      {"header only", 200000, 0, 0, 0, RPC_S_CALL_FAILED},
      {"another call's", 200000, 200000, 1, 0, RPC_S_PROTOCOL_ERROR},
  };
  std::filesystem::create_directories(LrpcFolder());
  int index = 0;
  for (const uint32_t spin : {0u, 20u})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", spin " + std::to_string(spin));
      SetRpcSpinMicroseconds(spin);
      const std::string endpoint = "cut-reply-" + std::to_string(index++);
      const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(listener, 0);
      ASSERT_EQ(rpc_detail::UnixAddressCall(listener, rpc_detail::LrpcStem(endpoint) + ".sock", true), 0);
      ASSERT_EQ(::listen(listener, 4), 0);
      std::thread server([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        uint8_t bind[rpc_wire::kHeaderSize + rpc_wire::kBindSize];
        uint8_t head[rpc_wire::kHeaderSize];
        rpc_wire::FrameHeader h{};
        if (RecvExactly(fd, bind, sizeof bind)) {
          std::vector<uint8_t> ack = Header(rpc_wire::FrameType::kBindAck, 0, 4);
          ack.resize(ack.size() + 4, 0);
          if (SendBytes(fd, ack) && RecvExactly(fd, head, sizeof head) &&
              rpc_wire::DecodeHeader(std::span<const uint8_t>(head, sizeof head), &h) == RPC_S_OK) {
            std::vector<uint8_t> body(h.length);
            if (RecvExactly(fd, body.data(), body.size())) {
              std::vector<uint8_t> reply =
                  Header(rpc_wire::FrameType::kResponse, h.call_id + c.call_id_shift, c.announced);
              const std::vector<uint8_t> bytes = Bytes(c.sent, 0x21);
              reply.insert(reply.end(), bytes.begin(), bytes.end());
              (void)SendBytes(fd, reply);
              std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            }
          }
        }
        ::close(fd);
      });
      Binding b(StringBinding("ncalrpc", endpoint));
      std::vector<uint8_t> reply;
      EXPECT_EQ(Call(b.get(), 0, U32(1), &reply), c.expected);
      if (c.expected == RPC_S_OK) {
        EXPECT_EQ(reply, Bytes(c.sent, 0x21));
      }
      server.join();
      ::close(listener);
      ::unlink((rpc_detail::LrpcStem(endpoint) + ".sock").c_str());
    }
  SetRpcSpinMicroseconds(20);
}

// 32 connections whose headers announce 64 MiB bodies: before a bind only a
// bind's body is taken (the connection ends at the header), after one the
// buffer grows only with the bytes that arrive. The receive buffers stay
// within a few times their first size, over both protocol sequences.
TEST_F(RpcTest, HeadersAnnouncingLargeBodiesCommitNoMemory) {
  constexpr int kConnections = 32;
  constexpr uint32_t kAnnounced = 64u << 20;
  constexpr size_t kSent = 1000;  // body bytes that really follow a request header
  for (const char* protseq : {"ncalrpc", "ncacn_ip_tcp"}) {
    SCOPED_TRACE(protseq);
    const std::string text = ServeHere(protseq);
    const std::string endpoint = rpc_testing::LastEndpoint();
    const RpcReceiveStats before = TEST_RpcReceiveStats();

    for (int i = 0; i < kConnections; ++i) {
      SCOPED_TRACE("before the bind");
      const int fd = RawConnect(protseq, endpoint);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(SendBytes(fd, Header(rpc_wire::FrameType::kBind, 0, kAnnounced)));
      EXPECT_TRUE(ClosedByPeer(fd));
      ::close(fd);
    }

    std::vector<int> bound;
    for (int i = 0; i < kConnections; ++i) {
      SCOPED_TRACE("after the bind");
      const int fd = RawConnect(protseq, endpoint);
      ASSERT_GE(fd, 0);
      bound.push_back(fd);
      ASSERT_TRUE(Bind(fd));
      std::vector<uint8_t> frame = Header(rpc_wire::FrameType::kRequest, 1, kAnnounced);
      frame.resize(frame.size() + kSent, 0x5A);
      EXPECT_TRUE(SendBytes(fd, frame));
    }
    const uint64_t expected =
        kConnections * (2 * rpc_wire::kHeaderSize + rpc_wire::kBindSize + kSent) + kConnections * rpc_wire::kHeaderSize;
    ASSERT_TRUE(ReceivedAtLeast(before.received, expected));
    const RpcReceiveStats after = TEST_RpcReceiveStats();
    // 64 MiB for each would be 2 GiB; each buffer keeps its first 16 KiB.
    EXPECT_LE(after.peak - before.buffered, uint64_t{2 * kConnections} * (16u << 10)) << after.peak;
    for (const int fd : bound) ::close(fd);

    // A real call still goes through.
    Binding b(text);
    EXPECT_EQ(Call(b.get(), 0, U32(5), nullptr), RPC_S_OK);
  }
}

// Past the bound on connections a new one is closed at once; a call goes
// through again once one of the held connections is gone.
TEST_F(RpcTest, ConnectionsPastTheBoundAreClosed) {
  constexpr int kBound = 4;
  SetRpcMaxServerConnections(kBound);
  const std::string text = ServeHere();
  const std::string endpoint = rpc_testing::LastEndpoint();
  std::vector<int> held;
  for (int i = 0; i < kBound; ++i) {
    const int fd = RawConnect("ncalrpc", endpoint);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    ASSERT_TRUE(Bind(fd)) << i;
  }
  const int extra = RawConnect("ncalrpc", endpoint);
  ASSERT_GE(extra, 0);
  EXPECT_FALSE(Bind(extra));
  ::close(extra);
  {
    Binding b(text);
    EXPECT_EQ(Call(b.get(), 0, U32(5), nullptr), RPC_S_SERVER_UNAVAILABLE);
  }
  ::close(held.back());
  held.pop_back();
  // The server notices the close on the connection's own thread.
  RPC_STATUS s = RPC_S_SERVER_UNAVAILABLE;
  for (int i = 0; i < 30000 && s == RPC_S_SERVER_UNAVAILABLE; ++i) {
    Binding b(text);
    s = Call(b.get(), 0, U32(5), nullptr);
    if (s == RPC_S_SERVER_UNAVAILABLE) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s, RPC_S_OK);
  for (const int fd : held) ::close(fd);
  SetRpcMaxServerConnections(512);
}

// A cleaner of the folder removes the lock file under a live server: the
// server still answers on its socket, so the endpoint stays its own (1740);
// once it has died, the stale socket is taken over.
TEST_F(RpcTest, AnEndpointWhoseLockFileWentStaysItsServers) {
  ASSERT_EQ(rpc_testing::RegisterEcho(), RPC_S_OK);
  zyn::testing::PeerProcess peer;
  const std::string text = ServeInPeer(peer, "ncalrpc", "lock-goes");
  size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LrpcFolder())) {
    if (entry.path().extension() == ".lock") removed += std::filesystem::remove(entry.path()) ? 1 : 0;
  }
  ASSERT_EQ(removed, 1u);
  EXPECT_EQ(RpcServerUseProtseqEpA("ncalrpc", 1234, "lock-goes", nullptr), RPC_S_DUPLICATE_ENDPOINT);
  {
    Binding b(text);
    EXPECT_EQ(Call(b.get(), 0, U32(9), nullptr), RPC_S_OK);  // still the peer's
  }
  peer.child().Terminate();
  WaitEnd(peer);
  EXPECT_EQ(RpcServerUseProtseqEpA("ncalrpc", 1234, "lock-goes", nullptr), RPC_S_OK);
  Binding b(text);
  EXPECT_EQ(Call(b.get(), 0, U32(9), nullptr), RPC_S_OK);
}

// ---------------------------------------------------------------------------
// The endpoint mapper.

const char* const kRecordIf = "5d2a7c4e-81b3-4f6a-0102-030405060708";

RPC_IF_ID RecordIfId() {
  RPC_IF_ID id{};
  UuidFromStringA(kRecordIf, &id.Uuid);
  return id;
}

struct Found {
  std::string binding, annotation, object;
  uint16_t major = 0, minor = 0;
};

std::vector<Found> Enumerate(const RPC_IF_ID& id, uint32_t vers = RPC_C_VERS_ALL) {
  std::vector<Found> out;
  RPC_EP_INQ_HANDLE inq = nullptr;
  EXPECT_EQ(RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, &id, vers, nullptr, &inq), RPC_S_OK);
  RPC_IF_ID got{};
  RPC_BINDING_HANDLE b = nullptr;
  UUID object{};
  char* annotation = nullptr;
  while (RpcMgmtEpEltInqNextA(inq, &got, &b, &object, &annotation) == RPC_S_OK) {
    Found f;
    char* text = nullptr;
    RpcBindingToStringBindingA(b, &text);
    f.binding = text;
    f.annotation = annotation != nullptr ? annotation : "<none>";
    char* o = nullptr;
    UuidToStringA(&object, &o);
    f.object = o;
    f.major = got.VersMajor;
    f.minor = got.VersMinor;
    out.push_back(f);
    RpcStringFreeA(&text);
    RpcStringFreeA(&o);
    RpcStringFreeA(&annotation);
    RpcBindingFree(&b);
  }
  EXPECT_EQ(RpcMgmtEpEltInqDone(&inq), RPC_S_OK);
  return out;
}

TEST_F(RpcTest, MapperRecordsAcrossProcesses) {
  zyn::testing::PeerProcess peer;
  const std::string peer_binding = ServeInPeer(peer);
  const std::string object = "000004d2-5a59-5252-0100-000000000000";
  ASSERT_EQ(peer.Call(std::string("ep-register ") + kRecordIf + " 7 9 " + object + " endpoint-a"), "ok 0");
  ASSERT_EQ(peer.Call(std::string("ep-register ") + kRecordIf + " 7 9 " + object + " endpoint-b"), "ok 0");
  // Registering the same record again replaces it.
  ASSERT_EQ(peer.Call(std::string("ep-register ") + kRecordIf + " 7 9 " + object + " endpoint-a"), "ok 0");

  std::vector<Found> found = Enumerate(RecordIfId());
  ASSERT_EQ(found.size(), 2u);
  std::set<std::string> annotations;
  for (const Found& f : found) {
    annotations.insert(f.annotation);
    EXPECT_EQ(f.binding, peer_binding);
    EXPECT_EQ(f.object, object);
    EXPECT_EQ(f.major, 7);
    EXPECT_EQ(f.minor, 9);
  }
  EXPECT_EQ(annotations, (std::set<std::string>{"endpoint-a", "endpoint-b"}));
  RPC_IF_ID exact = RecordIfId();
  exact.VersMajor = 7;
  exact.VersMinor = 8;
  EXPECT_EQ(Enumerate(exact, RPC_C_VERS_EXACT).size(), 0u);
  EXPECT_EQ(Enumerate(exact, RPC_C_VERS_COMPATIBLE).size(), 2u);

  // The record's binding reaches the peer; this process cannot remove its records.
  Binding b(found[0].binding);
  EXPECT_EQ(Call(b.get(), 0, U32(4), nullptr), RPC_S_OK);
  ASSERT_EQ(RpcServerUseProtseqA("ncalrpc", 1234, nullptr), RPC_S_OK);
  RPC_SERVER_INTERFACE iface_record{};
  iface_record.Length = sizeof iface_record;
  iface_record.InterfaceId.SyntaxGUID = RecordIfId().Uuid;
  iface_record.InterfaceId.SyntaxVersion = {7, 9};
  RPC_BINDING_VECTOR vector{1, {b.get()}};
  EXPECT_EQ(RpcEpUnregister(&iface_record, &vector, nullptr), EPT_S_NOT_REGISTERED);

  // Withdrawn by its owner; a dead owner's record is skipped and removed.
  ASSERT_EQ(peer.Call(std::string("ep-unregister ") + kRecordIf + " 7 9 " + object), "ok 0");
  EXPECT_EQ(Enumerate(RecordIfId()).size(), 0u);
  ASSERT_EQ(peer.Call(std::string("ep-register ") + kRecordIf + " 7 9 " + object + " endpoint-c"), "ok 0");
  EXPECT_EQ(Enumerate(RecordIfId()).size(), 1u);
  ::kill(static_cast<pid_t>(peer.pid()), SIGKILL);
  WaitEnd(peer);
  EXPECT_EQ(Enumerate(RecordIfId()).size(), 0u);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root() + "/rpc/epmap")) files += entry.path() != "";
  EXPECT_EQ(files, 0u);
}

TEST_F(RpcTest, MapperStormLeavesExactlyTheLiveRecords) {
  ASSERT_EQ(RpcServerUseProtseqA("ncalrpc", 1234, nullptr), RPC_S_OK);
  RPC_BINDING_VECTOR* bindings = nullptr;
  ASSERT_EQ(RpcServerInqBindings(&bindings), RPC_S_OK);
  RPC_SERVER_INTERFACE iface_record{};
  iface_record.Length = sizeof iface_record;
  iface_record.InterfaceId.SyntaxGUID = RecordIfId().Uuid;
  iface_record.InterfaceId.SyntaxVersion = {1, 0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 60;
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      for (const Found& f : Enumerate(RecordIfId())) bad_reads += f.annotation.rfind("t", 0) == 0 ? 0 : 1;
    }
  });
  std::vector<std::thread> threads;
  std::vector<std::set<std::string>> live(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        UUID object{static_cast<uint32_t>(t), static_cast<uint16_t>(i), 0, {}};
        UUID_VECTOR objects{1, {&object}};
        const std::string annotation = "t" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_EQ(RpcEpRegisterA(&iface_record, bindings, &objects, annotation.c_str()), RPC_S_OK);
        live[t].insert(annotation);
        if (i % 3 != 2) continue;  // remove every third round's predecessor
        UUID old{static_cast<uint32_t>(t), static_cast<uint16_t>(i - 1), 0, {}};
        UUID_VECTOR olds{1, {&old}};
        ASSERT_EQ(RpcEpUnregister(&iface_record, bindings, &olds), RPC_S_OK);
        live[t].erase("t" + std::to_string(t) + "-" + std::to_string(i - 1));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  stop = true;
  reader.join();
  std::set<std::string> expected, got;
  for (const auto& s : live) expected.insert(s.begin(), s.end());
  for (const Found& f : Enumerate(RecordIfId())) got.insert(f.annotation);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(bad_reads.load(), 0);
  RpcBindingVectorFree(&bindings);
}

}  // namespace
}  // namespace win
