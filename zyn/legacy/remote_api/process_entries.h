// zyn/legacy/remote_api/process_entries.h
//
// The remote API's process entries: 8 `DVCreateProcessInSession`, 21
// `DVCheckProcessToken`, 25 `DVGetSessionConnectState`, 26
// `DVGetActiveConsoleSession`, 38 `DVPrepareProcess` (over
// zyn/legacy/process_start), 40 `DVReserved40` (0) and 43
// `DVNotImplemented` (0x80000043). Filled into the table by
// FillDravelRemoteApi; the entries run on any thread.
//
//   FillProcessEntries(&api);
#pragma once

#include "zyn/legacy/api/remote_api.h"

namespace zyn::legacy {

// Sets entries 8, 21, 25, 26, 38, 40 and 43 of `api`.
void FillProcessEntries(DravelRemoteApi* api) noexcept;

}  // namespace zyn::legacy
