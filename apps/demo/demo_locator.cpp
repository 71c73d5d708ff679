/*
 * Keeps one allocator for the locator's whole life and a tracer that can be exchanged while other
 * threads look it up. Create makes the allocator first and passes it to the new locator, so a
 * failure of either leaves the caller's pointer empty. GetInterface forwards a lookup to
 * QueryInterface of the object it holds; SetTracer swaps the tracer. The mutex guards the tracer
 * pointer alone, since the allocator is constant.
 */
#include "apps/demo/demo_locator.h"

#include <new>
#include <utility>

namespace zyn::demo {

result_t DemoServiceLocator::Create(objptr_t<DemoServiceLocator>& out) noexcept {
  out.reset();
  objptr_t<IAllocator> allocator;
  const result_t r = MallocAllocator::Create(allocator);
  if (ZYN_FAILED(r)) return r;
  auto* locator = new (std::nothrow) DemoServiceLocator(std::move(allocator));
  if (locator == nullptr) return eOutOfMemory;
  out.reset(locator);  // ObjectImpl starts at 0 references: this is the first
  return sOk;
}

DemoServiceLocator::DemoServiceLocator(objptr_t<IAllocator> allocator) noexcept : m_allocator(std::move(allocator)) {}

result_t DemoServiceLocator::GetInterface(iid_t iid, uint32_t instance, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (instance != 0) return eNoInterface;
  if (iid == IAllocator::uuid) return m_allocator->QueryInterface(iid, out);
  if (iid == ITracer::uuid) {
    objptr_t<ITracer> tracer;
    {
      // The copy takes its own reference under the lock, so a concurrent SetTracer(nullptr) cannot
      // destroy the tracer before QueryInterface is called on it.
      std::lock_guard<std::mutex> lock(m_mutex);
      tracer = m_tracer;
    }
    if (!tracer) return eNoInterface;
    return tracer->QueryInterface(iid, out);  // called with no lock held
  }
  return eNoInterface;
}

void DemoServiceLocator::SetTracer(ITracer* tracer) noexcept {
  objptr_t<ITracer> next(tracer);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tracer.swap(next);
  }
  // `next` now holds the tracer before and releases it here, unlocked.
}

}  // namespace zyn::demo
