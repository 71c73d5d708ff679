// platform/com/storage.h
//
// Structured storage in memory: streams on a growable memory block
// (CreateStreamOnHGlobal), lock bytes on memory (CreateILockBytesOnHGlobal),
// and storages: trees of named streams and sub-storages. A docfile created
// on lock bytes writes a real compound file (the OLE2 structured storage
// format, through libgsf) into them when it is committed, and a storage
// opened on lock bytes reads one, so a storage's bytes can travel as a
// stream and be read back.
//
//   com::ComPtr<com::ILockBytes> bytes;  com::CreateILockBytesOnHGlobal(nullptr, TRUE, bytes.Ref());
//   com::ComPtr<com::IStorage> doc;      com::StgCreateDocfileOnILockBytes(bytes.Get(), 0x1012, 0, doc.Ref());
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/com/com.h"

namespace com {

// Access and sharing bits of storage modes (STGM_*).
inline constexpr DWORD STGM_READ = 0x0;
inline constexpr DWORD STGM_WRITE = 0x1;
inline constexpr DWORD STGM_READWRITE = 0x2;
inline constexpr DWORD STGM_SHARE_DENY_NONE = 0x40;
inline constexpr DWORD STGM_SHARE_DENY_READ = 0x30;
inline constexpr DWORD STGM_SHARE_DENY_WRITE = 0x20;
inline constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x10;
inline constexpr DWORD STGM_CREATE = 0x1000;
inline constexpr DWORD STGM_TRANSACTED = 0x10000;
inline constexpr DWORD STGM_DIRECT = 0x0;
inline constexpr DWORD STGM_FAILIFTHERE = 0x0;

// Seek origins.
inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;

// Stat flags and element types.
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;
inline constexpr DWORD STGTY_STORAGE = 1;
inline constexpr DWORD STGTY_STREAM = 2;
inline constexpr DWORD STGTY_LOCKBYTES = 3;

// Element names hold at most 31 UTF-16 units and none of '/', '\', ':', '!'.
inline constexpr size_t kMaxElementName = 31;

struct STATSTG {
  char16_t* pwcsName;  // CoTaskMemAlloc'd (null with STATFLAG_NONAME); the caller frees it
  DWORD type;
  uint64_t cbSize;
  uint64_t mtime, ctime, atime;  // FILETIMEs (0: not kept)
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

// com::ISequentialStream
struct ISequentialStream : IUnknown {
  static constexpr const IID& kIid = IID_ISequentialStream;
  // Slot 3: up to `size` bytes from the position; *read (may be null) gets
  // the count, 0 at the end (still S_OK).
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) noexcept = 0;
  // Slot 4: writes at the position, growing the stream; STG_E_ACCESSDENIED
  // on a stream opened for reading.
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) noexcept = 0;
};

// com::IStream
struct IStream : ISequentialStream {
  static constexpr const IID& kIid = IID_IStream;
  // Slot 5: STG_E_INVALIDFUNCTION for a position before 0 or a bad origin.
  virtual HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) noexcept = 0;
  virtual HRESULT SetSize(uint64_t size) noexcept = 0;
  virtual HRESULT CopyTo(IStream* dest, uint64_t size, uint64_t* read, uint64_t* written) noexcept = 0;
  // Slot 8: makes the written data part of the parent (a property, a storage).
  virtual HRESULT Commit(DWORD flags) noexcept = 0;
  virtual HRESULT Revert() noexcept = 0;
  virtual HRESULT LockRegion(uint64_t offset, uint64_t size, DWORD type) noexcept = 0;
  virtual HRESULT UnlockRegion(uint64_t offset, uint64_t size, DWORD type) noexcept = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) noexcept = 0;
  // Slot 13: a second stream over the same bytes with its own position.
  virtual HRESULT Clone(IStream** out) noexcept = 0;
};

// com::ILockBytes
struct ILockBytes : IUnknown {
  static constexpr const IID& kIid = IID_ILockBytes;
  virtual HRESULT ReadAt(uint64_t offset, void* buffer, ULONG size, ULONG* read) noexcept = 0;
  virtual HRESULT WriteAt(uint64_t offset, const void* buffer, ULONG size, ULONG* written) noexcept = 0;
  virtual HRESULT Flush() noexcept = 0;
  virtual HRESULT SetSize(uint64_t size) noexcept = 0;
  virtual HRESULT LockRegion(uint64_t offset, uint64_t size, DWORD type) noexcept = 0;
  virtual HRESULT UnlockRegion(uint64_t offset, uint64_t size, DWORD type) noexcept = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) noexcept = 0;
};

using SNB = char16_t**;  // null-terminated list of element names

