// The client of DashScope's OpenAI-compatible chat completions: plain and
// streamed calls, with or without tools, with the client's own key and base
// or with ones given for the call. It reads the event stream itself and
// assembles streamed tool calls. Without any key it answers with mock
// replies instead of calling the service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/task_group.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/adapter_http.hpp"
#include "llm/router.hpp"
#include "net/client.hpp"

namespace tovarin::llm {

// One chat message on DashScope's wire.
struct openAICompatMessage {
  static constexpr std::string_view kRecordName = "openAICompatMessage";
  std::string role;
  std::string content;
  std::string tool_call_id;
  std::vector<ToolCall> tool_calls;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Role", "role", r.role);
    v("Content", "content,omitempty", r.content);
    v("ToolCallID", "tool_call_id,omitempty", r.tool_call_id);
    v("ToolCalls", "tool_calls,omitempty", r.tool_calls);
  }
};

// What a plain call returns.
struct DashScopeChatResult {
  std::string content;
  std::vector<ToolCall> tool_calls;
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  std::string finish_reason;
};

// 60 s for the whole call, the platform's 30 s dial, and the proxy the
// environment names.
AdapterHTTPOptions DefaultDashScopeHTTPOptions();

class DashScopeLLMClient {
 public:
  // An empty base is the DashScope service root setting.
  DashScopeLLMClient(std::string api_key, std::string base_url, logging::Logger log,
                     AdapterHTTPOptions http = DefaultDashScopeHTTPOptions());
  ~DashScopeLLMClient();
  DashScopeLLMClient(const DashScopeLLMClient&) = delete;
  DashScopeLLMClient& operator=(const DashScopeLLMClient&) = delete;

  Result<DashScopeChatResult> ChatWithTools(const Context& ctx, const std::string& model,
                                            const std::vector<openAICompatMessage>& messages,
                                            const std::vector<ToolDef>& tools);
  Result<DashScopeChatResult> ChatWithToolsKey(const Context& ctx, const std::string& model,
                                               const std::vector<openAICompatMessage>& messages,
                                               const std::vector<ToolDef>& tools, const std::string& key,
                                               const std::string& base_url);
  // One user message; the content and one token count (the total, or prompt
  // plus completion when the total is 0).
  struct PlainAnswer {
    std::string content;
    int64_t tokens = 0;
  };
  Result<PlainAnswer> Chat(const Context& ctx, const std::string& model, const std::string& prompt);

  Result<StreamReceiver> ChatStream(const Context& ctx, const std::string& model,
                                    const std::vector<openAICompatMessage>& messages, int max_tokens);
  Result<StreamReceiver> ChatStreamKey(const Context& ctx, const std::string& model,
                                       const std::vector<openAICompatMessage>& messages, int max_tokens,
                                       const std::string& key, const std::string& base_url);
  Result<StreamReceiver> ChatStreamWithTools(const Context& ctx, const std::string& model,
                                             const std::vector<openAICompatMessage>& messages,
                                             const std::vector<ToolDef>& tools, int max_tokens);
  Result<StreamReceiver> ChatStreamWithToolsKey(const Context& ctx, const std::string& model,
                                                const std::vector<openAICompatMessage>& messages,
                                                const std::vector<ToolDef>& tools, int max_tokens,
                                                const std::string& key, const std::string& base_url);

  const std::string& BaseURL() const { return base_url_; }

 private:
  struct Target {
    std::string key;
    std::string url;
    bool mock = false;
  };
  Result<Target> Resolve(const std::string& key, const std::string& base_url) const;
  Result<DashScopeChatResult> chatWithTools(const Context& ctx, const std::string& model,
                                            const std::vector<openAICompatMessage>& messages,
                                            const std::vector<ToolDef>& tools, const std::string& key,
                                            const std::string& base_url);
  Result<StreamReceiver> chatStreamWith(const Context& ctx, const std::string& model,
                                        const std::vector<openAICompatMessage>& messages,
                                        const std::vector<ToolDef>& tools, const std::string& tool_choice,
                                        int max_tokens, const std::string& key, const std::string& base_url);

  logging::Logger log_;
  std::string api_key_;
  std::string base_url_;
  std::unique_ptr<net::Client> http_client_;
  std::unique_ptr<TaskGroup> tasks_;
};

// Plain calls only: "tool" messages become "user" messages that quote the
// call id; every other message passes unchanged.
std::vector<openAICompatMessage> adaptDashScopeMessages(const std::vector<openAICompatMessage>& messages);

}  // namespace tovarin::llm
