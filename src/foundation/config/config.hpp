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
using namespace std::chrono_literals;

struct TemporalConfig {
  std::string host = "localhost";
  std::string hostport = "localhost:7233";
  std::string namespace_ = "tovarin-dev";  // key "namespace"
  std::string task_queue = "chat-poc";
  int64_t port = 7233;
};

struct RedisConfig {
  std::string host = "localhost";
  std::string password;
  int64_t port = 6379;
  int64_t db = 0;
  int64_t pool_size = 10;
};

struct AuthConfig {
  std::string jwt_secret;
  Duration access_token_ttl = 24h;
  Duration refresh_token_ttl = 168h;
};

struct LLMConfig {
  std::string default_provider = "openai";
  Duration timeout = 60s;
  int64_t max_retries = 2;
  std::string default_model;
  // Filled only by LoadLLMKeys, never from the file or TOVARIN_ variables.
  std::string dashscope_api_key;
  std::string llm_api_key;
  std::string llm_api_base;
  std::string dashscope_embedding_model;
  std::string router_mode;
  std::string newapi_base_url;
  std::string newapi_enterprise_token_fast;
  std::string newapi_enterprise_token_chat;
  std::string newapi_enterprise_token_pro;

  // default_model, "" when unset.
  std::string ModelOrDefault() const { return default_model; }
};

struct DatabaseConfig {
  std::string host = "localhost";
  std::string user = "tovarin";
  std::string password;
  std::string dbname = "tovarin";
  std::string sslmode = "disable";
  int64_t port = 5432;
  int64_t max_open_conns = 25;
  int64_t max_idle_conns = 10;
  Duration conn_max_lifetime = 5min;
  std::string driver = "postgres";
  std::string sqlite_path;
};

struct CORSConfig {
  std::vector<std::string> allowed_origins{"*"};
  std::vector<std::string> allowed_methods{"GET", "POST", "PUT", "DELETE", "OPTIONS"};
  std::vector<std::string> allowed_headers{"Content-Type", "Authorization", "X-Request-ID"};
  bool allow_credentials = true;
  Duration max_age = 12h;
};

struct ServerConfig {
  std::string host = "0.0.0.0";
  std::string mode = "debug";
  int64_t port = 8080;
  Duration read_timeout = 30s;
  Duration write_timeout = 30s;
  Duration shutdown_timeout = 10s;
  std::string tls_cert_file;
  std::string tls_key_file;
};

struct NATSConfig {
  std::string url = "nats://localhost:4222";
};

struct PluginConfig {
  std::string dir = "plugins/bin";
};

struct WorkerConfig {
  int64_t max_concurrent_activities = 100;
  int64_t max_concurrent_workflows = 50;
  Duration sticky_execution_timeout = 5min;
  Duration graceful_shutdown_timeout = 30s;
};

struct VaultConfig {
  std::string addr = "http://localhost:8200";
  std::string token;
};

struct ObservabilityConfig {
  std::string jaeger_endpoint = "localhost:4317";
  bool metrics_enabled = true;
};

struct SandboxConfig {
  std::string provider = "memory";
  int64_t max_pool_size = 10;
  int64_t default_timeout = 30;
};

struct StorageConfig {
  std::string type = "local";
  std::string local_path;
};

struct ChannelConfig {
  bool enabled = false;
  std::string secret;
  std::string app_id;
  std::string app_secret;
  std::string webhook_url;
  std::string corp_id;
  std::string corp_secret;
  std::string agent_id;
  std::string token;
};

struct ChannelsConfig {
  ChannelConfig feishu;
  ChannelConfig dingtalk;
  ChannelConfig wecom;
};

struct OIDCProviderConfig {
  std::string name;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;
  std::string auth_url;
  std::string token_url;
  std::string user_info_url;
  std::vector<std::string> scopes;
};

struct OIDCConfig {
  bool enabled = false;
  std::vector<OIDCProviderConfig> providers;
};

struct MCPServerConfig {
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::map<std::string, std::string> headers;
  bool enabled = false;
};

struct A2AAgentConfig {
  std::string name;
  std::string url;
};

struct A2AServerConfig {
  bool enabled = false;
  std::string name;
  std::string description;
  std::string url;
};

struct TaskMappingConfig {
  std::string light;
  std::string chat;
  std::string pro;
};

struct Config {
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

namespace detail {
// The loaders with the search directories taken relative to base_dir
// (the working directory when empty); for tests.
Result<Config> LoadLiteAt(const std::filesystem::path& base_dir, std::string_view config_path);
LLMConfig LoadLLMRouterConfigAt(const std::filesystem::path& base_dir);
// The remembered explicit file ("" when none).
std::string ExplicitConfigPath();
}  // namespace detail

}  // namespace tovarin::config
