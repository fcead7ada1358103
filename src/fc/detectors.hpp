// Small stateful detectors that notice a model stuck in a loop (the same
// call again and again, the same output, one tool far too often, repeated
// sandbox refusals, an unfinished plan, calls left without results) and the
// fixer that repairs tool results and histories. They compute and answer;
// the run and the hooks decide what to do with the answers.
//
// The frequency detector guards itself with a lock; the others keep plain
// state and belong to one run (or are serialised by the hook that owns them).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "fc/records.hpp"
#include "fc/tool_failure.hpp"

namespace tovarin::fc {

// ---- texts --------------------------------------------------------------------------

inline constexpr std::string_view kFrequencyBlockFormat = "工具 {} 已调用 {} 次，达到上限 {}";
inline constexpr std::string_view kFrequencyWarnFormat =
    "⚠️ 工具 {} 已调用 {} 次（警告阈值 {}），建议换策略";
inline constexpr std::string_view kDanglingWarningPrefix = "dangling tool call: ";
inline constexpr std::string_view kDanglingWarningSuffix = " not referenced in later responses";
inline constexpr std::string_view kTodoRemindFormat = "你还有 {} 个未完成的任务：{}。请继续完成，不要提前结束。";
inline constexpr std::string_view kSandboxMeltdownFormat =
    "[系统终止] 你已连续 {} 次触犯沙箱安全限制。请立即基于已完成的工作向用户提供总结，并说明哪些操作被安全策略拦截。"
    "禁止继续调用工具。";
inline constexpr std::string_view kFixFailedResultFormat = "[工具调用失败: {}] 工具 '{}' 执行出错，请尝试其他方法。";
inline constexpr std::string_view kFixEmptyResultFormat =
    "[工具 '{}' 返回了空结果，请检查参数是否正确或尝试其他方法。]";
inline constexpr std::string_view kSyntheticInterrupted = "[Tool call was interrupted and did not return a result.]";
inline constexpr std::string_view kSyntheticWriteFileInvalid =
    "write_file failed: the tool call arguments could not be parsed (likely due to unescaped quotes in large "
    "content). Do not retry the same large payload. Provide the content directly as normal assistant text or split "
    "into smaller sections.";
inline constexpr std::string_view kSyntheticInvalidFormat =
    "[Tool call failed: {}. Check arguments format and retry with valid JSON.]";
inline constexpr std::string_view kInvalidArgumentsFormat = "invalid tool call arguments for '{}'";
inline constexpr size_t kInvalidArgumentsMaxBytes = 500;

// ---- signatures ---------------------------------------------------------------------

// Two calls are "the same call" when their signatures are equal. Reads of one
// file within one block of 200 lines are the same; writes differ by path,
// action and contents; commands by their text; other tools by their
// identifying arguments, else by all of them.
std::string toolCallSignature(std::string_view name, const SortedJson& args);
// "{a:1,b:x}": every argument, names in byte order.
std::string argsToKey(const SortedJson& args);
// Lines per block of a read signature.
inline constexpr int64_t kReadSignatureBlock = 200;

// ---- per-call detectors -------------------------------------------------------------

inline constexpr size_t maxConsecutiveRepeat = 3;
inline constexpr int64_t maxIdleRepeat = 2;
inline constexpr size_t maxConvergenceRounds = 3;
inline constexpr size_t convergenceFingerprintLen = 100;

// The last three signatures; repeating when all three are equal.
class repeatDetector {
 public:
  void record(const std::string& sig);
  bool isRepeating() const;
  void reset() { history_.clear(); }

 private:
  std::deque<std::string> history_;
};

// How many calls in a row had the same signature; idle from the second.
class idleDetector {
 public:
  void record(const std::string& sig);
  bool isIdle() const { return count_ >= maxIdleRepeat; }
  void reset() {
    lastSig_.clear();
    count_ = 0;
  }

 private:
  std::string lastSig_;
  int64_t count_ = 0;
};

// The last three output fingerprints; converged when all three are equal.
class outputConvergenceDetector {
 public:
  void record(const std::vector<std::string>& tool_outputs);
  bool isConverged() const;
  void reset() { history_.clear(); }
  // "<length>:<first 100 bytes>|" per output.
  static std::string fingerprintToolOutputs(const std::vector<std::string>& outputs);

 private:
  std::deque<std::string> history_;
};

// Tools whose names no later model text mentions.
class danglingToolDetector {
 public:
  void recordRound(const std::vector<std::string>& tool_names, const std::string& llm_text);
  // "dangling tool call: a, b not referenced in later responses", or "".
  std::string danglingWarning() const;
  void reset() {
    toolCalls_.clear();
    llmTexts_.clear();
  }

