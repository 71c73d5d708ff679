// Tests of the Windows Sockets stand-in over real loopback sockets.
#include "platform/win/socket/socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"

namespace win {
namespace {

class Started : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WSAStartup(0x0202, nullptr), 0); }
  void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }
};

SOCKADDR_IN_W Loopback(uint16_t port) {
  SOCKADDR_IN_W a{};
  a.sin_family = AF_INET_W;
  a.sin_port = htons(port);
  a.sin_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listener on 127.0.0.1 with a port the system chose.
SOCKET Listen(uint16_t* port) {
  SOCKET s = socket(AF_INET_W, SOCK_STREAM_W, 0);
  SOCKADDR_IN_W a = Loopback(0);
  EXPECT_EQ(bind(s, &a, sizeof(a)), 0);
  EXPECT_EQ(listen(s, 4), 0);
  int length = sizeof(a);
  EXPECT_EQ(getsockname(s, &a, &length), 0);
  EXPECT_EQ(length, 16);
  *port = ntohs(a.sin_port);
  return s;
}

// A blocking loopback connection: the listener, the connecting end and the
// accepted end; false when it could not be made.
bool ConnectedPair(SOCKET* listener, SOCKET* client, SOCKET* server) {
  uint16_t port = 0;
  *listener = Listen(&port);
  *client = socket(AF_INET_W, SOCK_STREAM_W, 0);
  SOCKADDR_IN_W a = Loopback(port);
  if (connect(*client, &a, sizeof(a)) != 0) return false;
  *server = accept(*listener, nullptr, nullptr);
  return *server != INVALID_SOCKET;
}

// Waits for the event and returns what was recorded.
WSANETWORKEVENTS Next(SOCKET s, HANDLE event) {
  EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
  WSANETWORKEVENTS what{};
  EXPECT_EQ(WSAEnumNetworkEvents(s, event, &what), 0);
  return what;
}

TEST(SocketStartupTest, CountedWithInjectedFailures) {
  const uint32_t before = test_hooks::StartupCount();
  EXPECT_EQ(socket(AF_INET_W, SOCK_STREAM_W, 0) == INVALID_SOCKET, before == 0);
  test_hooks::FailNextStartups(1, WSASYSNOTREADY);
  EXPECT_EQ(WSAStartup(0x0202, nullptr), WSASYSNOTREADY);
  EXPECT_EQ(test_hooks::StartupCount(), before);
  EXPECT_EQ(WSAStartup(0x0202, nullptr), 0);
  EXPECT_EQ(WSAStartup(0x0202, nullptr), 0);
  EXPECT_EQ(test_hooks::StartupCount(), before + 2);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), 0);
  if (before == 0) {
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  }
}

