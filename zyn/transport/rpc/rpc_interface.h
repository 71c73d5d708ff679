// zyn/transport/rpc/rpc_interface.h
//
// The wire identity of the Windows RPC transport: `TransportRpcInterface`
// (the server and client interface record, UUID 5D2A7C4E-81B3-4F6A-xxxx
// with Data4 = the server transport's instance id, version 2.0, NDR, three
// raw procedures), and what every client operation does with an RPC status:
// `RpcStatusToResult`, `RpcExtendedErrorTrace`; also `RetrieveSessionId`.
//
//   win::RPC_SERVER_INTERFACE record = MakeTransportRpcInterface(instanceId, &dispatch);
//   const result_t r = RpcStatusToResult(RpcExtendedErrorTrace(win::I_RpcSendReceive(&m), tracer));
//
// Free functions without state; any thread.
#pragma once

#include <cstdint>

#include "platform/win/rpc/rpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"

namespace zyn::transport::rpc {

// The tag GetImplementation answers on the transport and its sessions.
inline constexpr uint32_t RpcImplementationTag = 0x12D00690u;

// Procedures of the interface.
inline constexpr uint32_t kProcBind = 0;
inline constexpr uint32_t kProcClose = 1;
inline constexpr uint32_t kProcInvoke = 2;
inline constexpr uint32_t kContextHandleSize = 20;

// The transport's results of a failed exchange.
inline constexpr result_t eRpcTimeout = static_cast<result_t>(0x80020221u);
inline constexpr result_t eRpcCallFailed = static_cast<result_t>(0x80020224u);
inline constexpr result_t eRpcProcedureOutOfRange = static_cast<result_t>(0x80020225u);
// Registration failed.
inline constexpr result_t eRpcServerFailed = static_cast<result_t>(0x80010100u);
// What the server routines raise.
inline constexpr win::RPC_STATUS kRaiseBadBuffer = 1784;
inline constexpr win::RPC_STATUS kRaiseBadPacket = 0x8001000Fu;
inline constexpr win::RPC_STATUS kRaiseRefused = 0x80010001u;
// Access denied as the runtime reports it to a client.
inline constexpr win::RPC_STATUS kRpcAccessDenied = 0x8001011Bu;

// The interface UUID's template (Data4 replaced per transport).
inline constexpr win::GUID kTransportInterfaceTemplate = {0x5D2A7C4Eu, 0x81B3u, 0x4F6Au, {0, 0, 0, 0, 0, 0, 0, 0}};

// The record for the transport `instanceId`: Length 96, the template with
// Data4 = instanceId (little-endian), version 2.0, NDR 2.0, `dispatch` (null
// on a client record), nothing else.
[[nodiscard]] win::RPC_SERVER_INTERFACE MakeTransportRpcInterface(uint64_t instanceId,
                                                                  win::RPC_DISPATCH_TABLE* dispatch) noexcept;
// Data4 of an interface id as the u64 instance id.
[[nodiscard]] uint64_t InstanceIdOf(const win::RPC_SYNTAX_IDENTIFIER& id) noexcept;

// 0 -> 0; 1745 -> 0x80020225; 0x8001011B -> eAccessDenied; 0x8001011F,
// 10060, 11001 -> 0x80020221; any other -> 0x80020224.
[[nodiscard]] result_t RpcStatusToResult(win::RPC_STATUS status) noexcept;

// Traces the calling thread's extended error records of the last failed
// call at 300 and gives the status of the last record of this process, or
// `status` when there is none. The enumeration is always ended.
[[nodiscard]] win::RPC_STATUS RpcExtendedErrorTrace(win::RPC_STATUS status, ITracer* tracer) noexcept;

// The Windows session of process `pid`: 0xFFFFFFFE when there is no such
// process (traced at 800), 0xFFFFFFFF on another failure (traced at 300).
[[nodiscard]] uint32_t RetrieveSessionId(uint32_t pid, ITracer* tracer) noexcept;

}  // namespace zyn::transport::rpc
