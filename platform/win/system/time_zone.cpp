/*
 * Turns a provider's yearly rules into answers about the current zone. A process-wide slot holds
 * the installed provider, with a shared local one used while the slot is empty. The current-zone
 * calls go through one query, which fetches the rules, places both transitions on the UTC axis and
 * picks the bias in force now; the call for a given year hands the provider's rules on without
 * evaluating them. Provider exceptions are caught and reported as unknown rules, because the
 * public calls are noexcept. Scoped installs keep the earlier provider and put it back, so they
 * must nest.
 */
#include "platform/win/system/time_zone.h"

#include <stdexcept>

#include "platform/win/core/error.h"
#include "platform/win/system/clock.h"
#include "platform/win/system/internal/calendar.h"

namespace win {
namespace {

struct ProviderSlot {
  std::mutex mu;
  std::shared_ptr<const TimeZoneProvider> provider;  // guarded by mu; null = the local provider
};

// A function-local static is built on first use, in a thread-safe way, so the slot also works when
// called during another file's static initialisation.
ProviderSlot& Slot() {
  static ProviderSlot slot;
  return slot;
}

// One shared instance, so that its cache of rules serves later calls too.
std::shared_ptr<const TimeZoneProvider> LocalProvider() {
  static const std::shared_ptr<const TimeZoneProvider> local = std::make_shared<LocalTimeZoneProvider>();
  return local;
}

// Gives 0 when the time cannot be converted; IsDaylightAt rejects that with its year range check.
uint16_t UtcYearOf(uint64_t file_time) {
  SYSTEMTIME st{};
  const FILETIME ft = Uint64ToFileTime(file_time);
  if (!FileTimeToSystemTime(&ft, &st)) return 0;
  return st.wYear;
}

// A single rule is not enough: with either month 0 the zone counts as having no daylight time.
bool HasDaylightTime(const TIME_ZONE_INFORMATION& tz) {
  return tz.StandardDate.wMonth != 0 && tz.DaylightDate.wMonth != 0;
}

// The local time (100-ns units since 1601) at which `rule` fires in `year`,
// or nullopt when a field is out of range.
std::optional<int64_t> TransitionLocalTime(const SYSTEMTIME& rule, int64_t year) {
  if (rule.wMonth < 1 || rule.wMonth > 12 || rule.wDayOfWeek > 6 || rule.wDay < 1 || rule.wDay > 5 || rule.wHour > 23 ||
      rule.wMinute > 59 || rule.wSecond > 59 || rule.wMilliseconds > 999) {
    return std::nullopt;
  }
  int64_t day;
  if (rule.wDay == 5) {
    // Occurrence 5 counts back from the month's last day. Last Sunday of October 2024: the 31st is
    // a Thursday (4), so back is (4 - 0 + 7) % 7 = 4 and the day is the 27th.
    const uint32_t last = DaysInMonth(rule.wMonth, static_cast<uint32_t>(year));
    const int64_t last_days = detail::DaysSince1601(year, rule.wMonth, last);
    const int back = (detail::DayOfWeekSince1601(last_days) - rule.wDayOfWeek + 7) % 7;
    day = last_days - back;
  } else {
    const int64_t first_days = detail::DaysSince1601(year, rule.wMonth, 1);
    // Steps from the 1st to the first matching weekday, then adds whole weeks. Second Sunday of
    // March 2024: the 1st is a Friday (5), so forward is (0 - 5 + 7) % 7 = 2, giving the 3rd, and
    // one week more gives the 10th. Adding 7 keeps the remainder from going negative.
    const int forward = (rule.wDayOfWeek - detail::DayOfWeekSince1601(first_days) + 7) % 7;
    day = first_days + forward + 7 * (rule.wDay - 1);
  }
  const int64_t ms = ((day * 24 + rule.wHour) * 60 + rule.wMinute) * 60000 + rule.wSecond * 1000 + rule.wMilliseconds;
  return ms * 10000;
}

// `local` shifted by `bias_minutes` minutes (UTC = local + bias), or nullopt
// when the result leaves the FILETIME range.
std::optional<int64_t> AddBias(int64_t local, int64_t bias_minutes) {
  int64_t shift = 0;
  int64_t result = 0;
  // The biases come unchecked from the provider, so the product and the sum are both tested for
  // overflow.
  if (__builtin_mul_overflow(bias_minutes, static_cast<int64_t>(kFileTimePerMinute), &shift) ||
      __builtin_add_overflow(local, shift, &result) || result < 0) {
    return std::nullopt;
  }
  return result;
}

// Whether daylight time is in force at `utc` under rules with daylight time;
// nullopt when the rules cannot be evaluated.
std::optional<bool> IsDaylightAt(const TIME_ZONE_INFORMATION& tz, uint64_t utc) {
  const int64_t t = static_cast<int64_t>(utc);
  const int64_t standard_bias = static_cast<int64_t>(tz.Bias) + tz.StandardBias;
  const int64_t daylight_bias = static_cast<int64_t>(tz.Bias) + tz.DaylightBias;
  // The rules are those of the local year; standard local time decides it.
  const std::optional<int64_t> standard_local = AddBias(t, -standard_bias);
  if (!standard_local) return std::nullopt;
  const uint16_t year = UtcYearOf(static_cast<uint64_t>(*standard_local));
  if (year < kMinSystemTimeYear || year > kMaxSystemTimeYear) return std::nullopt;
  const std::optional<int64_t> daylight_start = TransitionLocalTime(tz.DaylightDate, year);
  const std::optional<int64_t> standard_start = TransitionLocalTime(tz.StandardDate, year);
  if (!daylight_start || !standard_start) return std::nullopt;
  // Each change is given on the clock in force before it, so the start takes the standard bias and
  // the end the daylight bias. With Bias -60 and DaylightBias -60, a start at 02:00 and an end at
  // 03:00 both fall at 01:00 UTC.
  const std::optional<int64_t> daylight_utc = AddBias(*daylight_start, standard_bias);
  const std::optional<int64_t> standard_utc = AddBias(*standard_start, daylight_bias);
  if (!daylight_utc || !standard_utc) return std::nullopt;
  // The start belongs to daylight time and the end does not. Two equal instants therefore mean no
  // daylight time at all.
  if (*daylight_utc <= *standard_utc) return *daylight_utc <= t && t < *standard_utc;
  // Southern hemisphere: daylight time spans the turn of the year.
  return t >= *daylight_utc || t < *standard_utc;
}

// The current rules and the bias in force now, or the failure's error.
struct CurrentZone {
  // Stays invalid until the query succeeds; callers test this field before using the rules or the
  // bias.
  uint32_t id = TIME_ZONE_ID_INVALID;
  uint32_t error = ERROR_SUCCESS;
  TIME_ZONE_INFORMATION rules{};
  int64_t bias = 0;  // minutes
};

CurrentZone QueryCurrentZone() {
  CurrentZone zone;
  std::optional<TIME_ZONE_INFORMATION> rules;
  try {
    rules = CurrentTimeZoneProvider()->CurrentRules();
  } catch (...) {
    rules.reset();
  }
  if (!rules) {
    zone.error = ERROR_FILE_NOT_FOUND;
    return zone;
  }
  zone.rules = *rules;
  // StandardBias is left out of the bias on this path, as no transition rules apply.
  if (!HasDaylightTime(*rules)) {
    zone.id = TIME_ZONE_ID_UNKNOWN;
    zone.bias = rules->Bias;
    return zone;
  }
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::optional<bool> daylight = IsDaylightAt(*rules, FileTimeToUint64(now));
  if (!daylight) {
    zone.error = ERROR_INVALID_PARAMETER;
    return zone;
  }
  zone.id = *daylight ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
  zone.bias = static_cast<int64_t>(rules->Bias) + (*daylight ? rules->DaylightBias : rules->StandardBias);
  return zone;
}

}  // namespace

std::optional<TIME_ZONE_INFORMATION> TimeZoneProvider::CurrentRules() const {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return RulesForYear(UtcYearOf(FileTimeToUint64(now)));
}

RuleTimeZoneProvider::RuleTimeZoneProvider(std::optional<TIME_ZONE_INFORMATION> every_year) : m_everyYear(every_year) {}

RuleTimeZoneProvider& RuleTimeZoneProvider::SetYear(uint16_t year, std::optional<TIME_ZONE_INFORMATION> rules) {
  m_years[year] = rules;
  return *this;
}

RuleTimeZoneProvider& RuleTimeZoneProvider::SetCurrent(std::optional<TIME_ZONE_INFORMATION> rules) {
  // A flag of its own is needed because an empty m_current is a valid setting, meaning that the
  // current rules are unknown.
  m_hasCurrent = true;
  m_current = rules;
  return *this;
}

std::optional<TIME_ZONE_INFORMATION> RuleTimeZoneProvider::RulesForYear(uint16_t year) const {
  const auto it = m_years.find(year);
  // A year entered with std::nullopt is found here and stays unknown; it does not fall back to the
  // rules for every year.
  return it != m_years.end() ? it->second : m_everyYear;
}

std::optional<TIME_ZONE_INFORMATION> RuleTimeZoneProvider::CurrentRules() const {
  return m_hasCurrent ? m_current : TimeZoneProvider::CurrentRules();
}

TIME_ZONE_INFORMATION MakeTimeZoneInformation(int32_t bias, TransitionRule standard, int32_t standard_bias,
                                              TransitionRule daylight, int32_t daylight_bias) {
  // Year, seconds and milliseconds stay 0, and a default TransitionRule gives month 0, which means
  // no transition.
  const auto to_rule = [](const TransitionRule& r) {
    SYSTEMTIME st{};
    st.wMonth = r.month;
    st.wDayOfWeek = r.day_of_week;
    st.wDay = r.occurrence;
    st.wHour = r.hour;
    st.wMinute = r.minute;
    return st;
  };
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = bias;
  tz.StandardDate = to_rule(standard);
  tz.StandardBias = standard_bias;
  tz.DaylightDate = to_rule(daylight);
  tz.DaylightBias = daylight_bias;
  return tz;
}

std::shared_ptr<const TimeZoneProvider> CurrentTimeZoneProvider() {
  ProviderSlot& slot = Slot();
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    // Returns a shared owner, so the provider outlives a scope that ends during the caller's use,
    // and its rules are computed without holding the slot's lock.
    if (slot.provider) return slot.provider;
  }
  return LocalProvider();
}

