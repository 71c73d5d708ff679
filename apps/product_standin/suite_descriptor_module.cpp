// apps/product_standin/suite_descriptor_module.cpp
//
// The stand-in product's descriptor module, installed beside the add-in as
// "x64/suite_descriptor.dll". It exports "zynGetObjectFactory" (class
// 0xE52E8685 only) and describes the product: its registry root, the
// address record of its root object (the product's identifier), its trace settings (trace files on at
// level 700 in the folder its "environment" key names as "TraceRoot", the
// mapped-file and memory outputs off) and its dump naming. Its objects are
// free-threaded and hold no state beyond their reference counts.
#include <cstdint>
#include <string>

#include "apps/product_standin/product_install.h"
#include "platform/win/registry/registry.h"
#include "plugins/descriptor/descriptor_interfaces.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace {

using zyn::result_t;

// Text answers all pass through SetText, which rejects a null target and copies the characters
// into the caller's string. Control enters at zynGetObjectFactory, which hands out a Factory; its
// CreateInstance builds a Descriptor, and that in turn creates a TraceSource or DumpSource
// whenever settings are asked for. Most answers are constants, while the trace folder is read from
// the registry again on each request, so a changed value shows up without a reload.
result_t SetText(zyn::wstring_t* out, std::u16string_view text) {
  if (out == nullptr) return zyn::eInvalidArgument;
  out->assign(text.data(), text.size());
  return zyn::sOk;
}

// "TraceRoot" of the product's environment key, empty when it cannot be read.
std::u16string ReadTraceRoot() {
  win::HKEY key = nullptr;
  // KEY_WOW64_32KEY selects the 32-bit registry view, which a 64-bit process would not see by
  // default.
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, product_standin::kEnvironmentKey, 0,
                         win::KEY_READ | win::KEY_WOW64_32KEY, &key) != win::ERROR_SUCCESS) {
    return {};
  }
  // Room for 1024 UTF-16 units, or 2048 bytes. A longer value makes the query fail, so it reads as
  // empty rather than cut short.
  std::u16string text(1024, u'\0');
  // Counts bytes, not characters: the buffer's capacity going in, the stored size coming out.
  uint32_t bytes = static_cast<uint32_t>(text.size() * sizeof(char16_t));
  uint32_t type = 0;
  const uint32_t read = win::RegQueryValueExW(key, u"TraceRoot", nullptr, &type,
                                              reinterpret_cast<uint8_t*>(text.data()), &bytes);
  (void)win::RegCloseKey(key);
  // Only plain REG_SZ is accepted; a REG_EXPAND_SZ value gives an empty result, as nothing here
  // expands variables.
  if (read != win::ERROR_SUCCESS || type != win::REG_SZ) return {};
  text.resize(bytes / sizeof(char16_t));
  // The stored size normally includes the terminator, though the registry does not guarantee one.
  // For "C:\T" 10 bytes give 5 units, and the cut at the null leaves 4; without a terminator the
  // text stays whole.
  if (const size_t nul = text.find(u'\0'); nul != std::u16string::npos) text.resize(nul);
  return text;
}

