/*
 * Checks the registry wrapper from both sides: a test prepares keys and values through `rt`, runs
 * an operation of `RegistryKey`, and inspects what is stored through `rt` again, so that a mistake
 * shared by the wrapper's reading and writing cannot hide itself. The text tests need no registry
 * and run without the fixture. Error tests arm one failure with `rt::FailCall`, then let `Failure`
 * turn the exception into a plain record whose text and line are compared. Call counters and armed
 * failures are shared by the whole process, so the fixture resets them around each of its tests.
 */
#include "plugins/registry/registry_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/registry/registry.h"
#include "platform/win/registry/testing/registry_testing.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/base/exception.h"

namespace {

namespace rt = win::registry_testing;
using plugins::RegistryKey;
using plugins::RegistryKeyPath;
using ::testing::ElementsAre;

// Replaces every UTF-16 unit outside ASCII by '?', so a surrogate pair gives two. Two different
// non-ASCII texts can therefore look equal after it; compare the UTF-16 views where such
// characters matter.
std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The path goes in with its length, so it need not end in a NUL. The default view adds no access
// flag and reads "current process bitness" in messages.
RegistryKeyPath Key(win::HKEY root, std::u16string_view path, uint32_t view = plugins::kViewCurrentProcess) {
  return RegistryKeyPath{root, zyn::wstring_t(path.data(), path.size()), view};
}

// Low byte first, as the registry holds text: u"ab" becomes 61 00 62 00. No terminator is added; a
// case that wants one puts it into the text.
std::vector<uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// What a failed operation raised.
struct Raised {
  std::string description;
  uint32_t line = 0;
  // Empty when the exception carries no file name.
  std::string file;
};

// An empty result means that the operation returned normally. Exceptions of other types pass
// through and fail the test.
std::optional<Raised> Failure(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const zyn::CheckFailedException& e) {
    // A std::string must not be built from a null pointer, hence the check of GetFile().
    return Raised{Narrow(e.GetPlainDescription().view()), e.GetLine(), e.GetFile() ? e.GetFile() : ""};
  }
  return std::nullopt;
}

// Adds up the counters of all calls. The loop needs the enumerators to run from 0 without gaps and
// kCount to come last; a call placed after kCount would be left out.
uint32_t TotalCalls() {
  uint32_t total = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(rt::RegistryCall::kCount); ++i) {
    total += rt::CallCount(static_cast<rt::RegistryCall>(i));
  }
  return total;
}

// Controls are reset after the base class has set up and before it tears down. The reset on the
// way out matters too: a failure that was armed but not reached, or a write protection left on,
// would otherwise leak into the next test.
class RegistryKeyTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    rt::ResetControls();
  }
  void TearDown() override {
    rt::ResetControls();
    RuntimeRootTest::TearDown();
  }

  // Fresh for each test, and with it the look-up of RegDeleteKeyExW that an object does once.
  RegistryKey m_registry;
};

