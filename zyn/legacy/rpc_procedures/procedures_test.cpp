// The legacy RPC procedures served and called through the RPC stand-in, in
// this process and from a peer process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/rpc/testing/echo_interface.h"
#include "testing/peer/peer_process.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/legacy/rpc_procedures/bodies.h"
#include "zyn/legacy/rpc_procedures/client.h"
#include "zyn/legacy/rpc_procedures/impersonation.h"
#include "zyn/legacy/rpc_procedures/interface.h"
#include "zyn/legacy/rpc_procedures/server.h"
#include "zyn/legacy/rpc_procedures/status.h"

namespace zyn::legacy {
namespace {

// The identity that the fixture registers its server under and that the tests' clients send. A
// test starts the server with `Serve`, calls it through raw bindings, `RpcBindingObject` stubs or
// a peer process, and then reads from `FakeSink` what the server routines handed on. Sink, tracer
// and registrations belong to one test: `SetUp` makes the sink, and `TearDown` takes the server
// down before it lets the sink go.
constexpr uint8_t kIdentifier[16] = {0x5d, 0x0e, 0x41, 0x9c, 0x27, 0x6b, 0x4f, 0x13,
                                     0x8a, 0x90, 0x3c, 0x71, 0xe2, 0x05, 0xb4, 0x66};
constexpr uint64_t kInstanceId = 0x1122334455667788ull;

// What the server routines hand on, recorded for the test.
class FakeSink final : public ObjectImpl<ILegacyRpcServerSink> {
 public:
  enum class Mode { kEcho, kImpersonate, kFail };

  // Matches the low 32 bits of the session id, as that is all a context value carries. `*out` is
  // left alone when nothing matches.
  result_t FindSession(uint32_t contextValue, objptr_t<DVSession>* out) noexcept override {
    std::lock_guard<std::mutex> lock(m_mu);
    for (const objptr_t<DVSession>& s : m_sessions) {
      if (static_cast<uint32_t>(s->ownSessionId()) == contextValue) {
        *out = s;
        return sOk;
      }
    }
    return eNotFound;
  }
  result_t RundownClient(uint32_t contextValue, bool rundown) noexcept override {
    std::lock_guard<std::mutex> lock(m_mu);
    // Kept in order of arrival with its flag: false for an orderly close, true for a client that
    // vanished.
    m_rundowns.emplace_back(contextValue, rundown);
    m_cv.notify_all();
    return sOk;
  }
  bool IsStopping() noexcept override {
    std::lock_guard<std::mutex> lock(m_mu);
    // Counting the query lets a test see that a rundown got this far even when it then hands
    // nothing on.
    ++m_stoppingQueries;
    m_cv.notify_all();
    return m_stopping;
  }
  result_t ServeV3(win::RPC_BINDING_HANDLE binding, range_t<const uint8_t> request,
                   std::vector<uint8_t>* reply) noexcept override {
    // Read once, before m_mu is taken below: `mode()` locks the same non-recursive mutex, so
    // calling it under the lock would deadlock. The `this->` is needed because the local variable
    // hides the method.
    const Mode mode = this->mode();
    if (mode == Mode::kFail) return eUnexpected;
    if (mode == Mode::kImpersonate) {
      // Declared before the lock, so at the end of the block the mutex is released first and the
      // thread reverts after it. The echo below runs as the server again.
      CallerImpersonation as(binding, nullptr);
      std::lock_guard<std::mutex> lock(m_mu);
      // Set before the outcome is looked at, so a test can tell a refused impersonation from a
      // call that never came here.
      m_impersonationTried = true;
      if (!as.active()) return eAccessDenied;  // refused: the work below never runs as the server
      m_workRan = true;
    }
    // Echo: the identifier the server saw, then the rest reversed.
    reply->assign(request.begin(), request.begin() + 16);
    // Walks from the last byte down to index 16: a tail of 1 2 3 4 comes back as 4 3 2 1, and a
    // request of exactly 16 bytes gets only its identifier back.
    for (size_t i = request.size(); i > 16; --i) reply->push_back(request[i - 1]);
    return sOk;
  }
  result_t ServeV4(win::RPC_BINDING_HANDLE, RpcProtocolProcessorIn& reader,
                   RpcProtocolProcessorOut& writer) noexcept override {
    if (mode() == Mode::kFail) return eUnexpected;
    const range_t<const uint8_t> data = reader.GetCallData();
    // The data goes into the writer's own reply storage, so the range passed to SetCallData does
    // not depend on the reader or on a local buffer.
    writer.ReplyData().assign(data.begin(), data.end());
    // Inverting each byte proves that the reply was made here and is not the request returned: 1 2
    // 3 becomes FE FD FC.
    for (uint8_t& b : writer.ReplyData()) b ^= 0xFF;
    // Taken after the assign, which may move the storage.
    writer.SetCallData(make_range(writer.ReplyData().data(), writer.ReplyData().size()));
    // A request with call id 41 is answered as call 42 that names 41.
    writer.SetCallIdentification(reader.callId() + 1, reader.callId());
    return sOk;
  }

