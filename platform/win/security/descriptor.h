// platform/win/security/descriptor.h
//
// Access control lists and security descriptors: `win::Ace`, `win::Acl`, the
// absolute descriptor `win::SecurityDescriptor`, its self-relative binary form
// (`win::MakeSelfRelativeSD` with the size probe, `win::MakeAbsoluteSD` to read
// one back), and the grant merge of `win::SetEntriesInAcl`.
//
//   win::SecurityDescriptor sd;
//   win::InitializeSecurityDescriptor(&sd, win::SECURITY_DESCRIPTOR_REVISION);
//   uint32_t size = 0;
//   win::MakeSelfRelativeSD(sd, nullptr, &size);  // false, ERROR_INSUFFICIENT_BUFFER, size set
//
// Self-relative layout (little-endian): u8 revision 1, u8 0, u16 control (with
// SE_SELF_RELATIVE), u32 offsets of owner, group, SACL and DACL (0: none), then
// the SACL, the DACL, the owner and the group. An ACL: u8 revision (2, or 4
// when it holds object ACEs), u8 0, u16 size, u16 ACE count, u16 0, then the
// ACEs: u8 type, u8 flags, u16 size, u32 mask, for object types a u32 flags
// word and the GUIDs it announces (16 bytes each), then the SID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/win/security/sid.h"

namespace win {

inline constexpr uint32_t SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr uint32_t ERROR_INVALID_ACL = 1336;
inline constexpr uint32_t ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr uint32_t ERROR_UNKNOWN_REVISION = 1305;

// Control bits.
inline constexpr uint16_t SE_OWNER_DEFAULTED = 0x0001;
inline constexpr uint16_t SE_GROUP_DEFAULTED = 0x0002;
inline constexpr uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
inline constexpr uint16_t SE_SACL_PRESENT = 0x0010;
inline constexpr uint16_t SE_SACL_DEFAULTED = 0x0020;
inline constexpr uint16_t SE_DACL_AUTO_INHERIT_REQ = 0x0100;
inline constexpr uint16_t SE_SACL_AUTO_INHERIT_REQ = 0x0200;
inline constexpr uint16_t SE_DACL_AUTO_INHERITED = 0x0400;
inline constexpr uint16_t SE_SACL_AUTO_INHERITED = 0x0800;
inline constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
inline constexpr uint16_t SE_SACL_PROTECTED = 0x2000;
inline constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

// ACE types.
inline constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0x0;
inline constexpr uint8_t ACCESS_DENIED_ACE_TYPE = 0x1;
inline constexpr uint8_t SYSTEM_AUDIT_ACE_TYPE = 0x2;
inline constexpr uint8_t SYSTEM_ALARM_ACE_TYPE = 0x3;
inline constexpr uint8_t ACCESS_ALLOWED_OBJECT_ACE_TYPE = 0x5;
inline constexpr uint8_t ACCESS_DENIED_OBJECT_ACE_TYPE = 0x6;
inline constexpr uint8_t SYSTEM_AUDIT_OBJECT_ACE_TYPE = 0x7;
inline constexpr uint8_t SYSTEM_ALARM_OBJECT_ACE_TYPE = 0x8;
inline constexpr uint8_t SYSTEM_MANDATORY_LABEL_ACE_TYPE = 0x11;

// ACE flags.
inline constexpr uint8_t OBJECT_INHERIT_ACE = 0x01;
inline constexpr uint8_t CONTAINER_INHERIT_ACE = 0x02;
inline constexpr uint8_t NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr uint8_t INHERIT_ONLY_ACE = 0x08;
inline constexpr uint8_t INHERITED_ACE = 0x10;
inline constexpr uint8_t CRITICAL_ACE_FLAG = 0x20;
inline constexpr uint8_t SUCCESSFUL_ACCESS_ACE_FLAG = 0x40;
inline constexpr uint8_t FAILED_ACCESS_ACE_FLAG = 0x80;

// Access rights that several callers name.
inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000u;
inline constexpr uint32_t GENERIC_ALL = 0x10000000u;

using Guid = std::array<uint8_t, 16>;  // in its binary (mixed-endian) layout

// win::Ace
struct Ace {
  uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::optional<Guid> objectType;           // object ACE types only
  std::optional<Guid> inheritedObjectType;  // object ACE types only
  Sid sid;

