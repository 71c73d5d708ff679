// zyn/remoting/core/borrow.h
//
// Borrowing instead of counting on the call path: `ShardedUsage` counts the
// calls inside an object in one cache line per thread (no line that every
// calling thread writes) and, once closed, runs a finish action exactly
// once, when the last call inside has left; `Borrowed<T>` is the scope of
// one such call (it leaves the usage when it ends); `BorrowSlot<T>` is a
// pointer set once and detached once whose users borrow it for a call
// without touching its reference count. The connection borrows its
// transport connection through slots, the stub registry lends its stubs
// and the connection itself to incoming calls as `Borrowed` scopes.
//
//   zyn::remoting::BorrowSlot<ITransportRopeConnection> m_ropes;
//   if (auto ropes = m_ropes.Borrow()) r = ropes->SendReceive(&request, &reply);
//
// Thread rule: every operation from any thread. A borrow ends on the thread
// that took it; a close never waits, so a thread may close what it borrows.
#pragma once

#include <sched.h>
#if defined(__GLIBC__) && defined(__x86_64__) && __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#define ZYN_HAS_RSEQ_AREA 1
#else
#define ZYN_HAS_RSEQ_AREA 0
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/result.h"

namespace zyn::remoting {

// zyn::remoting::CurrentShard()
//
// The shard of `shards` for the calling thread now: the processor it runs
// on, so threads running at the same time write different shards (a thread
// that moves on leaves what it entered where it entered it). Falls back to
// a number drawn once per thread where the processor cannot be told.
inline size_t CurrentShard(size_t shards) noexcept {
#if ZYN_HAS_RSEQ_AREA
  // The processor number the kernel keeps in the thread's restartable
  // sequence area (registered by the C library), read in place: what
  // sched_getcpu returns, without the call.
  if (__rseq_size != 0) {
    const auto* area =
        reinterpret_cast<const volatile struct rseq*>(static_cast<char*>(__builtin_thread_pointer()) + __rseq_offset);
    const auto cpu = static_cast<int32_t>(area->cpu_id);
    if (cpu >= 0) return static_cast<size_t>(cpu) % shards;
  }
#endif
  const int cpu = sched_getcpu();
  if (cpu >= 0) return static_cast<size_t>(cpu) % shards;
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

// zyn::remoting::ShardedUsage
//
// The calls inside, counted per thread shard, and a close. Enter and Exit
// write only the calling thread's shard word; Close marks every shard word
// closed, moving what each counts into one central count (which an Exit of
// a closed shard counts down), and the finish runs once that count is 0: at
// once in Close when nobody is inside, else in the Exit of the last one
// inside. Each word's closed bit and count change in one atomic operation,
// so an Exit either leaves before the close saw its shard (and touches
// nothing after its own word) or is counted in the central count (which
// keeps the usage alive until that Exit has counted it down).
//
// The finish may end the usage's memory only when no late Enter can come:
// an Enter after the close touches its shard word (and then refuses).
class ShardedUsage {
 public:
  static constexpr size_t kShards = 16;
  using FinishFn = void (*)(void* context) noexcept;

  // One shard per 64 bytes, padded rather than over-aligned: the owners
  // are placed in memory from allocators. Words 64 bytes apart never share
  // a cache line, whatever the alignment of the owner.
  struct Shard {
    std::atomic<uint32_t> word{0};  // kClosed | calls inside
    char pad[64 - sizeof(std::atomic<uint32_t>)];
  };

  // `finish(context)` runs once after the close, when the last call left.
  ShardedUsage(FinishFn finish, void* context) noexcept : m_finish(finish), m_context(context) {}
  ShardedUsage(const ShardedUsage&) = delete;
  ShardedUsage& operator=(const ShardedUsage&) = delete;

  // The calling thread's shard entered, or null once closed (then nothing
  // is to be undone). A non-null shard is left with Exit.
  Shard* Enter() noexcept {
    Shard& shard = m_shards[ThreadShard()];
    if ((shard.word.fetch_add(1, std::memory_order_acq_rel) & kClosed) == 0) return &shard;
    shard.word.fetch_sub(1, std::memory_order_acq_rel);  // came after the close: never counted
    return nullptr;
  }
  // Leaves `shard`; runs the finish when this was the last call inside a
  // closed usage (the usage may be gone when Exit returns).
  void Exit(Shard* shard) noexcept {
    if ((shard->word.fetch_sub(1, std::memory_order_acq_rel) & kClosed) == 0) return;
    // Counted in the central count by the close: still alive until this.
    if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) m_finish(m_context);
  }
  // Closes; runs the finish now when nobody is inside. Later closes do
  // nothing. Never waits.
  void Close() noexcept {
    if (m_closed.exchange(true, std::memory_order_acq_rel)) return;
    // The bias keeps the count above 0 while the shards are gathered.
    m_pending.fetch_add(kBias, std::memory_order_acq_rel);
    for (Shard& shard : m_shards) {
      const uint32_t inside = shard.word.fetch_or(kClosed, std::memory_order_acq_rel) & ~kClosed;
      if (inside != 0) m_pending.fetch_add(inside, std::memory_order_acq_rel);
    }
    if (m_pending.fetch_sub(kBias, std::memory_order_acq_rel) == kBias) m_finish(m_context);
  }
  bool Closed() const noexcept { return m_closed.load(std::memory_order_acquire); }

 private:
  static constexpr uint32_t kClosed = 0x80000000u;
  static constexpr uint64_t kBias = uint64_t{1} << 40;

  static size_t ThreadShard() noexcept { return CurrentShard(kShards); }

  const FinishFn m_finish;
  void* const m_context;
  std::atomic<bool> m_closed{false};
  std::atomic<uint64_t> m_pending{0};
  // Keeps the first shard word off the cache line of whatever lies before
  // (the owner's fields that every call reads); the last word's padding
  // does the same for what follows.
  [[maybe_unused]] char m_lead[64];
  Shard m_shards[kShards];
};

// zyn::remoting::Borrowed<T>
//
// One call inside a ShardedUsage, lending `T` for the scope: the shard it
// entered is left when it ends (or on Leave), after which the object may be
// gone. Empty when nothing was entered. Moves, never copies; ends on the
// thread that took it.
template <typename T>
class Borrowed {
 public:
  Borrowed() noexcept = default;
  // Takes over `shard`, entered in `usage` for `object`.
  Borrowed(ShardedUsage* usage, ShardedUsage::Shard* shard, T* object) noexcept
      : m_usage(usage), m_shard(shard), m_object(object) {}
  Borrowed(Borrowed&& other) noexcept : m_usage(other.m_usage), m_shard(other.m_shard), m_object(other.m_object) {
    other.m_shard = nullptr;
    other.m_object = nullptr;
  }
  Borrowed& operator=(Borrowed&& other) noexcept {
    if (this != &other) {
      Leave();
      m_usage = other.m_usage;
      m_shard = other.m_shard;
      m_object = other.m_object;
      other.m_shard = nullptr;
      other.m_object = nullptr;
    }
    return *this;
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  ~Borrowed() { Leave(); }

  // Ends the borrow now; empty afterwards.
  void Leave() noexcept {
    ShardedUsage::Shard* shard = m_shard;
    m_shard = nullptr;
    m_object = nullptr;
    if (shard != nullptr) m_usage->Exit(shard);
  }
  T* get() const noexcept { return m_object; }
  T* operator->() const noexcept { return m_object; }
  explicit operator bool() const noexcept { return m_object != nullptr; }

 private:
  ShardedUsage* m_usage = nullptr;
  ShardedUsage::Shard* m_shard = nullptr;
  T* m_object = nullptr;
};

// zyn::remoting::BorrowSlot<T>
//
// {interface pointer, its one reference, the usage of its borrowers}. Set
// once; Borrow lends the pointer for a scope without counting; Use hands
// out a counted reference; Detach empties the slot, gives the caller a
// counted reference and lets the slot's own reference go when the last
// borrower has left. The slot must outlive its borrowers (its owner is kept
// alive by them).
template <typename T>
class BorrowSlot {
 public:
  BorrowSlot() noexcept : m_usage(&BorrowSlot::Finish, this) {}
  ~BorrowSlot() { (void)Detach(); }
  BorrowSlot(const BorrowSlot&) = delete;
  BorrowSlot& operator=(const BorrowSlot&) = delete;

