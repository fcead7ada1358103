/*
 * Builds SQL text and its bound arguments side by side, so that placeholders and arguments keep
 * the same order. Where gathers clauses, the account helpers supply the read scope and the account
 * of new rows, and InsertRow checks column names against the table definition before it runs
 * anything. Values are bound, but column names and conditions go into the text as given.
 */
#include "storage/query.hpp"

#include "foundation/middleware/identity.hpp"

namespace tovarin::storage {

Where& Where::And(Clause c) {
  // A clause without text is dropped together with its arguments, which would otherwise shift the
  // later ones.
  if (c.empty()) return *this;
  parts_.push_back(std::move(c.sql));
  for (auto& a : c.args) args_.push_back(std::move(a));
  return *this;
}

Where& Where::And(std::string sql, Args args) { return And(Clause{std::move(sql), std::move(args)}); }

std::string Where::SQL() const {
  if (parts_.empty()) return {};
  std::string out = " WHERE ";
  for (size_t i = 0; i < parts_.size(); ++i) {
    if (i) out += " AND ";
    // The parentheses keep an OR inside one condition, as in the account scope, from escaping the
    // AND: without them a row with no account would match whatever its agent or path.
    out += "(" + parts_[i] + ")";
  }
  return out;
}

Args Where::ArgsWith(Args more) const {
  Args out = args_;
  for (auto& a : more) out.push_back(std::move(a));
  return out;
}

Clause AccountScopeFor(std::string_view account_id, std::string_view column) {
  if (account_id.empty()) return {};
  std::string c(column);
  return Clause{c + " = ? OR " + c + " IS NULL OR " + c + " = ''", {std::string(account_id)}};
}

Clause AccountScope(const Context& ctx, std::string_view column) {
  return AccountScopeFor(middleware::AccountIDFromContext(ctx), column);
}

std::string AccountForInsert(const Context& ctx, std::string_view record_account_id) {
  if (!record_account_id.empty()) return std::string(record_account_id);
  return middleware::AccountIDFromContext(ctx);
}

Clause InList(std::string_view column, const Args& values) {
  std::string sql(column);
  sql += " IN (";
  for (size_t i = 0; i < values.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  return Clause{std::move(sql), values};
}

Clause InList(std::string_view column, const std::vector<std::string>& values) {
  Args args;
  args.reserve(values.size());
  for (const auto& v : values) args.emplace_back(v);
  return InList(column, args);
}

int64_t ClampLimit(int64_t limit, int64_t def, int64_t max) {
  // With limit 500, def 20 and max 100 this gives 100, where LimitOrDefault gives 20. Neither
  // checks def against max.
  if (limit <= 0) return def;
  return limit > max ? max : limit;
}

int64_t LimitOrDefault(int64_t limit, int64_t def, int64_t max) { return (limit < 1 || limit > max) ? def : limit; }

int64_t ClampOffset(int64_t offset) { return offset < 0 ? 0 : offset; }

Result<ExecResult> InsertRow(const Context& ctx, Querier& q, const TableDef& table, const Fields& fields,
                             ZeroFields zeros) {
  std::string columns;
  std::string marks;
  Args args;
  for (const auto& f : fields) {
    const ColumnDef* col = table.Find(f.column);
    if (!col) return Fail(Errorf("storage: column {} is not declared in {}", f.column, table.FullName()));
    if (zeros == ZeroFields::kUseDefault && col->HasDefault() && f.value.IsZero()) continue;
    columns += (columns.empty() ? "" : ", ") + f.column;
    marks += marks.empty() ? "?" : ", ?";
    args.push_back(f.value);
  }
  // Reached when no fields were given or each one was left to its default.
  if (columns.empty()) return q.Exec(ctx, "INSERT INTO " + table.FullName() + " DEFAULT VALUES");
  return q.Exec(ctx, "INSERT INTO " + table.FullName() + " (" + columns + ") VALUES (" + marks + ")", args);
}

}  // namespace tovarin::storage
