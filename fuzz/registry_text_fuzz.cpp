// Fuzzes the MAPI loader's reading of registry texts: the first byte picks
// the value type, the rest is the value as stored. Either the value is
// refused with the loader's exception, or its text turns back into exactly
// the stored units (an odd last byte as a unit of its own, one trailing NUL
// dropped).
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <typeinfo>
#include <vector>

#include "platform/win/registry/registry.h"
#include "plugins/mail_processing/mapi_loader/mapi_edk.h"
#include "zyn/base/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool locale = std::setlocale(LC_ALL, "C.UTF-8") != nullptr;
  if (!locale || size == 0) return 0;
  const uint32_t type = data[0] % 4;  // REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY
  const uint8_t* value = data + 1;
  const size_t bytes = size - 1;
  zyn::string_t text;
  try {
    text = plugins::mail_processing::RegistryText(type, value, bytes);
  } catch (const zyn::CheckFailedException&) {
    if (bytes != 0 && (type == win::REG_SZ || type == win::REG_EXPAND_SZ)) std::abort();
    return 0;
  } catch (const std::bad_cast&) {
    return 0;  // a lone surrogate has no narrow form
  }
  if (type != win::REG_SZ && type != win::REG_EXPAND_SZ) std::abort();
  std::vector<char16_t> units((bytes + 1) / 2, u'\0');
  for (size_t i = 0; i < bytes; ++i) units[i / 2] = static_cast<char16_t>(units[i / 2] | (value[i] << (8 * (i % 2))));
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  zyn::wstring_t back;
  if (ZYN_FAILED(zyn::text::NarrowToUtf16(zyn::make_range(text.c_str(), text.size()), back))) std::abort();
  if (back.size() != units.size()) std::abort();
  for (size_t i = 0; i < units.size(); ++i) {
    if (back[i] != units[i]) std::abort();
  }
  return 0;
}
