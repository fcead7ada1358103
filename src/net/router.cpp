// Routing: one tree of path segments per method. Static segments are tried
// before a ":param" segment, which is tried before a trailing "*catchall";
// a failed branch backs off and tries the next kind.
#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>

#include "common/text.hpp"
#include "net/conn.hpp"
#include "net/router.hpp"

namespace tovarin::net {

namespace {

// A registered route as Match returns it. The names live here and not in the tree, and
// ServeRequest pairs them by index with the values collected on the way down.
struct Route {
  std::string pattern;
  HandlersChain handlers;
  // From the last BodyLimit step among the handlers, if any.
  std::optional<BodyLimitStep> body_limit;
  // Name of each parameter in path order.
  std::vector<std::string> param_names;
};

struct Node {
  // The transparent std::less<> lets find take a string_view segment without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // A node has one parameter child whatever the parameter is called, so "/:id/a" and
  // "/:workflowID/b" share it.
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> catch_all;
  // Null when the node is only a prefix of longer routes.
  std::unique_ptr<Route> route;
};

// Splits "/a/b/" into "a", "b", "" ("/" gives nothing).
template <class F>
void ForEachSegment(std::string_view path, F&& f) {
  // The root has no segments, so its route sits on the tree's root node.
  if (path.empty() || path == "/") return;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    // The last piece is passed on even when empty; that is what keeps "/a/" ("a", "") apart from
    // "/a" ("a").
    if (slash == std::string_view::npos) {
      f(path);
      return;
    }
    f(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
}

// The returned views point into path, which must outlive them. Match also relies on this to find a
// segment's offset.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  ForEachSegment(path, [&](std::string_view s) { out.push_back(s); });
  return out;
}

// Finds the route for segs[i..]; values collects the parameter values.
const Route* Match(const Node* node, const std::vector<std::string_view>& segs, size_t i, std::string_view path,
                   std::vector<std::string>& values) {
  // The path is used up. A node without a route gives null here, which sends the caller on to its
  // next kind of branch.
  if (i == segs.size()) return node->route.get();
  if (auto it = node->statics.find(segs[i]); it != node->statics.end()) {
    if (const Route* r = Match(it->second.get(), segs, i + 1, path, values)) return r;
  }
  // An empty segment cannot fill a parameter, so "/files/" does not match "/files/:name".
  if (node->param && !segs[i].empty()) {
    values.emplace_back(segs[i]);
    if (const Route* r = Match(node->param.get(), segs, i + 1, path, values)) return r;
    // Take back the value of the failed branch; a leftover would shift the later values against
    // the route's names.
    values.pop_back();
  }
  if (node->catch_all && node->catch_all->route) {
    // The rest of the path from this segment's leading "/".
    size_t offset = static_cast<size_t>(segs[i].data() - path.data());
    // segs must be views into this same path, which starts with "/". In "/assets/js/app.js" the
    // segment "js" is at offset 8, so the value starts at 7 and is "/js/app.js".
    values.emplace_back(path.substr(offset - 1));
    return node->catch_all->route.get();
  }
  return nullptr;
}

// Joins with exactly one "/" when relative has at most one in front: "/" and "/x" give "/x", "/g"
// and "x" give "/g/x". An empty relative returns the base untouched, which is how a group routes
// its own prefix.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out += '/';
  out += relative;
  return out;
}

// A decoded path escaped for a URL: "/" and the sub-delimiters a path may
// hold stay, "?", "%", blanks, controls and non-ASCII bytes become %XX.
std::string EscapePath(std::string_view path) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps bytes above 127 positive, so c >> 4 stays a valid index from 0 to 15.
  // "?" is 0x3F and becomes "%3F".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

const char* const kAnyMethods[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

}  // namespace

struct Engine::Tree {
  std::string method;
  Node root;
};

struct Engine::Cidr {
  std::array<unsigned char, 16> addr{};
  int bits = 128;
};

namespace {

// IPv4 as v4-mapped IPv6.
bool ParseIP(std::string_view text, std::array<unsigned char, 16>& out) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    return true;
  }
  return false;
}

