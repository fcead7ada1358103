// The backend's settings: built-in defaults, then the YAML file
// "config.personal" (searched in ./configs, then the working directory, or
// named explicitly), then TOVARIN_<SECTION>_<KEY> environment variables.
// The personal edition then forces a local SQLite database on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "foundation/config/log_config.hpp"

namespace tovarin::config {

using Duration = std::chrono::nanoseconds;

// Each record here is a plain struct whose member initializers are the built-in defaults and whose
// static Fields hands the settings to a visitor as (name, key, reference). A nested record is
// passed by reference like any other field, so a visitor can descend by calling Fields on that
// record in turn. A new setting therefore needs two edits, the member and its v(...) line; without
// the second a visitor never sees it.
struct TemporalConfig {
  // Static, so a visitor can name the record from its type alone, without an instance. The text is
  // written by hand and has to follow a rename of the struct.
  static constexpr std::string_view kRecordName = "TemporalConfig";
  std::string host = "localhost";
  // A string of its own, not built from host and port; a change to the default of either has to be
  // repeated here.
  std::string hostport = "localhost:7233";
  std::string namespace_ = "tovarin-dev";  // key "namespace"
  std::string task_queue = "chat-poc";
  int64_t port = 7233;

  // R is deduced, so a const record yields const references and a mutable one yields references
  // that can be assigned; the same list thus serves reading and filling. The visitor is taken as
  // an lvalue, so it can carry state from one call to the next.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Host", "host", r.host);
    v("HostPort", "hostport", r.hostport);
    v("Namespace", "namespace", r.namespace_);
    v("TaskQueue", "task_queue", r.task_queue);
    v("Port", "port", r.port);
  }
};

struct RedisConfig {
  static constexpr std::string_view kRecordName = "RedisConfig";
  std::string host = "localhost";
  std::string password;
  int64_t port = 6379;
  int64_t db = 0;
  int64_t pool_size = 10;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Host", "host", r.host);
    v("Password", "password", r.password);
    v("Port", "port", r.port);
    v("DB", "db", r.db);
    v("PoolSize", "pool_size", r.pool_size);
  }
};

struct AuthConfig {
  static constexpr std::string_view kRecordName = "AuthConfig";
  // Has no built-in value. Validate accepts an empty secret for the personal edition but asks a
  // server for one, and a secret that is given needs at least 32 bytes: 31 are refused.
  std::string jwt_secret;
  // Duration counts nanoseconds, and a bare number in the file or the environment is taken as that
  // count: 45000000000 means 45 seconds, while 60 would mean 60 nanoseconds. Text such as "1m30s"
  // or "2h" carries its own unit.
  Duration access_token_ttl = std::chrono::hours(24);
  // 168 hours are 7 days, seven times the lifetime of the access token.
  Duration refresh_token_ttl = std::chrono::hours(168);

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("JWTSecret", "jwt_secret", r.jwt_secret);
    v("AccessTokenTTL", "access_token_ttl", r.access_token_ttl);
    v("RefreshTokenTTL", "refresh_token_ttl", r.refresh_token_ttl);
  }
};

// This record is produced in more than one way: as a section of Config by LoadLite, from the file
// again by LoadLLMRouterConfig, and from the environment alone by LoadLLMKeys. Which fields hold
// something depends on the loader that made the record.
struct LLMConfig {
  static constexpr std::string_view kRecordName = "LLMConfig";
  std::string default_provider = "openai";
  Duration timeout = std::chrono::seconds(60);
  int64_t max_retries = 2;
  std::string default_model;
  // Filled only by LoadLLMKeys, never from the file or TOVARIN_ variables.
  std::string dashscope_api_key;
  std::string llm_api_key;
  std::string llm_api_base;
  std::string dashscope_embedding_model;
  // An empty string in the file counts as unset, so LLM_ROUTER_MODE fills it when
  // LoadLLMRouterConfig reads the section. A non-empty value in the file wins over that variable.
  std::string router_mode;
  std::string newapi_base_url;
  std::string newapi_enterprise_token_fast;
  std::string newapi_enterprise_token_chat;
  std::string newapi_enterprise_token_pro;

