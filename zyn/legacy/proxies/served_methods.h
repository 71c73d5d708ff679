// zyn/legacy/proxies/served_methods.h
//
// The 19 remote API methods a peer runs in this process (legacy calls with
// call flag 2): the other side of `RemoteApiProxyPeer` (3, 6, 7, 8), of the
// state export (5), of the proxies' forwarding handlers (9 to 14) and of
// the layer's requests to a peer (1, 2, 4, 15 to 17). The dispatch calls
// the entries of `ServedRecordMethods()` with the call target first; they
// act on the records, connection and layer of the `ServingScope` open on
// the calling thread (the server entry opens one around each dispatch);
// without one they refuse with 0x80000240.
//
//   ServingScope scope({&records, &published, callerConnection, &layer});
//   r = rpc_send_receive_server(environment, tracer, data, size);  // environment's table: ServedRecordMethods()
// The scope belongs to its thread; the entries are as thread-safe as the
// records and the layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/proxies/proxy_records.h"

namespace zyn::legacy {

// The remote API methods (the index of a call with call flag 2).
inline constexpr uint32_t kMethodGetObject = 1;
inline constexpr uint32_t kMethodReleaseObject = 2;
inline constexpr uint32_t kMethodStubForProcess = 4;
inline constexpr uint32_t kMethodImportState = 5;
inline constexpr uint32_t kMethodCreateObject = 9;
inline constexpr uint32_t kMethodCreateObjectEx = 10;
inline constexpr uint32_t kMethodAddHandlers = 11;
inline constexpr uint32_t kMethodRemoveHandlers = 12;
inline constexpr uint32_t kMethodMessage = 13;
inline constexpr uint32_t kMethodSerializableMessage = 14;
inline constexpr uint32_t kMethodRootPrepared = 15;
inline constexpr uint32_t kMethodCloseRequest = 16;
inline constexpr uint32_t kMethodRootMessage = 17;

// The message class the remote manager's own handler takes (with
// dmc_REMOTE_GLOBAL) in place of the root's message entry.
inline constexpr uint32_t kMessageManager = 0xFFFF1004u;
// The property an object gets once its state was imported or exported.
inline constexpr uint32_t kPropStateImported = 0x10600003u;
// The most bytes of a name method 1 looks up.
inline constexpr uint32_t kMaxObjectName = 260;
// The handle of a self-reference in an exported state.
inline constexpr uint64_t kSelfHandle = ~uint64_t{0};

// A message a peer delivers through methods 13 and 14.
struct ServedMessage {
  uint32_t messageClass = 0;
  uint32_t messageId = 0;
  dvcore::DravelObject* sender = nullptr;  // each public (or null)
  dvcore::DravelObject* context = nullptr;
  dvcore::DravelObject* receiver = nullptr;
  const void* data = nullptr;              // the buffer (method 13) or the rebuilt object (14)
  uint32_t size = 0;                       // kSerializedMessageSize for method 14
};
inline constexpr uint32_t kSerializedMessageSize = 0xFFFFFFFFu;

// zyn::legacy::IServedLayer: what the served methods ask of the running
// layer beyond the records. Any thread; no lock of the records is held
// while it is called, except by SavedRootEntry (a lookup).
class IServedLayer {
 public:
  virtual ~IServedLayer() = default;
  // Method 1 without an object: the local object published under `name`
  // (null: none).
  virtual dvcore::DravelObject* FindNamedObject(const char* name) noexcept = 0;
  // Method 4: the connection to process `processId` with one count for the
  // caller to release (null: there is none).
  virtual ConnectionRef* ConnectionToProcess(uint32_t processId) noexcept = 0;
  // Methods 13 and 14 for kMessageManager and dmc_REMOTE_GLOBAL: the remote
  // manager's message handler; its result is the method's.
  virtual dvcore::legacy_result_t OnManagerMessage(const ServedMessage& message) noexcept = 0;
  // Method 15: the root is marked prepared.
  virtual void MarkRootPrepared() noexcept = 0;
  // The root's system entry `index` as it was before the layer hooked it
  // (70 and 72 for methods 11 and 12); null when there is none.
  virtual dvcore::Entry SavedRootEntry(size_t index) noexcept = 0;
};

// What the served methods act on.
struct ServingContext {
  ProxyRecords* records = nullptr;
  PublicObjectSet* published = nullptr;
  ConnectionRef* caller = nullptr;  // the connection of the calling peer
  IServedLayer* layer = nullptr;    // null: methods 1 by name, 4, 11 to 15 refuse with 0x80000240
  // The call data being dispatched: every slot a method takes as an address
  // must lie inside it (else 0x80000046), so a number a peer sent in its
  // place is never written or read through.
  uint8_t* callData = nullptr;
  size_t callSize = 0;
};

// zyn::legacy::ServingScope: makes `context` the one of this thread's
// served methods until it ends (scopes nest).
class ServingScope {
 public:
  explicit ServingScope(const ServingContext& context) noexcept;
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  ServingContext m_context;
  const ServingContext* m_previous;
};

// The 19 entries, each (target, then the slots the records give), each a
// legacy result. An object named by a peer is used only when it is public
// (0x800000D0 otherwise, nothing read of it); a handle of the records only
// when it is a live record of the named kind (the same code). The records
// each method takes, in order:
// - 0, 18: none; 0x80000042.
// - 1 (object: kind 50; name: by-reference buffer of at most 260 bytes,
//   its NUL optional; out handle: by-reference u64): the object, or without
//   one the object published under the name (0x800000C5 when none), locked
//   through the core (entry 78), its stub for the calling connection made
//   with addRef and export (ProxyRecords::GiveObject: the connection counts
//   the reference handed to its peer), unlocked; no handle: 0x80000240.
// - 2 (object: kind 50): one reference the calling connection was handed
//   by method 1 and still holds released through the core (entry 31;
//   ProxyRecords::ReleaseGivenObject); none held: 0x800000D0, nothing
//   released; the layer's own proxies and stub records and the root are
//   refused (0x80000046), a core without the entry gives 0x80000042.
// - 3 (parent handle: u64; addRef: u32; description: by-reference buffer of
//   32 bytes; out handle: by-reference u64): under the proxies lock the
//   parent (public) locked through the core, the proxy made under it,
//   unlocked; the description's size else: 0x80000046.
// - 4 (object: kind 50; process id: u32; out handle: by-reference u64): the
//   stub for the object on the connection to that process (none:
//   0x8000004C; no out: 0x80000046).
// - 5 (proxy handle: u64; state: by-reference buffer): for a live proxy
//   (checked and held by one count under the proxies lock, the lock given
//   back before the core is called), its state imported (entry 75, mode 8)
//   with stored handles converted (all ones: the proxy itself; a live proxy
//   of the records: itself; anything else: 0), then, when the core took it,
//   property 0x10600003 set to 1, the count given back; 0 whatever the
//   import gives.
// - 6, 7, 8 (handle: u64): PeerAddReference, PeerCloseProxy, PeerCloseStub.
// - 9, 10 (out object: by-reference kind 50; interface: u32; plug-in: u32;
//   a u32 kept for the wire): the root's entry 19 or 45 under the target
//   (public), the new object handed back by the dispatch.
// - 11, 12 (records: by-reference buffer of 32-byte MessageHandlerRecords):
//   every record's object public, then the root's entry 70 or 72 as saved
//   before the hook, with the records.
// - 13 (class, id: u32; sender, context, receiver: kind 50; buffer: kind 48
//   with its size through the record); 14 (the same with a serializable
//   object in the buffer's place, taken only from the dispatch's own slot
//   of the object it rebuilt): the three objects public, then
//   kMessageManager and dmc_REMOTE_GLOBAL to the layer's OnManagerMessage,
//   any other class to the target through the root's whole-message entry
//   (80: class, id, the three objects, buffer and size) or, in a core
//   without it, its message entry (28: class, buffer, size).
// - 15: the layer's MarkRootPrepared; 0.
// - 16: the root sent 0xFFFF1003 (the close request); 0.
// - 17 (class: u32; data: by-reference buffer): the root sent the class
//   with the data; no data: 0, nothing sent.
const dvcore::Entry* ServedRecordMethods() noexcept;

}  // namespace zyn::legacy
