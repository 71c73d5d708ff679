/*
 * Checks AlpcMessage in two settings: on hand-written buffers that need no port, and over a
 * connected port pair inside this process. The buffer tests fill a message with Craft or
 * ConstructSized, run Validate, ParseBlocks or Construct on it, and compare result codes and the
 * bytes laid out. The port tests let a client thread block in a synchronous call while the test
 * thread receives, classifies and settles the request as the server. Both fixtures install the
 * test codec first, because parsing and building payload packets go through it. A client's reply
 * buffer may be read only after its thread is joined.
 */
#include "zyn/transport/alpc/message/alpc_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/alpc/testing/echo_server.h"
#include "platform/win/sync/token.h"
#include "testing/runtime_root_fixture.h"
#include "testing/tracers.h"
#include "zyn/transport/alpc/api/alpc_api.h"
#include "zyn/transport/alpc/message/testing/test_codec.h"

namespace zyn::transport::alpc {
namespace {

using alpc_protocol::CommonHeader;
using alpc_protocol::DataBlock;
using Type = AlpcMessage::Type;

// A block table entry without its reserved field, which Craft writes as 0. Offsets count from the
// first byte after the table, not from the start of the message: with two blocks, offset 28 is
// message byte 64 + 24 + 28 = 116.
struct Block {
  uint16_t type;
  uint32_t offset;
  uint32_t size;
};

// Writes a received-looking message: the common header right after the port
// header, `blocks`, then `inSize` bytes of in-message data.
void Craft(AlpcMessage& m, uint16_t portType, uint16_t kind, std::vector<Block> blocks, size_t inSize,
           uint16_t blockOffset = 24, uint16_t version = 0x0100) {
  // Nothing here is checked for consistency, so a case can describe a broken message. The table is
  // always written at byte 64, even when blockOffset names another place, and inSize need not
  // match what the blocks claim.
  uint8_t* b = reinterpret_cast<uint8_t*>(m.GetMessage());
  std::memset(b, 0, 4096);
  // DataLength covers everything after the port header. One block and 28 data bytes give 24 + 12 +
  // 28 = 64, hence a TotalLength of 104.
  const size_t data = 24 + 12 * blocks.size() + inSize;
  auto* pm = m.GetMessage();
  pm->DataLength = static_cast<uint16_t>(data);
  pm->TotalLength = static_cast<uint16_t>(40 + data);
  pm->Type = portType;
  pm->UniqueProcess = 77;
  CommonHeader h{version, kind, blockOffset, static_cast<uint16_t>(blocks.size()), 0x1111, 0};
  std::memcpy(b + 40, &h, 24);
  for (size_t i = 0; i < blocks.size(); ++i) {
    DataBlock d{blocks[i].type, 0, blocks[i].offset, blocks[i].size};
    std::memcpy(b + 64 + 12 * i, &d, 12);
  }
  // Counting bytes make the content predictable: the byte at data offset 4 is 4.
  for (size_t i = 0; i < inSize; ++i) b[64 + 12 * blocks.size() + i] = static_cast<uint8_t>(i);
}

class AlpcMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::InstallTestCodec(); }
};

