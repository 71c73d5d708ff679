// zyn/datetime/system.h
//
// System information the framework asks for: the operating-system version
// record, queried once per process (`zyn::datetime::GetOsVersion`), the update
// build revision "UBR" from the registry (`zyn::datetime::GetUpdateBuildRevision`),
// and the expansion of environment-variable references in text
// (`zyn::ExpandEnvironmentStrings`, `zyn::ExpandEnvironmentReferences`).
//
//   const win::RTL_OSVERSIONINFOEXW* version = nullptr;
//   if (zyn::datetime::GetOsVersion(&version) == zyn::sOk) use(version->dwBuildNumber);
#pragma once

#include <cstdint>

#include "platform/win/system/version.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"

namespace zyn::datetime {

// zyn::datetime::GetOsVersion()
//
// The first call of the process queries the system (win::RtlGetVersion with
// the size field 284) and keeps the record and the query's result: 0, or
// eUnspecified when the query gives a non-zero status. Every call
// returns the kept result and, when it is 0, sets `*version` to the kept
// record (which lives until the process ends); otherwise `*version` is left
// as it was. A failed first query is never retried. A null `version` gives
// eInvalidArgument without querying. Never throws; concurrent first calls
// wait for one query. Thread-safe.
[[nodiscard]] result_t GetOsVersion(const win::RTL_OSVERSIONINFOEXW** version) noexcept;

// zyn::datetime::GetUpdateBuildRevision()
//
// The update build revision: the REG_DWORD value "UBR" of
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion, read in
// the 64-bit view. 0 ("unknown") when the key or the value is missing, the
// value is not a REG_DWORD of exactly 4 bytes, or any registry call fails.
// Read on every call; the key is always closed again. Never throws.
// Thread-safe.
uint32_t GetUpdateBuildRevision() noexcept;

}  // namespace zyn::datetime

namespace zyn {

// zyn::ExpandEnvironmentStrings()
//
// Replaces the %NAME% references in `text` by the values of the process
// environment (win::ExpandEnvironmentStringsW: undefined names stay as
// written) and stores the result in `out`. A caller learns that nothing was
// expanded by comparing `out` with `text`. Returns 0; eUnexpected
// (eUnexpected) when the expansion grew between sizing and expanding;
// eOutOfMemory when a buffer cannot be had; the mapped Windows
// error when the expansion fails. `out` may hold anything after a failure.
// Never throws. Thread-safe.
[[nodiscard]] result_t ExpandEnvironmentStrings(range_t<const char16_t> text, wstring_t& out) noexcept;

// zyn::ExpandEnvironmentReferences()
//
// Converts the narrow `text` (null counts as empty) to UTF-16 and expands its
// references one by one, left to right: each pair of '%' encloses one
// reference, which zyn::ExpandEnvironmentStrings expands. A defined variable's
// value replaces the reference and scanning goes on after the inserted value,
// which is not scanned again (a value holding '%' stays as it is); an
// undefined one stays as written and scanning goes on after its closing '%'.
// Returns 0 when every reference was expanded and no '%' was left without a
// partner, 1 otherwise ("%UNDEFINED%\x", "50%"), or the failure of the
// conversion (eInvalidArgument for text that is not valid in the current
// locale, eOutOfMemory) or of an expansion. `out` receives the result on 0
// and 1 and may hold anything after a failure. Never throws. Thread-safe.
[[nodiscard]] result_t ExpandEnvironmentReferences(cstr8_t text, wstring_t& out) noexcept;

}  // namespace zyn
