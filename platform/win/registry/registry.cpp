/*
 * Serves the Reg calls from a key tree kept in a file, and gives tests a way to seed, inspect and
 * disturb it. The calls run inside Guarded, which holds the State mutex and turns exceptions into
 * error codes; Enter then counts the call and may fire an injected fault. A handle is a number
 * that maps to a hive path and a list of key names, so the key is looked up again in each
 * operation. WithHive takes the file lock, refreshes the cached tree, runs the operation and saves
 * a change. The mutex is taken before the file lock, and both are held until the operation ends.
 */
#include "platform/win/registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/core/runtime_root.h"
#include "platform/win/registry/hive.h"
#include "platform/win/registry/testing/registry_testing.h"

namespace win {
namespace {

using registry_testing::RegistryCall;

// The two bits exclude each other: calls that take a view refuse a mask with both set. They pick a
// path and are not rights, so GrantedRights strips them.
constexpr uint32_t kViewFlags = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
// Asks for whatever the root permits. GrantedRights replaces the bit with real rights, so it is
// not stored in a handle.
constexpr uint32_t kMaximumAllowed = 0x02000000;
// Rights that change a key: set value, create sub-key, create link, delete,
// write DAC, write owner.
constexpr uint32_t kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | 0x00010000 | 0x00040000 | 0x00080000;
// Not zero, so no handle equals null, and well below the predefined roots, which start at
// 0x80000000.
constexpr uintptr_t kFirstHandle = 0x100;
constexpr char16_t kWowNode[] = u"WOW6432Node";

// --- the registry file --------------------------------------------------------

// Holds an advisory lock on the hive's lock file for one operation. The hive
// itself is replaced by rename on every write, so it cannot carry the lock.
class FileLock {
 public:
  // Blocks until the lock is granted. On failure nothing is thrown; the caller must ask held()
  // before touching the hive.
  FileLock(const std::string& hivePath, bool exclusive) {
    m_fd = ::open((hivePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) return;
    int rc;
    // A signal can interrupt the wait without the lock being refused, so EINTR tries again.
    do {
      rc = ::flock(m_fd, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~FileLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing the descriptor releases the lock
  }
  // A copy would close the same descriptor a second time and release the lock while the other
  // object still counts on it.
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// Reads the whole file. A missing file is an empty registry (`exists` false).
uint32_t ReadHiveFile(const std::string& path, std::vector<uint8_t>& bytes, bool& exists) {
  bytes.clear();
  exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only ENOENT means an empty registry. If another error, such as a denied open, counted as empty
  // too, the next write would replace a hive full of data with a nearly empty one.
  if (fd < 0) return errno == ENOENT ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
  // Set for a file of zero length as well. Such a file goes to the decoder and is refused as
  // truncated, unlike a missing one.
  exists = true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return ERROR_REGISTRY_IO_FAILED;
  }
  // The cast turns a negative size into a huge one, which this limit refuses too.
  if (static_cast<uint64_t>(st.st_size) > hive::kMaxFileBytes) {
    ::close(fd);
    return ERROR_BADDB;  // refused before reading any of it
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ERROR_REGISTRY_IO_FAILED;
    }
    if (n == 0) break;  // shorter than fstat said: the decoder judges what is there
    done += static_cast<size_t>(n);
  }
  // Cuts off the zero bytes that the resize above put in place of data that was never read.
  bytes.resize(done);
  ::close(fd);
  return ERROR_SUCCESS;
}

// Repeats after short writes until all is written. A write that returns 0 counts as failure, since
// retrying it could loop forever.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a new file beside the hive, flushes it and renames it over the hive,
// so a reader sees the old file or the new one, never a mixture.
uint32_t WriteHiveFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The name is fixed, so two writers would overwrite each other's temporary file; the exclusive
  // lock held by WithHive prevents that. Being in the same directory keeps the rename within one
  // file system, and O_TRUNC clears what an interrupted write left behind.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ERROR_REGISTRY_IO_FAILED;
  // The flush must come before the rename. Otherwise a crash could leave the hive's name pointing
  // at data that never reached the disk.
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // close stands first so that it runs even when the write failed; the other way round, && would
  // skip it and leak the descriptor.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return ERROR_REGISTRY_IO_FAILED;
  }
  // Make the rename itself durable; a failure here leaves a complete file.
  const size_t slash = path.find_last_of('/');
  // "/a/registry.hive" gives "/a", "/registry.hive" gives "/", and a bare "registry.hive" gives
  // ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return ERROR_SUCCESS;
}

// --- process state ------------------------------------------------------------

struct OpenKey {
  // The file as it was when the handle was opened. HivePath() is computed on each call, so it may
  // differ later, and the handle still goes to its own file.
  std::string hivePath;
  hive::Root root = hive::Root::kLocalMachine;
  // Names instead of a pointer into the tree, because a reload replaces the whole tree and would
  // leave a pointer dangling.
  std::vector<std::u16string> path;  // below the root, after the view was applied
  uint32_t access = 0;
};

// With countdown 3 the next two calls of that kind pass and the third returns `error`; the
// countdown is then 0 and later calls pass again.
struct Fault {
  uint32_t countdown = 0;  // 0: none pending
  uint32_t error = 0;
};

struct State {
  std::mutex mu;
  // Guarded by mu. The last file read or written and its parsed tree; reused
  // while the file's bytes stay the same.
  bool cacheValid = false;
  // Needed because handles may refer to different hive files while there is only one cache.
  std::string cachePath;
  // Tells a missing file from one of zero length, as cacheBytes is empty for both.
  bool cacheExists = false;
  std::vector<uint8_t> cacheBytes;
  hive::Hive cacheHive;
  // Guarded by mu. Open handles, never reused.
  std::map<uintptr_t, OpenKey> handles;
  uintptr_t nextHandle = kFirstHandle;
  // Guarded by mu. Test controls.
  bool deleteKeyExAvailable = true;
  // Indexed by hive::Root. Consulted when rights are granted, when a predefined root is resolved,
  // and when keys are created or deleted.
  bool writeProtected[hive::kRootCount] = {};
  Fault faults[static_cast<size_t>(RegistryCall::kCount)];
  uint32_t counts[static_cast<size_t>(RegistryCall::kCount)] = {};
};

// The language runs the initialiser of a local static once, even when several threads arrive
// together.
State& GetState() {
  static State* state = new State();  // never destroyed: usable from static destructors
  return *state;
}

// Brings the cache up to the file's current contents. Caller holds mu and the
// file lock.
uint32_t LoadLocked(State& s, const std::string& path) {
  // The file is read on every operation, and only the parsing is saved by the cache. Comparing the
  // bytes is what reveals a change made by another process.
  std::vector<uint8_t> bytes;
  bool exists = false;
  uint32_t r = ReadHiveFile(path, bytes, exists);
  if (r != ERROR_SUCCESS) return r;
  if (s.cacheValid && s.cachePath == path && s.cacheExists == exists && s.cacheBytes == bytes) return ERROR_SUCCESS;
  // Dropped before decoding, so that a corrupt file does not leave the old tree in use.
  s.cacheValid = false;
  hive::Hive parsed;
  // For a missing file nothing is decoded and `parsed` stays an empty hive.
  if (exists && hive::Decode(bytes, parsed) != hive::DecodeStatus::kOk) return ERROR_BADDB;
  s.cachePath = path;
  s.cacheExists = exists;
  s.cacheBytes = std::move(bytes);
  s.cacheHive = std::move(parsed);
  // Set last: if a step before it throws, half-replaced fields are not taken for a valid cache.
  s.cacheValid = true;
  return ERROR_SUCCESS;
}

// Writes the cached tree back. On failure the cache stays dropped, so the next
// operation reads the unchanged file again and the failed change is gone.
uint32_t SaveLocked(State& s, const std::string& path) {
  std::vector<uint8_t> bytes = hive::Encode(s.cacheHive);
  // A file over the limit would be refused by the next load, so it is not written at all and the
  // previous file stays.
  uint32_t r = bytes.size() > hive::kMaxFileBytes ? ERROR_NO_SYSTEM_RESOURCES : WriteHiveFile(path, bytes);
  if (r != ERROR_SUCCESS) {
    s.cacheValid = false;
    return r;
  }
  // The first save creates a file that LoadLocked had found missing. cachePath needs no update,
  // since LoadLocked has set it to this path.
  s.cacheExists = true;
  s.cacheBytes = std::move(bytes);
  s.cacheValid = true;
  return ERROR_SUCCESS;
}

// Runs `op(hive, changed)` on the current tree of the hive at `path` under the
// file lock (exclusive when `write`), and saves when `op` succeeded and set
// `changed`. Caller holds mu.
template <typename Op>
uint32_t WithHive(State& s, const std::string& path, bool write, Op&& op) {
  // Held until the return, so load, `op` and save are one step for every process that takes this
  // lock. Without it, two writers could each load the old tree and the later save would drop the
  // other's change.
  FileLock lock(path, write);
  if (!lock.held()) return ERROR_REGISTRY_IO_FAILED;
  uint32_t r = LoadLocked(s, path);
  if (r != ERROR_SUCCESS) return r;
  // While a write runs, and if it throws or fails part-way, the tree may
  // differ from the file: the cache counts as valid again only once the
  // change is saved or known to be none.
  if (write) s.cacheValid = false;
  bool changed = false;
  r = op(s.cacheHive, changed);
  if (!write) return r;
  // Covers success without a change as well as an error raised before anything was touched, such
  // as ERROR_FILE_NOT_FOUND. The tree still equals the file, so the next call need not parse it
  // again.
  if (!changed) {
    s.cacheValid = true;
    return r;
  }
  // If `op` fails after setting `changed`, nothing is saved and the cache stays invalid, so the
  // next operation parses the file again and the partial change disappears.
  return r == ERROR_SUCCESS ? SaveLocked(s, path) : r;
}

// Only three roots are stored. Other values, null and HKEY_USERS (0x80000003) among them, give
// nullopt and are then looked up as ordinary handles.
std::optional<hive::Root> PredefinedRoot(HKEY key) {
  switch (reinterpret_cast<uintptr_t>(key)) {
    case 0x80000000u:
      return hive::Root::kClassesRoot;
    case 0x80000001u:
      return hive::Root::kCurrentUser;
    case 0x80000002u:
      return hive::Root::kLocalMachine;
    default:
      return std::nullopt;
  }
}

// What a handle names for one call.
struct KeyRef {
  // A copy of the table entry, not a reference, so it does not depend on later changes to the
  // handle table.
  OpenKey key;
  bool predefined = false;
};

// Rights of a predefined root are worked out on each call, so a change of write protection applies
// to it at once. An opened handle brings the rights it was granted when it was opened.
uint32_t ResolveHandle(State& s, HKEY key, KeyRef& out) {
  if (std::optional<hive::Root> root = PredefinedRoot(key)) {
    out.predefined = true;
    out.key.hivePath = registry_testing::HivePath();
    out.key.root = *root;
    out.key.path.clear();
    out.key.access = s.writeProtected[static_cast<size_t>(*root)] ? KEY_READ : KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  auto it = s.handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == s.handles.end()) return ERROR_INVALID_HANDLE;
  out.predefined = false;
  out.key = it->second;
  return ERROR_SUCCESS;
}

// Splits a '\'-separated path. One trailing separator is tolerated.
uint32_t SplitPath(std::u16string_view p, std::vector<std::u16string>& out) {
  // Parts are appended to `out`, which may already hold the base path. An empty path adds nothing
  // and so names the base key itself. `A\B` and `A\B\` both add A and B, while `\A` and `A\\B`
  // give ERROR_BAD_PATHNAME. On an error `out` may already hold some parts, so callers must drop
  // it.
  if (p.empty()) return ERROR_SUCCESS;
  if (p.front() == u'\\') return ERROR_BAD_PATHNAME;
  if (p.back() == u'\\') p.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    const size_t end = p.find(u'\\', start);
    const std::u16string_view part =
        p.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > hive::kMaxKeyNameUnits) return ERROR_INVALID_PARAMETER;
    out.emplace_back(part);
    if (end == std::u16string_view::npos) return ERROR_SUCCESS;
    start = end + 1;
  }
}

