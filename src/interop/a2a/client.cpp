/*
 * Sends text to remote agents over HTTP and offers this as a tool. Registering an agent fetches
 * its card and stores a client that goes on using the same HTTP client. A tool call checks its
 * arguments, looks the agent up by name, posts the message and joins the text of the returned
 * artifacts. The map of agents is shared between threads: lookups take a shared lock, registration
 * an exclusive one, and no request runs while it is held.
 */
#include "interop/a2a/client.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/task_group.hpp"
#include "common/text.hpp"
#include "interop/mcp/messages.hpp"

namespace tovarin::interop::a2a {

namespace {

std::shared_ptr<net::Client> newHTTPClient() {
  net::ClientOptions opts;
  opts.timeout = defaultHTTPTimeout;
  return std::make_shared<net::Client>(std::move(opts));
}

SortedJson toolSchema() {
  SortedJson props = SortedJson::object();
  props["agent_name"] = {{"type", "string"}, {"description", "目标 A2A Agent 名称（必须在 registry 中已注册）"}};
  props["message"] = {{"type", "string"}, {"description", "要发送给目标 Agent 的消息文本"}};
  return SortedJson{{"type", "object"}, {"properties", std::move(props)}, {"required", {"agent_name", "message"}}};
}

Result<Json> sendTool(const std::shared_ptr<A2AAgentRegistry>& agents, const SortedJson& args) {
  const std::string agent_name = StringArg(args, "agent_name");
  std::string message = StringArg(args, "message");
  if (agent_name.empty()) return Fail("agent_name is required");
  if (message.empty()) return Fail("message is required");
  // The marker comes on top of the limit: a message of 65,537 bytes is cut to 65,536 and leaves
  // with 65,584.
  if (message.size() > maxA2AMessageBytes) {
    message.resize(maxA2AMessageBytes);
    message += kTruncatedMarker;
  }

  // The shared pointer keeps this client alive during the send, even if Register() replaces the
  // agent meanwhile.
  const auto client = agents->Get(agent_name);
  if (!client) {
    std::vector<std::string> names;
    for (const auto& card : agents->List()) names.push_back(card.name);
    return Fail(Errorf("agent {} not found, available agents: [{}]", GoQuote(agent_name), Join(names, ", ")));
  }

  Message msg;
  msg.role = "user";
  MessagePart part;
  part.type = "text";
  part.text = std::move(message);
  msg.parts.push_back(std::move(part));

  // A deadline of its own: the caller going away does not cut a pending
  // send short, the orderly stop does.
  auto [ctx, cancel] = WithTimeout(ProcessTasks().context(), defaultA2ATimeout);
  CancelGuard release(cancel);
  auto task = client->SendTask(ctx, msg);
  if (!task) return Fail(Wrap(task.error(), "send task to {} failed", agent_name));
  // The peer can answer with 200 and still report failure, so this is checked apart from the send
  // error. A task in another state goes on to have its artifacts read.
  if (task->status == kTaskStatusFailed) return Fail(Errorf("task failed on agent {}", agent_name));

  std::string text;
  for (const auto& artifact : task->artifacts) {
    for (const auto& p : artifact.parts) {
      // Parts of other types are skipped, and each text part ends with a newline: "a" and "b" give
      // "a\nb\n".
      if (p.type != "text" || p.text.empty()) continue;
      text += p.text;
      text += '\n';
    }
  }
  if (text.empty()) text = fmt::format("(task {} completed with no text artifacts)", task->id);
  return ToJson(mcp::ToolCallResult{{mcp::ContentBlock{"text", std::move(text)}}, false});
}

}  // namespace

A2AClient::A2AClient(AgentCard card, std::string base_url, std::shared_ptr<net::Client> http)
    : card_(std::move(card)), base_url_(std::move(base_url)), client_(http ? std::move(http) : newHTTPClient()) {}

Result<Task> A2AClient::SendTask(const Context& ctx, const Message& message) const {
  SendTaskRequest req;
  req.message = message;
  const std::string body = DumpEscaped(ToJson(req));
  // The limit applies to the encoded body, where escapes take extra room: 65,536 quotation marks
  // become 131,072 bytes, and the JSON around them then pushes the body over the limit.
  if (body.size() > kMaxSendBodyBytes) {
    return Fail(Errorf("a2a: message too large ({} bytes, max {})", body.size(), kMaxSendBodyBytes));
  }
  net::ClientRequest http;
  http.method = "POST";
  http.url = base_url_ + "/a2a/tasks/send";
  http.header.Set("Content-Type", "application/json");
  http.body = body;
  auto resp = client_->Do(ctx, http);
  if (!resp) return Fail(Wrap(resp.error(), "a2a: send task"));
  // Other success codes such as 201 or 204 are errors too, and their body is not decoded.
  if (resp->status != 200) return Fail(Errorf("a2a: send task: unexpected status {}", resp->status));
  auto task = FromJsonText<Task>(resp->body);
  if (!task) return Fail(Wrap(task.error(), "a2a: decode task"));
  return std::move(*task);
}

Status A2AAgentRegistry::Register(const Context& ctx, const std::string& name, const std::string& base_url) {
  // The agent's own client reads its card, then serves its sends.
  auto http = newHTTPClient();
  net::ClientRequest req;
  req.url = base_url + "/.well-known/agent.json";
  auto resp = http->Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "a2a: fetch agent card"));
  if (resp->status != 200) return Fail(Errorf("a2a: fetch agent card: unexpected status {}", resp->status));
  auto card = FromJsonText<AgentCard>(resp->body);
  if (!card) return Fail(Wrap(card.error(), "a2a: decode agent card"));
  auto client = std::make_shared<const A2AClient>(std::move(*card), base_url, std::move(http));
  // The lock is taken after the fetch and decoding, so a slow agent does not hold up lookups, and
  // a failed registration leaves an earlier client of that name in place.
  std::unique_lock lk(mu_);
  agents_[name] = std::move(client);
  return Ok();
}

std::vector<AgentCard> A2AAgentRegistry::List() const {
  std::shared_lock lk(mu_);
  std::vector<AgentCard> out;
  out.reserve(agents_.size());
  // The cards are copied under the lock, so the list stays valid when an agent is replaced later.
  for (const auto& [name, client] : agents_) out.push_back(client->Card());
  return out;
}

std::shared_ptr<const A2AClient> A2AAgentRegistry::Get(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = agents_.find(name);
  return it == agents_.end() ? nullptr : it->second;
}

void RegisterA2ATool(fc::mcp::ToolRegistry* tools, std::shared_ptr<A2AAgentRegistry> agents) {
  if (!tools || !agents) return;
  tools->RegisterTool(
      "a2a_task_send", "向外部 A2A Agent 发送任务并等待结果",
      [agents](const Context&, const SortedJson& args) -> Result<Json> { return sendTool(agents, args); },
      toolSchema());
}

}  // namespace tovarin::interop::a2a
