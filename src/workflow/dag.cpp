/*
 * Checks dependency graphs, orders their nodes, sets up the record of a run and evaluates
 * conditional routes. Both node-list forms are first reduced to plain pointers, so Validate and
 * Sort exist once. Sort calls Validate, which checks ids and edges before DetectCycles relies on
 * them. buildExecution copies the nodes and derives the status and edge maps that
 * isBlockedByConditionalRoute and hasCompensation read, together with the node results.
 */
#include "workflow/dag.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/text.hpp"
#include "common/time.hpp"

namespace tovarin::workflow {

namespace {

using NodeRefs = std::vector<const DAGNode*>;

// The pointers borrow from the list, which must outlive them; a null entry stays null for
// CheckPresent to report.
NodeRefs RefsOf(const NodeList& nodes) {
  NodeRefs refs;
  refs.reserve(nodes.size());
  for (const auto& n : nodes) refs.push_back(n.get());
  return refs;
}

NodeRefs RefsOf(const std::vector<DAGNode>& nodes) {
  NodeRefs refs;
  refs.reserve(nodes.size());
  for (const auto& n : nodes) refs.push_back(&n);
  return refs;
}

Status CheckPresent(const NodeRefs& nodes) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) return Fail(fmt::format("node at index {} is nil", i));
  }
  return Ok();
}

// Depth-first search along dependency edges. Walked with an explicit stack so
// that a long chain cannot exhaust the thread's stack; the failure text nests
// from the walk's start down to the edge that closed the cycle.
Status DetectCycles(const NodeRefs& nodes, const std::unordered_map<std::string, const DAGNode*>& by_id) {
  // kUnvisited must stay first: marks[id] creates a missing entry with value zero, and that has to
  // mean unvisited.
  enum class Mark : uint8_t { kUnvisited, kOnPath, kDone };
  std::unordered_map<std::string, Mark> marks;
  struct Frame {
    const DAGNode* node;
    size_t next = 0;
  };
  for (const DAGNode* start : nodes) {
    if (marks[start->id] != Mark::kUnvisited) continue;
    std::vector<Frame> stack{{start}};
    marks[start->id] = Mark::kOnPath;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.node->dependencies.size()) {
        marks[top.node->id] = Mark::kDone;
        stack.pop_back();
        continue;
      }
      // next moves on before the descent, so the frame later resumes at the following dependency.
      // dep refers to the node's own string, so it stays valid when push_back moves the frames.
      const std::string& dep = top.node->dependencies[top.next++];
      const Mark m = marks[dep];
      if (m == Mark::kOnPath) {
        std::string text = fmt::format("cycle detected: edge {} \u2192 {}", top.node->id, dep);
        // Wraps from the innermost frame outward and leaves out frame 0, which the final message
        // names. If a needs b, b needs c and c needs a, the edge c to a is wrapped by c, then b,
        // then a.
        for (size_t i = stack.size() - 1; i > 0; --i) {
          text = fmt::format("dag.DetectCycles: dfs dependency {} failed: {}", stack[i].node->id, text);
        }
        return Fail(fmt::format("dag.DetectCycles: dfs node {} failed: {}", start->id, text));
      }
      if (m == Mark::kUnvisited) {
        marks[dep] = Mark::kOnPath;
        stack.push_back({by_id.at(dep)});
      }
    }
  }
  return Ok();
}

// Nulls are ruled out before any node is read, and all ids are gathered before edges are looked
// up, so a node may depend on one listed after it. Route targets must exist, but routes are not
// followed in the cycle search.
Status Validate(const NodeRefs& nodes) {
  if (nodes.empty()) return Fail("dag has no nodes");
  TOVARIN_TRY(CheckPresent(nodes));
  std::unordered_map<std::string, const DAGNode*> by_id;
  for (const DAGNode* n : nodes) {
    if (n->id.empty()) return Fail("node with empty id not allowed");
    if (!by_id.emplace(n->id, n).second) return Fail(fmt::format("duplicate node id: {}", n->id));
  }
  for (const DAGNode* n : nodes) {
    for (const auto& dep : n->dependencies) {
      if (!by_id.contains(dep)) {
        return Fail(fmt::format("dependency {} of node {} not found", GoQuote(dep), GoQuote(n->id)));
      }
      if (dep == n->id) return Fail(fmt::format("node {} depends on itself (cycle)", GoQuote(n->id)));
    }
    for (const auto& route : n->routes) {
      if (!by_id.contains(route.target_node)) {
        return Fail(fmt::format("route target {} of node {} not found", GoQuote(route.target_node), GoQuote(n->id)));
      }
    }
  }
  return DetectCycles(nodes, by_id);
}

