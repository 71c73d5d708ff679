// zyn/trace_files/file_channel.cpp
//
// The rotating trace file channel and its creator.
#include "zyn/trace_files/file_channel.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "platform/win/core/error.h"
#include "platform/win/file/directory.h"
#include "platform/win/file/security.h"
#include "zyn/base/exception.h"
#include "zyn/base/security.h"
#include "zyn/base/sync.h"
#include "zyn/trace_files/internal/trace_file_io.h"
#include "zyn/tracer/heap_factory.h"

namespace zyn {
namespace {

constexpr uint64_t kNoTime = ~uint64_t{0};
constexpr uint64_t kUnlimited = ~uint64_t{0};
constexpr uint64_t kUnitsPerSecond = 10'000'000;
constexpr int64_t kUnitsPerDay = 864'000'000'000;
constexpr std::u16string_view kLogExtension = u".log";
constexpr size_t kStampLength = 17;
constexpr size_t kMaxNameDigits = 9;  // numbers of our own file names stay below 10^9

bool IsDigit(char16_t c) noexcept { return c >= u'0' && c <= u'9'; }

// "_" followed by 1 to `maxDigits` decimal digits.
bool IsNumberSuffix(std::u16string_view part, size_t maxDigits) noexcept {
  if (part.size() < 2 || part.size() > maxDigits + 1 || part.front() != u'_') return false;
  return std::all_of(part.begin() + 1, part.end(), IsDigit);
}

uint64_t ParseDigits(std::u16string_view digits) noexcept {
  uint64_t value = 0;
  for (const char16_t c : digits) value = value * 10 + static_cast<uint64_t>(c - u'0');
  return value;
}

// Exactly YYYY-MM-DDTHHMMSS.
bool IsStamp(std::u16string_view part) noexcept {
  static constexpr char kShape[] = "dddd-dd-ddTdddddd";
  if (part.size() != kStampLength) return false;
  for (size_t i = 0; i < kStampLength; ++i) {
    if (kShape[i] == 'd' ? !IsDigit(part[i]) : part[i] != static_cast<char16_t>(kShape[i])) return false;
  }
  return true;
}

bool IsNumbered(uint32_t namingMode) noexcept { return namingMode == kTraceNamingNumbered; }

// The local calendar form of the UTC file time `utc`: the local offset of
// the time's own year, in whole seconds.
TraceTime LocalTraceTime(uint64_t utc) {
  const win::FILETIME ft = win::Uint64ToFileTime(utc);
  const int64_t offset = GetLocalZoneOffset(ft);
  return MakeTraceTime(win::Uint64ToFileTime(static_cast<uint64_t>(static_cast<int64_t>(utc) + offset)), offset);
}

void AppendDigits(wstring_t& out, uint32_t value, int width) {
  char16_t digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<size_t>(width));
}

void AppendDecimal(wstring_t& out, uint64_t value) {
  char16_t digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits / sizeof digits[0] - 1 - n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(digits + (sizeof digits / sizeof digits[0] - n), n);
}

// The parts of a listed file's name that order it among the others: in
// naming mode 1 the current file first, then higher numbers (newer) before
// lower ones; in the timestamp mode later times first, and within one second
// higher numbers first (a name without a number is the oldest of that
// second). Numbers compare by value, so _10 is newer than _9.
struct NameOrder {
  std::u16string_view stamp;  // empty in naming mode 1
  bool current = false;       // naming mode 1: prefix + ".log"
  uint64_t number = 0;
};

NameOrder OrderOf(std::u16string_view path, size_t nameStart, size_t prefixLength, uint32_t namingMode) {
  std::u16string_view middle = path.substr(nameStart + prefixLength);
  middle.remove_suffix(kLogExtension.size());
  NameOrder order;
  if (IsNumbered(namingMode)) {
    order.current = middle.empty();
  } else {
    order.stamp = middle.substr(0, kStampLength);
    middle.remove_prefix(std::min(middle.size(), kStampLength));
  }
  if (!middle.empty()) order.number = ParseDigits(middle.substr(1));
  return order;
}

// The channel's trace files in `folder`, newest first. A failure to read a
// file's size ends the listing with what was found so far.
std::list<TraceFileEntry> ScanTraceFiles(const FileChannelSettings& settings) {
  const std::u16string_view folder = settings.folder.view();
  const std::u16string_view prefix = settings.filePrefix.view();
  struct Found {
    TraceFileEntry entry;
    size_t nameStart;
  };
  std::vector<Found> found;
  const wstring_t pattern = JoinTracePath(folder, u"*");
  win::FindData data;
  win::FindHandle search = win::FindFirstFileW(pattern.view(), &data);
  if (search.IsValid()) {
    do {
      if ((data.attributes & win::FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      if (!FileChannel::MatchTraceFileName(data.fileName, prefix, settings.namingMode)) continue;
      wstring_t path = JoinTracePath(folder, data.fileName);
      win::FileAttributeData attributes;
      if (!win::GetFileAttributesExW(path.view(), &attributes)) break;
      const size_t nameStart = path.size() - data.fileName.size();
      found.push_back(Found{TraceFileEntry{std::move(path), attributes.fileSize}, nameStart});
    } while (win::FindNextFileW(search, &data));
    (void)win::FindClose(search);
  }

  const uint32_t mode = settings.namingMode;
  std::sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
    const NameOrder x = OrderOf(a.entry.path.view(), a.nameStart, prefix.size(), mode);
    const NameOrder y = OrderOf(b.entry.path.view(), b.nameStart, prefix.size(), mode);
    if (x.current != y.current) return x.current;
    if (x.stamp != y.stamp) return x.stamp > y.stamp;
    if (x.number != y.number) return x.number > y.number;
    return a.entry.size > b.entry.size;
  });

  std::list<TraceFileEntry> files;
  for (Found& f : found) files.push_back(std::move(f.entry));
  return files;
}

// Opens (or creates) the trace file `path` for the channel with `settings`,
// maps its end, sets its compression state and writes the banner. The
// calling thread's impersonation is suspended meanwhile, so the file belongs
// to the process's own identity. On failure `file` holds no file.
result_t OpenTraceFile(std::u16string_view path, const FileChannelSettings& settings, MappedTraceFile& file) noexcept {
  try {
    security::RevertToSelfScope asSelf;

    win::SecurityDescriptor descriptor;
    const char* sddl = reinterpret_cast<const char*>(settings.securityDescriptor.c_str());
    if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, win::SDDL_REVISION_1, &descriptor)) {
      const uint32_t error = win::GetLastError();
      if (error != win::ERROR_SUCCESS) {
        const result_t r = Win32ErrorToResult(error);
        return ZYN_FAILED(r) ? r : ePlatformError;
      }
    }
    win::SecurityAttributes attributes{&descriptor, false};
    win::FileHandle handle =
        win::CreateFileW(path, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ | win::FILE_SHARE_DELETE,
                         &attributes, win::OPEN_ALWAYS, 0);
    if (!handle.IsValid()) return LastErrorResult();
    // A file this call created is removed again when it cannot be made a
    // trace file (a full disk, say), so that no empty file is left behind.
    const bool created = win::GetLastError() != win::ERROR_ALREADY_EXISTS;
    const auto give_up = [&](result_t r) {
      (void)file.Close();
      if (created) (void)win::DeleteFileW(path);
      return r;
    };

