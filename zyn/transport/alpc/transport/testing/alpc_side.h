// zyn/transport/alpc/transport/testing/alpc_side.h
//
// `AlpcSide`: one end of an ALPC session for tests and the peer helper: a
// locator with a TestService, a thread manager and a common transport of the
// ALPC class (or another class the table knows) over them (no GoogleTest
// inside).
//
//   AlpcSide side(allocator, tracer);
//   if (side.created == 0 && side.transport->Start() == 0) session = side.ConnectTo(pid, instance, &r);
//
// One thread sets a side up and tears it down; calls through it from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/sync/handle.h"
#include "zyn/remoting/connection/testing/connection_pair.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/threads/interfaces.h"
#include "zyn/transport/session/common_transport.h"
#include "zyn/transport/session/testing/rope_stub.h"

namespace zyn::transport::alpc::testing {

struct AlpcSide {
  AlpcSide(IAllocator* allocator, ITracer* tracer, clsid_t transportClass = kAlpcTransportClassId);
  ~AlpcSide();
  AlpcSide(const AlpcSide&) = delete;
  AlpcSide& operator=(const AlpcSide&) = delete;

  CommonTransport& Common() { return *static_cast<CommonTransport*>(transport.get()); }
  uint64_t InstanceId() { return Common().GetInstanceId(); }
  // A connected session to the transport `instanceId` of process `pid`; the
  // connect's result in *result.
  objptr_t<ISession> ConnectTo(uint64_t pid, uint64_t instanceId, result_t* result);

  TransportSettings settings;
  remoting::testing::ConnectionSide side;
  objptr_t<IThreadManager> manager;
  objptr_t<IThreadPoolFactory> poolFactory;
  objptr_t<ICommonTransport> transport;
  objptr_t<IChannelTransport> channel;  // the channel under `transport`
  result_t created = eUnexpected;
};

// A TestService whose Add calls back: Add(a, b) with b > 0 asks the peer of
// `back` for Add(a + 1, b - 1) and answers that plus one; with b == 0 it
// answers a. a == kExitMarker ends the process at once (a peer killed in
// the middle of a call). Each call's thread id is recorded.
class NestingService final : public remoting::testing::ITestService {
 public:
  static constexpr uint32_t kExitMarker = 0xDEAD;
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  result_t Null() noexcept override { return sOk; }
  result_t Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept override;

  std::atomic<ISession*> back{nullptr};  // borrowed
  std::mutex lock;
  std::vector<uint64_t> threads;  // under lock
};

// The base of the stubs below: rope requests only.
using transport::testing::RopeStub;

// A connection stub that answers every request with its stream 1 followed
// by the bytes each of its handles' files holds (up to 64 from the start).
class EchoStub final : public RopeStub {
 public:
  result_t SendReceive(uint64_t, const uint8_t* data, uint32_t size, vector_t<uint8_t>* reply) noexcept override;
  result_t SendReceive(uint64_t, const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept override;
};

// A connection stub that answers every request with `size` bytes in stream
// 1 (a read of that size).
class FixedReplyStub final : public RopeStub {
 public:
  explicit FixedReplyStub(size_t size);
  result_t SendReceive(uint64_t, const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept override;

 private:
  std::vector<uint8_t> m_reply;
};

// Makes `stub` the receiving object of `session`'s requests (the session
// takes its own reference).
result_t InstallStub(ISession* session, remoting::ISendReceiveStub2* stub);
// Makes a new EchoStub the receiving object of `session`'s requests.
result_t InstallEchoStub(ISession* session);
// A file handle (memory file) holding `text`; the caller closes it.
win::HANDLE MemoryFileWith(const std::string& text);

// The sum a TestService of the peer of `session` gives for Add(a, b), or
// the failure of any step.
result_t AddThrough(ISession* session, uint32_t a, uint32_t b, uint32_t* sum);

}  // namespace zyn::transport::alpc::testing
