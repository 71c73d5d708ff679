// The Linux time-zone provider: the year's rules found by probing
// localtime_r. See LocalTimeZoneProvider in time_zone.h for what it can and
// cannot express.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/win/system/internal/calendar.h"
#include "platform/win/system/internal/env_lock.h"
#include "platform/win/system/time_zone.h"

namespace win {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// What localtime_r says about one instant.
struct ZoneState {
  int64_t offset = 0;  // seconds east of UTC (tm_gmtoff)
  bool daylight = false;
  std::string name;

  bool SamePeriod(const ZoneState& other) const { return offset == other.offset && daylight == other.daylight; }
};

std::optional<ZoneState> Probe(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm fields{};
  if (::localtime_r(&t, &fields) == nullptr) return std::nullopt;
  ZoneState state;
  state.offset = fields.tm_gmtoff;
  state.daylight = fields.tm_isdst > 0;
  if (fields.tm_zone != nullptr) state.name = fields.tm_zone;
  return state;
}

// A change of zone state: the first second of the new state.
struct Change {
  int64_t at = 0;  // unix seconds
  ZoneState before;
  ZoneState after;
};

int64_t UnixSecondsOfDate(int64_t year, uint32_t month, uint32_t day) {
  return (detail::DaysSince1601(year, month, day) - detail::kDays1601To1970) * kSecondsPerDay;
}

// The rule that fires at the wall-clock time `local_seconds` (unix seconds on
// the local clock before the change).
SYSTEMTIME RuleAt(int64_t local_seconds) {
  int64_t days = local_seconds / kSecondsPerDay;
  int64_t second_of_day = local_seconds % kSecondsPerDay;
  if (second_of_day < 0) {
    second_of_day += kSecondsPerDay;
    --days;
  }
  const int64_t days_1601 = days + detail::kDays1601To1970;
  const detail::CivilDate date = detail::CivilFromDaysSince1601(days_1601);
  SYSTEMTIME rule{};
  rule.wMonth = static_cast<uint16_t>(date.month);
  rule.wDayOfWeek = detail::DayOfWeekSince1601(days_1601);
  const uint32_t last_day = DaysInMonth(date.month, static_cast<uint32_t>(date.year));
  rule.wDay = static_cast<uint16_t>(date.day + 7 > last_day ? 5 : (date.day - 1) / 7 + 1);
  rule.wHour = static_cast<uint16_t>(second_of_day / 3600);
  rule.wMinute = static_cast<uint16_t>(second_of_day / 60 % 60);
  rule.wSecond = static_cast<uint16_t>(second_of_day % 60);
  return rule;
}

// 1 January 00:00 of `year`: the stand-in for a change the year does not have.
SYSTEMTIME YearStartRule(int64_t year) {
  SYSTEMTIME rule{};
  rule.wMonth = 1;
  rule.wDay = 1;
  rule.wDayOfWeek = detail::DayOfWeekSince1601(detail::DaysSince1601(year, 1, 1));
  return rule;
}

void CopyName(const std::string& name, char16_t (&out)[32]) {
  size_t n = 0;
  // tm_zone texts are ASCII ("CET", "+0530"); anything else is not copied.
  for (; n < name.size() && n < 31; ++n) {
    const unsigned char c = static_cast<unsigned char>(name[n]);
    out[n] = c < 0x80 ? static_cast<char16_t>(c) : u'?';
  }
  out[n] = u'\0';
}

int32_t MinutesWest(int64_t offset_seconds) { return static_cast<int32_t>(-offset_seconds / 60); }

// Probes the C library's current zone for `year`. The caller holds the
// environment lock (tzset reads TZ).
std::optional<TIME_ZONE_INFORMATION> ProbeYear(int64_t year) {
  const int64_t year_begin = UnixSecondsOfDate(year, 1, 1);
  const int64_t year_end = UnixSecondsOfDate(year + 1, 1, 1);
  const int64_t probe_begin = year_begin - kSecondsPerDay;
  const int64_t probe_end = year_end + kSecondsPerDay;

  std::optional<ZoneState> first = Probe(probe_begin);
  if (!first) return std::nullopt;
  std::vector<Change> changes;
  ZoneState current = *first;
  int64_t t = probe_begin;
  while (t < probe_end) {
    const int64_t step_end = std::min(t + kSecondsPerDay, probe_end);
    const std::optional<ZoneState> next = Probe(step_end);
    if (!next) return std::nullopt;
    if (next->SamePeriod(current)) {
      t = step_end;
      continue;
    }
    // Find the first second of a new state in (t, step_end]; the search goes
    // on from there, so two changes within one day are both found unless the
    // second one returns to the state before the first.
    int64_t lo = t;
    int64_t hi = step_end;
    ZoneState after = *next;
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      const std::optional<ZoneState> s = Probe(mid);
      if (!s) return std::nullopt;
      if (s->SamePeriod(current)) {
        lo = mid;
      } else {
        hi = mid;
        after = *s;
      }
    }
    changes.push_back(Change{hi, current, after});
    current = after;
    t = hi;
  }

