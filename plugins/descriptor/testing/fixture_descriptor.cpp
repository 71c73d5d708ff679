// plugins/descriptor/testing/fixture_descriptor.cpp
//
// A product descriptor module for tests, loaded as <folder>\x64\suite_descriptor.dll.
// It exports "zynGetObjectFactory" and behaves as the environment says at
// each call:
//   ZYN_TEST_DESCRIPTOR_FAIL   "entry": the entry fails with eNotImplemented;
//                              "create": CreateInstance fails with eAccessDenied;
//                              anything else: no failure.
//   ZYN_TEST_DESCRIPTOR_ROOT   the registry root the descriptor answers
//                              (unset: the call fails).
// Its settings sources answer fixed values: encryption off, tracing on at
// level 800, channel name "<key>.trace", dump prefix "P", trace files on in
// "/var/trace/", dump file name "F"; its address record is bytes 1 to 16.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "plugins/descriptor/descriptor_interfaces.h"
#include "zyn/base/object.h"

namespace {

using zyn::result_t;

std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

result_t SetText(zyn::wstring_t* out, std::u16string_view text) {
  if (out == nullptr) return zyn::eInvalidArgument;
  out->assign(text.data(), text.size());
  return zyn::sOk;
}

class TraceSource : public zyn::ObjectImpl<plugins::ITraceSettingsSource, plugins::ITraceFileSettingsSource> {
 public:
  result_t IsEncryptionEnabled(uint8_t* v) noexcept override { return *v = 0, zyn::sOk; }
  result_t IsTraceEnabled(uint8_t* v) noexcept override { return *v = 1, zyn::sOk; }
  result_t GetTraceLevel(uint32_t* v) noexcept override { return *v = 800, zyn::sOk; }
  result_t GetSecondarySwitch(uint8_t* v) noexcept override { return *v = 1, zyn::sOk; }
  result_t GetSecondaryLevel(uint32_t* v) noexcept override { return *v = 900, zyn::sOk; }
  result_t GetChannelName(const char16_t* key, zyn::wstring_t* out) noexcept override {
    std::u16string name(key);
    name += u".trace";
    return SetText(out, name);
  }
  result_t GetDumpFilePrefix(zyn::wstring_t* out) noexcept override { return SetText(out, u"P"); }
  result_t IsFileTraceEnabled(uint8_t* v) noexcept override { return *v = 1, zyn::sOk; }
  result_t GetTraceFolder(zyn::wstring_t* out) noexcept override { return SetText(out, u"/var/trace/"); }
};

class DumpSource : public zyn::ObjectImpl<plugins::IDumpSettingsSource> {
 public:
  result_t GetFirstText(zyn::wstring_t* out) noexcept override { return SetText(out, u"first"); }
  result_t GetDumpFileName(zyn::wstring_t* out) noexcept override { return SetText(out, u"F"); }
  result_t GetThirdText(zyn::wstring_t* out) noexcept override { return SetText(out, u"third"); }
  result_t GetFlag(uint8_t* v) noexcept override { return *v = 1, zyn::sOk; }
};

class Descriptor : public zyn::ObjectImpl<plugins::ISuiteDescriptor> {
 public:
  result_t GetRegistryRoot(zyn::wstring_t* root) noexcept override {
    const char* v = std::getenv("ZYN_TEST_DESCRIPTOR_ROOT");
    if (v == nullptr) return zyn::eNotFound;
    std::u16string text;
    for (const char* p = v; *p != '\0'; ++p) text.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return SetText(root, text);
  }
  result_t GetProductAddress(plugins::ProductAddress* address) noexcept override {
    for (int i = 0; i < 16; ++i) address->bytes[i] = static_cast<uint8_t>(i + 1);
    return zyn::sOk;
  }
  result_t GetTraceSettings(plugins::ITraceSettingsSource** out) noexcept override {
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
    if (Env("ZYN_TEST_DESCRIPTOR_FAIL") == "create") {
      *out = nullptr;
      return zyn::eAccessDenied;
    }
    return zyn::CreateInstanceWithAllocator<Descriptor>(nullptr, nullptr, iid, out);
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) zyn::result_t zynGetObjectFactory(zyn::IServiceLocator* locator,
                                                                                    zyn::clsid_t clsid,
                                                                                    zyn::IObjectFactory** out) {
  *out = nullptr;
  if (Env("ZYN_TEST_DESCRIPTOR_FAIL") == "entry" || clsid != plugins::kSuiteDescriptorClassId) {
    return zyn::eNotImplemented;
  }
  // The module must be able to reach the host's allocator and tracer.
  zyn::objptr_t<zyn::IAllocator> allocator;
  if (ZYN_FAILED(zyn::GetInterface(locator, allocator))) return zyn::eNoInterface;
  return zyn::CreateInstanceWithAllocator<Factory>(nullptr, nullptr, zyn::IObjectFactory::uuid,
                                                   reinterpret_cast<void**>(out));
}
