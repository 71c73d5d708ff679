// plugins/helpers/hresult_exception_test.cpp
#include "plugins/helpers/hresult_exception.h"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <thread>

#include "platform/win/core/utf8.h"

namespace plugins::helpers {
namespace {

// Checks the text that HResultCodeException formats, the codes it is turned into, and the copying
// of BSTRs. The text cases fill the thread's error slot, construct the exception, then confirm
// that the slot is empty and that the text survives repeated formatting, cloning and a change of
// thread. The code cases throw and classify inside a catch handler, which both classifiers need.
std::string Narrow(const zyn::wstring_t& text) { return win::Utf16ToUtf8Lossy(text.view()); }

void SetThreadErrorInfo(const char16_t* description, const char16_t* source) {
  win::IErrorInfo* info = win::CreateErrorInfoObject(description, source);
  ASSERT_EQ(win::SetErrorInfo(0, info), win::S_OK);
  // The thread's slot keeps its own reference, so the one from creation is given back here.
  info->Release();
}

TEST(HResultCodeException, TextsWithAndWithoutErrorInfo) {
  struct Row {
    const char* name;
    const char16_t* description;  // null: none set
    bool error_info;
    const char16_t* info_description;
    const char16_t* info_source;
    const char* expected;
  };
  const Row kRows[] = {
      {"bare", nullptr, false, nullptr, nullptr, "HRESULT=0x80004005"},
      {"described", u"Open failed", false, nullptr, nullptr, "Open failed HRESULT=0x80004005"},
      {"error info", nullptr, true, u"Disk full", u"Store", "HRESULT=0x80004005 description: Disk full file: Store"},
      {"both", u"Save", true, u"Disk full", u"Store", "Save HRESULT=0x80004005 description: Disk full file: Store"},
      {"source only", nullptr, true, u"", u"Store", "HRESULT=0x80004005 file: Store"},
      {"description only", nullptr, true, u"Disk full", u"", "HRESULT=0x80004005 description: Disk full"},
      {"empty error info", nullptr, true, u"", u"", "HRESULT=0x80004005"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Rows without error information rely on the slot being empty; the constructor in each earlier
    // row has emptied it.
    if (row.error_info) SetThreadErrorInfo(row.info_description, row.info_source);
    HResultCodeException e(__FILE__, __LINE__, static_cast<win::HRESULT>(0x80004005));
    // Set after construction, so the row also shows that the plain description and the captured
    // error texts are kept apart.
    if (row.description != nullptr) e.SetDescription(row.description);
    EXPECT_EQ(e.HasErrorInfo(), row.error_info);
    EXPECT_EQ(Narrow(e.GetDescription()), row.expected);
    EXPECT_EQ(Narrow(e.GetDescription()), row.expected);  // formatting takes nothing away
    // The error information was taken when the exception was made.
    win::IErrorInfo* left = nullptr;
    EXPECT_EQ(win::GetErrorInfo(0, &left), win::S_FALSE);
    // Another thread, or a copy, formats the same text.
    std::string elsewhere;
    // The new thread has an error slot of its own with nothing in it, so equal text can only come
    // from the stored copies. The join also makes reading `elsewhere` below free of a race.
    std::thread([&] { elsewhere = Narrow(e.Clone()->GetDescription()); }).join();
    EXPECT_EQ(elsewhere, row.expected);
  }
}

TEST(HResultCodeException, NameCodeAndClassification) {
  HResultCodeException e("file.cpp", 12, static_cast<win::HRESULT>(0x8007000E));
  EXPECT_STREQ(e.what(), "HResultCodeException");
  EXPECT_EQ(static_cast<uint32_t>(e.hr()), 0x8007000Eu);
  EXPECT_STREQ(e.GetFile(), "file.cpp");
  EXPECT_EQ(e.GetLine(), 12u);
  EXPECT_TRUE(e.GetPlainDescription().empty());
  try {
    e.Rethrow();
  } catch (...) {
    // The plain classifier does not look at the HRESULT; ManageHResultException would give
    // 0x8007000E for this same exception.
    EXPECT_EQ(zyn::ManageException(), zyn::eUnknownException);
  }
}

TEST(HResultCodeException, ManagedForTheMailObjectsItKeepsItsHresult) {
  struct Case {
    const char* what;
    std::function<void()> thrower;
    uint32_t expected;
  };
  // The HRESULT 0x80040108 is negative as a signed number and comes back unchanged, while 1 is a
  // success code and must not be returned from a failed call, so it becomes eUnexpected.
  const Case cases[] = {
      {"a failure HRESULT", [] { throw HResultCodeException("f", 1, static_cast<win::HRESULT>(0x80040108)); },
       0x80040108u},
      {"a success HRESULT", [] { throw HResultCodeException("f", 1, 1); }, static_cast<uint32_t>(zyn::eUnexpected)},
      {"a result-code exception", [] { throw zyn::CheckResultFailedException("f", 1, zyn::eNotSupported); },
       static_cast<uint32_t>(zyn::eNotSupported)},
      {"anything else", [] { throw 7; }, static_cast<uint32_t>(zyn::eUnknownException)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.thrower();
    } catch (...) {
      EXPECT_EQ(static_cast<uint32_t>(ManageHResultException(nullptr)), c.expected);
    }
  }
}

TEST(BstrToText, KeepsEveryUnit) {
  EXPECT_TRUE(BstrToText(nullptr).empty());
  // The length is given explicitly, because a view built from the literal alone would stop at the
  // inner NUL and hold one unit.
  win::BSTR text = win::SysAllocStringLen(std::u16string_view(u"a\0b", 3));
  EXPECT_EQ(BstrToText(text).view(), std::u16string_view(u"a\0b", 3));
  // BstrToText copies and does not take ownership, so the caller still frees the BSTR.
  win::SysFreeString(text);
}

}  // namespace
}  // namespace plugins::helpers
