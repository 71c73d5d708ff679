// Two processes moving descriptors through the handle broker: this test and
// the shared peer helper.
#include "platform/win/broker/broker.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/win/broker/protocol.h"
#include "platform/win/core/error.h"
#include "platform/win/sync/token.h"
#include "testing/peer/peer_process.h"

namespace win {
namespace {

using zyn::testing::FromHex;
using zyn::testing::PeerProcess;
using zyn::testing::ToHex;

HANDLE MemoryFile(const std::string& text) {
  const int fd = ::memfd_create("broker-test", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return HandleFromDescriptor(fd, 0x120089);
}

std::string ReadHandle(HANDLE h) {
  char buffer[256];
  const ssize_t n = ::pread(DescriptorOfHandle(h), buffer, sizeof buffer, 0);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

std::string Hex(const std::string& text) { return ToHex(std::vector<uint8_t>(text.begin(), text.end())); }

uint32_t Value(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
HANDLE AsHandle(const std::string& reply) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(reply.substr(3))));
}

class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_peer.Start());
    ASSERT_EQ(m_peer.Call("broker-start"), "ok");
    m_process = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION, false, m_peer.pid());
    ASSERT_NE(m_process, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (m_process != nullptr) CloseHandle(m_process);
  }

  PeerProcess m_peer;
  HANDLE m_process = nullptr;
};

TEST_F(Broker, DescriptorPassedIntoThePeerIsReadThere) {
  HANDLE mine = MemoryFile("into the peer");
  HANDLE there = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mine, m_process, &there, 0, false, DUPLICATE_SAME_ACCESS))
      << GetLastError();
  EXPECT_EQ(m_peer.Call("handle-read " + std::to_string(Value(there))), "ok " + Hex("into the peer"));
  EXPECT_EQ(GetProcessId(m_process), m_peer.pid());
  CloseHandle(mine);
}

TEST_F(Broker, HandleTakenOutOfThePeer) {
  const std::string made = m_peer.Call("handle-make " + Hex("from the peer"));
  ASSERT_EQ(made.substr(0, 3), "ok ");
  HANDLE local = nullptr;
  ASSERT_TRUE(DuplicateHandle(m_process, AsHandle(made), GetCurrentProcess(), &local, 0, false, DUPLICATE_SAME_ACCESS))
      << GetLastError();
  EXPECT_EQ(ReadHandle(local), "from the peer");
  EXPECT_EQ(m_peer.Call("handle-open " + made.substr(3)), "ok 1");  // still the peer's too
  CloseHandle(local);

  HANDLE none = nullptr;
  EXPECT_FALSE(DuplicateHandle(m_process, reinterpret_cast<HANDLE>(uintptr_t{0x7FFFFFF0}), GetCurrentProcess(), &none,
                               0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Broker, HandleClosedInsideThePeer) {
  HANDLE mine = MemoryFile("closed there");
  HANDLE there = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mine, m_process, &there, 0, false, DUPLICATE_SAME_ACCESS));
  ASSERT_EQ(m_peer.Call("handle-open " + std::to_string(Value(there))), "ok 1");
  ASSERT_TRUE(DuplicateHandle(m_process, there, nullptr, nullptr, 0, false, DUPLICATE_CLOSE_SOURCE)) << GetLastError();
  EXPECT_EQ(m_peer.Call("handle-open " + std::to_string(Value(there))), "ok 0");
  EXPECT_FALSE(DuplicateHandle(m_process, there, nullptr, nullptr, 0, false, DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ReadHandle(mine), "closed there");  // this process's handle is untouched
  CloseHandle(mine);
}

TEST_F(Broker, DuplicateInsideThePeer) {
  HANDLE mine = MemoryFile("copied there");
  HANDLE there = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mine, m_process, &there, 0, false, DUPLICATE_SAME_ACCESS));
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(m_process, there, m_process, &copy, 0, false, DUPLICATE_SAME_ACCESS)) << GetLastError();
  EXPECT_NE(copy, there);
  EXPECT_EQ(m_peer.Call("handle-read " + std::to_string(Value(copy))), "ok " + Hex("copied there"));
  CloseHandle(mine);
}

