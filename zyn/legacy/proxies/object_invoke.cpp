/*
 * Turns a call on a proxy into a call on the session behind it. The connection and target handle
 * are looked up in the records, a header and a set of argument converters are built from them, and
 * InvokeOnSession carries out the exchange. The converters reach the records and the connection
 * through a CallContext on this function's stack, so objects among the arguments become handles on
 * the same connection the call uses. The lookup yields a counted connection, given back once at
 * the end.
 */
#include "zyn/legacy/proxies/object_invoke.h"

#include "zyn/base/trace.h"
#include "zyn/legacy/call_data/arguments.h"
#include "zyn/legacy/call_data/call_data.h"
#include "zyn/legacy/proxies/invoke.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;

// State behind the void* context of the three callbacks below. Both pointers are borrowed and hold
// only while InvokeObject runs.
struct CallContext {
  ProxyRecords* records;
  ConnectionRef* connection;
};

uint64_t ObjectToHandle(void* context, void* object) {
  auto* c = static_cast<CallContext*>(context);
  return c->records->CreateProxyStub(c->connection, static_cast<DravelObject*>(object), false);
}

result_t Serialize(void* context, void* object, uint8_t* buffer, uint32_t size, uint32_t* written) {
  DravelObject* root = static_cast<CallContext*>(context)->records->root();
  if (root == nullptr) return eNotSupported;
  const dvcore::legacy_result_t r = dvcore::MethodEntry<dvcore::SerializeFn>(root, dvcore::kMethodSerialize)(
      root, static_cast<DravelObject*>(object), buffer, size, written);
  // The core's too-small code becomes the layer's own one. Other failures keep their number, and
  // success codes collapse to sOk.
  if (r == dvcore::kBufferTooSmall) return eBufferTooSmall;
  return dvcore::Failed(r) ? static_cast<result_t>(r) : sOk;
}

// The reply's form of a serialisable object, rebuilt and taken over by the
// caller's object (the core imports its state).
result_t ReadBack(void* context, void* object, const uint8_t* bytes, uint32_t size) {
  DravelObject* root = static_cast<CallContext*>(context)->records->root();
  if (root == nullptr || object == nullptr) return eNotSupported;
  DravelObject* rebuilt = nullptr;
  dvcore::legacy_result_t r = dvcore::MethodEntry<dvcore::DeserializeFn>(root, dvcore::kMethodDeserialize)(
      root, bytes, size, static_cast<DravelObject*>(object), &rebuilt);
  return dvcore::Failed(r) ? static_cast<result_t>(r) : sOk;
}

}  // namespace

result_t InvokeObject(ProxyRecords& records, DravelObject* object, uint32_t flags, uint32_t method,
                      std::span<const uint32_t> types, std::span<const uint64_t> values, ITracer* tracer,
                      InvokeOutcome* outcome, bool interfaceProxy) noexcept {
  ConnectionRef* connection = nullptr;
  uint64_t target = 0;
  // A proxy of the records is settled here, so kFlagPlain is added only on the interface-proxy
  // path.
  if (records.IsProxy(object)) {
    if (!records.ConnectionOf(object, &connection, &target)) return eLegacyNoConnection;
  } else if (interfaceProxy && records.ConnectionOfInterfaceProxy(object, &connection, &target)) {
    flags |= call_data::kFlagPlain;
  } else {
    return eLegacyNoConnection;
  }
  // The proxy's count of its connection may go while the call runs: the call
  // holds one of its own.
  const objptr_t<DVSession> session = connection->connected() ? connection->session() : nullptr;
  // Stays the result when the connection has no session, in which case nothing is sent.
  result_t r = eLegacyNoConnection;
  // Filled before the call, so the caller learns the session even when the call fails.
  if (outcome != nullptr) {
    outcome->session = session;
    outcome->connectionLocked = connection->locked();
  }
  if (session != nullptr) {
    call_data::Header header;
    header.target = target;
    header.flags = flags;
    header.method = method;
    // The property is read only for a call with a target and neither flag. A system call with
    // flags kFlagSystem leaves header.value at its default.
    if (target != 0 && (flags & (call_data::kFlagRemoteApi | call_data::kFlagSystem)) == 0) {
      header.value = records.NumberPropertyOf(object, kPropCallValue);
    }
    CallContext context{&records, connection};
    call_data::ArgumentConverters converters;
    converters.objectToHandle = &ObjectToHandle;
    converters.serialize = &Serialize;
    converters.context = &context;
    r = InvokeOnSession(session.get(), header, types, values, converters, {&ReadBack, &context}, tracer,
                        outcome != nullptr ? &outcome->broken : nullptr);
  }
  (void)connection->Release();
  return r;
}

}  // namespace zyn::legacy
