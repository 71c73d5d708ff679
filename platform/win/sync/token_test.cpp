// The per-thread impersonation-token model and user profiles.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "platform/win/core/error.h"
#include "platform/win/sync/event.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/testing/threads.h"
#include "platform/win/sync/thread.h"
#include "platform/win/sync/token.h"
#include "platform/win/sync/wait.h"

namespace {

using sync_test::Join;
using sync_test::OwnedHandle;
using sync_test::StartThread;
using win::HANDLE;
using win::test_hooks::TokenKind;

// Planted as the last error before a call, so a test can tell a call that set an error from one
// that left it alone. A failure that set nothing would surface as this value, which matches none
// of the error codes the tests expect.
constexpr uint32_t kUntouched = 0x5EED;
// Covers what impersonating through the handle needs for either token kind: query plus
// impersonate, or query plus duplicate. The mask is 0x8 | 0x2 | 0x4 = 0xE; tests that want a
// refusal pass a narrower one.
constexpr uint32_t kSaveAccess = win::TOKEN_QUERY | win::TOKEN_DUPLICATE | win::TOKEN_IMPERSONATE;

// The outcome of OpenThreadToken: the last error on failure, ERROR_SUCCESS and
// the opened token otherwise.
struct Opened {
  uint32_t error;
  OwnedHandle token;
};

// Folds both outcomes into one value so callers can compare `error` directly. On failure it also
// checks that the out parameter was nulled, and the returned handle is empty.
Opened OpenToken(HANDLE thread, uint32_t access = kSaveAccess) {
  HANDLE token = reinterpret_cast<HANDLE>(uintptr_t{0x44});  // must be overwritten
  win::SetLastError(kUntouched);
  if (!win::OpenThreadToken(thread, access, true, &token)) {
    EXPECT_EQ(token, nullptr);
    // Braced initialisers run left to right, so the error is read before the empty handle is
    // built.
    return {win::GetLastError(), OwnedHandle()};
  }
  return {win::ERROR_SUCCESS, OwnedHandle(token)};
}

// The caller owns the result, and a failed creation comes back as an empty handle. The default
// access suits both token kinds.
OwnedHandle NewToken(std::u16string_view user, TokenKind kind, uint32_t access = kSaveAccess) {
  return OwnedHandle(win::test_hooks::CreateToken(user, kind, access));
}

TEST(Token, NoTokenUntilAThreadImpersonates) {
  EXPECT_EQ(OpenToken(win::GetCurrentThread()).error, win::ERROR_NO_TOKEN);
  uint32_t on_new_thread = 0;
  OwnedHandle thread = StartThread([&] {
    // Written by the new thread through a reference, so it may be read only after the Join below.
    on_new_thread = OpenToken(win::GetCurrentThread()).error;
    return 0u;
  });
  ASSERT_NE(thread.get(), nullptr);
  Join(thread);
  EXPECT_EQ(on_new_thread, win::ERROR_NO_TOKEN);
  // Reverting without impersonating succeeds and changes nothing.
  EXPECT_TRUE(win::RevertToSelf());
  EXPECT_EQ(OpenToken(win::GetCurrentThread()).error, win::ERROR_NO_TOKEN);
}

TEST(Token, ImpersonateUidGivesThatUsersSid) {
  ASSERT_TRUE(win::ImpersonateUid(4242));
  Opened opened = OpenToken(win::GetCurrentThread());
  ASSERT_EQ(opened.error, win::ERROR_SUCCESS);
  // The uid is the last number of the SID text, and a token made from a SID uses that text as its
  // user name.
  EXPECT_EQ(win::test_hooks::TokenUser(opened.token.get()), std::u16string(u"S-1-22-1-4242"));
  uint32_t type = 0, length = 0;
  ASSERT_TRUE(win::GetTokenInformation(opened.token.get(), win::TokenType, &type, sizeof type, &length));
  EXPECT_EQ(type, 2u);  // an impersonation token
  EXPECT_TRUE(win::RevertToSelf());
  EXPECT_EQ(OpenToken(win::GetCurrentThread()).error, win::ERROR_NO_TOKEN);
}

TEST(Token, ImpersonateOpenAndRevert) {
  // Taken before the inner block, whose end closes every handle the test opened. The final
  // comparison then shows that impersonating, replacing and reverting left no handle behind.
  const size_t baseline = win::test_hooks::OpenHandleCount();
  {
    OwnedHandle alice = NewToken(u"alice", TokenKind::kImpersonation);
    ASSERT_NE(alice.get(), nullptr);
    ASSERT_TRUE(win::ImpersonateLoggedOnUser(alice.get()));
    Opened opened = OpenToken(win::GetCurrentThread());
    ASSERT_EQ(opened.error, win::ERROR_SUCCESS);
    // Compares the underlying objects, not the users: an impersonation token is adopted by the
    // thread as it is, so both handles name one token.
    EXPECT_TRUE(win::CompareObjectHandles(opened.token.get(), alice.get()));
    EXPECT_EQ(win::test_hooks::TokenUser(opened.token.get()), u"alice");

    // A second impersonation replaces the first.
    OwnedHandle bob = NewToken(u"bob", TokenKind::kImpersonation);
    ASSERT_TRUE(win::ImpersonateLoggedOnUser(bob.get()));
    // The temporary Opened lives until the end of the full expression, so its handle is still open
    // while TokenUser reads it.
    EXPECT_EQ(win::test_hooks::TokenUser(OpenToken(win::GetCurrentThread()).token.get()), u"bob");

    ASSERT_TRUE(win::RevertToSelf());
    EXPECT_EQ(OpenToken(win::GetCurrentThread()).error, win::ERROR_NO_TOKEN);
  }
  EXPECT_EQ(win::test_hooks::OpenHandleCount(), baseline);
}

TEST(Token, PrimaryTokenIsCopiedForTheThread) {
  OwnedHandle primary = NewToken(u"carol", TokenKind::kPrimary);
  ASSERT_TRUE(win::ImpersonateLoggedOnUser(primary.get()));
  Opened opened = OpenToken(win::GetCurrentThread());
  ASSERT_EQ(opened.error, win::ERROR_SUCCESS);
  // A primary token is only the source of a new impersonation token, so the objects differ
  // although the user below is the same.
  EXPECT_FALSE(win::CompareObjectHandles(opened.token.get(), primary.get()));
  EXPECT_EQ(win::test_hooks::TokenUser(opened.token.get()), u"carol");
  EXPECT_TRUE(win::RevertToSelf());
}

TEST(Token, SaveRevertAndRestore) {
  // The sequence of a scope that leaves impersonation for a while: save the
  // token, revert, and impersonate the saved token again.
  OwnedHandle alice = NewToken(u"alice", TokenKind::kImpersonation);
  ASSERT_TRUE(win::ImpersonateLoggedOnUser(alice.get()));
  // Must come before the revert, after which the thread has no token left to open. The saved
  // handle keeps naming the token while the thread runs without it.
  Opened saved = OpenToken(win::GetCurrentThread(), kSaveAccess);
  ASSERT_EQ(saved.error, win::ERROR_SUCCESS);
  ASSERT_TRUE(win::RevertToSelf());
  EXPECT_EQ(OpenToken(win::GetCurrentThread()).error, win::ERROR_NO_TOKEN);

  ASSERT_TRUE(win::ImpersonateLoggedOnUser(saved.token.get()));
  Opened restored = OpenToken(win::GetCurrentThread());
  ASSERT_EQ(restored.error, win::ERROR_SUCCESS);
  // Restoring puts back the very same token, not a copy for the same user.
  EXPECT_TRUE(win::CompareObjectHandles(restored.token.get(), alice.get()));
  EXPECT_TRUE(win::RevertToSelf());
}

TEST(Token, ImpersonationBelongsToOneThread) {
  OwnedHandle alice = NewToken(u"alice", TokenKind::kImpersonation);
  ASSERT_TRUE(win::ImpersonateLoggedOnUser(alice.get()));
  HANDLE main_thread = nullptr;
  // GetCurrentThread() gives a pseudo handle that means whichever thread uses it. Duplicating it
  // yields a real handle that still names this thread when the other one uses it.
  ASSERT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), win::GetCurrentThread(), win::GetCurrentProcess(),
                                   &main_thread, 0, false, win::DUPLICATE_SAME_ACCESS));
  OwnedHandle owned_main(main_thread);

  uint32_t own_error = 0;
  std::optional<std::u16string> main_user;
  std::thread other([&] {
    own_error = OpenToken(win::GetCurrentThread()).error;
    win::RevertToSelf();  // reverts this thread only
    // Runs after the other thread's revert, so finding alice here shows that the revert did not
    // reach the main thread.
    main_user = win::test_hooks::TokenUser(OpenToken(main_thread).token.get());
  });
  other.join();
  EXPECT_EQ(own_error, win::ERROR_NO_TOKEN);
  EXPECT_EQ(main_user, u"alice");  // another thread's token can be opened through its handle
  EXPECT_EQ(OpenToken(win::GetCurrentThread()).error, win::ERROR_SUCCESS);
  EXPECT_TRUE(win::RevertToSelf());
}

