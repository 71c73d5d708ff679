/*
 * Carries one ALPC message through its life: getting a buffer, classifying and checking what
 * arrived, turning it into an answer or building a new message, and giving everything back.
 * Received bytes go from Classify or ClassifyReply through Validate, which fills the header, block
 * table and read rope that ParseBlocks then relies on. Outgoing data goes through SetOutgoing or
 * PrepareOutgoing and then Construct, which spreads it over the message buffer and shared views.
 * The release flags, the reply flag and the two port indexes record what is still owed, and Reset
 * settles those debts before it clears them.
 */
#include "zyn/transport/alpc/message/alpc_message.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/win/sync/token.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/core/interfaces.h"
#include "zyn/transport/alpc/api/alpc_api.h"

namespace zyn::transport::alpc {

namespace {

using alpc_protocol::CommonHeader;
using alpc_protocol::DataBlock;
using alpc_protocol::kPortMessageSize;

constexpr uint32_t kErr = ITracer::tlERR;
constexpr uint32_t kWrn = ITracer::tlWRN;
constexpr uint32_t kDbg = ITracer::tlDBG;
constexpr size_t kBufferSize = kAlpcMessageBufferSize;
constexpr size_t kCommon = sizeof(CommonHeader);
constexpr size_t kBlock = sizeof(DataBlock);

// Held as a plain pointer and not owned here, so the codec has to outlive its last use. Construct,
// ParseBlocks and Reply each load it once into a local, so a change during a call does not mix two
// codecs, and a null value makes them fail with eNotInitialized.
std::atomic<const AlpcPayloadCodec*> g_codec{nullptr};

uint16_t Read16(const uint8_t* p) {
  uint16_t v;
  // Copying the bytes avoids any demand on the alignment or the declared type of the memory behind
  // the pointer.
  std::memcpy(&v, p, 2);
  return v;
}

// A hexadecimal number with "0x".
struct Hex {
  uint64_t value;
};
template <typename S>
S& operator<<(S& s, Hex h) {
  // Decimal mode is restored at the end, otherwise the numbers that follow in the same trace line
  // would come out in hexadecimal.
  return s << "0x" << fmt::hex << h.value << fmt::dec;
}

}  // namespace

void SetAlpcPayloadCodec(const AlpcPayloadCodec* codec) noexcept { g_codec.store(codec); }

// The result starts as a failure so that a call dropped before anyone sets an outcome is reported
// as failed. The rope may be null when memory is short, which is why its users test it before
// touching it.
AlpcMessage::AlpcMessage(ITracer* tracer) noexcept
    : m_tracer(tracer), m_result(remoting::eCallFailed), m_readRope(new (std::nothrow) rope_v1::Rope()) {}

// Reset has to run first, because it may still send an error reply or a release out of the message
// buffer. Fallback buffers belong to the caller of AllocateIncoming and are not handed to the
// allocator.
AlpcMessage::~AlpcMessage() {
  Reset(false);
  m_readRope.reset();
  if (m_memory.fallback == 0) AlpcMessageMemory::Instance().Free(m_memory);
}

win::ALPC_DATA_VIEW_ATTR* AlpcMessage::ViewAttribute() const noexcept {
  auto* a = GetAttributes();
  return a ? static_cast<win::ALPC_DATA_VIEW_ATTR*>(win::AlpcGetMessageAttribute(a, MessageAttributes::View)) : nullptr;
}

win::ALPC_SECURITY_ATTR* AlpcMessage::SecurityAttribute() const noexcept {
  auto* a = GetAttributes();
  return a ? static_cast<win::ALPC_SECURITY_ATTR*>(win::AlpcGetMessageAttribute(a, MessageAttributes::Security))
           : nullptr;
}

// Tries the shared allocator first and falls back to the caller's two buffers. Success from the
// allocator is passed through, 1 means the fallback buffers are in use and must stay valid as long
// as this message uses them, and eOutOfMemory means neither was possible. With force set the
// allocator is skipped, and the initial eLocked serves only as the code shown in the trace.
result_t AlpcMessage::AllocateIncoming(void* messageFallback, void* attributesFallback, bool force) noexcept {
  result_t r = eLocked;
  if (!force) {
    r = AlpcMessageMemory::Instance().Allocate(m_memory);
    if (ZYN_SUCCEEDED(r)) {
      ClearPortMessage();
      return r;
    }
  }
  if (messageFallback != nullptr && attributesFallback != nullptr) {
    if (!force)
      ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tCannot allocate memory for incoming message, use fallback buffers: "
                                      << ResultCode(r);
    // A slot from the allocator is returned before its pointers are overwritten, or it would be
    // lost. Buffers from an earlier fallback are just forgotten.
    if (m_memory.fallback == 0) AlpcMessageMemory::Instance().Free(m_memory);
    m_memory.block = nullptr;
    m_memory.fallback = 1;
    m_memory.message = static_cast<win::PORT_MESSAGE*>(messageFallback);
    m_memory.attributes = static_cast<win::ALPC_MESSAGE_ATTRIBUTES*>(attributesFallback);
    ClearPortMessage();
    return 1;
  }
  ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed messageFallback && attributesFallback, no memory for ALPC message: "
                                  << ResultCode(r);
  return eOutOfMemory;
}

// Clears the port header only and leaves the payload bytes as they are. The attribute area is then
// initialised again with room for the whole allocated set and none of them marked valid.
void AlpcMessage::ClearPortMessage() noexcept {
  if (GetMessage() == nullptr) return;
  std::memset(GetMessage(), 0, kPortMessageSize);
  (void)win::AlpcInitializeMessageAttribute(MessageAttributes::Allocated, GetAttributes(),
                                            win::AlpcGetHeaderSize(MessageAttributes::Allocated), nullptr);
}

// Starts a message that answers nothing received. A close notification goes out as kind 4 and
// every other type as kind 1, a request. The block count of 0 is provisional, since Construct
// fills in the real table position and count.
void AlpcMessage::SetOutgoing(uint64_t targetPort, Type type, uint64_t cookie, uint64_t parentCookie) noexcept {
  m_targetPort = targetPort;
  m_state = State::Outgoing;
  m_type = type;
  m_header = CommonHeader{alpc_protocol::kVersion,
                          static_cast<uint16_t>(type == Type::CloseNotification ? 4 : 1),
                          24,
                          0,
                          cookie,
                          parentCookie};
}

// Lets a closed port be reported through a message object although nothing was received. The state
// stays None, so calls that require an incoming message refuse it.
void AlpcMessage::MarkPortClosed(uint64_t port) noexcept {
  m_type = Type::PortClosed;
  m_sourcePort = m_targetPort = port;
  m_state = State::None;
}

// ---------------------------------------------------------------------------
// Receiving.

result_t AlpcMessage::Classify(const AlpcPortRef& port, objptr_t<IAlpcMessageProcessor>& owner) noexcept {
  win::PORT_MESSAGE* m = GetMessage();
  win::ALPC_MESSAGE_ATTRIBUTES* a = GetAttributes();
  m_sourcePort = m_targetPort = port.index;
  m_state = State::Incoming;
  // The duties to give back are recorded before anything is checked, so a message rejected further
  // down is still released by Reset.
  if ((a->ValidAttributes & MessageAttributes::Security) != 0) m_needsRelease = true;
  if ((a->ValidAttributes & MessageAttributes::View) != 0) {
    m_mappedView = ViewAttribute();
    m_needsRelease = true;
  }
  const bool onListen = port.type == static_cast<uint32_t>(AlpcPorts::Type::Listen);
  // Messages of accepted connections arrive on the listening port, and the context attribute holds
  // the index of the connection's own port. The source stays the listening port, where the message
  // must be released, while the target becomes the connection, where answers go. With listening
  // port 5 and context 9, source is 5 and target is 9.
  if (onListen && (a->ValidAttributes & MessageAttributes::Context) != 0) {
    auto* c = static_cast<win::ALPC_CONTEXT_ATTR*>(win::AlpcGetMessageAttribute(a, MessageAttributes::Context));
    const uint64_t accepted = reinterpret_cast<uintptr_t>(c->PortContext);
    m_targetPort = accepted;
    if (accepted != port.index) {
      // The old owner is dropped before the lookup, so an unknown connection ends up with no owner
      // instead of the listening port's. The message is still classified in that case.
      owner.reset();
      AlpcPortRef other;
      IAlpcMessageProcessor* found = nullptr;
      if (ZYN_FAILED(AlpcPorts::GetGlobalAlpcPorts().FindPort(accepted, other, &found))) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tMessage from unknown incoming port";
      }
      owner.attach(found);
    }
  }
  // Only the low byte holds the message type; the upper bits carry flags and would make the
  // comparisons below fail.
  const uint16_t type = m->Type & 0xFF;
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tMessage " << m->MessageId << ", type " << Hex{type} << ", size "
                                  << m->DataLength << ", attr. " << Hex{a->ValidAttributes} << " from "
                                  << m->UniqueProcess << ":" << m->UniqueThread << ", ports " << Hex{m_sourcePort}
                                  << "(" << Hex{m_targetPort} << ")";
  m_senderPid = m->UniqueProcess;
  switch (static_cast<MessageType>(type)) {
    case MessageType::Request: {
      // The sender is waiting on a request, so it has to be released even if it brought no view or
      // security context.
      m_needsRelease = true;
      const result_t r = Validate();
      if (ZYN_FAILED(r)) return r;
      // An inverted response is accepted as well, because the answer to a nested request travels
      // as a synchronous request of its own.
      if (m_type != Type::Request && m_type != Type::InvertedResponse) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tWrong message subtype for incomning request: "
                                        << Hex{static_cast<uint32_t>(m_type)};
        return eInvalidType;
      }
      return r;
    }
    case MessageType::Reply: {
      const result_t r = Validate();
      if (ZYN_FAILED(r)) return r;
      if (m_type != Type::Response) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tWrong message subtype for response: "
                                        << Hex{static_cast<uint32_t>(m_type)};
        return eInvalidType;
      }
      return r;
    }
    case MessageType::Datagram:
      return Validate();
    case MessageType::PortClosed:
    case MessageType::ClientDied:
      // On a listening port a close counts only if the context named a different port. With source
      // 5 and target 9, connection 9 is closed; with both at 5 there is nothing to close and the
      // result is 1. On any other port the close concerns that port itself.
      if (m_sourcePort != m_targetPort || !onListen) {
        m_type = Type::PortClosed;
        return 0;
      }
      ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tUnknown ALPC port is closed";
      return 1;
    case MessageType::ConnectionRequest: {
      // Set before validation, so that a malformed connection request is still refused through
      // ReleaseIncoming and does not leave the client waiting.
      m_connectionPending = true;
      const result_t r = Validate();
      if (ZYN_FAILED(r)) return r;
      if (m_type != Type::Request) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tWrong message subtype for connection request: "
                                        << Hex{static_cast<uint32_t>(m_type)};
        return eInvalidType;
      }
      // On the wire a connection request looks like an ordinary request and an accept like an
      // ordinary response. The more exact type is set only after the wire type has been checked,
      // and IsResponseTo depends on it to pair an accept with its connection request.
      m_type = Type::ConnectionRequest;
      return r;
    }
    case MessageType::ConnectionReply: {
      const result_t r = Validate();
      if (ZYN_FAILED(r)) return r;
      if (m_type != Type::Response) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tWrong message subtype for connection accept: "
                                        << Hex{static_cast<uint32_t>(m_type)};
        return eInvalidType;
      }
      m_type = Type::ConnectionAccept;
      return r;
    }
    // A cancelled message is reported as a closed port without comparing source and target.
    case MessageType::Canceled:
      m_type = Type::PortClosed;
      return 0;
    default:
      ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tWrong ALPC incoming message type: " << Hex{type} << " from "
                                      << m->UniqueProcess << ":" << m->UniqueThread;
      return eInvalidType;
  }
}

