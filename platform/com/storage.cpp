// platform/com/storage.cpp
//
// Memory streams, lock bytes, storage trees, and the compound-file form of
// a tree (written and read with libgsf's OLE2 support).
#include "platform/com/storage.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com/object.h"
#include "platform/win/core/utf8.h"

namespace com {

namespace {

// Bytes shared by every stream opened on them; guarded by their mutex.
struct Bytes {
  std::mutex mutex;
  std::vector<uint8_t> data;
};

struct Node;
// The shared pointers let an element outlive its place in the tree: after it is destroyed or
// replaced, streams and storages already open on it keep working on the detached data.
struct Element {
  std::shared_ptr<Bytes> stream;  // exactly one of the two is set
  std::shared_ptr<Node> storage;
};
struct Node {
  CLSID clsid{};
  // Held in memory only: WriteNode and ReadNode carry the class id of a node but not these bits.
  DWORD stateBits = 0;
  std::map<std::u16string, Element> children;
};

// One storage tree shares one lock for its structure.
struct Tree {
  // Guards the children, class id and state bits of the nodes in the tree, while stream contents
  // have their own lock in Bytes. Where both are held, as when WriteOut serialises the tree, this
  // one is taken first; taking them in the opposite order elsewhere could deadlock.
  std::mutex mutex;
};

// The length is counted in UTF-16 units, so a surrogate pair counts as two. Null and empty names
// are refused here, which lets callers build a string from the name without a further check.
bool ValidName(const char16_t* name) {
  if (name == nullptr || *name == 0) return false;
  size_t n = 0;
  for (const char16_t* p = name; *p; ++p, ++n)
    if (*p == u'/' || *p == u'\\' || *p == u':' || *p == u'!') return false;
  return n <= kMaxElementName;
}

// The low two bits of the mode are one access value, not separate flags: read is 0, write is 1 and
// read-write is 2. Comparing the masked value keeps sharing and creation bits out of the test.
bool CanWrite(DWORD mode) { return (mode & 3) == STGM_WRITE || (mode & 3) == STGM_READWRITE; }

// Allocates with the COM task allocator because the receiver of a STATSTG frees the name with
// CoTaskMemFree. The terminator is copied too, so a 3-unit name takes (3 + 1) * 2 = 8 bytes.
// Returns null when the allocation fails.
char16_t* TaskCopy(const std::u16string& name) {
  auto* out = static_cast<char16_t*>(CoTaskMemAlloc((name.size() + 1) * 2));
  if (out == nullptr) return nullptr;
  std::memcpy(out, name.c_str(), (name.size() + 1) * 2);
  return out;
}

// ---------------------------------------------------------------------------
// Streams.

class MemStream final : public ComObject<MemStream, IStream> {
 public:
  // Constant after creation.
  std::shared_ptr<Bytes> bytes;
  bool readOnly = false;
  std::u16string name;
  // Receives a snapshot of the whole contents on Commit. Clones carry the same callback, so
  // committing any one of them reports the shared bytes.
  std::function<HRESULT(const std::vector<uint8_t>&)> onCommit;

