/*
 * Plays prepared model answers and tool results back to a function-calling run and records what
 * the run asked for. Plain and streamed chat calls meet in one function that logs the request,
 * picks the next step, then fails, streams or answers. Requests and tool runs are recorded before
 * their outcome is decided, so failed ones show up too.
 */
#include "fc/loop_testing.hpp"

#include "common/text.hpp"

namespace tovarin::fc::testing {

FCToolCall Call(std::string id, std::string name, std::string arguments) {
  return FCToolCall{.id = std::move(id),
                    .type = "function",
                    .function = {.name = std::move(name), .arguments = std::move(arguments)}};
}

FCCallOutput ScriptedModel::Answer(const Context& ctx, const std::vector<FCMessage>& messages,
                                   const std::vector<FCToolDef>& tools, const FCLoopOnChunk* on_chunk) {
  // With keep_messages off an empty entry is still added, so the size of sent() remains the number
  // of calls.
  Sent s;
  if (keep_messages) {
    s.messages = messages;
    for (const auto& t : tools) s.tools.push_back(t.function.name);
  }
  s.streamed_with_callback = on_chunk != nullptr && static_cast<bool>(*on_chunk);
  sent_.push_back(std::move(s));
  // With two steps, the third call has next_ == 2 and min(2, 1) picks the second step again. An
  // empty script yields a default step, so size() - 1 is never taken of zero.
  const ModelStep& step = steps_.empty() ? ModelStep{} : steps_[std::min(next_, steps_.size() - 1)];
  ++next_;
  // A timeout returns before any piece is streamed, whereas a step with err set streams its pieces
  // first. Deadline exceeded stands in when the context itself reports no error.
  if (step.timeout) return FCCallOutput{.err = Wrap(ctx.Err().ok() ? ErrDeadlineExceeded() : ctx.Err(), "scripted")};
  if (on_chunk != nullptr && *on_chunk) {
    for (const auto& [type, text] : step.pieces) (*on_chunk)(type, text);
  }
  FCCallOutput out{.content = step.content,
                   .tool_calls = step.calls,
                   .prompt_tokens = step.prompt_tokens,
                   .completion_tokens = step.completion_tokens,
                   .cache_read_tokens = step.cache_read_tokens,
                   .finish_reason = step.finish_reason,
                   .err = step.err};
  return out;
}

FCCallOutput ScriptedModel::ChatWithTools(const Context& ctx, const std::string&,
                                          const std::vector<FCMessage>& messages, const std::vector<FCToolDef>& tools) {
  return Answer(ctx, messages, tools, nullptr);
}

FCCallOutput ScriptedModel::ChatWithToolsStream(const Context& ctx, const std::string&,
                                                const std::vector<FCMessage>& messages,
                                                const std::vector<FCToolDef>& tools, const FCLoopOnChunk& on_chunk) {
  FCCallOutput out = Answer(ctx, messages, tools, &on_chunk);
  // The step's finish reason reaches the caller only through the plain call.
  out.finish_reason.clear();
  return out;
}

ToolExecResult ScriptedTools::Execute(const Context&, const std::string& tool_name, const SortedJson& args) {
  runs.emplace_back(tool_name, args);
  if (auto it = fns_.find(tool_name); it != fns_.end()) return it->second(args);
  return ToolExecResult{.result = "ok:" + tool_name, .success = true};
}

Status MemoryRecorder::Append(const Context&, storage::TrajectoryEvent* event) {
  std::lock_guard lock(mu_);
  events_.push_back(*event);
  return {};
}

std::vector<storage::TrajectoryEvent> MemoryRecorder::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::string RequiredKeysValidator::CorrectionPrompt(const std::vector<std::string>& missing,
                                                    const std::vector<std::string>& type_errors) {
  return "fix: " + Join(missing, ",") + "|" + Join(type_errors, ",");
}

llm::chat::ValidationOutcome RequiredKeysValidator::Validate(const std::string& json_text,
                                                             const llm::chat::OutputSchema* schema) {
  ++calls;
  llm::chat::ValidationOutcome out;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object either,
  // so both cases leave before schema is read.
  auto j = SortedJson::parse(json_text, nullptr, false);
  if (!j.is_object()) return out;
  for (const std::string& key : schema->required) {
    // Presence is enough: a required key holding null passes.
    if (!j.contains(key)) out.missing.push_back(key);
  }
  out.valid = out.missing.empty();
  return out;
}

}  // namespace tovarin::fc::testing
