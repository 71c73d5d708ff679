// zyn/host/framework_loader/framework_loader.cpp
#include "zyn/host/framework_loader/framework_loader.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/host/crash_dump/interfaces.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/host/tracing/trace_settings.h"
#include "zyn/legacy/loaders/hosts.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"
#include "zyn/modules/remoting/module.h"
#include "zyn/transport/channels/channels.h"
#include "zyn/transport/common_transport.h"

namespace zyn::host {
namespace {

// Every object of the loader comes from the process heap through the
// base's creation template (zyn::NewObject, counted in the live-object
// counter).

// ---------------------------------------------------------------------------
// LegacyRootAccess: the product's root over the legacy remote API.

class LegacyRootAccess : public ObjectImpl<IRemoteRootAccess> {
 public:
  // `initialized`: made by CreateLegacyRemoting (connects before asking, and
  // the last release deinitialises); otherwise for use inside the running
  // older framework.
  explicit LegacyRootAccess(bool initialized) noexcept : ObjectImpl(1), m_initialized(initialized) {}

  // Fills the function table that the other methods look their entries up in. Both places that
  // make this object call it straight after construction and drop the object when it fails.
  legacy::legacy_result_t CopyApi() noexcept { return legacy::GetDravelRemoteApi(&m_api, sizeof m_api); }
  const legacy::DravelRemoteApi& Api() const noexcept { return m_api; }

  result_t Start() noexcept override {
    // The table may lack an entry. Each lookup is therefore tested, and a missing function gives
    // eNotImplemented instead of a call through null.
    auto start = m_api.Get<legacy::DVStartServerFn>(legacy::kDVStartServer);
    return start != nullptr ? MapDravelResultToZyn(start()) : eNotImplemented;
  }
  result_t Stop() noexcept override {
    auto stop = m_api.Get<legacy::DVStopServerFn>(legacy::kDVStopServer);
    return stop != nullptr ? MapDravelResultToZyn(stop()) : eNotImplemented;
  }
  // The older API is used by object name only. `out` is still cleared, so a caller that ignores
  // the result does not read a stale pointer.
  result_t GetRemoteObjectByAddress(const ip_endpoint_t*, iid_t, void** out) noexcept override {
    if (out != nullptr) *out = nullptr;
    return eNotImplemented;
  }
  // The first argument is ignored: the lookup uses the fixed kProductRootObjectName. `id` does not
  // choose the connection; it is passed on to the remote locator at the end.
  result_t GetRemoteObjectByName(uint32_t, iid_t id, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    auto get = m_api.Get<legacy::DVGetConnectionByObjectNameFn>(legacy::kDVGetConnectionByObjectName);
    if (get == nullptr) return eNotImplemented;
    // Both the connection access and the remote locator are released on
    // every path.
    objptr_t<legacy::IZynOverDravelConnectionAccess> access;
    const legacy::legacy_result_t found = get(0xFFFFFFFFu, kProductRootObjectName, access.Ref());
    const result_t mapped = MapDravelResultToZyn(found);
    if (ZYN_FAILED(mapped)) return mapped;
    // The call can report success and still leave no access, which counts as not found.
    if (!access) return eNotFound;
    if (m_initialized) {
      if (const result_t r = access->Connect(); ZYN_FAILED(r)) return r;
    }
    objptr_t<IServiceLocator> remote;
    if (const result_t r = access->GetServiceLocator(remote.Ref()); ZYN_FAILED(r)) return r;
    if (!remote) return eNoInterface;
    // The interface asked for is IServiceLocator and `id` goes in as the key, following the
    // parameter order (iid, key, out) of GetInterface.
    return remote->GetInterface(IServiceLocator::uuid, id, out);
  }

 protected:
  ~LegacyRootAccess() override {
    // Also runs when CreateLegacyRemoting gives up half way, because the flag is set at
    // construction and not after a successful init. An access made inside the running older
    // framework skips this, so releasing it does not shut the API down under that framework.
    if (m_initialized) {
      if (auto deinit = m_api.Get<legacy::DVDeinitializeFn>(legacy::kDVDeinitialize)) (void)deinit();
    }
  }

