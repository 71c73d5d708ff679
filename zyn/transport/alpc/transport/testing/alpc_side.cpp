/*
 * Sets up one end of a session for tests, from thread manager to connected transport, and supplies
 * the objects that answer calls arriving there. Calls go out through AddThrough, which reaches the
 * peer's service; NestingService::Add uses it to call back, so one request can bounce between two
 * sides. InstallStub swaps the test service for a stub that works on raw request bytes instead.
 */
#include "zyn/transport/alpc/transport/testing/alpc_side.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/win/broker/broker.h"
#include "platform/win/sync/handle.h"
#include "zyn/modules/remoting/module.h"
#include "zyn/remoting/testing/remoting_fakes.h"
#include "zyn/threads/thread_manager.h"
#include "zyn/transport/alpc/transport/alpc_transport.h"

namespace zyn::transport::alpc::testing {

// The first step that fails leaves its result in created and ends the setup, so later members stay
// empty and the destructor has to test them.
AlpcSide::AlpcSide(IAllocator* allocator, ITracer* tracer, clsid_t transportClass) : side(allocator, tracer) {
  RegisterAlpcTransport();
  if ((created = CreateObject(&ThreadManager::GetFactory, &side.locator, kThreadManagerClassId, manager)) != sOk) {
    return;
  }
  objptr_t<IThreadManagerConstruct> construct;
  if ((created = manager->QueryInterface(IThreadManagerConstruct::uuid, construct.VoidRef())) != sOk) return;
  const ThreadManagerSettings threads{16, 0xFFFFFFFF};
  if ((created = construct->Construct(&threads)) != sOk) return;
  if ((created = manager->QueryInterface(IThreadPoolFactory::uuid, poolFactory.VoidRef())) != sOk) return;
  side.locator.objects[IThreadPoolFactory::uuid] = poolFactory.get();
  side.locator.objects[IThreadManager::uuid] = manager.get();
  created = CreateTransport(&side.locator, transportClass, &settings, &zynGetObjectFactory_Remoting, transport.Ref());
  if (created != sOk) return;
  // A failed lookup leaves channel empty while created stays sOk.
  objptr_t<IObject> found;
  if (ZYN_SUCCEEDED(GlobalCatalog::GetGlobalCatalog().FindTransport(InstanceId(), found))) {
    (void)found->QueryInterface(IChannelTransport::uuid, channel.VoidRef());
  }
}

// Teardown runs from the transport down to the thread manager, which is stopped last because port
// workers may still be releasing sessions until then.
AlpcSide::~AlpcSide() {
  if (transport) (void)transport->Stop();
  transport.reset();
  // A session closed by its peer may still be released on a port worker;
  // it holds the channel, and both hold this side's locator: the channel
  // goes here, on this thread, once this is the last reference to it.
  if (channel) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // AddRef serves as a probe: 2 means this member plus the probe itself, while 3 means one other
    // holder, so the probe is dropped and retried a millisecond later. Both ways out of the loop
    // leave one probe reference, which the Release below gives back.
    while (channel->AddRef() > 2 && std::chrono::steady_clock::now() < deadline) {
      channel->Release();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    channel->Release();
    channel.reset();
  }
  side.locator.objects.erase(IThreadPoolFactory::uuid);
  side.locator.objects.erase(IThreadManager::uuid);
  poolFactory.reset();
  if (manager) {
    objptr_t<IStoppable> stop;
    if (ZYN_SUCCEEDED(manager->QueryInterface(IStoppable::uuid, stop.VoidRef()))) (void)stop->Stop();
  }
}

objptr_t<ISession> AlpcSide::ConnectTo(uint64_t pid, uint64_t instanceId, result_t* result) {
  const NamingServiceEndpoint endpoint{pid, instanceId};
  const TypedEndpoint typed{&endpoint, kNamingServiceEndpointSerid, 0};
  objptr_t<ISession> session;
  const result_t r = transport->Connect(&typed, session.Ref());
  if (result != nullptr) *result = r;
  return session;
}

result_t NestingService::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (iid != 0 && iid != remoting::testing::ITestService::uuid) return eNoInterface;
  *out = static_cast<remoting::testing::ITestService*>(this);
  return sOk;
}

