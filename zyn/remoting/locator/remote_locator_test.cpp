// zyn/remoting/locator/remote_locator_test.cpp
#include "zyn/remoting/locator/remote_locator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/allocators.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/remoting/testing/remoting_fakes.h"

namespace {

using namespace zyn::remoting;
using namespace zyn::remoting::testing;
using zyn::objptr_t;
using Bytes = std::vector<uint8_t>;

// A connection whose answers the test writes: records each buffer call and
// release, answers IStubRegistry3 with the harness's mock registry.
class ScriptedConnection final : public IORPCConnection {
 public:
  // The registry is kept by reference and must outlive the connection.
  explicit ScriptedConnection(MockStubRegistry& registry) : m_registry(registry) {}
  // References are not counted: the connection is a plain member of the fixture, which decides its
  // lifetime.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  // With offerRegistry off, a query for IStubRegistry3 falls through to eNoInterface, which drives
  // the proxy into its branch for a missing registry.
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    *out = nullptr;
    if (iid == IStubRegistry3::uuid && offerRegistry) return m_registry.QueryInterface(iid, out);
    if (iid == IORPCConnection::uuid) {
      *out = static_cast<IORPCConnection*>(this);
      return zyn::sOk;
    }
    return zyn::eNoInterface;
  }
  // The proxy's GetInterface uses QueryInterface, SendReceiveBuffer and ReleaseRemoteHandle; calls
  // it has no need for answer eNotImplemented.
  zyn::result_t Initialize(IIncomingCallSink*) noexcept override { return zyn::eNotImplemented; }
  zyn::result_t GetServiceLocator(zyn::IServiceLocator**) noexcept override { return zyn::eNotImplemented; }
  // Records the call before looking at `failure`, so a failed send can still be inspected. The
  // request is copied because the proxy builds it in a local buffer.
  zyn::result_t SendReceiveBuffer(uint64_t handle, uint16_t methodId, uint32_t size, const uint8_t* data,
                                  zyn::vector_t<uint8_t>* reply) noexcept override {
    lastHandle = handle;
    lastMethod = methodId;
    lastRequest.assign(data, data + size);
    if (failure != zyn::sOk) return failure;
    reply->resize(answer.size());
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!answer.empty()) std::memcpy(reply->data(), answer.data(), answer.size());
    return zyn::sOk;
  }
  // Keeps each release as a {handle, count} pair in call order, so tests can check that it
  // happened once and with count 1.
  zyn::result_t ReleaseRemoteHandle(uint64_t handle, uint32_t count) noexcept override {
    releases.emplace_back(handle, count);
    return zyn::sOk;
  }
  zyn::result_t Close() noexcept override { return zyn::sOk; }
  zyn::result_t SendReceiveAsync(uint64_t, uint64_t, uint16_t, const zyn::vector_t<uint8_t>&, ICallResultHandler*,
                                 IPendingCall**) noexcept override {
    return zyn::eNotImplemented;
  }

  // The raw reply: bytes 0-3 are the result and bytes 4-11 the handle, both little-endian. Tests
  // may make it shorter to get a malformed reply.
  Bytes answer;
  // Any value other than sOk is returned by SendReceiveBuffer in place of the answer.
  zyn::result_t failure = zyn::sOk;
  bool offerRegistry = true;
  uint64_t lastHandle = 0;
  uint16_t lastMethod = 0;
  Bytes lastRequest;
  std::vector<std::pair<uint64_t, uint32_t>> releases;

 private:
  MockStubRegistry& m_registry;
};

// The client side: a locator proxy whose connection is scripted by the test. Member order matters,
// since the harness takes the addresses of the allocator and tracer, and the connection takes the
// harness's registry. The proxy is declared last and so is destroyed first, while all it may use
// still exists.
struct ClientFixture {
  ClientFixture() : connection(harness.registry) {
    context = harness.Context();
    // Replaces the harness's own connection, so that proxies made from this context send through
    // the scripted one.
    context.connection = &connection;
    // ITestService is the one interface given a proxy creator here; a request for another id fails
    // in CreateProxy. The lambda captures the fixture, which therefore must stay where it was
    // built.
    harness.registry.SetProxyCreator(ITestService::uuid, [this](uint64_t handle, void** out) {
      return CreateProxyObject<TestServiceProxy>(context, handle, ITestService::uuid, out);
    });
    // 0x55 is the handle of the remote locator itself; the proxy must address its requests to it.
    EXPECT_EQ(CreateProxyObject<RemoteServiceLocatorProxy>(context, 0x55, zyn::IServiceLocator::uuid, proxy.VoidRef()),
              zyn::sOk);
  }
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  RemotingHarness harness{&allocator, &tracer};
  ScriptedConnection connection;
  ProxyCreationContext context;
  objptr_t<zyn::IServiceLocator> proxy;
};

