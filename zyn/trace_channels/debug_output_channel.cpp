// zyn/trace_channels/debug_output_channel.cpp
//
// The debugger-output channel: one narrow text per record, passed to
// OutputDebugStringA under the channel's critical section.
#include "zyn/trace_channels/debug_output_channel.h"

#include <new>
#include <stdexcept>
#include <string>

#include "platform/win/file/debug_output.h"
#include "zyn/base/exception.h"
#include "zyn/base/sync.h"
#include "zyn/tracer/heap_factory.h"

namespace zyn {

DebugOutputChannel::DebugOutputChannel() noexcept { win::InitializeCriticalSection(&m_guard); }

DebugOutputChannel::~DebugOutputChannel() { win::DeleteCriticalSection(&m_guard); }

result_t DebugOutputChannel::GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return HeapFactoryEntry<DebugOutputChannel, tracer_clsid::kDebugOutputChannel>(locator, clsid, out);
}

void DebugOutputChannel::SetLevel(uint32_t level) noexcept { m_level.store(level, std::memory_order_relaxed); }

uint32_t DebugOutputChannel::GetLevel() noexcept { return m_level.load(std::memory_order_relaxed); }

result_t DebugOutputChannel::Trace(const TraceRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  if (record->level > m_level.load(std::memory_order_relaxed)) return sFalse;
  std::string line;
  try {
    // Room for the whole line first, so that a shortage is found before
    // anything is output.
    line.reserve(record->prefix.size() + record->message.size() + 1);
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  } catch (const std::length_error&) {
    return eOutOfMemory;
  }
  line.append(record->prefix.begin(), record->prefix.end());
  line.append(record->message.begin(), record->message.end());
  line.push_back('\n');
  SectionLock lock(m_guard);
  win::OutputDebugStringA(line.c_str());
  return sOk;
}

}  // namespace zyn
