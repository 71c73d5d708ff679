// zyn/remoting/core/interfaces.h
//
// What the proxy and stub call paths, the stub registry, the argument
// marshallers and the ORPC connection share: the remoting result codes,
// method ids, the connection interfaces (`IORPCConnection`,
// `IORPCRopeConnection`), the stub registry interface `IStubRegistry3`, the
// two interfaces of a stub (`IStub`, `IRopeStub`), the per-call records
// (`ProxyCallFrame`, `MarshalContext`, `SerializationPair`), the creation
// context of proxies and stubs (`ProxyCreationContext`), what an object
// takes from the locator it is made for (`LocatorServices`), the mapping of
// send failures (`MapSendFailure`) and the `ArgumentMarshaller` /
// `ArgumentPack` contract of a method signature.
//
//   zyn::remoting::ProxyCallFrame frame{IMailScanner::uuid, 0, 0};
//   ScanPack pack(&result, &processId, &incoming, &message);   // an ArgumentPack
//   r = zyn::remoting::SyncMethodProxy5(&base, &frame, &pack);
//
// Interfaces: slots are fixed; add new methods only at the end. Every method
// returns a result_t and never lets an exception escape.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/meta/meta_info.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/handles/remote_handle.h"
#include "zyn/remoting/rope/rope.h"
#include "zyn/serialization/binary_interfaces.h"
#include "zyn/typed_stream/serializer.h"

namespace zyn::remoting {

// ---------------------------------------------------------------------------
// Result codes of facility 2.

// The connection is gone (never initialised, disconnected or closed): give
// up on this connection; a new one must be made.
inline constexpr result_t eDisconnected = static_cast<result_t>(0x80020223u);
// The remote call failed (also every send failure outside facility 2, and an
// unknown request type): the call may not have run; retry only if it is safe
// to run twice.
inline constexpr result_t eCallFailed = static_cast<result_t>(0x80020224u);
// A malformed request: a peer fault; the request was not run.
inline constexpr result_t eMalformedRequest = static_cast<result_t>(0x80020225u);
// The data of a request or reply cannot be taken apart (empty, short,
// left-over bytes, not deserializable): a peer or version fault.
inline constexpr result_t eBadCallData = static_cast<result_t>(0x80020226u);

// The facility of the codes above.
inline constexpr uint32_t kRemotingFacility = 2;

// zyn::remoting::MapSendFailure(): a failed send as a call path reports it:
// a code of the remoting facility as it is, any other failure eCallFailed.
constexpr result_t MapSendFailure(result_t failure) noexcept {
  return ResultFacility(failure) == kRemotingFacility ? failure : eCallFailed;
}

// ---------------------------------------------------------------------------
// Method ids on the wire (u16): bits 0-11 the method index (0 = the slot
// after AddRef, Release and QueryInterface), bit 15 a call priority record
// ends the request data, bits 12-14 zero.
inline constexpr uint16_t kMethodIndexMask = 0x0FFF;
inline constexpr uint16_t kMethodIdPriorityFlag = 0x8000;
inline constexpr uint16_t kMethodRemoteQueryInterface = 1000;
inline constexpr uint16_t kMethodRemoteGetInterface = 1001;

// The most argument positions (result + parameters) a signature may have:
// the argument descriptor holds this many fields and its end record, and
// the null-argument mask has a bit for each. Both call paths refuse a walk
// that counts more with eInvalidArgument.
inline constexpr uint32_t kMaxArgumentPositions = 10;

// Interface ids that never cross a connection: a proxy answers them with
// eNotSupported without asking the peer.
inline constexpr iid_t kSerializerAccessIid = 0x1EBC8213u;
inline constexpr iid_t kMarshalByValueIid = 0x3D9008F7u;

// ---------------------------------------------------------------------------
// Connections.

struct IIncomingCallSink;
struct ICallResultHandler;
struct IPendingCall;

// zyn::remoting::IORPCConnection
//
// The ORPC connection as proxies, stubs and sessions see it. Usable from any
// thread; sends block the calling thread until the reply arrives.
struct IORPCConnection : IObject {
  static constexpr iid_t uuid = 0xCB53CC21u;
  static constexpr iid_t kAliasIid = 0xADEA97E7u;

