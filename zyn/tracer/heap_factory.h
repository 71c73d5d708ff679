// zyn/tracer/heap_factory.h
//
// How the tracer module's channel and creator classes are made: their objects
// come from the process heap, not from the locator's allocator.
// `zyn::NewHeapObject` builds one (counted as a live object);
// `zyn::HeapObjectFactory` is the class factory that
// zynGetObjectFactory_Tracer hands out for such a class, and
// `zyn::HeapFactoryEntry` the factory getter that makes it; both are
// zyn::ClassFactory with the zyn::FromProcessHeap memory source.
//
//   zyn::objptr_t<zyn::DebugOutputChannel> channel = zyn::NewHeapObject<zyn::DebugOutputChannel>();
//   result_t r = zyn::HeapFactoryEntry<zyn::StreamChannel, 0x45D26B24>(locator, clsid, &factory);
#pragma once

#include <new>
#include <utility>

#include "zyn/base/exception.h"
#include "zyn/base/heap.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn {

// The prefix of the trace line written when a heap factory's CreateInstance
// catches an exception.
inline constexpr char kHeapFactoryExceptionPrefix[] = "Object2Factory";

// zyn::NewHeapObject()
//
// Allocates a C from the process heap, counts it as a live object and
// constructs it from `args`; the returned pointer holds the only reference
// (the last Release destroys it, frees the block and leaves the live-object
// counter). Throws std::bad_alloc when the heap is exhausted and rethrows what
// C's constructor throws; in both cases nothing is left allocated or counted.
// C must start with a reference count of 0 (zyn::ObjectImpl's default).
template <typename C, typename... Args>
objptr_t<C> NewHeapObject(Args&&... args) {
  return objptr_t<C>(detail::NewAllocatedObject<C>(nullptr, std::forward<Args>(args)...));
}

// zyn::FromProcessHeap
//
// Memory-source policy of zyn::ClassFactory: makes a new C with NewHeapObject,
// answers QueryInterface for `iid` into *out and drops the creation
// reference, so *out holds the only reference; a failed QueryInterface
// destroys the new object and is the result. An exception (out of memory
// included) becomes the result of zyn::ManageException(locator,
// "Object2Factory"), traced through the locator's tracer when it has one.
// Null `out`: eInvalidArgument. The locator is used for that report only.
struct FromProcessHeap {
  template <typename C>
  [[nodiscard]] static result_t Create(IServiceLocator* locator, iid_t iid, void** out) noexcept {
    if (out == nullptr) return eInvalidArgument;
    *out = nullptr;
    try {
      objptr_t<C> object = NewHeapObject<C>();
      return object->QueryInterface(iid, out);
    } catch (...) {
      return ManageException(locator, kHeapFactoryExceptionPrefix);
    }
  }
};

// zyn::HeapObjectFactory
//
// The class factory of class C. CreateInstance(locator, iid, out) makes a new
// C with NewHeapObject, answers QueryInterface for `iid` into *out and drops
// the creation reference, so *out holds the only reference; a failed
// QueryInterface destroys the new object and is the result. An exception (out
// of memory included) becomes the result of zyn::ManageException(locator,
// "Object2Factory"), traced through the locator's tracer when it has one.
// Null `out`: eInvalidArgument. The locator is used for that report only.
// QueryInterface answers 0 and IObjectFactory with the factory's
// IObjectFactory (zyn::ObjectImpl's map). Thread-safe.
template <typename C>
using HeapObjectFactory = ClassFactory<C, FromProcessHeap>;

// zyn::HeapFactoryEntry()
//
// A factory getter with the GetObjectFactoryFn signature for class C under
// class id `Clsid`: another id sets *out to null and gives eNotImplemented
// (eNotImplemented); a factory that cannot be allocated gives eOutOfMemory;
// otherwise *out holds the only reference to a new HeapObjectFactory<C> from
// the process heap (counted as a live object).
template <typename C, clsid_t Clsid>
[[nodiscard]] result_t HeapFactoryEntry(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return ClassFactoryEntry<C, Clsid, FromProcessHeap>(locator, clsid, out);
}

}  // namespace zyn
