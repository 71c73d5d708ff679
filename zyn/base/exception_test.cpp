/*
 * Checks the exception classes, the check macros, ManageException and the throwing object-client
 * helpers by comparing exact texts, codes, files and lines. Most ManageException tests throw
 * inside a try block, convert the exception in the handler and then read the resulting lines back
 * from a CapturingTracer. Fake locators and a counting allocator supply the lookups and show that
 * references are given back. The fixture sets a UTF-8 locale before each test, because narrow text
 * is converted according to the C library's locale. Tests that compare line numbers depend on the
 * layout of their source lines.
 */
#include "zyn/base/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win/core/error.h"
#include "testing/allocators.h"
#include "testing/locators.h"
#include "testing/tracers.h"
#include "zyn/base/objclient.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zyn::ITracer;
using zyn::testing::CapturingTracer;

// Narrows UTF-16 text so that it can be compared with plain string literals. A unit of 0x80 or
// more fails the test but does not stop it; the unit is then cut to one char.
std::string Ascii(const zyn::wstring_t& text) {
  std::string out;
  for (char16_t u : text.view()) {
    EXPECT_LT(u, 0x80) << "test texts are ASCII";
    out.push_back(static_cast<char>(u));
  }
  return out;
}

// Conversions between narrow and UTF-16 text follow the C library's locale.
class ExceptionTest : public ::testing::Test {
 protected:
  // A machine without the "C.UTF-8" locale fails here, and the fatal failure keeps the test body
  // from running. The locale is process-wide and is not restored afterwards.
  void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
};

// ---------------------------------------------------------------------------
// Classes, texts, copies.