// Counts down unmet dependencies, starting from the nodes that have none, in list order. A
// dependency named twice balances out: if b lists a twice, its in-degree is 2 and it stands twice
// in dependents[a], so taking a brings it to 0 once.
Result<std::vector<std::string>> Sort(const NodeRefs& nodes) {
  TOVARIN_TRY(Validate(nodes));
  std::unordered_map<std::string, int64_t> in_degree;
  std::unordered_map<std::string, std::vector<std::string>> dependents;
  for (const DAGNode* n : nodes) {
    in_degree.try_emplace(n->id, 0);
    for (const auto& dep : n->dependencies) {
      dependents[dep].push_back(n->id);
      ++in_degree[n->id];
    }
  }
  std::deque<std::string> queue;
  for (const DAGNode* n : nodes) {
    if (in_degree[n->id] == 0) queue.push_back(n->id);
  }
  std::vector<std::string> order;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    for (const auto& d : dependents[id]) {
      if (--in_degree[d] == 0) queue.push_back(d);
    }
    order.push_back(std::move(id));
  }
  if (order.size() != nodes.size()) return Fail("cycle detected during topological sort");
  return order;
}

std::vector<std::string> Unique(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : items) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

}  // namespace

Status ValidateDAG(const Context&, const NodeList& nodes) { return Validate(RefsOf(nodes)); }
Status ValidateDAG(const Context&, const std::vector<DAGNode>& nodes) { return Validate(RefsOf(nodes)); }

Result<std::vector<std::string>> TopologicalSort(const Context&, const NodeList& nodes) { return Sort(RefsOf(nodes)); }
Result<std::vector<std::string>> TopologicalSort(const Context&, const std::vector<DAGNode>& nodes) {
  return Sort(RefsOf(nodes));
}

Status checkNodesPresent(const NodeList& nodes) { return CheckPresent(RefsOf(nodes)); }

