// Tests of the socket ORPC road: frames, the transport connection against a
// scripted peer on a raw loopback socket, and ORPC calls over TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/sync/tls.h"
#include "testing/allocators.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/threads/testing/threads_environment.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/socket/socket_factory.h"
#include "zyn/transport/socket_orpc/connection_factory.h"
#include "zyn/transport/socket_orpc/frames.h"
#include "zyn/transport/socket_orpc/socket_connection.h"

namespace zyn::socket_orpc {
namespace {

using Bytes = std::vector<uint8_t>;
using sockets::ISocketChannel;

// Builds a complete frame as it crosses the wire: the header, whose length field counts the
// payload alone, then the payload. Frame(kReply, 8, {}) is therefore 16 bytes long with a length
// of 0. Most tests build what they send with it, and many rebuild a received frame with it to
// compare type, id and payload in one check.
Bytes Frame(uint32_t type, uint64_t id, const Bytes& payload) {
  Bytes out(kHeaderSize);
  uint8_t h[kHeaderSize];
  WriteHeader(FrameHeader{type, id, static_cast<uint32_t>(payload.size())}, h);
  std::memcpy(out.data(), h, kHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// Writes the low byte first whatever the host's byte order, so U32(0x80020223) is 23 02 02 80.
// Error statuses and peer levels travel as such four-byte payloads.
Bytes U32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Compares with bytes written out by hand, because a round trip through writer and reader would
// still pass if both had the same wrong layout. The layout is a 4-byte type, an 8-byte call id and
// a 4-byte length, each with its low byte first.
TEST(SocketFrameTest, GoldenHeaders) {
  // Request #3 of 5 bytes.
  EXPECT_EQ(Frame(kRequest, 3, Bytes{1, 2, 3, 4, 5}),
            (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4, 5}));
  // The peer level this side sends.
  EXPECT_EQ(Frame(kPeerLevel, 0, U32(2)), (Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0}));
  // Nested request #0x0102030405060708 for parent 9 with 2 request bytes.
  EXPECT_EQ(Frame(kNestedRequest, 0x0102030405060708ull, Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB}),
            (Bytes{6, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 10, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB}));
  // Every byte of the id differs, so a swapped or dropped byte shows. Parsing puts no bound on the
  // length: 0xFFFFFFFF comes through as it is, and the limit is applied later, by
  // FrameReader::Feed.
  const uint8_t header[] = {4, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  const FrameHeader h = ReadHeader(header);
  EXPECT_EQ(h.type, 4u);
  EXPECT_EQ(h.callId, 0x0123456789ABCDEFull);
  EXPECT_EQ(h.length, 0xFFFFFFFFu);
}

// Feeds the same frames to a fresh reader cut in different places. Where the cuts fall must not
// change which frames are acted on, their order or their payloads.
TEST(SocketFrameTest, ReassemblyTable) {
  const Bytes one = Frame(kReply, 7, Bytes{1, 2, 3});
  const Bytes empty = Frame(kReply, 8, {});
  Bytes both = one;
  both.insert(both.end(), empty.begin(), empty.end());
  const struct {
    const char* name;
    Bytes stream;
    std::vector<size_t> cuts;  // receive sizes; the rest in one
    // Call ids in the order the frames must be acted on. The first one also selects the expected
    // first payload: id 7 carries 1, 2, 3 and id 8 is empty.
    std::vector<uint64_t> ids;
  } cases[] = {
      {"header split 7/5/4", one, {7, 5, 4}, {7}},
      {"two frames in one receive", both, {}, {7, 8}},
      {"zero-length frame acts at its header", empty, {}, {8}},
      {"payload split across receives", one, {17, 1}, {7}},
      {"byte by byte", both, std::vector<size_t>(both.size(), 1), {7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    std::vector<uint64_t> ids;
    std::vector<Bytes> payloads;
    size_t at = 0;
    // Hands the reader the next n bytes of the stream and moves on. Feed must return sOk for an
    // incomplete frame too, since a partial header or payload is a normal state and not an error.
    auto feed = [&](size_t n) {
      EXPECT_EQ(reader.Feed(range_t<const uint8_t>(c.stream.data() + at, c.stream.data() + at + n),
                            [&](const FrameHeader& h, vector_t<uint8_t>& p) {
                              ids.push_back(h.callId);
                              payloads.emplace_back(p.begin(), p.end());
                              return sOk;
                            }),
                sOk);
      at += n;
    };
    for (size_t n : c.cuts) feed(n);
    // Delivers what the cuts left over. For 7/5/4 the cuts add up to the 16 header bytes and 3
    // payload bytes remain; for the byte-by-byte case nothing remains, so an empty range must be
    // accepted as well.
    feed(c.stream.size() - at);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(payloads[0], (c.ids[0] == 7 ? Bytes{1, 2, 3} : Bytes{}));
  }
}

// Each stream must be refused by Feed itself, without the callback running. The 4 GiB case
// consists of a header alone, so its refusal cannot wait for payload bytes to arrive.
TEST(SocketFrameTest, BadFramesAreErrorsBeforeAnyAllocation) {
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"type 0", Frame(0, 1, {})},
      {"type 7", Frame(7, 1, {})},
      {"a 4 GiB length from 16 bytes", Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"above the configured maximum", Frame(kReply, 1, Bytes(1025, 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is 1024, so the 1025-byte payload of the last case is exactly one byte too long.
    FrameReader reader(1024);
    int acted = 0;
    const auto act = [&](const FrameHeader&, vector_t<uint8_t>&) {
      ++acted;
      return sOk;
    };
    EXPECT_EQ(reader.Feed(range_t<const uint8_t>(c.stream.data(), c.stream.data() + c.stream.size()), act),
              eUnspecified);
    EXPECT_EQ(acted, 0);
    // Nothing more is taken after an error.
    const Bytes good = Frame(kReply, 2, {});
    // This frame is valid on its own. It is still refused because the error is sticky: after a bad
    // header the reader has no trustworthy point at which the next frame begins.
    EXPECT_EQ(reader.Feed(range_t<const uint8_t>(good.data(), good.data() + good.size()), act), eUnspecified);
  }
}

// ---------------------------------------------------------------------------
// A transport connection on the accepted side of a loopback connection;
// the test's raw socket is the scripted peer.

class FakeStub final : public ObjectImpl<remoting::ISendReceiveStub2> {
 public:
  result_t SendReceive(uint64_t, const uint8_t* data, uint32_t size, vector_t<uint8_t>* reply) noexcept override {
    {
      // The lock covers the record alone and is released before the handler runs. A handler may
      // call back through the transport and have a nested request served on its own thread, which
      // enters this method again; holding the non-recursive mutex across it would deadlock.
      std::lock_guard<std::mutex> guard(lock);
      threads.push_back(std::this_thread::get_id());
    }
    if (!handler) return eNotImplemented;
    return handler(Bytes(data, data + size), reply);
  }
  // Counts the close and wakes WaitClosed. Since the count stays, a waiter that comes after the
  // close returns at once.
  result_t Close(uint32_t) noexcept override {
    std::lock_guard<std::mutex> guard(lock);
    ++closes;
    changed.notify_all();
    return sOk;
  }
  void WaitClosed() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return closes != 0; });
  }
  // Read without the lock, so a test sets it before the peer sends the request that will reach it.
  // While it is empty, incoming calls end with eNotImplemented.
  std::function<result_t(const Bytes&, vector_t<uint8_t>*)> handler;
  // The thread of each incoming call in order of arrival, guarded by lock. The nested-call test
  // uses it to prove where a call ran.
  std::vector<std::thread::id> threads;
  std::mutex lock;
  std::condition_variable changed;
  int closes = 0;
};

class Acceptor final : public ObjectImpl<sockets::ISocketAcceptHandler> {
 public:
  // Turns an accept request into a channel by passing it to Connect of the factory that owns the
  // listener. A failed Connect queues nothing and its result goes back to the listener.
  result_t OnAccept(const anyptr_t& request, sockets::ISocketListener*, IObject* owner) noexcept override {
    objptr_t<sockets::ISocketConnectionFactory> f;
    if (ZYN_FAILED(owner->QueryInterface(sockets::ISocketConnectionFactory::uuid, f.VoidRef()))) return eUnexpected;
    objptr_t<ISocketChannel> channel;
    const result_t r = f->Connect(request, 0, channel.Ref());
    std::lock_guard<std::mutex> guard(lock);
    if (channel) channels.push_back(channel);
    // Runs with lock held, so the callback must not call Wait() on this acceptor, and any mutex it
    // takes is taken inside this one.
    if (onChannel && channel) onChannel(channel.get());
    changed.notify_all();
    return r;
  }
  // Blocks until a connection has been accepted, then hands out the oldest channel and removes it,
  // so each channel goes to one caller. Tests that open one peer at a time thereby get the channel
  // that belongs to that peer.
  objptr_t<ISocketChannel> Wait() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return !channels.empty(); });
    objptr_t<ISocketChannel> c = channels.front();
    channels.erase(channels.begin());
    return c;
  }
  std::function<void(ISocketChannel*)> onChannel;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<objptr_t<ISocketChannel>> channels;
};

