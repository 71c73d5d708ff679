// zyn/remoting/connection/connection.h
//
// The ORPC connection: `Connection` (trace name "ORPC Connection"), the
// object-remoting end of one transport session, and `SendReceiveStub`, its
// receiving half. Outgoing, the connection puts the ORPC request header in
// front of a request rope (call type 1, release type 2, object-state type
// 3) and hands it to the transport connection; incoming, the stub reads the
// header, dispatches calls to the stubs of the connection's stub registry,
// releases stubs, answers object-state requests and serves the service
// calls on handle 1 (the service locator, with the protocol-feature
// exchange). Also the connection's statistics and its asynchronous call.
//
//   zyn::objptr_t<zyn::remoting::IORPCConnection> connection;
//   r = zyn::remoting::CreateConnection(locator, connection);
//   r = connection->Initialize(sessionSink);
//   r = connection->GetServiceLocator(peerLocator.Ref());
//
// Thread-safe: sends run on any thread at once (each holds its own reference
// to the transport connection through a lock-free usage slot); incoming
// requests run on the transport's threads. The connection's reference count
// lives in its SendReceiveStub, so the stub can lock the connection only
// while it is alive.
#pragma once

#include <atomic>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/sync.h"
#include "zyn/remoting/connection/features.h"
#include "zyn/remoting/core/borrow.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/core/transport.h"
#include "zyn/remoting/core/wire.h"
#include "zyn/remoting/registry/stub_registry.h"

