// platform/win/session_apis/session_apis.h
//
// The built-in modules that session code binds at run time by name: in
// "advapi32" OpenProcessToken, ImpersonateLoggedOnUser and RevertToSelf (the
// token stand-in's); in "userenv" CreateEnvironmentBlock and
// DestroyEnvironmentBlock; in "ntdll" NtQuerySystemInformation with the
// process list (added beside the ALPC stand-in's exports of "ntdll").
//
//   win::EnsureSessionApiModules();
//   auto query = reinterpret_cast<win::NtQuerySystemInformationFn>(
//       win::GetProcAddress(win::GetModuleHandleW(u"ntdll"), "NtQuerySystemInformation"));
//
// Thread-safe. Not offered (so callers take their own fallbacks): the
// Terminal Services calls of "wtsapi32" and WTSGetActiveConsoleSessionId
// (there are no interactive sessions here) and CreateProcessAsUserW.
#pragma once

#include <cstdint>

#include "platform/win/core/error.h"
#include "platform/win/sync/handle.h"

namespace win {

// The information class of the process list.
inline constexpr uint32_t SystemProcessInformation = 5;
// What the query answers for a buffer that is too small, and for another class.
inline constexpr int32_t kStatusInfoLengthMismatch = static_cast<int32_t>(0xC0000004u);
inline constexpr int32_t kStatusInvalidInfoClass = static_cast<int32_t>(0xC0000003u);

// One process of the list; records follow each other at NextEntryOffset
// (0 in the last), each followed by its image name (UTF-16, no terminator).
struct SystemProcessRecord {
  uint32_t NextEntryOffset;
  uint32_t NumberOfThreads;
  uint16_t ImageNameLength;         // bytes
  uint16_t ImageNameMaximumLength;  // bytes
  uint32_t Reserved;
  const char16_t* ImageNameBuffer;  // inside the same buffer
  uint64_t UniqueProcessId;
  uint32_t SessionId;
  uint32_t Reserved2;
};

using NtQuerySystemInformationFn = int32_t (*)(uint32_t infoClass, void* buffer, uint32_t length,
                                               uint32_t* returnLength) noexcept;
using OpenProcessTokenFn = bool (*)(HANDLE process, uint32_t access, HANDLE* token) noexcept;
using ImpersonateLoggedOnUserFn = bool (*)(HANDLE token) noexcept;
using RevertToSelfFn = bool (*)() noexcept;
using CreateEnvironmentBlockFn = bool (*)(void** block, HANDLE token, bool inherit) noexcept;
using DestroyEnvironmentBlockFn = bool (*)(void* block) noexcept;

// win::NtQuerySystemInformation()
//
// SystemProcessInformation: the processes of /proc whose image name can be
// read (the program file's name, else the kernel's short name), each with
// its id and session (ProcessIdToSessionId); 0 with the bytes written in
// *returnLength. A buffer too small: kStatusInfoLengthMismatch with the
// bytes needed at this moment (the list may grow before the next call).
// Another class: kStatusInvalidInfoClass.
int32_t NtQuerySystemInformation(uint32_t infoClass, void* buffer, uint32_t length, uint32_t* returnLength) noexcept;

// win::CreateEnvironmentBlock()
//
// This process's environment as a UTF-16 block ("NAME=value" strings, each
// with its terminator, and one more terminator), for `token` (null or a
// token of this process's user; another user's token: the same block, as
// this platform keeps no per-user environment). Freed with
// DestroyEnvironmentBlock. False with ERROR_INVALID_PARAMETER for a null
// `block`, ERROR_NOT_ENOUGH_MEMORY.
bool CreateEnvironmentBlock(void** block, HANDLE token, bool inherit) noexcept;
bool DestroyEnvironmentBlock(void* block) noexcept;

// win::EnsureSessionApiModules()
//
// Registers the exports above (once; later calls do nothing). Callers that
// bind the functions by name call this first.
void EnsureSessionApiModules() noexcept;

}  // namespace win