  HRESULT Read(void* buffer, ULONG size, ULONG* read) noexcept override {
    if (buffer == nullptr && size != 0) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(bytes->mutex);
    const uint64_t have = bytes->data.size();
    // A position beyond the end counts as the end. With 10 bytes, position 8 and size 5, n is 2
    // and the new position is 10. The short read still returns S_OK, so callers must look at the
    // count; at the end it is 0, which ReadAllBytes uses as its stop signal.
    const uint64_t from = std::min<uint64_t>(m_position, have);
    const ULONG n = static_cast<ULONG>(std::min<uint64_t>(size, have - from));
    if (n != 0) std::memcpy(buffer, bytes->data.data() + from, n);
    m_position = from + n;
    if (read) *read = n;
    return S_OK;
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) noexcept override {
    if (written) *written = 0;
    if (readOnly) return STG_E_ACCESSDENIED;
    if (buffer == nullptr && size != 0) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(bytes->mutex);
    try {
      // Growing the vector fills any gap left by an earlier Seek with zeros: with 4 bytes and
      // position 6, writing 2 bytes gives 8, of which bytes 4 and 5 are zero. The allocation may
      // throw, and an exception leaving a noexcept method would end the process, so it becomes an
      // error code with data and position unchanged.
      if (m_position + size > bytes->data.size()) bytes->data.resize(m_position + size);
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    if (size != 0) std::memcpy(bytes->data.data() + m_position, buffer, size);
    m_position += size;
    if (written) *written = size;
    return S_OK;
  }
  HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) noexcept override {
    std::lock_guard<std::mutex> lock(bytes->mutex);
    int64_t base;
    switch (origin) {
      case STREAM_SEEK_SET:
        base = 0;
        break;
      case STREAM_SEEK_CUR:
        base = static_cast<int64_t>(m_position);
        break;
      case STREAM_SEEK_END:
        base = static_cast<int64_t>(bytes->data.size());
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    // Positions before the start are refused and the old position stays. Positions past the end
    // are accepted without growing the data; that happens at the next Write.
    if ((move < 0 && base + move < 0)) return STG_E_INVALIDFUNCTION;
    m_position = static_cast<uint64_t>(base + move);
    if (newPosition) *newPosition = m_position;
    return S_OK;
  }
  // Changes the length for each stream open on the same bytes and leaves their positions alone.
  // New bytes are zero.
  HRESULT SetSize(uint64_t size) noexcept override {
    if (readOnly) return STG_E_ACCESSDENIED;
    std::lock_guard<std::mutex> lock(bytes->mutex);
    try {
      bytes->data.resize(size);
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }
  HRESULT CopyTo(IStream* dest, uint64_t size, uint64_t* read, uint64_t* written) noexcept override {
    if (dest == nullptr) return STG_E_INVALIDPOINTER;
    // The data goes through a private buffer so that `dest` is called with no lock held. If `dest`
    // is a clone of this stream, its Write takes the same mutex, which is not recursive and would
    // deadlock.
    std::vector<uint8_t> chunk;
    {
      std::lock_guard<std::mutex> lock(bytes->mutex);
      const uint64_t have = bytes->data.size();
      const uint64_t from = std::min<uint64_t>(m_position, have);
      const uint64_t n = std::min<uint64_t>(size, have - from);
      try {
        chunk.assign(bytes->data.begin() + static_cast<ptrdiff_t>(from),
                     bytes->data.begin() + static_cast<ptrdiff_t>(from + n));
      } catch (...) {
        return STG_E_INSUFFICIENTMEMORY;
      }
      // The source position moves before the destination is written, so it stays advanced even
      // when that write fails. Callers compare the read and written counts to see how much
      // arrived.
      m_position = from + n;
    }
    if (read) *read = chunk.size();
    ULONG done = 0;
    HRESULT hr = chunk.empty() ? S_OK : dest->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &done);
    if (written) *written = done;
    return hr;
  }
  HRESULT Commit(DWORD) noexcept override {
    // Writes land directly in the shared bytes, so without a callback there is nothing left to
    // commit.
    if (readOnly || !onCommit) return S_OK;
    std::vector<uint8_t> copy;
    {
      std::lock_guard<std::mutex> lock(bytes->mutex);
      try {
        copy = bytes->data;
      } catch (...) {
        return STG_E_INSUFFICIENTMEMORY;
      }
    }
    return onCommit(copy);  // outside the lock: the owner may read the stream again
  }
  // Writes take effect at once and no earlier state is kept, so there is nothing to roll back to.
  HRESULT Revert() noexcept override { return S_OK; }
  HRESULT LockRegion(uint64_t, uint64_t, DWORD) noexcept override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(uint64_t, uint64_t, DWORD) noexcept override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* stat, DWORD flags) noexcept override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_STREAM;
    {
      std::lock_guard<std::mutex> lock(bytes->mutex);
      stat->cbSize = bytes->data.size();
    }
    stat->grfMode = readOnly ? STGM_READ : STGM_READWRITE;
    // The memset above leaves pwcsName null, which is what callers get for an unnamed stream or
    // with STATFLAG_NONAME. Otherwise the caller owns the copied name.
    if ((flags & STATFLAG_NONAME) == 0 && !name.empty()) {
      stat->pwcsName = TaskCopy(name);
      if (stat->pwcsName == nullptr) return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }
  HRESULT Clone(IStream** out) noexcept override {
    if (out == nullptr) return STG_E_INVALIDPOINTER;
    MemStream* copy = nullptr;
    HRESULT hr = CreateComObject(&copy);
    if (FAILED(hr)) return hr;
    // The clone shares the bytes, so writes through either stream are seen by both, but each has
    // its own position from here on.
    copy->bytes = bytes;
    copy->readOnly = readOnly;
    copy->name = name;
    copy->onCommit = onCommit;
    {
      // The position of this stream may be moving in another thread, so it is read under the lock
      // that guards it.
      std::lock_guard<std::mutex> lock(bytes->mutex);
      copy->m_position = m_position;
    }
    *out = copy;
    return S_OK;
  }

 protected:
  void* FindExtraInterface(const IID& iid) noexcept override {
    return iid == IID_ISequentialStream ? static_cast<ISequentialStream*>(this) : nullptr;
  }

