// zyn/legacy/proxies/invoke.h
//
// The client side of a legacy object call on a session: the session's
// checks, the call data written from the call's type words and values, the
// call (type 1) through the session's binding, and the reply written back
// through the request's own by-reference records. The proxies' forwarding
// handlers and the remote manager's Invoke reach the peer through it.
//
//   result_t r = InvokeOnSession(session, {stub, 4, 13, 0, property}, types, values, converters, {}, tracer);
//
// Any thread; no lock of the layer is held while the call runs (the session
// counts one use for it).
#pragma once

#include <cstdint>
#include <span>

#include "zyn/base/itracer.h"
#include "zyn/base/result.h"
#include "zyn/legacy/call_data/arguments.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

// The results of a legacy call that cannot reach its object.
inline constexpr result_t eLegacyNoConnection = static_cast<result_t>(0x80000240u);
inline constexpr result_t eLegacySessionNotLocked = static_cast<result_t>(0x80000244u);
// The call type of a legacy object call.
inline constexpr uint16_t kCallLegacyObject = 1;

// How the reply's serializable records are read back (null: left alone).
struct ReplyReadBack {
  call_data::ReadBackSerializable readBack = nullptr;
  void* context = nullptr;
};

// zyn::legacy::InvokeOnSession()
//
// One legacy object call on `session`. In order: no session, or one that
// is not established, closing or unbound: 0x80000240; a session that
// refuses legacy calls: 0x80000045 (traced at 600 "rmt\tConnection policy:
// outgoing dravel call rejected, "), nothing written or sent; a session
// that cannot be used for the call: 0x80000244; the call data (out of
// memory: 0x80000041, traced); no target handle without flag bit 4:
// 0x80000240. Then the peer's result; a reply that does not match the
// request writes nothing back and gives 0x8000005C; a broken session
// (0x80000241) gives 0x80000240, traced at 300 "rmt\tConnection is broken,
// connect " unless `broken` is given: then *broken is set instead and the
// caller decides what the broken connection means.
[[nodiscard]] result_t InvokeOnSession(DVSession* session, const call_data::Header& header,
                                       std::span<const uint32_t> types, std::span<const uint64_t> values,
                                       const call_data::ArgumentConverters& converters, ReplyReadBack readBack,
                                       ITracer* tracer, bool* broken = nullptr) noexcept;

}  // namespace zyn::legacy
