// zyn/trace_files/file_channel_ex.h
//
// Defines `zyn::FileChannelEx`, the asynchronous trace file channel: Trace
// copies the line into a 128 KiB ring and wakes the channel's one writer
// thread, which writes the buffered bytes to the file with ordinary writes,
// optionally combined with a repeating byte mask. Also defines the wait
// statistics it keeps in memory for inspection in process dumps
// (`zyn::TraceWaitStatistics`, `zyn::TraceWriterTimeline`).
//
//   zyn::objptr_t<zyn::ITraceChannel> channel;
//   if (ZYN_SUCCEEDED(zyn::FileChannelEx::Create(u"/var/log/app/trace.log", nullptr, {}, channel)))
//     (void)channel->Trace(&record);   // returns at once; the writer thread writes it
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/win/file/file.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/base/sync.h"
#include "zyn/base/vector.h"
#include "zyn/tracer/channel.h"

namespace zyn {

// The source and lines that a failed construction names
// (zyn::CheckResultFailedException): one line per event, then the thread.
inline constexpr const char kFileChannelExSource[] = "file_channel_ex";
inline constexpr uint32_t kWakeEventLine = 23;
inline constexpr uint32_t kOpenedEventLine = 24;
inline constexpr uint32_t kSpaceEventLine = 25;
inline constexpr uint32_t kFlushedEventLine = 26;
inline constexpr uint32_t kWriterThreadLine = 27;

// States of the writer in its timeline.
inline constexpr uint8_t kWriterWaiting = 1;    // waiting for work (amount 0)
inline constexpr uint8_t kWriterWoken = 2;      // woken (amount: 100-ns units from the first signal)
inline constexpr uint8_t kWriterWorking = 3;    // working (0)
inline constexpr uint8_t kWriterReopening = 4;  // reopening the file (0)
inline constexpr uint8_t kWriterWriting = 5;    // writing (amount: bytes)
inline constexpr uint8_t kWriterFlushing = 6;   // flushing (0)

// One step of the writer.
struct TraceWriterTimelineEntry {
  uint8_t state = 0;
  uint64_t amount = 0;
  uint64_t time = 0;  // file time
};

inline constexpr uint32_t kTraceTimelineEntries = 78;

// zyn::TraceWriterTimeline
//
// The writer's last 78 steps, written round-robin at `index`. Written and
// read by the writer thread only.
struct TraceWriterTimeline {
  uint32_t index = 0;
  TraceWriterTimelineEntry entries[kTraceTimelineEntries];
};

// One remembered wait of a tracing thread: who, when, with what priorities,
// and the writer's timeline copied at the writer's next round.
struct TraceWaitRecord {
  uint32_t threadId = 0;
  uint64_t waitStart = 0;
  uint64_t waitEnd = 0;
  int32_t threadPriority = 0;
  uint32_t ioPriority = 2;
  uint32_t memoryPriority = 5;
  uint8_t timelineCopied = 0;
  TraceWriterTimelineEntry timeline[kTraceTimelineEntries];
};

inline constexpr uint32_t kTraceWaitRecords = 5;

// Five wait records, each new longest wait in the next slot.
struct TraceWaitRing {
  uint32_t slot = kTraceWaitRecords - 1;  // so the first record goes to slot 0
  uint8_t pending = 0;                    // the writer still has to copy its timeline
  TraceWaitRecord records[kTraceWaitRecords];
};

// zyn::TraceWaitStatistics
//
// How long tracing threads waited for the channel; only waits of at least
// 1 ms (10 000 units of 100 ns) count. Times in 100-ns units.
struct TraceWaitStatistics {
  uint64_t totalWaitTime = 0;
  uint64_t totalSpaceWaitTime = 0;
  uint64_t longestLockWait = 0;
  uint64_t longestSpaceWait = 0;
  uint32_t waitCount = 0;
  uint32_t spaceWaitCount = 0;
  TraceWaitRing spaceWaits;
  TraceWaitRing lockWaits;
};

// zyn::FileChannelEx
//
// Answers 0 and ITraceChannelLevel::uuid with ITraceChannelLevel, and
// ITraceChannel and ITraceFlush. Any number of threads may trace at once:
// producers are serialised by the producer lock and copy into the ring under
// the ring lock; they block only while the ring is full. The writer thread
// owns the file. Allocated from the process heap and counted as a live
// object; the last Release writes out what is queued, appends the footer,
// closes the file and ends the writer thread (waiting for it).
class FileChannelEx : public ObjectImpl<ITraceChannelLevel, ITraceChannel, ITraceFlush> {
 public:
  // Ring size: it holds at most kRingSize - 1 bytes.
  static constexpr uint32_t kRingSize = 0x20000;
  static constexpr uint32_t kRingMask = kRingSize - 1;

