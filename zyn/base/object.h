// zyn/base/object.h
//
// The framework's object model: the base interface `zyn::IObject` (AddRef,
// Release, QueryInterface by 32-bit id), the allocator interface strings and
// vectors allocate through, object factories and the service locator, and the
// smart pointer `zyn::objptr_t` that holds one reference.
//
//   zyn::objptr_t<zyn::IAllocator> alloc;
//   if (ZYN_SUCCEEDED(zyn::GetInterface(locator, alloc))) alloc->Alloc(64);
//
// Every interface declares its methods in its documented slot order; slots are
// fixed, new methods are added only at the end. Interface methods never let an
// exception escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "zyn/base/result.h"

namespace zyn {

using iid_t = uint32_t;
using clsid_t = uint32_t;

// zyn::IObject
//
// Slot 0 AddRef returns the new count; slot 1 Release returns the new count and
// destroys the object at zero; slot 2 QueryInterface gives 0 and an AddRef'd
// pointer for a supported id (0 is the object itself), otherwise sets *out to
// null and returns eNoInterface. All three may be called from any thread.
struct IObject {
  static constexpr iid_t uuid = 0;
  virtual uint32_t AddRef() noexcept = 0;
  virtual uint32_t Release() noexcept = 0;
  virtual result_t QueryInterface(iid_t iid, void** out) noexcept = 0;

 protected:
  ~IObject() = default;
};

// zyn::IAllocator
//
// Slot 3 Alloc(bytes) -> block or null; slot 4 Realloc(block, bytes) -> block
// or null (the old block stays valid on null); slot 5 Free(block). A null
// IAllocator* wherever one is expected means the process heap.
struct IAllocator : IObject {
  static constexpr iid_t uuid = 0x9CCA5603u;
  virtual void* Alloc(size_t size) noexcept = 0;
  virtual void* Realloc(void* block, size_t size) noexcept = 0;
  virtual void Free(void* block) noexcept = 0;
};

struct IServiceLocator;

// zyn::IObjectFactory
//
// Slot 3 CreateInstance(locator, iid, out): creates a new object of the
// factory's class for the locator and answers QueryInterface for iid into *out
// (already AddRef'd; the caller owns that reference).
struct IObjectFactory : IObject {
  static constexpr iid_t uuid = 0x80077A33u;
  virtual result_t CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept = 0;
};

// zyn::IServiceLocator
//
// Slot 3 GetInterface(iid, instance key, out): the service that answers iid
// (instance 0 is the default instance), AddRef'd into *out; a failure sets
// *out to null.
struct IServiceLocator : IObject {
  static constexpr iid_t uuid = 0x84B5BC07u;
  virtual result_t GetInterface(iid_t iid, uint32_t instance, void** out) noexcept = 0;
};

// Signature of a module's object-factory entry (`zynGetObjectFactory` and the
// in-program forms such as `zynGetObjectFactory_Tracer`): an unknown class id
// sets *out to null and gives eNotImplemented; otherwise *out holds the only
// reference to a new factory.
using GetObjectFactoryFn = result_t (*)(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out);

}  // namespace zyn

namespace zyn {

// Module-wide live-object counter: incremented when a framework object has
// been allocated, decremented when it is destroyed (also when its
// construction fails). Tests assert it returns to its baseline.
uint32_t GetLiveObjectCount() noexcept;
namespace detail {
void IncrementLiveObjects() noexcept;
void DecrementLiveObjects() noexcept;
}  // namespace detail

}  // namespace zyn
