// Router phase 3: the two groups behind the access-token middleware that
// every later phase mounts on, the cloud proxies and the account-area
// routes. Route families whose handler is not part of the program yet are
// marked where they belong; without them their paths fall to the page
// fallback (404), as a missing handler does.
#include <utility>

#include "app/cloud_proxies.hpp"
#include "app/router_ctx.hpp"
#include "app/router_phases.hpp"
#include "app/runner.hpp"
#include "cloud/billing/handler.hpp"
#include "common/task_group.hpp"
#include "evolution/handler/workflow_evolution_handler.hpp"
#include "foundation/response/response.hpp"
#include "interop/vidadi/vidadi.hpp"
#include "planning/handler/persona_theme.hpp"

namespace tovarin::app {

using logging::F;

void PersonaListHandler(net::Request& c) {
  Json item = Json::object();
  item["name"] = "default";
  item["description"] = "托瓦儿 - Tovarin AI 助手";
  item["is_default"] = true;
  Json data = Json::object();
  data["items"] = Json::array({item});
  response::SuccessResponse(c, data);
}

net::Handler PersonaPreviewHandler(std::shared_ptr<persona::PersonaRepository> repo) {
  return [repo = std::move(repo)](net::Request& c) {
    const std::string name = c.GetQuery("name").value_or("default");
    std::string preview;
    if (repo) {
      // A listing error counts as no files: the preview never fails.
      if (auto files = repo->List(c.Context(), name)) {
        for (const auto& f : *files) preview += "[" + f.path + "]\n" + f.content + "\n\n";
      }
    }
    if (preview.empty()) preview = "（无人格文件）";
    Json data = Json::object();
    data["name"] = name;
    data["preview"] = preview;
    response::SuccessResponse(c, data);
  };
}

void HealingListHandler(net::Request& c) {
  Json data = Json::object();
  data["items"] = Json::array();
  data["total"] = 0;
  response::SuccessResponse(c, data);
}

void LiteRunner::routerPhaseTK01(routerCtx& rc) {
  if (!rc.engine || !rc.authMiddleware) return;
  const logging::Logger& log = rc.logger;

  // 1. The authenticated and the public "/api/v1" groups.
  rc.tk01Auth = rc.engine->Group("/api/v1", rc.authMiddleware);
  auto& tk01Auth = *rc.tk01Auth;

  // 2. The cloud proxies over the hub client: the account proxy on the
  // public group (it also checks local access tokens for account switches),
  // promoter, invite, search and the uploads rewrite on tk01Auth. Without
  // the client their paths stay unmounted.
  if (rc.cloud.hub_client) {
    auto public_v1 = rc.engine->Group("/api/v1");
    MountCloudProxies(public_v1, tk01Auth,
                      {.hub = rc.cloud.hub_client, .store = rc.cloud.local_store, .jwt = rc.jwt, .logger = log});
    log.Info("Hub 代理路由已挂载",
             {F("endpoints",
                "ANY /api/v1/account/*path (public), ANY /api/v1/promoter/*path, ANY /api/v1/invite/*path, "
                "ANY /api/v1/search, ANY /api/v1/search/*path, ANY /api/v1/uploads/*path -> /uploads/*path")});
  } else {
    log.Warn("HubClient 未初始化，Hub 代理路由未挂载（账户、邀请、搜索与上传代理不可用）");
  }

  // 3. The memory routes.
  if (rc.memoryHandler) {
    memory::MountMemoryRoutes(tk01Auth, rc.memoryHandler);
    log.Info("Memory API 路由已挂载",
             {F("endpoints", "GET/POST/PUT/DELETE /api/v1/memory[/:id], POST /api/v1/memory/search")});
  }

  // 4. The evolution routes, with HealingListHandler as GET /evolution/heal.
  if (rc.evolutionHandler) {
    evolution::handler::MountEvolutionRoutes(tk01Auth, rc.evolutionHandler);
    tk01Auth.GET("/evolution/heal", HealingListHandler);
    log.Info("Evolution API 路由已挂载",
             {F("endpoints",
                "GET /evolution/status, GET/POST /evolution/rules, POST/GET /evolution/heal, GET /evolution/audit, "
                "GET /evolution/insights, GET /evolution/skills, GET /evolution/skills/:id/lineage, "
                "POST /evolution/curator/scan, GET /evolution/watchdog/check")});
  }
  // 5-6. The workflow-evolution and usage-cost routes are mounted here,
  // each when its handler exists.

  // 5. The workflow-evolution routes.
  if (rc.workflowEvolutionHandler) {
    auto wf = tk01Auth.Group("/evolution/workflows");
    evolution::handler::MountWorkflowEvolutionRoutes(wf, rc.workflowEvolutionHandler);
    log.Info("工作流进化 API 路由已挂载", {F("prefix", "/api/v1/evolution/workflows"),
                                          F("endpoints", evolution::handler::kWorkflowEvolutionEndpoints)});
  }

  // 6. The cost routes.
  if (rc.billingHandler) {
    auto h = rc.billingHandler;
    tk01Auth.GET("/billing/summary", [h](net::Request& c) { h->GetSummary(c); });
    tk01Auth.GET("/billing/departments", [h](net::Request& c) { h->GetDepartmentRanking(c); });
    tk01Auth.GET("/billing/trend", [h](net::Request& c) { h->GetTrend(c); });
  }

  // 7. Persona: the file routes come with the persona handler; the list and
  // the preview are this phase's own. The static "list" and "preview" sit
  // beside the file routes' ":agent_id" and win over it.
  tk01Auth.GET("/persona/list", PersonaListHandler);
  const auto& persona_repo = rc.stores ? rc.stores->runtime.persona_repo : nullptr;
  tk01Auth.GET("/persona/preview", PersonaPreviewHandler(persona_repo));
  // The file routes over the persona store; their path steps drop one
  // leading "/" of the catch-all before the handler runs.
  if (persona_repo) {
    planning::handler::MountPersonaRoutes(tk01Auth, planning::handler::NewPersonaHandler(persona_repo, log));
    log.Info("Persona API 路由已挂载", {F("endpoints", "GET/PUT/DELETE /persona/:agent_id/*path")});
  }

  // 8. The usage-transaction routes and their automatic sync (every 10
  // minutes, on the process task group, which the orderly stop ends before
  // the database closes).
  // Without the hub client the routes answer from the local mirror (the
  // sync with 503) and nothing syncs.
  if (rc.db) {
    auto h = cloud::billing::NewBillingTransactionsHandler(rc.db, rc.cloud.hub_client, rc.cloud.local_store, log);
    tk01Auth.GET("/billing/transactions", [h](net::Request& c) { h->List(c); });
    tk01Auth.GET("/billing/transactions/summary", [h](net::Request& c) { h->Summary(c); });
    tk01Auth.POST("/billing/transactions/sync", [h](net::Request& c) { h->Sync(c); });
    if (rc.cloud.hub_client) h->StartAutoSync(ProcessTasks(), cloud::billing::kAutoSyncInterval);
    log.Info("Billing Transactions API 路由已挂载",
             {F("endpoints",
                "GET /billing/transactions, GET /billing/transactions/summary, POST /billing/transactions/sync, "
                "auto-sync(10m)")});
  }

  // 9. The "/api/v4" group.
  rc.v4Auth = rc.engine->Group("/api/v4", rc.authMiddleware);

  // 10. The service channel ("/api/v1/vidadi"): the peer service's key, or
  // else the access token, over the MCP server and the shared model router.
  auto channel = interop::vidadi::NewRouter(mcpServer, rc.llmHandler ? rc.llmHandler->Router() : nullptr, log);
  channel->RegisterRoutes(*rc.engine, rc.authMiddleware);
}

}  // namespace tovarin::app
