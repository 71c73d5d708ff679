// zyn/tracer/level_filter.h
//
// `zyn::TraceLevelFilter`: the layer the tracer bring-up puts in front of each
// output channel, so that every output has its own threshold whatever the
// channel itself does.
//
//   zyn::objptr_t<zyn::TraceLevelFilter> filter;
//   r = zyn::TraceLevelFilter::Create(channel.get(), section.level, filter);  // then AddChannel(filter.get())
#pragma once

#include <atomic>
#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/tracer/channel.h"

namespace zyn {

// zyn::TraceLevelFilter
//
// {threshold, wrapped channel (one reference)} from the process heap, counted
// as a live object. QueryInterface answers 0 and ITraceChannel::uuid. The
// wrapped channel is constant; the threshold may change while other threads
// trace (relaxed atomic).
class TraceLevelFilter : public ObjectImpl<ITraceChannel> {
 public:
  // zyn::TraceLevelFilter::Create()
  //
  // A new filter with threshold `level` in front of `channel` (borrowed; the
  // filter adds a reference) into `out` (the only reference). Null channel:
  // eInvalidArgument; no memory: eOutOfMemory; `out` is empty on failure.
  [[nodiscard]] static result_t Create(ITraceChannel* channel, uint32_t level,
                                       objptr_t<TraceLevelFilter>& out) noexcept;

  TraceLevelFilter(ITraceChannel* channel, uint32_t level) noexcept;

  // ITraceChannel::Trace
  //
  // A record at or below the threshold goes to the wrapped channel, whose
  // result is the result; a record above it gives eNotMatched
  // and is not written. Null `record`: eInvalidArgument.
  result_t Trace(const TraceRecord* record) noexcept override;

  // The threshold; SetLevel affects records traced afterwards.
  void SetLevel(uint32_t level) noexcept { m_level.store(level, std::memory_order_relaxed); }
  uint32_t GetLevel() const noexcept { return m_level.load(std::memory_order_relaxed); }
  // The wrapped channel, borrowed (valid while the filter lives).
  ITraceChannel* GetChannel() const noexcept { return m_channel.get(); }

 protected:
  ~TraceLevelFilter() override = default;

 private:
  std::atomic<uint32_t> m_level;
  // Constant after construction.
  const objptr_t<ITraceChannel> m_channel;
};

}  // namespace zyn
