// platform/win/alpc/alpc.h
//
// The ALPC stand-in: named connection ports, communication ports between
// processes, messages with the 40-byte port header, synchronous send and
// wait, port sections and views, security contexts, impersonation of a
// port's client, and I/O completion ports that ports are associated with.
// The native functions are also the exports of the built-in module "ntdll"
// (win::LoadLibraryW(u"ntdll") + GetProcAddress), which is how the ALPC
// layer finds them.
//
//   HANDLE port = nullptr;
//   win::NTSTATUS s = win::NtAlpcCreatePort(&port, &objectAttributes, &portAttributes);
//   HANDLE iocp = win::CreateIoCompletionPort(win::INVALID_HANDLE_VALUE, nullptr, 0, 0xFFFFFFFF);
//   win::ALPC_PORT_ASSOCIATE_COMPLETION_PORT assoc{reinterpret_cast<void*>(1), iocp};
//   win::NtAlpcSetInformation(port, win::AlpcAssociateCompletionPortInformation, &assoc, sizeof assoc);
//
// Every function is thread-safe and never throws; NT functions return an
// NTSTATUS, the completion-port functions false with win::GetLastError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win/core/error.h"

#include "platform/win/sync/handle.h"

namespace win {

using NTSTATUS = int32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035u);
inline constexpr NTSTATUS STATUS_PORT_DISCONNECTED = static_cast<NTSTATUS>(0xC0000037u);
inline constexpr NTSTATUS STATUS_PORT_CONNECTION_REFUSED = static_cast<NTSTATUS>(0xC0000041u);
inline constexpr NTSTATUS STATUS_BAD_IMPERSONATION_LEVEL = static_cast<NTSTATUS>(0xC00000A5u);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BBu);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120u);
inline constexpr NTSTATUS STATUS_CONNECTION_DISCONNECTED = static_cast<NTSTATUS>(0xC000020Cu);
inline constexpr NTSTATUS STATUS_REPLY_MESSAGE_MISMATCH = static_cast<NTSTATUS>(0xC000021Fu);
inline constexpr NTSTATUS STATUS_PORT_CLOSED = static_cast<NTSTATUS>(0xC0000700u);

// Port message types (the low byte of PORT_MESSAGE::Type).
inline constexpr uint16_t LPC_REQUEST = 1;
inline constexpr uint16_t LPC_REPLY = 2;
inline constexpr uint16_t LPC_DATAGRAM = 3;
inline constexpr uint16_t LPC_PORT_CLOSED = 5;
inline constexpr uint16_t LPC_CLIENT_DIED = 6;
inline constexpr uint16_t LPC_CONNECTION_REQUEST = 10;
inline constexpr uint16_t LPC_CONNECTION_REPLY = 11;
inline constexpr uint16_t LPC_CANCELED = 12;

// Message attributes.
inline constexpr uint32_t ALPC_MESSAGE_SECURITY_ATTRIBUTE = 0x80000000u;
inline constexpr uint32_t ALPC_MESSAGE_VIEW_ATTRIBUTE = 0x40000000u;
inline constexpr uint32_t ALPC_MESSAGE_CONTEXT_ATTRIBUTE = 0x20000000u;

// Send flags of NtAlpcSendWaitReceivePort and NtAlpcAcceptConnectPort.
inline constexpr uint32_t ALPC_MSGFLG_RELEASE_MESSAGE = 0x10000u;
inline constexpr uint32_t ALPC_MSGFLG_SYNC_REQUEST = 0x20000u;
inline constexpr uint32_t ALPC_MSGFLG_WAIT_ALERTABLE = 0x200000u;
// Flag of NtAlpcCreatePortSection.
inline constexpr uint32_t ALPC_SECTIONFLG_NO_SECTION_HANDLE = 0x40000u;
// View flag: give back (unmap) the view a received message brought.
inline constexpr uint32_t ALPC_VIEWFLG_UNMAP_EXISTING = 0x10000u;
// Security attribute flag: create a context handle.
inline constexpr uint32_t ALPC_SECFLG_CREATE_HANDLE = 0x20000u;

// Port information classes of NtAlpcSetInformation.
inline constexpr uint32_t AlpcAssociateCompletionPortInformation = 2;

// Largest port message (header included) a port carries.
inline constexpr uint32_t kAlpcMaxMessageLength = 4096;