TEST_F(ExceptionTest, ClassNamesDescriptionsAndDisplayTexts) {
  // `exception` is held through the base class, so the checks in the loop reach the concrete texts
  // by virtual calls, as a handler for zyn::Exception would.
  struct Case {
    const char* name;
    std::unique_ptr<zyn::Exception> exception;
    const char* what;
    std::string description;
    std::string display;
  };
  // Filled with push_back because the unique_ptr member makes a Case move-only, and an initializer
  // list would have to copy its elements.
  std::vector<Case> cases;
  cases.push_back({"result code, empty description",
                   std::make_unique<zyn::ResultCodeException>("file.cpp", 12, zyn::eNotFound), "ResultCodeException",
                   "0x8000004c (Not found)", "ResultCodeException - 0x8000004c (Not found). At file.cpp(12) "});
  // Without a file nothing stands between "At " and "(0)", and the description is joined to the
  // code by ": ".
  cases.push_back({"result code with description, no file",
                   std::make_unique<zyn::ResultCodeException>(zyn::eFileNotFound, u"Cannot get timezone information"),
                   "ResultCodeException", "Cannot get timezone information: 0x80010102 (File not found)",
                   "ResultCodeException - Cannot get timezone information: 0x80010102 (File not found). At (0) "});
  // A code without a known text still shows its digits, followed by the fixed words "Unknown
  // result code".
  cases.push_back({"result code without a text of its own",
                   std::make_unique<zyn::ResultCodeException>(static_cast<zyn::result_t>(0x80001234u)),
                   "ResultCodeException", "0x80001234 (Unknown result code)",
                   "ResultCodeException - 0x80001234 (Unknown result code). At (0) "});
  cases.push_back({"check result failed",
                   std::make_unique<zyn::CheckResultFailedException>("a.cpp", 1, zyn::eAccessDenied),
                   "CheckResultFailedException", "0x80000045 (Access denied)",
                   "CheckResultFailedException - 0x80000045 (Access denied). At a.cpp(1) "});
  // The first colon belongs to the stored description "system result code: 5"; the next one is the
  // separator that GetDescription adds before the mapped code.
  cases.push_back({"check result failed from Windows error 5",
                   std::make_unique<zyn::CheckResultFailedException>("a.cpp", 2, zyn::Win32Error{5}),
                   "CheckResultFailedException", "system result code: 5: 0x80000045 (Access denied)",
                   "CheckResultFailedException - system result code: 5: 0x80000045 (Access denied). At a.cpp(2) "});
  // 4294967295 is the largest uint32_t, so the line must be formatted as unsigned. The empty
  // description leaves " - " directly before ". At ".
  cases.push_back({"check failed", std::make_unique<zyn::CheckFailedException>("b.cpp", 4294967295u),
                   "CheckFailedException", "", "CheckFailedException - . At b.cpp(4294967295) "});
  // The constructor takes no line; the 113 in the expected text comes from kGetInterfaceLine.
  cases.push_back({"get interface",
                   std::make_unique<zyn::GetInterfaceException>(ITracer::uuid, "objclient", zyn::eNotFound),
                   "GetInterfaceException", "0x8000004c (Not found): iid:6ef3329b",
                   "GetInterfaceException - 0x8000004c (Not found): iid:6ef3329b. At objclient(113) "});
  // Both file and line are fixed by the class here, and the class id is printed in lower case
  // under the label "iid:".
  cases.push_back({"create instance", std::make_unique<zyn::CreateInstanceException>(zyn::eOutOfMemory, 0x4757E09Cu),
                   "CreateInstanceException", "0x80000041 (Out of memory): iid:4757e09c",
                   "CreateInstanceException - 0x80000041 (Out of memory): iid:4757e09c. At zyn/base/objclient.h(76) "});
  cases.push_back({"system", std::make_unique<zyn::SystemException>("s.cpp", 5, zyn::ePlatformError, u"Failed"),
                   "SystemException", "Failed: 0x80010100 (Unspecified platform error)",
                   "SystemException - Failed: 0x80010100 (Unspecified platform error). At s.cpp(5) "});
  cases.push_back({"time system error",
                   std::make_unique<zyn::datetime::TimeSystemError>("t.cpp", 6, zyn::eFileNotFound, u"tz"),
                   "TimeSystemError", "tz: 0x80010102 (File not found)",
                   "TimeSystemError - tz: 0x80010102 (File not found). At t.cpp(6) "});
  // 0xABCD has four digits and is filled up to "0000abcd". With no description the text starts at
  // "iid:" without a separator.
  cases.push_back({"bad query interface", std::make_unique<zyn::BadQueryInterfaceException>("q.cpp", 7, 0xABCDu),
                   "BadQueryInterfaceException", "iid:0000abcd",
                   "BadQueryInterfaceException - iid:0000abcd. At q.cpp(7) "});
  cases.push_back({"bad query interface with description",
                   std::make_unique<zyn::BadQueryInterfaceException>("q.cpp", 8, 0x9CCA5603u, u"cast"),
                   "BadQueryInterfaceException", "cast: iid:9cca5603",
                   "BadQueryInterfaceException - cast: iid:9cca5603. At q.cpp(8) "});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.exception->what(), c.what);
    EXPECT_EQ(Ascii(c.exception->GetDescription()), c.description);
    EXPECT_EQ(Ascii(c.exception->GetDisplayText()), c.display);
  }
}

TEST_F(ExceptionTest, FieldsOfTheConstructors) {
  const zyn::ResultCodeException plain(zyn::eNotFound);
  EXPECT_EQ(plain.GetFile(), nullptr);
  EXPECT_EQ(plain.GetLine(), 0u);
  EXPECT_EQ(plain.GetCode(), zyn::eNotFound);

  const zyn::CheckResultFailedException from_error("w.cpp", 9, zyn::Win32Error{5});
  EXPECT_EQ(from_error.GetCode(), static_cast<zyn::result_t>(0x80000045u));
  EXPECT_EQ(from_error.GetPlainDescription().view(), u"system result code: 5");
  // An unlisted error below 0x10000 keeps its number in the code.
  const zyn::CheckResultFailedException unlisted("w.cpp", 10, zyn::Win32Error{12345});
  // 12345 is 0x3039, which shows up unchanged in the low 16 bits of 0x80073039. The decimal number
  // is kept in the description as well.
  EXPECT_EQ(unlisted.GetCode(), static_cast<zyn::result_t>(0x80073039u));
  EXPECT_EQ(unlisted.GetPlainDescription().view(), u"system result code: 12345");

  const zyn::GetInterfaceException get(zyn::IAllocator::uuid, zyn::kObjClientFile, zyn::eNoInterface);
  EXPECT_EQ(get.GetLine(), 113u);
  EXPECT_EQ(get.GetIid(), zyn::IAllocator::uuid);
  // The plain description stays empty even though GetDescription would return the code and the id
  // for this object.
  EXPECT_TRUE(get.GetPlainDescription().empty());

  const zyn::CreateInstanceException create(zyn::eOutOfMemory, 0x4757E09Cu);
  EXPECT_EQ(create.GetLine(), 76u);
  EXPECT_STREQ(create.GetFile(), zyn::kObjClientFile);
  EXPECT_EQ(create.GetClassId(), 0x4757E09Cu);
  EXPECT_EQ(create.GetCode(), zyn::eOutOfMemory);
}

