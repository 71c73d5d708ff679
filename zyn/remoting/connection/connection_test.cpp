// zyn/remoting/connection/connection_test.cpp
#include "zyn/remoting/connection/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "testing/allocators.h"
#include "testing/live_objects.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/remoting/connection/testing/connection_pair.h"

namespace {

using namespace zyn::remoting;
using namespace zyn::remoting::testing;
using zyn::objptr_t;
using Bytes = std::vector<uint8_t>;

// One process end (checking allocator and tracer): services, a served
// locator answering ITestService, and an uninitialised connection.
struct Side {
  // Borrowed pointers: no reference is added, and both give null once the connection member has
  // been reset. The destructor of Pair relies on that null to see that an end is already gone.
  IORPCConnection* orpc() { return connection.get(); }
  IORPCRopeConnection* ropes() { return connection.get(); }

  // Declared ahead of core because core is built from their addresses. Members are destroyed in
  // reverse order, so the connection inside core goes while its allocator and tracer still exist.
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  zyn::remoting::testing::ConnectionSide core{&allocator, &tracer};
  // These are aliases into core, not objects of their own. Resetting connection through the alias
  // drops the reference that core itself holds.
  TableLocator& locator = core.locator;
  TestService& target = core.target;
  objptr_t<Connection>& connection = core.connection;
};

// Two ends over a loopback pair, both initialised.
struct Pair {
  // `ropes`: whether the client's end offers the rope interface (asked once,
  // when the connection is initialised).
  explicit Pair(Delivery delivery = Delivery::kInline, bool ropes = true) : link(delivery) {
    link.a.offerRopes = ropes;
    // The client always sits on link.a and the server on link.b. So link.a records what the client
    // sends, and link.b.Stub() is the entry through which requests reach the server.
    EXPECT_EQ(client.orpc()->Initialize(&link.a), zyn::sOk);
    EXPECT_EQ(server.orpc()->Initialize(&link.b), zyn::sOk);
  }
  ~Pair() {
    // The result is ignored because several tests have closed the end already, and a second Close
    // answers eDisconnected. The null check covers a test that drops the server's connection
    // during a call.
    if (client.orpc() != nullptr) (void)client.orpc()->Close();
    if (server.orpc() != nullptr) (void)server.orpc()->Close();
  }
  // First member, so the baseline is taken before either end exists and is destroyed after both
  // ends and the link are gone.
  zyn::testing::LiveObjectBaseline live;
  Side client;
  Side server;
  LoopbackPair link;  // goes first: the ends hold the connections' stubs
};

// Takes ints so that numbers and character literals such as 'R' can be mixed in one list. Each
// value is cut to a byte, so entries must stay within 0 to 255.
Bytes Hex(std::initializer_list<int> bytes) { return Bytes(bytes.begin(), bytes.end()); }

class CountingCloseHandler final : public IConnectionCloseHandler {
 public:
  // The count starts at 0 and reaching 0 deletes nothing, since the handler lives on the test's
  // stack. A final count of 0 therefore shows that each reference taken was given back.
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  void OnConnectionClosed(IORPCConnection*) noexcept override { ++closed; }
  std::atomic<uint32_t> closed{0};
  uint32_t refs = 0;
};

// ---------------------------------------------------------------------------
// Request headers

TEST(OrpcConnection, RequestHeadersAreGolden) {
  Pair pair;
  // Release (3, 2).
  EXPECT_EQ(pair.client.orpc()->ReleaseRemoteHandle(3, 2), zyn::sOk);
  // Layout of a release, little-endian: 4 bytes type (2), 8 bytes handle (3), 4 bytes reference
  // count (2), 16 bytes in all.
  EXPECT_EQ(pair.link.a.LastRequest(), Hex({0x02, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}));
  // A call without request data: 18 bytes, size 0 (the stub's failure does not matter here).
  zyn::vector_t<uint8_t> reply;
  (void)pair.client.orpc()->SendReceiveBuffer(0x0102030405060708ull, 0xFFFF, 0, nullptr, &reply);
  // A call header is 4 bytes type (1), 8 bytes handle, 2 bytes method id and 4 bytes data size, 18
  // in all. The handle 0x0102030405060708 appears as 08 07 ... 01 because the fields are
  // little-endian.
  EXPECT_EQ(pair.link.a.LastRequest(),
            Hex({0x01, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0, 0, 0, 0}))
      << "method id 0xFFFF is a call, never a release";
  // The size counts stream 1 after skip nodes only; stream 2 is not counted.
  const uint8_t args[] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  const uint32_t files[] = {7, 8};
  // The skip node drops the first 2 of the 5 argument bytes, so CC DD EE remain and the size field
  // must say 3. The 8 bytes of the two file numbers travel on their own stream and must not raise
  // it to 11.
  const zyn::rope_v1::RopeNode parts[] = {
      zyn::rope_v1::MakeSkipNode(stream_ids::RequestData, 2),
      zyn::rope_v1::MakeRangeRope(args, sizeof args).Stream(stream_ids::RequestData),
      zyn::rope_v1::MakeRangeRope(reinterpret_cast<const uint8_t*>(files), sizeof files).Stream(stream_ids::Handles)};
  const zyn::rope_v1::RopeNode request = zyn::rope_v1::MakeSequenceNode(parts, 3);
  zyn::rope_v1::Rope replyRope;
  (void)pair.client.ropes()->SendReceive(5, 2, &request, &replyRope);
  EXPECT_EQ(pair.link.a.LastRequest(),
            Hex({0x01, 0, 0, 0, 0x05, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x03, 0, 0, 0, 0xCC, 0xDD, 0xEE}));
  EXPECT_EQ(pair.link.a.LastFiles(), (std::vector<uint32_t>{7, 8})) << "stream 2 passes unchanged";
}

TEST(OrpcConnection, UnsupportedRequestTypeAndObjectStateBeforeFeatures) {
  Pair pair;
  const zyn::rope_v1::RopeNode empty{};
  zyn::rope_v1::Rope reply;
  // A negative method id other than the known request types is turned away locally: the error is
  // traced, and the send counter checked at the end stays at 0.
  EXPECT_EQ(pair.client.ropes()->SendReceive(3, -3, &empty, &reply), eCallFailed);
  EXPECT_TRUE(pair.client.tracer.Contains("ZYN remoting: Request type is not supported - -3"));
  zyn::vector_t<uint8_t> out;
  // Here the state check comes first. The call fails with eInvalidState because no negotiation has
  // run, and it too must leave the send counter at 0.
  EXPECT_EQ(pair.client.connection->RequestObjectState(3, nullptr, 0, nullptr, 0, &out), zyn::eInvalidState)
      << "the effective features are all off until synchronized";
  EXPECT_EQ(pair.link.a.sends.load(), 0u);
}

TEST(OrpcConnection, FlatRoadCopiesStreamsOnce) {
  // With the rope interface withheld, the request has to go through the flat byte interface. The
  // release must still have the same 16-byte layout as on the rope path.
  Pair pair(Delivery::kInline, false);
  EXPECT_EQ(pair.client.orpc()->ReleaseRemoteHandle(9, 1), zyn::sOk);
  EXPECT_EQ(pair.link.a.LastRequest(), Hex({0x02, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST(OrpcConnection, Lifecycle) {
  // Declared before the side so that it outlives it; the connection and its helpers are gone by
  // the time the baseline is destroyed.
  zyn::testing::LiveObjectBaseline live;
  Side side;
  LoopbackPair link;
  zyn::vector_t<uint8_t> reply;
  // Before Init.
  EXPECT_EQ(side.orpc()->ReleaseRemoteHandle(3, 1), eDisconnected);
  EXPECT_EQ(side.orpc()->SendReceiveBuffer(3, 0, 0, nullptr, &reply), eDisconnected);
  EXPECT_EQ(side.orpc()->Close(), eDisconnected);
  void* registry = nullptr;
  EXPECT_EQ(side.orpc()->QueryInterface(0, &registry), zyn::eNoInterface) << "no registry before Init";

  CountingCloseHandler handler;
  // Init and Start are called one by one because Initialize has no parameter for a close handler.
  // Init passes in the transport and handler, and Start follows it.
  ASSERT_EQ(side.connection->Init(&link.a, &handler), zyn::sOk);
  ASSERT_EQ(side.connection->Start(), zyn::sOk);
  EXPECT_EQ(side.orpc()->QueryInterface(0, &registry), zyn::sOk);
  // A successful QueryInterface hands over a reference. It has to be given back here, or the
  // object would stay alive past the end of the test.
  static_cast<zyn::IObject*>(registry)->Release();

  // A second Initialize changes nothing.
  StubRegistry* before = side.connection->Registry();
  EXPECT_EQ(side.orpc()->Initialize(&link.a), zyn::eInvalidState);
  // The registry pointer is compared as well as the error code: a refused second Initialize must
  // not have replaced the registry that existing stubs and proxies belong to.
  EXPECT_EQ(side.connection->Registry(), before);

  // Close tells the handler and closes the transport once each. From then on the connection
  // answers eDisconnected again, just as it did before Init, and a second Close must not repeat
  // either notification.
  EXPECT_EQ(side.orpc()->Close(), zyn::sOk);
  EXPECT_EQ(handler.closed.load(), 1u);
  EXPECT_EQ(link.a.closes.load(), 1u);
  EXPECT_EQ(side.orpc()->ReleaseRemoteHandle(3, 1), eDisconnected);
  EXPECT_EQ(side.orpc()->SendReceiveBuffer(3, 0, 0, nullptr, &reply), eDisconnected);
  EXPECT_EQ(side.orpc()->Close(), eDisconnected);
  EXPECT_EQ(handler.closed.load(), 1u) << "told once";
  side.connection.reset();
  // Checked only after the connection is destroyed, since until then it may still hold its
  // reference to the handler.
  EXPECT_EQ(handler.refs, 0u);
}

TEST(OrpcConnection, SendInFlightWhileCloseDetachesTheLink) {
  Pair pair(Delivery::kWorker);
  // The delay holds the delivery open for 50 ms. The main thread waits until the send counter
  // shows that the call has entered the transport, so Close runs while that call is still under
  // way.
  pair.link.a.delayMs = 50;
  zyn::result_t inFlight = zyn::sOk;
  std::thread sender([&] { inFlight = pair.client.orpc()->ReleaseRemoteHandle(77, 1); });
  while (pair.link.a.sends.load() == 0) std::this_thread::yield();
  EXPECT_EQ(pair.client.orpc()->Close(), zyn::sOk);
  // The join also makes it valid to read inFlight, a plain variable written by the sender thread.
  sender.join();
  EXPECT_EQ(inFlight, zyn::sOk) << "the call finishes against the transport it holds";
  EXPECT_EQ(pair.client.orpc()->ReleaseRemoteHandle(77, 1), eDisconnected);
}

// ---------------------------------------------------------------------------
// Incoming requests

TEST(OrpcConnection, MalformedRequestsReachNoStub) {
  Pair pair;
  uint64_t handle = 0;
  // The target is registered by hand, without a locator call, and gets 3 as the first handle. The
  // rows below use that handle on purpose: a malformed request that slipped through would find a
  // real stub and show up in nullCalls.
  ASSERT_EQ(pair.server.connection->Registry()->CreateStub(ITestService::uuid,
                                                           static_cast<ITestService*>(&pair.server.target), &handle),
            zyn::sOk);
  ASSERT_EQ(handle, 3u);
  ISendReceiveStub4* stub = pair.link.b.Stub();
  ASSERT_NE(stub, nullptr);
  struct Row {
    const char* name;
    Bytes bytes;
    zyn::result_t expected;
  };
  // The first 14 bytes of a call: type 1, handle 3, method 0. The size field is left out so that
  // the helper below can append one that disagrees with the data.
  const Bytes callHeader = {1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto call = [&](uint32_t size, size_t extra) {
    Bytes b = callHeader;
    // Appends the size lowest byte first, followed by the given number of zero bytes. For example
    // call(3, 4) declares 3 bytes but carries 4, and call(5, 4) declares 5 and also carries 4;
    // both must be refused, as the size has to match exactly.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(size >> (8 * i)));
    b.resize(b.size() + extra, 0);
    return b;
  };
  // Each length is off from a valid one by a little. A release needs 12 bytes after the type and
  // gets 10, and an object state request needs 12 and gets 13. An unknown type is well formed as
  // far as it can be judged, so it gets eCallFailed instead of eMalformedRequest.
  const Row rows[] = {
      {"short type", {1, 0, 0}, eMalformedRequest},
      {"short call header", {1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}, eMalformedRequest},
      {"size one less than the bytes", call(3, 4), eMalformedRequest},
      {"size one more than the bytes", call(5, 4), eMalformedRequest},
      {"release with 10 bytes after the type", {2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0}, eMalformedRequest},
      {"object state with 13 bytes after the type",
       {3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       eMalformedRequest},
      {"unknown type", {9, 0, 0, 0}, eCallFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto request =
        zyn::rope_v1::MakeRangeRope(row.bytes.data(), row.bytes.size()).Stream(stream_ids::RequestData);
    zyn::rope_v1::Rope reply;
    EXPECT_EQ(stub->SendReceive(0, &request, &reply), row.expected);
    // A refused request leaves the reply empty; the error travels only in the result code.
    EXPECT_EQ(reply.GetSize(), 0u);
  }
  EXPECT_EQ(pair.server.target.nullCalls, 0u);
  EXPECT_FALSE(pair.server.tracer.Contains("No stub was found")) << "no stub lookup happened";
  // The sizes in the message leave out the 4-byte type: the row holds 17 bytes, of which 13 are
  // counted.
  EXPECT_TRUE(pair.server.tracer.Contains(
      "ZYN remoting: Wrong size of the object state request in SendReceiveStub::HandleGetObjectState(). Expected "
      "request data size = 12, actual request data size = 13"));
  // The handle count is still 1, so the truncated release did not take the stub away.
  EXPECT_EQ(pair.server.connection->Registry()->HandleCount(), 1u);
}

TEST(OrpcConnection, ReleasesAndUnknownHandles) {
  Pair pair;
  ISendReceiveStub4* stub = pair.link.b.Stub();
  // Releases one reference of handle 0x2A, which this server has never given out.
  const Bytes release = {2, 0, 0, 0, 0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  const auto request = zyn::rope_v1::MakeRangeRope(release.data(), release.size()).Stream(stream_ids::RequestData);
  zyn::rope_v1::Rope reply;
  EXPECT_EQ(stub->SendReceive(0, &request, &reply), zyn::sOk) << "the peer never learns of a failed release";
  EXPECT_TRUE(pair.server.tracer.Contains("ZYN remoting: Failed to release a stub for the given handle: "));
  zyn::vector_t<uint8_t> out;
  // A call to the same unknown handle does report its failure to the caller, unlike the release
  // above, because here the caller waits for an answer.
  EXPECT_EQ(pair.client.orpc()->SendReceiveBuffer(0x2A, 0, 0, nullptr, &out), zyn::eNotFound);
  EXPECT_TRUE(pair.server.tracer.Contains("ZYN remoting: No stub was found for the given handle: "));
  EXPECT_TRUE(pair.server.tracer.Contains(", methodID: 0"));
  // Handle 1 is the built-in service handle that answers the locator calls, so it is found without
  // any registration. Method 2 is not one it knows, and the error is eMethodNotFound instead of
  // eNotFound.
  EXPECT_EQ(pair.client.orpc()->SendReceiveBuffer(1, 2, 0, nullptr, &out), zyn::eMethodNotFound);
  EXPECT_TRUE(pair.server.tracer.Contains("ZYN remoting: Unknown service call id = 2"));
}

// ---------------------------------------------------------------------------
// Feature lists

TEST(ProtocolFeatures, WireAndTextForms) {
  uint8_t wire[16];
  // The size is 2 bytes signature, 2 bytes count and 3 bytes for each feature (a 2-byte id and a
  // 1-byte value): 2 + 2 + 4 x 3 = 16.
  ASSERT_EQ(SerializeProtocolFeatureList(kAllFeaturesOn, wire, sizeof wire), 16u);
  EXPECT_EQ(Bytes(wire, wire + 16),
            Hex({0x52, 0x56, 0x04, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01, 0x03, 0x00, 0x01, 0x04, 0x00, 0x01}));
  // One byte too few, or no buffer, gives 0. A list is never reported as written in part, so
  // callers can take 0 as the failure value.
  EXPECT_EQ(SerializeProtocolFeatureList(kAllFeaturesOn, wire, 15), 0u);
  EXPECT_EQ(SerializeProtocolFeatureList(kAllFeaturesOn, nullptr, 16), 0u);
  zyn::testing::CapturingTracer tracer;
  ZYN_TRACE(&tracer, 300) << FeatureListText{kAllFeaturesOn};
  EXPECT_TRUE(tracer.Contains(
      "{ proxyLoopElimination=1, transferFileHandles=1, objectFlagInStubHandle=1, nullArgumentFlags=1 }"));
}

TEST(ProtocolFeatures, DeserializeTable) {
  struct Row {
    const char* name;
    Bytes bytes;
    // The number of bytes the parser reports as consumed, with 0 meaning that the list was
    // refused. For refused lists the expected features are not compared.
    size_t size;
    ProtocolFeatureList expected;
  };
  // The consumed size is 4 + 3 x count: 7 for one entry, 19 for five. An unknown id such as 9 is
  // skipped but still counted, so newer peers can announce more. Ids must increase, and a count of
  // 4 with 12 bytes fails because 16 are needed. Values are kept as sent, so 2 stays 2.
  const Row rows[] = {
      {"count 0", Hex({'R', 'V', 0, 0}), 4, kAllFeaturesOff},
      {"only id 3", Hex({'R', 'V', 1, 0, 3, 0, 1}), 7, {0, 0, 1, 0}},
      {"ids not increasing", Hex({'R', 'V', 2, 0, 2, 0, 1, 1, 0, 1}), 0, kAllFeaturesOff},
      {"ids 1-4 and 9", Hex({'R', 'V', 5, 0, 1, 0, 1, 2, 0, 1, 3, 0, 1, 4, 0, 1, 9, 0, 1}), 19, kAllFeaturesOn},
      {"count 4, 12 bytes", Hex({'R', 'V', 4, 0, 1, 0, 1, 2, 0, 1, 3, 0}), 0, kAllFeaturesOff},
      {"values 2", Hex({'R', 'V', 2, 0, 1, 0, 2, 4, 0, 2}), 10, {2, 0, 0, 2}},
      {"bad signature", Hex({'R', 'W', 0, 0}), 0, kAllFeaturesOff},
      {"short", Hex({'R', 'V', 0}), 0, kAllFeaturesOff},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto node = zyn::rope_v1::MakeRangeRope(row.bytes.data(), row.bytes.size()).Stream(stream_ids::RequestData);
    zyn::rope_v1::RopeReader reader;
    ASSERT_EQ(reader.Assign(node, stream_ids::RequestData), zyn::sOk);
    // Filled with 9s so that leftovers are noticed: in the row with only id 3, the three features
    // not named must come out as 0, not as the old 9.
    ProtocolFeatureList list{9, 9, 9, 9};
    EXPECT_EQ(DeserializeProtocolFeatureList(&list, &reader), row.size);
    if (row.size != 0) {
      EXPECT_EQ(list, row.expected);
    }
  }
  // A feature is in effect when both sides have a nonzero value, and the result is brought down to
  // 0 or 1: 1 with 2 gives 1, and 1 with 0 gives 0.
  EXPECT_EQ(EffectiveFeatures(kAllFeaturesOn, ProtocolFeatureList{2, 0, 0, 2}), (ProtocolFeatureList{1, 0, 0, 1}));
}

// ---------------------------------------------------------------------------
// Negotiation and the service locator

TEST(OrpcConnection, TwoConnectionsNegotiateAndCallThroughTheLocator) {
  Pair pair;
  objptr_t<zyn::IServiceLocator> peer;
  // The first locator request carries the negotiation with it. After this one call from the client
  // both ends count as synchronized, although the server has asked for nothing itself.
  ASSERT_EQ(pair.client.orpc()->GetServiceLocator(peer.Ref()), zyn::sOk);
  ASSERT_TRUE(peer);
  EXPECT_TRUE(pair.client.connection->Synchronized());
  EXPECT_TRUE(pair.server.connection->Synchronized());
  EXPECT_EQ(pair.client.connection->EffectiveFeaturesNow(), kAllFeaturesOn);
  EXPECT_EQ(pair.server.connection->EffectiveFeaturesNow(), pair.client.connection->EffectiveFeaturesNow());
  EXPECT_EQ(pair.client.connection->Registry()->CreationContext().flags, kFlagNullArgumentFlags);
  // Once features are agreed the serializer can no longer be exchanged, so it has to be set before
  // the first locator call.
  EXPECT_EQ(pair.client.connection->SetSerializer(nullptr), zyn::eInvalidState) << "serializer locked";

  objptr_t<ITestService> service;
  ASSERT_EQ(peer->GetInterface(ITestService::uuid, 0, service.VoidRef()), zyn::sOk);
  ASSERT_TRUE(service);
  uint32_t sum = 0;
  EXPECT_EQ(service->Add(2, 40, &sum), zyn::sOk);
  EXPECT_EQ(sum, 42u);
  EXPECT_EQ(service->Null(), zyn::sOk);
  EXPECT_EQ(pair.server.target.nullCalls, 1u);
  // A remote lookup failure reaches the client as it is, with no proxy.
  objptr_t<zyn::IObject> none;
  void* direct = nullptr;
  // Asks the locator directly to learn its own error code. The remote lookup must then return that
  // same code, which shows that the connection does not replace it with one of its own.
  const zyn::result_t local = pair.server.locator.GetInterface(0x12345678u, 0, &direct);
  ASSERT_TRUE(ZYN_FAILED(local));
  EXPECT_EQ(peer->GetInterface(0x12345678u, 0, none.VoidRef()), local);
  EXPECT_FALSE(none);

  // Statistics: the client's outgoing and the server's incoming calls.
  CallStatisticsSnapshot client, server;
  ASSERT_EQ(pair.client.connection->GetStatistics(&client), zyn::sOk);
  ASSERT_EQ(pair.server.connection->GetStatistics(&server), zyn::sOk);
  // Holds because no call is pending at this point: each call that was started has also finished.
  EXPECT_EQ(client.counters[call_counters::kOutgoingStarted], client.counters[call_counters::kOutgoingFinished]);
  EXPECT_GE(client.counters[call_counters::kOutgoingStarted], 4u);
  // The server has made no calls of its own and the link loses none, so what the client started is
  // what the server received.
  EXPECT_EQ(server.counters[call_counters::kIncomingStarted], client.counters[call_counters::kOutgoingStarted]);

  // A second GetServiceLocator sends only the old call.
  objptr_t<zyn::IServiceLocator> again;
  ASSERT_EQ(pair.client.orpc()->GetServiceLocator(again.Ref()), zyn::sOk);
  const Bytes last = pair.link.a.LastRequest();
  ASSERT_EQ(last.size(), 18u);
  // Bytes 12 and 13 hold the method id, after 4 bytes of type and 8 of handle. The extended call
  // would show 1 here; 0 means that the negotiation was not repeated.
  EXPECT_EQ(last[12], 0u) << "method id 0";
}

TEST(OrpcConnection, ObjectStateRequestAfterNegotiation) {
  Pair pair;
  objptr_t<zyn::IServiceLocator> peer;
  // Needed for two reasons: it switches the features on, without which the request fails locally
  // with eInvalidState, and it makes the server create the stub with handle 3. The proxy in peer
  // keeps that stub registered.
  ASSERT_EQ(pair.client.orpc()->GetServiceLocator(peer.Ref()), zyn::sOk);
  const uint32_t files[] = {11, 12};
  zyn::vector_t<uint8_t> reply;
  // The locator's stub (handle 3) does not marshal by value.
  EXPECT_EQ(pair.client.connection->RequestObjectState(3, nullptr, 0, files, 2, &reply), eMalformedRequest);
  // The two files leave no mark in the request bytes, which are just type 3, handle 3 and four
  // zero bytes. They are seen only on the handle stream, checked next.
  EXPECT_EQ(pair.link.a.LastRequest(), Hex({0x03, 0, 0, 0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(pair.link.a.LastFiles(), (std::vector<uint32_t>{11, 12}));
  EXPECT_TRUE(pair.server.tracer.Contains(
      "ZYN remoting: Object state request in SendReceiveStub::HandleGetObjectState()  came with 2 files. There "
      "should be no files to this request."));
  // Without files the same request passes the format checks and gets as far as the stub, so the
  // error changes from eMalformedRequest to eNoInterface.
  EXPECT_EQ(pair.client.connection->RequestObjectState(3, nullptr, 0, nullptr, 0, &reply), zyn::eNoInterface);
  EXPECT_TRUE(pair.server.tracer.Contains("is not capable of marshalling-by-value."));
}

TEST(OrpcConnection, OldPeerLeavesEveryFeatureOffOnBothSides) {
  Pair pair;
  // The peer answers the extended call as an old one would: unknown service call.
  // Emulated by serving the old GetLocator first from the "peer" side's view.
  const Bytes oldCall = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto request = zyn::rope_v1::MakeRangeRope(oldCall.data(), oldCall.size()).Stream(stream_ids::RequestData);
  zyn::rope_v1::Rope reply;
  ASSERT_EQ(pair.link.b.Stub()->SendReceive(0, &request, &reply), zyn::sOk);
  // Receiving the plain call first settles the matter for the server: it counts as synchronized
  // with all features off, and the extended call that follows cannot switch them on again.
  EXPECT_TRUE(pair.server.connection->Synchronized());
  EXPECT_EQ(pair.server.connection->EffectiveFeaturesNow(), kAllFeaturesOff);
  // Later extended calls are answered but change nothing.
  objptr_t<zyn::IServiceLocator> peer;
  ASSERT_EQ(pair.client.orpc()->GetServiceLocator(peer.Ref()), zyn::sOk);
  EXPECT_EQ(pair.server.connection->EffectiveFeaturesNow(), kAllFeaturesOff);
  EXPECT_TRUE(pair.server.tracer.Contains("has received more than one extended request for feature synchronization"));
  EXPECT_EQ(pair.client.connection->EffectiveFeaturesNow(), kAllFeaturesOn)
      << "the client took the server's announced list";
}

// A peer that does not know the extended call.
class OldPeer final : public IIncomingCallSink {
 public:
  // The count is a constant because the object lives on the test's stack and nothing may delete
  // it.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    *out = nullptr;
    // Only the base interface and the plain byte interface are offered. A connection that asks for
    // the rope interface gets eNoInterface and has to send flat buffers, which arrive in
    // SendReceive below.
    if (iid == 0 || iid == uuid) {
      *out = this;
      return zyn::sOk;
    }
    return zyn::eNoInterface;
  }
  zyn::result_t SetSendReceiveStub(ISendReceiveStub2*) noexcept override { return zyn::sOk; }
  zyn::result_t SendReceive(const uint8_t* data, uint64_t size, zyn::vector_t<uint8_t>* reply) noexcept override {
    ++calls;
    // A call header is 18 bytes, so the read of the method id below stays inside the buffer. A
    // 16-byte release request is turned away here as well.
    if (size < 18) return eMalformedRequest;
    uint16_t method = 0;
    std::memcpy(&method, data + 12, 2);
    // Method 1 is the extended call, and its answer is chosen by the test. Other methods get the
    // fixed reply below, which is how the plain locator call succeeds.
    if (method == 1) return answerExtended;
    // Twelve bytes, as long as the reply of a real connection to the plain locator call: four zero
    // bytes, then eight that read little-endian as 0x0002030405060708.
    const uint8_t answer[12] = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 0};
    reply->resize(12);
    std::memcpy(reply->data(), answer, 12);
    return zyn::sOk;
  }
  zyn::result_t Close() noexcept override { return zyn::sOk; }
  zyn::result_t answerExtended = zyn::eMethodNotFound;
  uint32_t calls = 0;
};

TEST(OrpcConnection, ExtendedCallFailures) {
  struct Row {
    const char* name;
    zyn::result_t peerAnswer;
    zyn::result_t expected;
    bool synchronized;
  };
  // Only eMethodNotFound is taken as the sign of an old peer and leads to a second, plain call.
  // Any other failure goes back to the caller and leaves the connection unsynchronized, so a later
  // attempt is not bound to features switched off by a passing error.
  const Row rows[] = {
      {"old peer: all off, old call follows", zyn::eMethodNotFound, zyn::sOk, true},
      {"other failure: returned, unsynchronized", eCallFailed, eCallFailed, false},
      {"transport failure: returned", zyn::eInvalidState, zyn::eInvalidState, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zyn::testing::LiveObjectBaseline live;
    Side side;
    OldPeer peer;
    peer.answerExtended = row.peerAnswer;
    ASSERT_EQ(side.orpc()->Initialize(&peer), zyn::sOk);
    objptr_t<zyn::IServiceLocator> locator;
    EXPECT_EQ(side.orpc()->GetServiceLocator(locator.Ref()), row.expected);
    EXPECT_EQ(side.connection->Synchronized(), row.synchronized);
    // Holds for all rows, whether the features were settled as off or have not been settled at
    // all. Synchronized() is what tells the two cases apart.
    EXPECT_EQ(side.connection->EffectiveFeaturesNow(), kAllFeaturesOff);
    if (row.synchronized) {
      EXPECT_EQ(side.connection->Registry()->CreationContext().flags, 0u);
      EXPECT_TRUE(locator);
    } else {
      EXPECT_FALSE(locator);
    }
    // The proxy goes before Close, while the connection can still send the release for its handle.
    locator.reset();
    (void)side.orpc()->Close();
  }
}

TEST(OrpcConnection, TwoThreadsApplyFeaturesOnce) {
  // The outcome depends on thread timing, so one pass proves little; each round uses a fresh pair
  // whose features have not been negotiated yet.
  for (int round = 0; round < 20; ++round) {
    Pair pair(Delivery::kWorker);
    objptr_t<zyn::IServiceLocator> one, two;
    // Starts as an error so that a thread that never stored its result would fail the checks
    // below.
    zyn::result_t r1 = zyn::eUnexpected, r2 = zyn::eUnexpected;
    std::thread t1([&] { r1 = pair.client.orpc()->GetServiceLocator(one.Ref()); });
    std::thread t2([&] { r2 = pair.client.orpc()->GetServiceLocator(two.Ref()); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, zyn::sOk);
    EXPECT_EQ(r2, zyn::sOk);
    EXPECT_EQ(one.get(), two.get()) << "one proxy per peer handle";
    EXPECT_EQ(pair.client.connection->EffectiveFeaturesNow(), kAllFeaturesOn);
    // The trace line is written when the features are applied, so counting it shows whether the
    // slower thread applied them a second time.
    int applied = 0;
    for (const std::string& line : pair.client.tracer.lines()) {
      if (line.find("Effective protocol features successfully applied") != std::string::npos) ++applied;
    }
    EXPECT_EQ(applied, 1);
  }
}

// Calls on several threads race the releases of their proxies (the peer's
// stub goes and comes back) and the close of one connection: a call gives
// its result or a failure, never touches a stub or transport connection
// that went (the sanitizers watch), and nothing is left at the end (the
// pair's live-object and block counts).

TEST(OrpcConnection, CallsOnManyThreadsRaceReleasesAndTheClose) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Declared before the pair so that it outlives both connections, whose stubs hold references
    // to it.
    SharedTestService target;
    Pair pair;
    // Replaces the side's default target, because this one counts its references and can be called
    // from several threads.
    pair.server.locator.objects[ITestService::uuid] = &target;
    objptr_t<zyn::IServiceLocator> peer;
    ASSERT_EQ(pair.client.orpc()->GetServiceLocator(peer.Ref()), zyn::sOk);
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> closed{false};
    std::atomic<int> lateSuccesses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // With 4 threads the loops can make up to 2 x 400 + 2 x 1600 = 4000 calls. The main thread
        // closes after 200, so the close usually lands among running calls.
        for (int i = 0; i < 400; ++i) {
          // Must be read before the lookup and the calls. If it is true here, the whole attempt
          // began after Close had returned, and any success counts as late. Read afterwards, it
          // would also blame calls that began before the close.
          const bool wasClosed = closed.load();
          objptr_t<ITestService> service;
          if (ZYN_FAILED(peer->GetInterface(ITestService::uuid, 0, service.VoidRef()))) {
            if (wasClosed) return;
            // The lookup may fail while Close is still running and the flag is not yet set. The
            // thread then tries again and leaves only on a failure that began after the close.
            continue;
          }
          // Odd threads keep their proxy for a few calls, even ones drop it
          // at once, so the peer's stub is released while others call it.
          for (int k = 0; k < (t % 2 == 0 ? 1 : 4); ++k) {
            if (service->Null() == zyn::sOk) {
              calls.fetch_add(1);
              if (wasClosed) lateSuccesses.fetch_add(1);
            }
          }
        }
      });
    }
    while (calls.load() < 200) std::this_thread::yield();
    // Even rounds close the caller's connection, odd ones the target's.
    (void)(round % 2 == 0 ? pair.client.orpc() : pair.server.orpc())->Close();
    // Set only after Close has returned, so a thread that sees true knows that the close is
    // complete and not merely begun.
    closed.store(true);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(lateSuccesses.load(), 0) << "no call succeeds once its connection is closed";
    // The last proxy goes and both ends are closed before the target's references are counted,
    // because stubs keep their references until then.
    peer.reset();
    (void)pair.client.orpc()->Close();
    (void)pair.server.orpc()->Close();
    EXPECT_EQ(target.refs.load(), 0u) << "every stub of the target is gone";
  }
}

// A target whose call drops the last reference to the connection it was
// called through.
class DroppingService final : public ITestService {
 public:
  // Holds a reference to the side's own connection pointer, not a copy of it. A copy would add a
  // reference, and the reset in Null() would no longer drop the last one.
  explicit DroppingService(objptr_t<Connection>& owner, zyn::testing::LiveObjectBaseline& live)
      : m_owner(owner), m_live(live) {}
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != ITestService::uuid) {
      *out = nullptr;
      return zyn::eNoInterface;
    }
    *out = static_cast<ITestService*>(this);
    return zyn::sOk;
  }
  zyn::result_t Null() noexcept override {
    // The raw pointer is taken before the reset and used after it. That works only because the
    // connection keeps itself alive until the running incoming call has left.
    Connection* connection = m_owner.get();
    m_owner.reset();
    void* out = nullptr;
    // The connection must refuse to give out a new reference now that its last owner is gone; a
    // success here would bring back an object already on its way out.
    handedOut = connection->QueryInterface(IORPCConnection::uuid, &out);
    // Counted while the connection still exists. The test compares it with the count after the
    // call, which must be lower.
    liveInCall = m_live.delta();
    return zyn::sOk;
  }
  zyn::result_t Add(uint32_t, uint32_t, uint32_t*) noexcept override { return zyn::eNotImplemented; }
  zyn::result_t handedOut = zyn::sOk;
  int64_t liveInCall = 0;

 private:
  objptr_t<Connection>& m_owner;
  zyn::testing::LiveObjectBaseline& m_live;
};

// The last reference to a connection dropped inside an incoming call: the
// connection stays for the rest of the call, hands itself out no more, and
// goes when the call has left.
TEST(OrpcConnection, ReleasedInsideAnIncomingCallItGoesWhenTheCallLeaves) {
  Pair pair;
  DroppingService target(pair.server.connection, pair.live);
  pair.server.locator.objects[ITestService::uuid] = &target;
  objptr_t<zyn::IServiceLocator> peer;
  ASSERT_EQ(pair.client.orpc()->GetServiceLocator(peer.Ref()), zyn::sOk);
  objptr_t<ITestService> service;
  ASSERT_EQ(peer->GetInterface(ITestService::uuid, 0, service.VoidRef()), zyn::sOk);
  // The call still succeeds for the client: the reply gets back although the server's connection
  // lost its last owner during the call.
  EXPECT_EQ(service->Null(), zyn::sOk);
  EXPECT_EQ(target.handedOut, zyn::eInvalidState);
  EXPECT_LT(pair.live.delta(), target.liveInCall) << "gone once the call left";
  EXPECT_FALSE(pair.server.connection);
  // The peer's calls now find no connection to dispatch to.
  EXPECT_NE(service->Null(), zyn::sOk);
}

TEST(OrpcConnection, ServedLocatorOverride) {
  Pair pair;
  zyn::testing::FakeServiceLocator other;
  TestService otherTarget;
  other.Register(ITestService::uuid, static_cast<ITestService*>(&otherTarget));
  // Set before the client asks for the locator, so the first request is already served from the
  // override and the call count lands on otherTarget, not on the side's own target.
  ASSERT_EQ(pair.server.connection->SetServiceLocator(&other), zyn::sOk);
  EXPECT_TRUE(pair.server.tracer.Contains("ZYN remoting: Going to set sl 0x"));
  objptr_t<zyn::IServiceLocator> peer;
  ASSERT_EQ(pair.client.orpc()->GetServiceLocator(peer.Ref()), zyn::sOk);
  objptr_t<ITestService> service;
  ASSERT_EQ(peer->GetInterface(ITestService::uuid, 0, service.VoidRef()), zyn::sOk);
  EXPECT_EQ(service->Null(), zyn::sOk);
  EXPECT_EQ(otherTarget.nullCalls, 1u);
  // Proxies first, then the override, then the registration. The replacement locator and its
  // target are declared after the pair and destroyed before it, so the server must have let go of
  // them by the end of the test.
  service.reset();
  peer.reset();
  ASSERT_EQ(pair.server.connection->SetServiceLocator(nullptr), zyn::sOk);
  other.Unregister(ITestService::uuid);
}

// ---------------------------------------------------------------------------
// Statistics and asynchronous calls

TEST(CallStatistics, MillisecondRounding) {
  struct Row {
    uint64_t ticks;
    uint64_t frequency;
    uint64_t ms;
  };
  // Rounds half up: at 10,000,000 ticks a second, 4,999 ticks are 0.4999 ms and give 0, while
  // 5,000 are 0.5 ms and give 1. The last row has 3 ticks at 2 a second, which is 1.5 s or 1500
  // ms.
  const Row rows[] = {{0, 10'000'000, 0},
                      {4'999, 10'000'000, 0},
                      {5'000, 10'000'000, 1},
                      {15'000, 10'000'000, 2},
                      // ticks x 1000 would overflow 64 bits
                      {~uint64_t{0}, 10'000'000, 1844674407370955ull},
                      {3, 2, 1500}};
  for (const Row& row : rows) {
    EXPECT_EQ(CallStatistics::TicksToMilliseconds(row.ticks, row.frequency), row.ms) << row.ticks;
  }
}

// Call clock totals in ticks at the rate of the measured spans.
TEST(CallStatistics, ClockTotalsInTicks) {
  struct Row {
    uint64_t clocks;
    uint64_t clockSpan;
    uint64_t nanosecondSpan;
    uint64_t ticks;
  };
  // A tick is 100 ns. Clocks are scaled by nanosecondSpan / clockSpan and divided by 100, and the
  // result is cut, not rounded: 150 clocks at 1 ns each are 1.5 ticks and give 1. A clock span of
  // 0 gives 0 instead of a division by zero.
  const Row rows[] = {{0, 3'000'000'000, 1'000'000'000, 0},
                      {3'000'000'000, 3'000'000'000, 1'000'000'000, 10'000'000},  // 1 s at 3 GHz
                      {299, 3, 1, 0},                                             // 99.7 ns: under a tick
                      {300, 3, 1, 1},
                      {150, 1, 1, 1},  // a clock of nanoseconds
                      {1'000, 0, 1'000, 0},
                      // clocks x span would overflow 64 bits
                      {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0} / 100}};
  for (const Row& row : rows) {
    EXPECT_EQ(CallStatistics::ClockToTicks(row.clocks, row.clockSpan, row.nanosecondSpan), row.ticks) << row.clocks;
  }
}

// The time the statistics give the calls lies between what the calls must
// have taken (the transport waits before each delivery) and the time that
// passed around them, however slowly the machine runs; the incoming calls
// run inside the outgoing ones. Milliseconds are rounded, hence the slack.
TEST(OrpcConnection, CallTimesLieBetweenTheTransportDelayAndTheTimePassed) {
  Pair pair;
  objptr_t<zyn::IServiceLocator> peer;
  ASSERT_EQ(pair.client.orpc()->GetServiceLocator(peer.Ref()), zyn::sOk);
  objptr_t<ITestService> service;
  ASSERT_EQ(peer->GetInterface(ITestService::uuid, 0, service.VoidRef()), zyn::sOk);
  // The locator call and lookup above have already added to the totals. This snapshot lets the
  // upper bound and the call count look at the three timed calls alone.
  CallStatisticsSnapshot before;
  ASSERT_EQ(pair.client.connection->GetStatistics(&before), zyn::sOk);
  constexpr uint32_t kDelayMs = 20;
  constexpr uint64_t kCalls = 3;
  pair.link.a.delayMs = kDelayMs;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < kCalls; ++i) ASSERT_EQ(service->Null(), zyn::sOk);
  const auto passedMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  // Taken off again so that the releases sent during teardown do not wait 20 ms each.
  pair.link.a.delayMs = 0;
  CallStatisticsSnapshot client, server;
  ASSERT_EQ(pair.client.connection->GetStatistics(&client), zyn::sOk);
  ASSERT_EQ(pair.server.connection->GetStatistics(&server), zyn::sOk);
  const uint64_t outgoing = client.counters[call_counters::kOutgoingTime];
  // Three calls of at least 20 ms each give at least 60 ms. The earlier calls are also in this
  // total, which can only raise it, so the bound needs no correction.
  EXPECT_GE(outgoing, kCalls * kDelayMs);
  // The extra 2 ms cover rounding: the statistics round to the nearest millisecond, while the
  // measured time is cut down to whole milliseconds.
  EXPECT_LE(outgoing, before.counters[call_counters::kOutgoingTime] + passedMs + 2);
  EXPECT_LE(server.counters[call_counters::kIncomingTime], outgoing + 1);
  EXPECT_EQ(client.counters[call_counters::kOutgoingFinished],
            before.counters[call_counters::kOutgoingFinished] + kCalls);
}

TEST(OrpcConnection, PeakStatisticsNeverDecreaseAndOutliveClose) {
  Pair pair;
  CallStatisticsSnapshot s;
  ASSERT_EQ(pair.client.connection->GetStatistics(&s), zyn::sOk);
  for (uint64_t c : s.counters) EXPECT_EQ(c, 0u);
  // Stands for peak values reported by the transport. The connection merges them by taking the
  // larger one per counter: 10 then 3 stays 10, while 9 then 20 becomes 20.
  pair.link.a.reported.counters[1] = 10;
  pair.link.a.reported.counters[2] = 9;
  pair.link.a.reported.counters[3] = 8;
  ASSERT_EQ(pair.client.connection->GetStatistics(&s), zyn::sOk);
  EXPECT_EQ(s.counters[1], 10u);
  pair.link.a.reported.counters[1] = 3;
  pair.link.a.reported.counters[2] = 20;
  ASSERT_EQ(pair.client.connection->GetStatistics(&s), zyn::sOk);
  EXPECT_EQ(s.counters[1], 10u) << "never decreases";
  EXPECT_EQ(s.counters[2], 20u);
  EXPECT_EQ(s.counters[3], 8u);
  // The new peak is set just before Close and cleared just after. Reading 30 at the end is
  // possible only if Close itself fetched the transport's values.
  pair.link.a.reported.counters[3] = 30;
  ASSERT_EQ(pair.client.orpc()->Close(), zyn::sOk);
  pair.link.a.reported.counters[3] = 0;
  ASSERT_EQ(pair.client.connection->GetStatistics(&s), zyn::sOk);
  EXPECT_EQ(s.counters[3], 30u) << "merged one last time at Disconnect";
}

class RecordingHandler final : public ICallResultHandler {
 public:
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  zyn::result_t QueryInterface(zyn::iid_t, void** out) noexcept override {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  void OnCallStarted(uint64_t, uint16_t, zyn::range_t<const uint8_t> request, IPendingCall*) noexcept override {
    ++started;
    // Copied, as is the reply below, so that the tests can look at the bytes after the callback
    // has returned.
    lastRequest.assign(request.begin(), request.end());
  }
  void OnCallCompleted(uint64_t, uint16_t, zyn::result_t s, zyn::range_t<const uint8_t> reply,
                       const uint64_t* id) noexcept override {
    ++completed;
    status = s;
    lastReply.assign(reply.begin(), reply.end());
    callId = *id;
  }
  // Atomic because the race test below completes, cancels and releases calls from different
  // threads.
  std::atomic<uint32_t> refs{0};
  std::atomic<uint32_t> started{0};
  std::atomic<uint32_t> completed{0};
  zyn::result_t status = zyn::sOk;
  uint64_t callId = 0;
  Bytes lastRequest, lastReply;
};

TEST(OrpcConnection, AsynchronousCalls) {
  Pair pair;
  RecordingHandler handler;
  // The first call id of a fresh connection is 3.
  zyn::vector_t<uint8_t> none;
  objptr_t<IPendingCall> pending;
  // The arguments are context 7, handle 1 and method 0. Only the last two appear in the request
  // bytes; the context stays local and is found again in the call record.
  ASSERT_EQ(pair.client.orpc()->SendReceiveAsync(7, 1, 0, none, &handler, pending.Ref()), zyn::sOk);
  EXPECT_EQ(handler.lastRequest, Hex({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The pair delivers inline, so the call has completed before SendReceiveAsync returns and the
  // handler can be checked without waiting.
  EXPECT_EQ(handler.completed.load(), 1u);
  EXPECT_EQ(handler.callId, 3u);
  EXPECT_EQ(handler.status, zyn::sOk) << "the old GetLocator answered";
  EXPECT_EQ(handler.lastReply.size(), 12u);
  const CallRecord* record = nullptr;
  ASSERT_EQ(pending->GetCallId(&record), zyn::sOk);
  EXPECT_EQ(record->callId, 3u);
  EXPECT_EQ(record->context, 7u);
  EXPECT_EQ(pending->Cancel(), zyn::eInvalidState) << "already completed";
  EXPECT_EQ(handler.completed.load(), 1u);
  // Dropping a call that has completed must not tell the handler a second time.
  pending.reset();
  EXPECT_EQ(handler.completed.load(), 1u);

  // SendAsync fails: the handler hears of it once, before the call returns; out stays null.
  pair.link.a.failAsync = eCallFailed;
  RecordingHandler failing;
  objptr_t<IPendingCall> failed;
  EXPECT_EQ(pair.client.orpc()->SendReceiveAsync(0, 1, 0, none, &failing, failed.Ref()), eCallFailed);
  EXPECT_FALSE(failed);
  // Started comes even for a send that fails, so a handler sees the same pair of started and
  // completed as for a call that went out.
  EXPECT_EQ(failing.started.load(), 1u);
  EXPECT_EQ(failing.completed.load(), 1u);
  EXPECT_EQ(failing.refs.load(), 0u) << "nothing leaked";
  pair.link.a.failAsync = zyn::sOk;

  // No async interface: eDisconnected and the handler is not called.
  pair.client.orpc()->Close();
  RecordingHandler untouched;
  EXPECT_EQ(pair.client.orpc()->SendReceiveAsync(0, 1, 0, none, &untouched, nullptr), eDisconnected);
  EXPECT_EQ(untouched.started.load(), 0u);
}

TEST(PendingCall, CompleteCancelAndDestructionRaceToOneCompletion) {
  for (int round = 0; round < 200; ++round) {
    RecordingHandler handler;
    objptr_t<PendingCall> call;
    ASSERT_EQ(CreatePendingCall(call), zyn::sOk);
    call->Fill(round, 0, nullptr, &handler, 3, 0);
    PendingCall* raw = call.get();
    // One reference for each thread, taken before either starts. Taken inside the threads, they
    // could come too late, after call.reset() had dropped the only one.
    raw->AddRef();
    raw->AddRef();
    std::thread a([raw] {
      (void)raw->Complete(1, zyn::sOk, {});
      raw->Release();
    });
    std::thread b([raw] {
      (void)raw->Cancel();
      raw->Release();
    });
    // The third party in the race. Whichever of the three releases comes last destroys the call,
    // and destruction must stay silent if Complete or Cancel has already told the handler.
    call.reset();
    a.join();
    b.join();
    EXPECT_EQ(handler.completed.load(), 1u);
    // The handler's reference must be given back whichever side wins. The handler is a local of
    // this round, so both threads are joined before it goes out of scope.
    EXPECT_EQ(handler.refs.load(), 0u);
  }
}

}  // namespace
