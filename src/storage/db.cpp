#include "storage/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/env.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "foundation/config/config.hpp"
#include "foundation/logging/logging.hpp"
#include "storage/instance_lock.hpp"
#include "storage/like_hits.hpp"

namespace tovarin::storage {

// ---- errors -----------------------------------------------------------------

const Error& ErrRecordNotFound() {
  static const Error e = Error::Sentinel("record not found");
  return e;
}
const Error& ErrUniqueViolation() {
  static const Error e = Error::Sentinel("UNIQUE constraint failed");
  return e;
}
const Error& ErrDBClosed() {
  static const Error e = Error::Sentinel("sql: database is closed");
  return e;
}
const Error& ErrDBNotInitialized() {
  static const Error e = Error::Sentinel("db not initialized");
  return e;
}
bool IsRecordNotFound(const Error& err) { return IsError(err, ErrRecordNotFound()); }
bool IsUniqueViolation(const Error& err) { return IsError(err, ErrUniqueViolation()); }

// ---- values -------------------------------------------------------------------

namespace {
// Stored times compare as text, so they and every bound must be written in
// one zone: the machine's, whatever zone the caller's value carries. The
// zero time stays as it is, so that it reads back as the zero time.
std::string StoredTimeText(const Time& t) { return FormatDBTime(t.IsZero() ? t : t.Local()); }
}  // namespace

Arg::Arg(const Time& t) : zero_(t.IsZero()) { v_ = StoredTimeText(t); }
Arg::Arg(const std::optional<Time>& t) {
  if (t) {
    v_ = StoredTimeText(*t);
    zero_ = false;
  }
}

int Row::Index(std::string_view column) const {
  if (!names_) return -1;
  for (size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == column) return static_cast<int>(i);
  }
  return -1;
}

const Row::Value* Row::Find(std::string_view column) const {
  int i = Index(column);
  return i < 0 ? nullptr : &values_[static_cast<size_t>(i)];
}

namespace {

std::string ValueText(const Row::Value* v) {
  if (!v) return {};
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(v)) return FormatFloatF(*d);
  if (auto* b = std::get_if<Blob>(v)) return b->bytes;
  return {};
}

int64_t ValueInt(const Row::Value* v) {
  if (!v) return 0;
  if (auto* i = std::get_if<int64_t>(v)) return *i;
  if (auto* d = std::get_if<double>(v)) {
    if (!(*d >= -9.2e18 && *d <= 9.2e18)) return 0;
    return static_cast<int64_t>(*d);
  }
  if (auto* s = std::get_if<std::string>(v)) {
    auto r = ParseInt(TrimSpace(*s));
    return r ? *r : 0;
  }
  return 0;
}

double ValueReal(const Row::Value* v) {
  if (!v) return 0;
  if (auto* d = std::get_if<double>(v)) return *d;
  if (auto* i = std::get_if<int64_t>(v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(v)) {
    auto r = ParseFloat(TrimSpace(*s));
    return r ? *r : 0;
  }
  return 0;
}

bool ValueBool(const Row::Value* v) {
  if (!v) return false;
  if (auto* s = std::get_if<std::string>(v)) {
    auto r = ParseBool(TrimSpace(*s));
    if (r) return *r;
  }
  return ValueInt(v) != 0 || ValueReal(v) != 0;
}

std::optional<Time> ValueTime(const Row::Value* v) {
  if (!v || std::holds_alternative<std::monostate>(*v)) return std::nullopt;
  if (auto* s = std::get_if<std::string>(v)) {
    if (s->empty()) return std::nullopt;
    auto t = ParseDBTime(*s);
    if (t) return *t;
    return Time();
  }
  return Time();
}

bool ValueNull(const Row::Value* v) { return !v || std::holds_alternative<std::monostate>(*v); }

}  // namespace

bool Row::IsNull(std::string_view c) const { return ValueNull(Find(c)); }
std::string Row::Text(std::string_view c) const { return ValueText(Find(c)); }
int64_t Row::Int(std::string_view c) const { return ValueInt(Find(c)); }
double Row::Real(std::string_view c) const { return ValueReal(Find(c)); }
bool Row::Bool(std::string_view c) const { return ValueBool(Find(c)); }
Time Row::TimeOf(std::string_view c) const { return ValueTime(Find(c)).value_or(Time()); }
std::optional<Time> Row::OptTime(std::string_view c) const { return ValueTime(Find(c)); }
std::string Row::BlobOf(std::string_view c) const { return ValueText(Find(c)); }

