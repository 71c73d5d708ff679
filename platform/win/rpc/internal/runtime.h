// platform/win/rpc/internal/runtime.h
//
// What the runtime's source files share: string binding parts, UUID texts,
// the strings handed out, random UUIDs and the start time of a process.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/rpc/rpc.h"

namespace win::rpc_detail {

struct StringBindingParts {
  std::string object_uuid, protseq, network_addr, endpoint, options;
};

// The text form, escaping \ @ : [ ] , in every part but the options.
std::string ComposeStringBinding(const StringBindingParts& parts);
// False for text that is not a string binding (or a bad object UUID).
bool ParseStringBinding(const std::string& text, StringBindingParts* parts);

// A malloc'ed copy for the caller to free with RpcStringFreeA; null when
// memory runs out.
char* CopyOut(const std::string& text) noexcept;

std::string UuidText(const UUID& uuid);
// Empty text is the nil UUID.
bool ParseUuid(const std::string& text, UUID* uuid);
UUID RandomUuid();

// The 64-bit FNV-1a hash of the bytes of `text`.
uint64_t Fnv1a64(const std::string& text);

// Creates `path` and its missing parents (mode 0700); false when one cannot
// be made.
bool MakeDirectories(const std::string& path);

// The kernel's start time of process `pid` (clock ticks since boot), 0 when
// there is no such process: a process id together with it names one process.
uint64_t ProcessStartTime(uint32_t pid);

}  // namespace win::rpc_detail
