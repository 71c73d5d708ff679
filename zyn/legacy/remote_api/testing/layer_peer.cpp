// zyn/legacy/remote_api/testing/layer_peer.cpp
#include "zyn/legacy/remote_api/testing/layer_peer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "platform/win/broker/broker.h"
#include "zyn/base/null_tracer.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/serialization/binary_serializer.h"
#include "zyn/transport/ipc_cryptor/ipc_cryptor.h"

namespace zyn::legacy::testing {

using host::MapDravelResultToZyn;

// Every record to standard error, one line each (never released: it lives
// as long as the process's layer may trace).
class LayerPeer::StderrTracer final : public ITracer {
 public:
  // The count is fixed at 1 and nothing is deleted on Release, which fits the static instance that
  // LayerTracer creates with new and keeps.
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    // An iid of 0 is accepted as well as ITracer's own; for other ids *out is left as it was.
    if (iid != 0 && iid != ITracer::uuid) return eNoInterface;
    *out = static_cast<ITracer*>(this);
    return sOk;
  }
  // Grows the caller's buffer in place through realloc, so a null *buffer starts a new block. One
  // byte more than asked is allocated: a size of 10 gives 11 bytes, which leaves room for a
  // terminator.
  result_t ReserveRecord(uint32_t, char** buffer, size_t size) noexcept override {
    if (buffer == nullptr) return eInvalidArgument;
    char* grown = static_cast<char*>(std::realloc(*buffer, size + 1));
    // A failed realloc leaves the old block allocated, so it is freed here and the pointer
    // cleared; the caller is left with nothing to free.
    if (grown == nullptr) {
      std::free(*buffer);
      *buffer = nullptr;
      return eOutOfMemory;
    }
    *buffer = grown;
    return sOk;
  }
  result_t SubmitRecord(char* text, size_t length) noexcept override {
    if (text == nullptr) return eInvalidArgument;
    // A length of -1 means the text is null-terminated and has to be measured; with an explicit
    // length the text needs no terminator, because the print below is bounded by it.
    if (length == static_cast<size_t>(-1)) length = std::strlen(text);
    std::fprintf(stderr, "[layer %d] %.*s\n", static_cast<int>(::getpid()), static_cast<int>(length), text);
    // Submitting hands the text over: it is released with free, so it must come from the malloc
    // family, as the blocks of ReserveRecord do.
    std::free(text);
    return sOk;
  }
};

namespace {
// The environment variable decides between the two tracers on each call. Each one is created the
// first time its branch is taken and is never destroyed, so the returned pointer stays valid until
// the process ends.
ITracer* LayerTracer() {
  if (std::getenv("ZYN_LAYER_TRACE") != nullptr) {
    static auto* tracer = new LayerPeer::StderrTracer;
    return tracer;
  }
  static auto* tracer = new NullTracer;
  return tracer;
}
}  // namespace

// m_side is built from m_tracer, so m_tracer has to stay declared before m_side in the class;
// members are initialized in declaration order, not in the order of this list.
LayerPeer::LayerPeer() : m_tracer(LayerTracer()), m_side(&m_allocator, m_tracer) {
  m_side.Serve(remoting::testing::ITestService::uuid, static_cast<remoting::testing::ITestService*>(&m_served));
  // A failure here isn't reported by the constructor. It leaves m_memory empty, and
  // SessionSerializer then answers eInvalidState, so Seal and Open fail while the rest of the peer
  // can still be used.
  if (ZYN_SUCCEEDED(CreateObject(&transport::GetIpcCryptorFactory, &m_side.locator, transport::kIpcCryptorClassId,
                                 m_cryptor))) {
    (void)m_cryptor->QueryInterface(transport::IMemoryCryptor::uuid, m_memory.VoidRef());
    m_side.Serve(transport::IIpcCryptor::uuid, m_cryptor.get());
  }
  m_serializers.reset(new BinarySerializerFactory2(&m_side.locator));
  m_side.Serve(IBinarySerializerFactory2::uuid, static_cast<IBinarySerializerFactory2*>(m_serializers.get()));
  // Registers the type description that Seal and Open name in their anyptr_t; SessionSerializer
  // passes m_records to the serializer it creates.
  m_records.Serve(meta::Described<SensitiveRecord>::info);
  (void)GetDravelRemoteApi(&m_api, sizeof m_api);
}

