/*
 * Chooses between base and peak models by time of day. A process-wide configuration, filled from
 * defaults or the environment, holds the windows and the base-to-peak mapping; it is replaced as a
 * whole behind a lock. The resolver refreshes its cache from the cloud service when stale, then
 * takes the service's tier or classifies the corrected time against windows. That tier goes into
 * the model choice, which checks the registry before it hands out a peak variant. Context helpers
 * carry the tier and the resolver along a call.
 */
#include "llm/agent/peak_window.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "common/env.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace tovarin::llm::agent {
namespace {

// The lock guards only the pointer. A published configuration is const, so a reader that copied
// the pointer can go on using it after a replacement.
struct PeakConfigState {
  std::shared_mutex mu;
  std::shared_ptr<const PeakPricingConfig> cfg = std::make_shared<const PeakPricingConfig>(DefaultPeakPricingConfig());
};

PeakConfigState& ConfigState() {
  static PeakConfigState* s = new PeakConfigState();  // never destroyed: read by tasks until exit
  return *s;
}

const ContextKey<PeakTier>& TierKey() {
  static const ContextKey<PeakTier> key("peak_tier");
  return key;
}

const ContextKey<std::shared_ptr<PeakResolver>>& ResolverKey() {
  static const ContextKey<std::shared_ptr<PeakResolver>> key("peak_resolver");
  return key;
}

// Compares minutes of the day: 08:45-12:15 becomes 525 to 735, so 12:14 (734) is inside and 12:15
// is not. For 22:00-02:00 no minute is both at least 1320 and below 120.
bool InWindow(int minute_of_day, const PeakWindow& w) {
  return w.start_hour * 60 + w.start_minute <= minute_of_day && minute_of_day < w.end_hour * 60 + w.end_minute;
}

}  // namespace

PeakPricingConfig DefaultPeakPricingConfig() {
  return PeakPricingConfig{
      .windows = {PeakWindow{8, 45, 12, 15}, PeakWindow{13, 45, 18, 15}},
      .model_mapping = {{"tovarin-flash", "tovarin-flash-peak"}, {"tovarin-pro", "tovarin-pro-peak"}},
  };
}

void ConfigurePeakPricing(PeakPricingConfig cfg) {
  PeakPricingConfig def = DefaultPeakPricingConfig();
  if (cfg.windows.empty()) cfg.windows = std::move(def.windows);
  if (cfg.model_mapping.empty()) cfg.model_mapping = std::move(def.model_mapping);
  // Built before the lock is taken, so writers hold up readers only for the pointer swap.
  auto next = std::make_shared<const PeakPricingConfig>(std::move(cfg));
  std::unique_lock lock(ConfigState().mu);
  ConfigState().cfg = std::move(next);
}

void ConfigurePeakPricingFromEnv(const WarnFunc& log) {
  PeakPricingConfig cfg = DefaultPeakPricingConfig();
  // Each variable stands alone: a bad one keeps its own default and does not discard the other. A
  // text such as " , " parses to an empty list, which ConfigurePeakPricing then turns into the
  // default.
  if (std::string raw = Getenv("TOVARIN_PEAK_WINDOWS"); !raw.empty()) {
    if (auto windows = ParsePeakWindows(raw)) {
      cfg.windows = std::move(*windows);
    } else if (log) {
      log(fmt::format("peak-pricing: TOVARIN_PEAK_WINDOWS 解析失败，回退默认: {}", windows.error().message()));
    }
  }
  if (std::string raw = Getenv("TOVARIN_PEAK_MODEL_MAPPING"); !raw.empty()) {
    if (auto mapping = ParseModelMapping(raw)) {
      cfg.model_mapping = std::move(*mapping);
    } else if (log) {
      log(fmt::format("peak-pricing: TOVARIN_PEAK_MODEL_MAPPING 解析失败，回退默认: {}", mapping.error().message()));
    }
  }
  ConfigurePeakPricing(std::move(cfg));
}

// The first bad item fails the whole text, so no partial list comes back. The order of start and
// end is not checked; a reversed window is accepted and matches nothing.
Result<std::vector<PeakWindow>> ParsePeakWindows(std::string_view s) {
  std::vector<PeakWindow> out;
  for (const std::string& raw : Split(s, ",")) {
    std::string item = TrimSpace(raw);
    if (item.empty()) continue;
    auto parts = Split(item, "-");
    if (parts.size() != 2) return Fail(Errorf("无效时间窗口 {}（应为 HH:MM-HH:MM）", GoQuote(item)));
    TOVARIN_ASSIGN_OR_RETURN(auto start, detail::parseHHMM(TrimSpace(parts[0])));
    TOVARIN_ASSIGN_OR_RETURN(auto end, detail::parseHHMM(TrimSpace(parts[1])));
    out.push_back(PeakWindow{start.hour, start.minute, end.hour, end.minute});
  }
  return out;
}

