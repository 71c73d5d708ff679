// Tests of the socket layer: address and endpoint texts, the error table,
// the dispatcher, and channels and listeners over real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/sync/event.h"
#include "platform/win/sync/wait.h"
#include "testing/locators.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/threads/interfaces.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/socket/dispatcher.h"
#include "zyn/transport/socket/socket_factory.h"
#include "zyn/transport/socket/socket_info.h"

namespace zyn::sockets {
namespace {

// The range borrows the string's bytes and owns nothing. Passing a char pointer makes a temporary
// string that lives until the end of the full expression, so the result may be used inside that
// one call but not stored.
range_t<const char> Text(const std::string& s) { return {s.data(), s.data() + s.size()}; }

TEST(SocketAddressTest, ParseTable) {
  const struct {
    const char* text;
    result_t result;
    // Windows numbering: 2 is IPv4 and 23 is IPv6. The host's own AF_INET6 may differ, so the
    // numbers are written out; 0 is what a refused text leaves in a fresh address.
    uint32_t family;
    const char* formatted;  // as FormatSocketAddress gives it back
  } cases[] = {
      {"127.0.0.1", sOk, 2, "127.0.0.1"},
      {"255.255.255.255", sOk, 2, "255.255.255.255"},
      {"0.0.0.0", sOk, 2, "0.0.0.0"},
      {"127.1", eInvalidArgument, 0, nullptr},
      {"010.0.0.1", eInvalidArgument, 0, nullptr},
      {"0x7f.0.0.1", eInvalidArgument, 0, nullptr},
      {"1.2.3.256", eInvalidArgument, 0, nullptr},
      {"1.2.3.4.5", eInvalidArgument, 0, nullptr},
      {"1.2.3.", eInvalidArgument, 0, nullptr},
      {"", eInvalidArgument, 0, nullptr},
      {"host", eInvalidArgument, 0, nullptr},
      {"::1", sOk, 23, "::1"},
      {"fe80::1%5", sOk, 23, "fe80::1%5"},
      {"[::1]", sOk, 23, "::1"},
      {"[::1]:80", eInvalidArgument, 0, nullptr},
      {"::g", eInvalidArgument, 0, nullptr},
      {"1111:2222:3333:4444:5555:6666:7777:8888%4294967295-and-more-to-66ch", eInvalidArgument, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SocketAddress a;
    EXPECT_EQ(ParseSocketAddress(a, Text(c.text), 8080), c.result);
    EXPECT_EQ(a.family, c.family);
    // A null text marks a refused row, which has no address to format.
    if (c.formatted == nullptr) continue;
    // The sizes of an IPv4 and an IPv6 socket address structure, 16 and 28 bytes.
    EXPECT_EQ(a.length, c.family == 2 ? 16u : 28u);
    string_t text;
    uint16_t port = 0;
    ASSERT_EQ(FormatSocketAddress(a, text, port), sOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()), text.size()), c.formatted);
    EXPECT_EQ(port, 8080);
  }
  // The number after the percent sign has to end up in the scope id, and the family field must
  // carry the Windows value rather than the host's.
  SocketAddress scoped;
  ASSERT_EQ(ParseSocketAddress(scoped, Text("fe80::1%7"), 1), sOk);
  EXPECT_EQ(scoped.v6.sin6_scope_id, 7u);
  EXPECT_EQ(scoped.v6.sin6_family, 23);
  // Port 1 is stored as the bytes 00 01; read back as a little-endian 16-bit number that is
  // 0x0100.
  EXPECT_EQ(scoped.v6.sin6_port, 0x0100);  // network order
  // An address that was never parsed has no family, so formatting reports a state error instead of
  // producing a text.
  SocketAddress empty;
  string_t text;
  uint16_t port = 1;
  EXPECT_EQ(FormatSocketAddress(empty, text, port), eInvalidState);
}

// Here the port is part of the text and has to lie in 1 to 65535. The host part must be a numeric
// address: "a:80" has a good port and is still refused, so names are not resolved at this level.
TEST(SocketAddressTest, TextEndpointTable) {
  const struct {
    const char* text;
    result_t result;
    uint16_t port;
  } cases[] = {
      {"[::1]:8080", sOk, 8080},
      {"127.0.0.1:8080", sOk, 8080},
      {"127.0.0.1:65535", sOk, 65535},
      {"a:80", eInvalidArgument, 0},
      {"host:", eInvalidArgument, 0},
      {"host", eInvalidArgument, 0},
      {"host:0", eInvalidArgument, 0},
      {"host:70000", eInvalidArgument, 0},
      {"127.0.0.1:70000", eInvalidArgument, 0},
      // 2^32 + 80 would wrap to 80 in a 32-bit sum without the bound.
      {"127.0.0.1:4294967376", eInvalidArgument, 0},
      {"127.0.0.1:65616", eInvalidArgument, 0},  // 65536 + 80 wraps to 80 in 16 bits
      {"127.0.0.1:8o", eInvalidArgument, 0},
      {"127.0.0.1:0", eInvalidArgument, 0},
      {"1.2.3.4:-1", eInvalidArgument, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SocketAddress a;
    EXPECT_EQ(ParseSocketTextEndpoint(a, Text(c.text)), c.result);
    // The port is only compared for accepted texts; the zeros in the refused rows are fillers.
    if (c.result == sOk) {
      EXPECT_EQ(a.Port(), c.port);
    }
  }
}

// Codes 10035 to 10037 fold into the single result eNotReady. The last row takes its expectation
// from Win32ErrorToResult, which pins down that a socket code without a mapping of its own goes
// through the general translation.
TEST(SocketErrorTest, TranslationTable) {
  const struct {
    uint32_t wsa;
    result_t result;
  } cases[] = {{10022, eInvalidArgument}, {8, eOutOfMemory},
               {10004, eCancelled},       {10013, eAccessDenied},
               {10035, eNotReady},        {10036, eNotReady},
               {10037, eNotReady},        {10060, eTimeout},
               {10093, eInvalidState},    {10061, Win32ErrorToResult(10061)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wsa);
    EXPECT_EQ(WsaErrorToResult(c.wsa), c.result);
  }
}

// ---------------------------------------------------------------------------
// The dispatcher with fake socket objects whose events a test sets.

class FakeSocket final : public ISocketEventHandler, public IWeakReferenceSource {
 public:
  // The holder keeps the reference counts and calls Destroy when the last strong one goes. The
  // object starts with one strong reference, which the creator owns, so tests attach it without a
  // further AddRef.
  FakeSocket() : m_holder(new WeakReferenceHolder(static_cast<ISocketEventHandler*>(this), this, &Destroy)) {
    // Manual reset and initially not signalled. OnNetworkEvent never resets it, so once set it is
    // reported at each later wait; the alternation test depends on that.
    event = win::CreateEventW(nullptr, true, false, nullptr);
  }
  uint32_t AddRef() noexcept override { return m_holder->StrongAddRef(); }
  uint32_t Release() noexcept override { return m_holder->StrongRelease(); }
  // Answers for two interfaces whose pointers differ within the object, hence a separate cast for
  // each. The output is cleared first, so a refused query leaves null behind.
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    *out = nullptr;
    // Id 0 gets the same pointer as ISocketEventHandler. Both bases could serve as the plain
    // object, so one of them has to be chosen and kept.
    if (iid == 0 || iid == ISocketEventHandler::uuid) {
      *out = static_cast<ISocketEventHandler*>(this);
    } else if (iid == IWeakReferenceSource::uuid) {
      *out = static_cast<IWeakReferenceSource*>(this);
    } else {
      return eNoInterface;
    }
    // The reference belongs to the caller, who must release it.
    AddRef();
    return sOk;
  }
  result_t GetWeakReference(IWeakReference** out) noexcept override {
    // This counts the holder, not the object: a weak reference keeps the holder alive while the
    // object itself may already be destroyed.
    m_holder->AddRef();
    *out = m_holder;
    return sOk;
  }
  // Any nonzero argument counts as a shutdown, zero as an ordinary event. Both kinds are written
  // to the log, so a test that compares the log must do so before it shuts the dispatcher down.
  void OnNetworkEvent(uint32_t shutdown) noexcept override {
    if (shutdown != 0)
      ++shutdowns;
    else
      ++events;
    if (log != nullptr) log->push_back(id);
  }

  win::HANDLE event;
  int id = 0;
  int events = 0;
  int shutdowns = 0;
  std::vector<int>* log = nullptr;

 private:
  // Receives the pointer handed over in the constructor, which was a FakeSocket pointer and not
  // one of the interface pointers, so the cast back is exact.
  static void Destroy(void* self) noexcept { delete static_cast<FakeSocket*>(self); }
  // Private, so that an object can only end through Release. It closes the event handle and gives
  // up the object's own count on the holder; weak references still out there keep the holder
  // itself alive.
  ~FakeSocket() {
    win::CloseHandle(event);
    m_holder->Release();
  }
  WeakReferenceHolder* m_holder;
};

// One wait covers at most 64 handles on Windows, and the wake event takes one of them, which
// leaves 63. Indexes 0 to 62 therefore succeed and index 63 is turned away.
TEST(SocketDispatcherTest, SixtyThreeRegistrationsThenOutOfSpace) {
  SocketEventDispatcher d;
  ASSERT_EQ(d.CreateWakeEvent(), sOk);
  std::vector<objptr_t<FakeSocket>> sockets;
  for (int i = 0; i < 64; ++i) {
    objptr_t<FakeSocket> s;
    s.attach(new FakeSocket());
    const result_t r = d.Register(s.get(), s.get(), s->event);
    EXPECT_EQ(r, i < 63 ? sOk : eOutOfSpace) << i;
    // The vector's copy keeps the object alive after the local pointer goes out of scope, so its
    // event handle stays open for the waits below.
    sockets.push_back(s);
  }
  EXPECT_EQ(d.RegisteredCount(), 63u);
  // Index 62 is the last registration that fitted, so this shows that the final slot is really
  // waited on.
  win::SetEvent(sockets[62]->event);
  EXPECT_EQ(d.WaitAndDispatch(0), sOk);  // the registration's wake comes first only when set
  // The loop also passes the 64th object, whose registration failed, so Unregister has to tolerate
  // an object it does not hold.
  for (auto& s : sockets) d.Unregister(s.get());
  EXPECT_EQ(d.RegisteredCount(), 0u);
}

// The dispatcher may hold only a weak reference: an object released while registered must be
// passed over, not kept alive and not called.
TEST(SocketDispatcherTest, ReleasedObjectIsSkipped) {
  SocketEventDispatcher d;
  ASSERT_EQ(d.CreateWakeEvent(), sOk);
  FakeSocket* s = new FakeSocket();
  win::HANDLE event = nullptr;
  // The object's destructor closes its own handle. The duplicate names the same event, so the test
  // can still signal it after the object is gone.
  ASSERT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), s->event, win::GetCurrentProcess(), &event, 0, false,
                                   win::DUPLICATE_SAME_ACCESS));
  ASSERT_EQ(d.Register(s, s, s->event), sOk);
  EXPECT_EQ(d.WaitAndDispatch(0), sFalse);  // the wake of the registration
  s->Release();                             // gone while registered
  win::SetEvent(event);
  // The signal must end the wait, or this call would block for ever. sFalse reports that it
  // returned without having served a handler.
  EXPECT_EQ(d.WaitAndDispatch(win::INFINITE), sFalse);
  // The pointer now serves only as a key for finding the registration. The object behind it no
  // longer exists, so Unregister must not call into it.
  d.Unregister(s);
  win::CloseHandle(event);
}

