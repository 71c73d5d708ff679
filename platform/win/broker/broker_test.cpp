// Two processes moving descriptors through the handle broker: this test and
// the shared peer helper.
#include "platform/win/broker/broker.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// The handle owns the descriptor once it is entered, so a test closes the handle and never the
// descriptor. Writing leaves the file offset at the end of the text.
HANDLE MemoryFile(const std::string& text) {
  const int fd = ::memfd_create("broker-test", MFD_CLOEXEC);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return HandleFromDescriptor(fd, 0x120089);
}

// Reads with pread from offset 0, since duplicated descriptors share one file offset and a plain
// read would start where the writer stopped. At most 256 bytes come back. A handle without a
// descriptor gives -1, pread then fails and the result is "".
std::string ReadHandle(HANDLE h) {
  char buffer[256];
  const ssize_t n = ::pread(DescriptorOfHandle(h), buffer, sizeof buffer, 0);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

std::string Hex(const std::string& text) { return ToHex(std::vector<uint8_t>(text.begin(), text.end())); }

// The number by which the peer's commands and the 32-bit value field of a message name a handle.
uint32_t Value(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
// Drops the three characters of "ok ", so "ok 260" gives handle 260. Callers check that prefix
// first, because std::stoull throws when no number follows. The value counts in the peer's table
// and means something here only beside a handle to that process.
HANDLE AsHandle(const std::string& reply) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(reply.substr(3))));
}

// Pairs each test with a new peer that serves its handle table and with a process handle to it.
// Handles put into one test's peer are therefore never seen by another test.
class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_peer.Start());
    ASSERT_EQ(m_peer.Call("broker-start"), "ok");
    m_process = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION, false, m_peer.pid());
    ASSERT_NE(m_process, nullptr) << GetLastError();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the handle may still be null.
    if (m_process != nullptr) CloseHandle(m_process);
  }

  PeerProcess m_peer;
  HANDLE m_process = nullptr;
};

