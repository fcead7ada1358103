/*
 * Turns a catalogue server description into a client configuration, and moves that configuration
 * to and from its stored text. resolveClientConfig tries the structured server configuration first
 * and a README snippet second; both go through ServerConfigToClientConfig, which picks one
 * server's object and hands it to fillClientConfig. EncodeStoredConfig and DecodeStoredConfig undo
 * each other when given the same cipher. connectorPoolKey reads just the name back from the stored
 * text, so it needs no cipher.
 */
#include "market/handler/client_config.hpp"

#include <cstdint>
#include <vector>

#include "common/record.hpp"
#include "common/text.hpp"

namespace tovarin::market::handler {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The stored form, written with the configuration's field names as keys.
struct storedConfig {
  static constexpr std::string_view kRecordName = "MCPClientConfig";
  std::string name;
  std::string transport;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
  int64_t timeout = 0;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "Name", r.name);
    v("Transport", "Transport", r.transport);
    v("Command", "Command", r.command);
    v("Args", "Args", r.args);
    v("URL", "URL", r.url);
    v("Headers", "Headers", r.headers);
    v("Timeout", "Timeout", r.timeout);
  }
};

// A command can be started and a URL can be reached; a configuration with neither counts as not
// found, even when its transport or headers were filled in.
bool hasTarget(const MCPClientConfig& cfg) { return !cfg.command.empty() || !cfg.url.empty(); }

}  // namespace

void fillClientConfig(MCPClientConfig& cfg, const Json& server, const EnvMap& env) {
  if (!server.is_object()) return;
  if (auto it = server.find("command"); it != server.end() && it->is_string()) cfg.command = it->get<std::string>();
  // The list is replaced rather than extended, and entries that are not strings are dropped: ["a",
  // 1, "b"] gives "a" and "b".
  if (auto it = server.find("args"); it != server.end() && it->is_array()) {
    cfg.args.clear();
    for (const auto& a : *it) {
      if (a.is_string()) cfg.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = server.find("url"); it != server.end() && it->is_string()) cfg.url = it->get<std::string>();
  auto text = [&](const char* key) {
    auto it = server.find(key);
    return it != server.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An explicit "transport" wins over "type", and both are taken unchanged. Otherwise the
  // transport is guessed from the fields read above, so this must come after them; an entry with
  // both a command and a URL becomes stdio.
  if (std::string t = text("transport"); !t.empty()) {
    cfg.transport = t;
  } else if (std::string ty = text("type"); !ty.empty()) {
    cfg.transport = ty;
  } else if (!cfg.command.empty()) {
    cfg.transport = interop::mcp::kTransportStdio;
  } else if (!cfg.url.empty()) {
    cfg.transport = interop::mcp::kTransportSSE;
  }
  std::map<std::string, std::string> headers;
  if (auto it = server.find("env"); it != server.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) headers[k] = v.get<std::string>();
    }
  }
  // User values go in last so that they overwrite: a catalogue TOKEN of "catalogue" and a user
  // TOKEN of "mine" leave "mine". The merged map lands in cfg.headers for every transport.
  for (const auto& [k, v] : env) headers[k] = v;
  cfg.headers = std::move(headers);
}

MCPClientConfig ServerConfigToClientConfig(const Json& server_config, const EnvMap& env) {
  MCPClientConfig cfg;
  if (server_config.is_object()) {
    if (auto it = server_config.find("mcpServers"); it != server_config.end() && it->is_object()) {
      for (const auto& [name, entry] : it->items()) {
        if (!entry.is_object()) continue;
        cfg.name = name;
        fillClientConfig(cfg, entry, env);
        return cfg;
      }
    }
  }
  // Reached when "mcpServers" is absent or holds no object entry; a value that is no object leaves
  // cfg empty, which resolveClientConfig then rejects through hasTarget.
  fillClientConfig(cfg, server_config, env);
  return cfg;
}

