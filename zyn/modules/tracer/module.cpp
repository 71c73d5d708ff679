// zyn/modules/tracer/module.cpp
//
// The tracer module's factory entry: the tracer core, its formatter and
// multiplexer, and the output channels of zyn/trace_channels and
// zyn/trace_files.
#include "zyn/modules/tracer/module.h"
#include "zyn/base/object.h"
#include "zyn/trace_channels/debug_output_channel.h"
#include "zyn/trace_channels/mapped_file_channel.h"
#include "zyn/trace_channels/memory_channel.h"
#include "zyn/trace_channels/stream_channel.h"
#include "zyn/trace_files/file_channel.h"
#include "zyn/trace_files/file_channel_ex.h"
#include "zyn/tracer/formatter.h"
#include "zyn/tracer/tracer.h"

zyn::result_t zynGetObjectFactory_Tracer(zyn::IServiceLocator* locator, zyn::clsid_t clsid,
                                         zyn::IObjectFactory** out) noexcept {
  return zyn::ObjectFactoryChain<
      &zyn::Tracer::GetFactory, &zyn::TraceChannelMultiplexer::GetFactory, &zyn::TraceFormatter::GetFactory,
      &zyn::FileChannel::GetFactory, &zyn::FileChannelEx::GetFactory, &zyn::DebugOutputChannel::GetFactory,
      &zyn::MemoryChannel::GetFactory, &zyn::MappedFileChannel::GetFactory, &zyn::StreamChannel::GetFactory>(
      locator, clsid, out);
}
