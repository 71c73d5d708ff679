// plugins/descriptor/settings_adapters.h
//
// The adapters through which the add-in reads the product's trace and dump
// settings: `plugins::TraceSettingsAdapter` over the descriptor module's
// trace settings source (and its trace-file interface) and
// `plugins::DumpSettingsAdapter` over its dump settings source. Each
// operation gives the product's answer or a fixed default, so that callers
// never see the module's failures.
//
//   const plugins::TraceSettingsAdapter& trace = descriptor.GetTraceSettings();
//   if (trace.IsTraceEnabled()) level = trace.GetTraceLevel();  // 700 when the product does not answer
//
// The operations never throw (a text that cannot be copied for lack of
// memory comes back empty), take no lock and may be called from any thread;
// the virtual operations keep their slot order.
#pragma once

#include <cstdint>

#include "plugins/descriptor/descriptor_interfaces.h"
#include "zyn/base/object.h"
#include "zyn/base/string.h"

namespace plugins {

// The level the adapter answers when the product gives none.
inline constexpr uint32_t kDefaultProductTraceLevel = 700;

// plugins::TraceSettingsAdapter
//
// Holds the trace settings source (may be empty) and its trace-file
// interface (asked for once at construction; may be empty). Defaults, as
// (source missing / call failed): IsEncryptionEnabled false / true,
// IsTraceEnabled false / false, GetTraceLevel and GetSecondaryLevel 700 /
// 700, GetSecondarySwitch false / false, the texts empty / empty,
// IsFileTraceEnabled and GetTraceFolder false / false. For slots 0-6 any
// non-zero result of the source is a failure; for 7 and 8 a negative one.
class TraceSettingsAdapter {
 public:
  explicit TraceSettingsAdapter(zyn::objptr_t<ITraceSettingsSource> source) noexcept;
  TraceSettingsAdapter(const TraceSettingsAdapter&) = delete;
  TraceSettingsAdapter& operator=(const TraceSettingsAdapter&) = delete;

  // Slot 0. Whether dumps are encrypted.
  virtual bool IsEncryptionEnabled() const noexcept;
  // Slot 1. Whether the product switched tracing on.
  virtual bool IsTraceEnabled() const noexcept;
  // Slot 2. The product's trace level.
  virtual uint32_t GetTraceLevel() const noexcept;
  // Slot 3. A further switch (not read by this system).
  virtual bool GetSecondarySwitch() const noexcept;
  // Slot 4. A further level (not read by this system).
  virtual uint32_t GetSecondaryLevel() const noexcept;
  // Slot 5. The name template of the channel keyed `key`.
  virtual zyn::wstring_t GetChannelName(const zyn::wstring_t& key) const noexcept;
  // Slot 6. The first part of dump file names.
  virtual zyn::wstring_t GetDumpFilePrefix() const noexcept;
  // Slot 7. Whether trace files are written: the call succeeded and the
  // byte is not 0.
  virtual bool IsFileTraceEnabled() const noexcept;
  // Slot 8. The trace-file folder into `folder` (replaced only on success);
  // whether the call succeeded.
  virtual bool GetTraceFolder(zyn::wstring_t& folder) const noexcept;
  // Slot 9.
  virtual ~TraceSettingsAdapter();

 private:
  // Constant after construction.
  const zyn::objptr_t<ITraceSettingsSource> m_source;
  zyn::objptr_t<ITraceFileSettingsSource> m_fileSource;
};

// plugins::DumpSettingsAdapter
//
// Holds the dump settings source (may be empty). Each operation starts from
// an empty text or false and gives that when the source is missing; the
// source's result is not examined.
class DumpSettingsAdapter {
 public:
  explicit DumpSettingsAdapter(zyn::objptr_t<IDumpSettingsSource> source) noexcept;
  DumpSettingsAdapter(const DumpSettingsAdapter&) = delete;
  DumpSettingsAdapter& operator=(const DumpSettingsAdapter&) = delete;

  // Slot 0. A first text (not read by this system).
  virtual zyn::wstring_t GetFirstText() const noexcept;
  // Slot 1. The dump file name.
  virtual zyn::wstring_t GetDumpFileName() const noexcept;
  // Slot 2. A third text (not read by this system).
  virtual zyn::wstring_t GetThirdText() const noexcept;
  // Slot 3. A flag (not read by this system).
  virtual bool GetFlag() const noexcept;
  // Slot 4.
  virtual ~DumpSettingsAdapter();

 private:
  // Constant after construction.
  const zyn::objptr_t<IDumpSettingsSource> m_source;
};

}  // namespace plugins