struct Environment {
  // Registers the services before creating the socket factory, because the factory is given the
  // locator and may ask it for them. The factory must be initialized before it listens.
  Environment() {
    locator.Register(IAllocator::uuid, &allocator);
    locator.Register(ITracer::uuid, &tracer);
    manager = threads_test::MakeManager(threadsEnv, 16, 0xFFFFFFFF);
    locator.Register(IThreadPoolFactory::uuid, manager.get());
    EXPECT_EQ(sockets::CreateThreadedSocketConnectionFactory(&locator, sockets::ISocketConnectionFactory::uuid,
                                                             factory.VoidRef()),
              sOk);
    objptr_t<transport::ISocketConnectionFactoryInit> init;
    EXPECT_EQ(factory->QueryInterface(transport::ISocketConnectionFactoryInit::uuid, init.VoidRef()), sOk);
    const uint8_t unused = 0;
    EXPECT_EQ(init->Initialize(&unused), sOk);
    acceptor.reset(new Acceptor());
    // Port 0 lets the system choose a free port, so test runs do not collide. Listen stores the
    // chosen port in the record behind the endpoint, which is why it is read only afterwards.
    sockets::TcpEndpointRecord record{string_t(u8"127.0.0.1"), 0, {}};
    EXPECT_EQ(factory->Listen(sockets::MakeEndpoint(record), 8, listener.Ref()), sOk);
    port = record.port;
    EXPECT_EQ(listener->SetHandler(acceptor.get()), sOk);
  }
  // Stops the socket work first, then lets go of the listener and the factory, and takes the pool
  // factory out of the locator while manager, a member destroyed later, still exists.
  ~Environment() {
    StopSockets();
    listener.reset();
    factory.reset();
    locator.Unregister(IThreadPoolFactory::uuid);
  }
  // No socket work runs after this (the dispatcher thread has ended and
  // every socket heard of the shutdown).
  void StopSockets() {
    // Detaches the handler before the stop so that no new accept reaches the acceptor. Null checks
    // and dropped results let this run twice: some tests call it early and the destructor calls it
    // again.
    if (listener) (void)listener->SetHandler(nullptr);
    objptr_t<IStoppable> stop;
    if (factory && ZYN_SUCCEEDED(factory->QueryInterface(IStoppable::uuid, stop.VoidRef()))) (void)stop->Stop();
  }
  // Members are destroyed in reverse order, so the thread environment, allocator, tracer and
  // locator outlive the manager, the factory and the acceptor declared below them.
  threads_test::ThreadsEnvironment threadsEnv;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  zyn::testing::FakeServiceLocator locator;
  objptr_t<IThreadManager> manager;
  objptr_t<sockets::ISocketConnectionFactory> factory;
  objptr_t<sockets::ISocketListener> listener;
  objptr_t<Acceptor> acceptor;
  uint16_t port = 0;
};

