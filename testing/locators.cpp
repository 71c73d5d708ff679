/*
 * Answers interface lookups from two maps under one mutex: registered objects and staged failure
 * codes, both keyed by interface id and instance. GetInterface picks the answer under the lock but
 * calls the object after unlocking, because the object may call back into the locator and the
 * mutex is not recursive. Register and the destructor release objects outside the lock for the
 * same reason.
 */
#include "testing/locators.h"

#include <gtest/gtest.h>

namespace zyn::testing {

// The count is read before the objects are released, so a reference to the locator that a
// registered object still holds is reported as unbalanced.
FakeServiceLocator::~FakeServiceLocator() {
  std::map<Key, zyn::IObject*> objects;
  uint32_t refs = 0;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    objects.swap(m_objects);
    refs = m_refs;
  }
  for (auto& entry : objects) entry.second->Release();
  if (m_check) {
    EXPECT_EQ(refs, 0u) << "FakeServiceLocator: references not balanced";
  }
}

uint32_t FakeServiceLocator::AddRef() noexcept {
  std::lock_guard<std::mutex> lock(m_mu);
  return ++m_refs;
}

uint32_t FakeServiceLocator::Release() noexcept {
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_refs == 0) {
    ADD_FAILURE() << "FakeServiceLocator: Release without a matching AddRef";
    return 0;
  }
  return --m_refs;
}

result_t FakeServiceLocator::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  if (iid == zyn::IObject::uuid || iid == zyn::IServiceLocator::uuid) {
    AddRef();
    *out = static_cast<zyn::IServiceLocator*>(this);
    return zyn::sOk;
  }
  *out = nullptr;
  return zyn::eNoInterface;
}

result_t FakeServiceLocator::GetInterface(iid_t iid, uint32_t instance, void** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  *out = nullptr;
  zyn::IObject* object = nullptr;
  // Counting a new id allocates a map node and can throw; this method is noexcept, so that becomes
  // an error code.
  try {
    std::lock_guard<std::mutex> lock(m_mu);
    ++m_lookups[iid];
    ++m_totalLookups;
    const Key key{iid, instance};
    // Checked before the objects, so a staged failure hides a registered object without removing
    // it; ClearFailure brings it back.
    if (auto failure = m_failures.find(key); failure != m_failures.end()) return failure->second;
    auto it = m_objects.find(key);
    if (it == m_objects.end()) return zyn::eNoInterface;
    object = it->second;
    object->AddRef();  // keeps it alive while it is called without the lock
  } catch (...) {
    return zyn::eOutOfMemory;
  }
  const result_t r = object->QueryInterface(iid, out);
  if (ZYN_FAILED(r)) *out = nullptr;
  object->Release();
  return r;
}

// Takes the new reference before dropping the old one, so registering the same object again under
// its key cannot destroy it: its count goes from 1 to 2 and back to 1.
void FakeServiceLocator::Register(iid_t iid, zyn::IObject* object, uint32_t instance) {
  if (object != nullptr) object->AddRef();
  zyn::IObject* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    const Key key{iid, instance};
    // Runs for a null object too, so Unregister also clears a staged failure.
    m_failures.erase(key);
    auto it = m_objects.find(key);
    if (it != m_objects.end()) {
      old = it->second;
      if (object != nullptr) {
        it->second = object;
      } else {
        m_objects.erase(it);
      }
    } else if (object != nullptr) {
      try {
        m_objects.emplace(key, object);
      } catch (...) {
        object->Release();
        throw;
      }
    }
  }
  if (old != nullptr) old->Release();  // after unlocking: it may call anything
}

void FakeServiceLocator::Unregister(iid_t iid, uint32_t instance) { Register(iid, nullptr, instance); }

void FakeServiceLocator::SetFailure(iid_t iid, result_t code, uint32_t instance) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_failures[Key{iid, instance}] = code;
}

void FakeServiceLocator::ClearFailure(iid_t iid, uint32_t instance) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_failures.erase(Key{iid, instance});
}

uint64_t FakeServiceLocator::lookups(iid_t iid) const {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_lookups.find(iid);
  return it != m_lookups.end() ? it->second : 0;
}

uint64_t FakeServiceLocator::total_lookups() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_totalLookups;
}

uint32_t FakeServiceLocator::refs() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_refs;
}

}  // namespace zyn::testing