  // A server session whose peer is process `peerPid`; its context value.
  uint32_t AddSession(uint32_t peerPid) {
    RemoteProcessAddress address;
    address.processId = peerPid;
    objptr_t<DVSession> s;
    EXPECT_EQ(DVSession::Create(address, "test", nullptr, &s), sOk);
    std::lock_guard<std::mutex> lock(m_mu);
    // The sink holds the session for the rest of the test, so FindSession can hand it out on later
    // calls.
    m_sessions.push_back(s);
    // The same truncation as in FindSession, so the returned value finds this session again.
    return static_cast<uint32_t>(s->ownSessionId());
  }
  void set_mode(Mode m) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_mode = m;
  }
  Mode mode() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_mode;
  }
  void set_stopping(bool on) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stopping = on;
  }
  std::vector<std::pair<uint32_t, bool>> rundowns() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_rundowns;
  }
  // Waits (at most 20 s, a bound for a broken build, not a timing check)
  // until `done` holds under the lock.
  template <typename F>
  bool WaitFor(F done) {
    // The wait gives m_mu up while it sleeps and holds it again whenever `done` runs. The
    // predicate must therefore use the `...Locked` readers; `rundowns()` would lock a second time.
    std::unique_lock<std::mutex> lock(m_mu);
    // False means that the time ran out with the predicate still unmet.
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return done(*this); });
  }
  bool impersonationTried() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_impersonationTried;
  }
  bool workRan() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_workRan;
  }

  // Read by WaitFor's predicate under m_mu.
  size_t rundownCountLocked() const { return m_rundowns.size(); }
  int stoppingQueriesLocked() const { return m_stoppingQueries; }

 private:
  // Guards what the server routines write while the test's thread reads it or waits for it.
  std::mutex m_mu;
  std::condition_variable m_cv;
  // Guarded by m_mu.
  std::vector<objptr_t<DVSession>> m_sessions;
  std::vector<std::pair<uint32_t, bool>> m_rundowns;
  int m_stoppingQueries = 0;
  bool m_stopping = false;
  Mode m_mode = Mode::kEcho;
  bool m_impersonationTried = false;
  bool m_workRan = false;
};

class Binding {
 public:
  // A failed parse is reported as a test failure and leaves the handle null, which the destructor
  // then skips.
  explicit Binding(const std::string& text) { EXPECT_EQ(win::RpcBindingFromStringBindingA(text.c_str(), &m_h), 0u); }
  ~Binding() {
    if (m_h != nullptr) win::RpcBindingFree(&m_h);
  }
  win::RPC_BINDING_HANDLE get() const { return m_h; }

 private:
  win::RPC_BINDING_HANDLE m_h = nullptr;
};

std::string StringBinding(const std::string& protseq, const std::string& endpoint) {
  char* text = nullptr;
  // The address is given for TCP only; local RPC takes null, the local machine.
  EXPECT_EQ(win::RpcStringBindingComposeA(nullptr, protseq.c_str(), protseq == "ncalrpc" ? nullptr : "127.0.0.1",
                                          endpoint.c_str(), nullptr, &text),
            0u);
  // A failed compose leaves `text` null, which must not reach the string's constructor.
  std::string out = text != nullptr ? text : "";
  // The runtime allocated the text, so it goes back through the runtime once it has been copied.
  win::RpcStringFreeA(&text);
  return out;
}

// The peer process gets the identifier as text, as one word of its "legacy-open" command.
std::string IdentifierHex() { return testing::ToHex(std::vector<uint8_t>(kIdentifier, kIdentifier + 16)); }

class LegacyRpcTest : public testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    testing::RuntimeRootTest::SetUp();
    m_sink = objptr_t<FakeSink>(new FakeSink);
  }
  void TearDown() override {
    // The required identifier outlives a server restart, so without this a value written by one
    // test would be demanded in the next.
    RpcForgetRequestIdentifier();
    RpcUnregisterInterfaces();
    win::RpcMgmtStopServerListening(nullptr);
    // Null for both the interface and the manager type takes out whatever is still registered,
    // including records a test registered itself; the 1 waits for calls in progress.
    win::RpcServerUnregisterIf(nullptr, nullptr, 1);
    // Let go only after the interfaces are gone, because the server was given a bare pointer to
    // the sink.
    m_sink = nullptr;
    testing::RuntimeRootTest::TearDown();
  }

  // Serves the legacy interface on a new dynamic endpoint of `protseq`;
  // returns the endpoint.
  std::string Serve(const char* protseq, uint64_t instanceId = 0) {
    // An instance id other than 0 adds the secondary interface to the main one.
    EXPECT_TRUE(RpcStartServer(protseq, nullptr, kIdentifier, &m_tracer, instanceId, m_sink.get()));
    EXPECT_TRUE(RpcRegisterInterfaces(&m_tracer));
    // Names the newest endpoint only, so a test that serves both transports must keep each result
    // before it serves again.
    return win::rpc_testing::LastEndpoint();
  }

  std::unique_ptr<RpcBindingObject> Compose(const std::string& protseq, const std::string& endpoint,
                                            uint64_t peerInstanceId = 0, const uint8_t (&id)[16] = kIdentifier) {
    std::unique_ptr<RpcBindingObject> b;
    // Composing does not contact the server: a wrong endpoint passes here and shows only at the
    // first call.
    EXPECT_EQ(RpcComposeBinding(protseq.c_str(), protseq == "ncalrpc" ? nullptr : "127.0.0.1", endpoint.c_str(), id,
                                peerInstanceId, &b),
              sOk);
    return b;
  }

  // The client record of the legacy interface (its identity kIdentifier).
  static win::RPC_CLIENT_INTERFACE Interface() { return DescribeLegacyInterface(kIdentifier, 0, nullptr); }
  // `each`(protseq, a raw binding) over "ncalrpc" to `local`, then over
  // "ncacn_ip_tcp" to `tcp`.
  template <typename F>
  static void OverBothTransports(const std::string& local, const std::string& tcp, F each) {
    for (const auto& [protseq, endpoint] :
         {std::pair<std::string, std::string>{"ncalrpc", local}, {"ncacn_ip_tcp", tcp}}) {
      // Freed at the end of each round, so `each` must not keep the handle.
      Binding b(StringBinding(protseq, endpoint));
      each(protseq, b.get());
    }
  }

  testing::CapturingTracer m_tracer;
  objptr_t<FakeSink> m_sink;
};

