// zyn/transport/name_service/name_resolver.cpp
#include "zyn/transport/name_service/name_resolver.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "zyn/base/trace.h"

namespace zyn::name_service {
namespace {

// The same pair of texts is passed when an endpoint record is published and when it is withdrawn;
// process records use kProcessRecordTexts instead.
constexpr RecordTexts kEndpointTexts{
    "endpoint name", "rmt\tName resolution: possibly endpoint with that name already present - overwrite"};

uint32_t OwnPid() noexcept { return static_cast<uint32_t>(::getpid()); }

uint32_t VersionValue(const win::RPC_IF_ID& id) noexcept {
  return static_cast<uint32_t>(id.VersMajor) << 16 | id.VersMinor;
}

// Keeps two kinds of record in the endpoint mapper, both with an object UUID made of this
// process's id and the instance id. The process record has an interface id derived from the pid
// text and exists from RegisterProcess to destruction; an endpoint record has one derived from the
// endpoint name. A search derives the same id from its own pid or name, lets Walk filter the
// matching records, and for a process search also has VerifyOwner confirm each candidate's pid.
class NameServiceWin : public ObjectImpl<INameResolver, IRpcNameService> {
 public:
  NameServiceWin(ITracer* tracer, uint64_t instanceId, uint32_t productShortId, CommonData* data, DrawFn draw) noexcept
      : m_tracer(tracer),
        m_instanceId(instanceId),
        m_productShortId(productShortId),
        m_commonData(data),
        m_draw(draw) {}

  // The process record is withdrawn before the reference is dropped, because UnregisterProcess
  // still needs the bindings and module value of the common data. m_registration is non-negative
  // only after RegisterProcess has succeeded, so an object whose registration failed withdraws
  // nothing.
  ~NameServiceWin() override {
    if (m_registration >= 0 && m_commonData != nullptr) UnregisterProcess();
    if (m_commonData != nullptr) m_commonData->Release();
  }

  // Run once by CreateNameResolver, on an object that holds non-null common data; it dereferences
  // m_commonData without a check of its own.
  result_t RegisterProcess() noexcept {
    try {
      const uint32_t pid = OwnPid();
      ZYN_TRACE(m_tracer, ITracer::tlIMP)
          << "rmt\tName resolution: register process " << pid << ", instance " << m_instanceId;
      win::RPC_SERVER_INTERFACE iface{};
      if (const result_t r = ProcessInterface(pid, &iface); ZYN_FAILED(r)) return r;
      const win::RPC_VERSION v = iface.InterfaceId.SyntaxVersion;
      // Stored before the record is published, so the version that this process's pid requests
      // carry is set by the time others can find the record. Version 3.7 is stored as 0x00030007.
      m_commonData->scheme().state->pidVersion.store(static_cast<uint32_t>(v.MajorVersion) << 16 | v.MinorVersion);
      // A process record is published without a name, which is why Walk skips the annotation test
      // in a process search.
      const result_t r = PublishRecord(m_tracer.get(), iface, m_commonData->UniversalBindings(),
                                       MakeObjectUuid(pid, m_instanceId), nullptr, kProcessRecordTexts);
      if (ZYN_FAILED(r)) return r;
      TraceName(m_tracer.get(), ITracer::tlIMP, "process RPC instance registered successfully");
      m_registration = sOk;
      return sOk;
    } catch (...) {
      return eOutOfMemory;
    }
  }

  // INameResolver
  result_t RegisterEndpointName(const char* endpointName) noexcept override {
    if (const result_t r = CheckName(endpointName); ZYN_FAILED(r)) return r;
    try {
      const std::string name(endpointName);
      TraceName(m_tracer.get(), ITracer::tlIMP, "register endpoint name " + name);
      {
        // The lock covers the set lookup alone and is released before the interface id is derived
        // and the record published, so slow runtime calls don't hold up other threads.
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_names.count(name) != 0) {
          TraceName(m_tracer.get(), ITracer::tlIMP, "endpoint name already registered");
          return sOk;
        }
      }
      win::RPC_SERVER_INTERFACE iface{};
      if (const result_t r = EndpointInterface(name, &iface); ZYN_FAILED(r)) {
        ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed ZYN_SUCCEEDED(MakeInterfaceId()), " << CodeText(r)
                                            << ": cannot create interface UUID for object";
        return r;
      }
      const result_t r = PublishRecord(m_tracer.get(), iface, m_commonData->UniversalBindings(),
                                       MakeObjectUuid(OwnPid(), m_instanceId), name.c_str(), kEndpointTexts);
      if (ZYN_FAILED(r)) return r;
      {
        // The name is remembered only after publishing succeeded. Inserted earlier, a failed
        // attempt would make the next one return sOk as already registered, with no record behind
        // it.
        std::lock_guard<std::mutex> lock(m_lock);
        m_names.insert(name);
      }
      TraceName(m_tracer.get(), ITracer::tlIMP, "endpoint name registered successfully");
      return sOk;
    } catch (...) {
      return eOutOfMemory;
    }
  }

