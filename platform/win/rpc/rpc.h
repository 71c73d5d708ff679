// platform/win/rpc/rpc.h
//
// The RPC runtime as the transports and the legacy layer call it: string
// bindings and binding handles over "ncalrpc" (Unix sockets under the runtime
// root) and "ncacn_ip_tcp" (127.0.0.1 only), server endpoints (named or
// dynamic), interfaces registered with raw dispatch tables, the raw message
// calls (`I_RpcGetBuffer`, `I_RpcSendReceive`, `I_RpcFreeBuffer`), raised
// statuses, the caller's process id and call attributes, impersonation of the
// caller, authentication settings, time-outs and cancellation, extended error
// records, NDR context handles with rundown, and the endpoint mapper
// (machine-wide records under the runtime root).
//
//   RPC_MESSAGE m{};
//   m.Handle = binding; m.RpcInterfaceInformation = &client_if; m.ProcNum = 2; m.BufferLength = 8;
//   if (win::I_RpcGetBuffer(&m) == 0) { fill(m.Buffer); status = win::I_RpcSendReceive(&m); }
//   ... read m.Buffer / m.BufferLength ...; win::I_RpcFreeBuffer(&m);
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/sync/handle.h"

namespace win {

using RPC_STATUS = uint32_t;

// Statuses of the runtime (the Windows numbers).
inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_INVALID_ARG = 87;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_BINDING = 1700;
inline constexpr RPC_STATUS RPC_S_WRONG_KIND_OF_BINDING = 1701;
inline constexpr RPC_STATUS RPC_S_INVALID_BINDING = 1702;
inline constexpr RPC_STATUS RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
inline constexpr RPC_STATUS RPC_S_INVALID_RPC_PROTSEQ = 1704;
inline constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1705;
inline constexpr RPC_STATUS RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
inline constexpr RPC_STATUS RPC_S_INVALID_NET_ADDR = 1707;
inline constexpr RPC_STATUS RPC_S_INVALID_TIMEOUT = 1709;
inline constexpr RPC_STATUS RPC_S_ALREADY_REGISTERED = 1711;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_IF = 1717;
inline constexpr RPC_STATUS RPC_S_NO_BINDINGS = 1718;
inline constexpr RPC_STATUS RPC_S_CANT_CREATE_ENDPOINT = 1720;
inline constexpr RPC_STATUS RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr RPC_STATUS RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr RPC_STATUS RPC_S_NO_CALL_ACTIVE = 1725;
inline constexpr RPC_STATUS RPC_S_CALL_FAILED = 1726;
inline constexpr RPC_STATUS RPC_S_PROTOCOL_ERROR = 1728;
inline constexpr RPC_STATUS RPC_S_DUPLICATE_ENDPOINT = 1740;
inline constexpr RPC_STATUS RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_AUTHN_SERVICE = 1747;
inline constexpr RPC_STATUS RPC_S_UNKNOWN_AUTHN_LEVEL = 1748;
inline constexpr RPC_STATUS EPT_S_CANT_PERFORM_OP = 1752;
inline constexpr RPC_STATUS RPC_S_INTERFACE_NOT_FOUND = 1759;
inline constexpr RPC_STATUS RPC_S_ENTRY_NOT_FOUND = 1761;
inline constexpr RPC_STATUS RPC_S_CANNOT_SUPPORT = 1764;
inline constexpr RPC_STATUS RPC_S_INTERNAL_ERROR = 1766;
inline constexpr RPC_STATUS RPC_X_NO_MORE_ENTRIES = 1772;
inline constexpr RPC_STATUS RPC_X_SS_CONTEXT_MISMATCH = 6;  // ERROR_INVALID_HANDLE, as the runtime gives it
inline constexpr RPC_STATUS RPC_S_CALL_CANCELLED = 1818;
// A call that got no reply within the binding's call time-out.
inline constexpr RPC_STATUS RPC_E_TIMEOUT = 0x8001011F;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using UUID = GUID;
bool operator==(const GUID& a, const GUID& b) noexcept;

struct RPC_VERSION {
  uint16_t MajorVersion;
  uint16_t MinorVersion;
};

struct RPC_SYNTAX_IDENTIFIER {
  GUID SyntaxGUID;
  RPC_VERSION SyntaxVersion;
};

// The interface identity the endpoint mapper and its enumeration use.
struct RPC_IF_ID {
  UUID Uuid;
  uint16_t VersMajor;
  uint16_t VersMinor;
};

struct RPC_MESSAGE;
using RPC_DISPATCH_FUNCTION = void (*)(RPC_MESSAGE* message);

struct RPC_DISPATCH_TABLE {
  uint32_t DispatchTableCount;
  RPC_DISPATCH_FUNCTION* DispatchTable;
  intptr_t Reserved;
};

// The server and client interface record (96 bytes; both share the layout).
struct RPC_SERVER_INTERFACE {
  uint32_t Length;
  RPC_SYNTAX_IDENTIFIER InterfaceId;
  RPC_SYNTAX_IDENTIFIER TransferSyntax;
  RPC_DISPATCH_TABLE* DispatchTable;
  uint32_t RpcProtseqEndpointCount;
  void* RpcProtseqEndpoint;
  void* DefaultManagerEpv;
  const void* InterpreterInfo;
  uint32_t Flags;
};
using RPC_CLIENT_INTERFACE = RPC_SERVER_INTERFACE;
static_assert(sizeof(RPC_SERVER_INTERFACE) == 96);

// A binding handle: made from a string binding (client) or handed to a server
// routine in RPC_MESSAGE::Handle (the call's server binding).
using RPC_BINDING_HANDLE = void*;

struct RPC_BINDING_VECTOR {
  uint32_t Count;
  RPC_BINDING_HANDLE BindingH[1];
};

struct UUID_VECTOR {
  uint32_t Count;
  UUID* Uuid[1];
};

struct RPC_MESSAGE {
  RPC_BINDING_HANDLE Handle;
  uint32_t DataRepresentation;
  void* Buffer;
  uint32_t BufferLength;
  uint32_t ProcNum;
  const RPC_SYNTAX_IDENTIFIER* TransferSyntax;
  const void* RpcInterfaceInformation;
  void* ReservedForRuntime;
  const void* ManagerEpv;
  void* ImportContext;
  uint32_t RpcFlags;
};

// The data representation of every message here: little-endian, ASCII, IEEE.
inline constexpr uint32_t NDR_LOCAL_DATA_REPRESENTATION = 0x10;

// ---------------------------------------------------------------------------
// String bindings: "ObjectUuid@ProtSeq:NetworkAddr[Endpoint,Options]". In the
// text the characters \ @ : [ ] , of a part are written with a backslash
// before them. Strings handed out are freed with RpcStringFreeA.

RPC_STATUS RpcStringBindingComposeA(const char* object_uuid, const char* protseq, const char* network_addr,
                                    const char* endpoint, const char* options, char** string_binding) noexcept;
// Any out pointer may be null. Errors: RPC_S_INVALID_STRING_BINDING.
RPC_STATUS RpcStringBindingParseA(const char* string_binding, char** object_uuid, char** protseq, char** network_addr,
                                  char** endpoint, char** options) noexcept;
RPC_STATUS RpcStringFreeA(char** string) noexcept;
RPC_STATUS RpcStringFreeW(char16_t** string) noexcept;

// Text form of a UUID ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case).
RPC_STATUS UuidToStringA(const UUID* uuid, char** text) noexcept;
RPC_STATUS UuidFromStringA(const char* text, UUID* uuid) noexcept;

// ---------------------------------------------------------------------------
// Client bindings.

// A binding to the server the string names. "ncalrpc" needs an endpoint and no
// network address (or "localhost"); "ncacn_ip_tcp" an endpoint (port) and the
// address 127.0.0.1, "localhost" or none; any other address gives
// RPC_S_INVALID_NET_ADDR, any other protocol sequence
// RPC_S_PROTSEQ_NOT_SUPPORTED. Nothing is connected yet.
RPC_STATUS RpcBindingFromStringBindingA(const char* string_binding, RPC_BINDING_HANDLE* binding) noexcept;
RPC_STATUS RpcBindingToStringBindingA(RPC_BINDING_HANDLE binding, char** string_binding) noexcept;
// A new binding to the same server with the same settings; it has its own
// association (connections and context handles).
RPC_STATUS RpcBindingCopy(RPC_BINDING_HANDLE source, RPC_BINDING_HANDLE* copy) noexcept;
// Frees the binding and sets `*binding` null. Its association ends when no
// client context handle made over it is left.
RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) noexcept;
RPC_STATUS RpcBindingVectorFree(RPC_BINDING_VECTOR** vector) noexcept;

