// platform/win/shell/shell.h
//
// The shell stand-in: the built-in module "shell32" with its two folder
// functions, `win::SHGetKnownFolderPath` (known-folder ids) and
// `win::SHGetFolderPathW` (CSIDL numbers), and `win::CoTaskMemFree` for the
// paths the first one hands out. Callers reach the folder functions the way
// the original is reached: LoadLibraryW(u"shell32") and GetProcAddress.
// The folders come from a table that tests change through
// platform/win/shell/testing/shell_testing.h (a folder's path, a missing folder, a
// failing folder, a shell without SHGetKnownFolderPath).
//
//   win::HMODULE shell = win::LoadLibraryW(u"shell32");
//   auto known = reinterpret_cast<win::SHGetKnownFolderPathFn>(win::GetProcAddress(shell, "SHGetKnownFolderPath"));
//   char16_t* path = nullptr;
//   if (known(win::FOLDERID_Windows, win::KF_FLAG_DONT_VERIFY, nullptr, &path) == 0) { ...; win::CoTaskMemFree(path); }
//
// Thread-safe; never throws.
#pragma once

#include <cstdint>

namespace win {

// A known-folder id. The stand-in's ids are its own numbers (they are only
// compared, never stored or sent).
struct KNOWNFOLDERID {
  uint32_t id;
  friend bool operator==(const KNOWNFOLDERID&, const KNOWNFOLDERID&) = default;
};

// The known folders the stand-in keeps, with the CSIDL number of each where
// the older call has one.
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFiles{1};           // CSIDL 38
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX86{2};        // CSIDL 42
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesX64{3};        // none
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommon{4};     // CSIDL 43
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommonX86{5};  // CSIDL 44
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFilesCommonX64{6};  // none
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData{7};            // CSIDL 35
inline constexpr KNOWNFOLDERID FOLDERID_RoamingAppData{8};         // CSIDL 26
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData{9};           // CSIDL 28
inline constexpr KNOWNFOLDERID FOLDERID_Windows{10};               // CSIDL 36
inline constexpr KNOWNFOLDERID FOLDERID_System{11};                // CSIDL 37
inline constexpr KNOWNFOLDERID FOLDERID_SystemX86{12};             // CSIDL 41
inline constexpr KNOWNFOLDERID FOLDERID_Profile{13};               // CSIDL 40

inline constexpr int CSIDL_APPDATA = 26;
inline constexpr int CSIDL_LOCAL_APPDATA = 28;
inline constexpr int CSIDL_COMMON_APPDATA = 35;
inline constexpr int CSIDL_WINDOWS = 36;
inline constexpr int CSIDL_SYSTEM = 37;
inline constexpr int CSIDL_PROGRAM_FILES = 38;
inline constexpr int CSIDL_PROFILE = 40;
inline constexpr int CSIDL_SYSTEMX86 = 41;
inline constexpr int CSIDL_PROGRAM_FILESX86 = 42;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 43;
inline constexpr int CSIDL_PROGRAM_FILES_COMMONX86 = 44;

// Do not check that the folder exists (the only flag the stand-in reads).
inline constexpr uint32_t KF_FLAG_DONT_VERIFY = 0x00004000u;
// SHGetFolderPathW's flag for the folder's current path (the only one accepted).
inline constexpr uint32_t SHGFP_TYPE_CURRENT = 0;

// The HRESULT of a missing known folder: the file-not-found Windows error.
inline constexpr int32_t kHResultFileNotFound = static_cast<int32_t>(0x80070002u);
// The HRESULT of a bad argument.
inline constexpr int32_t kHResultInvalidArg = static_cast<int32_t>(0x80070057u);
// The HRESULT of exhausted memory.
inline constexpr int32_t kHResultOutOfMemory = static_cast<int32_t>(0x8007000Eu);

// win::SHGetKnownFolderPath()
//
// The path of known folder `id` into *path, a block the caller frees with
// CoTaskMemFree; 0 on success. A folder the table marks missing gives
// kHResultFileNotFound, one it marks failing the failure set for it; both
// leave *path null. `token` must be null (the current user); `flags` other
// than 0 and KF_FLAG_DONT_VERIFY, or a null `path`: kHResultInvalidArg. The
// folder is not checked for existence.
int32_t SHGetKnownFolderPath(const KNOWNFOLDERID& id, uint32_t flags, void* token, char16_t** path) noexcept;

// win::SHGetFolderPathW()
//
// The path of the folder CSIDL `csidl` (a folder of the table above that has
// one) into `path`, a buffer of MAX_PATH (260) units, NUL-terminated; 0 on
// success. `window` and `token` must be null and `flags` SHGFP_TYPE_CURRENT.
// A CSIDL the table does not know, or a null `path`: kHResultInvalidArg; a
// missing folder kHResultFileNotFound; a failing one its failure; a path of
// MAX_PATH units or more the HRESULT of ERROR_INSUFFICIENT_BUFFER.
int32_t SHGetFolderPathW(void* window, int csidl, void* token, uint32_t flags, char16_t* path) noexcept;

using SHGetKnownFolderPathFn = int32_t (*)(const KNOWNFOLDERID&, uint32_t, void*, char16_t**) noexcept;
using SHGetFolderPathWFn = int32_t (*)(void*, int, void*, uint32_t, char16_t*) noexcept;

// win::CoTaskMemFree()
//
// Frees a block handed out by SHGetKnownFolderPath; null is ignored.
void CoTaskMemFree(void* block) noexcept;

}  // namespace win
