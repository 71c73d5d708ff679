// zyn/tracer/level_filter.cpp
#include "zyn/tracer/level_filter.h"

#include "zyn/services/service_object.h"

namespace zyn {

result_t TraceLevelFilter::Create(ITraceChannel* channel, uint32_t level, objptr_t<TraceLevelFilter>& out) noexcept {
  out.reset();
  if (channel == nullptr) return eInvalidArgument;
  ITraceChannel* created = nullptr;
  // Asks for the ITraceChannel interface because the class has no id of its own.
  const result_t r = CreateInstanceWithAllocator<TraceLevelFilter>(nullptr, nullptr, ITraceChannel::uuid,
                                                                   reinterpret_cast<void**>(&created), channel, level);
  if (ZYN_FAILED(r)) return r;
  // The downcast holds because the object was just created as this class; attach takes over the
  // creation reference without adding one.
  out.attach(static_cast<TraceLevelFilter*>(created));
  return sOk;
}

TraceLevelFilter::TraceLevelFilter(ITraceChannel* channel, uint32_t level) noexcept
    : m_level(level), m_channel(channel) {}

result_t TraceLevelFilter::Trace(const TraceRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  // With threshold 1000, level 1000 passes and 1001 is refused; threshold 0 still lets level 0
  // through.
  if (record->level > m_level.load(std::memory_order_relaxed)) return eNotMatched;
  return m_channel->Trace(record);
}

}  // namespace zyn
