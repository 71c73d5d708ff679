// Tests of the registry stand-in through its Reg* calls: typed values with
// their exact sizes, access rights, views, enumeration, deletion, the file
// under the runtime root (exact bytes, damaged files, failed writes) and two
// processes sharing one registry.
#include "platform/win/registry/registry.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/registry/testing/registry_testing.h"
#include "testing/runtime_root_fixture.h"

namespace win {
namespace {

namespace rt = registry_testing;

// Drives the registry calls as a program would and then compares the outcome with a second view of
// the same data: the Seed and Peek helpers, or the raw bytes of the hive file. Most tests seed
// keys, open one into a KeyHolder, make the calls under test and check both the result code and
// what is stored afterwards. The fixture takes its runtime root from the base class and clears the
// test controls around each test, because call counts, planned failures and write protection are
// shared state outside the fixture. Tests that fork or start threads share one root on purpose and
// open their own handles.
class RegistryTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    // The base goes first so that the runtime root is set up before registry helpers are used.
    RuntimeRootTest::SetUp();
    rt::ResetControls();
  }
  void TearDown() override {
    // Some tests end with a root still write-protected and do not undo it themselves, so the
    // controls are cleared here. This is done before the base class takes the runtime root down.
    rt::ResetControls();
    RuntimeRootTest::TearDown();
  }
};

// Owns one key handle and closes it at the end of the scope.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() { reset(); }
  // Two holders of one handle would both close it, and the second close would fail with
  // ERROR_INVALID_HANDLE, so copying is ruled out.
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;

  // Closes whatever is held before handing out the address, so one holder can serve several opens
  // in a row. The pointer leads to a null handle, which lets a test see whether a failed call
  // stored something there.
  HKEY* out() {
    reset();
    return &m_key;
  }
  HKEY get() const { return m_key; }
  void reset() {
    if (m_key != nullptr) {
      // EXPECT rather than ASSERT, so that a failed close is reported but the handle is still
      // cleared. This also runs from the destructor, which makes a stale handle at the end of a
      // scope show up as a test failure.
      EXPECT_EQ(RegCloseKey(m_key), ERROR_SUCCESS);
    }
    m_key = nullptr;
  }

 private:
  HKEY m_key = nullptr;
};

