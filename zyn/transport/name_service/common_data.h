// zyn/transport/name_service/common_data.h
//
// What the name-service objects of one process share (`CommonData`, one per
// scheme): the module handle, the universal RPC endpoint the process's
// records are served on (and, for the legacy scheme, its name-service
// endpoint first), the table of pending process-id requests and the thread
// that cancels overdue ones. A process-id request is the round trip that
// tells a verifier, from the RPC runtime and not from the endpoint mapper,
// which process serves a record: the verifier calls the claimed owner's
// pid-request interface (procedure 0), the server calls the verifier back
// on its universal endpoint (procedure 1), and the runtime reports the
// caller's process id (`VerifyOwner`). `PidRequestScheme` holds what the
// framework's and the legacy scheme spell differently.
//
//   CommonData* data = CommonData::Acquire(FrameworkPidScheme(), tracer, draw, nullptr);
//   r = VerifyOwner(*data, binding, ifId, claimedPid, draw, productShortId, "entry ...");
//   data->Release();
//
// Thread-safe: one lock per scheme guards the singleton, its count and the
// pid-request table; no lock is held across a runtime call or a trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/rpc/rpc.h"
#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/transport/name_service/records.h"

namespace zyn::name_service {

// Draws one 64-bit value (a universal value or a request key).
using DrawFn = result_t (*)(uint64_t* out) noexcept;

class CommonData;

// The process-wide state of one scheme.
struct SchemeState {
  std::mutex lock;      // the name-service lock
  std::mutex initLock;  // one Init at a time, never under `lock`
  CommonData* singleton = nullptr;
  uint64_t universal = 0;               // 0 until first drawn
  std::atomic<uint32_t> pidVersion{0};  // major << 16 | minor of the pid-request interface
};

struct PidRequestScheme {
  std::string_view universalPrefix;  // "ZYNRUniversal#"
  const char* processFixedName;      // "ZYNRPIDS"
  uint32_t messageSize;              // 28 with the product field, 24 without
  result_t duplicateKey;             // a key already pending
  std::string_view initializedText;  // trace once the data is usable
  // The legacy scheme's name-service endpoint ("DVRNameService:" + pid,
  // found by the text "DVRNameService\:"), registered before the universal
  // one; empty for the framework's scheme.
  std::string_view firstEndpointPrefix;
  std::string_view firstEndpointMatch;
  // Data1 of the caller's pid-request interface, from the product field of
  // its message (framework) or this process's own value (legacy).
  uint32_t (*callerData1)(uint32_t messageProduct) noexcept;
  win::RPC_DISPATCH_TABLE* dispatch;  // procedures 0 and 1 of this scheme
  SchemeState* state;
  // Called once a new common data is published (outside the lock): the
  // legacy scheme publishes its process record there. May be null.
  void (*published)(CommonData& data) noexcept = nullptr;
};

// The framework's scheme.
const PidRequestScheme& FrameworkPidScheme() noexcept;

// The body of both pid-request procedures (little-endian): u32 marker 1,
// u16 major, u16 minor, u64 universal value, u64 key, then (28-byte form
// only) u32 product short id. The reply is a u32 0.
struct PidRequestMessage {
  uint32_t marker = 1;
  uint16_t major = 0;
  uint16_t minor = 0;
  uint64_t universal = 0;
  uint64_t key = 0;
  uint32_t productShortId = 0;
};
inline constexpr uint32_t kPidRequestMessageSize = 28;
inline constexpr uint32_t kLegacyPidRequestMessageSize = 24;
// Statuses the procedures raise.
inline constexpr win::RPC_STATUS kRaiseNoMessage = 0x80010010u;
inline constexpr win::RPC_STATUS kRaiseBadMessage = 0x80010110u;
inline constexpr win::RPC_STATUS kRaiseInternal = 0x8001FFFFu;

// zyn::name_service::ParsePidRequestMessage()
//
// 0 with *out filled; fewer than 4 bytes (or none): kRaiseNoMessage; a
// marker of 0 or fewer than `messageSize` bytes: kRaiseBadMessage.
win::RPC_STATUS ParsePidRequestMessage(const void* bytes, size_t size, uint32_t messageSize,
                                       PidRequestMessage* out) noexcept;
// Writes `messageSize` bytes (24 or 28) of `message`.
void WritePidRequestMessage(const PidRequestMessage& message, uint32_t messageSize, uint8_t* out) noexcept;

// The universal endpoint name: prefix + "%.016llX:%u" of (value, pid).
std::string UniversalEndpointName(std::string_view prefix, uint64_t universal, uint32_t pid);

class CommonData {
 public:
  // CommonData::Acquire()
  //
  // The scheme's singleton with one more reference; the first caller makes
  // it (Init runs outside the name-service lock, one Init at a time, and the
  // result is published under the lock). `instanceId` is the legacy layer's
  // (0 for the framework). Null when Init failed (traced).
  static CommonData* Acquire(const PidRequestScheme& scheme, ITracer* tracer, DrawFn drawUniversal,
                             uint64_t instanceId = 0) noexcept;
  // Drops one reference; the last one stops the cancel thread, cancels what
  // is pending and frees the bindings.
  void Release() noexcept;
  void AddRef() noexcept;

