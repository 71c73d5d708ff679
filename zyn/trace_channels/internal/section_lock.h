// zyn/trace_channels/internal/section_lock.h
//
// `zyn::SectionLock`: holds a win::CRITICAL_SECTION for one scope, the
// way every channel of this folder serialises its writes.
//
//   { zyn::SectionLock lock(m_guard); ...write the line... }
#pragma once

#include "platform/win/sync/critical_section.h"

namespace zyn {

// zyn::SectionLock
//
// Enters `section` in the constructor (waiting for other threads; the owning
// thread may enter again) and leaves it in the destructor. The section must
// outlive the lock.
class SectionLock {
 public:
  explicit SectionLock(win::CRITICAL_SECTION& section) noexcept : m_section(section) {
    win::EnterCriticalSection(&m_section);
  }
  ~SectionLock() { win::LeaveCriticalSection(&m_section); }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;

 private:
  win::CRITICAL_SECTION& m_section;
};

}  // namespace zyn
