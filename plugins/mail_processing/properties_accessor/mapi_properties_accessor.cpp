// plugins/mail_processing/properties_accessor/mapi_properties_accessor.cpp
#include "plugins/mail_processing/properties_accessor/mapi_properties_accessor.h"

#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/win/system/file_time.h"
#include "platform/win/system/time_zone.h"
#include "plugins/helpers/hresult_exception.h"
#include "zyn/base/exception.h"
#include "zyn/base/string.h"
#include "zyn/base/trace.h"
#include "zyn/base/vector.h"

namespace plugins::mail_processing {

using helpers::HResultCodeException;

namespace {

// Frees a MAPI buffer through the table when it goes out of scope.
struct MapiBuffer {
  // Only a reference: the table must outlive this guard, which the accessor's shared pointer sees
  // to.
  const MapiFunctionTable& mapi;
  void* block = nullptr;
  ~MapiBuffer() {
    if (block != nullptr) mapi.MAPIFreeBuffer(block);
  }
};

void ThrowIfFailed(com::HRESULT hr, const char* file, uint32_t line) {
  // Only failure codes throw. A warning is a success code and passes, so callers must look at the
  // returned values themselves.
  if (com::FAILED(hr)) throw HResultCodeException(file, line, hr);
}

// The code a failed read leaves in the cache: MAPI's HRESULT, or the
// framework's mapping, without a trace.
zyn::result_t CodeOfCurrentException() noexcept { return helpers::ManageHResultException(nullptr); }

}  // namespace

// Without the write bit the struct's default access stands. Read and write with create gives
// STGM_READWRITE with MAPI_MODIFY and MAPI_CREATE; write alone gives STGM_WRITE with MAPI_MODIFY.
StreamOpenMode ToStreamOpenMode(uint32_t accessBits, uint32_t openBits) noexcept {
  StreamOpenMode mode;
  if ((accessBits & kAccessWrite) != 0) {
    mode.access = (accessBits & kAccessRead) != 0 ? com::STGM_READWRITE : com::STGM_WRITE;
    mode.flags = mapi::MAPI_MODIFY;
  }
  if ((openBits & kOpenCreate) != 0) mode.flags |= mapi::MAPI_CREATE;
  return mode;
}

std::string FormatLocalFileTime(const mapi::FILETIME& time) {
  const win::FILETIME utc{time.dwLowDateTime, time.dwHighDateTime};
  win::FILETIME local{};
  win::SYSTEMTIME st{};
  // Large enough for both forms: the error text needs 15 characters, 16 hex digits and the
  // terminator, 32 in all, and a normal date such as 2024/01/02 03:04:05 needs 20.
  char text[48];
  // A time that cannot be converted becomes a text with its raw value, so one bad date does not
  // make the property read fail.
  if (!win::FileTimeToLocalFileTime(&utc, &local) || !win::FileTimeToSystemTime(&local, &st)) {
    std::snprintf(text, sizeof text, "invalid time 0x%016llx",
                  static_cast<unsigned long long>(win::FileTimeToUint64(utc)));
    return text;
  }
  std::snprintf(text, sizeof text, "%04u/%02u/%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  return text;
}

// Goes by the type in the returned value, not by the tag that was asked for. Text and bytes are
// copied, so the result stays valid after the MAPI buffer is freed.
zyn::SerValue PropValueToSerValue(const mapi::SPropValue& v) {
  zyn::SerValue out;
  switch (mapi::PROP_TYPE(v.ulPropTag)) {
    case mapi::PT_LONG:
      out.Set<zyn::ser_kind::kInt32>(v.Value.l);
      break;
    case mapi::PT_CURRENCY:
      // The 64-bit integer is passed on unscaled. A currency value counts ten-thousandths, so 1.50
      // arrives as 15000.
      out.Set<zyn::ser_kind::kUInt64>(static_cast<uint64_t>(v.Value.cur));
      break;
    case mapi::PT_BOOLEAN:
      out.Set<zyn::ser_kind::kInt16>(static_cast<int16_t>(v.Value.b));
      break;
    case mapi::PT_STRING8: {
      // A null pointer reads as an empty text. The bytes are taken over as they are, with no code
      // page conversion.
      const char* text = v.Value.lpszA != nullptr ? v.Value.lpszA : "";
      out.MoveIn(zyn::string_t(reinterpret_cast<const char8_t*>(text)));
      break;
    }
    case mapi::PT_UNICODE:
      out.MoveIn(zyn::wstring_t(v.Value.lpszW != nullptr ? v.Value.lpszW : u""));
      break;
    case mapi::PT_SYSTIME: {
      const std::string text = FormatLocalFileTime(v.Value.ft);
      out.MoveIn(zyn::string_t(reinterpret_cast<const char8_t*>(text.data()), text.size()));
      break;
    }
    case mapi::PT_BINARY: {
      zyn::vector_t<uint8_t> bytes(nullptr);
      // An empty value is not appended, so its pointer is never used.
      if (v.Value.bin.cb != 0) bytes.append(v.Value.bin.lpb, v.Value.bin.lpb + v.Value.bin.cb);
      out.MoveIn(std::move(bytes));
      break;
    }
    default:
      // Types without a case are an error, which LoadProperty then remembers for the tag.
      throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eUnexpected);
  }
  return out;
}

std::shared_ptr<MapiPropertiesAccessor> MapiPropertiesAccessor::Create(zyn::objptr_t<zyn::ITracer> tracer,
                                                                       std::shared_ptr<const MapiFunctionTable> mapi,
                                                                       mapi::IMAPIProp* object,
                                                                       std::shared_ptr<MapiPropertiesAccessor> parent) {
  ZYN_CHECK(object != nullptr && mapi != nullptr);
  // Taken before the shared pointer is moved into the child. It stays valid, because the child now
  // keeps the parent alive.
  MapiPropertiesAccessor* parentRaw = parent.get();
  std::shared_ptr<MapiPropertiesAccessor> self(
      new MapiPropertiesAccessor(std::move(tracer), std::move(mapi), object, std::move(parent)));
  // The parent holds its children weakly and each child holds its parent strongly. That avoids a
  // cycle, and a parent cannot be destroyed before its children.
  if (parentRaw != nullptr) parentRaw->m_children.push_back(self);
  return self;
}

MapiPropertiesAccessor::MapiPropertiesAccessor(zyn::objptr_t<zyn::ITracer> tracer,
                                               std::shared_ptr<const MapiFunctionTable> mapi, mapi::IMAPIProp* object,
                                               std::shared_ptr<MapiPropertiesAccessor> parent)
    : m_tracer(std::move(tracer)), m_mapi(std::move(mapi)), m_object(object), m_parent(std::move(parent)) {}

// Saves what was never closed explicitly. An exception must not leave a destructor, so a failure
// is only handed to the tracer. Saving comes before Release because it needs both the object and
// the parent: a child's save marks the parent dirty, and the parent then saves in its own turn.
MapiPropertiesAccessor::~MapiPropertiesAccessor() {
  if (!m_closed) {
    try {
      SaveChanges();
    } catch (...) {
      (void)zyn::ManageException(m_tracer.get());
    }
  }
  Release();
}

void MapiPropertiesAccessor::Release() noexcept {
  m_parent.reset();
  m_stream = nullptr;
  m_properties.clear();
  m_object = nullptr;
}

void MapiPropertiesAccessor::CheckOpen() const {
  // After SaveAndClose the object pointer is null, so methods that use it call this first.
  if (m_closed) throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eInvalidState);
}

