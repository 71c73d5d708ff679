// platform/registrar/registrar.cpp
#include "platform/registrar/registrar.h"

#include <charconv>
#include <optional>

namespace registrar {
namespace {

using win::HKEY;

// Subkeys are created, listed and deleted through the opened handles, so they need both rights.
constexpr uint32_t kAccess = win::KEY_READ | win::KEY_WRITE;

// `isDword` decides which of `text` and `dword` counts; the other keeps its default.
struct Value {
  std::u16string name;
  bool isDword = false;
  std::u16string text;
  uint32_t dword = 0;
};

// NoRemove keeps the key itself when unregistering, though its listed children and values still
// go. ForceRemove deletes the whole tree before registering and again when unregistering. Delete
// removes the tree when registering and does nothing when unregistering.
enum class Flag : uint8_t { kNone, kNoRemove, kForceRemove, kDelete };

// A parsed key with its subtree. The default value is kept apart from `values` because registering
// writes it, while unregistering removes only the named values one by one.
struct Key {
  std::u16string name;
  Flag flag = Flag::kNone;
  std::optional<Value> defaultValue;
  std::vector<Value> values;
  std::vector<Key> children;
};

// `hkey` is one of the predefined roots, so nobody closes it.
struct Root {
  HKEY hkey;
  std::vector<Key> children;
};

// Thrown anywhere in the parser and caught in UpdateRegistryFromScript, which hands `what` to the
// caller.
struct ParseError {
  std::string what;
};

// `quoted` tells a name written in quotes from a keyword: 'val' in quotes is a key name, bare val
// starts a value. A default token means the end of the script.
struct Token {
  enum Kind : uint8_t { kEnd, kOpen, kClose, kEquals, kWord } kind = kEnd;
  std::u16string text;
  bool quoted = false;
};

// Every code unit outside ASCII becomes '?'. That is enough for error messages, and in Number it
// makes such a character fail the conversion.
std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Widens char by char without decoding, so it is meant for ASCII text such as GUIDs and hex
// digits.
std::u16string Widen(std::string_view text) { return std::u16string(text.begin(), text.end()); }

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// A recursive descent parser that only builds a tree and touches no registry. It keeps a view of
// the script and a reference to the replacements, so both must outlive it.
class Parser {
 public:
  Parser(std::u16string_view script, const Replacements& replacements)
      : m_script(script), m_replacements(replacements) {}

  std::vector<Root> Script() {
    std::vector<Root> roots;
    for (Token t = Next(); t.kind != Token::kEnd; t = Next()) {
      if (t.kind != Token::kWord || t.quoted) throw ParseError{"a root key was expected"};
      Root root{RootOf(t.text), {}};
      Expect(Token::kOpen, "'{' after a root key");
      // Values are refused directly under a root, which is why no list is passed for them here.
      root.children = Body(false);
      roots.push_back(std::move(root));
    }
    return roots;
  }

 private:
  static HKEY RootOf(const std::u16string& name) {
    if (name == u"HKCR" || name == u"HKEY_CLASSES_ROOT") return win::HKEY_CLASSES_ROOT;
    if (name == u"HKCU" || name == u"HKEY_CURRENT_USER") return win::HKEY_CURRENT_USER;
    if (name == u"HKLM" || name == u"HKEY_LOCAL_MACHINE") return win::HKEY_LOCAL_MACHINE;
    throw ParseError{"unknown root key " + Narrow(name)};
  }

  // The keys and values up to the closing brace (already past the opening one).
  std::vector<Key> Body(bool valuesAllowed, std::vector<Value>* values = nullptr) {
    // Each nested block recurses into this function and returns at its own closing brace. The end
    // of the script is not a word, so a missing brace is reported as a missing key name.
    std::vector<Key> keys;
    for (;;) {
      Token t = Next();
      if (t.kind == Token::kClose) return keys;
      if (t.kind != Token::kWord) throw ParseError{"a key name was expected"};
      if (!t.quoted && t.text == u"val") {
        if (!valuesAllowed) throw ParseError{"a value outside a key"};
        Token name = Next();
        if (name.kind != Token::kWord) throw ParseError{"a value name was expected"};
        Expect(Token::kEquals, "'=' after a value name");
        Value v = TypedValue();
        v.name = std::move(name.text);
        values->push_back(std::move(v));
        continue;
      }
      Key key;
      // The word after a modifier is taken as the key's name whatever it says, so a key called
      // Delete can be written in quotes or after a modifier.
      if (!t.quoted && (t.text == u"NoRemove" || t.text == u"ForceRemove" || t.text == u"Delete")) {
        key.flag = t.text == u"NoRemove"      ? Flag::kNoRemove
                   : t.text == u"ForceRemove" ? Flag::kForceRemove
                                              : Flag::kDelete;
        t = Next();
        if (t.kind != Token::kWord) throw ParseError{"a key name was expected"};
      }
      if (t.text.empty()) throw ParseError{"an empty key name"};
      key.name = std::move(t.text);
      // What follows a name is optional: a default value, a block, both in that order, or neither.
      // Peeking leaves a token that belongs to the next key or to the closing brace unread.
      Token after = Peek();
      if (after.kind == Token::kEquals) {
        Next();
        key.defaultValue = TypedValue();
        after = Peek();
      }
      if (after.kind == Token::kOpen) {
        Next();
        key.children = Body(true, &key.values);
      }
      keys.push_back(std::move(key));
    }
  }

