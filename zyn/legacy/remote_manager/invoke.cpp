// zyn/legacy/remote_manager/invoke.cpp
//
// The remote manager's calls on proxies (Invoke, InvokeV) and the rundown
// of a connection such a call found broken.
#include <cstdarg>
#include <memory>
#include <new>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/sync/handle.h"
#include "platform/win/sync/thread.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/proxies/invoke.h"
#include "zyn/legacy/proxies/object_invoke.h"
#include "zyn/legacy/proxies/proxy_records.h"
#include "zyn/legacy/remote_manager/remote_manager.h"

namespace zyn::legacy {
namespace {

// Carries a call on a proxy to InvokeObject and, when the session broke under that call, may start
// a thread that removes the session. InvokeV turns its variable arguments into type and value
// arrays and passes them to Invoke. Invoke gets the proxy records from an installed source, then
// reports eLegacyNoConnection for a broken session whether or not a rundown starts. The thread and
// the manager share m_rundowns, which keeps the manager alive until the thread is done with it.
constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
// The most type words InvokeV collects.
constexpr size_t kMaxInvokeTypes = 10;

// What the rundown thread of a broken connection is given.
struct BrokenConnection {
  // Not owned; the count in m_rundowns is what keeps it valid for the thread.
  RemoteManager* manager;
  objptr_t<DVSession> session;
};

}  // namespace

// Copies the registered ids under m_interfacesLock and asks the root about them after releasing
// it, so core code does not run under the lock. A null object, a proxy or a lack of memory gives
// false.
bool RemoteManager::IsOfRemoteInterface(const ProxyRecords& records, const dvcore::DravelObject* object) const noexcept {
  // Only an object of the core is asked (through the root) what it is.
  dvcore::DravelObject* root = records.root();
  if (object == nullptr || root == nullptr || records.IsProxy(object) ||
      !records.AcceptsObject(object)) {
    return false;
  }
  std::vector<uint32_t> ids;
  try {
    std::lock_guard<std::mutex> lock(m_interfacesLock);
    for (const RemoteInterfaceRecord& record : m_interfaces) ids.push_back(record.interfaceId);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const auto implements = dvcore::SystemEntry<dvcore::ImplementsFn>(root, dvcore::kSysImplements);
  for (uint32_t id : ids) {
    if (implements(const_cast<dvcore::DravelObject*>(object), id) == dvcore::kTrue) return true;
  }
  return false;
}

void RemoteManager::SetProxyRecordsSource(ProxyRecordsSource source) {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  m_proxyRecords = std::move(source);
}

result_t RemoteManager::Invoke(dvcore::DravelObject* object, uint32_t flags, uint32_t method,
                               std::span<const uint32_t> types, std::span<const uint64_t> values) noexcept {
  std::shared_ptr<ProxyRecords> records;
  try {
    ProxyRecordsSource source;
    {
      std::lock_guard<std::mutex> lock(m_sessionLock);
      // Copied here and called after the lock is released, so a source may use methods that take
      // m_sessionLock.
      source = m_proxyRecords;
    }
    if (source) records = source();
  } catch (...) {
    return eOutOfMemory;
  }
  if (!records) return eLegacyNoConnection;
  const objptr_t<ITracer> t = tracer();
  InvokeOutcome outcome;
  const result_t r =
      InvokeObject(*records, object, flags, method, types, values, t.get(), &outcome, IsOfRemoteInterface(*records, object));
  if (!outcome.broken || !outcome.session) return r;

  // The session broke under the call.
  bool runDown = false;
  bool unloaded = true;
  {
    std::lock_guard<std::mutex> lock(m_initLock);
    // Without this option the broken session stays in the table and the caller just gets
    // eLegacyNoConnection.
    runDown = m_option1;
    unloaded = m_hostUnloaded;
  }
  if (!runDown) return eLegacyNoConnection;
  const void* connect = outcome.session.get();
  if (outcome.connectionLocked) {
    ZYN_TRACE(t.get(), kErr) << "rmt\tConnection is broken but locked: connect " << connect;
    return eLegacyNoConnection;
  }
  ZYN_TRACE(t.get(), kErr) << "rmt\tConnection is broken, connect " << connect;
  if (unloaded) return eLegacyNoConnection;
  auto* context = new (std::nothrow) BrokenConnection{this, outcome.session};
  if (context == nullptr) return eLegacyNoConnection;
  // Counted before the thread runs: StopServer and the destructor wait for it.
  ++m_rundowns;
  win::LPTHREAD_START_ROUTINE body = [](void* parameter) -> uint32_t {
    std::unique_ptr<BrokenConnection> broken(static_cast<BrokenConnection*>(parameter));
    RemoteManager& manager = *broken->manager;
    bool unloaded = true;
    {
      std::lock_guard<std::mutex> lock(manager.m_initLock);
      unloaded = manager.m_hostUnloaded;
    }
    // Nothing once the host is unloaded: its sessions went with it.
    if (!unloaded) (void)manager.RundownClient(static_cast<uint32_t>(broken->session->ownSessionId()), true);
    // The session reference goes before the count does: once the count reaches zero the manager
    // may be destroyed, so nothing after the decrement may touch it.
    broken.reset();
    --manager.m_rundowns;
    return 0;
  };
  uint32_t tid = 0;
  const win::HANDLE thread = win::CreateThread(nullptr, 0, body, context, 0, &tid);
  if (thread == nullptr) {
    // Read before the cleanup and the trace, which could overwrite the thread's last error. With
    // no thread to do it, the count and the context are undone here.
    const uint32_t error = win::GetLastError();
    --m_rundowns;
    delete context;
    ZYN_TRACE(t.get(), kErr) << "rmt\tCannot start thread to rundown connection: connect " << connect << ", error "
                             << error;
    return eLegacyNoConnection;
  }
  ZYN_TRACE(t.get(), kImp) << "rmt\tConnection will be rundown in thread " << tid << ", connect " << connect;
  (void)win::CloseHandle(thread);
  return eLegacyNoConnection;
}

// The variable arguments are nonzero type words, a 0, then the values, each passed as 64 bits. For
// a plain type and a buffer type the values are the plain one, the buffer's pointer and its size:
// two types, three values.
result_t RemoteManager::InvokeV(dvcore::DravelObject* object, uint32_t flags, uint32_t method, ...) noexcept {
  uint32_t types[kMaxInvokeTypes];
  uint64_t values[2 * kMaxInvokeTypes];
  size_t typeCount = 0;
  size_t valueCount = 0;
  va_list words;
  va_start(words, method);
  for (;;) {
    const uint32_t type = va_arg(words, unsigned int);
    if (type == 0) break;
    // An eleventh type word is refused before it is stored. The value array has twice the room
    // because each of the ten types may be a buffer.
    if (typeCount == kMaxInvokeTypes) {
      va_end(words);
      return eInvalidArgument;
    }
    types[typeCount++] = type;
  }
  for (size_t i = 0; i < typeCount; ++i) {
    values[valueCount++] = va_arg(words, uint64_t);
    // A buffer's size follows it.
    if (call_data::KindOf(types[i]) == call_data::kKindBuffer) values[valueCount++] = va_arg(words, uint64_t);
  }
  va_end(words);
  return Invoke(object, flags, method, std::span<const uint32_t>(types, typeCount),
                std::span<const uint64_t>(values, valueCount));
}

}  // namespace zyn::legacy
