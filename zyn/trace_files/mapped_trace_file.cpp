// zyn/trace_files/mapped_trace_file.cpp
//
// The mapped-window writer of trace files.
#include "zyn/trace_files/mapped_trace_file.h"

#include <utility>

#include "zyn/base/sync.h"
#include "zyn/trace_files/file_texts.h"
#include "zyn/trace_files/internal/trace_file_io.h"

namespace zyn {

MappedTraceFile::~MappedTraceFile() { (void)Close(); }

MappedTraceFile::MappedTraceFile(MappedTraceFile&& other) noexcept
    : m_file(std::move(other.m_file)),
      m_mapping(std::move(other.m_mapping)),
      m_view(std::exchange(other.m_view, nullptr)),
      m_viewOffset(std::exchange(other.m_viewOffset, 0)),
      m_cursor(std::exchange(other.m_cursor, nullptr)),
      m_end(std::exchange(other.m_end, nullptr)) {}

MappedTraceFile& MappedTraceFile::operator=(MappedTraceFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    m_file = std::move(other.m_file);
    m_mapping = std::move(other.m_mapping);
    m_view = std::exchange(other.m_view, nullptr);
    m_viewOffset = std::exchange(other.m_viewOffset, 0);
    m_cursor = std::exchange(other.m_cursor, nullptr);
    m_end = std::exchange(other.m_end, nullptr);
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
  m_end = m_view + kTraceWindowSize;
}

void MappedTraceFile::Unmap() noexcept {
  if (m_view != nullptr) (void)win::UnmapViewOfFile(m_view);
  m_view = m_cursor = m_end = nullptr;
  if (m_mapping.IsValid()) (void)win::CloseHandle(m_mapping);
}

result_t MappedTraceFile::WriteSlow(const range_t<const char>* ranges, size_t count) noexcept {
  // An open file always has its window mapped (MapEnd and MapAt keep it so).
  if (!m_file.IsValid() || m_view == nullptr) return eInvalidState;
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
  while (total > static_cast<size_t>(m_end - m_cursor)) {
    // The next window is mapped (and the file grown over it) before this one
    // is filled to its end: a writer killed in between leaves its file with a
    // zero tail behind the text, which the next writer recognises and cuts
    // after the last whole line, never a file that ends in a torn line.
    const uint64_t next = m_viewOffset + kTraceWindowSize;
    win::FileMapping mapping;
    char* view = nullptr;
    const result_t r = MapWindow(next, mapping, view);
    if (ZYN_FAILED(r)) {
      if (m_viewOffset == startWindow) {
        // Still in the window the write began in: take the partial line back.
        std::memset(start, 0, static_cast<size_t>(m_cursor - start));
        m_cursor = start;
      }
      return r;
    }
    const size_t room = static_cast<size_t>(m_end - m_cursor);
    copy(room);
    total -= room;
    Adopt(std::move(mapping), view, next);
  }
  copy(total);
  return sOk;
}

result_t MappedTraceFile::Flush() noexcept {
  if (m_view == nullptr) return eInvalidState;
  if (!win::FlushViewOfFile(m_view, kTraceWindowSize)) return LastErrorResult();
  return sOk;
}

result_t MappedTraceFile::Close() noexcept {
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