// Builds a chain of three, copies it by Clone, copy construction and assignment, destroys the
// original and then checks the copies.
TEST_F(ExceptionTest, CopyAndCloneDeepCopyTheNestedChain) {
  zyn::CheckFailedException outer("outer.cpp", 1);
  outer.SetDescription(u"outer");
  // The inner links are temporaries that end with this statement. SetNested clones the
  // ResultCodeException together with its own nested exception, so `outer` keeps a complete chain.
  outer.SetNested(zyn::ResultCodeException("mid.cpp", 2, zyn::eNotFound)
                      .SetNested(zyn::BadQueryInterfaceException("in.cpp", 3, 0x10u)));

  // A failing ASSERT in this lambda leaves only the lambda, so the remaining copies are still
  // checked.
  auto check = [](const zyn::Exception& e) {
    ASSERT_STREQ(e.what(), "CheckFailedException");
    EXPECT_STREQ(e.GetFile(), "outer.cpp");
    EXPECT_EQ(e.GetPlainDescription().view(), u"outer");
    const zyn::Exception* mid = e.GetNested();
    ASSERT_NE(mid, nullptr);
    EXPECT_STREQ(mid->what(), "ResultCodeException");
    // The reference cast throws std::bad_cast, and so fails the test, if the clone lost its
    // concrete type.
    EXPECT_EQ(dynamic_cast<const zyn::ResultCodeException&>(*mid).GetCode(), zyn::eNotFound);
    const zyn::Exception* inner = mid->GetNested();
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(inner->what(), "BadQueryInterfaceException");
    EXPECT_EQ(inner->GetNested(), nullptr);
  };

  std::unique_ptr<zyn::Exception> clone = outer.Clone();
  zyn::CheckFailedException copy(outer);
  // Starts with a different file and line, so the later check shows that assignment replaced the
  // fields.
  zyn::CheckFailedException assigned("other.cpp", 9);
  assigned = outer;
  // Different addresses show that each copy owns its own nested exception instead of pointing at
  // the original's.
  EXPECT_NE(clone->GetNested(), outer.GetNested());
  EXPECT_NE(copy.GetNested(), outer.GetNested());
  EXPECT_NE(assigned.GetNested(), outer.GetNested());
  {
    // The copies stand on their own once the original is gone.
    const zyn::CheckFailedException doomed(std::move(outer));
    // Null shows that the chain was moved into `doomed` and not copied. It is destroyed at the end
    // of this block.
    EXPECT_EQ(outer.GetNested(), nullptr);
  }
  // These calls must come after the block above: only then would a copy still pointing into the
  // original chain be caught.
  check(*clone);
  check(copy);
  check(assigned);
}

// Rethrow is called through a base reference, yet the id, which only the derived class holds, must
// arrive with the exception.
TEST_F(ExceptionTest, RethrowThrowsTheConcreteClass) {
  const zyn::GetInterfaceException original(0x42u, "f.cpp", zyn::eNotFound);
  const zyn::Exception& base = original;
  try {
    base.Rethrow();
    FAIL() << "Rethrow returned";
  } catch (const zyn::GetInterfaceException& e) {
    EXPECT_EQ(e.GetIid(), 0x42u);
    EXPECT_EQ(e.GetCode(), zyn::eNotFound);
    EXPECT_STREQ(e.GetFile(), "f.cpp");
  }
}

