// zyn/transport/name_service/records.h
//
// How the name services spell their records in the RPC endpoint mapper: the
// folded FNV-1a hash, the interface identifier of a name (`MakeInterfaceId`:
// a 32-bit scheme value, the name's hash, an 8-byte kind name and a version
// that only the publishing process knows), the object UUIDs, the 96-byte
// server interface record, publishing and withdrawing one record
// (`PublishRecord`, `WithdrawRecord`) and the walk over the mapper's records
// (`WalkEndpointMapper`). The framework's name service and the legacy one
// both build on these; the error traces read "rmt\tName resolution: <text>
// (<code>)" (`TraceNameError`).
//
//   win::RPC_SYNTAX_IDENTIFIER id{};
//   r = MakeInterfaceId(kEndpointIfaceFixedName, name, productShortId, moduleValue, &id, tracer);
//
// Everything here is thread-safe; no lock is held across a runtime call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/win/rpc/rpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"

namespace zyn::name_service {

// The 8-byte kind names (Data4 of an interface identifier), no terminator.
using FixedName = char[9];
inline constexpr FixedName kEndpointIfaceFixedName = "ZYNREPTS";
inline constexpr FixedName kProcessIfaceFixedName = "ZYNRPIDS";
// Bytes 4-7 of the object UUID of every framework record.
inline constexpr char kObjectUuidTag[4] = {'Z', 'Y', 'N', 'R'};

// Flags and call limit of every registration of a record's interface
// (autolisten, callbacks without authentication).
inline constexpr uint32_t kRecordInterfaceFlags = 0x11u;
inline constexpr uint32_t kRecordMaxCalls = 1234u;

// zyn::name_service::FoldedFnv1a64()
//
// FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3) of the
// bytes, folded to 32 bits as high XOR low. Of no bytes: 0x4FD0BFC1.
uint32_t FoldedFnv1a64(const void* bytes, size_t size) noexcept;
inline uint32_t FoldedFnv1a64(std::string_view text) noexcept { return FoldedFnv1a64(text.data(), text.size()); }

// zyn::name_service::ModuleValueHash()
//
// FoldedFnv1a64 of the 8 bytes of a module handle, least significant first.
uint32_t ModuleValueHash(uint64_t moduleValue) noexcept;

// zyn::name_service::RecordVersion()
//
// The version of this process's records: pid XOR ModuleValueHash(module),
// major the high and minor the low 16 bits.
win::RPC_VERSION RecordVersion(uint32_t pid, uint64_t moduleValue) noexcept;

// zyn::name_service::MakeInterfaceId()
//
// {Data1 `data1`, Data2/Data3 the low/high half of FoldedFnv1a64(name),
// Data4 the 8 bytes of `fixedName`} with RecordVersion(current process,
// `moduleValue`). An empty name: eInvalidArgument after the error trace
// `emptyNameText` ("publishing empty name").
[[nodiscard]] result_t MakeInterfaceId(const char* fixedName, std::string_view name, uint32_t data1,
                                       uint64_t moduleValue, win::RPC_SYNTAX_IDENTIFIER* id, ITracer* tracer,
                                       std::string_view emptyNameText = "publishing empty name") noexcept;

// zyn::name_service::MakeObjectUuid() / ReadObjectUuid()
//
// The framework's object UUID {u32 pid, "ZYNR", u64 instance id}; reading
// gives false when bytes 4-7 are not "ZYNR".
win::UUID MakeObjectUuid(uint32_t pid, uint64_t instanceId) noexcept;
bool ReadObjectUuid(const win::UUID& uuid, uint32_t* pid, uint64_t* instanceId) noexcept;

// The 16 bytes of a UUID in memory order, and back.
void UuidToBytes(const win::UUID& uuid, uint8_t out[16]) noexcept;
win::UUID UuidFromBytes(const uint8_t bytes[16]) noexcept;

// zyn::name_service::MakeServerInterface()
//
// The 96-byte server interface record of `id` with the NDR 2.0 transfer
// syntax and `dispatch` (null: no procedures).
win::RPC_SERVER_INTERFACE MakeServerInterface(const win::RPC_SYNTAX_IDENTIFIER& id,
                                              win::RPC_DISPATCH_TABLE* dispatch) noexcept;
const win::RPC_SYNTAX_IDENTIFIER& NdrTransferSyntax() noexcept;
// An empty dispatch table (an interface that exists only to be found).
win::RPC_DISPATCH_TABLE* EmptyDispatchTable() noexcept;

// zyn::name_service::TraceNameError()
//
// "rmt\tName resolution: " + text + " (" + code + ")" at level 300; codes
// below 0x10000 (RPC and Windows statuses) in decimal, others as 0x%08X.
void TraceNameError(ITracer* tracer, std::string_view text, uint32_t code) noexcept;
// "rmt\tName resolution: " + text at `level`.
void TraceName(ITracer* tracer, uint32_t level, std::string_view text) noexcept;
// The code as TraceNameError writes it.
std::string CodeText(uint32_t code);

// What a record kind is called in the traces of PublishRecord and
// WithdrawRecord: "process", "endpoint name", "object", "property".
struct RecordTexts {
  std::string_view kind;
  // The whole warning line when the interface is registered already
  // ("rmt\tName resolution: possibly <kind> with that <what> already
  // present - overwrite").
  std::string_view duplicateWarning;
  // Prefix of the failure texts: "" or "warning - ".
  std::string_view failurePrefix = {};
};

// The texts of a process record, in both schemes.
inline constexpr RecordTexts kProcessRecordTexts{
    "process", "rmt\tName resolution: possibly process with that PID already present - overwrite"};

// zyn::name_service::PublishRecord()
//
// RpcServerRegisterIfEx (flags 0x11, MaxCalls 1234; 1711 and 1760 traced
// at 500 with `texts.duplicateWarning` and passed) unless another record of
// this process uses the interface already (counted per process: the
// registration goes with the last record that uses it), then RpcEpRegisterA (or
// W with `wideAnnotation`) with `bindings` (null: no binding vector), the
// one object UUID and the annotation. Failures: "cannot register interface
// for <kind>", "cannot publish interface for <kind>" (after
// RpcServerUnregisterIf); the result is then eUnexpected.
[[nodiscard]] result_t PublishRecord(ITracer* tracer, const win::RPC_SERVER_INTERFACE& iface,
                                     const win::RPC_BINDING_VECTOR* bindings, const win::UUID& object,
                                     const char* annotation, const RecordTexts& texts,
                                     const char16_t* wideAnnotation = nullptr) noexcept;

// zyn::name_service::WithdrawRecord()
//
// RpcEpUnregister, then RpcServerUnregisterIf (do not wait) when no other
// record of this process uses the interface; failures traced
// "cannot unpublish interface for <kind>" / "cannot unregister interface for
// <kind>" and otherwise ignored.
void WithdrawRecord(ITracer* tracer, const win::RPC_SERVER_INTERFACE& iface, const win::RPC_BINDING_VECTOR* bindings,
                    const win::UUID& object, const RecordTexts& texts) noexcept;

// One record of the endpoint mapper as WalkEndpointMapper hands it out; the
// visitor may take `binding` (set it null), the rest is freed after it.
struct MapperRecord {
  win::RPC_IF_ID ifId;
  win::RPC_BINDING_HANDLE binding;
  win::UUID object;
  const char* annotation;          // null when the record has none (narrow walks)
  const char16_t* wideAnnotation;  // wide walks only
};

// zyn::name_service::WalkEndpointMapper()
//
// RpcMgmtEpEltInqBegin (local mapper, `inquiryType`, the UUID of `ifId`
// with all versions, `object`), RpcMgmtEpEltInqNextA/W until a non-zero
// status, RpcMgmtEpEltInqDone. A walk that cannot start: the error trace
// `beginFailureText`, eUnexpected. The visitor returns false to stop early.
[[nodiscard]] result_t WalkEndpointMapper(ITracer* tracer, uint32_t inquiryType, const win::UUID* ifUuid,
                                          const win::UUID* object, bool wide, std::string_view beginFailureText,
                                          const std::function<bool(MapperRecord&)>& visitor) noexcept;

// The string form of a binding ("" when it cannot be made).
std::string BindingText(win::RPC_BINDING_HANDLE binding);

}  // namespace zyn::name_service
