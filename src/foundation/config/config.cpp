#include "foundation/config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::config {

namespace fs = std::filesystem;

namespace {

// ---- the remembered explicit file ---------------------------------------------

std::mutex& ExplicitMu() {
  static std::mutex mu;
  return mu;
}
std::string& ExplicitPathRef() {
  // A plain static: read only while configuration loads, never from a
  // static destructor (the program leaves through _exit).
  static std::string p;
  return p;
}
void SetExplicit(std::string path) {
  std::lock_guard lk(ExplicitMu());
  ExplicitPathRef() = std::move(path);
}

// ---- notices before the logger exists -------------------------------------------

// A plain line on standard error with local date and time in front.
void Notice(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec, text.c_str());
}

// ---- reading the file -------------------------------------------------------------

// The YAML document as a tree: mappings become objects (keys as written),
// scalars texts, "~"/null nulls. Types are decided later, leniently.
Json FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      for (const auto& kv : node) obj[kv.first.as<std::string>()] = FromYaml(kv.second);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& item : node) arr.push_back(FromYaml(item));
      return arr;
    }
    case YAML::NodeType::Scalar: return Json(node.Scalar());
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: break;
  }
  return Json();
}

// The whole file; a read failure (a directory, an I/O error) is an error,
// never an empty file.
Result<std::string> ReadWholeFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path.string(), SysErrorText(errno)));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path.string(), SysErrorText(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<Json> ReadYamlFile(const fs::path& path) {
  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error());
  try {
    YAML::Node doc = YAML::Load(*text);
    if (doc.IsNull() || !doc.IsDefined()) return Json::object();
    if (!doc.IsMap()) return Fail("yaml: the document is not a mapping of sections");
    return FromYaml(doc);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first "<name>.<ext>" (then "<name>") in ./configs, then the working
// directory; every extension is read as YAML.
std::optional<fs::path> SearchConfig(const fs::path& base, const std::string& name) {
  static constexpr const char* kExts[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                          "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};
  for (const char* dir : {"configs", "."}) {
    fs::path d = base.empty() ? fs::path(dir) : base / dir;
    std::error_code ec;
    fs::path abs = fs::absolute(d, ec);
    if (ec) abs = d;
    for (const char* ext : kExts) {
      fs::path candidate = abs / (name + "." + ext);
      if (IsRegularFile(candidate)) return candidate.lexically_normal();
    }
    fs::path bare = abs / name;
    if (IsRegularFile(bare)) return bare.lexically_normal();
  }
  return std::nullopt;
}

fs::path Resolve(const fs::path& base, const std::string& path) {
  fs::path p(path);
  if (base.empty() || p.is_absolute()) return p;
  return base / p;
}

// ---- lenient conversion ------------------------------------------------------------

std::string KindName(const Json& v) {
  if (v.is_array()) return "[]interface {}";
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_string()) return "string";
  return JsonKind(v);
}

// Object member by key, matched exactly first, then ignoring ASCII case.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  const std::string lower = ASCIILower(key);
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (ASCIILower(i.key()) == lower) return &*i;
  }
  return nullptr;
}

std::string EnvName(std::string_view path) {
  std::string name = "TOVARIN_";
  for (char c : path) name += c == '.' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return name;
}

class Decoder {
 public:
  Decoder(const Json* root, bool use_env, std::string prefix)
      : root_(root), use_env_(use_env), prefix_(std::move(prefix)) {}

  const Error& err() const { return err_; }

  // A section: the sub-tree with the key appended to the path.
  Decoder Section(std::string_view key) {
    std::string path = Path(key);
    const Json* sub = nullptr;
    if (root_ != nullptr) {
      const Json* v = Member(*root_, key);
      if (v != nullptr && !v->is_null()) {
        if (v->is_object()) {
          sub = v;
        } else {
          SetErr(Errorf("'{}' expected a map, got '{}'", path, KindName(*v)));
        }
      }
    }
    Decoder d(sub, use_env_, path);
    d.parent_ = this;
    return d;
  }