TEST(Token, ImpersonationEndsWithTheThread) {
  OwnedHandle alice = NewToken(u"alice", TokenKind::kImpersonation);
  OwnedHandle thread = StartThread([&] { return win::ImpersonateLoggedOnUser(alice.get()) ? 1u : 0u; });
  ASSERT_NE(thread.get(), nullptr);
  // The exit code 1 confirms that the thread did impersonate, so the missing token below is due to
  // its end and not to a failed call.
  ASSERT_EQ(Join(thread), 1u);
  // The handle still names the ended thread, hence ERROR_NO_TOKEN and not ERROR_INVALID_HANDLE.
  EXPECT_EQ(OpenToken(thread.get()).error, win::ERROR_NO_TOKEN);
}

TEST(Token, ImpersonationNeedsTheRightAccess) {
  // One combination of token kind and handle rights with its expected result. Query plus duplicate
  // (0xA) is enough for a primary token but refused for an impersonation token; query plus
  // impersonate (0xC) is the reverse.
  struct Row {
    const char* name;
    TokenKind kind;
    uint32_t access;
    bool allowed;
  } const rows[] = {
      {"impersonation token, query and impersonate", TokenKind::kImpersonation,
       win::TOKEN_QUERY | win::TOKEN_IMPERSONATE, true},
      {"impersonation token, query only", TokenKind::kImpersonation, win::TOKEN_QUERY, false},
      {"impersonation token, impersonate only", TokenKind::kImpersonation, win::TOKEN_IMPERSONATE, false},
      {"impersonation token, query and duplicate", TokenKind::kImpersonation, win::TOKEN_QUERY | win::TOKEN_DUPLICATE,
       false},
      {"primary token, query and duplicate", TokenKind::kPrimary, win::TOKEN_QUERY | win::TOKEN_DUPLICATE, true},
      {"primary token, query and impersonate", TokenKind::kPrimary, win::TOKEN_QUERY | win::TOKEN_IMPERSONATE, false},
      {"no access", TokenKind::kPrimary, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OwnedHandle token = NewToken(u"dave", row.kind, row.access);
    win::SetLastError(kUntouched);
    EXPECT_EQ(win::ImpersonateLoggedOnUser(token.get()), row.allowed);
    // Success leaves the planted error in place; only a refusal overwrites it.
    EXPECT_EQ(win::GetLastError(), row.allowed ? kUntouched : win::ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenToken(win::GetCurrentThread()).error, row.allowed ? win::ERROR_SUCCESS : win::ERROR_NO_TOKEN);
    // Clears the token of an allowed row, since a following refused row expects the thread to have
    // none.
    win::RevertToSelf();
  }
}

TEST(Token, OpenedHandleHasTheAccessAskedFor) {
  OwnedHandle alice = NewToken(u"alice", TokenKind::kImpersonation);
  ASSERT_TRUE(win::ImpersonateLoggedOnUser(alice.get()));
  // Rights belong to the handle, not the token: this one names the same token as `alice` but
  // carries TOKEN_QUERY alone, so it cannot be used to impersonate again.
  Opened query_only = OpenToken(win::GetCurrentThread(), win::TOKEN_QUERY);
  ASSERT_EQ(query_only.error, win::ERROR_SUCCESS);
  ASSERT_TRUE(win::RevertToSelf());
  win::SetLastError(kUntouched);
  EXPECT_FALSE(win::ImpersonateLoggedOnUser(query_only.token.get()));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
}

TEST(Token, RefusesHandlesThatAreNotTokensOrThreads) {
  OwnedHandle event(win::CreateEventW(nullptr, false, false, nullptr));
  EXPECT_EQ(OpenToken(event.get()).error, win::ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenToken(nullptr).error, win::ERROR_INVALID_HANDLE);
  win::SetLastError(kUntouched);
  // Called directly because the OpenToken helper always passes a valid address.
  EXPECT_FALSE(win::OpenThreadToken(win::GetCurrentThread(), kSaveAccess, true, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  // The current thread's handle is valid but names a thread, so the kind of object is checked as
  // well as the handle.
  for (HANDLE bad : {event.get(), HANDLE{nullptr}, win::GetCurrentThread()}) {
    win::SetLastError(kUntouched);
    EXPECT_FALSE(win::ImpersonateLoggedOnUser(bad));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(win::test_hooks::TokenUser(event.get()), std::nullopt);
}

TEST(Profile, UnloadChecksTokenAndProfile) {
  // The count covers the whole process, so the test compares against this starting value instead
  // of zero.
  const size_t loaded_before = win::test_hooks::LoadedProfileCount();
  OwnedHandle alice = NewToken(u"alice", TokenKind::kPrimary);
  OwnedHandle alice_query = NewToken(u"alice", TokenKind::kPrimary, win::TOKEN_QUERY);
  OwnedHandle bob = NewToken(u"bob", TokenKind::kPrimary);
  OwnedHandle event(win::CreateEventW(nullptr, false, false, nullptr));
  OwnedHandle profile(win::test_hooks::LoadProfile(alice.get()));
  ASSERT_NE(profile.get(), nullptr);
  EXPECT_EQ(win::test_hooks::LoadedProfileCount(), loaded_before + 1);

  // Each row has a single defect, so the expected error can be traced to one check. All rows share
  // one loaded profile.
  struct Row {
    const char* name;
    HANDLE token;
    HANDLE profile;
    uint32_t error;
  } const refused[] = {
      {"token lacks duplicate and impersonate", alice_query.get(), profile.get(), win::ERROR_ACCESS_DENIED},
      {"profile of another user", bob.get(), profile.get(), win::ERROR_INVALID_PARAMETER},
      {"event as the profile", alice.get(), event.get(), win::ERROR_INVALID_HANDLE},
      {"event as the token", event.get(), profile.get(), win::ERROR_INVALID_HANDLE},
      {"null profile", alice.get(), nullptr, win::ERROR_INVALID_HANDLE},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    win::SetLastError(kUntouched);
    EXPECT_FALSE(win::UnloadUserProfile(row.token, row.profile));
    EXPECT_EQ(win::GetLastError(), row.error);
    // A refusal must leave the profile loaded and its handle open, because later rows and the
    // successful unload use them again.
    EXPECT_EQ(win::test_hooks::LoadedProfileCount(), loaded_before + 1);
  }

  // A second handle to the profile, made before the unload closes the first, so the object can
  // still be named afterwards.
  HANDLE second = nullptr;
  ASSERT_TRUE(win::DuplicateHandle(win::GetCurrentProcess(), profile.get(), win::GetCurrentProcess(), &second, 0, false,
                                   win::DUPLICATE_SAME_ACCESS));
  OwnedHandle second_handle(second);
  ASSERT_TRUE(win::UnloadUserProfile(alice.get(), profile.get()));
  // release() gives up ownership first, so the wrapper does not try to close the dead handle
  // again.
  EXPECT_FALSE(win::CloseHandle(profile.release()));  // unloading closed the profile handle
  EXPECT_EQ(win::test_hooks::LoadedProfileCount(), loaded_before);
  win::SetLastError(kUntouched);
  // The duplicate is still a valid profile handle, so the refusal comes from the profile being
  // unloaded already: ERROR_INVALID_PARAMETER, not ERROR_INVALID_HANDLE. The count must not drop a
  // second time.
  EXPECT_FALSE(win::UnloadUserProfile(alice.get(), second));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win::test_hooks::LoadedProfileCount(), loaded_before);
}

}  // namespace
