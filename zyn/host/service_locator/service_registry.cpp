// zyn/host/service_locator/service_registry.cpp
#include "zyn/host/service_locator/service_registry.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "zyn/base/exception.h"

namespace zyn::host {

// Answers interface requests in two ways: from a sorted table of providers, or by passing the
// request along a list of further locators. The table is replaced as a whole on each change and is
// read under a recursive lock that stays held while a provider answers. The list sits in a counted
// block: a lookup pins the block under the lock and asks the locators without it, while an edit
// changes an unpinned block in place or swaps in a copy.
result_t ServiceRegistry::Create(objptr_t<IServiceLocator>& out) noexcept {
  return CreateInstanceWithAllocator<ServiceRegistry>(nullptr, nullptr, IServiceLocator::uuid, out.VoidRef());
}

result_t ServiceRegistry::GetInterface(iid_t iid, uint32_t key, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  try {
    // Settled before the table is searched, so an entry registered for one of these two ids can be
    // reached only through a nonzero key.
    if (key == 0 && (iid == IServiceRegistry::uuid || iid == IServiceLocator::uuid)) {
      return QueryInterface(iid, out);
    }
    std::lock_guard lock(m_lock);
    const Entry* first = m_entries.begin();
    const Entry* last = m_entries.end();
    // Comparing ids alone stops at the first entry of the id, which by the sort order has the
    // lowest key. For key 0 that is already the answer.
    const Entry* found = std::lower_bound(first, last, iid, [](const Entry& e, iid_t id) { return e.iid < id; });
    // With entries (0x1234, 5) and (0x1234, 9), key 9 steps over 5 and matches. Key 7 also stops
    // at 9, but the keys differ, so the lookup fails.
    if (key != 0) {
      while (found != last && found->iid == iid && found->key < key) ++found;
      if (found != last && (found->iid != iid || found->key != key)) found = last;
    } else if (found != last && found->iid != iid) {
      found = last;
    }
    if (found != last) return found->provider->QueryInterface(iid, out);
    // The key is compared literally here, so key 0 is no wildcard in this scan.
    if (iid == 0) {
      for (const Entry& e : m_entries) {
        if (e.key == key) return e.provider->QueryInterface(0, out);
      }
    }
    return eNoInterface;
  } catch (...) {
    return ManageException(static_cast<ITracer*>(nullptr));
  }
}

result_t ServiceRegistry::Register(uint32_t key, range_t<const iid_t> ids, IObject* provider) noexcept {
  if (provider == nullptr) return eInvalidArgument;
  try {
    vector_t<Entry> old;  // the entries replaced, released after the lock is left
    {
      std::lock_guard lock(m_lock);
      for (const Entry& e : m_entries) {
        if (e.key == key) return eAlreadyDone;
      }
      // Built aside so that a failure half-way leaves the entries as they were.
      vector_t<Entry> next(m_entries);
      // An empty range adds nothing and still gives sOk, which leaves the key free.
      for (const iid_t id : ids) {
        // Ordering by id and then key is what GetInterface relies on: (0x1234, 5) goes in front of
        // an existing (0x1234, 9). The position is searched anew for each id because an insert can
        // move the entries.
        const Entry* at = std::lower_bound(next.begin(), next.end(), id, [key](const Entry& e, iid_t k) {
          return e.iid < k || (e.iid == k && e.key < key);
        });
        next.insert(at, Entry{id, key, objptr_t<IObject>(provider)});
      }
      next.swap(m_entries);
      old.swap(next);
    }
    return sOk;
  } catch (...) {
    return ManageException(static_cast<ITracer*>(nullptr));
  }
}

result_t ServiceRegistry::Unregister(uint32_t key) noexcept {
  try {
    vector_t<Entry> old;  // the entries replaced, released after the lock is left
    {
      std::lock_guard lock(m_lock);
      vector_t<Entry> kept;
      bool any = false;
      for (const Entry& e : m_entries) {
        if (e.key == key) {
          any = true;
        } else {
          kept.push_back(e);
        }
      }
      if (!any) return sFalse;
      // After both swaps `old` may hold the last reference to a provider, whose destructor then
      // runs without the lock.
      kept.swap(m_entries);
      old.swap(kept);
    }
    return sOk;
  } catch (...) {
    return ManageException(static_cast<ITracer*>(nullptr));
  }
}

// ---------------------------------------------------------------------------

result_t CompositeServiceLocator::Create(objptr_t<IServiceLocator>& out) noexcept {
  return CreateInstanceWithAllocator<CompositeServiceLocator>(nullptr, nullptr, IServiceLocator::uuid, out.VoidRef());
}

CompositeServiceLocator::~CompositeServiceLocator() {
  Block* old = nullptr;
  {
    std::lock_guard lock(m_lock);
    std::swap(old, m_block);
  }
  ReleaseBlock(old);
}

void CompositeServiceLocator::ReleaseBlock(Block* block) noexcept {
  // fetch_sub returns the count before the subtraction, so 1 means the last holder is leaving.
  if (block != nullptr && block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
}

// The new block's count of 1 becomes the composite's own hold once it is stored in m_block. A
// `skip` past the last index, such as SIZE_MAX, copies everything.
std::unique_ptr<CompositeServiceLocator::Block> CompositeServiceLocator::CopyBlock(const Block* from, size_t skip) {
  auto next = std::make_unique<Block>();
  if (from != nullptr) {
    for (size_t i = 0; i < from->locators.size(); ++i) {
      if (i != skip) next->locators.push_back(from->locators[i]);
    }
  }
  return next;
}

result_t CompositeServiceLocator::GetInterface(iid_t iid, uint32_t key, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (key == 0 && (iid == IServiceLocator::uuid || iid == IServiceLocatorList::uuid)) {
    return QueryInterface(iid, out);
  }
  Block* block = nullptr;
  {
    std::lock_guard lock(m_lock);
    block = m_block;
    // Relaxed order is enough because m_block's own hold keeps the block alive under the lock. A
    // count above 1 makes the edit methods leave this block unchanged.
    if (block != nullptr) block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  result_t r = eNoInterface;
  if (block != nullptr) {
    // m_lock is not recursive, so a locator editing the list from inside this call would deadlock
    // if it were still held.
    for (const objptr_t<IServiceLocator>& locator : block->locators) {
      r = locator->GetInterface(iid, key, out);
      if (r != eNoInterface) break;
      *out = nullptr;
    }
  }
  ReleaseBlock(block);
  return r;
}

result_t CompositeServiceLocator::AddLocator(IServiceLocator* locator) noexcept {
  if (locator == nullptr) return eInvalidArgument;
  Block* old = nullptr;
  try {
    std::lock_guard lock(m_lock);
    // Lookups add their hold only under m_lock, so a count of 1 cannot rise during the edit. The
    // acquire load pairs with the decrement in ReleaseBlock: a finished lookup has stopped reading
    // before the list changes.
    if (m_block != nullptr && m_block->refs.load(std::memory_order_acquire) == 1) {
      m_block->locators.push_back(objptr_t<IServiceLocator>(locator));
      return sOk;
    }
    std::unique_ptr<Block> next = CopyBlock(m_block, SIZE_MAX);
    next->locators.push_back(objptr_t<IServiceLocator>(locator));
    old = m_block;
    m_block = next.release();
  } catch (...) {
    return ManageException(static_cast<ITracer*>(nullptr));
  }
  ReleaseBlock(old);
  return sOk;
}

result_t CompositeServiceLocator::RemoveLocator(IServiceLocator* locator) noexcept {
  Block* old = nullptr;
  objptr_t<IServiceLocator> removed;  // released after the lock is left
  try {
    std::lock_guard lock(m_lock);
    if (m_block == nullptr) return eNotFound;
    auto& list = m_block->locators;
    const objptr_t<IServiceLocator>* at =
        std::find_if(list.begin(), list.end(), [locator](const auto& l) { return l.get() == locator; });
    if (at == list.end()) return eNotFound;
    const size_t index = static_cast<size_t>(at - list.begin());
    if (m_block->refs.load(std::memory_order_acquire) == 1) {
      // Moved out first, since erase would otherwise release the reference while the lock is held.
      removed = std::move(list[index]);
      list.erase(list.begin() + index);
      return sOk;
    }
    std::unique_ptr<Block> next = CopyBlock(m_block, index);
    old = m_block;
    m_block = next.release();
  } catch (...) {
    return ManageException(static_cast<ITracer*>(nullptr));
  }
  // Drops the composite's hold on the former block. A lookup still using it keeps it, and the
  // removed locator in it, until that lookup ends.
  ReleaseBlock(old);
  return sOk;
}

}  // namespace zyn::host
