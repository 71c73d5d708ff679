/*
 * Builds the strings and structures needed to create or connect an ALPC port. A container path
 * found by DetectAppContainer is meant to be passed to MakeAlpcPortName, where it replaces the
 * root as the parent of the RPC Control directory. The three attribute functions share one
 * template and differ only in impersonation level and the effective-only flag. Nothing is kept
 * between calls.
 */
#include "zyn/transport/alpc/names/alpc_port_name.h"

#include <cstdio>
#include <new>

#include "platform/win/sync/token.h"
#include "zyn/base/trace.h"

namespace zyn::transport::alpc {
namespace {

win::ALPC_PORT_ATTRIBUTES PortAttributes(uint32_t level, bool effectiveOnly) noexcept {
  win::ALPC_PORT_ATTRIBUTES a{};
  a.Flags = 0xB0000;
  a.SecurityQos = {12, level, 1, static_cast<uint8_t>(effectiveOnly ? 1 : 0), 0};
  a.MaxMessageLength = 4096;
  a.MemoryBandwidth = 0;
  a.MaxPoolUsage = 0xFFFFFFFF;
  a.MaxSectionSize = 0xFFFFFFFF;
  a.MaxViewSize = 0xFFFFFFFF;
  a.MaxTotalSectionSize = 0xFFFFFFFF;
  a.DupObjectTypes = 0x4093;
  return a;
}

}  // namespace

result_t MakeAlpcPortName(uint64_t instanceId, uint32_t processId, std::u16string_view containerPath,
                          std::u16string& name) noexcept {
  try {
    // The old content goes first, so containerPath must not be a view into name.
    name.clear();
    // 49 covers the longest addition, 46 characters: 13 for the directory with its separator, 6
    // for the prefix and 27 for the ids.
    name.reserve(containerPath.size() + 49);
    if (containerPath.empty()) {
      name += u"\\RPC Control\\";
    } else {
      name += containerPath;
      if (containerPath.back() != u'\\' && containerPath.back() != u'/') name += u'\\';
      name += u"RPC Control\\";
    }
    name += u"ZYNRA#";
    // 16 digits, the colon, at most 10 decimal digits and the terminator make exactly 28.
    char buffer[28];
    const int n =
        std::snprintf(buffer, sizeof buffer, "%016llX:%u", static_cast<unsigned long long>(instanceId), processId);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return eInsufficientResources;
    for (int i = 0; i < n; ++i) name += static_cast<char16_t>(buffer[i]);
    return 0;
  } catch (const std::bad_alloc&) {
    return eOutOfMemory;
  } catch (const std::length_error&) {
    return eOutOfMemory;
  }
}

result_t DetectAppContainer(ITracer* tracer, std::u16string& path) noexcept {
  ZYN_TRACE(tracer, 600) << "rmt\tSystem support AppContainer";
  uint32_t needed = 0;
  char16_t none = 0;
  // The first call passes no room and only asks for the length, so its failure is expected; it
  // counts as an error only when no length came back either. In that case path is left as the
  // caller had it.
  if (!win::GetAppContainerNamedObjectPath(nullptr, nullptr, 0, &none, &needed) && needed == 0) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tFailed reqLen, not under AppContainer, error " << win::GetLastError();
    return eNotSupported;
  }
  try {
    path.assign(needed, u'\0');
  } catch (...) {
    return eOutOfMemory;
  }
  uint32_t real = 0;
  if (!win::GetAppContainerNamedObjectPath(nullptr, nullptr, needed, path.data(), &real)) {
    ZYN_TRACE(tracer, ITracer::tlERR)
        << "rmt\tFailed fnGetAppContainerNamedObjectPath(nullptr, nullptr, reqLen, "
           "reinterpret_cast<WCHAR*>(m_appContainerPath.begin()), &reqLenReal), possibly not under AppContainer, "
           "error "
        << win::GetLastError();
    path.clear();
    return eNotSupported;
  }
  // The length returned counts the terminator.
  path.resize(real > 0 && real <= path.size() ? real - 1 : 0);
  // The path is empty here when the second call reported a length of zero or more than the buffer
  // holds; the result is still 0.
  if (!path.empty()) {
    ZYN_TRACE(tracer, 600) << "rmt\tApplication is under AppContainer: " << std::u16string_view(path);
  }
  return 0;
}

win::ALPC_PORT_ATTRIBUTES ListenPortAttributes() noexcept { return PortAttributes(0, true); }
win::ALPC_PORT_ATTRIBUTES ConnectPortAttributes(uint32_t level) noexcept { return PortAttributes(level, false); }
win::ALPC_PORT_ATTRIBUTES AcceptedPortAttributes(uint32_t level) noexcept { return PortAttributes(level, false); }

win::OBJECT_ATTRIBUTES PortObjectAttributes(const win::UNICODE_STRING* name, const void* sd) noexcept {
  // 48 is the size of the structure in a 64-bit build. The descriptor is passed by pointer, so it
  // must stay valid as long as the name.
  return win::OBJECT_ATTRIBUTES{48, nullptr, name, win::OBJ_CASE_INSENSITIVE, sd, nullptr};
}

}  // namespace zyn::transport::alpc
