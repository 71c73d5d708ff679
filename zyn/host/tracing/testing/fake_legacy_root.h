// zyn/host/tracing/testing/fake_legacy_root.h
//
// `zyn::host::testing::FakeLegacyRoot`: the older framework's global root for
// tests, with the two entries the trace bridge calls (64: register a message
// handler, 32: set a property), recording each call and answering with a
// settable legacy result. One at a time per process (its entries find it
// through a static pointer).
//
//   zyn::host::testing::FakeLegacyRoot root;  // installs itself with zyn::host::SetLegacyRoot
//   root.Emit("text", 350);             // what the older framework would trace
#pragma once

#include <cstdint>
#include <vector>

#include "zyn/host/tracing/legacy_bridge.h"

namespace zyn::host::testing {

class FakeLegacyRoot {
 public:
  FakeLegacyRoot() {
    s_current = this;
    for (auto& e : m_entries) e = nullptr;
    m_entries[kLegacyRegisterHandlerEntry] = reinterpret_cast<LegacyRoot::Entry>(&Register);
    m_entries[kLegacySetPropertyEntry] = reinterpret_cast<LegacyRoot::Entry>(&SetProperty);
    m_root.entries = m_entries;
    SetLegacyRoot(&m_root);
  }
  ~FakeLegacyRoot() {
    SetLegacyRoot(nullptr);
    s_current = nullptr;
  }
  FakeLegacyRoot(const FakeLegacyRoot&) = delete;
  FakeLegacyRoot& operator=(const FakeLegacyRoot&) = delete;

  struct Property {
    uint32_t property, value, extra;
  };

  // The legacy results the next calls of each entry give.
  legacy_result_t registerResult = 0;
  legacy_result_t propertyResult = 0;

  // The handler registered for the trace message class (null when none).
  LegacyTraceRoutine routine = nullptr;
  uint32_t registerCalls = 0;
  std::vector<Property> properties;

  // Calls the registered routine as the older framework would.
  void Emit(const char* text, uint32_t level) const {
    if (routine != nullptr) routine(text, level);
  }

 private:
  static legacy_result_t Register(LegacyRoot*, uint32_t messageClass, LegacyTraceRoutine routine) {
    FakeLegacyRoot& self = *s_current;
    ++self.registerCalls;
    if (self.registerResult >= 0x80000000u) return self.registerResult;
    if (messageClass == kLegacyTraceMessageClass) self.routine = routine;
    return self.registerResult;
  }
  static legacy_result_t SetProperty(LegacyRoot*, uint32_t property, uint32_t value, uint32_t extra) {
    FakeLegacyRoot& self = *s_current;
    self.properties.push_back({property, value, extra});
    return self.propertyResult;
  }

  static inline FakeLegacyRoot* s_current = nullptr;
  LegacyRoot::Entry m_entries[kLegacyRootEntries];
  LegacyRoot m_root{};
};

}  // namespace zyn::host::testing
