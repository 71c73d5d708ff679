// zyn/host/environment/environment.cpp
#include "zyn/host/environment/environment.h"

#include <string_view>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/file/directory.h"
#include "platform/win/module/module.h"
#include "platform/win/registry/registry.h"
#include "platform/win/shell/shell.h"
#include "zyn/base/exception.h"
#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/datetime/system.h"
#include "zyn/host/environment/prefixed_tracer.h"
#include "zyn/host/paths/path_rules.h"

namespace zyn::host {
namespace {

// The first buffer of the process-path and registry calls, and how often the
// process-path calls are tried.
constexpr uint32_t kFirstBufferUnits = win::MAX_PATH;
constexpr uint32_t kRegistryFirstUnits = 64;
constexpr int kPathAttempts = 5;

// What a source answers for a name.
enum class Lookup { kFound, kNotFound };

// Folds only A to Z; other units must match exactly, so name comparison does not depend on a
// locale.
char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Guarantees a failure: when the code maps to a result that is no failure, the caller still gets
// ePlatformError and does not carry on with an unset value.
result_t WindowsFailure(uint32_t error) noexcept {
  const result_t r = Win32ErrorToResult(error);
  return ZYN_FAILED(r) ? r : ePlatformError;
}

// A failed folder call: a Windows error (facility 7) as the mapped result,
// anything else the unspecified platform error.
result_t FolderFailure(int32_t hr) noexcept {
  if (ResultFacility(hr) == 7) return WindowsFailure(static_cast<uint32_t>(hr));
  return ePlatformError;
}

// The kind picks the branch in ResolveBuiltin; only kKnownFolder and kSystemDrive use the folder
// fields of the entry.
enum class Builtin {
  kKnownFolder,
  kSystemDrive,
  kSlash,
  kCurrentDir,
  kExecutableFile,
  kExecutableDirectory,
};

struct BuiltinEntry {
  std::u16string_view name;
  Builtin kind;
  win::KNOWNFOLDERID folder;
  // Used only when SHGetKnownFolderPath is absent; a folder entry with 0 then counts as not found.
  int csidl;                        // 0: none
  const char16_t* environmentText;  // expanded when the known folder does not exist
};

constexpr win::KNOWNFOLDERID kNoFolder{0};

// Searched after the configured variables and before the registry, so a configured variable of the
// same name hides an entry. Several names share one folder, such as systemroot, sysroot and
// windir. The two W6432 entries have no CSIDL and carry an environment text as their second
// source.
constexpr BuiltinEntry kBuiltins[] = {
    {u"programfiles", Builtin::kKnownFolder, win::FOLDERID_ProgramFiles, win::CSIDL_PROGRAM_FILES, nullptr},
    {u"programfiles(x86)", Builtin::kKnownFolder, win::FOLDERID_ProgramFilesX86, win::CSIDL_PROGRAM_FILESX86, nullptr},
    {u"programw6432", Builtin::kKnownFolder, win::FOLDERID_ProgramFilesX64, 0, u"%ProgramW6432%"},
    {u"commonprogramfiles", Builtin::kKnownFolder, win::FOLDERID_ProgramFilesCommon, win::CSIDL_PROGRAM_FILES_COMMON,
     nullptr},
    {u"commonprogramfiles(x86)", Builtin::kKnownFolder, win::FOLDERID_ProgramFilesCommonX86,
     win::CSIDL_PROGRAM_FILES_COMMONX86, nullptr},
    {u"commonprogramw6432", Builtin::kKnownFolder, win::FOLDERID_ProgramFilesCommonX64, 0, u"%CommonProgramW6432%"},
    {u"programdata", Builtin::kKnownFolder, win::FOLDERID_ProgramData, win::CSIDL_COMMON_APPDATA, nullptr},
    {u"allusersprofile", Builtin::kKnownFolder, win::FOLDERID_ProgramData, win::CSIDL_COMMON_APPDATA, nullptr},
    {u"appdata", Builtin::kKnownFolder, win::FOLDERID_RoamingAppData, win::CSIDL_APPDATA, nullptr},
    {u"localappdata", Builtin::kKnownFolder, win::FOLDERID_LocalAppData, win::CSIDL_LOCAL_APPDATA, nullptr},
    {u"systemdrive", Builtin::kSystemDrive, win::FOLDERID_Windows, win::CSIDL_WINDOWS, nullptr},
    {u"systemroot", Builtin::kKnownFolder, win::FOLDERID_Windows, win::CSIDL_WINDOWS, nullptr},
    {u"sysroot", Builtin::kKnownFolder, win::FOLDERID_Windows, win::CSIDL_WINDOWS, nullptr},
    {u"windir", Builtin::kKnownFolder, win::FOLDERID_Windows, win::CSIDL_WINDOWS, nullptr},
    {u"systemdir", Builtin::kKnownFolder, win::FOLDERID_System, win::CSIDL_SYSTEM, nullptr},
    {u"systemdirx86", Builtin::kKnownFolder, win::FOLDERID_SystemX86, win::CSIDL_SYSTEMX86, nullptr},
    {u"sysdir", Builtin::kKnownFolder, win::FOLDERID_System, win::CSIDL_SYSTEM, nullptr},
    {u"sysdirx86", Builtin::kKnownFolder, win::FOLDERID_SystemX86, win::CSIDL_SYSTEMX86, nullptr},
    {u"userprofile", Builtin::kKnownFolder, win::FOLDERID_Profile, win::CSIDL_PROFILE, nullptr},
    {u"/", Builtin::kSlash, kNoFolder, 0, nullptr},
    {u"currentdir", Builtin::kCurrentDir, kNoFolder, 0, nullptr},
    {u"cd", Builtin::kCurrentDir, kNoFolder, 0, nullptr},
    {u"executableimagefile", Builtin::kExecutableFile, kNoFolder, 0, nullptr},
    {u"executableimagedirectory", Builtin::kExecutableDirectory, kNoFolder, 0, nullptr},
};

// Replaces %name% references in a text. ExpandString starts Expand at depth 0, Expand asks Resolve
// for each name, and Resolve expands values from the variables or the registry by calling Expand
// one level deeper; built-in values are used as they are. InitializeObject must succeed before
// ExpandString is called, since it sets the shell function pointers KnownFolder relies on. After
// that no member changes: the state of an expansion lives in its Budget and its unresolved flag.
class Environment : public ObjectImpl<IEnvironment> {
 public:
  Environment(objptr_t<ITracer> tracer, EnvironmentConfig&& config) noexcept
      : m_tracer(std::move(tracer)),
        m_variables(std::move(config.variables)),
        m_registryKey(std::move(config.registryKey)) {}

