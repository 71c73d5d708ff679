// zyn/legacy/api/remote_api.h
//
// The legacy remote layer as the host and the loaders call it: the remote
// API table `zyn::legacy::DravelRemoteApi` (48 entry points) that
// `zyn::legacy::GetDravelRemoteApi` copies out, the entry numbers and
// shapes the loaders use, and the connection access to a published object
// (`IZynOverDravelConnectionAccess`, 0x8CDA0DE7).
//
//   zyn::legacy::DravelRemoteApi api;
//   zyn::legacy::GetDravelRemoteApi(&api, sizeof(api));
//   auto start = api.Get<zyn::legacy::DVStartServerFn>(zyn::legacy::kDVStartServer);
//
// The table is copied by value and its entries may be called from any
// thread. Interface slots are fixed; every interface method returns a
// result_t and never lets an exception escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::legacy {

// A result of the legacy layer (0, 1 and 2 are success;
// zyn::host::MapDravelResultToZyn gives the framework's code).
using legacy_result_t = uint32_t;

// zyn::legacy::IZynOverDravelConnectionAccess (0x8CDA0DE7)
//
// A legacy connection to a published object. Any thread.
struct IZynOverDravelConnectionAccess : IObject {
  static constexpr iid_t uuid = 0x8CDA0DE7u;
  // Slot 3: connects (slot 5), then the object's zyn::IServiceLocator,
  // AddRef'd into *out: for an object of this process the own locator,
  // otherwise the peer's over the session; eNotFound when there is none.
  [[nodiscard]] virtual result_t GetServiceLocator(IServiceLocator** out) noexcept = 0;
  // Slot 4: 0 when the object is local or its session is alive, else
  // eUnspecified (the next Connect reconnects).
  [[nodiscard]] virtual result_t CheckConnection() noexcept = 0;
  // Slot 5: finds the publisher and connects to it (a live session is
  // reused, a local object needs none); the connect's failure.
  [[nodiscard]] virtual result_t Connect() noexcept = 0;
};

// The context record of DVInitialize.
struct DravelInitContext {
  uint64_t reserved[3];
  IServiceLocator* host;
  uint64_t reserved2;
};

// The authorisation callbacks of the layer (entries 33, 34, 44, 45).
//
// DVAuthorizationCallback: kept for the older framework's clients; the
// layer stores and exchanges it and never calls it.
using DVAuthorizationCallback = void (*)();
// DVAuthorizationCallback2: asked for every new session before it carries
// calls. `direction` 1: the peer connected to this process, `record` its
// 64-byte connect record; 0: this process connects, `record` its own.
// `argument`: the connect's argument (null here). `*access`: the session's
// legacy access value (0xFFFFFFFF: only framework messages), which the
// callback may change. `connection`: the session's ORPC connection as its
// locator setter (0xD094B935, borrowed for the call), through which the
// callback may choose the locator the peer is served. 0 allows the
// session; any other value denies it. Called on the connecting thread with
// its impersonation suspended, without a lock of the layer held.
using DVAuthorizationCallback2 = legacy_result_t (*)(uint32_t direction, const uint8_t* record, void* argument,
                                                     uint32_t* access, IObject* connection);

// DVInitialize flags.
inline constexpr uint32_t kDVCallerSuppliesHost = 1u << 24;
inline constexpr uint32_t kDVDoNotStartServer = 1u << 28;
inline constexpr uint32_t kDVFlag29 = 1u << 29;