std::vector<uint8_t> Body(size_t size, bool rightIdentifier) {
  std::vector<uint8_t> body(size, 0);
  // A wrong identifier has every bit flipped, so 0x5d becomes 0xa2 and no byte matches by chance.
  // A body under 16 bytes holds as much of the identifier as fits, and the bytes after it stay 0.
  for (size_t i = 0; i < size && i < 16; ++i) body[i] = kIdentifier[i] ^ (rightIdentifier ? 0 : 0xFF);
  return body;
}

// Every refusal the server routines raise, over both transports; none of
// them leaves a server context behind.
TEST_F(LegacyRpcTest, RaiseTable) {
  // There are two expected statuses because the identifier is compared only for calls that do not
  // come over local RPC.
  struct Row {
    const char* name;
    uint32_t proc;
    size_t size;
    bool rightIdentifier;
    win::RPC_STATUS local;  // over "ncalrpc"
    win::RPC_STATUS tcp;    // over "ncacn_ip_tcp"
  };
  // The sizes sit around the checks: 15 misses the identifier by one byte, 20 and 30 hold it but
  // are too short for their procedure, and 28 is enough for procedure 0 to read its context value.
  const Row rows[] = {
      {"procedure 0, 15 bytes", 0, 15, true, kRaiseShortRequest, kRaiseShortRequest},
      {"procedure 1, 15 bytes", 1, 15, true, kRaiseShortRequest, kRaiseShortRequest},
      {"procedure 2, 15 bytes", 2, 15, true, kRaiseShortRequest, kRaiseShortRequest},
      {"procedure 3, 15 bytes", 3, 15, true, kRaiseShortRequest, kRaiseShortRequest},
      {"procedure 4, 15 bytes", 4, 15, true, kRaiseShortRequest, kRaiseShortRequest},
      {"wrong identifier: accepted locally, refused over TCP", 2, 16, false, kRaiseRetired, kRaiseAccessDenied},
      {"procedure 0, 20 bytes", 0, 20, true, kRaiseBadStubData, kRaiseBadStubData},
      {"procedure 1, 30 bytes", 1, 30, true, kRaiseBadStubData, kRaiseBadStubData},
      {"procedure 2 is retired", 2, 16, true, kRaiseRetired, kRaiseRetired},
      {"procedure 3 is retired", 3, 40, true, kRaiseRetired, kRaiseRetired},
      {"procedure 0 naming no session", 0, 28, true, kRaiseAccessDenied, kRaiseAccessDenied},
  };
  const std::string local = Serve("ncalrpc");
  const std::string tcp = Serve("ncacn_ip_tcp");
  OverBothTransports(local, tcp, [&](const std::string& protseq, win::RPC_BINDING_HANDLE b) {
    for (const Row& row : rows) {
      SCOPED_TRACE(protseq + ": " + row.name);
      // The count is taken anew for each row, so the check is on the difference and not on a total
      // that other tests could affect.
      const uint32_t contexts = win::TEST_RpcServerContextCount();
      std::vector<uint8_t> body = Body(row.size, row.rightIdentifier);
      // The context value lies in bytes 24-27, so 28 is the smallest body that has it. The 40-byte
      // row gets the byte too, without effect, since procedure 3 is refused anyway.
      if (row.size >= 28) body[24] = 0x7B;  // a context value no session has
      EXPECT_EQ(win::rpc_testing::Call(b, row.proc, body, nullptr, Interface()),
                protseq == "ncalrpc" ? row.local : row.tcp);
      EXPECT_EQ(win::TEST_RpcServerContextCount(), contexts);
    }
  });
  // No context was ever opened, so nothing may be reported as closed or run down.
  EXPECT_TRUE(m_sink->rundowns().empty());
}

