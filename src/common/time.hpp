// Time values and texts. Stored times are text and compare as text, so every
// stored time and every bound goes through FormatDBTime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"

namespace tovarin {

using Duration = std::chrono::nanoseconds;

// An instant with nanosecond precision and the UTC offset it is shown in.
// Spans year 1 to 9999; the zero value is 0001-01-01 00:00:00 UTC ("never").
class Time {
 public:
  Time() = default;
  static Time Zero() { return Time(); }
  // The current time in the machine's local zone.
  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset_sec = 0);
  static Time FromUnixMilli(int64_t ms, int32_t offset_sec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp, int32_t offset_sec = 0);
  // Builds from calendar fields in the given offset; fields are normalised.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec, int32_t offset_sec);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixNano() const;  // saturates outside the int64 range
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }  // seconds east of UTC
  std::chrono::system_clock::time_point ToSystem() const;

  Time UTC() const { return In(0); }
  Time Local() const;  // the machine's zone at that instant (TZ honoured)
  Time In(int32_t offset_sec) const;
  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // saturating
  Time AddDate(int years, int months, int days) const;

  // Calendar fields in this value's offset.
  struct Fields {
    int year, month, day, hour, minute, second, weekday /*0=Sunday*/, yday /*1..366*/;
  };
  Fields Civil() const;

  auto operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }
  // Same instant and same offset.
  bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

 private:
  // Seconds since 0001-01-01T00:00:00Z, so that the zero value is year 1.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The database time text: "2006-01-02 15:04:05.999999999-07:00" (fraction
// trailing zeros trimmed, point dropped when none remains, offset "+08:00").
std::string FormatDBTime(const Time& t);
// Reads that form and the shorter ones: "T" for the blank, without the
// offset (read as UTC), without the fraction, minutes
// only, and the date alone.
Result<Time> ParseDBTime(std::string_view text);

// A time text as the database gives it back, strictly: RFC 3339 ("T", then
// "Z" or an offset), or a date and time with a blank, fractional seconds of
// any length, and an offset right behind the time, after one blank, or none
// (UTC). Fails with "empty time string" or "unsupported time format: <text>".
Result<Time> ParseTimeFlexible(std::string_view text);

// RFC 3339 with trimmed nanoseconds ("Z" for UTC), as time values encode.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with whole seconds.
std::string FormatRFC3339(const Time& t);
Result<Time> ParseRFC3339(std::string_view text);

// Go's duration syntax: "300ms", "-1.5h", "1h30m", units ns/us/µs/ms/s/m/h;
// "0" alone needs no unit.
Result<Duration> ParseDuration(std::string_view text);
// Go's duration text: "1.5s", "1m0s", "1h0m0s", "0s", "2µs", "300ms".
std::string FormatDuration(Duration d);
// Configuration form: a bare integer is nanoseconds, anything else ParseDuration.
Result<Duration> ParseConfigDuration(std::string_view text);

// Time source for code whose time-outs, TTLs and back-offs tests must drive.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual SteadyTime SteadyNow() = 0;
  // Sleeps d or until ctx ends; true when ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The real clock (shared; never destroyed).
std::shared_ptr<Clock> SystemClock();

// A clock that only moves when told; sleepers wake when Advance passes
// their time or their context ends.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1700000000));
  ~FakeClock() override;
  Time Now() override;
  SteadyTime SteadyNow() override;
  bool Sleep(const Context& ctx, Duration d) override;
  void Advance(Duration d);
  // Number of sleepers whose time has not come (lets tests wait for a
  // sleeper). One that Advance passed no longer counts, even before its
  // thread has woken: a test that advances and then waits for the sleeper
  // again waits for its next sleep, not the one just ended.
  int Sleepers() const;
  // Blocks until at least n sleepers wait (or ~5 s pass); true when reached.
  bool AwaitSleepers(int n) const;
  // Calls fn (on the advancing thread, no lock held) once Advance reaches d
  // from now; returns an id for StopTimer. Not a sleeper.
  uint64_t AfterFunc(Duration d, std::function<void()> fn);
  void StopTimer(uint64_t id);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A child of parent that ends after d on the clock: with the real clock it is
// WithTimeout; with a FakeClock it ends, with ErrDeadlineExceeded(), when
// Advance passes d (it then carries no deadline of its own).
std::pair<Context, CancelFunc> WithClockTimeout(const Context& parent, const std::shared_ptr<Clock>& clock, Duration d);

}  // namespace tovarin
