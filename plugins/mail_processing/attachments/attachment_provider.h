// plugins/mail_processing/attachments/attachment_provider.h
//
// `plugins::mail_processing::AttachmentProvider`: the IMailPart of one
// attachment of a message: its names, MIME type, size and data stream,
// deletion and renaming. Made by the attachment enumerator on the owning
// thread; attachments by value and OLE attachments have a data stream,
// embedded messages are only opened as messages of their own.
//
//   zyn::objptr_t<AttachmentProvider> part = AttachmentProvider::Create(number, context, /*allowEmbedded=*/false);
//   part->GetName(&name);   // any thread: runs on the owning thread
//
// A framework object (count from 0, atomic, counted as live); its methods
// may be called from any thread, several at once. Its MAPI references
// belong to the message's MessageScope.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/com/com.h"
#include "platform/mapi/mapi.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/attachments/message_scope.h"
#include "plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.h"
#include "plugins/mail_processing/properties_accessor/mapi_function_table.h"
#include "plugins/mail_processing/properties_accessor/mapi_properties_accessor.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

// What the objects of one message's model share: set when the model is
// made, never changed.
struct MessageContext {
  zyn::objptr_t<zyn::ITracer> tracer;
  std::shared_ptr<const MapiFunctionTable> mapi;
  std::shared_ptr<InvokeDispatcher> dispatcher;
  std::shared_ptr<MessageScope> scope;
  mapi::IMessage* message = nullptr;  // kept by `scope`
  std::shared_ptr<MapiPropertiesAccessor> messageAccessor;
};

class AttachmentProvider : public zyn::ObjectImpl<mail::IMailPart> {
 public:
  // AttachmentProvider::Create()
  //
  // On the owning thread: opens attachment `number` of the context's message
  // (MAPI_BEST_ACCESS), makes its accessor (parent: the message's) and reads
  // its method. By value: done. Embedded message: done when `allowEmbedded`.
  // OLE: its data is opened once for reading to prove it can be. Any other
  // method (also an embedded message without `allowEmbedded`) is traced
  // "not supported attach method <n>" (level 500) and throws
  // zyn::CheckResultFailedException(eNotSupported). A failing MAPI call
  // throws plugins::helpers::HResultCodeException; a missing method
  // eNotFound.
  static zyn::objptr_t<AttachmentProvider> Create(mapi::ULONG number, const MessageContext& context,
                                                  bool allowEmbedded);

  // Slot 3 (dispatcher): removes the attachment from the message, which is
  // then saved with its accessor. Refused with eNotSupported on a signed or
  // encrypted message (level 500), which a removal would break.
  zyn::result_t Delete() noexcept override;
  // Slot 4 (dispatcher): the data as a stream. Write access on a signed or
  // encrypted message: eNotSupported (level 500). By value: PR_ATTACH_DATA_BIN
  // in a writable stream adapter with the bits asked. OLE: read-only (write:
  // eNotSupported). Other methods: eNotSupported.
  zyn::result_t GetStream(uint32_t access, uint32_t open, mail::IMailStream** out) noexcept override;
  // Slot 5 (dispatcher): PR_DISPLAY_NAME_A, else what GetFileName gives.
  zyn::result_t GetName(zyn::string_t* out) noexcept override;
  // Slot 6 (dispatcher): PR_ATTACH_LONG_FILENAME_A, else PR_ATTACH_FILENAME_A
  // (missing: eNotFound).
  zyn::result_t GetFileName(zyn::string_t* out) noexcept override;
  // Slot 7 (dispatcher): PR_ATTACH_MIME_TAG_A (missing: eNotFound).
  zyn::result_t GetContentType(zyn::string_t* out) noexcept override;
  // Slot 8 (dispatcher): PR_ATTACH_SIZE widened without sign (missing:
  // eNotFound).
  zyn::result_t GetSize(uint64_t* out) noexcept override;
  // Slot 9 (dispatcher): the display name and both file names become `name`;
  // saved with the message. eNotSupported on a signed or encrypted message.
  zyn::result_t SetName(const zyn::string_t* name) noexcept override;

  // AttachmentProvider::GetEmbeddedMessage()
  //
  // Owning thread, directly: the embedded message (opened with MAPI_MODIFY)
  // when this is one, else null. A signed or encrypted message's embedded
  // messages are not opened ("Write request is not supported for encrypted
  // or signed message", level 500). Throws what MAPI's failure gives.
  com::ComPtr<mapi::IMessage> GetEmbeddedMessage();

  mapi::ULONG number() const noexcept { return m_number; }
  // The attachment's accessor (owning thread): a change of the embedded
  // message is saved through it.
  const std::shared_ptr<MapiPropertiesAccessor>& accessor() const noexcept { return m_accessor; }

  AttachmentProvider(mapi::ULONG number, MessageContext context, bool allowEmbedded);

 protected:
  ~AttachmentProvider() override = default;

 private:
  void RefuseOnSignedMessage(const char* what) const;
  mapi::LONG Method();
  zyn::string_t FileName();

  // Constant after construction.
  const MessageContext m_context;
  const mapi::ULONG m_number;
  std::shared_ptr<MapiPropertiesAccessor> m_accessor;  // also kept by the scope
};

}  // namespace plugins::mail_processing