 private:
  uint64_t m_position = 0;  // guarded by bytes->mutex
};

// Sets the fields before the stream is handed out, so no other thread can see it half filled. The
// position starts at 0 and the caller receives the reference in `out`.
HRESULT NewStream(std::shared_ptr<Bytes> bytes, bool readOnly, std::u16string name, IStream** out) {
  MemStream* s = nullptr;
  HRESULT hr = CreateComObject(&s);
  if (FAILED(hr)) return hr;
  s->bytes = std::move(bytes);
  s->readOnly = readOnly;
  s->name = std::move(name);
  *out = s;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Lock bytes.

class MemLockBytes final : public ComObject<MemLockBytes, ILockBytes> {
 public:
  HRESULT ReadAt(uint64_t offset, void* buffer, ULONG size, ULONG* read) noexcept override {
    if (buffer == nullptr && size != 0) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    // An offset past the end is clamped to it, which makes the subtraction below unable to wrap
    // and yields a successful read of 0 bytes.
    const uint64_t from = std::min<uint64_t>(offset, m_data.size());
    const ULONG n = static_cast<ULONG>(std::min<uint64_t>(size, m_data.size() - from));
    if (n != 0) std::memcpy(buffer, m_data.data() + from, n);
    if (read) *read = n;
    return S_OK;
  }
  HRESULT WriteAt(uint64_t offset, const void* buffer, ULONG size, ULONG* written) noexcept override {
    if (written) *written = 0;
    if (buffer == nullptr && size != 0) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
      // A write past the end extends the data and zero-fills the gap: 4 bytes at offset 10 of an
      // empty object give 14 bytes, the first ten zero. On allocation failure nothing changes and
      // `written` stays 0.
      if (offset + size > m_data.size()) m_data.resize(offset + size);
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    if (size != 0) std::memcpy(m_data.data() + offset, buffer, size);
    if (written) *written = size;
    return S_OK;
  }
  HRESULT Flush() noexcept override { return S_OK; }
  HRESULT SetSize(uint64_t size) noexcept override {
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
      m_data.resize(size);
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }
  HRESULT LockRegion(uint64_t, uint64_t, DWORD) noexcept override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(uint64_t, uint64_t, DWORD) noexcept override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* stat, DWORD) noexcept override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_LOCKBYTES;
    std::lock_guard<std::mutex> lock(m_mutex);
    stat->cbSize = m_data.size();
    return S_OK;
  }

 private:
  std::mutex m_mutex;
  std::vector<uint8_t> m_data;  // guarded by m_mutex
};

// ---------------------------------------------------------------------------
// The compound file form.

void InitGsf() {
  // libgsf must be initialised before its first use. Threads that arrive together wait here until
  // the one running the call has finished.
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}

// Writes `node`'s children into `dir`. False when libgsf refuses.
bool WriteNode(GsfOutfile* dir, const Node& node) {
  uint8_t clsid[16];
  std::memcpy(clsid, &node.clsid, 16);
  gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(dir), clsid);
  for (const auto& [name, element] : node.children) {
    const std::string utf8 = win::Utf16ToUtf8Lossy(name);
    // The last argument tells libgsf whether the child is a directory, which has to match the
    // branch below: a directory is filled by recursion, a stream by writing bytes.
    GsfOutput* child = gsf_outfile_new_child(dir, utf8.c_str(), element.storage != nullptr);
    if (child == nullptr) return false;
    bool ok = true;
    if (element.storage) {
      ok = WriteNode(GSF_OUTFILE(child), *element.storage);
    } else {
      // Keeps the size and pointer passed to libgsf valid, since a concurrent Write could
      // reallocate the vector.
      std::lock_guard<std::mutex> lock(element.stream->mutex);
      const auto& data = element.stream->data;
      ok = data.empty() || gsf_output_write(child, data.size(), data.data());
    }
    // The close comes first in the expression so that it runs even after a failed write. The child
    // is then released before any return.
    ok = gsf_output_close(child) && ok;
    g_object_unref(child);
    if (!ok) return false;
  }
  return true;
}

HRESULT ToCompoundFile(const Node& root, std::vector<uint8_t>* image) {
  InitGsf();
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(memory);
  bool ok = ole != nullptr && WriteNode(ole, root);
  if (ole != nullptr) {
    // Closing the outfile is what writes the directory and allocation tables to the sink, so the
    // memory image is complete only after this. It is closed on failure too, before the reference
    // is dropped.
    ok = gsf_output_close(GSF_OUTPUT(ole)) && ok;
    g_object_unref(ole);
  }
  if (ok) {
    // The pointer belongs to `memory`, so the bytes are copied out before it is released. `image`
    // is left untouched when any step failed.
    const guint8* data = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
    image->assign(data, data + gsf_output_size(memory));
  }
  if (!gsf_output_is_closed(memory)) gsf_output_close(memory);  // closing the outfile closes its sink
  g_object_unref(memory);
  return ok ? S_OK : STG_E_INSUFFICIENTMEMORY;
}