// Classifies an answer that came back from a synchronous send. It needs m_targetPort to hold the
// port the request was sent on, and it does no owner lookup, because the waiting caller is the
// owner.
result_t AlpcMessage::ClassifyReply() noexcept {
  win::PORT_MESSAGE* m = GetMessage();
  win::ALPC_MESSAGE_ATTRIBUTES* a = GetAttributes();
  // The reply came through the port it was sent on; the message gives back
  // to that port what the reply brought (its view) when it is reset.
  m_sourcePort = m_targetPort;
  m_state = State::Incoming;
  if ((a->ValidAttributes & MessageAttributes::Security) != 0) m_needsRelease = true;
  if ((a->ValidAttributes & MessageAttributes::View) != 0) {
    m_mappedView = ViewAttribute();
    m_needsRelease = true;
  }
  const uint16_t type = m->Type & 0xFF;
  ZYN_TRACE(m_tracer.get(), kDbg) << "rmt\tReply message " << m->MessageId << ", type " << Hex{type} << ", size "
                                  << m->DataLength << ", attr. " << Hex{a->ValidAttributes} << " from "
                                  << m->UniqueProcess << ":" << m->UniqueThread << ", ports " << Hex{m_sourcePort}
                                  << "(" << Hex{m_targetPort} << ")";
  m_senderPid = m->UniqueProcess;
  // Any other port message type is refused, including closes, which Classify would turn into a
  // result of their own.
  if (static_cast<MessageType>(type) != MessageType::Reply) {
    ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tWrong ALPC reply message type: " << Hex{type} << " from "
                                    << m->UniqueProcess << ":" << m->UniqueThread;
    return eInvalidType;
  }
  const result_t r = Validate();
  if (ZYN_FAILED(r)) return r;
  if (m_type == Type::Request) {
    // A nested request that the peer sent as the reply of this side's
    // synchronous request: it needs no pairing, and its answer travels as a
    // new synchronous request.
    m_type = Type::Unpaired;
    return r;
  }
  if (m_type != Type::Response) {
    ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tWrong message subtype for reply: " << Hex{static_cast<uint32_t>(m_type)};
    return eInvalidType;
  }
  return r;
}

