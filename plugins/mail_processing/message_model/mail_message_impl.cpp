// plugins/mail_processing/message_model/mail_message_impl.cpp
#include "plugins/mail_processing/message_model/mail_message_impl.h"

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plugins/helpers/hresult_exception.h"
#include "plugins/mail_processing/part_streams/body_part.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

namespace {

// Throws on negative HRESULTs alone; success codes such as S_FALSE (1) pass through. File and line
// are parameters so that the exception names the call site and not this helper.
void ThrowIfFailed(com::HRESULT hr, const char* file, uint32_t line) {
  if (com::FAILED(hr)) throw helpers::HResultCodeException(file, line, hr);
}

// Copies the bytes of a kString value unchanged, with no code page conversion. The length comes
// from size(), so an embedded zero byte does not cut the text short.
std::string Narrow(const zyn::SerValue& value) {
  const zyn::string_t& text = value.Get<zyn::ser_kind::kString>();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Turns an absent property into an empty string, for callers that treat it as blank text and not
// as an error.
std::string NarrowOrEmpty(const std::optional<zyn::SerValue>& value) { return value ? Narrow(*value) : std::string(); }

// Counterpart of Narrow: the same bytes viewed as char8_t, again without conversion.
zyn::string_t ToFramework(std::string_view text) {
  return zyn::string_t(reinterpret_cast<const char8_t*>(text.data()), text.size());
}

template <typename T>
void AppendLittleEndian(std::vector<uint8_t>& out, T value) {
  // Widening to 64 bits before the shift keeps shifts up to 56 defined for narrow types too. The
  // low byte goes first whatever the host's byte order: uint16_t 0x0102 is appended as 02 01.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

// Reads exactly 8 bytes, which the caller must supply. Bytes 01 02 followed by six zeros give
// 0x0201, on a host of either byte order.
uint64_t ReadLittleEndian(const uint8_t* bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

// Rows of a MAPI table, freed with the function table's FreeProws.
class Rows {
 public:
  // Keeps a reference to the function table, so the table must outlive this object.
  explicit Rows(const MapiFunctionTable& mapi) : m_mapi(mapi) {}
  ~Rows() {
    if (m_rows != nullptr) m_mapi.FreeProws(m_rows);
  }
  // Copying is disabled because two owners would pass the same row set to FreeProws twice.
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  // Output slot for HrQueryAllRows. Use it once per object: a second fill would overwrite the
  // pointer without freeing the first row set.
  mapi::SRowSet** Ref() noexcept { return &m_rows; }
  mapi::ULONG count() const noexcept { return m_rows == nullptr ? 0 : m_rows->cRows; }
  // There is no bounds or null check here, so the index must be below count(), which is 0 while no
  // rows are held.
  const mapi::SRow& operator[](mapi::ULONG i) const noexcept { return m_rows->aRow[i]; }

 private:
  const MapiFunctionTable& m_mapi;
  mapi::SRowSet* m_rows = nullptr;
};

// The value of column `column` of `row` when it holds `tag` (a missing value
// is a PT_ERROR column).
const mapi::SPropValue* Column(const mapi::SRow& row, mapi::ULONG column, mapi::ULONG tag) noexcept {
  // The bounds test comes first so that lpProps is not read past cValues. `column` is the tag's
  // position in the array given to HrQueryAllRows, so the two must be changed together.
  if (column >= row.cValues || row.lpProps[column].ulPropTag != tag) return nullptr;
  return &row.lpProps[column];
}

}  // namespace

// Folds the 16-byte MD5 into 64 bits by XORing its two halves, each read as little-endian. Halves
// reading 0xF0 and 0x0F would give 0xFF.
uint64_t MessageDigest(std::span<const uint8_t> input) {
  uint8_t md5[16] = {};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success. Failure, for instance where the crypto library refuses MD5,
  // throws instead of hashing the zeroed buffer.
  if (EVP_Digest(input.data(), input.size(), md5, &length, EVP_md5(), nullptr) != 1 || length != sizeof(md5)) {
    throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eUnexpected);
  }
  return ReadLittleEndian(md5) ^ ReadLittleEndian(md5 + 8);
}

// Puts the session and message in the scope's keeping and works with the pointers Keep returns.
// The scope is created before either Keep call, and both calls must precede the move of the
// context, which takes the scope along.
zyn::objptr_t<MailMessageImpl> MailMessageImpl::Create(zyn::objptr_t<zyn::ITracer> tracer,
                                                       com::ComPtr<mapi::IMAPISession> session,
                                                       com::ComPtr<mapi::IMessage> message,
                                                       std::shared_ptr<const MapiFunctionTable> mapi,
                                                       std::shared_ptr<InvokeDispatcher> dispatcher,
                                                       std::shared_ptr<MapiPropertiesAccessor> accessor) {
  MessageContext context;
  context.tracer = std::move(tracer);
  context.mapi = std::move(mapi);
  context.dispatcher = std::move(dispatcher);
  context.scope = std::make_shared<MessageScope>();
  context.messageAccessor = std::move(accessor);
  mapi::IMAPISession* rawSession = context.scope->Keep(std::move(session));
  context.message = context.scope->Keep(std::move(message));
  return zyn::objptr_t<MailMessageImpl>(
      zyn::detail::NewAllocatedObject<MailMessageImpl>(nullptr, std::move(context), rawSession));
}

MailMessageImpl::MailMessageImpl(MessageContext context, mapi::IMAPISession* session)
    : m_context(std::move(context)), m_session(session) {}

// Builds "[To:..][Subject:..][Time:..]" when a provider submit time exists, otherwise
// "[From:..]..." with the first time found. With no times and no subject the result is
// "[From:None][Subject:][Time:]". Hash digests this text when there is no entry id, so changing
// the format changes those hashes.
std::string MailMessageImpl::Description() {
  MapiPropertiesAccessor& accessor = *m_context.messageAccessor;
  std::string text;
  // The time is later read through Narrow, so the accessor must deliver these time properties as
  // kString values.
  std::optional<zyn::SerValue> time = accessor.FindProperty(mapi::PR_PROVIDER_SUBMIT_TIME);
  if (time) {
    text += "[To:" + Narrow(accessor.GetProperty(mapi::PR_DISPLAY_TO_A));
  } else {
    text += "[From:";
    time = accessor.FindProperty(mapi::PR_CLIENT_SUBMIT_TIME);
    if (time) {
      const std::optional<zyn::SerValue> sender = accessor.FindProperty(mapi::PR_SENDER_NAME_A);
      text += sender ? Narrow(*sender) : std::string("None");
    } else {
      // Without either submit time the sender is not looked up at all; "None" is written and the
      // creation time, if present, fills the time field.
      time = accessor.FindProperty(mapi::PR_CREATION_TIME);
      text += "None";
    }
  }
  text += "][Subject:" + NarrowOrEmpty(accessor.FindProperty(mapi::PR_SUBJECT_A));
  text += "][Time:" + NarrowOrEmpty(time) + "]";
  return text;
}

zyn::result_t MailMessageImpl::GetDescription(zyn::string_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  // Description can throw while this method is noexcept, so it relies on Invoke to turn an
  // exception into a result code. The output is assigned after the text is complete, so a throw in
  // Description leaves it untouched.
  return m_context.dispatcher->Invoke([&] { *out = ToFramework(Description()); });
}

// Digests, in order: the entry id or the description, 8 bytes per readable body size, the 2-byte
// attachment flag, then 4 bytes per usable attachment size. A 24-byte id, two bodies and two
// attachments make 24 + 16 + 2 + 8 = 50 bytes. Order and widths are part of the hash: altering
// either changes the value for the same message.
uint64_t MailMessageImpl::Hash() {
  MapiPropertiesAccessor& accessor = *m_context.messageAccessor;
  zyn::ITracer* tracer = m_context.tracer.get();
  std::vector<uint8_t> input;
  if (const std::optional<zyn::SerValue> id = accessor.FindProperty(mapi::PR_ENTRYID)) {
    const zyn::vector_t<uint8_t>& bytes = id->Get<zyn::ser_kind::kByteVector>();
    input.assign(bytes.begin(), bytes.end());
  } else {
    const std::string description = Description();
    input.assign(description.begin(), description.end());
  }
  struct BodySize {
    mapi::ULONG tag;
    const char* label;
  };
  for (const BodySize body :
       {BodySize{mapi::PR_BODY_A, "PR_BODY size="}, {mapi::PR_BODY_HTML_A, "PR_BODY_HTML size="}}) {
    // The try sits inside the loop so that failing to read one body still lets the other be
    // measured. The append is its last step, so a failure before it adds no bytes.
    try {
      com::ComPtr<com::IStream> stream = accessor.GetStreamProperty(body.tag, kAccessRead, 0);
      com::STATSTG stat{};
      // STATFLAG_NONAME asks Stat not to allocate a name, so there is no string to free
      // afterwards.
      ThrowIfFailed(stream->Stat(&stat, com::STATFLAG_NONAME), __FILE__, __LINE__);
      ZYN_TRACE(tracer, zyn::ITracer::tlINF) << body.label << stat.cbSize;
      AppendLittleEndian<uint64_t>(input, stat.cbSize);
    } catch (...) {
      // A body the message lacks (or cannot give) is left out of the digest.
      (void)zyn::ManageException(tracer);
    }
  }
  const std::optional<zyn::SerValue> hasAttach = accessor.FindProperty(mapi::PR_HASATTACH);
  // Guards the dereference below: unlike the bodies, this property is required for a hash.
  ZYN_CHECK(hasAttach.has_value());
  const uint16_t flag = static_cast<uint16_t>(hasAttach->Get<zyn::ser_kind::kInt16>());
  AppendLittleEndian<uint16_t>(input, flag);
  // The flag is already in the input at this point, so a message without attachments still
  // contributes two zero bytes. Any nonzero value goes on to the attachment table.
  if (flag == 0) {
    ZYN_TRACE(tracer, zyn::ITracer::tlINF) << "No attachments";
    return MessageDigest(input);
  }
  com::ComPtr<mapi::IMAPITable> table;
  ThrowIfFailed(m_context.message->GetAttachmentTable(0, table.Ref()), __FILE__, __LINE__);
  // The order here fixes the indices passed to Column below: size is 0, number is 1.
  mapi::SizedSPropTagArray<2> columns{2, {mapi::PR_ATTACH_SIZE, mapi::PR_ATTACH_NUM}};
  Rows rows(*m_context.mapi);
  // Null restriction and sort order with a row limit of 0 ask for all rows in the table's own
  // order.
  ThrowIfFailed(m_context.mapi->HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Ref()), __FILE__,
                __LINE__);
  for (mapi::ULONG i = 0; i < rows.count(); ++i) {
    const mapi::SPropValue* size = Column(rows[i], 0, mapi::PR_ATTACH_SIZE);
    const mapi::SPropValue* number = Column(rows[i], 1, mapi::PR_ATTACH_NUM);
    ZYN_TRACE(tracer, zyn::ITracer::tlINF)
        << "PR_ATTACH_SIZE[" << (number != nullptr ? std::to_string(number->Value.ul) : std::string("missing")).c_str()
        << "]: " << (size != nullptr ? std::to_string(size->Value.ul) : std::string("missing")).c_str();
    // The number is required but not digested. Sizes go in by row order: 10 and 20 append 0A 00 00
    // 00 14 00 00 00. A row lacking either value is traced as "missing" and adds nothing.
    if (size != nullptr && number != nullptr) AppendLittleEndian<uint32_t>(input, size->Value.ul);
  }
  return MessageDigest(input);
}

zyn::result_t MailMessageImpl::GetHash(uint64_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] { *out = Hash(); });
}