TEST_F(ExceptionTest, TimeSystemErrorClonesAndRethrowsAsSystemException) {
  zyn::datetime::TimeSystemError error;
  // SetDescription, SetCode and the rest return TimeSystemError& here, so the calls can be chained
  // in any order without losing the type.
  error.SetDescription(u"Cannot get timezone information").SetCode(zyn::eFileNotFound).SetFile("tz.cpp").SetLine(31);
  EXPECT_STREQ(error.what(), "TimeSystemError");

  const std::unique_ptr<zyn::Exception> clone = error.Clone();
  // Clone is inherited from SystemException's ExceptionBase, which copies the object as a
  // SystemException. The copy therefore reports that class's name, while code, file, line and
  // description survive.
  EXPECT_STREQ(clone->what(), "SystemException");
  EXPECT_EQ(dynamic_cast<const zyn::datetime::TimeSystemError*>(clone.get()), nullptr);
  const auto& system = dynamic_cast<const zyn::SystemException&>(*clone);
  EXPECT_EQ(system.GetCode(), zyn::eFileNotFound);
  EXPECT_STREQ(system.GetFile(), "tz.cpp");
  EXPECT_EQ(system.GetLine(), 31u);
  EXPECT_EQ(Ascii(system.GetDescription()), "Cannot get timezone information: 0x80010102 (File not found)");

  try {
    error.Rethrow();
  } catch (const zyn::datetime::TimeSystemError&) {
    // The derived handler has to stand first. Placed below the SystemException handler it could
    // not be reached, and a rethrow that kept the type would go unnoticed.
    ADD_FAILURE() << "rethrown as TimeSystemError";
  } catch (const zyn::SystemException& e) {
    EXPECT_STREQ(e.what(), "SystemException");
    EXPECT_EQ(e.GetCode(), zyn::eFileNotFound);
  }
}

TEST_F(ExceptionTest, BuilderCallsThrowTheConcreteClass) {
  try {
    // `throw` copies its operand by static type, so the exception is a TimeSystemError only
    // because the last call in the chain returns TimeSystemError&.
    throw zyn::datetime::TimeSystemError().SetDescription(u"tz").SetCode(zyn::eFileNotFound).SetFile("a").SetLine(2);
  } catch (const zyn::datetime::TimeSystemError& e) {
    EXPECT_EQ(e.GetCode(), zyn::eFileNotFound);
    EXPECT_EQ(e.GetLine(), 2u);
  }
  try {
    // A different order of calls, ending in SetDescription, must give the concrete class too.
    throw zyn::SystemException().SetCode(zyn::eInvalidHandle).SetFile("b").SetLine(3).SetDescription(u"d");
  } catch (const zyn::SystemException& e) {
    EXPECT_EQ(e.GetCode(), zyn::eInvalidHandle);
    EXPECT_STREQ(e.GetFile(), "b");
    EXPECT_EQ(e.GetPlainDescription().view(), u"d");
  }
}

TEST_F(ExceptionTest, DisplayTextConversionFailureThrowsBadCast) {
  // The byte 0xFF cannot occur in UTF-8, so converting the file name fails under the fixture's
  // locale. GetDisplayText catches only std::bad_alloc and lets the std::bad_cast out.
  const zyn::CheckFailedException bad_file("\xFF\xFE.cpp", 1);  // not UTF-8
  EXPECT_THROW((void)bad_file.GetDisplayText(), std::bad_cast);
}

// ---------------------------------------------------------------------------
// Check macros.

int g_evaluations = 0;
// Passes its argument through and counts the call, so a macro that evaluated its expression twice
// would show in g_evaluations.
zyn::result_t Evaluate(zyn::result_t r) {
  ++g_evaluations;
  return r;
}

