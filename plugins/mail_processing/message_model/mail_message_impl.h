// plugins/mail_processing/message_model/mail_message_impl.h
//
// `plugins::mail_processing::MailMessageImpl`: the IMailMessage of one MAPI
// message, what the scanner sees of it (description, digest, sender,
// recipients, subject, headers, bodies, attachments) and the one place where
// it may change the subject. Also `MessageDigest`, the rule of its digest.
// The message processor makes one model per message it scans.
//
//   auto model = MailMessageImpl::Create(tracer, session, message, mapi, dispatcher, accessor);  // owning thread
//   scanner->Scan(pid, true, model.get());          // its calls run on the owning thread
//   std::vector<EmbeddedMessage> next = model->GetEmbeddedMessages();   // owning thread, after the scan
//   const zyn::result_t saved = model->SaveAndDetach();                 // owning thread, at the end
//
// A framework object (count from 0, atomic, counted as live); the interface
// methods may be called from any thread, several at once (the dispatcher
// runs their bodies one at a time on the owning thread).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/com/com.h"
#include "platform/mapi/mapi.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/attachments/attachments_enum.h"
#include "plugins/mail_processing/attachments/message_scope.h"
#include "plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.h"
#include "plugins/mail_processing/properties_accessor/mapi_function_table.h"
#include "plugins/mail_processing/properties_accessor/mapi_properties_accessor.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

// plugins::mail_processing::MessageDigest()
//
// The 64-bit digest of `input`: its MD5 (RFC 1321), the first 8 bytes read
// as a little-endian u64, exclusive-or the last 8 read the same way.
uint64_t MessageDigest(std::span<const uint8_t> input);

class MailMessageImpl : public zyn::ObjectImpl<mail::IMailMessage> {
 public:
  // MailMessageImpl::Create()
  //
  // On the owning thread: the model over `message` (its accessor made by the
  // caller over the same message), opened through `session`. The session
  // and the message are kept by a MessageScope of the model. Throws
  // zyn::CheckResultFailedException when the object cannot be made.
  static zyn::objptr_t<MailMessageImpl> Create(zyn::objptr_t<zyn::ITracer> tracer,
                                               com::ComPtr<mapi::IMAPISession> session,
                                               com::ComPtr<mapi::IMessage> message,
                                               std::shared_ptr<const MapiFunctionTable> mapi,
                                               std::shared_ptr<InvokeDispatcher> dispatcher,
                                               std::shared_ptr<MapiPropertiesAccessor> accessor);

  // Slot 3: "[To:" display-to (received), or "[From:" the sender's name or
  // "None"; then "][Subject:" subject "][Time:" time "]". A received message
  // without PR_DISPLAY_TO_A: eNotFound.
  zyn::result_t GetDescription(zyn::string_t* out) noexcept override;
  // Slot 4: MessageDigest of the entry id (or the description), the sizes of
  // the plain and HTML bodies (u64 each, when they can be had), PR_HASATTACH
  // (u16) and each attachment's size (u32); all little-endian.
  zyn::result_t GetHash(uint64_t* out) noexcept override;
  // Slot 5: "\"" name "\" <" address type ":" address ">", missing parts
  // left out.
  zyn::result_t GetSender(zyn::string_t* out) noexcept override;
  // Slot 6: the sender's SMTP address from the address book. No sender
  // entry id: eNotFound; no SMTP address: ePropertyNotFound.
  zyn::result_t GetSenderSmtpAddress(zyn::string_t* out) noexcept override;
  // Slot 7: each complete To recipient as "\"name\" <type:address>; ". No
  // recipient at all: ePropertyNotFound; only Cc or Bcc: sOk and "".
  zyn::result_t GetRecipients(zyn::string_t* out) noexcept override;
  // Slot 8: PR_SUBJECT_W; missing: ePropertyNotFound.
  zyn::result_t GetSubject(zyn::wstring_t* out) noexcept override;
  // Slot 9: PR_TRANSPORT_MESSAGE_HEADERS_A; missing: ePropertyNotFound.
  zyn::result_t GetHeaders(zyn::string_t* out) noexcept override;
  // Slots 10 to 12: the body parts (BodyPart); a body the message lacks:
  // eNotFound.
  zyn::result_t GetPlainBody(mail::IMailPart** out) noexcept override;
  zyn::result_t GetHtmlBody(mail::IMailPart** out) noexcept override;
  zyn::result_t GetRtfBody(mail::IMailPart** out) noexcept override;
  // Slot 13: a new enumerator of the attachments.
  zyn::result_t GetAttachments(mail::IMailAttachments** out) noexcept override;
  // Slot 14: PR_SUBJECT_W becomes `subject`, saved with the message.
  // eNotSupported on a signed or encrypted message (level 500).
  zyn::result_t SetSubject(const zyn::wstring_t* subject) noexcept override;

  // MailMessageImpl::GetEmbeddedMessages()
  //
  // Owning thread, directly (not through the dispatcher): the embedded
  // messages among the attachments, in table order, each with its
  // attachment's accessor. Throws when the attachment table cannot be had.
  std::vector<EmbeddedMessage> GetEmbeddedMessages();

  // Whether the scan left a change not yet saved (owning thread).
  bool HasUnsavedChanges() const noexcept;

  // MailMessageImpl::SaveAndDetach()
  //
  // The end of the message's processing, on the owning thread: the
  // accessor's SaveAndClose (attachments first, then the message), then the
  // scope lets go of every MAPI reference of the model. Calls that arrive
  // later fail without touching MAPI. Gives the save's result. Never throws.
  [[nodiscard]] zyn::result_t SaveAndDetach() noexcept;

  const MessageContext& context() const noexcept { return m_context; }

  MailMessageImpl(MessageContext context, mapi::IMAPISession* session);

 protected:
  ~MailMessageImpl() override = default;

 private:
  std::string Description();
  uint64_t Hash();
  zyn::result_t Body(mapi::ULONG tag, mail::IMailPart** out) noexcept;

  // Constant after construction.
  const MessageContext m_context;
  mapi::IMAPISession* const m_session;  // kept by the scope
};

}  // namespace plugins::mail_processing
