// plugins/mail_remoting/testing/scripted_scanner.cpp
#include "plugins/mail_remoting/testing/scripted_scanner.h"

#include <vector>

namespace plugins::mail::testing {

using zyn::result_t;

// ---------------------------------------------------------------------------
// ScriptedScanner

result_t ScriptedScanner::QueryInterface(zyn::iid_t iid, void** out) noexcept {
  // An iid of 0 is accepted as well as the scanner's own and gets the same pointer. `out` must not
  // be null, as both branches write to it.
  if (iid != 0 && iid != IMailScanner::uuid) {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  AddRef();
  *out = static_cast<IMailScanner*>(this);
  return zyn::sOk;
}

result_t ScriptedScanner::Scan(uint64_t processId, bool incoming, IMailMessage* message) noexcept {
  // The records and counters restart before any check, so after a failed Scan they describe that
  // call up to the failure.
  lastProcessId = processId;
  lastIncoming = incoming;
  bytesRead = 0;
  attachmentsSeen = 0;
  if (message == nullptr) return zyn::eInvalidArgument;
  zyn::objptr_t<IMailAttachments> attachments;
  if (const result_t r = message->GetAttachments(attachments.Ref()); ZYN_FAILED(r)) return r;
  // `script.chunk` must be at least 1, since the read loop ends only on a read shorter than the
  // buffer.
  std::vector<uint8_t> buffer(script.chunk);
  for (;;) {
    zyn::objptr_t<IMailPart> part;
    const result_t next = attachments->Next(part.Ref());
    if (ZYN_FAILED(next)) return next;
    // sFalse is not a failure code, so the end of the list needs its own test after ZYN_FAILED.
    if (next == zyn::sFalse) break;
    ++attachmentsSeen;
    zyn::objptr_t<IMailStream> stream;
    if (const result_t r = part->GetStream(kStreamRead, 0, stream.Ref()); ZYN_FAILED(r)) return r;
    for (;;) {
      // Rebuilt for each pass because Read may shorten the range it is given.
      zyn::range_t<uint8_t> range(buffer.data(), buffer.data() + buffer.size());
      uint32_t done = 0;
      if (const result_t r = stream->Read(&range, &done); ZYN_FAILED(r)) return r;
      // With a chunk of 4096, a stream of 10000 bytes gives 4096, 4096 and 1808, and the third
      // read ends it.
      bytesRead += done;
      // A read shorter than asked for ends the stream, as for any sequential
      // stream: only a part that ends on a chunk's edge takes a read of 0.
      if (done < buffer.size()) break;
    }
    if (script.renameFirst && attachmentsSeen == 1) {
      const zyn::string_t name(u8"renamed.txt");
      if (const result_t r = part->SetName(&name); ZYN_FAILED(r)) return r;
    }
    if (script.deleteSecond && attachmentsSeen == 2) {
      if (const result_t r = part->Delete(); ZYN_FAILED(r)) return r;
    }
  }
  if (script.changeSubject) {
    zyn::wstring_t subject;
    if (const result_t r = message->GetSubject(&subject); ZYN_FAILED(r)) return r;
    std::u16string changed = u"[scanned] ";
    changed.append(subject.data(), subject.size());
    const zyn::wstring_t text(changed.c_str());
    if (const result_t r = message->SetSubject(&text); ZYN_FAILED(r)) return r;
  }
  return script.answer;
}

}  // namespace plugins::mail::testing
