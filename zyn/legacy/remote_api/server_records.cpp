// The server records, the per-user hosts and where objects are created;
// the remote API's entries over them (9, 10, 11, 12, 22, 23, 35, 36).
#include "zyn/legacy/remote_api/server_records.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/win/system/process.h"
#include "zyn/base/trace.h"
#include "zyn/host/tracing/legacy_bridge.h"
#include "zyn/legacy/bridge/connection_access.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/name_service/name_service.h"
#include "zyn/legacy/process_start/process_start.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/remote_api/object_entries.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kAlw = ITracer::tlALW;
constexpr uint32_t kErr = ITracer::tlERR;
// The most records of published roots that one send looks up.
constexpr size_t kMaxPublishers = 256;
// Longer user names are cut to this length before they are stored or compared, so the key of a
// user's host stays the same from call to call.
constexpr size_t kMaxUserName = 260;
// Start limit for a user's host: 100 seconds. Other creations that need a per-user host wait
// behind the start for as long as it takes.
constexpr uint32_t kUserHostStartTimeoutMs = 100000;
constexpr uint32_t kMethodCloseRequest = 16;
constexpr char kPublishedRootName[] = "DVRoot";
// Result of entry 9 whenever the process cannot be created; the underlying error is not passed on.
constexpr legacy_result_t kProcessNotCreated = 0x800000C6u;

using host::MapZynResultToDravel;

}  // namespace

