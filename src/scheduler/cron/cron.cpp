/*
 * Turns schedule text into an object that can find its next activation in a time zone. Parse
 * settles the zone, then sends "@every" to a fixed delay and everything else, descriptors
 * included, through five fields, each packed into a 64-bit set with one bit per allowed value.
 * SpecSchedule::Next tests days, hours and minutes against those sets, walking wall times when the
 * hours are fixed and real time when they are a wildcard. The schedules keep no search state, so a
 * caller gets successive activations by passing each result back in.
 */
#include "scheduler/cron/cron.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <array>
#include <bit>
#include <chrono>
#include <exception>

#include "common/env.hpp"
#include "common/text.hpp"

namespace tovarin::scheduler::cron {

namespace {

using std::chrono::seconds;
using SysSec = date::sys_seconds;
using LocalSec = date::local_seconds;

// How far ahead Next looks before it decides an expression never matches:
// long enough for 29 February across a century year without a leap day.
constexpr int kHorizonDays = 366 * 9;
// With the horizon of 3294 days, a search begun at the end of 9989 stops in the first days of
// January 9999, so no computed date gets a fifth digit in its year.
constexpr int kLastYear = 9990;

struct Bounds {
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // upper case; nullptr when none
  int name_base;                                  // value of names[0]
  std::string_view what;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// The empty entries only pad the table to the shared array size. ParseValue skips them, so an
// empty text, as in "5-", cannot match one and is refused.
constexpr std::array<std::string_view, 12> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "", "", "", "", ""};

const Bounds kMinute{0, 59, nullptr, 0, "minute"};
const Bounds kHour{0, 23, nullptr, 0, "hour"};
const Bounds kDom{1, 31, nullptr, 0, "day of month"};
const Bounds kMonth{1, 12, &kMonthNames, 1, "month"};
const Bounds kDow{0, 6, &kDayNames, 0, "day of week"};

uint64_t FullSet(const Bounds& b) {
  uint64_t bits = 0;
  for (int v = b.min; v <= b.max; ++v) bits |= uint64_t{1} << v;
  return bits;
}

Result<int> ParseValue(std::string_view text, const Bounds& b) {
  if (b.names != nullptr) {
    std::string upper = ASCIIUpper(text);
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (!(*b.names)[i].empty() && upper == (*b.names)[i]) return b.name_base + static_cast<int>(i);
    }
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(Errorf("cron: unknown {} value {}", b.what, GoQuote(text)));
  }
  auto n = ParseInt(text);
  if (!n || *n < b.min || *n > b.max) {
    return Fail(Errorf("cron: {} value {} out of range [{}, {}]", b.what, text, b.min, b.max));
  }
  return static_cast<int>(*n);
}

// One comma-separated item: "*", "?", a value, a range, each with an optional step.
Result<uint64_t> ParseItem(std::string_view item, const Bounds& b) {
  // Reduces an item to lo, hi and step. "8-18/5" gives 8, 18 and 5 and sets bits 8, 13 and 18;
  // "50/5" for minutes gives 50, 59 and 5 and sets 50 and 55.
  auto slash = Split(item, "/");
  if (slash.size() > 2) return Fail(Errorf("cron: too many slashes in {} field item {}", b.what, GoQuote(item)));
  const std::string& range = slash[0];
  int lo = 0;
  int hi = 0;
  bool single = false;
  if (range == "*" || range == "?") {
    lo = b.min;
    hi = b.max;
  } else {
    auto dash = Split(range, "-");
    if (dash.size() > 2) return Fail(Errorf("cron: too many hyphens in {} field item {}", b.what, GoQuote(item)));
    TOVARIN_ASSIGN_OR_RETURN(lo, ParseValue(dash[0], b));
    if (dash.size() == 2) {
      TOVARIN_ASSIGN_OR_RETURN(hi, ParseValue(dash[1], b));
    } else {
      hi = lo;
      single = true;
    }
  }
  int step = 1;
  if (slash.size() == 2) {
    auto n = ParseInt(slash[1]);
    // Zero must be refused because the loop below would never advance. The largest step, max + 1,
    // selects just the first value; the limit also keeps the narrowing to int exact.
    if (!n || slash[1].find_first_not_of("0123456789") != std::string::npos || *n < 1 || *n > b.max + 1) {
      return Fail(Errorf("cron: bad step {} in {} field", GoQuote(slash[1]), b.what));
    }
    step = static_cast<int>(*n);
    // "5/15" means from 5 to the field's maximum in steps of 15.
    if (single) hi = b.max;
  }
  // Ranges do not wrap: "FRI-MON" is 5 to 1 and ends here.
  if (lo > hi) return Fail(Errorf("cron: {} range {} begins after it ends", b.what, GoQuote(range)));
  uint64_t bits = 0;
  for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  return bits;
}

Result<uint64_t> ParseField(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (const auto& item : Split(field, ",")) {
    if (item.empty()) return Fail(Errorf("cron: empty item in {} field {}", b.what, GoQuote(field)));
    TOVARIN_ASSIGN_OR_RETURN(uint64_t one, ParseItem(item, b));
    bits |= one;
  }
  return bits;
}

bool StartsWild(std::string_view field) { return !field.empty() && (field[0] == '*' || field[0] == '?'); }

// Seconds east of UTC in `zone` at the instant.
int32_t OffsetAt(Zone zone, SysSec s) { return static_cast<int32_t>(zone->get_info(s).offset.count()); }

Time ToTime(Zone zone, SysSec s) {
  return Time::FromUnix(s.time_since_epoch().count(), 0, OffsetAt(zone, s));
}

// Drops the fraction of a second. The searches accept only instants at least a whole second later,
// so the result is still after the original time.
SysSec ToSys(const Time& t) { return SysSec(seconds(t.Unix())); }

LocalSec ToLocal(Zone zone, SysSec s) {
  return LocalSec(s.time_since_epoch() + zone->get_info(s).offset);
}

// The instant of a wall time: a time in a gap becomes the first instant after
// the gap, a repeated time its first occurrence.
SysSec Resolve(Zone zone, LocalSec local) {
  date::local_info info = zone->get_info(local);
  switch (info.result) {
    case date::local_info::nonexistent:
      // Berlin skips 02:00 to 03:00 on 31 March 2024, so 02:30 there becomes 01:00 UTC, shown as
      // 03:00 at +02:00.
      return info.second.begin;
    case date::local_info::ambiguous:
    case date::local_info::unique:
    default:
      // For an ambiguous time `first` holds the offset before the change: 02:30 in Berlin on 27
      // October 2024 uses +02:00 and gives 00:30 UTC.
      return SysSec(local.time_since_epoch() - info.first.offset);
  }
}

class SpecSchedule final : public Schedule {
 public:
  uint64_t minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  bool dom_restricted = false, dow_restricted = false;
  bool hour_wild = false;
  Zone zone = nullptr;

