// zyn/typed_stream/serializer.cpp
//
// The typed-stream serializer objects, Serialize and Deserialize, the
// per-value walk, and the restore of the caller's object when a read gives
// up its owned storage.
#include "zyn/typed_stream/serializer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "zyn/base/exception.h"
#include "zyn/base/heap.h"
#include "zyn/base/objclient.h"
#include "zyn/typed_stream/internal/walk.h"
#include "zyn/typed_stream/value_ops.h"

namespace zyn {

namespace detail::typed_stream {
namespace {

// Counts whole items and drops a trailing partial one: 28 bytes of 8-byte items give 3. An empty,
// null or reversed span gives 0, and so does a zero item size, which would otherwise divide by
// zero.
uint64_t ItemCount(const TypeDescription& element, const uint8_t* begin, const uint8_t* end) noexcept {
  if (element.size == 0 || end <= begin) return 0;
  return static_cast<uint64_t>(end - begin) / element.size;
}

// The limit is tested before adding, because a wrapped sum would turn a huge minimum into a small
// one.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Fewest stream bytes one value of `d` takes (saturating): 0 only for values
// with no content at all (void, and tuples and structures of such members).
uint64_t MinStreamBytes(const TypeDescription& d, uint32_t depth) noexcept {
  // Bounds the recursion, since a description may lead back to itself. ReadValue refuses values
  // nested beyond the same limit, so the exact figure no longer matters here.
  if (depth > kMaxNesting) return 1;
  DecodedType t;
  if (!DecodeType(d, t)) return 1;  // reading it fails anyway
  switch (t.opcode) {
    case TypeOpcode::Ref:
      // A reference adds no bytes of its own; WriteItem goes straight on to the nested value.
      return MinStreamBytes(t.nested, depth + 1);
    case TypeOpcode::Basic:
      return t.tag == static_cast<uint8_t>(ValueTag::Void) ? 0 : 1;
    case TypeOpcode::Array: {
      // The count, then each element (raw bytes: one each).
      const uint64_t count = d.size / t.nested.size;
      const uint64_t each = MinStreamBytes(t.nested, depth + 1);
      // For 100 items of at least one byte each this gives 1 + 100 = 101. The test on `each` comes
      // first so that items without content do not cause a division by zero; such an array still
      // costs its count byte.
      return SaturatingAdd(1, each != 0 && count > UINT64_MAX / each ? UINT64_MAX : count * each);
    }
    case TypeOpcode::Tuple:
    case TypeOpcode::Struct: {
      uint64_t total = 0;
      for (uint32_t l = 0; l < t.listCount; ++l) {
        MemberCursor cursor(t.lists[l], d.table, d.size, t.opcode == TypeOpcode::Struct);
        MemberEntry m{};
        MemberCursor::Step step;
        // Members follow each other in the stream with no separator or count, so the minimum of
        // the whole is the plain sum of the members' minimums.
        while ((step = cursor.Next(m)) == MemberCursor::Step::Member) {
          total = SaturatingAdd(total, MinStreamBytes(m.type, depth + 1));
        }
        // WalkMembers reports an unknown type at the malformed entry, so the partial total is of
        // no use.
        if (step == MemberCursor::Step::Malformed) return 1;
      }
      return total;
    }
    default:
      return 1;  // a presence byte or a count
  }
}

bool ReaderMayAllocate(const TypeDescription& d) noexcept {
  // Up to 64 KiB needs no backing and above 16 MiB nothing is allowed. In between, a 1 MiB object
  // must take at least 1048576 / 64 = 16384 stream bytes: a byte array of that size needs 1048577
  // and passes, while 4096 optional items of 256 bytes may need only 4097 and are refused.
  if (d.size <= kReadGrowthStep) return true;
  if (d.size > kMaxReadObjectSize) return false;
  return MinStreamBytes(d, 0) >= d.size / kMaxBytesPerStreamByte;
}

namespace {

// Collects what an object handler needs to know about the slot. The two indexes are looked up only
// when there is a table; without one both operands are null.
ObjectDescription ObjectOperands(const DecodedType& t) noexcept {
  const void* const* table = t.objectTable;
  return ObjectDescription{table,
                           table != nullptr ? table[t.index1] : nullptr,
                           table != nullptr ? table[t.index2] : nullptr,
                           t.objectBytes,
                           t.objectBytesEnd,
                           t.typeId};
}

// Tuple and structure members by `step(member, path name)`; a malformed
// entry gives "unknown type".
template <typename Step>
result_t WalkMembers(const TypeDescription& d, const DecodedType& t, Context* context, Step&& step) {
  // Tuple entries carry no names, so the cursor is told which form to decode and every tuple
  // member appears in the path as "item".
  const bool named = t.opcode == TypeOpcode::Struct;
  for (uint32_t l = 0; l < t.listCount; ++l) {
    MemberCursor cursor(t.lists[l], d.table, d.size, named);
    MemberEntry m{};
    for (;;) {
      const MemberCursor::Step s = cursor.Next(m);
      if (s == MemberCursor::Step::End) break;
      if (s == MemberCursor::Step::Malformed) return Walk::ReportUnknownType(context);
      // The first failing step ends the walk and its code is passed on unchanged. Members already
      // read keep their new values.
      const result_t r = step(m, named ? m.name : "item");
      if (ZYN_FAILED(r)) return r;
    }
  }
  return sOk;
}

// Works in two modes chosen by the context's depth. At depth 0 the pointer belongs to the caller
// and is never changed, only read through; deeper down it is set to null or to a newly made
// pointee that the owned-value list frees.
result_t ReadPointer(const DecodedType& t, Context* context, uint8_t* object) {
  uint8_t presence = 0;
  result_t r = Walk::ReadByte(context, &presence);
  if (ZYN_FAILED(r)) return r;
  // Any nonzero byte counts as present, although WriteItem writes only 0 or 1.
  const bool present = presence != 0;
  void*& pointer = *reinterpret_cast<void**>(object);
  if (context->depth == 0) {
    // The caller's storage: the pointee is read in place or not at all.
    const bool usable = pointer != nullptr && (t.nested.flags & TypeFlags::Const) == 0;
    if (present && usable) {
      // Depth 1 makes pointers inside this pointee follow the second mode, so only the first level
      // is read in place. Restorer::Item passes the same depth and must stay in step.
      NestedContext nested(context, "deref", 1);
      return Walk::ReadValue(t.nested, nested.get(), pointer);
    }
    // The stream has a pointee but the caller gave null or a const target, so there is nowhere to
    // put it.
    if (present) return Walk::ReportIndirectionStreamValid(context);
    // The stream has null but the caller gave a writable target. Since the caller's pointer is not
    // changed, the mismatch is reported instead.
    if (usable) return Walk::ReportIndirectionStreamNull(context);
    // Both sides agree on null, or the target is const and the stream has nothing for it; the
    // caller's pointer stays as it was.
    return sOk;
  }
  if (!present) {
    pointer = nullptr;
    return sOk;
  }
  void* pointee = nullptr;
  // The pointee enters the owned-value list before its content is read, so a failure further down
  // cannot leak it.
  r = Walk::MakeOwnedValue(context, t.nested, &pointee);
  if (ZYN_FAILED(r)) return r;
  // Linked before its content is read. If that read fails, the restorer recognises the address as
  // owned and sets the pointer to null.
  pointer = pointee;
  NestedContext nested(context, "deref", context->depth + 1);
  return Walk::ReadValue(t.nested, nested.get(), pointee);
}

result_t ReadOptional(const DecodedType& t, Context* context, uint8_t* object) {
  uint8_t presence = 0;
  const result_t r = Walk::ReadByte(context, &presence);
  if (ZYN_FAILED(r)) return r;
  // The flag byte lies directly behind the value: with an 8-byte value it is byte 8 of the object.
  uint8_t& has_value = object[t.nested.size];
  if (presence == 0) {
    // A value is destroyed only when there is one, and the flag is cleared with it so that the
    // owner does not destroy it a second time.
    if (has_value != 0) {
      DestroyValue(t.nested, object);
      has_value = 0;
    }
    return sOk;
  }
  if (has_value == 0) {
    // The value must be constructed before ReadValue may write into it; a value already present is
    // read over in place. The flag is set only after construction, so a throwing constructor
    // leaves the optional empty, and a failed read leaves a value that its owner still destroys.
    ConstructValue(t.nested, object);
    has_value = 1;
  }
  // The added level means that a pointer inside an optional gets an owned pointee instead of being
  // read in place.
  NestedContext nested(context, "optional_t::value()", context->depth + 1);
  return Walk::ReadValue(t.nested, nested.get(), object);
}

// Prefers the memory the range already covers and turns to owned storage only when the stream has
// more items than fit there.
result_t ReadRange(const DecodedType& t, Context* context, uint8_t* object) {
  uint64_t n = 0;
  result_t r = Walk::ReadVarint(context, &n);
  if (ZYN_FAILED(r)) return r;
  auto& range = *reinterpret_cast<RangeLayout*>(object);
  const TypeDescription& element = t.nested;
  // A range over 5 items with a count of 3 has its first three items overwritten and then ends
  // after the third. A null range with a count of 0 also takes this path and stays empty.
  if (ItemCount(element, range.begin, range.end) >= n) {
    uint8_t* end = range.begin + n * element.size;
    r = Walk::ReadElements(element, context, range.begin, end);
    // The range is shortened only after success, so a failed read leaves its bounds as the caller
    // set them.
    if (ZYN_SUCCEEDED(r)) range.end = end;
    return r;
  }
  // Refuses a count whose byte size does not fit in 64 bits before any storage is made.
  if (n > UINT64_MAX / element.size) return eOutOfMemory;
  void* storage = nullptr;
  // The storage is a vector held by the owned-value list; the range only borrows its items and is
  // valid as long as that list is.
  r = Walk::MakeOwnedValue(context, t.storage, &storage);
  if (ZYN_FAILED(r)) return r;
  auto& vector = *static_cast<VectorLayout*>(storage);
  r = ReadVectorItems(element, context, vector, n);
  if (ZYN_FAILED(r)) return r;
  // Must come after the items are read, because growth can move the vector's storage, and before
  // the range is changed, because the record copies the 16 bytes found there.
  RecordPlace(context, &range, vector.begin);
  range.begin = vector.begin;
  range.end = vector.end;
  return sOk;
}

// The places that a failed or refused read pointed at owned storage, found by
// walking the caller's object the way the reader did (pointees in place at
// the first level, elements, optional values, `any_t` contents), with at most
// twice the reader's work. Pointers to owned objects become null; ranges and
// views get back what they held before.
class Restorer {
 public:
  // Needs the owned values still alive, since it reads string and vector addresses out of them.
  // The budget is twice the items read plus 1024, so 10 visits allow 1044 items.
  Restorer(const Walk::OwnedValueList& owned, Walk::WalkState& state) noexcept
      : m_owned(owned), m_state(state), m_budget(state.visits * 2 + 1024) {
    try {
      for (const OwnedValue* v = owned.begin; v != owned.end; ++v) AddTargets(*v, m_targets);
      std::sort(m_targets.begin(), m_targets.end());
      // Set last, so a failure while collecting or sorting leaves it false and IsOwned never
      // searches a partial list.
      m_sorted = true;
    } catch (...) {
      m_targets.clear();  // looked up in the list itself instead
    }
    // Groups the records by place and keeps the recording order within a place, which PutBack
    // relies on for its search. std::less is used because the addresses come from unrelated
    // objects.
    std::sort(state.places.begin(), state.places.end(), [](const auto& a, const auto& b) {
      return a.place != b.place ? std::less<>()(a.place, b.place) : a.sequence < b.sequence;
    });
  }

