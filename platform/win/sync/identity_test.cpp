// Tokens with identities: process tokens of injected uids, the user SID of
// tokens, impersonation seen through the effective token, AppContainer queries.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/security/sid.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/testing/threads.h"
#include "platform/win/sync/token.h"

namespace {

using sync_test::OwnedHandle;
using win::HANDLE;
using win::test_hooks::TokenKind;

constexpr uint32_t kAll = win::TOKEN_QUERY | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE;

// The user SID of `token` as text, or "error <n>".
std::string UserOf(HANDLE token) {
  uint8_t buffer[84];  // the room callers give it
  uint32_t length = 0;
  if (!win::GetTokenInformation(token, win::TokenUser, buffer, sizeof buffer, &length)) {
    return "error " + std::to_string(win::GetLastError());
  }
  const auto* info = reinterpret_cast<const win::TokenUserInfo*>(buffer);
  // The SID has variable length, so GetLengthSid decides how many bytes are copied into the vector
  // that ParseBinarySid takes.
  std::vector<uint8_t> sid(static_cast<const uint8_t*>(info->sid),
                           static_cast<const uint8_t*>(info->sid) + win::GetLengthSid(info->sid));
  return win::ParseBinarySid(sid)->ToString();
}

// The user of the token the calling thread acts with: its impersonation
// token, else the process token.
std::string EffectiveUser() {
  HANDLE token = nullptr;
  if (!win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, true, &token)) {
    // EXPECT is used because ASSERT needs a function returning void. Having no thread token is the
    // one accepted reason to fall back to the process token.
    EXPECT_EQ(win::GetLastError(), win::ERROR_NO_TOKEN);
    EXPECT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token));
  }
  OwnedHandle owned(token);
  return UserOf(token);
}

class Identity : public ::testing::Test {
 protected:
  // The injected identities and the thread's impersonation would outlast a test and change the
  // next one. This also runs when a failed ASSERT leaves the test body early.
  void TearDown() override {
    win::test_hooks::SetProcessUid(std::nullopt);
    win::test_hooks::SetServiceUid(std::nullopt);
    win::test_hooks::SetAppContainer(std::nullopt);
    win::RevertToSelf();
  }
};

TEST_F(Identity, ProcessTokenStandsForTheInjectedUid) {
  win::test_hooks::SetServiceUid(990);
  struct Row {
    uint32_t uid;
    const char* sid;
  };
  // Uid 0 maps to the LocalSystem SID and 990, set above as the service uid, to LocalService.
  // Other uids become the last part of S-1-22-1, so 1000 gives S-1-22-1-1000.
  const Row rows[] = {{0, "S-1-5-18"}, {990, "S-1-5-19"}, {1000, "S-1-22-1-1000"}, {65534, "S-1-22-1-65534"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sid);
    // The uid changes with each row in the same process, so a token opened afterwards must follow
    // it rather than keep the first identity.
    win::test_hooks::SetProcessUid(row.uid);
    HANDLE a = nullptr, b = nullptr;
    ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &a));
    ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &b));
    OwnedHandle owned_a(a), owned_b(b);
    EXPECT_EQ(UserOf(a), row.sid);
    EXPECT_TRUE(win::CompareObjectHandles(a, b));  // one process token
    uint32_t type = 0, length = 0;
    ASSERT_TRUE(win::GetTokenInformation(a, win::TokenType, &type, sizeof type, &length));
    // 1 is the value of a primary token; an impersonation token reports 2.
    EXPECT_EQ(type, 1u);
  }
}

