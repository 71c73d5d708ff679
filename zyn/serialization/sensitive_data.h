// zyn/serialization/sensitive_data.h
//
// Declares `zyn::ISensitiveDataTransformator`, the object through which the
// serializers pass members marked as specific data (field flag 0x80000000):
// a transport session protects such bytes on their way out and restores them
// on their way in. The serializer base calls it; sessions implement it.
//
//   zyn::vector_t<uint8_t> out;
//   const zyn::range_t<const uint8_t> in = bytes.as_range();
//   result_t r = transformator->TransformOutgoing(&field, &in, &out);  // 1: keep `in`, 0: use `out`
#pragma once

#include <cstdint>

#include "zyn/base/object.h"
#include "zyn/base/range.h"
#include "zyn/base/result.h"
#include "zyn/base/vector.h"
#include "zyn/meta/meta_info.h"

namespace zyn {

// zyn::ISensitiveDataTransformator
//
// Reference counted; must be usable from several threads at once, since one
// serializer may serve several calls at the same time. Slots are fixed; add
// new methods only at the end.
struct ISensitiveDataTransformator : IObject {
  static constexpr iid_t uuid = 0x1B6F80E5u;

  // zyn::ISensitiveDataTransformator::TransformOutgoing() (slot 3)
  //
  // Transforms the bytes `*input` of the member described by `field` before
  // they are written. Answers 1 to have the serializer write the input
  // unchanged (for example when there is no key), 0 when `*output` (handed
  // over empty) holds the bytes to write, or a failure, which becomes the
  // member's result. Any other positive answer is treated as eUnexpected.
  [[nodiscard]] virtual result_t TransformOutgoing(const MetaInfoField* field, const range_t<const uint8_t>* input,
                                                   vector_t<uint8_t>* output) noexcept = 0;

  // zyn::ISensitiveDataTransformator::TransformIncoming() (slot 4)
  //
  // The reverse of slot 3 for bytes that were read: 1 keeps the bytes read,
  // 0 stores `*output` in the member instead, a failure is the member's
  // result.
  [[nodiscard]] virtual result_t TransformIncoming(const MetaInfoField* field, const range_t<const uint8_t>* input,
                                                   vector_t<uint8_t>* output) noexcept = 0;
};

}  // namespace zyn
