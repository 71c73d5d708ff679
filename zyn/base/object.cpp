// zyn/base/object.cpp
//
// The live-object counter, the interface-map search, the creation call through
// a module entry and the host's malloc-based allocator.
#include "zyn/base/object.h"

#include "zyn/base/exception.h"

#include <exception>
#include <new>
#include <stdexcept>

namespace zyn {

namespace {

// One counter for the whole module; relaxed is enough because the count is a
// statistic that tests read after the objects' threads have been joined.
std::atomic<uint32_t> g_live_objects{0};

}  // namespace

uint32_t GetLiveObjectCount() noexcept { return g_live_objects.load(std::memory_order_relaxed); }

namespace detail {

void IncrementLiveObjects() noexcept { g_live_objects.fetch_add(1, std::memory_order_relaxed); }
void DecrementLiveObjects() noexcept { g_live_objects.fetch_sub(1, std::memory_order_relaxed); }

void* FindInterfaceOffset(void* object, iid_t iid, const iid_t* ids, const ptrdiff_t* offsets, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (ids[i] == iid) return static_cast<char*>(object) + offsets[i];
  }
  return nullptr;
}

result_t ResultOfConstructionException(IServiceLocator* locator) noexcept {
  // Called from inside the factory's catch block: traces the exception through
  // the locator's tracer and gives its result code.
  return ManageException(locator, kConstructionExceptionPrefix);
}

}  // namespace detail

result_t SingleInterfaceQueryInterface(IObject* self, iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid != IObject::uuid) {
    *out = nullptr;
    return eNoInterface;
  }
  self->AddRef();
  *out = self;
  return sOk;
}

result_t CreateObject(GetObjectFactoryFn entry, IServiceLocator* locator, iid_t iid, clsid_t clsid,
                      void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  if (entry == nullptr) return eInvalidArgument;
  objptr_t<IObjectFactory> factory;
  result_t r = entry(locator, clsid, factory.Ref());
  if (ZYN_FAILED(r)) return r;
  if (!factory) return eUnexpected;  // an entry that succeeds without a factory
  r = factory->CreateInstance(locator, iid, out);
  if (ZYN_FAILED(r)) *out = nullptr;
  return r;
}

// ---------------------------------------------------------------------------

result_t MallocAllocator::Create(objptr_t<IAllocator>& out) noexcept {
  out.reset();
  void* block = std::malloc(sizeof(MallocAllocator));
  if (block == nullptr) return eOutOfMemory;
  detail::IncrementLiveObjects();
  out.attach(::new (block) MallocAllocator());
  return sOk;
}

uint32_t MallocAllocator::AddRef() noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t MallocAllocator::Release() noexcept {
  const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    this->~MallocAllocator();
    std::free(this);
    detail::DecrementLiveObjects();
  }
  return left;
}

result_t MallocAllocator::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid != IObject::uuid && iid != IAllocator::uuid) {
    *out = nullptr;
    return eNoInterface;
  }
  AddRef();
  *out = static_cast<IAllocator*>(this);
  return sOk;
}

void* MallocAllocator::Alloc(size_t size) noexcept { return std::malloc(size); }

void* MallocAllocator::Realloc(void* block, size_t size) noexcept { return std::realloc(block, size); }

void MallocAllocator::Free(void* block) noexcept { std::free(block); }

}  // namespace zyn
