#include "zyn/legacy/call_data/arguments.h"

#include <cstring>
#include <string>

namespace zyn::legacy::call_data {
namespace {

void* AsPointer(uint64_t word) noexcept { return reinterpret_cast<void*>(static_cast<uintptr_t>(word)); }

// The address field of a record passed by value: the present mark when the
// value is given (the receiver passes a pointer to the record's data only
// then), none otherwise. Never a reference kept for the reply.
void* PlainMark(bool present) noexcept { return present ? AsPointer(kPresentMark) : nullptr; }
// The kinds the receiver passes as a pointer to the record's data.
bool IsPassedAsPointer(uint32_t kind) noexcept {
  return kind == kKindNarrowString || kind == kKindWideString || kind == kKindBuffer || kind == kKindObject ||
         kind == kKindSerializable;
}

result_t WriteSerializable(CallDataWriter* w, uint32_t type, void* object, void* address,
                           const ArgumentConverters& c) noexcept {
  uint32_t size = kSerializableRoom;
  if (const result_t r = w->AddRecord(type, nullptr, size, address); ZYN_FAILED(r)) return r;
  // An empty serialized form: the record is only the room.
  if (object == nullptr || c.serialize == nullptr) return sOk;
  for (int growth = 0;; ++growth) {
    uint32_t written = 0;
    const result_t r = c.serialize(c.context, object, w->LastRecordData(), size, &written);
    // The record carries the serialized form and 4096 bytes of room for the
    // callee to write a grown object back.
    if (ZYN_SUCCEEDED(r)) return w->ResizeLastRecord((written <= size ? written : size) + kSerializableRoom);
    if (r != eBufferTooSmall) return r;
    if (growth == kMaxSerializableGrowth) return eBufferTooSmall;
    size += kSerializableRoom;
    if (const result_t g = w->ResizeLastRecord(size); ZYN_FAILED(g)) return g;
  }
}

}  // namespace

result_t WriteArguments(CallDataWriter* w, std::span<const uint32_t> types, std::span<const uint64_t> values,
                        const ArgumentConverters& c) noexcept {
  size_t v = 0;
  for (const uint32_t type : types) {
    if (v >= values.size()) return eInvalidArgument;
    const uint64_t word = values[v++];
    const bool byReference = (type & kByReference) != 0;
    const uint32_t kind = KindOf(type);
    // By reference: where the value lives here (kept for the reply). By
    // value: a string, buffer, object or serializable is present when its
    // word is not null; other values are copied whatever the field says.
    void* address = byReference ? AsPointer(word) : PlainMark(word != 0 && IsPassedAsPointer(kind));
    result_t r = sOk;
    switch (kind) {
      case 4:
      case 6:
      case 25:
      case 27:
      case 5:
      case 30: {
        const uint32_t size = (kind == 5 || kind == 30) ? 8 : 4;
        uint8_t bytes[8] = {};
        if (!byReference) {
          for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
        } else if (address != nullptr) {
          std::memcpy(bytes, address, size);
        }
        r = w->AddRecord(type, bytes, size, address);
        break;
      }
      case kKindNarrowString: {
        const char* text = static_cast<const char*>(AsPointer(word));
        const size_t length = text != nullptr ? std::strlen(text) : 0;
        if (length + 1 > UINT32_MAX) return eInvalidSize;
        r = text != nullptr ? w->AddRecord(type, text, static_cast<uint32_t>(length + 1), address)
                            : w->AddRecord(type, "", 1, address);
        break;
      }
      case kKindWideString: {
        const char16_t* text = static_cast<const char16_t*>(AsPointer(word));
        const size_t length = text != nullptr ? std::char_traits<char16_t>::length(text) : 0;
        if (2 * length + 2 > UINT32_MAX) return eInvalidSize;
        static constexpr char16_t kEmpty[1] = {0};
        r = w->AddRecord(type, text != nullptr ? text : kEmpty, static_cast<uint32_t>(2 * length + 2), address);
        break;
      }
      case kKindBuffer: {
        if (v >= values.size()) return eInvalidArgument;
        const uint64_t sizeWord = values[v++];
        uint64_t size = sizeWord;
        if ((type & kSizeByPointer) != 0) {
          uint32_t through = 0;
          if (AsPointer(sizeWord) != nullptr) std::memcpy(&through, AsPointer(sizeWord), sizeof through);
          size = through;
        }
        if (size > UINT32_MAX) return eInvalidSize;
        void* buffer = AsPointer(word);
        const bool copyIn = buffer != nullptr && (type & kOutObject) == 0;
        r = w->AddRecord(type, copyIn ? buffer : nullptr, static_cast<uint32_t>(size), address);
        break;
      }
      case kKindObject: {
        // By reference, the word must say where the object lives (bit 20):
        // the reply writes the object handed back there. Without it the word
        // is the object itself, and the reply would overwrite its first word.
        if (byReference && (type & kObjectPointer) == 0) return eInvalidArgument;
        void* object = AsPointer(word);
        if ((type & kObjectPointer) != 0) {
          void* pointed = nullptr;
          if (object != nullptr) std::memcpy(&pointed, object, sizeof pointed);
          object = pointed;
        }
        uint64_t handle = 0;
        if ((type & kNoConversion) != 0) {
          handle = reinterpret_cast<uintptr_t>(object);
        } else if (object != nullptr && c.objectToHandle != nullptr) {
          handle = c.objectToHandle(c.context, object);
        }
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(handle >> (8 * i));
        r = w->AddRecord(type, bytes, 8, address);
        break;
      }
      case kKindSerializable:
        r = WriteSerializable(w, type, AsPointer(word), address, c);
        break;
      default:
        r = w->AddRecord(type, nullptr, 0, address);
        break;
    }
    if (ZYN_FAILED(r)) return r;
  }
  return sOk;
}

}  // namespace zyn::legacy::call_data
