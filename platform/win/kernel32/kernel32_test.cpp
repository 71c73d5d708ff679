// platform/win/kernel32/kernel32_test.cpp
#include "platform/win/kernel32/kernel32.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win/core/error.h"
#include "platform/win/module/module.h"
#include "platform/win/sync/token.h"

namespace {

using PathFn = bool (*)(win::HANDLE, const void*, uint32_t, char16_t*, uint32_t*) noexcept;

TEST(Kernel32Module, ResolvesTheAppContainerPathQuery) {
  win::EnsureKernel32Module();
  // The module must be found whatever the letter case and with or without the .dll suffix.
  for (const char16_t* name : {u"kernel32", u"KERNEL32.DLL", u"kernel32.dll"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)));
    win::HMODULE module = win::LoadLibraryW(name);
    ASSERT_NE(module, nullptr);
    auto fn = reinterpret_cast<PathFn>(win::GetProcAddress(module, "GetAppContainerNamedObjectPath"));
    ASSERT_NE(fn, nullptr);
    win::test_hooks::SetAppContainer(u"AppContainerNamedObjects\\S-1-15-2-1");
    uint32_t needed = 0;
    // The first call passes no buffer: it must fail but report the size to allocate, and that size
    // must hold more than a bare terminator.
    EXPECT_FALSE(fn(nullptr, nullptr, 0, nullptr, &needed));
    EXPECT_GT(needed, 1u);
    std::u16string path(needed, u'\0');
    EXPECT_TRUE(fn(nullptr, nullptr, needed, path.data(), &needed));
    // Comparing through c_str() stops at the first NUL, so terminator space inside the sized
    // buffer does not count.
    EXPECT_EQ(path.c_str(), std::u16string(u"AppContainerNamedObjects\\S-1-15-2-1"));
    // Clears the container set above so that it does not carry over into the next round or test.
    win::test_hooks::SetAppContainer(std::nullopt);
    EXPECT_TRUE(win::FreeLibrary(module));
  }
}

TEST(Kernel32Module, OtherNamesAndHiddenExportsAreNotFound) {
  win::EnsureKernel32Module();
  win::HMODULE module = win::LoadLibraryW(u"kernel32");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(win::GetProcAddress(module, "CreateFileW"), nullptr);
  // 127 is ERROR_PROC_NOT_FOUND.
  EXPECT_EQ(win::GetLastError(), 127u);
  win::test_hooks::SetKernel32ExportsHidden(true);
  EXPECT_EQ(win::GetProcAddress(module, "GetAppContainerNamedObjectPath"), nullptr);
  // The flag is process-wide, so it must be cleared again; the lookup that follows also shows that
  // the same module handle recovers.
  win::test_hooks::SetKernel32ExportsHidden(false);
  EXPECT_NE(win::GetProcAddress(module, "GetAppContainerNamedObjectPath"), nullptr);
  EXPECT_TRUE(win::FreeLibrary(module));
}

}  // namespace
