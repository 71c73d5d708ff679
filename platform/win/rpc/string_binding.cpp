// platform/win/rpc/string_binding.cpp
//
// String bindings, UUID texts and the strings the runtime hands out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/rpc/internal/runtime.h"
#include "platform/win/rpc/rpc.h"

namespace win {

bool operator==(const GUID& a, const GUID& b) noexcept {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && std::memcmp(a.Data4, b.Data4, 8) == 0;
}

namespace rpc_detail {

// Allocates with malloc because RpcStringFreeA releases with std::free, so the two must change
// together. The copy includes the terminator. A failed allocation gives null, which callers have
// to test for.
char* CopyOut(const std::string& text) noexcept {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// The text is always 36 lower-case characters, so it fits the 40-byte buffer with its terminator.
// Data1 to Data3 print as numbers and Data4 byte by byte, the layout ParseUuid reads back.
std::string UuidText(const UUID& u) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.Data1, u.Data2, u.Data3,
                u.Data4[0], u.Data4[1], u.Data4[2], u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6], u.Data4[7]);
  return text;
}

// Empty text counts as valid and gives the all-zero UUID. On failure `*out` is left untouched.
bool ParseUuid(const std::string& text, UUID* out) {
  if (text.empty()) {
    *out = UUID{};
    return true;
  }
  if (text.size() != 36) return false;
  // Checking every position first keeps std::stoull from meeting text it would throw on, or signs
  // and spaces it would accept.
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  auto hex = [&](size_t at, size_t n) { return std::stoull(text.substr(at, n), nullptr, 16); };
  out->Data1 = static_cast<uint32_t>(hex(0, 8));
  out->Data2 = static_cast<uint16_t>(hex(9, 4));
  out->Data3 = static_cast<uint16_t>(hex(14, 4));
  out->Data4[0] = static_cast<uint8_t>(hex(19, 2));
  out->Data4[1] = static_cast<uint8_t>(hex(21, 2));
  // The last group starts at offset 24, two digits a byte: i = 0 reads 24 and 25, i = 5 reads 34
  // and 35, the end of the text.
  for (int i = 0; i < 6; ++i) out->Data4[2 + i] = static_cast<uint8_t>(hex(24 + 2 * i, 2));
  return true;
}

namespace {

bool Special(char c) { return c == '\\' || c == '@' || c == ':' || c == '[' || c == ']' || c == ','; }

// Puts a backslash before each delimiter so that ReadPart takes it as plain text: `a[1]` becomes
// `a\[1\]`. A null part gives an empty string.
std::string Escape(const char* part) {
  std::string out;
  for (const char* p = part; p != nullptr && *p != 0; ++p) {
    if (Special(*p)) out += '\\';
    out += *p;
  }
  return out;
}

// Reads up to one of `stops` (unescaped), unescaping; `*at` moves past it.
std::string ReadPart(const std::string& s, size_t* at, const char* stops, char* stopped) {
  std::string out;
  *stopped = 0;
  // If the text runs out first, `*stopped` stays 0; callers use that to tell a missing delimiter
  // from an empty part.
  while (*at < s.size()) {
    const char c = s[*at];
    // A backslash that ends the text has nothing to escape and is kept as an ordinary character.
    if (c == '\\' && *at + 1 < s.size()) {
      out += s[*at + 1];
      *at += 2;
      continue;
    }
    if (std::strchr(stops, c) != nullptr) {
      *stopped = c;
      ++*at;
      return out;
    }
    out += c;
    ++*at;
  }
  return out;
}

}  // namespace

std::string ComposeStringBinding(const StringBindingParts& parts) {
  std::string out;
  if (!parts.object_uuid.empty()) {
    out += parts.object_uuid;
    out += '@';
  }
  out += Escape(parts.protseq.c_str());
  out += ':';
  out += Escape(parts.network_addr.c_str());
  // Options without an endpoint still need the brackets and the comma: the result ends in
  // `[,options]`, which parses back to an empty endpoint.
  if (!parts.endpoint.empty() || !parts.options.empty()) {
    out += '[';
    out += Escape(parts.endpoint.c_str());
    if (!parts.options.empty()) {
      out += ',';
      out += parts.options;
    }
    out += ']';
  }
  return out;
}

