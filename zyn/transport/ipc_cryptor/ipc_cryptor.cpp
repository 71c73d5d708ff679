// zyn/transport/ipc_cryptor/ipc_cryptor.cpp
#include "zyn/transport/ipc_cryptor/ipc_cryptor.h"

#include <string.h>

#include <cstring>
#include <new>
#include <utility>

#include "platform/win/crypt/protect.h"
#include "platform/win/sync/thread_description.h"
#include "zyn/base/sync.h"

namespace zyn::transport {
namespace {

// Converts sensitive bytes between a form bound to this process and a sealed blob that can travel
// to another one. ProtectMemory and UnprotectMemory make and open the in-memory form; ToIpc and
// ToMemory chain one of them with the system's data protection. The two transport interfaces
// differ only in the entropy and the scope they pass down. Between the two steps the plain bytes
// sit in temporaries that wipe themselves when they go.
constexpr uint32_t kBlock = win::CRYPTPROTECTMEMORY_BLOCK_SIZE;
constexpr uint32_t kMachineScope = win::CRYPTPROTECT_LOCAL_MACHINE;
constexpr uint32_t kUserScope = 0;

// Uses explicit_bzero because a compiler may drop a plain memset on memory that is not read again.
void Wipe(void* data, size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

// Zeroes *v over its whole capacity and empties it (the block stays).
void WipeVector(vector_t<uint8_t>* v) noexcept {
  // Covers the capacity and not just the size, because earlier contents may still lie past the
  // current end.
  Wipe(v->data(), v->capacity());
  v->clear();
}

// Wipes *v and makes it n zero bytes long; a block too small is replaced by
// a new one of *v's allocator (the old one freed already wiped).
result_t Prepare(vector_t<uint8_t>* v, size_t n) noexcept {
  WipeVector(v);
  try {
    // Once the block has room for n bytes, the resize below need not reallocate. If the allocation
    // throws, *v is already wiped and empty.
    if (v->capacity() < n) {
      vector_t<uint8_t> fresh(v->get_allocator(), n);
      v->swap(fresh);
    }
    v->resize(n);
  } catch (...) {
    return eOutOfMemory;
  }
  return sOk;
}

// Wipes the bytes of *v past n, then shrinks it to n.
void Shrink(vector_t<uint8_t>* v, size_t n) noexcept {
  // n must not exceed the capacity, or the subtraction wraps.
  Wipe(v->data() + n, v->capacity() - n);
  v->resize(n);
}

// A blob the system handed out: zeroed, then freed.
struct SystemBlob {
  win::DATA_BLOB blob{};
  SystemBlob() = default;
  SystemBlob(const SystemBlob&) = delete;
  SystemBlob& operator=(const SystemBlob&) = delete;
  ~SystemBlob() {
    // Must come before the free, since the memory may not be touched afterwards.
    Wipe(blob.pbData, blob.cbData);
    win::LocalFree(blob.pbData);
  }
};

// A plain temporary, wiped when it goes.
struct PlainBuffer {
  vector_t<uint8_t> bytes;
  PlainBuffer() = default;
  PlainBuffer(const PlainBuffer&) = delete;
  PlainBuffer& operator=(const PlainBuffer&) = delete;
  ~PlainBuffer() { Wipe(bytes.data(), bytes.capacity()); }
};

// 32-bit lengths only: the system's blobs count in 32 bits.
bool FitsBlob(size_t n) noexcept { return n <= UINT32_MAX - 2 * kBlock; }

// Borrows the bytes, so they must outlive the blob. The size is cut to 32 bits, so callers need a
// FitsBlob check on it first. The const_cast is there because DATA_BLOB has only a mutable
// pointer; blobs made here serve as inputs.
win::DATA_BLOB BlobOf(range_t<const uint8_t> bytes) noexcept {
  return win::DATA_BLOB{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
}

class IpcCryptor : public ObjectImpl<IIpcCryptor, IMemoryCryptor, IIpcCryptorNoEntropy> {
 public:
  // IMemoryCryptor
  result_t ProtectMemory(range_t<const uint8_t> plain, vector_t<uint8_t>* out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    // The two-block margin in FitsBlob leaves room for the length field and the rounding below,
    // which add at most 19 bytes, so n still fits the 32-bit cast.
    if (!FitsBlob(plain.size())) {
      WipeVector(out);
      return eInvalidSize;
    }
    const uint32_t length = static_cast<uint32_t>(plain.size());
    // Rounds the length field plus the data up to whole blocks: 12 bytes give 16, 13 give 32, and
    // empty input still gives one block of 16.
    const size_t n = (static_cast<size_t>(length) + 4 + kBlock - 1) / kBlock * kBlock;
    if (const result_t r = Prepare(out, n); ZYN_FAILED(r)) return r;
    // Prepare left the buffer zeroed, so whatever follows the data is zero padding.
    std::memcpy(out->data(), &length, 4);
    if (length != 0) std::memcpy(out->data() + 4, plain.data(), length);
    if (!win::CryptProtectMemory(out->data(), static_cast<uint32_t>(n), win::CRYPTPROTECTMEMORY_SAME_PROCESS)) {
      const result_t r = LastErrorResult();
      WipeVector(out);
      return r;
    }
    return sOk;
  }

  result_t UnprotectMemory(range_t<const uint8_t> memory, vector_t<uint8_t>* out) noexcept override {
    if (out == nullptr) return eInvalidArgument;
    const size_t size = memory.size();
    // Only whole blocks were ever made; anything else is refused before it
    // is decrypted (and before size - 4 could wrap).
    if (size < kBlock || size % kBlock != 0 || !FitsBlob(size)) {
      WipeVector(out);
      return eInvalidSize;
    }
    // Prepare wipes *out before the input is copied, so `memory` must not point into *out.
    if (const result_t r = Prepare(out, size); ZYN_FAILED(r)) return r;
    std::memcpy(out->data(), memory.data(), size);
    if (!win::CryptUnprotectMemory(out->data(), static_cast<uint32_t>(size), win::CRYPTPROTECTMEMORY_SAME_PROCESS)) {
      const result_t r = LastErrorResult();
      WipeVector(out);
      return r;
    }
    uint32_t length = 0;
    std::memcpy(&length, out->data(), 4);
    // A larger length would make the move below read past the buffer; for 48 bytes the largest
    // accepted is 44.
    if (length > size - 4) {
      WipeVector(out);
      return eInvalidSize;
    }
    // Source and target overlap, which memcpy does not allow.
    std::memmove(out->data(), out->data() + 4, length);
    // After the move the tail still holds plain bytes: with a length of 13, offsets 13 to 16 keep
    // the last four, so Shrink has to wipe them.
    Shrink(out, length);
    return sOk;
  }

  // IIpcCryptor
  result_t RecryptFromMemoryToIpc(range_t<const uint8_t> entropy, range_t<const uint8_t> memory,
                                  vector_t<uint8_t>* out) noexcept override {
    return ToIpc(entropy, memory, kMachineScope, out);
  }
  result_t RecryptFromIpcToMemory(range_t<const uint8_t> entropy, range_t<const uint8_t> blob,
                                  vector_t<uint8_t>* out) noexcept override {
    return ToMemory(entropy, blob, kMachineScope, out);
  }

  // IIpcCryptorNoEntropy
  result_t RecryptFromMemoryToIpc(range_t<const uint8_t> memory, vector_t<uint8_t>* out) noexcept override {
    return ToIpc({}, memory, kUserScope, out);
  }
  result_t RecryptFromIpcToMemory(range_t<const uint8_t> blob, vector_t<uint8_t>* out) noexcept override {
    return ToMemory({}, blob, kUserScope, out);
  }

 private:
  // Opens the in-memory form into a temporary, seals that, then copies the system's blob out. *out
  // is first touched after sealing succeeds, so an earlier failure leaves its old contents in
  // place.
  result_t ToIpc(range_t<const uint8_t> entropy, range_t<const uint8_t> memory, uint32_t flags,
                 vector_t<uint8_t>* out) noexcept {
    if (out == nullptr) return eInvalidArgument;
    if (!FitsBlob(entropy.size())) return eInvalidSize;
    PlainBuffer plain;
    if (const result_t r = UnprotectMemory(memory, &plain.bytes); ZYN_FAILED(r)) return r;
    const win::DATA_BLOB in = BlobOf(std::as_const(plain.bytes).as_range());
    const win::DATA_BLOB salt = BlobOf(entropy);
    SystemBlob sealed;
    // An empty entropy goes in as a null pointer, not as a blob of size 0.
    if (!win::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &salt, nullptr, nullptr, flags,
                               &sealed.blob)) {
      return LastErrorResult();
    }
    if (const result_t r = Prepare(out, sealed.blob.cbData); ZYN_FAILED(r)) return r;
    if (sealed.blob.cbData != 0) std::memcpy(out->data(), sealed.blob.pbData, sealed.blob.cbData);
    return sOk;
  }

  result_t ToMemory(range_t<const uint8_t> entropy, range_t<const uint8_t> blob, uint32_t flags,
                    vector_t<uint8_t>* out) noexcept {
    if (out == nullptr) return eInvalidArgument;
    if (!FitsBlob(entropy.size()) || !FitsBlob(blob.size())) return eInvalidSize;
    const win::DATA_BLOB in = BlobOf(blob);
    const win::DATA_BLOB salt = BlobOf(entropy);
    SystemBlob plain;
    if (!win::CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &salt, nullptr, nullptr, flags,
                                 &plain.blob)) {
      return LastErrorResult();
    }
    // ProtectMemory copies the bytes before `plain` leaves scope, whose destructor then wipes and
    // frees them on success and failure alike.
    return ProtectMemory(make_range(static_cast<const uint8_t*>(plain.blob.pbData), plain.blob.cbData), out);
  }
};

}  // namespace

result_t GetIpcCryptorFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return ObjectFactoryEntry<IpcCryptor, kIpcCryptorClassId>(locator, clsid, out);
}

}  // namespace zyn::transport
