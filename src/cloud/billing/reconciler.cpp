/*
 * Compares the tokens logged locally for one day, summed by provider and model, with the usage the
 * provider's API reports, and stores a verdict for each pair. A run queries the sums, then takes
 * each row through a provider-specific fetch, a shared HTTP call and a tolerant JSON reader to a
 * percentage and a status. A failed fetch becomes an "error" verdict and the run goes on, whereas
 * a failed query or an ended context ends it. The cron wrapper schedules the same run for
 * yesterday, with a mutex around starting and stopping.
 */
#include "cloud/billing/reconciler.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <map>

#include "common/env.hpp"
#include "common/text.hpp"
#include "foundation/config/config.hpp"
#include "net/url.hpp"

namespace tovarin::cloud::billing {

using logging::F;

namespace {

// Goes back one calendar day in local time, so 2025-03-01 gives "2025-02-28". The zero padding
// matters because the usage query compares this text with the first ten characters of created_at.
std::string YesterdayOf(const Time& now) {
  const auto f = now.Local().AddDate(0, 0, -1).Civil();
  return fmt::format("{:04d}-{:02d}-{:02d}", f.year, f.month, f.day);
}

// The first non-empty variable wins, "name" before "setting"; a variable set to empty text counts
// as not set.
std::string EnvOr(const char* name, const char* setting, const char* fallback) {
  if (std::string v = Getenv(name); !v.empty()) return v;
  if (std::string v = Getenv(setting); !v.empty()) return v;
  return fallback;
}

// The general model key, offered only to a usage address on the host that
// LLM_API_BASE names: a gateway's key never travels to a public service.
std::string GeneralKeyFor(const std::string& base) {
  const config::LLMConfig keys = config::LoadLLMKeys();
  // With an empty result the callers stop with a "not set" error before any request is made.
  if (keys.llm_api_key.empty() || keys.llm_api_base.empty()) return "";
  return net::SameOrigin(base, keys.llm_api_base) ? keys.llm_api_key : "";
}

// Go's reading of a JSON number into an int64: null is 0, a whole number
// fits, anything else (a fraction, a text) fails.
bool ReadInt(const Json& v, int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return true;
  }
  // Unsigned values also count as integers in the JSON library, so they are left to the next
  // branch, which checks their range.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // A larger value would turn negative in the cast, so it is refused.
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// Reads the named integer members of an object (null: all zero); false
// when the value is no object or a member is no integer.
bool ReadInts(const Json& v, std::initializer_list<std::pair<const char*, int64_t*>> members) {
  // Zeroing first makes a missing member read as 0. After a false result some members may already
  // be filled, so callers must not use them.
  for (auto& [name, out] : members) *out = 0;
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto& [name, out] : members) {
    if (const Json* m = FindField(v, name); m && !ReadInt(*m, *out)) return false;
  }
  return true;
}

// A list of objects (null: none) decoded member by member.
bool IsListOf(const Json& v) { return v.is_null() || v.is_array(); }

// Names the kind for getUsage's error text. It is called only for a value that is not an object,
// so objects have no case here.
std::string JsonKind(const Json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return "null";
}

// One scheduled run: yesterday, limited to kCronRunTimeout on the clock.
void RunScheduled(Reconciler& reconciler, const logging::Logger& logger, const std::shared_ptr<Clock>& clock,
                  const Context& parent) {
  // The limit is measured on the given clock and sits on top of the parent's own cancellation. The
  // empty date makes Run choose yesterday. The returned rows can be dropped because Run has
  // already passed each one to the repository.
  auto [ctx, cancel] = WithClockTimeout(parent, clock, kCronRunTimeout);
  ReconcileRun run = reconciler.Run(ctx, "");
  cancel();
  if (run.error) logger.Error("cron 对账执行失败", {logging::Err(*run.error)});
}

}  // namespace