 private:
  std::vector<std::vector<std::string>> toolCalls_;
  std::vector<std::string> llmTexts_;
};

// ---- tool frequency -----------------------------------------------------------------

// 0 or less switches a limit off.
struct toolFrequencyConfig {
  int64_t WarnThreshold = 0;
  int64_t HardLimit = 0;
  bool operator==(const toolFrequencyConfig&) const = default;
};

// The row that applies to every tool without one of its own.
inline constexpr std::string_view kDefaultFreqRow = "_default";

// The default limits per tool, built once; every detector copies them.
const std::map<std::string, toolFrequencyConfig>& defaultToolFreqConfig();

struct ToolFrequencyCheck {
  bool warn = false;
  bool block = false;
  std::string reason;
};

// Counts the calls of each tool; warns once at the warning threshold and
// blocks from the hard limit on. Safe for concurrent use.
class ToolFrequencyDetector {
 public:
  explicit ToolFrequencyDetector(std::map<std::string, toolFrequencyConfig> config) : config_(std::move(config)) {}
  ToolFrequencyCheck RecordAndCheck(const std::string& tool_name);
  // Forgets the counts and warnings; the limits stay.
  void Reset();

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> counts_;
  std::map<std::string, bool> warned_;
  std::map<std::string, toolFrequencyConfig> config_;
};

// A detector over its own copy of the default limits.
std::shared_ptr<ToolFrequencyDetector> NewToolFrequencyDetector();

// ---- loops across rounds --------------------------------------------------------------

struct loopSig {
  std::string name;
  std::string args;  // the arguments as JSON with sorted keys
  bool operator==(const loopSig&) const = default;
};

// The last calls (five by default, across rounds); a loop when they are all
// the same call.
class LoopDetector {
 public:
  explicit LoopDetector(size_t max_len) : maxLen_(max_len) {}
  // Records the calls in order and answers true at the first call that
  // completes a full window of identical calls (the later ones are not
  // recorded).
  bool Check(const std::vector<ToolCallRec>& tool_calls);

 private:
  std::deque<loopSig> recent_;
  size_t maxLen_;
};

inline constexpr size_t kLoopWindow = 5;
std::unique_ptr<LoopDetector> NewLoopDetector();

// ---- plan tracking --------------------------------------------------------------------

// The model's plan as its "write_todos" calls report it.
class TodoTracker {
 public:
  std::vector<TodoItem> items;
  int64_t max_reminders = 2;

  // Reads the results of "write_todos" calls: a full list replaces the plan,
  // a single item updates the status of the tracked item with its content.
  // Results that cannot be read change nothing.
  void ParseTodoCalls(const std::vector<ToolCallRec>& tool_calls);
  bool HasPending() const { return pendingCount() > 0; }
  // Fewer reminders than allowed, and the pending count changed since the
  // last one.
  bool CanRemind() const;
  std::string Remind();
  int64_t pendingCount() const;

 private:
  int64_t reminders_ = 0;
  int64_t lastRemindedPending_ = 0;
};

std::unique_ptr<TodoTracker> NewTodoTracker();

// ---- sandbox meltdown ---------------------------------------------------------------

// Consecutive sandbox-class failures (of one tool, with RecordTool).
class SandboxBlockDetector {
 public:
  explicit SandboxBlockDetector(int64_t limit) : limit_(limit) {}
  // Counts sandbox failures of one tool in a row; another tool's failure
  // starts the count again, anything else clears it. True at the limit.
  bool RecordTool(const std::string& tool_name, const ToolResultMeta* meta);
  // Counts sandbox failures whatever the tool.
  bool Record(const ToolResultMeta* meta);
  std::string MeltdownMessage() const;
  int64_t count() const { return count_; }

 private:
  int64_t count_ = 0;
  int64_t limit_;
  std::string lastTool_;
};

std::unique_ptr<SandboxBlockDetector> NewSandboxBlockDetector(int64_t limit);

// ---- repairs ------------------------------------------------------------------------

class DanglingToolCallFixer {
 public:
  // Replaces failed and blank results by texts that tell the model what
  // happened; true when any result changed. A failed call keeps its own
  // text after the generic line, so that the model learns why it failed:
  // shown[i] when given (the text the model was to see for call i), else
  // the call's result.
  bool Fix(std::vector<ToolCallRec>& tool_calls, const std::vector<std::string>* shown = nullptr) const;
  // Puts every call's result right behind its assistant message, in call
  // order, with a stand-in for a call that has none. A result is only ever
  // placed behind the call it answers: one that stood before its call moves
  // behind it, and one that no call claims is left out, since model services
  // refuse results without a call.
  std::vector<FCMessage> PatchMessages(const std::vector<FCMessage>& messages) const;
  // The same on the list itself, rebuilt only when some result is out of
  // place or missing; true when it changed.
  bool PatchMessagesInPlace(std::vector<FCMessage>& messages) const;
  static std::string syntheticToolResult(const std::string& tool_name, bool invalid);
};

}  // namespace tovarin::fc
