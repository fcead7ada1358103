// Peak and off-peak pricing of the built-in hosted models. Within the peak
// windows (by default 08:45-12:15 and 13:45-18:15 at UTC+8) a base model is
// replaced by its peak variant. The windows and the mapping are configured
// once from the environment; one PeakResolver decides the current tier on a
// clock corrected by the cloud service's time, preferring the tier the
// service reports, then the windows it last sent, then the configured ones.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "llm/agent/model_resolve.hpp"
#include "net/client.hpp"

namespace tovarin::llm::agent {

// A time of day t (minutes) lies in the window when start <= t < end; a
// window whose end is not after its start holds no time (no window crosses
// midnight).
struct PeakWindow {
  int start_hour = 0;
  int start_minute = 0;
  int end_hour = 0;
  int end_minute = 0;
  bool operator==(const PeakWindow&) const = default;
};

struct PeakPricingConfig {
  std::vector<PeakWindow> windows;
  // Base model name to peak model name.
  std::map<std::string, std::string> model_mapping;
};

// "peak" or "offpeak"; "" is unknown.
using PeakTier = std::string;
inline constexpr std::string_view kPeakTierPeak = "peak";
inline constexpr std::string_view kPeakTierOffpeak = "offpeak";

// Every classification happens at this fixed offset, whatever the machine's zone.
inline constexpr int32_t kCSTOffsetSeconds = 8 * 3600;

PeakPricingConfig DefaultPeakPricingConfig();

// Replaces the configuration; empty windows or an empty mapping take the defaults.
void ConfigurePeakPricing(PeakPricingConfig cfg);
// TOVARIN_PEAK_WINDOWS and TOVARIN_PEAK_MODEL_MAPPING; a value that does not
// parse is reported through log (when given) and its default kept.
void ConfigurePeakPricingFromEnv(const WarnFunc& log);

// "09:00-12:00, 14:00-18:30": windows in the text's order; empty items are skipped.
Result<std::vector<PeakWindow>> ParsePeakWindows(std::string_view s);
// "a=b, c=d": the first "=" splits; a later base replaces an earlier one.
Result<std::map<std::string, std::string>> ParseModelMapping(std::string_view s);

// The peak window answer of the cloud service.
struct hubPeakWindow {
  static constexpr std::string_view kRecordName = "hubPeakWindow";
  int start_hour = 0;
  int start_minute = 0;
  int end_hour = 0;
  int end_minute = 0;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("StartHour", "start_hour", r.start_hour);
    v("StartMinute", "start_minute", r.start_minute);
    v("EndHour", "end_hour", r.end_hour);
    v("EndMinute", "end_minute", r.end_minute);
  }
};

struct hubPeakResponse {
  static constexpr std::string_view kRecordName = "hubPeakResponse";
  int64_t server_ts = 0;
  std::string tier;
  std::string cst_time;
  std::vector<hubPeakWindow> windows;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("ServerTS", "server_ts", r.server_ts);
    v("Tier", "tier", r.tier);
    v("CSTTime", "cst_time", r.cst_time);
    v("Windows", "windows", r.windows);
  }
};

// Decides the current tier. One resolver serves the whole process; its
// cache is shared by every caller under its own lock, and the request to
// the cloud service runs without the lock.
class PeakResolver {
 public:
  // The path asked on the cloud service.
  static constexpr std::string_view kPeakWindowPath = "/api/v1/billing/peak-window";
  static constexpr std::chrono::seconds kHubTimeout{5};

  PeakResolver(std::string hub_base_url, Duration offset_ttl, std::shared_ptr<Clock> clock = SystemClock());

  // Replaces the log function (absent: silent).
  void SetLogFunc(WarnFunc log);
  // Never empty, never an error; ctx bounds the request to the cloud service.
  PeakTier ResolveTier(const Context& ctx);

  const std::string& HubBaseURL() const { return hub_base_url_; }

  // One successful answer of the cloud service.
  struct HubFetch {
    Duration offset{0};
    PeakTier tier;  // "" when the service sent no usable tier
    std::vector<PeakWindow> windows;
  };

 private:
  void logf(const std::string& message);
  // Cloud time minus local time; 0 (the local clock) when it cannot be had.
  Duration getOffset(const Context& ctx);
  Result<HubFetch> fetchOffsetFromHub(const Context& ctx);
  // Whether the last successful fetch is younger than the freshness time.
  bool freshLocked() const;

  const std::string hub_base_url_;
  net::Client http_client_;
  const std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  WarnFunc log_;
  Duration cached_offset_{0};
  std::optional<SteadyTime> cached_at_;  // none until the first successful fetch
  const Duration offset_ttl_;
  PeakTier cached_tier_;
  std::vector<PeakWindow> cached_windows_;
};

std::shared_ptr<PeakResolver> NewPeakResolver(std::string hub_base_url, Duration offset_ttl,
                                              std::shared_ptr<Clock> clock = SystemClock());

// Only "peak" and "offpeak" are tiers; anything else is "".
PeakTier normalizeHubTier(std::string_view tier);

// "peak" when t, seen at UTC+8, falls in one of the windows (seconds ignored).
PeakTier classifyPeakTierWithWindows(const Time& t, const std::vector<PeakWindow>& windows);
// The same against the configured windows.
PeakTier classifyPeakTier(const Time& t);

// The model of the tier: the peak variant of a base model for every tier
// but "offpeak", when the registry holds it (else the base, with a warning).
std::string ApplyPeakSuffix(const std::string& model, const PeakTier& tier);
// ResolveSessionModel with the tier applied; a user's own model never takes
// a peak variant.
std::string PeakResolveSessionModel(const std::string& user_model, const std::string& level, const PeakTier& tier);
// The places where the mapping names the model (the reasons it may not be
// deleted); empty for "" and for a model the mapping does not name.
std::vector<std::string> PeakMappingRefsFor(const std::string& name);

Context ContextWithPeakTier(const Context& ctx, const PeakTier& tier);
// "" when absent.
PeakTier PeakTierFromContext(const Context& ctx);
Context ContextWithPeakResolver(const Context& ctx, std::shared_ptr<PeakResolver> resolver);
// nullptr when absent.
std::shared_ptr<PeakResolver> PeakResolverFromContext(const Context& ctx);

}  // namespace tovarin::llm::agent

namespace tovarin::llm::agent::detail {
// The configuration in force (never null).
std::shared_ptr<const PeakPricingConfig> currentPeakPricingConfig();
struct HourMinute {
  int hour = 0;
  int minute = 0;
};
Result<HourMinute> parseHHMM(std::string_view s);
}  // namespace tovarin::llm::agent::detail

namespace tovarin::llm::agent::testing {
// Back to the default windows and mapping.
void ResetPeakPricing();
}  // namespace tovarin::llm::agent::testing
