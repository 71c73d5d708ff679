// plugins/mail_processing/ole_storage_adapter/ole_storage_adapter.cpp
#include "plugins/mail_processing/ole_storage_adapter/ole_storage_adapter.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/com/object.h"
#include "platform/mapi/mapi.h"
#include "plugins/helpers/hresult_exception.h"
#include "plugins/mail_processing/part_streams/stream_adapter.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

namespace {

// STG_E_MEDIUMFULL: the capped lock bytes are full.
constexpr com::HRESULT kMediumFull = com::MakeHresult(0x80030070u);

// Turns a failed HRESULT into an exception that carries it with the caller's line. Success codes,
// including nonzero ones such as S_FALSE, pass through.
void ThrowIfFailed(com::HRESULT hr, uint32_t line) {
  if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, line, hr);
}

// Lock bytes on memory that refuse to grow past a cap, so a copy of a storage
// never holds more than that.
class CappedLockBytes final : public com::ComObject<CappedLockBytes, com::ILockBytes> {
 public:
  com::ComPtr<com::ILockBytes> inner;
  uint64_t cap = 0;

  com::HRESULT ReadAt(uint64_t offset, void* buffer, com::ULONG size, com::ULONG* read) noexcept override {
    return inner->ReadAt(offset, buffer, size, read);
  }
  com::HRESULT WriteAt(uint64_t offset, const void* buffer, com::ULONG size, com::ULONG* written) noexcept override {
    // The first test keeps `cap - offset` from wrapping below zero, and the subtraction avoids an
    // `offset + size` that could overflow. With a cap of 4096, a write of 100 bytes at 4000 is
    // refused because 96 are left, while 96 bytes fit exactly. A refused write stores nothing, not
    // even the part that would fit.
    if (offset > cap || size > cap - offset) return kMediumFull;
    return inner->WriteAt(offset, buffer, size, written);
  }
  com::HRESULT Flush() noexcept override { return inner->Flush(); }
  // Growing by size is held to the same cap as writing; a size equal to the cap is still let
  // through.
  com::HRESULT SetSize(uint64_t size) noexcept override { return size > cap ? kMediumFull : inner->SetSize(size); }
  com::HRESULT LockRegion(uint64_t offset, uint64_t size, com::DWORD type) noexcept override {
    return inner->LockRegion(offset, size, type);
  }
  com::HRESULT UnlockRegion(uint64_t offset, uint64_t size, com::DWORD type) noexcept override {
    return inner->UnlockRegion(offset, size, type);
  }
  com::HRESULT Stat(com::STATSTG* stat, com::DWORD flags) noexcept override { return inner->Stat(stat, flags); }
};

// A failure of a step that writes the copy: a full medium is the cap.
void ThrowIfCopyFailed(com::HRESULT hr, uint32_t line) {
  // The comparison is with the exact code that CappedLockBytes returns, so it must run before the
  // general check, which would report the cap as an ordinary HRESULT failure.
  if (hr == kMediumFull) throw zyn::CheckResultFailedException(__FILE__, line, zyn::eOutOfMemory);
  ThrowIfFailed(hr, line);
}

}  // namespace

// Builds the copy in layers: global memory, the capped lock bytes over it, then a compound file on
// those. The parts are held by smart pointers from the start, so an exception at a later step
// releases what was made before it.
OleStorageAdapter::Copy OleStorageAdapter::CopyStorage(com::IStorage* source, uint64_t maxBytes) {
  ZYN_CHECK(source != nullptr);
  Copy copy;
  com::ComPtr<com::ILockBytes> memory;
  ThrowIfFailed(com::CreateILockBytesOnHGlobal(nullptr, TRUE, memory.Ref()), __LINE__);
  CappedLockBytes* capped = nullptr;
  ThrowIfFailed(com::CreateComObject(&capped), __LINE__);
  // From here `copy.lockBytes` owns the object. The raw `capped` pointer stays valid beside it and
  // is used just to fill in the two fields, which must happen before the compound file is created,
  // because that already writes through them.
  copy.lockBytes.Attach(capped);
  capped->inner = std::move(memory);
  capped->cap = maxBytes;
  // Creating the file writes its first structures, so a very small cap can already strike here;
  // hence the copy form of the check.
  ThrowIfCopyFailed(com::StgCreateDocfileOnILockBytes(
                        copy.lockBytes.Get(), com::STGM_CREATE | com::STGM_SHARE_EXCLUSIVE | com::STGM_READWRITE, 0,
                        copy.docfile.Ref()),
                    __LINE__);
  // No interface ids and no names are excluded, so the source's streams and substorages come over
  // with their contents.
  ThrowIfCopyFailed(source->CopyTo(0, nullptr, nullptr, copy.docfile.Get()), __LINE__);
  // The adapter reads the lock bytes directly, not through the storage, so pending changes must be
  // brought down to them before the size is taken and the bytes are served.
  ThrowIfCopyFailed(copy.docfile->Commit(0), __LINE__);
  com::STATSTG stat{};
  ThrowIfFailed(copy.lockBytes->Stat(&stat, com::STATFLAG_NONAME), __LINE__);
  copy.size = stat.cbSize;
  return copy;
}

