// zyn/trace_files/file_channel_ex.cpp
//
// The asynchronous trace file channel: ring buffer, producers, writer thread.
#include "zyn/trace_files/file_channel_ex.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/wait.h"
#include "platform/win/system/clock.h"
#include "zyn/base/exception.h"
#include "zyn/trace_files/file_texts.h"
#include "zyn/trace_files/internal/trace_file_io.h"
#include "zyn/trace_files/mapped_trace_file.h"
#include "zyn/tracer/heap_factory.h"

namespace zyn {
namespace {

// Waits shorter than this (1 ms in 100-ns units) are not counted.
constexpr uint64_t kCountedWait = 10'000;

// The file flags of the writer: read and write access (the end of a file
// left by a killed writer is read to find a torn last record), read sharing.
constexpr uint32_t kWriterOpenFlags = kTraceFileRead | kTraceFileWrite | kTraceFileShareRead;

uint64_t Now() noexcept {
  win::FILETIME ft;
  win::GetSystemTimeAsFileTime(&ft);
  return win::FileTimeToUint64(ft);
}

// The creator object of tracer_clsid::kFileChannelEx.
class FileChannelExCreator : public ObjectImpl<ITraceFileCreator> {
 public:
  result_t Create(const char16_t* path, ITraceChannel** channel) noexcept override {
    return CreateWithHeaderAndMask(path, nullptr, range_t<const uint8_t>(), channel);
  }
  result_t CreateWithHeader(const char16_t* path, const char* header, ITraceChannel** channel) noexcept override {
    return CreateWithHeaderAndMask(path, header, range_t<const uint8_t>(), channel);
  }
  result_t CreateWithHeaderAndMask(const char16_t* path, const char* header, range_t<const uint8_t> mask,
                                   ITraceChannel** channel) noexcept override {
    if (channel == nullptr) return eInvalidArgument;
    *channel = nullptr;
    objptr_t<ITraceChannel> made;
    const result_t r = FileChannelEx::Create(path, header, mask, made);
    *channel = made.detach();
    return r;
  }

