// zyn/legacy/remote_api/served_layer.cpp
#include "zyn/legacy/remote_api/served_layer.h"

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "platform/win/system/process.h"
#include "zyn/legacy/name_service/name_service.h"
#include "zyn/legacy/remote_api/remote_api_layer.h"

namespace zyn::legacy {
namespace {

using SavedEntryFn = dvcore::Entry (*)(size_t) noexcept;
using ServerMessageFn = dvcore::legacy_result_t (*)(const ServedMessage&) noexcept;

std::atomic<SavedEntryFn> g_savedRootEntry{nullptr};
std::atomic<ServerMessageFn> g_serverMessage{nullptr};
std::atomic<bool> g_rootPrepared{false};

// The records one name may have in this process (a name is published by
// more than one object only by mistake; the first of this process serves).
constexpr size_t kNamedRecords = 16;

}  // namespace

void SetServedLayerHooks(const ServedLayerHooks& hooks) noexcept {
  g_savedRootEntry.store(hooks.savedRootEntry, std::memory_order_release);
  g_serverMessage.store(hooks.serverMessage, std::memory_order_release);
}

bool LayerRootPrepared() noexcept { return g_rootPrepared.load(std::memory_order_acquire); }
void ClearRootPrepared() noexcept { g_rootPrepared.store(false, std::memory_order_release); }

dvcore::DravelObject* LayerServedLayer::FindNamedObject(const char* name) noexcept {
  RemoteManager& manager = LayerManager();
  NamedObjectTable* objects = manager.namedObjects();
  if (name == nullptr || !manager.initialized() || objects == nullptr) return nullptr;
  try {
    const uint32_t own = win::GetCurrentProcessId();
    std::vector<NamedObjectTable::Found> found;
    if (ZYN_FAILED(objects->EnumNamedObjects(name, own, kNamedRecords, &found))) return nullptr;
    for (const NamedObjectTable::Found& f : found) {
      // Only a record of this process names an address here; the served
      // method checks that it is public before it is used.
      if (f.pid == own && f.handle != 0) {
        return reinterpret_cast<dvcore::DravelObject*>(static_cast<uintptr_t>(f.handle));
      }
    }
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

ConnectionRef* LayerServedLayer::ConnectionToProcess(uint32_t processId) noexcept {
  ConnectionRef* connection = nullptr;
  if (ZYN_FAILED(AcquireProcessConnection(processId, &connection))) return nullptr;
  return connection;
}

dvcore::legacy_result_t LayerServedLayer::OnManagerMessage(const ServedMessage& message) noexcept {
  const ServerMessageFn handler = g_serverMessage.load(std::memory_order_acquire);
  return handler != nullptr ? handler(message) : dvcore::kNotInitialized;
}

void LayerServedLayer::MarkRootPrepared() noexcept {
  g_rootPrepared.store(true, std::memory_order_release);
  if (m_caller != nullptr) m_caller->RequestRundownNotice();
}

dvcore::Entry LayerServedLayer::SavedRootEntry(size_t index) noexcept {
  const SavedEntryFn saved = g_savedRootEntry.load(std::memory_order_acquire);
  return saved != nullptr ? saved(index) : nullptr;
}

}  // namespace zyn::legacy
