// platform/win/system/environment.h
//
// Environment strings over the process environment (environ), in UTF-16 with
// the original's size rules: `win::GetEnvironmentVariableW`,
// `win::SetEnvironmentVariableW` and `win::ExpandEnvironmentStringsW`, which
// replaces %NAME% references by the variables' values.
//
//   uint32_t need = win::ExpandEnvironmentStringsW(u"%TEMP%\\x", nullptr, 0);
//   std::u16string out(need, u'\0');
//   win::ExpandEnvironmentStringsW(u"%TEMP%\\x", out.data(), need);  // out ends in its NUL
//
// Names and values are stored as UTF-8 in the Linux environment; entries that
// are not valid UTF-8 read back with U+FFFD in place of the bad bytes. Names
// are compared without regard to case for the ASCII letters (other characters
// must match exactly): "path" finds PATH. Where Linux holds names that differ
// only in case, the exact spelling wins, else the first in environ order.
// The calls are serialised with each other by one lock; other code that calls
// setenv or unsetenv while these run is not covered by it.
#pragma once

#include <cstdint>

namespace win {

// win::GetEnvironmentVariableW()
//
// Copies the value of variable `name` into `buffer` (`size` UTF-16 units,
// terminating NUL included):
// - fits (size > length): the value and its NUL are stored; returns the
//   length without the NUL. An empty value returns 0 with the last error set
//   to ERROR_SUCCESS.
// - does not fit (or `buffer` null with size 0): returns the size needed,
//   NUL included; `buffer` is not written.
// - not defined, or `name` empty or holding '=': returns 0, last error
//   ERROR_ENVVAR_NOT_FOUND.
// - `name` null, or `buffer` null with size > 0: returns 0, last error
//   ERROR_INVALID_PARAMETER.
uint32_t GetEnvironmentVariableW(const char16_t* name, char16_t* buffer, uint32_t size) noexcept;

// win::SetEnvironmentVariableW()
//
// Sets variable `name` to `value`, or removes it when `value` is null
// (removing a variable that does not exist succeeds). Like the original, the
// environment keeps one variable per name regardless of case: entries whose
// names differ from `name` only in case are removed first. Returns true on
// success; false with ERROR_INVALID_PARAMETER for a null or empty name or one
// holding '=', ERROR_NO_UNICODE_TRANSLATION for text with an unpaired
// surrogate, ERROR_NOT_ENOUGH_MEMORY when the C library cannot store it.
bool SetEnvironmentVariableW(const char16_t* name, const char16_t* value) noexcept;

// win::ExpandEnvironmentStringsW()
//
// Expands `source` into `destination` (`size` UTF-16 units). Scanning from
// the start, a '%' with another '%' after it encloses a name:
// - a defined name: "%NAME%" is replaced by the value, and scanning goes on
//   after the closing '%'; the inserted value is not scanned again.
// - an undefined or empty name: "%NAME" is kept as written and the closing
//   '%' may open the next reference ("%UNDEFINED%\x" stays as it is, and
//   "%X%A%" with only A defined gives "%X" followed by A's value).
// - a '%' without a closing one is kept, with the rest of the text.
// Returns the number of UTF-16 units of the result including its NUL. When
// that exceeds `size`, nothing is written and the same number is returned,
// so a caller asks with (nullptr, 0) and calls again with that size. Returns
// 0 with ERROR_INVALID_PARAMETER when `source` is null or `destination` is
// null with size > 0.
uint32_t ExpandEnvironmentStringsW(const char16_t* source, char16_t* destination, uint32_t size) noexcept;

}  // namespace win
