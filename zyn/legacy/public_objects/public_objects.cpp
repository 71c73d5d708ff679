// zyn/legacy/public_objects/public_objects.cpp
#include "zyn/legacy/public_objects/public_objects.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/win/memory/memory.h"
#include "zyn/base/trace.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kDbg = ITracer::tlDBG;

}  // namespace

// Each test guards the one after it: null, then alignment and committed memory, and only then the
// read. The object's first word is covered by the range check but never compared.
bool IsCoreObject(const void* object, const CoreSystemTables& tables) noexcept {
  if (object == nullptr) return false;
  const auto* at = static_cast<const uint8_t*>(object);
  // Both words must lie in readable memory, 16 bytes on a 64-bit build, so an object whose first
  // word ends a readable page fails when the next page is not readable.
  if (reinterpret_cast<uintptr_t>(at) % alignof(void*) != 0 || !win::IsCommittedRange(at, 2 * sizeof(void*), false))
    return false;
  const void* system = nullptr;
  std::memcpy(&system, at + sizeof(void*), sizeof system);
  // This must come before the search: unused places in `tables` are null, so with {root, null,
  // null} a zero second word would otherwise match.
  if (system == nullptr) return false;
  return std::find(tables.begin(), tables.end(), system) != tables.end();
}

void PublicObjectSet::AcceptSystemTables(const CoreSystemTables& tables) noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  // Only the tables change. Objects added under the earlier ones stay public until Remove takes
  // them out.
  m_tables = tables;
}

bool PublicObjectSet::AcceptsObject(const void* object) const noexcept {
  CoreSystemTables tables;
  {
    // The tables are copied so that the memory query and the read in IsCoreObject run without the
    // lock.
    std::lock_guard<std::mutex> lock(m_lock);
    tables = m_tables;
  }
  return IsCoreObject(object, tables);
}

result_t PublicObjectSet::Add(const void* object, ITracer* tracer) noexcept {
  if (object == nullptr) return eInvalidArgument;
  // AcceptsObject takes m_lock itself and std::mutex is not recursive, so this check has to finish
  // before the lock below is taken.
  if (!AcceptsObject(object)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tpublic objects: " << object << " is not an object of the core, not added";
    return eNotCoreObject;
  }
  size_t total = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // One search gives both the duplicate test and the insertion place: with {0x10, 0x30}, adding
    // 0x20 lands on 0x30 and is inserted before it, which keeps the order the other searches need.
    auto at = std::lower_bound(m_objects.begin(), m_objects.end(), object);
    if (at != m_objects.end() && *at == object) return sOk;
    try {
      m_objects.insert(at, object);
    } catch (const std::bad_alloc&) {
      total = m_objects.size();
      ZYN_TRACE(tracer, kErr) << "rmt\tAddObjectToPublic not enough memory to store public object pointer, total "
                              << total;
      return eOutOfMemory;
    }
  }
  ZYN_TRACE(tracer, kDbg) << "rmt\tpublic objects: added " << object;
  return sOk;
}

bool PublicObjectSet::IsPublic(const void* object, ITracer* tracer) const noexcept {
  if (object == nullptr) return true;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only addresses are compared and nothing is read at `object`, so a stale pointer can be asked
    // about.
    found = std::binary_search(m_objects.begin(), m_objects.end(), object);
  }
  if (found) {
    ZYN_TRACE(tracer, kDbg) << "rmt\tpublic objects: checked " << object << " - exists";
  } else {
    ZYN_TRACE(tracer, kImp) << "rmt\tpublic objects: checked " << object << " - unknown!!!";
  }
  return found;
}

bool PublicObjectSet::Remove(const void* object, ITracer* tracer) noexcept {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto at = std::lower_bound(m_objects.begin(), m_objects.end(), object);
    // lower_bound may stop at the next higher address, so equality is tested too: removing 0x20
    // from {0x10, 0x30} finds 0x30 and must not erase it.
    if (at == m_objects.end() || *at != object) return false;
    m_objects.erase(at);
  }
  ZYN_TRACE(tracer, kDbg) << "rmt\tpublic objects: deleted " << object;
  return true;
}

size_t PublicObjectSet::size() const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_objects.size();
}

void LiveObjectList::UpdateValidateList(const void* object, bool add, ITracer* tracer) noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  if (add) {
    try {
      // Entries act as a count: an object added twice needs two removals before IsInValidateList
      // turns false.
      m_objects.push_back(object);
    } catch (const std::bad_alloc&) {
      ZYN_TRACE(tracer, kErr) << "rmt\tUpdateValidateList not enough memory to store object pointer, total "
                              << m_objects.size();
    }
    return;
  }
  auto at = std::find(m_objects.begin(), m_objects.end(), object);
  if (at != m_objects.end()) m_objects.erase(at);
}

bool LiveObjectList::IsInValidateList(const void* object) const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  return std::find(m_objects.begin(), m_objects.end(), object) != m_objects.end();
}

std::vector<const void*> LiveObjectList::Snapshot() const {
  // The lock ends with the copy, so a caller can walk the result while calling back into this
  // list. Entries removed meanwhile are still in the copy.
  std::lock_guard<std::mutex> lock(m_lock);
  return m_objects;
}

size_t LiveObjectList::size() const noexcept {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_objects.size();
}

}  // namespace zyn::legacy
