// zyn/legacy/public_objects/public_objects.h
//
// Two object sets of the legacy layer, compared by address:
// `PublicObjectSet`, the objects a peer may name in a call (kept in address
// order, searched by halves), and `LiveObjectList`, the legacy objects
// (proxies, root proxies, stub records) that exist in this process, in the
// order they were added, which the rundown walks and the entries handed an
// object pointer test first. Only objects of the older framework's core can
// be public: the layer names the core's system tables once the core is up.
//
//   PublicObjectSet published;
//   published.AcceptSystemTables({root->system, proxyTable, proxyTable2});
//   r = published.Add(root, tracer);       // DVRegisterObject
//   if (!published.IsPublic(target, tracer)) return eUnknownPublicObject;
// Thread-safe: each set has its own lock, held only inside its methods.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "zyn/base/itracer.h"
#include "zyn/base/result.h"

namespace zyn::legacy {

// An object named to a peer-facing entry that is not public.
inline constexpr result_t eUnknownPublicObject = static_cast<result_t>(0x800000D0u);

// An address offered as a public object that is not an object of the core.
inline constexpr result_t eNotCoreObject = eInvalidArgument;

// The system tables an object of the core can have (the root's, the
// proxies' two); unused places are null.
using CoreSystemTables = std::array<const void*, 3>;

// zyn::legacy::IsCoreObject(): whether the first two words at `object` are
// committed readable memory (win::VirtualQuery, tested before anything is
// read) and the second, the object's system table, is one of `tables`.
// Readable memory is all it can test: the caller's address must lie at the
// start of at least two words of its own (an object's, or any data).
bool IsCoreObject(const void* object, const CoreSystemTables& tables) noexcept;

// zyn::legacy::PublicObjectSet
class PublicObjectSet {
 public:
  // AcceptSystemTables: the system tables of the core that is up (all null:
  // none, so nothing can be added). Replaces the ones named before.
  void AcceptSystemTables(const CoreSystemTables& tables) noexcept;
  // AcceptsObject: whether `object` is an object of the core that is up
  // (what Add requires).
  bool AcceptsObject(const void* object) const noexcept;
  // Add: inserts in address order (traced at 800 "rmt\tpublic objects:
  // added "); an object already present stays once; eOutOfMemory (traced at
  // 300 with the count) when the set cannot grow; null: eInvalidArgument;
  // an address that is not an object of the core (IsCoreObject over the
  // accepted tables): eNotCoreObject, traced at 300, nothing added.
  [[nodiscard]] result_t Add(const void* object, ITracer* tracer) noexcept;
  // IsPublic: true for null; otherwise whether the object is present (traced
  // at 800 " - exists", at 600 " - unknown!!!").
  bool IsPublic(const void* object, ITracer* tracer) const noexcept;
  // Remove: takes the object out (traced at 800 "rmt\tpublic objects:
  // deleted "); false when it was not there.
  bool Remove(const void* object, ITracer* tracer) noexcept;
  size_t size() const noexcept;

 private:
  mutable std::mutex m_lock;
  std::vector<const void*> m_objects;  // ascending addresses
  CoreSystemTables m_tables{};         // guarded by m_lock
};

// zyn::legacy::LiveObjectList
class LiveObjectList {
 public:
  // UpdateValidateList: `add` appends (no search first, so an object added
  // twice is there twice; an allocation failure is traced at 300 and the
  // object stays out); otherwise the first entry equal to the object is
  // taken out, the others keep their order, and a missing object changes
  // nothing.
  void UpdateValidateList(const void* object, bool add, ITracer* tracer) noexcept;
  // IsInValidateList: whether an entry equals the object.
  bool IsInValidateList(const void* object) const noexcept;
  // The entries, oldest first (a copy taken under the lock).
  std::vector<const void*> Snapshot() const;
  size_t size() const noexcept;

 private:
  mutable std::mutex m_lock;
  std::vector<const void*> m_objects;  // insertion order
};

}  // namespace zyn::legacy
