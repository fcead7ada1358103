/*
 * Stores cloud billing transactions in a table and folds usage rows into grouped ones for display.
 * Migrate has to complete the table first, because inserts and List name all sixteen columns. Both
 * upserts share one insert text and differ in what happens when the id exists, while List, Summary
 * and the latest-time lookups read one account's rows. AggregateBySource needs no database: it
 * finds each usage row's model and points, derives a group key from the model's category and the
 * bill source, and sums per group and model.
 */
#include "cloud/billing/billing.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "llm/billingcategory/billingcategory.hpp"
#include "storage/migrate.hpp"
#include "storage/query.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::cloud::billing {

namespace bc = llm::billingcategory;

const storage::TableDef& BillingTransactionsTable() { return storage::tables::BillingTransactions(); }

namespace {

// Columns added after the table's first version, in the order they came.
struct LateColumn {
  std::string_view name;
  std::string_view declaration;
};
// The NOT NULL columns carry a default because a table that already has rows cannot take such a
// column without one.
constexpr LateColumn kLateColumns[] = {
    {"model_name", "TEXT"},
    {"quota", "INTEGER NOT NULL DEFAULT 0"},
    {"prompt_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"completion_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"cache_tokens", "INTEGER NOT NULL DEFAULT 0"},
    {"source", "TEXT"},
    {"quota_total", "INTEGER NOT NULL DEFAULT 0"},
};

// The order is a contract with FromRow, which reads by position: id is 0 and quota_total is 15. A
// new column has to be added here, in FromRow, in kInsert with its placeholder, and in RowArgs.
constexpr std::string_view kColumns =
    "id, fingerprint, type, amount_yuan, balance_after, detail, reference, created_at, synced_at, model_name, "
    "quota, prompt_tokens, completion_tokens, cache_tokens, source, quota_total";

constexpr std::string_view kInsert =
    "INSERT INTO billing_transactions (id, fingerprint, type, amount_yuan, balance_after, detail, reference, "
    "created_at, synced_at, model_name, quota, prompt_tokens, completion_tokens, cache_tokens, source, quota_total) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Values in the order of kInsert's column list; the placeholders are positional, so a swap would
// store a value in the wrong column. The aggregate-only fields are left out.
storage::Args RowArgs(const BillingTransaction& r) {
  return {r.id,         r.fingerprint, r.type,          r.amount_yuan,       r.balance_after, r.detail,
          r.reference,  r.created_at,  r.synced_at,     r.model_name,        r.quota,         r.prompt_tokens,
          r.completion_tokens, r.cache_tokens, r.source, r.quota_total};
}

BillingTransaction FromRow(const storage::Row& row) {
  BillingTransaction r;
  r.id = row.Text(size_t{0});
  r.fingerprint = row.Text(size_t{1});
  r.type = row.Text(size_t{2});
  r.amount_yuan = row.Int(size_t{3});
  r.balance_after = row.Int(size_t{4});
  r.detail = row.Text(size_t{5});
  r.reference = row.Text(size_t{6});
  r.created_at = row.Text(size_t{7});
  r.synced_at = row.Text(size_t{8});
  r.model_name = row.Text(size_t{9});
  r.quota = row.Int(size_t{10});
  r.prompt_tokens = row.Int(size_t{11});
  r.completion_tokens = row.Int(size_t{12});
  r.cache_tokens = row.Int(size_t{13});
  r.source = row.Text(size_t{14});
  r.quota_total = row.Int(size_t{15});
  return r;
}

// The account and date conditions shared by List and Summary. The end date
// covers its whole day as text ("…T23:59:59").
storage::Where DateScope(const std::string& fp, const std::string& start, const std::string& end) {
  storage::Where w;
  w.And("fingerprint = ?", {fp});
  if (!start.empty()) w.And("created_at >= ?", {start});
  if (!end.empty()) w.And("created_at <= ?", {end + "T23:59:59"});
  return w;
}

// The upserts rely on id being unique (ON CONFLICT(id) needs that), so the count is 0 or 1.
Result<int64_t> CountID(const Context& ctx, storage::DB& db, const std::string& id) {
  return db.QueryInt(ctx, "SELECT COUNT(*) FROM billing_transactions WHERE id = ?", {id});
}

// The column name goes into the SQL text because a name cannot be a bound parameter. The callers
// in this file pass fixed names.
Result<std::string> MaxText(const Context& ctx, storage::DB& db, std::string_view column, const std::string& fp) {
  TOVARIN_ASSIGN_OR_RETURN(auto row,
                           db.QueryRow(ctx,
                                       fmt::format("SELECT MAX({}) FROM billing_transactions WHERE fingerprint = ?",
                                                   column),
                                       {fp}));
  // MAX over no rows still returns one row, holding NULL, so the null check is what turns an
  // account without transactions into "".
  if (!row || row->IsNull(size_t{0})) return std::string();
  return row->Text(size_t{0});
}

}  // namespace

