// zyn/transport/alpc/message/alpc_message.h
//
// The ALPC message format (the 40-byte port header, the 24-byte common
// header, the table of 12-byte data blocks and the data they describe) and
// `AlpcMessage`, the object that owns one message buffer: it classifies and
// validates what a port received, lays its blocks out as byte ranges and a
// read rope, builds outgoing messages from a call header and a rope
// (section views for large payloads), and answers or releases what it
// received. The payload packet's format and the answer's header belong to
// the transport layer, which supplies them once (`SetAlpcPayloadCodec`).
//
//   AlpcMessage message(tracer);
//   if (ZYN_SUCCEEDED(message.AllocateIncoming(nullptr, nullptr, false)) && ... receive ... &&
//       message.Classify(port, owner) == 0) owner->ProcessMessage(message);
//
// A message belongs to one thread at a time; it moves between threads only
// through Swap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/win/alpc/alpc.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/remoting/rope/rope.h"
#include "zyn/transport/alpc/memory/alpc_message_memory.h"
#include "zyn/transport/alpc/ports/alpc_ports.h"

namespace zyn::transport::alpc {

namespace alpc_protocol {

// The system's header, then this one (24 bytes, little-endian).
struct CommonHeader {
  uint16_t version;      // written 0x0100; accepted when the high byte is 0x01
  uint16_t kind;         // 1 request, 2 response, 3 inverted response, 4 close notification
  uint16_t blockOffset;  // from this header to the block table; written 24
  uint16_t blockCount;   // written 2 to 4; accepted below 16
  uint64_t cookie;
  uint64_t parentCookie;
};
static_assert(sizeof(CommonHeader) == 24);

struct DataBlock {
  uint16_t type;  // 1 call header, 2 in-message payload, 3 own view, 4 the answered request's view
  uint16_t reserved;
  uint32_t offset;
  uint32_t size;
};
static_assert(sizeof(DataBlock) == 12);

inline constexpr uint16_t kVersion = 0x0100;
inline constexpr uint32_t MaxAlpcTransportBlockCount = 16;
inline constexpr size_t kPortMessageSize = sizeof(win::PORT_MESSAGE);  // 40
// The largest call header that fits: 4096 - 40 - 24 - 4 * 12.
inline constexpr size_t kMaxCallHeader = 3984;

}  // namespace alpc_protocol

// What a message puts into its answer's header (the transport's values).
struct AlpcReplyValues {
  uint64_t replySessionId = 0;
  uint32_t callId = 0;
  uint64_t integritySessionId = 0;
  uint64_t integritySalt = 0;
};

// zyn::transport::alpc::AlpcPayloadCodec
//
// The transport layer's formats, supplied once before the first message is
// built or parsed: the payload packet (its size, its writer across byte
// areas, its reader over them into a rope) and the 28-byte header that
// answers a call with a result. Called on any thread.
struct AlpcPayloadCodec {
  result_t (*PacketSize)(const rope_v1::Rope& rope, uint64_t* size) noexcept;
  result_t (*WritePacket)(const rope_v1::Rope& rope, std::span<const std::span<uint8_t>> areas) noexcept;
  result_t (*ParsePacket)(std::span<const std::span<const uint8_t>> areas, bool copyData, rope_v1::Rope& into,
                          ITracer* tracer) noexcept;
  size_t replyHeaderSize;
  void (*MakeReplyHeader)(const AlpcReplyValues& values, result_t result, uint8_t* out) noexcept;
};
void SetAlpcPayloadCodec(const AlpcPayloadCodec* codec) noexcept;

// The calling thread impersonates the sender of `message`, received on port
// slot `portIndex` (only its header is read: sender and message id). 0, the
// port's failure to be found, or the native call's failure as a result.
[[nodiscard]] result_t ImpersonateSenderOf(uint64_t portIndex, win::PORT_MESSAGE* message, ITracer* tracer) noexcept;

class AlpcMessage {
 public:
  enum class Type : uint32_t {
    None = 0,
    ConnectionRequest = 1,
    ConnectionAccept = 2,
    Request = 3,
    Response = 4,
    Unpaired = 5,  // a request that needs no pairing
    InvertedResponse = 6,
    PortClosed = 7,
    CloseNotification = 8,
  };
  enum class State : uint8_t { None = 0, Incoming = 1, Outgoing = 2 };

