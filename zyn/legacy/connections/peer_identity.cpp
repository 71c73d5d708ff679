// zyn/legacy/connections/peer_identity.cpp
#include "zyn/legacy/connections/peer_identity.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "zyn/base/exception.h"

namespace zyn::legacy {
namespace {

// Reduces a peer's address to one fixed 32-bit number and hands it, wrapped in an object, to a
// rundown listener. NotifyRundownListener looks for the listener first, so CreatePeerIdentity runs
// only when there is one to tell.
class PeerIdentity : public ObjectImpl<IPeerIdentityObject, IPeerIdentity> {
 public:
  explicit PeerIdentity(uint32_t value) noexcept : m_value(value) {}
  result_t GetValue(uint32_t* out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    *out = m_value;
    return sOk;
  }

 private:
  const uint32_t m_value;
};

}  // namespace

result_t CreatePeerIdentity(const RemoteProcessAddress& address, objptr_t<IPeerIdentityObject>* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  uint32_t value = address.processId;
  if (value == 0) {
    // strnlen stops at the array's end, so a host that fills it without a terminator is still read
    // within bounds.
    const std::string host(address.host, strnlen(address.host, sizeof address.host));
    value = static_cast<uint32_t>(::inet_addr(host.c_str()));
  }
  objptr_t<PeerIdentity> made;
  if (const result_t r = NewObject(nullptr, nullptr, made, value); ZYN_FAILED(r)) return r;
  out->reset(static_cast<IPeerIdentityObject*>(made.get()));
  return sOk;
}

void NotifyRundownListener(IObject* startObject, const RemoteProcessAddress& address, ITracer* tracer) noexcept {
  if (startObject == nullptr) return;
  objptr_t<ILegacyRundownListener> listener;
  // A query that succeeds but leaves the pointer null also counts as no listener.
  if (ZYN_FAILED(startObject->QueryInterface(ILegacyRundownListener::uuid, listener.VoidRef())) || !listener) return;
  objptr_t<IPeerIdentityObject> peer;
  if (ZYN_FAILED(CreatePeerIdentity(address, &peer))) return;
  try {
    (void)listener->OnClientRundown(&address, peer.get());
  } catch (...) {
    (void)ManageException(tracer, "rundown listener: ");
  }
}

}  // namespace zyn::legacy