// Each row breaks one rule of the received layout and names the result Validate must give. The
// offset rows sit on the edge: with one block and no data, DataLength is 36, so block offset 36
// leaves no room for the table; two blocks at offset 30 would end at 54, past a DataLength of 48.
// A call header block at offset 28 of 28 bytes, or one with 4 + 25 = 29, also ends outside the
// data.
TEST_F(AlpcMessageTest, ValidationTable) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    size_t inSize;
    uint16_t kind = 1;
    uint16_t blockOffset = 24;
    uint16_t version = 0x0100;
    int tweak = 0;  // 1 total 4097, 2 data >= total, 3 data overlapping the header, 4 data 23
    result_t expected = 0;
  } cases[] = {
      {"valid", {{1, 0, 28}, {2, 28, 10}}, 38},
      {"version 0x01ff accepted", {{1, 0, 28}}, 28, 1, 24, 0x01FF},
      {"total 4097", {{1, 0, 28}}, 28, 1, 24, 0x0100, 1, eInvalidSize},
      {"data not below total", {{1, 0, 28}}, 28, 1, 24, 0x0100, 2, eInvalidSize},
      {"data overlaps header", {{1, 0, 28}}, 28, 1, 24, 0x0100, 3, eInvalidSize},
      {"data below common header", {{1, 0, 28}}, 28, 1, 24, 0x0100, 4, eInvalidSize},
      {"version 2", {{1, 0, 28}}, 28, 1, 24, 0x0200, 0, eInvalidVersion},
      {"kind 5", {{1, 0, 28}}, 28, 5, 24, 0x0100, 0, eNotSupported},
      {"block offset 23", {{1, 0, 28}}, 28, 1, 23, 0x0100, 0, eInvalidSize},
      {"block offset at the end", {{1, 0, 28}}, 0, 1, 36, 0x0100, 0, eInvalidSize},
      {"more blocks than room", {{1, 0, 28}, {2, 0, 0}}, 0, 1, 30, 0x0100, 0, eInvalidSize},
      {"16 blocks", std::vector<Block>(16, Block{1, 0, 1}), 4, 1, 24, 0x0100, 0, eNotSupported},
      {"header block offset", {{1, 28, 1}}, 28, 1, 24, 0x0100, 0, eInvalidSize},
      {"header block size", {{1, 4, 25}}, 28, 1, 24, 0x0100, 0, eInvalidSize},
      {"no header block", {{2, 0, 28}}, 28, 1, 24, 0x0100, 0, eInvalidType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the message that uses it, so it is destroyed after it.
    zyn::testing::CapturingTracer tracer;
    AlpcMessage m(&tracer);
    ASSERT_EQ(m.AllocateIncoming(nullptr, nullptr, false), 0);
    Craft(m, 1, c.kind, c.blocks, c.inSize, c.blockOffset, c.version);
    auto* pm = m.GetMessage();
    if (c.tweak == 1) pm->TotalLength = 4097;
    if (c.tweak == 2) pm->DataLength = pm->TotalLength;
    // TotalLength minus DataLength is the room left for the port header. This makes it 39, one
    // byte short of the 40 the header takes.
    if (c.tweak == 3) pm->DataLength = static_cast<uint16_t>(pm->TotalLength - 39);
    // 63 - 23 still leaves exactly 40 bytes for the port header, so this row fails only because 23
    // bytes cannot hold the 24-byte common header.
    if (c.tweak == 4) {
      pm->DataLength = 23;
      pm->TotalLength = 63;
    }
    EXPECT_EQ(m.Validate(), c.expected);
    // Size failures must also leave a trace record; rfind with position 0 tests that the text
    // begins with the prefix.
    if (c.expected == eInvalidSize) {
      ASSERT_FALSE(tracer.records().empty());
      EXPECT_EQ(tracer.records().back().text.rfind("rmt\tFailed ", 0), 0u);
    }
    // Success means more than a result of 0: the 28-byte call header must already be readable from
    // the rope, before ParseBlocks has run.
    if (c.expected == 0) {
      vector_t<uint8_t> header;
      ASSERT_EQ(rope_v1::ReadStreamToVector(m.ReadRope().View(), remoting::stream_ids::TransportCallHeader, &header),
                0);
      EXPECT_EQ(header.size(), 28u);
    }
  }
}

// Every row has a good call header block, so Validate passes and the failure comes from
// ParseBlocks. With 12 data bytes, offset 12 is already outside and 4 + 9 = 13 runs one byte over.
// The first row also shows that a block of type 0 is passed over: parsing gets as far as the
// packet's signature instead of stopping with eNotSupported. Types 3 and 4 need a view, which
// these messages do not carry.
TEST_F(AlpcMessageTest, ParseBlocksChecksEveryArea) {
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    size_t inSize;
    result_t expected;
  } cases[] = {
      {"in-message packet", {{1, 0, 4}, {0, 0, 0}, {2, 4, 8}}, 12, eInvalidSignature},  // bytes are no packet
      {"in-message offset", {{1, 0, 4}, {2, 12, 1}}, 12, eInvalidSize},
      {"in-message size", {{1, 0, 4}, {2, 4, 9}}, 12, eInvalidSize},
      {"own view without one", {{1, 0, 4}, {3, 0, 8}}, 12, eInvalidState},
      {"request view without one", {{1, 0, 4}, {4, 0, 8}}, 12, eInvalidState},
      {"unknown block", {{1, 0, 4}, {9, 0, 8}}, 12, eNotSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlpcMessage m(nullptr);
    ASSERT_EQ(m.AllocateIncoming(nullptr, nullptr, false), 0);
    Craft(m, 3, 1, c.blocks, c.inSize);
    ASSERT_EQ(m.Validate(), 0);
    EXPECT_EQ(m.ParseBlocks(true), c.expected);
  }
}