// Formats the sender as "name" <type:address>. Absent properties become empty text and not errors,
// so a message with none of the three yields "" <:>.
zyn::result_t MailMessageImpl::GetSender(zyn::string_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    MapiPropertiesAccessor& accessor = *m_context.messageAccessor;
    const std::string text = "\"" + NarrowOrEmpty(accessor.FindProperty(mapi::PR_SENDER_NAME_A)) + "\" <" +
                             NarrowOrEmpty(accessor.FindProperty(mapi::PR_SENDER_ADDRTYPE_A)) + ":" +
                             NarrowOrEmpty(accessor.FindProperty(mapi::PR_SENDER_EMAIL_ADDRESS_A)) + ">";
    *out = ToFramework(text);
  });
}

// Resolves the address through the address book: sender entry id, to entry, to mail user, to its
// SMTP property. A failure at any step throws inside Invoke before the output is written.
zyn::result_t MailMessageImpl::GetSenderSmtpAddress(zyn::string_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    const zyn::SerValue id = m_context.messageAccessor->GetProperty(mapi::PR_SENDER_ENTRYID);
    // This refers to storage inside `id`, which therefore has to stay alive until OpenEntry has
    // read the bytes.
    const zyn::vector_t<uint8_t>& bytes = id.Get<zyn::ser_kind::kByteVector>();
    com::ComPtr<mapi::IAddrBook> book;
    // AB_NO_DIALOG keeps the address book from showing dialogs while it is opened.
    ThrowIfFailed(m_session->OpenAddressBook(0, nullptr, mapi::AB_NO_DIALOG, book.Ref()), __FILE__, __LINE__);
    com::ComPtr<com::IUnknown> entry;
    mapi::ULONG type = 0;
    ThrowIfFailed(book->OpenEntry(static_cast<mapi::ULONG>(bytes.size()), bytes.data(), nullptr, mapi::MAPI_BEST_ACCESS,
                                  &type, entry.Ref()),
                  __FILE__, __LINE__);
    com::ComPtr<mapi::IMailUser> user;
    // An entry that is not a mail user, such as a distribution list, is stopped by this check
    // before its SMTP address is requested.
    ZYN_CHECK(com::SUCCEEDED(entry->QueryInterface(mapi::IID_IMailUser, user.VoidRef())));
    mapi::SPropValue* value = nullptr;
    ThrowIfFailed(m_context.mapi->HrGetOneProp(user.Get(), mapi::PR_SMTP_ADDRESS_A, &value), __FILE__, __LINE__);
    // HrGetOneProp allocates the value, and MAPIFreeBuffer from the same table releases it. Taking
    // ownership at once covers the exit by exception as well.
    const std::unique_ptr<mapi::SPropValue, mapi::ULONG (*)(void*)> freed(value, m_context.mapi->MAPIFreeBuffer);
    // Points into the buffer owned by `freed`, so it must be used before that goes out of scope. A
    // null pointer becomes an empty result.
    const char* text = value->Value.lpszA;
    *out = ToFramework(text != nullptr ? std::string_view(text) : std::string_view());
  });
}

