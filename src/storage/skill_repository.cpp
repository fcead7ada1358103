#include "storage/skill_repository.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "storage/query.hpp"

namespace tovarin::storage {

using evolution::Skill;

namespace {

constexpr const char* kColumns =
    "id, tenant_id, name, type, description, pattern, pattern_type, code, tool_definition, confidence, "
    "auto_approve, status, review_status, usage_count, created_at, updated_at, parent_id, last_used_at, tags, "
    "raw_content";

// Also bounds the work of GetLineage, which runs one query per skill.
constexpr size_t kMaxLineage = 20;

// A skill as stored: the tool definition and the tags as JSON text.
struct SkillRow {
  // This copy still holds its own tool definition and tags, but RowArgs ignores them and binds the
  // texts below.
  Skill skill;  // every field but the two below
  std::string tool_definition;
  std::string tags;
};

SkillRow skillFromDomain(const Skill& s) {
  SkillRow row;
  row.skill = s;
  if (s.tool_definition) {
    Json obj = Json::object();
    for (const auto& [k, v] : *s.tool_definition) obj[k] = v;
    row.tool_definition = Dump(obj);
  }
  if (!s.tags.empty()) row.tags = Dump(Json(s.tags));
  return row;
}

// Text that does not decode reads as an empty map or list; "null" as none.
Skill toDomain(const Row& r) {
  Skill s;
  s.id = r.Text("id");
  s.tenant_id = r.Text("tenant_id");
  s.name = r.Text("name");
  s.type = r.Text("type");
  s.description = r.Text("description");
  s.pattern = r.Text("pattern");
  s.pattern_type = r.Text("pattern_type");
  s.code = r.Text("code");
  s.confidence = r.Real("confidence");
  s.auto_approve = r.Bool("auto_approve");
  s.status = r.Text("status");
  s.review_status = r.Text("review_status");
  s.usage_count = r.Int("usage_count");
  s.created_at = r.TimeOf("created_at");
  s.updated_at = r.TimeOf("updated_at");
  s.parent_id = r.Text("parent_id");
  s.last_used_at = r.TimeOf("last_used_at");
  s.raw_content = r.Text("raw_content");

  // The map is made first and only a JSON null takes it away, so an empty column or a text such as
  // [1] still yields an empty map.
  s.tool_definition.emplace();
  if (const std::string def = r.Text("tool_definition"); !def.empty()) {
    if (auto j = ParseJson(def); j && j->is_null()) {
      s.tool_definition.reset();
    } else if (j && j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) (*s.tool_definition)[it.key()] = *it;
    }
  }
  if (const std::string tags = r.Text("tags"); !tags.empty()) {
    if (auto j = ParseJson(tags); j && j->is_array()) {
      for (const auto& t : *j) {
        // Elements that are not strings are skipped singly: ["a", 1, "b"] reads as a and b.
        if (t.is_string()) s.tags.push_back(t.get<std::string>());
      }
    }
  }
  return s;
}

// Values are bound by position, so two swapped here would go to each other's columns. Call it only
// after the last change to the row, since it takes the values as they are at that moment.
Args RowArgs(const SkillRow& row) {
  const Skill& s = row.skill;
  return {
      s.id,         s.tenant_id,         s.name,       s.type,         s.description, s.pattern,       s.pattern_type,
      s.code,       row.tool_definition, s.confidence, s.auto_approve, s.status,      s.review_status, s.usage_count,
      s.created_at, s.updated_at,        s.parent_id,  s.last_used_at, row.tags,      s.raw_content};
}

// Keeps ErrRecordNotFound as the cause, so that callers can tell a missing row from a failed
// query.
Error NotFound(const std::string& id) { return Wrap(ErrRecordNotFound(), "技能不存在 (id={})", id); }

// A last use that is a real time (not NULL, not the zero time year 1).
constexpr const char* kNeverUsed = "(last_used_at IS NULL OR last_used_at = '' OR last_used_at LIKE '0001-01-01%')";

}  // namespace