Status Migrate(const Context& ctx, storage::DB& db) {
  const auto& def = BillingTransactionsTable();
  if (auto st = storage::AutoMigrateTable(ctx, db, def, true); !st) {
    return Fail(Wrap(st.error(), "billing_transactions AutoMigrate"));
  }
  (void)db.Exec(ctx,
                "CREATE INDEX IF NOT EXISTS idx_bt_fp_ref ON billing_transactions(fingerprint, reference)");
  for (const auto& col : kLateColumns) {
    // The columns are read afresh for each entry and existing ones skipped, so Migrate can run
    // again, also after stopping halfway through the list.
    auto cols = storage::TableColumns(ctx, db, std::string(kTableName));
    if (!cols) return Fail(Wrap(cols.error(), "billing_transactions 列检查失败 ({})", col.name));
    if (std::find(cols->begin(), cols->end(), col.name) != cols->end()) continue;
    auto st = db.Exec(ctx, fmt::format("ALTER TABLE billing_transactions ADD COLUMN {} {}", col.name, col.declaration));
    if (!st) return Fail(Wrap(st.error(), "billing_transactions 补列 {} 失败", col.name));
  }
  return Ok();
}

Result<bool> UpsertByID(const Context& ctx, storage::DB& db, const BillingTransaction& row) {
  // Counted before the write, as afterwards the row exists in both cases. The answer true
  // therefore means that no row had this id at that moment.
  TOVARIN_ASSIGN_OR_RETURN(int64_t n, CountID(ctx, db, row.id));
  // In SQL, excluded names the row offered for insertion, so each column but id takes the new
  // value, empty strings and zeros included.
  const std::string sql = std::string(kInsert) +
                          " ON CONFLICT(id) DO UPDATE SET fingerprint = excluded.fingerprint, type = excluded.type, "
                          "amount_yuan = excluded.amount_yuan, balance_after = excluded.balance_after, "
                          "detail = excluded.detail, reference = excluded.reference, created_at = excluded.created_at, "
                          "synced_at = excluded.synced_at, model_name = excluded.model_name, quota = excluded.quota, "
                          "prompt_tokens = excluded.prompt_tokens, completion_tokens = excluded.completion_tokens, "
                          "cache_tokens = excluded.cache_tokens, source = excluded.source, "
                          "quota_total = excluded.quota_total";
  TOVARIN_TRY(db.Exec(ctx, sql, RowArgs(row)));
  return n == 0;
}

Result<bool> UpsertLocal(const Context& ctx, storage::DB& db, const BillingTransaction& row) {
  TOVARIN_ASSIGN_OR_RETURN(int64_t n, CountID(ctx, db, row.id));
  if (n > 0) return false;
  TOVARIN_ASSIGN_OR_RETURN(auto res, db.Exec(ctx, std::string(kInsert) + " ON CONFLICT(id) DO NOTHING", RowArgs(row)));
  // If the id appeared between the count and the insert, DO NOTHING affects no row and the answer
  // is still false.
  return res.rows_affected > 0;
}

Result<ListResult> List(const Context& ctx, storage::DB& db, const std::string& fp, int64_t page, int64_t page_size,
                        const std::string& tx_type, const std::string& start, const std::string& end) {
  // The same conditions as DateScope with an optional type between them; a change to the date
  // rules has to be made in both places.
  storage::Where w;
  w.And("fingerprint = ?", {fp});
  if (!tx_type.empty()) w.And("type = ?", {tx_type});
  if (!start.empty()) w.And("created_at >= ?", {start});
  if (!end.empty()) w.And("created_at <= ?", {end + "T23:59:59"});
  ListResult out;
  // The total uses the same filter without the page limits, so it counts all matching rows and not
  // those of this page.
  TOVARIN_ASSIGN_OR_RETURN(out.total, db.QueryInt(ctx, "SELECT COUNT(*) FROM billing_transactions" + w.SQL(), w.args()));
  // Pages count from 1: page 3 of 20 rows skips 40. Page 0 would give -20 and is raised to 0, the
  // first page.
  const int64_t offset = std::max<int64_t>(0, (page - 1) * page_size);
  TOVARIN_TRY(db.QueryEach(ctx,
                           fmt::format("SELECT {} FROM billing_transactions{} ORDER BY created_at DESC LIMIT ? OFFSET ?",
                                       kColumns, w.SQL()),
                           w.ArgsWith({page_size, offset}), [&](const storage::Row& row) {
                             out.rows.push_back(FromRow(row));
                             return true;
                           }));
  return out;
}

