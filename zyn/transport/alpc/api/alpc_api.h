// zyn/transport/alpc/api/alpc_api.h
//
// The ALPC system interface: the process-wide table of the native ALPC
// functions (`zyn::transport::alpc::AlpcApi`, the object `alpcApi`), looked
// up by name in "ntdll" at run time, its one-time initialisation
// (`EnsureAlpcApi`), the one mapping of native statuses to result codes
// (`NtStatusToResult`) and the native constants the ALPC layer passes.
//
//   if (result_t r = alpc::EnsureAlpcApi(tracer); ZYN_FAILED(r)) return r;
//   NTSTATUS s = alpc::alpcApi.NtAlpcDisconnectPort(port, 0);
//
// After EnsureAlpcApi succeeded the table is read-only and read without a
// lock from any thread.
#pragma once

#include <cstdint>

#include "platform/win/alpc/alpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"

namespace zyn::transport::alpc {

using NTSTATUS = win::NTSTATUS;

// The native constants (the system's values).
namespace MessageAttributes {
inline constexpr uint32_t Security = 0x80000000u;
inline constexpr uint32_t View = 0x40000000u;
inline constexpr uint32_t Context = 0x20000000u;
inline constexpr uint32_t Allocated = 0xE0000000u;  // every message buffer has room for these
}  // namespace MessageAttributes
namespace MessageSendFlags {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t ReleaseMessage = 0x10000u;
inline constexpr uint32_t SyncRequest = 0x20000u;
}  // namespace MessageSendFlags
inline constexpr uint32_t kWorkerReceiveFlags = 0x200000u;  // alertable wait
namespace SectionFlags {
inline constexpr uint32_t NoSectionHandle = 0x40000u;
}  // namespace SectionFlags
namespace PortInformationClass {
inline constexpr uint32_t AssociateCompletionPortInformation = 2;
}  // namespace PortInformationClass
inline constexpr uint32_t kViewGivenBack = 0x10000u;

// Port message types: the low byte of PORT_MESSAGE::Type.
enum class MessageType : uint8_t {
  Undefined = 0,
  Request = 1,
  Reply = 2,
  Datagram = 3,
  PortClosed = 5,
  ClientDied = 6,
  ConnectionRequest = 10,
  ConnectionReply = 11,
  Canceled = 12,
};
inline MessageType GetMessageType(uint16_t type) noexcept { return static_cast<MessageType>(type & 0xFF); }

// A call that ran out of time (facility 2).
inline constexpr result_t eCallTimedOut = static_cast<result_t>(0x80020221u);

// The initialisation status before anyone initialised the table.
inline constexpr result_t kAlpcApiNotInitialized = eNotInitialized;

// zyn::transport::alpc::AlpcApi
//
// The 22 native functions in table order; entries 13 (NtAlpcConnectPortEx)
// and 18 (NtAlpcImpersonateClientContainerOfPort) may stay null.
struct AlpcApi {
  decltype(&win::NtAlpcCreatePort) NtAlpcCreatePort = nullptr;
  decltype(&win::NtAlpcDisconnectPort) NtAlpcDisconnectPort = nullptr;
  decltype(&win::NtAlpcQueryInformation) NtAlpcQueryInformation = nullptr;
  decltype(&win::NtAlpcSetInformation) NtAlpcSetInformation = nullptr;
  decltype(&win::NtAlpcCreatePortSection) NtAlpcCreatePortSection = nullptr;
  decltype(&win::NtAlpcDeletePortSection) NtAlpcDeletePortSection = nullptr;
  decltype(&win::NtAlpcCreateSectionView) NtAlpcCreateSectionView = nullptr;
  decltype(&win::NtAlpcDeleteSectionView) NtAlpcDeleteSectionView = nullptr;
  decltype(&win::NtAlpcCreateSecurityContext) NtAlpcCreateSecurityContext = nullptr;
  decltype(&win::NtAlpcDeleteSecurityContext) NtAlpcDeleteSecurityContext = nullptr;
  decltype(&win::NtAlpcQueryInformationMessage) NtAlpcQueryInformationMessage = nullptr;
  decltype(&win::NtAlpcConnectPort) NtAlpcConnectPort = nullptr;
  decltype(&win::NtAlpcConnectPortEx) NtAlpcConnectPortEx = nullptr;
  decltype(&win::NtAlpcAcceptConnectPort) NtAlpcAcceptConnectPort = nullptr;
  decltype(&win::NtAlpcSendWaitReceivePort) NtAlpcSendWaitReceivePort = nullptr;
  decltype(&win::NtAlpcCancelMessage) NtAlpcCancelMessage = nullptr;
  decltype(&win::NtAlpcImpersonateClientOfPort) NtAlpcImpersonateClientOfPort = nullptr;
  decltype(&win::NtAlpcImpersonateClientContainerOfPort) NtAlpcImpersonateClientContainerOfPort = nullptr;
  decltype(&win::AlpcMaxAllowedMessageLength) AlpcMaxAllowedMessageLength = nullptr;
  decltype(&win::AlpcGetHeaderSize) AlpcGetHeaderSize = nullptr;
  decltype(&win::AlpcInitializeMessageAttribute) AlpcInitializeMessageAttribute = nullptr;
  decltype(&win::AlpcGetMessageAttribute) AlpcGetMessageAttribute = nullptr;

  // AlpcApi::Init()
  //
  // Looks the 22 names up in "ntdll" in table order. 0 when every required
  // one was found (a missing optional one stays null); eSymbolNotFound at
  // the first missing required one (the later entries stay null);
  // eModuleNotFound without the module. Each failure is traced at 300
  // through `tracer` (may be null: nothing traced).
  [[nodiscard]] result_t Init(ITracer* tracer) noexcept;
};

// The process-wide table.
extern AlpcApi alpcApi;

// zyn::transport::alpc::EnsureAlpcApi()
//
// The process-wide initialisation status: the first caller runs
// alpcApi.Init(tracer) (exactly once, also when several threads arrive
// first together) and stores its result; every caller gets the stored
// result. A failed initialisation is not retried.
[[nodiscard]] result_t EnsureAlpcApi(ITracer* tracer) noexcept;

// zyn::transport::alpc::NtStatusToResult()
//
// The one conversion of a native status (or a wait status) into a result
// code: 0 -> 0; a timeout (0x102, 10060, 11001) -> 0x80020221; any other
// positive value -> 0x80020224; 0xC0000001 -> 0x80020225; 0xC0000005,
// 0xC0000022 and 0xC0000041 -> eAccessDenied; any other negative value ->
// 0x80020224.
[[nodiscard]] result_t NtStatusToResult(NTSTATUS status) noexcept;

}  // namespace zyn::transport::alpc
