#include "plugins/mail_processing/recent_read_cache/recent_read_cache.h"

#include "platform/win/system/clock.h"

namespace plugins::mail_processing {

RecentReadCache::RecentReadCache(uint64_t maxSize, std::chrono::milliseconds window)
    : m_maxSize(maxSize), m_windowMs(static_cast<uint64_t>(window.count())) {}

bool RecentReadCache::Contains(std::u16string_view id) const {
  const auto& byId = m_entries.get<ById>();
  const auto found = byId.find(std::u16string(id));
  if (found == byId.end()) return false;
  const uint64_t now = win::GetTickCount64();
  return found->time <= now && now - found->time <= m_windowMs;
}

void RecentReadCache::Add(std::u16string_view id) {
  auto& byId = m_entries.get<ById>();
  std::u16string key(id);
  if (const auto found = byId.find(key); found != byId.end()) byId.erase(found);
  m_entries.insert(Entry{std::move(key), win::GetTickCount64()});
  Purge();
}

void RecentReadCache::Purge() {
  const uint64_t now = win::GetTickCount64();
  auto& byTime = m_entries.get<ByTime>();
  // Dated after now: the tick count was set back; such an entry would
  // otherwise outlive its window by the step.
  byTime.erase(byTime.upper_bound(now), byTime.end());
  // From the oldest end: everything at least the window old, then the
  // oldest until the limit holds.
  while (!byTime.empty()) {
    const auto oldest = byTime.begin();
    const bool expired = now - oldest->time >= m_windowMs;
    if (!expired && m_entries.size() <= m_maxSize) break;
    byTime.erase(oldest);
  }
}

}  // namespace plugins::mail_processing