 private:
  legacy::DravelRemoteApi m_api{};
  const bool m_initialized;
};

// ---------------------------------------------------------------------------
// RemotingRootAccess: the product's root over the framework's remoting, with
// a weak reference the framework loader keeps.

class RemotingRootAccess final {
 public:
  // Both pointers are kept as counted references until the last strong reference to the access
  // goes.
  RemotingRootAccess(ITracer* tracer, transport::ICommonTransport* transport) noexcept
      : m_tracer(tracer), m_transport(transport) {}

  // A new access (one strong reference, one weak for all strong ones), or
  // null when memory runs out.
  static RemotingRootAccess* Create(ITracer* tracer, transport::ICommonTransport* transport) noexcept {
    // Create is noexcept, so an exception leaving it would end the process; it is turned into
    // null, which MakeRemotingAccess reports as eOutOfMemory.
    try {
      return zyn::detail::NewObjectIn<RemotingRootAccess>(nullptr, tracer, transport);
    } catch (...) {
      return nullptr;
    }
  }

  // Neither this nor Weak() raises a count. The strong count starts at 1, and whoever called
  // Create owns that reference and passes it on with this pointer.
  IRemoteRootAccess* Strong() noexcept { return &m_access; }
  IObject* Weak() noexcept { return &m_weak; }

 private:
  template <zyn::detail::LiveCount Live, typename T>
  friend void zyn::detail::DestroyObjectIn(T* object, IAllocator* allocator) noexcept;
  // Private, so that the object ends only through the befriended DestroyObjectIn, which
  // ReleaseWeak calls when the weak count reaches 0.
  ~RemotingRootAccess() = default;

  // A strong reference for `iid` (0, the access or the transport holder);
  // the strong count has already been raised.
  result_t AnswerStrong(iid_t iid, void** out) noexcept {
    if (iid == 0 || iid == IRemoteRootAccess::uuid) {
      *out = &m_access;
    } else if (iid == ITransportHolder::uuid) {
      *out = &m_holder;
    } else {
      // Gives back the reference the caller raised beforehand, since no interface is handed out
      // for it.
      ReleaseStrong();
      *out = nullptr;
      return eNoInterface;
    }
    return sOk;
  }

  uint32_t AddStrong() noexcept { return m_strong.Increment(); }
  // Ends the object in two stages. The last strong reference drops the transport and the tracer at
  // once, but the memory stays while weak references point into it. Example: with one strong and
  // one outside weak reference the weak count is 2; releasing the strong one brings it to 1, and
  // the outside release then frees the object.
  uint32_t ReleaseStrong() noexcept {
    const uint32_t left = m_strong.Decrement();
    if (left == 0) {
      m_transport.reset();
      m_tracer.reset();
      // Has to be the last step, because it may destroy this object; after it only the local
      // `left` is used.
      ReleaseWeak();
    }
    return left;
  }
  uint32_t ReleaseWeak() noexcept {
    const uint32_t left = m_weakCount.Decrement();
    if (left == 0) zyn::detail::DestroyObjectIn(this, nullptr);
    return left;
  }
  // Raises the strong count only while it is above 0.
  bool TryAddStrong() noexcept { return m_strong.IncrementIfAlive() != 0; }

  result_t QueryStrong(iid_t iid, void** out) noexcept {
    if (out == nullptr) return eInvalidArgument;
    // Handled before the strong count is touched: a weak reference must not keep the transport
    // alive, so only the weak count goes up.
    if (iid == kWeakReferenceIid) {
      m_weakCount.Increment();
      *out = &m_weak;
      return sOk;
    }
    // A plain increment is enough here, because the caller reaches this through a strong interface
    // and so the count is above 0. AnswerStrong takes it back for an unknown id.
    AddStrong();
    return AnswerStrong(iid, out);
  }

  // Goes from endpoint to session to remote service locator and asks that for `id`. The session
  // and the locator are local references, released on return whatever the outcome. A session that
  // succeeds without giving a locator is reported as eNoInterface.
  result_t Connect(const transport::TypedEndpoint& endpoint, iid_t id, void** out) noexcept {
    objptr_t<transport::ISession> session;
    if (const result_t r = m_transport->Connect(&endpoint, session.Ref()); ZYN_FAILED(r)) return r;
    objptr_t<IServiceLocator> remote;
    if (const result_t r = session->GetRemoteServiceLocator(remote.Ref()); ZYN_FAILED(r)) return r;
    if (!remote) return eNoInterface;
    return remote->GetInterface(IServiceLocator::uuid, id, out);
  }

