/*
 * Keeps the process-wide record of what is done with each file, keyed by device and inode: opens
 * with their access and share modes, mapped extents and the compression format. Mapped views sit
 * in a second map ordered by address. Methods ending in Locked expect the caller to hold the
 * table's mutex; those that lock it themselves must not be called with it held, as it is not
 * recursive. An inode's entry is dropped once nothing is left in it. The free functions turn stat
 * results and errno into Windows attributes, times and errors.
 */
#include "platform/win/file/internal/file_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace win::detail {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;

// Counts 100 ns ticks since 1601: second 0 of 1970 gives 116444736000000000, and 250 ns add 2
// ticks. Times before 1601 become 0.
uint64_t ToFileTime(int64_t sec, uint32_t nsec) {
  const int64_t t = (sec + kEpochDelta) * 10000000LL + nsec / 100;
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

}  // namespace

// Packs the major number above the minor, so device 8:1 gives 0x800000001. QueryPathInfo builds
// its key the same way from statx; if the two differed, a path query would miss what was recorded
// through a handle.
InodeKey KeyFromStat(const struct stat& st) noexcept {
  return InodeKey{(static_cast<uint64_t>(major(st.st_dev)) << 32) | minor(st.st_dev), st.st_ino};
}

// Registers nothing itself: `id` must come from TryAddOpenLocked, or be 0 for a handle that takes
// no part in sharing.
FileHandle FileHandleAccess::Make(int fd, bool owned, uint32_t access, uint64_t id, InodeKey key) noexcept {
  FileHandle f;
  f.m_fd = fd;
  f.m_owned = owned;
  f.m_access = access;
  f.m_id = id;
  f.m_dev = key.dev;
  f.m_ino = key.ino;
  return f;
}

bool HasReadAccess(uint32_t access) noexcept {
  return (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA | FILE_EXECUTE)) != 0;
}

// Append access counts as full write access; CreateFileW does not open with O_APPEND for it.
bool HasWriteAccess(uint32_t access) noexcept {
  return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

bool HasDeleteAccess(uint32_t access) noexcept { return (access & (DELETE | GENERIC_ALL)) != 0; }

FileTable& FileTable::Get() {
  static FileTable* table = new FileTable();  // never destroyed: see the header
  return *table;
}

bool FileTable::TryAddOpenLocked(InodeKey key, uint32_t access, uint32_t share, uint64_t* id) {
  Inode& inode = m_inodes[key];
  const bool r = HasReadAccess(access), w = HasWriteAccess(access), d = HasDeleteAccess(access);
  for (const Open& o : inode.opens) {
    const bool orr = HasReadAccess(o.access), ow = HasWriteAccess(o.access), od = HasDeleteAccess(o.access);
    // Opens without data access (attribute queries) take no part in sharing.
    if (!(r || w || d) || !(orr || ow || od)) continue;
    // Sharing is checked both ways: each open's access must be allowed by the other's share mode.
    // If the file is open for reading with FILE_SHARE_READ, a second open for writing is refused
    // whatever it shares itself, while a reader that also shares reading passes.
    if ((r && (o.share & FILE_SHARE_READ) == 0) || (w && (o.share & FILE_SHARE_WRITE) == 0) ||
        (d && (o.share & FILE_SHARE_DELETE) == 0) || (orr && (share & FILE_SHARE_READ) == 0) ||
        (ow && (share & FILE_SHARE_WRITE) == 0) || (od && (share & FILE_SHARE_DELETE) == 0)) {
      DropIfEmptyLocked(m_inodes.find(key));
      return false;
    }
  }
  *id = nextId_++;
  // Opens without data access are recorded too, though they never conflict. Ids and extent tokens
  // come from the same counter.
  inode.opens.push_back(Open{*id, access, share});
  return true;
}

void FileTable::RemoveOpen(InodeKey key, uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mu);
  RemoveOpenLocked(key, id);
}

// An unknown key or id is ignored. The erase ends the loop at once because it invalidates the
// vector's iterators; the map iterator stays good for the final drop.
void FileTable::RemoveOpenLocked(InodeKey key, uint64_t id) {
  auto it = m_inodes.find(key);
  if (it == m_inodes.end()) return;
  auto& opens = it->second.opens;
  for (auto o = opens.begin(); o != opens.end(); ++o) {
    if (o->id == id) {
      opens.erase(o);
      break;
    }
  }
  DropIfEmptyLocked(it);
}

bool FileTable::DeleteAllowedLocked(InodeKey key) const {
  auto it = m_inodes.find(key);
  if (it == m_inodes.end()) return true;
  for (const Open& o : it->second.opens) {
    const bool dataAccess = HasReadAccess(o.access) || HasWriteAccess(o.access) || HasDeleteAccess(o.access);
    // One open with data access that does not share deletion is enough to forbid it; a file with
    // no recorded opens may be deleted.
    if (dataAccess && (o.share & FILE_SHARE_DELETE) == 0) return false;
  }
  return true;
}

uint64_t FileTable::AddExtent(InodeKey key, uint64_t extent) {
  std::lock_guard<std::mutex> lock(m_mu);
  // The token keeps mappings of equal size apart, so removing one leaves the other's limit in
  // place.
  const uint64_t token = nextId_++;
  m_inodes[key].extents.emplace(token, extent);
  return token;
}

void FileTable::RemoveExtent(InodeKey key, uint64_t token) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_inodes.find(key);
  if (it == m_inodes.end()) return;
  it->second.extents.erase(token);
  DropIfEmptyLocked(it);
}