  // Slot 3: binds the connection to the session's transport connection and
  // starts serving. eInvalidState when already initialised.
  [[nodiscard]] virtual result_t Initialize(IIncomingCallSink* transport) noexcept = 0;
  // Slot 4: the proxy of the peer's service locator (AddRef'd into *out);
  // the first call negotiates the protocol features.
  [[nodiscard]] virtual result_t GetServiceLocator(IServiceLocator** out) noexcept = 0;
  // Slot 5: a call request of `size` bytes at `data` to `handle`/`methodId`;
  // on success *reply holds the reply's stream 1. eDisconnected once closed.
  [[nodiscard]] virtual result_t SendReceiveBuffer(uint64_t handle, uint16_t methodId, uint32_t size,
                                                   const uint8_t* data, vector_t<uint8_t>* reply) noexcept = 0;
  // Slot 6: tells the peer to drop `count` references to its stub `handle`.
  [[nodiscard]] virtual result_t ReleaseRemoteHandle(uint64_t handle, uint32_t count) noexcept = 0;
  // Slot 7: disconnects; later sends give eDisconnected.
  [[nodiscard]] virtual result_t Close() noexcept = 0;
  // Slot 8: the asynchronous call (its handler is told once, on any thread).
  [[nodiscard]] virtual result_t SendReceiveAsync(uint64_t context, uint64_t handle, uint16_t methodId,
                                                  const vector_t<uint8_t>& data, ICallResultHandler* handler,
                                                  IPendingCall** out) noexcept = 0;
};

// Release and object-state requests through IORPCRopeConnection::SendReceive.
inline constexpr int32_t kReleaseRequestMethod = -1;
inline constexpr int32_t kObjectStateRequestMethod = -2;

// zyn::remoting::IORPCRopeConnection
//
// The rope send path of the connection. Usable from any thread.
struct IORPCRopeConnection : IObject {
  static constexpr iid_t uuid = 0x31FAA9D8u;

  // zyn::remoting::IORPCRopeConnection::SendReceive() (slot 3)
  //
  // Sends `request` (its stream 1 is the request data; the connection puts
  // its request header in front without copying it) to `handle` and blocks
  // until the peer's reply streams are in *reply. methodId >= 0 is a call
  // (the u16 method id), kReleaseRequestMethod a release,
  // kObjectStateRequestMethod an object-state request. `request` and its
  // bytes are borrowed for the call; *reply is the caller's (empty) rope.
  // Failure codes: eDisconnected, eCallFailed, the peer's or the transport's.
  [[nodiscard]] virtual result_t SendReceive(uint64_t handle, int32_t methodId, const rope_v1::RopeNode* request,
                                             rope_v1::Rope* reply) noexcept = 0;
  // Slot 4: as IORPCConnection::ReleaseRemoteHandle.
  [[nodiscard]] virtual result_t ReleaseRemoteHandle(uint64_t handle, uint32_t count) noexcept = 0;
};

// ---------------------------------------------------------------------------
// Stubs.

struct IRopeStub;

// zyn::remoting::IStub
//
// The primary interface of a stub object (ids 0 and 0x7B28A942): its
// lifetime and the flat-buffer entry. Calls may arrive on several threads at
// once; a stub keeps no per-call state.
struct IStub : IObject {
  static constexpr iid_t uuid = 0x7B28A942u;

  // zyn::remoting::IStub::StubFlatInvoke() (slot 3)
  //
  // Runs one call whose request data (without the ORPC header) is
  // [data, data + size) and, on success, stores the reply's stream 1 in
  // *replyData (untouched on failure). `callContext` (borrowed, valid for the
  // call) answers the connection's interfaces, the stub registry among them.
  [[nodiscard]] virtual result_t StubFlatInvoke(uint16_t methodId, const uint8_t* data, uint32_t size,
                                                vector_t<uint8_t>* replyData, IObject* callContext) noexcept = 0;
  // zyn::remoting::IStub::Disconnect() (slot 4)
  //
  // Called by the stub registry on every stub when its connection closes.
  // Returns 0.
  virtual result_t Disconnect() noexcept = 0;
};

// zyn::remoting::IRopeStub
//
// The rope interface of a stub (id 0x2F49A170): the interface's dispatcher.
struct IRopeStub : IObject {
  static constexpr iid_t uuid = 0x2F49A170u;