  // Reads the type and the data after '='. The type must be bare, while the data may be quoted or
  // not: s 'some text' or d 0x10.
  Value TypedValue() {
    Token type = Next();
    if (type.kind != Token::kWord || type.quoted) throw ParseError{"a value type was expected"};
    Token data = Next();
    if (data.kind != Token::kWord) throw ParseError{"a value was expected"};
    Value v;
    if (type.text == u"s") {
      v.text = std::move(data.text);
    } else if (type.text == u"d") {
      v.isDword = true;
      v.dword = Number(data.text);
    } else {
      throw ParseError{"unknown value type " + Narrow(type.text)};
    }
    return v;
  }

  // Decimal, or hexadecimal after 0x: "0x1F" skips two characters and gives 31. A lone "0x" is
  // read as decimal, stops at the x and is refused.
  static uint32_t Number(const std::u16string& text) {
    std::string n = Narrow(text);
    int base = 10;
    const char* first = n.data();
    if (n.size() > 2 && n[0] == '0' && (n[1] == 'x' || n[1] == 'X')) {
      base = 16;
      first += 2;
    }
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(first, n.data() + n.size(), value, base);
    // The whole text must be used up. "12a" stops early, "4294967296" is out of range, and "-1" or
    // an empty text has no digits to convert; all of them are errors.
    if (ec != std::errc() || end != n.data() + n.size() || first == n.data() + n.size()) {
      throw ParseError{"not a 32-bit number: " + n};
    }
    return value;
  }

  void Expect(Token::Kind kind, const char* what) {
    if (Next().kind != kind) throw ParseError{std::string("expected ") + what};
  }

  // Reads a token and rewinds, so the following Next reads the same one again. It throws on a
  // malformed token just as Next does.
  Token Peek() {
    const size_t at = m_at;
    Token t = Next();
    m_at = at;
    return t;
  }

  Token Next() {
    while (m_at < m_script.size() && IsSpace(m_script[m_at])) ++m_at;
    Token t;
    // At the end of the script each further call gives kEnd again.
    if (m_at == m_script.size()) return t;
    const char16_t c = m_script[m_at];
    t.kind = Token::kWord;
    std::u16string raw;
    if (c == u'\'') {
      t.quoted = true;
      ++m_at;
      for (;;) {
        if (m_at == m_script.size()) throw ParseError{"a text without its closing quote"};
        if (m_script[m_at] == u'\'') {
          // A doubled quote inside a quoted text stands for one quote: 'it''s' gives it's.
          if (m_at + 1 < m_script.size() && m_script[m_at + 1] == u'\'') {
            raw.push_back(u'\'');
            m_at += 2;
            continue;
          }
          ++m_at;
          break;
        }
        raw.push_back(m_script[m_at++]);
      }
    } else {
      // A bare word runs to the next blank, so "{GUID}" is a name and a
      // lone "{", "}" or "=" is punctuation.
      while (m_at < m_script.size() && !IsSpace(m_script[m_at]) && m_script[m_at] != u'\'') {
        raw.push_back(m_script[m_at++]);
      }
      // Punctuation is recognised before replacements are expanded and only outside quotes, so a
      // replacement whose text is "{" stays a word.
      if (raw == u"{" || raw == u"}" || raw == u"=") {
        t.kind = raw == u"{" ? Token::kOpen : raw == u"}" ? Token::kClose : Token::kEquals;
        return t;
      }
    }
    t.text = Expand(raw);
    return t;
  }

