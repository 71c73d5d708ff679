// plugins/mail_processing/invoke_dispatcher/testing/run_scan.h
//
// Test support of the mail objects: `RunScan` plays one scan, the scanner's
// calls on a thread of their own while the calling (owning) thread serves
// them through the dispatcher; `ScopedEvent`, a manual-reset event closed at
// the end of its scope.
//
//   RunScan(*dispatcher, [&] { EXPECT_EQ(part->GetStream(1, 0, s.Ref()), zyn::sOk); });
#pragma once

#include <functional>
#include <thread>

#include "platform/win/sync/event.h"
#include "plugins/mail_processing/invoke_dispatcher/invoke_dispatcher.h"

namespace plugins::mail_processing::testing {

struct ScopedEvent {
  win::HANDLE h = win::CreateEventW(nullptr, true, false, nullptr);
  ScopedEvent() = default;
  ScopedEvent(const ScopedEvent&) = delete;
  ScopedEvent& operator=(const ScopedEvent&) = delete;
  ~ScopedEvent() { win::CloseHandle(h); }
};

// Runs `scanner` on a new thread and `dispatcher.RunLoop` here until it has
// returned. A dispatcher serves one scan.
inline void RunScan(InvokeDispatcher& dispatcher, const std::function<void()>& scanner) {
  ScopedEvent finished;
  std::thread worker([&] {
    scanner();
    win::SetEvent(finished.h);
  });
  dispatcher.RunLoop(finished.h);
  worker.join();
}

}  // namespace plugins::mail_processing::testing
