/*
 * Widens RPC server security descriptors with the AppContainer grants, and hooks one
 * NtAlpcConnectPortEx import slot at a time so that connects get the same treatment. The merging
 * is delegated to the ALPC transport; what lives here is the error tracing and a process-wide
 * state of saved entry, slot and tracer. PatchImportSlot swaps the hook in and fills that state,
 * the hook reads it on each connect, and Restore undoes the swap and empties it. A non-null saved
 * entry marks the hook as installed: both installers test it first, and the hook refuses to run
 * without it.
 */
#include "zyn/legacy/appcontainer/legacy_appcontainer.h"

#include <atomic>
#include <mutex>

#include "platform/win/core/error.h"
#include "platform/win/memory/memory.h"
#include "platform/win/module/module.h"
#include "zyn/base/object.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/appcontainer/internal/os_version.h"

namespace zyn::legacy {
namespace {

using transport::alpc::TraceRpcHookError;
using transport::alpc::TraceRpcHookSystemError;
using transport::alpc::WidenStep;

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr uint32_t kDbg = ITracer::tlDBG;
constexpr win::NTSTATUS kStatusUnsuccessful = static_cast<win::NTSTATUS>(0xC0000001u);

// Declared ahead of its definition because HookState::Restore, defined inside the class, calls it.
result_t WriteSlot(NtAlpcConnectPortExFn* slot, const NtAlpcConnectPortExFn* expected, NtAlpcConnectPortExFn value,
                   NtAlpcConnectPortExFn* previous, ITracer* tracer) noexcept;

// This copy's own state, apart from the ALPC transport's.
struct HookState {
  std::mutex lock;  // installation, removal and the tracer
  // Atomic because the hook reads it without the lock; null means not installed.
  std::atomic<NtAlpcConnectPortExFn> saved{nullptr};
  // A borrowed address, used under the lock; its memory must stay mapped until Restore has run.
  NtAlpcConnectPortExFn* slot = nullptr;
  objptr_t<ITracer> tracer;

  // Runs when the static state is destroyed, to take a slot still patched at that point back off
  // this hook; after an earlier Restore it finds nothing to do.
  ~HookState() { Restore(); }

