/*
 * Answers run-time queries about processes, the environment and tokens, and hands the functions
 * out by name through module resolvers. A process query turns /proc into a list of entries, sizes
 * one aligned record for each, and fills the caller's buffer only when the whole list fits. Each
 * resolver compares names exactly and returns null for a name it does not hold.
 * EnsureSessionApiModules has to run before a caller binds by name, while direct calls work
 * without it. Nothing is cached between queries, so two calls in a row can return different lists.
 */
#include "platform/win/session_apis/session_apis.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/win/core/utf8.h"
#include "platform/win/module/module.h"
#include "platform/win/process/process.h"
#include "platform/win/sync/token.h"

extern char** environ;

namespace win {
namespace {

// The image name of a process: its program file's name, else the kernel's
// short name of it. Empty when neither can be read.
std::string ImageNameOf(const std::string& pid) {
  char link[4096];
  // readlink writes no terminator, so one byte of the buffer is held back for the one added below.
  const ssize_t n = ::readlink(("/proc/" + pid + "/exe").c_str(), link, sizeof link - 1);
  // The link cannot be read for kernel threads, nor for processes this user may not inspect; those
  // fall through to the short name in comm.
  if (n > 0) {
    link[n] = '\0';
    const char* slash = std::strrchr(link, '/');
    // "/usr/bin/cat" gives "cat".
    return slash != nullptr ? slash + 1 : link;
  }
  std::string comm;
  if (FILE* f = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) comm = line;
    std::fclose(f);
  }
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

struct Entry {
  uint32_t pid;
  uint32_t session;
  std::u16string name;
};

// If /proc cannot be opened the list is empty, which the query reports as success with 0 bytes.
std::vector<Entry> ListProcesses() {
  std::vector<Entry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Only names that are numbers to the last character are processes: "self" converts nothing,
    // and a name such as "12ab" leaves a tail.
    if (end == e->d_name || *end != '\0' || pid == 0 || pid > UINT32_MAX) continue;
    const std::string name = ImageNameOf(e->d_name);
    if (name.empty()) continue;
    uint32_t session = 0;
    if (!ProcessIdToSessionId(static_cast<uint32_t>(pid), &session)) continue;  // gone meanwhile
    std::u16string wide = Utf8ToUtf16Lossy(name);
    // The record keeps the name's length as a 16-bit byte count. 0x7FFF units are 65534 bytes,
    // which fits; one unit more would be 65536 and wrap to 0.
    if (wide.size() > 0x7FFF) continue;
    out.push_back(Entry{static_cast<uint32_t>(pid), session, std::move(wide)});
  }
  ::closedir(dir);
  return out;
}

constexpr size_t kAlign = alignof(SystemProcessRecord);

// Header plus name, rounded up so that the next record starts aligned. With a 40-byte header and
// 8-byte alignment, a 5-unit name gives 50 raw bytes and a 56-byte record. The sizing pass and the
// filling pass must both use this function, or the records would overrun the checked length.
size_t RecordSize(const Entry& e) {
  const size_t raw = sizeof(SystemProcessRecord) + e.name.size() * sizeof(char16_t);
  return (raw + kAlign - 1) / kAlign * kAlign;
}

FARPROC ResolveNtdllSession(const char* name) noexcept {
  if (std::strcmp(name, "NtQuerySystemInformation") == 0) return reinterpret_cast<FARPROC>(&NtQuerySystemInformation);
  return nullptr;
}

// These wrappers have exactly the types that callers cast the exports back to, since calling
// through a different function type is undefined.
bool OpenProcessTokenExport(HANDLE process, uint32_t access, HANDLE* token) noexcept {
  return OpenProcessToken(process, access, token);
}
bool ImpersonateExport(HANDLE token) noexcept { return ImpersonateLoggedOnUser(token); }
bool RevertExport() noexcept { return RevertToSelf(); }

FARPROC ResolveAdvapi32(const char* name) noexcept {
  if (std::strcmp(name, "OpenProcessToken") == 0) return reinterpret_cast<FARPROC>(&OpenProcessTokenExport);
  if (std::strcmp(name, "ImpersonateLoggedOnUser") == 0) return reinterpret_cast<FARPROC>(&ImpersonateExport);
  if (std::strcmp(name, "RevertToSelf") == 0) return reinterpret_cast<FARPROC>(&RevertExport);
  return nullptr;
}

FARPROC ResolveUserenv(const char* name) noexcept {
  if (std::strcmp(name, "CreateEnvironmentBlock") == 0) return reinterpret_cast<FARPROC>(&CreateEnvironmentBlock);
  if (std::strcmp(name, "DestroyEnvironmentBlock") == 0) return reinterpret_cast<FARPROC>(&DestroyEnvironmentBlock);
  return nullptr;
}

}  // namespace