zyn::SerValue MapiPropertiesAccessor::GetProperty(mapi::ULONG tag) {
  std::optional<zyn::SerValue> value = FindProperty(tag);
  // For callers that cannot do without the value: a missing property becomes eNotFound here,
  // though the cache records it as ePropertyNotFound.
  if (!value) throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eNotFound);
  return std::move(*value);
}

std::optional<zyn::SerValue> MapiPropertiesAccessor::FindProperty(mapi::ULONG tag) {
  CheckOpen();
  auto it = m_properties.find(tag);
  // Only the first read of a tag reaches MAPI. Later ones repeat the remembered outcome, be it a
  // value, a missing property or a failure, until the tag is set, deleted or loaded again.
  if (it == m_properties.end()) return LoadProperty(tag);
  const CachedProperty& cached = it->second;
  if (cached.result == zyn::sOk) return cached.value;
  // Missing (ePropertyNotFound, which is negative as a code) gives nothing,
  // like any other non-failure; a remembered failure is thrown again.
  if (cached.result == zyn::ePropertyNotFound || ZYN_SUCCEEDED(cached.result)) return std::nullopt;
  throw zyn::CheckResultFailedException(__FILE__, __LINE__, cached.result);
}

// Does not look in the cache, so a direct call asks MAPI again and replaces the entry.
std::optional<zyn::SerValue> MapiPropertiesAccessor::LoadProperty(mapi::ULONG tag) {
  CheckOpen();
  try {
    return LoadUncaught(tag);
  } catch (...) {
    // Must be taken inside the handler, while the exception is still current.
    const zyn::result_t code = CodeOfCurrentException();
    try {
      m_properties[tag] = CachedProperty{code, {}};
    } catch (...) {
      // Not remembered: the next read asks MAPI again.
    }
    // The inner handler has ended by now, so this rethrows the original exception and not one from
    // the cache update.
    throw;
  }
}

