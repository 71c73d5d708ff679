// zyn/legacy/rpc_procedures/client.cpp
#include "zyn/legacy/rpc_procedures/client.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "zyn/base/trace.h"
#include "zyn/legacy/rpc_procedures/bodies.h"
#include "zyn/legacy/rpc_procedures/interface.h"
#include "zyn/legacy/rpc_procedures/status.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;

// Shared by all threads of the process, hence atomic. Null means no lookup, and endpoint names are
// then used as given.
std::atomic<ProcessEndpointLookup> g_lookup{nullptr};

constexpr std::string_view kProcessEndpointPrefix = "DVRemote:";

// The process id of an endpoint "DVRemote:<decimal>"; false for any other
// text (a sign, a space, a trailing character, more than 32 bits).
bool ProcessIdOfEndpoint(std::string_view endpoint, uint32_t* pid) {
  // substr shortens its count for a text shorter than the prefix, so such a text just compares
  // unequal.
  if (endpoint.substr(0, kProcessEndpointPrefix.size()) != kProcessEndpointPrefix) return false;
  const std::string_view digits = endpoint.substr(kProcessEndpointPrefix.size());
  // UINT32_MAX has ten digits. The limit also keeps the sum below at 9,999,999,999 or less, far
  // from overflowing 64 bits.
  if (digits.empty() || digits.size() > 10) return false;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // 4294967295 passes and 4294967296 does not; *pid is written only after this last check.
  if (value > UINT32_MAX) return false;
  *pid = static_cast<uint32_t>(value);
  return true;
}

// One raw call: the request buffer from the runtime, the reply freed when
// the call is over.
class RawCall {
 public:
  // Only the address of binding.iface is stored, so the binding must outlive this object. The
  // order of use is GetBuffer, fill buffer(), SendReceive, then reply().
  RawCall(const RpcBindingObject& binding, uint32_t procnum) noexcept {
    m_message.Handle = binding.handle;
    m_message.RpcInterfaceInformation = &binding.iface;
    m_message.ProcNum = procnum;
    m_message.DataRepresentation = win::NDR_LOCAL_DATA_REPRESENTATION;
  }
  ~RawCall() {
    // m_buffer is true only while the message owns a buffer, be it the unsent request or the
    // reply, so an early return at any step frees exactly what is held.
    if (m_buffer) (void)win::I_RpcFreeBuffer(&m_message);
  }
  RawCall(const RawCall&) = delete;
  RawCall& operator=(const RawCall&) = delete;

  win::RPC_STATUS GetBuffer(uint32_t length) noexcept {
    m_message.BufferLength = length;
    const win::RPC_STATUS status = win::I_RpcGetBuffer(&m_message);
    m_buffer = status == win::RPC_S_OK;
    return status;
  }
  uint8_t* buffer() noexcept { return static_cast<uint8_t*>(m_message.Buffer); }
  win::RPC_STATUS SendReceive() noexcept {
    // On success the runtime puts the reply's buffer and length into m_message, so a pointer taken
    // from buffer() earlier must not be used any more.
    const win::RPC_STATUS status = win::I_RpcSendReceive(&m_message);
    m_buffer = status == win::RPC_S_OK;  // on failure the runtime freed the request
    return status;
  }
  // Describes the reply only after a successful SendReceive; before that the same fields describe
  // the request. The range ends with this object's buffer.
  range_t<const uint8_t> reply() const noexcept {
    return make_range(static_cast<const uint8_t*>(m_message.Buffer), size_t{m_message.BufferLength});
  }

 private:
  win::RPC_MESSAGE m_message{};
  bool m_buffer = false;
};

// A failed call's result: traced as "<stub> call failed" after the send or
// "<stub> failed" before it, the status resolved and translated.
result_t CallFailed(const char* stub, bool sent, win::RPC_STATUS status, ITracer* tracer) noexcept {
  ZYN_TRACE(tracer, kErr) << "rmt\t" << stub << (sent ? " call failed, RpcStatus is " : " failed, RpcStatus is ")
                          << status;
  return LegacyRpcStatusToResult(ResolveRpcStatus(status));
}

