// platform/win/module/module.h
//
// The module-loading stand-in: module handles (`win::HMODULE`), loading and
// freeing modules (`win::LoadLibraryExW`, `win::LoadLibraryW`,
// `win::FreeLibrary`), finding exports (`win::GetProcAddress`), finding the
// module that holds an address (`win::GetModuleHandleExW`) and module file
// names (`win::GetModuleFileNameW`), over dlopen, dlsym and dladdr. Built-in
// modules (system libraries that the stand-ins provide, such as "shell32")
// are registered by their stand-ins with `win::RegisterBuiltinModule`.
// A module's entry (`DllMain`: the C function kModuleEntrySymbol) is told of
// its attach at the first load and of its detach at the last free or at the
// end of the process (`win::NotifyProcessExit`).
// Beyond the Windows calls: `win::ModuleUnloadCount` and
// `win::InReadOnlyModuleImage` tell whether data in a module's constant
// part is still there as it was.
//
//   win::HMODULE m = win::LoadLibraryExW(u"/opt/product\\x64\\suite_descriptor.dll", nullptr,
//                                        win::LOAD_WITH_ALTERED_SEARCH_PATH);
//   auto entry = m ? win::GetProcAddress(m, "zynGetObjectFactory") : nullptr;  // null: error 127
//
// Every function is thread-safe and never throws; failures give null, false
// or 0 and leave a Windows error in win::GetLastError().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win/core/error.h"

