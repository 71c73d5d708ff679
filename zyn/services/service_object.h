// zyn/services/service_object.h
//
// What the framework's system service objects share (the tracer core, its
// formatter and multiplexer, the thread manager and the registries): creation
// through the service locator's allocator with live-object counting
// (`zyn::services::CreateServiceObject`, on zyn::CreateInstanceWithAllocator),
// their factory objects and factory getters (`zyn::services::ServiceObjectFactory`,
// `ServiceFactoryEntry`), the base holding allocator, tracer and locator
// (`zyn::services::ServiceObjectBase`) and the interface-map row that makes id
// 0 answer the primary interface in a map with rows of its own.
//
//   class Registry : public zyn::ObjectImpl<IRegistry>, protected zyn::services::ServiceObjectBase { ... };
//   zyn::GetObjectFactoryFn getter = &zyn::services::ServiceFactoryEntry<Registry, 0x59E90960>;
#pragma once

#include "zyn/base/exception.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::services {

// The prefix of the trace line written when creating a service object throws
// (the creation helpers' own, zyn::kConstructionExceptionPrefix).
using ::zyn::kConstructionExceptionPrefix;

// zyn::services::primary_entry
//
// The first row of an interface map: id 0 answers with the primary interface
// `Part` itself (not a separate identity part), so QueryInterface(0) and
// QueryInterface(Part::uuid) give the same pointer. zyn::ObjectImpl's own map
// already does this; the row is for classes that write their own map because
// they answer further ids (an alias id, a base interface's id).
//
//   return zyn::QueryInterfaceByMap<Registry, primary_entry<IRegistry>, interface_entry<IRegistry>,
//                                   interface_entry<IRegistry, kRegistryAliasId>>(this, iid, out);
template <typename Part>
using primary_entry = interface_entry<Part, 0>;

// zyn::services::ServiceCreation
//
// What CreateServiceObject hands to the constructor of the class it creates:
// the locator the object is created for and the allocator its block came from
// (both borrowed for the constructor; take references to keep them).
struct ServiceCreation {
  IServiceLocator* locator;
  IAllocator* allocator;
};

// zyn::services::ServiceObjectBase
//
// The fields every service object holds ahead of its own: the allocator it
// was allocated from, the tracer and the locator, each with one reference.
// The constructor asks the locator for the tracer with the throwing
// zyn::GetInterface, so a locator without one makes the creation fail with
// the lookup's code. Constant after construction; readable from any thread.
class ServiceObjectBase {
 public:
  ServiceObjectBase(const ServiceObjectBase&) = delete;
  ServiceObjectBase& operator=(const ServiceObjectBase&) = delete;

 protected:
  // Throws zyn::GetInterfaceException when the locator gives no tracer.
  explicit ServiceObjectBase(const ServiceCreation& creation);
  ~ServiceObjectBase() = default;

  IAllocator* allocator() const noexcept { return m_allocator.get(); }
  ITracer* tracer() const noexcept { return m_tracer.get(); }
  IServiceLocator* locator() const noexcept { return m_locator.get(); }

 private:
  // Constant after construction.
  objptr_t<IAllocator> m_allocator;
  objptr_t<ITracer> m_tracer;
  objptr_t<IServiceLocator> m_locator;
};

// zyn::services::CreateServiceObject()
//
// CreateInstance of a service object of class C (a zyn::RefCounted class,
// constructible from `const ServiceCreation&`, with an optional second step
// `result_t InitializeObject()`, see zyn::HasInitializeObject):
//   1. the locator's IAllocator (instance 0); a failed lookup is returned as
//      it is (a null locator gives eInvalidArgument), a locator that answers
//      success with no allocator gives eNoInterface;
//   2. zyn::CreateInstanceWithAllocator<C> through that allocator, the
//      constructor given ServiceCreation{locator, allocator}: a block (none is
//      an out-of-memory exception), the live-object counter, construction,
//      InitializeObject() when C has one, QueryInterface(iid, out).
// An exception while allocating or constructing gives zyn::ManageException(
// locator, kConstructionExceptionPrefix), which traces it at level 300
// through the locator's tracer: eOutOfMemory for exhausted memory, the carried
// code of a zyn::ResultCodeException (a failed GetInterface included),
// eUnknownException otherwise. A failed InitializeObject or QueryInterface
// destroys the object and is returned. Nothing leaks: the block goes back to
// the allocator and the live-object counter is restored. *out is null on every
// failure; otherwise the caller holds the only reference. Takes no lock;
// callable from any thread.
template <typename C>
[[nodiscard]] result_t CreateServiceObject(IServiceLocator* locator, iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  objptr_t<IAllocator> allocator;
  const result_t r = GetInterface(locator, allocator);
  if (ZYN_FAILED(r)) return r;
  if (!allocator) return eNoInterface;  // a locator that answers success with nothing
  return CreateInstanceWithAllocator<C>(locator, allocator.get(), iid, out, ServiceCreation{locator, allocator.get()});
}

// zyn::services::FromServiceAllocator
//
// Memory-source policy of zyn::ClassFactory for service classes:
// CreateServiceObject<C>.
struct FromServiceAllocator {
  template <typename C>
  [[nodiscard]] static result_t Create(IServiceLocator* locator, iid_t iid, void** out) noexcept {
    return CreateServiceObject<C>(locator, iid, out);
  }
};

// zyn::services::ServiceObjectFactory
//
// The factory object of service class C: {interface, count}, answering ids 0
// and IObjectFactory::uuid (0x80077A33) with itself (zyn::ObjectImpl's map);
// CreateInstance is CreateServiceObject<C>. Made by ServiceFactoryEntry from
// the process heap.
template <typename C>
using ServiceObjectFactory = ClassFactory<C, FromServiceAllocator>;

// zyn::services::ServiceFactoryEntry
//
// The factory getter of service class C under class id `Clsid`, with the
// GetObjectFactoryFn signature: another id sets *out to null and gives
// eNotImplemented (0x80000043); otherwise a new ServiceObjectFactory<C> from
// the process heap (counted as a live object) whose only reference the caller
// holds; eOutOfMemory when it cannot be allocated (traced through the
// locator's tracer as zyn::CreateInstanceWithAllocator reports it).
template <typename C, clsid_t Clsid>
[[nodiscard]] result_t ServiceFactoryEntry(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return ClassFactoryEntry<C, Clsid, FromServiceAllocator>(locator, clsid, out);
}

}  // namespace zyn::services