// Lists the "To" recipients as "name" <type:address>; with a trailing separator after each. Cc and
// Bcc rows are skipped, so a table holding just those gives empty text with success, whereas an
// empty table gives ePropertyNotFound.
zyn::result_t MailMessageImpl::GetRecipients(zyn::string_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    com::ComPtr<mapi::IMAPITable> table;
    ThrowIfFailed(m_context.message->GetRecipientTable(0, table.Ref()), __FILE__, __LINE__);
    mapi::SizedSPropTagArray<4> columns{
        4, {mapi::PR_RECIPIENT_TYPE, mapi::PR_DISPLAY_NAME_A, mapi::PR_ADDRTYPE_A, mapi::PR_EMAIL_ADDRESS_A}};
    Rows rows(*m_context.mapi);
    ThrowIfFailed(m_context.mapi->HrQueryAllRows(table.Get(), columns.Get(), nullptr, nullptr, 0, rows.Ref()), __FILE__,
                  __LINE__);
    if (rows.count() == 0) throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::ePropertyNotFound);
    std::string text;
    for (mapi::ULONG i = 0; i < rows.count(); ++i) {
      const mapi::SPropValue* type = Column(rows[i], 0, mapi::PR_RECIPIENT_TYPE);
      const mapi::SPropValue* name = Column(rows[i], 1, mapi::PR_DISPLAY_NAME_A);
      const mapi::SPropValue* addressType = Column(rows[i], 2, mapi::PR_ADDRTYPE_A);
      const mapi::SPropValue* address = Column(rows[i], 3, mapi::PR_EMAIL_ADDRESS_A);
      // The null tests come before the string pointers are used below; a row lacking any of the
      // four columns is left out whole.
      if (type == nullptr || type->Value.l != mapi::MAPI_TO || name == nullptr || addressType == nullptr ||
          address == nullptr) {
        continue;
      }
      text += std::string("\"") + name->Value.lpszA + "\" <" + addressType->Value.lpszA + ":" + address->Value.lpszA +
              ">; ";
    }
    *out = ToFramework(text);
  });
}

