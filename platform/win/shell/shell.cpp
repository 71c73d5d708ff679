// platform/win/shell/shell.cpp
#include "platform/win/shell/shell.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/win/core/utf8.h"
#include "platform/win/module/module.h"
#include "platform/win/shell/testing/shell_testing.h"

namespace win {
namespace {

// One folder of the table: its path, or a failure (missing folders carry
// kHResultFileNotFound).
struct Folder {
  // Meaningful only while `failure` is 0; both folder calls check the failure first.
  std::u16string path;
  int32_t failure = 0;
};

struct FolderEntry {
  KNOWNFOLDERID id;
  int csidl;  // 0: the older call has none
};

// Translates a CSIDL number into the id that keys the folder table, so both folder calls read the
// same entry. It holds no paths itself.
constexpr FolderEntry kFolders[] = {
    {FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES},
    {FOLDERID_ProgramFilesX86, CSIDL_PROGRAM_FILESX86},
    {FOLDERID_ProgramFilesX64, 0},
    {FOLDERID_ProgramFilesCommon, CSIDL_PROGRAM_FILES_COMMON},
    {FOLDERID_ProgramFilesCommonX86, CSIDL_PROGRAM_FILES_COMMONX86},
    {FOLDERID_ProgramFilesCommonX64, 0},
    {FOLDERID_ProgramData, CSIDL_COMMON_APPDATA},
    {FOLDERID_RoamingAppData, CSIDL_APPDATA},
    {FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA},
    {FOLDERID_Windows, CSIDL_WINDOWS},
    {FOLDERID_System, CSIDL_SYSTEM},
    {FOLDERID_SystemX86, CSIDL_SYSTEMX86},
    {FOLDERID_Profile, CSIDL_PROFILE},
};

// An unset HOME and an empty one both fall back to /root.
std::u16string Home() {
  const char* home = std::getenv("HOME");
  return Utf8ToUtf16Lossy(home != nullptr && home[0] != '\0' ? home : "/root");
}

// The default table: where this platform keeps what each folder holds.
std::map<uint32_t, Folder> DefaultFolders() {
  // HOME is read when the table is built, so a later change of the variable shows only after
  // ResetShell. With HOME=/home/u, RoamingAppData becomes /home/u/.config.
  const std::u16string home = Home();
  return {
      {FOLDERID_ProgramFiles.id, {u"/opt"}},
      {FOLDERID_ProgramFilesX86.id, {u"/opt"}},
      {FOLDERID_ProgramFilesX64.id, {u"/opt"}},
      {FOLDERID_ProgramFilesCommon.id, {u"/usr/lib"}},
      {FOLDERID_ProgramFilesCommonX86.id, {u"/usr/lib"}},
      {FOLDERID_ProgramFilesCommonX64.id, {u"/usr/lib"}},
      {FOLDERID_ProgramData.id, {u"/var/lib"}},
      {FOLDERID_RoamingAppData.id, {home + u"/.config"}},
      {FOLDERID_LocalAppData.id, {home + u"/.local/share"}},
      {FOLDERID_Windows.id, {u"/usr"}},
      {FOLDERID_System.id, {u"/usr/lib"}},
      {FOLDERID_SystemX86.id, {u"/usr/lib32"}},
      {FOLDERID_Profile.id, {home}},
  };
}

struct ShellState {
  std::mutex mu;
  // Guarded by mu.
  bool loaded = false;
  // Keyed by KNOWNFOLDERID::id; empty until the first lookup, change or reset fills it.
  std::map<uint32_t, Folder> folders;
  bool knownFolderFunction = true;
};

// Created on first use and never destroyed, so code that runs while other statics are being built
// or torn down still finds a live mutex.
ShellState& State() {
  static ShellState* state = new ShellState;  // lives to the end of the process
  return *state;
}

// The table entry of `id` (copied under the lock); false for an id the
// table does not hold.
bool LookUp(uint32_t id, Folder& out) {
  ShellState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.loaded) {
    s.folders = DefaultFolders();
    s.loaded = true;
  }
  const auto it = s.folders.find(id);
  if (it == s.folders.end()) return false;
  out = it->second;
  return true;
}

// Replaces one entry, or adds it if the table has none for this id. The defaults must be loaded
// first: otherwise the next LookUp would find `loaded` false and overwrite the change with them.
void Change(uint32_t id, Folder folder) {
  ShellState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.loaded) {
    s.folders = DefaultFolders();
    s.loaded = true;
  }
  s.folders[id] = std::move(folder);
}

