// platform/win/sync/token.h
//
// The token model: a process token for the identity the process runs as
// (`win::OpenProcessToken`, of this or another process), a per-thread
// impersonation token (`win::ImpersonateLoggedOnUser`; until a thread
// impersonates, `win::OpenThreadToken` fails with ERROR_NO_TOKEN;
// `win::RevertToSelf` ends it), the user SID and kind of a token
// (`win::GetTokenInformation`), loaded profiles (`win::UnloadUserProfile`) and
// the AppContainer queries. Tokens are kernel objects named by handles whose
// access rights are checked.
//
//   HANDLE saved = nullptr;
//   if (win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY | win::TOKEN_DUPLICATE |
//                            win::TOKEN_IMPERSONATE, true, &saved)) { win::RevertToSelf(); ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/security/sid.h"
#include "platform/win/sync/handle.h"

namespace win {

// Access rights on a token handle.
inline constexpr uint32_t TOKEN_DUPLICATE = 0x0002;
inline constexpr uint32_t TOKEN_IMPERSONATE = 0x0004;
inline constexpr uint32_t TOKEN_QUERY = 0x0008;

// win::OpenThreadToken()
//
// Opens the impersonation token of the thread `thread` names (any thread,
// GetCurrentThread() included) with `desired_access`, into `*token`.
// `open_as_self` is accepted and changes nothing: opening is not access-checked
// here. Failures (false, `*token` null): the thread is not impersonating,
// ERROR_NO_TOKEN; `thread` names no thread, ERROR_INVALID_HANDLE; `token` null,
// ERROR_INVALID_PARAMETER. Thread-safe.
bool OpenThreadToken(HANDLE thread, uint32_t desired_access, bool open_as_self, HANDLE* token) noexcept;

// win::ImpersonateLoggedOnUser()
//
// The calling thread impersonates the user of `token`: an impersonation token
// becomes the thread's token itself, a primary token is copied into a new
// impersonation token of the same user. Replaces an earlier impersonation.
// The handle needs TOKEN_QUERY and TOKEN_IMPERSONATE (impersonation token) or
// TOKEN_QUERY and TOKEN_DUPLICATE (primary token), else ERROR_ACCESS_DENIED; a
// handle that names no token gives ERROR_INVALID_HANDLE. Thread-safe.
bool ImpersonateLoggedOnUser(HANDLE token) noexcept;

// win::RevertToSelf()
//
// Ends the calling thread's impersonation; the thread has no token afterwards.
// Succeeds also when the thread was not impersonating.
bool RevertToSelf() noexcept;

// win::ImpersonateUid()
//
// The calling thread impersonates the user the Linux uid `uid` stands for
// (win::SidForUid), with a new impersonation token: how a server stand-in
// impersonates a caller it knows by the kernel's credentials of a connection.
// RevertToSelf ends it. False with ERROR_NOT_ENOUGH_MEMORY when memory runs
// out. Thread-safe.
bool ImpersonateUid(uint32_t uid) noexcept;

// win::UnloadUserProfile()
//
// Unloads the user profile `profile` that was loaded for the user of `token`
// and closes the profile handle. Failures: `token` names no token or `profile`
// no profile, ERROR_INVALID_HANDLE; the token handle lacks TOKEN_IMPERSONATE
// or TOKEN_DUPLICATE, ERROR_ACCESS_DENIED; the profile belongs to another user
// or was unloaded already, ERROR_INVALID_PARAMETER. The profile handle stays
// open after a failure. Thread-safe.
bool UnloadUserProfile(HANDLE token, HANDLE profile) noexcept;

// win::OpenProcessToken()
//
// Opens the primary token of `process` (GetCurrentProcess(), or a handle to
// another process) with `desired_access`, into `*token`. A process's token
// stands for the user it runs as: its effective uid (for this process the one
// test_hooks::SetProcessUid injects, if any) as win::SidForUid maps it. Every
// open of this process's token names the same token. Failures (false, `*token`
// null): a handle that names no process, ERROR_INVALID_HANDLE; another process
// that has ended, ERROR_ACCESS_DENIED; `token` null, ERROR_INVALID_PARAMETER.
// Thread-safe.
bool OpenProcessToken(HANDLE process, uint32_t desired_access, HANDLE* token) noexcept;

enum TokenInformationClass : uint32_t {
  TokenUser = 1,            // TokenUserInfo followed by the binary SID it points to
  TokenType = 8,            // u32: 1 primary, 2 impersonation
  TokenIsAppContainer = 29  // u32: 1 inside an AppContainer
};

// The layout of the TokenUser answer: the SID pointer points into the same
// buffer, right after this record.
struct TokenUserInfo {
  const void* sid;
  uint32_t attributes;
};

// win::GetTokenInformation()
//
// Writes the `info_class` answer for `token` into `buffer` of `length` bytes
// and its size into `*return_length`. The handle needs TOKEN_QUERY (else
// ERROR_ACCESS_DENIED). A null or short buffer: false with
// ERROR_INSUFFICIENT_BUFFER and the needed size (the size probe). A token
// made for a user name without a SID: TokenUser fails with ERROR_NONE_MAPPED.
// An unknown class: ERROR_INVALID_PARAMETER. Thread-safe.
bool GetTokenInformation(HANDLE token, TokenInformationClass info_class, void* buffer, uint32_t length,
                         uint32_t* return_length) noexcept;

// win::GetAppContainerNamedObjectPath()
//
// The named-object path of the AppContainer the process runs in, into `path`
// of `length` units (terminator included), with the units needed in
// `*return_length`. Linux processes never run in one: false with
// ERROR_INVALID_PARAMETER and a needed length of 0, unless a test switched it
// on (test_hooks::SetAppContainer); then a short buffer gives
// ERROR_INSUFFICIENT_BUFFER with the length needed. `token` and `sid` must be
// null (the caller's own process).
bool GetAppContainerNamedObjectPath(HANDLE token, const void* sid, uint32_t length, char16_t* path,
                                    uint32_t* return_length) noexcept;

namespace test_hooks {

enum class TokenKind {
  kPrimary,        // the kind a logon or a process has
  kImpersonation,  // the kind a thread holds while impersonating
};

// win::test_hooks::CreateToken()
//
// A new token of `kind` for the user named `user`, as a handle with `access`.
// Null with ERROR_NOT_ENOUGH_MEMORY when memory runs out.
HANDLE CreateToken(std::u16string_view user, TokenKind kind, uint32_t access) noexcept;

// win::test_hooks::CreateToken() for a SID
//
// A new token of `kind` for the user `sid` (its name is the SID's text).
HANDLE CreateToken(const Sid& sid, TokenKind kind, uint32_t access) noexcept;

// win::test_hooks::SetProcessUid()
//
// The uid this process's token stands for from now on (nothing: its real
// effective uid again); tests inject identities with it, since they may run
// as root. Tokens already opened keep their user.
void SetProcessUid(std::optional<uint32_t> uid) noexcept;

// win::test_hooks::SetAppContainer()
//
// Makes the process report that it runs in an AppContainer with the
// named-object path `path` (nothing: not in one, the default).
void SetAppContainer(std::optional<std::u16string> path);

// win::test_hooks::TokenUser()
//
// The user name of the token `token` names, or nothing for a handle that
// names no token.
std::optional<std::u16string> TokenUser(HANDLE token);

// win::test_hooks::LoadProfile()
//
// Loads a profile for the user of `token` and returns its handle, as a logon
// service would before handing both over; null with ERROR_INVALID_HANDLE when
// `token` names no token.
HANDLE LoadProfile(HANDLE token) noexcept;

// win::test_hooks::LoadedProfileCount()
//
// Profiles loaded and not yet unloaded in the process, so a test can check that
// every loaded profile was given back.
size_t LoadedProfileCount() noexcept;

}  // namespace test_hooks

}  // namespace win
