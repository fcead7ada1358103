// Router phase 11: the tools published through the MCP server, the
// marketplace, and the chat handler's tool selector and embedding client.
// Services that are not part of the program yet are marked where they join.
#include "app/router_ctx.hpp"
#include "app/router_phases.hpp"
#include "app/runner.hpp"

namespace tovarin::app {

using logging::F;

std::string AccountTokenProvider::operator()() {
  // No deadline: a refresh the source makes must not be cut short by the
  // request that happened to ask first.
  std::string token = source_ ? source_(Context::Background()) : std::string();
  const uint32_t now = token.empty() ? 2 : 1;
  // The exchange decides which caller saw the change: exactly one logs it.
  if (state_.exchange(now) != now) {
    if (now == 1) {
      log_.Info("marketplace: 账户 JWT 可用，市场请求走 Hub 代理（需鉴权）");
    } else {
      log_.Info("marketplace: 未登录，市场请求走公开只读端点（无需鉴权）");
    }
  }
  return token;
}

namespace {

// The model service's embedding client as the chat handler's tool catalogue
// sees it.
class ToolEmbeddingClient final : public fc::tool::EmbeddingClient {
 public:
  explicit ToolEmbeddingClient(std::shared_ptr<llm::EmbeddingClient> inner) : inner_(std::move(inner)) {}
  int Dimensions() override { return inner_->Dimensions(); }
  Result<std::vector<double>> GenerateEmbedding(const Context& ctx, const std::string& text) override {
    return inner_->GenerateEmbedding(ctx, text);
  }
  Result<std::vector<std::vector<double>>> GenerateEmbeddings(const Context& ctx,
                                                              const std::vector<std::string>& texts) override {
    return inner_->GenerateEmbeddings(ctx, texts);
  }
  std::string ModelName() override { return inner_->ModelName(); }

 private:
  std::shared_ptr<llm::EmbeddingClient> inner_;
};

}  // namespace

void LiteRunner::routerPhaseMarket(routerCtx& rc) {
  const logging::Logger& log = rc.logger;

  // 1-2. Both tool registries are copied (chat, then supervisor) into the
  // MCP server's registry, hidden flags, toolsets and tags included. Its
  // tools/call then runs through an executor over that registry with the
  // shared approval guard (in mode "auto": no person can be asked there),
  // never through a raw handler.
  const auto chat_registry = rc.tools.chat_registry;
  const auto supervisor_registry = rc.tools.supervisor_registry;
  auto count = [](const std::shared_ptr<fc::mcp::ToolRegistry>& r) -> int64_t {
    return r ? static_cast<int64_t>(r->ListTools().size()) : 0;
  };
  const auto server = mcpServer;
  if (server) {
    const auto& published = server->Tools();
    log.Info("RegisterAll before", {F("registry_count", count(chat_registry)),
                                    F("supervisor_registry_count", count(supervisor_registry)),
                                    F("server_count_before", count(published))});
    fc::mcp::RegisterAll(published.get(), chat_registry.get());
    fc::mcp::RegisterAll(published.get(), supervisor_registry.get());
    auto guarded = fc::mcp::NewMCPToolExecutor(published, {.require_approval_guard = true});
    if (rc.approvals.guard) guarded->SetApprovalGuard(rc.approvals.guard);
    if (rc.tools.artifact_notifier) guarded->SetArtifactNotifier(rc.tools.artifact_notifier);
    server->SetExecutor(guarded);
  }

  // 3-7. The marketplace client (repointed to the hub when the hub client
  // exists), its cache, the catalogue sync on the process task group, the
  // eleven "/api/v1/marketplace" routes, and an AccountTokenProvider over the
  // local store and the hub client as its token source, join here.

  // 8. What the MCP server publishes now.
  if (server) {
    log.Info("RegisterAll after", {F("server_count_after", count(server->Tools())),
                                   F("registry_count", count(chat_registry)),
                                   F("supervisor_registry_count", count(supervisor_registry))});
  }

  // 9-11. The chat handler's tool selector and the catalogue's embedding
  // client, as phase 6 leaves them.
  if (!rc.chatHandler) return;
  if (rc.toolSel) rc.chatHandler->SetToolSelector(rc.toolSel);
  if (rc.embClientForTool) {
    rc.chatHandler->SetEmbeddingClient(std::make_shared<ToolEmbeddingClient>(rc.embClientForTool));
    log.Info("TP-90 EmbeddingClient 已注入 ChatLiteHandler（Catalog 向量检索启用）",
             {F("model", rc.embClientForTool->ModelName()), F("dim", rc.embClientForTool->Dimensions())});
  } else {
    log.Warn("TP-90 embClientForTool 为 nil，Catalog 向量检索降级（tool_search 返回空，Core 12 工具仍可用）");
  }
  log.Info("MCP ToolRegistry 已注入 ChatLiteHandler（FC 循环工具就绪）");
}

}  // namespace tovarin::app
