// zyn/host/service_locator/service_registry_test.cpp
#include "zyn/host/service_locator/service_registry.h"

#include <gtest/gtest.h>

#include "testing/live_objects.h"
#include "testing/locators.h"

namespace zyn::host {
namespace {

// An object with its identity and one id of its own.
class Named final : public ObjectImpl<> {
 public:
  explicit Named(int n) : ObjectImpl<>(1), number(n) {}
  result_t QueryInterface(iid_t iid, void** out) noexcept override {
    // Mapping the extra id to 0 lets the base class answer it with the object's identity.
    if (iid == 0x1234u) iid = 0;
    return ObjectImpl<>::QueryInterface(iid, out);
  }
  const int number;
};

// Valid only for pointers handed out by a Named, since the casts check nothing.
int NumberOf(void* p) { return static_cast<Named*>(reinterpret_cast<RefCounted*>(p))->number; }

class ServiceRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the registry exists, so that TearDown finds the same count only if the registry
    // is gone again.
    m_baseline = GetLiveObjectCount();
    ASSERT_EQ(ServiceRegistry::Create(m_locator), sOk);
    ASSERT_EQ(m_locator->QueryInterface(IServiceRegistry::uuid, m_registry.VoidRef()), sOk);
  }
  void TearDown() override {
    // Both references belong to the same registry and must go before the count is compared; the
    // members themselves are destroyed only after TearDown.
    m_registry.reset();
    m_locator.reset();
    EXPECT_EQ(GetLiveObjectCount(), m_baseline);
  }
  uint32_t m_baseline = 0;
  objptr_t<IServiceLocator> m_locator;
  objptr_t<IServiceRegistry> m_registry;
};