// Building a view from a null pointer is undefined, so null becomes the empty name. It then means
// the key itself or the unnamed value.
std::u16string_view View(const char16_t* text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// Maps a path of the 32-bit view onto the stored tree.
void ApplyView(hive::Root root, std::vector<std::u16string>& path, uint32_t sam) {
  // With the 32-bit flag, `SOFTWARE\X` below HKLM becomes `SOFTWARE\WOW6432Node\X`, and `CLSID`
  // below HKCR becomes `WOW6432Node\CLSID`. HKCU and the other branches of HKLM are the same in
  // both views. Without the flag the path is used as it stands.
  if ((sam & KEY_WOW64_32KEY) == 0) return;
  if (root == hive::Root::kLocalMachine) {
    // The second test keeps the node from being inserted twice. A handle opened in the 32-bit view
    // already has it in its stored path, and a further open below that handle passes through here
    // again.
    if (!path.empty() && hive::NamesEqual(path[0], u"SOFTWARE") &&
        !(path.size() > 1 && hive::NamesEqual(path[1], kWowNode))) {
      path.insert(path.begin() + 1, kWowNode);
    }
  } else if (root == hive::Root::kClassesRoot) {
    if (path.empty() || !hive::NamesEqual(path[0], kWowNode)) path.insert(path.begin(), kWowNode);
  }
}

// The full stored path of `subKey` below `base` in the view of `sam`.
uint32_t TargetPath(const KeyRef& base, const char16_t* subKey, uint32_t sam, std::vector<std::u16string>& out) {
  // The view is applied to the joined path, not to `subKey` alone: a handle on `SOFTWARE` with
  // sub-key `X` must become `SOFTWARE\WOW6432Node\X`, which `X` by itself would not show.
  out = base.key.path;
  uint32_t r = SplitPath(View(subKey), out);
  if (r != ERROR_SUCCESS) return r;
  ApplyView(base.key.root, out, sam);
  return ERROR_SUCCESS;
}

// Follows the first `count` names; 0 gives the root, and path.size() - 1 gives the parent of the
// last key. Null means a key on the way is missing. Use the pointer only within the current
// WithHive operation, as a reload or a change to the tree can invalidate it.
hive::Key* FindKey(hive::Hive& h, hive::Root root, const std::vector<std::u16string>& path, size_t count) {
  hive::Key* key = &h.root(root);
  for (size_t i = 0; i < count && key != nullptr; ++i) key = key->FindSubkey(path[i]);
  return key;
}

hive::Key* FindKey(hive::Hive& h, hive::Root root, const std::vector<std::u16string>& path) {
  return FindKey(h, root, path, path.size());
}

// The key an opened handle names, or ERROR_KEY_DELETED.
uint32_t HandleKey(hive::Hive& h, const KeyRef& ref, hive::Key*& out) {
  // A predefined root has an empty path, so for it the lookup ends at the root and always
  // succeeds.
  out = FindKey(h, ref.key.root, ref.key.path);
  return out == nullptr ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

// Whether the key an opened handle names has been deleted since; a
// predefined root never is.
bool BaseKeyGone(hive::Hive& h, const KeyRef& base) {
  hive::Key* k = nullptr;
  return !base.predefined && HandleKey(h, base, k) != ERROR_SUCCESS;
}

// The common course of the calls on an opened key: resolves `key`, refuses a
// handle without `access` (ERROR_ACCESS_DENIED), then runs `op(k, changed)`
// within WithHive, `k` being the key the handle names (ERROR_KEY_DELETED,
// without calling `op`, when that key is gone). Caller holds mu.
template <typename Op>
uint32_t WithOpenKey(State& s, HKEY key, uint32_t access, bool write, Op&& op) {
  KeyRef ref;
  uint32_t r = ResolveHandle(s, key, ref);
  if (r != ERROR_SUCCESS) return r;
  // One common bit is enough to pass. That is exact as long as callers ask for a single right, as
  // they do here; a mask of several rights would pass with any one of them.
  if ((ref.key.access & access) == 0) return ERROR_ACCESS_DENIED;
  return WithHive(s, ref.key.hivePath, write, [&](hive::Hive& h, bool& changed) -> uint32_t {
    hive::Key* k = nullptr;
    if (uint32_t hr = HandleKey(h, ref, k)) return hr;
    return op(k, changed);
  });
}

// Copies a value's bytes out as RegQueryValueExW and RegEnumValueW do: with
// no buffer only the size is given; a buffer too small gets the size needed
// and ERROR_MORE_DATA.
uint32_t CopyData(const std::vector<uint8_t>& bytes, uint8_t* data, uint32_t* dataBytes) {
  // With `data` given, `dataBytes` must not be null; the calling functions check that. For a value
  // of 10 bytes and a buffer of 4, nothing is copied, `*dataBytes` becomes 10 and the result is
  // ERROR_MORE_DATA.
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  if (data == nullptr) {
    if (dataBytes != nullptr) *dataBytes = size;
    return ERROR_SUCCESS;
  }
  if (*dataBytes < size) {
    *dataBytes = size;
    return ERROR_MORE_DATA;
  }
  // An empty vector may return a null data pointer, which memcpy must not be given even for size
  // 0.
  if (size != 0) std::memcpy(data, bytes.data(), size);
  *dataBytes = size;
  return ERROR_SUCCESS;
}

// Rights a new handle gets for `sam`, or ERROR_ACCESS_DENIED.
uint32_t GrantedRights(const State& s, hive::Root root, uint32_t sam, uint32_t& granted) {
  const bool prot = s.writeProtected[static_cast<size_t>(root)];
  uint32_t wanted = sam & ~kViewFlags;
  // Must come before the protection test. On a protected root a request for the maximum becomes
  // KEY_READ and succeeds, whereas an explicit KEY_SET_VALUE is denied by the next line.
  if (wanted & kMaximumAllowed) wanted = (wanted & ~kMaximumAllowed) | (prot ? KEY_READ : KEY_ALL_ACCESS);
  if (prot && (wanted & kWriteRights) != 0) return ERROR_ACCESS_DENIED;
  granted = wanted;
  return ERROR_SUCCESS;
}

// Counts the call and fires a pending fault. Caller holds mu.
uint32_t Enter(State& s, RegistryCall call) {
  // Callers run this before checking arguments, so calls refused for bad parameters are counted
  // too, and an injected error takes precedence over the real one.
  const size_t i = static_cast<size_t>(call);
  ++s.counts[i];
  Fault& f = s.faults[i];
  if (f.countdown != 0 && --f.countdown == 0) return f.error;
  return ERROR_SUCCESS;
}

// Numbers go up by 4: 0x100, 0x104, 0x108. Since none is used twice, a closed handle keeps giving
// ERROR_INVALID_HANDLE and cannot come to mean another key.
HKEY NewHandle(State& s, OpenKey key) {
  const uintptr_t value = s.nextHandle;
  s.handles.emplace(value, std::move(key));
  s.nextHandle += 4;
  return reinterpret_cast<HKEY>(value);
}

// Copies `name` and its NUL into a caller buffer of `*chars` characters.
uint32_t CopyName(std::u16string_view name, char16_t* out, uint32_t* chars) {
  // "List" needs `*chars` of at least 5, and 4 is reported back, without the NUL. When the buffer
  // is too small `*chars` is left alone, so the caller does not learn the size needed. The sum is
  // made in 64 bits so that it cannot wrap.
  if (static_cast<uint64_t>(name.size()) + 1 > *chars) return ERROR_MORE_DATA;
  if (!name.empty()) std::memcpy(out, name.data(), name.size() * sizeof(char16_t));
  out[name.size()] = u'\0';
  *chars = static_cast<uint32_t>(name.size());
  return ERROR_SUCCESS;
}

void ClearClass(char16_t* keyClass, uint32_t* classChars) {
  // The capacity is tested before the next line sets it to 0. Class names are not stored, so an
  // empty one is reported.
  if (keyClass != nullptr && classChars != nullptr && *classChars > 0) keyClass[0] = u'\0';
  if (classChars != nullptr) *classChars = 0;
}

// Shared by the open calls once arguments are checked.
uint32_t OpenLocked(State& s, HKEY key, const char16_t* subKey, uint32_t sam, HKEY* result) {
  KeyRef base;
  uint32_t r = ResolveHandle(s, key, base);
  if (r != ERROR_SUCCESS) return r;
  OpenKey opened;
  opened.hivePath = base.key.hivePath;
  opened.root = base.key.root;
  r = TargetPath(base, subKey, sam, opened.path);
  if (r == ERROR_SUCCESS) r = GrantedRights(s, opened.root, sam, opened.access);
  if (r != ERROR_SUCCESS) return r;
  // Opening only reads, so the shared lock is enough and other processes may read at the same
  // time.
  r = WithHive(s, base.key.hivePath, false, [&](hive::Hive& h, bool&) -> uint32_t {
    // Checked first so that a deleted base key gives ERROR_KEY_DELETED; the lookup below would
    // report it as ERROR_FILE_NOT_FOUND.
    if (BaseKeyGone(h, base)) return ERROR_KEY_DELETED;
    return FindKey(h, opened.root, opened.path) == nullptr ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  });
  if (r == ERROR_SUCCESS) *result = NewHandle(s, std::move(opened));
  return r;
}

// Creates every missing key of `path` below `root`; sets `created`.
uint32_t CreatePath(hive::Hive& h, hive::Root root, const std::vector<std::u16string>& path, bool& created) {
  // The caller must limit the depth beforehand, because Decode refuses a tree deeper than
  // kMaxDepth. `created` stays false when the whole path was there already, which lets callers
  // skip the save.
  hive::Key* key = &h.root(root);
  created = false;
  for (const std::u16string& part : path) {
    hive::Key* next = key->FindSubkey(part);
    if (next == nullptr) {
      next = &key->AddSubkey(part);
      created = true;
    }
    key = next;
  }
  return ERROR_SUCCESS;
}

// An empty `subKey` names the key of the handle itself. Rights held by the handle play no part
// here; only the write protection of the root is consulted.
uint32_t DeleteKeyLocked(State& s, HKEY key, const char16_t* subKey, uint32_t view) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  KeyRef base;
  uint32_t r = ResolveHandle(s, key, base);
  if (r != ERROR_SUCCESS) return r;
  std::vector<std::u16string> path;
  r = TargetPath(base, subKey, view, path);
  if (r != ERROR_SUCCESS) return r;
  if (path.empty()) return ERROR_ACCESS_DENIED;  // a root is never deleted
  if (s.writeProtected[static_cast<size_t>(base.key.root)]) return ERROR_ACCESS_DENIED;
  return WithHive(s, base.key.hivePath, true, [&](hive::Hive& h, bool& changed) -> uint32_t {
    if (BaseKeyGone(h, base)) return ERROR_KEY_DELETED;
    // The parent is needed because a key is removed from its parent's list. path.size() - 1 cannot
    // wrap, as an empty path was turned away above.
    hive::Key* parent = FindKey(h, base.key.root, path, path.size() - 1);
    hive::Key* target = parent == nullptr ? nullptr : parent->FindSubkey(path.back());
    if (target == nullptr) return ERROR_FILE_NOT_FOUND;
    // Only a key without sub-keys can be deleted; its values go with it.
    if (!target->subkeys.empty()) return ERROR_ACCESS_DENIED;
    // `target` points into the parent's list and must not be used after this.
    parent->RemoveSubkey(path.back());
    changed = true;
    return ERROR_SUCCESS;
  });
}

// Runs `body` under mu, turning exceptions into Windows errors.
template <typename Body>
uint32_t Guarded(Body&& body) noexcept {
  // The mutex is not recursive, so `body` must not call a Reg function or a test control that
  // enters Guarded itself; that would deadlock. HivePath() takes no lock and may be used. An
  // exception releases the mutex before it becomes an error code.
  try {
    State& s = GetState();
    std::lock_guard<std::mutex> lock(s.mu);
    return body(s);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

}  // namespace

// `*result` is cleared before anything can fail, so it is null after every error, an injected one
// included. A null or empty `subKey` gives a second handle to the same key, with its own rights.
uint32_t RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t options, uint32_t samDesired, HKEY* result) noexcept {
  if (result != nullptr) *result = nullptr;
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kOpenKey)) return fault;
    if (result == nullptr || options != 0 || (samDesired & kViewFlags) == kViewFlags) return ERROR_INVALID_PARAMETER;
    return OpenLocked(s, key, subKey, samDesired, result);
  });
}