Result<std::map<std::string, std::string>> ParseModelMapping(std::string_view s) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : Split(s, ",")) {
    std::string item = TrimSpace(raw);
    if (item.empty()) continue;
    // The limit of 2 keeps later "=" signs in the value: "a=b=c" maps "a" to "b=c".
    auto kv = SplitN(item, "=", 2);
    if (kv.size() != 2) return Fail(Errorf("无效映射 {}（应为 base=peak）", GoQuote(item)));
    std::string base = TrimSpace(kv[0]);
    std::string peak = TrimSpace(kv[1]);
    if (base.empty() || peak.empty()) return Fail(Errorf("无效映射 {}（键值不能为空）", GoQuote(item)));
    out[base] = peak;
  }
  return out;
}

// ---- resolver ----------------------------------------------------------------------

PeakResolver::PeakResolver(std::string hub_base_url, Duration offset_ttl, std::shared_ptr<Clock> clock)
    : hub_base_url_(std::move(hub_base_url)),
      http_client_(net::ClientOptions{.timeout = kHubTimeout}),
      clock_(clock ? std::move(clock) : SystemClock()),
      offset_ttl_(offset_ttl) {}

std::shared_ptr<PeakResolver> NewPeakResolver(std::string hub_base_url, Duration offset_ttl,
                                              std::shared_ptr<Clock> clock) {
  return std::make_shared<PeakResolver>(std::move(hub_base_url), offset_ttl, std::move(clock));
}

void PeakResolver::SetLogFunc(WarnFunc log) {
  std::unique_lock lock(mu_);
  log_ = std::move(log);
}

// Takes mu_ itself, so callers must not hold it. The function is copied out and run unlocked,
// which lets it be slow or call SetLogFunc.
void PeakResolver::logf(const std::string& message) {
  WarnFunc log;
  {
    std::shared_lock lock(mu_);
    log = log_;
  }
  if (log) log(message);
}

// The caller holds mu_. Age is measured on the steady clock, so setting the wall clock does not
// change it. With a freshness time of 5 minutes, an age of 4 is fresh and exactly 5 is stale.
bool PeakResolver::freshLocked() const {
  return cached_at_.has_value() && clock_->SteadyNow() - *cached_at_ < offset_ttl_;
}

// Reads no cached state and stores none; getOffset does that with the result, so a failure at any
// step leaves the cache as it was.
Result<PeakResolver::HubFetch> PeakResolver::fetchOffsetFromHub(const Context& ctx) {
  net::ClientRequest req{.method = "GET", .url = hub_base_url_ + std::string(kPeakWindowPath)};
  auto resp = http_client_.Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "peak-window 请求失败"));
  if (resp->status != 200) return Fail(Errorf("peak-window HTTP {}: {}", resp->status, resp->body));
  auto body = FromJsonText<hubPeakResponse>(resp->body);
  if (!body) return Fail(Wrap(body.error(), "peak-window 响应解析失败"));
  const int64_t local = clock_->Now().Unix();
  HubFetch out;
  // Positive when the service is ahead: server_ts 90 seconds past the local time gives +90s, which
  // ResolveTier adds to the local clock.
  out.offset = std::chrono::seconds(body->server_ts - local);
  out.windows.reserve(body->windows.size());
  for (const auto& w : body->windows) out.windows.push_back({w.start_hour, w.start_minute, w.end_hour, w.end_minute});
  logf(fmt::format("peak-window: server_ts={} local_ts={} offset={} tier={} windows={}", body->server_ts, local,
                   FormatDuration(out.offset), body->tier, out.windows.size()));
  out.tier = normalizeHubTier(body->tier);
  return out;
}

// The lock is dropped before the request, so callers that find the cache stale together may each
// ask; the answer stored last stands.
Duration PeakResolver::getOffset(const Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (freshLocked()) return cached_offset_;
  }
  auto fetched = fetchOffsetFromHub(ctx);
  if (!fetched) {
    logf(fmt::format("peak-window: Hub 校准失败，降级用本地/缓存窗口判断: {}", fetched.error().message()));
    // The cache time is untouched, so the next call asks again. The old offset is not reused, but
    // the old windows remain for ResolveTier.
    return Duration::zero();
  }
  std::unique_lock lock(mu_);
  cached_offset_ = fetched->offset;
  cached_at_ = clock_->SteadyNow();
  cached_tier_ = fetched->tier;
  // An empty list does not wipe the last windows, which stay the fallback for a missing tier.
  if (!fetched->windows.empty()) cached_windows_ = std::move(fetched->windows);
  return fetched->offset;
}

PeakTier PeakResolver::ResolveTier(const Context& ctx) {
  const Duration offset = getOffset(ctx);
  std::vector<PeakWindow> windows;
  {
    // Freshness is checked again because getOffset also returns after a failed request, when the
    // cached tier may have expired.
    std::shared_lock lock(mu_);
    // Within the freshness time the service's own tier stands, even across a window boundary.
    if (freshLocked() && !cached_tier_.empty()) return cached_tier_;
    windows = cached_windows_;
  }
  // With an offset of +90s, 08:44:00 local becomes 08:45:30, which is inside the default morning
  // window.
  const Time t = clock_->Now().Add(offset);
  if (!windows.empty()) {
    logf(fmt::format("peak-window: Hub tier 不可用，降级用 last-known-good windows（{} 个窗口）", windows.size()));
    return classifyPeakTierWithWindows(t, windows);
  }
  logf("peak-window: Hub tier 与缓存 windows 均不可用，降级用默认窗口");
  return classifyPeakTier(t);
}