// Maps the kind number on the wire to the type used here. An unknown kind resets the type to None,
// so a value from an earlier message cannot survive in a reused object.
result_t AlpcMessage::TypeFromKind(uint16_t kind) noexcept {
  switch (kind) {
    case 1:
      m_type = Type::Request;
      return 0;
    case 2:
      m_type = Type::Response;
      return 0;
    case 3:
      m_type = Type::InvertedResponse;
      return 0;
    case 4:
      m_type = Type::CloseNotification;
      return 0;
    default:
      m_type = Type::None;
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tNot supported ALPC protocol message type: " << kind;
      return eNotSupported;
  }
}

// Checks the received lengths from the outside in, so that each subtraction relies on a bound
// already proven, and then publishes header, block table and payload area. For DataLength 100 and
// TotalLength 140 the data starts at byte 40; with the block table at offset 24 and one 12-byte
// block, the payload is 64 bytes long and starts at byte 76. The call header blocks are put into a
// new read rope; the other blocks wait for ParseBlocks.
result_t AlpcMessage::Validate() noexcept {
  const uint8_t* base = Bytes();
  const uint16_t dataLength = Read16(base);
  const uint16_t totalLength = Read16(base + 2);
  if (totalLength > kBufferSize) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed message->u1.s1.TotalLength <= AlpcMessageBufferSize, invalid ALPC "
                                       "message total size: "
                                    << totalLength;
    return eInvalidSize;
  }
  // This must hold before the subtraction below, which would otherwise wrap to a huge offset.
  if (!(dataLength < totalLength)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed message->u1.s1.DataLength < message->u1.s1.TotalLength, invalid "
                                       "ALPC message data size: "
                                    << dataLength << ", total " << totalLength;
    return eInvalidSize;
  }
  const size_t dataOffset = size_t{totalLength} - dataLength;
  if (dataOffset < kPortMessageSize) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed DataOffset >= sizeof(alpc::PORT_MESSAGE), invalid ALPC message "
                                       "data size - overlap header: "
                                    << dataLength << ", total " << totalLength;
    return eInvalidSize;
  }
  const size_t dataSize = dataLength;
  if (dataSize < kCommon) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed dataSize >= sizeof(alpc_protocol::CommonHeader), message is too "
                                       "small to hold ALPC header: "
                                    << dataSize;
    return eInvalidSize;
  }
  const uint8_t* headerPtr = base + dataOffset;
  CommonHeader h;
  std::memcpy(&h, headerPtr, kCommon);
  // Only the high byte has to match, so 0x0100 and 0x01FF both pass and minor versions may differ.
  if ((h.version >> 8) != 0x01) return eInvalidVersion;
  if (result_t r = TypeFromKind(h.kind); ZYN_FAILED(r)) return r;
  // An offset above the header size is allowed and leaves a gap that is skipped; a smaller one
  // would read header fields as blocks.
  if (h.blockOffset < kCommon) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed headerPtr->blockOffset >= sizeof(alpc_protocol::CommonHeader), "
                                       "wrong ALPC transport header - block offset overlaps header: "
                                    << h.blockOffset;
    return eInvalidSize;
  }
  if (!(h.blockOffset < dataSize)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed headerPtr->blockOffset < dataSize, wrong ALPC transport header - "
                                       "incorrect block offset: "
                                    << h.blockOffset << ", size " << dataSize;
    return eInvalidSize;
  }
  // Dividing the remaining space keeps the check free of overflow. With 100 bytes of data and the
  // table at 24, 76 / 12 gives at most 6 blocks.
  if (h.blockCount > (dataSize - h.blockOffset) / kBlock) {
    ZYN_TRACE(m_tracer.get(), kErr)
        << "rmt\tFailed headerPtr->blockCount <= ((dataSize - headerPtr->blockOffset) / "
           "sizeof(alpc_protocol::DataBlock)), wrong ALPC transport header - incorrect block count: "
        << h.blockCount << ", size " << dataSize;
    return eInvalidSize;
  }
  // This bound keeps the copy into m_blocks within its array. The maximum itself is already
  // refused.
  if (h.blockCount >= alpc_protocol::MaxAlpcTransportBlockCount) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed headerPtr->blockCount < MaxAlpcTransportBlockCount, not "
                                       "supported ALPC transport header - too many blocks: "
                                    << h.blockCount;
    return eNotSupported;
  }
  // May come out as 0 when the table uses up all the data. A call header block then fails the
  // offset check below, because no offset is less than 0.
  m_inMessageDataSize = dataSize - kBlock * h.blockCount - h.blockOffset;
  // Offsets of block types 1 and 2 count from here, behind the table, and not from the start of
  // the message.
  m_inMessageData = const_cast<uint8_t*>(headerPtr) + h.blockOffset + kBlock * h.blockCount;
  m_header = h;
  // A buffer that receives again (a waiting call's next nested request)
  // starts a read rope of its own.
  m_readRope.reset(new (std::nothrow) rope_v1::Rope());
  // Clearing the whole table keeps blocks of an earlier message out of entries this one does not
  // use.
  std::memset(m_blocks, 0, sizeof m_blocks);
  std::memcpy(m_blocks, headerPtr + h.blockOffset, kBlock * h.blockCount);
  bool found = false;
  for (uint32_t i = 0; i < h.blockCount; ++i) {
    const DataBlock& b = m_blocks[i];
    if (b.type != 1) continue;
    if (!(b.offset < m_inMessageDataSize)) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed block.offset < m_data.inMessageDataSize, wrong ALPC Block for "
                                         "RPC header - incorrect block offset: "
                                      << b.offset << ", size " << m_inMessageDataSize;
      return eInvalidSize;
    }
    // Comparing with the space left after the offset avoids adding two numbers from the message, a
    // sum that could wrap. In a 64-byte area, offset 60 allows size 4 but not 5.
    if (!(b.size <= m_inMessageDataSize - b.offset)) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed block.size <= (m_data.inMessageDataSize - block.offset), wrong "
                                         "ALPC Block for RPC header - incorrect block size: "
                                      << b.size << ", size " << (m_inMessageDataSize - b.offset);
      return eInvalidSize;
    }
    if (!m_readRope) return eOutOfMemory;
    const result_t r = m_readRope->AddNodeWithData(
        make_range(static_cast<const uint8_t*>(m_inMessageData + b.offset), static_cast<size_t>(b.size)),
        remoting::stream_ids::TransportCallHeader);
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kErr)
          << "rmt\tError " << ResultCode(r)
          << " at m_readRope.AddNodeWithData(make_range(m_data.inMessagedataPtr + block.offset, block.size), "
             "stream_ids::TransportCallHeader)";
      return r;
    }
    found = true;
  }
  // Without a call header there is nothing to dispatch, so the message is refused even though its
  // layout is valid.
  if (!found) {
    ZYN_TRACE(m_tracer.get(), kErr)
        << "rmt\tFailed rpcProtocolHeaderFound, message does not contains RPC protocol header";
    return eInvalidType;
  }
  return 0;
}

