#include "zyn/datetime/system.h"

#include <cstring>
#include <new>
#include <string_view>

#include "platform/win/core/error.h"
#include "platform/win/registry/registry.h"
#include "platform/win/system/environment.h"

namespace zyn::datetime {
namespace {

struct OsVersionState {
  result_t result = eUnspecified;
  win::RTL_OSVERSIONINFOEXW record{};
};

// The one query of the process. A function-local static, so that threads
// making their first call at the same time wait for one query instead of
// racing to store it.
const OsVersionState& OsVersion() noexcept {
  static const OsVersionState state = []() noexcept {
    OsVersionState s;
    // The stand-in links the version call directly; the original's look-up of
    // it in the system's native library cannot fail here.
    s.record.dwOSVersionInfoSize = win::kOsVersionInfoExSize;
    s.result = win::RtlGetVersion(&s.record) == win::STATUS_SUCCESS ? sOk : eUnspecified;
    return s;
  }();
  return state;
}

constexpr char16_t kCurrentVersionKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char16_t kUpdateBuildRevisionValue[] = u"UBR";

}  // namespace

result_t GetOsVersion(const win::RTL_OSVERSIONINFOEXW** version) noexcept {
  if (version == nullptr) return eInvalidArgument;
  const OsVersionState& state = OsVersion();
  if (state.result == sOk) *version = &state.record;
  return state.result;
}

uint32_t GetUpdateBuildRevision() noexcept {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, win::KEY_READ | win::KEY_WOW64_64KEY, &key) !=
      win::ERROR_SUCCESS) {
    return 0;
  }
  uint8_t data[4] = {};
  uint32_t size = sizeof(data);
  uint32_t type = 0;
  const uint32_t error = win::RegQueryValueExW(key, kUpdateBuildRevisionValue, nullptr, &type, data, &size);
  win::RegCloseKey(key);
  if (error != win::ERROR_SUCCESS || type != win::REG_DWORD || size != sizeof(data)) return 0;
  // Registry DWORDs are stored little-endian.
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

}  // namespace zyn::datetime

namespace zyn {
namespace {

// The mapped last error of a failed Windows call; never a success code.
result_t LastErrorFailure() noexcept {
  const result_t code = Win32ErrorToResult(win::GetLastError());
  return ZYN_FAILED(code) ? code : ePlatformError;
}

}  // namespace

result_t ExpandEnvironmentStrings(range_t<const char16_t> text, wstring_t& out) noexcept {
  uint32_t needed = 0;
  try {
    // The call wants a NUL-terminated source; the framework string always is.
    const wstring_t source(text);
    needed = win::ExpandEnvironmentStringsW(source.c_str(), nullptr, 0);
    if (needed == 0) return LastErrorFailure();
    out.resize(needed);
    const uint32_t written = win::ExpandEnvironmentStringsW(source.c_str(), out.data(), needed);
    if (written == 0) return LastErrorFailure();
    if (written > needed) return eUnexpected;
    out.resize(written - 1);  // without the terminating NUL
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

result_t ExpandEnvironmentReferences(cstr8_t text, wstring_t& out) noexcept {
  try {
    wstring_t wide;
    const size_t length = text == nullptr ? 0 : std::strlen(reinterpret_cast<const char*>(text));
    if (const result_t r = zyn::text::NarrowToUtf16(make_range(text, length), wide); ZYN_FAILED(r)) return r;

    bool complete = true;
    wstring_t expanded;
    size_t pos = 0;
    for (;;) {
      const std::u16string_view view = wide.view();
      const size_t open = view.find(u'%', pos);
      if (open == std::u16string_view::npos) break;
      const size_t close = view.find(u'%', open + 1);
      if (close == std::u16string_view::npos) {
        complete = false;
        break;
      }
      const size_t count = close - open + 1;
      const range_t<const char16_t> reference = make_range(wide.data() + open, count);
      if (const result_t r = ExpandEnvironmentStrings(reference, expanded); ZYN_FAILED(r)) return r;
      if (expanded.view() == view.substr(open, count)) {
        // Not defined: keep the reference and go on after its closing '%'.
        complete = false;
        pos = close + 1;
        continue;
      }
      wide.replace(open, count, expanded.data(), expanded.size());
      pos = open + expanded.size();  // the inserted value is not scanned again
    }
    out.assign(wide.data(), wide.size());
    return complete ? sOk : sFalse;
  } catch (...) {
    return eOutOfMemory;
  }
}

}  // namespace zyn