size_t RowView::size() const { return static_cast<size_t>(sqlite3_data_count(stmt_)); }
bool RowView::IsNull(size_t i) const {
  return i >= size() || sqlite3_column_type(stmt_, static_cast<int>(i)) == SQLITE_NULL;
}
int64_t RowView::Int(size_t i) const {
  return i < size() ? static_cast<int64_t>(sqlite3_column_int64(stmt_, static_cast<int>(i))) : 0;
}
double RowView::Real(size_t i) const { return i < size() ? sqlite3_column_double(stmt_, static_cast<int>(i)) : 0; }
std::string_view RowView::Text(size_t i) const {
  if (i >= size()) return {};
  const int c = static_cast<int>(i);
  // The pointer first, then the size: reading the size first could be
  // invalidated by the conversion that producing the pointer makes.
  const void* p = sqlite3_column_type(stmt_, c) == SQLITE_BLOB
                      ? sqlite3_column_blob(stmt_, c)
                      : static_cast<const void*>(sqlite3_column_text(stmt_, c));
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, c)));
}

bool Row::IsNull(size_t i) const { return ValueNull(i < values_.size() ? &values_[i] : nullptr); }
std::string Row::Text(size_t i) const { return ValueText(i < values_.size() ? &values_[i] : nullptr); }
int64_t Row::Int(size_t i) const { return ValueInt(i < values_.size() ? &values_[i] : nullptr); }
double Row::Real(size_t i) const { return ValueReal(i < values_.size() ? &values_[i] : nullptr); }
bool Row::Bool(size_t i) const { return ValueBool(i < values_.size() ? &values_[i] : nullptr); }
Time Row::TimeOf(size_t i) const { return ValueTime(i < values_.size() ? &values_[i] : nullptr).value_or(Time()); }
std::optional<Time> Row::OptTime(size_t i) const { return ValueTime(i < values_.size() ? &values_[i] : nullptr); }

// ---- Querier conveniences ---------------------------------------------------------

Result<std::optional<Row>> Querier::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
  std::optional<Row> out;
  TOVARIN_TRY(QueryEach(ctx, sql, args, [&](const Row& r) {
    out = r;
    return false;
  }));
  return out;
}

Result<Row> Querier::First(const Context& ctx, std::string_view sql, const Args& args) {
  TOVARIN_ASSIGN_OR_RETURN(auto r, QueryRow(ctx, sql, args));
  if (!r) return Fail(ErrRecordNotFound());
  return std::move(*r);
}

Result<int64_t> Querier::QueryInt(const Context& ctx, std::string_view sql, const Args& args) {
  TOVARIN_ASSIGN_OR_RETURN(const auto r, QueryRow(ctx, sql, args));
  if (!r || r->size() == 0) return 0;
  return r->Int(size_t{0});
}

// ---- the connection ----------------------------------------------------------------

}  // namespace tovarin::storage

namespace tovarin::storage::detail {

struct Conn {
  sqlite3* db = nullptr;
  // Written under the connection lock, read by Closed() from any thread.
  std::atomic<bool> closed{false};

  // The connection lock: one statement or transaction at a time. Waiting for
  // it ends early when the waiter's context ends.
  std::mutex m;
  std::condition_variable cv;
  bool busy = false;
  std::thread::id owner;

  // The context of the statement running now; the progress handler stops the
  // statement when it ends. Only ever touched by the lock holder.
  const Context* current = nullptr;

  std::unordered_map<std::string, sqlite3_stmt*> cache;
  static constexpr size_t kCacheMax = 512;

  std::unique_ptr<InstanceLock> lock;

  // Watched tables (DB::TableVersion): a row change marks its table dirty,
  // and the release of the connection after the change is committed moves
  // the version on, so that a reader that sees the new version also sees
  // the committed rows.
  struct Watch {
    std::string schema;
    std::string table;
    bool dirty = false;  // under watch_m
    std::atomic<uint64_t> version{0};
  };
  std::mutex watch_m;
  std::vector<std::unique_ptr<Watch>> watches;
  std::atomic<bool> any_dirty{false};

