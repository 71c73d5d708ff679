// apps/demo/demo_locator.h
//
// `zyn::demo::DemoServiceLocator`: the service locator of the demo program. It
// answers what the tracer classes and their factories ask a locator for: the
// allocator (a zyn::MallocAllocator) and, once the tracer is up, the tracer
// (where failures during object creation are reported). The component host
// brings the program's real locator later; this one is only for the demo.
//
//   zyn::objptr_t<zyn::demo::DemoServiceLocator> locator;
//   if (ZYN_SUCCEEDED(zyn::demo::DemoServiceLocator::Create(locator)))
//     r = zyn::CreateObject(&zynGetObjectFactory_Tracer, locator.get(), zyn::tracer_clsid::kTracer, tracer);
#pragma once

#include <cstdint>
#include <mutex>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::demo {

// zyn::demo::DemoServiceLocator
//
// A heap object answering 0 and IServiceLocator::uuid with itself. Any thread
// may call it; the registered objects are called with no lock held.
class DemoServiceLocator final : public ObjectImpl<IServiceLocator> {
 public:
  // zyn::demo::DemoServiceLocator::Create()
  //
  // A new locator with a new MallocAllocator and no tracer, into `out` (the
  // only reference). eOutOfMemory when either cannot be allocated; `out` is
  // empty then.
  [[nodiscard]] static result_t Create(objptr_t<DemoServiceLocator>& out) noexcept;

  // IServiceLocator::GetInterface
  //
  // Instance 0 of IAllocator::uuid gives the allocator; of ITracer::uuid the
  // tracer while one is set. Both are AddRef'd into *out (the caller owns
  // that reference). Anything else, and the tracer while none is set: *out
  // null and eNoInterface. Null `out`: eInvalidArgument.
  result_t GetInterface(iid_t iid, uint32_t instance, void** out) noexcept override;

  // zyn::demo::DemoServiceLocator::SetTracer()
  //
  // Makes `tracer` (borrowed; the locator adds its own reference; null
  // allowed) the one answered for ITracer::uuid and releases the one before,
  // after unlocking. Call with null before the tracer is shut down, so that
  // the tracer is not kept alive by the locator.
  void SetTracer(ITracer* tracer) noexcept;

  DemoServiceLocator(const DemoServiceLocator&) = delete;
  DemoServiceLocator& operator=(const DemoServiceLocator&) = delete;

 private:
  explicit DemoServiceLocator(objptr_t<IAllocator> allocator) noexcept;
  ~DemoServiceLocator() override = default;

  // Constant after construction.
  const objptr_t<IAllocator> m_allocator;

  std::mutex m_mutex;
  // Guarded by m_mutex.
  objptr_t<ITracer> m_tracer;
};

}  // namespace zyn::demo