namespace {
// This process's session to `pid`.
result_t FindLayerSession(uint32_t pid, objptr_t<DVSession>* session) noexcept {
  Connections* connections = LayerConnections();
  RemoteProcessAddress address;
  address.processId = pid;
  // No connections object and no matching session both end as eNotFound, so callers can't tell
  // them apart.
  if (connections == nullptr || ZYN_FAILED(connections->FindSessionByAddress(address, nullptr, session))) {
    return eNotFound;
  }
  return sOk;
}
}  // namespace

// Builds a new serializer for each call, using the transformator of the current session to `pid`.
// The check of m_memory also covers Seal and Open, which use it without testing it again.
result_t LayerPeer::SessionSerializer(uint32_t pid, objptr_t<IBinarySerializer>* out) noexcept {
  if (!m_memory) return eInvalidState;
  objptr_t<DVSession> session;
  if (const result_t r = FindLayerSession(pid, &session); ZYN_FAILED(r)) return r;
  // LayerConnections() is tested for null inside FindLayerSession, so that call has to succeed
  // before this one.
  objptr_t<ISensitiveDataTransformator> keys = LayerConnections()->TransformatorOf(session.get());
  if (!keys) return eNotFound;
  return BinarySerializer::Create(&m_side.locator, &m_records, 0, false, keys.get(), IBinarySerializer::uuid,
                                  out->VoidRef());
}

// Protects the plain bytes with m_memory, places the result in a SensitiveRecord and serializes
// that with the session's transformator. Open undoes the same two layers in reverse order. *wire
// is not touched until serialization has succeeded.
result_t LayerPeer::Seal(uint32_t peerPid, const std::vector<uint8_t>& plain, std::vector<uint8_t>* wire) noexcept {
  if (wire == nullptr) return eInvalidArgument;
  objptr_t<IBinarySerializer> serializer;
  if (const result_t r = SessionSerializer(peerPid, &serializer); ZYN_FAILED(r)) return r;
  SensitiveRecord record{};
  record.id = 1;
  if (const result_t r = m_memory->ProtectMemory(make_range(plain.data(), plain.size()), &record.secret);
      ZYN_FAILED(r)) {
    return r;
  }
  const anyptr_t ref(&record, &meta::Described<SensitiveRecord>::info);
  uint8_t* block = nullptr;
  uint32_t size = 0;
  if (const result_t r = serializer->Serialize(&ref, &m_allocator, &block, &size, 0); ZYN_FAILED(r)) return r;
  // The method is noexcept, so an allocation failure must be caught here; the serializer's block
  // belongs to m_allocator and is given back on both paths.
  try {
    wire->assign(block, block + size);
  } catch (...) {
    m_allocator.Free(block);
    return eOutOfMemory;
  }
  m_allocator.Free(block);
  return sOk;
}

