// platform/win/registry/testing/registry_testing.h
//
// Test controls of the registry stand-in (`win::registry_testing`): seed keys
// and values directly, peek at them without counting as calls, reset or find
// the hive file, switch RegDeleteKeyExW off, write-protect a root, make the
// n-th call of a Reg* function fail, and count the calls a component makes.
//
//   win::registry_testing::ResetControls();
//   ASSERT_EQ(win::registry_testing::SeedDword(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", u"N", 1), 0u);
//   win::registry_testing::FailCall(win::registry_testing::RegistryCall::kDeleteKey, 2, win::ERROR_ACCESS_DENIED);
//
// The controls (faults, counts, switches) belong to the calling process and
// are not kept in the file; seeded keys and values are, like any other write.
// Seeding and peeking bypass faults, counts and write protection. All of it is
// thread-safe. Tests call ResetControls() first: controls outlive a test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/registry/registry.h"

namespace win::registry_testing {

// The Reg* functions as fault injection and call counting see them.
enum class RegistryCall : uint32_t {
  kOpenKey = 0,   // RegOpenKeyExW, RegOpenKeyW
  kCreateKey,     // RegCreateKeyExW
  kCloseKey,      // RegCloseKey
  kQueryValue,    // RegQueryValueExW
  kSetValue,      // RegSetValueExW
  kDeleteValue,   // RegDeleteValueW
  kEnumKey,       // RegEnumKeyExW
  kEnumValue,     // RegEnumValueW
  kDeleteKey,     // RegDeleteKeyW, RegDeleteKeyExW
  kQueryInfoKey,  // RegQueryInfoKeyW
  kCount,
};

// HivePath()
//
// The registry file of the current runtime root: RuntimeRoot() +
// "/registry.hive" (its lock file is that name + ".lock").
std::string HivePath();

// ResetHive()
//
// Empties the registry of the current runtime root by removing its file (a
// damaged one too), under the file lock. ERROR_SUCCESS, or
// ERROR_REGISTRY_IO_FAILED when the file cannot be removed.
[[nodiscard]] uint32_t ResetHive();

// ResetControls()
//
// Clears every fault and call count, lifts write protection and makes
// RegDeleteKeyExW available again.
void ResetControls();

// SeedKey()
//
// Creates the key `path` below `root` (a predefined root) and the keys on the
// way, in the view named by `view` (0, KEY_WOW64_32KEY or KEY_WOW64_64KEY).
// Results as RegCreateKeyExW.
[[nodiscard]] uint32_t SeedKey(HKEY root, std::u16string_view path, uint32_t view = 0);

// SeedValue()
//
// Creates the key as SeedKey and stores `data` exactly as value `name` of
// type `type`. Results as RegSetValueExW.
[[nodiscard]] uint32_t SeedValue(HKEY root, std::u16string_view path, std::u16string_view name, uint32_t type,
                                 std::span<const uint8_t> data, uint32_t view = 0);

// SeedString()
//
// SeedValue with `text` as UTF-16 LE followed by one NUL (2 * size + 2 bytes).
[[nodiscard]] uint32_t SeedString(HKEY root, std::u16string_view path, std::u16string_view name,
                                  std::u16string_view text, uint32_t type = REG_SZ, uint32_t view = 0);

// SeedDword()
//
// SeedValue with `number` as 4 little-endian bytes of type REG_DWORD.
[[nodiscard]] uint32_t SeedDword(HKEY root, std::u16string_view path, std::u16string_view name, uint32_t number,
                                 uint32_t view = 0);

// A value as stored.
struct StoredValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// PeekKey() / PeekValue()
//
// Whether the key exists, and the value as stored (nullopt when the key or the
// value is missing or the file cannot be read), without counting as a call.
bool PeekKey(HKEY root, std::u16string_view path, uint32_t view = 0);
std::optional<StoredValue> PeekValue(HKEY root, std::u16string_view path, std::u16string_view name, uint32_t view = 0);

// SetDeleteKeyExAvailable()
//
// false: FindRegDeleteKeyExW answers null, as on a system without the call.
void SetDeleteKeyExAvailable(bool available);

// SetWriteProtected()
//
// true: every write below the predefined root `root` (creating, setting,
// deleting; opening with write rights) gives ERROR_ACCESS_DENIED, as for a
// caller who is not an administrator on HKEY_LOCAL_MACHINE. Handles opened
// before keep their rights.
void SetWriteProtected(HKEY root, bool writeProtected);

// FailCall()
//
// The `nth` next call of `call` (1: the very next) returns `error` without
// doing anything (a handle output becomes null); later calls work again. One
// pending fault per function: a new one replaces it, and `nth` 0 or `error`
// ERROR_SUCCESS removes it. The failing call is counted.
void FailCall(RegistryCall call, uint32_t nth, uint32_t error);

// CallCount()
//
// How many times `call` was made since the last ResetControls().
uint32_t CallCount(RegistryCall call);

}  // namespace win::registry_testing
