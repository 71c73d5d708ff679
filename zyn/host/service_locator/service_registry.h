// zyn/host/service_locator/service_registry.h
//
// The host's two extension points: `zyn::host::ServiceRegistry` (services
// registered by interface id and instance key) and
// `zyn::host::CompositeServiceLocator` (a list of further locators, asked in
// order), with their interfaces `zyn::host::IServiceRegistry` (0x8E3F07A2) and
// `zyn::host::IServiceLocatorList` (0xD7AFC705). Both count themselves as live
// objects.
//
//   objptr_t<IServiceRegistry> services;  // host->GetInterface(IServiceRegistry::uuid, 0, ...)
//   const iid_t ids[] = {IClock::uuid};
//   services->Register(5, make_range(ids, ids + 1), clock.get());
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"

namespace zyn::host {

// zyn::host::IServiceRegistry (0x8E3F07A2)
struct IServiceRegistry : IObject {
  static constexpr iid_t uuid = 0x8E3F07A2u;
  // Slot 3: one entry per id of `ids`, all under `key`, each holding its own
  // reference to `provider`. eAlreadyDone when `key` is in use.
  virtual result_t Register(uint32_t key, range_t<const iid_t> ids, IObject* provider) noexcept = 0;
  // Slot 4: removes every entry of `key`; 0, or 1 when none carried it.
  virtual result_t Unregister(uint32_t key) noexcept = 0;
};

// zyn::host::IServiceLocatorList (0xD7AFC705)
struct IServiceLocatorList : IObject {
  static constexpr iid_t uuid = 0xD7AFC705u;
  // Slot 3: appends `locator` (counted); a locator may be listed twice.
  virtual result_t AddLocator(IServiceLocator* locator) noexcept = 0;
  // Slot 4: removes the first entry that is `locator`; eNotFound when none.
  virtual result_t RemoveLocator(IServiceLocator* locator) noexcept = 0;
};

// zyn::host::ServiceRegistry
//
// Entries sorted by interface id, then key. GetInterface: with key 0, id
// 0x8E3F07A2 gives the registry interface and 0x84B5BC07 the registry
// itself; otherwise key 0 finds the lowest key of the id, another key the
// exact entry, and the provider's QueryInterface answers (under the lock).
// Id 0 with no entry for it gives the object registered under the key.
// Nothing found: eNoInterface. Exceptions become results (ManageException).
class ServiceRegistry : public ObjectImpl<IServiceLocator, IServiceRegistry> {
 public:
  [[nodiscard]] static result_t Create(objptr_t<IServiceLocator>& out) noexcept;

  result_t GetInterface(iid_t iid, uint32_t key, void** out) noexcept override;
  result_t Register(uint32_t key, range_t<const iid_t> ids, IObject* provider) noexcept override;
  result_t Unregister(uint32_t key) noexcept override;

  ServiceRegistry() noexcept = default;

 protected:
  ~ServiceRegistry() override = default;

 private:
  struct Entry {
    iid_t iid = 0;
    uint32_t key = 0;
    objptr_t<IObject> provider;
  };

  std::recursive_mutex m_lock;
  vector_t<Entry> m_entries;  // guarded by m_lock
};

// zyn::host::CompositeServiceLocator
//
// GetInterface with key 0: 0x84B5BC07 gives the composite and 0xD7AFC705 its
// list. Otherwise the listed locators are asked in order, without the lock
// (a listed locator may edit the list while it is asked): the first result
// other than eNoInterface wins; none, eNoInterface. The list is copied on
// write only while a reader holds it.
class CompositeServiceLocator : public ObjectImpl<IServiceLocator, IServiceLocatorList> {
 public:
  [[nodiscard]] static result_t Create(objptr_t<IServiceLocator>& out) noexcept;

  result_t GetInterface(iid_t iid, uint32_t key, void** out) noexcept override;
  result_t AddLocator(IServiceLocator* locator) noexcept override;
  result_t RemoveLocator(IServiceLocator* locator) noexcept override;

  CompositeServiceLocator() noexcept = default;

 protected:
  ~CompositeServiceLocator() override;

 private:
  // A shared block of the list: its own count and the locators.
  struct Block {
    std::atomic<uint32_t> refs{1};
    vector_t<objptr_t<IServiceLocator>> locators;
  };
  static void ReleaseBlock(Block* block) noexcept;
  // A new block with the locators of `from` (may be null) except the one at
  // `skip`. Throws std::bad_alloc.
  static std::unique_ptr<Block> CopyBlock(const Block* from, size_t skip);

  std::mutex m_lock;
  Block* m_block = nullptr;  // guarded by m_lock; null is the empty list
};

}  // namespace zyn::host
