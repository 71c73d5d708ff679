/*
 * Drives InvokeOnSession over a DVSession whose binding is an EchoBinding kept in the fixture, so
 * the tests can read the request and the call count and can change the answer. They cover the good
 * call, refusals before anything is sent, a broken session and an altered reply.
 */
#include "zyn/legacy/proxies/invoke.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/tracers.h"
#include "zyn/legacy/internal_calls/internal_client.h"
#include "zyn/legacy/proxies/test_echo_binding.h"

namespace zyn::legacy {
namespace {

using namespace call_data;

class Invoke : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoteProcessAddress address;
    ASSERT_EQ(DVSession::Create(address, "peer", &tracer, &session), sOk);
    ASSERT_TRUE(session->CompareExchangeState(0, 4));
    session->SetBinding(&binding);
  }
  void TearDown() override { session->SetBinding(nullptr); }
  result_t Call(uint64_t target = 0x5000, uint32_t flags = 4) {
    // 7 goes in by value; the second word has its top bit set and its value is the address of out,
    // where the reply is written.
    const uint32_t types[] = {4, 0x80000004u};
    const uint64_t values[] = {7, reinterpret_cast<uintptr_t>(&out)};
    return InvokeOnSession(session.get(), {target, flags, 13, 0, 0}, types, values, {}, {}, &tracer);
  }

  zyn::testing::CapturingTracer tracer;
  EchoBinding binding;
  objptr_t<DVSession> session;
  uint32_t out = 0;
};

TEST_F(Invoke, CallGoesOutAsTypeOneAndTheOutValueComesBack) {
  ASSERT_EQ(Call(), sOk);
  EXPECT_EQ(binding.calls, 1);
  EXPECT_EQ(binding.lastType, kCallLegacyObject);
  EXPECT_EQ(out, 42u);
  EXPECT_TRUE(tracer.Contains("rmt\tInvoke called, connect "));
  Header h;
  ASSERT_EQ(ReadHeader(make_range(binding.request.data(), binding.request.size()), &h), 0);
  EXPECT_EQ(h.target, 0x5000u);
  EXPECT_EQ(h.method, 13u);
  EXPECT_EQ(h.records, 2u);
}

TEST_F(Invoke, ForbiddenSessionSendsNothing) {
  session->SetLegacyCallPermission(kLegacyCallsRefused);
  EXPECT_EQ(Call(), eAccessDenied);
  EXPECT_EQ(binding.calls, 0);
  EXPECT_TRUE(tracer.Contains("rmt\tConnection policy: outgoing dravel call rejected, "));
}

TEST_F(Invoke, NoUsableSessionOrTarget) {
  EXPECT_EQ(InvokeOnSession(nullptr, {}, {}, {}, {}, {}, &tracer), eLegacyNoConnection);
  EXPECT_EQ(Call(0, 4), eLegacyNoConnection);  // no handle, no bit 4
  EXPECT_TRUE(tracer.Contains("rmt\tInvoke failed, connect "));
  EXPECT_EQ(binding.calls, 0);
  EXPECT_EQ(Call(0, 4 | kFlagNoLock), sOk);  // a call without handle, allowed
  session->SetBinding(nullptr);
  // The session use is refused before the binding is looked at, hence this code and not
  // eLegacyNoConnection.
  EXPECT_EQ(Call(), eLegacySessionNotLocked);
  session->SetBinding(&binding);
  // The binding is back, so only the move from state 4 to 6 can make this call fail.
  ASSERT_TRUE(session->CompareExchangeState(4, 6));
  EXPECT_EQ(Call(), eLegacyNoConnection);
}

TEST_F(Invoke, BrokenSessionAndHostileReply) {
  binding.answer = eLegacySessionBroken;
  EXPECT_EQ(Call(), eLegacyNoConnection);
  EXPECT_TRUE(tracer.Contains("rmt\tConnection is broken, connect "));
  binding.answer = sOk;
  out = 0;
  binding.spoil = [](std::vector<uint8_t>& r) {
    const uint32_t bigger = 64;
    // Bytes 63 to 66 of the reply now hold 64, so it no longer matches the request and is refused
    // before out is written.
    std::memcpy(r.data() + 59 + 4, &bigger, 4);
  };
  EXPECT_EQ(Call(), eInvalidSize);
  EXPECT_EQ(out, 0u);
}

}  // namespace
}  // namespace zyn::legacy