  // The main interface of the access. Access, Holder and WeakReference have no data of their own:
  // they are members of one RemotingRootAccess, find it through self() and share its two counts.
  struct Access final : IRemoteRootAccess {
    RemotingRootAccess& self() noexcept {
      // Steps back from the member's address to the object around it. This holds only for the
      // instance that is m_access; a copy or a free-standing Access would compute a wrong address,
      // and moving self() to another member needs the offset changed with it.
      return *reinterpret_cast<RemotingRootAccess*>(reinterpret_cast<char*>(this) -
                                                    offsetof(RemotingRootAccess, m_access));
    }
    uint32_t AddRef() noexcept override { return self().AddStrong(); }
    uint32_t Release() noexcept override { return self().ReleaseStrong(); }
    result_t QueryInterface(iid_t iid, void** out) noexcept override { return self().QueryStrong(iid, out); }
    result_t Start() noexcept override {
      const result_t r = self().m_transport->Start();
      // Traces the result of a failed start as well as of a successful one, and returns it
      // unchanged.
      ZYN_TRACE(self().m_tracer, ITracer::tlINF) << "Remoting start result=" << ResultCode(r);
      return r;
    }
    result_t Stop() noexcept override {
      const result_t r = self().m_transport->Stop();
      ZYN_TRACE(self().m_tracer, ITracer::tlINF) << "Remoting stop result=" << ResultCode(r);
      return r;
    }
    result_t GetRemoteObjectByAddress(const ip_endpoint_t* endpoint, iid_t id, void** out) noexcept override {
      if (out == nullptr || endpoint == nullptr) return eInvalidArgument;
      *out = nullptr;
      // The typed endpoint holds only a pointer, so the copy has to stay alive until Connect
      // returns, which it does as a local of this method.
      const ip_endpoint_t copy = *endpoint;
      const transport::TypedEndpoint typed{&copy, transport::kTcpTransportEndpointSerid, 0};
      return self().Connect(typed, id, out);
    }
    result_t GetRemoteObjectByName(uint32_t, iid_t id, void** out) noexcept override {
      if (out == nullptr) return eInvalidArgument;
      *out = nullptr;
      // The range leaves out the terminating zero: for a name of four characters sizeof is 5 and
      // the range covers 4. This relies on kProductRootObjectName being an array; for a pointer,
      // sizeof would give the pointer's size.
      const transport::LpcEndpoint value{
          0, make_range(kProductRootObjectName, kProductRootObjectName + sizeof kProductRootObjectName - 1)};
      const transport::TypedEndpoint typed{&value, transport::kLpcEndpointSerid, 0};
      return self().Connect(typed, id, out);
    }
  };

  // Gives access to the transport itself. It shares the strong count with Access, so holding
  // either one keeps the transport.
  struct Holder final : ITransportHolder {
    RemotingRootAccess& self() noexcept {
      return *reinterpret_cast<RemotingRootAccess*>(reinterpret_cast<char*>(this) -
                                                    offsetof(RemotingRootAccess, m_holder));
    }
    uint32_t AddRef() noexcept override { return self().AddStrong(); }
    uint32_t Release() noexcept override { return self().ReleaseStrong(); }
    result_t QueryInterface(iid_t iid, void** out) noexcept override { return self().QueryStrong(iid, out); }
    // Returned without a reference of its own; the pointer is good only while the caller holds a
    // strong reference to the access.
    transport::ICommonTransport* GetTransport() noexcept override { return self().m_transport.get(); }
  };

  // Its AddRef and Release move the weak count only. QueryInterface is the way back to a strong
  // reference and can fail once the strong ones are gone.
  struct WeakReference final : IObject {
    RemotingRootAccess& self() noexcept {
      return *reinterpret_cast<RemotingRootAccess*>(reinterpret_cast<char*>(this) -
                                                    offsetof(RemotingRootAccess, m_weak));
    }
    uint32_t AddRef() noexcept override { return self().m_weakCount.Increment(); }
    uint32_t Release() noexcept override { return self().ReleaseWeak(); }
    result_t QueryInterface(iid_t iid, void** out) noexcept override {
      if (out == nullptr) return eInvalidArgument;
      *out = nullptr;
      // Tested before the strong count is raised, so an unknown id gives eNoInterface even when
      // the access has already ended.
      if (iid != 0 && iid != IRemoteRootAccess::uuid && iid != ITransportHolder::uuid) return eNoInterface;
      // A plain increment could bring the count from 0 back to 1 and hand out an access whose
      // transport is already released; a count of 0 gives eInvalidState instead.
      if (!self().TryAddStrong()) return eInvalidState;
      return self().AnswerStrong(iid, out);
    }
  };

