// Routing for the HTTP server: route groups with their middleware, the
// Engine holding one tree per method plus the global middleware and the
// fallbacks, and the web application's page fallback.
//
//   auto engine = std::make_shared<net::Engine>();
//   engine->Use(RequestID, Logger);
//   auto api = engine->Group("/api/v1", AuthRequired);
//   api.GET("/items/:id", [](net::Request& c) {
//     c.JSON(200, Json{{"id", c.Param("id")}});
//   });
//
// Serve it with net::Server (server.hpp), or in tests request by request
// with net::testing::Serve (testing.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "net/request.hpp"

namespace tovarin::net {

// The body limit of the routes that carry this step among their handlers
// (a group's steps count for its routes; the last one wins). Routes without
// one get the engine's default.
//
//   api.POST("/import", net::BodyLimit(64 << 20), ImportHandler);
//
// A request that declares a longer body is answered by the engine's
// BodyTooLarge chain before any step of the route runs, and the connection
// closes; a longer body of undeclared length fails the handler's read.
// With handler_answers the engine refuses nothing itself: the handler's
// first read fails and the handler answers as it must.
struct BodyLimitStep {
  int64_t limit = -1;  // -1: no limit
  bool handler_answers = false;
  void operator()(Request&) const {}
};
inline Handler BodyLimit(int64_t limit) { return BodyLimitStep{limit, false}; }
inline Handler BodyLimitAnsweredByHandler(int64_t limit) { return BodyLimitStep{limit, true}; }

// A prefix with its own middleware. Routes added to a group run the
// group's handlers as they were when the route was added: Use covers only
// routes added after it.
class RouterGroup {
 public:
  RouterGroup() = default;

  template <class... Hs>
  RouterGroup& Use(Hs&&... hs) {
    (handlers_.emplace_back(std::forward<Hs>(hs)), ...);
    OnUse();
    return *this;
  }
  template <class... Hs>
  RouterGroup Group(std::string_view relative, Hs&&... hs) {
    return MakeGroup(relative, HandlersChain{Handler(std::forward<Hs>(hs))...});
  }
  RouterGroup GroupChain(std::string_view relative, HandlersChain hs) { return MakeGroup(relative, std::move(hs)); }

  template <class... Hs>
  void GET(std::string_view path, Hs&&... hs) {
    Handle("GET", path, {Handler(std::forward<Hs>(hs))...});
  }
  template <class... Hs>
  void POST(std::string_view path, Hs&&... hs) {
    Handle("POST", path, {Handler(std::forward<Hs>(hs))...});
  }
  template <class... Hs>
  void PUT(std::string_view path, Hs&&... hs) {
    Handle("PUT", path, {Handler(std::forward<Hs>(hs))...});
  }
  template <class... Hs>
  void PATCH(std::string_view path, Hs&&... hs) {
    Handle("PATCH", path, {Handler(std::forward<Hs>(hs))...});
  }
  template <class... Hs>
  void DELETE(std::string_view path, Hs&&... hs) {
    Handle("DELETE", path, {Handler(std::forward<Hs>(hs))...});
  }
  template <class... Hs>
  void HEAD(std::string_view path, Hs&&... hs) {
    Handle("HEAD", path, {Handler(std::forward<Hs>(hs))...});
  }
  template <class... Hs>
  void OPTIONS(std::string_view path, Hs&&... hs) {
    Handle("OPTIONS", path, {Handler(std::forward<Hs>(hs))...});
  }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT, TRACE.
  template <class... Hs>
  void Any(std::string_view path, Hs&&... hs) {
    AnyChain(path, {Handler(std::forward<Hs>(hs))...});
  }

  // Registers method + group prefix + path with the group's handlers
  // followed by hs. A duplicate or conflicting route is a programming
  // error and throws std::logic_error at start-up.
  void Handle(std::string_view method, std::string_view path, HandlersChain hs);
  void AnyChain(std::string_view path, HandlersChain hs);

  const std::string& BasePath() const { return base_path_; }
  const HandlersChain& Handlers() const { return handlers_; }