// The 40-byte port message header; the message data follows it.
struct PORT_MESSAGE {
  uint16_t DataLength;
  uint16_t TotalLength;
  uint16_t Type;
  uint16_t DataInfoOffset;
  uint64_t UniqueProcess;  // sender's process id, filled on receive
  uint64_t UniqueThread;   // sender's thread id, filled on receive
  uint32_t MessageId;      // filled on send and receive
  uint32_t Reserved;
  uint64_t ClientViewSize;
};
static_assert(sizeof(PORT_MESSAGE) == 40);

struct UNICODE_STRING {
  uint16_t Length;         // bytes, no terminator
  uint16_t MaximumLength;  // bytes
  const char16_t* Buffer;
};

inline constexpr uint32_t OBJ_CASE_INSENSITIVE = 0x40;

struct OBJECT_ATTRIBUTES {
  uint32_t Length;  // 48
  HANDLE RootDirectory;
  const UNICODE_STRING* ObjectName;
  uint32_t Attributes;
  const void* SecurityDescriptor;        // self-relative form (platform/win/security), or null
  const void* SecurityQualityOfService;  // ignored
};
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);

struct SECURITY_QUALITY_OF_SERVICE {
  uint32_t Length;              // 12
  uint32_t ImpersonationLevel;  // 0 anonymous, 1 identification, 2 impersonation, 3 delegation
  uint8_t ContextTrackingMode;
  uint8_t EffectiveOnly;
  uint16_t Reserved;
};

struct ALPC_PORT_ATTRIBUTES {
  uint32_t Flags;
  SECURITY_QUALITY_OF_SERVICE SecurityQos;
  size_t MaxMessageLength;
  size_t MemoryBandwidth;
  size_t MaxPoolUsage;
  size_t MaxSectionSize;
  size_t MaxViewSize;
  size_t MaxTotalSectionSize;
  uint32_t DupObjectTypes;
  uint32_t Reserved;
};

// The attribute buffer: this header, then the allocated attributes in the
// order security, view, context (AlpcGetMessageAttribute finds them).
struct ALPC_MESSAGE_ATTRIBUTES {
  uint32_t AllocatedAttributes;
  uint32_t ValidAttributes;
};

struct ALPC_SECURITY_ATTR {
  uint32_t Flags;
  const SECURITY_QUALITY_OF_SERVICE* QoS;
  HANDLE ContextHandle;
};

struct ALPC_DATA_VIEW_ATTR {
  uint32_t Flags;
  HANDLE SectionHandle;
  void* ViewBase;
  size_t ViewSize;
};

struct ALPC_CONTEXT_ATTR {
  void* PortContext;
  void* MessageContext;
  uint32_t Sequence;
  uint32_t MessageId;
  uint32_t CallbackId;
};

struct ALPC_PORT_ASSOCIATE_COMPLETION_PORT {
  void* CompletionKey;
  HANDLE CompletionPort;
};

// win::NtAlpcCreatePort()
//
// A connection port named by `attributes->ObjectName` (case-insensitive: the
// name is folded to lower case; names longer than the socket address allows
// are hashed, the full name is still compared), guarded by the
// self-relative security descriptor in `attributes` (none: everyone may
// connect). Another port of that name in any process:
// STATUS_OBJECT_NAME_COLLISION. Without a name: STATUS_OBJECT_NAME_INVALID.
NTSTATUS NtAlpcCreatePort(HANDLE* port, const OBJECT_ATTRIBUTES* attributes,
                          const ALPC_PORT_ATTRIBUTES* portAttributes) noexcept;

// win::NtAlpcConnectPort() / win::NtAlpcConnectPortEx()
//
// Connects to the connection port `name` (Ex: the name in
// `connectionAttributes`) and sends `message` as the connection request; it
// returns at once with the new port. The server's acceptance arrives on it
// as a message of type LPC_CONNECTION_REPLY; a refusal (by the server or by
// the port's security descriptor) fails the next receive with
// STATUS_PORT_CONNECTION_REFUSED. No such port: STATUS_OBJECT_NAME_NOT_FOUND.
// The impersonation level of `portAttributes->SecurityQos` is what the
// server may do with this client.
NTSTATUS NtAlpcConnectPort(HANDLE* port, const UNICODE_STRING* name, const OBJECT_ATTRIBUTES* clientAttributes,
                           const ALPC_PORT_ATTRIBUTES* portAttributes, uint32_t flags, const void* requiredServerSid,
                           PORT_MESSAGE* message, size_t* bufferLength, ALPC_MESSAGE_ATTRIBUTES* outAttributes,
                           ALPC_MESSAGE_ATTRIBUTES* inAttributes, const int64_t* timeout) noexcept;
