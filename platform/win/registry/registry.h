// platform/win/registry/registry.h
//
// The Windows registry stand-in: key handles (`win::HKEY`), the predefined
// roots HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER and HKEY_CLASSES_ROOT, access
// rights and registry views, typed values, and the Reg* calls the system makes,
// with the Windows error numbers of platform/win/core/error.h as results. The
// registry is one file under the runtime root, shared by every process of the
// machine (see README.md); tests seed and break it through testing/registry_testing.h.
//
//   win::HKEY key = nullptr;
//   if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, win::KEY_READ, &key) == win::ERROR_SUCCESS) {
//     uint32_t type = 0, size = 0;
//     (void)win::RegQueryValueExW(key, u"Name", nullptr, &type, nullptr, &size);  // size query
//     win::RegCloseKey(key);
//   }
//
// Every function is thread-safe and never throws; an out-of-memory condition
// gives ERROR_NOT_ENOUGH_MEMORY. Results common to all calls on a key handle:
//   ERROR_INVALID_HANDLE (6)      the handle is null, closed or never opened;
//   ERROR_KEY_DELETED (1018)      the key the handle names was deleted since;
//   ERROR_BADDB (1009)            the registry file is damaged: nothing is read
//                                 from it and nothing written over it until a
//                                 test resets it (registry_testing::ResetHive);
//   ERROR_REGISTRY_IO_FAILED (1016) the file could not be locked, read or
//                                 written (a failed write changes nothing).
// Names are NUL-terminated UTF-16; a null or empty value name is the key's
// default value. Key and value names compare without regard to case (ASCII
// and Latin-1 letters) and keep the case they were created with.
#pragma once

#include <cstdint>

#include "platform/win/core/error.h"

namespace win {

// An open registry key or a predefined root. Opaque: compare, pass and close,
// never dereference.
struct HKEY__;
using HKEY = HKEY__*;

// Predefined roots. They need no opening and closing them does nothing.
// HKEY_CLASSES_ROOT is a tree of its own here (not a merged view of the
// machine's and the user's classes).
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002u});

