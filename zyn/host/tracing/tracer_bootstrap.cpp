// zyn/host/tracing/tracer_bootstrap.cpp
#include "zyn/host/tracing/level_notifier.h"
#include "zyn/host/tracing/trace_settings.h"
#include "zyn/host/tracing/trace_settings_impl.h"
#include "zyn/modules/tracer/module.h"

namespace zyn::host {
namespace {

// Builds the tracing chain for one configuration and hands it back as three interfaces. Records
// travel from the tracer to the formatter, on to the multiplexer and from there to the outputs
// that TraceSettings adds to it. TraceSettings reaches the multiplexer through factory.list and
// the tracer through the holder, and reports level changes to the notifier whose subscriptions the
// caller receives. The links are made from the far end inwards, and the configured outputs are
// opened after that. The caller's pointers are cleared at the start and filled once every step has
// succeeded.
template <typename T>
[[nodiscard]] result_t Query(IObject* object, objptr_t<T>& out) noexcept {
  return object->QueryInterface(T::uuid, out.VoidRef());
}

// Whether the configuration has the section of output `kind` marked enabled.
bool MarkedEnabled(const zyn::host::TraceConfig& c, uint8_t kind) {
  // A section that is absent from the configuration counts as off.
  switch (kind) {
    case kTraceOutputMappedFile:
      return c.mappedFileChannel && c.mappedFileChannel->enabled != 0;
    case kTraceOutputMemory:
      return c.memoryChannel && c.memoryChannel->enabled != 0;
    case kTraceOutputFile:
      return c.fileChannel && c.fileChannel->enabled != 0;
    case kTraceOutputFourth:
      return c.fourthChannel && c.fourthChannel->enabled != 0;
    case kTraceOutputStream:
      return c.fifthChannel && c.fifthChannel->enabled != 0;
    default:
      return false;
  }
}

}  // namespace

result_t TracerBootstrap::CreateTracer(IServiceLocator* locator, const zyn::host::TraceConfig& config,
                                       objptr_t<ITracer>& tracerOut, objptr_t<ITraceSettings>& settingsOut,
                                       objptr_t<ITraceLevelSubscriptions>& subscriptionsOut,
                                       GetObjectFactoryFn entry) noexcept {
  tracerOut.reset();
  settingsOut.reset();
  subscriptionsOut.reset();
  if (entry == nullptr) entry = &zynGetObjectFactory_Tracer;

  objptr_t<ITraceChannel> multiplexer;
  result_t r = CreateObject(entry, locator, tracer_clsid::kTraceChannelMultiplexer, multiplexer);
  if (ZYN_FAILED(r)) return r;

  objptr_t<ITraceChannel> formatter;
  if (r = CreateObject(entry, locator, tracer_clsid::kTraceFormatter, formatter); ZYN_FAILED(r)) return r;
  objptr_t<ITraceFormatter> format;
  if (r = Query(formatter.get(), format); ZYN_FAILED(r)) return r;
  // Without a prefix the formatter keeps the format it was created with.
  if (!config.linePrefix.empty()) {
    if (r = format->SetFormat(reinterpret_cast<const char*>(config.linePrefix.c_str())); ZYN_FAILED(r)) return r;
  }
  if (r = format->SetChannel(multiplexer.get()); ZYN_FAILED(r)) return r;

  objptr_t<ITracer> tracer;
  if (r = CreateObject(entry, locator, tracer_clsid::kTracer, tracer); ZYN_FAILED(r)) return r;

  objptr_t<ITraceLevelNotifier> notifier;
  if (r = TraceLevelNotifier::Create(notifier); ZYN_FAILED(r)) return r;

  objptr_t<ITraceChannelHolder> holder;
  if (r = Query(tracer.get(), holder); ZYN_FAILED(r)) return r;
  if (r = holder->SetChannel(formatter.get()); ZYN_FAILED(r)) return r;

  TraceChannelFactory factory;
  factory.entry = entry;
  factory.locator.reset(locator);
  if (r = Query(multiplexer.get(), factory.list); ZYN_FAILED(r)) return r;
  objptr_t<ITraceLevelChangeNotification> change;
  if (r = Query(notifier.get(), change); ZYN_FAILED(r)) return r;

  objptr_t<ITraceSettings> settings;
  // `holder` is copied while the other two are moved, because the failure path of the loop below
  // still needs it to detach the chain.
  r = CreateInstanceWithAllocator<TraceSettings>(nullptr, nullptr, ITraceSettings::uuid, settings.VoidRef(), holder,
                                                 std::move(change), std::move(factory), config);
  if (ZYN_FAILED(r)) return r;

  for (uint8_t kind = 0; kind < kTraceOutputCount; ++kind) {
    if (!MarkedEnabled(config, kind)) continue;
    // Outputs open in index order and the first failure ends the bring-up: if the memory output
    // (1) opens and the fourth (3) fails, the stream output (4) is not tried.
    if (r = settings->EnableChannel(kind); ZYN_FAILED(r)) {
      (void)holder->SetChannel(nullptr);  // the chain goes with the last references below
      return r;
    }
  }

  objptr_t<ITraceLevelSubscriptions> subscriptions;
  if (r = Query(notifier.get(), subscriptions); ZYN_FAILED(r)) return r;
  tracerOut = std::move(tracer);
  settingsOut = std::move(settings);
  subscriptionsOut = std::move(subscriptions);
  return sOk;
}

}  // namespace zyn::host