  // Stops quietly where ReadValue would have failed, at too deep nesting or a description that
  // cannot be decoded: the reader stored nothing beyond that point.
  void Value(const TypeDescription& d, uint8_t* object, uint64_t depth, uint64_t nesting) noexcept {
    if (m_exhausted || nesting > kMaxNesting) return;
    DecodedType t;
    if (!DecodeType(d, t)) return;
    Item(d, t, object, depth, nesting);
  }

 private:
  // The addresses through which the reader links owned storage into an
  // object: the owned object itself (pointees), a string's text (views) and
  // a vector's storage (ranges).
  template <typename Sink>
  static void AddTargets(const OwnedValue& v, Sink& sink) {
    // The object's own address always counts, even when its description cannot be resolved. A null
    // pushed here does no harm, as IsOwned answers no for null before it looks.
    sink.push_back(v.object);
    TypeDescription resolved{};
    if (v.object == nullptr || !ResolveRefs(v.description, resolved)) return;
    DecodedType t;
    if (!DecodeType(resolved, t)) return;
    if (t.opcode == TypeOpcode::Basic) {
      switch (static_cast<ValueTag>(t.tag)) {
        case ValueTag::String8:
          sink.push_back(static_cast<const string_t*>(v.object)->data());
          break;
        case ValueTag::String16:
          sink.push_back(static_cast<const wstring_t*>(v.object)->data());
          break;
        case ValueTag::String32:
          sink.push_back(static_cast<const basic_string_t<char32_t>*>(v.object)->data());
          break;
        default:
          break;
      }
    } else if (t.opcode == TypeOpcode::Vector) {
      // This is the address ReadRange put into the range, so finding it in a range's `begin` marks
      // the range as borrowed.
      const uint8_t* begin = static_cast<const VectorLayout*>(v.object)->begin;
      if (begin != nullptr) sink.push_back(begin);
    }
  }

