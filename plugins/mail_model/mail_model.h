// plugins/mail_model/mail_model.h
//
// The add-in side's mail model held in memory: `plugins::mail::model::Message`
// (a subject, attachments and optional plain and HTML bodies, also its own
// attachment enumerator) and
// `plugins::mail::model::Part` (a name and bytes, read and written through a
// stream made per GetStream), behind the add-in's mail interfaces. A message
// from the mail client is copied into it before a scan (names and bytes of
// its attachments by value); what the scan changed (deletions, renames, the
// subject) is read back from it afterwards. It notes, in order, what was
// called ("Next", "Read 4096", "SetName x", ...).
//
//   plugins::mail::model::Message message;
//   message.subject = u"hello";
//   message.AddAttachment("a.txt", 100);
//   r = scanner->Scan(processId, true, &message);
//   if (message.parts[0]->deleted) ...
//
// Objects live with their owner and are not deleted at count 0 (streams are,
// being made per GetStream). The calls of a scan may come on any thread; the
// log is guarded, the rest is used by one scan at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "zyn/base/object.h"

namespace plugins::mail::model {

class Message;

// One attachment: a name and bytes.
class Part final : public IMailPart {
 public:
  Part(Message* message, std::string name, std::vector<uint8_t> data);
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override;
  zyn::result_t Delete() noexcept override;
  zyn::result_t GetStream(uint32_t access, uint32_t open, IMailStream** out) noexcept override;
  zyn::result_t GetName(zyn::string_t* out) noexcept override;
  zyn::result_t GetFileName(zyn::string_t* out) noexcept override;
  zyn::result_t GetContentType(zyn::string_t* out) noexcept override;
  zyn::result_t GetSize(uint64_t* out) noexcept override;
  zyn::result_t SetName(const zyn::string_t* name) noexcept override;

  Message* message;
  std::string name;
  std::vector<uint8_t> data;
  bool deleted = false;
  zyn::result_t streamFailure = zyn::sOk;  // what GetStream answers instead of a stream
  std::atomic<uint32_t> refs{0};
};

// A message with a subject and attachments; also its own attachment
// enumerator (one enumeration at a time).
class Message final : public IMailMessage, public IMailAttachments {
 public:
  uint32_t AddRef() noexcept override { return ++refs; }
  uint32_t Release() noexcept override { return --refs; }
  zyn::result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override;
  zyn::result_t GetDescription(zyn::string_t* out) noexcept override;
  zyn::result_t GetHash(uint64_t* out) noexcept override;
  zyn::result_t GetSender(zyn::string_t* out) noexcept override;
  zyn::result_t GetSenderSmtpAddress(zyn::string_t* out) noexcept override;
  zyn::result_t GetRecipients(zyn::string_t* out) noexcept override;
  zyn::result_t GetSubject(zyn::wstring_t* out) noexcept override;
  zyn::result_t GetHeaders(zyn::string_t* out) noexcept override;
  zyn::result_t GetPlainBody(IMailPart** out) noexcept override;
  zyn::result_t GetHtmlBody(IMailPart** out) noexcept override;
  zyn::result_t GetRtfBody(IMailPart** out) noexcept override;
  zyn::result_t GetAttachments(IMailAttachments** out) noexcept override;
  zyn::result_t SetSubject(const zyn::wstring_t* subject) noexcept override;
  zyn::result_t Next(IMailPart** out) noexcept override;
  zyn::result_t Reset() noexcept override;
  zyn::result_t FindByName(const char* name, IMailPart** out) noexcept override;

  // Adds an attachment of `size` bytes (value i & 0xFF at offset i).
  void AddAttachment(std::string name, size_t size);
  // What the scanner called, in order ("Next", "Read 4096", "SetName x", ...).
  void Note(std::string entry);
  std::vector<std::string> Log();
  void set_logging(bool on) noexcept { m_logging = on; }
  bool logging() const noexcept { return m_logging; }

  std::u16string subject = u"hello";
  std::vector<std::unique_ptr<Part>> parts;
  // The plain and HTML bodies (none: ePropertyNotFound, as MAPI's missing
  // property reaches the scanner); there is never an RTF body.
  std::unique_ptr<Part> plainBody, htmlBody;
  std::atomic<uint32_t> refs{0};

 private:
  std::mutex m_lock;  // guards m_log
  std::vector<std::string> m_log;
  bool m_logging = true;
  size_t m_next = 0;
};

}  // namespace plugins::mail::model
