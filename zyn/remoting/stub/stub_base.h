// zyn/remoting/stub/stub_base.h
//
// The called side of a remote call. `StubBase` is what every generated stub
// embeds (allocator, serializers, locator, tracer, meta-info registry, flags,
// count); `InvokeAbstractedMethod6` is the one path that takes a request
// apart (priority record, null-argument mask, arguments, nothing left over),
// calls the object and builds the reply; `InvokeSpecialMethod4` answers
// method 1000, the remote QueryInterface, with a new stub handle for the
// requested interface; `StubFlatInvoke` is the flat-buffer form of a call.
// `StubObject<I, Derived>` is the generated stub's base.
//
//   class ScannerStub : public zyn::remoting::StubObject<IMailScanner, ScannerStub> {
//     result_t Dispatch(uint16_t id, const RopeNode* in, Rope* out, IObject* ctx) noexcept override;
//   };
//
// Calls reach a stub on the threads that deliver incoming calls, several at
// once; all per-call state lives on the calling thread's stack and no member
// of the stub changes. Priorities applied for a call are restored on every
// exit, before the stub returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/remoting/rope/rope.h"

namespace zyn::remoting {

// zyn::remoting::StubBase
//
// Every member holds a reference; the connection and the stub registry
// reach the stub with each call instead (through the call context).
class StubBase {
 public:
  StubBase() noexcept = default;
  // Releases meta-info registry, tracer, locator, serializer3, serializer
  // and allocator, in that order.
  ~StubBase();
  StubBase(const StubBase&) = delete;
  StubBase& operator=(const StubBase&) = delete;

  // Takes a reference on the context's locator, allocator, tracer,
  // serializer, serializer3 and meta-info registry; copies the flags.
  result_t Init(const ProxyCreationContext& context) noexcept;

  SerializationPair Pair() const noexcept { return {m_allocator.get(), m_serializer.get(), m_binaryFormat}; }
  IAllocator* Allocator() const noexcept { return m_allocator.get(); }
  ITracer* Tracer() const noexcept { return m_tracer.get(); }
  IMetaInfoRegistryV1* MetaInfoRegistry() const noexcept { return m_metaInfoRegistry.get(); }
  uint32_t Flags() const noexcept { return m_flags; }

 private:
  // Constant after Init.
  objptr_t<IAllocator> m_allocator;
  objptr_t<IBinarySerializer> m_serializer;
  int8_t m_binaryFormat = 0;  // BinaryFormatOf(m_serializer), noted by Init
  objptr_t<IBinarySerializer3> m_serializer3;
  objptr_t<IServiceLocator> m_locator;
  objptr_t<ITracer> m_tracer;
  objptr_t<IMetaInfoRegistryV1> m_metaInfoRegistry;
  uint32_t m_flags = 0;
};

// zyn::remoting::InvokeAbstractedMethod6()
//
// Runs one call of the method `frame` names through `pack`, whose target is
// the interface method to call on `target`. Results:
//   eCallFailed       no call context or no stub registry behind it; the
//                     null-argument mask unreadable; arguments not
//                     deserializable or not demarshallable;
//   eBadCallData      bytes left over after the arguments (the target is not
//                     called); results not marshallable or serializable;
//   eInvalidArgument  the signature walks more than kMaxArgumentPositions;
//   eOutOfMemory      memory for the call's records ran out;
//   the reader's and the priority record's codes, as they are.
// 0 otherwise; the target's own result travels in the reply.
[[nodiscard]] result_t InvokeAbstractedMethod6(StubBase* stub, ProxyCallFrame* frame, ArgumentPack* pack,
                                               const rope_v1::RopeNode* request, rope_v1::Rope* reply,
                                               IObject* callContext, void* target) noexcept;

// zyn::remoting::InvokeSpecialMethod4()
//
// Method 1000 (all 16 bits; any other id gives eMethodNotFound): request
// {u32 iid}, reply {i32 result, u64 handle}. The reply is reserved first as
// {eCallFailed, 0} and updated in place. Asks `target` for iid and exports
// the answer through the call context's stub registry (CreateStub); the
// queried interface is released on every exit. No call context gives
// eInvalidArgument, a request shorter than 4 bytes eCallFailed; the target's
// QueryInterface and CreateStub failures are returned as they are.
[[nodiscard]] result_t InvokeSpecialMethod4(StubBase* stub, ProxyCallFrame* frame, const rope_v1::RopeNode* request,
                                            rope_v1::Rope* reply, IObject* callContext, IObject* target) noexcept;

// zyn::remoting::StubFlatInvoke()
//
// The flat form: a stream-1 range node over [data, data + size) dispatched
// through `rope`; on success *replyData receives the reply's stream 1
// (untouched on failure).
[[nodiscard]] result_t StubFlatInvoke(IRopeStub* rope, uint16_t methodId, const uint8_t* data, uint32_t size,
                                      vector_t<uint8_t>* replyData, IObject* callContext) noexcept;

// zyn::remoting::StubObject
//
// The base of a generated stub for interface I: the primary interface
// (IStub, also id 0), the rope interface (the generated Dispatch), StubBase
// and the target (held with a reference); its own count (1 at creation).
// Release at 0 destroys the stub and frees its block through the stub's
// allocator. Stubs are not counted in the live-object counter: their
// connection's stub registry accounts for them.
template <typename I>
class StubObject : public RefCounted, public IStub, public IRopeStub {
 public:
  using interface_type = I;

