// plugins/mail_processing/options_pages/page_templates.h
//
// The dialog templates of the options pages as resource data: 216 (the
// anti-virus page) and 217 (the unable-to-connect page), their control ids
// and bitmap resource 224's size.
//
//   dialog::Dialog d(PageAntivirusTemplate(), &handler);
//
// Constant data; any thread.
#pragma once

#include "platform/dialog/dialog.h"

namespace plugins::mail_processing {

// Template 216.
inline constexpr int kIdIcon = 1149;
inline constexpr int kIdTitle = 1147;
inline constexpr int kIdState = 1142;
inline constexpr int kIdHint = 1148;
inline constexpr int kIdSettingsButton = 1140;
inline constexpr int kIdSettingsGroup = 1143;
inline constexpr int kIdOnDelivery = 1144;
inline constexpr int kIdOnRead = 1145;
inline constexpr int kIdOnSend = 1146;
// Template 217.
inline constexpr int kIdBitmap = 115;
inline constexpr int kBitmapResource = 224;
inline constexpr int kBitmapWidth = 257;
inline constexpr int kBitmapHeight = 82;

const dialog::DialogTemplate& PageAntivirusTemplate() noexcept;
const dialog::DialogTemplate& PageUnableToConnectTemplate() noexcept;

}  // namespace plugins::mail_processing
