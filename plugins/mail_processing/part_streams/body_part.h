// plugins/mail_processing/part_streams/body_part.h
//
// `plugins::mail_processing::BodyPart`: the IMailPart of one body of a
// message: the plain text "PlainBody" (PR_BODY_A), the HTML "HTMLBody"
// (PR_BODY_HTML_A) or the RTF "RichBody" (PR_RTF_COMPRESSED, offered
// decompressed and read-only). Made by the message model on the owning
// thread; a body the message lacks never becomes a part.
//
//   zyn::objptr_t<IMailPart> body = MakeBodyPart(accessor, mapi::PR_BODY_A, tracer, dispatcher, mapiTable);
//   body->GetStream(kAccessRead, 0, stream.Ref());   // any thread
//
// A framework object (count from 0, atomic, counted as live); its methods
// may be called from any thread, several at once.
#pragma once

#include <cstdint>
#include <memory>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.h"
#include "plugins/mail_processing/mapi_loader/mapi_function_table.h"
#include "plugins/mail_processing/properties_accessor/mapi_properties_accessor.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

class BodyPart : public zyn::ObjectImpl<mail::IMailPart> {
 public:
  // Opens the body once for reading to prove it exists (the stream stays in
  // the accessor's cache); when it cannot, the failure is traced at level 300
  // and the constructor throws zyn::CheckResultFailedException(eNotFound).
  // Owning thread.
  BodyPart(std::shared_ptr<MapiPropertiesAccessor> accessor, mapi::ULONG tag, zyn::objptr_t<zyn::ITracer> tracer,
           std::shared_ptr<InvokeDispatcher> dispatcher, std::shared_ptr<const MapiFunctionTable> mapi);

  // Slot 3 (dispatcher): deletes the body property and saves the message.
  zyn::result_t Delete() noexcept override;
  // Slot 4 (dispatcher): the body's data as a stream. Write access on a
  // signed or encrypted message: eNotSupported (traced at level 500). The
  // plain and HTML bodies give writable streams with the bits asked (the
  // accessor's property stream); the RTF body is always opened for reading
  // only, so a request for write or create never discards it, and its
  // stream refuses Write and SetSize with eAccessDenied.
  zyn::result_t GetStream(uint32_t access, uint32_t open, mail::IMailStream** out) noexcept override;
  // Slot 5 (calling thread): "PlainBody", "HTMLBody" or "RichBody".
  zyn::result_t GetName(zyn::string_t* out) noexcept override;
  // Slots 6, 7, 9: ePropertyNotFound. Slot 8: 0 (the length is the stream's).
  zyn::result_t GetFileName(zyn::string_t* out) noexcept override;
  zyn::result_t GetContentType(zyn::string_t* out) noexcept override;
  zyn::result_t GetSize(uint64_t* out) noexcept override;
  zyn::result_t SetName(const zyn::string_t* name) noexcept override;

  // The body as a stream adapter (owning thread; throws).
  zyn::objptr_t<mail::IMailStream> OpenStream(uint32_t access, uint32_t open);

 protected:
  ~BodyPart() override = default;

 private:
  zyn::objptr_t<zyn::ITracer> m_tracer;
  std::shared_ptr<InvokeDispatcher> m_dispatcher;
  std::shared_ptr<const MapiFunctionTable> m_mapi;
  std::shared_ptr<MapiPropertiesAccessor> m_accessor;
  const mapi::ULONG m_tag;
};

// plugins::mail_processing::MakeBodyPart()
//
// A new BodyPart as IMailPart (the caller's reference), on the owning
// thread. Throws zyn::CheckResultFailedException with eNotFound for a body
// the message lacks (or the failure of making the object).
zyn::objptr_t<mail::IMailPart> MakeBodyPart(std::shared_ptr<MapiPropertiesAccessor> accessor, mapi::ULONG tag,
                                            zyn::objptr_t<zyn::ITracer> tracer,
                                            std::shared_ptr<InvokeDispatcher> dispatcher,
                                            std::shared_ptr<const MapiFunctionTable> mapi);

}  // namespace plugins::mail_processing