  // default_model, "" when unset.
  std::string ModelOrDefault() const { return default_model; }

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("DefaultProvider", "default_provider", r.default_provider);
    v("Timeout", "timeout", r.timeout);
    v("MaxRetries", "max_retries", r.max_retries);
    v("DefaultModel", "default_model", r.default_model);
    // The key "-" stands where other fields have the name they bear in the file. This field and
    // the next three carry it; a real key here would offer them to the file like the rest.
    v("DashscopeAPIKey", "-", r.dashscope_api_key);
    v("LLMAPIKey", "-", r.llm_api_key);
    v("LLMAPIBase", "-", r.llm_api_base);
    v("DashscopeEmbeddingModel", "-", r.dashscope_embedding_model);
    v("RouterMode", "router_mode", r.router_mode);
    v("NewAPIBaseURL", "newapi_base_url", r.newapi_base_url);
    v("NewAPIEnterpriseTokenFast", "newapi_enterprise_token_fast", r.newapi_enterprise_token_fast);
    v("NewAPIEnterpriseTokenChat", "newapi_enterprise_token_chat", r.newapi_enterprise_token_chat);
    v("NewAPIEnterpriseTokenPro", "newapi_enterprise_token_pro", r.newapi_enterprise_token_pro);
  }
};

struct DatabaseConfig {
  static constexpr std::string_view kRecordName = "DatabaseConfig";
  // Has to be non-empty even for SQLite, because Validate refuses an empty host in either edition.
  // LoadLite turns an empty one from the file back into "localhost".
  std::string host = "localhost";
  std::string user = "tovarin";
  std::string password;
  std::string dbname = "tovarin";
  std::string sslmode = "disable";
  int64_t port = 5432;
  int64_t max_open_conns = 25;
  int64_t max_idle_conns = 10;
  Duration conn_max_lifetime = std::chrono::minutes(5);
  // This default holds only for a Config built directly. LoadLite ends with "sqlite", even when
  // the file says "postgres".
  std::string driver = "postgres";
  // When this is still empty, LoadLite sets "./data/tovarin.db"; a path from the file, such as
  // "/srv/t.db", is kept.
  std::string sqlite_path;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Host", "host", r.host);
    v("User", "user", r.user);
    v("Password", "password", r.password);
    v("DBName", "dbname", r.dbname);
    v("SSLMode", "sslmode", r.sslmode);
    v("Port", "port", r.port);
    v("MaxOpenConns", "max_open_conns", r.max_open_conns);
    v("MaxIdleConns", "max_idle_conns", r.max_idle_conns);
    v("ConnMaxLifetime", "conn_max_lifetime", r.conn_max_lifetime);
    v("Driver", "driver", r.driver);
    v("SQLitePath", "sqlite_path", r.sqlite_path);
  }
};

struct CORSConfig {
  static constexpr std::string_view kRecordName = "CORSConfig";
  std::vector<std::string> allowed_origins{"*"};
  std::vector<std::string> allowed_methods{"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  std::vector<std::string> allowed_headers{"Content-Type", "Authorization", "X-Request-ID"};
  bool allow_credentials = true;
  Duration max_age = std::chrono::hours(12);

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("AllowedOrigins", "allowed_origins", r.allowed_origins);
    v("AllowedMethods", "allowed_methods", r.allowed_methods);
    v("AllowedHeaders", "allowed_headers", r.allowed_headers);
    v("AllowCredentials", "allow_credentials", r.allow_credentials);
    v("MaxAge", "max_age", r.max_age);
  }
};