  // A sink that answers whether `wanted` is among the pushed addresses.
  struct Finder {
    // Offers the same push_back as a vector, so AddTargets can serve a lookup without storing the
    // addresses.
    const void* wanted;
    bool found = false;
    void push_back(const void* p) noexcept { found = found || p == wanted; }
  };

  bool IsOwned(const void* p) const noexcept {
    if (p == nullptr) return false;
    // The usual path costs a logarithmic search per pointer. Without the sorted list, each lookup
    // goes through all owned values again, which is slower but needs no list of addresses.
    if (m_sorted) return std::binary_search(m_targets.begin(), m_targets.end(), p);
    Finder finder{p};
    for (const OwnedValue* v = m_owned.begin; v != m_owned.end && !finder.found; ++v) {
      try {
        AddTargets(*v, finder);
      } catch (...) {
      }
    }
    return finder.found;
  }

  // Puts back the 16 bytes the place held before it was pointed at `target`
  // (the first record of that place and target), or zeros.
  void PutBack(void* place, const void* target) noexcept {
    // Finds the first record of this place, relying on the constructor's sort; the loop then takes
    // the earliest one with the same target.
    auto it = std::lower_bound(m_state.places.begin(), m_state.places.end(), place,
                               [](const auto& record, void* p) { return std::less<>()(record.place, p); });
    for (; it != m_state.places.end() && it->place == place; ++it) {
      if (it->target == target) {
        std::memcpy(place, it->previous, sizeof it->previous);
        return;
      }
    }
    std::memset(place, 0, 16);
  }

  // Counterpart of ReadElements: the element description is decoded once for the whole run, and
  // every item starts again at depth 0.
  void Elements(const TypeDescription& element, uint8_t* begin, uint8_t* end, uint64_t nesting) noexcept {
    const uint64_t n = ItemCount(element, begin, end);
    if (n == 0 || m_exhausted || nesting > kMaxNesting) return;
    // ReadElements fills such items as plain bytes, so they cannot hold a pointer to owned
    // storage.
    if ((element.flags & TypeFlags::TrivialCopy) != 0 && element.size == 1) return;  // raw bytes
    DecodedType t;
    if (!DecodeType(element, t)) return;
    // Unwraps the reference once for the run instead of once per item, which also spends less of
    // the budget. The sizes must match, since the step from item to item is the element's size.
    if (t.opcode == TypeOpcode::Ref && t.nested.size == element.size) {
      Elements(t.nested, begin, end, nesting + 1);
      return;
    }
    // The index is multiplied by the item size, and the loop also ends as soon as an inner item
    // uses up the budget.
    for (uint64_t i = 0; i < n && !m_exhausted; ++i) Item(element, t, begin + i * element.size, 0, nesting);
  }