  void Restore() noexcept {
    // Declared outside the locked block so that the tracer reference is dropped after the lock is
    // free; a tracer destroyed by it would otherwise be torn down under the lock.
    objptr_t<ITracer> released;
    {
      std::lock_guard<std::mutex> guard(lock);
      // Taking the entry and clearing it in one step makes a second Restore a no-op.
      const NtAlpcConnectPortExFn previous = saved.exchange(nullptr);
      if (slot != nullptr && previous != nullptr) {
        // Only a slot that still leads here gets the previous entry back.
        const NtAlpcConnectPortExFn expected = &NtAlpcConnectPortExHook;
        NtAlpcConnectPortExFn seen = nullptr;
        (void)WriteSlot(slot, &expected, previous, &seen, nullptr);
      }
      // Cleared even when the slot was left to another hook, so a later Restore does not touch
      // that address.
      slot = nullptr;
      released = std::move(tracer);
    }
  }
};

// A function-local static: built on first use, with thread-safe initialization guaranteed by the
// language, and shared by the hook, the installers and removal.
HookState& State() {
  static HookState state;
  return state;
}

// Returns an owning copy made under the lock, so a concurrent Restore cannot free the tracer while
// the hook is still writing to it.
objptr_t<ITracer> HookTracer() noexcept {
  HookState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.tracer;
}

// Compares the whole protection value, so copy-on-write pages and pages with extra flag bits count
// as not writable, and WriteSlot switches them to PAGE_READWRITE for the write.
bool IsWritable(uint32_t protect) noexcept {
  return protect == win::PAGE_READWRITE || protect == win::PAGE_EXECUTE_READWRITE;
}

// Exchanges the slot's value for `value` when it holds `*expected` (any value
// when `expected` is null), making its region writable for the write and
// restoring its protection. The previous value goes to *previous. 0;
// eUnspecified when a protection step fails before the write, eNotMatched
// when the slot holds something else.
result_t WriteSlot(NtAlpcConnectPortExFn* slot, const NtAlpcConnectPortExFn* expected, NtAlpcConnectPortExFn value,
                   NtAlpcConnectPortExFn* previous, ITracer* tracer) noexcept {
  win::MEMORY_BASIC_INFORMATION mbi{};
  if (win::VirtualQuery(slot, &mbi, sizeof mbi) == 0) {
    TraceRpcHookSystemError(tracer, "cannot get protection status for the found address", win::GetLastError());
    return eUnspecified;
  }
  uint32_t oldProtect = mbi.Protect;
  // A region that is already writable keeps its protection throughout; a PAGE_READONLY one goes to
  // PAGE_READWRITE for the exchange and back afterwards.
  const bool changed = !IsWritable(mbi.Protect);
  if (changed && !win::VirtualProtect(slot, sizeof *slot, win::PAGE_READWRITE, &oldProtect)) {
    TraceRpcHookSystemError(tracer, "cannot enable write for the found address", win::GetLastError());
    return eUnspecified;
  }
  result_t r = sOk;
  // Other threads may be calling through the slot, so the pointer is replaced in one atomic
  // operation rather than by a plain store.
  std::atomic_ref<NtAlpcConnectPortExFn> word(*slot);
  if (expected == nullptr) {
    *previous = word.exchange(value);
  } else {
    // On a mismatch compare_exchange_strong overwrites `seen` with the slot's real value; on a
    // match `seen` still equals *expected. Either way *previous gets what the slot held before.
    NtAlpcConnectPortExFn seen = *expected;
    if (!word.compare_exchange_strong(seen, value)) r = eNotMatched;
    *previous = seen;
  }
  // VirtualProtect needs a place to store the old protection, even though the value is not used
  // here.
  uint32_t ignored = 0;
  if (changed && !win::VirtualProtect(slot, sizeof *slot, oldProtect, &ignored)) {
    // The write is done; only the old protection could not be put back.
    TraceRpcHookSystemError(tracer, "cannot restore protection for the found address", win::GetLastError());
  }
  // A failed restore of the protection does not change r: after a successful exchange the caller
  // still has to record *previous, or the old entry would be lost.
  return r;
}

}  // namespace

result_t BuildAppContainerDacl(const win::Acl* existing, ITracer* tracer, win::Acl* out) noexcept {
  return transport::alpc::CreateAppContainerDacl(existing, tracer, out);
}

RpcSecurityDescriptor BuildRpcSecurityDescriptor(ITracer* tracer) noexcept { return RpcSecurityDescriptor(tracer); }

result_t AdjustServerSecurityDescriptor(const void* descriptor, ITracer* tracer, std::vector<uint8_t>* out) noexcept {
  WidenStep failed = WidenStep::kAbsolute;
  const result_t r = transport::alpc::WidenSecurityDescriptor(descriptor, out, &failed);
  if (ZYN_SUCCEEDED(r)) return r;
  // Read before any tracing, which could itself change the thread's last error.
  const uint32_t error = win::GetLastError();
  switch (failed) {
    case WidenStep::kAbsolute:
      return TraceRpcHookSystemError(tracer, "cannot convert security descriptor to absolute form", error);
    case WidenStep::kDacl:
      return TraceRpcHookError(tracer, "cannot create adjusted ACL", eUnexpected);
    case WidenStep::kSetDacl:
      return TraceRpcHookSystemError(tracer, "cannot set adjusted ACL to security descriptor", error);
    case WidenStep::kSelfRelative:
      return TraceRpcHookSystemError(tracer, "cannot convert security descriptor to self-relative form", error);
  }
  // Reached only if `failed` holds a value outside the four steps; the callee's code is then
  // returned untraced.
  return r;
}

// Stands in for the import on the connecting thread. It decides by port name and ends in a call to
// the saved entry, with ten of the eleven arguments passed on as they came.
win::NTSTATUS NtAlpcConnectPortExHook(win::HANDLE* port, const win::OBJECT_ATTRIBUTES* connectionAttributes,
                                      const win::OBJECT_ATTRIBUTES* clientAttributes,
                                      const win::ALPC_PORT_ATTRIBUTES* portAttributes, uint32_t flags,
                                      const void* serverSecurityRequirements, win::PORT_MESSAGE* message,
                                      size_t* bufferLength, win::ALPC_MESSAGE_ATTRIBUTES* outAttributes,
                                      win::ALPC_MESSAGE_ATTRIBUTES* inAttributes, const int64_t* timeout) noexcept {
  // Loaded once, so the null check and the final call see the same entry even if a Restore clears
  // the state in between.
  const NtAlpcConnectPortExFn saved = State().saved.load();
  if (saved == nullptr) return kStatusUnsuccessful;
  const objptr_t<ITracer> tracer = HookTracer();
  const win::UNICODE_STRING* name = connectionAttributes != nullptr ? connectionAttributes->ObjectName : nullptr;
  // Length counts bytes and the buffer need not be zero-terminated: a Length of 36 gives a view of
  // 18 characters.
  const std::u16string_view counted = name != nullptr && name->Buffer != nullptr
                                          ? std::u16string_view(name->Buffer, name->Length / sizeof(char16_t))
                                          : std::u16string_view();
  ZYN_TRACE(tracer.get(), kDbg) << "rmt\tNtAlpcConnectPortEx called: port " << static_cast<const void*>(port)
                                << ", name " << counted << ", attributes " << static_cast<const void*>(portAttributes)
                                << ", flags " << flags << ", sd " << serverSecurityRequirements;
  if (!transport::alpc::NeedsAppContainerAccess(name)) {
    return saved(port, connectionAttributes, clientAttributes, portAttributes, flags, serverSecurityRequirements,
                 message, bufferLength, outAttributes, inAttributes, timeout);
  }
  // Owns the bytes that `requirements` may point at, so it has to live until the saved entry
  // returns.
  std::vector<uint8_t> widened;
  const void* requirements = serverSecurityRequirements;
  if (ZYN_SUCCEEDED(AdjustServerSecurityDescriptor(serverSecurityRequirements, tracer.get(), &widened))) {
    requirements = widened.data();
  } else {
    ZYN_TRACE(tracer.get(), kErr)
        << "rmt\tCannot adjust security descriptor for use with AppContainer - use another way";
  }
  return saved(port, connectionAttributes, clientAttributes, portAttributes, flags, requirements, message, bufferLength,
               outAttributes, inAttributes, timeout);
}

result_t InstallAlpcHooks(ITracer* tracer) noexcept {
  HookState& state = State();
  {
    // Locked for the check alone; the steps below do not touch the shared state.
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.saved.load() != nullptr) {
      ZYN_TRACE(tracer, kImp) << "rmt\tNtAlpcConnectPortEx hook already installed";
      return sOk;
    }
  }
  uint32_t major = 0;
  uint32_t minor = 0;
  if (ZYN_FAILED(detail::OsMajorMinor(&major, &minor))) {
    ZYN_TRACE(tracer, kErr) << "rmt\tRPC hook error: cannot get OS version - unexpected, assume Win7";
    return sFalse;
  }
  // Versions below 6.2 need no hook: 6.1 returns sFalse here, while 6.2 and 10.0 go on.
  if (major < 6 || (major == 6 && minor < 2)) return sFalse;
  if (win::GetModuleHandleW(u"rpcrt4.dll") == nullptr) {
    ZYN_TRACE(tracer, kErr) << "rmt\tRPC hook error: cannot get rpcrt4.dll, syserror " << win::GetLastError();
    return eUnspecified;
  }
  // The built-in runtime module has no image headers and imports nothing
  // from "ntdll": there is no slot to patch.
  ZYN_TRACE(tracer, kErr) << "rmt\tRPC hook error: cannot find NtAlpcConnectPortEx import entry";
  return eUnspecified;
}

