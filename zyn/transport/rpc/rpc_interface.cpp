// The Windows RPC transport's interface record and status mapping.
#include "zyn/transport/rpc/rpc_interface.h"

#include <cstring>

#include "platform/win/core/error.h"
#include "platform/win/process/process.h"
#include "platform/win/system/process.h"
#include "zyn/base/trace.h"

namespace zyn::transport::rpc {

// Client and server must both build the record here from the same instance id, because the runtime
// matches them by UUID and version.
win::RPC_SERVER_INTERFACE MakeTransportRpcInterface(uint64_t instanceId, win::RPC_DISPATCH_TABLE* dispatch) noexcept {
  win::RPC_SERVER_INTERFACE record{};
  record.Length = sizeof(win::RPC_SERVER_INTERFACE);
  record.InterfaceId.SyntaxGUID = kTransportInterfaceTemplate;
  // Lowest byte first, the order InstanceIdOf reads back: 0x0102030405060708 becomes 08 07 06 05
  // 04 03 02 01.
  for (size_t i = 0; i < 8; ++i) record.InterfaceId.SyntaxGUID.Data4[i] = static_cast<uint8_t>(instanceId >> (8 * i));
  record.InterfaceId.SyntaxVersion = {2, 0};
  record.TransferSyntax.SyntaxGUID = {0x8A885D04u, 0x1CEBu, 0x11C9u, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}};
  record.TransferSyntax.SyntaxVersion = {2, 0};
  record.DispatchTable = dispatch;
  return record;
}

uint64_t InstanceIdOf(const win::RPC_SYNTAX_IDENTIFIER& id) noexcept {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= uint64_t{id.SyntaxGUID.Data4[i]} << (8 * i);
  return value;
}

result_t RpcStatusToResult(win::RPC_STATUS status) noexcept {
  switch (status) {
    case win::RPC_S_OK:
      return sOk;
    case win::RPC_S_PROCNUM_OUT_OF_RANGE:
      return eRpcProcedureOutOfRange;
    case kRpcAccessDenied:
      return eAccessDenied;
    case win::RPC_E_TIMEOUT:
    case 10060:
    case 11001:
      return eRpcTimeout;
    default:
      return eRpcCallFailed;
  }
}

// Call it right after the failed call on the same thread, since the runtime keeps these records
// per thread. If the enumeration cannot start, nothing is traced and the status comes back
// unchanged.
win::RPC_STATUS RpcExtendedErrorTrace(win::RPC_STATUS status, ITracer* tracer) noexcept {
  win::RPC_ERROR_ENUM_HANDLE handle{};
  if (win::RpcErrorStartEnumeration(&handle) != win::RPC_S_OK) return status;
  const uint32_t self = win::GetCurrentProcessId();
  win::RPC_STATUS result = status;
  for (;;) {
    win::RPC_EXTENDED_ERROR_INFO record{};
    // Version and NumberOfParameters are inputs that tell the runtime the record's layout and
    // parameter room, so they are set afresh for each record.
    record.Version = 1;
    record.NumberOfParameters = 4;
    if (win::RpcErrorGetNextRecord(&handle, 0, &record) != win::RPC_S_OK) break;
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tRPC error " << record.Status << " at PID " << record.ProcessID << "("
                                      << record.GeneratingComponent << ", " << unsigned{record.DetectionLocation}
                                      << ", 0x" << fmt::hex << unsigned{record.Flags} << ")";
    // Later records overwrite earlier ones: statuses 5 here, 1722 in another process and 1753 here
    // give 1753.
    if (record.ProcessID == self) result = record.Status;
  }
  win::RpcErrorEndEnumeration(&handle);
  return result;
}

// Both failure values lie at the top of the uint32_t range, so callers must compare with them
// before using the result as a session.
uint32_t RetrieveSessionId(uint32_t pid, ITracer* tracer) noexcept {
  uint32_t session = 0;
  if (win::ProcessIdToSessionId(pid, &session)) {
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tRetrieveSessionId: process with PID " << pid << " belong to session "
                                      << session;
    return session;
  }
  // Read before tracing, which could itself change the thread's last error. Windows reports an
  // unknown PID as an invalid parameter, hence the milder trace level for it.
  const uint32_t error = win::GetLastError();
  if (error == win::ERROR_INVALID_PARAMETER) {
    ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\tRetrieveSessionId: no process with PID " << pid;
    return 0xFFFFFFFEu;
  }
  ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tRetrieveSessionId: cannot get session ID for process with PID " << pid
                                    << ", error " << error;
  return 0xFFFFFFFFu;
}

}  // namespace zyn::transport::rpc
