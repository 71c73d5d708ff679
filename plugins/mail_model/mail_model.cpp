// plugins/mail_model/mail_model.cpp
#include "plugins/mail_model/mail_model.h"

#include <algorithm>

namespace plugins::mail::model {

using zyn::result_t;

// Serves one in-memory mail message through the mail interfaces. Message gives out its bodies and,
// acting as its own enumerator, its attachments; each Part makes a new Stream that copies from the
// part's bytes. Hand is the way out for objects that their owner keeps: it takes a reference for
// the caller before storing the pointer. What a scan changes stays behind as a deleted flag, a new
// name or a new subject, and several of the calls leave an entry in the message's log.
template <typename T>
result_t Hand(T* object, T** out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  object->AddRef();
  *out = object;
  return zyn::sOk;
}

// ---------------------------------------------------------------------------
// Stream: a cursor over a part's bytes, made per GetStream.

namespace {

// Read-only: Write and SetSize are refused, and Commit succeeds because nothing can be pending.
// The count starts at one, which is the caller's reference from GetStream, and the object deletes
// itself when it reaches zero.
class Stream final : public IMailStream {
 public:
  // This reference is given back in the destructor but does not keep the part alive, since
  // Part::Release never deletes. The message that owns the part must outlive the stream.
  explicit Stream(Part* part) : m_part(part) { m_part->AddRef(); }
  uint32_t AddRef() noexcept override { return ++m_refs; }
  uint32_t Release() noexcept override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  result_t QueryInterface(zyn::iid_t iid, void** out) noexcept override {
    if (iid != 0 && iid != IMailStream::uuid) {
      *out = nullptr;
      return zyn::eNoInterface;
    }
    *out = static_cast<IMailStream*>(this);
    AddRef();
    return zyn::sOk;
  }
  result_t Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept override {
    // Seek and Read keep m_position within the data, so the subtraction does not wrap as long as
    // the data is not shrunk under an open stream. With 100 bytes, position 90 and a buffer of 64,
    // n is 10. At the end n is 0 and the result is still sOk, so a reader has to stop on a zero
    // count.
    const size_t n = std::min(buffer->size(), m_part->data.size() - m_position);
    std::copy_n(m_part->data.data() + m_position, n, buffer->begin());
    m_position += n;
    *buffer = zyn::range_t<uint8_t>(buffer->begin(), buffer->begin() + n);
    *done = static_cast<uint32_t>(n);
    // A read per chunk: its entry is made only when the log is kept.
    if (m_part->message->logging()) m_part->message->Note("Read " + std::to_string(n));
    return zyn::sOk;
  }
  result_t Write(zyn::range_t<const uint8_t>, uint32_t*) noexcept override { return zyn::eAccessDenied; }
  result_t Seek(uint32_t origin, int64_t offset) noexcept override {
    // Any origin other than 0 and 1 counts from the end. With 100 bytes, origin 2 and offset -10
    // lead to 90, and offset -101 leads to -1, which is refused with the position unchanged.
    // Landing on 100 itself is allowed.
    const int64_t base = origin == 0   ? 0
                         : origin == 1 ? static_cast<int64_t>(m_position)
                                       : static_cast<int64_t>(m_part->data.size());
    const int64_t to = base + offset;
    if (to < 0 || to > static_cast<int64_t>(m_part->data.size())) return zyn::eInvalidArgument;
    m_position = static_cast<size_t>(to);
    return zyn::sOk;
  }
  result_t GetSize(uint64_t* out) noexcept override {
    *out = m_part->data.size();
    return zyn::sOk;
  }
  result_t SetSize(uint64_t) noexcept override { return zyn::eAccessDenied; }
  result_t Commit() noexcept override { return zyn::sOk; }

