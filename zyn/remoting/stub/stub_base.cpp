// zyn/remoting/stub/stub_base.cpp
#include "zyn/remoting/stub/stub_base.h"

#include <cstring>
#include <new>

#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/core/wire.h"
#include "zyn/remoting/priority/call_priority.h"

namespace zyn::remoting {
namespace {

using rope_v1::MakeRangeRope;
using rope_v1::Rope;
using rope_v1::RopeNode;
using rope_v1::RopeReader;

// Runs the receiving side of a remote call: it decodes a request rope, calls the target and writes
// the results to a reply rope. InvokeAbstractedMethod6 and InvokeSpecialMethod4 check pointers and
// turn exceptions into result codes around InvokeImpl and SpecialImpl; the second answers a remote
// interface query with a new stub handle. StubFlatInvoke does the same for callers with flat
// buffers, going through Dispatch. All of them depend on the services stored by StubBase::Init.
// The priority record has to leave the request before the arguments are read, because bytes left
// over count as an error.
constexpr uint32_t kDbg = ITracer::tlDBG;
constexpr uint32_t kErr = ITracer::tlERR;

constexpr detail::CheckLocation kAssignCheck{"stub_base_impl", 133, "reader.Assign(in, stream_ids::RequestData)",
                                             "ZYN_SUCCEEDED(_result)"};
constexpr detail::CheckLocation kPriorityCheck{"stub_base_impl", 140, "priority.DeserializeFromRope(reader)",
                                               "ZYN_SUCCEEDED(_result)"};

// ". methodId = 3, interface = 1234, staticAttr = 0"
struct Trailer {
  // Borrowed, so the frame has to outlive the trace statement.
  const ProxyCallFrame* frame;
  bool fullId;  // the method id as received instead of its index
};
detail::TraceStream& operator<<(detail::TraceStream& out, const Trailer& t) noexcept {
  // The short form masks the flag bits away, so the same method prints the same number with or
  // without a priority record.
  const unsigned id = t.fullId ? t.frame->methodId : (t.frame->methodId & kMethodIndexMask);
  return out << ". methodId = " << id << ", interface = " << static_cast<unsigned>(t.frame->interface)
             << ", staticAttr = " << static_cast<unsigned>(t.frame->staticAttr);
}

// Puts the thread's priorities back when the call leaves, whatever way.
class PriorityRestorer {
 public:
  explicit PriorityRestorer(const SavedCallPriority& saved) noexcept : m_saved(saved) {}
  // Runs on early returns and during unwinding alike. Without a priority record it gets a default
  // SavedCallPriority.
  ~PriorityRestorer() { RestoreCallPriority(&m_saved); }
  PriorityRestorer(const PriorityRestorer&) = delete;
  PriorityRestorer& operator=(const PriorityRestorer&) = delete;
  // Writable because the mask is narrowed after construction, once it is known what was really
  // applied.
  SavedCallPriority& saved() noexcept { return m_saved; }

