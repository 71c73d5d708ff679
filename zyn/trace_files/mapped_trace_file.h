// zyn/trace_files/mapped_trace_file.h
//
// Defines `zyn::MappedTraceFile`, the writer that appends trace text to a file
// through a memory-mapped window of 1 MiB, so that a record costs a copy and no
// system call; and the writers of the trace-file banner and footer into it
// (`zyn::WriteTraceFileBanner`, `zyn::WriteTraceFileFooter`). The rotating file
// channel and the mapped-file channel write their files with it.
//
//   zyn::MappedTraceFile file;
//   if (ZYN_FAILED(r = file.MapEnd(std::move(handle)))) return r;
//   r = file.WriteRanges(record.prefix, record.message, zyn::kTraceLineEnd);
//   r = file.Close();   // cut to the bytes written
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/win/file/file.h"
#include "platform/win/file/mapping.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn {

// The line end written after every record.
inline constexpr char kTraceLineEndText[] = "\r\n";
inline constexpr range_t<const char> kTraceLineEnd{kTraceLineEndText, kTraceLineEndText + 2};

// zyn::MappedTraceFile
//
// {file, mapping, view, window offset, write cursor, window end}. The window
// is kTraceWindowSize bytes at a file offset that is a multiple of it; the
// mapping covers the file up to the window's end, so while the file is open it
// is as long as the end of its current window, with zero bytes behind the
// cursor, until Close cuts it to the cursor.
//
// Once the cursor passes the first eighth of a window, the next window is
// mapped and its pages faulted in on a helper thread of the file, so that the
// write that reaches the window's end finds it ready (the step's failure is
// then that write's result, as if it had mapped the window itself).
// Meanwhile the file is as long as the end of that next window. Close,
// MapEnd and moves wait for the step and give up what it prepared first. In
// a process that has armed file faults (win::FileFaultsInUse) every window is
// mapped by the writing thread at the switch, so that the faults meet the
// calls in order.
//
// Not synchronised: its owner serialises all calls. Move-only. Destroying an
// open file closes it as Close does.
class WindowAhead;

class MappedTraceFile {
 public:
  // The size and alignment of the mapped window.
  static constexpr uint64_t kTraceWindowSize = 0x100000;

  MappedTraceFile() noexcept;
  ~MappedTraceFile();
  MappedTraceFile(MappedTraceFile&& other) noexcept;
  MappedTraceFile& operator=(MappedTraceFile&& other) noexcept;
  MappedTraceFile(const MappedTraceFile&) = delete;
  MappedTraceFile& operator=(const MappedTraceFile&) = delete;

  // zyn::MappedTraceFile::MapEnd()
  //
  // Takes over `file` (open for reading and writing; a file held before is
  // closed first) and maps the window holding its end: window offset = size
  // rounded down to a multiple of kTraceWindowSize, cursor at the old end.
  // On failure the converted Windows error is the result and the file is
  // given up again (closed, not cut); IsOpen() is then false.
  [[nodiscard]] result_t MapEnd(win::FileHandle file) noexcept;

  // zyn::MappedTraceFile::MapEndOfText()
  //
  // MapEnd for a file to be continued. A file whose writer was killed is as
  // long as its last mapped window, with zero bytes behind the text and
  // perhaps a torn last line: such a file (one that ends in a zero byte) is
  // first cut after the last line end ('\n') before its zero tail (to 0
  // when there is none), so that writing continues after the last whole
  // line. A file that ends in text is continued at its end. Failures as
  // MapEnd's; a file that cannot be read or cut is given up likewise.
  [[nodiscard]] result_t MapEndOfText(win::FileHandle file) noexcept;

  // zyn::MappedTraceFile::Write()
  //
  // Appends `bytes` at the cursor, mapping the following windows as each one
  // fills. A window that cannot be mapped is the result (ERROR_DISK_FULL
  // gives eOutOfSpace); the write is then undone when it began in the window
  // still mapped (its bytes are zeroed again), so the file holds no partial
  // line; only a write longer than a window can leave its first part behind.
  // The file stays open either way. eInvalidState when no file is open.
  [[nodiscard]] result_t Write(range_t<const char> bytes) noexcept {
    if (bytes.size() <= static_cast<size_t>(m_end - m_cursor)) {
      if (!bytes.empty()) std::memcpy(m_cursor, bytes.data(), bytes.size());
      m_cursor += bytes.size();
      return sOk;
    }
    const range_t<const char> ranges[] = {bytes};
    return WriteSlow(ranges, 1);
  }

