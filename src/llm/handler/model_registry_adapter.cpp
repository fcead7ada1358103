/*
 * Sits between the model layer's store interface and the database repository, turning entries into
 * rows on the way in and rows into entries on the way out. Single-model lookups share Convert,
 * which keeps failure, absence and a found model apart; calls that carry no entry pass straight
 * through. The free functions need no repository: they build the listed form of an entry, judge a
 * base address and choose a routing method. That choice is an ordered chain of tests, so moving
 * one of them changes results.
 */
#include "llm/handler/model_registry_adapter.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "llm/endpoints.hpp"
#include "llm/multi_router.hpp"
#include "net/url.hpp"

namespace tovarin::llm::handler {

using repository::ModelRegistryRow;

// Copies field by field, so a field added to both structs but not here is silently lost on reads.
// The reverse direction needs the same addition.
ModelRegistryEntry rowToEntry(const ModelRegistryRow& r) {
  ModelRegistryEntry e;
  e.id = r.id;
  e.name = r.name;
  e.provider = r.provider;
  e.display_name = r.display_name;
  e.max_tokens = r.max_tokens;
  e.context_window = r.context_window;
  e.enabled = r.enabled;
  e.api_base = r.api_base;
  e.api_key = r.api_key;
  e.is_custom = r.is_custom;
  e.category = r.category;
  e.capabilities = r.capabilities;
  e.cost_per_m_input = r.cost_per_m_input;
  e.cost_per_m_output = r.cost_per_m_output;
  e.is_default = r.is_default;
  e.is_locked = r.is_locked;
  e.routing_method = r.routing_method;
  e.account_id = r.account_id;
  e.created_at = r.created_at;
  e.updated_at = r.updated_at;
  return e;
}

ModelRegistryRow entryToRow(const ModelRegistryEntry& e) {
  ModelRegistryRow r;
  r.id = e.id;
  r.name = e.name;
  r.provider = e.provider;
  r.display_name = e.display_name;
  r.max_tokens = e.max_tokens;
  r.context_window = e.context_window;
  r.enabled = e.enabled;
  r.api_base = e.api_base;
  r.api_key = e.api_key;
  r.is_custom = e.is_custom;
  r.category = e.category;
  r.capabilities = e.capabilities;
  r.cost_per_m_input = e.cost_per_m_input;
  r.cost_per_m_output = e.cost_per_m_output;
  r.is_default = e.is_default;
  r.is_locked = e.is_locked;
  r.routing_method = e.routing_method;
  r.account_id = e.account_id;
  return r;
}

namespace {

// A failed read stays an error and a missing model becomes a successful empty optional, so callers
// must test both levels. The error test has to come first, because the later tests dereference the
// result.
Result<std::optional<ModelRegistryEntry>> Convert(Result<std::optional<ModelRegistryRow>> row) {
  if (!row) return Fail(std::move(row).error());
  if (!row->has_value()) return std::optional<ModelRegistryEntry>();
  return std::optional<ModelRegistryEntry>(rowToEntry(**row));
}

}  // namespace

// The adapter shares ownership of the repository and dereferences it without a test, so a non-null
// one must be passed.
std::shared_ptr<modelRegistryAdapter> NewModelRegistryAdapter(
    std::shared_ptr<repository::ModelRegistryRepository> repo) {
  return std::make_shared<modelRegistryAdapter>(std::move(repo));
}

// The row is a local copy and the entry is const, so a caller that wants stored values such as the
// creation time has to read the model again.
Status modelRegistryAdapter::Create(const Context& ctx, const ModelRegistryEntry& entry) {
  ModelRegistryRow row = entryToRow(entry);
  return repo_->Create(ctx, row);
}
Status modelRegistryAdapter::Delete(const Context& ctx, const std::string& name) { return repo_->Delete(ctx, name); }
Result<std::optional<ModelRegistryEntry>> modelRegistryAdapter::Get(const Context& ctx, const std::string& name) {
  return Convert(repo_->Get(ctx, name));
}
Result<std::optional<ModelRegistryEntry>> modelRegistryAdapter::GetDefault(const Context& ctx) {
  return Convert(repo_->GetDefault(ctx));
}
// Yields the key in usable form, whereas Get returns it in a form that differs from the plain key.
Result<std::optional<ModelRegistryEntry>> modelRegistryAdapter::GetForProvider(const Context& ctx,
                                                                               const std::string& name) {
  return Convert(repo_->GetForProvider(ctx, name));
}
Result<std::vector<ModelRegistryEntry>> modelRegistryAdapter::List(const Context& ctx) {
  // A failed read returns here, so the caller gets either the whole list or an error. The
  // repository's order is kept, which matters to callers that take the first match.
  TOVARIN_ASSIGN_OR_RETURN(const auto rows, repo_->List(ctx));
  std::vector<ModelRegistryEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(rowToEntry(r));
  return out;
}
Status modelRegistryAdapter::SetDefault(const Context& ctx, const std::string& name) {
  return repo_->SetDefault(ctx, name);
}
Status modelRegistryAdapter::Update(const Context& ctx, const ModelRegistryEntry& entry) {
  return repo_->Update(ctx, entryToRow(entry));
}
Result<bool> modelRegistryAdapter::RepairBuiltinRouting(const Context& ctx, const std::string& target,
                                                        const std::string& base, const std::string& routing_method,
                                                        bool enabled) {
  return repo_->RepairBuiltinRouting(ctx, target, base, routing_method, enabled);
}
Result<bool> modelRegistryAdapter::RepairBuiltinContextWindow(const Context& ctx, const std::string& name, int window) {
  return repo_->RepairBuiltinContextWindow(ctx, name, window);
}
Status modelRegistryAdapter::ClearDefaultFallback(const Context& ctx) { return repo_->ClearDefaultFallback(ctx); }
Result<std::string> modelRegistryAdapter::GetDefaultFallback(const Context& ctx) {
  return repo_->GetDefaultFallback(ctx);
}
Status modelRegistryAdapter::SetDefaultWithFallback(const Context& ctx, const std::string& name,
                                                    const std::string& from) {
  return repo_->SetDefaultWithFallback(ctx, name, from);
}

std::string categoryFromCapabilities(const std::vector<std::string>& caps) { return llm::inferCategory(caps); }

ModelInfo registryEntryToModelInfo(const ModelRegistryEntry* e) {
  ModelInfo m;
  if (e == nullptr) return m;
  m.name = e->name;
  m.provider = e->provider;
  m.max_tokens = e->max_tokens;
  m.context_window = e->context_window;
  m.cost_per_m_input = e->cost_per_m_input;
  m.cost_per_m_output = e->cost_per_m_output;
  m.latency_ms = 0;
  // Must be set before the category, which is derived from this filled-in list and not from the
  // entry's own. An entry with neither gets "chat" and "stream" and from them the category "llm".
  m.capabilities = e->capabilities.empty() ? std::vector<std::string>{"chat", "stream"} : e->capabilities;
  m.category = e->category.empty() ? categoryFromCapabilities(m.capabilities) : e->category;
  m.available = e->enabled;
  m.is_custom = e->is_custom;
  m.display_name = e->display_name;
  m.api_base = e->api_base;
  m.is_default = e->is_default;
  m.is_locked = e->is_locked;
  m.routing_method = e->routing_method;
  // The key travels in the struct for callers in the process; the JSON form of ModelInfo leaves it
  // out.
  m.api_key = e->api_key;
  return m;
}

bool isLoopbackAPIBase(std::string_view base) {
  // The host is cut out of the text by position, never looked up by name.
  std::string_view rest = base;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  if (auto cut = rest.find_first_of("/?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (rest.starts_with('[')) {
    if (auto close = rest.find(']'); close != std::string_view::npos) rest = rest.substr(1, close - 1);
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    rest = rest.substr(0, rest.find(':'));
  }
  while (!rest.empty() && (rest.front() == '[' || rest.front() == ']')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '[' || rest.back() == ']')) rest.remove_suffix(1);
  // inet_pton reads up to a terminating zero, which a string_view does not promise, hence the
  // copy.
  const std::string h(rest);
  // The match is exact and case-sensitive; inferRoutingMethodFromDef lowers the address before it
  // asks.
  if (h == "localhost" || h == "0.0.0.0") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    return (a >> 24) == 127 || a == 0;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr kAny = IN6ADDR_ANY_INIT;
    static const in6_addr kLoop = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&v6, &kAny, sizeof v6) == 0 || std::memcmp(&v6, &kLoop, sizeof v6) == 0) return true;
    // An IPv4 address written in IPv6 form (::ffff:127.0.0.1).
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // The IPv4 address fills the last four of the sixteen bytes, so b[12] is its first octet and
      // the same two tests apply as for plain IPv4.
      const uint8_t* b = v6.s6_addr;
      return b[12] == 127 || (b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0);
    }
  }
  return false;
}

