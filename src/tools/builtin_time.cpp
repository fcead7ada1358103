// time_calc: adding days, hours and minutes to a moment and counting the
// span between two moments.
#include <cmath>
#include <cstdint>

#include "common/text.hpp"
#include "common/time_layout.hpp"
#include "tools/builtin_tools.hpp"

namespace tovarin::tools {

namespace {

// A cursor over the fixed forms of a moment.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool AtEnd() const { return i == s.size(); }
  bool IsDigit(size_t k) const { return k < s.size() && s[k] >= '0' && s[k] <= '9'; }
  bool Digits(size_t n, int& out) {
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!IsDigit(i + k)) return false;
      v = v * 10 + (s[i + k] - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool Lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// "2024-05-01" or with sep "/" ; then optionally " 9:30:00" with an optional
// fraction. Zone-less, so UTC.
std::optional<Time> ParsePlain(std::string_view text, char sep) {
  Cursor c{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.Digits(4, year) || !c.Lit(sep) || !c.Digits(2, month) || !c.Lit(sep) || !c.Digits(2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return std::nullopt;
  int64_t nsec = 0;
  if (!c.AtEnd()) {
    if (!c.Lit(' ')) return std::nullopt;
    // The hour takes one or two digits.
    if (!c.Digits(c.IsDigit(c.i + 1) ? 2 : 1, hour)) return std::nullopt;
    if (!c.Lit(':') || !c.Digits(2, minute) || !c.Lit(':') || !c.Digits(2, second)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if ((c.Lit('.') || c.Lit(',')) && c.IsDigit(c.i)) {
      int64_t scale = 1'000'000'000;
      for (size_t k = 0; c.IsDigit(c.i); ++k, ++c.i) {
        if (k < 9) {
          scale /= 10;
          nsec += (text[c.i] - '0') * scale;
        }
      }
    }
    if (!c.AtEnd()) return std::nullopt;
  }
  return Time::Date(year, month, day, hour, minute, second, nsec, 0);
}

// The zone name the layout's "MST" prints for a moment.
std::string ZoneName(const FlexibleTime& t) {
  switch (t.zone) {
    case FlexibleTime::Zone::kUTC: return "UTC";
    case FlexibleTime::Zone::kLocal: return LocalZoneName(t.time);
    case FlexibleTime::Zone::kFixed: return "";
  }
  return "";
}

// The first of names whose value is a JSON number.
std::optional<double> FirstNumber(const SortedJson& args, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (const SortedJson* v = FindArg(args, name)) {
      if (auto f = toFloat(*v)) return f;
    }
  }
  return std::nullopt;
}

// Moves t by amount units, cut toward zero to whole units. The move is a
// signed 64-bit count of nanoseconds, about 292 years either way; a larger
// amount is refused rather than wrapped into a wrong date.
Result<Time> Move(const Time& t, double amount, Duration unit) {
  const double whole = std::trunc(amount);
  const double limit = static_cast<double>(INT64_MAX / unit.count());
  if (!(std::fabs(whole) <= limit)) return Fail("amount out of range");
  return t.Add(unit * static_cast<int64_t>(whole));
}

Result<std::string> Difference(const SortedJson& args, const std::string& start_text, const std::string& end_text) {
  if (start_text.empty() || end_text.empty()) return Fail("start_date and end_date required for difference operation");
  auto start = parseTimeFlexible(start_text);
  if (!start) return Fail(Wrap(start.error(), "invalid start_date"));
  auto end = parseTimeFlexible(end_text);
  if (!end) return Fail(Wrap(end.error(), "invalid end_date"));
  // Saturates at the limits of the nanosecond count.
  const Duration span = end->time.Sub(start->time);
  const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(span).count();

  std::string unit = ArgText(args, "unit").value_or("days");
  if (unit == "h" || unit == "hr" || unit == "hour") unit = "hours";
  if (unit == "m" || unit == "min" || unit == "minute") unit = "minutes";
  if (unit == "hours") return fmt::format("从 {} 到 {} 相差 {} 小时", start_text, end_text, hours);
  if (unit == "minutes") {
    const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(span).count();
    return fmt::format("从 {} 到 {} 相差 {} 分钟", start_text, end_text, minutes);
  }
  return fmt::format("从 {} 到 {} 相差 {} 天", start_text, end_text, hours / 24);
}

Result<std::string> TimeCalc(const std::shared_ptr<Clock>& clock, const SortedJson& args) {
  const std::string operation = ArgText(args, "operation").value_or("");
  const std::string start_text = FirstArgText(args, {"start_date", "start", "from", "begin", "start_time"});
  const std::string end_text = FirstArgText(args, {"end_date", "end", "to", "until", "end_time"});
  if (operation == "difference" || operation == "diff" || operation == "between" ||
      (!start_text.empty() && !end_text.empty())) {
    return Difference(args, start_text, end_text);
  }

  const std::string base_text = FirstArgText(args, {"base_time", "date", "start_date", "base", "time", "from"});
  FlexibleTime base{clock->Now().Local(), FlexibleTime::Zone::kLocal};
  if (!base_text.empty()) {
    auto parsed = parseTimeFlexible(base_text);
    if (!parsed) return Fail(Wrap(parsed.error(), "invalid base_time"));
    base = *parsed;
  }
  Time t = base.time;
  if (auto days = FirstNumber(args, {"add_days", "days", "day", "d"})) {
    TOVARIN_ASSIGN_OR_RETURN(t, Move(t, *days * 24, std::chrono::hours(1)));
  }
  if (auto hours = FirstNumber(args, {"add_hours", "hours", "hour", "h", "hr"})) {
    TOVARIN_ASSIGN_OR_RETURN(t, Move(t, *hours, std::chrono::hours(1)));
  }
  if (auto minutes = FirstNumber(args, {"add_minutes", "minutes", "minute", "min", "mins"})) {
    TOVARIN_ASSIGN_OR_RETURN(t, Move(t, *minutes, std::chrono::minutes(1)));
  }
  // A moment in the machine zone shows the zone's offset at its new instant
  // (a move across a daylight-saving change changes it).
  if (base.zone == FlexibleTime::Zone::kLocal) t = t.Local();
  const FlexibleTime moved{t, base.zone};

  std::string layout;
  if (auto format = ArgText(args, "format")) {
    layout = strftimeToLayout(*format);
  } else if (!base_text.empty() && base_text.find_first_of("T:") == std::string::npos) {
    layout = kLayoutDateOnly;
  } else {
    layout = kLayoutRFC3339;
  }
  return FormatLayout(moved.time, layout, ZoneName(moved));
}

}  // namespace

Result<FlexibleTime> parseTimeFlexible(std::string_view text) {
  if (auto t = ParseRFC3339(text)) {
    FlexibleTime out{*t, FlexibleTime::Zone::kUTC};
    if (text.back() != 'Z') {
      out.zone = t->Local().Offset() == t->Offset() ? FlexibleTime::Zone::kLocal : FlexibleTime::Zone::kFixed;
    }
    return out;
  }
  for (char sep : {'-', '/'}) {
    if (auto t = ParsePlain(text, sep)) return FlexibleTime{*t, FlexibleTime::Zone::kUTC};
  }
  return Fail(Errorf("unrecognized time format: {}", text));
}

std::string strftimeToLayout(std::string_view format) {
  if (format.find('%') == std::string_view::npos) return std::string(format);
  static constexpr std::pair<std::string_view, std::string_view> kDirectives[] = {
      {"%Y", "2006"}, {"%y", "06"},  {"%m", "01"}, {"%d", "02"},     {"%H", "15"},  {"%I", "03"},
      {"%M", "04"},   {"%S", "05"},  {"%p", "PM"}, {"%A", "Monday"}, {"%a", "Mon"}, {"%B", "January"},
      {"%b", "Jan"},  {"%j", "002"}, {"%U", "00"}, {"%W", "00"},     {"%%", "%"},
  };
  // One directive at a time over the whole text, in this order: "%%Y"
  // becomes "%2006", a percent sign and the year.
  std::string out(format);
  for (const auto& [directive, element] : kDirectives) out = ReplaceAll(out, directive, element);
  return out;
}

ToolFn NewTimeCalcTool(std::shared_ptr<Clock> clock) {
  return [clock = std::move(clock)](const Context& /*ctx*/, const SortedJson& args) { return TimeCalc(clock, args); };
}

Result<std::string> toolTimeCalc(const Context& /*ctx*/, const SortedJson& args) {
  return TimeCalc(SystemClock(), args);
}

}  // namespace tovarin::tools