  // zyn::MappedTraceFile::WriteRanges()
  //
  // Appends the three ranges in order as one write (undone as one on failure).
  [[nodiscard]] result_t WriteRanges(range_t<const char> a, range_t<const char> b, range_t<const char> c) noexcept {
    if (a.size() + b.size() + c.size() <= static_cast<size_t>(m_end - m_cursor)) {
      if (!a.empty()) std::memcpy(m_cursor, a.data(), a.size());
      m_cursor += a.size();
      if (!b.empty()) std::memcpy(m_cursor, b.data(), b.size());
      m_cursor += b.size();
      if (!c.empty()) std::memcpy(m_cursor, c.data(), c.size());
      m_cursor += c.size();
      return sOk;
    }
    const range_t<const char> ranges[] = {a, b, c};
    return WriteSlow(ranges, 3);
  }

  // zyn::MappedTraceFile::Flush()
  //
  // Writes the current window's dirty pages to the file and waits for them
  // (FlushViewOfFile of the whole window). eInvalidState when nothing is
  // mapped; a failure as its converted Windows error.
  [[nodiscard]] result_t Flush() noexcept;

  // zyn::MappedTraceFile::Close()
  //
  // Unmaps the window, releases the mapping, cuts the file to the cursor
  // (window offset + bytes in the window) and closes it. The first failure is
  // the result, but every step is done. 0 when no file was open.
  [[nodiscard]] result_t Close() noexcept;

  // True while a file is held.
  bool IsOpen() const noexcept { return m_file.IsValid(); }
  // The file offset of the cursor: the bytes the file holds when closed now.
  uint64_t Offset() const noexcept {
    return m_view == nullptr ? m_viewOffset : m_viewOffset + static_cast<uint64_t>(m_cursor - m_view);
  }
  // The file, borrowed.
  const win::FileHandle& File() const noexcept { return m_file; }

 private:
  // Writes the ranges when they do not fit before m_end.
  [[nodiscard]] result_t WriteSlow(const range_t<const char>* ranges, size_t count) noexcept;
  // Maps the window at `offset`; on success releases the previous mapping and
  // view, on failure keeps them.
  [[nodiscard]] result_t MapAt(uint64_t offset) noexcept;
  // Maps the window at `offset` (the mapping up to its end and a writable
  // view) without touching the current one.
  [[nodiscard]] result_t MapWindow(uint64_t offset, win::FileMapping& mapping, char*& view) noexcept;
  // Makes `view` of `mapping` the window at `offset`, cursor at its start;
  // releases the previous window.
  void Adopt(win::FileMapping&& mapping, char* view, uint64_t offset) noexcept;
  // MapWindow for the window after the current one: takes it from the helper
  // when the helper prepared it (or its failure), else maps it here.
  [[nodiscard]] result_t MapNext(win::FileMapping& mapping, char*& view) noexcept;
  // Sets the soft end for the current cursor: the first eighth of the window
  // when the helper may prepare the next one and the cursor is before it;
  // when the cursor is past it, the helper starts now.
  void ArmAhead() noexcept;
  void StartAhead() noexcept;
  // Waits for the helper's step and releases what it prepared.
  void CancelAhead() noexcept;
  void Unmap() noexcept;

  win::FileHandle m_file;
  win::FileMapping m_mapping;
  char* m_view = nullptr;
  uint64_t m_viewOffset = 0;             // file offset of the window
  char* m_cursor = nullptr;              // next byte to write, inside [m_view, m_windowEnd]
  char* m_end = nullptr;                 // where the inline writes stop: the window's end or the trigger
  char* m_windowEnd = nullptr;           // end of the window
  std::unique_ptr<WindowAhead> m_ahead;  // made on first use
};

// zyn::WriteTraceFileBanner() (mapped file)
//
// Writes the trace-file banner with `header` as its extra line (empty: none)
// at the file's cursor. 0; the write's failure; eOutOfMemory when the text
// cannot be built (also when the time cannot be converted).
[[nodiscard]] result_t WriteTraceFileBanner(MappedTraceFile& file, range_t<const char8_t> header) noexcept;

// zyn::WriteTraceFileFooter() (mapped file)
//
// Writes the trace-file footer at the file's cursor. Results as above.
[[nodiscard]] result_t WriteTraceFileFooter(MappedTraceFile& file) noexcept;

}  // namespace zyn
