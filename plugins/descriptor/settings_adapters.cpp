// plugins/descriptor/settings_adapters.cpp
#include "plugins/descriptor/settings_adapters.h"

namespace plugins {
namespace {

// A text slot's answer: the text on success (`ok` decides what success is),
// else empty; empty too when the copy cannot be made.
template <typename Call>
zyn::wstring_t TextOrEmpty(Call call, bool (*ok)(result_t)) noexcept {
  // Callers are noexcept, so an exception escaping from the string work or the call would end the
  // process; here it becomes an empty text instead.
  try {
    zyn::wstring_t text;
    // On a rejected result, whatever the source already wrote into `text` is dropped with the
    // local, so no partial answer reaches the caller.
    if (!ok(call(&text))) return {};
    return text;
  } catch (...) {
    return {};
  }
}

// Differs from NotNegative for positive results: a result of 1 fails here but passes there.
bool IsZero(result_t r) { return r == 0; }
bool NotNegative(result_t r) { return ZYN_SUCCEEDED(r); }
// Lets a text through even when the call reports an error, so the caller gets whatever the source
// wrote, or empty if it wrote nothing.
bool Always(result_t) { return true; }

}  // namespace

TraceSettingsAdapter::TraceSettingsAdapter(zyn::objptr_t<ITraceSettingsSource> source) noexcept
    : m_source(std::move(source)) {
  if (m_source) {
    // m_source can be used here because it is declared before m_fileSource and the initializer
    // list has already filled it. A refusal is not an error: m_fileSource stays empty and the two
    // trace-file operations then answer false.
    if (ZYN_FAILED(m_source->QueryInterface(ITraceFileSettingsSource::uuid, m_fileSource.VoidRef()))) {
      m_fileSource.reset();
    }
  }
}

TraceSettingsAdapter::~TraceSettingsAdapter() = default;

bool TraceSettingsAdapter::IsEncryptionEnabled() const noexcept {
  if (!m_source) return false;
  uint8_t value = 0;
  // The one switch where a failed call answers true: a result of 1 with value 0 gives true, so a
  // source that cannot answer counts as encryption on.
  if (m_source->IsEncryptionEnabled(&value) != 0) return true;
  return value != 0;
}

bool TraceSettingsAdapter::IsTraceEnabled() const noexcept {
  if (!m_source) return false;
  uint8_t value = 0;
  if (m_source->IsTraceEnabled(&value) != 0) return false;
  return value != 0;
}

uint32_t TraceSettingsAdapter::GetTraceLevel() const noexcept {
  if (!m_source) return kDefaultProductTraceLevel;
  uint32_t level = 0;
  // The result decides, not the level: a level of 0 with result 0 is returned as 0, while a level
  // of 900 with result 1 is discarded for the default.
  if (m_source->GetTraceLevel(&level) != 0) return kDefaultProductTraceLevel;
  return level;
}

bool TraceSettingsAdapter::GetSecondarySwitch() const noexcept {
  if (!m_source) return false;
  uint8_t value = 0;
  if (m_source->GetSecondarySwitch(&value) != 0) return false;
  return value != 0;
}

uint32_t TraceSettingsAdapter::GetSecondaryLevel() const noexcept {
  if (!m_source) return kDefaultProductTraceLevel;
  uint32_t level = 0;
  if (m_source->GetSecondaryLevel(&level) != 0) return kDefaultProductTraceLevel;
  return level;
}

zyn::wstring_t TraceSettingsAdapter::GetChannelName(const zyn::wstring_t& key) const noexcept {
  if (!m_source) return {};
  // Capturing by reference is valid because TextOrEmpty runs the lambda before it returns, while
  // `key` and `out` are still alive.
  return TextOrEmpty([&](zyn::wstring_t* out) { return m_source->GetChannelName(key.c_str(), out); }, &IsZero);
}

zyn::wstring_t TraceSettingsAdapter::GetDumpFilePrefix() const noexcept {
  if (!m_source) return {};
  return TextOrEmpty([&](zyn::wstring_t* out) { return m_source->GetDumpFilePrefix(out); }, &IsZero);
}

bool TraceSettingsAdapter::IsFileTraceEnabled() const noexcept {
  if (!m_fileSource) return false;
  uint8_t value = 0;
  // A positive result still counts as an answer here, unlike in IsTraceEnabled, where any non-zero
  // result gives false.
  if (ZYN_FAILED(m_fileSource->IsFileTraceEnabled(&value))) return false;
  return value != 0;
}

bool TraceSettingsAdapter::GetTraceFolder(zyn::wstring_t& folder) const noexcept {
  if (!m_fileSource) return false;
  try {
    // The source writes into a local that is swapped in only after success, so a failed or
    // throwing call leaves the caller's `folder` as it was.
    zyn::wstring_t text;
    if (!NotNegative(m_fileSource->GetTraceFolder(&text))) return false;
    folder.swap(text);
    return true;
  } catch (...) {
    return false;
  }
}

DumpSettingsAdapter::DumpSettingsAdapter(zyn::objptr_t<IDumpSettingsSource> source) noexcept
    : m_source(std::move(source)) {}

DumpSettingsAdapter::~DumpSettingsAdapter() = default;

zyn::wstring_t DumpSettingsAdapter::GetFirstText() const noexcept {
  if (!m_source) return {};
  return TextOrEmpty([&](zyn::wstring_t* out) { return m_source->GetFirstText(out); }, &Always);
}

zyn::wstring_t DumpSettingsAdapter::GetDumpFileName() const noexcept {
  if (!m_source) return {};
  return TextOrEmpty([&](zyn::wstring_t* out) { return m_source->GetDumpFileName(out); }, &Always);
}

zyn::wstring_t DumpSettingsAdapter::GetThirdText() const noexcept {
  if (!m_source) return {};
  return TextOrEmpty([&](zyn::wstring_t* out) { return m_source->GetThirdText(out); }, &Always);
}

bool DumpSettingsAdapter::GetFlag() const noexcept {
  if (!m_source) return false;
  // Starting from 0 makes a call that writes nothing read as false, which matters because the
  // result is ignored.
  uint8_t flag = 0;
  (void)m_source->GetFlag(&flag);
  return flag != 0;
}

}  // namespace plugins
