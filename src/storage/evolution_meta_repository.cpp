/*
 * Keeps evolution counters and per-user turn counts in row 1 of evolution_meta, and appends
 * workflow duration samples to a table of their own. A write to the meta row opens a transaction,
 * has a helper insert the row if it is missing, and then runs an UPDATE on it. Turn counts are
 * stored as one JSON object in a text column, so changing one user's count means decoding, merging
 * and encoding the whole map. Load and Save treat that map as optional, so counters can be saved
 * without touching the counts.
 */
#include "storage/evolution_meta_repository.hpp"

namespace tovarin::storage {

using evolution::EvolutionMeta;

namespace {

// Load reads these columns by name, so a field it fills needs its column in this list.
constexpr const char* kSelectRow =
    "SELECT last_evolution_at, skills_generated_total, patterns_discovered_total, interaction_count, last_obs_at, "
    "turn_counts FROM evolution_meta WHERE id = 1";

// Stores the zero time as SQL NULL; Load reads NULL back as the zero time.
Arg TimeOrNull(const Time& t) { return t.IsZero() ? Arg::Null() : Arg(t); }

// Makes row 1 when it is missing. The insert ignores a row that another
// writer made in between, so two first writes never fail.
Status EnsureRow(const Context& ctx, Querier& q, const Args& values) {
  // An existing row ends the call here with the values unused, so this never overwrites stored
  // data.
  TOVARIN_ASSIGN_OR_RETURN(const auto row, q.QueryRow(ctx, "SELECT id FROM evolution_meta WHERE id = 1"));
  if (row) return Ok();
  // The seven values bind by position after the fixed id 1: time, three counters, time, turn
  // counts, updated_at. Callers must pass them in that order.
  TOVARIN_TRY(q.Exec(ctx,
                     "INSERT INTO evolution_meta (id, last_evolution_at, skills_generated_total, "
                     "patterns_discovered_total, interaction_count, last_obs_at, turn_counts, updated_at) "
                     "VALUES (1, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
                     values));
  return Ok();
}

Status EnsureEmptyRow(const Context& ctx, Querier& q) {
  // Follows the column order of the INSERT in EnsureRow: both times start as NULL and the three
  // counters at 0.
  return EnsureRow(ctx, q, {Arg::Null(), 0, 0, 0, Arg::Null(), "", Time::Now()});
}

// Entries that are integers; anything else is skipped.
std::map<std::string, int64_t> DecodeTurnCounts(const std::string& text) {
  std::map<std::string, int64_t> out;
  auto j = ParseJson(text);
  // Text that does not parse, or is no object, gives an empty map and no error, so TouchTurnCount
  // can start afresh from it.
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // {"u1":7,"u2":"x"} decodes to u1=7 alone. Load compares sizes to notice such a loss.
    if (auto n = JsonInt64(*it)) out[it.key()] = *n;
  }
  return out;
}

std::string EncodeTurnCounts(const std::map<std::string, int64_t>& counts) {
  // Starting from an explicit object makes an empty map encode as {}.
  SortedJson obj = SortedJson::object();
  for (const auto& [k, v] : counts) obj[k] = v;
  return Dump(obj);
}

}  // namespace

std::shared_ptr<EvolutionMetaRepository> NewEvolutionMetaRepository(DBPtr db, logging::Logger logger) {
  return std::make_shared<EvolutionMetaRepository>(std::move(db), std::move(logger));
}

Result<EvolutionMeta> EvolutionMetaRepository::Load(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(const auto row, db_->QueryRow(ctx, kSelectRow));
  EvolutionMeta meta;
  // No row is a normal state, not an error: the default meta goes back and nothing is inserted.
  if (!row) return meta;
  meta.last_evolution = row->TimeOf("last_evolution_at");
  meta.skills_generated_total = row->Int("skills_generated_total");
  meta.patterns_discovered_total = row->Int("patterns_discovered_total");
  meta.interaction_count = row->Int("interaction_count");
  meta.last_observed_at = row->TimeOf("last_obs_at");
  if (const std::string text = row->Text("turn_counts"); !text.empty()) {
    auto j = ParseJson(text);
    if (j && j->is_object() && !j->empty()) {
      auto counts = DecodeTurnCounts(text);
      // All or nothing: {"u1":7,"u2":"x"} has two entries but only one decodes, so 1 != 2 and the
      // counts stay absent. A Save of this meta then leaves the stored text alone and does not
      // replace it with a partial map.
      if (counts.size() == j->size()) meta.turn_counts = std::move(counts);
    }
  }
  return meta;
}

Status EvolutionMetaRepository::Save(const Context& ctx, const EvolutionMeta& meta) {
  if (!db_) return Fail(ErrDBNotInitialized());
  const Time now = Time::Now();
  const Arg last_evolution = TimeOrNull(meta.last_evolution);
  const Arg last_obs = TimeOrNull(meta.last_observed_at);
  const std::string turn_counts = meta.turn_counts ? EncodeTurnCounts(*meta.turn_counts) : "";
  return db_->Transaction(ctx, [&](Tx& tx) -> Status {
    // On a missing row this inserts the full values and the UPDATE below repeats them; on an
    // existing row only the UPDATE takes effect.
    TOVARIN_TRY(EnsureRow(ctx, tx,
                          {last_evolution, meta.skills_generated_total, meta.patterns_discovered_total,
                           meta.interaction_count, last_obs, turn_counts, now}));
    std::string sql =
        "UPDATE evolution_meta SET last_evolution_at = ?, skills_generated_total = ?, patterns_discovered_total = ?, "
        "interaction_count = ?, last_obs_at = ?, updated_at = ?";
    // Six arguments match the six placeholders above. The optional turn_counts goes to the end of
    // both the SQL and this list, which keeps positions aligned.
    Args args{last_evolution,
              meta.skills_generated_total,
              meta.patterns_discovered_total,
              meta.interaction_count,
              last_obs,
              now};
    // Absent turn counts leave the stored ones: the reviewer writes them, not the engine.
    if (meta.turn_counts) {
      sql += ", turn_counts = ?";
      args.emplace_back(turn_counts);
    }
    // WHERE is added last because the optional SET item has to come before it.
    TOVARIN_TRY(tx.Exec(ctx, sql + " WHERE id = 1", args));
    return Ok();
  });
}

