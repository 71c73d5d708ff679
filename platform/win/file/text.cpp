/*
 * Converts a Windows-style UTF-16 path into a UTF-8 path with forward slashes, in one pass over
 * the characters left after a long-path prefix is removed. ToNativePath writes its output only on
 * success; a failure sets the last error and leaves the output untouched.
 */
#include "platform/win/file/text.h"

#include <optional>

#include "platform/win/core/error.h"

namespace win {
namespace {

bool IsForbiddenInName(char16_t c) { return (c >= 1 && c < 32) || c == u'<' || c == u'>' || c == u'"' || c == u'|'; }

}  // namespace

bool ToNativePath(std::u16string_view path, std::string* out, bool allowWildcards) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::u16string_view rest = path;
  std::u16string prefix;
  auto starts = [&](std::u16string_view p) {
    if (rest.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      const char16_t a = rest[i] == u'/' ? u'\\' : rest[i];
      if (a != p[i]) return false;
    }
    return true;
  };
  // The longer prefix is tested first because the shorter one matches it too; \\?\UNC\srv\a
  // becomes //srv/a. Stripping comes before the character check, which would refuse the prefix's
  // '?' when wildcards are not allowed.
  if (starts(u"\\\\?\\UNC\\")) {
    rest.remove_prefix(8);
    prefix = u"//";
  } else if (starts(u"\\\\?\\")) {
    rest.remove_prefix(4);
  }
  std::u16string joined = prefix;
  joined.reserve(prefix.size() + rest.size());
  for (char16_t c : rest) {
    if (c == 0 || IsForbiddenInName(c) || (!allowWildcards && (c == u'?' || c == u'*'))) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    joined.push_back(c == u'\\' ? u'/' : c);
  }
  // Reached when the path was nothing but the prefix \\?\.
  if (joined.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  std::optional<std::string> utf8 = Utf16ToUtf8(joined);
  if (!utf8) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  *out = std::move(*utf8);
  return true;
}

}  // namespace win
