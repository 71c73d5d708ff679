// platform/win/sync/token.h
//
// A per-thread impersonation-token model: a thread has no token of its own
// until it impersonates (`win::ImpersonateLoggedOnUser`), so
// `win::OpenThreadToken` fails with ERROR_NO_TOKEN; `win::RevertToSelf` ends
// the impersonation; `win::UnloadUserProfile` gives back a loaded profile.
// Tokens are kernel objects named by handles whose access rights are checked.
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
bool OpenThreadToken(HANDLE thread, uint32_t desired_access, bool open_as_self,
                     HANDLE* token) noexcept;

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

// win::UnloadUserProfile()
//
// Unloads the user profile `profile` that was loaded for the user of `token`
// and closes the profile handle. Failures: `token` names no token or `profile`
// no profile, ERROR_INVALID_HANDLE; the token handle lacks TOKEN_IMPERSONATE
// or TOKEN_DUPLICATE, ERROR_ACCESS_DENIED; the profile belongs to another user
// or was unloaded already, ERROR_INVALID_PARAMETER. The profile handle stays
// open after a failure. Thread-safe.
bool UnloadUserProfile(HANDLE token, HANDLE profile) noexcept;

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