// UTF-16 LE bytes of `text`, embedded NULs included.
std::vector<uint8_t> Utf16(std::u16string_view text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    // Low byte first: u'a' (0x0061) becomes 61 00 and 0x1234 becomes 34 12.
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// Passes the bytes and their count exactly as given. No terminator is added, so a string needs its
// NUL in `data` if the test wants one stored. An empty vector means a size of 0, for which a null
// data pointer is acceptable.
uint32_t Set(HKEY key, const char16_t* name, uint32_t type, const std::vector<uint8_t>& data) {
  return RegSetValueExW(key, name, 0, type, data.data(), static_cast<uint32_t>(data.size()));
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers
// compare with expected bytes or check the size.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Overwrites the file in place. Truncation matters when the new bytes are fewer than the old ones,
// as in the prefix cases of the damage test, and the stream is closed on return, so the next
// registry call meets the new content.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads a value the way a careful caller does: size first, then the bytes.
bool Read(HKEY key, const char16_t* name, uint32_t& type, std::vector<uint8_t>& data) {
  uint32_t size = 0;
  // Null data asks for the size alone; the type is filled in as well.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  data.assign(size, 0);
  // The second call must report the same size as the first, otherwise the buffer would hold a
  // partly filled value and the read counts as failed.
  return RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS && size == data.size();
}

// HKLM\SOFTWARE\X with N = REG_DWORD 1; HKCU and HKCR empty.
const std::vector<uint8_t> kSmallHive = {
    0x5A, 0x59, 0x4E, 0x48, 0x49, 0x56, 0x45, 0x00, 0x01, 0x00, 0x00, 0x00, 0x54, 0x00, 0x00, 0x00, 0x1E, 0x5A,
    0x95, 0xEC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00, 0x53, 0x00, 0x4F, 0x00,
    0x46, 0x00, 0x54, 0x00, 0x57, 0x00, 0x41, 0x00, 0x52, 0x00, 0x45, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x58, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x4E, 0x00, 0x04, 0x00, 0x00, 0x00,
    0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Writes each row and reads it back three ways: a size query, a read into a larger buffer, and a
// peek at the stored value that does not go through the key handle. All three must agree with the
// row, so a terminator that is added, dropped or counted wrongly shows up.
TEST_F(RegistryTest, StoresEveryTypeWithItsExactSize) {
  struct Row {
    const char* why;
    const char16_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
  };
  // Strings with NULs inside are given with an explicit length, since a view made from the bare
  // literal would stop at the first NUL. For example u"abc\0\0" with length 5 gives 10 bytes,
  // while the row without terminator gives 6.
  const Row rows[] = {
      {"REG_SZ with two trailing NULs", u"Sz", REG_SZ, Utf16(std::u16string_view(u"abc\0\0", 5))},
      {"REG_SZ without terminator", u"Bare", REG_SZ, Utf16(u"abc")},
      {"REG_EXPAND_SZ", u"Expand", REG_EXPAND_SZ, Utf16(std::u16string_view(u"%A%\\x\0", 6))},
      {"REG_BINARY of odd size", u"Odd", REG_BINARY, {1, 2, 3}},
      {"REG_BINARY empty", u"Empty", REG_BINARY, {}},
      {"REG_DWORD", u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {"REG_MULTI_SZ", u"Multi", REG_MULTI_SZ, Utf16(std::u16string_view(u"a\0bc\0\0", 6))},
      {"REG_QWORD", u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"an unknown type", u"Other", 0x1234, {9}},
      {"the default value", u"", REG_SZ, Utf16(std::u16string_view(u"d\0", 2))},
  };
  KeyHolder key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Types", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(),
                            nullptr),
            ERROR_SUCCESS);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ASSERT_EQ(Set(key.get(), row.name, row.type, row.data), ERROR_SUCCESS);

    // The size starts at 0xFFFF so that the call has to store the real one, including 0 for the
    // empty value.
    uint32_t type = 0, size = 0xFFFF;
    ASSERT_EQ(RegQueryValueExW(key.get(), row.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(size, row.data.size());

    // Four spare bytes filled with 0xEE keep buffer[size] in range even for the empty value. They
    // also catch a terminator added on reading: the 6 bytes of "Bare" must be followed by an
    // untouched 0xEE.
    std::vector<uint8_t> buffer(row.data.size() + 4, 0xEE);
    size = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(RegQueryValueExW(key.get(), row.name, nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, row.data.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + size), row.data);
    EXPECT_EQ(buffer[size], 0xEE) << "nothing written past the value";

    std::optional<rt::StoredValue> stored = rt::PeekValue(HKEY_CURRENT_USER, u"Software\\Types", row.name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, row.type);
    EXPECT_EQ(stored->data, row.data);
  }
  // A null value name is the default value too.
  uint32_t size = 0;
  EXPECT_EQ(RegQueryValueExW(key.get(), nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // The last row stored u"d\0" under the empty name: two units, so 4 bytes.
  EXPECT_EQ(size, 4u);
}

// Covers the size protocol: the size argument is the buffer's capacity on the way in and the
// value's size on the way out, also when the call fails with ERROR_MORE_DATA.
TEST_F(RegistryTest, ReportsTheNeededSizeWithMoreData) {
  std::vector<uint8_t> big(200);
  // 200 stays below 256, so each byte differs from the others and a shifted or partial copy cannot
  // compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(rt::SeedValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Big", u"Blob", REG_BINARY, big), ERROR_SUCCESS);
  KeyHolder key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Big", 0, KEY_READ, key.out()), ERROR_SUCCESS);

  // Start with 64 bytes and grow to the size reported, as readers do.
  std::vector<uint8_t> buffer(64, 0xEE);
  uint32_t size = static_cast<uint32_t>(buffer.size());
  uint32_t type = 0;
  ASSERT_EQ(RegQueryValueExW(key.get(), u"Blob", nullptr, &type, buffer.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 200u);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE)) << "nothing copied on ERROR_MORE_DATA";
  // The failed call left 200 in `size`, so the same variable gives the new length here and the
  // capacity for the next call.
  buffer.resize(size);
  ASSERT_EQ(RegQueryValueExW(key.get(), u"Blob", nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(buffer, big);

  // One byte short is still too small; a DWORD-sized buffer for an 8-byte value too.
  size = 199;
  // The buffer really holds 200 bytes, but the call must go by the 199 it is told.
  EXPECT_EQ(RegQueryValueExW(key.get(), u"Blob", nullptr, nullptr, buffer.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 200u);
  ASSERT_EQ(rt::SeedValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Big", u"Q", REG_QWORD,
                          std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}),
            ERROR_SUCCESS);
  uint32_t dword = 0;
  size = 4;
  // An 8-byte value is refused rather than cut down to the 4 bytes offered, and the type is still
  // reported, so a caller expecting a DWORD can tell what it found.
  EXPECT_EQ(RegQueryValueExW(key.get(), u"Q", nullptr, &type, reinterpret_cast<uint8_t*>(&dword), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, REG_QWORD);

  EXPECT_EQ(RegQueryValueExW(key.get(), u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

// Opens a key with one access mask per row and tries every operation on it, then looks at the
// stored data to see that a refused operation had no effect.
TEST_F(RegistryTest, HandleRefusesWhatItWasNotOpenedFor) {
  // kOps comes last and so equals the number of operations. It sizes opNames and Row::want, whose
  // entries must stay in the order of this enum.
  enum Op { kSet, kDeleteValue, kCreate, kQuery, kEnumKeys, kEnumValues, kInfo, kOps };
  const char* opNames[kOps] = {"set value",      "delete value",     "create sub-key", "query value",
                               "enumerate keys", "enumerate values", "query info"};
  struct Row {
    const char* access;
    uint32_t sam;
    uint32_t want[kOps];
  };
  constexpr uint32_t ok = ERROR_SUCCESS, no = ERROR_ACCESS_DENIED;
  // Reading splits in two: KEY_QUERY_VALUE covers querying values, listing values and the key
  // info, while listing sub-keys needs KEY_ENUMERATE_SUB_KEYS. Writing splits likewise:
  // KEY_SET_VALUE covers setting and deleting values, and creating a sub-key needs
  // KEY_CREATE_SUB_KEY.
  const Row rows[] = {
      {"KEY_READ", KEY_READ, {no, no, no, ok, ok, ok, ok}},
      {"KEY_READ in the 32-bit view", KEY_READ | KEY_WOW64_32KEY, {no, no, no, ok, ok, ok, ok}},
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, {no, no, no, ok, no, ok, ok}},
      {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, {no, no, no, no, ok, no, no}},
      {"KEY_WRITE", KEY_WRITE, {ok, ok, ok, no, no, no, no}},
      {"KEY_SET_VALUE", KEY_SET_VALUE, {ok, ok, no, no, no, no, no}},
      {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, {no, no, ok, no, no, no, no}},
      {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, {ok, ok, ok, ok, ok, ok, ok}},
  };
  int rowNumber = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.access);
    // Gives each row a key of its own, RightsA, RightsB and so on, so that the writes one row is
    // allowed do not change what the next row starts from.
    const std::u16string path = u"SOFTWARE\\Rights" + std::u16string(1, static_cast<char16_t>(u'A' + rowNumber++));
    // Only the 32-bit view bit of the mask is passed on, so the seeded data lands in the same view
    // the handle is opened in. "Keep" is overwritten, "Gone" is deleted, and "Sub" gives the key
    // listing something to return at index 0.
    ASSERT_EQ(rt::SeedString(HKEY_LOCAL_MACHINE, path, u"Keep", u"kept", REG_SZ, row.sam & KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    ASSERT_EQ(rt::SeedString(HKEY_LOCAL_MACHINE, path, u"Gone", u"gone", REG_SZ, row.sam & KEY_WOW64_32KEY),
              ERROR_SUCCESS);
    ASSERT_EQ(rt::SeedKey(HKEY_LOCAL_MACHINE, path + u"\\Sub", row.sam & KEY_WOW64_32KEY), ERROR_SUCCESS);
    KeyHolder key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, row.sam, key.out()), ERROR_SUCCESS);
    // The operations run in enum order on one key. "Keep" outlives the delete step, so the later
    // query and value listing still have a value to find.
    for (int op = 0; op < kOps; ++op) {
      SCOPED_TRACE(opNames[op]);
      uint32_t got = 0;
      char16_t name[64];
      uint32_t chars = 64, size = 0, count = 0;
      // A new holder per operation, so a sub-key handle from kCreate is closed before the next one
      // runs.
      KeyHolder child;
      switch (op) {
        case kSet:
          got = Set(key.get(), u"Keep", REG_SZ, Utf16(u"new"));
          break;
        case kDeleteValue:
          got = RegDeleteValueW(key.get(), u"Gone");
          break;
        case kCreate:
          got = RegCreateKeyExW(key.get(), u"New", 0, nullptr, 0, KEY_READ, nullptr, child.out(), nullptr);
          break;
        case kQuery:
          got = RegQueryValueExW(key.get(), u"Keep", nullptr, nullptr, nullptr, &size);
          break;
        case kEnumKeys:
          got = RegEnumKeyExW(key.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
          break;
        case kEnumValues:
          got = RegEnumValueW(key.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
          break;
        case kInfo:
          got = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
          break;
        // Reached when an operation is added to the enum without a case here. FAIL ends the test
        // instead of comparing a result that was never set.
        default:
          FAIL();
      }
      EXPECT_EQ(got, row.want[op]);
    }
    // A refused write changed nothing.
    std::optional<rt::StoredValue> keep = rt::PeekValue(HKEY_LOCAL_MACHINE, path, u"Keep", row.sam & KEY_WOW64_32KEY);
    ASSERT_TRUE(keep.has_value());
    // The two outcomes differ in more than text: the new value was written without a terminator
    // and has 6 bytes, while SeedString stored "kept" with its NUL, 10 bytes.
    EXPECT_EQ(keep->data, row.want[kSet] == ok ? Utf16(u"new") : Utf16(std::u16string_view(u"kept\0", 5)));
    EXPECT_EQ(rt::PeekValue(HKEY_LOCAL_MACHINE, path, u"Gone", row.sam & KEY_WOW64_32KEY).has_value(),
              row.want[kDeleteValue] != ok);
    EXPECT_EQ(rt::PeekKey(HKEY_LOCAL_MACHINE, path + u"\\New", row.sam & KEY_WOW64_32KEY), row.want[kCreate] == ok);
  }
}

// Seeds the same path in both views with different data, so the text read back tells which tree
// answered, and then checks which roots and keys are split by view and which are shared.
TEST_F(RegistryTest, KeepsTheViewsApart) {
  ASSERT_EQ(
      rt::SeedString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\environment", u"Where", u"32", REG_SZ, KEY_WOW64_32KEY),
      ERROR_SUCCESS);
  ASSERT_EQ(rt::SeedString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\environment", u"Where", u"64"), ERROR_SUCCESS);

  struct Row {
    const char* why;
    HKEY root;
    const char16_t* path;
    uint32_t view;
    const char16_t* want;  // null: not found
  };
  // The 32-bit keys can be reached in two ways, by the view flag or by naming WOW6432Node in the
  // path. When both are used, the path is taken as already pointing at the 32-bit side; a second
  // redirection would look for a node inside the node and find nothing.
  const Row rows[] = {
      {"32-bit view", HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\environment", KEY_WOW64_32KEY, u"32"},
      {"64-bit view", HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\environment", KEY_WOW64_64KEY, u"64"},
      {"no flag is the 64-bit view", HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\environment", 0, u"64"},
      {"the 32-bit keys as the 64-bit view sees them", HKEY_LOCAL_MACHINE,
       u"SOFTWARE\\WOW6432Node\\Vendor\\environment", 0, u"32"},
      {"an explicit WOW6432Node is not redirected twice", HKEY_LOCAL_MACHINE,
       u"software\\wow6432node\\Vendor\\environment", KEY_WOW64_32KEY, u"32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    KeyHolder key;
    ASSERT_EQ(RegOpenKeyExW(row.root, row.path, 0, KEY_READ | row.view, key.out()), ERROR_SUCCESS);
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ASSERT_TRUE(Read(key.get(), u"Where", type, data));
    // SeedString stores one terminating NUL, so u"32" is expected as three units, 6 bytes.
    EXPECT_EQ(data, Utf16(std::u16string(row.want) + u'\0'));
  }

  // A key written only in the 32-bit view is missing in the 64-bit one, and back.
  ASSERT_EQ(rt::SeedKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Only32", KEY_WOW64_32KEY), ERROR_SUCCESS);
  KeyHolder key;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Only32", 0, KEY_READ, key.out()), ERROR_FILE_NOT_FOUND);
  // The holder passed in a null handle, and a failed open must not leave anything in it.
  EXPECT_EQ(key.get(), nullptr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Only32", 0, KEY_READ | KEY_WOW64_32KEY, key.out()),
            ERROR_SUCCESS);
  // Vendor was not seeded by name. It exists in the 32-bit view because seeding the environment
  // key there made its parents too.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", 0, KEY_READ | KEY_WOW64_32KEY, key.out()),
            ERROR_SUCCESS);

  // HKCU is one tree for both views; HKCR has a 32-bit side of its own.
  ASSERT_EQ(rt::SeedKey(HKEY_CURRENT_USER, u"Software\\Shared", KEY_WOW64_32KEY), ERROR_SUCCESS);
  // Seeded through the 32-bit view and found through the 64-bit one, which works only if the flag
  // has no effect under this root.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_READ | KEY_WOW64_64KEY, key.out()),
            ERROR_SUCCESS);
  ASSERT_EQ(rt::SeedKey(HKEY_CLASSES_ROOT, u"CLSID\\{1}", KEY_WOW64_32KEY), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{1}", 0, KEY_READ, key.out()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"WOW6432Node\\CLSID\\{1}", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  // Other HKLM keys are shared.
  ASSERT_EQ(rt::SeedKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\Setup", KEY_WOW64_32KEY), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Setup", 0, KEY_READ, key.out()), ERROR_SUCCESS);

  // The two view flags contradict each other, so the call fails even though SOFTWARE exists.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ | KEY_WOW64_32KEY | KEY_WOW64_64KEY, key.out()),
            ERROR_INVALID_PARAMETER);
}

// Sub-keys come back sorted by name without regard to case, values in the order they were first
// written. The test also pins the length rules of both enumeration calls and the maxima from
// RegQueryInfoKeyW.
TEST_F(RegistryTest, EnumeratesKeysByNameAndValuesInWriteOrder) {
  for (const char16_t* name : {u"beta", u"Alpha", u"gamma", u"_under"}) {
    ASSERT_EQ(rt::SeedKey(HKEY_CURRENT_USER, u"Software\\Enum\\" + std::u16string(name)), ERROR_SUCCESS);
  }
  for (const char16_t* name : {u"zeta", u"Eta", u"a"}) {
    ASSERT_EQ(rt::SeedDword(HKEY_CURRENT_USER, u"Software\\Enum", name, 7), ERROR_SUCCESS);
  }
  KeyHolder key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Enum", 0, KEY_READ, key.out()), ERROR_SUCCESS);

  std::vector<std::u16string> keys;
  // Enumeration goes by index until ERROR_NO_MORE_ITEMS. The capacity is set again on each pass
  // because the call replaces it with the length of the name found.
  for (uint32_t i = 0;; ++i) {
    char16_t name[256];
    uint32_t chars = 256;
    uint32_t r = RegEnumKeyExW(key.get(), i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    // The length returned leaves out the NUL, which must still be present right after the name.
    ASSERT_EQ(name[chars], u'\0');
    keys.emplace_back(name, chars);
  }
  // "_under" comes last because names compare as upper case: '_' is 0x5F, above 'Z' (0x5A).
  // Comparing in lower case would put it first, below 'a' (0x61).
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma", u"_under"}));

  // Room for the name but not its NUL is too small; the size stays as given.
  char16_t small[6];
  // Index 0 is "Alpha", five units plus the NUL. A capacity of 5 is therefore too small and 6 is
  // just enough, after which the call reports 5.
  uint32_t chars = 5;
  EXPECT_EQ(RegEnumKeyExW(key.get(), 0, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(chars, 5u);
  chars = 6;
  EXPECT_EQ(RegEnumKeyExW(key.get(), 0, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(chars, 5u);

  std::vector<std::u16string> values;
  // Both the name capacity and the data size are in-out arguments, so they are set afresh for each
  // index.
  for (uint32_t i = 0;; ++i) {
    char16_t name[64];
    uint32_t nameChars = 64, type = 0, size = 4, data = 0;
    uint32_t r =
        RegEnumValueW(key.get(), i, name, &nameChars, nullptr, &type, reinterpret_cast<uint8_t*>(&data), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(data, 7u);
    values.emplace_back(name, nameChars);
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"zeta", u"Eta", u"a"}));

  // Value data too small: name and type come back with the size needed.
  char16_t name[64];
  // Index 1 is "Eta", a DWORD of 4 bytes, offered room for 2. Only the data fails to fit, so the
  // name is still usable.
  uint32_t nameChars = 64, type = 0, size = 2;
  uint8_t data[2];
  EXPECT_EQ(RegEnumValueW(key.get(), 1, name, &nameChars, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::u16string(name, nameChars), u"Eta");

  // The outputs expected to be zero start at 9, so that the zeros checked below must come from the
  // call. The class text starts as 'x' for the same reason.
  uint32_t subKeys = 0, maxSub = 0, valueCount = 0, maxName = 0, maxBytes = 0, classChars = 9, maxClass = 9, sd = 9;
  char16_t keyClass[4] = {u'x'};
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), keyClass, &classChars, nullptr, &subKeys, &maxSub, &maxClass, &valueCount,
                             &maxName, &maxBytes, &sd, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 4u);
  // The name maxima count units without the NUL, so a caller needs one more unit for its buffer.
  EXPECT_EQ(maxSub, 6u);  // "_under"
  EXPECT_EQ(valueCount, 3u);
  EXPECT_EQ(maxName, 4u);  // "zeta"
  EXPECT_EQ(maxBytes, 4u);
  EXPECT_EQ(classChars, 0u);
  EXPECT_EQ(keyClass[0], u'\0');
  EXPECT_EQ(maxClass, 0u);
  EXPECT_EQ(sd, 0u);
}

// Writes and opens under different spellings must reach the same key and value, while enumeration
// returns the spelling used first.
TEST_F(RegistryTest, NamesIgnoreCaseAndKeepIt) {
  KeyHolder key;
  uint32_t disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\MixedCase", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            key.out(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<uint32_t>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(Set(key.get(), u"Name", REG_SZ, Utf16(std::u16string_view(u"one\0", 4))), ERROR_SUCCESS);
  // Replaces the data of the value written just above and leaves its name as "Name".
  ASSERT_EQ(Set(key.get(), u"NAME", REG_SZ, Utf16(std::u16string_view(u"two\0", 4))), ERROR_SUCCESS);

  KeyHolder again;
  // Both components differ in case from the first call, yet the key counts as existing, so nothing
  // new is created.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\mixedcase", 0, nullptr, 0, KEY_READ, nullptr, again.out(),
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<uint32_t>(REG_OPENED_EXISTING_KEY));
  char16_t name[32];
  uint32_t chars = 32;
  ASSERT_EQ(RegEnumValueW(again.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, chars), u"Name");  // one value, first spelling kept
  // Index 1 must be past the end; otherwise "NAME" would have become a second value.
  EXPECT_EQ(RegEnumValueW(again.get(), 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(Read(again.get(), u"name", type, data));
  EXPECT_EQ(data, Utf16(std::u16string_view(u"two\0", 4)));

  KeyHolder parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software", 0, KEY_READ, parent.out()), ERROR_SUCCESS);
  chars = 32;
  ASSERT_EQ(RegEnumKeyExW(parent.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // The later create call spelled it "mixedcase", which must not have renamed the key.
  EXPECT_EQ(std::u16string(name, chars), u"MixedCase");
}

// One create call makes the missing parents as well, and the disposition tells whether the last
// key of the path was new. The trailing backslash in the path is accepted.
TEST_F(RegistryTest, CreateMakesEveryKeyOnTheWay) {
  KeyHolder key;
  uint32_t disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B\\C\\", 0, nullptr, 0, KEY_WRITE, nullptr, key.out(),
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<uint32_t>(REG_CREATED_NEW_KEY));
  EXPECT_TRUE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A"));
  EXPECT_TRUE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\B\\C"));

  // Relative to an opened key, with the rights it was opened with.
  KeyHolder a;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A", 0, KEY_CREATE_SUB_KEY, a.out()), ERROR_SUCCESS);
  KeyHolder d;
  // The parent handle needs only the right to create sub-keys. The new handle gets the KEY_READ
  // asked for here, not the rights of its parent.
  ASSERT_EQ(RegCreateKeyExW(a.get(), u"D", 0, nullptr, 0, KEY_READ, nullptr, d.out(), &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<uint32_t>(REG_CREATED_NEW_KEY));
  EXPECT_TRUE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\A\\D"));
  // An empty sub-key opens the key itself.
  KeyHolder self;
  // The handle `d` has KEY_READ only. That is enough, because with an empty sub-key the call opens
  // an existing key and creates nothing.
  ASSERT_EQ(RegCreateKeyExW(d.get(), u"", 0, nullptr, 0, KEY_READ, nullptr, self.out(), &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<uint32_t>(REG_OPENED_EXISTING_KEY));
}

// Deletion takes one key with its values but refuses a key that has sub-keys, so a tree has to be
// removed from the leaves upwards.
TEST_F(RegistryTest, DeleteKeyFollowsWindows) {
  ASSERT_EQ(rt::SeedDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\Leaf", u"V", 1), ERROR_SUCCESS);

  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"), ERROR_ACCESS_DENIED) << "has a sub-key";
  EXPECT_TRUE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\Leaf"));
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\Nothing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED) << "a root";
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);

  KeyHolder leaf;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\Leaf", 0, KEY_READ, leaf.out()), ERROR_SUCCESS);
  // The open handle `leaf` does not hold up the deletion, and the path is matched without regard
  // to case.
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"software\\tree\\leaf"), ERROR_SUCCESS) << "values go with the key";
  EXPECT_FALSE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree\\Leaf"));
  uint32_t size = 0;
  // The handle itself is still valid, which is why the error is ERROR_KEY_DELETED and not
  // ERROR_INVALID_HANDLE. The holder must still be able to close it.
  EXPECT_EQ(RegQueryValueExW(leaf.get(), u"V", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  // The same call was refused above; it works now because the only sub-key is gone.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tree"), ERROR_SUCCESS);

  // An empty sub-key below an opened key deletes that key.
  ASSERT_EQ(rt::SeedKey(HKEY_CURRENT_USER, u"Software\\Self"), ERROR_SUCCESS);
  KeyHolder self;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Self", 0, KEY_ALL_ACCESS, self.out()), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(self.get(), u""), ERROR_SUCCESS);
  EXPECT_FALSE(rt::PeekKey(HKEY_CURRENT_USER, u"Software\\Self"));

  KeyHolder key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Values", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.out(),
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(Set(key.get(), u"V", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key.get(), u"v"), ERROR_SUCCESS);
  // The value was just deleted under the name "v", so the original spelling finds nothing either.
  EXPECT_EQ(RegDeleteValueW(key.get(), u"V"), ERROR_FILE_NOT_FOUND);
}

// Seeds one path in both views and deletes it from one after the other, to show that the view
// argument picks the tree.
TEST_F(RegistryTest, DeleteKeyExDeletesInTheViewItNames) {
  ASSERT_EQ(rt::SeedKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Both", KEY_WOW64_32KEY), ERROR_SUCCESS);
  ASSERT_EQ(rt::SeedKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Both"), ERROR_SUCCESS);

  // The function is looked up at run time and may be absent, so callers have to check the pointer
  // before using it.
  RegDeleteKeyExWFunction deleteKeyEx = FindRegDeleteKeyExW();
  ASSERT_NE(deleteKeyEx, nullptr);
  EXPECT_EQ(deleteKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Both", KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  EXPECT_FALSE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Both", KEY_WOW64_32KEY));
  EXPECT_TRUE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Both"));
  EXPECT_EQ(deleteKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Both", KEY_WOW64_32KEY, 0), ERROR_FILE_NOT_FOUND);
  // A reserved argument other than 0 is refused before anything is deleted; the next call still
  // finds the key.
  EXPECT_EQ(deleteKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Both", 0, 1), ERROR_INVALID_PARAMETER) << "reserved";
  // Access bits next to the view flag are accepted.
  EXPECT_EQ(deleteKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Both", KEY_WOW64_64KEY | KEY_READ, 0), ERROR_SUCCESS);
  EXPECT_FALSE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Both"));

  // Makes the lookup answer null, as on a system without the function, so that the fallback path
  // of callers can be tested.
  rt::SetDeleteKeyExAvailable(false);
  EXPECT_EQ(FindRegDeleteKeyExW(), nullptr);
  rt::SetDeleteKeyExAvailable(true);
  EXPECT_EQ(FindRegDeleteKeyExW(), &RegDeleteKeyExW);
}

TEST_F(RegistryTest, RefusesBadArgumentsAndHandles) {
  ASSERT_EQ(rt::SeedKey(HKEY_CURRENT_USER, u"Software\\Here"), ERROR_SUCCESS);
  KeyHolder open;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Here", 0, KEY_ALL_ACCESS, open.out()), ERROR_SUCCESS);
  // A plain handle rather than a KeyHolder, since it is closed on purpose below and a holder would
  // close it again and report a failure. No key is opened between that close and the rows that use
  // the closed handle.
  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &closed), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  // 255 units is the longest component allowed, so these two names sit on either side of the
  // limit.
  const std::u16string longName(256, u'n');
  const std::u16string okName(255, u'n');

  struct Row {
    // `call` is run later, in the loop. The lambdas capture by reference and so see `out` as the
    // loop has just set it.
    const char* why;
    std::function<uint32_t()> call;
    uint32_t want;
  };
  HKEY out = nullptr;
  uint32_t size = 0;
  uint8_t byte = 0;
  const Row rows[] = {
      {"missing key", [&] { return RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nope", 0, KEY_READ, &out); },
       ERROR_FILE_NOT_FOUND},
      {"null handle", [&] { return RegOpenKeyExW(nullptr, u"Software", 0, KEY_READ, &out); }, ERROR_INVALID_HANDLE},
      {"closed handle", [&] { return RegOpenKeyExW(closed, u"", 0, KEY_READ, &out); }, ERROR_INVALID_HANDLE},
      {"closed handle closed again", [&] { return RegCloseKey(closed); }, ERROR_INVALID_HANDLE},
      {"made-up handle",
       [&] {
         return RegQueryValueExW(reinterpret_cast<HKEY>(uintptr_t{0x7777}), u"", nullptr, nullptr, nullptr, &size);
       },
       ERROR_INVALID_HANDLE},
      {"leading backslash", [&] { return RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, KEY_READ, &out); },
       ERROR_BAD_PATHNAME},
      {"empty component", [&] { return RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\\\Here", 0, KEY_READ, &out); },
       ERROR_BAD_PATHNAME},
      {"component over 255 units",
       [&] { return RegCreateKeyExW(open.get(), longName.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"options on open", [&] { return RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 1, KEY_READ, &out); },
       ERROR_INVALID_PARAMETER},
      {"no result pointer", [&] { return RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"volatile key",
       [&] { return RegCreateKeyExW(open.get(), u"V", 0, nullptr, 1, KEY_READ, nullptr, &out, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"null sub-key on create",
       [&] { return RegCreateKeyExW(open.get(), nullptr, 0, nullptr, 0, KEY_READ, nullptr, &out, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"data without a size", [&] { return RegQueryValueExW(open.get(), u"", nullptr, nullptr, &byte, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"null data with a size", [&] { return RegSetValueExW(open.get(), u"x", 0, REG_BINARY, nullptr, 1); },
       ERROR_INVALID_PARAMETER},
      {"value over 1 MiB",
       [&] {
         // 2^20 + 1 = 1048577 bytes, one more than the largest value accepted.
         std::vector<uint8_t> big((size_t{1} << 20) + 1);
         return RegSetValueExW(open.get(), u"x", 0, REG_BINARY, big.data(), static_cast<uint32_t>(big.size()));
       },
       ERROR_INVALID_PARAMETER},
      {"reserved on set", [&] { return RegSetValueExW(open.get(), u"x", 1, REG_BINARY, &byte, 1); },
       ERROR_INVALID_PARAMETER},
      {"write time asked",
       [&] {
         char16_t n[8];
         uint32_t c = 8;
         uint64_t t = 0;
         return RegEnumKeyExW(HKEY_CURRENT_USER, 0, n, &c, nullptr, nullptr, nullptr, &t);
       },
       ERROR_INVALID_PARAMETER},
      {"component of 255 units is fine",
       [&] {
         HKEY k = nullptr;
         uint32_t r = RegCreateKeyExW(open.get(), okName.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr);
         // This row succeeds, so it closes the handle it gets.
         if (k != nullptr) RegCloseKey(k);
         return r;
       },
       ERROR_SUCCESS},
      {"closing a root does nothing", [&] { return RegCloseKey(HKEY_LOCAL_MACHINE); }, ERROR_SUCCESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // The value 1 marks `out` as untouched. A refused call may leave it alone or set it to null,
    // but must not store a handle.
    out = reinterpret_cast<HKEY>(uintptr_t{1});
    EXPECT_EQ(row.call(), row.want);
    if (row.want != ERROR_SUCCESS) {
      EXPECT_TRUE(out == nullptr || out == reinterpret_cast<HKEY>(uintptr_t{1}));
    }
  }
  // Several rows tried to set "x" and were refused, so no trace of it may remain.
  EXPECT_FALSE(rt::PeekValue(HKEY_CURRENT_USER, u"Software\\Here", u"x").has_value());
}

// RegOpenKeyW takes no access mask. The test shows that the handle gets write access where the
// root allows it and drops to reading where it does not, instead of failing.
TEST_F(RegistryTest, OlderOpenGivesTheMostRightsAllowed) {
  ASSERT_EQ(rt::SeedString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail", u"", u"Other"), ERROR_SUCCESS);
  KeyHolder key;
  ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail", key.out()), ERROR_SUCCESS);
  // "Microsoft Outlook" has 17 units, 18 with the NUL, which makes 36 bytes.
  const std::vector<uint8_t> outlook = Utf16(std::u16string_view(u"Microsoft Outlook\0", 18));
  EXPECT_EQ(Set(key.get(), nullptr, REG_SZ, outlook), ERROR_SUCCESS);
  EXPECT_EQ(rt::PeekValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail", u"")->data, outlook);

  // A plain handle, because the call returns the one `key` already owns. A second holder would
  // close it twice.
  HKEY same = nullptr;
  EXPECT_EQ(RegOpenKeyW(key.get(), u"", &same), ERROR_SUCCESS);
  EXPECT_EQ(same, key.get()) << "an empty sub-key gives the handle back";

  // Without administrator rights on the machine key the same open is read-only.
  rt::SetWriteProtected(HKEY_LOCAL_MACHINE, true);
  KeyHolder readOnly;
  ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Clients\\Mail", readOnly.out()), ERROR_SUCCESS);
  // The missing right shows up at the write and not at the open, which succeeded just above.
  EXPECT_EQ(Set(readOnly.get(), nullptr, REG_SZ, Utf16(u"x")), ERROR_ACCESS_DENIED);
  uint32_t size = 0;
  EXPECT_EQ(RegQueryValueExW(readOnly.get(), nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  // Still the size of the earlier text, so the refused write changed nothing.
  EXPECT_EQ(size, outlook.size());
}

// Protection acts when rights are granted: it refuses opens for writing and writes straight on the
// root, while handles opened earlier and other roots go on as before.
TEST_F(RegistryTest, WriteProtectedRootRefusesEveryWrite) {
  ASSERT_EQ(rt::SeedDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P\\Leaf", u"V", 1), ERROR_SUCCESS);
  // Opened before the protection is switched on; the last part of the test depends on this order.
  KeyHolder before;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", 0, KEY_ALL_ACCESS, before.out()), ERROR_SUCCESS);
  rt::SetWriteProtected(HKEY_LOCAL_MACHINE, true);

  KeyHolder key;
  // With KEY_WRITE asked for by name, the open itself fails. Compare RegOpenKeyW, which settles
  // for less.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", 0, KEY_WRITE, key.out()), ERROR_ACCESS_DENIED);
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P\\New", 0, nullptr, 0, KEY_READ, nullptr, key.out(), nullptr),
      ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P", 0, nullptr, 0, KEY_READ, nullptr, key.out(), nullptr),
            ERROR_SUCCESS)
      << "opening an existing key for reading still works";
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P\\Leaf"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"Root", REG_DWORD, {1, 0, 0, 0}), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P\\Leaf"));
  EXPECT_FALSE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P\\New"));

  EXPECT_EQ(Set(before.get(), u"Late", REG_DWORD, {2, 0, 0, 0}), ERROR_SUCCESS) << "an earlier handle keeps its rights";
  KeyHolder user;
  EXPECT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Free", 0, nullptr, 0, KEY_WRITE, nullptr, user.out(), nullptr),
      ERROR_SUCCESS)
      << "other roots are not protected";
}

// Shows how a planned failure is counted and used up, and that seeding and peeking do not disturb
// the counts.
TEST_F(RegistryTest, FailsTheNthCallAndCountsCalls) {
  for (const char16_t* name : {u"K1", u"K2", u"K3"}) {
    ASSERT_EQ(rt::SeedKey(HKEY_CURRENT_USER, u"Software\\F\\" + std::u16string(name)), ERROR_SUCCESS);
  }
  EXPECT_EQ(rt::CallCount(rt::RegistryCall::kDeleteKey), 0u) << "seeding is not counted";
  // The second delete call will fail. RegDeleteKeyW and RegDeleteKeyExW share one counter, so the
  // plain call on K1 is number 1 and the Ex call on K2 is number 2.
  rt::FailCall(rt::RegistryCall::kDeleteKey, 2, ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\F\\K1"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyExW(HKEY_CURRENT_USER, u"Software\\F\\K2", 0, 0), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(rt::PeekKey(HKEY_CURRENT_USER, u"Software\\F\\K2")) << "the failed call did nothing";
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\F\\K2"), ERROR_SUCCESS) << "one failure only";
  // The failed call is counted too: K1, K2 refused, K2 again.
  EXPECT_EQ(rt::CallCount(rt::RegistryCall::kDeleteKey), 3u);

  rt::FailCall(rt::RegistryCall::kOpenKey, 1, ERROR_BADDB);
  HKEY out = reinterpret_cast<HKEY>(uintptr_t{1});
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &out), ERROR_BADDB);
  // `out` started as 1, so the failing open has set it to null.
  EXPECT_EQ(out, nullptr);
  rt::FailCall(rt::RegistryCall::kQueryValue, 1, ERROR_NOT_ENOUGH_MEMORY);
  rt::FailCall(rt::RegistryCall::kQueryValue, 0, ERROR_NOT_ENOUGH_MEMORY);  // removed again
  uint32_t size = 0;
  // The planned failure was replaced by position 0, which stands for none, so the call gives its
  // ordinary answer for a value that does not exist.
  EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"none", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(rt::CallCount(rt::RegistryCall::kOpenKey), 1u);
  EXPECT_EQ(rt::CallCount(rt::RegistryCall::kQueryValue), 1u);

  rt::ResetControls();
  EXPECT_EQ(rt::CallCount(rt::RegistryCall::kDeleteKey), 0u);
}

// Pins the file format byte for byte. A change to the layout fails here even if writing and
// reading still agree with each other, and it would leave existing files unreadable.
TEST_F(RegistryTest, WritesTheExactFileBytes) {
  KeyHolder key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, nullptr, 0, KEY_WRITE, nullptr, key.out(), nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(Set(key.get(), u"N", REG_DWORD, {1, 0, 0, 0}), ERROR_SUCCESS);
  EXPECT_EQ(rt::HivePath(), root() + "/registry.hive");
  // The key is still open, so the bytes must be in the file when the set call returns and not only
  // after the close.
  EXPECT_EQ(ReadFile(rt::HivePath()), kSmallHive);
}

TEST_F(RegistryTest, ReadsAFileWrittenElsewhere) {
  // The file is in place before the first registry call of the test, so the content can only come
  // from reading it.
  WriteFile(rt::HivePath(), kSmallHive);
  KeyHolder key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\x", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(Read(key.get(), u"N", type, data));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 0, 0}));

  // The file replaced behind the stand-in's back is read again.
  ASSERT_EQ(rt::ResetHive(), ERROR_SUCCESS);
  // With all outputs null the query only asks whether the value exists. The reset removed the key
  // under the open handle.
  EXPECT_EQ(RegQueryValueExW(key.get(), u"N", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  WriteFile(rt::HivePath(), kSmallHive);
  // The same handle works again once the file holds its key, so a handle must be matched against
  // the current file on each call and not against a key found once at opening.
  EXPECT_EQ(RegQueryValueExW(key.get(), u"N", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

// Tries every shortened form of a good file and every single-byte change. Each must be refused
// with ERROR_BADDB for reads and writes alike, and the file must stay as it is so that its data
// can still be recovered.
TEST_F(RegistryTest, RefusesADamagedFileAndLosesNothing) {
  ASSERT_EQ(rt::SeedString(HKEY_CURRENT_USER, u"Software\\App", u"Name", u"value"), ERROR_SUCCESS);
  ASSERT_EQ(rt::SeedDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\App", u"N", 5), ERROR_SUCCESS);
  const std::vector<uint8_t> good = ReadFile(rt::HivePath());
  // Makes sure the file has real content, since with an empty one the loops below would test
  // nothing.
  ASSERT_GT(good.size(), 50u);

  KeyHolder opened;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\App", 0, KEY_ALL_ACCESS, opened.out()), ERROR_SUCCESS);

  std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
  // Starts at length 0: an empty file counts as damaged and not as an empty registry.
  for (size_t len = 0; len < good.size(); ++len) {
    damaged.emplace_back("prefix " + std::to_string(len), std::vector<uint8_t>(good.begin(), good.begin() + len));
  }
  for (size_t at = 0; at < good.size(); ++at) {
    std::vector<uint8_t> bad = good;
    // Flips one bit. Inside a name this turns 'A' (0x41) into 'a' (0x61), which is still well
    // formed, so checking the structure alone would not catch it.
    bad[at] ^= 0x20;
    damaged.emplace_back("byte " + std::to_string(at) + " changed", bad);
  }
  for (const auto& [why, bytes] : damaged) {
    SCOPED_TRACE(why);
    WriteFile(rt::HivePath(), bytes);
    HKEY out = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\App", 0, KEY_READ, &out), ERROR_BADDB);
    EXPECT_EQ(out, nullptr);
    // A handle opened while the file was good must not answer from data read earlier.
    EXPECT_EQ(RegQueryValueExW(opened.get(), u"Name", nullptr, nullptr, nullptr, &size), ERROR_BADDB);
    EXPECT_EQ(Set(opened.get(), u"Name", REG_SZ, Utf16(u"lost")), ERROR_BADDB);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\App"), ERROR_BADDB);
    // The peek helper has no error code to return and reports an unreadable registry as a missing
    // key.
    EXPECT_FALSE(rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\App"));
    EXPECT_EQ(ReadFile(rt::HivePath()), bytes) << "a damaged file is never written over";
  }

  // The good file put back is read in full again.
  WriteFile(rt::HivePath(), good);
  std::optional<rt::StoredValue> name = rt::PeekValue(HKEY_CURRENT_USER, u"Software\\App", u"Name");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->data, Utf16(std::u16string_view(u"value\0", 6)));

  // Resetting a damaged hive gives an empty registry.
  WriteFile(rt::HivePath(), {'j', 'u', 'n', 'k'});
  ASSERT_EQ(rt::ResetHive(), ERROR_SUCCESS);
  EXPECT_FALSE(rt::PeekKey(HKEY_CURRENT_USER, u"Software\\App"));
  // Shows that writing works again after the reset and that the junk has left nothing behind to
  // block it.
  EXPECT_EQ(rt::SeedKey(HKEY_CURRENT_USER, u"Software\\New"), ERROR_SUCCESS);
}

// Makes the write to disk fail for a set, a delete and a create, then checks that both the file
// and the answers of later reads are as before.
TEST_F(RegistryTest, FailedWriteChangesNothing) {
  ASSERT_EQ(rt::SeedDword(HKEY_CURRENT_USER, u"Software\\W", u"Old", 1), ERROR_SUCCESS);
  const std::vector<uint8_t> before = ReadFile(rt::HivePath());
  // A folder where the new file must go makes every write fail, even for root.
  ASSERT_EQ(::mkdir((rt::HivePath() + ".tmp").c_str(), 0700), 0);

  KeyHolder key;
  // Opening an existing key writes nothing, so it succeeds even for full access.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\W", 0, KEY_ALL_ACCESS, key.out()), ERROR_SUCCESS);
  EXPECT_EQ(Set(key.get(), u"New", REG_DWORD, {2, 0, 0, 0}), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(RegDeleteValueW(key.get(), u"Old"), ERROR_REGISTRY_IO_FAILED);
  KeyHolder child;
  EXPECT_EQ(RegCreateKeyExW(key.get(), u"Child", 0, nullptr, 0, KEY_READ, nullptr, child.out(), nullptr),
            ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(child.get(), nullptr);

  EXPECT_EQ(ReadFile(rt::HivePath()), before);
  // The file alone is not enough to look at: a change kept in memory after the failed write would
  // show up in these peeks.
  EXPECT_FALSE(rt::PeekValue(HKEY_CURRENT_USER, u"Software\\W", u"New").has_value());
  EXPECT_TRUE(rt::PeekValue(HKEY_CURRENT_USER, u"Software\\W", u"Old").has_value());
  EXPECT_FALSE(rt::PeekKey(HKEY_CURRENT_USER, u"Software\\W\\Child"));
}

// Blocks until the other process sends a byte. A read interrupted by a signal is tried again; the
// end of the pipe or an error gives false.
bool WaitByte(int fd) {
  char c = 0;
  ssize_t n;
  do {
    n = ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

bool SendByte(int fd) { return ::write(fd, "x", 1) == 1; }

// The child reads the registry, waits for the parent's write, checks it and then writes a value
// for the parent to read. The two pipes fix this order, so neither side depends on timing.
TEST_F(RegistryTest, TwoProcessesSeeEachOthersWrites) {
  ASSERT_EQ(rt::SeedKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared"), ERROR_SUCCESS);
  // Both pipes exist before the fork, so each process has every end open.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child read the registry before the parent's write, then must see it.
    int code = rt::PeekKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared") ? 0 : 10;
    // Exit codes 10 to 15 name the step that failed. Once `code` is set, the checks that follow
    // keep the first failure.
    if (code == 0 && !WaitByte(toChild[0])) code = 11;
    std::optional<rt::StoredValue> v = rt::PeekValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", u"FromParent");
    if (code == 0 && (!v || v->data != std::vector<uint8_t>{1, 0, 0, 0})) code = 12;
    HKEY key = nullptr;
    if (code == 0 && RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_WRITE, &key) != 0) code = 13;
    const uint8_t two[4] = {2, 0, 0, 0};
    if (code == 0 && RegSetValueExW(key, u"FromChild", 0, REG_DWORD, two, 4) != 0) code = 14;
    if (key != nullptr) RegCloseKey(key);
    // Sent even after a failure. The parent holds its own copy of this write end and would not see
    // the pipe end, so without the byte it would wait for ever.
    if (!SendByte(toParent[1])) code = 15;
    ::_exit(code);
  }
  // The value must be stored before the byte is sent, because the child looks for it as soon as it
  // wakes.
  ASSERT_EQ(rt::SeedDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", u"FromParent", 1), ERROR_SUCCESS);
  ASSERT_TRUE(SendByte(toChild[1]));
  ASSERT_TRUE(WaitByte(toParent[0]));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);

  // Opened by the parent after the child has exited, so the value found below must have come
  // through the shared file.
  KeyHolder key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(Read(key.get(), u"FromChild", type, data));
  EXPECT_EQ(data, (std::vector<uint8_t>{2, 0, 0, 0}));
}

// Two processes write different values to one key at the same time. If one of them wrote the file
// from a copy read before the other's last change, that change would be lost and the final count
// would fall short.
TEST_F(RegistryTest, ConcurrentProcessesLoseNoWrite) {
  constexpr int kEach = 60;
  ASSERT_EQ(rt::SeedKey(HKEY_CURRENT_USER, u"Software\\Race"), ERROR_SUCCESS);
  // Run by both processes, each with a handle it opens itself after the fork. The result doubles
  // as the child's exit code: 0, 20 for a failed open, 21 for a failed write.
  auto writeMany = [](char16_t prefix) -> int {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Race", 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return 20;
    for (int i = 0; i < kEach; ++i) {
      std::u16string name(1, prefix);
      for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
      const uint8_t byte = static_cast<uint8_t>(i);
      if (RegSetValueExW(key, name.c_str(), 0, REG_BINARY, &byte, 1) != ERROR_SUCCESS) return 21;
    }
    RegCloseKey(key);
    return 0;
  };
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit leaves without running the fixture's teardown or the remaining tests in the child, which
  // would disturb the runtime root the parent is still using.
  if (pid == 0) ::_exit(writeMany(u'c'));
  EXPECT_EQ(writeMany(u'p'), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  KeyHolder key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Race", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  uint32_t values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // Names run from c0 to c59 and from p0 to p59, so none overlap and 120 values must remain.
  EXPECT_EQ(values, 2u * kEach);
}

// A writer killed with SIGKILL again and again while it writes: every value
// it was told is written is read back whole, and the file stays readable.
TEST_F(RegistryTest, ValuesReportedWrittenSurviveRepeatedKills) {
  ASSERT_EQ(rt::SeedKey(HKEY_CURRENT_USER, u"Software\\Killed"), ERROR_SUCCESS);
  const auto name_of = [](uint32_t n) {
    std::u16string name = u"v";
    for (char c : std::to_string(n)) name.push_back(static_cast<char16_t>(c));
    return name;
  };
  // The data follows from the number, so only the number has to travel through the pipe. For n =
  // 100 it is 100 % 61 + 1 = 40 bytes, each 3100 mod 256 = 28. Lengths run from 1 to 61.
  const auto data_of = [](uint32_t n) { return std::vector<uint8_t>(n % 61 + 1, static_cast<uint8_t>(n * 31)); };
  std::vector<uint32_t> reported;
  // Each later round also shows that a new writer can open the key and carry on from whatever the
  // killed one left behind.
  for (uint32_t round = 0; round < 5; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Killed", 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) ::_exit(2);
      // Each round starts 100000 higher, so it does not overwrite values of an earlier round. The
      // loop has no end of its own; the child leaves by the signal, or with code 3 if the pipe
      // fails.
      for (uint32_t n = round * 100000;; ++n) {
        const std::vector<uint8_t> data = data_of(n);
        // The number is sent only after the set call reported success. A kill between the two
        // leaves a value that was stored but not reported, which the test does not count.
        if (RegSetValueExW(key, name_of(n).c_str(), 0, REG_BINARY, data.data(), static_cast<uint32_t>(data.size())) ==
                ERROR_SUCCESS &&
            ::write(fds[1], &n, sizeof n) != sizeof n) {
          ::_exit(3);
        }
      }
    }
    ::close(fds[1]);
    // 15, 26, 37, 48 and 59 reports, so the kills fall at different points of the writer's work.
    const uint32_t kill_after = 15 + 11 * round;
    uint32_t count = 0;
    uint32_t n = 0;
    // Reading goes on after the kill to collect the numbers still in the pipe, since those were
    // reported as well. It ends when the child's death closes the last write end, which is why the
    // parent has closed its own copy first.
    while (::read(fds[0], &n, sizeof n) == sizeof n) {
      reported.push_back(n);
      // Equality makes sure the signal is sent once, although more numbers may follow.
      if (++count == kill_after) ::kill(pid, SIGKILL);
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that left with code 2 or 3 was not killed while writing, so the round would prove
    // nothing.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  KeyHolder key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Killed", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  for (uint32_t n : reported) {
    SCOPED_TRACE(n);
    // 128 bytes is more than the longest value of 61, so one call is enough and a size that is too
    // large would still be noticed.
    std::vector<uint8_t> data(128);
    uint32_t type = 0;
    uint32_t size = static_cast<uint32_t>(data.size());
    ASSERT_EQ(RegQueryValueExW(key.get(), name_of(n).c_str(), nullptr, &type, data.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    data.resize(size);
    EXPECT_EQ(data, data_of(n));
  }
}

// Each thread writes values under its own letter through its own handle and queries each one at
// once, while the others change the same key.
TEST_F(RegistryTest, ThreadsShareOneRegistry) {
  constexpr int kThreads = 4, kEach = 25;
  ASSERT_EQ(rt::SeedKey(HKEY_CURRENT_USER, u"Software\\Threads"), ERROR_SUCCESS);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. `failures` is shared by
    // reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([t, &failures] {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Threads", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        ++failures;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        std::u16string name(1, static_cast<char16_t>(u'a' + t));
        for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
        const uint8_t byte = static_cast<uint8_t>(i);
        uint32_t size = 0;
        if (RegSetValueExW(key, name.c_str(), 0, REG_BINARY, &byte, 1) != ERROR_SUCCESS ||
            RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size != 1) {
          ++failures;
        }
      }
      RegCloseKey(key);
    });
  }
  // Joined before the counter and the key are looked at, so the final numbers include every
  // thread's work.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  uint32_t values = 0;
  KeyHolder key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Threads", 0, KEY_READ, key.out()), ERROR_SUCCESS);
  ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  // a0 to d24 gives 4 * 25 = 100 different names.
  EXPECT_EQ(values, static_cast<uint32_t>(kThreads * kEach));
}

// Switches the runtime root inside one process and back again. The registry must follow the
// current root on each call and must not hold on to the one it used first.
TEST_F(RegistryTest, EachRuntimeRootHasItsOwnRegistry) {
  ASSERT_EQ(rt::SeedKey(HKEY_CURRENT_USER, u"Software\\Mine"), ERROR_SUCCESS);
  // Kept so that the variable can be set back to the same root further down.
  const std::string mine = root();
  ::setenv("ZYN_RUNTIME_DIR", temp().c_str(), 1);
  EXPECT_FALSE(rt::PeekKey(HKEY_CURRENT_USER, u"Software\\Mine"));
  EXPECT_EQ(rt::HivePath(), temp() + "/registry.hive");
  ::setenv("ZYN_RUNTIME_DIR", mine.c_str(), 1);
  // The key is found again after switching back, so the visit to the other root neither lost nor
  // replaced it.
  EXPECT_TRUE(rt::PeekKey(HKEY_CURRENT_USER, u"Software\\Mine"));
}

}  // namespace
}  // namespace win
