/*
 * Turns the DACL of a security descriptor into POSIX permission bits for a new file or folder.
 * FileModeBits scans the access entries once, collects what the accounts accepted by
 * IsEveryoneLike are granted and denied, and lays the result over fixed owner bits.
 */
#include "platform/win/file/security.h"

#include <sys/stat.h>

namespace win {
namespace {

bool IsEveryoneLike(const Sid& sid) {
  for (WellKnownSidType type :
       {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinInteractiveSid, WinAllAppPackagesSid}) {
    if (sid == WellKnownSid(type)) return true;
  }
  return false;
}

constexpr uint32_t kReadRights = GENERIC_ALL | GENERIC_READ | FILE_READ_DATA;
constexpr uint32_t kWriteRights = GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA;

}  // namespace

std::optional<mode_t> FileModeBits(const SecurityDescriptor& sd, bool directory) {
  if (!sd.DaclPresent()) return std::nullopt;
  const mode_t read = directory ? (S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) : (S_IRGRP | S_IROTH);
  const mode_t write = S_IWGRP | S_IWOTH;
  const mode_t mode = directory ? S_IRWXU : (S_IRUSR | S_IWUSR);
  if (!sd.dacl) return mode | read | write;  // a null DACL
  // An empty DACL, unlike a null one, gets this far: the loop finds nothing and only the owner
  // bits remain, 0600 or 0700.
  mode_t granted = 0;
  mode_t denied = 0;
  for (const Ace& ace : sd.dacl->aces) {
    if ((ace.flags & INHERIT_ONLY_ACE) != 0) continue;  // applies to children only
    if (!IsEveryoneLike(ace.sid)) continue;
    mode_t bits = 0;
    if ((ace.mask & kReadRights) != 0) bits |= read;
    if ((ace.mask & kWriteRights) != 0) bits |= write;
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE || ace.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE)
      granted |= bits;
    else if (ace.type == ACCESS_DENIED_ACE_TYPE || ace.type == ACCESS_DENIED_OBJECT_ACE_TYPE)
      denied |= bits;
  }
  // Deny wins whatever the entry order: read and write allowed with write denied give a file 0600
  // | (0066 & ~0022) = 0644.
  return mode | (granted & ~denied);
}

}  // namespace win