// Reads the wide-character subject and reports an absent one as ePropertyNotFound, where
// Description would show it as blank.
zyn::result_t MailMessageImpl::GetSubject(zyn::wstring_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    const std::optional<zyn::SerValue> subject = m_context.messageAccessor->FindProperty(mapi::PR_SUBJECT_W);
    if (!subject) throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::ePropertyNotFound);
    *out = subject->Get<zyn::ser_kind::kWString>();
  });
}

// As with the subject, absent headers are an error, so a caller can tell them from headers that
// are present but empty.
zyn::result_t MailMessageImpl::GetHeaders(zyn::string_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    const std::optional<zyn::SerValue> headers =
        m_context.messageAccessor->FindProperty(mapi::PR_TRANSPORT_MESSAGE_HEADERS_A);
    if (!headers) throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::ePropertyNotFound);
    *out = headers->Get<zyn::ser_kind::kString>();
  });
}

// Shared by the three body getters below, which differ just in the tag and leave the null check to
// this method.
zyn::result_t MailMessageImpl::Body(mapi::ULONG tag, mail::IMailPart** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    zyn::objptr_t<mail::IMailPart> part =
        MakeBodyPart(m_context.messageAccessor, tag, m_context.tracer, m_context.dispatcher, m_context.mapi);
    // QueryInterface gives the caller a reference of its own, so the part outlives the local
    // pointer released on return.
    ZYN_CHECK_RESULT(part->QueryInterface(mail::IMailPart::uuid, reinterpret_cast<void**>(out)));
  });
}

