// zyn/host/environment/environment.h
//
// The environment: `zyn::host::IEnvironment` (0x6DD4BCBB) expands references of the
// form %name% in text from, in this order, the variables configured for the
// host, 24 built-in names (the standard folders, the program's location, the
// current directory, "/"), and the values of a registry key. Made with
// `zyn::host::CreateEnvironment` from an `zyn::host::EnvironmentConfig`; every expansion
// is traced with the prefix "qh.env\t".
//
//   zyn::objptr_t<zyn::host::IEnvironment> env;
//   r = zyn::host::CreateEnvironment(tracer, std::move(config), env);
//   zyn::wstring_t out;  r = env->ExpandString(u"%programfiles%\\Product", &out);   // 0, 1 or a failure
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/base/string_pairs.h"

namespace zyn::host {

// The prefix of every trace line of the environment.
inline constexpr char kEnvironmentTracePrefix[] = "qh.env\t";
// The source and lines of the construction's exceptions.
inline constexpr char kEnvironmentSource[] = "environment";
inline constexpr uint32_t kEnvironmentKeyLine = 21;
inline constexpr uint32_t kEnvironmentShellLine = 34;
// How deep references may nest (a value that refers to itself, directly or
// through others, stops here with eInvalidArgument).
inline constexpr uint32_t kMaxExpansionDepth = 32;
// How long an expanded text may be (the platform's own limit for expanded
// strings), and how much work one expansion may do: units copied at every
// level plus references resolved. Beyond either, eInvalidArgument.
inline constexpr size_t kMaxExpandedUnits = 32 * 1024;
inline constexpr size_t kMaxExpansionWork = size_t{1} << 20;

// zyn::host::EnvironmentConfig
struct EnvironmentConfig {
  StringPairVector variables;  // {name, value}, searched in order
  wstring_t registryKey;       // below HKEY_LOCAL_MACHINE; empty: no registry values
};

// zyn::host::IEnvironment (0x6DD4BCBB)
struct IEnvironment : IObject {
  static constexpr iid_t uuid = 0x6DD4BCBBu;

  // Slot 3. Expands `text` (zero-terminated; null counts as empty) into
  // *out (replaced). Each %name% (the name may be empty) is replaced by the
  // first source that knows the name: a configured variable (its value
  // expanded in turn), a built-in name, a REG_SZ value of the registry key
  // (expanded in turn); names compare without regard to ASCII case. A name
  // nobody knows stays as written.
  //   0           every reference was resolved (also: no reference);
  //   1 (sFalse)  at least one reference was left as it stood;
  //   eInvalidArgument  a "%" without a closing one (*out keeps what came before),
  //               references nested deeper than kMaxExpansionDepth, an
  //               expanded text longer than kMaxExpandedUnits or an expansion
  //               that does more than kMaxExpansionWork;
  //   eInvalidPathName  "systemdrive" with a Windows folder shorter than 2 units;
  //   the mapped Windows error of a failing folder, registry value (1629 for
  //               a value that is not REG_SZ) or process path; ePlatformError for
  //               a folder call failing otherwise.
  // A failure is traced at level 300, a success at 700. Keeps no state
  // between calls; callable from any thread. Null `out`: eInvalidArgument.
  [[nodiscard]] virtual result_t ExpandString(const char16_t* text, wstring_t* out) noexcept = 0;
};

// zyn::host::CreateEnvironment()
//
// Makes the prefixed tracer over `tracer` (borrowed; may be null) and the
// environment, which takes over `config`'s variables, opens the registry
// key (when there is one) with KEY_READ and loads "shell32" with its folder
// function (SHGetKnownFolderPath, else SHGetFolderPathW). Results: 0 with
// *out set (the only reference); eOutOfMemory; the mapped Windows error of
// a key that does not open (source "environment", line 21) or of a shell
// without either folder function (line 34), traced through the tracer.
[[nodiscard]] result_t CreateEnvironment(ITracer* tracer, EnvironmentConfig config,
                                         objptr_t<IEnvironment>& out) noexcept;

}  // namespace zyn::host
