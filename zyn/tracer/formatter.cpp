// zyn/tracer/formatter.cpp
//
// Prefix expansion and the formatter layer.
#include "zyn/tracer/formatter.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/win/system/computer_name.h"
#include "platform/win/system/file_time.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"
#include "zyn/tracer/internal/published_channel.h"

namespace zyn {

namespace {

constexpr const char* kLevelNames[] = {"NON", "ALW", "CRT", "ERR", "DNG", "WRN", "IMP", "INF", "DBG", "PRN", "ANY"};

// Writes `value` in `Radix` (10 or 16, lower-case digits), at least
// `min_digits` digits with zeros on the left, at `out` (room for 20 digits)
// and returns the count.
template <uint32_t Radix>
size_t WriteDigits(char* out, uint64_t value, size_t min_digits) noexcept {
  static constexpr char kDigits[] = "0123456789abcdef";
  char reversed[24];
  size_t n = 0;
  do {
    reversed[n++] = kDigits[value % Radix];
    value /= Radix;
  } while (value != 0);
  while (n < min_digits && n < sizeof reversed) reversed[n++] = '0';
  for (size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

// Two decimal digits of a calendar field (below 100).
size_t WriteTwo(char* out, uint32_t value) noexcept {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
  return 2;
}

// Three decimal digits of the milliseconds (below 1000).
size_t WriteThree(char* out, uint32_t value) noexcept {
  out[0] = static_cast<char>('0' + value / 100 % 10);
  out[1] = static_cast<char>('0' + value / 10 % 10);
  out[2] = static_cast<char>('0' + value % 10);
  return 3;
}

// The computer name for %N as UTF-8 into `out` (room for `room` bytes); the
// length, or 0 when there is none, it cannot be had or it does not fit.
size_t LookupComputerName(char* out, size_t room) noexcept {
  constexpr uint32_t kRoom = 256;  // UTF-16 units, terminating NUL included
  char16_t name[kRoom];
  uint32_t units = kRoom;
  if (!win::GetComputerNameW(name, &units)) return 0;
  size_t n = 0;
  for (uint32_t i = 0; i < units; ++i) {
    char32_t cp = name[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (name[++i] - 0xDC00u);
    }
    if (text::Utf8Length(cp) >= room - n) return 0;  // the zero must fit too
    n += text::EncodeUtf8(cp, out + n);
  }
  out[n] = '\0';
  return n;
}

// The calendar fields of the last second converted, shared by every
// formatter and thread: records come in time order, so nearly every record
// finds its second here and only its milliseconds are new. A sequence
// counter guards the two words (odd while a thread writes them); a reader
// that meets a write converts for itself.
class CalendarCache {
 public:
  static constexpr uint64_t kTicksPerSecond = 10'000'000;

  // Sequentially consistent throughout (plain loads on this processor; the
  // stores happen once a second): a reader that sees a writer's words sees
  // its odd count too.
  bool Find(uint64_t second, win::SYSTEMTIME* st) const noexcept {
    const uint32_t before = m_sequence.load();
    if ((before & 1) != 0) return false;
    const uint64_t key = m_second.load();
    const uint64_t fields = m_fields.load();
    if (m_sequence.load() != before || key != second) return false;
    st->wYear = static_cast<uint16_t>(fields >> 32);
    st->wMonth = static_cast<uint16_t>((fields >> 22) & 0x0F);
    st->wDay = static_cast<uint16_t>((fields >> 17) & 0x1F);
    st->wHour = static_cast<uint16_t>((fields >> 12) & 0x1F);
    st->wMinute = static_cast<uint16_t>((fields >> 6) & 0x3F);
    st->wSecond = static_cast<uint16_t>(fields & 0x3F);
    return true;
  }

  void Enter(uint64_t second, const win::SYSTEMTIME& st) noexcept {
    uint32_t sequence = m_sequence.load();
    if ((sequence & 1) != 0 || !m_sequence.compare_exchange_strong(sequence, sequence + 1)) {
      return;  // another thread is writing; this one's second can wait
    }
    const uint64_t fields = (uint64_t{st.wYear} << 32) | (uint64_t{st.wMonth & 0x0Fu} << 22) |
                            (uint64_t{st.wDay & 0x1Fu} << 17) | (uint64_t{st.wHour & 0x1Fu} << 12) |
                            (uint64_t{st.wMinute & 0x3Fu} << 6) | uint64_t{st.wSecond & 0x3Fu};
    m_second.store(second);
    m_fields.store(fields);
    m_sequence.store(sequence + 2);
  }

 private:
  std::atomic<uint32_t> m_sequence{0};
  std::atomic<uint64_t> m_second{~uint64_t{0}};
  std::atomic<uint64_t> m_fields{0};
};

CalendarCache g_calendar;

// The output cursor of one expansion.
class PrefixWriter {
 public:
  PrefixWriter(char* buffer, size_t size) noexcept : m_begin(buffer), m_cursor(buffer), m_end(buffer + size) {}

  // A copied character: written only while at least 3 bytes remain.
  void Put(char c) noexcept {
    if (m_end - m_cursor >= 3) *m_cursor++ = c;
  }
  // An item: written only when it and the terminating zero fit.
  [[nodiscard]] bool PutItem(const char* text, size_t n) noexcept {
    if (n >= static_cast<size_t>(m_end - m_cursor)) return false;
    std::memcpy(m_cursor, text, n);
    m_cursor += n;
    return true;
  }
  size_t Finish() noexcept {
    *m_cursor = '\0';
    return static_cast<size_t>(m_cursor - m_begin);
  }

 private:
  char* const m_begin;
  char* m_cursor;
  char* const m_end;
};

}  // namespace

const char* GetTraceLevelName(uint32_t level) noexcept {
  const uint32_t index = level / 100;
  return index < sizeof kLevelNames / sizeof kLevelNames[0] ? kLevelNames[index] : "UNK";
}

size_t FormatTracePrefix(std::string_view pattern, const TraceRecord& record, char* buffer, size_t size) noexcept {
  if (buffer == nullptr || size == 0) return 0;
  PrefixWriter out(buffer, size);

  // The calendar fields are computed on the first time item only.
  win::SYSTEMTIME st{};
  bool have_time = false;
  auto calendar = [&]() noexcept -> bool {
    if (!have_time) {
      const uint64_t second = record.time / CalendarCache::kTicksPerSecond;
      have_time = g_calendar.Find(second, &st);
      if (!have_time) {
        const win::FILETIME ft = win::Uint64ToFileTime(record.time);
        have_time = win::FileTimeToSystemTime(&ft, &st);
        if (have_time) g_calendar.Enter(second, st);
      }
    }
    return have_time;
  };
  const uint32_t milliseconds = static_cast<uint32_t>((record.time / 10000) % 1000);

  char item[256];
  const size_t n = pattern.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == n) {
        out.Put('\\');
        break;
      }
      const char e = pattern[++i];
      switch (e) {
        case 'a':
          out.Put('\a');
          break;
        case 'b':
          out.Put('\b');
          break;
        case 'f':
          out.Put('\f');
          break;
        case 'n':
          out.Put('\n');
          break;
        case 'r':
          out.Put('\r');
          break;
        case 't':
          out.Put('\t');
          break;
        case 'v':
          out.Put('\v');
          break;
        case '\'':
        case '"':
        case '?':
        case '\\':
          out.Put(e);
          break;
        default:
          out.Put('\\');
          out.Put(e);
          break;
      }
      continue;
    }
    if (c != '%') {
      out.Put(c);
      continue;
    }
    if (i + 1 == n) {
      out.Put('%');
      break;
    }
    const char letter = pattern[++i];
    const char* text = item;
    size_t len = 0;
    switch (letter) {
      case '%':
        item[0] = '%';
        len = 1;
        break;
      case 'Y':
        if (!calendar()) return out.Finish();
        len = WriteDigits<10>(item, st.wYear, 4);
        break;
      case 'm':
        if (!calendar()) return out.Finish();
        len = WriteTwo(item, st.wMonth);
        break;
      case 'd':
        if (!calendar()) return out.Finish();
        len = WriteTwo(item, st.wDay);
        break;
      case 'H':
        if (!calendar()) return out.Finish();
        len = WriteTwo(item, st.wHour);
        break;
      case 'M':
        if (!calendar()) return out.Finish();
        len = WriteTwo(item, st.wMinute);
        break;
      case 'S':
        if (!calendar()) return out.Finish();
        len = WriteTwo(item, st.wSecond);
        break;
      case 'i':
        len = WriteThree(item, milliseconds);
        break;
      case 'X':
        if (!calendar()) return out.Finish();
        len = WriteTwo(item, st.wHour);
        item[len++] = ':';
        len += WriteTwo(item + len, st.wMinute);
        item[len++] = ':';
        len += WriteTwo(item + len, st.wSecond);
        item[len++] = '.';
        len += WriteThree(item + len, milliseconds);
        break;
      case 'p':
        text = GetTraceLevelName(record.level);
        len = 3;
        break;
      case 'P':
        len = WriteDigits<10>(item, record.processId, 1);
        break;
      case 'I':
        item[0] = '0';
        item[1] = 'x';
        len = 2 + WriteDigits<16>(item + 2, record.threadId, 1);
        break;
      case 'D':
        len = WriteDigits<10>(item, record.number, 1);
        break;
      case 'C': {
        // The context is zero-terminated text, but never read past its range.
        const char* first = record.context.begin();
        const char* last = record.context.end();
        if (first == nullptr || first >= last) continue;
        const void* zero = std::memchr(first, '\0', static_cast<size_t>(last - first));
        text = first;
        len = static_cast<size_t>((zero != nullptr ? static_cast<const char*>(zero) : last) - first);
        break;
      }
      case 'N':
        len = LookupComputerName(item, sizeof item);
        if (len == 0) {
          text = "unknown";
          len = 7;
        }
        break;
      default:
        out.Put('%');
        out.Put(letter);
        continue;
    }
    if (!out.PutItem(text, len)) break;  // the first item that does not fit ends the prefix
  }
  return out.Finish();
}