 protected:
  ~FileChannelExCreator() override = default;
};

void CheckCreated(result_t r, uint32_t line) {
  if (ZYN_FAILED(r)) throw CheckResultFailedException(kFileChannelExSource, line, r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and destruction.

result_t FileChannelEx::GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return HeapFactoryEntry<FileChannelExCreator, tracer_clsid::kFileChannelEx>(locator, clsid, out);
}

result_t FileChannelEx::Create(const char16_t* path, const char* header, range_t<const uint8_t> mask,
                               objptr_t<ITraceChannel>& channel) noexcept {
  channel.reset();
  // An empty path would "succeed" with no file behind the channel.
  if (path == nullptr || *path == 0) return eInvalidArgument;
  objptr_t<ITraceChannel> made;
  // A failed event or thread creation comes back as its own code through
  // the creation helper (the code of the CheckResultFailedException).
  result_t r = CreateInstanceWithAllocator<FileChannelEx>(nullptr, nullptr, ITraceChannel::uuid, made.VoidRef());
  if (ZYN_FAILED(r)) return r;
  r = static_cast<FileChannelEx*>(made.get())->Open(path, header, mask);
  if (ZYN_FAILED(r)) return r;  // `made` destroys the channel
  channel = std::move(made);
  return sOk;
}

FileChannelEx::FileChannelEx() {
  CheckCreated(m_wake.Create(true), kWakeEventLine);
  CheckCreated(m_opened.Create(true), kOpenedEventLine);
  CheckCreated(m_space.Create(true), kSpaceEventLine);
  CheckCreated(m_flushed.Create(true), kFlushedEventLine);
  CheckCreated(m_writer.Start(MakeThreadFunction([this] { WriterThread(); })), kWriterThreadLine);
}

FileChannelEx::~FileChannelEx() {
  {
    std::lock_guard<ChannelLock> ring(m_ringLock);
    m_stopRequested = true;
    SignalWriter();
  }
  (void)win::WaitForSingleObject(m_writer.GetHandle(), win::INFINITE);
}

// ---------------------------------------------------------------------------
// Producers.

void FileChannelEx::SignalWriter() noexcept {
  if (m_firstSignal == 0) m_firstSignal = Now();
  (void)win::SetEvent(m_wake.Get());
  m_wakePending = true;
}

result_t FileChannelEx::Trace(const TraceRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  if (record->level > m_level.load(std::memory_order_relaxed)) return sFalse;

  const uint64_t start = Now();
  std::lock_guard<ChannelLock> producer(m_producerLock);
  std::unique_lock<ChannelLock> ring(m_ringLock);
  RecordWait(WaitKind::kLock, start, Now());

  PutBytes(record->prefix, ring);
  PutBytes(record->message, ring);
  PutBytes(kTraceLineEnd, ring);
  if (!m_wakePending) SignalWriter();
  return m_lastWriteResult;
}

void FileChannelEx::PutBytes(range_t<const char> bytes, std::unique_lock<ChannelLock>& ring) noexcept {
  const char* from = bytes.data();
  size_t left = bytes.size();
  while (left != 0) {
    const uint32_t read = m_read;
    const uint32_t write = m_write;
    // The largest free run from the write index: up to the buffer's end, and
    // never onto the byte just before the read index (a full ring would look
    // empty).
    const size_t room = write >= read ? kRingSize - write - (read == 0 ? 1 : 0) : read - 1 - write;
    if (room == 0) {
      SignalWriter();
      ring.unlock();
      const uint64_t waitStart = Now();
      (void)m_space.Wait();  // a failed wait only means looking at the ring again
      const uint64_t waitEnd = Now();
      RecordWait(WaitKind::kSpace, waitStart, waitEnd);
      ring.lock();
      RecordWait(WaitKind::kLock, waitEnd, Now());
      continue;
    }
    const size_t n = std::min(room, left);
    std::memcpy(m_ring + write, from, n);
    m_write = static_cast<uint32_t>((write + n) & kRingMask);
    from += n;
    left -= n;
  }
}

void FileChannelEx::RecordWait(WaitKind kind, uint64_t start, uint64_t end) noexcept {
  if (end < start || end - start < kCountedWait) return;
  const uint64_t waited = end - start;
  std::lock_guard<std::mutex> lock(m_statisticsLock);
  TraceWaitStatistics& s = m_statistics;
  s.totalWaitTime += waited;
  ++s.waitCount;
  uint64_t* longest = &s.longestLockWait;
  TraceWaitRing* waits = &s.lockWaits;
  if (kind == WaitKind::kSpace) {
    s.totalSpaceWaitTime += waited;
    ++s.spaceWaitCount;
    longest = &s.longestSpaceWait;
    waits = &s.spaceWaits;
  }
  if (waited <= *longest) return;
  *longest = waited;
  waits->slot = (waits->slot + 1) % kTraceWaitRecords;
  TraceWaitRecord& r = waits->records[waits->slot];
  r.threadId = win::GetCurrentThreadId();
  r.waitStart = start;
  r.waitEnd = end;
  // This platform has no thread, I/O or memory priorities to query: the
  // values of a normal thread are recorded.
  r.threadPriority = 0;
  r.ioPriority = 2;
  r.memoryPriority = 5;
  r.timelineCopied = 0;
  waits->pending = 1;
}

TraceWaitStatistics FileChannelEx::TEST_WaitStatistics() const {
  std::lock_guard<std::mutex> lock(m_statisticsLock);
  return m_statistics;
}

// ---------------------------------------------------------------------------
// Control.

result_t FileChannelEx::Open(const char16_t* path, const char* header, range_t<const uint8_t> mask) noexcept {
  if (path == nullptr || *path == 0) return eInvalidArgument;
  try {
    const std::u16string_view wanted(path);
    std::lock_guard<std::mutex> open(m_openLock);
    std::unique_lock<ChannelLock> ring(m_ringLock);
    if (header != nullptr) m_header = string_t(reinterpret_cast<const char8_t*>(header));
    vector_t<uint8_t> copy;
    copy.append(mask);
    m_mask.swap(copy);
    // The file already being written: nothing to do. (A path whose last open
    // failed is opened again.)
    if (m_path.view() == wanted && m_opensDone == m_openRequests && ZYN_SUCCEEDED(m_openResult)) return sOk;
    m_path = wstring_t(path);
    m_reopenRequested = true;
    const uint64_t request = ++m_openRequests;
    SignalWriter();
    ring.unlock();
    for (;;) {
      const result_t waited = m_opened.Wait();
      if (ZYN_FAILED(waited)) return waited;
      ring.lock();
      if (m_opensDone >= request) return m_openResult;
      ring.unlock();  // a signal left by an earlier open whose wait failed
    }
  } catch (...) {
    return eOutOfMemory;
  }
}

result_t FileChannelEx::Flush() noexcept {
  std::lock_guard<std::mutex> flush(m_flushLock);
  std::unique_lock<ChannelLock> ring(m_ringLock);
  m_flushRequested = true;
  const uint64_t request = ++m_flushRequests;
  SignalWriter();
  ring.unlock();
  for (;;) {
    const result_t waited = m_flushed.Wait();
    if (ZYN_FAILED(waited)) return waited;
    ring.lock();
    if (m_flushesDone >= request) return sOk;
    ring.unlock();  // a signal left by an earlier flush whose wait failed
  }
}

// ---------------------------------------------------------------------------
// Writer thread.

void FileChannelEx::WriterThread() noexcept {
  for (;;) {
    AddTimeline(kWriterWaiting, 0);
    (void)m_wake.Wait();
    if (!WriterRound()) break;
  }
}

bool FileChannelEx::WriterRound() noexcept {
  uint64_t flushRequest = 0;
  bool stop = false;
  try {
    uint64_t firstSignal = 0;
    {
      std::lock_guard<ChannelLock> ring(m_ringLock);
      firstSignal = std::exchange(m_firstSignal, 0);
    }
    if (firstSignal != 0) {
      const uint64_t now = Now();
      AddTimeline(kWriterWoken, now > firstSignal ? now - firstSignal : 0);
    }
    CopyTimelineIntoPendingWaits();

    AddTimeline(kWriterWorking, 0);
    std::unique_lock<ChannelLock> ring(m_ringLock);
    m_wakePending = false;
    if (std::exchange(m_flushRequested, false)) flushRequest = m_flushRequests;
    stop = m_stopRequested;
    if (m_reopenRequested) {
      AddTimeline(kWriterReopening, 0);
      Reopen();
    }

    for (;;) {
      const uint32_t read = m_read;
      const uint32_t write = m_write;
      if (read == write) break;
      const uint32_t length = write > read ? write - read : kRingSize - read;
      ring.unlock();
      AddTimeline(kWriterWriting, length);
      const result_t written = WriteMasked(m_ring + read, length);
      AddTimeline(kWriterWorking, 0);
      ring.lock();
      m_read = (read + length) & kRingMask;  // the span is dropped whatever the write gave
      m_lastWriteResult = written;
      (void)win::SetEvent(m_space.Get());
    }
    ring.unlock();

    if (flushRequest != 0) {
      AddTimeline(kWriterFlushing, 0);
      if (m_file.IsValid()) (void)win::FlushFileBuffers(m_file);
    }
    if (stop) {
      ring.lock();
      DrainAll();
      ring.unlock();
      CloseFile();
    }
  } catch (...) {
    // Nothing above throws; whatever happened, the round's waiters are told.
  }
  if (flushRequest != 0) {
    {
      std::lock_guard<ChannelLock> ring(m_ringLock);
      m_flushesDone = flushRequest;
    }
    (void)win::SetEvent(m_flushed.Get());
  }
  return !stop;
}

void FileChannelEx::AddTimeline(uint8_t state, uint64_t amount) noexcept {
  TraceWriterTimelineEntry& e = m_timeline.entries[m_timeline.index];
  e.state = state;
  e.amount = amount;
  e.time = Now();
  m_timeline.index = (m_timeline.index + 1) % kTraceTimelineEntries;
}

void FileChannelEx::CopyTimelineIntoPendingWaits() noexcept {
  std::lock_guard<std::mutex> lock(m_statisticsLock);
  for (TraceWaitRing* waits : {&m_statistics.spaceWaits, &m_statistics.lockWaits}) {
    if (waits->pending == 0) continue;
    waits->pending = 0;
    TraceWaitRecord& r = waits->records[waits->slot];
    std::copy(std::begin(m_timeline.entries), std::end(m_timeline.entries), std::begin(r.timeline));
    r.timelineCopied = 1;
  }
}

void FileChannelEx::Reopen() noexcept {
  const uint64_t request = m_openRequests;
  result_t r = sOk;
  try {
    if (m_file.IsValid()) {
      DrainAll();
      CloseFile();
    }
    const wstring_t path = m_path;
    vector_t<uint8_t> mask = m_mask;
    m_writerMask.swap(mask);
    m_maskPosition = 0;

    r = OpenFileForTrace(m_file, path.view(), kWriterOpenFlags, nullptr);
    int64_t end = 0;
    if (ZYN_SUCCEEDED(r) && !win::SetFilePointerEx(m_file, 0, &end, win::FILE_END)) r = LastErrorResult();
    if (ZYN_SUCCEEDED(r) && end > 0) {
      // A record torn by a writer that was killed (or failed) is dropped, so
      // that the banner starts on its own line. A masked file is read run by
      // run: each opening masked its bytes from its banner on.
      uint64_t whole = static_cast<uint64_t>(end);
      if (m_writerMask.empty()) {
        char last = 0;
        uint32_t read = 0;
        if (win::SetFilePointerEx(m_file, end - 1, nullptr, win::FILE_BEGIN) &&
            win::ReadFile(m_file, &last, 1, &read) && read == 1 && last != '\n' &&
            !FindLastLineEnd(m_file, static_cast<uint64_t>(end), whole)) {
          whole = static_cast<uint64_t>(end);
        }
      } else {
        bool found = false;
        const std::span<const uint8_t> mask(m_writerMask.data(), m_writerMask.size());
        if (!FindLastMaskedLineEnd(m_file, static_cast<uint64_t>(end), mask, kTraceFileBannerStart, found, whole)) {
          whole = static_cast<uint64_t>(end);
        }
      }
      if (whole != static_cast<uint64_t>(end) && ZYN_SUCCEEDED(SetTraceFileLength(m_file, whole))) {
        end = static_cast<int64_t>(whole);
      }
      if (!win::SetFilePointerEx(m_file, end, &end, win::FILE_BEGIN)) r = LastErrorResult();
    }
    m_fileOffset = m_lineEnd = static_cast<uint64_t>(end);
    m_lineEndMask = 0;
    m_skipToLineEnd = false;
    if (ZYN_SUCCEEDED(r)) {
      string_t banner = WriteTraceFileBanner(make_range(m_header.data(), m_header.size()));
      r = WriteMasked(reinterpret_cast<uint8_t*>(banner.data()), banner.size());
    }
  } catch (...) {
    r = ManageException();
  }
  if (ZYN_FAILED(r)) m_file = win::FileHandle();  // no file: queued lines fail to be written
  m_openResult = r;
  m_opensDone = request;
  m_reopenRequested = false;
  (void)win::SetEvent(m_opened.Get());
}

void FileChannelEx::DrainAll() noexcept {
  bool wrote = false;
  while (m_read != m_write) {
    const uint32_t read = m_read;
    const uint32_t length = m_write > read ? m_write - read : kRingSize - read;
    m_lastWriteResult = WriteMasked(m_ring + read, length);
    m_read = (read + length) & kRingMask;
    wrote = true;
  }
  if (wrote) (void)win::SetEvent(m_space.Get());
}

void FileChannelEx::CloseFile() noexcept {
  if (!m_file.IsValid()) return;
  try {
    string_t footer = WriteTraceFileFooter();
    (void)WriteMasked(reinterpret_cast<uint8_t*>(footer.data()), footer.size());
  } catch (...) {
    // No footer without a local time or memory; the file is closed all the same.
  }
  (void)win::CloseHandle(m_file);
  m_file = win::FileHandle();
}

result_t FileChannelEx::WriteMasked(uint8_t* bytes, size_t size) noexcept {
  if (m_skipToLineEnd) {
    // The head of this record was cut off the file: its rest goes too.
    size_t skip = 0;
    while (skip < size && bytes[skip] != '\n') ++skip;
    if (skip == size) return sOk;
    m_skipToLineEnd = false;
    bytes += skip + 1;
    size -= skip + 1;
    if (size == 0) return sOk;
  }
  // The last line end of the span, found before the bytes are masked.
  size_t lastLineEnd = size;
  for (size_t i = size; i-- > 0;) {
    if (bytes[i] == '\n') {
      lastLineEnd = i;
      break;
    }
  }
  const bool endsLine = lastLineEnd == size - 1;
  const size_t maskSize = m_writerMask.size();
  const size_t maskStart = m_maskPosition;
  if (maskSize != 0) {
    const uint8_t* mask = m_writerMask.data();
    size_t position = m_maskPosition;
    for (size_t i = 0; i < size; ++i) {
      bytes[i] ^= mask[position];
      if (++position == maskSize) position = 0;
    }
    m_maskPosition = position;
  }
  uint32_t written = 0;
  const bool ok = win::WriteFile(m_file, bytes, static_cast<uint32_t>(size), &written);
  if (ok && written == size) {
    m_fileOffset += size;
    if (lastLineEnd != size) {
      m_lineEnd = m_fileOffset - size + lastLineEnd + 1;
      m_lineEndMask = maskSize != 0 ? (maskStart + lastLineEnd + 1) % maskSize : 0;
    }
    return sOk;
  }
  const result_t r = ok ? eInvalidSize : LastErrorResult();
  // Records wholly written before the failure stay; the torn one goes.
  m_fileOffset += written;
  m_maskPosition = maskSize != 0 ? (maskStart + written) % maskSize : 0;
  if (written != 0) {
    for (size_t i = written; i-- > 0;) {
      const uint8_t plain = maskSize != 0 ? bytes[i] ^ m_writerMask[(maskStart + i) % maskSize] : bytes[i];
      if (plain == '\n') {
        m_lineEnd = m_fileOffset - written + i + 1;
        m_lineEndMask = maskSize != 0 ? (maskStart + i + 1) % maskSize : 0;
        break;
      }
    }
  }
  CutToLastLineEnd();
  // A record that goes on beyond this span comes with the next one.
  m_skipToLineEnd = !endsLine;
  return r;
}

void FileChannelEx::CutToLastLineEnd() noexcept {
  if (m_fileOffset != m_lineEnd && ZYN_SUCCEEDED(SetTraceFileLength(m_file, m_lineEnd))) {
    m_fileOffset = m_lineEnd;
    m_maskPosition = m_lineEndMask;
  }
  (void)win::SetFilePointerEx(m_file, static_cast<int64_t>(m_fileOffset), nullptr, win::FILE_BEGIN);
}

}  // namespace zyn
