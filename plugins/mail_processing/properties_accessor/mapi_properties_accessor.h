// plugins/mail_processing/properties_accessor/mapi_properties_accessor.h
//
// `plugins::mail_processing::MapiPropertiesAccessor`: the one road by which
// the mail model reads and changes the properties of a MAPI message or
// attachment. It fetches one tag at a time, converts the value into a
// zyn::SerValue, remembers what it fetched (also a missing property or a
// failed read), opens property streams (keeping the last one for reuse),
// writes, deletes, and saves when something changed. Also `IsSmimeMessage`.
//
//   auto message = MapiPropertiesAccessor::Create(tracer, mapi, imessage);
//   auto attach = MapiPropertiesAccessor::Create(tracer, mapi, iattach, message);
//   std::optional<zyn::SerValue> subject = message->FindProperty(mapi::PR_SUBJECT_W);
//   zyn::result_t saved = message->SaveAndClose();   // end of processing, owning thread
//
// Thread rule: every call on the thread that owns the MAPI object (the
// dispatcher brings the scanner's calls there); no locks. Failing MAPI calls
// throw plugins::helpers::HResultCodeException with the HRESULT; the
// accessor's own failures throw zyn::CheckResultFailedException.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/storage.h"
#include "platform/mapi/mapi.h"
#include "plugins/mail_processing/mapi_loader/mapi_function_table.h"
#include "zyn/base/itracer.h"
#include "zyn/base/object.h"
#include "zyn/base/result.h"
#include "zyn/meta/ser_value.h"

namespace plugins::mail_processing {

// Access bits of a stream request (IMailPart::GetStream): 1 read, 2 write;
// open bits: 2 create.
inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessWrite = 2;
inline constexpr uint32_t kOpenCreate = 2;

// The MAPI storage access and open flags of a stream request: write gives
// read-write (2) with read, else write-only (1), and MAPI_MODIFY; without
// write, read-only (0) and no flags; create adds MAPI_CREATE.
struct StreamOpenMode {
  uint32_t access = 0;
  uint32_t flags = 0;
};
StreamOpenMode ToStreamOpenMode(uint32_t accessBits, uint32_t openBits) noexcept;

// The text of a FILETIME in local time: "2024/03/05 07:08:09"; for a time the
// system cannot convert, "invalid time 0x" and the 16 hexadecimal digits.
std::string FormatLocalFileTime(const mapi::FILETIME& time);

// A MAPI value as a zyn::SerValue by its property type: 3 -> kInt32, 6 ->
// kUInt64, 11 -> kInt16 (the 16 bits as stored), 30 -> kString, 31 ->
// kWString, 64 -> FormatLocalFileTime as kString, 258 -> kByteVector. Any
// other type throws zyn::CheckResultFailedException with eUnexpected.
zyn::SerValue PropValueToSerValue(const mapi::SPropValue& value);

class MapiPropertiesAccessor {
 public:
  // MapiPropertiesAccessor::Create()
  //
  // An accessor over `object` (which gets one more COM reference); an
  // attachment's accessor has its message's accessor as `parent`, which it
  // marks dirty when it saves and which saves it first at SaveAndClose.
  static std::shared_ptr<MapiPropertiesAccessor> Create(zyn::objptr_t<zyn::ITracer> tracer,
                                                        std::shared_ptr<const MapiFunctionTable> mapi,
                                                        mapi::IMAPIProp* object,
                                                        std::shared_ptr<MapiPropertiesAccessor> parent = nullptr);

  // Unless closed: SaveChanges, a failure traced at level 300 and swallowed.
  // Then the parent, the cached stream, the cache, the object, the table and
  // the tracer are released, in this order.
  ~MapiPropertiesAccessor();
  MapiPropertiesAccessor(const MapiPropertiesAccessor&) = delete;
  MapiPropertiesAccessor& operator=(const MapiPropertiesAccessor&) = delete;

  // FindProperty; nothing throws CheckResultFailedException(eNotFound).
  zyn::SerValue GetProperty(mapi::ULONG tag);
  // From the cache when the tag is there: a read value is copied; a missing
  // one (ePropertyNotFound) or any other non-negative result gives nothing; a
  // remembered failure throws CheckResultFailedException with its code.
  // Otherwise LoadProperty.
  std::optional<zyn::SerValue> FindProperty(mapi::ULONG tag);
  // Asks MAPI (one GetProps), converts and remembers the outcome: a value,
  // "missing" (nothing given), or the failure's code (thrown on).
  std::optional<zyn::SerValue> LoadProperty(mapi::ULONG tag);