// Shares the kOpenKey counter and fault with RegOpenKeyExW, so a test sees both as one kind of
// call.
uint32_t RegOpenKeyW(HKEY key, const char16_t* subKey, HKEY* result) noexcept {
  if (result != nullptr) *result = nullptr;
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kOpenKey)) return fault;
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    if (View(subKey).empty()) {
      KeyRef base;
      uint32_t r = ResolveHandle(s, key, base);
      // No new handle is made: the caller gets `key` back, and closing the result closes `key` as
      // well.
      if (r == ERROR_SUCCESS) *result = key;
      return r;
    }
    return OpenLocked(s, key, subKey, kMaximumAllowed, result);
  });
}

uint32_t RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t reserved, const char16_t* /*keyClass*/,
                         uint32_t options, uint32_t samDesired, const void* /*securityAttributes*/, HKEY* result,
                         uint32_t* disposition) noexcept {
  if (result != nullptr) *result = nullptr;
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kCreateKey)) return fault;
    if (result == nullptr || subKey == nullptr || reserved != 0 || options != REG_OPTION_NON_VOLATILE ||
        (samDesired & kViewFlags) == kViewFlags) {
      return ERROR_INVALID_PARAMETER;
    }
    KeyRef base;
    uint32_t r = ResolveHandle(s, key, base);
    if (r != ERROR_SUCCESS) return r;
    OpenKey opened;
    opened.hivePath = base.key.hivePath;
    opened.root = base.key.root;
    r = TargetPath(base, subKey, samDesired, opened.path);
    if (r != ERROR_SUCCESS) return r;
    // Checked after the view was applied, since that can add a level.
    if (opened.path.size() > hive::kMaxDepth) return ERROR_INVALID_PARAMETER;
    r = GrantedRights(s, opened.root, samDesired, opened.access);
    if (r != ERROR_SUCCESS) return r;
    // Only computed here and used inside the operation, because a key that exists may be opened
    // through a handle without the right to create.
    const bool mayCreate = !s.writeProtected[static_cast<size_t>(opened.root)] &&
                           (base.predefined || (base.key.access & KEY_CREATE_SUB_KEY) != 0);
    bool created = false;
    // The exclusive lock is taken even if the key turns out to exist. Looking and creating must be
    // one step, or two processes could both report REG_CREATED_NEW_KEY.
    r = WithHive(s, base.key.hivePath, true, [&](hive::Hive& h, bool& changed) -> uint32_t {
      if (BaseKeyGone(h, base)) return ERROR_KEY_DELETED;
      if (FindKey(h, opened.root, opened.path) != nullptr) return ERROR_SUCCESS;
      if (!mayCreate) return ERROR_ACCESS_DENIED;
      uint32_t cr = CreatePath(h, opened.root, opened.path, created);
      changed = created;
      return cr;
    });
    if (r != ERROR_SUCCESS) return r;
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(s, std::move(opened));
    return ERROR_SUCCESS;
  });
}

