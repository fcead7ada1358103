/*
 * Checks the configuration loaders end to end: the tests write small files into a temporary
 * directory, set environment variables, load through the detail functions with that directory as
 * base, and compare fields of the result. Precedence, search order, lenient decoding, error
 * prefixes and the values forced by the personal edition are each pinned this way. The loaders
 * share one piece of process-wide state, the remembered explicit path, so the order of loads
 * within a test matters. Validate is tested apart from loading, on records filled by hand.
 */
#include "foundation/config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/env.hpp"
#include "common/test_util.hpp"

namespace tovarin::config {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

namespace fs = std::filesystem;

TEST(ConfigTest, DefaultsWithoutFileOrEnvironment) {
  TempDir dir;
  auto cfg = detail::LoadLiteAt(dir.path(), "");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->server.host, "127.0.0.1");
  EXPECT_EQ(cfg->server.port, 8080);
  EXPECT_EQ(cfg->database.driver, "sqlite");
  EXPECT_EQ(cfg->database.sqlite_path, "./data/tovarin.db");
  EXPECT_EQ(cfg->edition, "personal");
  // A sample of the remaining defaults, one per kind.
  EXPECT_EQ(cfg->temporal.namespace_, "tovarin-dev");
  EXPECT_EQ(cfg->auth.refresh_token_ttl, std::chrono::hours(168));
  EXPECT_EQ(cfg->cors.allowed_methods, (std::vector<std::string>{"GET", "POST", "PUT", "DELETE", "OPTIONS"}));
  EXPECT_TRUE(cfg->cors.allow_credentials);
  EXPECT_EQ(cfg->nats.url, "nats://localhost:4222");
  EXPECT_EQ(cfg->vault.addr, "http://localhost:8200");
  EXPECT_EQ(cfg->llm.timeout, std::chrono::seconds(60));
  EXPECT_TRUE(cfg->mcp_servers.empty());
  EXPECT_EQ(detail::ExplicitConfigPath(), "");
}

// Defaults < YAML < environment, for a nested integer, a duration and a list.
TEST(ConfigTest, PrecedenceDefaultsFileEnvironment) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no file
    // nullopt means that the case gives no value, while "" is a variable that exists but is empty;
    // the fourth case needs the two kept apart.
    std::optional<std::string> port_env, timeout_env, origins_env;
    int64_t port;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> origins;
  };
  const char* yaml =
      "server:\n  port: 8000\n  read_timeout: 1m30s\ncors:\n  allowed_origins:\n    - http://a\n    - http://b\n";
  using std::chrono::seconds;
  // The expected values follow from the units: "1m30s" is 60 + 30 = 90 seconds, and the bare
  // 45000000000 is a count of nanoseconds, thus 45 seconds. In the third case each variable
  // competes with a value from the file, so 9000 has to beat 8000.
  const Case cases[] = {
      {"defaults", nullptr, std::nullopt, std::nullopt, std::nullopt, 8080, seconds(30), {"*"}},
      {"file", yaml, std::nullopt, std::nullopt, std::nullopt, 8000, seconds(90), {"http://a", "http://b"}},
      {"environment", yaml, "9000", "2h", "http://x,http://y", 9000, std::chrono::hours(2), {"http://x", "http://y"}},
      {"empty environment counts as unset", yaml, "", "", "", 8000, seconds(90), {"http://a", "http://b"}},
      {"environment without file", nullptr, "9001", "45000000000", "*", 9001, seconds(45), {"*"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.yaml) dir.Write("configs/config.personal.yaml", c.yaml);
    ScopedEnv env;
    env.Set("TOVARIN_SERVER_PORT", c.port_env);
    env.Set("TOVARIN_SERVER_READ_TIMEOUT", c.timeout_env);
    env.Set("TOVARIN_CORS_ALLOWED_ORIGINS", c.origins_env);
    auto cfg = detail::LoadLiteAt(dir.path(), "");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->server.port, c.port);
    EXPECT_EQ(cfg->server.read_timeout, c.timeout);
    EXPECT_EQ(cfg->cors.allowed_origins, c.origins);
  }
}