  void Text(std::string_view key, std::string& out) {
    auto v = Raw(key);
    if (!v) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      SetErr(Errorf("'{}' expected type 'string', got unconvertible type '{}'", Path(key), KindName(*v)));
    }
  }

  void Int(std::string_view key, int64_t& out) {
    auto v = Raw(key);
    if (!v) return;
    if (!v->is_string()) {
      SetErr(Errorf("'{}' expected type 'int', got unconvertible type '{}'", Path(key), KindName(*v)));
      return;
    }
    std::string s = v->get<std::string>();
    if (s.empty()) {
      out = 0;
      return;
    }
    auto n = ParseInt(s);
    if (n) {
      out = *n;
      return;
    }
    // A number written with a fraction is cut to its integer part.
    auto f = ParseFloat(s);
    if (f && std::isfinite(*f) && std::fabs(*f) < 9.2e18) {
      out = static_cast<int64_t>(*f);
      return;
    }
    SetErr(Errorf("cannot parse '{}' as int: {}", Path(key), n.error().message()));
  }

  void Bool(std::string_view key, bool& out) {
    auto v = Raw(key);
    if (!v) return;
    if (!v->is_string()) {
      SetErr(Errorf("'{}' expected type 'bool', got unconvertible type '{}'", Path(key), KindName(*v)));
      return;
    }
    std::string s = v->get<std::string>();
    if (s.empty()) {
      out = false;
      return;
    }
    auto b = ParseBool(s);
    if (!b) {
      SetErr(Errorf("cannot parse '{}' as bool: {}", Path(key), b.error().message()));
      return;
    }
    out = *b;
  }

  // "1h30m"-style text, or a bare integer count of nanoseconds.
  void Dur(std::string_view key, Duration& out) {
    auto v = Raw(key);
    if (!v) return;
    if (!v->is_string()) {
      SetErr(Errorf("'{}' expected type 'time.Duration', got unconvertible type '{}'", Path(key), KindName(*v)));
      return;
    }
    std::string s = v->get<std::string>();
    auto d = ParseDuration(s);
    if (d) {
      out = *d;
      return;
    }
    auto n = ParseInt(s);
    if (n) {
      out = Duration(*n);
      return;
    }
    SetErr(Errorf("cannot parse '{}' as duration: {}", Path(key), d.error().message()));
  }

  // A YAML sequence, or a comma-separated text (the form environment
  // variables give).
  void List(std::string_view key, std::vector<std::string>& out) {
    auto v = Raw(key);
    if (!v) return;
    if (v->is_string()) {
      std::string s = v->get<std::string>();
      out = s.empty() ? std::vector<std::string>{} : Split(s, ",");
      return;
    }
    if (!v->is_array()) {
      SetErr(Errorf("'{}' expected type '[]string', got unconvertible type '{}'", Path(key), KindName(*v)));
      return;
    }
    std::vector<std::string> items;
    for (size_t i = 0; i < v->size(); ++i) {
      const Json& item = (*v)[i];
      if (item.is_null()) {
        items.emplace_back();
      } else if (item.is_string()) {
        items.push_back(item.get<std::string>());
      } else {
        SetErr(Errorf("'{}[{}]' expected type 'string', got unconvertible type '{}'", Path(key), i, KindName(item)));
        return;
      }
    }
    out = std::move(items);
  }

  void Map(std::string_view key, std::map<std::string, std::string>& out) {
    auto v = Raw(key);
    if (!v) return;
    if (!v->is_object()) {
      SetErr(Errorf("'{}' expected a map, got '{}'", Path(key), KindName(*v)));
      return;
    }
    std::map<std::string, std::string> m;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) {
        m[it.key()] = "";
      } else if (it->is_string()) {
        m[it.key()] = it->get<std::string>();
      } else {
        SetErr(Errorf("'{}[{}]' expected type 'string', got unconvertible type '{}'", Path(key), it.key(),
                      KindName(*it)));
        return;
      }
    }
    out = std::move(m);
  }

  // A list of records, each decoded by fn(Decoder&, T&) from its mapping.
  // Such lists come from the file only.
  template <class T, class Fn>
  void Records(std::string_view key, std::vector<T>& out, Fn fn) {
    if (root_ == nullptr) return;
    const Json* v = Member(*root_, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) {
      SetErr(Errorf("'{}': source data must be an array or slice, got {}", Path(key), KindName(*v)));
      return;
    }
    std::vector<T> items;
    for (size_t i = 0; i < v->size(); ++i) {
      const Json& item = (*v)[i];
      T rec{};
      if (!item.is_null()) {
        if (!item.is_object()) {
          SetErr(Errorf("'{}[{}]' expected a map, got '{}'", Path(key), i, KindName(item)));
          return;
        }
        Decoder d(&item, false, fmt::format("{}[{}]", Path(key), i));
        fn(d, rec);
        if (!d.err().ok()) {
          SetErr(d.err());
          return;
        }
      }
      items.push_back(std::move(rec));
    }
    out = std::move(items);
  }

  // Errors of a section go to the decoder it came from.
  void Finish() {
    if (parent_ != nullptr && !err_.ok()) parent_->SetErr(err_);
  }

 private:
  std::string Path(std::string_view key) const {
    if (prefix_.empty()) return std::string(key);
    return prefix_ + "." + std::string(key);
  }

  // The environment value (set and non-empty) wins over the file.
  std::optional<Json> Raw(std::string_view key) {
    if (use_env_) {
      std::string env = Getenv(EnvName(Path(key)));
      if (!env.empty()) return Json(env);
    }
    if (root_ == nullptr) return std::nullopt;
    const Json* v = Member(*root_, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return *v;
  }

  void SetErr(Error e) {
    if (err_.ok()) err_ = std::move(e);
  }

  const Json* root_;
  bool use_env_;
  std::string prefix_;
  Error err_;
  Decoder* parent_ = nullptr;
};

