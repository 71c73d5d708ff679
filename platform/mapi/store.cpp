// platform/mapi/store.cpp
//
// Property values, message copies, the store and its address book, entry
// id texts, buffers, and the gate every method passes.
#include "platform/mapi/store.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/mapi/internal/code_page.h"
#include "platform/mapi/internal/gate.h"
#include "platform/win/core/utf8.h"
#include "platform/win/seh/seh.h"

namespace mapi {

// Builds property values and keeps messages and mail users in maps keyed by the raw bytes of
// generated entry ids, with chained memory blocks and a per-call check beside them. A saved
// message travels as a shallow copy: OpenMessage hands out a new top level with a version, and
// SaveMessage puts a changed one back if that version still holds. Attachment nodes stay shared
// between those copies, so size updates swap in new nodes instead of writing to old ones. One
// mutex covers the store's maps, a second the current-store pointer, while the code page, buffer
// count and observer are atomics.
Prop MakeLong(ULONG tag, int64_t value) {
  Prop p;
  p.tag = tag;
  p.number = value;
  return p;
}
Prop MakeWide(ULONG tag, std::u16string_view value) {
  Prop p;
  p.tag = tag;
  p.wide = value;
  return p;
}
Prop MakeNarrow(ULONG tag, std::string_view value) {
  Prop p;
  p.tag = tag;
  p.narrow = value;
  return p;
}
Prop MakeBinary(ULONG tag, std::vector<uint8_t> value) {
  Prop p;
  p.tag = tag;
  p.binary = std::move(value);
  return p;
}
// The cast keeps all 64 bits, so casting `number` back to uint64_t gives the same FILETIME.
Prop MakeTime(ULONG tag, uint64_t filetime) { return MakeLong(tag, static_cast<int64_t>(filetime)); }

// The map key is the id without the type, so putting the PT_UNICODE form of a property replaces a
// PT_STRING8 form stored earlier, stored tag included.
void Put(PropMap& props, Prop prop) {
  const ULONG id = PROP_ID(prop.tag);
  props[id] = std::move(prop);
}

namespace {
bool IsString(ULONG type) { return type == PT_STRING8 || type == PT_UNICODE; }
}  // namespace

// The result points into `props`: it stays valid until that entry is erased or the map goes away,
// and a later Put under the same id changes what it points at.
const Prop* Find(const PropMap& props, ULONG tag) {
  auto it = props.find(PROP_ID(tag));
  if (it == props.end()) return nullptr;
  const ULONG want = PROP_TYPE(tag), have = PROP_TYPE(it->second.tag);
  // PT_UNSPECIFIED accepts whatever type is stored. Either string type matches the other, so
  // callers must look at the found tag to know whether `narrow` or `wide` holds the text.
  if (want == PT_UNSPECIFIED || want == have || (IsString(want) && IsString(have))) return &it->second;
  return nullptr;
}

std::string TextOf(const PropMap& props, ULONG tag) {
  const Prop* p = Find(props, tag);
  if (p == nullptr) return {};
  // The stored tag decides which member is read, not the requested one, since Find lets the two
  // string widths stand in for each other.
  return PROP_TYPE(p->tag) == PT_UNICODE ? win::Utf16ToUtf8Lossy(p->wide) : p->narrow;
}

// The copy constructor copies the `embedded` pointer, not the message behind it, so that pointer
// is replaced by a clone. This recurses through MessageData::Clone down to the deepest embedded
// message.
std::shared_ptr<AttachmentData> AttachmentData::Clone() const {
  auto copy = std::make_shared<AttachmentData>(*this);
  if (embedded) copy->embedded = embedded->Clone();
  return copy;
}

// Starts from an empty message instead of a copy, so that no attachment node is shared with the
// source. Each node must be non-null.
std::shared_ptr<MessageData> MessageData::Clone() const {
  auto copy = std::make_shared<MessageData>();
  copy->props = props;
  copy->recipients = recipients;
  copy->nextAttachNumber = nextAttachNumber;
  for (const auto& [n, a] : attachments) copy->attachments[n] = a->Clone();
  return copy;
}

namespace {
// What properties weigh in an attachment's size.
int64_t Weight(const PropMap& props) {
  int64_t size = 0;
  // PR_ATTACH_SIZE is left out because it may or may not be present yet; UpdateLevel adds a fixed
  // 16 for it, so a second pass gives the same size as the first.
  for (const auto& [id, p] : props)
    if (id != PROP_ID(PR_ATTACH_SIZE))
      size += static_cast<int64_t>(16 + p.narrow.size() + 2 * p.wide.size() + p.binary.size());
  return size;
}

// One level of the tree brought up to date: each attachment's size from its
// data, its properties (PR_ATTACH_SIZE itself counted as 16) and its
// embedded message's own level, whose attachments carry their sizes
// already; then the message's flags. A node whose size changes is replaced
// by a changed copy, never changed in place: nodes are shared between the
// store and the messages open on it. With `deep`, embedded messages are
// brought up to date first, bottom up, so each node is visited once.
void UpdateLevel(MessageData& message, bool deep) {
  for (auto& [n, a] : message.attachments) {
    // Works on a local pointer: `a` may be shared with other messages, so its own `embedded` field
    // must stay as it is.
    std::shared_ptr<MessageData> embedded = a->embedded;
    if (deep && embedded) {
      // A shallow copy is enough here, as the recursive call writes to this copy's properties and
      // attachment map and replaces the nodes below.
      auto updated = std::make_shared<MessageData>(*embedded);
      UpdateLevel(*updated, true);
      // The attachment maps compare by pointer. That detects any change further down, because a
      // changed node is always a new object; if nothing differs, the old message stays shared.
      if (updated->props != embedded->props || updated->attachments != embedded->attachments) embedded = updated;
    }
    // For example, a numeric property, a five-character wide name and three bytes of binary data
    // weigh 16 + (16 + 10) + (16 + 3) = 61; the 16 for the size property makes 77, before any
    // storage or embedded message.
    int64_t size = Weight(a->props) + 16 + static_cast<int64_t>(a->storage.size());
    if (embedded) {
      // Recipients of the embedded message add nothing to the size. An inner attachment without
      // PR_ATTACH_SIZE counts as zero, which can happen when `deep` is false.
      size += Weight(embedded->props);
      for (const auto& [m, inner] : embedded->attachments)
        if (const Prop* p = Find(inner->props, PR_ATTACH_SIZE)) size += p->number;
    }
    const Prop* current = Find(a->props, PR_ATTACH_SIZE);
    // The node is replaced if the embedded message was, if no size was stored, or if the size
    // differs. Otherwise the pointer is kept, which lets the level above see that nothing changed.
    if (embedded != a->embedded || current == nullptr || current->number != size) {
      auto node = std::make_shared<AttachmentData>(*a);
      node->embedded = std::move(embedded);
      Put(node->props, MakeLong(PR_ATTACH_SIZE, size));
      a = std::move(node);
    }
  }
  Put(message.props, MakeLong(PR_HASATTACH, message.attachments.empty() ? 0 : 1));
  int64_t flags = 0;
  if (const Prop* f = Find(message.props, PR_MESSAGE_FLAGS)) flags = f->number;
  // Just the one bit is set or cleared; the other message flags keep their values. A message
  // without PR_MESSAGE_FLAGS starts from 0.
  flags = message.attachments.empty() ? (flags & ~int64_t{MSGFLAG_HASATTACH}) : (flags | MSGFLAG_HASATTACH);
  Put(message.props, MakeLong(PR_MESSAGE_FLAGS, flags));
}
}  // namespace

// Writes to this object's own properties and attachment map in place, so the top level must not be
// shared with another reader during the call.
void MessageData::UpdateComputed() { UpdateLevel(*this, true); }

void MessageData::UpdateOwnLevel() { UpdateLevel(*this, false); }

// ---------------------------------------------------------------------------
// The store.

namespace {
// The store's own 16-byte id inside every message entry id.
constexpr uint8_t kStoreUid[16] = {0x38, 0xA1, 0xBB, 0x10, 0x05, 0xE5, 0x10, 0x1A,
                                   0xA1, 0xBB, 0x08, 0x00, 0x2B, 0x2A, 0x56, 0xC2};
// The address book provider's id inside every mail-user entry id.
constexpr uint8_t kAbUid[16] = {0xDC, 0xA7, 0x40, 0xC8, 0xC0, 0x42, 0x10, 0x1A,
                                0xB4, 0xB9, 0x08, 0x00, 0x2B, 0x2F, 0xE1, 0x82};

// Layout: four zero bytes, the 16-byte uid, then the number with its highest byte first. Number
// 258 (0x102) ends the id with 00 00 01 02.
std::vector<uint8_t> NumberedId(const uint8_t (&uid)[16], ULONG number) {
  uint8_t id[24] = {};
  std::memcpy(id + 4, uid, 16);
  for (int i = 0; i < 4; ++i) id[20 + i] = static_cast<uint8_t>(number >> (8 * (3 - i)));
  return std::vector<uint8_t>(id, id + sizeof id);
}

// The key of an entry id in the store's maps.
std::string KeyOf(const std::vector<uint8_t>& id) { return std::string(id.begin(), id.end()); }

// Separate from each store's own mutex, as it protects the pointer and not the store's contents.
std::mutex g_currentMutex;
std::shared_ptr<Store> g_current;  // guarded by g_currentMutex
}  // namespace

// The constructor is private, which std::make_shared could not call; hence the plain `new`.
std::shared_ptr<Store> Store::Create() { return std::shared_ptr<Store>(new Store()); }

// `message` must not be null. The store keeps the passed object itself, not a copy, so a caller
// that still holds the pointer must not change it afterwards.
std::string Store::AddMessage(std::shared_ptr<MessageData> message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<uint8_t> id = NumberedId(kStoreUid, m_nextNumber++);
  Put(message->props, MakeBinary(PR_ENTRYID, id));
  message->UpdateComputed();
  // Versions start at 1, and each successful SaveMessage adds one.
  m_messages[KeyOf(id)] = Saved{std::move(message), 1};
  m_order.push_back(id);
  return ToHex(id);
}

// Text that is not valid hexadecimal gives null, just like an unknown id.
std::shared_ptr<MessageData> Store::FindMessage(std::string_view hexEntryId) const {
  auto id = FromHex(hexEntryId);
  return id ? FindMessage(*id) : nullptr;
}

std::shared_ptr<MessageData> Store::FindMessage(const std::vector<uint8_t>& entryId, uint64_t* version) const {
  std::shared_ptr<MessageData> shared = OpenMessage(entryId, version);
  // The deep copy runs after OpenMessage has released the mutex. That works because the shared
  // nodes are replaced, not modified, by later saves.
  return shared ? shared->Clone() : nullptr;
}

std::shared_ptr<MessageData> Store::OpenMessage(const std::vector<uint8_t>& entryId, uint64_t* version) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_messages.find(KeyOf(entryId));
  if (it == m_messages.end()) return nullptr;
  // Version and message are read under the same lock, so the number belongs to exactly the state
  // that is copied.
  if (version) *version = it->second.version;
  return std::make_shared<MessageData>(*it->second.message);
}

