// plugins/mail_processing/ole_storage_adapter/ole_storage_adapter.h
//
// `plugins::mail_processing::OleStorageAdapter`: lets the scanner read an
// OLE attachment whose data is a structured storage: the storage is copied
// into a new compound file in memory (at most a cap of bytes) and the bytes
// of that compound file are served, read-only, as an IMailStream. Also
// `OpenOleAttachmentStream`, the way an attachment part opens its OLE data.
//
//   zyn::objptr_t<IMailStream> s = MakeOleStorageAdapter(storage, tracer, dispatcher);  // owning thread
//   s->Seek(0, 0); s->Read(&range, &done);                                              // any thread
//
// A framework object (count from 0, atomic, counted as live); its methods
// may be called from any thread, several at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/com/com.h"
#include "platform/com/storage.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.h"
#include "plugins/mail_processing/properties_accessor/mapi_properties_accessor.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

class OleStorageAdapter : public zyn::ObjectImpl<mail::IMailStream> {
 public:
  // The largest compound file an adapter holds.
  static constexpr uint64_t kDefaultMaxBytes = 64ull << 20;

  // The copy of a storage: a compound file on memory lock bytes.
  struct Copy {
    com::ComPtr<com::ILockBytes> lockBytes;
    com::ComPtr<com::IStorage> docfile;
    uint64_t size = 0;
  };
  // OleStorageAdapter::CopyStorage()
  //
  // On the owning thread: copies `source` into a compound file on memory
  // lock bytes that grow to at most `maxBytes` (CopyTo, then Commit). A
  // failing step throws plugins::helpers::HResultCodeException with its
  // HRESULT, a copy that does not fit zyn::CheckResultFailedException with
  // eOutOfMemory; nothing is kept then.
  static Copy CopyStorage(com::IStorage* source, uint64_t maxBytes);

  OleStorageAdapter(Copy copy, zyn::objptr_t<zyn::ITracer> tracer, std::shared_ptr<InvokeDispatcher> dispatcher);

  // Slot 3 (dispatcher): reads from the read position, which moves on by the
  // count read (at most 0xFFFFFFFF bytes per call); the range is shortened to
  // the count.
  zyn::result_t Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept override;
  // Slots 4 and 7: eAccessDenied; nothing changes.
  zyn::result_t Write(zyn::range_t<const uint8_t> data, uint32_t* done) noexcept override;
  zyn::result_t SetSize(uint64_t size) noexcept override;
  // Slot 5 (calling thread): the read position becomes `offset` from the
  // start (origin 0), from the position (1) or from the end (2); another
  // origin, or a position before the start, gives eInvalidArgument and
  // leaves it where it was. Serialised with Read.
  zyn::result_t Seek(uint32_t origin, int64_t offset) noexcept override;
  // Slot 6 (dispatcher): the size of the compound file.
  zyn::result_t GetSize(uint64_t* out) noexcept override;
  // Slot 8: sOk; nothing is written.
  zyn::result_t Commit() noexcept override;

 protected:
  ~OleStorageAdapter() override = default;

 private:
  zyn::objptr_t<zyn::ITracer> m_tracer;
  std::shared_ptr<InvokeDispatcher> m_dispatcher;
  com::ComPtr<com::ILockBytes> m_lockBytes;
  com::ComPtr<com::IStorage> m_docfile;
  uint64_t m_size = 0;  // of the compound file, fixed once made

  std::mutex m_positionLock;
  uint64_t m_position = 0;  // guarded by m_positionLock
};

// plugins::mail_processing::MakeOleStorageAdapter()
//
// On the owning thread: a new OleStorageAdapter over a copy of `source` (see
// CopyStorage, whose exceptions it throws) as IMailStream (the caller's
// reference). The source is not kept: the adapter serves its copy.
zyn::objptr_t<mail::IMailStream> MakeOleStorageAdapter(com::IStorage* source, zyn::objptr_t<zyn::ITracer> tracer,
                                                       std::shared_ptr<InvokeDispatcher> dispatcher,
                                                       uint64_t maxBytes = OleStorageAdapter::kDefaultMaxBytes);

// plugins::mail_processing::OpenOleAttachmentStream()
//
// The data of an OLE attachment (its accessor) as a read-only stream, on the
// owning thread: write access is refused at once with eNotSupported ("Write
// request blocked, because it's an OLE attachment", level 500), before MAPI
// is asked. Otherwise PR_ATTACH_DATA_OBJ opened as IID_IStreamDocfile, else
// PR_ATTACH_DATA_BIN the same way (each failure traced at level 300), each in
// a read-only stream adapter; else PR_ATTACH_DATA_OBJ as IID_IStorage in an
// OleStorageAdapter (its failure thrown).
zyn::objptr_t<mail::IMailStream> OpenOleAttachmentStream(const std::shared_ptr<MapiPropertiesAccessor>& accessor,
                                                         uint32_t accessBits, uint32_t openBits,
                                                         zyn::objptr_t<zyn::ITracer> tracer,
                                                         std::shared_ptr<InvokeDispatcher> dispatcher);

}  // namespace plugins::mail_processing