// The identifier the server requires of requests not over local RPC is a
// value of its own: written in part, it refuses the old identifier over TCP
// and accepts the new one from the next request on, while the interface
// keeps the identity it was registered with; a restart keeps it.
TEST_F(LegacyRpcTest, RequestIdentifierIsWrittenInPartAndCheckedOverTcp) {
  const std::string local = Serve("ncalrpc");
  const std::string tcp = Serve("ncacn_ip_tcp");
  // The expected identifier, changed in step with what is written to the server.
  std::vector<uint8_t> written(kIdentifier, kIdentifier + 16);
  uint8_t now[16] = {};
  RpcGetRequestIdentifier(now);
  EXPECT_EQ(std::vector<uint8_t>(now, now + 16), written) << "until written: the interface's identity";

  const uint8_t data[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  // Six bytes are at hand but four are passed, so a0 a1 a2 a3 is followed by the old 27 6b and so
  // on. Taking a5 or a4 over would show that the length was ignored.
  RpcSetRequestIdentifier(data, 4);
  std::memcpy(written.data(), data, 4);
  RpcGetRequestIdentifier(now);
  EXPECT_EQ(std::vector<uint8_t>(now, now + 16), written) << "only the first four bytes change";
  RpcSetRequestIdentifier(data, 0);
  RpcGetRequestIdentifier(now);
  EXPECT_EQ(std::vector<uint8_t>(now, now + 16), written) << "no bytes: nothing changes";
  // The start passes the original identity again, which must not undo the written value. It also
  // opens another TCP endpoint; `tcp` still names the first.
  EXPECT_TRUE(RpcStartServer("ncacn_ip_tcp", nullptr, kIdentifier, &m_tracer, 0, m_sink.get()));
  RpcGetRequestIdentifier(now);
  EXPECT_EQ(std::vector<uint8_t>(now, now + 16), written) << "a further start keeps it";

  struct Row {
    const char* name;
    bool newIdentifier;
    win::RPC_STATUS local;
    win::RPC_STATUS tcp;
  };
  // Procedure 2 serves as the probe: its retired status is raised only after the identifier has
  // passed, so kRaiseRetired means accepted and kRaiseAccessDenied means refused.
  const Row rows[] = {
      {"the old identifier: accepted locally only", false, kRaiseRetired, kRaiseAccessDenied},
      {"the new identifier: accepted both ways", true, kRaiseRetired, kRaiseRetired},
  };
  OverBothTransports(local, tcp, [&](const std::string& protseq, win::RPC_BINDING_HANDLE b) {
    for (const Row& row : rows) {
      SCOPED_TRACE(protseq + ": " + row.name);
      std::vector<uint8_t> body = Body(16, true);
      if (row.newIdentifier) std::memcpy(body.data(), written.data(), 16);
      // The interface record still carries kIdentifier, so these calls also show that the
      // registered identity has not moved.
      EXPECT_EQ(win::rpc_testing::Call(b, 2, body, nullptr, Interface()), protseq == "ncalrpc" ? row.local : row.tcp);
    }
  });

  // A binding object sends what its connection writes into it.
  m_sink->set_mode(FakeSink::Mode::kEcho);
  std::unique_ptr<RpcBindingObject> b = Compose("ncacn_ip_tcp", tcp);
  const std::vector<uint8_t> request(20, 0xEE);
  std::vector<uint8_t> reply;
  // The status raised for a wrong identifier arrives translated as eAccessDenied, unlike the
  // retired and failed calls, which give eLegacySessionGone.
  EXPECT_EQ(rpc_send_receive3(b.get(), &m_tracer, make_range(request.data(), request.size()), &reply),
            eAccessDenied)
      << "the identity alone is refused over TCP";
  // Only the bytes sent change. `iface` keeps the registered identity, without which the call
  // would no longer reach the interface.
  std::memcpy(b->serverIdentifier, written.data(), 16);
  ASSERT_EQ(rpc_send_receive3(b.get(), &m_tracer, make_range(request.data(), request.size()), &reply), sOk);
  // The echo starts with the 16 bytes the server received, so this shows what went over the wire.
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 16), written);
  (void)RpcCloseContextHandle(&b, false, nullptr);
}

// Procedure 0 binds the context to the session the caller is the peer of;
// an orderly close hands the stored value on without the rundown flag.
TEST_F(LegacyRpcTest, OpenAndCloseBindTheCallersSession) {
  const std::string local = Serve("ncalrpc");
  const std::string tcp = Serve("ncacn_ip_tcp");
  // The calls come from this very process, so its pid makes it the rightful peer over local RPC.
  const uint32_t own = m_sink->AddSession(static_cast<uint32_t>(::getpid()));
  const uint32_t network = m_sink->AddSession(0);  // a peer without a process id
  struct Row {
    const char* name;
    std::string protseq, endpoint;
    uint32_t value;
    result_t open;
  };
  // Local RPC proves the caller's process id, so the session must name that process. TCP proves
  // none, so only a session without a process id may be opened. Each session is therefore good
  // over one transport and refused over the other.
  const Row rows[] = {
      {"local caller, its own session", "ncalrpc", local, own, sOk},
      {"local caller, a session of no process", "ncalrpc", local, network, eAccessDenied},
      {"TCP caller, a session of a process it cannot prove", "ncacn_ip_tcp", tcp, own, eAccessDenied},
      {"TCP caller, a network peer's session", "ncacn_ip_tcp", tcp, network, sOk},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t contexts = win::TEST_RpcServerContextCount();
    // A fresh binding for each row, since the close below frees it.
    std::unique_ptr<RpcBindingObject> b = Compose(row.protseq, row.endpoint);
    win::NDR_CCONTEXT context = nullptr;
    EXPECT_EQ(rpc_init_context_handle(b.get(), &context, 7, row.value, &m_tracer), row.open);
    EXPECT_EQ(context != nullptr, row.open == sOk);
    EXPECT_EQ(win::TEST_RpcServerContextCount(), contexts + (row.open == sOk ? 1 : 0));
    // The sink's list grows from row to row, so the close is judged by what it adds.
    const size_t before = m_sink->rundowns().size();
    // Called for the refused rows too: with a null context procedure 1 is not called, but the
    // binding is still freed.
    EXPECT_EQ(RpcCloseContextHandle(&b, true, &context), sOk);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(win::TEST_RpcServerContextCount(), contexts);
    if (row.open == sOk) {
      ASSERT_EQ(m_sink->rundowns().size(), before + 1);
      // The value comes from the server's stored context, and false marks the orderly close.
      EXPECT_EQ(m_sink->rundowns().back(), std::make_pair(row.value, false));
    } else {
      EXPECT_EQ(m_sink->rundowns().size(), before);
    }
  }
}

