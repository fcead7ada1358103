// spawn_subagent: one sub-task handed to a sub-agent, waited for inside the
// tool call. The page sees it as a one-step run; the sidebar gets an
// activity row; a success that claims records nobody wrote is downgraded.
#include <fmt/format.h>

#include "agenttools/fc_tools.hpp"
#include "agenttools/run_events.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/agent/peak_window.hpp"
#include "tools/tool_args.hpp"

namespace tovarin::agenttools {

namespace {

using logging::F;

constexpr Duration kSpawnLimit = std::chrono::minutes(10);
// Bounds the template query by itself, apart from the ten minutes of the run.
constexpr Duration kTemplateLookupLimit = std::chrono::seconds(5);
// Counted in bytes, not characters, and applied to the closing frame; the tool's result keeps the
// full output.
constexpr size_t kClosingOutputBytes = 2000;

// Who runs the sub-task.
struct subagentChoice {
  std::string role;
  // Empty when a bare role runs without a template.
  std::string system_prompt;
  std::vector<std::string> tools;
  // Filled by the expert_type rule alone; the handler may still replace it with the user's model.
  std::string model;
  // Lets the handler apply the peak tier to the model.
  bool builtin = false;  // chosen by expert_type
};

// Rules 2 and 4: a template by name, or the bare role when none exists.
Result<subagentChoice> byName(const FCToolDeps& deps, const std::string& name) {
  // A disabled template comes back as an error and ends the call here, while an absent one leaves
  // the bare role with no prompt and no tools.
  TOVARIN_ASSIGN_OR_RETURN(auto tmpl, resolveExpertAgent(deps, name));
  subagentChoice c{.role = name};
  if (tmpl) {
    c.system_prompt = tmpl->system_prompt;
    c.tools = tmpl->tools;
  }
  return c;
}

// Tries expert_type, name, system_prompt and agent_role in that order. The first one that isn't
// empty decides, and a failure there doesn't fall through to the next: expert_type "dev" with name
// "writer" picks the dev expert and ignores the writer.
Result<subagentChoice> chooseSubagent(const FCToolDeps& deps, const SortedJson& args, const std::string& user_model) {
  const std::string expert_type = tools::getString(args, "expert_type");
  if (!expert_type.empty()) {
    // Without a delegation no type can be resolved, so the call fails with an empty list of valid
    // values.
    const std::string name = deps.delegation ? deps.delegation->ExpertTypeToName(expert_type) : std::string();
    if (name.empty()) {
      const std::vector<std::string> valid =
          deps.delegation ? deps.delegation->BuiltinExpertTypes() : std::vector<std::string>{};
      return Fail(fmt::format("unknown expert_type {}, valid values: {}", GoQuote(expert_type), GoSlice(valid)));
    }
    TOVARIN_ASSIGN_OR_RETURN(auto tmpl, resolveExpertAgent(deps, name));
    // No bare-role fallback here, unlike in byName: a built-in expert needs its stored template.
    if (!tmpl) {
      return Fail(fmt::format("内置专家 {}（expert_type={}）未在 agent_templates 表中找到，请先调用 SeedBuiltinExperts",
                              name, expert_type));
    }
    // The delegation can't be null at this point, since a name was obtained from it above.
    return subagentChoice{.role = name,
                          .system_prompt = tmpl->system_prompt,
                          .tools = tmpl->tools,
                          .model = deps.delegation->ExpertTypeToModel(expert_type, user_model),
                          .builtin = true};
  }
  if (std::string name = tools::getString(args, "name"); !name.empty()) return byName(deps, name);
  if (std::string prompt = tools::getString(args, "system_prompt"); !prompt.empty()) {
    return subagentChoice{.role = "custom", .system_prompt = prompt};
  }
  const std::string role = tools::getString(args, "agent_role");
  if (role.empty()) {
    return Fail("spawn_subagent 至少需要一种派生参数：expert_type / name / system_prompt（或向后兼容的 agent_role）");
  }
  return byName(deps, role);
}

}  // namespace

// Has three outcomes: a usable template, an empty value, or an error. Empty covers a missing
// store, an empty name, a failed query and no such row; the error is kept for a template that
// exists but is neither IDLE nor ACTIVE.
Result<std::optional<storage::agent::ExpertAgentTemplate>> resolveExpertAgent(const FCToolDeps& deps,
                                                                              const std::string& name) {
  using Tmpl = std::optional<storage::agent::ExpertAgentTemplate>;
  if (!deps.expert_agent_store || name.empty()) return Tmpl{};
  // Based on the background context, so the end of the turn doesn't cut the lookup short; the 5 s
  // limit does.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTemplateLookupLimit);
  CancelGuard release(cancel);
  auto found = deps.expert_agent_store->GetByName(ctx, name);
  if (!found) {
    deps.logger.Warn("TP-AGENT-UNIFY-03 查询专家模板失败，回退预定义角色", {F("role", name), F("err", found.error())});
    return Tmpl{};
  }
  if (!*found) return Tmpl{};
  const std::string& state = (*found)->state;
  if (state != "IDLE" && state != "ACTIVE") {
    return Fail(fmt::format("专家 {} 不可用（状态={}），请先在前端启用", (*found)->name, state));
  }
  return std::move(*found);
}

fc::mcp::ToolHandler makeSpawnSubagentHandler(FCToolDeps deps) {
  // The executor runs its tools through the registry that holds this
  // handler: held strongly here, the two would keep each other alive.
  std::weak_ptr<agent::SubagentExecutor> weak_executor = deps.subagent_executor;
  // Must follow the creation of the weak pointer and precede the move into the shared record, or
  // that record would carry the strong reference.
  deps.subagent_executor = nullptr;
  auto shared = std::make_shared<const FCToolDeps>(std::move(deps));
  return [shared, weak_executor](const Context& ctx, const SortedJson& args) -> Result<Json> {
    const FCToolDeps& deps = *shared;
    // The locked pointer keeps the executor alive until this call returns. It is null when none
    // was given or when its owner has already released it.
    const std::shared_ptr<agent::SubagentExecutor> executor = weak_executor.lock();
    if (!executor) return Fail("subagent executor not available");
    // Taken before the sub-agent starts, so that its writes fall after this time when they are
    // counted below.
    const Time start = Time::Now();
    const std::string task = tools::getString(args, "task");
    if (task.empty()) return Fail("missing 'task' parameter");

    // The sub-agent runs in the turn's request context (or the worker's),
    // so it stops when that ends.
    const Context run_ctx = toolCtxFromDeps(ctx, deps);
    const std::string user_model = llm::agent::UserModelFromContext(run_ctx);
    // Comes before the first event, so a refused call leaves no frame and no activity row behind.
    TOVARIN_ASSIGN_OR_RETURN(subagentChoice choice, chooseSubagent(deps, args, user_model));
    std::string model = choice.model;
    // The user's model replaces even a built-in expert's own. Without one, the tier can alter a
    // built-in expert's model, for example "tovarin-pro" to "tovarin-pro-peak"; a named or custom
    // sub-agent keeps an empty model.
    if (!user_model.empty()) {
      model = user_model;
    } else if (const std::string tier = llm::agent::PeakTierFromContext(run_ctx); !tier.empty() && choice.builtin) {
      model = llm::agent::ApplyPeakSuffix(choice.model, tier);
    }

    // The first eight characters of the id tie together the frames, the tool events and the
    // activity row of this run.
    const std::string step_id = NewUUID().substr(0, 8);
    emitDAGStep(deps, ctx, "running",
                SortedJson{{"task_id", "sa_" + step_id},
                           {"step", {{"id", step_id}, {"title", task}, {"status", "running"}}}});
    emitDAGNodeEvent(deps, ctx, step_id, task, "dag_node_chunk", "开始执行：" + task);

    agent::RunParallelTask spec{.id = step_id,
                                .title = task,
                                .description = task,
                                .role = choice.role,
                                .system_prompt = choice.system_prompt,
                                .tools = choice.tools,
                                .model = model};
    // Extra context goes into the description, while the title shown on the page stays the bare
    // task.
    if (std::string extra = tools::getString(args, "context"); !extra.empty()) spec.description += "\n" + extra;
    // One task with a concurrency of one turns the parallel runner into a single run that is
    // waited for.
    agent::RunParallelOpts opts{.tasks = {spec},
                                .max_concurrent = 1,
                                .max_retries = 1,
                                .total_timeout = kSpawnLimit,
                                .per_task_timeout = kSpawnLimit,
                                .stop_on_first_success = false};
    // Called from the sub-agent's own task: everything is captured by value.
    opts.on_chunk = [shared, ctx, step_id, task](int64_t, const std::string& chunk_type, const std::string& text) {
      emitDAGNodeEvent(*shared, ctx, step_id, task, chunk_type, text);
    };
    // Tool events go to the recorder instead of the chunk emitter used above.
    opts.on_tool_event = [shared, ctx, step_id, task](int64_t, const std::string& event_type,
                                                      const std::string& tool_name, const std::string& tool_args,
                                                      const std::string& result) {
      recordDAGNodeToolEvent(*shared, ctx, step_id, task, event_type, tool_name, tool_args, result);
    };

    auto ran = executor->RunParallel(run_ctx, std::move(opts));
    // The runner itself failed, so there is no task result. The caller still gets a normal value
    // with status "failed", not an error, and the activity row says "failed" where a task that ran
    // badly says "error".
    if (!ran) {
      const std::string err = ran.error().message();
      recordSubagentActivity(deps, ctx, step_id, choice.role, task, "failed", "", "", err, start);
      emitDAGNodeEvent(deps, ctx, step_id, task, "dag_node_chunk", "执行失败：" + err);
      return Json{{"error", err}, {"output", ""}, {"session_id", ""}, {"status", "failed"}};
    }

    // An empty result list is read as a default result, and a blank status as "failed".
    agent::ParallelTaskResult result = ran->results.empty() ? agent::ParallelTaskResult{} : ran->results.front();
    std::string status = result.status.empty() ? "failed" : result.status;
    std::string output = result.output;

    // Just a completed run is checked, and if the counts can't be read its output and status stand
    // unchanged.
    if (status == "completed" && deps.side_effect_verifier && deps.delegation) {
      if (auto counts = deps.side_effect_verifier->SideEffectCountsSince(run_ctx, start)) {
        auto verdict =
            deps.delegation->ClaimSideEffectCheck(output, counts->kanban_tasks, counts->goals, counts->artifacts);
        if (verdict.flagged) {
          // The note goes in front of the output, so it survives the cut of the closing frame as
          // long as it fits.
          output = verdict.note + "\n" + output;
          status = "partial";
          deps.logger.Warn("D1: spawn_subagent 声称已创建但业务表零写入，降级 partial",
                           {F("kanban", counts->kanban_tasks), F("goal", counts->goals),
                            F("artifact", counts->artifacts)});
        }
      }
    }

    // A downgraded "partial" is recorded as "error", because success needs both "completed" and an
    // empty error.
    recordSubagentActivity(deps, ctx, step_id, choice.role, task,
                           status == "completed" && result.error.empty() ? "success" : "error", result.session_id,
                           output, result.error, start);
    // Sent after the check, so the step carries the final status. The outer "running" is separate
    // from the step's own status.
    emitDAGStep(deps, ctx, "running",
                SortedJson{{"step", {{"id", step_id}, {"title", task}, {"status", status}, {"result", output}}},
                           {"session_id", result.session_id}});
    std::string closing;
    // The error text decides, not the status, so a partial result without an error still closes
    // with its output.
    if (!result.error.empty()) {
      closing = "执行失败：" + result.error;
    } else {
      closing = "执行完成。\n\n";
      // Cut at a character boundary so the frame stays valid text.
      closing += output.size() > kClosingOutputBytes ? CutBytes(output, kClosingOutputBytes) + "...(已截断)" : output;
    }
    emitDAGNodeEvent(deps, ctx, step_id, task, "dag_node_chunk", closing);

    return Json{{"error", result.error},
                {"output", output},
                {"retries", result.retries},
                {"session_id", result.session_id},
                {"status", status}};
  };
}

}  // namespace tovarin::agenttools
