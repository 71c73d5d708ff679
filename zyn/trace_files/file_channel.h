// zyn/trace_files/file_channel.h
//
// Defines `zyn::FileChannel`, the channel that writes rotating, retained trace
// files (new file by size or period, oldest deleted by count and total size),
// its settings (`zyn::FileChannelSettings`, `zyn::FileChannelParams`), its
// control interface `zyn::IFileChannelControl` and the creator interface
// `zyn::IFileChannelCreator` that the factory of tracer_clsid::kFileChannel gives.
//
//   zyn::FileChannelSettings s;  s.filePrefix = u"trace_";  s.folder = u"/var/log/app";
//   zyn::objptr_t<zyn::ITraceChannel> channel;
//   if (ZYN_SUCCEEDED(zyn::FileChannel::Open(s, channel))) (void)channel->Trace(&record);
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string_view>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/string.h"
#include "zyn/base/sync.h"
#include "zyn/trace_files/file_texts.h"
#include "zyn/trace_files/mapped_trace_file.h"
#include "zyn/tracer/channel.h"

namespace zyn {

// Rotation periods of FileChannelSettings::period; any other value means none.
inline constexpr uint32_t kTracePeriodNone = 0;
inline constexpr uint32_t kTracePeriodMonth = 1;
inline constexpr uint32_t kTracePeriodWeek = 2;
inline constexpr uint32_t kTracePeriodDay = 3;
inline constexpr uint32_t kTracePeriodHour = 4;

// Naming modes of FileChannelSettings::namingMode.
// kTraceNamingTimestamp: every file is prefix + local time
//   "YYYY-MM-DDTHHMMSS" (+ "_" N when that name is taken) + ".log".
// kTraceNamingNumbered: the current file is prefix + ".log"; at rotation it is
//   renamed to prefix + "_" N + ".log", N one above the highest number in use.
// Any value other than 1 names files as kTraceNamingTimestamp does.
inline constexpr uint32_t kTraceNamingTimestamp = 0;
inline constexpr uint32_t kTraceNamingNumbered = 1;

// zyn::FileChannelSettings
//
// The configuration handed to FileChannel::Open (fields in this order).
struct FileChannelSettings {
  wstring_t filePrefix;  // first part of every file name; must not be empty
  wstring_t folder;      // absolute, or relative to the current directory at creation
  uint32_t period = kTracePeriodNone;
  uint64_t maxFileSize = 0;   // a file never grows beyond this many bytes; 0 = unlimited
  uint32_t maxFileCount = 0;  // files kept, the current one included; 0 = unlimited
  uint64_t maxTotalSize = 0;  // total bytes of the files kept; 0 = unlimited
  uint8_t appendToLast = 0;   // non-zero: at creation, continue the newest existing file
  string_t headerText;        // extra banner line; may be empty
  uint32_t namingMode = kTraceNamingTimestamp;
  string_t securityDescriptor;  // SDDL text for newly created files; empty = default security
  uint32_t compress = 0;        // 1: switch compression on for each opened file; other: off
};

// zyn::FileChannelParams
//
// The shorter record of IFileChannelCreator slots 4 and 5: the first seven
// settings. Settings made from it have the header text of the call, naming
// mode 0, no security descriptor and compression off.
struct FileChannelParams {
  wstring_t filePrefix;
  wstring_t folder;
  uint32_t period = kTracePeriodNone;
  uint64_t maxFileSize = 0;
  uint32_t maxFileCount = 0;
  uint64_t maxTotalSize = 0;
  uint8_t appendToLast = 0;
};

// zyn::IFileChannelControl (0x6C0F9B1D)
//
// The rotating file channel's control interface. Slots are fixed; add new
// methods only at the end.
struct IFileChannelControl : IObject {
  static constexpr iid_t uuid = 0x6C0F9B1Du;