struct ServerConfig {
  static constexpr std::string_view kRecordName = "ServerConfig";
  std::string host = "0.0.0.0";
  std::string mode = "debug";
  int64_t port = 8080;
  Duration read_timeout = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(30);
  Duration shutdown_timeout = std::chrono::seconds(10);
  std::string tls_cert_file;
  std::string tls_key_file;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Host", "host", r.host);
    v("Mode", "mode", r.mode);
    v("Port", "port", r.port);
    v("ReadTimeout", "read_timeout", r.read_timeout);
    v("WriteTimeout", "write_timeout", r.write_timeout);
    v("ShutdownTimeout", "shutdown_timeout", r.shutdown_timeout);
    v("TLSCertFile", "tls_cert_file", r.tls_cert_file);
    v("TLSKeyFile", "tls_key_file", r.tls_key_file);
  }
};

struct NATSConfig {
  static constexpr std::string_view kRecordName = "NATSConfig";
  std::string url = "nats://localhost:4222";

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("URL", "url", r.url);
  }
};

struct PluginConfig {
  static constexpr std::string_view kRecordName = "PluginConfig";
  std::string dir = "plugins/bin";

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Dir", "dir", r.dir);
  }
};

struct WorkerConfig {
  static constexpr std::string_view kRecordName = "WorkerConfig";
  int64_t max_concurrent_activities = 100;
  int64_t max_concurrent_workflows = 50;
  Duration sticky_execution_timeout = std::chrono::minutes(5);
  Duration graceful_shutdown_timeout = std::chrono::seconds(30);

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("MaxConcurrentActivities", "max_concurrent_activities", r.max_concurrent_activities);
    v("MaxConcurrentWorkflows", "max_concurrent_workflows", r.max_concurrent_workflows);
    v("StickyExecutionTimeout", "sticky_execution_timeout", r.sticky_execution_timeout);
    v("GracefulShutdownTimeout", "graceful_shutdown_timeout", r.graceful_shutdown_timeout);
  }
};

struct VaultConfig {
  static constexpr std::string_view kRecordName = "VaultConfig";
  std::string addr = "http://localhost:8200";
  std::string token;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Addr", "addr", r.addr);
    v("Token", "token", r.token);
  }
};

struct ObservabilityConfig {
  static constexpr std::string_view kRecordName = "ObservabilityConfig";
  std::string jaeger_endpoint = "localhost:4317";
  // Booleans are decoded leniently: 0 and "false" turn one off, "1" turns it on.
  bool metrics_enabled = true;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("JaegerEndpoint", "jaeger_endpoint", r.jaeger_endpoint);
    v("MetricsEnabled", "metrics_enabled", r.metrics_enabled);
  }
};

struct SandboxConfig {
  static constexpr std::string_view kRecordName = "SandboxConfig";
  std::string provider = "memory";
  int64_t max_pool_size = 10;
  // A bare integer, not a Duration, so neither the type nor the decoding of "1m30s" supplies a
  // unit.
  int64_t default_timeout = 30;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Provider", "provider", r.provider);
    v("MaxPoolSize", "max_pool_size", r.max_pool_size);
    v("DefaultTimeout", "default_timeout", r.default_timeout);
  }
};

struct StorageConfig {
  static constexpr std::string_view kRecordName = "StorageConfig";
  std::string type = "local";
  std::string local_path;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Type", "type", r.type);
    v("LocalPath", "local_path", r.local_path);
  }
};

// One shape serves the three channels in ChannelsConfig, so it holds the union of their
// credentials, and a given channel may leave some of them empty.
struct ChannelConfig {
  static constexpr std::string_view kRecordName = "ChannelConfig";
  bool enabled = false;
  std::string secret;
  std::string app_id;
  std::string app_secret;
  std::string webhook_url;
  std::string corp_id;
  std::string corp_secret;
  std::string agent_id;
  std::string token;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Enabled", "enabled", r.enabled);
    v("Secret", "secret", r.secret);
    v("AppID", "app_id", r.app_id);
    v("AppSecret", "app_secret", r.app_secret);
    v("WebhookURL", "webhook_url", r.webhook_url);
    v("CorpID", "corp_id", r.corp_id);
    v("CorpSecret", "corp_secret", r.corp_secret);
    v("AgentID", "agent_id", r.agent_id);
    v("Token", "token", r.token);
  }
};