// Builds a message with a call header of `h` bytes and `payload` bytes of
// stream 1 on a port that is not live.
result_t ConstructSized(AlpcMessage& m, size_t h, size_t payload, const AlpcPortRef& port) {
  std::vector<uint8_t> header(h, 0xAB);
  std::vector<uint8_t> data(payload, 0xCD);
  rope_v1::Rope rope;
  // With a payload of 0 the rope stays empty, which Construct must still accept.
  if (payload > 0) {
    if (result_t r = rope.AddNodeWithData(make_range(static_cast<const uint8_t*>(data.data()), data.size()),
                                          remoting::stream_ids::RequestData);
        ZYN_FAILED(r)) {
      return r;
    }
  }
  // Sets the type and cookies before Construct builds the buffer. It replaces whatever type and
  // cookie the message had, also when the caller has just run PrepareOutgoing.
  m.SetOutgoing(1, Type::Request, 0x42, 0);
  return m.Construct(port, header, rope);
}

// Two blocks leave 4096 - 40 - 24 - 24 = 4008 bytes for the call header and packet. 100 + 3900 + 8
// fills that exactly; one more payload byte asks for a view and so for a live port. The call
// header has its own limit of 3984, which reserves room for four blocks: 3985 is refused although
// 3985 + 8 = 3993 would fit.
TEST_F(AlpcMessageTest, BoundaryTable) {
  struct Case {
    size_t header;
    size_t payload;  // the packet adds 8 bytes
    result_t expected;
    uint16_t totalLength;
  } cases[] = {
      {3984, 0, 0, 40 + 24 + 24 + 3992}, {3985, 0, eInvalidSize, 0}, {100, 3900, 0, 4096},  // 4008 in two blocks
      {100, 3901, eInvalidState, 0},  // 4009 needs a view; the port is not live
      {28, 0, 0, 40 + 24 + 24 + 36},  // an empty rope still carries the packet header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.header) + "+" + std::to_string(c.payload));
    AlpcMessage m(nullptr);
    ASSERT_EQ(m.AllocateIncoming(nullptr, nullptr, false), 0);
    AlpcPortRef notLive;
    EXPECT_EQ(ConstructSized(m, c.header, c.payload, notLive), c.expected);
    // A failed build has no layout to inspect; the zero totalLength in those rows is not compared.
    if (c.expected != 0) continue;
    EXPECT_EQ(m.GetMessage()->TotalLength, c.totalLength);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(m.GetMessage());
    CommonHeader h;
    std::memcpy(&h, b + 40, 24);
    EXPECT_EQ(h.blockCount, 2u);
    EXPECT_EQ(h.blockOffset, 24u);
    DataBlock d[2];
    std::memcpy(d, b + 64, 24);
    EXPECT_EQ(d[0].type, 1u);
    EXPECT_EQ(d[0].size, c.header);
    EXPECT_EQ(d[1].type, 2u);
    // The packet follows the call header without padding, so its offset equals the header's size.
    EXPECT_EQ(d[1].offset, c.header);
    EXPECT_EQ(d[1].size, c.payload + 8);
    // What was built reads back.
    AlpcMessage back(nullptr);
    ASSERT_EQ(back.AllocateIncoming(nullptr, nullptr, false), 0);
    // Copying the built bytes into a second message stands in for a receive, so writer and reader
    // are checked against each other. Only TotalLength bytes are meaningful.
    std::memcpy(back.GetMessage(), m.GetMessage(), m.GetMessage()->TotalLength);
    ASSERT_EQ(back.Validate(), 0);
    ASSERT_EQ(back.ParseBlocks(true), 0);
    vector_t<uint8_t> payload;
    ASSERT_EQ(rope_v1::ReadStreamToVector(back.ReadRope().View(), remoting::stream_ids::RequestData, &payload), 0);
    EXPECT_EQ(payload.size(), c.payload);
  }
}

