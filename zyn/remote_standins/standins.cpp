// zyn/remote_standins/standins.cpp
#include "zyn/remote_standins/standins.h"

#include <atomic>
#include <cstring>

#include "zyn/modules/remoting/module.h"

namespace zyn::legacy {
namespace {

legacy_result_t BuiltinInitialize(const uint8_t* address16, uint32_t, const DravelInitContext* context) {
  if (address16 == nullptr || context == nullptr || context->host == nullptr) return 0x80000046u;
  return 1;
}
legacy_result_t BuiltinSucceed() { return 1; }
// A null out or name returns before *out is touched. Past that check *out is cleared, so the
// caller keeps no stale pointer beside the failure code.
legacy_result_t BuiltinGetConnection(uint32_t, const char* name, IZynOverDravelConnectionAccess** out) {
  if (out == nullptr || name == nullptr) return 0x80000046u;
  *out = nullptr;
  return 0x800000C5u;  // no object is published under any name yet
}

DravelRemoteApi MakeBuiltinApi() noexcept {
  DravelRemoteApi api{};
  api.Set<DVInitializeFn>(kDVInitialize, &BuiltinInitialize);
  api.Set<DVDeinitializeFn>(kDVDeinitialize, &BuiltinSucceed);
  api.Set<DVStopServerFn>(kDVStopServer, &BuiltinSucceed);
  api.Set<DVStartServerFn>(kDVStartServer, &BuiltinSucceed);
  api.Set<DVGetConnectionByObjectNameFn>(kDVGetConnectionByObjectName, &BuiltinGetConnection);
  return api;
}

const DravelRemoteApi kBuiltinApi = MakeBuiltinApi();
std::atomic<const DravelRemoteApi*> g_api{nullptr};

}  // namespace

// Copies the table in force at the time of the call; a later SetDravelRemoteApiForTesting does not
// change copies already handed out.
legacy_result_t GetDravelRemoteApi(void* buffer, size_t size) noexcept {
  if (buffer == nullptr) return 0x80000046u;
  const DravelRemoteApi* api = g_api.load(std::memory_order_acquire);
  if (api == nullptr) api = &kBuiltinApi;
  const size_t n = size < sizeof(DravelRemoteApi) ? size : sizeof(DravelRemoteApi);
  std::memcpy(buffer, api, n);
  if (size > n) std::memset(static_cast<char*>(buffer) + n, 0, size - n);
  return 1;
}

// Keeps the pointer without copying the table, so the table must outlive its use here; null brings
// back the built-in one. The release store pairs with the acquire load in GetDravelRemoteApi.
void SetDravelRemoteApiForTesting(const DravelRemoteApi* api) noexcept { g_api.store(api, std::memory_order_release); }

result_t StartDravelFramework(DravelFrameworkState& state, IServiceLocator* locator,
                              const DravelFrameworkConfig&) noexcept {
  if (locator == nullptr) return eInvalidArgument;
  if (state.started) return eAlreadyDone;
  // The reference is taken by hand and belongs to the state until StopDravelFramework gives it
  // back. Both failure returns come earlier, so they leave the count unchanged.
  locator->AddRef();
  state.locator = locator;
  state.started = true;
  return sOk;
}

void StopDravelFramework(DravelFrameworkState& state) noexcept {
  if (!state.started) return;
  // The state is cleared before the release, so code run by the locator's last release already
  // finds the framework stopped, and a second stop returns early instead of releasing twice.
  IServiceLocator* locator = state.locator;
  state.locator = nullptr;
  state.started = false;
  ReleaseObject(locator);
}

}  // namespace zyn::legacy

namespace zyn::transport {
namespace {

class Transport : public ObjectImpl<ICommonTransport> {
 public:
  Transport() noexcept = default;
  result_t Start() noexcept override {
    m_started.store(true);
    return sOk;
  }
  result_t Stop() noexcept override {
    m_started.store(false);
    return sOk;
  }
  // The answer is the result code itself, sOk while started and sFalse otherwise, so callers must
  // compare with sOk.
  result_t IsStarted() noexcept override { return m_started.load() ? sOk : sFalse; }
  result_t Connect(const TypedEndpoint* endpoint, ISession** out) noexcept override {
    if (out == nullptr || endpoint == nullptr || endpoint->value == nullptr) return eInvalidArgument;
    *out = nullptr;
    // State is tested before the endpoint type: a stopped transport gives eInvalidState even for
    // an unknown serid, while a started one gives eInvalidType for it and eNotFound for the two
    // accepted kinds.
    if (!m_started.load()) return eInvalidState;
    if (endpoint->serid != kLocalPortEndpointSerid && endpoint->serid != kTcpTransportEndpointSerid) {
      return eInvalidType;
    }
    return eNotFound;  // no endpoint is published yet
  }

 private:
  std::atomic<bool> m_started{false};
};

class TransportCreator : public ObjectImpl<ITransportCreator, ITransportCreatorByClass> {
 public:
  result_t CreateTransport(const TransportSettings*, ICommonTransport** out) noexcept override {
    // Same as asking for the default class by id; the settings are not passed on, and the overload
    // below does not read its own either.
    return CreateTransport(kDefaultTransportClassId, nullptr, out);
  }
  result_t CreateTransport(clsid_t transportClass, const TransportSettings*,
                           ICommonTransport** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    if (transportClass != kDefaultTransportClassId) return eNotImplemented;
    // The cast hides the pointer type from the compiler, so the interface id passed here must stay
    // that of ICommonTransport, the type out points to.
    return CreateInstanceWithAllocator<Transport>(nullptr, nullptr, ICommonTransport::uuid,
                                                  reinterpret_cast<void**>(out));
  }
};

class SocketConnectionFactory : public ObjectImpl<ISocketConnectionFactory, ISocketConnectionFactoryInit> {
 public:
  result_t Initialize(const uint8_t*) noexcept override {
    m_started.store(true);
    return sOk;
  }

 private:
  std::atomic<bool> m_started{false};
};

class IpcCryptor : public ObjectImpl<> {
 public:
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    // The three cryptor ids are turned into 0 before the base class is asked, so each gets the
    // same answer as a query for id 0. Other ids pass through unchanged.
    if (iid == kIpcCryptorIid || iid == kMemoryCryptorIid || iid == kIpcCryptorNoEntropyIid) iid = 0;
    return ObjectImpl<>::QueryInterface(iid, out);
  }
};

}  // namespace

result_t GetIpcCryptorFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return ObjectFactoryEntry<IpcCryptor, kIpcCryptorClassId>(locator, clsid, out);
}

result_t GetObjectFactory_RemotingWithTransports(IServiceLocator* locator, clsid_t clsid,
                                                 IObjectFactory** out) noexcept {
  // TransportCreator is listed under two class ids, so either one leads to the same implementation
  // with both creation interfaces.
  return ObjectFactoryChain<&ObjectFactoryEntry<SocketConnectionFactory, kSocketConnectionFactoryClassId>,
                            &ObjectFactoryEntry<TransportCreator, kTransportCreatorClassId>,
                            &ObjectFactoryEntry<TransportCreator, kTransportCreatorByClassClassId>,
                            &::zynGetObjectFactory_Remoting>(locator, clsid, out);
}

}  // namespace zyn::transport