  ~Conn() { CloseNow(); }

  static void OnUpdate(void* p, int, const char* schema, const char* table, sqlite3_int64) {
    auto* c = static_cast<Conn*>(p);
    std::lock_guard g(c->watch_m);
    for (auto& w : c->watches) {
      if (!w->dirty && w->table == table && w->schema == schema) {
        w->dirty = true;
        c->any_dirty = true;
      }
    }
  }

  // Called by the lock holder once its statement or transaction has ended.
  void PublishChanges() {
    if (!any_dirty.load(std::memory_order_relaxed) || !db || !sqlite3_get_autocommit(db)) return;
    std::lock_guard g(watch_m);
    for (auto& w : watches) {
      if (w->dirty) {
        w->dirty = false;
        w->version.fetch_add(1, std::memory_order_release);
      }
    }
    any_dirty = false;
  }

  uint64_t WatchVersion(std::string_view schema, std::string_view table) {
    std::lock_guard g(watch_m);
    for (auto& w : watches) {
      if (w->table == table && w->schema == schema) return w->version.load(std::memory_order_acquire);
    }
    auto w = std::make_unique<Watch>();
    w->schema = std::string(schema);
    w->table = std::string(table);
    watches.push_back(std::move(w));
    return 0;
  }

  Status Acquire(const Context& ctx) {
    const auto self = std::this_thread::get_id();
    std::unique_lock lk(m);
    if (busy && owner == self) {
      return Fail(Error::New(
          "storage: the connection is already held by this thread (use the transaction's Tx for nested work)"));
    }
    if (!busy) {
      busy = true;
      owner = self;
      return Ok();
    }
    lk.unlock();
    if (ctx.Done()) return Fail(ctx.Err());
    DoneRegistration reg;
    if (ctx.Cancellable()) {
      reg = ctx.OnDone([this] {
        std::lock_guard g(m);
        cv.notify_all();
      });
    }
    lk.lock();
    cv.wait(lk, [&] { return !busy || ctx.Done(); });
    if (busy) return Fail(ctx.Err());
    busy = true;
    owner = self;
    return Ok();
  }

  // Takes the lock only when it is free.
  bool TryAcquire() {
    std::lock_guard g(m);
    if (busy) return false;
    busy = true;
    owner = std::this_thread::get_id();
    return true;
  }

  void Release() {
    PublishChanges();
    {
      std::lock_guard g(m);
      busy = false;
      owner = {};
    }
    cv.notify_all();
  }

  void CloseNow() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    cache.clear();
    if (db) {
      sqlite3_close_v2(db);
      db = nullptr;
    }
    closed = true;
    if (lock) {
      lock->Release();
      lock.reset();
    }
  }