// Tries the known answer shapes in order and returns the first that decodes and holds something.
// For {"data": [{"input_tokens": 10, "output_tokens": 5}]} the first shape is passed over because
// "data" is a list, and the second gives 15. An unknown shape gives 0, the same as no usage.
int64_t sumTokensFromRaw(const Json& raw) {
  if (const Json* data = FindField(raw, "data")) {
    // {"usage": [{"total_tokens", "model"}, ...]}
    if (data->is_null() || data->is_object()) {
      const Json* usage = data->is_object() ? FindField(*data, "usage") : nullptr;
      // A missing or null "usage" is no decoding error, but it leaves n at 0, so the later shapes
      // are still tried.
      bool ok = !usage || IsListOf(*usage);
      int64_t sum = 0;
      size_t n = 0;
      if (ok && usage && usage->is_array()) {
        for (const Json& item : *usage) {
          int64_t total = 0;
          const Json* model = item.is_object() ? FindField(item, "model") : nullptr;
          // The model is not used in the sum, yet one that is neither text nor null rejects the
          // whole shape, as does a token count that is no integer.
          if (!ReadInts(item, {{"total_tokens", &total}}) || (model && !model->is_null() && !model->is_string())) {
            ok = false;
            break;
          }
          sum += total;
          ++n;
        }
      }
      // Requires at least one entry: an empty list says nothing about usage and must not hide a
      // later shape.
      if (ok && n > 0) return sum;
    }
    // [{"n_context_tokens_total", "n_generated_tokens_total", "input_tokens", "output_tokens"}, ...]
    if (IsListOf(*data)) {
      bool ok = true;
      int64_t sum = 0;
      size_t n = 0;
      if (data->is_array()) {
        for (const Json& item : *data) {
          int64_t a = 0, b = 0, c = 0, d = 0;
          if (!ReadInts(item, {{"n_context_tokens_total", &a},
                               {"n_generated_tokens_total", &b},
                               {"input_tokens", &c},
                               {"output_tokens", &d}})) {
            ok = false;
            break;
          }
          // Members an entry lacks were set to 0, so entries that use either pair of names can be
          // summed the same way.
          sum += a + b + c + d;
          ++n;
        }
      }
      if (ok && n > 0) return sum;
    }
    // {"input_tokens", "output_tokens"}
    int64_t in = 0, out = 0;
    // A null "data" also decodes, as two zeros; the test for a positive count lets it go on to the
    // top-level "usage".
    if (ReadInts(*data, {{"input_tokens", &in}, {"output_tokens", &out}}) && (in > 0 || out > 0)) return in + out;
  }
  if (const Json* usage = FindField(raw, "usage")) {
    int64_t total = 0;
    // As the last shape, this one is accepted even with a total of 0.
    if (ReadInts(*usage, {{"total_tokens", &total}})) return total;
  }
  return 0;
}

// The difference is relative to the API's figure: 110 own against 100 reported gives 10. With
// nothing reported a division is impossible, so any own usage counts as 100 percent and none as 0.
double diffPercent(int64_t own, int64_t api) {
  if (api == 0) return own != 0 ? 100 : 0;
  return std::fabs(static_cast<double>(own) - static_cast<double>(api)) / static_cast<double>(api) * 100;
}

// The limits themselves belong to the milder status: exactly 20 is "warn" and exactly 5 is "ok".
std::string classifyDiff(double percent) {
  if (percent > 20) return "alert";
  if (percent > 5) return "warn";
  return "ok";
}

Reconciler::Reconciler(storage::DBPtr db, std::shared_ptr<storage::ReconcilerRepository> repo,
                       logging::Logger logger, std::shared_ptr<net::Client> httpClient,
                       std::vector<std::string> providers)
    : db_(std::move(db)),
      repo_(std::move(repo)),
      logger_(std::move(logger)),
      httpClient_(std::move(httpClient)),
      providers_(std::move(providers)) {
  // getUsage uses the client without a check, so a missing one is replaced here. A null database
  // or repository is accepted and reported by Run.
  if (!httpClient_) httpClient_ = std::make_shared<net::Client>(net::ClientOptions{});
}

