// zyn/tracer/channel.h
//
// The tracer's channel side: `zyn::TraceRecord` (what a channel receives), the
// channel interface `zyn::ITraceChannel` that every output channel and channel
// layer implements, the configuration interfaces of the tracer, the
// multiplexer and the line formatter, the interfaces several channel classes
// share (level, flush, file creator), and the class ids of every class that
// `zynGetObjectFactory_Tracer` (zyn/tracer/tracer.h) offers.
//
//   result_t MyChannel::Trace(const zyn::TraceRecord* r) noexcept {
//     if (r->level > m_level.load(std::memory_order_relaxed)) return zyn::sFalse;  // 1: not written
//     Write(r->prefix); Write(r->message); Write("\r\n"); return zyn::sOk; }
//
// Header only (target zyn::tracer_api). Slots are fixed: every interface lists
// its methods in slot order after the three IObject slots; add new methods
// only at the end. No method lets an exception escape.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"

namespace zyn {

// The threshold every tracer, filter and channel starts with: records up to
// ITracer::tlANY (1000) pass.
inline constexpr uint32_t kDefaultTraceThreshold = ITracer::tlANY;

// zyn::TraceRecord
//
// One record as a channel sees it, passed by pointer to ITraceChannel::Trace
// and valid only for the duration of that call (copy what must outlive it).
// Fields in this order. Ranges are {begin, end} over narrow characters and are
// not zero-terminated unless said so.
struct TraceRecord {
  // The submitted text.
  range_t<const char> text;
  // The line prefix; empty as the tracer builds the record, filled by the
  // line formatter. Channels write `prefix`, then `message`, then their line end.
  range_t<const char> prefix;
  // What channels write after the prefix; the tracer sets it to `text`.
  range_t<const char> message;
  // Empty from the tracer. When not empty it points to zero-terminated text
  // (the zero may lie at `end` or inside the range); printed by %C.
  range_t<const char> context;
  // Id of the submitting thread (win::GetCurrentThreadId).
  uint32_t threadId = 0;
  // 0 from the tracer; printed by %D.
  uint64_t number = 0;
  // Submission time: a Windows file time (100-ns units since 1601-01-01, UTC).
  uint64_t time = 0;
  // The record's level (lower is more severe).
  uint32_t level = 0;
  // Id of the current process.
  uint32_t processId = 0;
};

// zyn::ITraceChannel (0x029286C5)
//
// Every output channel and channel layer (formatter, multiplexer, level
// filter) implements it. Channels are entered by many threads at once and
// serialise their own output.
struct ITraceChannel : IObject {
  static constexpr iid_t uuid = 0x029286C5u;

  // Slot 3. Writes one record (`record` is borrowed for the call).
  //   0 (sOk)      written;
  //   1 (sFalse)   not written: the record's level is above this channel's
  //                threshold (every concrete channel checks that first), or a
  //                layer has nothing behind it;
  //   a failure    the output failed; the caller may only report it.
  [[nodiscard]] virtual result_t Trace(const TraceRecord* record) noexcept = 0;
};

// zyn::ITraceChannelHolder (0xFA0CE748)
//
// The tracer's configuration interface. Thread-safe; changes take effect for
// records reserved (level) or submitted (channel) afterwards.
struct ITraceChannelHolder : IObject {
  static constexpr iid_t uuid = 0xFA0CE748u;

  // Slot 3. Replaces the output channel (borrowed; the tracer adds its own
  // reference and releases the old channel). Null stops tracing: new records
  // are refused. Returns 0.
  [[nodiscard]] virtual result_t SetChannel(ITraceChannel* channel) noexcept = 0;
  // Slot 4. The output channel into *channel, already AddRef'd (null when
  // none). Null `channel` gives eInvalidArgument; otherwise 0.
  [[nodiscard]] virtual result_t GetChannel(ITraceChannel** channel) noexcept = 0;
  // Slot 5. Sets the threshold: new records above `level` are refused.
  // Returns 0.
  [[nodiscard]] virtual result_t SetLevel(uint32_t level) noexcept = 0;
  // Slot 6. The threshold into *level. Null `level` gives eInvalidArgument;
  // otherwise 0.
  [[nodiscard]] virtual result_t GetLevel(uint32_t* level) noexcept = 0;
};

// zyn::ITraceChannelList (0x70C7905A)
//
// The multiplexer's configuration interface. Thread-safe, also against
// running Trace calls; a Trace call already under way when a channel is
// removed may still reach it (it holds its own reference).
struct ITraceChannelList : IObject {
  static constexpr iid_t uuid = 0x70C7905Au;

  // Slot 3. Appends `channel` (borrowed; the list adds a reference). The same
  // channel may be listed more than once. Null: eInvalidArgument; no memory
  // for the entry: eOutOfMemory; else 0.
  [[nodiscard]] virtual result_t AddChannel(ITraceChannel* channel) noexcept = 0;
  // Slot 4. Removes the first entry equal to `channel` and releases it; the
  // entries behind it keep their order. Null: eInvalidArgument; not listed:
  // eNotFound; else 0.
  [[nodiscard]] virtual result_t RemoveChannel(ITraceChannel* channel) noexcept = 0;
};

// zyn::ITraceChannelLevel (0x76ECFC46)
//
// The threshold of the debug-output, stream, asynchronous file and mapped-file
// channels (the memory and rotating file channels carry the same two
// operations as slots 3 and 4 of their own control interfaces). Records above
// the threshold are not written. Implementations keep the threshold in a
// std::atomic<uint32_t> read and written with relaxed order, so SetLevel may
// race with Trace on other threads.
struct ITraceChannelLevel : IObject {
  static constexpr iid_t uuid = 0x76ECFC46u;

