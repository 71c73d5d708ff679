// The item event handler over the mail client stand-in's items: advice of
// both sides, Read to every owner in order, Unload taking both down.
#include "plugins/mail_processing/item_event_handler/item_event_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mail_client/mail_client.h"
#include "platform/mapi/store.h"
#include "testing/tracers.h"

namespace plugins::mail_processing {
namespace {

using com::ComPtr;

// An owner that records the items it was told about, under its name.
class Owner final : public com::ComObject<Owner, ItemNotifications> {
 public:
  // Returns a failure on purpose, so a notification loop that stopped at the first failing owner
  // would never reach the second one.
  com::HRESULT ItemRead(com::IUnknown* item) noexcept override {
    // The item pointer is kept without a reference. The tests only compare its value, and do so
    // while the item is still alive.
    calls->push_back({name, item});
    return com::E_FAIL;  // ignored by the handler
  }
  std::string name;
  // Borrowed from the fixture. It must be set before the first ItemRead, which does not test it
  // for null; MakeOwner does that.
  std::vector<std::pair<std::string, com::IUnknown*>>* calls = nullptr;
};

// Something that is no ItemNotifications.
class Stranger final : public com::ComObject<Stranger, com::ISupportErrorInfo> {
 public:
  // Needed only to complete the interface. What the tests use is that a query for
  // ItemNotifications, or for an item's events, fails on this object.
  com::HRESULT InterfaceSupportsErrorInfo(const com::IID&) noexcept override { return com::S_OK; }
};

// Compares the module lock count and the live object count before and after each test, so a
// handler, owner or item that keeps one reference too many fails the test that caused it.
class ItemEventHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_store = mapi::Store::Create();
    mapi::SetCurrentStore(m_store);
    auto message = std::make_shared<mapi::MessageData>();
    m_id = m_store->AddMessage(message);
    // Both baselines are taken once the store is in place, so setting it up cannot count as a
    // leak.
    m_locks = com::ModuleLockCount();
    m_objects = com::LiveComObjectCount();
  }
  void TearDown() override {
    mapi::SetCurrentStore(nullptr);
    EXPECT_EQ(com::ModuleLockCount(), m_locks);
    EXPECT_EQ(com::LiveComObjectCount(), m_objects);
  }
  // All owners of a test write into the same `m_calls`, which is why the order of its entries is
  // the order of notification across owners.
  ComPtr<Owner> MakeOwner(const char* name) {
    ComPtr<Owner> owner;
    com::CreateComObject(owner.Ref());
    owner->name = name;
    owner->calls = &m_calls;
    return owner;
  }

  zyn::testing::CapturingTracer m_tracer;
  std::shared_ptr<mapi::Store> m_store;
  std::string m_id;
  long m_locks = 0, m_objects = 0;
  std::vector<std::pair<std::string, com::IUnknown*>> m_calls;
};

TEST_F(ItemEventHandlerTest, NullOwnerOrItemIsRefusedAndChangesNothing) {
  mail_client::MailClient client;
  // Items, owners and handlers live in smart pointers inside this lambda, so they are released
  // before TearDown compares the counts.
  client.Run([&] {
    auto item = client.ItemFromStore(std::u16string(m_id.begin(), m_id.end()));
    auto owner = MakeOwner("a");
    ComPtr<IEventHandle> handle;
    ASSERT_EQ(ItemEventHandler::Create(&m_tracer, handle.Ref()), com::S_OK);
    // The cast picks the interface whose IUnknown is handed over.
    EXPECT_EQ(handle->Advise(nullptr, static_cast<outlook::_MailItem*>(item.Get())), com::E_POINTER);
    EXPECT_EQ(handle->Advise(static_cast<ItemNotifications*>(owner.Get()), nullptr), com::E_POINTER);
    // The first refused call had a usable item, so a count of zero shows that the missing owner
    // was noticed without leaving a subscription behind.
    EXPECT_EQ(item->Events().Count(), 0u);
    // Unadvise (or the item's Unload) before an Advise does nothing.
    EXPECT_EQ(handle->Unadvise(), com::S_OK);
    // With nothing advised there is nothing to remove, so no failure may be traced either; compare
    // the last test, where a failed Advise does lead to two traces.
    EXPECT_TRUE(m_tracer.lines().empty());
  });
}