  result_t UnregisterEndpointName(const char* endpointName) noexcept override {
    if (const result_t r = CheckName(endpointName); ZYN_FAILED(r)) return r;
    try {
      const std::string name(endpointName);
      TraceName(m_tracer.get(), ITracer::tlIMP, "unregister endpoint name " + name);
      {
        std::lock_guard<std::mutex> lock(m_lock);
        // Erasing first settles which caller withdraws the record: if two threads unregister the
        // same name, one gets a count of 1 and goes on, the other gets sFalse. An unknown name
        // also ends here, before any runtime call.
        if (m_names.erase(name) == 0) return sFalse;
      }
      win::RPC_SERVER_INTERFACE iface{};
      // Withdrawal is best effort. The name has already left the set, and the result is sOk even
      // if the interface id can't be derived.
      if (ZYN_SUCCEEDED(EndpointInterface(name, &iface))) {
        WithdrawRecord(m_tracer.get(), iface, m_commonData->UniversalBindings(), MakeObjectUuid(OwnPid(), m_instanceId),
                       kEndpointTexts);
      }
      return sOk;
    } catch (...) {
      return eOutOfMemory;
    }
  }

  result_t FindEndpointsByName(const transport::LpcEndpoint* condition,
                               vector_t<transport::NamingServiceEndpoint>* endpoints) noexcept override {
    if (condition == nullptr || endpoints == nullptr) return eInvalidArgument;
    try {
      // Copies the name by its length; an empty one turns the search into a process search by
      // remotePid, see EnumTransportEndpoints.
      const std::string name(condition->endpointName.begin(), condition->endpointName.end());
      return Find(condition->remotePid, name, transport::kAnyInstance, endpoints);
    } catch (...) {
      return eOutOfMemory;
    }
  }

  result_t FindEndpointsByInstance(const transport::NamingServiceEndpoint* condition,
                                   vector_t<transport::NamingServiceEndpoint>* endpoints) noexcept override {
    if (condition == nullptr || endpoints == nullptr) return eInvalidArgument;
    // With no name given, remotePid must be non-zero, or the search ends in eInvalidArgument.
    // Instance id 0 accepts every instance of the process. Find catches its own exceptions, so no
    // try block is needed here.
    return Find(condition->remotePid, {}, condition->instanceId, endpoints);
  }

  // IRpcNameService
  result_t EnumTransportEndpoints(uint64_t remotePid, const char* endpointName, uint64_t instanceId,
                                  std::deque<RpcEndpointEntry>* entries) noexcept override {
    if (entries == nullptr) return eInvalidArgument;
    try {
      // A null name and "" mean the same: no name.
      const std::string_view name = endpointName != nullptr ? std::string_view(endpointName) : std::string_view();
      // The name takes precedence. With a name, remotePid and instanceId merely filter the named
      // records, and 0 switches either filter off; without one, remotePid selects the interface id
      // to look up. Results are appended to *entries, which is not cleared first.
      if (!name.empty()) return EnumEndpoints(remotePid, std::string(name), instanceId, entries);
      if (remotePid != 0) return EnumProcessInstances(remotePid, instanceId, entries);
      TraceNameError(m_tracer.get(), "Cannot search without both pid and ednpoint name", eInvalidArgument);
      return eInvalidArgument;
    } catch (...) {
      return eOutOfMemory;
    }
  }

 private:
  // Shared precondition of registering and unregistering a name: common data present and a
  // non-empty name, checked before a std::string is built from the pointer.
  result_t CheckName(const char* name) noexcept {
    if (m_commonData == nullptr) {
      ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed !!m_commonData";
      return eInvalidState;
    }
    if (name == nullptr) {
      ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed endpointName";
      return eInvalidArgument;
    }
    if (name[0] == '\0') {
      ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed nameSize > 0";
      return eInvalidArgument;
    }
    return sOk;
  }

