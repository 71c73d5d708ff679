// zyn/legacy/name_service/name_service.h
//
// The legacy remote layer's name service over the RPC endpoint mapper: its
// record scheme (Data1 the CRC-32 of the layer's 16-byte instance
// identifier, kind keys "QDVROBJS", "QDVRPIDS", "QDVRPROP"), the shared
// data with its two endpoints ("DVRNameService:<pid>" and the universal
// "DVRUniversal#..."), the 24-byte process-id requests, and the tables the
// layer shares between processes: named objects (`NamedObjectTable`),
// custom property ids (`PropertyTable`), running products
// (`RunningProductTable`) and processes (`ProcessTable`).
// `InitDravel` sets the identifier (`SetLegacyInstanceIdentifier`) and
// initialises the tables with the layer's instance id.
//
//   SetLegacyInstanceIdentifier(identifier);
//   NamedObjectTable objects;
//   r = objects.Init(instanceId, tracer);
//   r = objects.RegisterNamedObject("qh_loader_remote_object", handle);
//
// Thread-safe; no lock is held across a runtime call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/rpc/rpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/transport/name_service/common_data.h"

namespace zyn::legacy {

inline constexpr char kObjectKindKey[9] = "QDVROBJS";
inline constexpr char kProcessKindKey[9] = "QDVRPIDS";
inline constexpr char kPropertyKindKey[9] = "QDVRPROP";
inline constexpr char kProcessObjectKey[9] = "QDVRPINS";
inline constexpr char kPropertyObjectKey[9] = "QDVRPRID";
inline constexpr char kHandleObjectKey[9] = "QDVRHNDL";
inline constexpr char kRunningProductObject[17] = "QDVRRUNPRODUCTID";
inline constexpr result_t kLegacyDuplicateKey = eAlreadyDone;

// zyn::legacy::LegacyCrc32()
//
// CRC-32 with the reflected polynomial 0xEDB88320, initial value 0 and no
// final inversion.
uint32_t LegacyCrc32(const void* bytes, size_t size) noexcept;

// zyn::legacy::SetLegacyInstanceIdentifier() / LegacyIdentifierCrc()
//
// Keeps the CRC-32 of the layer's 16-byte instance identifier: Data1 of
// every legacy record (processes whose identifiers differ never see each
// other's records).
void SetLegacyInstanceIdentifier(const uint8_t identifier[16]) noexcept;
uint32_t LegacyIdentifierCrc() noexcept;

// The legacy scheme of the process-id requests.
const name_service::PidRequestScheme& LegacyPidScheme() noexcept;

// zyn::legacy::PropertyValue()
//
// The 20-bit value of a custom property name: h = FoldedFnv1a64(name),
// ((h >> 12) ^ (h & 0xFFFF)) & 0xFFFFF, plus 0x8000 when below 0x8000.
// PropertyId: the value itself for type 0, else (v & 0xFFFFF) | type |
// 0x50000000.
uint32_t PropertyValue(std::string_view name) noexcept;
uint32_t PropertyId(uint32_t value, uint32_t type) noexcept;

// zyn::legacy::ParseOwnerPid()
//
// The owner's process id in a record's string binding: the decimal text
// after "DVRNameService\:", or after the first ':' past "DVRUniversal#" and
// 13 characters, up to the closing ']' (or the end). The whole text must be
// decimal digits of a 32-bit value other than 0 ("4242x" is refused).
bool ParseOwnerPid(std::string_view binding, uint32_t* pid) noexcept;

// The interface identifier of a legacy record (Data1 LegacyIdentifierCrc()).
[[nodiscard]] result_t MakeLegacyInterfaceId(const char* kindKey, std::string_view name, uint64_t moduleValue,
                                             win::RPC_SYNTAX_IDENTIFIER* id, ITracer* tracer) noexcept;
// Object UUIDs: {u64 first 8 bytes, u64 instance id}; "QDVRHNDL" in bytes
// 8-15 reads as instance 0.
win::UUID MakeLegacyObjectUuid(uint64_t first, uint64_t instanceId) noexcept;
uint64_t LegacyObjectInstance(const win::UUID& uuid) noexcept;
uint64_t LegacyObjectFirst(const win::UUID& uuid) noexcept;

// The process-wide legacy shared data: acquired by every table's Init.
class NameServiceData {
 public:
  // Acquire(): null (traced "cannot init common data") when it cannot be
  // made; its first making registers both endpoints and publishes this
  // process's record.
  static name_service::CommonData* Acquire(uint64_t instanceId, ITracer* tracer) noexcept;
};

// zyn::legacy::RegisterProcessEndpoint()
//
// Publishes the process record ("QDVRPIDS" of the pid's decimal text, object
// UUID "QDVRPINS" + instance id, annotation `endpoint`) on the universal
// endpoint. Another process's pid: eInvalidArgument, nothing published.
[[nodiscard]] result_t RegisterProcessEndpoint(name_service::CommonData& data, uint64_t pid,
                                               const std::string& endpoint) noexcept;

// What every table shares: the shared data and the tracer.
class SharedTable {
 public:
  SharedTable() = default;
  ~SharedTable() { Deinit(); }
  SharedTable(const SharedTable&) = delete;
  SharedTable& operator=(const SharedTable&) = delete;
  // eUnexpected ("cannot init common data") when there is no shared data.
  [[nodiscard]] result_t Init(uint64_t instanceId, ITracer* tracer) noexcept;
  void Deinit() noexcept;