  // Slot 3. Stores the threshold.
  virtual void SetLevel(uint32_t level) noexcept = 0;
  // Slot 4. The threshold (the value itself, not a result code).
  virtual uint32_t GetLevel() noexcept = 0;
};

// zyn::ITraceFlush (0x3A7FDEA9)
struct ITraceFlush : IObject {
  static constexpr iid_t uuid = 0x3A7FDEA9u;

  // Slot 3. Makes the data written so far durable; what that means, and the
  // results, are each channel's own.
  [[nodiscard]] virtual result_t Flush() noexcept = 0;
};

// zyn::ITraceFileCreator (0x140002B4)
//
// What the class factories of the asynchronous file channel and the mapped-file
// channel give for this id: a creator object (not a channel) that opens one
// trace file by path and returns a channel writing it.
struct ITraceFileCreator : IObject {
  static constexpr iid_t uuid = 0x140002B4u;

  // Slot 3. CreateWithHeaderAndMask(path, null, empty mask, channel).
  [[nodiscard]] virtual result_t Create(const char16_t* path, ITraceChannel** channel) noexcept = 0;
  // Slot 4. Not offered: always eNotImplemented.
  [[nodiscard]] virtual result_t Reserved4() noexcept { return eNotImplemented; }
  // Slot 5. CreateWithHeaderAndMask(path, header, empty mask, channel).
  [[nodiscard]] virtual result_t CreateWithHeader(const char16_t* path, const char* header,
                                                  ITraceChannel** channel) noexcept = 0;
  // Slot 6. Opens or creates the file at `path` (zero-terminated UTF-16),
  // writes the trace-file banner with `header` as its extra line (null: none)
  // and stores the new channel's ITraceChannel, with one reference owned by
  // the caller, into *channel. `mask` ({begin, end} bytes, borrowed for the
  // call) is used by the asynchronous channel only. Null path:
  // eInvalidArgument; *channel is null on every failure.
  [[nodiscard]] virtual result_t CreateWithHeaderAndMask(const char16_t* path, const char* header,
                                                         range_t<const uint8_t> mask,
                                                         ITraceChannel** channel) noexcept = 0;
};

// zyn::ITraceFormatter (0x46295B21)
//
// The line formatter's configuration interface: the prefix pattern and the
// inner channel the formatted records go to. Thread-safe, also against
// running Trace calls: SetFormat returns once no expansion reads the old
// pattern; a Trace call already under way may still reach the old inner
// channel (it holds its own reference).
struct ITraceFormatter : IObject {
  static constexpr iid_t uuid = 0x46295B21u;

  // Slot 3. Copies the pattern into *pattern (replacing its content). Null
  // `pattern`: eInvalidArgument; no memory for the copy: eOutOfMemory; else 0.
  [[nodiscard]] virtual result_t GetFormat(string_t* pattern) noexcept = 0;
  // Slot 4. Replaces the pattern with a copy of the zero-terminated `pattern`.
  // Null: eInvalidArgument, pattern unchanged; no memory for the
  // copy: eOutOfMemory, pattern unchanged; else 0.
  [[nodiscard]] virtual result_t SetFormat(const char* pattern) noexcept = 0;
  // Slot 5. The inner channel into *channel, already AddRef'd (null when
  // none). Null `channel`: eInvalidArgument; else 0.
  [[nodiscard]] virtual result_t GetChannel(ITraceChannel** channel) noexcept = 0;
  // Slot 6. Replaces the inner channel (borrowed; may be null: records are
  // then not written and Trace gives 1). Returns 0.
  [[nodiscard]] virtual result_t SetChannel(ITraceChannel* channel) noexcept = 0;
};

// Class ids offered by zynGetObjectFactory_Tracer, with what each class's
// factory CreateInstance gives.
//
// Each channel class offers a factory getter with the GetObjectFactoryFn
// signature, named `<Class>::GetFactory` (for example
// zyn::DebugOutputChannel::GetFactory): its own class id gives a new factory
// from the process heap (counted as a live object), any other id sets *out to
// null and gives eNotImplemented. The module entry chains them.
namespace tracer_clsid {
// zyn::Tracer: ITracer (primary) and ITraceChannelHolder.
inline constexpr clsid_t kTracer = 0x16FAFD30u;
// zyn::TraceChannelMultiplexer: ITraceChannel (primary) and ITraceChannelList.
inline constexpr clsid_t kTraceChannelMultiplexer = 0x9EC3658Au;
// zyn::TraceFormatter: ITraceChannel (primary) and ITraceFormatter.
inline constexpr clsid_t kTraceFormatter = 0x3D3C6B28u;
// zyn::FileChannel: a creator answering zyn::IFileChannelCreator (0x9AEB6639).
inline constexpr clsid_t kFileChannel = 0xC916B7E2u;
// zyn::FileChannelEx: a creator answering ITraceFileCreator.
inline constexpr clsid_t kFileChannelEx = 0xB493890Bu;
// zyn::DebugOutputChannel: ITraceChannelLevel (primary) and ITraceChannel.
inline constexpr clsid_t kDebugOutputChannel = 0x9E242D65u;
// zyn::MemoryChannel: ITraceChannel (primary) and
// zyn::IMemoryChannelControl (0xC0D69049).
inline constexpr clsid_t kMemoryChannel = 0xD175B2A3u;
// zyn::MappedFileChannel: a creator answering ITraceFileCreator.
inline constexpr clsid_t kMappedFileChannel = 0x50BCFEFBu;
// zyn::StreamChannel: ITraceChannelLevel (primary) and ITraceChannel.
inline constexpr clsid_t kStreamChannel = 0x45D26B24u;
}  // namespace tracer_clsid

}  // namespace zyn
