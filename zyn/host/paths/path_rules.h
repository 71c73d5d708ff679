// zyn/host/paths/path_rules.h
//
// The host's rules for Windows-style paths, where "\\" and "/" both separate
// folders: where a path's file name starts (`zyn::host::FindFileNamePosition`),
// a path's folder (`zyn::host::FolderOfPath`) and the one path-joining rule
// (`zyn::host::AppendPathPart`) that the trace-file prefix, the dump writer
// agent's path and the add-in's folders are built by. A path built here is
// turned into the native path once, where the system is called
// (win::ToNativePath).
//
//   zyn::wstring_t agent = folder;                           // "D:\Program Files\Product"
//   zyn::host::AppendPathPart(agent, u"crash_scribe_host.exe");  // "D:\Program Files\Product\crash_scribe_host.exe"
//
// Pure functions; any thread.
#pragma once

#include <string_view>

#include "zyn/base/string.h"

namespace zyn::host {

// zyn::host::FindFileNamePosition()
//
// Where the file name of the path [first, last) starts: right after the last
// "\" or "/"; without one, after a drive ("D:addin.dll" -> first + 2), else
// `first`.
const char16_t* FindFileNamePosition(const char16_t* first, const char16_t* last) noexcept;

// zyn::host::FolderOfPath()
//
// The folder part of `path`: cut where its file name starts
// (FindFileNamePosition), the separator left at the end dropped unless it
// follows a drive colon (D:\ keeps it) or is all that is left ("/").
// Throws std::bad_alloc.
wstring_t FolderOfPath(std::u16string_view path);

// zyn::host::AppendPathPart()
//
// Appends `part` to `folder`, with a "\" between them unless `folder` is
// empty or already ends in "\" or "/". Throws std::bad_alloc.
void AppendPathPart(wstring_t& folder, std::u16string_view part);

}  // namespace zyn::host
