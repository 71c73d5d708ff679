/*
 * Creates, sets and resets events in two forms behind one base class: an unnamed event keeps its
 * state in a member guarded by WaitLock(), a named one in a file page mapped by each process that
 * opens it. CreateEventW picks the form from the name, and InsertHandle turns the object into a
 * handle. SetEvent and ResetEvent look that handle up as an EventBase and call its virtual method,
 * while waits read and consume the state through IsSignalledLocked and OnWaitSatisfiedLocked. A
 * count in the page tells how many objects use the name across processes.
 */
#include "platform/win/sync/event.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "platform/win/core/error.h"
#include "platform/win/core/runtime_root.h"
#include "platform/win/core/utf8.h"
#include "platform/win/sync/wait.h"

namespace win {
namespace {

constexpr uint32_t kEventAllAccess = 0x001F0003;

// What SetEvent and ResetEvent reach: an event of this process or a named
// one shared with others.
class EventBase : public WaitableObject {
 public:
  virtual void Set() = 0;
  virtual void Reset() = 0;
};

class EventObject final : public EventBase {
 public:
  EventObject(bool manual_reset, bool signalled) : m_manualReset(manual_reset), m_signalled(signalled) {}

  void Set() override {
    // Goes through ChangeState where Reset merely locks, because this change can release waiters.
    ChangeState([this] { m_signalled = true; });
  }
  void Reset() override {
    // Becoming non-signalled can release nobody, so no waiter is woken.
    std::lock_guard<std::mutex> lock(WaitLock());
    m_signalled = false;
  }

 protected:
  bool IsSignalledLocked() const override { return m_signalled; }
  // Consumes the signal of an auto-reset event: after one Set the first satisfied wait clears
  // m_signalled and the next finds false. It takes no lock itself, so the caller must hold
  // WaitLock().
  void OnWaitSatisfiedLocked() override {
    if (!m_manualReset) m_signalled = false;
  }

 private:
  const bool m_manualReset;
  bool m_signalled;  // guarded by WaitLock()
};

// The page a named event keeps under the runtime root, mapped by every
// process that has it open.
struct SharedEventPage {
  static constexpr uint32_t kMagic = 0x5A4E4556;  // "ZNEV"
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> signalled;
  // Written once, before magic is published, and not changed later, so it needs no atomic.
  uint32_t manualReset;
  std::atomic<uint32_t> opened;  // handles' objects in all processes
};
// An atomic that is not lock-free may rely on a lock private to each process, which could not
// protect a shared page.
static_assert(std::atomic<uint32_t>::is_always_lock_free);
constexpr size_t kPageSize = 4096;

class NamedEventObject final : public EventBase {
 public:
  NamedEventObject(std::string path, SharedEventPage* page) : m_path(std::move(path)), m_page(page) {}
  ~NamedEventObject() override {
    // The last object of the name, in any process, takes the name away.
    if (m_page->opened.fetch_sub(1, std::memory_order_acq_rel) == 1) ::unlink(m_path.c_str());
    ::munmap(m_page, kPageSize);
  }

  void Set() override {
    ChangeState([this] { m_page->signalled.store(1, std::memory_order_release); });
  }
  void Reset() override {
    // WaitLock() is a std::mutex and orders only threads of this process; other processes see the
    // change through the atomic word.
    std::lock_guard<std::mutex> lock(WaitLock());
    m_page->signalled.store(0, std::memory_order_release);
  }

 protected:
  bool SharedBetweenProcesses() const override { return true; }
  bool IsSignalledLocked() const override { return m_page->signalled.load(std::memory_order_acquire) != 0; }
  void OnWaitSatisfiedLocked() override {
    if (m_page->manualReset == 0) m_page->signalled.store(0, std::memory_order_release);
  }