  // zyn::remoting::IRopeStub::Dispatch() (slot 3)
  //
  // Runs method `methodId` with the request data of stream 1 under `request`
  // (the connection's header hidden by a skip node) and appends the reply
  // data to *reply. An index the interface does not offer gives
  // eMethodNotFound; 1000 is the remote QueryInterface.
  [[nodiscard]] virtual result_t Dispatch(uint16_t methodId, const rope_v1::RopeNode* request, rope_v1::Rope* reply,
                                          IObject* callContext) noexcept = 0;
  // Slot 4: does nothing; returns 0.
  virtual result_t Reserved4() noexcept { return sOk; }
};

// ---------------------------------------------------------------------------
// The stub registry (the interface the call paths and marshallers use).

// zyn::remoting::IStubRegistry3
//
// The table of everything that crosses one connection (id 0xE361F249).
// Thread-safe. Handles are RemoteHandles as the peer knows them.
struct IStubRegistry3 : IObject {
  static constexpr iid_t uuid = 0xE361F249u;

  // Slot 3: exports `object` under `iid`; its handle into *handle (the
  // registry keeps a reference to the stub).
  [[nodiscard]] virtual result_t CreateStub(iid_t iid, IObject* object, uint64_t* handle) noexcept = 0;
  // Slot 4: as CreateStub; an object with the custom-marshalling interface
  // is exported through it under an object-id handle.
  [[nodiscard]] virtual result_t CreateStubEx(iid_t iid, IObject* object, uint64_t* handle) noexcept = 0;
  // Slot 5: the stub of a handle the peer sent, AddRef'd into *out.
  [[nodiscard]] virtual result_t InvokeStub(uint64_t handle, IStub** out) noexcept = 0;
  // Slot 6: the peer gives up `count` references to `handle`.
  [[nodiscard]] virtual result_t ReleaseStub(uint64_t handle, uint32_t count) noexcept = 0;
  // Slot 7: the interface pointer (a proxy, or the local object for one of
  // our own handles sent back) for a handle the peer sent, AddRef'd.
  [[nodiscard]] virtual result_t CreateProxy(uint64_t handle, iid_t iid, void** out) noexcept = 0;
  // Slot 8: as CreateProxy, also for object-id handles.
  [[nodiscard]] virtual result_t CreateTemporaryProxy(uint64_t handle, iid_t iid, void** out) noexcept = 0;
  // Slot 9: puts `object` in place of the one recorded for `handle`.
  [[nodiscard]] virtual result_t LookupProxy(uint64_t handle, iid_t iid, IObject* object) noexcept = 0;
  // Slot 10: the proxy of `handle` is losing its last reference: 1 when the
  // registry handed it out again meanwhile (it must stay alive), else 0
  // (the registry forgot it and told the peer).
  virtual uint32_t ReleaseProxy(uint64_t handle) noexcept = 0;
};

// ---------------------------------------------------------------------------
// Per-call records.

// Bit 0 of the flags of proxies, stubs and the creation context: the
// effective protocol feature nullArgumentFlags.
inline constexpr uint32_t kFlagNullArgumentFlags = 1;

// zyn::remoting::ProxyCreationContext
//
// What proxy and stub creators copy from (the stub registry fills it; a
// proxy/stub factory may build one). Borrowed pointers; the creators take
// their own references. `connection` is never held with a reference.
struct ProxyCreationContext {
  IServiceLocator* locator = nullptr;
  IAllocator* allocator = nullptr;
  ITracer* tracer = nullptr;
  IBinarySerializer* serializer = nullptr;
  IBinarySerializer3* serializer3 = nullptr;
  IORPCConnection* connection = nullptr;
  IStubRegistry3* registry = nullptr;
  IMetaInfoRegistryV1* metaInfoRegistry = nullptr;
  uint32_t flags = 0;
};

// zyn::remoting::ProxyCallFrame
//
// Built on the stack of each proxy method (and by a stub dispatcher from the
// received method id).
struct ProxyCallFrame {
  uint32_t interface = 0;
  uint16_t methodId = 0;    // method index; only the low 12 bits travel
  uint16_t staticAttr = 0;  // priority kinds to send (kPriorityThread/Io/Page); 0 in generated methods
};
static_assert(sizeof(ProxyCallFrame) == 8);

// zyn::remoting::MarshalContext
//
// Per call, on the stack of either side. `mask` is the NullArgumentMask: bit
// p set when position p (0 the result, then the parameters) is a null
// pointer on the calling side. `position` counts the positions walked.
//
// `exports` notes the handles this side's marshalling exported for the call
// (MarshalInterfaceArgument), so that a call path giving up before its
// request or reply leaves can release them (ReleaseCallExports).
struct MarshalContext {
  IStubRegistry3* registry = nullptr;
  IAllocator* allocator = nullptr;
  ITracer* tracer = nullptr;
  IMetaInfoRegistryV1* metaInfoRegistry = nullptr;
  uint32_t mask = 0;
  uint32_t position = 0;
  uint8_t nullFlagsEnabled = 0;
  uint32_t exportCount = 0;
  uint64_t exports[kMaxArgumentPositions] = {};
};

// zyn::remoting::SerializationPair: the allocator (must be present) and the
// binary serializer a marshaller serializes with, with what the holder of
// the serializer knows of its format (WritesBinaryFormat).
struct SerializationPair {
  IAllocator* allocator = nullptr;
  IBinarySerializer* serializer = nullptr;
  int8_t binaryFormat = -1;  // 1: it writes the binary format, 0: it does not, -1: ask it
};

// zyn::remoting::BinaryFormatOf() / WritesBinaryFormat()
//
// Whether a serializer writes the binary format (it answers
// IBinarySerializer2): 1 or 0 (0 for none), for a holder that keeps one
// serializer to note once; WritesBinaryFormat takes a pair's note, or asks
// the serializer when there is none. Thread-safe.
[[nodiscard]] int8_t BinaryFormatOf(IBinarySerializer* serializer) noexcept;
[[nodiscard]] bool WritesBinaryFormat(const SerializationPair& pair) noexcept;

// zyn::remoting::SerializedBlock: a block a marshaller serialized into; the
// holder frees `buffer` through `allocator`.
struct SerializedBlock {
  IAllocator* allocator = nullptr;
  uint8_t* buffer = nullptr;
  uint32_t size = 0;
};

// zyn::remoting::ArgumentMarshaller
//
// The operations of one method signature on one side, in slot order. The
// call paths never look at the arguments; they call these in this order:
//   calling side: Marshal, SerializeAppend (request), ... reply ...,
//                 DeserializeFromRope (reply, after the mask was cut), Demarshal;
//   called side:  DeserializeFromRope (request), Demarshal, Invoke, Marshal,
//                 SerializeAppend (reply).
// Every operation returns a failure code rather than throwing.
class ArgumentMarshaller {
 public:
  // Slot 0: owns nothing, releases nothing.
  virtual ~ArgumentMarshaller() = default;