// Results keep rising even when the clock stands still or goes back: after 100, a call with 100
// gives 101, and one with 90 then gives 102.
int64_t UniqueNanos::Next(int64_t now_unix_nano) {
  int64_t last = last_.load(std::memory_order_relaxed);
  int64_t next = 0;
  // A failed exchange reloads last with the value another thread stored, so next is worked out
  // afresh.
  do {
    next = now_unix_nano > last ? now_unix_nano : last + 1;
  } while (!last_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

// The static counter is shared by all callers in the process, so runs started in the same
// nanosecond get different ids.
std::string newExecutionID(int64_t now_unix_nano) {
  static UniqueNanos ids;
  return "dag-" + std::to_string(ids.Next(now_unix_nano));
}

// Only null nodes are refused here; ids, edges and cycles are the work of ValidateDAG.
Result<DAGExecution> buildExecution(const NodeList& nodes, const DAGConfig& config) {
  TOVARIN_TRY(checkNodesPresent(nodes));
  const Time now = Time::Now();
  DAGExecution e;
  e.id = newExecutionID(now.UnixNano());
  e.nodes.reserve(nodes.size());
  for (const auto& n : nodes) e.nodes.push_back(*n);
  e.status = std::string(kExecutionStatusRunning);
  e.started_at = now;
  e.config = config;
  for (const auto& n : nodes) {
    e.node_statuses[n->id] = std::string(kNodeStatusPending);
    e.dependencies[n->id] = Unique(n->dependencies);
    // Gives a node without dependents an empty entry, and leaves alone a list already begun by an
    // earlier node that depends on this one.
    e.dependents.try_emplace(n->id);
    for (const auto& dep : e.dependencies[n->id]) e.dependents[dep].push_back(n->id);
  }
  return e;
}

NodeList cloneNodes(const NodeList& nodes) {
  NodeList out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n ? std::make_shared<DAGNode>(*n) : nullptr);
  return out;
}

std::vector<DAGNode> cloneNodes(const std::vector<DAGNode>& nodes) { return nodes; }

std::optional<DAGExecution> cloneExecutionOf(const DAGExecution* execution) {
  if (!execution) return std::nullopt;
  return *execution;
}

// The shared lock is held for the whole copy. The calling thread must not already hold engine_mu,
// as std::shared_mutex is not recursive.
std::optional<DAGExecution> cloneExecution(std::shared_mutex& engine_mu, const DAGExecution* execution) {
  std::shared_lock lk(engine_mu);
  return cloneExecutionOf(execution);
}

// ---- conditional routes ---------------------------------------------------------------

Json outputMapOf(const NodeResult* result) {
  // An output that is neither null nor an object goes under the key "output", so a plain "ok" is
  // matched by output.output == 'ok'.
  Json m = Json::object();
  if (!result || result->output.is_null()) return m;
  if (result->output.is_object()) return result->output;
  m["output"] = result->output;
  return m;
}

bool matchValue(std::string_view condition, std::string_view key_path, std::string_view op,
                std::string_view value_text) {
  const bool equal = op == "==" || op == " == ";
  if (!equal && op != "!=" && op != " != ") return false;
  for (const char quote : {'\'', '"'}) {
    std::string prefix = std::string(key_path) + std::string(op) + quote;
    if (equal) {
      if (condition == prefix + std::string(value_text) + quote) return true;
      continue;
    }
    // The length test keeps a lone opening quote from serving as the closing one too. For output.n
    // != '3' and a value of 4, between is 3, which differs, so the condition holds.
    if (condition.size() > prefix.size() && HasPrefix(condition, prefix) && condition.back() == quote) {
      const std::string_view between = condition.substr(prefix.size(), condition.size() - prefix.size() - 1);
      if (between != value_text) return true;
    }
  }
  return false;
}

bool matchCondition(std::string_view condition, const Json& output_map) {
  if (!output_map.is_object()) return false;
  for (auto it = output_map.begin(); it != output_map.end(); ++it) {
    const std::string key_path = "output." + it.key();
    // Only a first sieve: key "a" also passes for output.ab, but matchValue wants the operator
    // right after the key. A key absent from the output gives no match, even with !=.
    if (!HasPrefix(condition, key_path)) continue;
    const std::string text = GoV(it.value());
    for (std::string_view op : {" == ", "==", " != ", "!="}) {
      if (matchValue(condition, key_path, op, text)) return true;
    }
  }
  return false;
}

// The first matching route in list order wins; "" stands for no routes, no result or no match.
std::string evaluateRoutes(const DAGNode* node, const NodeResult* result) {
  if (!node || node->routes.empty() || !result) return "";
  const Json data = outputMapOf(result);
  for (const auto& route : node->routes) {
    if (matchCondition(route.condition, data)) return route.target_node;
  }
  return "";
}

namespace {

const DAGNode* FindNode(const DAGExecution& e, const std::string& id) {
  for (const auto& n : e.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

const NodeResult* FindResult(const DAGExecution& e, const std::string& id) {
  auto it = e.node_results.find(id);
  return it == e.node_results.end() ? nullptr : &it->second;
}

}  // namespace

// If a dependency a has routes and chooses b, then c, which also depends on a, is blocked and b is
// not. A dependency that has chosen nothing does not block.
bool isBlockedByConditionalRoute(const DAGExecution& execution, const std::string& node_id) {
  auto deps = execution.dependencies.find(node_id);
  if (deps == execution.dependencies.end()) return false;
  for (const auto& dep : deps->second) {
    const DAGNode* n = FindNode(execution, dep);
    if (!n || n->routes.empty()) continue;
    const std::string selected = evaluateRoutes(n, FindResult(execution, dep));
    if (!selected.empty() && selected != node_id) return true;
  }
  return false;
}

// True only when at least one node failed and each failed node's chosen route leads to a node that
// succeeded. A run without failures gives false.
bool hasCompensation(const DAGExecution& execution) {
  bool considered = false;
  for (const auto& n : execution.nodes) {
    auto st = execution.node_statuses.find(n.id);
    if (st == execution.node_statuses.end() || st->second != kNodeStatusFailed) continue;
    considered = true;
    if (n.routes.empty()) return false;
    const std::string selected = evaluateRoutes(&n, FindResult(execution, n.id));
    if (selected.empty()) return false;
    auto target = execution.node_statuses.find(selected);
    if (target == execution.node_statuses.end() || target->second != kNodeStatusSuccess) return false;
  }
  return considered;
}

}  // namespace tovarin::workflow
