// platform/mapi/modules/module_host.h
//
// The host side of the MAPI stand-in's loadable modules: the program that
// links this library offers its MAPI (platform/mapi) to the modules
// "mapistub.dll" (FGetComponentPath) and "mapi32.dll" (the eight entry
// points), puts the modules where a caller looks for them, registers the
// installed MAPI component, and has the test switches of the modules.
//
//   mapi::modules::InstallStubLibrary();                       // <system folder>/mapistub.dll
//   const std::string dll = mapi::modules::InstallMapiLibrary(folder + "/olmapi32.dll");
//   mapi::modules::RegisterComponentPath("{COMPONENT}", "1033", dll);
//
// Thread rule: every function is thread-safe; the switches apply to the next
// look-up or call on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/modules/entries.h"

namespace mapi::modules {

// Where the installed components are kept: one key per component id below
// this one (HKEY_LOCAL_MACHINE), one REG_SZ value per qualifier (the
// default value for a lookup without a qualifier) holding the path.
inline constexpr char16_t kComponentsKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\Components";

// mapi::modules::InstallStubLibrary()
//
// Copies the stub library module into the system folder (win::SystemFolder)
// as `fileName`, replacing a file of that name; gives its path. Throws
// std::filesystem::filesystem_error when it cannot be copied.
std::string InstallStubLibrary(std::string_view fileName = "mapistub.dll");

// mapi::modules::InstallMapiLibrary()
//
// Copies the MAPI library module to `path` (folders made as needed); gives
// the path. Throws as InstallStubLibrary.
std::string InstallMapiLibrary(const std::string& path);

// mapi::modules::RegisterComponentPath()
//
// Records that component `componentId` is installed at `path` for
// `qualifier` (none: the lookup without a qualifier). Gives the registry's
// error (0 on success).
uint32_t RegisterComponentPath(std::u16string_view componentId, std::optional<std::u16string_view> qualifier,
                               std::u16string_view path);

// mapi::modules::GetComponentPath()
//
// FGetComponentPath as the stub module answers it: the registered path of
// `component` for `qualifier` (null: the default value) as UTF-8 in `path`,
// cut to `size` - 1 bytes and NUL-terminated; 1 when found, 0 otherwise
// (also for a null component or buffer, or size 0), the buffer untouched.
// `install` is accepted and ignored (nothing is ever installed on demand).
int32_t GetComponentPath(const char* component, const char* qualifier, char* path, uint32_t size,
                         int32_t install) noexcept;

// Test switches.
//
// HideExportName: the MAPI library exports `name` by ordinal only (not at all
// when it has no ordinal) until ShowAllExportNames.
void HideExportName(std::string_view name);
void ShowAllExportNames();
// The next `count` calls of MAPIInitialize through the module raise an
// access violation (EXCEPTION_ACCESS_VIOLATION, through win::RaiseException)
// inside the call instead of initialising.
void RaiseFaultInInitialize(uint32_t count = 1);
// `hook` runs at the start of each MAPIInitialize through the module, before
// it initialises (an empty function: none); it runs without the switches'
// lock, so it may read the registry or call the other switches.
void OnInitialize(std::function<void()> hook);
// The flags of each MAPIInitialize call made through the module (0 for a
// null argument), oldest first, and forgetting them.
std::vector<ULONG> InitializeFlags();
void ResetModuleRecords();

}  // namespace mapi::modules

// The table the modules look up in the program (exported from it by the
// link options of this library).
extern "C" const mapi::modules::HostEntries* zynMapiHostEntries();
