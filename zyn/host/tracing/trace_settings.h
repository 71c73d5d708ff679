// zyn/host/tracing/trace_settings.h
//
// The interfaces of the tracer bring-up: `zyn::host::ITraceSettings` (switch the
// five trace outputs on and off, re-level, re-configure and flush them),
// `zyn::host::ILegacyTraceConnection` (feed the older framework's trace output into
// the tracer), the level notifier's interfaces (`zyn::host::ITraceLevelNotifier`,
// `zyn::host::ITraceLevelChangeNotification`, `zyn::host::ITraceLevelSubscriptions`,
// `zyn::host::ITraceStartSubscriptions`) with their subscribers, and
// `zyn::host::TracerBootstrap::CreateTracer`, which turns a zyn::host::TraceConfig
// into a working tracer.
//
//   zyn::objptr_t<zyn::ITracer> tracer; zyn::objptr_t<zyn::host::ITraceSettings> settings;
//   zyn::objptr_t<zyn::host::ITraceLevelSubscriptions> levels;
//   r = zyn::host::TracerBootstrap::CreateTracer(locator, config, tracer, settings, levels);
//   r = settings->DisableChannel(zyn::host::kTraceOutputMemory);  // the tracer's level follows the enabled outputs
//
// Output indexes ("kind"): 0 the mapped trace file, 1 the memory buffer, 2
// the rotating trace files, 3 a channel of class 0xE7E1F030 (not offered in
// this program), 4 standard output. An index outside 0-4 gives
// eInvalidArgument. Slots are fixed; add new methods only at the
// end. No method lets an exception escape.
#pragma once

#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/host/config/trace_dump_config.h"