// Access rights (the `samDesired` of opening and creating). A handle keeps
// what it was opened with; a call that needs a right the handle lacks gives
// ERROR_ACCESS_DENIED (5) and changes nothing.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;         // RegQueryValueExW, RegEnumValueW, RegQueryInfoKeyW
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;           // RegSetValueExW, RegDeleteValueW
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;      // RegCreateKeyExW of a new key below the handle
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;  // RegEnumKeyExW
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t KEY_READ = 0x20019;   // read control | query | enumerate | notify
inline constexpr uint32_t KEY_WRITE = 0x20006;  // read control | set value | create sub-key
inline constexpr uint32_t KEY_EXECUTE = KEY_READ;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Registry views, added to an access mask. At most one may be given (both:
// ERROR_INVALID_PARAMETER). Neither means the 64-bit view, the native view of
// a 64-bit process. In the 32-bit view HKEY_LOCAL_MACHINE\SOFTWARE\<rest> is
// HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\<rest> and HKEY_CLASSES_ROOT\<rest>
// is HKEY_CLASSES_ROOT\WOW6432Node\<rest>; HKEY_CURRENT_USER is shared by both
// views, as is every other HKEY_LOCAL_MACHINE key.
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;

// Value types. Any other number may be stored too; data is kept as raw bytes
// exactly as written, whatever the type.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Options of creating a key (only non-volatile keys are kept) and the
// disposition that RegCreateKeyExW reports.
inline constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// RegOpenKeyExW()
//
// Opens `subKey` below `key` (null or empty: a new handle to `key` itself)
// with the rights in `samDesired` and the view flag it carries; `*result`
// receives the handle, which the caller closes with RegCloseKey, or null on
// failure. `options` must be 0. Results: ERROR_SUCCESS; ERROR_FILE_NOT_FOUND
// (2) when the key does not exist; ERROR_ACCESS_DENIED when write rights are
// asked below a write-protected root (registry_testing::SetWriteProtected);
// ERROR_BAD_PATHNAME (161) for a path that starts with a backslash or holds
// an empty component; ERROR_INVALID_PARAMETER for a null `result`, non-zero
// `options`, both view flags, or a component over 255 units.
[[nodiscard]] uint32_t RegOpenKeyExW(HKEY key, const char16_t* subKey, uint32_t options, uint32_t samDesired,
                                     HKEY* result) noexcept;

// RegOpenKeyW()
//
// The older form: opens with the most rights the caller may have (all rights,
// or KEY_READ below a write-protected root) in the default view. A null or
// empty `subKey` gives back `key` itself (not a new handle). Results as
// RegOpenKeyExW.
[[nodiscard]] uint32_t RegOpenKeyW(HKEY key, const char16_t* subKey, HKEY* result) noexcept;

// RegCreateKeyExW()
//
// Opens `subKey` below `key`, creating it and every missing key on the way;
// `*disposition` (may be null) receives REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. `keyClass` and `securityAttributes` are accepted
// and not kept; `reserved` must be 0 and `options` REG_OPTION_NON_VOLATILE.
// An empty `subKey` opens `key` itself. Creating needs KEY_CREATE_SUB_KEY on
// an opened `key` (ERROR_ACCESS_DENIED otherwise, also below a write-protected
// root); opening an existing key is checked as in RegOpenKeyExW. Other results
// as RegOpenKeyExW; a null `subKey` or `result` gives ERROR_INVALID_PARAMETER,
// and so does a path deeper than 512 levels.
[[nodiscard]] uint32_t RegCreateKeyExW(HKEY key, const char16_t* subKey, uint32_t reserved, const char16_t* keyClass,
                                       uint32_t options, uint32_t samDesired, const void* securityAttributes,
                                       HKEY* result, uint32_t* disposition) noexcept;

// RegCloseKey()
//
// Closes an opened handle (ERROR_SUCCESS), also one whose key was deleted. A
// predefined root gives ERROR_SUCCESS and stays usable; anything else
// ERROR_INVALID_HANDLE.
uint32_t RegCloseKey(HKEY key) noexcept;

// RegQueryValueExW()
//
// Reads value `valueName` of `key` (needs KEY_QUERY_VALUE). `reserved` must
// be null. `*type` (may be null) receives the type. With `data` null,
// `*dataBytes` (may be null) receives the exact stored size: a size query.
// With `data`, `*dataBytes` gives the buffer size: when the value fits it is
// copied and `*dataBytes` set to its size (ERROR_SUCCESS); when it does not,
// nothing is copied, `*dataBytes` receives the size needed and the result is
// ERROR_MORE_DATA (234). ERROR_FILE_NOT_FOUND when there is no such value;
// ERROR_INVALID_PARAMETER for `data` without `dataBytes`. Bytes come back
// exactly as written: no terminator is added or removed.
[[nodiscard]] uint32_t RegQueryValueExW(HKEY key, const char16_t* valueName, uint32_t* reserved, uint32_t* type,
                                        uint8_t* data, uint32_t* dataBytes) noexcept;

// RegSetValueExW()
//
// Stores `dataBytes` bytes of `data` as value `valueName` of type `type`
// (needs KEY_SET_VALUE), replacing any value of that name (whose name keeps
// its first spelling and its place in enumeration). `reserved` must be 0.
// Strings are stored as given: the caller includes the terminating NUL in
// `dataBytes` if it wants one kept. ERROR_INVALID_PARAMETER for a null `data`
// with a non-zero size, a name over 16383 units or data over 1 MiB;
// ERROR_NO_SYSTEM_RESOURCES when the registry file would exceed 64 MiB.
[[nodiscard]] uint32_t RegSetValueExW(HKEY key, const char16_t* valueName, uint32_t reserved, uint32_t type,
                                      const uint8_t* data, uint32_t dataBytes) noexcept;

// RegDeleteValueW()
//
// Removes value `valueName` (needs KEY_SET_VALUE). ERROR_FILE_NOT_FOUND when
// there is no such value.
[[nodiscard]] uint32_t RegDeleteValueW(HKEY key, const char16_t* valueName) noexcept;

// RegEnumKeyExW()
//
// The name of sub-key number `index` of `key` (needs KEY_ENUMERATE_SUB_KEYS),
// sub-keys ordered by name without regard to case. `*nameChars` gives the
// buffer's room in characters, the terminating NUL included; on success the
// name and a NUL are copied and `*nameChars` set to the name's length without
// the NUL. ERROR_MORE_DATA when the name and its NUL do not fit (nothing
// copied, `*nameChars` unchanged); ERROR_NO_MORE_ITEMS (259) when `index` is
// past the last sub-key. Classes are not kept: `keyClass` (with `classChars`)
// receives the empty text. `reserved` must be null and `lastWriteTime` null
// (write times are not kept): ERROR_INVALID_PARAMETER otherwise, and for a
// null `name` or `nameChars`.
[[nodiscard]] uint32_t RegEnumKeyExW(HKEY key, uint32_t index, char16_t* name, uint32_t* nameChars, uint32_t* reserved,
                                     char16_t* keyClass, uint32_t* classChars, void* lastWriteTime) noexcept;

// RegEnumValueW()
//
// Value number `index` of `key` (needs KEY_QUERY_VALUE), values in the order
// they were first written. The name is returned as in RegEnumKeyExW (its
// buffer too small: ERROR_MORE_DATA, nothing else returned); `*type` (may be
// null) the type; the data as in RegQueryValueExW (`data` null with
// `dataBytes`: size only; buffer too small: the name and type are returned,
// `*dataBytes` receives the size needed and the result is ERROR_MORE_DATA).
// ERROR_NO_MORE_ITEMS past the last value. `reserved` must be null.
[[nodiscard]] uint32_t RegEnumValueW(HKEY key, uint32_t index, char16_t* valueName, uint32_t* valueNameChars,
                                     uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* dataBytes) noexcept;

// RegDeleteKeyW()
//
// Deletes `subKey` below `key` in the default (64-bit) view. The key must have
// no sub-keys (ERROR_ACCESS_DENIED otherwise, and below a write-protected
// root); its values go with it. ERROR_FILE_NOT_FOUND when it does not exist.
// An empty `subKey` deletes the key `key` names (a predefined root:
// ERROR_ACCESS_DENIED); a null one gives ERROR_INVALID_PARAMETER. Handles still
// open on the deleted key give ERROR_KEY_DELETED from then on.
[[nodiscard]] uint32_t RegDeleteKeyW(HKEY key, const char16_t* subKey) noexcept;

// RegDeleteKeyExW()
//
// RegDeleteKeyW in the view that `samDesired` names (KEY_WOW64_32KEY or
// KEY_WOW64_64KEY; other bits are ignored). `reserved` must be 0. Callers that
// must also run where this call is missing look it up with
// FindRegDeleteKeyExW instead of calling it directly.
[[nodiscard]] uint32_t RegDeleteKeyExW(HKEY key, const char16_t* subKey, uint32_t samDesired,
                                       uint32_t reserved) noexcept;

// The shape of RegDeleteKeyExW, for callers that look it up at run time.
using RegDeleteKeyExWFunction = uint32_t (*)(HKEY, const char16_t*, uint32_t, uint32_t) noexcept;

// FindRegDeleteKeyExW()
//
// The run-time look-up of RegDeleteKeyExW in the system's registry library:
// its address, or null when the system is one without it
// (registry_testing::SetDeleteKeyExAvailable(false)). Thread-safe.
RegDeleteKeyExWFunction FindRegDeleteKeyExW() noexcept;

// RegQueryInfoKeyW()
//
// Counts and sizes of `key` (needs KEY_QUERY_VALUE); every output may be null:
// `*subKeys` and `*values` the numbers of sub-keys and values,
// `*maxSubKeyChars` and `*maxValueNameChars` the longest such name in
// characters (no NUL), `*maxValueBytes` the largest value's size. Classes and
// security descriptors are not kept: `keyClass` receives the empty text and
// `*classChars`, `*maxClassChars` and `*securityDescriptorBytes` receive 0.
// `reserved` and `lastWriteTime` must be null (ERROR_INVALID_PARAMETER).
[[nodiscard]] uint32_t RegQueryInfoKeyW(HKEY key, char16_t* keyClass, uint32_t* classChars, uint32_t* reserved,
                                        uint32_t* subKeys, uint32_t* maxSubKeyChars, uint32_t* maxClassChars,
                                        uint32_t* values, uint32_t* maxValueNameChars, uint32_t* maxValueBytes,
                                        uint32_t* securityDescriptorBytes, void* lastWriteTime) noexcept;

}  // namespace win