// A class id may be added twice. Lookups take the first match, so the earlier record decides until
// it is removed, and then the later one takes over.
result_t ServerRecords::Add(const ServerRecord& record) noexcept {
  try {
    std::lock_guard<std::mutex> lock(m_lock);
    m_records.push_back(record);
    return sOk;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

result_t ServerRecords::Remove(uint32_t classId) noexcept {
  bool perUserHost = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = std::find_if(m_records.begin(), m_records.end(), [&](const ServerRecord& r) { return r.classId == classId; });
    if (it == m_records.end()) return eNotFound;
    // Read before the erase, which invalidates the iterator.
    perUserHost = (it->flags & kServerPerUserHost) != 0;
    m_records.erase(it);
  }
  // Called after the lock is released, because CloseAllHosts takes the same non-recursive mutex.
  // It ends the hosts of every user and not just those used for this class: hosts are kept by user
  // and do not record a class.
  if (perUserHost) CloseAllHosts();
  return sOk;
}

// Decides where an object of the class is created. True means the caller goes on with its own
// parent, and *parent is then untouched. False means the creation belongs under *parent in another
// process, which is either the proxy passed in or a root stored here. Whatever goes wrong before a
// root is obtained ends in true, so a failed redirect falls back to the caller's parent.
bool ServerRecords::ResolveCreationTarget(void** parent, uint32_t classId, bool forced, ITracer* tracer) noexcept {
  if (parent == nullptr) return true;
  ServerRecord record;
  try {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = std::find_if(m_records.begin(), m_records.end(), [&](const ServerRecord& r) { return r.classId == classId; });
    if (it == m_records.end()) return true;
    // The record is copied so that the lock is not held while the hooks below run; they can start
    // a process or call into another one.
    record = *it;
  } catch (const std::bad_alloc&) {
    return true;
  }
  // Tested before `forced`: a proxy parent whose record has kServerOwnerEvenForProxy gives false
  // even for a forced creation. The parent itself is kept, as it already lives in the owner's
  // process.
  if (*parent != nullptr && m_hooks.isProxy && m_hooks.isProxy(*parent)) {
    return (record.flags & kServerOwnerEvenForProxy) == 0;
  }
  if (forced) return true;
  // When a record carries both flags this one decides, and no per-user host is started.
  if ((record.flags & kServerInProcess) != 0) {
    void* root = nullptr;
    if (!m_hooks.rootOf || ZYN_FAILED(m_hooks.rootOf(record.processId, &root)) || root == nullptr) {
      ZYN_TRACE(tracer, kErr) << "rmt\tFailed to obtain parent stub for remote object creation";
      return true;
    }
    *parent = root;
    return false;
  }
  if ((record.flags & kServerPerUserHost) == 0) return true;

  std::string user = m_hooks.currentUser ? m_hooks.currentUser() : std::string();
  // A name of 300 characters is stored and looked up by its first 260.
  if (user.size() > kMaxUserName) user.resize(kMaxUserName);
  // Without a user name there is no key to keep a host under, so the object is created where the
  // caller asked.
  if (user.empty()) return true;
  uint32_t hostPid = 0;
  try {
    // One start at a time: a second caller for the same user finds the
    // host the first one started.
    std::lock_guard<std::mutex> starting(m_startLock);
    {
      // The inner lock covers just the lookup, so releases and record changes go on while a host
      // starts. The order is the start lock first, then m_lock; taking them the other way round
      // elsewhere could deadlock.
      std::lock_guard<std::mutex> lock(m_lock);
      for (const UserHost& h : m_hosts) {
        if (h.user == user) hostPid = h.processId;
      }
    }
    if (hostPid == 0) {
      ZYN_TRACE(tracer, kAlw) << "rmt\tCreating process for user " << user << ", pid " << record.processId;
      uint32_t started = 0;
      const result_t r = m_hooks.startHost ? m_hooks.startHost(record.name, &started) : eNotImplemented;
      // A start that reports success but gives process id 0 counts as failed and is traced as
      // eUnexpected. No entry with id 0 gets into the list, which ReleaseHostUse relies on.
      if (ZYN_FAILED(r) || started == 0) {
        ZYN_TRACE(tracer, kErr) << "rmt\tFailed to create process: " << ResultCode(ZYN_FAILED(r) ? r : eUnexpected);
        return true;
      }
      std::lock_guard<std::mutex> lock(m_lock);
      // The host begins with no uses. Its first one is counted below, once its root has been
      // obtained.
      m_hosts.push_back({started, user, 0});
      hostPid = started;
    }
  } catch (const std::bad_alloc&) {
    return true;
  }

  void* root = nullptr;
  // Both locks are free here, since obtaining the root may mean connecting to the host. If it
  // fails, the host stays in the list and the next creation for this user tries it again.
  if (!m_hooks.rootOf || ZYN_FAILED(m_hooks.rootOf(hostPid, &root)) || root == nullptr) {
    ZYN_TRACE(tracer, kErr) << "rmt\tFailed to obtain parent stub for remote object creation";
    return true;
  }
  *parent = root;
  try {
    std::lock_guard<std::mutex> lock(m_lock);
    // A use is counted once per root stub, not once per object: three creations under the same
    // stub leave `uses` at 1, and one ReleaseHostUse for that stub brings it to 0.
    if (m_marked.count(root) != 0) return false;
    auto host = std::find_if(m_hosts.begin(), m_hosts.end(), [&](const UserHost& h) { return h.processId == hostPid; });
    // The locks were released after the lookup, so the host may have been dropped from the list in
    // between. The root is still handed out, but no use is marked for it.
    if (host == m_hosts.end()) {
      ZYN_TRACE(tracer, kErr) << "rmt\tFailed to obtain running process with PID " << hostPid;
      return false;
    }
    // The mark is stored before the count is raised. If the insertion runs out of memory the count
    // stays as it was, so each counted use has a mark that can release it.
    m_marked.emplace(root, hostPid);
    host->uses += 1;
  } catch (const std::bad_alloc&) {
  }
  return false;
}

// Gives back the use that ResolveCreationTarget marked for this stub. A stub without a mark is
// ignored, so this may be called for any stub, and a second call for the same one changes nothing.
// With one stub marked, `uses` goes from 1 to 0, the host leaves the list and its process is asked
// to close.
void ServerRecords::ReleaseHostUse(const void* stub, ITracer*) noexcept {
  uint32_t closing = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto marked = m_marked.find(stub);
    if (marked == m_marked.end()) return;
    const uint32_t pid = marked->second;
    m_marked.erase(marked);
    auto host = std::find_if(m_hosts.begin(), m_hosts.end(), [&](const UserHost& h) { return h.processId == pid; });
    if (host == m_hosts.end()) return;
    // The count is unsigned and would wrap round to a huge value below 0.
    if (host->uses > 0) host->uses -= 1;
    if (host->uses == 0) {
      closing = pid;
      m_hosts.erase(host);
    }
  }
  // The request is made after the lock is released, since the hook runs code outside this class. 0
  // means that no host lost its last use.
  if (closing != 0 && m_hooks.closeProcess) m_hooks.closeProcess(closing);
}