  // Mirrors ReadItem case by case, including the depth and nesting passed on. A change in how the
  // reader descends or links storage needs the same change here, or places would be missed.
  void Item(const TypeDescription& d, const DecodedType& t, uint8_t* object, uint64_t depth,
            uint64_t nesting) noexcept {
    // One budget covers the whole walk. It bounds the work when the object leads to far more items
    // than were read, for instance through large vectors the reader never reached.
    if (++m_visits > m_budget) {
      m_exhausted = true;
      return;
    }
    switch (t.opcode) {
      case TypeOpcode::Ref:
        Value(t.nested, object, depth, nesting + 1);
        return;
      case TypeOpcode::Basic:
        switch (static_cast<ValueTag>(t.tag)) {
          case ValueTag::View8:
          case ValueTag::View16:
          case ValueTag::View32: {
            // The text pointer is the first field of a view. A view of text that is not owned is
            // left as it is.
            const void* text = *reinterpret_cast<const void* const*>(object);
            if (IsOwned(text)) PutBack(object, text);
            return;
          }
          case ValueTag::Any: {
            auto* any = reinterpret_cast<any_t*>(object);
            if (any->value.object != nullptr) {
              Value(any->value.description, static_cast<uint8_t*>(any->value.object), depth + 1, nesting + 1);
            }
            return;
          }
          default:
            return;
        }
      case TypeOpcode::Pointer: {
        void*& pointer = *reinterpret_cast<void**>(object);
        // Takes the same decision as ReadPointer: the caller's own pointer is followed but kept,
        // under the same null and const conditions.
        if (depth == 0) {
          if (pointer != nullptr && (t.nested.flags & TypeFlags::Const) == 0) {
            Value(t.nested, static_cast<uint8_t*>(pointer), 1, nesting + 1);
          }
        } else if (IsOwned(pointer)) {
          // Only owned targets are cleared. They are not entered, since everything reachable
          // through them is about to be freed with the list.
          pointer = nullptr;
        }
        return;
      }
      case TypeOpcode::Array:
        Elements(t.nested, object, object + (d.size / t.nested.size) * t.nested.size, nesting + 1);
        return;
      case TypeOpcode::Tuple:
      case TypeOpcode::Struct:
        // Members keep the depth of their structure, as in ReadItem. A malformed entry just ends
        // its list, because the reader stopped there too.
        for (uint32_t l = 0; l < t.listCount; ++l) {
          MemberCursor cursor(t.lists[l], d.table, d.size, t.opcode == TypeOpcode::Struct);
          MemberEntry m{};
          while (cursor.Next(m) == MemberCursor::Step::Member) Value(m.type, object + m.offset, depth, nesting + 1);
        }
        return;
      case TypeOpcode::Vector: {
        auto& v = *reinterpret_cast<VectorLayout*>(object);
        Elements(t.nested, v.begin, v.end, nesting + 1);
        return;
      }
      case TypeOpcode::Optional:
        // Without a value the bytes in front of the flag are not a constructed object and must not
        // be looked at.
        if (object[t.nested.size] != 0) Value(t.nested, object, depth + 1, nesting + 1);
        return;
      case TypeOpcode::Range: {
        auto& range = *reinterpret_cast<RangeLayout*>(object);
        // An owned range is put back without visiting its items, which go away with their vector.
        // Any other range may have been read in place, so its items can hold links of their own.
        if (IsOwned(range.begin)) {
          PutBack(object, range.begin);
        } else {
          Elements(t.nested, range.begin, range.end, nesting + 1);
        }
        return;
      }
      case TypeOpcode::Object:
      case TypeOpcode::ObjectRef:
        return;
    }
  }

