// plugins/mail_processing/part_streams/body_part.cpp
#include "plugins/mail_processing/part_streams/body_part.h"

#include <utility>

#include "plugins/helpers/hresult_exception.h"
#include "plugins/mail_processing/part_streams/stream_adapter.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

namespace {

// Gives null for any other tag, which GetName turns into ePropertyNotFound. A MAPI tag includes
// the property type, so the Unicode variant of a body tag does not match the 8-bit ones listed
// here.
const char8_t* NameOf(mapi::ULONG tag) noexcept {
  switch (tag) {
    case mapi::PR_BODY_A:
      return u8"PlainBody";
    case mapi::PR_BODY_HTML_A:
      return u8"HTMLBody";
    case mapi::PR_RTF_COMPRESSED:
      return u8"RichBody";
    default:
      return nullptr;
  }
}

}  // namespace

// A part exists only if its body can be opened: the constructor opens the stream once and throws
// the result away. The members are all set by then, which OpenStream relies on.
BodyPart::BodyPart(std::shared_ptr<MapiPropertiesAccessor> accessor, mapi::ULONG tag,
                   zyn::objptr_t<zyn::ITracer> tracer, std::shared_ptr<InvokeDispatcher> dispatcher,
                   std::shared_ptr<const MapiFunctionTable> mapi)
    : m_tracer(std::move(tracer)),
      m_dispatcher(std::move(dispatcher)),
      m_mapi(std::move(mapi)),
      m_accessor(std::move(accessor)),
      m_tag(tag) {
  try {
    (void)OpenStream(kAccessRead, 4);  // open bits 4 ask for nothing
  } catch (...) {
    (void)zyn::ManageException(m_tracer.get());
    // Whatever went wrong is reported to the creator as eNotFound; the actual cause is only in the
    // trace written just before.
    throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotFound);
  }
}

// Throws on failure, so callers run it inside a try block or the dispatcher's Invoke. Plain and
// HTML bodies pass access and open bits through unchanged; the RTF body ignores both.
zyn::objptr_t<mail::IMailStream> BodyPart::OpenStream(uint32_t access, uint32_t open) {
  if (m_tag != mapi::PR_RTF_COMPRESSED) {
    return MakeStreamAdapter(m_accessor->GetStreamProperty(m_tag, access, open), m_accessor, m_tracer, m_dispatcher,
                             false);
  }
  // The RTF body is offered for reading only: the compressed property is
  // opened read-only whatever was asked, so asking for write or create never
  // empties or rewrites it.
  com::ComPtr<com::IStream> compressed = m_accessor->GetStreamProperty(m_tag, kAccessRead, 0);
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Start uncompress RTF";
  com::ComPtr<com::IStream> text;
  // Flags of 0 ask MAPI for a read-only stream of the uncompressed text.
  const com::HRESULT hr = m_mapi->WrapCompressedRTFStream(compressed.Get(), 0, text.Ref());
  if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, __LINE__, hr);
  compressed = nullptr;
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "End uncompress RTF";
  return MakeStreamAdapter(std::move(text), m_accessor, m_tracer, m_dispatcher, true);
}

zyn::result_t BodyPart::Delete() noexcept {
  // Deleting and saving form one dispatched step: MAPI keeps the deletion pending until the
  // changes are saved, and an exception from the first call skips the save.
  return m_dispatcher->Invoke([&] {
    m_accessor->DeleteProperty(m_tag);
    m_accessor->SaveChanges();
  });
}

zyn::result_t BodyPart::GetStream(uint32_t access, uint32_t open, mail::IMailStream** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_dispatcher->Invoke([&] {
    // The message is examined only when write access is asked for, so reading an encrypted or
    // signed body is still allowed. The check comes before OpenStream, because opening with write
    // or create bits could already alter the property.
    if ((access & kAccessWrite) != 0 && IsSmimeMessage(*m_accessor)) {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlWRN)
          << "Write request blocked, because the message is encrypted or signed";
      throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotSupported);
    }
    zyn::objptr_t<mail::IMailStream> stream = OpenStream(access, open);
    // Hands the caller a reference of its own; the local pointer releases the original when the
    // lambda ends.
    ZYN_CHECK_RESULT(stream->QueryInterface(mail::IMailStream::uuid, reinterpret_cast<void**>(out)));
  });
}

zyn::result_t BodyPart::GetName(zyn::string_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  const char8_t* name = NameOf(m_tag);
  if (name == nullptr) return zyn::ePropertyNotFound;
  // Building the string may allocate and throw, which must not leave a noexcept method.
  try {
    *out = zyn::string_t(name);
    return zyn::sOk;
  } catch (...) {
    return zyn::ManageException(m_tracer.get());
  }
}

zyn::result_t BodyPart::GetFileName(zyn::string_t*) noexcept { return zyn::ePropertyNotFound; }
zyn::result_t BodyPart::GetContentType(zyn::string_t*) noexcept { return zyn::ePropertyNotFound; }
zyn::result_t BodyPart::SetName(const zyn::string_t*) noexcept { return zyn::ePropertyNotFound; }

// Succeeds with 0 without looking at the body, so 0 does not mean that the body is empty.
zyn::result_t BodyPart::GetSize(uint64_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  *out = 0;
  return zyn::sOk;
}

// The constructor's trial opening happens inside this call, so a body that cannot be opened shows
// up here as an exception and not as an empty pointer.
zyn::objptr_t<mail::IMailPart> MakeBodyPart(std::shared_ptr<MapiPropertiesAccessor> accessor, mapi::ULONG tag,
                                            zyn::objptr_t<zyn::ITracer> tracer,
                                            std::shared_ptr<InvokeDispatcher> dispatcher,
                                            std::shared_ptr<const MapiFunctionTable> mapi) {
  zyn::objptr_t<mail::IMailPart> out;
  ZYN_CHECK_RESULT(zyn::CreateInstanceWithAllocator<BodyPart>(nullptr, nullptr, mail::IMailPart::uuid, out.VoidRef(),
                                                              std::move(accessor), tag, std::move(tracer),
                                                              std::move(dispatcher), std::move(mapi)));
  return out;
}

}  // namespace plugins::mail_processing
