// zyn/tracer/tracer.h
//
// The tracer object `zyn::Tracer` (the framework's ITracer: level test, record
// buffers, stamping, one output channel), the channel multiplexer
// `zyn::TraceChannelMultiplexer`. The module entry through which every tracer
// class is created, `zynGetObjectFactory_Tracer`, is in zyn/modules/tracer.
//
//   zyn::objptr_t<zyn::ITracer> tracer;
//   r = zyn::CreateObject(&zynGetObjectFactory_Tracer, locator, zyn::tracer_clsid::kTracer, tracer);
//   // then ITraceChannelHolder::SetChannel(formatter) through QueryInterface
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/sync.h"
#include "zyn/services/service_object.h"
#include "zyn/tracer/channel.h"
#include "zyn/tracer/internal/reader_window.h"

namespace zyn {

// zyn::Tracer
//
// Created from the locator's allocator (class tracer_clsid::kTracer); record
// buffers come from the same allocator. Answers 0 and ITracer::uuid with
// ITracer, ITraceChannelHolder::uuid with ITraceChannelHolder. Starts with the
// threshold 1000 and no channel, so every new record is refused until
// SetChannel.
//
// Level gate: the tracer keeps ITracer's gate (see zyn/base/itracer.h) equal
// to its threshold while a channel is set and -1 while none is, so a trace
// statement whose level it would refuse is refused inline (ITracer::MayAccept)
// without a call; ReserveRecord applies the same test to direct callers.
//
// Thread safety: any thread may reserve and submit at any time, without a
// lock. The level test reads one atomic (the gate: threshold and "has a
// channel" folded together). SubmitRecord calls the channel inside a reader
// window (zyn::detail::ReaderWindow) with no lock held and no reference
// taken; SetChannel returns once no call still uses the old channel (so a
// channel must not replace itself from inside its own Trace).
// Configuration calls are serialised by the tracer's reader/writer lock:
// SetChannel and SetLevel take its exclusive view, GetChannel and GetLevel
// its shared view. A record submitted while the channel is being replaced goes
// to the old or the new channel, never to a released one.
class Tracer : public ObjectImpl<ITracer, ITraceChannelHolder> {
 public:
  // zyn::Tracer::GetFactory()
  //
  // The factory getter (GetObjectFactoryFn) of class tracer_clsid::kTracer:
  // that id gives a new factory object (process heap, counted as a live
  // object; the caller holds its only reference) whose CreateInstance is
  // zyn::services::CreateServiceObject<Tracer>; any other id sets *out to
  // null and gives eNotImplemented.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
    return services::ServiceFactoryEntry<Tracer, tracer_clsid::kTracer>(locator, clsid, out);
  }

  // Construction as zyn::services::CreateServiceObject does it.
  explicit Tracer(const services::ServiceCreation& creation) noexcept;
  // Creates the lock's semaphores (second creation step).
  [[nodiscard]] result_t InitializeObject() noexcept;

  // ITracer::ReserveRecord
  //
  // Null `buffer`: eInvalidArgument. A new record (*buffer null) whose level
  // is above the threshold, or while no channel is set: eNotMatched
  // (eNotMatched), nothing allocated. Otherwise a block of 4 + size bytes (the
  // level, then the text area) from the allocator; *buffer points at the
  // text area; eOutOfMemory when it cannot be had. Enlarging (*buffer set;
  // level not consulted) reallocates to 4 + size bytes keeping the header;
  // when that fails the old block is freed, *buffer set to null and
  // eOutOfMemory returned.
  result_t ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept override;

  // ITracer::SubmitRecord
  //
  // `text` is a pointer ReserveRecord gave; `length` the character count or
  // (size_t)-1 for "up to the first zero". With a channel: builds the
  // TraceRecord (text and message the submitted text, prefix and context
  // empty, number 0, the calling thread's and process's ids, the current
  // system time, the level from the header) and returns the channel's
  // result. Without one (removed since the record was reserved): 1. The
  // block is freed on every path. Null `text`: eInvalidArgument, nothing freed.
  result_t SubmitRecord(char* text, size_t length) noexcept override;