TEST_F(ExceptionTest, CheckMacrosThrowWithFileAndLine) {
  uint32_t line = 0;
  try {
    // `line` is the number of the next source line, so nothing, not even a comment, may come
    // between this statement and the macro. The same holds for the other two places below.
    line = __LINE__ + 1;
    ZYN_CHECK(1 + 1 == 3);
    FAIL() << "no throw";
  } catch (const zyn::CheckFailedException& e) {
    EXPECT_STREQ(e.GetFile(), __FILE__);
    EXPECT_EQ(e.GetLine(), line);
  }
  EXPECT_NO_THROW(ZYN_CHECK(1 + 1 == 2));

  // The counter is a global, so it starts again from 0 before the counted calls.
  g_evaluations = 0;
  try {
    line = __LINE__ + 1;
    ZYN_CHECK_RESULT(Evaluate(zyn::eNotFound));
    FAIL() << "no throw";
  } catch (const zyn::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetCode(), zyn::eNotFound);
    EXPECT_EQ(e.GetLine(), line);
    // The result form stores no description; only the form built from a Windows error writes one.
    EXPECT_TRUE(e.GetPlainDescription().empty());
  }
  // One evaluation even though the result is tested and then thrown: the macro keeps it in a local
  // constant.
  EXPECT_EQ(g_evaluations, 1);
  EXPECT_NO_THROW(ZYN_CHECK_RESULT(Evaluate(zyn::sFalse)));  // success codes pass
  EXPECT_EQ(g_evaluations, 2);

  try {
    // ZYN_CHECK_WIN32 reads the last error only after its expression turned out false, so the
    // error has to be set beforehand.
    win::SetLastError(win::ERROR_ACCESS_DENIED);
    line = __LINE__ + 1;
    ZYN_CHECK_WIN32(false);
    FAIL() << "no throw";
  } catch (const zyn::CheckResultFailedException& e) {
    // ERROR_ACCESS_DENIED is 5, which maps to 0x80000045, the value of eAccessDenied.
    EXPECT_EQ(e.GetCode(), static_cast<zyn::result_t>(0x80000045u));
    EXPECT_EQ(e.GetPlainDescription().view(), u"system result code: 5");
    EXPECT_EQ(e.GetLine(), line);
  }
  // A true expression passes whatever error number was left behind, since the macro does not look
  // at it then.
  EXPECT_NO_THROW(ZYN_CHECK_WIN32(true));

  try {
    ZYN_THROW_RESULT(zyn::eTimeout);
  } catch (const zyn::ResultCodeException& e) {
    // The macro throws the plain ResultCodeException, not the CheckResultFailedException that
    // ZYN_CHECK_RESULT uses.
    EXPECT_STREQ(e.what(), "ResultCodeException");
    EXPECT_EQ(e.GetCode(), zyn::eTimeout);
    EXPECT_STREQ(e.GetFile(), __FILE__);
  }
}

// ---------------------------------------------------------------------------
// ManageException.

// A standard exception whose what() gives null.
struct NullWhat : std::exception {
  // The standard library's own exceptions do not return null here, so this type is needed to reach
  // the "(null)" text.
  const char* what() const noexcept override { return nullptr; }
};

using Thrower = void (*)();

