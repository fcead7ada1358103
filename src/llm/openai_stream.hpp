// The one reader of the OpenAI-style event stream ("data: {json}" lines,
// "[DONE]" at the end) that the gateway, direct, DashScope and OpenAI
// adapters share. It reads lines, decodes the events, assembles tool calls,
// recognises a provider's error event and applies the ending rules; each
// adapter states its own differences in OpenAIStreamRules.
//
// Ending rules, whatever the adapter:
//  - "[DONE]", or the end of the body after a finish reason: a last piece
//    with done set, the tool calls and the usage (or the adapter's estimate).
//  - The end of the body without either: the same piece with the cut-short
//    error.
//  - A read failure (time-out, broken connection, a line over 1 MiB): the
//    same piece with the read failure.
//  - An error event ({"error":{...}} or {"error":"..."}): the same piece
//    with the provider's own message. Before any other piece, routers take
//    it as the provider's failure and try the next one.
//  - The call's context ended: reading stops at once (the answer is closed
//    by the caller of the reader) and the last piece carries the context's
//    error and the usage seen so far.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/logging/logging.hpp"
#include "llm/adapter_stream.hpp"

namespace tovarin::llm::detail {

struct OpenAIStreamRules {
  std::string provider;       // on every piece
  std::string read_failed;    // wraps a read failure
  std::string cut_short;      // the body ended without "[DONE]" and finish reason
  std::string error_event;    // before the provider's message: "<error_event>: <message>"
  std::string parse_warning;  // logged for a payload that does not decode; the line is skipped
  // "data: " with its blank (lines with "data:" alone are skipped); false
  // also takes "data:" and trims the payload.
  bool data_needs_space = true;
  // One piece per event carrying content, reasoning and usage, a finish
  // reason making it a done piece with the tool calls so far. Otherwise one
  // piece per non-empty reasoning and text, and usage and tool calls only
  // on the last piece.
  bool piece_per_event = true;
  bool split_think = false;         // inline think tags go to the reasoning
  bool keep_tool_type = false;      // a fragment's "type" is kept
  bool normalize_usage = false;     // usage under the other names; total filled in
  bool ignore_zero_usage = false;   // an all-zero usage counts as none
  // Counts the tokens of a text for the estimate (null: no estimate).
  std::function<int64_t(std::string_view)> count_tokens;
  // The usage to report when the service sent none: given the completion
  // tokens counted so far.
  std::function<TokenUsageInfo(int64_t completion_estimate)> estimate;
};

struct OpenAIStreamResult {
  std::optional<TokenUsageInfo> usage;  // the last usage the service sent
  bool whole = false;                   // "[DONE]" or a finish reason, and no error
};

// Reads body to its end as the rules say and sends the pieces on out. Sends
// wait under scope.ctx(); the last piece waits for room under task_ctx
// (until the consumer takes it, leaves or the adapter stops).
OpenAIStreamResult ReadOpenAIStream(const Context& task_ctx, const ReadScope& scope, const StreamChannel& out,
                                    net::ResponseStream& body, const OpenAIStreamRules& rules,
                                    const logging::Logger& log);

// The provider's message in a JSON text of the form {"error":{"message":..}}
// or {"error":"..."}; nullopt when the text is no such object.
std::optional<std::string> ProviderErrorMessage(std::string_view text);

}  // namespace tovarin::llm::detail