ScopedTimeZoneProvider::ScopedTimeZoneProvider(std::shared_ptr<const TimeZoneProvider> provider) {
  if (!provider) throw std::invalid_argument("win::ScopedTimeZoneProvider: null provider");
  ProviderSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  // May be null, which stands for the local provider; the destructor then restores that default.
  m_previous = std::move(slot.provider);
  slot.provider = std::move(provider);
}

ScopedTimeZoneProvider::~ScopedTimeZoneProvider() {
  ProviderSlot& slot = Slot();
  // Declared outside the block so that it outlives the lock. If this is the last owner, the
  // provider's destructor may itself ask for the current provider without deadlocking on the
  // slot's mutex.
  std::shared_ptr<const TimeZoneProvider> installed;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    installed = std::move(slot.provider);
    slot.provider = std::move(m_previous);
  }
  // `installed` is released here, outside the lock.
}

bool GetTimeZoneInformationForYear(uint16_t year, TIME_ZONE_INFORMATION* out) noexcept {
  if (out == nullptr || year < kMinSystemTimeYear || year > kMaxSystemTimeYear) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::optional<TIME_ZONE_INFORMATION> rules;
  try {
    rules = CurrentTimeZoneProvider()->RulesForYear(year);
  } catch (...) {
    rules.reset();
  }
  if (!rules) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  *out = *rules;
  return true;
}

uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION* out) noexcept {
  if (out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  const CurrentZone zone = QueryCurrentZone();
  if (zone.id == TIME_ZONE_ID_INVALID) {
    SetLastError(zone.error);
    return TIME_ZONE_ID_INVALID;
  }
  *out = zone.rules;
  return zone.id;
}

bool FileTimeToLocalFileTime(const FILETIME* in, FILETIME* out) noexcept {
  if (in == nullptr || out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const CurrentZone zone = QueryCurrentZone();
  if (zone.id == TIME_ZONE_ID_INVALID) {
    SetLastError(zone.error);
    return false;
  }
  const uint64_t utc = FileTimeToUint64(*in);
  // The limit is tested before the cast to a signed value. The bias is negated because local time
  // is UTC minus bias: -120 moves the time two hours forward.
  const std::optional<int64_t> local =
      utc > kMaxFileTime ? std::nullopt : AddBias(static_cast<int64_t>(utc), -zone.bias);
  if (!local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *out = Uint64ToFileTime(static_cast<uint64_t>(*local));
  return true;
}

}  // namespace win
