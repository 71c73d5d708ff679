// zyn/remoting/arguments/interface_arguments.h
//
// How interface pointers and the in-out byte range cross a call: the
// sending side exports an object through the call's stub registry and sends
// its RemoteHandle (`MarshalInterfaceArgument`); the receiving side turns a
// handle back into a proxy, or into its own object when one comes back
// (`UnmarshalInterfaceArgument`). A null pointer travels as handle 0. For
// the in-out byte range of a stream read, `SizeInOutBuffer` sizes the called
// side's buffer to the capacity the caller sent, and `CheckInOutRange`
// checks that the called method kept to that buffer.
//
//   r = zyn::remoting::MarshalInterfaceArgument(message, &record.messageHandle, context);
//   r = zyn::remoting::UnmarshalInterfaceArgument(&record.messageHandle, record.message.VoidRef(), context);
//
// Every export made for a call is noted in its MarshalContext, so that a
// call path that gives up before the request or reply leaves can release
// those exports again (ReleaseCallExports, zyn/remoting/core).
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/remoting/core/interfaces.h"

namespace zyn::remoting {

// The largest in-out buffer a peer may ask the called side to allocate: a
// stream read of more is refused with eOutOfMemory, nothing allocated.
inline constexpr uint32_t kMaxInOutBufferSize = 64u * 1024 * 1024;

// zyn::remoting::MarshalInterfaceArgument()
//
// `object` (borrowed) as a handle in *handle: 0 for null; otherwise the
// context's registry exports it (CreateStubEx under `iid`: found again or
// new, its peer references raised by one) and the export is noted in the
// context. The registry's failure is traced and returned, *handle untouched.
[[nodiscard]] result_t MarshalInterfaceArgument(iid_t iid, IObject* object, uint64_t* handle,
                                                MarshalContext* context) noexcept;
template <typename I>
[[nodiscard]] result_t MarshalInterfaceArgument(I* object, uint64_t* handle, MarshalContext* context) noexcept {
  return MarshalInterfaceArgument(I::uuid, object, handle, context);
}

// zyn::remoting::UnmarshalInterfaceArgument()
//
// *handle as an interface pointer of `iid` in *out, with a reference the
// receiver owns: null for handle 0; otherwise the registry's
// CreateTemporaryProxy (a proxy, the local object, or the declared
// interface of an object marshalled by value). Failure traced and returned,
// *out untouched.
[[nodiscard]] result_t UnmarshalInterfaceArgument(iid_t iid, const uint64_t* handle, void** out,
                                                  MarshalContext* context) noexcept;
template <typename I>
[[nodiscard]] result_t UnmarshalInterfaceArgument(const uint64_t* handle, I** out, MarshalContext* context) noexcept {
  return UnmarshalInterfaceArgument(I::uuid, handle, reinterpret_cast<void**>(out), context);
}

// zyn::remoting::SizeInOutBuffer()
//
// Resizes *vector to *capacity zero bytes. A capacity above
// kMaxInOutBufferSize, or an allocation failure, is traced ("ZYN remoting:
// Cannot allocate <n> elements of a vector") and gives eOutOfMemory with
// the vector unchanged.
[[nodiscard]] result_t SizeInOutBuffer(const uint32_t* capacity, vector_t<uint8_t>* vector,
                                       MarshalContext* context) noexcept;

// zyn::remoting::InOutState: the position state of a marshal walk.
struct InOutState {
  MarshalContext* context = nullptr;
  result_t result = sOk;  // of the positions so far
  uint32_t position = 0;
};

// zyn::remoting::CheckInOutRange()
//
// After the called method returned: when no earlier position failed, counts
// the position and requires `working` to start at the vector's first byte
// (else eNotMatched) and to be no longer than the vector (else
// eInvalidSize), each traced; then cuts the vector to the range's length.
// The outcome is in state->result; the buffer is unchanged on failure.
void CheckInOutRange(InOutState* state, vector_t<uint8_t>* vector, range_t<uint8_t> working) noexcept;
// The same rule for a buffer of fixed storage (a caller's buffer lent to a
// target in the same process): on success *buffer's end is cut to the
// range's length.
void CheckInOutRange(InOutState* state, range_t<uint8_t>* buffer, range_t<uint8_t> working) noexcept;

}  // namespace zyn::remoting