void DecodeChannel(Decoder d, ChannelConfig& c) {
  d.Bool("enabled", c.enabled);
  d.Text("secret", c.secret);
  d.Text("app_id", c.app_id);
  d.Text("app_secret", c.app_secret);
  d.Text("webhook_url", c.webhook_url);
  d.Text("corp_id", c.corp_id);
  d.Text("corp_secret", c.corp_secret);
  d.Text("agent_id", c.agent_id);
  d.Text("token", c.token);
  d.Finish();
}

void DecodeLLM(Decoder d, LLMConfig& c) {
  d.Text("default_provider", c.default_provider);
  d.Dur("timeout", c.timeout);
  d.Int("max_retries", c.max_retries);
  d.Text("default_model", c.default_model);
  d.Text("router_mode", c.router_mode);
  d.Text("newapi_base_url", c.newapi_base_url);
  d.Text("newapi_enterprise_token_fast", c.newapi_enterprise_token_fast);
  d.Text("newapi_enterprise_token_chat", c.newapi_enterprise_token_chat);
  d.Text("newapi_enterprise_token_pro", c.newapi_enterprise_token_pro);
  d.Finish();
}

// Every key of the record: the file's value, overridden by TOVARIN_<PATH>.
Status Decode(const Json& tree, Config& c) {
  Decoder root(&tree, true, "");
  {
    Decoder d = root.Section("temporal");
    d.Text("host", c.temporal.host);
    d.Text("hostport", c.temporal.hostport);
    d.Text("namespace", c.temporal.namespace_);
    d.Text("task_queue", c.temporal.task_queue);
    d.Int("port", c.temporal.port);
    d.Finish();
  }
  {
    Decoder d = root.Section("log");
    d.Text("level", c.log.level);
    d.Text("format", c.log.format);
    d.Text("output", c.log.output);
    d.Text("file_path", c.log.file_path);
    d.Finish();
  }
  {
    Decoder d = root.Section("redis");
    d.Text("host", c.redis.host);
    d.Text("password", c.redis.password);
    d.Int("port", c.redis.port);
    d.Int("db", c.redis.db);
    d.Int("pool_size", c.redis.pool_size);
    d.Finish();
  }
  {
    Decoder d = root.Section("auth");
    d.Text("jwt_secret", c.auth.jwt_secret);
    d.Dur("access_token_ttl", c.auth.access_token_ttl);
    d.Dur("refresh_token_ttl", c.auth.refresh_token_ttl);
    d.Finish();
  }
  DecodeLLM(root.Section("llm"), c.llm);
  {
    Decoder d = root.Section("database");
    d.Text("host", c.database.host);
    d.Text("user", c.database.user);
    d.Text("password", c.database.password);
    d.Text("dbname", c.database.dbname);
    d.Text("sslmode", c.database.sslmode);
    d.Int("port", c.database.port);
    d.Int("max_open_conns", c.database.max_open_conns);
    d.Int("max_idle_conns", c.database.max_idle_conns);
    d.Dur("conn_max_lifetime", c.database.conn_max_lifetime);
    d.Text("driver", c.database.driver);
    d.Text("sqlite_path", c.database.sqlite_path);
    d.Finish();
  }
  {
    Decoder d = root.Section("cors");
    d.List("allowed_origins", c.cors.allowed_origins);
    d.List("allowed_methods", c.cors.allowed_methods);
    d.List("allowed_headers", c.cors.allowed_headers);
    d.Bool("allow_credentials", c.cors.allow_credentials);
    d.Dur("max_age", c.cors.max_age);
    d.Finish();
  }
  {
    Decoder d = root.Section("server");
    d.Text("host", c.server.host);
    d.Text("mode", c.server.mode);
    d.Int("port", c.server.port);
    d.Dur("read_timeout", c.server.read_timeout);
    d.Dur("write_timeout", c.server.write_timeout);
    d.Dur("shutdown_timeout", c.server.shutdown_timeout);
    d.Text("tls_cert_file", c.server.tls_cert_file);
    d.Text("tls_key_file", c.server.tls_key_file);
    d.Finish();
  }
  {
    Decoder d = root.Section("nats");
    d.Text("url", c.nats.url);
    d.Finish();
  }
  {
    Decoder d = root.Section("plugin");
    d.Text("dir", c.plugin.dir);
    d.Finish();
  }
  {
    Decoder d = root.Section("worker");
    d.Int("max_concurrent_activities", c.worker.max_concurrent_activities);
    d.Int("max_concurrent_workflows", c.worker.max_concurrent_workflows);
    d.Dur("sticky_execution_timeout", c.worker.sticky_execution_timeout);
    d.Dur("graceful_shutdown_timeout", c.worker.graceful_shutdown_timeout);
    d.Finish();
  }
  {
    Decoder d = root.Section("vault");
    d.Text("addr", c.vault.addr);
    d.Text("token", c.vault.token);
    d.Finish();
  }
  {
    Decoder d = root.Section("observability");
    d.Text("jaeger_endpoint", c.observability.jaeger_endpoint);
    d.Bool("metrics_enabled", c.observability.metrics_enabled);
    d.Finish();
  }
  {
    Decoder d = root.Section("sandbox");
    d.Text("provider", c.sandbox.provider);
    d.Int("max_pool_size", c.sandbox.max_pool_size);
    d.Int("default_timeout", c.sandbox.default_timeout);
    d.Finish();
  }
  root.Text("edition", c.edition);
  {
    Decoder d = root.Section("storage");
    d.Text("type", c.storage.type);
    d.Text("local_path", c.storage.local_path);
    d.Finish();
  }
  {
    Decoder d = root.Section("channels");
    DecodeChannel(d.Section("feishu"), c.channels.feishu);
    DecodeChannel(d.Section("dingtalk"), c.channels.dingtalk);
    DecodeChannel(d.Section("wecom"), c.channels.wecom);
    d.Finish();
  }
  {
    Decoder d = root.Section("oidc");
    d.Bool("enabled", c.oidc.enabled);
    d.Records("providers", c.oidc.providers, [](Decoder& r, OIDCProviderConfig& p) {
      r.Text("name", p.name);
      r.Text("client_id", p.client_id);
      r.Text("client_secret", p.client_secret);
      r.Text("redirect_url", p.redirect_url);
      r.Text("auth_url", p.auth_url);
      r.Text("token_url", p.token_url);
      r.Text("user_info_url", p.user_info_url);
      r.List("scopes", p.scopes);
    });
    d.Finish();
  }
  root.Records("mcp_servers", c.mcp_servers, [](Decoder& r, MCPServerConfig& m) {
    r.Text("name", m.name);
    r.Text("transport", m.transport);
    r.Text("command", m.command);
    r.List("args", m.args);
    r.Text("url", m.url);
    r.Map("headers", m.headers);
    r.Bool("enabled", m.enabled);
  });
  root.Records("a2a_agents", c.a2a_agents, [](Decoder& r, A2AAgentConfig& a) {
    r.Text("name", a.name);
    r.Text("url", a.url);
  });
  {
    Decoder d = root.Section("a2a_server");
    d.Bool("enabled", c.a2a_server.enabled);
    d.Text("name", c.a2a_server.name);
    d.Text("description", c.a2a_server.description);
    d.Text("url", c.a2a_server.url);
    d.Finish();
  }
  {
    Decoder d = root.Section("task_mapping");
    d.Text("light", c.task_mapping.light);
    d.Text("chat", c.task_mapping.chat);
    d.Text("pro", c.task_mapping.pro);
    d.Finish();
  }
  if (!root.err().ok()) return Fail(root.err());
  return Ok();
}