    // A file left by a killed writer is continued after its last whole line.
    result_t r = file.MapEndOfText(std::move(handle));
    if (ZYN_FAILED(r)) return give_up(r);

    const uint16_t format = settings.compress == 1 ? win::COMPRESSION_FORMAT_DEFAULT : win::COMPRESSION_FORMAT_NONE;
    (void)win::DeviceIoControl(file.File(), win::FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, nullptr);

    r = WriteTraceFileBanner(file, make_range(settings.headerText.data(), settings.headerText.size()));
    if (ZYN_FAILED(r)) return give_up(r);
    return sOk;
  } catch (...) {
    (void)file.Close();
    return ManageException();
  }
}

// Deletes the files that retention selected, as the process's own identity.
// Failures are ignored: the files are no longer listed either way.
void DeleteTraceFiles(const std::list<TraceFileEntry>& files) noexcept {
  if (files.empty()) return;
  try {
    security::RevertToSelfScope asSelf;
    for (const TraceFileEntry& f : files) (void)win::DeleteFileW(f.path.view());
  } catch (...) {
    // The impersonation could not be suspended: delete with the caller's identity.
    for (const TraceFileEntry& f : files) (void)win::DeleteFileW(f.path.view());
  }
}

// The creator object of tracer_clsid::kFileChannel.
class FileChannelCreator : public ObjectImpl<IFileChannelCreator> {
 public:
  result_t Create(const FileChannelSettings* settings, ITraceChannel** channel) noexcept override {
    if (channel == nullptr) return eInvalidArgument;
    *channel = nullptr;
    if (settings == nullptr) return eInvalidArgument;
    objptr_t<ITraceChannel> made;
    const result_t r = FileChannel::Open(*settings, made);
    *channel = made.detach();
    return r;
  }