// A client process that disappears runs its context down with the value the
// server stored; a context of another session is never made for it.
TEST_F(LegacyRpcTest, DisappearingClientRunsItsContextDown) {
  const std::string endpoint = Serve("ncalrpc");
  // A second live process, so the refusals below rest on who is calling and not on a missing
  // caller.
  testing::PeerProcess impostor;
  ASSERT_TRUE(impostor.Start());
  testing::PeerProcess client;
  ASSERT_TRUE(client.Start());
  // One session belongs to this process and one to the client; neither names the impostor.
  const uint32_t other = m_sink->AddSession(static_cast<uint32_t>(::getpid()));
  const uint32_t mine = m_sink->AddSession(client.pid());

  // The impostor names the session of another process: refused, no context.
  const uint32_t contexts = win::TEST_RpcServerContextCount();
  // The peer answers "ok " and the stub's result as a decimal number, so a refusal is still an
  // "ok" line.
  EXPECT_EQ(impostor.Call("legacy-open ncalrpc " + endpoint + " " + IdentifierHex() + " " + std::to_string(other)),
            "ok " + std::to_string(static_cast<uint32_t>(eAccessDenied)));
  // The client is alive and its session exists, yet the impostor may not open it either.
  EXPECT_EQ(impostor.Call("legacy-open ncalrpc " + endpoint + " " + IdentifierHex() + " " + std::to_string(mine)),
            "ok " + std::to_string(static_cast<uint32_t>(eAccessDenied)));
  EXPECT_EQ(win::TEST_RpcServerContextCount(), contexts);
  ::kill(static_cast<pid_t>(impostor.pid()), SIGKILL);

  // The same command and value that the impostor was refused now succeed, as the caller is the
  // session's peer.
  ASSERT_EQ(client.Call("legacy-open ncalrpc " + endpoint + " " + IdentifierHex() + " " + std::to_string(mine)),
            "ok 0");
  ::kill(static_cast<pid_t>(client.pid()), SIGKILL);
  // A killed process cannot close its context, so only the rundown can report it, and that comes
  // at a time the test does not control.
  ASSERT_TRUE(m_sink->WaitFor([](const FakeSink& s) { return s.rundownCountLocked() >= 1; }));
  uint32_t code = 0;
  // Makes sure that the impostor is really gone before the list is compared; while it lived, the
  // absence of a rundown for it would prove nothing.
  EXPECT_EQ(impostor.child().Wait(20000, &code), win::WAIT_OBJECT_0);
  // Only the client's session, flagged as a rundown; nothing for the impostor.
  EXPECT_EQ(m_sink->rundowns(), (std::vector<std::pair<uint32_t, bool>>{{mine, true}}));
}

TEST_F(LegacyRpcTest, NoRundownWhileTheLayerStops) {
  const std::string endpoint = Serve("ncalrpc");
  testing::PeerProcess client;
  ASSERT_TRUE(client.Start());
  const uint32_t mine = m_sink->AddSession(client.pid());
  // The context must exist before the stop, or there would be nothing to run down.
  ASSERT_EQ(client.Call("legacy-open ncalrpc " + endpoint + " " + IdentifierHex() + " " + std::to_string(mine)),
            "ok 0");
  // Set before the kill; in the other order the rundown could ask too early and be handed on.
  m_sink->set_stopping(true);
  ::kill(static_cast<pid_t>(client.pid()), SIGKILL);
  // The rundown asked whether the layer stops, and handed nothing on.
  ASSERT_TRUE(m_sink->WaitFor([](const FakeSink& s) { return s.stoppingQueriesLocked() >= 1; }));
  // An empty list would also be seen if the rundown had not happened yet. The wait above for the
  // query rules that out.
  EXPECT_TRUE(m_sink->rundowns().empty());
}

