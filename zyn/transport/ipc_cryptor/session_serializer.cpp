// zyn/transport/ipc_cryptor/session_serializer.cpp
#include "zyn/transport/ipc_cryptor/session_serializer.h"

#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/connection/connection.h"
#include "zyn/serialization/binary_interfaces.h"

namespace zyn::transport {
namespace {
// Re-encrypts sensitive fields as they cross a remoting connection. The transformator turns the
// in-memory form into the transport form on sending and back on receiving, with a salt for each
// direction as entropy, and leaves the cryptography to the IPC cryptor.
// CreateSensitiveDataTransformator makes it, and InstallSessionSerializer builds a serializer
// around it and hands that to the connection. SetSalts must have supplied both salts before data
// flows, because a direction whose salt is zero is refused.
constexpr uint32_t kErr = ITracer::tlERR;
}  // namespace

SensitiveDataTransformator::SensitiveDataTransformator(ITracer* tracer, IIpcCryptor* cryptor) noexcept
    : m_tracer(tracer), m_cryptor(cryptor) {}

// The two stores are separate atomic writes, not one step, so a concurrent Transform could see one
// new salt and one old. Set both before traffic starts.
void SensitiveDataTransformator::SetSalts(uint64_t ownSalt, uint64_t peerSalt) noexcept {
  m_ownSalt.store(ownSalt, std::memory_order_relaxed);
  m_peerSalt.store(peerSalt, std::memory_order_relaxed);
}

// The field's meta information is ignored, so all fields get the same treatment.
result_t SensitiveDataTransformator::TransformOutgoing(const MetaInfoField*, const range_t<const uint8_t>* input,
                                                       vector_t<uint8_t>* output) noexcept {
  return Transform(true, input, output);
}

result_t SensitiveDataTransformator::TransformIncoming(const MetaInfoField*, const range_t<const uint8_t>* input,
                                                       vector_t<uint8_t>* output) noexcept {
  return Transform(false, input, output);
}

// Checks the pointers, then the cryptor, then the salt; *output is not touched before the cryptor
// is called.
result_t SensitiveDataTransformator::Transform(bool outgoing, const range_t<const uint8_t>* input,
                                               vector_t<uint8_t>* output) noexcept {
  if (input == nullptr || output == nullptr) return eInvalidArgument;
  const char* direction = outgoing ? "send" : "receive";
  if (!m_cryptor) {
    // Neither form may stand in for the other: the memory form cannot be
    // opened by the peer and the transport form is no memory form.
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tNo cryptor while trying to " << direction
                                    << " sensitive data via remoting - invalid state";
    return eInvalidState;
  }
  // The sender seals with the peer's salt and the receiver opens with its own. If this side's own
  // salt is 5 and the peer's is 9, data sent from here is sealed with 9 and opened there with 9,
  // and replies use 5. Swapping the pair on one side only would make the entropies differ.
  const uint64_t salt = (outgoing ? m_peerSalt : m_ownSalt).load(std::memory_order_relaxed);
  if (salt == 0) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tNo entropy while trying to " << direction
                                    << " sensitive data via remoting - invalid state";
    return eInvalidState;
  }
  // The entropy is the salt's eight bytes as they lie in memory, so both ends must share a byte
  // order. The range points at the local copy and is good only until this call returns.
  const range_t<const uint8_t> entropy = make_range(reinterpret_cast<const uint8_t*>(&salt), sizeof salt);
  const result_t r = outgoing ? m_cryptor->RecryptFromMemoryToIpc(entropy, *input, output)
                              : m_cryptor->RecryptFromIpcToMemory(entropy, *input, output);
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at m_cryptor->"
                                    << (outgoing ? "RecryptFromMemoryToIpc" : "RecryptFromIpcToMemory")
                                    << "(entropyRange, src, cipher)";
    return r;
  }
  return sOk;
}

result_t CreateSensitiveDataTransformator(IServiceLocator* locator, ITracer* tracer,
                                          objptr_t<SensitiveDataTransformator>& out) noexcept {
  // Cleared first, so that each failure below leaves `out` empty.
  out.reset();
  objptr_t<IIpcCryptor> cryptor;
  if (const result_t r = GetInterface(locator, cryptor); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r)
                            << " at zyn::GetInterface(GetServiceLocator(), cryptor.Ref()), no IPC cryptor";
    return r;
  }
  // The function is noexcept, so an exception that got past here would end the process; it becomes
  // a result code instead.
  try {
    out.reset(new SensitiveDataTransformator(tracer, cryptor.get()));
  } catch (...) {
    ZYN_TRACE(tracer, kErr) << "rmt\tFailed !!transformator, cannot create transformator object";
    return eOutOfMemory;
  }
  return sOk;
}

// Finds the serializer factory, makes a serializer, asks the connection for its serializer access
// and sets the serializer there. The connection is changed only by that last step, so an earlier
// failure leaves its serializer as it was. Each failed step is traced and its own result returned.
result_t InstallSessionSerializer(IServiceLocator* locator, ITracer* tracer, remoting::IORPCConnection* connection,
                                  ISensitiveDataTransformator* transformator) noexcept {
  if (connection == nullptr || transformator == nullptr) return eInvalidArgument;
  objptr_t<IBinarySerializerFactory2> factory;
  if (const result_t r = GetInterface(locator, factory); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r)
                            << " at zyn::GetInterface(GetServiceLocator(), serializerFactory.Ref())"
                            << ", no IBinarySerializerFactory2";
    return r;
  }
  objptr_t<IBinarySerializer> serializer;
  // The transformator carries one session's salts, so a serializer built on it suits only
  // connections that use the same pair.
  if (const result_t r = factory->CreateSerializer(transformator, serializer.Ref()); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r)
                            << " at serializerFactory->CreateSerializer(transformator, sessionSerializer.Ref())"
                            << ", cannot create session-dependent serialzer";
    return r;
  }
  objptr_t<remoting::ISerializerAccess> access;
  // Setting a serializer is a separate interface of the connection, so a connection that does not
  // offer it fails here.
  if (const result_t r = connection->QueryInterface(remoting::ISerializerAccess::uuid, access.VoidRef());
      ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r)
                            << " at zyn::query_interface_cast(m_orpcConnection, serializerAccess.Ref())"
                            << ", cannot get ISerializerAccess from connection";
    return r;
  }
  if (const result_t r = access->SetSerializer(serializer.get()); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r) << " at serializerAccess->SetSerialzier(sessionSerializer)"
                            << ", cannot set session-dependent serialzer to connection";
    return r;
  }
  return sOk;
}

}  // namespace zyn::transport
