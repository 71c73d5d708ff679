// plugins/mail_interfaces/mail_interfaces_test.cpp
#include "plugins/mail_interfaces/mail_interfaces.h"

#include <gtest/gtest.h>

namespace {

using namespace plugins::mail;

// Holds the id of each of the nine mail interfaces against a literal written out a second time, so
// that an accidental change of a uuid in the header fails here.
TEST(MailInterfaces, InterfaceIds) {
  struct Row {
    const char* name;
    zyn::iid_t iid;
    zyn::iid_t expected;
  };
  const Row rows[] = {
      {"IMailMessage", IMailMessage::uuid, 0xAA79D81Bu},
      {"IMailPart", IMailPart::uuid, 0x2541E3A7u},
      {"IMailAttachments", IMailAttachments::uuid, 0x68FE2931u},
      {"IMailStream", IMailStream::uuid, 0x652A26D7u},
      {"IProductRoot", IProductRoot::uuid, 0x68E33FCAu},
      {"IMailScanner", IMailScanner::uuid, 0x492B374Du},
      {"IMailPluginSettingsService", IMailPluginSettingsService::uuid, 0xAF86C16Cu},
      {"IMailPluginUiService", IMailPluginUiService::uuid, 0x837C94F2u},
      {"ILocalization", ILocalization::uuid, 0x8C8C26EEu},
  };
  for (const Row& row : rows) {
    // Puts the interface's name into a failure message, where two unequal numbers alone would not
    // show the row.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.iid, row.expected);
  }
}

}  // namespace
