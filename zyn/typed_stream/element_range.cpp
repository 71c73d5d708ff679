// zyn/typed_stream/element_range.cpp
//
// The element-range walks: the items of an array, vector or range with one
// decoding of their description. Each item goes through the same step as a
// per-value walk of it (WriteItem / ReadItem), so the bytes of a range are
// exactly the concatenation of the items' own bytes.
#include "zyn/typed_stream/internal/walk.h"
#include "zyn/typed_stream/serializer.h"

namespace zyn {

namespace {

uint64_t Items(const TypeDescription& element, const uint8_t* begin, const uint8_t* end) noexcept {
  if (element.size == 0 || end <= begin) return 0;
  return static_cast<uint64_t>(end - begin) / element.size;
}

}  // namespace

result_t BinarySerializer3::WriteElementRange(const TypeDescription* element, WalkContext* context,
                                              const ElementRange* range) {
  if (range->begin == range->end) return sOk;
  if (context->nesting > detail::kMaxNesting || element->size == 0) return ReportUnknownType(context);
  detail::DecodedType t;
  if (!detail::DecodeType(*element, t)) return ReportUnknownType(context);
  const uint64_t n = Items(*element, range->begin, range->end);
  if (t.opcode == TypeOpcode::Ref && t.nested.size == element->size) {
    WalkContext deeper = detail::typed_stream::Deeper(context);
    const ElementRange inner{&t.nested, range->begin, range->end};
    return WriteElementRange(&t.nested, &deeper, &inner);
  }
  if (t.opcode == TypeOpcode::Basic) {
    const ElementRange items{element, range->begin, range->begin + n * element->size};
    return WriteBasicRange(t.tag, context, &items);
  }
  for (uint64_t i = 0; i < n; ++i) {
    const result_t r = detail::typed_stream::WriteItem(*element, t, context, range->begin + i * element->size);
    if (ZYN_FAILED(r)) return r;
  }
  return sOk;
}

result_t BinarySerializer3::ReadElementRange(const TypeDescription* element, WalkContext* context,
                                             ElementRange* range) {
  if (range->begin == range->end) return sOk;
  if (context->nesting > detail::kMaxNesting || element->size == 0) return ReportUnknownType(context);
  detail::DecodedType t;
  if (!detail::DecodeType(*element, t)) return ReportUnknownType(context);
  const uint64_t n = Items(*element, range->begin, range->end);
  if (t.opcode == TypeOpcode::Ref && t.nested.size == element->size) {
    WalkContext deeper = detail::typed_stream::Deeper(context);
    ElementRange inner{&t.nested, range->begin, range->end};
    return ReadElementRange(&t.nested, &deeper, &inner);
  }
  if (t.opcode == TypeOpcode::Basic) {
    ElementRange items{element, range->begin, range->begin + n * element->size};
    return ReadBasicRange(t.tag, context, &items);
  }
  for (uint64_t i = 0; i < n; ++i) {
    const result_t r = detail::typed_stream::ReadItem(*element, t, context, range->begin + i * element->size);
    if (ZYN_FAILED(r)) return r;
  }
  return sOk;
}

}  // namespace zyn