  // zyn::FileChannelEx::GetFactory()
  //
  // Module-entry piece (GetObjectFactoryFn): for tracer_clsid::kFileChannelEx
  // a new factory (process heap, counted as live) whose CreateInstance gives
  // a creator answering 0 and ITraceFileCreator::uuid; any other id sets
  // *out to null and gives eNotImplemented; no memory: eOutOfMemory.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

  // zyn::FileChannelEx::Create()
  //
  // What the creator's CreateWithHeaderAndMask does: constructs a channel and
  // opens `path` (zero-terminated UTF-16) with `header` (null: none) as the
  // banner's extra line and a copy of `mask`. 0 with the channel in
  // `channel`; eInvalidArgument for a null or empty path; the
  // open's failure (the channel is destroyed); a failed event or thread
  // creation as its converted Windows error; eOutOfMemory.
  [[nodiscard]] static result_t Create(const char16_t* path, const char* header, range_t<const uint8_t> mask,
                                       objptr_t<ITraceChannel>& channel) noexcept;

  // ITraceChannelLevel slots 3 and 4: the threshold, a plain atomic.
  void SetLevel(uint32_t level) noexcept override { m_level.store(level, std::memory_order_relaxed); }
  uint32_t GetLevel() noexcept override { return m_level.load(std::memory_order_relaxed); }

  // ITraceChannel slot 3. Queues prefix, message and "\r\n" (waiting while
  // the ring is full; a line longer than the ring goes through in pieces) and
  // wakes the writer unless a wake is pending. Returns the result of the
  // writer's last write: 0 while writes succeed, a failure from a failed or
  // short write until a later write succeeds; 1 for a level above the
  // threshold; eInvalidArgument for a null record.
  [[nodiscard]] result_t Trace(const TraceRecord* record) noexcept override;

  // ITraceFlush slot 3. Returns once everything queued before the call is
  // written and the file's buffers are flushed to the disk. 0;
  // eWaitAbandoned when the wait reports an abandoned object;
  // another wait failure as its converted Windows error. Flushes are
  // serialised.
  [[nodiscard]] result_t Flush() noexcept override;

  // zyn::FileChannelEx::Open()
  //
  // Switches the channel to the file `path`: a non-null `header` replaces the
  // banner's extra line, the mask is replaced by a copy of `mask` (the mask
  // position starts at its first byte for every file); the writer then
  // writes out what is queued to the old file, appends its footer, closes
  // it, opens `path` (creating it, appending at its end), writes the banner,
  // and Open returns the result of that. The path the channel already writes
  // gives 0 at once and writes nothing. eInvalidArgument for a null or empty
  // path; eOutOfMemory. Opens are serialised.
  [[nodiscard]] result_t Open(const char16_t* path, const char* header, range_t<const uint8_t> mask) noexcept;

  // zyn::FileChannelEx::TEST_WaitStatistics()
  //
  // A copy of the wait statistics, taken under their lock.
  TraceWaitStatistics TEST_WaitStatistics() const;