// A server that answers procedures 0 and 3 with short replies.
void ShortOpen(win::RPC_MESSAGE* m) {
  // One byte under the 36 that the client needs. The length is set first because I_RpcGetBuffer
  // allocates by it.
  m->BufferLength = 35;
  // A server routine returns nothing, so raising is its way to report a failure.
  if (win::I_RpcGetBuffer(m) != 0) win::RpcRaiseException(14);
  // Filled with bytes other than 0, so a client that read the short reply all the same would end
  // up with a context that is not null.
  std::memset(m->Buffer, 0x11, 35);
}
void ShortRetired(win::RPC_MESSAGE* m) {
  const auto* request = static_cast<const uint8_t*>(m->Buffer);
  // The request has 20 bytes before its data, so one data byte makes 21 and sits at index 20. It
  // is read here because I_RpcGetBuffer puts the reply buffer in place of the request.
  const bool good = m->BufferLength == 21 && request[20] == 1;
  // {16 unused, u32 result, u32 length, data}: the good reply has its 2
  // bytes, the bad one announces 5 and has 4.
  const std::vector<uint8_t> reply = good ? std::vector<uint8_t>{0, 0, 0, 0,    0, 0, 0,    0, 0, 0, 0, 0,   0,
                                                                 0, 0, 0, 0x45, 0, 0, 0x80, 2, 0, 0, 0, 'h', 'i'}
                                          : std::vector<uint8_t>{0, 0, 0,    0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0x45, 0, 0, 0x80, 5, 0, 0, 0, 1, 2, 3, 4};
  // Both replies are longer than the 24-byte minimum, so only the announced length decides. The
  // good one ends at 24 + 2 = 26, its size; the bad one would need 24 + 5 = 29 and has 28.
  m->BufferLength = static_cast<uint32_t>(reply.size());
  if (win::I_RpcGetBuffer(m) != 0) win::RpcRaiseException(14);
  std::memcpy(m->Buffer, reply.data(), reply.size());
}

TEST_F(LegacyRpcTest, ShortRepliesAreInvalidSize) {
  // An identity of its own keeps this hand-made interface apart from the one the other tests
  // serve.
  constexpr uint8_t kShortId[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // The index is the procedure number. The test calls 0 and 3; their neighbours only fill the
  // table.
  win::RPC_DISPATCH_FUNCTION routines[4] = {&ShortOpen, &ShortOpen, &ShortRetired, &ShortRetired};
  win::RPC_DISPATCH_TABLE table = {4, routines, 0};
  // The record points at `table` and `table` at `routines`, so all three must stay until the
  // interface is unregistered at the end.
  const win::RPC_SERVER_INTERFACE record = DescribeLegacyInterface(kShortId, 0, &table);
  ASSERT_EQ(win::RpcServerRegisterIfEx(&record, nullptr, nullptr, kLegacyInterfaceFlags, 10, nullptr), 0u);
  ASSERT_EQ(win::RpcServerUseProtseqA("ncalrpc", 10, nullptr), 0u);
  std::unique_ptr<RpcBindingObject> b = Compose("ncalrpc", win::rpc_testing::LastEndpoint(), 0, kShortId);

  win::NDR_CCONTEXT context = nullptr;
  EXPECT_EQ(rpc_init_context_handle(b.get(), &context, 1, 2, &m_tracer), eInvalidSize);
  // The refused reply must leave no context, or a later close would try to use it.
  EXPECT_EQ(context, nullptr);

  std::vector<uint8_t> out;
  // The single data byte picks the reply: 1 gets the good one, any other value the bad one.
  const uint8_t bad = 0, good = 1;
  EXPECT_EQ(rpc_send_receive2(b.get(), make_range(&bad, 1), &m_tracer, &out), eInvalidSize);
  EXPECT_TRUE(out.empty());
  // The call itself worked, so the stub returns the result inside the reply, bytes 45 00 00 80,
  // read as 0x80000045. The data is delivered with it although that result is an error.
  EXPECT_EQ(rpc_send_receive2(b.get(), make_range(&good, 1), &m_tracer, &out), eAccessDenied);  // the reply's result
  EXPECT_EQ(out, (std::vector<uint8_t>{'h', 'i'}));
  // `bound` false skips procedure 1 and only frees the binding.
  EXPECT_EQ(RpcCloseContextHandle(&b, false, &context), sOk);
  win::RpcServerUnregisterIf(&record, nullptr, 1);
}

// Procedures 4 and 5 carry their bodies to the sink and its replies back; a
// call the sink cannot serve fails.
TEST_F(LegacyRpcTest, LegacyCallsReachTheSink) {
  const std::string local = Serve("ncalrpc");
  const std::string tcp = Serve("ncacn_ip_tcp");
  for (const auto& [protseq, endpoint] :
       {std::pair<std::string, std::string>{"ncalrpc", local}, {"ncacn_ip_tcp", tcp}}) {
    SCOPED_TRACE(protseq);
    // Set again for each transport, because the round before ended in kFail.
    m_sink->set_mode(FakeSink::Mode::kEcho);
    std::unique_ptr<RpcBindingObject> b = Compose(protseq, endpoint);
    std::vector<uint8_t> request(20, 0xEE);  // the client writes the identifier over the first 16
    // Four different values, so the reversed tail cannot be mistaken for the request's own.
    request[16] = 1, request[17] = 2, request[18] = 3, request[19] = 4;
    std::vector<uint8_t> reply;
    ASSERT_EQ(rpc_send_receive3(b.get(), &m_tracer, make_range(request.data(), request.size()), &reply), sOk);
    std::vector<uint8_t> expected(20, 0);
    // The 0xEE bytes must not come back: the stub replaced them before sending.
    std::memcpy(expected.data(), kIdentifier, 16);
    expected[16] = 4, expected[17] = 3, expected[18] = 2, expected[19] = 1;
    EXPECT_EQ(reply, expected);

    const uint8_t data[3] = {1, 2, 3};
    RpcProtocolProcessorOut writer(&m_tracer);
    writer.SetCallData(make_range(data, 3));
    writer.SetCallIdentification(41, 0);
    // A new reader for each call, since it holds on to the reply it parsed.
    RpcProtocolProcessorIn reader(&m_tracer, nullptr, true);
    ASSERT_EQ(rpc_send_receive4(b.get(), &m_tracer, writer, reader), sOk);
    const range_t<const uint8_t> back = reader.GetCallData();
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), (std::vector<uint8_t>{0xFE, 0xFD, 0xFC}));
    // The sink answers with the request's id plus one, so 42 shows that 41 arrived intact.
    EXPECT_EQ(reader.callId(), 42u);

    m_sink->set_mode(FakeSink::Mode::kFail);
    // The sink's eUnexpected does not travel: the server raises kRaiseCallFailed, which the client
    // translates to this result.
    EXPECT_EQ(rpc_send_receive3(b.get(), &m_tracer, make_range(request.data(), request.size()), &reply),
              eLegacySessionGone);
    RpcProtocolProcessorIn reader2(&m_tracer, nullptr, true);
    // The writer is sent a second time as it stands; only the reader is new.
    EXPECT_EQ(rpc_send_receive4(b.get(), &m_tracer, writer, reader2), eLegacySessionGone);
    // The result is the same for several statuses, so the trace is checked for the one that was
    // raised.
    EXPECT_TRUE(
        m_tracer.Contains("rmt\trpc_send_receive4 call failed, RpcStatus is " + std::to_string(kRaiseCallFailed)));
    (void)RpcCloseContextHandle(&b, false, nullptr);
  }
}