  // Slot 1: before this side sends: adds the signature's position count to
  // context->position, sets mask bits for null pointers among the values it
  // sends (calling side only), turns interface pointers into handles.
  [[nodiscard]] virtual result_t Marshal(MarshalContext* context) noexcept = 0;
  // Slot 2: after this side received: adds the position count, honours
  // received mask bits (called side), turns handles into interface pointers.
  [[nodiscard]] virtual result_t Demarshal(MarshalContext* context) noexcept = 0;
  // Slots 3, 4: the record the send / receive tables describe.
  virtual void* GetSendRecord() noexcept = 0;
  virtual void* GetReceiveRecord() noexcept = 0;
  // Slot 5: called side: calls the target with the record's values, stores
  // and returns its i32 result; calling side: does nothing, returns 0.
  virtual int32_t Invoke(void* target) noexcept = 0;
  // Slots 6, 7: the send record into a caller-held block; the receive record
  // from a flat range (*readSize: the bytes its members really used).
  [[nodiscard]] virtual result_t SerializeToBlock(const SerializationPair* pair, SerializedBlock* block) noexcept = 0;
  [[nodiscard]] virtual result_t DeserializeFromBlock(const SerializationPair* pair, range_t<const uint8_t> data,
                                                      uint32_t* readSize) noexcept = 0;
  // Slot 8: serializes the send record and appends it to *rope as one
  // stream-1 node (nothing when it has no bytes). A failure appends nothing.
  [[nodiscard]] virtual result_t SerializeAppend(const SerializationPair* pair, rope_v1::Rope* rope) noexcept = 0;
  // Slot 9: deserializes the receive record from the reader's position and
  // leaves the reader just after the bytes its members really used, so that
  // bytes after them remain (the call paths refuse them). An empty stream
  // is deserialized as an empty range (the serializer then fails).
  [[nodiscard]] virtual result_t DeserializeFromRope(const SerializationPair* pair,
                                                     rope_v1::RopeReader* reader) noexcept = 0;
};

// zyn::remoting::ArgumentPack
//
// The per-call object of a proxy method or stub invoker, on its stack: the
// marshaller operations, room for the serializer's description of the
// arguments (kMaxArgumentPositions fields and the end record, rebuilt by
// each serialization operation), the argument record and, on the called
// side, the target function. Owns nothing.
class ArgumentPack : public ArgumentMarshaller {
 public:
  // Left unset here: every serialization operation writes the records it
  // uses (and the end record) before the serializer reads them, so a pack
  // on a call's stack costs no clearing of the whole room.
  MetaInfoField descriptorFields[kMaxArgumentPositions + 1];
  MetaInfo descriptor = {};
  void* record = nullptr;
  void* target = nullptr;  // called side only
};

// The size of the stack buffer small argument records are serialized in;
// a byte vector larger than this travels in a block of its own.
inline constexpr uint32_t kSmallRecordSize = 256;

// zyn::remoting::SerializeRecordAppend()
//
// SerializeAppend's common step: serializes `record` as `descriptor`
// describes it (mode 0) with pair's serializer and appends the bytes to
// *rope as one stream-1 node. `descriptor` (here and below) is best static,
// one per table: the binary serializer keeps compiled plans per record
// address and checks them against the description on every call, so a
// descriptor rebuilt in a call's storage is served correctly but compiled
// again each time it changes. Small records go through a stack buffer, so
// only a large one allocates: it is measured and serialized once into a
// block of its size from pair's allocator, which the rope takes over. The
// serializer's failure is returned unchanged and nothing is appended;
// eOutOfMemory when the node cannot be added.
[[nodiscard]] result_t SerializeRecordAppend(const SerializationPair& pair, const void* record,
                                             const MetaInfo* descriptor, rope_v1::Rope* rope) noexcept;

// zyn::remoting::DeserializeRecordFromReader()
//
// DeserializeFromRope's common step: deserializes the rest of the reader's
// stream into `record` (in place when it lies in one range, else through a
// temporary copy) and positions the reader just after the bytes the
// record's members used (SerMode_ExactTopLevelEnd), so that left-over bytes
// stay in the reader. An empty rest is deserialized as an empty range. The
// serializer's failure is returned unchanged; eOutOfMemory for the copy.
[[nodiscard]] result_t DeserializeRecordFromReader(const SerializationPair& pair, void* record,
                                                   const MetaInfo* descriptor, rope_v1::RopeReader* reader) noexcept;

// zyn::remoting::ReadCallValues()
//
// The receiving steps both call paths share, in order: cut the
// null-argument mask off the end (when `nullFlags`; into context->mask and
// ->position), deserialize the values (pack slot 9), require that no bytes
// are left, demarshal (pack slot 2). Stops at the first failing step and
// says which, with its code; each call path traces and maps it in its own
// words. The leftover step's code is eBadCallData.
enum class CallValuesStep { kDone, kNullMask, kDeserialize, kLeftOver, kDemarshal };
struct CallValuesOutcome {
  CallValuesStep failed = CallValuesStep::kDone;
  result_t code = sOk;
};
CallValuesOutcome ReadCallValues(ArgumentPack& pack, const SerializationPair& pair, rope_v1::RopeReader& reader,
                                 MarshalContext& context, bool nullFlags) noexcept;

// zyn::remoting::ReleaseCallExports()
//
// Gives back one peer reference of every export noted in the context (the
// request or reply they were made for will never leave) and forgets them.
// Not to be called after a send failure: the peer may hold the proxies.
void ReleaseCallExports(MarshalContext* context) noexcept;

// zyn::remoting::CallExportsGuard
//
// Releases the call's exports when it goes out of scope, unless Keep() was
// called (the request or reply left).
class CallExportsGuard {
 public:
  explicit CallExportsGuard(MarshalContext* context) noexcept : m_context(context) {}
  ~CallExportsGuard() {
    if (m_context != nullptr) ReleaseCallExports(m_context);
  }
  CallExportsGuard(const CallExportsGuard&) = delete;
  CallExportsGuard& operator=(const CallExportsGuard&) = delete;
  void Keep() noexcept { m_context = nullptr; }