  uint32_t AddRef() noexcept override { return RefCounted::AddRef(); }
  uint32_t Release() noexcept override { return RefCounted::Release(); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    if (iid == 0 || iid == IStub::uuid) {
      *out = static_cast<IStub*>(this);
    } else if (iid == IRopeStub::uuid) {
      *out = static_cast<IRopeStub*>(this);
    } else {
      *out = nullptr;
      return eNoInterface;
    }
    AddRef();
    return sOk;
  }
  result_t StubFlatInvoke(uint16_t methodId, const uint8_t* data, uint32_t size, vector_t<uint8_t>* replyData,
                          IObject* callContext) noexcept override {
    return remoting::StubFlatInvoke(this, methodId, data, size, replyData, callContext);
  }
  result_t Disconnect() noexcept override { return sOk; }

  StubBase& Base() noexcept { return m_base; }
  I* Target() const noexcept { return m_target.get(); }

  static constexpr zyn::detail::LiveCount kLive = zyn::detail::LiveCount::kNotCounted;

 protected:
  StubObject() noexcept : RefCounted(1) {}
  ~StubObject() override = default;

  // The remote QueryInterface, for the generated Dispatch.
  result_t SpecialMethod(ProxyCallFrame* frame, const rope_v1::RopeNode* request, rope_v1::Rope* reply,
                         IObject* callContext) noexcept {
    return InvokeSpecialMethod4(&m_base, frame, request, reply, callContext, m_target.get());
  }

 private:
  template <typename S>
  friend result_t CreateStubObject(const ProxyCreationContext& context, typename S::interface_type* target,
                                   IStub** out) noexcept;
  template <zyn::detail::LiveCount Live, typename T>
  friend void zyn::detail::DestroyObjectIn(T* object, IAllocator* allocator) noexcept;

  void Destroy() noexcept override { zyn::detail::DestroyObjectIn<kLive>(this, m_base.Allocator()); }

  StubBase m_base;
  objptr_t<I> m_target;
};

// zyn::remoting::CreateStubObject()
//
// A new stub S for `target` (a reference is taken) from the context's
// allocator; *out receives its primary interface (count 1). eInvalidArgument
// for a null target or out, eOutOfMemory when the block cannot be had.
template <typename S>
[[nodiscard]] result_t CreateStubObject(const ProxyCreationContext& context, typename S::interface_type* target,
                                        IStub** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (target == nullptr) return eInvalidArgument;
  S* stub = nullptr;
  try {
    stub = zyn::detail::NewObjectIn<S, StubObject<typename S::interface_type>::kLive>(context.allocator);
  } catch (...) {
    return eOutOfMemory;
  }
  (void)stub->Base().Init(context);
  stub->m_target.reset(target);
  *out = static_cast<IStub*>(stub);
  return sOk;
}

}  // namespace zyn::remoting
