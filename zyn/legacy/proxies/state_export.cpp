/*
 * Turns an object's properties into bytes written by the core and hands them to the peer.
 * ExportObjectState calls the core's export entry once to measure and then to write, passing one
 * stack-held context to both callbacks. StateFilter picks the properties, while
 * StateObjectConverter swaps object references for handles and may create stubs on the same
 * connection as it goes.
 */
#include "zyn/legacy/proxies/state_export.h"

#include <new>
#include <vector>

#include "zyn/legacy/proxies/served_methods.h"

namespace zyn::legacy {
namespace {

using dvcore::DravelObject;
using dvcore::legacy_result_t;

// The size of the buffer for a reported state size.
uint64_t BufferFor(uint64_t size) noexcept { return 2 * size + 512; }

}  // namespace

legacy_result_t StateFilter(DravelObject*, uint32_t id, const void* value, void*) noexcept {
  if (value == nullptr || dvcore::PropertyKind(id) == dvcore::kKindPointer) return dvcore::kUnspecified;
  return dvcore::kOk;
}

legacy_result_t StateObjectConverter(DravelObject* object, DravelObject* referred, uint64_t* handle,
                                     void* context) noexcept {
  if (handle == nullptr) return dvcore::kOk;
  *handle = 0;
  auto* c = static_cast<StateExportContext*>(context);
  if (c == nullptr || c->connection == nullptr || c->records == nullptr || referred == nullptr) return dvcore::kOk;
  // Tested before the core is asked, so a self reference needs no stub.
  if (referred == object) {
    *handle = kSelfHandle;
    return dvcore::kOk;
  }
  DravelObject* root = c->records->root();
  // The stub is made without export, so objects referring to each other don't set off a chain of
  // state exports. If the core refuses, the 0 stored above stays.
  if (dvcore::SystemEntry<dvcore::MayHandToPeerFn>(root, dvcore::kSysMayHandToPeer)(referred) == dvcore::kTrue) {
    *handle = c->records->CreateProxyStub(c->connection, referred, false);
  }
  return dvcore::kOk;
}

result_t ExportObjectState(ProxyRecords& records, IProxyPeer& peer, ConnectionRef* connection, DravelObject* object,
                           uint64_t handle) noexcept {
  if (connection == nullptr || object == nullptr || handle == 0) return eInvalidArgument;
  DravelObject* root = records.root();
  const auto exportState = dvcore::SystemEntry<dvcore::ExportStateFn>(root, dvcore::kSysExportState);
  StateExportContext context{&records, connection};
  uint32_t needed = 0;
  // Without a converter, measuring creates no stubs; a too-small answer is accepted because only
  // the size matters here.
  legacy_result_t r = exportState(object, &needed, dvcore::kStateMode, nullptr, 0, nullptr, &StateFilter, &context);
  if (dvcore::Failed(r) && r != dvcore::kBufferTooSmall) return static_cast<result_t>(r);
  std::vector<uint8_t> buffer;
  uint32_t written = 0;
  for (int growth = 0;; ++growth) {
    // The 64-bit sum cannot wrap, and the cap below keeps the later cast to uint32_t lossless.
    const uint64_t size = BufferFor(needed);
    if (growth > kMaxStateGrowth || size > kMaxStateSize) return eStateNotExported;
    try {
      buffer.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
      return eOutOfMemory;
    }
    written = 0;
    r = exportState(object, &written, dvcore::kStateMode, buffer.data(), static_cast<uint32_t>(size),
                    &StateObjectConverter, &StateFilter, &context);
    if (r != dvcore::kBufferTooSmall) break;
    // The core's size must grow past the buffer it refused, or it never fits.
    if (written <= size) return eStateNotExported;
    needed = written;
  }
  if (dvcore::Failed(r)) return static_cast<result_t>(r);
  // Keeps SendState from being given a length beyond the buffer.
  if (written > buffer.size()) return eStateNotExported;
  const result_t sent = peer.SendState(connection, handle, buffer.data(), written);
  if (ZYN_FAILED(sent)) return sent;
  (void)dvcore::SystemEntry<dvcore::SetNumberPropertyFn>(root, dvcore::kSysSetNumberProperty)(object,
                                                                                            kPropStateImported, 1);
  return sOk;
}

}  // namespace zyn::legacy