NTSTATUS NtAlpcConnectPortEx(HANDLE* port, const OBJECT_ATTRIBUTES* connectionAttributes,
                             const OBJECT_ATTRIBUTES* clientAttributes, const ALPC_PORT_ATTRIBUTES* portAttributes,
                             uint32_t flags, const void* serverSecurityRequirements, PORT_MESSAGE* message,
                             size_t* bufferLength, ALPC_MESSAGE_ATTRIBUTES* outAttributes,
                             ALPC_MESSAGE_ATTRIBUTES* inAttributes, const int64_t* timeout) noexcept;

// win::NtAlpcAcceptConnectPort()
//
// Answers the connection request `request` (received on `connectionPort`,
// found by its message id). With `accept` the new communication port comes
// back in `*port` with `portContext` (given in every later message's context
// attribute) and `request` travels to the client as the connection reply;
// without it the client is refused and `*port` is null. A request that is
// not pending: STATUS_REPLY_MESSAGE_MISMATCH.
NTSTATUS NtAlpcAcceptConnectPort(HANDLE* port, HANDLE connectionPort, uint32_t flags,
                                 const OBJECT_ATTRIBUTES* attributes, const ALPC_PORT_ATTRIBUTES* portAttributes,
                                 void* portContext, PORT_MESSAGE* request, ALPC_MESSAGE_ATTRIBUTES* attributesOfRequest,
                                 int accept) noexcept;

// win::NtAlpcSendWaitReceivePort()
//
// Sends `send` (when given) and receives into `receive` (when given).
// Sending: the header's pid, tid and message id are filled by the stand-in;
// with ALPC_MSGFLG_RELEASE_MESSAGE and the id of a received request still
// owed an answer it travels as that request's reply; with that flag and a
// received datagram or reply given back unchanged nothing travels (the
// message is released); otherwise it travels as a datagram, or with
// ALPC_MSGFLG_SYNC_REQUEST as a request whose reply the same call waits for
// and receives (matched by message id; other messages meanwhile stay
// queued for the port's receivers). A valid view attribute with a section
// and view sends that view along; its flag ALPC_VIEWFLG_UNMAP_EXISTING gives
// back the view that the answered message brought; a valid security
// attribute sends the context along. Receiving fills pid and tid from the
// kernel's credentials of the connection (a sender cannot forge them), the
// message id, the type, and the valid attributes (view: mapped here;
// security; context: the port context). A port associated with a
// completion port never blocks in a receive: nothing queued gives
// STATUS_TIMEOUT. A lost peer: one LPC_PORT_CLOSED message, then
// STATUS_PORT_DISCONNECTED; a sync wait whose peer is lost fails with
// STATUS_PORT_DISCONNECTED.
NTSTATUS NtAlpcSendWaitReceivePort(HANDLE port, uint32_t flags, PORT_MESSAGE* send,
                                   ALPC_MESSAGE_ATTRIBUTES* sendAttributes, PORT_MESSAGE* receive, size_t* bufferLength,
                                   ALPC_MESSAGE_ATTRIBUTES* receiveAttributes, const int64_t* timeout) noexcept;

// win::NtAlpcDisconnectPort(): ends the connection; the peer sees it closed.
NTSTATUS NtAlpcDisconnectPort(HANDLE port, uint32_t flags) noexcept;

// win::NtAlpcSetInformation(): class 2 associates the port with a completion
// port (ALPC_PORT_ASSOCIATE_COMPLETION_PORT, 16 bytes): every message that
// arrives, and what is queued already, posts the key once.
NTSTATUS NtAlpcSetInformation(HANDLE port, uint32_t informationClass, const void* information,
                              uint32_t length) noexcept;
// win::NtAlpcQueryInformation(), win::NtAlpcQueryInformationMessage(),
// win::NtAlpcCancelMessage(): no class or flag is offered:
// STATUS_INVALID_INFO_CLASS / STATUS_NOT_SUPPORTED.
NTSTATUS NtAlpcQueryInformation(HANDLE port, uint32_t informationClass, void* information, uint32_t length,
                                uint32_t* returnLength) noexcept;
NTSTATUS NtAlpcQueryInformationMessage(HANDLE port, PORT_MESSAGE* message, uint32_t informationClass, void* information,
                                       uint32_t length, uint32_t* returnLength) noexcept;
NTSTATUS NtAlpcCancelMessage(HANDLE port, uint32_t flags, void* messageContext) noexcept;