void ServerRecords::CloseAllHosts() noexcept {
  std::vector<UserHost> hosts;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The list is taken out under the lock and the requests are made after it, so a host started
    // in the meantime goes into the emptied list and is not closed by this call. The server
    // records stay, and a later creation can start a new host.
    hosts.swap(m_hosts);
    // The stubs of ended hosts hold no use any more.
    m_marked.clear();
  }
  if (!m_hooks.closeProcess) return;
  for (const UserHost& h : hosts) m_hooks.closeProcess(h.processId);
}

// Returns a copy made under the lock; it does not follow later changes.
std::vector<UserHost> ServerRecords::hosts() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_hosts;
}

namespace {

objptr_t<ITracer> Tracer() noexcept { return LayerManager().tracer(); }

// The hooks and entry 9 reach other entries of the API through this table. It is built once, on
// first use, and never freed, because detached threads may still run while the process ends.
DravelRemoteApi& LayerTable() noexcept {
  static DravelRemoteApi* api = [] {
    auto* table = new DravelRemoteApi{};
    FillDravelRemoteApi(table);
    return table;
  }();
  return *api;
}

// The effective user's name.
std::string CurrentUserName() {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  // The call can return 0 and still find no entry, so both are checked. A failure gives an empty
  // name, for which ResolveCreationTarget starts no host. The name is copied into a string because
  // it points into the local buffer.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
}

ServerRecords::Hooks LayerHooks() {
  ServerRecords::Hooks hooks;
  hooks.isProxy = [](const void* object) { return IsLayerProxy(object); };
  hooks.currentUser = [] { return CurrentUserName(); };
  hooks.startHost = [](const std::string& name, uint32_t* pid) -> result_t {
    // Started in the active console user's session, ready within the bound.
    const legacy_result_t r = LayerTable().Get<DVCreateProcessInSessionFn>(kDVCreateProcessInSession)(
        kSessionImpersonated, name.c_str(), kUserHostArguments, kUserHostStartTimeoutMs, true, pid, false);
    return static_cast<result_t>(r);
  };
  hooks.rootOf = [](uint32_t pid, void** root) -> result_t {
    return static_cast<result_t>(LayerTable().Get<DVGetRootOfProcessFn>(kDVGetRootOfProcess)(pid, root));
  };
  // The close request goes out on a thread of its own: a host's last use is
  // released when a proxy is destroyed, with the proxies' lock held, and
  // the host may call back into this process before it answers.
  hooks.closeProcess = [](uint32_t pid) {
    // The id is captured by value, as the thread outlives this call. If no thread can be started,
    // the request is sent from the calling thread instead. The result is dropped either way,
    // because nobody waits for it.
    try {
      std::thread([pid] { (void)CloseProcessRequest(pid); }).detach();
    } catch (const std::system_error&) {
      (void)CloseProcessRequest(pid);
    }
  };
  return hooks;
}

// Entry 9.
legacy_result_t DVStartProcessForObject(uint32_t session, const char* path, const char16_t* arguments,
                                        uint32_t timeoutMs, const char* name, void** out) {
  if (path == nullptr || name == nullptr || out == nullptr) return MapZynResultToDravel(eInvalidArgument);
  const auto getProxy = LayerTable().Get<DVGetObjectProxyFn>(kDVGetObjectProxy);
  // An object that is already published is used as it is, and no process is started.
  if (getProxy(kAnyProcess, name, out) == 0) return 0;
  const objptr_t<ITracer> tracer = Tracer();
  // A string view must not be built from a null pointer, so missing arguments become an empty
  // view.
  const std::u16string_view args = arguments != nullptr ? std::u16string_view(arguments) : std::u16string_view();
  uint32_t pid = 0;
  if (ZYN_FAILED(CreateProcessInActiveSession(session, path, args, &pid, false, false, {}, tracer.get()))) {
    ZYN_TRACE(tracer.get(), kErr) << "rmt\tFailed to create process " << path;
    return kProcessNotCreated;
  }
  // The wait is for the new process's object, so that the lookup below does not run before it is
  // published. That lookup again goes by name in any process and is not bound to the one started
  // here.
  const result_t r = WaitForProcessObject(pid, timeoutMs, tracer.get());
  if (ZYN_FAILED(r)) return static_cast<legacy_result_t>(r);
  return getProxy(kAnyProcess, name, out);
}

// Entry 10.
legacy_result_t DVCloseProcessRequest(uint32_t id) { return CloseProcessRequest(id); }

// The remote API methods that create an object under a parent in its
// owner's process (the root's creation entries 19 and 45 there).
constexpr uint32_t kMethodCreateObject = 9;
constexpr uint32_t kMethodCreateObjectEx = 10;

// An object created under the proxy `parent` in its owner's process: remote
// API method 9 or 10 on the parent's target with {out object, interface,
// plug-in, 0}; the owner hands the object back as its stub record's handle,
// which must name a live proxy of the layer's records (the one the owner
// had made here for it), else 0x80000240.
legacy_result_t CreateInOwner(void* parent, uint32_t method, uint32_t interfaceId, uint32_t pluginId, void** out) {
  // The shared pointer keeps the records alive during the remote call, even if the layer lets go
  // of them meanwhile.
  std::shared_ptr<ProxyRecords> records = LayerProxyRecords();
  if (!records) return MapZynResultToDravel(eLegacyNoConnection);
  uint64_t handle = 0;
  // The out object: a pointer to where its handle comes back (null going out).
  const uint32_t types[] = {call_data::kByReference | call_data::kKindObject | call_data::kObjectPointer, 4, 4, 4};
  // The first value is the address of `handle`, which the call fills in; the others are passed as
  // plain numbers in the order the method expects.
  const uint64_t values[] = {reinterpret_cast<uintptr_t>(&handle), interfaceId, pluginId, 0};
  const result_t r = LayerManager().Invoke(static_cast<dvcore::DravelObject*>(parent), call_data::kFlagRemoteApi,
                                           method, types, values);
  if (ZYN_FAILED(r)) return MapZynResultToDravel(r);
  // The handle comes from another process, so it is looked up among the live proxies and never
  // turned into a pointer directly.
  dvcore::DravelObject* made = records->LiveProxy(handle);
  if (made == nullptr) {
    const objptr_t<ITracer> tracer = Tracer();
    ZYN_TRACE(tracer.get(), kErr) << "rmt\tObject creation in the process of " << parent
                                  << " gave no proxy here: " << handle;
    return MapZynResultToDravel(eLegacyNoConnection);
  }
  *out = made;
  return 0;
}

// Entries 11, 12, 35, 36: an object created under `parent` by the root's
// creation entry `entry`, in the parent's owner's process when the parent
// is a proxy (CreateInOwner).
legacy_result_t CallRootCreation(size_t entry, bool remoteOnly, void* parent, void** out, uint32_t interfaceId,
                                 uint32_t pluginId) {
  if (out == nullptr) return MapZynResultToDravel(eInvalidArgument);
  *out = nullptr;
  if (IsLayerProxy(parent)) {
    // CreateInOwner writes the out pointer only on success; the null stored above is what a failed
    // call leaves there.
    return CreateInOwner(parent, entry == dvcore::kSysCreateObject ? kMethodCreateObject : kMethodCreateObjectEx,
                         interfaceId, pluginId, out);
  }
  // The entries limited to remote creation refuse a parent that is not a proxy instead of creating
  // the object here.
  if (remoteOnly) return kLegacyNoRecord;
  std::shared_ptr<ProxyRecords> records = LayerProxyRecords();
  if (!records || records->root() == nullptr) return MapZynResultToDravel(eInvalidState);
  dvcore::DravelObject* root = records->root();
  dvcore::DravelObject* made = nullptr;
  // Without a parent the object is created under the root itself. What the entry stored is handed
  // out together with its result, and stays null if it stored nothing.
  const legacy_result_t r = dvcore::SystemEntry<dvcore::CreateObjectFn>(root, entry)(
      parent != nullptr ? static_cast<dvcore::DravelObject*>(parent) : root, interfaceId, pluginId, &made);
  *out = made;
  return r;
}

// This and the three functions below differ only in the creation entry and in whether a parent in
// this process is allowed. The last argument is accepted and ignored.
legacy_result_t DVCallRootMethod19(void* parent, void** out, uint32_t interfaceId, uint32_t pluginId, uint32_t) {
  return CallRootCreation(dvcore::kSysCreateObject, false, parent, out, interfaceId, pluginId);
}
legacy_result_t DVCallRootMethod45(void* parent, void** out, uint32_t interfaceId, uint32_t pluginId, uint32_t) {
  return CallRootCreation(dvcore::kSysCreateObjectEx, false, parent, out, interfaceId, pluginId);
}
legacy_result_t DVCallRemoteRootMethod19(void* parent, void** out, uint32_t interfaceId, uint32_t pluginId, uint32_t) {
  return CallRootCreation(dvcore::kSysCreateObject, true, parent, out, interfaceId, pluginId);
}
legacy_result_t DVCallRemoteRootMethod45(void* parent, void** out, uint32_t interfaceId, uint32_t pluginId, uint32_t) {
  return CallRootCreation(dvcore::kSysCreateObjectEx, true, parent, out, interfaceId, pluginId);
}

// Entries 22 and 23.
legacy_result_t DVAddServerRecord(uint32_t classId, uint32_t flags, uint32_t pid, const char* name) {
  // The string for the name is built before Add is entered, so running out of memory there has to
  // be caught here. A null name is stored as an empty one.
  try {
    return MapZynResultToDravel(
        LayerServerRecords().Add({classId, flags, pid, name != nullptr ? std::string(name) : std::string()}));
  } catch (const std::bad_alloc&) {
    return MapZynResultToDravel(eOutOfMemory);
  }
}

legacy_result_t DVRemoveServerRecord(uint32_t classId) {
  const result_t r = LayerServerRecords().Remove(classId);
  // A missing record has its own result code here, in place of the general mapping.
  return r == eNotFound ? kLegacyNoRecord : MapZynResultToDravel(r);
}

}  // namespace

