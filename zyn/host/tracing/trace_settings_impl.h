// zyn/host/tracing/trace_settings_impl.h
//
// `zyn::host::TraceSettings`, the object behind zyn::host::ITraceSettings and
// zyn::host::ILegacyTraceConnection: the five output sections (`zyn::host::TraceChannelSection`),
// each with its settings and, while the output is open, the level filter in
// front of its channel, and the level recomputation that keeps the tracer's
// level at the most verbose output marked enabled. Made by
// zyn::host::TracerBootstrap::CreateTracer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "zyn/base/object.h"
#include "zyn/host/config/trace_dump_config.h"
#include "zyn/host/tracing/trace_settings.h"
#include "zyn/tracer/channel.h"
#include "zyn/tracer/level_filter.h"

namespace zyn::host {

// What every section makes its channels with (held for the settings' life).
struct TraceChannelFactory {
  GetObjectFactoryFn entry = nullptr;
  objptr_t<IServiceLocator> locator;
  objptr_t<ITraceChannelList> list;  // the multiplexer's
};

// zyn::host::TraceChannelSection
//
// One output: its settings (all zero when the configuration had no such
// section), whether the settings came from the configuration or a later
// SetSettings, and the open level filter (empty while the output is off).
// Not synchronised: TraceSettings calls it under its lock.
class TraceChannelSection {
 public:
  virtual ~TraceChannelSection();

  // Makes the channel from the settings, puts a level filter with the
  // section's level in front of it and adds that to the multiplexer; marks
  // the settings enabled. Any failure leaves the output off.
  [[nodiscard]] result_t Enable();
  // Removes the filter from the multiplexer, releases it, clears enabled.
  void Disable();
  // The section's level and enabled byte.
  TraceChannelState Query() const;
  // Replaces the settings (see ITraceSettings::SetChannelSettings).
  [[nodiscard]] result_t SetSettings(const void* settings);
  // Stores the level in the settings and in the open filter.
  void SetLevel(uint32_t level);
  // Flushes the open channel (0 when none).
  [[nodiscard]] result_t Flush();
  bool IsEnabled() const { return static_cast<bool>(m_filter); }

 protected:
  TraceChannelSection(const TraceChannelFactory& factory, bool present) : m_factory(factory), m_present(present) {}

  // The kind's own parts: its settings' level and enabled fields, whether
  // an absent section may still be opened, making the channel from the
  // settings, copying new settings in.
  virtual uint32_t& Level() = 0;
  virtual uint8_t& Enabled() = 0;
  virtual uint32_t Level() const = 0;
  virtual uint8_t Enabled() const = 0;
  virtual bool NeedsSettings() const = 0;
  // Makes the channel of `settings` (its own copy or a new record).
  virtual result_t MakeChannel(const void* settings, objptr_t<ITraceChannel>& channel) = 0;
  virtual uint32_t LevelOf(const void* settings) const = 0;
  virtual uint8_t EnabledOf(const void* settings) const = 0;
  virtual const void* Current() const = 0;
  // Copies `settings` in; throws std::bad_alloc.
  virtual void Store(const void* settings) = 0;

  const TraceChannelFactory& m_factory;

 private:
  // Opens a channel of `settings` behind a filter at `level` (not stored).
  result_t Open(const void* settings, uint32_t level, objptr_t<TraceLevelFilter>& filter);

  bool m_present;
  objptr_t<TraceLevelFilter> m_filter;
};

// zyn::host::TraceSettings
//
// From the process heap (count 1 at creation, counted as a live object).
// Answers 0 and ITraceSettings (primary) and ILegacyTraceConnection. Every
// ITraceSettings operation takes the settings' lock; level changes are
// handed to the older framework and to the notifier after it is left, so a
// subscriber may call back into these settings.
class TraceSettings : public ObjectImpl<ITraceSettings, ILegacyTraceConnection> {
 public:
  TraceSettings(objptr_t<ITraceChannelHolder> holder, objptr_t<ITraceLevelChangeNotification> notifier,
                TraceChannelFactory factory, const zyn::host::TraceConfig& config);
  // The level recomputation that ends construction.
  [[nodiscard]] result_t InitializeObject() noexcept;

  result_t EnableChannelAlias(uint8_t kind) noexcept override { return EnableChannel(kind); }
  result_t EnableChannel(uint8_t kind) noexcept override;
  result_t DisableChannelAlias(uint8_t kind) noexcept override { return DisableChannel(kind); }
  result_t DisableChannel(uint8_t kind) noexcept override;
  result_t SetChannelLevelAlias(uint8_t kind, uint32_t level) noexcept override { return SetChannelLevel(kind, level); }
  result_t SetChannelLevel(uint8_t kind, uint32_t level) noexcept override;
  result_t GetChannelLevel(uint8_t kind, uint32_t* level, uint8_t* enabled) noexcept override;
  result_t QueryChannel(uint8_t kind, const TraceChannelQuery* query) noexcept override;
  result_t SetChannelSettings(uint8_t kind, const TraceChannelSettingsRecord* record) noexcept override;
  result_t FlushChannels() noexcept override;

  result_t ConnectLegacyTracing() noexcept override;
  result_t DisconnectLegacyTracing() noexcept override;

 protected:
  ~TraceSettings() override;

 private:
  struct LevelChange {
    bool changed = false;
    uint32_t oldLevel = 0;
    uint32_t newLevel = 0;
  };
  // Sets the tracer's level to the highest level among the sections marked
  // enabled; the change to publish. Caller holds m_mu.
  LevelChange RecomputeLocked() noexcept;
  // Hands a change to the older framework's tracing and to the notifier.
  // Caller does not hold m_mu.
  void Publish(const LevelChange& change) noexcept;

  // Constant after construction.
  objptr_t<ITraceChannelHolder> m_holder;
  objptr_t<ITraceLevelChangeNotification> m_notifier;
  TraceChannelFactory m_factory;

  std::mutex m_mu;
  // Guarded by m_mu.
  std::unique_ptr<TraceChannelSection> m_sections[kTraceOutputCount];
};

}  // namespace zyn::host
