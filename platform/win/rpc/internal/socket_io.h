// platform/win/rpc/internal/socket_io.h
//
// The runtime's socket I/O, shared by its client and server: the protocol
// sequences and their addresses, the Unix socket names of "ncalrpc"
// endpoints, connections with their receive buffers, and the sending and
// reading of whole frames (wire.h).
//
//   Connection c(fd);
//   if (ReadFrame(c, &header, waiter) == RPC_S_OK) c.Consume(rpc_wire::kHeaderSize + header.length);
//
// A connection belongs to one thread at a time (the client's calling thread,
// or the server's connection thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/win/rpc/internal/runtime.h"
#include "platform/win/rpc/rpc.h"
#include "platform/win/rpc/wire.h"

namespace win::rpc_detail {

using Clock = std::chrono::steady_clock;

enum class Protseq { kLrpc, kTcp };

struct Address {
  Protseq kind = Protseq::kLrpc;
  std::string endpoint;  // the name (ncalrpc) or the port text
  uint16_t port = 0;
};

// The folder of the "ncalrpc" sockets and lock files, and the path of an
// endpoint's files without their ending (".sock", ".lock").
std::string LrpcDirectory();
std::string LrpcStem(const std::string& name);

// Binds or connects `fd` to the Unix socket at `path`, through the folder's
// descriptor when the path is longer than a socket address holds.
int UnixAddressCall(int fd, const std::string& path, bool bind);

// Protocol sequence, network address and endpoint of a string binding.
RPC_STATUS ResolveAddress(const StringBindingParts& parts, Address* out);

// One connection and the bytes received on it that were not consumed yet:
// buffer[begin, end). The buffer starts at kInitialBuffer bytes and grows
// only as bytes arrive (ReadFrame); its bytes are counted in the process's
// receive statistics (TEST_RpcReceiveStats).
struct Connection {
  static constexpr size_t kInitialBuffer = 16384;

  int fd = -1;
  std::vector<uint8_t> buffer;
  size_t begin = 0;
  size_t end = 0;
  uint32_t server_pid = 0;

  explicit Connection(int f);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Consume(size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
  // Resizes the buffer to `size` bytes (larger than now).
  void Grow(size_t size);
};

// Sends one frame: the header, then `a` and `b` as its body. False when the
// connection broke.
bool SendFrame(int fd, rpc_wire::FrameType type, uint32_t call_id, std::span<const uint8_t> a,
               std::span<const uint8_t> b = {});

// How a reader waits when no bytes are there: 0 once the descriptor is
// readable, else the status that ends the read. A waiter whose reader is
// stopped by a shutdown of the socket's reading side (which ends a blocked
// read) says so in BlocksInRead: its reader then blocks in the read itself
// instead of waiting first.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual RPC_STATUS Wait(int fd) = 0;
  virtual bool BlocksInRead() const { return false; }
};

// Where ReadFrame may read a frame's body instead of the connection's
// buffer: straight into the block the body ends up in, without a copy.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // A block of header.length bytes for the body of `header` (checked), or
  // null to leave the body in the connection's buffer. Asked at most once
  // per ReadFrame, only for a body that has not all arrived yet.
  virtual uint8_t* Place(const rpc_wire::FrameHeader& header) = 0;
};

// Reads the next frame into `c` (header at c.buffer[c.begin]); the header is
// checked, the body is c.buffer[c.begin + 16, + length). RPC_S_CALL_FAILED
// when the peer closed or the connection broke; RPC_S_PROTOCOL_ERROR for a
// bad header or one announcing more than `max_length` body bytes (nothing is
// made ready for such a body). The buffer grows with the bytes that arrive,
// not with what a header announces. A reader spins for the configured time
// (SetRpcSpinMicroseconds) before it waits; without a spin it waits before
// its first read. When `sink` placed the body (BodySink::Place), the body is
// read into its block and the whole frame is consumed from `c` on success.
RPC_STATUS ReadFrame(Connection& c, rpc_wire::FrameHeader* header, Waiter& waiter,
                     uint32_t max_length = rpc_wire::kMaxBody, BodySink* sink = nullptr);

}  // namespace win::rpc_detail
