// zyn/transport/handles/handle_holders.cpp
#include "zyn/transport/handles/handle_holders.h"

#include <utility>

#include "platform/win/core/error.h"
#include "zyn/base/trace.h"

namespace zyn::transport {

// Closes handles that belong to one remoting call, either inside the peer's process or in this
// one. Remote values gathered by Add go one by one through CloseOne when Clear runs, which the
// destructor also calls. Local slots are swapped out by Reset and closed after the swap, and
// Release takes a slot out of that cleanup.
PeerProcessHandle::~PeerProcessHandle() {
  if (m_process != nullptr) (void)win::CloseHandle(m_process);
}

RemoteHandlesHolder::RemoteHandlesHolder(std::shared_ptr<const PeerProcessHandle> peer, ITracer* tracer) noexcept
    : m_peer(std::move(peer)), m_tracer(tracer) {}

bool RemoteHandlesHolder::Add(uint64_t value) noexcept {
  try {
    m_values.push_back(value);
  } catch (...) {
    // The failed push_back left the list unchanged, so Clear would not find this value and it
    // would stay open in the peer.
    CloseOne(value);
    return false;
  }
  return true;
}

void RemoteHandlesHolder::CloseOne(uint64_t value) noexcept {
  const win::HANDLE process = m_peer ? m_peer->get() : nullptr;
  // DUPLICATE_CLOSE_SOURCE without a target closes the value inside the
  // peer without making a copy here.
  if (win::DuplicateHandle(process, reinterpret_cast<win::HANDLE>(static_cast<uintptr_t>(value)),
                           win::GetCurrentProcess(), nullptr, 0, false, win::DUPLICATE_CLOSE_SOURCE)) {
    return;
  }
  // Read before the trace below, whose own work could replace the thread's last error.
  const uint32_t error = win::GetLastError();
  ZYN_TRACE(m_tracer.get(), ITracer::tlERR) << "rmt\tRemoteHandlesHolder: cannot close remote handle " << fmt::hex
                                            << static_cast<unsigned long long>(value) << fmt::dec << ", err " << error;
}

void RemoteHandlesHolder::Clear() noexcept {
  for (uint64_t value : m_values) CloseOne(value);
  // Swapping with an empty vector also frees the storage, which clear() need not do.
  std::vector<uint64_t>().swap(m_values);
}

bool LocalHandlesHolder::Reset(uint32_t n) noexcept {
  std::vector<win::HANDLE> fresh;
  bool made = true;
  try {
    fresh.assign(n, win::INVALID_HANDLE_VALUE);
  } catch (...) {
    made = false;
  }
  // From here `fresh` has the old handles, even when the assignment failed.
  fresh.swap(m_handles);
  for (win::HANDLE h : fresh) {
    if (h != win::INVALID_HANDLE_VALUE && h != nullptr) (void)win::CloseHandle(h);
  }
  return made;
}

win::HANDLE LocalHandlesHolder::Release(size_t i) noexcept {
  return std::exchange(m_handles[i], win::INVALID_HANDLE_VALUE);
}

}  // namespace zyn::transport