// Tests run from the most specific to the most general, and an address that fits none is an error
// instead of a guess.
Result<std::string> inferRoutingMethodFromDef(const ModelDef* def) {
  constexpr std::string_view kHint = "请显式指定 routing_method（newapi=NewAPI 中转 / direct=直连 / local=本地模型）";
  if (def == nullptr) return Fail(Errorf("无法判定 routing_method：模型定义为空，{}", kHint));
  // Tested before the address, so a local provider needs no base and any base it has is ignored.
  if (EqualFold(def->provider, "local")) return std::string("local");
  // The lowered, trimmed copy serves the comparisons; the final error quotes the address as it was
  // given.
  const std::string base = ToLower(TrimSpace(def->api_base));
  if (base.empty()) return Fail(Errorf("无法判定 routing_method：api_base 为空且 provider 非 local，{}", kHint));
  // Hosts are compared as parsed, never searched for in the whole address.
  const auto at = net::ParseURL(base);
  const auto dashscope = net::ParseURL(DashScopeRoot());
  // Host and port are compared but not the path, so any path below the root matches.
  if (at && dashscope && at->host == dashscope->host && at->port == dashscope->port) return std::string("direct");
  const auto gateway = net::ParseURL(DefaultGatewayBase());
  // An empty fragment must be ruled out below, since every host contains the empty string. The dot
  // added to the host lets a fragment that ends in a dot match the host's last label.
  const std::string relay = RelayHostFragment();
  if (at && ((gateway && at->host == gateway->host && at->port == gateway->port) ||
             (!relay.empty() && Contains(at->host + ".", relay)))) {
    return std::string("newapi");
  }
  if (isLoopbackAPIBase(base)) return std::string("direct");
  if (HasPrefix(base, "data/") || HasPrefix(base, "./data/")) return std::string("local");
  return Fail(
      Errorf("无法判定 routing_method：api_base {} 不属于已知形态（DashScope 直连 / NewAPI 中转 / loopback 自建网关 / "
             "本地路径），{}",
             GoQuote(def->api_base), kHint));
}

}  // namespace tovarin::llm::handler
