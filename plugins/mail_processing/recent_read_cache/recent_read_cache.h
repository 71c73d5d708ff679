// plugins/mail_processing/recent_read_cache/recent_read_cache.h
//
// `plugins::mail_processing::RecentReadCache`: the entry ids of messages that
// were checked on reading, with when, so that a message opened again within
// a short window is not checked twice. CAddin holds one (1000 entries, 30 s).
//
//   RecentReadCache cache(1000, std::chrono::seconds(30));
//   if (!cache.Contains(id)) { if (Check(id)) cache.Add(id); }
//
// Times come from the monotonic tick count, so setting the system clock (back
// or forward, or a daylight-saving change) neither keeps entries alive nor
// drops them early. Thread rule: one thread (the user-interface thread); no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

namespace plugins::mail_processing {

class RecentReadCache {
 public:
  // At most `maxSize` entries after an Add; an entry counts for `window`.
  RecentReadCache(uint64_t maxSize, std::chrono::milliseconds window);
  RecentReadCache(const RecentReadCache&) = delete;
  RecentReadCache& operator=(const RecentReadCache&) = delete;

  // RecentReadCache::Contains()
  //
  // Whether `id` (compared unit by unit, letter case included) was added at
  // most `window` ago. Changes nothing: an expired entry waits for the next
  // purge and a found one keeps its time. An entry dated after now (the
  // tick count was set back, which only a test does) is not contained.
  bool Contains(std::u16string_view id) const;

  // RecentReadCache::Add()
  //
  // Records `id` now (an existing entry is replaced, so it moves to the
  // young end), then purges.
  void Add(std::u16string_view id);

  // RecentReadCache::Purge()
  //
  // Erases, oldest first, every entry at least `window` old and every entry
  // dated after now, then the oldest ones until at most `maxSize` remain.
  void Purge();

  size_t size() const noexcept { return m_entries.size(); }

 private:
  struct Entry {
    std::u16string id;
    uint64_t time;  // tick count in milliseconds
  };
  struct ById {};
  struct ByTime {};
  using Entries = boost::multi_index_container<
      Entry, boost::multi_index::indexed_by<
                 boost::multi_index::ordered_unique<boost::multi_index::tag<ById>,
                                                    boost::multi_index::member<Entry, std::u16string, &Entry::id>>,
                 boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTime>,
                                                        boost::multi_index::member<Entry, uint64_t, &Entry::time>>>>;

  // Constant after construction.
  const uint64_t m_maxSize;
  const uint64_t m_windowMs;

  Entries m_entries;
};

}  // namespace plugins::mail_processing