  // The second creation step: the registry key and the shell. A failure is
  // traced through the environment's tracer and becomes the creation's result.
  [[nodiscard]] result_t InitializeObject() noexcept {
    try {
      Open();
      return sOk;
    } catch (...) {
      return ManageException(m_tracer.get(), kConstructionExceptionPrefix);
    }
  }

  result_t ExpandString(const char16_t* text, wstring_t* out) noexcept override;

 protected:
  ~Environment() override {
    // Either handle can be null, when no key was configured or when creation failed.
    if (m_key != nullptr) win::RegCloseKey(m_key);
    if (m_shell != nullptr) win::FreeLibrary(m_shell);
  }

 private:
  void Open() {
    // An empty key name is allowed and leaves m_key null; RegistryValue then finds nothing.
    if (!m_registryKey.empty()) {
      const uint32_t error =
          win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, m_registryKey.c_str(), 0, win::KEY_READ, &m_key);
      if (error != win::ERROR_SUCCESS) {
        m_key = nullptr;
        throw CheckResultFailedException(kEnvironmentSource, kEnvironmentKeyLine, Win32Error{error});
      }
    }
    m_shell = win::LoadLibraryW(u"shell32");
    if (m_shell == nullptr) ThrowShellFailure(win::GetLastError());
    m_knownFolder = reinterpret_cast<win::SHGetKnownFolderPathFn>(win::GetProcAddress(m_shell, "SHGetKnownFolderPath"));
    if (m_knownFolder == nullptr) {
      const uint32_t error = win::GetLastError();
      // Only a missing export leads to the older SHGetFolderPathW; another error ends the creation
      // with that error.
      if (error == win::ERROR_PROC_NOT_FOUND) {
        m_folderPath = reinterpret_cast<win::SHGetFolderPathWFn>(win::GetProcAddress(m_shell, "SHGetFolderPathW"));
      }
      // GetLastError belongs to the second lookup only if that lookup was made; otherwise the
      // saved error is the right one. It is read before ThrowShellFailure releases the handles,
      // which may change it.
      if (m_folderPath == nullptr) ThrowShellFailure(error == win::ERROR_PROC_NOT_FOUND ? win::GetLastError() : error);
    }
  }

