// zyn/trace_channels/stream_channel.h
//
// `zyn::StreamChannel`: the output channel that writes each trace line
// (prefix, message, "\n") to the process's standard output stream (std::cout)
// and flushes it. Made through its class factory (class id 0x45D26B24), which
// the tracer's module entry offers.
//
//   zyn::objptr_t<zyn::ITraceChannel> channel;
//   result_t r = zyn::CreateObject(&zyn::StreamChannel::GetFactory, locator,
//                                  zyn::tracer_clsid::kStreamChannel, channel);
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win/sync/critical_section.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/tracer/channel.h"

namespace zyn {

// zyn::StreamChannelCriticalSection()
//
// The process-wide critical section that serialises the writes of every
// stream trace channel. It is initialised during static initialisation of the
// module (or at the first call, should that come earlier) and deleted when the
// module unloads. Recursive, like every critical section.
win::CRITICAL_SECTION& StreamChannelCriticalSection() noexcept;

// zyn::StreamChannel
//
// Answers 0 and ITraceChannelLevel (its primary interface) and ITraceChannel.
// The threshold starts at 1000. Every stream channel of the process writes
// under one process-wide critical section (zyn::StreamChannelCriticalSection),
// so lines of different channels never interleave. Allocated from the process
// heap.
class StreamChannel : public ObjectImpl<ITraceChannelLevel, ITraceChannel> {
 public:
  StreamChannel() noexcept = default;
  StreamChannel(const StreamChannel&) = delete;
  StreamChannel& operator=(const StreamChannel&) = delete;

  // zyn::StreamChannel::GetFactory()
  //
  // The factory getter (GetObjectFactoryFn): class id 0x45D26B24 gives a new
  // factory whose CreateInstance makes a channel and answers the requested
  // id; any other id sets *out to null and gives eNotImplemented.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

  // ITraceChannelLevel, slot 3: stores the threshold (relaxed atomic store).
  void SetLevel(uint32_t level) noexcept override;
  // ITraceChannelLevel, slot 4: the threshold.
  uint32_t GetLevel() noexcept override;

  // ITraceChannel, slot 3. Writes prefix and message to std::cout, then '\n',
  // then flushes.
  //   1             the record's level is above the threshold; nothing written;
  //   eUnspecified  the stream reported a failure afterwards (0x8000004B);
  //                 its error state has been cleared, so the next line is
  //                 tried again;
  //   0             written.
  result_t Trace(const TraceRecord* record) noexcept override;

 protected:
  ~StreamChannel() override = default;

 private:
  std::atomic<uint32_t> m_level{kDefaultTraceThreshold};
};

}  // namespace zyn