// The scripted peer: a blocking socket.
class Peer {
 public:
  // The kernel completes the connection from the listener's backlog, so returning from here does
  // not mean that OnAccept has run. Whoever needs the other end waits for it with Acceptor::Wait.
  explicit Peer(uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~Peer() { Close(); }
  // Setting the descriptor to -1 makes a second call harmless: the destructor would otherwise
  // close a number that may by then belong to another socket.
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  // MSG_NOSIGNAL turns a send on a closed connection into a failed assertion; without it SIGPIPE
  // would end the test process. The socket blocks, so one call takes the whole buffer. A failed
  // ASSERT leaves this method, not the calling test.
  void Send(const Bytes& b) { ASSERT_EQ(::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // The next frame; type 0 when the connection ended.
  std::pair<FrameHeader, Bytes> Next() {
    // At the end of the connection the header is a default one, of type 0 and length 0, so Payload
    // reads nothing. Type 0 cannot be mistaken for a real frame, as the frame reader refuses it.
    const FrameHeader header = NextHeader();
    return {header, Payload(header)};
  }
  // Separate from Next so that a test can take a header and leave its payload in the socket, which
  // keeps a large send of the other side blocked.
  FrameHeader NextHeader() {
    uint8_t h[kHeaderSize];
    if (!Read(h, kHeaderSize)) return {};
    return ReadHeader(h);
  }
  // Whether more bytes wait to be read now.
  bool Ready() {
    pollfd p{m_fd, POLLIN, 0};
    // A time-out of 0 asks without waiting. poll reports a hang-up here too, and the following
    // Next then returns type 0.
    return ::poll(&p, 1, 0) == 1;
  }
  // Must follow the NextHeader that returned this header, since it takes the next length bytes
  // whatever they are. It returns an empty vector both for length 0 and when the connection ends
  // before the payload is complete.
  Bytes Payload(const FrameHeader& header) {
    Bytes payload(header.length);
    if (!Read(payload.data(), payload.size())) return {};
    return payload;
  }

 private:
  // Loops because recv may return less than was asked for: a 16-byte header can arrive as 7 and
  // then 9 bytes. End of stream (0) and an error (-1) both give false, and a request for 0 bytes
  // succeeds without touching the socket.
  bool Read(uint8_t* p, size_t n) {
    while (n != 0) {
      const ssize_t got = ::recv(m_fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int m_fd = -1;
};

struct Scripted : ::testing::Test {
  // Connects a peer, wraps the accepted end in a transport connection and gives it a fresh stub,
  // so the stub's counts begin at zero. A test may call it again once the previous connection has
  // been dropped. A null executor leaves the choice of threads to the options.
  void Start(SocketConnectionOptions options, IThreadPool* executor = nullptr) {
    // The peer has to connect first: Wait blocks until there is an accepted channel.
    peer = std::make_unique<Peer>(env.port);
    objptr_t<ISocketChannel> channel = env.acceptor->Wait();
    ASSERT_EQ(CreateSocketTransportConnection(&env.locator, channel.get(), executor, options, transport), sOk);
    stub.reset(new FakeStub());
    ASSERT_EQ(transport->SetSendReceiveStub(stub.get()), sOk);
  }
  // Works on a partly started or already closed fixture, since some tests close or release the
  // transport themselves and one calls this in its loop before the framework does. The result of
  // Close is dropped for that reason.
  void TearDown() override {
    if (transport) (void)transport->Close();
    transport.reset();
    peer.reset();
  }
  // Declared first and so destroyed last: the transport and the stub go while the services and
  // sockets they use still exist.
  Environment env;
  std::unique_ptr<Peer> peer;
  objptr_t<remoting::IIncomingCallSink> transport;
  objptr_t<FakeStub> stub;
};

TEST_F(Scripted, CallGoesOutAsRequestAndTakesTheReply) {
  Start({});
  // SendReceive blocks until its reply arrives, so it runs on another thread while this one plays
  // the peer. The later tests do the same.
  std::future<std::pair<result_t, Bytes>> call = std::async(std::launch::async, [&] {
    vector_t<uint8_t> reply;
    const uint8_t request[] = {0xAB, 0xCD};
    const result_t r = transport->SendReceive(request, 2, &reply);
    return std::make_pair(r, Bytes(reply.begin(), reply.end()));
  });
  auto [h, payload] = peer->Next();
  EXPECT_EQ(h.type, kRequest);
  EXPECT_EQ(h.length, 2u);
  EXPECT_EQ(payload, (Bytes{0xAB, 0xCD}));
  // The reply is matched by call id. The id is copied from the request, because the transport
  // chooses it and the test does not presume its value.
  peer->Send(Frame(kReply, h.callId, Bytes{7, 8, 9}));
  auto [r, reply] = call.get();
  EXPECT_EQ(r, sOk);
  EXPECT_EQ(reply, (Bytes{7, 8, 9}));
}

TEST_F(Scripted, ErrorFrameStatusMapping) {
  Start({});
  // What an error frame's status becomes for the caller: 0x80020223 turns into eDisconnected,
  // 0x80020221 passes through unchanged, and the other two become eCallFailed. A status of 0 fails
  // the call as well, so an error frame cannot look like a success.
  const struct {
    Bytes payload;
    result_t result;
  } cases[] = {{U32(0x80020223u), remoting::eDisconnected},
               {U32(0x80020221u), static_cast<result_t>(0x80020221u)},
               {U32(0x80000046u), remoting::eCallFailed},
               {U32(0), remoting::eCallFailed}};
  // All cases share one connection, which shows that an error frame ends its own call and leaves
  // the connection usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    std::future<result_t> call = std::async(std::launch::async, [&] {
      vector_t<uint8_t> reply;
      return transport->SendReceive(nullptr, 0, &reply);
    });
    auto [h, payload] = peer->Next();
    peer->Send(Frame(kError, h.callId, c.payload));
    EXPECT_EQ(call.get(), c.result);
  }
}

TEST_F(Scripted, IncomingRequestsAreAnsweredAndRefusalsAreErrorFrames) {
  Start({});
  // Reversing the bytes tells a served reply from an echo of the request; an empty request stands
  // for a call the stub refuses.
  stub->handler = [](const Bytes& request, vector_t<uint8_t>* reply) {
    if (request.empty()) return eInvalidArgument;
    for (auto it = request.rbegin(); it != request.rend(); ++it) reply->push_back(*it);
    return sOk;
  };
  peer->Send(Frame(kRequest, 41, Bytes{1, 2, 3}));
  auto [h, payload] = peer->Next();
  EXPECT_EQ(h.type, kReply);
  EXPECT_EQ(h.callId, 41u);
  EXPECT_EQ(payload, (Bytes{3, 2, 1}));
  peer->Send(Frame(kRequest, 42, {}));
  std::tie(h, payload) = peer->Next();
  // The stub's failure reaches the peer as an error frame under the request's id. Its status
  // 0x80000046 is one that the calling side maps to eCallFailed.
  EXPECT_EQ(Frame(h.type, h.callId, payload), Frame(kError, 42, U32(0x80000046u)));
  // A nested request whose parent is not waiting is refused.
  peer->Send(Frame(kNestedRequest, 43, Bytes{5, 0, 0, 0, 0, 0, 0, 0, 1}));
  std::tie(h, payload) = peer->Next();
  // The first 8 payload bytes name parent 5, for which no call waits. Had the stub been run with
  // the remaining byte, a kReply of {1} would have come back instead.
  EXPECT_EQ(Frame(h.type, h.callId, payload), Frame(kError, 43, U32(0x8000006Au)));
}

TEST_F(Scripted, NestedCallsRunOnTheWaitingThreadAndGoOutAsNested) {
  SocketConnectionOptions options;
  options.nestedCalls = true;
  Start(options);
  // The peer level frame comes first.
  auto [h, payload] = peer->Next();
  // Turning nestedCalls on makes the connection announce level 2 unasked. The frame must be taken
  // off the stream here, or the next read would mistake it for an answer.
  EXPECT_EQ(Frame(h.type, h.callId, payload), Frame(kPeerLevel, 0, U32(2)));
  // With the peer still at level 1 a call-back goes out as a request.
  std::thread::id caller;
  std::atomic<int> depth{0};
  stub->handler = [&](const Bytes&, vector_t<uint8_t>* reply) {
    // The first call calls back through the transport while it is still being served and returns
    // the peer's answer as its own reply; later calls answer 0x11. Tests steer the handler by
    // setting depth.
    if (++depth == 1) {
      vector_t<uint8_t> inner;
      const uint8_t x = 0x5A;
      const result_t r = transport->SendReceive(&x, 1, &inner);
      reply->insert(reply->end(), inner.begin(), inner.end());
      return r;
    }
    reply->push_back(0x11);
    return sOk;
  };
  peer->Send(Frame(kRequest, 100, Bytes{1}));
  std::tie(h, payload) = peer->Next();
  EXPECT_EQ(h.type, kRequest);
  peer->Send(Frame(kReply, h.callId, Bytes{0x22}));
  std::tie(h, payload) = peer->Next();
  // 0x22 was the peer's answer to the call-back, so finding it in reply 100 shows the whole round
  // trip: request in, call-back out, its reply in, outer reply out.
  EXPECT_EQ(Frame(h.type, h.callId, payload), Frame(kReply, 100, Bytes{0x22}));

  // At level 2 the call-back carries the served request's id.
  peer->Send(Frame(kPeerLevel, 0, U32(2)));
  // Makes the handler call back again. No call is running at this point, as reply 100 has been
  // read and the next request is not yet sent. The level frame travels ahead of that request on
  // the same stream, so the level is known when the request is served.
  depth = 0;
  peer->Send(Frame(kRequest, 101, Bytes{1}));
  std::tie(h, payload) = peer->Next();
  EXPECT_EQ(h.type, kNestedRequest);
  // The length counts the parent id: 8 bytes for 101 plus the one request byte 0x5A.
  EXPECT_EQ(h.length, 9u);
  EXPECT_EQ(payload, (Bytes{101, 0, 0, 0, 0, 0, 0, 0, 0x5A}));
  peer->Send(Frame(kReply, h.callId, Bytes{0x33}));
  std::tie(h, payload) = peer->Next();
  EXPECT_EQ(Frame(h.type, h.callId, payload), Frame(kReply, 101, Bytes{0x33}));

  // A nested request for our call runs on the thread that waits for it.
  depth = 5;
  {
    std::lock_guard<std::mutex> guard(stub->lock);
    // Leaves just the nested call's thread to be recorded. With depth at 5 the handler takes its
    // plain branch and answers 0x11.
    stub->threads.clear();
  }
  std::future<result_t> call = std::async(std::launch::async, [&] {
    caller = std::this_thread::get_id();
    vector_t<uint8_t> reply;
    return transport->SendReceive(nullptr, 0, &reply);
  });
  std::tie(h, payload) = peer->Next();
  const uint64_t outer = h.callId;
  // Parent id, low byte first, then the request byte 0x44. Just the low byte of the id is filled
  // in, so this needs outer to be below 256.
  Bytes nested{uint8_t(outer), 0, 0, 0, 0, 0, 0, 0, 0x44};
  peer->Send(Frame(kNestedRequest, 900, nested));
  std::tie(h, payload) = peer->Next();
  // This reply comes while the outer call is still unanswered, so the waiting thread has served
  // the nested request and goes on waiting for its own reply.
  EXPECT_EQ(Frame(h.type, h.callId, payload), Frame(kReply, 900, Bytes{0x11}));
  peer->Send(Frame(kReply, outer, {}));
  EXPECT_EQ(call.get(), sOk);
  std::lock_guard<std::mutex> guard(stub->lock);
  ASSERT_EQ(stub->threads.size(), 1u);
  // caller was written on the other thread; call.get() above ensures that the write is finished
  // and visible here.
  EXPECT_EQ(stub->threads[0], caller);
}

TEST_F(Scripted, NestedRequestsKeepATimedCallAlive) {
  SocketConnectionOptions options;
  options.nestedCalls = true;
  options.callTimeoutMs = 1200;  // between events, not for the whole call
  Start(options);
  (void)peer->Next();  // peer level
  peer->Send(Frame(kPeerLevel, 0, U32(2)));
  stub->handler = [](const Bytes&, vector_t<uint8_t>*) { return sOk; };
  std::future<result_t> call = std::async(std::launch::async, [&] {
    vector_t<uint8_t> reply;
    return transport->SendReceive(nullptr, 0, &reply);
  });
  auto [h, payload] = peer->Next();
  const uint64_t outer = h.callId;
  // Four rounds of 400 ms make 1600 ms, more than the 1200 ms limit, while each gap stays well
  // below it. If the limit covered the whole call, the call would end around the third round.
  for (uint64_t i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    peer->Send(Frame(kNestedRequest, 500 + i, Bytes{uint8_t(outer), 0, 0, 0, 0, 0, 0, 0}));
    std::tie(h, payload) = peer->Next();
    EXPECT_EQ(h.type, kReply);
  }
  peer->Send(Frame(kReply, outer, {}));
  EXPECT_EQ(call.get(), sOk);  // 1.6 s in all, never 1.2 s without an event
}

TEST_F(Scripted, TimedOutCallIgnoresItsLateReply) {
  SocketConnectionOptions options;
  options.callTimeoutMs = 50;
  Start(options);
  vector_t<uint8_t> reply;
  // The time-out gives 0x80020221, the status that an error frame can also carry through
  // unchanged.
  EXPECT_EQ(transport->SendReceive(nullptr, 0, &reply), static_cast<result_t>(0x80020221u));
  // The request did go out before the time-out and still lies in the socket; reading it yields the
  // id for the late reply.
  auto [h, payload] = peer->Next();
  peer->Send(Frame(kReply, h.callId, Bytes{1}));  // no one waits: ignored
  stub->handler = [](const Bytes&, vector_t<uint8_t>* r) {
    r->push_back(9);
    return sOk;
  };
  // The late reply is ahead of this request on the stream, so an answer to the request proves that
  // the reply was consumed without harm.
  peer->Send(Frame(kRequest, 7, {}));
  std::tie(h, payload) = peer->Next();
  EXPECT_EQ(Frame(h.type, h.callId, payload), Frame(kReply, 7, Bytes{9}));  // the connection still works
}

TEST_F(Scripted, BadFramesCloseTheChannelAndFailPendingCalls) {
  const struct {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"unknown type", Frame(9, 1, {})},
      {"oversize", Bytes{2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x04, 0, 0}},  // 1025 > 1024
      {"short error payload", Frame(kError, 77, Bytes{1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketConnectionOptions options;
    options.maxPayload = 1024;
    // A new connection for each case, because a bad frame ends the one it arrives on.
    Start(options);
    std::future<result_t> call = std::async(std::launch::async, [&] {
      vector_t<uint8_t> reply;
      return transport->SendReceive(nullptr, 0, &reply);
    });
    (void)peer->Next();
    // Sent after the request has been read, so the call is certain to be pending when the bad
    // frame arrives.
    peer->Send(c.frame);
    EXPECT_EQ(call.get(), remoting::eDisconnected);
    stub->WaitClosed();
    // Returns because the channel ends; if the connection left it open, this read would block.
    auto [h, payload] = peer->Next();  // the channel went away
    (void)payload;
    vector_t<uint8_t> reply;
    // A call made after the failure is refused at once and does not wait for a reply that cannot
    // come.
    EXPECT_EQ(transport->SendReceive(nullptr, 0, &reply), remoting::eDisconnected);
    // Clears the fixture for the next case. The framework calls it once more after the test, when
    // there is nothing left to release.
    TearDown();
  }
}

TEST_F(Scripted, CloseFailsEveryPendingWaiter) {
  Start({});
  std::vector<std::future<result_t>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      vector_t<uint8_t> reply;
      return transport->SendReceive(nullptr, 0, &reply);
    }));
  }
  for (int i = 0; i < 4; ++i) (void)peer->Next();  // all four are out
  EXPECT_EQ(transport->Close(), sOk);
  for (auto& c : calls) EXPECT_EQ(c.get(), remoting::eDisconnected);
  // The first Close reports sOk and a repeated one eDisconnected, so a caller can tell which of
  // them ended the connection.
  EXPECT_EQ(transport->Close(), remoting::eDisconnected);
  vector_t<uint8_t> reply;
  const uint32_t file = 3;
  objptr_t<remoting::ITransportConnection> files;
  ASSERT_EQ(transport->QueryInterface(remoting::ITransportConnection::uuid, files.VoidRef()), sOk);
  // The connection is closed by now, yet the result is eNotImplemented and not eDisconnected:
  // passing files is refused whatever the connection's state.
  EXPECT_EQ(files->SendReceiveWithFiles(nullptr, 0, &file, 1, &reply), eNotImplemented);
}

// Callers on several threads at once each get the reply to their own call
// while the peer answers whatever has come in last first; then the peer
// hangs up on calls that wait, and each of them ends with an error.
TEST_F(Scripted, ConcurrentCallersTakeTheirOwnRepliesAndFailWhenThePeerGoes) {
  Start({});
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The pair names the call uniquely and the expected reply is the pair swapped plus 0xEE.
        // Thread 3, call 17 sends {3, 17} and must get {17, 3, 0xEE}, so a reply handed to the
        // wrong caller is noticed.
        const uint8_t request[] = {uint8_t(t), uint8_t(i)};
        vector_t<uint8_t> reply;
        if (transport->SendReceive(request, 2, &reply) != sOk || reply.size() != 3 || reply[0] != request[1] ||
            reply[1] != request[0] || reply[2] != 0xEE) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::pair<FrameHeader, Bytes>> held;
  for (int answered = 0; answered < kThreads * kCalls;) {
    // Cannot block for good: when nothing is held, each caller that still has calls to make will
    // send one. A caller has one call out at a time, so at most 8 requests are held.
    held.push_back(peer->Next());
    ASSERT_EQ(held.back().first.type, kRequest);
    if (peer->Ready()) continue;  // more came in: answered together, the last first
    // Counts the answers here and not in the outer loop, which ends after 8 * 40 = 320 of them.
    // Going backwards makes replies arrive out of request order.
    for (auto it = held.rbegin(); it != held.rend(); ++it, ++answered) {
      peer->Send(Frame(kReply, it->first.callId, Bytes{it->second[1], it->second[0], 0xEE}));
    }
    held.clear();
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);

  std::vector<std::future<result_t>> waiting;
  for (int t = 0; t < kThreads; ++t) {
    waiting.push_back(std::async(std::launch::async, [&] {
      vector_t<uint8_t> reply;
      return transport->SendReceive(nullptr, 0, &reply);
    }));
  }
  // Once all eight requests have been read, every call is waiting for its reply, so the hang-up
  // below hits pending calls and not ones still being sent.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(peer->Next().first.type, kRequest);
  peer->Close();
  for (auto& w : waiting) EXPECT_EQ(w.get(), remoting::eDisconnected);
}

TEST_F(Scripted, SendThresholdStopsReadingWhileASendWaits) {
  SocketConnectionOptions options;
  // With a threshold of 1, a single send in flight is enough to stop the connection from reading.
  options.sendThreshold = 1;
  Start(options);
  std::atomic<int> served{0};
  stub->handler = [&](const Bytes&, vector_t<uint8_t>*) {
    ++served;
    return sOk;
  };
  // A request far larger than the socket buffers: its send waits for the
  // peer to read (the sender waits for room, it does not spin).
  std::vector<uint8_t> big(32u << 20, 0x5A);
  std::future<result_t> call = std::async(std::launch::async, [&] {
    vector_t<uint8_t> reply;
    return transport->SendReceive(big.data(), big.size(), &reply);
  });
  // Its header has gone out, so its send is in flight; the rest fills the
  // socket buffers.
  const FrameHeader outgoing = peer->NextHeader();
  EXPECT_EQ(outgoing.type, kRequest);
  // Small enough to rest in the socket buffers, so this blocking send returns although the other
  // side is not reading.
  peer->Send(Frame(kRequest, 5, {}));
  // Gives a connection that wrongly went on reading time to serve the request; the check below
  // then catches it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(served.load(), 0);                            // not read while the one send is in flight
  // Must come after the check on served: draining the 32 MiB lets the send finish, and the
  // connection then resumes reading.
  EXPECT_EQ(peer->Payload(outgoing).size(), big.size());  // reading lets the send finish
  FrameHeader h;
  Bytes payload;
  std::tie(h, payload) = peer->Next();  // then the waiting request is served
  EXPECT_EQ(Frame(h.type, h.callId, payload), Frame(kReply, 5, {}));
  EXPECT_EQ(served.load(), 1);
  peer->Send(Frame(kReply, outgoing.callId, {}));
  EXPECT_EQ(call.get(), sOk);
}

class Completion final : public ObjectImpl<remoting::IAsyncCallCompletion> {
 public:
  // Records the outcome and wakes Wait. The reply bytes are copied because the range is merely a
  // view, while the test reads them after this call has returned.
  result_t Complete(uint64_t id, result_t s, range_t<const uint8_t> reply) noexcept override {
    std::lock_guard<std::mutex> guard(lock);
    callId = id;
    status = s;
    bytes.assign(reply.begin(), reply.end());
    ++completions;
    changed.notify_all();
    return sOk;
  }
  // Returns at once if the completion has already come. The fields written under the same lock can
  // be read afterwards.
  void Wait() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return completions != 0; });
  }
  std::mutex lock;
  std::condition_variable changed;
  uint64_t callId = 0;
  result_t status = sOk;
  Bytes bytes;
  int completions = 0;
};

