// zyn/legacy/proxies/object_invoke.h
//
// A legacy call on a proxy: the proxy's connection and target handle, the
// target's property 0x21400080 in the header, objects among the values
// turned into stub handles on the proxy's connection, serialisable objects
// written and read back through the root's method entries 33 and 34, then
// `InvokeOnSession`. The remote manager's Invoke and the proxies' forwarding
// handlers call it.
//
//   result_t r = InvokeObject(records, proxy, kFlagSystem, 20, {}, {}, tracer);
// Any thread; no lock of the layer is held while the call runs.
#pragma once

#include <cstdint>
#include <span>

#include "zyn/base/itracer.h"
#include "zyn/base/result.h"
#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/proxies/proxy_records.h"

namespace zyn::legacy {

// The property whose value travels in the header of a call with a handle.
inline constexpr uint32_t kPropCallValue = 0x21400080u;

// What a call on a proxy leaves for its caller to act on.
struct InvokeOutcome {
  objptr_t<DVSession> session;    // the session the call went on (null: none)
  bool broken = false;            // the session broke during the call (0x80000241)
  bool connectionLocked = false;  // the proxy's connection was locked when the call began
};

// zyn::legacy::InvokeObject()
//
// One call of `method` with `flags` on `object`, which must be a proxy of
// `records` or, with `interfaceProxy` (the caller found it to be of an
// interface registered for remoting), an object of the core whose data
// begins with a live connection and the handle its calls go to
// (ProxyRecords::ConnectionOfInterfaceProxy; the call carries flag bit 3,
// its target not being a proxy of the records); any other object:
// 0x80000240, nothing sent. A proxy
// without connection, or whose connection was run down: 0x80000240. Then
// InvokeOnSession's results (0x80000045 on a session that refuses legacy
// calls, before anything is sent). An object value that cannot be handed to
// the peer travels as handle 0. With `outcome`, a broken session is not
// traced here but reported in it (InvokeOnSession's `broken`).
[[nodiscard]] result_t InvokeObject(ProxyRecords& records, dvcore::DravelObject* object, uint32_t flags,
                                    uint32_t method, std::span<const uint32_t> types,
                                    std::span<const uint64_t> values, ITracer* tracer,
                                    InvokeOutcome* outcome = nullptr, bool interfaceProxy = false) noexcept;

}  // namespace zyn::legacy
