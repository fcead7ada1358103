/*
 * Holds the connected clients in a map guarded by a shared mutex and offers their tools to a
 * registry. A registered call runs from the handler through the source to CallToolByPrefixedName,
 * which splits the name, looks up the client and calls it. Slow exchanges with servers happen
 * outside the lock; it covers only the map and the closing of clients. The waits come from
 * OwnWaits, so a handler ignores the context it is given.
 */
#include "interop/mcp/pool.hpp"

#include <fmt/format.h>

#include "common/record.hpp"
#include "common/task_group.hpp"
#include "foundation/logging/plain.hpp"

namespace tovarin::interop::mcp {

namespace {

// Only its length, 8, is used, when a name is split. ListTools spells the same prefix in its
// format string, so the two must change together.
constexpr std::string_view kPrefix = "ext:mcp/";

// Holds the pool by shared_ptr, and each registered handler holds the source, so the pool lives at
// least as long as its handlers.
class mcpPoolSource final : public DiscoveredToolSource {
 public:
  explicit mcpPoolSource(std::shared_ptr<MCPClientPool> pool) : pool_(std::move(pool)) {}
  Result<ToolCallResult> CallTool(const Context& ctx, const std::string& name,
                                  const std::map<std::string, Json>& args) override {
    return pool_->CallToolByPrefixedName(ctx, name, args);
  }
  Result<std::vector<ToolDef>> ListTools(const Context& ctx) override { return pool_->ListTools(ctx); }
  std::string Name() const override { return pool_->Name(); }

