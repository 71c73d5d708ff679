// plugins/mail_interfaces/mail_interfaces.h
//
// The nine interfaces through which the add-in and the security product
// talk, as both sides (and the remoting's proxies and stubs) include them:
// `IMailMessage`, `IMailPart`, `IMailAttachments`, `IMailStream` (the
// add-in's, called by the product's scanner while it scans a message) and
// `IProductRoot`, `IMailScanner`, `IMailPluginSettingsService`,
// `IMailPluginUiService`, `ILocalization` (the product's, called by the
// add-in). Also the two records of the localisation interface.
//
//   zyn::objptr_t<IMailScanner> scanner;
//   r = root->GetService(IMailScanner::uuid, 0, scanner.VoidRef());
//   r = scanner->Scan(processId, 1, message);
//
// Slots are fixed: operation number n is slot n + 3 (the number that travels
// on a connection); add new operations only at the end. Every operation
// returns a result_t; out values are meaningful only on success, and an
// interface pointer handed out is already referenced (the caller releases
// it). Implementations may be called from several threads at once.
#pragma once

#include <cstdint>

#include "plugins/mail_records/mail_records.h"
#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/base/vector.h"
#include "zyn/meta/meta_info.h"
#include "zyn/meta/record.h"

namespace plugins::mail {

struct IMailStream;
struct IMailPart;
struct IMailAttachments;

// IMailMessage (0xAA79D81B): one message being scanned.
struct IMailMessage : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0xAA79D81Bu;
  // 0 (slot 3): one line that names the message.
  virtual zyn::result_t GetDescription(zyn::string_t* out) noexcept = 0;
  // 1: the message's 64-bit digest.
  virtual zyn::result_t GetHash(uint64_t* out) noexcept = 0;
  // 2: "\"name\" <type:address>".
  virtual zyn::result_t GetSender(zyn::string_t* out) noexcept = 0;
  // 3: the sender's SMTP address.
  virtual zyn::result_t GetSenderSmtpAddress(zyn::string_t* out) noexcept = 0;
  // 4: the To recipients, each in the sender's form followed by "; ".
  virtual zyn::result_t GetRecipients(zyn::string_t* out) noexcept = 0;
  // 5: the subject.
  virtual zyn::result_t GetSubject(zyn::wstring_t* out) noexcept = 0;
  // 6: the transport headers as received.
  virtual zyn::result_t GetHeaders(zyn::string_t* out) noexcept = 0;
  // 7, 8, 9: the plain, HTML and RTF bodies.
  virtual zyn::result_t GetPlainBody(IMailPart** out) noexcept = 0;
  virtual zyn::result_t GetHtmlBody(IMailPart** out) noexcept = 0;
  virtual zyn::result_t GetRtfBody(IMailPart** out) noexcept = 0;
  // 10: the enumerator of the attachments.
  virtual zyn::result_t GetAttachments(IMailAttachments** out) noexcept = 0;
  // 11: replaces the subject.
  virtual zyn::result_t SetSubject(const zyn::wstring_t* subject) noexcept = 0;
};

// Access bits of IMailPart::GetStream.
inline constexpr uint32_t kStreamRead = 1;
inline constexpr uint32_t kStreamWrite = 2;
// Open bits of IMailPart::GetStream (others are ignored).
inline constexpr uint32_t kStreamCreate = 2;

// IMailPart (0x2541E3A7): a body or an attachment of a message.
struct IMailPart : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0x2541E3A7u;
  // 0: removes the part from its message.
  virtual zyn::result_t Delete() noexcept = 0;
  // 1: the part's data as a stream (access and open bits above).
  virtual zyn::result_t GetStream(uint32_t access, uint32_t open, IMailStream** out) noexcept = 0;
  // 2, 3, 4: display name, file name, MIME type.
  virtual zyn::result_t GetName(zyn::string_t* out) noexcept = 0;
  virtual zyn::result_t GetFileName(zyn::string_t* out) noexcept = 0;
  virtual zyn::result_t GetContentType(zyn::string_t* out) noexcept = 0;
  // 5: the size in bytes.
  virtual zyn::result_t GetSize(uint64_t* out) noexcept = 0;
  // 6: renames the part.
  virtual zyn::result_t SetName(const zyn::string_t* name) noexcept = 0;
};

// IMailAttachments (0x68FE2931): the enumerator of a message's attachments.
struct IMailAttachments : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0x68FE2931u;
  // 0: the next attachment (0), or sFalse (1) when none is left (*out then
  // untouched).
  virtual zyn::result_t Next(IMailPart** out) noexcept = 0;
  // 1: the next Next starts again at the first attachment.
  virtual zyn::result_t Reset() noexcept = 0;
  // 2: the attachment whose display name equals the NUL-terminated 8-bit
  // `name` (null when the caller passed none).
  virtual zyn::result_t FindByName(const char* name, IMailPart** out) noexcept = 0;
};

