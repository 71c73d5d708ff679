/*
 * Checks Proxy_MsgReceive against a fake layer, with no remote process involved. The fixture's
 * Send supplies a fixed proxy and message id 7, the fake answers from fields a test sets
 * beforehand, and what reached Forward is read back from the same fake. The cases cover messages
 * that stop early, how failed forwards come back, the exact type words and values, and buffers in
 * memory that is read-only or unreadable. The memory case works on real pages and relies on
 * Windows page protection.
 */
#include "zyn/legacy/message_receive/message_receive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/win/memory/memory.h"
#include "testing/tracers.h"
#include "zyn/legacy/call_data/call_data.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;

class FakeLayer final : public IMessageReceiveLayer {
 public:
  void DescribeProxy(const DravelObject*, ProxyConnection* out) noexcept override { *out = connection; }
  bool IsOwnServerObject(const DravelObject* sender) noexcept override { return sender == server; }
  result_t Forward(DravelObject*, uint32_t f, uint32_t m, std::span<const uint32_t> t,
                   std::span<const uint64_t> v) noexcept override {
    // Counts calls, so a test can tell a dropped message from a forwarded one that gave the same
    // result.
    ++forwards;
    flags = f;
    method = m;
    types.assign(t.begin(), t.end());
    values.assign(v.begin(), v.end());
    // The bytes are copied during the call because a scratch copy is gone once Proxy_MsgReceive
    // returns; after that values[5] is fit for comparing, not for reading.
    if (m == kForwardBufferMethod && v.size() == 7) {
      // What the call would carry: the bytes behind the buffer word.
      const auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(v[5]));
      uint32_t n = 0;
      std::memcpy(&n, reinterpret_cast<const void*>(static_cast<uintptr_t>(v[6])), 4);
      carried.assign(at, at + n);
    }
    return result;
  }

  // Connected, peer 4242, legacy calls allowed, not the root proxy: an ordinary message is
  // forwarded unless a test changes this.
  ProxyConnection connection{true, true, 4242, false, false};
  const DravelObject* server = nullptr;
  result_t result = sOk;
  int forwards = 0;
  uint32_t flags = 0, method = 0;
  std::vector<uint32_t> types;
  std::vector<uint64_t> values;
  std::vector<uint8_t> carried;
};

class MessageReceive : public ::testing::Test {
 protected:
  result_t Send(uint32_t cls, const void* buffer = nullptr, const uint32_t* size = nullptr,
                DravelObject* sender = nullptr) {
    return Proxy_MsgReceive(&layer, &tracer, &proxy, cls, 7, sender, nullptr, nullptr, buffer, size);
  }
  FakeLayer layer;
  zyn::testing::CapturingTracer tracer;
  DravelObject proxy{};
};

TEST_F(MessageReceive, WhatIsNotForwarded) {
  EXPECT_EQ(Proxy_MsgReceive(&layer, &tracer, nullptr, 1, 7, nullptr, nullptr, nullptr, nullptr, nullptr), sOk);
  EXPECT_TRUE(tracer.Contains("rmt\tProxy_MsgReceive : NULL pointer!!!!!"));
  EXPECT_EQ(Send(kMessageProxyClosing), sOk);
  layer.connection.connected = false;
  EXPECT_EQ(Send(0x100), sOk);
  EXPECT_TRUE(tracer.Contains("rmt\tProxy_MsgReceive (msg_cls=256, msg_id=7, pid=4242): no connection"));
  // The peer id 4242 is still set here, yet the trace shows 4294967295, because it is not used
  // without a connection.
  layer.connection = {false, false, 4242, false, false};
  EXPECT_EQ(Send(0x100), sOk);
  EXPECT_TRUE(tracer.Contains("rmt\tProxy_MsgReceive (msg_cls=256, msg_id=7, pid=4294967295): no connection"));
  layer.connection = {true, true, 4242, true, true};
  // The refusal needs both flags, forbidden and root; the next case clears the second one.
  EXPECT_EQ(Send(0x100), 2);
  EXPECT_TRUE(tracer.Contains("): dravel access is prohibited"));
  layer.connection = {true, true, 4242, true, false};  // forbidden, but not the root proxy: forwarded
  EXPECT_EQ(Send(0x100), sOk);
  // One forward so far: the five calls before the last were stopped on the way.
  EXPECT_EQ(layer.forwards, 1);
  // A global message of this process's own server object is not echoed.
  DravelObject server{};
  layer.server = &server;
  layer.connection = {true, true, 4242, false, false};
  EXPECT_EQ(Send(kMessageRemoteGlobal, nullptr, nullptr, &server), sOk);
  EXPECT_EQ(layer.forwards, 1);
}

