// The shared route table: health, local sign-in, the retired workflow
// routes, the routes of handlers other parts of the program own, and the
// embedded web application with its page fallback. Mounted once at start-up
// on an engine that already carries the global middleware (request id, log,
// recovery, security headers) and, where wanted, wrong-method answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/health.hpp"
#include "app/web_assets.hpp"
#include "cloud/cloudaccount/hub_client.hpp"
#include "common/time.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/middleware/ratelimit.hpp"
#include "net/router.hpp"

namespace tovarin::app {

// A count of registered tools, asked on every health request.
using LiteToolCounter = ToolCounter;

// The answer of the five retired workflow routes: 410 with this exact body
// (175 bytes), not the envelope.
inline constexpr std::string_view kRetiredDAGBody =
    R"({"error":"/api/v1/dag endpoints deprecated","message":"手动 DAG API 已由对话内 task_decompose 工具接管，请通过 /api/v1/chat 触发","code":"DAG_API_DEPRECATED"})";
void RetiredDAGRoute(net::Request& c);

// Handlers of rows owned by other parts of the program. An empty handler
// leaves its route unmounted (the path then falls to the page fallback).
struct LiteRouteHandlers {
  net::Handler queue_status;  // GET /api/v1/queue
  // POST /api/v1/chat and its stop route: given only by callers that do not
  // mount the chat turn themselves.
  net::Handler chat, stop_turn;
  // The by-the-way side questions, behind their own limiter.
  net::Handler btw_enqueue, btw_list, btw_list_pending;
  // /api/v1/chat/conversations
  net::Handler list_conversations, create_conversation, search_conversations, get_conversation, update_conversation,
      delete_conversation, search_session_messages;
  net::Handler list_artifacts, download_artifact;
  // Mounts the "/api/v4/desktop" group itself with the access-token step.
  std::function<void(net::Engine& engine, const net::Handler& auth)> register_desktop;
  // /api/v4/llm
  net::Handler models, create_model, update_model, delete_model, toggle_model, set_default_model, test_model,
      test_saved_model, llm_chat;
  // /api/v4/media and /api/v4/rerank
  net::Handler tts, asr, image_gen, rerank;
};

struct LiteRouteDeps {
  net::Handler auth_middleware;                       // required: the access-token step
  std::shared_ptr<const auth::JWTService> jwt_service;  // required: the sign-in routes' tokens
  logging::Logger logger;

  // GET /api/v1/health: health_with_tools over the two counters when both
  // counters (and the factory) are given, else the plain health handler.
  net::Handler health;
  std::function<net::Handler(LiteToolCounter mcp, LiteToolCounter fc)> health_with_tools;
  LiteToolCounter mcp_counter, fc_counter;

  // The sign-in routes' cloud client; its owner store records the machine's
  // account. Absent: every login is refused.
  std::shared_ptr<const cloud::cloudaccount::HubClient> hub_client;

  // The web application's files; null or without an index page: API only.
  std::shared_ptr<const FileSet> dist_fs;

  // The limiters' clock (tests); null: the real one.
  std::shared_ptr<Clock> limiter_clock;

  LiteRouteHandlers handlers;
};

// The cloud-account client and the local account store of start-up, the
// store set as the client's owner store (the machine's account that sign-in
// admits). A piece that cannot be built is logged as a warning and left
// empty; without a client every login is refused.
struct CloudAccount {
  std::shared_ptr<cloud::cloudaccount::HubClient> hub_client;
  std::shared_ptr<cloud::cloudaccount::LocalStore> local_store;
};
CloudAccount BuildCloudAccount(const logging::Logger& log);

// The three limiters, each with its own buckets, keyed by the client
// address since they stand ahead of the token check.
struct LiteLimiters {
  std::shared_ptr<middleware::RateLimiter> login;    // 5/s, burst 5
  std::shared_ptr<middleware::RateLimiter> refresh;  // 10/s, burst 10
  std::shared_ptr<middleware::RateLimiter> btw;      // 30/s, burst 30
};

// Mounts the table in its fixed order, each group with its own chain, then
// the web application. Returns the limiters it built.
LiteLimiters setupLiteRoutes(net::Engine& engine, const LiteRouteDeps& deps);

}  // namespace tovarin::app