 protected:
  // Creates the four events and starts the writer thread. Throws
  // zyn::CheckResultFailedException (source kFileChannelExSource, the line of
  // what failed) with the converted Windows error, or std::bad_alloc.
  FileChannelEx();
  ~FileChannelEx() override;

 private:
  enum class WaitKind { kLock, kSpace };

  // Wakes the writer. Needs m_ringLock.
  void SignalWriter() noexcept;
  // Copies `bytes` into the ring, waiting for space while it is full. Needs
  // m_ringLock (held through `ring`, which it leaves while waiting).
  void PutBytes(range_t<const char> bytes, std::unique_lock<ChannelLock>& ring) noexcept;
  // Counts a wait of a tracing thread (statistics lock).
  void RecordWait(WaitKind kind, uint64_t start, uint64_t end) noexcept;

  // Writer thread.
  void WriterThread() noexcept;
  // One round of the writer; false when the writer is to end.
  bool WriterRound() noexcept;
  void AddTimeline(uint8_t state, uint64_t amount) noexcept;
  void CopyTimelineIntoPendingWaits() noexcept;
  // Closes the current file and opens the requested one. Needs m_ringLock.
  void Reopen() noexcept;
  // Writes the whole ring content to the file. Needs m_ringLock.
  void DrainAll() noexcept;
  // Appends the footer and closes the file. Writer thread.
  void CloseFile() noexcept;
  // Combines `bytes` with the mask (in place) and writes them. A write that
  // fails part-way is cut back to the end of the last whole record, and the
  // rest of a record it tore is passed over when it comes, so a record is
  // whole in the file or absent. Writer thread.
  [[nodiscard]] result_t WriteMasked(uint8_t* bytes, size_t size) noexcept;
  // Cuts the file to m_lineEnd after a write that failed part-way.
  void CutToLastLineEnd() noexcept;

  std::atomic<uint32_t> m_level{kDefaultTraceThreshold};

  // Constant after construction.
  Event m_wake;     // work for the writer
  Event m_opened;   // an open request was carried out
  Event m_space;    // ring space was freed
  Event m_flushed;  // a flush request was carried out
  Thread m_writer;

  ChannelLock m_producerLock;  // serialises Trace calls
  std::mutex m_openLock;       // serialises Open calls
  std::mutex m_flushLock;      // serialises Flush calls

  ChannelLock m_ringLock;
  // Guarded by m_ringLock.
  wstring_t m_path;          // the path handed to the writer; empty until the first open
  string_t m_header;         // the banner's extra line
  vector_t<uint8_t> m_mask;  // empty = no masking
  uint32_t m_read = 0;
  uint32_t m_write = 0;
  result_t m_openResult = sOk;
  result_t m_lastWriteResult = sOk;
  bool m_wakePending = false;
  bool m_reopenRequested = false;
  bool m_stopRequested = false;
  bool m_flushRequested = false;
  uint64_t m_openRequests = 0;     // Open calls handed to the writer
  uint64_t m_opensDone = 0;        // of those, carried out
  uint64_t m_flushRequests = 0;    // Flush calls handed to the writer
  uint64_t m_flushesDone = 0;      // of those, carried out
  uint64_t m_firstSignal = 0;      // file time of the first signal since the writer last woke; 0 = none
  uint8_t m_ring[kRingSize] = {};  // bytes [m_read, m_write) are queued; the writer owns them until it advances m_read

  // Writer thread only.
  win::FileHandle m_file;
  vector_t<uint8_t> m_writerMask;
  size_t m_maskPosition = 0;
  uint64_t m_fileOffset = 0;     // file position of the next write
  uint64_t m_lineEnd = 0;        // file position after the last whole line written
  size_t m_lineEndMask = 0;      // the mask position there
  bool m_skipToLineEnd = false;  // the rest of a torn record is still to come: pass it over
  TraceWriterTimeline m_timeline;

  mutable std::mutex m_statisticsLock;
  // Guarded by m_statisticsLock.
  TraceWaitStatistics m_statistics;
};

}  // namespace zyn
