// zyn/legacy/server_entry/server_entry.h
//
// The serving side of the legacy calls: the bodies of procedures 4 (an older
// V3 request, `ServeV3Request`) and 5 (a tagged packet, `ServeV4Request`)
// find the caller's session, check its state and the integrity code, and
// only then dispatch by call type: internal calls (0), legacy object calls
// (1), framework messages (2 and 3, `CheckFrameworkMessage`), service calls
// (0xFFF0-0xFFFF). What the layer does with a dispatched call it says
// through `ILegacyServerContext` (the remote manager). `RunServedRoutine` is
// the boundary every dispatched routine runs inside.
//
//   r = ServeV3Request(context, binding, request, &reply, tracer);
// Runs on the RPC runtime's threads, any number at once; no lock is held
// while a call is dispatched.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/win/rpc/rpc.h"
#include "platform/win/seh/seh.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/legacy/packets/headers.h"
#include "zyn/legacy/packets/packet.h"
#include "zyn/legacy/sessions/session.h"

namespace zyn::legacy {

// A framework message: u64 0, u32 payload length L, the payload, 3 bytes.
inline constexpr size_t kFrameworkMessageOverhead = 15;
inline constexpr size_t kFrameworkPayloadOffset = 12;
// A framework message whose size does not add up.
inline constexpr result_t eBadFrameworkMessage = eMediaError;
// The exception code a continuable raise uses to ask to go on.
inline constexpr uint32_t kContinueExecutionCode = 0x42849FD0u;

// zyn::legacy::ILegacyServerContext: what the server routines need of the
// layer. Called without locks of the routines.
struct ILegacyServerContext {
  virtual ~ILegacyServerContext() = default;
  // The session whose own session id is `id`, AddRef'd; eNotFound when
  // none. Cheap: called under nothing, takes the session lock inside.
  [[nodiscard]] virtual result_t FindSessionById(uint64_t id, objptr_t<DVSession>* out) noexcept = 0;
  // Type 0 (internal) on `session` (null for session id 0).
  [[nodiscard]] virtual result_t ServeInternalCall(DVSession* session, win::RPC_BINDING_HANDLE binding,
                                                   range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept = 0;
  // Type 1 (a legacy object call) on an established session that takes them.
  [[nodiscard]] virtual result_t ServeLegacyCall(DVSession* session, win::RPC_BINDING_HANDLE binding,
                                                 range_t<const uint8_t> data, std::vector<uint8_t>* out) noexcept = 0;
  // Types 2 and 3: the framework request `payload` (its size checked), with
  // the handles received (may be empty); the reply bytes in `*out`.
  [[nodiscard]] virtual result_t ServeFrameworkMessage(DVSession* session, win::RPC_BINDING_HANDLE binding,
                                                       range_t<const uint8_t> payload, HandleVector* handles,
                                                       std::vector<uint8_t>* out) noexcept = 0;
};

// zyn::legacy::CheckFrameworkMessage()
//
// The payload of a framework message: eBadFrameworkMessage (traced at 300
// with the texts of `routine`) for fewer than 15 bytes or a contained
// length L with L > length - 15 (compared so that no sum can wrap).
[[nodiscard]] result_t CheckFrameworkMessage(range_t<const uint8_t> message, const char* routine, ITracer* tracer,
                                             range_t<const uint8_t>* payload) noexcept;

// zyn::legacy::MakeFrameworkMessage()
//
// The framework message that carries `payload` (u64 0, u32 length, the
// payload, 3 zero bytes).
std::vector<uint8_t> MakeFrameworkMessage(range_t<const uint8_t> payload);

// zyn::legacy::IsFatalExceptionCode()
//
// The codes a served routine's boundary never turns into a result: stack
// overflow, illegal instruction, the guard-page, breakpoint and single-step
// codes, access violation, in-page error, privileged instruction, and the
// other faults after which the process's state cannot be trusted.
bool IsFatalExceptionCode(uint32_t code) noexcept;

// zyn::legacy::FatalFaultReporter
//
// Writes the dump of a fatal fault (the layer's WriteCrashDump path); set by
// the remote manager. Called in the faulting thread's filter.
using FatalFaultReporter = void (*)(win::EXCEPTION_POINTERS* pointers) noexcept;
void SetFatalFaultReporter(FatalFaultReporter reporter) noexcept;

// zyn::legacy::RunServedRoutine()
//
// Runs `routine` inside a guard frame: a C++ exception or a raised software
// exception becomes eUnknownException (traced at 300 "rmt\t<name> exception
// during method call"); a continuable raise of kContinueExecutionCode goes
// on where it was raised; a fatal fault (IsFatalExceptionCode) is reported
// through the fatal-fault reporter and ends the process with its code.
[[nodiscard]] result_t RunServedRoutine(const char* name, ITracer* tracer,
                                        const std::function<result_t()>& routine) noexcept;

// zyn::legacy::ServeV3Request()
//
// Procedure 4: `request` is the whole V3 request (its instance identifier
// checked by the procedure). Parse failure (fewer than 24 bytes: eInvalidSize),
// an unknown session or a session not yet established or not connected for
// a call type other than 0, a zero-session call of another type than 0
// (eNotFound each), a wrong integrity code (eInvalidSignature) are returned
// and nothing is dispatched. Otherwise `*reply` gets the V3 response with
// the dispatched call's result and data, and the result is 0. A call on a
// session whose connect is under way here (states 1 to 3) first waits for
// it to settle (at most 10 s; traced at 600 "rmt\tConnection for this
// session is being established, ID:<id> - wait"): when two connects cross,
// the deciding peer may call before this side has bound the session. The
// same holds for ServeV4Request.
[[nodiscard]] result_t ServeV3Request(ILegacyServerContext& context, win::RPC_BINDING_HANDLE binding,
                                      range_t<const uint8_t> request, std::vector<uint8_t>* reply,
                                      ITracer* tracer) noexcept;

// zyn::legacy::ServeV4Request()
//
// Procedure 5 on the parsed `reader`; the response is made `writer`'s call
// data (the response header, then the dispatched call's reply bytes, which
// stay in writer.ReplyData()). No call data (eNotFound), a short
// or unparsable V4 header, session id 0 (eNotFound), an unknown session, a
// session not established or not connected for a call type other than 0
// (eNotFound), a wrong integrity code (eInvalidSignature) are returned
// before the call is registered with the session: only a call that passed
// them enters its IncomingCallScope. Framework messages (2, 3) get their
// handles prepared and are dispatched; other types give a response with
// eUnexpected.
[[nodiscard]] result_t ServeV4Request(ILegacyServerContext& context, win::RPC_BINDING_HANDLE binding,
                                      RpcProtocolProcessorIn& reader, RpcProtocolProcessorOut& writer,
                                      ITracer* tracer) noexcept;

}  // namespace zyn::legacy