// The file asks for enterprise and postgres and loses both. Its empty strings count as missing, so
// the hosts and the path come out as the personal defaults and not as "".
TEST(ConfigTest, PersonalEditionForcesItsValues) {
  TempDir dir;
  dir.Write("config.personal",
            "edition: enterprise\n"
            "database:\n  driver: postgres\n  host: \"\"\n  sqlite_path: \"\"\n"
            "server:\n  host: \"\"\n");
  auto cfg = detail::LoadLiteAt(dir.path(), "");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->edition, "personal");
  EXPECT_EQ(cfg->database.driver, "sqlite");
  EXPECT_EQ(cfg->database.sqlite_path, "./data/tovarin.db");
  EXPECT_EQ(cfg->database.host, "localhost");
  EXPECT_EQ(cfg->server.host, "127.0.0.1");

  // A host given in the file is kept; so is a path.
  dir.Write("config.personal", "server:\n  host: 0.0.0.0\ndatabase:\n  sqlite_path: /srv/t.db\n");
  cfg = detail::LoadLiteAt(dir.path(), "");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->server.host, "0.0.0.0");
  EXPECT_EQ(cfg->database.sqlite_path, "/srv/t.db");
}

TEST(ConfigTest, SearchOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, edition marker in server.mode
    std::string want_mode;
  };
  // Each file stores its own label in server.mode, so the loaded mode tells which file was picked.
  // The directory is decided before the extension, and a name with an extension comes before the
  // bare one. In the last case the path ending in "/x" makes config.personal.yaml a directory,
  // which the search has to pass over to reach the .yml file.
  const Case cases[] = {
      {"configs before working directory",
       {{"configs/config.personal.yaml", "configs"}, {"config.personal.yaml", "cwd"}},
       "configs"},
      {"json before yaml, read as YAML", {{"config.personal.json", "json"}, {"config.personal.yaml", "yaml"}}, "json"},
      {"bare name last", {{"config.personal", "bare"}, {"config.personal.ini", "ini"}}, "ini"},
      {"bare name alone", {{"config.personal", "bare"}}, "bare"},
      {"a directory is not a file", {{"configs/config.personal.yaml/x", "dir"}, {"config.personal.yml", "yml"}}, "yml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, mode] : c.files) dir.Write(path, "server:\n  mode: " + mode + "\n");
    auto cfg = detail::LoadLiteAt(dir.path(), "");
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->server.mode, c.want_mode);
  }
}

// The two prefixes separate two stages. A file that cannot be opened, read or parsed as YAML fails
// in the first; a file that parses but holds a value of the wrong kind fails in the second.
TEST(ConfigTest, LoadFailures) {
  TempDir dir;
  dir.Write("bad.yaml", "server: [1, 2\n");
  dir.Write("ok.yaml", "server:\n  port: 7000\n");
  dir.Write("port.yaml", "server:\n  port: abc\n");
  dir.Write("list.yaml", "server: [1, 2]\n");
  // The path exists, so a check for existence alone would let it through; the failure has to come
  // from reading it.
  fs::create_directories(dir.path() / "a-directory.yaml");
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> port_env;
    std::string prefix;
  };
  const Case cases[] = {
      {"missing explicit file", "nope.yaml", std::nullopt, "读取配置文件失败: "},
      {"not YAML", "bad.yaml", std::nullopt, "读取配置文件失败: "},
      {"a directory is not a readable file", "a-directory.yaml", std::nullopt, "读取配置文件失败: "},
      {"unconvertible environment value", "ok.yaml", "abc", "配置反序列化失败: "},
      {"unconvertible file value", "port.yaml", std::nullopt, "配置反序列化失败: "},
      {"section that is not a mapping", "list.yaml", std::nullopt, "配置反序列化失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For ok.yaml the file's port 7000 is valid, but "abc" from the environment overrides it. The
    // load must fail and not fall back to the file's value.
    ScopedEnv env("TOVARIN_SERVER_PORT", c.port_env);
    auto cfg = detail::LoadLiteAt(dir.path(), c.path);
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().message().starts_with(c.prefix)) << cfg.error().message();
    // The message has to be longer than its prefix, so that the cause is reported as well.
    EXPECT_GT(cfg.error().message().size(), c.prefix.size());
  }
}

