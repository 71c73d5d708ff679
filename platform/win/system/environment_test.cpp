/*
 * Checks reading, setting and expanding of variables against the real environment of the test
 * process. The fixture's Set changes a variable through the C library and remembers what it held
 * before; the win:: calls then read or change the same environment, and TearDown writes the
 * remembered values back. A name changed only through the win:: calls is not remembered, so it has
 * to pass through Set for TearDown to touch it. Expand wraps the usual pair of calls, one asking
 * for the size and one filling the buffer.
 */
#include "platform/win/system/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/core/error.h"

namespace {

// Sets variables for one test and puts the old values back afterwards.
class EnvironmentTest : public ::testing::Test {
 protected:
  void Set(const std::string& name, const char* value) {
    // Only the first change of a name saves its value. Saving again on a later Set would record
    // the test's own value, and TearDown would put that back instead of the one from before the
    // test.
    if (m_saved.find(name) == m_saved.end()) {
      const char* old = std::getenv(name.c_str());
      // The text is copied because the pointer from getenv need not outlive the setenv or unsetenv
      // below. nullopt keeps an undefined variable apart from one defined as empty.
      m_saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value != nullptr) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : m_saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  static std::u16string Expand(const std::u16string& text) {
    const uint32_t need = win::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    EXPECT_GT(need, 0u);
    // Filled with '#' rather than NUL, so the check of the last unit passes only if the call
    // itself stored the terminator.
    std::u16string out(need, u'#');
    EXPECT_EQ(win::ExpandEnvironmentStringsW(text.c_str(), out.data(), need), need);
    EXPECT_EQ(out.back(), u'\0');
    out.pop_back();
    return out;
  }

 private:
  std::map<std::string, std::optional<std::string>> m_saved;
};

struct ExpandCase {
  const char* why;
  const char16_t* text;
  const char16_t* expected;
};

TEST_F(EnvironmentTest, ExpandsReferences) {
  Set("A", "Q:");
  // The value looks like it holds a reference to ZYN_T_B, which is defined. A second scan of
  // inserted text would turn it into "100never", so the expected "100%ZYN_T_B%" proves there is
  // none.
  Set("ZYN_T_PCT", "100%ZYN_T_B%");
  Set("ZYN_T_B", "never");
  Set("ZYN_T_EMPTY", "");
  Set("ZYN_T_UNDEFINED", nullptr);
  Set("ZYN_T_X", nullptr);
  // For "%ZYN_T_X%A%" the first name is undefined, so "%ZYN_T_X" is kept and its closing '%' is
  // read again as the start of "%A%", which gives "Q:". Treating the '%' signs strictly in pairs
  // would leave "A%" at the end instead.
  const ExpandCase cases[] = {
      {"a defined name", u"%A%\\x", u"Q:\\x"},
      {"names without regard to case", u"%a%\\x", u"Q:\\x"},
      {"an undefined name stays as written", u"%ZYN_T_UNDEFINED%\\x", u"%ZYN_T_UNDEFINED%\\x"},
      {"a lone percent sign stays", u"50%", u"50%"},
      {"a lone percent sign at the start", u"%A", u"%A"},
      {"a lone percent sign alone", u"%", u"%"},
      {"an empty name stays", u"%%", u"%%"},
      {"an expansion holding % is not scanned again", u"%ZYN_T_PCT%", u"100%ZYN_T_B%"},
      {"two references side by side", u"%A%%A%", u"Q:Q:"},
      {"text around references", u"x%A%y%A%z", u"xQ:yQ:z"},
      {"an undefined name's closing % opens the next reference", u"%ZYN_T_X%A%", u"%ZYN_T_XQ:"},
      {"an empty value", u"[%ZYN_T_EMPTY%]", u"[]"},
      {"no references", u"plain text", u"plain text"},
      {"empty text", u"", u""},
      {"a name holding = is never defined", u"%A=B%", u"%A=B%"},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Expand(c.text), c.expected);
  }
}

TEST_F(EnvironmentTest, ExpandReturnsSizesLikeTheOriginal) {
  Set("A", "Q:");
  EXPECT_EQ(win::ExpandEnvironmentStringsW(u"%A%\\x", nullptr, 0), 5u);  // "Q:\x" and the NUL
  // Four units would hold the text "Q:\x" but not its NUL, the closest size that must still be
  // refused.
  char16_t small[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(win::ExpandEnvironmentStringsW(u"%A%\\x", small, 4), 5u);
  EXPECT_EQ(std::u16string(small, 4), u"####");  // not written
  char16_t exact[5];
  EXPECT_EQ(win::ExpandEnvironmentStringsW(u"%A%\\x", exact, 5), 5u);
  EXPECT_EQ(std::u16string(exact), u"Q:\\x");
  char16_t empty[1] = {u'#'};
  EXPECT_EQ(win::ExpandEnvironmentStringsW(u"", empty, 1), 1u);
  EXPECT_EQ(empty[0], u'\0');

  // The last error is cleared before each failing call, so a code left by an earlier one cannot
  // satisfy the check.
  win::SetLastError(0);
  EXPECT_EQ(win::ExpandEnvironmentStringsW(nullptr, exact, 5), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  win::SetLastError(0);
  EXPECT_EQ(win::ExpandEnvironmentStringsW(u"x", nullptr, 5), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

TEST_F(EnvironmentTest, NonAsciiTextTravelsAsUtf8) {
  ASSERT_TRUE(win::SetEnvironmentVariableW(u"ZYN_T_TEXT", u"Gr\u00FC\u00DFe \U0001F600"));
  ASSERT_NE(std::getenv("ZYN_T_TEXT"), nullptr);
  Set("ZYN_T_TEXT", std::getenv("ZYN_T_TEXT"));  // restored afterwards
  // The expected bytes are C3 BC and C3 9F for the two letters and F0 9F 98 80 for U+1F600, which
  // is a surrogate pair in UTF-16. The literal is split before the 'e' because a hex escape takes
  // every hex digit that follows it.
  EXPECT_EQ(std::string(std::getenv("ZYN_T_TEXT")),
            "Gr\xC3\xBC\xC3\x9F"
            "e \xF0\x9F\x98\x80");
  EXPECT_EQ(Expand(u"%ZYN_T_TEXT%"), u"Gr\u00FC\u00DFe \U0001F600");
  Set("ZYN_T_BAD",
      "\xFF"
      "a\xC3");  // not UTF-8: a stray byte and a cut sequence
  // FF can start no UTF-8 sequence and gives one U+FFFD. C3 announces a second byte that the end
  // of the text cuts off and gives another, while the 'a' between them survives.
  EXPECT_EQ(Expand(u"%ZYN_T_BAD%"), u"\uFFFDa\uFFFD");
}

TEST_F(EnvironmentTest, GetVariableSizes) {
  Set("ZYN_T_V", "abc");
  Set("ZYN_T_EMPTY", "");
  Set("ZYN_T_MISSING", nullptr);
  char16_t buffer[8] = {};
  EXPECT_EQ(win::GetEnvironmentVariableW(u"ZYN_T_V", buffer, 8), 3u);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  EXPECT_EQ(win::GetEnvironmentVariableW(u"zyn_t_v", buffer, 4), 3u);  // exactly fits
  char16_t small[3] = {u'#', u'#', u'#'};
  EXPECT_EQ(win::GetEnvironmentVariableW(u"ZYN_T_V", small, 3), 4u);  // needed, NUL included
  EXPECT_EQ(std::u16string(small, 3), u"###");
  EXPECT_EQ(win::GetEnvironmentVariableW(u"ZYN_T_V", nullptr, 0), 4u);

  // An empty value returns 0 just as a failure does, so only the last error tells them apart.
  // Starting from 99 shows that the call itself sets ERROR_SUCCESS.
  win::SetLastError(99);
  EXPECT_EQ(win::GetEnvironmentVariableW(u"ZYN_T_EMPTY", buffer, 8), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SUCCESS);
  // The buffer still held "abc" from the calls above, so a zero here means the terminator was
  // written.
  EXPECT_EQ(buffer[0], u'\0');

  struct Missing {
    const char* why;
    const char16_t* name;
    uint32_t error;
  };
  // "ZYN_T_V=abc" is spelled exactly like the whole environ entry of a defined variable, so a
  // lookup that compared entries without regard to the '=' would find it by mistake.
  const Missing missing[] = {
      {"undefined", u"ZYN_T_MISSING", win::ERROR_ENVVAR_NOT_FOUND},
      {"empty name", u"", win::ERROR_ENVVAR_NOT_FOUND},
      {"name holding =", u"ZYN_T_V=abc", win::ERROR_ENVVAR_NOT_FOUND},
      {"null name", nullptr, win::ERROR_INVALID_PARAMETER},
  };
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.why);
    win::SetLastError(0);
    EXPECT_EQ(win::GetEnvironmentVariableW(m.name, buffer, 8), 0u);
    EXPECT_EQ(win::GetLastError(), m.error);
  }
  win::SetLastError(0);
  EXPECT_EQ(win::GetEnvironmentVariableW(u"ZYN_T_V", nullptr, 8), 0u);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

// Both spellings are asked for, so the result does not depend on their order in environ: a lookup
// that took the first match regardless of case would fail one of the two.
TEST_F(EnvironmentTest, ExactSpellingWinsOverOtherCase) {
  Set("ZYN_T_Case", "mixed");
  Set("ZYN_T_CASE", "upper");
  char16_t buffer[16] = {};
  ASSERT_EQ(win::GetEnvironmentVariableW(u"ZYN_T_CASE", buffer, 16), 5u);
  EXPECT_EQ(std::u16string(buffer), u"upper");
  ASSERT_EQ(win::GetEnvironmentVariableW(u"ZYN_T_Case", buffer, 16), 5u);
  EXPECT_EQ(std::u16string(buffer), u"mixed");
  EXPECT_EQ(Expand(u"%ZYN_T_CASE%/%ZYN_T_Case%"), u"upper/mixed");
}

TEST_F(EnvironmentTest, SetKeepsOneVariablePerName) {
  Set("ZYN_T_MIX", "1");
  // Besides clearing this spelling, the call registers it with the fixture, so TearDown also
  // undoes what the win:: call stores under it.
  Set("ZYN_T_mix", nullptr);
  ASSERT_TRUE(win::SetEnvironmentVariableW(u"ZYN_T_mix", u"2"));
  EXPECT_EQ(std::getenv("ZYN_T_MIX"), nullptr);
  // This has to stop the test on failure, since the next line builds a std::string from the
  // pointer and that must not be null.
  ASSERT_NE(std::getenv("ZYN_T_mix"), nullptr);
  EXPECT_EQ(std::string(std::getenv("ZYN_T_mix")), "2");

  Set("ZYN_T_MIX", "3");  // two spellings again
  // The name is a third spelling that matches neither entry exactly, yet both must go.
  ASSERT_TRUE(win::SetEnvironmentVariableW(u"zyn_t_MIX", nullptr));
  EXPECT_EQ(std::getenv("ZYN_T_MIX"), nullptr);
  EXPECT_EQ(std::getenv("ZYN_T_mix"), nullptr);
  EXPECT_TRUE(win::SetEnvironmentVariableW(u"ZYN_T_NEVER_SET", nullptr));  // removing nothing succeeds
}

TEST_F(EnvironmentTest, SetRefusesBadNamesAndTextAndChangesNothing) {
  Set("ZYN_T_KEEP", "kept");
  struct Bad {
    const char* why;
    const char16_t* name;
    const char16_t* value;
    uint32_t error;
  };
  const char16_t lone_high[] = {u'a', 0xD800, u'b', 0};
  const char16_t lone_low[] = {0xDC00, 0};
  const Bad cases[] = {
      {"null name", nullptr, u"x", win::ERROR_INVALID_PARAMETER},
      {"empty name", u"", u"x", win::ERROR_INVALID_PARAMETER},
      {"name holding =", u"ZYN_T_KEEP=x", u"x", win::ERROR_INVALID_PARAMETER},
      {"unpaired high surrogate in the value", u"ZYN_T_KEEP", lone_high, win::ERROR_NO_UNICODE_TRANSLATION},
      {"unpaired low surrogate in the value", u"ZYN_T_KEEP", lone_low, win::ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.why);
    win::SetLastError(0);
    EXPECT_FALSE(win::SetEnvironmentVariableW(c.name, c.value));
    EXPECT_EQ(win::GetLastError(), c.error);
    EXPECT_EQ(std::string(std::getenv("ZYN_T_KEEP")), "kept");
  }
}

TEST_F(EnvironmentTest, CallsFromSeveralThreads) {
  // Done before any thread starts, because Set changes m_saved and calls unsetenv outside the lock
  // that the win:: calls share.
  for (int i = 0; i < 4; ++i) Set("ZYN_T_THREAD" + std::to_string(i), nullptr);
  std::vector<std::thread> threads;
  // One counter per thread, sized up front so the elements never move. Each thread writes only its
  // own, so they need no lock, and they are read after the joins.
  std::vector<int> failures(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([i, &failures] {
      const std::u16string name = u"ZYN_T_THREAD" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      const std::u16string reference = u"%" + name + u"%";
      for (int k = 0; k < 200; ++k) {
        // Runs through 'a' to 'z' and round again, so consecutive values always differ and a stale
        // read is noticed.
        const std::u16string value(1, static_cast<char16_t>(u'a' + k % 26));
        if (!win::SetEnvironmentVariableW(name.c_str(), value.c_str())) ++failures[i];
        char16_t out[4] = {};
        // No other thread uses this name, so the thread must read back its own value: one unit
        // plus the NUL, hence 2.
        if (win::ExpandEnvironmentStringsW(reference.c_str(), out, 4) != 2 || out[0] != value[0]) ++failures[i];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(failures[i], 0) << i;
}

}  // namespace
