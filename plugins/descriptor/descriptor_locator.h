// plugins/descriptor/descriptor_locator.h
//
// The minimal service locator the product descriptor module is given, made
// before the framework runs: `plugins::DescriptorServiceLocator` answers an
// allocator over malloc (zyn::MallocAllocator) and `plugins::zyn::NullTracer`,
// a tracer that refuses every record.
//
//   zyn::objptr_t<zyn::IServiceLocator> locator;
//   plugins::DescriptorServiceLocator::Create(locator);  // throws when the allocator cannot be made
#pragma once

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins {

// The class id named when the locator's allocator cannot be made.
inline constexpr zyn::clsid_t kMallocAllocatorClassId = 0x4757E09Cu;

// plugins::DescriptorServiceLocator
//
// {allocator, tracer}, both held (one reference each) for the locator's
// life. QueryInterface answers 0 and IServiceLocator::uuid. GetInterface:
// ITracer::uuid gives the tracer, IAllocator::uuid the allocator (through
// their QueryInterface, whatever the instance key); any other id sets *out
// to null and gives eNoInterface. From the process heap,
// counted as a live object. Thread-safe (constant after construction).
class DescriptorServiceLocator : public zyn::ObjectImpl<zyn::IServiceLocator> {
 public:
  // plugins::DescriptorServiceLocator::Create()
  //
  // A new locator with a new MallocAllocator and a new zyn::NullTracer into
  // `out` (the only reference). Throws zyn::CreateInstanceException (class
  // kMallocAllocatorClassId) when the allocator cannot be made, and
  // std::bad_alloc when the tracer or the locator cannot.
  static void Create(zyn::objptr_t<zyn::IServiceLocator>& out);

  DescriptorServiceLocator(zyn::objptr_t<zyn::IAllocator> allocator, zyn::objptr_t<zyn::ITracer> tracer) noexcept;

  zyn::result_t GetInterface(zyn::iid_t iid, uint32_t instance, void** out) noexcept override;

 private:
  // Constant after construction.
  const zyn::objptr_t<zyn::IAllocator> m_allocator;
  const zyn::objptr_t<zyn::ITracer> m_tracer;
};

}  // namespace plugins
