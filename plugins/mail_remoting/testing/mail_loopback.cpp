// plugins/mail_remoting/testing/mail_loopback.cpp
#include "plugins/mail_remoting/testing/mail_loopback.h"

#include "plugins/mail_records/mail_records.h"
#include "plugins/mail_remoting/mail_proxy_stubs.h"
#include "zyn/registries/module_meta_info_provider.h"

namespace plugins::mail::testing {

using zyn::result_t;

// ---------------------------------------------------------------------------
// MailLoopback

MailLoopback::MailLoopback(zyn::IAllocator* allocator, zyn::ITracer* tracer,
                           zyn::remoting::testing::Delivery delivery) {
  // Both services must be in the locator before `Create` below, which receives it to build the
  // meta-information registry.
  m_typesLocator.objects[zyn::IAllocator::uuid] = allocator;
  m_typesLocator.objects[zyn::ITracer::uuid] = tracer;
  (void)zyn::registries::ModuleMetaInfoProvider::Create(&m_typesLocator, GetMailMetaInfoModuleTable(),
                                                      zyn::IMetaInfoRegistry::uuid, m_types.VoidRef());
  // The connection pair is given a range pointing straight into `m_rows`, so both tables are
  // appended before it is built. Growing the vector afterwards could reallocate it and leave that
  // range dangling.
  for (const auto& row : MailRemotingFactoryTable()) m_rows.push_back(row);
  for (const auto& row : GenericRemotingFactoryTable()) m_rows.push_back(row);
  m_pair = std::make_unique<zyn::remoting::testing::ConnectionPair>(
      allocator, tracer, delivery, zyn::make_range(m_rows.data(), m_rows.size()), m_types.get());
}

MailLoopback::~MailLoopback() {
  // Teardown runs from user to used: the locator obtained through the client connection goes
  // first, then the connections, then the registry whose raw pointer they were given.
  m_peer.reset();
  m_pair.reset();
  m_types.reset();
}

void MailLoopback::Serve(zyn::iid_t iid, zyn::IObject* object) { m_pair->server.locator.objects[iid] = object; }

result_t MailLoopback::Lookup(zyn::iid_t iid, void** out) {
  *out = nullptr;
  // The peer locator is fetched once and kept for later lookups. On failure the error is returned
  // with `*out` already null.
  if (m_peer == nullptr) {
    auto* connection = static_cast<zyn::remoting::IORPCConnection*>(m_pair->client.connection.get());
    if (const result_t r = connection->GetServiceLocator(m_peer.Ref()); ZYN_FAILED(r)) return r;
  }
  return m_peer->GetInterface(iid, 0, out);
}

void MailLoopback::FailClientSends(result_t code) noexcept { m_pair->link.a.failSend = code; }


// ---------------------------------------------------------------------------
// ScriptedScanner

result_t ScriptedScanner::QueryInterface(zyn::iid_t iid, void** out) noexcept {
  // Id 0 is accepted as well and yields the same IMailScanner pointer.
  if (iid != 0 && iid != IMailScanner::uuid) {
    *out = nullptr;
    return zyn::eNoInterface;
  }
  AddRef();
  *out = static_cast<IMailScanner*>(this);
  return zyn::sOk;
}

result_t ScriptedScanner::Scan(uint64_t processId, bool incoming, IMailMessage* message) noexcept {
  // The call is recorded and the counters restart before the null check, so even a rejected call
  // replaces the previous scan's results.
  lastProcessId = processId;
  lastIncoming = incoming;
  bytesRead = 0;
  attachmentsSeen = 0;
  if (message == nullptr) return zyn::eInvalidArgument;
  zyn::objptr_t<IMailAttachments> attachments;
  if (const result_t r = message->GetAttachments(attachments.Ref()); ZYN_FAILED(r)) return r;
  std::vector<uint8_t> buffer(script.chunk);
  for (;;) {
    zyn::objptr_t<IMailPart> part;
    const result_t next = attachments->Next(part.Ref());
    if (ZYN_FAILED(next)) return next;
    // `sFalse` marks the end of the enumeration and is not a failure code, so it needs its own
    // test after `ZYN_FAILED`.
    if (next == zyn::sFalse) break;
    ++attachmentsSeen;
    zyn::objptr_t<IMailStream> stream;
    if (const result_t r = part->GetStream(kStreamRead, 0, stream.Ref()); ZYN_FAILED(r)) return r;
    for (;;) {
      // The range is rebuilt over the whole buffer for each read. With a chunk of 4096, a
      // 10000-byte stream read in full chunks gives 4096, 4096, 1808 and then 0, which ends the
      // loop.
      zyn::range_t<uint8_t> range(buffer.data(), buffer.data() + buffer.size());
      uint32_t done = 0;
      if (const result_t r = stream->Read(&range, &done); ZYN_FAILED(r)) return r;
      if (done == 0) break;
      bytesRead += done;
    }
    if (script.renameFirst && attachmentsSeen == 1) {
      const zyn::string_t name(u8"renamed.txt");
      if (const result_t r = part->SetName(&name); ZYN_FAILED(r)) return r;
    }
    // The part has been counted and read by now, so a deleted attachment still contributes to
    // `attachmentsSeen` and `bytesRead`.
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