bool ReadNode(GsfInfile* dir, Node& node) {
  guint8 clsid[16];
  // A directory without a class id keeps the zero one its Node was created with.
  if (gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(dir), clsid)) std::memcpy(&node.clsid, clsid, 16);
  const int n = gsf_infile_num_children(dir);
  for (int i = 0; i < n; ++i) {
    GsfInput* child = gsf_infile_child_by_index(dir, i);
    const char* name = gsf_infile_name_by_index(dir, i);
    if (child == nullptr || name == nullptr) {
      // The child may have been opened even though its name is missing, and its reference must
      // still be dropped. On failure `node` can be partly filled, so the caller has to discard it.
      if (child) g_object_unref(child);
      return false;
    }
    Element element;
    bool ok = true;
    // Being a GsfInfile is not enough to make a child a directory: libgsf reports a negative child
    // count for a plain stream. An empty storage reports 0 and so is still read as a storage.
    if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
      element.storage = std::make_shared<Node>();
      ok = ReadNode(GSF_INFILE(child), *element.storage);
    } else {
      element.stream = std::make_shared<Bytes>();
      const gsf_off_t size = gsf_input_size(child);
      if (size > 0) {
        element.stream->data.resize(static_cast<size_t>(size));
        ok = gsf_input_read(child, static_cast<size_t>(size), element.stream->data.data()) != nullptr;
      }
    }
    g_object_unref(child);
    if (!ok) return false;
    // Added only once its contents were read in full. Should two names convert to the same UTF-16
    // text, the later child replaces the earlier one.
    node.children[win::Utf8ToUtf16Lossy(name)] = std::move(element);
  }
  return true;
}

// Whether every sector a reader of the compound file `image` visits lies
// inside it: the allocation-table sectors the header and its extension
// chain list, and the chains of the directory, the small-block table, the
// small-block container and each big stream. libgsf asserts (a CRITICAL
// log line) instead of failing when a chain runs past the end, as it does
// in a truncated file, so such a file is refused before it gets there.
bool SectorsInside(const std::vector<uint8_t>& image) {
  // Reads past the end yield 0 instead of touching memory outside the image, so the checks below
  // can look up offsets taken from the file itself.
  auto u32 = [&](size_t at) -> uint32_t {
    uint32_t v = 0;
    if (at + 4 <= image.size()) std::memcpy(&v, image.data() + at, 4);  // the format is little-endian, as this host
    return v;
  };
  // The caller has checked that the image holds at least 512 bytes, on which this read and the
  // subtraction below depend. Only shifts 9 and 12 are accepted, meaning sectors of 512 or 4096
  // bytes.
  const uint16_t shift = static_cast<uint16_t>(image[0x1E] | image[0x1F] << 8);
  if (shift != 9 && shift != 12) return false;
  const size_t sectorSize = size_t{1} << shift;
  // Sector n lies at (n + 1) << shift; those past the end do not exist.
  const uint64_t sectors = (image.size() - 512) >> shift;
  // For 512-byte sectors, an image of 2048 bytes has (2048 - 512) >> 9 = 3 sectors, 0 to 2, and
  // sector 2 covers bytes 1536 to 2047.
  auto inside = [&](uint32_t sector) { return sector < sectors; };
  constexpr uint32_t kLastRegular = 0xFFFFFFF9u;  // above: chain ends and markers

  // The allocation table: its sectors from the header's list, then from the
  // chain of extension sectors.
  const uint32_t tableSectors = u32(0x2C);
  // Bounds the count by the file size before anything is collected, so a huge number in the header
  // cannot make the lists below grow without limit.
  if (tableSectors > sectors) return false;
  std::vector<uint32_t> table;
  std::vector<uint32_t> list;
  // The header has room for 109 entries: 0x4C + 4 * 109 is exactly 512, its end. Further table
  // sectors are named in the extension sectors.
  for (uint32_t i = 0; i < 109 && list.size() < tableSectors; ++i) list.push_back(u32(0x4C + 4 * i));
  uint32_t extension = u32(0x44);
  for (uint32_t k = 0; k < u32(0x48) && list.size() < tableSectors; ++k) {
    if (!inside(extension)) return false;
    const size_t base = (size_t{extension} + 1) << shift;
    // The last 4 bytes of an extension sector link to the next one and are not an entry. A
    // 512-byte sector therefore holds 127 entries, not 128.
    for (size_t i = 0; i + 1 < sectorSize / 4 && list.size() < tableSectors; ++i) list.push_back(u32(base + 4 * i));
    extension = u32(base + sectorSize - 4);
  }
  // The header promised more table sectors than its own list and the extensions supply.
  if (list.size() < tableSectors) return false;
  for (uint32_t sector : list) {
    if (!inside(sector)) return false;
    const size_t base = (size_t{sector} + 1) << shift;
    // Once filled, table[n] is the sector that follows sector n. Each 512-byte table sector
    // describes 128 sectors, so the order of `list` must be kept or the indexes would shift.
    for (size_t i = 0; i < sectorSize / 4; ++i) table.push_back(u32(base + 4 * i));
  }
  // A chain from `start`: every link inside the file, no loop.
  auto chain = [&](uint32_t start, std::vector<uint32_t>* visited) {
    // A chain without a repeat cannot be longer than the number of sectors, so a higher count
    // proves a loop. With 3 sectors and links 0 to 1 and 1 to 0, the fourth step fails. The
    // table-size test comes before the loop's own lookup of table[sector]. A start that is already
    // an end marker counts as a valid empty chain.
    uint64_t steps = 0;
    for (uint32_t sector = start; sector <= kLastRegular; sector = table[sector]) {
      if (!inside(sector) || sector >= table.size() || ++steps > sectors) return false;
      if (visited) visited->push_back(sector);
    }
    return true;
  };
  std::vector<uint32_t> directory;
  if (!chain(u32(0x30), &directory)) return false;
  // When the header counts no small-block table sectors, its start field is not followed.
  if (u32(0x40) != 0 && !chain(u32(0x3C), nullptr)) return false;
  const uint32_t cutoff = u32(0x38);
  for (uint32_t sector : directory) {
    const size_t base = (size_t{sector} + 1) << shift;
    // Directory entries are 128 bytes each, so a sector holds 4 or 32 of them.
    for (size_t entry = base; entry + 128 <= base + sectorSize; entry += 128) {
      const uint8_t type = image[entry + 0x42];
      const uint32_t start = u32(entry + 0x74), size = u32(entry + 0x78);
      // A stream below the cutoff starts at a small-block number, not a sector number, so
      // following it through this table would be meaningless. With a cutoff of 4096, a stream of
      // 4095 bytes is skipped and one of 4096 is followed.
      const bool bigBlocks = type == 5 || (type == 2 && size >= cutoff);  // the root holds the small-block container
      if (bigBlocks && size > 0 && !chain(start, nullptr)) return false;
    }
  }
  return true;
}

