/*
 * Converts security descriptors between an owning in-memory form and the self-relative byte form,
 * and merges access entries into ACLs. Encoding writes a 20-byte header, appends the ACLs and
 * SIDs, and fills in each offset and size once it is known. Decoding follows those offsets and
 * checks each ACL, ACE and SID against the bytes at hand before copying it out. MakeSelfRelativeSD
 * and MakeAbsoluteSD wrap the two directions and report through SetLastError, while
 * SetEntriesInAcl returns its error code.
 */
#include "platform/win/security/descriptor.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/win/core/error.h"

namespace win {
namespace {

// The fixed header: control word at 2, then the offsets of owner at 4, group at 8, SACL at 12 and
// DACL at 16, counted from the start. Offset 0 means the part is absent.
constexpr size_t kHeaderBytes = 20;
constexpr size_t kAclHeaderBytes = 8;
constexpr uint8_t kAclRevision = 2;
constexpr uint8_t kAclRevisionDs = 4;  // with object ACEs
constexpr uint32_t kObjectTypePresent = 0x1;
constexpr uint32_t kInheritedObjectTypePresent = 0x2;

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void SetU16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void SetU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out[at + static_cast<size_t>(s / 8)] = static_cast<uint8_t>(v >> s);
}
// No bounds check here: callers have to make sure that at + 1 is inside b.
uint16_t GetU16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t GetU32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Appends `acl`; false when a size does not fit its 16-bit field.
bool AppendAcl(const Acl& acl, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  bool object = false;
  for (const Ace& ace : acl.aces) object = object || IsObjectAceType(ace.type);
  if (acl.aces.size() > 0xFFFF) return false;
  out.push_back(object ? kAclRevisionDs : kAclRevision);
  out.push_back(0);
  PutU16(out, 0);  // size, set below
  PutU16(out, static_cast<uint16_t>(acl.aces.size()));
  PutU16(out, 0);
  for (const Ace& ace : acl.aces) {
    const size_t at = out.size();
    out.push_back(ace.type);
    out.push_back(ace.flags);
    PutU16(out, 0);
    PutU32(out, ace.mask);
    if (IsObjectAceType(ace.type)) {
      // A GUID follows this word only when its bit is set, so the SID starts at 12, 28 or 44
      // within the ACE.
      PutU32(out,
             (ace.objectType ? kObjectTypePresent : 0) | (ace.inheritedObjectType ? kInheritedObjectTypePresent : 0));
      if (ace.objectType) out.insert(out.end(), ace.objectType->begin(), ace.objectType->end());
      if (ace.inheritedObjectType) {
        out.insert(out.end(), ace.inheritedObjectType->begin(), ace.inheritedObjectType->end());
      }
    }
    ace.sid.AppendBinary(out);
    // The size is a 16-bit field that includes the ACE's own header: 8 bytes and a 12-byte SID
    // with one sub-authority give 20. After false, out holds a half-written ACL and has to be
    // thrown away.
    if (out.size() - at > 0xFFFF) return false;
    SetU16(out, at + 2, static_cast<uint16_t>(out.size() - at));
  }
  if (out.size() - start > 0xFFFF) return false;
  SetU16(out, start + 2, static_cast<uint16_t>(out.size() - start));
  return true;
}

// Each offset is the size of out just before its part is appended. Without a SACL and with a DACL
// of one 20-byte ACE, the DACL lies at 20 with 8 + 20 = 28 bytes, and the owner at 48.
bool Encode(const SecurityDescriptor& sd, std::vector<uint8_t>& out) {
  out.assign(kHeaderBytes, 0);
  out[0] = sd.revision;
  uint16_t control = static_cast<uint16_t>(sd.control | SE_SELF_RELATIVE);
  // The present bits are added but not removed: SE_DACL_PRESENT with no dacl stays set with offset
  // 0. That is a NULL DACL, which differs from an ACL with no entries.
  if (sd.sacl) control |= SE_SACL_PRESENT;
  if (sd.dacl) control |= SE_DACL_PRESENT;
  SetU16(out, 2, control);
  if (sd.sacl) {
    SetU32(out, 12, static_cast<uint32_t>(out.size()));
    if (!AppendAcl(*sd.sacl, out)) return false;
  }
  if (sd.dacl) {
    SetU32(out, 16, static_cast<uint32_t>(out.size()));
    if (!AppendAcl(*sd.dacl, out)) return false;
  }
  if (sd.owner) {
    SetU32(out, 4, static_cast<uint32_t>(out.size()));
    sd.owner->AppendBinary(out);
  }
  if (sd.group) {
    SetU32(out, 8, static_cast<uint32_t>(out.size()));
    sd.group->AppendBinary(out);
  }
  return true;
}

std::optional<Acl> DecodeAcl(std::span<const uint8_t> b, size_t at) {
  // An offset below 20 would point into the header. Testing at > b.size() first keeps the
  // subtraction from wrapping.
  if (at < kHeaderBytes || at > b.size() || b.size() - at < kAclHeaderBytes) return std::nullopt;
  const uint8_t revision = b[at];
  const size_t size = GetU16(b, at + 2);
  const size_t count = GetU16(b, at + 4);
  if ((revision != kAclRevision && revision != kAclRevisionDs) || size < kAclHeaderBytes || size > b.size() - at) {
    return std::nullopt;
  }
  const std::span<const uint8_t> acl = b.subspan(at, size);
  // Every ACE takes at least 8 bytes plus an 8-byte SID: bound the count by
  // the ACL's size before reserving.
  if (count > (size - kAclHeaderBytes) / 16) return std::nullopt;
  Acl out;
  out.aces.reserve(count);
  size_t pos = kAclHeaderBytes;
  for (size_t i = 0; i < count; ++i) {
    if (acl.size() - pos < 8) return std::nullopt;
    Ace ace;
    ace.type = acl[pos];
    ace.flags = acl[pos + 1];
    const size_t ace_size = GetU16(acl, pos + 2);
    // pos never passes acl.size(), since each ACE must fit in what is left, and the subtractions
    // rely on this. The minimum of 8 also makes each pass advance.
    if (ace_size < 8 || ace_size > acl.size() - pos) return std::nullopt;
    const std::span<const uint8_t> body = acl.subspan(pos, ace_size);
    ace.mask = GetU32(body, 4);
    size_t sid_at = 8;
    if (IsObjectAceType(ace.type)) {
      if (body.size() < 12) return std::nullopt;
      const uint32_t present = GetU32(body, 8);
      if ((present & ~(kObjectTypePresent | kInheritedObjectTypePresent)) != 0) return std::nullopt;
      sid_at = 12;
      // The order matters: when both GUIDs are there, the object type is at 12 and the inherited
      // one at 28.
      for (uint32_t bit : {kObjectTypePresent, kInheritedObjectTypePresent}) {
        if ((present & bit) == 0) continue;
        if (body.size() - sid_at < 16) return std::nullopt;
        Guid g;
        std::memcpy(g.data(), body.data() + sid_at, 16);
        (bit == kObjectTypePresent ? ace.objectType : ace.inheritedObjectType) = g;
        sid_at += 16;
      }
    } else if (ace.type != ACCESS_ALLOWED_ACE_TYPE && ace.type != ACCESS_DENIED_ACE_TYPE &&
               ace.type != SYSTEM_AUDIT_ACE_TYPE && ace.type != SYSTEM_ALARM_ACE_TYPE &&
               ace.type != SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      return std::nullopt;
    }
    std::optional<Sid> sid = ParseBinarySid(body.subspan(sid_at));
    // The SID must end exactly where the ACE does: 8 + 12 for a 20-byte ACE passes, while the same
    // SID in a 24-byte ACE is refused.
    if (!sid || sid_at + sid->BinarySize() != body.size()) return std::nullopt;
    ace.sid = *sid;
    out.aces.push_back(std::move(ace));
    pos += ace_size;
  }
  // Bytes after the last counted ACE are accepted and dropped, so encoding again can give a
  // smaller ACL.
  return out;
}

std::optional<Sid> DecodeSidAt(std::span<const uint8_t> b, size_t at) {
  if (at < kHeaderBytes || at >= b.size()) return std::nullopt;
  return ParseBinarySid(b.subspan(at));
}

bool Decode(std::span<const uint8_t> b, SecurityDescriptor& sd) {
  if (b.size() < kHeaderBytes || b[0] != SECURITY_DESCRIPTOR_REVISION) return false;
  sd.revision = b[0];
  const uint16_t control = GetU16(b, 2);
  if ((control & SE_SELF_RELATIVE) == 0) return false;
  sd.control = static_cast<uint16_t>(control & ~SE_SELF_RELATIVE);
  const uint32_t owner = GetU32(b, 4), group = GetU32(b, 8), sacl = GetU32(b, 12), dacl = GetU32(b, 16);
  // The assignment inside the condition stores the result and tests it at once. A failure can
  // leave sd half filled, so MakeAbsoluteSD decodes into a local and moves it to the caller only
  // on success.
  if (owner != 0 && !(sd.owner = DecodeSidAt(b, owner))) return false;
  if (group != 0 && !(sd.group = DecodeSidAt(b, group))) return false;
  if (sacl != 0) {
    if ((control & SE_SACL_PRESENT) == 0 || !(sd.sacl = DecodeAcl(b, sacl))) return false;
  }
  // An offset without its present bit is refused. The bit without an offset is accepted and leaves
  // dacl empty, the NULL DACL case.
  if (dacl != 0) {
    if ((control & SE_DACL_PRESENT) == 0 || !(sd.dacl = DecodeAcl(b, dacl))) return false;
  }
  return true;
}

// Inherited ACEs and those with GUIDs do not match, so edits for a trustee leave them alone. Other
// flags are not compared here.
bool IsExplicitFor(const Ace& ace, const Sid& trustee, uint8_t type) {
  return (ace.flags & INHERITED_ACE) == 0 && ace.type == type && ace.sid == trustee && !ace.objectType &&
         !ace.inheritedObjectType;
}

}  // namespace