// Fairness: with both events set all the time, a scan that always began at the first slot would
// log 1, 1, 1 and starve the second socket.
TEST(SocketDispatcherTest, BusySocketsAreServedAlternately) {
  SocketEventDispatcher d;
  ASSERT_EQ(d.CreateWakeEvent(), sOk);
  std::vector<int> log;
  objptr_t<FakeSocket> a, b;
  a.attach(new FakeSocket());
  b.attach(new FakeSocket());
  a->id = 1;
  b->id = 2;
  a->log = b->log = &log;
  ASSERT_EQ(d.Register(a.get(), a.get(), a->event), sOk);
  ASSERT_EQ(d.Register(b.get(), b.get(), b->event), sOk);
  // One wait uses up the wake for both registrations; after it, the calls below see only socket
  // events.
  EXPECT_EQ(d.WaitAndDispatch(0), sFalse);  // wake
  win::SetEvent(a->event);                  // both stay signalled
  win::SetEvent(b->event);
  // Each call serves a single handler, so six calls give six log entries.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(d.WaitAndDispatch(0), sOk);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 1, 2, 1, 2}));
  d.ShutdownAll();
  EXPECT_EQ(a->shutdowns, 1);
  EXPECT_EQ(b->shutdowns, 1);
  d.Unregister(a.get());
  d.Unregister(b.get());
}

