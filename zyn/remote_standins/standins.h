// zyn/remote_standins/standins.h
//
// What the host and the loaders need of the object-remoting, transport and
// legacy remote layers, with those layers' entry names, ids and codes, until
// the layers themselves are built (they replace this library):
//   - the legacy remote API table `zyn::legacy::DravelRemoteApi` (48 entry
//     points) and `zyn::legacy::GetDravelRemoteApi`, its connection access
//     (`IZynOverDravelConnectionAccess`, 0x8CDA0DE7), and the start and stop
//     of the older framework in-process;
//   - the common transport (`ICommonTransport`, 0x029EFA85) and its session
//     (`ISession`, 0xD090632B), made by the transport classes 0x38E4490E and
//     0x8A32F38F, and the socket transport-connection factory (0xC9BDE4C7),
//     served by `zyn::transport::GetObjectFactory_RemotingWithTransports`,
//     which hands every other class id to the remoting module entry
//     `zynGetObjectFactory_Remoting`;
//   - the IPC cryptor's factory getter (class 0xCD270E61).
//
// Behaviour: the legacy layer initialises and starts, but no product object
// is published in it yet, so DVGetConnectionByObjectName answers "not found"
// (0x800000C5); the transport starts and stops, and Connect answers
// eInvalidState before Start and eNotFound (no name service yet) after it.
// Tests install recording tables with SetDravelRemoteApiForTesting.
//
//   zyn::legacy::DravelRemoteApi api;
//   zyn::legacy::GetDravelRemoteApi(&api, sizeof(api));
//   api.Call<zyn::legacy::DVStartServerFn>(zyn::legacy::kDVStartServer);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn::legacy {

using legacy_result_t = uint32_t;

// zyn::legacy::IZynOverDravelConnectionAccess (0x8CDA0DE7)
//
// A legacy connection to a published object. Slot 3 gives the remote object's
// zyn::IServiceLocator; slot 5 connects.
struct IZynOverDravelConnectionAccess : IObject {
  static constexpr iid_t uuid = 0x8CDA0DE7u;
  virtual result_t GetServiceLocator(IServiceLocator** out) noexcept = 0;  // slot 3
  virtual result_t Disconnect() noexcept = 0;                              // slot 4
  virtual result_t Connect() noexcept = 0;                                 // slot 5
};

// The context record of DVInitialize.
struct DravelInitContext {
  uint64_t reserved[3];
  IServiceLocator* host;
  uint64_t reserved2;
};

// DVInitialize flags.
inline constexpr uint32_t kDVCallerSuppliesHost = 1u << 24;
inline constexpr uint32_t kDVDoNotStartServer = 1u << 28;
inline constexpr uint32_t kDVFlag29 = 1u << 29;

// Entry numbers and shapes of the entries the loaders use.
inline constexpr size_t kDVInitialize = 0;
inline constexpr size_t kDVDeinitialize = 1;
inline constexpr size_t kDVStopServer = 3;
inline constexpr size_t kDVStartServer = 30;
inline constexpr size_t kDVGetConnectionByObjectName = 37;
using DVInitializeFn = legacy_result_t (*)(const uint8_t* address16, uint32_t flags, const DravelInitContext* context);
using DVDeinitializeFn = legacy_result_t (*)();
using DVStopServerFn = legacy_result_t (*)();
using DVStartServerFn = legacy_result_t (*)();
using DVGetConnectionByObjectNameFn = legacy_result_t (*)(uint32_t processId, const char* objectName,
                                                          IZynOverDravelConnectionAccess** out);

// zyn::legacy::DravelRemoteApi
//
// The legacy remote API table: 48 entry points (384 bytes). An entry the
// stand-in does not provide is null.
struct DravelRemoteApi {
  using Entry = void (*)();
  static constexpr size_t kEntryCount = 48;
  Entry entries[kEntryCount];

  template <typename Fn>
  Fn Get(size_t index) const noexcept {
    return reinterpret_cast<Fn>(entries[index]);
  }
  template <typename Fn>
  void Set(size_t index, Fn fn) noexcept {
    entries[index] = reinterpret_cast<Entry>(fn);
  }
};
static_assert(sizeof(DravelRemoteApi) == 384);

// zyn::legacy::GetDravelRemoteApi()
//
// Copies the current table into `buffer` (at most 384 bytes, at most `size`),
// zero-filling the rest of the buffer; 1 (legacy success), or eInvalidArgument for
// a null buffer.
legacy_result_t GetDravelRemoteApi(void* buffer, size_t size) noexcept;

// Replaces the table GetDravelRemoteApi copies (null: the built-in one).
// Tests only; not synchronised with concurrent copies.
void SetDravelRemoteApiForTesting(const DravelRemoteApi* api) noexcept;

// The older framework's loader state and configuration (opaque here).
struct DravelFrameworkConfig {
  uint32_t flags = 0;
};
struct DravelFrameworkState {
  bool started = false;
  IServiceLocator* locator = nullptr;  // one reference while started
};

