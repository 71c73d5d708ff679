// zyn/legacy/server_entry/client_call.h
//
// The one client routine every legacy remote call leaves the process
// through: `rpc_invoke3` picks the procedure by the call type and the
// session's feature bits (`SelectProcedure`), builds the request header with
// the session's integrity code and sends it over procedure 4 (the older V3
// request, `SendV3Request`) or 5 (a tagged packet with call identification
// and file handles).
//
//   std::vector<uint8_t> reply;
//   r = rpc_invoke3(session, binding, kCallFrameworkMessage, message, &reply, {});
// Any thread; the call holds the session's call scope for its duration.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win/sync/handle.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/rpc_procedures/client.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

inline constexpr uint32_t kProcedureV3 = 4;
inline constexpr uint32_t kProcedureV4 = 5;

// zyn::legacy::ProcedureChoice: the road of one call.
struct ProcedureChoice {
  result_t result = sOk;  // eUnexpected: an unknown call type; eNotSupported: handles the road cannot carry
  uint32_t procedure = kProcedureV3;
  uint16_t sentType = 0;  // the call type on the wire
};

// zyn::legacy::SelectProcedure()
//
// Types 0 and 1, and 2 towards a peer without feature bits, go over
// procedure 4 as they are (with handles: eNotSupported, as that road has no
// place for them). Type 2 towards a peer with features goes over procedure
// 5, as type 3 when the peer has feature bit 0. Any other type: eUnexpected.
ProcedureChoice SelectProcedure(uint16_t callType, uint32_t features, bool withHandles) noexcept;

// zyn::legacy::SendV3Request()
//
// Procedure 4: a V3 request (version 0x0101, the peer session id, the call
// type, the time stamp) signed with the own session id and salt (with A = B
// = 0 while the peer session id is 0). Internal calls (type 0) always carry
// session id 0, whatever the session's peer values; the response's data copied to `*out`
// and its result returned. Header and reply failures are traced and
// returned.
[[nodiscard]] result_t SendV3Request(DVSession* session, RpcBindingObject* binding, uint16_t callType,
                                     range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept;

// zyn::legacy::rpc_invoke3()
//
// One legacy call of `callType` with `data` to `session`'s peer over
// `binding`; `handles` (of this process, may be empty) travel only over
// procedure 5. The reply's data in `*out`, the call's result returned.
// Handles that come back with a reply are closed.
[[nodiscard]] result_t rpc_invoke3(DVSession* session, RpcBindingObject* binding, uint16_t callType,
                                   range_t<const uint8_t> data, std::vector<uint8_t>* out,
                                   range_t<const win::HANDLE> handles) noexcept;

}  // namespace zyn::legacy