void RemoveAlpcHooks() noexcept { State().Restore(); }

namespace test_hooks {

// The lock is held from the check to the last store, so two installers cannot both patch. One slot
// is tracked at a time: while an entry is saved, a call with a different slot returns sOk and
// leaves that slot as it was.
result_t PatchImportSlot(NtAlpcConnectPortExFn* slot, ITracer* tracer) noexcept {
  HookState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.saved.load() != nullptr) {
    ZYN_TRACE(tracer, kImp) << "rmt\tNtAlpcConnectPortEx hook already installed";
    return sOk;
  }
  NtAlpcConnectPortExFn previous = nullptr;
  // A null `expected` replaces whatever the slot holds, including another hook, which then becomes
  // the saved entry and is next in the chain.
  if (slot == nullptr || ZYN_FAILED(WriteSlot(slot, nullptr, &NtAlpcConnectPortExHook, &previous, tracer))) {
    ZYN_TRACE(tracer, kErr) << "rmt\tRPC hook error: Cannot install NtAlpcConnectPortEx hook";
    return eUnspecified;
  }
  // The hook forwards to this entry, and its being non-null is what makes a later install return
  // early.
  state.saved.store(previous);
  state.slot = slot;
  state.tracer = objptr_t<ITracer>(tracer);
  ZYN_TRACE(tracer, kImp) << "rmt\tALPC hooks are installed";
  return sOk;
}

}  // namespace test_hooks
}  // namespace zyn::legacy
