// The scheduler, share and knowledge tools over recording fakes of their
// engines: registration, argument reading, the order of the required checks,
// the tenant, the deadlines each engine call gets and the texts.
#include "fc/handler/v4_tool_wrappers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/record.hpp"
#include "foundation/tenant/tenant.hpp"

namespace tovarin::fc::handler {
namespace {

using std::chrono::seconds;

// What an engine call saw.
struct Seen {
  // The label each fake passes to Record for its own method, such as "ExecuteNow" or "Add"; the
  // case tables compare against these exact texts.
  std::string op;
  std::vector<std::string> args;
  // Empty when the context carried no deadline, which DeadlineIs counts as a failure.
  std::optional<SteadyTime> deadline;
  // Sampled while the engine call is running. Asking the context after the tool has returned would
  // not tell whether it had already ended when the engine got it.
  bool done_at_call = false;
};

// Copies what the tests need out of the context at once, so no Seen refers to a context that may
// be gone when the test reads it.
Seen Record(const Context& ctx, std::string op, std::vector<std::string> args) {
  return Seen{std::move(op), std::move(args), ctx.Deadline(), ctx.Done()};
}

// The engine's deadline was set limit_s seconds after the call (a few
// seconds of slack for a slow machine; the other limit is 20 s away).
bool DeadlineIs(const std::optional<SteadyTime>& deadline, int64_t limit_s) {
  // An engine call without any limit must not pass for a limited one.
  if (!deadline) return false;
  // The time left is measured after the engine call, so it can only have shrunk since the deadline
  // was set. A limit of 30 accepts more than 25 and up to 30 seconds, a limit of 10 more than 5
  // and up to 10, so neither can be taken for the other.
  const auto left = *deadline - std::chrono::steady_clock::now();
  return left <= std::chrono::seconds(limit_s) && left > std::chrono::seconds(limit_s - 5);
}

// Writes down every call and then gives a fixed answer, or the error in fail. The call is recorded
// before fail is looked at, so a failing call leaves its entry in calls too.
class FakeScheduler : public ScheduleEngine {
 public:
  std::vector<Seen> calls;
  // A default Error counts as ok, so the fake succeeds until a test assigns this.
  Error fail;  // returned by every call when set

  Result<std::vector<EngineTask>> List(const Context& ctx, const std::string& tenant) override {
    calls.push_back(Record(ctx, "List", {tenant}));
    if (!fail.ok()) return Fail(fail);
    // Only id and title are set; the test of the listed record relies on the other fields keeping
    // their defaults.
    return std::vector<EngineTask>{{.id = "s1", .title = "早会"}};
  }
  Result<std::string> Create(const Context& ctx, const std::string& tenant, const std::string& d,
                             const std::string& type, const std::string& cron) override {
    // The arguments are stored in parameter order after the tenant, and the tests compare them by
    // position; a new parameter here changes the expected lists too.
    calls.push_back(Record(ctx, "Create", {tenant, d, type, cron}));
    if (!fail.ok()) return Fail(fail);
    // This id comes back in the text that the create case expects.
    return std::string("s2");
  }
  Status Update(const Context& ctx, const std::string& tenant, const std::string& id, const std::string& d,
                const std::string& type, const std::string& cron) override {
    return Note(ctx, "Update", {tenant, id, d, type, cron});
  }
  Status Delete(const Context& ctx, const std::string& tenant, const std::string& id) override {
    return Note(ctx, "Delete", {tenant, id});
  }
  Status Pause(const Context& ctx, const std::string& tenant, const std::string& id) override {
    return Note(ctx, "Pause", {tenant, id});
  }
  Status Resume(const Context& ctx, const std::string& tenant, const std::string& id) override {
    return Note(ctx, "Resume", {tenant, id});
  }
  Status ExecuteNow(const Context& ctx, const std::string& tenant, const std::string& id) override {
    return Note(ctx, "ExecuteNow", {tenant, id});
  }

