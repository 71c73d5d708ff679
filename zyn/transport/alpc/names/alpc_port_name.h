// zyn/transport/alpc/names/alpc_port_name.h
//
// ALPC port names and attributes: the listen port's name from a transport's
// instance id and process id (`MakeAlpcPortName`), the AppContainer's
// object directory that moves it (`DetectAppContainer`), and the port and
// object attributes with which every ALPC port of the system is created,
// connected and accepted.
//
//   std::u16string name;
//   if (result_t r = MakeAlpcPortName(instanceId, pid, u"", name); ZYN_FAILED(r)) return r;
//   // u"\\RPC Control\\ZYNRA#00000000DEADBEEF:4242"
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/alpc/alpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/result.h"

namespace zyn::transport::alpc {

// zyn::transport::alpc::MakeAlpcPortName()
//
// The object directory ("\RPC Control\", or inside an AppContainer its
// named-object path, one "\" unless it ends with "\" or "/", and
// "RPC Control\"), "ZYNRA#", 16 upper-case hexadecimal digits of
// `instanceId`, ":" and `processId` in decimal. 0; eOutOfMemory when the
// string cannot grow; eInsufficientResources when formatting fails.
[[nodiscard]] result_t MakeAlpcPortName(uint64_t instanceId, uint32_t processId, std::u16string_view containerPath,
                                        std::u16string& name) noexcept;

// zyn::transport::alpc::DetectAppContainer()
//
// The named-object path of the AppContainer the process runs in, into
// `path`: 0 in a container; eNotSupported when it is not in one or the
// system cannot tell; eOutOfMemory when the path cannot be stored. Traces
// through `tracer` (may be null).
[[nodiscard]] result_t DetectAppContainer(ITracer* tracer, std::u16string& path) noexcept;

// The port attributes of the listen port (impersonation level 0, effective
// only), of a connecting port (the given level) and of an accepted port
// (the accepting session's level): flags 0xB0000, dynamic tracking, 4096
// bytes per message, no limits, duplicable object types 0x4093.
win::ALPC_PORT_ATTRIBUTES ListenPortAttributes() noexcept;
win::ALPC_PORT_ATTRIBUTES ConnectPortAttributes(uint32_t impersonationLevel) noexcept;
win::ALPC_PORT_ATTRIBUTES AcceptedPortAttributes(uint32_t impersonationLevel) noexcept;

// The object attributes of a port name: `name` (which must outlive them),
// case-insensitive, the self-relative security descriptor `sd` or none.
win::OBJECT_ATTRIBUTES PortObjectAttributes(const win::UNICODE_STRING* name, const void* sd) noexcept;

}  // namespace zyn::transport::alpc
