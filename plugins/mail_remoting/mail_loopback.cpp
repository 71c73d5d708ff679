// plugins/mail_remoting/mail_loopback.cpp
#include "plugins/mail_remoting/mail_loopback.h"

#include "plugins/mail_records/mail_records.h"
#include "plugins/mail_remoting/mail_proxy_stubs.h"
#include "zyn/registries/module_meta_info_provider.h"

namespace plugins::mail {

using zyn::result_t;

MailLoopback::MailLoopback(zyn::IAllocator* allocator, zyn::ITracer* tracer, zyn::remoting::Delivery delivery) {
  // Both services have to be in the locator before it is handed to the meta-information provider
  // below.
  m_typesLocator.objects[zyn::IAllocator::uuid] = allocator;
  m_typesLocator.objects[zyn::ITracer::uuid] = tracer;
  (void)zyn::registries::ModuleMetaInfoProvider::Create(&m_typesLocator, GetMailMetaInfoModuleTable(),
                                                        zyn::IMetaInfoRegistry::uuid, m_types.VoidRef());
  for (const auto& row : MailRemotingFactoryTable()) m_rows.push_back(row);
  for (const auto& row : GenericRemotingFactoryTable()) m_rows.push_back(row);
  // The pair gets a view into m_rows, so the vector is filled first; a later push_back could move
  // the rows away.
  m_pair = std::make_unique<zyn::remoting::ConnectionPair>(
      allocator, tracer, delivery, zyn::make_range(m_rows.data(), m_rows.size()), m_types.get());
}

MailLoopback::~MailLoopback() {
  // Released in reverse order of dependence: the peer locator came through the pair's client
  // connection, and the pair was given the registry as a plain pointer.
  m_peer.reset();
  m_pair.reset();
  m_types.reset();
}

void MailLoopback::Serve(zyn::iid_t iid, zyn::IObject* object) { m_pair->server.Serve(iid, object); }

result_t MailLoopback::Lookup(zyn::iid_t iid, void** out) {
  *out = nullptr;
  // Fetched once and kept; while it is still null, the next lookup asks again.
  if (m_peer == nullptr) {
    auto* connection = static_cast<zyn::remoting::IORPCConnection*>(m_pair->client.connection.get());
    if (const result_t r = connection->GetServiceLocator(m_peer.Ref()); ZYN_FAILED(r)) return r;
  }
  return m_peer->GetInterface(iid, 0, out);
}

void MailLoopback::FailClientSends(result_t code) noexcept { m_pair->link.a.failSend = code; }

}  // namespace plugins::mail