// ---------------------------------------------------------------------------

TraceFormatter::TraceFormatter(const services::ServiceCreation& creation)
    : m_patterns{string_t(reinterpret_cast<const char8_t*>(kDefaultTracePrefixPattern), creation.allocator),
                 string_t(creation.allocator)} {}

TraceFormatter::~TraceFormatter() { ReleaseObject(m_channel.load(std::memory_order_relaxed)); }

result_t TraceFormatter::InitializeObject() noexcept { return m_lock.Create(); }

result_t TraceFormatter::Trace(const TraceRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  char prefix[kTracePrefixBufferSize];
  // Pattern and inner channel are used inside the window, without a
  // reference of its own: SetFormat and SetChannel wait for it to drain.
  detail::ReaderWindow::Scope in(m_window);
  ITraceChannel* const inner = m_channel.load(std::memory_order_seq_cst);
  if (inner == nullptr) return sFalse;
  const string_t& pattern = m_patterns[m_active.load(std::memory_order_seq_cst)];
  const size_t length = FormatTracePrefix(
      std::string_view(reinterpret_cast<const char*>(pattern.data()), pattern.size()), *record, prefix, sizeof prefix);
  TraceRecord formatted = *record;
  formatted.prefix = make_range(static_cast<const char*>(prefix), length);
  return inner->Trace(&formatted);
}

