// zyn/legacy/core_contract/layer_messages.h
//
// The message classes the legacy layer sends to objects of the core and
// forwards between processes: the remote global class every remote root
// proxy is subscribed to, the notices of a closing proxy and a force-closed
// stub record, and the run-down notice of a peer process. The proxy records,
// the message-receive entry and the rundown use them.
//
//   send(proxy, kMessageProxyClosing, nullptr, 0);
// Constants only.
#pragma once

#include <cstdint>

namespace zyn::legacy {

inline constexpr uint32_t kMessageRemoteGlobal = 0xFFFF1000u;  // dmc_REMOTE_GLOBAL
// Sent to a proxy that is being closed; never forwarded to its owner.
inline constexpr uint32_t kMessageProxyClosing = 0xFFFF1001u;
// Sent to an object whose stub record was force-closed, with the record's count.
inline constexpr uint32_t kMessageStubClosed = 0xFFFF1002u;
// Sent through the root when a peer that asked for it was run down, with its pid.
inline constexpr uint32_t kMessagePeerRunDown = 0xFFFF1003u;

}  // namespace zyn::legacy