// Authentication and quality of service: recorded on the binding and reported
// to the server in its call attributes. Only levels none (1) and default (0),
// and services none (0) and default (0xFFFFFFFF), exist here.
inline constexpr uint32_t RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr uint32_t RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr uint32_t RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;  // the highest level a binding may record
inline constexpr uint32_t RPC_C_AUTHN_NONE = 0;
inline constexpr uint32_t RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;
inline constexpr uint32_t RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr uint32_t RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr uint32_t RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr uint32_t RPC_C_QOS_IDENTITY_STATIC = 0;
inline constexpr uint32_t RPC_C_QOS_IDENTITY_DYNAMIC = 1;

struct RPC_SECURITY_QOS {
  uint32_t Version;
  uint32_t Capabilities;
  uint32_t IdentityTracking;
  uint32_t ImpersonationType;
};

RPC_STATUS RpcBindingSetAuthInfoExA(RPC_BINDING_HANDLE binding, const char* server_principal, uint32_t authn_level,
                                    uint32_t authn_service, void* identity, uint32_t authz_service,
                                    const RPC_SECURITY_QOS* qos) noexcept;
RPC_STATUS RpcBindingSetAuthInfoExW(RPC_BINDING_HANDLE binding, const char16_t* server_principal, uint32_t authn_level,
                                    uint32_t authn_service, void* identity, uint32_t authz_service,
                                    const RPC_SECURITY_QOS* qos) noexcept;
