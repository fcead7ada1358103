// The runner of the governance tools ("ask_clarification", "task_control")
// in the main chat agent's runner chain. Before a clarification reaches the
// user it is weighed by fixed keyword rules: a question the user's own
// message already allows a default for, one that names neither a missing
// object nor a missing parameter, one about a parameter with a usual
// default, or a second one in a conversation within 15 minutes is refused,
// and the model is told to go on with defaults.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "fc/ports.hpp"
#include "fc/records.hpp"

namespace tovarin::chat::handler {

const std::vector<std::string>& GovernanceTools();
inline constexpr Duration clarificationRepeatWindow = std::chrono::seconds(900);

class GovernanceToolRunner : public fc::ToolRunner, public fc::ToolDetailLister {
 public:
  // clock times the repeat window (the system clock when null).
  explicit GovernanceToolRunner(std::shared_ptr<fc::ToolRunner> underlying, std::shared_ptr<Clock> clock = nullptr);

  // success false (and no error) for every name it does not take; a refused
  // clarification comes back taken, with the refusal as its error.
  fc::ToolExecResult Execute(const Context& ctx, const std::string& tool_name, const SortedJson& args) override;
  // The wrapped runner's list cut to the governance tools.
  std::vector<fc::ToolInfo> ListToolDetails() override;

  // The rule a clarification hits, "" when it may be asked.
  std::string evaluateClarificationGate(const Context& ctx, const SortedJson& args);

 private:
  void recordClarificationPassed(const Context& ctx);

  std::shared_ptr<fc::ToolRunner> underlying_;
  std::set<std::string> allowed_;
  std::shared_ptr<Clock> clock_;
  std::mutex clarify_mu_;
  std::map<std::string, int64_t> clarify_counts_;
  std::map<std::string, SteadyTime> clarify_last_at_;
};

std::shared_ptr<GovernanceToolRunner> NewGovernanceToolRunner(std::shared_ptr<fc::ToolRunner> underlying,
                                                              std::shared_ptr<Clock> clock = nullptr);

// The R0 rules: "" when the user's message gives no ground for a default.
// Both texts lower-cased by the caller.
std::string evalDefaultableByOriginal(std::string_view orig, std::string_view ask);
bool gateContainsAny(std::string_view text, const std::vector<std::string_view>& words);

// The process-wide gate counters: "events", "pass", "reject" and
// "rule:<id>" for every rule hit at least once.
std::map<std::string, int64_t> GateStats();

}  // namespace tovarin::chat::handler
