// platform/dialog/dialog_test.cpp
#include "platform/dialog/dialog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "testing/runtime_root_fixture.h"

namespace dialog {
namespace {

// Drives a Dialog by hand through clicks, commands, timers, a tooltip and icons, and checks its
// answers and what its handler was told. The tests share the constant template below, while each
// Dialog and Recorder is local to its test, so no state passes between tests. InitDialog runs
// before the handler's log is compared, which is why "init" heads each expected log.
const DialogTemplate kSmall{7,
                            WS_CHILD | DS_SETFONT,
                            WS_EX_CONTROLPARENT,
                            u"MS Shell Dlg",
                            8,
                            100,
                            50,
                            {{1, ControlKind::kStatic, u"Title", {1, 1, 10, 10}, 0, 0, 0},
                             {2, ControlKind::kAutoCheckBox, u"Box", {1, 20, 10, 10}, WS_TABSTOP, 0, 0},
                             {3, ControlKind::kPushButton, u"Go", {1, 30, 10, 10}, WS_TABSTOP, 0, 0}}};

// Records every message it gets.
struct Recorder : DialogHandler {
  void OnInitDialog() noexcept override { log.push_back("init"); }
  void OnTimer(int id) noexcept override { log.push_back("timer " + std::to_string(id)); }
  void OnCommand(int id, uint16_t code) noexcept override {
    log.push_back("command " + std::to_string(id) + " " + std::to_string(code));
  }
  // Entries are plain text in order of arrival, so one vector comparison checks content, order and
  // count together.
  std::vector<std::string> log;
};

TEST(DialogTest, ControlsStartFromTheTemplateAndMissingOnesAreSkipped) {
  Recorder r;
  Dialog d(kSmall, &r);
  // Construction alone must not reach the handler. The second InitDialog below is refused and adds
  // no second "init".
  EXPECT_TRUE(r.log.empty());
  EXPECT_TRUE(d.InitDialog());
  EXPECT_FALSE(d.InitDialog());
  EXPECT_EQ(r.log, std::vector<std::string>{"init"});
  EXPECT_EQ(d.ItemText(1), u"Title");
  ASSERT_NE(d.Find(2), nullptr);
  EXPECT_TRUE(d.Find(2)->visible);
  EXPECT_TRUE(d.Find(2)->enabled);
  EXPECT_EQ(d.CheckState(2), BST_UNCHECKED);

  // Id 99 is not in the template. Setters answer false and getters give neutral values, so an
  // unchecked answer alone does not prove that a control exists.
  EXPECT_FALSE(d.SetItemText(99, u"x"));
  EXPECT_FALSE(d.Show(99, false));
  EXPECT_FALSE(d.Enable(99, false));
  EXPECT_FALSE(d.Check(99, BST_CHECKED));
  EXPECT_EQ(d.CheckState(99), BST_UNCHECKED);
  EXPECT_EQ(d.ItemText(99), u"");
  EXPECT_FALSE(d.SetExStyle(99, WS_EX_LAYOUTRTL));
  EXPECT_EQ(d.ExStyle(99), 0u);
}

TEST(DialogTest, ClicksToggleAutoBoxesAndReachOnlyLiveControls) {
  // start and after are the check states around a single click, and clicked is the result expected
  // from Click. An indeterminate box goes to unchecked, not to checked.
  struct Row {
    const char* name;
    int start;
    bool visible, enabled;
    bool clicked;
    int after;
  } const rows[] = {
      {"unchecked", BST_UNCHECKED, true, true, true, BST_CHECKED},
      {"checked", BST_CHECKED, true, true, true, BST_UNCHECKED},
      {"indeterminate", BST_INDETERMINATE, true, true, true, BST_UNCHECKED},
      {"hidden", BST_UNCHECKED, false, true, false, BST_UNCHECKED},
      {"disabled", BST_CHECKED, true, false, false, BST_CHECKED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recorder r;
    Dialog d(kSmall, &r);
    d.InitDialog();
    d.Check(2, row.start);
    d.Show(2, row.visible);
    d.Enable(2, row.enabled);
    EXPECT_EQ(d.Click(2), row.clicked);
    EXPECT_EQ(d.CheckState(2), row.after);
    // A delivered click leaves "init" and one command, so 2 entries; a refused one leaves 1. The
    // count also shows that Check, Show and Enable do not notify the handler.
    EXPECT_EQ(r.log.size(), row.clicked ? 2u : 1u);
  }
  Recorder r;
  Dialog d(kSmall, &r);
  d.InitDialog();
  EXPECT_TRUE(d.Click(3));
  EXPECT_EQ(d.CheckState(3), BST_UNCHECKED);  // a push button has no check state to toggle
  d.Enable(3, false);
  // SendCommand reaches the handler even though control 3 is disabled, hence the second "command 3
  // 0" in the log.
  d.SendCommand(3, BN_CLICKED);  // a message that still arrives
  EXPECT_EQ(r.log, (std::vector<std::string>{"init", "command 3 0", "command 3 0"}));
}

TEST(DialogTest, TimersFireOnlyByHandWhileRunning) {
  Recorder r;
  Dialog d(kSmall, &r);
  d.InitDialog();
  EXPECT_FALSE(d.FireTimer(1));
  d.SetTimer(1, 1000);
  EXPECT_EQ(d.TimerPeriod(1), 1000u);
  // Fires at once, without waiting for the 1000 set above. The calls before SetTimer and after
  // KillTimer return false and log nothing.
  EXPECT_TRUE(d.FireTimer(1));
  d.KillTimer(1);
  EXPECT_FALSE(d.TimerRunning(1));
  EXPECT_FALSE(d.FireTimer(1));
  EXPECT_EQ(r.log, (std::vector<std::string>{"init", "timer 1"}));
}

TEST(DialogTest, TooltipIsRecorded) {
  Dialog d(kSmall, nullptr);
  EXPECT_FALSE(d.TooltipRecord());
  d.ActivateTooltip(true);  // nothing to activate
  d.CreateTooltip(
      {kTooltipClass, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, WS_EX_TOPMOST, 1, {1, 1, 10, 10}, true, u"tip", false});
  d.ActivateTooltip(true);
  ASSERT_TRUE(d.TooltipRecord());
  EXPECT_EQ(d.TooltipRecord()->text, u"tip");
  EXPECT_TRUE(d.TooltipRecord()->active);
}

TEST(DialogTest, IconsLoadOnlyFromIconFiles) {
  zyn::testing::TempDir dir;
  const std::string good = dir.path() + "/good.ico";
  const std::string bad = dir.path() + "/bad.ico";
  // The length is given because the data contains zero bytes. The temporary stream closes at the
  // end of the statement, so the file is complete before it is loaded.
  std::ofstream(good, std::ios::binary).write("\0\0\1\0\1\0", 6);
  std::ofstream(bad, std::ios::binary).write("BM\0\0\0\0", 6);
  IconHandle icon = LoadIconFromFile(good, 32, 32);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->cx, 32);
  EXPECT_EQ(LoadIconFromFile(bad, 32, 32), nullptr);
  EXPECT_EQ(LoadIconFromFile(dir.path() + "/none.ico", 32, 32), nullptr);
  Dialog d(kSmall, nullptr);
  EXPECT_TRUE(d.SetIcon(1, icon));
  // Compares the handle itself: the control must hold the very icon that was passed in.
  EXPECT_EQ(d.Find(1)->icon, icon);
}

}  // namespace
}  // namespace dialog
