// zyn/legacy/remote_api/served_layer.h
//
// `LayerServedLayer`: what the served remote API methods ask of the running
// layer (`IServedLayer`): objects published by name in this process (the
// remote manager's name service), the connection to a process
// (`AcquireProcessConnection`), the layer's message handler, the root's
// prepared mark and the root's entries saved before the hook. The layer's
// call serving makes one per served call, for the calling connection; the
// loaders name the parts that live in the host (`SetServedLayerHooks`).
//
//   LayerServedLayer layer(caller);
//   ServingScope scope({records, &published, caller, &layer, data, size});
// Thread-safe; the hooks are read once per use.
#pragma once

#include <cstddef>

#include "zyn/legacy/core_contract/core_contract.h"
#include "zyn/legacy/proxies/proxy_records.h"
#include "zyn/legacy/proxies/served_methods.h"

namespace zyn::legacy {

// What the host adds to the served layer (each null: not there).
struct ServedLayerHooks {
  // The root's system entry `index` as it was before the hook (the loaders'
  // SavedRootEntry).
  dvcore::Entry (*savedRootEntry)(size_t index) noexcept = nullptr;
  // The message handler of the layer's server object: the message's class,
  // data and size handed to it; its result.
  dvcore::legacy_result_t (*serverMessage)(const ServedMessage& message) noexcept = nullptr;
};
// Names the hooks (empty ones: none). The functions must stay callable for
// as long as calls are served.
void SetServedLayerHooks(const ServedLayerHooks& hooks) noexcept;

// Whether a peer marked this process's root prepared (remote API method 15,
// sent by the process that started this one once it is ready); cleared by
// ClearRootPrepared (tests).
bool LayerRootPrepared() noexcept;
void ClearRootPrepared() noexcept;

class LayerServedLayer final : public IServedLayer {
 public:
  // `caller`: the calling peer's connection (not counted here; it outlives
  // the served call); may be null.
  explicit LayerServedLayer(ConnectionRef* caller) noexcept : m_caller(caller) {}

  // The object this process published under `name` (only this process's
  // records of the name service); null when none or before DVInitialize.
  dvcore::DravelObject* FindNamedObject(const char* name) noexcept override;
  // AcquireProcessConnection's connection (connected when there is none);
  // null when it fails.
  ConnectionRef* ConnectionToProcess(uint32_t processId) noexcept override;
  // The server object's message handler (ServedLayerHooks::serverMessage);
  // 0x800000C2 while the host has none.
  dvcore::legacy_result_t OnManagerMessage(const ServedMessage& message) noexcept override;
  // The root marked prepared, and the calling peer told of this process's
  // rundowns of it from now on (ConnectionRef::RequestRundownNotice).
  void MarkRootPrepared() noexcept override;
  // ServedLayerHooks::savedRootEntry's entry; null without the hook.
  dvcore::Entry SavedRootEntry(size_t index) noexcept override;

 private:
  ConnectionRef* m_caller;
};

}  // namespace zyn::legacy
