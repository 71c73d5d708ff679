// zyn/host/tracing/trace_settings_impl.cpp
#include "zyn/host/tracing/trace_settings_impl.h"

#include <algorithm>
#include <optional>

#include "zyn/base/exception.h"
#include "zyn/host/tracing/file_name_template.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/trace_channels/memory_channel.h"
#include "zyn/trace_files/file_channel.h"

namespace zyn::host {
namespace {

// Keeps the five trace outputs of one tracer: it opens and closes their channels, holds their
// settings and derives the tracer's level from them. A call that enables, disables or re-levels an
// output works on one TraceChannelSection under m_mu and runs RecomputeLocked; Publish then hands
// the change on once the lock is left. SectionOf ties a section to its settings struct, whose type
// picks the MakeOutputChannel overload that builds the channel. Open puts a TraceLevelFilter in
// front of that channel and adds the filter to the multiplexer, so a section with a non-null
// m_filter is an open output.
template <typename T>
[[nodiscard]] result_t Query(IObject* object, objptr_t<T>& out) noexcept {
  return object->QueryInterface(T::uuid, out.VoidRef());
}

const char* Narrow(const string_t& text) noexcept { return reinterpret_cast<const char*>(text.c_str()); }

result_t Expand(const wstring_t& text, wstring_t& out) noexcept {
  return ExpandTraceFileNameTemplate(make_range(text.data(), text.size()), MakeTraceFileNameContext(), out);
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Output 0: a trace file opened by a trace-file creator.
result_t MakeOutputChannel(const zyn::host::MappedFileChannelSection& s, const TraceChannelFactory& f,
                           objptr_t<ITraceChannel>& channel) {
  // A creator supplied in the settings is used as it is; s.channelClass matters only when there is
  // none.
  objptr_t<ITraceFileCreator> creator = s.channel;
  if (!creator) {
    const result_t r = CreateObject(f.entry, f.locator.get(), s.channelClass, creator);
    if (ZYN_FAILED(r)) return r;
  }
  wstring_t name;
  if (const result_t r = Expand(s.name, name); ZYN_FAILED(r)) return r;
  return creator->CreateWithHeader(name.c_str(), Narrow(s.parameter), channel.Ref());
}

// Output 1: the memory channel.
result_t MakeOutputChannel(const zyn::host::MemoryChannelSection& s, const TraceChannelFactory& f,
                           objptr_t<ITraceChannel>& channel) {
  objptr_t<IMemoryChannelControl> control;
  result_t r = CreateObject(f.entry, f.locator.get(), tracer_clsid::kMemoryChannel, control);
  if (ZYN_FAILED(r)) return r;
  if (r = control->SetSize(s.capacity); ZYN_FAILED(r)) return r;
  return Query(control.get(), channel);
}

// Output 2: the rotating trace files. A prefix that carries the folder (the
// parameters name none) is split at its last separator, so that the files
// land where the prefix says rather than below the current directory.
result_t MakeOutputChannel(const zyn::host::FileChannelSection& s, const TraceChannelFactory& f,
                           objptr_t<ITraceChannel>& channel) {
  objptr_t<IFileChannelCreator> creator;
  result_t r = CreateObject(f.entry, f.locator.get(), tracer_clsid::kFileChannel, creator);
  if (ZYN_FAILED(r)) return r;
  FileChannelParams params;
  if (r = Expand(s.prefix, params.filePrefix); ZYN_FAILED(r)) return r;
  params.folder = s.secondText;
  if (params.folder.empty()) {
    // This is a view into params.filePrefix, so the folder has to be copied out of it before the
    // assignment to filePrefix replaces the text it points to.
    const std::u16string_view prefix = params.filePrefix.view();
    const auto cut = std::find_if(prefix.rbegin(), prefix.rend(), IsSeparator);
    if (cut != prefix.rend()) {
      // With "C:/logs/OMPL_" the last separator is at index 7, so name is 8: the folder takes the
      // first 7 units, "C:/logs", and the prefix keeps the remaining 5, "OMPL_".
      const size_t name = static_cast<size_t>(prefix.rend() - cut);  // first unit after the separator
      // A separator at index 0 gives name 1 and is itself kept as the folder; dropping it would
      // leave the folder empty and lose the root.
      params.folder = wstring_t(prefix.data(), name == 1 ? 1 : name - 1);
      params.filePrefix = wstring_t(prefix.data() + name, prefix.size() - name);
    }
  }
  params.period = s.rotation;
  params.maxFileSize = s.maxFileSize;
  params.maxFileCount = s.limit1;
  params.maxTotalSize = s.limit2;
  params.appendToLast = s.flag;
  return creator->CreateFromParams(&params, nullptr, channel.Ref());
}

// Output 3: a channel of class 0xE7E1F030 (not offered in this program).
result_t MakeOutputChannel(const zyn::host::FourthChannelSection& s, const TraceChannelFactory& f,
                           objptr_t<ITraceChannel>& channel) {
  objptr_t<IFourthTraceChannelSetup> setup;
  result_t r = CreateObject(f.entry, f.locator.get(), kFourthTraceChannelClass, setup);
  if (ZYN_FAILED(r)) return r;
  if (r = setup->SetText(Narrow(s.text)); ZYN_FAILED(r)) return r;
  if (r = setup->SetNumber(static_cast<uint32_t>(s.number)); ZYN_FAILED(r)) return r;
  return Query(setup.get(), channel);
}

// Output 4: standard output.
result_t MakeOutputChannel(const zyn::host::StreamChannelSection&, const TraceChannelFactory& f,
                           objptr_t<ITraceChannel>& channel) {
  return CreateObject(f.entry, f.locator.get(), tracer_clsid::kStreamChannel, channel);
}

// Adapts one settings struct S to the untyped interface of the base class. The casts from const
// void* are unchecked, so the pointer must refer to an S of this output's kind; SetChannelSettings
// relies on its caller for that.
template <typename S>
class SectionOf final : public TraceChannelSection {
 public:
  SectionOf(const TraceChannelFactory& factory, const std::optional<S>& configured, bool needsSettings)
      : TraceChannelSection(factory, configured.has_value()),
        m_settings(configured.value_or(S{})),
        m_needsSettings(needsSettings) {}

 protected:
  uint32_t& Level() override { return m_settings.level; }
  uint8_t& Enabled() override { return m_settings.enabled; }
  uint32_t Level() const override { return m_settings.level; }
  uint8_t Enabled() const override { return m_settings.enabled; }
  bool NeedsSettings() const override { return m_needsSettings; }
  result_t MakeChannel(const void* settings, objptr_t<ITraceChannel>& channel) override {
    // Works on the pointer it is given and not on m_settings, so SetSettings can open a new record
    // before storing it.
    return MakeOutputChannel(*static_cast<const S*>(settings), m_factory, channel);
  }
  uint32_t LevelOf(const void* settings) const override { return static_cast<const S*>(settings)->level; }
  uint8_t EnabledOf(const void* settings) const override { return static_cast<const S*>(settings)->enabled; }
  const void* Current() const override { return &m_settings; }
  void Store(const void* settings) override { m_settings = *static_cast<const S*>(settings); }

 private:
  S m_settings;
  const bool m_needsSettings;
};

}  // namespace

// ---------------------------------------------------------------------------
// TraceChannelSection

TraceChannelSection::~TraceChannelSection() = default;

// Takes settings and level as arguments instead of reading the section, so Enable can pass the
// stored copy and SetSettings a record that is not stored yet. No field of the section is changed
// here.
result_t TraceChannelSection::Open(const void* settings, uint32_t level, objptr_t<TraceLevelFilter>& filter) {
  objptr_t<ITraceChannel> channel;
  result_t r = MakeChannel(settings, channel);
  if (ZYN_FAILED(r)) return r;
  if (!channel) return eNoInterface;
  if (r = TraceLevelFilter::Create(channel.get(), level, filter); ZYN_FAILED(r)) return r;
  if (r = m_factory.list->AddChannel(filter.get()); ZYN_FAILED(r)) {
    filter.reset();
    return r;
  }
  return sOk;
}

result_t TraceChannelSection::Enable() {
  if (m_filter) return sOk;
  // A file output the configuration did not describe has no path: opening
  // it would write below the current directory.
  if (!m_present && NeedsSettings()) return eSettingsRequired;
  objptr_t<TraceLevelFilter> filter;
  if (const result_t r = Open(Current(), Level(), filter); ZYN_FAILED(r)) return r;
  m_filter = std::move(filter);
  Enabled() = 1;
  return sOk;
}

void TraceChannelSection::Disable() {
  if (m_filter) {
    (void)m_factory.list->RemoveChannel(m_filter.get());
    m_filter.reset();
  }
  // Cleared even when no filter was open, so a section that was marked enabled but not opened no
  // longer counts towards the tracer's level.
  Enabled() = 0;
}

TraceChannelState TraceChannelSection::Query() const { return TraceChannelState{Level(), Enabled()}; }

// The old output is closed before the new one is opened, so the two are never in the multiplexer
// together, even when both name the same file. If Open fails, Store has not run: the old level and
// texts stay and the output is off. A record at level 900 that cannot be opened leaves a stored
// 300 at 300.
result_t TraceChannelSection::SetSettings(const void* settings) {
  Disable();
  objptr_t<TraceLevelFilter> filter;
  if (EnabledOf(settings) != 0) {
    if (const result_t r = Open(settings, LevelOf(settings), filter); ZYN_FAILED(r)) return r;
  }
  try {
    Store(settings);
  } catch (...) {
    // Store can run out of memory after the filter has joined the multiplexer. The filter is taken
    // out again, or records would go on reaching an output that the section does not know.
    if (filter) (void)m_factory.list->RemoveChannel(filter.get());
    throw;
  }
  m_present = true;
  m_filter = std::move(filter);
  return sOk;
}

void TraceChannelSection::SetLevel(uint32_t level) {
  Level() = level;
  if (m_filter) m_filter->SetLevel(level);
}

result_t TraceChannelSection::Flush() {
  if (!m_filter) return sOk;
  objptr_t<ITraceFlush> flush;
  // Flushing is an optional interface of the channel behind the filter. A channel without it, such
  // as the memory channel, makes this return the error of QueryInterface.
  const result_t r = m_filter->GetChannel()->QueryInterface(ITraceFlush::uuid, flush.VoidRef());
  if (ZYN_FAILED(r)) return r;
  return flush->Flush();
}

// ---------------------------------------------------------------------------
// TraceSettings

TraceSettings::TraceSettings(objptr_t<ITraceChannelHolder> holder, objptr_t<ITraceLevelChangeNotification> notifier,
                             TraceChannelFactory factory, const zyn::host::TraceConfig& config)
    : ObjectImpl(1), m_holder(std::move(holder)), m_notifier(std::move(notifier)), m_factory(std::move(factory)) {
  // The sections keep a reference to the factory, so they are given the member m_factory and not
  // the constructor's argument, which has been moved from and ends with the call. The last
  // argument is true for the two file outputs, which cannot open without settings.
  m_sections[kTraceOutputMappedFile] =
      std::make_unique<SectionOf<zyn::host::MappedFileChannelSection>>(m_factory, config.mappedFileChannel, true);
  m_sections[kTraceOutputMemory] =
      std::make_unique<SectionOf<zyn::host::MemoryChannelSection>>(m_factory, config.memoryChannel, false);
  m_sections[kTraceOutputFile] =
      std::make_unique<SectionOf<zyn::host::FileChannelSection>>(m_factory, config.fileChannel, true);
  m_sections[kTraceOutputFourth] =
      std::make_unique<SectionOf<zyn::host::FourthChannelSection>>(m_factory, config.fourthChannel, false);
  m_sections[kTraceOutputStream] =
      std::make_unique<SectionOf<zyn::host::StreamChannelSection>>(m_factory, config.fifthChannel, false);
}

// The sections go before m_factory is cleared, because they refer to it. Destroying a section
// releases its filter without calling Disable.
TraceSettings::~TraceSettings() {
  m_notifier.reset();
  for (auto& section : m_sections) section.reset();
  m_factory = TraceChannelFactory{};
  m_holder.reset();
}

// Goes by the enabled bytes before any channel is open, so a configuration with outputs enabled at
// 700 and 800 starts the tracer at 800.
result_t TraceSettings::InitializeObject() noexcept {
  LevelChange change;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    change = RecomputeLocked();
  }
  Publish(change);
  return sOk;
}

TraceSettings::LevelChange TraceSettings::RecomputeLocked() noexcept {
  LevelChange change;
  if (ZYN_FAILED(m_holder->GetLevel(&change.oldLevel))) return change;
  uint32_t level = 0;
  for (const auto& section : m_sections) {
    const TraceChannelState state = section->Query();
    // The enabled byte decides, not whether a filter is open. Enabled outputs at 700 and 800 give
    // 800; with the 800 one off the result is 700, and with none enabled it is 0.
    if (state.enabled != 0) level = std::max(level, state.level);
  }
  if (level == change.oldLevel) return change;
  (void)m_holder->SetLevel(level);
  change.changed = true;
  change.newLevel = level;
  return change;
}

void TraceSettings::Publish(const LevelChange& change) noexcept {
  if (!change.changed) return;
  (void)LegacyTraceBridge::Instance().SetLegacyLevel(GetLegacyRoot(), change.newLevel);
  if (m_notifier) m_notifier->NotifyLevelChanged(change.oldLevel, change.newLevel);
}

result_t TraceSettings::EnableChannel(uint8_t kind) noexcept {
  if (kind >= kTraceOutputCount) return eInvalidArgument;
  try {
    LevelChange change;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      TraceChannelSection& section = *m_sections[kind];
      if (section.IsEnabled()) return sOk;
      if (const result_t r = section.Enable(); ZYN_FAILED(r)) return r;
      change = RecomputeLocked();
    }
    // Called after the inner block has released m_mu: std::mutex is not recursive, and a
    // subscriber calling back into these settings would lock it again on the same thread.
    Publish(change);
    return sOk;
  } catch (...) {
    return ManageException();
  }
}