// Entry numbers and shapes of the entries the loaders use.
inline constexpr size_t kDVInitialize = 0;
inline constexpr size_t kDVDeinitialize = 1;
inline constexpr size_t kDVGetRoot = 2;
inline constexpr size_t kDVStopServer = 3;
inline constexpr size_t kDVRegisterObject = 6;
inline constexpr size_t kDVUnregisterObject = 7;
inline constexpr size_t kDVGetApiVersion = 28;
inline constexpr size_t kDVStartServer = 30;
inline constexpr size_t kDVGetConnectionByObjectName = 37;
inline constexpr size_t kDVSetAuthorizationCallback = 33;
inline constexpr size_t kDVSetAuthorizationCallback2 = 34;
inline constexpr size_t kDVReplaceAuthorizationCallback = 44;
inline constexpr size_t kDVReplaceAuthorizationCallback2 = 45;
// The version entry 28 answers.
inline constexpr legacy_result_t kDravelApiVersion = 3;
using DVInitializeFn = legacy_result_t (*)(const uint8_t* address16, uint32_t flags, const DravelInitContext* context);
using DVDeinitializeFn = legacy_result_t (*)();
using DVStopServerFn = legacy_result_t (*)();
using DVStartServerFn = legacy_result_t (*)();
using DVGetRootFn = legacy_result_t (*)(void** root);
// Publishes `object` under `name` (the name service; then a public object).
using DVRegisterObjectFn = legacy_result_t (*)(const char* name, void* object);
// Withdraws what DVRegisterObject published of `object`.
using DVUnregisterObjectFn = legacy_result_t (*)(void* object);
using DVGetApiVersionFn = legacy_result_t (*)();
using DVSetAuthorizationCallbackFn = legacy_result_t (*)(DVAuthorizationCallback callback);
using DVSetAuthorizationCallback2Fn = legacy_result_t (*)(DVAuthorizationCallback2 callback);
// In: the new callback; out: the previous one.
using DVReplaceAuthorizationCallbackFn = legacy_result_t (*)(DVAuthorizationCallback* callback);
using DVReplaceAuthorizationCallback2Fn = legacy_result_t (*)(DVAuthorizationCallback2* callback);
using DVGetConnectionByObjectNameFn = legacy_result_t (*)(uint32_t processId, const char* objectName,
                                                          IZynOverDravelConnectionAccess** out);

// The process entries: starting a process of the product for a session
// and waiting for it to be ready, the session queries, the token check.
inline constexpr size_t kDVCreateProcessInSession = 8;
inline constexpr size_t kDVCheckProcessToken = 21;
inline constexpr size_t kDVGetSessionConnectState = 25;
inline constexpr size_t kDVGetActiveConsoleSession = 26;
inline constexpr size_t kDVPrepareProcess = 38;
inline constexpr size_t kDVReserved40 = 40;
inline constexpr size_t kDVNotImplemented = 43;
// (session, path next to the module unless `absolutePath`, arguments,
// timeout of the ready wait, connect, out pid, absolutePath).
using DVCreateProcessInSessionFn = legacy_result_t (*)(uint32_t session, const char* path, const char16_t* arguments,
                                                       uint32_t timeoutMs, bool connect, uint32_t* pid,
                                                       bool absolutePath);
using DVCheckProcessTokenFn = legacy_result_t (*)(uint32_t mustBeZero);
using DVGetSessionConnectStateFn = legacy_result_t (*)(uint32_t session, bool* active);
using DVGetActiveConsoleSessionFn = legacy_result_t (*)(uint32_t* session);
using DVPrepareProcessFn = legacy_result_t (*)(uint32_t pid, uint32_t timeoutMs, bool connect);
using DVReserved40Fn = legacy_result_t (*)();
using DVNotImplementedFn = legacy_result_t (*)();