  // Both are references: the list and the state must outlive the restorer, and the state's records
  // are reordered by it.
  const Walk::OwnedValueList& m_owned;
  Walk::WalkState& m_state;
  std::vector<const void*> m_targets;
  bool m_sorted = false;
  const uint64_t m_budget;
  uint64_t m_visits = 0;
  // Once set, it stays set and makes Value and Elements return at once.
  bool m_exhausted = false;
};

}  // namespace

// Takes a description that is already decoded, so a run of items can be decoded once and written
// item by item. The bytes of each case must match what the same case of ReadItem consumes.
result_t WriteItem(const TypeDescription& d, const DecodedType& t, Context* context, const uint8_t* object) {
  switch (t.opcode) {
    case TypeOpcode::Ref: {
      // The extra nesting level makes a chain of references that leads back to itself end at the
      // limit.
      Context deeper = Deeper(context);
      return Walk::WriteValue(t.nested, &deeper, object);
    }
    case TypeOpcode::Basic:
      return Walk::WriteBasicValue(t.tag, context, object);
    case TypeOpcode::Pointer: {
      const void* pointee = *reinterpret_cast<const void* const*>(object);
      // One byte tells null from present, and the pointee follows directly. A pointee reached
      // twice is written twice, and a cycle ends with an error at the nesting limit.
      const uint8_t presence = pointee != nullptr ? 1 : 0;
      const result_t r = Walk::WriteAll(context, &presence, 1);
      if (ZYN_FAILED(r) || pointee == nullptr) return r;
      NestedContext nested(context, "deref", 0);
      return Walk::WriteValue(t.nested, nested.get(), pointee);
    }
    case TypeOpcode::Array:
      // An array is written like a vector, count first, although the description already fixes the
      // number of items.
      return Walk::WriteSequence(t.nested, context, object, object + (d.size / t.nested.size) * t.nested.size);
    case TypeOpcode::Tuple:
    case TypeOpcode::Struct:
      return WalkMembers(d, t, context, [&](const MemberEntry& m, const char* name) {
        NestedContext nested(context, name, 0);
        return Walk::WriteValue(m.type, nested.get(), object + m.offset);
      });
    case TypeOpcode::Object:
    case TypeOpcode::ObjectRef: {
      // References to objects cannot be written as bytes here; without a handler the type is
      // reported as external.
      if (context->objectHandler == nullptr) return Walk::ReportExternalType(context, t.typeId);
      const ObjectDescription operands = ObjectOperands(t);
      return context->objectHandler->WriteObject(&operands, *reinterpret_cast<void* const*>(object));
    }
    case TypeOpcode::Vector: {
      const auto& v = *reinterpret_cast<const VectorLayout*>(object);
      return Walk::WriteSequence(t.nested, context, v.begin, v.end);
    }
    case TypeOpcode::Optional: {
      const uint8_t has_value = object[t.nested.size];
      const result_t r = Walk::WriteAll(context, &has_value, 1);
      // The flag byte itself is the presence byte. An empty optional ends here, so its
      // unconstructed value is never touched.
      if (ZYN_FAILED(r) || has_value == 0) return r;
      NestedContext nested(context, "optional_t::value()", 0);
      return Walk::WriteValue(t.nested, nested.get(), object);
    }
    case TypeOpcode::Range: {
      const auto& range = *reinterpret_cast<const RangeLayout*>(object);
      return Walk::WriteSequence(t.nested, context, range.begin, range.end);
    }
  }
  return Walk::ReportUnknownType(context);
}

result_t ReadItem(const TypeDescription& d, const DecodedType& t, Context* context, uint8_t* object) {
  // Counted before any work, so an item that fails is included in the restorer's budget.
  CountVisit(context);
  switch (t.opcode) {
    case TypeOpcode::Ref: {
      Context deeper = Deeper(context);
      return Walk::ReadValue(t.nested, &deeper, object);
    }
    case TypeOpcode::Basic:
      return Walk::ReadBasicValue(t.tag, context, object);
    case TypeOpcode::Pointer:
      return ReadPointer(t, context, object);
    case TypeOpcode::Array: {
      uint64_t count = 0;
      const result_t r = Walk::ReadVarint(context, &count);
      if (ZYN_FAILED(r)) return r;
      const uint64_t n = d.size / t.nested.size;
      // More items than the array holds would be written past its end.
      if (count > n) return Walk::ReportUnknownType(context);
      return Walk::ReadElements(t.nested, context, object, object + n * t.nested.size);
    }
    case TypeOpcode::Tuple:
    case TypeOpcode::Struct:
      return WalkMembers(d, t, context, [&](const MemberEntry& m, const char* name) {
        // Members inherit the depth: a pointer in a top-level structure still follows the
        // caller's-storage rules of ReadPointer. The writing side passes 0, as the distinction
        // matters only for reading.
        NestedContext nested(context, name, context->depth);
        return Walk::ReadValue(m.type, nested.get(), object + m.offset);
      });
    case TypeOpcode::Object:
    case TypeOpcode::ObjectRef: {
      if (context->objectHandler == nullptr) return Walk::ReportExternalType(context, t.typeId);
      const ObjectDescription operands = ObjectOperands(t);
      const ObjectReadRecord record = context->objectHandler->ReadObject(&operands, context);
      // A failed record ends the item before the slot is touched, so the slot keeps its former
      // object.
      if (record.failed != 0) return record.code;
      IObject*& slot = *reinterpret_cast<IObject**>(object);
      // The slot takes over the reference the record carries, without another AddRef. The former
      // object is released only after the slot holds the new one, so code run by that Release does
      // not find the old pointer there.
      IObject* former = std::exchange(slot, record.object);
      if (former != nullptr) former->Release();
      return sOk;
    }
    case TypeOpcode::Vector: {
      uint64_t count = 0;
      const result_t r = Walk::ReadVarint(context, &count);
      if (ZYN_FAILED(r)) return r;
      return ReadVectorItems(t.nested, context, *reinterpret_cast<VectorLayout*>(object), count);
    }
    case TypeOpcode::Optional:
      return ReadOptional(t, context, object);
    case TypeOpcode::Range:
      return ReadRange(t, context, object);
  }
  return Walk::ReportUnknownType(context);
}

result_t ReadVectorItems(const TypeDescription& element, Context* context, VectorLayout& v, uint64_t n) {
  // Rules out the divisions by zero that the size checks below would make.
  if (element.size == 0) return Walk::ReportUnknownType(context);
  if (n > UINT64_MAX / element.size) return eOutOfMemory;
  // This tests a single item. An empty vector is accepted whatever the size of its items, since
  // none is made.
  if (n != 0 && !ReaderMayAllocate(element)) return eOutOfMemory;
  // Whatever the vector held is replaced, not overwritten in place.
  DestroyValues(element, v.begin, v.end);
  // Marks the vector as empty at once, so that its owner does not destroy the old items again if
  // the read stops early.
  v.end = v.begin;
  if (n == 0) return sOk;
  // Items are made (and storage taken) only a few ahead of the items read:
  // the vector starts small and at most doubles after each run of items has
  // been read. Storage the vector already has is used as it is.
  const uint64_t unbacked = std::max<uint64_t>(1, kReadGrowthStep / element.size);
  // With 24-byte items a growth step holds 65536 / 24 = 2730, so the first run has 16. With
  // 8192-byte items it holds 8, so the first run has 8.
  const uint64_t first = std::min<uint64_t>(kFirstReadItems, unbacked);
  bool checked_cost = false;
  uint64_t have = 0;
  while (have < n) {
    const uint64_t capacity = ItemCount(element, v.begin, v.capacityEnd);
    const uint64_t wanted = have == 0 ? first : (have > UINT64_MAX / 2 ? UINT64_MAX : have * 2);
    // Reading 100 small items into an empty vector goes to 16, 32, 64 and 100 when each growth
    // gives just the room asked for. With room for 40 at the start it goes to 40, 80 and 100. The
    // target always exceeds `have`, so the loop ends.
    const uint64_t target = std::min(n, std::max(wanted, capacity));
    // The minimum size needs a walk of the description, so it is worked out at most once, and only
    // when new storage beyond one growth step is wanted.
    if (target > capacity && target > unbacked && !checked_cost) {
      // Items that carry no stream bytes would let a count alone claim any
      // amount of memory; they get no more than one growth step of storage.
      // (Runs of 1-byte TrivialCopy items travel as raw bytes, one byte each.)
      const bool raw = (element.flags & TypeFlags::TrivialCopy) != 0 && element.size == 1;
      if (!raw && MinStreamBytes(element, 0) == 0) return eOutOfMemory;
      checked_cost = true;
    }
    result_t r = GrowVectorForReading(element, v, have, target);
    if (ZYN_FAILED(r)) return r;
    // Reads only the new items. The addresses are taken from the vector again in each round
    // because growth may have moved its storage.
    r = Walk::ReadElements(element, context, v.begin + have * element.size, v.begin + target * element.size);
    if (ZYN_FAILED(r)) return r;
    have = target;
  }
  return sOk;
}

// Must be called while the place still has its old content. Its failure is swallowed, since losing
// a record only makes the restore less exact.
void RecordPlace(Context* context, void* place, const void* target) noexcept {
  Walk::WalkState* state = context->state;
  if (state == nullptr) return;
  try {
    // The current number of records serves as the sequence, which keeps the recording order known
    // after the restorer sorts by address.
    Walk::WalkState::Place record{place, target, state->places.size(), {}};
    std::memcpy(record.previous, place, sizeof record.previous);
    state->places.push_back(record);
  } catch (...) {
    // Without the record the restore sets the place to null.
  }
}

}  // namespace detail::typed_stream

using detail::typed_stream::Context;
using detail::typed_stream::NestedContext;

// --- The walk ---------------------------------------------------------------

result_t BinarySerializer3::WriteValue(const TypeDescription& d, WalkContext* context, const void* object) {
  // Every nested step raises this level, so descriptions or objects that lead back to themselves
  // end with an error instead of exhausting the stack.
  if (context->nesting > detail::kMaxNesting) return ReportUnknownType(context);
  detail::DecodedType t;
  if (!detail::DecodeType(d, t)) return ReportUnknownType(context);
  return detail::typed_stream::WriteItem(d, t, context, static_cast<const uint8_t*>(object));
}

// Checks nesting and decodes, then leaves the work to ReadItem. Restorer::Value makes the same two
// checks, so both stop at the same places.
result_t BinarySerializer3::ReadValue(const TypeDescription& d, WalkContext* context, void* object) {
  if (context->nesting > detail::kMaxNesting) return ReportUnknownType(context);
  detail::DecodedType t;
  if (!detail::DecodeType(d, t)) return ReportUnknownType(context);
  return detail::typed_stream::ReadItem(d, t, context, static_cast<uint8_t*>(object));
}

result_t BinarySerializer3::WriteSequence(const TypeDescription& element, WalkContext* context, const uint8_t* begin,
                                          const uint8_t* end) {
  const uint64_t count = detail::typed_stream::ItemCount(element, begin, end);
  result_t r = WriteVarint(context, count);
  // An empty sequence is just its count; nothing else is written.
  if (ZYN_FAILED(r) || count == 0) return r;
  // Runs of single trivially copied bytes go out in one call. ReadElements tests the same
  // condition, and the two must agree or the reader would take the bytes for separately encoded
  // items.
  if ((element.flags & TypeFlags::TrivialCopy) != 0 && element.size == 1) return WriteAll(context, begin, count);
  NestedContext nested(context, "[]", 0);
  // ElementRange is also used for reading and so has non-const pointers, hence the casts. The end
  // is computed from the count, so a partial trailing item is left out.
  const ElementRange range{&element, const_cast<uint8_t*>(begin), const_cast<uint8_t*>(begin) + count * element.size};
  return WriteElementRange(&element, nested.get(), &range);
}

result_t BinarySerializer3::ReadElements(const TypeDescription& element, WalkContext* context, uint8_t* begin,
                                         uint8_t* end) {
  if (begin == end) return sOk;
  if ((element.flags & TypeFlags::TrivialCopy) != 0 && element.size == 1) {
    return ReadAll(context, begin, static_cast<uint64_t>(end - begin));
  }
  // Depth starts again at 0 for items, so a pointer inside an element is read through as it stands
  // and gets no owned pointee, even in a nested vector.
  NestedContext nested(context, "[]", 0);
  ElementRange range{&element, begin, end};
  return ReadElementRange(&element, nested.get(), &range);
}

result_t BinarySerializer3::MakeOwnedValue(WalkContext* context, const TypeDescription& d, void** object) {
  // Without a list there is nobody to free the value, so nothing is made.
  if (context->ownedValues == nullptr) return eNotSupported;
  if (!detail::typed_stream::ReaderMayAllocate(d)) return eOutOfMemory;
  void* block = detail::ProcessHeapAlloc(d.size);
  if (block == nullptr) return eOutOfMemory;
  try {
    detail::ConstructValue(d, block);
  } catch (...) {
    // No holder owns the block yet, so a throwing constructor would leak it without this.
    detail::ProcessHeapFree(block);
    throw;
  }
  // From here on the holder is responsible for both the object and its block, on success through
  // the list and on failure by its destructor.
  OwnedValue holder(d, block);
  if (!AppendOwnedValue(*context->ownedValues, holder)) return eOutOfMemory;  // `holder` frees the object
  *object = block;
  return sOk;
}

// Takes over `value` only on success. A false return leaves both the list and `value` as they
// were, so the caller's holder still frees its object.
bool BinarySerializer3::AppendOwnedValue(OwnedValueList& list, OwnedValue& value) noexcept {
  constexpr uint64_t kMaxHolders = 0x555555555555555ull;
  if (list.end == list.capacityEnd) {
    const uint64_t count = static_cast<uint64_t>(list.end - list.begin);
    if (count >= kMaxHolders) return false;
    // Capacity goes 4, 8, 16 and so on up to the cap, which keeps the number of copies small.
    const uint64_t capacity = count == 0 ? 4 : std::min(std::max<uint64_t>(2 * count, 4), kMaxHolders);
    auto* block = static_cast<OwnedValue*>(detail::AllocateBlock(list.allocator, capacity * sizeof(OwnedValue)));
    if (block == nullptr) return false;
    // Holders keep no pointer to themselves: they move as bytes.
    if (count != 0)
      std::memcpy(static_cast<void*>(block), static_cast<const void*>(list.begin), count * sizeof(OwnedValue));
    // The old holders are not destroyed, because their bytes now live in the new block and running
    // their destructors would free the objects.
    detail::FreeBlock(list.allocator, list.begin);
    list.begin = block;
    list.end = block + count;
    list.capacityEnd = block + capacity;
  }
  ::new (static_cast<void*>(list.end)) OwnedValue(std::move(value));
  ++list.end;
  return true;
}

void BinarySerializer3::ClearOwnedValues(OwnedValueList& list) noexcept {
  // Destroying a holder frees the value it owns. Pointers, ranges and views into these values must
  // be gone or unused by then.
  for (OwnedValue* v = list.begin; v != list.end; ++v) v->~OwnedValue();
  detail::FreeBlock(list.allocator, list.begin);
  list.begin = list.end = list.capacityEnd = nullptr;
}

// --- Serialize and Deserialize ------------------------------------------------

result_t BinarySerializer3::Serialize(const TypedRef* value, IByteStream* stream) noexcept {
  // A null object is accepted only for a description of size 0, which has no bytes to read.
  if (value == nullptr || value->description == nullptr || stream == nullptr ||
      (value->object == nullptr && value->description->size != 0)) {
    return eInvalidArgument;
  }
  // The fields are filled by position, so their order in WalkContext matters. The null list and
  // state mark this as a writing call, which owns nothing.
  WalkContext context{m_tracer, nullptr, nullptr, &stream, 0, nullptr, nullptr, 0, nullptr};
  try {
    // Deserialize puts these bytes together lowest first: 0x01 plus 0x08 shifted by 16 gives
    // 0x00080001.
    static constexpr uint8_t kHeader[4] = {0x01, 0x00, 0x08, 0x00};
    const result_t r = WriteAll(&context, kHeader, sizeof kHeader);
    if (ZYN_FAILED(r)) return r;
    return WriteValue(*value->description, &context, value->object);
  } catch (...) {
    // The method is noexcept, so an exception from the walk has to become a result code here.
    // Bytes already written stay in the stream.
    return ManageException(static_cast<ITracer*>(nullptr));
  }
}

result_t BinarySerializer3::Deserialize(IByteStream* stream, const TypedRef* value) noexcept {
  if (value == nullptr || value->description == nullptr || stream == nullptr ||
      (value->object == nullptr && value->description->size != 0)) {
    return eInvalidArgument;
  }
  // Collects everything the read had to allocate. It has to be emptied by ClearOwnedValues on
  // every path after the first value is read.
  OwnedValueList owned;
  WalkState state;
  WalkContext context{m_tracer, nullptr, nullptr, &stream, 0, m_provider, &owned, 0, &state};
  result_t r = sOk;
  try {
    uint8_t header[4] = {};
    r = ReadAll(&context, header, sizeof header);
    // Returning early is fine for the header checks, because nothing can be in the owned list yet.
    if (ZYN_FAILED(r)) return r;
    // Assembled byte by byte, so the result does not depend on the byte order of the machine.
    const uint32_t version = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                             static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
    if (version != StreamHeader) return eInvalidVersion;
    r = ReadValue(*value->description, &context, value->object);
  } catch (...) {
    // Does not return: values made before the exception still have to be unlinked and freed below.
    r = ManageException(static_cast<ITracer*>(nullptr));
  }
  if (owned.begin != owned.end) {
    // This call has no way to hand owned storage to its caller, so a read that needed some fails
    // even though all its data arrived.
    if (ZYN_SUCCEEDED(r)) r = eNotSupported;
    // Nothing of the caller's may keep pointing at storage about to be freed.
    detail::typed_stream::Restorer restorer(owned, state);
    // Starts at depth 0 and nesting 0 like the read itself, and must run before ClearOwnedValues,
    // while the owned addresses can still be compared.
    restorer.Value(*value->description, static_cast<uint8_t*>(value->object), 0, 0);
  }
  ClearOwnedValues(owned);
  // Success codes other than sOk are not passed on.
  return ZYN_FAILED(r) ? r : sOk;
}

// --- The serializer object ------------------------------------------------------

BinarySerializer3::BinarySerializer3(ITracer* tracer, uint32_t mode, ITypeProvider* provider) noexcept
    : m_tracer(tracer), m_mode(mode), m_provider(provider) {
  // Both references are held for the serializer's lifetime and given back in the destructor, so
  // the caller may drop its own after Create.
  AddRefObject(m_provider);
  AddRefObject(m_tracer);
}

BinarySerializer3::~BinarySerializer3() {
  ReleaseObject(m_provider);
  ReleaseObject(m_tracer);
}

SerializerCreationRecord BinarySerializer3::Create(ITracer* tracer, uint32_t mode, ITypeProvider* provider) noexcept {
  SerializerCreationRecord record{};
  void* block = detail::ProcessHeapAlloc(sizeof(BinarySerializer3));
  if (block == nullptr) {
    // Failure is reported in the record and not thrown, since this method is noexcept.
    record.failed = 1;
    record.code = eOutOfMemory;
    return record;
  }
  record.serializer = ::new (block) BinarySerializer3(tracer, mode, provider);
  detail::IncrementLiveObjects();
  return record;
}

// Relaxed order is enough for an increment, as the caller already holds a reference that keeps the
// object alive.
uint32_t BinarySerializer3::AddRef() noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t BinarySerializer3::Release() noexcept {
  // Acquire-release order makes every thread's earlier use of the object happen before its
  // destruction by the last one.
  const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    detail::DecrementLiveObjects();
    // The object was placed into a process-heap block, so it is destroyed by hand and the block
    // returned to that heap; plain delete would not match.
    this->~BinarySerializer3();
    detail::ProcessHeapFree(this);
  }
  return left;
}

result_t BinarySerializer3::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // An id of 0 is accepted like the interface's own id; every other id gives null and no
  // reference.
  if (iid != 0 && iid != IBinarySerializer3::uuid) {
    *out = nullptr;
    return eNoInterface;
  }
  AddRef();
  *out = static_cast<IBinarySerializer3*>(this);
  return sOk;
}

