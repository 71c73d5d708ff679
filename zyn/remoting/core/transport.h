// zyn/remoting/core/transport.h
//
// What an ORPC connection and the transports that carry it share: the
// interfaces of a transport connection as the connection calls them
// (`IIncomingCallSink`, `ITransportConnection`, `ITransportRopeConnection`,
// `IAsyncTransportConnection`, `IConnectionInfoProvider`,
// `IConnectionStatistics`, `ITransportPassThrough`), the receiving
// interfaces of the connection's SendReceiveStub (`ISendReceiveStub2/3/4`),
// the owner's interfaces (`IConnectionCloseHandler`, `ICallResultHandler`),
// and the two pieces the socket transport reuses: `CallStatistics` (ten
// counters under a spin lock, tick totals reported in milliseconds) and
// `PendingCall` (one outstanding asynchronous call, completed exactly once).
//
//   zyn::objptr_t<zyn::remoting::PendingCall> call;
//   r = zyn::remoting::CreatePendingCall(call);
//   call->Fill(id, context, async, handler, handle, methodId);
//   r = async->SendAsync(id, request, call->ReplyBytes(), call->Completion());
//
// Interfaces: slots are fixed; add new methods only at the end. Every method
// returns a result_t and never lets an exception escape.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/sync.h"
#include "zyn/base/vector.h"
#include "zyn/meta/holders.h"
#include "zyn/remoting/rope/rope.h"

namespace zyn::remoting {

struct ISendReceiveStub2;
struct IORPCConnection;

// ---------------------------------------------------------------------------
// The transport connection, as the ORPC connection calls it.

// zyn::remoting::IIncomingCallSink (0xA827FFFB)
struct IIncomingCallSink : IObject {
  static constexpr iid_t uuid = 0xA827FFFBu;
  // Slot 3: the connection's receiving object; the session delivers the
  // peer's requests to it from then on.
  [[nodiscard]] virtual result_t SetSendReceiveStub(ISendReceiveStub2* stub) noexcept = 0;
  // Slot 4: one flat request; *reply receives the peer's reply bytes.
  [[nodiscard]] virtual result_t SendReceive(const uint8_t* data, uint64_t size, vector_t<uint8_t>* reply) noexcept = 0;
  // Slot 5: closes the session softly; later sends fail.
  [[nodiscard]] virtual result_t Close() noexcept = 0;
};

// zyn::remoting::ITransportConnection (0x27C4499B)
struct ITransportConnection : IObject {
  static constexpr iid_t uuid = 0x27C4499Bu;
  // Slot 3: reserved.
  virtual result_t Reserved3() noexcept { return eNotImplemented; }
  // Slot 4: as IIncomingCallSink::SendReceive, also passing `count` file
  // handles to the peer.
  [[nodiscard]] virtual result_t SendReceiveWithFiles(const uint8_t* data, uint64_t size, const uint32_t* handles,
                                                      uint32_t count, vector_t<uint8_t>* reply) noexcept = 0;
};

// zyn::remoting::ITransportRopeConnection (0x7D2F3088)
struct ITransportRopeConnection : IObject {
  static constexpr iid_t uuid = 0x7D2F3088u;
  // Slot 3: sends `request` and fills *reply with the peer's reply streams;
  // eInvalidState when the session cannot carry calls now.
  [[nodiscard]] virtual result_t SendReceive(const rope_v1::RopeNode* request, rope_v1::Rope* reply) noexcept = 0;
};

// zyn::remoting::IConnectionInfoProvider (0xF03744CE)
struct IConnectionInfoProvider : IObject {
  static constexpr iid_t uuid = 0xF03744CEu;
  [[nodiscard]] virtual result_t GetConnectionInfo(anyptr_t* out) noexcept = 0;
};

// Counter indices of a snapshot.
namespace call_counters {
inline constexpr uint32_t kTicks = 0;             // a tick total no direction adds to
inline constexpr uint32_t kTransportStarted = 1;  // as the transport connection counts
inline constexpr uint32_t kTransportFinished = 2;
inline constexpr uint32_t kTransportTime = 3;
inline constexpr uint32_t kIncomingStarted = 4;  // incoming call requests
inline constexpr uint32_t kIncomingFinished = 5;
inline constexpr uint32_t kIncomingTime = 6;
inline constexpr uint32_t kOutgoingStarted = 7;  // outgoing call requests
inline constexpr uint32_t kOutgoingFinished = 8;
inline constexpr uint32_t kOutgoingTime = 9;
inline constexpr uint32_t kCount = 10;
// The tick totals (reported in milliseconds).
inline constexpr uint32_t kTimes[] = {kTicks, kTransportTime, kIncomingTime, kOutgoingTime};
// The counters the transport connection keeps.
inline constexpr uint32_t kTransport[] = {kTransportStarted, kTransportFinished, kTransportTime};
}  // namespace call_counters

// zyn::remoting::CallStatisticsSnapshot: the counters of call_counters, in
// that order (see CallStatistics).
struct CallStatisticsSnapshot {
  uint64_t counters[call_counters::kCount] = {};