 private:
  // Shared by the methods that return only a Status, so recording and the failure switch work the
  // same way for all of them.
  Status Note(const Context& ctx, const char* op, std::vector<std::string> args) {
    calls.push_back(Record(ctx, op, std::move(args)));
    if (!fail.ok()) return Fail(fail);
    return Ok();
  }
};

class FakeShare : public ShareHandler {
 public:
  std::vector<Seen> calls;
  Result<Json> GenerateShareCards(const Context& ctx, const std::string& content,
                                  const std::vector<std::string>& platforms) override {
    // Content and platforms are flattened into one list: the first entry is the content and the
    // rest are the platforms. A call without platforms therefore leaves exactly one entry.
    std::vector<std::string> args = {content};
    args.insert(args.end(), platforms.begin(), platforms.end());
    calls.push_back(Record(ctx, "Generate", args));
    return Json{{"cards", Json::array()}, {"model_used", "m"}, {"tokens_used", 0}};
  }
};

class FakeRAG : public RAGEngine {
 public:
  std::vector<Seen> calls;
  // The tenant found in the context, kept apart from the tenant argument because Search has no
  // such argument. Only AddDocument and Search append here, so the entries do not line up with
  // calls once another operation is involved.
  std::vector<std::string> tenants_in_ctx;
  // Kept as a number outside args; it holds the value of the latest Search only.
  int64_t last_top_k = 0;

  Result<std::string> AddDocument(const Context& ctx, const std::string& tenant, const std::string& title,
                                  const std::string& content, const std::string& source,
                                  const SortedJson& metadata) override {
    // The metadata is stored as its JSON text, so an unset value shows up as "null" in the
    // expected arguments.
    calls.push_back(Record(ctx, "Add", {tenant, title, content, source, Dump(metadata)}));
    tenants_in_ctx.push_back(tenant::GetFromContext(ctx));
    return std::string("doc-1");
  }
  Result<std::vector<storage::SearchResult>> Search(const Context& ctx, const std::string& query, int64_t top_k,
                                                    const SortedJson&) override {
    calls.push_back(Record(ctx, "Search", {query}));
    tenants_in_ctx.push_back(tenant::GetFromContext(ctx));
    last_top_k = top_k;
    // Only the score and the highlight are filled in; the document and the chunk stay unset so
    // that the test can see how they are written out.
    storage::SearchResult hit;
    hit.score = 0.5;
    hit.highlight = "<b>x</b>";
    return std::vector<storage::SearchResult>{hit};
  }
  Status DeleteDocument(const Context& ctx, const std::string& id) override {
    calls.push_back(Record(ctx, "Delete", {id}));
    return Ok();
  }
  Status UpdateDocument(const Context& ctx, const std::string& tenant, const std::string& id, const std::string& title,
                        const std::string& content) override {
    calls.push_back(Record(ctx, "Update", {tenant, id, title, content}));
    return Ok();
  }
};

// Every test gets its own registry and its own fakes, so recorded calls and a fail set in one test
// cannot reach another.
class WrappersTest : public ::testing::Test {
 protected:
  // The members are built before SetUp runs, so the fakes exist here. The tools get copies of the
  // shared pointers and thus write into the same objects that the test reads.
  void SetUp() override { RegisterV4ToolWrappers(&registry_, V4ToolWrappers{sched_, share_, rag_, logging::Logger()}); }
  // Goes through the registry by tool name, as a real call would. Without a ctx argument the call
  // has no tenant and is not ended.
  Result<Json> Call(const std::string& tool, SortedJson args, Context ctx = Context()) {
    return registry_.CallTool(ctx, tool, args);
  }
  // Success gives "", so a call that wrongly succeeds fails the comparison with the expected error
  // text.
  static std::string ErrorOf(const Result<Json>& r) { return r ? "" : r.error().message(); }