TEST_F(ExceptionTest, ManageExceptionClauses) {
  // The text of std::bad_alloc differs between standard libraries, so it is read at run time
  // instead of being written into the table.
  const std::string bad_alloc_what = std::bad_alloc().what();
  struct Case {
    const char* name;
    Thrower thrower;
    zyn::result_t result;
    std::vector<std::string> lines;
  };
  // Each row pairs a throwing function with the result and the trace lines it must give. The codes
  // 0 and sFalse are not failures and must come back as eUnexpected, though the traced text still
  // shows the original code. The thrown int has no text, so its list of lines is empty.
  const Case cases[] = {
      {"result code 0",
       [] { throw zyn::ResultCodeException("z.cpp", 3, 0); },
       zyn::eUnexpected,
       {"pfx: ResultCodeException - 0x00000000 (No error). At z.cpp(3) "}},
      {"result code not found",
       [] { throw zyn::ResultCodeException("n.cpp", 4, zyn::eNotFound); },
       zyn::eNotFound,
       {"pfx: ResultCodeException - 0x8000004c (Not found). At n.cpp(4) "}},
      {"success code is no success",
       [] { throw zyn::ResultCodeException("s.cpp", 5, zyn::sFalse); },
       zyn::eUnexpected,
       {"pfx: ResultCodeException - 0x00000001 (False). At s.cpp(5) "}},
      {"subclass gives its code",
       [] { throw zyn::GetInterfaceException(ITracer::uuid, "g.cpp", zyn::eNotFound); },
       zyn::eNotFound,
       {"pfx: GetInterfaceException - 0x8000004c (Not found): iid:6ef3329b. At g.cpp(113) "}},
      {"check failed",
       [] { throw zyn::CheckFailedException("c.cpp", 6); },
       zyn::eUnknownException,
       {"pfx: CheckFailedException - . At c.cpp(6) "}},
      {"bad query interface",
       [] { throw zyn::BadQueryInterfaceException("q.cpp", 7, 1); },
       zyn::eUnknownException,
       {"pfx: BadQueryInterfaceException - iid:00000001. At q.cpp(7) "}},
      {"bad_alloc", [] { throw std::bad_alloc(); }, zyn::eOutOfMemory, {"pfx: " + bad_alloc_what}},
      {"length_error", [] { throw std::length_error("vector::append"); }, zyn::eOutOfMemory, {"pfx: vector::append"}},
      {"runtime_error", [] { throw std::runtime_error("boom"); }, zyn::eUnknownException, {"pfx: boom"}},
      {"what() gives null", [] { throw NullWhat(); }, zyn::eUnknownException, {"pfx: (null)"}},
      {"thrown int", [] { throw 42; }, zyn::eUnknownException, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracer for each row keeps the lines apart, and its destructor also reports records
    // that were reserved but not submitted and references that were not released.
    CapturingTracer tracer;
    // No row expects 0, so a thrower that returned normally would fail the comparison below.
    zyn::result_t r = 0;
    try {
      c.thrower();
    } catch (...) {
      // Has to be called inside the handler, because ManageException rethrows the exception
      // currently being handled.
      r = zyn::ManageException(&tracer, "pfx: ");
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(tracer.lines(), c.lines);
    for (const auto& record : tracer.records()) EXPECT_EQ(record.level, ITracer::tlERR);
  }
}

TEST_F(ExceptionTest, ManageExceptionWithoutPrefixTracerOrException) {
  CapturingTracer tracer;
  try {
    throw zyn::CheckFailedException("c.cpp", 1);
  } catch (...) {
    // Converting does not use up the exception: each of these calls rethrows and classifies the
    // same one again.
    EXPECT_EQ(zyn::ManageException(&tracer), zyn::eUnknownException);
    // Without arguments the tracer form is chosen, since only that overload has a default for its
    // first parameter.
    EXPECT_EQ(zyn::ManageException(), zyn::eUnknownException);
    // The cast picks an overload; a bare nullptr would fit the tracer and the locator form equally
    // well.
    EXPECT_EQ(zyn::ManageException(static_cast<ITracer*>(nullptr), "p"), zyn::eUnknownException);
  }
  // Just one line, because the two calls without a tracer write nothing, and it begins with the
  // class name as no prefix was given.
  EXPECT_THAT(tracer.lines(), ElementsAre("CheckFailedException - . At c.cpp(1) "));

  // A tracer that refuses level 300 gets nothing formatted.
  CapturingTracer quiet;
  quiet.set_level(ITracer::tlCRT);
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    EXPECT_EQ(zyn::ManageException(&quiet, "p"), zyn::eUnknownException);
  }
  // The tracer was asked once for a record and refused it. The result above is the same as with a
  // willing tracer.
  EXPECT_EQ(quiet.refusals(), 1u);
  EXPECT_EQ(quiet.submits(), 0u);

  // Outside a catch handler there is nothing to convert.
  EXPECT_EQ(zyn::ManageException(&tracer, "p"), zyn::eUnknownException);
  // The handlers have ended, so no exception is current: the call adds nothing, and the one line
  // from the first part remains.
  EXPECT_EQ(tracer.lines().size(), 1u);
}

TEST_F(ExceptionTest, ManageExceptionTracesTheChainOnOneLine) {
  CapturingTracer tracer;
  try {
    zyn::CheckFailedException outer("outer.cpp", 1);
    outer.SetNested(zyn::ResultCodeException("mid.cpp", 2, zyn::eNotFound)
                        .SetNested(zyn::BadQueryInterfaceException("in.cpp", 3, 0x10u)));
    // The thrown object is made from the local `outer`, so its nested chain must survive `outer`
    // going out of scope.
    throw outer;
  } catch (...) {
    // The outermost exception alone decides the result. The eNotFound of the nested
    // ResultCodeException does not surface.
    EXPECT_EQ(zyn::ManageException(&tracer, "chain: "), zyn::eUnknownException);
  }
  // The adjacent literals form a single string, so exactly one record is expected. Each display
  // text ends in a space, which is why one stands before each ";".
  EXPECT_THAT(tracer.lines(), ElementsAre("chain: CheckFailedException - . At outer.cpp(1) ;"
                                          "ResultCodeException - 0x8000004c (Not found). At mid.cpp(2) ;"
                                          "BadQueryInterfaceException - iid:00000010. At in.cpp(3) "));
}

// A link whose text cannot be converted is replaced by a fixed message, while the link before it
// is still written in full.
TEST_F(ExceptionTest, ConversionFailureReplacesOnlyThatLink) {
  struct Case {
    const char* name;
    zyn::ResultCodeException inner;
  };
  const Case cases[] = {
      // The file is not UTF-8: building the display text throws std::bad_cast.
      {"file not convertible", zyn::ResultCodeException("\xFF.cpp", 2, zyn::eNotFound)},
      // A lone surrogate has no UTF-8 form: the narrow conversion fails.
      {"description not convertible", zyn::ResultCodeException("in.cpp", 2, zyn::eNotFound, u"\xD800")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingTracer tracer;
    try {
      // SetNested clones `inner` and returns CheckFailedException&, so the table entry stays as it
      // is and the concrete class is thrown.
      throw zyn::CheckFailedException("outer.cpp", 1).SetNested(c.inner);
    } catch (...) {
      // The conversion failure affects the trace only; the result is still the one for a
      // CheckFailedException.
      EXPECT_EQ(zyn::ManageException(&tracer, "p: "), zyn::eUnknownException);
    }
    EXPECT_THAT(tracer.lines(), ElementsAre("p: CheckFailedException - . At outer.cpp(1) ;"
                                            "<Exception display text conversion error>"));
  }
}

TEST_F(ExceptionTest, ManageExceptionShortRecordWhenTracerCannotEnlarge) {
  CapturingTracer tracer;
  // From here on a request for more room frees the open record and gives eOutOfMemory.
  tracer.set_fail_enlarge(true);
  try {
    // 600 characters do not fit into the record as first reserved, which forces the enlargement
    // that is set to fail.
    throw zyn::ResultCodeException("f.cpp", 1, zyn::eNotFound, std::u16string(600, u'x'));
  } catch (...) {
    // The caller gets the exception's own code, not the tracer's eOutOfMemory.
    EXPECT_EQ(zyn::ManageException(&tracer, "p: "), zyn::eNotFound);
  }
  // The whole line is dropped rather than cut short, and no open record is left, since the failed
  // enlargement already freed it.
  EXPECT_EQ(tracer.submits(), 0u);
  EXPECT_EQ(tracer.open_records(), 0u);
}

TEST_F(ExceptionTest, ManageExceptionThroughServiceLocator) {
  constexpr const char* kPrefix = "Exception during object construction: ";
  {
    // Declared before the locator and therefore destroyed after it, so the locator can let go of
    // its reference before the tracer's destructor checks the balance.
    CapturingTracer tracer;
    zyn::testing::FakeServiceLocator locator;
    locator.Register(ITracer::uuid, &tracer);
    try {
      throw zyn::CheckFailedException("c.cpp", 1);
    } catch (...) {
      EXPECT_EQ(zyn::ManageException(&locator, kPrefix), zyn::eUnknownException);
    }
    EXPECT_EQ(locator.lookups(ITracer::uuid), 1u);
    EXPECT_THAT(tracer.lines(),
                ElementsAre("Exception during object construction: CheckFailedException - . At c.cpp(1) "));
    // The locator's own reference has to go first; any count left after that would come from the
    // lookup inside ManageException.
    locator.Unregister(ITracer::uuid);
    EXPECT_EQ(tracer.refs(), 0u);  // the looked-up reference was released
  }
  {
    zyn::testing::FakeServiceLocator locator;  // no tracer
    try {
      throw std::length_error("long");
    } catch (...) {
      // Without a tracer the exception is still classified: std::length_error counts as running
      // out of memory.
      EXPECT_EQ(zyn::ManageException(&locator, kPrefix), zyn::eOutOfMemory);
    }
    // The lookup was tried once and its failure ignored.
    EXPECT_EQ(locator.lookups(ITracer::uuid), 1u);
  }
  {
    CapturingTracer tracer;
    zyn::testing::FakeServiceLocator locator;
    locator.Register(ITracer::uuid, &tracer);
    // The tracer stays registered, but asking for it now gives eNotReady, so the conversion has to
    // go on without it.
    locator.SetFailure(ITracer::uuid, zyn::eNotReady);  // the lookup fails
    try {
      throw 1;
    } catch (...) {
      EXPECT_EQ(zyn::ManageException(&locator, kPrefix), zyn::eUnknownException);
    }
    EXPECT_THAT(tracer.lines(), IsEmpty());
  }
  try {
    throw zyn::ResultCodeException(zyn::eTimeout);
  } catch (...) {
    // The cast selects the locator form. A null locator is not asked for anything, and the code
    // passes through.
    EXPECT_EQ(zyn::ManageException(static_cast<zyn::IServiceLocator*>(nullptr), kPrefix), zyn::eTimeout);
  }
}

// ---------------------------------------------------------------------------
// Throwing object-client helpers.

TEST_F(ExceptionTest, ThrowingGetInterface) {
  zyn::testing::CountingAllocator alloc;
  zyn::testing::FakeServiceLocator locator;  // after alloc: destroyed first

  // Missing: GetInterfaceException with the locator's code, converted back
  // into that code at the boundary.
  try {
    (void)zyn::GetInterface<zyn::IAllocator>(&locator);
    FAIL() << "no throw";
  } catch (const zyn::GetInterfaceException& e) {
    EXPECT_EQ(e.GetIid(), zyn::IAllocator::uuid);
    // The code is the one the locator gave for an interface it does not have.
    EXPECT_EQ(e.GetCode(), zyn::eNoInterface);
    EXPECT_STREQ(e.GetFile(), zyn::kObjClientFile);
    EXPECT_EQ(e.GetLine(), 113u);
    // Only the end is compared: the allocator's id in lower-case hexadecimal, which
    // GetInterfaceException adds after the code and its text.
    EXPECT_THAT(Ascii(e.GetDescription()), ::testing::EndsWith("iid:9cca5603"));
    // Also works in a typed handler. GetInterfaceException derives from ResultCodeException, so
    // the locator's code comes back unchanged.
    EXPECT_EQ(zyn::ManageException(), zyn::eNoInterface);
  }
  try {
    (void)zyn::GetInterface<zyn::IAllocator>(nullptr);
    FAIL() << "no throw";
  } catch (const zyn::GetInterfaceException& e) {
    // A null locator is reported by the same exception class, with eInvalidArgument as its code.
    EXPECT_EQ(e.GetCode(), zyn::eInvalidArgument);
  }

  locator.Register(zyn::IAllocator::uuid, &alloc);
  {
    // The inner block limits the life of `got`, so that its reference is gone again when the count
    // is checked after the block.
    const zyn::objptr_t<zyn::IAllocator> got = zyn::GetInterface<zyn::IAllocator>(&locator);
    EXPECT_EQ(got.get(), static_cast<zyn::IAllocator*>(&alloc));
    EXPECT_EQ(alloc.refs(), 2u);  // the locator's and ours
  }
  EXPECT_EQ(alloc.refs(), 1u);
}

// A class lookup that knows no class: it sets the factory to null and gives eNotImplemented, which
// CreateObject must turn into an exception.
zyn::result_t NoClasses(zyn::IServiceLocator*, zyn::clsid_t, zyn::IObjectFactory** out) noexcept {
  *out = nullptr;
  return zyn::eNotImplemented;
}

TEST_F(ExceptionTest, ThrowingCreateObject) {
  zyn::testing::FakeServiceLocator locator;
  try {
    (void)zyn::CreateObject<zyn::IAllocator>(&NoClasses, &locator, 0x4757E09Cu);
    FAIL() << "no throw";
  } catch (const zyn::CreateInstanceException& e) {
    // The code from the lookup function and the requested class id both arrive in the exception
    // unchanged.
    EXPECT_EQ(e.GetCode(), zyn::eNotImplemented);
    EXPECT_EQ(e.GetClassId(), 0x4757E09Cu);
    EXPECT_EQ(e.GetLine(), 76u);
    // Back at the boundary the exception becomes the very code that NoClasses returned.
    EXPECT_EQ(zyn::ManageException(), zyn::eNotImplemented);
  }
}

}  // namespace