  // The pointer lent for the borrow's scope (empty when the slot was).
  using Borrowed = remoting::Borrowed<T>;

  // 0; eInvalidState when the slot was set (or detached) before. A null
  // object changes nothing and succeeds on a slot never set.
  result_t Set(T* object) noexcept {
    if (m_set.exchange(true, std::memory_order_acq_rel)) return eInvalidState;
    if (object == nullptr) {
      m_set.store(false, std::memory_order_release);
      return sOk;
    }
    object->AddRef();
    m_held = object;
    m_ptr.store(object, std::memory_order_seq_cst);
    return sOk;
  }
  // The pointer for this scope, or empty once detached (or never set).
  Borrowed Borrow() noexcept {
    ShardedUsage::Shard* shard = m_usage.Enter();
    if (shard == nullptr) return Borrowed();
    T* object = m_ptr.load(std::memory_order_seq_cst);
    if (object == nullptr) {
      m_usage.Exit(shard);
      return Borrowed();
    }
    return Borrowed(&m_usage, shard, object);
  }
  // A counted reference to the object, or empty.
  objptr_t<T> Use() noexcept {
    Borrowed borrowed = Borrow();
    return objptr_t<T>(borrowed.get());  // AddRef while borrowed
  }
  // The detached object with a reference the caller owns, or empty.
  objptr_t<T> Detach() noexcept {
    T* object = m_ptr.exchange(nullptr, std::memory_order_seq_cst);
    if (object == nullptr) return objptr_t<T>();
    objptr_t<T> out(object);  // the caller's own reference
    m_usage.Close();          // the slot's reference goes with the last borrower
    return out;
  }
  bool Empty() const noexcept { return m_ptr.load(std::memory_order_seq_cst) == nullptr; }

 private:
  static void Finish(void* context) noexcept {
    auto* slot = static_cast<BorrowSlot*>(context);
    T* held = slot->m_held;
    slot->m_held = nullptr;
    if (held != nullptr) held->Release();
  }

  std::atomic<T*> m_ptr{nullptr};
  std::atomic<bool> m_set{false};
  T* m_held = nullptr;  // the slot's reference; written by Set, read by the finish
  ShardedUsage m_usage;
};

}  // namespace zyn::remoting
