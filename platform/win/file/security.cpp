#include "platform/win/file/security.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <string_view>

#include "platform/win/core/error.h"

namespace win {
namespace {

// Well-known account aliases of SDDL.
constexpr std::string_view kAliases[] = {
    "AA", "AC", "AN", "AO", "AP", "AS", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CN", "CO", "CY",
    "DA", "DC", "DD", "DG", "DU", "EA", "ED", "EK", "ER", "ES", "HA", "HI", "IS", "IU", "KA", "LA", "LG",
    "LS", "LU", "LW", "ME", "MP", "MU", "NO", "NS", "NU", "OW", "PA", "PO", "PS", "PU", "RA", "RC", "RD",
    "RE", "RM", "RO", "RS", "RU", "SA", "SI", "SO", "SS", "SU", "SY", "UD", "WD", "WR",
};

struct NamedRight {
  std::string_view name;
  uint32_t mask;
};

constexpr NamedRight kRights[] = {
    {"GA", 0x10000000u}, {"GR", 0x80000000u}, {"GW", 0x40000000u}, {"GX", 0x20000000u},
    {"RC", 0x00020000u}, {"SD", 0x00010000u}, {"WD", 0x00040000u}, {"WO", 0x00080000u},
    {"RP", 0x00000010u}, {"WP", 0x00000020u}, {"CC", 0x00000001u}, {"DC", 0x00000002u},
    {"LC", 0x00000004u}, {"SW", 0x00000008u}, {"LO", 0x00000080u}, {"DT", 0x00000040u},
    {"CR", 0x00000100u}, {"FA", 0x001F01FFu}, {"FR", 0x00120089u}, {"FW", 0x00120116u},
    {"FX", 0x001200A0u}, {"KA", 0x000F003Fu}, {"KR", 0x00020019u}, {"KW", 0x00020006u},
    {"KX", 0x00020019u}, {"NR", 0x00000002u}, {"NW", 0x00000001u}, {"NX", 0x00000004u},
};

constexpr std::string_view kAceTypes[] = {"A", "D", "OA", "OD", "AU", "AL", "OU", "OL", "ML"};
constexpr std::string_view kAceFlags[] = {"CI", "OI", "NP", "IO", "ID", "SA", "FA", "TP", "CR"};

template <size_t N>
bool OneOf(const std::string_view (&list)[N], std::string_view s) {
  for (std::string_view e : list) {
    if (e == s) return true;
  }
  return false;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// Unsigned number as C writes it: decimal, 0x hexadecimal or 0 octal, within
// `max`.
bool ParseNumber(std::string_view s, uint64_t max, uint64_t* value) {
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    if (!IsHex(s)) return false;
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
    for (char c : s) {
      if (c < '0' || c > '7') return false;
    }
  } else if (!IsDigits(s)) {
    return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    const unsigned d = c <= '9' ? static_cast<unsigned>(c - '0')
                                : static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    if (v > (max - d) / base) return false;
    v = v * base + d;
  }
  *value = v;
  return true;
}

bool IsSidText(std::string_view s) {
  // S-1-<authority>-<sub>...: revision 1, an authority of up to 48 bits
  // (decimal or 0x hexadecimal), at most 15 sub-authorities of 32 bits.
  if (s.size() < 4 || s.substr(0, 4) != "S-1-") return false;
  s.remove_prefix(4);
  size_t parts = 0;
  while (true) {
    const size_t dash = s.find('-');
    const std::string_view part = s.substr(0, dash);
    uint64_t v = 0;
    if (parts == 0) {
      if (!ParseNumber(part, 0xFFFFFFFFFFFFull, &v)) return false;
    } else {
      if (!IsDigits(part) || !ParseNumber(part, 0xFFFFFFFFull, &v)) return false;
    }
    ++parts;
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
  }
  return parts <= 16;  // the authority and up to 15 sub-authorities
}

bool IsAccount(std::string_view s) {
  return OneOf(kAliases, s) || IsSidText(s);
}

bool IsGuidText(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (std::isxdigit(static_cast<unsigned char>(s[i])) == 0) {
      return false;
    }
  }
  return true;
}

bool ParseRights(std::string_view s, uint32_t* mask) {
  if (s.empty()) {
    *mask = 0;
    return true;
  }
  if (s[0] >= '0' && s[0] <= '9') {
    uint64_t v = 0;
    if (!ParseNumber(s, 0xFFFFFFFFull, &v)) return false;
    *mask = static_cast<uint32_t>(v);
    return true;
  }
  if (s.size() % 2 != 0) return false;
  uint32_t m = 0;
  for (size_t i = 0; i < s.size(); i += 2) {
    const std::string_view code = s.substr(i, 2);
    bool found = false;
    for (const NamedRight& r : kRights) {
      if (r.name == code) {
        m |= r.mask;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  *mask = m;
  return true;
}

bool ParseAceFlags(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    if (!OneOf(kAceFlags, s.substr(i, 2))) return false;
  }
  return true;
}

// The text between the parentheses of one ACE.
bool ParseAce(std::string_view body, Ace* ace) {
  std::array<std::string_view, 6> fields;
  size_t n = 0;
  while (true) {
    const size_t semi = body.find(';');
    if (n == fields.size()) return false;  // a seventh field: resource attributes, not supported
    fields[n++] = body.substr(0, semi);
    if (semi == std::string_view::npos) break;
    body.remove_prefix(semi + 1);
  }
  if (n != fields.size()) return false;
  if (!OneOf(kAceTypes, fields[0])) return false;
  if (!ParseAceFlags(fields[1])) return false;
  uint32_t rights = 0;
  if (!ParseRights(fields[2], &rights)) return false;
  if (!IsGuidText(fields[3]) || !IsGuidText(fields[4])) return false;
  if (!IsAccount(fields[5])) return false;
  ace->type = std::string(fields[0]);
  ace->flags = std::string(fields[1]);
  ace->rights = rights;
  ace->objectGuid = std::string(fields[3]);
  ace->inheritObjectGuid = std::string(fields[4]);
  ace->account = std::string(fields[5]);
  return true;
}

// The text after "D:" or "S:" up to the next component.
bool ParseAcl(std::string_view s, Acl* acl) {
  acl->present = true;
  // Flags come first: any of "P", "AR", "AI" and "NO_ACCESS_CONTROL".
  while (!s.empty() && s[0] != '(') {
    if (s.substr(0, 17) == "NO_ACCESS_CONTROL") {
      acl->nullAcl = true;
      s.remove_prefix(17);
    } else if (s.substr(0, 2) == "AR") {
      acl->autoInheritReq = true;
      s.remove_prefix(2);
    } else if (s.substr(0, 2) == "AI") {
      acl->autoInherited = true;
      s.remove_prefix(2);
    } else if (s[0] == 'P') {
      acl->protectedAcl = true;
      s.remove_prefix(1);
    } else {
      return false;
    }
  }
  while (!s.empty()) {
    if (s[0] != '(') return false;
    const size_t close = s.find(')');
    if (close == std::string_view::npos) return false;
    Ace ace;
    if (!ParseAce(s.substr(1, close - 1), &ace)) return false;
    acl->aces.push_back(std::move(ace));
    s.remove_prefix(close + 1);
  }
  // A null ACL has no entries.
  return !(acl->nullAcl && !acl->aces.empty());
}

bool IsComponentStart(std::string_view s, size_t i) {
  return i + 1 < s.size() && s[i + 1] == ':' &&
         (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S');
}

// Where the component that starts its body at `from` ends. Parentheses are
// skipped so that an ACE's contents never end a component.
size_t ComponentEnd(std::string_view s, size_t from) {
  int depth = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    else if (s[i] == ')') --depth;
    else if (depth == 0 && IsComponentStart(s, i)) return i;
  }
  return s.size();
}

bool Parse(std::string_view s, SecurityDescriptor* sd) {
  size_t i = 0;
  while (i < s.size()) {
    if (!IsComponentStart(s, i)) return false;
    const char kind = s[i];
    const size_t end = ComponentEnd(s, i + 2);
    const std::string_view body = s.substr(i + 2, end - i - 2);
    switch (kind) {
      case 'O':
      case 'G': {
        std::optional<std::string>& slot = kind == 'O' ? sd->owner : sd->group;
        if (slot.has_value() || !IsAccount(body)) return false;
        slot = std::string(body);
        break;
      }
      case 'D':
      case 'S': {
        Acl& acl = kind == 'D' ? sd->dacl : sd->sacl;
        if (acl.present || !ParseAcl(body, &acl)) return false;
        break;
      }
      default:
        return false;
    }
    i = end;
  }
  return true;
}

bool IsEveryoneLike(std::string_view account) {
  return account == "WD" || account == "AU" || account == "BU" || account == "IU" || account == "AC" ||
         account == "S-1-1-0" || account == "S-1-5-11" || account == "S-1-5-32-545" || account == "S-1-5-4";
}

bool HasAceFlag(std::string_view flags, std::string_view flag) {
  for (size_t i = 0; i + 2 <= flags.size(); i += 2) {
    if (flags.substr(i, 2) == flag) return true;
  }
  return false;
}

constexpr uint32_t kReadRights = GENERIC_ALL | GENERIC_READ | FILE_READ_DATA;
constexpr uint32_t kWriteRights = GENERIC_ALL | GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA;

}  // namespace

std::optional<mode_t> SecurityDescriptor::ModeBits(bool directory) const {
  if (!dacl.present) return std::nullopt;
  const mode_t read = directory ? (S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) : (S_IRGRP | S_IROTH);
  const mode_t write = S_IWGRP | S_IWOTH;
  mode_t mode = directory ? S_IRWXU : (S_IRUSR | S_IWUSR);
  if (dacl.nullAcl) return mode | read | write;
  mode_t granted = 0;
  mode_t denied = 0;
  for (const Ace& ace : dacl.aces) {
    if (HasAceFlag(ace.flags, "IO")) continue;  // inherit-only: applies to children only
    if (!IsEveryoneLike(ace.account)) continue;
    mode_t bits = 0;
    if ((ace.rights & kReadRights) != 0) bits |= read;
    if ((ace.rights & kWriteRights) != 0) bits |= write;
    if (ace.type == "A" || ace.type == "OA") granted |= bits;
    else if (ace.type == "D" || ace.type == "OD") denied |= bits;
  }
  return mode | (granted & ~denied);
}

bool ConvertStringSecurityDescriptorToSecurityDescriptorA(const char* text, uint32_t revision,
                                                          SecurityDescriptor* out) {
  if (text == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return false;
  }
  SecurityDescriptor sd;
  if (!Parse(text, &sd)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *out = std::move(sd);
  return true;
}

}  // namespace win
