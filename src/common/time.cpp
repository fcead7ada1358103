/*
 * Implements calendar times, their text forms, durations and clocks, with Go's results as the
 * model. A Time is a count of UTC seconds from year 1, nanoseconds kept in 0 to 999,999,999 and a
 * fixed offset that matters only when fields are split or printed. Parsers scan text into plain
 * fields, check the ranges and hand them to Time::Date; formatters go the other way through Civil.
 * The fake clock moves only when Advance is called, which wakes sleepers and runs timers, all
 * under one mutex that is released before callbacks run.
 */
#include "common/time.hpp"

#include <time.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/no_destructor.hpp"

namespace tovarin {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kUnixToInternal = 62'135'596'800;

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the counted year. For 1970-01-01 that gives y 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted by 399 first to land in
  // the era below; yoe then stays in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, through the same March-based year. Day 0 becomes era 4, doe 135080,
// yoe 369 and doy 306; mp is then 10, which maps back to January, and the last step moves the year
// from 1969 to 1970.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// Rounds toward negative infinity, where the language truncates toward zero: FloorDiv(-1, 1000) is
// -1, leaving a remainder of 999. Times before 1970 depend on this to get non-negative remainders.
// b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table directly; the parsers test the month before they
// call this.
int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The machine zone's offset at a Unix second (TZ honoured).
int32_t LocalOffsetAt(int64_t unix_sec) {
  static std::once_flag once;
  // localtime_r is not required to read TZ by itself, so the zone data is loaded once before the
  // first lookup.
  std::call_once(once, [] { tzset(); });
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // A second that cannot be converted is treated as UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// The sign is taken off first so that the divisions work on a positive number: -12600 prints as
// -03:30. Seconds within an offset are dropped.
void AppendOffset(std::string& out, int32_t off, bool z_for_utc) {
  if (off == 0 && z_for_utc) {
    out += 'Z';
    return;
  }
  char sign = '+';
  if (off < 0) {
    sign = '-';
    off = -off;
  }
  out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

// Date, separator, time and a fraction with trailing zeros trimmed.
std::string FormatCore(const Time& t, char sep) {
  // Civil has already applied the offset, so the callers only append the offset text.
  Time::Fields f = t.Civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", f.year, f.month, f.day, sep, f.hour,
                                f.minute, f.second);
  int32_t ns = t.Nanosecond();
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros: 50,000,000 ns becomes "050000000" and then "05".
    std::string frac = fmt::format("{:09d}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

// A small cursor over fixed-width numeric fields.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  // Reads exactly n digits. On failure neither the position nor out changes, so a caller can
  // report the error or try something else.
  bool Digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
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
  bool AtEnd() const { return i == s.size(); }
  // The end of the text reads as a NUL character, which a NUL inside the text would too; AtEnd is
  // what tells them apart.
  char Peek() const { return i < s.size() ? s[i] : '\0'; }
};

// The digits after a decimal point, any number of them, as nanoseconds from
// the first nine; false when there is none.
bool FractionDigits(Scanner& sc, int64_t& nsec) {
  // Adds to nsec, so callers start it at zero. For "25" the scale drops to 100,000,000 and then
  // 10,000,000, giving 250,000,000. Digits after the ninth are consumed but dropped, so the value
  // is truncated, not rounded.
  const size_t start = sc.i;
  int64_t scale = kNanosPerSec;
  while (!sc.AtEnd() && sc.Peek() >= '0' && sc.Peek() <= '9') {
    if (sc.i - start < 9) {
      scale /= 10;
      nsec += (sc.Peek() - '0') * scale;
    }
    ++sc.i;
  }
  return sc.i > start;
}

Error TimeParseError(std::string_view text, std::string_view what) {
  return Errorf("parsing time \"{}\": {}", text, what);
}

struct ParseRules {
  bool date_only_ok;     // "2006-01-02"
  bool minutes_only_ok;  // "2006-01-02 15:04"
  bool blank_ok;         // ' ' between date and time
  bool zoneless_ok;      // no offset: read as UTC
  bool lower_tz_ok;      // "t" and "z" as well as "T" and "Z"
};

// One scanner for several layouts; the rules decide which parts may be missing. Fields are read at
// fixed widths, so "2024-1-2" fails as a date.
Result<Time> ParseWith(std::string_view text, const ParseRules& rules) {
  Scanner sc{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  int32_t offset = 0;
  if (!sc.Digits(4, year) || !sc.Lit('-') || !sc.Digits(2, month) || !sc.Lit('-') || !sc.Digits(2, day)) {
    return Fail(TimeParseError(text, "cannot parse date"));
  }
  if (month < 1 || month > 12) return Fail(TimeParseError(text, "month out of range"));
  // The month has to be checked first, because DaysIn uses it as an index.
  if (day < 1 || day > DaysIn(year, month)) return Fail(TimeParseError(text, "day out of range"));
  if (sc.AtEnd()) {
    if (!rules.date_only_ok) return Fail(TimeParseError(text, "missing time of day"));
    return Time::Date(year, month, day, 0, 0, 0, 0, 0);
  }
  char sep = sc.Peek();
  if (!(sep == 'T' || (sep == 't' && rules.lower_tz_ok) || (sep == ' ' && rules.blank_ok))) {
    return Fail(TimeParseError(text, "cannot parse time separator"));
  }
  ++sc.i;
  if (!sc.Digits(2, hour) || !sc.Lit(':') || !sc.Digits(2, minute)) {
    return Fail(TimeParseError(text, "cannot parse time of day"));
  }
  bool have_seconds = false;
  // Seconds are optional at this point, and a fraction is looked for only behind them. Whether
  // leaving them out is allowed is settled below.
  if (sc.Lit(':')) {
    if (!sc.Digits(2, second)) return Fail(TimeParseError(text, "cannot parse seconds"));
    have_seconds = true;
    if (sc.Peek() == '.' || sc.Peek() == ',') {
      ++sc.i;
      if (!FractionDigits(sc, nsec)) return Fail(TimeParseError(text, "cannot parse fraction"));
    }
  }
  if (!have_seconds && !rules.minutes_only_ok) return Fail(TimeParseError(text, "missing seconds"));
  if (hour > 23) return Fail(TimeParseError(text, "hour out of range"));
  if (minute > 59) return Fail(TimeParseError(text, "minute out of range"));
  if (second > 59) return Fail(TimeParseError(text, "second out of range"));
  // With no zone text the offset stays 0, which means UTC. Any other character here matches none
  // of the branches and is caught by the end check as extra text.
  if (sc.AtEnd()) {
    if (!rules.zoneless_ok) return Fail(TimeParseError(text, "missing zone offset"));
  } else if (sc.Peek() == 'Z' || (sc.Peek() == 'z' && rules.lower_tz_ok)) {
    ++sc.i;
  } else if (sc.Peek() == '+' || sc.Peek() == '-') {
    bool neg = sc.Peek() == '-';
    ++sc.i;
    int oh = 0, om = 0;
    if (!sc.Digits(2, oh) || !sc.Lit(':') || !sc.Digits(2, om) || oh > 24 || om > 59) {
      return Fail(TimeParseError(text, "cannot parse zone offset"));
    }
    // The result is seconds east of UTC: "-03:30" gives -12600.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  }
  if (!sc.AtEnd()) return Fail(TimeParseError(text, "extra text"));
  return Time::Date(year, month, day, hour, minute, second, nsec, offset);
}

}  // namespace

// ---- Time ------------------------------------------------------------------

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()).Local(); }

// Brings nsec into 0 to 999,999,999, the range that Add, Sub and UnixNano build on. FromUnix(0,
// -1) becomes second -1 with 999,999,999 ns. sec is adjusted first because the next line changes
// nsec.
Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset_sec) {
  sec += FloorDiv(nsec, kNanosPerSec);
  nsec -= FloorDiv(nsec, kNanosPerSec) * kNanosPerSec;
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_sec;
  return t;
}

Time Time::FromUnixMilli(int64_t ms, int32_t offset_sec) {
  // Only the remainder below 1000 is multiplied, so a large ms cannot overflow here as ms *
  // 1,000,000 could.
  return FromUnix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1'000'000, offset_sec);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp, int32_t offset_sec) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, kNanosPerSec), ns - FloorDiv(ns, kNanosPerSec) * kNanosPerSec, offset_sec);
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec, int32_t offset_sec) {
  // Normalise the month into the year first, the rest falls out of plain arithmetic.
  int64_t y = year;
  // Month 14 of 2023 is index 13, which carries one year and leaves index 1, February 2024. Month
  // 0 goes back to December of the year before.
  int64_t m = static_cast<int64_t>(month) - 1;
  y += FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  // Days are counted from the first of the month, so day 32 of January comes out as 1 February,
  // and day 0 as the last day of the month before.
  int64_t days = DaysFromCivil(y, m + 1, 1) + (static_cast<int64_t>(day) - 1);
  int64_t s = days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(min) * 60 + sec;
  s += FloorDiv(nsec, kNanosPerSec);
  nsec -= FloorDiv(nsec, kNanosPerSec) * kNanosPerSec;
  Time t;
  // The fields are local time, so the offset is subtracted to store UTC: 08:00 at +08:00 is stored
  // as 00:00.
  t.sec_ = s - offset_sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_sec;
  return t;
}

