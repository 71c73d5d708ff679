// zyn/remoting/proxy/proxy_base.cpp
#include "zyn/remoting/proxy/proxy_base.h"

#include <cstring>
#include <new>

#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/core/wire.h"
#include "zyn/remoting/priority/call_priority.h"

namespace zyn::remoting {
namespace {

using rope_v1::MakeRangeRope;
using rope_v1::MakeSequenceNode;
using rope_v1::Rope;
using rope_v1::RopeNode;
using rope_v1::RopeReader;

constexpr uint32_t kDbg = ITracer::tlDBG;
constexpr uint32_t kErr = ITracer::tlERR;

// Where the failed checks of this path say they are.
constexpr detail::CheckLocation kAssignReplyCheck{"proxy_base_impl", 269, "reader.Assign(in, stream_ids::RequestData)",
                                                  "ZYN_SUCCEEDED(_result)"};
constexpr detail::CheckLocation kFlattenCheck{"proxy_base_impl", 332,
                                              "ReadStreamToVector(out, remoting::stream_ids::RequestData, outData)",
                                              "ZYN_SUCCEEDED(_result)"};
constexpr detail::CheckLocation kUnwrapCheck{"proxy_base_impl", 337,
                                             "in.AddNodeWithData(std::move(inData), remoting::stream_ids::RequestData)",
                                             "ZYN_SUCCEEDED(_result)"};
constexpr detail::CheckLocation kAssignQiCheck{"proxy_base_impl", 152, "reader.Assign(in, stream_ids::RequestData)",
                                               "ZYN_SUCCEEDED(_result)"};

// The interfaces a proxy never asks the peer for.
constexpr iid_t kLocalOnly[] = {ITracer::uuid, IAllocator::uuid, kSerializerAccessIid,
                                IStub::uuid,   IRopeStub::uuid,  kMarshalByValueIid};

// Asked before anything is sent, so a query for one of these interfaces costs no round trip.
bool IsLocalOnly(iid_t iid) noexcept {
  for (iid_t id : kLocalOnly) {
    if (id == iid) return true;
  }
  return false;
}

// ". methodId = 3, interface = 1234, staticAttr = 0, handle = Lc-If-3"
struct Trailer {
  // Borrowed from the caller for the length of one call; a Trailer must not outlive its frame.
  const ProxyCallFrame* frame;
  uint64_t handle;
};
detail::TraceStream& operator<<(detail::TraceStream& out, const Trailer& t) noexcept {
  return out << ". methodId = " << static_cast<unsigned>(t.frame->methodId)
             << ", interface = " << static_cast<unsigned>(t.frame->interface)
             << ", staticAttr = " << static_cast<unsigned>(t.frame->staticAttr)
             << ", handle = " << HandleText{t.handle};
}

// Needs a variable named proxy in scope, and text must be a string literal because it is joined to
// the prefix at compile time.
#define ZYN_PROXY_TRACE(level, text) ZYN_TRACE(proxy->Tracer(), (level)) << "ZYN remoting, SyncMethodProxy5: " text

// Runs one synchronous call: marshal and serialize the arguments, send them, then read the results
// back into the same pack. It may throw; SyncMethodProxy5 turns exceptions into result codes. Most
// failures are reduced to a few general codes, and the precise one appears only in the trace.
result_t SyncMethodProxyImpl(ProxyBase* proxy, const ProxyCallFrame* frame, ArgumentPack* pack) {
  const Trailer trailer{frame, proxy->Handle()};
  const bool nullFlags = (proxy->Flags() & kFlagNullArgumentFlags) != 0;
  MarshalContext context{proxy->Registry(),
                         proxy->Allocator(),
                         proxy->Tracer(),
                         proxy->MetaInfoRegistry(),
                         0,
                         0,
                         static_cast<uint8_t>(nullFlags ? 1 : 0)};
  // Objects exported for a request that never leaves are released again.
  CallExportsGuard exports(&context);
  // 1. Marshal.
  if (const result_t r = pack->Marshal(&context); ZYN_FAILED(r)) {
    // The caller sees eCallFailed whatever the marshalling error was. Leaving here, before Keep(),
    // lets the guard release objects already exported.
    ZYN_PROXY_TRACE(kDbg, "Cannot marshal input arguments. errCode = ") << ResultCode(r) << trailer;
    return eCallFailed;
  }
  // The descriptor and the mask have room for kMaxArgumentPositions.
  if (context.position > kMaxArgumentPositions) {
    ZYN_PROXY_TRACE(kDbg, "Too many argument positions: ") << context.position << trailer;
    return eInvalidArgument;
  }
  // Declared outside the block so that it outlives the request rope, which is destroyed before the
  // reply is read.
  rope_v1::Rope reply;
  {
    // 2. Serialize into the request rope.
    Rope request;
    const SerializationPair pair = proxy->Pair();
    const result_t serialized = pack->SerializeAppend(&pair, &request);
    if (ZYN_FAILED(serialized)) {
      ZYN_PROXY_TRACE(kDbg, "Serialization of input arguments failed, errCode = ") << ResultCode(serialized) << trailer;
      return eCallFailed;
    }
    // 3.-5. The request: the arguments, the mask, the priority record.
    RopeNode nodes[3] = {request.View(), RopeNode{}, RopeNode{}};
    // A node that is not filled stays empty and adds nothing to the request. The order matters:
    // the receiver cuts the priority record off the end of the stream, so it must come after the
    // mask.
    if (nullFlags) {
      nodes[1] = MakeRangeRope(reinterpret_cast<const uint8_t*>(&context.mask), sizeof context.mask)
                     .Stream(stream_ids::RequestData);
    }
    // Bits outside the method index are dropped, so the priority flag can only come from the code
    // below. Method 3 sent with a record goes out as 0x8003.
    uint32_t methodId = frame->methodId & kMethodIndexMask;
    // Declared outside the if, as context.mask is, because nodes[2] refers to it and is read
    // during the send.
    CallPriority priority;
    // Methods that select no kind skip the capture and its system queries. The flag and the record
    // are added together, since the receiver looks for the record only when the flag is set.
    if ((frame->staticAttr & kPriorityKinds) != 0 && CaptureCallPriority(&priority, frame->staticAttr) != 0) {
      ZYN_PROXY_TRACE(kDbg, "priority will be set for call") << trailer;
      nodes[2] =
          MakeRangeRope(reinterpret_cast<const uint8_t*>(&priority), sizeof priority).Stream(stream_ids::RequestData);
      methodId |= kMethodIdPriorityFlag;
    }
    // 6. Send.
    const RopeNode whole = MakeSequenceNode(nodes, 3);
    // Placed before the send so that every later return, a failed send included, leaves the
    // exports alone. Releasing them after the peer has received the request could take away
    // objects it still uses.
    exports.Keep();  // from here the peer may hold what was exported
    const result_t sent = DoSendReceiveWithRopes(proxy, proxy->Handle(), methodId, &whole, &reply);
    if (ZYN_FAILED(sent)) {
      ZYN_PROXY_TRACE(kDbg, "SendReceive failed, errCode = ") << ResultCode(sent) << trailer;
      return MapSendFailure(sent);
    }
  }
  // 7., 8. The reply.
  RopeReader reader;
  // Unlike the failures around it, this one is traced as an error and its code is returned
  // unchanged.
  if (const result_t r = reader.Assign(reply.View(), stream_ids::RequestData); ZYN_FAILED(r)) {
    ZYN_TRACE(proxy->Tracer(), kErr) << kAssignReplyCheck << "result = " << ResultCode(r)
                                     << "ZYN remoting, SyncMethodProxy5: cannot process reply";
    return r;
  }
  // An empty reply is refused even for a method without results, before any value is read.
  if (reader.Total() == 0) {
    ZYN_PROXY_TRACE(kDbg, "Illegal reply size = 0") << trailer;
    return eBadCallData;
  }
  // 9.-12. The reply's mask (always 0; not looked at), the results and
  // nothing after them, demarshalling.
  const CallValuesOutcome read = ReadCallValues(*pack, proxy->Pair(), reader, context, nullFlags);
  // Only a failure with the null mask becomes eCallFailed; the other failed steps mean an unusable
  // reply and become eBadCallData. The default shares the demarshalling case, so an unknown step
  // never passes as success.
  switch (read.failed) {
    case CallValuesStep::kDone:
      return sOk;
    case CallValuesStep::kNullMask:
      ZYN_PROXY_TRACE(kDbg, "Cannot append a collection of null flags to the serialized arguments. errCode = ")
          << ResultCode(read.code) << trailer;
      return eCallFailed;
    case CallValuesStep::kDeserialize:
      ZYN_PROXY_TRACE(kDbg, "Failed to deserialize output arguments, errCode = ") << ResultCode(read.code) << trailer;
      return eBadCallData;
    // The reply must be used up exactly. If 12 of 16 bytes were read, the two sides disagree about
    // the results, and the values are not accepted.
    case CallValuesStep::kLeftOver:
      ZYN_PROXY_TRACE(kDbg, "Deserialization of output arguments consumed ")
          << reader.Position() << " bytes, while reply size is " << reader.Total() << " bytes" << trailer;
      return eBadCallData;
    case CallValuesStep::kDemarshal:
    default:
      ZYN_PROXY_TRACE(kDbg, "Failed to demarshal output arguments, errCode = ") << ResultCode(read.code) << trailer;
      return eBadCallData;
  }
}

#undef ZYN_PROXY_TRACE

#define ZYN_QI_TRACE(text) ZYN_TRACE(proxy->Tracer(), kDbg) << "ZYN remoting, InternalQueryInterface: " text

// Asks the remote object for an interface and, if it has it, builds a local proxy around the
// returned handle. The exchange can fail as a whole, or succeed and carry a refusal in its prefix;
// the two are handled separately.
result_t InternalQueryInterfaceImpl(ProxyBase* proxy, iid_t iid, void** out) {
  if (IsLocalOnly(iid)) return eNotSupported;
  const uint64_t handle = proxy->Handle();
  Rope reply;
  // The copy fixes the request at four bytes, whatever the width of iid_t.
  const uint32_t request_iid = iid;
  const RopeNode request =
      MakeRangeRope(reinterpret_cast<const uint8_t*>(&request_iid), sizeof request_iid).Stream(stream_ids::RequestData);
  if (const result_t c = DoSendReceiveWithRopes(proxy, handle, kMethodRemoteQueryInterface, &request, &reply);
      ZYN_FAILED(c)) {
    ZYN_QI_TRACE("Cannot send a request to remote party, errCode = ")
        << ResultCode(c) << ", handle = " << HandleText{handle} << ", queried interface = " << iid;
    // The remote object's own QueryInterface answer is not a failure of the call.
    if (c == eNoInterface || c == eNotFound) return c;
    // Other codes describe the connection and are translated as for a normal method call.
    return MapSendFailure(c);
  }
  RopeReader reader;
  if (const result_t r = reader.Assign(reply.View(), stream_ids::RequestData); ZYN_FAILED(r)) {
    ZYN_TRACE(proxy->Tracer(), kErr) << kAssignQiCheck << "result = " << ResultCode(r)
                                     << "ZYN remoting, InternalQueryInterface: cannot process reply";
    return r;
  }
  // Only a minimum: the prefix must fit, and bytes after it are not looked at here.
  if (reader.Total() < wire::kReplyPrefixSize) {
    ZYN_QI_TRACE("QueryInterface reply is too short: ")
        << reader.Total() << " of " << static_cast<uint32_t>(wire::kReplyPrefixSize) << " expected bytes."
        << ", handle = " << HandleText{handle} << ", queried interface = " << iid;
    return eBadCallData;
  }
  wire::ReplyPrefix prefix;
  if (const result_t r = wire::ReadReplyPrefix(reader, &prefix); ZYN_FAILED(r)) return r;
  const result_t result = prefix.result;
  const uint64_t facet = prefix.handle;
  // Here the message arrived and the remote side said no. eNotFound is passed on without a trace
  // line; other refusals are traced first.
  if (ZYN_FAILED(result)) {
    if (result == eNotFound) return result;
    ZYN_QI_TRACE("QueryInterface failed on remote side, errCode = ")
        << ResultCode(result) << ", handle = " << HandleText{handle} << ", queried interface = " << iid;
    return result;
  }
  // A success must name an object: handle 0 would make a proxy of nothing.
  if (facet == kNoObjectHandle) {
    ZYN_QI_TRACE("QueryInterface succeeded on remote side without an object")
        << ", handle = " << HandleText{handle} << ", queried interface = " << iid;
    return eBadCallData;
  }
  // A proxy without a registry cannot create another one. That eNotInitialized, like any
  // CreateProxy error, is only traced, and the caller gets eBadCallData.
  IStubRegistry3* registry = proxy->Registry();
  const result_t created = registry != nullptr ? registry->CreateProxy(facet, iid, out) : eNotInitialized;
  if (ZYN_FAILED(created)) {
    ZYN_QI_TRACE("Cannot create a proxy for a queried interface, errCode = ")
        << ResultCode(created) << ", handle = " << HandleText{handle} << ", queried interface = " << iid
        << ", facet handle = " << HandleText{facet};
    return eBadCallData;
  }
  return sOk;
}

#undef ZYN_QI_TRACE

}  // namespace

ProxyBase::~ProxyBase() {
  // m_ropes is a plain atomic pointer that owns the reference RopeConnection() stored, so it has
  // to be released by hand.
  ReleaseObject(m_ropes.exchange(nullptr, std::memory_order_acq_rel));
  // The members are dropped in the reverse order of Init, which leaves the allocator until last.
  m_metaInfoRegistry.reset();
  m_tracer.reset();
  m_registry.reset();
  m_connection.reset();
  m_serializer3.reset();
  m_serializer.reset();
  m_allocator.reset();
}

result_t ProxyBase::Init(const ProxyCreationContext& context, const uint64_t* handle) noexcept {
  m_allocator.reset(context.allocator);
  m_serializer.reset(context.serializer);
  // Worked out once from the serializer, so it has to be set again if the serializer is ever
  // replaced.
  m_binaryFormat = BinaryFormatOf(context.serializer);
  m_serializer3.reset(context.serializer3);
  m_connection.reset(context.connection);
  m_registry.reset(context.registry);
  m_tracer.reset(context.tracer);
  m_metaInfoRegistry.reset(context.metaInfoRegistry);
  m_flags = context.flags;
  // A null handle pointer gives 0, the value that names no object.
  m_handle = handle != nullptr ? *handle : 0;
  return sOk;
}

// Finds the connection's rope interface on first use and caches it. The pointer returned is
// borrowed: the proxy keeps the reference, and callers must not release it.
IORPCRopeConnection* ProxyBase::RopeConnection() noexcept {
  IORPCRopeConnection* ropes = m_ropes.load(std::memory_order_acquire);
  if (ropes != nullptr || !m_connection) return ropes;
  // A failure is not cached, so a connection without rope support is asked again on each call.
  if (ZYN_FAILED(m_connection->QueryInterface(IORPCRopeConnection::uuid, reinterpret_cast<void**>(&ropes)))) {
    return nullptr;
  }
  IORPCRopeConnection* none = nullptr;
  // Two threads may both have queried. The first stores its pointer; for the second the exchange
  // fails and writes the stored pointer into none, so it releases its own reference and returns
  // the first one's. Without that release, one reference would leak.
  if (ropes != nullptr && !m_ropes.compare_exchange_strong(none, ropes, std::memory_order_acq_rel)) {
    ropes->Release();  // another call kept its answer first
    ropes = none;
  }
  return ropes;
}

// True when the registry's release returns something other than 0. Without a registry the answer
// is false.
bool ProxyBase::HandedOutAgain() noexcept { return m_registry && m_registry->ReleaseProxy(m_handle) != 0; }

result_t SyncMethodProxy5(ProxyBase* proxy, const ProxyCallFrame* frame, ArgumentPack* pack) noexcept {
  if (proxy == nullptr || frame == nullptr || pack == nullptr) return eInvalidArgument;
  // The function is noexcept, so an exception that got past this point would end the process.
  // Unwinding also runs the exports guard, which releases exports if the request had not reached
  // the send.
  try {
    return SyncMethodProxyImpl(proxy, frame, pack);
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  } catch (...) {
    return eCallFailed;
  }
}

result_t InternalQueryInterface(ProxyBase* proxy, iid_t iid, void** out) noexcept {
  // Checked first because *out is cleared next. Clearing it before the other checks means that a
  // caller passing a null proxy still gets a null pointer back.
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (proxy == nullptr) return eInvalidArgument;
  try {
    return InternalQueryInterfaceImpl(proxy, iid, out);
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  } catch (...) {
    return eCallFailed;
  }
}

result_t DoSendReceiveWithRopes(ProxyBase* proxy, uint64_t handle, uint32_t methodId, const rope_v1::RopeNode* request,
                                rope_v1::Rope* reply) noexcept {
  // proxy, request and reply are used without a null check, so callers must pass valid ones.
  // Errors from the connection come back untranslated; both callers here run them through
  // MapSendFailure.
  IORPCConnection* connection = proxy->Connection();
  if (connection == nullptr) return eDisconnected;
  // With a rope connection the request goes out as it is, without being flattened first.
  if (IORPCRopeConnection* ropes = proxy->RopeConnection()) {
    return ropes->SendReceive(handle, static_cast<int32_t>(methodId), request, reply);
  }
  // The flat road: only stream 1 crosses.
  try {
    vector_t<uint8_t> data;
    if (const result_t r = rope_v1::ReadStreamToVector(*request, stream_ids::RequestData, &data); ZYN_FAILED(r)) {
      ZYN_TRACE(proxy->Tracer(), kErr) << kFlattenCheck << "result = " << ResultCode(r)
                                       << "ZYN remoting, DoSendReceiveWithRopes: cannot place data in out packet";
      return r;
    }
    // The connection takes a 32-bit size. Without this check, a request of 0x100000000 bytes would
    // be announced as 0 bytes.
    if (data.size() > 0xFFFFFFFFu) return eInvalidArgument;
    vector_t<uint8_t> replyData;
    // The method id is cut to 16 bits here, which still leaves room for the priority flag: 0x8003
    // passes unchanged.
    if (const result_t r = connection->SendReceiveBuffer(handle, static_cast<uint16_t>(methodId & 0xFFFF),
                                                         static_cast<uint32_t>(data.size()), data.data(), &replyData);
        ZYN_FAILED(r)) {
      return r;
    }
    // The reply is put on the same stream the callers read, so they need not know which road the
    // call took.
    if (const result_t r = reply->AddNodeWithData(std::move(replyData), stream_ids::RequestData); ZYN_FAILED(r)) {
      ZYN_TRACE(proxy->Tracer(), kErr) << kUnwrapCheck << "result = " << ResultCode(r)
                                       << "ZYN remoting, DoSendReceiveWithRopes: cannot unwrap reply";
      return r;
    }
    return sOk;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

}  // namespace zyn::remoting
