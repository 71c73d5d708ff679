// platform/dialog/dialog.h
//
// The headless dialog model: a dialog made from a template (`DialogTemplate`,
// the data of an extended dialog resource) whose controls are found by id and
// carry text, visibility, enabled state, check state (checked, unchecked,
// indeterminate), extended style and icon; a timer that a test fires by hand;
// a tooltip that is recorded, not shown. The options pages run their logic
// against it in place of real windows.
//
//   dialog::Dialog d(kTemplate216, &handler);
//   d.InitDialog();                            // the handler's OnInitDialog
//   d.Click(1144);                             // toggles the box, then OnCommand(1144, BN_CLICKED)
//   if (d.TimerRunning(1)) d.FireTimer(1);     // OnTimer(1)
//
// Thread rule: a dialog belongs to the thread that created it (the mail
// client's user-interface thread); nothing here is thread-safe. Handlers are
// called with no lock held and may call back into the dialog.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dialog {

// Window styles and extended styles the templates and the pages use.
inline constexpr uint32_t WS_CHILD = 0x40000000u;
inline constexpr uint32_t WS_POPUP = 0x80000000u;
inline constexpr uint32_t WS_TABSTOP = 0x00010000u;
inline constexpr uint32_t DS_SETFONT = 0x00000040u;
inline constexpr uint32_t DS_FIXEDSYS = 0x00000008u;
inline constexpr uint32_t WS_EX_CONTROLPARENT = 0x00010000u;
inline constexpr uint32_t WS_EX_TRANSPARENT = 0x00000020u;
inline constexpr uint32_t WS_EX_TOPMOST = 0x00000008u;
inline constexpr uint32_t WS_EX_LAYOUTRTL = 0x00400000u;
// Tooltip styles.
inline constexpr uint32_t TTS_ALWAYSTIP = 0x01u;
inline constexpr uint32_t TTS_NOPREFIX = 0x02u;
inline constexpr char16_t kTooltipClass[] = u"tooltips_class32";

// Button states and the click notification.
inline constexpr int BST_UNCHECKED = 0;
inline constexpr int BST_CHECKED = 1;
inline constexpr int BST_INDETERMINATE = 2;
inline constexpr uint16_t BN_CLICKED = 0;

// What a control is.
enum class ControlKind : uint8_t { kStatic, kIcon, kBitmap, kPushButton, kGroupBox, kAutoCheckBox };

// A rectangle in dialog units.
struct Rect {
  int x, y, cx, cy;
  bool operator==(const Rect&) const = default;
};

// One control of a template.
struct ControlTemplate {
  int id;
  ControlKind kind;
  std::u16string_view text;
  Rect place;
  uint32_t style;    // beyond the kind's own: WS_TABSTOP
  uint32_t exStyle;  // WS_EX_TRANSPARENT for the bitmap
  int resource;      // bitmap resource id, 0 for none
};

// A dialog template (an extended dialog resource).
struct DialogTemplate {
  int id;
  uint32_t style;
  uint32_t exStyle;
  std::u16string_view font;
  int pointSize;
  int cx, cy;
  std::vector<ControlTemplate> controls;
};

// An icon loaded from a file. Destroyed when the last handle goes.
struct Icon {
  std::string path;
  int cx, cy;
};
using IconHandle = std::shared_ptr<const Icon>;

// dialog::LoadIconFromFile()
//
// The icon in the .ico file at `path` (UTF-8) at size cx x cy, or null when
// the file cannot be read or is no icon file (its header: reserved 0, type 1,
// at least one image). Any thread.
[[nodiscard]] IconHandle LoadIconFromFile(const std::string& path, int cx, int cy);

// A control's state.
struct Control {
  int id = 0;
  ControlKind kind = ControlKind::kStatic;
  Rect place{};
  std::u16string text;
  bool visible = true;
  bool enabled = true;
  int check = BST_UNCHECKED;
  uint32_t exStyle = 0;
  IconHandle icon;
};

// The recorded tooltip of a dialog.
struct Tooltip {
  std::u16string windowClass;
  uint32_t style = 0;
  uint32_t exStyle = 0;
  int ownerControl = 0;
  Rect toolRect{};
  bool subclass = false;
  std::u16string text;
  bool active = false;
};

// dialog::DialogHandler
//
// The window messages a page answers. Each handler returns normally (a
// handler that fails traces and answers 0 itself); exceptions must not
// escape.
class DialogHandler {
 public:
  virtual ~DialogHandler() = default;
  // WM_INITDIALOG: sent once by Dialog::InitDialog.
  virtual void OnInitDialog() noexcept = 0;
  // WM_TIMER with the timer's id.
  virtual void OnTimer(int id) noexcept = 0;
  // WM_COMMAND with the control's id and its notification code.
  virtual void OnCommand(int id, uint16_t notification) noexcept = 0;
};

class Dialog {
 public:
  // A dialog with the template's controls (texts from the template, every
  // control visible and enabled, boxes unchecked) whose messages go to
  // `handler` (not owned; may be null). The dialog keeps a pointer to the
  // template, which must outlive it.
  Dialog(const DialogTemplate& dialogTemplate, DialogHandler* handler);

  // Sends WM_INITDIALOG, once: a second call does nothing (false). Kept
  // apart from construction so that the handler may already hold the dialog.
  bool InitDialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  const DialogTemplate& Template() const noexcept { return *m_template; }

  // The control `id`, or null when the dialog has none.
  Control* Find(int id) noexcept;
  const Control* Find(int id) const noexcept;

  // The Windows calls on a control by id; a missing control is skipped
  // (false, or the empty / unchecked answer).
  bool SetItemText(int id, std::u16string_view text);
  std::u16string ItemText(int id) const;
  bool Show(int id, bool visible) noexcept;
  bool Enable(int id, bool enabled) noexcept;
  bool Check(int id, int state) noexcept;
  int CheckState(int id) const noexcept;  // BST_UNCHECKED for a missing control
  bool SetExStyle(int id, uint32_t exStyle) noexcept;
  uint32_t ExStyle(int id) const noexcept;
  bool SetIcon(int id, IconHandle icon) noexcept;

  // Timers: SetTimer starts (or restarts) timer `id` with `periodMs`;
  // KillTimer stops it. Nothing fires by itself: FireTimer sends OnTimer
  // when the timer runs and says whether it did.
  void SetTimer(int id, uint32_t periodMs);
  void KillTimer(int id) noexcept;
  bool TimerRunning(int id) const noexcept;
  std::optional<uint32_t> TimerPeriod(int id) const;
  bool FireTimer(int id);

  // A user's click on control `id`: an auto check box toggles between
  // checked and unchecked (indeterminate becomes unchecked) first; then
  // OnCommand(id, BN_CLICKED). A missing, hidden or disabled control gets no
  // click (false).
  bool Click(int id);
  // A WM_COMMAND sent whatever the control's state (what a message that
  // still arrives looks like).
  void SendCommand(int id, uint16_t notification);

  // The tooltip: Create records one (replacing any), Activate marks it.
  void CreateTooltip(const Tooltip& tooltip);
  void ActivateTooltip(bool active) noexcept;
  const std::optional<Tooltip>& TooltipRecord() const noexcept { return m_tooltip; }

 private:
  const DialogTemplate* m_template;
  DialogHandler* m_handler;
  bool m_initialised = false;
  std::map<int, Control> m_controls;
  std::map<int, uint32_t> m_timers;
  std::optional<Tooltip> m_tooltip;
};

}  // namespace dialog
