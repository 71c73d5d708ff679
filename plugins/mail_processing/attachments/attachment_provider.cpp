// plugins/mail_processing/attachments/attachment_provider.cpp
#include "plugins/mail_processing/attachments/attachment_provider.h"

#include <string_view>
#include <utility>

#include "plugins/helpers/hresult_exception.h"
#include "plugins/mail_processing/ole_storage_adapter/ole_storage_adapter.h"
#include "plugins/mail_processing/part_streams/stream_adapter.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

namespace {

// Open bits that ask for nothing: the OLE data is only proved readable.
constexpr uint32_t kOpenNothing = 4;

constexpr char kSignedWrite[] = "Write request blocked, because the message is encrypted or signed";

// Borrows the bytes of `text` without copying, so the view must not outlive the string; the length
// comes from size(), not from a terminator.
std::string_view View(const zyn::string_t& text) noexcept {
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

}  // namespace

zyn::objptr_t<AttachmentProvider> AttachmentProvider::Create(mapi::ULONG number, const MessageContext& context,
                                                             bool allowEmbedded) {
  // A new object's count starts at 0, so the objptr_t built here holds its first reference. A
  // throwing constructor leaves the caller with the exception and no part.
  return zyn::objptr_t<AttachmentProvider>(
      zyn::detail::NewAllocatedObject<AttachmentProvider>(nullptr, number, context, allowEmbedded));
}

AttachmentProvider::AttachmentProvider(mapi::ULONG number, MessageContext context, bool allowEmbedded)
    : m_context(std::move(context)), m_number(number) {
  com::ComPtr<mapi::IAttach> attach;
  // Only `m_context` may be used here, since the parameter was moved from above. MAPI_BEST_ACCESS
  // takes the highest access the store grants, so an attachment that can only be read still opens.
  const com::HRESULT hr = m_context.message->OpenAttach(number, nullptr, mapi::MAPI_BEST_ACCESS, attach.Ref());
  if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, __LINE__, hr);
  m_accessor =
      MapiPropertiesAccessor::Create(m_context.tracer, m_context.mapi, attach.Get(), m_context.messageAccessor);
  attach = nullptr;  // the accessor holds it
  // The accessor is registered before the method is checked, so the scope also keeps the accessor
  // of an attachment that is refused below.
  m_context.scope->KeepAttachment(number, m_accessor);
  const mapi::LONG method = Method();
  if (method == mapi::ATTACH_BY_VALUE) return;
  // With `allowEmbedded` false an embedded message, method 5, falls through to the warning and the
  // throw; with true the constructor ends here.
  if (method == mapi::ATTACH_EMBEDDED_MSG && allowEmbedded) return;
  // The stream is dropped at once. What matters is that a failure to open it throws out of the
  // constructor, so no provider exists for unreadable OLE data.
  if (method == mapi::ATTACH_OLE) {
    (void)OpenOleAttachmentStream(m_accessor, kAccessRead, kOpenNothing, m_context.tracer, m_context.dispatcher);
    return;
  }
  ZYN_TRACE(m_context.tracer.get(), zyn::ITracer::tlWRN) << "not supported attach method " << method;
  throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotSupported);
}

// Read from the accessor on each call and not cached, so callers must already be on the owning
// thread.
mapi::LONG AttachmentProvider::Method() {
  return m_accessor->GetProperty(mapi::PR_ATTACH_METHOD).Get<zyn::ser_kind::kInt32>();
}

// Tests the outer message, not the attachment. Returning means the write may go on; a refusal
// leaves by exception, so callers run this before their first change.
void AttachmentProvider::RefuseOnSignedMessage(const char* what) const {
  if (!IsSmimeMessage(*m_context.messageAccessor)) return;
  ZYN_TRACE(m_context.tracer.get(), zyn::ITracer::tlWRN) << what;
  throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotSupported);
}

zyn::result_t AttachmentProvider::Delete() noexcept {
  return m_context.dispatcher->Invoke([&] {
    // Comes before CloseAttachment, so that a refused deletion leaves the attachment's accessor
    // open and usable.
    RefuseOnSignedMessage("Delete request blocked, because the message is encrypted or signed");
    ZYN_TRACE(m_context.tracer.get(), zyn::ITracer::tlINF) << "Delete attach " << m_number;
    // An accessor of the attachment saved later would write it back.
    m_context.scope->CloseAttachment(m_number);
    // No window and no progress object are passed, so MAPI shows no progress dialog.
    const com::HRESULT hr = m_context.message->DeleteAttach(m_number, 0, nullptr, 0);
    if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, __LINE__, hr);
    // DeleteAttach works on the message directly, past the accessor, which would otherwise not
    // know that there is something to save.
    m_context.messageAccessor->MarkDirty();
  });
}

