// File handles in legacy packets between two processes: this test receives,
// the peer helper writes packets and puts handles into this process.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/broker/broker.h"
#include "platform/win/core/error.h"
#include "testing/peer/peer_process.h"
#include "testing/tracers.h"
#include "zyn/legacy/packets/packet.h"

namespace zyn::legacy {
namespace {

using zyn::testing::FromHex;
using zyn::testing::PeerProcess;
using zyn::testing::ToHex;
using Bytes = std::vector<uint8_t>;

std::string Hex(const std::string& text) { return ToHex(Bytes(text.begin(), text.end())); }
std::string ReadHandle(win::HANDLE h) {
  char buffer[256];
  const ssize_t n = ::pread(win::DescriptorOfHandle(h), buffer, sizeof buffer, 0);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}
uint32_t Value(win::HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
uint32_t ReplyValue(const std::string& reply) { return static_cast<uint32_t>(std::stoull(reply.substr(3))); }

// A packet with one file handle whose mask bit is set ("valid here").
Bytes MarkedPacket(uint32_t value) {
  Bytes b = {0xEC, 0xED, 0x30, 0x03, 3, 0, 12, 0};
  for (uint32_t w : {1u, 1u, value}) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return b;
}

class LegacyPacketPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(win::StartHandleBroker(), 0u);
    ASSERT_TRUE(m_peer.Start());
    ASSERT_EQ(m_peer.Call("broker-start"), "ok");
    m_process = win::OpenProcess(win::PROCESS_DUP_HANDLE | win::PROCESS_QUERY_INFORMATION, false, m_peer.pid());
    ASSERT_NE(m_process, nullptr) << win::GetLastError();
    const std::string file = m_peer.Call("handle-make " + Hex("from the peer"));
    ASSERT_EQ(file.rfind("ok ", 0), 0u) << file;
    m_peerFile = ReplyValue(file);
  }
  void TearDown() override {
    if (m_process != nullptr) win::CloseHandle(m_process);
    win::StopHandleBroker();
  }

  // The peer puts its file into this process; the value here.
  uint32_t PutIntoThisProcess() {
    const std::string process = m_peer.Call("open-process " + std::to_string(::getpid()));
    EXPECT_EQ(process.rfind("ok ", 0), 0u) << process;
    const std::string put = m_peer.Call("put " + process.substr(3) + " " + std::to_string(m_peerFile));
    EXPECT_EQ(put.rfind("ok ", 0), 0u) << put;
    return ReplyValue(put);
  }

  PeerProcess m_peer;
  win::HANDLE m_process = nullptr;
  uint32_t m_peerFile = 0;
};

TEST_F(LegacyPacketPeer, PeersOwnValuesAreTakenOutOfThePeer) {
  const std::string reply = m_peer.Call("legacy-packet 5 0 616263 " + std::to_string(m_peerFile));
  ASSERT_EQ(reply.rfind("ok ", 0), 0u) << reply;
  const Bytes packet = FromHex(reply.substr(3));
  RpcProtocolProcessorIn in(nullptr, m_process, false);
  ASSERT_EQ(in.ParsePacket(packet.data(), packet.size()), sOk);
  EXPECT_EQ(in.callId(), 5u);
  ASSERT_EQ(in.fileHandles(), std::vector<uint32_t>{m_peerFile});
  EXPECT_FALSE(in.IsMarkedValidHere(0));
  ASSERT_EQ(in.PrepareHandles(), sOk);
  EXPECT_EQ(ReadHandle(in.PreparedHandles().Get(0)), "from the peer");
}

TEST_F(LegacyPacketPeer, MarkedValueThePeerNeverPutHereIsRefused) {
  // A handle of this process's own, named by the peer as if it had put it here.
  const int fd = ::memfd_create("mine", MFD_CLOEXEC);
  ASSERT_EQ(::write(fd, "mine", 4), 4);
  win::HANDLE mine = win::HandleFromDescriptor(fd, 0x120089);
  const Bytes packet = MarkedPacket(Value(mine));
  for (bool takeAsIs : {true, false}) {
    SCOPED_TRACE(takeAsIs ? "client" : "server");
    zyn::testing::CapturingTracer tracer;
    {
      RpcProtocolProcessorIn in(&tracer, m_process, takeAsIs);
      ASSERT_EQ(in.ParsePacket(packet.data(), packet.size()), sOk);
      EXPECT_EQ(in.PrepareHandles(), eAccessDenied);
    }
    // Neither adopted nor closed when the processor went.
    EXPECT_EQ(ReadHandle(mine), "mine");
  }
  win::CloseHandle(mine);
}

TEST_F(LegacyPacketPeer, MarkedValueThePeerPutHereVouchesForOneMessage) {
  const uint32_t here = PutIntoThisProcess();
  const Bytes packet = MarkedPacket(here);
  {
    RpcProtocolProcessorIn server(nullptr, m_process, false);
    ASSERT_EQ(server.ParsePacket(packet.data(), packet.size()), sOk);
    ASSERT_EQ(server.PrepareHandles(), sOk);
    EXPECT_NE(Value(server.PreparedHandles().Get(0)), here);  // its own copy
    EXPECT_EQ(ReadHandle(server.PreparedHandles().Get(0)), "from the peer");
  }
  // The same value again, for another message: refused.
  RpcProtocolProcessorIn again(nullptr, m_process, true);
  ASSERT_EQ(again.ParsePacket(packet.data(), packet.size()), sOk);
  EXPECT_EQ(again.PrepareHandles(), eAccessDenied);
  win::CloseHandle(reinterpret_cast<win::HANDLE>(uintptr_t{here}));

  // A client adopts a value put here for it.
  const uint32_t second = PutIntoThisProcess();
  const Bytes reply = MarkedPacket(second);
  RpcProtocolProcessorIn client(nullptr, m_process, true);
  ASSERT_EQ(client.ParsePacket(reply.data(), reply.size()), sOk);
  ASSERT_EQ(client.PrepareHandles(), sOk);
  EXPECT_EQ(Value(client.PreparedHandles().Get(0)), second);
  EXPECT_EQ(ReadHandle(client.PreparedHandles().Get(0)), "from the peer");
}

}  // namespace
}  // namespace zyn::legacy
