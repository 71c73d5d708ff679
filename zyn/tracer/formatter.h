// zyn/tracer/formatter.h
//
// The trace line formatter: `zyn::TraceFormatter`, the channel layer that puts
// the line prefix (time, thread, level name, ...) into every record before it
// passes it on; `zyn::FormatTracePrefix`, which expands a prefix pattern for
// one record; and `zyn::GetTraceLevelName`, the three-letter level names.
//
//   char prefix[zyn::kTracePrefixBufferSize];
//   size_t n = zyn::FormatTracePrefix(zyn::kDefaultTracePrefixPattern, record, prefix, sizeof prefix);
//   // "09:05:03.007\t0x1a2c\tERR\t" for thread 0x1a2c, level 300, 09:05:03.007 UTC
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/base/sync.h"
#include "zyn/services/service_object.h"
#include "zyn/tracer/channel.h"
#include "zyn/tracer/internal/reader_window.h"

namespace zyn {

// The pattern a new formatter starts with: time of day, tab, thread id, tab,
// level name, tab.
inline constexpr char kDefaultTracePrefixPattern[] = "%X\t%I\t%p\t";

// The size of the stack buffer the formatter expands the prefix into; the
// prefix is at most one byte shorter (it is always zero-terminated).
inline constexpr size_t kTracePrefixBufferSize = 1024;

// zyn::GetTraceLevelName()
//
// The name printed by %p: the level rounded down to a multiple of 100 gives
// NON (0), ALW (100), CRT (200), ERR (300), DNG (400), WRN (500), IMP (600),
// INF (700), DBG (800), PRN (900), ANY (1000); a level of 1100 or more gives
// "UNK". So 750 prints "INF" and 1099 "ANY". A static text, never null.
const char* GetTraceLevelName(uint32_t level) noexcept;

// zyn::FormatTracePrefix()
//
// Expands `pattern` for `record` into [buffer, buffer + size) and returns the
// number of characters written; buffer[result] is the terminating zero
// (nothing is written when `size` is 0). Walking the pattern:
//   - a character other than "%" and "\" is copied;
//   - "%" and a letter of the table below produce that item; "%" and any
//     other character produce both characters; a "%" at the very end
//     produces "%";
//   - "\" and one of a b f n r t v produce the control character (7, 8, 12,
//     10, 13, 9, 11), "\" and one of ' " ? \ produce that character, "\" and
//     any other character produce both; a "\" at the very end produces "\".
// Items (decimal unless said; "padded to n" means at least n digits, zeros on
// the left): %% "%"; %Y year padded to 4; %m month, %d day, %H hour, %M
// minute, %S second, each padded to 2; %i milliseconds padded to 3; %X
// "HH:MM:SS.mmm"; %p the level name; %P the process id; %I "0x" and the thread
// id in lower-case hexadecimal; %D the record's number; %C the context text
// up to its terminating zero or the end of its range, whichever comes first
// (nothing when the range is empty); %N the computer name ("unknown" when it
// cannot be had). Every time item is UTC (the record's file time, no local
// conversion).
//
// Limits: a copied character (each of a two-character form too) is written
// only while at least 3 bytes remain, otherwise skipped; an item is written
// only when all of it plus the terminating zero fits, and the first item that
// does not fit ends the expansion, keeping what was written before it. A time
// that cannot be converted ends the expansion the same way. Never fails and
// never throws. Thread-safe.
size_t FormatTracePrefix(std::string_view pattern, const TraceRecord& record, char* buffer, size_t size) noexcept;

// zyn::TraceFormatter
//
// Channel layer with a prefix pattern (initially kDefaultTracePrefixPattern)
// and an inner channel (initially none). Created through
// zynGetObjectFactory_Tracer (class tracer_clsid::kTraceFormatter) from the
// locator's allocator; answers 0 and ITraceChannel::uuid with ITraceChannel,
// ITraceFormatter::uuid with ITraceFormatter.
//
// Thread safety: Trace runs on many threads at once and takes no lock: it
// expands the prefix and calls the inner channel inside a reader window
// (zyn::detail::ReaderWindow), which no tracing thread waits for, so a
// channel that traces back into the same chain cannot deadlock; it takes no
// reference (a shared count every tracing thread would write). Configuration
// calls are serialised by the formatter's reader/writer lock (Set* exclusive,
// Get* shared). SetFormat and SetChannel return once no call still uses the
// old pattern or the old inner channel, so they must not be called from
// inside a call through this formatter.
class TraceFormatter : public ObjectImpl<ITraceChannel, ITraceFormatter> {
 public:
  // zyn::TraceFormatter::GetFactory()
  //
  // The factory getter (GetObjectFactoryFn) of class tracer_clsid::kTraceFormatter:
  // that id gives a new factory object (process heap, counted as a live
  // object; the caller holds its only reference) whose CreateInstance is
  // zyn::services::CreateServiceObject<TraceFormatter>; any other id sets *out to
  // null and gives eNotImplemented.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
    return services::ServiceFactoryEntry<TraceFormatter, tracer_clsid::kTraceFormatter>(locator, clsid, out);
  }

  // Construction as zyn::services::CreateServiceObject does it; throws
  // std::bad_alloc when the pattern cannot be stored.
  explicit TraceFormatter(const services::ServiceCreation& creation);
  // Creates the lock's semaphores (second creation step).
  [[nodiscard]] result_t InitializeObject() noexcept;

  // ITraceChannel::Trace
  //
  // No inner channel: 1, nothing formatted. Otherwise expands the pattern
  // into a 1024-byte stack buffer and passes a copy of the record whose
  // `prefix` is the expansion (every other field unchanged) to the inner
  // channel; its result is the result. Null `record`: eInvalidArgument.
  result_t Trace(const TraceRecord* record) noexcept override;

  // ITraceFormatter (see zyn/tracer/channel.h).
  result_t GetFormat(string_t* pattern) noexcept override;
  result_t SetFormat(const char* pattern) noexcept override;
  result_t GetChannel(ITraceChannel** channel) noexcept override;
  result_t SetChannel(ITraceChannel* channel) noexcept override;

 protected:
  ~TraceFormatter() override;

 private:
  // The pattern, double-buffered (both strings allocate through the
  // locator's allocator): Trace reads m_patterns[m_active] inside
  // m_window; SetFormat (exclusive view of m_lock) writes the other buffer,
  // publishes it and drains the window, so the buffer it writes next time is
  // read by nobody.
  string_t m_patterns[2];
  std::atomic<uint32_t> m_active{0};
  // Written under the exclusive view of m_lock (then m_window is drained);
  // read by Trace inside m_window. Holds one reference.
  std::atomic<ITraceChannel*> m_channel{nullptr};
  detail::ReaderWindow m_window;
  ReaderWriterLock m_lock;
};

}  // namespace zyn
