// platform/win/system/time_zone.h
//
// Time-zone rules and the calls that read them: `TIME_ZONE_INFORMATION` (base
// bias, standard and daylight transition rules and biases, in minutes),
// `win::GetTimeZoneInformationForYear`, `win::GetTimeZoneInformation` and
// `win::FileTimeToLocalFileTime`. The rules come from a process-wide
// `win::TimeZoneProvider`: by default `win::LocalTimeZoneProvider`, which
// derives them from the C library's zone (TZ, /etc/localtime); tests install a
// `win::RuleTimeZoneProvider` with `win::ScopedTimeZoneProvider`.
//
//   win::TIME_ZONE_INFORMATION tz;
//   if (win::GetTimeZoneInformationForYear(2024, &tz)) use(tz.Bias, tz.DaylightDate);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/win/system/file_time.h"

namespace win {

// The rules of a zone for one year. Local time = UTC - bias, where bias is
// Bias + StandardBias in standard time and Bias + DaylightBias in daylight
// time, all in minutes.
//
// A transition rule (StandardDate, DaylightDate) is relative: wYear 0, wMonth
// 1-12, wDayOfWeek 0 (Sunday) to 6, wDay the occurrence of that weekday in the
// month, 1-4 or 5 for the last one, and the local time of the change (wHour,
// wMinute, wSecond, wMilliseconds) on the clock that is in force just before
// it: standard time for DaylightDate, daylight time for StandardDate. A zone
// without daylight time has wMonth 0 in both rules.
struct TIME_ZONE_INFORMATION {
  int32_t Bias;
  char16_t StandardName[32];
  SYSTEMTIME StandardDate;
  int32_t StandardBias;
  char16_t DaylightName[32];
  SYSTEMTIME DaylightDate;
  int32_t DaylightBias;
};
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);

// Results of GetTimeZoneInformation.
inline constexpr uint32_t TIME_ZONE_ID_UNKNOWN = 0;            // the zone has no daylight time
inline constexpr uint32_t TIME_ZONE_ID_STANDARD = 1;           // standard time is in force now
inline constexpr uint32_t TIME_ZONE_ID_DAYLIGHT = 2;           // daylight time is in force now
inline constexpr uint32_t TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;  // failed; see the last error

// win::TimeZoneProvider
//
// Where the calls below get their rules. Implementations must be safe to call
// from several threads at once.
class TimeZoneProvider {
 public:
  virtual ~TimeZoneProvider() = default;

  // TimeZoneProvider::RulesForYear()
  //
  // The rules in force in `year` (1601-30827), or std::nullopt when they are
  // not known. The rules are passed on to callers as they are; the provider
  // need not check them.
  virtual std::optional<TIME_ZONE_INFORMATION> RulesForYear(uint16_t year) const = 0;

  // TimeZoneProvider::CurrentRules()
  //
  // The rules the current-zone calls (GetTimeZoneInformation,
  // FileTimeToLocalFileTime) use. The default gives RulesForYear() of the
  // current UTC year (GetSystemTimeAsFileTime, so a FixedClock counts).
  virtual std::optional<TIME_ZONE_INFORMATION> CurrentRules() const;
};

// win::LocalTimeZoneProvider
//
// The default provider: rules derived from the C library's local zone (the TZ
// environment variable, else /etc/localtime) by probing localtime_r over the
// year. It samples tm_gmtoff and tm_isdst once a day from 31 December of the
// year before to 2 January of the year after, finds each change to the
// second, and builds the year's rules:
// - Bias is minus the standard offset (the tm_isdst == 0 offset in force
//   longest within the year) in whole minutes, StandardBias 0, DaylightBias
//   minus the difference between the daylight and the standard offset.
// - DaylightDate is the year's first change from standard to daylight time,
//   StandardDate its first change back, each as its month, weekday and
//   occurrence (5 when the day lies in the month's last seven days) with the
//   wall-clock time before the change.
// - A year that only enters (or only leaves) daylight time gets 1 January
//   00:00 for the missing change, so that the rules still say which part of
//   the year is daylight time.
// - A year with no daylight time has wMonth 0 in both rules; a year spent
//   wholly in daylight time is reported as standard time at that offset.
// Limits: a change that is undone within one day is not seen; a change of
// the standard offset itself (a zone moving to a new base offset) is not
// expressed, the year's longest standard offset is used; offsets that are
// not whole minutes are cut to whole minutes; a year with more than one
// daylight period (daylight time interrupted and resumed) keeps only the
// first start and the first end. The zone names are tm_zone of each period
// ("CET", "CEST"). Results are cached per TZ value and year; a change of
// /etc/localtime while the process runs is not seen. Thread-safe.
class LocalTimeZoneProvider final : public TimeZoneProvider {
 public:
  LocalTimeZoneProvider() = default;
  LocalTimeZoneProvider(const LocalTimeZoneProvider&) = delete;
  LocalTimeZoneProvider& operator=(const LocalTimeZoneProvider&) = delete;

  std::optional<TIME_ZONE_INFORMATION> RulesForYear(uint16_t year) const override;

 private:
  mutable std::mutex m_mu;
  // Guarded by m_mu: rules by (TZ value or "\0unset", year).
  mutable std::map<std::pair<std::string, uint16_t>, std::optional<TIME_ZONE_INFORMATION>> m_cache;
};