// zyn::legacy::StartDravelFramework() / StopDravelFramework()
//
// Start keeps a reference to `locator` as the older framework's root locator
// (0; eInvalidArgument for a null locator; eAlreadyDone when started). Stop
// releases it; a state that was not started is left alone.
result_t StartDravelFramework(DravelFrameworkState& state, IServiceLocator* locator,
                              const DravelFrameworkConfig& config) noexcept;
void StopDravelFramework(DravelFrameworkState& state) noexcept;

}  // namespace zyn::legacy

namespace zyn::transport {

// The typed endpoint record: {value, serialization id, 0}.
struct TypedEndpoint {
  const void* value;
  uint32_t serid;
  uint64_t reserved;
};
inline constexpr uint32_t kLocalPortEndpointSerid = 0xEF565D14u;
inline constexpr uint32_t kTcpTransportEndpointSerid = 0xA2B73CC5u;
// The value of a local-port endpoint.
struct LocalPortEndpoint {
  uint64_t reserved;
  range_t<const char> name;
};

// zyn::transport::ISession (0xD090632B). Slot 7 gives the remote side's
// service locator; eInvalidState when the session is not connected.
struct ISession : IObject {
  static constexpr iid_t uuid = 0xD090632Bu;
  virtual result_t Close() noexcept = 0;                                    // slot 3
  virtual result_t IsConnected() noexcept = 0;                              // slot 4
  virtual result_t GetPeerProcessId(uint32_t* out) noexcept = 0;            // slot 5
  virtual result_t GetConnection(IObject** out) noexcept = 0;               // slot 6
  virtual result_t GetRemoteServiceLocator(IServiceLocator** out) noexcept = 0;  // slot 7
};

// zyn::transport::ICommonTransport (0x029EFA85)
struct ICommonTransport : IObject {
  static constexpr iid_t uuid = 0x029EFA85u;
  virtual result_t Start() noexcept = 0;                                          // slot 3
  virtual result_t Stop() noexcept = 0;                                           // slot 4
  virtual result_t IsStarted() noexcept = 0;                                      // slot 5: 0 started, 1 not
  virtual result_t Connect(const TypedEndpoint* endpoint, ISession** out) noexcept = 0;  // slot 6
};

// The settings a transport is created with (opaque here).
struct TransportSettings {
  uint32_t flags = 0;
};

// zyn::transport::ITransportCreator (0xD49E37D7): slot 3 creates a
// transport of the default class (local ports, Windows RPC fallback).
struct ITransportCreator : IObject {
  static constexpr iid_t uuid = 0xD49E37D7u;
  virtual result_t CreateTransport(const TransportSettings* settings, ICommonTransport** out) noexcept = 0;
};
// zyn::transport::ITransportCreatorByClass (0x66488D56)
struct ITransportCreatorByClass : IObject {
  static constexpr iid_t uuid = 0x66488D56u;
  virtual result_t CreateTransport(clsid_t transportClass, const TransportSettings* settings,
                                   ICommonTransport** out) noexcept = 0;
};

// zyn::transport::ISocketConnectionFactory (0xB807F8E2) and its
// initialisation interface (0xE6F5E33E, slot 3 with a one-byte setting).
struct ISocketConnectionFactory : IObject {
  static constexpr iid_t uuid = 0xB807F8E2u;
};
struct ISocketConnectionFactoryInit : IObject {
  static constexpr iid_t uuid = 0xE6F5E33Eu;
  virtual result_t Initialize(const uint8_t* setting) noexcept = 0;
};

inline constexpr clsid_t kSocketConnectionFactoryClassId = 0xC9BDE4C7u;
inline constexpr clsid_t kTransportCreatorClassId = 0x38E4490Eu;
inline constexpr clsid_t kTransportCreatorByClassClassId = 0x8A32F38Fu;
inline constexpr clsid_t kDefaultTransportClassId = 0x8357C05Eu;

// zyn::transport::IpcCryptor ids: class 0xCD270E61, interfaces 0xE51D2422,
// 0x009EAFAB, 0xFED059E5.
inline constexpr clsid_t kIpcCryptorClassId = 0xCD270E61u;
inline constexpr iid_t kIpcCryptorIid = 0xE51D2422u;
inline constexpr iid_t kMemoryCryptorIid = 0x009EAFABu;
inline constexpr iid_t kIpcCryptorNoEntropyIid = 0xFED059E5u;

// The IPC cryptor's factory getter.
[[nodiscard]] result_t GetIpcCryptorFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

// zyn::transport::GetObjectFactory_RemotingWithTransports()
//
// The remoting module entry as the host uses it until the transports exist:
// classes 0xC9BDE4C7, 0x38E4490E and 0x8A32F38F are the stand-ins above;
// every other class id goes to zynGetObjectFactory_Remoting (its connection,
// stub-registry factory and proxy/stub factory registry; eNotImplemented for
// the rest). Thread-safe.
[[nodiscard]] result_t GetObjectFactory_RemotingWithTransports(IServiceLocator* locator, clsid_t clsid,
                                                               IObjectFactory** out) noexcept;

}  // namespace zyn::transport