int64_t Time::Unix() const { return sec_ - kUnixToInternal; }

// nsec_ is never negative, so this rounds down before 1970 too: one nanosecond before the epoch is
// -1000 + 999, or -1 ms.
int64_t Time::UnixMilli() const { return Unix() * 1000 + nsec_ / 1'000'000; }

int64_t Time::UnixNano() const {
  int64_t u = Unix();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Out-of-range times are clamped to the int64 limits instead of wrapping; nanoseconds since 1970
  // run out in the year 2262.
  if (u > kMax / kNanosPerSec) return kMax;
  if (u < kMin / kNanosPerSec) return kMin;
  int64_t base = u * kNanosPerSec;
  // In the last second that still fits, the product leaves room for only 854,775,807 more
  // nanoseconds.
  if (base > kMax - nsec_) return kMax;
  return base + nsec_;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  auto ns = std::chrono::nanoseconds(UnixNano());
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

// The offset is looked up for this instant and then stays fixed. Adding time across a
// daylight-saving change keeps the old offset until Local is called again.
Time Time::Local() const { return In(LocalOffsetAt(Unix())); }

Time Time::In(int32_t offset_sec) const {
  Time t = *this;
  t.offset_ = offset_sec;
  return t;
}

Time Time::Add(Duration d) const {
  int64_t n = d.count();
  int64_t dsec = n / kNanosPerSec;
  // Division and remainder both truncate toward zero, so the sum lies strictly between -1 and 2
  // seconds and one carry is enough. Adding -1.5 s to 200,000,000 ns gives -300,000,000, which
  // becomes 700,000,000 with one more second borrowed.
  int64_t nsec = nsec_ + n % kNanosPerSec;
  if (nsec >= kNanosPerSec) {
    ++dsec;
    nsec -= kNanosPerSec;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSec;
  }
  Time t = *this;
  t.sec_ += dsec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& other) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Seconds between two year-1..9999 times never overflow int64.
  int64_t dsec = sec_ - other.sec_;
  int64_t dn = static_cast<int64_t>(nsec_) - other.nsec_;
  // Clamps one second short of the limit, leaving room for dn, whose size is below one second.
  if (dsec > kMax / kNanosPerSec - 1) return Duration(kMax);
  if (dsec < kMin / kNanosPerSec + 1) return Duration(kMin);
  return Duration(dsec * kNanosPerSec + dn);
}

