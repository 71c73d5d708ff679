// zyn/trace_files/internal/trace_file_io.h
//
// File and folder helpers of the trace file channels: `zyn::MakeAbsoluteFolderPath`
// (one canonical absolute form of a trace folder), `zyn::CreateFolderTree` (a
// folder with its missing parents), `zyn::JoinTracePath`, `zyn::SetTraceFileLength`
// and `zyn::OpenFileForTrace` (CreateFileW with access and sharing from flag bits).
//
//   zyn::wstring_t folder = zyn::MakeAbsoluteFolderPath(u"logs/../trace");  // "<cwd>/trace"
//   if (ZYN_FAILED(r = zyn::CreateFolderTree(folder.view()))) return r;
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/win/file/file.h"
#include "platform/win/file/security.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"

namespace zyn {

// Flag bits of zyn::OpenFileForTrace.
inline constexpr uint32_t kTraceFileRead = 0x1;             // GENERIC_READ
inline constexpr uint32_t kTraceFileWrite = 0x2;            // GENERIC_WRITE
inline constexpr uint32_t kTraceFileExecute = 0x4;          // GENERIC_EXECUTE
inline constexpr uint32_t kTraceFileShareRead = 0x10000;    // FILE_SHARE_READ
inline constexpr uint32_t kTraceFileShareWrite = 0x20000;   // FILE_SHARE_WRITE
inline constexpr uint32_t kTraceFileShareDelete = 0x40000;  // FILE_SHARE_DELETE

// zyn::MakeAbsoluteFolderPath()
//
// The canonical absolute form of `folder`, in which the channels scan, name,
// rename and compare their files: a relative folder (one that does not start
// with '/' or '\') is placed under the current directory (GetCurrentDirectoryW,
// a buffer of 260 units enlarged and retried up to 5 times); a leading
// long-path prefix "\\?\" is dropped (it means nothing to this file system);
// both '/' and '\' separate; empty and "." components are dropped, ".."
// removes the component before it (at the root it stays at the root); the
// result is joined with '/' and has no trailing separator except for the root
// "/" itself. The empty folder is the current directory.
// Throws zyn::ResultCodeException with the converted Windows error when the
// current directory cannot be read, std::bad_alloc when memory runs out.
wstring_t MakeAbsoluteFolderPath(std::u16string_view folder);

// zyn::CreateFolderTree()
//
// Makes sure the absolute folder `path` exists: walks up to the deepest part
// that exists (GetFileAttributesW; eFileNotFound and ePathNotFound mean "go
// up", any other failure is the result; reaching the top without finding one
// gives ePathNotFound 0x80010103). That part must be a folder (a link to a
// folder counts); otherwise eInvalidPathName. Then creates each
// missing level in order with default security; the first failure is the
// result (a file in the way gives eAlreadyExists 0x80010105). A level that
// another thread or process created meanwhile is accepted. 0 on success.
[[nodiscard]] result_t CreateFolderTree(std::u16string_view path);

// zyn::JoinTracePath()
//
// `folder`, a '/' unless `folder` is empty or already ends in '/' or '\',
// then `name`. Throws std::bad_alloc.
wstring_t JoinTracePath(std::u16string_view folder, std::u16string_view name);

// zyn::SetTraceFileLength()
//
// Cuts (or extends) `file` to `length` bytes without moving its file
// position. 0, or the converted Windows error (ERROR_USER_MAPPED_FILE while a
// mapping of the file is alive).
[[nodiscard]] result_t SetTraceFileLength(const win::FileHandle& file, uint64_t length) noexcept;

// zyn::FindLastLineEnd()
//
// The position after the last '\n' among the first `size` bytes of `file`
// (0 when there is none), read backwards in blocks; moves the file position.
// False, with the last error set, when the file cannot be read.
[[nodiscard]] bool FindLastLineEnd(const win::FileHandle& file, uint64_t size, uint64_t& end) noexcept;

// zyn::FindLastMaskedLineEnd()
//
// For a file written in runs, each combined by exclusive or with the
// repeating `mask` (not empty) from the run's first byte on and each
// starting with `runStart` (before masking): the last run is the last
// position where the masked `runStart` lies; `end` gets the position after
// the last '\n' of that run (the run's start when it has none, `size` when
// the run ends in one) and `found` true. `found` false (and `end` `size`)
// when no run starts in the file. Reads backwards in blocks; moves the file
// position. False, with the last error set, when the file cannot be read.
[[nodiscard]] bool FindLastMaskedLineEnd(const win::FileHandle& file, uint64_t size, std::span<const uint8_t> mask,
                                         std::string_view runStart, bool& found, uint64_t& end) noexcept;

// zyn::OpenFileForTrace()
//
// Opens or creates (OPEN_ALWAYS, no attributes) the file `path` with the
// access and sharing that `flags` names (kTraceFile* bits) and `security`
// (may be null: default security). The handle `holder` held before is closed
// and replaced by the new one (an invalid handle on failure). 0, or the
// converted Windows error of the open.
[[nodiscard]] result_t OpenFileForTrace(win::FileHandle& holder, std::u16string_view path, uint32_t flags,
                                        const win::SecurityAttributes* security) noexcept;

}  // namespace zyn