TEST_F(Scripted, AsynchronousCallsCompleteOnceByReplyCancelOrClose) {
  Start({});
  objptr_t<remoting::IAsyncTransportConnection> async;
  ASSERT_EQ(transport->QueryInterface(remoting::IAsyncTransportConnection::uuid, async.VoidRef()), sOk);
  const uint8_t request[] = {1, 2};
  vector_t<uint8_t> replyBytes;
  objptr_t<Completion> done(new Completion());
  // Here the caller chooses the call id, unlike with SendReceive: 70 appears as the frame's id and
  // the peer answers with it.
  ASSERT_EQ(async->SendAsync(70, range_t<const uint8_t>(request, request + 2), &replyBytes, done.get()), sOk);
  auto [h, payload] = peer->Next();
  EXPECT_EQ(Frame(h.type, h.callId, payload), Frame(kRequest, 70, Bytes{1, 2}));
  peer->Send(Frame(kReply, 70, Bytes{9}));
  done->Wait();
  EXPECT_EQ(done->status, sOk);
  EXPECT_EQ(done->bytes, Bytes{9});

  objptr_t<Completion> cancelled(new Completion());
  ASSERT_EQ(async->SendAsync(71, {}, &replyBytes, cancelled.get()), sOk);
  // Cancelling completes the call with eCancelled without an answer from the peer. The call is
  // then no longer pending, so a second Cancel of the same id fails.
  EXPECT_EQ(async->Cancel(71), sOk);
  cancelled->Wait();
  EXPECT_EQ(cancelled->status, eCancelled);
  EXPECT_EQ(async->Cancel(71), remoting::eCallFailed);

  objptr_t<Completion> closed(new Completion());
  // This call is left unanswered on purpose, so that Close is what completes it.
  ASSERT_EQ(async->SendAsync(72, {}, &replyBytes, closed.get()), sOk);
  EXPECT_EQ(transport->Close(), sOk);
  closed->Wait();
  EXPECT_EQ(closed->status, remoting::eDisconnected);
  EXPECT_EQ(async->SendAsync(73, {}, &replyBytes, closed.get()), remoting::eDisconnected);
}

