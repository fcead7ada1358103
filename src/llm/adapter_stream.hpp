// Plumbing the streaming adapters share: their HTTP client, the context a
// streamed answer is read under, and the producer start over an open answer.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/task_group.hpp"
#include "llm/adapter_http.hpp"
#include "llm/stream.hpp"
#include "net/client.hpp"

namespace tovarin::llm::detail {

// One client per adapter: the adapter's time-outs, no compression, no
// redirects followed (a key never follows a redirect to another host), and
// no proxy unless proxy_from_environment.
std::unique_ptr<net::Client> NewAdapterClient(const AdapterHTTPOptions& opts, bool proxy_from_environment);

// A model an adapter lists without asking its service; it can chat, stream
// and call functions.
struct ListedModel {
  const char* name;
  int max_tokens;
  double cost_per_m_input;
  double cost_per_m_output;
  int64_t latency_ms;
};
std::vector<ModelInfo> ListedModels(std::string_view provider, std::initializer_list<ListedModel> models);

// The clock of the options, or the system clock.
std::shared_ptr<Clock> ClockOf(const AdapterHTTPOptions& opts);

// The context a streamed answer is opened, read and forwarded under: it
// carries the call's values and ends with the call or when the adapter
// stops (its task group's context). A caller who leaves thus ends the read
// at once and the upstream connection is closed.
class ReadScope {
 public:
  ReadScope(const Context& call, const Context& group);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

  const Context& ctx() const { return ctx_; }
  // The call's context as it was handed in (its values, its error).
  const Context& call() const { return call_; }

 private:
  Context call_;
  Context ctx_;
  CancelFunc cancel_;
  DoneRegistration group_link_;
};

// What a stream's producer holds: the open answer and its read scope.
struct OpenAnswer {
  std::shared_ptr<ReadScope> scope;
  std::unique_ptr<net::ResponseStream> body;
  ~OpenAnswer() {
    if (body) body->Close();
  }
};

using AnswerProducer =
    std::function<void(const Context& task_ctx, const StreamChannel& out, net::ResponseStream& body)>;

// Starts the producer on the open answer; the answer is closed before the
// channel (the producer's task closes it on every way out).
Result<StreamReceiver> StartAnswerStream(TaskGroup& tasks, std::string name, size_t capacity,
                                         std::shared_ptr<OpenAnswer> answer, AnswerProducer produce);

// Reads the start of a refused answer for the error text, masked and
// bounded as BoundErrorBody says; a failed read gives what was read so far
// (nothing).
std::string DrainBody(net::ResponseStream& body, std::string_view key = {});

}  // namespace tovarin::llm::detail

namespace tovarin::llm::detail {

// Tool calls assembled from streamed fragments, one per call index.
class ToolCallTable {
 public:
  // A fragment: a new index starts a call (type "function" unless
  // keep_type and the fragment names one); a non-empty id or name replaces
  // the stored one; arguments are appended.
  void Apply(int index, const std::string& id, const std::string& type, const std::string& name,
             const std::string& arguments, bool keep_type = false);
  bool empty() const { return calls_.empty(); }
  // The calls in ascending index order.
  std::vector<ToolCall> List() const;

 private:
  std::map<int, ToolCall> calls_;
};

}  // namespace tovarin::llm::detail
