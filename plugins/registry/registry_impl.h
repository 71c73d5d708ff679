// plugins/registry/registry_impl.h
//
// The plug-in side's registry wrapper: `plugins::RegistryKeyPath` names a key
// (root, path, registry view) and `plugins::RegistryKey` reads, writes,
// enumerates and deletes keys and typed values through it. Every operation
// opens the key for the one call and closes it again; a missing key or value
// is an answer (false, absent, nothing to do), every other Windows error a
// zyn::CheckFailedException whose description names the key, the access and
// the error.
//
//   plugins::RegistryKey registry;
//   const plugins::RegistryKeyPath env{win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\environment", plugins::kView32};
//   if (auto v = registry.GetDwordValue(env, u"NoDumpOnAssert"); v && *v != 0) ...
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/win/registry/registry.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"

namespace plugins {

// The source every exception of the wrapper names; the lines it carries are
// listed with the operations.
inline constexpr const char kRegistryImplFile[] = "plugins/registry/registry_impl.cpp";

// Registry views of RegistryKeyPath::view. kView32 adds KEY_WOW64_32KEY to
// every access; the others add nothing (the native view of this 64-bit
// module).
inline constexpr uint32_t kViewCurrentProcess = 0;
inline constexpr uint32_t kView32 = 1;
inline constexpr uint32_t kView64 = 2;

// plugins::RegistryKeyPath
//
// A key: the sub-key `path` (backslash-separated, no leading backslash; empty
// means `root` itself) below `root` (a predefined root or an open key, not
// owned), seen in registry view `view`.
struct RegistryKeyPath {
  win::HKEY root = nullptr;
  zyn::wstring_t path;
  uint32_t view = kViewCurrentProcess;

  // RegistryKeyPath::Child()
  //
  // The key `name` below `parent`: the parent's root and view, and the
  // parent's path and `name`, each with leading and trailing backslashes
  // removed, joined by one backslash. An empty name (after trimming) gives
  // the parent's path alone, an empty parent path the name alone. Throws
  // std::bad_alloc.
  static RegistryKeyPath Child(const RegistryKeyPath& parent, std::u16string_view name);
};

// plugins::RegistryKey
//
// Stateless over the registry apart from the one-time look-up of
// RegDeleteKeyExW, so one object may be used from several threads at once.
// Every failure is a zyn::CheckFailedException (file kRegistryImplFile) with
// the line given below; std::bad_alloc when memory runs out. Keys are closed
// on every path, exceptions included. Failing to open a key raises
//   "Cannot open registry key " key " with access mode " access ", result=0x" error
// (line 141), where key is DescribeKey, access AccessText of the access asked
// for (without the view flag) and error the Windows error in lower-case
// hexadecimal. Value names are UTF-16; the empty name is the key's default
// value. The virtual operations keep this slot order.
class RegistryKey {
 public:
  RegistryKey() = default;
  virtual ~RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // RegistryKey::KeyExists()
  //
  // Whether the key opens with KEY_READ; false when it does not exist.
  virtual bool KeyExists(const RegistryKeyPath& key);

  // RegistryKey::CreateKey()
  //
  // Creates the key, with every missing key on the way, or opens an existing
  // one, with KEY_WRITE, and closes it again. Failure (line 163):
  //   "Cannot create registry key " key " with access mode WRITE, result=0x" error
  virtual void CreateKey(const RegistryKeyPath& key);

  // RegistryKey::DeleteKeyIfEmpty()
  //
  // Deletes the key (DeleteKey) when it has neither sub-keys nor values. A
  // missing key is nothing to do. An empty path raises as DeleteKey does,
  // before the registry is touched. Failure to count (line 179):
  //   "Cannot query registry key " key ", result=0x" error
  virtual void DeleteKeyIfEmpty(const RegistryKeyPath& key);

  // RegistryKey::DeleteKeyTree()
  //
  // Deletes the key with everything below it: while the key has a sub-key,
  // DeleteKeyTree (this slot) on the first one, then DeleteKey on the key. A
  // missing key is nothing to do. An empty path raises as DeleteKey does,
  // before the registry is touched, so a root is never emptied. Stops at the
  // first failure; keys deleted before it stay deleted. Failure to enumerate
  // (line 295):
  //   "Cannot enumerate subkeys in registry key " key ", result=0x" error
  virtual void DeleteKeyTree(const RegistryKeyPath& key);