  result_t CreateFromParams(const FileChannelParams* params, const char* header,
                            ITraceChannel** channel) noexcept override {
    return CreateFromParamsEx(params, header, range_t<const uint8_t>(), channel);
  }

  result_t CreateFromParamsEx(const FileChannelParams* params, const char* header, range_t<const uint8_t> /*unused*/,
                              ITraceChannel** channel) noexcept override {
    if (channel == nullptr) return eInvalidArgument;
    *channel = nullptr;
    if (params == nullptr) return eInvalidArgument;
    FileChannelSettings settings;
    try {
      settings.filePrefix = params->filePrefix;
      settings.folder = params->folder;
      settings.period = params->period;
      settings.maxFileSize = params->maxFileSize;
      settings.maxFileCount = params->maxFileCount;
      settings.maxTotalSize = params->maxTotalSize;
      settings.appendToLast = params->appendToLast;
      if (header != nullptr) settings.headerText = string_t(reinterpret_cast<const char8_t*>(header));
    } catch (...) {
      return ManageException();
    }
    return Create(&settings, channel);
  }

 protected:
  ~FileChannelCreator() override = default;
};

}  // namespace

// ---------------------------------------------------------------------------
// Names.

bool FileChannel::MatchTraceFileName(std::u16string_view name, std::u16string_view prefix,
                                     uint32_t namingMode) noexcept {
  if (name.size() < prefix.size() + kLogExtension.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - kLogExtension.size()) != kLogExtension) return false;
  std::u16string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - kLogExtension.size());
  if (IsNumbered(namingMode)) return middle.empty() || IsNumberSuffix(middle, kMaxNameDigits);
  if (!IsStamp(middle.substr(0, kStampLength))) return false;
  middle.remove_prefix(kStampLength);
  return middle.empty() || IsNumberSuffix(middle, kMaxNameDigits);
}

int64_t FileChannel::ParseFileNameSuffix(std::u16string_view path, std::u16string_view base,
                                         std::u16string_view extension) noexcept {
  if (path.size() < base.size() + extension.size()) return -1;
  if (path.substr(0, base.size()) != base) return -1;
  if (path.substr(path.size() - extension.size()) != extension) return -1;
  const std::u16string_view middle = path.substr(base.size(), path.size() - base.size() - extension.size());
  if (middle.empty()) return 0;
  if (!IsNumberSuffix(middle, 18)) return -1;
  return static_cast<int64_t>(ParseDigits(middle.substr(1)));
}

void FileChannel::FormatFileNameTime(wstring_t& out, const TraceTime& time) {
  if (time.year > 9999) {
    out.append(u"9999-12-31T235959", kStampLength);
    return;
  }
  AppendDigits(out, time.year, 4);
  out.push_back(u'-');
  AppendDigits(out, time.month + 1u, 2);
  out.push_back(u'-');
  AppendDigits(out, time.day, 2);
  out.push_back(u'T');
  AppendDigits(out, time.hour, 2);
  AppendDigits(out, time.minute, 2);
  AppendDigits(out, time.second, 2);
}

// ---------------------------------------------------------------------------
// Creation.

result_t FileChannel::GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return HeapFactoryEntry<FileChannelCreator, tracer_clsid::kFileChannel>(locator, clsid, out);
}