TEST_F(ItemEventHandlerTest, ReadReachesBothOwnersInOrderAndUnloadUnadvisesBoth) {
  mail_client::MailClient client;
  client.Run([&] {
    auto item = client.ItemFromStore(std::u16string(m_id.begin(), m_id.end()));
    // Kept in one variable because the owners must later receive exactly this pointer. Pointers to
    // different interfaces of one object may differ in value.
    com::IUnknown* source = static_cast<outlook::_MailItem*>(item.Get());
    auto first = MakeOwner("first");
    auto second = MakeOwner("second");
    {
      // This block ends the test's own references: `handle`, `container` and `point` are all
      // released at its closing brace, leaving the item's subscription as the sole thing that
      // keeps the handler alive.
      ComPtr<IEventHandle> handle;
      ASSERT_EQ(ItemEventHandler::Create(&m_tracer, handle.Ref()), com::S_OK);
      ASSERT_EQ(handle->Advise(static_cast<ItemNotifications*>(first.Get()), source), com::S_OK);
      // A second owner through the handler's own connection point.
      ComPtr<com::IConnectionPointContainer> container;
      ASSERT_EQ(handle.As(container), com::S_OK);
      ComPtr<com::IConnectionPoint> point;
      ASSERT_EQ(container->FindConnectionPoint(IID_ItemNotifications, point.Ref()), com::S_OK);
      com::DWORD cookie = 0;
      // The cookie is not used again: the test never unadvises the second owner itself, and
      // TearDown would notice a reference to it that outlived the handler.
      ASSERT_EQ(point->Advise(static_cast<ItemNotifications*>(second.Get()), &cookie), com::S_OK);
    }
    // Only the item holds the handler now.
    EXPECT_EQ(item->Events().Count(), 1u);
    client.FireRead(item.Get());
    // An assertion that stops the test, because the next lines index both entries.
    ASSERT_EQ(m_calls.size(), 2u);
    EXPECT_EQ(m_calls[0].first, "first");
    EXPECT_EQ(m_calls[1].first, "second");
    EXPECT_EQ(m_calls[0].second, source);
    EXPECT_EQ(m_calls[1].second, source);

    client.FireUnload(item.Get());  // both advices go, and with them the handler
    EXPECT_EQ(item->Events().Count(), 0u);
    // Emptied so that anything found after the second Read can only have come from that Read.
    m_calls.clear();
    client.FireRead(item.Get());
    EXPECT_TRUE(m_calls.empty());
  });
}

TEST_F(ItemEventHandlerTest, OwnerThatCannotBeAdvisedLeavesTheItemUnadvised) {
  mail_client::MailClient client;
  client.Run([&] {
    auto item = client.ItemFromStore(std::u16string(m_id.begin(), m_id.end()));
    ComPtr<Stranger> stranger;
    com::CreateComObject(stranger.Ref());
    ComPtr<IEventHandle> handle;
    ASSERT_EQ(ItemEventHandler::Create(&m_tracer, handle.Ref()), com::S_OK);
    // The item side succeeds first and the owner side then fails, so the handler has to undo the
    // item's subscription before it returns the owner's error.
    EXPECT_EQ(handle->Advise(static_cast<com::ISupportErrorInfo*>(stranger.Get()),
                             static_cast<outlook::_MailItem*>(item.Get())),
              com::CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(item->Events().Count(), 0u);
    // The code in the trace, 0x80040202, is the value of the CONNECT_E_CANNOTCONNECT returned
    // above.
    EXPECT_TRUE(m_tracer.Contains("ItemEventHandler: owner advise failed, hr=0x80040202"));
    EXPECT_TRUE(m_tracer.Contains(", unadvising from events.."));
  });
}

TEST_F(ItemEventHandlerTest, ItemWithoutEventsFailsTheAdviceAndUnadviseTracesBothFailures) {
  mail_client::MailClient client;
  client.Run([&] {
    ComPtr<Stranger> notAnItem;
    com::CreateComObject(notAnItem.Ref());
    auto owner = MakeOwner("a");
    ComPtr<IEventHandle> handle;
    ASSERT_EQ(ItemEventHandler::Create(&m_tracer, handle.Ref()), com::S_OK);
    // Here the first of the two advices fails: the source has no events to offer, so the query's
    // E_NOINTERFACE (0x80004002) comes back unchanged.
    EXPECT_EQ(handle->Advise(static_cast<ItemNotifications*>(owner.Get()),
                             static_cast<com::ISupportErrorInfo*>(notAnItem.Get())),
              com::E_NOINTERFACE);
    EXPECT_TRUE(m_tracer.Contains("ItemEventHandler: advise to events failed, hr=0x80004002"));
    // Drops the traces of the failed Advise, so the exact count below covers Unadvise alone.
    m_tracer.Clear();
    // Still S_OK: a failed removal is reported in the trace and not to the caller.
    EXPECT_EQ(handle->Unadvise(), com::S_OK);
    const auto records = m_tracer.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, zyn::ITracer::tlWRN);
    // The owner's removal comes first and the item's second. The text is checked only up to "hr=",
    // so the test does not fix the codes.
    EXPECT_NE(records[0].text.find("ItemEventHandler: owner unadvise failed, hr="), std::string::npos);
    EXPECT_NE(records[1].text.find("ItemEventHandler: unadvise from events failed, hr="), std::string::npos);
  });
}

}  // namespace
}  // namespace plugins::mail_processing