std::shared_ptr<SkillRepository> NewSkillRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<SkillRepository>(std::move(db), std::move(logger));
}

// Takes one of three paths: no id inserts under a new UUID, an id without a stored row inserts
// under that id, and an id with a stored row rewrites it. The caller's skill is not changed; the
// generated id and times are found only in the returned copy.
Result<Skill> SkillRepository::Save(const Context& ctx, const Skill& skill) {
  if (!db_) return Fail(ErrDBNotInitialized());
  SkillRow row = skillFromDomain(skill);
  // A reference into the row, so what is set through s is also what RowArgs(row) binds.
  Skill& s = row.skill;
  // Read once, so that a new skill without times gets equal created_at and updated_at.
  const Time now = Time::Now();
  const std::string insert_sql = fmt::format(
      "INSERT INTO evolution.skills ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      kColumns);
  // Used on the two insert paths only. Times the caller has set are kept, while a rewrite replaces
  // updated_at and stores an empty status as it is.
  auto fill_insert_defaults = [&] {
    if (s.status.empty()) s.status = std::string(evolution::kSkillStatusDraft);
    if (s.created_at.IsZero()) s.created_at = now;
    if (s.updated_at.IsZero()) s.updated_at = now;
  };

  if (s.id.empty()) {
    s.id = NewUUID();
    fill_insert_defaults();
    if (auto r = db_->Exec(ctx, insert_sql, RowArgs(row)); !r) return Fail(Wrap(r.error(), "创建技能失败"));
    return s;
  }

  auto stored = db_->First(
      ctx, fmt::format("SELECT {} FROM evolution.skills WHERE id = ? ORDER BY id LIMIT 1", kColumns), {s.id});
  if (!stored) {
    // Only a missing row leads on to the insert; another error says nothing about whether the id
    // exists, so it is returned.
    if (!IsRecordNotFound(stored.error())) return Fail(Wrap(stored.error(), "查询技能失败 (id={})", s.id));
    fill_insert_defaults();
    if (auto r = db_->Exec(ctx, insert_sql, RowArgs(row)); !r) {
      return Fail(Wrap(r.error(), "创建技能失败 (id={})", s.id));
    }
    return s;
  }

  // A full rewrite; a record without a creation time keeps the stored one.
  if (s.created_at.IsZero()) s.created_at = stored->TimeOf("created_at");
  // Must come before RowArgs, or the old time would be bound.
  s.updated_at = now;
  Args args = RowArgs(row);
  // The remaining 19 values match the SET list from tenant_id to raw_content, and the id added at
  // the end fills the 20th placeholder.
  args.erase(args.begin());  // the id goes last, into the WHERE
  args.emplace_back(s.id);
  auto r = db_->Exec(ctx,
                     "UPDATE evolution.skills SET tenant_id = ?, name = ?, type = ?, description = ?, pattern = ?, "
                     "pattern_type = ?, code = ?, tool_definition = ?, confidence = ?, auto_approve = ?, status = ?, "
                     "review_status = ?, usage_count = ?, created_at = ?, updated_at = ?, parent_id = ?, "
                     "last_used_at = ?, tags = ?, raw_content = ? WHERE id = ?",
                     args);
  if (!r) return Fail(Wrap(r.error(), "更新技能失败 (id={})", s.id));
  return s;
}

Result<Skill> SkillRepository::Get(const Context& ctx, const std::string& skill_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto row = db_->First(ctx, fmt::format("SELECT {} FROM evolution.skills WHERE id = ? ORDER BY id LIMIT 1", kColumns),
                        {skill_id});
  if (!row) {
    if (IsRecordNotFound(row.error())) return Fail(NotFound(skill_id));
    return Fail(Wrap(row.error(), "查询技能失败 (id={})", skill_id));
  }
  return toDomain(*row);
}

// An empty tenant_id adds no condition, so skills of different tenants can then appear in one
// list. The filter values must be bound ahead of limit and offset, as their placeholders come
// first in the statement.
Result<std::vector<Skill>> SkillRepository::ListSkills(const Context& ctx, const std::string& tenant_id,
                                                       const std::string& category, const std::string& status,
                                                       int64_t limit, int64_t offset) {
  if (!db_) return Fail(ErrDBNotInitialized());
  Where w;
  if (!tenant_id.empty()) w.And("tenant_id = ?", {tenant_id});
  if (!category.empty()) w.And("type = ?", {category});
  if (!status.empty()) w.And("status = ?", {status});
  auto rows = db_->Query(
      ctx,
      fmt::format("SELECT {} FROM evolution.skills{} ORDER BY created_at DESC LIMIT ? OFFSET ?", kColumns, w.SQL()),
      w.ArgsWith({ClampLimit(limit, 20, 100), ClampOffset(offset)}));
  if (!rows) return Fail(Wrap(rows.error(), "查询技能列表失败"));
  std::vector<Skill> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(toDomain(r));
  return out;
}

// set is pasted into the SQL, so it may hold only fixed column text with a ? for each value; the
// values themselves belong in args, in the same order. The id is added last because its
// placeholder follows those of set.
Status SkillRepository::UpdateOne(const Context& ctx, const std::string& skill_id, const std::string& set, Args args,
                                  std::string_view failure) {
  if (!db_) return Fail(ErrDBNotInitialized());
  args.emplace_back(skill_id);
  auto r = db_->Exec(ctx, "UPDATE evolution.skills SET " + set + " WHERE id = ?", args);
  if (!r) return Fail(Wrap(r.error(), "{} (id={})", failure, skill_id));
  if (r->rows_affected == 0) return Fail(NotFound(skill_id));
  return Ok();
}

Status SkillRepository::UpdateStatus(const Context& ctx, const std::string& skill_id,
                                     const evolution::SkillStatus& status) {
  return UpdateOne(ctx, skill_id, "status = ?, updated_at = ?", {status, Time::Now()}, "更新技能状态失败");
}

// An empty string means leave unchanged, so this method cannot clear a field. A name and a
// definition give "name = ?, pattern = ?, code = ?, updated_at = ?" with the name, the definition
// twice and the time; UpdateOne then adds the id.
Status SkillRepository::Update(const Context& ctx, const std::string& skill_id, const std::string& name,
                               const std::string& description, const std::string& definition) {
  std::string set;
  Args args;
  auto add = [&](const char* column, const std::string& v) {
    // The comma depends on what is there already, so whichever field is given first starts the
    // list without one.
    set += set.empty() ? "" : ", ";
    set += column;
    set += " = ?";
    args.emplace_back(v);
  };
  if (!name.empty()) add("name", name);
  if (!description.empty()) add("description", description);
  if (!definition.empty()) {
    add("pattern", definition);
    add("code", definition);
  }
  // Has to be tested before updated_at is added, after which set is no longer empty. It returns
  // ahead of UpdateOne, so an unknown id is not noticed when nothing is given.
  if (set.empty()) return Ok();
  set += ", updated_at = ?";
  args.emplace_back(Time::Now());
  return UpdateOne(ctx, skill_id, set, std::move(args), "更新技能失败");
}

Status SkillRepository::UpdateReviewStatus(const Context& ctx, const std::string& skill_id,
                                           const std::string& review_status) {
  return UpdateOne(ctx, skill_id, "review_status = ?, updated_at = ?", {review_status, Time::Now()},
                   "更新审核状态失败");
}

// The database does the addition, so no count is read here first and two callers cannot overwrite
// each other's increment.
Status SkillRepository::IncrementUsage(const Context& ctx, const std::string& skill_id) {
  return UpdateOne(ctx, skill_id, "usage_count = usage_count + 1, updated_at = ?", {Time::Now()}, "增加使用计数失败");
}

Status SkillRepository::UpdateUsage(const Context& ctx, const std::string& skill_id) {
  // One reading for both columns, so last_used_at and updated_at are equal after a use.
  const Time now = Time::Now();
  return UpdateOne(ctx, skill_id, "usage_count = usage_count + 1, last_used_at = ?, updated_at = ?", {now, now},
                   "更新技能使用失败");
}

// The statement does not touch parent_id in other skills; GetLineage simply stops when a parent is
// gone.
Status SkillRepository::Delete(const Context& ctx, const std::string& skill_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto r = db_->Exec(ctx, "DELETE FROM evolution.skills WHERE id = ?", {skill_id});
  if (!r) return Fail(Wrap(r.error(), "删除技能失败 (id={})", skill_id));
  if (r->rows_affected == 0) return Fail(NotFound(skill_id));
  return Ok();
}

// Walks from the skill up through parent_id and reverses at the end. If C has parent B and B has
// parent A, the walk collects C, B, A and returns A, B, C. In a longer chain the oldest ancestors
// are the ones left out.
Result<std::vector<Skill>> SkillRepository::GetLineage(const Context& ctx, const std::string& skill_id) {
  if (!db_) return Fail(ErrDBNotInitialized());
  std::vector<Skill> out;
  std::set<std::string> visited;
  std::string current = skill_id;
  // An empty parent_id marks a root. The visited set stops a loop: if A and B name each other as
  // parent, starting at A collects A and B, then meets A again and ends.
  while (!current.empty() && out.size() < kMaxLineage && !visited.contains(current)) {
    visited.insert(current);
    auto row = db_->First(
        ctx, fmt::format("SELECT {} FROM evolution.skills WHERE id = ? ORDER BY id LIMIT 1", kColumns), {current});
    if (!row) {
      // A missing row ends the walk with what was collected, but a failed query discards it and
      // returns the error.
      if (IsRecordNotFound(row.error())) break;
      return Fail(Wrap(row.error(), "GetLineage query failed (id={})", current));
    }
    out.push_back(toDomain(*row));
    current = out.back().parent_id;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// where is pasted in as the end of the statement, so it may carry an ORDER BY, as in ScanAll, but
// must hold no outside values; those go into args. No limit is added here, so the full result is
// held in memory.
Result<std::vector<Skill>> SkillRepository::Scan(const Context& ctx, const std::string& where, const Args& args,
                                                 std::string_view failure) {
  if (!db_) return Fail(ErrDBNotInitialized());
  auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM evolution.skills WHERE {}", kColumns, where), args);
  if (!rows) return Fail(Wrap(rows.error(), failure));
  std::vector<Skill> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(toDomain(r));
  return out;
}

Result<std::vector<Skill>> SkillRepository::ScanAll(const Context& ctx) {
  // Listing order decides which of two similar skills the curator keeps.
  return Scan(ctx, "status = ? ORDER BY rowid", {std::string(evolution::kSkillStatusActive)}, "查询所有 active 技能失败");
}

// The bound itself is excluded: with min_usage 5, a skill needs at least 6 uses.
Result<std::vector<Skill>> SkillRepository::ScanHot(const Context& ctx, int64_t min_usage) {
  return Scan(ctx, "status = ? AND usage_count > ?", {std::string(evolution::kSkillStatusActive), min_usage},
              "查询热门技能失败");
}

// A used skill is judged by its last use and one never used by its creation time. One created long
// ago but used after before is therefore not returned, while an unused one of the same age is.
// NULL, empty text and a year 1 time count as never used.
Result<std::vector<Skill>> SkillRepository::ScanStale(const Context& ctx, const Time& before) {
  // {0} inserts the same condition twice, once negated, so exactly one branch applies to a row.
  // before is bound twice because each branch has its own placeholder.
  return Scan(ctx,
              fmt::format("status = ? AND ((NOT {0} AND last_used_at < ?) OR ({0} AND created_at < ?))", kNeverUsed),
              {std::string(evolution::kSkillStatusActive), before, before}, "查询过期技能失败");
}

}  // namespace tovarin::storage