  // Adds each counter of `other` to this one's.
  void Add(const CallStatisticsSnapshot& other) noexcept {
    for (uint32_t i = 0; i < call_counters::kCount; ++i) counters[i] += other.counters[i];
  }
  // Raises each counter to `other`'s where that is higher.
  void RaiseTo(const CallStatisticsSnapshot& other) noexcept {
    for (uint32_t i = 0; i < call_counters::kCount; ++i) {
      if (other.counters[i] > counters[i]) counters[i] = other.counters[i];
    }
  }
};

// zyn::remoting::IConnectionStatistics (0x3E048549)
struct IConnectionStatistics : IObject {
  static constexpr iid_t uuid = 0x3E048549u;
  [[nodiscard]] virtual result_t GetStatistics(CallStatisticsSnapshot* out) noexcept = 0;
};

// zyn::remoting::ITransportPassThrough (0x87B88C4D): two slots whose
// meaning is the transport connection's.
struct ITransportPassThrough : IObject {
  static constexpr iid_t uuid = 0x87B88C4Du;
  [[nodiscard]] virtual result_t PassThrough3(uint64_t value) noexcept = 0;
  [[nodiscard]] virtual result_t PassThrough4(uint64_t value) noexcept = 0;
};

// zyn::remoting::IAsyncCallCompletion (0x86FE846D): how a transport
// completes an asynchronous call.
struct IAsyncCallCompletion : IObject {
  static constexpr iid_t uuid = 0x86FE846Du;
  // Slot 3: once per call; a second completion gives eInvalidState.
  [[nodiscard]] virtual result_t Complete(uint64_t callId, result_t status, range_t<const uint8_t> reply) noexcept = 0;
};

// zyn::remoting::IAsyncTransportConnection (0x729066C7)
struct IAsyncTransportConnection : IObject {
  static constexpr iid_t uuid = 0x729066C7u;
  // Slot 3: starts the call and returns at once; done with `request` on
  // return. Keeps its own reference to `completion` while the call is
  // outstanding and completes it once (reply, failure or close); it may
  // fill *replyBytes before completing.
  [[nodiscard]] virtual result_t SendAsync(uint64_t callId, range_t<const uint8_t> request,
                                           vector_t<uint8_t>* replyBytes,
                                           IAsyncCallCompletion* completion) noexcept = 0;
  // Slot 4: completes the outstanding call with eCancelled; eCallFailed
  // when no call with that id is outstanding.
  [[nodiscard]] virtual result_t Cancel(uint64_t callId) noexcept = 0;
};

// ---------------------------------------------------------------------------
// The connection's receiving object.

// zyn::remoting::ISendReceiveStub2 (0xFCA3C85E, also id 0)
struct ISendReceiveStub2 : IObject {
  static constexpr iid_t uuid = 0xFCA3C85Eu;
  // Slot 3: one incoming request as flat bytes; *reply gets the reply's
  // stream 1.
  [[nodiscard]] virtual result_t SendReceive(uint64_t context, const uint8_t* data, uint32_t size,
                                             vector_t<uint8_t>* reply) noexcept = 0;
  // Slot 4: the transport is gone.
  [[nodiscard]] virtual result_t Close(uint32_t reason) noexcept = 0;
};

// zyn::remoting::ISendReceiveFlatEntries: slots 3 to 5 that
// ISendReceiveStub3 and ISendReceiveStub4 share: one incoming request as
// flat bytes, with the file handles received with it (each cut to its low
// 32 bits), without or with the reply's handles.
struct ISendReceiveFlatEntries : IObject {
  [[nodiscard]] virtual result_t SendReceive(uint64_t context, const uint8_t* data, uint32_t size,
                                             vector_t<uint8_t>* reply) noexcept = 0;
  [[nodiscard]] virtual result_t SendReceiveWithRequestHandles(uint64_t context, const uint8_t* data, uint32_t size,
                                                               const uint64_t* handles, uint32_t count,
                                                               vector_t<uint8_t>* reply) noexcept = 0;
  [[nodiscard]] virtual result_t SendReceiveWithHandles(uint64_t context, const uint8_t* data, uint32_t size,
                                                        const uint64_t* handles, uint32_t count,
                                                        vector_t<uint8_t>* reply,
                                                        vector_t<uint32_t>* replyHandles) noexcept = 0;
};

// zyn::remoting::ISendReceiveStub3 (0x48B189F9)
struct ISendReceiveStub3 : ISendReceiveFlatEntries {
  static constexpr iid_t uuid = 0x48B189F9u;
  // Slot 6: the transport is gone.
  [[nodiscard]] virtual result_t Close(uint32_t reason) noexcept = 0;
};

// zyn::remoting::ISendReceiveStub4 (0xD6D51C5A)
struct ISendReceiveStub4 : ISendReceiveFlatEntries {
  static constexpr iid_t uuid = 0xD6D51C5Au;
  // Slot 6: one incoming request as a rope (stream 1 starts with the ORPC
  // request header); the reply streams go into *reply.
  [[nodiscard]] virtual result_t SendReceive(uint64_t context, const rope_v1::RopeNode* request,
                                             rope_v1::Rope* reply) noexcept = 0;
  using ISendReceiveFlatEntries::SendReceive;
  // Slot 7: the transport is gone.
  [[nodiscard]] virtual result_t Close(uint32_t reason) noexcept = 0;
};

// zyn::remoting::IConnectionCloseHandler: told once when a connection is
// disconnected (no id is queried).
struct IConnectionCloseHandler : IObject {
  virtual void OnConnectionClosed(IORPCConnection* connection) noexcept = 0;
};

// ---------------------------------------------------------------------------
// Asynchronous calls.

struct IPendingCall;

// zyn::remoting::ICallResultHandler: the caller's object (no id is
// queried). OnCallStarted runs on the calling thread before the request is
// handed to the transport; OnCallCompleted exactly once afterwards, on
// whatever thread completes the call.
struct ICallResultHandler : IObject {
  virtual void OnCallStarted(uint64_t handle, uint16_t methodId, range_t<const uint8_t> request,
                             IPendingCall* pending) noexcept = 0;
  virtual void OnCallCompleted(uint64_t handle, uint16_t methodId, result_t status, range_t<const uint8_t> reply,
                               const uint64_t* callId) noexcept = 0;
};

// zyn::remoting::CallRecord: what IPendingCall::GetCallId points to.
struct CallRecord {
  uint64_t callId = 0;
  uint64_t context = 0;
  vector_t<uint8_t> reply;
};

// zyn::remoting::IPendingCall (0xBBB58941, also id 0)
struct IPendingCall : IObject {
  static constexpr iid_t uuid = 0xBBB58941u;
  // Slot 3: *out points to the call record (valid while the call lives).
  [[nodiscard]] virtual result_t GetCallId(const CallRecord** out) noexcept = 0;
  // Slot 4: asks the transport to cancel, then completes with eCancelled
  // and an empty reply (eInvalidState when already completed).
  [[nodiscard]] virtual result_t Cancel() noexcept = 0;
};

// zyn::remoting::PendingCall
//
// One outstanding asynchronous call: the call record, the transport's async
// interface (held), the handler (held), the target handle and method id,
// and the completed flag under a mutex. Completion (the transport's
// Complete, Cancel, or destruction before either) tells the handler once.
// Reference counted, 1 at creation; from the process heap.
class PendingCall final : public ObjectImpl<IPendingCall, IAsyncCallCompletion> {
 public:
  PendingCall() noexcept : ObjectImpl(1) {}
  ~PendingCall() override;