// IMailStream (0x652A26D7): the data of a part.
struct IMailStream : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0x652A26D7u;
  // 0: fills *buffer (which the callee may shorten, never move or lengthen)
  // and stores the count in *done.
  virtual zyn::result_t Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept = 0;
  // 1: writes `data`, the count in *done.
  virtual zyn::result_t Write(zyn::range_t<const uint8_t> data, uint32_t* done) noexcept = 0;
  // 2: origin 0 start, 1 current position, 2 end; the offset is signed.
  virtual zyn::result_t Seek(uint32_t origin, int64_t offset) noexcept = 0;
  // 3: the size in bytes.
  virtual zyn::result_t GetSize(uint64_t* out) noexcept = 0;
  // 4: truncates or extends.
  virtual zyn::result_t SetSize(uint64_t size) noexcept = 0;
  // 5: makes the written data part of the message.
  virtual zyn::result_t Commit() noexcept = 0;
};

// IProductRoot (0x68E33FCA): the product's root object.
struct IProductRoot : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0x68E33FCAu;
  // 0: the product's service answering `iid` (instance 0).
  virtual zyn::result_t GetService(zyn::iid_t iid, uint32_t instance, void** out) noexcept = 0;
};

// IMailScanner (0x492B374D).
struct IMailScanner : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0x492B374Du;
  // 0: scans `message` (may be null) of the Outlook process `processId`;
  // `incoming` is 1 for received or read mail, 0 for mail being sent.
  virtual zyn::result_t Scan(uint64_t processId, bool incoming, IMailMessage* message) noexcept = 0;
};

// IMailPluginSettingsService (0xAF86C16C).
struct IMailPluginSettingsService : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0xAF86C16Cu;
  // 0: the product's settings of the add-in (null: read and discarded).
  virtual zyn::result_t GetSettings(::MailPluginSettings* out) noexcept = 0;
  // 1: the user's scan switches; a facility-2 result means a policy forbids
  // the change.
  virtual zyn::result_t SetUserSettings(const ::MailSettings* settings) noexcept = 0;
};

// IMailPluginUiService (0x837C94F2).
struct IMailPluginUiService : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0x837C94F2u;
  // 0: opens the product's settings window for the process.
  virtual zyn::result_t ShowSettings(uint64_t processId) noexcept = 0;
};

// The records of ILocalization's resource and string lists (described:
// serialization ids 0xBC12396D and 0x009E110E).
struct LocalizationPair {
  zyn::string_t name;
  zyn::string_t utf8Value;
};
struct ResourceHolder {
  zyn::string_t resourceName;
  zyn::vector_t<uint8_t> data;
};

// ILocalization (0x8C8C26EE): the product's localised texts and icons.
struct ILocalization : zyn::IObject {
  static constexpr zyn::iid_t uuid = 0x8C8C26EEu;
  // 0: whether the product's language is written right to left.
  virtual zyn::result_t IsRightToLeft(bool* out) noexcept = 0;
  // 1: the text of `key` (NUL-terminated UTF-16, may be null) in `section`.
  virtual zyn::result_t GetString(uint32_t section, const char16_t* key, zyn::wstring_t* out) noexcept = 0;
  // 2: the bytes of the resource `name` (not called by the add-in).
  virtual zyn::result_t GetResourceData(uint32_t section, const char16_t* name,
                                        zyn::vector_t<uint8_t>* out) noexcept = 0;
  // 3: the file path of the resource `name`.
  virtual zyn::result_t GetResourcePath(uint32_t section, const char16_t* name, zyn::wstring_t* out) noexcept = 0;
  // 4, 5: lists of resources and strings (not called by the add-in).
  virtual zyn::result_t GetResources(uint32_t section, const zyn::wstring_t* in,
                                     zyn::range_t<const char16_t* const>* entries,
                                     zyn::vector_t<ResourceHolder>* out) noexcept = 0;
  virtual zyn::result_t GetStrings(uint32_t section, zyn::range_t<const char16_t* const>* entries,
                                   zyn::vector_t<LocalizationPair>* out) noexcept = 0;
};

}  // namespace plugins::mail

ZYN_DECLARE_RECORD(plugins::mail::LocalizationPair, 0xBC12396D);
ZYN_DECLARE_RECORD(plugins::mail::ResourceHolder, 0x009E110E);

namespace plugins::mail {

// The localisation module's table of described records, in its order.
zyn::range_t<const zyn::MetaInfoModuleEntry> GetLocalizationMetaInfoModuleTable() noexcept;

}  // namespace plugins::mail