result_t LayerPeer::Open(uint32_t peerPid, const std::vector<uint8_t>& wire, std::vector<uint8_t>* plain) noexcept {
  if (plain == nullptr) return eInvalidArgument;
  objptr_t<IBinarySerializer> serializer;
  if (const result_t r = SessionSerializer(peerPid, &serializer); ZYN_FAILED(r)) return r;
  SensitiveRecord record{};
  anyptr_t in(&record, &meta::Described<SensitiveRecord>::info);
  const range_t<const uint8_t> data = make_range(wire.data(), wire.size());
  // `in` points at the local record, so deserializing fills record.secret, which is still
  // protected until the next step.
  if (const result_t r = serializer->Deserialize(&data, &in, nullptr, 0); ZYN_FAILED(r)) return r;
  vector_t<uint8_t> back;
  if (const result_t r = m_memory->UnprotectMemory(record.secret.as_range(), &back); ZYN_FAILED(r)) return r;
  try {
    plain->assign(back.begin(), back.end());
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}

// Works on this process's own session object for the peer, so a session must already exist;
// otherwise the result is eNotFound and no salt is set.
result_t LayerPeer::Rekey(uint32_t peerPid, uint64_t salt) noexcept {
  objptr_t<DVSession> session;
  if (const result_t r = FindLayerSession(peerPid, &session); ZYN_FAILED(r)) return r;
  session->SetOwnSalt(salt);
  return sOk;
}

namespace {
// Answers a framework message with its bytes and its files' contents.
class FileReadingStub : public ObjectImpl<remoting::ISendReceiveStub2, remoting::ISendReceiveStub3> {
 public:
  // The counter is borrowed, not owned: ServeFiles passes the peer's m_fileCalls, which must
  // outlive the stub.
  explicit FileReadingStub(std::atomic<uint32_t>* calls) noexcept : m_calls(calls) {}
  result_t SendReceive(uint64_t, const uint8_t* data, uint32_t size, vector_t<uint8_t>* reply) noexcept override {
    return SendReceiveWithRequestHandles(0, data, size, nullptr, 0, reply);
  }
  result_t SendReceiveWithHandles(uint64_t, const uint8_t* data, uint32_t size, const uint64_t* handles,
                                  uint32_t count, vector_t<uint8_t>* reply, vector_t<uint32_t>*) noexcept override {
    return SendReceiveWithRequestHandles(0, data, size, handles, count, reply);
  }
  // The other two send methods end up here. The reply is the message followed by at most the first
  // 64 bytes of each file, in handle order: 3 message bytes with files of 5 and 100 bytes give 3 +
  // 5 + 64 = 72.
  result_t SendReceiveWithRequestHandles(uint64_t, const uint8_t* data, uint32_t size, const uint64_t* handles,
                                         uint32_t count, vector_t<uint8_t>* reply) noexcept override {
    if (reply == nullptr) return eInvalidArgument;
    // Counts messages that carry handles, not the handles themselves, and does so before reading,
    // so a message whose file can't be read is counted too.
    if (count != 0) m_calls->fetch_add(1);
    try {
      reply->clear();
      reply->append(data, data + size);
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t buffer[64];
        const int fd = win::DescriptorOfHandle(reinterpret_cast<win::HANDLE>(static_cast<uintptr_t>(handles[i])));
        // pread at offset 0 reads from the start wherever the sender left the file position, and
        // doesn't move it. A handle without a descriptor is treated like a failed read.
        const ssize_t n = fd < 0 ? -1 : ::pread(fd, buffer, sizeof buffer, 0);
        if (n < 0) return eUnexpected;
        reply->append(buffer, buffer + n);
      }
    } catch (...) {
      return eOutOfMemory;
    }
    return sOk;
  }
  result_t Close(uint32_t) noexcept override { return sOk; }

 private:
  std::atomic<uint32_t>* m_calls;
};
}  // namespace

// Installs a new FileReadingStub on the bridge of the session to the peer, so that session must
// exist first. Stubs from repeated calls share the one counter.
result_t LayerPeer::ServeFiles(uint32_t peerPid) noexcept {
  objptr_t<DVSession> session;
  if (const result_t r = FindLayerSession(peerPid, &session); ZYN_FAILED(r)) return r;
  objptr_t<ZYNConnection> bridge = LayerConnections()->BridgeOf(session.get());
  if (!bridge) return eNotFound;
  objptr_t<FileReadingStub> stub;
  if (const result_t r = NewObject(nullptr, nullptr, stub, &m_fileCalls); ZYN_FAILED(r)) return r;
  return bridge->SetSendReceiveStub(static_cast<remoting::ISendReceiveStub2*>(stub.get()));
}