  result_t GetCallId(const CallRecord** out) noexcept override;
  result_t Cancel() noexcept override;
  result_t Complete(uint64_t callId, result_t status, range_t<const uint8_t> reply) noexcept override;

  // Before the call is handed to the transport (takes references).
  void Fill(uint64_t callId, uint64_t context, IAsyncTransportConnection* transport, ICallResultHandler* handler,
            uint64_t handle, uint16_t methodId) noexcept;
  vector_t<uint8_t>* ReplyBytes() noexcept { return &m_record.reply; }
  IAsyncCallCompletion* Completion() noexcept { return this; }
  bool Completed() const noexcept;

 private:
  void Destroy() noexcept override { zyn::detail::DestroyObjectIn(this, nullptr); }

  CallRecord m_record;
  objptr_t<IAsyncTransportConnection> m_transport;
  objptr_t<ICallResultHandler> m_handler;
  uint64_t m_handle = 0;
  uint16_t m_methodId = 0;
  mutable std::mutex m_lock;
  bool m_completed = false;  // guarded by m_lock
};

// zyn::remoting::CreatePendingCall(): a new pending call (count 1) into
// *out; an exception during construction becomes its result code.
[[nodiscard]] result_t CreatePendingCall(objptr_t<PendingCall>& out) noexcept;

// ---------------------------------------------------------------------------
// Statistics.

// zyn::remoting::CallStatistics
//
// The counters of call_counters under spin locks. Tick totals are in the
// ticks of TickCount() (kTickFrequency per second) and GetSnapshot reports
// the call_counters::kTimes counters in milliseconds, rounded to the nearest
// one. Thread-safe.
// The counters are kept in a few shards, each with its own spin lock, picked
// by the updating thread, so that calls on many threads do not all write
// one line; a snapshot adds the shards up, each copied under its lock.
// A call timed from a CallClock() reading (FinishedSince) adds to a total
// in clock units, turned into ticks when a snapshot is taken (see
// CallClock).
class CallStatistics {
 public:
  static constexpr uint64_t kTickFrequency = 10'000'000;  // 100 ns ticks
  static constexpr size_t kShards = 16;