result_t TraceSettings::DisableChannel(uint8_t kind) noexcept {
  if (kind >= kTraceOutputCount) return eInvalidArgument;
  LevelChange change;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    TraceChannelSection& section = *m_sections[kind];
    if (!section.IsEnabled()) return sOk;
    section.Disable();
    change = RecomputeLocked();
  }
  Publish(change);
  return sOk;
}

result_t TraceSettings::SetChannelLevel(uint8_t kind, uint32_t level) noexcept {
  if (kind >= kTraceOutputCount) return eInvalidArgument;
  LevelChange change;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    TraceChannelSection& section = *m_sections[kind];
    section.SetLevel(level);
    if (section.IsEnabled()) change = RecomputeLocked();
  }
  Publish(change);
  return sOk;
}

result_t TraceSettings::GetChannelLevel(uint8_t kind, uint32_t* level, uint8_t* enabled) noexcept {
  if (level == nullptr || enabled == nullptr) return eInvalidArgument;
  TraceChannelState state;
  // The null object means that QueryChannel has no reference to release. The caller's variables
  // are written only on success.
  const TraceChannelQuery query{&state, kTraceChannelLevelQuery, nullptr};
  const result_t r = QueryChannel(kind, &query);
  if (ZYN_FAILED(r)) return r;
  *level = state.level;
  *enabled = state.enabled;
  return r;
}