  // MapiPropertiesAccessor::GetStreamProperty()
  //
  // The property as a stream (ToStreamOpenMode of the bits). A remembered
  // failure or missing property of the tag throws CheckResultFailedException
  // with it. The last stream opened is kept: asked again with the same tag
  // and mode, it is not opened again but cloned, so every caller gets a
  // stream of its own position, at the start (a reader is never rewound by
  // the next one). Another tag or mode releases it and opens the new one.
  com::ComPtr<com::IStream> GetStreamProperty(mapi::ULONG tag, uint32_t accessBits, uint32_t openBits);
  // OpenProperty of the object as `iid` (not cached).
  com::ComPtr<com::IUnknown> OpenPropertyObject(mapi::ULONG tag, const com::IID& iid, mapi::ULONG interfaceOptions,
                                                mapi::ULONG flags);

  // Write one string property; the next read of the tag asks MAPI. Dirty.
  void SetProperty(mapi::ULONG tag, std::string_view text);
  void SetProperty(mapi::ULONG tag, std::u16string_view text);
  // Removes the property; later reads give nothing without asking MAPI. Dirty.
  void DeleteProperty(mapi::ULONG tag);
  // Only when dirty: MAPI's SaveChanges with KEEP_OPEN_READWRITE | FORCE_SAVE
  // (a failure throws and leaves the accessor dirty), then the parent is
  // marked dirty and this accessor clean.
  void SaveChanges();

  // MapiPropertiesAccessor::SaveAndClose()
  //
  // The end of the message's processing, on the owning thread: every live
  // child accessor is saved and closed first, then this one is saved, then
  // it is closed: its MAPI object and stream are released here, later calls
  // throw CheckResultFailedException(eInvalidState), and its destructor (on
  // whatever thread lets it go last) saves nothing and touches no MAPI
  // object. A failed save is traced at level 300 and returned (the first
  // failure of the children and this one), so the message counts as not
  // saved. Closing again gives sOk. Never throws.
  [[nodiscard]] zyn::result_t SaveAndClose() noexcept;

  void MarkDirty() noexcept { m_dirty = true; }
  bool IsDirty() const noexcept { return m_dirty; }
  bool IsClosed() const noexcept { return m_closed; }
  zyn::ITracer* tracer() const noexcept { return m_tracer.get(); }
  const std::shared_ptr<const MapiFunctionTable>& mapiTable() const noexcept { return m_mapi; }

 private:
  struct CachedProperty {
    zyn::result_t result = zyn::sOk;
    zyn::SerValue value;
  };

  MapiPropertiesAccessor(zyn::objptr_t<zyn::ITracer> tracer, std::shared_ptr<const MapiFunctionTable> mapi,
                         mapi::IMAPIProp* object, std::shared_ptr<MapiPropertiesAccessor> parent);
  void CheckOpen() const;
  std::optional<zyn::SerValue> LoadUncaught(mapi::ULONG tag);
  template <typename Char>
  void SetText(mapi::ULONG tag, std::basic_string_view<Char> text);
  void Release() noexcept;

  // Released in the reverse order (see the destructor).
  zyn::objptr_t<zyn::ITracer> m_tracer;
  std::shared_ptr<const MapiFunctionTable> m_mapi;
  com::ComPtr<mapi::IMAPIProp> m_object;
  std::map<mapi::ULONG, CachedProperty> m_properties;
  mapi::ULONG m_streamTag = 0;
  uint32_t m_streamAccess = 0;
  uint32_t m_streamFlags = 0;
  com::ComPtr<com::IStream> m_stream;
  std::shared_ptr<MapiPropertiesAccessor> m_parent;
  std::vector<std::weak_ptr<MapiPropertiesAccessor>> m_children;
  bool m_dirty = false;
  bool m_closed = false;
};

// plugins::mail_processing::IsSmimeMessage()
//
// Whether the message of `message` (its accessor) is signed or encrypted: its
// PR_MESSAGE_CLASS_A contains "SMIME", the letters A to Z compared without
// case (other bytes as they are). No class: false. Owning thread; throws what
// FindProperty throws.
bool IsSmimeMessage(MapiPropertiesAccessor& message);

}  // namespace plugins::mail_processing
