// zyn/legacy/proxies/state_export.h
//
// The export of a local object's state to the peer that holds a proxy of
// it (`ExportObjectState`): written by the core (system entry 74, mode 8)
// with the layer's property filter and object converter, sent as remote API
// method 5, the object marked exported (property 0x10600003). The proxy
// records call it when a stub is made or used with export; the peer reads
// it with the served method 5.
//
//   r = ExportObjectState(records, peer, connection, object, proxyHandle);
// Any thread; no lock of the records is held while the core or the peer is called.
#pragma once

#include <cstdint>

#include "zyn/base/result.h"
#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/proxies/proxy_records.h"

namespace zyn::legacy {

// How many times the buffer is regrown while the core reports it too small,
// and the largest state sent (either past: 0x8000004B).
inline constexpr int kMaxStateGrowth = 16;
inline constexpr uint32_t kMaxStateSize = 64u << 20;
// A state that cannot be exported.
inline constexpr result_t eStateNotExported = eUnspecified;

// zyn::legacy::ExportObjectState()
//
// Measures the state (filter, no converter), writes it into a buffer of
// twice that size plus 512 bytes, regrown to twice the reported size plus
// 512 while the core reports 0x80000044 (a size that does not grow, more
// than kMaxStateGrowth regrowths or a size past kMaxStateSize:
// eStateNotExported), sends it to the peer's proxy `handle` (method 5) and,
// when the peer took it, sets the object's property 0x10600003 to 1.
// eInvalidArgument without a connection, object or handle; the core's or
// the peer's failure otherwise.
[[nodiscard]] result_t ExportObjectState(ProxyRecords& records, IProxyPeer& peer, ConnectionRef* connection,
                                         dvcore::DravelObject* object, uint64_t handle) noexcept;

// The export's callbacks (the context of both is a StateExportContext).
struct StateExportContext {
  ProxyRecords* records = nullptr;
  ConnectionRef* connection = nullptr;
};
// StateFilter: 0 keeps the property; 0x8000004B refuses one without a value
// or of the pointer kind (its value means nothing in another process).
dvcore::legacy_result_t StateFilter(dvcore::DravelObject* object, uint32_t id, const void* value,
                                    void* context) noexcept;
// StateObjectConverter: always 0; *handle is 0 without a connection, all
// ones for the object itself, the stub handle CreateProxyStub gives (no
// addRef, no export) when the core lets the referred object go to a peer
// (system entry 22), else 0.
dvcore::legacy_result_t StateObjectConverter(dvcore::DravelObject* object, dvcore::DravelObject* referred,
                                             uint64_t* handle, void* context) noexcept;

}  // namespace zyn::legacy