zyn::result_t AttachmentProvider::GetStream(uint32_t access, uint32_t open, mail::IMailStream** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    ZYN_TRACE(m_context.tracer.get(), zyn::ITracer::tlINF) << "Request attachment IO";
    // Reading a signed or encrypted message's attachment stays allowed; only the write bit leads
    // to the check.
    if ((access & kAccessWrite) != 0) RefuseOnSignedMessage(kSignedWrite);
    zyn::objptr_t<mail::IMailStream> stream;
    switch (Method()) {
      case mapi::ATTACH_BY_VALUE:
        stream = MakeStreamAdapter(m_accessor->GetStreamProperty(mapi::PR_ATTACH_DATA_BIN, access, open), m_accessor,
                                   m_context.tracer, m_context.dispatcher, false);
        ZYN_TRACE(m_context.tracer.get(), zyn::ITracer::tlINF) << "Stream initialized";
        break;
      case mapi::ATTACH_OLE:
        // The same call as in the constructor, now with the caller's own access and open bits.
        stream = OpenOleAttachmentStream(m_accessor, access, open, m_context.tracer, m_context.dispatcher);
        break;
      // Reached by a provider made with `allowEmbedded`: its content is had through
      // GetEmbeddedMessage, not as bytes.
      default:
        throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotSupported);
    }
    // The caller gets a reference of its own, which keeps the stream alive when the local `stream`
    // goes out of scope.
    ZYN_CHECK_RESULT(stream->QueryInterface(mail::IMailStream::uuid, reinterpret_cast<void**>(out)));
  });
}

// FindProperty reports a missing long name as empty, which allows the fallback; GetProperty throws
// on a missing short name, as there is nothing left to try.
zyn::string_t AttachmentProvider::FileName() {
  if (std::optional<zyn::SerValue> name = m_accessor->FindProperty(mapi::PR_ATTACH_LONG_FILENAME_A)) {
    return name->Get<zyn::ser_kind::kString>();
  }
  return m_accessor->GetProperty(mapi::PR_ATTACH_FILENAME_A).Get<zyn::ser_kind::kString>();
}

zyn::result_t AttachmentProvider::GetName(zyn::string_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    // The fallback below uses FileName() and not GetFileName, whose own Invoke would nest inside
    // this one.
    if (std::optional<zyn::SerValue> name = m_accessor->FindProperty(mapi::PR_DISPLAY_NAME_A)) {
      *out = name->Get<zyn::ser_kind::kString>();
      return;
    }
    *out = FileName();
  });
}

zyn::result_t AttachmentProvider::GetFileName(zyn::string_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  // `*out` is assigned only once FileName() has returned, so a missing name leaves the caller's
  // string as it was.
  return m_context.dispatcher->Invoke([&] { *out = FileName(); });
}

zyn::result_t AttachmentProvider::GetContentType(zyn::string_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke(
      [&] { *out = m_accessor->GetProperty(mapi::PR_ATTACH_MIME_TAG_A).Get<zyn::ser_kind::kString>(); });
}

zyn::result_t AttachmentProvider::GetSize(uint64_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    // Going through uint32_t stops sign extension: a stored -2147483648 comes out as 2147483648,
    // where a direct widening would give a number near 2^64.
    const int32_t size = m_accessor->GetProperty(mapi::PR_ATTACH_SIZE).Get<zyn::ser_kind::kInt32>();
    *out = static_cast<uint32_t>(size);
  });
}

zyn::result_t AttachmentProvider::SetName(const zyn::string_t* name) noexcept {
  if (name == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    RefuseOnSignedMessage("Rename request blocked, because the message is encrypted or signed");
    const std::string_view text = View(*name);
    // All three names are written so that GetName and GetFileName agree afterwards, whichever
    // property each of them finds first.
    m_accessor->SetProperty(mapi::PR_DISPLAY_NAME_A, text);
    m_accessor->SetProperty(mapi::PR_ATTACH_FILENAME_A, text);
    m_accessor->SetProperty(mapi::PR_ATTACH_LONG_FILENAME_A, text);
  });
}

com::ComPtr<mapi::IMessage> AttachmentProvider::GetEmbeddedMessage() {
  // Not RefuseOnSignedMessage, because that throws: here null tells NextEmbeddedMessage to pass
  // over the attachment. It counts as a write because the message is opened with MAPI_MODIFY
  // below.
  if (IsSmimeMessage(*m_context.messageAccessor)) {
    ZYN_TRACE(m_context.tracer.get(), zyn::ITracer::tlWRN)
        << "Write request is not supported for encrypted or signed message";
    return nullptr;
  }
  if (Method() != mapi::ATTACH_EMBEDDED_MSG) return nullptr;
  ZYN_TRACE(m_context.tracer.get(), zyn::ITracer::tlINF) << "Get embedded message attachment";
  com::ComPtr<com::IUnknown> object =
      m_accessor->OpenPropertyObject(mapi::PR_ATTACH_DATA_OBJ, mapi::IID_IMessage, 0, mapi::MAPI_MODIFY);
  com::ComPtr<mapi::IMessage> message;
  // The property opens as a plain IUnknown, so the typed interface has to be asked for; `object`
  // may then go, as `message` holds its own reference.
  const com::HRESULT hr = object->QueryInterface(mapi::IID_IMessage, message.VoidRef());
  if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, __LINE__, hr);
  return message;
}

}  // namespace plugins::mail_processing
