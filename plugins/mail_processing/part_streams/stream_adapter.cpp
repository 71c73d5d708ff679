// plugins/mail_processing/part_streams/stream_adapter.cpp
#include "plugins/mail_processing/part_streams/stream_adapter.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "plugins/helpers/hresult_exception.h"
#include "zyn/base/exception.h"
#include "zyn/base/trace.h"

namespace plugins::mail_processing {

namespace {

// Used inside the dispatched lambdas: the exception carries the HRESULT out of the lambda, and
// Invoke turns it into the method's result.
void ThrowIfFailed(com::HRESULT hr, uint32_t line) {
  if (com::FAILED(hr)) throw helpers::HResultCodeException(__FILE__, line, hr);
}

// One IStream call moves at most a 32-bit count.
uint32_t ClampedCount(size_t size) noexcept {
  // Where size_t has 64 bits, a request for 5368709120 bytes becomes 4294967295. The caller learns
  // of the shorter transfer from the count in *done.
  return static_cast<uint32_t>(std::min<size_t>(size, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// The adapter shares ownership of the accessor, so a late write can still mark it dirty, and of
// the dispatcher its calls go through.
StreamAdapter::StreamAdapter(com::ComPtr<com::IStream> stream, std::shared_ptr<MapiPropertiesAccessor> accessor,
                             zyn::objptr_t<zyn::ITracer> tracer, std::shared_ptr<InvokeDispatcher> dispatcher,
                             bool readOnly)
    : m_tracer(std::move(tracer)),
      m_dispatcher(std::move(dispatcher)),
      m_stream(std::move(stream)),
      m_accessor(std::move(accessor)),
      m_readOnly(readOnly) {}

// The lambda uses the caller's range and count by reference, on the owning thread. A failed read
// throws before either is assigned, so both keep their old values.
zyn::result_t StreamAdapter::Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept {
  if (buffer == nullptr || done == nullptr) return zyn::eInvalidArgument;
  return m_dispatcher->Invoke([&] {
    com::ULONG read = 0;
    ThrowIfFailed(m_stream->Read(buffer->begin(), ClampedCount(buffer->size()), &read), __LINE__);
    *buffer = zyn::range_t<uint8_t>(buffer->begin(), buffer->begin() + read);  // only what was read travels back
    *done = read;
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "bytes read: " << read;
  });
}

zyn::result_t StreamAdapter::Write(zyn::range_t<const uint8_t> data, uint32_t* done) noexcept {
  // Tested before the argument, so a read-only adapter answers eAccessDenied even for a null done.
  if (m_readOnly) return zyn::eAccessDenied;
  if (done == nullptr) return zyn::eInvalidArgument;
  return m_dispatcher->Invoke([&] {
    com::ULONG written = 0;
    ThrowIfFailed(m_stream->Write(data.begin(), ClampedCount(data.size()), &written), __LINE__);
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "bytes written: " << written;
    *done = written;
    // A short write counts as a change too; the caller has to compare *done with the size it
    // passed.
    m_accessor->MarkDirty();
    m_dirty = true;
  });
}

zyn::result_t StreamAdapter::Seek(uint32_t origin, int64_t offset) noexcept {
  // IStream takes the distance first and the origin second, the reverse of this method. The new
  // position is not asked for.
  return m_dispatcher->Invoke([&] { ThrowIfFailed(m_stream->Seek(offset, origin, nullptr), __LINE__); });
}

zyn::result_t StreamAdapter::GetSize(uint64_t* out) noexcept {
  if (out == nullptr) return zyn::eInvalidArgument;
  return m_dispatcher->Invoke([&] {
    com::STATSTG stat{};
    // STATFLAG_NONAME leaves the name out of the result; otherwise Stat would allocate one that
    // had to be freed here.
    ThrowIfFailed(m_stream->Stat(&stat, com::STATFLAG_NONAME), __LINE__);
    *out = stat.cbSize;
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF)
        << "Get size result: " << static_cast<unsigned long long>(stat.cbSize);
  });
}

zyn::result_t StreamAdapter::SetSize(uint64_t size) noexcept {
  if (m_readOnly) return zyn::eAccessDenied;
  return m_dispatcher->Invoke([&] {
    ThrowIfFailed(m_stream->SetSize(size), __LINE__);
    m_dirty = true;
    m_accessor->MarkDirty();
  });
}

zyn::result_t StreamAdapter::Commit() noexcept {
  // The flag is atomic because it is read here on the calling thread but set on the owning one.
  if (!m_dirty) return zyn::sOk;
  return m_dispatcher->Invoke([&] {
    ThrowIfFailed(m_stream->Commit(0), __LINE__);
    // Reached only after a successful commit; after a failure the adapter stays dirty and the next
    // Commit tries again.
    m_dirty = false;
  });
}

zyn::objptr_t<mail::IMailStream> MakeStreamAdapter(com::ComPtr<com::IStream> stream,
                                                   std::shared_ptr<MapiPropertiesAccessor> accessor,
                                                   zyn::objptr_t<zyn::ITracer> tracer,
                                                   std::shared_ptr<InvokeDispatcher> dispatcher, bool readOnly) {
  zyn::objptr_t<mail::IMailStream> out;
  // A failed creation leaves by exception, so callers never get an empty pointer back.
  ZYN_CHECK_RESULT(zyn::CreateInstanceWithAllocator<StreamAdapter>(
      nullptr, nullptr, mail::IMailStream::uuid, out.VoidRef(), std::move(stream), std::move(accessor),
      std::move(tracer), std::move(dispatcher), readOnly));
  return out;
}

}  // namespace plugins::mail_processing