std::shared_ptr<Reconciler> NewReconciler(storage::DBPtr db, std::shared_ptr<storage::ReconcilerRepository> repo,
                                          logging::Logger logger, std::shared_ptr<net::Client> httpClient,
                                          std::vector<std::string> providers) {
  return std::make_shared<Reconciler>(std::move(db), std::move(repo), std::move(logger), std::move(httpClient),
                                      std::move(providers));
}

// Reconciles one day, with an empty date meaning yesterday on the reconciler's clock. When the
// context ends midway, the result holds both the error and the rows finished so far, so callers
// must check the error first. A row whose fetch failed does not set it.
ReconcileRun Reconciler::Run(const Context& ctx, const std::string& date_in) {
  ReconcileRun run;
  if (!db_ || !repo_) {
    run.error = Error::New("reconciler: db or repo not initialized");
    return run;
  }
  const std::string date = date_in.empty() ? YesterdayOf(clock_->Now()) : date_in;
  logger_.Info("TP-TOKEN-TRACKER-P1: 对账任务启动", {F("date", date), F("providers", GoSlice(providers_))});

  auto rows = queryTovarinUsage(ctx, date);
  if (!rows) {
    logger_.Error("对账失败：查 llm_token_usage_log 失败", {F("date", date), logging::Err(rows.error())});
    run.error = Wrap(rows.error(), "query llm_token_usage_log");
    return run;
  }
  logger_.Info("对账：llm_token_usage_log 聚合完成", {F("rows", static_cast<int64_t>(rows->size()))});

  for (const auto& row : *rows) {
    // Checked before each row, so that an ended context stops the run instead of starting another
    // fetch.
    if (auto err = ctx.Err(); !err.ok()) {
      run.error = err;
      return run;
    }
    run.results.push_back(reconcileOne(ctx, date, row));
  }

  std::map<std::string, int64_t> counts;
  for (const auto& r : run.results) ++counts[r.status];
  // Reading a status that did not occur creates it with 0, so all five counts can be logged
  // without a lookup.
  logger_.Info("TP-TOKEN-TRACKER-P1: 对账任务完成",
               {F("date", date), F("total", static_cast<int64_t>(run.results.size())), F("ok", counts["ok"]),
                F("warn", counts["warn"]), F("alert", counts["alert"]), F("skipped", counts["skipped"]),
                F("error", counts["error"])});
  return run;
}

// Sums the day's tokens for each provider and model. Groups with a sum of 0 are dropped, so every
// row that reaches reconcileOne has own usage above 0. The date is bound as a parameter because it
// can come straight from a request's query.
Result<std::vector<tovarinUsageRow>> Reconciler::queryTovarinUsage(const Context& ctx, const std::string& date) {
  auto rows = db_->Query(ctx,
                         "SELECT provider, model, COALESCE(SUM(total_tokens), 0) AS total_tokens "
                         "FROM llm_token_usage_log "
                         "WHERE substr(created_at, 1, 10) = ? AND status <> 'cancelled_no_usage' "
                         "GROUP BY provider, model HAVING COALESCE(SUM(total_tokens), 0) > 0 "
                         "ORDER BY provider, model",
                         {date});
  if (!rows) return Fail(rows.error());
  std::vector<tovarinUsageRow> out;
  out.reserve(rows->size());
  // The values are matched by position, so their order must follow the fields of tovarinUsageRow.
  for (const auto& r : *rows) out.push_back({r.Text("provider"), r.Text("model"), r.Int("total_tokens")});
  return out;
}

