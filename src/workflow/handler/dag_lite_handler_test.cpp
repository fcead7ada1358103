/*
 * Checks with gtest which executor a marked node is sent to, how a handler runs a small DAG or
 * refuses without an engine, and what the queue route answers in JSON. The dispatch cases use a
 * stub whose output is its own name, so the output tells who ran the node. The DAG and queue cases
 * work on a TaskGroup, so they wait for its work before reading results and stop it before their
 * locals go.
 */
#include "workflow/handler/dag_lite_handler.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "net/testing.hpp"

namespace tovarin::workflow::handler {
namespace {

using namespace std::chrono_literals;

// Answers every node with its own name and counts streamed calls.
class NamedExecutor final : public StreamableNodeExecutor {
 public:
  explicit NamedExecutor(std::string name) : name_(std::move(name)) {}
  Result<std::optional<NodeResult>> ExecuteNode(const Context&, const DAGNode& node,
                                                const std::vector<NodeResult>&) override {
    NodeResult r;
    r.node_id = node.id;
    r.status = std::string(kNodeStatusSuccess);
    r.output = name_;
    return std::optional<NodeResult>(r);
  }
  // Goes through ExecuteNode, so both entry points give the same output and only the counter tells
  // them apart.
  Result<std::optional<NodeResult>> ExecuteNodeStreaming(const Context& ctx, const DAGNode& node,
                                                         const std::vector<NodeResult>& up,
                                                         const NodeEventEmit&) override {
    ++streamed;
    return ExecuteNode(ctx, node, up);
  }
  int streamed = 0;

