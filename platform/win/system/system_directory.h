// platform/win/system/system_directory.h
//
// The Windows system folder: `win::GetSystemDirectoryW`, with the original's
// buffer protocol. The folder is "<runtime root>/Windows/System32", created
// when missing, so each test's runtime root has a system folder of its own
// into which the test puts the system libraries it needs (the MAPI stand-in's
// modules, for example).
//
//   char16_t folder[win::MAX_PATH];
//   const uint32_t n = win::GetSystemDirectoryW(folder, win::MAX_PATH);  // n < MAX_PATH: the length
#pragma once

#include <cstdint>
#include <string>

namespace win {

// The system folder below the runtime root.
inline constexpr char kSystemFolderBelowRoot[] = "/Windows/System32";

// win::GetSystemDirectoryW()
//
// The system folder's path in UTF-16 ("/" separators, no trailing one) into
// `buffer` of `size` units:
// - fits (length < size): the path and a NUL; returns the length without it;
// - does not fit (also a null buffer with size 0): nothing written; returns
//   the room needed, NUL included;
// - a null buffer with size > 0: 0 with ERROR_INVALID_PARAMETER; a runtime
//   root that is not UTF-8: 0 with ERROR_NO_UNICODE_TRANSLATION.
// Thread-safe; the folder is created (mode 0700) when missing.
uint32_t GetSystemDirectoryW(char16_t* buffer, uint32_t size) noexcept;

// win::SystemFolder()
//
// The same folder as a native path (UTF-8), created when missing; for the
// stand-ins and tests that put files into it. May throw std::bad_alloc.
std::string SystemFolder();

}  // namespace win
