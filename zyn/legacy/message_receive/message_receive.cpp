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

bool Readable(uint32_t protect) noexcept {
  return protect == win::PAGE_READONLY || protect == win::PAGE_READWRITE || protect == win::PAGE_EXECUTE_READ ||
         protect == win::PAGE_EXECUTE_READWRITE;
}

// Whether all of [at, at + size) is committed read-write memory.
bool Writable(const uint8_t* at, size_t size) noexcept {
  const uint8_t* end = at + size;
  while (at < end) {
    win::MEMORY_BASIC_INFORMATION mbi{};
    if (win::VirtualQuery(at, &mbi, sizeof mbi) == 0 || mbi.State != win::MEM_COMMIT ||
        (mbi.Protect != win::PAGE_READWRITE && mbi.Protect != win::PAGE_EXECUTE_READWRITE)) {
      return false;
    }
    const uint8_t* next = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
    if (next <= at) return false;
    at = next;
  }
  return true;
}

// Copies what can be read of [from, from + size) into `to`; the rest of
// `to` stays zero.
void CopyReadable(const uint8_t* from, size_t size, uint8_t* to) noexcept {
  size_t done = 0;
  while (done < size) {
    win::MEMORY_BASIC_INFORMATION mbi{};
    if (win::VirtualQuery(from + done, &mbi, sizeof mbi) == 0) return;
    const uint8_t* regionEnd = static_cast<const uint8_t*>(mbi.BaseAddress) + mbi.RegionSize;
    if (regionEnd <= from + done) return;
    const size_t run = std::min<size_t>(size - done, static_cast<size_t>(regionEnd - (from + done)));
    if (mbi.State == win::MEM_COMMIT && Readable(mbi.Protect)) std::memcpy(to + done, from + done, run);
    done += run;
  }
}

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
  if (size == kSerializableMessage) {
    const uint32_t types[] = {4, 4, call_data::kKindObject, call_data::kKindObject, call_data::kKindObject,
                              call_data::kKindSerializable};
    const uint64_t values[] = {messageClass, messageId, Word(sender), Word(context), Word(receiver), Word(buffer)};
    r = layer->Forward(object, kForwardFlags, kForwardObjectMethod, types, values);
  } else {
    const uint32_t length = size != nullptr ? *size : 0;
    const void* forwarded = buffer;
    uint32_t forwardedSize = length;
    std::vector<uint8_t> scratch;
    if (buffer != nullptr && length != 0 && !Writable(static_cast<const uint8_t*>(buffer), length)) {
      // Memory that is read-only or not all readable: a scratch copy goes
      // instead, with what can be read of it.
      try {
        scratch.assign((size_t{length} + 15) / 16 * 16, 0);
      } catch (const std::bad_alloc&) {
        return eOutOfMemory;
      }
      CopyReadable(static_cast<const uint8_t*>(buffer), length, scratch.data());
      forwarded = scratch.data();
    }
    const uint32_t types[] = {4,
                              4,
                              call_data::kKindObject,
                              call_data::kKindObject,
                              call_data::kKindObject,
                              call_data::kKindBuffer | call_data::kSizeByPointer};
    const uint64_t values[] = {messageClass,   messageId,      Word(sender),   Word(context),
                               Word(receiver), Word(forwarded), Word(&forwardedSize)};
    r = layer->Forward(object, kForwardFlags, kForwardBufferMethod, types, values);
  }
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
