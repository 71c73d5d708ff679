/*
 * Reads, writes, lists and deletes registry keys and values named by a root, a path and a view.
 * Operations on an existing key open a handle of their own through Open and close it before they
 * return, while creating and deleting a key work by path. A missing key or value is an ordinary
 * result for reads and value deletion (false, nullopt, an empty list or nothing to do). Other
 * registry errors go to Raise, which throws with a text describing the key and the error code. The
 * one thing shared between calls is the looked-up delete function, guarded by a mutex.
 */
#include "plugins/registry/registry_impl.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/win/core/error.h"
#include "zyn/base/exception.h"
#include "zyn/base/format.h"

namespace plugins {
namespace {

// The lines the wrapper's exceptions carry.
constexpr uint32_t kOpenLine = 141;
// These go into the exception in place of __LINE__, so each kind of failure keeps its number when
// code here moves.
constexpr uint32_t kCreateLine = 163;
constexpr uint32_t kQueryKeyLine = 179;
constexpr uint32_t kGetDwordLine = 202;
constexpr uint32_t kGetValueLine = 232;
constexpr uint32_t kEnumerateTreeLine = 295;
constexpr uint32_t kQueryValueLine = 321;
constexpr uint32_t kDeleteValueLine = 338;
constexpr uint32_t kEnumerateLine = 376;
constexpr uint32_t kSetValueLine = 430;
constexpr uint32_t kDeleteRootLine = 439;
constexpr uint32_t kDeleteLine = 459;

// Room of the sub-key name buffer of DeleteKeyTree (the longest key name and
// its NUL), and of EnumerateSubkeys at first and per growth step.
constexpr uint32_t kTreeNameChars = 256;
constexpr uint32_t kEnumerateFirstChars = 32;
constexpr uint32_t kEnumerateGrowthChars = 1024;
// First buffer of a string value read.
constexpr uint32_t kFirstValueBytes = 64;

void Append(zyn::wstring_t& out, std::u16string_view text) { out.append(text.data(), text.size()); }

void AppendHex(zyn::wstring_t& out, uint64_t value) { zyn::FormatIntegerRadix(out, value, 16, zyn::FormatSpec{}); }

// Only kView32 adds a flag; with the other views the call follows the system's default for the
// process.
uint32_t ViewFlag(const RegistryKeyPath& key) { return key.view == kView32 ? win::KEY_WOW64_32KEY : 0; }

// A NUL-terminated copy of `text` for the Reg* calls.
zyn::wstring_t Terminated(std::u16string_view text) { return zyn::wstring_t(text.data(), text.size()); }

// `error` is the code the Reg* function returned, not GetLastError, as these functions report
// through their result. An error of 5 adds ", result=0x5" to the text. Being noreturn, it can
// stand at the end of a function that returns a value.
[[noreturn]] void Raise(uint32_t line, zyn::wstring_t message, uint32_t error) {
  Append(message, u", result=0x");
  AppendHex(message, error);
  throw zyn::CheckFailedException(kRegistryImplFile, line).SetDescription(message.view());
}

// `start` + "\"" + name + "\"" + `middle` + DescribeKey(key).
zyn::wstring_t ValueMessage(std::u16string_view start, std::u16string_view name, std::u16string_view middle,
                            const RegistryKeyPath& key) {
  // For a value "Path" the result reads: Cannot query registry value "Path" in key {
  // HKCU\Software, 32bit }.
  zyn::wstring_t message;
  Append(message, start);
  message.push_back(u'"');
  Append(message, name);
  message.push_back(u'"');
  Append(message, middle);
  Append(message, RegistryKey::DescribeKey(key).view());
  return message;
}

zyn::wstring_t KeyMessage(std::u16string_view start, const RegistryKeyPath& key) {
  zyn::wstring_t message;
  Append(message, start);
  Append(message, RegistryKey::DescribeKey(key).view());
  return message;
}

// An open key, closed when it goes out of scope.
class ScopedKey {
 public:
  ScopedKey() = default;
  explicit ScopedKey(win::HKEY key) : m_key(key) {}
  ~ScopedKey() {
    if (m_key != nullptr) win::RegCloseKey(m_key);
  }
  // The source is left null, so only one of the two objects closes the handle.
  ScopedKey(ScopedKey&& other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}
  ScopedKey& operator=(ScopedKey&&) = delete;
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  win::HKEY get() const { return m_key; }
  explicit operator bool() const { return m_key != nullptr; }
  // Lets a caller give up the key before the scope ends. The member is nulled in the same step, so
  // the destructor does not close the handle again.
  void Close() {
    if (m_key != nullptr) win::RegCloseKey(std::exchange(m_key, nullptr));
  }