  Access m_access;
  Holder m_holder;
  WeakReference m_weak;
  // This and m_transport are null from the last strong release on, while the object may live on
  // for its weak references.
  objptr_t<ITracer> m_tracer;
  objptr_t<transport::ICommonTransport> m_transport;
  RefCount m_strong{1};
  RefCount m_weakCount{1};  // 1 for all strong references together
};

// ---------------------------------------------------------------------------
// LockedServiceLocator: the locator handed to the older framework.

class LockedServiceLocator : public ObjectImpl<IServiceLocator> {
 public:
  explicit LockedServiceLocator(IServiceLocator* host) noexcept : ObjectImpl(1), m_host(host) {}
  result_t GetInterface(iid_t iid, uint32_t key, void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    // The reference is copied under the lock and the call is made outside it. The host may
    // therefore call back into this locator without a deadlock, and `target` keeps it alive for
    // the length of the call.
    objptr_t<IServiceLocator> target;
    {
      std::lock_guard lock(m_lock);
      target = m_host;
    }
    if (!target) {
      *out = nullptr;
      return eNoInterface;
    }
    const result_t r = target->GetInterface(iid, key, out);
    // Only this result clears *out here; after another failure *out is as the host left it.
    if (r == eNoInterface) *out = nullptr;
    return r;
  }

 protected:
  ~LockedServiceLocator() override = default;

 private:
  std::mutex m_lock;
  objptr_t<IServiceLocator> m_host;  // guarded by m_lock
};

// ---------------------------------------------------------------------------
// LegacyFramework: the running older framework.

class LegacyFramework : public ObjectImpl<ILegacyFramework> {
 public:
  LegacyFramework() noexcept : ObjectImpl(1) {}
  // m_state is filled here and used again by the destructor, so this object has to live as long as
  // the older framework is to run.
  result_t Start(IServiceLocator* locator, const legacy::DravelFrameworkConfig& config) noexcept {
    return legacy::StartDravelFramework(m_state, locator, config);
  }
  result_t GetRoot(void** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = GetLegacyRoot();
    return sOk;
  }
  result_t CreateRootAccess(IRemoteRootAccess** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    objptr_t<LegacyRootAccess> access;
    // `false` marks an access inside the running framework: it does not connect before asking and
    // does not deinitialise the API on release.
    if (const result_t r = NewObject(nullptr, nullptr, access, false); ZYN_FAILED(r)) return r;
    const result_t copied = MapDravelResultToZyn(access->CopyApi());
    if (ZYN_FAILED(copied)) return copied;
    *out = access.detach();
    return sOk;
  }

 protected:
  // Runs for a framework whose Start failed too, because StartLegacyFramework then simply drops
  // the object. The result cannot be reported from here and is discarded.
  ~LegacyFramework() override { (void)legacy::StopDravelFramework(m_state); }

 private:
  legacy::DravelFrameworkState m_state;
};

// ---------------------------------------------------------------------------
// FrameworkLoader

using Member = HostServiceLocator::Member;

// Holds the host and makes the remoting roots and the older framework from it. Its destructor
// takes the host's members down one by one, so it should be the last user of the host.
class FrameworkLoader : public ObjectImpl<IFrameworkLoader> {
 public:
  explicit FrameworkLoader(HostServiceLocator* host) noexcept : ObjectImpl(1), m_host(host) {}

  result_t GetServiceLocator(IServiceLocator** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    return m_host->QueryInterface(IServiceLocator::uuid, reinterpret_cast<void**>(out));
  }

