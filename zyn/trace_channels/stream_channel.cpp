// zyn/trace_channels/stream_channel.cpp
//
// The standard-output channel: prefix, message and '\n' through std::cout,
// under the critical section that all stream channels of the process share.
#include "zyn/trace_channels/stream_channel.h"

#include <iostream>

#include "zyn/base/exception.h"
#include "zyn/base/sync.h"
#include "zyn/tracer/heap_factory.h"

namespace zyn {

namespace {

class ModuleCriticalSection {
 public:
  ModuleCriticalSection() noexcept { win::InitializeCriticalSection(&m_section); }
  ~ModuleCriticalSection() { win::DeleteCriticalSection(&m_section); }
  ModuleCriticalSection(const ModuleCriticalSection&) = delete;
  ModuleCriticalSection& operator=(const ModuleCriticalSection&) = delete;

  win::CRITICAL_SECTION m_section;
};

}  // namespace

win::CRITICAL_SECTION& StreamChannelCriticalSection() noexcept {
  // A function-local static, so a stream channel used by another module's
  // static initialisation still finds it ready.
  static ModuleCriticalSection section;
  return section.m_section;
}

namespace {
// Makes the section during static initialisation of the module.
[[maybe_unused]] win::CRITICAL_SECTION& g_streamChannelSection = StreamChannelCriticalSection();
}  // namespace

result_t StreamChannel::GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return HeapFactoryEntry<StreamChannel, tracer_clsid::kStreamChannel>(locator, clsid, out);
}

void StreamChannel::SetLevel(uint32_t level) noexcept { m_level.store(level, std::memory_order_relaxed); }

uint32_t StreamChannel::GetLevel() noexcept { return m_level.load(std::memory_order_relaxed); }

result_t StreamChannel::Trace(const TraceRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  if (record->level > m_level.load(std::memory_order_relaxed)) return sFalse;
  SectionLock lock(StreamChannelCriticalSection());
  try {
    std::ostream& out = std::cout;
    out.write(record->prefix.data(), static_cast<std::streamsize>(record->prefix.size()));
    out.write(record->message.data(), static_cast<std::streamsize>(record->message.size()));
    out.put('\n');
    out.flush();
    if (!out) {
      out.clear();
      return eUnspecified;
    }
    return sOk;
  } catch (...) {
    // Only a stream whose exception mask someone set throws; leave it usable.
    std::cout.clear();
    return ManageException();
  }
}

}  // namespace zyn
