// plugins/mail_processing/options_pages/options_pages_test.cpp
#include "plugins/mail_processing/options_pages/options_pages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/win/registry/registry.h"
#include "platform/win/registry/testing/registry_testing.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/process.h"
#include "plugins/mail_processing/options_pages/page_templates.h"
#include "plugins/mail_processing/testing/product_world.h"
#include "testing/runtime_root_fixture.h"

namespace plugins::mail_processing {
namespace {

using testing::LocalProductRoot;
using testing::ProductWorld;
using zyn::result_t;

// Stands in for the product's settings service. Reads hand out `record`; a write raises `sets`
// before anything else but reaches `received` only when `setAnswer` is a success, so after a
// refused write `received` still holds the last accepted switches.
class FakeSettings final : public zyn::ObjectImpl<mail::IMailPluginSettingsService> {
 public:
  FakeSettings() : ObjectImpl(1) {}
  result_t GetSettings(::MailPluginSettings* out) noexcept override {
    *out = record;
    return zyn::sOk;
  }
  result_t SetUserSettings(const ::MailSettings* in) noexcept override {
    ++sets;
    if (ZYN_FAILED(setAnswer)) return setAnswer;
    received = *in;
    return zyn::sOk;
  }
  MailPluginSettings record{};
  MailSettings received{};
  result_t setAnswer = zyn::sOk;
  int sets = 0;
};

// Keeps the process id it was asked to show settings for; 0 stands for no call, which is why a
// test sets it back to 0 before checking that nothing arrives.
class FakeUi final : public zyn::ObjectImpl<mail::IMailPluginUiService> {
 public:
  FakeUi() : ObjectImpl(1) {}
  result_t ShowSettings(uint64_t processId) noexcept override {
    shownFor = processId;
    return zyn::sOk;
  }
  uint64_t shownFor = 0;
};

// Texts "<key>!" for every key but the missing ones; icon paths in a folder.
class FakeLocalization final : public zyn::ObjectImpl<mail::ILocalization> {
 public:
  FakeLocalization() : ObjectImpl(1) {}
  result_t IsRightToLeft(bool* out) noexcept override {
    *out = rtl;
    return zyn::sOk;
  }
  result_t GetString(uint32_t section, const char16_t* key, zyn::wstring_t* out) noexcept override {
    std::u16string k(key);
    // Only the page's own section is answered, so a lookup under another section number fails just
    // like a missing key. A found key comes back marked: "AntiVirusTitle" gives "AntiVirusTitle!",
    // which tells a localised text from the bare key.
    if (section != kPageLocalizationSection || missing.count(k) != 0) return zyn::eNotFound;
    const std::u16string text = k + u"!";
    out->assign(text.data(), text.size());
    return zyn::sOk;
  }
  result_t GetResourceData(uint32_t, const char16_t*, zyn::vector_t<uint8_t>*) noexcept override {
    return zyn::eNotImplemented;
  }
  result_t GetResourcePath(uint32_t, const char16_t* name, zyn::wstring_t* out) noexcept override {
    if (iconFolder.empty()) return zyn::eNotFound;
    // The parts are joined with a backslash, while the icon test expects a path with forward
    // slashes, so the path has to be converted before it reaches the control's icon.
    const std::u16string path = iconFolder + u"\\" + name;
    out->assign(path.data(), path.size());
    return zyn::sOk;
  }
  result_t GetResources(uint32_t, const zyn::wstring_t*, zyn::range_t<const char16_t* const>*,
                        zyn::vector_t<mail::ResourceHolder>*) noexcept override {
    return zyn::eNotImplemented;
  }
  result_t GetStrings(uint32_t, zyn::range_t<const char16_t* const>*,
                      zyn::vector_t<mail::LocalizationPair>*) noexcept override {
    return zyn::eNotImplemented;
  }
  bool rtl = false;
  // Used as a set: only the presence of a key counts, and the number stored with it is ignored.
  std::map<std::u16string, int> missing;
  std::u16string iconFolder;
};

// Counts the page's status notifications. Open() makes a new site for each page, so the count
// starts at 0 with every page.
class FakeSite final : public com::ComObject<FakeSite, com::Dual<outlook::PropertyPageSite>> {
 public:
  com::HRESULT OnStatusChange() noexcept override {
    ++changes;
    return com::S_OK;
  }
  int changes = 0;
};

zyn::wstring_t TestRoot() { return zyn::wstring_t(u"SOFTWARE\\Vendor\\Product"); }

constexpr MailSettings kAllOn{true, true, true};

// Wires a page to fakes in place of the product. SetUp puts the registry name, the icon files and
// the three services in place; a test then calls Product() to set the record and Open() to build
// the page, in that order, because the page reads its settings while its window is created.
class OptionsPagesTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    // The source is shared by the whole process, so the previous one is kept here and put back in
    // TearDown; otherwise later tests would read the product name under this root.
    m_previousRoot = SetProductRegistryRootSource(&TestRoot);
    // Seeded in the 32-bit registry view. The name ends up in the hint of a page whose protection
    // is off: "AntiVirusRun! Norvane Suite".
    ASSERT_EQ(win::registry_testing::SeedString(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Product\\environment",
                                                u"ProductName", u"Norvane Suite", win::REG_SZ, win::KEY_WOW64_32KEY),
              0u);
    // The icon files in a folder named the Windows way.
    for (const char* name : {"main1.ico", "disabled_main1.ico"}) {
      std::filesystem::create_directories(temp() + "/mail");
      // The length is passed explicitly because the data starts with a zero byte and would count
      // as empty if taken as a C string. The temporary stream closes at the end of the statement,
      // so the file is complete before a page loads it.
      std::ofstream(temp() + "/mail/" + name, std::ios::binary).write("\0\0\1\0\1\0", 6);
    }
    m_localization.iconFolder = std::u16string(temp().begin(), temp().end());
    m_root.Serve(mail::ILocalization::uuid, static_cast<mail::ILocalization*>(&m_localization));
    m_root.Serve(mail::IMailPluginSettingsService::uuid, static_cast<mail::IMailPluginSettingsService*>(&m_settings));
    m_root.Serve(mail::IMailPluginUiService::uuid, static_cast<mail::IMailPluginUiService*>(&m_ui));
    m_world.SetRoot(static_cast<mail::IProductRoot*>(&m_root));
  }
  void TearDown() override {
    // The page goes first, while the services it holds and the test's registry source are still in
    // place.
    m_page.Reset();
    SetProductRegistryRootSource(m_previousRoot);
    RuntimeRootTest::TearDown();
  }
  // The product's record; the next read of the page sees it.
  void Product(bool enabled, bool isMutable, bool incomingOnly, MailSettings user = kAllOn) {
    // The record takes incomingOnly before isMutable, the reverse of this function's parameters;
    // swapping the two would still compile, as both are bool.
    m_settings.record = MailPluginSettings{enabled, incomingOnly, isMutable, user};
    // The clock moves on by a full refresh interval so that settings read earlier count as stale.
    // Without this step a page that is already open could go on showing the old record.
    m_tick += kSettingsRefreshIntervalMs;
    m_clock.SetTickCount64(m_tick);
  }
  // Replaces any earlier page and site, so a reference from a previous call must not be used
  // afterwards. The client site is set before the window is created, as the page's contract asks;
  // creating the window runs the page's initialisation, so the controls are filled in when this
  // returns.
  PageAntivirus& Open() {
    m_page.Reset();
    EXPECT_EQ(com::CreateComInstance<PageAntivirus>(nullptr, IID_IPageAntivirus, m_page.VoidRef()), com::S_OK);
    auto* page = static_cast<PageAntivirus*>(m_page.Get());
    m_site.Reset();
    EXPECT_EQ(com::CreateComInstance<FakeSite>(nullptr, outlook::IID_PropertyPageSite, m_site.VoidRef()), com::S_OK);
    page->SetClientSite(m_site.Get());
    page->CreateWindow();
    return *page;
  }
  FakeSite& Site() { return *static_cast<FakeSite*>(m_site.Get()); }
  dialog::Dialog& Window() { return *static_cast<PageAntivirus*>(m_page.Get())->Window(); }
  bool Dirty(outlook::PropertyPage& page) {
    com::VARIANT_BOOL dirty = com::VARIANT_FALSE;
    EXPECT_EQ(page.get_Dirty(&dirty), com::S_OK);
    return dirty == com::VARIANT_TRUE;
  }