// ---------------------------------------------------------------------------
// Channels and listeners over loopback TCP.

struct Fixture : ::testing::Test {
  // Creates the factory through the locator and then initializes it through a second interface of
  // the same object. The init pointer is local, so after SetUp the fixture's member is the
  // reference the test controls.
  void SetUp() override {
    ASSERT_EQ(CreateThreadedSocketConnectionFactory(&locator, ISocketConnectionFactory::uuid, factory.VoidRef()), sOk);
    objptr_t<transport::ISocketConnectionFactoryInit> init;
    ASSERT_EQ(factory->QueryInterface(transport::ISocketConnectionFactoryInit::uuid, init.VoidRef()), sOk);
    const uint8_t unused = 0;
    ASSERT_EQ(init->Initialize(&unused), sOk);
  }
  // Stop comes first, while the factory can still be queried, then both references are dropped.
  // Stop must also succeed on a factory that is already stopped, because some tests stop it
  // themselves before this runs.
  void TearDown() override {
    objptr_t<IStoppable> stop;
    ASSERT_EQ(factory->QueryInterface(IStoppable::uuid, stop.VoidRef()), sOk);
    EXPECT_EQ(stop->Stop(), sOk);
    stop.reset();
    factory.reset();
    // A dispatcher thread that was let go may still drop the last channel
    // (and with it the factory) after the test's own references are gone.
    WaitUntilReleased(locator);
  }
  // Polls for up to 6000 times 10 ms, about a minute, and then lets the expectation report
  // references that are left over. It is static so that a test without the fixture can use it with
  // its own locator.
  static void WaitUntilReleased(testing::FakeServiceLocator& l) {
    for (int i = 0; i < 6000 && l.refs() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(l.refs(), 0u);
  }
  // Declared before the factory, so it is destroyed after it.
  testing::FakeServiceLocator locator;
  objptr_t<ISocketConnectionFactory> factory;
};

// Accepts every connection into a channel it keeps.
class Acceptor final : public ObjectImpl<ISocketAcceptHandler> {
 public:
  // The owner is asked for the factory, and passing the request to Connect turns the pending
  // connection into a channel. Runs on the dispatcher thread, while the test waits in WaitChannel.
  result_t OnAccept(const anyptr_t& request, ISocketListener*, IObject* owner) noexcept override {
    objptr_t<ISocketConnectionFactory> f;
    if (ZYN_FAILED(owner->QueryInterface(ISocketConnectionFactory::uuid, f.VoidRef()))) return eUnexpected;
    objptr_t<ISocketChannel> channel;
    const result_t r = f->Connect(request, 0, channel.Ref());
    objptr_t<ISocketChannel> second;
    // By now the first call has taken the connection, so the same request used again finds nothing
    // pending.
    const result_t again = acceptTwice ? f->Connect(request, 0, second.Ref()) : sOk;
    // Taken only after the connects and held over all the pushes: whoever sees the channel in the
    // list also sees the complete results.
    std::lock_guard<std::mutex> guard(lock);
    results.push_back(r);
    if (acceptTwice) results.push_back(again);
    if (channel) channels.push_back(channel);
    changed.notify_all();
    return r;
  }
  // Hands out channels in the order they were accepted and removes them from the list. There is no
  // time limit, so a connection that never arrives shows up as a hanging test.
  objptr_t<ISocketChannel> WaitChannel() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return !channels.empty(); });
    objptr_t<ISocketChannel> c = channels.front();
    channels.erase(channels.begin());
    return c;
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<objptr_t<ISocketChannel>> channels;
  std::vector<result_t> results;
  // Read without the lock in OnAccept, so it has to be set before the acceptor is given to a
  // listener.
  bool acceptTwice = false;
};