result_t FileChannel::Open(const FileChannelSettings& in, objptr_t<ITraceChannel>& channel) noexcept {
  channel.reset();
  if (in.filePrefix.empty()) return eInvalidArgument;
  try {
    FileChannelSettings settings = in;
    if (settings.maxFileSize == 0) settings.maxFileSize = kUnlimited;
    if (settings.maxFileCount == 0) settings.maxFileCount = std::numeric_limits<uint32_t>::max();

    bool absolute = false;
    try {
      settings.folder = MakeAbsoluteFolderPath(settings.folder.view());
      absolute = true;
    } catch (const ResultCodeException&) {
      // The current directory cannot be read now; every rotation tries again.
    }
    if (absolute) (void)CreateFolderTree(settings.folder.view());

    std::list<TraceFileEntry> files = ScanTraceFiles(settings);
    MappedTraceFile file;
    if (settings.appendToLast != 0 && !files.empty()) (void)OpenTraceFile(files.front().path.view(), settings, file);

    // The file is left in `file` (closed, cut to its length) when the
    // object cannot be allocated.
    return CreateInstanceWithAllocator<FileChannel>(nullptr, nullptr, ITraceChannel::uuid, channel.VoidRef(),
                                                    std::move(settings), absolute, std::move(files), std::move(file));
  } catch (...) {
    channel.reset();
    return eOutOfMemory;
  }
}

FileChannel::FileChannel(FileChannelSettings&& settings, bool folderAbsolute, std::list<TraceFileEntry>&& files,
                         MappedTraceFile&& file) noexcept
    : m_settings(std::move(settings)),
      m_folderAbsolute(folderAbsolute),
      m_files(std::move(files)),
      m_file(std::move(file)),
      m_lastRotation(kNoTime),
      m_lastFailure(kNoTime) {}

FileChannel::~FileChannel() {
  if (m_file.IsOpen()) (void)WriteTraceFileFooter(m_file);
  (void)m_file.Close();
}

// ---------------------------------------------------------------------------
// Writing.

result_t FileChannel::Trace(const TraceRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  if (record->level > m_level.load(std::memory_order_relaxed)) return sFalse;

  std::list<TraceFileEntry> toDelete;
  result_t result = sOk;
  {
    std::lock_guard<ChannelLock> lock(m_mutex);
    const uint64_t recordSize = record->prefix.size() + record->message.size() + kTraceLineEnd.size();
    if (ShouldRotate(recordSize, record->time)) {
      result = Rotate(record->time, toDelete);
      if (ZYN_FAILED(result)) {
        m_lastFailure = record->time;
      } else {
        m_lastRotation = record->time;
        m_samePeriodSecond = 0;
        try {
          m_lastRotationLocal = LocalTraceTime(record->time);
          m_lastRotationLocalKnown = true;
        } catch (...) {
          m_lastRotationLocalKnown = false;  // tried again by the period rule
        }
      }
    } else if (!m_file.IsOpen()) {
      result = eNotReady;
    }
    if (ZYN_SUCCEEDED(result)) result = m_file.WriteRanges(record->prefix, record->message, kTraceLineEnd);
  }
  DeleteTraceFiles(toDelete);
  return result;
}

bool FileChannel::ShouldRotate(uint64_t recordSize, uint64_t time) {
  if (!m_file.IsOpen()) {
    if (m_lastFailure == kNoTime) return true;
    return time > m_lastFailure && time - m_lastFailure > kUnitsPerSecond;
  }
  const uint64_t used = m_file.Offset();
  m_files.front().size = used;
  const uint64_t limit = m_settings.maxFileSize;
  if (recordSize > limit || used + kTraceFileFooterSize > limit - recordSize) return true;
  if (m_settings.period == kTracePeriodNone || m_settings.period > kTracePeriodHour || m_lastRotation == kNoTime) {
    return false;
  }
  return PeriodPassed(time);
}

bool FileChannel::PeriodPassed(uint64_t time) {
  if (m_settings.period == kTracePeriodWeek) {
    const int64_t days = (static_cast<int64_t>(time) - static_cast<int64_t>(m_lastRotation)) / kUnitsPerDay;
    if (days > 7) return true;
  }
  // Local calendar fields change only at whole UTC seconds (offsets are whole
  // seconds, zone changes fall on whole minutes), so one answer holds for the
  // whole second: the conversion runs once per second, not once per record.
  const uint64_t second = time / kUnitsPerSecond + 1;
  if (second == m_samePeriodSecond) return false;

  TraceTime now;
  try {
    if (!m_lastRotationLocalKnown) {
      m_lastRotationLocal = LocalTraceTime(m_lastRotation);
      m_lastRotationLocalKnown = true;
    }
    now = LocalTraceTime(time);
  } catch (...) {
    return false;  // without a local time the current file goes on
  }
  const TraceTime& last = m_lastRotationLocal;
  bool passed = false;
  switch (m_settings.period) {
    case kTracePeriodMonth:
      passed = now.month != last.month || now.year != last.year;
      break;
    case kTracePeriodWeek:
      passed = now.dayOfWeek == 1 && last.dayOfWeek != 1;
      break;
    case kTracePeriodDay:
      passed = now.day != last.day || now.month != last.month || now.year != last.year;
      break;
    case kTracePeriodHour:
      passed = now.hour != last.hour || now.day != last.day || now.month != last.month || now.year != last.year;
      break;
    default:
      passed = false;
      break;
  }
  if (!passed) m_samePeriodSecond = second;
  return passed;
}

