// zyn/transport/ipc_cryptor/session_serializer.h
//
// What a session puts on its ORPC connection so that sensitive fields
// ("specific data") cross it in the cryptor's transport form: the
// sensitive-data transformator over the host's IIpcCryptor, and
// `InstallSessionSerializer`, which makes a binary serializer over a
// transformator and sets it on the connection. The common transport's
// sessions and the legacy layer's sessions both call these.
//
//   objptr_t<zyn::transport::SensitiveDataTransformator> t;
//   r = zyn::transport::CreateSensitiveDataTransformator(locator, tracer, t);
//   t->SetSalts(ownSalt, peerSalt);          // once the handshake gave both
//   r = zyn::transport::InstallSessionSerializer(locator, tracer, orpcConnection, t.get());
//
// Thread rule: the transformator serves any number of calls at once; its
// salts may be set while calls run (a call sees the old pair or the new).
#pragma once

#include <atomic>
#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/serialization/sensitive_data.h"
#include "zyn/transport/ipc_cryptor.h"

namespace zyn::transport {

// zyn::transport::SensitiveDataTransformator
//
// zyn::ISensitiveDataTransformator (0x1B6F80E5) of one session. A field
// leaves in the transport form sealed with the peer's salt (the entropy the
// peer opens it with) and arrives sealed with this side's own salt, so each
// side seals with what the other opens with. Both salts are 0 until the
// session sets them. Reference counted; made with `new` (throws on no
// memory).
class SensitiveDataTransformator final : public ObjectImpl<ISensitiveDataTransformator> {
 public:
  // `tracer` and `cryptor` are held (either may be null).
  SensitiveDataTransformator(ITracer* tracer, IIpcCryptor* cryptor) noexcept;

  // Sets this side's salt and the peer's.
  void SetSalts(uint64_t ownSalt, uint64_t peerSalt) noexcept;

  // Slot 3: a field in this process's protected form into the transport
  // form, sealed with the peer's salt: 0 with *output filled. Failures:
  // eInvalidState without a cryptor or without the peer's salt (nothing is
  // sent in a form the peer cannot open), the cryptor's failure (traced).
  result_t TransformOutgoing(const MetaInfoField* field, const range_t<const uint8_t>* input,
                             vector_t<uint8_t>* output) noexcept override;
  // Slot 4: a field in the transport form, sealed with this side's salt,
  // into this process's protected form: 0 with *output filled. Failures:
  // eInvalidState without a cryptor or without the own salt (the wire form
  // is never handed up as if it were the memory form), the cryptor's
  // failure (traced; another salt gives the mapped ERROR_INVALID_DATA).
  result_t TransformIncoming(const MetaInfoField* field, const range_t<const uint8_t>* input,
                             vector_t<uint8_t>* output) noexcept override;

 private:
  result_t Transform(bool outgoing, const range_t<const uint8_t>* input, vector_t<uint8_t>* output) noexcept;

  objptr_t<ITracer> m_tracer;
  objptr_t<IIpcCryptor> m_cryptor;
  std::atomic<uint64_t> m_ownSalt{0};
  std::atomic<uint64_t> m_peerSalt{0};
};

// zyn::transport::CreateSensitiveDataTransformator()
//
// A transformator over the IIpcCryptor of `locator` with both salts 0 into
// *out. Failures (traced on `tracer`, which may be null): the locator's
// failure to give the cryptor ("no IPC cryptor"), eOutOfMemory.
[[nodiscard]] result_t CreateSensitiveDataTransformator(IServiceLocator* locator, ITracer* tracer,
                                                        objptr_t<SensitiveDataTransformator>& out) noexcept;

// zyn::transport::InstallSessionSerializer()
//
// Makes a serializer over `transformator` with the IBinarySerializerFactory2
// of `locator` and sets it on `connection` through its ISerializerAccess
// (0x1EBC8213). Each failure is traced on `tracer` and returned: the
// factory's absence, its CreateSerializer failure, a connection without
// ISerializerAccess, SetSerializer's refusal (eInvalidState once calls have
// used the connection's serializer, so install it before the first call).
// A caller that goes on without it keeps the connection's default
// serializer, which passes sensitive fields to no transformator. Any thread.
[[nodiscard]] result_t InstallSessionSerializer(IServiceLocator* locator, ITracer* tracer,
                                                remoting::IORPCConnection* connection,
                                                ISensitiveDataTransformator* transformator) noexcept;

}  // namespace zyn::transport