ServerRecords& LayerServerRecords() noexcept {
  // Never destroyed: the hooks may ask it until the process ends.
  static ServerRecords* records = new ServerRecords(LayerHooks());
  return *records;
}

bool ResolveCreationTarget(void** parent, uint32_t classId, bool forced) noexcept {
  const objptr_t<ITracer> tracer = Tracer();
  return LayerServerRecords().ResolveCreationTarget(parent, classId, forced, tracer.get());
}

void ReleaseHostUse(const void* stub) noexcept {
  const objptr_t<ITracer> tracer = Tracer();
  LayerServerRecords().ReleaseHostUse(stub, tracer.get());
}

// Handles the two special ids first; any other id is taken as a process, whose published roots are
// sent method 16. CloseAllHosts comes back here through the hook, once for each host with its
// process id, so that call takes the last branch and does not loop.
legacy_result_t CloseProcessRequest(uint32_t id) noexcept {
  const objptr_t<ITracer> tracer = Tracer();
  ZYN_TRACE(tracer.get(), kAlw) << "rmt\tCloseProcessRequest for server " << id;
  if (id == kCloseAllUserHosts) {
    LayerServerRecords().CloseAllHosts();
    return 0;
  }
  // 0 is this process, which is not asked.
  if (id == 0) return 0;
  return MapZynResultToDravel(SendToPublishedRoots(id, kMethodCloseRequest, tracer.get()));
}

