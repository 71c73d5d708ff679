// zyn/trace_files/mapped_trace_file.cpp
//
// The mapped-window writer of trace files.
#include "zyn/trace_files/mapped_trace_file.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "platform/win/file/fault.h"
#include "zyn/base/sync.h"
#include "zyn/trace_files/file_texts.h"
#include "zyn/trace_files/internal/trace_file_io.h"

namespace zyn {

// zyn::WindowAhead
//
// The helper thread of one MappedTraceFile: maps one window of the file (a
// mapping of the file up to the window's end and a writable view of it,
// faulted in) when asked, and keeps the result until the writer takes it or
// gives it up. The thread starts on the first request and ends with the
// object.
class WindowAhead {
 public:
  WindowAhead() = default;
  ~WindowAhead() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
    Discard();
  }
  WindowAhead(const WindowAhead&) = delete;
  WindowAhead& operator=(const WindowAhead&) = delete;

  // Asks for the window at `offset` of `file` (which stays valid until the
  // step is taken or cancelled). False when the thread cannot be started.
  bool Start(const win::FileHandle* file, uint64_t offset) noexcept {
    try {
      if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    } catch (...) {
      return false;
    }
    Cancel();  // one step at a time
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_file = file;
      m_offset = offset;
      m_state = State::kRequested;
    }
    m_changed.notify_all();
    return true;
  }

  // True when a step for the window at `offset` was asked for and not yet
  // taken.
  bool AskedFor(uint64_t offset) noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state != State::kIdle && m_offset == offset;
  }

  // Waits for the step; false when it made no calls, or when faults were
  // armed since (what it made is given up: the caller maps in order).
  // Otherwise true with the step's result in `r` and the window on success.
  bool Take(result_t& r, win::FileMapping& mapping, char*& view) noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_state == State::kDone; });
    m_state = State::kIdle;
    if (!m_made || win::FileFaultsInUse()) {
      Discard();
      return false;
    }
    r = m_result;
    if (ZYN_SUCCEEDED(m_result)) {
      mapping = std::move(m_mapping);
      view = std::exchange(m_view, nullptr);
    }
    return true;
  }

  // Waits for a step asked for and releases what it prepared.
  void Cancel() noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_state == State::kIdle) return;
    m_changed.wait(lock, [this] { return m_state == State::kDone; });
    m_state = State::kIdle;
    Discard();
  }

 private:
  enum class State { kIdle, kRequested, kRunning, kDone };

  void Run() noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [this] { return m_stop || m_state == State::kRequested; });
      if (m_stop) return;
      m_state = State::kRunning;
      const win::FileHandle* const file = m_file;
      const uint64_t offset = m_offset;
      lock.unlock();
      result_t r = sOk;
      bool made = false;
      void* view = nullptr;
      win::FileMapping mapping;
      {
        const win::AheadOfTimeScope scope;
        if (scope.ok()) {
          made = true;
          mapping = win::CreateFileMappingW(*file, win::PAGE_READWRITE, offset + MappedTraceFile::kTraceWindowSize);
          if (!mapping.IsValid()) {
            r = LastErrorResult();
          } else {
            view = win::MapViewOfFile(mapping, win::FILE_MAP_WRITE, offset, MappedTraceFile::kTraceWindowSize);
            if (view == nullptr) {
              r = LastErrorResult();
              (void)win::CloseHandle(mapping);
            }
          }
        }
      }
      lock.lock();
      m_made = made;
      m_result = r;
      m_mapping = std::move(mapping);
      m_view = static_cast<char*>(view);
      m_state = State::kDone;
      m_changed.notify_all();
    }
  }

  // Releases a prepared window (under the mutex or once the thread is gone).
  void Discard() noexcept {
    if (m_view != nullptr) (void)win::UnmapViewOfFile(std::exchange(m_view, nullptr));
    if (m_mapping.IsValid()) (void)win::CloseHandle(m_mapping);
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  // Guarded by m_mutex.
  State m_state = State::kIdle;
  bool m_stop = false;
  const win::FileHandle* m_file = nullptr;
  uint64_t m_offset = 0;
  bool m_made = false;  // the step made its calls
  result_t m_result = sOk;
  win::FileMapping m_mapping;
  char* m_view = nullptr;
  std::thread m_thread;  // set by the writer before its first request
};

MappedTraceFile::MappedTraceFile() noexcept = default;

MappedTraceFile::~MappedTraceFile() { (void)Close(); }

