// plugins/mail_processing/attachments/attachments_enum.h
//
// `plugins::mail_processing::AttachmentsEnum`: the IMailAttachments of a
// message: walks its attachment table (Next, Reset, FindByName) and, for the
// message processor, finds the embedded messages to scan after the message
// (`NextEmbeddedMessage`).
//
//   zyn::objptr_t<AttachmentsEnum> e = AttachmentsEnum::Create(context);   // owning thread
//   while (e->Next(part.Ref()) != zyn::sFalse) ...                         // any thread
//
// A framework object (count from 0, atomic, counted as live); its methods
// may be called from any thread, several at once; they share one cursor.
// Its table belongs to the message's MessageScope.
#pragma once

#include <memory>
#include <optional>

#include "platform/com/com.h"
#include "platform/mapi/mapi.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/attachments/attachment_provider.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

// One embedded message found among the attachments, with the accessor of
// the attachment that holds it (a change of the message is saved through
// it into the outer message).
struct EmbeddedMessage {
  com::ComPtr<mapi::IMessage> message;
  std::shared_ptr<MapiPropertiesAccessor> attachment;
};

class AttachmentsEnum : public zyn::ObjectImpl<mail::IMailAttachments> {
 public:
  // AttachmentsEnum::Create()
  //
  // On the owning thread: the message's attachment table with the one
  // column PR_ATTACH_NUM, the cursor at the first row. A failing MAPI call
  // throws plugins::helpers::HResultCodeException.
  static zyn::objptr_t<AttachmentsEnum> Create(const MessageContext& context);

  // Slot 3 (dispatcher): the next attachment as a part (0), or sFalse when
  // no row is left. An attachment that cannot be a part (an embedded
  // message, an unsupported method) fails this call with its code
  // (eNotSupported); the cursor is past it, so the next call goes on.
  zyn::result_t Next(mail::IMailPart** out) noexcept override;
  // Slot 4 (dispatcher): the cursor back at the first row.
  zyn::result_t Reset() noexcept override;
  // Slot 5 (dispatcher): the attachment whose PR_DISPLAY_NAME_A equals
  // `name` (null: the empty name); ePropertyNotFound when none has it. The
  // cursor is left after the attachment found.
  zyn::result_t FindByName(const char* name, mail::IMailPart** out) noexcept override;

  // AttachmentsEnum::NextEmbeddedMessage()
  //
  // Owning thread, directly. kFound with the next embedded message; kOther
  // for an attachment of another kind, and for one that fails to open
  // (traced at level 300: the attachments after it are still looked at);
  // kEnd when no row is left or the table query fails (traced). Never throws.
  enum class Found { kOther, kEnd, kFound };
  Found NextEmbeddedMessage(EmbeddedMessage* out) noexcept;

  // Owning thread: the cursor back at the first row (throws on failure).
  void Rewind();

  explicit AttachmentsEnum(MessageContext context);

 protected:
  ~AttachmentsEnum() override = default;

 private:
  // The provider of the next row, or null when none is left; the cursor
  // moves past the row read. Owning thread; throws.
  zyn::objptr_t<AttachmentProvider> NextAttachment(bool allowEmbedded);
  // The PR_ATTACH_NUM of the next row (the cursor moves past it), or nothing
  // when none is left; a failed query throws.
  std::optional<mapi::ULONG> NextNumber();

  const MessageContext m_context;
  mapi::IMAPITable* m_table = nullptr;  // kept by the scope; set in Create
};

}  // namespace plugins::mail_processing
