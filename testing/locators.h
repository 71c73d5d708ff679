// testing/locators.h
//
// `zyn::testing::FakeServiceLocator`: a `zyn::IServiceLocator` for tests. The
// test registers objects under (interface id, instance); GetInterface answers
// through the registered object's QueryInterface, unknown ids give
// eNoInterface, and every lookup is counted per interface id.
//
//   zyn::testing::CountingAllocator alloc;
//   zyn::testing::FakeServiceLocator locator;  // after alloc: destroyed first
//   locator.Register(zyn::IAllocator::uuid, &alloc);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "zyn/base/object.h"

namespace zyn::testing {

class FakeServiceLocator final : public zyn::IServiceLocator {
 public:
  FakeServiceLocator() = default;
  // Releases every registered object; reports (ADD_FAILURE) unbalanced
  // references to the locator itself unless set_check(false).
  ~FakeServiceLocator();
  FakeServiceLocator(const FakeServiceLocator&) = delete;
  FakeServiceLocator& operator=(const FakeServiceLocator&) = delete;

  // IObject. The locator lives on the test's stack: Release never deletes.
  // QueryInterface answers 0 and IServiceLocator::uuid.
  uint32_t AddRef() noexcept override;
  uint32_t Release() noexcept override;
  result_t QueryInterface(iid_t iid, void** out) noexcept override;

  // IServiceLocator::GetInterface
  //
  // Null `out` -> eInvalidArgument. A failure set with SetFailure for (iid,
  // instance) is returned with *out null. A registered object answers with its
  // QueryInterface(iid, out) (already AddRef'd; the caller owns it). Anything
  // else: *out null and eNoInterface. Every call is counted under
  // its iid. The object is called without the locator's lock held.
  result_t GetInterface(iid_t iid, uint32_t instance, void** out) noexcept override;

  // Registers `object` (borrowed; the locator adds a reference and releases it
  // on Unregister, on replacement and in its destructor) under (iid,
  // instance), replacing an earlier registration and clearing a failure set
  // for that key. A null object unregisters.
  void Register(iid_t iid, zyn::IObject* object, uint32_t instance = 0);
  void Unregister(iid_t iid, uint32_t instance = 0);
  // Lookups of (iid, instance) fail with `code` (a failure code) until
  // Register or ClearFailure.
  void SetFailure(iid_t iid, result_t code, uint32_t instance = 0);
  void ClearFailure(iid_t iid, uint32_t instance = 0);

  // GetInterface calls for `iid`, whatever their instance and outcome.
  uint64_t lookups(iid_t iid) const;
  uint64_t total_lookups() const;
  uint32_t refs() const;  // AddRef - Release on the locator
  // Turn off the destructor's reference check.
  void set_check(bool on) { m_check = on; }

 private:
  using Key = std::pair<iid_t, uint32_t>;

  mutable std::mutex m_mu;
  // Guarded by m_mu.
  std::map<Key, zyn::IObject*> m_objects;  // each holds one reference
  std::map<Key, result_t> m_failures;
  std::map<iid_t, uint64_t> m_lookups;
  uint64_t m_totalLookups = 0;
  uint32_t m_refs = 0;
  // Set by the test before use.
  bool m_check = true;
};

}  // namespace zyn::testing