 private:
  SavedCallPriority m_saved;
};

// Needs a variable named stub in scope, and text must be a string literal, since it is joined to
// the prefix at compile time.
#define ZYN_STUB_TRACE(level, text) ZYN_TRACE(stub->Tracer(), (level)) << "ZYN remoting, InvokeAbstractedMethod6: " text

// The result tells whether the call could be carried out and answered, not what the method
// returned. Everything except callContext and target must be non-null, which the public wrapper
// checks.
result_t InvokeImpl(StubBase* stub, ProxyCallFrame* frame, ArgumentPack* pack, const RopeNode* request, Rope* reply,
                    IObject* callContext, void* target) {
  const Trailer trailer{frame, false};
  // 1. The connection's stub registry, through the call context.
  if (callContext == nullptr) return eCallFailed;
  objptr_t<IStubRegistry3> counted;
  // registry is a raw pointer, so counted stays in scope until the end of the call for any
  // reference that CallRegistry places in it.
  IStubRegistry3* registry = CallRegistry(callContext, counted);
  if (registry == nullptr) return eCallFailed;
  // 2. The request data (the connection's header is already hidden).
  RopeReader reader;
  if (const result_t r = reader.Assign(*request, stream_ids::RequestData); ZYN_FAILED(r)) {
    ZYN_TRACE(stub->Tracer(), kErr) << kAssignCheck << "result = " << ResultCode(r)
                                    << "ZYN remoting, InvokeAbstractedMethod6: cannot process incoming packet";
    return r;
  }
  // 3. The priority record ends the request when the id says so.
  CallPriority priority;
  const bool hasPriority = (frame->methodId & kMethodIdPriorityFlag) != 0;
  if (hasPriority) {
    // Taking the record off the end shortens what the reader has left, so ReadCallValues later
    // sees only the arguments and the null mask.
    if (const result_t r = priority.DeserializeFromRope(reader); ZYN_FAILED(r)) {
      ZYN_TRACE(stub->Tracer(), kErr) << kPriorityCheck << "result = " << ResultCode(r)
                                      << "ZYN remoting, InvokeAbstractedMethod6: cannot deserialize priority";
      return r;
    }
    ZYN_STUB_TRACE(kDbg, "priority flag detected in method.") << Trailer{frame, true};
  }
  // 4. Lower the thread for the call; restored on every exit from here on.
  PriorityRestorer restorer(hasPriority ? SaveCallPriority(frame->staticAttr) : SavedCallPriority{});
  // Keeps only the bits that were both saved and reported as applied. With saved bits 11 and
  // applied bits 01 the mask becomes 01, so a setting that was never changed is not marked for
  // restoring.
  if (hasPriority) restorer.saved().mask &= ApplyCallPriority(&priority, frame->staticAttr);
  // 5., 6. The context and the null-argument mask.
  const bool nullFlags = (stub->Flags() & kFlagNullArgumentFlags) != 0;
  MarshalContext context{registry,
                         stub->Allocator(),
                         stub->Tracer(),
                         stub->MetaInfoRegistry(),
                         0,
                         0,
                         static_cast<uint8_t>(nullFlags ? 1 : 0)};
  // 6.-9. The null-argument mask, the arguments and nothing after them,
  // demarshalling (handles become proxies, null bits become nulls).
  const SerializationPair pair = stub->Pair();
  // Everything is read and checked before the target is touched, so a malformed request never
  // reaches the method.
  const CallValuesOutcome read = ReadCallValues(*pack, pair, reader, context, nullFlags);
  // The detailed code goes only to the trace. The caller gets eBadCallData for surplus bytes and
  // eCallFailed for the other steps.
  switch (read.failed) {
    case CallValuesStep::kDone:
      break;
    case CallValuesStep::kNullMask:
      ZYN_STUB_TRACE(kErr, "Failed to read the array of null argument flags, errCode = ")
          << ResultCode(read.code) << trailer;
      return eCallFailed;
    case CallValuesStep::kDeserialize:
      ZYN_STUB_TRACE(kDbg, "Failed to deserialize input arguments, errCode = ") << ResultCode(read.code) << trailer;
      return eCallFailed;
    case CallValuesStep::kLeftOver:
      ZYN_STUB_TRACE(kDbg, "Deserialization of input arguments consumed ")
          << reader.Position() << " bytes, while data size is " << reader.Total() << " bytes" << trailer;
      return eBadCallData;
    // Shares the default branch, so a step value not listed here also stops the call instead of
    // falling through to Invoke.
    case CallValuesStep::kDemarshal:
    default:
      ZYN_STUB_TRACE(kDbg, "Failed to demarshal input arguments, errCode = ") << ResultCode(read.code) << trailer;
      return eCallFailed;
  }
  // Also checked before Invoke, so a call refused for its number of positions has had no effect on
  // the target.
  if (context.position > kMaxArgumentPositions) {
    ZYN_STUB_TRACE(kDbg, "Too many argument positions: ") << context.position << trailer;
    return eInvalidArgument;
  }
  // 10. The call; its result travels in the record.
  (void)pack->Invoke(target);
  // 11.-13. The results and the (always empty) mask.
  context.mask = 0;
  // The same context serves both directions. Without the reset, output positions would carry on
  // from where the input stopped.
  context.position = 0;
  // Cleared before the guard is created, so that the guard covers only objects exported for this
  // reply.
  context.exportCount = 0;
  // Objects exported for a reply that never leaves are released again.
  CallExportsGuard exports(&context);
  // Comes before serializing for the same reason that demarshalling comes after reading: the
  // record has to be in its wire form when the bytes are written.
  if (const result_t r = pack->Marshal(&context); ZYN_FAILED(r)) {
    ZYN_STUB_TRACE(kDbg, "Failed to marshal output arguments, errCode = ") << ResultCode(r) << trailer;
    return eBadCallData;
  }
  if (const result_t r = pack->SerializeAppend(&pair, reply); ZYN_FAILED(r)) {
    ZYN_STUB_TRACE(kDbg, "Failed to serialize output arguments, errCode = ") << ResultCode(r) << trailer;
    return eBadCallData;
  }
  if (nullFlags) {
    // A local is enough, because AddNodeWithData copies the bytes into the reply. The mask follows
    // the serialized results. If this step fails the results are already in the reply, so a caller
    // must ignore the reply on failure.
    const uint32_t mask = context.mask;
    if (const result_t r = reply->AddNodeWithData(range_t<const uint8_t>(reinterpret_cast<const uint8_t*>(&mask),
                                                                         reinterpret_cast<const uint8_t*>(&mask + 1)),
                                                  stream_ids::RequestData);
        ZYN_FAILED(r)) {
      ZYN_STUB_TRACE(kDbg, "Failed to append a collection of null flags to the serialized out-arguments, errCode = ")
          << ResultCode(r) << trailer;
      return eBadCallData;
    }
  }
  // Reached only when the whole reply is built; every earlier return lets the guard release the
  // exports.
  exports.Keep();
  return sOk;
}

#undef ZYN_STUB_TRACE

result_t SpecialImpl(StubBase* stub, ProxyCallFrame* frame, const RopeNode* request, Rope* reply, IObject* callContext,
                     IObject* target) {
  if (callContext == nullptr) return eInvalidArgument;
  // This entry point knows a single method id, and any other leaves the reply without a record.
  if (frame->methodId != kMethodRemoteQueryInterface) {
    ZYN_TRACE(stub->Tracer(), kDbg) << "ZYN remoting, InvokeSpecialMethod4: Unknown method id"
                                    << ". methodId = " << static_cast<unsigned>(frame->methodId)
                                    << ", interface = " << static_cast<unsigned>(frame->interface);
    return eMethodNotFound;
  }
  // The reply record first: later failures leave {eCallFailed, 0} in it.
  uint8_t* record = reply->AllocateBlock(wire::kReplyPrefixSize);
  if (record == nullptr) return eOutOfMemory;
  // The node refers to this block directly, so encoding into record again at the end changes the
  // reply in place without adding another node.
  wire::EncodeReplyPrefix({eCallFailed, 0}, record);
  if (ZYN_FAILED(reply->AddNodesBack(1))) return eOutOfMemory;
  (*reply)[reply->GetSize() - 1] = MakeRangeRope(record, wire::kReplyPrefixSize).Stream(stream_ids::RequestData);

  RopeReader reader;
  if (const result_t r = reader.Assign(*request, stream_ids::RequestData); ZYN_FAILED(r)) return r;
  // The request must hold at least the 4 bytes of the interface id; with 3, the reply keeps its
  // failure record.
  if (reader.Total() < 4) {
    ZYN_TRACE(stub->Tracer(), kDbg) << "ZYN remoting, InvokeSpecialMethod4: invalid size of request data = "
                                    << reader.Total() << ". methodId = " << static_cast<unsigned>(frame->methodId)
                                    << ", interface = " << static_cast<unsigned>(frame->interface);
    return eCallFailed;
  }
  uint32_t iid = 0;
  if (const result_t r = reader.ReadU32(&iid); ZYN_FAILED(r)) return r;
  objptr_t<IStubRegistry3> registry;
  if (const result_t r = callContext->QueryInterface(IStubRegistry3::uuid, registry.VoidRef()); ZYN_FAILED(r)) return r;
  // Held by a smart pointer: released on every exit.
  objptr_t<IObject> facet;
  // A null target takes the same path as an object that lacks the interface: eNoInterface is
  // traced and returned.
  if (const result_t r = target != nullptr ? target->QueryInterface(iid, facet.VoidRef()) : eNoInterface;
      ZYN_FAILED(r)) {
    ZYN_TRACE(stub->Tracer(), kDbg) << "ZYN remoting, InvokeSpecialMethod4: QueryInterface(" << iid
                                    << ") failed with errCode = " << ResultCode(r)
                                    << ". methodId = " << static_cast<unsigned>(frame->methodId)
                                    << ", interface = " << static_cast<unsigned>(frame->interface);
    return r;
  }
  uint64_t handle = 0;
  // CreateStub gets a plain pointer, and facet keeps its own reference until this function
  // returns.
  const result_t created = registry->CreateStub(iid, facet.get(), &handle);
  if (ZYN_FAILED(created)) {
    ZYN_TRACE(stub->Tracer(), kDbg)
        << "ZYN remoting, InvokeSpecialMethod4: Cannot create stub handle for the requested interface " << iid
        << ", errCode = " << ResultCode(created) << ". methodId = " << static_cast<unsigned>(frame->methodId)
        << ", interface = " << static_cast<unsigned>(frame->interface);
    return created;
  }
  // Replaces the failure record only now that the handle exists. The record carries the code from
  // CreateStub, so a success code other than sOk still reaches the client although this function
  // returns sOk.
  wire::EncodeReplyPrefix({created, handle}, record);
  return sOk;
}

}  // namespace

// The explicit resets fix the order of release whatever the order of the members. The allocator
// goes last, so it is still held while the other services are let go.
StubBase::~StubBase() {
  m_metaInfoRegistry.reset();
  m_tracer.reset();
  m_locator.reset();
  m_serializer3.reset();
  m_serializer.reset();
  m_allocator.reset();
}

result_t StubBase::Init(const ProxyCreationContext& context) noexcept {
  m_locator.reset(context.locator);
  m_allocator.reset(context.allocator);
  m_tracer.reset(context.tracer);
  m_serializer.reset(context.serializer);
  // Derived once from the serializer and kept beside it, so the two have to be changed together.
  m_binaryFormat = BinaryFormatOf(context.serializer);
  m_serializer3.reset(context.serializer3);
  m_metaInfoRegistry.reset(context.metaInfoRegistry);
  m_flags = context.flags;
  return sOk;
}

// A null callContext is not refused here; it gets as far as InvokeImpl and comes back as
// eCallFailed, while the special method answers eInvalidArgument for it.
result_t InvokeAbstractedMethod6(StubBase* stub, ProxyCallFrame* frame, ArgumentPack* pack, const RopeNode* request,
                                 Rope* reply, IObject* callContext, void* target) noexcept {
  if (stub == nullptr || frame == nullptr || pack == nullptr || request == nullptr || reply == nullptr) {
    return eInvalidArgument;
  }
  // The handlers run after unwinding, so the thread's priority is restored and unsent exports are
  // released before a code is returned. An exception leaving this noexcept function would end the
  // process.
  try {
    return InvokeImpl(stub, frame, pack, request, reply, callContext, target);
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  } catch (...) {
    return eCallFailed;
  }
}

result_t InvokeSpecialMethod4(StubBase* stub, ProxyCallFrame* frame, const RopeNode* request, Rope* reply,
                              IObject* callContext, IObject* target) noexcept {
  if (stub == nullptr || frame == nullptr || request == nullptr || reply == nullptr) return eInvalidArgument;
  try {
    return SpecialImpl(stub, frame, request, reply, callContext, target);
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  } catch (...) {
    return eCallFailed;
  }
}

result_t StubFlatInvoke(IRopeStub* rope, uint16_t methodId, const uint8_t* data, uint32_t size,
                        vector_t<uint8_t>* replyData, IObject* callContext) noexcept {
  // Null data is accepted only together with size 0, which stands for a call without request
  // bytes.
  if (rope == nullptr || replyData == nullptr || (data == nullptr && size > 0)) return eInvalidArgument;
  // The node points at the caller's buffer, which has to stay unchanged until Dispatch returns.
  const RopeNode request = MakeRangeRope(data, size).Stream(stream_ids::RequestData);
  Rope reply;
  const result_t r = rope->Dispatch(methodId, &request, &reply, callContext);
  // On failure replyData is left untouched, and whatever the reply had collected is dropped.
  if (ZYN_FAILED(r)) return r;
  // The bytes are copied out because the reply rope ends with this function. Only the RequestData
  // stream is taken; nodes of other streams are left behind.
  return rope_v1::ReadStreamToVector(reply.View(), stream_ids::RequestData, replyData);
}

}  // namespace zyn::remoting
