// plugins/mail_processing/testing/product_world.h
//
// Test support for the add-in's road to the product (no GoogleTest inside):
//   * `ProductWorld`: while it lives, the plug-in loader runs over a fake
//     framework (a locator with a capturing tracer) whose product connection
//     hands out the root the test sets, or fails while the product is "down";
//   * `LocalProductRoot`: an IProductRoot over a table of local objects, with
//     per-service failures and a count of lookups;
//   * `LoopbackRoot`: the peer's service-locator proxy of a MailLoopback,
//     which is how the product's root comes back over a real connection.
//
//   plugins::mail_processing::testing::ProductWorld world;
//   LocalProductRoot root;  root.Serve(mail::IMailScanner::uuid, &scanner);
//   world.SetRoot(&root);
//
// One world at a time (the loader is process-wide). The root and the
// product state may be changed while other threads look services up.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "plugins/mail_interfaces/mail_interfaces.h"
#include "plugins/mail_remoting/mail_loopback.h"
#include "testing/tracers.h"
#include "zyn/base/object.h"

namespace plugins::mail_processing::testing {

class LocalProductRoot final : public zyn::ObjectImpl<mail::IProductRoot> {
 public:
  LocalProductRoot() : ObjectImpl(1) {}

  // GetService(iid) answers `object` (borrowed; QueryInterface(iid) per
  // lookup), or `failure` when it is set (0: answers again).
  void Serve(zyn::iid_t iid, zyn::IObject* object);
  void Fail(zyn::iid_t iid, zyn::result_t failure);
  int lookups() const noexcept { return m_lookups.load(); }

  zyn::result_t GetService(zyn::iid_t iid, uint32_t instance, void** out) noexcept override;

 private:
  mutable std::mutex m_lock;
  std::map<zyn::iid_t, zyn::IObject*> m_objects;   // guarded by m_lock
  std::map<zyn::iid_t, zyn::result_t> m_failures;  // guarded by m_lock
  std::atomic<int> m_lookups{0};
};

// The product's root as the loader hands it out over a real connection: the
// client side's proxy of the server's service locator (its slot 3 is
// GetService). Null on failure.
zyn::objptr_t<zyn::IObject> LoopbackRoot(plugins::mail::MailLoopback& link);

class ProductWorld {
 public:
  ProductWorld();
  ~ProductWorld();
  ProductWorld(const ProductWorld&) = delete;
  ProductWorld& operator=(const ProductWorld&) = delete;

  // What the product connection gives for IProductRoot (borrowed and
  // referenced per lookup; null: eNoInterface).
  void SetRoot(zyn::IObject* root);
  // The product is not running: every root lookup fails with `code` (0: it
  // runs again).
  void SetDown(zyn::result_t code);
  // The framework gives no tracer: the loader's start fails with `code` (0:
  // the tracer is there again), so the next use starts it anew.
  void FailTracer(zyn::result_t code);
  // How many times the loader asked for the product's root.
  int rootLookups() const noexcept;

  zyn::testing::CapturingTracer& tracer() noexcept;
  // Lines of the tracer that contain `part`.
  size_t Count(std::string_view part) const;

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

}  // namespace plugins::mail_processing::testing