 private:
  std::string name_;
};

// With nullopt the "executor" key stays absent, which is a different case from a key with an
// unknown value.
DAGNode Marked(std::optional<Json> mark) {
  DAGNode n;
  n.id = "n";
  if (mark) n.metadata["executor"] = *mark;
  return n;
}

TEST(DispatchingNodeExecutor, Table) {
  auto primary = std::make_shared<NamedExecutor>("primary");
  auto sub = std::make_shared<NamedExecutor>("subagent");
  struct Case {
    std::optional<Json> mark;
    bool with_subagent;
    std::string want;
  };
  // Only the exact string "subagent", with a subagent executor present, leaves the primary; other
  // letter case, another word, a number or no mark stays on it.
  const std::vector<Case> cases = {
      {Json("subagent"), true, "subagent"}, {Json("subagent"), false, "primary"},
      {Json("Subagent"), true, "primary"},  {Json("llm"), true, "primary"},
      {Json(1), true, "primary"},           {std::nullopt, true, "primary"},
  };
  for (const auto& c : cases) {
    dispatchingNodeExecutor d(primary, c.with_subagent ? sub : nullptr);
    auto plain = d.ExecuteNode(Context::Background(), Marked(c.mark), {});
    EXPECT_EQ((*plain)->output, c.want) << (c.mark ? c.mark->dump() : "none");
    auto streamed = d.ExecuteNodeStreaming(Context::Background(), Marked(c.mark), {}, nullptr);
    EXPECT_EQ((*streamed)->output, c.want);
  }
  // One of the six cases reaches the subagent, and its plain call is not counted, so the one
  // streamed call gives 1.
  EXPECT_EQ(sub->streamed, 1);
  // A chosen executor that cannot stream runs plainly.
  dispatchingNodeExecutor plain_only(std::make_shared<noopLiteNodeExecutor>(), nullptr);
  DAGNode n = Marked(std::nullopt);
  // The id stays "n", so the expected text shows that the placeholder prints the name.
  n.name = "写";
  EXPECT_EQ((*plain_only.ExecuteNodeStreaming(Context::Background(), n, {}, nullptr))->output,
            "[lite-noop] node 写 executed");
}

TEST(DAGLiteHandler, ExecuteDAGExternal) {
  auto no_engine = NewDAGLiteHandler(nullptr, nullptr, logging::Logger());
  auto refused = no_engine->ExecuteDAGExternal(Context::Background(), {}, DAGConfig{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "DAGLiteHandler 或 engine 未初始化");

  // Neither executor set: every node runs on the placeholder and succeeds.
  TaskGroup tasks("dag-handler-test");
  auto h = NewDAGLiteHandler(NewDAGEngineWith(SystemClock(), &tasks), nullptr, logging::Logger());
  NodeList nodes;
  for (const auto* name : {"a", "b"}) {
    auto n = std::make_shared<DAGNode>();
    n->id = n->name = name;
    nodes.push_back(n);
  }
  nodes[1]->dependencies = {"a"};
  auto started = h->ExecuteDAGExternal(Context::Background(), nodes, DefaultDAGConfig());
  ASSERT_TRUE(started) << started.error().message();
  // The start call hands back an execution id while the nodes run on the group, so the results are
  // looked up only after this wait of at most 10 seconds.
  ASSERT_TRUE(tasks.Wait(std::chrono::steady_clock::now() + 10s));
  auto run = h->GetEngine()->GetExecution(Context::Background(), started->execution.id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "COMPLETED");
  EXPECT_EQ(run->node_results.at("a").output, "[lite-noop] node a executed");
  EXPECT_EQ(run->node_results.at("b").output, "[lite-noop] node b executed");
  EXPECT_FALSE(h->HasCheckpointManager());
  ASSERT_TRUE(tasks.Stop(5s));
}

class QueueStatus : public ::testing::Test {
 protected:
  // Each call builds its own engine, but the handler belongs to the fixture, so a queue set by a
  // test stays for its later calls.
  net::testing::Answer Get(const std::string& target) {
    net::Engine e;
    e.GET("/api/v1/queue", [this](net::Request& c) { handler->GetQueueStatus(c); });
    return net::testing::Serve(e, {.target = target});
  }
  std::shared_ptr<DAGLiteHandler> handler = NewDAGLiteHandler(nullptr, nullptr, logging::Logger());
};

TEST_F(QueueStatus, WithoutQueue) {
  auto a = Get("/api/v1/queue");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.JSON()["code"], 0);
  EXPECT_EQ(a.JSON()["data"], (Json{{"tasks", Json::array()}, {"total", 0}, {"note", "异步任务队列未启用"}}));
}

TEST_F(QueueStatus, Listing) {
  TaskGroup tasks("queue-route-test");
  auto queue = NewAsyncTaskQueue(1, &tasks);
  handler->SetTaskQueue(queue);
  auto empty = Get("/api/v1/queue");
  EXPECT_EQ(empty.JSON()["data"], (Json{{"tasks", Json::array()}, {"total", 0}}));

  // One worker: "failed" ends first, then "hold" blocks it, so "waiting"
  // has not started.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  // The callback holds references to the mutex, the condition variable and the flags, so the
  // worker must end before they go out of scope; the Stop at the end sees to that.
  ASSERT_TRUE(queue->Run([&](AsyncTask& t) -> Status {
    if (t.id == "failed") return Fail(std::string("nope"));
    std::unique_lock lock(mu);
    held = true;
    cv.notify_all();
    // The wait gives up mu while blocked, which lets the test thread see held and later set
    // release. A task that comes here after release is set passes straight through.
    cv.wait(lock, [&] { return release; });
    return Ok();
  }));
  for (const auto* id : {"failed", "hold", "waiting"}) {
    ASSERT_TRUE(queue->Submit(std::make_shared<AsyncTask>(AsyncTask{.id = id, .type = "x"})));
  }
  {
    // Once held is true the single worker is inside "hold", so the states checked below cannot
    // shift.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  queue->UpdateResult("failed", Json{{"k", 1}});

  struct Case {
    std::string query;
    bool terminal;
  };
  // Only the exact value "true" brings ended tasks into the list; "TRUE" and "1" count as not
  // asked for.
  for (const auto& c : std::vector<Case>{{"", false}, {"?include_terminal=TRUE", false},
                                         {"?include_terminal=1", false}, {"?include_terminal=true", true}}) {
    SCOPED_TRACE(c.query);
    auto a = Get("/api/v1/queue" + c.query);
    ASSERT_EQ(a.status, 200);
    const Json body = a.JSON();
    const Json& data = body["data"];
    std::map<std::string, Json> by_id;
    for (const auto& t : data["tasks"]) by_id[t["id"].get<std::string>()] = t;
    // The total counts the tasks listed, so it is 2 while "failed" is hidden and 3 with it.
    EXPECT_EQ(data["total"], by_id.size());
    EXPECT_EQ(by_id.size(), c.terminal ? 3U : 2U);
    EXPECT_EQ(by_id.contains("failed"), c.terminal);
    // The whole object is compared, so a started_at on a task that has not started would fail
    // here. The enqueue time is taken from the answer, as it differs from run to run.
    EXPECT_EQ(by_id["waiting"], (Json{{"id", "waiting"}, {"type", "x"}, {"status", "queued"},
                                      {"enqueued_at", by_id["waiting"]["enqueued_at"]}}));
    EXPECT_EQ(by_id["hold"]["status"], "running");
    EXPECT_TRUE(by_id["hold"].contains("started_at"));
    EXPECT_FALSE(by_id["hold"].contains("completed_at"));
    if (c.terminal) {
      EXPECT_EQ(by_id["failed"]["error"], "nope");
      EXPECT_EQ(by_id["failed"]["result"], (Json{{"k", 1}}));
      EXPECT_TRUE(by_id["failed"].contains("completed_at"));
    }
  }
  {
    // Set under the lock, so the worker cannot miss the change between testing release and going
    // to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(tasks.Stop(5s));
}

}  // namespace
}  // namespace tovarin::workflow::handler