std::optional<Json> extractMCPConfigFromReadme(std::string_view readme) {
  if (readme.empty()) return std::nullopt;
  constexpr std::string_view kOpen = "```json";
  size_t pos = 0;
  while (true) {
    const size_t open = readme.find(kOpen, pos);
    if (open == std::string_view::npos) return std::nullopt;
    size_t i = open + kOpen.size();
    size_t last_nl = std::string_view::npos;
    // Skips the blanks after the label and remembers the last line break among them. For "```json
    // \n{" the label ends at 7, the break is at 9 and the body starts at 10.
    while (i < readme.size() && isSpace(readme[i])) {
      if (readme[i] == '\n') last_nl = i;
      ++i;
    }
    if (last_nl == std::string_view::npos) {
      // Another label (jsonc) or no line break: not a candidate.
      pos = open + kOpen.size();
      continue;
    }
    const size_t start = last_nl + 1;
    // The search starts one character early so that the line break ending the label can also open
    // the closing fence. In "```json\n```" start is 8 and close is 7, which makes the body empty
    // instead of running on to a later fence.
    const size_t close = readme.find("\n```", start > 0 ? start - 1 : 0);
    if (close == std::string_view::npos || close + 1 < start) return std::nullopt;
    const std::string_view body = close >= start ? readme.substr(start, close - start) : std::string_view();
    pos = close + 4;
    auto parsed = ParseJson(TrimSpace(body));
    // A block that does not parse to an object is passed over; pos already stands behind its
    // closing fence, so the scan moves on.
    if (!parsed || !parsed->is_object()) continue;
    const Json& obj = *parsed;
    if (auto it = obj.find("mcpServers"); it != obj.end() && it->is_object()) {
      for (const auto& [name, entry] : it->items()) {
        // Returns the entry without its key, so the resulting configuration is unnamed and later
        // takes the detail's name.
        if (entry.is_object() && (entry.contains("command") || entry.contains("url"))) return entry;
      }
    }
    // A top-level object is accepted by its "command"; otherwise the next block is tried.
    if (obj.contains("command")) return obj;
  }
}

std::optional<MCPClientConfig> resolveClientConfig(const modelscope::MCPDetail& detail, const EnvMap& env) {
  auto named = [&](MCPClientConfig cfg) {
    if (cfg.name.empty()) cfg.name = detail.name;
    return cfg;
  };
  if (auto server = detail.GetServerConfig()) {
    MCPClientConfig cfg = ServerConfigToClientConfig(*server, env);
    // A structured configuration without a command or URL does not end the search: the README
    // still gets its turn.
    if (hasTarget(cfg)) return named(std::move(cfg));
  }
  auto snippet = extractMCPConfigFromReadme(detail.readme);
  if (!snippet) return std::nullopt;
  MCPClientConfig cfg = ServerConfigToClientConfig(*snippet, env);
  if (!hasTarget(cfg)) return std::nullopt;
  return named(std::move(cfg));
}

// The pool knows a connector by the name inside its configuration, which can be an "mcpServers"
// key and differ from the row's name. An empty or unreadable configuration, or an empty stored
// name, falls back to the row's name.
std::string connectorPoolKey(const modelscope::InstalledConnector& row) {
  if (row.config.empty()) return row.name;
  storedConfig stored;
  if (!FromJsonText(row.config, stored)) return row.name;
  return stored.name.empty() ? row.name : stored.name;
}

Result<std::string> EncodeStoredConfig(const MCPClientConfig& cfg, const crypto::APIKeyCrypto* cipher) {
  storedConfig stored{.name = cfg.name,
                      .transport = cfg.transport,
                      .command = cfg.command,
                      .args = std::nullopt,
                      .url = cfg.url,
                      .headers = std::nullopt,
                      .timeout = static_cast<int64_t>(cfg.timeout.count())};
  if (!cfg.args.empty()) stored.args = cfg.args;
  if (!cfg.headers.empty()) {
    std::map<std::string, std::string> sealed;
    for (const auto& [name, value] : cfg.headers) {
      // Keeps the header's name, so a reader can still tell which values have to be supplied
      // again.
      if (cipher == nullptr) {
        sealed[name] = "";
        continue;
      }
      // One value that cannot be encrypted fails the whole encoding, so no partly sealed text is
      // returned.
      TOVARIN_ASSIGN_OR_RETURN(std::string enc, cipher->Encrypt(value));
      sealed[name] = std::move(enc);
    }
    stored.headers = std::move(sealed);
  }
  return Dump(ToJson(stored));
}

Result<MCPClientConfig> DecodeStoredConfig(std::string_view text, const crypto::APIKeyCrypto* cipher) {
  TOVARIN_ASSIGN_OR_RETURN(const Json parsed, ParseJson(text));
  storedConfig stored;
  TOVARIN_TRY(FromJson(parsed, stored));
  MCPClientConfig cfg;
  cfg.name = stored.name;
  cfg.transport = stored.transport;
  cfg.command = stored.command;
  if (stored.args) cfg.args = *stored.args;
  cfg.url = stored.url;
  cfg.timeout = std::chrono::nanoseconds(stored.timeout);
  if (stored.headers) {
    for (const auto& [name, value] : *stored.headers) {
      if (cipher == nullptr) {
        cfg.headers[name] = value;
        continue;
      }
      // As in encoding, a single value that cannot be opened fails the whole call.
      TOVARIN_ASSIGN_OR_RETURN(std::string plain, cipher->Decrypt(value));
      cfg.headers[name] = std::move(plain);
    }
  }
  return cfg;
}

}  // namespace tovarin::market::handler