  // Slot 3. Stores the threshold (records above it are not written). A plain
  // atomic store; may race with Trace.
  virtual void SetLevel(uint32_t level) noexcept = 0;
  // Slot 4. The threshold (the value itself).
  virtual uint32_t GetLevel() noexcept = 0;
  // Slot 5. Not offered: always eNotImplemented.
  [[nodiscard]] virtual result_t Reserved5() noexcept { return eNotImplemented; }
  // Slot 6. Replaces the banner's extra line for files opened from now on
  // (null = none). 0; eOutOfMemory when the copy cannot be made (the old text
  // stays). Serialised with Trace.
  [[nodiscard]] virtual result_t SetHeaderText(const char* text) noexcept = 0;
};

// zyn::IFileChannelCreator (0x9AEB6639)
//
// What the class factory of tracer_clsid::kFileChannel gives: a creator (not a
// channel). Every slot stores the new channel's ITraceChannel, with one
// reference owned by the caller, into *channel (null on failure). Slots are
// fixed.
struct IFileChannelCreator : IObject {
  static constexpr iid_t uuid = 0x9AEB6639u;

  // Slot 3. Creates a channel from `settings` (borrowed for the call), as
  // FileChannel::Open does. Null `settings` or `channel`, or an empty prefix:
  // eInvalidArgument; no memory: eOutOfMemory; else 0.
  [[nodiscard]] virtual result_t Create(const FileChannelSettings* settings, ITraceChannel** channel) noexcept = 0;
  // Slot 4. CreateFromParamsEx with an empty byte range.
  [[nodiscard]] virtual result_t CreateFromParams(const FileChannelParams* params, const char* header,
                                                  ITraceChannel** channel) noexcept = 0;
  // Slot 5. Settings from `params` and the zero-terminated `header` (null =
  // none), then slot 3. `unused` is not read. Null `params`:
  // eInvalidArgument; building the settings fails: eOutOfMemory.
  [[nodiscard]] virtual result_t CreateFromParamsEx(const FileChannelParams* params, const char* header,
                                                    range_t<const uint8_t> unused,
                                                    ITraceChannel** channel) noexcept = 0;
};

// zyn::TraceFileEntry
//
// One listed trace file: its path (folder, separator, name) and size.
struct TraceFileEntry {
  wstring_t path;
  uint64_t size = 0;
};

// zyn::FileChannel
//
// Answers 0 and ITraceChannel::uuid with ITraceChannel, IFileChannelControl
// and ITraceFlush. Any number of threads may call it: Trace, SetHeaderText
// and Flush are serialised by the channel's lock, so the records of one
// channel never interleave and are written in the order they entered; old
// files are deleted after the lock is left. Allocated from the process heap
// and counted as a live object.
class FileChannel : public ObjectImpl<ITraceChannel, IFileChannelControl, ITraceFlush> {
 public:
  // zyn::FileChannel::GetFactory()
  //
  // Module-entry piece (GetObjectFactoryFn): for tracer_clsid::kFileChannel a
  // new factory (process heap, counted as live) whose CreateInstance gives a
  // creator answering 0 and IFileChannelCreator::uuid; any other id sets *out
  // to null and gives eNotImplemented; no memory: eOutOfMemory.
  [[nodiscard]] static result_t GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept;

  // zyn::FileChannel::Open()
  //
  // Creates a channel: makes the folder absolute (once; this form is used
  // for every later scan, name and comparison) and creates it with its
  // missing parents (failures are ignored here: opening a file later fails
  // and is retried), lists the folder's trace files of this channel, and with
  // appendToLast continues the newest one (a failure is ignored: the channel
  // starts without a file). maxFileSize 0 and maxFileCount 0 become
  // unlimited. 0; eInvalidArgument for an empty prefix; eOutOfMemory when
  // memory runs out (a continued file is closed again, cut to its length).
  [[nodiscard]] static result_t Open(const FileChannelSettings& settings, objptr_t<ITraceChannel>& channel) noexcept;

  // zyn::FileChannel::MatchTraceFileName()
  //
  // Whether the file name `name` is one of this channel's files (all
  // comparisons case-sensitive): `prefix`, then in naming mode 1 nothing or
  // "_" and 1 to 9 digits, in any other mode the local time in exactly the
  // form YYYY-MM-DDTHHMMSS, optionally followed by "_" and 1 to 9 digits; then
  // ".log".
  static bool MatchTraceFileName(std::u16string_view name, std::u16string_view prefix, uint32_t namingMode) noexcept;

