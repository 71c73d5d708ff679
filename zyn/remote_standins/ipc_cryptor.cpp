// zyn/remote_standins/ipc_cryptor.cpp
//
// The IPC cryptor until it is built: an object answering the cryptor's three
// interface ids; its recrypt operations answer eNotImplemented.
#include "zyn/transport/ipc_cryptor.h"

namespace zyn::transport {
namespace {

class IpcCryptor : public ObjectImpl<IIpcCryptor> {
 public:
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    if (iid == kMemoryCryptorIid || iid == kIpcCryptorNoEntropyIid) iid = 0;
    return ObjectImpl<IIpcCryptor>::QueryInterface(iid, out);
  }
  result_t RecryptFromMemoryToIpc(range_t<const uint8_t>, range_t<const uint8_t>,
                                  vector_t<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
  result_t RecryptFromIpcToMemory(range_t<const uint8_t>, range_t<const uint8_t>,
                                  vector_t<uint8_t>*) noexcept override {
    return eNotImplemented;
  }
};

}  // namespace

result_t GetIpcCryptorFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return ObjectFactoryEntry<IpcCryptor, kIpcCryptorClassId>(locator, clsid, out);
}

}  // namespace zyn::transport
