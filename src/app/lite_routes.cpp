/*
 * Assembles the server's route table at start-up: it builds the rate limiters, then mounts public,
 * token-protected and optional routes, and last the web application. Each route's chain runs from
 * left to right, so the position of a body limit, limiter or token step decides which refusal a
 * client sees first. Optional handlers that are empty are skipped, and the summary log lines
 * appear only for feature groups that really mounted something. The cloud account pieces are built
 * separately, ahead of the table, because sign-in needs the client.
 */
#include "app/lite_routes.hpp"

#include "chat/handler/turn_ops.hpp"
#include "market/handler/media.hpp"

#include <stdexcept>
#include <utility>

#include "app/auth_login.hpp"

namespace tovarin::app {

using logging::F;

namespace {

// Mounts one row when its handler exists; true when it did.
bool Mount(net::RouterGroup& group, std::string_view method, std::string_view path, const net::Handler& h,
           int64_t body_limit = 0) {
  // The return value lets callers log a feature once if any of its rows exists. A limit of 0 means
  // no extra step; a positive one goes ahead of the handler so it applies before the body is read
  // there.
  if (!h) return false;
  if (body_limit > 0) {
    group.Handle(method, path, {net::BodyLimit(body_limit), h});
  } else {
    group.Handle(method, path, {h});
  }
  return true;
}

}  // namespace

// The two pieces fail independently: a bad hub address still yields a local store, and the
// reverse.
CloudAccount BuildCloudAccount(const logging::Logger& log) {
  CloudAccount out;
  if (auto hub = cloud::cloudaccount::NewHubClientWithLogger(log)) {
    out.hub_client = std::move(*hub);
  } else {
    log.Warn("HubClient 初始化失败",
             {logging::Err(hub.error()), F("hint", "请设置 TOVARIN_HUB_URL 环境变量（账户 JWT 鉴权已解耦共享 key）")});
  }
  if (auto store = cloud::cloudaccount::NewLocalStore("")) {
    out.local_store = std::move(*store);
  } else {
    log.Warn("LocalStore 初始化失败", {logging::Err(store.error())});
  }
  // The link needs both pieces; with either one missing the client keeps no owner store from here.
  if (out.hub_client && out.local_store) out.hub_client->SetOwnerStore(out.local_store);
  return out;
}

void RetiredDAGRoute(net::Request& c) { c.Data(410, "application/json; charset=utf-8", kRetiredDAGBody); }

LiteLimiters setupLiteRoutes(net::Engine& engine, const LiteRouteDeps& deps) {
  // Checked before the first route is mounted, so a caller that forgets either one gets an
  // exception and an engine without any of these routes.
  if (!deps.auth_middleware || !deps.jwt_service) {
    throw std::invalid_argument("setupLiteRoutes: the access-token step and the token service are required");
  }
  const auto& log = deps.logger;
  const auto& auth = deps.auth_middleware;
  const auto& h = deps.handlers;

  // All three share one clock, so a test that advances it moves every limiter together.
  LiteLimiters limiters{
      .login = middleware::NewLoginRateLimiter(log, deps.limiter_clock),
      .refresh = middleware::NewRefreshRateLimiter(log, deps.limiter_clock),
      .btw = middleware::NewChatRateLimiter(log, deps.limiter_clock),
  };

  // Row 1: health; the desktop shell polls it until it answers.
  net::Handler health = deps.health;
  // If any of the three is empty the plain handler stays. If that is empty too, no health route is
  // mounted.
  if (deps.mcp_counter && deps.fc_counter && deps.health_with_tools) {
    health = deps.health_with_tools(deps.mcp_counter, deps.fc_counter);
  }
  if (health) engine.GET("/api/v1/health", health);

  // Rows 2-5: sign-in. Login and refresh answer an oversized body
  // themselves, in their own failure text.
  engine.POST("/api/v1/auth/login", net::BodyLimitAnsweredByHandler(kAuthBodyLimit), limiters.login->Handler(),
              LoginHandler(deps.hub_client, deps.jwt_service, log));
  // The limiter stands before the handler, so a refused call never reaches the sign-in code.
  engine.POST("/api/v1/auth/refresh", net::BodyLimitAnsweredByHandler(kAuthBodyLimit), limiters.refresh->Handler(),
              RefreshHandler(deps.hub_client, deps.jwt_service, log));
  engine.GET("/api/v1/auth/me", auth, MeHandler);
  // No token step here: a client whose token has expired can still sign out.
  engine.POST("/api/v1/auth/logout", LogoutHandler);

  // Rows 6-10: the retired workflow routes; without a token they answer 401.
  auto dag = engine.Group("/api/v1/dag", auth);
  dag.POST("", RetiredDAGRoute);
  dag.GET("", RetiredDAGRoute);
  dag.GET("/:dagID", RetiredDAGRoute);
  dag.POST("/:dagID/resume", RetiredDAGRoute);
  dag.POST("/stream", RetiredDAGRoute);
  log.Info("TP-4LAYER-03 A-02: /api/v1/dag 路由已废弃（410 Gone，引导用户改用 task_decompose 工具）");

  // Row 11.
  if (h.queue_status) engine.GET("/api/v1/queue", auth, h.queue_status);

  // Rows 12-13.
  if (h.chat || h.stop_turn) {
    auto chat = engine.Group("/api/v1/chat", auth);
    Mount(chat, "POST", "", h.chat);
    Mount(chat, "POST", "/turns/:requestID/stop", h.stop_turn);
  }

  // Rows 14-16: a second group on the same prefix with its own chain.
  if (h.btw_enqueue || h.btw_list || h.btw_list_pending) {
    // The limiter comes before the token step, so requests without a valid token also use up the
    // address's allowance. The three side-question routes draw on the same limiter.
    auto btw = engine.Group("/api/v1/chat", limiters.btw->Handler(), auth);
    Mount(btw, "POST", "/:workflowID/btw", h.btw_enqueue);
    Mount(btw, "GET", "/:workflowID/btw", h.btw_list);
    Mount(btw, "GET", "/:workflowID/btw/pending", h.btw_list_pending);
    log.Info("BTW 侧问队列 API 路由已挂载",
             {F("endpoints", "POST/GET /api/v1/chat/:workflowID/btw, GET /api/v1/chat/:workflowID/btw/pending"),
              F("auto_answer_threshold", 5)});
  }

  // Rows 17-25.
  {
    auto conv = engine.Group("/api/v1/chat/conversations", auth);
    Mount(conv, "GET", "", h.list_conversations);
    Mount(conv, "POST", "", h.create_conversation);
    Mount(conv, "GET", "/search", h.search_conversations);
    Mount(conv, "GET", "/:id", h.get_conversation);
    Mount(conv, "PATCH", "/:id", h.update_conversation);
    Mount(conv, "DELETE", "/:id", h.delete_conversation);
    Mount(conv, "GET", "/:id/messages/search", h.search_session_messages);
    // Both calls are made into variables first. Written as one || expression, a mounted list route
    // would short-circuit and leave the download route unmounted.
    bool list = Mount(conv, "GET", "/:id/artifacts", h.list_artifacts);
    bool download = Mount(conv, "GET", "/:id/artifacts/:artifactID/download", h.download_artifact);
    if (list || download) {
      log.Info("TP-SIDEBAR-2: 产物 Tab 路由已挂载",
               {F("list", "GET /api/v1/chat/conversations/:id/artifacts"),
                F("download", "GET /api/v1/chat/conversations/:id/artifacts/:artifactID/download")});
    }
  }

  // Row 26.
  if (h.register_desktop) h.register_desktop(engine, auth);

  // Rows 27-39.
  {
    auto v4 = engine.Group("/api/v4", auth);
    bool llm = false;
    // The |= operator evaluates its right side whatever llm already holds, so every row is
    // mounted; || would stop at the first success.
    llm |= Mount(v4, "GET", "/llm/models", h.models);
    llm |= Mount(v4, "POST", "/llm/models", h.create_model);
    llm |= Mount(v4, "PUT", "/llm/models/:name", h.update_model);
    llm |= Mount(v4, "DELETE", "/llm/models/:name", h.delete_model);
    llm |= Mount(v4, "PUT", "/llm/models/:name/toggle", h.toggle_model);
    llm |= Mount(v4, "PUT", "/llm/models/:name/default", h.set_default_model);
    llm |= Mount(v4, "POST", "/llm/models/test", h.test_model);
    llm |= Mount(v4, "POST", "/llm/models/:name/test", h.test_saved_model);
    // The passthrough takes a chat turn's body size.
    llm |= Mount(v4, "POST", "/llm/chat", h.llm_chat, chat::handler::kMaxChatBodyBytes);
    if (llm) log.Info("V4 LLM API 路由已挂载（lite server）");
    bool media = false;
    media |= Mount(v4, "POST", "/media/tts", h.tts);
    // Audio uploads get their own body limit, passed as Mount's last argument; the neighbouring
    // media rows pass none.
    media |= Mount(v4, "POST", "/media/asr", h.asr, market::handler::asrBodyLimit);
    media |= Mount(v4, "POST", "/media/image-gen", h.image_gen);
    if (media) log.Info("V4 媒体 API 路由已挂载（lite server）");
    if (Mount(v4, "POST", "/rerank", h.rerank)) log.Info("V4 Rerank API 路由已挂载（lite server）");
  }

  // Rows 40-41, after every API route.
  MountWebApp(engine, deps.dist_fs, log);
  return limiters;
}

}  // namespace tovarin::app
