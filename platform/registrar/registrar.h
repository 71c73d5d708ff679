// platform/registrar/registrar.h
//
// The registrar stand-in: `registrar::UpdateRegistryFromScript` runs a
// registration script in the registrar's syntax against the registry
// stand-in, registering or removing; `registrar::RegisterTypeLib` and
// `registrar::UnRegisterTypeLib` write and remove a type library's records
// (COM models no type libraries here, so only their registry side exists).
//
//   registrar::Replacements r{{u"MODULE", path}, {u"APPID", u""}};
//   HRESULT hr = registrar::UpdateRegistryFromScript(kAddinScript, r, true);
//
// The syntax: root keys (HKCR, HKCU, HKLM and their long names), each with a
// body in braces; inside a body, keys with an optional "NoRemove",
// "ForceRemove" or "Delete" in front, an optional default value
// ("= s 'text'" or "= d 'number'") and an optional body of their own;
// named values as "val Name = s 'text'" or "val Name = d number". Names and
// texts are bare words (running to the next blank, so "{GUID}" is a name;
// braces and "=" stand apart) or quoted with ' ('' is a quote inside). %NAME% in a
// name or text is replaced by the named replacement, %% by %.
//
// Registering: a ForceRemove key is deleted with all it holds first, then
// every key is created (or opened) and its values written; a Delete key is
// deleted and nothing below it is run. Removing: a ForceRemove key is deleted
// whole; any other key has its body removed first, then its named values,
// and is deleted when nothing is left below it and it is not NoRemove (so a
// key that other software also uses stays); root keys always stay.
//
// Thread rule: any thread (the registry stand-in serialises its writes); a
// script is parsed whole before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/com.h"
#include "platform/win/registry/registry.h"

namespace registrar {

// Names (without the %) and their texts.
using Replacements = std::vector<std::pair<std::u16string, std::u16string>>;

// registrar::UpdateRegistryFromScript()
//
// Runs `script` (UTF-16) to register (`doRegister`) or remove. Results: S_OK;
// DISP_E_EXCEPTION for a script that does not parse (a bad token, a missing
// brace, an unknown root, value type or replacement, a number out of range),
// with nothing written and the reason in `*error` (may be null);
// HresultFromWin32 of the first registry call that fails (what ran before
// it stays). Removing keys or values that do not exist is no failure.
[[nodiscard]] com::HRESULT UpdateRegistryFromScript(std::u16string_view script, const Replacements& replacements,
                                                    bool doRegister, std::string* error = nullptr);

// An interface of a type library that gets an Interface key (dual and
// OLE-automation interfaces are marshalled by the automation marshaller).
struct TypeLibInterface {
  com::IID iid;
  std::u16string_view name;
};

// What a type library registers: its id, version, locale, name (its help
// string) and its automation interfaces.
struct TypeLibRecord {
  com::GUID libid;
  uint16_t major;
  uint16_t minor;
  com::LCID lcid;
  std::u16string_view name;
  std::vector<TypeLibInterface> interfaces;
};

// The automation marshaller's class id, the ProxyStubClsid32 of every
// interface a type library registers.
inline constexpr com::CLSID CLSID_PSOAInterface = com::ParseGuid("00020424-0000-0000-C000-000000000046");

// registrar::RegisterTypeLib()
//
// Writes, below the classes root (HKCR; per user HKCU\Software\Classes):
//   TypeLib\{libid}\<major>.<minor> = name, with FLAGS = "0", HELPDIR =
//   `helpDir` and <lcid in hex>\win64 = `path`;
//   Interface\{iid} = interface name, with ProxyStubClsid32 and ProxyStubClsid
//   = the automation marshaller and TypeLib = {libid} (value Version =
//   "<major>.<minor>").
// S_OK or HresultFromWin32 of the failing registry call.
[[nodiscard]] com::HRESULT RegisterTypeLib(const TypeLibRecord& lib, std::u16string_view path,
                                           std::u16string_view helpDir, bool perUser);

// registrar::UnRegisterTypeLib()
//
// Removes the version's key, the library's key when no other version is left,
// and each listed interface's key whose TypeLib names this library. Keys that
// are not there are no failure. S_OK or HresultFromWin32.
[[nodiscard]] com::HRESULT UnRegisterTypeLib(const TypeLibRecord& lib, bool perUser);

// registrar::DeleteKeyTree()
//
// Deletes `subKey` below `key` with every key and value below it.
// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when it is not there, or the first
// registry error.
[[nodiscard]] uint32_t DeleteKeyTree(win::HKEY key, const char16_t* subKey) noexcept;

}  // namespace registrar
