/*
 * Renders a Time as text by walking a layout string from left to right. At each position ElementAt
 * either recognises a piece of the reference time, such as "2006" or "-07:00", or reports nothing,
 * and then that one byte is copied as it stands. FormatLayout takes the calendar fields once, in
 * the value's own offset, and turns each piece into digits, names, fractions or offsets through
 * the Append helpers. LocalZoneName supplies a zone abbreviation that a caller can pass in for
 * "MST".
 */
#include "common/time_layout.hpp"

#include <time.h>

#include <cstdint>
#include <mutex>

namespace tovarin {

namespace {

// The text beside each value is the layout spelling that selects it. The ISO8601 kinds print "Z"
// at offset zero, while the Num kinds print digits there too.
enum class Elem {
  kNone,
  kLongMonth,           // January
  kMonth,               // Jan
  kNumMonth,            // 1
  kZeroMonth,           // 01
  kLongWeekDay,         // Monday
  kWeekDay,             // Mon
  kDay,                 // 2
  kUnderDay,            // _2
  kZeroDay,             // 02
  kUnderYearDay,        // __2
  kZeroYearDay,         // 002
  kHour,                // 15
  kHour12,              // 3
  kZeroHour12,          // 03
  kMinute,              // 4
  kZeroMinute,          // 04
  kSecond,              // 5
  kZeroSecond,          // 05
  kLongYear,            // 2006
  kYear,                // 06
  kPM,                  // PM
  kpm,                  // pm
  kTZ,                  // MST
  kISO8601TZ,           // Z0700
  kISO8601SecsTZ,       // Z070000
  kISO8601ShortTZ,      // Z07
  kISO8601ColonTZ,      // Z07:00
  kISO8601ColonSecsTZ,  // Z07:00:00
  kNumTZ,               // -0700
  kNumSecsTZ,           // -070000
  kNumShortTZ,          // -07
  kNumColonTZ,          // -07:00
  kNumColonSecsTZ,      // -07:00:00
  kFrac0,               // .000
  kFrac9,               // .999
};

// One element found at a position: its kind, how many layout bytes it
// takes, and for fractions the separator and digit count.
struct Found {
  Elem elem = Elem::kNone;
  size_t len = 0;
  char sep = 0;
  // Counts the fraction digits without the separator, so ".000" has len 4 and digits 3.
  size_t digits = 0;
};

// False for an empty rest, so "Jan" or "Mon" at the very end of a layout still counts as an
// element.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// substr clamps the length, so a word running past the end simply compares unequal; i itself must
// not exceed s.size(), or substr throws.
bool At(std::string_view s, size_t i, std::string_view word) { return s.substr(i, word.size()) == word; }

// The element that starts at layout[i], if any. "_2006" yields nothing at
// the "_" (it is a literal), and the year is found at the next position.
Found ElementAt(std::string_view l, size_t i) {
  const size_t n = l.size();
  switch (l[i]) {
    case 'J':
      if (At(l, i, "Jan")) {
        // The long name is tried first. The short one is refused before a lower-case letter, so
        // "Janet" stays literal text.
        if (At(l, i, "January")) return {Elem::kLongMonth, 7};
        if (!StartsWithLower(l.substr(i + 3))) return {Elem::kMonth, 3};
      }
      break;
    case 'M':
      if (At(l, i, "Mon")) {
        if (At(l, i, "Monday")) return {Elem::kLongWeekDay, 6};
        if (!StartsWithLower(l.substr(i + 3))) return {Elem::kWeekDay, 3};
      }
      if (At(l, i, "MST")) return {Elem::kTZ, 3};
      break;
    case '0':
      if (i + 1 < n && l[i + 1] >= '1' && l[i + 1] <= '6') {
        // Indexed by the second digit less '1', so the order must follow 01 to 06: "04" picks
        // entry 3, kZeroMinute.
        static constexpr Elem kZero[] = {Elem::kZeroMonth,  Elem::kZeroDay,    Elem::kZeroHour12,
                                         Elem::kZeroMinute, Elem::kZeroSecond, Elem::kYear};
        return {kZero[l[i + 1] - '1'], 2};
      }
      if (At(l, i, "002")) return {Elem::kZeroYearDay, 3};
      break;
    case '1':
      if (At(l, i, "15")) return {Elem::kHour, 2};
      return {Elem::kNumMonth, 1};
    case '2':
      // The four-digit year must be tested before the single "2", or "2006" would be read as a day
      // followed by literal text and other elements.
      if (At(l, i, "2006")) return {Elem::kLongYear, 4};
      return {Elem::kDay, 1};
    case '_':
      if (i + 1 < n && l[i + 1] == '2') {
        if (At(l, i + 1, "2006")) return {};
        return {Elem::kUnderDay, 2};
      }
      if (At(l, i, "__2")) return {Elem::kUnderYearDay, 3};
      break;
    case '3': return {Elem::kHour12, 1};
    case '4': return {Elem::kMinute, 1};
    case '5': return {Elem::kSecond, 1};
    case 'P':
      if (At(l, i, "PM")) return {Elem::kPM, 2};
      break;
    case 'p':
      if (At(l, i, "pm")) return {Elem::kpm, 2};
      break;
    case '-':
      // Longer spellings come before their own prefixes: with "-07" first, "-0700" would match
      // only three bytes and leave "00" behind as literals. The 'Z' case needs the same order.
      if (At(l, i, "-070000")) return {Elem::kNumSecsTZ, 7};
      if (At(l, i, "-07:00:00")) return {Elem::kNumColonSecsTZ, 9};
      if (At(l, i, "-0700")) return {Elem::kNumTZ, 5};
      if (At(l, i, "-07:00")) return {Elem::kNumColonTZ, 6};
      if (At(l, i, "-07")) return {Elem::kNumShortTZ, 3};
      break;
    case 'Z':
      if (At(l, i, "Z070000")) return {Elem::kISO8601SecsTZ, 7};
      if (At(l, i, "Z07:00:00")) return {Elem::kISO8601ColonSecsTZ, 9};
      if (At(l, i, "Z0700")) return {Elem::kISO8601TZ, 5};
      if (At(l, i, "Z07:00")) return {Elem::kISO8601ColonTZ, 6};
      if (At(l, i, "Z07")) return {Elem::kISO8601ShortTZ, 3};
      break;
    case '.':
    case ',':
      if (i + 1 < n && (l[i + 1] == '0' || l[i + 1] == '9')) {
        const char ch = l[i + 1];
        size_t j = i + 1;
        while (j < n && l[j] == ch) ++j;
        // Only a run of one digit that ends there is a fraction.
        if (j == n || l[j] < '0' || l[j] > '9') {
          // For ".000" j ends at i + 4, giving len 4 and digits 3. In ".0001" the run is followed
          // by another digit, so the separator stays literal and scanning resumes at the next
          // byte.
          return {ch == '0' ? Elem::kFrac0 : Elem::kFrac9, j - i, l[i], j - (i + 1)};
        }
      }
      break;
    default: break;
  }
  return {};
}

// Decimal of v, zero-padded to width digits; a negative value gets its sign
// before the padding.
void AppendInt(std::string& out, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out += '-';
    // Negating in unsigned arithmetic also gives the right magnitude for the smallest int64_t,
    // where negating v would overflow.
    u = 0 - u;
  }
  char buf[24];
  int k = 0;
  // Digits are produced lowest first and copied out backwards below. The loop runs at least once,
  // so zero gives "0" even with width 0.
  do {
    buf[k++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int pad = k; pad < width; ++pad) out += '0';
  while (k > 0) out += buf[--k];
}

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
// Starts at Sunday to match Fields::weekday, where 0 is Sunday.
constexpr const char* kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Writes the sign first and then splits the magnitude, so hours and minutes are both non-negative:
// -12600 gives 210 minutes and, with kNumColonTZ, "-03:30". Parts the element has no room for are
// dropped, not rounded.
void AppendOffset(std::string& out, Elem e, int32_t offset) {
  const bool iso = e == Elem::kISO8601TZ || e == Elem::kISO8601SecsTZ || e == Elem::kISO8601ShortTZ ||
                   e == Elem::kISO8601ColonTZ || e == Elem::kISO8601ColonSecsTZ;
  // Tests the whole offset in seconds, so an offset of 30 seconds under "Z07:00" prints "+00:00"
  // and not "Z".
  if (iso && offset == 0) {
    out += 'Z';
    return;
  }
  int32_t abs = offset;
  if (offset < 0) {
    out += '-';
    abs = -offset;
  } else {
    out += '+';
  }
  const int32_t minutes = abs / 60;
  AppendInt(out, minutes / 60, 2);
  const bool colon = e == Elem::kISO8601ColonTZ || e == Elem::kNumColonTZ || e == Elem::kISO8601ColonSecsTZ ||
                     e == Elem::kNumColonSecsTZ;
  if (colon) out += ':';
  if (e != Elem::kNumShortTZ && e != Elem::kISO8601ShortTZ) AppendInt(out, minutes % 60, 2);
  const bool secs = e == Elem::kISO8601SecsTZ || e == Elem::kNumSecsTZ || e == Elem::kNumColonSecsTZ ||
                    e == Elem::kISO8601ColonSecsTZ;
  if (secs) {
    if (e == Elem::kNumColonSecsTZ || e == Elem::kISO8601ColonSecsTZ) out += ':';
    AppendInt(out, abs % 60, 2);
  }
}

// Cuts the nanoseconds to the layout's digit count without rounding. With 120000000 ns, ".000"
// gives ".120" and ".999" gives ".12".
void AppendFraction(std::string& out, const Found& f, int32_t nsec) {
  const bool trim = f.elem == Elem::kFrac9;
  if (trim && nsec == 0) return;
  std::string digits;
  // Padding to nine digits keeps the leading zeros, so each character stands at its decimal place
  // before the cut. A layout asking for more than nine digits still gets nine.
  AppendInt(digits, nsec, 9);
  if (f.digits < 9) digits.resize(f.digits);
  if (trim) {
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // A small non-zero value can vanish after the cut: 1234 ns under ".999" leaves "000", and then
    // the separator is omitted as well.
    if (digits.empty()) return;
  }
  out += f.sep;
  out += digits;
}

}  // namespace

// There is no escape for literal text: a "1" or "Jan" meant as plain wording in the layout is
// replaced as well. An empty zone_name makes "MST" print a numeric offset.
std::string FormatLayout(const Time& t, std::string_view layout, std::string_view zone_name) {
  const Time::Fields c = t.Civil();
  std::string out;
  out.reserve(layout.size() + 16);
  size_t i = 0;
  while (i < layout.size()) {
    Found f = ElementAt(layout, i);
    if (f.elem == Elem::kNone) {
      out += layout[i++];
      continue;
    }
    i += f.len;
    switch (f.elem) {
      case Elem::kNone: break;
      case Elem::kLongMonth: out += kMonthNames[c.month - 1]; break;
      case Elem::kMonth: out.append(kMonthNames[c.month - 1], 3); break;
      case Elem::kNumMonth: AppendInt(out, c.month, 0); break;
      case Elem::kZeroMonth: AppendInt(out, c.month, 2); break;
      case Elem::kLongWeekDay: out += kDayNames[c.weekday]; break;
      case Elem::kWeekDay: out.append(kDayNames[c.weekday], 3); break;
      case Elem::kDay: AppendInt(out, c.day, 0); break;
      case Elem::kUnderDay:
        if (c.day < 10) out += ' ';
        AppendInt(out, c.day, 0);
        break;
      case Elem::kZeroDay: AppendInt(out, c.day, 2); break;
      case Elem::kUnderYearDay:
        if (c.yday < 100) out += ' ';
        if (c.yday < 10) out += ' ';
        AppendInt(out, c.yday, 0);
        break;
      case Elem::kZeroYearDay: AppendInt(out, c.yday, 3); break;
      case Elem::kHour: AppendInt(out, c.hour, 2); break;
      case Elem::kHour12:
      case Elem::kZeroHour12: {
        int h = c.hour % 12;
        // Midnight and noon both give remainder 0 and print as 12; hour 13 prints as 1.
        if (h == 0) h = 12;
        AppendInt(out, h, f.elem == Elem::kZeroHour12 ? 2 : 0);
        break;
      }
      case Elem::kMinute: AppendInt(out, c.minute, 0); break;
      case Elem::kZeroMinute: AppendInt(out, c.minute, 2); break;
      case Elem::kSecond: AppendInt(out, c.second, 0); break;
      case Elem::kZeroSecond: AppendInt(out, c.second, 2); break;
      case Elem::kLongYear: AppendInt(out, c.year, 4); break;
      // The extra +100 and second remainder keep the result within 0 to 99 even if the year is
      // negative, since % keeps the sign of its left side.
      case Elem::kYear: AppendInt(out, ((c.year % 100) + 100) % 100, 2); break;
      case Elem::kPM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case Elem::kpm: out += c.hour >= 12 ? "pm" : "am"; break;
      case Elem::kTZ:
        if (!zone_name.empty()) {
          out += zone_name;
        } else {
          // kNumTZ is not one of the "Z" kinds, so UTC without a name prints "+0000".
          AppendOffset(out, Elem::kNumTZ, t.Offset());
        }
        break;
      case Elem::kFrac0:
      case Elem::kFrac9: AppendFraction(out, f, t.Nanosecond()); break;
      // The remaining kinds are the numeric and ISO offsets, which AppendOffset tells apart
      // itself.
      default: AppendOffset(out, f.elem, t.Offset()); break;
    }
  }
  return out;
}

// Looks up the machine's zone at the instant of t, so summer and winter times can give different
// names. The offset carried by t is not consulted. Returns an empty string when the lookup fails,
// which FormatLayout answers with the numeric form.
std::string LocalZoneName(const Time& t) {
  static std::once_flag once;
  // POSIX does not require localtime_r to read TZ itself, so the zone data is set up once before
  // the first conversion.
  std::call_once(once, [] { tzset(); });
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr || tm.tm_zone == nullptr) return {};
  return tm.tm_zone;
}

}  // namespace tovarin
