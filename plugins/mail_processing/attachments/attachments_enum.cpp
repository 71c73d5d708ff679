// plugins/mail_processing/attachments/attachments_enum.cpp
#include "plugins/mail_processing/attachments/attachments_enum.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "plugins/helpers/hresult_exception.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

namespace {

// File and line are passed in so that the exception names the failing call and not this helper.
// Only failure codes throw; MAPI warnings count as success.
void ThrowIfFailed(com::HRESULT hr, const char* file, uint32_t line) {
  if (com::FAILED(hr)) throw helpers::HResultCodeException(file, line, hr);
}

}  // namespace

zyn::objptr_t<AttachmentsEnum> AttachmentsEnum::Create(const MessageContext& context) {
  return zyn::objptr_t<AttachmentsEnum>(zyn::detail::NewAllocatedObject<AttachmentsEnum>(nullptr, context));
}

AttachmentsEnum::AttachmentsEnum(MessageContext context) : m_context(std::move(context)) {
  com::ComPtr<mapi::IMAPITable> table;
  ThrowIfFailed(m_context.message->GetAttachmentTable(0, table.Ref()), __FILE__, __LINE__);
  // With a single column the number is at lpProps[0] of each row; everything else about an
  // attachment is read after opening it.
  mapi::SizedSPropTagArray<1> columns{1, {mapi::PR_ATTACH_NUM}};
  ThrowIfFailed(table->SetColumns(columns.Get(), 0), __FILE__, __LINE__);
  // The scope takes over the reference and `m_table` is a bare pointer, valid only as long as the
  // scope keeps the table.
  m_table = m_context.scope->Keep(std::move(table));
  Rewind();
}

// Moves the one cursor that Next, FindByName and NextEmbeddedMessage share, so a rewind affects
// them all.
void AttachmentsEnum::Rewind() {
  ThrowIfFailed(m_table->SeekRow(mapi::BOOKMARK_BEGINNING, 0, nullptr), __FILE__, __LINE__);
}

std::optional<mapi::ULONG> AttachmentsEnum::NextNumber() {
  mapi::SRowSet* raw = nullptr;
  ThrowIfFailed(m_table->QueryRows(1, 0, &raw), __FILE__, __LINE__);
  const auto freeRows = [this](mapi::SRowSet* rows) { m_context.mapi->FreeProws(rows); };
  // Frees the row set on every way out, including the throw below; unique_ptr does not call its
  // deleter on null.
  const std::unique_ptr<mapi::SRowSet, decltype(freeRows)> rows(raw, freeRows);
  if (rows == nullptr || rows->cRows == 0) return std::nullopt;
  const mapi::SRow& row = rows->aRow[0];
  // MAPI returns a column it cannot supply under an error tag, so the tag is compared before the
  // value is read as a number.
  if (row.cValues == 0 || row.lpProps[0].ulPropTag != mapi::PR_ATTACH_NUM) {
    throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotFound);
  }
  // The number is copied into the result before `rows` frees the memory it lies in.
  return row.lpProps[0].Value.ul;
}

zyn::objptr_t<AttachmentProvider> AttachmentsEnum::NextAttachment(bool allowEmbedded) {
  const std::optional<mapi::ULONG> number = NextNumber();
  if (!number) return nullptr;
  return AttachmentProvider::Create(*number, m_context, allowEmbedded);
}

zyn::result_t AttachmentsEnum::Next(mail::IMailPart** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  // Carries the end of the table out of the lambda, which can otherwise only succeed or throw.
  bool end = false;
  const zyn::result_t r = m_context.dispatcher->Invoke([&] {
    zyn::objptr_t<AttachmentProvider> part = NextAttachment(false);
    if (!part) {
      end = true;
      return;
    }
    ZYN_CHECK_RESULT(part->QueryInterface(mail::IMailPart::uuid, reinterpret_cast<void**>(out)));
  });
  // An error code wins over the end flag; sFalse replaces only a plain sOk.
  return r == zyn::sOk && end ? zyn::sFalse : r;
}

zyn::result_t AttachmentsEnum::Reset() noexcept {
  return m_context.dispatcher->Invoke([&] { Rewind(); });
}

zyn::result_t AttachmentsEnum::FindByName(const char* name, mail::IMailPart** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_context.dispatcher->Invoke([&] {
    // A caller that passes no name asks for the empty one.
    std::string text = name != nullptr ? std::string(name) : std::string();
    mapi::SPropValue value{};
    value.ulPropTag = mapi::PR_DISPLAY_NAME_A;
    // `value` points into `text`, so `text` has to live until FindRow returns; lpszA also needs a
    // writable char pointer, which `name` is not.
    value.Value.lpszA = text.data();
    mapi::SRestriction restriction{};
    restriction.rt = mapi::RES_PROPERTY;
    restriction.res.resProperty = mapi::SPropertyRestriction{mapi::RELOP_EQ, mapi::PR_DISPLAY_NAME_A, &value};
    // Searches from the first row wherever the cursor stands, and stops on the match without
    // passing it. NextAttachment then reads that same row: for "two" among one, two, three it
    // opens "two" and leaves the cursor at "three".
    ThrowIfFailed(m_table->FindRow(&restriction, mapi::BOOKMARK_BEGINNING, 0), __FILE__, __LINE__);
    zyn::objptr_t<AttachmentProvider> part = NextAttachment(false);
    ZYN_CHECK(part);
    ZYN_CHECK_RESULT(part->QueryInterface(mail::IMailPart::uuid, reinterpret_cast<void**>(out)));
  });
}

AttachmentsEnum::Found AttachmentsEnum::NextEmbeddedMessage(EmbeddedMessage* out) noexcept {
  std::optional<mapi::ULONG> number;
  try {
    // Kept in a try block of its own because a failure here may not have moved the cursor:
    // reporting kOther could make the caller's loop run for ever.
    number = NextNumber();
  } catch (...) {
    // The table itself failed: nothing more can be walked.
    (void)zyn::ManageException(m_context.tracer.get());
    return Found::kEnd;
  }
  if (!number) return Found::kEnd;
  try {
    // An attachment that fails to open is passed over: the cursor is past
    // it, and the embedded messages after it are still found.
    const zyn::objptr_t<AttachmentProvider> part = AttachmentProvider::Create(*number, m_context, true);
    com::ComPtr<mapi::IMessage> message = part->GetEmbeddedMessage();
    if (!message) return Found::kOther;
    // `out` is written only on kFound; the other results leave it untouched.
    out->message = std::move(message);
    out->attachment = part->accessor();
    return Found::kFound;
  } catch (...) {
    (void)zyn::ManageException(m_context.tracer.get());
    return Found::kOther;
  }
}

}  // namespace plugins::mail_processing