// The hive is not read, so a handle can be closed even when its key or the whole file is gone.
// Closing a predefined root succeeds and does nothing. After an injected fault the handle is still
// open.
uint32_t RegCloseKey(HKEY key) noexcept {
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kCloseKey)) return fault;
    if (PredefinedRoot(key)) return ERROR_SUCCESS;
    return s.handles.erase(reinterpret_cast<uintptr_t>(key)) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  });
}

uint32_t RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type, uint8_t* data,
                          uint32_t* dataBytes) noexcept {
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kQueryValue)) return fault;
    if (reserved != nullptr || (data != nullptr && dataBytes == nullptr)) return ERROR_INVALID_PARAMETER;
    return WithOpenKey(s, key, KEY_QUERY_VALUE, false, [&](hive::Key* k, bool&) -> uint32_t {
      const hive::Value* v = k->FindValue(View(valueName));
      if (v == nullptr) return ERROR_FILE_NOT_FOUND;
      // Stored before the data is copied, so the caller also learns the type when the result is
      // ERROR_MORE_DATA.
      if (type != nullptr) *type = v->type;
      return CopyData(v->data, data, dataBytes);
    });
  });
}

uint32_t RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type, const uint8_t* data,
                        uint32_t dataBytes) noexcept {
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kSetValue)) return fault;
    const std::u16string_view name = View(valueName);
    if (reserved != 0 || (data == nullptr && dataBytes != 0) || dataBytes > hive::kMaxValueBytes ||
        name.size() > hive::kMaxValueNameUnits) {
      return ERROR_INVALID_PARAMETER;
    }
    return WithOpenKey(s, key, KEY_SET_VALUE, true, [&](hive::Key* k, bool& changed) -> uint32_t {
      hive::Value* v = k->FindValue(name);
      if (v == nullptr) {
        // A new value goes to the end, so RegEnumValueW lists values in the order they were first
        // set. Setting an existing value keeps its place and the spelling of its name.
        k->values.push_back(hive::Value{std::u16string(name), 0, {}});
        v = &k->values.back();
      }
      v->type = type;
      // With a null `data` the size is 0, as checked above, and the range is empty. The bytes are
      // stored as given, without comparing them to `type`.
      v->data.assign(data, data + dataBytes);
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

uint32_t RegDeleteValueW(HKEY key, const char16_t* valueName) noexcept {
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kDeleteValue)) return fault;
    return WithOpenKey(s, key, KEY_SET_VALUE, true, [&](hive::Key* k, bool& changed) -> uint32_t {
      // Returning before `changed` is set leaves the file unwritten when there is nothing to
      // delete.
      if (!k->RemoveValue(View(valueName))) return ERROR_FILE_NOT_FOUND;
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

// `index` counts in the sorted order of the sub-keys as they are at this call. Deleting a key
// moves the later ones down, so a loop that deletes while it lists must stay at index 0 or count
// downwards.
uint32_t RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameChars, uint32_t* reserved,
                       char16_t* keyClass, uint32_t* classChars, void* lastWriteTime) noexcept {
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kEnumKey)) return fault;
    // The hive keeps no write times, so a request for one is refused instead of being answered
    // with a made-up value.
    if (name == nullptr || nameChars == nullptr || reserved != nullptr || lastWriteTime != nullptr ||
        (keyClass != nullptr && classChars == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    return WithOpenKey(s, key, KEY_ENUMERATE_SUB_KEYS, false, [&](hive::Key* k, bool&) -> uint32_t {
      if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
      uint32_t cr = CopyName(k->subkeys[index].name, name, nameChars);
      if (cr == ERROR_SUCCESS) ClearClass(keyClass, classChars);
      return cr;
    });
  });
}

