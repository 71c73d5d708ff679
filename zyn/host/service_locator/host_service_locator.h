// zyn/host/service_locator/host_service_locator.h
//
// The in-process host: `zyn::host::HostServiceLocator`, the root service locator
// of the process, and `zyn::host::HostServiceLocator::Start`, which builds it and
// brings the framework up in its fixed order (host and its extension points,
// allocator, tracer, the product line, environment, the ten basic services,
// the typed-stream serializer factory, the proxy/stub factory of the service
// locator, crash dump service, crash handler). A failure unwinds everything
// made so far and gives the step's code of facility 0x2646. Without a trace
// configuration its tracer is a zyn::NullTracer (zyn/base/null_tracer.h).
//
//   objptr_t<HostServiceLocator> host;
//   r = HostServiceLocator::Start(trace, std::nullopt, dump, std::nullopt, host);
//   objptr_t<ITracer> tracer;
//   r = GetInterface(host.get(), tracer);
#pragma once

#include <cstdint>
#include <optional>

#include "zyn/base/itracer.h"
#include "zyn/base/null_tracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/host/config/trace_dump_config.h"
#include "zyn/host/crash_handler/crash_handler.h"
#include "zyn/host/environment/environment.h"

namespace zyn::host {

// Result codes of Start (facility 0x2646).
inline constexpr result_t eTracerCreationFailed = static_cast<result_t>(0xA6460003u);
inline constexpr result_t eCrashHandlerInitFailed = static_cast<result_t>(0xA6460004u);
inline constexpr result_t eDumpWriterInitFailed = static_cast<result_t>(0xA6460005u);
inline constexpr result_t eBasicServicesInitFailed = static_cast<result_t>(0xA6460008u);
inline constexpr result_t eEnvironmentCreationFailed = static_cast<result_t>(0xA6460009u);

// The product line the host writes when the tracer is up.
inline constexpr char kHostProductName[] = "Tillbrook Delivery";

// The steps of the bring-up, in order (for fault injection in tests).
enum class HostStep : uint8_t {
  kAllocateHost = 1,
  kServiceRegistry,
  kComposite,
  kAllocator,
  kBootstrapRegistry,
  kTracer,
  kEnvironment,
  kBasicServices,
  kTypedStreamFactory,
  kLocatorPSFactory,
  kCrashDumpService,
  kCrashHandler,
};

// Where the bring-up takes its classes from. The defaults are the
// framework's own; tests replace single entries to make a step fail.
struct HostBringUpEntries {
  static constexpr size_t kBasicServiceCount = 10;
  // The tracer module entry for the tracer bring-up (null: the framework's).
  GetObjectFactoryFn tracerModule = nullptr;
  // The factory getters of the ten basic services, in creation order.
  GetObjectFactoryFn basicServices[kBasicServiceCount] = {};
  // The crash dump service's factory getter (class 0x8F37172D).
  GetObjectFactoryFn crashDumpService = nullptr;
  // When set and true for a step, that step fails as if out of memory.
  bool (*failStep)(HostStep step) = nullptr;

  // The framework's own entries.
  static HostBringUpEntries Default() noexcept;
};

// zyn::host::HostServiceLocator
//
// Members, each a counted reference, empty until bring-up fills it; the host
// releases them in reverse order when its count falls to 0. GetInterface
// answers the fixed ids from the members (key ignored; an empty member falls
// through), then asks the service registry, then the composite; nothing:
// eNoInterface with *out null. QueryInterface answers 0 and 0x84B5BC07.
class HostServiceLocator final : public ObjectImpl<IServiceLocator> {
 public:
  // The members, in declaration order.
  enum class Member : uint8_t {
    kComposite,
    kServiceRegistry,
    kAllocator,
    kTracer,
    kTraceSettings,
    kEnvironment,
    kTraceNotification,
    kCrashDumpService,
    kCrashHandler,
    kPSFactoryRegistry,
    kMetaInfoRegistry,
    kStorageSerializer,
    kStorageSerializerFactory,
    kBinarySerializer,
    kBinarySerializerFactory,
    kBinarySerializerFactory2,
    kTypedStreamSerializerFactory,
    kThreadManager,
    kSocketConnectionFactory,
    kIpcCryptor,
    kCount,
  };

  // zyn::host::HostServiceLocator::Start()
  //
  // Brings the host up; on success *out holds the caller's one reference.
  // Results: eOutOfMemory (host, bootstrap registry, NullTracer);
  // eTracerCreationFailed; eEnvironmentCreationFailed;
  // eBasicServicesInitFailed; eDumpWriterInitFailed; eCrashHandlerInitFailed.
  // No host survives a failure. Runs once, on one thread.
  [[nodiscard]] static result_t Start(const std::optional<zyn::host::TraceConfig>& trace,
                                      const std::optional<host::CrashHandlerConfig>& crashHandler,
                                      const std::optional<zyn::host::DumpConfig>& dump,
                                      const std::optional<EnvironmentConfig>& environment,
                                      objptr_t<HostServiceLocator>& out,
                                      const HostBringUpEntries& entries = HostBringUpEntries::Default()) noexcept;

  result_t GetInterface(iid_t iid, uint32_t key, void** out) noexcept override;

  // Empties one member and releases it (the framework loader's teardown).
  // Only while no other thread uses the host.
  void ReleaseMember(Member member) noexcept;
  // Empties every member in reverse order. The proxy/stub factory that the
  // host registers in its own registry holds the host, so a host is only
  // freed once its members are gone: the owner of the last reference calls
  // this (or empties the members itself) before releasing it.
  void ReleaseMembers() noexcept;
  // Whether a member is set.
  bool HasMember(Member member) const noexcept { return m_members[static_cast<size_t>(member)] != nullptr; }

  HostServiceLocator() noexcept : ObjectImpl<IServiceLocator>(1) {}

 private:
  ~HostServiceLocator() override;
  // Leaves the live-object counter as the host goes.
  void Destroy() noexcept override;

  result_t BringUp(const std::optional<zyn::host::TraceConfig>& trace,
                   const std::optional<host::CrashHandlerConfig>& crashHandler,
                   const std::optional<zyn::host::DumpConfig>& dump,
                   const std::optional<EnvironmentConfig>& environment, const HostBringUpEntries& entries) noexcept;
  result_t CreateBasicServices(const HostBringUpEntries& entries) noexcept;
  IObject*& Slot(Member member) noexcept { return m_members[static_cast<size_t>(member)]; }
  ITracer* Tracer() noexcept { return reinterpret_cast<ITracer*>(Slot(Member::kTracer)); }

  // One reference each (the interface pointer of the id it was made for).
  IObject* m_members[static_cast<size_t>(Member::kCount)] = {};
};

}  // namespace zyn::host