TEST(SocketErrorTest, ErrnoTable) {
  const struct {
    int error;
    int wsa;
  } cases[] = {{EINPROGRESS, WSAEWOULDBLOCK},   {EAGAIN, WSAEWOULDBLOCK}, {ECONNREFUSED, WSAECONNREFUSED},
               {ECONNRESET, WSAECONNRESET},     {EPIPE, WSAECONNRESET},   {EADDRINUSE, WSAEADDRINUSE},
               {ETIMEDOUT, WSAETIMEDOUT},       {EINTR, WSAEINTR},        {EACCES, WSAEACCES},
               {ENOMEM, WSA_NOT_ENOUGH_MEMORY}, {EINVAL, WSAEINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(WsaErrorFromErrno(c.error), c.wsa);
  }
}

TEST_F(Started, AcceptConnectReadAndCloseEvents) {
  uint16_t port = 0;
  SOCKET listener = Listen(&port);
  HANDLE listenEvent = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(listener, listenEvent, FD_ACCEPT | FD_CLOSE), 0);

  SOCKET client = socket(AF_INET_W, SOCK_STREAM_W, 0);
  HANDLE clientEvent = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(client, clientEvent, FD_CONNECT), 0);
  SOCKADDR_IN_W a = Loopback(port);
  EXPECT_EQ(connect(client, &a, sizeof(a)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  WSANETWORKEVENTS what = Next(client, clientEvent);
  EXPECT_EQ(what.lNetworkEvents, FD_CONNECT);
  EXPECT_EQ(what.iErrorCode[FD_CONNECT_BIT], 0);

  what = Next(listener, listenEvent);
  EXPECT_EQ(what.lNetworkEvents, FD_ACCEPT);
  SOCKADDR_IN6_W peer{};
  int length = sizeof(peer);
  SOCKET server = accept(listener, &peer, &length);
  ASSERT_NE(server, INVALID_SOCKET);
  EXPECT_EQ(length, 16);
  // Nothing more waiting: the re-armed accept event stays quiet.
  EXPECT_EQ(accept(listener, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  HANDLE serverEvent = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(server, serverEvent, FD_READ | FD_CLOSE), 0);
  EXPECT_EQ(send(client, "abc", 3, 0), 3);
  what = Next(server, serverEvent);
  EXPECT_EQ(what.lNetworkEvents, FD_READ);
  // Not re-armed before recv: more data records nothing.
  EXPECT_EQ(send(client, "de", 2, 0), 2);
  EXPECT_EQ(WaitForSingleObject(serverEvent, 50), WAIT_TIMEOUT);
  char buffer[16];
  EXPECT_EQ(recv(server, buffer, sizeof(buffer), 0), 5);
  EXPECT_EQ(std::memcmp(buffer, "abcde", 5), 0);

  // The orderly close comes once, after the data was read.
  EXPECT_EQ(send(client, "f", 1, 0), 1);
  EXPECT_EQ(shutdown(client, SD_SEND), 0);
  what = Next(server, serverEvent);
  EXPECT_EQ(what.lNetworkEvents, FD_READ);
  EXPECT_EQ(recv(server, buffer, sizeof(buffer), 0), 1);
  what = Next(server, serverEvent);
  EXPECT_EQ(what.lNetworkEvents, FD_CLOSE);
  EXPECT_EQ(what.iErrorCode[FD_CLOSE_BIT], 0);
  EXPECT_EQ(recv(server, buffer, sizeof(buffer), 0), 0);
  EXPECT_EQ(WaitForSingleObject(serverEvent, 50), WAIT_TIMEOUT);

  // A send to a peer that is gone reports an error, never a signal.
  EXPECT_EQ(closesocket(server), 0);
  int sent = 0;
  for (int i = 0; i < 100 && sent != SOCKET_ERROR; ++i) sent = send(client, "x", 1, 0);
  EXPECT_EQ(sent, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);

  for (SOCKET s : {client, listener}) EXPECT_EQ(closesocket(s), 0);
  for (HANDLE e : {listenEvent, clientEvent, serverEvent}) EXPECT_TRUE(WSACloseEvent(e));
}

TEST_F(Started, ConnectToClosedPortReportsRefused) {
  uint16_t port = 0;
  SOCKET listener = Listen(&port);
  ASSERT_EQ(closesocket(listener), 0);
  SOCKET client = socket(AF_INET_W, SOCK_STREAM_W, 0);
  HANDLE event = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(client, event, FD_CONNECT), 0);
  SOCKADDR_IN_W a = Loopback(port);
  EXPECT_EQ(connect(client, &a, sizeof(a)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  WSANETWORKEVENTS what = Next(client, event);
  EXPECT_EQ(what.lNetworkEvents, FD_CONNECT);
  EXPECT_EQ(what.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
  EXPECT_EQ(closesocket(client), 0);
  EXPECT_TRUE(WSACloseEvent(event));
}

TEST_F(Started, PollAndAddressLayouts) {
  uint16_t port = 0;
  SOCKET listener = Listen(&port);
  WSAPOLLFD polled{listener, POLLRDNORM_W, 0};
  EXPECT_EQ(WSAPoll(&polled, 1, 0), 0);
  SOCKET client = socket(AF_INET6_W, SOCK_STREAM_W, 0);
  ASSERT_NE(client, INVALID_SOCKET);
  SOCKADDR_IN_W bad{};
  bad.sin_family = 1;  // a Unix-domain address is not translated
  EXPECT_EQ(bind(client, &bad, sizeof(bad)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(socket(1, SOCK_STREAM_W, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  for (SOCKET s : {client, listener}) EXPECT_EQ(closesocket(s), 0);
}

TEST_F(Started, GatheredSendKeepsTheOrderAndRefusesOverlappedIo) {
  SOCKET listener, client, server;
  ASSERT_TRUE(ConnectedPair(&listener, &client, &server));
  char head[] = "head:";
  char none[1] = {};
  char body[] = "body";
  const WSABUF parts[] = {{5, head}, {0, none}, {4, body}};
  uint32_t sent = 99;
  ASSERT_EQ(WSASend(client, parts, 3, &sent, 0, nullptr, nullptr), 0);
  EXPECT_EQ(sent, 9u);
  char got[16] = {};
  int have = 0;
  while (have < 9) {
    const int n = recv(server, got + have, sizeof(got) - have, 0);
    ASSERT_GT(n, 0);
    have += n;
  }
  EXPECT_EQ(std::string(got, 9), "head:body");
  int overlapped = 0;
  EXPECT_EQ(WSASend(client, parts, 3, &sent, 0, &overlapped, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(WSASend(client, parts, 3, nullptr, 0, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  for (SOCKET s : {client, server, listener}) EXPECT_EQ(closesocket(s), 0);
}

// A reader that drains the socket re-arms FD_READ with every receive, so the
// monitor may find the socket readable and, by the time it counts, the data
// already taken: that is no close. The hook takes the data at that moment.
std::atomic<int> g_drainOnce{0};
std::atomic<int> g_drained{0};
void DrainOnce(int fd) {
  if (g_drainOnce.exchange(0) == 0) return;
  char buffer[64];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  g_drained.store(1);
}

TEST_F(Started, DataTakenWhileTheMonitorLooksIsNoClose) {
  SOCKET listener, writer, reader;
  ASSERT_TRUE(ConnectedPair(&listener, &writer, &reader));
  HANDLE event = WSACreateEvent();
  test_hooks::SetBeforeCountHook(&DrainOnce);
  g_drainOnce.store(1);
  ASSERT_EQ(WSAEventSelect(reader, event, FD_READ | FD_CLOSE), 0);
  const char bytes[10] = {};
  ASSERT_EQ(send(writer, bytes, 10, 0), 10);
  while (g_drained.load() == 0) std::this_thread::yield();
  // The next byte is seen as data: nothing was recorded for the first ten.
  ASSERT_EQ(send(writer, bytes, 1, 0), 1);
  WSANETWORKEVENTS what = Next(reader, event);
  EXPECT_EQ(what.lNetworkEvents, FD_READ);
  char got[4];
  EXPECT_EQ(recv(reader, got, sizeof got, 0), 1);
  // The real close still comes once the data is read.
  EXPECT_EQ(shutdown(writer, SD_SEND), 0);
  what = Next(reader, event);
  EXPECT_EQ(what.lNetworkEvents, FD_CLOSE);
  EXPECT_EQ(what.iErrorCode[FD_CLOSE_BIT], 0);
  test_hooks::SetBeforeCountHook(nullptr);
  EXPECT_TRUE(WSACloseEvent(event));
  for (SOCKET s : {writer, reader, listener}) EXPECT_EQ(closesocket(s), 0);
}

// The system hands out the lowest free descriptor number, so a socket closed
// while the monitor holds an event it took for it is replaced at once by a
// new socket on the same number. The hook does that between the monitor's
// wait and its look at the states; the old socket's hang-up must not become
// the new one's close.
struct Reuse {
  std::atomic<int> target{-1};
  SOCKET listener = INVALID_SOCKET;
  HANDLE event = nullptr;
  std::atomic<SOCKET> replacement{INVALID_SOCKET};
  std::atomic<bool> done{false};
};
Reuse g_reuse;
void ReplaceOnce(int fd) {
  int expected = fd;
  if (!g_reuse.target.compare_exchange_strong(expected, -1)) return;
  EXPECT_EQ(closesocket(static_cast<SOCKET>(fd)), 0);
  SOCKET s = socket(AF_INET_W, SOCK_STREAM_W, 0);
  SOCKADDR_IN_W a{};
  int length = sizeof(a);
  EXPECT_EQ(getsockname(g_reuse.listener, &a, &length), 0);
  EXPECT_EQ(connect(s, &a, sizeof(a)), 0);
  EXPECT_EQ(WSAEventSelect(s, g_reuse.event, FD_READ | FD_CLOSE), 0);
  g_reuse.replacement.store(s);
  g_reuse.done.store(true);
}

TEST_F(Started, AnEventOfAClosedSocketIsNotAppliedToTheNextOnItsNumber) {
  SOCKET listener, writer, reader;
  ASSERT_TRUE(ConnectedPair(&listener, &writer, &reader));
  HANDLE oldEvent = WSACreateEvent();
  g_reuse.listener = listener;
  g_reuse.event = WSACreateEvent();
  ASSERT_EQ(WSAEventSelect(reader, oldEvent, FD_READ | FD_CLOSE), 0);
  test_hooks::SetAfterWaitHook(&ReplaceOnce);
  g_reuse.target.store(static_cast<int>(reader));
  // The peer hangs up (its number stays taken): the monitor takes the
  // reader's event from its wait.
  ASSERT_EQ(shutdown(writer, SD_SEND), 0);
  while (!g_reuse.done.load()) std::this_thread::yield();
  test_hooks::SetAfterWaitHook(nullptr);
  const SOCKET replacement = g_reuse.replacement.load();
  ASSERT_EQ(replacement, reader) << "the new socket did not get the old number";
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(server, INVALID_SOCKET);
  // Its first event is its own data, not the old socket's close.
  ASSERT_EQ(send(server, "x", 1, 0), 1);
  WSANETWORKEVENTS what = Next(replacement, g_reuse.event);
  EXPECT_EQ(what.lNetworkEvents, FD_READ);
  char got[4];
  EXPECT_EQ(recv(replacement, got, sizeof got, 0), 1);
  for (SOCKET s : {replacement, server, writer, listener}) EXPECT_EQ(closesocket(s), 0);
  for (HANDLE e : {oldEvent, g_reuse.event}) EXPECT_TRUE(WSACloseEvent(e));
}

// A thread that waits on a socket's event watches the socket itself: the
// events come the same way whether the monitor or the waiter sees them, and
// the socket goes back to the monitor when the waiter waits on something
// else (the data it then records wakes nobody who is not waiting).
TEST_F(Started, AWaitingThreadWatchesItsSocketAndHandsItBack) {
  SOCKET listener, writer, reader;
  ASSERT_TRUE(ConnectedPair(&listener, &writer, &reader));
  HANDLE event = WSACreateEvent();
  HANDLE other = CreateEventW(nullptr, true, false, nullptr);
  ASSERT_EQ(WSAEventSelect(reader, event, FD_READ | FD_CLOSE), 0);
  // Signalled by another thread while this one sleeps on the socket.
  std::thread signaller([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(other);
  });
  HANDLE both[] = {event, other};
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 10000), WAIT_OBJECT_0 + 1);
  signaller.join();
  ASSERT_TRUE(ResetEvent(other));
  // Data while the waiter sleeps on both.
  std::thread sender([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(send(writer, "ab", 2, 0), 2);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, both, false, 10000), WAIT_OBJECT_0);
  sender.join();
  WSANETWORKEVENTS what{};
  EXPECT_EQ(WSAEnumNetworkEvents(reader, event, &what), 0);
  EXPECT_EQ(what.lNetworkEvents, FD_READ);
  // A look without waiting finds nothing new; a receive re-arms.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  char got[4];
  EXPECT_EQ(recv(reader, got, sizeof got, 0), 2);
  // Waiting on another object hands the socket back: the monitor records
  // the next data and signals the event with nobody waiting.
  EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT);
  EXPECT_EQ(send(writer, "c", 1, 0), 1);
  bool recorded = false;
  for (int i = 0; i < 10000 && !recorded; ++i) {
    WSANETWORKEVENTS seen{};
    EXPECT_EQ(WaitForSingleObject(other, 1), WAIT_TIMEOUT);
    recorded = WSAEnumNetworkEvents(reader, event, &seen) == 0 && (seen.lNetworkEvents & FD_READ) != 0;
  }
  EXPECT_TRUE(recorded);
  EXPECT_EQ(recv(reader, got, sizeof got, 0), 1);
  // The orderly close reaches a waiter too.
  EXPECT_EQ(shutdown(writer, SD_SEND), 0);
  what = Next(reader, event);
  EXPECT_EQ(what.lNetworkEvents, FD_CLOSE);
  EXPECT_TRUE(CloseHandle(other));
  EXPECT_TRUE(WSACloseEvent(event));
  for (SOCKET s : {writer, reader, listener}) EXPECT_EQ(closesocket(s), 0);
}

// Every waiter on a socket's event hears of its events: a second thread whose
// wait on the event ends for another reason (another object, a look, a time
// out) must not leave the socket where nobody watches it while the first
// thread still sleeps on the event.
TEST_F(Started, ASecondWaiterLeavesTheFirstItsEvents) {
  enum class Second { kAnotherObject, kLook, kTimeOut };
  const struct {
    const char* name;
    Second second;
  } cases[] = {
      {"waits on the event and another object, which is signalled", Second::kAnotherObject},
      {"takes a look at the event", Second::kLook},
      {"waits on the event until its time runs out", Second::kTimeOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SOCKET listener, writer, reader;
    ASSERT_TRUE(ConnectedPair(&listener, &writer, &reader));
    HANDLE event = WSACreateEvent();
    HANDLE other = CreateEventW(nullptr, true, true, nullptr);
    ASSERT_EQ(WSAEventSelect(reader, event, FD_READ | FD_CLOSE), 0);
    std::atomic<bool> started{false};
    uint32_t first = WAIT_FAILED;
    std::thread waiter([&] {
      started = true;
      first = WaitForSingleObject(event, 10000);
    });
    while (!started) std::this_thread::yield();
    // Let the first thread fall asleep on the event (if it has not yet, the
    // case only shows less).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    switch (c.second) {
      case Second::kAnotherObject: {
        HANDLE both[] = {event, other};
        EXPECT_EQ(WaitForMultipleObjects(2, both, false, 10000), WAIT_OBJECT_0 + 1);
        break;
      }
      case Second::kLook:
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        break;
      case Second::kTimeOut:
        EXPECT_EQ(WaitForSingleObject(event, 1), WAIT_TIMEOUT);
        break;
    }
    // This thread goes on with other work; the data must wake the first.
    EXPECT_EQ(send(writer, "x", 1, 0), 1);
    waiter.join();
    EXPECT_EQ(first, WAIT_OBJECT_0);
    WSANETWORKEVENTS what{};
    EXPECT_EQ(WSAEnumNetworkEvents(reader, event, &what), 0);
    EXPECT_EQ(what.lNetworkEvents, FD_READ);
    EXPECT_TRUE(CloseHandle(other));
    EXPECT_TRUE(WSACloseEvent(event));
    for (SOCKET s : {writer, reader, listener}) EXPECT_EQ(closesocket(s), 0);
  }
}

}  // namespace
}  // namespace win