LLMConfig EmptyLLMConfig() {
  LLMConfig c;
  c.default_provider.clear();
  c.timeout = Duration::zero();
  c.max_retries = 0;
  return c;
}

void FillFromEnv(std::string& field, std::string_view env) {
  if (field.empty()) field = Getenv(env);
}

}  // namespace

// ---- loaders ------------------------------------------------------------------------

namespace detail {

std::string ExplicitConfigPath() {
  std::lock_guard lk(ExplicitMu());
  return ExplicitPathRef();
}

Result<Config> LoadLiteAt(const fs::path& base_dir, std::string_view config_path) {
  Config cfg;
  cfg.server.host = "127.0.0.1";

  Json tree = Json::object();
  std::string explicit_path = TrimSpace(config_path);
  if (!explicit_path.empty()) {
    SetExplicit(explicit_path);
    auto read = ReadYamlFile(Resolve(base_dir, explicit_path));
    if (!read) return Fail(Wrap(read.error(), "读取配置文件失败"));
    tree = std::move(*read);
    Notice("配置文件加载成功: " + explicit_path);
  } else {
    SetExplicit("");
    auto found = SearchConfig(base_dir, "config.personal");
    if (!found) {
      Notice("配置文件未找到，使用默认值 + 环境变量");
    } else {
      auto read = ReadYamlFile(*found);
      if (!read) return Fail(Wrap(read.error(), "读取配置文件失败"));
      tree = std::move(*read);
      Notice("配置文件加载成功: " + found->string());
    }
  }

  if (auto st = Decode(tree, cfg); !st) return Fail(Wrap(st.error(), "配置反序列化失败"));

  // The personal edition: a local SQLite database, served on loopback.
  cfg.edition = "personal";
  cfg.database.driver = "sqlite";
  if (cfg.database.sqlite_path.empty()) cfg.database.sqlite_path = "./data/tovarin.db";
  if (cfg.server.host.empty()) cfg.server.host = "127.0.0.1";
  if (cfg.database.host.empty()) cfg.database.host = "localhost";
  return cfg;
}

LLMConfig LoadLLMRouterConfigAt(const fs::path& base_dir) {
  Config cfg;
  std::optional<Json> tree;
  std::string explicit_path = ExplicitConfigPath();
  if (!explicit_path.empty()) {
    auto read = ReadYamlFile(Resolve(base_dir, explicit_path));
    if (read) {
      tree = std::move(*read);
    } else {
      // The named file is gone or broken: forget it for the rest of the run.
      std::lock_guard lk(ExplicitMu());
      if (ExplicitPathRef() == explicit_path) ExplicitPathRef().clear();
    }
  }
  if (!tree) {
    for (const char* name : {"config.personal", "config.dev"}) {
      auto found = SearchConfig(base_dir, name);
      if (!found) continue;
      auto read = ReadYamlFile(*found);
      if (read) {
        tree = std::move(*read);
        break;
      }
    }
  }
  if (!tree) tree = Json::object();
  if (!Decode(*tree, cfg)) return EmptyLLMConfig();

  LLMConfig llm = std::move(cfg.llm);
  FillFromEnv(llm.router_mode, "LLM_ROUTER_MODE");
  FillFromEnv(llm.newapi_base_url, "LLM_NEWAPI_BASE_URL");
  FillFromEnv(llm.newapi_enterprise_token_fast, "LLM_NEWAPI_TOKEN_FAST");
  FillFromEnv(llm.newapi_enterprise_token_chat, "LLM_NEWAPI_TOKEN_CHAT");
  FillFromEnv(llm.newapi_enterprise_token_pro, "LLM_NEWAPI_TOKEN_PRO");
  return llm;
}

}  // namespace detail