  // Searching and publishing both feed the fixed name, the pid text, the product short id and the
  // module value into MakeInterfaceId, so two processes must agree on all four to meet. The
  // dispatch table is attached because verifiers call procedures on this interface.
  result_t ProcessInterface(uint64_t pid, win::RPC_SERVER_INTERFACE* iface) noexcept {
    win::RPC_SYNTAX_IDENTIFIER id{};
    const result_t r = MakeInterfaceId(kProcessIfaceFixedName, FormatPid(pid), m_productShortId,
                                       m_commonData->ModuleValue(), &id, m_tracer.get());
    if (ZYN_SUCCEEDED(r)) *iface = MakeServerInterface(id, m_commonData->scheme().dispatch);
    return r;
  }
  result_t EndpointInterface(const std::string& name, win::RPC_SERVER_INTERFACE* iface) noexcept {
    win::RPC_SYNTAX_IDENTIFIER id{};
    const result_t r = MakeInterfaceId(kEndpointIfaceFixedName, name, m_productShortId, m_commonData->ModuleValue(),
                                       &id, m_tracer.get());
    // No dispatch table: an endpoint interface serves as a lookup key, and pid requests go to the
    // process interface.
    if (ZYN_SUCCEEDED(r)) *iface = MakeServerInterface(id, nullptr);
    return r;
  }

  // Rebuilds the interface and object UUID from the same pid and instance id that RegisterProcess
  // used, so that the withdrawal names the same record.
  void UnregisterProcess() noexcept {
    const uint32_t pid = OwnPid();
    ZYN_TRACE(m_tracer, ITracer::tlIMP) << "rmt\tName resolution: unregister process " << pid << ", instance "
                                        << m_instanceId;
    win::RPC_SERVER_INTERFACE iface{};
    if (ZYN_SUCCEEDED(ProcessInterface(pid, &iface))) {
      WithdrawRecord(m_tracer.get(), iface, m_commonData->UniversalBindings(), MakeObjectUuid(pid, m_instanceId),
                     kProcessRecordTexts);
    }
  }

  result_t Find(uint64_t remotePid, const std::string& name, uint64_t instanceId,
                vector_t<transport::NamingServiceEndpoint>* endpoints) noexcept {
    try {
      // Cleared before the search, so a failed search leaves the caller an empty list and not old
      // results.
      endpoints->clear();
      std::deque<RpcEndpointEntry> entries;
      const result_t r = EnumTransportEndpoints(remotePid, name.c_str(), instanceId, &entries);
      if (ZYN_FAILED(r)) {
        ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed ZYN_SUCCEEDED(EnumTransportEndpoints()), " << CodeText(r);
        return r;
      }
      // Only the pid and instance id are copied out; the binding handles are freed when the local
      // deque is destroyed.
      for (const RpcEndpointEntry& e : entries) endpoints->push_back({e.pid, e.instanceId});
      return sOk;
    } catch (...) {
      return eOutOfMemory;
    }
  }

