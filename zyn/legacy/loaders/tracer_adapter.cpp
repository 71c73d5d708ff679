// zyn/legacy/loaders/tracer_adapter.cpp
#include <cstdlib>
#include <cstring>

#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/loaders/hosts.h"
#include "zyn/legacy/trace_relay/trace_relay.h"

namespace zyn::legacy {
namespace {

// What sits in front of a record's text.
struct RecordHeader {
  uint32_t size;
  uint32_t level;
};
static_assert(sizeof(RecordHeader) == 8);

// The legacy root's trace level as a framework level (700 without a root).
uint32_t AcceptedLevel() noexcept {
  uint32_t legacy = 700;
  auto* root = reinterpret_cast<dvcore::DravelObject*>(host::GetLegacyRoot());
  if (root != nullptr) {
    uint32_t value = 0;
    auto get = dvcore::SystemEntry<dvcore::GetNumberPropertyFn>(root, dvcore::kSysGetNumberProperty);
    if (!dvcore::Failed(get(root, dvcore::kPropTraceLevel, &value))) legacy = value;
  }
  return host::DravelToZynTraceLevel(legacy);
}

RecordHeader* HeaderOf(char* text) noexcept { return reinterpret_cast<RecordHeader*>(text - sizeof(RecordHeader)); }

}  // namespace

result_t DravelTracerAdapter::ReserveRecord(uint32_t level, char** buffer, size_t size) noexcept {
  if (buffer == nullptr) return eInvalidArgument;
  // Header, text and terminator together must stay within 32 bits: the largest size let through is
  // 4294967295 - 8 - 1 = 4294967286. A larger one also ends a record already begun.
  if (size > UINT32_MAX - sizeof(RecordHeader) - 1) {
    if (*buffer != nullptr) std::free(HeaderOf(*buffer));
    *buffer = nullptr;
    return eOutOfMemory;
  }
  // One byte beyond the text for the terminator SubmitRecord writes.
  const size_t bytes = sizeof(RecordHeader) + size + 1;
  if (*buffer == nullptr) {
    // The level is checked just here, for a new record; growing one keeps the level stored at its
    // start.
    if (level > AcceptedLevel()) return eNotMatched;
    auto* header = static_cast<RecordHeader*>(std::malloc(bytes));
    if (header == nullptr) return eOutOfMemory;
    header->size = static_cast<uint32_t>(size);
    header->level = level;
    *buffer = reinterpret_cast<char*>(header + 1);
    return sOk;
  }
  RecordHeader* old = HeaderOf(*buffer);
  // realloc carries header and text along together, so the level and the text written so far
  // survive the growth.
  auto* grown = static_cast<RecordHeader*>(std::realloc(old, bytes));
  if (grown == nullptr) {
    // A failed realloc leaves the old block allocated, so it is freed here and the record is lost.
    std::free(old);
    *buffer = nullptr;
    return eOutOfMemory;
  }
  grown->size = static_cast<uint32_t>(size);
  *buffer = reinterpret_cast<char*>(grown + 1);
  return sOk;
}

result_t DravelTracerAdapter::SubmitRecord(char* text, size_t length) noexcept {
  if (text == nullptr) return eInvalidArgument;
  RecordHeader* header = HeaderOf(text);
  // A length of -1 means terminated text, searched no further than the reserved size. Other
  // lengths are cut to that size: 300 for a record of 256 gives n = 256, and the terminator falls
  // in the extra byte.
  const size_t n = length == static_cast<size_t>(-1) ? ::strnlen(text, header->size)
                                                     : (length < header->size ? length : header->size);
  text[n] = '\0';
  // The core's trace output formats its text: a '%' of ours must not reach it.
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '%') text[i] = '&';
  }
  (void)DravelTraceText(host::GetLegacyRoot(), host::ZynToDravelTraceLevel(header->level), text);
  // The record is consumed whatever the trace call returned; the text pointer is dead after this.
  std::free(header);
  return sOk;
}

}  // namespace zyn::legacy