  std::optional<Time> Next(const Time& after) const override {
    // Times are defined up to the year 9999; nothing matches beyond it.
    if (after.UTC().Civil().year >= kLastYear) return std::nullopt;
    SysSec from = ToSys(after);
    auto found = hour_wild ? NextRealTime(from) : NextWallTime(from);
    if (!found) return std::nullopt;
    return ToTime(zone, *found);
  }

 private:
  bool Has(uint64_t set, unsigned v) const { return (set >> v) & 1U; }

  bool DayMatches(date::local_days d) const {
    date::year_month_day ymd{d};
    unsigned dm = static_cast<unsigned>(ymd.day());
    unsigned wd = date::weekday{d}.c_encoding();
    bool a = Has(dom, dm);
    bool b = Has(dow, wd);
    // With both restricted, "0 0 13 * 5" fires on each 13th and each Friday. Otherwise the
    // unrestricted set is full, so the AND below leaves the decision to the other field.
    if (dom_restricted && dow_restricted) return a || b;
    return a && b;
  }

  bool MonthMatches(date::local_days d) const {
    return Has(month, static_cast<unsigned>(date::year_month_day{d}.month()));
  }

  static date::local_days FirstOfNextMonth(date::local_days d) {
    date::year_month_day ymd{d};
    auto ym = ymd.year() / ymd.month() + date::months{1};
    return date::local_days{ym / date::day{1}};
  }