Result<Config> LoadLite(std::string_view config_path) { return detail::LoadLiteAt({}, config_path); }

LLMConfig LoadLLMRouterConfig() { return detail::LoadLLMRouterConfigAt({}); }

LLMConfig LoadLLMKeys() {
  LLMConfig c = EmptyLLMConfig();
  c.dashscope_api_key = Getenv("DASHSCOPE_API_KEY");
  c.llm_api_key = Getenv("LLM_API_KEY");
  c.llm_api_base = Getenv("LLM_API_BASE");
  c.dashscope_embedding_model = Getenv("DASHSCOPE_EMBEDDING_MODEL");
  return c;
}

ProductivityConfig LoadProductivityConfig() {
  ProductivityConfig p;
  p.browser_api_base = Getenv("TOVARIN_BROWSER_API_BASE");
  p.smtp_host = Getenv("SMTP_HOST");
  p.smtp_port = Getenv("SMTP_PORT");
  p.smtp_user = Getenv("SMTP_USER");
  p.smtp_pass = Getenv("SMTP_PASS");
  p.smtp_from = Getenv("SMTP_FROM");
  p.caldav_url = Getenv("CALDAV_URL");
  p.caldav_user = Getenv("CALDAV_USER");
  p.caldav_pass = Getenv("CALDAV_PASS");
  p.github_token = Getenv("GITHUB_TOKEN");
  return p;
}

std::string LoadBrowserConfig() { return Getenv("TOVARIN_BROWSER_API_BASE"); }

std::string LoadSandboxMode() { return Getenv("SANDBOX_MODE"); }

Status Config::Validate() const {
  if (database.host.empty()) return Fail("database.host 不能为空");
  if (edition != "personal" && database.driver != "sqlite" && database.password.empty()) {
    return Fail("database.password 不能为空（请设置 TOVARIN_DATABASE_PASSWORD 环境变量）");
  }
  if (auth.jwt_secret.empty()) {
    if (edition != "personal") return Fail("auth.jwt_secret 不能为空（请设置 TOVARIN_AUTH_JWT_SECRET 环境变量）");
    logging::L().Warn(
        "personal edition 未配置 TOVARIN_AUTH_JWT_SECRET，运行时由三级回退生成强随机密钥（data/jwt_secret，0600）");
    return Ok();
  }
  if (auth.jwt_secret.size() < 32) {
    return Fail("auth.jwt_secret 强度不足（长度 < 32，请设置强随机 TOVARIN_AUTH_JWT_SECRET 环境变量）");
  }
  return Ok();
}

}  // namespace tovarin::config