HRESULT FromCompoundFile(const std::vector<uint8_t>& image, Node* root) {
  static const uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  // The size test must come first: both the comparison and the fixed header offsets in
  // SectorsInside rely on it. A wrong signature means another format, while later failures are
  // reported as a corrupt file.
  if (image.size() < 512 || std::memcmp(image.data(), kSignature, 8) != 0) return STG_E_INVALIDHEADER;
  if (!SectorsInside(image)) return STG_E_DOCFILECORRUPT;
  InitGsf();
  // FALSE leaves the buffer with the caller. libgsf reads straight from `image`, which therefore
  // has to outlive `ole`; it does, as `ole` is released before the return.
  GsfInput* input = gsf_input_memory_new(image.data(), static_cast<gsf_off_t>(image.size()), FALSE);
  GError* error = nullptr;
  GsfInfile* ole = gsf_infile_msole_new(input, &error);
  // The infile holds its own reference to the input, so this one is dropped whether or not opening
  // succeeded.
  g_object_unref(input);
  if (error) g_error_free(error);
  if (ole == nullptr) return STG_E_DOCFILECORRUPT;
  const bool ok = ReadNode(ole, *root);
  g_object_unref(ole);
  return ok ? S_OK : STG_E_DOCFILECORRUPT;
}

// ---------------------------------------------------------------------------
// Storages.

class MemStorage final : public ComObject<MemStorage, IStorage> {
 public:
  // Constant after creation.
  std::shared_ptr<Tree> tree;
  // The place of this storage in the tree. Storages opened from one another share `tree`, and with
  // it the lock, but each has its own node; two storages opened on the same element share the node
  // as well.
  std::shared_ptr<Node> node;
  bool readOnly = false;
  std::u16string name;
  ComPtr<ILockBytes> lockBytes;  // the root of a docfile on lock bytes only

  ~MemStorage() override {
    // The last release saves the tree, but a destructor cannot report failure. Callers that need
    // to know the result must Commit first. Substorages have no lock bytes and write nothing here.
    if (lockBytes && !readOnly) (void)WriteOut();
  }

