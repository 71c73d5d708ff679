// platform/win/core/error.h
//
// Windows error numbers as the platform stand-ins report them, the wait and
// timeout constants, the per-thread last error (`win::GetLastError`,
// `win::SetLastError`) and the translation of POSIX errno values into Windows
// errors (`win::ErrnoToWin32Error`, `win::SetLastErrorFromErrno`).
//
//   if (::open(path, O_RDONLY) < 0) { win::SetLastErrorFromErrno(); return kInvalid; }
//   if (win::GetLastError() == win::ERROR_FILE_NOT_FOUND) ...
#pragma once

#include <cstdint>

namespace win {

// Windows error numbers (the values GetLastError gives and the low 16 bits of
// a facility-7 HRESULT). Only the numbers the stand-ins report or the callers
// test are listed.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_BAD_FORMAT = 11;
inline constexpr uint32_t ERROR_INVALID_ACCESS = 12;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_BAD_LENGTH = 24;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_BAD_NETPATH = 53;
inline constexpr uint32_t ERROR_NETNAME_DELETED = 64;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr uint32_t ERROR_SEM_TIMEOUT = 121;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_WAIT_NO_CHILDREN = 128;
inline constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t ERROR_SEEK_ON_DEVICE = 132;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_NOT_LOCKED = 158;
inline constexpr uint32_t ERROR_BAD_ARGUMENTS = 160;
inline constexpr uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr uint32_t ERROR_PIPE_BUSY = 231;
inline constexpr uint32_t ERROR_NO_DATA = 232;
inline constexpr uint32_t ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_NOT_OWNER = 288;
inline constexpr uint32_t ERROR_TOO_MANY_POSTS = 298;
inline constexpr uint32_t ERROR_PARTIAL_COPY = 299;
inline constexpr uint32_t ERROR_INVALID_ADDRESS = 487;
inline constexpr uint32_t ERROR_ARITHMETIC_OVERFLOW = 534;
inline constexpr uint32_t ERROR_PIPE_CONNECTED = 535;
inline constexpr uint32_t ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_INCOMPLETE = 996;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_NOACCESS = 998;
inline constexpr uint32_t ERROR_INVALID_FLAGS = 1004;
inline constexpr uint32_t ERROR_NO_TOKEN = 1008;
inline constexpr uint32_t ERROR_BADDB = 1009;
inline constexpr uint32_t ERROR_BADKEY = 1010;
inline constexpr uint32_t ERROR_CANTOPEN = 1011;
inline constexpr uint32_t ERROR_CANTREAD = 1012;
inline constexpr uint32_t ERROR_CANTWRITE = 1013;
inline constexpr uint32_t ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr uint32_t ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;
inline constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr uint32_t ERROR_POSSIBLE_DEADLOCK = 1131;
inline constexpr uint32_t ERROR_TOO_MANY_LINKS = 1142;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_CANCELLED = 1223;
inline constexpr uint32_t ERROR_CONNECTION_REFUSED = 1225;
inline constexpr uint32_t ERROR_CONNECTION_ABORTED = 1236;
inline constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr uint32_t ERROR_CANT_OPEN_ANONYMOUS = 1347;
inline constexpr uint32_t ERROR_INVALID_INDEX = 1413;
inline constexpr uint32_t ERROR_INVALID_THREAD_ID = 1444;
inline constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_DATATYPE_MISMATCH = 1629;
inline constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

// Results of the wait functions. WAIT_OBJECT_0 + i and WAIT_ABANDONED_0 + i
// name the i-th handle of a multiple-object wait.
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_ABANDONED = 0x80;
inline constexpr uint32_t WAIT_ABANDONED_0 = 0x80;
inline constexpr uint32_t WAIT_IO_COMPLETION = 0xC0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;  // 0x102, the same number as the error
inline constexpr uint32_t WAIT_FAILED = 0xFFFFFFFFu;

// A timeout that never expires.
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

// win::GetLastError()
//
// The calling thread's last error: the value the last failing stand-in call on
// this thread stored (ERROR_SUCCESS on a new thread). Each thread has its own;
// no call on another thread changes it.
uint32_t GetLastError() noexcept;

// win::SetLastError()
//
// Stores `error` as the calling thread's last error.
void SetLastError(uint32_t error) noexcept;

// win::ErrnoToWin32Error()
//
// The Windows error that stands for the POSIX errno `err`: 0 gives
// ERROR_SUCCESS, an unlisted or negative value gives ERROR_GEN_FAILURE (31),
// which the framework reads as "Unspecified error". Choices where errno is
// coarser than Windows:
//   EEXIST      -> ERROR_ALREADY_EXISTS (183), as directory and named-object
//                  creation give it; a stand-in for exclusive file creation
//                  (CREATE_NEW) reports ERROR_FILE_EXISTS (80) itself.
//   EAGAIN      -> ERROR_NO_SYSTEM_RESOURCES (1450) (thread or process limits);
//                  a stand-in whose EAGAIN means "locked" (non-blocking file
//                  locks) reports ERROR_LOCK_VIOLATION itself.
//   EISDIR      -> ERROR_ACCESS_DENIED, as opening a folder as a file gives it.
//   ERANGE      -> ERROR_INSUFFICIENT_BUFFER: POSIX reentrant calls (getcwd,
//                  getpwuid_r) use it for a caller buffer that is too small.
// Thread-safe.
uint32_t ErrnoToWin32Error(int err) noexcept;

// win::SetLastErrorFromErrno()
//
// Sets the calling thread's last error to ErrnoToWin32Error(errno) and returns
// that value; errno itself is left unchanged. The second form translates a
// given errno value (for calls such as pthread_* that return it).
uint32_t SetLastErrorFromErrno() noexcept;
uint32_t SetLastErrorFromErrno(int err) noexcept;

}  // namespace win