// Takes over `message` on success; on either error the saved state and its version stay as they
// were.
HRESULT Store::SaveMessage(const std::vector<uint8_t>& entryId, std::shared_ptr<MessageData> message, uint64_t version,
                           bool force) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_messages.find(KeyOf(entryId));
  if (it == m_messages.end()) return MAPI_E_NOT_FOUND;
  // If two callers open version 1, the first save makes it 2 and the second, still passing 1, is
  // refused unless `force` is set.
  if (!force && it->second.version != version) return MAPI_E_OBJECT_CHANGED;
  message->UpdateComputed();
  it->second.message = std::move(message);
  // A forced save counts as well, so others that opened the earlier state are told of the change.
  ++it->second.version;
  return com::S_OK;
}

std::vector<std::string> Store::MessageIds() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> ids;
  for (const auto& id : m_order) ids.push_back(ToHex(id));
  return ids;
}

// The first call for an address fixes its display name: a later call with another name returns the
// existing id and ignores that name.
std::vector<uint8_t> Store::AddMailUser(std::u16string_view name, std::u16string_view smtp) {
  std::string key = win::Utf16ToUtf8Lossy(smtp);
  // The cast to unsigned char is required, as std::tolower is undefined for negative values and
  // UTF-8 bytes above 127 may be negative as char. Just the lookup key is lowered; the stored
  // address keeps its letter case.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_userByAddress.find(key);
  if (it != m_userByAddress.end()) return it->second;
  // Entries are not removed from m_users, so its size plus one is a number not used before: the
  // first user gets 1.
  std::vector<uint8_t> id = NumberedId(kAbUid, static_cast<ULONG>(m_users.size() + 1));
  PropMap user;
  Put(user, MakeLong(PR_OBJECT_TYPE, MAPI_MAILUSER));
  Put(user, MakeBinary(PR_ENTRYID, id));
  Put(user, MakeWide(PR_DISPLAY_NAME_W, name.empty() ? smtp : name));
  Put(user, MakeWide(PR_ADDRTYPE_W, u"SMTP"));
  Put(user, MakeWide(PR_EMAIL_ADDRESS_W, smtp));
  Put(user, MakeWide(PR_SMTP_ADDRESS_W, smtp));
  m_users[KeyOf(id)] = std::move(user);
  m_userByAddress[key] = id;
  return id;
}

