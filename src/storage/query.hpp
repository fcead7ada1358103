// Small pieces every repository builds its statements from: conditions with
// their arguments, the account scope, IN lists and paging bounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "storage/catalogue.hpp"
#include "storage/db.hpp"

namespace tovarin::storage {

// A condition with its arguments. An empty clause adds nothing.
struct Clause {
  std::string sql;
  Args args;
  bool empty() const { return sql.empty(); }
};

// Conditions joined with AND, each in its own parentheses.
class Where {
 public:
  Where& And(Clause c);
  Where& And(std::string sql, Args args = {});
  bool empty() const { return parts_.empty(); }
  // " WHERE (a) AND (b)", or "" when there is no condition.
  std::string SQL() const;
  const Args& args() const { return args_; }
  // The arguments followed by more (LIMIT, OFFSET and the like).
  Args ArgsWith(Args more) const;

 private:
  std::vector<std::string> parts_;
  Args args_;
};

// ---- account scope ----------------------------------------------------------------
//
// A row belongs to an account through its account_id. Rows written without an
// account (background work, built-in records) carry NULL or the empty text;
// both count as "no account" and are seen by every account.

// The condition for reads, updates and deletes scoped to the call's account:
// "(account_id = ? OR account_id IS NULL OR account_id = '')" with the
// account of the call context; empty when the context carries none.
Clause AccountScope(const Context& ctx, std::string_view column = "account_id");
// The same condition for an account id given explicitly ("" adds nothing).
Clause AccountScopeFor(std::string_view account_id, std::string_view column = "account_id");
// The account id a new row is written with: the record's own when it has
// one, else the call's, else the empty text (never NULL).
std::string AccountForInsert(const Context& ctx, std::string_view record_account_id);

// ---- IN lists ----------------------------------------------------------------------

// "column IN (?, ?, ?)" with one placeholder per value; "column IN ()"
// (which SQLite accepts and which matches nothing) for no values.
Clause InList(std::string_view column, const Args& values);
Clause InList(std::string_view column, const std::vector<std::string>& values);

// ---- paging ------------------------------------------------------------------------

// limit <= 0 gives def; above max gives max.
int64_t ClampLimit(int64_t limit, int64_t def, int64_t max);
// A limit outside 1..max gives def.
int64_t LimitOrDefault(int64_t limit, int64_t def, int64_t max);
// A negative offset is 0.
int64_t ClampOffset(int64_t offset);

// ---- inserts ------------------------------------------------------------------------

struct Field {
  std::string column;
  Arg value;
};
using Fields = std::vector<Field>;

// What an insert does with a zero value (0, false, "", zero time, NULL) in a
// column that has a default: leave the column out so that the default wins
// (a new record's "create"), or write the zero value as it is.
enum class ZeroFields { kUseDefault, kWrite };

// INSERT INTO <table> (<columns>) VALUES (...) with the given fields, in
// their order. A column the table does not declare is an error.
Result<ExecResult> InsertRow(const Context& ctx, Querier& q, const TableDef& table, const Fields& fields,
                             ZeroFields zeros = ZeroFields::kUseDefault);

}  // namespace tovarin::storage
