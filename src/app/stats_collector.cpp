/*
 * Turns the current time into windows and fills each from SQL counts, the live request counters or
 * the stored day files. CollectBriefingData drives the collecting steps, and with no database they
 * give zeros or absent lists instead of errors. FlushDaily writes today's file; the lifetime sum
 * visits only days that have a file, so today enters it after a flush, while the seven-day window
 * takes today's live values either way. Day files are loaded through LoadDayFile, where a missing
 * file is a zero day, and addDay lays the live counters over today's record before summing.
 */
#include "app/stats_collector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "common/record.hpp"
#include "common/text.hpp"
#include "common/time_layout.hpp"
#include "platform/files.hpp"

namespace tovarin::app {

using logging::F;

namespace {

constexpr std::string_view kLifetimeFile = "lifetime.json";
constexpr std::string_view kDayFileSuffix = ".json";

Context queryCtx() { return Context::Background(); }

}  // namespace

std::string encodeStatsJson(const Json& j) {
  return Dump(j, DumpOptions{.indent = 2, .escape_html = true, .go_numbers = true});
}

Status writeStatsFile(const std::string& dir, const std::string& name, std::string_view data) {
  // Making the folder on every write means a first run, or a folder removed meanwhile, needs no
  // separate setup.
  TOVARIN_TRY(platform::MkdirAll(dir, 0755));
  TOVARIN_TRY(platform::WriteFileAtomic(dir + "/" + name, data, 0644));
  return {};
}

Result<std::optional<std::string>> readStatsFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file counts as absent; a refused permission, for instance, stays an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(platform::OsError("open", path, errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal may interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is kept before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(platform::OsError("read", path, err));
    }
    // Zero bytes mean the end of the file. Shorter reads are normal and are simply appended.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// Checks the shape first, then the digits, then the calendar. "2024-02-29" passes because 2024 is
// a leap year; "2023-02-29" fails, since 29 is more than 28.
bool isValidDateString(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  // Offset and length of the year, month and day within the text.
  const std::pair<size_t, size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < spans[i].second; ++k) {
      const char c = text[spans[i].first + k];
      // Signs and spaces are refused as well, so a valid text has exactly one spelling per date.
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  const int year = parts[0], month = parts[1], day = parts[2];
  // The month must be in range before it indexes kDays below.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when 400 divides them: 2000 is, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string localDate(const Time& t) { return FormatLayout(t.Local(), kLayoutDateOnly, ""); }

StatsCollector::StatsCollector(storage::DBPtr db, logging::Logger logger, std::string data_dir,
                               std::shared_ptr<Clock> clock)
    : stats_(metrics::NewRuntimeStats()),
      db_(std::move(db)),
      logger_(std::move(logger)),
      data_dir_(std::move(data_dir)),
      clock_(clock ? std::move(clock) : SystemClock()) {
  // A clock other than the system one also sets the start time of the request statistics, so that
  // both follow the same time.
  if (clock_ != SystemClock()) stats_ = std::make_shared<metrics::RuntimeStats>(clock_->Now());
}

std::shared_ptr<StatsCollector> NewStatsCollector(storage::DBPtr db, logging::Logger logger, std::string data_dir,
                                                  std::shared_ptr<Clock> clock) {
  return std::make_shared<StatsCollector>(std::move(db), std::move(logger), std::move(data_dir), std::move(clock));
}

std::string StatsCollector::statsDir() const { return data_dir_ + "/stats"; }

Time StatsCollector::now() const { return clock_->Now().Local(); }

void StatsCollector::SetSkillSnapshot(std::vector<SkillSnapshot> skills) {
  top_skills_ = std::move(skills);
  // Kept apart from the list itself, so that a snapshot set to an empty list differs from one that
  // was never set.
  has_skills_ = true;
}

// ---- queries ------------------------------------------------------------------

Result<int64_t> StatsCollector::countMessagesSince(std::string_view role, const Time& since) {
  // Without a database the count is 0 and no error.
  if (!db_) return 0;
  std::string sql = "SELECT COUNT(*) FROM chat.messages";
  storage::Args args;
  std::vector<std::string> where;
  // An empty role counts messages of all roles, and a zero time removes the lower bound. With
  // "user" and a time the query ends in "WHERE role = ? AND created_at >= ?". Arguments are added
  // in the same order as their conditions, which the placeholders rely on.
  if (!role.empty()) {
    where.emplace_back("role = ?");
    args.emplace_back(std::string(role));
  }
  if (!since.IsZero()) {
    where.emplace_back("created_at >= ?");
    args.emplace_back(since);
  }
  if (!where.empty()) sql += " WHERE " + Join(where, " AND ");
  return db_->QueryInt(queryCtx(), sql, args);
}

Result<int64_t> StatsCollector::sumTokensSince(const Time& since) {
  if (!db_) return 0;
  // SUM over no rows is NULL in SQL; COALESCE makes it 0.
  std::string sql = "SELECT COALESCE(SUM(total_tokens), 0) FROM chat.messages WHERE role = ?";
  storage::Args args{"assistant"};
  if (!since.IsZero()) {
    sql += " AND created_at >= ?";
    args.emplace_back(since);
  }
  auto n = db_->QueryInt(queryCtx(), sql, args);
  // The failure is logged here and still returned, so the caller chooses the fallback value.
  if (!n) {
    logger_.Warn("查询 token 用量失败", {logging::Err(n.error())});
    return n;
  }
  return n;
}

int StatsCollector::countActiveSkills() {
  if (!db_) return 0;
  auto n = db_->QueryInt(queryCtx(), "SELECT COUNT(*) FROM evolution.skills WHERE status = ?", {"active"});
  if (!n) {
    logger_.Warn("查询 evolution.skills 失败", {logging::Err(n.error())});
    return 0;
  }
  return static_cast<int>(*n);
}

std::optional<std::vector<ModelUsage>> StatsCollector::collectTopModels(const Time& since) {
  if (!db_) return std::nullopt;
  // NULLIF turns an empty model into NULL and COALESCE then names it "unknown", so empty and NULL
  // models form one group. GROUP BY 1 means that computed column. The five models with the most
  // calls are kept, whatever their token sums.
  auto rows = db_->Query(queryCtx(),
                         "SELECT COALESCE(NULLIF(model, ''), 'unknown') as model, COUNT(*) as calls, "
                         "COALESCE(SUM(total_tokens), 0) as tokens FROM chat.messages "
                         "WHERE role = ? AND created_at >= ? GROUP BY 1 ORDER BY calls DESC LIMIT 5",
                         {"assistant", since});
  if (!rows) {
    logger_.Warn("查询模型分布失败", {logging::Err(rows.error())});
    return std::nullopt;
  }
  std::vector<ModelUsage> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back({r.Text("model"), r.Int("tokens"), r.Int("calls")});
  return out;
}

std::pair<int64_t, std::optional<std::map<std::string, int64_t>>> StatsCollector::collectKnowledgeStats() {
  if (!db_) return {0, std::nullopt};
  // A failed count leaves the distribution absent, while a successful one gives an empty map.
  auto n = db_->QueryInt(queryCtx(), "SELECT COUNT(*) FROM knowledge_documents");
  if (!n) {
    logger_.Warn("查询 knowledge_documents 失败", {logging::Err(n.error())});
    return {0, std::nullopt};
  }
  // The type distribution is never filled.
  return {*n, std::map<std::string, int64_t>{}};
}

// The three queries are independent: one that fails is logged and leaves its own figure at 0, and
// the others still run.
StatsCollector::ScheduleStats StatsCollector::collectScheduleStats() {
  ScheduleStats out;
  if (!db_) return out;
  const Time now_t = now();
  // Schedules are counted through their executions, so one that has never run is not in the total.
  if (auto n = db_->QueryInt(queryCtx(), "SELECT COUNT(DISTINCT schedule_id) FROM scheduler_executions"); n) {
    out.total = *n;
  } else {
    logger_.Warn("查询 scheduler_executions 总数失败", {logging::Err(n.error())});
  }
  if (auto n = db_->QueryInt(queryCtx(), "SELECT COUNT(*) FROM scheduler_executions WHERE created_at >= ?",
                             {now_t.Add(-std::chrono::hours(6))});
      n) {
    out.recent_exec = *n;
  } else {
    logger_.Warn("查询 scheduler_executions 近6h 失败", {logging::Err(n.error())});
  }
  // CASE without ELSE gives NULL for other statuses, and COUNT skips NULL. Three successes in four
  // runs of the last 168 hours, seven days, give a rate of 0.75.
  auto row = db_->QueryRow(queryCtx(),
                           "SELECT COUNT(*) as total, COUNT(CASE WHEN status = 'success' THEN 1 END) as success "
                           "FROM scheduler_executions WHERE created_at >= ?",
                           {now_t.Add(-std::chrono::hours(168))});
  if (!row) {
    logger_.Warn("查询 scheduler_executions 成功率失败", {logging::Err(row.error())});
  } else if (*row && (*row)->Int("total") > 0) {
    // The total is above zero here, so the division is defined; with no runs the rate stays 0.
    out.success_rate = static_cast<double>((*row)->Int("success")) / static_cast<double>((*row)->Int("total"));
  }
  return out;
}

// ---- day files ----------------------------------------------------------------

Status StatsCollector::SaveDayFile(const std::string& date, DayStats day) {
  // The record's own date is overwritten, so it cannot disagree with the file name.
  day.date = date;
  return writeStatsFile(statsDir(), date + std::string(kDayFileSuffix), encodeStatsJson(ToJson(day)));
}

Result<DayStats> StatsCollector::LoadDayFile(const std::string& date) {
  TOVARIN_ASSIGN_OR_RETURN(auto text, readStatsFile(statsDir() + "/" + date + std::string(kDayFileSuffix)));
  // The zero record has an empty date as well; callers go by the date they asked for.
  if (!text) return DayStats{};
  TOVARIN_ASSIGN_OR_RETURN(const Json j, ParseJson(*text));
  DayStats day;
  TOVARIN_TRY(FromJson(j, day));
  return day;
}

Status StatsCollector::SaveLifetime(const LifetimeStats& lifetime) {
  return writeStatsFile(statsDir(), std::string(kLifetimeFile), encodeStatsJson(ToJson(lifetime)));
}

Result<std::vector<std::string>> StatsCollector::listDayFiles() {
  const std::string dir = statsDir();
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>();
  TOVARIN_ASSIGN_OR_RETURN(auto names, platform::FolderNames(dir));
  std::vector<std::string> dates;
  for (const auto& name : names) {
    if (!name.ends_with(kDayFileSuffix)) continue;
    const std::string date = name.substr(0, name.size() - kDayFileSuffix.size());
    // lifetime.json lies in the same folder and passes the suffix test; "lifetime" is no date, so
    // it drops out here.
    if (!isValidDateString(date)) continue;
    struct stat entry{};
    // Folders with a date for a name are skipped, and so is an entry that has vanished since the
    // listing.
    if (::lstat((dir + "/" + name).c_str(), &entry) != 0 || S_ISDIR(entry.st_mode)) continue;
    dates.push_back(date);
  }
  // Dates in this form sort as text in calendar order, so the first element is the earliest day.
  std::sort(dates.begin(), dates.end());
  return dates;
}

Status StatsCollector::FlushDaily() {
  const Time now_t = now();
  const std::string today = localDate(now_t);
  const auto snap = stats_->Snapshot();
  int64_t conversations = snap.total_conversations;
  int64_t llm_calls = snap.total_llm_calls;
  // The message counts replace the in-process totals only when their query succeeds; otherwise the
  // totals from the snapshot remain.
  if (db_) {
    const Time since = now_t.Add(-std::chrono::hours(24));
    if (auto n = countMessagesSince("user", since)) conversations = *n;
    if (auto n = countMessagesSince("assistant", since)) llm_calls = *n;
  }
  // The model latency is preferred; the request latency stands in while no model latency has been
  // measured.
  const double latency = snap.avg_llm_latency_ms != 0 ? snap.avg_llm_latency_ms : snap.avg_req_latency_ms;
  return SaveDayFile(today, DayStats{.date = today,
                                     .conversations = conversations,
                                     .tool_calls = snap.total_tool_calls,
                                     .llm_calls = llm_calls,
                                     .errors = snap.total_errors,
                                     .avg_latency_ms = latency});
}

// ---- windows ------------------------------------------------------------------

void StatsCollector::applyLiveValues(DayStats& day, const metrics::RuntimeSnapshot& snap, const Time& now_t) {
  // Changes only the loaded copy, not the file. Conversations, tool calls and errors take the live
  // totals; model calls and latency are filled only where the file has 0. A stored day of 12
  // conversations, 5 tool calls, 9 model calls and latency 0, with live values of 3, 2 and 4, no
  // model latency and a request latency of 80, becomes 3, 2, 9 and 80.
  day.conversations = snap.total_conversations;
  if (day.conversations == 0 && db_) {
    if (auto n = countMessagesSince("user", now_t.Add(-std::chrono::hours(24)))) day.conversations = *n;
  }
  day.tool_calls = snap.total_tool_calls;
  if (day.llm_calls == 0) day.llm_calls = snap.total_llm_calls;
  day.errors = snap.total_errors;
  if (day.avg_latency_ms == 0) day.avg_latency_ms = snap.avg_llm_latency_ms;
  if (day.avg_latency_ms == 0) day.avg_latency_ms = snap.avg_req_latency_ms;
}

void StatsCollector::WindowSum::Add(const DayStats& d) {
  w.conversations += d.conversations;
  w.tool_calls += d.tool_calls;
  w.llm_calls += d.llm_calls;
  w.errors += d.errors;
  // A day without a latency must not pull the mean down: days of 100, 0 and 300 give 400 / 2 =
  // 200. Each day weighs the same, however many calls it had.
  if (d.avg_latency_ms > 0) {
    latency_sum += d.avg_latency_ms;
    latency_days++;
  }
}

BriefingWindow StatsCollector::WindowSum::Done() const {
  BriefingWindow out = w;
  // With no measured day the mean is 0, which also avoids a division by zero.
  out.avg_latency_ms = latency_days > 0 ? latency_sum / latency_days : 0;
  return out;
}

void StatsCollector::addDay(WindowSum& sum, const std::string& date, const metrics::RuntimeSnapshot& snap,
                            const Time& now_t) {
  auto day = LoadDayFile(date);
  if (!day) {
    logger_.Warn("读取 day 文件失败", {F("date", date), logging::Err(day.error())});
    return;
  }
  // This also works when today's file does not exist yet, because the load then gives a zero
  // record to fill.
  if (date == localDate(now_t)) applyLiveValues(*day, snap, now_t);
  sum.Add(*day);
}

BriefingWindow StatsCollector::aggregateDayFiles(int days, const Time& now_t) {
  if (days <= 0) return {};
  const auto snap = stats_->Snapshot();
  WindowSum sum;
  // i = 0 is today, so 7 days reach from today back to six days ago.
  for (int i = 0; i < days; ++i) addDay(sum, localDate(now_t.AddDate(0, 0, -i)), snap, now_t);
  return sum.Done();
}

lifetimeAggregated StatsCollector::aggregateLifetime(const Time& now_t) {
  auto dates = listDayFiles();
  // Without a listing the result is all zeros and lifetime.json is left as it was.
  if (!dates) {
    logger_.Warn("列出 day 文件失败", {logging::Err(dates.error())});
    return {};
  }
  const auto snap = stats_->Snapshot();
  WindowSum sum;
  for (const auto& date : *dates) addDay(sum, date, snap, now_t);
  // The list is sorted, so its front is the first day recorded. total_days counts the listed
  // files, not the calendar days between them.
  lifetimeAggregated out{sum.Done(), static_cast<int>(dates->size()), dates->empty() ? "" : dates->front()};
  // The summary is rebuilt from the day files on each call, so a failed write is only logged and
  // the figures are still returned.
  if (auto st = SaveLifetime({.first_run_at = out.first_run_at,
                              .total_days = out.total_days,
                              .total_conversations = out.lifetime.conversations,
                              .total_tool_calls = out.lifetime.tool_calls,
                              .total_llm_calls = out.lifetime.llm_calls});
      !st) {
    logger_.Warn("写 lifetime.json 失败", {logging::Err(st.error())});
  }
  return out;
}

// ---- charts -------------------------------------------------------------------

std::pair<std::vector<std::string>, std::vector<int64_t>> StatsCollector::collectDailyTrend(int days) {
  std::pair<std::vector<std::string>, std::vector<int64_t>> out;
  if (days < 1) return out;
  const Time now_t = now();
  // Counts down so that the oldest day comes first: for 3 days i runs 2, 1, 0.
  for (int i = days - 1; i >= 0; --i) {
    const std::string date = localDate(now_t.AddDate(0, 0, -i));
    int64_t value = 0;
    // Today's point is also read from its file, without the live values, so it shows the last
    // flush.
    if (auto day = LoadDayFile(date)) {
      value = day->conversations;
    } else {
      logger_.Warn("读取 day 文件失败", {F("date", date), logging::Err(day.error())});
    }
    // Both lists grow together, even after a failed load, so a date and its value share an index.
    out.first.push_back(date);
    out.second.push_back(value);
  }
  return out;
}

std::optional<std::pair<std::vector<std::string>, std::vector<int64_t>>> StatsCollector::collectDailyTokenTrend(
    int days) {
  if (!db_ || days <= 0) return std::nullopt;
  const Time now_t = now();
  // The stored time text begins with its own local date; SQLite's date()
  // would move it to UTC and split a local day in two.
  auto rows = db_->Query(queryCtx(),
                         "SELECT substr(created_at, 1, 10) as date, COALESCE(SUM(total_tokens), 0) as tokens "
                         "FROM chat.messages WHERE role = ? AND created_at >= ? GROUP BY date ORDER BY date ASC",
                         {"assistant", now_t.AddDate(0, 0, -(days - 1))});
  if (!rows) {
    logger_.Warn("查询每日 token 趋势失败", {logging::Err(rows.error())});
    return std::nullopt;
  }
  std::map<std::string, int64_t> by_date;
  // Days without answers have no row; the loop below gives them 0. For three days with rows of 40
  // on the first and 25 on the last, the points are 40, 0, 25.
  for (const auto& r : *rows) by_date[r.Text("date")] = r.Int("tokens");
  std::pair<std::vector<std::string>, std::vector<int64_t>> out;
  for (int i = days - 1; i >= 0; --i) {
    const std::string date = localDate(now_t.AddDate(0, 0, -i));
    const auto it = by_date.find(date);
    out.first.push_back(date);
    out.second.push_back(it == by_date.end() ? 0 : it->second);
  }
  return out;
}

// ---- the whole --------------------------------------------------------------

BriefingData StatsCollector::CollectBriefingData() {
  BriefingData d;
  // Taken once, so the windows computed from it here end at the same moment.
  const Time now_t = now();
  const auto snap = stats_->Snapshot();
  const double live_latency = snap.avg_llm_latency_ms != 0 ? snap.avg_llm_latency_ms : snap.avg_req_latency_ms;

  const Time since_6h = now_t.Add(-std::chrono::hours(6));
  // Only the two message counts are limited to six hours. Tool calls, errors and latency come from
  // the in-process statistics. A failed count becomes 0.
  d.recent_6h = {.conversations = countMessagesSince("user", since_6h).value_or(0),
                 .tool_calls = snap.total_tool_calls,
                 .llm_calls = countMessagesSince("assistant", since_6h).value_or(0),
                 .errors = snap.total_errors,
                 .avg_latency_ms = live_latency};
  d.last_7d = aggregateDayFiles(7, now_t);
  // Besides summing, this step writes lifetime.json, so collecting a briefing also touches the
  // disk.
  const auto lifetime = aggregateLifetime(now_t);
  d.lifetime = lifetime.lifetime;
  d.lifetime_days = lifetime.total_days;

  d.recent_6h_tokens = sumTokensSince(since_6h).value_or(0);
  d.last_7d_tokens = sumTokensSince(now_t.Add(-std::chrono::hours(168))).value_or(0);
  // The zero time drops the lower bound, so all stored answers are summed.
  d.lifetime_tokens = sumTokensSince(Time::Zero()).value_or(0);
  d.top_models = collectTopModels(now_t.Add(-std::chrono::hours(168)));
  std::tie(d.knowledge_doc_count, d.knowledge_type_dist) = collectKnowledgeStats();
  const auto sched = collectScheduleStats();
  d.schedule_total = sched.total;
  d.schedule_recent_exec = sched.recent_exec;
  d.schedule_success_rate = sched.success_rate;
  d.evolution_skills = countActiveSkills();
  // Without a snapshot the list stays absent instead of empty.
  if (has_skills_) d.top_skills = top_skills_;
  return d;
}

}  // namespace tovarin::app