// Returns a copy, so the caller can read it without holding the store's mutex.
std::optional<PropMap> Store::FindMailUser(const std::vector<uint8_t>& entryId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_users.find(KeyOf(entryId));
  if (it == m_users.end()) return std::nullopt;
  return it->second;
}

bool Store::SetCodePage(uint32_t codePage) {
  if (!detail::KnowsCodePage(codePage)) return false;
  // Relaxed order suffices because no other data is published along with this value.
  m_codePage.store(codePage, std::memory_order_relaxed);
  return true;
}

uint32_t Store::CodePage() const { return m_codePage.load(std::memory_order_relaxed); }

void SetCurrentStore(std::shared_ptr<Store> store) {
  std::lock_guard<std::mutex> lock(g_currentMutex);
  g_current = std::move(store);
}

// The returned pointer shares ownership, so a caller's store stays alive even if SetCurrentStore
// replaces it meanwhile.
std::shared_ptr<Store> CurrentStore() {
  std::lock_guard<std::mutex> lock(g_currentMutex);
  return g_current;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// Accepts both letter cases. Empty text gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// Buffers: each block starts with a header that links the blocks chained to
// it, so that freeing the first frees all.

namespace {
struct BufferHeader {
  BufferHeader* next;  // the next block chained to the same first block
  uint64_t magic;
};
constexpr uint64_t kBufferMagic = 0x4D41504942554621ull;
// Rounds the header up to a multiple of 16, so the caller's block keeps the 16-byte alignment of
// the allocation where calloc gives one; a 16-byte header stays 16, a 20-byte one would take 32.
constexpr size_t kHeaderBytes = (sizeof(BufferHeader) + 15) / 16 * 16;
std::atomic<long> g_liveBuffers{0};

// Steps back over the header, so `block` must be a pointer one of the two allocation functions
// returned; any other makes the caller read memory that is no header.
BufferHeader* HeaderOf(void* block) {
  return reinterpret_cast<BufferHeader*>(static_cast<char*>(block) - kHeaderBytes);
}
}  // namespace

SCODE MAPIAllocateBuffer(ULONG size, void** out) noexcept {
  if (out == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  // A size of 0 still gets one byte, so the returned pointer lies inside the allocation. calloc
  // makes the contents zero.
  auto* h = static_cast<BufferHeader*>(std::calloc(1, kHeaderBytes + (size == 0 ? 1 : size)));
  if (h == nullptr) return MAPI_E_NOT_ENOUGH_MEMORY;
  h->next = nullptr;
  h->magic = kBufferMagic;
  g_liveBuffers.fetch_add(1, std::memory_order_relaxed);
  *out = reinterpret_cast<char*>(h) + kHeaderBytes;
  return com::S_OK;
}

// `link` must be a first block from MAPIAllocateBuffer; a chained block carries another magic and
// is refused. The chain has no lock, so calls on the same first block must not overlap.
SCODE MAPIAllocateMore(ULONG size, void* link, void** out) noexcept {
  if (out == nullptr || link == nullptr) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  BufferHeader* first = HeaderOf(link);
  if (first->magic != kBufferMagic) return MAPI_E_INVALID_PARAMETER;
  auto* h = static_cast<BufferHeader*>(std::calloc(1, kHeaderBytes + (size == 0 ? 1 : size)));
  if (h == nullptr) return MAPI_E_NOT_ENOUGH_MEMORY;
  h->magic = kBufferMagic ^ 1;  // a chained block: not freeable on its own
  // Inserted directly behind the first block, which needs no walk to the end of the chain. Chained
  // blocks are not added to g_liveBuffers; they go with their first block.
  h->next = first->next;
  first->next = h;
  *out = reinterpret_cast<char*>(h) + kHeaderBytes;
  return com::S_OK;
}

ULONG MAPIFreeBuffer(void* buffer) noexcept {
  if (buffer == nullptr) return 0;
  BufferHeader* h = HeaderOf(buffer);
  if (h->magic != kBufferMagic) {
    std::fprintf(stderr, "mapi stand-in: MAPIFreeBuffer of a block that is no first MAPI buffer\n");
    std::abort();  // freeing a chained or foreign block corrupts memory: a bug in the caller
  }
  BufferHeader* chained = h->next;
  while (chained != nullptr) {
    // The link is read before the block holding it is freed.
    BufferHeader* next = chained->next;
    std::free(chained);
    chained = next;
  }
  h->magic = 0;
  std::free(h);
  g_liveBuffers.fetch_sub(1, std::memory_order_relaxed);
  return 0;
}

long LiveBufferCount() noexcept { return g_liveBuffers.load(std::memory_order_relaxed); }

void FreeProws(SRowSet* rows) noexcept {
  if (rows == nullptr) return;
  // Each row's lpProps must be a first block of its own or null: a block chained to `rows` would
  // abort in MAPIFreeBuffer. `rows` goes last because the loop reads it.
  for (ULONG i = 0; i < rows->cRows; ++i) MAPIFreeBuffer(rows->aRow[i].lpProps);
  MAPIFreeBuffer(rows);
}

// ---------------------------------------------------------------------------
// The gate.

namespace detail {

namespace {
std::atomic<CallObserver*> g_observer{nullptr};
}  // namespace

// The pointer is not owned, so the observer must outlive its use by Enter. Release here pairs with
// acquire there, so a calling thread sees the observer's earlier initialization.
void SetCallObserver(CallObserver* observer) noexcept { g_observer.store(observer, std::memory_order_release); }

HRESULT Enter(const char* method, std::thread::id owner) noexcept {
  const std::thread::id self = std::this_thread::get_id();
  // A default-constructed thread id means there is no owner, and then any thread may call.
  const bool wrongThread = owner != std::thread::id() && owner != self;
  HRESULT answer = com::S_OK;
  // The observer hears of wrong-thread calls too, but its answer then has no effect:
  // RPC_E_WRONG_THREAD is returned regardless.
  if (CallObserver* observer = g_observer.load(std::memory_order_acquire))
    answer = observer->OnCall(method, wrongThread);
  if (wrongThread) {
    // Building the text may throw, and an exception leaving this noexcept function would end the
    // process; the fallback message needs no stream.
    try {
      std::ostringstream text;
      text << "mapi stand-in: " << method << " called on thread " << self << ", but its session belongs to thread "
           << owner << "\n";
      std::fputs(text.str().c_str(), stderr);
    } catch (...) {
      std::fputs("mapi stand-in: a call from a thread that does not own the session\n", stderr);
    }
    return com::RPC_E_WRONG_THREAD;
  }
  if (answer == kRaiseAccessViolation) {
    // Raised with nothing of the gate's locked and nothing of ours on the
    // stack, so the unwind to the caller's guard frame leaves nothing behind.
    const uintptr_t arguments[] = {0, 0};  // a read of address 0
    win::RaiseException(win::EXCEPTION_ACCESS_VIOLATION, 0, 2, arguments);
    return com::E_UNEXPECTED;  // continued by a handler: the call fails
  }
  // The observer's answer goes back unchanged, so it can make a call fail with a code of its
  // choice; without an observer this is S_OK.
  return answer;
}

}  // namespace detail
}  // namespace mapi
