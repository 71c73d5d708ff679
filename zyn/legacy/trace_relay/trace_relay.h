// zyn/legacy/trace_relay/trace_relay.h
//
// The legacy trace relay: code of the legacy layer that works on the older
// framework's objects writes its lines through that framework's own trace
// function (`zyn::legacy::DravelTrace`), found once through the legacy root
// (zyn::host::GetLegacyRoot, method slot 14, function id 0x5EC5256C) and cached.
// Before a root exists lines are kept in a capped process-wide early buffer.
//
//   DravelTrace(object, 500, "rmt\tCannot connect to %u, %s", pid, "refused");
//   DravelTraceText(object, 500, textFromPeer);   // never a format
// Thread-safe.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zyn/host/tracing/legacy_bridge.h"

namespace zyn::legacy {

// The root's method slot that hands out functions of the older framework
// by id, and the id of its trace function.
inline constexpr size_t kRootGetFunctionSlot = 14;
inline constexpr uint32_t kTraceFunctionId = 0x5EC5256Cu;
// Slot 14: (root, where the function is stored, 1, function id, 2).
using LegacyGetFunctionFn = zyn::host::legacy_result_t (*)(zyn::host::LegacyRoot* root, void* out, uint32_t count,
                                                           uint32_t functionId, uint32_t version);
// The older framework's trace function: (object, legacy level, format,
// arguments).
using LegacyTraceFn = zyn::host::legacy_result_t (*)(void* object, uint32_t level, const char* format, va_list args);

// The early buffer keeps at most this many bytes; later lines are dropped.
inline constexpr size_t kEarlyTraceCapacity = 64 * 1024;

// zyn::legacy::DravelTrace()
//
// Relays one line: with a legacy root and its trace function (looked up once
// and cached), that function's result; otherwise the formatted line is kept
// in the early buffer and eUnexpected returned. `format` is a constant of
// the caller's: text that comes from a peer or a caller goes in as an
// argument (or through DravelTraceText), never as the format.
[[gnu::format(printf, 3, 4)]] zyn::host::legacy_result_t DravelTrace(void* object, uint32_t level, const char* format,
                                                                     ...) noexcept;
zyn::host::legacy_result_t DravelTraceV(void* object, uint32_t level, const char* format, va_list args) noexcept;

// zyn::legacy::DravelTraceText()
//
// DravelTrace(object, level, "%s", text): `text` is written as it stands.
zyn::host::legacy_result_t DravelTraceText(void* object, uint32_t level, const char* text) noexcept;

// zyn::legacy::AppendEarlyTrace()
//
// While the buffer is enabled, appends `text` and "\n" unless that would
// pass kEarlyTraceCapacity (then the line is dropped and counted).
void AppendEarlyTrace(const char* text) noexcept;

// zyn::legacy::EnableEarlyTrace() / DisableEarlyTrace()
//
// The buffer is enabled from the start; disabled, later lines are dropped.
void EnableEarlyTrace() noexcept;
void DisableEarlyTrace() noexcept;

// zyn::legacy::TakeEarlyTrace()
//
// The collected text (and the number of dropped lines in `*dropped` when
// not null); the buffer is empty afterwards. For replaying the lines once a
// tracer exists.
std::string TakeEarlyTrace(size_t* dropped = nullptr) noexcept;

// zyn::legacy::ForgetTraceFunction()
//
// Forgets the cached trace function (the root that gave it is gone).
void ForgetTraceFunction() noexcept;

}  // namespace zyn::legacy
