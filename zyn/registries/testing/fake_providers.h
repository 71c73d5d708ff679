// zyn/registries/testing/fake_providers.h
//
// Small fakes for the registry tests: a counted stand-in for a factory object
// (`StubObject`), providers for both registries whose answers, call counts
// and call-time hooks the test controls (`FakePSProvider`,
// `FakeMetaProvider`), a few static records, and the text of an address as
// the registries trace it.
//
//   auto provider = MakeProvider<FakePSProvider>();
//   provider->Serve(7, &factory);
//   EXPECT_EQ(registry->Register(provider.get()), zyn::sOk);
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "zyn/base/object.h"
#include "zyn/base/vector.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/record.h"
#include "zyn/registries/registry_interfaces.h"

namespace zyn::registries_test {

// "0x" and the address in lower-case hexadecimal without leading zeros.
inline std::string HexAddress(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// A framework object on the test's stack that only counts its references;
// checks in its destructor that they are balanced.
class StubObject final : public IObject {
 public:
  StubObject() = default;
  ~StubObject() { EXPECT_EQ(m_refs.load(), 0) << "unbalanced references to a stub object"; }
  StubObject(const StubObject&) = delete;
  StubObject& operator=(const StubObject&) = delete;

  uint32_t AddRef() noexcept override { return static_cast<uint32_t>(++m_refs); }
  uint32_t Release() noexcept override { return static_cast<uint32_t>(--m_refs); }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return SingleInterfaceQueryInterface(this, iid, out);
  }
  int refs() const { return m_refs.load(); }

 private:
  std::atomic<int> m_refs{0};
};

// Instances of the heap fakes alive right now.
inline std::atomic<int> g_live_fakes{0};

// Heap fakes are made with plain new and deleted by their last Release.
template <typename Fake>
objptr_t<Fake> MakeProvider() {
  return objptr_t<Fake>(new Fake());
}

// A provider of proxy/stub factories: serves the ids given to Serve (in id
// order from EnumerateFactories), counts GetFactory calls per id and runs the
// hook set with OnGetFactory inside every GetFactory, before it answers.
class FakePSProvider final : public ObjectImpl<IPSFactoryRegistry> {
 public:
  FakePSProvider() { ++g_live_fakes; }

  void Serve(uint32_t iid, IObject* factory) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_served[iid].reset(factory);
  }
  void Stop(uint32_t iid) {
    objptr_t<IObject> gone;
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_served.find(iid);
    if (it == m_served.end()) return;
    gone = std::move(it->second);
    m_served.erase(it);
  }
  void OnGetFactory(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_hook = std::move(hook);
  }
  uint64_t calls(uint32_t iid) const {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_calls.find(iid);
    return it == m_calls.end() ? 0 : it->second;
  }

  result_t RegisterFactory(iid_t, IObject*) noexcept override { return eNotSupported; }
  result_t UnregisterFactory(iid_t) noexcept override { return eNotSupported; }
  result_t GetFactory(iid_t iid, IObject** out) noexcept override {
    std::function<void(uint32_t)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      ++m_calls[iid];
      hook = m_hook;
    }
    if (hook) hook(iid);
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_served.find(iid);
    if (it == m_served.end() || !it->second) return eNotFound;
    it->second->AddRef();
    *out = it->second.get();
    return sOk;
  }
  result_t EnumerateFactories(vector_t<uint32_t>* out) noexcept override {
    try {
      std::lock_guard<std::mutex> lock(m_mu);
      out->clear();
      for (const auto& [iid, factory] : m_served) out->push_back(iid);
      return sOk;
    } catch (...) {
      return eOutOfMemory;
    }
  }

 protected:
  ~FakePSProvider() override { --g_live_fakes; }

 private:
  mutable std::mutex m_mu;
  std::map<uint32_t, objptr_t<IObject>> m_served;
  std::map<uint32_t, uint64_t> m_calls;
  std::function<void(uint32_t)> m_hook;
};

// A provider of meta-information records, with the same controls.
class FakeMetaProvider final : public ObjectImpl<IMetaInfoRegistry> {
 public:
  FakeMetaProvider() { ++g_live_fakes; }

  void Serve(const MetaInfo* record) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_served[record->serid] = record;
  }
  void OnGetMetaInfo(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_hook = std::move(hook);
  }
  uint64_t calls(uint32_t serid) const {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_calls.find(serid);
    return it == m_calls.end() ? 0 : it->second;
  }

  result_t EnumerateMetaInfo(vector_t<uint32_t>* out) noexcept override {
    try {
      std::lock_guard<std::mutex> lock(m_mu);
      out->clear();
      for (const auto& [serid, record] : m_served) out->push_back(serid);
      return sOk;
    } catch (...) {
      return eOutOfMemory;
    }
  }
  result_t GetMetaInfo(types::serid_t serid, const MetaInfo** out) noexcept override {
    std::function<void(uint32_t)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      ++m_calls[serid];
      hook = m_hook;
    }
    if (hook) hook(serid);
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_served.find(serid);
    if (it == m_served.end()) return eNotFound;
    *out = it->second;
    return sOk;
  }
  result_t RegisterMetaInfo(const MetaInfo*) noexcept override { return eNotImplemented; }
  result_t UnregisterMetaInfo(types::serid_t) noexcept override { return eNotImplemented; }

 protected:
  ~FakeMetaProvider() override { --g_live_fakes; }

 private:
  mutable std::mutex m_mu;
  std::map<uint32_t, const MetaInfo*> m_served;
  std::map<uint32_t, uint64_t> m_calls;
  std::function<void(uint32_t)> m_hook;
};

// Static records: only the id and the name matter to the registries.
inline constexpr MetaInfoField kNoFields[] = {meta::kEndField};
inline constexpr MetaInfo kFirst42{42, "First", 1, kNoFields, nullptr};
inline constexpr MetaInfo kSecond42{42, "Second", 1, kNoFields, nullptr};
inline constexpr MetaInfo kUnnamed42{42, nullptr, 1, kNoFields, nullptr};
inline constexpr MetaInfo kSeven{7, "Seven", 1, kNoFields, nullptr};
inline constexpr MetaInfo kSevenElsewhere{7, "SevenElsewhere", 1, kNoFields, nullptr};
inline constexpr MetaInfo kEight{8, "Eight", 1, kNoFields, nullptr};
inline constexpr MetaInfo kThree{3, "Three", 1, kNoFields, nullptr};
inline constexpr MetaInfo kFive{5, "Five", 1, kNoFields, nullptr};

}  // namespace zyn::registries_test