Time Time::AddDate(int years, int months, int days) const {
  Fields f = Civil();
  // Date carries whatever overflows: 31 January plus one month is 31 February, which becomes 3
  // March, or 2 March in a leap year.
  return Date(f.year + years, f.month + months, f.day + days, f.hour, f.minute, f.second, nsec_, offset_);
}

Time::Fields Time::Civil() const {
  // The offset is applied before the split so that the date can change with it. Flooring handles
  // times before 1970: local second -1 is day -1 with 86399 left, so 23:59:59 on 31 December 1969.
  int64_t local = Unix() + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Fields f{};
  int64_t y = 0;
  CivilFromDays(days, y, f.month, f.day);
  f.year = static_cast<int>(y);
  f.hour = static_cast<int>(rem / 3600);
  f.minute = static_cast<int>((rem / 60) % 60);
  f.second = static_cast<int>(rem % 60);
  // 1970-01-01 was a Thursday.
  f.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  // Counts from 1, so 1 January is day 1.
  f.yday = static_cast<int>(days - DaysFromCivil(y, 1, 1)) + 1;
  return f;
}

// ---- texts -----------------------------------------------------------------

std::string FormatDBTime(const Time& t) {
  // UTC is written as "+00:00" here, never as "Z".
  std::string out = FormatCore(t, ' ');
  AppendOffset(out, t.Offset(), false);
  return out;
}

Result<Time> ParseDBTime(std::string_view text) {
  return ParseWith(
      text,
      ParseRules{
          .date_only_ok = true, .minutes_only_ok = true, .blank_ok = true, .zoneless_ok = true, .lower_tz_ok = true});
}