Result<SummaryResult> Summary(const Context& ctx, storage::DB& db, const std::string& fp, const std::string& start,
                              const std::string& end) {
  const storage::Where w = DateScope(fp, start, end);
  SummaryResult out;
  TOVARIN_TRY(db.QueryEachView(
      ctx,
      "SELECT model_name, quota, prompt_tokens, completion_tokens, cache_tokens FROM billing_transactions" + w.SQL(),
      w.args(), [&](const storage::RowView& row) {
        // A NULL model is read as an empty name, which then goes through the same built-in test as
        // other names.
        const std::string_view model = row.IsNull(0) ? std::string_view() : row.Text(0);
        if (!bc::IsBuiltInModel(model)) return true;
        const int64_t quota = row.Int(1);
        // Chat points are part of the total, not beside it: a chat row of 100 and another built-in
        // model's row of 20 give 120 in total and 100 for chat. The tokens of that second row are
        // not counted.
        out.total_quota += quota;
        if (bc::IsChatModel(model)) {
          out.chat_quota += quota;
          out.prompt_tokens += row.Int(2);
          out.completion_tokens += row.Int(3);
          out.cache_tokens += row.Int(4);
        }
        return true;
      }));
  return out;
}

Result<std::string> LatestCreatedAt(const Context& ctx, storage::DB& db, const std::string& fp) {
  return MaxText(ctx, db, "created_at", fp);
}

Result<std::string> LatestSyncedAt(const Context& ctx, storage::DB& db, const std::string& fp) {
  return MaxText(ctx, db, "synced_at", fp);
}

// The pattern may match anywhere in the text: "usage: m1 (120 quota)" gives m1 and 120. The
// expression is static, so it is compiled once.
std::optional<UsageDetail> parseUsageDetail(std::string_view detail) {
  static const RE2 kPattern(R"(usage:\s*(\S+)\s*\((\d+)\s*quota\))");
  std::string model;
  std::string digits;
  if (!RE2::PartialMatch(detail, kPattern, &model, &digits)) return std::nullopt;
  int64_t quota = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), quota);
  // The pattern admits digits of any length, and from_chars reports a number beyond int64_t as an
  // error. Such a text counts as not parsed.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return UsageDetail{std::move(model), quota};
}

namespace {

struct modelAgg {
  int64_t calls = 0, prompt = 0, completion = 0, cache = 0, quota = 0;
};

// One output row in the making. source and category come from the first row that opens the group,
// while latestAt and latestID follow the greatest created_at.
struct aggGroup {
  std::string source;
  std::string category;
  int64_t quotaSum = 0;
  std::map<std::string, modelAgg> models;  // sorted by name, as the detail lists them
  std::string latestAt;
  std::string latestID;
};

// A text shorter than the prefix gives false, since substr stops at its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The 10-minute UTC window holding the time, written in the text's own offset.
std::optional<std::string> WindowOf(const std::string& created_at) {
  auto t = ParseRFC3339(created_at);
  if (!t) return std::nullopt;
  const int64_t sec = t->Unix();
  int64_t start = sec - (sec % systemAggWindowSeconds);
  // The remainder of a negative number is negative in C++, which would round up towards zero. For
  // -1 the first step gives 0 and this one -600, the window that really holds it; 1234 gives 1200
  // without it.
  if (sec % systemAggWindowSeconds < 0) start -= systemAggWindowSeconds;
  return FormatRFC3339(Time::FromUnix(start, 0, t->Offset()));
}

// Turns a group into a display row. Two models give a detail of two parts joined by " + ", in name
// order. Points go to quota_total while quota stays 0, and the fingerprint, the amounts and
// synced_at keep their defaults.
BillingTransaction Aggregated(const aggGroup& g) {
  BillingTransaction r;
  const std::string_view label = g.category == "session" ? "会话模型" : "系统模型";
  std::string detail;
  for (const auto& [model, m] : g.models) {
    if (!detail.empty()) detail += " + ";
    detail += fmt::format("{} {} {} 算力点", label, model, m.quota);
    r.models.push_back(ModelUsage{model, m.calls, m.prompt, m.completion, m.cache, m.quota});
    r.prompt_tokens += m.prompt;
    r.completion_tokens += m.completion;
    r.cache_tokens += m.cache;
  }
  // Built from the newest row's id and the source, for example "t9-agg-session:5", so the id
  // changes once a newer row joins the group.
  r.id = g.latestID + "-agg-" + g.source;
  r.type = g.category;
  r.detail = std::move(detail);
  r.reference = g.source;
  r.source = g.source;
  r.created_at = g.latestAt;
  r.quota_total = g.quotaSum;
  r.prompt_tokens_total = r.prompt_tokens;
  r.completion_tokens_total = r.completion_tokens;
  r.cache_tokens_total = r.cache_tokens;
  return r;
}

}  // namespace