namespace zyn::host {

// The output indexes.
inline constexpr uint8_t kTraceOutputMappedFile = 0;
inline constexpr uint8_t kTraceOutputMemory = 1;
inline constexpr uint8_t kTraceOutputFile = 2;
inline constexpr uint8_t kTraceOutputFourth = 3;
inline constexpr uint8_t kTraceOutputStream = 4;
inline constexpr uint8_t kTraceOutputCount = 5;

// The class of output 3 and the interface it is set up through; no module
// of this program offers the class, so enabling output 3 gives
// eNotImplemented.
inline constexpr clsid_t kFourthTraceChannelClass = 0xE7E1F030u;

// zyn::host::IFourthTraceChannelSetup (0xFFE4F9EC)
//
// How output 3's channel is set up once created: slot 6 with the section's
// text, slot 7 with the low 32 bits of its number.
struct IFourthTraceChannelSetup : IObject {
  static constexpr iid_t uuid = 0xFFE4F9ECu;
  [[nodiscard]] virtual result_t Reserved3() noexcept { return eNotImplemented; }
  [[nodiscard]] virtual result_t Reserved4() noexcept { return eNotImplemented; }
  [[nodiscard]] virtual result_t Reserved5() noexcept { return eNotImplemented; }
  [[nodiscard]] virtual result_t SetText(const char* text) noexcept = 0;
  [[nodiscard]] virtual result_t SetNumber(uint32_t number) noexcept = 0;
};

// The query code of GetChannelLevel.
inline constexpr uint32_t kTraceChannelLevelQuery = 0xE7649B61u;

// zyn::host::TraceChannelState: what a channel query writes.
struct TraceChannelState {
  uint32_t level = 0;
  uint8_t enabled = 0;
};

// zyn::host::TraceChannelQuery: the record of QueryChannel. `answer` receives the
// output's level and switch; `object` (may be null) is released by the call.
struct TraceChannelQuery {
  TraceChannelState* answer = nullptr;
  uint32_t code = kTraceChannelLevelQuery;
  IObject* object = nullptr;  // one reference handed to the call
};

// zyn::host::TraceChannelSettingsRecord: the record of SetChannelSettings.
// `settings` points to the section type of the output's index:
// zyn::host::MappedFileChannelSection (0), MemoryChannelSection (1),
// FileChannelSection (2), FourthChannelSection (3), StreamChannelSection (4).
// `object` (may be null) is released by the call.
struct TraceChannelSettingsRecord {
  const void* settings = nullptr;
  IObject* object = nullptr;  // one reference handed to the call
};

// zyn::host::ITraceSettings (0x450B5350)
//
// Every operation runs under the settings' exclusive lock; the tracer, its
// multiplexer and the channels keep tracing meanwhile. The tracer's level
// always follows the most verbose output whose settings are marked enabled;
// a change is set on the tracer (and on the older framework's tracing while
// it is connected) and notified to the level subscribers after the lock is
// left. Each odd slot of 3-8 runs the slot after it.
struct ITraceSettings : IObject {
  static constexpr iid_t uuid = 0x450B5350u;
  // Slots 3, 4. Opens output `kind` (nothing when it is open: 0). Its
  // failure leaves the output off: a channel class not offered
  // (eNotImplemented), the channel's own failure, eOutOfMemory, or
  // eSettingsRequired for a file output (0, 2) whose section
  // was absent from the configuration and was never set.
  [[nodiscard]] virtual result_t EnableChannelAlias(uint8_t kind) noexcept = 0;
  [[nodiscard]] virtual result_t EnableChannel(uint8_t kind) noexcept = 0;
  // Slots 5, 6. Closes output `kind` when open; 0.
  [[nodiscard]] virtual result_t DisableChannelAlias(uint8_t kind) noexcept = 0;
  [[nodiscard]] virtual result_t DisableChannel(uint8_t kind) noexcept = 0;
  // Slots 7, 8. Stores the output's level (in its settings and its open
  // filter); 0.
  [[nodiscard]] virtual result_t SetChannelLevelAlias(uint8_t kind, uint32_t level) noexcept = 0;
  [[nodiscard]] virtual result_t SetChannelLevel(uint8_t kind, uint32_t level) noexcept = 0;
  // Slot 9. The output's level and switch: QueryChannel with the query code
  // kTraceChannelLevelQuery. Null outputs: eInvalidArgument.
  [[nodiscard]] virtual result_t GetChannelLevel(uint8_t kind, uint32_t* level, uint8_t* enabled) noexcept = 0;
  // Slot 10. Writes the output's level and switch into query->answer; a
  // null record or answer gives eInvalidArgument.
  [[nodiscard]] virtual result_t QueryChannel(uint8_t kind, const TraceChannelQuery* query) noexcept = 0;
  // Slot 11. Replaces the output's settings: an open channel is closed;
  // when the new settings are enabled a channel is made from them (its
  // failure is returned, the output stays off and the old settings stay).
  // Null record or settings: eInvalidArgument.
  [[nodiscard]] virtual result_t SetChannelSettings(uint8_t kind,
                                                    const TraceChannelSettingsRecord* record) noexcept = 0;
  // Slot 12. Flushes every open output (ITraceFlush of its channel; a
  // channel without it gives that query's failure); the last failure, or 0.
  [[nodiscard]] virtual result_t FlushChannels() noexcept = 0;
};

// zyn::host::ILegacyTraceConnection (0x9CE3B565)
//
// The older framework's start calls slot 3, its stop slot 4 (see
// zyn/host/tracing/legacy_bridge.h).
struct ILegacyTraceConnection : IObject {
  static constexpr iid_t uuid = 0x9CE3B565u;
  // Slot 3. Registers the bridge's output routine with the older
  // framework's root, sets its trace level from the tracer's and keeps the
  // tracer in the bridge. No root: eNotInitialized; the root's
  // failures through the legacy result map.
  [[nodiscard]] virtual result_t ConnectLegacyTracing() noexcept = 0;
  // Slot 4. Unregisters the routine and empties the bridge; 0.
  [[nodiscard]] virtual result_t DisconnectLegacyTracing() noexcept = 0;
};

// zyn::host::ITraceLevelSubscriber: slot 3 receives a level change.
struct ITraceLevelSubscriber : IObject {
  static constexpr iid_t uuid = 0x5E0C2A17u;
  virtual void OnTraceLevelChanged(uint32_t oldLevel, uint32_t newLevel) noexcept = 0;
};

// zyn::host::ITraceStartSubscriber: slot 3 is called when tracing starts (the
// level leaves 0).
struct ITraceStartSubscriber : IObject {
  static constexpr iid_t uuid = 0x5E0C2A18u;
  virtual void OnTraceStarted() noexcept = 0;
};

// zyn::host::ITraceLevelNotifier (0x431E8ACE): the notifier's primary interface.
struct ITraceLevelNotifier : IObject {
  static constexpr iid_t uuid = 0x431E8ACEu;
  // Slot 3. Calls every start subscriber.
  virtual void NotifyStarted() noexcept = 0;
};

// zyn::host::ITraceLevelChangeNotification (0x836CAC19)
struct ITraceLevelChangeNotification : IObject {
  static constexpr iid_t uuid = 0x836CAC19u;
  // Slot 3. When `oldLevel` is 0 and `newLevel` is not, NotifyStarted runs
  // first; then every level subscriber gets (oldLevel, newLevel).
  virtual void NotifyLevelChanged(uint32_t oldLevel, uint32_t newLevel) noexcept = 0;
};

// The subscription interfaces. Subscribers are called one at a time per
// notification, without the list's lock held, so a subscriber may
// unsubscribe itself; each is held (one reference) while subscribed.
//
// Slot 3 Subscribe: adds the subscriber (borrowed; a reference is taken); 0,
//   eOutOfMemory, eInvalidArgument for null.
// Slot 4 Unsubscribe: drops it; its reference is released at once, or, while
//   a notification is being delivered to it, when that delivery ends: then
//   the result is 1. eNotFound for an unknown subscriber.
// Slot 5 UnsubscribeAndWait: as Unsubscribe, but while a delivery to it runs
//   on another thread, waits for that delivery to end (then 0). Called from
//   inside its own notification it does not wait for itself: it behaves as
//   Unsubscribe (deferred release, 1).

// zyn::host::ITraceLevelSubscriptions (0x452298BD)
struct ITraceLevelSubscriptions : IObject {
  static constexpr iid_t uuid = 0x452298BDu;
  [[nodiscard]] virtual result_t Subscribe(ITraceLevelSubscriber* subscriber) noexcept = 0;
  [[nodiscard]] virtual result_t Unsubscribe(ITraceLevelSubscriber* subscriber) noexcept = 0;
  [[nodiscard]] virtual result_t UnsubscribeAndWait(ITraceLevelSubscriber* subscriber) noexcept = 0;
};

// zyn::host::ITraceStartSubscriptions (0x495457A7)
struct ITraceStartSubscriptions : IObject {
  static constexpr iid_t uuid = 0x495457A7u;
  [[nodiscard]] virtual result_t Subscribe(ITraceStartSubscriber* subscriber) noexcept = 0;
  [[nodiscard]] virtual result_t Unsubscribe(ITraceStartSubscriber* subscriber) noexcept = 0;
  [[nodiscard]] virtual result_t UnsubscribeAndWait(ITraceStartSubscriber* subscriber) noexcept = 0;
};

// zyn::host::TracerBootstrap
class TracerBootstrap {
 public:
  // zyn::host::TracerBootstrap::CreateTracer()
  //
  // Builds tracer -> line formatter (pattern config.linePrefix unless empty)
  // -> multiplexer -> one level filter per enabled output -> the output's
  // channel, every class created through `entry` (the tracer module's entry
  // zynGetObjectFactory_Tracer unless given) with `locator`; the
  // TraceSettings over the five sections of `config`, whose construction
  // sets the tracer's level from the sections marked enabled; the level
  // notifier. Then opens outputs 0 to 4 in order where the section is
  // present and enabled. On success hands out the tracer, the settings and
  // the notifier's level subscriptions (each one reference); 0. Failures:
  // the first creation's or output's result (eNotImplemented for a class
  // not offered), eOutOfMemory; nothing of the tracer remains and the outs
  // are empty.
  [[nodiscard]] static result_t CreateTracer(IServiceLocator* locator, const zyn::host::TraceConfig& config,
                                             objptr_t<ITracer>& tracer, objptr_t<ITraceSettings>& settings,
                                             objptr_t<ITraceLevelSubscriptions>& subscriptions,
                                             GetObjectFactoryFn entry = nullptr) noexcept;
};

}  // namespace zyn::host