// A failed write is only logged: the verdict still goes back to the caller and the run continues.
// The flag chooses the log message and does not change what is stored.
void Reconciler::store(const Context& ctx, const storage::ReconciliationLog& rec, bool skipped_or_error) {
  auto st = repo_->Upsert(ctx, &rec);
  if (st) return;
  if (skipped_or_error) {
    logger_.Error("对账记录 Upsert 失败（对账结果可能丢失）", {F("provider", rec.provider), logging::Err(st.error())});
  } else {
    logger_.Error("写入 billing_reconciliation_log 失败",
                  {F("provider", rec.provider), F("model", rec.model), logging::Err(st.error())});
  }
}

// Returns a record in every case and passes it to store on each of its three exits: skipped, fetch
// failed, or compared.
storage::ReconciliationLog Reconciler::reconcileOne(const Context& ctx, const std::string& date,
                                                    const tovarinUsageRow& row) {
  storage::ReconciliationLog rec;
  rec.date = date;
  rec.provider = row.provider;
  rec.model = row.model;
  rec.tovarin_total_tokens = row.total_tokens;
  rec.api_total_tokens = 0;

  // Matches any part of either name in any letter case, and comes before the fetch so that no
  // request is made for these rows.
  if (Contains(ToLower(row.provider), "longcat") || Contains(ToLower(row.model), "longcat")) {
    rec.status = "skipped";
    rec.detail = "LongCat 暂无 usage API，跳过对账";
    rec.diff_percent = 0;
    logger_.Info("对账跳过（LongCat）", {F("provider", row.provider), F("model", row.model)});
    store(ctx, rec, true);
    return rec;
  }

  auto api = fetchAPIUsage(ctx, row.provider, date);
  if (!api) {
    rec.status = "error";
    rec.detail = "拉取 API usage 失败: " + api.error().message();
    // A fixed mark for a failed fetch, not a measured difference; the API total stays at 0.
    rec.diff_percent = 100;
    logger_.Warn("对账失败：拉取 API usage 出错",
                 {F("provider", row.provider), F("model", row.model), logging::Err(api.error())});
    store(ctx, rec, true);
    return rec;
  }

  rec.api_total_tokens = *api;
  rec.diff_percent = diffPercent(row.total_tokens, *api);
  rec.status = classifyDiff(rec.diff_percent);
  // Naming the list keeps its elements alive until the function ends, so whichever log call is
  // chosen can use them.
  const std::initializer_list<logging::Field> fields = {F("provider", row.provider), F("model", row.model),
                                                        F("tovarin", row.total_tokens), F("api", *api),
                                                        F("diff%", rec.diff_percent)};
  if (rec.status == "ok") {
    logger_.Info("对账完成", fields);
  } else if (rec.status == "warn") {
    logger_.Warn("对账差异超阈值（>5%）", fields);
  } else {
    logger_.Error("对账差异严重超阈值（>20%），可能存在统计 bug", fields);
  }
  store(ctx, rec, false);
  return rec;
}

// Matches the whole provider name in any letter case; three names lead to the DashScope endpoint.
// For any other name the error becomes an "error" verdict in reconcileOne.
Result<int64_t> Reconciler::fetchAPIUsage(const Context& ctx, const std::string& provider, const std::string& date) {
  const std::string p = ToLower(provider);
  if (p == "openai") return fetchOpenAIUsage(ctx, date);
  if (p == "anthropic") return fetchAnthropicUsage(ctx, date);
  if (p == "dashscope" || p == "tongyi" || p == "qwen") return fetchDashScopeUsage(ctx, date);
  return Fail(Errorf("unsupported provider: {}", provider));
}

Result<int64_t> Reconciler::fetchOpenAIUsage(const Context& ctx, const std::string& date) {
  usageCall call{.name = "openai",
                 .key = Getenv("OPENAI_API_KEY"),
                 .base = EnvOr("OPENAI_BASE_URL", "TOVARIN_OPENAI_USAGE_BASE", kDefaultOpenAIUsageBase),
                 .path = "/v1/usage",
                 .query = {{"date", {date}}},
                 .header = {}};
  // The provider's own key comes first; the general key is tried only after the base is known,
  // since its use depends on that address.
  if (call.key.empty()) call.key = GeneralKeyFor(call.base);
  if (call.key.empty()) return Fail(Error::New("OPENAI_API_KEY not set"));
  call.header.Set("Authorization", "Bearer " + call.key);
  call.header.Set("Accept", "application/json");
  return getUsage(ctx, std::move(call));
}

