/*
 * Builds the linked records that describe a failed serializer call and renders a chain of them as
 * one line of text. A single template body serves both record classes; each class adds its own
 * result texts and one extra datum, a position or a node. Create allocates a record and hands over
 * its one reference, and Append hangs it behind the current tail, so the first record appended
 * stays the head and owns the rest through m_next. Apart from m_next and the position, a record
 * does not change after construction, and string failures surface as eOutOfMemory.
 */
#include "zyn/serialization/error_info.h"

#include <cstring>
#include <new>
#include <utility>

#include "zyn/base/exception.h"
#include "zyn/serialization/query_interface_cast.h"

namespace zyn {

namespace {

// Selects bits 12 to 31: flags of 0x00000FFF leave 0 and count as plain, while 0x00001000 does
// not.
constexpr uint32_t kPlainFieldMask = 0xFFFFF000u;

const char8_t* AsNarrow(const char* text) noexcept { return reinterpret_cast<const char8_t*>(text); }

// Appends the decimal digits of `value`.
void AppendDecimal(wstring_t& out, uint32_t value) {
  // Ten units suffice, since the largest uint32_t, 4294967295, has ten digits. Digits arrive
  // lowest first, so 305 is stored as 5, 0, 3 and read backwards; the do-while makes 0 yield one
  // digit.
  char16_t digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n != 0) out.push_back(digits[--n]);
}

// Empty text adds nothing, so a level without type and field names appears as a bare "::".
void AppendNarrow(wstring_t& out, const string_t& text) {
  if (text.empty()) return;
  // Names are narrow texts in the process locale's encoding.
  const wstring_t wide = text::NarrowToUtf16(make_range(text.data(), text.size()));
  out.append(wide.data(), wide.size());
}

// The text of `result`: the class's own one, else the general text widened
// unit by unit (the general texts are ASCII).
template <typename Self>
void AppendResultText(wstring_t& out, result_t result) {
  if (const char16_t* own = Self::OwnText(result)) {
    out.append(own, std::char_traits<char16_t>::length(own));
    return;
  }
  const ResultText general = GetResultCodeText(result);
  // The cast through unsigned char stops sign extension where char is signed: byte 0xE9 would
  // otherwise widen to 0xFFE9.
  for (size_t i = 0; i < general.length; ++i) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(general.text[i])));
  }
}

template <typename C, typename... Args>
result_t CreateRecord(IServiceLocator* locator, objptr_t<C>& out, Args&&... args) noexcept {
  objptr_t<IAllocator> allocator;
  if (locator != nullptr) (void)GetInterface(locator, allocator);  // none: the process heap
  IErrorInfo* info = nullptr;
  const result_t r =
      CreateInstanceWithAllocator<C>(locator, allocator.get(), IErrorInfo::uuid, reinterpret_cast<void**>(&info),
                                     locator, std::forward<Args>(args)...);
  if (ZYN_FAILED(r)) return r == eNoInterface ? eUnexpected : r;
  // The object was requested as IErrorInfo, so the cast back to C must start from that base;
  // another interface pointer would have a different offset. attach takes over the reference
  // without adding one.
  out.attach(static_cast<C*>(info));
  return sOk;
}

}  // namespace