TEST_F(Broker, HandlesThePeerDidNotGetFromUsAreNotOursToClose) {
  // The peer's own handle: it may be copied out, never closed by us.
  const std::string made = m_peer.Call("handle-make " + Hex("the peer's own"));
  ASSERT_EQ(made.substr(0, 3), "ok ");
  EXPECT_FALSE(DuplicateHandle(m_process, AsHandle(made), nullptr, nullptr, 0, false, DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE local = nullptr;
  EXPECT_FALSE(DuplicateHandle(m_process, AsHandle(made), GetCurrentProcess(), &local, 0, false,
                               DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(m_peer.Call("handle-open " + made.substr(3)), "ok 1");

  // Only descriptors cross: an event of this process cannot be put there.
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  HANDLE there = nullptr;
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), token, m_process, &there, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(token);
}

// Sends raw bytes (and optionally a descriptor) to the peer's broker and
// returns the reply's error.
uint32_t RawRequest(uint32_t pid, const std::vector<uint8_t>& bytes) {
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = BrokerSocketName(pid);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  EXPECT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  uint8_t reply[64];
  const ssize_t n = ::recv(s, reply, sizeof reply, 0);
  ::close(s);
  broker::Message m;
  if (n < 0 || broker::DecodeMessage(std::span<const uint8_t>(reply, static_cast<size_t>(n)),
                                     broker::Direction::kReply, &m) != ERROR_SUCCESS) {
    return 0xFFFFFFFF;
  }
  return m.error;
}

TEST_F(Broker, ForgedRequestsAreRefused) {
  broker::Message put;
  put.operation = broker::Operation::kPut;
  put.descriptors = 1;  // claimed, but nothing travels with it
  const auto put_bytes = broker::EncodeMessage(put, broker::Direction::kRequest);
  EXPECT_EQ(RawRequest(m_peer.pid(), std::vector<uint8_t>(put_bytes.begin(), put_bytes.end())),
            ERROR_INVALID_PARAMETER);

  // A handle value of the peer named as if it were ours to close.
  const std::string made = m_peer.Call("handle-make " + Hex("kept"));
  broker::Message close;
  close.operation = broker::Operation::kClose;
  close.value = static_cast<uint32_t>(std::stoul(made.substr(3)));
  const auto close_bytes = broker::EncodeMessage(close, broker::Direction::kRequest);
  EXPECT_EQ(RawRequest(m_peer.pid(), std::vector<uint8_t>(close_bytes.begin(), close_bytes.end())),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(m_peer.Call("handle-open " + made.substr(3)), "ok 1");

  std::vector<uint8_t> garbage(close_bytes.begin(), close_bytes.end());
  garbage.push_back(0xEE);
  EXPECT_EQ(RawRequest(m_peer.pid(), garbage), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RawRequest(m_peer.pid(), {1, 2, 3}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(m_peer.Call("pid"), "ok " + std::to_string(m_peer.pid()));  // and it still serves
}

TEST(BrokerOpen, ProcessesAndPeersWithoutABroker) {
  SetLastError(0);
  EXPECT_EQ(OpenProcess(PROCESS_DUP_HANDLE, false, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(GetProcessId(nullptr), 0u);

  PeerProcess peer;  // serves no handles
  ASSERT_TRUE(peer.Start());
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, peer.pid());
  ASSERT_NE(process, nullptr);
  HANDLE mine = MemoryFile("nowhere to go");
  HANDLE there = nullptr;
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), mine, process, &there, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE no_rights = OpenProcess(PROCESS_QUERY_INFORMATION, false, peer.pid());
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), mine, no_rights, &there, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  peer.Send("exit 0");
  uint32_t code = 0;
  ASSERT_EQ(peer.child().Wait(INFINITE, &code), WAIT_OBJECT_0);
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), mine, process, &there, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);  // gone
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(no_rights, TOKEN_QUERY, &token));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(no_rights);
  CloseHandle(process);
  CloseHandle(mine);

  // A handle to this very process acts as GetCurrentProcess().
  HANDLE self = OpenProcess(PROCESS_DUP_HANDLE, false, static_cast<uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  HANDLE file = MemoryFile("here");
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(self, file, self, &copy, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(ReadHandle(copy), "here");
  CloseHandle(copy);
  CloseHandle(file);
  CloseHandle(self);
}

TEST(BrokerIdentity, OtherUsersAreRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  ASSERT_EQ(StartHandleBroker(), ERROR_SUCCESS);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_EQ(peer.Call("setuid 65534"), "ok");
  ASSERT_EQ(peer.Call("broker-start"), "ok");

  // Root may open the peer and read its identity ...
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION, false, peer.pid());
  ASSERT_NE(process, nullptr) << GetLastError();
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY, &token)) << GetLastError();
  uint8_t buffer[84];
  uint32_t length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length));
  const auto* info = reinterpret_cast<const TokenUserInfo*>(buffer);
  std::vector<uint8_t> sid(static_cast<const uint8_t*>(info->sid),
                           static_cast<const uint8_t*>(info->sid) + GetLengthSid(info->sid));
  EXPECT_EQ(ParseBinarySid(sid)->ToString(), "S-1-22-1-65534");
  CloseHandle(token);
  HANDLE mine = MemoryFile("root to nobody");
  HANDLE there = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mine, process, &there, 0, false, DUPLICATE_SAME_ACCESS)) << GetLastError();
  EXPECT_EQ(peer.Call("handle-read " + std::to_string(Value(there))), "ok " + Hex("root to nobody"));

  // ... but the peer may not open this root process, and this process's
  // broker refuses it from the kernel's credentials.
  EXPECT_EQ(peer.Call("open-process " + std::to_string(::getpid())), "error 5");
  broker::Message take;
  take.operation = broker::Operation::kTake;
  take.value = Value(mine);
  const auto bytes = broker::EncodeMessage(take, broker::Direction::kRequest);
  EXPECT_EQ(peer.Call("raw " + std::to_string(::getpid()) + " " + ToHex(std::vector<uint8_t>(bytes.begin(), bytes.end()))),
            "ok 5");
  CloseHandle(mine);
  CloseHandle(process);
  StopHandleBroker();
}

}  // namespace
}  // namespace win