// --- The factory ------------------------------------------------------------------

BinarySerializer3Factory* BinarySerializer3Factory::Create(IServiceLocator* locator) {
  void* block = detail::ProcessHeapAlloc(sizeof(BinarySerializer3Factory));
  if (block == nullptr) throw std::bad_alloc();
  ITracer* tracer = nullptr;
  try {
    // detach gives up the smart pointer's hold, so the raw pointer carries the reference until the
    // factory's Release gives it back.
    tracer = GetInterface<ITracer>(locator).detach();
  } catch (...) {
    // Reached only before the factory is constructed, so only the raw block needs freeing.
    detail::ProcessHeapFree(block);
    throw;
  }
  auto* factory = ::new (block) BinarySerializer3Factory(tracer);
  detail::IncrementLiveObjects();
  return factory;
}

uint32_t BinarySerializer3Factory::AddRef() noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t BinarySerializer3Factory::Release() noexcept {
  const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    detail::DecrementLiveObjects();
    // Copied out first, because the member may not be read after the destructor has run.
    ITracer* tracer = m_tracer;
    this->~BinarySerializer3Factory();
    ReleaseObject(tracer);
    detail::ProcessHeapFree(this);
  }
  return left;
}

result_t BinarySerializer3Factory::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid != 0 && iid != IBinarySerializer3Factory::uuid) {
    *out = nullptr;
    return eNoInterface;
  }
  AddRef();
  *out = static_cast<IBinarySerializer3Factory*>(this);
  return sOk;
}

