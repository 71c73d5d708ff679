// plugins/mail_processing/options_pages/page_templates.cpp
#include "plugins/mail_processing/options_pages/page_templates.h"

namespace plugins::mail_processing {
namespace {

using dialog::ControlKind;
// WS_CHILD gives 0x40000000, DS_SETFONT 0x40 and DS_FIXEDSYS 0x08. The last two together let the
// "MS Shell Dlg" face map to the system's dialog font; a test checks the sum.
constexpr uint32_t kPageStyle = dialog::WS_CHILD | dialog::DS_SETFONT | dialog::DS_FIXEDSYS;  // 0x40000048

}  // namespace

// Built on the first call and shared afterwards. Rectangles are left, top, width and height: the
// title, button and group box all end at 274 (36+238, 224+50, 7+267), leaving a margin of 7 on the
// 281-wide page, and the group box runs from 90 to 151 around the three check boxes.
const dialog::DialogTemplate& PageAntivirusTemplate() noexcept {
  static const dialog::DialogTemplate t{
      216,
      kPageStyle,
      dialog::WS_EX_CONTROLPARENT,
      u"MS Shell Dlg",
      8,
      281,
      241,
      {
          {kIdIcon, ControlKind::kIcon, u"", {7, 10, 21, 20}, 0, 0, 0},
          {kIdTitle, ControlKind::kStatic, u"Title", {36, 10, 238, 16}, 0, 0, 0},
          {kIdState, ControlKind::kStatic, u"Static", {36, 33, 238, 8}, 0, 0, 0},
          {kIdHint, ControlKind::kStatic, u"Static\nStatic", {36, 48, 238, 16}, 0, 0, 0},
          {kIdSettingsButton, ControlKind::kPushButton, u"Settings", {224, 66, 50, 14}, dialog::WS_TABSTOP, 0, 0},
          {kIdSettingsGroup, ControlKind::kGroupBox, u"Settings", {7, 90, 267, 61}, 0, 0, 0},
          {kIdOnDelivery,
           ControlKind::kAutoCheckBox,
           u"Scan upon receiving",
           {14, 103, 251, 10},
           dialog::WS_TABSTOP,
           0,
           0},
          {kIdOnRead, ControlKind::kAutoCheckBox, u"Scan when read", {14, 118, 254, 10}, dialog::WS_TABSTOP, 0, 0},
          {kIdOnSend, ControlKind::kAutoCheckBox, u"Scan upon sending", {14, 134, 253, 10}, dialog::WS_TABSTOP, 0, 0},
      }};
  return t;
}

const dialog::DialogTemplate& PageUnableToConnectTemplate() noexcept {
  // Holds one control, whose last field names the bitmap resource. The tooltip test repeats its
  // rectangle.
  static const dialog::DialogTemplate t{
      217,
      kPageStyle,
      dialog::WS_EX_CONTROLPARENT,
      u"MS Shell Dlg",
      8,
      281,
      207,
      {{kIdBitmap, ControlKind::kBitmap, u"", {53, 73, 171, 50}, 0, dialog::WS_EX_TRANSPARENT, kBitmapResource}}};
  return t;
}

}  // namespace plugins::mail_processing