// Records what a channel delivers.
class Recorder final : public ObjectImpl<ISocketChannelHandler> {
 public:
  // Appends, because TCP keeps no message boundaries and one send may arrive in several calls. The
  // return value is normally sOk; a test sets it to a failure to make the channel close itself.
  result_t OnReceived(range_t<const uint8_t> bytes) noexcept override {
    std::lock_guard<std::mutex> guard(lock);
    data.append(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
    changed.notify_all();
    return fail;
  }
  void OnClosed(uint32_t why) noexcept override {
    std::lock_guard<std::mutex> guard(lock);
    reason = why;
    // A snapshot of what had arrived by the time of the close. Comparing it, rather than the live
    // data, proves that the bytes were delivered before OnClosed and not after it.
    dataAtClose = data;
    changed.notify_all();
  }
  uint32_t WaitClosed() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return reason != 0; });
    return reason;
  }
  // Waits for at least n bytes, since a single delivery may overshoot the number.
  void WaitData(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return data.size() >= n; });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::string data;
  std::string dataAtClose;
  // Zero means not closed yet; WaitClosed relies on the close reasons being nonzero.
  uint32_t reason = 0;
  result_t fail = sOk;
};

struct Pair {
  objptr_t<Acceptor> acceptor;
  objptr_t<ISocketListener> listener;
  objptr_t<ISocketChannel> client;
  objptr_t<ISocketChannel> server;
};

// Builds a connected pair over loopback. Port 0 lets the system pick a free port, and Listen
// writes it into the record, from which the client's text endpoint is made. The client side thus
// runs through the text parser as well. The server side is the channel that the acceptor produced
// for this connection.
Pair Connect(ISocketConnectionFactory* factory) {
  Pair p;
  p.acceptor.attach(new Acceptor());
  p.acceptor->AddRef();
  TcpEndpointRecord record{string_t(u8"127.0.0.1"), 0, {}};
  EXPECT_EQ(factory->Listen(MakeEndpoint(record), 5, p.listener.Ref()), sOk);
  EXPECT_NE(record.port, 0);  // the bound port written back
  EXPECT_EQ(p.listener->SetHandler(p.acceptor.get()), sOk);
  const std::string where = "127.0.0.1:" + std::to_string(record.port);
  SocketTextEndpoint text{string_t(reinterpret_cast<const char8_t*>(where.c_str()))};
  EXPECT_EQ(factory->Connect(MakeEndpoint(text), 10000, p.client.Ref()), sOk);
  p.server = p.acceptor->WaitChannel();
  return p;
}

