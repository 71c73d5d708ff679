// platform/win/security/sddl.h
//
// The security descriptor definition language: SDDL text parsed into a
// `win::SecurityDescriptor` (`win::ConvertStringSecurityDescriptorToSecurityDescriptorA`),
// with accounts resolved to SIDs so that two spellings of one account are one
// account.
//
//   win::SecurityDescriptor sd;
//   if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;WD)S:(ML;;NW;;;LW)", 1, &sd)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/win/security/descriptor.h"

namespace win {

inline constexpr uint32_t SDDL_REVISION_1 = 1;

// win::SddlAccountSid()
//
// The SID an SDDL account names: a two-letter alias of a fixed well-known
// account ("WD", "SY", "LS", "BA", "AC", "LW", ...) or a SID text. Nothing
// for anything else, domain-relative aliases ("DA", "LA", ...) included,
// since there is no domain here.
std::optional<Sid> SddlAccountSid(std::string_view account) noexcept;

// win::ConvertStringSecurityDescriptorToSecurityDescriptorA()
//
// Parses SDDL `text` into `*out`: components O:, G:, D: and S: in any order,
// each at most once; ACL flags P, AR, AI and NO_ACCESS_CONTROL (a null ACL);
// ACE types A, D, OA, OD, AU, AL, OU, OL, ML; ACE flags OI CI NP IO ID SA FA
// CR; rights as two-letter names (GA, GR, FA, KR, NW, ...) or a number as C
// writes it (decimal, 0x hexadecimal, 0 octal); object GUIDs; accounts as
// SddlAccountSid takes them. Conditional ACEs, resource attributes and
// whitespace are refused. An empty text is a descriptor with no parts.
// Fails, leaving `*out` unchanged: ERROR_INVALID_PARAMETER for null
// arguments or a syntax error, ERROR_NONE_MAPPED for an account that names no
// SID here, ERROR_UNKNOWN_REVISION for a revision other than 1. Thread-safe.
[[nodiscard]] bool ConvertStringSecurityDescriptorToSecurityDescriptorA(const char* text, uint32_t revision,
                                                                        SecurityDescriptor* out) noexcept;

// win::ParseSddl()
//
// The same parse over a string view (which may hold any bytes); the Windows
// error on failure.
[[nodiscard]] uint32_t ParseSddl(std::string_view text, SecurityDescriptor* out) noexcept;

}  // namespace win
