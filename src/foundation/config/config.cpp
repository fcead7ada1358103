/*
 * Builds the program's settings from defaults, a YAML file and environment variables. A file is
 * read whole, turned into a Json tree of texts, and decoded into a Config, with TOVARIN_ variables
 * overriding single values. LoadLiteAt reports failures and remembers which file was named;
 * LoadLLMRouterConfigAt later reads that file again and falls back instead of failing. The
 * remembered path is shared between threads and guarded by one mutex. The remaining loaders read
 * the environment only, and Validate is a separate step that no loader here runs.
 */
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
#include "common/record.hpp"
#include "common/syserror.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "foundation/logging/logging.hpp"

namespace tovarin::config {

namespace fs = std::filesystem;

namespace {

// ---- the remembered explicit file ---------------------------------------------

std::mutex& ExplicitMu() {
  // Built on first use, which the language makes thread-safe, so callers do not depend on the
  // order in which statics are initialised.
  static std::mutex mu;
  return mu;
}
// Hands out a bare reference, so the caller must hold ExplicitMu for as long as it uses it.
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
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections; January is stored as 0
  // and printed as 01.
  std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
               tm.tm_min, tm.tm_sec, text.c_str());
}

// ---- reading the file -------------------------------------------------------------

// The YAML document as a tree: mappings become objects (keys as written),
// scalars texts, "~"/null nulls. Types are decided later, leniently.
Json FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json obj = Json::object();
      // A key that is itself a list or mapping makes as() throw; ReadYamlFile turns that into an
      // error.
      for (const auto& kv : node) obj[kv.first.as<std::string>()] = FromYaml(kv.second);
      return obj;
    }
    case YAML::NodeType::Sequence: {
      Json arr = Json::array();
      for (const auto& item : node) arr.push_back(FromYaml(item));
      return arr;
    }
    // Numbers and booleans stay text as well: port: 8080 gives "8080", and the decoder converts it
    // to the field's type.
    case YAML::NodeType::Scalar: return Json(node.Scalar());
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: break;
  }
  return Json();
}