TEST(RegistryKeyText, DescribeKey) {
  struct Case {
    win::HKEY root;
    std::u16string_view path;
    uint32_t view;
    const char* text;
  };
  // An empty path still leaves the backslash after the root. The handle 0x1a2b is invented, which
  // is harmless because the text is made without opening anything, and view 3 lies just past the
  // known ones.
  const Case cases[] = {
      {win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 1, "{ HKLM\\SOFTWARE\\X, 32bit }"},
      {win::HKEY_CURRENT_USER, u"Software\\Y", 0, "{ HKCU\\Software\\Y, current process bitness }"},
      {win::HKEY_LOCAL_MACHINE, u"", 2, "{ HKLM\\, 64bit }"},
      {win::HKEY_CLASSES_ROOT, u"CLSID", 2, "{ 80000000\\CLSID, 64bit }"},  // another root in hexadecimal
      {reinterpret_cast<win::HKEY>(uintptr_t{0x1a2b}), u"a", 3, "{ 1a2b\\a, unknown bitness }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Narrow(RegistryKey::DescribeKey(Key(c.root, c.path, c.view)).view()), c.text);
  }
}

TEST(RegistryKeyText, AccessText) {
  EXPECT_EQ(Narrow(RegistryKey::AccessText(win::KEY_READ).view()), "READ");
  EXPECT_EQ(Narrow(RegistryKey::AccessText(win::KEY_WRITE).view()), "WRITE");
  EXPECT_EQ(Narrow(RegistryKey::AccessText(win::KEY_QUERY_VALUE).view()), "QUERY_VALUE");
  // A name is given for an exact match only: 0x20019 with the view flag 0x200 is 0x20219 and falls
  // back to digits. This is why error messages pass the access without the view flag.
  EXPECT_EQ(Narrow(RegistryKey::AccessText(win::KEY_READ | win::KEY_WOW64_32KEY).view()), "20219");
  EXPECT_EQ(Narrow(RegistryKey::AccessText(win::KEY_ALL_ACCESS).view()), "f003f");
}

TEST(RegistryKeyText, ChildJoinsWithOneBackslash) {
  struct Case {
    std::u16string_view parent;
    std::u16string_view name;
    const char* path;
  };
  // Backslashes go from both ends, however many there are, while those inside a name stay:
  // `\\Y\Z\\` contributes `Y\Z`. A name made of backslashes alone counts as empty and adds no
  // separator.
  const Case cases[] = {
      {u"SOFTWARE\\X", u"Y", "SOFTWARE\\X\\Y"},
      {u"SOFTWARE\\X\\", u"\\Y\\", "SOFTWARE\\X\\Y"},
      {u"\\\\SOFTWARE\\\\", u"\\\\Y\\Z\\\\", "SOFTWARE\\Y\\Z"},
      {u"SOFTWARE", u"", "SOFTWARE"},
      {u"SOFTWARE", u"\\\\", "SOFTWARE"},
      {u"", u"Y", "Y"},  // below the root itself
      {u"\\", u"Y", "Y"},
      {u"", u"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.parent) + " + " + Narrow(c.name));
    // View 1 differs from the default 0, so a child that lost its parent's view would be noticed
    // below.
    const RegistryKeyPath child = RegistryKeyPath::Child(Key(win::HKEY_CURRENT_USER, c.parent, 1), c.name);
    EXPECT_EQ(Narrow(child.path.view()), c.path);
    EXPECT_EQ(child.root, win::HKEY_CURRENT_USER);
    EXPECT_EQ(child.view, 1u);
  }
}

TEST_F(RegistryKeyTest, GetStringValue) {
  const std::u16string_view path = u"Software\\Strings";
  const std::u16string long_text(100, u'x');  // 202 bytes: more than the first 64-byte buffer
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::optional<std::u16string> expected;
  };
  // Texts with NULs are built with an explicit length, since the constructor without one stops at
  // the first NUL: u"a\0b\0" with length 4 gives 8 bytes, of which the reader keeps the first
  // three units.
  const Case cases[] = {
      {"REG_SZ with two trailing NULs", win::REG_SZ, Utf16Bytes(std::u16string(u"ab\0\0", 4)), u"ab"},
      {"REG_SZ without a NUL", win::REG_SZ, Utf16Bytes(u"ab"), u"ab"},
      {"REG_EXPAND_SZ", win::REG_EXPAND_SZ, Utf16Bytes(std::u16string(u"%TEMP%\\x\0", 9)), u"%TEMP%\\x"},
      {"a NUL inside stays", win::REG_SZ, Utf16Bytes(std::u16string(u"a\0b\0", 4)), std::u16string(u"a\0b", 3)},
      {"empty REG_SZ", win::REG_SZ, {}, u""},
      {"only NULs", win::REG_SZ, {0, 0, 0, 0}, u""},
      {"non-ASCII units little-endian", win::REG_SZ, {0xE4, 0x00, 0x3A, 0x26, 0, 0}, u"\u00e4\u263a"},
      {"a value over 64 bytes", win::REG_SZ, Utf16Bytes(long_text + u'\0'), long_text},
      {"a DWORD is no string", win::REG_DWORD, {1, 0, 0, 0}, std::nullopt},
      {"REG_BINARY is no string", win::REG_BINARY, Utf16Bytes(u"ab"), std::nullopt},
      {"REG_MULTI_SZ is no string", win::REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0\0", 3)), std::nullopt},
      {"an odd byte size", win::REG_SZ, {'a', 0, 'b'}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same value, type included, so nothing of the previous case may show
    // through.
    ASSERT_EQ(rt::SeedValue(win::HKEY_CURRENT_USER, path, u"V", c.type, c.data), 0u);
    const std::optional<zyn::wstring_t> got = m_registry.GetStringValue(Key(win::HKEY_CURRENT_USER, path), u"V");
    // Must stop the test on a mismatch, because the comparison below dereferences `expected`
    // whenever `got` has a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // Compared as UTF-16, since Narrow would turn both units of the non-ASCII case into '?'.
      EXPECT_TRUE(got->view() == *c.expected) << Narrow(got->view());
    }
  }
  // The long value was read by growing the buffer once: two queries.
  ASSERT_EQ(rt::SeedValue(win::HKEY_CURRENT_USER, path, u"V", win::REG_SZ, Utf16Bytes(long_text)), 0u);
  // The loop above has already raised the counter, so the difference is what counts.
  const uint32_t queries = rt::CallCount(rt::RegistryCall::kQueryValue);
  EXPECT_TRUE(m_registry.GetStringValue(Key(win::HKEY_CURRENT_USER, path), u"V").has_value());
  // 100 units without a NUL are 200 bytes: the first query finds the 64-byte buffer too small, the
  // second fetches the data. A third would mean that the buffer grows in smaller steps than
  // needed.
  EXPECT_EQ(rt::CallCount(rt::RegistryCall::kQueryValue), queries + 2);

  EXPECT_FALSE(m_registry.GetStringValue(Key(win::HKEY_CURRENT_USER, path), u"Missing").has_value());
  EXPECT_FALSE(m_registry.GetStringValue(Key(win::HKEY_CURRENT_USER, u"Software\\Missing"), u"V").has_value());
  // The default value has the empty name.
  ASSERT_EQ(rt::SeedString(win::HKEY_CURRENT_USER, path, u"", u"default"), 0u);
  EXPECT_EQ(Narrow(m_registry.GetStringValue(Key(win::HKEY_CURRENT_USER, path), u"")->view()), "default");
}

TEST_F(RegistryKeyTest, GetDwordValue) {
  const std::u16string_view path = u"Software\\Numbers";
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::optional<uint32_t> expected;
  };
  // The type and the exact size must both fit. The bytes 78 56 34 12 give 0x12345678, whereas FF
  // FF must be absent and not 0xFFFF.
  const Case cases[] = {
      {"REG_DWORD, little-endian", win::REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 0x12345678u},
      {"zero", win::REG_DWORD, {0, 0, 0, 0}, 0u},
      {"an 8-byte value", win::REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"a REG_QWORD", win::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"a 2-byte REG_DWORD gives no half-filled number", win::REG_DWORD, {0xFF, 0xFF}, std::nullopt},
      {"an empty REG_DWORD", win::REG_DWORD, {}, std::nullopt},
      {"4 bytes of REG_BINARY", win::REG_BINARY, {1, 0, 0, 0}, std::nullopt},
      {"a 4-byte string", win::REG_SZ, Utf16Bytes(std::u16string(u"1\0", 2)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rt::SeedValue(win::HKEY_CURRENT_USER, path, u"N", c.type, c.data), 0u);
    // Whole optionals are compared, so a stored zero and an absent value are told apart.
    EXPECT_EQ(m_registry.GetDwordValue(Key(win::HKEY_CURRENT_USER, path), u"N"), c.expected);
  }
  EXPECT_EQ(m_registry.GetDwordValue(Key(win::HKEY_CURRENT_USER, path), u"Missing"), std::nullopt);
  EXPECT_EQ(m_registry.GetDwordValue(Key(win::HKEY_CURRENT_USER, u"Software\\Missing"), u"N"), std::nullopt);
}

TEST_F(RegistryKeyTest, ViewsAreKeptApart) {
  // The same path and value name hold 1 in the 32-bit view and 0 in the native one, so a read
  // through the wrong view gives the wrong number instead of failing.
  ASSERT_EQ(rt::SeedDword(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", u"NoDumpOnAssert", 1, win::KEY_WOW64_32KEY),
            0u);
  ASSERT_EQ(rt::SeedDword(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", u"NoDumpOnAssert", 0), 0u);
  EXPECT_EQ(
      m_registry.GetDwordValue(Key(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", plugins::kView32), u"NoDumpOnAssert"),
      1u);
  EXPECT_EQ(
      m_registry.GetDwordValue(Key(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", plugins::kView64), u"NoDumpOnAssert"),
      0u);

  // The key does not exist yet in either view, so this also shows that creating it carries the
  // view along.
  m_registry.SetStringValue(Key(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\New", plugins::kView32), u"S", u"v",
                            win::REG_SZ);
  EXPECT_TRUE(rt::PeekValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\New", u"S", win::KEY_WOW64_32KEY));
  EXPECT_FALSE(rt::PeekKey(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\New"));

  // DeleteKey raises on a missing key, so a delete that lost the view would fail here: the native
  // view has no such key.
  m_registry.DeleteKey(Key(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\New", plugins::kView32));
  EXPECT_FALSE(rt::PeekKey(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\New", win::KEY_WOW64_32KEY));
}

TEST_F(RegistryKeyTest, SetStringValueStoresTheTextWithOneNul) {
  const RegistryKeyPath key = Key(win::HKEY_CURRENT_USER, u"Software\\A\\B");
  // Neither A nor B exists beforehand; storing the value creates both.
  m_registry.SetStringValue(key, u"Path", u"%TEMP%\\x", win::REG_EXPAND_SZ);
  const std::optional<rt::StoredValue> stored = rt::PeekValue(win::HKEY_CURRENT_USER, u"Software\\A\\B", u"Path");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, win::REG_EXPAND_SZ);
  // Eight characters and one NUL, 18 bytes in all.
  EXPECT_EQ(stored->data, Utf16Bytes(std::u16string(u"%TEMP%\\x\0", 9)));
  // The variable comes back as stored; reading does not expand REG_EXPAND_SZ.
  EXPECT_EQ(Narrow(m_registry.GetStringValue(key, u"Path")->view()), "%TEMP%\\x");

  // An empty text still gets its terminator and is stored as two zero bytes, not as a value
  // without data.
  m_registry.SetStringValue(key, u"Empty", u"", win::REG_SZ);
  EXPECT_EQ(rt::PeekValue(win::HKEY_CURRENT_USER, u"Software\\A\\B", u"Empty")->data, (std::vector<uint8_t>{0, 0}));
}

TEST_F(RegistryKeyTest, KeysAndValuesExistCreateAndGo) {
  const RegistryKeyPath key = Key(win::HKEY_CURRENT_USER, u"Software\\K");
  EXPECT_FALSE(m_registry.KeyExists(key));
  EXPECT_FALSE(m_registry.ValueExists(key, u"V"));
  m_registry.DeleteValue(key, u"V");  // missing key: nothing to do
  m_registry.CreateKey(key);
  EXPECT_TRUE(m_registry.KeyExists(key));
  EXPECT_FALSE(m_registry.ValueExists(key, u"V"));
  m_registry.DeleteValue(key, u"V");  // missing value: nothing to do
  // At least 400 bytes of data: the check for existence must not mistake a value too large for a
  // small buffer for a missing one.
  ASSERT_EQ(rt::SeedString(win::HKEY_CURRENT_USER, u"Software\\K", u"V", std::u16string(200, u'v')), 0u);
  EXPECT_TRUE(m_registry.ValueExists(key, u"v"));  // names ignore case
  m_registry.DeleteValue(key, u"V");
  EXPECT_FALSE(m_registry.ValueExists(key, u"V"));
  m_registry.CreateKey(key);  // an existing key is opened
  EXPECT_TRUE(m_registry.KeyExists(key));
}

TEST_F(RegistryKeyTest, EnumerateSubkeys) {
  const std::u16string long_name(255, u'z');  // longer than the first 32-character buffer
  for (std::u16string_view name : {u"beta", u"Alpha", u"gamma"}) {
    ASSERT_EQ(rt::SeedKey(win::HKEY_CURRENT_USER, std::u16string(u"Software\\E\\") + std::u16string(name)), 0u);
  }
  ASSERT_EQ(rt::SeedKey(win::HKEY_CURRENT_USER, u"Software\\E\\" + long_name), 0u);
  // Two levels down, so it must not appear in the list.
  ASSERT_EQ(rt::SeedKey(win::HKEY_CURRENT_USER, u"Software\\E\\beta\\deeper"), 0u);

  zyn::vector_t<zyn::wstring_t> names;
  // Shows that the list is replaced and not appended to.
  names.push_back(zyn::wstring_t(u"stale"));
  m_registry.EnumerateSubkeys(Key(win::HKEY_CURRENT_USER, u"Software\\E"), names);
  std::vector<std::string> got;
  for (const zyn::wstring_t& n : names) got.push_back(Narrow(n.view()));
  // The order is that of the registry, sorted by name, and not the order in which the keys were
  // created.
  EXPECT_THAT(got, ElementsAre("Alpha", "beta", "gamma", Narrow(long_name)));

  // `names` still holds four entries here, and a missing key must clear them.
  m_registry.EnumerateSubkeys(Key(win::HKEY_CURRENT_USER, u"Software\\Missing"), names);
  EXPECT_TRUE(names.empty());
}

// Each of the two obstacles is tried alone: Valued has a value but no sub-key, Parent a sub-key
// but no value. Either one must keep the key.
TEST_F(RegistryKeyTest, DeleteKeyIfEmpty) {
  ASSERT_EQ(rt::SeedKey(win::HKEY_CURRENT_USER, u"Software\\D\\Empty"), 0u);
  ASSERT_EQ(rt::SeedString(win::HKEY_CURRENT_USER, u"Software\\D\\Valued", u"V", u"x"), 0u);
  ASSERT_EQ(rt::SeedKey(win::HKEY_CURRENT_USER, u"Software\\D\\Parent\\Child"), 0u);

  m_registry.DeleteKeyIfEmpty(Key(win::HKEY_CURRENT_USER, u"Software\\D\\Empty"));
  m_registry.DeleteKeyIfEmpty(Key(win::HKEY_CURRENT_USER, u"Software\\D\\Valued"));
  m_registry.DeleteKeyIfEmpty(Key(win::HKEY_CURRENT_USER, u"Software\\D\\Parent"));
  m_registry.DeleteKeyIfEmpty(Key(win::HKEY_CURRENT_USER, u"Software\\D\\Missing"));
  EXPECT_FALSE(rt::PeekKey(win::HKEY_CURRENT_USER, u"Software\\D\\Empty"));
  EXPECT_TRUE(rt::PeekKey(win::HKEY_CURRENT_USER, u"Software\\D\\Valued"));
  EXPECT_TRUE(rt::PeekKey(win::HKEY_CURRENT_USER, u"Software\\D\\Parent\\Child"));
}

TEST_F(RegistryKeyTest, DeleteKeyTreeRemovesThreeLevels) {
  for (std::u16string_view path : {u"Software\\T\\B1\\C1", u"Software\\T\\B1\\C2", u"Software\\T\\B2"}) {
    ASSERT_EQ(rt::SeedString(win::HKEY_CURRENT_USER, path, u"V", u"x"), 0u);
  }
  // Values do not stand in the way of deleting a key; sub-keys do.
  ASSERT_EQ(rt::SeedString(win::HKEY_CURRENT_USER, u"Software\\T", u"Top", u"x"), 0u);
  ASSERT_EQ(rt::SeedKey(win::HKEY_CURRENT_USER, u"Software\\Sibling"), 0u);

  m_registry.DeleteKeyTree(Key(win::HKEY_CURRENT_USER, u"Software\\T"));
  EXPECT_FALSE(rt::PeekKey(win::HKEY_CURRENT_USER, u"Software\\T"));
  EXPECT_TRUE(rt::PeekKey(win::HKEY_CURRENT_USER, u"Software\\Sibling"));
  // One delete per key, children before parents: C1, C2, B1, B2, T. Software itself is not among
  // them, so Sibling survives.
  EXPECT_EQ(rt::CallCount(rt::RegistryCall::kDeleteKey), 5u);

  m_registry.DeleteKeyTree(Key(win::HKEY_CURRENT_USER, u"Software\\T"));  // missing: nothing to do
}

TEST_F(RegistryKeyTest, DeleteKeyTreeWithoutDeleteKeyEx) {
  // Has to precede the object's first DeleteKey, because the outcome of the look-up is kept for
  // the object's lifetime. Deleting then goes through RegDeleteKeyW.
  rt::SetDeleteKeyExAvailable(false);
  RegistryKey registry;  // looks the call up afresh
  ASSERT_EQ(rt::SeedKey(win::HKEY_CURRENT_USER, u"Software\\T\\B\\C"), 0u);
  registry.DeleteKeyTree(Key(win::HKEY_CURRENT_USER, u"Software\\T"));
  EXPECT_FALSE(rt::PeekKey(win::HKEY_CURRENT_USER, u"Software\\T"));
}

TEST_F(RegistryKeyTest, DeleteKeyTreeFailingPartWayKeepsWhatWasDeleted) {
  for (std::u16string_view path : {u"Software\\T\\B1\\C1", u"Software\\T\\B1\\C2", u"Software\\T\\B2"}) {
    ASSERT_EQ(rt::SeedKey(win::HKEY_CURRENT_USER, path), 0u);
  }
  // The walk deletes C1 first, so the second delete is that of C2. Its error ends the whole
  // recursion: B1 and T are not tried and B2 is not reached.
  rt::FailCall(rt::RegistryCall::kDeleteKey, 2, win::ERROR_ACCESS_DENIED);
  const std::optional<Raised> raised =
      Failure([&] { m_registry.DeleteKeyTree(Key(win::HKEY_CURRENT_USER, u"Software\\T")); });
  ASSERT_TRUE(raised);
  // The message names the key that failed, not the one the caller passed.
  EXPECT_EQ(raised->description,
            "Cannot delete registry key { HKCU\\Software\\T\\B1\\C2, current process bitness }, result=0x5");
  EXPECT_EQ(raised->line, 459u);
  EXPECT_FALSE(rt::PeekKey(win::HKEY_CURRENT_USER, u"Software\\T\\B1\\C1"));
  EXPECT_TRUE(rt::PeekKey(win::HKEY_CURRENT_USER, u"Software\\T\\B1\\C2"));
  EXPECT_TRUE(rt::PeekKey(win::HKEY_CURRENT_USER, u"Software\\T\\B2"));
}

TEST_F(RegistryKeyTest, EmptyPathIsRefusedBeforeAnyRegistryCall) {
  ASSERT_EQ(rt::SeedKey(win::HKEY_CURRENT_USER, u"Software\\Keep\\Me"), 0u);
  const RegistryKeyPath root = Key(win::HKEY_CURRENT_USER, u"");
  const std::function<void()> operations[] = {
      [&] { m_registry.DeleteKey(root); },
      [&] { m_registry.DeleteKeyTree(root); },
      [&] { m_registry.DeleteKeyIfEmpty(Key(win::HKEY_LOCAL_MACHINE, u"")); },
  };
  for (const auto& operation : operations) {
    const std::optional<Raised> raised = Failure(operation);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->line, 439u);
    EXPECT_EQ(raised->file, plugins::kRegistryImplFile);
  }
  // The refusal comes before even an open. Preparing the key above is not counted, or the total
  // could not be zero.
  EXPECT_EQ(TotalCalls(), 0u);
  EXPECT_TRUE(rt::PeekKey(win::HKEY_CURRENT_USER, u"Software\\Keep\\Me"));
}

TEST_F(RegistryKeyTest, OpenFailureNamesKeyAccessAndError) {
  const RegistryKeyPath key = Key(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", plugins::kView32);
  struct Case {
    const char* name;
    std::function<void()> operation;
    const char* access;
  };
  // These operations start by opening the key; CreateKey and SetStringValue start by creating it
  // and fail with another message. The access text stays plain although the key uses the 32-bit
  // view.
  const Case cases[] = {
      {"KeyExists", [&] { (void)m_registry.KeyExists(key); }, "READ"},
      {"GetStringValue", [&] { (void)m_registry.GetStringValue(key, u"V"); }, "READ"},
      {"GetDwordValue", [&] { (void)m_registry.GetDwordValue(key, u"V"); }, "READ"},
      {"ValueExists", [&] { (void)m_registry.ValueExists(key, u"V"); }, "READ"},
      {"EnumerateSubkeys",
       [&] {
         zyn::vector_t<zyn::wstring_t> names;
         m_registry.EnumerateSubkeys(key, names);
       },
       "READ"},
      {"DeleteKeyTree", [&] { m_registry.DeleteKeyTree(key); }, "READ"},
      {"DeleteValue", [&] { m_registry.DeleteValue(key, u"V"); }, "WRITE"},
      {"DeleteKeyIfEmpty", [&] { m_registry.DeleteKeyIfEmpty(key); }, "QUERY_VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 1 counts from this call on, so each round fails its own first open. The key was not
    // created: without the armed failure these operations would take it as missing and return
    // quietly.
    rt::FailCall(rt::RegistryCall::kOpenKey, 1, win::ERROR_ACCESS_DENIED);
    const std::optional<Raised> raised = Failure(c.operation);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->description,
              std::string("Cannot open registry key { HKLM\\SOFTWARE\\X, 32bit } with access mode ") + c.access +
                  ", result=0x5");
    EXPECT_EQ(raised->line, 141u);
    EXPECT_EQ(raised->file, plugins::kRegistryImplFile);
  }
}

TEST_F(RegistryKeyTest, OperationFailuresNameKeyValueAndError) {
  const RegistryKeyPath key = Key(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", plugins::kView32);
  // Seeded with the 32-bit flag to match the view of `key`; in the native view the operations
  // would find nothing and return before reaching the call that is to fail.
  ASSERT_EQ(rt::SeedDword(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\X\\Sub", u"V", 1, win::KEY_WOW64_32KEY), 0u);
  ASSERT_EQ(rt::SeedDword(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", u"V", 1, win::KEY_WOW64_32KEY), 0u);
  const std::string k = "{ HKLM\\SOFTWARE\\X, 32bit }";
  struct Case {
    const char* name;
    rt::RegistryCall call;
    std::function<void()> operation;
    std::string description;
    uint32_t line;
  };
  // GetDwordValue and GetStringValue raise the same text, so the line is what tells them apart.
  const Case cases[] = {
      {"CreateKey", rt::RegistryCall::kCreateKey, [&] { m_registry.CreateKey(key); },
       "Cannot create registry key " + k + " with access mode WRITE, result=0x5", 163},
      {"DeleteKeyIfEmpty", rt::RegistryCall::kQueryInfoKey, [&] { m_registry.DeleteKeyIfEmpty(key); },
       "Cannot query registry key " + k + ", result=0x5", 179},
      {"GetDwordValue", rt::RegistryCall::kQueryValue, [&] { (void)m_registry.GetDwordValue(key, u"V"); },
       "Cannot get registry value \"V\" from key " + k + ", result=0x5", 202},
      {"GetStringValue", rt::RegistryCall::kQueryValue, [&] { (void)m_registry.GetStringValue(key, u"V"); },
       "Cannot get registry value \"V\" from key " + k + ", result=0x5", 232},
      {"DeleteKeyTree", rt::RegistryCall::kEnumKey, [&] { m_registry.DeleteKeyTree(key); },
       "Cannot enumerate subkeys in registry key " + k + ", result=0x5", 295},
      {"ValueExists", rt::RegistryCall::kQueryValue, [&] { (void)m_registry.ValueExists(key, u"V"); },
       "Cannot query registry value \"V\" in key " + k + ", result=0x5", 321},
      {"DeleteValue", rt::RegistryCall::kDeleteValue, [&] { m_registry.DeleteValue(key, u"V"); },
       "Cannot delete registry value \"V\" in key " + k + ", result=0x5", 338},
      {"EnumerateSubkeys", rt::RegistryCall::kEnumKey,
       [&] {
         zyn::vector_t<zyn::wstring_t> names;
         m_registry.EnumerateSubkeys(key, names);
       },
       "Cannot enumerate keys in registry key " + k + ", result=0x5", 376},
      {"SetStringValue", rt::RegistryCall::kSetValue, [&] { m_registry.SetStringValue(key, u"S", u"t", win::REG_SZ); },
       "Cannot set string registry value \"S\" in key " + k + ", result=0x5", 430},
      {"DeleteKey", rt::RegistryCall::kDeleteKey, [&] { m_registry.DeleteKey(key); },
       "Cannot delete registry key " + k + ", result=0x5", 459},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening and creating both yield a handle to close, so they are counted together.
    const uint32_t opens = rt::CallCount(rt::RegistryCall::kOpenKey) + rt::CallCount(rt::RegistryCall::kCreateKey);
    const uint32_t closes = rt::CallCount(rt::RegistryCall::kCloseKey);
    rt::FailCall(c.call, 1, win::ERROR_ACCESS_DENIED);
    const std::optional<Raised> raised = Failure(c.operation);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->description, c.description);
    EXPECT_EQ(raised->line, c.line);
    // Every key that opened was closed again, although the operation raised.
    const uint32_t failed_create = c.call == rt::RegistryCall::kCreateKey ? 1 : 0;
    // A failed create is counted as a call but yields no handle. For CreateKey that makes 1 - 1 =
    // 0 handles, and no close is expected.
    EXPECT_EQ(
        rt::CallCount(rt::RegistryCall::kOpenKey) + rt::CallCount(rt::RegistryCall::kCreateKey) - opens - failed_create,
        rt::CallCount(rt::RegistryCall::kCloseKey) - closes);
  }
  // No case got as far as deleting anything, DeleteKeyTree included, which failed while
  // enumerating.
  EXPECT_TRUE(rt::PeekKey(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\X\\Sub", win::KEY_WOW64_32KEY));
}

TEST_F(RegistryKeyTest, MissingKeyDeleteAndWriteProtectionRaise) {
  // Unlike DeleteKeyTree and DeleteKeyIfEmpty, DeleteKey itself treats a missing key as an error,
  // 0x2.
  std::optional<Raised> raised =
      Failure([&] { m_registry.DeleteKey(Key(win::HKEY_CURRENT_USER, u"Software\\Missing")); });
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->description,
            "Cannot delete registry key { HKCU\\Software\\Missing, current process bitness }, result=0x2");

  rt::SetWriteProtected(win::HKEY_LOCAL_MACHINE, true);
  raised = Failure([&] {
    m_registry.SetStringValue(Key(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Y", plugins::kView64), u"S", u"t", win::REG_SZ);
  });
  ASSERT_TRUE(raised);
  // The text is that of CreateKey, since SetStringValue creates the key before it stores anything.
  EXPECT_EQ(raised->description,
            "Cannot create registry key { HKLM\\SOFTWARE\\Y, 64bit } with access mode WRITE, result=0x5");
  EXPECT_FALSE(rt::PeekKey(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Y"));
}

TEST_F(RegistryKeyTest, DamagedRegistryFileRaisesAndIsNotWrittenOver) {
  ASSERT_EQ(rt::SeedKey(win::HKEY_CURRENT_USER, u"Software\\Z"), 0u);
  {
    // "r+b" overwrites the first six bytes in place and keeps the rest, where "wb" would cut the
    // file down to nothing.
    FILE* f = std::fopen(rt::HivePath().c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fputs("broken", f);
    std::fclose(f);
  }
  const std::optional<Raised> raised =
      Failure([&] { (void)m_registry.GetStringValue(Key(win::HKEY_CURRENT_USER, u"Software\\Z"), u"V"); });
  ASSERT_TRUE(raised);
  // 0x3f1 is 1009, ERROR_BADDB. Damage must surface as an error and not pass for a missing key,
  // which would give an absent value.
  EXPECT_EQ(
      raised->description,
      "Cannot open registry key { HKCU\\Software\\Z, current process bitness } with access mode READ, result=0x3f1");
  EXPECT_EQ(rt::ResetHive(), 0u);
}

TEST_F(RegistryKeyTest, AnotherProcessSeesTheWrites) {
  const RegistryKeyPath key = Key(win::HKEY_CURRENT_USER, u"Software\\Shared");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child writes through its own wrapper into the same runtime root.
    int status = 0;
    // No exception may leave the child's branch: it would unwind into the forked copy of the test
    // runner, which would then carry on with the tests a second time. The outcome travels in the
    // exit status instead.
    try {
      RegistryKey registry;
      registry.SetStringValue(key, u"From", u"child", win::REG_SZ);
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  int status = -1;
  // Waiting for the child also orders the steps: its write is complete before the parent reads.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit, so this check comes first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::optional<zyn::wstring_t> text = m_registry.GetStringValue(key, u"From");
  ASSERT_TRUE(text);
  EXPECT_EQ(Narrow(text->view()), "child");
}

}  // namespace