  CallStatistics() noexcept;
  // A monotonic tick count (kTickFrequency per second).
  static uint64_t TickCount() noexcept;
  // A reading of the call clock, for FinishedSince; only the difference of
  // two readings means anything. Where the system's monotonic clock itself
  // runs on the processor's time-stamp counter (constant rate, the same on
  // every processor), the counter read directly: a fraction of the cost of
  // a clock reading, and two readings time each call. Its rate is measured
  // against the monotonic clock at each snapshot, over the whole time since
  // the first statistics object was made, so the totals are as exact as
  // that clock. Elsewhere nanoseconds of the monotonic clock.
  static uint64_t CallClock() noexcept {
#if defined(__x86_64__)
    static const bool tsc = CallClockOrigin().tsc;
    if (tsc) return __builtin_ia32_rdtsc();
#endif
    return MonotonicNanoseconds();
  }
  // (ticks x 1000 + frequency / 2) / frequency, without overflow.
  static uint64_t TicksToMilliseconds(uint64_t ticks, uint64_t frequency) noexcept;
  // `clocks` of the call clock in ticks, at the rate measured by `clockSpan`
  // clock units against `nanosecondSpan` ns (0 for an empty span).
  static uint64_t ClockToTicks(uint64_t clocks, uint64_t clockSpan, uint64_t nanosecondSpan) noexcept;

  // Increments counter `started`.
  void Started(uint32_t started) noexcept;
  // Increments `finished` and adds `ticks` to `time`.
  void Finished(uint32_t finished, uint32_t time, uint64_t ticks) noexcept;
  // Increments `finished` and adds the time since `start`, a CallClock()
  // reading, to `time` (one of call_counters::kTimes; another index counts
  // no time).
  void FinishedSince(uint32_t finished, uint32_t time, uint64_t start) noexcept;
  // The counters, tick totals in milliseconds. 0.
  result_t GetSnapshot(CallStatisticsSnapshot* out) const noexcept;

  uint64_t StartTime() const noexcept { return m_start; }
  uint64_t Frequency() const noexcept { return m_frequency; }

 private:
  static constexpr size_t kTimeCount = sizeof(call_counters::kTimes) / sizeof(call_counters::kTimes[0]);
  struct Shard {
    CallStatisticsSnapshot counts;       // guarded by lock
    uint64_t clockTotals[kTimeCount]{};  // call clock units of each kTimes counter; guarded by lock
    mutable SpinLock lock;
  };
  // Shards are padded rather than over-aligned (the owners are placed from
  // allocators): with 64 spare bytes to the next, two shards never share a
  // cache line whatever the owner's alignment.
  static constexpr size_t kShardStride = 192;
  static_assert(sizeof(Shard) + 64 <= kShardStride);
  struct PaddedShard {
    Shard shard;
    char pad[kShardStride - sizeof(Shard)];
  };
  // Which clock CallClock reads, and a reading of it beside the monotonic
  // clock, taken together once per process (at the first use).
  struct ClockOrigin {
    bool tsc = false;
    uint64_t clock = 0;
    uint64_t nanoseconds = 0;
  };
  static const ClockOrigin& CallClockOrigin() noexcept;
  static uint64_t MonotonicNanoseconds() noexcept;
  Shard& Mine() noexcept;

  uint64_t m_start;
  uint64_t m_frequency;
  [[maybe_unused]] char m_lead[64];  // the first shard off the line of the fields before
  PaddedShard m_shards[kShards];
};

}  // namespace zyn::remoting