 private:
  win::HKEY m_key = nullptr;
};

// Opens the key with `access` in its view: an empty ScopedKey when the key
// does not exist; any other failure raises.
ScopedKey Open(const RegistryKeyPath& key, uint32_t access) {
  win::HKEY handle = nullptr;
  const uint32_t error = win::RegOpenKeyExW(key.root, key.path.c_str(), 0, access | ViewFlag(key), &handle);
  if (error == win::ERROR_SUCCESS) return ScopedKey(handle);
  if (error == win::ERROR_FILE_NOT_FOUND) return ScopedKey();
  // The text uses `access` without the view flag, so that AccessText can recognise it; the view
  // appears in the key's description.
  zyn::wstring_t message = KeyMessage(u"Cannot open registry key ", key);
  Append(message, u" with access mode ");
  Append(message, RegistryKey::AccessText(access).view());
  Raise(kOpenLine, std::move(message), error);
}

// `path` without leading and trailing backslashes.
std::u16string_view Trim(std::u16string_view path) {
  // A path of backslashes alone gives an empty view. "\Software\App\" becomes "Software\App", with
  // the inner separator kept.
  const size_t first = path.find_first_not_of(u'\\');
  if (first == std::u16string_view::npos) return {};
  const size_t last = path.find_last_not_of(u'\\');
  return path.substr(first, last - first + 1);
}

void CheckNotRoot(const RegistryKeyPath& key) {
  // An empty path stands for the root key itself, so the deleting methods stop here before they
  // make any registry call. This exception carries no description.
  if (key.path.empty()) throw zyn::CheckFailedException(kRegistryImplFile, kDeleteRootLine);
}

}  // namespace

// Root and view come from the parent. "Software\" and "\App" give "Software\App"; if either side
// is empty after trimming, no separator is added, so an empty parent path gives "App".
RegistryKeyPath RegistryKeyPath::Child(const RegistryKeyPath& parent, std::u16string_view name) {
  const std::u16string_view head = Trim(parent.path.view());
  const std::u16string_view tail = Trim(name);
  RegistryKeyPath child;
  child.root = parent.root;
  child.view = parent.view;
  Append(child.path, head);
  if (!head.empty() && !tail.empty()) child.path.push_back(u'\\');
  Append(child.path, tail);
  return child;
}

// False means that the key was not found. A key that exists but may not be opened for reading
// raises instead.
bool RegistryKey::KeyExists(const RegistryKeyPath& key) { return static_cast<bool>(Open(key, win::KEY_READ)); }

void RegistryKey::CreateKey(const RegistryKeyPath& key) {
  win::HKEY handle = nullptr;
  // An existing key is opened and counts as success, and missing keys along the path are created
  // too, so the call may be repeated freely.
  const uint32_t error = win::RegCreateKeyExW(key.root, key.path.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                                              win::KEY_WRITE | ViewFlag(key), nullptr, &handle, nullptr);
  if (error != win::ERROR_SUCCESS) {
    zyn::wstring_t message = KeyMessage(u"Cannot create registry key ", key);
    Append(message, u" with access mode WRITE");
    Raise(kCreateLine, std::move(message), error);
  }
  win::RegCloseKey(handle);
}

void RegistryKey::DeleteKeyIfEmpty(const RegistryKeyPath& key) {
  CheckNotRoot(key);
  uint32_t sub_keys = 0;
  uint32_t values = 0;
  {
    // The block closes the query handle before DeleteKey runs. A key that is already missing needs
    // no work.
    ScopedKey opened = Open(key, win::KEY_QUERY_VALUE);
    if (!opened) return;
    const uint32_t error = win::RegQueryInfoKeyW(opened.get(), nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr,
                                                 &values, nullptr, nullptr, nullptr, nullptr);
    if (error != win::ERROR_SUCCESS) Raise(kQueryKeyLine, KeyMessage(u"Cannot query registry key ", key), error);
  }
  if (sub_keys == 0 && values == 0) DeleteKey(key);
}

void RegistryKey::DeleteKeyTree(const RegistryKeyPath& key) {
  CheckNotRoot(key);
  {
    ScopedKey opened = Open(key, win::KEY_READ);
    if (!opened) return;
    for (;;) {
      char16_t name[kTreeNameChars];
      uint32_t chars = kTreeNameChars;
      // The index stays 0 because the recursive call removes the sub-key just found and the next
      // one moves up. With A, B and C, index 0 gives A, then B, then C; counting upwards would
      // skip B.
      const uint32_t error = win::RegEnumKeyExW(opened.get(), 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (error == win::ERROR_NO_MORE_ITEMS) break;
      if (error != win::ERROR_SUCCESS) {
        Raise(kEnumerateTreeLine, KeyMessage(u"Cannot enumerate subkeys in registry key ", key), error);
      }
      // `chars` went in as the room of the buffer and came back as the name's length without its
      // NUL.
      DeleteKeyTree(RegistryKeyPath::Child(key, std::u16string_view(name, chars)));
    }
  }
  // Runs last, since Windows refuses to delete a key that still has sub-keys, and after the block
  // above has closed this key's handle.
  DeleteKey(key);
}

bool RegistryKey::ValueExists(const RegistryKeyPath& key, std::u16string_view name) {
  ScopedKey opened = Open(key, win::KEY_READ);
  if (!opened) return false;
  const zyn::wstring_t value_name = Terminated(name);
  // No data buffer is passed, so only the presence of the value is tested; its type and content
  // play no part.
  const uint32_t error = win::RegQueryValueExW(opened.get(), value_name.c_str(), nullptr, nullptr, nullptr, nullptr);
  if (error == win::ERROR_FILE_NOT_FOUND) return false;
  if (error == win::ERROR_SUCCESS || error == win::ERROR_MORE_DATA) return true;
  Raise(kQueryValueLine, ValueMessage(u"Cannot query registry value ", name, u" in key ", key), error);
}

void RegistryKey::DeleteValue(const RegistryKeyPath& key, std::u16string_view name) {
  ScopedKey opened = Open(key, win::KEY_WRITE);
  if (!opened) return;
  const zyn::wstring_t value_name = Terminated(name);
  const uint32_t error = win::RegDeleteValueW(opened.get(), value_name.c_str());
  // A value that is already gone counts as deleted, just as a missing key does above.
  if (error == win::ERROR_SUCCESS || error == win::ERROR_FILE_NOT_FOUND) return;
  Raise(kDeleteValueLine, ValueMessage(u"Cannot delete registry value ", name, u" in key ", key), error);
}

void RegistryKey::EnumerateSubkeys(const RegistryKeyPath& key, zyn::vector_t<zyn::wstring_t>& names) {
  // Cleared before the open, so a missing key gives an empty list and not the caller's earlier
  // entries. If a later step raises, the names found up to then stay in the list.
  names.clear();
  ScopedKey opened = Open(key, win::KEY_READ);
  if (!opened) return;
  std::vector<char16_t> buffer(kEnumerateFirstChars);
  for (uint32_t index = 0;;) {
    // Set again on every pass, because the call overwrites it with the length of the name it
    // returned.
    uint32_t chars = static_cast<uint32_t>(buffer.size());
    const uint32_t error =
        win::RegEnumKeyExW(opened.get(), index, buffer.data(), &chars, nullptr, nullptr, nullptr, nullptr);
    if (error == win::ERROR_NO_MORE_ITEMS) return;
    if (error == win::ERROR_MORE_DATA) {
      // A name of 40 characters does not fit in the first 32 units; the buffer grows to 1056 and
      // the retry reads it. The larger buffer is kept for the names that follow.
      buffer.resize(buffer.size() + kEnumerateGrowthChars);
      continue;  // the same index again
    }
    if (error != win::ERROR_SUCCESS) {
      Raise(kEnumerateLine, KeyMessage(u"Cannot enumerate keys in registry key ", key), error);
    }
    names.push_back(zyn::wstring_t(buffer.data(), chars));
    ++index;
  }
}

std::optional<zyn::wstring_t> RegistryKey::GetStringValue(const RegistryKeyPath& key, std::u16string_view name) {
  ScopedKey opened = Open(key, win::KEY_READ);
  if (!opened) return std::nullopt;
  const zyn::wstring_t value_name = Terminated(name);
  std::vector<uint8_t> data(kFirstValueBytes);
  uint32_t type = 0;
  uint32_t size = 0;
  uint32_t error = win::ERROR_MORE_DATA;
  while (error == win::ERROR_MORE_DATA) {
    // Goes in as the buffer's room and comes back as the value's size in bytes. A value of 100
    // bytes fails with the first 64, the buffer grows to 100 and the second call succeeds.
    size = static_cast<uint32_t>(data.size());
    error = win::RegQueryValueExW(opened.get(), value_name.c_str(), nullptr, &type, data.data(), &size);
    // Grow to the size the registry asks for (at least one byte more, so a
    // value that keeps changing size cannot keep the loop in one place).
    if (error == win::ERROR_MORE_DATA) data.resize(std::max<size_t>(size, data.size() + 1));
  }
  opened.Close();
  if (error == win::ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (error != win::ERROR_SUCCESS) {
    Raise(kGetValueLine, ValueMessage(u"Cannot get registry value ", name, u" from key ", key), error);
  }
  // An odd number of bytes cannot be whole UTF-16 units, so the value counts as not being a
  // string.
  if (size % 2 != 0) return std::nullopt;
  // REG_EXPAND_SZ text is returned as stored, with its %NAME% parts not expanded.
  if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) return std::nullopt;
  // The stored size may or may not include a NUL, so the loop below drops as many as stand at the
  // end. Bytes 41 00 42 00 00 00 are 3 units, cut to 2: "AB". A NUL inside the text stays.
  size_t chars = size / 2;
  // UTF-16 little-endian, as the registry stores it.
  auto unit = [&data](size_t i) { return static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8)); };
  while (chars != 0 && unit(chars - 1) == u'\0') --chars;
  zyn::wstring_t text;
  text.resize(chars);
  for (size_t i = 0; i < chars; ++i) text[i] = unit(i);
  return text;
}

