// platform/win/rpc/testing/echo_interface.h
//
// The interface the RPC tests serve (in the test process or in the peer
// helper) and call: `EchoInterface()` (UUID 6e2a41c5-..., version 1.2) with
// these procedures:
//   0 echo         the reply is the request
//   1 raise        raises the u32 status the request holds
//   2 sleep        sleeps the u32 milliseconds the request holds, empty reply
//   3 caller       u32 caller process id, u32 its impersonation level, u32
//                  protocol sequence (call attributes)
//   4 open         a new context handle with the u32 user value of the
//                  request; the reply is its 20 bytes
//   5 close        ends the context of the 20 request bytes; reply: 20 bytes
//   6 die          ends the serving process at once (mid-call)
//   7 whoami       the user SID text the routine sees while impersonating
// Rundowns of contexts made by procedure 4 are counted here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/win/rpc/rpc.h"

namespace win::rpc_testing {

const RPC_SERVER_INTERFACE& EchoInterface();
// The same identity with procedures 0 and 1 only, as a client names it.
const RPC_CLIENT_INTERFACE& EchoClientInterface();

// Registers EchoInterface (RPC_S_ALREADY_REGISTERED when it is already).
RPC_STATUS RegisterEcho(uint32_t max_calls = RPC_C_LISTEN_MAX_CALLS_DEFAULT);

// One call of `procnum` with `request`; the reply in `*reply`.
RPC_STATUS Call(RPC_BINDING_HANDLE binding, uint32_t procnum, std::span<const uint8_t> request,
                std::vector<uint8_t>* reply, const RPC_CLIENT_INTERFACE& iface = EchoClientInterface());

std::vector<uint8_t> U32(uint32_t value);
uint32_t ReadU32(std::span<const uint8_t> bytes, size_t at = 0);

// Rundowns run so far in this process, and the user value of the last one.
uint32_t RundownCount();
uint32_t LastRundownValue();
// Waits up to `ms` for the count to reach `count`.
bool WaitForRundowns(uint32_t count, uint32_t ms);

// Calls of procedure 2 (sleep) in this process that are sleeping now.
uint32_t SleepingCalls();

// The endpoint name of this process's last endpoint (RpcServerInqBindings).
std::string LastEndpoint();

}  // namespace win::rpc_testing
