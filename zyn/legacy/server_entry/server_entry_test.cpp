// zyn/legacy/server_entry/server_entry_test.cpp
#include "zyn/legacy/server_entry/server_entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/seh/seh.h"
#include "testing/tracers.h"
#include "zyn/legacy/packets/buffer.h"
#include "zyn/legacy/packets/headers.h"
#include "zyn/legacy/server_entry/client_call.h"

namespace {

// A read through a null pointer, as a served routine's fault (the
// sanitizers' own null check is off so the fault itself happens).
volatile int* volatile g_null = nullptr;
__attribute__((no_sanitize("undefined"))) zyn::result_t ReadNull() { return *g_null; }

using namespace zyn;
using namespace zyn::legacy;

// Stands for a connection only by being non-null: the tests pass it to SetBinding to make a
// session count as connected, and no row expects a service call to go out through it.
class FakeBinding final : public ObjectImpl<IDVSessionBinding> {
 public:
  // The object lives on a test's stack while sessions hold references to it, so dropping a
  // reference must not free anything.
  void Destroy() noexcept override {}
  result_t SendServiceCall(DVSession*, uint16_t, range_t<const uint8_t>, std::vector<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
};

// The layer as the routines see it: sessions by own id, and what was
// dispatched.
class FakeContext final : public ILegacyServerContext {
 public:
  // The key is the id the test chose, 7 in the tables below, and not the random own id that Create
  // drew for the session.
  result_t FindSessionById(uint64_t id, objptr_t<DVSession>* out) noexcept override {
    auto it = sessions.find(id);
    if (it == sessions.end()) return eNotFound;
    *out = it->second;
    return sOk;
  }
  // The three serve methods return different codes, 0x10, 0x11 and 0x12, so the result carried
  // back in a response shows which of them ran, independently of `dispatched`.
  result_t ServeInternalCall(DVSession*, win::RPC_BINDING_HANDLE, range_t<const uint8_t>,
                             std::vector<uint8_t>* out) noexcept override {
    dispatched.push_back("internal");
    out->assign({9});
    return 0x10;
  }
  result_t ServeLegacyCall(DVSession*, win::RPC_BINDING_HANDLE, range_t<const uint8_t>,
                           std::vector<uint8_t>*) noexcept override {
    dispatched.push_back("legacy");
    return 0x11;
  }
  result_t ServeFrameworkMessage(DVSession*, win::RPC_BINDING_HANDLE, range_t<const uint8_t> payload, HandleVector*,
                                 std::vector<uint8_t>* out) noexcept override {
    dispatched.push_back("framework");
    out->assign(payload.begin(), payload.end());
    return 0x12;
  }
  std::map<uint64_t, objptr_t<DVSession>> sessions;
  std::vector<std::string> dispatched;
};

// The identity the fake peer signs with. ServerSession stores the same pair in the session, so a
// request signed with these two values matches and one signed with others does not.
constexpr uint64_t kPeerId = 0x1111222233334444ull;
constexpr uint64_t kPeerSalt = 0x5555666677778888ull;

// A server-side session with the peer's values, in `state`, bound or not.
objptr_t<DVSession> ServerSession(uint32_t state, bool bound, FakeBinding& binding) {
  RemoteProcessAddress address;
  objptr_t<DVSession> s;
  EXPECT_EQ(DVSession::Create(address, "peer", nullptr, &s), 0);
  s->SetPeerValues(kPeerId, kPeerSalt);
  // State and binding are set independently, which lets a row build a session that is in state 4
  // but has no binding.
  s->ExchangeState(state);
  if (bound) s->SetBinding(&binding);
  return s;
}

// Frames the payload as the server expects it: {1, 2, 3} becomes 8 + 4 + 3 + 3 = 18 bytes, with L
// = 3 stored at offset 8.
std::vector<uint8_t> FrameworkMessage(const std::vector<uint8_t>& payload) {
  return MakeFrameworkMessage(make_range(payload.data(), payload.size()));
}

// Builds a signed request as it goes over the wire. `a` and `b` are the two values the integrity
// code is made with: the peer's id and salt for a real session, 0 and 0 for session id 0. Other
// values give a request that parses but fails the integrity check.
std::vector<uint8_t> V3Request(uint64_t sessionId, uint16_t type, const std::vector<uint8_t>& data, uint64_t a,
                               uint64_t b) {
  RpcRequestHeaderV3 h;
  h.set_version(kHeaderV3);
  h.set_session_id(sessionId);
  h.set_call_type(type);
  h.StampTime();
  h.SetData(make_range(data.data(), data.size()));
  h.Sign(a, b);
  std::vector<uint8_t> out;
  EXPECT_EQ(h.WriteMessage(&out), 0);
  return out;
}

// The 25-byte rows sit on either side of the limit: 25 - 15 = 10, so L = 10 is accepted and L = 11
// is refused.
TEST(FrameworkMessage, SizeChecks) {
  struct Row {
    const char* name;
    size_t length;
    uint32_t contained;
    result_t expected;
  };
  const Row rows[] = {
      {"14 bytes: shorter than the frame", 14, 0, eBadFrameworkMessage},
      {"15 bytes, empty payload", 15, 0, 0},
      {"exact fit", 25, 10, 0},
      {"L one too large", 25, 11, eBadFrameworkMessage},
      {"L = 0xFFFFFFF1 in 15 bytes: L + 15 wraps to 0", 15, 0xFFFFFFF1u, eBadFrameworkMessage},
      {"L = 0xFFFFFFFF", 40, 0xFFFFFFFFu, eBadFrameworkMessage},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> m(row.length, 0);
    // L takes the bytes 8 to 11, so a buffer shorter than 12 has no room for it. The 14-byte row
    // has the room and is refused for its total length alone.
    if (row.length >= 12) StoreLe(m.data() + 8, row.contained);
    zyn::testing::CapturingTracer tracer;
    range_t<const uint8_t> payload;
    EXPECT_EQ(CheckFrameworkMessage(make_range(m.data(), m.size()), "rpc_send_receive_server2", &tracer, &payload),
              row.expected);
    if (row.expected == 0) {
      EXPECT_EQ(payload.size(), row.contained);
      // The payload has to be a view into the message itself, not a copy, so it is valid only as
      // long as the message bytes are.
      EXPECT_EQ(payload.begin(), m.data() + kFrameworkPayloadOffset);
    }
  }
}

TEST(ServerV3, DecisionTable) {
  FakeBinding binding;
  const std::vector<uint8_t> data = FrameworkMessage({1, 2, 3});
  struct Row {
    const char* name;
    uint64_t sessionId;  // 0, 7 (known) or 8 (unknown)
    uint16_t type;
    uint32_t state;
    bool bound;
    bool legacyForbidden;
    bool goodCode;
    // What ServeV3Request itself returns. A nonzero value means that the request was turned down
    // before dispatch and that no reply was written; 0 means that a response exists, even if the
    // call in it failed, as in the row for forbidden legacy calls, where eAccessDenied travels
    // inside the reply.
    result_t expected;
    result_t callResult;  // when expected is 0
    const char* dispatched;
    const char* traced;
  };
  const Row rows[] = {
      {"zero session, internal call", 0, 0, 4, true, false, true, 0, 0x10, "internal", "Zero session call"},
      {"zero session, call type 1", 0, 1, 4, true, false, true, eNotFound, 0, "",
       "rmt\tWrong call type: 1 - deny call"},
      {"zero session, bad code", 0, 0, 4, true, false, false, eInvalidSignature, 0, "", "wrong integrity code"},
      {"unknown session", 8, 1, 4, true, false, true, eNotFound, 0, "", "rmt\tNo session found for ID 8 - deny call"},
      {"not established", 7, 1, 0, true, false, true, eNotFound, 0, "", "is established yet ID:7"},
      {"established, not connected", 7, 1, 4, false, false, true, eNotFound, 0, "",
       "rmt\tNo connection for this session 7 - deny call"},
      {"integrity mismatch", 7, 1, 4, true, false, false, eInvalidSignature, 0, "", "wrong integrity code"},
      {"legacy call", 7, 1, 4, true, false, true, 0, 0x11, "legacy", "rmt\tin: "},
      {"legacy calls forbidden", 7, 1, 4, true, true, true, 0, eAccessDenied, "", "incoming dravel call rejected"},
      {"framework message", 7, 2, 4, true, false, true, 0, 0x12, "framework", "rmt\tin: "},
      {"framework message as type 3", 7, 3, 4, true, false, true, 0, 0x12, "framework", "rmt\tin: "},
      {"internal call on a session, not yet established", 7, 0, 0, false, false, true, 0, 0x10, "internal", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeContext context;
    objptr_t<DVSession> s = ServerSession(row.state, row.bound, binding);
    if (row.legacyForbidden) s->SetLegacyCallPermission(0xFFFFFFFFu);
    context.sessions[7] = s;
    uint64_t a = row.sessionId == 0 ? 0 : kPeerId;
    uint64_t b = row.sessionId == 0 ? 0 : kPeerSalt;
    // Makes the code wrong in both cases: for session 7 only the lowest bit of the salt flips (the
    // final 8888 becomes 8889), and for session id 0 the pair 0, 0 becomes 1, 1.
    if (!row.goodCode) b ^= 1, a = a == 0 ? 1 : a;
    const std::vector<uint8_t> request = V3Request(row.sessionId, row.type, data, a, b);
    zyn::testing::CapturingTracer tracer;
    std::vector<uint8_t> reply;
    EXPECT_EQ(ServeV3Request(context, nullptr, make_range(request.data(), request.size()), &reply, &tracer),
              row.expected);
    EXPECT_EQ(context.dispatched.empty() ? std::string() : context.dispatched[0], row.dispatched);
    if (*row.traced != 0) {
      EXPECT_TRUE(tracer.Contains(row.traced));
    }
    if (row.expected == 0) {
      RpcResponseHeaderV3 response;
      result_t called = 0;
      range_t<const uint8_t> back;
      ASSERT_EQ(GetResponseData(make_range(reply.data(), reply.size()), response, &called, &back), 0);
      EXPECT_EQ(called, row.callResult);
    } else {
      EXPECT_TRUE(reply.empty());
    }
  }
}

// A tracer that hands its records on and runs `onWait` when a served call
// begins to wait for its session's connect (on the serving thread, before
// the wait).
class WaitWatchingTracer final : public ITracer {
 public:
  uint32_t AddRef() noexcept override { return inner.AddRef(); }
  uint32_t Release() noexcept override { return inner.Release(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != ITracer::uuid) return eNoInterface;
    *out = static_cast<ITracer*>(this);
    return sOk;
  }
  result_t ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept override {
    return inner.ReserveRecord(level, buffer, size);
  }
  // A length of -1 as size_t marks a NUL-terminated text, which is measured here. The text is
  // searched before `inner` gets the record, because the buffer came from `inner` and may not be
  // readable once submitted.
  result_t SubmitRecord(char* text, size_t length) noexcept override {
    const bool waiting = text != nullptr && std::string_view(text, length == static_cast<size_t>(-1)
                                                                       ? std::strlen(text)
                                                                       : length)
                                                    .find("being established") != std::string_view::npos;
    const result_t r = inner.SubmitRecord(text, length);
    if (waiting && onWait) onWait();
    return r;
  }
  zyn::testing::CapturingTracer inner;
  std::function<void()> onWait;
};

// Two connects that cross: the deciding peer counts the session connected
// once it has answered this side's reuse and may call before the answer is
// back here. A call on a session whose connect is under way waits for it to
// settle, then is served, or refused when the connect failed meanwhile.
TEST(ServerV3, ACallDuringItsSessionsConnectWaitsForItToSettle) {
  FakeBinding binding;
  const std::vector<uint8_t> data = FrameworkMessage({4, 5});
  struct Row {
    const char* name;
    uint32_t during;  // the session's state when the call arrives
    uint32_t settled;
    bool bound;
    result_t expected;
    const char* traced;
  } rows[] = {
      {"outgoing connect in flight, then bound", 1, 4, true, 0, "rmt\tin: "},
      {"incoming connect being authorised, then bound", 2, 4, true, 0, "rmt\tin: "},
      {"connected, bound while the call waits", 3, 4, true, 0, "rmt\tin: "},
      {"the connect failed meanwhile", 3, 6, false, eNotFound, "rmt\tNo connection for this session 7 - deny call"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeContext context;
    // Unbound at first in all rows, so a served call proves that the state and the binding were
    // read again after the wait.
    objptr_t<DVSession> s = ServerSession(row.during, false, binding);
    context.sessions[7] = s;
    WaitWatchingTracer tracer;
    int waits = 0;
    // Runs on the serving thread between the trace and the wait, so no second thread is needed and
    // the wait finds its condition met at once instead of using up its limit.
    tracer.onWait = [&] {
      ++waits;
      s->ExchangeState(row.settled);
      if (row.bound) s->SetBinding(&binding);
    };
    const std::vector<uint8_t> request = V3Request(7, 2, data, kPeerId, kPeerSalt);
    std::vector<uint8_t> reply;
    EXPECT_EQ(ServeV3Request(context, nullptr, make_range(request.data(), request.size()), &reply, &tracer),
              row.expected);
    EXPECT_EQ(waits, 1);
    EXPECT_TRUE(tracer.inner.Contains("rmt\tConnection for this session is being established, ID:7 - wait"));
    EXPECT_TRUE(tracer.inner.Contains(row.traced));
    EXPECT_EQ(context.dispatched, row.expected == 0 ? std::vector<std::string>{"framework"} : std::vector<std::string>{});
  }
}

// The whole request would be served as an internal call, as the first row of the decision table
// shows, so each refusal here is due to the missing bytes alone. The loop runs from 0 bytes to one
// short of the full size, and the null tracer shows that tracing is optional.
TEST(ServerV3, ShortAndMalformedRequests) {
  FakeContext context;
  std::vector<uint8_t> request = V3Request(0, 0, {1, 2}, 0, 0);
  for (size_t cut = 0; cut < request.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> reply;
    EXPECT_NE(ServeV3Request(context, nullptr, make_range(request.data(), cut), &reply, nullptr), 0);
    EXPECT_TRUE(context.dispatched.empty());
  }
}

// A V4 packet as the client writes it, parsed as the procedure parses it.
struct V4Packet {
  std::vector<uint8_t> bytes;
  RpcProtocolProcessorIn reader{nullptr, nullptr, false};
  V4Packet(uint64_t sessionId, uint16_t type, const std::vector<uint8_t>& data, uint64_t a, uint64_t b,
           uint32_t callId) {
    RpcRequestHeaderV4 h;
    h.set_session_id(sessionId);
    h.set_call_type(type);
    h.SetData(make_range(data.data(), data.size()));
    h.Sign(a, b);
    std::vector<uint8_t> message;
    EXPECT_EQ(h.WriteMessage(&message), 0);
    RpcProtocolProcessorOut out(nullptr);
    out.SetCallData(make_range<const uint8_t>(message.data(), message.size()));
    // Call id 0 leaves the packet without call identification. This comes before the size is asked
    // for, since it can change it.
    if (callId != 0) out.SetCallIdentification(callId, 0);
    bytes.resize(out.GetPacketSize());
    EXPECT_EQ(out.ConstructPacket(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(reader.ParsePacket(bytes.data(), bytes.size()), 0);
  }
};

TEST(ServerV4, DecisionTableAndNoCallIdBeforeTheChecks) {
  FakeBinding binding;
  const std::vector<uint8_t> data = FrameworkMessage({4, 5});
  constexpr uint32_t kCallId = 77;
  struct Row {
    const char* name;
    uint64_t sessionId;
    uint16_t type;
    uint32_t state;
    bool bound;
    bool goodCode;
    result_t expected;
    // The result inside the response, looked at only when the request is accepted. Type 9 shows
    // the difference: the packet passes the checks and is answered, but the answer carries
    // eUnexpected.
    result_t callResult;
  };
  const Row rows[] = {
      {"session id 0", 0, 2, 4, true, true, eNotFound, 0},
      {"unknown session", 8, 2, 4, true, true, eNotFound, 0},
      {"not established", 7, 2, 3, true, true, eNotFound, 0},
      {"not connected", 7, 2, 4, false, true, eNotFound, 0},
      {"integrity mismatch", 7, 3, 4, true, false, eInvalidSignature, 0},
      {"framework message", 7, 3, 4, true, true, 0, 0x12},
      {"unknown type", 7, 9, 4, true, true, 0, eUnexpected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeContext context;
    objptr_t<DVSession> s = ServerSession(row.state, row.bound, binding);
    context.sessions[7] = s;
    // The call id is already taken on this session: a routine that registers
    // the packet's call would trace that it could not.
    IncomingCallScope taken;
    ASSERT_EQ(taken.Enter(s.get(), kCallId, 0), 0);
    // A salt one too high is enough to spoil the code. The rows for session ids 0 and 8 carry a
    // code made with the peer's values and still have to fail with eNotFound.
    V4Packet packet(row.sessionId, row.type, data, kPeerId, row.goodCode ? kPeerSalt : kPeerSalt + 1, kCallId);
    RpcProtocolProcessorOut writer(nullptr);
    zyn::testing::CapturingTracer tracer;
    EXPECT_EQ(ServeV4Request(context, nullptr, packet.reader, writer, &tracer), row.expected);
    const bool registrationTried = tracer.Contains("call wasn't assigned to session");
    // A failed registration does not stop the call: the accepted rows expect both this trace and
    // an answer.
    EXPECT_EQ(registrationTried, row.expected == 0) << "only a checked packet may register its call";
    if (row.expected == 0) {
      // The reply as it goes out: the writer's packet, read back.
      std::vector<uint8_t> wire(writer.GetPacketSize());
      ASSERT_EQ(writer.ConstructPacket(wire.data(), wire.size()), sOk);
      RpcProtocolProcessorIn replyReader(nullptr, nullptr, false);
      ASSERT_EQ(replyReader.ParsePacket(wire.data(), wire.size()), sOk);
      RpcResponseHeaderV4 response;
      result_t called = 0;
      range_t<const uint8_t> back;
      ASSERT_EQ(GetResponseData(replyReader.GetCallData(), response, &called, &back), 0);
      EXPECT_EQ(called, row.callResult);
      EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), writer.ReplyData());
    } else {
      EXPECT_TRUE(context.dispatched.empty());
    }
  }
}

// Types 0 and 1 use the V3 procedure whatever the features. Type 2 moves to V4 when bit 0 or bit 1
// is set, and bit 0 decides the type sent: features 2 send 2, features 1 or 3 send 3. Handles can
// travel with V4 only, so a call that would use V3 gets eNotSupported. Type 3 is a result of the
// selection and is refused as an input.
TEST(ClientCall, ProcedureSelectionByFeatureBits) {
  struct Row {
    const char* name;
    uint16_t type;
    uint32_t features;
    bool handles;
    result_t result;
    uint32_t procedure;
    uint16_t sent;
  };
  const Row rows[] = {
      {"internal call", 0, 3, false, 0, kProcedureV3, 0},
      {"legacy call", 1, 3, false, 0, kProcedureV3, 1},
      {"framework message, no features", 2, 0, false, 0, kProcedureV3, 2},
      {"framework message, feature bit 1 only", 2, 2, false, 0, kProcedureV4, 2},
      {"framework message, feature bit 0", 2, 1, false, 0, kProcedureV4, 3},
      {"framework message with handles, no features", 2, 0, true, eNotSupported, kProcedureV3, 2},
      {"framework message with handles, features", 2, 3, true, 0, kProcedureV4, 3},
      {"legacy call with handles", 1, 3, true, eNotSupported, kProcedureV3, 1},
      {"type 3 asked directly", 3, 3, false, eUnexpected, kProcedureV3, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProcedureChoice c = SelectProcedure(row.type, row.features, row.handles);
    EXPECT_EQ(c.result, row.result);
    if (c.result == 0) {
      EXPECT_EQ(c.procedure, row.procedure);
      EXPECT_EQ(c.sentType, row.sent);
    }
  }
}

// Covers the ways out of a routine short of a fatal fault: a normal result passes unchanged, a C++
// exception and a non-continuable raise turn into eUnknownException, and a continuable raise with
// the agreed code returns to the routine.
TEST(ServedRoutine, SoftwareExceptionsBecomeResults) {
  zyn::testing::CapturingTracer tracer;
  EXPECT_EQ(RunServedRoutine("r", &tracer, [] { return result_t{0x21}; }), 0x21);
  EXPECT_EQ(RunServedRoutine("r", &tracer, []() -> result_t { throw std::runtime_error("x"); }), eUnknownException);
  EXPECT_TRUE(tracer.Contains("rmt\tr exception during method call"));
  EXPECT_EQ(RunServedRoutine("r", &tracer,
                             []() -> result_t {
                               win::RaiseException(0xE0001234u, win::EXCEPTION_NONCONTINUABLE, 0, nullptr);
                               return 0;
                             }),
            eUnknownException);
  EXPECT_EQ(RunServedRoutine("r", &tracer,
                             []() -> result_t {
                               // With flags 0 the raise is continuable and execution resumes after
                               // it, which is why 0x22 is the result and not an error.
                               win::RaiseException(kContinueExecutionCode, 0, 0, nullptr);
                               return 0x22;
                             }),
            0x22);
}

// Runs in the faulting process, which the death test starts separately, so the fault can be shown
// to the parent only through stderr, where EXPECT_EXIT looks for the text.
void ReportToStderr(win::EXCEPTION_POINTERS* pointers) noexcept {
  const uint32_t code =
      pointers != nullptr && pointers->ExceptionRecord != nullptr ? pointers->ExceptionRecord->ExceptionCode : 0;
  std::fprintf(stderr, "fatal fault reported %08X\n", code);
}

TEST(ServedRoutineDeathTest, NullDereferenceIsReportedAndEndsTheProcessWithItsCode) {
  // This style runs the test binary again for the child instead of continuing from a bare fork, so
  // threads of this process cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Two things must hold: the exit status derived from the access violation and the reporter's
  // line. If RunServedRoutine returned, the _Exit(0) after it would give status 0 and fail the
  // first.
  EXPECT_EXIT(
      {
        win::InstallSignalBridge();
        SetFatalFaultReporter(&ReportToStderr);
        (void)RunServedRoutine("r", nullptr, &ReadNull);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(win::ExitStatusOf(win::EXCEPTION_ACCESS_VIOLATION)), "fatal fault reported C0000005");
}

}  // namespace
