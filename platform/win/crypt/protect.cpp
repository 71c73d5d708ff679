#include "platform/win/crypt/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/core/runtime_root.h"
#include "platform/win/security/sid.h"
#include "platform/win/sync/thread_description.h"
#include "platform/win/sync/token.h"

namespace win {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSaltBytes = 16;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kHeaderBytes = 4 + 1 + 1 + 2 + kSaltBytes + kNonceBytes;
constexpr uint8_t kVersion = 1;
constexpr char kLabel[] = "zyn data protection 1";

bool Fail(uint32_t error) {
  SetLastError(error);
  return false;
}

// Bytes wiped when they go.
struct Secret {
  std::vector<uint8_t> bytes;
  explicit Secret(size_t n = 0) : bytes(n) {}
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// --- memory protection ------------------------------------------------------

struct ProcessKey {
  std::mutex mu;
  pid_t owner = 0;  // guarded by mu: the process the key belongs to
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
};

ProcessKey& TheProcessKey() {
  static ProcessKey* const key = new ProcessKey;  // never destroyed: used at exit
  return *key;
}

bool MemoryCipher(void* data, uint32_t size, uint32_t flags, bool encrypt) {
  if ((data == nullptr && size != 0) || size % CRYPTPROTECTMEMORY_BLOCK_SIZE != 0 ||
      flags != CRYPTPROTECTMEMORY_SAME_PROCESS) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (size == 0) return true;
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 16> iv;
  {
    ProcessKey& k = TheProcessKey();
    std::lock_guard<std::mutex> lock(k.mu);
    if (k.owner != ::getpid()) {  // first use, or a child after fork
      if (RAND_bytes(k.key.data(), static_cast<int>(k.key.size())) != 1 ||
          RAND_bytes(k.iv.data(), static_cast<int>(k.iv.size())) != 1) {
        return Fail(ERROR_GEN_FAILURE);
      }
      k.owner = ::getpid();
    }
    key = k.key;
    iv = k.iv;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  std::vector<uint8_t> out(size);
  int n = 0, m = 0;
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &n, static_cast<const uint8_t*>(data), static_cast<int>(size)) == 1 &&
       EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1 && static_cast<uint32_t>(n + m) == size;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key.data(), key.size());
  if (ok) std::memcpy(data, out.data(), size);
  OPENSSL_cleanse(out.data(), out.size());
  return ok ? true : Fail(ERROR_GEN_FAILURE);
}

// --- blob protection --------------------------------------------------------

// The SID text of the calling thread's effective user.
std::optional<std::string> EffectiveUser() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, true, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return std::nullopt;
  }
  uint8_t buffer[128];
  uint32_t length = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length);
  CloseHandle(token);
  if (!ok) return std::nullopt;
  const auto* info = reinterpret_cast<const TokenUserInfo*>(buffer);
  std::optional<Sid> sid = ParseBinarySid(std::span<const uint8_t>(static_cast<const uint8_t*>(info->sid),
                                                                   GetLengthSid(info->sid)));
  if (!sid) return std::nullopt;
  return sid->ToString();
}

// Reads the 32-byte key file at `path`, with `create` making it first when
// missing: a private temporary file linked into place, so two processes that
// race agree on one key.
bool LoadKey(const std::string& path, bool create, Secret* key) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      key->bytes.assign(kKeyBytes + 1, 0);
      ssize_t n = 0;
      while ((n = ::read(fd, key->bytes.data(), key->bytes.size())) < 0 && errno == EINTR) {
      }
      ::close(fd);
      if (n != static_cast<ssize_t>(kKeyBytes)) return Fail(ERROR_INVALID_DATA);
      key->bytes.resize(kKeyBytes);
      return true;
    }
    if (errno != ENOENT || !create) return Fail(ErrnoToWin32Error(errno));
    const std::string folder = path.substr(0, path.rfind('/'));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Fail(ErrnoToWin32Error(errno));
    std::string temp = folder + "/.key-XXXXXX";
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (out < 0) return Fail(ErrnoToWin32Error(errno));
    Secret fresh(kKeyBytes);
    bool written = RAND_bytes(fresh.bytes.data(), static_cast<int>(kKeyBytes)) == 1 &&
                   ::fchmod(out, 0600) == 0 &&
                   ::write(out, fresh.bytes.data(), kKeyBytes) == static_cast<ssize_t>(kKeyBytes) && ::fsync(out) == 0;
    ::close(out);
    if (written && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) written = false;
    const int error = errno;
    ::unlink(temp.c_str());
    if (!written) return Fail(ErrnoToWin32Error(error));
  }
  return Fail(ERROR_INVALID_DATA);
}

bool DeriveKey(const Secret& master, const uint8_t* salt, const std::vector<uint8_t>& info, Secret* out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  out->bytes.assign(kKeyBytes, 0);
  size_t length = kKeyBytes;
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, static_cast<int>(kSaltBytes)) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, master.bytes.data(), static_cast<int>(master.bytes.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) == 1 &&
                  EVP_PKEY_derive(ctx, out->bytes.data(), &length) == 1 && length == kKeyBytes;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// The key of a blob's scope and salt, with the entropy folded in.
