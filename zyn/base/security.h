// zyn/base/security.h
//
// Defines `zyn::security::RevertToSelfScope`, which suspends the calling
// thread's impersonation for its scope (so that files are deleted or a helper
// process started with the process's own identity), and
// `zyn::security::UserProfileHolder`, which owns a token and the user profile
// loaded with it.
//
//   {
//     zyn::security::RevertToSelfScope as_self;  // throws on an unexpected token failure
//     win::DeleteFileW(path);
//   }                                             // impersonating again
#pragma once

#include <cstdint>

#include "platform/win/sync/handle.h"

namespace zyn::security {

// The source and line that a failure to open the thread token is reported
// with (zyn::CheckResultFailedException).
inline constexpr const char kSecurityContextSource[] = "security_context";
inline constexpr uint32_t kOpenThreadTokenLine = 314;

// zyn::security::RevertToSelfScope
//
// {saved thread token, loaded user profile}; both null when nothing was saved.
// Belongs to the thread that built it: it restores that thread's
// impersonation, so it must be destroyed on the same thread. Not copyable.
class RevertToSelfScope {
 public:
  // zyn::security::RevertToSelfScope::RevertToSelfScope()
  //
  // Opens the calling thread's token (query, duplicate and impersonate
  // rights, as self) and keeps it; a thread that is not impersonating
  // (ERROR_NO_TOKEN) keeps nothing, which is no failure. Any other failure
  // throws zyn::CheckResultFailedException with its result, source
  // "security_context", line 314, and leaves the impersonation as it was.
  // Then ends the impersonation (RevertToSelf; failure ignored).
  RevertToSelfScope();

  // zyn::security::RevertToSelfScope::~RevertToSelfScope()
  //
  // When a token was saved: impersonates it again (failure ignored), unloads
  // the profile when one was loaded, and closes the token. Nothing otherwise.
  ~RevertToSelfScope();

  RevertToSelfScope(const RevertToSelfScope&) = delete;
  RevertToSelfScope& operator=(const RevertToSelfScope&) = delete;

  // The saved token, borrowed; null when the thread was not impersonating.
  win::HANDLE GetSavedToken() const noexcept { return m_token; }

 private:
  win::HANDLE m_token = nullptr;
  win::HANDLE m_profile = nullptr;
};

// zyn::security::UserProfileHolder
//
// Owns a token and, optionally, the user profile loaded for the token's user.
// Not copyable; one owner uses it at a time.
class UserProfileHolder {
 public:
  UserProfileHolder() noexcept = default;
  // Takes ownership of both handles; either may be null.
  UserProfileHolder(win::HANDLE token, win::HANDLE profile) noexcept : m_token(token), m_profile(profile) {}
  UserProfileHolder(const UserProfileHolder&) = delete;
  UserProfileHolder& operator=(const UserProfileHolder&) = delete;

  // zyn::security::UserProfileHolder::~UserProfileHolder()
  //
  // Unloads the profile with the token when a profile is held, then closes
  // the token; failures are ignored.
  ~UserProfileHolder();

  // Both borrowed; null when not held.
  win::HANDLE GetToken() const noexcept { return m_token; }
  win::HANDLE GetProfile() const noexcept { return m_profile; }

 private:
  win::HANDLE m_token = nullptr;
  win::HANDLE m_profile = nullptr;
};

}  // namespace zyn::security
