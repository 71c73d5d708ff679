/*
 * Models user tokens, impersonation and loaded profiles as objects behind handles. Impersonating
 * puts a token on the calling thread's ThreadObject, where OpenThreadToken finds it until
 * RevertToSelf takes it off. The process's own token sits in one shared ProcessIdentity, guarded
 * by its mutex, and is rebuilt when the uid changes. The access bits given when a token handle is
 * opened stay with that handle, and the calls that query, impersonate or unload check them later.
 * Failures return false or null, with the reason in the last error.
 */
#include "platform/win/sync/token.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/win/core/error.h"
#include "platform/win/core/utf8.h"
#include "platform/win/sync/internal/thread_object.h"

namespace win {

namespace detail {

// A security token: the user it stands for (a name and, where it has one,
// a SID) and whether it is a primary or an impersonation token. Immutable
// after construction.
class TokenObject final : public KernelObject {
 public:
  // `sid` may be empty, for a user known by name only. Since nothing changes afterwards, several
  // handles and threads can share one token without a lock.
  TokenObject(std::u16string user, std::optional<Sid> sid, bool primary)
      : m_user(std::move(user)), m_sid(sid), m_primary(primary) {}

  const std::u16string& user() const { return m_user; }
  const std::optional<Sid>& sid() const { return m_sid; }
  bool primary() const { return m_primary; }

 private:
  const std::u16string m_user;
  const std::optional<Sid> m_sid;
  const bool m_primary;
};

}  // namespace detail

namespace {

// Raised when a ProfileObject is made and lowered by its first Unload. Destroying the object does
// not lower it, so a profile dropped without unloading stays counted.
std::atomic<size_t> g_loaded_profiles{0};

// A loaded user profile of one user.
class ProfileObject final : public KernelObject {
 public:
  explicit ProfileObject(std::u16string user) : m_user(std::move(user)) { g_loaded_profiles.fetch_add(1); }

  const std::u16string& user() const { return m_user; }

  // True for the first call only.
  bool Unload() {
    // The exchange lets just one of several concurrent callers see false, so the count goes down
    // once per profile.
    if (m_unloaded.exchange(true)) return false;
    g_loaded_profiles.fetch_sub(1);
    return true;
  }