SerializerCreationRecord BinarySerializer3Factory::CreateSerializer(uint32_t mode, ITypeProvider* provider) noexcept {
  // The serializer takes its own reference to the tracer, so it can outlive this factory.
  return BinarySerializer3::Create(m_tracer, mode, provider);
}

// --- The class object ---------------------------------------------------------------

IObjectFactory* BinarySerializer3FactoryClass::Create() {
  void* block = detail::ProcessHeapAlloc(sizeof(BinarySerializer3FactoryClass));
  if (block == nullptr) throw std::bad_alloc();
  auto* object = ::new (block) BinarySerializer3FactoryClass();
  detail::IncrementLiveObjects();
  return object;
}

uint32_t BinarySerializer3FactoryClass::AddRef() noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t BinarySerializer3FactoryClass::Release() noexcept {
  const uint32_t left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    detail::DecrementLiveObjects();
    this->~BinarySerializer3FactoryClass();
    detail::ProcessHeapFree(this);
  }
  return left;
}

result_t BinarySerializer3FactoryClass::QueryInterface(iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (iid != 0 && iid != IObjectFactory::uuid) {
    *out = nullptr;
    return eNoInterface;
  }
  AddRef();
  *out = static_cast<IObjectFactory*>(this);
  return sOk;
}

result_t BinarySerializer3FactoryClass::CreateInstance(IServiceLocator* locator, iid_t iid, void** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  BinarySerializer3Factory* factory = nullptr;
  try {
    factory = BinarySerializer3Factory::Create(locator);
    // On success the caller's reference is added here. If the interface is not supported, the
    // release below drops the last reference and destroys the new factory.
    const result_t r = factory->QueryInterface(iid, out);
    // The pointer is cleared before the release, so the handler below cannot release the factory a
    // second time.
    std::exchange(factory, nullptr)->Release();  // the creation reference
    return r;
  } catch (...) {
    if (factory != nullptr) factory->Release();
    return ManageException(locator, "Object2Factory");
  }
}

result_t GetTypedStreamObjectFactory(IServiceLocator* /*locator*/, clsid_t clsid, IObjectFactory** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = nullptr;
  // The output is already null at this point, so a caller asking for another class gets a defined
  // value along with the error.
  if (clsid != kBinarySerializer3ClassId) return eNotImplemented;
  try {
    *out = BinarySerializer3FactoryClass::Create();
    return sOk;
  } catch (...) {
    // No exception may leave this noexcept function; whatever was thrown is reported as lack of
    // memory.
    return eOutOfMemory;
  }
}

}  // namespace zyn
