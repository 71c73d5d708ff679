#include "platform/win/sync/token.h"

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "platform/win/core/error.h"
#include "platform/win/sync/internal/thread_object.h"

namespace win {

namespace detail {

// A security token: the user it stands for and whether it is a primary or an
// impersonation token. Immutable after construction.
class TokenObject final : public KernelObject {
 public:
  TokenObject(std::u16string user, bool primary) : user_(std::move(user)), primary_(primary) {}

  const std::u16string& user() const { return user_; }
  bool primary() const { return primary_; }

 private:
  const std::u16string user_;
  const bool primary_;
};

}  // namespace detail

namespace {

std::atomic<size_t> g_loaded_profiles{0};

// A loaded user profile of one user.
class ProfileObject final : public KernelObject {
 public:
  explicit ProfileObject(std::u16string user) : user_(std::move(user)) {
    g_loaded_profiles.fetch_add(1);
  }

  const std::u16string& user() const { return user_; }

  // True for the first call only.
  bool Unload() {
    if (unloaded_.exchange(true)) return false;
    g_loaded_profiles.fetch_sub(1);
    return true;
  }

 private:
  const std::u16string user_;
  std::atomic<bool> unloaded_{false};
};

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

}  // namespace

bool OpenThreadToken(HANDLE thread, uint32_t desired_access, bool /*open_as_self*/,
                     HANDLE* token) noexcept {
  if (token == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *token = nullptr;
  std::shared_ptr<detail::ThreadObject> object = LookupHandleAs<detail::ThreadObject>(thread);
  if (object == nullptr) return false;  // ERROR_INVALID_HANDLE set
  std::shared_ptr<detail::TokenObject> current = object->Token();
  if (current == nullptr) return Fail(ERROR_NO_TOKEN);
  HANDLE opened = InsertHandle(std::move(current), desired_access);
  if (opened == nullptr) return false;
  *token = opened;
  return true;
}

bool ImpersonateLoggedOnUser(HANDLE token) noexcept {
  uint32_t access = 0;
  std::shared_ptr<detail::TokenObject> object = LookupHandleAs<detail::TokenObject>(token, &access);
  if (object == nullptr) return false;  // ERROR_INVALID_HANDLE set
  const uint32_t needed =
      TOKEN_QUERY | (object->primary() ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
  if ((access & needed) != needed) return Fail(ERROR_ACCESS_DENIED);
  std::shared_ptr<detail::ThreadObject> self = detail::CurrentThreadObject();
  if (self == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  try {
    if (object->primary()) object = std::make_shared<detail::TokenObject>(object->user(), false);
  } catch (const std::bad_alloc&) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  self->SetToken(std::move(object));
  return true;
}

bool RevertToSelf() noexcept {
  std::shared_ptr<detail::ThreadObject> self = detail::CurrentThreadObject();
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
  if (loaded->user() != user->user() || !loaded->Unload()) return Fail(ERROR_INVALID_PARAMETER);
  CloseHandle(profile);
  return true;
}

namespace test_hooks {

HANDLE CreateToken(std::u16string_view user, TokenKind kind, uint32_t access) noexcept {
  std::shared_ptr<detail::TokenObject> token;
  try {
    token = std::make_shared<detail::TokenObject>(std::u16string(user), kind == TokenKind::kPrimary);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return InsertHandle(std::move(token), access);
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
  HANDLE handle = InsertHandle(profile, 0);
  if (handle == nullptr) profile->Unload();
  return handle;
}

size_t LoadedProfileCount() noexcept { return g_loaded_profiles.load(); }

}  // namespace test_hooks
}  // namespace win