  // Makes the access first and initialises the API through the access's own table, so the access's
  // release is the single place that undoes it. The caller receives the reference only after init
  // has succeeded.
  result_t CreateLegacyRemoting(const RemotingSettings* settings, IRemoteRootAccess** out) noexcept override {
    if (out == nullptr || settings == nullptr) return eInvalidArgument;
    *out = nullptr;
    objptr_t<LegacyRootAccess> access;
    if (const result_t r = NewObject(nullptr, nullptr, access, true); ZYN_FAILED(r)) return r;
    const result_t copied = MapDravelResultToZyn(access->CopyApi());
    if (ZYN_FAILED(copied)) return copied;
    auto init = access->Api().Get<legacy::DVInitializeFn>(legacy::kDVInitialize);
    if (init == nullptr) return eNotImplemented;
    // The layer adopts this host's framework as its external host.
    legacy::SetLegacyHostFactory(&legacy::MakeDravelHost);
    // The server is not started with the initialisation; that is left to the caller, through
    // Start() of the returned access.
    uint32_t flags = legacy::kDVCallerSuppliesHost | legacy::kDVDoNotStartServer;
    if (settings->flag != 0) flags |= legacy::kDVFlag29;
    // Built on the stack and carries a plain pointer to the host. It exists only until this method
    // returns, while the host itself is kept by m_host.
    const legacy::DravelInitContext context{{0, 0, 0}, static_cast<IServiceLocator*>(m_host.get()), 0};
    const result_t initialized = MapDravelResultToZyn(init(settings->address, flags, &context));
    if (ZYN_FAILED(initialized)) return initialized;  // the release deinitialises
    *out = access.detach();
    return sOk;
  }

  // Gets a creator from the remoting module, lets it make the transport and wraps that in a root
  // access. The creator is released on return; the access holds the transport from then on.
  result_t CreateRemoting(const transport::TransportSettings* settings, IRemoteRootAccess** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    objptr_t<transport::ITransportCreator> creator;
    if (const result_t r =
            CreateObject(&::zynGetObjectFactory_Remoting, m_host.get(), transport::kTransportCreatorClassId, creator);
        ZYN_FAILED(r)) {
      return r;
    }
    objptr_t<transport::ICommonTransport> transport;
    if (const result_t r = creator->CreateTransport(settings, transport.Ref()); ZYN_FAILED(r)) return r;
    return MakeRemotingAccess(transport.get(), out);
  }

  // Works like CreateRemoting, with another creator that is also told which transport class to
  // make.
  result_t CreateRemotingWithTransport(clsid_t transportClass, const transport::TransportSettings* settings,
                                       IRemoteRootAccess** out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    objptr_t<transport::ITransportCreatorByClass> creator;
    if (const result_t r = CreateObject(&::zynGetObjectFactory_Remoting, m_host.get(),
                                        transport::kTransportCreatorByClassClassId, creator);
        ZYN_FAILED(r)) {
      return r;
    }
    objptr_t<transport::ICommonTransport> transport;
    if (const result_t r = creator->CreateTransport(transportClass, settings, transport.Ref()); ZYN_FAILED(r)) {
      return r;
    }
    return MakeRemotingAccess(transport.get(), out);
  }

  // Gives the older framework a locator that forwards to this host, then starts it. When the start
  // fails, the local reference releases the framework object and *out stays null.
  result_t StartLegacyFramework(const legacy::DravelFrameworkConfig* config, ILegacyFramework** out) noexcept override {
    if (out == nullptr || config == nullptr) return eInvalidArgument;
    *out = nullptr;
    objptr_t<LockedServiceLocator> locked;
    if (const result_t r = NewObject(nullptr, nullptr, locked, static_cast<IServiceLocator*>(m_host.get()));
        ZYN_FAILED(r)) {
      return r;
    }
    // Kept from before the start, whether or not it succeeds, so that the destructor can drop this
    // reference ahead of the host's members. A further call replaces it.
    m_locked = locked;
    objptr_t<LegacyFramework> framework;
    if (const result_t r = NewObject(nullptr, nullptr, framework); ZYN_FAILED(r)) return r;
    if (const result_t r = framework->Start(locked.get(), *config); ZYN_FAILED(r)) return r;
    *out = framework.detach();
    return sOk;
  }

  result_t Reserved8() noexcept override { return eNotSupported; }
  result_t Reserved9() noexcept override { return eNotSupported; }

