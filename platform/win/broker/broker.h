// platform/win/broker/broker.h
//
// The handle broker: handles of this process's kernel-handle table that name
// real descriptors (`win::HandleFromDescriptor`, `win::DescriptorOfHandle`),
// handles to other processes (`win::OpenProcess`, `win::GetProcessId`), and
// the per-process server (`win::StartHandleBroker`) through which other
// processes move descriptors into, out of and inside this one when they call
// `win::DuplicateHandle` with such a process handle.
//
//   win::StartHandleBroker();                                   // in every process that takes part
//   HANDLE peer = win::OpenProcess(win::PROCESS_DUP_HANDLE, false, peer_pid);
//   HANDLE there = nullptr;
//   win::DuplicateHandle(win::GetCurrentProcess(), file, peer, &there, 0, false, win::DUPLICATE_SAME_ACCESS);
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/sync/handle.h"

namespace win {

inline constexpr uint32_t PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr uint32_t PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

// win::HandleFromDescriptor()
//
// Enters the descriptor `fd` into the handle table with `access` and returns
// the handle; the handle owns the descriptor from then on (closing the last
// handle to it closes it). Null with the last error when it cannot be
// entered (the descriptor is closed then too) or `fd` is negative
// (ERROR_INVALID_PARAMETER, nothing closed).
HANDLE HandleFromDescriptor(int fd, uint32_t access) noexcept;

// win::DescriptorOfHandle()
//
// The descriptor a handle names, borrowed (valid while the handle is open), or
// -1 with ERROR_INVALID_HANDLE when the handle names no descriptor.
int DescriptorOfHandle(HANDLE handle) noexcept;

// win::OpenProcess()
//
// A handle with `access` to process `pid`. Allowed when this process runs as
// root or as the same user (effective uid) as that process, else
// ERROR_ACCESS_DENIED; no such process: ERROR_INVALID_PARAMETER. The id of
// this process gives a handle that DuplicateHandle treats as
// GetCurrentProcess(). Moving handles needs PROCESS_DUP_HANDLE and a peer
// that runs its broker (StartHandleBroker); the peer checks the caller again,
// from the kernel's credentials of the connection. `inherit` has no effect.
HANDLE OpenProcess(uint32_t access, bool inherit, uint32_t pid) noexcept;

// win::GetProcessId()
//
// The id of the process `process` names (GetCurrentProcess() included), or 0
// with ERROR_INVALID_HANDLE.
uint32_t GetProcessId(HANDLE process) noexcept;

// win::StartHandleBroker()
//
// Starts serving this process's handle table to other processes: a thread
// that listens on the abstract Unix socket BrokerSocketName(own id) or, when
// another process holds that name already (anyone may bind a free abstract
// name), on that name followed by a dot and 16 random hexadecimal digits,
// where peers find it in the kernel's list of bound names. Each connection
// is checked by the kernel's credentials as soon as it is accepted: a peer
// that runs neither as root nor as this process's user gets
// ERROR_ACCESS_DENIED before a byte is read. Connections are served without
// one waiting for another; one that sends nothing for a second is ended. A
// peer may take out, duplicate inside and put in descriptor handles; it may
// close, or take out with closing, only handles that it put in itself and
// that still name what it put there. Nothing but descriptors travels:
// descriptors come only from SCM_RIGHTS, never from a number in a message.
// Returns ERROR_SUCCESS (also when already started) or the Windows error of
// the socket set-up. Thread-safe.
uint32_t StartHandleBroker() noexcept;

// win::StopHandleBroker()
//
// Stops the server thread and closes its socket (for tests and orderly exit).
void StopHandleBroker() noexcept;

// win::ClaimHandlePutBy()
//
// For a receiver told by peer `pid` that `handle` is already valid here: true
// when that peer put `handle` into this process through the broker, it still
// names the descriptor put there, and no earlier call claimed it; it is
// claimed then, so one value put in vouches for one message. False for
// anything else (a value of this process's own, put by another peer, closed
// or replaced since, or claimed before). Thread-safe.
bool ClaimHandlePutBy(uint32_t pid, HANDLE handle) noexcept;

// win::BrokerSocketName()
//
// The abstract socket name (without the leading NUL) a broker of process
// `pid` takes when it is free: "zyn-broker." + the id in decimal. It does not
// depend on the runtime root, which differs between users, since processes
// of different users (a service and the mail client) must reach each other.
// Clients try it first, then the names "zyn-broker.<pid>.<...>" bound on the
// machine, and take a listener only when it is process `pid`.
std::string BrokerSocketName(uint32_t pid);

// win::HandleBrokerName()
//
// The name this process's broker listens on; empty when it does not serve.
std::string HandleBrokerName();

}  // namespace win
