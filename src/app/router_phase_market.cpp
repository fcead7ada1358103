// Router phase 11: the tools published through the MCP server, the
// marketplace, and the chat handler's tool selector and embedding client.
// Services that are not part of the program yet are marked where they join.
#include "app/router_ctx.hpp"
#include "app/router_phases.hpp"
#include "app/runner.hpp"
#include "cloud/cloudaccount/hub_client.hpp"
#include "cloud/cloudaccount/local_store.hpp"
#include "common/text.hpp"
#include "foundation/crypto/crypto.hpp"
#include "market/handler/marketplace.hpp"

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

  // 3. The catalogue client: through the hub's relays when the hub client
  // exists (the account's token to the external path, none to the public one).
  namespace modelscope = market::modelscope;
  auto client = modelscope::NewClient(modelscope::kDefaultTimeout);
  if (rc.heartbeat) client->SetStopContext(rc.heartbeat->context());
  if (const auto& hub = rc.cloud.hub_client) {
    const std::string hub_base = TrimTrailingSlashes(hub->BaseURL());
    client->SetBaseURL(hub_base + "/api/v1/external/modelscope");
    client->SetPublicBaseURL(hub_base + "/api/v1/public/modelscope");
    log.Info("魔搭市场已切到 Hub 代理", {F("proxy", client->GetBaseURL()), F("public_proxy", client->GetPublicBaseURL())});
  }
  rc.marketClient = client;

  // 4. The cache over the main database and the sync service.
  rc.marketCache = modelscope::NewCacheStore(rc.db);
  rc.marketSync = modelscope::NewSyncService(client, rc.marketCache, log, rc.phaseClock);

  // 5. One token provider for the client and the sync: the account's valid
  // token, refreshed through the hub when it is about to expire.
  if (rc.cloud.hub_client && rc.cloud.local_store) {
    auto provider = std::make_shared<AccountTokenProvider>(
        [hub = rc.cloud.hub_client, store = rc.cloud.local_store, log](const Context& ctx) {
          return cloud::cloudaccount::ValidAccountJWT(ctx, store.get(), hub.get(), &log);
        },
        log);
    auto fn = [provider] { return (*provider)(); };
    client->SetJWTProvider(fn);
    rc.marketSync->SetJWTProvider(fn);
  }

  // 6. The marketplace handler over the client, the cache, the sync, the
  // outside MCP servers' pool, the chat registry and the skill store; its
  // eleven routes behind the access token. Connector header values are
  // stored sealed with the key encryption of the data folder.
  if (rc.engine && rc.authMiddleware) {
    auto market_handler = market::handler::NewMarketplaceHandler(
        client, rc.marketCache, rc.marketSync, mcpClientPool, chat_registry,
        rc.stores ? rc.stores->runtime.skills : nullptr, log);
    if (auto cipher = crypto::NewAPIKeyCryptoFromEnv("data")) market_handler->SetKeyCrypto(std::move(cipher));
    if (rc.heartbeat) market_handler->SetTasks(rc.heartbeat);
    auto group = rc.engine->Group("/api/v1/marketplace", rc.authMiddleware);
    market::handler::MountMarketplaceRoutes(group, market_handler);
    log.Info("Tovarin 市场模块 API 路由已挂载",
             {F("endpoints",
                "GET/POST /api/v1/marketplace/skills[/:id], GET/POST/DELETE /api/v1/marketplace/connectors[/:id], GET "
                "/api/v1/marketplace/installed, GET/POST /api/v1/marketplace/sync[/status|/trigger], POST "
                "/api/v1/marketplace/connectors/custom")});
  }

  // 7. The periodic sync, in the group of the phases' periodic loops, which
  // the ordered stop ends. Without that group (a phase run on its own) the
  // loop is not started.
  if (rc.heartbeat) {
    rc.marketTasks = rc.heartbeat;
    if (auto st = rc.heartbeat->Go("marketplace-sync", [sync = rc.marketSync](const Context& ctx) { sync->Start(ctx); });
        !st) {
      log.Warn("marketplace sync service could not start", {logging::Err(st.error())});
    }
  }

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
