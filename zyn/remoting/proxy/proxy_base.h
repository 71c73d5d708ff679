// zyn/remoting/proxy/proxy_base.h
//
// The calling side of a remote call. `ProxyBase` is what every generated
// proxy embeds (the connection's serializer, connection, stub registry,
// tracer, the remote handle, the feature flags, the reference count);
// `SyncMethodProxy5` is the one synchronous call path of every proxy method:
// marshal, serialize into a request rope, append the null-argument mask and
// the caller's lowered priorities, send, then check, deserialize and
// demarshal the reply. `InternalQueryInterface` asks the remote object
// (method 1000). `ProxyObject<I>` is the generated proxy's base.
//
//   class ScannerProxy : public zyn::remoting::ProxyObject<IMailScanner> {
//     result_t Scan(...) noexcept override { ScanPack pack(...); return Call(frame, pack, result); }
//   };
//
// The call path holds no lock and changes no member of the proxy: every
// call builds its records, ropes and reader on the calling thread's stack
// and blocks in the connection until the reply arrives. The reference count
// is changed atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/rope/rope.h"

namespace zyn::remoting {

// zyn::remoting::ProxyBase
//
// Every interface member holds a reference. Keeps the proxy's reference
// count (the proxy object is counted by it, zyn::PartnerCounted). Not
// copied or moved.
class ProxyBase {
 public:
  // Members empty, count 1.
  ProxyBase() noexcept = default;
  // Releases the meta-info registry, tracer, stub registry and connection,
  // then serializer3, serializer and allocator.
  ~ProxyBase();
  ProxyBase(const ProxyBase&) = delete;
  ProxyBase& operator=(const ProxyBase&) = delete;

  // zyn::remoting::ProxyBase::Init()
  //
  // Takes a reference on the context's allocator, serializer, serializer3,
  // connection, stub registry, tracer and meta-info registry (not the
  // locator), copies the flags and stores *handle. Returns 0.
  result_t Init(const ProxyCreationContext& context, const uint64_t* handle) noexcept;

  // The count may rise again from 0: the stub registry hands out a proxy
  // whose last Release has not yet asked it (HandedOutAgain).
  uint32_t AddRef() noexcept { return m_refs.Increment(); }
  // Decrements; the caller asks HandedOutAgain at 0.
  uint32_t DropRef() noexcept { return m_refs.Decrement(); }
  RefCount& Count() noexcept { return m_refs; }

  // zyn::remoting::ProxyBase::HandedOutAgain()
  //
  // At count 0: asks the registry's ReleaseProxy(handle); true when the
  // registry handed the proxy out again meanwhile, so the object stays.
  bool HandedOutAgain() noexcept;

  // The pair handed to the pack's serialization slots.
  SerializationPair Pair() const noexcept { return {m_allocator.get(), m_serializer.get(), m_binaryFormat}; }
  uint64_t Handle() const noexcept { return m_handle; }
  uint32_t Flags() const noexcept { return m_flags; }
  IAllocator* Allocator() const noexcept { return m_allocator.get(); }
  ITracer* Tracer() const noexcept { return m_tracer.get(); }
  IORPCConnection* Connection() const noexcept { return m_connection.get(); }
  // The connection's IORPCRopeConnection, asked once and kept (counted)
  // while the proxy lives; null while the connection refuses it (asked again
  // by the next call). Any thread.
  IORPCRopeConnection* RopeConnection() noexcept;
  IStubRegistry3* Registry() const noexcept { return m_registry.get(); }
  IMetaInfoRegistryV1* MetaInfoRegistry() const noexcept { return m_metaInfoRegistry.get(); }

