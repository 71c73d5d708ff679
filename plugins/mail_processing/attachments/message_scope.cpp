// plugins/mail_processing/attachments/message_scope.cpp
#include "plugins/mail_processing/attachments/message_scope.h"

#include <algorithm>

namespace plugins::mail_processing {

// Keeps attachment accessors in a list that CloseAttachment and AnyAttachmentDirty search and
// Detach empties. An attachment number may occur more than once and an accessor may be null. Once
// Detach has run, keeping throws.
void MessageScope::KeepAttachment(mapi::ULONG number, std::shared_ptr<MapiPropertiesAccessor> accessor) {
  CheckAttached();
  m_attachments.push_back(KeptAttachment{number, std::move(accessor)});
}

void MessageScope::CloseAttachment(mapi::ULONG number) noexcept {
  for (KeptAttachment& kept : m_attachments) {
    if (kept.number == number && kept.accessor) (void)kept.accessor->SaveAndClose();
  }
}

bool MessageScope::AnyAttachmentDirty() const noexcept {
  return std::any_of(m_attachments.begin(), m_attachments.end(), [](const KeptAttachment& kept) {
    return kept.accessor && !kept.accessor->IsClosed() && kept.accessor->IsDirty();
  });
}

void MessageScope::Detach() noexcept {
  m_detached = true;
  // Moved to a local first, so code run by an accessor's destructor finds this scope already empty
  // and detached.
  std::vector<KeptAttachment> attachments = std::move(m_attachments);
  m_attachments.clear();
  attachments.clear();
  while (!m_refs.empty()) m_refs.pop_back();
}

}  // namespace plugins::mail_processing