  mcp::ToolRegistry registry_;
  std::shared_ptr<FakeScheduler> sched_ = std::make_shared<FakeScheduler>();
  std::shared_ptr<FakeShare> share_ = std::make_shared<FakeShare>();
  std::shared_ptr<FakeRAG> rag_ = std::make_shared<FakeRAG>();
};

// Without engines the tools are still registered and listed; the missing engine shows only when a
// tool is called.
TEST(RegisterV4ToolWrappersTest, ThreeToolsWithToolsetsSchemasAndNotConfiguredAnswers) {
  auto capture = std::make_shared<logging::LogCapture>();
  mcp::ToolRegistry reg;
  RegisterV4ToolWrappers(&reg, V4ToolWrappers{nullptr, nullptr, nullptr, logging::NewCaptureLogger(capture)});
  // A null registry has to be tolerated: the test gets further only if this returns.
  RegisterV4ToolWrappers(nullptr, V4ToolWrappers{});
  // The whole map is compared, so a fourth tool or a changed toolset fails here as well.
  EXPECT_EQ(reg.ToolsetMap(),
            (std::map<std::string, std::string>{
                {"knowledge", "knowledge"}, {"scheduler", "scheduler"}, {"share_create", "productivity"}}));
  EXPECT_EQ(capture->Find({"V4 工具 wrapper 已注册到 MCP ToolRegistry", "\"count\":3"}).size(), 1u)
      << capture->Lines()[0];

  auto tools = reg.ListTools();
  // Stops the test on a wrong count, because the next lines index the list. The tools come in name
  // order: knowledge, scheduler, share_create.
  ASSERT_EQ(tools.size(), 3u);
  const auto& knowledge = tools[0];
  const auto& scheduler = tools[1];
  const auto& share = tools[2];
  EXPECT_EQ(scheduler.description,
            "定时任务管理: operation=create|list|delete|pause|resume|execute_now|update。持久化存储，进程重启不丢失。"
            "创建时 description 必填，cron 可选（空时 LLM 自动从描述解析）。");
  // Nothing is required because a call without arguments is valid: it lists the tasks.
  EXPECT_FALSE(scheduler.input_schema.contains("required"));
  // The tenant is not offered as an argument; a tenant_id that is sent anyway is ignored, as the
  // "list" case of the tenant test shows.
  EXPECT_FALSE(scheduler.input_schema["properties"].contains("tenant_id"));
  EXPECT_EQ(scheduler.input_schema["properties"]["cron"]["description"],
            "cron 表达式（create/update 可选，为空时从 description 自动解析。如 '0 9 * * *' 表示每天9点）");
  // Compares the complete schema as text, so an added property or a changed requirement shows up
  // here.
  EXPECT_EQ(Dump(share.input_schema),
            R"({"properties":{"content":{"description":"要分享的内容","type":"string"},"platforms":{"description":)"
            R"("平台列表: xiaohongshongshu/douyin/pengyouquan","items":{"type":"string"},"type":"array"}},)"
            R"("required":["content"],"type":"object"})");
  EXPECT_EQ(knowledge.input_schema["properties"]["limit"],
            (SortedJson{{"type", "integer"}, {"description", "搜索最大结果数，默认 5（search）"}}));
  EXPECT_EQ(knowledge.input_schema["properties"].size(), 6u);

  for (const auto& [tool, text] :
       std::vector<std::pair<std::string, std::string>>{{"scheduler", "scheduler engine 未配置"},
                                                        {"share_create", "share handler 未配置"},
                                                        {"knowledge", "RAG engine 未配置"}}) {
    // The empty arguments also prove the order of the checks: with engines present, share_create
    // would answer "content 必填" and knowledge would ask for the operation, but here the missing
    // engine is reported first.
    auto r = reg.CallTool(Context(), tool, SortedJson::object());
    ASSERT_FALSE(r) << tool;
    EXPECT_EQ(r.error().message(), text);
  }
}

TEST_F(WrappersTest, SchedulerActsForTheCallersTenantUnderItsOwnDeadlines) {
  // No arguments: the tasks of the default tenant.
  auto listed = Call("scheduler", SortedJson::object());
  // The result is dereferenced below, so a failure has to end the test here.
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["id"], "s1");
  // The tasks go out as their records: every key, the zero time included.
  EXPECT_EQ((*listed)[0]["next_run_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*listed)[0]["status"], "");
  ASSERT_EQ(sched_->calls.size(), 1u);
  // The context names no tenant, so the wrapper falls back to "default".
  EXPECT_EQ(sched_->calls[0].args, std::vector<std::string>{"default"});

  // The tenant comes from the call, never from the arguments; a call whose
  // context already ended does not cut the engine's own limit short.
  auto [ended, cancel] = WithCancel(tenant::WithTenant(Context(), "acme"));
  // Cancelled before the first case, so every call below starts from a context that has already
  // ended but still carries "acme".
  cancel();
  struct Case {
    SortedJson args;
    std::string op;
    std::vector<std::string> engine_args;
    int64_t limit_s;
    // The expected answer text; "" means it is not compared, as for list, which returns records
    // and not a text.
    std::string result;
  };
  // The values that are easy to miss: tenant_id "other" changes nothing, the number 5 for cron is
  // read as "" because it is not a text, and an absent schedule_type also arrives as "". Create,
  // update and execute_now get 30 seconds, the others 10.
  const std::vector<Case> cases = {
      {{{"operation", "list"}, {"tenant_id", "other"}}, "List", {"acme"}, 10, ""},
      {{{"operation", "create"}, {"description", "每天9点开会"}, {"cron", 5}},
       "Create",
       {"acme", "每天9点开会", "", ""},
       30,
       "定时任务已创建，ID: s2，描述: 每天9点开会"},
      {{{"operation", "update"}, {"schedule_id", "s1"}, {"description", "改到10点"}, {"schedule_type", "once"}},
       "Update",
       {"acme", "s1", "改到10点", "once", ""},
       30,
       "定时任务已更新，ID: s1，描述: 改到10点"},
      {{{"operation", "delete"}, {"schedule_id", "s1"}}, "Delete", {"acme", "s1"}, 10, "定时任务已删除，ID: s1"},
      {{{"operation", "pause"}, {"schedule_id", "s1"}}, "Pause", {"acme", "s1"}, 10, "定时任务已暂停，ID: s1"},
      {{{"operation", "resume"}, {"schedule_id", "s1"}}, "Resume", {"acme", "s1"}, 10, "定时任务已恢复，ID: s1"},
      {{{"operation", "execute_now"}, {"schedule_id", "s1"}},
       "ExecuteNow",
       {"acme", "s1"},
       30,
       "定时任务已触发立即执行，ID: s1"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the count of one below belongs to this case alone.
    sched_->calls.clear();
    auto r = Call("scheduler", c.args, ended);
    ASSERT_TRUE(r) << c.op << ": " << r.error().message();
    if (!c.result.empty()) {
      EXPECT_EQ(*r, Json(c.result)) << c.op;
    }
    ASSERT_EQ(sched_->calls.size(), 1u) << c.op;
    const Seen& seen = sched_->calls[0];
    EXPECT_EQ(seen.op, c.op);
    EXPECT_EQ(seen.args, c.engine_args) << c.op;
    // The caller's context had ended, so a false here shows that the engine's context was not
    // derived from its cancellation.
    EXPECT_FALSE(seen.done_at_call) << c.op;
    EXPECT_TRUE(DeadlineIs(seen.deadline, c.limit_s)) << c.op;
  }
}

TEST_F(WrappersTest, SchedulerChecksArgumentsBeforeTheEngine) {
  struct Case {
    SortedJson args;
    std::string error;
  };
  // An update lacking both fields reports schedule_id, so that check comes first. An empty
  // description and the number 42 both count as missing, and operation names are case-sensitive:
  // "LIST" is refused.
  const std::vector<Case> cases = {
      {{{"operation", "update"}}, "update: schedule_id 必填"},
      {{{"operation", "update"}, {"schedule_id", "s1"}}, "update: description 必填"},
      {{{"operation", "update"}, {"description", "d"}}, "update: schedule_id 必填"},
      {{{"operation", "create"}, {"description", ""}}, "create: description 必填"},
      {{{"operation", "create"}, {"description", 42}}, "create: description 必填"},
      {{{"operation", "delete"}}, "delete: schedule_id 必填"},
      {{{"operation", "pause"}}, "pause: schedule_id 必填"},
      {{{"operation", "resume"}}, "resume: schedule_id 必填"},
      {{{"operation", "execute_now"}}, "execute_now: schedule_id 必填"},
      {{{"operation", "LIST"}}, "不支持的操作: LIST（有效操作: create|list|delete|pause|resume|execute_now|update）"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Call("scheduler", c.args)), c.error) << Dump(c.args);
  // Has to stand before the calls below, which do reach the engine.
  EXPECT_TRUE(sched_->calls.empty());

  // From here on every call of the fake fails; the tool keeps the engine's text and puts a prefix
  // for the operation before it.
  sched_->fail = Error::New("scheduler: schedule s9 not found: record not found");
  EXPECT_EQ(ErrorOf(Call("scheduler", {{"operation", "delete"}, {"schedule_id", "s9"}})),
            "删除定时任务失败: scheduler: schedule s9 not found: record not found");
  // Without an operation the call is a list, so the prefix is the one for listing.
  EXPECT_EQ(ErrorOf(Call("scheduler", SortedJson::object())),
            "列出定时任务失败: scheduler: schedule s9 not found: record not found");
}

TEST_F(WrappersTest, ShareCreateReadsContentAndTextPlatforms) {
  // Platforms alone are not enough. This call must not reach the engine either, which the count of
  // two below confirms.
  EXPECT_EQ(ErrorOf(Call("share_create", {{"platforms", SortedJson::array({"douyin"})}})), "content 必填");
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // The 3 among the platforms is dropped, not turned into a text, and the names around it keep
  // their order.
  auto r = Call("share_create", {{"content", "新品"}, {"platforms", SortedJson::array({"douyin", 3, "pengyouquan"})}},
                ended);
  ASSERT_TRUE(r);
  EXPECT_EQ(Dump(*r), R"({"cards":[],"model_used":"m","tokens_used":0})");
  // Only the recorded arguments of this call matter, so its result is not looked at.
  Call("share_create", {{"content", "新品"}, {"platforms", "douyin"}});
  ASSERT_EQ(share_->calls.size(), 2u);
  EXPECT_EQ(share_->calls[0].args, (std::vector<std::string>{"新品", "douyin", "pengyouquan"}));
  // Like the scheduler, sharing does not inherit the end of the caller's context, yet still gets a
  // limit of its own.
  EXPECT_FALSE(share_->calls[0].done_at_call);
  EXPECT_TRUE(DeadlineIs(share_->calls[0].deadline, 30));
  EXPECT_EQ(share_->calls[1].args, std::vector<std::string>{"新品"});  // a text is no list
}

TEST_F(WrappersTest, KnowledgeOperationsTenantAndDeadlines) {
  struct Case {
    SortedJson args;
    std::string op;
    std::vector<std::string> engine_args;
    int64_t limit_s;
    bool follows_call;  // the deadline derives from the call's context
  };
  // Upload adds the fixed source "tool_wrapper" and null metadata. Update passes "" for the title
  // that was not given. Search and delete hand over no tenant argument.
  const std::vector<Case> cases = {
      {{{"operation", "upload"}, {"title", "手册"}, {"content", "正文"}},
       "Add",
       {"default", "手册", "正文", "tool_wrapper", "null"},
       30,
       true},
      {{{"operation", "search"}, {"query", "退货"}}, "Search", {"退货"}, 10, true},
      {{{"operation", "delete"}, {"doc_id", "d1"}}, "Delete", {"d1"}, 10, false},
      {{{"operation", "update"}, {"doc_id", "d1"}, {"content", "新正文"}},
       "Update",
       {"default", "d1", "", "新正文"},
       30,
       true},
  };
  // Each case runs twice: first with a live context to check arguments and limit, then with an
  // ended one to see whether the engine call inherits that end.
  for (const auto& c : cases) {
    rag_->calls.clear();
    ASSERT_TRUE(Call("knowledge", c.args)) << c.op;
    ASSERT_EQ(rag_->calls.size(), 1u) << c.op;
    EXPECT_EQ(rag_->calls[0].op, c.op);
    EXPECT_EQ(rag_->calls[0].args, c.engine_args) << c.op;
    EXPECT_TRUE(DeadlineIs(rag_->calls[0].deadline, c.limit_s)) << c.op;

    // Against a call whose context already ended.
    rag_->calls.clear();
    auto [ended, cancel] = WithCancel(Context());
    cancel();
    (void)Call("knowledge", c.args, ended);
    // The tool calls the engine even when the caller's context has ended; noticing that is left to
    // the engine, and this fake does not look.
    ASSERT_EQ(rag_->calls.size(), 1u) << c.op;
    // Delete alone expects false: it runs on a context of its own, while the other operations see
    // the caller's cancellation.
    EXPECT_EQ(rag_->calls[0].done_at_call, c.follows_call) << c.op;
  }
  // The tenant of the call goes to the engine and into its context.
  rag_->tenants_in_ctx.clear();
  ASSERT_TRUE(Call("knowledge", {{"operation", "search"}, {"query", "q"}}, tenant::WithTenant(Context(), "acme")));
  ASSERT_TRUE(Call("knowledge", {{"operation", "search"}, {"query", "q"}}));
  // One entry per search in call order. The second shows that "default" is written into the
  // context too when the caller names no tenant.
  EXPECT_EQ(rag_->tenants_in_ctx, (std::vector<std::string>{"acme", "default"}));

  auto hits = Call("knowledge", {{"operation", "search"}, {"query", "q"}});
  ASSERT_TRUE(hits);
  EXPECT_EQ(
      Dump(*hits),
      R"([{"chunk":null,"document":null,"score":0.5,"highlight":"<b>x</b>","vector_score":0,"keyword_score":0}])");
}

TEST_F(WrappersTest, KnowledgeChecksArgumentsBeforeTheEngine) {
  struct Case {
    SortedJson args;
    std::string error;
  };
  // Unlike the scheduler, this tool has no default operation. Upload names both fields even if
  // only one is missing, and update checks doc_id before it asks for a title or content.
  const std::vector<Case> cases = {
      {SortedJson::object(), "operation 必填（upload|search|delete|update）"},
      {{{"operation", "SEARCH"}, {"query", "q"}}, "不支持的操作: SEARCH（有效操作: upload|search|delete|update）"},
      {{{"operation", "upload"}, {"title", "t"}}, "upload: title 和 content 必填"},
      {{{"operation", "search"}}, "search: query 必填"},
      {{{"operation", "delete"}}, "delete: doc_id 必填"},
      {{{"operation", "update"}, {"title", "t"}}, "update: doc_id 必填"},
      {{{"operation", "update"}, {"doc_id", "d1"}}, "update: title 或 content 至少填一个"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Call("knowledge", c.args)), c.error) << Dump(c.args);
  EXPECT_TRUE(rag_->calls.empty());
}

TEST(KnowledgeSearchLimitTest, Table) {
  // The result expected for every number that does not fit into int64, whichever side it overflows
  // on.
  constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
  struct Case {
    SortedJson args;
    int64_t limit;
  };
  // Numbers are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. 18446744073709551615 is above
  // the int64 maximum and gives kLowest. Texts follow stricter rules: "12" is read as 12, but "0",
  // "-3" and " 12" fall back to 5, although the number 0 is kept as it is.
  const std::vector<Case> cases = {
      {SortedJson::object(), 5},
      {{{"limit", nullptr}}, 5},
      {{{"limit", 7}}, 7},
      {{{"limit", 2.9}}, 2},
      {{{"limit", -2.9}}, -2},
      {{{"limit", 0}}, 0},
      {{{"limit", 1e300}}, kLowest},
      {{{"limit", -1e300}}, kLowest},
      {{{"limit", 18446744073709551615u}}, kLowest},
      {{{"limit", "abc"}}, 5},
      {{{"limit", "-3"}}, 5},
      {{{"limit", "0"}}, 5},
      {{{"limit", "12"}}, 12},
      {{{"limit", " 12"}}, 5},
      {{{"limit", true}}, 5},
      {{{"limit", SortedJson::array({3})}}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledgeSearchLimit(c.args), c.limit) << Dump(c.args);
}

// The table above tests the function alone; this shows that the search operation really hands its
// result to the engine.
TEST_F(WrappersTest, KnowledgeSearchPassesTheLimit) {
  ASSERT_TRUE(Call("knowledge", {{"operation", "search"}, {"query", "q"}, {"limit", 2.9}}));
  EXPECT_EQ(rag_->last_top_k, 2);
  ASSERT_TRUE(Call("knowledge", {{"operation", "search"}, {"query", "q"}}));
  // last_top_k is not cleared in between, but a stale 2 would fail here.
  EXPECT_EQ(rag_->last_top_k, 5);
}

}  // namespace
}  // namespace tovarin::fc::handler