std::optional<zyn::SerValue> MapiPropertiesAccessor::LoadUncaught(mapi::ULONG tag) {
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Get property " << zyn::fmt::hex << tag;
  mapi::SizedSPropTagArray<1> tags;
  tags.aulPropTag[0] = tag;
  mapi::ULONG count = 0;
  mapi::SPropValue* values = nullptr;
  const com::HRESULT hr = m_object->GetProps(tags.Get(), 0, &count, &values);
  // Takes over the block before the result is checked, so it is freed on every way out, including
  // the throws below.
  MapiBuffer buffer{*m_mapi, values};
  ThrowIfFailed(hr, __FILE__, __LINE__);
  ZYN_CHECK(values != nullptr && count == 1);
  const mapi::SPropValue& v = values[0];
  // GetProps can succeed as a whole and still report a failure for one property, as a value of
  // type PT_ERROR. Not found is an ordinary answer and is cached as such; other errors are thrown
  // and cached by LoadProperty.
  if (mapi::PROP_TYPE(v.ulPropTag) == mapi::PT_ERROR) {
    if (v.Value.err == mapi::MAPI_E_NOT_FOUND) {
      ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Property not found for id: " << zyn::fmt::hex << tag;
      m_properties[tag] = CachedProperty{zyn::ePropertyNotFound, {}};
      return std::nullopt;
    }
    ThrowIfFailed(v.Value.err, __FILE__, __LINE__);
  }
  zyn::SerValue value = PropValueToSerValue(v);
  m_properties[tag] = CachedProperty{zyn::sOk, value};
  return value;
}

com::ComPtr<com::IStream> MapiPropertiesAccessor::GetStreamProperty(mapi::ULONG tag, uint32_t accessBits,
                                                                    uint32_t openBits) {
  CheckOpen();
  const StreamOpenMode mode = ToStreamOpenMode(accessBits, openBits);
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Get stream property " << zyn::fmt::hex << tag
                                                 << " accessMode: " << mode.access << " openMode: " << mode.flags;
  // A tag remembered as missing or failed is refused without a MAPI call, whatever the mode. After
  // DeleteProperty, for example, a stream request throws ePropertyNotFound.
  if (auto it = m_properties.find(tag); it != m_properties.end() && ZYN_FAILED(it->second.result)) {
    throw zyn::CheckResultFailedException(__FILE__, __LINE__, it->second.result);
  }
  // Tag, access and flags must all match, so a stream opened for reading is never handed to a
  // caller that wants to write.
  if (m_stream && m_streamTag == tag && m_streamAccess == mode.access && m_streamFlags == mode.flags) {
    ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Get stream from cache";
    // One opened property, a position per reader: a clone at the start.
    com::ComPtr<com::IStream> clone;
    ThrowIfFailed(m_stream->Clone(clone.Ref()), __FILE__, __LINE__);
    // A clone begins at its source's current position. The first caller received the cached stream
    // itself and may have moved it, so the clone is rewound.
    ThrowIfFailed(clone->Seek(0, com::STREAM_SEEK_SET, nullptr), __FILE__, __LINE__);
    return clone;
  }
  // Only one stream is kept. The old one is let go before the next is opened, and if the opening
  // fails the cache stays empty.
  m_stream = nullptr;
  com::ComPtr<com::IStream> stream;
  ThrowIfFailed(m_object->OpenProperty(tag, &com::IID_IStream, mode.access, mode.flags,
                                       reinterpret_cast<com::IUnknown**>(stream.Ref())),
                __FILE__, __LINE__);
  m_stream = stream;
  m_streamTag = tag;
  m_streamAccess = mode.access;
  m_streamFlags = mode.flags;
  return stream;
}

// Nothing is cached here and the dirty flag is left alone: a caller that changes the opened object
// has to mark the accessor itself.
com::ComPtr<com::IUnknown> MapiPropertiesAccessor::OpenPropertyObject(mapi::ULONG tag, const com::IID& iid,
                                                                      mapi::ULONG interfaceOptions, mapi::ULONG flags) {
  CheckOpen();
  com::ComPtr<com::IUnknown> object;
  ThrowIfFailed(m_object->OpenProperty(tag, &iid, interfaceOptions, flags, object.Ref()), __FILE__, __LINE__);
  return object;
}