  explicit AlpcMessage(ITracer* tracer) noexcept;
  ~AlpcMessage();
  AlpcMessage(const AlpcMessage&) = delete;
  AlpcMessage& operator=(const AlpcMessage&) = delete;

  // AlpcMessage::AllocateIncoming()
  //
  // A buffer pair from the message memory (its result) unless `force`;
  // else, with both fallbacks, uses them (marked fallback) and returns 1;
  // without them eOutOfMemory.
  [[nodiscard]] result_t AllocateIncoming(void* messageFallback, void* attributesFallback, bool force) noexcept;

  // AlpcMessage::Classify()
  //
  // After a receive on `port`: 0 hands the message to `owner` (which a
  // message of a listen port's accepted connection replaces by that port's
  // owner), 1 drops it, a failure refuses it.
  [[nodiscard]] result_t Classify(const AlpcPortRef& port, objptr_t<IAlpcMessageProcessor>& owner) noexcept;
  // AlpcMessage::ClassifyReply(): the same for the reply of a synchronous
  // send: Response, or a nested request, which is typed Unpaired so that it
  // is executed and answered as the reply it arrived as.
  [[nodiscard]] result_t ClassifyReply() noexcept;

  // AlpcMessage::Validate(): checks a received message, reads its header and
  // block table, adds its call header to the read rope (stream 1001).
  [[nodiscard]] result_t Validate() noexcept;
  // AlpcMessage::ParseBlocks(): the payload's byte ranges, checked against
  // their areas, parsed into the read rope.
  [[nodiscard]] result_t ParseBlocks(bool copyData) noexcept;

  // AlpcMessage::Construct(): an outgoing message from the call header and
  // the rope's payload packet (views when it does not fit; `port` must then
  // be live).
  [[nodiscard]] result_t Construct(const AlpcPortRef& port, std::span<const uint8_t> callHeader,
                                   const rope_v1::Rope& rope) noexcept;
  // AlpcMessage::PrepareOutgoing(): a received message (or an Unpaired one)
  // becomes outgoing with `type` and `cookie`.
  [[nodiscard]] result_t PrepareOutgoing(Type type, uint64_t cookie) noexcept;
  // AlpcMessage::Reply(): an answer carrying only `result`.
  [[nodiscard]] result_t Reply(const AlpcPortRef& port, result_t result) noexcept;
  // Answers an unanswered request with its result (at least a failure).
  void SendErrorReply() noexcept;
  // Gives a received message back to the system; a pending connection
  // request is refused.
  void ReleaseIncoming() noexcept;
  // Deletes the own section view and section (on `port`, else the target's).
  void DeleteSectionView(const AlpcPortRef* port) noexcept;
  // Settles whatever the message still owes and empties it.
  void Reset(bool keepReplyPending) noexcept;
  // Whether `other` answers this sent message (eInvalidType, eInvalidSignature).
  [[nodiscard]] result_t IsResponseTo(const AlpcMessage& other) const noexcept;
  // Moves a received message into `other`.
  [[nodiscard]] result_t Swap(AlpcMessage& other) noexcept;
  // Prepares a received buffer to be sent again.
  void ResetPortMessage() noexcept;
  // Impersonates the sender (0 first, 1 nested); reverts at depth 0.
  [[nodiscard]] result_t Impersonate() noexcept;
  [[nodiscard]] result_t RevertImpersonation() noexcept;

