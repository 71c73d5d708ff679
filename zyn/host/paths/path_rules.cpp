// zyn/host/paths/path_rules.cpp
#include "zyn/host/paths/path_rules.h"

namespace zyn::host {
namespace {

// Splits Windows-style paths and joins them again, working on the text alone without asking the
// file system. FolderOfPath relies on FindFileNamePosition for the cut, while AppendPathPart edits
// its argument in place.
bool IsSeparator(char16_t c) noexcept { return c == u'\\' || c == u'/'; }

}  // namespace

const char16_t* FindFileNamePosition(const char16_t* first, const char16_t* last) noexcept {
  for (const char16_t* p = last; p != first; --p) {
    if (IsSeparator(p[-1])) return p;
  }
  // Reached only without a separator, so "D:addin.dll" splits after the colon.
  if (last - first >= 2 && first[1] == u':') return first + 2;
  return first;
}

wstring_t FolderOfPath(std::u16string_view path) {
  const char16_t* first = path.data();
  const char16_t* last = first + path.size();
  const char16_t* name = FindFileNamePosition(first, last);
  size_t length = static_cast<size_t>(name - first);
  if (length > 0 && IsSeparator(first[length - 1])) {
    const bool afterDrive = length >= 2 && first[length - 2] == u':';
    // "/a.dll" leaves a length of 1, and dropping that separator would turn the root into an
    // empty, relative folder.
    const bool root = length == 1;
    if (!afterDrive && !root) --length;
  }
  return wstring_t(first, length);
}

void AppendPathPart(wstring_t& folder, std::u16string_view part) {
  if (!folder.empty() && !IsSeparator(folder[folder.size() - 1])) folder.push_back(u'\\');
  folder.append(part.data(), part.size());
}

}  // namespace zyn::host