 private:
  // Constant after Init.
  objptr_t<IAllocator> m_allocator;
  objptr_t<IBinarySerializer> m_serializer;
  int8_t m_binaryFormat = 0;  // BinaryFormatOf(m_serializer), noted by Init
  objptr_t<IBinarySerializer3> m_serializer3;
  objptr_t<IORPCConnection> m_connection;
  objptr_t<IStubRegistry3> m_registry;
  objptr_t<ITracer> m_tracer;
  objptr_t<IMetaInfoRegistryV1> m_metaInfoRegistry;
  uint64_t m_handle = 0;
  uint32_t m_flags = 0;
  RefCount m_refs{1};
  std::atomic<IORPCRopeConnection*> m_ropes{nullptr};  // one reference, once set
};

// zyn::remoting::SyncMethodProxy5()
//
// One remote call of the method `frame` names with the arguments of `pack`.
// 0 when the call completed: the remote method's own result is then in the
// pack's record. Failures:
//   eCallFailed       marshalling or serializing the arguments failed; the
//                     reply's null mask unreadable; a send failure outside
//                     facility 2;
//   eInvalidArgument  the signature walks more than kMaxArgumentPositions
//                     positions (nothing is sent);
//   eBadCallData      empty reply, reply not deserializable, bytes left
//                     over after the results, demarshalling failed;
//   facility-2 codes  send failures of facility 2, as they are;
//   eOutOfMemory      memory for the call's records ran out.
// Failures are traced at level 800 ("ZYN remoting, SyncMethodProxy5: ..."),
// the reader's at 300.
[[nodiscard]] result_t SyncMethodProxy5(ProxyBase* proxy, const ProxyCallFrame* frame, ArgumentPack* pack) noexcept;

// zyn::remoting::InternalQueryInterface()
//
// QueryInterface of a proxy, answered by the remote object (method 1000):
// the interfaces that never cross a connection (tracer, allocator,
// serializer access, the two stub interfaces, marshal-by-value) give
// eNotSupported without traffic; every other id (0 and the proxy's own
// included) is asked of the peer, and the facet handle it answers becomes a
// proxy through the stub registry (AddRef'd into *out). The remote result
// passes through unchanged (eNotFound untraced); a reply shorter than 12
// bytes, a success with facet handle 0, or a failed proxy creation give
// eBadCallData; send failures map as in SyncMethodProxy5, except that a
// remote eNoInterface or eNotFound passes through.
[[nodiscard]] result_t InternalQueryInterface(ProxyBase* proxy, iid_t iid, void** out) noexcept;

// zyn::remoting::DoSendReceiveWithRopes()
//
// Sends through the connection's IORPCRopeConnection; a connection without
// it gets the request's stream 1 flattened through SendReceiveBuffer, and
// the reply bytes become one stream-1 node of *reply.
[[nodiscard]] result_t DoSendReceiveWithRopes(ProxyBase* proxy, uint64_t handle, uint32_t methodId,
                                              const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept;

// zyn::remoting::ProxyObject
//
// The base of a generated proxy of interface I: {I's method table,
// ProxyBase}, counted by the base's count (zyn::PartnerCounted). AddRef and
// Release act on that count; at 0 the proxy asks the registry
// (HandedOutAgain) and is destroyed unless it was handed out again, its
// block freed through the base's allocator. QueryInterface is
// InternalQueryInterface. Made by CreateProxyObject through the context's
// allocator.
template <typename I>
class ProxyObject : public PartnerCounted, public I {
 public:
  using interface_type = I;

  uint32_t AddRef() noexcept override { return m_base.AddRef(); }
  uint32_t Release() noexcept override { return PartnerCounted::Release(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override { return InternalQueryInterface(&m_base, iid, out); }

  ProxyBase& Base() noexcept { return m_base; }

 protected:
  ProxyObject() noexcept { CountIn(&m_base.Count()); }
  ~ProxyObject() override = default;

  // One method call: SyncMethodProxy5, then the method's own result.
  result_t Call(const ProxyCallFrame& frame, ArgumentPack& pack, const int32_t& result) noexcept {
    const result_t r = SyncMethodProxy5(&m_base, &frame, &pack);
    return ZYN_FAILED(r) ? r : result;
  }

 private:
  template <typename P>
  friend result_t CreateProxyObject(const ProxyCreationContext& context, uint64_t handle, iid_t iid,
                                    void** out) noexcept;
  template <zyn::detail::LiveCount Live, typename T>
  friend void zyn::detail::DestroyObjectIn(T* object, IAllocator* allocator) noexcept;

  void LastReleased() noexcept override {
    if (!m_base.HandedOutAgain()) Destroy();
  }
  void Destroy() noexcept override { zyn::detail::DestroyObjectIn(this, m_base.Allocator()); }

  ProxyBase m_base;
};

// zyn::remoting::CreateProxyObject()
//
// A new proxy P (a ProxyObject) for `handle` from the context's allocator
// (null: the process heap), initialised from `context`; its QueryInterface
// is not used: *out receives the proxy's I part (count 1) when iid is I's
// uuid or 0, else eNoInterface and nothing is kept. eOutOfMemory when the
// block cannot be had.
template <typename P>
[[nodiscard]] result_t CreateProxyObject(const ProxyCreationContext& context, uint64_t handle, iid_t iid,
                                         void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  P* proxy = nullptr;
  try {
    proxy = zyn::detail::NewObjectIn<P>(context.allocator);
  } catch (...) {
    return eOutOfMemory;
  }
  (void)proxy->Base().Init(context, &handle);
  using Interface = typename P::interface_type;
  if (iid != 0 && iid != Interface::uuid) {
    static_cast<ProxyObject<Interface>*>(proxy)->Destroy();  // never entered in the registry
    return eNoInterface;
  }
  *out = static_cast<Interface*>(proxy);
  return sOk;
}

}  // namespace zyn::remoting
