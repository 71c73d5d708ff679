// platform/win/file/security.h
//
// Security descriptors as the file stand-in knows them: SDDL text parsed and
// syntax-checked into `win::SecurityDescriptor`
// (`win::ConvertStringSecurityDescriptorToSecurityDescriptorA`), and
// `win::SecurityAttributes`, which CreateFileW and CreateDirectoryW take. A
// descriptor's DACL decides the mode bits of a file or folder it creates.
//
//   win::SecurityDescriptor sd;
//   if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P(A;;GA;;;SY)", 1, &sd)) ...
//   win::SecurityAttributes sa{&sd, false};
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win {

inline constexpr uint32_t SDDL_REVISION_1 = 1;
inline constexpr uint32_t ERROR_UNKNOWN_REVISION = 1305;

// Access rights as SDDL names them (the mask of an ACE).
inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000u;
inline constexpr uint32_t GENERIC_ALL = 0x10000000u;
inline constexpr uint32_t FILE_READ_DATA = 0x0001u;
inline constexpr uint32_t FILE_WRITE_DATA = 0x0002u;
inline constexpr uint32_t FILE_APPEND_DATA = 0x0004u;
inline constexpr uint32_t FILE_EXECUTE = 0x0020u;
inline constexpr uint32_t DELETE = 0x00010000u;

// One access control entry: "(type;flags;rights;object guid;inherited object
// guid;account)" in SDDL.
struct Ace {
  std::string type;        // "A", "D", "OA", "OD", "AU", "AL", "OU", "OL" or "ML"
  std::string flags;       // the ACE flag letters as written, e.g. "OICI"
  uint32_t rights = 0;     // the access mask (named rights combined, or the number)
  std::string objectGuid;  // empty, or 36 characters
  std::string inheritObjectGuid;
  std::string account;     // a two-letter alias ("WD") or a SID text ("S-1-1-0")
};

// An access control list: D: or S: of SDDL.
struct Acl {
  bool present = false;     // the component appeared in the text
  bool nullAcl = false;     // "NO_ACCESS_CONTROL": a null DACL, everyone has full access
  bool protectedAcl = false;  // "P"
  bool autoInheritReq = false;  // "AR"
  bool autoInherited = false;   // "AI"
  std::vector<Ace> aces;
};

// A parsed descriptor. An empty SDDL text gives one with no parts set; a file
// or folder created with it gets the security it would get without one.
struct SecurityDescriptor {
  std::optional<std::string> owner;  // O:
  std::optional<std::string> group;  // G:
  Acl dacl;                          // D:
  Acl sacl;                          // S:

  // SecurityDescriptor::ModeBits()
  //
  // The POSIX permission bits that stand for the DACL on an object created with
  // this descriptor, or std::nullopt when there is no DACL (the defaults and
  // the umask apply). The owner always keeps read and write (and search, for a
  // folder): the creating process must be able to use what it made. Allow
  // entries for everyone-like accounts (WD, AU, BU, IU, AC, S-1-1-0, S-1-5-11,
  // S-1-5-32-545, S-1-5-4) grant read and write to group and others; deny
  // entries for them take those bits away; inherit-only entries do not apply
  // to the object itself; entries for other accounts change nothing. A null
  // DACL gives everyone read and write.
  std::optional<mode_t> ModeBits(bool directory) const;
};

// The security attributes of CreateFileW and CreateDirectoryW. A null
// descriptor means the default security; inheritHandle keeps the new handle
// open across exec.
struct SecurityAttributes {
  const SecurityDescriptor* securityDescriptor = nullptr;
  bool inheritHandle = false;
};

// win::ConvertStringSecurityDescriptorToSecurityDescriptorA()
//
// Parses SDDL `text` into `*out`. Components O:, G:, D: and S: may come in any
// order, each at most once. Accounts are the well-known two-letter aliases or
// SID texts ("S-1-<authority>-<sub>..." with at most 15 sub-authorities).
// Rights are named two-letter rights (GA, GR, FA, KR, NW, ...) or a number
// ("0x1F01FF", decimal or octal as C writes it). Conditional ACEs and resource
// attributes are not supported. Whitespace is not allowed.
// Fails, leaving `*out` unchanged, with ERROR_INVALID_PARAMETER for a null
// `text` or `out` or any syntax error, and ERROR_UNKNOWN_REVISION for a
// revision other than SDDL_REVISION_1. Thread-safe.
[[nodiscard]] bool ConvertStringSecurityDescriptorToSecurityDescriptorA(const char* text, uint32_t revision,
                                                                      SecurityDescriptor* out);

}  // namespace win
