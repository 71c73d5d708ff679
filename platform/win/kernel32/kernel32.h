// platform/win/kernel32/kernel32.h
//
// The built-in module "kernel32": what code looks up in it at run time by
// name (LoadLibraryW(u"kernel32") and GetProcAddress). Only the calls that
// such callers resolve are answered; everything else is linked directly.
//
//   win::EnsureKernel32Module();
//   auto fn = win::GetProcAddress(win::LoadLibraryW(u"kernel32"), "GetAppContainerNamedObjectPath");
// Thread-safe.
#pragma once

namespace win {

// win::EnsureKernel32Module()
//
// Registers "kernel32" with the module stand-in (once; later calls do
// nothing). It resolves "GetAppContainerNamedObjectPath" to
// win::GetAppContainerNamedObjectPath (platform/win/sync); every other name
// gives ERROR_PROC_NOT_FOUND. Linking this target registers it during static
// initialisation too; callers that look the module up call this first so the
// registration cannot be dropped by the linker.
void EnsureKernel32Module() noexcept;

namespace test_hooks {
// Unregisters nothing but makes the module answer no export at all (true) or
// its exports again (false), for callers' "function missing" path.
void SetKernel32ExportsHidden(bool hidden) noexcept;
}  // namespace test_hooks

}  // namespace win