  HRESULT CreateStream(const char16_t* n, DWORD mode, DWORD, DWORD, IStream** out) noexcept override {
    if (out == nullptr) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (!ValidName(n)) return STG_E_INVALIDNAME;
    if (readOnly) return STG_E_ACCESSDENIED;
    std::shared_ptr<Bytes> bytes;
    {
      std::lock_guard<std::mutex> lock(tree->mutex);
      auto it = node->children.find(n);
      // With STGM_CREATE an existing element of that name is replaced, whether it was a stream or
      // a storage. Streams already open on the old bytes keep them and no longer affect the tree.
      if (it != node->children.end() && (mode & STGM_CREATE) == 0) return STG_E_FILEALREADYEXISTS;
      try {
        bytes = std::make_shared<Bytes>();
        node->children[n] = Element{bytes, nullptr};
      } catch (...) {
        return STG_E_INSUFFICIENTMEMORY;
      }
    }
    return NewStream(bytes, !CanWrite(mode), n, out);
  }
  HRESULT OpenStream(const char16_t* n, void*, DWORD mode, DWORD, IStream** out) noexcept override {
    if (out == nullptr) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (!ValidName(n)) return STG_E_INVALIDNAME;
    if (readOnly && CanWrite(mode)) return STG_E_ACCESSDENIED;
    std::shared_ptr<Bytes> bytes;
    {
      std::lock_guard<std::mutex> lock(tree->mutex);
      auto it = node->children.find(n);
      // A storage of that name is reported as not found, since it cannot be opened as a stream.
      if (it == node->children.end() || !it->second.stream) return STG_E_FILENOTFOUND;
      bytes = it->second.stream;
    }
    // Each open gets a stream with its own position at 0 over the same bytes, so writes through
    // one are visible to the others at once. The sharing bits of the mode are not consulted.
    return NewStream(bytes, !CanWrite(mode), n, out);
  }
  HRESULT CreateStorage(const char16_t* n, DWORD mode, DWORD, DWORD, IStorage** out) noexcept override {
    if (out == nullptr) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (!ValidName(n)) return STG_E_INVALIDNAME;
    if (readOnly) return STG_E_ACCESSDENIED;
    std::shared_ptr<Node> child;
    {
      std::lock_guard<std::mutex> lock(tree->mutex);
      auto it = node->children.find(n);
      if (it != node->children.end() && (mode & STGM_CREATE) == 0) return STG_E_FILEALREADYEXISTS;
      try {
        child = std::make_shared<Node>();
        node->children[n] = Element{nullptr, child};
      } catch (...) {
        return STG_E_INSUFFICIENTMEMORY;
      }
    }
    // The child gets no lock bytes, so its Commit writes nothing out. Its changes are in the
    // shared tree and reach the lock bytes when the root commits or is released.
    return Make(tree, child, !CanWrite(mode), n, nullptr, out);
  }
  HRESULT OpenStorage(const char16_t* n, IStorage*, DWORD mode, SNB, DWORD, IStorage** out) noexcept override {
    if (out == nullptr) return STG_E_INVALIDPOINTER;
    *out = nullptr;
    if (!ValidName(n)) return STG_E_INVALIDNAME;
    // A read-only storage hands out read-only children, so the restriction holds for the whole
    // subtree reached through it.
    if (readOnly && CanWrite(mode)) return STG_E_ACCESSDENIED;
    std::shared_ptr<Node> child;
    {
      std::lock_guard<std::mutex> lock(tree->mutex);
      auto it = node->children.find(n);
      if (it == node->children.end() || !it->second.storage) return STG_E_FILENOTFOUND;
      child = it->second.storage;
    }
    return Make(tree, child, !CanWrite(mode), n, nullptr, out);
  }
  HRESULT CopyTo(DWORD excludeCount, const IID*, SNB exclude, IStorage* dest) noexcept override {
    if (dest == nullptr) return STG_E_INVALIDPOINTER;
    if (excludeCount != 0) return STG_E_INVALIDPARAMETER;
    try {
      return CopyNode(*node, exclude, dest);
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
  }
  HRESULT MoveElementTo(const char16_t*, IStorage*, const char16_t*, DWORD) noexcept override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) noexcept override {
    if (readOnly) return S_OK;
    // Without lock bytes the tree in memory is the final form and each change is already in it.
    return lockBytes ? WriteOut() : S_OK;
  }
  HRESULT Revert() noexcept override { return S_OK; }
  HRESULT EnumElements(DWORD, void*, DWORD, void** out) noexcept override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT DestroyElement(const char16_t* n) noexcept override {
    if (!ValidName(n)) return STG_E_INVALIDNAME;
    if (readOnly) return STG_E_ACCESSDENIED;
    std::lock_guard<std::mutex> lock(tree->mutex);
    // Only the tree's reference goes away; objects already open on the element keep its data
    // alive.
    return node->children.erase(n) == 1 ? S_OK : STG_E_FILENOTFOUND;
  }
  HRESULT RenameElement(const char16_t* from, const char16_t* to) noexcept override {
    if (!ValidName(from) || !ValidName(to)) return STG_E_INVALIDNAME;
    if (readOnly) return STG_E_ACCESSDENIED;
    std::lock_guard<std::mutex> lock(tree->mutex);
    auto it = node->children.find(from);
    if (it == node->children.end()) return STG_E_FILENOTFOUND;
    // Also catches renaming an element to its own name, which is reported as already existing.
    if (node->children.count(to) != 0) return STG_E_FILEALREADYEXISTS;
    try {
      // A map key cannot be changed in place, so the element is moved out before erase destroys
      // its entry, then inserted under the new name. Objects already open on it go on reporting
      // the name they were opened with.
      Element e = std::move(it->second);
      node->children.erase(it);
      node->children.emplace(to, std::move(e));
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }
  HRESULT SetElementTimes(const char16_t*, const uint64_t*, const uint64_t*, const uint64_t*) noexcept override {
    return S_OK;  // times are not kept
  }
  HRESULT SetClass(const CLSID& clsid) noexcept override {
    if (readOnly) return STG_E_ACCESSDENIED;
    std::lock_guard<std::mutex> lock(tree->mutex);
    node->clsid = clsid;
    return S_OK;
  }
  HRESULT SetStateBits(DWORD bits, DWORD mask) noexcept override {
    if (readOnly) return STG_E_ACCESSDENIED;
    std::lock_guard<std::mutex> lock(tree->mutex);
    // Only bits set in `mask` change. With state 1100, bits 0011 and mask 0110 in binary, 1000 is
    // kept and 0010 is added, giving 1010.
    node->stateBits = (node->stateBits & ~mask) | (bits & mask);
    return S_OK;
  }
  HRESULT Stat(STATSTG* stat, DWORD flags) noexcept override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    std::memset(stat, 0, sizeof *stat);
    stat->type = STGTY_STORAGE;
    stat->grfMode = readOnly ? STGM_READ : STGM_READWRITE;
    {
      std::lock_guard<std::mutex> lock(tree->mutex);
      stat->clsid = node->clsid;
      stat->grfStateBits = node->stateBits;
    }
    if ((flags & STATFLAG_NONAME) == 0 && !name.empty()) {
      stat->pwcsName = TaskCopy(name);
      if (stat->pwcsName == nullptr) return STG_E_INSUFFICIENTMEMORY;
    }
    return S_OK;
  }