// The result is a + 2b: Add(0, 4) descends to Add(4, 0), which answers 4, and the four levels
// above add one each, giving 8. Without a session in back, a call with b > 0 fails with
// eInvalidArgument.
result_t NestingService::Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept {
  if (a == kExitMarker) ::_exit(3);
  {
    // The lock must be free before the nested call, since that call can re-enter Add on this same
    // thread.
    std::lock_guard<std::mutex> guard(lock);
    threads.push_back(static_cast<uint64_t>(::syscall(SYS_gettid)));
  }
  if (sum == nullptr) return eInvalidArgument;
  if (b == 0) {
    *sum = a;
    return sOk;
  }
  uint32_t inner = 0;
  if (result_t r = AddThrough(back.load(), a + 1, b - 1, &inner); ZYN_FAILED(r)) return r;
  *sum = inner + 1;
  return sOk;
}

result_t EchoStub::SendReceive(uint64_t, const uint8_t* data, uint32_t size, vector_t<uint8_t>* reply) noexcept {
  reply->clear();
  for (uint32_t i = 0; i < size; ++i) reply->push_back(data[i]);
  return sOk;
}

result_t EchoStub::SendReceive(uint64_t, const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept {
  vector_t<uint8_t> bytes;
  if (result_t r = rope_v1::ReadStreamToVector(*request, 1, &bytes); ZYN_FAILED(r)) return r;
  vector_t<uint8_t> handles;
  if (result_t r = rope_v1::ReadStreamToVector(*request, remoting::stream_ids::Handles, &handles); ZYN_FAILED(r)) {
    return r;
  }
  // Handles arrive as packed 4-byte values; a shorter tail is ignored.
  for (size_t i = 0; i + 4 <= handles.size(); i += 4) {
    uint32_t value = 0;
    std::memcpy(&value, handles.data() + i, 4);
    char buffer[64];
    // Reading from offset 0 matters because MemoryFileWith leaves the file position behind its
    // text. A failed read gives -1 and adds nothing.
    const ssize_t n = ::pread(win::DescriptorOfHandle(reinterpret_cast<win::HANDLE>(static_cast<uintptr_t>(value))),
                              buffer, sizeof buffer, 0);
    for (ssize_t k = 0; k < n; ++k) bytes.push_back(static_cast<uint8_t>(buffer[k]));
  }
  return reply->AddNodeWithData(std::move(bytes), 1);
}

FixedReplyStub::FixedReplyStub(size_t size) : m_reply(size) {
  // The pattern wraps at 256, so byte 65535 is 249, and a reader can check any position by its
  // index.
  for (size_t i = 0; i < size; ++i) m_reply[i] = static_cast<uint8_t>(i * 7);
}

result_t FixedReplyStub::SendReceive(uint64_t, const rope_v1::RopeNode*, rope_v1::Rope* reply) noexcept {
  return reply->AddNodeWithData(make_range(static_cast<const uint8_t*>(m_reply.data()), m_reply.size()), 1);
}

result_t InstallStub(ISession* session, remoting::ISendReceiveStub2* stub) {
  if (session == nullptr || stub == nullptr) return eInvalidArgument;
  objptr_t<remoting::IIncomingCallSink> sink;
  if (result_t r = session->QueryInterface(remoting::IIncomingCallSink::uuid, sink.VoidRef()); ZYN_FAILED(r)) return r;
  return sink->SetSendReceiveStub(stub);
}

result_t InstallEchoStub(ISession* session) {
  objptr_t<EchoStub> echo;
  echo.reset(new EchoStub);
  // The local reference ends on return; the session's own keeps the stub alive.
  return InstallStub(session, echo.get());
}

win::HANDLE MemoryFileWith(const std::string& text) {
  const int fd = ::memfd_create("alpc-handles", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // A short write counts as failure too, so a returned handle holds the whole text.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return nullptr;
  }
  return win::HandleFromDescriptor(fd, 0x120089);
}

// The remote service is looked up afresh on every call, so a lost session may already fail before
// Add is sent.
result_t AddThrough(ISession* session, uint32_t a, uint32_t b, uint32_t* sum) {
  if (session == nullptr || sum == nullptr) return eInvalidArgument;
  objptr_t<IServiceLocator> remote;
  if (result_t r = session->GetRemoteServiceLocator(remote.Ref()); ZYN_FAILED(r)) return r;
  objptr_t<remoting::testing::ITestService> service;
  if (result_t r = remote->GetInterface(remoting::testing::ITestService::uuid, 0, service.VoidRef()); ZYN_FAILED(r)) {
    return r;
  }
  return service->Add(a, b, sum);
}

}  // namespace zyn::transport::alpc::testing