TEST_F(Identity, TokenUserSizeProbeAndAccess) {
  win::test_hooks::SetProcessUid(1000);
  HANDLE token = nullptr;
  ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token));
  OwnedHandle owned(token);
  uint32_t length = 0;
  // A null buffer of size 0 asks for the needed length: the call fails but still fills in length.
  EXPECT_FALSE(win::GetTokenInformation(token, win::TokenUser, nullptr, 0, &length));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, sizeof(win::TokenUserInfo) + 16);  // S-1-22-1-1000: 8 + 2 * 4 bytes
  // A buffer of exactly the probed size must be enough, with no spare byte.
  std::vector<uint8_t> exact(length);
  ASSERT_TRUE(win::GetTokenInformation(token, win::TokenUser, exact.data(), length, &length));
  // The buffer is large enough here, so the failure can come only from the unknown class 99.
  EXPECT_FALSE(
      win::GetTokenInformation(token, static_cast<win::TokenInformationClass>(99), exact.data(), length, &length));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);

  HANDLE no_query = nullptr;
  ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_DUPLICATE, &no_query));
  OwnedHandle owned_no_query(no_query);
  // Error 5 is ERROR_ACCESS_DENIED: the handle was opened with TOKEN_DUPLICATE alone, and reading
  // the user needs TOKEN_QUERY.
  EXPECT_EQ(UserOf(no_query), "error 5");

  OwnedHandle named(win::test_hooks::CreateToken(u"alice", TokenKind::kPrimary, kAll));
  // 1332 is ERROR_NONE_MAPPED.
  EXPECT_EQ(UserOf(named.get()), "error 1332");  // a name without a SID
  // A token handle is valid but names no process, so it is refused as the process argument.
  EXPECT_FALSE(win::OpenProcessToken(named.get(), win::TOKEN_QUERY, &token));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(Identity, ImpersonationChangesTheEffectiveUser) {
  win::test_hooks::SetProcessUid(0);
  EXPECT_EQ(EffectiveUser(), "S-1-5-18");
  const win::Sid user = win::SidForUid(1000);
  struct Row {
    TokenKind kind;
    uint32_t type;
  };
  // Both kinds expect type 2: a primary token given to ImpersonateLoggedOnUser must reach the
  // thread as an impersonation token, not as the primary token it was.
  for (const Row& row : {Row{TokenKind::kPrimary, 2}, Row{TokenKind::kImpersonation, 2}}) {
    OwnedHandle token(win::test_hooks::CreateToken(user, row.kind, kAll));
    ASSERT_TRUE(win::ImpersonateLoggedOnUser(token.get()));
    EXPECT_EQ(EffectiveUser(), "S-1-22-1-1000");
    HANDLE thread_token = nullptr;
    ASSERT_TRUE(win::OpenThreadToken(win::GetCurrentThread(), win::TOKEN_QUERY, true, &thread_token));
    OwnedHandle owned(thread_token);
    uint32_t type = 0, length = 0;
    ASSERT_TRUE(win::GetTokenInformation(thread_token, win::TokenType, &type, sizeof type, &length));
    EXPECT_EQ(type, row.type);  // a thread always holds an impersonation token
    // Reverting within the loop lets the second row start from the process user again, and the
    // check after it shows that impersonation left uid 0 in place.
    ASSERT_TRUE(win::RevertToSelf());
    EXPECT_EQ(EffectiveUser(), "S-1-5-18");
  }
}

TEST_F(Identity, NeverInAnAppContainerUnlessSwitchedOn) {
  HANDLE token = nullptr;
  ASSERT_TRUE(win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token));
  OwnedHandle owned(token);
  // Starting from 7 shows that the call really wrote the 0 expected below; the 99 in needed serves
  // the same purpose.
  uint32_t flag = 7, length = 0;
  ASSERT_TRUE(win::GetTokenInformation(token, win::TokenIsAppContainer, &flag, sizeof flag, &length));
  EXPECT_EQ(flag, 0u);
  uint32_t needed = 99;
  EXPECT_FALSE(win::GetAppContainerNamedObjectPath(nullptr, nullptr, 0, nullptr, &needed));
  EXPECT_EQ(needed, 0u);

  // The token was opened before this switch, so the query must report the present state and not
  // one stored at opening.
  win::test_hooks::SetAppContainer(u"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-1");
  ASSERT_TRUE(win::GetTokenInformation(token, win::TokenIsAppContainer, &flag, sizeof flag, &length));
  EXPECT_EQ(flag, 1u);
  EXPECT_FALSE(win::GetAppContainerNamedObjectPath(nullptr, nullptr, 0, nullptr, &needed));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  // The length is in UTF-16 units and includes the terminator, so the last unit is cut off before
  // the text is compared.
  std::u16string path(needed, u'\0');
  ASSERT_TRUE(win::GetAppContainerNamedObjectPath(nullptr, nullptr, needed, path.data(), &needed));
  path.resize(needed - 1);
  EXPECT_EQ(path, u"\\Sessions\\1\\AppContainerNamedObjects\\S-1-15-2-1");
}

}  // namespace
