// plugins/descriptor/descriptor_locator.cpp
#include "plugins/descriptor/descriptor_locator.h"

#include <new>

#include "zyn/base/exception.h"
#include "zyn/base/null_tracer.h"

namespace plugins {

// Builds a service locator that holds one allocator and one tracer, and answers interface requests
// from just those two. Create makes both parts first and moves them into the new locator; any
// failure leaves as an exception, and the smart pointers release whatever was already made.
DescriptorServiceLocator::DescriptorServiceLocator(zyn::objptr_t<zyn::IAllocator> allocator,
                                                   zyn::objptr_t<zyn::ITracer> tracer) noexcept
    : m_allocator(std::move(allocator)), m_tracer(std::move(tracer)) {}

void DescriptorServiceLocator::Create(zyn::objptr_t<zyn::IServiceLocator>& out) {
  // Drops what the caller held before, so a throw from the allocator or tracer step leaves `out`
  // empty.
  out.reset();
  zyn::objptr_t<zyn::IAllocator> allocator;
  if (const zyn::result_t r = zyn::MallocAllocator::Create(allocator); ZYN_FAILED(r)) {
    throw zyn::CreateInstanceException(r, kMallocAllocatorClassId);
  }
  zyn::objptr_t<zyn::ITracer> tracer;
  if (ZYN_FAILED(zyn::NullTracer::Create(tracer))) {
    throw std::bad_alloc();
  }
  if (ZYN_FAILED(zyn::CreateInstanceWithAllocator<DescriptorServiceLocator>(
          nullptr, nullptr, zyn::IServiceLocator::uuid, out.VoidRef(), std::move(allocator), std::move(tracer)))) {
    throw std::bad_alloc();
  }
}

zyn::result_t DescriptorServiceLocator::GetInterface(zyn::iid_t iid, uint32_t, void** out) noexcept {
  // Checked first because the next line writes through the pointer.
  if (out == nullptr) return zyn::eInvalidArgument;
  *out = nullptr;
  if (iid == zyn::ITracer::uuid) return m_tracer->QueryInterface(iid, out);
  if (iid == zyn::IAllocator::uuid) return m_allocator->QueryInterface(iid, out);
  return zyn::eNoInterface;
}

}  // namespace plugins
