// zyn/legacy/proxies/layer_objects.h
//
// The ids of the legacy layer's own objects in the core: the plug-in id it
// registers them under and the interfaces of remote root proxies, proxies
// and stub records (the message classes they are sent:
// zyn/legacy/core_contract/layer_messages.h). The loaders register the
// interfaces; the proxy records make the objects.
//
//   create(parent, kStubInterface, kLayerPluginId, &record);
// Constants only.
#pragma once

#include <cstdint>

#include "zyn/legacy/core_contract/layer_messages.h"

namespace zyn::legacy {

// The plug-in id under which the layer registers its interfaces and objects.
inline constexpr uint32_t kLayerPluginId = 12345;
// The layer's interfaces in the core (a proxy whose remote interface is not
// registered here has kProxyInterface).
inline constexpr uint32_t kRootProxyInterface = 0x83000000u;
inline constexpr uint32_t kProxyInterface = 0x82000000u;
inline constexpr uint32_t kStubInterface = 0x81000000u;

}  // namespace zyn::legacy
