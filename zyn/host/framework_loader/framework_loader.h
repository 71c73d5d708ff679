// zyn/host/framework_loader/framework_loader.h
//
// `zyn::FrameworkLoader`: the object through which the plug-in loader owns
// the in-process framework. Creating it brings the host up; it hands out the
// host's service locator, makes the root accesses through which the
// product's root object is reached (`zyn::host::IRemoteRootAccess`, over the legacy
// remote API or over the framework's remoting), starts the older framework
// in-process, and its last release tears the framework down in a fixed
// order.
//
//   objptr_t<IFrameworkLoader> loader;
//   r = CreateFrameworkLoader(trace, std::nullopt, dump, std::nullopt, loader);
//   objptr_t<IRemoteRootAccess> product;
//   r = loader->CreateLegacyRemoting(&settings, product.Ref());
//   r = product->Start();
//   r = product->GetRemoteObjectByName(2, IProductRoot::uuid, root.VoidRef());
#pragma once

#include <cstdint>
#include <optional>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/host/service_locator/host_service_locator.h"
#include "zyn/legacy/api/remote_api.h"
#include "zyn/legacy/loaders/framework.h"
#include "zyn/net/ip_address.h"
#include "zyn/transport/common_transport.h"

namespace zyn::host {

// The name under which the product publishes its root object.
inline constexpr char kProductRootObjectName[] = "qh_loader_remote_object";

// zyn::host::IRemoteRootAccess (0x5DFB372C)
struct IRemoteRootAccess : IObject {
  static constexpr iid_t uuid = 0x5DFB372Cu;
  virtual result_t Start() noexcept = 0;  // slot 3
  virtual result_t Stop() noexcept = 0;   // slot 4
  // Slot 5: the object `id` of the product's root reached at a TCP endpoint.
  virtual result_t GetRemoteObjectByAddress(const ip_endpoint_t* endpoint, iid_t id, void** out) noexcept = 0;
  // Slot 6: the object `id` of the root published as "qh_loader_remote_object"
  // (the first argument is not used).
  virtual result_t GetRemoteObjectByName(uint32_t unused, iid_t id, void** out) noexcept = 0;
};

// zyn::host::ITransportHolder (0x580BE4B3): slot 3 gives the transport (not counted).
struct ITransportHolder : IObject {
  static constexpr iid_t uuid = 0x580BE4B3u;
  virtual transport::ICommonTransport* GetTransport() noexcept = 0;
};

// The id of a remoting root access's weak reference.
inline constexpr iid_t kWeakReferenceIid = 0x093B54F2u;

// zyn::host::ILegacyFramework (0x0500B73E)
struct ILegacyFramework : IObject {
  static constexpr iid_t uuid = 0x0500B73Eu;
  // Slot 3: the older framework's global root (null until it runs); 0.
  virtual result_t GetRoot(void** out) noexcept = 0;
  // Slot 4: a root access for use inside the running older framework.
  virtual result_t CreateRootAccess(IRemoteRootAccess** out) noexcept = 0;
};

// The remoting settings of CreateLegacyRemoting: two texts, the product's
// 16-byte address record (passed on untouched) and a flag byte.
struct RemotingSettings {
  wstring_t first;
  wstring_t second;
  uint8_t address[16] = {};
  uint8_t flag = 0;
};

// zyn::host::IFrameworkLoader (0x55EEF922)
struct IFrameworkLoader : IObject {
  static constexpr iid_t uuid = 0x55EEF922u;
  // Slot 3: the host as zyn::IServiceLocator.
  virtual result_t GetServiceLocator(IServiceLocator** out) noexcept = 0;
  // Slot 4: a root access over the legacy remote API, initialised.
  virtual result_t CreateLegacyRemoting(const RemotingSettings* settings, IRemoteRootAccess** out) noexcept = 0;
  // Slot 5: a root access over a transport of the default class.
  virtual result_t CreateRemoting(const transport::TransportSettings* settings, IRemoteRootAccess** out) noexcept = 0;
  // Slot 6: the same over a transport of class `transportClass`.
  virtual result_t CreateRemotingWithTransport(clsid_t transportClass, const transport::TransportSettings* settings,
                                               IRemoteRootAccess** out) noexcept = 0;
  // Slot 7: starts the older framework in-process.
  virtual result_t StartLegacyFramework(const legacy::DravelFrameworkConfig* config,
                                        ILegacyFramework** out) noexcept = 0;
  // Slots 8 and 9: eNotSupported.
  virtual result_t Reserved8() noexcept = 0;
  virtual result_t Reserved9() noexcept = 0;
};

// zyn::host::CreateFrameworkLoader()
//
// Brings the host up (HostServiceLocator::Start with the four optional
// configurations) and makes the loader over it; *out holds the only
// reference. Start's failure is returned unchanged; eOutOfMemory for the
// loader (the host is released again).
[[nodiscard]] result_t CreateFrameworkLoader(
    const std::optional<zyn::host::TraceConfig>& trace, const std::optional<host::CrashHandlerConfig>& crashHandler,
    const std::optional<zyn::host::DumpConfig>& dump, const std::optional<EnvironmentConfig>& environment,
    objptr_t<IFrameworkLoader>& out, const HostBringUpEntries& entries = HostBringUpEntries::Default()) noexcept;

}  // namespace zyn::host