bool IsV4(std::string_view text) { return text.find(':') == std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------- groups

RouterGroup RouterGroup::MakeGroup(std::string_view relative, HandlersChain hs) {
  // The new group gets a copy, so a later Use on the parent does not reach it.
  HandlersChain merged = handlers_;
  for (auto& h : hs) merged.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_path_, relative), std::move(merged), false);
}

void RouterGroup::OnUse() {
  // Only the root group's handlers stand in front of the fallback chains, so only its Use makes
  // those chains stale.
  if (root_ && engine_) engine_->Rebuild();
}

void RouterGroup::Handle(std::string_view method, std::string_view path, HandlersChain hs) {
  // A default-constructed group has no engine to register with.
  if (!engine_) throw std::logic_error("router group without engine");
  HandlersChain merged = handlers_;
  for (auto& h : hs) merged.push_back(std::move(h));
  engine_->AddRoute(method, JoinPaths(base_path_, path), std::move(merged));
}

void RouterGroup::AnyChain(std::string_view path, HandlersChain hs) {
  // hs is copied for each method, since every pass needs the whole chain.
  for (const char* m : kAnyMethods) Handle(m, path, hs);
}

// ---------------------------------------------------------------- engine

namespace {

void DefaultNoMethod(Request& c) {
  // ServeRequest has already set the 405 status, which does not count as written. The check leaves
  // an answer from an earlier handler alone.
  if (!c.Writer().Written()) c.JSON(405, Json{{"code", 405}, {"message", "method not allowed"}});
}

}  // namespace

// The base is built before the engine's own members and merely stores the pointer; Rebuild has to
// wait for the body, when the chains exist.
Engine::Engine() : RouterGroup(this, "/", {}, true) { Rebuild(); }
// Defaulted here because destroying the unique_ptr members needs the full Tree and Cidr types,
// which the header only declares.
Engine::~Engine() = default;

// Makes the three fallback chains afresh, each starting with the global middleware. It has to run
// after every change to handlers_ or to a fallback's own handlers. Only the 405 default is a
// handler in its chain; ServeRequest writes the 404 and 413 defaults itself.
void Engine::Rebuild() {
  all_no_route_ = handlers_;
  for (const auto& h : no_route_) all_no_route_.push_back(h);
  all_too_large_ = handlers_;
  for (const auto& h : too_large_) all_too_large_.push_back(h);
  all_no_method_ = handlers_;
  if (no_method_.empty()) {
    all_no_method_.push_back(DefaultNoMethod);
  } else {
    for (const auto& h : no_method_) all_no_method_.push_back(h);
  }
}