struct ChannelsConfig {
  static constexpr std::string_view kRecordName = "ChannelsConfig";
  ChannelConfig feishu;
  ChannelConfig dingtalk;
  ChannelConfig wecom;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    // Nesting lengthens the variable name by one part: channels, feishu and app_secret give
    // TOVARIN_CHANNELS_FEISHU_APP_SECRET. A variable can fill one field while the file fills its
    // neighbours.
    v("Feishu", "feishu", r.feishu);
    v("DingTalk", "dingtalk", r.dingtalk);
    v("WeCom", "wecom", r.wecom);
  }
};

struct OIDCProviderConfig {
  static constexpr std::string_view kRecordName = "OIDCProviderConfig";
  std::string name;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
  std::string auth_url;
  std::string token_url;
  std::string user_info_url;
  std::vector<std::string> scopes;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("ClientID", "client_id", r.client_id);
    v("ClientSecret", "client_secret", r.client_secret);
    v("RedirectURL", "redirect_url", r.redirect_url);
    v("AuthURL", "auth_url", r.auth_url);
    v("TokenURL", "token_url", r.token_url);
    v("UserInfoURL", "user_info_url", r.user_info_url);
    v("Scopes", "scopes", r.scopes);
  }
};

struct OIDCConfig {
  static constexpr std::string_view kRecordName = "OIDCConfig";
  bool enabled = false;
  std::vector<OIDCProviderConfig> providers;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Enabled", "enabled", r.enabled);
    v("Providers", "providers", r.providers);
  }
};

// An entry describes either a program to start, through command and args, or a server to reach,
// through url and headers. The record does not enforce the choice, so both groups can be filled at
// once.
struct MCPServerConfig {
  static constexpr std::string_view kRecordName = "MCPServerConfig";
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  // These keys are data, not setting names: "X-Token" keeps its capitals, although the names of
  // settings are matched without regard to case.
  std::map<std::string, std::string> headers;
  // An entry listed without "enabled" stays off; each server has to be switched on by itself.
  bool enabled = false;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("Transport", "transport", r.transport);
    v("Command", "command", r.command);
    v("Args", "args", r.args);
    v("URL", "url", r.url);
    v("Headers", "headers", r.headers);
    v("Enabled", "enabled", r.enabled);
  }
};

struct A2AAgentConfig {
  static constexpr std::string_view kRecordName = "A2AAgentConfig";
  std::string name;
  std::string url;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Name", "name", r.name);
    v("URL", "url", r.url);
  }
};

struct A2AServerConfig {
  static constexpr std::string_view kRecordName = "A2AServerConfig";
  bool enabled = false;
  std::string name;
  std::string description;
  std::string url;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Enabled", "enabled", r.enabled);
    v("Name", "name", r.name);
    v("Description", "description", r.description);
    v("URL", "url", r.url);
  }
};

struct TaskMappingConfig {
  static constexpr std::string_view kRecordName = "TaskMappingConfig";
  std::string light;
  std::string chat;
  std::string pro;

  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Light", "light", r.light);
    v("Chat", "chat", r.chat);
    v("Pro", "pro", r.pro);
  }
};

// The root of the record tree. Default construction gives the built-in values of an enterprise
// server, not what LoadLite returns, since the loader also applies the file, the environment and
// the personal edition's values.
struct Config {
  static constexpr std::string_view kRecordName = "Config";
  TemporalConfig temporal;
  LogConfig log;
  RedisConfig redis;
  AuthConfig auth;
  LLMConfig llm;
  DatabaseConfig database;
  CORSConfig cors;
  ServerConfig server;
  NATSConfig nats;
  PluginConfig plugin;
  WorkerConfig worker;
  VaultConfig vault;
  ObservabilityConfig observability;
  SandboxConfig sandbox;
  // LoadLite overwrites this with "personal" whatever the file says; "enterprise" is seen only in
  // a Config that is filled in some other way.
  std::string edition = "enterprise";
  StorageConfig storage;
  ChannelsConfig channels;
  OIDCConfig oidc;
  std::vector<MCPServerConfig> mcp_servers;
  std::vector<A2AAgentConfig> a2a_agents;
  A2AServerConfig a2a_server;
  TaskMappingConfig task_mapping;

