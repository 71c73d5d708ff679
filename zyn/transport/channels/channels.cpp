/*
 * Registers the ALPC and RPC channel creators once per process; concurrent callers wait in
 * call_once until both are in the table.
 */
#include "zyn/transport/channels/channels.h"

#include <mutex>

#include "zyn/transport/alpc/transport/alpc_transport.h"
#include "zyn/transport/rpc/rpc_transport.h"
#include "zyn/transport/session/common_transport.h"

namespace zyn::transport {

void RegisterChannelTransports() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    alpc::RegisterAlpcTransport();
    RegisterChannelTransportCreator(kRpcTransportClassId, &rpc::CreateWinRpcTransport);
  });
}

}  // namespace zyn::transport
