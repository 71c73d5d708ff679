// platform/dialog/dialog.cpp
#include "platform/dialog/dialog.h"

#include <cstdio>

namespace dialog {

// Keeps a dialog's state in maps keyed by control and timer id, with no real windows behind it.
// The constructor fills the control map from the template, and the setters and getters go through
// Find, answering false or a neutral value for an unknown id. InitDialog, FireTimer and
// SendCommand pass messages synchronously to the handler, if there is one, while plain setters
// send nothing. Icons are checked by file header only and then shared by handle.
IconHandle LoadIconFromFile(const std::string& path, int cx, int cy) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  unsigned char header[6] = {};
  const size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  // Type and image count are little-endian 16-bit values. Either count byte may be nonzero: 00 01
  // means 256 images and is accepted. A file shorter than six bytes fails on the length.
  const bool isIcon = got == sizeof header && header[0] == 0 && header[1] == 0 && header[2] == 1 && header[3] == 0 &&
                      (header[4] != 0 || header[5] != 0);
  if (!isIcon) return nullptr;
  return std::make_shared<const Icon>(Icon{path, cx, cy});
}

Dialog::Dialog(const DialogTemplate& dialogTemplate, DialogHandler* handler)
    : m_template(&dialogTemplate), m_handler(handler) {
  for (const ControlTemplate& c : dialogTemplate.controls) {
    Control control;
    control.id = c.id;
    control.kind = c.kind;
    control.place = c.place;
    control.text.assign(c.text);
    control.exStyle = c.exStyle;
    // emplace keeps the first entry, so a later template control with the same id is dropped.
    m_controls.emplace(c.id, std::move(control));
  }
}

bool Dialog::InitDialog() {
  if (m_initialised) return false;
  // Set before the handler runs, so a nested InitDialog call from it returns false instead of
  // recursing.
  m_initialised = true;
  if (m_handler != nullptr) m_handler->OnInitDialog();
  return true;
}

// The pointer stays valid for the dialog's life, since controls are added only in the constructor
// and none are removed.
Control* Dialog::Find(int id) noexcept {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : &it->second;
}

const Control* Dialog::Find(int id) const noexcept {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : &it->second;
}

bool Dialog::SetItemText(int id, std::u16string_view text) {
  Control* c = Find(id);
  if (c == nullptr) return false;
  c->text.assign(text);
  return true;
}

std::u16string Dialog::ItemText(int id) const {
  const Control* c = Find(id);
  return c == nullptr ? std::u16string() : c->text;
}

bool Dialog::Show(int id, bool visible) noexcept {
  Control* c = Find(id);
  if (c == nullptr) return false;
  c->visible = visible;
  return true;
}

bool Dialog::Enable(int id, bool enabled) noexcept {
  Control* c = Find(id);
  if (c == nullptr) return false;
  c->enabled = enabled;
  return true;
}

// Stores the state as given and sends no command, unlike Click.
bool Dialog::Check(int id, int state) noexcept {
  Control* c = Find(id);
  if (c == nullptr) return false;
  c->check = state;
  return true;
}

int Dialog::CheckState(int id) const noexcept {
  const Control* c = Find(id);
  return c == nullptr ? BST_UNCHECKED : c->check;
}

bool Dialog::SetExStyle(int id, uint32_t exStyle) noexcept {
  Control* c = Find(id);
  if (c == nullptr) return false;
  c->exStyle = exStyle;
  return true;
}

uint32_t Dialog::ExStyle(int id) const noexcept {
  const Control* c = Find(id);
  return c == nullptr ? 0 : c->exStyle;
}

bool Dialog::SetIcon(int id, IconHandle icon) noexcept {
  Control* c = Find(id);
  if (c == nullptr) return false;
  c->icon = std::move(icon);
  return true;
}

void Dialog::SetTimer(int id, uint32_t periodMs) { m_timers[id] = periodMs; }

void Dialog::KillTimer(int id) noexcept { m_timers.erase(id); }

bool Dialog::TimerRunning(int id) const noexcept { return m_timers.count(id) != 0; }

// An empty result means not running, which keeps it distinct from a period of 0.
std::optional<uint32_t> Dialog::TimerPeriod(int id) const {
  auto it = m_timers.find(id);
  if (it == m_timers.end()) return std::nullopt;
  return it->second;
}

// The timer keeps running after it fires; the handler may kill it from inside OnTimer.
bool Dialog::FireTimer(int id) {
  if (!TimerRunning(id)) return false;
  if (m_handler != nullptr) m_handler->OnTimer(id);
  return true;
}

bool Dialog::Click(int id) {
  Control* c = Find(id);
  if (c == nullptr || !c->visible || !c->enabled) return false;
  // Toggled before the command goes out, so the handler's CheckState sees the new value.
  // BST_INDETERMINATE (2) is not BST_UNCHECKED and therefore becomes BST_UNCHECKED.
  if (c->kind == ControlKind::kAutoCheckBox) c->check = c->check == BST_UNCHECKED ? BST_CHECKED : BST_UNCHECKED;
  SendCommand(id, BN_CLICKED);
  return true;
}

void Dialog::SendCommand(int id, uint16_t notification) {
  if (m_handler != nullptr) m_handler->OnCommand(id, notification);
}

void Dialog::CreateTooltip(const Tooltip& tooltip) { m_tooltip = tooltip; }

// Without a recorded tooltip this does nothing, and the request is not remembered for a later one.
void Dialog::ActivateTooltip(bool active) noexcept {
  if (m_tooltip) m_tooltip->active = active;
}

}  // namespace dialog