bool IsObjectAceType(uint8_t type) noexcept {
  return type >= ACCESS_ALLOWED_OBJECT_ACE_TYPE && type <= SYSTEM_ALARM_OBJECT_ACE_TYPE;
}

bool InitializeSecurityDescriptor(SecurityDescriptor* sd, uint32_t revision) noexcept {
  if (sd == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return false;
  }
  *sd = SecurityDescriptor{};
  return true;
}

bool SetSecurityDescriptorDacl(SecurityDescriptor* sd, bool present, const Acl* dacl, bool defaulted) noexcept {
  if (sd == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  try {
    sd->control = static_cast<uint16_t>(sd->control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    sd->dacl.reset();
    // Three outcomes: not present leaves no ACL and both bits clear; present with a null dacl sets
    // the bit but stores no ACL, a NULL DACL; otherwise the ACL is copied. defaulted counts only
    // when present.
    if (present) {
      sd->control |= SE_DACL_PRESENT;
      if (defaulted) sd->control |= SE_DACL_DEFAULTED;
      if (dacl != nullptr) sd->dacl = *dacl;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

bool MakeSelfRelativeSD(const SecurityDescriptor& sd, void* buffer, uint32_t* length) noexcept {
  if (length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::vector<uint8_t> bytes;
  try {
    if (!Encode(sd, bytes)) {
      SetLastError(ERROR_INVALID_ACL);
      return false;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // A call with a null buffer learns the size, and a second one with enough space gets the bytes.
  // A short buffer is left untouched, and *length receives the needed size either way.
  if (buffer == nullptr || *length < bytes.size()) {
    *length = static_cast<uint32_t>(bytes.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *length = static_cast<uint32_t>(bytes.size());
  return true;
}

std::vector<uint8_t> SelfRelativeBytes(const SecurityDescriptor& sd) {
  std::vector<uint8_t> bytes;
  // An empty result means failure, as a good one has at least the 20-byte header.
  if (!Encode(sd, bytes)) bytes.clear();
  return bytes;
}

bool MakeAbsoluteSD(const void* self_relative, uint32_t length, SecurityDescriptor* out) noexcept {
  if (self_relative == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  try {
    SecurityDescriptor sd;
    if (!Decode(std::span<const uint8_t>(static_cast<const uint8_t*>(self_relative), length), sd)) {
      SetLastError(ERROR_INVALID_SECURITY_DESCR);
      return false;
    }
    *out = std::move(sd);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

// Sorts the old ACEs into explicit denies, explicit allows and the rest (inherited ones and other
// types), applies the entries in order, and joins the lists as deny, allow, rest. Explicit denies
// thus come before explicit allows, and the rest keeps its order. *out is assigned last, so it may
// be the same object as old and is unchanged on error.
uint32_t SetEntriesInAcl(std::span<const ExplicitAccess> entries, const Acl* old, Acl* out) noexcept {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  try {
    std::vector<Ace> deny, allow, rest;
    if (old != nullptr) {
      for (const Ace& ace : old->aces) {
        const bool expl = (ace.flags & INHERITED_ACE) == 0;
        if (expl && ace.type == ACCESS_DENIED_ACE_TYPE)
          deny.push_back(ace);
        else if (expl && ace.type == ACCESS_ALLOWED_ACE_TYPE)
          allow.push_back(ace);
        else
          rest.push_back(ace);
      }
    }
    auto erase_for = [](std::vector<Ace>& list, const Sid& trustee, uint8_t type) {
      std::erase_if(list, [&](const Ace& a) { return IsExplicitFor(a, trustee, type); });
    };
    // Permissions add up when trustee and flags are equal: mask 0x1 with a grant of 0x2 becomes
    // 0x3. With different flags a second ACE is added, since an ACE has a single set of flags.
    auto merge = [](std::vector<Ace>& list, const ExplicitAccess& e, uint8_t type) {
      const uint8_t flags = static_cast<uint8_t>(e.inheritance);
      for (Ace& a : list) {
        if (IsExplicitFor(a, e.trustee, type) && a.flags == flags) {
          a.mask |= e.permissions;
          return;
        }
      }
      list.push_back(Ace{type, flags, e.permissions, std::nullopt, std::nullopt, e.trustee});
    };
    for (const ExplicitAccess& e : entries) {
      switch (e.mode) {
        case GRANT_ACCESS:
          merge(allow, e, ACCESS_ALLOWED_ACE_TYPE);
          break;
        case SET_ACCESS:
          // Both lists are cleared of the trustee first, so merge finds nothing to join and the
          // new mask is exactly e.permissions.
          erase_for(allow, e.trustee, ACCESS_ALLOWED_ACE_TYPE);
          erase_for(deny, e.trustee, ACCESS_DENIED_ACE_TYPE);
          merge(allow, e, ACCESS_ALLOWED_ACE_TYPE);
          break;
        case DENY_ACCESS:
          merge(deny, e, ACCESS_DENIED_ACE_TYPE);
          break;
        case REVOKE_ACCESS:
          erase_for(allow, e.trustee, ACCESS_ALLOWED_ACE_TYPE);
          erase_for(deny, e.trustee, ACCESS_DENIED_ACE_TYPE);
          break;
        case NOT_USED_ACCESS:
          break;
        default:
          return ERROR_INVALID_PARAMETER;
      }
    }
    Acl result;
    result.aces = std::move(deny);
    result.aces.insert(result.aces.end(), allow.begin(), allow.end());
    result.aces.insert(result.aces.end(), rest.begin(), rest.end());
    *out = std::move(result);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

uint32_t GetSecurityDescriptorLength(const void* self_relative) noexcept {
  const auto* b = static_cast<const uint8_t*>(self_relative);
  uint32_t end = 20;
  // Parts 0 and 1 are owner and group, 2 and 3 are SACL and DACL. There is no length to check
  // against, so b must point to a complete descriptor.
  for (int part = 0; part < 4; ++part) {
    uint32_t offset;
    std::memcpy(&offset, b + 4 + 4 * part, 4);
    if (offset == 0) continue;
    if (offset > 0x10000) return 0;
    uint32_t size;
    if (part < 2) {
      // A SID is 8 bytes plus 4 per sub-authority, counted in its second byte: 2 of them make 16.
      size = 8 + 4 * uint32_t{b[offset + 1]};
    } else {
      uint16_t s;
      std::memcpy(&s, b + offset + 2, 2);
      size = s;
    }
    // The parts may lie in any order, so the farthest end decides: a 28-byte DACL at 20 and a
    // 12-byte owner at 48 give 60.
    end = std::max(end, offset + size);
  }
  return end;
}

}  // namespace win
