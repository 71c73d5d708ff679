// zyn/host/service_locator/host_service_locator.cpp
#include "zyn/host/service_locator/host_service_locator.h"

#include <cstdio>
#include <new>

#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/host/crash_dump/crash_dump_service.h"
#include "zyn/host/service_locator/service_registry.h"
#include "zyn/host/tracing/trace_settings.h"
#include "zyn/modules/remoting/module.h"
#include "zyn/modules/serialization/module.h"
#include "zyn/registries/meta_info_registry.h"
#include "zyn/registries/ps_factory_registry.h"
#include "zyn/remoting/locator/remote_locator.h"
#include "zyn/serialization/serializer_factories.h"
#include "zyn/storage_serialization/storage_serializer.h"
#include "zyn/threads/interfaces.h"
#include "zyn/threads/settings.h"
#include "zyn/threads/thread_manager.h"
#include "zyn/trace_files/file_texts.h"
#include "zyn/transport/common_transport.h"
#include "zyn/transport/ipc_cryptor.h"
#include "zyn/transport/ipc_cryptor/ipc_cryptor.h"
#include "zyn/typed_stream/serializer.h"

namespace zyn::host {

using Member = HostServiceLocator::Member;

// ---------------------------------------------------------------------------
// The bring-up tables.

namespace {

// Builds the root service locator of the process step by step and then answers interface requests
// from the objects it made. Start allocates the host, and BringUp fills the slots of m_members one
// after another; a new object stays in a local objptr_t until detach moves its reference into a
// slot, so after a failure Start only has to empty the slots. Later steps use what earlier ones
// stored, such as the tracer and the proxy/stub registry, which fixes the order. GetInterface
// reads the same slots through a table of ids, then turns to the two extension points.
struct BasicService {
  clsid_t clsid;
  iid_t iid;
  Member member;
};

// The ten basic services in creation order (their getters are in
// HostBringUpEntries::basicServices, same order).
constexpr BasicService kBasicServices[HostBringUpEntries::kBasicServiceCount] = {
    {registries::PSFactoryRegistryImpl::kClassId, IPSFactoryProviderRegistry::uuid, Member::kPSFactoryRegistry},
    {registries::MetaInfoRegistryImpl::kClassId, IMetaInfoRegistry::uuid, Member::kMetaInfoRegistry},
    {transport::kIpcCryptorClassId, 0, Member::kIpcCryptor},
    {serialization_clsid::kBinarySerializerFactory, IBinarySerializerFactory::uuid, Member::kBinarySerializerFactory},
    {serialization_clsid::kBinarySerializerFactory2, IBinarySerializerFactory2::uuid,
     Member::kBinarySerializerFactory2},
    {serialization_clsid::kStorageSerializer, IStorageSerializer::uuid, Member::kStorageSerializer},
    {serialization_clsid::kStorageSerializerFactory, IStorageSerializerFactory::uuid,
     Member::kStorageSerializerFactory},
    {serialization_clsid::kBinarySerializer, IBinarySerializer::uuid, Member::kBinarySerializer},
    {kThreadManagerClassId, IThreadManager::uuid, Member::kThreadManager},
    {transport::kSocketConnectionFactoryClassId, transport::ISocketConnectionFactory::uuid,
     Member::kSocketConnectionFactory},
};

// Ties an interface id to the member that answers it. Several ids may share a member, because the
// lookup ends in that member's own QueryInterface, which picks the right interface pointer.
struct FixedId {
  iid_t iid;
  Member member;
};

// The ids the members answer themselves.
constexpr FixedId kFixedIds[] = {
    {IAllocator::uuid, Member::kAllocator},
    {ITracer::uuid, Member::kTracer},
    {ITraceSettings::uuid, Member::kTraceSettings},
    {0x452298BDu, Member::kTraceNotification},
    {IStorageSerializer::uuid, Member::kStorageSerializer},
    {IStorageSerializerFactory::uuid, Member::kStorageSerializerFactory},
    {IBinarySerializer::uuid, Member::kBinarySerializer},
    {IBinarySerializerFactory::uuid, Member::kBinarySerializerFactory},
    {IBinarySerializerFactory2::uuid, Member::kBinarySerializerFactory2},
    {IBinarySerializer3Factory::uuid, Member::kTypedStreamSerializerFactory},
    {0x75D05098u, Member::kPSFactoryRegistry},
    {IPSFactoryRegistry::uuid, Member::kPSFactoryRegistry},
    {IPSFactoryProviderRegistry::uuid, Member::kPSFactoryRegistry},
    {IMetaInfoRegistryV1::uuid, Member::kMetaInfoRegistry},
    {IMetaInfoRegistry::uuid, Member::kMetaInfoRegistry},
    {IMetaInfoProviderRegistry::uuid, Member::kMetaInfoRegistry},
    {IThreadManager::uuid, Member::kThreadManager},
    {0xFE5341D4u, Member::kThreadManager},
    {0x58FA01BFu, Member::kThreadManager},
    {transport::ISocketConnectionFactory::uuid, Member::kSocketConnectionFactory},
    {transport::kIpcCryptorIid, Member::kIpcCryptor},
    {transport::kMemoryCryptorIid, Member::kIpcCryptor},
    {transport::kIpcCryptorNoEntropyIid, Member::kIpcCryptor},
    {host::ICrashDumpService::uuid, Member::kCrashDumpService},
    {host::ICrashHandler::uuid, Member::kCrashHandler},
    {IEnvironment::uuid, Member::kEnvironment},
};

// Without a hook no step is made to fail. BringUp asks this before the real call, so a simulated
// failure creates nothing for its own step.
bool Fails(const HostBringUpEntries& entries, HostStep step) noexcept {
  return entries.failStep != nullptr && entries.failStep(step);
}

// "0x" and the id as eight lower-case hexadecimal digits.
struct HexId {
  // Two characters for "0x", eight digits and the terminator make 11.
  char text[11];
  explicit HexId(uint32_t id) noexcept { std::snprintf(text, sizeof text, "0x%08x", id); }
};

}  // namespace

// The index of each getter must match its row in kBasicServices: CreateBasicServices takes the
// class id and interface id from row i and the getter from entry i. Moving one without the other
// asks a getter for the wrong class.
HostBringUpEntries HostBringUpEntries::Default() noexcept {
  HostBringUpEntries e;
  e.basicServices[0] = &registries::PSFactoryRegistryImpl::GetFactory;
  e.basicServices[1] = &registries::MetaInfoRegistryImpl::GetFactory;
  e.basicServices[2] = &transport::GetIpcCryptorFactory;
  // This entry and the next share one getter; the class id passed along with it tells the two
  // serializer factories apart.
  e.basicServices[3] = &zynGetObjectFactory_Serialization;
  e.basicServices[4] = &zynGetObjectFactory_Serialization;
  e.basicServices[5] = &GetSerializerFactory<serialization_clsid::kStorageSerializer>;
  e.basicServices[6] = &GetSerializerFactory<serialization_clsid::kStorageSerializerFactory>;
  e.basicServices[7] = &GetSerializerFactory<serialization_clsid::kBinarySerializer>;
  e.basicServices[8] = &ThreadManager::GetFactory;
  e.basicServices[9] = &::zynGetObjectFactory_Remoting;
  e.crashDumpService = &host::GetObjectFactory_CrashDump;
  return e;
}

// ---------------------------------------------------------------------------
// HostServiceLocator

HostServiceLocator::~HostServiceLocator() { ReleaseMembers(); }

void HostServiceLocator::ReleaseMembers() noexcept {
  // The index is compared before it is decremented, so the body sees 19 down to 0 and the unsigned
  // value is never used after wrapping. The services therefore go before the tracer and allocator,
  // and the extension points go last.
  for (size_t i = static_cast<size_t>(Member::kCount); i-- > 0;) ReleaseMember(static_cast<Member>(i));
}

// Balances the IncrementLiveObjects call in Start. The counter drops only after the destructor has
// released whatever members were left, and nothing touches the host after the delete.
void HostServiceLocator::Destroy() noexcept {
  delete this;
  detail::DecrementLiveObjects();
}

void HostServiceLocator::ReleaseMember(Member member) noexcept {
  // The slot is cleared before the release, so if the object's teardown calls back into
  // GetInterface it finds an empty slot and not an object that is going away.
  IObject* object = Slot(member);
  Slot(member) = nullptr;
  ReleaseObject(object);
}

result_t HostServiceLocator::GetInterface(iid_t iid, uint32_t key, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // The first row with the id decides. A filled member's answer is final, even when it is a
  // failure; an empty member ends the scan, and the request goes on to the extension points.
  for (const FixedId& fixed : kFixedIds) {
    if (fixed.iid != iid) continue;
    IObject* member = m_members[static_cast<size_t>(fixed.member)];
    if (member != nullptr) return member->QueryInterface(iid, out);
    break;
  }
  // The registry comes first, so an object registered there hides one that a listed locator offers
  // under the same id.
  for (Member extension : {Member::kServiceRegistry, Member::kComposite}) {
    // The cast is valid because BringUp filled both slots from an objptr_t<IServiceLocator>.
    auto* locator = reinterpret_cast<IServiceLocator*>(Slot(extension));
    if (locator == nullptr) continue;
    const result_t r = locator->GetInterface(iid, key, out);
    // Only eNoInterface passes the request on. Any other failure stops the search and reaches the
    // caller as it is.
    if (r != eNoInterface) return r;
    *out = nullptr;
  }
  return eNoInterface;
}

result_t HostServiceLocator::Start(const std::optional<zyn::host::TraceConfig>& trace,
                                   const std::optional<host::CrashHandlerConfig>& crashHandler,
                                   const std::optional<zyn::host::DumpConfig>& dump,
                                   const std::optional<EnvironmentConfig>& environment,
                                   objptr_t<HostServiceLocator>& out, const HostBringUpEntries& entries) noexcept {
  out.reset();
  if (Fails(entries, HostStep::kAllocateHost)) return eOutOfMemory;
  // The constructor starts the count at 1. That reference belongs to Start, which hands it to
  // `out` on success and releases it on failure.
  auto* host = new (std::nothrow) HostServiceLocator();
  if (host == nullptr) return eOutOfMemory;
  detail::IncrementLiveObjects();
  // BringUp returns at the first failing step and leaves the filled slots alone; cleaning up is
  // done in one place, below.
  const result_t r = host->BringUp(trace, crashHandler, dump, environment, entries);
  if (ZYN_FAILED(r)) {
    // Members may hold the host (the proxy/stub factory in the registry
    // does), so they go first, in reverse order; then the host itself.
    host->ReleaseMembers();
    host->Release();
    return r;
  }
  out.attach(host);
  return sOk;
}

// Runs the steps in the order of HostStep and turns each failure into that step's result code.
// Being noexcept, it has to catch what its calls throw, or the process would end. It undoes
// nothing itself: local references release themselves on return, and Start empties the slots.
result_t HostServiceLocator::BringUp(const std::optional<zyn::host::TraceConfig>& trace,
                                     const std::optional<host::CrashHandlerConfig>& crashHandler,
                                     const std::optional<zyn::host::DumpConfig>& dump,
                                     const std::optional<EnvironmentConfig>& environment,
                                     const HostBringUpEntries& entries) noexcept {
  // The extension points and the allocator.
  {
    objptr_t<IServiceLocator> registry;
    if (Fails(entries, HostStep::kServiceRegistry) || ZYN_FAILED(ServiceRegistry::Create(registry))) {
      return eBasicServicesInitFailed;
    }
    Slot(Member::kServiceRegistry) = registry.detach();
    objptr_t<IServiceLocator> composite;
    if (Fails(entries, HostStep::kComposite) || ZYN_FAILED(CompositeServiceLocator::Create(composite))) {
      return eBasicServicesInitFailed;
    }
    Slot(Member::kComposite) = composite.detach();
    objptr_t<IAllocator> allocator;
    if (Fails(entries, HostStep::kAllocator) || ZYN_FAILED(MallocAllocator::Create(allocator))) {
      return eBasicServicesInitFailed;
    }
    Slot(Member::kAllocator) = allocator.detach();
  }

  // The tracer, made over a bootstrap registry that offers only
  // the allocator (the host cannot answer anything yet).
  {
    // This registry is separate from the host's own and lives in a local reference, which is
    // dropped when the block ends.
    objptr_t<IServiceLocator> bootstrap;
    if (Fails(entries, HostStep::kBootstrapRegistry) || ZYN_FAILED(ServiceRegistry::Create(bootstrap))) {
      return eOutOfMemory;
    }
    objptr_t<IServiceRegistry> bootstrapRegistry;
    if (ZYN_FAILED(bootstrap->QueryInterface(IServiceRegistry::uuid, bootstrapRegistry.VoidRef()))) {
      return eOutOfMemory;
    }
    // An array of one id, because Register takes a range; [allocatorId, allocatorId + 1) covers
    // just the allocator.
    const iid_t allocatorId[] = {IAllocator::uuid};
    if (ZYN_FAILED(
            bootstrapRegistry->Register(0, make_range(allocatorId, allocatorId + 1), Slot(Member::kAllocator)))) {
      return eOutOfMemory;
    }
    // With a configuration three slots are filled, without one only the tracer's. The settings and
    // notification ids then find empty members and fall through to the extension points.
    if (trace.has_value()) {
      objptr_t<ITracer> tracer;
      objptr_t<ITraceSettings> settings;
      objptr_t<ITraceLevelSubscriptions> notification;
      if (Fails(entries, HostStep::kTracer) ||
          ZYN_FAILED(TracerBootstrap::CreateTracer(bootstrap.get(), *trace, tracer, settings, notification,
                                                   entries.tracerModule))) {
        return eTracerCreationFailed;
      }
      Slot(Member::kTracer) = tracer.detach();
      Slot(Member::kTraceSettings) = settings.detach();
      Slot(Member::kTraceNotification) = notification.detach();
    } else {
      objptr_t<ITracer> tracer;
      // A failure here counts as out of memory, unlike the branch above, which has a code of its
      // own. Either way the tracer slot is filled from here on, and the later steps write to it
      // without a check.
      if (Fails(entries, HostStep::kTracer) || ZYN_FAILED(NullTracer::Create(tracer))) return eOutOfMemory;
      Slot(Member::kTracer) = tracer.detach();
    }
  }

  // The product line.
  ZYN_TRACE(Tracer(), ITracer::tlALW) << kHostProductName << " " << ProductVersionText();

  // The environment.
  if (environment.has_value()) {
    objptr_t<IEnvironment> env;
    if (Fails(entries, HostStep::kEnvironment)) return eEnvironmentCreationFailed;
    try {
      if (ZYN_FAILED(CreateEnvironment(Tracer(), *environment, env))) return eEnvironmentCreationFailed;
    } catch (...) {
      return eEnvironmentCreationFailed;  // copying the configuration ran out of memory
    }
    Slot(Member::kEnvironment) = env.detach();
  }

  // The ten basic services.
  if (Fails(entries, HostStep::kBasicServices)) return eBasicServicesInitFailed;
  // The services are created with the host as their locator, so this has to come after the
  // allocator and tracer are in their slots.
  if (const result_t r = CreateBasicServices(entries); ZYN_FAILED(r)) return r;

  // The typed-stream serializer factory, made directly.
  if (Fails(entries, HostStep::kTypedStreamFactory)) return eBasicServicesInitFailed;
  try {
    // Create reports failure by throwing, hence the handler. It returns a plain pointer, and the
    // slot takes over its reference.
    Slot(Member::kTypedStreamSerializerFactory) = BinarySerializer3Factory::Create(this);
  } catch (...) {
    return eBasicServicesInitFailed;
  }

  // The proxy/stub factory of the service locator.
  {
    if (Fails(entries, HostStep::kLocatorPSFactory)) return eBasicServicesInitFailed;
    objptr_t<IPSFactoryRegistry> factory;
    if (ZYN_FAILED(remoting::CreateServiceLocatorPSFactory(this, factory))) {
      return eBasicServicesInitFailed;
    }
    // The slot was filled by asking for IPSFactoryProviderRegistry::uuid, so it holds a pointer of
    // exactly this type. This step needs the basic services to exist already.
    auto* registry = reinterpret_cast<IPSFactoryProviderRegistry*>(Slot(Member::kPSFactoryRegistry));
    if (ZYN_FAILED(registry->Register(factory.get()))) return eBasicServicesInitFailed;
  }

  // The crash dump service.
  if (dump.has_value()) {
    if (Fails(entries, HostStep::kCrashDumpService)) return eDumpWriterInitFailed;
    objptr_t<host::ICrashDumpService> service;
    if (ZYN_FAILED(CreateObject(entries.crashDumpService, this, host::kCrashDumpServiceClassId, service))) {
      return eDumpWriterInitFailed;
    }
    objptr_t<host::ICrashDumpServiceConfig> config;
    // The service is configured while only the local reference holds it, so GetInterface can't
    // hand out an unconfigured one.
    if (ZYN_FAILED(service->QueryInterface(host::ICrashDumpServiceConfig::uuid, config.VoidRef())) ||
        ZYN_FAILED(config->Configure(*dump))) {
      return eDumpWriterInitFailed;
    }
    Slot(Member::kCrashDumpService) = service.detach();
  }

  // The crash handler.
  if (crashHandler.has_value()) {
    if (Fails(entries, HostStep::kCrashHandler)) return eCrashHandlerInitFailed;
    // A missing dump service is no failure here: the result is ignored, and Install then gets a
    // null pointer.
    objptr_t<host::ICrashDumpService> dumps;
    (void)GetInterface(host::ICrashDumpService::uuid, 0, dumps.VoidRef());
    objptr_t<host::ICrashHandler> handler;
    if (ZYN_FAILED(host::CrashHandler::Install(Tracer(), dumps.get(), *crashHandler, handler.Ref()))) {
      return eCrashHandlerInitFailed;
    }
    Slot(Member::kCrashHandler) = handler.detach();
  }
  return sOk;
}

// Creates the services one by one and puts each into its slot at once, so that a later one can
// find an earlier one through the host. Two of them need a second call before they can be used.
// Whatever goes wrong, the caller gets the same code, and the real result appears only in the
// trace.
result_t HostServiceLocator::CreateBasicServices(const HostBringUpEntries& entries) noexcept {
  for (size_t i = 0; i < HostBringUpEntries::kBasicServiceCount; ++i) {
    const BasicService& service = kBasicServices[i];
    objptr_t<IObject> object;
    // The cryptor's row asks for id 0, not for one of its own interfaces. GetInterface later
    // reaches its three ids through QueryInterface on that pointer.
    const result_t r = CreateObject(entries.basicServices[i], this, service.iid, service.clsid, object.VoidRef());
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(Tracer(), ITracer::tlERR) << "Can't create basic service "
                                          << "clsid=" << HexId(service.clsid).text << ", result " << ResultCode(r);
      return eBasicServicesInitFailed;
    }
    // The slot takes the object before its second call, so if that call fails the object is
    // released with the other members by Start.
    Slot(service.member) = object.detach();
    // Stays sOk for services without a second stage, so they pass the check below.
    result_t second = sOk;
    if (service.member == Member::kThreadManager) {
      objptr_t<IThreadManagerConstruct> construct;
      second = Slot(service.member)->QueryInterface(IThreadManagerConstruct::uuid, construct.VoidRef());
      if (ZYN_SUCCEEDED(second)) {
        // The settings are a local variable passed by address, alive only until Construct has
        // returned and this block ends.
        const ThreadManagerSettings settings{10000000u, 60000u};
        second = construct->Construct(&settings);
      }
    } else if (service.member == Member::kSocketConnectionFactory) {
      objptr_t<transport::ISocketConnectionFactoryInit> init;
      second = Slot(service.member)->QueryInterface(transport::ISocketConnectionFactoryInit::uuid, init.VoidRef());
      if (ZYN_SUCCEEDED(second)) {
        const uint8_t setting = 0;
        second = init->Initialize(&setting);
      }
    }
    if (ZYN_FAILED(second)) {
      ZYN_TRACE(Tracer(), ITracer::tlERR) << "Can't construct basic service, result " << ResultCode(second);
      return eBasicServicesInitFailed;
    }
  }
  return sOk;
}

}  // namespace zyn::host