// A new object holds no file, so the assignment's Close has nothing to do.
MappedTraceFile::MappedTraceFile(MappedTraceFile&& other) noexcept { *this = std::move(other); }

MappedTraceFile& MappedTraceFile::operator=(MappedTraceFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    other.CancelAhead();  // no step may use the handle that moves
    m_file = std::move(other.m_file);
    m_mapping = std::move(other.m_mapping);
    m_view = std::exchange(other.m_view, nullptr);
    m_viewOffset = std::exchange(other.m_viewOffset, 0);
    m_cursor = std::exchange(other.m_cursor, nullptr);
    m_end = std::exchange(other.m_end, nullptr);
    m_windowEnd = std::exchange(other.m_windowEnd, nullptr);
    m_ahead = std::move(other.m_ahead);
  }
  return *this;
}

result_t MappedTraceFile::MapEnd(win::FileHandle file) noexcept {
  (void)Close();
  m_file = std::move(file);
  int64_t size = 0;
  if (!win::GetFileSizeEx(m_file, &size)) {
    const result_t r = LastErrorResult();
    m_file = win::FileHandle();
    return r;
  }
  const uint64_t end = static_cast<uint64_t>(size);
  const uint64_t offset = end - end % kTraceWindowSize;
  const result_t r = MapAt(offset);
  if (ZYN_FAILED(r)) {
    m_file = win::FileHandle();
    return r;
  }
  m_cursor = m_view + (end - offset);
  ArmAhead();
  return sOk;
}

result_t MappedTraceFile::MapEndOfText(win::FileHandle file) noexcept {
  int64_t size = 0;
  if (!win::GetFileSizeEx(file, &size)) return LastErrorResult();
  const auto length = static_cast<uint64_t>(size);
  if (length != 0) {
    char last = 0;
    uint32_t read = 0;
    if (!win::SetFilePointerEx(file, size - 1, nullptr, win::FILE_BEGIN) || !win::ReadFile(file, &last, 1, &read) ||
        read != 1) {
      return LastErrorResult();
    }
    if (last == 0) {
      uint64_t end = 0;
      if (!FindLastLineEnd(file, length, end)) return LastErrorResult();
      if (const result_t r = SetTraceFileLength(file, end); ZYN_FAILED(r)) return r;
    }
  }
  return MapEnd(std::move(file));
}

result_t MappedTraceFile::MapAt(uint64_t offset) noexcept {
  win::FileMapping mapping;
  char* view = nullptr;
  if (const result_t r = MapWindow(offset, mapping, view); ZYN_FAILED(r)) return r;
  Adopt(std::move(mapping), view, offset);
  return sOk;
}

result_t MappedTraceFile::MapWindow(uint64_t offset, win::FileMapping& mapping, char*& view) noexcept {
  mapping = win::CreateFileMappingW(m_file, win::PAGE_READWRITE, offset + kTraceWindowSize);
  if (!mapping.IsValid()) return LastErrorResult();
  view = static_cast<char*>(win::MapViewOfFile(mapping, win::FILE_MAP_WRITE, offset, kTraceWindowSize));
  if (view == nullptr) return LastErrorResult();
  return sOk;
}

void MappedTraceFile::Adopt(win::FileMapping&& mapping, char* view, uint64_t offset) noexcept {
  Unmap();
  m_mapping = std::move(mapping);
  m_view = view;
  m_viewOffset = offset;
  m_cursor = m_view;
  m_end = m_windowEnd = m_view + kTraceWindowSize;
}

result_t MappedTraceFile::MapNext(win::FileMapping& mapping, char*& view) noexcept {
  const uint64_t offset = m_viewOffset + kTraceWindowSize;
  if (m_ahead != nullptr && m_ahead->AskedFor(offset)) {
    result_t r = sOk;
    if (m_ahead->Take(r, mapping, view)) return r;
  }
  return MapWindow(offset, mapping, view);
}

void MappedTraceFile::ArmAhead() noexcept {
  m_end = m_windowEnd;
  if (win::FileFaultsInUse()) return;
  char* const trigger = m_view + kTraceWindowSize / 8;
  if (m_cursor < trigger) {
    m_end = trigger;
  } else {
    StartAhead();
  }
}

