/*
 * Turns SDDL text into an absolute `SecurityDescriptor`. `Parse` cuts the text into its O:, G:, D:
 * and S: components, `ParseAcl` takes an ACL's control flags and then its parenthesized entries,
 * and `ParseAce` splits each entry into six fields that small table-driven parsers decode. The
 * field parsers report bad input by returning false, the levels above them throw `Failure`, and
 * `ParseSddl` turns that into an error code at the noexcept boundary. The result is built in a
 * local descriptor, so the caller's object changes only on success. Matching is case-sensitive for
 * names, and whitespace is not skipped.
 */
#include "platform/win/security/sddl.h"

#include <array>
#include <cctype>
#include <new>

#include "platform/win/core/error.h"

namespace win {
namespace {

// Maps a two-letter account name to SID text, which is parsed at each lookup.
struct Alias {
  std::string_view name;
  const char* sid;
};

// Aliases of fixed, machine-independent accounts.
constexpr Alias kAliases[] = {
    {"AC", "S-1-15-2-1"},   {"AN", "S-1-5-7"},      {"AO", "S-1-5-32-548"}, {"AS", "S-1-18-1"},
    {"AU", "S-1-5-11"},     {"BA", "S-1-5-32-544"}, {"BG", "S-1-5-32-546"}, {"BO", "S-1-5-32-551"},
    {"BU", "S-1-5-32-545"}, {"CG", "S-1-3-1"},      {"CO", "S-1-3-0"},      {"ED", "S-1-5-9"},
    {"HI", "S-1-16-12288"}, {"IU", "S-1-5-4"},      {"LS", "S-1-5-19"},     {"LW", "S-1-16-4096"},
    {"ME", "S-1-16-8192"},  {"NO", "S-1-5-32-556"}, {"NS", "S-1-5-20"},     {"NU", "S-1-5-2"},
    {"OW", "S-1-3-4"},      {"PO", "S-1-5-32-550"}, {"PS", "S-1-5-10"},     {"PU", "S-1-5-32-547"},
    {"RC", "S-1-5-12"},     {"RD", "S-1-5-32-555"}, {"RE", "S-1-5-32-552"}, {"RU", "S-1-5-32-554"},
    {"SI", "S-1-16-16384"}, {"SO", "S-1-5-32-549"}, {"SS", "S-1-18-2"},     {"SU", "S-1-5-6"},
    {"SY", "S-1-5-18"},     {"WD", "S-1-1-0"},      {"WR", "S-1-5-33"},
};

// Shared row type for rights, ACE types and ACE flags. The flag and type values fit in 8 bits,
// which the narrowing casts of the callers rely on.
struct Named {
  std::string_view name;
  uint32_t value;
};

// Kept apart from the other tables because the same letters mean different things by field: WD is
// the right 0x00040000 here but the account S-1-1-0 in `kAliases`, and FA is 0x001F01FF here but
// the flag 0x80 in `kAceFlags`.
constexpr Named kRights[] = {
    {"GA", 0x10000000u}, {"GR", 0x80000000u}, {"GW", 0x40000000u}, {"GX", 0x20000000u}, {"RC", 0x00020000u},
    {"SD", 0x00010000u}, {"WD", 0x00040000u}, {"WO", 0x00080000u}, {"RP", 0x00000010u}, {"WP", 0x00000020u},
    {"CC", 0x00000001u}, {"DC", 0x00000002u}, {"LC", 0x00000004u}, {"SW", 0x00000008u}, {"LO", 0x00000080u},
    {"DT", 0x00000040u}, {"CR", 0x00000100u}, {"FA", 0x001F01FFu}, {"FR", 0x00120089u}, {"FW", 0x00120116u},
    {"FX", 0x001200A0u}, {"KA", 0x000F003Fu}, {"KR", 0x00020019u}, {"KW", 0x00020006u}, {"KX", 0x00020019u},
    {"NR", 0x00000002u}, {"NW", 0x00000001u}, {"NX", 0x00000004u},
};

constexpr Named kAceTypes[] = {
    {"A", ACCESS_ALLOWED_ACE_TYPE},          {"D", ACCESS_DENIED_ACE_TYPE},
    {"OA", ACCESS_ALLOWED_OBJECT_ACE_TYPE},  {"OD", ACCESS_DENIED_OBJECT_ACE_TYPE},
    {"AU", SYSTEM_AUDIT_ACE_TYPE},           {"AL", SYSTEM_ALARM_ACE_TYPE},
    {"OU", SYSTEM_AUDIT_OBJECT_ACE_TYPE},    {"OL", SYSTEM_ALARM_OBJECT_ACE_TYPE},
    {"ML", SYSTEM_MANDATORY_LABEL_ACE_TYPE},
};

constexpr Named kAceFlags[] = {
    {"OI", OBJECT_INHERIT_ACE},         {"CI", CONTAINER_INHERIT_ACE},  {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},           {"ID", INHERITED_ACE},          {"CR", CRITICAL_ACE_FLAG},
    {"SA", SUCCESSFUL_ACCESS_ACE_FLAG}, {"FA", FAILED_ACCESS_ACE_FLAG},
};

// Linear search for an exact match. The result points into the table passed in, and null means an
// unknown name.
template <size_t N>
const Named* Find(const Named (&list)[N], std::string_view s) {
  for (const Named& e : list) {
    if (e.name == s) return &e;
  }
  return nullptr;
}

// Parse failures: a syntax error or an account without a SID.
struct Failure {
  uint32_t error;
};

// The cast matters: passing a negative `char` to the <cctype> functions is undefined behavior.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that `IsHexDigit` accepts; others give a meaningless number.
unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// A rights number as C writes it: decimal, 0x hexadecimal or 0 octal.
bool ParseRightsNumber(std::string_view s, uint32_t* value) {
  // The prefix picks the base: "0x1F" is 31, "017" is 15 and "17" is 17. A lone "0" stays decimal,
  // and "0x" without digits falls to the octal branch, where the 'x' is refused.
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
    const unsigned d = HexValue(c);
    // Refuses hex digits too large for the base, such as 'F' in a decimal number or '8' in an
    // octal one.
    if (d >= base) return false;
    v = v * base + d;
    // Checked after every digit, so `v` is at most 32 bits wide before each multiplication and the
    // 64-bit arithmetic cannot wrap.
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// Accepts an empty field as mask 0, a number if the first character is a digit, or else a run of
// two-letter names whose values are combined: "RPWP" gives 0x10 | 0x20 = 0x30. On failure `*mask`
// may hold part of the result, so callers must discard it.
bool ParseRights(std::string_view s, uint32_t* mask) {
  *mask = 0;
  if (s.empty()) return true;
  if (s[0] >= '0' && s[0] <= '9') return ParseRightsNumber(s, mask);
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    const Named* r = Find(kRights, s.substr(i, 2));
    if (r == nullptr) return false;
    *mask |= r->value;
  }
  return true;
}

// Reads two-letter names without separators, so "SAFA" is 0x40 | 0x80 = 0xC0. An empty field gives
// 0.
bool ParseAceFlags(std::string_view s, uint8_t* flags) {
  *flags = 0;
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    const Named* f = Find(kAceFlags, s.substr(i, 2));
    if (f == nullptr) return false;
    *flags = static_cast<uint8_t>(*flags | f->value);
  }
  return true;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into the binary layout (the first
// three groups little-endian, the rest as written).
bool ParseGuid(std::string_view s, std::optional<Guid>* out) {
  // An empty field is valid and leaves `*out` untouched, which for the fresh `Ace` of the caller
  // means no GUID.
  if (s.empty()) return true;
  if (s.size() != 36) return false;
  std::array<uint8_t, 16> be{};
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      continue;
    }
    // Reading `s[i + 1]` stays in range: each group has an even number of digits, so pairs never
    // straddle a dash and the last one starts at index 34 of 36.
    if (!IsHexDigit(s[i]) || !IsHexDigit(s[i + 1])) return false;
    be[n++] = static_cast<uint8_t>(HexValue(s[i]) << 4 | HexValue(s[i + 1]));
    ++i;
    if (i == 8 || i == 13 || i == 18 || i == 23) return false;
  }
  Guid g = be;
  // Reverses the first group's four bytes and then the two bytes of each of the next two:
  // "bf967aba-0de6" is read as BF 96 7A BA 0D E6 and stored as BA 7A 96 BF E6 0D.
  std::swap(g[0], g[3]);
  std::swap(g[1], g[2]);
  std::swap(g[4], g[5]);
  std::swap(g[6], g[7]);
  *out = g;
  return true;
}

// Resolves an alias or SID text into `*sid`, or throws `Failure`.
void Account(std::string_view s, Sid* sid) {
  std::optional<Sid> parsed = SddlAccountSid(s);
  if (!parsed) {
    // A SID-looking or alias-looking text that maps to nothing is an unknown
    // account; anything else is a syntax error.
    const bool alias_like = s.size() == 2 && std::isupper(static_cast<unsigned char>(s[0])) &&
                            std::isupper(static_cast<unsigned char>(s[1]));
    // Exactly two capital letters count as an alias, so "ZZ" gives ERROR_NONE_MAPPED, while a
    // malformed "S-1-" text gives ERROR_INVALID_PARAMETER.
    throw Failure{alias_like ? ERROR_NONE_MAPPED : ERROR_INVALID_PARAMETER};
  }
  *sid = *parsed;
}

// Takes the text between the parentheses: type, flags, rights, object GUID, inherited object GUID,
// account. For "A;;GA;;;WD" the fields are "A", "", "GA", "", "" and "WD". `*ace` may be partly
// filled when this throws.
void ParseAce(std::string_view body, Ace* ace) {
  std::array<std::string_view, 6> fields;
  size_t n = 0;
  while (true) {
    const size_t semi = body.find(';');
    // Tested before the store, so a seventh field is refused instead of being written past the
    // array.
    if (n == fields.size()) throw Failure{ERROR_INVALID_PARAMETER};  // resource attributes
    fields[n++] = body.substr(0, semi);
    if (semi == std::string_view::npos) break;
    body.remove_prefix(semi + 1);
  }
  if (n != fields.size()) throw Failure{ERROR_INVALID_PARAMETER};
  const Named* type = Find(kAceTypes, fields[0]);
  if (type == nullptr || !ParseAceFlags(fields[1], &ace->flags) || !ParseRights(fields[2], &ace->mask) ||
      !ParseGuid(fields[3], &ace->objectType) || !ParseGuid(fields[4], &ace->inheritedObjectType)) {
    throw Failure{ERROR_INVALID_PARAMETER};
  }
  ace->type = static_cast<uint8_t>(type->value);
  // GUIDs are refused on the plain ACE types, whose binary form has no place for them. An object
  // type without GUIDs is accepted.
  if (!IsObjectAceType(ace->type) && (ace->objectType || ace->inheritedObjectType)) {
    throw Failure{ERROR_INVALID_PARAMETER};
  }
  // Resolved last, so a syntax error in another field is reported ahead of an unknown account.
  Account(fields[5], &ace->sid);
}

// The text after "D:" or "S:"; returns the control bits it sets.
uint16_t ParseAcl(std::string_view s, bool dacl, std::optional<Acl>* out) {
  // The present bit is set even for an empty body, so "D:" means a present DACL without entries.
  uint16_t control = dacl ? SE_DACL_PRESENT : SE_SACL_PRESENT;
  bool null_acl = false;
  // Flags may come in any order and number before the first parenthesis: "PAI" sets the protected
  // bit and then the auto-inherited bit.
  while (!s.empty() && s[0] != '(') {
    if (s.substr(0, 17) == "NO_ACCESS_CONTROL") {
      null_acl = true;
      s.remove_prefix(17);
    } else if (s.substr(0, 2) == "AR") {
      control |= dacl ? SE_DACL_AUTO_INHERIT_REQ : SE_SACL_AUTO_INHERIT_REQ;
      s.remove_prefix(2);
    } else if (s.substr(0, 2) == "AI") {
      control |= dacl ? SE_DACL_AUTO_INHERITED : SE_SACL_AUTO_INHERITED;
      s.remove_prefix(2);
    } else if (s[0] == 'P') {
      control |= dacl ? SE_DACL_PROTECTED : SE_SACL_PROTECTED;
      s.remove_prefix(1);
    } else {
      throw Failure{ERROR_INVALID_PARAMETER};
    }
  }
  Acl acl;
  while (!s.empty()) {
    if (s[0] != '(') throw Failure{ERROR_INVALID_PARAMETER};
    const size_t close = s.find(')');
    if (close == std::string_view::npos) throw Failure{ERROR_INVALID_PARAMETER};
    Ace ace;
    // `s[0]` is the opening parenthesis, so `close` is at least 1 and the length cannot wrap. "()"
    // passes an empty body, which `ParseAce` refuses for its field count.
    ParseAce(s.substr(1, close - 1), &ace);
    acl.aces.push_back(std::move(ace));
    s.remove_prefix(close + 1);
  }
  if (null_acl) {
    if (!acl.aces.empty()) throw Failure{ERROR_INVALID_PARAMETER};  // a null ACL has no entries
    // Leaves the optional empty while the returned control still says present, which is how a null
    // ACL is represented.
    out->reset();
  } else {
    *out = std::move(acl);
  }
  return control;
}

bool IsComponentStart(std::string_view s, size_t i) {
  return i + 1 < s.size() && s[i + 1] == ':' && (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S');
}

// Where the component whose body starts at `from` ends; an ACE's contents
// never end a component.
size_t ComponentEnd(std::string_view s, size_t from) {
  // Counts parentheses so that a letter and colon inside an ACE are passed over. In "BAG:SY" the
  // scan stops at the 'G', leaving "BA" as the body.
  int depth = 0;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '(')
      ++depth;
    else if (s[i] == ')')
      --depth;
    else if (depth == 0 && IsComponentStart(s, i))
      return i;
  }
  return s.size();
}