// Each entry is written in a form other than the field's own: a quoted number for a port, an
// integer for a duration, 0 for a boolean, the number 42 for a string, a comma-separated string
// for a list, and section names in mixed case.
TEST(ConfigTest, LenientCaseInsensitiveDecoding) {
  TempDir dir;
  dir.Write("cfg.yaml",
            "Server:\n  PORT: \"9100\"\n  Read_Timeout: 2000000000\n"
            "CORS:\n  allow_credentials: \"false\"\n  allowed_headers: \"A,B\"\n"
            "observability:\n  metrics_enabled: 0\n"
            "channels:\n  feishu:\n    enabled: true\n    app_id: 42\n"
            "mcp_servers:\n"
            "  - Name: files\n    transport: stdio\n    args: [--root, /srv]\n"
            "    headers: {X-Token: abc}\n    enabled: \"1\"\n"
            "  - name: web\n    url: http://127.0.0.1:9\n"
            "oidc:\n  providers:\n    - name: p\n      scopes: [openid, email]\n"
            "task_mapping:\n  pro: claude\n");
  ScopedEnv env("TOVARIN_CHANNELS_FEISHU_APP_SECRET", "from-env");
  // The blanks around the name are trimmed before use. The path is remembered as given,
  // "cfg.yaml", without the base directory in front.
  auto cfg = detail::LoadLiteAt(dir.path(), " cfg.yaml ");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(detail::ExplicitConfigPath(), "cfg.yaml");
  EXPECT_EQ(cfg->server.port, 9100);
  EXPECT_EQ(cfg->server.read_timeout, std::chrono::seconds(2));
  EXPECT_FALSE(cfg->cors.allow_credentials);
  EXPECT_EQ(cfg->cors.allowed_headers, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(cfg->observability.metrics_enabled);
  EXPECT_TRUE(cfg->channels.feishu.enabled);
  EXPECT_EQ(cfg->channels.feishu.app_id, "42");
  EXPECT_EQ(cfg->channels.feishu.app_secret, "from-env");
  ASSERT_EQ(cfg->mcp_servers.size(), 2u);
  EXPECT_EQ(cfg->mcp_servers[0].name, "files");
  EXPECT_EQ(cfg->mcp_servers[0].args, (std::vector<std::string>{"--root", "/srv"}));
  EXPECT_EQ(cfg->mcp_servers[0].headers.at("X-Token"), "abc");
  EXPECT_TRUE(cfg->mcp_servers[0].enabled);
  EXPECT_EQ(cfg->mcp_servers[1].url, "http://127.0.0.1:9");
  // The second server has no "enabled" key and must keep the default; the first one's "1" must not
  // carry over to it.
  EXPECT_FALSE(cfg->mcp_servers[1].enabled);
  ASSERT_EQ(cfg->oidc.providers.size(), 1u);
  EXPECT_EQ(cfg->oidc.providers[0].scopes, (std::vector<std::string>{"openid", "email"}));
  EXPECT_EQ(cfg->task_mapping.pro, "claude");
}

// The file has no auth section at all, so the variable has to be found from the known fields and
// not from the keys that the file happens to contain.
TEST(ConfigTest, SecretFromEnvironmentOnly) {
  TempDir dir;
  dir.Write("configs/config.personal.yaml", "server:\n  port: 8000\n");
  ScopedEnv env("TOVARIN_AUTH_JWT_SECRET", "s3cret-from-the-environment-0123456789");
  auto cfg = detail::LoadLiteAt(dir.path(), "");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->auth.jwt_secret, "s3cret-from-the-environment-0123456789");
}

TEST(ConfigTest, ExampleFileLoadsCleanly) {
  fs::path example = fs::path(TOVARIN_SOURCE_DIR) / "configs/config.personal";
  ASSERT_TRUE(fs::exists(example));
  // The file is named explicitly, which skips the search; the path also stays remembered for later
  // calls in this process.
  auto cfg = detail::LoadLiteAt({}, example.string());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->server.host, "127.0.0.1");
  EXPECT_GT(cfg->server.port, 0);
  EXPECT_EQ(cfg->database.driver, "sqlite");
  EXPECT_TRUE(cfg->Validate());
}

