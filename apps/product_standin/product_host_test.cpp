// The stand-in product's publication over a recording remote API table: the
// entries it calls with what, and a failed step that leaves nothing
// published.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apps/product_standin/product_host.h"
#include "apps/product_standin/product_install.h"
#include "plugins/mail_interfaces/mail_interfaces.h"
#include "testing/runtime_root_fixture.h"
#include "zyn/legacy/remote_api/testing/remote_api_override.h"

namespace product_standin {
namespace {

using zyn::legacy::legacy_result_t;
using zyn::objptr_t;

// What the recording table saw; one test at a time.
struct Recorded {
  std::vector<std::string> calls;
  uint8_t address[16] = {};
  // Starts at all ones so that the 0 a test expects can only have come from a real DVInitialize
  // call.
  uint32_t flags = 0xFFFFFFFFu;
  objptr_t<zyn::IServiceLocator> locator;  // the one DVInitialize was handed
  std::string name;
  void* object = nullptr;
  // 1 is the success value that the other fakes answer too; a test overwrites it to make the
  // registration step fail.
  legacy_result_t registerResult = 1;
};
// The fakes are plain functions put into a table and have no context argument, so they reach the
// running test's record through this pointer. SetUp must set it before any of them is called.
Recorded* g_recorded = nullptr;

legacy_result_t Initialize(const uint8_t* address, uint32_t flags, const zyn::legacy::DravelInitContext* context) {
  g_recorded->calls.push_back("DVInitialize");
  std::memcpy(g_recorded->address, address, 16);
  g_recorded->flags = flags;
  // Kept beyond the call so that a test can query it later, in the way a peer would.
  g_recorded->locator = objptr_t<zyn::IServiceLocator>(context->host);
  return 1;
}
legacy_result_t Deinitialize() {
  g_recorded->calls.push_back("DVDeinitialize");
  return 1;
}
legacy_result_t Register(const char* name, void* object) {
  g_recorded->calls.push_back("DVRegisterObject");
  g_recorded->name = name;
  g_recorded->object = object;
  return g_recorded->registerResult;
}
legacy_result_t Unregister(void* object) {
  // Unregistering is expected to name the pointer that was registered. Any other pointer is
  // recorded with "?", which makes the comparison of the call lists fail.
  g_recorded->calls.push_back(object == g_recorded->object ? "DVUnregisterObject root" : "DVUnregisterObject ?");
  return 1;
}

class PublishRootTest : public zyn::testing::RuntimeRootTest {
 protected:
  void SetUp() override {
    RuntimeRootTest::SetUp();
    g_recorded = &m_recorded;
    // All four entries are filled before the table is installed; a test may still take one out
    // afterwards, because the table is installed by address.
    m_api.Set<zyn::legacy::DVInitializeFn>(zyn::legacy::kDVInitialize, &Initialize);
    m_api.Set<zyn::legacy::DVDeinitializeFn>(zyn::legacy::kDVDeinitialize, &Deinitialize);
    m_api.Set<zyn::legacy::DVRegisterObjectFn>(zyn::legacy::kDVRegisterObject, &Register);
    m_api.Set<zyn::legacy::DVUnregisterObjectFn>(zyn::legacy::kDVUnregisterObject, &Unregister);
    zyn::legacy::SetDravelRemoteApiForTesting(&m_api);
  }
  void TearDown() override {
    // The table is a member of this fixture, so the override is removed before the fixture is
    // destroyed and the pointer would dangle.
    zyn::legacy::SetDravelRemoteApiForTesting(nullptr);
    // Released here while the base fixture is still up; the member's own destructor would run only
    // after TearDown has finished.
    m_recorded.locator.reset();
    g_recorded = nullptr;
    RuntimeRootTest::TearDown();
  }

  Recorded m_recorded;
  zyn::legacy::DravelRemoteApi m_api{};
  int m_core = 0;  // what is published (the recording layer only compares it)
};

TEST_F(PublishRootTest, PublishesTheRootUnderItsNameAndTakesItBack) {
  Product product(ProductOptions::InFolder(temp()));
  std::unique_ptr<Publication> published;
  const char* step = nullptr;
  ASSERT_EQ(PublishRoot(nullptr, product.root.get(), &m_core, published, &step), zyn::sOk);
  ASSERT_TRUE(published);
  EXPECT_EQ(m_recorded.calls, (std::vector<std::string>{"DVInitialize", "DVRegisterObject"}));
  EXPECT_EQ(std::memcmp(m_recorded.address, kProductAddress, 16), 0);
  EXPECT_EQ(m_recorded.flags, 0u);  // the layer starts its server
  EXPECT_EQ(m_recorded.name, "qh_loader_remote_object");
  EXPECT_EQ(m_recorded.object, static_cast<void*>(&m_core)) << "the object given is published";
  // What peers reach gives the root as the add-in's loader asks for it.
  ASSERT_TRUE(m_recorded.locator);
  objptr_t<zyn::IServiceLocator> root;
  ASSERT_EQ(m_recorded.locator->GetInterface(zyn::IServiceLocator::uuid, plugins::mail::IProductRoot::uuid,
                                              root.VoidRef()),
            zyn::sOk);
  // Both sides are compared as IServiceLocator addresses. The inner cast matters because a base's
  // address may differ from that of the whole object once the type is lost in void*.
  EXPECT_EQ(static_cast<void*>(root.get()), static_cast<void*>(static_cast<zyn::IServiceLocator*>(product.root.get())));
  // Destroying the publication is what withdraws the name: the object is unregistered first, while
  // the layer is still initialised, and the layer is ended after that.
  published.reset();
  EXPECT_EQ(m_recorded.calls, (std::vector<std::string>{"DVInitialize", "DVRegisterObject", "DVUnregisterObject root",
                                                        "DVDeinitialize"}));
}

TEST_F(PublishRootTest, AFailedStepLeavesNothingPublished) {
  Product product(ProductOptions::InFolder(temp()));
  std::unique_ptr<Publication> published;
  const char* step = nullptr;
  m_recorded.registerResult = 0x800000D1u;  // already exists
  // The layer's "already exists", mapped.
  EXPECT_EQ(PublishRoot(nullptr, product.root.get(), &m_core, published, &step), static_cast<zyn::result_t>(0x80010105u));
  EXPECT_FALSE(published);
  EXPECT_STREQ(step, "DVRegisterObject");
  // DVInitialize had succeeded, so it is undone. No DVUnregisterObject appears, because the
  // registration itself was what failed.
  EXPECT_EQ(m_recorded.calls, (std::vector<std::string>{"DVInitialize", "DVRegisterObject", "DVDeinitialize"}));

  // A layer without the entries.
  m_api.Set<zyn::legacy::DVRegisterObjectFn>(zyn::legacy::kDVRegisterObject, nullptr);
  m_recorded.calls.clear();
  EXPECT_EQ(PublishRoot(nullptr, product.root.get(), &m_core, published, &step), zyn::eNotImplemented);
  // The absent entry is noticed before the first call: even DVInitialize, which the table still
  // has, was not called.
  EXPECT_TRUE(m_recorded.calls.empty());
  // The table still lacks DVRegisterObject here, so these two results also show that null
  // arguments are refused before the entries are looked at.
  EXPECT_EQ(PublishRoot(nullptr, nullptr, &m_core, published, &step), zyn::eInvalidArgument);
  EXPECT_EQ(PublishRoot(nullptr, product.root.get(), nullptr, published, &step), zyn::eInvalidArgument);
}

}  // namespace
}  // namespace product_standin
