// The one SQLite database of the process: a single writing connection shared
// by every repository and background task, statements one at a time under one
// lock, transactions that hold that lock from BEGIN to COMMIT, and
// cancellation of a running statement when its call context ends. Long reads
// may take one of a few read-only connections instead (DB::ReadQuery).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "foundation/config/config.hpp"

struct sqlite3_stmt;

namespace tovarin::storage::detail {
struct Conn;
}  // namespace tovarin::storage::detail

namespace tovarin::storage {

// ---- errors -----------------------------------------------------------------

// The shared not-found error of the storage layer: "record not found".
const Error& ErrRecordNotFound();
// Matched by every UNIQUE or PRIMARY KEY constraint failure.
const Error& ErrUniqueViolation();
// "sql: database is closed": any use of a closed handle.
const Error& ErrDBClosed();
// "db not initialized": repositories built without a handle.
const Error& ErrDBNotInitialized();

bool IsRecordNotFound(const Error& err);
bool IsUniqueViolation(const Error& err);

// The SQLite result codes behind a failed statement (AsError<SQLiteErrorInfo>).
struct SQLiteErrorInfo {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...)
  int extended_code = 0;  // extended code (SQLITE_CONSTRAINT_UNIQUE, ...)
};

// ---- values -------------------------------------------------------------------

// A BLOB value (bytes as they are).
struct Blob {
  std::string bytes;
};

// One bound parameter. Times are bound as their database text (FormatDBTime)
// in the machine's zone whatever zone the value carries, so that stored
// times and bounds compare correctly as text; an absent
// optional time is NULL; booleans are 0 and 1.
class Arg {
 public:
  Arg() = default;  // NULL
  Arg(std::nullptr_t) {}
  Arg(bool v) : v_(int64_t{v ? 1 : 0}), zero_(!v) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Arg(I v) : v_(static_cast<int64_t>(v)), zero_(v == 0) {}
  Arg(double v) : v_(v), zero_(v == 0) {}
  Arg(float v) : Arg(static_cast<double>(v)) {}
  Arg(std::string v) : zero_(v.empty()) { v_ = std::move(v); }
  Arg(std::string_view v) : Arg(std::string(v)) {}
  Arg(const char* v) : Arg(std::string(v ? v : "")) {}
  Arg(const Time& t);
  Arg(const std::optional<Time>& t);
  Arg(Blob b) : zero_(b.bytes.empty()) { v_ = std::move(b); }

  static Arg Null() { return Arg(); }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  // Whether the bound value is a zero value (0, false, "", zero time, NULL).
  bool IsZero() const { return zero_; }

  using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;
  const Value& value() const { return v_; }

 private:
  Value v_;
  bool zero_ = true;
};

using Args = std::vector<Arg>;

// One result row. Reads are lenient and give zero values:
// NULL reads as "", 0, false or the zero time; a text that is not a time
// reads as the zero time.
class Row {
 public:
  using Value = Arg::Value;
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::string& Name(size_t i) const { return (*names_)[i]; }
  // Index of a column by name; -1 when absent.
  int Index(std::string_view column) const;
  bool Has(std::string_view column) const { return Index(column) >= 0; }

  bool IsNull(std::string_view column) const;
  std::string Text(std::string_view column) const;
  int64_t Int(std::string_view column) const;
  double Real(std::string_view column) const;
  bool Bool(std::string_view column) const;
  Time TimeOf(std::string_view column) const;
  std::optional<Time> OptTime(std::string_view column) const;  // NULL or empty -> nullopt
  std::string BlobOf(std::string_view column) const;

  bool IsNull(size_t i) const;
  std::string Text(size_t i) const;
  int64_t Int(size_t i) const;
  double Real(size_t i) const;
  bool Bool(size_t i) const;
  Time TimeOf(size_t i) const;
  std::optional<Time> OptTime(size_t i) const;

 private:
  const Value* Find(std::string_view column) const;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// A row of a statement that is still stepping, read in place: nothing is
// copied, and what Text and Bytes lend stays valid only until the callback
// that received the row returns. For scans that read large values (vectors
// in BLOB columns) without a copy per row. NULL reads as "" and 0.
class RowView {
 public:
  size_t size() const;
  bool IsNull(size_t i) const;
  int64_t Int(size_t i) const;
  double Real(size_t i) const;
  // The bytes of a text or BLOB value (a number's text form for numbers).
  std::string_view Text(size_t i) const;
  std::string_view Bytes(size_t i) const { return Text(i); }

 private:
  friend struct detail::Conn;
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_;
};

struct ExecResult {
  int64_t rows_affected = 0;  // sqlite3_changes(): rows matched, even when unchanged
  int64_t last_insert_id = 0;
};

// What repositories run statements on: the database itself (each statement
// takes the connection lock) or an open transaction (which already holds it).
// Repository helpers take a Querier& so that the same code runs inside and
// outside a transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  // Calls fn for each row as it is read; fn returns false to stop early.
  virtual Status QueryEach(const Context& ctx, std::string_view sql, const Args& args,
                           const std::function<bool(const Row&)>& fn) = 0;
  // The same with rows read in place (see RowView).
  virtual Status QueryEachView(const Context& ctx, std::string_view sql, const Args& args,
                               const std::function<bool(const RowView&)>& fn) = 0;