result_t LayerPeer::SendFiles(uint32_t peerPid, const std::vector<uint8_t>& data,
                              const std::vector<uint32_t>& handles, std::vector<uint8_t>* reply) noexcept {
  if (reply == nullptr) return eInvalidArgument;
  objptr_t<DVSession> session;
  if (const result_t r = FindLayerSession(peerPid, &session); ZYN_FAILED(r)) return r;
  objptr_t<ZYNConnection> bridge = LayerConnections()->BridgeOf(session.get());
  if (!bridge) return eNotFound;
  vector_t<uint8_t> answer(nullptr);
  const result_t r = bridge->SendReceiveWithFiles(data.data(), data.size(), handles.data(),
                                                  static_cast<uint32_t>(handles.size()), &answer);
  // Copied before the result is looked at, so after a failed send *reply no longer holds its
  // earlier content but whatever is in `answer`.
  reply->assign(answer.begin(), answer.end());
  return r;
}

LayerPeer::~LayerPeer() { Stop(); }

result_t LayerPeer::Start(const uint8_t (&identifier)[16]) noexcept {
  const DravelInitContext context{{0, 0, 0}, &m_side.locator, 0};
  const result_t r = MapDravelResultToZyn(m_api.Get<DVInitializeFn>(kDVInitialize)(identifier, 0, &context));
  // Set only on success, so Stop doesn't shut down a layer that this peer failed to initialize.
  if (ZYN_SUCCEEDED(r)) m_started = true;
  return r;
}

namespace {
// The system table of the test support's objects (one per process).
const void* TestCoreSystemTable() noexcept {
  // The single entry is null; what matters is the table's address, which Publish uses both in
  // m_root and in the list of accepted tables.
  static void (*table[1])() = {};
  return table;
}
}  // namespace

result_t LayerPeer::Publish(const char* name) noexcept {
  m_root.system = TestCoreSystemTable();
  LayerPublicObjects().AcceptSystemTables({TestCoreSystemTable(), nullptr, nullptr});
  return MapDravelResultToZyn(m_api.Get<DVRegisterObjectFn>(kDVRegisterObject)(name, &m_root));
}

// Drops the earlier service and connection first, so a failed attempt can't leave Add or Null
// talking to the old target. If only the locator or service step fails, m_access stays set and
// CheckConnection can still be used.
result_t LayerPeer::Reach(const char* name) noexcept {
  m_service.reset();
  m_access.reset();
  const result_t r = MapDravelResultToZyn(
      m_api.Get<DVGetConnectionByObjectNameFn>(kDVGetConnectionByObjectName)(0xFFFFFFFFu, name, m_access.Ref()));
  if (ZYN_FAILED(r)) return r;
  objptr_t<IServiceLocator> locator;
  if (const result_t got = m_access->GetServiceLocator(locator.Ref()); ZYN_FAILED(got)) return got;
  return locator->GetInterface(remoting::testing::ITestService::uuid, 0, m_service.VoidRef());
}

// Needs a successful Reach; before that, or after Stop, the result is eNotInitialized.
result_t LayerPeer::Add(uint32_t a, uint32_t b, uint32_t* sum) noexcept {
  if (!m_service) return eNotInitialized;
  return m_service->Add(a, b, sum);
}

result_t LayerPeer::Null() noexcept {
  if (!m_service) return eNotInitialized;
  return m_service->Null();
}

result_t LayerPeer::CheckConnection() noexcept {
  if (!m_access) return eNotInitialized;
  return m_access->CheckConnection();
}

// Lets go of the remote interfaces before the layer that carries them is stopped and
// deinitialized. Clearing m_started makes a second call harmless, as when the destructor follows
// an explicit Stop.
void LayerPeer::Stop() noexcept {
  m_service.reset();
  m_access.reset();
  if (!m_started) return;
  m_started = false;
  (void)m_api.Get<DVStopServerFn>(kDVStopServer)();
  (void)m_api.Get<DVDeinitializeFn>(kDVDeinitialize)();
}

}  // namespace zyn::legacy::testing