  // zyn::FileChannel::ParseFileNameSuffix()
  //
  // -1 when `path` does not start with `base` or does not end with
  // `extension`; 0 when it is exactly base + extension; N when the part
  // between them is "_" followed by 1 to 18 decimal digits (N their value);
  // -1 for anything else.
  static int64_t ParseFileNameSuffix(std::u16string_view path, std::u16string_view base,
                                     std::u16string_view extension) noexcept;

  // zyn::FileChannel::FormatFileNameTime()
  //
  // Appends the 17 characters YYYY-MM-DDTHHMMSS of `time` (month printed
  // 1-12) to `out`. A year after 9999 is written as 9999-12-31T235959.
  static void FormatFileNameTime(wstring_t& out, const TraceTime& time);

  // ITraceChannel slot 3. Writes prefix, message and "\r\n" into the current
  // file, first starting a new file when the record would not fit below
  // maxFileSize with the footer's 52 bytes, or when the period has passed
  // since this channel's last rotation. Results: 1 for a level above the
  // threshold; 0 written; eNotReady when no file is open and the
  // last failed rotation is not more than one second older than the record
  // (the record is dropped); the failure of a rotation (the record is dropped
  // and a new attempt waits for a record more than one second later) or of
  // the write (the file stays open). eInvalidArgument for a null record.
  [[nodiscard]] result_t Trace(const TraceRecord* record) noexcept override;

  // IFileChannelControl slots 3, 4, 6 (see there).
  void SetLevel(uint32_t level) noexcept override { m_level.store(level, std::memory_order_relaxed); }
  uint32_t GetLevel() noexcept override { return m_level.load(std::memory_order_relaxed); }
  [[nodiscard]] result_t SetHeaderText(const char* text) noexcept override;

  // ITraceFlush slot 3. Writes the current window to the disk and waits for
  // it. 0; eInvalidState when no file is open; a Windows failure
  // as its converted error.
  [[nodiscard]] result_t Flush() noexcept override;

 protected:
  // `settings` already completed by Open (unlimited values, folder made
  // absolute when `folderAbsolute`), `files` newest first, `file` the
  // continued file or none.
  FileChannel(FileChannelSettings&& settings, bool folderAbsolute, std::list<TraceFileEntry>&& files,
              MappedTraceFile&& file) noexcept;
  // Appends the footer to the current file, cuts and closes it.
  ~FileChannel() override;

 private:
  // Whether a record of `recordSize` bytes at `time` goes into a new file
  // (see Trace). Needs m_mutex.
  bool ShouldRotate(uint64_t recordSize, uint64_t time);
  // The calendar half of the period rule. Needs m_mutex.
  bool PeriodPassed(uint64_t time);
  // Closes the current file with its footer and opens the next one; the
  // files that retention selects leave the list into `toDelete` (deleted by
  // the caller after unlocking). Needs m_mutex. Never throws.
  [[nodiscard]] result_t Rotate(uint64_t time, std::list<TraceFileEntry>& toDelete) noexcept;
  // The path of the file a rotation at `time` opens, and its number N (0 =
  // none). Needs m_mutex.
  wstring_t ComposeFileName(uint64_t time, uint64_t& number) const;
  // Moves the files beyond maxFileCount and maxTotalSize, oldest last, from
  // the list to `toDelete`; the front entry is always kept. Needs m_mutex.
  void SelectFilesToDelete(std::list<TraceFileEntry>& toDelete) noexcept;

  std::atomic<uint32_t> m_level{kDefaultTraceThreshold};

  ChannelLock m_mutex;
  // Guarded by m_mutex.
  FileChannelSettings m_settings;
  bool m_folderAbsolute = false;      // m_settings.folder is in canonical form
  std::list<TraceFileEntry> m_files;  // newest first; the front is the current file while one is open
  MappedTraceFile m_file;
  uint64_t m_lastRotation;          // file time of the last successful rotation; all-ones = none
  uint64_t m_lastFailure;           // file time of the last failed rotation; all-ones = none
  TraceTime m_lastRotationLocal{};  // local calendar form of m_lastRotation
  bool m_lastRotationLocalKnown = false;
  uint64_t m_samePeriodSecond = 0;  // 1 + the UTC second last found inside the period; 0 = none
};

}  // namespace zyn
