/*
 * Stores and reads persona_files rows, scoped by the account found in the call context. Reads
 * fetch the account's own rows together with the shared ones and let the kOwnFirst ordering pick
 * the winner. Save is an upsert that leans on the unique index built by NewPersonaRepository, so
 * the factory has to run before the first write. GetContent and SetContent are thin layers over
 * Get and Save, while RenamePersonaBrand ignores the account scope and updates the whole table.
 */
#include "storage/persona_repository.hpp"

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "foundation/middleware/identity.hpp"
#include "storage/query.hpp"

namespace tovarin::storage {

using persona::PersonaFile;

namespace {

// FromRow looks these columns up by name, so a column added there has to be added here too.
constexpr const char* kColumns = "id, account_id, agent_id, path, content, updated_at";

// The caller's own file first, then the shared one (no account), then any
// other in scope; ties by id. Without an account the shared file comes first.
constexpr const char* kOwnFirst =
    "CASE WHEN account_id = ? THEN 0 WHEN account_id IS NULL OR account_id = '' THEN 1 ELSE 2 END, id";

PersonaFile FromRow(const Row& r) {
  PersonaFile f;
  f.id = r.Text("id");
  f.account_id = r.Text("account_id");
  f.agent_id = r.Text("agent_id");
  f.path = r.Text("path");
  f.content = r.Text("content");
  f.updated_at = r.TimeOf("updated_at");
  return f;
}

}  // namespace

std::shared_ptr<PersonaRepository> NewPersonaRepository(DBPtr db, logging::Logger logger) {
  if (db) {
    const Context ctx;
    // An index left by an older layout is replaced by the one Save relies on.
    if (auto r = db->Exec(ctx, "DROP INDEX IF EXISTS idx_agent_path"); !r) {
      logger.Warn("drop stale persona_files idx_agent_path failed", {logging::Err(r.error())});
    }
    // Has no IF NOT EXISTS, so it depends on the drop above to free the name. It fails when two
    // rows share account, agent and path, and without the index Save fails as well, while reads go
    // on working.
    if (auto r = db->Exec(ctx, "CREATE UNIQUE INDEX idx_agent_path ON persona_files (account_id, agent_id, path)");
        !r) {
      logger.Warn("create persona_files idx_agent_path failed", {logging::Err(r.error())});
    }
  }
  return std::make_shared<PersonaFileRepository>(std::move(db), std::move(logger));
}

Result<std::optional<PersonaFile>> PersonaFileRepository::Get(const Context& ctx, const std::string& agent_id,
                                                              const std::string& path) {
  if (!db_) return Fail(ErrDBNotInitialized());
  const std::string account = middleware::AccountIDFromContext(ctx);
  Where w;
  w.And("agent_id = ? AND path = ?", {agent_id, path});
  w.And(AccountScopeFor(account));
  // The placeholder inside kOwnFirst comes after those of the WHERE, so its account goes last. For
  // "acc-1" the arguments are agent, path, "acc-1", "acc-1"; without an account they are agent,
  // path, "", and rows with an empty account_id then rank 0, NULL ones 1 and all others 2.
  auto row = db_->QueryRow(
      ctx, fmt::format("SELECT {} FROM persona_files{} ORDER BY {} LIMIT 1", kColumns, w.SQL(), kOwnFirst),
      w.ArgsWith({account}));
  if (!row) return Fail(Wrap(row.error(), "查询 persona 文件失败 (agent_id={}, path={})", agent_id, path));
  // No matching row is a success with an empty optional, not an error.
  if (!*row) return std::optional<PersonaFile>();
  return std::optional<PersonaFile>(FromRow(**row));
}

Result<std::vector<PersonaFile>> PersonaFileRepository::List(const Context& ctx, const std::string& agent_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  const std::string account = middleware::AccountIDFromContext(ctx);
  Where w;
  w.And("agent_id = ?", {agent_id});
  w.And(AccountScopeFor(account));
  auto rows =
      db_->Query(ctx, fmt::format("SELECT {} FROM persona_files{} ORDER BY path ASC, {}", kColumns, w.SQL(), kOwnFirst),
                 w.ArgsWith({account}));
  if (!rows) return Fail(Wrap(rows.error(), "查询 persona 文件列表失败 (agent_id={})", agent_id));
  std::vector<PersonaFile> out;
  for (const auto& r : *rows) {
    // Rows of one path arrive best first: keep the first.
    PersonaFile f = FromRow(r);
    // Comparing with the last kept file is enough because the query sorts by path first, which
    // puts the rows of one path next to each other.
    if (!out.empty() && out.back().path == f.path) continue;
    out.push_back(std::move(f));
  }
  return out;
}

Status PersonaFileRepository::Save(const Context& ctx, PersonaFile* file) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (!file) return Fail("persona file is nil");
  // Writes the account back into the caller's record; one already set there wins over the context.
  // Without either it is the empty text, which matters for the upsert: a unique index treats NULLs
  // as distinct, so shared files stored with NULL would never conflict.
  file->account_id = AccountForInsert(ctx, file->account_id);
  // A generated id or time goes only into the statement and is not written back to the record. On
  // a conflict the id is dropped and the stored row keeps its own.
  const std::string id = file->id.empty() ? NewUUID() : file->id;
  const Time updated = file->updated_at.IsZero() ? Time::Now() : file->updated_at;
  auto r = db_->Exec(ctx,
                     "INSERT INTO persona_files (id, account_id, agent_id, path, content, updated_at) "
                     "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(account_id, agent_id, path) DO UPDATE SET "
                     "content = excluded.content, updated_at = excluded.updated_at",
                     {id, file->account_id, file->agent_id, file->path, file->content, updated});
  if (!r) {
    return Fail(Wrap(r.error(), "保存 persona 文件失败 (agent_id={}, path={})", file->agent_id, file->path));
  }
  return Ok();
}