  std::vector<std::u16string> Names() {
    std::lock_guard<std::mutex> lock(tree->mutex);
    std::vector<std::u16string> names;
    for (const auto& [n, e] : node->children) names.push_back(n);
    return names;
  }

  // Common constructor for roots and substorages. A root passes a fresh Tree, a substorage passes
  // its parent's so that both use one lock. Non-null `bytes` turns on writing back in Commit and
  // the destructor, unless the storage is read-only.
  static HRESULT Make(std::shared_ptr<Tree> tree, std::shared_ptr<Node> node, bool readOnly, std::u16string name,
                      ILockBytes* bytes, IStorage** out) {
    MemStorage* s = nullptr;
    HRESULT hr = CreateComObject(&s);
    if (FAILED(hr)) return hr;
    s->tree = std::move(tree);
    s->node = std::move(node);
    s->readOnly = readOnly;
    s->name = std::move(name);
    s->lockBytes.Reset(bytes);
    *out = s;
    return S_OK;
  }

 private:
  HRESULT WriteOut() {
    std::vector<uint8_t> image;
    HRESULT hr;
    {
      std::lock_guard<std::mutex> lock(tree->mutex);
      // The image is finished before the lock bytes are touched, so a tree that cannot be
      // serialised leaves the previous contents intact. The tree lock is released before the calls
      // into the lock bytes.
      hr = ToCompoundFile(*node, &image);
    }
    if (FAILED(hr)) return hr;
    // Emptying first removes the old tail: a 2048-byte image written over a 3072-byte one would
    // otherwise leave 1024 stale bytes behind it.
    hr = lockBytes->SetSize(0);
    if (FAILED(hr)) return hr;
    ULONG written = 0;
    return lockBytes->WriteAt(0, image.data(), static_cast<ULONG>(image.size()), &written);
  }

  static bool Excluded(SNB exclude, const std::u16string& n) {
    // The list is an array of names ended by a null pointer, and a null list excludes nothing.
    // Names are compared exactly, including case.
    for (SNB p = exclude; p != nullptr && *p != nullptr; ++p)
      if (n == *p) return true;
    return false;
  }

  HRESULT CopyNode(const Node& from, SNB exclude, IStorage* dest) {
    std::vector<std::pair<std::u16string, Element>> children;
    CLSID clsid;
    {
      std::lock_guard<std::mutex> lock(tree->mutex);
      // Copies names and shared pointers, not contents. The lock can then be released before
      // calling `dest`, which may belong to this same tree and would take the same lock. The
      // pointers keep the elements alive if they are removed meanwhile.
      children.assign(from.children.begin(), from.children.end());
      clsid = from.clsid;
    }
    for (const auto& [n, e] : children) {
      if (Excluded(exclude, n)) continue;
      const DWORD mode = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
      if (e.stream) {
        ComPtr<IStream> s;
        HRESULT hr = dest->CreateStream(n.c_str(), mode, 0, 0, s.Ref());
        if (FAILED(hr)) return hr;
        std::vector<uint8_t> data;
        {
          std::lock_guard<std::mutex> lock(e.stream->mutex);
          // The contents are copied so that the stream's lock is not held while `dest` runs.
          data = e.stream->data;
        }
        ULONG written = 0;
        if (!data.empty()) hr = s->Write(data.data(), static_cast<ULONG>(data.size()), &written);
        if (FAILED(hr)) return hr;
      } else {
        ComPtr<IStorage> sub;
        HRESULT hr = dest->CreateStorage(n.c_str(), mode, 0, 0, sub.Ref());
        if (FAILED(hr)) return hr;
        // The exclusions apply to the top level only; a nested element with an excluded name is
        // still copied.
        hr = CopyNode(*e.storage, nullptr, sub.Get());
        if (FAILED(hr)) return hr;
      }
    }
    // Set last, so a destination that failed part way keeps its own class id.
    return dest->SetClass(clsid);
  }
};

}  // namespace