// com::IStorage
//
// Names are compared exactly. Creating an element that exists fails with
// STG_E_FILEALREADYEXISTS unless the mode has STGM_CREATE (which replaces
// it); opening a missing one gives STG_E_FILENOTFOUND; a bad name
// STG_E_INVALIDNAME; writing through a storage opened for reading
// STG_E_ACCESSDENIED. Changes are visible at once (direct mode); Commit of a
// docfile on lock bytes writes the compound file into them.
struct IStorage : IUnknown {
  static constexpr const IID& kIid = IID_IStorage;
  virtual HRESULT CreateStream(const char16_t* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                               IStream** out) noexcept = 0;
  virtual HRESULT OpenStream(const char16_t* name, void* reserved1, DWORD mode, DWORD reserved2,
                             IStream** out) noexcept = 0;
  virtual HRESULT CreateStorage(const char16_t* name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                IStorage** out) noexcept = 0;
  virtual HRESULT OpenStorage(const char16_t* name, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved,
                              IStorage** out) noexcept = 0;
  // Slot 7: copies every element (except the excluded names) and the class
  // id into `dest`, merging with what it holds. Interface exclusion is not
  // modelled (must be 0 ids).
  virtual HRESULT CopyTo(DWORD excludeCount, const IID* excludeIids, SNB exclude, IStorage* dest) noexcept = 0;
  virtual HRESULT MoveElementTo(const char16_t* name, IStorage* dest, const char16_t* newName,
                                DWORD flags) noexcept = 0;
  virtual HRESULT Commit(DWORD flags) noexcept = 0;
  virtual HRESULT Revert() noexcept = 0;
  // Slot 11: not modelled (E_NOTIMPL); use ElementNames().
  virtual HRESULT EnumElements(DWORD reserved1, void* reserved2, DWORD reserved3, void** out) noexcept = 0;
  virtual HRESULT DestroyElement(const char16_t* name) noexcept = 0;
  virtual HRESULT RenameElement(const char16_t* oldName, const char16_t* newName) noexcept = 0;
  virtual HRESULT SetElementTimes(const char16_t* name, const uint64_t* ctime, const uint64_t* atime,
                                  const uint64_t* mtime) noexcept = 0;
  virtual HRESULT SetClass(const CLSID& clsid) noexcept = 0;
  virtual HRESULT SetStateBits(DWORD bits, DWORD mask) noexcept = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) noexcept = 0;
};

// com::CreateStreamOnHGlobal()
//
// A read-write stream over a new, empty memory block. (Handles to global
// memory are not modelled: `memory` must be null, else E_INVALIDARG.)
HRESULT CreateStreamOnHGlobal(void* memory, BOOL deleteOnRelease, IStream** out) noexcept;
// com::CreateStreamOnBytes()
//
// A stream holding a copy of `bytes`, read-only or read-write.
HRESULT CreateStreamOnBytes(const std::vector<uint8_t>& bytes, bool readOnly, IStream** out) noexcept;
// com::CreateCommitStream()
//
// A stream over a copy of `bytes` whose Commit hands the stream's whole
// content to `onCommit` (and returns its result): how a property or an
// attachment opened as a stream writes back. Read-only streams refuse
// Write and SetSize with STG_E_ACCESSDENIED and commit nothing.
HRESULT CreateCommitStream(const std::vector<uint8_t>& bytes, bool readOnly,
                           std::function<HRESULT(const std::vector<uint8_t>&)> onCommit, IStream** out) noexcept;
// com::CreateILockBytesOnHGlobal()
//
// Lock bytes over a new, empty memory block (`memory` must be null).
HRESULT CreateILockBytesOnHGlobal(void* memory, BOOL deleteOnRelease, ILockBytes** out) noexcept;
// com::StgCreateDocfileOnILockBytes()
//
// A new, empty root storage that writes itself into `bytes` as a compound
// file on Commit (and when its last reference goes). `mode` must ask for
// write access and STGM_SHARE_EXCLUSIVE (STG_E_INVALIDFLAG otherwise); the
// lock bytes must be empty unless STGM_CREATE is given
// (STG_E_FILEALREADYEXISTS).
HRESULT StgCreateDocfileOnILockBytes(ILockBytes* bytes, DWORD mode, DWORD reserved, IStorage** out) noexcept;
// com::StgOpenStorageOnILockBytes()
//
// The root storage of the compound file in `bytes`; STG_E_INVALIDHEADER when
// they hold no compound file, STG_E_DOCFILECORRUPT when it cannot be read.
HRESULT StgOpenStorageOnILockBytes(ILockBytes* bytes, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved,
                                   IStorage** out) noexcept;
// com::CreateMemoryStorage()
//
// A root storage that lives only in memory (no lock bytes behind it).
HRESULT CreateMemoryStorage(IStorage** out) noexcept;

// com::ReadAllBytes() / ElementNames()
//
// Test and adapter helpers: every byte of a stream from its start (the
// position is left at the end); the element names of a storage, sorted.
HRESULT ReadAllBytes(IStream* stream, std::vector<uint8_t>* out) noexcept;
HRESULT ReadAllBytes(ILockBytes* bytes, std::vector<uint8_t>* out) noexcept;
std::vector<std::u16string> ElementNames(IStorage* storage);

}  // namespace com
