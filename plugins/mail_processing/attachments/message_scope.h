// plugins/mail_processing/attachments/message_scope.h
//
// `plugins::mail_processing::MessageScope`: the MAPI references of one
// message's model (the session, the message, attachment tables, opened
// attachments and their accessors). The model's objects use them through
// plain pointers while the scan runs; the scope owns them, so they are let go
// on the owning thread at the end of processing (`Detach`) whichever thread
// releases the objects, which the scanner may keep longer.
//
//   auto scope = std::make_shared<MessageScope>();
//   mapi::IMAPITable* table = scope->Keep(std::move(opened));  // owning thread, during the scan
//   scope->Detach();                                            // owning thread, at the end
//
// Thread rule: every call on the owning thread (bodies the dispatcher runs,
// or the message processor); the model's objects hold it by shared
// ownership and may be destroyed on any thread, which touches nothing here.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "platform/com/com.h"
#include "plugins/mail_processing/properties_accessor/mapi_properties_accessor.h"
#include "zyn/base/exception.h"
#include "zyn/base/result.h"

namespace plugins::mail_processing {

class MessageScope {
 public:
  MessageScope() = default;
  MessageScope(const MessageScope&) = delete;
  MessageScope& operator=(const MessageScope&) = delete;

  // MessageScope::Keep()
  //
  // Keeps `ref` until Detach and gives the plain pointer the object uses
  // meanwhile (null for a null `ref`). After Detach: throws
  // zyn::CheckResultFailedException(eInvalidState) and lets `ref` go.
  template <typename T>
  T* Keep(com::ComPtr<T> ref) {
    CheckAttached();
    T* raw = ref.Get();
    if (raw != nullptr) m_refs.emplace_back(static_cast<com::IUnknown*>(raw));  // one more reference
    return raw;
  }

  // MessageScope::KeepAttachment()
  //
  // Keeps the accessor of attachment `number` until Detach, so that it is
  // saved and closed with the message's accessor (SaveAndClose) and never
  // let go, and saved, by a part or stream released on another thread.
  void KeepAttachment(mapi::ULONG number, std::shared_ptr<MapiPropertiesAccessor> accessor);

  // MessageScope::CloseAttachment()
  //
  // Closes every kept accessor of attachment `number` (saving a pending
  // change first, see SaveAndClose), before the attachment is deleted, so no
  // later save of them writes the attachment back into the message.
  void CloseAttachment(mapi::ULONG number) noexcept;

  // Whether a kept attachment accessor has a change not saved yet.
  bool AnyAttachmentDirty() const noexcept;

  // MessageScope::Detach()
  //
  // Lets go of everything kept, accessors first (closed ones touch no MAPI
  // object; one not closed saves a pending change as its destructor does),
  // then the references in the reverse order of keeping. Again: nothing.
  void Detach() noexcept;
  bool detached() const noexcept { return m_detached; }

  ~MessageScope() { Detach(); }

 private:
  void CheckAttached() const {
    if (m_detached) throw zyn::CheckResultFailedException(__FILE__, __LINE__, zyn::eInvalidState);
  }

  struct KeptAttachment {
    mapi::ULONG number = 0;
    std::shared_ptr<MapiPropertiesAccessor> accessor;
  };
  std::vector<KeptAttachment> m_attachments;
  std::vector<com::ComPtr<com::IUnknown>> m_refs;
  bool m_detached = false;
};

}  // namespace plugins::mail_processing