namespace detail {

// m_plainField is false both for a missing field and for one with higher flag bits, so readers
// need the field name or copy to tell these apart.
template <typename Location, typename Self>
ErrorRecord<Location, Self>::ErrorRecord(IServiceLocator* locator, result_t result, const MetaInfo* type,
                                         const MetaInfoField* field, uint32_t index)
    : m_locator(locator),
      m_result(result),
      m_typeName(type != nullptr ? AsNarrow(type->name) : nullptr),
      m_fieldName(field != nullptr ? AsNarrow(field->name) : nullptr),
      m_plainField(field != nullptr && (field->flags & kPlainFieldMask) == 0),
      m_index(index),
      m_metaInfo(type != nullptr ? *type : MetaInfo{}),
      m_field(field != nullptr ? *field : MetaInfoField{}) {}

// Both bases derive from IObject, so id 0 is pinned to the IErrorInfo part, which gives the object
// one identity pointer.
template <typename Location, typename Self>
result_t ErrorRecord<Location, Self>::QueryInterface(iid_t iid, void** out) noexcept {
  return QueryInterfaceByMap<ErrorRecord, interface_entry<IErrorInfo, 0>, interface_entry<IErrorInfo>,
                             interface_entry<Location>>(this, iid, out);
}

template <typename Location, typename Self>
result_t ErrorRecord<Location, Self>::GetResult(result_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = m_result;
  return sOk;
}

template <typename Location, typename Self>
result_t ErrorRecord<Location, Self>::GetLocation(ErrorLocation* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  // Copying the names may allocate and throw. On that failure the remaining members of *out keep
  // their earlier contents.
  try {
    out->typeName = m_typeName;
    out->fieldName = m_fieldName;
  } catch (...) {
    return eOutOfMemory;
  }
  out->plainField = m_plainField ? 1 : 0;
  out->index = m_index;
  out->metaInfo = m_metaInfo;
  out->field = m_field;
  return sOk;
}

template <typename Location, typename Self>
result_t ErrorRecord<Location, Self>::GetNext(Location** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  if (!m_next) {
    *out = nullptr;
    // The end of the chain is marked by the null pointer; GetDescription stops on it and ignores
    // the code.
    return sFalse;
  }
  Location* next = m_next.get();
  next->AddRef();
  *out = next;
  return sOk;
}

// Walks outward from this record and prepends each level. With head B::y at index 2 followed by
// A::x, path is first "B::y[2]", then "A::x -> B::y[2]". Only this record's result is appended;
// those of the outer levels are not shown.
template <typename Location, typename Self>
result_t ErrorRecord<Location, Self>::GetDescription(wstring_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  try {
    wstring_t path;
    const char16_t* separator = u"";
    objptr_t<Location> current = query_interface_cast<Location>(static_cast<IErrorInfo*>(this), Location::uuid);
    while (current) {
      ErrorLocation location;
      // With a non-null argument GetLocation fails only for lack of memory, so throwing bad_alloc
      // into the handler below keeps the meaning.
      if (ZYN_FAILED(current->GetLocation(&location))) throw std::bad_alloc();
      // Each level goes to the front, so the outermost level comes first.
      wstring_t element;
      AppendNarrow(element, location.typeName);
      element.append(u"::", 2);
      AppendNarrow(element, location.fieldName);
      if (location.index != kNoErrorIndex) {
        element.push_back(u'[');
        AppendDecimal(element, location.index);
        element.push_back(u']');
      }
      element.append(separator, std::char_traits<char16_t>::length(separator));
      path.insert(0, element.data(), element.size());
      separator = u" -> ";
      objptr_t<Location> next;
      (void)current->GetNext(next.Ref());
      current = std::move(next);
    }
    path.append(u": ", 2);
    AppendResultText<Self>(path, m_result);
    *out = std::move(path);
    return sOk;
  } catch (...) {
    return eOutOfMemory;
  }
}

// Callers append innermost first, as nested calls unwind. A record already in the list must not be
// passed again: the tail would link back to it and every walk would loop forever.
template <typename Location, typename Self>
void ErrorRecord<Location, Self>::Append(Self** head, objptr_t<Self> record) noexcept {
  if (*head == nullptr) {
    *head = record.detach();
    return;
  }
  Self* tail = *head;
  while (tail->m_next) tail = tail->m_next.get();
  tail->m_next = std::move(record);
}

// The member bodies live in this source file, so another Location and Self pair needs its own
// instantiation here to link.
template class ErrorRecord<ISerializerErrorLocation, SerializerErrorInfo>;
template class ErrorRecord<IStorageErrorLocation, StorageErrorInfo>;

}  // namespace detail

result_t SerializerErrorInfo::Create(IServiceLocator* locator, result_t result, const MetaInfo* type,
                                     const MetaInfoField* field, uint32_t index,
                                     objptr_t<SerializerErrorInfo>& out) noexcept {
  return CreateRecord<SerializerErrorInfo>(locator, out, result, type, field, index);
}

result_t SerializerErrorInfo::GetPosition(uint32_t* out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  *out = m_position;
  return sOk;
}

// Goes only outward, so it must be called on the head to reach the whole chain.
void SerializerErrorInfo::SetChainPosition(uint32_t position) noexcept {
  for (SerializerErrorInfo* record = this; record != nullptr; record = record->next()) {
    record->m_position = position;
  }
}

// Returning null makes AppendResultText fall back to the general text.
const char16_t* SerializerErrorInfo::OwnText(result_t result) noexcept {
  switch (result) {
    case eInvalidArgument:
      return u"Invalid descriptor or buffer pointer passed";
    case eUnspecified:
      return u"Serializer can't deserialize specified object with specified descriptor";
    default:
      return nullptr;
  }
}

result_t StorageErrorInfo::Create(IServiceLocator* locator, result_t result, storage::IDataStorage* node,
                                  const MetaInfo* type, const MetaInfoField* field, uint32_t index,
                                  objptr_t<StorageErrorInfo>& out) noexcept {
  return CreateRecord<StorageErrorInfo>(locator, out, result, node, type, field, index);
}

result_t StorageErrorInfo::GetNode(storage::IDataStorage** out) noexcept {
  if (out == nullptr) return eInvalidArgument;
  storage::IDataStorage* node = m_node.get();
  AddRefObject(node);
  *out = node;
  return sOk;
}

// The two not-found codes match IDataStorage: GetValue reports a missing value, OpenChild a
// missing child node.
const char16_t* StorageErrorInfo::OwnText(result_t result) noexcept {
  switch (result) {
    case eInvalidType:
      return u"Invalid type of the value";
    case eFileNotFound:
      return u"Value not found";
    case ePathNotFound:
      return u"Node not found";
    default:
      return nullptr;
  }
}

int CompareRangeToCString(range_t<const uint8_t> range, const char* text) noexcept {
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  for (const uint8_t byte : range) {
    // Testing the text's end first means a zero byte in the range never matches the terminator:
    // bytes 'a', 0 against "a" give 1.
    if (*t == 0) return 1;
    if (byte != *t) return byte < *t ? -1 : 1;
    ++t;
  }
  return *t == 0 ? 0 : -1;
}

}  // namespace zyn