// The sent message always has cookie 7. Responses and accepts are matched by their own cookie, a
// nested request by its parent cookie, and an Unpaired one is accepted although both of its
// cookies are 1. A matching cookie does not help when the pair of types is wrong, as the Response
// to a ConnectionRequest shows.
TEST_F(AlpcMessageTest, IsResponseTo) {
  struct Case {
    Type sent;
    Type received;
    uint64_t cookie;
    uint64_t parentCookie;
    result_t expected;
  } cases[] = {
      {Type::ConnectionRequest, Type::ConnectionAccept, 7, 0, 0},
      {Type::Request, Type::ConnectionAccept, 7, 0, eInvalidType},
      {Type::ConnectionRequest, Type::ConnectionAccept, 8, 0, eInvalidSignature},
      {Type::Request, Type::Response, 7, 0, 0},
      {Type::Request, Type::InvertedResponse, 7, 0, 0},
      {Type::ConnectionRequest, Type::Response, 7, 0,
       eInvalidType},  // a request's cookie, the wrong kind of sent message
      {Type::Request, Type::Response, 9, 0, eInvalidSignature},
      {Type::Request, Type::Request, 1, 7, 0},  // nested: by parent cookie
      {Type::Request, Type::Request, 7, 1, eInvalidSignature},
      {Type::Request, Type::Unpaired, 1, 1, 0},
      {Type::Request, Type::CloseNotification, 7, 0, eInvalidType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.received));
    AlpcMessage sent(nullptr), received(nullptr);
    sent.SetOutgoing(1, c.sent, 7, 0);
    // SetOutgoing serves here only to fill in type and cookies of the received side; no buffer is
    // allocated for either message.
    received.SetOutgoing(1, c.received, c.cookie, c.parentCookie);
    EXPECT_EQ(sent.IsResponseTo(received), c.expected);
  }
}

// A pair of stand-in ports in this process, the server's registered in the
// port table.
class AlpcMessagePortTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    zyn::testing::RuntimeRootTest::SetUp();
    testing::InstallTestCodec();
    ASSERT_EQ(EnsureAlpcApi(nullptr), 0);
    // The process id keeps test processes running at the same time from claiming the same port
    // name.
    const std::string text = "\\RPC Control\\MsgTest" + std::to_string(::getpid());
    m_name = std::u16string(text.begin(), text.end());
    win::UNICODE_STRING n = win::alpc_testing::MakeName(m_name);
    win::OBJECT_ATTRIBUTES oa{48, nullptr, &n, 0x40, nullptr, nullptr};
    ASSERT_EQ(win::NtAlpcCreatePort(&m_listen, &oa, nullptr), 0);
    win::ALPC_PORT_ATTRIBUTES pa{};
    pa.SecurityQos = {12, 2, 1, 0, 0};
    alignas(16) uint8_t buffer[4096] = {};
    auto* m = reinterpret_cast<win::PORT_MESSAGE*>(buffer);
    m->TotalLength = 40;
    // Without a synchronous flag the connect call does not wait for the server, so one thread can
    // play both sides. The order is fixed: connect, receive the connection request on the listen
    // port, accept with that same message, then receive the acceptance on the client port.
    ASSERT_EQ(win::NtAlpcConnectPort(&m_client, &n, nullptr, &pa, 0, nullptr, m, nullptr, nullptr, nullptr, nullptr),
              0);
    size_t length = 4096;
    ASSERT_EQ(win::NtAlpcSendWaitReceivePort(m_listen, 0, nullptr, nullptr, m, &length, nullptr, nullptr), 0);
    win::HANDLE server = nullptr;
    ASSERT_EQ(win::NtAlpcAcceptConnectPort(&server, m_listen, 0, nullptr, nullptr, nullptr, m, nullptr, 1), 0);
    // The receive call writes the received length back, so the buffer's capacity has to be set
    // again before each receive.
    length = 4096;
    ASSERT_EQ(win::NtAlpcSendWaitReceivePort(m_client, 0, nullptr, nullptr, m, &length, nullptr, nullptr), 0);
    // From here the tests reach the server port only through its index, as Receive does with
    // FindPort.
    ASSERT_EQ(AlpcPorts::GetGlobalAlpcPorts().AddPort(AlpcPorts::Type::Incoming, server, nullptr, m_serverIndex), 0);
  }
  void TearDown() override {
    (void)AlpcPorts::GetGlobalAlpcPorts().RemovePort(m_serverIndex);
    win::CloseHandle(m_client);
    win::CloseHandle(m_listen);
    zyn::testing::RuntimeRootTest::TearDown();
  }
  // The client's request: a valid message of kind `kind` with a 28-byte call header.
  std::thread ClientCall(uint16_t kind, std::vector<uint8_t>* reply) {
    // The call blocks until the server replies, so it needs its own thread. The lambda writes to
    // reply, which must outlive the thread, and leaves it empty if the call fails; the tests check
    // for that after joining.
    return std::thread([this, kind, reply] {
      alignas(16) uint8_t buffer[4096] = {};
      auto* m = reinterpret_cast<win::PORT_MESSAGE*>(buffer);
      // Common header, two blocks, then 28 bytes of call header and an 8-byte packet: 84 bytes,
      // 124 with the port header.
      const size_t data = 24 + 24 + 36;
      m->DataLength = data;
      m->TotalLength = 40 + data;
      CommonHeader h{0x0100, kind, 24, 2, 0x5150, 0};
      std::memcpy(buffer + 40, &h, 24);
      DataBlock d[2] = {{1, 0, 0, 28}, {2, 0, 28, 8}};
      std::memcpy(buffer + 64, d, 24);
      const uint32_t magic = testing::kTestPacketMagic;
      // Data starts at 40 + 24 + 24 = 88 and the packet follows the 28-byte call header, so its
      // magic goes to byte 116. The packet's other four bytes stay 0.
      std::memcpy(buffer + 88 + 28, &magic, 4);
      size_t length = 4096;
      const win::NTSTATUS s = win::NtAlpcSendWaitReceivePort(m_client, win::ALPC_MSGFLG_SYNC_REQUEST, m, nullptr, m,
                                                             &length, nullptr, nullptr);
      if (s == 0) reply->assign(buffer, buffer + m->TotalLength);
    });
  }
  // Receives the client's request on the registered port and classifies it. On success the
  // caller's port reference is filled too, which Construct needs for a view and the tests need for
  // sending.
  result_t Receive(AlpcMessage& m, AlpcPortRef& port) {
    if (result_t r = m.AllocateIncoming(nullptr, nullptr, false); ZYN_FAILED(r)) return r;
    if (result_t r = AlpcPorts::GetGlobalAlpcPorts().FindPort(m_serverIndex, port, nullptr); ZYN_FAILED(r)) return r;
    size_t length = 4096;
    if (alpcApi.NtAlpcSendWaitReceivePort(port.handle, 0, nullptr, nullptr, m.GetMessage(), &length, m.GetAttributes(),
                                          nullptr) != 0) {
      return eUnexpected;
    }
    objptr_t<IAlpcMessageProcessor> owner;
    return m.Classify(port, owner);
  }

  std::u16string m_name;
  win::HANDLE m_listen = nullptr, m_client = nullptr;
  uint64_t m_serverIndex = 0;
};