  // The walk both searches share: the records of `uuid` that pass the
  // checks, in the order found.
  result_t Walk(const win::RPC_SYNTAX_IDENTIFIER& id, const std::string* name, uint64_t remotePid, uint64_t instanceId,
                std::deque<RpcEndpointEntry>* entries) {
    // Both enumerations come here with an empty interface id when there is no common data, so that
    // this one check traces and returns the error.
    if (m_commonData == nullptr) {
      ZYN_TRACE(m_tracer, ITracer::tlERR) << "rmt\tFailed !!m_commonData";
      return eInvalidState;
    }
    ITracer* tracer = m_tracer.get();
    // The callback returns true on every path, for skipped records too, so one unsuitable record
    // doesn't end the walk.
    return WalkEndpointMapper(
        tracer, win::RPC_C_EP_MATCH_BY_IF, &id.SyntaxGUID, nullptr, false,
        name != nullptr ? "cannot enumerate endpoints" : "cannot enumerate processes", [&](MapperRecord& record) {
          // The interface id alone doesn't settle a name search: the annotation must equal the
          // name byte for byte, and a record without one is skipped.
          if (name != nullptr && (record.annotation == nullptr || *name != record.annotation)) {
            ZYN_TRACE(tracer, ITracer::tlIMP)
                << "rmt\t - <unknown entry>, " << (record.annotation != nullptr ? record.annotation : "")
                << " - skipped";
            return true;
          }
          const std::string text = BindingText(record.binding);
          if (text.empty()) return true;
          ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t - " << VersionValue(record.ifId) << ", " << text;
          uint32_t pid = 0;
          uint64_t instance = 0;
          // Pid 0 and instance 0 are rejected because 0 means "any" in the filters below; such a
          // record could not be told from a wildcard.
          if (!ReadObjectUuid(record.object, &pid, &instance) || pid == 0 || instance == 0) {
            ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t   !wrong entry - skipped";
            return true;
          }
          // With remotePid 4120, a record of pid 980 is skipped; with remotePid 0 both pass. The
          // instance filter works the same way.
          if (remotePid != 0 && remotePid != pid) {
            ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t   !wrong PID " << pid << " - skipped";
            return true;
          }
          if (instanceId != 0 && instanceId != instance) {
            ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t   !wrong instance ID " << instance << " - skipped";
            return true;
          }
          RpcEndpointEntry entry;
          entry.ifId = record.ifId;
          entry.pid = pid;
          entry.binding = text;
          entry.instanceId = instance;
          // The handle changes owner here. Clearing record.binding leaves the entry as the one
          // that frees it, also if push_back throws.
          entry.handle = record.binding;
          record.binding = nullptr;
          entries->push_back(std::move(entry));
          if (name != nullptr) {
            ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t   found endpoint " << *name << " in " << pid << ":" << instance;
          } else {
            ZYN_TRACE(tracer, ITracer::tlDBG) << "rmt\t   found " << pid << ":" << instance;
          }
          return true;
        });
  }

  result_t EnumEndpoints(uint64_t remotePid, const std::string& name, uint64_t instanceId,
                         std::deque<RpcEndpointEntry>* entries) {
    ZYN_TRACE(m_tracer, ITracer::tlIMP) << "rmt\tName resolution: enum endpoints " << name << " in " << remotePid << ":"
                                        << instanceId;
    if (m_commonData == nullptr) return Walk({}, &name, remotePid, instanceId, entries);
    win::RPC_SYNTAX_IDENTIFIER id{};
    if (const result_t r = MakeInterfaceId(kEndpointIfaceFixedName, name, m_productShortId, m_commonData->ModuleValue(),
                                           &id, m_tracer.get());
        ZYN_FAILED(r)) {
      return r;
    }
    return Walk(id, &name, remotePid, instanceId, entries);
  }

  // Every record found is verified by a process-id round trip, also a single
  // one and also in a search without an instance id: a record proven fake
  // (or whose server never answers) is dropped, and a search where none
  // verifies fails, so a forged process record never stands in for a
  // missing real one. With an instance id the first record that verifies is
  // the answer.
  result_t EnumProcessInstances(uint64_t remotePid, uint64_t instanceId, std::deque<RpcEndpointEntry>* entries) {
    ZYN_TRACE(m_tracer, ITracer::tlIMP) << "rmt\tName resolution: enum instaces of process " << remotePid << ":"
                                        << instanceId;
    // Candidates are collected apart from the caller's deque, so unverified records don't reach
    // the caller. Those left behind have their handles freed with this deque.
    std::deque<RpcEndpointEntry> found;
    if (m_commonData != nullptr) {
      win::RPC_SYNTAX_IDENTIFIER id{};
      if (const result_t r = MakeInterfaceId(kProcessIfaceFixedName, FormatPid(remotePid), m_productShortId,
                                             m_commonData->ModuleValue(), &id, m_tracer.get());
          ZYN_FAILED(r)) {
        return r;
      }
      if (const result_t r = Walk(id, nullptr, remotePid, instanceId, &found); ZYN_FAILED(r)) return r;
    } else {
      return Walk({}, nullptr, remotePid, instanceId, &found);
    }
    // Finding no record at all is a success with nothing appended, unlike finding records of which
    // none verifies, which gives eNotFound.
    if (found.empty()) {
      ZYN_TRACE(m_tracer, ITracer::tlIMP)
          << "rmt\tName resolution: found 0 entries for process " << remotePid << ":" << instanceId;
      return sOk;
    }
    size_t verified = 0;
    for (RpcEndpointEntry& entry : found) {
      const std::string what = "entry " + std::to_string(VersionValue(entry.ifId)) + ", " + entry.binding;
      ZYN_TRACE(m_tracer, ITracer::tlDBG) << "rmt\t - verifying " << what;
      // The call uses the version from the record itself, since the interface id derived for the
      // search supplied only the GUID to the lookup.
      win::RPC_SYNTAX_IDENTIFIER id{entry.ifId.Uuid, {entry.ifId.VersMajor, entry.ifId.VersMinor}};
      // Candidates are verified one after another, and each may block for about two seconds if its
      // server stays silent, so three silent records can take about six seconds.
      if (ZYN_FAILED(VerifyOwner(*m_commonData, entry.handle, id, entry.pid, m_draw, m_productShortId, what))) {
        continue;
      }
      ZYN_TRACE(m_tracer, ITracer::tlIMP)
          << "rmt\t - " << what << " has been verified successfully and belongs to process " << entry.pid;
      // The move hands over the binding handle as well, leaving the entry in `found` with a null
      // handle that its destructor skips.
      entries->push_back(std::move(entry));
      ++verified;
      if (instanceId != 0) break;
    }
    if (verified == 0) {
      TraceNameError(m_tracer.get(), "no entry of the process has been verified", eNotFound);
      return eNotFound;
    }
    ZYN_TRACE(m_tracer, ITracer::tlIMP) << "rmt\tName resolution: found " << verified << " entries for process "
                                        << remotePid << ":" << instanceId;
    return sOk;
  }