// Work that needs the caller's identity runs only when impersonation
// worked: over TCP (1764) it is refused, never run as the server.
TEST_F(LegacyRpcTest, ImpersonationOverTcpIsRefused) {
  const std::string local = Serve("ncalrpc");
  const std::string tcp = Serve("ncacn_ip_tcp");
  m_sink->set_mode(FakeSink::Mode::kImpersonate);
  // All identifier and no body: the shortest request that the stub accepts.
  const std::vector<uint8_t> request(16, 0);
  std::vector<uint8_t> reply;

  // TCP has to go first: `workRan` is never reset, so after a successful local call it could no
  // longer show that the work was refused.
  std::unique_ptr<RpcBindingObject> overTcp = Compose("ncacn_ip_tcp", tcp);
  // The sink's eAccessDenied is not passed on; the client sees the same result as for any call
  // that could not be served.
  EXPECT_EQ(rpc_send_receive3(overTcp.get(), &m_tracer, make_range(request.data(), request.size()), &reply),
            eLegacySessionGone);
  // Together with the next check this places the refusal at the impersonation: the request reached
  // the sink, but the work behind it did not run.
  EXPECT_TRUE(m_sink->impersonationTried());
  EXPECT_FALSE(m_sink->workRan());

  std::unique_ptr<RpcBindingObject> overLrpc = Compose("ncalrpc", local);
  EXPECT_EQ(rpc_send_receive3(overLrpc.get(), &m_tracer, make_range(request.data(), request.size()), &reply), sOk);
  EXPECT_TRUE(m_sink->workRan());
  (void)RpcCloseContextHandle(&overTcp, false, nullptr);
  (void)RpcCloseContextHandle(&overLrpc, false, nullptr);
}

// Both registration roads register the main and the secondary interface.
TEST_F(LegacyRpcTest, RegisterIf3AndRegisterIfExRoads) {
  for (const bool exported : {true, false}) {
    SCOPED_TRACE(exported ? "RpcServerRegisterIf3" : "RpcServerRegisterIfEx");
    // Hides or shows the newer registration function, so that each round takes the other road.
    win::TEST_SetRpcServerRegisterIf3Exported(exported);
    // The lookup's result is kept between registrations, so without a reset the second round would
    // go on using what the first one found.
    ResetRegisterIf3LookupForTesting();
    // The first round's lines would otherwise satisfy the checks of the second.
    m_tracer.Clear();
    const std::string endpoint = Serve("ncalrpc", kInstanceId);
    // The line must be there on the first road and missing on the second.
    EXPECT_EQ(m_tracer.Contains("rmt\tfnRpcServerRegisterIf3 used, status 0"), exported);
    EXPECT_TRUE(m_tracer.Contains("rmt\tRegistering secondary interface"));
    EXPECT_TRUE(m_tracer.Contains("rmt\tAttempt to register RPC server, status 0"));
    // Peer id 0 addresses the main interface and kInstanceId the secondary one, both on the same
    // endpoint.
    for (const uint64_t peer : {uint64_t{0}, kInstanceId}) {
      std::unique_ptr<RpcBindingObject> b = Compose("ncalrpc", endpoint, peer);
      std::vector<uint8_t> out;
      // The retired procedure answers: the interface is there.
      EXPECT_EQ(rpc_send_receive2(b.get(), {}, &m_tracer, &out), eLegacySessionGone);
      // The traced status proves that the procedure itself answered; an interface that was not
      // registered would fail with another one.
      EXPECT_TRUE(
          m_tracer.Contains("rmt\trpc_send_receive2 call failed, RpcStatus is " + std::to_string(kRaiseRetired)));
      (void)RpcCloseContextHandle(&b, false, nullptr);
    }
    // Without this the second round could be answered by the interfaces of the first.
    RpcUnregisterInterfaces();
    win::RpcMgmtStopServerListening(nullptr);
  }
  // The switch is not part of the fixture, so it is put back by hand for the tests that follow.
  win::TEST_SetRpcServerRegisterIf3Exported(true);
  ResetRegisterIf3LookupForTesting();
}

