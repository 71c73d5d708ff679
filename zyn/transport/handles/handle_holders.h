// zyn/transport/handles/handle_holders.h
//
// Scope objects that keep file handles passed with one remoting call from
// outliving it. `RemoteHandlesHolder` keeps the values this process has
// duplicated into the peer's process and closes them there (through the
// handle broker, which allows that only for handles this process put
// there); `LocalHandlesHolder` keeps the handles this process holds for an
// incoming call and closes them here. The channels use the first when they
// send a request and the second when they serve one.
//
//   auto peer = std::make_shared<PeerProcessHandle>(win::OpenProcess(win::PROCESS_DUP_HANDLE, false, pid));
//   RemoteHandlesHolder sent(peer, tracer);
//   sent.Add(valueInPeer);          // closed in the peer when `sent` ends
//
// A holder belongs to one call on one thread; a PeerProcessHandle may be
// shared by the holders of several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win/sync/handle.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace zyn::transport {

// Owns one handle to the peer's process (opened with PROCESS_DUP_HANDLE);
// closes it when the last holder lets go.
class PeerProcessHandle {
 public:
  explicit PeerProcessHandle(win::HANDLE process) noexcept : m_process(process) {}
  ~PeerProcessHandle();
  PeerProcessHandle(const PeerProcessHandle&) = delete;
  PeerProcessHandle& operator=(const PeerProcessHandle&) = delete;
  win::HANDLE get() const noexcept { return m_process; }

 private:
  win::HANDLE m_process;
};

class RemoteHandlesHolder {
 public:
  // `tracer` is borrowed and referenced while the holder lives.
  RemoteHandlesHolder(std::shared_ptr<const PeerProcessHandle> peer, ITracer* tracer) noexcept;
  ~RemoteHandlesHolder() { Clear(); }
  RemoteHandlesHolder(const RemoteHandlesHolder&) = delete;
  RemoteHandlesHolder& operator=(const RemoteHandlesHolder&) = delete;

  // Keeps `value` (valid in the peer's process); false when memory runs out
  // (the value is closed in the peer at once then).
  bool Add(uint64_t value) noexcept;
  // Closes every held value inside the peer (a failure is traced with the
  // value in hexadecimal and the Windows error; the others are still
  // closed) and empties the holder. Nothing held: no call is made.
  void Clear() noexcept;
  size_t size() const noexcept { return m_values.size(); }

 private:
  void CloseOne(uint64_t value) noexcept;

  std::shared_ptr<const PeerProcessHandle> m_peer;
  objptr_t<ITracer> m_tracer;
  std::vector<uint64_t> m_values;
};

class LocalHandlesHolder {
 public:
  LocalHandlesHolder() noexcept = default;
  ~LocalHandlesHolder() { (void)Reset(0); }
  LocalHandlesHolder(const LocalHandlesHolder&) = delete;
  LocalHandlesHolder& operator=(const LocalHandlesHolder&) = delete;

  // Replaces the held handles with n empty slots (INVALID_HANDLE_VALUE),
  // then closes every valid handle held before (failures ignored). False
  // when the new slots cannot be had (the old handles are closed anyway and
  // the holder is empty).
  bool Reset(uint32_t n) noexcept;
  // Slot i, filled by the caller with a handle it duplicated in.
  win::HANDLE& operator[](size_t i) noexcept { return m_handles[i]; }
  size_t size() const noexcept { return m_handles.size(); }
  // Gives up slot i without closing it (the callee took it over).
  win::HANDLE Release(size_t i) noexcept;

 private:
  std::vector<win::HANDLE> m_handles;
};

}  // namespace zyn::transport
