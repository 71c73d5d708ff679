// Feeds arbitrary UTF-16 text as an entry id of the new-mail event: the
// bytes and the normalised form the queue compares must follow the text's
// length, and normalising twice changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/mail_processing/message_processor/message_processor.h"
#include "testing/fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using plugins::mail_processing::MessageProcessor;
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  const std::vector<uint8_t> bytes = MessageProcessor::HexToBytes(text);
  zyn::fuzzing::Check(bytes.size() == text.size() / 2, "one byte per two characters");
  const std::u16string normal = MessageProcessor::NormalizeEntryId(text);
  zyn::fuzzing::Check(normal.size() == 2 * bytes.size(), "two digits per byte");
  zyn::fuzzing::Check(MessageProcessor::NormalizeEntryId(normal) == normal, "normalising again changes nothing");
  zyn::fuzzing::Check(MessageProcessor::HexToBytes(normal) == bytes, "the normal form gives the same bytes");
  return 0;
}