  // %NAME% replaced, %% a single %. The replacement's text is taken as it
  // is: it is never read as script.
  std::u16string Expand(const std::u16string& raw) const {
    std::u16string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != u'%') {
        out.push_back(raw[i]);
        continue;
      }
      const size_t close = raw.find(u'%', i + 1);
      if (close == std::u16string::npos) throw ParseError{"a % without its closing %"};
      const std::u16string name = raw.substr(i + 1, close - i - 1);
      // Nothing between two % signs is the escape: in "a%%b" the close is found right after the
      // first sign, one % is written, and the result is "a%b".
      if (name.empty()) {
        out.push_back(u'%');
      } else {
        bool found = false;
        // The first entry with a matching name wins; the comparison is case-sensitive.
        for (const auto& [n, v] : m_replacements) {
          if (n == name) {
            out += v;
            found = true;
            break;
          }
        }
        if (!found) throw ParseError{"unknown replacement %" + Narrow(name) + "%"};
      }
      // Continues after the closing %, which must not be taken for the start of another name.
      i = close;
    }
    return out;
  }

  std::u16string_view m_script;
  const Replacements& m_replacements;
  size_t m_at = 0;
};

uint32_t WriteValue(HKEY key, const char16_t* name, const Value& v) {
  if (v.isDword) {
    // REG_DWORD data is stored low byte first whatever the host's byte order: 0x12345678 becomes
    // 78 56 34 12.
    const uint8_t bytes[4] = {static_cast<uint8_t>(v.dword), static_cast<uint8_t>(v.dword >> 8),
                              static_cast<uint8_t>(v.dword >> 16), static_cast<uint8_t>(v.dword >> 24)};
    return win::RegSetValueExW(key, name, 0, win::REG_DWORD, bytes, 4);
  }
  // The size is in bytes and includes the terminating null, as REG_SZ expects: "ab" takes 6 bytes.
  return win::RegSetValueExW(key, name, 0, win::REG_SZ, reinterpret_cast<const uint8_t*>(v.text.c_str()),
                             static_cast<uint32_t>((v.text.size() + 1) * sizeof(char16_t)));
}

// Deletes the key with everything below it. A missing key counts as success, so registering for
// the first time and unregistering twice both work.
uint32_t DeleteIfThere(HKEY parent, const std::u16string& name) {
  const uint32_t e = DeleteKeyTree(parent, name.c_str());
  return e == win::ERROR_FILE_NOT_FOUND ? win::ERROR_SUCCESS : e;
}

// Writes a key before its children, since they are created below its open handle. It stops at the
// first error and does not undo what was already written.
uint32_t RegisterKey(HKEY parent, const Key& k) {
  if (k.flag == Flag::kDelete) return DeleteIfThere(parent, k.name);
  if (k.flag == Flag::kForceRemove) {
    if (uint32_t e = DeleteIfThere(parent, k.name)) return e;
  }
  HKEY key = nullptr;
  // Opens the key when it already exists, so values that the script does not name survive unless
  // ForceRemove cleared them.
  uint32_t e = win::RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, win::REG_OPTION_NON_VOLATILE, kAccess, nullptr,
                                    &key, nullptr);
  if (e != win::ERROR_SUCCESS) return e;
  if (k.defaultValue) e = WriteValue(key, u"", *k.defaultValue);
  for (size_t i = 0; e == win::ERROR_SUCCESS && i < k.values.size(); ++i) {
    e = WriteValue(key, k.values[i].name.c_str(), k.values[i]);
  }
  for (size_t i = 0; e == win::ERROR_SUCCESS && i < k.children.size(); ++i) e = RegisterKey(key, k.children[i]);
  win::RegCloseKey(key);
  return e;
}

// Works from the bottom up: children, then the named values, then the key itself if no subkey is
// left. A subkey the script does not list therefore keeps its parents alive.
uint32_t UnregisterKey(HKEY parent, const Key& k) {
  if (k.flag == Flag::kDelete) return win::ERROR_SUCCESS;
  if (k.flag == Flag::kForceRemove) return DeleteIfThere(parent, k.name);
  HKEY key = nullptr;
  uint32_t e = win::RegOpenKeyExW(parent, k.name.c_str(), 0, kAccess, &key);
  if (e == win::ERROR_FILE_NOT_FOUND) return win::ERROR_SUCCESS;
  if (e != win::ERROR_SUCCESS) return e;
  for (size_t i = 0; e == win::ERROR_SUCCESS && i < k.children.size(); ++i) e = UnregisterKey(key, k.children[i]);
  for (size_t i = 0; e == win::ERROR_SUCCESS && i < k.values.size(); ++i) {
    // A value that is already gone is no error; any other failure ends the loop.
    const uint32_t d = win::RegDeleteValueW(key, k.values[i].name.c_str());
    if (d != win::ERROR_FILE_NOT_FOUND) e = d;
  }
  // Counted after the children were handled, so only subkeys that remain are seen. Values are not
  // counted: unlisted ones go with the key.
  uint32_t subKeys = 0;
  if (e == win::ERROR_SUCCESS) {
    e = win::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  }
  // The handle is closed on the failure paths too, and before the key is deleted through its
  // parent.
  win::RegCloseKey(key);
  if (e != win::ERROR_SUCCESS || k.flag == Flag::kNoRemove || subKeys != 0) return e;
  return win::RegDeleteKeyW(parent, k.name.c_str());
}