TEST_F(Fixture, DataThenOrderlyClose) {
  Pair p = Connect(factory.get());
  objptr_t<Recorder> recorder;
  recorder.attach(new Recorder());
  recorder->AddRef();
  ASSERT_EQ(p.server->SetHandler(recorder.get()), sOk);
  // Sent as two ranges of 7000 and 13000 bytes, which must arrive as one unbroken stream.
  const std::string message(20000, 'm');
  const range_t<const uint8_t> parts[] = {
      {reinterpret_cast<const uint8_t*>(message.data()), reinterpret_cast<const uint8_t*>(message.data()) + 7000},
      {reinterpret_cast<const uint8_t*>(message.data()) + 7000,
       reinterpret_cast<const uint8_t*>(message.data()) + 20000}};
  ASSERT_EQ(p.client->Send(parts, 2), sOk);
  p.client.reset();  // the last reference: the socket closes in order
  EXPECT_EQ(recorder->WaitClosed(), kClosedByPeer);
  // Everything sent before the close must already be there when the close is reported.
  EXPECT_EQ(recorder->dataAtClose, message);
  ASSERT_EQ(p.listener->SetHandler(nullptr), sOk);
}

// A message larger than the socket buffers goes out in gathered sends that
// the socket takes in parts (some ranges split, one empty); the reader, which
// drains the socket at each event, is swapped for another in the middle of
// the stream: the new one gets the rest, nothing lost, nothing twice.
TEST_F(Fixture, LargeMessageInPartsArrivesWholeAcrossAHandlerChange) {
  Pair p = Connect(factory.get());
  objptr_t<Recorder> first;
  first.attach(new Recorder());
  first->AddRef();
  ASSERT_EQ(p.server->SetHandler(first.get()), sOk);
  // 6 MiB, that is 6291456 bytes.
  std::string message(6u << 20, '\0');
  // The product alone repeats every 256 bytes; the shifted term moves the pattern on by one every
  // 4096. Byte 0 is 0 and byte 4096 is 1, so a lost or doubled 4096-byte block changes the data
  // instead of going unnoticed.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7 + (i >> 12));
  const auto* m = reinterpret_cast<const uint8_t*>(message.data());
  // The sizes are 16, 0, 69984 and 6221456 bytes.
  const range_t<const uint8_t> parts[] = {{m, m + 16}, {m + 16, m + 16}, {m + 16, m + 70000},
                                          {m + 70000, m + message.size()}};
  // Send runs on its own thread so that the handler can be changed while the message is still
  // under way. The ranges and the message are borrowed, and the join below comes before they go
  // out of scope.
  std::thread sender([&] { EXPECT_EQ(p.client->Send(parts, 4), sOk); });
  // Delivery has begun once a byte is here, so the change does not happen before the stream
  // starts.
  first->WaitData(1);
  objptr_t<Recorder> second;
  second.attach(new Recorder());
  second->AddRef();
  // Between these two calls the channel has no handler. Bytes that arrive in the gap must be kept
  // for the second one.
  ASSERT_EQ(p.server->SetHandler(nullptr), sOk);
  ASSERT_EQ(p.server->SetHandler(second.get()), sOk);
  sender.join();
  // A receive already under way when the handler changed still ends at the
  // first one: wait until the two together hold the whole message.
  const auto size = [](Recorder* r) {
    std::lock_guard<std::mutex> guard(r->lock);
    return r->data.size();
  };
  while (size(first.get()) + size(second.get()) < message.size()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> one(first->lock);
  std::lock_guard<std::mutex> two(second->lock);
  EXPECT_EQ(first->data.size() + second->data.size(), message.size());
  // The order matters: whatever the first handler got has to precede all that the second one got.
  // A plain comparison is used because EXPECT_EQ would print both multi-megabyte strings on a
  // failure.
  EXPECT_TRUE(first->data + second->data == message);
  ASSERT_EQ(p.listener->SetHandler(nullptr), sOk);
}

TEST_F(Fixture, FailingHandlerClosesWithReasonTwo) {
  Pair p = Connect(factory.get());
  objptr_t<Recorder> recorder;
  recorder.attach(new Recorder());
  recorder->AddRef();
  // Set before the recorder is installed, so the very first delivery already fails.
  recorder->fail = eUnexpected;
  ASSERT_EQ(p.server->SetHandler(recorder.get()), sOk);
  const uint8_t byte = 1;
  const range_t<const uint8_t> part(&byte, &byte + 1);
  ASSERT_EQ(p.client->Send(&part, 1), sOk);
  // The client is still connected here, so the close can only come from the handler's failure and
  // must carry that reason, not the one for a closing peer.
  EXPECT_EQ(recorder->WaitClosed(), kClosedHandlerFailed);
  // Closed: a new handler is refused only once the socket is gone; the
  // handler was dropped, so nothing more is delivered.
  ASSERT_EQ(p.listener->SetHandler(nullptr), sOk);
}

// Separates the ways in which Connect can fail: nobody listening, an endpoint kind that is known
// but not supported, a text that does not parse, a type id that is not recognized, and an accept
// request with nothing behind it.
TEST_F(Fixture, ConnectFailuresAndAcceptWithNothingPending) {
  objptr_t<ISocketListener> listener;
  TcpEndpointRecord record{string_t(u8"127.0.0.1"), 0, {}};
  // Listening once and closing again yields a port number that was free a moment ago, so the
  // connect below meets a refusal.
  ASSERT_EQ(factory->Listen(MakeEndpoint(record), 5, listener.Ref()), sOk);
  const uint16_t port = record.port;
  listener.reset();  // the port is closed now
  objptr_t<ISocketChannel> channel;
  TcpEndpointRecord closed{string_t(u8"127.0.0.1"), port, {}};
  EXPECT_EQ(factory->Connect(MakeEndpoint(closed), 10000, channel.Ref()), remoting::eDisconnected);
  UdsEndpointRecord uds{string_t(u8"/tmp/x")};
  EXPECT_EQ(factory->Connect(MakeEndpoint(uds), 0, channel.Ref()), eNotSupported);
  SocketTextEndpoint bad{string_t(u8"host:0")};
  EXPECT_EQ(factory->Connect(MakeEndpoint(bad), 0, channel.Ref()), eInvalidArgument);
  anyptr_t unknown(&record, types::serid_t{0x1234});
  EXPECT_EQ(factory->Connect(unknown, 0, channel.Ref()), eInvalidArgument);

  // With both members null the type is recognized but there is no connection to take, hence a
  // state error and not an argument error.
  SocketAcceptRequest none{nullptr, nullptr};
  EXPECT_EQ(factory->Connect(MakeEndpoint(none), 0, channel.Ref()), eInvalidState);
}

// One accept request is good for one channel: the acceptor uses it twice, and the second use must
// fail without disturbing the first.
TEST_F(Fixture, AcceptWithNothingPending) {
  objptr_t<Acceptor> acceptor;
  acceptor.attach(new Acceptor());
  acceptor->AddRef();
  // Has to precede SetHandler, since the dispatcher thread may call OnAccept right after it.
  acceptor->acceptTwice = true;
  objptr_t<ISocketListener> listener;
  TcpEndpointRecord record{string_t(u8"127.0.0.1"), 0, {}};
  ASSERT_EQ(factory->Listen(MakeEndpoint(record), 5, listener.Ref()), sOk);
  ASSERT_EQ(listener->SetHandler(acceptor.get()), sOk);
  TcpEndpointRecord target{string_t(u8"127.0.0.1"), record.port, {}};
  objptr_t<ISocketChannel> client;
  ASSERT_EQ(factory->Connect(MakeEndpoint(target), 10000, client.Ref()), sOk);
  (void)acceptor->WaitChannel();
  std::lock_guard<std::mutex> guard(acceptor->lock);
  EXPECT_EQ(acceptor->results, (std::vector<result_t>{sOk, eInvalidState}));
  EXPECT_EQ(listener->SetHandler(nullptr), sOk);
}

TEST_F(Fixture, ResetByThePeerClosesWithReasonOne) {
  objptr_t<Acceptor> acceptor;
  acceptor.attach(new Acceptor());
  acceptor->AddRef();
  objptr_t<ISocketListener> listener;
  TcpEndpointRecord record{string_t(u8"127.0.0.1"), 0, {}};
  ASSERT_EQ(factory->Listen(MakeEndpoint(record), 5, listener.Ref()), sOk);
  ASSERT_EQ(listener->SetHandler(acceptor.get()), sOk);
  // A raw peer that resets its connection instead of closing it in order.
  const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(record.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // The server channel must exist and have its recorder before the reset is sent, otherwise there
  // would be nothing to observe it.
  objptr_t<ISocketChannel> server = acceptor->WaitChannel();
  objptr_t<Recorder> recorder;
  recorder.attach(new Recorder());
  recorder->AddRef();
  ASSERT_EQ(server->SetHandler(recorder.get()), sOk);
  // Lingering switched on with a time of zero makes close send a reset instead of the orderly end
  // of stream.
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(raw, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
  ::close(raw);
  EXPECT_EQ(recorder->WaitClosed(), kClosedError);
  EXPECT_EQ(listener->SetHandler(nullptr), sOk);
}

// A filter that passes bytes through and records the chunks it is given.
class CountingFilter final : public ObjectImpl<ISocketStreamFilter> {
 public:
  // The filter sits between channel and socket with a queue for each direction: received bytes go
  // in here and come out of PullReceived, bytes to send enter through PushToSend and leave through
  // PullToSend.
  result_t PushReceived(range_t<const uint8_t> bytes) noexcept override {
    m_in.insert(m_in.end(), bytes.begin(), bytes.end());
    return sOk;
  }
  result_t PullToSend(range_t<uint8_t>& bytes) noexcept override { return Take(m_out, bytes); }
  result_t Handshake() noexcept override { return sOk; }
  result_t PushToSend(range_t<const uint8_t> bytes) noexcept override {
    // One entry for each call, so the list shows how the channel cut the message up.
    chunks.push_back(bytes.size());
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    return sOk;
  }
  result_t PullReceived(range_t<uint8_t>& bytes) noexcept override { return Take(m_in, bytes); }
  result_t Shutdown() noexcept override { return sOk; }
  std::vector<size_t> chunks;

 private:
  // Moves as many bytes as fit and shrinks the caller's range to that number. With 8192 queued and
  // room for 4096, the first 4096 are handed out and the rest stay queued. An empty queue gives an
  // empty range and still sOk.
  static result_t Take(std::vector<uint8_t>& from, range_t<uint8_t>& into) {
    const size_t n = std::min(from.size(), into.size());
    // With nothing to copy, either pointer may be null, which memcpy does not allow even for a
    // length of zero.
    if (n != 0) std::memcpy(into.begin(), from.data(), n);
    from.erase(from.begin(), from.begin() + static_cast<ptrdiff_t>(n));
    into = range_t<uint8_t>(into.begin(), into.begin() + n);
    return sOk;
  }
  std::vector<uint8_t> m_in, m_out;
};

class FilterProvider final : public ObjectImpl<ISocketStreamFilterProvider> {
 public:
  // Hands out the same filter each time, with a reference for the caller, so that the test can
  // read its chunks afterwards.
  result_t CreateClientFilter(const anyptr_t&, ISocketStreamFilter** out) noexcept override {
    filter->AddRef();
    *out = filter.get();
    return sOk;
  }
  result_t CreateServerFilterFactory(const anyptr_t&, ISocketStreamFilterFactory** out) noexcept override {
    *out = nullptr;
    return eNotSupported;
  }
  objptr_t<CountingFilter> filter{new CountingFilter()};
};

TEST_F(Fixture, SendsLeaveInChunksThroughTheFilter) {
  objptr_t<FilterProvider> provider;
  provider.attach(new FilterProvider());
  provider->AddRef();
  // Must come before the connect that asks for a filter, because the factory finds the provider
  // through the locator.
  locator.Register(ISocketStreamFilterProvider::uuid, static_cast<ISocketStreamFilterProvider*>(provider.get()));
  objptr_t<Acceptor> acceptor;
  acceptor.attach(new Acceptor());
  acceptor->AddRef();
  objptr_t<ISocketListener> listener;
  TcpEndpointRecord record{string_t(u8"127.0.0.1"), 0, {}};
  ASSERT_EQ(factory->Listen(MakeEndpoint(record), 5, listener.Ref()), sOk);
  ASSERT_EQ(listener->SetHandler(acceptor.get()), sOk);
  uint32_t options = 1;
  // The options in the third field are what asks for a filter; the other tests leave this field
  // empty and send directly.
  TcpEndpointRecord target{string_t(u8"127.0.0.1"), record.port, anyptr_t(&options, types::serid_t{1})};
  objptr_t<ISocketChannel> client;
  ASSERT_EQ(factory->Connect(MakeEndpoint(target), 10000, client.Ref()), sOk);
  objptr_t<ISocketChannel> server = acceptor->WaitChannel();
  objptr_t<Recorder> recorder;
  recorder.attach(new Recorder());
  recorder->AddRef();
  ASSERT_EQ(server->SetHandler(recorder.get()), sOk);

  std::string message(20000, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  const auto* m = reinterpret_cast<const uint8_t*>(message.data());
  // Ranges of 5000, 7000 and 8000 bytes, 20000 in all.
  const range_t<const uint8_t> parts[] = {{m, m + 5000}, {m + 5000, m + 12000}, {m + 12000, m + 20000}};
  ASSERT_EQ(client->Send(parts, 3), sOk);
  // Chunks are filled across range borders: the first takes 5000 bytes from the first range and
  // 3192 from the second. Two full chunks make 16384, which leaves 3616.
  EXPECT_EQ(provider->filter->chunks, (std::vector<size_t>{8192, 8192, 3616}));
  recorder->WaitData(message.size());
  EXPECT_EQ(recorder->data, message);
  EXPECT_EQ(client->Send(nullptr, 0), sOk);  // an empty message sends nothing
  EXPECT_EQ(provider->filter->chunks.size(), 3u);
  EXPECT_EQ(listener->SetHandler(nullptr), sOk);
  locator.Unregister(ISocketStreamFilterProvider::uuid);
}

// Stops the factory's loop from inside a handler on the dispatcher thread.
class Stopper final : public ObjectImpl<ISocketChannelHandler> {
 public:
  // Calls Stop on the very thread that Stop would otherwise wait for. If it did wait, done would
  // never be set and the test would hang.
  result_t OnReceived(range_t<const uint8_t>) noexcept override {
    std::lock_guard<std::mutex> guard(lock);
    result = factory->Stop();
    done = true;
    changed.notify_all();
    return sOk;
  }
  // Takes no lock on purpose of the call order: OnReceived holds the mutex while it stops the
  // factory, and a close delivered from within that call would block on it.
  void OnClosed(uint32_t) noexcept override {}
  objptr_t<IThreadedSocketConnectionFactory> factory;
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  // Starts as a failure, so sOk can only come from the call to Stop.
  result_t result = eUnexpected;
};

TEST_F(Fixture, StopOnTheDispatcherThreadDoesNotWaitForItself) {
  Pair p = Connect(factory.get());
  objptr_t<Stopper> stopper;
  stopper.attach(new Stopper());
  stopper->AddRef();
  ASSERT_EQ(factory->QueryInterface(IThreadedSocketConnectionFactory::uuid, stopper->factory.VoidRef()), sOk);
  ASSERT_EQ(p.server->SetHandler(stopper.get()), sOk);
  const uint8_t byte = 1;
  const range_t<const uint8_t> part(&byte, &byte + 1);
  ASSERT_EQ(p.client->Send(&part, 1), sOk);
  {
    std::unique_lock<std::mutex> guard(stopper->lock);
    stopper->changed.wait(guard, [&] { return stopper->done; });
    EXPECT_EQ(stopper->result, sOk);
  }
  // The handler's reference would otherwise keep the factory alive and the wait in TearDown would
  // not end.
  stopper->factory.reset();
  EXPECT_EQ(p.server->SetHandler(nullptr), sOk);
  EXPECT_EQ(p.listener->SetHandler(nullptr), sOk);
}

// After Stop the channels already open are told, and new ones are refused for the factory's state.
// Port 1 is never tried: Connect has to fail before it reaches the network.
TEST_F(Fixture, ShutDownFactoryRefusesNewSockets) {
  Pair p = Connect(factory.get());
  objptr_t<Recorder> recorder;
  recorder.attach(new Recorder());
  recorder->AddRef();
  ASSERT_EQ(p.server->SetHandler(recorder.get()), sOk);
  objptr_t<IStoppable> stop;
  ASSERT_EQ(factory->QueryInterface(IStoppable::uuid, stop.VoidRef()), sOk);
  EXPECT_EQ(stop->Stop(), sOk);
  EXPECT_EQ(recorder->WaitClosed(), kClosedError);  // every registered socket heard the shutdown
  objptr_t<ISocketChannel> channel;
  TcpEndpointRecord record{string_t(u8"127.0.0.1"), 1, {}};
  EXPECT_EQ(factory->Connect(MakeEndpoint(record), 0, channel.Ref()), eInvalidState);
  objptr_t<ISocketListener> listener;
  EXPECT_EQ(factory->Listen(MakeEndpoint(record), 1, listener.Ref()), eInvalidState);
}

// Does without the fixture because it gives up the factory in the middle of the test, while the
// fixture's TearDown still needs it.
TEST(SocketFactoryTest, LastReleaseOnTheDispatcherThreadDoesNotJoinItself) {
  testing::FakeServiceLocator locator;
  objptr_t<ISocketConnectionFactory> factory;
  ASSERT_EQ(CreateThreadedSocketConnectionFactory(&locator, ISocketConnectionFactory::uuid, factory.VoidRef()), sOk);
  objptr_t<transport::ISocketConnectionFactoryInit> init;
  ASSERT_EQ(factory->QueryInterface(transport::ISocketConnectionFactoryInit::uuid, init.VoidRef()), sOk);
  const uint8_t unused = 0;
  ASSERT_EQ(init->Initialize(&unused), sOk);
  // This pointer is a reference to the factory too and would prevent the last release from
  // happening on the dispatcher thread.
  init.reset();
  Pair p = Connect(factory.get());
  objptr_t<Recorder> recorder;
  recorder.attach(new Recorder());
  recorder->AddRef();
  ASSERT_EQ(p.server->SetHandler(recorder.get()), sOk);
  ASSERT_EQ(p.listener->SetHandler(nullptr), sOk);
  // The order is the point of the test: listener, acceptor and the test's own factory pointer go
  // first, so that the client's close below starts the final release.
  p.listener.reset();
  p.acceptor.reset();
  factory.reset();
  p.client.reset();  // now only the server channel holds the factory
  // The peer's close reaches the server channel on the dispatcher thread,
  // whose close drops the factory's last reference there.
  EXPECT_EQ(recorder->WaitClosed(), kClosedByPeer);
  p.server.reset();
  // The factory lets its locator go once it is gone.
  Fixture::WaitUntilReleased(locator);
}

}  // namespace
}  // namespace zyn::sockets