// The whole file; a read failure (a directory, an I/O error) is an error,
// never an empty file.
Result<std::string> ReadWholeFile(const fs::path& path) {
  // Opening a directory read-only succeeds, so that mistake only shows up at the first read.
  // O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path.string(), SysErrorText(errno)));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno, and the message would then name the wrong
      // cause.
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

// The conversion also runs inside the try block, so exceptions from parsing and from FromYaml both
// come back as a failed Result.
Result<Json> ReadYamlFile(const fs::path& path) {
  TOVARIN_ASSIGN_OR_RETURN(auto text, ReadWholeFile(path));
  try {
    YAML::Node doc = YAML::Load(text);
    // An empty file, or one with only comments, counts as a file without settings: defaults and
    // environment still apply.
    if (doc.IsNull() || !doc.IsDefined()) return Json::object();
    if (!doc.IsMap()) return Fail("yaml: the document is not a mapping of sections");
    return FromYaml(doc);
  } catch (const YAML::Exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

// The error_code form returns false for a missing or unreachable path instead of throwing.
bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first "<name>.<ext>" (then "<name>") in ./configs, then the working
// directory; every extension is read as YAML.
std::optional<fs::path> SearchConfig(const fs::path& base, const std::string& name) {
  // The order decides when several files exist: config.personal.json wins over
  // config.personal.yaml in the same directory, and a match in configs wins over the working
  // directory.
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

// With an empty base a relative path is left alone, so the system resolves it against the working
// directory.
fs::path Resolve(const fs::path& base, const std::string& path) {
  fs::path p(path);
  if (base.empty() || p.is_absolute()) return p;
  return base / p;
}

// ---- decoding ---------------------------------------------------------------------

std::string EnvName(std::string_view path) {
  std::string name = "TOVARIN_";
  // Only ASCII a to z are raised, independent of the locale: "database.sqlite_path" becomes
  // TOVARIN_DATABASE_SQLITE_PATH.
  for (char c : path) name += c == '.' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return name;
}

// Every key of the record: the file's value, overridden by TOVARIN_<PATH>
// when that variable is set and not empty. Lists of records come from the
// file only.
Status Decode(const Json& tree, Config& c) {
  SettingsOptions opts{.leaf_override = [](std::string_view path) -> std::optional<std::string> {
    std::string env = Getenv(EnvName(path));
    // An empty variable counts as unset, so the environment can replace a value from the file but
    // cannot blank it.
    if (env.empty()) return std::nullopt;
    return env;
  }};
  return FromSettings(tree, c, opts);
}

// Clears these three fields whatever defaults LLMConfig gives them. It is the result when decoding
// fails and the starting point of LoadLLMKeys.
LLMConfig EmptyLLMConfig() {
  LLMConfig c;
  c.default_provider.clear();
  c.timeout = Duration::zero();
  c.max_retries = 0;
  return c;
}

// Fills gaps only, so for the router fields the TOVARIN_ variable comes first, then the file, then
// the LLM_ variable.
void FillFromEnv(std::string& field, std::string_view env) {
  if (field.empty()) field = Getenv(env);
}

}  // namespace

// ---- loaders ------------------------------------------------------------------------

}  // namespace tovarin::config

namespace tovarin::config::detail {

// Returns a copy made under the lock, so the caller can go on to read the file without holding it.
std::string ExplicitConfigPath() {
  std::lock_guard lk(ExplicitMu());
  return ExplicitPathRef();
}

Result<Config> LoadLiteAt(const fs::path& base_dir, std::string_view config_path) {
  Config cfg;
  // Set before decoding so that the file or TOVARIN_SERVER_HOST can still replace it.
  cfg.server.host = "127.0.0.1";

  Json tree = Json::object();
  std::string explicit_path = TrimSpace(config_path);
  if (!explicit_path.empty()) {
    // Stored before the read and as given, not resolved, so the path stays remembered even if this
    // load fails.
    SetExplicit(explicit_path);
    auto read = ReadYamlFile(Resolve(base_dir, explicit_path));
    // A named file that cannot be read ends the load; there is no search for another one.
    if (!read) return Fail(Wrap(read.error(), "读取配置文件失败"));
    tree = std::move(*read);
    Notice("配置文件加载成功: " + explicit_path);
  } else {
    // Drops a path left by an earlier call, which would otherwise steer LoadLLMRouterConfigAt to
    // the old file.
    SetExplicit("");
    auto found = SearchConfig(base_dir, "config.personal");
    // Finding no file is fine, but a file that is found and cannot be read or parsed is an error.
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
  // Assigned after decoding, so neither the file nor a variable can change the edition or the
  // driver.
  cfg.database.driver = "sqlite";
  if (cfg.database.sqlite_path.empty()) cfg.database.sqlite_path = "./data/tovarin.db";
  if (cfg.server.host.empty()) cfg.server.host = "127.0.0.1";
  // Validate refuses an empty database.host in every edition, so SQLite needs a value here too.
  if (cfg.database.host.empty()) cfg.database.host = "localhost";
  return cfg;
}

// Has no way to report an error: an unreadable file moves on to the next source, and a failed
// decode gives the empty config.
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
      // The file was read without the lock, so another thread may have stored a new path
      // meanwhile; only the path that failed is cleared.
      if (ExplicitPathRef() == explicit_path) ExplicitPathRef().clear();
    }
  }
  if (!tree) {
    // Personal comes before dev. If the file found for one name is broken, the next name is tried,
    // not another extension of the same name.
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
  // Decoding an empty tree still applies the TOVARIN_ variables over the defaults.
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

}  // namespace tovarin::config::detail

namespace tovarin::config {

Result<Config> LoadLite(std::string_view config_path) { return detail::LoadLiteAt({}, config_path); }

LLMConfig LoadLLMRouterConfig() { return detail::LoadLLMRouterConfigAt({}); }

// Reads no file and no TOVARIN_ variables; a key that is not set stays an empty string.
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

// Stops at the first rule that fails, so one call reports one problem.
Status Config::Validate() const {
  if (database.host.empty()) return Fail("database.host 不能为空");
  // A password is required only when the edition is not personal and the driver is not SQLite.
  if (edition != "personal" && database.driver != "sqlite" && database.password.empty()) {
    return Fail("database.password 不能为空（请设置 TOVARIN_DATABASE_PASSWORD 环境变量）");
  }
  if (auth.jwt_secret.empty()) {
    if (edition != "personal") return Fail("auth.jwt_secret 不能为空（请设置 TOVARIN_AUTH_JWT_SECRET 环境变量）");
    logging::L().Warn(
        "personal edition 未配置 TOVARIN_AUTH_JWT_SECRET，运行时由三级回退生成强随机密钥（data/jwt_secret，0600）");
    // Returns before the length check, which an empty secret could not pass.
    return Ok();
  }
  // Counts bytes, so 31 is refused and 32 passes. A personal edition that does set a secret is
  // held to this too.
  if (auth.jwt_secret.size() < 32) {
    return Fail("auth.jwt_secret 强度不足（长度 < 32，请设置强随机 TOVARIN_AUTH_JWT_SECRET 环境变量）");
  }
  return Ok();
}

}  // namespace tovarin::config
