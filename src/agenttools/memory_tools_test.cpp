/*
 * Drives the memory, skill and status handlers directly with JSON arguments and compares their
 * texts and error messages, mostly word for word. The memory tests look through a recording
 * manager at what the handler passed on. The skill tests read the stored rows back through a
 * repository on the fixture's database, and the status tests answer from an engine with preset
 * runs. The handlers share those objects through the pointers in the dependency record, so what a
 * test changes in them between calls shows in the next answer.
 */
#include "agenttools/memory_tools.hpp"

#include <gtest/gtest.h>

#include "foundation/middleware/identity.hpp"
#include "safety/write_boundary.hpp"
#include "storage/skill_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::agenttools {
namespace {

// Records every call with the identity and cancellation its context carried.
class RecordingManager final : public memory::MemoryManager {
 public:
  // user is the id handed over as an argument or inside the query, while tenant_in_ctx and
  // user_in_ctx come from the context. Kept apart, they show which route carried an identity.
  struct Call {
    std::string op, query, user, tenant_in_ctx, user_in_ctx, layer, content;
    int64_t top_k = 0;
    std::map<std::string, Json> metadata;
    bool cancelled = false;
    bool has_deadline = false;
  };
  // In call order. Tests that loop over cases clear it each time, so index 0 belongs to the
  // current case.
  std::vector<Call> calls;
  // The answer to both Search and Retrieve, whatever the query or limit.
  std::vector<memory::MemoryResult> hits;
  // Template for what Store answers; an empty layer takes the requested one.
  memory::Memory stored;

  // Reads cancellation and deadline while the call runs, since the context may change once the
  // handler has returned. The returned reference points into calls and dies with the next
  // push_back, so callers fill in their fields at once.
  Call& record(const Context& ctx, std::string op) {
    Call c;
    c.op = std::move(op);
    c.tenant_in_ctx = middleware::TenantIDFromContext(ctx);
    c.user_in_ctx = middleware::UserIDFromContext(ctx);
    c.cancelled = ctx.Done();
    c.has_deadline = ctx.Deadline().has_value();
    calls.push_back(std::move(c));
    return calls.back();
  }
  Result<std::vector<memory::MemoryResult>> Search(const Context& ctx, const std::string& query,
                                                   const std::string& user_id, int64_t top_k,
                                                   const std::string&) override {
    auto& c = record(ctx, "search");
    c.query = query;
    c.user = user_id;
    c.top_k = top_k;
    return hits;
  }
  // Copies text, limit and user out of the query into the fields Search also fills, so get and
  // search are checked alike. q must not be null.
  Result<std::vector<memory::MemoryResult>> Retrieve(const Context& ctx, const memory::MemoryQuery* q) override {
    auto& c = record(ctx, "retrieve");
    c.query = q->query_text;
    c.top_k = q->top_k;
    c.user = q->user_id;
    return hits;
  }
  Result<memory::Memory> Store(const Context& ctx, const memory::MemoryLayer& layer, const std::string& content,
                               const std::map<std::string, Json>& metadata) override {
    auto& c = record(ctx, "store");
    c.layer = layer;
    c.content = content;
    c.metadata = metadata;
    // Works on a copy, so one store leaves the template unchanged for the next.
    memory::Memory m = stored;
    m.layer = m.layer.empty() ? layer : m.layer;
    m.content = content;
    return m;
  }
  // From here down the overrides only complete the interface. They record nothing, so a call to
  // one of them would not show up in calls.
  Status ClearSession(const Context&, const std::string&) override { return Ok(); }
  Result<std::string> GetContext(const Context&, const std::string&, const std::string&) override { return ""; }
  Result<memory::PreferenceSet> GetPreferences(const Context&, const std::string&) override { return {}; }
  void SetEmbeddingClient(std::shared_ptr<memory::EmbeddingClient>) override {}
  void SetEmbeddingStore(std::shared_ptr<memory::EmbeddingStore>) override {}
  void SetExtractionQueue(std::shared_ptr<memory::ExtractionQueue>) override {}
  Status StoreConversation(const Context&, const std::string&, const std::string&, const std::string&,
                           const std::string&) override {
    return Ok();
  }
  Status StoreToolResult(const Context&, const std::string&, const std::string&, const std::string&,
                         const std::map<std::string, Json>&, const std::string&) override {
    return Ok();
  }
};

// Unwraps an answer that must be a success. An error is reported as a non-fatal failure with its
// text and gives "", so the test runs on; a success that is not a string also gives "" and is
// caught only by the caller's comparison.
std::string Text(const Result<Json>& r) {
  EXPECT_TRUE(r.has_value()) << ErrText(r);
  return r && r->is_string() ? r->get<std::string>() : std::string();
}

class MemoryTool : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingManager> mgr = std::make_shared<RecordingManager>();
  // Must stay declared after mgr, because members are initialized in declaration order and this
  // copies the pointer. MemoryStore is left null, which the delete cases depend on.
  MemoryToolDeps deps{.MemoryMgr = mgr, .UserID = "lite-admin", .TenantID = "default"};
  // Builds a new handler for each call, so the current content of deps applies.
  Result<Json> Call(const SortedJson& args, const Context& ctx = Context()) { return makeMemoryTool(deps)(ctx, args); }
};

