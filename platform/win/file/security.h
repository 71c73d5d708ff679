// platform/win/file/security.h
//
// Security as the file stand-in applies it: `win::SecurityAttributes`, which
// CreateFileW and CreateDirectoryW take, and `win::FileModeBits`, which turns a
// descriptor's DACL into the mode bits of a file or folder it creates. SDDL
// parsing and the descriptors themselves come from platform/win/security.
//
//   win::SecurityDescriptor sd;
//   if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;GA;;;SY)", 1, &sd)) ...
//   win::SecurityAttributes sa{&sd, false};
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/win/security/descriptor.h"
#include "platform/win/security/sddl.h"

namespace win {

// File access rights an ACE may name.
inline constexpr uint32_t FILE_READ_DATA = 0x0001u;
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002u;
inline constexpr uint32_t FILE_APPEND_DATA = 0x0004u;
inline constexpr uint32_t FILE_EXECUTE = 0x0020u;
inline constexpr uint32_t DELETE = 0x00010000u;

// The security attributes of CreateFileW and CreateDirectoryW. A null
// descriptor means the default security; inheritHandle keeps the new handle
// open across exec.
struct SecurityAttributes {
  const SecurityDescriptor* securityDescriptor = nullptr;
  bool inheritHandle = false;
};

// win::FileModeBits()
//
// The POSIX permission bits that stand for the DACL of `sd` on an object
// created with it, or std::nullopt when there is no DACL (the defaults and the
// umask apply). The owner always keeps read and write (and search, for a
// folder): the creating process must be able to use what it made. Allow
// entries for everyone-like accounts (Everyone S-1-1-0, Authenticated Users
// S-1-5-11, Users S-1-5-32-545, Interactive S-1-5-4, all application packages
// S-1-15-2-1) grant read and write to group and others; deny entries for them
// take those bits away; inherit-only entries do not apply to the object
// itself; entries for other accounts change nothing. Accounts compare as SIDs,
// however they were written. A null DACL gives everyone read and write.
std::optional<mode_t> FileModeBits(const SecurityDescriptor& sd, bool directory);

}  // namespace win