HRESULT CreateStreamOnHGlobal(void* memory, BOOL, IStream** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Existing memory cannot be adopted: the stream keeps its contents in its own vector, so just
  // the null form, which starts empty, is supported.
  if (memory != nullptr) return E_INVALIDARG;
  try {
    return NewStream(std::make_shared<Bytes>(), false, {}, out);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CreateStreamOnBytes(const std::vector<uint8_t>& bytes, bool readOnly, IStream** out) noexcept {
  return CreateCommitStream(bytes, readOnly, nullptr, out);
}

HRESULT CreateCommitStream(const std::vector<uint8_t>& bytes, bool readOnly,
                           std::function<HRESULT(const std::vector<uint8_t>&)> onCommit, IStream** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  try {
    auto b = std::make_shared<Bytes>();
    // The stream works on its own copy, so later writes do not reach the caller's vector;
    // `onCommit` is how they get back.
    b->data = bytes;
    HRESULT hr = NewStream(std::move(b), readOnly, {}, out);
    // The cast holds because NewStream creates a MemStream. The callback is set before the caller
    // can use or clone the stream.
    if (SUCCEEDED(hr)) static_cast<MemStream*>(*out)->onCommit = std::move(onCommit);
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CreateILockBytesOnHGlobal(void* memory, BOOL, ILockBytes** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (memory != nullptr) return E_INVALIDARG;
  MemLockBytes* b = nullptr;
  HRESULT hr = CreateComObject(&b);
  if (SUCCEEDED(hr)) *out = b;
  return hr;
}

HRESULT StgCreateDocfileOnILockBytes(ILockBytes* bytes, DWORD mode, DWORD, IStorage** out) noexcept {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  // The masked bits are the sharing mode, compared as one value. Creation requires write access
  // and exclusive sharing, otherwise the flags are refused.
  if (!CanWrite(mode) || (mode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
  STATSTG stat;
  HRESULT hr = bytes->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  // Lock bytes that already hold data are overwritten only when the caller asks for it with
  // STGM_CREATE.
  if (stat.cbSize != 0 && (mode & STGM_CREATE) == 0) return STG_E_FILEALREADYEXISTS;
  try {
    hr = MemStorage::Make(std::make_shared<Tree>(), std::make_shared<Node>(), false, {}, bytes, out);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  if (FAILED(hr)) return hr;
  hr = (*out)->Commit(0);  // the lock bytes hold an (empty) compound file from the start
  if (FAILED(hr)) {
    (*out)->Release();
    *out = nullptr;
  }
  return hr;
}

HRESULT StgOpenStorageOnILockBytes(ILockBytes* bytes, IStorage*, DWORD mode, SNB, DWORD, IStorage** out) noexcept {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  if (bytes == nullptr) return STG_E_INVALIDPOINTER;
  try {
    std::vector<uint8_t> image;
    // The whole file is loaded into a tree, and later reads never go back to the lock bytes. They
    // are kept so that Commit or the last release of a writable root can save the tree.
    HRESULT hr = ReadAllBytes(bytes, &image);
    if (FAILED(hr)) return hr;
    auto root = std::make_shared<Node>();
    hr = FromCompoundFile(image, root.get());
    if (FAILED(hr)) return hr;
    return MemStorage::Make(std::make_shared<Tree>(), root, !CanWrite(mode), {}, bytes, out);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

HRESULT CreateMemoryStorage(IStorage** out) noexcept {
  if (out == nullptr) return STG_E_INVALIDPOINTER;
  *out = nullptr;
  try {
    return MemStorage::Make(std::make_shared<Tree>(), std::make_shared<Node>(), false, {}, nullptr, out);
  } catch (...) {
    return STG_E_INSUFFICIENTMEMORY;
  }
}

HRESULT ReadAllBytes(IStream* stream, std::vector<uint8_t>* out) noexcept {
  if (stream == nullptr || out == nullptr) return E_POINTER;
  // Starts from the beginning wherever the stream stood, and a successful call leaves it at the
  // end.
  HRESULT hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  try {
    out->clear();
    uint8_t chunk[4096];
    for (;;) {
      ULONG n = 0;
      hr = stream->Read(chunk, sizeof chunk, &n);
      if (FAILED(hr)) return hr;
      // A successful read of 0 bytes marks the end; a short one does not. For a memory stream of
      // 10000 bytes the reads return 4096, 4096, 1808 and then 0. If a read fails, `out` keeps
      // what had arrived so far.
      if (n == 0) return S_OK;
      out->insert(out->end(), chunk, chunk + n);
    }
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ReadAllBytes(ILockBytes* bytes, std::vector<uint8_t>* out) noexcept {
  if (bytes == nullptr || out == nullptr) return E_POINTER;
  STATSTG stat;
  HRESULT hr = bytes->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  try {
    out->assign(stat.cbSize, 0);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  ULONG read = 0;
  hr = out->empty() ? S_OK : bytes->ReadAt(0, out->data(), static_cast<ULONG>(out->size()), &read);
  // Drops the zero padding when fewer bytes were read than Stat had announced.
  if (SUCCEEDED(hr)) out->resize(read);
  return hr;
}

std::vector<std::u16string> ElementNames(IStorage* storage) {
  std::vector<std::u16string> names;
  // A null pointer or another implementation of IStorage fails the cast and gives an empty list,
  // not an error.
  if (auto* s = dynamic_cast<MemStorage*>(storage)) names = s->Names();
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace com
