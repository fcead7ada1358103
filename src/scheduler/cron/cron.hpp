// Schedule expressions of the scheduler and their next matches.
//
// The dialect: five fields (minute, hour, day of month, month, day of week)
// with numbers or names in any case, "*" and "?", ranges, steps and lists;
// the descriptors "@yearly", "@annually", "@monthly", "@weekly", "@daily",
// "@midnight", "@hourly" and "@every <duration>"; an optional leading
// "CRON_TZ=<zone>" or "TZ=<zone>". Matches are computed in that zone, else in
// the zone the caller gives (the runner's, by default the machine's).
//
// Summer time. A schedule whose hour field is fixed fires once per matching
// day and wall time: a wall time that does not exist that day fires at the
// first instant after the gap, one that occurs twice fires at its first
// occurrence only. A schedule whose hour field is a wildcard follows real
// time: times in the gap are skipped and repeated times fire in each
// occurrence.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/time.hpp"

namespace date {
class time_zone;
}

namespace tovarin::scheduler::cron {

// A resolved time zone; never null once built.
using Zone = const date::time_zone*;

// The zone of an IANA name ("Europe/Berlin", "UTC"); an unknown name is an error.
Result<Zone> LoadZone(std::string_view name);
// The machine's zone: TZ when it names a known zone, else the system's
// setting, else UTC.
Zone LocalZone();

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `after`, shown in the schedule's
  // zone; none when the expression can never match (30 February).
  virtual std::optional<Time> Next(const Time& after) const = 0;
};

// Parses an expression; `zone` applies unless the expression names its own.
// Errors say what is wrong ("cron: ...").
Result<std::shared_ptr<const Schedule>> Parse(std::string_view expr, Zone zone);

}  // namespace tovarin::scheduler::cron