TEST_F(Scripted, NoThreadLocalSlotLeftIsAResultNotAThrow) {
  // Does by hand what Start does, because the first attempt to create the connection has to fail
  // and Start asserts success.
  peer = std::make_unique<Peer>(env.port);
  objptr_t<ISocketChannel> channel = env.acceptor->Wait();
  std::vector<uint32_t> taken;
  // Uses up the process's thread-local slots. Creating a connection with nestedCalls on needs one
  // and must report the lack as a result.
  for (uint32_t index = win::TlsAlloc(); index != win::TLS_OUT_OF_INDEXES; index = win::TlsAlloc()) {
    taken.push_back(index);
  }
  SocketConnectionOptions options;
  options.nestedCalls = true;
  objptr_t<remoting::IIncomingCallSink> refused;
  const result_t r = CreateSocketTransportConnection(&env.locator, channel.get(), nullptr, options, refused);
  // Freed before the outcome is judged: the indexes belong to the whole process, and the second
  // creation below needs one.
  for (uint32_t index : taken) EXPECT_TRUE(win::TlsFree(index));
  EXPECT_TRUE(ZYN_FAILED(r));
  // A failed creation hands out no connection and leaves the channel usable, which the second
  // attempt relies on.
  EXPECT_FALSE(refused);
  // With a slot to be had the same channel carries a connection.
  ASSERT_EQ(CreateSocketTransportConnection(&env.locator, channel.get(), nullptr, options, transport), sOk);
}