namespace win {

// A loaded module. Opaque: compare and pass, never dereference. A handle
// stays valid (and names the same file) for the life of the process, also
// after the module has been freed; calls on a freed module fail with
// ERROR_INVALID_HANDLE except GetModuleFileNameW.
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;

// An export's address, to be cast to the export's real type.
using FARPROC = void (*)();

// The classic path limit: the first buffer callers try.
inline constexpr uint32_t MAX_PATH = 260;

// Flags of LoadLibraryExW. LOAD_WITH_ALTERED_SEARCH_PATH is accepted: the
// dynamic linker already finds a module's dependencies through the module's
// own run path, which is the closest this platform has to "search beside the
// module". Other flags give ERROR_INVALID_PARAMETER.
inline constexpr uint32_t LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008u;

// Flags of GetModuleHandleExW.
inline constexpr uint32_t GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x00000002u;
inline constexpr uint32_t GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x00000004u;

// win::LoadLibraryExW()
//
// Loads the module `fileName` (zero-terminated UTF-16) and returns its
// handle, counting one more load of it. A leading "\\?\" (the long-path
// prefix) is dropped; what follows is taken as a file path, never as a
// built-in module's name. A name without a folder that names a
// registered built-in module (case-insensitively, with or without ".dll")
// gives that module. Any other name is a file path; "\" and "/" both separate
// folders (backslashes become slashes before the file is opened). A name
// without a folder that is not built in is not searched for: ERROR_MOD_NOT_FOUND.
// Errors: ERROR_MOD_NOT_FOUND (126) when the file does not exist;
// ERROR_BAD_EXE_FORMAT (193) when it exists but the dynamic linker refuses
// it (not a shared object, a missing dependency, a missing symbol);
// ERROR_DLL_INIT_FAILED (1114) when its entry refuses the attach;
// ERROR_INVALID_PARAMETER for a null name, a non-null `reserved` or unknown
// flags; ERROR_NO_UNICODE_TRANSLATION for a name with an unpaired surrogate.
[[nodiscard]] HMODULE LoadLibraryExW(const char16_t* fileName, void* reserved, uint32_t flags) noexcept;

// The module entry: what DllMain is to a Windows module. A shared object that
// defines the C function kModuleEntrySymbol of type ModuleEntryFn has it
// called with its handle and a reason:
//   * DLL_PROCESS_ATTACH (reserved null) when LoadLibraryExW loads it into
//     the process (not on later loads of a loaded module); an entry that
//     answers 0 fails the load: it gets DLL_PROCESS_DETACH (reserved null),
//     the module is unloaded and LoadLibraryExW gives ERROR_DLL_INIT_FAILED;
//   * DLL_PROCESS_DETACH with reserved null when FreeLibrary frees its last
//     load, before its code goes;
//   * DLL_PROCESS_DETACH with reserved non-null (the process is ending:
//     other threads may be gone, nothing may be waited for) from
//     NotifyProcessExit, once, while it is still loaded.
// Entries are called outside the module table's lock but under the loader
// lock, one at a time; an entry may load and free other modules.
inline constexpr uint32_t DLL_PROCESS_DETACH = 0;
inline constexpr uint32_t DLL_PROCESS_ATTACH = 1;
using ModuleEntryFn = int (*)(HMODULE module, uint32_t reason, void* reserved);
inline constexpr char kModuleEntrySymbol[] = "zynModuleEntry";
// LoadLibraryExW's error for an entry that refused the attach.
inline constexpr uint32_t ERROR_DLL_INIT_FAILED = 1114;

// win::NotifyProcessExit()
//
// What the end of the process does to the modules still loaded: each file
// module's entry gets DLL_PROCESS_DETACH with the "process is ending" flag
// (a non-null reserved argument), once; the modules stay loaded. Runs by
// itself at exit (registered with atexit at the first module with an entry);
// tests call it to play the process's end. Thread-safe.
void NotifyProcessExit() noexcept;

// win::LoadLibraryW(): LoadLibraryExW(fileName, nullptr, 0).
[[nodiscard]] HMODULE LoadLibraryW(const char16_t* fileName) noexcept;

// win::FreeLibrary()
//
// Counts one load less; the last one unloads the module (dlclose). A handle
// that is not loaded: false with ERROR_INVALID_HANDLE.
bool FreeLibrary(HMODULE module) noexcept;

// win::GetProcAddress()
//
// The address of export `name` of a loaded module. A `name` below 0x10000
// is no text but an ordinal (OrdinalName): it is looked up in the module's
// export table (ModuleExport) and never read. A module with an export table
// answers names and ordinals from the table alone; any other file module
// answers names through the dynamic linker and no ordinals; a built-in
// module answers names through its resolver and no ordinals. Errors: null
// with ERROR_PROC_NOT_FOUND (127) when the module has no such export, with
// ERROR_INVALID_HANDLE for a handle that is not loaded, with
// ERROR_INVALID_PARAMETER for a null name (ordinal 0).
[[nodiscard]] FARPROC GetProcAddress(HMODULE module, const char* name) noexcept;

// win::OrdinalName(), win::IsOrdinalName()
//
// The `name` argument of GetProcAddress that asks for an ordinal (as
// MAKEINTRESOURCEA makes it), and whether a `name` is one (IS_INTRESOURCE).
inline const char* OrdinalName(uint16_t ordinal) noexcept {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(ordinal));
}
inline bool IsOrdinalName(const char* name) noexcept { return reinterpret_cast<uintptr_t>(name) < 0x10000u; }

// win::ModuleExport
//
// One row of a module's export table, as the export directory of a Windows
// module lists it: a name (null: exported by ordinal only), an ordinal (0:
// by name only) and the address. A shared object describes its exports by
// defining the C function kModuleExportsSymbol of type ModuleExportsFn,
// which gives its table and row count; the table may change while the
// module is loaded (GetProcAddress asks for it on every look-up).
struct ModuleExport {
  const char* name;
  uint16_t ordinal;
  FARPROC address;
};
using ModuleExportsFn = const ModuleExport* (*)(size_t* count);
inline constexpr char kModuleExportsSymbol[] = "zynModuleExports";

// win::GetModuleHandleExW()
//
// Only the address form is offered: `flags` must hold
// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, and `addressOrName` is an address
// inside a loaded shared object or the program (found with dladdr). With
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT the load count is left as it
// is (the caller must not free the handle); without it the module is counted
// once more, as LoadLibraryExW counts. Errors: ERROR_INVALID_PARAMETER (null
// `module`, flags without the address form); ERROR_MOD_NOT_FOUND (an address
// that lies in no module). *module is null on failure.
bool GetModuleHandleExW(uint32_t flags, const void* addressOrName, HMODULE* module) noexcept;

