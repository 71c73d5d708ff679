// zyn/legacy/rpc_procedures/server.h
//
// The server half of the legacy RPC procedures: starting the endpoint,
// registering the legacy interface (and the secondary interface of a
// process with an instance id), the six server routines the runtime calls,
// and the context rundown. What the routines cannot decide themselves (which
// session a context value names, the rundown of a client, the legacy calls
// of procedures 4 and 5, whether the layer is stopping) they ask of the
// `ILegacyRpcServerSink` handed to RpcStartServer (the remote manager).
//
//   RpcStartServer("ncalrpc", "DVRemote:4242", identifier, tracer, instanceId, sink);
//   if (RpcRegisterInterfaces(tracer)) { ...serve...; RpcUnregisterInterfaces(); }
// Process-wide state; the routines run on the runtime's threads, any number at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win/rpc/rpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/packets/packet.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

// zyn::legacy::ILegacyRpcServerSink (0x5C1E7A30): what the server routines
// hand on. Called on the runtime's threads, without locks of this layer.
// Slots are fixed; add new methods only at the end.
struct ILegacyRpcServerSink : IObject {
  static constexpr iid_t uuid = 0x5C1E7A30u;

  // Slot 3: the session whose own session id has `contextValue` as its low
  // 32 bits, AddRef'd in `*out`; eNotFound when there is none.
  [[nodiscard]] virtual result_t FindSession(uint32_t contextValue, objptr_t<DVSession>* out) noexcept = 0;

  // Slot 4: the client of the session with `contextValue` is gone: its
  // context ran down (`rundown` true) or was closed in order (false). Never
  // called while IsStopping() answers true.
  [[nodiscard]] virtual result_t RundownClient(uint32_t contextValue, bool rundown) noexcept = 0;

  // Slot 5: whether the layer is shutting down (rundowns are then left to the
  // shutdown's own closing of every connection).
  virtual bool IsStopping() noexcept = 0;

  // Slot 6: the body of procedure 4 (a V3 request, its instance identifier
  // checked): the V3 response in `*reply`. A failure is raised to the client
  // as a failed call.
  [[nodiscard]] virtual result_t ServeV3(win::RPC_BINDING_HANDLE binding, range_t<const uint8_t> request,
                                         std::vector<uint8_t>* reply) noexcept = 0;

  // Slot 7: the body of procedure 5, parsed into `reader`; the reply packet
  // is built from `writer`. A failure is raised as a failed call.
  [[nodiscard]] virtual result_t ServeV4(win::RPC_BINDING_HANDLE binding, RpcProtocolProcessorIn& reader,
                                         RpcProtocolProcessorOut& writer) noexcept = 0;
};

// zyn::legacy::RpcStartServer()
//
// Remembers `identifier` (16 bytes, the interface's identity and, until
// RpcSetRequestIdentifier writes one, the request identifier the routines
// check; null: nothing is checked until one is written), `tracer`, `sink`
// and the secondary interface's `instanceId` (0: none) for the routines and RpcRegisterInterfaces, then opens the endpoint
// (`protseq` "ncalrpc" or "ncacn_ip_tcp"; `endpoint` null: a dynamic one)
// with at most 1234 calls and the legacy endpoints' AppContainer descriptor;
// refused with it, the endpoint is opened without one (traced "RpcServerUseProtseqEp
// warning"). False, traced "RpcServerUseProtseqEp error", when the runtime
// refuses the endpoint. While the interfaces are
// registered, only the endpoint is opened (the identity and sink stay).
bool RpcStartServer(const char* protseq, const char* endpoint, const uint8_t* identifier, ITracer* tracer,
                    uint64_t instanceId, ILegacyRpcServerSink* sink) noexcept;

// zyn::legacy::RpcRegisterInterfaces()
//
// Registers the legacy interface and, when it succeeded and an instance id
// was given, the secondary interface: through RpcServerRegisterIf3 when
// "Rpcrt4.dll" exports it (looked up once per process), else through
// RpcServerRegisterIfEx, flags 17, 1234 calls. Statuses 0, 1711 and 1760
// count as success. The first registration wraps ContextRundown in the
// legacy rundown trampoline, which the contexts made afterwards are handed;
// when that fails they get ContextRundown itself (traced once per process).
bool RpcRegisterInterfaces(ITracer* tracer) noexcept;

// zyn::legacy::RpcUnregisterInterfaces()
//
// Withdraws both interfaces (context handles are not run down) and forgets
// the sink.
void RpcUnregisterInterfaces() noexcept;

// zyn::legacy::RpcSetRequestIdentifier()
//
// Writes the first min(`size`, 16) bytes of `data` into this process's
// request identifier, the rest unchanged: what the first 16 bytes of every
// request to procedures 0 to 4 over any transport but local RPC must be from
// the next request on. Until written it is the interface's identity given
// to RpcStartServer (16 zero bytes before the first start); once written,
// later starts keep it. Any thread.
void RpcSetRequestIdentifier(const uint8_t* data, size_t size) noexcept;
// The request identifier as it stands.
void RpcGetRequestIdentifier(uint8_t (&out)[16]) noexcept;
// The request identifier follows the interface's identity again (a test's
// clean-up; a layer that starts afresh).
void RpcForgetRequestIdentifier() noexcept;

// zyn::legacy::ContextRundown()
//
// The rundown routine of the contexts procedure 0 makes: hands the stored
// context value to the sink's RundownClient with the rundown flag set,
// unless the sink says the layer is stopping. Runs on a runtime thread.
void ContextRundown(void* userContext);

// zyn::legacy::ResetRegisterIf3LookupForTesting()
//
// The next registration looks RpcServerRegisterIf3 up again (a test changed
// what "Rpcrt4.dll" exports). Not while a registration runs.
void ResetRegisterIf3LookupForTesting() noexcept;

}  // namespace zyn::legacy
