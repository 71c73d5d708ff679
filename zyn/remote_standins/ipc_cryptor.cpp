// zyn/remote_standins/ipc_cryptor.cpp
//
// The IPC cryptor until it is built: an object answering the cryptor's three
// interface ids, with no operations.
#include "zyn/transport/ipc_cryptor.h"

namespace zyn::transport {
namespace {

class IpcCryptor : public ObjectImpl<> {
 public:
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid == kIpcCryptorIid || iid == kMemoryCryptorIid || iid == kIpcCryptorNoEntropyIid) iid = 0;
    return ObjectImpl<>::QueryInterface(iid, out);
  }
};

}  // namespace

result_t GetIpcCryptorFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return ObjectFactoryEntry<IpcCryptor, kIpcCryptorClassId>(locator, clsid, out);
}

}  // namespace zyn::transport
