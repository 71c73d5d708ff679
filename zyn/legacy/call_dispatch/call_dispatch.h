// zyn/legacy/call_dispatch/call_dispatch.h
//
// The server side of a legacy object call (call type 1): the call data
// names a public object, a method (an interface method, an entry of the
// object's system table or of the remote-API method table) and its
// arguments as parameter records; `rpc_send_receive_server` checks all of
// it, builds the argument slots, calls the method and writes the out values
// back into the call data, which is the reply. What the dispatch needs of
// the layer (the public objects, the interface descriptions, impersonation,
// handing objects back) comes through `ILegacyCallEnvironment`.
//
//   result_t r = rpc_send_receive_server(environment, tracer, callData, length);  // callData is the reply
//
// Any number of threads dispatch at once; the environment is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/result.h"
#include "zyn/legacy/core_contract/core_contract.h"

namespace zyn::legacy {

// Legacy results of the dispatch.
inline constexpr result_t eLegacyBadCall = static_cast<result_t>(0x800000C0u);      // method, types or count
inline constexpr result_t eLegacyNotPublic = static_cast<result_t>(0x800000D0u);    // an object not public
inline constexpr result_t eLegacyCallRefused = static_cast<result_t>(0x80000240u);  // a failed check of the object

// The owner key of the object lock of a call that is not plain.
inline constexpr uint64_t kCallOwnerKey = 12345;
// Argument slots: the 120-byte area and the most a call may fill.
inline constexpr size_t kArgumentSlots = 15;
inline constexpr size_t kMaxCallSlots = 10;
inline constexpr size_t kRemoteApiMethodCount = 19;

// What the remote manager knows of a registered interface.
struct InterfaceMethodInfo {
  uint32_t methodCount = 0;
  // The expected parameter types of the method (null: no list), in order.
  const uint32_t* types = nullptr;
  size_t typeCount = 0;
};

// zyn::legacy::ILegacyCallEnvironment
//
// The layer as the dispatch sees it. Each operation is thread-safe, never
// throws and holds no lock across a call-back.
class ILegacyCallEnvironment {
 public:
  virtual ~ILegacyCallEnvironment() = default;

  // Whether a peer may name `object` (the public objects; null is).
  virtual bool IsPublicObject(const dvcore::DravelObject* object) noexcept = 0;
  // Whether `object` is a remote root proxy (its method table is the copied
  // root table).
  virtual bool IsRemoteRootProxy(const dvcore::DravelObject* object) noexcept = 0;
  // The remote manager's record of interface `iid` (looked up under its
  // lock) with method `method`'s expected types; false when not recorded.
  virtual bool DescribeInterface(uint32_t iid, uint32_t method, InterfaceMethodInfo* out) noexcept = 0;
  // The 19 entries of the remote-API method table (entries may be null).
  virtual const dvcore::Entry* RemoteApiMethods() noexcept = 0;
  // The root, whose method entries 33 and 34 write and rebuild serializable
  // objects; null: none.
  virtual dvcore::DravelObject* Root() noexcept = 0;
  // Enters the legacy host for the call (its use count); false: no host.
  virtual bool EnterHost() noexcept = 0;
  virtual void LeaveHost() noexcept = 0;
  // Impersonates the RPC client of the call: 0, or the failure (the call
  // is then refused, never run as the server).
  [[nodiscard]] virtual result_t ImpersonateClient() noexcept = 0;
  // Impersonates the stored default token; false when there is none.
  virtual bool ImpersonateStoredToken() noexcept = 0;
  // Gives the thread its own identity back after either impersonation.
  virtual void RevertImpersonation() noexcept = 0;
  // The handle under which the calling process may use `object` (a stub
  // for it on the call's connection): 0 with *handle, or the failure.
  [[nodiscard]] virtual result_t HandBackObject(dvcore::DravelObject* object, uint64_t* handle) noexcept = 0;
  // Hands a serialized form that grew beyond its record back to the
  // calling process (the remote manager's call on `object` with 2, 0x11, 5).
  [[nodiscard]] virtual result_t SendGrownSerializable(dvcore::DravelObject* object, const uint8_t* bytes,
                                                       uint32_t size) noexcept = 0;
};

// zyn::legacy::rpc_send_receive_server()
//
// Runs one legacy object call on `callData` (`length` bytes, changed in
// place for the out values). Checks, in order: the header (0x800000C0 when
// short), the object public and locked (slot 78) and its call target
// (slot 15) public and locked, each failure traced "rmt\trpc_send_receive_server
// failed, " and given as 0x80000240; for an interface method the target's
// interface (slot 21), a recorded interface with the method inside its count
// (an interface the remote manager has not recorded is refused: its count is
// unknown), the expected types; the records (every head and value inside the
// call data, strictly increasing offsets, at most ten argument slots, a
// serializable of at least 4096 bytes, an object value of 8 bytes, public
// when given in); the method's entry (remote-API index below 19, system
// index below 140 and not null). These give 0x800000C0 (0x800000D0 for an
// object given in that is not public) without calling anything. Then the
// method's own result; a failed hand-back of an out object gives
// 0x80000040. Every lock, impersonation and host entry is undone before it
// returns.
[[nodiscard]] result_t rpc_send_receive_server(ILegacyCallEnvironment* environment, ITracer* tracer, uint8_t* callData,
                                               size_t length) noexcept;

// zyn::legacy::IsRebuiltObjectSlot()
//
// Whether `slot` is the argument the dispatch running on this thread passed
// for a serializable record (the address of its rebuilt object), so that a
// method can tell it from a number a peer sent in its place.
bool IsRebuiltObjectSlot(const void* slot) noexcept;

// zyn::legacy::IsOutValueSlot()
//
// Whether `slot` is the value of a by-reference record of the call the
// dispatch runs on this thread, at least `width` bytes wide: where a method
// may write an out value without reaching into another record.
bool IsOutValueSlot(const void* slot, size_t width) noexcept;

// zyn::legacy::LegacyCallEntry()
//
// rpc_send_receive_server behind the call boundary: a C++ exception that
// escapes becomes 0x80000072.
[[nodiscard]] result_t LegacyCallEntry(ILegacyCallEnvironment* environment, ITracer* tracer, uint8_t* callData,
                                       size_t length) noexcept;

}  // namespace zyn::legacy
