/*
 * Serves one tool whose "action" argument selects reading, creating, moving, planning or
 * clarifying the user's goal. The handler first applies the lite-worker check to the four actions
 * other than "get". The store actions then take the repository and user from process-wide values,
 * so both must be set before a call can succeed. Update and plan read the current goal, change it
 * in memory and write it back. Store actions answer an object with a "goal" key, while clarify
 * goes to the chat module and needs neither repository nor user.
 */
#include "agenttools/goal_tool.hpp"

#include <fmt/format.h>

#include "agenttools/schema.hpp"

#include <atomic>

#include "common/record.hpp"
#include "safety/write_boundary.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

// Each call loads its own shared pointer, so a repository in use stays alive even if a setter
// replaces it meanwhile. The three values are swapped one by one, not as a set.
struct goalValues {
  std::atomic<std::shared_ptr<storage::goal::GoalRepository>> repo;
  std::atomic<std::shared_ptr<const std::string>> user_id;
  std::atomic<std::shared_ptr<chat::ClarificationRegistry>> registry;
};

goalValues& values() {
  static goalValues* v = new goalValues();  // never destroyed: read by tasks until exit
  return *v;
}

// A user id never set and one set to "" both read as "", which goalStore refuses.
std::string goalUserID() {
  auto id = values().user_id.load();
  return id ? *id : std::string();
}

// Without a goal the key is still there, holding null, so readers meet one shape.
Json goalAnswer(const std::optional<storage::goal::Goal>& g) {
  return Json{{"goal", g ? ToJson(*g) : Json(nullptr)}};
}

// The store and the user, or the precondition's error.
Result<std::pair<std::shared_ptr<storage::goal::GoalRepository>, std::string>> goalStore() {
  // The repository is checked before the user, so when both are missing the repository's error is
  // the one reported.
  auto repo = values().repo.load();
  if (!repo) return Fail("goal repository not configured (SetGoalRepository not called)");
  std::string user = goalUserID();
  if (user.empty()) return Fail("user_id not set (SetGoalUserID not called by wire layer)");
  return std::make_pair(std::move(repo), std::move(user));
}

// A paused goal comes back too, not just one whose status is "active"; otherwise the moves out of
// "paused" in allowedMove could not be reached. An empty optional means there is no current goal,
// which is not an error here.
Result<std::optional<storage::goal::Goal>> active(const Context& ctx, storage::goal::GoalRepository& repo,
                                                  const std::string& user) {
  // The limit covers this one store call, not the whole action: update and plan read and then
  // write, each under a limit of its own. The guard cancels the derived context on every way out.
  auto [sctx, cancel] = WithTimeout(ctx, kGoalStoreLimit);
  CancelGuard release(cancel);
  auto g = repo.GetActive(sctx, user);
  if (!g) return Fail(Wrap(g.error(), "get active goal"));
  return std::move(*g);
}

Result<Json> toolGoalGet(const Context& ctx, const SortedJson&) {
  TOVARIN_ASSIGN_OR_RETURN(auto store, goalStore());
  TOVARIN_ASSIGN_OR_RETURN(auto g, active(ctx, *store.first, store.second));
  return goalAnswer(g);
}

Result<Json> toolGoalCreate(const Context& ctx, const SortedJson& args) {
  TOVARIN_ASSIGN_OR_RETURN(auto store, goalStore());
  const std::string objective = tools::getString(args, "objective");
  if (objective.empty()) return Fail("missing required 'objective' parameter");
  const SortedJson* raw = tools::FindArg(args, "token_budget");
  // A budget that is absent, unreadable or not positive becomes 0, which the schema describes as
  // no limit. So 2.9 gives 2, while -5 and the string "3" give 0.
  std::optional<int64_t> budget = raw ? tools::toInt(*raw) : std::nullopt;
  storage::goal::Goal g{.objective = objective, .status = "active", .token_budget = budget && *budget > 0 ? *budget : 0};
  auto [sctx, cancel] = WithTimeout(ctx, kGoalStoreLimit);
  CancelGuard release(cancel);
  // Create receives a pointer and fills in the goal, so the answer carries the stored id. The
  // store also completes the previous goal, which is why none is looked for here.
  if (auto st = store.first->Create(sctx, store.second, &g); !st) return Fail(Wrap(st.error(), "create goal"));
  return goalAnswer(g);
}

// "completed" has no way out, and a status never moves to itself. Paused and blocked do not lead
// to each other: paused → blocked is refused, while paused → active → blocked works.
bool allowedMove(const std::string& from, const std::string& to) {
  if (from == "active") return to == "blocked" || to == "paused" || to == "completed";
  if (from == "paused" || from == "blocked") return to == "active" || to == "completed";
  return false;
}

Result<Json> toolGoalUpdate(const Context& ctx, const SortedJson& args) {
  TOVARIN_ASSIGN_OR_RETURN(auto store, goalStore());
  const std::string written = tools::getString(args, "status");
  if (written.empty()) return Fail("missing required 'status' parameter");
  // The schema offers "complete" but the stored word is "completed"; both are accepted. Error
  // texts about an invalid status quote what the caller wrote.
  const std::string status = written == "complete" ? "completed" : written;
  // Checked before the goal is read, so a bad status gets the same error whether or not a goal
  // exists.
  if (status != "active" && status != "paused" && status != "blocked" && status != "completed") {
    return Fail(fmt::format("invalid status: {} (must be complete/blocked/paused/active)", written));
  }
  const std::string note = tools::getString(args, "note");
  TOVARIN_ASSIGN_OR_RETURN(auto g, active(ctx, *store.first, store.second));
  // A completed goal is no longer returned as current, so trying to reopen one ends here and not
  // at the transition check.
  if (!g) return Fail("no active goal to update (call goal_create first)");
  if (!allowedMove(g->status, status)) return Fail(fmt::format("illegal status transition: {} → {}", g->status, status));
  g->status = status;
  // An empty or missing note keeps the earlier one; a note can be replaced through this tool but
  // not cleared.
  if (!note.empty()) g->note = note;
  auto [sctx, cancel] = WithTimeout(ctx, kGoalStoreLimit);
  CancelGuard release(cancel);
  if (auto st = store.first->Update(sctx, store.second, &*g); !st) return Fail(Wrap(st.error(), "update goal"));
  return goalAnswer(g);
}