// Takes rows in any order. Rows that are not usage, have no source or name no model are copied
// unchanged; the others end up in a group. The result mixes both kinds.
std::vector<BillingTransaction> AggregateBySource(const std::vector<BillingTransaction>& rows) {
  std::vector<BillingTransaction> out;
  std::map<std::string, aggGroup> groups;
  for (const auto& row : rows) {
    std::optional<UsageDetail> usage;
    if (row.type == "usage" && !row.source.empty()) {
      // The model_name column is preferred together with the quota column; the detail text
      // supplies both for rows without a model name.
      usage = row.model_name.empty() ? parseUsageDetail(row.detail) : UsageDetail{row.model_name, row.quota};
    }
    if (!usage) {
      out.push_back(row);
      continue;
    }
    const std::string category = bc::ModelBillingCategory(usage->model);
    std::string key;
    std::string group_category;
    if (category == "system") {
      group_category = "system";
      if (auto window = WindowOf(row.created_at)) {
        // The 7 is the length of "system:". A source "system:title" at 10:07 UTC joins the title
        // job's window starting at 10:00; a source without that prefix joins the job "auto" of its
        // window.
        const std::string job = StartsWith(row.source, "system:") ? row.source.substr(7) : "auto";
        key = "system:" + job + "|" + *window;
      } else {
        // A time that cannot be parsed has no window, so such rows are grouped by source alone.
        key = row.source;
      }
    } else if (category == "session") {
      group_category = "session";
      // Sessions have no time window: one session's rows form one group however far apart they
      // are. Sources without the prefix share "session:auto".
      key = StartsWith(row.source, "session:") ? row.source : "session:auto";
    } else {
      // For any other category the source decides. The keys have the same form as above, so such a
      // model joins the group of its session, or of its job and window, instead of opening a
      // second one.
      key = row.source;
      if (StartsWith(row.source, "system:")) {
        if (auto window = WindowOf(row.created_at)) key += "|" + *window;
      }
      group_category = StartsWith(row.source, "session:")  ? "session"
                       : StartsWith(row.source, "system:") ? "system"
                                                           : "usage";
    }
    // try_emplace leaves an existing group untouched, and fresh tells whether this row opened it.
    // Later rows under the same key do not change its source: if "web" opens "session:auto", "app"
    // is summed under "web".
    auto [it, fresh] = groups.try_emplace(key);
    aggGroup& g = it->second;
    if (fresh) {
      g.source = row.source;
      g.category = group_category;
    }
    modelAgg& m = g.models[usage->model];
    m.calls++;
    m.prompt += row.prompt_tokens;
    m.completion += row.completion_tokens;
    m.cache += row.cache_tokens;
    m.quota += usage->quota;
    g.quotaSum += usage->quota;
    // The strict comparison keeps the first of several rows with the same time, so the id then
    // depends on input order.
    if (row.created_at > g.latestAt) {
      g.latestAt = row.created_at;
      g.latestID = row.id;
    }
  }
  out.reserve(out.size() + groups.size());
  // The map yields groups in key order. The stable sort keeps that order between equal times, with
  // copied rows ahead of groups because they were added first.
  for (const auto& [key, g] : groups) out.push_back(Aggregated(g));
  std::stable_sort(out.begin(), out.end(),
                   [](const BillingTransaction& a, const BillingTransaction& b) { return a.created_at > b.created_at; });
  return out;
}

}  // namespace tovarin::cloud::billing
