// zyn/trace_channels/mapped_file_channel.cpp
//
// The mapped-file channel: one trace file, opened once, written through a
// mapped window, closed with its footer on the last Release.
#include "zyn/trace_channels/mapped_file_channel.h"

#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "platform/win/file/file.h"
#include "platform/win/file/security.h"
#include "zyn/base/sync.h"
#include "zyn/tracer/heap_factory.h"

namespace zyn {

result_t CreateMappedFileChannel(const char16_t* path, const char* header, ITraceChannel** channel) noexcept {
  if (channel == nullptr) return eInvalidArgument;
  *channel = nullptr;
  if (path == nullptr) return eInvalidArgument;

  const win::SecurityAttributes security{};  // no descriptor, not inherited
  win::FileHandle handle =
      win::CreateFileW(std::u16string_view(path), win::GENERIC_READ | win::GENERIC_WRITE,
                       win::FILE_SHARE_READ | win::FILE_SHARE_DELETE, &security, win::OPEN_ALWAYS, 0);
  if (!handle.IsValid()) return LastErrorResult();

  // A file left by a killed writer ends in the zeros of its mapped window:
  // writing continues after its last whole line, not after the zeros.
  MappedTraceFile file;
  result_t r = file.MapEndOfText(std::move(handle));
  if (ZYN_FAILED(r)) return r;  // MapEndOfText has given the file up

  objptr_t<MappedFileChannel> created;
  try {
    created = NewHeapObject<MappedFileChannel>(std::move(file));
  } catch (...) {
    // The file was not taken over: cut it back to its old length and close it.
    (void)file.Close();
    return eOutOfMemory;
  }

  range_t<const char8_t> text;
  if (header != nullptr) text = make_range(reinterpret_cast<const char8_t*>(header), std::strlen(header));
  {
    SectionLock lock(created->m_guard);
    (void)WriteTraceFileBanner(created->m_file, text);
  }
  *channel = static_cast<ITraceChannel*>(created.detach());
  return sOk;
}

MappedFileChannel::MappedFileChannel(MappedTraceFile&& file) noexcept : m_file(std::move(file)) {
  win::InitializeCriticalSection(&m_guard);
}

MappedFileChannel::~MappedFileChannel() {
  (void)WriteTraceFileFooter(m_file);
  (void)m_file.Close();
  win::DeleteCriticalSection(&m_guard);
}

result_t MappedFileChannel::GetFactory(IServiceLocator* locator, clsid_t clsid, IObjectFactory** out) noexcept {
  return HeapFactoryEntry<MappedFileChannelCreator, tracer_clsid::kMappedFileChannel>(locator, clsid, out);
}

void MappedFileChannel::SetLevel(uint32_t level) noexcept { m_level.store(level, std::memory_order_relaxed); }

uint32_t MappedFileChannel::GetLevel() noexcept { return m_level.load(std::memory_order_relaxed); }

result_t MappedFileChannel::Trace(const TraceRecord* record) noexcept {
  if (record == nullptr) return eInvalidArgument;
  if (record->level > m_level.load(std::memory_order_relaxed)) return sFalse;
  SectionLock lock(m_guard);
  const result_t r = m_file.WriteRanges(record->prefix, record->message, kTraceLineEnd);
  return ZYN_FAILED(r) ? r : sOk;
}

result_t MappedFileChannel::Flush() noexcept { return sOk; }

uint64_t MappedFileChannel::TEST_Offset() {
  SectionLock lock(m_guard);
  return m_file.Offset();
}

result_t MappedFileChannelCreator::Create(const char16_t* path, ITraceChannel** channel) noexcept {
  return CreateMappedFileChannel(path, nullptr, channel);
}

result_t MappedFileChannelCreator::CreateWithHeader(const char16_t* path, const char* header,
                                                    ITraceChannel** channel) noexcept {
  return CreateMappedFileChannel(path, header, channel);
}

result_t MappedFileChannelCreator::CreateWithHeaderAndMask(const char16_t* path, const char* header,
                                                           range_t<const uint8_t> /*mask*/,
                                                           ITraceChannel** channel) noexcept {
  return CreateMappedFileChannel(path, header, channel);
}

}  // namespace zyn