  // ITraceChannelHolder (see zyn/tracer/channel.h).
  result_t SetChannel(ITraceChannel* channel) noexcept override;
  result_t GetChannel(ITraceChannel** channel) noexcept override;
  result_t SetLevel(uint32_t level) noexcept override;
  result_t GetLevel(uint32_t* level) noexcept override;

 protected:
  ~Tracer() override;

 private:
  // The allocating halves of ReserveRecord, kept out of line so that the
  // refusal path needs no stack frame: a new record of `size` text bytes at
  // `level`, and the enlargement of the open record *buffer.
  [[gnu::noinline]] result_t OpenRecord(uint32_t level, char** buffer, size_t size) noexcept;
  [[gnu::noinline]] result_t EnlargeRecord(char** buffer, size_t size) noexcept;

  // The value of the gate (ITracer::m_gate) for a threshold and a channel:
  // the threshold while a channel is set, -1 (refusing every level) while
  // none is. The gate is written under the exclusive view of m_lock and read
  // by the level tests without it (relaxed: a record that races a change may
  // go either way, and SubmitRecord copes with a channel that went in
  // between).
  static int64_t GateFor(uint32_t level, const ITraceChannel* channel) noexcept {
    return channel != nullptr ? static_cast<int64_t>(level) : -1;
  }

  // Constant after construction.
  objptr_t<IAllocator> m_allocator;
  // Guarded by m_lock.
  uint32_t m_level = kDefaultTraceThreshold;
  // Written under the exclusive view of m_lock (then m_window is drained);
  // read by SubmitRecord inside m_window. Holds one reference.
  std::atomic<ITraceChannel*> m_channel{nullptr};
  detail::ReaderWindow m_window;
  ReaderWriterLock m_lock;
};

// zyn::TraceChannelMultiplexer
//
// A channel layer that passes every record to each listed channel in list
// order (class tracer_clsid::kTraceChannelMultiplexer, from the locator's
// allocator). Answers 0 and ITraceChannel::uuid with ITraceChannel,
// ITraceChannelList::uuid with ITraceChannelList.
//
// Thread safety: Trace runs on many threads at once and takes no lock. The
// list is an immutable, reference-counted array that AddChannel and
// RemoveChannel replace as a whole under the exclusive view of the
// multiplexer's reader/writer lock; Trace calls the channels of the current
// array inside a reader window with no lock held, so a channel that traces
// back into the same chain cannot deadlock. AddChannel and RemoveChannel
// return once no call still uses the old array.
class TraceChannelMultiplexer : public ObjectImpl<ITraceChannel, ITraceChannelList> {
 public:
  // zyn::TraceChannelMultiplexer::GetFactory()
  //
  // The factory getter (GetObjectFactoryFn) of class tracer_clsid::kTraceChannelMultiplexer:
  // that id gives a new factory object (process heap, counted as a live
  // object; the caller holds its only reference) whose CreateInstance is
  // zyn::services::CreateServiceObject<TraceChannelMultiplexer>; any other id sets *out to
  // null and gives eNotImplemented.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
    return services::ServiceFactoryEntry<TraceChannelMultiplexer, tracer_clsid::kTraceChannelMultiplexer>(locator,
                                                                                                          clsid, out);
  }

  // The list lives on the process heap; the creation record is not needed.
  explicit TraceChannelMultiplexer(const services::ServiceCreation& creation) noexcept;
  // Creates the lock's semaphores (second creation step).
  [[nodiscard]] result_t InitializeObject() noexcept;

  // ITraceChannel::Trace
  //
  // Calls Trace with the same record on every listed channel in list order;
  // their results are dropped. Returns 0 (also with an empty list). Null
  // `record`: eInvalidArgument.
  result_t Trace(const TraceRecord* record) noexcept override;

  // ITraceChannelList (see zyn/tracer/channel.h).
  result_t AddChannel(ITraceChannel* channel) noexcept override;
  result_t RemoveChannel(ITraceChannel* channel) noexcept override;

 protected:
  ~TraceChannelMultiplexer() override;

 private:
  class ChannelArray;

  // Written under the exclusive view of m_lock (then m_window is drained);
  // read by Trace inside m_window. One reference; null while the list is empty.
  std::atomic<ChannelArray*> m_channels{nullptr};
  detail::ReaderWindow m_window;
  ReaderWriterLock m_lock;
};

}  // namespace zyn