// What RpcBindingSetAuthInfoEx recorded (null pointers are skipped).
RPC_STATUS RpcBindingInqAuthInfoEx(RPC_BINDING_HANDLE binding, uint32_t* authn_level, uint32_t* authn_service,
                                   RPC_SECURITY_QOS* qos) noexcept;

// Communication time-out, 0 (RPC_C_BINDING_MIN_TIMEOUT) to 10 (infinite),
// default 5: how long a call waits for a server that accepts no connection.
inline constexpr uint32_t RPC_C_BINDING_MIN_TIMEOUT = 0;
inline constexpr uint32_t RPC_C_BINDING_DEFAULT_TIMEOUT = 5;
inline constexpr uint32_t RPC_C_BINDING_INFINITE_TIMEOUT = 10;
RPC_STATUS RpcMgmtSetComTimeout(RPC_BINDING_HANDLE binding, uint32_t timeout) noexcept;
RPC_STATUS RpcMgmtInqComTimeout(RPC_BINDING_HANDLE binding, uint32_t* timeout) noexcept;

// Binding options: RPC_C_OPT_CALL_TIMEOUT, in milliseconds (0: none, the
// default): a call that has no reply after that long ends with RPC_E_TIMEOUT.
inline constexpr uint32_t RPC_C_OPT_CALL_TIMEOUT = 12;
RPC_STATUS RpcBindingSetOption(RPC_BINDING_HANDLE binding, uint32_t option, uintptr_t value) noexcept;

// The calling thread's cancel time-out in seconds (-1, the default: wait for
// the server's reply without limit). A cancelled call returns
// RPC_S_CALL_CANCELLED once that time has passed without a reply; 0 ends it
// at once.
RPC_STATUS RpcMgmtSetCancelTimeout(int32_t seconds) noexcept;

// Cancels the call that `thread` (a thread handle) is blocked in, if any; a
// thread that is not in a call is not affected. Errors: not a thread,
// RPC_S_INVALID_ARG.
RPC_STATUS RpcCancelThread(HANDLE thread) noexcept;
RPC_STATUS RpcCancelThreadEx(HANDLE thread, int32_t timeout_seconds) noexcept;

