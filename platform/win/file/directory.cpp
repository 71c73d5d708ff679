/*
 * Carries out the Windows calls that delete, move, create, list and describe files and folders
 * with POSIX calls. A path argument is first made native by ToNativePath, most calls then query
 * what is there, and a failure leaves its reason in the last error. Deleting and moving also ask
 * the shared FileTable whether open handles allow it, and keep its lock until the name is changed
 * on disk. A listing is a snapshot: FindFirstFileW reads and sorts all matches into the handle,
 * FindNextFileW walks them, and FindClose empties it.
 */
#include "platform/win/file/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/win/file/fault.h"
#include "platform/win/file/internal/file_state.h"
#include "platform/win/file/text.h"

namespace win {
namespace {

using detail::FileTable;
using detail::PathInfo;

// For callers to whom a missing path is a failure: the last error is set here, so they can return
// at once. MoveFileExW looks up its target without this, since a target that does not exist is
// normal there.
bool Query(const std::string& native, PathInfo* info) {
  if (!detail::QueryPathInfo(AT_FDCWD, native.c_str(), info)) return detail::FailFromErrno(errno, native);
  return true;
}

// The folder part of `native` ("." when there is none, "/" at the root).
std::string ParentOf(const std::string& native) {
  const size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Steps back over a run of slashes: in "a//b" the last slash is at 2, `end` moves to 1 and the
  // result is "a". For "/b" `end` is 0, which stands for the root.
  size_t end = slash;
  while (end > 0 && native[end - 1] == '/') --end;
  return end == 0 ? "/" : native.substr(0, end);
}

// fsync of a folder, so that a rename in it is on the disk.
bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Units outside a to z, surrogates included, pass unchanged, so accented letters match only in the
// same case.
char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// '*' any run, '?' exactly one unit; ASCII letters compare without case.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  // Needs no recursion: only the latest '*' is remembered, with the place in the name where its
  // run ends. On a mismatch that run grows by one unit and matching restarts behind the star. For
  // "*ab" and "aab" the empty run fails at the second 'a', then the run "a" leaves "ab", which
  // fits.
  size_t p = 0, n = 0;
  size_t starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, because a name on disk may itself contain '*', which
    // must not use up the pattern's star as an ordinary character.
    if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == u'?' || FoldAscii(pattern[p]) == FoldAscii(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // The name is used up, so only stars, which may match nothing, can be left over: "a*" accepts
  // "a", "a?" does not.
  return p == pattern.size();
}

// Copies `text` into the caller's buffer with the GetTempPathW protocol.
uint32_t CopyOut(const std::u16string& text, uint32_t bufferLength, char16_t* buffer) {
  // The two results count differently: the size needed includes the NUL, the length copied does
  // not. "/tmp/" with room for 5 returns 6 and leaves the buffer alone; with room for 6 it returns
  // 5. A result below `bufferLength` therefore means success.
  const size_t needed = text.size() + 1;
  if (needed > UINT32_MAX) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  if (buffer == nullptr || bufferLength < needed) return static_cast<uint32_t>(needed);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return static_cast<uint32_t>(text.size());
}

// Closes the folder stream on each of the early returns in FindFirstFileW.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool DeleteFileW(std::u16string_view path) {
  if (detail::TakeFileFault(FileFault::kDelete)) return false;
  std::string native;
  if (!ToNativePath(path, &native)) return false;
  PathInfo info;
  if (!Query(native, &info)) return false;
  // unlink asks for rights on the folder, not on the file, so it would remove a read-only file;
  // the attribute has to be checked here. A link to a folder counts as a folder and is left to
  // RemoveDirectoryW.
  if (info.isDirectory || info.linkToDirectory || (info.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  FileTable& table = FileTable::Get();
  {
    // Held over both the check and the unlink, so the table cannot change between its answer and
    // the removal.
    std::lock_guard<std::mutex> lock(table.mu());
    if (!table.DeleteAllowedLocked(info.key)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
    if (::unlink(native.c_str()) != 0) return detail::FailFromErrno(errno, native);
  }
  // Removing a link leaves the file behind it in place, so the table forgets a file only when the
  // path was not a link.
  if (!info.isLink) table.ForgetFile(info.key);
  return true;
}

// Without MOVEFILE_REPLACE_EXISTING the test for an existing target is left to the system call
// that makes the new name, so a target that appears at the last moment is not overwritten either.
bool MoveFileExW(std::u16string_view existing, std::u16string_view newName, uint32_t flags) {
  if (detail::TakeFileFault(FileFault::kMove)) return false;
  std::string from, to;
  if (!ToNativePath(existing, &from) || !ToNativePath(newName, &to)) return false;
  PathInfo source;
  if (!Query(from, &source)) return false;
  const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  // Set only when replacing and something is there; empty means there is no second file to check
  // or forget.
  std::optional<PathInfo> target;
  if (replace) {
    PathInfo t;
    // A failed query is no error here: usually the target does not exist yet, and otherwise the
    // rename reports the reason.
    if (detail::QueryPathInfo(AT_FDCWD, to.c_str(), &t)) {
      if (t.isDirectory) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
      target = t;
    }
  }

  FileTable& table = FileTable::Get();
  {
    std::lock_guard<std::mutex> lock(table.mu());
    // Both ends must be free: the source loses its name, and the replaced target loses its place.
    if (!table.DeleteAllowedLocked(source.key) || (target && !table.DeleteAllowedLocked(target->key))) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
    if (replace) {
      if (::rename(from.c_str(), to.c_str()) != 0) {
        // EISDIR means that a folder turned up at the target after the query above; it is reported
        // as a refused access, like the folder found there.
        return detail::FailFromErrno(errno == EISDIR ? EACCES : errno, to);
      }
    } else if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      if (err == EEXIST) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return false;
      }
      // EINVAL or ENOSYS: the file system (or kernel) cannot refuse to
      // replace. A file can still be moved safely: link() never replaces.
      if ((err != EINVAL && err != ENOSYS) || source.isDirectory) return detail::FailFromErrno(err, to);
      // Between link and unlink the file has both names, so an interruption leaves one file with
      // two names and no lost data.
      if (::link(from.c_str(), to.c_str()) != 0) {
        const int linkErr = errno;
        if (linkErr == EEXIST) {
          SetLastError(ERROR_ALREADY_EXISTS);
          return false;
        }
        if (linkErr == EPERM || linkErr == EOPNOTSUPP) {
          SetLastError(ERROR_NOT_SUPPORTED);  // no hard links on this file system either
          return false;
        }
        return detail::FailFromErrno(linkErr, to);
      }
      if (::unlink(from.c_str()) != 0) {
        // Kept before the undo, whose own unlink may overwrite errno.
        const int unlinkErr = errno;
        ::unlink(to.c_str());  // undo: the file keeps its old name only
        return detail::FailFromErrno(unlinkErr, from);
      }
    }
  }
  // Only the replaced file is forgotten; the moved one is still the same file under a new name.
  if (target && !target->isLink) table.ForgetFile(target->key);
  // By now the move has taken place: false from here means that it could not be confirmed on the
  // disk, not that the old name is still there.
  if ((flags & MOVEFILE_WRITE_THROUGH) != 0 && !SyncFolder(ParentOf(to))) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool MoveFileW(std::u16string_view existing, std::u16string_view newName) {
  // The replace flag is not passed, so an existing target gives ERROR_ALREADY_EXISTS.
  return MoveFileExW(existing, newName, MOVEFILE_COPY_ALLOWED);
}

bool CreateDirectoryW(std::u16string_view path, const SecurityAttributes* security) {
  if (detail::TakeFileFault(FileFault::kCreateDirectory)) return false;
  std::string native;
  if (!ToNativePath(path, &native)) return false;
  // Stays empty without a security descriptor; the folder then gets 0777 less the umask, and the
  // chmod below is skipped.
  std::optional<mode_t> mode;
  if (security != nullptr && security->securityDescriptor != nullptr) {
    mode = FileModeBits(*security->securityDescriptor, true);
  }
  if (::mkdir(native.c_str(), mode.value_or(0777)) != 0) {
    // ENOENT from mkdir always means a missing parent.
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32Error(errno));
    return false;
  }
  // An explicit DACL is not narrowed by the umask.
  if (mode && ::chmod(native.c_str(), *mode) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool RemoveDirectoryW(std::u16string_view path) {
  std::string native;
  if (!ToNativePath(path, &native)) return false;
  PathInfo info;
  if (!Query(native, &info)) return false;
  // Only the link goes; the folder it points to keeps its contents. rmdir would refuse a link with
  // ENOTDIR.
  if (info.linkToDirectory) {
    if (::unlink(native.c_str()) != 0) return detail::FailFromErrno(errno, native);
    return true;
  }
  if (!info.isDirectory) {
    SetLastError(ERROR_DIRECTORY);
    return false;
  }
  if (::rmdir(native.c_str()) != 0) {
    const int err = errno;
    // POSIX lets a system report a folder that is not empty with either of the two codes.
    SetLastError(err == ENOTEMPTY || err == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoToWin32Error(err));
    return false;
  }
  return true;
}

uint32_t GetFileAttributesW(std::u16string_view path) {
  std::string native;
  if (!ToNativePath(path, &native)) return INVALID_FILE_ATTRIBUTES;
  PathInfo info;
  if (!Query(native, &info)) return INVALID_FILE_ATTRIBUTES;
  return info.attributes;
}

bool GetFileAttributesExW(std::u16string_view path, FileAttributeData* data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string native;
  if (!ToNativePath(path, &native)) return false;
  PathInfo info;
  if (!Query(native, &info)) return false;
  // Written only after every check has passed, so a failed call leaves the caller's data as it
  // was.
  data->attributes = info.attributes;
  data->creationTime = info.creationTime;
  data->lastAccessTime = info.lastAccessTime;
  data->lastWriteTime = info.lastWriteTime;
  data->fileSize = info.size;
  return true;
}

bool SetFileAttributesW(std::u16string_view path, uint32_t attributes) {
  std::string native;
  if (!ToNativePath(path, &native)) return false;
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return detail::FailFromErrno(errno, native);
  // Folders, links and special files report success and stay unchanged; chmod would also follow a
  // link and alter its target.
  if (!S_ISREG(st.st_mode)) return true;
  // Read-only clears all three write bits, while clearing it gives back the owner's alone: 0664
  // becomes 0444 and then 0644. Other attribute bits have no effect.
  const mode_t mode =
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? (st.st_mode & ~static_cast<mode_t>(0222)) : (st.st_mode | S_IWUSR);
  if (::chmod(native.c_str(), mode & 07777) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

FindHandle FindFirstFileW(std::u16string_view pattern, FindData* data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return {};
  }
  std::string native;
  if (!ToNativePath(pattern, &native, /*allowWildcards=*/true)) return {};
  const size_t slash = native.find_last_of('/');
  const std::string folder = ParentOf(native);
  const std::string namePattern = slash == std::string::npos ? native : native.substr(slash + 1);
  if (folder.find_first_of("*?") != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);  // wildcards only in the last component
    return {};
  }
  if (namePattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return {};
  }
  std::u16string match = *Utf8ToUtf16(namePattern);  // came from UTF-16, so it converts back
  if (match == u"*.*") match.resize(1);              // "*.*" matches every name, as "*" does

  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    const int err = errno;
    SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32Error(err));
    return {};
  }
  // Gathered first and then sorted by bytes, because readdir promises no order.
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared before the call
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) {
        SetLastErrorFromErrno();
        return {};
      }
      break;
    }
    // A name that is not valid UTF-8 has no UTF-16 form to report and is left out. "." and ".."
    // are not filtered and match like other names.
    std::optional<std::u16string> name16 = Utf8ToUtf16(e->d_name);
    if (name16 && WildcardMatch(match, *name16)) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());

  FindHandle h;
  for (const std::string& name : names) {
    PathInfo info;
    // Looked up relative to the open folder, so the entries are still found if the folder is
    // renamed meanwhile.
    if (!detail::QueryPathInfo(::dirfd(dir.get()), name.c_str(), &info)) continue;  // gone meanwhile
    FindData d;
    d.attributes = info.attributes;
    d.creationTime = info.creationTime;
    d.lastAccessTime = info.lastAccessTime;
    d.lastWriteTime = info.lastWriteTime;
    d.fileSize = info.size;
    d.reparseTag = info.reparseTag;
    d.fileName = *Utf8ToUtf16(name);
    h.m_entries.push_back(std::move(d));
  }
  // Also reached when names matched but all of them were gone before they could be queried.
  if (h.m_entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return {};
  }
  h.m_valid = true;
  *data = h.m_entries[0];
  // Entry 0 has just been handed out, so FindNextFileW goes on with the second.
  h.m_next = 1;
  return h;
}