  // Releases both handles and sets them to null, so that the destructor of the half-built object
  // does not release them again.
  [[noreturn]] void ThrowShellFailure(uint32_t error) {
    if (m_shell != nullptr) win::FreeLibrary(m_shell);
    m_shell = nullptr;
    if (m_key != nullptr) win::RegCloseKey(m_key);
    m_key = nullptr;
    throw CheckResultFailedException(kEnvironmentSource, kEnvironmentShellLine, WindowsFailure(error));
  }

  // What one expansion has spent so far (units copied at every level plus
  // references resolved), bounded by kMaxExpansionWork.
  struct Budget {
    size_t work = 0;
  };

  // depth is 0 for the caller's text and grows by one for each nested value. unresolved is only
  // ever set here, never cleared, so one unknown name at any depth marks the whole expansion.
  result_t Expand(std::u16string_view text, wstring_t& out, uint32_t depth, bool& unresolved, Budget& budget) const;
  result_t Resolve(std::u16string_view name, wstring_t& value, uint32_t depth, bool& unresolved, Lookup& lookup,
                   Budget& budget) const;
  result_t ResolveBuiltin(const BuiltinEntry& entry, wstring_t& value, Lookup& lookup) const;
  result_t KnownFolder(const BuiltinEntry& entry, wstring_t& value, Lookup& lookup) const;
  result_t RegistryValue(std::u16string_view name, wstring_t& value, Lookup& lookup) const;

