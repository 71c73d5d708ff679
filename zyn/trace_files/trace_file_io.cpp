// zyn/trace_files/trace_file_io.cpp
//
// Folder and file helpers of the trace file channels.
#include "zyn/trace_files/internal/trace_file_io.h"

#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/file/directory.h"
#include "zyn/base/exception.h"
#include "zyn/base/sync.h"

namespace zyn {
namespace {

// Turns a folder name into an absolute path with forward slashes, creates the folders missing
// along it, joins file names to it and opens trace files with access and sharing taken from flag
// bits. For a file that already has content, two backward scans find where its last complete line
// ends, one for plain text and one for text XORed with a repeating mask, and another helper sets
// the file's length. The scans move the file pointer and leave it moved. Failures come back as
// result codes, or as false with the last error set; only the path builders can throw.
constexpr bool IsSeparator(char16_t c) noexcept { return c == u'/' || c == u'\\'; }

constexpr std::u16string_view kLongPathPrefix = u"\\\\?\\";

// The current directory, with the buffer protocol of GetCurrentDirectoryW: a
// buffer of 260 units, enlarged to what the call asks for and retried up to
// five times (the directory may change between the calls).
std::u16string CurrentDirectory() {
  // A result below the buffer size is the length without the terminating zero; a larger one is the
  // size needed with it, which is why the retry allocates exactly n units.
  std::u16string buffer(260, u'\0');
  for (int attempt = 0; attempt <= 5; ++attempt) {
    const uint32_t n = win::GetCurrentDirectoryW(static_cast<uint32_t>(buffer.size()), buffer.data());
    if (n == 0) throw ResultCodeException(__FILE__, __LINE__, LastErrorResult());
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.assign(n, u'\0');
  }
  throw ResultCodeException(__FILE__, __LINE__, eBufferTooSmall);
}

// The folder above `path` (an absolute folder in canonical form), or empty
// when `path` is the top.
std::u16string_view ParentOf(std::u16string_view path) noexcept {
  // For example "/a/b" gives "/a", "/a" gives "/", and "/" gives empty, which ends the walk in
  // CreateFolderTree.
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;  // a trailing separator of the top
  if (end == 0) return {};
  const size_t sep = path.find_last_of(u"/\\", end - 1);
  if (sep == std::u16string_view::npos) return {};
  if (sep == 0) return path.substr(0, 1);  // the root
  return path.substr(0, sep);
}

bool IsFolder(uint32_t attributes) noexcept {
  // INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit alone would also pass for a
  // path that does not exist.
  return attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

wstring_t MakeAbsoluteFolderPath(std::u16string_view folder) {
  // The prefix must go before the split below, whose separators include the backslash; otherwise
  // its "?" would become a folder part.
  if (folder.substr(0, kLongPathPrefix.size()) == kLongPathPrefix) folder.remove_prefix(kLongPathPrefix.size());

  std::u16string full;
  if (folder.empty() || !IsSeparator(folder.front())) {
    full = CurrentDirectory();
    full.push_back(u'/');
  }
  full.append(folder);

  // The parts are views into `full`, which must not change until the result is built. With current
  // directory "/a/b", the folder "../c" becomes "/a/b/../c" and ends as "/a/c".
  std::vector<std::u16string_view> parts;
  const std::u16string_view all(full);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t next = pos;
    while (next < all.size() && !IsSeparator(all[next])) ++next;
    const std::u16string_view part = all.substr(pos, next - pos);
    if (part == u"..") {
      // A ".." at the top is dropped, so the path cannot climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }

  wstring_t result;
  if (parts.empty()) {
    result.push_back(u'/');
    return result;
  }
  for (const std::u16string_view part : parts) {
    result.push_back(u'/');
    result.append(part.data(), part.size());
  }
  return result;
}

result_t CreateFolderTree(std::u16string_view path) {
  // Walk up to the deepest part that exists, remembering what is missing.
  std::vector<std::u16string_view> missing;
  std::u16string_view existing = path;
  uint32_t attributes = 0;
  for (;;) {
    // Reached for an empty `path`, or when not even the topmost part exists.
    if (existing.empty()) return ePathNotFound;
    attributes = win::GetFileAttributesW(existing);
    if (attributes != win::INVALID_FILE_ATTRIBUTES) break;
    const result_t r = LastErrorResult();
    // Only "not found" errors justify going up a level; any other, such as denied access, is
    // returned at once.
    if (r != eFileNotFound && r != ePathNotFound) return r;
    missing.push_back(existing);
    existing = ParentOf(existing);
  }
  if ((attributes & win::FILE_ATTRIBUTE_DIRECTORY) == 0) return eInvalidPathName;

  // `missing` holds the deepest folder first, so it is walked in reverse to create each parent
  // before its child: with only "/a" present, "/a/b/c" creates "/a/b", then "/a/b/c".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (win::CreateDirectoryW(*it, nullptr)) continue;
    // Saved at once because the attribute query below may overwrite the last error.
    const uint32_t error = win::GetLastError();
    // Someone else made the same folder meanwhile: that is what we wanted.
    if (error == win::ERROR_ALREADY_EXISTS && IsFolder(win::GetFileAttributesW(*it))) continue;
    const result_t r = Win32ErrorToResult(error);
    // A failed creation must not be reported as success, even if its error code maps to a
    // non-failure result.
    return ZYN_FAILED(r) ? r : ePlatformError;
  }
  return sOk;
}

wstring_t JoinTracePath(std::u16string_view folder, std::u16string_view name) {
  wstring_t path(static_cast<IAllocator*>(nullptr), folder.size() + 1 + name.size());
  path.append(folder.data(), folder.size());
  // The root "/" already ends in a separator, and an empty folder yields the bare name.
  if (!folder.empty() && !IsSeparator(folder.back())) path.push_back(u'/');
  path.append(name.data(), name.size());
  return path;
}

result_t SetTraceFileLength(const win::FileHandle& file, uint64_t length) noexcept {
  win::FileEndOfFileInfo info;
  info.endOfFile = static_cast<int64_t>(length);
  if (!win::SetFileInformationByHandle(file, info)) return LastErrorResult();
  return sOk;
}

// `end` becomes the offset just past the last '\n', or 0 when there is none: "ab\ncd" gives 3.
// Blocks are read from the back, so 5000 bytes are read as 4096 at offset 904, then 904 at 0.
bool FindLastLineEnd(const win::FileHandle& file, uint64_t size, uint64_t& end) noexcept {
  char buffer[4096];
  uint64_t position = size;
  while (position > 0) {
    const uint64_t n = position < sizeof buffer ? position : sizeof buffer;
    position -= n;
    if (!win::SetFilePointerEx(file, static_cast<int64_t>(position), nullptr, win::FILE_BEGIN)) return false;
    uint32_t read = 0;
    if (!win::ReadFile(file, buffer, static_cast<uint32_t>(n), &read)) return false;
    // A short read is still a success for ReadFile, so the error for the caller is set by hand.
    if (read != n) {
      win::SetLastError(win::ERROR_HANDLE_EOF);
      return false;
    }
    for (uint64_t i = n; i-- > 0;) {
      if (buffer[i] == '\n') {
        end = position + i + 1;
        return true;
      }
    }
  }
  end = 0;
  return true;
}

namespace {

// Reads `n` bytes at `position` into `buffer`.
bool ReadAt(const win::FileHandle& file, uint64_t position, uint8_t* buffer, uint32_t n) noexcept {
  if (!win::SetFilePointerEx(file, static_cast<int64_t>(position), nullptr, win::FILE_BEGIN)) return false;
  uint32_t read = 0;
  if (!win::ReadFile(file, buffer, n, &read)) return false;
  if (read != n) {
    win::SetLastError(win::ERROR_HANDLE_EOF);
    return false;
  }
  return true;
}

}  // namespace

// The mask restarts at each run, so the last run must be located first, by its known opening text
// `runStart`. Without a run the call still returns true, with `found` false and `end` equal to
// `size`.
bool FindLastMaskedLineEnd(const win::FileHandle& file, uint64_t size, std::span<const uint8_t> mask,
                           std::string_view runStart, bool& found, uint64_t& end) noexcept {
  found = false;
  end = size;
  const size_t n = mask.size();
  const size_t k = runStart.size();
  // Also keeps `size - k + 1` from wrapping and the modulo from dividing by zero.
  if (n == 0 || k == 0 || size < k) return true;
  // The last run's start: blocks read backwards, each with the k - 1 bytes
  // after it, so that a start across two blocks is seen.
  constexpr uint64_t kBlock = 64 * 1024;
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(kBlock + k);
  } catch (...) {
    win::SetLastError(win::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  uint64_t run = 0;
  uint64_t limit = size - k + 1;  // starts below this are still to look at
  while (!found && limit > 0) {
    const uint64_t first = limit > kBlock ? limit - kBlock : 0;
    // With size 100000 and k = 3, limit is 99998 and first 34462, so 65538 bytes are read, exactly
    // up to the end of the file.
    const uint64_t count = limit - first + k - 1;
    if (!ReadAt(file, first, buffer.data(), static_cast<uint32_t>(count))) return false;
    // Goes from the highest start down, so the first match is the last run.
    for (uint64_t at = limit; at-- > first;) {
      const uint8_t* p = buffer.data() + (at - first);
      size_t i = 0;
      while (i < k && static_cast<char>(p[i] ^ mask[i % n]) == runStart[i]) ++i;
      if (i == k) {
        found = true;
        run = at;
        break;
      }
    }
    limit = first;
  }
  if (!found) return true;
  // Its last line end, each byte unmasked by its place in the run.
  uint64_t position = size;
  // Stops at the run's start, because bytes before it do not follow this run's mask position.
  while (position > run) {
    const uint64_t count = position - run < kBlock ? position - run : kBlock;
    position -= count;
    if (!ReadAt(file, position, buffer.data(), static_cast<uint32_t>(count))) return false;
    for (uint64_t i = count; i-- > 0;) {
      // The mask index counts from the run, not from the file: with a 4-byte mask and a run at
      // 100, the byte at 110 uses mask[2].
      if ((buffer[i] ^ mask[(position + i - run) % n]) == '\n') {
        end = position + i + 1;
        return true;
      }
    }
  }
  // A run without a complete line counts as nothing, so the end is where it starts.
  end = run;
  return true;
}

result_t OpenFileForTrace(win::FileHandle& holder, std::u16string_view path, uint32_t flags,
                          const win::SecurityAttributes* security) noexcept {
  uint32_t access = 0;
  if ((flags & kTraceFileRead) != 0) access |= win::GENERIC_READ;
  if ((flags & kTraceFileWrite) != 0) access |= win::GENERIC_WRITE;
  if ((flags & kTraceFileExecute) != 0) access |= win::GENERIC_EXECUTE;
  uint32_t share = 0;
  if ((flags & kTraceFileShareRead) != 0) share |= win::FILE_SHARE_READ;
  if ((flags & kTraceFileShareWrite) != 0) share |= win::FILE_SHARE_WRITE;
  if ((flags & kTraceFileShareDelete) != 0) share |= win::FILE_SHARE_DELETE;

  // Closing first matters when `holder` has the same file open: its share mode could make the new
  // open fail. After a failure the old handle is gone too.
  holder = win::FileHandle();  // closes the old handle
  // OPEN_ALWAYS creates a missing file and keeps the content of an existing one.
  holder = win::CreateFileW(path, access, share, security, win::OPEN_ALWAYS, 0);
  if (!holder.IsValid()) return LastErrorResult();
  return sOk;
}

}  // namespace zyn
