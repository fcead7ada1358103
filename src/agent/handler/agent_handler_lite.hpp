// The expert-agent endpoints under /api/v1/agents: the user's own expert
// templates (the built-ins are visible to every account and cannot be
// deleted), and background runs of a template as a sub-agent, with their
// records, listing and cancellation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/subagent.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "fc/records.hpp"
#include "foundation/logging/logging.hpp"
#include "net/request.hpp"
#include "net/router.hpp"
#include "storage/agent_run_repository.hpp"
#include "storage/db.hpp"

namespace tovarin::agent::handler {

inline constexpr Duration kAgentRunTimeout = std::chrono::seconds(300);
inline constexpr Duration kAgentRunWriteTimeout = std::chrono::seconds(10);
// Each run is a sub-agent making model calls for minutes; a client that
// repeats the run request must not start threads without bound.
inline constexpr size_t kMaxConcurrentAgentRuns = 8;
inline constexpr std::string_view kRunsAtLimitMessage = "Agent 运行数已达上限（8），请稍后再试";
inline constexpr std::string_view kInterruptedRunError =
    "服务重启，运行被中断（执行上下文已随进程丢失，需要重新发起）";

class AgentLiteHandler {
 public:
  // db may be absent: List then answers an empty list and the other routes 503.
  AgentLiteHandler(storage::DBPtr db, logging::Logger logger);

  void SetRunDeps(std::shared_ptr<SubagentExecutor> exec, std::shared_ptr<storage::AgentRunRepository> run_repo,
                  std::vector<fc::FCToolDef> all_tool_defs);
  // Where runs go; null: ProcessTasks().
  void SetTasks(TaskGroup* tasks) { tasks_ = tasks; }

  void List(net::Request& c);
  void Create(net::Request& c);
  void Get(net::Request& c);
  void Update(net::Request& c);
  void Delete(net::Request& c);
  void Run(net::Request& c);
  void ListRuns(net::Request& c);
  void GetRunResult(net::Request& c);
  void CancelRun(net::Request& c);

  // Runs in progress (those holding a cancel function).
  size_t ActiveRuns() const;

 private:
  TaskGroup& tasks() const;

  storage::DBPtr db_;
  logging::Logger logger_;
  std::shared_ptr<SubagentExecutor> subagentExec_;
  std::shared_ptr<storage::AgentRunRepository> runRepo_;
  std::vector<fc::FCToolDef> allToolDefs_;
  TaskGroup* tasks_ = nullptr;

  // Shared with the runs, which may outlive a request and end after it.
  struct runTable {
    std::mutex cancelMu;
    std::unordered_map<std::string, CancelFunc> cancelFuncs;
    size_t reserved = 0;  // runs admitted and not yet ended, under cancelMu
  };
  std::shared_ptr<runTable> runs_ = std::make_shared<runTable>();
};

// The nine routes on agents, the "/api/v1/agents" group (whose middleware
// checks the access token).
void MountAgentRoutes(net::RouterGroup& agents, const std::shared_ptr<AgentLiteHandler>& h);

// "success" … "unknown" from a result's status and reason, first match wins.
std::string mapSubagentStatus(const SubagentResult& r);
// The definitions whose function name is among names, in defs order.
std::vector<fc::FCToolDef> FilterToolDefs(const std::vector<fc::FCToolDef>& defs,
                                          const std::vector<std::string>& names);
// The list as a JSON array text; "[]" when empty.
std::string agentCapabilitiesJSON(const std::vector<std::string>& caps);
// The integer query parameter, or def when it is missing or not a decimal integer.
int64_t getQueryInt(const net::Request& c, std::string_view key, int64_t def);

// At start-up: every run a previous process left "running" becomes "failed"
// with kInterruptedRunError. Answers how many rows changed.
Result<int64_t> EndInterruptedAgentRuns(const Context& ctx, storage::Querier& db);

}  // namespace tovarin::agent::handler