namespace zyn::remoting {

// zyn::remoting::IORPCBufferConnection (0x9B4D47BA)
struct IORPCBufferConnection : IObject {
  static constexpr iid_t uuid = 0x9B4D47BAu;
  [[nodiscard]] virtual result_t SendReceiveBuffer(uint64_t handle, uint16_t methodId, uint32_t size,
                                                   const uint8_t* data, vector_t<uint8_t>* reply) noexcept = 0;
  // Slots 4 and 5: the object-state request of marshalling by value.
  [[nodiscard]] virtual result_t RequestObjectState(uint64_t handle, const uint8_t* data, uint32_t size,
                                                    const uint32_t* handles, uint32_t count,
                                                    vector_t<uint8_t>* reply) noexcept = 0;
  [[nodiscard]] virtual result_t RequestObjectState2(uint64_t handle, const uint8_t* data, uint32_t size,
                                                     const uint32_t* handles, uint32_t count,
                                                     vector_t<uint8_t>* reply) noexcept = 0;
  [[nodiscard]] virtual result_t ReleaseRemoteHandle(uint64_t handle, uint32_t count) noexcept = 0;
};

// zyn::remoting::IServiceLocatorSetter (0xD094B935)
struct IServiceLocatorSetter : IObject {
  static constexpr iid_t uuid = 0xD094B935u;
  // The locator served to the peer as handle 1 (null: the creation locator).
  [[nodiscard]] virtual result_t SetServiceLocator(IServiceLocator* locator) noexcept = 0;
};

// zyn::remoting::ISerializerAccess (0x1EBC8213, also 0x9E754351)
struct ISerializerAccess : IObject {
  static constexpr iid_t uuid = kSerializerAccessIid;
  static constexpr iid_t kAliasIid = 0x9E754351u;
  [[nodiscard]] virtual result_t SetSerializer(IBinarySerializer* serializer) noexcept = 0;
  [[nodiscard]] virtual result_t SetSerializer(IBinarySerializer* serializer,
                                               IBinarySerializer3* serializer3) noexcept = 0;
};

// The handle of the service calls; their method ids.
inline constexpr uint16_t kServiceGetLocator = 0;
inline constexpr uint16_t kServiceGetLocatorEx = 1;
// zyn::remoting::ObjectStateData: what an object marshalled by value
// gives for the peer to rebuild it: its state bytes and its file handles.
struct ObjectStateData {
  vector_t<uint8_t> objectState;
  vector_t<uint32_t> files;
};

// zyn::remoting::IStubMarshalByValue (0x07E01D26): the marshal-by-value
// interface of a stub, asked by object-state requests.
struct IStubMarshalByValue : IObject {
  static constexpr iid_t uuid = 0x07E01D26u;
  // Slot 3: the object's state for the peer described by `peerInfo` (may
  // be an empty typed pointer).
  [[nodiscard]] virtual result_t GetObjectState(const anyptr_t& peerInfo, ObjectStateData* out) noexcept = 0;
};

class SendReceiveStub;

// zyn::remoting::Connection
//
// Its count is kept by its SendReceiveStub (zyn::PartnerCounted), so that
// the stub can refuse to lock a connection being destroyed; its block comes
// from the allocator it was created with, which it holds.
// QueryInterface: 0 and IStubRegistry3::uuid give the stub registry (once
// Init made it); IStubRegistry/IStubRegistry2 ids go to the registry; the
// connection's interfaces (IORPCConnection also for 0xADEA97E7,
// ISerializerAccess also for 0x9E754351); ITransportPassThrough only when
// the transport connection offered it.
class Connection final : public PartnerCounted,
                         public IORPCConnection,
                         public IORPCBufferConnection,
                         public IORPCRopeConnection,
                         public IConnectionInfoProvider,
                         public IConnectionStatistics,
                         public ITransportPassThrough,
                         public IServiceLocatorSetter,
                         public ISerializerAccess {
 public:
  Connection(IServiceLocator* locator, IAllocator* block) noexcept;
  ~Connection() override;

  uint32_t AddRef() noexcept override { return PartnerCounted::AddRef(); }
  uint32_t Release() noexcept override { return PartnerCounted::Release(); }
  // Ends the connection once its count reached 0 and no incoming call
  // borrows it any more (its SendReceiveStub calls it).
  void DestroyRetired() noexcept { Destroy(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // IORPCConnection
  result_t Initialize(IIncomingCallSink* transport) noexcept override;
  result_t GetServiceLocator(IServiceLocator** out) noexcept override;
  result_t SendReceiveBuffer(uint64_t handle, uint16_t methodId, uint32_t size, const uint8_t* data,
                             vector_t<uint8_t>* reply) noexcept override;
  result_t ReleaseRemoteHandle(uint64_t handle, uint32_t count) noexcept override;
  result_t Close() noexcept override;
  result_t SendReceiveAsync(uint64_t context, uint64_t handle, uint16_t methodId, const vector_t<uint8_t>& data,
                            ICallResultHandler* handler, IPendingCall** out) noexcept override;
  // IORPCBufferConnection
  result_t RequestObjectState(uint64_t handle, const uint8_t* data, uint32_t size, const uint32_t* handles,
                              uint32_t count, vector_t<uint8_t>* reply) noexcept override;
  result_t RequestObjectState2(uint64_t handle, const uint8_t* data, uint32_t size, const uint32_t* handles,
                               uint32_t count, vector_t<uint8_t>* reply) noexcept override {
    return RequestObjectState(handle, data, size, handles, count, reply);
  }
  // IORPCRopeConnection
  result_t SendReceive(uint64_t handle, int32_t methodId, const rope_v1::RopeNode* request,
                       rope_v1::Rope* reply) noexcept override;
  // IConnectionInfoProvider, IConnectionStatistics, ITransportPassThrough
  result_t GetConnectionInfo(anyptr_t* out) noexcept override;
  result_t GetStatistics(CallStatisticsSnapshot* out) noexcept override;
  result_t PassThrough3(uint64_t value) noexcept override;
  result_t PassThrough4(uint64_t value) noexcept override;
  // IServiceLocatorSetter, ISerializerAccess
  result_t SetServiceLocator(IServiceLocator* locator) noexcept override;
  result_t SetSerializer(IBinarySerializer* serializer) noexcept override;
  result_t SetSerializer(IBinarySerializer* serializer, IBinarySerializer3* serializer3) noexcept override;

  // Stores the receiving object (eInvalidArgument for none).
  [[nodiscard]] result_t AttachSendReceiveStub(SendReceiveStub* stub) noexcept;
  // Generator, registry, links; eInvalidState when already initialised.
  [[nodiscard]] result_t Init(IIncomingCallSink* transport, IConnectionCloseHandler* closeHandler) noexcept;
  // Registers the SendReceiveStub with the transport connection.
  [[nodiscard]] result_t Start() noexcept;
  // Detaches the transport, closes the registry, tells the close handler.
  void Disconnect() noexcept;

  // This side's announced features (all on).
  ProtocolFeatureList GetMyFeatures() noexcept;
  // Applies the AND of mine and `peer` once; later calls only compare.
  result_t SynchronizeWithPeerFeatures(const ProtocolFeatureList& peer) noexcept;
  bool Synchronized() const noexcept { return m_synchronized.load(std::memory_order_acquire) != 0; }
  ProtocolFeatureList EffectiveFeaturesNow() const noexcept;
  // The peer's process id as the session gives it (a typed pointer to a
  // u64, transport::ISession slot 5).
  [[nodiscard]] result_t GetPeerInfo(anyptr_t* out) noexcept;
  // Peak of the transport's counters into *out (may be null); 1 when the
  // transport gave none.
  result_t MergeTransportStatistics(IIncomingCallSink* transport, CallStatisticsSnapshot* out) noexcept;

  StubRegistry* Registry() const noexcept { return m_registry.get(); }
  ITracer* Tracer() const noexcept { return m_services.tracer.get(); }
  IServiceLocator* Locator() const noexcept { return m_services.locator.get(); }

 private:
  void Destroy() noexcept override { zyn::detail::DestroyObjectIn(this, m_blockAllocator.get()); }
  // Count 0: destroyed once no incoming call borrows the connection.
  void LastReleased() noexcept override;
  result_t SendReceiveWithFiles(bool files, IIncomingCallSink* transport, const rope_v1::RopeNode& composite,
                                rope_v1::Rope* reply) noexcept;
  result_t SendService(uint16_t methodId, const uint8_t* data, size_t size, rope_v1::Rope* reply) noexcept;
  result_t PassThrough(uint64_t value, result_t (ITransportPassThrough::*slot)(uint64_t)) noexcept;

  const LocatorServices m_services;
  objptr_t<IAllocator> m_blockAllocator;  // where this object's block came from (null: heap)
  // The transport connection, borrowed by every call: for closing, for
  // calls, its asynchronous and its rope interface (when it offers them).
  BorrowSlot<IIncomingCallSink> m_closeLink;
  BorrowSlot<IIncomingCallSink> m_callLink;
  BorrowSlot<IAsyncTransportConnection> m_asyncLink;
  BorrowSlot<ITransportRopeConnection> m_ropeLink;
  objptr_t<StubRegistry> m_registry;
  objptr_t<ISequenceGenerator> m_generator;
  objptr_t<IConnectionCloseHandler> m_closeHandler;
  objptr_t<SendReceiveStub> m_stub;
  bool m_passThrough = false;
  std::atomic<bool> m_initialized{false};
  CallStatisticsSnapshot m_peak;  // guarded by m_peakLock
  SpinLock m_peakLock;
  mutable SpinLock m_featuresLock;
  ProtocolFeatureList m_myFeatures;
  ProtocolFeatureList m_effective;
  std::atomic<uint32_t> m_myFeaturesKnown{0};
  std::atomic<uint32_t> m_synchronized{0};
  std::atomic<uint32_t> m_ownExchangeDone{0};  // this side's GetServiceLocator finished an exchange
};

// zyn::remoting::SendReceiveStub
//
// The receiving half. Its own reference count (1 at creation); keeps the
// connection's count beside the connection pointer; its block comes from
// the allocator it was created with, which it holds. Interfaces:
// ISendReceiveStub2 (also 0), 3, 4.
class SendReceiveStub final : public ObjectImpl<ISendReceiveStub2, ISendReceiveStub3, ISendReceiveStub4> {
 public:
  SendReceiveStub(IServiceLocator* locator, IAllocator* block) noexcept;
  ~SendReceiveStub() override;

  result_t SendReceive(uint64_t context, const uint8_t* data, uint32_t size,
                       vector_t<uint8_t>* reply) noexcept override;
  result_t SendReceiveWithRequestHandles(uint64_t context, const uint8_t* data, uint32_t size, const uint64_t* handles,
                                         uint32_t count, vector_t<uint8_t>* reply) noexcept override;
  result_t SendReceiveWithHandles(uint64_t context, const uint8_t* data, uint32_t size, const uint64_t* handles,
                                  uint32_t count, vector_t<uint8_t>* reply,
                                  vector_t<uint32_t>* replyHandles) noexcept override;
  result_t SendReceive(uint64_t context, const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept override;
  result_t Close(uint32_t reason) noexcept override;

  // The connection borrowed for one incoming call, not counted (sOk in
  // *result), or empty with eNotInitialized in *result without one and
  // eInvalidState once its count reached 0. A connection whose count
  // reaches 0 while calls borrow it is destroyed when the last of them
  // leaves.
  [[nodiscard]] Borrowed<Connection> BorrowConnection(result_t* result) noexcept;
  // Used by the connection when its count reached 0: it is destroyed now,
  // or by the last call that borrows it.
  void RetireConnection() noexcept { m_connectionCalls.Close(); }

  // Used by the connection.
  void LinkConnection(Connection* connection) noexcept { m_connection = connection; }
  RefCount& ConnectionCount() noexcept { return m_connectionRefs; }
  void SetRegistry(StubRegistry* registry) noexcept;
  void SetServedLocator(IServiceLocator* locator) noexcept;
  void MarkSynchronized() noexcept { m_synchronized.store(1, std::memory_order_release); }
  bool Synchronized() const noexcept { return m_synchronized.load(std::memory_order_acquire) != 0; }
  CallStatistics& Statistics() noexcept { return m_statistics; }

  // Creates (or reuses) the stub of the served locator; its handle.
  [[nodiscard]] result_t CreateServiceLocatorStub(uint64_t* handle) noexcept;

 private:
  result_t Dispatch(uint64_t context, rope_v1::RopeReader& reader, wire::RequestHeader& header,
                    const rope_v1::RopeNode& request, rope_v1::Rope* reply) noexcept;
  result_t HandleServiceCall(uint16_t methodId, rope_v1::RopeReader& reader, rope_v1::Rope* reply) noexcept;
  result_t HandleGetObjectState(rope_v1::RopeReader& reader, wire::RequestHeader& header,
                                const rope_v1::RopeNode& request, rope_v1::Rope* reply) noexcept;
  result_t FlatRequest(uint64_t context, const uint8_t* data, uint32_t size, const uint64_t* handles, uint32_t count,
                       vector_t<uint8_t>* reply, vector_t<uint32_t>* replyHandles) noexcept;
  void Destroy() noexcept override { zyn::detail::DestroyObjectIn(this, m_blockAllocator.get()); }

  static void DestroyConnection(void* stub) noexcept;

  Connection* m_connection = nullptr;  // not held: the pair lives by the count below
  RefCount m_connectionRefs{1};
  // The incoming calls that borrow the connection.
  ShardedUsage m_connectionCalls{&SendReceiveStub::DestroyConnection, this};
  const LocatorServices m_services;
  objptr_t<IAllocator> m_blockAllocator;
  // Set once by the connection's Init; the reference is released in the
  // destructor.
  std::atomic<StubRegistry*> m_registry{nullptr};
  objptr_t<IServiceLocator> m_override;  // guarded by m_locatorLock
  SpinLock m_locatorLock;
  CallStatistics m_statistics;
  std::atomic<uint32_t> m_synchronized{0};
};

// zyn::remoting::CreateConnectionObjects()
//
// A SendReceiveStub and a Connection through `allocator` (null: the process
// heap), linked and attached, not initialised: *out holds the connection's
// only reference. The locator gives the tracer and is held; it is the
// locator served to the peer until SetServiceLocator. An exception during
// construction becomes its result code.
[[nodiscard]] result_t CreateConnectionObjects(IServiceLocator* locator, IAllocator* allocator,
                                               objptr_t<Connection>& out) noexcept;

// zyn::remoting::CreateConnection(): the factory form (the locator's
// allocator); the connection's IORPCConnection into *out.
[[nodiscard]] result_t CreateConnection(IServiceLocator* locator, objptr_t<IORPCConnection>& out) noexcept;

}  // namespace zyn::remoting