  Error SqliteError(int rc) const {
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    Error e = Error::New(msg ? msg : sqlite3_errstr(rc));
    e.SetPayload(std::make_shared<SQLiteErrorInfo>(SQLiteErrorInfo{rc & 0xff, ext}));
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) e.Matches(ErrUniqueViolation());
    return e;
  }

  // Drops the cached statements that are not stepping right now.
  void EvictIdle() {
    for (auto it = cache.begin(); it != cache.end();) {
      if (sqlite3_stmt_busy(it->second)) {
        ++it;
      } else {
        sqlite3_finalize(it->second);
        it = cache.erase(it);
      }
    }
  }

  static int OnProgress(void* p) {
    auto* c = static_cast<Conn*>(p);
    return (c->current && c->current->Done()) ? 1 : 0;
  }

  static bool Blank(std::string_view s) {
    for (char ch : s) {
      if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != ';') return false;
    }
    return true;
  }

  Status Bind(sqlite3_stmt* stmt, const Args& args) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      return Fail(Errorf("sql: expected {} arguments, got {}", want, args.size()));
    }
    for (int i = 0; i < want; ++i) {
      const auto& v = args[static_cast<size_t>(i)].value();
      int rc = SQLITE_OK;
      if (std::holds_alternative<std::monostate>(v)) {
        rc = sqlite3_bind_null(stmt, i + 1);
      } else if (auto* n = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, i + 1, *n);
      } else if (auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, i + 1, *d);
      } else if (auto* s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (auto* b = std::get_if<Blob>(&v)) {
        rc = sqlite3_bind_blob64(stmt, i + 1, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) return Fail(SqliteError(rc));
    }
    return Ok();
  }

  static Row::Value ColumnValue(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        return Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)))};
      }
      default: return std::monostate{};
    }
  }

  // Runs every statement of sql (parameters bind to the first one) while the
  // caller holds the connection lock.
  Status RunLocked(const Context& ctx, std::string_view sql, const Args& args,
                   const std::function<bool(const Row&)>* on_row, ExecResult* result,
                   const std::function<bool(const RowView&)>* on_view = nullptr) {
    if (closed || !db) return Fail(ErrDBClosed());
    if (ctx.Done()) return Fail(ctx.Err());
    std::string_view rest = sql;
    bool first = true;
    while (!Blank(rest)) {
      sqlite3_stmt* stmt = nullptr;
      bool cached = false;
      const char* tail = nullptr;
      if (first) {
        auto it = cache.find(std::string(sql));
        // A cached statement still stepping (a statement run from inside a
        // row callback of the same text) is left alone.
        if (it != cache.end() && !sqlite3_stmt_busy(it->second)) {
          stmt = it->second;
          cached = true;
          rest = {};
        }
      }
      if (!stmt) {
        int rc =
            sqlite3_prepare_v3(db, rest.data(), static_cast<int>(rest.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
        if (rc != SQLITE_OK) return Fail(SqliteError(rc));
        std::string_view next = tail ? rest.substr(static_cast<size_t>(tail - rest.data())) : std::string_view();
        if (!stmt) {  // a comment or an empty statement
          rest = next;
          continue;
        }
        if (first && Blank(next) && !cache.contains(std::string(sql))) {
          if (cache.size() >= kCacheMax) EvictIdle();
          cache.emplace(std::string(sql), stmt);
          cached = true;
        }
        rest = next;
      }
      struct Cleanup {
        Conn* c;
        sqlite3_stmt* s;
        bool keep;
        const Context* outer;
        ~Cleanup() {
          c->current = outer;
          sqlite3_reset(s);
          sqlite3_clear_bindings(s);
          if (!keep) sqlite3_finalize(s);
        }
      } cleanup{this, stmt, cached, current};

      TOVARIN_TRY(Bind(stmt, first ? args : Args{}));
      first = false;

      current = &ctx;
      std::shared_ptr<std::vector<std::string>> names;
      const int ncol = sqlite3_column_count(stmt);
      for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
          if (on_view) {
            if (!(*on_view)(RowView(stmt))) break;
            continue;
          }
          if (!on_row) continue;
          if (!names) {
            names = std::make_shared<std::vector<std::string>>();
            names->reserve(static_cast<size_t>(ncol));
            for (int i = 0; i < ncol; ++i) {
              const char* n = sqlite3_column_name(stmt, i);
              names->emplace_back(n ? n : "");
            }
          }
          std::vector<Row::Value> values;
          values.reserve(static_cast<size_t>(ncol));
          for (int i = 0; i < ncol; ++i) values.push_back(ColumnValue(stmt, i));
          if (!(*on_row)(Row(names, std::move(values)))) break;
          continue;
        }
        if (rc == SQLITE_DONE) break;
        if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return Fail(ctx.Err());
        return Fail(SqliteError(rc));
      }
      if (result) {
        result->rows_affected = sqlite3_changes64(db);
        result->last_insert_id = sqlite3_last_insert_rowid(db);
      }
    }
    return Ok();
  }
};

}  // namespace tovarin::storage::detail

