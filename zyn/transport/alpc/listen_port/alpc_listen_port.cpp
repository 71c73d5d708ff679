/*
 * Brings up a named listen port in a fixed order: initialise the ALPC interface, build the name,
 * create the port, enter it in the global port table, and associate it with the completion port.
 * Each step needs the result of the one before. Ownership of the raw handle passes to the table
 * once AddPort succeeds; from then on the port is known by its table index.
 */
#include "zyn/transport/alpc/listen_port/alpc_listen_port.h"

#include <unistd.h>

#include <string>

#include "platform/win/alpc/alpc.h"
#include "zyn/base/trace.h"
#include "zyn/transport/alpc/api/alpc_api.h"
#include "zyn/transport/alpc/names/alpc_port_name.h"

namespace zyn::transport::alpc {

result_t CreateListenPort(uint64_t instanceId, std::u16string_view containerPath, const void* sd,
                          AlpcPortProcessor& processor, IAlpcMessageProcessor* owner, ITracer* tracer,
                          uint64_t& index) noexcept {
  index = AlpcPorts::kNone;
  if (result_t r = EnsureAlpcApi(tracer); ZYN_FAILED(r)) return r;
  std::u16string name;
  if (result_t r = MakeAlpcPortName(instanceId, static_cast<uint32_t>(::getpid()), containerPath, name);
      ZYN_FAILED(r)) {
    return r;
  }
  ZYN_TRACE(tracer, 600) << "rmt\tInstance " << instanceId << " is creating port " << std::u16string_view(name);
  // Both lengths count bytes, not characters, and leave out the terminator. The string points into
  // `name` and the attributes point to the string, so all three must live until the port has been
  // created.
  win::UNICODE_STRING nameString{static_cast<uint16_t>(name.size() * 2), static_cast<uint16_t>(name.size() * 2),
                                 name.c_str()};
  const win::OBJECT_ATTRIBUTES attr = PortObjectAttributes(&nameString, sd);
  const win::ALPC_PORT_ATTRIBUTES portAttr = ListenPortAttributes();
  win::HANDLE port = nullptr;
  const NTSTATUS s = alpcApi.NtAlpcCreatePort(&port, &attr, &portAttr);
  if (s != 0) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tNT error 0x" << fmt::hex << static_cast<uint32_t>(s) << fmt::dec
                                      << " at alpcApi.NtAlpcCreatePort(&port, &attr, &portAttr)";
    return NtStatusToResult(s);
  }
  // The index goes to a local first, so the caller's `index` stays kNone when the table refuses
  // the port.
  uint64_t added = AlpcPorts::kNone;
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().AddPort(AlpcPorts::Type::Listen, port, owner, added);
      ZYN_FAILED(r)) {
    win::CloseHandle(port);
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tError " << ResultCode(r)
                                      << " at AlpcPorts::GetGlobalAlpcPorts().AddPortW(AlpcPorts::Type::Listen, "
                                         "zyn::Handle{port}, this, m_listenPort)";
    return r;
  }
  // Published before the association, because a failure there leaves the port in the table and the
  // caller needs the index to remove it.
  index = added;
  if (result_t r = processor.AddAlpcPort(added); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tError " << ResultCode(r)
                                      << " at m_portProcessor->AddAlpcPort(m_listenPort)";
    return r;
  }
  return 0;
}

}  // namespace zyn::transport::alpc
