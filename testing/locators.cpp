#include "testing/locators.h"

#include <gtest/gtest.h>

namespace zyn::testing {

FakeServiceLocator::~FakeServiceLocator() {
  std::map<Key, zyn::IObject*> objects;
  uint32_t refs = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    objects.swap(objects_);
    refs = refs_;
  }
  for (auto& entry : objects) entry.second->Release();
  if (check_) {
    EXPECT_EQ(refs, 0u) << "FakeServiceLocator: references not balanced";
  }
}

uint32_t FakeServiceLocator::AddRef() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  return ++refs_;
}

uint32_t FakeServiceLocator::Release() noexcept {
  std::lock_guard<std::mutex> lock(mu_);
  if (refs_ == 0) {
    ADD_FAILURE() << "FakeServiceLocator: Release without a matching AddRef";
    return 0;
  }
  return --refs_;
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
  try {
    std::lock_guard<std::mutex> lock(mu_);
    ++lookups_[iid];
    ++total_lookups_;
    const Key key{iid, instance};
    if (auto failure = failures_.find(key); failure != failures_.end()) return failure->second;
    auto it = objects_.find(key);
    if (it == objects_.end()) return zyn::eNoInterface;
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

void FakeServiceLocator::Register(iid_t iid, zyn::IObject* object, uint32_t instance) {
  if (object != nullptr) object->AddRef();
  zyn::IObject* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Key key{iid, instance};
    failures_.erase(key);
    auto it = objects_.find(key);
    if (it != objects_.end()) {
      old = it->second;
      if (object != nullptr) {
        it->second = object;
      } else {
        objects_.erase(it);
      }
    } else if (object != nullptr) {
      try {
        objects_.emplace(key, object);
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
  std::lock_guard<std::mutex> lock(mu_);
  failures_[Key{iid, instance}] = code;
}

void FakeServiceLocator::ClearFailure(iid_t iid, uint32_t instance) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.erase(Key{iid, instance});
}

uint64_t FakeServiceLocator::lookups(iid_t iid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lookups_.find(iid);
  return it != lookups_.end() ? it->second : 0;
}

uint64_t FakeServiceLocator::total_lookups() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_lookups_;
}

uint32_t FakeServiceLocator::refs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refs_;
}

}  // namespace zyn::testing
