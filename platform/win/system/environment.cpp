/*
 * Reads, sets and expands environment variables under UTF-16 names that ignore ASCII case, on top
 * of the C library's case-sensitive environ. Reading and expanding go through Lookup, which
 * chooses among the entries MatchingEntries collects; setting writes one entry and then removes
 * the other spellings. Each call holds EnvironmentLock for its whole scan or change, because
 * setenv and unsetenv may move what environ points to. Exceptions end as a last error with a zero
 * or false result.
 */
#include "platform/win/system/environment.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/core/utf8.h"
#include "platform/win/system/internal/env_lock.h"

extern char** environ;

namespace win {
namespace detail {

// Built on first use, so it also works when called from another file's static initialiser.
std::mutex& EnvironmentLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace detail

namespace {

// Folds a to z only: "Path" equals "PATH", but names that differ in the case of an accented letter
// stay distinct.
char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

// One environ entry split at its first '='.
struct Entry {
  // A copy of the original bytes, so it stays valid while unsetenv rearranges environ, and names
  // the entry even where the lossy decoding in `name` would not convert back.
  std::string raw_name;
  std::u16string name;
  // Points into environ itself; use it only under the same hold of the lock and before any change.
  std::string_view raw_value;
};

// The entries whose names match `name` without regard to case, in environ
// order. The caller holds the environment lock.
std::vector<Entry> MatchingEntries(std::u16string_view name) {
  std::vector<Entry> found;
  if (environ == nullptr) return found;
  for (char** p = environ; *p != nullptr; ++p) {
    const std::string_view entry(*p);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::u16string entry_name = Utf8ToUtf16Lossy(entry.substr(0, eq));
    if (!SameName(entry_name, name)) continue;
    found.push_back(Entry{std::string(entry.substr(0, eq)), std::move(entry_name), entry.substr(eq + 1)});
  }
  return found;
}

// The value of `name`: the exactly spelt entry, else the first that matches
// without regard to case. The caller holds the environment lock.
std::optional<std::u16string> Lookup(std::u16string_view name) {
  // Such a name can match no entry, as entries are split at their first '='. Expand relies on this
  // to leave "%%" as it is.
  if (name.empty() || name.find(u'=') != std::u16string_view::npos) return std::nullopt;
  const std::vector<Entry> found = MatchingEntries(name);
  if (found.empty()) return std::nullopt;
  // With "Path=a" before "PATH=b", asking for "PATH" gives b and asking for "path" gives a.
  for (const Entry& e : found) {
    if (e.name == name) return Utf8ToUtf16Lossy(e.raw_value);
  }
  return Utf8ToUtf16Lossy(found.front().raw_value);
}

// Replaces each %NAME% in one pass; inserted values are not scanned again. With A unset and B set
// to x, "%A%B%" first keeps "%A", then reads "%B%" from the second '%', giving "%Ax". The caller
// holds the environment lock.
std::u16string Expand(std::u16string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find(u'%', i);
    if (open == std::u16string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    const size_t close = text.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    const std::optional<std::u16string> value = Lookup(text.substr(open + 1, close - open - 1));
    if (value) {
      out.append(*value);
      i = close + 1;
    } else {
      // Keep "%NAME"; the closing '%' may start the next reference.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  return out;
}

}  // namespace

uint32_t GetEnvironmentVariableW(const char16_t* name, char16_t* buffer, uint32_t size) noexcept {
  if (name == nullptr || (buffer == nullptr && size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::optional<std::u16string> value;
    {
      std::lock_guard<std::mutex> lock(detail::EnvironmentLock());
      value = Lookup(name);
    }
    if (!value) {
      SetLastError(ERROR_ENVVAR_NOT_FOUND);
      return 0;
    }
    // Keeps length + 1 below within 32 bits.
    if (value->size() >= 0xFFFFFFFFu) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    const uint32_t length = static_cast<uint32_t>(value->size());
    // The two results count differently: for "abc", room 3 returns 4, the room needed with the
    // NUL, while room 4 stores it and returns 3.
    if (buffer == nullptr || size <= length) return length + 1;
    value->copy(buffer, length);
    buffer[length] = u'\0';
    // An empty value also returns 0, so the cleared last error is what tells it from a missing
    // variable.
    if (length == 0) SetLastError(ERROR_SUCCESS);
    return length;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

bool SetEnvironmentVariableW(const char16_t* name, const char16_t* value) noexcept {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  try {
    const std::u16string_view name_view(name);
    if (name_view.empty() || name_view.find(u'=') != std::u16string_view::npos) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    // Both conversions come before the lock and any change, so text that cannot be converted
    // leaves the environment untouched.
    const std::optional<std::string> raw_name = Utf16ToUtf8(name_view);
    std::optional<std::string> raw_value;
    if (value != nullptr) raw_value = Utf16ToUtf8(value);
    if (!raw_name || (value != nullptr && !raw_value)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return false;
    }
    std::lock_guard<std::mutex> lock(detail::EnvironmentLock());
    // Set first, so that a failure leaves the old entries in place.
    if (raw_value && ::setenv(raw_name->c_str(), raw_value->c_str(), 1) != 0) {
      SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ErrnoToWin32Error(errno));
      return false;
    }
    // Removes the other spellings, so setting "PATH" drops an old "Path". With a null `value`
    // every match goes, and finding none still counts as success. The loop walks a collected list
    // because unsetenv shifts environ.
    for (const Entry& e : MatchingEntries(name_view)) {
      if (raw_value && e.raw_name == *raw_name) continue;
      ::unsetenv(e.raw_name.c_str());
    }
    return true;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

uint32_t ExpandEnvironmentStringsW(const char16_t* source, char16_t* destination, uint32_t size) noexcept {
  if (source == nullptr || (destination == nullptr && size > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    std::u16string result;
    {
      std::lock_guard<std::mutex> lock(detail::EnvironmentLock());
      result = Expand(source);
    }
    if (result.size() >= 0xFFFFFFFFu) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    // Unlike GetEnvironmentVariableW, the count includes the NUL on success too, so a caller
    // detects a short buffer by a result above `size`.
    const uint32_t needed = static_cast<uint32_t>(result.size()) + 1;
    if (destination == nullptr || size < needed) return needed;
    result.copy(destination, result.size());
    destination[result.size()] = u'\0';
    return needed;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

}  // namespace win