// The connection's dispatcher holds the only reference to its pool, and the
// incoming call drops the last reference to the connection: destroying it on
// the call's thread would release the pool on its own worker, which ends the
// process. The connection goes on another thread instead.
TEST_F(Scripted, LastReleaseInsideAnIncomingCallLeavesThePoolsWorker) {
  const struct {
    const char* name;
    bool sharedExecutor;
  } cases[] = {{"shared executor", true}, {"a pool of its own", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    objptr_t<IThreadPool> executor;
    SocketConnectionOptions options;
    if (c.sharedExecutor) {
      objptr_t<IThreadPoolFactory> pools;
      ASSERT_EQ(env.manager->QueryInterface(IThreadPoolFactory::uuid, pools.VoidRef()), sOk);
      const ThreadPoolSettings settings{0, 2, 100, 0, false};
      ASSERT_EQ(pools->CreateThreadPool(&settings, nullptr, executor.Ref()), sOk);
    } else {
      // Without an executor, the thread count makes the connection create its own pool.
      options.threads = 2;
    }
    Start(options, executor.get());
    // Drops the test's reference to the shared pool, so that the connection is left holding the
    // last one, as in the other case.
    executor.reset();
    stub->handler = [this](const Bytes&, vector_t<uint8_t>* reply) {
      // The reply is still to be sent after this release, so the running call has to keep the
      // connection alive until the frame is out.
      transport.reset();  // the call's own use is the last one now
      reply->push_back(5);
      return sOk;
    };
    peer->Send(Frame(kRequest, 9, {}));
    auto [h, payload] = peer->Next();
    EXPECT_EQ(Frame(h.type, h.callId, payload), Frame(kReply, 9, Bytes{5}));
    // The connection is gone (with its channel): the peer reads the end.
    EXPECT_EQ(peer->NextHeader().type, 0u);
    EXPECT_FALSE(transport);
  }
}

// ---------------------------------------------------------------------------
// ORPC calls over TCP between two connections of this process.

TEST(SocketOrpcTest, CallsThroughThePeersLocatorOverTcp) {
  Environment env;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  remoting::testing::ConnectionSide client(&allocator, &tracer);
  remoting::testing::ConnectionSide server(&allocator, &tracer);
  client.locator.objects[IThreadPoolFactory::uuid] = env.manager.get();
  server.locator.objects[IThreadPoolFactory::uuid] = env.manager.get();
  SocketConnectionOptions options;
  options.threads = 2;
  options.nestedCalls = true;
  objptr_t<remoting::IORPCConnection> accepted;
  std::mutex lock;
  std::condition_variable made;
  // Set before connecting, since the accept may run on a socket thread at any moment after that.
  // It builds the server end with the server's locator and publishes it under lock, using locals
  // of this test by reference.
  env.acceptor->onChannel = [&](ISocketChannel* channel) {
    objptr_t<remoting::IORPCConnection> c;
    EXPECT_EQ(CreateORPCConnection(&server.locator, nullptr, channel, nullptr, options, c), sOk);
    std::lock_guard<std::mutex> guard(lock);
    accepted = c;
    made.notify_all();
  };
  objptr_t<ISocketChannel> channel;
  sockets::TcpEndpointRecord target{string_t(u8"127.0.0.1"), env.port, {}};
  // May return before the accepting side has built its connection, which is why the test later
  // waits for accepted.
  ASSERT_EQ(env.factory->Connect(sockets::MakeEndpoint(target), 10000, channel.Ref()), sOk);
  objptr_t<remoting::IORPCConnection> connection;
  ASSERT_EQ(CreateORPCConnection(&client.locator, nullptr, channel.get(), nullptr, options, connection), sOk);
  objptr_t<IServiceLocator> peer;
  ASSERT_EQ(connection->GetServiceLocator(peer.Ref()), sOk);
  objptr_t<remoting::testing::ITestService> service;
  // The service is found through the other side's locator, so Add and Null below travel over TCP
  // as ORPC calls.
  ASSERT_EQ(peer->GetInterface(remoting::testing::ITestService::uuid, 0, service.VoidRef()), sOk);
  uint32_t sum = 0;
  EXPECT_EQ(service->Add(40, 2, &sum), sOk);
  EXPECT_EQ(sum, 42u);
  EXPECT_EQ(service->Null(), sOk);
  // The remote references are released while the connection is still open, before Close.
  service.reset();
  peer.reset();
  {
    std::unique_lock<std::mutex> guard(lock);
    // The server end is made on another thread; without this wait accepted might still be null
    // when it is closed below.
    made.wait(guard, [&] { return accepted != nullptr; });
  }
  EXPECT_EQ(connection->Close(), sOk);
  (void)accepted->Close();
  connection.reset();
  accepted.reset();
  // The connections' objects use the two sides' services: no socket work
  // may outlive them.
  env.StopSockets();
  // The callback refers to locals that are destroyed before env, so it is cleared, and only after
  // the sockets have stopped, when no accept can be running it.
  env.acceptor->onChannel = nullptr;
}

// ---------------------------------------------------------------------------
// The connection factory of class 0x176E6A5F.

class ConnectionFactoryTest : public ::testing::Test {
 protected:
  // Lends the client's locator the pool and socket factories of env, then creates the connection
  // factory from that locator. client takes the addresses of allocator and tracer, so those are
  // declared before it.
  ConnectionFactoryTest() : client(&allocator, &tracer) {
    tracer.set_check(false);
    client.locator.objects[IThreadPoolFactory::uuid] = env.manager.get();
    client.locator.objects[transport::ISocketConnectionFactory::uuid] = env.factory.get();
    EXPECT_EQ(CreateThreadBasedORPCConnectionFactory(&client.locator, IConnectionFactory::uuid, factory.VoidRef()), sOk);
  }
  ~ConnectionFactoryTest() override {
    // Stops the sockets while the client side still exists, then takes their factory out of its
    // locator. env is declared first and so outlives both.
    env.StopSockets();
    client.locator.objects.erase(transport::ISocketConnectionFactory::uuid);
  }
  Environment env;
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  remoting::testing::ConnectionSide client;
  objptr_t<IConnectionFactory> factory;
};

// A client connection's own call pool: a queue of 10000 with two or more
// processing threads (nested calls need two), the receiving thread below.
TEST_F(ConnectionFactoryTest, ProcessingThreadsChooseTheConnectionsPool) {
  struct Case {
    uint32_t threads;
    bool nested;
    bool pool;  // the dispatcher's limits are offered only by a pool of its own
    // Expected limits, compared when there is a pool. Three threads stay three; one thread with
    // nested calls is raised to two; zero or one without nesting creates no pool.
    CallLimits limits;
  } cases[] = {{1, false, false, {}}, {0, false, false, {}}, {3, false, true, {3, 10000}}, {1, true, true, {2, 10000}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << (c.nested ? " nested" : ""));
    TcpConnectionSettings settings;
    settings.address = string_t(u8"127.0.0.1");
    settings.portNumber = env.port;
    settings.processingThreads = c.threads;
    settings.nestedCalls = c.nested;
    objptr_t<remoting::IORPCConnection> connection;
    ASSERT_EQ(factory->CreateRemoteRpc(MakeSettings(settings), connection.Ref()), sOk);
    objptr_t<remoting::ITransportPassThrough> pass;
    // Whether this interface is offered reveals if the connection has its own pool: eNoInterface
    // means that it has none.
    const result_t offered = connection->QueryInterface(remoting::ITransportPassThrough::uuid, pass.VoidRef());
    EXPECT_EQ(offered, c.pool ? sOk : eNoInterface);
    if (pass) {
      CallLimits limits;
      // The address of limits is passed as an integer and the callee fills in the structure during
      // the call.
      EXPECT_EQ(pass->PassThrough4(reinterpret_cast<uint64_t>(&limits)), sOk);
      EXPECT_EQ(limits.maxThreads, c.limits.maxThreads);
      EXPECT_EQ(limits.queueLength, c.limits.queueLength);
    }
    EXPECT_EQ(connection->Close(), sOk);
  }
}

// A listener whose accept queue is full answers no further connection
// request (the kernel drops them): the connect runs into its time-out.
TEST_F(ConnectionFactoryTest, AConnectNobodyAnswersEndsAtItsTimeout) {
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of 0 asks for the shortest queue, and nothing here calls accept, so connections that
  // get in stay there. The port was left at 0 for bind, so getsockname fetches the real one for
  // the fillers and the settings.
  ASSERT_EQ(::listen(listening, 0), 0);
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size), 0);
  // Fillers until one stays unanswered: the queue is full from then on.
  std::vector<int> fillers;
  bool full = false;
  // Non-blocking connects either succeed at once, or report EINPROGRESS and get 500 ms to become
  // writable. A poll result of 0 means that nobody answered, so the queue is full. Sixteen
  // attempts bound the search on systems that keep answering.
  for (int i = 0; i < 16 && !full; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
    ASSERT_EQ(errno, EINPROGRESS);
    pollfd ready{fd, POLLOUT, 0};
    full = ::poll(&ready, 1, 500) == 0;
  }
  if (full) {
    TcpConnectionSettings settings;
    settings.address = string_t(u8"127.0.0.1");
    // The socket address holds the port in network byte order, while the settings take it in host
    // order.
    settings.portNumber = ntohs(address.sin_port);
    settings.connectTimeoutMs = 1500;
    objptr_t<remoting::IORPCConnection> connection;
    // The connect has to give up by itself after 1500 ms, report eTimeout and hand out no
    // connection.
    EXPECT_EQ(factory->CreateRemoteRpc(MakeSettings(settings), connection.Ref()), eTimeout);
    EXPECT_FALSE(connection);
  }
  for (int fd : fillers) ::close(fd);
  ::close(listening);
  // Skipping leaves the test, so it comes after the descriptors have been closed.
  if (!full) GTEST_SKIP() << "this system answers connection requests beyond a full accept queue";
}

}  // namespace
}  // namespace zyn::socket_orpc
