// The task_control tool: lets the model list the background tasks handed to
// workers, stop one, or send a running one a steering instruction. The tool
// has no power of its own; every action goes to the installed provider.
#pragma once

#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::tools {

// What answers the tool's actions. Each answer is shown to the model as the
// tool's result; errors pass through unchanged.
class TaskControlProvider {
 public:
  virtual ~TaskControlProvider() = default;
  // The tool passes the task id, an empty text and the untrimmed instruction.
  virtual Result<Json> Instruct(const Context& ctx, const std::string& task_id, const std::string& second,
                                const std::string& text) = 0;
  // The tool passes four empty texts; the second is read as a status filter.
  virtual Result<Json> List(const Context& ctx, const std::string& first, const std::string& status,
                            const std::string& third, const std::string& fourth) = 0;
  // The tool passes the task id and an empty text.
  virtual Result<Json> Stop(const Context& ctx, const std::string& task_id, const std::string& second) = 0;
};

// Installs the one process-wide provider (nullptr removes it). The tool reads
// it at every call, so it may be installed after the tool was registered.
void SetTaskControlProvider(std::shared_ptr<TaskControlProvider> provider);
std::shared_ptr<TaskControlProvider> CurrentTaskControlProvider();

inline constexpr const char* kTaskControlToolName = "task_control";

// The tool's description, parameter schema and handler.
std::string taskControlDescription();
SortedJson taskControlSchema();
Result<Json> handleTaskControl(const Context& ctx, const SortedJson& args);

}  // namespace tovarin::tools