// The object and connection entries: the server endpoint and connection
// addresses, roots and objects of other processes, the proxies' counts and
// state, the publishers of a name, the process identifier and state,
// cross-session calls, the authorisation data, running products, the
// stored identity and a process's connection.
inline constexpr size_t kDVSetServerEndpoint = 4;
inline constexpr size_t kDVAddConnectionAddress = 5;
inline constexpr size_t kDVGetRootOfProcess = 13;
inline constexpr size_t kDVGetObjectProxy = 14;
inline constexpr size_t kDVGetObjectProcessId = 15;
inline constexpr size_t kDVReleaseProxy = 16;
inline constexpr size_t kDVAddRefProxy = 17;
inline constexpr size_t kDVSetProxyContext = 18;
inline constexpr size_t kDVCheckProxyConnected = 19;
inline constexpr size_t kDVConnectPublishers = 20;
inline constexpr size_t kDVSetProcessIdentifier = 24;
inline constexpr size_t kDVGetObjectServiceLocator = 27;
inline constexpr size_t kDVGetProcessState = 29;
inline constexpr size_t kDVEnableCrossSessionCalls = 31;
inline constexpr size_t kDVSetAuthorizationData = 32;
inline constexpr size_t kDVRegisterProduct = 39;
inline constexpr size_t kDVEnumProducts = 41;
inline constexpr size_t kDVGetConnectionByObjectNameForProduct = 42;
inline constexpr size_t kDVSetImpersonationToken = 46;
inline constexpr size_t kDVGetProcessConnection = 47;
// The answers of DVGetProcessState.
inline constexpr uint32_t kDVProcessOwn = 1;
inline constexpr uint32_t kDVProcessConnected = 2;
inline constexpr uint32_t kDVProcessNotConnected = 3;
// One running product of DVEnumProducts.
struct DVRunningProduct {
  uint8_t id[16];
  std::u16string name;
};
// (endpoint number: the TCP port tried once).
using DVSetServerEndpointFn = legacy_result_t (*)(uint32_t endpoint);
// (host name, port, out id standing in for a process id).
using DVAddConnectionAddressFn = legacy_result_t (*)(const char* host, uint32_t port, uint32_t* id);
using DVGetRootOfProcessFn = legacy_result_t (*)(uint32_t processId, void** root);
using DVGetObjectProxyFn = legacy_result_t (*)(uint32_t processId, const char* name, void** proxy);
using DVGetObjectProcessIdFn = legacy_result_t (*)(void* object, uint32_t* processId);
using DVReleaseProxyFn = legacy_result_t (*)(void* object);
using DVAddRefProxyFn = legacy_result_t (*)(void* object);
using DVCheckProxyConnectedFn = legacy_result_t (*)(void* object);
// (proxy, value a: the handle its calls go to, value b: the 32-bit value received with it).
using DVSetProxyContextFn = legacy_result_t (*)(void* proxy, uint64_t valueA, uint32_t valueB);
using DVConnectPublishersFn = legacy_result_t (*)(const char* name);
// (0: this process's server, else an id DVAddConnectionAddress gave; the
// first min(size, 16) bytes of data go into that 16-byte request
// identifier, the rest unchanged). 0x8000004C, nothing changed, for an id
// no process record has.
using DVSetProcessIdentifierFn = legacy_result_t (*)(uint32_t processId, const void* data, uint32_t size);
using DVGetObjectServiceLocatorFn = legacy_result_t (*)(void* object, IServiceLocator** locator);
using DVGetProcessStateFn = legacy_result_t (*)(uint32_t processId, uint32_t* state);
using DVEnableCrossSessionCallsFn = legacy_result_t (*)(bool enable);
using DVSetAuthorizationDataFn = legacy_result_t (*)(const char* text);
using DVRegisterProductFn = legacy_result_t (*)(const uint8_t* productId16, const char16_t* name);
using DVEnumProductsFn = legacy_result_t (*)(std::vector<DVRunningProduct>* list);
using DVGetConnectionByObjectNameForProductFn = legacy_result_t (*)(const uint8_t* productId16, const char* objectName,
                                                                    IZynOverDravelConnectionAccess** out);
// (token: owned by the layer from now on; null forgets the stored one).
using DVSetImpersonationTokenFn = legacy_result_t (*)(void* token);
// The session to the process, AddRef'd into *out (its IDVSession face).
using DVGetProcessConnectionFn = legacy_result_t (*)(uint32_t processId, IObject** out);

// The creation entries: server records, processes started for an object,
// close requests, objects created through the root.
inline constexpr size_t kDVStartProcessForObject = 9;
inline constexpr size_t kDVCloseProcessRequest = 10;
inline constexpr size_t kDVCallRootMethod19 = 11;
inline constexpr size_t kDVCallRootMethod45 = 12;
inline constexpr size_t kDVAddServerRecord = 22;
inline constexpr size_t kDVRemoveServerRecord = 23;
inline constexpr size_t kDVCallRemoteRootMethod19 = 35;
inline constexpr size_t kDVCallRemoteRootMethod45 = 36;
// (session, path next to the module, arguments, timeout of the ready wait,
// object name, out object).
using DVStartProcessForObjectFn = legacy_result_t (*)(uint32_t session, const char* path, const char16_t* arguments,
                                                      uint32_t timeoutMs, const char* name, void** out);
using DVCloseProcessRequestFn = legacy_result_t (*)(uint32_t processId);
// (parent, out object, interface id, plug-in id, a value for the owner).
using DVCallRootMethodFn = legacy_result_t (*)(void* parent, void** out, uint32_t interfaceId, uint32_t pluginId,
                                               uint32_t extra);
using DVAddServerRecordFn = legacy_result_t (*)(uint32_t classId, uint32_t flags, uint32_t processId,
                                                const char* name);
using DVRemoveServerRecordFn = legacy_result_t (*)(uint32_t classId);

// zyn::legacy::DravelRemoteApi
//
// The legacy remote API table: 48 entry points (384 bytes). An entry the
// layer does not provide is null.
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
// Copies the whole entries of the current table that fit `size` bytes into
// `buffer` (at most all 48) and zero-fills the rest of the buffer, so a size
// that is not a multiple of 8 never gets part of an entry; 0, or
// 0x80000046 for a null buffer. Defined by zyn/legacy/remote_api.
legacy_result_t GetDravelRemoteApi(void* buffer, size_t size) noexcept;

}  // namespace zyn::legacy
