// Feeds arbitrary bytes as the stand-in product's settings file: a text it
// accepts formats and reads back to the same settings, and a refused one
// names a line inside the text and leaves the output untouched.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/product_standin/product_settings.h"
#include "testing/fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  MailPluginSettings settings = product_standin::DefaultSettings();
  settings.isPluginEnabled = false;
  const std::string before = product_standin::FormatSettings(settings);
  size_t line = 0;
  if (ZYN_FAILED(product_standin::ParseSettings(text, &settings, &line))) {
    zyn::fuzzing::Check(line >= 1 && line <= size + 1, "the bad line lies inside the text");
    zyn::fuzzing::Check(product_standin::FormatSettings(settings) == before, "a refused text changes nothing");
    return 0;
  }
  const std::string formatted = product_standin::FormatSettings(settings);
  MailPluginSettings again{};
  zyn::fuzzing::Check(ZYN_SUCCEEDED(product_standin::ParseSettings(formatted, &again)), "the formatted text reads");
  zyn::fuzzing::Check(product_standin::FormatSettings(again) == formatted, "and gives the same settings");
  return 0;
}
