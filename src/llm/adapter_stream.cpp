/*
 * Supplies the steps of a streamed model call: a client built from the options, a context that
 * ends with either the call or the adapter's group, a task that runs the producer over the open
 * body, and a table that joins tool call fragments. The OpenAnswer is shared with the producer's
 * task, which keeps the body and its ReadScope alive while it reads.
 */
#include "llm/adapter_stream.hpp"

#include <utility>

namespace tovarin::llm::detail {

std::vector<ModelInfo> ListedModels(std::string_view provider, std::initializer_list<ListedModel> models) {
  std::vector<ModelInfo> out;
  out.reserve(models.size());
  for (const auto& l : models) {
    ModelInfo m;
    m.name = l.name;
    m.provider = std::string(provider);
    m.max_tokens = l.max_tokens;
    m.cost_per_m_input = l.cost_per_m_input;
    m.cost_per_m_output = l.cost_per_m_output;
    m.latency_ms = l.latency_ms;
    m.capabilities = {"chat", "stream", "function_calling"};
    out.push_back(std::move(m));
  }
  return out;
}

std::unique_ptr<net::Client> NewAdapterClient(const AdapterHTTPOptions& opts, bool proxy_from_environment) {
  net::ClientOptions co;
  co.timeout = opts.timeout;
  co.connect_timeout = opts.connect_timeout;
  co.compression = false;
  co.proxy_from_environment = proxy_from_environment;
  co.redirects = net::RedirectPolicy::kNone;
  return std::make_unique<net::Client>(std::move(co));
}

std::shared_ptr<Clock> ClockOf(const AdapterHTTPOptions& opts) { return opts.clock ? opts.clock : SystemClock(); }

ReadScope::ReadScope(const Context& call, const Context& group) : call_(call) {
  auto [ctx, cancel] = WithCancel(call);
  ctx_ = ctx;
  cancel_ = cancel;
  // The group gets the same cancel function, so whichever of the two parents ends first ends ctx_.
  group_link_ = group.OnDone(cancel);
}

ReadScope::~ReadScope() {
  group_link_.Release();
  // Ends the derived context even when neither parent has ended.
  if (cancel_) cancel_();
}

Result<StreamReceiver> StartAnswerStream(TaskGroup& tasks, std::string name, size_t capacity,
                                         std::shared_ptr<OpenAnswer> answer, AnswerProducer produce) {
  return StartStream(
      tasks, std::move(name), capacity,
      [answer = std::move(answer), produce = std::move(produce)](const Context& task_ctx, const StreamChannel& out) {
        // The destructor runs when produce returns or throws, before the task function itself is
        // left. The closure may hold the answer longer, so waiting for ~OpenAnswer would close the
        // body later.
        struct CloseFirst {
          OpenAnswer& a;
          ~CloseFirst() {
            if (a.body) a.body->Close();
          }
        } guard{*answer};
        // The body is dereferenced unchecked: callers must pass an answer whose body is set.
        produce(task_ctx, out, *answer->body);
      });
}

std::string DrainBody(net::ResponseStream& body, std::string_view key) {
  // Enough to mask a key that starts within the kept part, and one byte
  // more than kept to tell whether there was more.
  auto all = body.ReadAll(static_cast<int64_t>(kErrorBodyLimit + key.size()) + 1);
  return all ? BoundErrorBody(*all, key) : std::string();
}

}  // namespace tovarin::llm::detail

namespace tovarin::llm::detail {

void ToolCallTable::Apply(int index, const std::string& id, const std::string& type, const std::string& name,
                          const std::string& arguments, bool keep_type) {
  // try_emplace leaves an existing call untouched, so later fragments add to it: "{\"a\":" and
  // then "1}" at index 0 give "{\"a\":1}".
  auto [it, fresh] = calls_.try_emplace(index);
  ToolCall& c = it->second;
  if (fresh) {
    c.id = id;
    c.type = "function";
  }
  if (!id.empty() && id != c.id) c.id = id;
  if (keep_type && !type.empty()) c.type = type;
  if (!name.empty()) c.function.name = name;
  c.function.arguments += arguments;
}

// Gaps close up: calls at indexes 0 and 2 land at positions 0 and 1.
std::vector<ToolCall> ToolCallTable::List() const {
  std::vector<ToolCall> out;
  out.reserve(calls_.size());
  for (const auto& [_, c] : calls_) out.push_back(c);
  return out;
}

}  // namespace tovarin::llm::detail