Status EvolutionMetaRepository::TouchInteraction(const Context& ctx, int64_t interaction_count,
                                                 const Time& last_observed_at) {
  if (!db_) return Fail(ErrDBNotInitialized());
  return db_->Transaction(ctx, [&](Tx& tx) -> Status {
    // The row must exist first: an UPDATE that matches no row is not an SQL error, and the
    // affected count is not checked here.
    TOVARIN_TRY(EnsureEmptyRow(ctx, tx));
    // Unlike Save, a zero time here keeps the stored last_obs_at, so that column is left out of
    // the statement.
    if (last_observed_at.IsZero()) {
      TOVARIN_TRY(tx.Exec(ctx, "UPDATE evolution_meta SET interaction_count = ?, updated_at = ? WHERE id = 1",
                          {interaction_count, Time::Now()}));
    } else {
      TOVARIN_TRY(
          tx.Exec(ctx, "UPDATE evolution_meta SET interaction_count = ?, last_obs_at = ?, updated_at = ? WHERE id = 1",
                  {interaction_count, last_observed_at, Time::Now()}));
    }
    return Ok();
  });
}

Status EvolutionMetaRepository::TouchTurnCount(const Context& ctx, const std::string& user_id, int64_t count) {
  if (!db_) return Fail(ErrDBNotInitialized());
  if (user_id.empty()) return Ok();
  // Users' turns arrive concurrently: reading, merging and writing back the
  // whole map in one transaction keeps every other user's count.
  return db_->Transaction(ctx, [&](Tx& tx) -> Status {
    TOVARIN_TRY(EnsureEmptyRow(ctx, tx));
    TOVARIN_ASSIGN_OR_RETURN(const auto text, tx.QueryRow(ctx, "SELECT turn_counts FROM evolution_meta WHERE id = 1"));
    std::map<std::string, int64_t> counts;
    // Undecodable text counts as an empty map, and entries that are not integers are dropped, so
    // neither survives the write below.
    if (text) counts = DecodeTurnCounts(text->Text("turn_counts"));
    // Sets the count and does not add to it: 9 after 7 stores 9.
    counts[user_id] = count;
    TOVARIN_TRY(tx.Exec(ctx, "UPDATE evolution_meta SET turn_counts = ?, updated_at = ? WHERE id = 1",
                        {EncodeTurnCounts(counts), Time::Now()}));
    return Ok();
  });
}

Status EvolutionMetaRepository::SaveTurnCount(const Context& ctx, const std::string& user_id, int64_t count) {
  return TouchTurnCount(ctx, user_id, count);
}

Result<std::map<std::string, int64_t>> EvolutionMetaRepository::LoadTurnCounts(const Context& ctx) {
  if (!db_) return Fail(ErrDBNotInitialized());
  TOVARIN_ASSIGN_OR_RETURN(const auto row, db_->QueryRow(ctx, "SELECT turn_counts FROM evolution_meta WHERE id = 1"));
  if (!row) return std::map<std::string, int64_t>();
  // More lenient than Load: {"u1":7,"u2":"x"} still gives u1=7 here.
  return DecodeTurnCounts(row->Text("turn_counts"));
}

// ---- execution statistics -------------------------------------------------------------

std::shared_ptr<ExecutionStatRecorder> NewExecutionStatRecorder(DBPtr db) {
  return std::make_shared<ExecutionStatRecorder>(std::move(db));
}

Status ExecutionStatRecorder::RecordStat(const Context& ctx, const std::string& category, int64_t duration_ms) {
  if (!db_) return Ok();
  TOVARIN_TRY(db_->Exec(ctx,
                        "INSERT INTO workflow_execution_stats (category, duration_ms, created_at) VALUES (?, ?, ?)",
                        {category, duration_ms, Time::Now()}));
  return Ok();
}

Result<std::map<std::string, std::vector<int64_t>>> ExecutionStatRecorder::LoadStats(const Context& ctx) {
  std::map<std::string, std::vector<int64_t>> out;
  if (!db_) return out;
  TOVARIN_TRY(db_->QueryEach(ctx, "SELECT category, duration_ms FROM workflow_execution_stats ORDER BY id ASC", {},
                             [&](const Row& r) {
                               // The first sample of a category creates its vector. Rows (llm,
                               // 1200), (subagent, 50), (llm, 800) give llm {1200, 800} and
                               // subagent {50}, because ORDER BY id keeps insertion order.
                               out[r.Text(size_t{0})].push_back(r.Int(size_t{1}));
                               return true;
                             }));
  return out;
}

}  // namespace tovarin::storage