 private:
  const std::string m_path;
  SharedEventPage* const m_page;
};

// The file of a name: its UTF-8 bytes in hexadecimal, so that any name
// (backslashes, "Global\" and "Local\" prefixes included) is one file name.
std::optional<std::string> PathOfName(std::u16string_view name) {
  const std::optional<std::string> utf8 = Utf16ToUtf8(name);
  // 120 bytes become 240 hex digits, and the 7-character suffix of the temporary file makes 247,
  // within the usual limit of 255 for a file name.
  if (!utf8 || utf8->size() > 120) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string file;
  // Each byte gives two digits: 'A' (0x41) becomes "41". The unsigned type keeps bytes from 0x80
  // up from giving a negative index.
  for (const unsigned char c : *utf8) {
    file.push_back(kHex[c >> 4]);
    file.push_back(kHex[c & 15]);
  }
  const std::string folder = RuntimeRoot() + "/named_objects";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  return folder + "/" + file;
}

SharedEventPage* MapPage(int fd) {
  void* at = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<SharedEventPage*>(at);
}

// Opens the event of `path`, or makes it: a new page is filled in a file of
// its own and linked under the name only then, so whoever opens the name
// finds a whole page. *created tells which happened.
SharedEventPage* OpenOrCreate(const std::string& path, bool manual_reset, bool initial_state, bool* created) {
  // A further round follows a lost race: the page found had no users left, or another process
  // linked the name first.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st {};
      // Touching a mapped page beyond the end of a short file raises SIGBUS, so the size is
      // checked first. The mapping stays valid after the descriptor is closed.
      SharedEventPage* page = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kPageSize) ? MapPage(fd)
                                                                                                     : nullptr;
      ::close(fd);
      // The acquire load pairs with the release store of magic by the creator, so manualReset can
      // be read once the value matches.
      if (page == nullptr || page->magic.load(std::memory_order_acquire) != SharedEventPage::kMagic) {
        if (page != nullptr) ::munmap(page, kPageSize);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      // A page whose last object is going away is no longer the name's.
      uint32_t opened = page->opened.load(std::memory_order_acquire);
      // Joins only while the page has users: a count of 2 becomes 3, but 0 is left alone. A failed
      // exchange reloads opened, so the zero test always uses the current count.
      while (opened != 0 && !page->opened.compare_exchange_weak(opened, opened + 1, std::memory_order_acq_rel)) {
      }
      if (opened != 0) {
        *created = false;
        return page;
      }
      ::munmap(page, kPageSize);
      ::unlink(path.c_str());
      continue;
    }
    if (errno != ENOENT) {
      SetLastError(ErrnoToWin32Error(errno));
      return nullptr;
    }
    // Made beside the final name because a hard link cannot cross file systems.
    std::string temporary = path + ".XXXXXX";
    const int tfd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (tfd < 0) {
      SetLastError(ErrnoToWin32Error(errno));
      return nullptr;
    }
    SharedEventPage* page = ::ftruncate(tfd, kPageSize) == 0 ? MapPage(tfd) : nullptr;
    ::close(tfd);
    if (page == nullptr) {
      ::unlink(temporary.c_str());
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // Relaxed stores are enough here, since the page is not yet under its name; magic goes last,
    // with release order, to publish the rest.
    page->signalled.store(initial_state ? 1 : 0, std::memory_order_relaxed);
    page->manualReset = manual_reset ? 1 : 0;
    page->opened.store(1, std::memory_order_relaxed);
    page->magic.store(SharedEventPage::kMagic, std::memory_order_release);
    // link fails with EEXIST instead of replacing a file, so of two processes creating one event a
    // single one wins, and the other goes round again to open the winner's page.
    const int linked = ::link(temporary.c_str(), path.c_str());
    // Saved because the unlink below may overwrite errno.
    const int link_errno = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) {
      *created = true;
      return page;
    }
    ::munmap(page, kPageSize);
    if (link_errno != EEXIST) {
      SetLastError(ErrnoToWin32Error(link_errno));
      return nullptr;
    }
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

HANDLE CreateNamedEvent(std::u16string_view name, bool manual_reset, bool initial_state) {
  const std::optional<std::string> path = PathOfName(name);
  if (!path) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  bool created = false;
  SharedEventPage* page = OpenOrCreate(*path, manual_reset, initial_state, &created);
  if (page == nullptr) return nullptr;
  std::shared_ptr<NamedEventObject> event;
  try {
    // The object takes over the count and mapping obtained by OpenOrCreate. If it cannot be made,
    // its destructor will not run, so the handler gives both back.
    event = std::make_shared<NamedEventObject>(*path, page);
  } catch (const std::bad_alloc&) {
    if (page->opened.fetch_sub(1) == 1) ::unlink(path->c_str());
    ::munmap(page, kPageSize);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // If insertion fails, dropping the last shared_ptr runs the destructor, which releases the page;
  // the last error set by InsertHandle is kept.
  HANDLE handle = InsertHandle(std::move(event), kEventAllAccess);
  if (handle != nullptr) SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return handle;
}

}  // namespace

HANDLE CreateEventW(const void* /*security_attributes*/, bool manual_reset, bool initial_state,
                    const char16_t* name) noexcept {
  if (name != nullptr && name[0] != u'\0') {
    // Building the path allocates strings, and an exception leaving this noexcept function would
    // end the process.
    try {
      return CreateNamedEvent(name, manual_reset, initial_state);
    } catch (const std::bad_alloc&) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  std::shared_ptr<EventObject> event;
  try {
    event = std::make_shared<EventObject>(manual_reset, initial_state);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return InsertHandle(std::move(event), kEventAllAccess);
}

HANDLE CreateEventA(const void* security_attributes, bool manual_reset, bool initial_state, const char* name) noexcept {
  if (name == nullptr || name[0] == '\0') return CreateEventW(security_attributes, manual_reset, initial_state, nullptr);
  try {
    const std::u16string wide = Utf8ToUtf16Lossy(name);
    return CreateEventW(security_attributes, manual_reset, initial_state, wide.c_str());
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

bool SetEvent(HANDLE event) noexcept {
  std::shared_ptr<EventBase> object = LookupHandleAs<EventBase>(event);
  if (object == nullptr) return false;
  object->Set();
  return true;
}

bool ResetEvent(HANDLE event) noexcept {
  std::shared_ptr<EventBase> object = LookupHandleAs<EventBase>(event);
  if (object == nullptr) return false;
  object->Reset();
  return true;
}

}  // namespace win