  // Fixed hours: walk the wall times of matching days in order; the mapping
  // of wall times to instants never goes backwards, so the first instant
  // after `from` is the answer.
  std::optional<SysSec> NextWallTime(SysSec from) const {
    LocalSec local_from = ToLocal(zone, from);
    // A day earlier: a wall time in a gap late on the previous day can
    // resolve to an instant after `from`.
    date::local_days day = date::floor<date::days>(local_from) - date::days{1};
    // A schedule that never matches, such as 30 February, ends here after about nine years of days
    // instead of looping for ever.
    const date::local_days end = day + date::days{kHorizonDays};
    while (day < end) {
      if (!MonthMatches(day)) {
        date::local_days first = FirstOfNextMonth(day);
        if (first <= day) break;
        day = first;
        continue;
      }
      if (DayMatches(day)) {
        for (unsigned h = 0; h < 24; ++h) {
          if (!Has(hour, h)) continue;
          for (unsigned m = 0; m < 60; ++m) {
            if (!Has(minute, m)) continue;
            LocalSec wall = LocalSec(day.time_since_epoch()) + std::chrono::hours(h) + std::chrono::minutes(m);
            SysSec at = Resolve(zone, wall);
            // Strictly later matters twice. With "0,30 2 * * *" in a spring gap both wall times
            // resolve to 03:00, and the second is passed over once that instant has fired. In
            // autumn, a start inside the second 02:30 skips that day, as the first occurrence is
            // already past.
            if (at > from) return at;
          }
        }
      }
      day += date::days{1};
    }
    return std::nullopt;
  }

  // Wildcard hours: step through real time, jumping over months, days and
  // hours that cannot match.
  std::optional<SysSec> NextRealTime(SysSec from) const {
    SysSec t = date::floor<std::chrono::minutes>(from) + std::chrono::minutes(1);
    const SysSec end = from + date::days{kHorizonDays};
    while (t < end) {
      LocalSec local = ToLocal(zone, t);
      date::local_days day = date::floor<date::days>(local);
      auto since_midnight = local - day;
      unsigned h = static_cast<unsigned>(date::floor<std::chrono::hours>(since_midnight).count());
      unsigned m = static_cast<unsigned>(
          (date::floor<std::chrono::minutes>(since_midnight) - date::floor<std::chrono::hours>(since_midnight)).count());
      SysSec next = t;
      if (!MonthMatches(day)) {
        next = Resolve(zone, LocalSec(FirstOfNextMonth(day).time_since_epoch()));
      } else if (!DayMatches(day)) {
        next = Resolve(zone, LocalSec((day + date::days{1}).time_since_epoch()));
      } else if (!Has(hour, h)) {
        // At 10:15 this adds 45 minutes and lands on 11:00. The local time is worked out again on
        // the next turn, so a clock change on the way is noticed.
        next = t + std::chrono::minutes(60 - m);
      } else if (!Has(minute, m)) {
        next = t + std::chrono::minutes(1);
      } else {
        // `t` is already an instant, so both occurrences of a repeated hour are returned, each
        // with its own offset.
        return t;
      }
      // Every step moves forward, even where a zone's history is odd.
      t = next > t ? date::floor<std::chrono::minutes>(next) : t + std::chrono::minutes(1);
      if (t <= from) t = date::floor<std::chrono::minutes>(from) + std::chrono::minutes(1);
    }
    return std::nullopt;
  }
};

class EverySchedule final : public Schedule {
 public:
  Duration delay;
  Zone zone = nullptr;

