// plugins/mail_processing/part_streams/stream_adapter.h
//
// `plugins::mail_processing::StreamAdapter`: the IMailStream the scanner
// reads and rewrites a part's data through, over an OLE IStream such as an
// opened MAPI property. Every call that touches the stream runs on the
// MAPI-owning thread through the message's InvokeDispatcher; a write marks
// the owning object's accessor dirty, so the object is saved with it.
//
//   zyn::objptr_t<IMailStream> s = MakeStreamAdapter(stream, accessor, tracer, dispatcher, /*readOnly=*/false);
//   s->Read(&range, &done);   // any thread
//
// A framework object (count from 0, atomic, counted as live); its methods
// may be called from any thread, several at once (the dispatcher runs them
// one at a time).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/com/com.h"
#include "platform/com/storage.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.h"
#include "plugins/mail_processing/properties_accessor/mapi_properties_accessor.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing {

class StreamAdapter : public zyn::ObjectImpl<mail::IMailStream> {
 public:
  StreamAdapter(com::ComPtr<com::IStream> stream, std::shared_ptr<MapiPropertiesAccessor> accessor,
                zyn::objptr_t<zyn::ITracer> tracer, std::shared_ptr<InvokeDispatcher> dispatcher, bool readOnly);

  // Slot 3: reads up to the range's size (at most 0xFFFFFFFF bytes) into it;
  // the count into *done and the range shortened to it. eInvalidArgument for
  // a null argument.
  zyn::result_t Read(zyn::range_t<uint8_t>* buffer, uint32_t* done) noexcept override;
  // Slot 4: eAccessDenied on a read-only adapter, without reaching the
  // dispatcher; else writes (at most 0xFFFFFFFF bytes) and marks the
  // accessor and the adapter dirty.
  zyn::result_t Write(zyn::range_t<const uint8_t> data, uint32_t* done) noexcept override;
  // Slot 5: moves the stream's position (origin 0 start, 1 current, 2 end).
  zyn::result_t Seek(uint32_t origin, int64_t offset) noexcept override;
  // Slot 6: the stream's size (Stat).
  zyn::result_t GetSize(uint64_t* out) noexcept override;
  // Slot 7: eAccessDenied on a read-only adapter; else sets the size and
  // marks the adapter and the accessor dirty (a truncation is saved too).
  zyn::result_t SetSize(uint64_t size) noexcept override;
  // Slot 8: sOk at once on a clean adapter (no dispatcher, no MAPI call);
  // else commits the stream (flags 0) and the adapter is clean again.
  zyn::result_t Commit() noexcept override;

 protected:
  ~StreamAdapter() override = default;

 private:
  zyn::objptr_t<zyn::ITracer> m_tracer;
  std::shared_ptr<InvokeDispatcher> m_dispatcher;
  com::ComPtr<com::IStream> m_stream;
  std::shared_ptr<MapiPropertiesAccessor> m_accessor;
  const bool m_readOnly;
  std::atomic<bool> m_dirty{false};
};

// plugins::mail_processing::MakeStreamAdapter()
//
// A new StreamAdapter as IMailStream (the caller's reference). Throws
// zyn::CheckResultFailedException when it cannot be made.
zyn::objptr_t<mail::IMailStream> MakeStreamAdapter(com::ComPtr<com::IStream> stream,
                                                   std::shared_ptr<MapiPropertiesAccessor> accessor,
                                                   zyn::objptr_t<zyn::ITracer> tracer,
                                                   std::shared_ptr<InvokeDispatcher> dispatcher, bool readOnly);

}  // namespace plugins::mail_processing