bool LookUpProcess(uint32_t pid, std::string* endpoint) noexcept {
  // One known process; false for any other id leaves the endpoint name as it was given.
  if (pid != 4242) return false;
  *endpoint = win::rpc_testing::LastEndpoint();
  return true;
}

TEST_F(LegacyRpcTest, ProcessEndpointNamesAreLookedUp) {
  Serve("ncalrpc");
  // The lookup is shared by the whole process, so the test clears it again at its end.
  SetProcessEndpointLookup(&LookUpProcess);
  struct Row {
    const char* endpoint;
    bool reached;
  };
  // 4294971538 is 2^32 + 4242: a parser that let it wrap would find the known process. A leading
  // zero does no harm, while a sign or a trailing letter means that the rest is not all digits.
  const Row rows[] = {
      {"DVRemote:4242", true},   {"DVRemote:4242x", false},                                  // not a number as a whole
      {"DVRemote:+4242", false}, {"DVRemote:04242", true},  {"DVRemote:4294971538", false},  // 4242 past 32 bits
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.endpoint);
    std::unique_ptr<RpcBindingObject> b;
    // Succeeds for every row: a name that is not looked up stays as a literal endpoint, which
    // nobody serves.
    ASSERT_EQ(RpcComposeBinding("ncalrpc", nullptr, row.endpoint, kIdentifier, 0, &b), sOk);
    std::vector<uint8_t> out;
    // The retired procedure's answer shows that the server was reached; otherwise the call fails
    // as unavailable.
    EXPECT_EQ(rpc_send_receive2(b.get(), {}, &m_tracer, &out),
              row.reached ? eLegacySessionGone : eLegacyServerUnavailable);
    (void)RpcCloseContextHandle(&b, false, nullptr);
  }
  SetProcessEndpointLookup(nullptr);
}

// The server may identify this client but not impersonate it.
TEST_F(LegacyRpcTest, AuthInfoIsIdentifyOnly) {
  // No server is needed, as the setting is stored on the client's binding.
  std::unique_ptr<RpcBindingObject> b = Compose("ncalrpc", "DVRemote:1");
  ASSERT_EQ(RpcSetAuthInfo(b.get()), sOk);
  // Start values that the query must overwrite, so an output it left alone would fail the checks
  // below.
  uint32_t level = 99, service = 99;
  win::RPC_SECURITY_QOS qos{};
  // Read back from the runtime's handle, so the test sees what was really set and not what was
  // asked for.
  ASSERT_EQ(win::RpcBindingInqAuthInfoEx(b->handle, &level, &service, &qos), 0u);
  EXPECT_EQ(level, win::RPC_C_AUTHN_LEVEL_DEFAULT);
  EXPECT_EQ(service, win::RPC_C_AUTHN_DEFAULT);
  EXPECT_EQ(qos.Version, 1u);
  EXPECT_EQ(qos.Capabilities, 0u);
  EXPECT_EQ(qos.IdentityTracking, win::RPC_C_QOS_IDENTITY_STATIC);
  EXPECT_EQ(qos.ImpersonationType, win::RPC_C_IMP_LEVEL_IDENTIFY);
}

// Needs neither server nor fixture: the stubs must notice the null binding before they build or
// send anything.
TEST(LegacyRpcClient, MissingBindingObject) {
  testing::CapturingTracer tracer;
  std::vector<uint8_t> out;
  // The local failure is traced with its own status, 87, but returned as a lost session, like a
  // call that failed on the way.
  EXPECT_EQ(rpc_send_receive2(nullptr, {}, &tracer, &out), eLegacySessionGone);
  EXPECT_TRUE(tracer.Contains("rmt\trpc_send_receive2 failed, RpcStatus is 87"));
  win::NDR_CCONTEXT context = nullptr;
  EXPECT_EQ(rpc_init_context_handle(nullptr, &context, 0, 1, &tracer), eLegacySessionGone);
  EXPECT_TRUE(tracer.Contains("rmt\trpc_init_context_handle failed, RpcStatus is 87"));
  // This one sends nothing and reports the missing binding directly.
  EXPECT_EQ(RpcSetAuthInfo(nullptr), eInvalidArgument);
}

}  // namespace
}  // namespace zyn::legacy