TEST_F(Broker, DescriptorPassedIntoThePeerIsReadThere) {
  HANDLE mine = MemoryFile("into the peer");
  HANDLE there = nullptr;
  // On success `there` is a value in the peer's table, not in this one, so only the peer can read
  // through it. `mine` stays open because no close flag is given.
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
  // With the peer as source and this process as target, the descriptor travels the other way and
  // gets a handle of its own here. Closing `local` later leaves the peer's handle alone.
  ASSERT_TRUE(DuplicateHandle(m_process, AsHandle(made), GetCurrentProcess(), &local, 0, false, DUPLICATE_SAME_ACCESS))
      << GetLastError();
  EXPECT_EQ(ReadHandle(local), "from the peer");
  EXPECT_EQ(m_peer.Call("handle-open " + made.substr(3)), "ok 1");  // still the peer's too
  CloseHandle(local);

  HANDLE none = nullptr;
  // The value is looked up in the peer's table, where nothing is open under it, and the failure
  // shows here as the last error.
  EXPECT_FALSE(DuplicateHandle(m_process, reinterpret_cast<HANDLE>(uintptr_t{0x7FFFFFF0}), GetCurrentProcess(), &none,
                               0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Broker, HandleClosedInsideThePeer) {
  HANDLE mine = MemoryFile("closed there");
  HANDLE there = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mine, m_process, &there, 0, false, DUPLICATE_SAME_ACCESS));
  ASSERT_EQ(m_peer.Call("handle-open " + std::to_string(Value(there))), "ok 1");
  // A null target with DUPLICATE_CLOSE_SOURCE asks only for the close. The peer allows it because
  // this process put the handle in and it still names the same descriptor.
  ASSERT_TRUE(DuplicateHandle(m_process, there, nullptr, nullptr, 0, false, DUPLICATE_CLOSE_SOURCE)) << GetLastError();
  EXPECT_EQ(m_peer.Call("handle-open " + std::to_string(Value(there))), "ok 0");
  // The first close used the value up. A second one finds no open handle and fails as invalid, not
  // as access denied, which is kept for open handles that the caller did not put in.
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
  // The peer is both source and target, so the copy is made inside it and `copy` is again a value
  // of its table. The source stays open, which is why the two values must differ.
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
  // Copying alone would be allowed for this handle. Asking for the close as well makes the whole
  // request fail, so a caller cannot gain a close by joining it to a permitted copy.
  EXPECT_FALSE(DuplicateHandle(m_process, AsHandle(made), GetCurrentProcess(), &local, 0, false,
                               DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(m_peer.Call("handle-open " + made.substr(3)), "ok 1");

  // Only descriptors cross: an event of this process cannot be put there.
  HANDLE token = nullptr;
  // A token stands for the handles that name no descriptor. SCM_RIGHTS can carry nothing for it,
  // so the call must fail with ERROR_NOT_SUPPORTED.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  HANDLE there = nullptr;
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), token, m_process, &there, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(token);
}

// Sends raw bytes (and optionally a descriptor) to the peer's broker and
// returns the reply's error.
uint32_t RawRequest(uint32_t pid, const std::vector<uint8_t>& bytes) {
  // Talks to the socket directly, since DuplicateHandle would build only well-formed requests.
  // SOCK_SEQPACKET keeps each send as one record, so the broker sees exactly the length given
  // here.
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = BrokerSocketName(pid);
  // The zeroed first byte of sun_path marks the name as abstract. The address length must end with
  // the name, because further zero bytes would count as part of it: "zyn-broker.1234" has 15
  // characters, so the length is the offset of sun_path plus 16.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  EXPECT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  uint8_t reply[64];
  const ssize_t n = ::recv(s, reply, sizeof reply, 0);
  ::close(s);
  broker::Message m;
  // The sign is tested before the cast, as -1 would turn into a huge span. A connection ended
  // without a reply gives n = 0, which the decoder refuses by its size.
  if (n < 0 || broker::DecodeMessage(std::span<const uint8_t>(reply, static_cast<size_t>(n)), broker::Direction::kReply,
                                     &m) != ERROR_SUCCESS) {
    // Marks a missing or unreadable reply, so that it cannot pass for one of the errors the tests
    // expect.
    return 0xFFFFFFFF;
  }
  return m.error;
}

TEST_F(Broker, ForgedRequestsAreRefused) {
  // This record passes DecodeMessage, since a put must announce one descriptor. Only comparing the
  // count with what really arrived can refuse it.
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
  // The value is real and open in the peer, so the refusal rests on who put it there and not on a
  // failed lookup.
  close.value = static_cast<uint32_t>(std::stoul(made.substr(3)));
  const auto close_bytes = broker::EncodeMessage(close, broker::Direction::kRequest);
  EXPECT_EQ(RawRequest(m_peer.pid(), std::vector<uint8_t>(close_bytes.begin(), close_bytes.end())),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(m_peer.Call("handle-open " + made.substr(3)), "ok 1");

  // One byte more makes a 29-byte record out of a valid 28-byte one. The broker must refuse it
  // whole instead of reading the valid front part.
  std::vector<uint8_t> garbage(close_bytes.begin(), close_bytes.end());
  garbage.push_back(0xEE);
  EXPECT_EQ(RawRequest(m_peer.pid(), garbage), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RawRequest(m_peer.pid(), {1, 2, 3}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(m_peer.Call("pid"), "ok " + std::to_string(m_peer.pid()));  // and it still serves
}

TEST(BrokerOpen, ProcessesAndPeersWithoutABroker) {
  // Clears the last error, so that the value checked below comes from OpenProcess.
  SetLastError(0);
  // The id lies above the highest one Linux gives out, so no process can have it.
  EXPECT_EQ(OpenProcess(PROCESS_DUP_HANDLE, false, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(GetProcessId(nullptr), 0u);

  PeerProcess peer;  // serves no handles
  ASSERT_TRUE(peer.Start());
  // Opening succeeds without a broker in the peer, because that depends on the process and its
  // user. The lack of a broker shows only when a handle is to be moved.
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, peer.pid());
  ASSERT_NE(process, nullptr);
  HANDLE mine = MemoryFile("nowhere to go");
  HANDLE there = nullptr;
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), mine, process, &there, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Opened without PROCESS_DUP_HANDLE, the right that moving handles needs.
  HANDLE no_rights = OpenProcess(PROCESS_QUERY_INFORMATION, false, peer.pid());
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), mine, no_rights, &there, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  peer.Send("exit 0");
  uint32_t code = 0;
  // The wait makes sure the peer has ended before the next call. The same process handle that gave
  // ERROR_ACCESS_DENIED while the peer lived must then give ERROR_INVALID_HANDLE.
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
  // Both ends are this process, so the call works although this test starts no broker here.
  ASSERT_TRUE(DuplicateHandle(self, file, self, &copy, 0, false, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(ReadHandle(copy), "here");
  CloseHandle(copy);
  CloseHandle(file);
  CloseHandle(self);
}

TEST(BrokerIdentity, OtherUsersAreRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  // This process must serve as well, since the peer sends it a raw request further down.
  ASSERT_EQ(StartHandleBroker(), ERROR_SUCCESS);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  // The user changes before the broker starts, so the peer's socket is bound and served as uid
  // 65534 and not as root.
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
  // The structure holds a pointer to the SID, whose length varies, so the bytes are copied by the
  // length the SID itself reports.
  std::vector<uint8_t> sid(static_cast<const uint8_t*>(info->sid),
                           static_cast<const uint8_t*>(info->sid) + GetLengthSid(info->sid));
  // The last part of the SID is the uid the peer switched to, which shows that the token describes
  // the peer and not this root process.
  EXPECT_EQ(ParseBinarySid(sid)->ToString(), "S-1-22-1-65534");
  CloseHandle(token);
  HANDLE mine = MemoryFile("root to nobody");
  HANDLE there = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mine, process, &there, 0, false, DUPLICATE_SAME_ACCESS))
      << GetLastError();
  EXPECT_EQ(peer.Call("handle-read " + std::to_string(Value(there))), "ok " + Hex("root to nobody"));

  // ... but the peer may not open this root process, and this process's
  // broker refuses it from the kernel's credentials.
  EXPECT_EQ(peer.Call("open-process " + std::to_string(::getpid())), "error 5");
  broker::Message take;
  take.operation = broker::Operation::kTake;
  // The request names a handle that is open here and is well formed, so only the caller's identity
  // can be the ground for refusing it.
  take.value = Value(mine);
  const auto bytes = broker::EncodeMessage(take, broker::Direction::kRequest);
  // "ok" says that the peer's raw command got a reply, and the 5 after it is the error within that
  // reply.
  EXPECT_EQ(
      peer.Call("raw " + std::to_string(::getpid()) + " " + ToHex(std::vector<uint8_t>(bytes.begin(), bytes.end()))),
      "ok 5");
  CloseHandle(mine);
  CloseHandle(process);
  StopHandleBroker();
}

// --- hostile peers ----------------------------------------------------------

// A child of this process that runs as another user (`uid`) and does `body`
// there; `body` talks to the test over `fd` (one end of a socket pair).
class OtherUser {
 public:
  template <typename Body>
  OtherUser(uid_t uid, Body body) {
    int pair[2];
    // SOCK_CLOEXEC keeps both ends out of programs started later, which could otherwise hold the
    // pair open and hide its end from a reader.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(pair[0]);
      // The group ids go first, because a process that has given up uid 0 may no longer change
      // them. A failure exits before `body` could run as root.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      // After the fork, what `body` captured by reference is the child's own copy. Results reach
      // the test only through the descriptor.
      body(pair[1]);
      ::_exit(0);
    }
    ::close(pair[1]);
    m_fd = pair[0];
  }
  // Closing the socket comes before the wait: a child that sits in WaitLine then sees the end of
  // the stream and goes on to exit. In the other order both could wait forever.
  ~OtherUser() {
    ::close(m_fd);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  // One line from the child ("" when it closed its end).
  std::string Read() {
    // Reads byte by byte, so nothing after the newline is consumed and the next call starts at the
    // next line.
    std::string line;
    char c = 0;
    while (::read(m_fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Write(const std::string& line) {
    EXPECT_EQ(::write(m_fd, (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
  }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
};

// For use in the child, where a failed write is ignored. The test then misses the expected line
// and fails on its side.
void WriteLine(int fd, const std::string& line) { (void)!::write(fd, (line + "\n").data(), line.size() + 1); }
// Returns at a newline or at the end of the stream, so a child is also released when the test goes
// away early.
void WaitLine(int fd) {
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') {
  }
}

sockaddr_un Abstract(const std::string& name, socklen_t* length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// The caller owns the socket returned. A failed connect gives -1.
int ConnectTo(const std::string& name) {
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  socklen_t length = 0;
  const sockaddr_un addr = Abstract(name, &length);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Whether the connection `s` is ended by the other side (within a bound far
// beyond the server's own time-out, so a hang shows as a failure).
bool EndedByTheOtherSide(int s) {
  pollfd p{s, POLLIN, 0};
  // Both data and a closed connection wake the poll; the recv tells them apart, as only a closed
  // one gives 0. A reply sent before the end would count as data and return false.
  if (::poll(&p, 1, 60000) != 1) return false;
  char byte = 0;
  return ::recv(s, &byte, 1, MSG_DONTWAIT) == 0;
}

// Another user's silent connections are refused at once, before the server
// reads a byte, and hold up no one; a silent connection of an admitted peer
// is ended after the server's time-out and holds up no one either.
TEST(BrokerHostile, SilentConnectionsDelayNoLegitimateTake) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ASSERT_EQ(StartHandleBroker(), ERROR_SUCCESS);
  // The name is asked for, not computed, since the broker may have had to take one with a random
  // suffix. It must be known before the fork, because the child uses its own copy.
  const std::string name = HandleBrokerName();
  ASSERT_FALSE(name.empty());
  constexpr int kSilent = 16;
  OtherUser other(65534, [&](int fd) {
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) silent.push_back(ConnectTo(name));
    WriteLine(fd, "ready");
    WaitLine(fd);  // the takes are done: what did the server say, unasked?
    int refused = 0;
    for (int s : silent) {
      uint8_t reply[64];
      pollfd p{s, POLLIN, 0};
      // A refusal sent at accept time waits in the socket's receive queue, so it can still be read
      // long after. Poll ignores a descriptor of -1, so a connection that failed is not counted.
      const ssize_t n = ::poll(&p, 1, 60000) == 1 ? ::recv(s, reply, sizeof reply, 0) : -1;
      broker::Message m;
      if (n > 0 &&
          broker::DecodeMessage(std::span<const uint8_t>(reply, static_cast<size_t>(n)), broker::Direction::kReply,
                                &m) == ERROR_SUCCESS &&
          m.error == ERROR_ACCESS_DENIED) {
        ++refused;
      }
      ::close(s);
    }
    WriteLine(fd, std::to_string(refused));
  });
  // The takes begin only after the child has made its 16 connection attempts.
  ASSERT_EQ(other.Read(), "ready");

  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  ASSERT_EQ(peer.Call("broker-start"), "ok");
  // This peer keeps the test's user and is therefore admitted. The number it returns is a process
  // handle in the peer's table, which the take command needs as its source.
  const std::string opened = peer.Call("open-process " + std::to_string(::getpid()));
  ASSERT_EQ(opened.substr(0, 3), "ok ");
  HANDLE mine = MemoryFile("taken past the silent ones");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The first number counts in the peer's table, the second in this one. Each round takes the
    // same file anew, since a take without closing leaves the source in place.
    const std::string taken = peer.Call("take " + opened.substr(3) + " " + std::to_string(Value(mine)));
    ASSERT_EQ(taken.substr(0, 3), "ok ") << taken;
    EXPECT_EQ(peer.Call("handle-read " + taken.substr(3)), "ok " + Hex("taken past the silent ones"));
  }
  other.Write("done");
  EXPECT_EQ(other.Read(), std::to_string(kSilent));

  // Admitted but silent: this process holds connections to the peer's broker.
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, peer.pid());
  ASSERT_NE(process, nullptr);
  std::vector<int> silent;
  // These connections pass the credentials check, so only the time-out can end them. They stay
  // open while the three takes below run.
  for (int i = 0; i < 8; ++i) silent.push_back(ConnectTo(BrokerSocketName(peer.pid())));
  const std::string made = peer.Call("handle-make " + Hex("from the peer"));
  ASSERT_EQ(made.substr(0, 3), "ok ");
  for (int i = 0; i < 3; ++i) {
    HANDLE local = nullptr;
    ASSERT_TRUE(DuplicateHandle(process, AsHandle(made), GetCurrentProcess(), &local, 0, false, DUPLICATE_SAME_ACCESS))
        << GetLastError();
    EXPECT_EQ(ReadHandle(local), "from the peer");
    CloseHandle(local);
  }
  for (int s : silent) {
    // The server must have closed each connection without sending a message.
    EXPECT_TRUE(EndedByTheOtherSide(s));
    ::close(s);
  }
  CloseHandle(process);
  CloseHandle(mine);
  StopHandleBroker();
}

// Another user binds the broker name of a process before the process starts
// its broker (any user may bind a free abstract name), and fills its queue:
// the process still gets a broker, and its peers find it.
TEST(BrokerHostile, ASquattedNameDeniesNoBroker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  PeerProcess peer;
  ASSERT_TRUE(peer.Start());
  const std::string name = BrokerSocketName(peer.pid());
  OtherUser squatter(65534, [&](int fd) {
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    socklen_t length = 0;
    const sockaddr_un addr = Abstract(name, &length);
    // A backlog of 0 makes the queue as short as it can be, so a few connects fill it. On failure
    // the child sends another line than "ready", and the test stops there.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), length) != 0 || ::listen(s, 0) != 0) {
      WriteLine(fd, "bind failed");
      return;
    }
    // Its queue full, so that a connect to it would wait.
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, so a connect that finds the queue full fails at once and does not hang the
      // child.
      const int c = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<const sockaddr*>(&addr), length);
      queued.push_back(c);
    }
    WriteLine(fd, "ready");
    WaitLine(fd);
  });
  ASSERT_EQ(squatter.Read(), "ready");
  // The plain name is taken by now, so this succeeds only if the broker falls back to a suffixed
  // one.
  ASSERT_EQ(peer.Call("broker-start"), "ok");
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, false, peer.pid());
  ASSERT_NE(process, nullptr);
  HANDLE mine = MemoryFile("past the squatter");
  HANDLE there = nullptr;
  // The client must pass over the squatter, whose listener belongs to another process, without
  // waiting on its full queue, and then find the suffixed name.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), mine, process, &there, 0, false, DUPLICATE_SAME_ACCESS))
      << GetLastError();
  EXPECT_EQ(peer.Call("handle-read " + std::to_string(Value(there))), "ok " + Hex("past the squatter"));
  // Sent only after the transfer, so the squatter holds the name throughout.
  squatter.Write("done");
  CloseHandle(mine);
  CloseHandle(process);
}

}  // namespace
}  // namespace win