// Runs the router loader through successive states of the same directory. Each step builds on the
// files left by the one before, so the steps cannot be reordered.
TEST(ConfigTest, LLMRouterConfig) {
  TempDir dir;
  ScopedEnv env;
  env.Set("LLM_ROUTER_MODE", "env-mode");
  env.Set("LLM_NEWAPI_BASE_URL", "http://127.0.0.1:3000");

  // Router mode empty in the file: the environment fills it; a value in the
  // file wins over the fallback variable.
  dir.Write("configs/config.personal.yaml", "llm:\n  router_mode: \"\"\n  default_model: m1\n");
  // The expectations below hold only while no explicit file is remembered, such as the one that
  // ExampleFileLoadsCleanly names when it runs earlier in the same process, so a load with a blank
  // path comes first.
  ASSERT_TRUE(detail::LoadLiteAt(dir.path(), ""));
  LLMConfig llm = detail::LoadLLMRouterConfigAt(dir.path());
  EXPECT_EQ(llm.router_mode, "env-mode");
  EXPECT_EQ(llm.newapi_base_url, "http://127.0.0.1:3000");
  EXPECT_EQ(llm.ModelOrDefault(), "m1");

  // Edits take effect on the next call.
  dir.Write("configs/config.personal.yaml", "llm:\n  router_mode: file-mode\n");
  EXPECT_EQ(detail::LoadLLMRouterConfigAt(dir.path()).router_mode, "file-mode");

  // Without config.personal, config.dev is read.
  fs::remove(dir.path() / "configs/config.personal.yaml");
  dir.Write("config.dev.yaml", "llm:\n  default_model: dev-model\n");
  EXPECT_EQ(detail::LoadLLMRouterConfigAt(dir.path()).default_model, "dev-model");

  // A remembered explicit file that disappears is forgotten; the search
  // takes over.
  dir.Write("explicit.yaml", "llm:\n  default_model: explicit\n");
  ASSERT_TRUE(detail::LoadLiteAt(dir.path(), "explicit.yaml"));
  EXPECT_EQ(detail::LoadLLMRouterConfigAt(dir.path()).default_model, "explicit");
  fs::remove(dir.path() / "explicit.yaml");
  // The same call returned "explicit" just before. Now that the file is gone the result comes from
  // config.dev.yaml, still there from the earlier step, and the remembered path is cleared as a
  // side effect.
  EXPECT_EQ(detail::LoadLLMRouterConfigAt(dir.path()).default_model, "dev-model");
  EXPECT_EQ(detail::ExplicitConfigPath(), "");

  // A value that does not convert anywhere in the record: an empty section.
  ScopedEnv bad("TOVARIN_SERVER_PORT", "abc");
  LLMConfig empty = detail::LoadLLMRouterConfigAt(dir.path());
  EXPECT_EQ(empty.default_provider, "");
  EXPECT_EQ(empty.default_model, "");
  EXPECT_EQ(empty.router_mode, "");
}

TEST(ConfigTest, Validate) {
  struct Case {
    const char* name;
    std::string edition, driver, db_host, db_password, secret;
    std::string want;  // "" means no error
  };
  // Exactly the minimum length, so this and the 31-byte case pin both sides of the limit.
  const std::string strong(32, 'x');
  const Case cases[] = {
      {"personal, empty secret", "personal", "sqlite", "localhost", "", "", ""},
      {"personal, 31-byte secret", "personal", "sqlite", "localhost", "", std::string(31, 'x'),
       "auth.jwt_secret 强度不足（长度 < 32，请设置强随机 TOVARIN_AUTH_JWT_SECRET 环境变量）"},
      {"empty database host", "personal", "sqlite", "", "", strong, "database.host 不能为空"},
      {"server without password", "enterprise", "postgres", "db", "", strong,
       "database.password 不能为空（请设置 TOVARIN_DATABASE_PASSWORD 环境变量）"},
      {"server without secret", "enterprise", "postgres", "db", "pw", "",
       "auth.jwt_secret 不能为空（请设置 TOVARIN_AUTH_JWT_SECRET 环境变量）"},
      {"server complete", "enterprise", "postgres", "db", "pw", strong, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly because LoadLite would turn every edition into personal and leave the server
    // rules out of reach. Fields that are not assigned here keep their defaults.
    Config cfg;
    cfg.edition = c.edition;
    cfg.database.driver = c.driver;
    cfg.database.host = c.db_host;
    cfg.database.password = c.db_password;
    cfg.auth.jwt_secret = c.secret;
    Status st = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // Compares the full text, so rewording a message in Validate means changing this table too.
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tovarin::config