class TraceSource : public zyn::ObjectImpl<plugins::ITraceSettingsSource, plugins::ITraceFileSettingsSource> {
 public:
  // The comma expression stores the value, then yields sOk. The numeric getters write straight
  // through the pointer, so callers must pass a valid one.
  result_t IsEncryptionEnabled(uint8_t* v) noexcept override { return *v = 0, zyn::sOk; }
  result_t IsTraceEnabled(uint8_t* v) noexcept override { return *v = 0, zyn::sOk; }
  result_t GetTraceLevel(uint32_t* v) noexcept override { return *v = zyn::ITracer::tlINF, zyn::sOk; }
  result_t GetSecondarySwitch(uint8_t* v) noexcept override { return *v = 0, zyn::sOk; }
  result_t GetSecondaryLevel(uint32_t* v) noexcept override { return *v = 0, zyn::sOk; }
  result_t GetChannelName(const char16_t* key, zyn::wstring_t* name) noexcept override {
    // Must come before SetText: building a string view from a null key would read through it.
    if (key == nullptr) return zyn::eInvalidArgument;
    return SetText(name, key);
  }
  result_t GetDumpFilePrefix(zyn::wstring_t* prefix) noexcept override { return SetText(prefix, u"TD"); }
  result_t IsFileTraceEnabled(uint8_t* v) noexcept override { return *v = 1, zyn::sOk; }
  result_t GetTraceFolder(zyn::wstring_t* folder) noexcept override {
    // The registry read allocates strings and may throw; an exception leaving a noexcept method
    // would end the process, so it becomes a result code here.
    try {
      const std::u16string root = ReadTraceRoot();
      // A missing key, a wrong type, an overlong value and an empty one all end here, with the
      // caller's string untouched.
      if (root.empty()) return zyn::eNotFound;
      return SetText(folder, root);
    } catch (...) {
      return zyn::eOutOfMemory;
    }
  }
};

class DumpSource : public zyn::ObjectImpl<plugins::IDumpSettingsSource> {
 public:
  result_t GetFirstText(zyn::wstring_t* text) noexcept override { return SetText(text, u""); }
  result_t GetDumpFileName(zyn::wstring_t* name) noexcept override { return SetText(name, u"mail"); }
  result_t GetThirdText(zyn::wstring_t* text) noexcept override { return SetText(text, u""); }
  result_t GetFlag(uint8_t* flag) noexcept override { return *flag = 0, zyn::sOk; }
};

class Descriptor : public zyn::ObjectImpl<plugins::ISuiteDescriptor> {
 public:
  result_t GetRegistryRoot(zyn::wstring_t* root) noexcept override {
    return SetText(root, product_standin::kRegistryRoot);
  }
  result_t GetProductAddress(plugins::ProductAddress* address) noexcept override {
    if (address == nullptr) return zyn::eInvalidArgument;
    // The target's size sets the count, so kProductAddress must hold at least that many bytes.
    for (size_t i = 0; i < sizeof address->bytes; ++i) address->bytes[i] = product_standin::kProductAddress[i];
    return zyn::sOk;
  }
  result_t GetTraceSettings(plugins::ITraceSettingsSource** out) noexcept override {
    // The cast to void** drops type checking, so the uuid passed must be that of the interface
    // `out` points to.
    return zyn::CreateInstanceWithAllocator<TraceSource>(nullptr, nullptr, plugins::ITraceSettingsSource::uuid,
                                                         reinterpret_cast<void**>(out));
  }
  result_t GetDumpSettings(plugins::IDumpSettingsSource** out) noexcept override {
    return zyn::CreateInstanceWithAllocator<DumpSource>(nullptr, nullptr, plugins::IDumpSettingsSource::uuid,
                                                        reinterpret_cast<void**>(out));
  }
};

class Factory : public zyn::ObjectImpl<zyn::IObjectFactory> {
 public:
  result_t CreateInstance(zyn::IServiceLocator*, zyn::iid_t iid, void** out) noexcept override {
    // The caller's iid is passed on unchanged, and the service locator is not used.
    return zyn::CreateInstanceWithAllocator<Descriptor>(nullptr, nullptr, iid, out);
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) zyn::result_t zynGetObjectFactory(zyn::IServiceLocator*,
                                                                                    zyn::clsid_t clsid,
                                                                                    zyn::IObjectFactory** out) {
  // Checked before the write that clears `out`, so a refused class id still leaves the caller with
  // a null pointer.
  if (out == nullptr) return zyn::eInvalidArgument;
  *out = nullptr;
  if (clsid != plugins::kSuiteDescriptorClassId) return zyn::eNotImplemented;
  return zyn::CreateInstanceWithAllocator<Factory>(nullptr, nullptr, zyn::IObjectFactory::uuid,
                                                   reinterpret_cast<void**>(out));
}