// Takes over both references of the copy, so the caller's Copy is spent. The read position starts
// at 0.
OleStorageAdapter::OleStorageAdapter(Copy copy, zyn::objptr_t<zyn::ITracer> tracer,
                                     std::shared_ptr<InvokeDispatcher> dispatcher)
    : m_tracer(std::move(tracer)),
      m_dispatcher(std::move(dispatcher)),
      m_lockBytes(std::move(copy.lockBytes)),
      m_docfile(std::move(copy.docfile)),
      m_size(copy.size) {}

// The pointers are checked on the calling thread; the reading itself runs inside the dispatcher's
// call, and its result is what the caller gets. The lambda captures by reference, so it works on
// the caller's own range and count.
zyn::result_t OleStorageAdapter::Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept {
  if (buffer == nullptr || done == nullptr) return zyn::eInvalidArgument;
  return m_dispatcher->Invoke([&] {
    // The lock bytes take a 32-bit count, so a larger buffer is cut to 0xFFFFFFFF rather than
    // having its upper bits dropped: a 4 GiB buffer would otherwise ask for 0 bytes.
    const auto size = static_cast<com::ULONG>(std::min<size_t>(buffer->size(), std::numeric_limits<uint32_t>::max()));
    com::ULONG read = 0;
    {
      // Seek does not go through the dispatcher, so it can run at the same time as this. Holding
      // the lock over the read and the advance keeps a seek from landing between them and being
      // moved on by `read`.
      std::lock_guard<std::mutex> lock(m_positionLock);
      // A failure throws before the position is changed, so a later read starts at the same place.
      ThrowIfFailed(m_lockBytes->ReadAt(m_position, buffer->begin(), size, &read), __LINE__);
      m_position += read;
    }
    *buffer = zyn::range_t<uint8_t>(buffer->begin(), buffer->begin() + read);  // only what was read travels back
    *done = read;
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "bytes read: " << read;
  });
}

zyn::result_t OleStorageAdapter::Write(zyn::range_t<const uint8_t>, uint32_t*) noexcept { return zyn::eAccessDenied; }
zyn::result_t OleStorageAdapter::SetSize(uint64_t) noexcept { return zyn::eAccessDenied; }
zyn::result_t OleStorageAdapter::Commit() noexcept { return zyn::sOk; }

// Works on the calling thread with nothing but the position and the fixed size, so it needs no
// dispatcher and still succeeds after that is closed.
zyn::result_t OleStorageAdapter::Seek(uint32_t origin, int64_t offset) noexcept {
  // Taken before the switch because origin 1 reads the position; reading it and storing the new
  // one must be a single step.
  std::lock_guard<std::mutex> lock(m_positionLock);
  int64_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = static_cast<int64_t>(m_position);
      break;
    case 2:
      base = static_cast<int64_t>(m_size);
      break;
    default:
      return zyn::eInvalidArgument;
  }
  int64_t target = 0;
  // The sum is checked for overflow and for falling before the start. With a size of 4608, origin
  // 2 and offset -5000 give -392, which is refused; offset -4608 gives 0, which is accepted. There
  // is no upper limit: offset 5 from the end gives 4613, and a read there returns no bytes.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return zyn::eInvalidArgument;
  m_position = static_cast<uint64_t>(target);
  return zyn::sOk;
}