namespace tovarin::storage {

namespace {

// Holds the connection lock for one call.
class Held {
 public:
  explicit Held(detail::Conn* c) : c_(c) {}
  ~Held() {
    if (c_) c_->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  detail::Conn* c_;
};

}  // namespace

// ---- DB and Tx ----------------------------------------------------------------------

DB::DB() : conn_(std::make_unique<detail::Conn>()) {}

DB::~DB() { (void)Close(); }

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  TOVARIN_TRY(conn_->Acquire(ctx));
  Held held(conn_.get());
  ExecResult r;
  TOVARIN_TRY(conn_->RunLocked(ctx, sql, args, nullptr, &r));
  return r;
}

namespace {
// Query on a DB or a Tx: every row of the statement, in order.
template <class Runner>
Result<std::vector<Row>> CollectRows(Runner& runner, const Context& ctx, std::string_view sql, const Args& args) {
  std::vector<Row> rows;
  TOVARIN_TRY(runner.QueryEach(ctx, sql, args, [&](const Row& r) {
    rows.push_back(r);
    return true;
  }));
  return rows;
}
}  // namespace

Result<std::vector<Row>> DB::Query(const Context& ctx, std::string_view sql, const Args& args) {
  return CollectRows(*this, ctx, sql, args);
}

Status DB::QueryEach(const Context& ctx, std::string_view sql, const Args& args,
                     const std::function<bool(const Row&)>& fn) {
  TOVARIN_TRY(conn_->Acquire(ctx));
  Held held(conn_.get());
  return conn_->RunLocked(ctx, sql, args, &fn, nullptr);
}

Status DB::Transaction(const Context& ctx, const std::function<Status(Tx&)>& fn) {
  TOVARIN_TRY(conn_->Acquire(ctx));
  Held held(conn_.get());
  TOVARIN_TRY(conn_->RunLocked(ctx, "BEGIN IMMEDIATE", {}, nullptr, nullptr));
  auto rollback = [&] { (void)conn_->RunLocked(Context(), "ROLLBACK", {}, nullptr, nullptr); };
  Tx tx(conn_.get());
  Status result;
  try {
    result = fn(tx);
  } catch (...) {
    rollback();
    throw;
  }
  if (!result) {
    rollback();
    return result;
  }
  if (ctx.Done()) {
    rollback();
    return Fail(ctx.Err());
  }
  if (auto st = conn_->RunLocked(Context(), "COMMIT", {}, nullptr, nullptr); !st) {
    rollback();
    return st;
  }
  return Ok();
}

Status DB::Close() {
  if (!conn_) return Ok();
  for (auto& r : readers_) {
    TOVARIN_TRY(r->Acquire(Context()));
    Held held(r.get());
    r->CloseNow();
  }
  TOVARIN_TRY(conn_->Acquire(Context()));
  Held held(conn_.get());
  conn_->CloseNow();
  return Ok();
}

uint64_t DB::TableVersion(std::string_view schema, std::string_view table) {
  return conn_->WatchVersion(schema, table);
}

Result<detail::Conn*> DB::AcquireReader(const Context& ctx) {
  if (readers_.empty() || Closed()) {
    TOVARIN_TRY(conn_->Acquire(ctx));
    return conn_.get();
  }
  const size_t n = readers_.size();
  const size_t start = next_reader_.fetch_add(1, std::memory_order_relaxed) % n;
  for (size_t i = 0; i < n; ++i) {
    detail::Conn* c = readers_[(start + i) % n].get();
    if (c->TryAcquire()) return c;
  }
  detail::Conn* c = readers_[start].get();
  TOVARIN_TRY(c->Acquire(ctx));
  return c;
}

Status DB::ReadEach(const Context& ctx, std::string_view sql, const Args& args,
                    const std::function<bool(const Row&)>& fn) {
  TOVARIN_ASSIGN_OR_RETURN(detail::Conn * c, AcquireReader(ctx));
  Held held(c);
  return c->RunLocked(ctx, sql, args, &fn, nullptr);
}

Status DB::ReadEachView(const Context& ctx, std::string_view sql, const Args& args,
                        const std::function<bool(const RowView&)>& fn) {
  TOVARIN_ASSIGN_OR_RETURN(detail::Conn * c, AcquireReader(ctx));
  Held held(c);
  return c->RunLocked(ctx, sql, args, nullptr, nullptr, &fn);
}

Result<std::vector<Row>> DB::ReadQuery(const Context& ctx, std::string_view sql, const Args& args) {
  std::vector<Row> rows;
  TOVARIN_TRY(ReadEach(ctx, sql, args, [&](const Row& r) {
    rows.push_back(r);
    return true;
  }));
  return rows;
}

bool DB::Closed() const { return !conn_ || conn_->closed; }

Status DB::QueryEachView(const Context& ctx, std::string_view sql, const Args& args,
                         const std::function<bool(const RowView&)>& fn) {
  TOVARIN_TRY(conn_->Acquire(ctx));
  Held held(conn_.get());
  return conn_->RunLocked(ctx, sql, args, nullptr, nullptr, &fn);
}

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  ExecResult r;
  TOVARIN_TRY(conn_->RunLocked(ctx, sql, args, nullptr, &r));
  return r;
}

