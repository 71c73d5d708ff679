// zyn/serialization/binary_interfaces.h
//
// The interfaces of the binary serializer as its users see them:
// `zyn::IBinarySerializer` (the host's basic service; buffers as pointer and
// size), `zyn::IBinarySerializer2` (ranges, measuring, error records), the
// mode bits `zyn::IBinarySerializer::SerMode`, and the two factories
// `zyn::IBinarySerializerFactory` and `zyn::IBinarySerializerFactory2`
// through which components get serializers of their own. The format itself
// is described in binary_format.h.
//
//   zyn::anyptr_t ref(&settings, &zyn::meta::Described<MailPluginSettings>::info);
//   uint8_t* bytes = nullptr; uint32_t size = 0;
//   result_t r = serializer->Serialize(&ref, allocator, &bytes, &size, zyn::IBinarySerializer::SerMode_Default);
//
// Every method returns a result_t and never lets an exception escape. One
// serializer may serve several threads at once. Slots are fixed; add new
// methods only at the end.
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/meta/holders.h"
#include "zyn/meta/meta_info.h"
#include "zyn/registries/registry_interfaces.h"
#include "zyn/serialization/error_info.h"
#include "zyn/serialization/sensitive_data.h"

namespace zyn {

// zyn::IBinarySerializer
//
// At its entry points an anyptr_t carries {object, the object's MetaInfo*,
// owner}.
struct IBinarySerializer : IObject {
  static constexpr iid_t uuid = 0x239FC1DBu;

  // The mode of a call (bits may be combined).
  enum SerMode : uint32_t {
    SerMode_Default = 0,
    // No size prefix before nested objects; the reader does not pass over
    // bytes it did not understand at the end of an object.
    SerMode_NoObjectSize = 0x00000008,
    // No stream header is written or read.
    SerMode_NoHeader = 0x00000010,
    // A Serialize without allocator that runs out of room goes on counting
    // and answers eBufferTooSmall with the size needed.
    SerMode_Measure = 0x00000100,
    // Every failing field stops the object (second Deserialize form only).
    SerMode_Strict = 0x00010000,
    // Reading only: a top-level object without size prefix ends where the
    // walk of its members ended. Bytes after its last member are not passed
    // over as a newer writer's additions, so *readSize tells the caller where
    // the members really ended (the call paths refuse left-over bytes). The
    // bytes written are the same with or without it.
    SerMode_ExactTopLevelEnd = 0x00020000,
    // Every object, the top-level one included, is prefixed with the
    // absolute offset of its end instead of its length.
    SerMode_ObjectEndOffsets = 0x00100000,
    // The writer emits the 12-byte "strm" header and strings carry their
    // terminating NUL; the reader expects no header.
    SerMode_StrmCompatible = 0x00200000,
  };

  // zyn::IBinarySerializer::Serialize() (slot 3)
  //
  // Writes the stream of `*object` (its record in the type word) into
  // *buffer, whose capacity is *size (a null *buffer has capacity 0, whatever
  // *size says). With `allocator` (borrowed) a buffer that is too small is
  // replaced by a block from it and left to the caller, not freed. On
  // success *size is the stream's length and *buffer its block (the
  // caller's, or a new one the caller frees through `allocator`). Results:
  //   eBufferTooSmall   no room and no allocator; *size unchanged. With
  //                     SerMode_Measure (no allocator): the size needed is
  //                     in *size, *buffer unchanged;
  //   eOutOfMemory      a larger block could not be had;
  //   eInvalidArgument  a null object, record, object reference or size, or
  //                     a stream that would reach 4 GiB;
  //   eUnknownException a null `buffer` (a failed check);
  //   the first failing field's result otherwise.
  [[nodiscard]] virtual result_t Serialize(const anyptr_t* object, IAllocator* allocator, uint8_t** buffer,
                                           uint32_t* size, uint32_t mode) noexcept = 0;

  // zyn::IBinarySerializer::Serialize() (slot 4): slot 3 with {object, type,
  // no owner} and mode 0.
  [[nodiscard]] virtual result_t Serialize(const void* object, const MetaInfo* type, IAllocator* allocator,
                                           uint8_t** buffer, uint32_t* size) noexcept = 0;