int32_t NtQuerySystemInformation(uint32_t infoClass, void* buffer, uint32_t length, uint32_t* returnLength) noexcept {
  if (infoClass != SystemProcessInformation) return kStatusInvalidInfoClass;
  try {
    const std::vector<Entry> list = ListProcesses();
    size_t needed = 0;
    for (const Entry& e : list) needed += RecordSize(e);
    if (needed > UINT32_MAX) needed = UINT32_MAX;
    // Set before the size check, so that a caller whose buffer is too small learns how much to
    // allocate.
    if (returnLength != nullptr) *returnLength = static_cast<uint32_t>(needed);
    if (buffer == nullptr || length < needed || list.empty()) {
      return list.empty() ? 0 : kStatusInfoLengthMismatch;
    }
    auto* at = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < list.size(); ++i) {
      const Entry& e = list[i];
      const size_t size = RecordSize(e);
      // The name lies directly behind its header, and the record points at it there. A caller that
      // copies the buffer elsewhere still has pointers into the first one.
      auto* name = reinterpret_cast<char16_t*>(at + sizeof(SystemProcessRecord));
      std::memcpy(name, e.name.data(), e.name.size() * sizeof(char16_t));
      SystemProcessRecord record{};
      // The step includes the padding after the name; 0 marks the last record and ends the
      // caller's walk.
      record.NextEntryOffset = i + 1 < list.size() ? static_cast<uint32_t>(size) : 0;
      record.NumberOfThreads = 1;
      record.ImageNameLength = static_cast<uint16_t>(e.name.size() * sizeof(char16_t));
      record.ImageNameMaximumLength = record.ImageNameLength;
      record.ImageNameBuffer = name;
      record.UniqueProcessId = e.pid;
      record.SessionId = e.session;
      std::memcpy(at, &record, sizeof record);
      at += size;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return static_cast<int32_t>(0xC0000017u);  // no memory
  }
}

bool CreateEnvironmentBlock(void** block, HANDLE /*token*/, bool /*inherit*/) noexcept {
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  try {
    std::u16string text;
    // "A=1" and "B=2" become A=1, terminator, B=2, terminator, and the final terminator: 9 units.
    // An empty environment still gives that final one, so the allocation is never of size zero.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      text += Utf8ToUtf16Lossy(*e);
      text.push_back(u'\0');
    }
    text.push_back(u'\0');
    auto* out = static_cast<char16_t*>(std::malloc(text.size() * sizeof(char16_t)));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    *block = out;
    return true;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

bool DestroyEnvironmentBlock(void* block) noexcept {
  std::free(block);
  return true;
}

void EnsureSessionApiModules() noexcept {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until the modules are registered.
  static const bool registered = [] {
    RegisterBuiltinModule(u"advapi32", &ResolveAdvapi32);
    RegisterBuiltinModule(u"userenv", &ResolveUserenv);
    AddBuiltinExports(u"ntdll", &ResolveNtdllSession);
    return true;
  }();
  (void)registered;
}

}  // namespace win