  // From 10:00:00.5 with a delay of 30 minutes it adds 30 minutes less half a second and gives
  // 10:30:00. The delay is at least one second, so the result is later than `after`.
  std::optional<Time> Next(const Time& after) const override {
    // Whole seconds: the sub-second part of `after` is dropped.
    Time t = after.Add(delay - Duration(after.Nanosecond()));
    return t.In(OffsetAt(zone, ToSys(t)));
  }
};

Result<std::shared_ptr<const Schedule>> ParseEvery(std::string_view text, Zone zone) {
  auto d = ParseDuration(TrimSpace(text));
  if (!d) return Fail(Wrap(d.error(), "cron: bad duration in @every"));
  // Tested before the cast, which truncates towards zero: -500ms would otherwise become 0 and be
  // raised to one second below.
  if (d->count() < 0) return Fail(Errorf("cron: @every needs a positive duration, got {}", GoQuote(text)));
  Duration delay = std::chrono::duration_cast<std::chrono::seconds>(*d);
  if (delay < std::chrono::seconds(1)) delay = std::chrono::seconds(1);
  auto s = std::make_shared<EverySchedule>();
  s->delay = delay;
  s->zone = zone;
  return std::shared_ptr<const Schedule>(std::move(s));
}

Result<std::shared_ptr<const Schedule>> ParseFields(const std::vector<std::string>& f, Zone zone) {
  auto s = std::make_shared<SpecSchedule>();
  s->zone = zone;
  TOVARIN_ASSIGN_OR_RETURN(s->minute, ParseField(f[0], kMinute));
  TOVARIN_ASSIGN_OR_RETURN(s->hour, ParseField(f[1], kHour));
  TOVARIN_ASSIGN_OR_RETURN(s->dom, ParseField(f[2], kDom));
  TOVARIN_ASSIGN_OR_RETURN(s->month, ParseField(f[3], kMonth));
  TOVARIN_ASSIGN_OR_RETURN(s->dow, ParseField(f[4], kDow));
  // A day field written as a wildcard over its whole range leaves the
  // choice of days to the other one.
  s->dom_restricted = !(StartsWild(f[2]) && s->dom == FullSet(kDom));
  s->dow_restricted = !(StartsWild(f[4]) && s->dow == FullSet(kDow));
  s->hour_wild = StartsWild(f[1]) && (f[1].size() == 1 || f[1][1] == '/');
  return std::shared_ptr<const Schedule>(std::move(s));
}

const std::vector<std::pair<std::string_view, std::string_view>>& Descriptors() {
  static const std::vector<std::pair<std::string_view, std::string_view>> kDescriptors = {
      {"@yearly", "0 0 1 1 *"},  {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},   {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
  };
  return kDescriptors;
}

}  // namespace

Result<Zone> LoadZone(std::string_view name) {
  if (name.empty()) return Fail(Error::New("cron: empty time zone name"));
  if (name == "Local") return LocalZone();
  try {
    // locate_zone throws for an unknown name; the catch turns that into an error result. The
    // pointer belongs to the library's zone database, so callers do not free it.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Fail(Errorf("cron: unknown time zone {}", GoQuote(name)));
  }
}

Zone LocalZone() {
  std::string tz = Getenv("TZ");
  // POSIX allows a colon in front of a TZ value; it is not part of the zone name. A name that is
  // not found falls through to the system's setting.
  if (!tz.empty() && tz[0] == ':') tz.erase(0, 1);
  if (!tz.empty()) {
    try {
      return date::locate_zone(tz);
    } catch (const std::exception&) {
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
  }
  return date::locate_zone("UTC");
}

Result<std::shared_ptr<const Schedule>> Parse(std::string_view expr, Zone zone) {
  std::string spec = TrimSpace(expr);
  if (spec.empty()) return Fail(Error::New("cron: empty spec string"));
  if (HasPrefix(spec, "TZ=") || HasPrefix(spec, "CRON_TZ=")) {
    size_t eq = spec.find('=');
    size_t blank = spec.find_first_of(" \t\n\r\v\f");
    if (blank == std::string::npos) return Fail(Errorf("cron: no schedule after the time zone in {}", GoQuote(expr)));
    // For "TZ=UTC 0 8 * * *" eq is 2 and blank is 6, so the name is the 3 characters from index 3.
    // The prefix replaces the caller's zone.
    TOVARIN_ASSIGN_OR_RETURN(zone, LoadZone(std::string_view(spec).substr(eq + 1, blank - eq - 1)));
    spec = TrimSpace(std::string_view(spec).substr(blank));
  }
  if (zone == nullptr) zone = LocalZone();
  // Tested before the descriptors, and with the blank, so "@everyday" is not taken for an
  // interval. The 6 is the length of "@every".
  if (HasPrefix(spec, "@every ") || HasPrefix(spec, "@every\t")) return ParseEvery(spec.substr(6), zone);
  if (HasPrefix(spec, "@")) {
    for (const auto& [name, fields] : Descriptors()) {
      if (spec == name) return ParseFields(Fields(fields), zone);
    }
    return Fail(Errorf("cron: unrecognised descriptor {}", GoQuote(spec)));
  }
  auto f = Fields(spec);
  if (f.size() != 5) {
    return Fail(Errorf("cron: expected exactly 5 fields, found {}: {}", f.size(), GoQuote(spec)));
  }
  return ParseFields(f, zone);
}

}  // namespace tovarin::scheduler::cron
