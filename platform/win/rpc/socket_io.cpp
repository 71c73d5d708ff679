// platform/win/rpc/socket_io.cpp
//
// Socket I/O of the runtime: endpoint addresses and socket names, sending
// frames, and reading whole frames with a short spin before each wait.
#include "platform/win/rpc/internal/socket_io.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/win/core/runtime_root.h"

namespace win {

namespace rpc_detail {

namespace {

using rpc_wire::FrameHeader;
using rpc_wire::FrameType;

// Measured in bench/rpc_bench: a 20 us spin on both sides takes a null call from
// two wake-ups per round trip to usually none, for less processor time per call.
std::atomic<uint32_t> g_spin_us{20};

// The receive buffers of this process's connections: the bytes they hold
// now, the most they held at once, and the bytes received into them.
std::atomic<uint64_t> g_buffered{0};
std::atomic<uint64_t> g_peak{0};
std::atomic<uint64_t> g_received{0};

void CountBuffered(size_t added) {
  const uint64_t now = g_buffered.fetch_add(added) + added;
  uint64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

bool SendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

std::string LrpcDirectory() { return RuntimeRoot() + "/rpc/lrpc"; }

std::string LrpcStem(const std::string& name) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(Fnv1a64(name)));
  return LrpcDirectory() + "/" + text;
}

int UnixAddressCall(int fd, const std::string& path, bool bind) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string target = path;
  int dir = -1;
  if (target.size() >= sizeof addr.sun_path) {
    const size_t slash = path.rfind('/');
    dir = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    target = "/proc/self/fd/" + std::to_string(dir) + path.substr(slash);
    if (target.size() >= sizeof addr.sun_path) {
      ::close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
  const int r = bind ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                     : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int saved = errno;
  if (dir >= 0) ::close(dir);
  errno = saved;
  return r;
}

RPC_STATUS ResolveAddress(const StringBindingParts& parts, Address* out) {
  if (parts.protseq == "ncalrpc") {
    if (!parts.network_addr.empty() && parts.network_addr != "localhost") return RPC_S_INVALID_NET_ADDR;
    if (parts.endpoint.empty()) return RPC_S_INVALID_ENDPOINT_FORMAT;
    out->kind = Protseq::kLrpc;
    out->endpoint = parts.endpoint;
    return RPC_S_OK;
  }
  if (parts.protseq == "ncacn_ip_tcp") {
    if (!parts.network_addr.empty() && parts.network_addr != "127.0.0.1" && parts.network_addr != "localhost") {
      return RPC_S_INVALID_NET_ADDR;
    }
    const std::string& e = parts.endpoint;
    if (e.empty() || e.size() > 5 || e.find_first_not_of("0123456789") != std::string::npos) {
      return RPC_S_INVALID_ENDPOINT_FORMAT;
    }
    const unsigned long port = std::stoul(e);
    if (port == 0 || port > 65535) return RPC_S_INVALID_ENDPOINT_FORMAT;
    out->kind = Protseq::kTcp;
    out->endpoint = e;
    out->port = static_cast<uint16_t>(port);
    return RPC_S_OK;
  }
  return parts.protseq.empty() ? RPC_S_INVALID_RPC_PROTSEQ : RPC_S_PROTSEQ_NOT_SUPPORTED;
}

Connection::Connection(int f) : fd(f), buffer(kInitialBuffer) { CountBuffered(buffer.size()); }

Connection::~Connection() {
  if (fd >= 0) ::close(fd);
  g_buffered.fetch_sub(buffer.size());
}

void Connection::Grow(size_t size) {
  const size_t before = buffer.size();
  buffer.resize(size);
  CountBuffered(size - before);
}

bool SendFrame(int fd, FrameType type, uint32_t call_id, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const FrameHeader h{type, call_id, static_cast<uint32_t>(a.size() + b.size())};
  std::array<uint8_t, rpc_wire::kHeaderSize> head = rpc_wire::EncodeHeader(h);
  iovec iov[3] = {{head.data(), head.size()},
                  {const_cast<uint8_t*>(a.data()), a.size()},
                  {const_cast<uint8_t*>(b.data()), b.size()}};
  return SendAll(fd, iov, b.empty() ? (a.empty() ? 1 : 2) : 3);
}

RPC_STATUS ReadFrame(Connection& c, FrameHeader* header, Waiter& waiter, uint32_t max_length, BodySink* sink) {
  const uint32_t spin_us = g_spin_us.load(std::memory_order_relaxed);
  Clock::time_point spin_end{};
  bool spinning = spin_us > 0;
  bool spin_started = false;
  size_t need = rpc_wire::kHeaderSize;
  bool have_header = false;
  // A reader that does not spin waits before its first read: what it waits
  // for (a reply, the next request) is hardly ever there yet, so a read that
  // finds nothing would be a system call for nothing.
  bool wait_first = !spinning;
  // The sink's block once it took the body, and the body bytes in it.
  uint8_t* placed = nullptr;
  size_t placed_bytes = 0;
  while (true) {
    if (!have_header && c.end - c.begin >= rpc_wire::kHeaderSize) {
      const RPC_STATUS s =
          rpc_wire::DecodeHeader(std::span<const uint8_t>(c.buffer.data() + c.begin, rpc_wire::kHeaderSize), header);
      if (s != RPC_S_OK) return s;
      if (header->length > max_length) return RPC_S_PROTOCOL_ERROR;
      have_header = true;
      need = rpc_wire::kHeaderSize + header->length;
      if (sink != nullptr && c.end - c.begin < need && (placed = sink->Place(*header)) != nullptr) {
        // What arrived of the body moves to the block; the rest is read
        // into it, never past the frame's end.
        placed_bytes = c.end - c.begin - rpc_wire::kHeaderSize;
        std::memcpy(placed, c.buffer.data() + c.begin + rpc_wire::kHeaderSize, placed_bytes);
        c.begin = c.end = 0;
      }
    }
    if (placed != nullptr ? placed_bytes == header->length : c.end - c.begin >= need) return RPC_S_OK;
    if (placed == nullptr && c.buffer.size() - c.begin < need) {  // the frame does not fit behind its start
      if (c.begin > 0) {
        std::memmove(c.buffer.data(), c.buffer.data() + c.begin, c.end - c.begin);
        c.end -= c.begin;
        c.begin = 0;
      }
      // Room is added only as bytes arrive: a full buffer doubles, up to the
      // frame, so a header alone never commits the body it announces.
      if (c.end == c.buffer.size() && c.buffer.size() < need) c.Grow(std::min(need, 2 * c.buffer.size()));
    }
    // Past the spin, a waiter whose stop ends the reads (Waiter::BlocksInRead)
    // blocks in the read itself: one system call for the wait and the bytes.
    const bool block = !spinning && waiter.BlocksInRead();
    if (wait_first && !block) {
      wait_first = false;
      const RPC_STATUS s = waiter.Wait(c.fd);
      if (s != RPC_S_OK) return s;
    }
    uint8_t* const into = placed != nullptr ? placed + placed_bytes : c.buffer.data() + c.end;
    const size_t room = placed != nullptr ? header->length - placed_bytes : c.buffer.size() - c.end;
    const ssize_t n = ::recv(c.fd, into, room, block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      (placed != nullptr ? placed_bytes : c.end) += static_cast<size_t>(n);
      g_received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      continue;
    }
    if (n == 0) return RPC_S_CALL_FAILED;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return RPC_S_CALL_FAILED;
    if (block) continue;  // a time-out of the socket's own: read again
    if (spinning) {
      const Clock::time_point now = Clock::now();
      if (!spin_started) {
        spin_started = true;
        spin_end = now + std::chrono::microseconds(spin_us);
      }
      if (now < spin_end) {
        // Yield rather than pause: a peer woken by our last send is often
        // queued on this processor (a socket's wake-up pulls it here), and
        // would otherwise wait out the whole spin.
        ::sched_yield();
        continue;
      }
      spinning = false;
      if (waiter.BlocksInRead()) continue;  // its next read blocks: no wait before it
    }
    const RPC_STATUS s = waiter.Wait(c.fd);
    if (s != RPC_S_OK) return s;
  }
}

}  // namespace rpc_detail

void SetRpcSpinMicroseconds(uint32_t microseconds) noexcept { rpc_detail::g_spin_us.store(microseconds); }

RpcReceiveStats TEST_RpcReceiveStats() noexcept {
  return {rpc_detail::g_buffered.load(), rpc_detail::g_peak.load(), rpc_detail::g_received.load()};
}

}  // namespace win