// Turns the block table that Validate stored into a list of memory ranges and has the codec parse
// them as one packet into the read rope. The ranges keep the table's order, which is the order of
// the data. Blocks of type 1 are skipped because Validate has already added them.
result_t AlpcMessage::ParseBlocks(bool copyData) noexcept {
  std::span<const uint8_t> ranges[alpc_protocol::MaxAlpcTransportBlockCount];
  size_t count = 0;
  auto check = [&](const DataBlock& b, const uint8_t* area, uint64_t areaSize, const char* sizeText,
                   const char* what) -> result_t {
    // The offset must lie strictly inside the area, so a block that points into an empty area
    // fails, whatever its size.
    if (!(b.offset < areaSize)) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed block.offset < " << sizeText << ", wrong ALPC " << what
                                      << " block - incorrect block offset: " << b.offset << ", size " << areaSize;
      return eInvalidSize;
    }
    if (!(b.size <= areaSize - b.offset)) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed block.size <= (" << sizeText << " - block.offset), wrong ALPC "
                                      << what << " block - incorrect block size: " << b.size << ", size "
                                      << (areaSize - b.offset);
      return eInvalidSize;
    }
    ranges[count++] = std::span<const uint8_t>(area + b.offset, b.size);
    return 0;
  };
  for (uint32_t i = 0; i < m_header.blockCount && i < alpc_protocol::MaxAlpcTransportBlockCount; ++i) {
    const DataBlock& b = m_blocks[i];
    result_t r = 0;
    switch (b.type) {
      case 0:
      case 1:
        continue;
      case 2:
        r = check(b, m_inMessageData, m_inMessageDataSize, "m_data.inMessageDataSize", "in-message");
        break;
      // Type 3 data lies in the view that came with this message, so it can be read only until
      // that view is given back.
      case 3:
        if (m_mappedView == nullptr) {
          ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_info.mappedView != nullptr, ALPC block references mapped "
                                             "view that is not in the message";
          return eInvalidState;
        }
        r = check(b, static_cast<const uint8_t*>(m_mappedView->ViewBase), m_mappedView->ViewSize,
                  "m_info.mappedView->ViewSize", "mapped view");
        break;
      // Type 4 data lies in this side's own view, the one sent with the request, into which the
      // peer wrote its answer. That is why the outgoing view has to be kept until the response is
      // parsed.
      case 4:
        if (m_outView == nullptr) {
          ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_out.view != nullptr, ALPC block references request mapped "
                                             "view that is not in the message";
          return eInvalidState;
        }
        r = check(b, static_cast<const uint8_t*>(m_outView), m_outViewSize, "m_out.viewSize", "request mapped view");
        break;
      default:
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tUnsupported ALPC block found: " << b.type;
        return eNotSupported;
    }
    if (ZYN_FAILED(r)) return r;
  }
  const AlpcPayloadCodec* codec = g_codec.load();
  if (codec == nullptr) return eNotInitialized;
  if (!m_readRope) return eOutOfMemory;
  const result_t r = codec->ParsePacket(std::span<const std::span<const uint8_t>>(ranges, count), copyData, *m_readRope,
                                        m_tracer.get());
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r)
                                    << " at inProc.ParsePacket(multirange, copyData, GetTracer())";
  }
  return r;
}

// ---------------------------------------------------------------------------
// Sending.

