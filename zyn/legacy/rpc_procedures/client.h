// zyn/legacy/rpc_procedures/client.h
//
// The client half of the legacy RPC procedures: the binding object of one
// connection (`RpcBindingObject`, made by `RpcComposeBinding`), the
// identify-only security setting, and the stubs of procedures 0 and 1 (the
// context whose rundown tells the server that this client is gone), 3 (the
// retired call older peers answer), 4 and 5 (the legacy calls). Every stub
// builds its message itself through the runtime's raw message calls and
// checks the reply's length before it reads it.
//
//   std::unique_ptr<RpcBindingObject> b;
//   r = RpcComposeBinding("ncalrpc", nullptr, "DVRemote:4242", identifier, 0, &b);
//   r = rpc_init_context_handle(b.get(), &context, remoteRoot, contextValue, tracer);
//   ...; RpcCloseContextHandle(&b, true, &context);
// A binding object is used by one connection; the stubs hold no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/rpc/rpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/packets/packet.h"

namespace zyn::legacy {

// zyn::legacy::RpcBindingObject: one connection's binding to a peer's
// legacy interface.
struct RpcBindingObject {
  RpcBindingObject() = default;
  RpcBindingObject(const RpcBindingObject&) = delete;
  RpcBindingObject& operator=(const RpcBindingObject&) = delete;
  ~RpcBindingObject();

  win::RPC_BINDING_HANDLE handle = nullptr;  // owned; freed with the object
  // The identifier the server checks: the first 16 bytes of every request
  // to procedures 0 to 4. RpcComposeBinding starts it as the interface's
  // identity; a connection that knows another one for its peer writes it
  // here before the first call.
  uint8_t serverIdentifier[16] = {};
  // The client record of the interface called: the identity's UUID, or
  // with a peer instance id the peer's secondary interface. It stays what
  // RpcComposeBinding made whatever serverIdentifier becomes.
  win::RPC_CLIENT_INTERFACE iface{};
};

// zyn::legacy::ProcessEndpointLookup
//
// How RpcComposeBinding finds the endpoint a process published (the legacy
// name service sets it): true with a non-empty `*endpoint` when process
// `pid` has one. May be called from any thread.
using ProcessEndpointLookup = bool (*)(uint32_t pid, std::string* endpoint) noexcept;
void SetProcessEndpointLookup(ProcessEndpointLookup lookup) noexcept;

// zyn::legacy::RpcComposeBinding()
//
// A binding object for `endpoint` over `protseq` (`networkAddress` null for
// the local machine). An endpoint "DVRemote:" followed by a decimal process
// id (the whole rest, digits only, within 32 bits), without network address,
// is replaced by the endpoint the process endpoint lookup gives for it. A
// runtime failure is returned translated (LegacyRpcStatusToResult) and
// makes nothing; eInvalidArgument without `out` or `endpoint`.
[[nodiscard]] result_t RpcComposeBinding(const char* protseq, const char* networkAddress, const char* endpoint,
                                         const uint8_t (&serverIdentifier)[16], uint64_t peerInstanceId,
                                         std::unique_ptr<RpcBindingObject>* out) noexcept;

// zyn::legacy::RpcSetAuthInfo()
//
// The server may identify but not impersonate this client: default
// authentication, quality of service {version 1, static identity tracking,
// identify level}. eInvalidArgument without a binding; a runtime failure
// translated.
[[nodiscard]] result_t RpcSetAuthInfo(RpcBindingObject* binding) noexcept;

// zyn::legacy::rpc_init_context_handle()
//
// Procedure 0: opens the server context for `contextValue` (the low half of
// the server's session id) and keeps it in `*context`. A reply shorter than
// 36 bytes gives eInvalidSize and no context. A failure before the send is
// traced and gives eLegacySessionGone (the resolved status translated with
// the extended-status switch on); a failed call, its status translated.
[[nodiscard]] result_t rpc_init_context_handle(RpcBindingObject* binding, win::NDR_CCONTEXT* context,
                                               uint64_t remoteRoot, uint32_t contextValue, ITracer* tracer) noexcept;

// zyn::legacy::RpcCloseContextHandle()
//
// When `bound` and `*context` is set, procedure 1 closes the server context
// (its reply clears it); then any client context left is dropped and the
// binding object freed (`*binding` null). Returns 0.
result_t RpcCloseContextHandle(std::unique_ptr<RpcBindingObject>* binding, bool bound,
                               win::NDR_CCONTEXT* context) noexcept;

// zyn::legacy::rpc_send_receive2()
//
// Procedure 3 with `data`: the reply's result, its data copied to `*out`.
// A reply shorter than 24 bytes, or whose data length runs past its end,
// gives eInvalidSize; eOutOfMemory (traced) when the data cannot be kept.
[[nodiscard]] result_t rpc_send_receive2(RpcBindingObject* binding, range_t<const uint8_t> data, ITracer* tracer,
                                         std::vector<uint8_t>* out) noexcept;

// zyn::legacy::rpc_send_receive3()
//
// Procedure 4 with the V3 request `request` (at least 16 bytes, else
// eInvalidArgument; its first 16 bytes are replaced by the server's
// identifier): the whole reply in `*out`.
[[nodiscard]] result_t rpc_send_receive3(RpcBindingObject* binding, ITracer* tracer, range_t<const uint8_t> request,
                                         std::vector<uint8_t>* out) noexcept;

// zyn::legacy::rpc_send_receive4()
//
// Procedure 5: the packet `writer` builds, the reply parsed into `reader`
// (in place: the reader keeps the reply buffer until it goes) and its
// handles prepared. A parse or handle failure is traced and returned.
[[nodiscard]] result_t rpc_send_receive4(RpcBindingObject* binding, ITracer* tracer, RpcProtocolProcessorOut& writer,
                                         RpcProtocolProcessorIn& reader) noexcept;

}  // namespace zyn::legacy