uint32_t RegEnumValueW(HKEY key, uint32_t index, char16_t* valueName, uint32_t* valueNameChars, uint32_t* reserved,
                       uint32_t* type, uint8_t* data, uint32_t* dataBytes) noexcept {
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kEnumValue)) return fault;
    if (valueName == nullptr || valueNameChars == nullptr || reserved != nullptr ||
        (data != nullptr && dataBytes == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    return WithOpenKey(s, key, KEY_QUERY_VALUE, false, [&](hive::Key* k, bool&) -> uint32_t {
      if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
      const hive::Value& v = k->values[index];
      // On success `*valueNameChars` changes from capacity to length. If the data then does not
      // fit, the caller must set the capacity again before retrying: after "List" it holds 4, but
      // 5 are needed.
      if (uint32_t nr = CopyName(v.name, valueName, valueNameChars)) return nr;
      if (type != nullptr) *type = v.type;
      return CopyData(v.data, data, dataBytes);
    });
  });
}

uint32_t RegDeleteKeyW(HKEY key, const char16_t* subKey) noexcept {
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kDeleteKey)) return fault;
    return DeleteKeyLocked(s, key, subKey, 0);
  });
}

uint32_t RegDeleteKeyExW(HKEY key, const char16_t* subKey, uint32_t samDesired, uint32_t reserved) noexcept {
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kDeleteKey)) return fault;
    if (reserved != 0 || (samDesired & kViewFlags) == kViewFlags) return ERROR_INVALID_PARAMETER;
    // Only the view bits are passed on; other bits in `samDesired` have no effect.
    return DeleteKeyLocked(s, key, subKey, samDesired & kViewFlags);
  });
}