result_t AlpcMessage::Construct(const AlpcPortRef& port, std::span<const uint8_t> callHeader,
                                const rope_v1::Rope& rope) noexcept {
  const AlpcPayloadCodec* codec = g_codec.load();
  if (codec == nullptr) return eNotInitialized;
  const size_t H = callHeader.size();
  // The limit leaves space for four table entries, the most used below, so the call header fits in
  // the message itself however the rest is spread.
  if (H > alpc_protocol::kMaxCallHeader) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed RpcHeaderSize <= (AvailableAlpcMessageBuffer - "
                                       "sizeof(alpc::PORT_MESSAGE) - sizeof(alpc_protocol::CommonHeader) - 4 * "
                                       "sizeof(alpc_protocol::DataBlock)), RPC protocol header is too big: "
                                    << H;
    return eInvalidSize;
  }
  uint64_t S = 0;
  if (result_t r = codec->PacketSize(rope, &S); ZYN_FAILED(r)) return r;
  uint32_t blocks = 2;
  size_t room = kBufferSize - kPortMessageSize - kCommon - 2 * kBlock;  // 4008
  const uint64_t total = H + S;
  uint64_t V = 0;
  uint64_t N = 0;
  if (total > room) {
    // Views are created through the port, so a port that is not live can carry only what fits in
    // the message.
    if (!port.IsLive()) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed port.IsRunning(), message to non runnning port must fit "
                                         "in-message buffer";
      return eInvalidState;
    }
    if (m_mappedView != nullptr) {
      V = m_mappedView->ViewSize;
      ++blocks;
      room -= kBlock;
    }
    // Compared after the entry for the request view has been paid for, since the smaller room
    // raises what the views must hold.
    if (V < total - room) {
      ++blocks;
      room -= kBlock;
      N = total - room - V;
      // An own view from an earlier send is reused if it is large enough. Otherwise it is deleted
      // first, because the members can track only one section and one view.
      if (m_outView == nullptr || m_outViewSize < N) {
        DeleteSectionView(&port);
        win::HANDLE section = nullptr;
        size_t viewSize = 0;
        NTSTATUS s = alpcApi.NtAlpcCreatePortSection(port.handle, SectionFlags::NoSectionHandle, nullptr, N, &section,
                                                     &viewSize);
        if (s != 0) {
          ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tNT error " << Hex{static_cast<uint32_t>(s)}
                                          << " at alpcApi.NtAlpcCreatePortSection(port, "
                                             "alpc::SectionFlags::NoSectionHandle, nullptr, dataViewSize, "
                                             "&m_out.section, &m_out.viewSize)";
          return NtStatusToResult(s);
        }
        // Stored before the view is created, so that if the next call fails, DeleteSectionView
        // still finds the section and removes it.
        m_outSection = section;
        win::ALPC_DATA_VIEW_ATTR view{0, section, nullptr, viewSize};
        s = alpcApi.NtAlpcCreateSectionView(port.handle, 0, &view);
        if (s != 0) {
          ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tNT error " << Hex{static_cast<uint32_t>(s)}
                                          << " at alpcApi.NtAlpcCreateSectionView(port, 0, &dataView)";
          return NtStatusToResult(s);
        }
        m_outView = view.ViewBase;
        m_outViewSize = view.ViewSize;
      }
    } else {
      V = total - room;  // the request's view holds the rest
    }
  }
  // The part left of room is exactly the port header, common header and table: 88 bytes with two
  // blocks, 100 with three and 112 with four. The data therefore starts right behind the table.
  uint8_t* const area = Bytes() + (kBufferSize - room);
  const size_t in = static_cast<size_t>(std::min<uint64_t>(room, total));
  std::span<uint8_t> areas[3];
  size_t count = 0;
  // The first H bytes are left out because the call header is copied there at the end. The order
  // of these areas must match the order of the table entries below, or the receiver would join the
  // pieces wrongly.
  if (in > H) areas[count++] = std::span<uint8_t>(area + H, in - H);
  if (V > 0) areas[count++] = std::span<uint8_t>(static_cast<uint8_t*>(m_mappedView->ViewBase), V);
  if (N > 0) areas[count++] = std::span<uint8_t>(static_cast<uint8_t*>(m_outView), N);
  if (result_t r = codec->WritePacket(rope, std::span<const std::span<uint8_t>>(areas, count)); ZYN_FAILED(r)) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tError " << ResultCode(r) << " at outProc.ConstructPacket(multirange)";
    return r;
  }
  const bool receivedDatagram =
      m_state == State::Incoming && GetMessageType(GetMessage()->Type) == MessageType::Datagram;
  // Sending an answer does not complete a datagram, so it is released separately. This has to
  // happen before the attributes and lengths are rewritten, because the release sends this same
  // header.
  if (receivedDatagram && (m_needsRelease || m_connectionPending)) ReleaseIncoming();
  win::ALPC_MESSAGE_ATTRIBUTES* a = GetAttributes();
  a->AllocatedAttributes = MessageAttributes::Allocated;
  // Valid bits left from receiving are dropped; each one is set again only when its attribute has
  // been filled for this send.
  a->ValidAttributes = 0;
  if (m_securityContext != nullptr) {
    *SecurityAttribute() = win::ALPC_SECURITY_ATTR{0, nullptr, m_securityContext};
    a->ValidAttributes |= MessageAttributes::Security;
  }
  // Sending the answer also returns the request's view, once the data has been written into it.
  if (m_mappedView != nullptr) {
    *ViewAttribute() = win::ALPC_DATA_VIEW_ATTR{kViewGivenBack, nullptr, nullptr, 0};
    a->ValidAttributes |= MessageAttributes::View;
  }
  win::PORT_MESSAGE* m = GetMessage();
  m->DataInfoOffset = 0;
  // Counts the common header, the table and the in-message part, but not the bytes in views. A
  // total of 200 in two blocks gives 24 + 24 + 200 = 248, and 288 with the port header.
  m->DataLength = static_cast<uint16_t>(kCommon + kBlock * blocks + in);
  m->TotalLength = static_cast<uint16_t>(m->DataLength + kPortMessageSize);
  m_header.blockOffset = kCommon;
  m_header.blockCount = static_cast<uint16_t>(blocks);
  std::memcpy(Bytes() + kPortMessageSize, &m_header, kCommon);
  // Zeroed because two entries are counted even when the packet is empty. The second then stays
  // type 0, which ParseBlocks skips.
  DataBlock table[4] = {};
  size_t t = 0;
  table[t++] = DataBlock{1, 0, 0, static_cast<uint32_t>(H)};
  // With a 64-byte call header and 3996 bytes in the message, this entry has offset 64 and size
  // 3932.
  if (S > 0) table[t++] = DataBlock{2, 0, static_cast<uint32_t>(H), static_cast<uint32_t>(in - H)};
  if (V > 0) table[t++] = DataBlock{4, 0, 0, static_cast<uint32_t>(V)};
  // There is only one view attribute, so this replaces the one set above for the request's view.
  // Keeping the flag lets a single attribute return the old view and pass on the new one.
  if (N > 0) {
    table[t++] = DataBlock{3, 0, 0, static_cast<uint32_t>(N)};
    win::ALPC_DATA_VIEW_ATTR* view = ViewAttribute();
    if (view == nullptr) {
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed dataView != nullptr, cannot get data view attribute";
      return eUnexpected;
    }
    *view = win::ALPC_DATA_VIEW_ATTR{m_mappedView != nullptr ? kViewGivenBack : 0, m_outSection, m_outView,
                                     static_cast<size_t>(N)};
    a->ValidAttributes |= MessageAttributes::View;
  }
  std::memcpy(Bytes() + kPortMessageSize + kCommon, table, kBlock * blocks);
  std::memcpy(area, callHeader.data(), H);
  ZYN_TRACE(m_tracer.get(), 900) << "rmt\tOut message of size " << total << " uses " << blocks << " blocks";
  return 0;
}

