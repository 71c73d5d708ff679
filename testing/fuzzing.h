// testing/fuzzing.h
//
// What the fuzz targets share: `Check` (aborts with a message, which
// libFuzzer reports as a finding), an allocator that counts the blocks it
// hands out (so a target can check that nothing made for an input is left),
// a tracer that builds every record and drops it, and a service locator
// that gives them (`FixedLocator`, which the benchmarks use too, over
// allocators and tracers of their own).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace zyn::fuzzing {

inline void Check(bool condition, const char* what = nullptr) {
  if (condition) return;
  if (what != nullptr) std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

// Counts the blocks it hands out; lives for the whole run.
class FuzzAllocator final : public IAllocator {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != IAllocator::uuid) return eNoInterface;
    *out = this;
    return sOk;
  }
  void* Alloc(size_t size) noexcept override {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) ++live;
    return block;
  }
  void* Realloc(void* block, size_t size) noexcept override { return std::realloc(block, size == 0 ? 1 : size); }
  void Free(void* block) noexcept override {
    if (block == nullptr) return;
    --live;
    std::free(block);
  }
  std::atomic<int64_t> live{0};
};

// Takes every record, so that the trace lines are built, and drops it;
// lives for the whole run.
class DroppingTracer final : public ITracer {
 public:
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != ITracer::uuid) return eNoInterface;
    *out = this;
    return sOk;
  }
  result_t ReserveRecord(uint32_t, char** buffer, size_t size) noexcept override {
    void* grown = std::realloc(*buffer, size + 1);
    if (grown == nullptr) {
      std::free(*buffer);
      *buffer = nullptr;
      return eOutOfMemory;
    }
    *buffer = static_cast<char*>(grown);
    return sOk;
  }
  result_t SubmitRecord(char* text, size_t) noexcept override {
    std::free(text);
    return sOk;
  }
};

// The service locator of the programs built without GoogleTest (the fuzz
// targets and the benchmarks), where zyn::testing::FakeServiceLocator is not
// at hand: gives `allocator` and `tracer` (borrowed, either may be null: its
// id then gives eNoInterface) for instance 0 or any other; not counted, so it
// must outlive its users.
class FixedLocator : public IServiceLocator {
 public:
  FixedLocator(IAllocator* allocator, ITracer* tracer) noexcept : m_allocator(allocator), m_tracer(tracer) {}
  uint32_t AddRef() noexcept override { return 1; }
  uint32_t Release() noexcept override { return 1; }
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    return SingleInterfaceQueryInterface(this, iid, out);
  }
  result_t GetInterface(iid_t iid, uint32_t, void** out) noexcept override {
    if (iid == IAllocator::uuid && m_allocator != nullptr) return m_allocator->QueryInterface(iid, out);
    if (iid == ITracer::uuid && m_tracer != nullptr) return m_tracer->QueryInterface(iid, out);
    *out = nullptr;
    return eNoInterface;
  }

 private:
  IAllocator* m_allocator;
  ITracer* m_tracer;
};

// The fuzz targets' locator: the counting allocator and the dropping tracer
// above; lives for the whole run.
class FuzzLocator final : public FixedLocator {
 public:
  FuzzLocator() noexcept : FixedLocator(&allocator, &tracer) {}
  FuzzAllocator allocator;
  DroppingTracer tracer;
};

}  // namespace zyn::fuzzing