  objptr_t<ITracer> m_tracer;
  uint64_t m_instanceId;
  uint32_t m_productShortId;
  CommonData* m_commonData;  // one reference
  DrawFn m_draw;
  // Turns sOk once the process record is published; the destructor reads it to decide whether
  // there is a record to withdraw.
  result_t m_registration = eNotInitialized;
  // Guards m_names and nothing else; it is not held while records are published or withdrawn.
  std::mutex m_lock;
  std::set<std::string> m_names;  // byte-wise order, a proper prefix first
};

}  // namespace

// Clearing the source handle leaves one owner; otherwise both destructors would free the same
// binding.
RpcEndpointEntry::RpcEndpointEntry(RpcEndpointEntry&& other) noexcept
    : ifId(other.ifId),
      pid(other.pid),
      binding(std::move(other.binding)),
      instanceId(other.instanceId),
      handle(other.handle) {
  other.handle = nullptr;
}

RpcEndpointEntry& RpcEndpointEntry::operator=(RpcEndpointEntry&& other) noexcept {
  // Without this test, self-assignment would free the handle and then store null in its place.
  if (this != &other) {
    // The binding held so far is freed before it is overwritten, or it would leak.
    if (handle != nullptr) win::RpcBindingFree(&handle);
    ifId = other.ifId;
    pid = other.pid;
    binding = std::move(other.binding);
    instanceId = other.instanceId;
    handle = other.handle;
    other.handle = nullptr;
  }
  return *this;
}

RpcEndpointEntry::~RpcEndpointEntry() {
  if (handle != nullptr) win::RpcBindingFree(&handle);
}

// Hashes the full size of the field, not just the text up to a terminator, so processes that are
// to find each other must fill every byte of productId alike.
uint32_t ProductShortId(const transport::TransportSettings& settings) noexcept {
  return FoldedFnv1a64(settings.productId, sizeof settings.productId);
}

// On success *out holds one reference that the caller must release; on failure it is null,
// provided `out` itself was not.
result_t CreateNameResolver(INameResolver** out, ITracer* tracer, const transport::TransportSettings& settings,
                            uint64_t instanceId, DrawFn draw) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  CommonData* data = CommonData::Acquire(FrameworkPidScheme(), tracer, draw);
  if (data == nullptr) {
    TraceNameError(tracer, "cannot get common name service data", eUnexpected);
    return eUnexpected;
  }
  NameServiceWin* object = nullptr;
  try {
    object =
        detail::NewAllocatedObject<NameServiceWin>(nullptr, tracer, instanceId, ProductShortId(settings), data, draw);
  } catch (...) {
    // Until the object exists, the reference from Acquire belongs to this function. After
    // construction the object's destructor releases it, so the later failure path must not do so
    // again.
    data->Release();
    return eOutOfMemory;
  }
  // This reference becomes the caller's. If registration fails, the Release below drops it, and
  // the destructor then gives back the common data without withdrawing a record.
  object->AddRef();
  const result_t r = object->RegisterProcess();
  if (ZYN_FAILED(r)) {
    object->Release();
    return r;
  }
  *out = static_cast<INameResolver*>(object);
  return sOk;
}

}  // namespace zyn::name_service