 private:
  std::shared_ptr<MCPClientPool> pool_;
};

// Arguments that are not an object, null included, give an empty map and no error.
std::map<std::string, Json> ArgsOf(const SortedJson& args) {
  std::map<std::string, Json> out;
  if (!args.is_object()) return out;
  for (auto it = args.begin(); it != args.end(); ++it) out[it.key()] = ToOrdered(it.value());
  return out;
}

}  // namespace

std::pair<Context, CancelFunc> OwnWaits::Start(std::chrono::nanoseconds d) const {
  const Context base = parent ? *parent : ProcessTasks().context();
  return WithClockTimeout(base, clock ? clock : SystemClock(), std::chrono::duration_cast<Duration>(d));
}

MCPClientPool::MCPClientPool(OwnWaits waits) : waits_(std::move(waits)) {}

std::shared_ptr<MCPClientPool> NewMCPClientPool(OwnWaits waits) {
  return std::make_shared<MCPClientPool>(std::move(waits));
}

Status MCPClientPool::Add(MCPClientConfig config) {
  if (config.name.empty()) return Fail("config.Name cannot be empty");
  // Copied first, because config is moved into the client while the name is still needed for the
  // messages and the map key.
  const std::string name = config.name;
  auto client = std::make_shared<MCPClient>(std::move(config));
  // The connect is bounded by the client's own time-out, not by whoever asked.
  auto [ctx, cancel] = waits_.Start(client->Timeout());
  // One context covers both the connect and the discovery, so they share a single time-out. The
  // guard releases it on every return.
  CancelGuard release(cancel);
  if (auto st = client->Connect(ctx); !st) {
    return Fail(Wrap(st.error(), "connect MCP server {} failed", name));
  }
  if (auto tools = client->DiscoverTools(ctx); !tools) {
    // The client is connected by now but will not be stored, so it is closed here.
    client->Close();
    return Fail(Wrap(tools.error(), "discover tools from {} failed", name));
  }
  // Declared outside the locked block, so the pool's reference to the replaced client is dropped
  // after the lock is released.
  std::shared_ptr<MCPClient> old;
  {
    // Locked only once the new client is ready: a slow server does not hold up other users of the
    // pool, and an older client keeps serving until then.
    std::unique_lock lk(mu_);
    // A new name creates an empty slot, so old is null and there is nothing to close.
    auto& slot = clients_[name];
    old = std::exchange(slot, std::move(client));
    if (old) old->Close();
  }
  return Ok();
}

Status MCPClientPool::Remove(const std::string& name) {
  std::unique_lock lk(mu_);
  auto it = clients_.find(name);
  if (it == clients_.end()) return Fail(Errorf("server {} not found", name));
  // A caller that got this client earlier still holds a valid object, but a closed one.
  it->second->Close();
  clients_.erase(it);
  return Ok();
}

std::shared_ptr<MCPClient> MCPClientPool::Get(const std::string& name) const {
  std::shared_lock lk(mu_);
  auto it = clients_.find(name);
  return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::string> MCPClientPool::List() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> names;
  names.reserve(clients_.size());
  for (const auto& [name, _] : clients_) names.push_back(name);
  return names;
}

Result<std::map<std::string, std::vector<ToolDef>>> MCPClientPool::GetAllTools(const Context&) const {
  std::shared_lock lk(mu_);
  std::map<std::string, std::vector<ToolDef>> out;
  // Reads the list each client keeps, so the shared lock is not held during an exchange with a
  // server.
  for (const auto& [name, client] : clients_) out[name] = client->Tools();
  return out;
}

Result<ToolCallResult> MCPClientPool::CallTool(const Context& ctx, const std::string& server, const std::string& tool,
                                               const std::map<std::string, Json>& args) const {
  // Get has released the lock when it returns, so a long call does not block Add or Remove; the
  // shared_ptr keeps the client alive meanwhile.
  std::shared_ptr<MCPClient> client = Get(server);
  if (!client) return Fail(Errorf("server {} not found", server));
  return client->CallTool(ctx, tool, args);
}

Result<std::vector<ToolDef>> MCPClientPool::ListTools(const Context& ctx) const {
  TOVARIN_ASSIGN_OR_RETURN(auto all, GetAllTools(ctx));
  std::vector<ToolDef> out;
  for (const auto& [server, tools] : all) {
    for (const auto& t : tools) {
      ToolDef def;
      // Tool "read" of server "files" becomes "ext:mcp/files/read". The name is split again at the
      // first slash after the prefix, so the way back needs a server name without one.
      def.name = fmt::format("ext:mcp/{}/{}", server, t.name);
      def.description = fmt::format("[{}] {}", server, t.description);
      def.input_schema = t.input_schema;
      out.push_back(std::move(def));
    }
  }
  return out;
}

Result<ToolCallResult> MCPClientPool::CallToolByPrefixedName(const Context& ctx, const std::string& prefixed,
                                                             const std::map<std::string, Json>& args) const {
  TOVARIN_ASSIGN_OR_RETURN(auto parts, parsePrefixedToolName(prefixed));
  return CallTool(ctx, parts.first, parts.second, args);
}

Status MCPClientPool::CloseAll() {
  std::unique_lock lk(mu_);
  for (auto& [_, client] : clients_) client->Close();
  // Emptied under the same lock, so no lookup finds a closed client and a second CloseAll has
  // nothing to do.
  clients_.clear();
  return Ok();
}

std::shared_ptr<DiscoveredToolSource> MCPClientPool::AsDiscoveredToolSource() {
  return std::make_shared<mcpPoolSource>(shared_from_this());
}

Result<std::pair<std::string, std::string>> parsePrefixedToolName(const std::string& name) {
  // At least 9 bytes are required, which also keeps the substr below in range.
  if (name.size() < kPrefix.size() + 1) return Fail(Errorf("invalid prefixed tool name: {}", name));
  const std::string_view rest = std::string_view(name).substr(kPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Fail(Errorf("invalid prefixed tool name (no separator): {}", name));
  // Refuses an empty half, as in "ext:mcp//x" or "ext:mcp/srv/". For "ext:mcp/srv/a/b" the rest is
  // "srv/a/b" and slash is 3, giving server "srv" and tool "a/b".
  if (slash == 0 || slash + 1 == rest.size()) return Fail(Errorf("invalid prefixed tool name: {}", name));
  return std::pair<std::string, std::string>{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

Result<int64_t> RegisterDiscoveredTools(ToolRegistry* registry, std::shared_ptr<DiscoveredToolSource> source,
                                        const OwnWaits& waits) {
  if (registry == nullptr) return Fail("registry cannot be nil");
  if (!source) return Fail("source cannot be nil");
  // Run at once as a lambda, so that the listing's context is released before the registration
  // begins.
  Result<std::vector<ToolDef>> listed = [&] {
    auto [ctx, cancel] = waits.Start(kDiscoveryListTimeout);
    CancelGuard release(cancel);
    return source->ListTools(ctx);
  }();
  if (!listed) {
    return Fail(Wrap(listed.error(), "list tools from source {} failed", source->Name()));
  }
  int64_t count = 0;
  for (const auto& tool : *listed) {
    if (tool.name.empty()) continue;
    // The call outlives its caller: a model turn that is cut short must not
    // leave the outside server's reply to land on the next request.
    fc::mcp::ToolHandler forward = [source, waits, name = tool.name](const Context&,
                                                                     const SortedJson& args) -> Result<Json> {
      // Each call starts its own wait, so the time-out counts from the call and not from the
      // registration.
      auto [ctx, cancel] = waits.Start(kForwardTimeout);
      CancelGuard release(cancel);
      // A failed call returns its error from the handler; a result with is_error set counts as
      // success and is passed on.
      TOVARIN_ASSIGN_OR_RETURN(ToolCallResult result, source->CallTool(ctx, name, ArgsOf(args)));
      return ToJson(result);
    };
    registry->RegisterTool(tool.name, tool.description, std::move(forward), tool.input_schema);
    ++count;
  }
  logging::PlainLine(fmt::format("[dynamic_registry] registered {} tools from source {}", count, source->Name()));
  return count;
}

Status UnregisterDiscoveredTools(ToolRegistry* registry, const std::shared_ptr<DiscoveredToolSource>& source,
                                 const OwnWaits& waits) {
  if (registry == nullptr || !source) return Ok();
  auto [ctx, cancel] = waits.Start(kDiscoveryListTimeout);
  CancelGuard release(cancel);
  // If the listing fails, this returns before touching the registry and the tools stay registered.
  TOVARIN_ASSIGN_OR_RETURN(auto listed, source->ListTools(ctx));
  for (const auto& tool : listed) registry->Unregister(tool.name);
  return Ok();
}

}  // namespace tovarin::interop::mcp