Status PersonaFileRepository::Delete(const Context& ctx, const std::string& agent_id, const std::string& path) {
  if (!db_) return Fail(ErrDBNotInitialized());
  // Spells out its condition instead of using AccountScopeFor, whose clause would match the shared
  // rows too. Matching no row still counts as success.
  std::string sql = "DELETE FROM persona_files WHERE agent_id = ? AND path = ?";
  Args args{agent_id, path};
  // An account removes only its own file; the shared default stays.
  if (const std::string account = middleware::AccountIDFromContext(ctx); !account.empty()) {
    sql += " AND account_id = ?";
    args.emplace_back(account);
  }
  if (auto r = db_->Exec(ctx, sql, args); !r) {
    return Fail(Wrap(r.error(), "删除 persona 文件失败 (agent_id={}, path={})", agent_id, path));
  }
  return Ok();
}

Result<std::string> PersonaFileRepository::GetContent(const Context& ctx, const std::string& agent_id,
                                                      const std::string& path) {
  TOVARIN_ASSIGN_OR_RETURN(const auto file, Get(ctx, agent_id, path));
  // A missing file and a file with empty content look the same here; Get tells them apart.
  return file ? file->content : std::string();
}

Status PersonaFileRepository::SetContent(const Context& ctx, const std::string& agent_id, const std::string& path,
                                         const std::string& content) {
  // Id, account and time stay empty so that Save fills them in.
  PersonaFile f;
  f.agent_id = agent_id;
  f.path = path;
  f.content = content;
  return Save(ctx, &f);
}

Result<int64_t> RenamePersonaBrand(const DBPtr& db, const std::string& old_name, const std::string& new_name) {
  if (!db) return Fail("db is nil");
  // An empty old name has to stop here, since its pattern "%%" would match any non-NULL content
  // and give those rows a new time.
  if (old_name.empty() || new_name.empty() || old_name == new_name) return int64_t{0};
  auto r = db->Exec(Context(),
                    "UPDATE persona_files SET content = replace(content, ?, ?), updated_at = ? WHERE content LIKE ?",
                    {old_name, new_name, Time::Now(), "%" + old_name + "%"});
  if (!r) return Fail(Wrap(r.error(), "persona 品牌名存量修正失败 (old={})", old_name));
  return r->rows_affected;
}

}  // namespace tovarin::storage