 private:
  // Shared last step of both CreateRemoting methods, which have tested and cleared `out` already,
  // so it is still null when memory runs out.
  result_t MakeRemotingAccess(transport::ICommonTransport* transport, IRemoteRootAccess** out) noexcept {
    // The tracer is optional: the result of the lookup is ignored, and a host without one still
    // gets its remoting access.
    objptr_t<ITracer> tracer;
    (void)GetInterface(static_cast<IServiceLocator*>(m_host.get()), tracer);
    RemotingRootAccess* access = RemotingRootAccess::Create(tracer.get(), transport);
    if (access == nullptr) return eOutOfMemory;
    // The weak reference comes from the strong interface, which raises the weak count; attach
    // takes that count over. The loader can therefore hold the last access without keeping its
    // transport alive. Only the newest access is kept.
    void* weak = nullptr;
    (void)access->Strong()->QueryInterface(kWeakReferenceIid, &weak);
    m_lastRemoting.attach(static_cast<IObject*>(weak));
    *out = access->Strong();
    return sOk;
  }

 protected:
  // The teardown, in its fixed order.
  ~FrameworkLoader() override {
    // Frees the last access's memory if its strong references are already gone; otherwise the
    // access goes on working for whoever still holds it.
    m_lastRemoting.reset();
    // These references are taken while the host can still answer for the services. They keep the
    // three alive through the loop below, which releases the host's own, and past the release of
    // the host.
    objptr_t<IObject> traceSettings, dumps, handler;
    auto* host = static_cast<IServiceLocator*>(m_host.get());
    (void)host->GetInterface(ITraceSettings::uuid, 0, traceSettings.VoidRef());
    (void)host->GetInterface(host::ICrashDumpService::uuid, 0, dumps.VoidRef());
    (void)host->GetInterface(host::ICrashHandler::uuid, 0, handler.VoidRef());
    // Before the loop, so that the loader's hold on the forwarding locator ends while the host
    // still has its members.
    m_locked.reset();
    // The order matters: serializers and registries go before the crash services, and the tracer
    // and the trace members come last, so they are still in place while the others are released. A
    // new member needs a place in this list that fits what it uses.
    for (const Member member :
         {Member::kIpcCryptor, Member::kThreadManager, Member::kSocketConnectionFactory,
          Member::kTypedStreamSerializerFactory, Member::kBinarySerializerFactory2, Member::kBinarySerializerFactory,
          Member::kBinarySerializer, Member::kStorageSerializer, Member::kStorageSerializerFactory,
          Member::kMetaInfoRegistry, Member::kPSFactoryRegistry, Member::kCrashDumpService, Member::kCrashHandler,
          Member::kTracer, Member::kTraceNotification, Member::kTraceSettings}) {
      m_host->ReleaseMember(member);
    }
    // The loader's reference to the host goes only after its members have been released.
    m_host.reset();
    // The last references go in the reverse of the order they were taken in, with the trace
    // settings at the end.
    handler.reset();
    dumps.reset();
    traceSettings.reset();
  }

 private:
  objptr_t<HostServiceLocator> m_host;
  objptr_t<IServiceLocator> m_locked;  // the older framework's locator, once started
  objptr_t<IObject> m_lastRemoting;    // weak reference to the last remoting root access
};

}  // namespace

// Registers the channel transports, starts the host and puts the loader over it. `out` is emptied
// first and set only at the end, so a failure leaves it null.
result_t CreateFrameworkLoader(const std::optional<zyn::host::TraceConfig>& trace,
                               const std::optional<host::CrashHandlerConfig>& crashHandler,
                               const std::optional<zyn::host::DumpConfig>& dump,
                               const std::optional<EnvironmentConfig>& environment, objptr_t<IFrameworkLoader>& out,
                               const HostBringUpEntries& entries) noexcept {
  out.reset();
  // The ALPC and Windows RPC channels, for the transports the remoting
  // roots make.
  transport::RegisterChannelTransports();
  objptr_t<HostServiceLocator> host;
  if (const result_t r = HostServiceLocator::Start(trace, crashHandler, dump, environment, host, entries);
      ZYN_FAILED(r)) {
    return r;
  }
  objptr_t<FrameworkLoader> loader;
  if (const result_t r = NewObject(nullptr, nullptr, loader, host.get()); ZYN_FAILED(r)) {
    // Normally the loader's destructor releases the host's members. Here no loader came into
    // being, so this has to be done by hand before the host reference is dropped.
    host->ReleaseMembers();
    return r;
  }
  // The loader has a reference of its own to the host, so the local one may end with this
  // function.
  out = std::move(loader);
  return sOk;
}

}  // namespace zyn::host
