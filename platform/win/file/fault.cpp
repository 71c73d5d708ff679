#include "platform/win/file/fault.h"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "platform/win/core/error.h"

namespace win {
namespace {

constexpr size_t kKinds = static_cast<size_t>(FileFault::kMapView) + 1;

struct Armed {
  uint32_t count = 0;
  uint32_t error = 0;
};

struct FaultTable {
  std::mutex mu;
  std::array<Armed, kKinds> armed;  // guarded by mu
  // Number of kinds with a non-zero count; lets unarmed calls skip the lock.
  std::atomic<uint32_t> armedKinds{0};
  std::atomic<bool> everArmed{false};
  // Shared by AheadOfTimeScope holders, taken whole to arm a fault.
  std::shared_mutex ahead;
};

FaultTable& Table() {
  static FaultTable* table = new FaultTable();  // never destroyed: used until exit
  return *table;
}

void Recount(FaultTable& t) {
  uint32_t n = 0;
  for (const Armed& a : t.armed) n += a.count != 0 ? 1 : 0;
  t.armedKinds.store(n, std::memory_order_release);
}

}  // namespace

void InjectFileFault(FileFault op, uint32_t count, uint32_t error) noexcept {
  FaultTable& t = Table();
  std::unique_lock<std::shared_mutex> noneAhead(t.ahead, std::defer_lock);
  if (count != 0) noneAhead.lock();  // calls made ahead of time end first
  std::lock_guard<std::mutex> lock(t.mu);
  t.armed[static_cast<size_t>(op)] = Armed{count, error};
  if (count != 0) t.everArmed.store(true);
  Recount(t);
}

void ClearFileFaults() noexcept {
  FaultTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.armed.fill(Armed{});
  Recount(t);
}

uint32_t PendingFileFaults(FileFault op) noexcept {
  FaultTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.armed[static_cast<size_t>(op)].count;
}

bool FileFaultsInUse() noexcept { return Table().everArmed.load(); }

AheadOfTimeScope::AheadOfTimeScope() noexcept {
  Table().ahead.lock_shared();
  m_ok = !FileFaultsInUse();
}

AheadOfTimeScope::~AheadOfTimeScope() { Table().ahead.unlock_shared(); }

namespace detail {

bool TakeFileFault(FileFault op) noexcept {
  FaultTable& t = Table();
  if (t.armedKinds.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(t.mu);
  Armed& a = t.armed[static_cast<size_t>(op)];
  if (a.count == 0) return false;
  --a.count;
  SetLastError(a.error);
  if (a.count == 0) Recount(t);
  return true;
}

}  // namespace detail
}  // namespace win
