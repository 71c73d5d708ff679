/*
 * Tests that the exports can be bound by name, that the process query follows its
 * ask-for-size-then-fetch protocol, and that the environment block is laid out as a walkable list
 * of strings. Only the first test goes through the module loader; the others call the functions
 * directly. The process test reads the live /proc, so it looks for its own entry and expects no
 * fixed count.
 */
#include "platform/win/session_apis/session_apis.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win/module/module.h"
#include "platform/win/process/process.h"

namespace {

template <class Fn>
Fn Bind(const char16_t* module, const char* name) {
  // A module that is not registered and an export that is not offered both come back as null.
  win::HMODULE m = win::GetModuleHandleW(module);
  return m != nullptr ? reinterpret_cast<Fn>(win::GetProcAddress(m, name)) : nullptr;
}

TEST(SessionApis, WhatIsOfferedAndWhatIsNot) {
  win::EnsureSessionApiModules();
  EXPECT_NE(Bind<win::OpenProcessTokenFn>(u"advapi32.dll", "OpenProcessToken"), nullptr);
  EXPECT_NE(Bind<win::ImpersonateLoggedOnUserFn>(u"advapi32.dll", "ImpersonateLoggedOnUser"), nullptr);
  EXPECT_NE(Bind<win::RevertToSelfFn>(u"advapi32.dll", "RevertToSelf"), nullptr);
  EXPECT_NE(Bind<win::CreateEnvironmentBlockFn>(u"userenv.dll", "CreateEnvironmentBlock"), nullptr);
  EXPECT_NE(Bind<win::NtQuerySystemInformationFn>(u"ntdll.dll", "NtQuerySystemInformation"), nullptr);
  // No interactive sessions, no start as another user: the callers' fallbacks run.
  EXPECT_EQ(Bind<void*>(u"advapi32.dll", "CreateProcessAsUserW"), nullptr);
  EXPECT_EQ(win::GetModuleHandleW(u"wtsapi32.dll"), nullptr);
}

TEST(SessionApis, ProcessListHoldsThisProcessAndAsksForRoom) {
  uint32_t needed = 0;
  EXPECT_EQ(win::NtQuerySystemInformation(win::SystemProcessInformation, nullptr, 0, &needed),
            win::kStatusInfoLengthMismatch);
  EXPECT_GT(needed, 0u);
  // The class is checked before the length is written, so `needed` keeps the size from the call
  // above.
  EXPECT_EQ(win::NtQuerySystemInformation(1, nullptr, 0, &needed), win::kStatusInvalidInfoClass);
  // The extra 64 KiB leaves room for processes that start between the two calls. Elements of 8
  // bytes keep the buffer aligned for the records.
  std::vector<uint64_t> buffer((needed + 4096 * 16) / 8);
  uint32_t written = 0;
  ASSERT_EQ(win::NtQuerySystemInformation(win::SystemProcessInformation, buffer.data(),
                                          static_cast<uint32_t>(buffer.size() * 8), &written),
            0);
  const auto* at = reinterpret_cast<const uint8_t*>(buffer.data());
  bool self = false;
  uint32_t ownSession = 0;
  ASSERT_TRUE(win::ProcessIdToSessionId(static_cast<uint32_t>(::getpid()), &ownSession));
  for (;;) {
    win::SystemProcessRecord r;
    // The copied header's name pointer still leads into `buffer`, which must outlive it.
    std::memcpy(&r, at, sizeof r);
    // The length is in bytes, two to a unit, and the name has no terminator to stop at.
    const std::u16string name(r.ImageNameBuffer, r.ImageNameLength / 2);
    if (r.UniqueProcessId == static_cast<uint64_t>(::getpid())) {
      self = true;
      // This is the file name of the running test program, so renaming the test binary means
      // changing it here too.
      EXPECT_EQ(name, u"platform_win_session_apis_test");
      EXPECT_EQ(r.SessionId, ownSession);
    }
    if (r.NextEntryOffset == 0) break;
    at += r.NextEntryOffset;
    // Each step has to land inside the bytes the query reported as written.
    ASSERT_LT(at, reinterpret_cast<const uint8_t*>(buffer.data()) + written);
  }
  EXPECT_TRUE(self);
}

TEST(SessionApis, EnvironmentBlock) {
  ::setenv("ZYN_SESSION_APIS_PROBE", "1", 1);
  void* block = nullptr;
  ASSERT_TRUE(win::CreateEnvironmentBlock(&block, nullptr, false));
  bool found = false;
  // Adding 1 steps over each string's terminator; an empty string marks the end of the block.
  for (const char16_t* s = static_cast<const char16_t*>(block); *s != u'\0'; s += std::char_traits<char16_t>::length(s) + 1) {
    if (std::u16string(s) == u"ZYN_SESSION_APIS_PROBE=1") found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(win::DestroyEnvironmentBlock(block));
  EXPECT_FALSE(win::CreateEnvironmentBlock(nullptr, nullptr, false));
}

}  // namespace