// Asks for a single day by giving the same date as start and end. The admin key is preferred, with
// the ordinary API key as the second choice. The general model key is not tried here, unlike in
// the other two fetchers.
Result<int64_t> Reconciler::fetchAnthropicUsage(const Context& ctx, const std::string& date) {
  usageCall call{.name = "anthropic",
                 .key = Getenv("ANTHROPIC_ADMIN_KEY"),
                 .base = EnvOr("ANTHROPIC_BASE_URL", "TOVARIN_ANTHROPIC_USAGE_BASE", kDefaultAnthropicUsageBase),
                 .path = "/v1/organizations/usage",
                 .query = {{"start_date", {date}}, {"end_date", {date}}},
                 .header = {}};
  if (call.key.empty()) call.key = Getenv("ANTHROPIC_API_KEY");
  if (call.key.empty()) return Fail(Error::New("ANTHROPIC_ADMIN_KEY not set"));
  call.header.Set("x-api-key", call.key);
  call.header.Set("anthropic-version", "2023-06-01");
  call.header.Set("Accept", "application/json");
  return getUsage(ctx, std::move(call));
}

Result<int64_t> Reconciler::fetchDashScopeUsage(const Context& ctx, const std::string& date) {
  // This key comes from the loaded configuration, not directly from an environment variable as in
  // the other two fetchers.
  usageCall call{.name = "dashscope",
                 .key = config::LoadLLMKeys().dashscope_api_key,
                 .base = EnvOr("DASHSCOPE_API_BASE_URL", "TOVARIN_DASHSCOPE_USAGE_BASE", kDefaultDashScopeUsageBase),
                 .path = "/api/v1/usage",
                 .query = {{"start_date", {date}}, {"end_date", {date}}},
                 .header = {}};
  if (call.key.empty()) call.key = GeneralKeyFor(call.base);
  if (call.key.empty()) return Fail(Error::New("DASHSCOPE_API_KEY not set"));
  call.header.Set("Authorization", "Bearer " + call.key);
  call.header.Set("Accept", "application/json");
  return getUsage(ctx, std::move(call));
}

// Sends the request a fetcher prepared and reduces the answer to one token count. Each failure
// names the provider, as the text ends up in the stored detail of the verdict.
Result<int64_t> Reconciler::getUsage(const Context& ctx, usageCall call) {
  // The path goes after the base's own path; the base's query is kept and
  // merged with ours, every key in order.
  std::string base = call.base;
  std::string base_query;
  // The query has to be cut off before the path is added. A base ending in "/v2?team=a" with the
  // path "/v1/usage" becomes "/v2/v1/usage", and "team" is sent along with the call's own
  // parameters.
  if (auto q = base.find('?'); q != std::string::npos) {
    base_query = base.substr(q + 1);
    base.resize(q);
  }
  const std::string raw = base + call.path;
  // Parsing only checks that the address is absolute and well formed; the request is built from
  // the raw text.
  auto parsed = boost::urls::parse_absolute_uri(raw);
  if (!parsed) {
    return Fail(Wrap(Errorf("parse {}: {}", GoQuote(raw), parsed.error().message()), "parse {} url", call.name));
  }
  net::Values values = net::ParseQueryLenient(base_query);
  // A parameter of the call replaces one of the same name from the base.
  for (auto& [k, v] : call.query) values[k] = v;

  net::ClientRequest req;
  req.method = "GET";
  req.url = raw + "?" + net::EncodeQuery(values);
  req.header = std::move(call.header);
  auto resp = httpClient_->Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "{} api call", call.name));
  if (resp->status != 200) return Fail(Errorf("{} api status {}: {}", call.name, resp->status, resp->body));
  auto body = ParseJson(resp->body);
  if (!body) return Fail(Wrap(body.error(), "decode {} response", call.name));
  // The token reader looks up members by name, so a list, a text or a null at the top level is
  // refused first.
  if (!body->is_object()) {
    return Fail(Wrap(Errorf("json: cannot unmarshal {} into Go value of type map[string]json.RawMessage",
                            JsonKind(*body)),
                     "decode {} response", call.name));
  }
  return sumTokensFromRaw(*body);
}