void Engine::AddRoute(std::string_view method, const std::string& path, HandlersChain hs) {
  if (path.empty() || path.front() != '/') throw std::logic_error("path must begin with '/': " + path);
  Tree* tree = nullptr;
  for (auto& t : trees_) {
    if (t->method == method) tree = t.get();
  }
  // Trees are kept in the order their methods were first registered, which is also the order of
  // the Allow header.
  if (!tree) {
    trees_.push_back(std::make_unique<Tree>());
    tree = trees_.back().get();
    tree->method = std::string(method);
  }
  auto route = std::make_unique<Route>();
  route->pattern = path;
  for (const auto& h : hs) {
    // target gives null unless the handler holds a BodyLimitStep. Each hit overwrites the one
    // before, and group handlers come first, so BodyLimit(8) on a group and BodyLimit(32) on its
    // route leave 32. This must happen before hs is moved away.
    if (const auto* step = h.target<BodyLimitStep>()) route->body_limit = *step;
  }
  route->handlers = std::move(hs);
  Node* node = &tree->root;
  auto segs = Segments(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == ':') {
      if (seg.size() == 1) throw std::logic_error("empty parameter name in " + path);
      route->param_names.emplace_back(seg.substr(1));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      // Match returns at a catch-all without going deeper, so segments after it could not be
      // reached.
      if (i + 1 != segs.size()) throw std::logic_error("catch-all must end the path: " + path);
      if (seg.size() == 1) throw std::logic_error("empty catch-all name in " + path);
      route->param_names.emplace_back(seg.substr(1));
      if (!node->catch_all) node->catch_all = std::make_unique<Node>();
      node = node->catch_all.get();
    } else {
      auto it = node->statics.find(seg);
      // The key is an owned copy because seg is a view into the caller's path.
      if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  // Parameter names do not tell routes apart: "/x/:a" and "/x/:b" end at the same node, and the
  // second one throws.
  if (node->route) {
    throw std::logic_error(
        fmt::format("handlers are already registered for {} {} (as {})", method, path, node->route->pattern));
  }
  node->route = std::move(route);
}

void Engine::ServeRequest(Request& c) const {
  const std::string& method = c.Method();
  const std::string& path = c.Path();
  // Set before matching, so redirects and unmatched requests carry a limit too.
  c.body_limit_ = default_body_limit_;
  auto segs = Segments(path);
  std::vector<std::string> values;
  for (const auto& tree : trees_) {
    if (tree->method != method) continue;
    if (const Route* r = Match(&tree->root, segs, 0, path, values)) {
      c.full_path_ = r->pattern;
      c.params_.clear();
      // Names and values were both gathered in path order, so index i belongs to the same segment
      // in each.
      for (size_t i = 0; i < r->param_names.size() && i < values.size(); ++i) {
        c.params_.push_back({r->param_names[i], std::move(values[i])});
      }
      bool refuse = false;
      if (r->body_limit) {
        c.body_limit_ = r->body_limit->limit;
        refuse = !r->body_limit->handler_answers;
      } else {
        // A route without its own step is held to the default limit, and the engine does the
        // refusing.
        refuse = true;
      }
      // A negative limit switches the check off, and a declared length equal to the limit passes.
      if (refuse && c.body_limit_ >= 0 && c.content_length_ > c.body_limit_) {
        // Not one byte of the body is read: the connection cannot carry
        // another request after it.
        if (c.conn_) c.conn_->SetClosing();
        c.handlers_ = &all_too_large_;
        // The status is set before the chain runs, so the global middleware already sees 413; the
        // plain text is added only if no handler wrote an answer.
        c.Writer().WriteHeader(413);
        c.Next();
        if (!c.Writer().Written()) c.String(413, "413 Request Entity Too Large");
        return;
      }
      c.handlers_ = &r->handlers;
      c.Next();
      return;
    }
    if (redirect_trailing_slash_ && method != "CONNECT" && path != "/") {
      // Tries the other spelling in the same tree: "/a/" becomes "/a" and "/a" becomes "/a/". "/"
      // is excluded above since it has no other spelling.
      std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      auto other_segs = Segments(other);
      std::vector<std::string> scratch;
      // The target is the path escaped again ("/a%3Fb/" must not come back
      // as "/a?b"); one that would read as another host ("//x") is never
      // redirected to.
      if (!other.starts_with("//") && Match(&tree->root, other_segs, 0, other, scratch)) {
        // 307 obliges the client to repeat the method and body, which a 301 does not guarantee for
        // methods such as POST.
        int code = method == "GET" ? 301 : 307;
        std::string location = EscapePath(other);
        // The raw query is still in its encoded form, so it is appended without escaping.
        if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
        c.Redirect(code, location);
        return;
      }
    }
    // There is one tree per method, so the other trees cannot match.
    break;
  }
  if (handle_method_not_allowed_) {
    std::string allowed;
    for (const auto& tree : trees_) {
      if (tree->method == method) continue;
      std::vector<std::string> scratch;
      // Only the fact of a match counts here; the parameter values are thrown away.
      if (Match(&tree->root, segs, 0, path, scratch)) {
        if (!allowed.empty()) allowed += ", ";
        allowed += tree->method;
      }
    }
    if (!allowed.empty()) {
      c.Writer().Header().Set("Allow", allowed);
      c.handlers_ = &all_no_method_;
      c.Writer().WriteHeader(405);
      c.Next();
      return;
    }
  }
  c.handlers_ = &all_no_route_;
  c.Writer().WriteHeader(404);
  c.Next();
  // The default text is left out when a handler wrote something or chose another status without a
  // body.
  if (!c.Writer().Written() && c.Writer().Status() == 404) c.String(404, "404 page not found");
}

Status Engine::SetTrustedProxies(const std::vector<std::string>& proxies) {
  // Built aside and installed only once every entry has parsed, so a failure leaves the previous
  // list in force.
  std::vector<std::unique_ptr<Cidr>> out;
  for (const auto& p : proxies) {
    auto cidr = std::make_unique<Cidr>();
    std::string_view text = p;
    std::string_view addr = text.substr(0, text.find('/'));
    if (!ParseIP(addr, cidr->addr)) return Fail(Errorf("invalid IP address: {}", p));
    int bits = IsV4(addr) ? 32 : 128;
    if (size_t slash = text.find('/'); slash != std::string_view::npos) {
      auto n = ParseInt(text.substr(slash + 1));
      if (!n || *n < 0 || *n > bits) return Fail(Errorf("invalid CIDR address: {}", p));
      bits = static_cast<int>(*n);
    }
    cidr->bits = IsV4(addr) ? bits + 96 : bits;
    out.push_back(std::move(cidr));
  }
  trusted_ = std::move(out);
  return Ok();
}

bool Engine::IsTrustedProxy(std::string_view ip) const {
  if (trusted_.empty()) return false;
  std::array<unsigned char, 16> a{};
  if (!ParseIP(ip, a)) return false;
  for (const auto& c : trusted_) {
    int bits = c->bits;
    bool match = true;
    // Compares byte by byte until the prefix is used up. For 104 bits that is 13 whole bytes: the
    // 12 mapping bytes and the first octet.
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
      // A partial last byte keeps its high bits: with 4 bits left the mask is 0xf0.
      unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
      if ((a[static_cast<size_t>(i)] & mask) != (c->addr[static_cast<size_t>(i)] & mask)) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

std::string Request::ClientIP() const {
  // Forwarded headers count only when the direct peer is a listed proxy; otherwise anyone could
  // name an address.
  if (!engine_ || !engine_->IsTrustedProxy(remote_ip_)) return remote_ip_;
  for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
    std::string value = header_.Get(name);
    if (value.empty()) continue;
    auto items = Split(value, ",");
    // From the right: skip the proxies we trust; the first other address
    // is the client.
    for (size_t i = items.size(); i-- > 0;) {
      std::string ip = TrimSpace(items[i]);
      std::array<unsigned char, 16> scratch{};
      // An unreadable entry ends the search of this header, and the next header name is tried.
      if (!ParseIP(ip, scratch)) break;
      // When the whole list consists of listed proxies, the leftmost entry is returned.
      if (i == 0 || !engine_->IsTrustedProxy(ip)) return ip;
    }
  }
  return remote_ip_;
}

// ---------------------------------------------------------------- fallbacks

void WriteAPINotFound(Request& c) { c.JSON(404, Json{{"code", 404}, {"message", "not found"}}); }

Handler PageFallback(std::shared_ptr<const std::string> index_html) {
  // The handler shares ownership of the page, so the text lives as long as the handler does.
  return [index_html = std::move(index_html)](Request& c) {
    const std::string& path = c.Path();
    // The trailing slash is part of the test, so "/api" and "/apix" get the page.
    if (path.size() >= 5 && path.compare(0, 5, "/api/") == 0) {
      WriteAPINotFound(c);
      return;
    }
    c.Header("Cache-Control", "no-store, no-cache, must-revalidate");
    // A null page is served as an empty document, still with status 200.
    c.Data(200, "text/html; charset=utf-8", index_html ? *index_html : std::string());
  };
}

}  // namespace tovarin::net