bool ParseStringBinding(const std::string& text, StringBindingParts* parts) {
  *parts = StringBindingParts{};
  size_t at = 0;
  char stopped = 0;
  // The first part may be an object UUID or the protseq; only the delimiter that ends it tells
  // which.
  std::string first = ReadPart(text, &at, "@:", &stopped);
  if (stopped == '@') {
    UUID u;
    if (!ParseUuid(first, &u)) return false;
    parts->object_uuid = first;
    first = ReadPart(text, &at, ":", &stopped);
  }
  if (stopped != ':' || first.empty()) return false;
  parts->protseq = first;
  // Without a bracket the address runs to the end of the text, and endpoint and options stay
  // empty.
  parts->network_addr = ReadPart(text, &at, "[", &stopped);
  if (stopped == '[') {
    parts->endpoint = ReadPart(text, &at, ",]", &stopped);
    // Only `]` stops this read, so further commas belong to the options: `[ep,a=1,b=2]` gives
    // `a=1,b=2`.
    if (stopped == ',') parts->options = ReadPart(text, &at, "]", &stopped);
    if (stopped != ']' || at != text.size()) return false;
  }
  return true;
}

}  // namespace rpc_detail

using rpc_detail::CopyOut;

RPC_STATUS RpcStringBindingComposeA(const char* object_uuid, const char* protseq, const char* network_addr,
                                    const char* endpoint, const char* options, char** string_binding) noexcept {
  if (string_binding == nullptr) return RPC_S_INVALID_ARG;
  *string_binding = nullptr;
  // The function is noexcept, so an exception from the string work must become a status here or it
  // would end the process.
  try {
    rpc_detail::StringBindingParts parts;
    parts.object_uuid = object_uuid != nullptr ? object_uuid : "";
    // `u` is discarded: the parse only validates the text, which is then composed as the caller
    // spelled it. A null or empty UUID passes and adds no `@` part.
    UUID u;
    if (!rpc_detail::ParseUuid(parts.object_uuid, &u)) return RPC_S_INVALID_STRING_UUID;
    parts.protseq = protseq != nullptr ? protseq : "";
    parts.network_addr = network_addr != nullptr ? network_addr : "";
    parts.endpoint = endpoint != nullptr ? endpoint : "";
    parts.options = options != nullptr ? options : "";
    *string_binding = CopyOut(rpc_detail::ComposeStringBinding(parts));
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
  return *string_binding == nullptr ? RPC_S_OUT_OF_MEMORY : RPC_S_OK;
}

RPC_STATUS RpcStringBindingParseA(const char* string_binding, char** object_uuid, char** protseq, char** network_addr,
                                  char** endpoint, char** options) noexcept {
  if (string_binding == nullptr) return RPC_S_INVALID_STRING_BINDING;
  try {
    rpc_detail::StringBindingParts parts;
    if (!rpc_detail::ParseStringBinding(string_binding, &parts)) return RPC_S_INVALID_STRING_BINDING;
    // The two arrays pair up by index, so their order must match. A null output pointer skips that
    // part; each string handed out is its own allocation, to be freed separately.
    char** outs[] = {object_uuid, protseq, network_addr, endpoint, options};
    const std::string* values[] = {&parts.object_uuid, &parts.protseq, &parts.network_addr, &parts.endpoint,
                                   &parts.options};
    for (int i = 0; i < 5; ++i) {
      if (outs[i] != nullptr) *outs[i] = CopyOut(*values[i]);
    }
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
  return RPC_S_OK;
}

// Clearing the caller's pointer makes a second call harmless, since std::free accepts null.
RPC_STATUS RpcStringFreeA(char** string) noexcept {
  if (string != nullptr) {
    std::free(*string);
    *string = nullptr;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(char16_t** string) noexcept {
  if (string != nullptr) {
    std::free(*string);
    *string = nullptr;
  }
  return RPC_S_OK;
}

RPC_STATUS UuidToStringA(const UUID* uuid, char** text) noexcept {
  if (uuid == nullptr || text == nullptr) return RPC_S_INVALID_ARG;
  try {
    *text = CopyOut(rpc_detail::UuidText(*uuid));
  } catch (...) {
    return RPC_S_OUT_OF_MEMORY;
  }
  return *text == nullptr ? RPC_S_OUT_OF_MEMORY : RPC_S_OK;
}

// Null text is treated as empty and therefore yields the all-zero UUID with RPC_S_OK.
RPC_STATUS UuidFromStringA(const char* text, UUID* uuid) noexcept {
  if (uuid == nullptr) return RPC_S_INVALID_ARG;
  try {
    return rpc_detail::ParseUuid(text != nullptr ? text : "", uuid) ? RPC_S_OK : RPC_S_INVALID_STRING_UUID;
  } catch (...) {
    return RPC_S_INVALID_STRING_UUID;
  }
}

}  // namespace win