Result<std::vector<Row>> Tx::Query(const Context& ctx, std::string_view sql, const Args& args) {
  return CollectRows(*this, ctx, sql, args);
}

Status Tx::QueryEach(const Context& ctx, std::string_view sql, const Args& args,
                     const std::function<bool(const Row&)>& fn) {
  return conn_->RunLocked(ctx, sql, args, &fn, nullptr);
}

Status Tx::QueryEachView(const Context& ctx, std::string_view sql, const Args& args,
                         const std::function<bool(const RowView&)>& fn) {
  return conn_->RunLocked(ctx, sql, args, nullptr, nullptr, &fn);
}

// ---- paths ----------------------------------------------------------------------------

const std::vector<std::string>& AttachedSchemas() {
  static const std::vector<std::string> k = {"auth", "chat", "memory", "knowledge", "evolution", "gdpr", "asset"};
  return k;
}

namespace {

constexpr std::string_view kMemory = ":memory:";

// filepath.Join + Clean for the few forms the database paths take.
std::string JoinClean(const std::filesystem::path& dir, const std::string& file) {
  std::filesystem::path p = (dir.empty() ? std::filesystem::path(".") : dir) / file;
  std::string out = p.lexically_normal().string();
  return out.empty() ? std::string(".") : out;
}

}  // namespace

std::string DeriveAttachPath(const std::string& main_path, const std::string& schema) {
  if (main_path == kMemory) return std::string(kMemory);
  std::filesystem::path p(main_path);
  std::string base = p.filename().string();
  if (HasSuffix(base, ".db")) base.resize(base.size() - 3);
  return JoinClean(p.parent_path(), base + "." + schema + ".db");
}

std::string DefaultSQLitePath() {
  std::string appdata = Getenv("APPDATA");
  if (appdata.empty()) return "data.db";
  return JoinClean(std::filesystem::path(appdata) / "Tovarin", "data.db");
}