  // The first row, or nullopt when there is none.
  Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});
  // The first row, or ErrRecordNotFound() ("record not found") bare.
  Result<Row> First(const Context& ctx, std::string_view sql, const Args& args = {});
  // The first column of the first row as an integer (0 when no row).
  Result<int64_t> QueryInt(const Context& ctx, std::string_view sql, const Args& args = {});
};

class DB;

// An open transaction. Valid only inside the function given to
// DB::Transaction; every statement runs on the connection it holds.
class Tx final : public Querier {
 public:
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status QueryEach(const Context& ctx, std::string_view sql, const Args& args,
                   const std::function<bool(const Row&)>& fn) override;
  Status QueryEachView(const Context& ctx, std::string_view sql, const Args& args,
                       const std::function<bool(const RowView&)>& fn) override;
  using Querier::First;
  using Querier::QueryInt;
  using Querier::QueryRow;

 private:
  friend class DB;
  explicit Tx(detail::Conn* conn) : conn_(conn) {}
  detail::Conn* conn_;
};

// Paths and options NewDB resolved, for diagnostics and tests.
struct DBInfo {
  std::string main_path;                                     // as resolved (":memory:" for memory)
  std::string lock_path;                                     // "" when no lock was taken
  std::vector<std::pair<std::string, std::string>> schemas;  // schema name -> attached file
};

class DB final : public Querier {
 public:
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Status QueryEach(const Context& ctx, std::string_view sql, const Args& args,
                   const std::function<bool(const Row&)>& fn) override;
  Status QueryEachView(const Context& ctx, std::string_view sql, const Args& args,
                       const std::function<bool(const RowView&)>& fn) override;
  using Querier::First;
  using Querier::QueryInt;
  using Querier::QueryRow;

  // Runs fn in one transaction that holds the connection for its whole
  // length: commit when fn succeeds, roll back when it fails or throws (the
  // exception is rethrown). Nested work must use the Tx it is handed; taking
  // the database again from inside fn fails instead of deadlocking.
  Status Transaction(const Context& ctx, const std::function<Status(Tx&)>& fn);

  // Long reads (scans, searches, analyses) on a read-only connection of
  // their own, so that they never hold the connection lock that every other
  // statement of the process waits for. The write-ahead log lets them read
  // beside the one writer; each statement sees what was committed when it
  // started. A database without read connections (":memory:", or one whose
  // readers could not open) runs them on the main connection. Never call
  // these for work that must see an open transaction's changes.
  Result<std::vector<Row>> ReadQuery(const Context& ctx, std::string_view sql, const Args& args = {});
  Status ReadEach(const Context& ctx, std::string_view sql, const Args& args,
                  const std::function<bool(const Row&)>& fn);
  Status ReadEachView(const Context& ctx, std::string_view sql, const Args& args,
                      const std::function<bool(const RowView&)>& fn);
  // A number that changes after each committed change to the rows of
  // schema.table made through this handle ("main" for the main file), for
  // caches of table contents: equal numbers mean no row changed in between.
  // The first call starts the watch (and returns 0). Changes SQLite makes
  // without reporting rows (emptying a table by a DELETE without WHERE,
  // rows replaced by ON CONFLICT REPLACE, DROP) are not seen.
  uint64_t TableVersion(std::string_view schema, std::string_view table);

  // The number of read-only connections (0: reads share the main one).
  size_t ReadConnections() const { return readers_.size(); }

  // Closes the connection and then releases the instance lock (deleting the
  // lock file). Waits for the statement in progress. Idempotent.
  Status Close();
  bool Closed() const;

  const DBInfo& Info() const { return info_; }

 private:
  friend Result<std::shared_ptr<DB>> NewDB(const std::string& sqlite_path, const std::string& driver);
  DB();
  static void OpenReaders(DB& db, const std::string& path);
  // A free reader (waiting for one when all are busy), or the main
  // connection; the lock of the one returned is held.
  Result<detail::Conn*> AcquireReader(const Context& ctx);
  std::unique_ptr<detail::Conn> conn_;
  std::vector<std::unique_ptr<detail::Conn>> readers_;
  std::atomic<size_t> next_reader_{0};
  DBInfo info_;
};

using DBPtr = std::shared_ptr<DB>;

// Schemas attached to the main file, in attachment order.
const std::vector<std::string>& AttachedSchemas();

// The attached file of a schema: beside the main file, the main name less a
// final ".db", then ".<schema>.db" (":memory:" stays ":memory:").
std::string DeriveAttachPath(const std::string& main_path, const std::string& schema);
// $APPDATA/Tovarin/data.db, or "data.db" without APPDATA.
std::string DefaultSQLitePath();

// Opens the database: resolves the path (empty: DefaultSQLitePath), makes its
// folder, takes the single-instance lock ("<path>.instance.lock", held for
// the life of the handle), opens the one connection with its pragmas and
// attaches the per-area files, each in WAL mode. ":memory:" takes no lock and
// attaches in-memory schemas. `driver` only names the driver in error texts.
Result<DBPtr> NewDB(const std::string& sqlite_path, const std::string& driver = "sqlite");
// The same from the configuration's database section (sqlite_path, driver;
// the pool settings have no effect: there is always exactly one connection).
Result<DBPtr> NewDB(const config::DatabaseConfig& cfg);

}  // namespace tovarin::storage
