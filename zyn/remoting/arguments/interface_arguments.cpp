// zyn/remoting/arguments/interface_arguments.cpp
#include "zyn/remoting/arguments/interface_arguments.h"

#include "zyn/base/format.h"
#include "zyn/base/trace.h"
#include "zyn/remoting/handles/remote_handle.h"

namespace zyn::remoting {

namespace {
constexpr uint32_t kErr = ITracer::tlERR;
}  // namespace

// A null object returns before the registry is looked at, so a null argument succeeds even with a
// context that has no registry. For a real object, a missing registry gives eNotInitialized, which
// takes the same traced path as a failed export.
result_t MarshalInterfaceArgument(iid_t iid, IObject* object, uint64_t* handle, MarshalContext* context) noexcept {
  if (handle == nullptr || context == nullptr) return eInvalidArgument;
  if (object == nullptr) {
    *handle = kNoObjectHandle;
    return sOk;
  }
  // The registry writes into a local, so a failing CreateStubEx can't leave a half-made value in
  // the caller's record.
  uint64_t made = 0;
  const result_t r =
      context->registry != nullptr ? context->registry->CreateStubEx(iid, object, &made) : eNotInitialized;
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(context->tracer, kErr) << "ZYN_remoting: Unable to marshal an object @"
                                     << static_cast<const void*>(object) << " with iid " << fmt::hex << iid
                                     << " by value";
    return r;
  }
  // Noted only after the export succeeded, so ReleaseCallExports never gives back a reference that
  // was not taken.
  if (context->exportCount < kMaxArgumentPositions) context->exports[context->exportCount++] = made;
  *handle = made;
  return sOk;
}

result_t UnmarshalInterfaceArgument(iid_t iid, const uint64_t* handle, void** out, MarshalContext* context) noexcept {
  if (handle == nullptr || context == nullptr) return eInvalidArgument;
  // Handle 0 needs no registry and accepts a null `out`, since there is no reference to hand over.
  if (*handle == kNoObjectHandle) {
    if (out != nullptr) *out = nullptr;
    return sOk;
  }
  // Tested before the registry is called: a proxy made without a place to store it would leave its
  // reference with no owner.
  if (out == nullptr) return eInvalidArgument;
  void* made = nullptr;
  const result_t r =
      context->registry != nullptr ? context->registry->CreateTemporaryProxy(*handle, iid, &made) : eNotInitialized;
  if (ZYN_FAILED(r)) {
    ZYN_TRACE(context->tracer, kErr) << "ZYN remoting: Unable to re-create an object with iid " << iid << " for handle "
                                     << HandleText{*handle} << " by value";
    return r;
  }
  *out = made;
  return sOk;
}

result_t SizeInOutBuffer(const uint32_t* capacity, vector_t<uint8_t>* vector, MarshalContext* context) noexcept {
  if (capacity == nullptr || vector == nullptr) return eInvalidArgument;
  // The context serves only for tracing here, so unlike in the two functions above it may be null.
  ITracer* tracer = context != nullptr ? context->tracer : nullptr;
  // A peer chooses the capacity: a buffer beyond any stream read this
  // system makes is refused before anything is allocated.
  bool allocated = *capacity <= kMaxInOutBufferSize;
  if (allocated) {
    // The function is noexcept, so an exception from resize that left it would end the process; it
    // becomes the same refusal as a capacity above the limit.
    try {
      vector->resize(*capacity);
    } catch (...) {
      allocated = false;
    }
  }
  // Both refusals meet here. A capacity of 67108865, one above the limit, arrives without resize
  // having been tried.
  if (!allocated) {
    ZYN_TRACE(tracer, kErr) << "ZYN remoting: Cannot allocate " << *capacity << " elements of a vector";
    return eOutOfMemory;
  }
  return sOk;
}

namespace {

// The in-out range rule over a buffer's first byte and size; true when the
// buffer may be cut to the range's length.
bool KeptToBuffer(InOutState* state, const uint8_t* first, size_t size, range_t<uint8_t> working) noexcept {
  // Once one position has failed, the later ones are neither counted nor checked, so the first
  // error and its position stay in the state.
  if (state == nullptr || ZYN_FAILED(state->result)) return false;
  ITracer* tracer = state->context != nullptr ? state->context->tracer : nullptr;
  // Counted before the checks, so a position that fails is itself included in both counters.
  if (state->context != nullptr) ++state->context->position;
  ++state->position;
  // The cut moves only the end of the buffer, so the result has to begin at the first byte. In an
  // 8-byte buffer a range of 3 bytes at offset 2 lies inside and is still refused.
  if (working.begin() != first) {
    ZYN_TRACE(tracer, kErr)
        << "ZYN remoting: An in-out parameter of the range_t<> type must not be modified to point to another storage.";
    state->result = eNotMatched;
    return false;
  }
  // Equal sizes pass: for a buffer of 8 bytes, a length of 8 is kept and 9 gives eInvalidSize.
  if (working.size() > size) {
    ZYN_TRACE(tracer, kErr)
        << "ZYN remoting: An in-out parameter of the range_t<> type must not be resized beyond its original size.";
    state->result = eInvalidSize;
    return false;
  }
  state->result = sOk;
  return true;
}

}  // namespace

// A null vector returns before KeptToBuffer, so such a position is not counted and the state stays
// as it was.
void CheckInOutRange(InOutState* state, vector_t<uint8_t>* vector, range_t<uint8_t> working) noexcept {
  if (vector == nullptr) return;
  if (KeptToBuffer(state, vector->data(), vector->size(), working)) vector->resize(working.size());  // shrinking never allocates
}

// Only the range object is replaced; the storage behind it is neither resized nor written.
void CheckInOutRange(InOutState* state, range_t<uint8_t>* buffer, range_t<uint8_t> working) noexcept {
  if (buffer == nullptr) return;
  if (KeptToBuffer(state, buffer->begin(), buffer->size(), working)) {
    *buffer = range_t<uint8_t>(buffer->begin(), buffer->begin() + working.size());
  }
}

}  // namespace zyn::remoting
