/*
 * Pins the behaviour of DAG validation, ordering, execution records and conditional routing, down
 * to exact error texts. Graphs are written as lists of N calls and handed straight to the function
 * under test. The later tests build an execution with buildExecution and then set statuses and
 * results by hand, so no node is run. Routing is checked in layers: one condition string, then the
 * route chosen for one node, then blocking and compensation over a whole execution.
 */
#include "workflow/dag.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tovarin::workflow {
namespace {

NodePtr N(std::string id, std::vector<std::string> deps = {}, std::vector<EdgeRule> routes = {}) {
  auto n = std::make_shared<DAGNode>();
  n->id = std::move(id);
  // Reads n->id because the parameter was moved from on the line above.
  n->name = n->id;
  n->dependencies = std::move(deps);
  n->routes = std::move(routes);
  return n;
}

// Whole messages are compared, so a case with two faults also fixes which one is reported first.
// The list a, b, a, "" must report the duplicate at index 2 before the empty id at index 3. Within
// a node, dependencies are taken in list order: {"q", "x"} on x reports the unknown q, not the
// self dependency.
TEST(ValidateDAG, FaultsInCheckOrder) {
  const Context ctx;
  struct Case {
    const char* name;
    NodeList nodes;
    std::string want;  // "" = valid
  };
  // A cycle message gains one prefix per search step. Starting at S, the path S, A, B, C gives
  // four prefixes before the closing edge from C back to A.
  const std::vector<Case> cases = {
      {"empty", {}, "dag has no nodes"},
      {"absent entry", {N("a"), nullptr}, "node at index 1 is nil"},
      {"duplicate before later empty id", {N("a"), N("b"), N("a"), N("")}, "duplicate node id: a"},
      {"empty id first", {N(""), N("a"), N("a")}, "node with empty id not allowed"},
      {"repeated dependency passes", {N("a"), N("b", {"a", "a"})}, ""},
      {"self dependency", {N("x", {"x"})}, "node \"x\" depends on itself (cycle)"},
      {"unknown dependency before self", {N("x", {"q", "x"})}, "dependency \"q\" of node \"x\" not found"},
      {"quoted with escapes", {N("x", {"a\"b"})}, "dependency \"a\\\"b\" of node \"x\" not found"},
      {"unknown route target",
       {N("a", {}, {{"output.x == 'never'", "zz"}})},
       "route target \"zz\" of node \"a\" not found"},
      {"two-node cycle",
       {N("A", {"B"}), N("B", {"A"})},
       "dag.DetectCycles: dfs node A failed: dag.DetectCycles: dfs dependency B failed: cycle detected: edge B "
       "\u2192 A"},
      {"three-node cycle from a side start",
       {N("S", {"A"}), N("A", {"B"}), N("B", {"C"}), N("C", {"A"})},
       "dag.DetectCycles: dfs node S failed: dag.DetectCycles: dfs dependency A failed: dag.DetectCycles: dfs "
       "dependency B failed: dag.DetectCycles: dfs dependency C failed: cycle detected: edge C \u2192 A"},
  };
  for (const auto& c : cases) {
    Status st = ValidateDAG(ctx, c.nodes);
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a valid status.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // ASSERT ends the whole test here, because the next line reads an error that a valid status
      // would not have.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

// The chain is a single path of 200000 nodes, so a search that used one call frame per node could
// exhaust the stack.
TEST(ValidateDAG, LongChainNeedsNoDeepStack) {
  NodeList nodes;
  // Both arms of the conditional below need one type: std::vector{...} deduces a vector of
  // strings, and the empty arm names that type in full.
  for (int i = 0; i < 200000; ++i)
    nodes.push_back(
        N("n" + std::to_string(i), i ? std::vector{"n" + std::to_string(i - 1)} : std::vector<std::string>{}));
  EXPECT_TRUE(ValidateDAG(Context(), nodes));
}

TEST(TopologicalSort, OrderAndErrors) {
  const Context ctx;
  auto order = TopologicalSort(ctx, NodeList{N("C", {"A"}), N("A"), N("B", {"A"})});
  ASSERT_TRUE(order);
  // C and B both wait only for A, and the result keeps their input order instead of sorting by id.
  EXPECT_EQ(*order, (std::vector<std::string>{"A", "C", "B"}));

  // Listing a twice must not leave b waiting for a second completion of a.
  auto repeated = TopologicalSort(ctx, NodeList{N("b", {"a", "a"}), N("a")});
  ASSERT_TRUE(repeated);
  EXPECT_EQ(*repeated, (std::vector<std::string>{"a", "b"}));

  auto empty = TopologicalSort(ctx, NodeList{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "dag has no nodes");
}

TEST(BuildExecution, MapsStatusesAndUniqueIds) {
  DAGConfig cfg;
  cfg.max_parallel = 2;
  // The repeated a in c collapses: c depends on a and b in first-seen order, and c appears once
  // among the dependents of a. Nodes with no neighbours still keep an entry with an empty list.
  auto e = buildExecution({N("a"), N("b"), N("c", {"a", "b", "a"})}, cfg);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, "RUNNING");
  EXPECT_EQ(e->config.max_parallel, 2);
  EXPECT_EQ(e->dependents, (std::map<std::string, std::vector<std::string>>{{"a", {"c"}}, {"b", {"c"}}, {"c", {}}}));
  EXPECT_EQ(e->dependencies.at("c"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(e->dependencies.at("a").empty());
  for (const auto& [id, st] : e->node_statuses) EXPECT_EQ(st, "PENDING") << id;
  // The loop above would also pass on an empty map, so this count is what proves that each node
  // got a status.
  EXPECT_EQ(e->node_statuses.size(), 3u);
  EXPECT_TRUE(e->node_results.empty());

  // Runs created in one clock reading still get distinct ids.
  std::set<std::string> ids;
  // The argument stays 42 and the set drops repeats, so 1000 entries mean 1000 different ids.
  for (int i = 0; i < 1000; ++i) ids.insert(newExecutionID(42));
  EXPECT_EQ(ids.size(), 1000u);
  // With position 0, rfind can match only at the start, which makes this a prefix test.
  EXPECT_EQ(e->id.rfind("dag-", 0), 0u);

  auto refused = buildExecution({N("a"), nullptr, N("c")}, cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "node at index 1 is nil");
}

TEST(CloneExecution, SnapshotDoesNotFollowTheRun) {
  NodeList given = {N("a"), N("b", {"a"})};
  auto run = buildExecution(given, {});
  ASSERT_TRUE(run);
  // The run works on its own copies of the caller's nodes.
  run->nodes[0].metadata["touched"] = true;
  // given holds shared pointers, so a run that shared its nodes would show the edit here.
  EXPECT_TRUE(given[0]->metadata.empty());

  NodeResult r;
  r.node_id = "a";
  r.output = Json{{"k", "v"}};
  run->node_results["a"] = r;
  std::shared_mutex mu;
  auto snap = cloneExecution(mu, &*run);
  ASSERT_TRUE(snap);

  // These edits follow the snapshot and reach different depths: a status, metadata inside an
  // existing result, a new result key and a node's metadata. Sharing at one of these levels would
  // fail a check below.
  run->node_statuses["a"] = "SUCCESS";
  run->node_results["a"].metadata["x"] = 1;
  run->node_results["b"] = NodeResult{};
  run->nodes[1].metadata["context_pressure"] = 0.9;
  EXPECT_EQ(snap->node_statuses.at("a"), "PENDING");
  EXPECT_TRUE(snap->node_results.at("a").metadata.empty());
  EXPECT_FALSE(snap->node_results.contains("b"));
  EXPECT_TRUE(snap->nodes[1].metadata.empty());
  EXPECT_EQ(snap->node_results.at("a").output, Json({{"k", "v"}}));
  EXPECT_FALSE(cloneExecutionOf(nullptr));

  // An absent entry stays absent at its own index, so positions in the copy match the source.
  NodeList copies = cloneNodes(NodeList{N("x"), nullptr});
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[1], nullptr);
}

TEST(Routes, ConditionForms) {
  const Json out = {{"status", "ok"}, {"count", 3}, {"flag", true}, {"empty", ""}};
  struct Case {
    const char* cond;
    bool want;
  };
  // Spacing around the operator is one space on both sides or none, and the quotes must pair.
  // Numbers and booleans compare by their text, so 3 equals '3'. A missing field makes both == and
  // != false, so one is not the negation of the other.
  const Case cases[] = {
      {"output.status == 'ok'", true},
      {"output.status=='ok'", true},
      {"output.status == \"ok\"", true},
      {"output.status = 'ok'", false},
      {"output.status == ok", false},
      {"output.status  == 'ok'", false},
      {"output.status == 'ok\"", false},
      {"output.status== 'ok'", false},
      {"output.count == '3'", true},
      {"output.flag == 'true'", true},
      {"output.empty == ''", true},
      {"output.status != 'failed'", true},
      {"output.status != 'ok'", false},
      {"output.missing != 'ok'", false},
      {"output.missing == ''", false},
      {"output.status == 'ok' ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchCondition(c.cond, out), c.want) << c.cond;
  EXPECT_FALSE(matchCondition("output.status != 'ok'", Json{{"other", 1}}));
  EXPECT_FALSE(matchCondition("output.status == 'ok'", Json::object()));
}

TEST(Routes, EvaluateTakesTheFirstHoldingRoute) {
  // Both conditions hold for status "ok"; B wins by coming first.
  auto a = N("A", {}, {{"output.status == 'ok'", "B"}, {"output.status != 'bad'", "C"}});
  NodeResult ok;
  ok.output = Json{{"status", "ok"}};
  EXPECT_EQ(evaluateRoutes(a.get(), &ok), "B");
  NodeResult text;
  // An output that is plain text instead of an object is reached as output.output.
  text.output = "done";
  auto t = N("T", {}, {{"output.output == 'done'", "X"}});
  EXPECT_EQ(evaluateRoutes(t.get(), &text), "X");
  EXPECT_EQ(evaluateRoutes(a.get(), nullptr), "");
  EXPECT_EQ(evaluateRoutes(nullptr, &ok), "");
  NodeResult none;
  EXPECT_EQ(evaluateRoutes(a.get(), &none), "");
}

// A routes to B on ok, C on failed; both depend on A.
DAGExecution Branching(const char* a_status, Json a_output, const char* b_status, const char* c_status) {
  auto e = buildExecution(
      {N("A", {}, {{"output.status == 'ok'", "B"}, {"output.status == 'failed'", "C"}}), N("B", {"A"}), N("C", {"A"})},
      {});
  e->node_statuses["A"] = a_status;
  e->node_statuses["B"] = b_status;
  e->node_statuses["C"] = c_status;
  // A null output leaves A without a result entry, which stands for a node that has not finished.
  if (!a_output.is_null()) {
    NodeResult r;
    r.node_id = "A";
    r.status = a_status;
    r.output = std::move(a_output);
    e->node_results["A"] = r;
  }
  return *e;
}

TEST(Routes, BlockingAndCompensation) {
  {
    auto e = Branching("SUCCESS", Json{{"status", "ok"}}, "PENDING", "PENDING");
    EXPECT_FALSE(isBlockedByConditionalRoute(e, "B"));
    EXPECT_TRUE(isBlockedByConditionalRoute(e, "C"));
    EXPECT_FALSE(hasCompensation(e));  // nothing failed
  }
  {
    // Nothing selected yet (no result): nobody blocked.
    auto e = Branching("RUNNING", nullptr, "PENDING", "PENDING");
    EXPECT_FALSE(isBlockedByConditionalRoute(e, "B"));
    EXPECT_FALSE(isBlockedByConditionalRoute(e, "C"));
  }
  {
    // The output selects C, and C succeeded, so the failure of A counts as compensated even though
    // B was skipped.
    auto e = Branching("FAILED", Json{{"status", "failed"}}, "SKIPPED", "SUCCESS");
    EXPECT_TRUE(isBlockedByConditionalRoute(e, "B"));
    EXPECT_FALSE(isBlockedByConditionalRoute(e, "C"));
    EXPECT_TRUE(hasCompensation(e));
  }
  // The compensating node failed too; no route holds; a time-out is never compensated.
  EXPECT_FALSE(hasCompensation(Branching("FAILED", Json{{"status", "failed"}}, "SKIPPED", "FAILED")));
  // "other" matches neither condition, so no compensating node is selected.
  EXPECT_FALSE(hasCompensation(Branching("FAILED", Json{{"status", "other"}}, "SKIPPED", "SKIPPED")));
  EXPECT_FALSE(hasCompensation(Branching("TIMEOUT", Json{{"status", "timeout"}}, "SKIPPED", "SUCCESS")));
  {
    // A failed node without routes.
    auto e = buildExecution({N("A"), N("B")}, {});
    e->node_statuses["A"] = "FAILED";
    EXPECT_FALSE(hasCompensation(*e));
  }
}

}  // namespace
}  // namespace tovarin::workflow