Result<Json> toolGoalPlan(const Context& ctx, const SortedJson& args) {
  TOVARIN_ASSIGN_OR_RETURN(auto store, goalStore());
  const std::string plan = tools::getString(args, "plan");
  if (plan.empty()) return Fail("missing required 'plan' parameter");
  TOVARIN_ASSIGN_OR_RETURN(auto g, active(ctx, *store.first, store.second));
  if (!g) return Fail("no active goal to update plan (call goal_create first)");
  // Replaces the whole plan and leaves the status alone, so a paused goal can be planned without
  // resuming it.
  g->plan_text = plan;
  auto [sctx, cancel] = WithTimeout(ctx, kGoalStoreLimit);
  CancelGuard release(cancel);
  if (auto st = store.first->Update(sctx, store.second, &*g); !st) return Fail(Wrap(st.error(), "update goal plan"));
  return goalAnswer(g);
}

// Without an event callback the exchange answers at once: the model decides.
Result<Json> toolGoalClarify(const Context&, const SortedJson& args) {
  // goalStore is not called, so clarifying works before the goal store is configured.
  const std::string question = tools::getString(args, "question");
  if (question.empty()) return Fail("missing required 'question' parameter");
  chat::ClarificationDeps deps;
  deps.registry = values().registry.load();
  return ToOrdered(chat::ExecuteAskClarification(
      {.question = question, .clarification_type = "goal_clarification", .context = "目标澄清"}, deps));
}

}  // namespace

// Null is accepted and switches the store actions back to their "not configured" error.
void SetGoalRepository(std::shared_ptr<storage::goal::GoalRepository> repo) { values().repo.store(std::move(repo)); }

void SetGoalUserID(const std::string& user_id) {
  // Stores a new string instead of editing the old one, which a running call may still be reading.
  values().user_id.store(std::make_shared<const std::string>(user_id));
}

void SetGoalClarificationRegistry(std::shared_ptr<chat::ClarificationRegistry> registry) {
  values().registry.store(std::move(registry));
}

SortedJson goalUnifiedSchema() {
  SortedJson action = schemaProp("string", "get(获取活跃目标,默认) | create(创建新目标) | update(更新状态) | plan(更新执行计划) | clarify(追问澄清)");
  action["enum"] = {"get", "create", "update", "plan", "clarify"};
  SortedJson status = schemaProp("string", "update：目标状态");
  status["enum"] = {"complete", "blocked", "paused", "active"};
  // Only "action" is required, since the other arguments depend on it; each handler checks its own
  // and answers an error for a missing one.
  return SortedJson{{"type", "object"},
                    {"required", {"action"}},
                    {"properties",
                     {{"action", action},
                      {"objective", schemaProp("string", "create：目标描述（必填）")},
                      {"token_budget", schemaProp("integer", "create：token 预算上限（0=无限制）")},
                      {"status", status},
                      {"note", schemaProp("string", "update：状态变更原因/备注")},
                      {"plan", schemaProp("string", "plan：Markdown 执行计划")},
                      {"question", schemaProp("string", "clarify：追问问题")}}}};
}

fc::mcp::ToolHandler makeGoalTool() {
  // Captures nothing and reads the process-wide values on each call, so they may be set after the
  // tool is registered.
  return [](const Context& ctx, const SortedJson& args) -> Result<Json> {
    std::string action = tools::getString(args, "action");
    if (action.empty()) action = "get";
    // A new writing action must be added here as well as to the dispatch below, or it skips the
    // lite check. Unknown words pass through to the final error; matching is case-sensitive, so
    // "GET" is unknown.
    if (action == "create" || action == "update" || action == "plan" || action == "clarify") {
      TOVARIN_TRY(safety::rejectWriteActionForLite(ctx, "goal", action));
    }
    if (action == "get") return toolGoalGet(ctx, args);
    if (action == "create") return toolGoalCreate(ctx, args);
    if (action == "update") return toolGoalUpdate(ctx, args);
    if (action == "plan") return toolGoalPlan(ctx, args);
    if (action == "clarify") return toolGoalClarify(ctx, args);
    return Fail(fmt::format("unknown action: {} (supported: get|create|update|plan|clarify)", action));
  };
}

void RegisterGoalTools(fc::mcp::ToolRegistry& reg) {
  reg.RegisterTool("goal", "目标统一工具: action=get(获取活跃目标,默认)|create(创建)|update(状态)|plan(执行计划)|clarify(追问)",
                   makeGoalTool(), goalUnifiedSchema());
  (void)reg.SetToolset("goal", "goal");
}

}  // namespace tovarin::agenttools

namespace tovarin::agenttools::testing {

void ResetGoalTool() {
  SetGoalRepository(nullptr);
  values().user_id.store(nullptr);
  SetGoalClarificationRegistry(nullptr);
}

}  // namespace tovarin::agenttools::testing