// Lets a test act out a system without RegDeleteKeyExW. Callers must be ready for null.
RegDeleteKeyExWFunction FindRegDeleteKeyExW() noexcept {
  RegDeleteKeyExWFunction found = nullptr;
  (void)Guarded([&](State& s) -> uint32_t {
    found = s.deleteKeyExAvailable ? &RegDeleteKeyExW : nullptr;
    return ERROR_SUCCESS;
  });
  return found;
}

uint32_t RegQueryInfoKeyW(HKEY key, char16_t* keyClass, uint32_t* classChars, uint32_t* reserved, uint32_t* subKeys,
                          uint32_t* maxSubKeyChars, uint32_t* maxClassChars, uint32_t* values,
                          uint32_t* maxValueNameChars, uint32_t* maxValueBytes, uint32_t* securityDescriptorBytes,
                          void* lastWriteTime) noexcept {
  return Guarded([&](State& s) -> uint32_t {
    if (uint32_t fault = Enter(s, RegistryCall::kQueryInfoKey)) return fault;
    if (reserved != nullptr || lastWriteTime != nullptr || (keyClass != nullptr && classChars == nullptr)) {
      return ERROR_INVALID_PARAMETER;
    }
    return WithOpenKey(s, key, KEY_QUERY_VALUE, false, [&](hive::Key* k, bool&) -> uint32_t {
      // For a key with no sub-keys or values these stay 0. Name lengths are in characters without
      // the NUL, so a buffer sized from them needs one more: for "List" the result is 4 and the
      // buffer 5.
      size_t longestKey = 0, longestName = 0, largest = 0;
      for (const hive::Key& sub : k->subkeys) longestKey = std::max(longestKey, sub.name.size());
      for (const hive::Value& v : k->values) {
        longestName = std::max(longestName, v.name.size());
        largest = std::max(largest, v.data.size());
      }
      ClearClass(keyClass, classChars);
      if (subKeys != nullptr) *subKeys = static_cast<uint32_t>(k->subkeys.size());
      if (maxSubKeyChars != nullptr) *maxSubKeyChars = static_cast<uint32_t>(longestKey);
      if (maxClassChars != nullptr) *maxClassChars = 0;
      if (values != nullptr) *values = static_cast<uint32_t>(k->values.size());
      if (maxValueNameChars != nullptr) *maxValueNameChars = static_cast<uint32_t>(longestName);
      if (maxValueBytes != nullptr) *maxValueBytes = static_cast<uint32_t>(largest);
      if (securityDescriptorBytes != nullptr) *securityDescriptorBytes = 0;
      return ERROR_SUCCESS;
    });
  });
}

