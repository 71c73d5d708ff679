// zyn/transport/ipc_cryptor/ipc_cryptor.h
//
// The IPC cryptor, one of the host's basic services: the factory getter of
// class 0xCD270E61, whose object answers IMemoryCryptor, IIpcCryptor and
// IIpcCryptorNoEntropy (zyn/transport/ipc_cryptor.h) over the platform's
// memory and blob protection. The host's bring-up calls the getter.
//
//   objptr_t<zyn::transport::IMemoryCryptor> cryptor;
//   r = zyn::CreateObject(&zyn::transport::GetIpcCryptorFactory, locator,
//                         zyn::transport::kIpcCryptorClassId, cryptor);
//
// Thread-safe: the object keeps no state of its own.
#pragma once

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/transport/ipc_cryptor.h"

namespace zyn::transport {

// zyn::transport::GetIpcCryptorFactory()
//
// The cryptor's factory getter (GetObjectFactoryFn): class 0xCD270E61 only,
// eNotImplemented with *out null for any other class id. Objects come from
// the locator's allocator. The object answers 0x009EAFAB, 0xE51D2422 and
// 0xFED059E5 (and 0, its IIpcCryptor); other ids give eNoInterface.
[[nodiscard]] result_t GetIpcCryptorFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

}  // namespace zyn::transport