result_t TraceSettings::QueryChannel(uint8_t kind, const TraceChannelQuery* query) noexcept {
  if (query == nullptr) return eInvalidArgument;
  ReleaseObject(query->object);  // the reference the record hands to the call
  // Checked after the release, so a record with a bad kind or no answer still gives up its
  // reference and the caller must not release it again.
  if (kind >= kTraceOutputCount || query->answer == nullptr) return eInvalidArgument;
  std::lock_guard<std::mutex> lock(m_mu);
  *query->answer = m_sections[kind]->Query();
  return sOk;
}

// The tracer's level is not recomputed here. A record enabled at 800 while the tracer stands at
// 600 leaves it at 600 until another call, such as DisableChannel on an open output, recomputes.
result_t TraceSettings::SetChannelSettings(uint8_t kind, const TraceChannelSettingsRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  ReleaseObject(record->object);  // the reference the record hands to the call
  if (kind >= kTraceOutputCount || record->settings == nullptr) return eInvalidArgument;
  try {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_sections[kind]->SetSettings(record->settings);
  } catch (...) {
    return ManageException();
  }
}

result_t TraceSettings::FlushChannels() noexcept {
  std::lock_guard<std::mutex> lock(m_mu);
  result_t last = sOk;
  for (auto& section : m_sections) {
    // One failing output does not stop the others from being flushed; the last failure in index
    // order is returned.
    if (const result_t r = section->Flush(); ZYN_FAILED(r)) last = r;
  }
  return last;
}

result_t TraceSettings::ConnectLegacyTracing() noexcept {
  uint32_t level = 0;
  objptr_t<ITracer> tracer;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (const result_t r = m_holder->GetLevel(&level); ZYN_FAILED(r)) return r;
    if (const result_t r = Query(m_holder.get(), tracer); ZYN_FAILED(r)) return r;
  }
  return LegacyTraceBridge::Instance().Connect(GetLegacyRoot(), tracer.get(), level);
}

result_t TraceSettings::DisconnectLegacyTracing() noexcept {
  LegacyTraceBridge::Instance().Disconnect(GetLegacyRoot());
  return sOk;
}

}  // namespace zyn::host