bool BlobKey(bool machine, bool create, const uint8_t* salt, const DATA_BLOB* entropy, Secret* key) {
  std::string user;
  if (!machine) {
    std::optional<std::string> sid = EffectiveUser();
    if (!sid) return Fail(ERROR_INVALID_DATA);
    user = *sid;
  }
  const std::string path = RuntimeRoot() + "/protect/" + (machine ? std::string("machine") : "user-" + user) + ".key";
  Secret master;
  if (!LoadKey(path, create, &master)) return false;
  Secret info;
  info.bytes.assign(kLabel, kLabel + sizeof kLabel);  // with its NUL
  info.bytes.push_back(machine ? 1 : 0);
  info.bytes.insert(info.bytes.end(), user.begin(), user.end());
  info.bytes.push_back(0);
  if (entropy != nullptr && entropy->cbData != 0 && entropy->pbData != nullptr) {
    info.bytes.insert(info.bytes.end(), entropy->pbData, entropy->pbData + entropy->cbData);
  }
  if (!DeriveKey(master, salt, info.bytes, key)) return Fail(ERROR_GEN_FAILURE);
  return true;
}

uint8_t* CopyOut(const uint8_t* data, size_t size) {
  auto* p = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (p != nullptr && size != 0) std::memcpy(p, data, size);
  return p;
}

}  // namespace

bool CryptProtectMemory(void* data, uint32_t size, uint32_t flags) noexcept {
  try {
    return MemoryCipher(data, size, flags, true);
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

bool CryptUnprotectMemory(void* data, uint32_t size, uint32_t flags) noexcept {
  try {
    return MemoryCipher(data, size, flags, false);
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

bool CryptProtectData(const DATA_BLOB* in, const char16_t* /*description*/, const DATA_BLOB* entropy,
                      void* /*reserved*/, void* /*prompt*/, uint32_t flags, DATA_BLOB* out) noexcept {
  if (in == nullptr || out == nullptr || (in->cbData != 0 && in->pbData == nullptr) ||
      (flags & ~(CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE)) != 0 ||
      in->cbData > 0x7FFFFFFFu - kHeaderBytes - kTagBytes) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *out = DATA_BLOB{};
  try {
    const bool machine = (flags & CRYPTPROTECT_LOCAL_MACHINE) != 0;
    std::vector<uint8_t> blob(kHeaderBytes + in->cbData + kTagBytes);
    std::memcpy(blob.data(), "ZDP1", 4);
    blob[4] = kVersion;
    blob[5] = machine ? 1 : 0;
    uint8_t* salt = blob.data() + 8;
    uint8_t* nonce = salt + kSaltBytes;
    if (RAND_bytes(salt, static_cast<int>(kSaltBytes + kNonceBytes)) != 1) return Fail(ERROR_GEN_FAILURE);
    Secret key;
    if (!BlobKey(machine, true, salt, entropy, &key)) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    const bool ok =
        ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &n, blob.data(), static_cast<int>(kHeaderBytes)) == 1 &&
        EVP_EncryptUpdate(ctx, blob.data() + kHeaderBytes, &n, in->pbData, static_cast<int>(in->cbData)) == 1 &&
        EVP_EncryptFinal_ex(ctx, blob.data() + kHeaderBytes + n, &m) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            blob.data() + kHeaderBytes + in->cbData) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Fail(ERROR_GEN_FAILURE);
    uint8_t* copy = CopyOut(blob.data(), blob.size());
    if (copy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    *out = DATA_BLOB{static_cast<uint32_t>(blob.size()), copy};
    return true;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

bool CryptUnprotectData(const DATA_BLOB* in, char16_t** description, const DATA_BLOB* entropy, void* /*reserved*/,
                        void* /*prompt*/, uint32_t /*flags*/, DATA_BLOB* out) noexcept {
  if (description != nullptr) *description = nullptr;
  if (in == nullptr || out == nullptr || (in->cbData != 0 && in->pbData == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *out = DATA_BLOB{};
  try {
    const uint8_t* blob = in->pbData;
    if (in->cbData < kHeaderBytes + kTagBytes || std::memcmp(blob, "ZDP1", 4) != 0 || blob[4] != kVersion ||
        blob[5] > 1 || blob[6] != 0 || blob[7] != 0) {
      return Fail(ERROR_INVALID_DATA);
    }
    const size_t size = in->cbData - kHeaderBytes - kTagBytes;
    const uint8_t* salt = blob + 8;
    const uint8_t* nonce = salt + kSaltBytes;
    Secret key;
    if (!BlobKey(blob[5] == 1, false, salt, entropy, &key)) {
      // A user or key that cannot be told means the blob cannot be opened.
      if (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) {
        return Fail(ERROR_INVALID_DATA);
      }
      return false;
    }
    Secret plain(size);
    std::array<uint8_t, kTagBytes> tag;
    std::memcpy(tag.data(), blob + kHeaderBytes + size, kTagBytes);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    const bool ok =
        ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &n, blob, static_cast<int>(kHeaderBytes)) == 1 &&
        EVP_DecryptUpdate(ctx, plain.bytes.data(), &n, blob + kHeaderBytes, static_cast<int>(size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain.bytes.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return Fail(ERROR_INVALID_DATA);  // wrong key, entropy or a changed bit
    uint8_t* copy = CopyOut(plain.bytes.data(), size);
    if (copy == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    *out = DATA_BLOB{static_cast<uint32_t>(size), copy};
    return true;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

std::string ProtectionKeyPath(bool machine) {
  if (machine) return RuntimeRoot() + "/protect/machine.key";
  std::optional<std::string> sid = EffectiveUser();
  return sid ? RuntimeRoot() + "/protect/user-" + *sid + ".key" : std::string();
}

}  // namespace win