  // Accessors and the fields the session sets.
  win::PORT_MESSAGE* GetMessage() const noexcept { return m_memory.GetMessage(); }
  win::ALPC_MESSAGE_ATTRIBUTES* GetAttributes() const noexcept { return m_memory.GetAttributes(); }
  uint64_t GetTargetPort() const noexcept { return m_targetPort; }
  uint64_t GetSourcePort() const noexcept { return m_sourcePort; }
  uint64_t GetSourcePid() const noexcept { return m_senderPid; }
  Type GetType() const noexcept { return m_type; }
  State GetState() const noexcept { return m_state; }
  bool IsRequest() const noexcept {
    return m_type == Type::ConnectionRequest || m_type == Type::Request || m_type == Type::Unpaired;
  }
  const alpc_protocol::CommonHeader& Header() const noexcept { return m_header; }
  rope_v1::Rope& ReadRope() noexcept { return *m_readRope; }
  // Prepares an empty message for sending.
  void SetOutgoing(uint64_t targetPort, Type type, uint64_t cookie, uint64_t parentCookie) noexcept;
  void SetSecurityContext(win::HANDLE context) noexcept { m_securityContext = context; }
  void SetReplyPending(const AlpcReplyValues& values) noexcept {
    m_reply = values;
    m_replyPending = true;
  }
  void ClearReplyPending() noexcept { m_replyPending = false; }
  // After this message was sent as the answer of the request it held: the
  // request is settled (its view given back by that send), nothing is owed
  // or released for it any more.
  void MarkAnswered() noexcept {
    m_replyPending = false;
    m_needsRelease = false;
    m_connectionPending = false;
    m_mappedView = nullptr;
  }
  bool ReplyPending() const noexcept { return m_replyPending; }
  void SetResult(result_t result) noexcept { m_result = result; }
  void SetCallId(uint32_t callId) noexcept { m_reply.callId = callId; }
  void SetTargetPort(uint64_t port) noexcept { m_targetPort = port; }
  bool ConnectionPending() const noexcept { return m_connectionPending; }
  void ClearConnectionPending() noexcept { m_connectionPending = false; }
  void MarkPortClosed(uint64_t port) noexcept;
  uint32_t ImpersonationDepth() const noexcept { return m_impersonationDepth; }
  void* OwnViewBase() const noexcept { return m_outView; }
  size_t OwnViewSize() const noexcept { return m_outViewSize; }

 private:
  uint8_t* Bytes() const noexcept { return reinterpret_cast<uint8_t*>(m_memory.GetMessage()); }
  win::ALPC_DATA_VIEW_ATTR* ViewAttribute() const noexcept;
  win::ALPC_SECURITY_ATTR* SecurityAttribute() const noexcept;
  void ClearPortMessage() noexcept;
  result_t TypeFromKind(uint16_t kind) noexcept;

  objptr_t<ITracer> m_tracer;
  AlpcMessageBuffer m_memory;
  uint64_t m_sourcePort = 0;
  uint64_t m_targetPort = 0;
  Type m_type = Type::None;
  uint32_t m_impersonationDepth = 0;
  win::ALPC_DATA_VIEW_ATTR* m_mappedView = nullptr;
  State m_state = State::None;
  bool m_needsRelease = false;
  bool m_connectionPending = false;
  bool m_replyPending = false;
  uint64_t m_senderPid = 0;
  alpc_protocol::CommonHeader m_header{};
  uint64_t m_inMessageDataSize = 0;
  uint8_t* m_inMessageData = nullptr;
  AlpcReplyValues m_reply;
  result_t m_result;
  alpc_protocol::DataBlock m_blocks[alpc_protocol::MaxAlpcTransportBlockCount] = {};
  win::HANDLE m_outSection = nullptr;
  void* m_outView = nullptr;
  size_t m_outViewSize = 0;
  win::HANDLE m_securityContext = nullptr;
  std::unique_ptr<rope_v1::Rope> m_readRope;
};

}  // namespace zyn::transport::alpc
