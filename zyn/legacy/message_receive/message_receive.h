// zyn/legacy/message_receive/message_receive.h
//
// `Proxy_MsgReceive`, the message-received entry of the layer's proxy
// interfaces: a message the older framework delivers to a remote proxy (a
// class, an id, the sending, context and receiving objects, and a buffer or
// a serializable object) is carried to the object's owning process through
// the remote manager's call operation. What it needs of the layer (the
// proxy's connection, the host's server object, the forwarding call) comes
// through `IMessageReceiveLayer`.
//
//   core internal table entry 10: return Proxy_MsgReceive(layer, tracer, object, cls, id, sender, context,
//                                                         receiver, buffer, size);
//
// Messages arrive on any thread of the core; the layer is thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "zyn/base/itracer.h"
#include "zyn/base/result.h"
#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/core_contract/layer_messages.h"

namespace zyn::legacy {

// A size pointer of all ones: the buffer's place holds a serializable object.
inline const uint32_t* const kSerializableMessage = reinterpret_cast<const uint32_t*>(~uintptr_t{0});
// The forwarding calls: remote-API methods 13 (with a buffer) and 14 (with a
// serializable object), with the client impersonated.
inline constexpr uint32_t kForwardFlags = 3;
inline constexpr uint32_t kForwardBufferMethod = 13;
inline constexpr uint32_t kForwardObjectMethod = 14;

// What the layer knows of a proxy's connection.
struct ProxyConnection {
  bool hasConnection = false;         // the proxy has a ConnectionRef
  bool connected = false;             // ConnectionRef::IsConnected
  uint32_t peerProcessId = 0xFFFFFFFFu;
  bool legacyAccessForbidden = false; // the connection's session forbids legacy calls
  bool isConnectionRoot = false;      // the proxy is the connection's own root proxy
};

// zyn::legacy::IMessageReceiveLayer
class IMessageReceiveLayer {
 public:
  virtual ~IMessageReceiveLayer() = default;
  // The connection of `proxy` (its session taken with a reference, held
  // until Forward returns or the next Describe).
  virtual void DescribeProxy(const dvcore::DravelObject* proxy, ProxyConnection* out) noexcept = 0;
  // Whether `sender` is this process's server object (the host's).
  virtual bool IsOwnServerObject(const dvcore::DravelObject* sender) noexcept = 0;
  // The remote manager's call on `proxy` (InvokeV): the method with these
  // type words and values; its result.
  [[nodiscard]] virtual result_t Forward(dvcore::DravelObject* proxy, uint32_t flags, uint32_t method,
                                         std::span<const uint32_t> types, std::span<const uint64_t> values) noexcept = 0;
};

// zyn::legacy::Proxy_MsgReceive()
//
// Carries the message to the proxy's owner. 0 without doing anything for no
// object (traced), for class 0xFFFF1001, for a proxy without a live
// connection (traced "no connection") and for a global message whose
// sender is this process's server object; 2 (traced) when the session
// forbids legacy access and the object is the connection's root proxy. A
// buffer in memory that is not committed read-write is forwarded as a
// scratch copy of its size rounded up to 16 bytes: the readable bytes
// copied in, zeros where the memory cannot be read; the caller's buffer is
// never written. A failed forward (0x80000240) of a global message gives 0
// after two trace lines; every other result is the forward's.
[[nodiscard]] result_t Proxy_MsgReceive(IMessageReceiveLayer* layer, ITracer* tracer, dvcore::DravelObject* object,
                                        uint32_t messageClass, uint32_t messageId, dvcore::DravelObject* sender,
                                        dvcore::DravelObject* context, dvcore::DravelObject* receiver,
                                        const void* buffer, const uint32_t* size) noexcept;

}  // namespace zyn::legacy
