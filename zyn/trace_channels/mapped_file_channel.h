// zyn/trace_channels/mapped_file_channel.h
//
// `zyn::MappedFileChannel`: the output channel that appends trace lines
// (prefix, message, "\r\n") to one trace file through a memory-mapped window,
// without rotation; and its creator `zyn::MappedFileChannelCreator`
// (ITraceFileCreator), which the class factory (class id 0x50BCFEFB) gives.
// Opening a file appends a banner at its end; the last Release appends the
// footer and cuts the file to what was written.
//
//   zyn::objptr_t<zyn::ITraceChannel> channel;
//   result_t r = zyn::CreateMappedFileChannel(u"/var/log/app.log", "build 7", channel.Ref());
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win/sync/critical_section.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/trace_files/mapped_trace_file.h"
#include "zyn/tracer/channel.h"

namespace zyn {

// zyn::CreateMappedFileChannel()
//
// Opens or creates the file at `path` (zero-terminated UTF-16; read and write
// access, shared for reading and deleting, OPEN_ALWAYS), maps the window
// holding its end, makes the channel and writes the banner with `header` as
// its extra line (null or empty: none; the banner's result is not checked).
// *channel receives the channel's ITraceChannel with the only reference.
// Results: eInvalidArgument (null path or null channel); the converted Windows
// error of the open; the mapping's failure; eOutOfMemory. On every failure
// *channel is null and a file already opened is cut to its old length and
// closed. Thread-safe.
[[nodiscard]] result_t CreateMappedFileChannel(const char16_t* path, const char* header,
                                               ITraceChannel** channel) noexcept;

// zyn::MappedFileChannel
//
// Answers 0 and ITraceChannelLevel (its primary interface), ITraceChannel and
// ITraceFlush. Threshold 1000 at creation. Lines are written under the
// channel's critical section, so they never interleave. Allocated from the
// process heap; made by CreateMappedFileChannel.
class MappedFileChannel : public ObjectImpl<ITraceChannelLevel, ITraceChannel, ITraceFlush> {
 public:
  // Takes over `file`, which is open with its end mapped.
  explicit MappedFileChannel(MappedTraceFile&& file) noexcept;
  MappedFileChannel(const MappedFileChannel&) = delete;
  MappedFileChannel& operator=(const MappedFileChannel&) = delete;

  // zyn::MappedFileChannel::GetFactory()
  //
  // The factory getter (GetObjectFactoryFn): class id 0x50BCFEFB gives a new
  // factory whose CreateInstance makes a zyn::MappedFileChannelCreator and
  // answers the requested id; any other id sets *out to null and gives
  // eNotImplemented.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

  // ITraceChannelLevel, slot 3: stores the threshold (relaxed atomic store).
  void SetLevel(uint32_t level) noexcept override;
  // ITraceChannelLevel, slot 4: the threshold.
  uint32_t GetLevel() noexcept override;

  // ITraceChannel, slot 3.
  //   1          the record's level is above the threshold; nothing written;
  //   a failure  the write into the file failed (a window could not be
  //              mapped, e.g. a full disk); the line is not in the file and
  //              the file stays open;
  //   0          prefix, message and "\r\n" were appended.
  result_t Trace(const TraceRecord* record) noexcept override;

  // ITraceFlush, slot 3: does nothing; always 0.
  result_t Flush() noexcept override;

  // zyn::MappedFileChannel::TEST_Offset()
  //
  // The bytes the file holds up to the write cursor. For tests.
  uint64_t TEST_Offset();

 protected:
  // The last Release: appends the footer, cuts the file to its written length
  // and closes it.
  ~MappedFileChannel() override;

 private:
  // Writes the banner into the new channel's file before handing it out.
  friend result_t CreateMappedFileChannel(const char16_t* path, const char* header, ITraceChannel** channel) noexcept;

  std::atomic<uint32_t> m_level{kDefaultTraceThreshold};
  // Guarded by m_guard.
  MappedTraceFile m_file;
  win::CRITICAL_SECTION m_guard;
};

// zyn::MappedFileChannelCreator
//
// The creator object of the mapped-file channel: answers 0 and
// ITraceFileCreator. Every creation goes to CreateMappedFileChannel; the mask
// is not used. Thread-safe. Allocated from the process heap.
class MappedFileChannelCreator : public ObjectImpl<ITraceFileCreator> {
 public:
  MappedFileChannelCreator() noexcept = default;
  MappedFileChannelCreator(const MappedFileChannelCreator&) = delete;
  MappedFileChannelCreator& operator=(const MappedFileChannelCreator&) = delete;

  // ITraceFileCreator, slot 3: CreateMappedFileChannel(path, no header).
  result_t Create(const char16_t* path, ITraceChannel** channel) noexcept override;
  // ITraceFileCreator, slot 5: CreateMappedFileChannel(path, header).
  result_t CreateWithHeader(const char16_t* path, const char* header, ITraceChannel** channel) noexcept override;
  // ITraceFileCreator, slot 6: CreateMappedFileChannel(path, header); `mask`
  // is ignored.
  result_t CreateWithHeaderAndMask(const char16_t* path, const char* header, range_t<const uint8_t> mask,
                                   ITraceChannel** channel) noexcept override;

 protected:
  ~MappedFileChannelCreator() override = default;
};

}  // namespace zyn