  PageRegistryRootFn m_previousRoot = nullptr;
  ProductWorld m_world;
  LocalProductRoot m_root;
  FakeSettings m_settings;
  FakeUi m_ui;
  FakeLocalization m_localization;
  // Starts at the same 10000 as the clock below; Product() advances both together, and the tick
  // only ever grows within a test.
  uint64_t m_tick = 10000;
  win::FixedClock m_clock{0, 10000};
  com::ComPtr<IPageAntivirus> m_page;
  com::ComPtr<outlook::PropertyPageSite> m_site;
};

// The controls that are shown only while protection is on. The icon, title, state and hint are not
// among them.
constexpr int kSwitches[] = {kIdSettingsButton, kIdSettingsGroup, kIdOnDelivery, kIdOnRead, kIdOnSend};

TEST_F(OptionsPagesTest, ControlsFollowEnabledMutableAndIncomingOnly) {
  // Each of the three low bits is one flag, so 0 to 7 covers every combination. For example 5 is
  // enabled and incoming-only but not mutable: the send box is then disabled yet still checked,
  // because the lock on sending needs a mutable product.
  for (int bits = 0; bits < 8; ++bits) {
    const bool enabled = bits & 1, isMutable = bits & 2, incomingOnly = bits & 4;
    SCOPED_TRACE("enabled " + std::to_string(enabled) + " mutable " + std::to_string(isMutable) + " incomingOnly " +
                 std::to_string(incomingOnly));
    Product(enabled, isMutable, incomingOnly);
    Open();
    dialog::Dialog& w = Window();
    for (int id : kSwitches) EXPECT_EQ(w.Find(id)->visible, enabled) << id;
    EXPECT_TRUE(w.Find(kIdIcon)->visible);
    EXPECT_TRUE(w.Find(kIdTitle)->visible);
    EXPECT_EQ(w.ItemText(kIdTitle), u"AntiVirusTitle!");
    EXPECT_EQ(w.ItemText(kIdState), enabled ? u"AntiVirusMailProtectionEnabled!" : u"AntiVirusMailProtectionDisabled!");
    EXPECT_EQ(w.ItemText(kIdHint), enabled ? u"AntiVirusDisableOrConfigure!" : u"AntiVirusRun! Norvane Suite");
    // Must be an ASSERT, since the next check follows the pointer.
    ASSERT_NE(w.Find(kIdIcon)->icon, nullptr);
    // The folder is part of the searched text on purpose: "main1.ico" alone is also found inside
    // "disabled_main1.ico", so the wrong icon would pass.
    EXPECT_NE(w.Find(kIdIcon)->icon->path.find(enabled ? "/mail/main1.ico" : "/mail/disabled_main1.ico"),
              std::string::npos);
    EXPECT_EQ(w.Find(kIdOnDelivery)->enabled, isMutable);
    EXPECT_EQ(w.Find(kIdOnRead)->enabled, isMutable);
    // Incoming-only counts only while the settings are mutable.
    const bool sendLocked = isMutable && incomingOnly;
    EXPECT_EQ(w.Find(kIdOnSend)->enabled, isMutable && !incomingOnly);
    EXPECT_EQ(w.CheckState(kIdOnDelivery), dialog::BST_CHECKED);
    // The product's own switch is on in every round, so an unchecked box here can only come from
    // the incoming-only lock.
    EXPECT_EQ(w.CheckState(kIdOnSend), sendLocked ? dialog::BST_UNCHECKED : dialog::BST_CHECKED);
    EXPECT_TRUE(w.Find(kIdSettingsButton)->enabled);
    EXPECT_EQ(w.ItemText(kIdSettingsButton), u"AntiVirusSettingsButton!");
    // The timer runs even when protection is off; it is what lets an open page notice that
    // protection has come back.
    EXPECT_EQ(w.TimerPeriod(kPageTimerId), kPageTimerPeriodMs);
  }
}