namespace {

const std::vector<std::string>& Pragmas() {
  static const std::vector<std::string> k = {
      "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-64000",
      "PRAGMA foreign_keys=ON",  "PRAGMA busy_timeout=5000",
  };
  return k;
}

bool AlreadyAttached(const Error& e) {
  return Contains(e.message(), "already attached") || Contains(e.message(), "already in use");
}

// The bytes of each database file a read-only connection maps.
constexpr int64_t kReaderMapBytes = int64_t{256} << 20;

// The connection's settings: the pragmas, then the attachments. Safe to run
// again on a connection that already has them. A reader leaves the journal
// mode to the writer (it is a property of the files) and refuses writes.
Status SetupConn(detail::Conn& c, const DBInfo& info, bool memory, bool reader = false) {
  const Context ctx;
  for (const auto& p : Pragmas()) {
    if (reader && HasPrefix(p, "PRAGMA journal_mode")) continue;
    if (auto st = c.RunLocked(ctx, p, {}, nullptr, nullptr); !st) {
      return Fail(Wrap(st.error(), "SQLite PRAGMA 失败 ({})", p));
    }
  }
  for (const auto& [schema, path] : info.schemas) {
    auto st = c.RunLocked(ctx, "ATTACH DATABASE ? AS " + schema, {path}, nullptr, nullptr);
    if (!st && !AlreadyAttached(st.error())) {
      return Fail(Wrap(st.error(), "ATTACH schema {} 失败 (path={})", schema, path));
    }
  }
  if (reader) {
    if (auto st = c.RunLocked(ctx, "PRAGMA query_only=ON", {}, nullptr, nullptr); !st) {
      return Fail(Wrap(st.error(), "SQLite PRAGMA 失败 (PRAGMA query_only=ON)"));
    }
    // Long reads go through every page of a table. The page cache setting
    // above holds for the main file only, and each commit to a file empties
    // a reader's cache of it; mapped, the files' pages are read in place
    // from the system's cache instead of being copied in, page by page.
    std::vector<std::string> names = {"main"};
    for (const auto& [schema, path] : info.schemas) names.push_back(schema);
    for (const auto& name : names) {
      const std::string p = fmt::format("PRAGMA {}.mmap_size={}", name, kReaderMapBytes);
      if (auto st = c.RunLocked(ctx, p, {}, nullptr, nullptr); !st) {
        return Fail(Wrap(st.error(), "SQLite PRAGMA 失败 ({})", p));
      }
    }
    return Ok();
  }
  // The journal mode is kept per database file: put every attached file in
  // WAL mode explicitly, and check that it took.
  if (!memory) {
    for (const auto& [schema, path] : info.schemas) {
      const std::string p = "PRAGMA " + schema + ".journal_mode=WAL";
      std::string mode;
      std::function<bool(const Row&)> on_row = [&](const Row& r) {
        mode = ASCIILower(r.Text(size_t{0}));
        return false;
      };
      auto st = c.RunLocked(ctx, p, {}, &on_row, nullptr);
      if (!st) return Fail(Wrap(st.error(), "SQLite PRAGMA 失败 ({})", p));
      if (mode != "wal") return Fail(Errorf("SQLite PRAGMA 失败 ({}): journal mode is {}", p, mode));
      // So is the sync level: without this an attached file keeps FULL and
      // every commit to it (each chat message) waits for the disk. In WAL
      // mode NORMAL loses nothing when the process dies, only the newest
      // commits when the machine loses power.
      const std::string sync = "PRAGMA " + schema + ".synchronous=NORMAL";
      if (auto s2 = c.RunLocked(ctx, sync, {}, nullptr, nullptr); !s2) {
        return Fail(Wrap(s2.error(), "SQLite PRAGMA 失败 ({})", sync));
      }
    }
  }
  return Ok();
}

void PrintDiagnostics(detail::Conn& c) {
  const Context ctx;
  auto count = [&](const std::string& sql) -> Result<int64_t> {
    int64_t n = 0;
    std::function<bool(const Row&)> on_row = [&](const Row& r) {
      n = r.Int(size_t{0});
      return false;
    };
    TOVARIN_TRY(c.RunLocked(ctx, sql, {}, &on_row, nullptr));
    return n;
  };
  if (auto n = count("SELECT COUNT(*) FROM sqlite_master WHERE type='table'")) {
    std::printf("[DEBUG] main db tables: %lld\n", static_cast<long long>(*n));
  }
  if (auto n = count("SELECT COUNT(*) FROM chat.sqlite_master WHERE type='table'")) {
    std::printf("[DEBUG] chat db tables: %lld\n", static_cast<long long>(*n));
  }
  if (auto n = count("SELECT COUNT(*) FROM chat.sessions")) {
    std::printf("[DEBUG] chat.sessions count (raw SQL): %lld\n", static_cast<long long>(*n));
  } else {
    std::printf("[DEBUG] chat.sessions count ERROR: %s\n", n.error().message().c_str());
  }
  std::fflush(stdout);
}

// The database folder and its missing parents. Parents are made with mode
// 0755 (less the umask); the folder that holds the database, its journals
// and the secrets beside them is the owner's alone (0700).
Status MakeFolders(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  std::filesystem::path made;
  size_t left = static_cast<size_t>(std::distance(dir.begin(), dir.end()));
  for (const auto& part : dir) {
    made /= part;
    --left;
    if (mkdir(made.c_str(), left == 0 ? 0700 : 0755) == 0 || errno == EEXIST) continue;
    const int err = errno;
    struct stat st {};
    if (stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;  // there, just not ours to make
    return Fail(Wrap(Errorf("mkdir {}: {}", made.string(), SysErrorText(err)), "创建数据库目录失败"));
  }
  return Ok();
}

// Takes group and other access away from the data folder and the database
// files in it, once, when an earlier version left them open to other local
// users. A folder that is not only ours (not owned by us, shared with the
// sticky bit as /tmp is, or the home folder itself) is left alone.
void TightenDataFolder(const std::filesystem::path& dir, const std::vector<std::string>& files) {
  const std::string folder = dir.empty() ? std::string(".") : dir.string();
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & S_ISVTX) != 0) {
    return;
  }
  std::error_code ec;
  const std::string home = Getenv("HOME");
  if (!home.empty() && std::filesystem::equivalent(folder, home, ec)) return;
  const mode_t old_mode = st.st_mode & 07777;
  bool changed = false;
  if ((old_mode & 077) != 0 && chmod(folder.c_str(), old_mode & 0700) == 0) changed = true;
  int tightened_files = 0;
  for (const auto& f : files) {
    for (const std::string& p : {f, f + "-wal", f + "-shm"}) {
      struct stat fs {};
      if (stat(p.c_str(), &fs) == 0 && S_ISREG(fs.st_mode) && fs.st_uid == geteuid() && (fs.st_mode & 077) != 0 &&
          chmod(p.c_str(), fs.st_mode & 0600) == 0) {
        ++tightened_files;
      }
    }
  }
  if (changed || tightened_files > 0) {
    logging::L().Warn("数据目录权限已收紧为仅属主可访问",
                      {logging::F("path", folder), logging::F("old_mode", fmt::format("{:04o}", old_mode)),
                       logging::F("files", tightened_files)});
  }
}

