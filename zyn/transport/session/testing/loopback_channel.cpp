// zyn/transport/session/testing/loopback_channel.cpp
#include "zyn/transport/session/testing/loopback_channel.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zyn/base/trace.h"

namespace zyn::transport::testing {
namespace {

// The process-wide table of published names.
struct NameTable {
  std::mutex lock;
  std::multimap<std::string, NamingServiceEndpoint> names;
};
// The table is built on the first call, and C++ makes that construction thread-safe, so nothing
// depends on the order of static initialisation. The function takes no lock itself: whoever
// touches `names` must hold `lock` first.
NameTable& Names() {
  static NameTable table;
  return table;
}

// A resolver stores no names of its own. It stamps its instance id on the entries it adds to the
// shared table, and that stamp is how it later tells its own entries from those of other
// transports in the process.
class LoopbackResolver final : public ObjectImpl<INameResolver> {
 public:
  explicit LoopbackResolver(uint64_t instanceId) noexcept : m_instanceId(instanceId) {}
  result_t RegisterEndpointName(const char* name) noexcept override {
    if (name == nullptr) return eInvalidArgument;
    std::lock_guard<std::mutex> guard(Names().lock);
    // A multimap takes duplicates, so publishing one name twice leaves two entries, and several
    // transports can share a name. FindEndpointsByName then reports each of them.
    Names().names.emplace(name, NamingServiceEndpoint{static_cast<uint64_t>(::getpid()), m_instanceId});
    return sOk;
  }
  result_t UnregisterEndpointName(const char* name) noexcept override {
    if (name == nullptr) return eInvalidArgument;
    std::lock_guard<std::mutex> guard(Names().lock);
    auto [b, e] = Names().names.equal_range(name);
    // `erase` returns the iterator after the removed entry, so the loop never steps from an erased
    // one. With "a" published by instances 1, 2 and 1, a call from instance 1 removes two entries
    // and leaves that of instance 2. A name with no match still ends in sOk.
    for (auto it = b; it != e;) it = it->second.instanceId == m_instanceId ? Names().names.erase(it) : std::next(it);
    return sOk;
  }
  // A `remotePid` of 0 in the condition matches any process; any other value must be equal. If
  // instances 1 and 2 both published the name, a condition with pid 0 yields both. Finding nothing
  // is a success with an empty `out`, so callers have to look at the size.
  result_t FindEndpointsByName(const LpcEndpoint* condition, vector_t<NamingServiceEndpoint>* out) noexcept override {
    if (condition == nullptr || out == nullptr) return eInvalidArgument;
    out->clear();
    const std::string name(condition->endpointName.begin(), condition->endpointName.end());
    std::lock_guard<std::mutex> guard(Names().lock);
    auto [b, e] = Names().names.equal_range(name);
    for (auto it = b; it != e; ++it) {
      if (condition->remotePid == 0 || condition->remotePid == it->second.remotePid) out->push_back(it->second);
    }
    return sOk;
  }
  // The table is keyed by name, so this search walks all of it. An `instanceId` of 0 matches any
  // instance of the given process.
  result_t FindEndpointsByInstance(const NamingServiceEndpoint* condition,
                                   vector_t<NamingServiceEndpoint>* out) noexcept override {
    if (condition == nullptr || out == nullptr) return eInvalidArgument;
    out->clear();
    std::lock_guard<std::mutex> guard(Names().lock);
    for (const auto& [name, endpoint] : Names().names) {
      if (endpoint.remotePid == condition->remotePid &&
          (condition->instanceId == 0 || condition->instanceId == endpoint.instanceId)) {
        out->push_back(endpoint);
        // Stopping at the first match keeps a transport that published three names from being
        // listed three times; `out` holds at most one endpoint.
        break;
      }
    }
    return sOk;
  }