// Apart from the empty text, all failures give the same message with the whole input in it. Unlike
// ParseWith, this needs seconds, takes only a point before the fraction and stops offset hours at
// 23.
Result<Time> ParseTimeFlexible(std::string_view text) {
  if (text.empty()) return Fail("empty time string");
  const auto unsupported = [&] { return Fail(Errorf("unsupported time format: {}", text)); };
  Scanner sc{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  int32_t offset = 0;
  if (!sc.Digits(4, year) || !sc.Lit('-') || !sc.Digits(2, month) || !sc.Lit('-') || !sc.Digits(2, day)) {
    return unsupported();
  }
  // The separator picks the zone rule further down: with "T" a zone is required, with a blank it
  // may be absent.
  const bool rfc3339 = sc.Lit('T');
  if (!rfc3339 && !sc.Lit(' ')) return unsupported();
  if (!sc.Digits(2, hour) || !sc.Lit(':') || !sc.Digits(2, minute) || !sc.Lit(':') || !sc.Digits(2, second)) {
    return unsupported();
  }
  if (sc.Lit('.') && !FractionDigits(sc, nsec)) return unsupported();
  // "+hh:mm" or "-hh:mm".
  auto read_offset = [&]() {
    // On false the scanner may already have moved past the sign; the callers give up at that
    // point, so it is not moved back.
    const char sign = sc.Peek();
    if (sign != '+' && sign != '-') return false;
    ++sc.i;
    int hh = 0, mm = 0;
    if (!sc.Digits(2, hh) || !sc.Lit(':') || !sc.Digits(2, mm) || hh > 23 || mm > 59) return false;
    offset = (sign == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
    return true;
  };
  if (rfc3339) {
    if (!sc.Lit('Z') && !read_offset()) return unsupported();  // a zone is required
  } else if (!sc.AtEnd()) {
    // The offset right behind the time or after one blank; none means UTC.
    (void)sc.Lit(' ');
    // Text left after the time must be an offset, so a lone trailing blank is refused.
    if (!read_offset()) return unsupported();
  }
  if (!sc.AtEnd()) return unsupported();
  // The order of the tests matters: DaysIn is reached only once the month is known to be 1 to 12.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return unsupported();
  }
  return Time::Date(year, month, day, hour, minute, second, nsec, offset);
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out = FormatCore(t, 'T');
  AppendOffset(out, t.Offset(), true);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  // Taking the nanoseconds away makes FormatCore leave out the fraction, so the time is cut to the
  // second and not rounded.
  Time whole = t.Add(Duration(-t.Nanosecond()));
  std::string out = FormatCore(whole, 'T');
  AppendOffset(out, t.Offset(), true);
  return out;
}

Result<Time> ParseRFC3339(std::string_view text) {
  // Only "T" and "Z" in upper case, as the time values' own decoder reads them.
  return ParseWith(text, ParseRules{.date_only_ok = false,
                                    .minutes_only_ok = false,
                                    .blank_ok = false,
                                    .zoneless_ok = false,
                                    .lower_tz_ok = false});
}

// ---- durations -------------------------------------------------------------

namespace {

// The time package's own quoting of a duration text in its errors.
std::string TimeQuote(std::string_view s) {
  // Works on bytes, not characters: a µ comes out as \xc2\xb5 and a line feed as \x0a, where
  // GoQuote would give the character itself and \n.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// 2^63, one more than the largest int64 and exactly the magnitude of the smallest. Durations are
// summed as unsigned magnitudes up to this value, and the sign is applied at the end.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Takes the digits off the front of s. No digits is still a success with x at 0, so the caller
// compares lengths to see whether there were some. On false s is not advanced.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Testing before the multiplication keeps x * 10 + 9 well inside uint64, so the second test
    // sees a true value and not a wrapped one.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leaves x / scale as the fraction: "25" gives 25 and 100. Once x is full, further digits are
// consumed without effect, so a long fraction loses precision instead of failing.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike but have different bytes, and
  // both are accepted.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60ULL * 1'000'000'000;
  if (u == "h") return 3600ULL * 1'000'000'000;
  return std::nullopt;
}

}  // namespace

// Sums number and unit pairs: "1h30m" is 3600 s plus 1800 s. The number may have a fraction, and
// units may repeat or come in any order.
Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + TimeQuote(text))); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit, also with a sign in front.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t pl = s.size();
    if (!LeadingInt(s, v)) return invalid();
    // A shorter s means digits were read. With the same test after the point, "1.", ".5" and "1.5"
    // pass, while a lone "." does not.
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      LeadingFraction(s, f, scale);
      post = pl2 != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    // The unit runs up to the next digit or point, so a blank becomes part of it and "1 h" fails
    // as an unknown unit.
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) return Fail(Error::New("time: missing unit in duration " + TimeQuote(text)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = UnitNanos(u);
    if (!unit) {
      return Fail(Error::New("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(text)));
    }
    // Dividing the limit avoids a multiplication that could wrap around.
    if (v > kLimit / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, which adds 5 * 360,000,000,000 ns, half an hour. Parts
      // of a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  // Negating while still unsigned lets a magnitude of 2^63 become the smallest int64; negating it
  // as a signed value would overflow. Without a minus sign that magnitude is refused.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

// A bare integer is read as nanoseconds, so "1500" is 1.5µs. All other text goes to ParseDuration,
// as do integers that do not fit, which then fail with its error.
Result<Duration> ParseConfigDuration(std::string_view text) {
  bool all_digits = !text.empty();
  size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (start == text.size()) all_digits = false;
  for (size_t i = start; i < text.size() && all_digits; ++i) {
    if (text[i] < '0' || text[i] > '9') all_digits = false;
  }
  if (all_digits) {
    uint64_t v = 0;
    std::string_view digits = text.substr(start);
    // The largest magnitude is 2^63 with a minus sign and one less without.
    if (LeadingInt(digits, v) && v <= kLimit - (text[0] == '-' ? 0 : 1)) {
      return Duration(text[0] == '-' ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
    }
  }
  return ParseDuration(text);
}

namespace {

// Writes the fraction of v (prec digits) before w, trailing zeros left out.
void FmtFrac(std::string& rev, uint64_t& v, int prec) {
  // Digits come off the low end, and zeros are skipped until the first other digit. For 1,500,000
  // with prec 6, five zeros vanish, "5" and the point are written, and v is left at 1, ready for
  // FmtInt.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
}

void FmtInt(std::string& rev, uint64_t v) {
  // The loop below writes nothing for zero, which would lose the 0 in "1m0s".
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, so the smallest int64 gets its true magnitude instead of overflowing.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  // Built back to front, then reversed.
  std::string rev;
  // Below one second a single unit is used, chosen so that the whole part is 1 to 999: 1500 ns
  // prints as "1.5µs".
  if (u < static_cast<uint64_t>(kNanosPerSec)) {
    int prec = 0;
    if (u == 0) return "0s";
    rev += 's';
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ", reversed bytes
    } else {
      prec = 6;
      rev += 'm';
    }
    FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    rev += 's';
    // Leaves u in whole seconds. 5400 of them give 0 seconds, 30 minutes and 1 hour, printed as
    // "1h30m0s"; larger units appear only when needed, and hours are not split into days.
    FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

// ---- clocks ----------------------------------------------------------------

namespace {

class RealClock : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    // Nothing to wait for, but an ended context is still reported, since true from Sleep means the
    // context has ended.
    if (d <= Duration::zero()) return ctx.Done();
    return ctx.WaitFor(d);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // Never destroyed: used from threads that may outlive static destruction.
  static NoDestructor<std::shared_ptr<Clock>> clock(std::make_shared<RealClock>());
  return *clock;
}

struct FakeClock::State {
  // Guards the changing members below; cv is notified when time moves, when a sleeper comes or
  // goes and when a sleeper's context ends.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Time start;
  SteadyTime steady_start;
  // Both the calendar and the steady reading are their start plus this, so they move together.
  Duration advanced{0};
  // Sleepers by id, with the time they wait for.
  std::map<uint64_t, Duration> sleeping;
  uint64_t next_sleeper = 1;
  // Timers by (due, id).
  std::map<std::pair<Duration, uint64_t>, std::function<void()>> timers;
  // Starts at 1 because AfterFunc returns 0 for a function that has already run.
  uint64_t next_timer = 1;
};

FakeClock::FakeClock(Time start) : s_(std::make_shared<State>()) {
  s_->start = start;
  s_->steady_start = std::chrono::steady_clock::now();
}

FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard lk(s_->mu);
  return s_->start.Add(s_->advanced);
}

SteadyTime FakeClock::SteadyNow() {
  std::lock_guard lk(s_->mu);
  return s_->steady_start + std::chrono::duration_cast<SteadyTime::duration>(s_->advanced);
}

bool FakeClock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return true;
  if (d <= Duration::zero()) return false;
  // This copy and the one in the callback keep the state alive even if the clock object is
  // destroyed during the wait.
  std::shared_ptr<State> s = s_;
  // Wake this sleeper when its context ends; the lock orders the notify after our wait starts.
  DoneRegistration reg = ctx.OnDone([s] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  // Locked only after the registration, because the callback takes the same mutex. On return the
  // lock is released before reg is destroyed.
  std::unique_lock lk(s->mu);
  const Duration until = s->advanced + d;
  // The id keeps sleepers with the same wake-up time apart.
  const uint64_t id = s->next_sleeper++;
  s->sleeping.emplace(id, until);
  s->cv.notify_all();  // AwaitSleepers watches the count
  bool ended = false;
  // Done() is read under our lock: the wake-up callback needs the same lock,
  // so it cannot slip between this check and the wait.
  while (s->advanced < until) {
    if (ctx.Done()) {
      ended = true;
      break;
    }
    // Wake-ups are shared by all waiters and may be spurious, so time and context are tested again
    // after each one. If both have ended, the time wins and the result is false.
    s->cv.wait(lk);
  }
  s->sleeping.erase(id);  // absent when Advance passed it
  s->cv.notify_all();
  return ended;
}

void FakeClock::Advance(Duration d) {
  // Due functions are collected under the lock and run after it is released, since they may call
  // this clock again and the mutex is not recursive.
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lk(s_->mu);
    s_->advanced += d;
    // Sleepers are removed here and not when their threads wake, so the count is right as soon as
    // Advance returns.
    std::erase_if(s_->sleeping, [&](const auto& e) { return e.second <= s_->advanced; });
    s_->cv.notify_all();
    // The map is ordered by due time and then id, so timers run in time order and ties in the
    // order they were set. They all see the final time, not their own due time.
    while (!s_->timers.empty() && s_->timers.begin()->first.first <= s_->advanced) {
      due.push_back(std::move(s_->timers.begin()->second));
      s_->timers.erase(s_->timers.begin());
    }
  }
  // Runs on the thread that called Advance. StopTimer can no longer hold back a function in this
  // list.
  for (auto& fn : due) fn();
}

// With a delay of zero or less, fn runs at once on the calling thread, outside the lock, and the
// id is 0. fn is moved only in the branch that returns, so it is still whole at the call below.
uint64_t FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  {
    std::lock_guard lk(s_->mu);
    if (d > Duration::zero()) {
      uint64_t id = s_->next_timer++;
      s_->timers.emplace(std::make_pair(s_->advanced + d, id), std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void FakeClock::StopTimer(uint64_t id) {
  std::lock_guard lk(s_->mu);
  // The map is sorted by due time, so finding an id takes a walk through it. An unknown id, or one
  // that has already fired, changes nothing.
  for (auto it = s_->timers.begin(); it != s_->timers.end(); ++it) {
    if (it->first.second == id) {
      s_->timers.erase(it);
      return;
    }
  }
}

std::pair<Context, CancelFunc> WithClockTimeout(const Context& parent, const std::shared_ptr<Clock>& clock, Duration d) {
  auto* fake = dynamic_cast<FakeClock*>(clock.get());
  // A clock that is not a FakeClock, or a null one, gets an ordinary timeout in real time.
  if (fake == nullptr) return WithTimeout(parent, d);
  auto [ctx, end] = detail::WithCancelCause(parent);
  // The timer holds only the end function, which holds the context weakly.
  uint64_t id = fake->AfterFunc(d, [end] { end(ErrDeadlineExceeded()); });
  // Held weakly so that a cancel function kept around does not keep the clock alive.
  std::weak_ptr<Clock> weak_clock = clock;
  return {ctx, [end, id, weak_clock] {
            end(ErrCanceled());
            // The cast needs no check because the same object passed the dynamic_cast above.
            // Removing the timer keeps a later Advance from calling end for a context that is
            // already over.
            if (auto c = weak_clock.lock(); c && id != 0) static_cast<FakeClock*>(c.get())->StopTimer(id);
          }};
}

// Counts sleepers whose time has not yet come; those passed by Advance are gone even if their
// threads have not run yet.
int FakeClock::Sleepers() const {
  std::lock_guard lk(s_->mu);
  return static_cast<int>(s_->sleeping.size());
}

// Lets a test wait until n threads are asleep before it calls Advance, since a sleeper that
// arrives later would measure from the new time. Gives up with false after five seconds of real
// time.
bool FakeClock::AwaitSleepers(int n) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return static_cast<int>(s_->sleeping.size()) >= n; });
}

}  // namespace tovarin
