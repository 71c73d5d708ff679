// zyn/trace_channels/debug_output_channel.h
//
// `zyn::DebugOutputChannel`: the output channel that sends each trace line
// (prefix, message, "\n") to the system debugger output (OutputDebugStringA).
// Made through its class factory (class id 0x9E242D65), which the tracer's
// module entry offers.
//
//   zyn::objptr_t<zyn::ITraceChannel> channel;
//   result_t r = zyn::CreateObject(&zyn::DebugOutputChannel::GetFactory, locator,
//                                  zyn::tracer_clsid::kDebugOutputChannel, channel);
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win/sync/critical_section.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/tracer/channel.h"

namespace zyn {

// zyn::DebugOutputChannel
//
// Answers 0 and ITraceChannelLevel (its primary interface) and ITraceChannel.
// The threshold starts at 1000. Any thread may call it; lines are passed to
// the debugger output one at a time. Allocated from the process heap.
class DebugOutputChannel : public ObjectImpl<ITraceChannelLevel, ITraceChannel> {
 public:
  DebugOutputChannel() noexcept;
  DebugOutputChannel(const DebugOutputChannel&) = delete;
  DebugOutputChannel& operator=(const DebugOutputChannel&) = delete;

  // zyn::DebugOutputChannel::GetFactory()
  //
  // The factory getter (GetObjectFactoryFn): class id 0x9E242D65 gives a new
  // factory whose CreateInstance makes a channel and answers the requested
  // id; any other id sets *out to null and gives eNotImplemented.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

  // ITraceChannelLevel, slot 3: stores the threshold (relaxed atomic store).
  void SetLevel(uint32_t level) noexcept override;
  // ITraceChannelLevel, slot 4: the threshold.
  uint32_t GetLevel() noexcept override;

  // ITraceChannel, slot 3.
  //   1             the record's level is above the threshold; nothing output;
  //   eOutOfMemory  no room for the line; nothing output;
  //   0             prefix, message and "\n" were passed to OutputDebugStringA
  //                 as one text (a zero inside the message ends it there, as
  //                 the debugger output takes zero-terminated text).
  result_t Trace(const TraceRecord* record) noexcept override;

 protected:
  ~DebugOutputChannel() override;

 private:
  std::atomic<uint32_t> m_level{kDefaultTraceThreshold};
  // Serialises the calls into the debugger output.
  win::CRITICAL_SECTION m_guard;
};

}  // namespace zyn