zyn::result_t MailMessageImpl::GetPlainBody(mail::IMailPart** out) noexcept { return Body(mapi::PR_BODY_A, out); }
zyn::result_t MailMessageImpl::GetHtmlBody(mail::IMailPart** out) noexcept { return Body(mapi::PR_BODY_HTML_A, out); }
zyn::result_t MailMessageImpl::GetRtfBody(mail::IMailPart** out) noexcept { return Body(mapi::PR_RTF_COMPRESSED, out); }

zyn::result_t MailMessageImpl::GetAttachments(mail::IMailAttachments** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    // Passes on this message's context, so the enumerator works with the same scope, accessor and
    // dispatcher.
    zyn::objptr_t<AttachmentsEnum> attachments = AttachmentsEnum::Create(m_context);
    ZYN_CHECK_RESULT(attachments->QueryInterface(mail::IMailAttachments::uuid, reinterpret_cast<void**>(out)));
  });
}

zyn::result_t MailMessageImpl::SetSubject(const zyn::wstring_t* subject) noexcept {
  if (subject == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    // The test precedes the write, so a refused change returns eNotSupported with the subject
    // untouched.
    if (IsSmimeMessage(*m_context.messageAccessor)) {
      ZYN_TRACE(m_context.tracer.get(), zyn::ITracer::tlWRN)
          << "Subject change blocked, because the message is encrypted or signed";
      throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotSupported);
    }
    m_context.messageAccessor->SetProperty(mapi::PR_SUBJECT_W, subject->view());
  });
}

// Walks the attachments from the start and collects the embedded messages. Unlike the getters
// above it does not go through the dispatcher: it runs on the calling thread, and exceptions reach
// the caller.
std::vector<EmbeddedMessage> MailMessageImpl::GetEmbeddedMessages() {
  zyn::objptr_t<AttachmentsEnum> attachments = AttachmentsEnum::Create(m_context);
  attachments->Rewind();
  std::vector<EmbeddedMessage> found;
  for (;;) {
    // A fresh object on each pass, because the previous one may have been moved into the result.
    EmbeddedMessage next;
    const AttachmentsEnum::Found kind = attachments->NextEmbeddedMessage(&next);
    if (kind == AttachmentsEnum::Found::kEnd) break;
    // Results other than kFound and kEnd add nothing but continue the walk, so one unsuitable
    // attachment does not hide later ones.
    if (kind == AttachmentsEnum::Found::kFound) found.push_back(std::move(next));
  }
  return found;
}

bool MailMessageImpl::HasUnsavedChanges() const noexcept {
  const MapiPropertiesAccessor& accessor = *m_context.messageAccessor;
  // IsClosed is tested first so that a closed accessor is not asked whether it is dirty. Changed
  // attachments count even when the message's own accessor is closed.
  return (!accessor.IsClosed() && accessor.IsDirty()) || m_context.scope->AnyAttachmentDirty();
}

// Saves first, while the scope is still attached, then detaches whether or not the save succeeded.
// The returned code is that of the save.
zyn::result_t MailMessageImpl::SaveAndDetach() noexcept {
  const zyn::result_t saved = m_context.messageAccessor->SaveAndClose();
  m_context.scope->Detach();
  return saved;
}

}  // namespace plugins::mail_processing