// Leaving the inner scope is what answers the client, so the message must be destroyed before the
// join; the client is still blocked in its call until then. The answer must carry the request's
// cookie 0x5150, and the call id and result set on the message.
TEST_F(AlpcMessagePortTest, DestroyingAnUnansweredRequestSendsAnErrorReply) {
  std::vector<uint8_t> reply;
  std::thread client = ClientCall(1, &reply);
  {
    AlpcMessage m(nullptr);
    AlpcPortRef port;
    ASSERT_EQ(Receive(m, port), 0);
    EXPECT_EQ(m.GetType(), Type::Request);
    EXPECT_EQ(m.GetSourcePid(), static_cast<uint64_t>(::getpid()));
    m.SetReplyPending(AlpcReplyValues{0x99, 1234, 0, 0});
    m.SetResult(eAccessDenied);
  }  // destroyed unanswered
  client.join();
  ASSERT_FALSE(reply.empty());
  AlpcMessage answer(nullptr);
  ASSERT_EQ(answer.AllocateIncoming(nullptr, nullptr, false), 0);
  std::memcpy(answer.GetMessage(), reply.data(), reply.size());
  ASSERT_EQ(answer.ClassifyReply(), 0);
  EXPECT_EQ(answer.GetType(), Type::Response);
  EXPECT_EQ(answer.Header().cookie, 0x5150u);
  vector_t<uint8_t> header;
  ASSERT_EQ(rope_v1::ReadStreamToVector(answer.ReadRope().View(), remoting::stream_ids::TransportCallHeader, &header),
            0);
  ASSERT_EQ(header.size(), 28u);
  uint32_t callId;
  result_t result;
  // In the 28-byte answer header the call id is at byte 12 and the result in the last four bytes,
  // at 24.
  std::memcpy(&callId, header.data() + 12, 4);
  std::memcpy(&result, header.data() + 24, 4);
  EXPECT_EQ(callId, 1234u);
  EXPECT_EQ(result, eAccessDenied);
}