 private:
  ~Stream() { m_part->Release(); }
  Part* m_part;
  std::atomic<uint32_t> m_refs{1};
  size_t m_position = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Part

Part::Part(Message* owner, std::string partName, std::vector<uint8_t> bytes)
    : message(owner), name(std::move(partName)), data(std::move(bytes)) {}

result_t Part::QueryInterface(zyn::iid_t iid, void** out) noexcept {
  if (iid != 0 && iid != IMailPart::uuid) {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  return Hand(static_cast<IMailPart*>(this), reinterpret_cast<IMailPart**>(out));
}
result_t Part::Delete() noexcept {
  message->Note("Delete " + name);
  // The part stays in Message::parts, so indexes and open streams remain valid; Next and
  // FindByName step over it from now on.
  deleted = true;
  return zyn::sOk;
}
result_t Part::GetStream(uint32_t access, uint32_t, IMailStream** out) noexcept {
  message->Note("GetStream " + name);
  if (out == nullptr) return zyn::eInvalidArgument;
  if (ZYN_FAILED(streamFailure)) return streamFailure;
  // A request for reading and writing together, access 3, is refused as a whole and does not fall
  // back to a read-only stream.
  if ((access & kStreamWrite) != 0) return zyn::eNotSupported;
  *out = new (std::nothrow) Stream(this);
  return *out == nullptr ? zyn::eOutOfMemory : zyn::sOk;
}
result_t Part::GetName(zyn::string_t* out) noexcept {
  *out = zyn::string_t(reinterpret_cast<const char8_t*>(name.c_str()));
  return zyn::sOk;
}
result_t Part::GetFileName(zyn::string_t* out) noexcept { return GetName(out); }
result_t Part::GetContentType(zyn::string_t* out) noexcept {
  *out = zyn::string_t(u8"application/octet-stream");
  return zyn::sOk;
}
result_t Part::GetSize(uint64_t* out) noexcept {
  *out = data.size();
  return zyn::sOk;
}
result_t Part::SetName(const zyn::string_t* newName) noexcept {
  if (newName == nullptr) return zyn::eInvalidArgument;
  name.assign(reinterpret_cast<const char*>(newName->data()), newName->size());
  message->Note("SetName " + name);
  return zyn::sOk;
}

// ---------------------------------------------------------------------------
// Message

result_t Message::QueryInterface(zyn::iid_t iid, void** out) noexcept {
  // The cast selects the matching base of an object that has two interface bases; storing a plain
  // this would give the wrong address for one of them. Id 0 is answered with the IMailMessage
  // side.
  if (iid == 0 || iid == IMailMessage::uuid)
    return Hand(static_cast<IMailMessage*>(this), reinterpret_cast<IMailMessage**>(out));
  if (iid == IMailAttachments::uuid) {
    return Hand(static_cast<IMailAttachments*>(this), reinterpret_cast<IMailAttachments**>(out));
  }
  *out = nullptr;
  return zyn::eNoInterface;
}
result_t Message::GetDescription(zyn::string_t* out) noexcept {
  *out = zyn::string_t(u8"test message");
  return zyn::sOk;
}
result_t Message::GetHash(uint64_t* out) noexcept {
  *out = 0x0123456789ABCDEFull;
  return zyn::sOk;
}
result_t Message::GetSender(zyn::string_t* out) noexcept {
  *out = zyn::string_t(u8"\"Sender\" <SMTP:sender@example.org>");
  return zyn::sOk;
}
result_t Message::GetSenderSmtpAddress(zyn::string_t* out) noexcept {
  *out = zyn::string_t(u8"sender@example.org");
  return zyn::sOk;
}
result_t Message::GetRecipients(zyn::string_t*) noexcept { return zyn::ePropertyNotFound; }
result_t Message::GetSubject(zyn::wstring_t* out) noexcept {
  *out = zyn::wstring_t(subject.c_str());
  return zyn::sOk;
}
result_t Message::GetHeaders(zyn::string_t*) noexcept { return zyn::ePropertyNotFound; }
result_t Message::GetPlainBody(IMailPart** out) noexcept {
  return plainBody ? Hand(static_cast<IMailPart*>(plainBody.get()), out) : zyn::ePropertyNotFound;
}
result_t Message::GetHtmlBody(IMailPart** out) noexcept {
  return htmlBody ? Hand(static_cast<IMailPart*>(htmlBody.get()), out) : zyn::ePropertyNotFound;
}
result_t Message::GetRtfBody(IMailPart**) noexcept { return zyn::ePropertyNotFound; }
result_t Message::GetAttachments(IMailAttachments** out) noexcept {
  Note("GetAttachments");
  // The cursor belongs to the message, so a second GetAttachments during a walk also restarts the
  // first walk.
  m_next = 0;
  return Hand(static_cast<IMailAttachments*>(this), out);
}
result_t Message::SetSubject(const zyn::wstring_t* newSubject) noexcept {
  if (newSubject == nullptr) return zyn::eInvalidArgument;
  subject.assign(newSubject->data(), newSubject->size());
  Note("SetSubject");
  return zyn::sOk;
}
result_t Message::Next(IMailPart** out) noexcept {
  Note("Next");
  while (m_next < parts.size() && parts[m_next]->deleted) ++m_next;
  // Deleted parts are skipped at the start of a call, so a caller may delete the part it has just
  // received and go on with Next.
  if (m_next == parts.size()) return zyn::sFalse;
  return Hand(static_cast<IMailPart*>(parts[m_next++].get()), out);
}
result_t Message::Reset() noexcept {
  m_next = 0;
  return zyn::sOk;
}
result_t Message::FindByName(const char* name, IMailPart** out) noexcept {
  for (auto& part : parts) {
    // The comparison is exact, and the first undeleted part wins when two share a name.
    if (name != nullptr && !part->deleted && part->name == name) return Hand(static_cast<IMailPart*>(part.get()), out);
  }
  return zyn::eNotFound;
}

void Message::AddAttachment(std::string name, size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i);
  // Each part has its own allocation, so pointers already handed out survive the growth of the
  // vector.
  parts.push_back(std::make_unique<Part>(this, std::move(name), std::move(data)));
}

void Message::Note(std::string entry) {
  if (!m_logging) return;
  std::lock_guard<std::mutex> hold(m_lock);
  m_log.push_back(std::move(entry));
}

std::vector<std::string> Message::Log() {
  // The copy is made under the lock, so the caller can walk it while other threads add entries.
  std::lock_guard<std::mutex> hold(m_lock);
  return m_log;
}

}  // namespace plugins::mail::model