  friend bool operator==(const Ace&, const Ace&) = default;
};

// win::Acl
struct Acl {
  std::vector<Ace> aces;
  friend bool operator==(const Acl&, const Acl&) = default;
};

// win::SecurityDescriptor
//
// The absolute form. A DACL that is present but absent (`dacl` empty with
// SE_DACL_PRESENT in `control`) is a null DACL: everyone has every right. The
// same holds for the SACL.
struct SecurityDescriptor {
  uint8_t revision = SECURITY_DESCRIPTOR_REVISION;
  uint16_t control = 0;
  std::optional<Sid> owner;
  std::optional<Sid> group;
  std::optional<Acl> sacl;
  std::optional<Acl> dacl;

  bool DaclPresent() const { return (control & SE_DACL_PRESENT) != 0; }
  bool SaclPresent() const { return (control & SE_SACL_PRESENT) != 0; }
  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// win::IsObjectAceType()
bool IsObjectAceType(uint8_t type) noexcept;

// win::InitializeSecurityDescriptor()
//
// An empty descriptor (no owner, group or ACLs); false with
// ERROR_UNKNOWN_REVISION for a revision other than 1, ERROR_INVALID_PARAMETER
// for a null `sd`.
bool InitializeSecurityDescriptor(SecurityDescriptor* sd, uint32_t revision) noexcept;

// win::SetSecurityDescriptorDacl()
//
// Sets (present) or removes (not present) the DACL; with `present` and a null
// `dacl`, a null DACL. False with ERROR_INVALID_PARAMETER for a null `sd`.
bool SetSecurityDescriptorDacl(SecurityDescriptor* sd, bool present, const Acl* dacl, bool defaulted) noexcept;

// win::MakeSelfRelativeSD()
//
// Writes `sd` in self-relative form into `buffer` of `*length` bytes. When
// the buffer is null or too small: false with ERROR_INSUFFICIENT_BUFFER (122)
// and the needed length in `*length` (the size probe). A descriptor that
// cannot be written (an ACL or ACE above 65535 bytes): ERROR_INVALID_ACL.
bool MakeSelfRelativeSD(const SecurityDescriptor& sd, void* buffer, uint32_t* length) noexcept;

// win::MakeAbsoluteSD()
//
// Reads a self-relative descriptor of `length` bytes into `*out`. Malformed
// input (short, wrong revision, no SE_SELF_RELATIVE, an offset or size past
// the end, an ACL or ACE that does not add up, a bad SID): false with
// ERROR_INVALID_SECURITY_DESCR, `*out` unchanged. Never reads outside the
// `length` bytes.
bool MakeAbsoluteSD(const void* self_relative, uint32_t length, SecurityDescriptor* out) noexcept;

// win::GetSecurityDescriptorLength()
//
// The length of the self-relative descriptor at `self_relative`, from its
// parts' offsets and sizes (the end of the furthest part, at least the
// 20-byte header); 0 when an offset lies beyond 64 KiB. The header and the
// parts it names must be readable.
uint32_t GetSecurityDescriptorLength(const void* self_relative) noexcept;

// win::SelfRelativeBytes()
//
// MakeSelfRelativeSD into a vector (empty when it cannot be written).
std::vector<uint8_t> SelfRelativeBytes(const SecurityDescriptor& sd);

enum AccessMode : uint32_t {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
  REVOKE_ACCESS = 4,
};

// Inheritance of an explicit-access entry (the ACE flags it becomes).
inline constexpr uint32_t NO_INHERITANCE = 0;

struct ExplicitAccess {
  uint32_t permissions = 0;
  AccessMode mode = GRANT_ACCESS;
  uint32_t inheritance = NO_INHERITANCE;
  Sid trustee;
};

// win::SetEntriesInAcl()
//
// A new ACL from `old` (null: an empty one) and `entries`, applied in order:
// GRANT_ACCESS adds the rights to the trustee's explicit allow entry with the
// same inheritance (or adds one), keeping every other entry; SET_ACCESS
// replaces the trustee's explicit allow and deny entries with one allow
// entry; DENY_ACCESS adds the rights to a deny entry; REVOKE_ACCESS removes
// the trustee's explicit entries. The result keeps the canonical order:
// explicit deny entries, explicit allow entries, then the other explicit
// entries and inherited entries in their old order. Returns ERROR_SUCCESS, or
// ERROR_INVALID_PARAMETER for a null `out` or an unknown mode (`*out` then
// unchanged).
uint32_t SetEntriesInAcl(std::span<const ExplicitAccess> entries, const Acl* old, Acl* out) noexcept;

}  // namespace win