// ---------------------------------------------------------------------------
// Raw message calls.

// Client (Handle is a client binding): a request buffer of BufferLength
// bytes. Server (inside a server routine, Handle the call's binding): the
// reply buffer of BufferLength bytes; the request buffer stays readable until
// the routine returns. Errors: RPC_S_INVALID_BINDING, RPC_S_OUT_OF_MEMORY.
RPC_STATUS I_RpcGetBuffer(RPC_MESSAGE* message) noexcept;
// Sends the request and waits for the reply, which replaces Buffer and
// BufferLength (the request buffer is freed). On failure Buffer is null.
// Statuses: the one the server routine raised; RPC_S_UNKNOWN_IF,
// RPC_S_PROCNUM_OUT_OF_RANGE, RPC_S_SERVER_TOO_BUSY from the server;
// RPC_S_SERVER_UNAVAILABLE when no server accepts; RPC_S_CALL_FAILED when the
// connection broke during the call; RPC_S_CALL_CANCELLED, RPC_E_TIMEOUT.
RPC_STATUS I_RpcSendReceive(RPC_MESSAGE* message) noexcept;
RPC_STATUS I_RpcFreeBuffer(RPC_MESSAGE* message) noexcept;

// Inside a server routine: ends the routine; the client's I_RpcSendReceive
// returns `status`. Outside one: the process ends (as an unhandled exception).
[[noreturn]] void RpcRaiseException(RPC_STATUS status);

// ---------------------------------------------------------------------------
// Servers.

// Opens an endpoint of this process. "ncalrpc": a name (any text; dynamic:
// RpcServerUseProtseqA picks one); a name that another live process serves,
// or this process already, gives RPC_S_DUPLICATE_ENDPOINT. "ncacn_ip_tcp": a
// port on 127.0.0.1 (dynamic: port 0). `max_calls` is kept; `security` (a
// security descriptor) is accepted and not enforced.
RPC_STATUS RpcServerUseProtseqEpA(const char* protseq, uint32_t max_calls, const char* endpoint,
                                  const void* security) noexcept;
RPC_STATUS RpcServerUseProtseqA(const char* protseq, uint32_t max_calls, const void* security) noexcept;
// Bindings of every endpoint this process serves, RPC_S_NO_BINDINGS when none.
RPC_STATUS RpcServerInqBindings(RPC_BINDING_VECTOR** vector) noexcept;

inline constexpr uint32_t RPC_IF_AUTOLISTEN = 0x0001;
inline constexpr uint32_t RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH = 0x0010;
inline constexpr uint32_t RPC_C_LISTEN_MAX_CALLS_DEFAULT = 1234;
using RPC_IF_CALLBACK_FN = RPC_STATUS (*)(const void* interface_handle, void* context);

// Registers an interface (by UUID and version) with its dispatch table; calls
// arrive on every endpoint of the process. More than `max_calls` calls of the
// interface at once: the extra ones get RPC_S_SERVER_TOO_BUSY. A second
// registration of the same UUID and version: RPC_S_ALREADY_REGISTERED. A
// security callback is called before each call; a non-zero answer refuses it
// with that status.
RPC_STATUS RpcServerRegisterIfEx(const RPC_SERVER_INTERFACE* iface_record, const UUID* mgr_type, const void* mgr_epv,
                                 uint32_t flags, uint32_t max_calls, RPC_IF_CALLBACK_FN callback) noexcept;
RPC_STATUS RpcServerRegisterIf3(const RPC_SERVER_INTERFACE* iface_record, const UUID* mgr_type, const void* mgr_epv,
                                uint32_t flags, uint32_t max_calls, uint32_t max_rpc_size, RPC_IF_CALLBACK_FN callback,
                                const void* security) noexcept;
// Withdraws the interface (null: every interface); with `wait`, returns once
// its running calls ended. Context handles are not run down. Errors:
// RPC_S_UNKNOWN_IF.
RPC_STATUS RpcServerUnregisterIf(const RPC_SERVER_INTERFACE* iface_record, const UUID* mgr_type,
                                 uint32_t wait) noexcept;