// ---- CronReconciler

CronReconciler::CronReconciler(std::shared_ptr<Reconciler> reconciler, TaskGroup* group,
                               scheduler::cron::CronRunner::Options cronOptions, std::string spec,
                               logging::Logger logger)
    : reconciler_(std::move(reconciler)),
      group_(group),
      cronOptions_(std::move(cronOptions)),
      spec_(std::move(spec)),
      logger_(std::move(logger)) {}

// Stop returns early when nothing is running, so this also suits an object that was never started
// or was already stopped.
CronReconciler::~CronReconciler() { Stop(); }

std::shared_ptr<CronReconciler> NewCronReconciler(std::shared_ptr<Reconciler> reconciler, TaskGroup* group,
                                                  scheduler::cron::CronRunner::Options cronOptions, std::string spec,
                                                  logging::Logger logger) {
  return std::make_shared<CronReconciler>(std::move(reconciler), group, std::move(cronOptions), std::move(spec),
                                          std::move(logger));
}

// Starts the runner and registers the job under the lock. Every failure leaves started_ false, so
// the call can be repeated, and it can also be made again after Stop.
Status CronReconciler::Start() {
  std::lock_guard lock(mu_);
  if (started_) return Fail(Error::New("CronReconciler already started"));
  if (!group_) return Fail(Error::New("cron scheduler is nil"));
  const std::vector<std::string> fields = Fields(spec_);
  if (fields.empty()) return Fail(Errorf("invalid cron spec {}: empty expression", GoQuote(spec_)));
  if (auto n = ParseInt(fields[0]); !n) {
    return Fail(Wrap(n.error(), "invalid cron spec {}", GoQuote(spec_)));
  }
  auto runner = scheduler::cron::CronRunner::Start(*group_, cronOptions_);
  if (!runner) return Fail(Wrap(runner.error(), "register cron job"));
  // The job holds the reconciler, not this object: a fire racing Stop
  // never reaches a destroyed CronReconciler.
  auto reconciler = reconciler_;
  auto logger = logger_;
  auto clock = cronOptions_.clock ? cronOptions_.clock : SystemClock();
  auto id = (*runner)->AddFunc(
      spec_, [reconciler, logger, clock](const Context& ctx) { RunScheduled(*reconciler, logger, clock, ctx); });
  // The runner is already going at this point and must be stopped, or it would stay in the task
  // group without a job.
  if (!id) {
    (*runner)->Stop();
    return Fail(Wrap(id.error(), "register cron job"));
  }
  cron_ = std::move(*runner);
  started_ = true;
  logger_.Info("TP-TOKEN-TRACKER-P1: CronReconciler 已启动", {F("spec", spec_)});
  return Ok();
}

// Can be called repeatedly; only the first call after a successful Start has an effect. The lock
// is held while the runner stops, which cannot block a job, since the job never takes this mutex.
void CronReconciler::Stop() {
  std::lock_guard lock(mu_);
  if (!started_ || !cron_) return;
  cron_->Stop();
  started_ = false;
  logger_.Info("TP-TOKEN-TRACKER-P1: CronReconciler 已停止");
}

// Does the same work as a scheduled fire, but in the caller's thread and without needing Start.
void CronReconciler::runOnce(const Context& parent) {
  RunScheduled(*reconciler_, logger_, cronOptions_.clock ? cronOptions_.clock : SystemClock(), parent);
}

}  // namespace tovarin::cloud::billing