 protected:
  RouterGroup(Engine* engine, std::string base, HandlersChain hs, bool root)
      : engine_(engine), base_path_(std::move(base)), handlers_(std::move(hs)), root_(root) {}
  RouterGroup MakeGroup(std::string_view relative, HandlersChain hs);
  void OnUse();

  Engine* engine_ = nullptr;
  std::string base_path_ = "/";
  HandlersChain handlers_;
  bool root_ = false;
};

// The router: method trees, global middleware, fallbacks and settings.
// Register everything before the server starts; the tables are read
// without locks while serving.
class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs for requests no route matched, behind the global middleware.
  // Default: 404 "404 page not found" (text/plain).
  template <class... Hs>
  void NoRoute(Hs&&... hs) {
    no_route_ = HandlersChain{Handler(std::forward<Hs>(hs))...};
    Rebuild();
  }
  // Runs, when HandleMethodNotAllowed is on, for a known path called with
  // another method, behind the global middleware. Default: 405 with
  // {"code":405,"message":"method not allowed"} and an Allow header.
  template <class... Hs>
  void NoMethod(Hs&&... hs) {
    no_method_ = HandlersChain{Handler(std::forward<Hs>(hs))...};
    Rebuild();
  }
  // Off by default: such requests go to NoRoute.
  void SetHandleMethodNotAllowed(bool on) { handle_method_not_allowed_ = on; }
  // On by default: "/a/" with only "/a" routed (or the reverse) answers a
  // redirect (301 for GET, 307 otherwise).
  void SetRedirectTrailingSlash(bool on) { redirect_trailing_slash_ = on; }
  // The body limit of routes without a BodyLimit step, of unmatched
  // requests and of redirects; -1 for none.
  static constexpr int64_t kDefaultBodyLimit = 1 << 20;
  void SetDefaultBodyLimit(int64_t limit) { default_body_limit_ = limit; }
  int64_t DefaultBodyLimit() const { return default_body_limit_; }
  // Answers a request whose declared body is longer than its route allows,
  // behind the global middleware; the connection closes afterwards.
  // Default: 413 "413 Request Entity Too Large" (text/plain).
  template <class... Hs>
  void BodyTooLarge(Hs&&... hs) {
    too_large_ = HandlersChain{Handler(std::forward<Hs>(hs))...};
    Rebuild();
  }

  // Peers whose forwarded headers ClientIP trusts: addresses or CIDR
  // ranges ("127.0.0.1", "10.0.0.0/8", "::1"). Empty by default.
  Status SetTrustedProxies(const std::vector<std::string>& proxies);

  // Serves one parsed request: routing, then the matched chain (or the
  // NoRoute / NoMethod chain, or a trailing-slash redirect). The server's
  // connections call it for every request; net::testing::Serve calls it
  // over an in-memory connection, so routing is testable without sockets.
  void ServeRequest(Request& c) const;

  // The trusted-proxy test behind ClientIP.
  bool IsTrustedProxy(std::string_view ip) const;

  struct Tree;

 private:
  friend class RouterGroup;
  void AddRoute(std::string_view method, const std::string& path, HandlersChain hs);
  void Rebuild();

  std::vector<std::unique_ptr<Tree>> trees_;
  HandlersChain no_route_, no_method_, too_large_;
  HandlersChain all_no_route_, all_no_method_, all_too_large_;
  int64_t default_body_limit_ = kDefaultBodyLimit;
  bool handle_method_not_allowed_ = false;
  bool redirect_trailing_slash_ = true;
  struct Cidr;
  std::vector<std::unique_ptr<Cidr>> trusted_;
};

// The answer for an unmatched request of the web application: paths under
// "/api/" get 404 {"code":404,"message":"not found"}; every other path gets
// index_html (200, "text/html; charset=utf-8", "Cache-Control: no-store,
// no-cache, must-revalidate").
Handler PageFallback(std::shared_ptr<const std::string> index_html);
// 404 {"code":404,"message":"not found"} for "/api/..." paths.
void WriteAPINotFound(Request& c);

}  // namespace tovarin::net