RPC_STATUS RpcServerUnregisterIfEx(const RPC_SERVER_INTERFACE* iface_record, const UUID* mgr_type,
                                   int32_t rundown_context_handles) noexcept;
// Shuts the server of this process down: every endpoint is closed and every
// association dropped without running context rundowns.
RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding) noexcept;

// The transport of the current call (a server routine's thread, `binding`
// null or the call's binding): TRANSPORT_TYPE_LPC over "ncalrpc",
// TRANSPORT_TYPE_CN over "ncacn_ip_tcp". Errors: not in a call,
// RPC_S_NO_CALL_ACTIVE; a null `type`, RPC_S_INVALID_ARG.
inline constexpr uint32_t TRANSPORT_TYPE_CN = 0x01;
inline constexpr uint32_t TRANSPORT_TYPE_LPC = 0x04;
RPC_STATUS I_RpcBindingInqTransportType(RPC_BINDING_HANDLE binding, uint32_t* type) noexcept;

// The caller of the current call (a server routine's thread, `binding` null
// or the call's binding): its process id over "ncalrpc" (from the kernel's
// credentials of the connection). Errors: not in a call,
// RPC_S_NO_CALL_ACTIVE; over TCP, RPC_S_CANNOT_SUPPORT.
RPC_STATUS I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE binding, uint32_t* pid) noexcept;

inline constexpr uint32_t RPC_QUERY_CLIENT_PID = 0x10;
inline constexpr uint32_t RPC_PROTSEQ_TCP = 1;
inline constexpr uint32_t RPC_PROTSEQ_LRPC = 3;
inline constexpr uint32_t rcclLocal = 1;
inline constexpr uint32_t rcclRemote = 2;

// Version 2 call attributes (the fields the system reads).
struct RPC_CALL_ATTRIBUTES_V2 {
  uint32_t Version;  // 2
  uint32_t Flags;    // RPC_QUERY_CLIENT_PID asks for ClientPID
  uint32_t AuthenticationLevel;
  uint32_t AuthenticationService;
  uint32_t ImpersonationLevel;  // what the client's quality of service asked
  uint32_t NullSession;
  uint32_t KernelModeCaller;
  uint32_t ProtocolSequence;  // RPC_PROTSEQ_LRPC or RPC_PROTSEQ_TCP
  uint32_t IsClientLocal;     // rcclLocal / rcclRemote-less loopback: rcclLocal
  HANDLE ClientPID;           // the process id, for RPC_QUERY_CLIENT_PID over "ncalrpc"
  uint32_t OpNum;
  UUID InterfaceUuid;
};
// Errors: not in a call, RPC_S_NO_CALL_ACTIVE; Version other than 2,
// RPC_S_INVALID_ARG; the client process id asked over TCP, RPC_S_CANNOT_SUPPORT.
RPC_STATUS RpcServerInqCallAttributesW(RPC_BINDING_HANDLE binding, RPC_CALL_ATTRIBUTES_V2* attributes) noexcept;
RPC_STATUS RpcServerInqCallAttributesA(RPC_BINDING_HANDLE binding, RPC_CALL_ATTRIBUTES_V2* attributes) noexcept;

// The server routine's thread impersonates the caller (its user, from the
// kernel's credentials of the connection), until RpcRevertToSelf or the end of
// the routine. Errors: not in a call, RPC_S_NO_CALL_ACTIVE; over TCP,
// RPC_S_CANNOT_SUPPORT; the client forbade it (anonymous level),
// RPC_S_CANNOT_SUPPORT.
RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE binding) noexcept;
RPC_STATUS RpcRevertToSelf() noexcept;

// ---------------------------------------------------------------------------
// NDR context handles (20 bytes on the wire: u32 attributes 0, then a UUID;
// all zero for none). A server context belongs to the association of the
// call; when the association ends (the client freed its binding and
// contexts, or died), the rundown routine of each live context runs with its
// user value on a runtime thread.