template <typename Char>
void MapiPropertiesAccessor::SetText(mapi::ULONG tag, std::basic_string_view<Char> text) {
  CheckOpen();
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Set property " << zyn::fmt::hex << tag << " value: " << text;
  // A view need not end in a terminator, and the MAPI value carries only a pointer. For the same
  // reason the text ends at its first null character.
  std::basic_string<Char> copy(text);  // an empty text passes an empty string
  mapi::SPropValue value{};
  value.ulPropTag = tag;
  if constexpr (std::is_same_v<Char, char>) {
    value.Value.lpszA = copy.data();
  } else {
    value.Value.lpszW = copy.data();
  }
  ThrowIfFailed(m_object->SetProps(1, &value, nullptr), __FILE__, __LINE__);
  m_dirty = true;
  // The entry is dropped, not replaced, so the next read returns what MAPI stored. This also
  // clears a remembered missing or failed result.
  m_properties.erase(tag);
}

// Both overloads only pick the character type. Nothing converts the text, so the tag's type must
// fit: PT_STRING8 for this one, PT_UNICODE for the next.
void MapiPropertiesAccessor::SetProperty(mapi::ULONG tag, std::string_view text) { SetText(tag, text); }
void MapiPropertiesAccessor::SetProperty(mapi::ULONG tag, std::u16string_view text) { SetText(tag, text); }

void MapiPropertiesAccessor::DeleteProperty(mapi::ULONG tag) {
  CheckOpen();
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Delete property " << zyn::fmt::hex << tag;
  mapi::SizedSPropTagArray<1> tags;
  tags.aulPropTag[0] = tag;
  ThrowIfFailed(m_object->DeleteProps(tags.Get(), nullptr), __FILE__, __LINE__);
  m_dirty = true;
  // Recorded as missing, so later reads and stream requests are answered from the cache.
  m_properties[tag] = CachedProperty{zyn::ePropertyNotFound, {}};
}

void MapiPropertiesAccessor::SaveChanges() {
  // Tested before CheckOpen, so a clean accessor may be saved even after closing, while a dirty
  // closed one throws.
  if (!m_dirty) return;
  CheckOpen();
  ZYN_TRACE(m_tracer.get(), zyn::ITracer::tlINF) << "Process property save";
  ThrowIfFailed(m_object->SaveChanges(mapi::KEEP_OPEN_READWRITE | mapi::FORCE_SAVE), __FILE__, __LINE__);
  // A child's save reaches only its parent object, so the parent has to be saved in turn.
  if (m_parent) m_parent->MarkDirty();
  // Cleared last: if the save throws, the changes still count as unsaved.
  m_dirty = false;
}

zyn::result_t MapiPropertiesAccessor::SaveAndClose() noexcept {
  if (m_closed) return zyn::sOk;
  zyn::result_t first = zyn::sOk;
  // Children go first because their saves mark this accessor dirty. With a changed attachment, the
  // child saves, the message becomes dirty, and the save below then includes it. In the other
  // order that change would miss the message's save.
  for (const std::weak_ptr<MapiPropertiesAccessor>& weak : m_children) {
    if (std::shared_ptr<MapiPropertiesAccessor> child = weak.lock()) {
      const zyn::result_t r = child->SaveAndClose();
      // Keeps the first failure but goes on, so one bad child does not stop the others from being
      // saved.
      if (ZYN_FAILED(r) && ZYN_SUCCEEDED(first)) first = r;
    }
  }
  m_children.clear();
  try {
    SaveChanges();
  } catch (...) {
    const zyn::result_t r = helpers::ManageHResultException(m_tracer.get(), "Saving the message's changes failed: ");
    if (ZYN_SUCCEEDED(first)) first = r;
  }
  // Set even when the save failed, so neither a second call nor the destructor tries again.
  m_closed = true;
  // The MAPI references go here, on the owning thread.
  m_stream = nullptr;
  m_properties.clear();
  m_object = nullptr;
  return first;
}

// Looks for "smime" anywhere in the message class, ignoring ASCII case:
// IPM.Note.SMIME.MultipartSigned matches, IPM.Note does not. A message without a class counts as
// not S/MIME, but a failed read throws, so callers must be ready for that.
bool IsSmimeMessage(MapiPropertiesAccessor& message) {
  const std::optional<zyn::SerValue> value = message.FindProperty(mapi::PR_MESSAGE_CLASS_A);
  if (!value) return false;
  const zyn::string_t& text = value->Get<zyn::ser_kind::kString>();
  std::string lowered;
  lowered.reserve(text.size());
  for (char8_t c : text.view()) {
    const char b = static_cast<char>(c);
    lowered.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
  }
  return lowered.find("smime") != std::string::npos;
}

}  // namespace plugins::mail_processing