 protected:
  // eNotInitialized ("not initialized") before Init.
  result_t Require() noexcept;
  name_service::CommonData* m_data = nullptr;
  objptr_t<ITracer> m_tracer;
};

// Named objects this process publishes, and the search for other
// processes' objects.
class NamedObjectTable : public SharedTable {
 public:
  struct Found {
    uint32_t pid;
    uint64_t handle;
    uint64_t instance;
  };
  // 0 also when the handle is registered under the name already.
  [[nodiscard]] result_t RegisterNamedObject(const std::string& name, uint64_t handle) noexcept;
  // eNotFound for a handle not registered here.
  [[nodiscard]] result_t UnregisterNamedObject(uint64_t handle) noexcept;
  // The records of `name` (at most `capacity`), of `pidFilter` only when it
  // is not 0. The owner's pid comes from the record's binding as a whole
  // decimal number and is verified by a process-id round trip: a record
  // whose owner does not answer for itself is skipped.
  [[nodiscard]] result_t EnumNamedObjects(const std::string& name, uint32_t pidFilter, size_t capacity,
                                          std::vector<Found>* found) noexcept;
  // Withdraws every object of this process (`pid` must be this process's:
  // else eUnexpected).
  [[nodiscard]] result_t ClearProcessRecords(uint32_t pid) noexcept;

 private:
  std::mutex m_lock;
  std::map<uint64_t, std::string> m_objects;
};

// Custom property ids shared by every process of the product.
class PropertyTable : public SharedTable {
 public:
  [[nodiscard]] result_t RegisterProperty(uint32_t* id, const std::string& name, uint32_t type) noexcept;
  // eNotFound when no process registered the name.
  [[nodiscard]] result_t FindProperty(uint32_t* id, const std::string& name, uint32_t type) noexcept;
  // The name of the property `id` (the type bits play no part) into `buffer`
  // with its terminator; *length is the size needed; eBufferTooSmall when it
  // does not fit (nothing copied); eNotFound.
  [[nodiscard]] result_t FindPropertyById(uint32_t id, uint32_t* length, char* buffer, uint32_t size) noexcept;

 private:
  std::mutex m_lock;
  std::map<std::string, uint32_t> m_ids;
};

// zyn::legacy::ProductIdText(): a product identifier as the trace lines
// write it (the UUID text; empty when it cannot be formatted).
std::string ProductIdText(const uint8_t productId[16]);

// Running products: each process that runs a product publishes its
// identifier and name.
class RunningProductTable : public SharedTable {
 public:
  struct Product {
    uint8_t id[16];
    std::u16string name;
  };
  // Failures to write the record are traced as warnings and give 0.
  [[nodiscard]] result_t RegisterRunningProduct(const uint8_t productId[16], const std::u16string& name) noexcept;
  // Every product published (one entry per identifier, the last name found).
  [[nodiscard]] result_t EnumRunningProducts(std::vector<Product>* list) noexcept;
};

// The processes: a process's universal endpoint name.
class ProcessTable : public SharedTable {
 public:
  // The endpoint of process `pid` (its instance `instanceId`, any for 0),
  // verified by a process-id round trip also when only one record exists:
  // eNotFound when none is found or none verifies.
  [[nodiscard]] result_t EnumProcessEndpoints(uint64_t pid, uint64_t instanceId, std::string* endpoint) noexcept;
};

}  // namespace zyn::legacy