using NDR_RUNDOWN = void (*)(void* user_context);

struct NDR_SCONTEXT_1 {
  void* userContext;
};
using NDR_SCONTEXT = NDR_SCONTEXT_1*;
using NDR_CCONTEXT = void*;

// Server: the context the 20 bytes at `buffer` name in the current call's
// association (`buffer` null or all zero: a new one, userContext null). An
// unknown context raises RPC_X_SS_CONTEXT_MISMATCH.
NDR_SCONTEXT NDRSContextUnmarshall(const void* buffer, uint32_t data_representation);
// Server: writes the context's 20 bytes to `buffer`. A userContext of null
// ends the context (zero bytes written, no rundown); otherwise it is live and
// `rundown` runs if its association ends.
void NDRSContextMarshall(NDR_SCONTEXT context, void* buffer, NDR_RUNDOWN rundown);

// Client: makes, updates or (for all-zero bytes) ends `*context` from the 20
// bytes of a reply over `binding`.
void NDRCContextUnmarshall(NDR_CCONTEXT* context, RPC_BINDING_HANDLE binding, const void* buffer,
                           uint32_t data_representation);
void NDRCContextMarshall(NDR_CCONTEXT context, void* buffer);
// The binding (its association) a client context was made over.
RPC_BINDING_HANDLE NDRCContextBinding(NDR_CCONTEXT context);
// Drops a client context locally (no call); its association ends with the
// last reference, which the server sees as a rundown.
void RpcSsDestroyClientContext(void** context);

// ---------------------------------------------------------------------------
// Extended error records of the calling thread's last failed call.

struct RPC_ERROR_ENUM_HANDLE {
  uint32_t Signature;
  void* CurrentPos;
  void* Head;
};

struct RPC_EXTENDED_ERROR_INFO {
  uint32_t Version;  // 1
  char16_t* ComputerName;
  uint32_t ProcessID;
  uint64_t SystemTime;  // 100-ns units since 1601
  uint32_t GeneratingComponent;
  uint32_t Status;
  uint16_t DetectionLocation;
  uint16_t Flags;
  int32_t NumberOfParameters;
};

// Component numbers of the records: the client runtime, the server runtime,
// the server's application (a raised status).
inline constexpr uint32_t kRpcComponentClient = 2;
inline constexpr uint32_t kRpcComponentServer = 3;
inline constexpr uint32_t kRpcComponentApplication = 1;

// RPC_S_ENTRY_NOT_FOUND when there are none.
RPC_STATUS RpcErrorStartEnumeration(RPC_ERROR_ENUM_HANDLE* handle) noexcept;
// The next record (oldest first), RPC_S_ENTRY_NOT_FOUND past the last.
RPC_STATUS RpcErrorGetNextRecord(RPC_ERROR_ENUM_HANDLE* handle, int copy_strings,
                                 RPC_EXTENDED_ERROR_INFO* record) noexcept;
RPC_STATUS RpcErrorEndEnumeration(RPC_ERROR_ENUM_HANDLE* handle) noexcept;

// ---------------------------------------------------------------------------
// The endpoint mapper: records {interface + version, string binding, object
// UUID, annotation} shared by every process under the runtime root, one file
// per record, kept while their owner lives.

// One record per binding and object UUID (the nil UUID when `objects` is
// null); a record equal in every part to one of this process is replaced.
// The annotation is at most 64 bytes. Errors: RPC_S_INVALID_BINDING,
// EPT_S_CANT_PERFORM_OP (the folder cannot be written).
RPC_STATUS RpcEpRegisterA(const RPC_SERVER_INTERFACE* iface_record, const RPC_BINDING_VECTOR* bindings,
                          const UUID_VECTOR* objects, const char* annotation) noexcept;
RPC_STATUS RpcEpRegisterW(const RPC_SERVER_INTERFACE* iface_record, const RPC_BINDING_VECTOR* bindings,
                          const UUID_VECTOR* objects, const char16_t* annotation) noexcept;