// Turns the received message into the one to send back. The port header is left alone in the
// ordinary case, because it holds the identifiers by which the system matches an answer to its
// request.
result_t AlpcMessage::PrepareOutgoing(Type type, uint64_t cookie) noexcept {
  // A nested request that arrived as a reply cannot be answered in the usual way. The message is
  // emptied and becomes a new outgoing one of kind 3, whatever type was passed. Reset clears the
  // target port, so it is saved around the call, and passing true keeps Reset from sending an
  // error reply.
  if (m_type == Type::Unpaired) {
    const uint64_t target = m_targetPort;
    Reset(true);
    m_replyPending = false;
    m_targetPort = target;
    m_state = State::Outgoing;
    m_type = Type::InvertedResponse;
    m_header = CommonHeader{alpc_protocol::kVersion, 3, 24, 0, cookie, 0};
    m_securityContext = nullptr;
    return 0;
  }
  if (m_state != State::Incoming) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_info.state == State::Incoming";
    return eInvalidState;
  }
  m_state = State::Outgoing;
  m_type = type;
  // Only request types go out as kind 1; all others become kind 2. The parent cookie stays as it
  // was received, and Construct fills in the table fields.
  const bool request = type == Type::ConnectionRequest || type == Type::Request || type == Type::Unpaired;
  m_header.version = alpc_protocol::kVersion;
  m_header.kind = request ? 1 : 2;
  m_header.cookie = cookie;
  return 0;
}

// Builds an answer that consists of a call header with a result and no packet; the caller does the
// sending. An outgoing inverted response is accepted too, since PrepareOutgoing has already run
// for it.
result_t AlpcMessage::Reply(const AlpcPortRef& port, result_t result) noexcept {
  if (!(m_state == State::Incoming || (m_state == State::Outgoing && m_type == Type::InvertedResponse))) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed (m_info.state == State::Incoming) || ((m_info.state == "
                                       "State::Outgoing) && (m_info.type == Type::InvertedResponse))";
    return eInvalidState;
  }
  const AlpcPayloadCodec* codec = g_codec.load();
  if (codec == nullptr) return eNotInitialized;
  uint8_t header[64] = {};
  const size_t size = std::min(codec->replyHeaderSize, sizeof header);
  // The header is made before PrepareOutgoing, which for an unpaired message runs Reset and sets
  // the call id to 0.
  codec->MakeReplyHeader(m_reply, result, header);
  ZYN_TRACE(m_tracer.get(), 700) << "rmt\treply error: " << ResultCode(result) << " for " << m_reply.replySessionId
                                 << "." << m_reply.callId << " -> " << m_senderPid << "." << m_targetPort;
  if (m_state == State::Incoming) {
    if (result_t r = PrepareOutgoing(Type::Response, m_header.cookie); ZYN_FAILED(r)) return r;
  }
  rope_v1::Rope empty;
  return Construct(port, std::span<const uint8_t>(header, size), empty);
}

// Answers a call that is being dropped, so that its sender does not go on waiting. Whatever
// happens on the way, the reply is no longer pending afterwards, and failures are only traced.
void AlpcMessage::SendErrorReply() noexcept {
  AlpcPortRef port;
  if (ZYN_FAILED(AlpcPorts::GetGlobalAlpcPorts().FindPort(m_targetPort, port, nullptr)) || !port.IsLive()) {
    ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tCannot find target port to send error reply message: "
                                    << Hex{m_targetPort};
  } else {
    // A stored success is replaced by a failure, because the caller would otherwise take an empty
    // answer for a completed call.
    const result_t result = ZYN_FAILED(m_result) ? m_result : remoting::eCallFailed;
    const result_t r = Reply(port, result);
    if (ZYN_FAILED(r)) {
      ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tCannot create reply message on error for call <- " << m_senderPid << "."
                                      << m_reply.callId << ", error " << ResultCode(r);
    } else {
      const NTSTATUS s = alpcApi.NtAlpcSendWaitReceivePort(port.handle, MessageSendFlags::ReleaseMessage, GetMessage(),
                                                           GetAttributes(), nullptr, nullptr, nullptr, nullptr);
      if (s != 0) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tCannot send reply message on error for call <- " << m_senderPid << "."
                                        << m_reply.callId << ", error " << Hex{static_cast<uint32_t>(s)};
      }
      // The send has already handed back the request and its view, so ReleaseIncoming, which Reset
      // calls next, must find nothing left to do. If no reply could be built, the flags stay set
      // and that call does the release.
      m_needsRelease = false;
      m_connectionPending = false;
      m_mappedView = nullptr;
    }
  }
  m_replyPending = false;
  m_reply = AlpcReplyValues{};
  m_result = remoting::eCallFailed;
}