std::optional<uint32_t> RegistryKey::GetDwordValue(const RegistryKeyPath& key, std::u16string_view name) {
  ScopedKey opened = Open(key, win::KEY_READ);
  if (!opened) return std::nullopt;
  const zyn::wstring_t value_name = Terminated(name);
  // Zeroed, and only an exact 4-byte answer counts: a shorter REG_DWORD must
  // not hand back bytes the registry never wrote.
  uint8_t data[4] = {0, 0, 0, 0};
  uint32_t size = sizeof(data);
  uint32_t type = 0;
  const uint32_t error = win::RegQueryValueExW(opened.get(), value_name.c_str(), nullptr, &type, data, &size);
  opened.Close();
  // ERROR_MORE_DATA means that the value is longer than 4 bytes and so cannot be a DWORD; it is
  // answered like a missing one.
  if (error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_MORE_DATA) return std::nullopt;
  if (error != win::ERROR_SUCCESS) {
    Raise(kGetDwordLine, ValueMessage(u"Cannot get registry value ", name, u" from key ", key), error);
  }
  if (type != win::REG_DWORD || size != sizeof(data)) return std::nullopt;
  // Puts the bytes together lowest first, whatever the machine's byte order: 10 01 00 00 gives
  // 0x110, which is 272.
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

void RegistryKey::SetStringValue(const RegistryKeyPath& key, std::u16string_view name, std::u16string_view text,
                                 uint32_t type) {
  // Makes sure that the key exists, so a value can be set below a path that was not there before.
  // The key stays even if a later step fails.
  CreateKey(key);
  // Does not return, because Raise throws; the code after a fail() call runs only when its
  // condition was false.
  auto fail = [&](uint32_t error) {
    Raise(kSetValueLine, ValueMessage(u"Cannot set string registry value ", name, u" in key ", key), error);
  };
  // The text and its NUL as UTF-16 little-endian bytes; the registry counts
  // sizes in 32 bits.
  if (text.size() >= (UINT32_MAX / 2)) fail(win::ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> data;
  // The limit above keeps this sum within 32 bits: the longest text allowed, 2147483646 units,
  // needs 4294967294 bytes.
  data.reserve(2 * (text.size() + 1));
  for (char16_t c : text) {
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  // These two zero bytes are the terminating NUL and count towards the stored size, so an empty
  // text is written as 2 bytes.
  data.push_back(0);
  data.push_back(0);

  ScopedKey opened = Open(key, win::KEY_WRITE);
  if (!opened) fail(win::ERROR_FILE_NOT_FOUND);  // deleted again since CreateKey
  const zyn::wstring_t value_name = Terminated(name);
  const uint32_t error =
      win::RegSetValueExW(opened.get(), value_name.c_str(), 0, type, data.data(), static_cast<uint32_t>(data.size()));
  if (error != win::ERROR_SUCCESS) fail(error);
}

void RegistryKey::DeleteKey(const RegistryKeyPath& key) {
  CheckNotRoot(key);
  const win::RegDeleteKeyExWFunction delete_key_ex = FindDeleteKeyEx();
  // The function found at run time takes the view as an argument; RegDeleteKeyW, used when there
  // is none, has no such parameter. Either way the key must have no sub-keys, and a key that does
  // not exist raises here.
  const uint32_t error = delete_key_ex != nullptr ? delete_key_ex(key.root, key.path.c_str(),
                                                                  key.view == kView32 ? win::KEY_WOW64_32KEY : 0, 0)
                                                  : win::RegDeleteKeyW(key.root, key.path.c_str());
  if (error != win::ERROR_SUCCESS) Raise(kDeleteLine, KeyMessage(u"Cannot delete registry key ", key), error);
}

win::RegDeleteKeyExWFunction RegistryKey::FindDeleteKeyEx() {
  // The lock covers the flag and the pointer together, so callers on several threads make one
  // lookup between them. The separate flag also remembers a null result, so an absent function is
  // not searched for again.
  std::lock_guard<std::mutex> lock(m_mu);
  if (!lookedUp_) {
    deleteKeyEx_ = win::FindRegDeleteKeyExW();
    lookedUp_ = true;
  }
  return deleteKeyEx_;
}

zyn::wstring_t RegistryKey::DescribeKey(const RegistryKeyPath& key) {
  // A path "Software\App" under HKEY_LOCAL_MACHINE in the 32-bit view gives "{ HKLM\Software\App,
  // 32bit }". Any root other than the two named ones appears as its handle value in hexadecimal.
  zyn::wstring_t text(u"{ ");
  if (key.root == win::HKEY_LOCAL_MACHINE) {
    Append(text, u"HKLM");
  } else if (key.root == win::HKEY_CURRENT_USER) {
    Append(text, u"HKCU");
  } else {
    AppendHex(text, reinterpret_cast<uintptr_t>(key.root));
  }
  text.push_back(u'\\');
  Append(text, key.path.view());
  Append(text, u", ");
  switch (key.view) {
    case kViewCurrentProcess:
      Append(text, u"current process bitness");
      break;
    case kView32:
      Append(text, u"32bit");
      break;
    case kView64:
      Append(text, u"64bit");
      break;
    default:
      Append(text, u"unknown bitness");
      break;
  }
  Append(text, u" }");
  return text;
}

zyn::wstring_t RegistryKey::AccessText(uint32_t access) {
  // Only exact masks get a name; a mask with any further bit set falls through to the hexadecimal
  // form.
  switch (access) {
    case win::KEY_READ:
      return zyn::wstring_t(u"READ");
    case win::KEY_WRITE:
      return zyn::wstring_t(u"WRITE");
    case win::KEY_QUERY_VALUE:
      return zyn::wstring_t(u"QUERY_VALUE");
    default: {
      zyn::wstring_t text;
      AppendHex(text, access);
      return text;
    }
  }
}

}  // namespace plugins