// Components may come in any order, each at most once, and empty text leaves `*sd` as it is. Each
// pass moves on by at least the two characters of the letter and colon, so the loop ends.
void Parse(std::string_view s, SecurityDescriptor* sd) {
  // Separate flags are needed for the ACLs because a null ACL leaves its optional empty, and a
  // second D: or S: would go unnoticed. Owner and group can rely on their own slots, as an empty
  // body is refused there.
  bool seen_dacl = false, seen_sacl = false;
  size_t i = 0;
  while (i < s.size()) {
    if (!IsComponentStart(s, i)) throw Failure{ERROR_INVALID_PARAMETER};
    const char kind = s[i];
    const size_t end = ComponentEnd(s, i + 2);
    const std::string_view body = s.substr(i + 2, end - i - 2);
    if (kind == 'O' || kind == 'G') {
      std::optional<Sid>& slot = kind == 'O' ? sd->owner : sd->group;
      if (slot || body.empty()) throw Failure{ERROR_INVALID_PARAMETER};
      Sid sid;
      Account(body, &sid);
      slot = sid;
    } else {
      bool& seen = kind == 'D' ? seen_dacl : seen_sacl;
      if (seen) throw Failure{ERROR_INVALID_PARAMETER};
      seen = true;
      sd->control |= ParseAcl(body, kind == 'D', kind == 'D' ? &sd->dacl : &sd->sacl);
    }
    i = end;
  }
}

}  // namespace

// Aliases are tried first; other text must parse as a SID. An empty result means neither matched,
// and `Account` then picks the error code.
std::optional<Sid> SddlAccountSid(std::string_view account) noexcept {
  for (const Alias& a : kAliases) {
    if (a.name == account) return ParseSidText(a.sid);
  }
  return ParseSidText(account);
}

uint32_t ParseSddl(std::string_view text, SecurityDescriptor* out) noexcept {
  if (out == nullptr) return ERROR_INVALID_PARAMETER;
  // Exceptions have to stop here, since one leaving a noexcept function ends the program.
  try {
    SecurityDescriptor sd;
    Parse(text, &sd);
    *out = std::move(sd);
  } catch (const Failure& f) {
    return f.error;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

// Wraps `ParseSddl` in the bool and last-error convention. Success does not reset the last error,
// so callers should read it only after false.
bool ConvertStringSecurityDescriptorToSecurityDescriptorA(const char* text, uint32_t revision,
                                                          SecurityDescriptor* out) noexcept {
  if (text == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (revision != SDDL_REVISION_1) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return false;
  }
  const uint32_t error = ParseSddl(text, out);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  return true;
}

}  // namespace win