PeakTier normalizeHubTier(std::string_view tier) {
  if (tier == kPeakTierPeak || tier == kPeakTierOffpeak) return PeakTier(tier);
  return PeakTier();
}

// ---- classification and model choice -------------------------------------------------

PeakTier classifyPeakTierWithWindows(const Time& t, const std::vector<PeakWindow>& windows) {
  // A fixed offset, never a zone looked up by name: the machine's zone plays no part.
  const Time::Fields f = t.In(kCSTOffsetSeconds).Civil();
  // Seconds are dropped, so 12:14:59 counts as minute 734 and is still inside a window ending at
  // 12:15.
  const int m = f.hour * 60 + f.minute;
  for (const auto& w : windows) {
    if (InWindow(m, w)) return PeakTier(kPeakTierPeak);
  }
  return PeakTier(kPeakTierOffpeak);
}

PeakTier classifyPeakTier(const Time& t) {
  return classifyPeakTierWithWindows(t, detail::currentPeakPricingConfig()->windows);
}

std::string ApplyPeakSuffix(const std::string& model, const PeakTier& tier) {
  // Only an exact "offpeak" keeps the base here; an unknown or empty tier goes on to the peak
  // variant.
  if (tier == kPeakTierOffpeak) return model;
  // Holding the pointer keeps the map alive, so the iterator and the reference below stay valid if
  // another task replaces the configuration.
  auto cfg = detail::currentPeakPricingConfig();
  auto it = cfg->model_mapping.find(model);
  if (it == cfg->model_mapping.end()) return model;
  const std::string& peak = it->second;
  if (detail::modelExists(peak)) return peak;
  detail::modelResolveWarnf(
      fmt::format("B-5 峰时模型 {}（映射自 {}）不在注册表中，降级回基准模型", GoQuote(peak), GoQuote(model)));
  return model;
}

std::string PeakResolveSessionModel(const std::string& user_model, const std::string& level, const PeakTier& tier) {
  if (user_model.empty()) return ApplyPeakSuffix(ResolveSessionModel("", level), tier);
  if (detail::modelExists(user_model)) return user_model;
  // The user's model is not in the registry, so a substitute is returned as it is, without a peak
  // variant.
  return detail::sanitizeResolvedModel("PeakResolveSessionModel", user_model);
}

std::vector<std::string> PeakMappingRefsFor(const std::string& name) {
  std::vector<std::string> refs;
  if (name.empty()) return refs;
  auto cfg = detail::currentPeakPricingConfig();
  if (auto it = cfg->model_mapping.find(name); it != cfg->model_mapping.end()) {
    refs.push_back(fmt::format("峰谷映射 ModelMapping[{}]={}（峰时基准模型）", name, it->second));
  }
  for (const auto& [base, peak] : cfg->model_mapping) {
    // A model mapped to itself was already listed as a base above, so it is skipped here.
    if (peak == name && base != name) {
      refs.push_back(fmt::format("峰谷映射 ModelMapping[{}]={}（峰时映射产物）", base, peak));
    }
  }
  return refs;
}

Context ContextWithPeakTier(const Context& ctx, const PeakTier& tier) { return ctx.WithValue(TierKey(), tier); }

PeakTier PeakTierFromContext(const Context& ctx) { return ctx.Text(TierKey()); }

Context ContextWithPeakResolver(const Context& ctx, std::shared_ptr<PeakResolver> resolver) {
  return ctx.WithValue(ResolverKey(), std::move(resolver));
}

std::shared_ptr<PeakResolver> PeakResolverFromContext(const Context& ctx) {
  const auto* r = ctx.Value(ResolverKey());
  return r ? *r : nullptr;
}

}  // namespace tovarin::llm::agent

namespace tovarin::llm::agent::detail {

std::shared_ptr<const PeakPricingConfig> currentPeakPricingConfig() {
  std::shared_lock lock(ConfigState().mu);
  return ConfigState().cfg;
}

Result<HourMinute> parseHHMM(std::string_view s) {
  auto parts = Split(s, ":");
  if (parts.size() != 2) return Fail(Errorf("无效时间 {}（应为 HH:MM）", GoQuote(s)));
  auto h = ParseInt(TrimSpace(parts[0]));
  auto m = ParseInt(TrimSpace(parts[1]));
  // The parse results are tested before they are read. Hour 24 is refused, so the latest end a
  // window can have is 23:59.
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) {
    return Fail(Errorf("无效时间 {}（应为 HH:MM，0-23:0-59）", GoQuote(s)));
  }
  return HourMinute{static_cast<int>(*h), static_cast<int>(*m)};
}

}  // namespace tovarin::llm::agent::detail

namespace tovarin::llm::agent::testing {

void ResetPeakPricing() {
  auto def = std::make_shared<const PeakPricingConfig>(DefaultPeakPricingConfig());
  std::unique_lock lock(ConfigState().mu);
  ConfigState().cfg = std::move(def);
}

}  // namespace tovarin::llm::agent::testing