  // How long each state is in force within the year.
  struct Period {
    ZoneState state;
    int64_t seconds = 0;
  };
  std::vector<Period> periods;
  const auto account = [&](const ZoneState& state, int64_t from, int64_t to) {
    from = std::max(from, year_begin);
    to = std::min(to, year_end);
    if (to <= from) return;
    for (Period& p : periods) {
      if (p.state.SamePeriod(state)) {
        p.seconds += to - from;
        return;
      }
    }
    periods.push_back(Period{state, to - from});
  };
  int64_t from = probe_begin;
  ZoneState state = *first;
  for (const Change& c : changes) {
    account(state, from, c.at);
    from = c.at;
    state = c.after;
  }
  account(state, from, probe_end);

  const Period* standard = nullptr;
  const Period* daylight = nullptr;
  for (const Period& p : periods) {
    const Period*& best = p.state.daylight ? daylight : standard;
    if (best == nullptr || p.seconds > best->seconds) best = &p;
  }

  TIME_ZONE_INFORMATION tz{};
  if (standard == nullptr) {
    // The whole year in daylight time: report it as standard time.
    standard = daylight;
    daylight = nullptr;
  }
  if (standard == nullptr) return std::nullopt;
  tz.Bias = MinutesWest(standard->state.offset);
  CopyName(standard->state.name, tz.StandardName);
  if (daylight == nullptr) return tz;

  // The year's first change into and out of daylight time, by the wall clock
  // before the change.
  const Change* into = nullptr;
  const Change* out_of = nullptr;
  for (const Change& c : changes) {
    const int64_t local = c.at + c.before.offset;
    if (local < year_begin || local >= year_end) continue;
    if (!c.before.daylight && c.after.daylight && into == nullptr) into = &c;
    if (c.before.daylight && !c.after.daylight && out_of == nullptr) out_of = &c;
  }
  if (into == nullptr && out_of == nullptr) return tz;
  tz.StandardBias = 0;
  tz.DaylightBias = MinutesWest(daylight->state.offset - standard->state.offset);
  CopyName(daylight->state.name, tz.DaylightName);
  tz.DaylightDate = into != nullptr ? RuleAt(into->at + into->before.offset) : YearStartRule(year);
  tz.StandardDate = out_of != nullptr ? RuleAt(out_of->at + out_of->before.offset) : YearStartRule(year);
  return tz;
}

}  // namespace

std::optional<TIME_ZONE_INFORMATION> LocalTimeZoneProvider::RulesForYear(uint16_t year) const {
  if (year < kMinSystemTimeYear || year > kMaxSystemTimeYear) return std::nullopt;
  std::lock_guard<std::mutex> lock(m_mu);
  std::lock_guard<std::mutex> env_lock(detail::EnvironmentLock());
  const char* tz_env = std::getenv("TZ");
  // "\0unset" cannot be a TZ value, so it keeps "TZ unset" apart from "TZ=".
  std::pair<std::string, uint16_t> key{tz_env != nullptr ? std::string(tz_env) : std::string("\0unset", 6), year};
  const auto it = m_cache.find(key);
  if (it != m_cache.end()) return it->second;
  ::tzset();
  std::optional<TIME_ZONE_INFORMATION> rules = ProbeYear(year);
  m_cache.emplace(std::move(key), rules);
  return rules;
}

}  // namespace win
