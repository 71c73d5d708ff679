// platform/win/core/runtime_root.h
//
// The one folder that holds every machine-wide stand-in state (registry hive,
// endpoint-mapper records, socket names, data-protection keys). It comes from
// ZYN_RUNTIME_DIR; when that is unset, "/tmp/zyn-runtime-<uid>". Tests give
// each test its own root. Every stand-in that keeps state calls it.
//
//   std::string hive = win::RuntimeRoot() + "/registry.hive";
#pragma once

#include <string>

namespace win {

// What win::RuntimeRoot() answers for a refused folder: a path below
// "/dev/null", in which nothing can be made or opened (ENOTDIR), so a caller
// that does not check fails instead of using another user's folder.
inline constexpr char kRefusedRuntimeRoot[] = "/dev/null/zyn-runtime-refused";

// win::CheckRuntimeRoot()
//
// Finds the runtime root (ZYN_RUNTIME_DIR, else "/tmp/zyn-runtime-<uid>"; no
// trailing '/') and checks it. A missing folder is made, with its missing
// parents, mode 0700 (whatever the umask). An existing one is taken only when
// it is a folder and not a symbolic link (lstat, then the folder itself
// opened with O_DIRECTORY|O_NOFOLLOW and checked again with fstat) and either
// belongs to this process's effective user with mode 0700, or belongs to root
// and no one else can change its entries (not writable by group or others,
// or sticky like /tmp): a folder an administrator made to be shared by
// several users. Otherwise false, with *error naming the folder and why it
// was refused, and *root untouched. Read from the environment on every call,
// so a test may change ZYN_RUNTIME_DIR between cases. Thread-safe.
bool CheckRuntimeRoot(std::string* root, std::string* error);

// win::RuntimeRoot()
//
// The checked runtime root (CheckRuntimeRoot). A refused folder is reported
// on standard error ("zyn: " and the reason, once for each new reason) and
// gives kRefusedRuntimeRoot. Thread-safe.
std::string RuntimeRoot();

}  // namespace win