// Gives a received message back to the system: a pending connection is refused, anything else is
// released by a send that expects nothing in return. The flags are cleared on every path, so a
// second call returns at once.
void AlpcMessage::ReleaseIncoming() noexcept {
  if (!m_needsRelease && !m_connectionPending) return;
  win::ALPC_MESSAGE_ATTRIBUTES* a = GetAttributes();
  const MessageType type = GetMessageType(GetMessage()->Type);
  // The view travels back in the attribute, which needs both the flag and the valid bit to be set.
  if (m_mappedView != nullptr) {
    m_mappedView->Flags = kViewGivenBack;
    a->ValidAttributes |= MessageAttributes::View;
  }
  if (type != MessageType::Datagram) a->ValidAttributes &= ~MessageAttributes::Security;
  AlpcPortRef port;
  // The lookup uses the source port, where the message arrived. For an accepted connection that is
  // the listening port, not the target.
  if (ZYN_FAILED(AlpcPorts::GetGlobalAlpcPorts().FindPort(m_sourcePort, port, nullptr))) {
    ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tCannot find source port to cleanup message: " << Hex{m_sourcePort};
  } else if (port.IsLive()) {
    win::PORT_MESSAGE* m = GetMessage();
    if (m_connectionPending) {
      m->DataLength = 0;
      m->TotalLength = kPortMessageSize;
      win::HANDLE out = nullptr;
      // The final 0 refuses the connection. The lengths were cut to the bare header, so none of
      // the client's own data is sent back with the refusal.
      const NTSTATUS s = alpcApi.NtAlpcAcceptConnectPort(&out, port.handle, MessageSendFlags::ReleaseMessage, nullptr,
                                                         nullptr, nullptr, m, a, 0);
      if (s != 0) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tCannot reject incoming connection request: "
                                        << Hex{static_cast<uint32_t>(s)};
      }
      if (out != nullptr) win::CloseHandle(out);
      ZYN_TRACE(m_tracer.get(), 700) << "rmt\tIncoming connection request from " << m->UniqueProcess << "."
                                     << m->UniqueThread << " rejected";
    } else {
      if (type == MessageType::Request) {
        // A request released unanswered gets an empty answer, never its own
        // bytes back: its sender's wait ends with a failure.
        m->DataLength = 0;
        m->TotalLength = kPortMessageSize;
      }
      const NTSTATUS s = alpcApi.NtAlpcSendWaitReceivePort(port.handle, MessageSendFlags::ReleaseMessage, m, a, nullptr,
                                                           nullptr, nullptr, nullptr);
      if (s != 0) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tCannot release incoming message: " << Hex{static_cast<uint32_t>(s)};
      }
    }
  }
  m_needsRelease = false;
  m_connectionPending = false;
  m_mappedView = nullptr;
}

// Removes this side's own section and view. Construct passes the port it already has, while Reset
// passes null and relies on m_targetPort, so it must call this before clearing that index.
void AlpcMessage::DeleteSectionView(const AlpcPortRef* given) noexcept {
  if (m_outSection == nullptr && m_outView == nullptr) return;
  AlpcPortRef found;
  const AlpcPortRef* port = given;
  if (port == nullptr) {
    if (ZYN_FAILED(AlpcPorts::GetGlobalAlpcPorts().FindPort(m_targetPort, found, nullptr))) {
      ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tCannot find target port to cleanup message: " << Hex{m_targetPort};
    }
    port = &found;
  }
  if (port->IsLive()) {
    // The view goes before the section, because it is a mapping of that section.
    if (m_outView != nullptr) {
      const NTSTATUS s = alpcApi.NtAlpcDeleteSectionView(port->handle, 0, m_outView);
      if (s != 0) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tCannot delete ALPC port section view: "
                                        << Hex{static_cast<uint32_t>(s)};
      }
    }
    if (m_outSection != nullptr) {
      const NTSTATUS s = alpcApi.NtAlpcDeletePortSection(port->handle, 0, m_outSection);
      if (s != 0) {
        ZYN_TRACE(m_tracer.get(), kWrn) << "rmt\tCannot delete ALPC port section: " << Hex{static_cast<uint32_t>(s)};
      }
    }
  }
  // Forgotten even if a deletion failed or the port is no longer live, so no later call tries the
  // same handles again.
  m_outSection = nullptr;
  m_outView = nullptr;
  m_outViewSize = 0;
}

// Settles what the message owes and then clears it for reuse; the buffer itself is kept. The order
// matters: the reply and both clean-ups look up ports by index, so the indexes are cleared after
// them, and the port header is wiped last because the sends use it.
void AlpcMessage::Reset(bool keepReplyPending) noexcept {
  if (m_impersonationDepth > 0) {
    // One call is enough at any depth, since Impersonate contacts the system only for the first
    // level.
    m_impersonationDepth = 0;
    win::RevertToSelf();
  }
  // Comes before the release, because answering a request needs the message still held. A caller
  // that passes true takes over the duty to reply.
  if (m_targetPort != 0 && m_replyPending && !keepReplyPending) SendErrorReply();
  if (m_sourcePort != 0) ReleaseIncoming();
  if (m_targetPort != 0) DeleteSectionView(nullptr);
  m_sourcePort = m_targetPort = 0;
  m_type = Type::None;
  m_senderPid = 0;
  m_inMessageData = nullptr;
  m_inMessageDataSize = 0;
  m_reply.callId = 0;
  m_securityContext = nullptr;
  m_mappedView = nullptr;
  m_state = State::None;
  ClearPortMessage();
}