TEST(RemoteServiceLocator, ClientExchangeBytes) {
  ClientFixture f;
  // Result 0, then the handle bytes 08 07 06 05 04 03 02 01, which read little-endian as
  // 0x0102030405060708. Eight different bytes would expose a wrong order or a cut to 32 bits.
  f.connection.answer = {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  objptr_t<ITestService> service;
  // The peer reports success, but this id has no proxy creator, so the call ends as eBadCallData.
  EXPECT_EQ(f.proxy->GetInterface(0x68E33FCAu, 0, service.VoidRef()), eBadCallData);
  // The id 0x68E33FCA goes out low byte first, followed by instance 0.
  EXPECT_EQ(f.connection.lastRequest, (Bytes{0xCA, 0x3F, 0xE3, 0x68, 0, 0, 0, 0}));
  EXPECT_EQ(f.connection.lastMethod, kMethodRemoteGetInterface);
  EXPECT_EQ(f.connection.lastHandle, 0x55u);
  ASSERT_EQ(f.harness.registry.proxiesMade.size(), 0u) << "0x68E33FCA has no proxy creator";
  EXPECT_FALSE(service);
  ASSERT_EQ(f.connection.releases.size(), 1u) << "a handle that did not become a proxy is released";
  EXPECT_EQ(f.connection.releases[0], (std::pair<uint64_t, uint32_t>{0x0102030405060708ull, 1}));
  EXPECT_TRUE(f.tracer.Contains(
      "ZYN remoting: GetInterface method of a remote service locator cannot create a proxy object for the requested "
      "interface. iid:68e33fca, res = "));
  // The trace prints the handle in decimal: 0x0102030405060708 is 72623859790382856.
  EXPECT_TRUE(f.tracer.Contains(", handle = 72623859790382856"));
}

TEST(RemoteServiceLocator, ClientAnswers) {
  struct Row {
    const char* name;
    Bytes answer;
    zyn::result_t sendFailure;
    zyn::result_t expected;
    bool proxy;
    size_t releases;
    const char* trace;
  };
  // The bytes 01 00 00 80 of the remote failure read as 0x80000001, the value of eNoInterface,
  // which is passed on unchanged. The 11-byte reply is one byte short of the prefix; its handle is
  // not decoded, so no release is expected.
  const Row rows[] = {
      {"proxy made", {0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}, zyn::sOk, zyn::sOk, true, 0, nullptr},
      {"11 bytes",
       {0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0},
       zyn::sOk,
       eBadCallData,
       false,
       0,
       "ZYN remoting: GetInterface reply is too short. Received 11 bytes of 12expected."},
      {"remote failure", {0x01, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, zyn::sOk, zyn::eNoInterface, false, 0, nullptr},
      {"success without a handle", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, zyn::sOk, eBadCallData, false, 0, nullptr},
      {"send fails in facility 2", {}, eDisconnected, eDisconnected, false, 0, nullptr},
      {"send fails elsewhere", {}, zyn::eInvalidState, eCallFailed, false, 0, nullptr},
      // The facility is bits 16-30: 0x4802 is not the remoting facility.
      {"send fails in facility 0x4802", {}, static_cast<zyn::result_t>(0xC8020005u), eCallFailed, false, 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row keeps recorded releases and trace lines from adding up across
    // rows.
    ClientFixture f;
    f.connection.answer = row.answer;
    f.connection.failure = row.sendFailure;
    // Starts as a non-null marker, so a null afterwards proves that GetInterface cleared it on
    // failure.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(f.proxy->GetInterface(ITestService::uuid, 0, &out), row.expected);
    EXPECT_EQ(out != nullptr, row.proxy);
    // A raw pointer does not release itself; the reference that came with the proxy has to be
    // given back by hand.
    if (out != nullptr) static_cast<ITestService*>(out)->Release();
    EXPECT_EQ(f.connection.releases.size(), row.releases);
    if (row.trace != nullptr) {
      EXPECT_TRUE(f.tracer.Contains(row.trace));
    }
  }
}

// Every reply {result, handle}: only {0, handle} gives an object; a failure
// is passed on; every other success would be a success code with a null
// pointer and is eBadCallData. A handle that does not become a proxy is
// released on the peer once.
TEST(RemoteServiceLocator, ClientRepliesResultByHandle) {
  struct Row {
    int32_t result;
    uint64_t handle;
    zyn::result_t expected;
  };
  // 1 and 0x7FFFFFFF are the smallest and largest positive results, so the range of successes
  // other than 0 is tested at both ends, with and without a handle. Negative results come back as
  // sent, whether or not a handle is there.
  const Row rows[] = {
      {0, 9, zyn::sOk},
      {0, 0, eBadCallData},
      {1, 0, eBadCallData},
      {1, 7, eBadCallData},
      {0x7FFFFFFF, 0, eBadCallData},
      {0x7FFFFFFF, 7, eBadCallData},
      {static_cast<int32_t>(zyn::eNoInterface), 0, zyn::eNoInterface},
      {static_cast<int32_t>(zyn::eNoInterface), 7, zyn::eNoInterface},
      {static_cast<int32_t>(eDisconnected), 0, eDisconnected},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << "{" << row.result << ", " << row.handle << "}");
    ClientFixture f;
    // The fields are copied in the host's byte order, which equals the wire order on a
    // little-endian machine.
    f.connection.answer.resize(12);
    std::memcpy(f.connection.answer.data(), &row.result, 4);
    std::memcpy(f.connection.answer.data() + 4, &row.handle, 8);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(f.proxy->GetInterface(ITestService::uuid, 0, &out), row.expected);
    const bool object = row.expected == zyn::sOk;
    EXPECT_EQ(out != nullptr, object);
    if (out != nullptr) static_cast<ITestService*>(out)->Release();
    // A proxy may be tried for {0, handle} only; the other rows must not reach the registry's
    // creator at all.
    EXPECT_EQ(f.harness.registry.proxiesMade.size(), object ? 1u : 0u);
    // {1, 7} and {eNoInterface, 7} each expect one release. {0, 9} expects none because the proxy
    // took the handle, and the rows with handle 0 have nothing to release.
    const size_t released = !object && row.handle != 0 ? 1 : 0;
    ASSERT_EQ(f.connection.releases.size(), released);
    if (released != 0) {
      EXPECT_EQ(f.connection.releases[0], (std::pair<uint64_t, uint32_t>{row.handle, 1}));
    }
  }
}

TEST(RemoteServiceLocator, ClientWithoutRegistryReleasesTheHandle) {
  ClientFixture f;
  // The reply itself is good, {0, 9}, so the missing registry is the sole reason for the failure
  // and for the release of handle 9.
  f.connection.offerRegistry = false;
  f.connection.answer = {0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0};
  objptr_t<ITestService> service;
  EXPECT_EQ(f.proxy->GetInterface(ITestService::uuid, 0, service.VoidRef()), eBadCallData);
  ASSERT_EQ(f.connection.releases.size(), 1u);
  EXPECT_EQ(f.connection.releases[0].first, 9u);
}

// The server side: a stub over a locator that answers ITestService.
struct ServerFixture {
  // Registers the service with the fake locator, tells the mock registry how to export it, and
  // puts the locator stub under test on top. `ropes` is a second interface of that same stub, the
  // one with the rope form of Dispatch.
  ServerFixture() {
    target.Register(ITestService::uuid, static_cast<ITestService*>(&service));
    // Runs when Dispatch calls CreateStub for an ITestService answer; without it the registry
    // would have no way to wrap the service.
    harness.registry.SetStubCreator(ITestService::uuid, [this](zyn::IObject* object, IStub** out) {
      objptr_t<ITestService> s;
      (void)object->QueryInterface(ITestService::uuid, s.VoidRef());
      return CreateStubObject<TestServiceStub>(harness.Context(), s.get(), out);
    });
    EXPECT_EQ(CreateStubObject<RemoteServiceLocatorStub>(harness.Context(), &target, stub.Ref()), zyn::sOk);
    EXPECT_EQ(stub->QueryInterface(IRopeStub::uuid, ropes.VoidRef()), zyn::sOk);
  }
  // Both pointers refer to the one stub, so both are reset before the locator entry is withdrawn;
  // the stub is then gone before its target changes.
  ~ServerFixture() {
    ropes.reset();
    stub.reset();
    target.Unregister(ITestService::uuid);
  }
  // Runs one GetInterface request through the stub and flattens the reply to bytes. The return
  // value is Dispatch's own result, while the result of the lookup is in the first four reply
  // bytes. When Dispatch fails before writing, *reply ends up empty.
  zyn::result_t Call(const Bytes& request, Bytes* reply) {
    // The node refers to the caller's bytes without owning them, so `request` must live until
    // Dispatch returns.
    const auto node = zyn::rope_v1::MakeRangeRope(request.data(), request.size()).Stream(stream_ids::RequestData);
    zyn::rope_v1::Rope out;
    // Dispatch finds IStubRegistry3 by querying this context, which is built around the harness's
    // connection.
    CallContext context(static_cast<IORPCConnection*>(&harness.connection), nullptr);
    const zyn::result_t r = ropes->Dispatch(kMethodRemoteGetInterface, &node, &out, &context);
    zyn::vector_t<uint8_t> bytes;
    (void)zyn::rope_v1::ReadStreamToVector(out.View(), stream_ids::RequestData, &bytes);
    reply->assign(bytes.begin(), bytes.end());
    return r;
  }
  // Declared before the harness, which is given their addresses, and therefore destroyed after it.
  zyn::testing::CountingAllocator allocator;
  zyn::testing::CapturingTracer tracer;
  RemotingHarness harness{&allocator, &tracer};
  TestService service;
  zyn::testing::FakeServiceLocator target;
  objptr_t<IStub> stub;
  objptr_t<IRopeStub> ropes;
};

TEST(RemoteServiceLocator, ServerExportsTheAnswer) {
  ServerFixture f;
  Bytes reply;
  const Bytes request = {0x1E, 0xAB, 0x57, 0x5E, 0, 0, 0, 0};  // ITestService, instance 0
  ASSERT_EQ(f.Call(request, &reply), zyn::sOk);
  // Bytes 0-3 are result 0, and bytes 4-11 hold handle 10.
  EXPECT_EQ(reply, (Bytes{0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0})) << "the mock registry's first handle";
  EXPECT_EQ(f.harness.registry.createStubCalls, 1u);
}

// A locator whose GetInterface answers a scripted {result, object}.
class ScriptedLocator final : public zyn::ObjectImpl<zyn::IServiceLocator> {
 public:
  // Starts with one reference, which the test takes over through attach.
  ScriptedLocator() : ObjectImpl(1) {}
  // Adds a reference for the caller whatever `result` says, so that an object can arrive together
  // with a failure and the stub has to release it.
  zyn::result_t GetInterface(zyn::iid_t, uint32_t, void** out) noexcept override {
    *out = nullptr;
    if (object != nullptr) {
      object->AddRef();
      *out = static_cast<ITestService*>(object);
    }
    return result;
  }
  zyn::result_t result = zyn::sOk;
  // Borrowed, not counted: the service must outlive the locator, and setting this field leaves its
  // reference count unchanged.
  TestService* object = nullptr;
};

// The server sends an object (a handle) only with a result of 0; with any
// other result the object the target handed over is released and the handle
// is 0.
TEST(RemoteServiceLocator, ServerRepliesResultByObject) {
  struct Row {
    zyn::result_t result;
    bool object;
    uint64_t handle;
  };
  // sFalse and 0x7FFFFFFF are successes other than 0: they travel back as they are, but an object
  // that came with them is not exported. Only {sOk, object} yields a handle, 10.
  const Row rows[] = {
      {zyn::sOk, true, 10},  {zyn::sOk, false, 0},         {zyn::sFalse, true, 0},        {zyn::sFalse, false, 0},
      {0x7FFFFFFF, true, 0}, {zyn::eNoInterface, true, 0}, {zyn::eNoInterface, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.result << (row.object ? " with" : " without") << " object");
    zyn::testing::CountingAllocator allocator;
    zyn::testing::CapturingTracer tracer;
    RemotingHarness harness{&allocator, &tracer};
    harness.registry.SetStubCreator(ITestService::uuid, [&](zyn::IObject* object, IStub** out) {
      objptr_t<ITestService> s;
      (void)object->QueryInterface(ITestService::uuid, s.VoidRef());
      return CreateStubObject<TestServiceStub>(harness.Context(), s.get(), out);
    });
    TestService service;
    objptr_t<ScriptedLocator> target;
    // attach takes over the reference the constructor set; adding another one would keep the
    // locator alive after the test.
    target.attach(new ScriptedLocator);
    target->result = row.result;
    target->object = row.object ? &service : nullptr;
    // The count before the dispatch. The locator's plain pointer adds nothing to it, so a later
    // difference comes from the call.
    const uint32_t held = service.refs;
    {
      objptr_t<IStub> stub;
      ASSERT_EQ(CreateStubObject<RemoteServiceLocatorStub>(harness.Context(), target.get(), stub.Ref()), zyn::sOk);
      objptr_t<IRopeStub> ropes;
      ASSERT_EQ(stub->QueryInterface(IRopeStub::uuid, ropes.VoidRef()), zyn::sOk);
      const Bytes request = {0x1E, 0xAB, 0x57, 0x5E, 0, 0, 0, 0};
      const auto node = zyn::rope_v1::MakeRangeRope(request.data(), request.size()).Stream(stream_ids::RequestData);
      zyn::rope_v1::Rope out;
      CallContext context(static_cast<IORPCConnection*>(&harness.connection), nullptr);
      // Expected for each row, failures included: the locator's result is carried in the reply,
      // not returned by Dispatch.
      ASSERT_EQ(ropes->Dispatch(kMethodRemoteGetInterface, &node, &out, &context), zyn::sOk);
      zyn::vector_t<uint8_t> reply;
      ASSERT_EQ(zyn::rope_v1::ReadStreamToVector(out.View(), stream_ids::RequestData, &reply), zyn::sOk);
      ASSERT_EQ(reply.size(), 12u);
      int32_t result = 0;
      uint64_t handle = 0;
      // Splits the 12 bytes into the result at offset 0 and the handle at offset 4; memcpy is used
      // because offset 4 need not be aligned for a 64-bit read.
      std::memcpy(&result, reply.data(), 4);
      std::memcpy(&handle, reply.data() + 4, 8);
      EXPECT_EQ(result, row.result);
      EXPECT_EQ(handle, row.handle);
      // The registry must not even be asked when there is nothing to export.
      EXPECT_EQ(harness.registry.createStubCalls, row.handle != 0 ? 1u : 0u);
      // Checked while the stub is still alive, so the release must have come from Dispatch itself.
      // The row with a handle is left out, as an exported service may still be referenced by its
      // stub.
      if (row.handle == 0) {
        EXPECT_EQ(service.refs, held) << "what the target handed over is released";
      }
    }
  }
}

TEST(RemoteServiceLocator, ServerRefusals) {
  struct Row {
    const char* name;
    Bytes request;
    zyn::result_t expected;
    const char* trace;
  };
  // One byte too few and one too many around the required 8, so a check for a minimum length alone
  // would fail the second row.
  const Row rows[] = {
      {"7 bytes",
       {0x1E, 0xAB, 0x57, 0x5E, 0, 0, 0},
       eBadCallData,
       "ZYN remoting: GetInterface request length is incorrect. Received 7 bytes of 8expected."},
      {"9 bytes",
       {0x1E, 0xAB, 0x57, 0x5E, 0, 0, 0, 0, 0},
       eBadCallData,
       "ZYN remoting: GetInterface request length is incorrect. Received 9 bytes of 8expected."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerFixture f;
    Bytes reply;
    EXPECT_EQ(f.Call(row.request, &reply), row.expected);
    // A refused request must leave no reply bytes behind, not even a prefix with an error in it.
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(f.tracer.Contains(row.trace));
  }
  // A failed lookup travels as the reply's result; nothing is exported.
  ServerFixture f;
  Bytes reply;
  // The bytes read as id 0x12345678, under which the fixture registered nothing, so the lookup
  // fails while the dispatch succeeds.
  ASSERT_EQ(f.Call({0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0}, &reply), zyn::sOk);
  ASSERT_EQ(reply.size(), 12u);
  int32_t result = 0;
  std::memcpy(&result, reply.data(), 4);
  EXPECT_LT(result, 0);
  EXPECT_EQ(f.harness.registry.createStubCalls, 0u);
  // A failed registration is returned, no reply is written.
  f.harness.registry.failCreateStub = zyn::eOutOfMemory;
  const uint32_t held = f.service.refs;  // the locator's own reference
  reply.clear();
  // The registry's error comes back as Dispatch's own result, unlike the failed lookup above,
  // which came back inside a reply.
  EXPECT_EQ(f.Call({0x1E, 0xAB, 0x57, 0x5E, 0, 0, 0, 0}, &reply), zyn::eOutOfMemory);
  EXPECT_TRUE(reply.empty());
  EXPECT_TRUE(f.tracer.Contains("Failed to register stub, res = "));
  // The request bytes 1E AB 57 5E are the id 0x5E57AB1E, traced in lower-case digits with the
  // highest first.
  EXPECT_TRUE(f.tracer.Contains(", iid:5e57ab1e"));
  EXPECT_EQ(f.service.refs, held) << "the object is released on every road";
}

}  // namespace
