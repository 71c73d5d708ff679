/*
 * Drives DVSession objects built by DVSession::Create against stack-based doubles for the binding
 * and the service handler. The first group covers ids, interfaces, handler slots, service requests
 * and the session-id policy; the second covers call tracking, where incoming and outgoing calls
 * are registered, linked as parent and child, and waited for. Tests that need two threads wait on
 * flags or on a trace line instead of sleeping, so the order of steps does not depend on timing.
 * SessionPolicy and the active call slot live outside any session, so tests that change them set
 * them back.
 */
#include "zyn/legacy/sessions/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win/sync/tls.h"
#include "testing/tracers.h"
#include "zyn/legacy/sessions/random.h"

namespace zyn::legacy {
namespace {

using zyn::testing::CapturingTracer;

// A failed Create is only recorded by EXPECT_EQ, and `s` is returned as it stands, so a caller
// that cannot go on without a session has to assert on it. Process id 0 means a peer on another
// machine.
objptr_t<DVSession> MakeSession(ITracer* tracer, uint32_t pid = 0) {
  RemoteProcessAddress address;
  address.processId = pid;
  objptr_t<DVSession> s;
  EXPECT_EQ(DVSession::Create(address, "peer", tracer, &s), sOk);
  return s;
}

// Waits (without a time assertion) until `tracer` has a line containing `part`.
void AwaitTrace(const CapturingTracer& tracer, const char* part) {
  while (!tracer.Contains(part)) std::this_thread::yield();
}

// A binding that answers every service call with a fixed result.
// Test doubles live on the test's stack: the last Release destroys nothing.
class FakeBinding final : public ObjectImpl<IDVSessionBinding> {
 public:
  void Destroy() noexcept override {}
  result_t answer = sOk;
  int calls = 0;
  result_t SendServiceCall(DVSession*, uint16_t, range_t<const uint8_t>, std::vector<uint8_t>* out) noexcept override {
    ++calls;
    // The bytes are written whatever `answer` is, so a test tells success from failure by the
    // result and not by the output.
    if (out != nullptr) out->assign({1, 2});
    return answer;
  }
};

// Accepts or refuses attachment as `attachResult` says and answers a request with the low byte of
// its type. `attachedTo` takes no reference; it serves for comparing addresses and should not be
// used once the session is gone.
class FakeHandler final : public ObjectImpl<IDVServiceHandler> {
 public:
  void Destroy() noexcept override {}
  result_t attachResult = sOk;
  bool throwIt = false;
  IDVServiceSession* attachedTo = nullptr;
  result_t Attach(IDVServiceSession* session) noexcept override {
    attachedTo = session;
    return attachResult;
  }
  result_t ProcessRequest(uint16_t type, range_t<const uint8_t>, std::vector<uint8_t>* out) noexcept override {
    // Nothing is thrown here: the method is noexcept, so an exception leaving it would terminate
    // the process. The failure travels as a result code.
    if (throwIt) return eUnknownException;
    // The cast keeps the low byte, so request type 0xFFF3 is answered with the single byte 0xF3.
    out->assign({static_cast<uint8_t>(type)});
    return sOk;
  }
};

TEST(LegacySession, IdsAndSaltsAreSecretsNotGeneratorDraws) {
  CapturingTracer tracer;
  SeedRandom(12345);
  objptr_t<DVSession> a = MakeSession(&tracer);
  // Going back to the same seed restarts the generator's sequence. If the salts were drawn from
  // it, both sessions would get the same one.
  SeedRandom(12345);
  objptr_t<DVSession> b = MakeSession(&tracer);
  ASSERT_TRUE(a && b);
  // The same generator seed gives different secrets.
  EXPECT_NE(a->ownSalt(), b->ownSalt());
  EXPECT_NE(a->ownSessionId(), b->ownSessionId());
  // The high halves need a check of their own: the low halves differ by the counter, so the full
  // ids would be unequal even with identical high halves.
  EXPECT_NE(a->ownSessionId() >> 32, b->ownSessionId() >> 32);
  // The low halves are the process-wide counter.
  EXPECT_EQ(static_cast<uint32_t>(b->ownSessionId()), static_cast<uint32_t>(a->ownSessionId()) + 1);
  // A separate generator with the same seed repeats the draws a session would have seen, joined
  // here into one 64-bit value to hold against the salt.
  CmwcGenerator g;
  g.Seed(12345);
  const uint64_t draws = (uint64_t{g.Next()} << 32) | g.Next();
  EXPECT_NE(a->ownSalt(), draws);
  // Call tracking is on from the start. The call tests rely on that until RestrictFeatures takes
  // it away.
  EXPECT_EQ(a->features(), kFeatureMessagesAsType3 | kFeatureCallTracking);
  EXPECT_EQ(a->state(), 0u);
}

TEST(LegacySession, AnswersItsTwoInterfaces) {
  objptr_t<DVSession> s = MakeSession(nullptr);
  void* p = nullptr;
  // A successful query hands out a reference, which the test releases each time; the refused one
  // at the end leaves nothing to release.
  ASSERT_EQ(s->QueryInterface(0x08ED3256u, &p), sOk);
  EXPECT_EQ(p, static_cast<IDVSession*>(s.get()));
  // The void pointer holds the address of the IDVSession part, so it has to be cast back to
  // exactly that type before going on to the IObject base. A direct cast to IObject would skip the
  // conversion between the two.
  static_cast<IObject*>(static_cast<IDVSession*>(p))->Release();
  ASSERT_EQ(s->QueryInterface(0x8803F0A0u, &p), sOk);
  EXPECT_EQ(p, static_cast<IDVServiceSession*>(s.get()));
  static_cast<IDVServiceSession*>(p)->Release();
  EXPECT_EQ(s->QueryInterface(0x12345678u, &p), eNoInterface);
}

TEST(LegacySession, ServiceHandlerSlots) {
  CapturingTracer tracer;
  objptr_t<DVSession> s = MakeSession(&tracer);
  FakeHandler handler;
  // This is the test's own reference. It keeps the count above zero while the session uses the
  // handler, and lets the last Release show whether the session gave back everything it took.
  handler.AddRef();
  std::vector<uint8_t> out;
  // Handler types start at 0xFFF0, so 0xFFEF is just below the range; 0xFFFF, used further down,
  // is still inside it. A null handler is refused even for a valid type.
  EXPECT_EQ(s->SetServiceHandler(0xFFEF, &handler), eInvalidArgument);
  EXPECT_EQ(s->SetServiceHandler(0xFFF0, nullptr), eInvalidArgument);
  // A type inside the range without a handler gives eMethodNotFound and a trace line with the type
  // in decimal (0xFFF3 is 65523). A type outside the range, such as 2, gives eInvalidArgument
  // instead.
  EXPECT_EQ(s->ProcessRequest(0xFFF3, {}, &out), eMethodNotFound);
  EXPECT_TRUE(tracer.Contains("rmt\tDVSession::ProcessRequest has no protocol 65523"));
  EXPECT_EQ(s->ProcessRequest(2, {}, &out), eInvalidArgument);

  ASSERT_EQ(s->SetServiceHandler(0xFFF3, &handler), sOk);
  EXPECT_EQ(handler.attachedTo, static_cast<IDVServiceSession*>(s.get()));
  // An occupied slot is refused even for the handler that already holds it; replacing a handler
  // takes a RemoveServiceHandler first.
  EXPECT_EQ(s->SetServiceHandler(0xFFF3, &handler), eAlreadyExists);
  ASSERT_EQ(s->ProcessRequest(0xFFF3, {}, &out), sOk);
  EXPECT_EQ(out, std::vector<uint8_t>{0xF3});
  handler.throwIt = true;
  EXPECT_EQ(s->ProcessRequest(0xFFF3, {}, &out), eUnknownException);  // the handler's failure, as a result
  // Removing is repeatable: an empty slot also gives sOk, and only a type outside the range is an
  // error.
  EXPECT_EQ(s->RemoveServiceHandler(0xFFF3), sOk);
  EXPECT_EQ(s->RemoveServiceHandler(0xFFF3), sOk);
  EXPECT_EQ(s->RemoveServiceHandler(1), eInvalidArgument);
  EXPECT_EQ(s->ProcessRequest(0xFFF3, {}, &out), eMethodNotFound);

  FakeHandler refusing;
  refusing.AddRef();
  refusing.attachResult = eAccessDenied;
  // The code returned by the handler's Attach comes back to the caller unchanged.
  EXPECT_EQ(s->SetServiceHandler(0xFFFF, &refusing), eAccessDenied);
  // The session has to go before the counts are checked, since it may hold references until then.
  // The handlers are also declared after `s`, so without this line they would be destroyed while
  // the session still existed.
  s = nullptr;
  EXPECT_EQ(handler.Release(), 0u);
  EXPECT_EQ(refusing.Release(), 0u);
}

TEST(LegacySession, ServiceRequestsNeedAConnectedUnfrozenSession) {
  objptr_t<DVSession> s = MakeSession(nullptr);
  std::vector<uint8_t> out;
  // Without a binding there is nothing to send through, and the request ends in eInvalidState.
  EXPECT_EQ(s->SendServiceRequest(0xFFF0, {}, &out), eInvalidState);
  FakeBinding binding;
  binding.AddRef();
  s->SetBinding(&binding);
  EXPECT_EQ(s->SendServiceRequest(0xFFF0, {}, &out), sOk);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
  // The binding's eLegacySessionGone is not passed on: the caller sees eInvalidState, the same
  // code as for a session without a binding.
  binding.answer = eLegacySessionGone;
  EXPECT_EQ(s->SendServiceRequest(0xFFF0, {}, &out), eInvalidState);
  s->WaitForLockedSession();
  EXPECT_FALSE(s->IsConnected());
  EXPECT_EQ(s->SendServiceRequest(0xFFF0, {}, &out), eInvalidState);
  // Two calls reached the binding, the successful one and the one answered with
  // eLegacySessionGone. The request after the close was refused before the binding was asked.
  EXPECT_EQ(binding.calls, 2);
  s = nullptr;
  EXPECT_EQ(binding.Release(), 0u);
}

class LegacySessionPolicy : public ::testing::Test {
 protected:
  // TearDown also runs after a fatal assertion, so a row that fails halfway cannot leave its
  // policy settings to later tests.
  void TearDown() override {
    SessionPolicy::SetOwnWindowsSessionId(kWindowsSessionUnknown);
    SessionPolicy::SetCrossSessionCallsAllowed(true);
  }
};

TEST_F(LegacySessionPolicy, ValidateSessionIdMatrix) {
  // The peer in most rows is this very process, so `here` is the id ValidateSessionId will find
  // for it. Each row then chooses the own id to match it or not.
  const uint32_t here = RetrieveSessionId(static_cast<uint32_t>(::getpid()), nullptr);
  ASSERT_TRUE(IsValidSessionId(here));
  const uint32_t other = here + 1;
  // `own` plays the local side and `peerPid` the remote one. In "another session" the own id is
  // here + 1 while the peer's is `here`, and cross-session calls are off, so validation fails; the
  // same ids with such calls allowed pass. A null `trace` means that no line is checked.
  const struct {
    const char* name;
    uint32_t own;
    bool crossAllowed;
    uint32_t peerPid;  // 0: on another machine; 0x7FFFFFF0: no such process
    bool expected;
    const char* trace;
  } rows[] = {
      {"own id unknown", kWindowsSessionUnknown, false, static_cast<uint32_t>(::getpid()), true, nullptr},
      {"cross-session allowed", other, true, static_cast<uint32_t>(::getpid()), true, "has system session ID"},
      {"same session", here, false, static_cast<uint32_t>(::getpid()), true, "has system session ID"},
      {"another session", other, false, static_cast<uint32_t>(::getpid()), false,
       "belong to another session - freezed"},
      {"another machine", other, false, 0, true, "is not local - it will be always enabled"},
      {"no such process", other, false, 0x7FFFFFF0u, false, "has invalid session ID - freezed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SessionPolicy::SetOwnWindowsSessionId(row.own);
    SessionPolicy::SetCrossSessionCallsAllowed(row.crossAllowed);
    // A tracer for each row keeps a line written for an earlier row from satisfying this one.
    CapturingTracer tracer;
    objptr_t<DVSession> s = MakeSession(&tracer, row.peerPid);
    EXPECT_EQ(s->ValidateSessionId(), row.expected);
    if (row.trace != nullptr) {
      EXPECT_TRUE(tracer.Contains(row.trace));
    }
    // A failed validation has a lasting effect: even with a binding in place, requests end in
    // eSessionFrozen and the binding is not called.
    if (!row.expected) {
      FakeBinding binding;
      binding.AddRef();
      s->SetBinding(&binding);
      std::vector<uint8_t> out;
      EXPECT_EQ(s->SendServiceRequest(0xFFF1, {}, &out), eSessionFrozen);
      EXPECT_EQ(binding.calls, 0);
      // The binding lives in this inner block and the session outlives it, so the session must
      // drop its pointer before the block ends.
      s->SetBinding(nullptr);
      binding.Release();
    }
  }
}

TEST(LegacySessionCalls, DuplicatesAndUnknownCallsAreRefused) {
  CapturingTracer tracer;
  objptr_t<DVSession> s = MakeSession(&tracer);
  // The values are thread 1, call 7 and no parent. `b` repeats them in a second record, to tell a
  // repeated id from a repeated record.
  CallInfo a{1, 7, 0};
  CallInfo b{1, 7, 0};
  ASSERT_EQ(s->AssignOutgoingCall(&a), sOk);
  EXPECT_EQ(s->AssignOutgoingCall(&b), eUnexpected);
  EXPECT_TRUE(tracer.Contains("rmt\tAssignOutgoingCall: found call duplicate 7"));
  EXPECT_EQ(s->LeaveOutgoingCall(&b), eUnexpected);  // not the registered record
  EXPECT_EQ(s->LeaveOutgoingCall(&a), sOk);
  EXPECT_EQ(s->LeaveOutgoingCall(&a), eUnexpected);
  CallInfo in{1, 9, 0};
  ASSERT_EQ(s->AssignIncomingCall(&in), sOk);
  CallInfo in2{1, 9, 0};
  EXPECT_EQ(s->AssignIncomingCall(&in2), eUnexpected);
  EXPECT_EQ(s->LeaveIncomingCall(&in), sOk);
  EXPECT_EQ(s->LeaveIncomingCall(&in), eUnexpected);

  // The new set lacks kFeatureCallTracking. From here on both directions answer eNotSupported, and
  // IncomingCallScope::Enter hands the same code to its caller.
  s->RestrictFeatures(kFeatureMessagesAsType3);
  EXPECT_EQ(s->AssignOutgoingCall(&a), eNotSupported);
  EXPECT_EQ(s->AssignIncomingCall(&in), eNotSupported);
  IncomingCallScope scope;
  EXPECT_EQ(scope.Enter(s.get(), 0, 0), eNotSupported);
}

TEST(LegacySessionCalls, CallIdCounterSkipsZero) {
  objptr_t<DVSession> s = MakeSession(nullptr);
  // The counter steps before it returns: 0xFFFFFFFE gives 0xFFFFFFFF, the next step wraps to 0 and
  // is moved on to 1. Zero has to be skipped because it stands for "no call" in parent and active
  // call ids.
  s->SetCallIdCounterForTesting(0xFFFFFFFEu);
  EXPECT_EQ(s->NextCallId(), 0xFFFFFFFFu);
  EXPECT_EQ(s->NextCallId(), 1u);
  EXPECT_EQ(s->NextCallId(), 2u);
}

TEST(LegacySessionCalls, NestedCallsFindTheirParentOnlyInTheirSession) {
  CapturingTracer tracer;
  objptr_t<DVSession> one = MakeSession(&tracer);
  objptr_t<DVSession> two = MakeSession(&tracer);
  IncomingCallScope serving;
  // Entering makes 40 the active incoming call of this thread, and outgoing calls started on the
  // thread take their parent id from there.
  ASSERT_EQ(serving.Enter(one.get(), 40, 0), sOk);
  EXPECT_EQ(ActiveIncomingCallId(), 40u);
  {
    // Made while serving session one's call 40: its child.
    OutgoingCallScope nested;
    ASSERT_EQ(nested.Enter(one.get()), sOk);
    EXPECT_EQ(nested.info().parentCallId, 40u);
  }
  {
    // Made on another session: no parent there.
    OutgoingCallScope elsewhere;
    // A parent that this session does not know is no error: the call is registered with parent 0
    // and a trace line tells of it.
    ASSERT_EQ(elsewhere.Enter(two.get()), sOk);
    EXPECT_EQ(elsewhere.info().parentCallId, 0u);
    EXPECT_TRUE(tracer.Contains(
        "rmt\tAssignOutgoingCall: cannot find parent call 40 in this session, possibly it belongs to another one"));
  }
  EXPECT_EQ(serving.Leave(), sOk);
  EXPECT_EQ(ActiveIncomingCallId(), 0u);
}

// One outgoing call on `session` whose peer sends a nested child; the child
// runs on another thread until `release` is set.
struct NestedCall {
  objptr_t<DVSession> session;
  CallInfo parent{};
  // Set by the test when the child may leave; until then the child thread spins inside its
  // incoming call.
  std::atomic<bool> release{false};
  // Set just before Leave, not after it. Leave is what wakes the waiting parent, which could
  // otherwise return and read the flag before the child had set it.
  std::atomic<bool> childLeft{false};
  // Not atomic, so it may be read only after `child` has been joined.
  result_t childLeaveResult = sOk;
  // Destroying a joinable std::thread terminates the process, so each test sets `release` and
  // joins before the struct goes out of scope.
  std::thread child;

  // Registers the parent call, then enters child call 500 on a second thread. It returns only when
  // the child has entered, so a LeaveOutgoingCall that follows is sure to find a child to wait
  // for.
  void Start(uint32_t parentId) {
    parent.callId = parentId;
    parent.threadId = 1;
    ASSERT_EQ(session->AssignOutgoingCall(&parent), sOk);
    // The thread refers to this local variable, which works because Start does not return before
    // the thread has written it for the last time.
    std::atomic<bool> assigned{false};
    child = std::thread([this, parentId, &assigned] {
      IncomingCallScope in;
      EXPECT_EQ(in.Enter(session.get(), 500, parentId), sOk);
      // Reached even if Enter failed, as EXPECT_EQ does not return; otherwise Start would spin
      // forever.
      assigned = true;
      while (!release) std::this_thread::yield();
      childLeft = true;
      childLeaveResult = in.Leave();
    });
    while (!assigned) std::this_thread::yield();
  }
};

TEST(LegacySessionCalls, OutgoingCallWaitsForItsNestedChild) {
  CapturingTracer tracer;
  NestedCall call;
  call.session = MakeSession(&tracer);
  call.Start(11);
  EXPECT_TRUE(tracer.Contains("rmt\tAssignIncomingCall: call 500 [11] has been assigned to the parent call"));
  // The child is released only after the trace shows the parent waiting. Releasing it earlier
  // could let the child leave first, and the wait would go untested.
  std::thread releaser([&] {
    AwaitTrace(tracer, "rmt\tLeaveOutgoingCall: call 11 [0] is waiting for child call 500");
    call.release = true;
  });
  EXPECT_EQ(call.session->LeaveOutgoingCall(&call.parent), sOk);
  EXPECT_TRUE(call.childLeft);  // it did not return before its child left
  releaser.join();
  call.child.join();
  EXPECT_EQ(call.childLeaveResult, sOk);
  EXPECT_TRUE(tracer.Contains("rmt\tLeaveIncomingCall: call 500 [11] releases now parent call 11 in thread 1"));
}

TEST(LegacySessionCalls, WaitForChildEndsWhenTheSessionCloses) {
  CapturingTracer tracer;
  NestedCall call;
  call.session = MakeSession(&tracer);
  call.Start(12);
  std::thread closer([&] {
    AwaitTrace(tracer, "is waiting for child call 500");
    call.session->WaitForLockedSession();
  });
  // The child is still inside its call here, so only the close from the other thread can end this
  // wait, and it ends with eInvalidState instead of sOk.
  EXPECT_EQ(call.session->LeaveOutgoingCall(&call.parent), eInvalidState);
  EXPECT_FALSE(call.childLeft);
  closer.join();
  // The child leaves later and no longer finds its parent.
  call.release = true;
  call.child.join();
  EXPECT_EQ(call.childLeaveResult, sOk);
  EXPECT_FALSE(tracer.Contains("releases now parent call"));
}

TEST(LegacySessionCalls, WaitForChildIsBounded) {
  CapturingTracer tracer;
  const uint32_t limit = SessionPolicy::ChildWaitLimitMs();
  // Nobody releases the child during the wait, so this limit of 1 ms is what ends it, with
  // eTimeout. The previous limit is put back right afterwards.
  SessionPolicy::SetChildWaitLimitMs(1);
  NestedCall call;
  call.session = MakeSession(&tracer);
  call.Start(13);
  EXPECT_EQ(call.session->LeaveOutgoingCall(&call.parent), eTimeout);
  SessionPolicy::SetChildWaitLimitMs(limit);
  call.release = true;
  call.child.join();
  // A child whose parent gave up waiting can still leave normally.
  EXPECT_EQ(call.childLeaveResult, sOk);
}

// A wait for a connect to settle ends when another thread moves the state
// out of the range or closes the session (whenever that lands against the
// wait's start), keeps waiting across changes inside the range, and is
// bounded when nothing changes.
TEST(LegacySession, AWaitWhileConnectingEndsWithTheStateChangeOrTheClose) {
  constexpr uint32_t kLongMs = 3600u * 1000u;  // never reached unless a wake is lost
  struct Row {
    const char* name;
    std::vector<uint32_t> changes;  // ExchangeState, in order
    bool close;
  } rows[] = {
      {"out of the range", {4}, false},
      {"a change inside the range, then out", {2, 3, 6}, false},
      {"closed", {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    objptr_t<DVSession> s = MakeSession(nullptr);
    // The session is put inside the range 1 to 3 before the second thread starts. In the second
    // row, states 2 and 3 must not end the wait and 6 must.
    s->ExchangeState(1);
    std::thread mover([&] {
      for (uint32_t state : row.changes) s->ExchangeState(state);
      if (row.close) s->WaitForLockedSession();
    });
    // True means that the state left the range or the session is closing; false means that the
    // time ran out.
    EXPECT_TRUE(s->WaitWhileStateIn(1, 3, kLongMs));
    mover.join();
    EXPECT_TRUE(s->state() > 3 || s->IsClosing());
  }
  objptr_t<DVSession> still = MakeSession(nullptr);
  still->ExchangeState(2);
  EXPECT_FALSE(still->WaitWhileStateIn(1, 3, 1));  // bounded: still connecting
  EXPECT_TRUE(still->WaitWhileStateIn(3, 3, kLongMs));  // not in the range: no wait
}

TEST(LegacySessionCalls, TheActiveCallLivesInTheManagersSlotWhenOneIsSet) {
  objptr_t<DVSession> one = MakeSession(nullptr);
  const uint32_t slot = win::TlsAlloc();
  ASSERT_NE(slot, win::TLS_OUT_OF_INDEXES);
  // The old slot is put back before TlsFree, so that no later call stores its id under a freed
  // index.
  const uint32_t before = ActiveCallSlot();
  SetActiveCallSlot(slot);
  {
    IncomingCallScope serving;
    ASSERT_EQ(serving.Enter(one.get(), 77, 0), sOk);
    // The slot holds the call id itself, converted to a pointer-sized value, and not the address
    // of a record.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(win::TlsGetValue(slot)), 77u);
    EXPECT_EQ(ActiveIncomingCallId(), 77u);
    OutgoingCallScope nested;
    ASSERT_EQ(nested.Enter(one.get()), sOk);
    EXPECT_EQ(nested.info().parentCallId, 77u);
  }
  EXPECT_EQ(win::TlsGetValue(slot), nullptr) << "the previous value is back";
  SetActiveCallSlot(before);
  EXPECT_TRUE(win::TlsFree(slot));
}

}  // namespace
}  // namespace zyn::legacy