result_t FileChannel::Rotate(uint64_t time, std::list<TraceFileEntry>& toDelete) noexcept {
  try {
    if (m_file.IsOpen()) {
      (void)WriteTraceFileFooter(m_file);
      (void)m_file.Close();
    }
    if (!m_folderAbsolute) {
      m_settings.folder = MakeAbsoluteFolderPath(m_settings.folder.view());
      m_folderAbsolute = true;
    }
    result_t r = CreateFolderTree(m_settings.folder.view());
    if (ZYN_FAILED(r)) return r;

    uint64_t number = 0;
    wstring_t path = ComposeFileName(time, number);
    // The new entry is made before anything changes, so that listing the
    // opened file cannot fail afterwards.
    std::list<TraceFileEntry> fresh;
    fresh.emplace_back();

    if (IsNumbered(m_settings.namingMode) && number != 0) {
      wstring_t base = JoinTracePath(m_settings.folder.view(), m_settings.filePrefix.view());
      base.append(kLogExtension.data(), kLogExtension.size());
      if (!m_files.empty() && m_files.front().path == base) {
        if (!win::MoveFileW(base.view(), path.view())) return LastErrorResult();
        m_files.front().path.swap(path);  // the renamed entry takes the numbered path
      }
      path = std::move(base);
    }

    MappedTraceFile file;
    r = OpenTraceFile(path.view(), m_settings, file);
    if (ZYN_FAILED(r)) return r;

    fresh.front().path.swap(path);
    m_files.splice(m_files.begin(), fresh);
    m_file = std::move(file);
    SelectFilesToDelete(toDelete);
    return sOk;
  } catch (...) {
    return ManageException();
  }
}

wstring_t FileChannel::ComposeFileName(uint64_t time, uint64_t& number) const {
  wstring_t path = JoinTracePath(m_settings.folder.view(), m_settings.filePrefix.view());
  if (!IsNumbered(m_settings.namingMode)) FormatFileNameTime(path, LocalTraceTime(time));

  // One above the highest number among the listed files of this base (a
  // file without a number counts as 0), so the new name is never taken.
  int64_t highest = -1;
  for (const TraceFileEntry& f : m_files) {
    highest = std::max(highest, ParseFileNameSuffix(f.path.view(), path.view(), kLogExtension));
  }
  number = static_cast<uint64_t>(highest + 1);
  if (number != 0) {
    path.push_back(u'_');
    AppendDecimal(path, number);
  }
  path.append(kLogExtension.data(), kLogExtension.size());
  return path;
}

void FileChannel::SelectFilesToDelete(std::list<TraceFileEntry>& toDelete) noexcept {
  if (m_files.empty()) return;
  uint64_t sizeLimit = m_settings.maxTotalSize;
  const uint64_t countLimit = m_settings.maxFileCount;
  if (sizeLimit == 0) {
    if (countLimit >= m_files.size()) return;
    sizeLimit = kUnlimited;
  }
  auto it = m_files.begin();
  uint64_t total = it->size;
  uint64_t count = 1;
  for (++it; it != m_files.end(); ++it) {
    ++count;
    total = it->size > kUnlimited - total ? kUnlimited : total + it->size;
    if (count > countLimit || total > sizeLimit) break;
  }
  toDelete.splice(toDelete.end(), m_files, it, m_files.end());
}

// ---------------------------------------------------------------------------
// Control.

result_t FileChannel::SetHeaderText(const char* text) noexcept {
  try {
    string_t header(reinterpret_cast<const char8_t*>(text));
    std::lock_guard<ChannelLock> lock(m_mutex);
    m_settings.headerText.swap(header);
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

result_t FileChannel::Flush() noexcept {
  std::lock_guard<ChannelLock> lock(m_mutex);
  if (!m_file.IsOpen()) return eInvalidState;
  return m_file.Flush();
}

}  // namespace zyn