// Each row opens its own page, optionally clicks boxes, applies once and compares what the service
// received. The two incoming-only rows belong together: the send box is unchecked in both, yet
// true is sent in one and false in the other, which shows that the value comes from the product's
// record and not from the box.
TEST_F(OptionsPagesTest, ApplySendsTheBoxesUnlessUnderPolicy) {
  struct Row {
    const char* name;
    bool isMutable, incomingOnly;
    MailSettings product;
    int clicks[2];      // boxes the user clicks (0: none)
    int indeterminate;  // a box set to the indeterminate state (0: none)
    bool sent;
    MailSettings expected;
  } const rows[] = {
      {"as shown", true, false, kAllOn, {0, 0}, 0, true, {true, true, true}},
      {"user switches two off", true, false, kAllOn, {kIdOnDelivery, kIdOnSend}, 0, true, {false, true, false}},
      {"indeterminate counts as off", true, false, kAllOn, {0, 0}, kIdOnRead, true, {true, false, true}},
      {"incoming only keeps the stored send switch", true, true, kAllOn, {kIdOnRead, 0}, 0, true, {true, false, true}},
      {"incoming only with send off", true, true, {true, true, false}, {0, 0}, 0, true, {true, true, false}},
      {"under policy", false, false, kAllOn, {0, 0}, 0, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Product(true, row.isMutable, row.incomingOnly, row.product);
    PageAntivirus& page = Open();
    for (int id : row.clicks) {
      if (id != 0) {
        EXPECT_TRUE(Window().Click(id));
      }
    }
    // Sets the state directly rather than by a click, so it is not a user change; Apply must still
    // read the box and treat anything but checked as off.
    if (row.indeterminate != 0) Window().Check(row.indeterminate, dialog::BST_INDETERMINATE);
    // The service and the trace outlive the rows, so both counts are compared as differences from
    // before this Apply.
    const int setsBefore = m_settings.sets;
    const size_t policyLines = m_world.Count("Not need update user settings on apply under policy");
    EXPECT_EQ(page.Apply(), com::S_OK);
    EXPECT_EQ(m_settings.sets - setsBefore, row.sent ? 1 : 0);
    EXPECT_EQ(m_world.Count("Not need update user settings on apply under policy") - policyLines, row.sent ? 0u : 1u);
    // In the policy row nothing is sent, so `received` would still hold the previous row's
    // switches.
    if (row.sent) {
      EXPECT_EQ(m_settings.received.checkOnDelivery, row.expected.checkOnDelivery);
      EXPECT_EQ(m_settings.received.checkOnRead, row.expected.checkOnRead);
      EXPECT_EQ(m_settings.received.checkOnSend, row.expected.checkOnSend);
    }
  }
}

// Follows one page through a click, a successful Apply, a refused one and a retry. The page stays
// dirty throughout.
TEST_F(OptionsPagesTest, ClicksMakeThePageDirtyForGoodAndAFailedApplySaysSo) {
  Product(true, true, false);
  PageAntivirus& page = Open();
  EXPECT_FALSE(Dirty(page));
  EXPECT_TRUE(Window().Click(kIdOnRead));
  EXPECT_TRUE(Dirty(page));
  EXPECT_EQ(Site().changes, 1);
  EXPECT_EQ(page.Apply(), com::S_OK);
  EXPECT_TRUE(Dirty(page));  // never cleared

  m_settings.setAnswer = zyn::eAccessDenied;
  const size_t errors = m_world.Count("CheckResultFailedException");
  EXPECT_EQ(page.Apply(), com::E_FAIL);
  // Only growth is checked, because the number of lines traced for one failure is not part of the
  // contract tested here.
  EXPECT_GT(m_world.Count("CheckResultFailedException"), errors);
  EXPECT_TRUE(Dirty(page));  // the user can apply again
  m_settings.setAnswer = zyn::sOk;
  EXPECT_EQ(page.Apply(), com::S_OK);
  // The single click turned the read box from on to off, and the failed Apply in between has not
  // changed the box: the retry sends off again.
  EXPECT_FALSE(m_settings.received.checkOnRead);

  com::VARIANT_BOOL* none = nullptr;
  EXPECT_EQ(page.get_Dirty(none), com::E_POINTER);
  com::BSTR file = nullptr;
  int32_t context = 0;
  // A null pointer is reported ahead of E_NOTIMPL, whichever of the two it is.
  EXPECT_EQ(page.GetPageInfo(&file, nullptr), com::E_POINTER);
  EXPECT_EQ(page.GetPageInfo(nullptr, &context), com::E_POINTER);
  EXPECT_EQ(page.GetPageInfo(&file, &context), com::E_NOTIMPL);
}

TEST_F(OptionsPagesTest, TimerRedrawsOnlyWhenProtectionFlips) {
  Product(true, true, false);
  Open();
  dialog::Dialog& w = Window();
  // Counts over the whole test. The first drawing of the page does not trace this line, so the
  // count is still 0 after Open().
  const auto redraws = [&] { return m_world.Count("Update settings window"); };

  // The policy changes while protection stays on: the page stays as it is.
  Product(true, false, false, {false, false, false});
  EXPECT_TRUE(w.FireTimer(kPageTimerId));
  EXPECT_EQ(redraws(), 0u);
  // The product's settings are no longer mutable at this point, but the box stays enabled: a
  // change of policy alone does not trigger a redraw.
  EXPECT_TRUE(w.Find(kIdOnDelivery)->enabled);
  EXPECT_EQ(w.CheckState(kIdOnDelivery), dialog::BST_CHECKED);

  // Protection off: redrawn, with the policy now shown.
  Product(false, false, false, {false, false, false});
  EXPECT_TRUE(w.FireTimer(kPageTimerId));
  EXPECT_EQ(redraws(), 1u);
  EXPECT_FALSE(w.Find(kIdOnDelivery)->visible);
  EXPECT_EQ(w.ItemText(kIdState), u"AntiVirusMailProtectionDisabled!");

  // Fired again without a change: nothing.
  Product(false, false, false, {false, false, false});
  // Product() has moved the clock again, so this tick reads the record afresh and finds protection
  // unchanged; it is not merely served from an earlier read.
  EXPECT_TRUE(w.FireTimer(kPageTimerId));
  EXPECT_EQ(redraws(), 1u);

  // Turning protection on again brings the current policy and switches along: of {false, true,
  // false} only the read box ends up checked, and all three are locked.
  Product(true, false, false, {false, true, false});
  EXPECT_TRUE(w.FireTimer(kPageTimerId));
  EXPECT_EQ(redraws(), 2u);
  EXPECT_TRUE(w.Find(kIdOnDelivery)->visible);
  EXPECT_FALSE(w.Find(kIdOnDelivery)->enabled);
  EXPECT_EQ(w.CheckState(kIdOnDelivery), dialog::BST_UNCHECKED);
  EXPECT_EQ(w.CheckState(kIdOnRead), dialog::BST_CHECKED);
}

TEST_F(OptionsPagesTest, AMissingKeyShowsTheKeyAndRightToLeftAddsItsStyle) {
  m_localization.missing = {{u"AntiVirusTitle", 1}, {u"AntiVirusSettingsWhenRead", 1}};
  m_localization.rtl = true;
  Product(true, true, false);
  Open();
  dialog::Dialog& w = Window();
  // No trailing "!" means the lookup failed and the page fell back to the key itself.
  EXPECT_EQ(w.ItemText(kIdTitle), u"AntiVirusTitle");
  EXPECT_EQ(w.ItemText(kIdOnRead), u"AntiVirusSettingsWhenRead");
  EXPECT_EQ(w.ItemText(kIdOnSend), u"AntiVirusSettingsUponSending!");
  for (int id : {kIdSettingsButton, kIdSettingsGroup, kIdOnDelivery, kIdOnRead, kIdOnSend, kIdTitle})
    EXPECT_EQ(w.ExStyle(id), dialog::WS_EX_LAYOUTRTL) << id;
  // The right-to-left style goes to the six controls above only; the state line keeps an extended
  // style of 0.
  EXPECT_EQ(w.ExStyle(kIdState), 0u);
}

TEST_F(OptionsPagesTest, SettingsButtonNeedsTheUiService) {
  Product(true, true, false);
  Open();
  EXPECT_TRUE(Window().Click(kIdSettingsButton));
  // The settings window is requested on behalf of the calling process, which here is the test
  // itself.
  EXPECT_EQ(m_ui.shownFor, win::GetCurrentProcessId());

  m_ui.shownFor = 0;
  // From here on requests for the UI service are refused. A second page is opened because the
  // button's state is looked at right after initialisation.
  m_root.Fail(mail::IMailPluginUiService::uuid, zyn::eAccessDenied);
  Open();
  EXPECT_FALSE(Window().Find(kIdSettingsButton)->enabled);
  EXPECT_FALSE(Window().Click(kIdSettingsButton));
  // Sends the notification straight to the handler, past the disabled state that stopped Click().
  // The handler must cope by itself: it is noexcept, so the failure has to end up in the trace.
  Window().SendCommand(kIdSettingsButton, dialog::BN_CLICKED);  // a click that still arrives
  EXPECT_EQ(m_ui.shownFor, 0u);
  EXPECT_GT(m_world.Count("CheckFailedException"), 0u);
}

// Initialisation stops early when there is no localisation: the template's placeholder texts stay
// and the timer is not started.
TEST_F(OptionsPagesTest, WithoutLocalizationThePageKeepsItsTemplate) {
  m_root.Fail(mail::ILocalization::uuid, zyn::eAccessDenied);
  Product(true, true, false);
  PageAntivirus& page = Open();
  EXPECT_EQ(Window().ItemText(kIdTitle), u"Title");
  EXPECT_EQ(Window().ItemText(kIdHint), u"Static\nStatic");
  EXPECT_FALSE(Window().TimerRunning(kPageTimerId));
  EXPECT_EQ(page.Apply(), com::S_OK);  // the view is all 0: under policy, nothing sent
  // The product's record says mutable, but the page never got to read it, so its zeroed view
  // decides and the boxes' placeholder states are not written to the product.
  EXPECT_EQ(m_settings.sets, 0);
}

TEST_F(OptionsPagesTest, PagesAnswerTheirInterfaces) {
  com::ComPtr<IPageAntivirus> page;
  ASSERT_EQ(com::CreateComInstance<PageAntivirus>(nullptr, IID_IPageAntivirus, page.VoidRef()), com::S_OK);
  com::ComPtr<com::IUnknown> other;
  // Both dual interfaces derive from IDispatch, so the page has to settle on one of them to answer
  // this query.
  EXPECT_EQ(page->QueryInterface(com::IID_IDispatch, other.VoidRef()), com::S_OK);
  EXPECT_EQ(page->QueryInterface(outlook::IID_PropertyPage, other.VoidRef()), com::S_OK);
  EXPECT_EQ(page->QueryInterface(IID_IPageUnableToConnect, other.VoidRef()), com::E_NOINTERFACE);

  com::ComPtr<IPageUnableToConnect> unable;
  ASSERT_EQ(com::CreateComInstance<PageUnableToConnect>(nullptr, IID_IPageUnableToConnect, unable.VoidRef()),
            com::S_OK);
  auto* p = static_cast<PageUnableToConnect*>(unable.Get());
  dialog::Dialog& w = p->CreateWindow();
  // Must be an ASSERT, since the record is dereferenced in the next statement.
  ASSERT_TRUE(w.TooltipRecord());
  const dialog::Tooltip& tip = *w.TooltipRecord();
  EXPECT_EQ(tip.windowClass, u"tooltips_class32");
  EXPECT_EQ(tip.ownerControl, kIdBitmap);
  // The same four numbers as the bitmap control's rectangle in template 217, so the tooltip covers
  // exactly the picture; the two have to change together.
  EXPECT_EQ(tip.toolRect, (dialog::Rect{53, 73, 171, 50}));
  EXPECT_EQ(tip.text, kUnableToConnectTip);
  EXPECT_TRUE(tip.active);
  EXPECT_EQ(w.Template().id, 217);
  EXPECT_EQ(w.ExStyle(kIdBitmap), dialog::WS_EX_TRANSPARENT);
  // Starts as true so that the check below proves the page wrote false.
  com::VARIANT_BOOL dirty = com::VARIANT_TRUE;
  EXPECT_EQ(p->get_Dirty(&dirty), com::S_OK);
  EXPECT_EQ(dirty, com::VARIANT_FALSE);
  EXPECT_EQ(p->Apply(), com::S_OK);
  int32_t context = 0;
  EXPECT_EQ(p->GetPageInfo(nullptr, &context), com::E_POINTER);
  EXPECT_EQ(PageAntivirusTemplate().style, 0x40000048u);
}

}  // namespace
}  // namespace plugins::mail_processing
