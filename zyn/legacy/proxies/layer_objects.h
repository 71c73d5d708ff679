// zyn/legacy/proxies/layer_objects.h
//
// The ids of the legacy layer's own objects in the core: the plug-in id it
// registers them under and the interfaces of remote root proxies, proxies
// and stub records, and the message classes of closing proxies and stubs.
// The loaders register the interfaces; the proxy records make the objects.
//
//   create(parent, kStubInterface, kLayerPluginId, &record);
// Constants only.
#pragma once

#include <cstdint>

#include "zyn/legacy/message_receive/message_receive.h"

namespace zyn::legacy {

// The plug-in id under which the layer registers its interfaces and objects.
inline constexpr uint32_t kLayerPluginId = 12345;
// The layer's interfaces in the core (a proxy whose remote interface is not
// registered here has kProxyInterface).
inline constexpr uint32_t kRootProxyInterface = 0x83000000u;
inline constexpr uint32_t kProxyInterface = 0x82000000u;
inline constexpr uint32_t kStubInterface = 0x81000000u;
// The message classes of the layer (a closing proxy and a force-closed
// stub's object get 0xFFFF1001 and 0xFFFF1002, the root 0xFFFF1003 when a
// peer that asked for it was run down) are message_receive's.

}  // namespace zyn::legacy
