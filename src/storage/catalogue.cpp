/*
 * Declares the storage tables as data, turns the declarations into CREATE statements and keeps
 * them in one process-wide list. BuiltinTables describes the tables with short helpers, and the
 * Catalogue constructor moves them into slots keyed by full name. A position above zero marks a
 * table of the start-up migration, zero one that is set up elsewhere. Register and AddColumns
 * change the slots later under the same mutex that the lookups take. Lookups hand out pointers to
 * definitions that the slots still own.
 */
#include "storage/catalogue.hpp"

#include <fmt/format.h>

namespace tovarin::storage {

// ---- declarations ----------------------------------------------------------------------

ColumnDef ColumnDef::NotNull() const {
  // The modifiers work on a copy and return it, so they can be chained on a temporary, as in
  // Col("name", "text").NotNull().Default("0"), without changing a shared column.
  ColumnDef c = *this;
  c.not_null = true;
  return c;
}
ColumnDef ColumnDef::PK() const {
  ColumnDef c = *this;
  // Sets a flag only. Definition does not print it; CreateSQL gathers the flagged columns into one
  // PRIMARY KEY clause, which also allows a key of several columns.
  c.primary_key = true;
  return c;
}
ColumnDef ColumnDef::Default(std::string sql) const {
  ColumnDef c = *this;
  // The string goes into the statement as SQL, unquoted. That suits 0 or false; plain text has to
  // go through DefaultText.
  c.default_sql = std::move(sql);
  return c;
}
ColumnDef ColumnDef::DefaultText(std::string_view text) const {
  // Builds an SQL string literal: a single quote inside the text is doubled, so it's becomes
  // 'it''s', and an empty text becomes two quotes, which is a default of '' and not a missing
  // default.
  std::string quoted = "'";
  for (char ch : text) {
    quoted += ch;
    if (ch == '\'') quoted += '\'';
  }
  quoted += "'";
  return Default(std::move(quoted));
}

std::string ColumnDef::Definition() const {
  // Gives, for example, "status" varchar(32) NOT NULL DEFAULT 'active'. The name is put between
  // double quotes unchanged, so it must not contain one. The type is copied as written and may
  // carry a constraint of its own, as AutoId does.
  std::string out = "\"" + name + "\" " + type;
  if (not_null) out += " NOT NULL";
  if (default_sql) out += " DEFAULT " + *default_sql;
  return out;
}

// Gives auth.tenants with a schema and plain channels without one. Catalogue uses this string as
// the key of a slot, so lookups must include the schema.
std::string TableDef::FullName() const { return schema.empty() ? name : schema + "." + name; }

// Compares names exactly, including case. The pointer leads into the columns vector, so adding a
// column can leave it dangling.
const ColumnDef* TableDef::Find(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

// Keeps declaration order, which becomes the column order of a composite key in CreateSQL. Empty
// when no column is flagged.
std::vector<std::string> TableDef::PrimaryKey() const {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (c.primary_key) out.push_back(c.name);
  }
  return out;
}

std::vector<std::string> TableDef::ColumnNames() const {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(c.name);
  return out;
}

// Joins the names without quotes, as in id, name, status, while the CREATE statements quote them.
// The order is that of the declaration.
std::string TableDef::ColumnList() const {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

std::string TableDef::CreateSQL() const {
  std::string defs;
  // Set when a column type already contains the key clause, as with integer PRIMARY KEY
  // AUTOINCREMENT. A second clause at table level would make the statement invalid, so it is then
  // left out. The search is case-sensitive, so such a type must spell PRIMARY KEY in capitals.
  bool inline_pk = false;
  for (const auto& c : columns) {
    if (!defs.empty()) defs += ", ";
    std::string d = c.Definition();
    if (d.find("PRIMARY KEY") != std::string::npos) inline_pk = true;
    defs += d;
  }
  auto pk = PrimaryKey();
  if (!inline_pk && !pk.empty()) {
    std::string cols;
    // The first name opens with a quote and later ones with a comma as well, so a and b give "a",
    // "b".
    for (const auto& p : pk) cols += (cols.empty() ? "\"" : ", \"") + p + "\"";
    defs += ", PRIMARY KEY (" + cols + ")";
  }
  // IF NOT EXISTS leaves an existing table untouched, so this statement does not bring a column
  // declared later into a database that already has the table.
  return fmt::format("CREATE TABLE IF NOT EXISTS {} ({})", FullName(), defs);
}

std::string TableDef::CreateIndexSQL(const IndexDef& index) const {
  std::string cols;
  for (const auto& c : index.columns) cols += (cols.empty() ? "\"" : ", \"") + c + "\"";
  // In SQLite the schema belongs on the index name, and the table after ON stands without one: an
  // index i on table t in schema auth reads CREATE INDEX IF NOT EXISTS auth.i ON t("c"). That is
  // why name is used below and not FullName().
  std::string iname = schema.empty() ? index.name : schema + "." + index.name;
  return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {}({})", index.unique ? "UNIQUE " : "", iname, name, cols);
}

// ---- the tables ---------------------------------------------------------------------------

namespace {

// The arguments must follow the member order of TableDef, since the braces fill it by position.
// Leaving out idx declares a table without indexes.
TableDef T(std::string schema, std::string name, std::vector<ColumnDef> cols, std::vector<IndexDef> idx = {}) {
  return TableDef{std::move(schema), std::move(name), std::move(cols), std::move(idx)};
}

// Shorthands for the common column shapes.
ColumnDef Id(std::string type = "uuid") { return Col("id", std::move(type)).PK(); }
ColumnDef Text(std::string name) { return Col(std::move(name), "text"); }
ColumnDef Time(std::string name) { return Col(std::move(name), "datetime"); }
ColumnDef Int(std::string name) { return Col(std::move(name), "integer"); }
// The key clause sits inside the type because SQLite accepts AUTOINCREMENT only right after a
// column's own PRIMARY KEY. The PK() flag is still needed so that PrimaryKey() reports the column;
// CreateSQL notices the inline clause and does not write a second one.
ColumnDef AutoId() { return Col("id", "integer PRIMARY KEY AUTOINCREMENT").PK(); }
IndexDef Idx(std::string name, std::vector<std::string> cols) {
  return IndexDef{std::move(name), std::move(cols), false};
}
// Uniqueness covers the combination of the columns, not each by itself.
IndexDef Uniq(std::string name, std::vector<std::string> cols) {
  return IndexDef{std::move(name), std::move(cols), true};
}
// One plain index per named column, named as the table's full creation names them.
std::vector<IndexDef> PerColumn(const std::string& table, std::vector<std::string> cols) {
  // For agent_tasks with status and account_id this gives idx_agent_tasks_status and
  // idx_agent_tasks_account_id. A changed name would create a second index beside the one an
  // existing database already has.
  std::vector<IndexDef> out;
  for (auto& c : cols) out.push_back(Idx("idx_" + table + "_" + c, {c}));
  return out;
}

// Holds either a definition or a reserved_name, never both: add fills the first and reserve the
// second.
struct Builtin {
  int position;
  std::string created_by;
  std::optional<TableDef> def;  // nullopt: reserved for another area
  std::string reserved_name;
};

// The order of the calls matters, because the catalogue keeps it and does not sort by position. A
// new migrated table therefore has to be added at its place in the sequence, with a number of its
// own.
std::vector<Builtin> BuiltinTables() {
  const std::string mig = "start-up migration";
  std::vector<Builtin> b;
  // Position 0 doubles as the switch for the label: 0 gives "own set-up", a higher number
  // "start-up migration".
  auto add = [&](int pos, TableDef def) { b.push_back(Builtin{pos, pos ? mig : "own set-up", std::move(def), {}}); };
  // Keeps a name and a place without columns. The label becomes, for example, "start-up migration
  // (declared by the marketplace)".
  auto reserve = [&](int pos, std::string name, std::string owner) {
    b.push_back(Builtin{pos, mig + " (declared by " + owner + ")", std::nullopt, std::move(name)});
  };

  // The time columns are declared first, so id is the fourth column. ColumnNames and ColumnList
  // follow this order, and code that reads by position has to as well.
  add(1, T("auth", "tenants",
           {Time("created_at"), Time("updated_at"), Time("deleted_at"), Id(), Col("name", "varchar(255)").NotNull(),
            Text("description"), Col("owner_id", "uuid").NotNull(),
            Col("status", "varchar(32)").NotNull().DefaultText("active"),
            Col("quota_llm_tokens", "bigint").NotNull().Default("0"), Col("contact_email", "varchar(255)")}));
  add(2, T("auth", "users",
           {Id("text"), Text("tenant_id"), Text("account_id"), Text("username"),
            Col("is_locked", "numeric").Default("false"), Time("created_at"), Time("updated_at"), Time("deleted_at")}));
  add(3, T("auth", "refresh_tokens",
           {Id(), Col("user_id", "varchar(64)").NotNull(), Col("token_hash", "varchar(128)").NotNull(),
            Time("expires_at").NotNull(), Col("revoked", "numeric").NotNull().Default("false"), Time("created_at")}));
  add(4, T("auth", "api_keys",
           {Id(), Text("tenant_id").NotNull(), Text("account_id"), Text("user_id").NotNull(), Text("name").NotNull(),
            Text("key_prefix").NotNull(), Text("key_hash").NotNull(), Col("scopes", "jsonb"),
            Col("allowed_ips", "jsonb"), Time("last_used_at"), Time("expires_at"),
            Text("status").NotNull().DefaultText("ACTIVE"), Time("created_at"), Time("updated_at")}));
  add(5, T("chat", "sessions",
           {Id(), Text("tenant_id").NotNull(), Text("user_id").NotNull(), Text("account_id"), Text("title"),
            Col("summary", "TEXT"), Text("type").DefaultText("chat"), Text("title_source").DefaultText("fallback"),
            Time("created_at"), Time("updated_at")}));
  // A default applies when an insert leaves the column out. Columns such as seq and status are not
  // NOT NULL, so an explicit NULL is still stored as NULL, and readers must allow for it.
  add(6, T("chat", "messages",
           {Id(), Text("tenant_id").NotNull(), Text("session_id").NotNull(), Col("role", "VARCHAR(32)").NotNull(),
            Col("content", "TEXT").NotNull(), Time("created_at"), Int("prompt_tokens").Default("0"),
            Int("completion_tokens").Default("0"), Int("total_tokens").Default("0"),
            Col("model", "VARCHAR(64)").DefaultText(""), Col("reasoning", "TEXT"), Col("tool_calls", "TEXT"),
            Col("status", "VARCHAR(16)").DefaultText("done"), Col("request_id", "VARCHAR(64)"), Int("seq").Default("0"),
            Time("updated_at")}));
  // SQLite accepts type names it does not know, such as tsvector, uuid or jsonb. They get numeric
  // affinity, and text that does not look like a number is still stored as text.
  add(7, T("memory", "memories",
           {Id(), Text("tenant_id").NotNull(), Text("user_id"), Text("account_id"), Text("memory_type").NotNull(),
            Text("content").NotNull(), Col("importance_score", "real"), Int("access_count"), Time("last_accessed_at"),
            Time("created_at"), Time("updated_at"), Col("search_vector", "tsvector"),
            Col("topic", "varchar(60)").DefaultText(""), Text("entities").DefaultText(""),
            Text("actions").DefaultText(""), Text("session_id"), Text("metadata"), Time("expires_at")}));
  // A row cannot be stored without dimensions and model, so a reader of the blob can rely on
  // finding both beside it.
  add(8, T("memory", "memory_embeddings",
           {Id(), Text("memory_id").NotNull(), Text("account_id"), Col("embedding", "blob").NotNull(),
            Int("dimensions").NotNull(), Text("model").NotNull(), Time("created_at")}));
  add(9,
      T("knowledge", "documents",
        {Id(), Text("tenant_id").NotNull(), Text("account_id"), Col("title", "varchar(255)").NotNull(), Text("content"),
         Col("source", "varchar(64)"), Col("content_hash", "varchar(64)"), Time("created_at"), Time("updated_at")}));
  // The chunk vector column (embedding BLOB) is not declared here: the
  // migration adds it separately to every chunks table that lacks it.
  add(10,
      T("knowledge", "chunks",
        {Id(), Text("tenant_id").NotNull(), Text("account_id"), Text("document_id").NotNull(),
         Text("content").NotNull(), Int("retrieval_count").Default("0"), Time("last_retrieved"), Time("created_at")}));
  // A row inserted without a status starts as 'draft', while review_status has no default and
  // starts as NULL.
  add(11, T("evolution", "skills",
            {Id(),
             Text("tenant_id").NotNull(),
             Text("name").NotNull(),
             Text("type"),
             Text("description"),
             Text("pattern"),
             Text("pattern_type"),
             Text("code"),
             Col("tool_definition", "jsonb"),
             Col("confidence", "real"),
             Col("auto_approve", "numeric"),
             Text("status").DefaultText("draft"),
             Text("review_status"),
             Int("usage_count").Default("0"),
             Time("created_at"),
             Time("updated_at"),
             Col("parent_id", "uuid"),
             Time("last_used_at"),
             Text("tags"),
             Text("raw_content")}));
  add(12, T("asset", "asset_ownerships",
            {Id(), Text("tenant_id").NotNull(), Text("account_id"), Text("asset_type").NotNull(),
             Text("asset_id").NotNull(), Text("owner_user_id").NotNull(), Text("status").DefaultText("active"),
             Time("created_at")}));
  add(13, T("gdpr", "consents",
            {Id(), Text("tenant_id").NotNull(), Text("account_id"), Text("user_id").NotNull(), Text("type").NotNull(),
             Text("status").NotNull(), Time("granted_at"), Time("withdrawn_at"), Time("expires_at"), Text("policy"),
             Text("policy_version"), Text("ip_address"), Text("user_agent"), Time("created_at")}));
  // Unlike consents, this table has no tenant_id, so its rows cannot be filtered by tenant.
  add(14, T("gdpr", "consent_policies",
            {Id(), Text("type").NotNull(), Text("name").NotNull(), Text("description"), Col("required", "numeric"),
             Text("default_status"), Text("version"), Time("effective_date"), Int("retention_period_ns"),
             Col("withdrawal_enabled", "numeric"), Time("updated_at")}));
  // The unique index spans three columns, so two agents may each hold a file with the same path.
  add(15, T("", "persona_files",
            {Id("TEXT"), Col("account_id", "TEXT"), Col("agent_id", "TEXT").NotNull(), Col("path", "TEXT").NotNull(),
             Col("content", "TEXT").NotNull(), Time("updated_at")},
            {Uniq("idx_agent_path", {"account_id", "agent_id", "path"})}));
  // The name alone is unique, so the same model name cannot be stored twice for two providers or
  // accounts. An insert that gives just a name yields an enabled row that is not custom, not the
  // default and not locked.
  add(16, T("", "model_registry",
            {AutoId(),
             Text("name").NotNull(),
             Text("provider").NotNull().DefaultText(""),
             Text("display_name").DefaultText(""),
             Int("max_tokens").Default("16384"),
             Int("context_window").Default("0"),
             Col("enabled", "boolean").NotNull().Default("true"),
             Text("api_base").DefaultText(""),
             Text("api_key").DefaultText(""),
             Col("is_custom", "boolean").NotNull().Default("false"),
             Text("category").DefaultText(""),
             Text("capabilities"),
             Col("cost_per_m_input", "real").Default("0"),
             Col("cost_per_m_output", "real").Default("0"),
             Col("is_default", "boolean").NotNull().Default("false"),
             Text("fallback_from"),
             Col("is_locked", "boolean").NotNull().Default("false"),
             Col("routing_method", "varchar(16)").NotNull().DefaultText(""),
             Text("account_id"),
             Time("created_at"),
             Time("updated_at")},
            {Uniq("idx_model_registry_name", {"name"}), Idx("idx_model_registry_account", {"account_id"})}));
  add(17,
      T("", "agent_templates",
        {Id(), Text("name").NotNull(), Text("display_name").NotNull(), Text("description"),
         Text("system_prompt").NotNull(), Text("tools").NotNull().DefaultText("[]"), Text("kb_id"), Text("session_id"),
         Text("capabilities").NotNull().DefaultText("[]"), Col("is_system", "numeric").NotNull().Default("false"),
         Text("state").NotNull().DefaultText("IDLE"), Text("account_id"), Time("created_at"), Time("updated_at")}));
  // The task id is the key, so a task has at most one run row and a second insert with the same id
  // fails.
  add(18, T("", "agent_runs",
            {Col("task_id", "varchar(64)").PK(), Text("agent_id").NotNull(), Col("agent_name", "varchar(128)"),
             Col("status", "varchar(16)").NotNull().DefaultText("running"), Text("input"), Text("output"),
             Int("tokens_in").Default("0"), Int("tokens_out").Default("0"), Int("duration_ms").Default("0"),
             Text("error"), Time("created_at"), Time("updated_at")}));
  add(19, T("", "knowledge_bases",
            {Id(), Text("name").NotNull(), Text("description"), Text("owner_agent_id"), Text("account_id"),
             Time("created_at")}));
  add(20, T("", "knowledge_documents",
            {Id(), Text("kb_id").NotNull(), Text("account_id"), Text("title").NotNull(), Text("content").NotNull(),
             Time("created_at")}));
  add(21, T("", "scheduler_tasks",
            {Id("text"), Col("title", "varchar(200)").DefaultText(""), Col("description", "TEXT"), Text("cron_expr"),
             Text("schedule_type").DefaultText("cron"), Int("retries_done").Default("0"), Time("next_run_at"),
             Text("status").DefaultText("active"), Time("created_at")}));
  // Both indexes are plain, so one execution may have several checkpoints.
  add(22, T("", "dag_checkpoints",
            {Id("text"), Text("execution_id").NotNull(), Text("execution_type").NotNull(), Text("state_json"),
             Text("node_results_json"), Text("metadata_json"), Text("execution_json"), Time("created_at"),
             Time("expires_at")},
            PerColumn("dag_checkpoints", {"execution_id", "execution_type"})));
  add(23, T("", "workflow_blueprint_versions",
            {Id("text"), Text("blueprint_name").NotNull(), Text("version").NotNull(), Text("specs_json").NotNull(),
             Text("status").DefaultText("candidate"), Text("parent_version"), Text("changes_json"),
             Col("estimated_improvement", "real").Default("0"), Int("execution_count").Default("0"),
             Int("avg_duration_ms").Default("0"), Time("created_at"), Time("activated_at")}));
  add(24, T("", "workflow_execution_traces",
            {Id("text"), Text("execution_id").NotNull(), Text("blueprint_name").NotNull(), Text("version"),
             Int("num_nodes"), Int("num_success"), Int("num_failed"), Int("total_duration_ms"), Time("created_at")}));
  // The category is the key here, which allows one override row per category. The statistics table
  // below has its own numeric id and takes many rows for the same category.
  add(25,
      T("", "workflow_category_overrides",
        {Text("category").PK(), Int("timeout_ms"), Int("retry_count"), Text("source_version"), Time("updated_at")}));
  add(26, T("", "workflow_execution_stats", {AutoId(), Text("category"), Int("duration_ms"), Time("created_at")}));
  // The counters are NOT NULL with a default of 0. Adding one to NULL gives NULL in SQL, so a
  // counter that could be empty would stay empty.
  add(27, T("", "evolution_meta",
            {AutoId(), Time("last_evolution_at"), Int("skills_generated_total").NotNull().Default("0"),
             Int("patterns_discovered_total").NotNull().Default("0"), Int("interaction_count").NotNull().Default("0"),
             Time("last_obs_at"), Text("turn_counts"), Time("updated_at")}));
  add(28, T("", "supervisor_heartbeats",
            {AutoId(), Time("heartbeat_at").NotNull(), Text("tenant_id").DefaultText(""),
             Text("suspicious_items").NotNull().DefaultText("[]"),
             Col("l1_triggered", "numeric").NotNull().Default("false"), Text("l1_run_id").DefaultText(""),
             Text("l1_decision").DefaultText(""), Text("actions_taken").NotNull().DefaultText("[]"),
             Int("duration_ms").NotNull().Default("0")}));
  // depends_on and tags default to an empty JSON list and metadata to an empty JSON object, so a
  // row inserted without them still holds text that parses.
  add(29, T("", "kanban_tasks",
            {Id(), Col("board_id", "varchar(64)").NotNull().DefaultText("default"), Text("account_id"),
             Text("title").NotNull(), Text("description").NotNull().DefaultText(""),
             Col("status", "varchar(20)").NotNull().DefaultText("todo"),
             Col("block_kind", "varchar(20)").NotNull().DefaultText(""),
             Col("assignee_id", "varchar(64)").NotNull().DefaultText(""),
             Col("agent_id", "varchar(128)").NotNull().DefaultText(""), Int("priority").Default("0"),
             Int("board_order").Default("0"), Text("depends_on").NotNull().DefaultText("[]"),
             Text("handoff_context").NotNull().DefaultText(""), Text("result_summary").NotNull().DefaultText(""),
             Text("error_message").NotNull().DefaultText(""), Text("tags").NotNull().DefaultText("[]"),
             Text("metadata").NotNull().DefaultText("{}"), Time("created_at"), Time("updated_at")}));
  add(30, T("", "kanban_comments",
            {Id(), Col("task_id", "varchar(64)").NotNull(), Text("account_id"),
             Col("author", "varchar(128)").NotNull().DefaultText(""), Text("content").NotNull(), Time("created_at")}));
  // Positions 31 to 35 have no definition yet. MigrationList skips them and Find returns null
  // until Register supplies one; the table then appears at its reserved place, ahead of position
  // 36.
  reserve(31, "marketplace_skills_cache", "the marketplace");
  reserve(32, "marketplace_mcp_cache", "the marketplace");
  reserve(33, "marketplace_installed_connectors", "the marketplace");
  reserve(34, "marketplace_installed_skills", "the marketplace");
  reserve(35, "marketplace_sync_log", "the marketplace");
  // Here seq is NOT NULL without a default, unlike in messages, so an insert has to supply it.
  add(36, T("chat", "trajectories",
            {Id(), Text("tenant_id").NotNull(), Text("session_id").NotNull(), Int("turn"), Int("round"),
             Text("event_type").NotNull(), Text("payload"), Int("seq").NotNull(), Time("created_at")}));
  add(37, T("chat", "artifacts",
            {Id(), Text("tenant_id").NotNull(), Text("conversation_id").NotNull(), Text("file_name").NotNull(),
             Text("file_path").NotNull(), Text("ext"), Int("size").Default("0"), Text("mime_type"),
             Text("source_agent"), Text("source_task"), Time("created_at")}));
  add(38, T("chat", "agent_activities",
            {Id(), Text("tenant_id").NotNull(), Text("conversation_id").NotNull(), Text("tool_call_id"),
             Col("kind", "VARCHAR(16)").NotNull(), Col("label", "VARCHAR(64)").NotNull(), Col("task", "TEXT"),
             Col("status", "VARCHAR(16)").NotNull(), Text("session_id"), Col("summary", "TEXT"), Col("error", "TEXT"),
             Time("started_at"), Time("finished_at"), Time("created_at")}));
  // One wide table serves several event types, so just tenant_id, conversation_id and event_type
  // are NOT NULL. The other fields may be NULL, depending on the event.
  add(39, T("chat", "dag_run_events",
            {Id(), Text("tenant_id").NotNull(), Text("conversation_id").NotNull(),
             Col("event_type", "VARCHAR(16)").NotNull(), Text("task_id"), Col("goal", "TEXT"),
             Col("status", "VARCHAR(16)"), Col("progress", "real").Default("0"), Col("error", "TEXT"), Text("node_id"),
             Text("node_name"), Col("sub_type", "VARCHAR(32)"), Col("content", "TEXT"), Text("tool_name"),
             Col("tool_args", "TEXT"), Col("result", "TEXT"), Col("success", "numeric").Default("false"),
             Col("steps_json", "TEXT"), Time("created_at")}));
  add(40, T("knowledge", "mining_results",
            {Id(), Text("tenant_id").NotNull(), Col("document_id", "uuid"), Col("result_type", "varchar(64)").NotNull(),
             Col("result_data", "jsonb").NotNull(), Col("status", "varchar(32)").NotNull().DefaultText("pending"),
             Time("created_at"), Time("updated_at")}));
  add(41,
      T("", "maintenance_log",
        {Id(), Text("tenant_id").NotNull(), Col("action", "varchar(32)").NotNull(), Col("target_kind", "varchar(32)"),
         Int("target_count").NotNull().Default("0"), Text("deleted_ids"), Text("note"), Time("created_at")}));

  // Tables made by their repositories' own set-up (columns and indexes).
  add(0, T("", "channels",
           {Id("text"), Text("channel_code").NotNull(), Text("name").NotNull(), Text("contact"),
            Text("status").NotNull().DefaultText("active"), Time("created_at"), Time("updated_at")},
           {Uniq("idx_channels_channel_code", {"channel_code"})}));
  // One row per date, provider and model. Writing the same combination again has to update the
  // row, because a second plain insert fails.
  add(0, T("", "billing_reconciliation_log",
           {AutoId(), Col("date", "varchar(10)").NotNull(), Col("provider", "varchar(64)").NotNull(),
            Col("model", "varchar(128)").NotNull(), Int("tovarin_total_tokens").NotNull().Default("0"),
            Int("api_total_tokens").NotNull().Default("0"), Col("diff_percent", "real").NotNull().Default("0"),
            Col("status", "varchar(16)").NotNull().DefaultText("ok"), Text("detail").NotNull().DefaultText(""),
            Time("created_at")},
           {Uniq("idx_recon_date_provider_model", {"date", "provider", "model"})}));
  // Declaring a column here does not make the approval repository use it: kColumns, FromRow and
  // the insert in SavePending have to name it too. No column is marked NOT NULL, so a row may be
  // inserted with a few fields, as the repository's test does.
  add(0, T("", "approval_requests",
           {Text("approval_id").PK(), Text("session_id"), Text("task_id"), Text("tool"), Text("operation"),
            Text("category"), Text("risk"), Text("status"), Text("message"), Time("created_at"), Time("resolved_at"),
            Text("authorized_by"), Time("expires_at"), Text("scope_json")},
           PerColumn("approval_requests", {"session_id", "task_id", "status", "created_at"})));
  add(0, T("", "content_cards",
           {Id("text"), Text("tenant_id").NotNull().DefaultText("default"), Text("card_type").NotNull(),
            Text("title").NotNull(), Text("body"), Text("payload"), Text("source_key").NotNull(),
            Text("status").NotNull().DefaultText("published"), Int("sort_order").NotNull().Default("0"),
            Time("start_at"), Time("end_at"), Int("max_dismiss").NotNull().Default("0"), Text("seed_version"),
            Time("created_at"), Time("updated_at"), Time("deleted_at")},
           PerColumn("content_cards", {"tenant_id", "card_type", "source_key", "status", "start_at", "end_at",
                                       "created_at", "deleted_at"})));
  add(0, T("", "content_card_dismissals",
           {Id("text"), Text("card_id").NotNull(), Text("tenant_id").NotNull().DefaultText("default"),
            Text("user_id").NotNull().DefaultText("default"), Text("scope").NotNull().DefaultText("instance"),
            Time("expires_at"), Time("created_at")},
           PerColumn("content_card_dismissals", {"card_id", "tenant_id", "user_id", "expires_at", "created_at"})));
  add(0, T("", "scheduler_executions",
           {Id("text"), Text("schedule_id"), Text("status"), Time("started_at"), Time("finished_at"),
            Int("duration_ms"), Text("error"), Text("result"), Int("tokens"), Time("created_at")},
           PerColumn("scheduler_executions", {"schedule_id"})));
  add(0, T("", "scheduler_run_claims",
           {Id("text"), Text("schedule_id"), Text("schedule_type"), Text("title"), Text("description"),
            Time("started_at"), Time("created_at")}));
  add(0, T("", "agent_tasks",
           {Col("task_id", "varchar(64)").PK(), Col("conversation_id", "varchar(64)").NotNull(),
            Col("parent_task_id", "varchar(64)"), Col("task_type", "varchar(32)").NotNull(),
            Col("status", "varchar(32)").NotNull(), Col("model", "varchar(64)"), Col("account_id", "varchar(64)"),
            Col("title", "varchar(512)"), Col("progress_json", "TEXT"), Int("tokens_in"), Int("tokens_out"),
            Int("cost_points"), Col("error", "TEXT"), Time("created_at"), Time("updated_at")},
           PerColumn("agent_tasks", {"status", "account_id"})));
  // The combined index also serves a search by task_id alone, because that is its first column,
  // but it is of little use for a search by status alone.
  add(0, T("", "agent_task_instructions",
           {AutoId(), Col("task_id", "TEXT"), Col("content", "TEXT"), Col("status", "TEXT"), Time("created_at"),
            Time("consumed_at")},
           {Idx("idx_ati_task_status", {"task_id", "status"})}));
  add(0,
      T("", "goals",
        {Id("text"), Text("user_id").NotNull(), Text("account_id"), Text("objective").NotNull(),
         Text("status").NotNull().DefaultText("active"), Col("plan_text", "TEXT").DefaultText(""),
         Int("token_budget").Default("0"), Col("note", "TEXT").DefaultText(""), Time("created_at"), Time("updated_at")},
        {Idx("idx_goals_user_status", {"user_id", "status"}), Idx("idx_goals_account", {"account_id"})}));
  // The index on dedup_key is plain, so the database accepts a repeated key, and a writer that
  // wants one row per key has to check for itself.
  add(0, T("", "notifications",
           {Id("text"), Text("tenant_id").NotNull(), Text("actor_user_id").NotNull(), Text("account_id"),
            Text("type").NotNull(), Text("severity").NotNull().DefaultText("info"), Text("title").NotNull(),
            Text("body"), Text("source_type"), Text("source_id"), Text("dedup_key"), Text("payload"),
            Col("read", "numeric").NotNull().Default("false"), Col("dismissed", "numeric").NotNull().Default("false"),
            Time("created_at"), Time("read_at"), Time("deleted_at")},
           PerColumn("notifications", {"tenant_id", "actor_user_id", "account_id", "type", "source_type", "source_id",
                                       "dedup_key", "read", "created_at", "deleted_at"})));
  // created_at and synced_at are text here, not datetime, so the index on fingerprint and
  // created_at sorts them as strings. That matches time order just when the stored format sorts
  // that way, as fixed-width year-first times do.
  add(0, T("", "billing_transactions",
           {Id("text"), Text("fingerprint").NotNull(), Text("type").NotNull(), Int("amount_yuan").NotNull(),
            Int("balance_after").NotNull(), Text("detail"), Text("reference"), Text("created_at").NotNull(),
            Text("synced_at").NotNull(), Text("model_name"), Int("quota").NotNull().Default("0"),
            Int("prompt_tokens").NotNull().Default("0"), Int("completion_tokens").NotNull().Default("0"),
            Int("cache_tokens").NotNull().Default("0"), Text("source"), Int("quota_total").NotNull().Default("0")},
           {Idx("idx_bt_fp_created", {"fingerprint", "created_at"}), Idx("idx_bt_fp_ref", {"fingerprint", "reference"})}));
  return b;
}

}  // namespace

// ---- the catalogue ---------------------------------------------------------------------------

Catalogue::Catalogue() {
  // The returned vector lives until the loop ends, so moving the definitions out of it is allowed.
  // No lock is taken, since the object is still being built.
  for (auto& b : BuiltinTables()) {
    Slot s;
    s.position = b.position;
    s.created_by = b.created_by;
    if (b.def) {
      // The name has to be read before the next line moves the definition away.
      s.full_name = b.def->FullName();
      // Each definition gets its own heap allocation, so pointers handed out earlier stay valid
      // when slots_ grows.
      s.def = std::make_unique<TableDef>(std::move(*b.def));
    } else {
      s.full_name = b.reserved_name;
    }
    slots_.push_back(std::move(s));
  }
}

Catalogue& Catalogue::Get() {
  // Built on the first call; C++ guarantees that this happens once even when several threads
  // arrive together.
  static Catalogue c;
  return c;
}

// Does not lock, so the caller must hold mu_ and must not keep the result after releasing it. The
// search is linear and compares the full name, schema included.
Catalogue::Slot* Catalogue::FindSlot(std::string_view full_name) {
  for (auto& s : slots_) {
    if (s.full_name == full_name) return &s;
  }
  return nullptr;
}

const Catalogue::Slot* Catalogue::FindSlot(std::string_view full_name) const {
  for (const auto& s : slots_) {
    if (s.full_name == full_name) return &s;
  }
  return nullptr;
}

// Returns the tables in slot order, without reserved names and tables at position 0. The lock
// covers the building of the list and not later use of the pointers, so reading the definitions
// must not overlap with Register or AddColumns.
std::vector<const TableDef*> Catalogue::MigrationList() const {
  std::lock_guard g(mu_);
  std::vector<const TableDef*> out;
  for (const auto& s : slots_) {
    if (s.position > 0 && s.def) out.push_back(s.def.get());
  }
  return out;
}

std::vector<Catalogue::Entry> Catalogue::Entries() const {
  std::lock_guard g(mu_);
  std::vector<Entry> out;
  // Reserved names are included, with a null definition, so callers must check the pointer before
  // using it.
  for (const auto& s : slots_) out.push_back(Entry{s.position, s.full_name, s.created_by, s.def.get()});
  return out;
}

const TableDef* Catalogue::Find(std::string_view full_name) const {
  std::lock_guard g(mu_);
  const Slot* s = FindSlot(full_name);
  // Null can mean two things: the name is unknown, or it is reserved and has no definition yet.
  return s ? s->def.get() : nullptr;
}

bool Catalogue::Register(TableDef def, std::string created_by) {
  std::lock_guard g(mu_);
  // Taken before def is moved from, and used for both the lookup and a new slot.
  const std::string name = def.FullName();
  if (Slot* s = FindSlot(name)) {
    // Keep the address stable for holders of the old declaration.
    if (s->def) {
      *s->def = std::move(def);
    } else {
      s->def = std::make_unique<TableDef>(std::move(def));
    }
    // A slot of the start-up migration keeps its label even when another area supplies or replaces
    // the definition; its position and name stay as well.
    if (!created_by.empty() && s->position == 0) s->created_by = std::move(created_by);
    return true;
  }
  Slot s;
  // A name not seen before gets position 0, so it shows up in Entries and Find but not in
  // MigrationList.
  s.position = 0;
  s.full_name = name;
  s.created_by = created_by.empty() ? "own set-up" : std::move(created_by);
  s.def = std::make_unique<TableDef>(std::move(def));
  slots_.push_back(std::move(s));
  return true;
}

bool Catalogue::AddColumns(std::string_view full_name, const std::vector<ColumnDef>& columns) {
  std::lock_guard g(mu_);
  Slot* s = FindSlot(full_name);
  // False means there is nothing to extend, either because the name is unknown or because it is
  // reserved without a definition.
  if (!s || !s->def) return false;
  for (const auto& c : columns) {
    // A column that exists keeps its old definition even if the new one has another type.
    // Repeating the call therefore adds nothing, and a name listed twice is added once.
    if (!s->def->Find(c.name)) s->def->columns.push_back(c);
  }
  return true;
}

}  // namespace tovarin::storage