// The server sends a request where the client expects a response. ClassifyReply must type it
// Unpaired, still a request, so that it can be executed and answered.
TEST_F(AlpcMessagePortTest, ANestedRequestArrivingAsAReplyIsTypedUnpaired) {
  std::vector<uint8_t> reply;
  std::thread client = ClientCall(1, &reply);
  {
    AlpcMessage m(nullptr);
    AlpcPortRef port;
    ASSERT_EQ(Receive(m, port), 0);
    // The peer answers with a nested request (kind 1) as the reply.
    rope_v1::Rope rope;
    std::vector<uint8_t> header(28, 1);
    ASSERT_EQ(m.PrepareOutgoing(Type::Request, 0x777), 0);
    ASSERT_EQ(m.Construct(port, header, rope), 0);
    ASSERT_EQ(alpcApi.NtAlpcSendWaitReceivePort(port.handle, MessageSendFlags::ReleaseMessage, m.GetMessage(),
                                                m.GetAttributes(), nullptr, nullptr, nullptr, nullptr),
              0);
  }
  client.join();
  ASSERT_FALSE(reply.empty());
  AlpcMessage nested(nullptr);
  ASSERT_EQ(nested.AllocateIncoming(nullptr, nullptr, false), 0);
  std::memcpy(nested.GetMessage(), reply.data(), reply.size());
  ASSERT_EQ(nested.ClassifyReply(), 0);
  EXPECT_EQ(nested.GetType(), Type::Unpaired);
  EXPECT_TRUE(nested.IsRequest());
  // Asking for a Response on an Unpaired message yields an InvertedResponse, written as kind 3
  // instead of 2.
  ASSERT_EQ(nested.PrepareOutgoing(Type::Response, 0x888), 0);
  EXPECT_EQ(nested.GetType(), Type::InvertedResponse);
  EXPECT_EQ(nested.Header().kind, 3u);
}

TEST_F(AlpcMessagePortTest, RevertImpersonationRevertsAtDepthZero) {
  std::vector<uint8_t> reply;
  std::thread client = ClientCall(1, &reply);
  AlpcMessage m(nullptr);
  AlpcPortRef port;
  ASSERT_EQ(Receive(m, port), 0);
  // Opening the thread token succeeds only while the thread has a token of its own, which is the
  // case during impersonation.
  auto impersonating = [] {
    win::HANDLE token = nullptr;
    const bool yes = win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, true, &token);
    if (token) win::CloseHandle(token);
    return yes;
  };
  ASSERT_EQ(m.Impersonate(), 0);
  EXPECT_TRUE(impersonating());
  // The second call only raises the depth to 2 and returns 1. The first revert lowers it to 1 and
  // leaves the token in place; the second reaches 0 and removes it.
  EXPECT_EQ(m.Impersonate(), 1);
  EXPECT_EQ(m.RevertImpersonation(), 0);
  EXPECT_TRUE(impersonating());
  EXPECT_EQ(m.RevertImpersonation(), 0);
  EXPECT_FALSE(impersonating());
  EXPECT_EQ(m.RevertImpersonation(), 0);  // not below 0
  // Gives Reset a reply to settle, so that the client's blocking call ends before the join.
  m.SetReplyPending(AlpcReplyValues{});
  m.Reset(false);
  client.join();
}

// Uses the size that BoundaryTable sees refused without a live port: 100 + 3901 + 8 = 4009, one
// byte over the in-message room. Here the port is live, so Construct must create a view of its own
// and write three blocks instead of two.
TEST_F(AlpcMessagePortTest, ALargeMessageTravelsInAView) {
  std::vector<uint8_t> reply;
  std::thread client = ClientCall(1, &reply);
  AlpcMessage m(nullptr);
  AlpcPortRef port;
  ASSERT_EQ(Receive(m, port), 0);
  ASSERT_EQ(m.PrepareOutgoing(Type::Response, m.Header().cookie), 0);
  ASSERT_EQ(ConstructSized(m, 100, 3901, port), 0);  // 4009 on a live port
  const uint8_t* b = reinterpret_cast<const uint8_t*>(m.GetMessage());
  CommonHeader h;
  std::memcpy(&h, b + 40, 24);
  EXPECT_EQ(h.blockCount, 3u);
  EXPECT_NE(m.OwnViewBase(), nullptr);
  // The built message is never sent. Reset settles the received request and empties the message
  // before the client is joined.
  m.Reset(false);
  client.join();
}

}  // namespace
}  // namespace zyn::transport::alpc