  // zyn::IBinarySerializer::Deserialize() (slot 5)
  //
  // Reads the stream `*data` into `*object`. With an object in the reference
  // (and its record) the object is restored in place and the reference is
  // left as it was. Without one, an object of the record (or, with no
  // record, of the type the stream's "unique_id" names) is created and
  // stored into the reference with its record and, as owner, the
  // serializer's allocator, which allocated it. *readSize (when not null) is
  // the number of bytes read, unless the header could not be read. Results:
  //   eInvalidSignature the header's mode word differs from the
  //                     call's non-zero low 16 mode bits;
  //   eNotMatched       (0x8000004A) the stream holds another type;
  //   eMetaInfoNotFound the stream's type is not known;
  //   eInvalidSize      (0x8000005C) the data ends inside a value;
  //   eUnspecified      (0x8000004B) malformed data;
  //   eInvalidArgument  null arguments, an object without a record, or 4 GiB
  //                     of input or more;
  // and the first failing field's result otherwise. A failed restore
  // destroys only the objects it created itself.
  [[nodiscard]] virtual result_t Deserialize(const range_t<const uint8_t>* data, anyptr_t* object, uint32_t* readSize,
                                             uint32_t mode) noexcept = 0;

  // zyn::IBinarySerializer::Deserialize() (slot 6)
  //
  // Slot 5 with {data, data + size}, the reference {*object, type, no owner}
  // and mode 0; on success *object is the object (created from the
  // serializer's allocator when *object was null). A null `data` is a failed
  // check: eUnknownException.
  [[nodiscard]] virtual result_t Deserialize(const uint8_t* data, uint32_t size, void** object,
                                             const MetaInfo* type) noexcept = 0;
};

// zyn::IBinarySerializer2
//
// The second interface of the same object. `errors` may be null; when it is
// not, a failed call stores the head of the chain of error records in
// *errors (null when none was made; the caller owns the head's reference)
// with the position every record of the chain carries. A successful call
// leaves *errors untouched.
struct IBinarySerializer2 : IObject {
  static constexpr iid_t uuid = 0x08C25A9Cu;

  // zyn::IBinarySerializer2::Serialize() (slot 3)
  //
  // As IBinarySerializer::Serialize with the buffer as a range (begin equal
  // to end counts as no buffer); measuring is never allowed. On success
  // *buffer is {data, data + size}; a new block belongs to the caller.
  [[nodiscard]] virtual result_t Serialize(const anyptr_t* object, IAllocator* allocator, const uint32_t* mode,
                                           range_t<uint8_t>* buffer, SerializerErrorInfo** errors) noexcept = 0;

  // zyn::IBinarySerializer2::Measure() (slot 4)
  //
  // The number of bytes the stream of `*object` needs in mode *mode into
  // *size; the walk's result (0 on success, not eBufferTooSmall).
  [[nodiscard]] virtual result_t Measure(const anyptr_t* object, const uint32_t* mode, uint32_t* size,
                                         SerializerErrorInfo** errors) noexcept = 0;

  // zyn::IBinarySerializer2::Deserialize() (slot 5)
  //
  // As IBinarySerializer::Deserialize; modeAndVersion[0] is the mode
  // (SerMode_Strict honoured), modeAndVersion[1] receives the header's
  // version word (1 when the mode reads no header). After the restore *data
  // is narrowed to the bytes read.
  [[nodiscard]] virtual result_t Deserialize(anyptr_t* object, uint32_t* modeAndVersion, range_t<const uint8_t>* data,
                                             SerializerErrorInfo** errors) noexcept = 0;
};

// zyn::IBinarySerializerFactory
//
// Slots are fixed; add new methods only at the end.
struct IBinarySerializerFactory : IObject {
  static constexpr iid_t uuid = 0xED899BA4u;

  // zyn::IBinarySerializerFactory::CreateSerializer() (slot 3)
  //
  // A new serializer with the factory's locator, `provider` (borrowed; may
  // be null; the serializer takes a reference), format `version` (0 or 1),
  // `useRegistry` and no transformator: its IBinarySerializer2 part into
  // *out (the only reference). A version other than 0 or 1 gives
  // eUnknownException; creation failures give their codes.
  [[nodiscard]] virtual result_t CreateSerializer(IMetaInfoRegistry* provider, uint32_t version, uint8_t useRegistry,
                                                  IBinarySerializer2** out) noexcept = 0;
};

// zyn::IBinarySerializerFactory2
struct IBinarySerializerFactory2 : IObject {
  static constexpr iid_t uuid = 0xCB835067u;

  // zyn::IBinarySerializerFactory2::CreateSerializer() (slot 3)
  //
  // A new serializer with no provider, version 0, the host's registry and
  // `transformator` (borrowed; may be null): its IBinarySerializer part into
  // *out.
  [[nodiscard]] virtual result_t CreateSerializer(ISensitiveDataTransformator* transformator,
                                                  IBinarySerializer** out) noexcept = 0;

  // zyn::IBinarySerializerFactory2::CreateSerializer() (slot 4)
  //
  // As IBinarySerializerFactory's slot 3 with a transformator.
  [[nodiscard]] virtual result_t CreateSerializer(IMetaInfoRegistry* provider, uint32_t version, uint8_t useRegistry,
                                                  ISensitiveDataTransformator* transformator,
                                                  IBinarySerializer2** out) noexcept = 0;
};

}  // namespace zyn
