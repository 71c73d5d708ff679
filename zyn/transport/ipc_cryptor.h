// zyn/transport/ipc_cryptor.h
//
// The IPC cryptor basic service's ids (class 0xCD270E61 of its own factory;
// interfaces 0xE51D2422 `IIpcCryptor`, 0x009EAFAB `IMemoryCryptor`,
// 0xFED059E5 `IIpcCryptorNoEntropy`) and its factory getter, which the
// host's bring-up calls.
//
//   objptr_t<zyn::IObject> cryptor;
//   r = zyn::CreateObject(&zyn::transport::GetIpcCryptorFactory, locator, 0,
//                         zyn::transport::kIpcCryptorClassId, cryptor.VoidRef());
//
// Thread-safe.
#pragma once

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"

namespace zyn::transport {

inline constexpr clsid_t kIpcCryptorClassId = 0xCD270E61u;
inline constexpr iid_t kIpcCryptorIid = 0xE51D2422u;
inline constexpr iid_t kMemoryCryptorIid = 0x009EAFABu;
inline constexpr iid_t kIpcCryptorNoEntropyIid = 0xFED059E5u;

// zyn::transport::IIpcCryptor (0xE51D2422): sensitive bytes between their
// in-memory protected form and the form that travels to another process
// of this machine, with an entropy. Failures are the mapped system errors.
struct IIpcCryptor : IObject {
  static constexpr iid_t uuid = kIpcCryptorIid;
  // Slot 3: the protected buffer of this process into the transport form.
  [[nodiscard]] virtual result_t RecryptFromMemoryToIpc(range_t<const uint8_t> entropy, range_t<const uint8_t> memory,
                                                        vector_t<uint8_t>* out) noexcept = 0;
  // Slot 4: a transport form back into this process's protected form.
  [[nodiscard]] virtual result_t RecryptFromIpcToMemory(range_t<const uint8_t> entropy, range_t<const uint8_t> blob,
                                                        vector_t<uint8_t>* out) noexcept = 0;
};

// zyn::transport::GetIpcCryptorFactory()
//
// The cryptor's factory getter (GetObjectFactoryFn): class 0xCD270E61 only,
// eNotImplemented with *out null for any other class id.
[[nodiscard]] result_t GetIpcCryptorFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

}  // namespace zyn::transport
