/*
 * Redirects a function-pointer slot for NtAlpcConnectPortEx to a replacement that widens the
 * server security requirements for certain port names and then calls the previous entry. PatchSlot
 * swaps the slot and records the old entry in one process-wide state; the replacement reads that
 * entry on every call, and Restore puts it back. The installer checks for an existing hook, the
 * system version and the RPC runtime module, and ends without patching a slot.
 */
#include "zyn/transport/alpc/access/connect_hook.h"

#include <atomic>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/win/module/module.h"
#include "platform/win/security/descriptor.h"
#include "zyn/base/trace.h"
#include "zyn/transport/alpc/access/app_container_access.h"
#include "zyn/transport/alpc/access/internal/os_version.h"

namespace zyn::transport::alpc {
namespace {

constexpr win::NTSTATUS kStatusUnsuccessful = static_cast<win::NTSTATUS>(0xC0000001u);

// A non-null `saved` doubles as the "installed" flag, tested by both the installer and PatchSlot.
struct HookState {
  std::mutex lock;  // installation and removal
  // Atomic because the hook reads it on the connecting thread without taking `lock`.
  std::atomic<NtAlpcConnectPortExFn> saved{nullptr};
  std::atomic<NtAlpcConnectPortExFn>* slot = nullptr;
  NtAlpcConnectPortExFn* rawSlot = nullptr;

  // The module's unload: the slot gets its previous entry back.
  ~HookState() { Restore(); }