result_t TraceFormatter::GetFormat(string_t* pattern) noexcept {
  if (pattern == nullptr) return eInvalidArgument;
  try {
    SharedLockGuard guard(m_lock);
    const string_t& current = m_patterns[m_active.load(std::memory_order_relaxed)];
    pattern->assign(current.data(), current.size());
    return sOk;
  } catch (...) {
    return ManageException();
  }
}

result_t TraceFormatter::SetFormat(const char* pattern) noexcept {
  if (pattern == nullptr) return eInvalidArgument;
  try {
    ExclusiveLockGuard guard(m_lock);
    const uint32_t next = 1 - m_active.load(std::memory_order_relaxed);
    // Nobody reads the idle buffer (the last change drained the window).
    // A failed copy throws before anything is published.
    m_patterns[next].assign(reinterpret_cast<const char8_t*>(pattern), std::strlen(pattern));
    m_active.store(next, std::memory_order_seq_cst);
    m_window.Drain();
    return sOk;
  } catch (...) {
    return ManageException();
  }
}

result_t TraceFormatter::GetChannel(ITraceChannel** channel) noexcept {
  return detail::CopyPublished(m_lock, m_channel, channel);
}

result_t TraceFormatter::SetChannel(ITraceChannel* channel) noexcept {
  return detail::ReplacePublished(m_lock, m_window, m_channel, channel, [](ITraceChannel*) noexcept {});
}

}  // namespace zyn
