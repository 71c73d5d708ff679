// plugins/descriptor/descriptor_interfaces.h
//
// What the product descriptor module `suite_descriptor` offers the add-in:
// its factory entry "zynGetObjectFactory", the descriptor object
// `plugins::ISuiteDescriptor` (class 0xE52E8685, interface 0x93E27CAC) and
// the settings sources it hands out (`plugins::ITraceSettingsSource` with its
// second interface `plugins::ITraceFileSettingsSource`, and
// `plugins::IDumpSettingsSource`). The module lies outside this system; the
// add-in only calls these slots and wraps their answers
// (plugins/descriptor/suite_descriptor.h).
//
//   objptr_t<zyn::IObjectFactory> f;  entry(locator, plugins::kSuiteDescriptorClassId, f.Ref());
//   f->CreateInstance(locator, plugins::ISuiteDescriptor::uuid, descriptor.VoidRef());
//
// Every slot returns 0 on success; out texts are replaced. Slots are fixed;
// add new methods only at the end. No method lets an exception escape.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"

namespace plugins {

using zyn::iid_t;
using zyn::result_t;

// The module's factory entry and the class of its descriptor object.
inline constexpr char kDescriptorEntryName[] = "zynGetObjectFactory";
inline constexpr zyn::clsid_t kSuiteDescriptorClassId = 0xE52E8685u;

// plugins::ProductAddress
//
// The 16-byte address record of the product's root object, opaque to the
// add-in: zero-filled, filled by the descriptor, handed to the older
// framework's remote layer untouched.
struct ProductAddress {
  uint8_t bytes[16] = {};
};

// plugins::ITraceFileSettingsSource (0x4DC1873A)
//
// The trace settings source's second interface: the trace-file output.
struct ITraceFileSettingsSource : zyn::IObject {
  static constexpr iid_t uuid = 0x4DC1873Au;
  // Slot 3. Whether trace files are written (a byte, 0 = no).
  [[nodiscard]] virtual result_t IsFileTraceEnabled(uint8_t* enabled) noexcept = 0;
  // Slot 4. The folder of the trace files (with its trailing separator when
  // the product gives one).
  [[nodiscard]] virtual result_t GetTraceFolder(zyn::wstring_t* folder) noexcept = 0;
};

// plugins::ITraceSettingsSource
//
// The product's trace and dump-naming settings, from descriptor slot 7.
struct ITraceSettingsSource : zyn::IObject {
  static constexpr iid_t uuid = 0x2F7D0A61u;
  // Slot 3. Whether dumps are encrypted.
  [[nodiscard]] virtual result_t IsEncryptionEnabled(uint8_t* enabled) noexcept = 0;
  // Slot 4. Whether tracing is switched on.
  [[nodiscard]] virtual result_t IsTraceEnabled(uint8_t* enabled) noexcept = 0;
  // Slot 5. The trace level.
  [[nodiscard]] virtual result_t GetTraceLevel(uint32_t* level) noexcept = 0;
  // Slot 6. A further switch (not read by this system).
  [[nodiscard]] virtual result_t GetSecondarySwitch(uint8_t* value) noexcept = 0;
  // Slot 7. A further level (not read by this system).
  [[nodiscard]] virtual result_t GetSecondaryLevel(uint32_t* level) noexcept = 0;
  // Slot 8. The name template of the channel keyed `key` (zero-terminated).
  [[nodiscard]] virtual result_t GetChannelName(const char16_t* key, zyn::wstring_t* name) noexcept = 0;
  // Slot 9. The first part of dump file names.
  [[nodiscard]] virtual result_t GetDumpFilePrefix(zyn::wstring_t* prefix) noexcept = 0;
};

// plugins::IDumpSettingsSource
//
// The product's dump settings, from descriptor slot 9.
struct IDumpSettingsSource : zyn::IObject {
  static constexpr iid_t uuid = 0x6B1E93C5u;
  // Slot 3. A first text (not read by this system).
  [[nodiscard]] virtual result_t GetFirstText(zyn::wstring_t* text) noexcept = 0;
  // Slot 4. The dump file name.
  [[nodiscard]] virtual result_t GetDumpFileName(zyn::wstring_t* name) noexcept = 0;
  // Slot 5. A third text (not read by this system).
  [[nodiscard]] virtual result_t GetThirdText(zyn::wstring_t* text) noexcept = 0;
  // Slot 6. Not called by this system.
  [[nodiscard]] virtual result_t Reserved6() noexcept { return zyn::eNotImplemented; }
  // Slot 7. A flag (not read by this system).
  [[nodiscard]] virtual result_t GetFlag(uint8_t* flag) noexcept = 0;
};

// plugins::ISuiteDescriptor (0x93E27CAC)
//
// The descriptor object. Slots 4, 6 and 8 are not called by this system.
struct ISuiteDescriptor : zyn::IObject {
  static constexpr iid_t uuid = 0x93E27CACu;
  // Slot 3. The product's registry key path below HKEY_LOCAL_MACHINE.
  [[nodiscard]] virtual result_t GetRegistryRoot(zyn::wstring_t* root) noexcept = 0;
  // Slot 4.
  [[nodiscard]] virtual result_t Reserved4() noexcept { return zyn::eNotImplemented; }
  // Slot 5. Fills the product's address record.
  [[nodiscard]] virtual result_t GetProductAddress(ProductAddress* address) noexcept = 0;
  // Slot 6.
  [[nodiscard]] virtual result_t Reserved6() noexcept { return zyn::eNotImplemented; }
  // Slot 7. The trace settings source (AddRef'd; the caller owns it).
  [[nodiscard]] virtual result_t GetTraceSettings(ITraceSettingsSource** source) noexcept = 0;
  // Slot 8.
  [[nodiscard]] virtual result_t Reserved8() noexcept { return zyn::eNotImplemented; }
  // Slot 9. The dump settings source (AddRef'd; the caller owns it).
  [[nodiscard]] virtual result_t GetDumpSettings(IDumpSettingsSource** source) noexcept = 0;
};

}  // namespace plugins