 private:
  const std::u16string m_user;
  std::atomic<bool> m_unloaded{false};
};

// Lets a caller set the error and return in one statement. The result is always false.
bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// The two process access rights of which either one is enough to open another process's token.
constexpr uint32_t kProcessQueryInformation = 0x0400;
constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;

// The process's own identity: its token, made again when the uid it stands
// for changes.
struct ProcessIdentity {
  // Every reader and writer of the three fields below takes this lock.
  std::mutex mu;
  // Guarded by mu.
  std::optional<uint32_t> injected_uid;
  // Null until first asked for. Handles share ownership, so a token that is replaced here lives on
  // for as long as a handle refers to it.
  std::shared_ptr<detail::TokenObject> token;
  // Having a value marks the process as an app container. The text is its named-object path.
  std::optional<std::u16string> app_container;
};

ProcessIdentity& Identity() {
  static ProcessIdentity* const identity = new ProcessIdentity;  // never destroyed: used at exit
  return *identity;
}

// The SID's text doubles as the user name, so tokens made from the same uid compare equal by name
// in UnloadUserProfile. It can throw std::bad_alloc, which OpenProcessToken catches.
std::shared_ptr<detail::TokenObject> TokenForUid(uint32_t uid) {
  const Sid sid = SidForUid(uid);
  return std::make_shared<detail::TokenObject>(Utf8ToUtf16Lossy(sid.ToString()), sid, true);
}

}  // namespace

// Opens a handle to the token the thread carries, not to a copy. The output is nulled first, so a
// later failure leaves null there.
bool OpenThreadToken(HANDLE thread, uint32_t desired_access, bool /*open_as_self*/, HANDLE* token) noexcept {
  if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  std::shared_ptr<detail::ThreadObject> object = LookupHandleAs<detail::ThreadObject>(thread);
  if (object == nullptr) return false;  // ERROR_INVALID_HANDLE set
  // Holds its own reference, so the token survives even if the thread reverts before the handle is
  // inserted.
  std::shared_ptr<detail::TokenObject> current = object->Token();
  // The thread is not impersonating. This separate code lets callers tell that from a real failure
  // and fall back to the process token.
  if (current == nullptr) return Fail(ERROR_NO_TOKEN);
  HANDLE opened = InsertHandle(std::move(current), desired_access);
  if (opened == nullptr) return false;
  *token = opened;
  return true;
}

bool OpenProcessToken(HANDLE process, uint32_t desired_access, HANDLE* token) noexcept {
  if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  std::shared_ptr<detail::TokenObject> object;
  try {
    if (process == GetCurrentProcess()) {
      ProcessIdentity& identity = Identity();
      std::lock_guard<std::mutex> lock(identity.mu);
      // An injected uid wins over the effective uid of the process.
      const uint32_t uid = identity.injected_uid.value_or(static_cast<uint32_t>(::geteuid()));
      // Compares SIDs and rebuilds only on a change. Repeated opens under uid 1000 share one
      // token, and after a switch to 1001 the next open makes a new one.
      if (identity.token == nullptr || identity.token->sid() != SidForUid(uid)) identity.token = TokenForUid(uid);
      object = identity.token;
    } else {
      uint32_t access = 0;
      std::shared_ptr<ProcessObject> other = LookupHandleAs<ProcessObject>(process, &access);
      if (other == nullptr) return false;  // ERROR_INVALID_HANDLE set
      // One of the two bits will do: access 0x1000 masked with 0x1400 leaves 0x1000 and passes,
      // while access 0x0010 leaves 0 and is refused.
      if ((access & (kProcessQueryInformation | kProcessQueryLimitedInformation)) == 0) {
        return Fail(ERROR_ACCESS_DENIED);
      }
      const std::optional<uint32_t> uid = other->UserId();
      if (!uid) return Fail(ERROR_ACCESS_DENIED);
      // Not cached, unlike the token of the current process: each open builds a new object.
      object = TokenForUid(*uid);
    }
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  HANDLE opened = InsertHandle(std::move(object), desired_access);
  if (opened == nullptr) return false;
  *token = opened;
  return true;
}

// Callers can ask for the size first: with a null or short buffer the call fails with
// ERROR_INSUFFICIENT_BUFFER but has already stored the needed length. Earlier failures leave
// `return_length` alone.
bool GetTokenInformation(HANDLE token, TokenInformationClass info_class, void* buffer, uint32_t length,
                         uint32_t* return_length) noexcept {
  if (return_length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  uint32_t access = 0;
  std::shared_ptr<detail::TokenObject> object = LookupHandleAs<detail::TokenObject>(token, &access);
  if (object == nullptr) return false;  // ERROR_INVALID_HANDLE set
  if ((access & TOKEN_QUERY) == 0) return Fail(ERROR_ACCESS_DENIED);
  uint32_t value = 0;
  switch (info_class) {
    case TokenUser: {
      if (!object->sid()) return Fail(ERROR_NONE_MAPPED);
      std::vector<uint8_t> sid;
      try {
        object->sid()->AppendBinary(sid);
      } catch (const std::bad_alloc&) {
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
      }
      // The header and the SID share the caller's buffer, with the SID directly behind the header.
      // A 16-byte header and a 12-byte SID would need 28 bytes.
      const uint32_t needed = static_cast<uint32_t>(sizeof(TokenUserInfo) + sid.size());
      *return_length = needed;
      if (buffer == nullptr || length < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
      auto* bytes = static_cast<uint8_t*>(buffer);
      std::memcpy(bytes + sizeof(TokenUserInfo), sid.data(), sid.size());
      // The pointer leads into the caller's own buffer, so it holds only while that buffer stays
      // in place. The header is copied bytewise, so the buffer needs no particular alignment.
      const TokenUserInfo info{bytes + sizeof(TokenUserInfo), 0};
      std::memcpy(bytes, &info, sizeof info);
      return true;
    }
    case TokenType:
      // 1 stands for a primary token and 2 for an impersonation token, as in the Windows token
      // type values.
      value = object->primary() ? 1 : 2;
      break;
    // Answered from the process's identity, whichever token was passed, though the handle still
    // needed TOKEN_QUERY to get this far.
    case TokenIsAppContainer: {
      ProcessIdentity& identity = Identity();
      std::lock_guard<std::mutex> lock(identity.mu);
      value = identity.app_container.has_value() ? 1 : 0;
      break;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
  *return_length = sizeof value;
  if (buffer == nullptr || length < sizeof value) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, &value, sizeof value);
  return true;
}

bool GetAppContainerNamedObjectPath(HANDLE token, const void* sid, uint32_t length, char16_t* path,
                                    uint32_t* return_length) noexcept {
  // Only the process's own path can be asked for, so a token or a SID is refused.
  if (return_length == nullptr || token != nullptr || sid != nullptr) return Fail(ERROR_INVALID_PARAMETER);
  ProcessIdentity& identity = Identity();
  std::lock_guard<std::mutex> lock(identity.mu);
  if (!identity.app_container) {
    *return_length = 0;
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::u16string& text = *identity.app_container;
  // Counted in characters and with the terminating null: a path of 10 characters needs a length of
  // 11, and 22 bytes are copied.
  const uint32_t needed = static_cast<uint32_t>(text.size() + 1);
  *return_length = needed;
  if (path == nullptr || length < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(path, text.c_str(), needed * sizeof(char16_t));
  return true;
}

bool ImpersonateLoggedOnUser(HANDLE token) noexcept {
  uint32_t access = 0;
  std::shared_ptr<detail::TokenObject> object = LookupHandleAs<detail::TokenObject>(token, &access);
  if (object == nullptr) return false;  // ERROR_INVALID_HANDLE set
  // A primary token is duplicated below and so needs TOKEN_DUPLICATE, while an impersonation token
  // is used as it is and needs TOKEN_IMPERSONATE. Both need TOKEN_QUERY, and every needed bit must
  // be there.
  const uint32_t needed = TOKEN_QUERY | (object->primary() ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
  if ((access & needed) != needed) return Fail(ERROR_ACCESS_DENIED);
  std::shared_ptr<detail::ThreadObject> self = detail::CurrentThreadObject();
  if (self == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  try {
    // The thread gets an impersonation copy with the same user and SID. The primary token behind
    // the caller's handle is unchanged.
    if (object->primary()) object = std::make_shared<detail::TokenObject>(object->user(), object->sid(), false);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  self->SetToken(std::move(object));
  return true;
}

// Takes a bare uid, so there is no handle whose access could be checked. The token is an
// impersonation token from the start.
bool ImpersonateUid(uint32_t uid) noexcept {
  std::shared_ptr<detail::ThreadObject> self = detail::CurrentThreadObject();
  if (self == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  try {
    const Sid sid = SidForUid(uid);
    self->SetToken(std::make_shared<detail::TokenObject>(Utf8ToUtf16Lossy(sid.ToString()), sid, false));
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return true;
}

bool RevertToSelf() noexcept {
  std::shared_ptr<detail::ThreadObject> self = detail::CurrentThreadObject();
  // A null token means no impersonation, so OpenThreadToken then reports ERROR_NO_TOKEN. Without a
  // thread object there is nothing to take off, and the call succeeds all the same.
  if (self != nullptr) self->SetToken(nullptr);
  return true;
}

bool UnloadUserProfile(HANDLE token, HANDLE profile) noexcept {
  uint32_t access = 0;
  std::shared_ptr<detail::TokenObject> user = LookupHandleAs<detail::TokenObject>(token, &access);
  if (user == nullptr) return false;
  std::shared_ptr<ProfileObject> loaded = LookupHandleAs<ProfileObject>(profile);
  if (loaded == nullptr) return false;
  constexpr uint32_t kNeeded = TOKEN_IMPERSONATE | TOKEN_DUPLICATE;
  if ((access & kNeeded) != kNeeded) return Fail(ERROR_ACCESS_DENIED);
  // Unload comes last because it uses the profile up: a call refused for its access or for another
  // user leaves the profile loaded. Of two racing calls, the loser fails here.
  if (loaded->user() != user->user() || !loaded->Unload()) return Fail(ERROR_INVALID_PARAMETER);
  // The profile handle is closed on success, so the caller must not close it again. After a
  // failure it is still the caller's.
  CloseHandle(profile);
  return true;
}

namespace test_hooks {

HANDLE CreateToken(std::u16string_view user, TokenKind kind, uint32_t access) noexcept {
  std::shared_ptr<detail::TokenObject> token;
  try {
    // A user named by a SID text has that SID.
    std::optional<Sid> sid;
    // A name that cannot be converted or is not a SID text gives a token without a SID, for which
    // a TokenUser query fails with ERROR_NONE_MAPPED.
    if (std::optional<std::string> text = Utf16ToUtf8(user)) sid = ParseSidText(*text);
    token = std::make_shared<detail::TokenObject>(std::u16string(user), sid, kind == TokenKind::kPrimary);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return InsertHandle(std::move(token), access);
}

HANDLE CreateToken(const Sid& sid, TokenKind kind, uint32_t access) noexcept {
  try {
    // Goes through the text form, so the user name matches that of a token made from a uid with
    // the same SID.
    return CreateToken(Utf8ToUtf16Lossy(sid.ToString()), kind, access);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

void SetProcessUid(std::optional<uint32_t> uid) noexcept {
  ProcessIdentity& identity = Identity();
  std::lock_guard<std::mutex> lock(identity.mu);
  // The cached token is not dropped here. The next OpenProcessToken sees that the SID differs and
  // replaces it. An empty value returns to the effective uid.
  identity.injected_uid = uid;
}

void SetAppContainer(std::optional<std::u16string> path) {
  ProcessIdentity& identity = Identity();
  std::lock_guard<std::mutex> lock(identity.mu);
  identity.app_container = std::move(path);
}

std::optional<std::u16string> TokenUser(HANDLE token) {
  std::shared_ptr<detail::TokenObject> object = LookupHandleAs<detail::TokenObject>(token);
  if (object == nullptr) return std::nullopt;
  return object->user();
}

HANDLE LoadProfile(HANDLE token) noexcept {
  std::shared_ptr<detail::TokenObject> user = LookupHandleAs<detail::TokenObject>(token);
  if (user == nullptr) return nullptr;
  std::shared_ptr<ProfileObject> profile;
  try {
    profile = std::make_shared<ProfileObject>(user->user());
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The handle gets no access bits, and UnloadUserProfile asks for none on the profile, only on
  // the token.
  HANDLE handle = InsertHandle(profile, 0);
  // The constructor has already counted the profile, and without a handle nobody could unload it,
  // so the count is taken back here.
  if (handle == nullptr) profile->Unload();
  return handle;
}

size_t LoadedProfileCount() noexcept { return g_loaded_profiles.load(); }

}  // namespace test_hooks
}  // namespace win