std::u16string GuidText(const com::GUID& guid) { return Widen(com::GuidToString(guid)); }

// Lowercase hex without prefix or padding: 10 gives "a" and 1033 gives "409". A 32-bit value needs
// at most 8 digits, so the buffer cannot be too small and the error code is ignored.
std::u16string Hex(uint32_t value) {
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  (void)ec;
  return Widen(std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

// The classes root of the machine or of the user.
uint32_t OpenClassesRoot(bool perUser, HKEY* root) {
  if (!perUser) {
    *root = win::HKEY_CLASSES_ROOT;
    return win::ERROR_SUCCESS;
  }
  // This handle is a real one that the caller must close, unlike the predefined root above. The
  // key is created if the user has none yet.
  return win::RegCreateKeyExW(win::HKEY_CURRENT_USER, u"Software\\Classes", 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                              kAccess, nullptr, root, nullptr);
}

// One key of a record: `path` below `root` with its default value and named
// string values.
uint32_t WriteRecord(HKEY root, const std::u16string& path, const std::u16string* defaultText,
                     std::initializer_list<std::pair<const char16_t*, std::u16string>> values = {}) {
  // Built as a key without a flag, so existing content under the path stays. The path may hold
  // several levels, because creating a key also creates the missing ones above it.
  Key k;
  k.name = path;
  if (defaultText != nullptr) k.defaultValue = Value{u"", false, *defaultText, 0};
  for (const auto& [name, text] : values) k.values.push_back(Value{name, false, text, 0});
  return RegisterKey(root, k);
}

}  // namespace

// RegDeleteKeyW refuses a key that still has subkeys, so the tree is emptied depth first and the
// key itself goes last. After a failure, the subkeys deleted so far stay deleted.
uint32_t DeleteKeyTree(HKEY key, const char16_t* subKey) noexcept {
  try {
    HKEY opened = nullptr;
    uint32_t e = win::RegOpenKeyExW(key, subKey, 0, kAccess, &opened);
    if (e != win::ERROR_SUCCESS) return e;
    for (;;) {
      char16_t name[256];
      // The call overwrites this with the length of the name, so it is set to the full buffer size
      // again in each round.
      uint32_t chars = 256;
      // Always asks for index 0, because deleting a subkey moves the next one into its place.
      // Counting upwards would skip keys.
      e = win::RegEnumKeyExW(opened, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (e == win::ERROR_NO_MORE_ITEMS) {
        e = win::ERROR_SUCCESS;
        break;
      }
      if (e == win::ERROR_SUCCESS) e = DeleteKeyTree(opened, name);
      if (e != win::ERROR_SUCCESS) break;
    }
    win::RegCloseKey(opened);
    return e != win::ERROR_SUCCESS ? e : win::RegDeleteKeyW(key, subKey);
  } catch (...) {
    return win::ERROR_NOT_ENOUGH_MEMORY;
  }
}

// The whole script is parsed before the first registry call, so a syntax error changes nothing. A
// registry error stops the work midway and keeps earlier changes. `error` is written only for
// parse errors; registry failures are told by the result alone.
com::HRESULT UpdateRegistryFromScript(std::u16string_view script, const Replacements& replacements, bool doRegister,
                                      std::string* error) {
  try {
    std::vector<Root> roots;
    try {
      roots = Parser(script, replacements).Script();
    } catch (const ParseError& e) {
      if (error != nullptr) *error = e.what;
      return com::DISP_E_EXCEPTION;
    }
    for (const Root& root : roots) {
      for (const Key& key : root.children) {
        const uint32_t e = doRegister ? RegisterKey(root.hkey, key) : UnregisterKey(root.hkey, key);
        if (e != win::ERROR_SUCCESS) return com::HresultFromWin32(e);
      }
    }
    return com::S_OK;
  } catch (...) {
    return com::E_OUTOFMEMORY;
  }
}

com::HRESULT RegisterTypeLib(const TypeLibRecord& lib, std::u16string_view path, std::u16string_view helpDir,
                             bool perUser) {
  try {
    HKEY root = nullptr;
    uint32_t e = OpenClassesRoot(perUser, &root);
    if (e != win::ERROR_SUCCESS) return com::HresultFromWin32(e);
    const std::u16string libid = GuidText(lib.libid);
    // Both parts are hexadecimal, as type library keys require: version 1.10 is stored as "1.a".
    const std::u16string version = Hex(lib.major) + u"." + Hex(lib.minor);
    const std::u16string versionKey = u"TypeLib\\" + libid + u"\\" + version;
    const std::u16string name(lib.name), flags(u"0"), dir(helpDir), file(path);
    e = WriteRecord(root, versionKey, &name);
    if (e == win::ERROR_SUCCESS) e = WriteRecord(root, versionKey + u"\\FLAGS", &flags);
    if (e == win::ERROR_SUCCESS) e = WriteRecord(root, versionKey + u"\\HELPDIR", &dir);
    // The file's path sits below the locale, also in hex, and the platform name.
    if (e == win::ERROR_SUCCESS) e = WriteRecord(root, versionKey + u"\\" + Hex(lib.lcid) + u"\\win64", &file);
    // The standard marshaller for automation interfaces, which works from the type library and so
    // needs the TypeLib subkey written below.
    const std::u16string marshaller = GuidText(CLSID_PSOAInterface);
    for (size_t i = 0; e == win::ERROR_SUCCESS && i < lib.interfaces.size(); ++i) {
      const std::u16string key = u"Interface\\" + GuidText(lib.interfaces[i].iid);
      const std::u16string itfName(lib.interfaces[i].name);
      e = WriteRecord(root, key, &itfName);
      if (e == win::ERROR_SUCCESS) e = WriteRecord(root, key + u"\\ProxyStubClsid", &marshaller);
      if (e == win::ERROR_SUCCESS) e = WriteRecord(root, key + u"\\ProxyStubClsid32", &marshaller);
      if (e == win::ERROR_SUCCESS) e = WriteRecord(root, key + u"\\TypeLib", &libid, {{u"Version", version}});
    }
    // Reached after success and failure alike; only the per-user root was really opened.
    if (root != win::HKEY_CLASSES_ROOT) win::RegCloseKey(root);
    return com::HresultFromWin32(e);
  } catch (...) {
    return com::E_OUTOFMEMORY;
  }
}

// Must be given the same version and `perUser` as the registration, since both choose the keys
// that are removed.
com::HRESULT UnRegisterTypeLib(const TypeLibRecord& lib, bool perUser) {
  try {
    HKEY root = nullptr;
    uint32_t e = OpenClassesRoot(perUser, &root);
    if (e != win::ERROR_SUCCESS) return com::HresultFromWin32(e);
    const std::u16string libid = GuidText(lib.libid);
    const std::u16string libKey = u"TypeLib\\" + libid;
    const std::u16string version = Hex(lib.major) + u"." + Hex(lib.minor);
    e = DeleteIfThere(root, libKey + u"\\" + version);
    if (e == win::ERROR_SUCCESS) {
      // The library's key goes with its last version.
      Key k;
      k.name = libKey;
      // Without a flag or listed children, this removes the key only when no other version is left
      // below it.
      e = UnregisterKey(root, k);
    }
    for (size_t i = 0; e == win::ERROR_SUCCESS && i < lib.interfaces.size(); ++i) {
      const std::u16string key = u"Interface\\" + GuidText(lib.interfaces[i].iid);
      // Only an interface this library registered.
      HKEY typeLib = nullptr;
      // An interface without a readable TypeLib key is skipped, not reported as an error.
      if (win::RegOpenKeyExW(root, (key + u"\\TypeLib").c_str(), 0, win::KEY_READ, &typeLib) != win::ERROR_SUCCESS) {
        continue;
      }
      char16_t text[64] = {};
      // One character less than the buffer, which starts zeroed, so the text read back is always
      // terminated.
      uint32_t bytes = sizeof text - sizeof(char16_t);
      const uint32_t q =
          win::RegQueryValueExW(typeLib, u"", nullptr, nullptr, reinterpret_cast<uint8_t*>(text), &bytes);
      win::RegCloseKey(typeLib);
      // An interface that another library has since registered under its own id stays in place.
      if (q == win::ERROR_SUCCESS && std::u16string_view(text) == libid) e = DeleteIfThere(root, key);
    }
    if (root != win::HKEY_CLASSES_ROOT) win::RegCloseKey(root);
    return com::HresultFromWin32(e);
  } catch (...) {
    return com::E_OUTOFMEMORY;
  }
}

}  // namespace registrar