bool FindNextFileW(FindHandle& find, FindData* data) {
  if (!find.m_valid) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The position stays at the end, so further calls give the same error until the handle is
  // closed.
  if (find.m_next >= find.m_entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  *data = find.m_entries[find.m_next++];
  return true;
}

bool FindClose(FindHandle& find) {
  if (!find.m_valid) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // From here on FindNextFileW or a second FindClose on this handle fails with
  // ERROR_INVALID_HANDLE.
  find.m_valid = false;
  find.m_entries.clear();
  find.m_next = 0;
  return true;
}

uint32_t GetTempPathW(uint32_t bufferLength, char16_t* buffer) {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so `folder` is not empty and back() below is valid. The slash
  // is added only when missing: "/var/tmp" becomes "/var/tmp/", ready for a file name.
  std::string folder = env != nullptr && *env != '\0' ? env : "/tmp";
  if (folder.back() != '/') folder.push_back('/');
  std::optional<std::u16string> text = Utf8ToUtf16(folder);
  if (!text) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return CopyOut(*text, bufferLength, buffer);
}

uint32_t GetCurrentDirectoryW(uint32_t bufferLength, char16_t* buffer) {
  // With a null buffer and size 0 getcwd allocates as much as the path needs, with malloc, hence
  // std::free. Unlike GetTempPathW, no slash is appended to the result.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    SetLastErrorFromErrno();
    return 0;
  }
  std::optional<std::u16string> text = Utf8ToUtf16(cwd.get());
  if (!text) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return CopyOut(*text, bufferLength, buffer);
}

}  // namespace win
