// zyn/legacy/remote_api/server_records.h
//
// Where an object of the older framework is created: the server records
// (class id, flags, process id, name; remote API entries 22 and 23), the
// per-user host processes started for classes of flag kServerPerUserHost
// with their use counts, and `ServerRecords::ResolveCreationTarget`, which
// the object-creation hooks of the proxies' system tables ask. The layer's
// own records are reached through the free functions at the end (what the
// hooks are given).
//
//   if (!ResolveCreationTarget(&parent, classId, false)) ... create under `parent` over its connection
// Thread-safe: records and hosts under one lock, never held while a host
// starts, a root is fetched or a process is asked to close.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/result.h"
#include "zyn/legacy/api/remote_api.h"

namespace zyn::legacy {

// Server record flags.
inline constexpr uint32_t kServerOwnerEvenForProxy = 1;  // a proxy parent still asks the owner
inline constexpr uint32_t kServerPerUserHost = 2;        // objects live in a host started per user
inline constexpr uint32_t kServerInProcess = 4;          // objects live in the record's process
// The arguments a per-user host is started with.
inline constexpr char16_t kUserHostArguments[] = u"-host -ne";
// CloseProcessRequest's special ids.
inline constexpr uint32_t kCloseAllUserHosts = 0xFFFFFFFDu;
inline constexpr uint32_t kCloseAnyProcess = 0xFFFFFFFEu;

struct ServerRecord {
  uint32_t classId = 0;
  uint32_t flags = 0;
  uint32_t processId = 0;
  std::string name;  // the host program (flag 2)
};

struct UserHost {
  uint32_t processId = 0;
  std::string user;
  uint32_t uses = 0;
};

// zyn::legacy::ServerRecords
class ServerRecords {
 public:
  // What the records use of the layer (each is called without the lock).
  struct Hooks {
    // Whether `object` is a legacy proxy of the layer.
    std::function<bool(const void* object)> isProxy;
    // The calling user's name (empty: unknown).
    std::function<std::string()> currentUser;
    // Starts the host program `name` for the active console user; its pid.
    std::function<result_t(const std::string& name, uint32_t* pid)> startHost;
    // A new parent stub standing for the root of process `pid`.
    std::function<result_t(uint32_t pid, void** root)> rootOf;
    // Asks process `pid` to close (CloseProcessRequest).
    std::function<void(uint32_t pid)> closeProcess;
  };
  explicit ServerRecords(Hooks hooks) : m_hooks(std::move(hooks)) {}

  // Appends a record; eOutOfMemory.
  [[nodiscard]] result_t Add(const ServerRecord& record) noexcept;
  // Removes the record of `classId` (eNotFound when there is none); one of
  // flag 2 ends every user host.
  [[nodiscard]] result_t Remove(uint32_t classId) noexcept;

  // ResolveCreationTarget: true: an object of `classId` is created here;
  // false: in the process whose root (a parent stub holding one use of its
  // host, for flag 2) is now in *parent. No record: here. A proxy parent:
  // here unless flag 1 (then in the proxy's process, *parent unchanged).
  // Otherwise `forced`: here; flag 4: the root of the record's process;
  // flag 2: the calling user's host, started when the user has none (a
  // failed start: here); neither: here.
  bool ResolveCreationTarget(void** parent, uint32_t classId, bool forced, ITracer* tracer) noexcept;
  // The parent stub `stub` is released: when it holds a host use, the host
  // loses it, and the host's last use asks it to close.
  void ReleaseHostUse(const void* stub, ITracer* tracer) noexcept;
  // Every user host is asked to close, the list emptied.
  void CloseAllHosts() noexcept;

  std::vector<UserHost> hosts() const;

 private:
  Hooks m_hooks;
  mutable std::mutex m_lock;
  std::vector<ServerRecord> m_records;           // guarded by m_lock
  std::vector<UserHost> m_hosts;                 // guarded by m_lock
  std::map<const void*, uint32_t> m_marked;      // parent stub -> its host's pid, guarded by m_lock
  std::mutex m_startLock;                        // one host start at a time
};

// The layer's records, for the object-creation hooks and the table.
bool ResolveCreationTarget(void** parent, uint32_t classId, bool forced) noexcept;
void ReleaseHostUse(const void* stub) noexcept;
// CloseProcessRequest (remote API entry 10): kCloseAllUserHosts: every user
// host; else the processes publishing "DVRoot" (0: this one,
// kCloseAnyProcess: any) other than this one are sent the close request
// (remote API method 16).
legacy_result_t CloseProcessRequest(uint32_t id) noexcept;
ServerRecords& LayerServerRecords() noexcept;
// SendToPublishedRoots(): remote API method `method` (no arguments) sent to
// the published root ("DVRoot") of process `pid` (kCloseAnyProcess: of
// every process; this process's own is skipped) over its connection, made
// when there is none. 0 when every send succeeded (also when none was
// found), else the last failure; eInvalidState while the layer does not
// run.
[[nodiscard]] result_t SendToPublishedRoots(uint32_t pid, uint32_t method, ITracer* tracer) noexcept;

// Sets entries 9, 10, 11, 12, 22, 23, 35 and 36 of `api`.
void FillServerEntries(DravelRemoteApi* api) noexcept;

}  // namespace zyn::legacy
