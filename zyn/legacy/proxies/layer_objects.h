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

namespace zyn::legacy {

// The plug-in id under which the layer registers its interfaces and objects.
inline constexpr uint32_t kLayerPluginId = 12345;
// The layer's interfaces in the core (a proxy whose remote interface is not
// registered here has kProxyInterface).
inline constexpr uint32_t kRootProxyInterface = 0x83000000u;
inline constexpr uint32_t kProxyInterface = 0x82000000u;
inline constexpr uint32_t kStubInterface = 0x81000000u;
// The message classes a closing proxy and a force-closed stub's object get.
inline constexpr uint32_t kMessageProxyClosing = 0xFFFF1001u;
inline constexpr uint32_t kMessageStubClosed = 0xFFFF1002u;
// What the root is sent when a peer that asked for it was run down.
inline constexpr uint32_t kMessagePeerRunDown = 0xFFFF1003u;

}  // namespace zyn::legacy
