// The model router over a NewAPI gateway: one OpenAI-compatible endpoint for
// many hosted models, billed to the key that calls it. The adapter names the
// account to bill in "X-Tovarin-Source", retries transient failures within a
// bounded back-off, turns the gateway's quota refusals into the quota error,
// reads streamed answers into pieces and records usage when it has a tracker.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/task_group.hpp"
#include "foundation/logging/logging.hpp"
#include "llm/adapter_http.hpp"
#include "llm/router.hpp"
#include "net/client.hpp"

namespace tovarin::llm {

struct NewAPIConfig {
  // The gateway's base without "/v1"; empty: the default gateway address.
  std::string BaseURL;
  // Kept for the configuration's sake; calls use the per-call or user key.
  std::string TokenFast;
  std::string TokenChat;
  std::string TokenPro;
};

inline constexpr Duration kNewAPIRetryBackoffBudget = std::chrono::seconds(60);

class NewAPIAdapter final : public ModelRouter, public StreamTaskOwner, public TokenTrackerSetter {
 public:
  NewAPIAdapter(NewAPIConfig cfg, logging::Logger log, AdapterHTTPOptions http = {});
  ~NewAPIAdapter() override;
  Status StopStreamTasks() override;
  NewAPIAdapter(const NewAPIAdapter&) = delete;
  NewAPIAdapter& operator=(const NewAPIAdapter&) = delete;

  // The user's gateway key; it goes only to the configured gateway.
  void SetUserKey(std::string key);
  void SetTokenTracker(std::shared_ptr<TokenTracker> tracker) override;

  Status AddModel(const Context& ctx, const ModelDef& def) override;
  Result<ChatResponse> Chat(const Context& ctx, const ChatRequest& req) override;
  Result<StreamReceiver> ChatStream(const Context& ctx, const ChatRequest& req) override;
  Status DeleteModel(const Context& ctx, const std::string& name) override;
  Result<std::map<std::string, ProviderStatus>> GetProviderStatus(const Context& ctx) override;
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override;
  Status SetModelAvailability(const Context& ctx, const std::string& name, bool available) override;
  Status UpdateModel(const Context& ctx, const std::string& name, const ModelDef& def) override;

  const NewAPIConfig& Config() const { return cfg_; }

  // The bill-source text for the "X-Tovarin-Source" header.
  std::string billSource(const Context& ctx, const std::string& source, const std::string& model) const;

 private:
  struct CallPlan;
  Result<CallPlan> Plan(const ChatRequest& req, bool stream) const;
  std::string UserKey() const;
  std::shared_ptr<TokenTracker> Tracker() const;
  // Waits before attempt n (2, 3); fails when the budget is spent or the
  // call's context ends.
  Status Backoff(const Context& ctx, int attempt, Duration retry_after, Duration& spent, const Error& last,
                 bool stream);

  NewAPIConfig cfg_;
  logging::Logger log_;
  AdapterHTTPOptions http_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<net::Client> client_;
  mutable std::mutex mu_;
  std::string user_key_;
  std::shared_ptr<TokenTracker> tracker_;
  // Last: stream producers stop before the client goes.
  std::unique_ptr<TaskGroup> tasks_;
};

std::unique_ptr<NewAPIAdapter> NewNewAPIAdapter(NewAPIConfig cfg, logging::Logger log = {},
                                                AdapterHTTPOptions http = {});

// The chat URL for a base: trailing "/" removed, "/v1/chat/completions" added.
std::string resolveEndpoint(const std::string& base);
// Calls the progress marker in the context, if any, with "backoff".
void markBackoffProgress(const Context& ctx);
// One usage record for a completed call, when a tracker is given.
void recordToken(TokenTracker* tracker, const Context& ctx, const ChatRequest& req, const ChatResponse& resp,
                 const Time& now);
// "[0]system [1]assistant(calls=c1) [2]tool(tc_id=c1) ": a diagnostic of the
// messages' tool-call ids.
std::string profileMessageIDs(const std::vector<ChatMessage>& messages);

}  // namespace tovarin::llm
