// zyn/trace_channels/stream_channel.cpp
//
// The standard-output channel: prefix, message and '\n' through std::cout,
// under the critical section that all stream channels of the process share.
#include "zyn/trace_channels/stream_channel.h"

#include <iostream>

#include "zyn/base/exception.h"
#include "zyn/base/sync.h"
#include "zyn/trace_channels/section_lock.h"
#include "zyn/tracer/heap_factory.h"

namespace zyn {

result_t StreamChannel::GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return trace::HeapFactoryEntry<StreamChannel, tracer_clsid::kStreamChannel>(locator, clsid, out);
}

void StreamChannel::SetLevel(uint32_t level) noexcept { m_level.store(level, std::memory_order_relaxed); }

uint32_t StreamChannel::GetLevel() noexcept { return m_level.load(std::memory_order_relaxed); }

result_t StreamChannel::Trace(const TraceRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  if (record->level > m_level.load(std::memory_order_relaxed)) return sFalse;
  trace::SectionLock lock(StreamChannelCriticalSection());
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