// Tells whether the other, received message belongs to this request. For a request with cookie 7,
// a response must carry cookie 7, while a nested request has a cookie of its own and must name 7
// as its parent.
result_t AlpcMessage::IsResponseTo(const AlpcMessage& other) const noexcept {
  switch (other.m_type) {
    case Type::ConnectionAccept:
      if (m_type != Type::ConnectionRequest) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_info.type == AlpcMessage::Type::ConnectionRequest, response "
                                           "message type does not match connection request";
        return eInvalidType;
      }
      break;
    case Type::Request:
      if (other.m_header.parentCookie != m_header.cookie) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed other.m_data.header.parentCookie == m_data.header.cookie, "
                                           "subrequest message has wrong cookie";
        return eInvalidSignature;
      }
      return 0;
    case Type::Response:
    case Type::InvertedResponse:
      if (m_type != Type::Request) {
        ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed m_info.type == AlpcMessage::Type::Request, response message "
                                           "type does not match request";
        return eInvalidType;
      }
      break;
    // An unpaired request arrived as the direct reply to the send, so no cookie needs comparing.
    case Type::Unpaired:
      return 0;
    default:
      ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tWrong ALPC incoming message type for relation check: "
                                      << Hex{static_cast<uint32_t>(other.m_type)};
      return eInvalidType;
  }
  if (other.m_header.cookie != m_header.cookie) {
    ZYN_TRACE(m_tracer.get(), kErr) << "rmt\tFailed other.m_data.header.cookie == m_data.header.cookie, response "
                                       "message has wrong cookie";
    return eInvalidSignature;
  }
  return 0;
}

// Moves a received message from one object to the other without copying its bytes; it is not a
// full exchange. If both are incoming, this object is the source. If neither is, nothing changes
// and the result is 0.
result_t AlpcMessage::Swap(AlpcMessage& other) noexcept {
  // Fallback buffers belong to whoever supplied them and may not live as long as the other object,
  // so they cannot change hands.
  if (m_memory.fallback != 0 || other.m_memory.fallback != 0) return eNotSupported;
  if (m_state != State::Incoming && other.m_state != State::Incoming) return 0;
  AlpcMessage& from = m_state == State::Incoming ? *this : other;
  AlpcMessage& to = m_state == State::Incoming ? other : *this;
  // The buffers change places first. The payload and view pointers copied below point into the
  // moved buffer, so they stay correct in their new owner.
  std::swap(from.m_memory, to.m_memory);
  to.m_sourcePort = from.m_sourcePort;
  to.m_targetPort = from.m_targetPort;
  to.m_type = from.m_type;
  // Taken with exchange, like the view and the release flags, so that exactly one object reverts
  // or releases later.
  to.m_impersonationDepth = std::exchange(from.m_impersonationDepth, 0);
  to.m_mappedView = std::exchange(from.m_mappedView, nullptr);
  to.m_state = from.m_state;
  to.m_needsRelease = std::exchange(from.m_needsRelease, false);
  to.m_connectionPending = std::exchange(from.m_connectionPending, false);
  to.m_replyPending = from.m_replyPending;
  to.m_senderPid = from.m_senderPid;
  to.m_header = from.m_header;
  to.m_inMessageDataSize = from.m_inMessageDataSize;
  to.m_inMessageData = from.m_inMessageData;
  to.m_reply = from.m_reply;
  to.m_result = from.m_result;
  std::memcpy(to.m_blocks, from.m_blocks, sizeof to.m_blocks);
  // Without a source port and a pending reply, the emptied object sends nothing for the moved
  // message when it is reset. Its target port stays, because its own outgoing view is not moved
  // and is deleted through that port. This also keeps a request's view beside the response that
  // may refer to it.
  from.m_sourcePort = 0;
  from.m_replyPending = false;
  std::swap(m_readRope, other.m_readRope);
  return 0;
}

// Makes the header describe an empty message but sends nothing. The release flags stay set, so
// unlike ReleaseIncoming this does not end the duty to give the message back.
void AlpcMessage::ResetPortMessage() noexcept {
  win::ALPC_MESSAGE_ATTRIBUTES* a = GetAttributes();
  if (m_needsRelease || m_connectionPending) {
    if (m_mappedView != nullptr) m_mappedView->Flags = kViewGivenBack;
    if (GetMessageType(GetMessage()->Type) != MessageType::Datagram) a->ValidAttributes &= ~MessageAttributes::Security;
  }
  win::PORT_MESSAGE* m = GetMessage();
  m->DataLength = 0;
  m->TotalLength = kPortMessageSize;
  m->DataInfoOffset = 0;
}

// Makes the calling thread act as the sender of the message. Nothing is counted here, so a direct
// caller has to revert on the same thread.
result_t ImpersonateSenderOf(uint64_t portIndex, win::PORT_MESSAGE* message, ITracer* tracer) noexcept {
  AlpcPortRef port;
  if (result_t r = AlpcPorts::GetGlobalAlpcPorts().FindPort(portIndex, port, nullptr); ZYN_FAILED(r)) {
    ZYN_TRACE(tracer, kErr) << "rmt\tError " << ResultCode(r)
                            << " at AlpcPorts::GetGlobalAlpcPorts().FindPort(m_info.targetPort, port, nullptr)";
    return r;
  }
  const NTSTATUS s = alpcApi.NtAlpcImpersonateClientOfPort(port.handle, message, nullptr);
  if (s != 0) {
    ZYN_TRACE(tracer, kErr) << "rmt\tNT error " << Hex{static_cast<uint32_t>(s)}
                            << " at alpcApi.NtAlpcImpersonateClientOfPort(port, m_memory.GetMessageW(), nullptr)";
    return NtStatusToResult(s);
  }
  return 0;
}

// Counts nested uses, so that only the first one contacts the system. The first call returns 0 and
// a second returns 1 with the depth at 2; one revert then leaves the thread impersonating, and the
// next ends it.
result_t AlpcMessage::Impersonate() noexcept {
  if (m_state != State::Incoming) return eInvalidState;
  if (m_impersonationDepth > 0) {
    ++m_impersonationDepth;
    return 1;
  }
  // The depth is raised only after this succeeds, so a failed attempt needs no revert.
  if (result_t r = ImpersonateSenderOf(m_targetPort, GetMessage(), m_tracer.get()); ZYN_FAILED(r)) return r;
  m_impersonationDepth = 1;
  return 0;
}

result_t AlpcMessage::RevertImpersonation() noexcept {
  if (m_state != State::Incoming) return eInvalidState;
  // The test for a positive depth comes first, so a surplus call succeeds without counting below
  // zero.
  if (m_impersonationDepth > 0 && --m_impersonationDepth == 0) win::RevertToSelf();
  return 0;
}

}  // namespace zyn::transport::alpc