 private:
  MarshalContext* m_context;
};

// zyn::remoting::LocatorServices
//
// What the connection, its SendReceiveStub, the stub registry and the
// module's proxy/stub factory registry take from the locator they are made
// for: a reference to the locator, its allocator and its tracer (each null
// when the locator is null or has no such service). Constant after
// construction.
struct LocatorServices {
  explicit LocatorServices(IServiceLocator* from) noexcept : locator(from) {
    if (from != nullptr) {
      (void)GetInterface(from, allocator);
      (void)GetInterface(from, tracer);
    }
  }
  objptr_t<IServiceLocator> locator;
  objptr_t<IAllocator> allocator;
  objptr_t<ITracer> tracer;
};

// The mode DeserializeRecordFromReader reads with: the low 16 bits are 0
// (the writer's mode is not compared) and the top-level end is exact.
inline constexpr uint32_t kArgumentReadMode = 0x10000u | IBinarySerializer::SerMode_ExactTopLevelEnd;

// ---------------------------------------------------------------------------
// Call context.

// zyn::remoting::CallContext
//
// Built on the stack for each call handed to a stub: QueryInterface asks the
// connection first (so the stub reaches the stub registry) and, when it
// answers eNoInterface, the transport's call context (may be null); failing
// both, eNoInterface. AddRef and Release do nothing: valid only during the
// call. Every pointer is borrowed. The stub-side call path finds the
// context itself under `uuid` (an id of this process only, never sent) and
// borrows the registry it carries for the call instead of asking for a
// counted one.
class CallContext final : public IObject {
 public:
  static constexpr iid_t uuid = 0xCA11C0E7u;
  CallContext(IObject* connection, IObject* transportContext, IStubRegistry3* registry = nullptr) noexcept
      : m_connection(connection), m_transportContext(transportContext), m_registry(registry) {}
  uint32_t AddRef() noexcept override { return 0; }
  uint32_t Release() noexcept override { return 0; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override;
  // The connection's stub registry, valid for the call (null: not carried).
  IStubRegistry3* Registry() const noexcept { return m_registry; }

 private:
  IObject* m_connection;
  IObject* m_transportContext;
  IStubRegistry3* m_registry;
};

// zyn::remoting::CallRegistry()
//
// The stub registry of a call: borrowed from `callContext` when it is a
// CallContext carrying one, else asked of it (the counted reference kept in
// `holder`); null when neither gives one.
IStubRegistry3* CallRegistry(IObject* callContext, objptr_t<IStubRegistry3>& holder) noexcept;

}  // namespace zyn::remoting
