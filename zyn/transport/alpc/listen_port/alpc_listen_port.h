// zyn/transport/alpc/listen_port/alpc_listen_port.h
//
// The listen port of an ALPC transport instance: the named connection port
// ("\RPC Control\ZYNRA#<instance id>:<pid>", or inside the AppContainer's
// directory) through which peers open sessions, registered in the port
// table as Listen with the transport's message processor as owner and
// associated with the process's completion port.
//
//   uint64_t listen = 0;
//   result_t r = CreateListenPort(instanceId, appContainerPath, sd, *processor, this, tracer, listen);
//
// Callable from any thread; the caller serialises creation and removal of
// its own listen port.
#pragma once

#include <cstdint>
#include <string_view>

#include "zyn/base/itracer.h"
#include "zyn/base/result.h"
#include "zyn/transport/alpc/ports/alpc_ports.h"
#include "zyn/transport/alpc/processor/alpc_port_processor.h"

namespace zyn::transport::alpc {

// zyn::transport::alpc::CreateListenPort()
//
// Creates the port named for `instanceId` and this process in
// `containerPath`'s directory (empty: "\RPC Control\"), guarded by the
// self-relative security descriptor `sd` (null: none), registers it as
// Listen with `owner` and associates it with `processor`'s completion port.
// Its index in `index` (left 0 on failure). Codes: the name's failure; the
// mapped status of a failed creation (a name in use gives 0x80020224); the
// table's failure (the port is closed); the association's failure (the port
// stays registered, its index in `index`, for the caller to remove).
[[nodiscard]] result_t CreateListenPort(uint64_t instanceId, std::u16string_view containerPath, const void* sd,
                                        AlpcPortProcessor& processor, IAlpcMessageProcessor* owner, ITracer* tracer,
                                        uint64_t& index) noexcept;

}  // namespace zyn::transport::alpc