  const PidRequestScheme& scheme() const noexcept { return m_scheme; }
  ITracer* tracer() const noexcept { return m_tracer.get(); }
  uint64_t instanceId() const noexcept { return m_instanceId; }

  // The module value (0, traced "trying to use uninitialized common data",
  // when uninitialised).
  uint64_t ModuleValue() noexcept;
  // The universal endpoint's binding vector; every endpoint's (the legacy
  // name-service endpoint first). Null, traced, when there is none.
  const win::RPC_BINDING_VECTOR* UniversalBindings() noexcept;
  const win::RPC_BINDING_VECTOR* AllBindings() noexcept;
  // This process's universal endpoint name ("" before one is registered).
  std::string UniversalName() const;

  // Pending process-id requests, one per key (each records the calling
  // thread so that the cancel thread can cancel its call after one second).
  // Register: eNotInitialized without a singleton, scheme.duplicateKey for
  // a key already present. Fill: eNotFound for an unknown key. Get: the
  // answered pid (0 = none) and the record erased.
  static result_t RegisterPidRequest(const PidRequestScheme& scheme, uint64_t key) noexcept;
  static result_t FillPidRequest(const PidRequestScheme& scheme, uint64_t key, uint32_t pid) noexcept;
  static uint32_t GetPidRequest(const PidRequestScheme& scheme, uint64_t key) noexcept;

  CommonData(const CommonData&) = delete;
  CommonData& operator=(const CommonData&) = delete;

 private:
  struct PidRequest {
    uint64_t key;
    uint32_t pid;
    uint32_t threadId;
    win::HANDLE thread;
    int64_t deadline;  // steady clock, ns
  };

  CommonData(const PidRequestScheme& scheme, ITracer* tracer, uint64_t instanceId) noexcept;
  ~CommonData();
  bool Init(DrawFn drawUniversal) noexcept;
  bool Initialized() const noexcept { return m_all.count != 0; }
  static uint32_t CancelThreadMain(void* self) noexcept;
  uint32_t CancelThread() noexcept;

  const PidRequestScheme& m_scheme;
  objptr_t<ITracer> m_tracer;
  uint64_t m_instanceId;
  uint32_t m_refs = 0;  // under the scheme's lock
  struct Vector {
    uint32_t count = 0;
    win::RPC_BINDING_HANDLE handles[2] = {nullptr, nullptr};
  };
  Vector m_all;        // every endpoint
  Vector m_universal;  // the universal endpoint alone
  uint64_t m_module = 0;
  std::string m_universalName;
  std::vector<PidRequest> m_requests;  // sorted by key, under the scheme's lock
  std::atomic<size_t> m_pending{0};    // m_requests.size(), read by the cancel thread without the lock
  std::atomic<bool> m_stop{false};
  win::HANDLE m_event = nullptr;
  win::HANDLE m_thread = nullptr;
};

// zyn::name_service::RequestRemotePid()
//
// One call of procedure `procedure` of the pid-request interface `ifId` over
// `binding`: cancel time-out 0 for this thread, impersonation forbidden
// (authentication none, identify level), the scheme's message with this
// process's pid-request version and universal value. The runtime status.
win::RPC_STATUS RequestRemotePid(const PidRequestScheme& scheme, win::RPC_BINDING_HANDLE binding,
                                 const win::RPC_SYNTAX_IDENTIFIER& ifId, uint64_t key, uint32_t productShortId,
                                 uint32_t procedure, ITracer* tracer) noexcept;

// zyn::name_service::VerifyOwner()
//
// Whether the process serving `binding` (its pid-request interface `ifId`,
// with the record's version) is `claimedPid`: a key from `drawKey` is
// registered (drawn again while it is taken), procedure 0 is called, the
// request is taken back. 0 when the runtime reported `claimedPid`;
// eUnexpected when no answer came (traced "cannot verify endpoint pid");
// eNotMatched when another process answered (traced at 500 "rmt\t - " +
// `what` + " is fake and belongs to process " + pid + " instead of " +
// claimed). Blocks up to about two seconds when the server never calls back.
[[nodiscard]] result_t VerifyOwner(CommonData& data, win::RPC_BINDING_HANDLE binding,
                                   const win::RPC_SYNTAX_IDENTIFIER& ifId, uint64_t claimedPid, DrawFn drawKey,
                                   uint32_t productShortId, std::string_view what) noexcept;

// The two procedures of a scheme's pid-request interface, for the scheme's
// dispatch table.
void ServePidRequest(const PidRequestScheme& scheme, win::RPC_MESSAGE* message);
void ServePidFill(const PidRequestScheme& scheme, win::RPC_MESSAGE* message);

// zyn::name_service::FormatPid()
//
// "%lu" of a process id.
std::string FormatPid(uint64_t pid);

}  // namespace zyn::name_service
