// platform/win/system/computer_name.h
//
// The name of the machine: `win::GetComputerNameW`, with the original's
// buffer protocol, from the Linux host name (gethostname).
//
//   char16_t name[256];
//   uint32_t units = 256;
//   if (win::GetComputerNameW(name, &units)) { ... name[0..units) ... }
#pragma once

#include <cstdint>

namespace win {

// win::GetComputerNameW()
//
// The computer name in UTF-16. `*size` is the room of `buffer` in UTF-16
// units, terminating NUL included:
// - fits (*size > length): stores the name and its NUL, sets *size to the
//   length without the NUL, returns true.
// - does not fit (also `buffer` null with *size 0): returns false with
//   ERROR_BUFFER_OVERFLOW (111) and *size set to the room needed, NUL
//   included; `buffer` is not written.
// - `size` null, or `buffer` null with *size > 0: false with
//   ERROR_INVALID_PARAMETER (87), nothing written.
// - the host name cannot be read: false with the translated errno, nothing
//   written.
// Linux has no NetBIOS name: the name is the host name as gethostname gives it
// (at most 64 bytes; not cut to 15 characters, not upper-cased), decoded as
// UTF-8 with U+FFFD for each byte that is not. Thread-safe.
bool GetComputerNameW(char16_t* buffer, uint32_t* size) noexcept;

}  // namespace win
