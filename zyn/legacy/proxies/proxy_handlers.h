// zyn/legacy/proxies/proxy_handlers.h
//
// The layer's handlers in the core's tables: the hooks of the root's system
// entries 19, 45 and 76 (object creation, asking the creation target where)
// and 70, 72 (message-handler records, carried to the peers that hold the
// object), the overrides of the proxies' system table (13, 20, 23, 59, 60,
// 66: forwarded to the owner) and the property handlers of the registered
// proxy interfaces. The loaders install them (SetRootHookHandlers, the
// proxy interface's property table); the running layer names the records
// they forward with (SetProxyHandlerLayer).
//
//   SetProxyHandlerLayer(&layer);           // records, tracer, the root's saved entries
//   table[19] = ProxyHandlers().root[19];  // what the hook installs
// Any thread of the core; no lock of the layer is held while a call runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/proxies/proxy_records.h"

namespace zyn::legacy {

// The property that sets a proxy's close-remotely flag.
inline constexpr uint32_t kPropCloseRemotely = 0x206000FFu;
// The property kind the proxy property handlers answer on their own.
inline constexpr uint32_t kKindCodePage = 27;  // answered here: the code page of the proxy's texts
inline constexpr uint32_t kProxyCodePage = 1200;
// Bits 28-30 of an argument of entries 13 and 59 that keep the call here.
inline constexpr uint32_t kLocalPropertyClass = 5;

// zyn::legacy::IProxyHandlerLayer: what the handlers need of the running
// layer. Any thread; each call returns without holding a lock.
class IProxyHandlerLayer {
 public:
  virtual ~IProxyHandlerLayer() = default;
  // The records whose proxies are forwarded for (null: none, every forward
  // gives 0x80000240).
  virtual std::shared_ptr<ProxyRecords> Records() noexcept = 0;
  virtual objptr_t<ITracer> Tracer() noexcept = 0;
  // The root's system entry `index` as it was before the hook (19, 45, 70,
  // 72, 76; null otherwise).
  virtual dvcore::Entry SavedRootEntry(size_t index) noexcept = 0;
};

// Names the layer (null: none). The layer outlives every call of a handler
// that started while it was named.
void SetProxyHandlerLayer(IProxyHandlerLayer* layer) noexcept;

// zyn::legacy::ResolveCreationTargetFn: where an object of `classId` is
// made under the parent in *slot: non-zero here; 0 in the process whose
// root (a proxy) it put into *slot. The creation target of the remote API
// layer; until one is named every object is made here.
using ResolveCreationTargetFn = uint32_t (*)(dvcore::DravelObject** slot, uint32_t classId, bool forced) noexcept;
void SetCreationTargetResolver(ResolveCreationTargetFn resolve) noexcept;

// The entries the hooks install (null: the core's own stays).
struct ProxyHandlerTables {
  // In the root's table (and so in both proxy tables): 19, 45, 76, 70, 72.
  std::array<dvcore::Entry, dvcore::kSystemTableEntries> root{};
  // In ProxySystemTable only: 13, 20, 23, 59, 60, 66.
  std::array<dvcore::Entry, dvcore::kSystemTableEntries> proxy{};
};
const ProxyHandlerTables& ProxyHandlers() noexcept;

// The property handlers of the registered proxy interfaces (the "any other
// property" entry of their property table). Get: texts (kinds 9 and 10) and
// plain values forward system entry 13 with an out buffer of `size` bytes;
// kind 27 answers the code page 1200 here; an object (kind 50) forwards
// entry 0 with an object out-value, taken only when the owner hands back a
// live proxy of the records (else 0x80000240, *out 0). Set: 0x206000FF sets
// the close-remotely flag here; an object goes as its stub handle on the
// proxy's connection through entry 7; texts and plain values forward entry
// 59 with the bytes. An object that is no proxy of the records: 0x80000240.
dvcore::legacy_result_t ProxyGetProperty(dvcore::DravelObject* object, uint32_t id, void* out, uint32_t size);
dvcore::legacy_result_t ProxySetProperty(dvcore::DravelObject* object, uint32_t id, const void* value, uint32_t size);

}  // namespace zyn::legacy
