// platform/win/com_error/error_info_test.cpp
#include "platform/win/com_error/error_info.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Calls the getter chosen by `get`, copies the text by its stored length rather than up to the
// first NUL, and frees the BSTR once the copy exists.
std::u16string Take(win::HRESULT (win::IErrorInfo::*get)(win::BSTR*) noexcept, win::IErrorInfo* info) {
  win::BSTR text = nullptr;
  EXPECT_EQ((info->*get)(&text), win::S_OK);
  std::u16string result(text, win::SysStringLen(text));
  win::SysFreeString(text);
  return result;
}

TEST(Bstr, KeepsLengthAndEmbeddedNul) {
  // The explicit 3 matters: built from the literal alone, the view would stop at the first NUL and
  // hold one unit.
  const std::u16string_view text(u"a\0b", 3);
  win::BSTR b = win::SysAllocStringLen(text);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(win::SysStringLen(b), 3u);
  EXPECT_EQ(std::u16string_view(b, 3), text);
  EXPECT_EQ(b[3], u'\0');
  win::SysFreeString(b);
  EXPECT_EQ(win::SysStringLen(nullptr), 0u);
  win::SysFreeString(nullptr);
}

// Follows the reference count: 1 on creation, 2 in the slot, 1 after the test's Release, still 1
// when taken out, 0 after the last Release.
TEST(ErrorInfoSlot, TakingClearsTheSlot) {
  win::IErrorInfo* info = win::CreateErrorInfoObject(u"Disk full", u"Store");
  ASSERT_EQ(win::SetErrorInfo(0, info), win::S_OK);
  info->Release();  // the slot keeps its own reference

  win::IErrorInfo* taken = nullptr;
  ASSERT_EQ(win::GetErrorInfo(0, &taken), win::S_OK);
  ASSERT_EQ(taken, info);
  EXPECT_EQ(Take(&win::IErrorInfo::GetDescription, taken), u"Disk full");
  EXPECT_EQ(Take(&win::IErrorInfo::GetSource, taken), u"Store");
  taken->Release();

  // `taken` still holds the old address here, so the null check below proves that an empty slot
  // overwrites the out pointer.
  EXPECT_EQ(win::GetErrorInfo(0, &taken), win::S_FALSE);
  EXPECT_EQ(taken, nullptr);
}

TEST(ErrorInfoSlot, IsPerThreadAndChecksArguments) {
  win::IErrorInfo* info = win::CreateErrorInfoObject(u"x", u"");
  // The refused call takes no reference, so the single Release below still balances the creation.
  EXPECT_EQ(win::SetErrorInfo(1, info), win::E_INVALIDARG);
  ASSERT_EQ(win::SetErrorInfo(0, info), win::S_OK);
  info->Release();
  // Runs while the main thread's slot is full, so S_FALSE inside shows that the slots are
  // separate.
  std::thread([] {
    win::IErrorInfo* other = nullptr;
    EXPECT_EQ(win::GetErrorInfo(0, &other), win::S_FALSE);
    // Left in this thread's slot: released at thread exit.
    win::IErrorInfo* mine = win::CreateErrorInfoObject(u"y", u"");
    EXPECT_EQ(win::SetErrorInfo(0, mine), win::S_OK);
    mine->Release();
  }).join();
  // The arguments are checked before the slot is touched, so the object is still there for the
  // next call to release.
  EXPECT_EQ(win::GetErrorInfo(0, nullptr), win::E_INVALIDARG);
  EXPECT_EQ(win::SetErrorInfo(0, nullptr), win::S_OK);  // releases and empties
  win::IErrorInfo* none = nullptr;
  EXPECT_EQ(win::GetErrorInfo(0, &none), win::S_FALSE);
}

}  // namespace