  // Checks a record for a server deployment; the first problem wins.
  Status Validate() const;

  // The keys here are the top-level names in the file and, in capitals, the <SECTION> part of a
  // variable: "server" and then "port" give TOVARIN_SERVER_PORT. Renaming a key changes both
  // interfaces at once.
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Temporal", "temporal", r.temporal);
    v("Log", "log", r.log);
    v("Redis", "redis", r.redis);
    v("Auth", "auth", r.auth);
    v("LLM", "llm", r.llm);
    v("Database", "database", r.database);
    v("CORS", "cors", r.cors);
    v("Server", "server", r.server);
    v("NATS", "nats", r.nats);
    v("Plugin", "plugin", r.plugin);
    v("Worker", "worker", r.worker);
    v("Vault", "vault", r.vault);
    v("Observability", "observability", r.observability);
    v("Sandbox", "sandbox", r.sandbox);
    v("Edition", "edition", r.edition);
    v("Storage", "storage", r.storage);
    v("Channels", "channels", r.channels);
    v("OIDC", "oidc", r.oidc);
    // A list of records, where other fields hold a list of strings. A visitor that walks the whole
    // tree has to accept both, besides strings, integers, booleans, durations, the headers map and
    // single records; a type it cannot take is a compile error, as Fields is a template.
    v("MCPServers", "mcp_servers", r.mcp_servers);
    v("A2AAgents", "a2a_agents", r.a2a_agents);
    v("A2AServer", "a2a_server", r.a2a_server);
    v("TaskMapping", "task_mapping", r.task_mapping);
  }
};

// Loads the record for the `all` command. Only a non-blank config_path is
// read (and remembered for LoadLLMRouterConfig); otherwise the file is
// searched. Errors: "读取配置文件失败: ..." and "配置反序列化失败: ...".
Result<Config> LoadLite(std::string_view config_path = {});

// The `llm` section read anew from the configuration file on every call,
// with the LLM_* environment fallbacks; never fails.
LLMConfig LoadLLMRouterConfig();

// Environment-only loaders; an unset variable gives "".
LLMConfig LoadLLMKeys();

struct ProductivityConfig {
  std::string browser_api_base;
  std::string smtp_host;
  // Kept as text like the rest of this record, so "" can mean that the variable is unset, and a
  // caller that needs a number has to convert it.
  std::string smtp_port;
  std::string smtp_user;
  std::string smtp_pass;
  std::string smtp_from;
  std::string caldav_url;
  std::string caldav_user;
  std::string caldav_pass;
  std::string github_token;
};
ProductivityConfig LoadProductivityConfig();
std::string LoadBrowserConfig();
std::string LoadSandboxMode();

}  // namespace tovarin::config

namespace tovarin::config::detail {
// The loaders with the search directories taken relative to base_dir
// (the working directory when empty); for tests.
Result<Config> LoadLiteAt(const std::filesystem::path& base_dir, std::string_view config_path);
// Depends on state left by the last LoadLite: a remembered explicit file is tried first, then
// config.personal, then config.dev. If the explicit file has vanished, it is forgotten and the
// search takes over. A value that does not convert, even one outside the llm section, gives a
// record whose strings are empty, without the built-in "openai".
LLMConfig LoadLLMRouterConfigAt(const std::filesystem::path& base_dir);
// The remembered explicit file ("" when none).
std::string ExplicitConfigPath();
}  // namespace tovarin::config::detail