// win::GetModuleHandleW()
//
// The handle of the built-in module `moduleName` (compared as
// RegisterBuiltinModule compares: ASCII case ignored, a ".dll" suffix
// optional; "Rpcrt4.dll" names "rpcrt4"). A built-in module is always
// present, so the handle needs no load and is never freed; the load count is
// left as it is. File modules are not found by name here (their handles come
// from LoadLibraryExW and GetModuleHandleExW). Errors: null with
// ERROR_MOD_NOT_FOUND for a name no built-in module has (also a name with a
// folder), ERROR_INVALID_PARAMETER for a null name.
[[nodiscard]] HMODULE GetModuleHandleW(const char16_t* moduleName) noexcept;

// win::GetModuleFileNameW()
//
// The full path of `module`'s file (null: the program, /proc/self/exe) into
// `buffer` of `size` UTF-16 units:
// - fits (length < size): the path and a NUL; returns the length (no NUL);
// - does not fit: the first size - 1 units and a NUL (nothing for size 0);
//   returns `size` with ERROR_INSUFFICIENT_BUFFER (122);
// - a handle never handed out: 0 with ERROR_MOD_NOT_FOUND; a null buffer
//   with size > 0: 0 with ERROR_INVALID_PARAMETER.
// Paths of loaded files are the canonical absolute paths (symbolic links
// resolved), with "/" separators.
uint32_t GetModuleFileNameW(HMODULE module, char16_t* buffer, uint32_t size) noexcept;

// win::ModuleUnloadCount()
//
// How many times FreeLibrary has unloaded a module's code from the process
// (the dlclose of its last load has returned). Data found in a read-only
// part of a loaded module (InReadOnlyModuleImage) stays as it is while the
// count stays the same: read the count before reading such data, and while
// a later read gives the same count the data has not gone, nor been replaced
// by another module's at the same address. Code loaded and unloaded other
// than through LoadLibraryExW and FreeLibrary is not counted.
inline uint64_t ModuleUnloadCount() noexcept;

// win::InReadOnlyModuleImage()
//
// Whether the `size` bytes at `address` lie wholly inside one read-only part
// of a module loaded in the process (the program included): a segment
// mapped without write access, or the part the dynamic linker makes
// read-only once it has relocated the module (constant tables of pointers
// live there). False for a null address, for heap, stack and writable data.
// Takes the dynamic linker's list lock; meant for one-time checks, not for
// every call.
[[nodiscard]] bool InReadOnlyModuleImage(const void* address, size_t size) noexcept;

// win::BuiltinResolver
//
// The export look-up of a built-in module: the address of export `name`, or
// null when the module has none (GetProcAddress then fails with 127). May be
// asked from any thread.
using BuiltinResolver = FARPROC (*)(const char* name) noexcept;

// win::RegisterBuiltinModule()
//
// Registers the built-in module `name` (for example u"shell32"; compared
// without regard to ASCII case, a ".dll" suffix ignored) with its resolver.
// A second registration of the same name replaces the resolver. Safe during
// static initialisation. GetModuleFileNameW of a built-in module gives its
// name with ".dll" (it has no file).
void RegisterBuiltinModule(std::u16string_view name, BuiltinResolver resolver) noexcept;

// win::AddBuiltinExports()
//
// Adds `resolver` to the built-in module `name` (registered or not yet: a
// later RegisterBuiltinModule keeps it), asked after the module's own
// resolver, in the order added, so two stand-ins can each offer some of one
// system library's exports. At most four per module; false when full or
// `resolver` is null. The same resolver again changes nothing (true). Safe
// during static initialisation.
bool AddBuiltinExports(std::u16string_view name, BuiltinResolver resolver) noexcept;

namespace detail {
// Counted by FreeLibrary after each dlclose of a module's last load.
extern std::atomic<uint64_t> g_module_unloads;
}  // namespace detail

inline uint64_t ModuleUnloadCount() noexcept { return detail::g_module_unloads.load(std::memory_order_acquire); }

}  // namespace win