FARPROC ResolveShell32(const char* name) noexcept {
  if (std::strcmp(name, "SHGetFolderPathW") == 0) return reinterpret_cast<FARPROC>(&SHGetFolderPathW);
  if (std::strcmp(name, "SHGetKnownFolderPath") == 0) {
    ShellState& s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    // The switch is read at each lookup by name. Turning it off makes later lookups return null,
    // while pointers already bound keep working.
    if (s.knownFolderFunction) return reinterpret_cast<FARPROC>(&SHGetKnownFolderPath);
  }
  return nullptr;
}

// Registers "shell32" with the module stand-in. This file also holds
// CoTaskMemFree, which every user of the known-folder call needs, so the
// registration is linked in wherever the shell is used.
const bool kRegistered = [] {
  RegisterBuiltinModule(u"shell32", &ResolveShell32);
  return true;
}();

}  // namespace

int32_t SHGetKnownFolderPath(const KNOWNFOLDERID& id, uint32_t flags, void* token, char16_t** path) noexcept {
  if (path == nullptr) return kHResultInvalidArg;
  *path = nullptr;
  // Masking out the one accepted flag leaves any other bit standing: 0x4000 leaves 0 and passes,
  // 0x4001 leaves 1 and is refused.
  if (token != nullptr || (flags & ~KF_FLAG_DONT_VERIFY) != 0) return kHResultInvalidArg;
  try {
    Folder folder;
    // An id outside the table gives the same result as a folder marked missing.
    if (!LookUp(id.id, folder)) return kHResultFileNotFound;
    if (folder.failure != 0) return folder.failure;
    // The added unit is for the terminator: "/opt" takes 5 units, 10 bytes. The block comes from
    // malloc because CoTaskMemFree releases it with free.
    auto* block = static_cast<char16_t*>(std::malloc((folder.path.size() + 1) * sizeof(char16_t)));
    if (block == nullptr) return kHResultOutOfMemory;
    std::memcpy(block, folder.path.data(), folder.path.size() * sizeof(char16_t));
    block[folder.path.size()] = u'\0';
    *path = block;
    return 0;
  } catch (...) {
    // Copying the table entry can throw, and an exception leaving a noexcept function would end
    // the process.
    return kHResultOutOfMemory;
  }
}

int32_t SHGetFolderPathW(void* window, int csidl, void* token, uint32_t flags, char16_t* path) noexcept {
  if (path == nullptr || window != nullptr || token != nullptr || flags != SHGFP_TYPE_CURRENT) {
    return kHResultInvalidArg;
  }
  // From here on a failure leaves the caller with an empty string; the argument failures above
  // leave the buffer untouched.
  path[0] = u'\0';
  const FolderEntry* entry = nullptr;
  for (const FolderEntry& e : kFolders) {
    // Without the test for 0, a caller passing 0 would match the folders that have no CSIDL
    // number.
    if (e.csidl != 0 && e.csidl == csidl) entry = &e;
  }
  if (entry == nullptr) return kHResultInvalidArg;
  try {
    Folder folder;
    if (!LookUp(entry->id.id, folder)) return kHResultFileNotFound;
    if (folder.failure != 0) return folder.failure;
    // The buffer of 260 units includes the terminator, so the longest path that fits is 259 units.
    if (folder.path.size() >= MAX_PATH) return static_cast<int32_t>(0x80070000u | ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(path, folder.path.data(), folder.path.size() * sizeof(char16_t));
    path[folder.path.size()] = u'\0';
    return 0;
  } catch (...) {
    return kHResultOutOfMemory;
  }
}

// Takes only blocks from malloc, as SHGetKnownFolderPath hands out.
void CoTaskMemFree(void* block) noexcept {
  (void)kRegistered;
  std::free(block);
}

}  // namespace win

namespace win::shell_testing {

void SetKnownFolder(const KNOWNFOLDERID& id, std::u16string_view path) { Change(id.id, Folder{std::u16string(path)}); }

void SetKnownFolderMissing(const KNOWNFOLDERID& id) { Change(id.id, Folder{{}, kHResultFileNotFound}); }

// `hresult` must not be 0, which would read as a folder that exists with an empty path.
void SetKnownFolderFailure(const KNOWNFOLDERID& id, int32_t hresult) { Change(id.id, Folder{{}, hresult}); }

// Affects only lookups by name; SHGetKnownFolderPath called directly still answers.
void SetKnownFolderFunctionPresent(bool present) {
  ShellState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.knownFolderFunction = present;
}

// Rebuilds the table at once, reading HOME again, and does so under one lock so that no other
// thread sees it half reset.
void ResetShell() {
  ShellState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.folders = DefaultFolders();
  s.loaded = true;
  s.knownFolderFunction = true;
}

}  // namespace win::shell_testing
