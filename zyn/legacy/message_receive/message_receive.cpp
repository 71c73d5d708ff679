/*
 * Carries a message addressed to a remote proxy over to the process that owns the object. The
 * layer is first asked about the proxy's connection, and messages that must not or cannot travel
 * end there with a fixed result. The rest is packed into parallel arrays of type words and values,
 * in one shape for a serializable object and another for a byte buffer, and handed to the layer's
 * Forward. A broken session is then forgiven for global messages. No state is kept here between
 * calls.
 */
#include "zyn/legacy/message_receive/message_receive.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/win/memory/memory.h"
#include "zyn/base/trace.h"
#include "zyn/legacy/call_data/call_data.h"

namespace zyn::legacy {
namespace {

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kImp = ITracer::tlIMP;
constexpr result_t kSessionBroken = static_cast<result_t>(0x80000240u);

uint64_t Word(const void* p) noexcept { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

result_t Proxy_MsgReceive(IMessageReceiveLayer* layer, ITracer* tracer, dvcore::DravelObject* object,
                          uint32_t messageClass, uint32_t messageId, dvcore::DravelObject* sender,
                          dvcore::DravelObject* context, dvcore::DravelObject* receiver, const void* buffer,
                          const uint32_t* size) noexcept {
  if (object == nullptr || layer == nullptr) {
    ZYN_TRACE(tracer, kErr) << "rmt\tProxy_MsgReceive : NULL pointer!!!!!";
    return sOk;
  }
  if (messageClass == kMessageProxyClosing) return sOk;
  ProxyConnection connection;
  layer->DescribeProxy(object, &connection);
  // Without a connection the traced pid is 4294967295, whatever the layer filled in.
  const uint32_t pid = connection.hasConnection ? connection.peerProcessId : 0xFFFFFFFFu;
  if (!connection.hasConnection || !connection.connected) {
    ZYN_TRACE(tracer, kErr) << "rmt\tProxy_MsgReceive (msg_cls=" << messageClass << ", msg_id=" << messageId
                            << ", pid=" << pid << "): no connection";
    return sOk;
  }
  if (connection.legacyAccessForbidden && connection.isConnectionRoot) {
    ZYN_TRACE(tracer, kErr) << "rmt\tProxy_MsgReceive (msg_cls=" << messageClass << ", msg_id=" << messageId
                            << ", pid=" << pid << "): dravel access is prohibited";
    return 2;
  }
  if (messageClass == kMessageRemoteGlobal && sender != nullptr && layer->IsOwnServerObject(sender)) return sOk;

  result_t r = sOk;
  // The all-ones pointer is a marker, so it has to be recognized before the other branch
  // dereferences size.
  if (size == kSerializableMessage) {
    const uint32_t types[] = {
        4, 4, call_data::kKindObject, call_data::kKindObject, call_data::kKindObject, call_data::kKindSerializable};
    const uint64_t values[] = {messageClass, messageId, Word(sender), Word(context), Word(receiver), Word(buffer)};
    r = layer->Forward(object, kForwardFlags, kForwardObjectMethod, types, values);
  } else {
    // A null buffer carries no bytes, whatever its size says.
    const uint32_t length = buffer != nullptr && size != nullptr ? *size : 0;
    const void* forwarded = buffer;
    uint32_t forwardedSize = length;
    std::vector<uint8_t> scratch;
    if (buffer != nullptr && length != 0 && !win::IsCommittedRange(buffer, length, true)) {
      // Memory that is read-only or not all readable: a scratch copy goes
      // instead, with what can be read of it.
      try {
        // Rounded up to whole 16-byte blocks and zero-filled: a length of 20 gives (20 + 15) / 16
        // * 16 = 32, while the size sent stays 20. Widening to size_t first keeps a length near 4
        // GiB from wrapping.
        scratch.assign((size_t{length} + 15) / 16 * 16, 0);
      } catch (const std::bad_alloc&) {
        return eOutOfMemory;
      }
      win::CopyReadableMemory(buffer, length, scratch.data());
      forwarded = scratch.data();
    }
    const uint32_t types[] = {4,
                              4,
                              call_data::kKindObject,
                              call_data::kKindObject,
                              call_data::kKindObject,
                              call_data::kKindBuffer | call_data::kSizeByPointer};
    // Seven values for six type words: the last type takes two, the buffer's address and the
    // address of its size. forwardedSize and scratch must therefore live until Forward returns.
    const uint64_t values[] = {messageClass,   messageId,       Word(sender),        Word(context),
                               Word(receiver), Word(forwarded), Word(&forwardedSize)};
    r = layer->Forward(object, kForwardFlags, kForwardBufferMethod, types, values);
  }
  // A broken session counts as delivered for a global message; for other classes the code goes
  // back to the caller.
  if (r == kSessionBroken) {
    ZYN_TRACE(tracer, kErr) << "rmt\tProxy_MsgReceive (msg_cls=" << messageClass << ", msg_id=" << messageId
                            << ", pid=" << pid << "): failed with exception !!!";
    if (messageClass == kMessageRemoteGlobal) {
      ZYN_TRACE(tracer, kImp) << "rmt\tmsg_cls is dmc_REMOTE_GLOBAL, ignoring error";
      return sOk;
    }
  }
  return r;
}

}  // namespace zyn::legacy