  // Constant after construction.
  const objptr_t<ITracer> m_tracer;
  const StringPairVector m_variables;
  const wstring_t m_registryKey;
  // Set by the second creation step.
  win::HMODULE m_shell = nullptr;
  // After a successful Open exactly one of these two function pointers is set.
  win::SHGetKnownFolderPathFn m_knownFolder = nullptr;
  win::SHGetFolderPathWFn m_folderPath = nullptr;
  win::HKEY m_key = nullptr;
};

// A process path asked with a buffer of 260 units, then with the size the
// call asks for, at most five times. `call(buffer, size)` answers like
// GetCurrentDirectoryW (the length, or the size needed when it is larger
// than the buffer); `fileName` marks GetModuleFileNameW, which answers the
// buffer size when the name was cut and is then retried with twice the size.
template <typename Call>
result_t ProcessPath(Call call, bool fileName, wstring_t& out) {
  uint32_t size = kFirstBufferUnits;
  for (int attempt = 0; attempt < kPathAttempts; ++attempt) {
    out.resize(size);
    const uint32_t n = call(out.data(), size);
    if (n == 0) return WindowsFailure(win::GetLastError());
    if (n < size) {
      out.resize(n);
      return sOk;
    }
    // GetCurrentDirectoryW counts the terminator in the size it asks for: a path of 300 units
    // answers 301, and the next call with 301 returns 300, which is below the size.
    // GetModuleFileNameW gives no such hint, so its sizes run 260, 520, 1040, 2080, 4160.
    size = fileName ? size * 2 : n;
  }
  return WindowsFailure(win::ERROR_INSUFFICIENT_BUFFER);
}

result_t Environment::KnownFolder(const BuiltinEntry& entry, wstring_t& value, Lookup& lookup) const {
  if (m_knownFolder != nullptr) {
    char16_t* path = nullptr;
    // KF_FLAG_DONT_VERIFY gives the path without checking that the folder is on disk.
    const int32_t hr = m_knownFolder(entry.folder, win::KF_FLAG_DONT_VERIFY, nullptr, &path);
    if (hr >= 0) {
      // The caller of the shell function owns path and must free it with CoTaskMemFree; assign can
      // throw, so it is freed on both ways out.
      try {
        value.assign(path, path != nullptr ? std::char_traits<char16_t>::length(path) : 0);
      } catch (...) {
        win::CoTaskMemFree(path);
        throw;
      }
      win::CoTaskMemFree(path);
      lookup = Lookup::kFound;
      return sOk;
    }
    if (hr == win::kHResultFileNotFound && entry.environmentText != nullptr) {
      const std::u16string_view text(entry.environmentText);
      if (const result_t r = ExpandEnvironmentStrings(make_range(text.data(), text.size()), value); ZYN_FAILED(r)) {
        return r;
      }
      // An unknown variable is left as written, so an unchanged text means that the variable is
      // not set.
      lookup = value.view() == text ? Lookup::kNotFound : Lookup::kFound;
      return sOk;
    }
    return FolderFailure(hr);
  }
  if (entry.csidl == 0) {
    lookup = Lookup::kNotFound;
    return sOk;
  }
  // SHGetFolderPathW takes no buffer size and expects room for MAX_PATH units.
  char16_t buffer[win::MAX_PATH] = {};
  const int32_t hr = m_folderPath(nullptr, entry.csidl, nullptr, win::SHGFP_TYPE_CURRENT, buffer);
  if (hr < 0) return FolderFailure(hr);
  value.assign(buffer, std::char_traits<char16_t>::length(buffer));
  lookup = Lookup::kFound;
  return sOk;
}

result_t Environment::ResolveBuiltin(const BuiltinEntry& entry, wstring_t& value, Lookup& lookup) const {
  lookup = Lookup::kFound;
  switch (entry.kind) {
    case Builtin::kKnownFolder:
      return KnownFolder(entry, value, lookup);
    case Builtin::kSystemDrive: {
      if (const result_t r = KnownFolder(entry, value, lookup); ZYN_FAILED(r) || lookup != Lookup::kFound) return r;
      // The drive is the first two units, so C:\Windows becomes C:, and a shorter path has no
      // drive to give.
      if (value.size() < 2) return eInvalidPathName;
      value.resize(2);
      return sOk;
    }
    case Builtin::kSlash:
      value.assign(u"\\", 1);
      return sOk;
    case Builtin::kCurrentDir:
      return ProcessPath([](char16_t* b, uint32_t n) { return win::GetCurrentDirectoryW(n, b); }, false, value);
    case Builtin::kExecutableFile:
      return ProcessPath([](char16_t* b, uint32_t n) { return win::GetModuleFileNameW(nullptr, b, n); }, true, value);
    case Builtin::kExecutableDirectory: {
      wstring_t file;
      const result_t r =
          ProcessPath([](char16_t* b, uint32_t n) { return win::GetModuleFileNameW(nullptr, b, n); }, true, file);
      if (ZYN_FAILED(r)) return r;
      value = zyn::host::FolderOfPath(file.view());
      return sOk;
    }
  }
  lookup = Lookup::kNotFound;
  return sOk;
}

// A REG_SZ value of the key: read into 64 units first, then into the size the
// registry asks for; never past the byte count it returns. The last unit is
// dropped only when it is a terminating zero.
result_t Environment::RegistryValue(std::u16string_view name, wstring_t& value, Lookup& lookup) const {
  lookup = Lookup::kNotFound;
  if (m_key == nullptr) return sOk;
  // name is a view into a longer text with no terminator of its own, which the registry call
  // needs.
  const wstring_t z(name.data(), name.size());
  std::vector<uint8_t> data(kRegistryFirstUnits * sizeof(char16_t));
  uint32_t type = 0;
  uint32_t bytes = static_cast<uint32_t>(data.size());
  uint32_t error = win::RegQueryValueExW(m_key, z.c_str(), nullptr, &type, data.data(), &bytes);
  // The value can grow between two calls, so the size asked for may again be too small. After four
  // retries ERROR_MORE_DATA falls through to the failure below.
  for (int attempt = 0; error == win::ERROR_MORE_DATA && attempt < 4; ++attempt) {
    data.resize(bytes);
    error = win::RegQueryValueExW(m_key, z.c_str(), nullptr, &type, data.data(), &bytes);
  }
  if (error == win::ERROR_FILE_NOT_FOUND) return sOk;
  if (error != win::ERROR_SUCCESS) return WindowsFailure(error);
  // Another type fails the expansion instead of counting as not found, so even a REG_EXPAND_SZ
  // value stops it.
  if (type != win::REG_SZ) return WindowsFailure(win::ERROR_DATATYPE_MISMATCH);
  // Registry strings need not be terminated. For "ab" stored with its zero, 6 bytes give 3 units,
  // and the zero is dropped to leave 2; an odd last byte is ignored.
  size_t units = std::min<size_t>(bytes, data.size()) / 2;
  if (units > 0 && data[2 * units - 2] == 0 && data[2 * units - 1] == 0) --units;
  value.resize(units);
  for (size_t i = 0; i < units; ++i) value[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  lookup = Lookup::kFound;
  return sOk;
}

result_t Environment::Resolve(std::u16string_view name, wstring_t& value, uint32_t depth, bool& unresolved,
                              Lookup& lookup, Budget& budget) const {
  lookup = Lookup::kFound;
  // The first match wins, so a later pair with the same name is never reached.
  for (const StringPair& variable : m_variables) {
    if (!SameName(variable.first.view(), name)) continue;
    // Bounds the recursion for variables that name themselves or each other.
    if (depth + 1 > kMaxExpansionDepth) return eInvalidArgument;
    return Expand(variable.second.view(), value, depth + 1, unresolved, budget);
  }
  for (const BuiltinEntry& entry : kBuiltins) {
    if (!SameName(entry.name, name)) continue;
    // The value is not expanded again, so a percent sign in a folder's path stays as it is.
    return ResolveBuiltin(entry, value, lookup);
  }
  wstring_t raw;
  if (const result_t r = RegistryValue(name, raw, lookup); ZYN_FAILED(r) || lookup != Lookup::kFound) return r;
  if (depth + 1 > kMaxExpansionDepth) return eInvalidArgument;
  return Expand(raw.view(), value, depth + 1, unresolved, budget);
}

result_t Environment::Expand(std::u16string_view text, wstring_t& out, uint32_t depth, bool& unresolved,
                             Budget& budget) const {
  // Appends `n` units at `p` unless the text or the work would grow past its
  // bound: references that each name the next twice would otherwise double
  // the text (and the time) at every level.
  auto append = [&](const char16_t* p, size_t n) {
    // Both subtractions are unsigned and cannot wrap: out starts empty and grows only here, and
    // work past its bound has already ended the expansion.
    if (n > kMaxExpandedUnits - out.size() || n > kMaxExpansionWork - budget.work) return false;
    budget.work += n;
    out.append(p, n);
    return true;
  };
  size_t pos = 0;
  for (;;) {
    // For a%X%b the signs are at 1 and 3: a is copied, X is resolved, and the search goes on at 4
    // with b, so the inserted value is not scanned again.
    const size_t open = text.find(u'%', pos);
    if (open == std::u16string_view::npos) {
      return append(text.data() + pos, text.size() - pos) ? sOk : eInvalidArgument;
    }
    if (!append(text.data() + pos, open - pos)) return eInvalidArgument;
    const size_t close = text.find(u'%', open + 1);
    // A percent sign without a partner fails the whole expansion; it is not copied as text.
    if (close == std::u16string_view::npos) return eInvalidArgument;
    // A reference costs one unit even if its value is empty; otherwise long runs of empty
    // references would not count against the bound.
    if (++budget.work > kMaxExpansionWork) return eInvalidArgument;
    const std::u16string_view name = text.substr(open + 1, close - open - 1);
    wstring_t value;
    Lookup lookup = Lookup::kNotFound;
    if (const result_t r = Resolve(name, value, depth, unresolved, lookup, budget); ZYN_FAILED(r)) return r;
    if (lookup == Lookup::kFound) {
      if (!append(value.data(), value.size())) return eInvalidArgument;
    } else {
      // "%", the name, "%" as written
      if (!append(text.data() + open, close - open + 1)) return eInvalidArgument;
      unresolved = true;
    }
    pos = close + 1;
  }
}

result_t Environment::ExpandString(const char16_t* text, wstring_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // A null text is treated as empty and gives an empty result with sOk.
  const std::u16string_view input = text != nullptr ? std::u16string_view(text) : std::u16string_view();
  result_t r = sOk;
  bool unresolved = false;
  try {
    // out is emptied before text is read, so text must not point into out.
    out->resize(0);
    Budget budget;
    r = Expand(input, *out, 0, unresolved, budget);
  } catch (...) {
    r = ManageException(m_tracer.get());
  }
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), ITracer::tlERR)
        << "'" << input << "' => FAILED, " << ResultWithText{r, &GetResultCodeTextAll};
    return r;
  }
  ZYN_TRACE(m_tracer.get(), ITracer::tlINF) << "'" << input << "' => '" << out->view() << "'";
  // sFalse is still a success; it tells the caller that at least one reference was left as
  // written.
  return unresolved ? sFalse : sOk;
}

}  // namespace

result_t CreateEnvironment(ITracer* tracer, EnvironmentConfig config, objptr_t<IEnvironment>& out) noexcept {
  // Cleared first, so a failed creation does not leave the caller with an earlier object.
  out.reset();
  objptr_t<ITracer> prefixed;
  if (const result_t r = PrefixedTracer::Create(tracer, kEnvironmentTracePrefix, prefixed); ZYN_FAILED(r)) return r;
  return CreateInstanceWithAllocator<Environment>(nullptr, nullptr, IEnvironment::uuid, out.VoidRef(),
                                                  std::move(prefixed), std::move(config));
}

}  // namespace zyn::host