// Finds the roots published under "DVRoot", connects to each one's process and sends it the method
// without arguments. kCloseAnyProcess goes to the lookup as 0. One failure does not stop the
// others.
result_t SendToPublishedRoots(uint32_t pid, uint32_t method, ITracer* tracer) noexcept {
  NamedObjectTable* objects = LayerManager().namedObjects();
  Connections* connections = LayerConnections();
  if (objects == nullptr || connections == nullptr) return eInvalidState;
  const uint32_t own = win::GetCurrentProcessId();
  try {
    std::vector<NamedObjectTable::Found> found;
    const result_t r =
        objects->EnumNamedObjects(kPublishedRootName, pid == kCloseAnyProcess ? 0 : pid, kMaxPublishers, &found);
    if (ZYN_FAILED(r)) return r;
    // Keeps the last failure, which later successes do not clear: if the second of three processes
    // fails and the third succeeds, the second's error is returned. When no root is found the
    // result is sOk.
    result_t last = sOk;
    for (const auto& f : found) {
      // This process does not send to itself, so a call with its own id sends nothing and
      // succeeds.
      if (f.pid == own) continue;
      ObjectConnection where;
      result_t c = connections->ConnectForObject(f.pid, kPublishedRootName, &where);
      if (ZYN_SUCCEEDED(c) && where.session) {
        // The handle is the root's address in the other process. It has a meaning only there and
        // must not be dereferenced here.
        c = InvokeOnSession(where.session.get(), {f.handle, call_data::kFlagRemoteApi, method}, {}, {}, {}, {},
                            tracer);
      }
      if (ZYN_FAILED(c)) {
        ZYN_TRACE(tracer, kErr) << "rmt	Remote API method " << method << " to process " << f.pid
                                << " failed: " << ResultCode(c);
        last = c;
      }
    }
    return last;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  }
}

// Only stores function addresses in this file's own slots, so it can run before the layer has
// started. The four creation entries share one function type, so the compiler would not notice if
// two of them were swapped.
void FillServerEntries(DravelRemoteApi* api) noexcept {
  api->Set<DVStartProcessForObjectFn>(kDVStartProcessForObject, &DVStartProcessForObject);
  api->Set<DVCloseProcessRequestFn>(kDVCloseProcessRequest, &DVCloseProcessRequest);
  api->Set<DVCallRootMethodFn>(kDVCallRootMethod19, &DVCallRootMethod19);
  api->Set<DVCallRootMethodFn>(kDVCallRootMethod45, &DVCallRootMethod45);
  api->Set<DVAddServerRecordFn>(kDVAddServerRecord, &DVAddServerRecord);
  api->Set<DVRemoveServerRecordFn>(kDVRemoveServerRecord, &DVRemoveServerRecord);
  api->Set<DVCallRootMethodFn>(kDVCallRemoteRootMethod19, &DVCallRemoteRootMethod19);
  api->Set<DVCallRootMethodFn>(kDVCallRemoteRootMethod45, &DVCallRemoteRootMethod45);
}

}  // namespace zyn::legacy
