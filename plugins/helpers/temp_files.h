// plugins/helpers/temp_files.h
//
// The add-in's temporary-file clean-up at start-up: `GetTempFolder` and
// `DeleteStaleTempFiles`, which removes left-over files named "qmt.<ext>"
// from the temporary folder.
//
//   plugins::helpers::DeleteStaleTempFiles();        // qmt.tmp
//   plugins::helpers::DeleteStaleTempFiles(u"com");  // qmt.com
#pragma once

#include <optional>
#include <string_view>

#include "zyn/base/string.h"

namespace plugins::helpers {

// plugins::helpers::GetTempFolder()
//
// The temporary folder as win::GetTempPathW gives it (with its trailing
// separator), the buffer starting at 260 units and grown to the size asked
// for; empty when the call fails. Throws std::bad_alloc.
zyn::wstring_t GetTempFolder();

// plugins::helpers::DeleteStaleTempFiles()
//
// Removes every regular file of the temporary folder whose name matches
// "qmt." followed by `extension` ("tmp" when none), letters in any case.
// Directories, names that begin with ".", and anything that is not a regular
// file (a symbolic link is never followed: it is left, and so is its target)
// stay. Files are removed without changing their permissions; a read-only
// file goes too. Failures on single files are ignored. False when the
// temporary folder is unknown, else true. Throws std::bad_alloc.
bool DeleteStaleTempFiles(std::optional<std::u16string_view> extension = std::nullopt);

}  // namespace plugins::helpers