void MappedTraceFile::StartAhead() noexcept {
  m_end = m_windowEnd;
  if (win::FileFaultsInUse()) return;
  if (m_ahead == nullptr) {
    m_ahead.reset(new (std::nothrow) WindowAhead());
    if (m_ahead == nullptr) return;  // the writer maps the next window itself
  }
  (void)m_ahead->Start(&m_file, m_viewOffset + kTraceWindowSize);
}

void MappedTraceFile::CancelAhead() noexcept {
  if (m_ahead != nullptr) m_ahead->Cancel();
}

void MappedTraceFile::Unmap() noexcept {
  if (m_view != nullptr) (void)win::UnmapViewOfFile(m_view);
  m_view = m_cursor = m_end = m_windowEnd = nullptr;
  if (m_mapping.IsValid()) (void)win::CloseHandle(m_mapping);
}

result_t MappedTraceFile::WriteSlow(const range_t<const char>* ranges, size_t count) noexcept {
  // An open file always has its window mapped (MapEnd and MapAt keep it so).
  if (!m_file.IsValid() || m_view == nullptr) return eInvalidState;
  if (m_end != m_windowEnd) StartAhead();  // the cursor reached the trigger
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += ranges[i].size();
  char* const start = m_cursor;
  const uint64_t startWindow = m_viewOffset;
  size_t index = 0;
  const char* from = count != 0 ? ranges[0].data() : nullptr;
  size_t left = count != 0 ? ranges[0].size() : 0;
  // Copies the next `n` bytes of the ranges to the cursor.
  const auto copy = [&](size_t n) noexcept {
    while (n != 0) {
      while (left == 0) {
        ++index;
        from = ranges[index].data();
        left = ranges[index].size();
      }
      const size_t piece = n < left ? n : left;
      std::memcpy(m_cursor, from, piece);
      m_cursor += piece;
      from += piece;
      left -= piece;
      n -= piece;
    }
  };
  // Against the window's own end: a window taken on the way has its trigger
  // set, which is checked once the write is done.
  while (total > static_cast<size_t>(m_windowEnd - m_cursor)) {
    // The next window is mapped (and the file grown over it) before this one
    // is filled to its end: a writer killed in between leaves its file with a
    // zero tail behind the text, which the next writer recognises and cuts
    // after the last whole line, never a file that ends in a torn line.
    win::FileMapping mapping;
    char* view = nullptr;
    const result_t r = MapNext(mapping, view);
    if (ZYN_FAILED(r)) {
      if (m_viewOffset == startWindow) {
        // Still in the window the write began in: take the partial line back.
        std::memset(start, 0, static_cast<size_t>(m_cursor - start));
        m_cursor = start;
      }
      return r;
    }
    const size_t room = static_cast<size_t>(m_windowEnd - m_cursor);
    copy(room);
    total -= room;
    Adopt(std::move(mapping), view, m_viewOffset + kTraceWindowSize);
    ArmAhead();
  }
  copy(total);
  if (m_end != m_windowEnd && m_cursor >= m_end) StartAhead();
  return sOk;
}

result_t MappedTraceFile::Flush() noexcept {
  if (m_view == nullptr) return eInvalidState;
  if (!win::FlushViewOfFile(m_view, kTraceWindowSize)) return LastErrorResult();
  return sOk;
}

result_t MappedTraceFile::Close() noexcept {
  // A step still running would grow the file again after the cut below, and
  // a prepared window's mapping would keep the cut from happening.
  CancelAhead();
  if (!m_file.IsValid()) return sOk;
  const bool mapped = m_view != nullptr;
  const uint64_t length = Offset();
  Unmap();
  result_t r = sOk;
  if (mapped) r = SetTraceFileLength(m_file, length);
  if (!win::CloseHandle(m_file) && ZYN_SUCCEEDED(r)) r = LastErrorResult();
  m_file = win::FileHandle();
  m_viewOffset = 0;
  return r;
}

result_t WriteTraceFileBanner(MappedTraceFile& file, range_t<const char8_t> header) noexcept {
  string_t banner;
  try {
    banner = WriteTraceFileBanner(header);
  } catch (...) {
    return eOutOfMemory;
  }
  return file.Write(make_range(reinterpret_cast<const char*>(banner.data()), banner.size()));
}

result_t WriteTraceFileFooter(MappedTraceFile& file) noexcept {
  string_t footer;
  try {
    footer = WriteTraceFileFooter();
  } catch (...) {
    return eOutOfMemory;
  }
  return file.Write(make_range(reinterpret_cast<const char*>(footer.data()), footer.size()));
}

}  // namespace zyn