TEST_F(ServiceRegistryTest, KeysFiveAndNine) {
  Named five(5), nine(9), other(1);
  const iid_t ids[] = {0x1234u};
  // Key 9 is registered before key 5, so getting 5 for key 0 below shows that the lowest key wins,
  // not the earliest registration.
  ASSERT_EQ(m_registry->Register(9, make_range(ids, ids + 1), &nine), sOk);
  ASSERT_EQ(m_registry->Register(5, make_range(ids, ids + 1), &five), sOk);
  EXPECT_EQ(m_registry->Register(5, make_range(ids, ids + 1), &other), static_cast<result_t>(0x80000067u));

  struct Case {
    uint32_t key;
    result_t result;
    int number;
  } const cases[] = {{0, sOk, 5}, {5, sOk, 5}, {9, sOk, 9}, {7, eNoInterface, 0}};
  for (const Case& c : cases) {
    // Starts as a non-null value so that the null check in the failing case proves GetInterface
    // cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(m_locator->GetInterface(0x1234u, c.key, &out), c.result) << c.key;
    if (c.result == sOk) {
      EXPECT_EQ(NumberOf(out), c.number);
      static_cast<IObject*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  // Id 0 with no entry of its own: the object registered under the key.
  void* out = nullptr;
  ASSERT_EQ(m_locator->GetInterface(0, 9, &out), sOk);
  EXPECT_EQ(NumberOf(out), 9);
  static_cast<IObject*>(out)->Release();

  EXPECT_EQ(m_registry->Unregister(7), sFalse);
  EXPECT_EQ(m_registry->Unregister(5), sOk);
  // With key 5 gone, 9 is the lowest key left for the id.
  ASSERT_EQ(m_locator->GetInterface(0x1234u, 0, &out), sOk);
  EXPECT_EQ(NumberOf(out), 9);
  static_cast<IObject*>(out)->Release();
  // The registry belongs to the fixture and outlives the local objects, so its last entry has to
  // go before `nine` is destroyed.
  EXPECT_EQ(m_registry->Unregister(9), sOk);
}

TEST_F(ServiceRegistryTest, AnswersItselfWithKeyZero) {
  void* out = nullptr;
  ASSERT_EQ(m_locator->GetInterface(IServiceLocator::uuid, 0, &out), sOk);
  EXPECT_EQ(out, m_locator.get());
  static_cast<IObject*>(out)->Release();
  ASSERT_EQ(m_locator->GetInterface(IServiceRegistry::uuid, 0, &out), sOk);
  EXPECT_EQ(out, m_registry.get());
  static_cast<IObject*>(out)->Release();
  // A nonzero key bypasses the registry's answer for itself, and the table is empty.
  EXPECT_EQ(m_locator->GetInterface(IServiceLocator::uuid, 3, &out), eNoInterface);
}

// A locator that answers one id and, while it is asked, edits the list it
// is in.
class EditingLocator final : public ObjectImpl<IServiceLocator> {
 public:
  // The list pointer is not counted, so the locator does not keep alive the list that holds it.
  // The list must outlive the locator.
  EditingLocator(IServiceLocatorList* list, iid_t answers) : ObjectImpl(1), m_list(list), m_answers(answers) {}
  result_t GetInterface(iid_t iid, uint32_t, void** out) noexcept override {
    ++asked;
    // The edits come before the id check, so they happen even when this locator does not answer
    // the request.
    if (remove_self) (void)m_list->RemoveLocator(this);
    if (add != nullptr) (void)m_list->AddLocator(add);
    if (iid != m_answers) return eNoInterface;
    return QueryInterface(0, out);
  }
  int asked = 0;
  bool remove_self = false;
  IServiceLocator* add = nullptr;

 private:
  IServiceLocatorList* m_list;
  iid_t m_answers;
};

TEST(CompositeServiceLocatorTest, AsksInOrderAndMayBeEditedWhileAsked) {
  const uint32_t baseline = GetLiveObjectCount();
  {
    objptr_t<IServiceLocator> composite;
    ASSERT_EQ(CompositeServiceLocator::Create(composite), sOk);
    objptr_t<IServiceLocatorList> list;
    ASSERT_EQ(composite->GetInterface(IServiceLocatorList::uuid, 0, list.VoidRef()), sOk);
    void* out = reinterpret_cast<void*>(1);
    // Nothing has been added yet, so this covers a lookup with no block at all.
    EXPECT_EQ(composite->GetInterface(0x55u, 0, &out), eNoInterface);
    EXPECT_EQ(out, nullptr);

    EditingLocator first(list.get(), 0x11u), second(list.get(), 0x22u), late(list.get(), 0x33u);
    ASSERT_EQ(list->AddLocator(&first), sOk);
    ASSERT_EQ(list->AddLocator(&second), sOk);
    EXPECT_EQ(list->RemoveLocator(&late), eNotFound);

    // The first removes itself and adds `late` while being asked; this
    // lookup still sees the old list.
    first.remove_self = true;
    // The running lookup holds the block {first, second}, so the removal makes a copy, {second}.
    // Nobody else holds that copy, and `late` is appended to it in place. The lookup goes on in
    // the old block and reaches `second`.
    first.add = &late;
    ASSERT_EQ(composite->GetInterface(0x22u, 0, &out), sOk);
    EXPECT_EQ(out, static_cast<IServiceLocator*>(&second));
    static_cast<IObject*>(out)->Release();
    EXPECT_EQ(first.asked, 1);
    EXPECT_EQ(second.asked, 1);

    // Now the list is {second, late}.
    ASSERT_EQ(composite->GetInterface(0x33u, 0, &out), sOk);
    EXPECT_EQ(out, static_cast<IServiceLocator*>(&late));
    static_cast<IObject*>(out)->Release();
    EXPECT_EQ(first.asked, 1);

    // Added twice: asked twice, removed twice.
    ASSERT_EQ(list->AddLocator(&second), sOk);
    EXPECT_EQ(composite->GetInterface(0x99u, 0, &out), eNoInterface);
    // One call came from the 0x22 lookup, one from the 0x33 lookup and two from this one, as the
    // list is {second, late, second}.
    EXPECT_EQ(second.asked, 4);
    EXPECT_EQ(list->RemoveLocator(&second), sOk);
    EXPECT_EQ(list->RemoveLocator(&second), sOk);
    EXPECT_EQ(list->RemoveLocator(&second), eNotFound);
    // Leaves the list empty before the locators on the stack are destroyed, which happens before
    // the composite is released.
    EXPECT_EQ(list->RemoveLocator(&late), sOk);
  }
  EXPECT_EQ(GetLiveObjectCount(), baseline);
}

}  // namespace
}  // namespace zyn::host
