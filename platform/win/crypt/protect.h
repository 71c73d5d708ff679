// platform/win/crypt/protect.h
//
// Data protection as the original platform offers it: memory encrypted in
// place for the running process (`win::CryptProtectMemory`,
// `win::CryptUnprotectMemory`) and blobs that only the same user, or any
// process of the same machine, can open again (`win::CryptProtectData`,
// `win::CryptUnprotectData`), over OpenSSL's libcrypto.
//
//   win::DATA_BLOB in{size, data}, entropy{8, salt}, out{};
//   if (win::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, win::CRYPTPROTECT_LOCAL_MACHINE, &out)) {
//     ... send out ...; win::LocalFree(out.pbData);
//   }
//
// Blob layout: "ZDP1", u8 version 1, u8 scope (0 user, 1 machine), u16 0,
// 16 bytes of salt, 12 bytes of nonce (the 36-byte header, authenticated),
// the ciphertext (as long as the data), the 16-byte tag. The data is sealed
// with AES-256-GCM under a key derived with HKDF-SHA256 from the scope's key
// file (salt: the blob's salt; info: a label, the scope, the user's SID for
// user scope, and the entropy).
#pragma once

#include <cstdint>
#include <string>

namespace win {

inline constexpr uint32_t CRYPTPROTECTMEMORY_BLOCK_SIZE = 16;
inline constexpr uint32_t CRYPTPROTECTMEMORY_SAME_PROCESS = 0;
inline constexpr uint32_t CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr uint32_t CRYPTPROTECT_LOCAL_MACHINE = 0x4;

struct DATA_BLOB {
  uint32_t cbData = 0;
  uint8_t* pbData = nullptr;
};

// win::CryptProtectMemory() / win::CryptUnprotectMemory()
//
// Encrypt or decrypt `size` bytes at `data` in place with a key of the
// running process (AES-256 in CBC mode without padding; a random key and
// start vector made on first use, made anew in a child after fork, so only
// this process can undo it). `size` must be a multiple of
// CRYPTPROTECTMEMORY_BLOCK_SIZE and `flags` CRYPTPROTECTMEMORY_SAME_PROCESS,
// else false with ERROR_INVALID_PARAMETER and the bytes unchanged. Equal
// input gives equal output within the process, as on the original.
// Thread-safe.
bool CryptProtectMemory(void* data, uint32_t size, uint32_t flags) noexcept;
bool CryptUnprotectMemory(void* data, uint32_t size, uint32_t flags) noexcept;

// win::CryptProtectData()
//
// Seals `in` into a new blob in `*out` (free its pbData with win::LocalFree).
// Scope: the calling thread's effective user (its impersonation token, else
// the process token), or with CRYPTPROTECT_LOCAL_MACHINE the machine. The
// scope's key is 32 random bytes in a file under the runtime root, made once:
// "protect/machine.key" (mode 0644: every user of the root reads it, its
// maker alone writes it) or "protect/user-<SID>/user.key" (in the user's own
// folder, both the user's alone, mode 0700 and 0600; made for the user when
// root impersonates it). A key file is read only when it is a regular file
// of 32 bytes with its scope's rights (owner and mode), opened without
// following a link and without waiting. `entropy` (optional) must be given
// again to open the blob. `description`, `reserved` and `prompt` are
// accepted and not stored. Failures: null `in` or `out`, or unknown flags,
// ERROR_INVALID_PARAMETER; something other than a key where the key belongs
// (a FIFO, a link, a folder, a file of another size, owner or rights),
// ERROR_INVALID_DATA; the key file cannot be made or read otherwise, its
// error. Thread-safe.
bool CryptProtectData(const DATA_BLOB* in, const char16_t* description, const DATA_BLOB* entropy, void* reserved,
                      void* prompt, uint32_t flags, DATA_BLOB* out) noexcept;

// win::CryptUnprotectData()
//
// Opens a blob of CryptProtectData into `*out` (free with win::LocalFree);
// `*description` (optional) is set to null. The blob's own scope decides the
// key. A blob that is damaged in any bit, sealed with other entropy, or
// sealed for another user (or another machine's key), and a scope without
// a usable key (none, or something that is not one where it belongs), give
// false with ERROR_INVALID_DATA (13), never data; `*out` stays empty then.
bool CryptUnprotectData(const DATA_BLOB* in, char16_t** description, const DATA_BLOB* entropy, void* reserved,
                        void* prompt, uint32_t flags, DATA_BLOB* out) noexcept;

// win::ProtectionKeyPath()
//
// The key file of the machine scope (`machine`) or of the calling thread's
// effective user; empty when the user cannot be told.
std::string ProtectionKeyPath(bool machine);

}  // namespace win