// Without an action the arguments decide: an empty object is treated as a get and asks for a key,
// while a query, even an empty one, makes it a search. Action names are case-sensitive, so "SET"
// is unknown.
TEST_F(MemoryTool, DispatchAndArgumentErrors) {
  struct Case {
    SortedJson args;
    std::string error;
  };
  // The two delete cases fix the order of checks: without an id the id is asked for, and only with
  // "m1" does the absent storage answer.
  const std::vector<Case> cases = {
      {SortedJson::object(), "key required"},
      {{{"query", ""}}, "query required"},
      {{{"action", "store"}}, "unknown action: store (supported: search|get|set|delete)"},
      {{{"action", "SET"}}, "unknown action: SET (supported: search|get|set|delete)"},
      {{{"action", "set"}, {"content", 5}}, "content required"},
      {{{"action", "delete"}}, "id required"},
      {{{"action", "delete"}, {"id", "m1"}}, "memory_delete disabled: MemoryStorage not configured"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.args.dump();
  }
  // Each refusal above came before the manager was reached.
  EXPECT_TRUE(mgr->calls.empty());
}

// A fraction is cut, so 3.9 asks for 3. The string "5" is not converted and gives the default 10,
// as do 0 and -2, while 25 passes unchanged. The calls also show "q" accepted as the query.
TEST_F(MemoryTool, MaxResultsReadsOnlyNumbers) {
  const std::vector<std::pair<SortedJson, int64_t>> cases = {{3.9, 3}, {"5", 10}, {0, 10}, {-2, 10}, {25, 25}};
  for (const auto& [v, want] : cases) {
    mgr->calls.clear();
    Text(Call({{"action", "search"}, {"q", "tea"}, {"max_results", v}}));
    ASSERT_EQ(mgr->calls.size(), 1u);
    EXPECT_EQ(mgr->calls[0].top_k, want) << v.dump();
    EXPECT_EQ(mgr->calls[0].query, "tea");
  }
}

TEST_F(MemoryTool, SearchRendersHitsAndQuotesTheQuery) {
  // No hits is a normal answer, not an error. The quotes inside the query come back escaped.
  EXPECT_EQ(Text(Call({{"query", "say \"hi\""}})), "未找到与 \"say \\\"hi\\\"\" 相关的记忆");

  memory::Memory a{.id = "m1", .layer = "L1", .content = "likes tea"};
  a.session_id = "s9";
  // The last argument is the zone offset in seconds: 8 * 3600 prints as +08:00, while the same
  // clock time with offset 0 prints as Z.
  a.created_at = Time::Date(2025, 3, 4, 5, 6, 7, 0, 8 * 3600);
  memory::Memory b{.id = "m2", .layer = "L2", .content = "hates noise"};
  b.created_at = Time::Date(2025, 3, 4, 5, 6, 7, 0, 0);
  // Scores are printed with four decimals, so 0.91234 becomes 0.9123. The second hit has no
  // session_id, and its session line is left out.
  mgr->hits = {{.memory = a, .score = 0.91234, .layer = "L1"}, {.memory = b, .score = 0.5, .layer = "L2"}};
  EXPECT_EQ(Text(Call({{"query", "tea"}})),
            "记忆搜索结果（共 2 条，query=\"tea\"）：\n"
            "\n[1] layer=L1 score=0.9123\n    id=m1\n    content: likes tea\n    session=s9\n"
            "    created_at=2025-03-04T05:06:07+08:00\n"
            "\n[2] layer=L2 score=0.5000\n    id=m2\n    content: hates noise\n"
            "    created_at=2025-03-04T05:06:07Z\n");
}

TEST_F(MemoryTool, ServiceRunsOnTheRecordsIdentityNotTheCall) {
  auto [call, cancel] = WithCancel(middleware::WithIdentity(Context(), "intruder", "other", "user", "", "acc"));
  // Cancelled before the handler runs, so passing the call's context on would show as cancelled in
  // the record.
  cancel();
  // "name" serves as the key here. The get then becomes a retrieve with the key as query text and
  // a limit of 5.
  Text(Call({{"action", "get"}, {"name", "color"}}, call));
  ASSERT_EQ(mgr->calls.size(), 1u);
  const auto& c = mgr->calls[0];
  EXPECT_EQ(c.tenant_in_ctx, "default");
  EXPECT_EQ(c.user_in_ctx, "lite-admin");
  EXPECT_FALSE(c.cancelled);
  // The new context still carries a time limit, so dropping the caller's context does not leave
  // the service call unbounded.
  EXPECT_TRUE(c.has_deadline);
  EXPECT_EQ(c.op, "retrieve");
  EXPECT_EQ(c.query, "color");
  EXPECT_EQ(c.top_k, 5);
  EXPECT_EQ(c.user, "lite-admin");
}

TEST_F(MemoryTool, SetBuildsContentAndMetadata) {
  struct Case {
    SortedJson args;
    std::string content, layer;
    SortedJson metadata;
  };
  // Case by case: "abc" lacks its key k1, so "[key=k1] " is put in front; "k1 is blue" already
  // contains it and stays as it is; metadata that is not an object is dropped; a given user_id is
  // kept, and a top-level "key" is ignored. The record's user is filled in where none was given,
  // and the layer defaults to "session".
  const std::vector<Case> cases = {
      {{{"content", "abc"}, {"metadata", {{"key", "k1"}}}}, "[key=k1] abc", "session",
       {{"key", "k1"}, {"user_id", "lite-admin"}}},
      {{{"content", "k1 is blue"}, {"metadata", {{"key", "k1"}}}, {"layer", "preference"}}, "k1 is blue", "preference",
       {{"key", "k1"}, {"user_id", "lite-admin"}}},
      {{{"content", "x"}, {"metadata", "not an object"}}, "x", "session", {{"user_id", "lite-admin"}}},
      {{{"content", "x"}, {"metadata", {{"user_id", "u7"}}}, {"key", "top"}}, "x", "session", {{"user_id", "u7"}}},
  };
  for (const auto& c : cases) {
    mgr->calls.clear();
    // The cases are const, so the action is added to a copy.
    SortedJson args = c.args;
    args["action"] = "set";
    Text(Call(args));
    ASSERT_EQ(mgr->calls.size(), 1u);
    EXPECT_EQ(mgr->calls[0].content, c.content);
    EXPECT_EQ(mgr->calls[0].layer, c.layer);
    // Rebuilt as one JSON object, so that a missing or surplus entry fails the comparison as well
    // as a wrong value.
    SortedJson meta = SortedJson::object();
    for (const auto& [k, v] : mgr->calls[0].metadata) meta[k] = ToSorted(v);
    EXPECT_EQ(meta, c.metadata) << c.args.dump();
  }

  // The answer shows the record the service returned.
  mgr->stored = {.id = "m5", .layer = "L1"};
  mgr->stored.created_at = Time::Date(2025, 1, 2, 3, 4, 5, 0, 0);
  // The request names no layer, so an answer echoing the request would show "session"; L1 can only
  // come from the returned record.
  EXPECT_EQ(Text(Call({{"action", "set"}, {"content", "hello"}})),
            "记忆已存储：\n  id=m5\n  layer=L1\n  content: hello\n  created_at=2025-01-02T03:04:05Z\n");
}

TEST_F(MemoryTool, LiteWorkerMaySetButNotDelete) {
  Context lite = safety::WithWorkerLevel(Context(), "lite");
  Text(Call({{"action", "set"}, {"content", "x"}}, lite));
  EXPECT_EQ(mgr->calls.size(), 1u);
  auto del = Call({{"action", "delete"}, {"id", "m1"}}, lite);
  ASSERT_FALSE(del);
  EXPECT_NE(del.error().message().find("memory"), std::string::npos) << del.error().message();
  // The storage is absent here too, so a different message proves that the worker level is checked
  // before the storage.
  EXPECT_NE(del.error().message(), "memory_delete disabled: MemoryStorage not configured");
}

TEST(TruncateForDisplay, CutsAtCharacterBoundaries) {
  const std::string exact(200, 'a');
  EXPECT_EQ(truncateForDisplay(exact, 200), exact);
  const std::string wide = std::string(198, 'a') + "规";  // 201 bytes, the last character in 199..201
  // A cut at 200 would keep two of the last character's three bytes, so it moves back to 198. The
  // dots are added on top of the limit: this result has 201 bytes, and "abcdef" with limit 3 gives
  // six.
  EXPECT_EQ(truncateForDisplay(wide, 200), std::string(198, 'a') + "...");
  EXPECT_EQ(truncateForDisplay("abcdef", 3), "abc...");
  EXPECT_EQ(truncateForDisplay("abcdef", 0), "abcdef");
}

// ---- skill, on the real repository -------------------------------------------

class SkillTool : public storage::testing::DBFixture {
 protected:
  // The base class goes first, because the repository is built on its db_.
  void SetUp() override {
    DBFixture::SetUp();
    repo = storage::NewSkillRepository(db_, logging::Logger());
    deps = {.SkillStore = repo, .TenantID = "default"};
  }
  Result<Json> Call(const SortedJson& args, const Context& ctx = Context()) { return makeSkillTool(deps)(ctx, args); }
  // The tool answers with text, so the id is looked up in the repository by name. Names must be
  // unique within a test, since the first match wins, and only the first 100 rows are searched.
  // Gives "" with a recorded failure when nothing matches.
  std::string Create(const std::string& name) {
    Text(Call({{"action", "create"}, {"name", name}, {"skill_md_content", "# steps"}}));
    auto all = repo->ListSkills(Context(), "default", "", "", 100, 0).value();
    for (const auto& s : all) {
      if (s.name == name) return s.id;
    }
    ADD_FAILURE() << "not stored: " << name;
    return "";
  }
  // Saves straight to the repository, past the tool, so a test can pick a type and status that
  // create does not give. A failed ASSERT leaves only this helper; the calling test goes on.
  void Put(const std::string& name, const std::string& type, const std::string& status) {
    storage::evolution::Skill s{.name = name, .type = type, .description = "d"};
    s.status = status;
    s.tenant_id = "default";
    ASSERT_TRUE(repo->Save(Context(), s));
  }
  std::shared_ptr<storage::SkillRepository> repo;
  MemoryToolDeps deps;
};

// The one skill_md_content text fills both pattern and code, and the permission lands in a "perm:"
// tag as well as in the tool definition.
TEST_F(SkillTool, CreateStoresADraftHiddenUntilActive) {
  auto r = Call({{"action", "create"}, {"name", "brew"}, {"skill_md_content", "# brew"}, {"permission", "p1"}});
  const std::string out = Text(r);
  EXPECT_NE(out.find("技能创建成功：\n  id="), std::string::npos);
  EXPECT_NE(out.find("  type=llm_generated\n  status=draft\n  permission=p1\n  tenant=default\n"), std::string::npos);
  // The repository's own listing includes drafts, which the tool's list leaves out.
  auto all = repo->ListSkills(Context(), "default", "", "", 100, 0).value();
  ASSERT_EQ(all.size(), 1u);
  const auto& s = all[0];
  EXPECT_EQ(s.pattern, "# brew");
  EXPECT_EQ(s.code, "# brew");
  EXPECT_EQ(s.pattern_type, "markdown");
  EXPECT_EQ(s.review_status, "pending");
  EXPECT_EQ(s.tags, std::vector<std::string>{"perm:p1"});
  ASSERT_TRUE(s.tool_definition);
  EXPECT_EQ(s.tool_definition->at("permission"), "p1");

  // No action means list. The draft exists, as checked above, but is not visible.
  EXPECT_EQ(Text(Call({})), "未找到可见技能（filter=\"\" tenant=default）");
  // The status is accepted in capitals and echoed as typed, yet stored in lower case.
  EXPECT_EQ(Text(Call({{"action", "update"}, {"id", s.id}, {"status", "ACTIVE"}})),
            "技能 " + s.id + " 已更新: status=ACTIVE");
  EXPECT_EQ(repo->Get(Context(), s.id).value().status, "active");
  const std::string listed = Text(Call({}));
  EXPECT_NE(listed.find("技能列表（共 1 条，filter=\"\" tenant=default）：\n\n[1] id=" + s.id), std::string::npos);
  EXPECT_NE(listed.find("    usage_count=0\n    tags=perm:p1\n"), std::string::npos);
}

// 112 skills are active (110 + team-one + Big) and one is a draft. That is more than the ceiling
// of 100, so both the default of 20 and the ceiling show.
TEST_F(SkillTool, ListLimitsAndFilters) {
  for (int i = 0; i < 110; ++i) Put(fmt::format("s{}", i), "personal", "active");
  Put("team-one", "team", "active");
  Put("Big", "Personal", "active");
  Put("drafty", "personal", "draft");
  // Keeps the header line, which holds the number of rows listed and the filter used.
  auto count = [&](const SortedJson& args) {
    const std::string out = Text(Call(args));
    return out.substr(0, out.find('\n'));
  };
  EXPECT_EQ(count({}), "技能列表（共 20 条，filter=\"\" tenant=default）：");
  EXPECT_EQ(count({{"limit", 500}}), "技能列表（共 100 条，filter=\"\" tenant=default）：");
  // The type is compared with case: only Big has "Personal", the numbered ones have "personal".
  EXPECT_EQ(count({{"filter", "Personal"}}), "技能列表（共 1 条，filter=\"Personal\" tenant=default）：");
  // scope does not narrow the list: just one skill has type "team", yet 100 rows come back and the
  // header shows an empty filter.
  EXPECT_EQ(count({{"scope", "team"}, {"limit", 500}}), "技能列表（共 100 条，filter=\"\" tenant=default）：");
}

TEST_F(SkillTool, UpdateChecksFieldsThenStatus) {
  const std::string id = Create("old");
  // skill_md_content works for create but does not count as an update field, so this request has
  // nothing to change.
  auto none = Call({{"action", "update"}, {"id", id}, {"skill_md_content", "x"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "至少需要一个更新字段: status / name / description / definition");

  // Fields are written before the status is checked. An error from update therefore does not mean
  // that nothing changed.
  auto bad = Call({{"action", "update"}, {"id", id}, {"name", "new"}, {"status", "done"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid status: done (valid: draft/active/archived)");
  auto stored = repo->Get(Context(), id).value();
  EXPECT_EQ(stored.name, "new");  // the content step stays done
  EXPECT_EQ(stored.status, "draft");

  // Uses the other argument names skill_id, desc and body. The answer repeats the new description
  // but only mentions the definition.
  EXPECT_EQ(Text(Call({{"action", "update"}, {"skill_id", id}, {"desc", "d2"}, {"body", "b2"}})),
            "技能 " + id + " 已更新: description=d2, definition updated");
  EXPECT_EQ(Text(Call({{"action", "delete"}, {"id", id}})), "技能 " + id + " 已删除");
  // Deleting the same id twice is an error. Only the start of the message is compared, as the rest
  // comes from the repository.
  auto gone = Call({{"action", "delete"}, {"id", id}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message().rfind("skill delete failed: ", 0), 0u) << gone.error().message();
}

TEST_F(SkillTool, LiteWorkerWritesNothing) {
  const std::string id = Create("keep");
  Context lite = safety::WithWorkerLevel(Context(), "lite");
  // Each request is complete, so the refusal comes from the worker level and not from a missing
  // argument.
  for (const SortedJson& args : {SortedJson{{"action", "create"}, {"name", "n"}, {"definition", "d"}},
                                 SortedJson{{"action", "update"}, {"id", id}, {"name", "changed"}},
                                 SortedJson{{"action", "delete"}, {"id", id}}}) {
    EXPECT_FALSE(Call(args, lite)) << args.dump();
  }
  EXPECT_EQ(repo->Get(Context(), id).value().name, "keep");
  // Still exactly one row: the create added none and the delete removed none.
  EXPECT_EQ(repo->ListSkills(Context(), "", "", "", 100, 0).value().size(), 1u);
  // Reading stays open to a lite worker.
  EXPECT_TRUE(Call({{"action", "list"}}, lite));
  auto unknown = Call({{"action", "remove"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown action: remove (supported: create|list|update|delete)");
}

// ---- task and DAG status ------------------------------------------------------

class ScriptedEngine final : public workflow::DAGEngine {
 public:
  std::map<std::string, workflow::DAGExecution> runs;
  // One summary for all ids. While it is empty GetProgress fails even for a known run, which
  // pushes the handler onto the node share.
  std::optional<workflow::ProgressSummary> summary;

  Result<workflow::DAGExecution> GetExecution(const Context&, const std::string& id) override {
    auto it = runs.find(id);
    if (it == runs.end()) return Fail(fmt::format("execution {} not found", id));
    return it->second;
  }
  Result<workflow::ProgressSummary> GetProgress(const Context&, const std::string& id) override {
    if (!summary) return Fail(fmt::format("execution {} not found", id));
    return *summary;
  }
  Status Cancel(const Context&, const std::string&) override { return Ok(); }
  // Status queries have no reason to start a run; one that did would get an error here rather than
  // an empty execution.
  Result<workflow::DAGExecution> Execute(const Context&, const workflow::NodeList&, const workflow::DAGConfig&,
                                         std::shared_ptr<workflow::NodeExecutor>) override {
    return Fail("unused");
  }
  Result<workflow::StreamStart> ExecuteStream(const Context&, const workflow::NodeList&, const workflow::DAGConfig&,
                                              std::shared_ptr<workflow::NodeExecutor>) override {
    return Fail("unused");
  }
  Result<workflow::DAGConfig> GetConfig(const Context&) override { return workflow::DAGConfig{}; }
  Result<std::vector<workflow::ReadyNode>> GetReadyNodes(const Context&, const std::string&) override {
    return std::vector<workflow::ReadyNode>{};
  }
  Status Pause(const Context&, const std::string&) override { return Ok(); }
  Status Resume(const Context&, const std::string&) override { return Ok(); }
  Result<std::vector<std::string>> TopologicalSort(const Context&, const workflow::NodeList&) override {
    return std::vector<std::string>{};
  }
  Status UpdateConfig(const Context&, const workflow::DAGConfig&) override { return Ok(); }
  Status ValidateDAG(const Context&, const workflow::NodeList&) override { return Ok(); }
};

class StatusTools : public ::testing::Test {
 protected:
  void SetUp() override {
    workflow::DAGExecution empty{.id = "e0", .status = "RUNNING"};
    empty.started_at = Time::Date(2025, 5, 6, 7, 8, 9, 0, 0);
    engine->runs["e0"] = empty;
    // Copied from e0, so both runs share status and start time, and neither has an end time or
    // error text yet.
    workflow::DAGExecution mixed = empty;
    mixed.id = "e4";
    // Three of the four states count as finished, success or not, which gives 3 / 4 = 75%. RUNNING
    // does not.
    mixed.node_statuses = {{"a", "SUCCESS"}, {"b", "FAILED"}, {"c", "SKIPPED"}, {"d", "RUNNING"}};
    engine->runs["e4"] = mixed;
  }
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  MemoryToolDeps deps{.DAGEngine = engine};
};

TEST_F(StatusTools, DagStatusCountsNodes) {
  auto dag = makeDagStatus(deps);
  // "id" works in place of dag_id. Without nodes the progress is 0 instead of a division by zero,
  // and the detail section is left out.
  EXPECT_EQ(Text(dag(Context(), {{"id", "e0"}})),
            "DAG 执行状态：\n  dag_id=e0\n  status=RUNNING\n  progress=0.00%\n"
            "  nodes: total=0 success=0 failed=0 running=0 pending=0\n  started_at=2025-05-06T07:08:09Z\n");
  // A skipped node counts in the total and the progress but has no counter of its own, so the four
  // counters add up to 3 of 4.
  EXPECT_EQ(Text(dag(Context(), {{"dag_id", "e4"}})),
            "DAG 执行状态：\n  dag_id=e4\n  status=RUNNING\n  progress=75.00%\n"
            "  nodes: total=4 success=1 failed=1 running=1 pending=0\n  started_at=2025-05-06T07:08:09Z\n"
            "\n节点状态明细：\n  - a: SUCCESS\n  - b: FAILED\n  - c: SKIPPED\n  - d: RUNNING\n");
  // The engine's message is kept behind a prefix and returned as an error, while task_status turns
  // the same failure into text.
  auto missing = dag(Context(), {{"dag_id", "nope"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "dag get execution failed: execution nope not found");
  auto noid = dag(Context(), SortedJson::object());
  ASSERT_FALSE(noid);
  EXPECT_EQ(noid.error().message(), "dag_id required");
}

TEST_F(StatusTools, TaskStatusUsesTheSummaryOrTheNodes) {
  auto task = makeTaskStatus(deps);
  // Without a summary: the node share and zero steps.
  EXPECT_EQ(Text(task(Context(), {{"execution_id", "e4"}})),
            "任务状态查询结果：\n  task_id=e4\n  status=RUNNING\n  progress=75.00%\n  total_steps=0\n"
            "  completed_steps=0\n  failed_steps=0\n  started_at=2025-05-06T07:08:09Z\n");
  // The summary now replaces the node share of 75%, and its 1.5 is capped at 100%. The handler was
  // built earlier but sees the change through the shared engine.
  engine->summary = workflow::ProgressSummary{.progress = 1.5};
  // The end time and error lines appear only once these fields are set; the answer above had
  // neither.
  engine->runs["e4"].completed_at = Time::Date(2025, 5, 6, 8, 0, 0, 0, 0);
  engine->runs["e4"].error_message = "boom";
  EXPECT_EQ(Text(task(Context(), {{"task_id", "e4"}})),
            "任务状态查询结果：\n  task_id=e4\n  status=RUNNING\n  progress=100.00%\n  total_steps=0\n"
            "  completed_steps=0\n  failed_steps=0\n  started_at=2025-05-06T07:08:09Z\n"
            "  completed_at=2025-05-06T08:00:00Z\n  error=boom\n");
  // An unknown run is a normal text answer, even though the summary is set. Text would report a
  // failure if this were an error.
  EXPECT_EQ(Text(task(Context(), {{"task", "zz"}})), "任务状态查询失败（task_id=zz）: execution zz not found");
  EXPECT_EQ(Text(makeTaskStatus({})(Context(), {{"task_id", "x"}})), "任务状态查询不可用（DAG engine not configured）");
  EXPECT_EQ(formatTime(Time()), "-");
}

// ---- registration ---------------------------------------------------------------

TEST_F(SkillTool, RegistrationFollowsTheServices) {
  // The fixture's record holds only the skill store, so skill is the only tool that may appear.
  fc::mcp::ToolRegistry partial;
  RegisterMemoryTools(partial, deps);
  EXPECT_EQ(partial.ToolsetMap(), (std::map<std::string, std::string>{{"skill", "skill"}}));

  fc::mcp::ToolRegistry full;
  // Adds the manager and the engine to a copy. MemoryStore stays null, which does not keep memory
  // from being registered.
  MemoryToolDeps all = deps;
  all.MemoryMgr = std::make_shared<RecordingManager>();
  all.DAGEngine = std::make_shared<ScriptedEngine>();
  RegisterMemoryTools(full, all);
  // The map is ordered by name, so this checks the tools and their toolsets but not the order of
  // registration.
  EXPECT_EQ(full.ToolsetMap(), (std::map<std::string, std::string>{{"dag_status", "skill"},
                                                                   {"memory", "memory"},
                                                                   {"skill", "skill"},
                                                                   {"task_status", "skill"}}));
  // The registered handler carries the record: skill lists this tenant.
  EXPECT_EQ(Text(full.CallTool(Context(), "skill", SortedJson::object())), "未找到可见技能（filter=\"\" tenant=default）");
}

}  // namespace
}  // namespace tovarin::agenttools
