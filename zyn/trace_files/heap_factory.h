// zyn/trace_files/heap_factory.h
//
// Internal to zyn/trace_files: `zyn::detail::HeapObjectFactory<C>`, the class
// factory of the trace file channel classes, whose objects come from the
// process heap rather than from the locator's allocator, and
// `zyn::detail::HeapFactoryEntry`, the module-entry piece that hands one out.
//
//   return zyn::detail::HeapFactoryEntry<Creator, tracer_clsid::kFileChannel>(locator, clsid, out);
#pragma once

#include "zyn/base/object.h"

namespace zyn::detail {

// zyn::detail::HeapObjectFactory
//
// CreateInstance constructs a C from the process heap (counted as live),
// answers QueryInterface for the id and releases the creation reference
// (zyn::CreateInstanceWithAllocator with the process heap). The creators made
// this way construct without throwing.
template <typename C>
class HeapObjectFactory : public ObjectImpl<IObjectFactory> {
 public:
  result_t CreateInstance(IServiceLocator* /*locator*/, iid_t iid, void** out) noexcept override {
    return CreateInstanceWithAllocator<C>(nullptr, nullptr, iid, out);
  }
};

// zyn::detail::HeapFactoryEntry
//
// GetObjectFactoryFn for the one class id `Clsid`: a new HeapObjectFactory<C>
// (process heap, counted as live) into *out; any other id null and
// eNotImplemented; no memory eOutOfMemory.
template <typename C, clsid_t Clsid>
[[nodiscard]] result_t HeapFactoryEntry(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (clsid != Clsid) return eNotImplemented;
  return CreateInstanceWithAllocator<HeapObjectFactory<C>>(locator, nullptr, IObjectFactory::uuid,
                                                            reinterpret_cast<void**>(out));
}

}  // namespace zyn::detail