// Creates the database files that do not exist yet, owner-only: SQLite
// gives the journals (-wal, -shm) the mode of their database file.
Status CreatePrivateFiles(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      return Fail(Wrap(Errorf("open {}: {}", f, SysErrorText(err)), "创建数据库文件失败"));
    }
    ::close(fd);
  }
  return Ok();
}

// Read-only connections for long reads. Four: a scan and a search can run
// beside each other and beside the writer, and a long search can split its
// scan over them. A reader that cannot open costs only speed: the reads it
// would have taken run on the main connection.
constexpr int kReaders = 4;

}  // namespace

void DB::OpenReaders(DB& db, const std::string& path) {
  for (int i = 0; i < kReaders; ++i) {
    auto r = std::make_unique<detail::Conn>();
    int rc = sqlite3_open_v2(path.c_str(), &r->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Status st = rc == SQLITE_OK ? Ok() : Status(Fail(r->SqliteError(rc)));
    if (st) {
      sqlite3_extended_result_codes(r->db, 1);
      sqlite3_progress_handler(r->db, 1000, &detail::Conn::OnProgress, r.get());
      RegisterLikeHits(r->db);
      st = SetupConn(*r, db.info_, false, true);
    }
    if (!st) {
      logging::L().Warn("只读数据库连接打开失败，长查询改用主连接", {logging::Err(st.error())});
      return;
    }
    db.readers_.push_back(std::move(r));
  }
}

Result<DBPtr> NewDB(const std::string& sqlite_path, const std::string& driver) {
  std::string path = sqlite_path.empty() ? DefaultSQLitePath() : sqlite_path;
  const bool memory = path == kMemory;

  DBPtr db(new DB());
  db->info_.main_path = path;
  for (const auto& s : AttachedSchemas()) db->info_.schemas.emplace_back(s, DeriveAttachPath(path, s));
  detail::Conn& c = *db->conn_;

  if (!memory) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    TOVARIN_TRY(MakeFolders(folder));
    std::vector<std::string> files = {path};
    for (const auto& [schema, file] : db->info_.schemas) files.push_back(file);
    TightenDataFolder(folder, files);
    TOVARIN_ASSIGN_OR_RETURN(c.lock, InstanceLock::Acquire(path));
    db->info_.lock_path = c.lock->path();
    if (auto st = CreatePrivateFiles(files); !st) {
      c.CloseNow();
      return Fail(st.error());
    }
  }

  int rc =
      sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error cause = c.SqliteError(rc);
    c.CloseNow();
    return Fail(Wrap(cause, "连接数据库失败 (driver={})", driver));
  }
  sqlite3_extended_result_codes(c.db, 1);
  sqlite3_progress_handler(c.db, 1000, &detail::Conn::OnProgress, &c);
  sqlite3_update_hook(c.db, &detail::Conn::OnUpdate, &c);
  RegisterLikeHits(c.db);

  if (auto st = SetupConn(c, db->info_, memory); !st) {
    Error cause = st.error();
    c.CloseNow();
    return Fail(Wrap(cause, "SQLite PRAGMA 配置失败"));
  }
  PrintDiagnostics(c);
  if (!memory) DB::OpenReaders(*db, path);
  return db;
}

Result<DBPtr> NewDB(const config::DatabaseConfig& cfg) { return NewDB(cfg.sqlite_path, cfg.driver); }

}  // namespace tovarin::storage
