// platform/win/module/module.cpp
#include "platform/win/module/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/win/core/utf8.h"

namespace win {

// Raised with release order after a dlclose and read with acquire order in ModuleUnloadCount.
// Besides the last FreeLibrary, a load whose entry refuses the attach also counts, since its code
// leaves the process too.
std::atomic<uint64_t> detail::g_module_unloads{0};

namespace {

// One module the process has seen. Records are never freed, so a handle
// stays a valid key for the life of the process.
struct ModuleRecord {
  std::u16string path;  // canonical path, or the built-in's name
  void* dl = nullptr;   // dlopen handle while loaded (files)
  // Non-null marks the record as a built-in; the look-ups by key and by path both tell the two
  // kinds apart by this field alone.
  BuiltinResolver builtin = nullptr;
  std::array<BuiltinResolver, 4> extraExports{};  // asked after `builtin`, in order (AddBuiltinExports)
  std::u16string builtinKey;      // lower-case name without ".dll" (built-ins)
  uint32_t loads = 0;             // LoadLibraryExW and counting GetModuleHandleExW calls
  ModuleEntryFn entry = nullptr;  // the module's entry while loaded, if it has one
  bool exitNotified = false;      // told that the process is ending (entry not called again)
};

struct ModuleTable {
  std::mutex mu;
  // Guarded by mu. A deque keeps element addresses stable.
  std::deque<ModuleRecord> records;
};

// Built on first use, so built-ins can be registered from static initialisers of other source
// files whatever order those run in.
ModuleTable& Table() {
  static ModuleTable* table = new ModuleTable;  // lives to the end of the process
  return *table;
}

// The loader lock: held across a file module's load or last free and its
// entry's call, so entries run one at a time and a second loader of the same
// module waits for its attach. Recursive: an entry may load modules.
std::recursive_mutex& LoaderLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex;
  return *lock;
}

void RegisterExitNotification() {
  // The static's initialiser runs once even when several threads arrive together, so atexit gets a
  // single handler however many modules have entries.
  static const bool registered = [] {
    std::atexit([] { NotifyProcessExit(); });
    return true;
  }();
  (void)registered;
}

// A handle is simply the record's address. This holds only while records are appended and never
// erased or moved.
HMODULE HandleOf(ModuleRecord* record) { return reinterpret_cast<HMODULE>(record); }

// The record a handle names; null for a handle never handed out. Caller holds mu.
ModuleRecord* FindLocked(ModuleTable& table, HMODULE module) {
  // The handle is compared with each record's address and not dereferenced, so a made-up value
  // just finds nothing.
  for (ModuleRecord& r : table.records) {
    if (HandleOf(&r) == module) return &r;
  }
  return nullptr;
}

ModuleRecord* FindByPathLocked(ModuleTable& table, const std::u16string& path) {
  for (ModuleRecord& r : table.records) {
    // Built-ins are passed over because their path is a bare name such as "shell32.dll", not a
    // file. The caller holds mu.
    if (r.builtin == nullptr && r.path == path) return &r;
  }
  return nullptr;
}

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// The key a built-in module is known by: lower case, without ".dll".
std::u16string BuiltinKey(std::u16string_view name) {
  std::u16string key;
  for (char16_t c : name) key.push_back(AsciiLower(c));
  // "Shell32.DLL" is lowered to "shell32.dll" (11 units) and cut to "shell32" (7). A name that is
  // only ".dll" has 4 units, fails the size test and stays whole, so the suffix never leaves an
  // empty key.
  if (key.size() > 4 && key.compare(key.size() - 4, 4, u".dll") == 0) key.resize(key.size() - 4);
  return key;
}

bool HasFolder(std::u16string_view name) { return name.find_first_of(u"\\/") != std::u16string_view::npos; }

std::optional<std::string> Canonical(const std::string& path) {
  // With a null second argument realpath allocates the result with malloc, hence the free below.
  // It fails when the path does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

std::u16string ProgramPath() {
  char link[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
  if (n <= 0) return {};
  // readlink writes no terminating NUL, so the length has to come from n.
  return Utf8ToUtf16Lossy(std::string_view(link, static_cast<size_t>(n)));
}

}  // namespace

namespace {
// Stands in as the resolver of a built-in that got extra exports before its own registration. It
// keeps `builtin` non-null, so the record counts as a built-in, and it finds nothing, so look-ups
// go on to the extras.
FARPROC NoExports(const char*) noexcept { return nullptr; }
}  // namespace

bool AddBuiltinExports(std::u16string_view name, BuiltinResolver resolver) noexcept {
  if (resolver == nullptr) return false;
  ModuleTable& table = Table();
  try {
    const std::u16string key = BuiltinKey(name);
    std::lock_guard<std::mutex> lock(table.mu);
    ModuleRecord* found = nullptr;
    for (ModuleRecord& r : table.records) {
      // At most one record can match, since both registration functions search for the key under
      // mu before they append.
      if (r.builtin != nullptr && r.builtinKey == key) found = &r;
    }
    if (found == nullptr) {
      found = &table.records.emplace_back();
      found->builtin = &NoExports;
      found->builtinKey = key;
      found->path = key + u".dll";
    }
    // Slots fill from the front without gaps. A repeated resolver is therefore met before the
    // first empty slot and is not stored twice; when all four hold other resolvers the loop runs
    // out and the answer is false.
    for (BuiltinResolver& slot : found->extraExports) {
      if (slot == resolver) return true;
      if (slot == nullptr) {
        slot = resolver;
        return true;
      }
    }
  } catch (...) {
  }
  return false;
}

void RegisterBuiltinModule(std::u16string_view name, BuiltinResolver resolver) noexcept {
  ModuleTable& table = Table();
  try {
    const std::u16string key = BuiltinKey(name);
    std::lock_guard<std::mutex> lock(table.mu);
    for (ModuleRecord& r : table.records) {
      if (r.builtin != nullptr && r.builtinKey == key) {
        // Only the main resolver is replaced. The record, its handle, its load count and its extra
        // resolvers stay, so the order of RegisterBuiltinModule and AddBuiltinExports does not
        // matter.
        r.builtin = resolver;
        return;
      }
    }
    ModuleRecord& r = table.records.emplace_back();
    r.builtin = resolver;
    r.builtinKey = key;
    r.path = key + u".dll";
  } catch (...) {
    // Registration runs at start-up; without memory the module stays unknown.
  }
}

HMODULE LoadLibraryExW(const char16_t* fileName, void* reserved, uint32_t flags) noexcept {
  if (fileName == nullptr || reserved != nullptr || (flags & ~LOAD_WITH_ALTERED_SEARCH_PATH) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::u16string_view name(fileName);
    // The long-path prefix only says "take the rest as it stands".
    constexpr std::u16string_view kLongPathPrefix = u"\\\\?\\";
    const bool literal = name.substr(0, kLongPathPrefix.size()) == kLongPathPrefix;
    if (literal) name.remove_prefix(kLongPathPrefix.size());
    ModuleTable& table = Table();
    // After the prefix the rest must be a file path, so "\\?\shell32" fails here instead of
    // reaching the built-in shell32.
    if (literal && !HasFolder(name)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    if (!HasFolder(name)) {
      const std::u16string key = BuiltinKey(name);
      std::lock_guard<std::mutex> lock(table.mu);
      for (ModuleRecord& r : table.records) {
        if (r.builtin != nullptr && r.builtinKey == key) {
          ++r.loads;
          return HandleOf(&r);
        }
      }
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    std::u16string slashed(name);
    for (char16_t& c : slashed) {
      if (c == u'\\') c = u'/';
    }
    const std::optional<std::string> utf8 = Utf16ToUtf8(slashed);
    if (!utf8) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return nullptr;
    }
    struct stat st {};
    // Checking the file first separates the two errors: a missing file or a directory gives
    // ERROR_MOD_NOT_FOUND, and only a file the dynamic linker refuses gives ERROR_BAD_EXE_FORMAT.
    if (::stat(utf8->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // Records are keyed by the resolved path, so a symbolic link and its target share one record,
    // one handle and one load count.
    const std::optional<std::string> canonical = Canonical(*utf8);
    if (!canonical) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    std::lock_guard<std::recursive_mutex> loader(LoaderLock());
    // Called without mu, because dlopen runs the library's static initialisers and these may
    // register built-ins or call other functions here that lock mu, which is not recursive.
    void* dl = ::dlopen(canonical->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
      SetLastError(ERROR_BAD_EXE_FORMAT);
      return nullptr;
    }
    const std::u16string path = Utf8ToUtf16Lossy(*canonical);
    ModuleRecord* record = nullptr;
    ModuleEntryFn attach = nullptr;
    {
      std::lock_guard<std::mutex> lock(table.mu);
      record = FindByPathLocked(table, path);
      if (record == nullptr) {
        record = &table.records.emplace_back();
        record->path = path;
      }
      if (record->dl != nullptr) {
        ::dlclose(dl);  // one dlopen reference per record; the count is ours
      } else {
        record->dl = dl;
        record->entry = reinterpret_cast<ModuleEntryFn>(::dlsym(dl, kModuleEntrySymbol));
        record->exitNotified = false;
        // Set only on the path that stores a new dl, so a later load of a resident module returns
        // its handle without a second attach. This also covers an entry that loads its own module
        // while attaching.
        attach = record->entry;
      }
      ++record->loads;
    }
    if (attach != nullptr) {
      RegisterExitNotification();
      // mu is released by now, so the entry can call back into functions that lock it; the loader
      // lock is still held and keeps other loaders waiting until the attach has finished.
      if (attach(HandleOf(record), DLL_PROCESS_ATTACH, nullptr) == 0) {
        attach(HandleOf(record), DLL_PROCESS_DETACH, nullptr);
        void* unload = nullptr;
        {
          std::lock_guard<std::mutex> lock(table.mu);
          // The record is emptied under mu before the code is unmapped, so GetProcAddress answers
          // ERROR_INVALID_HANDLE from here on. The record itself stays, and a later load of the
          // same file reuses it.
          record->loads = 0;
          record->entry = nullptr;
          unload = std::exchange(record->dl, nullptr);
        }
        ::dlclose(unload);
        detail::g_module_unloads.fetch_add(1, std::memory_order_release);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
      }
    }
    return HandleOf(record);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

HMODULE LoadLibraryW(const char16_t* fileName) noexcept { return LoadLibraryExW(fileName, nullptr, 0); }

bool FreeLibrary(HMODULE module) noexcept {
  ModuleTable& table = Table();
  // The loader lock is taken before mu, as in LoadLibraryExW and NotifyProcessExit. Taking them
  // the other way round anywhere could deadlock two threads.
  std::lock_guard<std::recursive_mutex> loader(LoaderLock());
  void* unload = nullptr;
  ModuleEntryFn detach = nullptr;
  {
    std::lock_guard<std::mutex> lock(table.mu);
    ModuleRecord* record = FindLocked(table, module);
    // The zero check also keeps the unsigned count from wrapping below. A built-in whose handle
    // came only from GetModuleHandleW has no loads and is refused here.
    if (record == nullptr || record->loads == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    // A built-in just loses a count, as it has no dl to close. For a file module the fields are
    // cleared under mu, while the entry call and dlclose wait until mu is released.
    if (--record->loads == 0 && record->builtin == nullptr) {
      unload = std::exchange(record->dl, nullptr);
      // An entry already told of the process's end gets no second detach, though its library is
      // still closed.
      detach = record->exitNotified ? nullptr : record->entry;
      record->entry = nullptr;
    }
  }
  if (detach != nullptr) detach(module, DLL_PROCESS_DETACH, nullptr);
  if (unload != nullptr) {
    ::dlclose(unload);
    // After the code is gone: a reader that saw the old count read data of
    // the module while it was still there.
    detail::g_module_unloads.fetch_add(1, std::memory_order_release);
  }
  return true;
}

void NotifyProcessExit() noexcept {
  ModuleTable& table = Table();
  std::lock_guard<std::recursive_mutex> loader(LoaderLock());
  // Each round starts again from the first record, because the entry just called may have loaded
  // or freed modules. The flag is set before the call, so no module is picked twice, and entries
  // run in the order their records were created.
  for (;;) {
    ModuleRecord* next = nullptr;
    {
      std::lock_guard<std::mutex> lock(table.mu);
      for (ModuleRecord& r : table.records) {
        if (r.dl != nullptr && r.entry != nullptr && !r.exitNotified) {
          r.exitNotified = true;
          next = &r;
          break;
        }
      }
    }
    if (next == nullptr) return;
    // Non-null: the process is ending.
    next->entry(HandleOf(next), DLL_PROCESS_DETACH, reinterpret_cast<void*>(uintptr_t{1}));
  }
}

bool InReadOnlyModuleImage(const void* address, size_t size) noexcept {
  if (address == nullptr) return false;
  struct Query {
    uintptr_t begin;
    uintptr_t end;
    bool found;
  } query{reinterpret_cast<uintptr_t>(address), reinterpret_cast<uintptr_t>(address) + size, false};
  // Catches an address plus size that wraps: 0xFFFFFFFFFFFFF000 with size 0x2000 would end at
  // 0x1000, below its start.
  if (query.end < query.begin) return false;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* q = static_cast<Query*>(data);
        for (size_t i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          // PT_GNU_RELRO needs its own test because it covers part of a segment that is itself
          // flagged writable; the dynamic linker protects that part after relocation.
          const bool read_only =
              (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) == 0) || segment.p_type == PT_GNU_RELRO;
          if (!read_only) continue;
          const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          // Both ends are exclusive. In a segment from 0x1000 to 0x1500, 0x10 bytes at 0x14F0 end
          // at 0x1500 and fit, while 0x11 bytes do not. A range that spans two adjacent segments
          // is refused.
          if (q->begin >= start && q->end <= start + segment.p_memsz) {
            q->found = true;
            // A non-zero return ends the iteration over modules.
            return 1;
          }
        }
        return 0;
      },
      &query);
  return query.found;
}

namespace {

// The module's own export table, when it has one.
ModuleExportsFn ExportTableOf(void* dl) { return reinterpret_cast<ModuleExportsFn>(::dlsym(dl, kModuleExportsSymbol)); }

FARPROC FindInExportTable(ModuleExportsFn exports, const char* name) {
  size_t count = 0;
  const ModuleExport* rows = exports(&count);
  // For an ordinal the pointer's value is the number itself, so strcmp must not touch it.
  const bool byOrdinal = IsOrdinalName(name);
  const uintptr_t ordinal = reinterpret_cast<uintptr_t>(name);
  for (size_t i = 0; rows != nullptr && i < count; ++i) {
    const ModuleExport& row = rows[i];
    // Ordinal 0 marks a row exported by name only and a null name one exported by ordinal only, so
    // neither can match the other kind of look-up. The first matching row wins.
    if (byOrdinal ? (row.ordinal != 0 && row.ordinal == ordinal)
                  : (row.name != nullptr && std::strcmp(row.name, name) == 0)) {
      return row.address;
    }
  }
  return nullptr;
}

}  // namespace

FARPROC GetProcAddress(HMODULE module, const char* name) noexcept {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ModuleTable& table = Table();
  BuiltinResolver builtin = nullptr;
  std::array<BuiltinResolver, 4> extra{};
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> lock(table.mu);
    ModuleRecord* record = FindLocked(table, module);
    if (record == nullptr || (record->builtin == nullptr && record->dl == nullptr)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // The fields are copied so that mu is free before a resolver or the dynamic linker is called;
    // a resolver may then use the module functions itself.
    builtin = record->builtin;
    extra = record->extraExports;
    dl = record->dl;
  }
  // An ordinal is a number in the pointer: it reaches no resolver and no
  // dynamic-linker look-up, which would read it as a text.
  FARPROC address = nullptr;
  if (builtin != nullptr) {
    if (!IsOrdinalName(name)) {
      address = builtin(name);
      // The extras are asked only after the main resolver finds nothing, and the first null slot
      // ends the search because slots fill without gaps.
      for (size_t i = 0; address == nullptr && i < extra.size() && extra[i] != nullptr; ++i) address = extra[i](name);
    }
  } else if (const ModuleExportsFn exports = ExportTableOf(dl); exports != nullptr) {
    // The table has the last word: a name it lacks is not tried with dlsym, even if the library
    // exports that symbol.
    address = FindInExportTable(exports, name);
  } else if (!IsOrdinalName(name)) {
    address = reinterpret_cast<FARPROC>(::dlsym(dl, name));
  }
  if (address == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return address;
}

bool GetModuleHandleExW(uint32_t flags, const void* addressOrName, HMODULE* module) noexcept {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *module = nullptr;
  if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Dl_info info{};
  if (::dladdr(addressOrName, &info) == 0 || info.dli_fname == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  try {
    // The program itself is reported under its invocation name, which may
    // have no folder; its file is /proc/self/exe.
    std::u16string path;
    if (std::strchr(info.dli_fname, '/') == nullptr || info.dli_fname[0] == '\0') {
      path = ProgramPath();
    } else {
      const std::optional<std::string> canonical = Canonical(info.dli_fname);
      // When the reported path no longer resolves, for instance because the file was deleted after
      // loading, the name as given serves as the key.
      path = Utf8ToUtf16Lossy(canonical ? *canonical : std::string(info.dli_fname));
    }
    const bool count = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0;
    void* extra = nullptr;
    if (count) {
      const std::optional<std::string> utf8 = Utf16ToUtf8(path);
      // RTLD_NOLOAD gives a reference to a library only if it is already resident, and null
      // otherwise. It is taken before mu, as the dlopen in LoadLibraryExW is.
      extra = utf8 ? ::dlopen(utf8->c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
    }
    ModuleTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mu);
    ModuleRecord* record = FindByPathLocked(table, path);
    if (record == nullptr) {
      // A module loaded by other means gets its record here. With the unchanged-refcount flag its
      // load count stays 0, so FreeLibrary refuses the handle.
      record = &table.records.emplace_back();
      record->path = path;
    }
    if (count) {
      // Keeps one dlopen reference per record: the first counted call stores it, and later ones
      // give theirs back and only raise the count.
      if (record->dl == nullptr) {
        record->dl = extra;
      } else if (extra != nullptr) {
        ::dlclose(extra);
      }
      ++record->loads;
    }
    *module = HandleOf(record);
    return true;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

HMODULE GetModuleHandleW(const char16_t* moduleName) noexcept {
  if (moduleName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    const std::u16string_view name(moduleName);
    if (!HasFolder(name)) {
      const std::u16string key = BuiltinKey(name);
      ModuleTable& table = Table();
      std::lock_guard<std::mutex> lock(table.mu);
      for (ModuleRecord& r : table.records) {
        // Returned without raising the count, unlike LoadLibraryExW, so the caller has nothing to
        // free.
        if (r.builtin != nullptr && r.builtinKey == key) return HandleOf(&r);
      }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

uint32_t GetModuleFileNameW(HMODULE module, char16_t* buffer, uint32_t size) noexcept {
  if (buffer == nullptr && size > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::u16string path;
    if (module == nullptr) {
      path = ProgramPath();
      if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
      }
    } else {
      ModuleTable& table = Table();
      std::lock_guard<std::mutex> lock(table.mu);
      ModuleRecord* record = FindLocked(table, module);
      if (record == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
      }
      path = record->path;
    }
    // Strictly less leaves room for the NUL. "shell32.dll" has 11 units: size 12 fits and returns
    // 11, while size 11 gets the first 10 units and a NUL and also returns 11. The last error
    // tells these two apart.
    if (path.size() < size) {
      std::memcpy(buffer, path.data(), path.size() * sizeof(char16_t));
      buffer[path.size()] = u'\0';
      return static_cast<uint32_t>(path.size());
    }
    // With size 0 nothing is written, which is why a null buffer is accepted for that size; size -
    // 1 would also wrap.
    if (size > 0) {
      std::memcpy(buffer, path.data(), (size - 1) * sizeof(char16_t));
      buffer[size - 1] = u'\0';
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

}  // namespace win