  // RegistryKey::ValueExists()
  //
  // Whether value `name` exists; false when it or the key is missing.
  // Failure (line 321):
  //   "Cannot query registry value \"" name "\" in key " key ", result=0x" error
  virtual bool ValueExists(const RegistryKeyPath& key, std::u16string_view name);

  // RegistryKey::DeleteValue()
  //
  // Removes value `name`; a missing key or value is nothing to do. Failure
  // (line 338):
  //   "Cannot delete registry value \"" name "\" in key " key ", result=0x" error
  virtual void DeleteValue(const RegistryKeyPath& key, std::u16string_view name);

  // RegistryKey::EnumerateSubkeys()
  //
  // Replaces the contents of `names` with the names of the key's sub-keys in
  // the registry's order; empty for a missing key. Failure (line 376):
  //   "Cannot enumerate keys in registry key " key ", result=0x" error
  virtual void EnumerateSubkeys(const RegistryKeyPath& key, zyn::vector_t<zyn::wstring_t>& names);

  // RegistryKey::GetStringValue()
  //
  // The text of a REG_SZ or REG_EXPAND_SZ value without its trailing NULs
  // (any number of them; NULs inside the text stay). Absent when the key or
  // the value is missing, the value has another type, or its byte size is
  // odd. The value is read whatever its size (the buffer grows as needed).
  // Failure (line 232):
  //   "Cannot get registry value \"" name "\" from key " key ", result=0x" error
  virtual std::optional<zyn::wstring_t> GetStringValue(const RegistryKeyPath& key, std::u16string_view name);

  // RegistryKey::GetDwordValue()
  //
  // The number of a REG_DWORD value of exactly 4 bytes (little-endian).
  // Absent when the key or the value is missing, the value has another type,
  // or it is longer or shorter than 4 bytes. Failure (line 202):
  //   "Cannot get registry value \"" name "\" from key " key ", result=0x" error
  virtual std::optional<uint32_t> GetDwordValue(const RegistryKeyPath& key, std::u16string_view name);

  // RegistryKey::SetStringValue()
  //
  // CreateKey, then stores `text` with one terminating NUL as value `name` of
  // type `type` (REG_SZ, REG_EXPAND_SZ or any other number). Failure (line
  // 430):
  //   "Cannot set string registry value \"" name "\" in key " key ", result=0x" error
  // also for a text too long for the registry (error 0x57).
  virtual void SetStringValue(const RegistryKeyPath& key, std::u16string_view name, std::u16string_view text,
                              uint32_t type);

  // RegistryKey::DeleteKey()
  //
  // Deletes the key, which must have no sub-keys, with its values: with
  // RegDeleteKeyExW (looked up once per object) in the key's view, else with
  // RegDeleteKeyW. An empty path raises (line 439, empty description) without
  // touching the registry, so a root is never deleted. Any error, "not
  // found" included, raises (line 459):
  //   "Cannot delete registry key " key ", result=0x" error
  void DeleteKey(const RegistryKeyPath& key);

  // RegistryKey::DescribeKey()
  //
  // "{ " root "\" path ", " view " }": root "HKLM", "HKCU" or the handle's
  // value in lower-case hexadecimal; view "current process bitness",
  // "32bit", "64bit" or "unknown bitness". Example: { HKLM\SOFTWARE\X, 32bit }.
  static zyn::wstring_t DescribeKey(const RegistryKeyPath& key);

  // RegistryKey::AccessText()
  //
  // The access mask as messages name it: "READ" (0x20019), "WRITE"
  // (0x20006), "QUERY_VALUE" (1), any other mask its lower-case hexadecimal
  // digits.
  static zyn::wstring_t AccessText(uint32_t access);

 private:
  // RegDeleteKeyExW, or null where the system lacks it; looked up on the
  // first DeleteKey.
  win::RegDeleteKeyExWFunction FindDeleteKeyEx();

  std::mutex m_mu;
  // Guarded by m_mu.
  win::RegDeleteKeyExWFunction deleteKeyEx_ = nullptr;
  bool lookedUp_ = false;
};

}  // namespace plugins