// Turns an allocation failure into eOutOfMemory, since the stubs that call it are noexcept and an
// escaping exception would end the process.
result_t CopyOut(range_t<const uint8_t> data, std::vector<uint8_t>* out, const char* stub, ITracer* tracer) noexcept {
  try {
    out->assign(data.begin(), data.end());
    return sOk;
  } catch (...) {
    ZYN_TRACE(tracer, kErr) << "rmt\t" << stub << ": not enough memory to store received data: " << data.size();
    return eOutOfMemory;
  }
}

}  // namespace

RpcBindingObject::~RpcBindingObject() {
  // The handle is still null when RpcComposeBinding fails before the runtime has made one.
  if (handle != nullptr) (void)win::RpcBindingFree(&handle);
}

void SetProcessEndpointLookup(ProcessEndpointLookup lookup) noexcept { g_lookup.store(lookup); }

result_t RpcComposeBinding(const char* protseq, const char* networkAddress, const char* endpoint,
                           const uint8_t (&serverIdentifier)[16], uint64_t peerInstanceId,
                           std::unique_ptr<RpcBindingObject>* out) noexcept {
  if (out == nullptr || endpoint == nullptr) return eInvalidArgument;
  try {
    std::string name(endpoint);
    uint32_t pid = 0;
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces the lookup in between.
    const ProcessEndpointLookup lookup = g_lookup.load();
    // Only a binding without a network address is looked up, because a process id means something
    // only on this machine. Any endpoint that is not "DVRemote:" and a number goes through
    // unchanged.
    if (networkAddress == nullptr && lookup != nullptr && ProcessIdOfEndpoint(name, &pid)) {
      std::string found;
      // A lookup that fails or gives an empty name leaves the original endpoint in place.
      if (lookup(pid, &found) && !found.empty()) name = std::move(found);
    }
    // Owned from the start, so the early return on a bad status also frees a handle already made;
    // *out is set only on success.
    auto binding = std::make_unique<RpcBindingObject>();
    char* text = nullptr;
    win::RPC_STATUS status =
        win::RpcStringBindingComposeA(nullptr, protseq, networkAddress, name.c_str(), nullptr, &text);
    if (status == win::RPC_S_OK) {
      // The string is needed only for this conversion and is freed after it whether or not the
      // conversion worked.
      status = win::RpcBindingFromStringBindingA(text, &binding->handle);
      (void)win::RpcStringFreeA(&text);
    }
    if (status == win::RPC_S_OK) status = win::RpcMgmtSetComTimeout(binding->handle, win::RPC_C_BINDING_MIN_TIMEOUT);
    if (status != win::RPC_S_OK) return LegacyRpcStatusToResult(status);
    // Copied into the binding because each stub puts this identifier at the head of its request,
    // after the caller's array may be gone.
    std::memcpy(binding->serverIdentifier, serverIdentifier, sizeof binding->serverIdentifier);
    binding->iface = DescribeLegacyInterface(serverIdentifier, peerInstanceId, nullptr);
    *out = std::move(binding);
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

// Static identity tracking with the identify level lets the server learn who the client is but not
// act in its name. The null credentials make the runtime use those of the current process.
result_t RpcSetAuthInfo(RpcBindingObject* binding) noexcept {
  if (binding == nullptr || binding->handle == nullptr) return eInvalidArgument;
  const win::RPC_SECURITY_QOS qos = {1, 0, win::RPC_C_QOS_IDENTITY_STATIC, win::RPC_C_IMP_LEVEL_IDENTIFY};
  return LegacyRpcStatusToResult(win::RpcBindingSetAuthInfoExA(binding->handle, nullptr, win::RPC_C_AUTHN_LEVEL_DEFAULT,
                                                               win::RPC_C_AUTHN_DEFAULT, nullptr, 0, &qos));
}

// Opens the server context with procedure 0 and turns the handle in the reply into *context.
// Failures of the send and of the reply return from inside the block; a null binding or a failed
// GetBuffer falls through to the trace at the end.
result_t rpc_init_context_handle(RpcBindingObject* binding, win::NDR_CCONTEXT* context, uint64_t remoteRoot,
                                 uint32_t contextValue, ITracer* tracer) noexcept {
  if (context == nullptr) return eInvalidArgument;
  // The status reported when there is no binding and so no call is made.
  win::RPC_STATUS status = win::RPC_S_INVALID_ARG;
  if (binding != nullptr) {
    RawCall call(*binding, kProcOpenContext);
    status = call.GetBuffer(kOpenContextRequestSize);
    if (status == win::RPC_S_OK) {
      WriteOpenContextRequest(call.buffer(), binding->serverIdentifier, remoteRoot, contextValue);
      status = call.SendReceive();
      if (status != win::RPC_S_OK) return LegacyRpcStatusToResult(ResolveRpcStatus(status));
      const uint8_t* handle = nullptr;
      const result_t r = ReadContextReply(call.reply(), &handle);
      if (ZYN_FAILED(r)) {
        ZYN_TRACE(tracer, kErr) << "rmt\trpc_init_context_handle: reply too short, size " << call.reply().size();
        return r;
      }
      // `handle` points into the reply buffer, so this must happen before `call` goes out of scope
      // and frees it.
      win::NDRCContextUnmarshall(context, binding->handle, handle, win::NDR_LOCAL_DATA_REPRESENTATION);
      return sOk;
    }
  }
  ZYN_TRACE(tracer, kErr) << "rmt\trpc_init_context_handle failed, RpcStatus is " << status;
  // Without extended status, each failure before the send becomes eLegacySessionGone, whatever
  // `status` says.
  return ExtendedRpcStatus() ? LegacyRpcStatusToResult(ResolveRpcStatus(status)) : eLegacySessionGone;
}

// Asks the server to close its context if it can, then frees the local side in any case. The
// result is sOk even when the server cannot be reached, and a second call finds no binding and
// returns at once.
result_t RpcCloseContextHandle(std::unique_ptr<RpcBindingObject>* binding, bool bound,
                               win::NDR_CCONTEXT* context) noexcept {
  if (binding == nullptr || *binding == nullptr) return sOk;
  if (context != nullptr && *context != nullptr && bound) {
    RawCall call(**binding, kProcCloseContext);
    if (call.GetBuffer(kCloseContextRequestSize) == win::RPC_S_OK) {
      std::memcpy(call.buffer(), (*binding)->serverIdentifier, kInstanceIdentifierSize);
      // The marshalled handle takes bytes 16 to 35, which together with the identifier fills the
      // 36-byte request.
      win::NDRCContextMarshall(*context, call.buffer() + kContextHandleOffset);
      const uint8_t* handle = nullptr;
      if (call.SendReceive() == win::RPC_S_OK && ZYN_SUCCEEDED(ReadContextReply(call.reply(), &handle))) {
        // A null handle in the reply clears *context, and the local destroy below is then skipped.
        win::NDRCContextUnmarshall(context, (*binding)->handle, handle, win::NDR_LOCAL_DATA_REPRESENTATION);
      }
    }
  }
  // Covers a close that was not sent or failed: the client's context is freed without contacting
  // the server.
  if (context != nullptr && *context != nullptr) win::RpcSsDestroyClientContext(context);
  // Comes last because the calls above still use the binding's handle and identifier.
  binding->reset();
  return sOk;
}

result_t rpc_send_receive2(RpcBindingObject* binding, range_t<const uint8_t> data, ITracer* tracer,
                           std::vector<uint8_t>* out) noexcept {
  constexpr const char* kStub = "rpc_send_receive2";
  if (out == nullptr) return eInvalidArgument;
  if (binding == nullptr) return CallFailed(kStub, false, win::RPC_S_INVALID_ARG, tracer);
  // The largest accepted size is 4294967295 - 20 = 4294967275 bytes; one more would overflow the
  // 32-bit buffer length.
  if (data.size() > UINT32_MAX - kRetiredRequestHeaderSize) return eInvalidSize;
  RawCall call(*binding, kProcRetired3);
  win::RPC_STATUS status = call.GetBuffer(static_cast<uint32_t>(kRetiredRequestHeaderSize + data.size()));
  if (status != win::RPC_S_OK) return CallFailed(kStub, false, status, tracer);
  WriteRetiredRequest(call.buffer(), binding->serverIdentifier, data);
  status = call.SendReceive();
  if (status != win::RPC_S_OK) return CallFailed(kStub, true, status, tracer);
  RetiredReply reply;
  const result_t r = ReadRetiredReply(call.reply(), &reply);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive2: wrong reply size " << call.reply().size();
    return r;
  }
  // reply.data lies in the call's buffer, which is freed on return, so the bytes must be copied
  // out now.
  const result_t copied = CopyOut(reply.data, out, kStub, tracer);
  // The peer's own result comes back only after the copy, so *out holds the reply data even when
  // that result is a failure.
  return ZYN_FAILED(copied) ? copied : reply.result;
}

// The first 16 bytes of `request` are room for the identifier: the caller must reserve them, and
// their content is not sent. The whole reply is handed back unparsed, unlike in rpc_send_receive2.
result_t rpc_send_receive3(RpcBindingObject* binding, ITracer* tracer, range_t<const uint8_t> request,
                           std::vector<uint8_t>* out) noexcept {
  constexpr const char* kStub = "rpc_send_receive3";
  if (out == nullptr || request.size() < kInstanceIdentifierSize || request.size() > UINT32_MAX) {
    return eInvalidArgument;
  }
  if (binding == nullptr) return CallFailed(kStub, false, win::RPC_S_INVALID_ARG, tracer);
  RawCall call(*binding, kProcSendReceive3);
  win::RPC_STATUS status = call.GetBuffer(static_cast<uint32_t>(request.size()));
  if (status != win::RPC_S_OK) return CallFailed(kStub, false, status, tracer);
  std::memcpy(call.buffer(), request.begin(), request.size());
  // Must follow the copy of the request, which would otherwise overwrite the identifier.
  std::memcpy(call.buffer(), binding->serverIdentifier, kInstanceIdentifierSize);
  status = call.SendReceive();
  if (status != win::RPC_S_OK) return CallFailed(kStub, true, status, tracer);
  return CopyOut(call.reply(), out, kStub, tracer);
}

// Lets the writer build the packet directly in the runtime's buffer and the reader parse the reply
// where it lies, so this function copies neither.
result_t rpc_send_receive4(RpcBindingObject* binding, ITracer* tracer, RpcProtocolProcessorOut& writer,
                           RpcProtocolProcessorIn& reader) noexcept {
  constexpr const char* kStub = "rpc_send_receive4";
  if (binding == nullptr) return CallFailed(kStub, false, win::RPC_S_INVALID_ARG, tracer);
  const uint64_t size = writer.GetPacketSize();
  if (size > UINT32_MAX) return eInvalidSize;
  // The reader keeps the call, and so its reply buffer, for the call data
  // it reads there in place.
  std::shared_ptr<RawCall> held;
  try {
    held = std::make_shared<RawCall>(*binding, kProcSendReceive4);
  } catch (...) {
    return eOutOfMemory;
  }
  RawCall& call = *held;
  win::RPC_STATUS status = call.GetBuffer(static_cast<uint32_t>(size));
  if (status != win::RPC_S_OK) return CallFailed(kStub, false, status, tracer);
  result_t r = writer.ConstructPacket(call.buffer(), static_cast<size_t>(size));
  // The request has not been sent; dropping `held` on return frees its buffer.
  if (ZYN_FAILED(r)) return r;
  status = call.SendReceive();
  if (status != win::RPC_S_OK) return CallFailed(kStub, true, status, tracer);
  const range_t<const uint8_t> reply = call.reply();
  // Ownership moves to the reader here and `held` is empty afterwards, so the code below uses only
  // the `reply` range and no longer touches `call`.
  r = reader.ParsePacketInPlace(reply.begin(), reply.size(), std::move(held));
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive4: wrong buffer format - cannot parse, " << ResultCode(r)
                            << ", size " << reply.size();
    return r;
  }
  // Runs only on a parsed packet. A failure is traced and returned although the reader already
  // holds the parsed reply.
  r = reader.PrepareHandles();
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\trpc_send_receive4: cannot convert all received handles, " << ResultCode(r);
  }
  return r;
}

}  // namespace zyn::legacy