zyn::result_t OleStorageAdapter::GetSize(uint64_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  // Asks the lock bytes on the dispatcher's side, while Seek uses the size stored when the copy
  // was made. The two agree because the adapter refuses writes and resizing.
  return m_dispatcher->Invoke([&] {
    com::STATSTG stat{};
    ThrowIfFailed(m_lockBytes->Stat(&stat, com::STATFLAG_NONAME), __LINE__);
    *out = stat.cbSize;
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF)
        << "Get size result: " << static_cast<unsigned long long>(stat.cbSize);
  });
}

zyn::objptr_t<mail::IMailStream> MakeOleStorageAdapter(com::IStorage* source, zyn::objptr_t<zyn::ITracer> tracer,
                                                       std::shared_ptr<InvokeDispatcher> dispatcher,
                                                       uint64_t maxBytes) {
  // Done before the adapter is created, so when the copy fails there is no half-made stream to
  // clean up.
  OleStorageAdapter::Copy copy = OleStorageAdapter::CopyStorage(source, maxBytes);
  zyn::objptr_t<mail::IMailStream> out;
  ZYN_CHECK_RESULT(zyn::CreateInstanceWithAllocator<OleStorageAdapter>(nullptr, nullptr, mail::IMailStream::uuid,
                                                                       out.VoidRef(), std::move(copy),
                                                                       std::move(tracer), std::move(dispatcher)));
  return out;
}

zyn::objptr_t<mail::IMailStream> OpenOleAttachmentStream(const std::shared_ptr<MapiPropertiesAccessor>& accessor,
                                                         uint32_t accessBits, uint32_t openBits,
                                                         zyn::objptr_t<zyn::ITracer> tracer,
                                                         std::shared_ptr<InvokeDispatcher> dispatcher) {
  // Tests the write bit alone, so a request for reading and writing together is refused too
  // instead of being reduced to reading.
  if ((accessBits & kAccessWrite) != 0) {
    // An OLE attachment's data is offered for reading only.
    ZYN_TRACE(tracer.get(), zyn::ITracer::tlWRN) << "Write request blocked, because it's an OLE attachment";
    throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotSupported);
  }
  const StreamOpenMode mode = ToStreamOpenMode(accessBits, openBits);
  struct Way {
    mapi::ULONG tag;
    const char* trace;
  };
  // The order matters: the first way that yields a stream wins, and the storage copy below, which
  // holds the whole file in memory, is reached after both have failed.
  for (const Way& way : {Way{mapi::PR_ATTACH_DATA_OBJ, "Stream initialized by DATA_OBJ"},
                         Way{mapi::PR_ATTACH_DATA_BIN, "Stream initialized by DATA_BIN"}}) {
    // Caught inside the loop so that one failed way leads to the next. The open, the query for
    // IStream and the making of the adapter are all covered.
    try {
      com::ComPtr<com::IUnknown> object =
          accessor->OpenPropertyObject(way.tag, mapi::IID_IStreamDocfile, mode.access, mode.flags);
      com::ComPtr<com::IStream> stream;
      ThrowIfFailed(object->QueryInterface(com::IID_IStream, stream.VoidRef()), __LINE__);
      // `tracer` and `dispatcher` are passed on without a move, because a later pass or the
      // fallback below may still need them.
      zyn::objptr_t<mail::IMailStream> adapter =
          MakeStreamAdapter(std::move(stream), accessor, tracer, dispatcher, true);
      ZYN_TRACE(tracer.get(), zyn::ITracer::tlINF) << way.trace;
      return adapter;
    } catch (...) {
      (void)zyn::ManageException(tracer.get());
    }
  }
  // Outside any try block: this is the last way, so its failure goes to the caller.
  com::ComPtr<com::IUnknown> object =
      accessor->OpenPropertyObject(mapi::PR_ATTACH_DATA_OBJ, com::IID_IStorage, mode.access, mode.flags);
  com::ComPtr<com::IStorage> storage;
  ThrowIfFailed(object->QueryInterface(com::IID_IStorage, storage.VoidRef()), __LINE__);
  // The storage pointer now keeps the object alive by itself during the copy.
  object = nullptr;
  return MakeOleStorageAdapter(storage.Get(), std::move(tracer), std::move(dispatcher));
}

}  // namespace plugins::mail_processing