// Returns 0 when nothing is mapped, which lets any length through. With extents 4096 and 65536 the
// answer is 65536; the map is ordered by token, so all of them are scanned.
uint64_t FileTable::MaxExtentLocked(InodeKey key) const {
  auto it = m_inodes.find(key);
  if (it == m_inodes.end()) return 0;
  uint64_t max = 0;
  for (const auto& [token, extent] : it->second.extents) max = extent > max ? extent : max;
  return max;
}

void FileTable::AddView(void* base, const View& view) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_views[reinterpret_cast<uintptr_t>(base)] = view;
}

// Needs the exact base address. Lookup and removal share one lock, so of two threads taking the
// same base only one gets the view.
bool FileTable::TakeView(const void* base, View* view) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_views.find(reinterpret_cast<uintptr_t>(base));
  if (it == m_views.end()) return false;
  *view = it->second;
  m_views.erase(it);
  return true;
}

bool FileTable::FindView(const void* address, void** base, View* view) const {
  std::lock_guard<std::mutex> lock(m_mu);
  const auto a = reinterpret_cast<uintptr_t>(address);
  // Finds the first view starting above the address, so the one before it is the only candidate.
  // With views at 0x1000 (length 0x1000) and 0x5000, address 0x1800 steps back to 0x1000 and
  // matches, while 0x2000 lies just past its end and fails.
  auto it = m_views.upper_bound(a);
  if (it == m_views.begin()) return false;
  --it;
  if (a >= it->first + it->second.length) return false;
  *base = reinterpret_cast<void*>(it->first);
  *view = it->second;
  return true;
}

void FileTable::SetCompression(InodeKey key, uint16_t format) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_inodes.try_emplace(key).first;
  it->second.compression = format;
  // Setting NONE on a file with no other record leaves an empty entry, which goes again here.
  DropIfEmptyLocked(it);
}

uint16_t FileTable::Compression(InodeKey key) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_inodes.find(key);
  return it == m_inodes.end() ? COMPRESSION_FORMAT_NONE : it->second.compression;
}

void FileTable::ForgetFile(InodeKey key) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_inodes.find(key);
  if (it == m_inodes.end()) return;
  // Only the format is reset, as handles and mappings can outlive the file's name and remove their
  // own records. A format left behind would pass to a new file that gets the same inode number.
  it->second.compression = COMPRESSION_FORMAT_NONE;
  DropIfEmptyLocked(it);
}

// Erasing invalidates `it` and references into the entry, so callers do this last.
void FileTable::DropIfEmptyLocked(std::map<InodeKey, Inode>::iterator it) {
  if (it == m_inodes.end()) return;
  const Inode& inode = it->second;
  if (inode.opens.empty() && inode.extents.empty() && inode.compression == COMPRESSION_FORMAT_NONE) {
    m_inodes.erase(it);
  }
}

bool QueryPathInfo(int dirfd, const char* path, PathInfo* info) {
  struct statx sx {};
  if (::statx(dirfd, path, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
  PathInfo out;
  out.key = InodeKey{(static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor, sx.stx_ino};
  out.lastAccessTime = ToFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  out.lastWriteTime = ToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // Not every file system records a birth time; the mask tells whether it was filled in, and the
  // last write time stands in otherwise.
  out.creationTime =
      (sx.stx_mask & STATX_BTIME) != 0 ? ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : out.lastWriteTime;
  const mode_t mode = sx.stx_mode;
  uint32_t attrs = 0;
  if (S_ISLNK(mode)) {
    out.isLink = true;
    out.reparseTag = IO_REPARSE_TAG_SYMLINK;
    attrs |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target {};
    // This call follows the link, unlike the statx above. A dangling link fails here and is
    // reported as a link that is not a directory.
    if (::fstatat(dirfd, path, &target, 0) == 0 && S_ISDIR(target.st_mode)) {
      out.linkToDirectory = true;
      attrs |= FILE_ATTRIBUTE_DIRECTORY;
    }
  } else if (S_ISDIR(mode)) {
    out.isDirectory = true;
    attrs |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    out.size = sx.stx_size;
    if ((mode & S_IWUSR) == 0) attrs |= FILE_ATTRIBUTE_READONLY;
  }
  // Compression() locks the table, so QueryPathInfo must not be called with its mutex held.
  if (!out.isLink && !out.isDirectory && FileTable::Get().Compression(out.key) != COMPRESSION_FORMAT_NONE) {
    attrs |= FILE_ATTRIBUTE_COMPRESSED;
  }
  out.attributes = attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
  *info = out;
  return true;
}

// ENOENT does not tell a missing file from a missing folder, so the parent is looked up. "a//b"
// gives "a", "/x" gives "/", and a bare name gives the current directory.
uint32_t MissingPathError(const std::string& native) {
  std::string parent;
  const size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) {
    parent = ".";
  } else {
    // Skip a run of separators ("a//b") and keep "/" for files at the root.
    size_t end = slash;
    while (end > 0 && native[end - 1] == '/') --end;
    parent = end == 0 ? "/" : native.substr(0, end);
  }
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

// Takes the error by value because the parent lookup may overwrite errno.
bool FailFromErrno(int err, const std::string& native) {
  SetLastError(err == ENOENT ? MissingPathError(native) : ErrnoToWin32Error(err));
  return false;
}

}  // namespace win::detail
