// zyn/legacy/name_service/name_service.cpp
#include "zyn/legacy/name_service/name_service.h"

#include <unistd.h>

#include <atomic>
#include <boost/crc.hpp>
#include <cstring>

#include "zyn/base/trace.h"
#include "zyn/legacy/sessions/random.h"
#include "zyn/transport/name_service/records.h"

namespace zyn::legacy {
namespace ns = zyn::name_service;
namespace {

// CRC of the instance identifier, 0 until SetLegacyInstanceIdentifier runs. It goes into interface
// ids and property object UUIDs, so publisher and searcher must hold the same value to meet.
std::atomic<uint32_t> g_identifierCrc{0};

uint32_t OwnPid() noexcept { return static_cast<uint32_t>(::getpid()); }

uint32_t LegacyCallerData1(uint32_t) noexcept { return LegacyIdentifierCrc(); }
// The two procedures of the dispatch table in LegacyPidScheme, both bound to the legacy scheme;
// their place in that table is the procedure number a caller uses.
void LegacyProc0(win::RPC_MESSAGE* m) { ns::ServePidRequest(LegacyPidScheme(), m); }
void LegacyProc1(win::RPC_MESSAGE* m) { ns::ServePidFill(LegacyPidScheme(), m); }

// The universal value is published in the endpoint's name: the layer's
// generator serves.
result_t DrawUniversal(uint64_t* out) noexcept {
  *out = (static_cast<uint64_t>(NextRandom()) << 32) + NextRandom();
  return sOk;
}
// Request keys are secrets: the operating system's random source.
result_t DrawKey(uint64_t* out) noexcept { return DrawSecret64(out); }

// Hooked into the scheme as its last entry. A failure is traced as a warning and goes no further,
// since the function has no result to carry it.
void PublishOwnProcess(ns::CommonData& data) noexcept {
  const std::string endpoint = data.UniversalName();
  if (endpoint.empty()) return;
  if (const result_t r = RegisterProcessEndpoint(data, OwnPid(), endpoint); ZYN_FAILED(r)) {
    ZYN_TRACE(data.tracer(), ITracer::tlWRN)
        << "rmt\tName resolution: cannot register process universal endpoint, " << ns::CodeText(r);
  }
}

constexpr ns::RecordTexts kObjectTexts{
    "object", "rmt\tName resolution: possibly object with that name already present - overwrite"};
constexpr ns::RecordTexts kPropertyTexts{
    "property", "rmt\tName resolution: possibly property with that name already present - overwrite", "warning - "};
constexpr ns::RecordTexts kProductTexts{
    "product ID", "rmt\tProduct resolution: possibly product with that ID already present", "warning - "};

// Reads the lowest byte first whatever the machine's byte order, to match the shifts in
// MakeLegacyObjectUuid.
uint64_t ReadU64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Spreads a 20-bit property value over two fields: 0x12345 gives Data2 = 0x2345 and Data3 =
// 0x0001, which FindProperty joins again. Data1 keeps the properties of different instance
// identifiers apart, and Data4 is a fixed key.
win::UUID PropertyObjectUuid(uint32_t value) noexcept {
  win::UUID u{};
  u.Data1 = LegacyIdentifierCrc();
  u.Data2 = static_cast<uint16_t>(value);
  u.Data3 = static_cast<uint16_t>(value >> 16);
  std::memcpy(u.Data4, kPropertyObjectKey, 8);
  return u;
}

// The process's pid-request interface as a record of process `pid` names
// it: the UUID of its decimal text, the record's own version.
win::RPC_SYNTAX_IDENTIFIER OwnerInterface(uint32_t pid, const win::RPC_IF_ID& record) noexcept {
  win::RPC_SYNTAX_IDENTIFIER id{};
  (void)MakeLegacyInterfaceId(kProcessKindKey, ns::FormatPid(pid), 0, &id, nullptr);
  // The version comes from the record found and replaces the one made from module value 0, so the
  // question goes to the interface version that was published.
  id.SyntaxVersion = {record.VersMajor, record.VersMinor};
  return id;
}

}  // namespace

// Reflected CRC-32 with the usual polynomial, but with start value and final XOR of 0 where the
// zlib form uses all ones. A library crc32 call would give other numbers and so other record ids.
uint32_t LegacyCrc32(const void* bytes, size_t size) noexcept {
  boost::crc_optimal<32, 0x04C11DB7u, 0, 0, true, true> crc;
  crc.process_bytes(bytes, size);
  return crc.checksum();
}

// Reads exactly 16 bytes. Records published earlier keep the old CRC in their UUIDs, so the
// identifier has to be set before the first registration or search.
void SetLegacyInstanceIdentifier(const uint8_t identifier[16]) noexcept {
  g_identifierCrc.store(LegacyCrc32(identifier, 16));
}
uint32_t LegacyIdentifierCrc() noexcept { return g_identifierCrc.load(); }

// The parts are function statics because the scheme points to them and must stay valid after the
// call returns; callers share the one SchemeState.
const ns::PidRequestScheme& LegacyPidScheme() noexcept {
  static win::RPC_DISPATCH_FUNCTION functions[2] = {&LegacyProc0, &LegacyProc1};
  static win::RPC_DISPATCH_TABLE table{2, functions, 0};
  static ns::SchemeState state;
  static const ns::PidRequestScheme scheme{"DVRUniversal#",
                                           kProcessKindKey,
                                           ns::kLegacyPidRequestMessageSize,
                                           kLegacyDuplicateKey,
                                           "rmt\tName resolution common data are initialized",
                                           "DVRNameService:",
                                           "DVRNameService\\:",
                                           &LegacyCallerData1,
                                           &table,
                                           &state,
                                           &PublishOwnProcess};
  return scheme;
}

// Folds the 32-bit hash to 20 bits and lifts small results, so values lie in 0x8000 to 0xFFFFF. A
// hash of 0x12345678 gives 0x12345 ^ 0x5678 = 0x1753D; 0x00001234 gives 1 ^ 0x1234 = 0x1235, which
// is below 0x8000 and becomes 0x9235. Different names can share a value, hence the collision check
// in RegisterProperty.
uint32_t PropertyValue(std::string_view name) noexcept {
  const uint32_t h = ns::FoldedFnv1a64(name);
  uint32_t v = ((h >> 12) ^ (h & 0xFFFFu)) & 0xFFFFFu;
  if (v < 0x8000u) v += 0x8000u;
  return v;
}

// Type 0 asks for the bare value. Otherwise the low 20 bits are combined with the type and fixed
// bits: value 0x12345 with type 0x00100000 gives 0x50112345.
uint32_t PropertyId(uint32_t value, uint32_t type) noexcept {
  return type == 0 ? value : (value & 0xFFFFFu) | type | 0x50000000u;
}

// Takes the owner's process id out of either binding form and writes *pid on success alone. The
// number is just what the binding claims; EnumNamedObjects confirms it with VerifyOwner.
bool ParseOwnerPid(std::string_view binding, uint32_t* pid) noexcept {
  std::string_view rest;
  if (const size_t at = binding.find("DVRNameService\\:"); at != std::string_view::npos) {
    // 16 is the length of the marker: 14 letters, the escaping backslash and the colon.
    rest = binding.substr(at + 16);
  } else if (const size_t u = binding.find("DVRUniversal#");
             u != std::string_view::npos && u + 13 + 13 <= binding.size()) {
    // The marker has 13 characters, and 13 more are skipped before the colon is looked for, so a
    // colon among those is not taken for the separator.
    const size_t colon = binding.find(':', u + 13 + 13);
    if (colon == std::string_view::npos) return false;
    rest = binding.substr(colon + 1);
  } else {
    return false;
  }
  if (const size_t close = rest.find(']'); close != std::string_view::npos) rest = rest.substr(0, close);
  // Ten digits hold the largest 32-bit number, 4294967295, and cannot overflow the 64-bit sum
  // below.
  if (rest.empty() || rest.size() > 10) return false;
  uint64_t value = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits can still be too much: 9999999999 is refused here, as is process id 0.
  if (value == 0 || value > 0xFFFFFFFFull) return false;
  *pid = static_cast<uint32_t>(value);
  return true;
}

// Ties the interface id to the kind, the name and the instance CRC. Searches pass module value 0
// and use just the resulting GUID; registrations pass the real module value, since they publish
// the version too.
result_t MakeLegacyInterfaceId(const char* kindKey, std::string_view name, uint64_t moduleValue,
                               win::RPC_SYNTAX_IDENTIFIER* id, ITracer* tracer) noexcept {
  return ns::MakeInterfaceId(kindKey, name, LegacyIdentifierCrc(), moduleValue, id, tracer,
                             "publishing object with empty name");
}

// Puts the first number into bytes 0 to 7 and the instance id into bytes 8 to 15, low byte first;
// LegacyObjectFirst and LegacyObjectInstance take them out again.
win::UUID MakeLegacyObjectUuid(uint64_t first, uint64_t instanceId) noexcept {
  uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(first >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(instanceId >> (8 * i));
  }
  return ns::UuidFromBytes(b);
}

uint64_t LegacyObjectFirst(const win::UUID& uuid) noexcept {
  uint8_t b[16];
  ns::UuidToBytes(uuid, b);
  return ReadU64(b);
}

uint64_t LegacyObjectInstance(const win::UUID& uuid) noexcept {
  uint8_t b[16];
  ns::UuidToBytes(uuid, b);
  // A record whose second half is this fixed key carries no instance id; 0 is reported instead of
  // the key read as a number.
  if (std::memcmp(b + 8, kHandleObjectKey, 8) == 0) return 0;
  return ReadU64(b + 8);
}

// The reference taken here is given back by SharedTable::Deinit. A failure is traced and gives
// null, which callers must test for.
ns::CommonData* NameServiceData::Acquire(uint64_t instanceId, ITracer* tracer) noexcept {
  ns::CommonData* data = ns::CommonData::Acquire(LegacyPidScheme(), tracer, &DrawUniversal, instanceId);
  if (data == nullptr) ns::TraceNameError(tracer, "cannot init common data", eUnexpected);
  return data;
}

result_t RegisterProcessEndpoint(ns::CommonData& data, uint64_t pid, const std::string& endpoint) noexcept {
  ITracer* tracer = data.tracer();
  try {
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: register process " << pid << ", endpoint " << endpoint;
    // The interface published below is served by this process's own dispatch table, so the record
    // can speak for no other pid.
    if (pid != OwnPid()) {
      ns::TraceNameError(tracer, "cannot register endpoint for another process", eInvalidArgument);
      return eInvalidArgument;
    }
    win::RPC_SYNTAX_IDENTIFIER id{};
    if (const result_t r = MakeLegacyInterfaceId(kProcessKindKey, ns::FormatPid(pid), data.ModuleValue(), &id, tracer);
        ZYN_FAILED(r)) {
      ns::TraceNameError(tracer, "cannot create interface UUID for process", r);
      return r;
    }
    // Major goes in the upper half and minor in the lower: 3.7 becomes 0x00030007. It is stored
    // before publishing, so it is in place when another process finds the record.
    data.scheme().state->pidVersion.store(static_cast<uint32_t>(id.SyntaxVersion.MajorVersion) << 16 |
                                          id.SyntaxVersion.MinorVersion);
    uint64_t key = 0;
    // The 8 key bytes travel as a number; on a little-endian machine MakeLegacyObjectUuid puts
    // them back in their original order.
    std::memcpy(&key, kProcessObjectKey, 8);
    // This interface gets the dispatch table because other processes call its procedures; records
    // of objects, properties and products pass null, as they merely announce something.
    const win::RPC_SERVER_INTERFACE iface = ns::MakeServerInterface(id, LegacyPidScheme().dispatch);
    if (const result_t r =
            ns::PublishRecord(tracer, iface, data.UniversalBindings(), MakeLegacyObjectUuid(key, data.instanceId()),
                              endpoint.c_str(), ns::kProcessRecordTexts);
        ZYN_FAILED(r)) {
      return r;
    }
    ns::TraceName(tracer, ITracer::tlIMP, "process endpoint registered successfully");
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

// ---------------------------------------------------------------------------

result_t SharedTable::Init(uint64_t instanceId, ITracer* tracer) noexcept {
  // Starting again gives back the former reference first; if Acquire then fails, the table is left
  // uninitialized and Require reports it.
  Deinit();
  m_data = NameServiceData::Acquire(instanceId, tracer);
  if (m_data == nullptr) return eUnexpected;
  m_tracer = objptr_t<ITracer>(tracer);
  return sOk;
}

void SharedTable::Deinit() noexcept {
  if (m_data != nullptr) m_data->Release();
  m_data = nullptr;
  m_tracer = nullptr;
}

// The gate near the start of the tables' operations; once it succeeds, m_data may be used without
// a null test.
result_t SharedTable::Require() noexcept {
  if (m_data != nullptr) return sOk;
  ns::TraceNameError(m_tracer.get(), "not initialized", eNotInitialized);
  return eNotInitialized;
}

// The handle is the key: registering the same handle and name again gives sOk without publishing a
// second time.
result_t NamedObjectTable::RegisterNamedObject(const std::string& name, uint64_t handle) noexcept {
  if (const result_t r = Require(); ZYN_FAILED(r)) return r;
  ITracer* tracer = m_tracer.get();
  try {
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: register object " << name << ", " << handle;
    {
      // Guards the map alone; the lock is let go before the endpoint mapper is called and taken
      // again to store the result.
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_objects.find(handle);
      if (it != m_objects.end() && it->second == name) {
        ns::TraceName(tracer, ITracer::tlIMP, "object already registered");
        return sOk;
      }
      if (it != m_objects.end()) {
        ns::TraceName(tracer, ITracer::tlIMP,
                      "object was already registered with another name: " + it->second + " != " + name);
      }
    }
    win::RPC_SYNTAX_IDENTIFIER id{};
    if (const result_t r = MakeLegacyInterfaceId(kObjectKindKey, name, m_data->ModuleValue(), &id, tracer);
        ZYN_FAILED(r)) {
      ns::TraceNameError(tracer, "cannot create interface UUID for object", r);
      return r;
    }
    const win::RPC_SERVER_INTERFACE iface = ns::MakeServerInterface(id, nullptr);
    if (const result_t r =
            ns::PublishRecord(tracer, iface, m_data->AllBindings(), MakeLegacyObjectUuid(handle, m_data->instanceId()),
                              name.c_str(), kObjectTexts);
        ZYN_FAILED(r)) {
      return r;
    }
    {
      // Stored after publishing, so a failed PublishRecord leaves the map as it was.
      std::lock_guard<std::mutex> lock(m_lock);
      m_objects[handle] = name;
    }
    ns::TraceName(tracer, ITracer::tlIMP, "object registered successfully");
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

result_t NamedObjectTable::UnregisterNamedObject(uint64_t handle) noexcept {
  if (const result_t r = Require(); ZYN_FAILED(r)) return r;
  ITracer* tracer = m_tracer.get();
  try {
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: unregister object " << handle;
    std::string name;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_objects.find(handle);
      if (it == m_objects.end()) return eNotFound;
      name = it->second;
      // Removed before the record is withdrawn: the call gives sOk whatever the withdrawal does,
      // and a second call gives eNotFound.
      m_objects.erase(it);
    }
    win::RPC_SYNTAX_IDENTIFIER id{};
    if (ZYN_SUCCEEDED(MakeLegacyInterfaceId(kObjectKindKey, name, m_data->ModuleValue(), &id, tracer))) {
      // The name, handle and instance id are those used at registration, so the ids match the
      // published record.
      ns::WithdrawRecord(tracer, ns::MakeServerInterface(id, nullptr), m_data->AllBindings(),
                         MakeLegacyObjectUuid(handle, m_data->instanceId()), kObjectTexts);
    }
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

// Fills found with at most capacity entries in two phases: collect the matching records, then ask
// the claimed owners. A pidFilter of 0 accepts any process.
result_t NamedObjectTable::EnumNamedObjects(const std::string& name, uint32_t pidFilter, size_t capacity,
                                            std::vector<Found>* found) noexcept {
  if (found == nullptr) return eInvalidArgument;
  if (const result_t r = Require(); ZYN_FAILED(r)) return r;
  ITracer* tracer = m_tracer.get();
  try {
    found->clear();
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: enum objects " << name;
    win::RPC_SYNTAX_IDENTIFIER id{};
    if (const result_t r = MakeLegacyInterfaceId(kObjectKindKey, name, 0, &id, tracer); ZYN_FAILED(r)) return r;
    // The records first, then the round trips (no walk is held open across them).
    struct Candidate {
      Found found;
      win::RPC_IF_ID ifId;
      std::string binding;
      win::RPC_BINDING_HANDLE handle;
    };
    std::vector<Candidate> candidates;
    const result_t walked = ns::WalkEndpointMapper(
        tracer, win::RPC_C_EP_MATCH_BY_IF, &id.SyntaxGUID, nullptr, false, "cannot enumerate objects",
        [&](ns::MapperRecord& record) {
          // The annotation must equal the full name; a matching GUID alone is not enough.
          if (record.annotation == nullptr || name != record.annotation) {
            ZYN_TRACE(tracer, ITracer::tlIMP)
                << "rmt\t - <unknown entry>, " << (record.annotation != nullptr ? record.annotation : "")
                << " - skipped";
            return true;
          }
          const std::string text = ns::BindingText(record.binding);
          ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t - " << text;
          if (text.find("DVRNameService\\:") == std::string::npos && text.find("DVRUniversal#") == std::string::npos) {
            ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t   !unknown endpoint - skipped";
            return true;
          }
          uint32_t pid = 0;
          if (!ParseOwnerPid(text, &pid)) {
            ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t   !cannot retrieve PID - skipped";
            return true;
          }
          if (pidFilter != 0 && pidFilter != pid) {
            ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t   !wrong PID - skipped";
            return true;
          }
          candidates.push_back({{pid, LegacyObjectFirst(record.object), LegacyObjectInstance(record.object)},
                                record.ifId,
                                text,
                                record.binding});
          // The candidate owns the binding from here; the field is cleared so that the walk does
          // not release it as well.
          record.binding = nullptr;
          return true;
        });
    // Runs through all candidates even after a failed walk or with a full list, because their
    // bindings still have to be freed. The cheap tests come first, so no owner is asked once
    // capacity is reached.
    for (Candidate& c : candidates) {
      // The pid in the binding is the publisher's claim: the process serving
      // the record must answer for it before its object is used.
      if (ZYN_SUCCEEDED(walked) && found->size() < capacity &&
          ZYN_SUCCEEDED(ns::VerifyOwner(*m_data, c.handle, OwnerInterface(c.found.pid, c.ifId), c.found.pid, &DrawKey,
                                        0, "endpoint " + c.binding))) {
        found->push_back(c.found);
        ZYN_TRACE(tracer, ITracer::tlDBG)
            << "rmt\t   found object " << name << " in " << c.found.pid << ":" << c.found.instance;
      }
      win::RpcBindingFree(&c.handle);
    }
    return walked;
  } catch (...) {
    return eOutOfMemory;
  }
}

result_t NamedObjectTable::ClearProcessRecords(uint32_t pid) noexcept {
  if (const result_t r = Require(); ZYN_FAILED(r)) return r;
  ZYN_TRACE(m_tracer, ITracer::tlIMP) << "rmt\tName resolution: clear process " << pid;
  if (pid != OwnPid()) {
    ns::TraceNameError(m_tracer.get(), "cannot clear records of another process", eUnexpected);
    return eUnexpected;
  }
  while (true) {
    uint64_t handle = 0;
    {
      // The lock covers picking a handle and no more: UnregisterNamedObject takes the same mutex,
      // which is not recursive, and would deadlock.
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_objects.empty()) return sOk;
      handle = m_objects.begin()->first;
    }
    // Success means the entry has left the map, so the loop moves forward; a failure ends it at
    // once.
    if (const result_t r = UnregisterNamedObject(handle); ZYN_FAILED(r)) return r;
  }
}

// ---------------------------------------------------------------------------

result_t PropertyTable::RegisterProperty(uint32_t* id, const std::string& name, uint32_t type) noexcept {
  if (id == nullptr) return eInvalidArgument;
  if (const result_t r = Require(); ZYN_FAILED(r)) return r;
  ITracer* tracer = m_tracer.get();
  try {
    ns::TraceName(tracer, ITracer::tlIMP, "register property " + name);
    if (name.empty()) return eInvalidArgument;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_ids.find(name);
      // A known name keeps its first id, and the type argument plays no part.
      if (it != m_ids.end()) {
        *id = it->second;
        ns::TraceName(tracer, ITracer::tlIMP, "property already registered, id " + std::to_string(*id));
        return sOk;
      }
    }
    uint32_t v = 0;
    uint32_t found = 0;
    // A value already published for the name is taken over, so processes agree on it. The mask
    // drops type bits, which are present when another thread has registered the name locally in
    // the meantime.
    if (ZYN_SUCCEEDED(FindProperty(&found, name, 0))) {
      v = found & 0xFFFFFu;
    } else {
      // No value was found, so it comes from the hash, and the search by value shows whether
      // another name holds it.
      v = PropertyValue(name);
      std::vector<char> buffer(256);
      uint32_t length = 0;
      result_t r = FindPropertyById(v, &length, buffer.data(), static_cast<uint32_t>(buffer.size()));
      // 256 bytes suffice for names up to 255 characters; a longer one reports its length with
      // terminator, and the search is repeated once.
      if (r == eBufferTooSmall) {
        buffer.resize(length);
        r = FindPropertyById(v, &length, buffer.data(), static_cast<uint32_t>(buffer.size()));
      }
      // eNotFound is the good case here: the value is free. Finding the same name under it is no
      // collision either.
      if (ZYN_SUCCEEDED(r) && name != buffer.data()) {
        // The dump of the collision is the product's dump writer's; here it
        // is traced only.
        ns::TraceNameError(tracer, "property name collision detected! " + name + " / " + buffer.data(), eUnexpected);
        return eUnexpected;
      }
    }
    win::RPC_SYNTAX_IDENTIFIER ifId{};
    // The published record is untyped: its object UUID holds the 20-bit value, and the type goes
    // into the local id alone.
    if (const result_t r = MakeLegacyInterfaceId(kPropertyKindKey, name, m_data->ModuleValue(), &ifId, tracer);
        ZYN_FAILED(r)) {
      ns::TraceNameError(tracer, "cannot create interface UUID for property", r);
      return r;
    }
    // A record that cannot be written leaves the local id in place (traced).
    (void)ns::PublishRecord(tracer, ns::MakeServerInterface(ifId, nullptr), m_data->AllBindings(),
                            PropertyObjectUuid(v), name.c_str(), kPropertyTexts);
    *id = PropertyId(v, type);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // The id is remembered with its type, so later local hits return it in that form.
      m_ids[name] = *id;
    }
    ns::TraceName(tracer, ITracer::tlIMP, "property registered successfully, id " + std::to_string(*id));
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

// Answers from the local map when it can, otherwise from the first mapper record annotated with
// the name. A local hit returns the stored id as it is; the type argument shapes an id found in
// the mapper.
result_t PropertyTable::FindProperty(uint32_t* id, const std::string& name, uint32_t type) noexcept {
  if (id == nullptr) return eInvalidArgument;
  if (const result_t r = Require(); ZYN_FAILED(r)) return r;
  ITracer* tracer = m_tracer.get();
  try {
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: find property " << name << ", " << type;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      auto it = m_ids.find(name);
      if (it != m_ids.end()) {
        *id = it->second;
        ns::TraceName(tracer, ITracer::tlIMP, "property found locally, id " + std::to_string(*id));
        return sOk;
      }
    }
    win::RPC_SYNTAX_IDENTIFIER ifId{};
    if (const result_t r = MakeLegacyInterfaceId(kPropertyKindKey, name, 0, &ifId, tracer); ZYN_FAILED(r)) return r;
    bool found = false;
    const result_t walked = ns::WalkEndpointMapper(
        tracer, win::RPC_C_EP_MATCH_BY_IF, &ifId.SyntaxGUID, nullptr, false, "cannot enumerate properties",
        [&](ns::MapperRecord& record) {
          if (record.annotation == nullptr || name != record.annotation) return true;
          *id = PropertyId(
              static_cast<uint32_t>(record.object.Data2) | static_cast<uint32_t>(record.object.Data3) << 16, type);
          found = true;
          return false;
        });
    if (ZYN_FAILED(walked)) return walked;
    // A walk without a match also succeeds, so the flag tells the two apart.
    if (!found) return eNotFound;
    ns::TraceName(tracer, ITracer::tlIMP, "property found, id " + std::to_string(*id));
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

// The reverse of FindProperty. *length gets the name's size with terminator before the buffer is
// tested, so a null or short buffer gives eBufferTooSmall and the size to bring: 6 for a name of 5
// letters.
result_t PropertyTable::FindPropertyById(uint32_t id, uint32_t* length, char* buffer, uint32_t size) noexcept {
  if (length == nullptr) return eInvalidArgument;
  if (const result_t r = Require(); ZYN_FAILED(r)) return r;
  ITracer* tracer = m_tracer.get();
  try {
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: find property by id " << id;
    // Type bits are cut off first: 0x50112345 is looked up as 0x12345.
    const win::UUID object = PropertyObjectUuid(id & 0xFFFFFu);
    std::string name;
    bool found = false;
    const result_t walked = ns::WalkEndpointMapper(tracer, win::RPC_C_EP_MATCH_BY_OBJ, nullptr, &object, false,
                                                   "cannot enumerate properties", [&](ns::MapperRecord& record) {
                                                     if (record.annotation == nullptr) return true;
                                                     name = record.annotation;
                                                     found = true;
                                                     return false;
                                                   });
    if (ZYN_FAILED(walked)) return walked;
    if (!found) return eNotFound;
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\t - " << id << ", prop name: " << name;
    *length = static_cast<uint32_t>(name.size() + 1);
    if (buffer == nullptr || size < *length) return eBufferTooSmall;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

// ---------------------------------------------------------------------------

std::string ProductIdText(const uint8_t productId[16]) {
  const win::UUID product = ns::UuidFromBytes(productId);
  char* text = nullptr;
  std::string out;
  // The RPC runtime allocates the text, so it is copied and then released with RpcStringFreeA;
  // when the conversion fails the result stays empty.
  if (win::UuidToStringA(&product, &text) == win::RPC_S_OK && text != nullptr) {
    out = text;
    win::RpcStringFreeA(&text);
  }
  return out;
}

// Announces a running product. When the record cannot be published the success line is left out,
// and the call still returns sOk.
result_t RunningProductTable::RegisterRunningProduct(const uint8_t productId[16], const std::u16string& name) noexcept {
  if (productId == nullptr) return eInvalidArgument;
  if (const result_t r = Require(); ZYN_FAILED(r)) return r;
  ITracer* tracer = m_tracer.get();
  try {
    const win::UUID product = ns::UuidFromBytes(productId);
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tProduct resolution: register \"" << ProductIdText(productId) << "\", "
                                      << std::u16string_view(name);
    // The product id serves as the interface UUID as it is, without kind key or CRC, so
    // enumeration can read it straight back.
    win::RPC_SYNTAX_IDENTIFIER id{product, ns::RecordVersion(OwnPid(), m_data->ModuleValue())};
    // One object UUID shared by the products lets EnumRunningProducts find them with a single
    // search.
    const win::UUID object = ns::UuidFromBytes(reinterpret_cast<const uint8_t*>(kRunningProductObject));
    if (ZYN_SUCCEEDED(ns::PublishRecord(tracer, ns::MakeServerInterface(id, nullptr), m_data->AllBindings(), object,
                                        nullptr, kProductTexts, name.c_str()))) {
      ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tProduct resolution: product registered successfully";
    }
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

result_t RunningProductTable::EnumRunningProducts(std::vector<Product>* list) noexcept {
  if (list == nullptr) return eInvalidArgument;
  if (const result_t r = Require(); ZYN_FAILED(r)) return r;
  ITracer* tracer = m_tracer.get();
  try {
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tProduct resolution: enumerate all";
    list->clear();
    const win::UUID object = ns::UuidFromBytes(reinterpret_cast<const uint8_t*>(kRunningProductObject));
    // This walk passes true and reads the wide annotation, where product names are stored; the
    // other walks here pass false and read the narrow one.
    const result_t walked = ns::WalkEndpointMapper(
        tracer, win::RPC_C_EP_MATCH_BY_OBJ, nullptr, &object, true, "cannot enumerate product IDs",
        [&](ns::MapperRecord& record) {
          Product p{};
          ns::UuidToBytes(record.ifId.Uuid, p.id);
          if (record.wideAnnotation != nullptr) p.name = record.wideAnnotation;
          // Several processes can announce the same product, so it is listed once and the name met
          // last wins.
          for (Product& known : *list) {
            if (std::memcmp(known.id, p.id, 16) == 0) {
              known.name = p.name;
              ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t - update: " << std::u16string_view(p.name);
              return true;
            }
          }
          ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t - add: " << std::u16string_view(p.name);
          list->push_back(std::move(p));
          return true;
        });
    if (ZYN_FAILED(walked)) return walked;
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tProduct resolution: found " << list->size();
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

// ---------------------------------------------------------------------------

result_t ProcessTable::EnumProcessEndpoints(uint64_t pid, uint64_t instanceId, std::string* endpoint) noexcept {
  if (endpoint == nullptr) return eInvalidArgument;
  if (const result_t r = Require(); ZYN_FAILED(r)) return r;
  ITracer* tracer = m_tracer.get();
  try {
    ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\tName resolution: enum endpoints of process " << pid << ":" << instanceId;
    win::RPC_SYNTAX_IDENTIFIER id{};
    if (const result_t r = MakeLegacyInterfaceId(kProcessKindKey, ns::FormatPid(pid), 0, &id, tracer); ZYN_FAILED(r)) {
      ns::TraceNameError(tracer, "cannot create interface UUID for process", r);
      return r;
    }
    struct Kept {
      win::RPC_IF_ID ifId;
      std::string annotation;
      win::RPC_BINDING_HANDLE handle;
    };
    std::vector<Kept> kept;
    const result_t walked = ns::WalkEndpointMapper(
        tracer, win::RPC_C_EP_MATCH_BY_IF, &id.SyntaxGUID, nullptr, false, "cannot enumerate processes",
        [&](ns::MapperRecord& record) {
          if (record.annotation == nullptr) {
            ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\t - <unknown entry> - skipped";
            return true;
          }
          const uint64_t instance = LegacyObjectInstance(record.object);
          // An instanceId of 0 accepts any instance. Records without an instance id read as 0 and
          // fail a specific request.
          if (instanceId != 0 && instance != instanceId) {
            ZYN_TRACE(tracer, ITracer::tlIMP)
                << "rmt\t - " << record.annotation << " instance doesn't match: " << instance << " - skipped";
            return true;
          }
          kept.push_back({record.ifId, record.annotation, record.binding});
          record.binding = nullptr;
          return true;
        });
    result_t result = walked;
    if (ZYN_SUCCEEDED(walked) && kept.empty()) {
      ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tName resolution: no endpoints found for process " << pid;
      result = eNotFound;
    } else if (ZYN_SUCCEEDED(walked)) {
      // Also a single record is verified: a forged one never stands in for
      // a process that has none.
      result = eNotFound;
      for (Kept& k : kept) {
        // The question goes to the interface id and version the record itself carries, with the
        // pid the caller asked for.
        win::RPC_SYNTAX_IDENTIFIER owner{k.ifId.Uuid, {k.ifId.VersMajor, k.ifId.VersMinor}};
        if (ZYN_SUCCEEDED(ns::VerifyOwner(*m_data, k.handle, owner, pid, &DrawKey, 0, "endpoint " + k.annotation))) {
          ZYN_TRACE(tracer, ITracer::tlIMP) << "rmt\t - endpoint " << k.annotation
                                            << " has been verified successfully and belongs to process " << pid;
          *endpoint = k.annotation;
          result = sOk;
          // The first record whose owner answers for the pid settles it; *endpoint is untouched
          // when none does.
          break;
        }
      }
    }
    // Frees the bindings that were kept, also those not reached after the break and those left by
    // a failed walk.
    for (Kept& k : kept) win::RpcBindingFree(&k.handle);
    return result;
  } catch (...) {
    return eOutOfMemory;
  }
}

}  // namespace zyn::legacy
