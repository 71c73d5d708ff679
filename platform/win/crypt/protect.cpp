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
  std::optional<Sid> sid =
      ParseBinarySid(std::span<const uint8_t>(static_cast<const uint8_t*>(info->sid), GetLengthSid(info->sid)));
  if (!sid) return std::nullopt;
  return sid->ToString();
}

// --- key files --------------------------------------------------------------
//
// <runtime root>/protect/            01777: every user of the root adds its own
//   machine.key                      0644: read by all, written by its maker
//   user-<SID>/                      0700, the user's
//     user.key                       0600, the user's
//
// A key file is read only when it is a regular file of exactly 32 bytes with
// those rights, opened without following a link and without waiting (a FIFO
// put where a key belongs must not block protection). What is not is refused
// with ERROR_INVALID_DATA and never used.

// The uid a SID of a Linux user names ("S-1-22-1-<uid>").
std::optional<uid_t> UidOfSid(const std::string& sid) {
  constexpr char kPrefix[] = "S-1-22-1-";
  if (sid.rfind(kPrefix, 0) != 0 || sid.size() == sizeof kPrefix - 1) return std::nullopt;
  uint64_t uid = 0;
  for (size_t i = sizeof kPrefix - 1; i < sid.size(); ++i) {
    if (sid[i] < '0' || sid[i] > '9') return std::nullopt;
    uid = uid * 10 + static_cast<uint64_t>(sid[i] - '0');
    if (uid > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uid_t>(uid);
}

// Who may own a key, and who may read it.
struct KeyRule {
  bool machine = false;
  std::optional<uid_t> user;  // user scope: the user's uid, when its SID names one

  // Root (which makes keys for the users it impersonates) or the user itself.
  bool OwnerFits(uid_t owner) const { return machine || owner == 0 || owner == (user ? *user : ::geteuid()); }
  // Nobody but the owner writes a key; nobody but the user reads a user's.
  bool ModeFits(mode_t mode) const { return (mode & (machine ? 022 : 077)) == 0; }
  mode_t Mode() const { return machine ? 0644 : 0600; }
};

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the folder `path` (made with `mode` when missing) without following
// a link. Also when it was made here, the mode is set exactly (the umask
// takes bits away); `owner` is given it when this process runs as root.
bool OpenFolder(const std::string& path, mode_t mode, std::optional<uid_t> owner, Descriptor* out) {
  const bool made = ::mkdir(path.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return Fail(ErrnoToWin32Error(errno));
  out->fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (out->fd < 0) return Fail(errno == ELOOP || errno == ENOTDIR ? ERROR_INVALID_DATA : ErrnoToWin32Error(errno));
  if (made) {
    if (owner && *owner != ::geteuid() && ::geteuid() == 0) (void)!::fchown(out->fd, *owner, static_cast<gid_t>(-1));
    if (::fchmod(out->fd, mode) != 0) return Fail(ErrnoToWin32Error(errno));
  }
  return true;
}

// The protect folder of the runtime root. One this user made with other
// rights (the older layout's 0700) is opened up to 01777.
bool OpenProtectFolder(Descriptor* out) {
  if (!OpenFolder(RuntimeRoot() + "/protect", 01777, std::nullopt, out)) return false;
  struct stat st {};
  if (::fstat(out->fd, &st) != 0) return Fail(ErrnoToWin32Error(errno));
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 01777) (void)::fchmod(out->fd, 01777);
  return true;
}

// Reads the key `name` in the folder `dir` under `rule`: true with the key;
// false with ERROR_FILE_NOT_FOUND when there is none, ERROR_INVALID_DATA for
// a file that is not a key, else the error of the read.
bool ReadKeyFile(int dir, const char* name, const KeyRule& rule, Secret* key) {
  Descriptor file;
  file.fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return Fail(errno == ELOOP ? ERROR_INVALID_DATA : ErrnoToWin32Error(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Fail(ErrnoToWin32Error(errno));
  if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeyBytes) || !rule.OwnerFits(st.st_uid) ||
      !rule.ModeFits(st.st_mode)) {
    // A machine key of the older layout (0600) is opened up by its maker.
    const bool older_machine_key = rule.machine && S_ISREG(st.st_mode) && st.st_size == kKeyBytes &&
                                   st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0600;
    if (!older_machine_key || ::fchmod(file.fd, rule.Mode()) != 0) return Fail(ERROR_INVALID_DATA);
  }
  key->bytes.assign(kKeyBytes + 1, 0);
  ssize_t n = 0;
  while ((n = ::read(file.fd, key->bytes.data(), key->bytes.size())) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(kKeyBytes)) return Fail(ERROR_INVALID_DATA);
  key->bytes.resize(kKeyBytes);
  return true;
}

// Makes the key `name` in the folder `path` (open as `dir`) from a private
// temporary file linked into place, so two processes that race agree on one
// key. The owner goes to `rule.user` when this process runs as root.
bool MakeKeyFile(const std::string& path, int dir, const char* name, const KeyRule& rule) {
  std::string temp = path + "/.key-XXXXXX";
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (out < 0) return Fail(ErrnoToWin32Error(errno));
  Secret fresh(kKeyBytes);
  bool written = RAND_bytes(fresh.bytes.data(), static_cast<int>(kKeyBytes)) == 1 && ::fchmod(out, rule.Mode()) == 0 &&
                 ::write(out, fresh.bytes.data(), kKeyBytes) == static_cast<ssize_t>(kKeyBytes) && ::fsync(out) == 0;
  if (written && rule.user && *rule.user != ::geteuid() && ::geteuid() == 0) {
    (void)!::fchown(out, *rule.user, static_cast<gid_t>(-1));
  }
  ::close(out);
  const std::string leaf = temp.substr(temp.rfind('/') + 1);
  if (written && ::linkat(dir, leaf.c_str(), dir, name, 0) != 0 && errno != EEXIST) written = false;
  const int error = errno;
  (void)::unlinkat(dir, leaf.c_str(), 0);
  return written ? true : Fail(ErrnoToWin32Error(error));
}

// The key of the machine (`sid` empty) or of the user `sid`, made first when
// missing and `create`.
bool LoadKey(const std::string& sid, bool create, Secret* key) {
  KeyRule rule;
  rule.machine = sid.empty();
  if (!rule.machine) rule.user = UidOfSid(sid);
  Descriptor protect;
  if (!OpenProtectFolder(&protect)) return false;
  std::string folder = RuntimeRoot() + "/protect";
  Descriptor user_folder;
  int dir = protect.fd;
  const char* name = "machine.key";
  if (!rule.machine) {
    folder += "/user-" + sid;
    if (!OpenFolder(folder, 0700, rule.user, &user_folder)) return false;
    struct stat st {};
    if (::fstat(user_folder.fd, &st) != 0) return Fail(ErrnoToWin32Error(errno));
    if (!rule.OwnerFits(st.st_uid) || !rule.ModeFits(st.st_mode)) return Fail(ERROR_INVALID_DATA);
    dir = user_folder.fd;
    name = "user.key";
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ReadKeyFile(dir, name, rule, key)) return true;
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    if (!rule.machine) {
      // The older layout kept a user's key beside the machine key.
      const std::string older = "user-" + sid + ".key";
      if (ReadKeyFile(protect.fd, older.c_str(), rule, key)) {
        (void)::linkat(protect.fd, older.c_str(), dir, name, 0);  // moved into place when it can be
        return true;
      }
      if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    }
    if (!create) return Fail(ERROR_FILE_NOT_FOUND);
    if (!MakeKeyFile(folder, dir, name, rule)) return false;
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
  Secret master;
  if (!LoadKey(machine ? std::string() : user, create, &master)) return false;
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
    const bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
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
  return sid ? RuntimeRoot() + "/protect/user-" + *sid + "/user.key" : std::string();
}

}  // namespace win