// --- test controls --------------------------------------------------------------

namespace registry_testing {
namespace {

// The stored path of `path` below the predefined `root` in `view`.
uint32_t SeedTarget(HKEY root, std::u16string_view path, uint32_t view, hive::Root& r,
                    std::vector<std::u16string>& parts) {
  // Test controls address keys from a predefined root only; an opened handle is refused.
  std::optional<hive::Root> pre = PredefinedRoot(root);
  if (!pre) return ERROR_INVALID_HANDLE;
  if ((view & kViewFlags) == kViewFlags) return ERROR_INVALID_PARAMETER;
  r = *pre;
  uint32_t rc = SplitPath(path, parts);
  if (rc != ERROR_SUCCESS) return rc;
  ApplyView(r, parts, view);
  // Measured after ApplyView, which may have added a level.
  return parts.size() > hive::kMaxDepth ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

}  // namespace

std::string HivePath() { return RuntimeRoot() + "/registry.hive"; }

// The lock file is left in place, since removing it would let a process waiting on the old file
// and one creating a new file both hold "the" lock. Open handles survive, but report
// ERROR_KEY_DELETED until their key exists again.
uint32_t ResetHive() {
  return Guarded([&](State& s) -> uint32_t {
    const std::string path = HivePath();
    FileLock lock(path, true);
    if (!lock.held()) return ERROR_REGISTRY_IO_FAILED;
    s.cacheValid = false;
    ::unlink((path + ".tmp").c_str());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ERROR_REGISTRY_IO_FAILED;
    return ERROR_SUCCESS;
  });
}

// Leaves the hive and the open handles alone; the stored data is cleared by ResetHive.
void ResetControls() {
  (void)Guarded([&](State& s) -> uint32_t {
    s.deleteKeyExAvailable = true;
    for (bool& p : s.writeProtected) p = false;
    for (Fault& f : s.faults) f = Fault{};
    for (uint32_t& c : s.counts) c = 0;
    return ERROR_SUCCESS;
  });
}

// Bypasses Enter and the write protection, so seeding changes no call count, uses up no fault and
// works on a protected root.
uint32_t SeedKey(HKEY root, std::u16string_view path, uint32_t view) {
  return Guarded([&](State& s) -> uint32_t {
    hive::Root r{};
    std::vector<std::u16string> parts;
    if (uint32_t rc = SeedTarget(root, path, view, r, parts)) return rc;
    return WithHive(s, HivePath(), true,
                    [&](hive::Hive& h, bool& changed) { return CreatePath(h, r, parts, changed); });
  });
}

uint32_t SeedValue(HKEY root, std::u16string_view path, std::u16string_view name, uint32_t type,
                   std::span<const uint8_t> data, uint32_t view) {
  return Guarded([&](State& s) -> uint32_t {
    if (data.size() > hive::kMaxValueBytes || name.size() > hive::kMaxValueNameUnits) return ERROR_INVALID_PARAMETER;
    hive::Root r{};
    std::vector<std::u16string> parts;
    if (uint32_t rc = SeedTarget(root, path, view, r, parts)) return rc;
    return WithHive(s, HivePath(), true, [&](hive::Hive& h, bool& changed) -> uint32_t {
      bool created = false;
      (void)CreatePath(h, r, parts, created);
      // Cannot be null, since CreatePath has just made every key on the path.
      hive::Key* k = FindKey(h, r, parts);
      hive::Value* v = k->FindValue(name);
      if (v == nullptr) {
        k->values.push_back(hive::Value{std::u16string(name), 0, {}});
        v = &k->values.back();
      }
      v->type = type;
      v->data.assign(data.begin(), data.end());
      changed = true;
      return ERROR_SUCCESS;
    });
  });
}

uint32_t SeedString(HKEY root, std::u16string_view path, std::u16string_view name, std::u16string_view text,
                    uint32_t type, uint32_t view) {
  std::vector<uint8_t> bytes;
  // This part runs outside Guarded, so running out of memory has to be caught here.
  try {
    bytes.reserve(text.size() * 2 + 2);
    for (char16_t c : text) {
      bytes.push_back(static_cast<uint8_t>(c));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    // Ends the text with a UTF-16 NUL that counts towards the stored size: "ab" becomes 61 00 62
    // 00 00 00, six bytes.
    bytes.push_back(0);
    bytes.push_back(0);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return SeedValue(root, path, name, type, bytes, view);
}

uint32_t SeedDword(HKEY root, std::u16string_view path, std::u16string_view name, uint32_t number, uint32_t view) {
  // Low byte first whatever the host's byte order: 1 becomes 01 00 00 00.
  const uint8_t bytes[4] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                            static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
  return SeedValue(root, path, name, REG_DWORD, bytes, view);
}

// Also false when the path is invalid or the hive cannot be read, so false alone does not prove
// that the key is missing.
bool PeekKey(HKEY root, std::u16string_view path, uint32_t view) {
  bool found = false;
  (void)Guarded([&](State& s) -> uint32_t {
    hive::Root r{};
    std::vector<std::u16string> parts;
    if (uint32_t rc = SeedTarget(root, path, view, r, parts)) return rc;
    return WithHive(s, HivePath(), false, [&](hive::Hive& h, bool&) -> uint32_t {
      found = FindKey(h, r, parts) != nullptr;
      return ERROR_SUCCESS;
    });
  });
  return found;
}

std::optional<StoredValue> PeekValue(HKEY root, std::u16string_view path, std::u16string_view name, uint32_t view) {
  std::optional<StoredValue> out;
  uint32_t rc = Guarded([&](State& s) -> uint32_t {
    hive::Root r{};
    std::vector<std::u16string> parts;
    if (uint32_t sr = SeedTarget(root, path, view, r, parts)) return sr;
    return WithHive(s, HivePath(), false, [&](hive::Hive& h, bool&) -> uint32_t {
      const hive::Key* k = FindKey(h, r, parts);
      const hive::Value* v = k == nullptr ? nullptr : k->FindValue(name);
      // Copies the data, because the tree may be replaced once the mutex is released.
      if (v != nullptr) out = StoredValue{v->type, v->data};
      return ERROR_SUCCESS;
    });
  });
  if (rc != ERROR_SUCCESS) out.reset();
  return out;
}

void SetDeleteKeyExAvailable(bool available) {
  (void)Guarded([&](State& s) -> uint32_t {
    s.deleteKeyExAvailable = available;
    return ERROR_SUCCESS;
  });
}

// A `root` that is not predefined is ignored. Handles opened earlier keep their rights, so values
// can still be set through them; creating and deleting keys looks at the flag on each call.
void SetWriteProtected(HKEY root, bool writeProtected) {
  (void)Guarded([&](State& s) -> uint32_t {
    if (std::optional<hive::Root> r = PredefinedRoot(root)) s.writeProtected[static_cast<size_t>(*r)] = writeProtected;
    return ERROR_SUCCESS;
  });
}

// `nth` counts from 1, so 1 makes the next call fail. A new setting replaces the pending one, and
// ERROR_SUCCESS or an `nth` of 0 leaves none pending.
void FailCall(RegistryCall call, uint32_t nth, uint32_t error) {
  if (call >= RegistryCall::kCount) return;
  (void)Guarded([&](State& s) -> uint32_t {
    s.faults[static_cast<size_t>(call)] = error == ERROR_SUCCESS ? Fault{} : Fault{nth, error};
    return ERROR_SUCCESS;
  });
}

// Counts since the last ResetControls, with failed calls included.
uint32_t CallCount(RegistryCall call) {
  if (call >= RegistryCall::kCount) return 0;
  uint32_t count = 0;
  (void)Guarded([&](State& s) -> uint32_t {
    count = s.counts[static_cast<size_t>(call)];
    return ERROR_SUCCESS;
  });
  return count;
}

}  // namespace registry_testing
}  // namespace win
