// zyn/transport/ipc_cryptor.h
//
// The IPC cryptor basic service's ids (class 0xCD270E61 of its own factory)
// and its three interfaces: 0x009EAFAB `IMemoryCryptor` (the in-memory
// protected form), 0xE51D2422 `IIpcCryptor` and 0xFED059E5
// `IIpcCryptorNoEntropy` (the form that travels to another process). The
// cryptor itself and its factory getter are zyn::transport_ipc_cryptor.
//
//   objptr_t<zyn::transport::IIpcCryptor> cryptor;
//   r = zyn::GetInterface(locator, cryptor);
//   r = cryptor->RecryptFromMemoryToIpc(entropy, protectedField, &wire);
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

// The in-memory protected form: {u32 L, L bytes, zeros} of 4 + L rounded up
// to a multiple of 16 bytes, encrypted for this process. The transport form:
// a data-protection blob over the plain bytes (machine scope with an
// entropy, the current user's scope without one).

// zyn::transport::IMemoryCryptor (0x009EAFAB)
struct IMemoryCryptor : IObject {
  static constexpr iid_t uuid = kMemoryCryptorIid;
  // Slot 3: `plain` into its protected form in *out (resized; whatever *out
  // held is wiped first). A failure of the system's protection gives its
  // mapped error with *out zeroed and emptied. Thread-safe.
  [[nodiscard]] virtual result_t ProtectMemory(range_t<const uint8_t> plain, vector_t<uint8_t>* out) noexcept = 0;
  // Slot 4: a protected form back into its plain bytes in *out. eInvalidSize
  // with *out emptied for a buffer shorter than 16 bytes or not a multiple
  // of 16 (nothing is decrypted), or whose decrypted length field exceeds
  // the buffer less 4 (*out zeroed and emptied); the system's mapped error
  // when decryption fails. Thread-safe.
  [[nodiscard]] virtual result_t UnprotectMemory(range_t<const uint8_t> memory, vector_t<uint8_t>* out) noexcept = 0;
};

// zyn::transport::IIpcCryptor (0xE51D2422): with an entropy (its bytes; an
// empty range is none), machine scope.
struct IIpcCryptor : IObject {
  static constexpr iid_t uuid = kIpcCryptorIid;
  // Slot 3: the protected form of this process into the transport form in
  // *out. Failures: those of UnprotectMemory, the system's mapped error.
  [[nodiscard]] virtual result_t RecryptFromMemoryToIpc(range_t<const uint8_t> entropy, range_t<const uint8_t> memory,
                                                        vector_t<uint8_t>* out) noexcept = 0;
  // Slot 4: a transport form back into this process's protected form in
  // *out. A blob sealed with another entropy, or damaged, gives the mapped
  // ERROR_INVALID_DATA.
  [[nodiscard]] virtual result_t RecryptFromIpcToMemory(range_t<const uint8_t> entropy, range_t<const uint8_t> blob,
                                                        vector_t<uint8_t>* out) noexcept = 0;
};

// zyn::transport::IIpcCryptorNoEntropy (0xFED059E5): as IIpcCryptor without
// an entropy, in the current user's scope.
struct IIpcCryptorNoEntropy : IObject {
  static constexpr iid_t uuid = kIpcCryptorNoEntropyIid;
  // Slot 3: as IIpcCryptor's slot 3.
  [[nodiscard]] virtual result_t RecryptFromMemoryToIpc(range_t<const uint8_t> memory,
                                                        vector_t<uint8_t>* out) noexcept = 0;
  // Slot 4: as IIpcCryptor's slot 4.
  [[nodiscard]] virtual result_t RecryptFromIpcToMemory(range_t<const uint8_t> blob,
                                                        vector_t<uint8_t>* out) noexcept = 0;
};

}  // namespace zyn::transport
