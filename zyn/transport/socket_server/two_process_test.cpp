// ORPC calls between two processes over loopback TCP: this test's process
// calls the TestService that `zyn_socket_peer` serves through its socket
// ORPC server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/allocators.h"
#include "testing/tracers.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/transport/socket_server/testing/socket_services.h"

namespace zyn::socket_server {
namespace {

using remoting::testing::ITestService;

// The peer process with its standard input and output as pipes.
class PeerServer {
 public:
  // Forks and runs the peer program: in[] feeds its standard input, out[] brings back its standard
  // output. The child closes in[1] because its own copy of the write end would keep its input from
  // ever ending. If execl fails, the child exits with 127.
  bool Start() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(ZYN_SOCKET_PEER_PATH, ZYN_SOCKET_PEER_PATH, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_input = in[1];
    m_output = ::fdopen(out[0], "r");
    // A failed fork leaves -1 in m_pid and is reported only here, after the pipe ends are stored
    // for the destructor or Finish.
    return m_pid > 0 && m_output != nullptr;
  }
  // Blocks until the peer writes a line or its output ends. The end of output and an empty line
  // both give "".
  std::string Line() {
    char buffer[128] = {};
    if (std::fgets(buffer, sizeof(buffer), m_output) == nullptr) return "";
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // Setting -1 makes a second call do nothing; the test calls this itself and Finish calls it
  // again.
  void CloseInput() {
    if (m_input >= 0) ::close(m_input);
    m_input = -1;
  }
  // Ends its input; its exit status.
  int Finish() {
    // The peer serves until its input ends, so waiting for it with the pipe still open would block
    // for good.
    CloseInput();
    int status = 0;
    if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) {
      // Once reaped, the process id may be reused, so the destructor must not send a signal to it.
      m_pid = -1;
      // A peer ended by a signal gives 128 plus its number: SIGKILL, 9, gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return -1;
  }
  ~PeerServer() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      (void)Finish();
    }
    if (m_output != nullptr) std::fclose(m_output);
  }

 private:
  pid_t m_pid = -1;
  int m_input = -1;
  FILE* m_output = nullptr;
};

TEST(SocketTwoProcessTest, CallsReachThePeersServiceOverTcp) {
  PeerServer peer;
  // The peer is forked before this process starts its service threads.
  ASSERT_TRUE(peer.Start());
  const std::string portLine = peer.Line();
  ASSERT_EQ(portLine.rfind("port ", 0), 0u) << portLine;
  // "port 40123" gives "40123" from position 5, then the number 40123.
  const uint16_t port = static_cast<uint16_t>(std::stoul(portLine.substr(5)));

  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  remoting::testing::ConnectionSide side(&allocator, &tracer);
  testing::SocketServices services;
  ASSERT_EQ(services.Start(side.locator, 16), sOk);

  {
    objptr_t<remoting::IORPCConnection> connection;
    ASSERT_EQ(testing::ConnectLoopback(&side.locator, port, &connection), sOk);
    objptr_t<IServiceLocator> remote;
    ASSERT_EQ(connection->GetServiceLocator(remote.Ref()), sOk);
    objptr_t<ITestService> service;
    ASSERT_EQ(remote->GetInterface(ITestService::uuid, 0, service.VoidRef()), sOk);
    // Several threads at once over the one connection.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (uint32_t t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (uint32_t i = 0; i < 50; ++i) {
          uint32_t sum = 0;
          // Sums differ by thread and index, for example 3 + 49 = 52, so a reply that reaches the
          // wrong caller can show up.
          if (service->Add(t, i, &sum) != sOk || sum != t + i) ++wrong;
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
    service.reset();
    remote.reset();
    EXPECT_EQ(connection->Close(), sOk);
  }
  // The peer saw its one connection closed and ends cleanly.
  peer.CloseInput();
  EXPECT_EQ(peer.Line(), "closed 1");
  EXPECT_EQ(peer.Finish(), 0);
  services.Stop(side.locator);
}

}  // namespace
}  // namespace zyn::socket_server
