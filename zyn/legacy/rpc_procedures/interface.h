// zyn/legacy/rpc_procedures/interface.h
//
// The identity of the legacy RPC interface: its 96-byte interface records
// (UUID = the installation's 16-byte remoting instance identifier, version
// 1.0, NDR version 2), the secondary interface of a process that has a
// 64-bit instance id (first 8 bytes of the identifier, then that id), the
// client record that reaches it, and the statuses the server routines raise.
//
//   win::RPC_SERVER_INTERFACE main = DescribeLegacyInterface(identifier, 0, &table);
//   win::RPC_SERVER_INTERFACE second = DescribeLegacyInterface(identifier, instanceId, &table);
// Free functions; no state.
#pragma once

#include <cstdint>

#include "platform/win/rpc/rpc.h"

namespace zyn::legacy {

// What the server routines raise (the client's I_RpcSendReceive returns it).
inline constexpr win::RPC_STATUS kRaiseShortRequest = 0x80010010u;  // fewer than 16 bytes
inline constexpr win::RPC_STATUS kRaiseAccessDenied = 0x8001011Bu;  // a wrong identifier, a refused caller
inline constexpr win::RPC_STATUS kRaiseBadStubData = 1784;          // a body too short for its procedure
inline constexpr win::RPC_STATUS kRaiseRetired = 0x80010107u;       // procedures 2 and 3
inline constexpr win::RPC_STATUS kRaiseCallFailed = 0x8001000Fu;    // a legacy call that could not be served

// Registration constants.
inline constexpr uint32_t kLegacyInterfaceFlags = win::RPC_IF_AUTOLISTEN | win::RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH;
inline constexpr uint32_t kLegacyMaxCalls = 1234;
inline constexpr uint32_t kLegacyMaxRpcSize = 0xFFFFFFFFu;

// zyn::legacy::LegacyInterfaceUuid()
//
// The interface UUID: the 16 identifier bytes as they stand, with bytes 8-15
// replaced by the little-endian `instanceId` when it is not 0 (the secondary
// interface of one process).
win::UUID LegacyInterfaceUuid(const uint8_t (&identifier)[16], uint64_t instanceId) noexcept;

// zyn::legacy::DescribeLegacyInterface()
//
// The 96-byte interface record of that UUID, version 1.0, NDR, with
// `dispatch` (may be null for a client record); no manager table.
win::RPC_SERVER_INTERFACE DescribeLegacyInterface(const uint8_t (&identifier)[16], uint64_t instanceId,
                                                  win::RPC_DISPATCH_TABLE* dispatch) noexcept;

}  // namespace zyn::legacy