  void Restore() noexcept {
    std::lock_guard<std::mutex> guard(lock);
    // Taking the entry and clearing it in one step makes a repeated call harmless: the second one
    // finds null and leaves the slot alone.
    NtAlpcConnectPortExFn previous = saved.exchange(nullptr);
    if (rawSlot != nullptr && previous != nullptr) {
      // Other threads may be calling through the slot at this moment, so the pointer is replaced
      // in one atomic write.
      std::atomic_ref<NtAlpcConnectPortExFn>(*rawSlot).store(previous);
    }
    rawSlot = nullptr;
  }
};

HookState& State() {
  // Created on first use; its destructor runs at static destruction and restores the slot.
  static HookState state;
  return state;
}

result_t TraceInstallerError(ITracer* tracer, const char* text) noexcept {
  ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tRPC hook error: " << text;
  return sOk;
}

std::u16string_view CountedName(const win::UNICODE_STRING* name) noexcept {
  if (name == nullptr || name->Buffer == nullptr) return {};
  // Length counts bytes, not characters, and the buffer need not be null-terminated: a Length of 8
  // gives the 4 characters of "\DVR".
  return std::u16string_view(name->Buffer, name->Length / sizeof(char16_t));
}

// The caller's descriptor with the AppContainer DACL merged in, as
// self-relative bytes; empty when any step fails.
std::vector<uint8_t> Widen(const void* descriptor) noexcept {
  std::vector<uint8_t> bytes;
  if (ZYN_FAILED(WidenSecurityDescriptor(descriptor, &bytes, nullptr))) bytes.clear();
  return bytes;
}

}  // namespace

bool NeedsAppContainerAccess(const win::UNICODE_STRING* name) noexcept {
  const std::u16string_view counted = CountedName(name);
  // Matches anywhere in the name: "\RPC Control\DVR1" qualifies, "\RPC Control\dvr1" does not, nor
  // does a name ending in "\AppContainerNamedObjects" without the closing backslash. A null name
  // becomes an empty view and yields false.
  return counted.find(u"\\AppContainerNamedObjects\\") != std::u16string_view::npos ||
         counted.find(u"\\DVR") != std::u16string_view::npos;
}

win::NTSTATUS HookedNtAlpcConnectPortEx(win::HANDLE* port, const win::OBJECT_ATTRIBUTES* connectionAttributes,
                                        const win::OBJECT_ATTRIBUTES* clientAttributes,
                                        const win::ALPC_PORT_ATTRIBUTES* portAttributes, uint32_t flags,
                                        const void* serverSecurityRequirements, win::PORT_MESSAGE* message,
                                        size_t* bufferLength, win::ALPC_MESSAGE_ATTRIBUTES* outAttributes,
                                        win::ALPC_MESSAGE_ATTRIBUTES* inAttributes, const int64_t* timeout) noexcept {
  // Loaded once into a local, so a removal on another thread cannot turn the pointer null between
  // the check and the call.
  const NtAlpcConnectPortExFn saved = State().saved.load();
  if (saved == nullptr) return kStatusUnsuccessful;
  const win::UNICODE_STRING* name = connectionAttributes != nullptr ? connectionAttributes->ObjectName : nullptr;
  if (!NeedsAppContainerAccess(name)) {
    return saved(port, connectionAttributes, clientAttributes, portAttributes, flags, serverSecurityRequirements,
                 message, bufferLength, outAttributes, inAttributes, timeout);
  }
  // Must stay alive until the saved entry returns, since `requirements` may point into it. Null
  // requirements are widened too, from an empty descriptor, so the saved entry then receives one
  // holding just the five grants.
  const std::vector<uint8_t> widened = Widen(serverSecurityRequirements);
  const void* requirements = widened.empty() ? serverSecurityRequirements : widened.data();
  return saved(port, connectionAttributes, clientAttributes, portAttributes, flags, requirements, message, bufferLength,
               outAttributes, inAttributes, timeout);
}

result_t InstallNtAlpcConnectPortExHook(ITracer* tracer) noexcept {
  HookState& state = State();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.saved.load() != nullptr) {
      ZYN_TRACE(tracer, 600) << "rmt\tNtAlpcConnectPortEx hook already installed";
      return sOk;
    }
  }
  uint32_t major = 0;
  uint32_t minor = 0;
  if (ZYN_FAILED(detail::GetOsMajorMinor(&major, &minor))) {
    TraceInstallerError(tracer, "cannot get OS version - unexpected, assume Win7");
    return sFalse;
  }
  // Version 6.1 stops here with sFalse; 6.2 and 10.0 go on.
  if (major < 6 || (major == 6 && minor < 2)) return sFalse;
  // GetModuleHandleW finds only a module that is already loaded and does not load it.
  if (win::GetModuleHandleW(u"rpcrt4.dll") == nullptr) {
    ZYN_TRACE(tracer, ITracer::tlERR) << "rmt\tRPC hook error: cannot get rpcrt4.dll, syserror " << win::GetLastError();
    return eUnspecified;
  }
  // The built-in runtime module has no image headers and imports nothing
  // from "ntdll": its connects do not go through NtAlpcConnectPortEx.
  TraceInstallerError(tracer, "cannot find NtAlpcConnectPortEx import entry");
  return eUnspecified;
}

void RemoveNtAlpcConnectPortExHook() noexcept { State().Restore(); }

namespace test_hooks {

result_t PatchSlot(NtAlpcConnectPortExFn* slot, ITracer* tracer) noexcept {
  HookState& state = State();
  // Held across both the check and the swap. If two installers could pass the check together, the
  // second would save the hook itself as the previous entry, and the hook would then call itself
  // without end.
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.saved.load() != nullptr) {
    ZYN_TRACE(tracer, 600) << "rmt\tNtAlpcConnectPortEx hook already installed";
    return sOk;
  }
  ZYN_TRACE(tracer, 600) << "rmt\tFound NtAlpcConnectPortEx import at " << static_cast<const void*>(slot);
  const NtAlpcConnectPortExFn previous =
      std::atomic_ref<NtAlpcConnectPortExFn>(*slot).exchange(&HookedNtAlpcConnectPortEx);
  state.saved.store(previous);
  // Recorded together with `saved`, as Restore needs both to undo the swap. The slot's memory must
  // therefore stay valid until the hook is removed.
  state.rawSlot = slot;
  ZYN_TRACE(tracer, 600) << "rmt\tNtAlpcConnectPortEx patched, original " << reinterpret_cast<const void*>(previous);
  return sOk;
}

}  // namespace test_hooks
}  // namespace zyn::transport::alpc