TEST_F(MessageReceive, FailedDeliveries) {
  layer.result = static_cast<result_t>(0x80000240u);
  EXPECT_EQ(Send(kMessageRemoteGlobal), sOk);
  EXPECT_TRUE(tracer.Contains("rmt\tProxy_MsgReceive (msg_cls=4294905856, msg_id=7, pid=4242): failed with exception !!!"));
  EXPECT_TRUE(tracer.Contains("rmt\tmsg_cls is dmc_REMOTE_GLOBAL, ignoring error"));
  tracer.Clear();
  // The same failure of an ordinary class reaches the caller, with the error line but without the
  // line about ignoring it.
  EXPECT_EQ(Send(0x100), static_cast<result_t>(0x80000240u));
  EXPECT_TRUE(tracer.Contains("): failed with exception !!!"));
  EXPECT_FALSE(tracer.Contains("ignoring error"));
  layer.result = eAccessDenied;
  EXPECT_EQ(Send(0x100), eAccessDenied);
}

TEST_F(MessageReceive, ForwardedCallShape) {
  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  uint32_t size = 5;
  ASSERT_EQ(Send(0x100, bytes, &size), sOk);
  EXPECT_EQ(layer.flags, 3u);
  EXPECT_EQ(layer.method, kForwardBufferMethod);
  // Two numbers, three objects, then the buffer with its size given by address; these six words
  // stand for seven values.
  const std::vector<uint32_t> types = {4, 4, 50, 50, 50, 48u | call_data::kSizeByPointer};
  EXPECT_EQ(layer.types, types);
  EXPECT_EQ(layer.values[0], 0x100u);
  EXPECT_EQ(layer.values[1], 7u);
  EXPECT_EQ(layer.values[5], reinterpret_cast<uintptr_t>(bytes));  // writable memory goes as it is
  EXPECT_EQ(layer.carried, std::vector<uint8_t>(bytes, bytes + 5));
  // A null buffer carries no bytes, whatever its size says.
  uint32_t claimed = 64;
  ASSERT_EQ(Send(0x100, nullptr, &claimed), sOk);
  EXPECT_EQ(layer.values[5], 0u);
  EXPECT_TRUE(layer.carried.empty());
  // A serializable object in the buffer's place.
  int object = 0;
  ASSERT_EQ(Send(0x100, &object, kSerializableMessage), sOk);
  EXPECT_EQ(layer.method, kForwardObjectMethod);
  // The object form has one value per type word, so the object's address is the last value.
  EXPECT_EQ(layer.types.back(), 57u);
  EXPECT_EQ(layer.values.back(), reinterpret_cast<uintptr_t>(&object));
}

// A read-only buffer arrives with its contents; memory that cannot be read
// arrives as zeros; the caller's buffer is not written.
TEST_F(MessageReceive, ReadOnlyBufferArrivesWithItsContents) {
  win::SYSTEM_INFO si{};
  win::GetSystemInfo(&si);
  const size_t page = si.dwPageSize;
  auto* base = static_cast<uint8_t*>(
      win::VirtualAlloc(nullptr, 2 * page, win::MEM_RESERVE | win::MEM_COMMIT, win::PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  // 10 bytes at the end of the first page, 10 at the start of the second.
  uint8_t* message = base + page - 10;
  // The pattern makes the bytes distinct, 0xA0 to 0xB3, so a shifted or missing byte shows up.
  for (int i = 0; i < 20; ++i) message[i] = static_cast<uint8_t>(0xA0 + i);
  uint32_t old = 0;
  // The range check asks for writable memory, so read-only pages are enough to force the scratch
  // copy.
  ASSERT_TRUE(win::VirtualProtect(base, 2 * page, win::PAGE_READONLY, &old));
  uint32_t size = 20;
  ASSERT_EQ(Send(0x100, message, &size), sOk);
  EXPECT_NE(layer.values[5], reinterpret_cast<uintptr_t>(message));
  std::vector<uint8_t> expected(message, message + 20);
  EXPECT_EQ(layer.carried, expected);

  // The second page unreadable: its bytes arrive as zeros.
  ASSERT_TRUE(win::VirtualProtect(base + page, page, win::PAGE_NOACCESS, &old));
  ASSERT_EQ(Send(0x100, message, &size), sOk);
  // The first 10 bytes lie on the page that is still readable; the other 10 come from the zero
  // fill.
  std::vector<uint8_t> half(expected.begin(), expected.begin() + 10);
  half.resize(20, 0);
  EXPECT_EQ(layer.carried, half);
  // Access is restored before the checks below, since reading message[19] on the no-access page
  // would fault.
  ASSERT_TRUE(win::VirtualProtect(base, 2 * page, win::PAGE_READWRITE, &old));
  EXPECT_EQ(message[0], 0xA0);
  EXPECT_EQ(message[19], 0xA0 + 19);
  win::VirtualFree(base, 0, win::MEM_RELEASE);
}

}  // namespace
}  // namespace zyn::legacy