// win::RuleTimeZoneProvider
//
// Test provider with fixed rules: the same rules for every year unless a year
// is given its own (or std::nullopt, "not known"), and optionally separate
// current rules. Configure it before installing it; it is read-only while
// installed.
class RuleTimeZoneProvider final : public TimeZoneProvider {
 public:
  // `every_year`: the rules of every year without its own entry;
  // std::nullopt makes those years unknown.
  explicit RuleTimeZoneProvider(std::optional<TIME_ZONE_INFORMATION> every_year);

  // RuleTimeZoneProvider::SetYear()
  //
  // Gives `year` its own rules (std::nullopt: unknown). Returns *this.
  RuleTimeZoneProvider& SetYear(uint16_t year, std::optional<TIME_ZONE_INFORMATION> rules);

  // RuleTimeZoneProvider::SetCurrent()
  //
  // Makes CurrentRules() give `rules` (std::nullopt: unknown) instead of the
  // current year's. Returns *this.
  RuleTimeZoneProvider& SetCurrent(std::optional<TIME_ZONE_INFORMATION> rules);

  std::optional<TIME_ZONE_INFORMATION> RulesForYear(uint16_t year) const override;
  std::optional<TIME_ZONE_INFORMATION> CurrentRules() const override;

 private:
  std::optional<TIME_ZONE_INFORMATION> m_everyYear;
  std::map<uint16_t, std::optional<TIME_ZONE_INFORMATION>> m_years;
  bool m_hasCurrent = false;
  std::optional<TIME_ZONE_INFORMATION> m_current;
};

// win::TransitionRule
//
// The parts of one transition rule for MakeTimeZoneInformation.
struct TransitionRule {
  uint16_t month = 0;        // 1-12; 0 = no transition
  uint16_t day_of_week = 0;  // 0 = Sunday
  uint16_t occurrence = 0;   // 1-4, 5 = last
  uint16_t hour = 0;
  uint16_t minute = 0;
};

// win::MakeTimeZoneInformation()
//
// Builds rules from their parts, names left empty: the base bias, the
// standard rule and bias, the daylight rule and bias. The fields are taken as
// given, out-of-range ones included, so tests can build faulty rules too.
// MakeTimeZoneInformation(-60) alone is a zone one hour east of UTC without
// daylight time.
TIME_ZONE_INFORMATION MakeTimeZoneInformation(int32_t bias, TransitionRule standard = {}, int32_t standard_bias = 0,
                                              TransitionRule daylight = {}, int32_t daylight_bias = 0);

// win::CurrentTimeZoneProvider()
//
// The installed provider (never null). Thread-safe.
std::shared_ptr<const TimeZoneProvider> CurrentTimeZoneProvider();

// win::ScopedTimeZoneProvider
//
// Test hook: installs `provider` for the whole process while the object
// exists and restores the one before on destruction. Objects must be
// destroyed in reverse order of creation. A null provider throws
// std::invalid_argument.
class ScopedTimeZoneProvider {
 public:
  explicit ScopedTimeZoneProvider(std::shared_ptr<const TimeZoneProvider> provider);
  ~ScopedTimeZoneProvider();
  ScopedTimeZoneProvider(const ScopedTimeZoneProvider&) = delete;
  ScopedTimeZoneProvider& operator=(const ScopedTimeZoneProvider&) = delete;

 private:
  std::shared_ptr<const TimeZoneProvider> m_previous;
};

// win::GetTimeZoneInformationForYear()
//
// The provider's rules for `year` (the current zone; the dynamic-zone
// argument of the original is left out), copied unchecked into `*out`.
// Fails (false, `*out` unchanged) with ERROR_INVALID_PARAMETER for a null
// `out` or a year outside 1601-30827, and with ERROR_FILE_NOT_FOUND when the
// provider does not know the year. Thread-safe.
bool GetTimeZoneInformationForYear(uint16_t year, TIME_ZONE_INFORMATION* out) noexcept;

// win::GetTimeZoneInformation()
//
// Copies the current rules into `*out` and says which time is in force now:
// TIME_ZONE_ID_UNKNOWN when either rule has wMonth 0 (no daylight time),
// else TIME_ZONE_ID_DAYLIGHT or TIME_ZONE_ID_STANDARD from the rules of the
// current local year. Returns TIME_ZONE_ID_INVALID, `*out` unchanged, with
// ERROR_FILE_NOT_FOUND when the current rules are not known and with
// ERROR_INVALID_PARAMETER for a null `out` or rules that cannot be evaluated
// (a month, weekday, occurrence or time out of range). Thread-safe.
uint32_t GetTimeZoneInformation(TIME_ZONE_INFORMATION* out) noexcept;

// win::FileTimeToLocalFileTime()
//
// Converts a UTC file time to local time with the bias in force NOW (as the
// original does, not the bias at the given time): Bias without daylight time,
// else Bias + StandardBias or Bias + DaylightBias. Fails (false, `*out`
// unchanged) as GetTimeZoneInformation fails, and with
// ERROR_INVALID_PARAMETER for a null pointer or a result outside 0 to
// kMaxFileTime. Thread-safe.
bool FileTimeToLocalFileTime(const FILETIME* in, FILETIME* out) noexcept;

}  // namespace win