 private:
  const uint64_t m_instanceId;
};

// The loopback channel behind `instanceId`'s transport, or null.
objptr_t<LoopbackChannel> ChannelOf(uint64_t instanceId) {
  objptr_t<IObject> found;
  if (ZYN_FAILED(GlobalCatalog::GetGlobalCatalog().FindTransport(instanceId, found))) return {};
  objptr_t<IChannelTransport> channel;
  if (ZYN_FAILED(found->QueryInterface(IChannelTransport::uuid, channel.VoidRef()))) return {};
  void* impl = nullptr;
  if (ZYN_FAILED(channel->GetImplementation(kLoopbackTag, &impl)) || impl == nullptr) return {};
  return objptr_t<LoopbackChannel>(static_cast<LoopbackChannel*>(impl));
}

objptr_t<LoopbackSession> SessionOf(uint64_t sessionId) {
  objptr_t<ICatalogSession> found;
  if (ZYN_FAILED(GlobalCatalog::GetGlobalCatalog().FindSession(sessionId, found))) return {};
  // This downcast has no run-time check. It relies on the sessions kept in the catalog being
  // ITransportSession objects; only the tag query after it tells whether the session is a loopback
  // one.
  auto* session = static_cast<ITransportSession*>(found.get());
  void* impl = nullptr;
  if (ZYN_FAILED(session->GetImplementation(kLoopbackTag, &impl)) || impl == nullptr) return {};
  return objptr_t<LoopbackSession>(static_cast<LoopbackSession*>(impl));
}

// The returned range points into `storage`, so the caller's vector must outlive it and stay
// unchanged while the range is in use. If the header stream cannot be read the range is empty, and
// the caller's header check has to deal with that.
range_t<const uint8_t> HeaderBytes(const rope_v1::RopeNode& rope, std::vector<uint8_t>& storage) {
  vector_t<uint8_t> bytes;
  if (ZYN_FAILED(rope_v1::ReadStreamToVector(rope, remoting::stream_ids::TransportCallHeader, &bytes))) return {};
  storage.assign(bytes.data(), bytes.data() + bytes.size());
  return make_range(static_cast<const uint8_t*>(storage.data()), storage.size());
}

class OutgoingCall final : public OutgoingActiveCall {
 public:
  using OutgoingActiveCall::OutgoingActiveCall;
};
class IncomingCall final : public IncomingActiveCall {
 public:
  using IncomingActiveCall::IncomingActiveCall;
};

std::once_flag g_registered;
// The once flag keeps the default class to a single registration per process, even when several
// threads get here together.
void RegisterDefault() {
  std::call_once(g_registered,
                 [] { RegisterChannelTransportCreator(kLoopbackTransportClassId, &LoopbackChannel::Create); });
}

}  // namespace

void RegisterLoopbackChannel(clsid_t transportClass) noexcept {
  RegisterDefault();
  RegisterChannelTransportCreator(transportClass, &LoopbackChannel::Create);
}

// Drops the names of every resolver in the process, not just those of one transport. Without it, a
// name left behind by one test could be found by the next.
void ClearLoopbackNames() noexcept {
  std::lock_guard<std::mutex> guard(Names().lock);
  Names().names.clear();
}

LoopbackChannel::LoopbackChannel(IServiceLocator* locator, ITracer* tracer, CommonTransport* common) noexcept
    : m_locator(locator), m_tracer(tracer), m_common(common) {}
LoopbackChannel::~LoopbackChannel() = default;

// The resolver takes the instance id once, here, so `common` must already have its final id. One
// try block covers both allocations: if the second throws, `channel` releases the half-built
// object and `*out` is left as it was.
result_t LoopbackChannel::Create(IServiceLocator* locator, ITracer* tracer, CommonTransport* common,
                                 IChannelTransport** out) noexcept {
  if (out == nullptr || common == nullptr) return eInvalidArgument;
  objptr_t<LoopbackChannel> channel;
  try {
    channel.reset(new LoopbackChannel(locator, tracer, common));
    channel->m_resolver.reset(new LoopbackResolver(common->GetInstanceId()));
  } catch (...) {
    return eOutOfMemory;
  }
  *out = channel.detach();
  return sOk;
}

// The pointer comes without an added reference, so the caller must keep the channel alive by other
// means. Any other tag yields null and eNotFound.
result_t LoopbackChannel::GetImplementation(uint32_t tag, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = tag == kLoopbackTag ? this : nullptr;
  return tag == kLoopbackTag ? sOk : eNotFound;
}

result_t LoopbackChannel::GetNameResolver(INameResolver** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = m_resolver.get();
  // The channel keeps its own reference; this one belongs to the caller, who has to release it.
  AddRefObject(*out);
  return sOk;
}

result_t LoopbackChannel::CreateSession(const NamingServiceEndpoint& endpoint, ITransportSession** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<LoopbackSession> session;
  try {
    session.reset(new LoopbackSession(*this, endpoint));
  } catch (...) {
    return eOutOfMemory;
  }
  // The session is handed out only after its connection is initialised. If that fails, `session`
  // releases the object on return and the caller sees the null stored above.
  if (const result_t r = session->InitializeORPCConnection(); ZYN_FAILED(r)) return r;
  *out = static_cast<ITransportSession*>(session.detach());
  return sOk;
}

// The flag is read by ConnectToPeer alone. Stopping the server therefore refuses new handshakes,
// while SendRequest still works on sessions that are already connected.
result_t LoopbackChannel::StartServer() noexcept {
  serving = true;
  return sOk;
}
result_t LoopbackChannel::StopServer() noexcept {
  serving = false;
  return sOk;
}
result_t LoopbackChannel::VerifyClientInsideCall(const ConnectMessage&) noexcept { return verifyResult.load(); }

// The base is set up from the channel's common transport, so `channel.Common()` must not be null;
// Create refuses a null one. `endpoint` names the other side, and its instance id is what
// ConnectToPeer looks up.
LoopbackSession::LoopbackSession(LoopbackChannel& channel, const NamingServiceEndpoint& endpoint) noexcept
    : SessionBase(channel.Locator(), channel.Tracer(), channel.Common()->GetInstanceId(),
                  channel.Common()->ConnectionFactory()),
      m_channel(&channel),
      m_endpoint(endpoint) {}
LoopbackSession::~LoopbackSession() = default;

result_t LoopbackSession::GetImplementation(uint32_t tag, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = tag == kLoopbackTag ? this : nullptr;
  return tag == kLoopbackTag ? sOk : eNotFound;
}

result_t LoopbackSession::GetEndpoint(NamingServiceEndpoint* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = m_endpoint;
  return sOk;
}

// The lookup through the anchor can fail or leave `*out` null, which is why ConnectToPeer tests
// both the result and the pointer.
result_t LoopbackSession::GetTransport(CommonTransport** out) noexcept {
  return CommonTransport::FromAnchor(m_channel->Common()->Anchor(), out);
}

// Plays both ends of the handshake on the calling thread: it builds the request, acts as the peer
// in the inner block, then reads the reply as the connecting side. Only the two ropes carry data
// between the ends, apart from the hook, which is given `out` directly.
result_t LoopbackSession::ConnectToPeer(CommonTransport*, const ConnectMessage& out, ConnectMessage* in) noexcept {
  objptr_t<LoopbackChannel> peer = ChannelOf(m_endpoint.instanceId);
  if (!peer || !peer->serving) return remoting::eCallFailed;
  objptr_t<CommonTransport> self;
  if (ZYN_FAILED(GetTransport(self.Ref())) || !self) return eInvalidState;
  // The request: header (ServiceRequest, AnySession, keyed (0, 0)) and the service message.
  TransportMessageCommonHeader header;
  header.callType = static_cast<uint16_t>(CallType::ServiceRequest);
  // The code is set once the call type is filled in and before StoreHeader, so the stored bytes
  // include it. Changing a header field after this point would leave the code computed over old
  // contents.
  SetMessageIntegrityCode(AnySession, 0, header);
  uint8_t headerBytes[kCommonHeaderSize];
  StoreHeader(header, headerBytes);
  vector_t<uint8_t> body;
  if (const result_t r = self->SerializeServiceMessage(out, &body); ZYN_FAILED(r)) return r;
  rope_v1::Rope request;
  if (const result_t r =
          request.AddNodeWithData(make_range(static_cast<const uint8_t*>(headerBytes), sizeof headerBytes),
                                  remoting::stream_ids::TransportCallHeader);
      ZYN_FAILED(r)) {
    return r;
  }
  if (const result_t r = request.AddNodeWithData(std::move(body), remoting::stream_ids::TransportServiceMessage);
      ZYN_FAILED(r)) {
    return r;
  }

  // The peer's side.
  rope_v1::Rope reply;
  {
    // Counted before the header check, so a request that is then rejected is included in the
    // number a test reads.
    ++peer->serviceRequests;
    std::vector<uint8_t> storage;
    TransportMessageCommonHeader received;
    HeaderExpectation opening;
    opening.kind = HeaderExpectation::Kind::kOpening;
    opening.size = kCommonHeaderSize;
    if (const result_t r =
            CheckReceivedHeader(HeaderBytes(request.View(), storage), opening, &received, peer->Tracer());
        ZYN_FAILED(r)) {
      return r;
    }
    if (peer->beforeServiceRequest) peer->beforeServiceRequest(out);
    result_t serviceResult = eUnexpected;
    objptr_t<ITransportSession> reached;
    rope_v1::Rope answer;
    // Two results are in play. `r` says that handling itself broke down and ends the handshake
    // without a reply; `serviceResult` is the peer's answer and travels back in the response
    // header.
    if (const result_t r = peer->Common()->HandleServiceMessage(request.View(), &serviceResult, &answer, &reached);
        ZYN_FAILED(r)) {
      return r;
    }
    TransportMessageResponseHeader response;
    response.common.callType = static_cast<uint16_t>(CallType::ServiceResponse);
    response.common.sessionId = out.sessionId;
    response.result = serviceResult;
    SetMessageIntegrityCode(AnySession, 0, response.common);
    uint8_t responseBytes[kResponseHeaderSize];
    StoreHeader(response, responseBytes);
    if (const result_t r =
            reply.AddNodeWithData(make_range(static_cast<const uint8_t*>(responseBytes), sizeof responseBytes),
                                  remoting::stream_ids::TransportCallHeader);
        ZYN_FAILED(r)) {
      return r;
    }
    // The answer goes in behind the header node, so the reply has the same layout as the request:
    // call header first, message after it.
    if (const result_t r = CopyPayload(answer.View(), &reply); ZYN_FAILED(r)) return r;
  }

  // Back here: the reply's header, its result, its message.
  std::vector<uint8_t> storage;
  TransportMessageCommonHeader received;
  HeaderExpectation expect;
  expect.kind = HeaderExpectation::Kind::kReply;
  expect.callType = CallType::ServiceResponse;
  // The own and peer session ids of the expectation are not filled in during the handshake, so
  // there is nothing to compare the reply's id with.
  expect.compareSessionId = false;
  const range_t<const uint8_t> bytes = HeaderBytes(reply.View(), storage);
  if (const result_t r = CheckReceivedHeader(bytes, expect, &received, GetTracer()); ZYN_FAILED(r)) return r;
  TransportMessageResponseHeader response;
  if (const result_t r = LoadHeader(bytes, &response); ZYN_FAILED(r)) return r;
  // A refusal by the peer is returned before the service message is read, so `*in` is not filled
  // in that case.
  if (ZYN_FAILED(response.result)) return response.result;
  result_t serviceResult = sOk;
  // Again `r` covers reading the message, while `serviceResult` is what the message itself reports
  // and becomes the result of the handshake.
  if (const result_t r = ReadServiceMessage(reply.View(), self->Serializer(), GetTracer(), in, &serviceResult);
      ZYN_FAILED(r)) {
    return r;
  }
  return serviceResult;
}

// The call is synchronous: Deliver runs the peer's handler on this thread, and the reply is
// complete when it returns. The peer is looked up in the catalog for each call, so a session that
// has gone shows up as eDisconnected.
result_t LoopbackSession::SendRequest(SessionCallArgs& args) noexcept {
  if (args.request == nullptr || args.reply == nullptr) return eInvalidArgument;
  objptr_t<LoopbackSession> peer = SessionOf(GetClientInfo().sessionId);
  if (!peer) return remoting::eDisconnected;
  OutgoingCall call(*this, NextCallId(), ActiveIncomingCallId());
  // The call is registered before Deliver because the peer's handler may call back into this
  // session while Deliver is still running. The parent id links such a nested call to the incoming
  // call being served.
  if (const result_t r = AssignOutgoingCall(call); ZYN_FAILED(r)) return r;
  TransportMessageRequestHeader header;
  header.common.callType = static_cast<uint16_t>(args.outCallType);
  header.common.sessionId = GetClientInfo().sessionId;
  header.callId = call.callId;
  header.parentCallId = call.parentCallId;
  // Addressing and keying use opposite ends. If this session is 5 and its peer 9, the header names
  // session 9 while the code is keyed with 5 and its salt. Deliver on session 9 mirrors that: own
  // id 9, peer id 5, peer salt that of 5.
  SetMessageIntegrityCode(GetSessionId(), GetSalt(), header.common);
  uint8_t headerBytes[kRequestHeaderSize];
  StoreHeader(header, headerBytes);
  rope_v1::Rope request;
  if (const result_t r =
          request.AddNodeWithData(make_range(static_cast<const uint8_t*>(headerBytes), sizeof headerBytes),
                                  remoting::stream_ids::TransportCallHeader);
      ZYN_FAILED(r)) {
    return r;
  }
  if (const result_t r = CopyPayload(*args.request, &request); ZYN_FAILED(r)) return r;
  rope_v1::Rope reply;
  if (const result_t r = peer->Deliver(request.View(), &reply); ZYN_FAILED(r)) return r;
  std::vector<uint8_t> storage;
  const range_t<const uint8_t> bytes = HeaderBytes(reply.View(), storage);
  TransportMessageCommonHeader received;
  HeaderExpectation expect;
  expect.kind = HeaderExpectation::Kind::kReply;
  expect.size = kResponseHeaderSize;
  expect.callType = args.inCallType;
  expect.ownSessionId = GetSessionId();
  expect.peerSessionId = GetClientInfo().sessionId;
  expect.peerSalt = GetClientInfo().salt;
  if (const result_t r = CheckReceivedHeader(bytes, expect, &received, GetTracer()); ZYN_FAILED(r)) return r;
  TransportMessageResponseHeader response;
  if (const result_t r = LoadHeader(bytes, &response); ZYN_FAILED(r)) return r;
  // The reply has to carry the id of this very call; a valid header that answers another call is
  // refused.
  if (response.callId != call.callId) return eInvalidSignature;
  if (ZYN_FAILED(response.result)) {
    // The payload of a failed call is not read: handles it carried are closed.
    CloseHandlesOf(reply.View());
    return response.result;
  }
  return CopyPayload(reply.View(), args.reply);
}

// Runs on the sender's thread. A failure before ServeIncomingCall produces no response header; it
// goes straight back as the result of SendRequest.
result_t LoopbackSession::Deliver(const rope_v1::RopeNode& request, rope_v1::Rope* reply) noexcept {
  std::vector<uint8_t> storage;
  const range_t<const uint8_t> bytes = HeaderBytes(request, storage);
  TransportMessageCommonHeader received;
  HeaderExpectation expect;
  expect.kind = HeaderExpectation::Kind::kSession;
  expect.size = kRequestHeaderSize;
  expect.callType = CallType::ZynCall;
  expect.ownSessionId = GetSessionId();
  expect.peerSessionId = GetClientInfo().sessionId;
  expect.peerSalt = GetClientInfo().salt;
  if (const result_t r = CheckReceivedHeader(bytes, expect, &received, GetTracer()); ZYN_FAILED(r)) return r;
  // The common part is checked first; only then is the longer request header loaded for its call
  // ids.
  TransportMessageRequestHeader header;
  if (const result_t r = LoadHeader(bytes, &header); ZYN_FAILED(r)) return r;
  // The incoming call takes over the sender's ids, so both registries track it under the same
  // number. It lives on this stack frame, which lasts until ServeIncomingCall has returned.
  IncomingCall call(*this, header.callId, header.parentCallId);
  if (const result_t r = AssignIncomingCall(call); ZYN_FAILED(r)) return r;
  return ServeIncomingCall(call, header.common.callType, request, /*defaultOutType=*/0, /*sealed=*/true, reply);
}

result_t LoopbackSession::Disconnect() noexcept {
  // Counted before the peer is looked up, so a disconnect whose peer has already gone still shows
  // in the counter. A missing peer is a success, as nothing is left to close.
  ++m_channel->disconnects;
  objptr_t<LoopbackSession> peer = SessionOf(GetClientInfo().sessionId);
  if (!peer) return sOk;
  return peer->CloseAsync(nullptr);
}

}  // namespace zyn::transport::testing
