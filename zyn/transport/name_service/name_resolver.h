// zyn/transport/name_service/name_resolver.h
//
// The framework's name service as the channel transports use it: the
// resolver object that `CreateNameResolver` makes (one per local-port or
// Windows RPC transport), with `INameResolver` (publish endpoint names, find
// endpoints by name or by process instance) and `IRpcNameService` (the
// endpoint-mapper records themselves, with their bindings). While it lives
// the object publishes its own process instance, so that other processes
// find the transport by process id and instance id; a record that claims
// another process's id is unmasked by a process-id round trip.
//
//   objptr_t<INameResolver> resolver;
//   r = CreateNameResolver(resolver.Ref(), tracer, settings, instanceId, &DrawFromEngine);
//   r = resolver->RegisterEndpointName("product_root");
//   r = resolver->FindEndpointsByName(&lpc, &found);
//
// Every method may be called from any thread; a search that verifies blocks
// the caller in a runtime call (about two seconds at most).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "platform/win/rpc/rpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/transport/endpoints.h"
#include "zyn/transport/name_service/common_data.h"

namespace zyn::name_service {

// One endpoint-mapper record found; owns its binding (freed with the entry).
struct RpcEndpointEntry {
  win::RPC_IF_ID ifId{};
  uint64_t pid = 0;
  std::string binding;  // string form
  uint64_t instanceId = 0;
  win::RPC_BINDING_HANDLE handle = nullptr;

  RpcEndpointEntry() = default;
  RpcEndpointEntry(RpcEndpointEntry&& other) noexcept;
  RpcEndpointEntry& operator=(RpcEndpointEntry&& other) noexcept;
  ~RpcEndpointEntry();
};

// zyn::name_service::INameResolver (0x00EC640F)
struct INameResolver : IObject {
  static constexpr iid_t uuid = 0x00EC640Fu;
  // Slot 3: publishes `endpointName` for this transport until slot 4 or the
  // object's end. 0 (also when it is published already); eInvalidArgument
  // for a null or empty name; eUnexpected when the runtime refused (traced).
  [[nodiscard]] virtual result_t RegisterEndpointName(const char* endpointName) noexcept = 0;
  // Slot 4: withdraws it: 0; 1 when it was not published here.
  [[nodiscard]] virtual result_t UnregisterEndpointName(const char* endpointName) noexcept = 0;
  // Slot 5: the transports publishing `condition->endpointName` (in
  // `condition->remotePid`, or any process for 0) into *endpoints (cleared
  // first; the caller's vector). 0 also when none was found.
  [[nodiscard]] virtual result_t FindEndpointsByName(
      const transport::LpcEndpoint* condition, vector_t<transport::NamingServiceEndpoint>* endpoints) noexcept = 0;
  // Slot 6: the transports of process `condition->remotePid` (its instance
  // `condition->instanceId`, or any for 0), each verified by a process-id
  // round trip: records proven fake are dropped, and when none verifies the
  // result is eNotFound.
  [[nodiscard]] virtual result_t FindEndpointsByInstance(
      const transport::NamingServiceEndpoint* condition,
      vector_t<transport::NamingServiceEndpoint>* endpoints) noexcept = 0;
};

// zyn::name_service::IRpcNameService (0xCCA83CF0)
struct IRpcNameService : IObject {
  static constexpr iid_t uuid = 0xCCA83CF0u;
  // Slot 3: the records themselves (appended to *entries): by name when
  // `endpointName` is not empty, else the process records of `remotePid`;
  // eInvalidArgument with neither.
  [[nodiscard]] virtual result_t EnumTransportEndpoints(uint64_t remotePid, const char* endpointName,
                                                        uint64_t instanceId,
                                                        std::deque<RpcEndpointEntry>* entries) noexcept = 0;
};

// zyn::name_service::ProductShortId()
//
// FoldedFnv1a64 of the settings' 16-byte product identifier.
uint32_t ProductShortId(const transport::TransportSettings& settings) noexcept;

// zyn::name_service::CreateNameResolver()
//
// A new resolver for the transport `instanceId` into *out (the caller's
// reference); `draw` gives the universal value and the request keys. It
// publishes the process record at once; its failure is the result.
// eUnexpected when the shared data cannot be made ("cannot get common name
// service data"), eOutOfMemory.
[[nodiscard]] result_t CreateNameResolver(INameResolver** out, ITracer* tracer,
                                          const transport::TransportSettings& settings, uint64_t instanceId,
                                          DrawFn draw) noexcept;

}  // namespace zyn::name_service
