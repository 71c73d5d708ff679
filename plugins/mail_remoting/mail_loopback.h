// plugins/mail_remoting/mail_loopback.h
//
// `plugins::mail::MailLoopback`: the mail interfaces across two ORPC
// connections in one process (zyn::remoting::ConnectionPair over the
// loopback transport-connection pair), with the mail and localisation
// proxy/stub tables and the mail records' meta-information. The server side
// serves the objects it is given, the client side asks for them by
// interface id. The demo's scan runs over it; tests, benchmarks and fuzz
// targets use it too.
//
//   plugins::mail::MailLoopback link(&allocator, &tracer);
//   link.Serve(IMailScanner::uuid, &scanner);
//   zyn::objptr_t<IMailScanner> remote = link.Remote<IMailScanner>();
//
// The served objects (a scanner, the mail model of plugins/mail_model) live
// on the caller's stack and are not deleted at count 0. One thread drives a
// link; the worker delivery runs call-backs on the loopback's threads.
#pragma once

#include <memory>
#include <vector>

#include "zyn/base/object.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/remoting/connection_pair/connection_pair.h"
#include "zyn/remoting/ps_factory/module_ps_factory.h"

namespace plugins::mail {

class MailLoopback {
 public:
  MailLoopback(zyn::IAllocator* allocator, zyn::ITracer* tracer,
               zyn::remoting::Delivery delivery = zyn::remoting::Delivery::kInline);
  ~MailLoopback();
  MailLoopback(const MailLoopback&) = delete;
  MailLoopback& operator=(const MailLoopback&) = delete;

  // The server answers `iid` with `object` (borrowed; asked by
  // QueryInterface(iid) for each lookup).
  void Serve(zyn::iid_t iid, zyn::IObject* object);
  // The client's proxy of what the server serves for I (null on failure;
  // the first call negotiates the features).
  template <typename I>
  zyn::objptr_t<I> Remote() {
    zyn::objptr_t<I> out;
    (void)Lookup(I::uuid, out.VoidRef());
    return out;
  }
  zyn::result_t Lookup(zyn::iid_t iid, void** out);
  // Fails every later send of the client (0: no longer).
  void FailClientSends(zyn::result_t code) noexcept;

  zyn::remoting::ConnectionPair& pair() noexcept { return *m_pair; }

 private:
  zyn::remoting::TableLocator m_typesLocator;
  zyn::objptr_t<zyn::IMetaInfoRegistry> m_types;
  std::vector<zyn::remoting::PSFactoryTableEntry> m_rows;
  std::unique_ptr<zyn::remoting::ConnectionPair> m_pair;
  zyn::objptr_t<zyn::IServiceLocator> m_peer;
};

}  // namespace plugins::mail
