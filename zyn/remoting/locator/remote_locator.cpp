// zyn/remoting/locator/remote_locator.cpp
#include "zyn/remoting/locator/remote_locator.h"

#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/core/wire.h"

namespace zyn::remoting {
namespace {

constexpr uint32_t kWarn = ITracer::tlWRN;
// The GetInterface request: {u32 iid, u32 instance}; its reply is the reply
// prefix {result, handle}.
constexpr uint32_t kRequestSize = 8;

// "iid:" and the id as eight lower-case hexadecimal digits.
struct IidText {
  iid_t iid;
};
zyn::detail::TraceStream& operator<<(zyn::detail::TraceStream& out, IidText text) noexcept {
  char digits[9];
  // Takes the highest nibble first: for 0x68E33FCA, i = 7 shifts by 28 and stores '6' in
  // digits[0], and i = 0 stores 'a' in digits[7]. Leading zeros are kept, and the stream's current
  // radix has no influence.
  for (int i = 7; i >= 0; --i) digits[7 - i] = "0123456789abcdef"[(text.iid >> (i * 4)) & 0xF];
  digits[8] = '\0';
  return out << "iid:" << static_cast<const char*>(digits);
}

// Creator for the proxy column of the table. The context is dereferenced unchecked, so callers
// must pass one.
result_t MakeProxy(const ProxyCreationContext* context, uint64_t handle, void** out) {
  return CreateProxyObject<RemoteServiceLocatorProxy>(*context, handle, IServiceLocator::uuid, out);
}

// The object arrives as a plain IObject, so it is first asked for IServiceLocator; an object
// without that interface fails here with its own result. *out stays null until the stub exists,
// and the reference from CreateStubObject then passes to the caller.
result_t MakeStub(const ProxyCreationContext* context, IObject* object, IObject** out) {
  if (out == nullptr || object == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<IServiceLocator> target;
  if (const result_t r = object->QueryInterface(IServiceLocator::uuid, target.VoidRef()); ZYN_FAILED(r)) return r;
  IStub* stub = nullptr;
  if (const result_t r = CreateStubObject<RemoteServiceLocatorStub>(*context, target.get(), &stub); ZYN_FAILED(r)) {
    return r;
  }
  *out = stub;
  return sOk;
}

constexpr remoting::PSFactoryTableEntry kTable[] = {{IServiceLocator::uuid, &MakeProxy, &MakeStub}};

}  // namespace

// The count 1 is the number of rows in kTable and must change with it. The table has static
// storage, so the range stays valid after the return.
range_t<const remoting::PSFactoryTableEntry> ServiceLocatorFactoryTable() noexcept { return make_range(kTable, 1); }

result_t CreateServiceLocatorPSFactory(IServiceLocator* locator, objptr_t<IPSFactoryRegistry>& out) noexcept {
  out.reset();
  return remoting::ModulePSFactory::Create(locator, ServiceLocatorFactoryTable(), IPSFactoryRegistry::uuid,
                                           out.VoidRef());
}

// Sends the 8-byte request, decodes the reply prefix and then decides on result and handle
// together. The early returns happen before a handle is known, so they have nothing to release;
// once the prefix is decoded, every path runs through the release check at the end.
result_t RemoteServiceLocatorProxy::GetInterface(iid_t iid, uint32_t instance, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  IORPCConnection* connection = Base().Connection();
  if (connection == nullptr) return eDisconnected;
  uint8_t request[kRequestSize];
  // The id takes bytes 0-3 and the instance bytes 4-7, the order in which the stub's Dispatch
  // reads them.
  wire::StoreU32(request, iid);
  wire::StoreU32(request + 4, instance);
  vector_t<uint8_t> reply;
  const result_t sent =
      connection->SendReceiveBuffer(Base().Handle(), kMethodRemoteGetInterface, kRequestSize, request, &reply);
  if (ZYN_FAILED(sent)) return MapSendFailure(sent);
  // Must precede the decoding, which reads the whole prefix from reply.data(). Only a lower bound
  // is checked: a longer reply passes and its extra bytes are ignored.
  if (reply.size() < wire::kReplyPrefixSize) {
    ZYN_TRACE(Base().Tracer(), kWarn) << "ZYN remoting: GetInterface reply is too short. Received "
                                      << static_cast<unsigned long long>(reply.size()) << " bytes of "
                                      << static_cast<uint32_t>(wire::kReplyPrefixSize) << "expected.";
    return eBadCallData;
  }
  const wire::ReplyPrefix answer = wire::DecodeReplyPrefix(reply.data());
  const result_t remote = answer.result;
  const uint64_t handle = answer.handle;
  // Only {0, handle} carries an object. A failure is the peer's answer; any
  // other success without an object would hand the caller a success code
  // with a null pointer, so it is malformed. A handle that does not become a
  // proxy is released on the peer.
  result_t result = remote < 0 ? remote : eBadCallData;
  bool adopted = false;
  if (remote == 0 && handle != 0) {
    objptr_t<IStubRegistry3> registry;
    // The null test also covers a query that reports success without giving a pointer.
    if (ZYN_FAILED(connection->QueryInterface(IStubRegistry3::uuid, registry.VoidRef())) || !registry) {
      result = eBadCallData;
    } else if (const result_t r = registry->CreateProxy(handle, iid, out); ZYN_FAILED(r)) {
      *out = nullptr;
      ZYN_TRACE(Base().Tracer(), kWarn)
          << "ZYN remoting: GetInterface method of a remote service locator cannot create a proxy object for the "
             "requested interface. "
          << IidText{iid} << ", res = " << ResultCode(r) << ", handle = " << fmt::dec
          << static_cast<unsigned long long>(handle);
      result = eBadCallData;
    } else {
      // The proxy now stands for the handle; releasing it below would take the remote object away
      // from a live proxy.
      adopted = true;
      result = sOk;
    }
  }
  // Also reached when the peer sends a handle with another result: {1, 7} returns eBadCallData and
  // releases handle 7 once. The result of the release is dropped, so it cannot replace the answer
  // the caller gets.
  if (!adopted && handle != 0) (void)connection->ReleaseRemoteHandle(handle, 1);
  return result;
}

result_t RemoteServiceLocatorStub::Dispatch(uint16_t methodId, const rope_v1::RopeNode* request, rope_v1::Rope* reply,
                                            IObject* callContext) noexcept {
  if (callContext == nullptr) return eInvalidArgument;
  if (request == nullptr || reply == nullptr) return eInvalidArgument;
  // Fetched before the method id is looked at and before the target runs, so a lookup whose object
  // could not be exported does not reach the target.
  objptr_t<IStubRegistry3> registry;
  if (const result_t r = callContext->QueryInterface(IStubRegistry3::uuid, registry.VoidRef()); ZYN_FAILED(r)) {
    return r;
  }
  if (methodId != kMethodRemoteGetInterface) {
    ProxyCallFrame frame{IServiceLocator::uuid, methodId, 0};
    return InvokeSpecialMethod4(&Base(), &frame, request, reply, callContext, Target());
  }
  rope_v1::RopeReader reader;
  if (const result_t r = reader.Assign(*request, stream_ids::RequestData); ZYN_FAILED(r)) return r;
  // The length must match exactly, so 7 and 9 bytes are both refused before the target is called.
  if (reader.Total() != kRequestSize) {
    ZYN_TRACE(Base().Tracer(), kWarn) << "ZYN remoting: GetInterface request length is incorrect. Received "
                                      << static_cast<unsigned long long>(reader.Total()) << " bytes of " << kRequestSize
                                      << "expected.";
    return eBadCallData;
  }
  uint32_t iid = 0;
  uint32_t instance = 0;
  if (ZYN_FAILED(reader.ReadU32(&iid)) || ZYN_FAILED(reader.ReadU32(&instance))) return eBadCallData;
  objptr_t<IObject> object;
  // This result is not returned from Dispatch but written into the reply, so a failed lookup is
  // still a successful dispatch.
  const result_t result = Target()->GetInterface(iid, instance, object.VoidRef());
  uint64_t handle = 0;
  // Only a result of 0 travels with an object; an object that came with any
  // other result is released here, unexported.
  if (result == sOk && object) {
    // On failure the reply has not been touched yet, so the caller gets the error without a
    // partial answer.
    if (const result_t r = registry->CreateStub(iid, object.get(), &handle); ZYN_FAILED(r)) {
      ZYN_TRACE(Base().Tracer(), kWarn) << "Failed to register stub, res = " << ResultCode(r) << ", " << IidText{iid};
      return r;  // the object is released on the way out
    }
  }
  // Drops the local reference before the reply is built. For an object that was not exported, this
  // is the release of what the target handed over.
  object.reset();
  // The node appended below refers to these bytes after Dispatch has returned, so they come from
  // the reply rope and not from the stack.
  uint8_t* block = reply->AllocateBlock(wire::kReplyPrefixSize);
  if (block == nullptr) return eOutOfMemory;
  wire::EncodeReplyPrefix({result, handle}, block);
  // Adds one slot at the back, which the assignment then fills through GetSize() - 1; nodes
  // already in the rope keep their places.
  if (const result_t r = reply->AddNodesBack(1); ZYN_FAILED(r)) return r;
  (*reply)[reply->GetSize() - 1] =
      rope_v1::MakeRangeRope(block, wire::kReplyPrefixSize).Stream(stream_ids::RequestData);
  return sOk;
}

}  // namespace zyn::remoting