// Removes this process's records of the interface (UUID and version), the
// bindings and the objects (null: any object). RPC_S_OK when at least one was
// removed, else EPT_S_NOT_REGISTERED. Records of other processes are never
// touched.
inline constexpr RPC_STATUS EPT_S_NOT_REGISTERED = 1753;
RPC_STATUS RpcEpUnregister(const RPC_SERVER_INTERFACE* iface_record, const RPC_BINDING_VECTOR* bindings,
                           const UUID_VECTOR* objects) noexcept;

inline constexpr uint32_t RPC_C_EP_ALL_ELTS = 0;
inline constexpr uint32_t RPC_C_EP_MATCH_BY_IF = 1;
inline constexpr uint32_t RPC_C_EP_MATCH_BY_OBJ = 2;
inline constexpr uint32_t RPC_C_EP_MATCH_BY_BOTH = 3;
inline constexpr uint32_t RPC_C_VERS_ALL = 1;
inline constexpr uint32_t RPC_C_VERS_COMPATIBLE = 2;
inline constexpr uint32_t RPC_C_VERS_EXACT = 3;
inline constexpr uint32_t RPC_C_VERS_MAJOR_ONLY = 4;
inline constexpr uint32_t RPC_C_VERS_UPTO = 5;

using RPC_EP_INQ_HANDLE = void*;
// Starts an enumeration of the records (`ep_binding` must be null: the local
// mapper) that match by interface (UUID; versions by `vers_option`), by
// object UUID, or both. The records are read at once; those of owners that
// have ended are skipped and their files removed.
RPC_STATUS RpcMgmtEpEltInqBegin(RPC_BINDING_HANDLE ep_binding, uint32_t inquiry_type, const RPC_IF_ID* if_id,
                                uint32_t vers_option, const UUID* object_uuid, RPC_EP_INQ_HANDLE* context) noexcept;
// The next record: any out pointer may be null; the binding is freed with
// RpcBindingFree, the annotation with RpcStringFreeA (null when the record has
// none). RPC_X_NO_MORE_ENTRIES past the last.
RPC_STATUS RpcMgmtEpEltInqNextA(RPC_EP_INQ_HANDLE context, RPC_IF_ID* if_id, RPC_BINDING_HANDLE* binding,
                                UUID* object_uuid, char** annotation) noexcept;
RPC_STATUS RpcMgmtEpEltInqNextW(RPC_EP_INQ_HANDLE context, RPC_IF_ID* if_id, RPC_BINDING_HANDLE* binding,
                                UUID* object_uuid, char16_t** annotation) noexcept;
RPC_STATUS RpcMgmtEpEltInqDone(RPC_EP_INQ_HANDLE* context) noexcept;

// ---------------------------------------------------------------------------
// Tuning (not part of the original's interface).

// How long a thread that waits for a message (a client for its reply, a
// server connection for the next request) polls before it blocks, in
// microseconds (0: block at once; the default is 20). Process-wide; read at
// each wait.
void SetRpcSpinMicroseconds(uint32_t microseconds) noexcept;

// The most connections this process's server keeps open at once, over all
// its endpoints (the default is 512); a connection beyond it is closed as
// soon as it is accepted. Process-wide; read at each accept.
void SetRpcMaxServerConnections(uint32_t connections) noexcept;

// Test hook: the bytes the receive buffers of this process's connections
// (client and server) hold now, the most they held at once, and the bytes
// received into them so far.
struct RpcReceiveStats {
  uint64_t buffered;
  uint64_t peak;
  uint64_t received;
};
RpcReceiveStats TEST_RpcReceiveStats() noexcept;

// Test hook: server context handles that exist in this process (made by
// NDRSContextUnmarshall and not yet ended, marshalled or not).
uint32_t TEST_RpcServerContextCount() noexcept;

// Test hook: the runtime is the built-in module "rpcrt4" (GetModuleHandleW
// of the module stand-in finds it as "Rpcrt4.dll"); with `exported` false it
// no longer exports RpcServerRegisterIf3 (GetProcAddress gives error 127), as
// on a system whose runtime predates it. Process-wide; the default is true.
void TEST_SetRpcServerRegisterIf3Exported(bool exported) noexcept;

}  // namespace win