// win::NtYieldExecution(): gives up the processor (sched_yield); always
// STATUS_SUCCESS. Exported by "ntdll" beside the ALPC calls.
NTSTATUS NtYieldExecution() noexcept;

// win::NtAlpcCreatePortSection() / win::NtAlpcDeletePortSection()
//
// A section of `size` bytes (an anonymous shared memory file) that views
// are made of; `*actualSize` is `size` rounded up to pages.
NTSTATUS NtAlpcCreatePortSection(HANDLE port, uint32_t flags, HANDLE section, size_t size, HANDLE* alpcSection,
                                 size_t* actualSize) noexcept;
NTSTATUS NtAlpcDeletePortSection(HANDLE port, uint32_t flags, HANDLE alpcSection) noexcept;

// win::NtAlpcCreateSectionView() / win::NtAlpcDeleteSectionView()
//
// Maps the section `view->SectionHandle` (`view->ViewSize` bytes, 0: all)
// and fills ViewBase and ViewSize.
NTSTATUS NtAlpcCreateSectionView(HANDLE port, uint32_t flags, ALPC_DATA_VIEW_ATTR* view) noexcept;
NTSTATUS NtAlpcDeleteSectionView(HANDLE port, uint32_t flags, void* viewBase) noexcept;

// win::NtAlpcCreateSecurityContext() / win::NtAlpcDeleteSecurityContext()
//
// A security context of the port with the quality of service `attr->QoS`;
// with ALPC_SECFLG_CREATE_HANDLE its handle comes back in ContextHandle.
NTSTATUS NtAlpcCreateSecurityContext(HANDLE port, uint32_t flags, ALPC_SECURITY_ATTR* attr) noexcept;
NTSTATUS NtAlpcDeleteSecurityContext(HANDLE port, uint32_t flags, HANDLE context) noexcept;

// win::NtAlpcImpersonateClientOfPort() /
// win::NtAlpcImpersonateClientContainerOfPort()
//
// The calling thread impersonates the user of the process at the other end
// of `port` (by the kernel's credentials of the connection), as
// win::ImpersonateUid does; RevertToSelf ends it. `message` must be one
// received on the port from that process. A client that allowed less than
// identification (level 0): STATUS_BAD_IMPERSONATION_LEVEL.
NTSTATUS NtAlpcImpersonateClientOfPort(HANDLE port, PORT_MESSAGE* message, void* flags) noexcept;
NTSTATUS NtAlpcImpersonateClientContainerOfPort(HANDLE port, PORT_MESSAGE* message, uint32_t flags) noexcept;

// The attribute-buffer helpers.
size_t AlpcMaxAllowedMessageLength() noexcept;
uint32_t AlpcGetHeaderSize(uint32_t flags) noexcept;
NTSTATUS AlpcInitializeMessageAttribute(uint32_t attributeFlags, ALPC_MESSAGE_ATTRIBUTES* buffer, size_t bufferSize,
                                        size_t* requiredBufferSize) noexcept;
void* AlpcGetMessageAttribute(ALPC_MESSAGE_ATTRIBUTES* buffer, uint32_t attributeFlag) noexcept;

// I/O completion ports.
struct OVERLAPPED;
inline constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

// win::CreateIoCompletionPort(): only the form that creates a port
// (INVALID_HANDLE_VALUE, no existing port); ALPC ports are associated with
// NtAlpcSetInformation. `concurrency` is accepted and not enforced.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, uintptr_t key, uint32_t concurrency) noexcept;

// win::GetQueuedCompletionStatus()
//
// Waits up to `milliseconds` for a packet: a posted one or the key of an
// associated ALPC port that has a message. Closing the completion port's
// last handle wakes every waiter with ERROR_ABANDONED_WAIT_0; a time-out
// gives WAIT_TIMEOUT.
bool GetQueuedCompletionStatus(HANDLE completionPort, uint32_t* bytes, uintptr_t* key, OVERLAPPED** overlapped,
                               uint32_t milliseconds) noexcept;

// win::PostQueuedCompletionStatus(): queues one packet.
bool PostQueuedCompletionStatus(HANDLE completionPort, uint32_t bytes, uintptr_t key, OVERLAPPED* overlapped) noexcept;

namespace test_hooks {
// With `hidden` true, the built-in "ntdll" no longer exports `name`
// (GetProcAddress gives error 127), as on a system that predates it.
void SetNtdllExportHidden(std::string_view name, bool hidden);
// All of "ntdll"'s exports again.
void ResetNtdllExports();
}  // namespace test_hooks

}  // namespace win
