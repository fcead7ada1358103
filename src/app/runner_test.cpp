// End-to-end checks of `tovarin-shell all` as a real process in a scratch
// working directory: configuration precedence, masked logs, the health
// route, the single-instance lock and the orderly stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/approval_wiring.hpp"
#include "app/shell_process_testing.hpp"
#include "app/stores.hpp"
#include "app/stores_models.hpp"
#include "app/tools_wiring.hpp"
#include "common/env.hpp"
#include "common/json.hpp"
#include "common/test_util.hpp"
#include "common/time.hpp"
#include "fc/approval/approval_slot.hpp"
#include "fixtures/fake_hub_peak.hpp"
#include "fixtures/fake_models.hpp"
#include "fixtures/raw_http.hpp"
#include "foundation/auth/jwt.hpp"
#include "foundation/crypto/crypto.hpp"
#include "foundation/llmctx/llmctx.hpp"
#include "foundation/logging/logging.hpp"
#include "foundation/middleware/auth_middleware.hpp"
#include "foundation/middleware/ratelimit.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "foundation/ports/agent_context.hpp"
#include "llm/agent/model_resolve.hpp"
#include "llm/repository/model_registry_repository.hpp"
#include "net/client.hpp"
#include "net/testing.hpp"
#include "net/websocket.hpp"
#include "storage/approval_repository.hpp"
#include "storage/db.hpp"
#include "storage/migrate.hpp"
#include "storage/tables/tables.hpp"

namespace tovarin::app {
namespace {

namespace fs = std::filesystem;

using Child = testing::ShellChild;

// Every test passes its own scratch folder as the working directory, so the relative places the
// program uses (configs/, data/, logs/, .env) land there and two tests never share a database. The
// pointer can be null, so callers assert on it before they touch output or pid.
std::unique_ptr<Child> Start(const fs::path& dir, const std::map<std::string, std::string>& env,
                             const std::vector<std::string>& args) {
  return testing::StartShell(TOVARIN_SHELL_BIN, dir, env, args);
}

std::string ListenAddr(const std::string& output) { return testing::ShellAddr(output); }

// A port nothing listens on right now (bound and released at once).
int FreePort(bool ipv6 = false) {
  // With no socket to be had the answer is 0, the same as for a failed bind. Callers treat 0 as
  // "no port" and either fail the test or drop the case that needed it.
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  int port = 0;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    // The address was zeroed, so it asks for port 0 and the system picks a free one; getsockname
    // then tells which. On a machine without an IPv6 loopback the bind fails and port stays 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      // The port is stored in network byte order: 8080 lies in memory as 0x1F 0x90, and ntohs
      // turns it into 8080 whatever the host's own order is.
      port = ntohs(a.sin6_port);
    }
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  // The socket was bound but never listened or accepted, so closing it gives the number back at
  // once and a child process can bind it.
  close(fd);
  return port;
}

// Lines of the log holding text, in order.
std::vector<size_t> Positions(const std::string& log, const std::string& text) {
  std::vector<size_t> out;
  // The entries are byte offsets into the log, one per occurrence, so a line holding the text
  // twice gives two. The search resumes one byte after each hit, so overlapping matches count as
  // well: "aa" in "aaa" gives 0 and 1. No match gives an empty vector.
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) out.push_back(p);
  return out;
}

using testutil::ReadFile;

// Gives each test a private folder tree and the basic environment of a child process. googletest
// builds a fresh fixture object per test, so nothing a test writes is seen by another one; what
// two starts inside one test share, they share through dir_.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running side by side apart.
    dir_ = fs::temp_directory_path() / ("tovarin-runner-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder under the same name. Removing it first matters
    // because an old database or log would change the counts that tests make; a missing folder is
    // no error for remove_all.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "configs");
    home_ = dir_ / "home";
  }
  // Runs after the test body has returned, also when an ASSERT cut it short, so the body's local
  // database handles and child objects are already destroyed when the files under them go.
  void TearDown() override { fs::remove_all(dir_); }

  // The map comes back by value, so a test may add or replace entries for its own child. With "-p
  // 0" the port is taken from the configuration, and that is 0 here too, so the system chooses a
  // free one; the address must then be read from the output.
  std::map<std::string, std::string> BaseEnv() const {
    // The cloud service is a dead loopback port: a started backend's own
    // calls to it (the advertisement feed after 5 s) stay on this machine.
    return {{"TOVARIN_HOME", home_.string()}, {"TOVARIN_SERVER_PORT", "0"}, {"TOVARIN_HUB_URL", "http://127.0.0.1:9"}};
  }

  // home_ lies inside dir_, so removing dir_ removes both. SetUp only names home_ and does not
  // create it.
  fs::path dir_, home_;
};

// Follows one process from its configuration to its stop. The file and the environment disagree on
// purpose about the port and the database password, while the signing secret comes from the file
// alone; the answers over HTTP then show which source won, and the log is searched for every
// secret at the end.
TEST_F(RunnerTest, ServesWithYamlAndEnvironmentAndStopsInOrder) {
  const std::string yaml_secret = "yaml-signing-secret-0123456789abcdef";
  const std::string env_key = "sk-abcdefghijklmnopqrstuvwxyz0123456789";
  {
    std::ofstream cfg(dir_ / "configs" / "config.personal");
    // The port in the file is unusable on purpose: the environment must win.
    cfg << "server:\n  port: 1\nauth:\n  jwt_secret: \"" << yaml_secret << "\"\n"
        << "database:\n  password: \"file-password-value\"\n";
  }
  auto env = BaseEnv();
  // This sets the same setting as database.password in the file. The log check at the end
  // therefore covers both the value in force and the one it displaced.
  env["TOVARIN_DATABASE_PASSWORD"] = env_key;
  auto child = Start(dir_, env, {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  std::string addr = ListenAddr(child->output);
  ASSERT_FALSE(addr.empty());
  // If the file had won over the environment, its port 1 would show up here.
  EXPECT_NE(addr, "127.0.0.1:1");

  net::Client client;
  auto health = client.Do(Context(), {.method = "GET", .url = "http://" + addr + "/api/v1/health"});
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  auto body = ParseJson(health->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["code"], 0);

  // A token signed with the file's secret is accepted: the YAML value is in effect.
  auto jwt = auth::NewJWTService(yaml_secret);
  auto pair = jwt->GenerateTokenPairForAccount("acct-1", "default", "user", "acct-1");
  ASSERT_TRUE(pair);
  net::ClientRequest ticket{.method = "POST", .url = "http://" + addr + "/api/v4/auth/ws-ticket"};
  ticket.header.Set("Authorization", "Bearer " + pair->access_token);
  auto ticket_resp = client.Do(Context(), ticket);
  ASSERT_TRUE(ticket_resp);
  // The token was signed in this process with the secret from the file. A backend using another
  // secret would reject the signature and not answer 200.
  EXPECT_EQ(ticket_resp->status, 200) << ticket_resp->body;

  // A second instance on the same database is refused while the first runs.
  auto second = Start(dir_, env, {"all", "-p", "0"});
  ASSERT_TRUE(second);
  // The second process runs in the same folder, hence on the same data/tovarin.db, and must give
  // up with status 1. The first one has to be still serving at this point, otherwise there would
  // be no lock to run into.
  EXPECT_EQ(second->Wait(), 1);

  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);
  // The lock file goes when the database is let go, so its absence shows that the stop got as far
  // as closing the database.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "tovarin.db.instance.lock"));

  std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
  // This positive check comes first for a reason: it proves that the log was written and read.
  // Without it the searches below would also succeed on an empty string.
  EXPECT_NE(log.find("/api/v1/health"), std::string::npos);
  EXPECT_EQ(log.find(yaml_secret), std::string::npos);
  EXPECT_EQ(log.find(env_key), std::string::npos);
  EXPECT_EQ(log.find("file-password-value"), std::string::npos);
  EXPECT_EQ(log.find(pair->access_token), std::string::npos);
}

// Plants a running task in a database that holds just this one table, lets a backend start and
// stop on it, then opens the file again. The start has to fill in the remaining tables and mark
// the task, and both are read from the database as well as from the log.
TEST_F(RunnerTest, StartPreparesTheWorkTablesAndInterruptsLeftoverTasks) {
  const std::string db_path = (dir_ / "data" / "tovarin.db").string();
  {
    // A task the previous process left running.
    fs::create_directories(dir_ / "data");
    auto db = storage::NewDB(db_path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(storage::AutoMigrateTable(Context(), **db, storage::tables::AgentTasks(), true));
    ASSERT_TRUE((*db)->Exec(Context(),
                            "INSERT INTO agent_tasks (task_id, conversation_id, task_type, status, created_at, "
                            "updated_at) VALUES ('left-over', 'c', 'worker', 'running', '2024-01-01 00:00:00+08:00', "
                            "'2024-01-01 00:00:00+08:00')"));
    // The handle is released before the backend opens the same file, since a database in use by
    // another instance is refused at start-up.
    ASSERT_TRUE((*db)->Close());
  }
  auto child = Start(dir_, BaseEnv(), {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  ASSERT_EQ(child->Wait(std::chrono::seconds(10)), 0) << child->output;

  auto db = storage::NewDB(db_path);
  ASSERT_TRUE(db) << db.error().message();
  auto task = (*db)->QueryRow(Context(), "SELECT status, error FROM agent_tasks WHERE task_id = 'left-over'");
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->Text("status"), "interrupted");
  // The error text keeps the status the task had before, here "running", so the information lost
  // by overwriting the status column can still be read.
  EXPECT_NE((*task)->Text("error").find("原状态 running"), std::string::npos);

  // The tables that make themselves carry their indexes.
  const storage::TableDef* self_made[] = {
      &storage::tables::AgentTasks(),   &storage::tables::AgentTaskInstructions(),
      &storage::tables::Goals(),        &storage::tables::BillingReconciliationLog(),
      &storage::tables::ContentCards(), &storage::tables::ContentCardDismissals(),
      &storage::tables::Channels()};
  for (const auto* t : self_made) {
    // A definition without indexes would let the inner loop pass without checking anything, so an
    // empty list is itself a failure.
    ASSERT_FALSE(t->indexes.empty()) << t->name;
    for (const auto& index : t->indexes) {
      // Index and table name are compared together, so an index of the right name on a different
      // table does not count.
      auto n = (*db)->QueryInt(Context(),
                               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ? AND tbl_name = ?",
                               {index.name, t->name});
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 1) << t->name << ": " << index.name;
    }
  }
  (void)(*db)->Close();
  const std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
  EXPECT_NE(log.find("agent_tasks: 重启恢复——遗留 running 任务已标记 interrupted"), std::string::npos);
  EXPECT_NE(log.find("channels 表已就绪"), std::string::npos);
}

// The two strings are the expected summaries of the first and the second start on the same folder:
// first 8 models created and 0 skipped, then 0 created and 8 skipped. The number of rows at the
// end confirms that the second start added nothing.
TEST_F(RunnerTest, SeedsTheBuiltinModelsOncePerStart) {
  auto env = BaseEnv();
  env["LLM_NEWAPI_BASE_URL"] = "http://127.0.0.1:9/";
  env["TOVARIN_DASHSCOPE_ROOT"] = "http://127.0.0.1:8";
  for (const char* summary : {"\"created\":8,\"skipped\":0", "\"created\":0,\"skipped\":8"}) {
    auto child = Start(dir_, env, {"all", "-p", "0"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
    ASSERT_EQ(kill(child->pid, SIGTERM), 0);
    EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);
    const std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
    // The log file is kept from one start to the next. Searching from the end finds the summary of
    // the start that has just finished; searching from the front would find the first one again in
    // the second round.
    const auto last = log.rfind("EnsureDefaultModels 完成");
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_NE(log.find(summary, last), std::string::npos) << log.substr(last, 300);
  }

  auto db = storage::NewDB((dir_ / "data" / "tovarin.db").string());
  ASSERT_TRUE(db) << db.error().message();
  // Ordering by id gives the rows in the order they were created, which the fixed positions 0 and
  // 7 below depend on.
  auto rows = (*db)->Query(Context(), "SELECT name, api_base, is_default FROM model_registry ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 8u);
  EXPECT_EQ((*rows)[0].Text("name"), "tovarin-flash");
  EXPECT_TRUE((*rows)[0].Bool("is_default"));
  EXPECT_EQ((*rows)[0].Text("api_base"), "http://127.0.0.1:9/v1");
  // The last row takes its address from the other variable, and that one is stored as given,
  // without "/v1".
  EXPECT_EQ((*rows)[7].Text("api_base"), "http://127.0.0.1:8");
  EXPECT_TRUE((*db)->Close());
}

// A missing model key must not keep the backend from starting. The test reads the log for the
// single warning about it, and for the last write of the usage records, which has to come after
// the stop signal.
TEST_F(RunnerTest, StartsWithoutAnyModelKeyAndClosesTheModelServiceOnStop) {
  auto child = Start(dir_, BaseEnv(), {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);
  const std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
  // The two blanks after the @ stand around an empty address: no model service is configured, and
  // the start still goes on.
  EXPECT_NE(log.find("LLM Provider: openai-compat @  (model=auto)"), std::string::npos) << log;
  const auto warn = log.find("未配置任何模型密钥");
  ASSERT_NE(warn, std::string::npos) << log;
  // The second search begins one byte after the first hit, so it finds a repeated warning and not
  // the same one.
  EXPECT_EQ(log.find("未配置任何模型密钥", warn + 1), std::string::npos) << "warned twice";
  EXPECT_NE(log.find("LLM_API_KEY", warn), std::string::npos);
  // The usage tracker's last write happens during the stop, after the signal.
  const auto stop = log.find("收到关停信号");
  ASSERT_NE(stop, std::string::npos);
  // Searching from the position of the signal line proves the order. A flush logged before the
  // signal would not be found.
  EXPECT_NE(log.find("TokenTracker 已关闭，剩余记录已 flush", stop), std::string::npos) << log.substr(stop);
}

// Writes a document directly with SQL, so nothing enters it in the full-text index, and expects
// the next start to make it searchable.
TEST_F(RunnerTest, StartRebuildsTheKnowledgeFullTextIndex) {
  const std::string db_path = (dir_ / "data" / "tovarin.db").string();
  {
    // A document stored by an earlier run, with no full-text entry.
    fs::create_directories(dir_ / "data");
    auto db = storage::NewDB(db_path);
    ASSERT_TRUE(db) << db.error().message();
    // The insert below needs the document table, which this migration creates. The backend runs
    // the migration again at its start and must accept a database that already has it.
    ASSERT_TRUE(storage::RunMigrations(Context(), **db));
    ASSERT_TRUE((*db)->Exec(Context(),
                            "INSERT INTO knowledge_documents (id, kb_id, account_id, title, content) "
                            "VALUES ('doc-1', 'kb-1', '', '手册', '启动时重建全文索引')"));
    ASSERT_TRUE((*db)->Close());
  }
  auto child = Start(dir_, BaseEnv(), {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  ASSERT_EQ(child->Wait(std::chrono::seconds(10)), 0);
  EXPECT_EQ(child->output.find("FTS5 虚拟表初始化失败"), std::string::npos) << child->output;

  auto db = storage::NewDB(db_path);
  ASSERT_TRUE(db) << db.error().message();
  // The full-text table is tied to the documents by rowid, so the join leads from a match back to
  // the document's own id. The search text is the last four of the content's nine characters, so
  // the hit must come from inside the text and not from a comparison with the whole.
  auto found = (*db)->Query(Context(),
                            "SELECT d.id FROM knowledge_documents_fts JOIN knowledge_documents d ON d.rowid = "
                            "knowledge_documents_fts.rowid WHERE knowledge_documents_fts MATCH ?",
                            {"全文索引"});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Text("id"), "doc-1");
  ASSERT_TRUE((*db)->Close());
}

// Needs no signal: this command prints its text and ends by itself with status 0.
TEST_F(RunnerTest, VersionCommandPrintsTheVersion) {
  auto child = Start(dir_, BaseEnv(), {"version"});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->WaitFor("Tovarin v"));
  EXPECT_EQ(child->Wait(), 0);
}

// Starts the backend in the test's folder, waits until it serves, stops it.
void StartAndStop(const fs::path& dir, const std::map<std::string, std::string>& env) {
  // An ASSERT that fails in this helper returns from the helper alone. The calling test is marked
  // as failed but goes on, so the failures that follow there may only be consequences of this one.
  auto child = Start(dir, env, {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  ASSERT_EQ(child->Wait(std::chrono::seconds(10)), 0) << child->output;
}

// Two starts with edits in between. The first seeds three shared persona files; the edits then
// change the text of one and move another to an account; the second start must repair the old
// name, restore the missing shared file and leave the edited text alone otherwise.
TEST_F(RunnerTest, StartSeedsPersonaRenamesTheOldNameAndPreparesRuntimeTables) {
  StartAndStop(dir_, BaseEnv());
  const std::string db_path = (dir_ / "data" / "tovarin.db").string();
  {
    auto db = storage::NewDB(db_path);
    ASSERT_TRUE(db) << db.error().message();
    auto rows = (*db)->Query(Context(),
                             "SELECT path, content FROM persona_files WHERE agent_id = 'default' AND account_id = '' "
                             "ORDER BY path");
    ASSERT_TRUE(rows);
    std::map<std::string, std::string> files;
    for (const auto& r : *rows) files[r.Text("path")] = r.Text("content");
    // The size is checked before the lookups, because operator[] on the map would insert an empty
    // entry for a missing path. A missing file then shows up as a comparison with an empty string.
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files["IDENTITY.md"], "名称：托瓦儿\n定位：Tovarin AI 助手\n版本：3.0");
    EXPECT_EQ(files["RULES.md"], "1. 不确定就问\n2. 不外泄隐私\n3. 回答要有依据\n4. 保持专业语气");
    EXPECT_TRUE(files["SOUL.md"].starts_with("你是托瓦儿，Tovarin AI 助手。"));

    auto indexes = (*db)->Query(Context(), "SELECT name FROM sqlite_master WHERE type = 'index'");
    ASSERT_TRUE(indexes);
    std::set<std::string> names;
    for (const auto& r : *indexes) names.insert(r.Text("name"));
    // Indexes are looked up by name only, one or more for each table prepared at run time.
    // Renaming one in the schema means renaming it here.
    for (const char* want : {"idx_agent_path", "idx_dag_checkpoints_execution_id", "idx_dag_checkpoints_execution_type",
                             "idx_scheduler_executions_schedule_id", "idx_notifications_tenant_id",
                             "idx_notifications_dedup_key", "idx_notifications_deleted_at"}) {
      EXPECT_TRUE(names.contains(want)) << want;
    }

    // A file edited to hold the former assistant name.
    ASSERT_TRUE((*db)->Exec(Context(), "UPDATE persona_files SET content = '我是小T。' WHERE path = 'SOUL.md'"));
    // A shared default that is gone while an account keeps its own file comes back.
    ASSERT_TRUE((*db)->Exec(Context(), "UPDATE persona_files SET account_id = 'acc-1' WHERE path = 'IDENTITY.md'"));
    ASSERT_TRUE((*db)->Close());
  }

  StartAndStop(dir_, BaseEnv());
  auto db = storage::NewDB(db_path);
  ASSERT_TRUE(db) << db.error().message();
  auto soul = (*db)->QueryRow(Context(), "SELECT content FROM persona_files WHERE path = 'SOUL.md'");
  ASSERT_TRUE(soul && *soul);
  // The edit stays (no second seed), with the name repaired.
  EXPECT_EQ((*soul)->Text("content"), "我是托瓦儿。");
  // The shared files are again three: SOUL.md and RULES.md were kept, and IDENTITY.md was seeded
  // anew after its row had been moved to acc-1.
  EXPECT_EQ((*db)->QueryInt(Context(), "SELECT COUNT(*) FROM persona_files WHERE account_id = ''").value(), 3);
  // The fourth row is the IDENTITY.md of acc-1, which the second start must neither take back nor
  // overwrite.
  EXPECT_EQ((*db)->QueryInt(Context(), "SELECT COUNT(*) FROM persona_files").value(), 4);
  ASSERT_TRUE((*db)->Close());
  EXPECT_NE(ReadFile(dir_ / "logs" / "tovarin.log").find("persona 品牌名存量修正完成"), std::string::npos);
}

// Reads the start-up log for the tools the chat registry lists, first without a stored profile and
// then with one. Comparing the complete list means that any tool added, removed or renamed has to
// be entered here too.
TEST_F(RunnerTest, TheChatRegistryListsTheEngineToolsUnderTheStoredProfile) {
  StartAndStop(dir_, BaseEnv());
  std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
  EXPECT_NE(log.find("V4 工具 wrapper 已注册到 MCP ToolRegistry"), std::string::npos) << log;
  auto line = log.find("chat 工具注册表已就绪");
  ASSERT_NE(line, std::string::npos) << log;
  // The names are expected in alphabetical order and joined by commas, and "listed" is their
  // number, 27. The search starts at the registry's own line so that other lines naming tools do
  // not match.
  EXPECT_NE(
      log.find(
          R"("profile":"full","listed":27,"tools":"api_request,bash_exec,browser,calculator,calendar,code_review,computer_use,email,encode_decode,evolved_skill,file,github,json,knowledge,media,python_exec,random_gen,regex_match,scheduler,share_create,task_control,time_calc,todo,translate,vision_analyze,web_fetch,web_search")",
          line),
      std::string::npos)
      << log.substr(line, 300);
  // Both executors run behind the approval guard.
  EXPECT_NE(log.find("E2: 高危动作守卫已挂载到 MCPToolExecutor"), std::string::npos);
  EXPECT_EQ(log.find("E2: 高危动作守卫缺失"), std::string::npos);

  // A stored profile narrows the listing at the next start.
  {
    // The data folder exists because the first start created it. With this file in place the list
    // shrinks from 27 names to 6 and the profile is reported as "messaging" in place of "full".
    std::ofstream profile(dir_ / "data" / "profile.json");
    profile << R"({"level":2,"toolset_allowlist":["productivity"],"toolset_blocklist":null})";
  }
  // The log would otherwise keep the line of the first start, and the search from the front would
  // find its 27 tools again.
  fs::remove(dir_ / "logs" / "tovarin.log");
  StartAndStop(dir_, BaseEnv());
  log = ReadFile(dir_ / "logs" / "tovarin.log");
  line = log.find("chat 工具注册表已就绪");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(
      log.find(R"("profile":"messaging","listed":6,"tools":"calendar,code_review,email,share_create,todo,translate")",
               line),
      std::string::npos)
      << log.substr(line, 300);
}

// Tells two refusals apart: without a token the answer is 401 even for a well-formed body, and
// with a token a broken body gets the chat entry's own 400. Together they show that the route is
// mounted and that the token check comes before the body is parsed.
TEST_F(RunnerTest, MountsTheChatEntryBehindTheAccessToken) {
  const std::string secret = "chat-route-signing-secret-0123456789";
  {
    std::ofstream cfg(dir_ / "configs" / "config.personal");
    cfg << "auth:\n  jwt_secret: \"" << secret << "\"\n";
  }
  auto child = Start(dir_, BaseEnv(), {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  const std::string url = "http://" + ListenAddr(child->output) + "/api/v1/chat";

  net::Client client;
  net::ClientRequest anonymous{.method = "POST", .url = url};
  anonymous.body = R"({"message":"hi"})";
  auto refused = client.Do(Context(), anonymous);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // With a token the chat entry itself answers: a body it cannot read.
  auto pair = auth::NewJWTService(secret)->GenerateTokenPairForAccount("acct-1", "default", "user", "acct-1");
  ASSERT_TRUE(pair);
  net::ClientRequest bad{.method = "POST", .url = url};
  bad.header.Set("Authorization", "Bearer " + pair->access_token);
  bad.header.Set("Content-Type", "application/json");
  // A lone brace is JSON cut short, so the request passes the token check and then fails at
  // parsing.
  bad.body = "{";
  auto answer = client.Do(Context(), bad);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400) << answer->body;
  auto body = ParseJson(answer->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["code"], 40001);
  // Only the beginning is compared, because the parser's own description of the error follows it.
  EXPECT_TRUE((*body)["message"].get<std::string>().starts_with("请求参数错误: ")) << answer->body;

  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);
}

// The built-in cards after a start on a fresh folder: listed, never in the
// feed; the next start finds them up to date.
TEST_F(RunnerTest, StartSeedsTheBuiltInContentCardsOnce) {
  const std::string secret = "content-cards-signing-secret-0123456789";
  {
    std::ofstream cfg(dir_ / "configs" / "config.personal");
    cfg << "auth:\n  jwt_secret: \"" << secret << "\"\n";
  }
  // One token serves both starts: the secret stands in the configuration file, which stays the
  // same between them.
  auto pair = auth::NewJWTService(secret)->GenerateTokenPairForAccount("u1", "default", "user", "acct-1");
  ASSERT_TRUE(pair);
  for (int start = 0; start < 2; ++start) {
    auto child = Start(dir_, BaseEnv(), {"all", "-p", "0"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
    const std::string base = "http://" + ListenAddr(child->output) + "/api/v4/content-cards";
    net::Client client;
    // The helper returns a value, and googletest's ASSERT macros work only in functions returning
    // void, hence the EXPECT. After a failed request it returns a null Json, and the comparison of
    // "total" then fails as well.
    auto get = [&](const std::string& url) {
      net::ClientRequest req{.method = "GET", .url = url};
      req.header.Set("Authorization", "Bearer " + pair->access_token);
      auto a = client.Do(Context(), req);
      EXPECT_TRUE(a && a->status == 200) << (a ? a->body : a.error().message());
      return a ? ParseJson(a->body).value_or(Json()) : Json();
    };
    const Json listed = get(base);
    EXPECT_EQ(listed["total"], 5) << listed.dump();
    for (const auto& card : listed["items"]) EXPECT_EQ(card["seed_version"], "2026-09-30-v2");
    // The built-in cards are recognised in the feed by the "seed-" prefix of their id, and none
    // may appear there although the list returns all five.
    const Json feed = get(base + "/feed");
    for (const auto& item : feed["items"]) {
      EXPECT_FALSE(item["id"].get<std::string>().starts_with("seed-")) << feed.dump();
    }
    ASSERT_EQ(kill(child->pid, SIGTERM), 0);
    EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);
  }
  const std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
  // The log now covers both starts. One line of each kind means that the first start wrote the
  // cards and the second found them current; two lines of the first kind would mean that they were
  // written again.
  EXPECT_EQ(Positions(log, "content_cards: seed completed").size(), 1u);
  EXPECT_EQ(Positions(log, "content_cards: seed already up to date").size(), 1u);
}

// Runs the approval routes of one backend through a table of requests, then checks in the log that
// the confirmation step was built with its store connected. Nothing is waiting for approval here,
// so the answers are those for an unknown id and an empty list.
TEST_F(RunnerTest, ApprovalRoutesServeBehindTheAccessToken) {
  const std::string secret = "approval-test-secret-0123456789abcdef";
  auto env = BaseEnv();
  env["TOVARIN_AUTH_JWT_SECRET"] = secret;
  auto child = Start(dir_, env, {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  const std::string base = "http://" + ListenAddr(child->output) + "/api/v1/chat/approval";
  auto pair = auth::NewJWTService(secret)->GenerateTokenPairForAccount("acct-1", "default", "user", "acct-1");
  ASSERT_TRUE(pair);

  struct Case {
    std::string method, path, body;
    bool token;
    int status;
    std::string answer;  // empty: not compared
  };
  // The first two rows differ in the token: the same made-up id gives 401 without it and 410 with
  // it. A body without an id is a 400 and not a 410, and clearing a session that was granted
  // nothing still answers "ok".
  const Case cases[] = {
      {"POST", "", R"({"approval_id":"made-up","approved":true})", false, 401, ""},
      {"POST", "", R"({"approval_id":"made-up","approved":true,"approve_session":true})", true, 410,
       R"({"error":"审批请求不存在或已过期"})"},
      {"POST", "", "{}", true, 400, R"({"error":"缺少 approval_id"})"},
      {"GET", "/pending", "", true, 200, R"({"items":[],"total":0})"},
      {"DELETE", "/session?session_id=s1", "", true, 200, R"({"status":"ok"})"},
  };
  net::Client client;
  for (const auto& c : cases) {
    net::ClientRequest req{.method = c.method, .url = base + c.path, .body = c.body};
    if (c.token) req.header.Set("Authorization", "Bearer " + pair->access_token);
    if (!c.body.empty()) req.header.Set("Content-Type", "application/json");
    auto resp = client.Do(Context(), req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.path << ": " << resp->body;
    // An empty answer means that only the status is checked. The other answers are compared byte
    // for byte, including the order of the keys.
    if (!c.answer.empty()) {
      EXPECT_EQ(resp->body, c.answer) << c.method << " " << c.path;
    }
  }

  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);
  const std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
  const auto built = log.find("E2: 执行前高危动作确认已构造");
  ASSERT_NE(built, std::string::npos) << log;
  EXPECT_NE(log.find(R"("async_store_wired":true,"bulk_write_threshold":50)", built), std::string::npos)
      << log.substr(built, 200);
}

// A stranger on the machine: every mounted route bounds its body (50 MB
// announced, a few bytes sent: the answer comes at once and the connection
// closes), and an anonymous flood does not use up the user's rate.
TEST_F(RunnerTest, MountedRoutesBoundTheirBodiesAndStrangersHaveTheirOwnRate) {
  const std::string secret = "edge-test-signing-secret-0123456789ab";
  auto env = BaseEnv();
  env["TOVARIN_AUTH_JWT_SECRET"] = secret;
  auto child = Start(dir_, env, {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  const std::string addr = ListenAddr(child->output);
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto pair = auth::NewJWTService(secret)->GenerateTokenPairForAccount("acct-1", "default", "user", "acct-1");
  ASSERT_TRUE(pair);
  // This is a finished header line with its line break, because the requests below are written out
  // by hand. That is what lets them announce a length different from the bytes they send.
  const std::string bearer = "Authorization: Bearer " + pair->access_token + "\r\n";

  struct Case {
    std::string method, path;
    // The value announced as Content-Length. It may be far larger than body, and the comparison of
    // the two decides further down whether the server must close the connection.
    int64_t length;
    std::string body;  // sent after the head (the start of the body, or all of it)
    int status;
    std::string message;  // a part of the answer; "" not compared
  };
  const int64_t k50MB = 50 << 20;
  const std::string approval = R"({"approval_id":"made-up","approved":true})";
  // The numbers in the messages are the limits in bytes: 25 << 20 is 26214400, 1048576 is 1 << 20
  // and 65536 is 64 << 10. Two routes are tested at the edge: a chat request one byte over 25 MB
  // is refused, and an approval of exactly 65536 bytes, filled up with blanks that JSON ignores,
  // gets through to the handler's 410 while 65537 gives 413. The entry /api/v1/chat reports the
  // excess as a 400 with its own text.
  const Case cases[] = {
      {"POST", "/api/v4/llm/chat", k50MB, "{", 413, R"("code":40001)"},
      {"POST", "/api/v4/llm/chat", (25 << 20) + 1, "{", 413, "26214400"},
      {"POST", "/api/v4/auth/ws-ticket", k50MB, "{", 413, "1048576"},
      {"POST", "/api/v4/notifications", k50MB, "{", 413, "1048576"},
      {"DELETE", "/api/v4/notifications/n1", k50MB, "{", 413, ""},
      {"PUT", "/api/v4/goal/g1", k50MB, "{", 413, "1048576"},
      {"GET", "/api/v4/goal/active", k50MB, "{", 413, ""},
      {"POST", "/api/v4/scheduler/create", k50MB, "{", 413, "1048576"},
      {"PATCH", "/api/v4/scheduler/s1", k50MB, "{", 413, "1048576"},
      {"GET", "/ws", k50MB, "{", 413, ""},
      {"GET", "/hub/api/v1/billing/peak-window", k50MB, "{", 413, ""},
      {"GET", "/api/v1/health", k50MB, "{", 413, ""},
      {"POST", "/api/v1/chat", k50MB, "{", 400, "请求体超过 25MB 上限"},
      {"POST", "/api/v1/chat/approval", k50MB, "{", 413, "65536"},
      {"POST", "/api/v1/chat/approval", 64 << 10, approval + std::string((64 << 10) - approval.size(), ' '), 410, ""},
      {"POST", "/api/v1/chat/approval", (64 << 10) + 1, approval, 413, ""},
      {"GET", "/api/v1/chat/approval/pending", k50MB, "{", 413, ""},
      {"DELETE", "/api/v1/chat/approval/session?session_id=s1", k50MB, "{", 413, ""},
  };
  for (const auto& c : cases) {
    const std::string name = c.method + " " + c.path + " " + std::to_string(c.length);
    // Each case dials anew, since a refused request leaves its connection closed.
    auto conn = fixtures::RawConn::Dial(port);
    ASSERT_TRUE(conn) << name;
    ASSERT_TRUE(conn->Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" + bearer +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.length) +
                           "\r\n\r\n" + c.body))
        << name;
    // The rest of the announced body is never sent. A response arriving here therefore shows that
    // the server decided from the announced length and did not wait for the bytes.
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << name << ": " << r->body;
    if (!c.message.empty()) {
      EXPECT_NE(r->body.find(c.message), std::string::npos) << name << ": " << r->body;
    }
    // When body bytes are still outstanding, the server could not tell them from a following
    // request, so it must close, and without sending anything more. The one case whose body is
    // complete, the 65536-byte approval, is left out.
    if (static_cast<int64_t>(c.body.size()) < c.length) {
      auto rest = conn->ReadUntilClose();
      EXPECT_TRUE(rest && rest->empty()) << name;
    }
  }

  // Anonymous requests until their bucket is empty; the user's next request
  // still passes the limiter (and answers the chat entry's own 400).
  net::Client client;
  const std::string url = "http://" + addr + "/api/v1/chat";
  int anonymous = 0;
  // The bound of 1000 ends the loop if no limit ever applies, and the check after the loop then
  // fails. Getting 429 where 401 came before also shows that the limiter counts a request before
  // the token is looked at.
  for (; anonymous < 1000; ++anonymous) {
    auto r = client.Do(Context(), {.method = "POST", .url = url, .body = "{"});
    ASSERT_TRUE(r);
    if (r->status == 429) break;
    EXPECT_EQ(r->status, 401);
  }
  ASSERT_LT(anonymous, 1000);
  net::ClientRequest mine{.method = "POST", .url = url, .body = "{"};
  mine.header.Set("Authorization", "Bearer " + pair->access_token);
  mine.header.Set("Content-Type", "application/json");
  auto answer = client.Do(Context(), mine);
  ASSERT_TRUE(answer);
  // A 400 means that the request reached the parser. If anonymous callers and the user shared one
  // allowance, this would be the 429 that ended the loop.
  EXPECT_EQ(answer->status, 400) << answer->body;

  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);
}

// The same wiring the runner does, in process: a risky call through the chat
// executor waits until the approval route answers it.
TEST_F(RunnerTest, ARiskyChatToolCallWaitsForTheApprovalRoute) {
  // The folder is resolved to its real path first, so that the root contains no symbolic link; the
  // system's temporary folder can be one, as on macOS.
  const std::string root = fs::canonical(dir_).string() + "/sandbox";
  fs::create_directories(root);
  ScopedEnv env;
  // Set before the tools are built and used, so that the deletion below works inside the scratch
  // folder.
  env.Set(persistence::kFileRootEnv, root);
  env.Set("XDG_DATA_HOME", dir_.string() + "/xdg");

  auto db = storage::NewDB((dir_ / "tovarin.db").string());
  ASSERT_TRUE(db) << db.error().message();
  auto repo = storage::NewApprovalRepository(*db, logging::Logger());
  // The table has to exist before the wiring, which is told through table_ready that it can rely
  // on it.
  ASSERT_TRUE(repo->AutoMigrate(Context()));
  const auto log = logging::Logger();
  ToolWiring tools = BuildToolWiring({.db = *db, .log = log, .profile_path = (dir_ / "profile.json").string()});
  auto jwt = auth::NewJWTService("approval-test-secret-0123456789abcdef");
  auto engine = std::make_shared<net::Engine>();
  // The limiter and the token check are attached to the group, so the approval route mounted on it
  // below inherits both, in this order.
  auto chat_group =
      engine->Group("/api/v1/chat", middleware::NewChatRateLimiter(log)->Handler(), middleware::AuthRequired(jwt));
  (void)WireApprovals({.repository = repo, .table_ready = true, .log = log}, tools, chat_group);
  auto pair = jwt->GenerateTokenPairForAccount("acct-1", "default", "user", "acct-1");
  ASSERT_TRUE(pair);

  // Each round uses its own file name and its own promise. The file deleted in the approved round
  // therefore cannot affect the check that the rejected one is kept, and a promise can be
  // fulfilled only once.
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "rejected");
    const std::string name = approve ? "doomed.txt" : "kept.txt";
    // The stream is a temporary and closes at the end of the statement, so the file is complete on
    // disk before the tool call starts.
    std::ofstream(root + "/" + name) << "data";

    // The turn's event stream announces the approval; the call waits.
    std::promise<std::string> announced;
    // Runs while the tool call is being carried out and passes the approval id on to the test
    // through the promise. Other events are accepted and ignored.
    auto callback = [&announced](const std::string& event, const SortedJson& payload) -> Status {
      if (event == "approval_required") announced.set_value(payload["approval_id"].get<std::string>());
      return Ok();
    };
    // The conversation id set here reappears as session_id of the stored approval and "req-7" as
    // its task_id; both are checked below.
    Context ctx =
        llmctx::WithAttribution(Context().WithValue(ports::kConversationIDKey, std::string("conv-1")), "req-7", "");
    auto [turn, end_turn] = WithCancel(fc::approval::WithApprovalSlot(ctx, "req-7", std::nullopt, callback));
    // The call blocks until someone answers, so it needs a thread of its own. Without
    // std::launch::async it might be deferred until get(), and the announcement awaited below
    // would never come. The context is copied into the lambda under its own name.
    auto call = std::async(std::launch::async, [&, turn = turn] {
      return tools.chat_executor->Execute(turn, "file", SortedJson{{"action", "delete"}, {"path", name}});
    });
    // The place of this declaration matters. A future from std::async waits in its destructor for
    // its task, and locals are destroyed in reverse order, so the guard, declared after call,
    // cancels the turn before that wait begins.
    CancelGuard stop_waiting(end_turn);  // a failed check below must not leave the call waiting
    auto id_future = announced.get_future();
    ASSERT_EQ(id_future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string id = id_future.get();
    EXPECT_TRUE(fs::exists(root + "/" + name));  // nothing happens before the answer
    auto pending = repo->GetByID(Context(), id);
    ASSERT_TRUE(pending && pending->has_value());
    EXPECT_EQ((*pending)->status, "pending");
    EXPECT_EQ((*pending)->session_id, "conv-1");
    EXPECT_EQ((*pending)->task_id, "req-7");

    net::Header auth;
    auth.Set("Authorization", "Bearer " + pair->access_token);
    // Feeds the request to the engine inside this process, without a port, and still passes
    // through the middleware of the group. That is why it carries a token.
    auto answer = net::testing::Serve(
        *engine, {.method = "POST",
                  .target = "/api/v1/chat/approval",
                  .header = auth,
                  .body = SortedJson{{"approval_id", id}, {"approved", approve}, {"message", "看过了"}}.dump()});
    EXPECT_EQ(answer.status, 200) << answer.body;

    const auto result = call.get();
    EXPECT_EQ(result.success, approve) << result.result;
    // The file must be gone exactly when the call was approved, so existence is compared with the
    // negated flag.
    EXPECT_EQ(fs::exists(root + "/" + name), !approve);
    if (!approve) {
      EXPECT_NE(result.result.find("用户拒绝执行该高危操作"), std::string::npos) << result.result;
    }
    auto stored = repo->GetByID(Context(), id);
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->status, approve ? "approved" : "rejected");
    // The name of the person deciding comes from the account in the token; the request body does
    // not carry it.
    EXPECT_EQ((*stored)->authorized_by, "user:acct-1");
  }
  EXPECT_TRUE((*db)->Close());
}

TEST_F(RunnerTest, ThePeakWindowRouteAnswersTheHubTierWithoutAToken) {
  fixtures::FakeHubPeak hub;
  hub.Answer({.tier = "peak"});
  auto env = BaseEnv();
  // Blanks around the address and a slash at its end must be removed before use. The last check
  // looks for the trimmed form in the log.
  env["TOVARIN_HUB_URL"] = " " + hub.URL() + "/ ";
  env["TOVARIN_PEAK_WINDOWS"] = "9-12";
  auto child = Start(dir_, env, {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  const std::string url = "http://" + ListenAddr(child->output) + "/hub/api/v1/billing/peak-window";

  net::Client client;
  for (int i = 0; i < 2; ++i) {
    // Taken before the request and compared with the time after it, in whole seconds, so the
    // server's timestamp is held between two readings of the same machine's clock.
    const int64_t before = Time::Now().Unix();
    auto resp = client.Do(Context(), {.method = "GET", .url = url});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200) << resp->body;
    auto body = ParseJson(resp->body);
    ASSERT_TRUE(body) << resp->body;
    // The bare object: exactly these two keys, no envelope.
    ASSERT_TRUE(body->is_object());
    EXPECT_EQ(body->size(), 2u) << resp->body;
    EXPECT_EQ((*body)["tier"], "peak");
    ASSERT_TRUE((*body)["server_ts"].is_number_integer()) << resp->body;
    EXPECT_GE((*body)["server_ts"].get<int64_t>(), before);
    EXPECT_LE((*body)["server_ts"].get<int64_t>(), Time::Now().Unix());
  }
  // The second answer came from the resolver's cache.
  EXPECT_EQ(hub.Hits(), 1);

  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);
  const std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
  EXPECT_NE(log.find("peak-pricing: TOVARIN_PEAK_WINDOWS 解析失败，回退默认"), std::string::npos) << log;
  EXPECT_NE(log.find("\"hub_url\":\"" + hub.URL() + "\""), std::string::npos) << log;
}

// Checks the rules that turn a requested model name and a tier into the model used, in the test's
// own process. The cases build on each other: an enabled default, then the same default disabled,
// then a database that no longer answers.
TEST_F(RunnerTest, SessionModelsFollowTheRegistryAndItsEnabledDefault) {
  fs::create_directories(dir_ / "data");
  auto db = storage::NewDB((dir_ / "data" / "tovarin.db").string());
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(storage::RunMigrations(Context(), **db));
  auto repo = llm::repository::NewModelRegistryRepository(*db, logging::Logger());
  ASSERT_TRUE(repo->AutoMigrate(Context()));
  std::shared_ptr<llm::ModelRegistryStore> store = llm::handler::NewModelRegistryAdapter(repo);
  for (const char* name : {"tovarin-flash", "qwen-max"}) {
    ASSERT_TRUE(store->Create(Context(), {.name = name, .provider = "p", .enabled = true}));
  }
  ASSERT_TRUE(store->SetDefault(Context(), "qwen-max"));
  // The installed rules are state of the whole process and would reach into later tests. The
  // destructor clears them even if an ASSERT leaves the test early, and being declared after the
  // store it runs while the store still exists.
  struct Reset {
    ~Reset() { llm::agent::testing::ResetModelResolve(); }
  } reset;

  InstallSessionModelRules(Context(), store, logging::Logger());
  EXPECT_EQ(llm::agent::ResolveSessionModel("", "pro"), "qwen-max");  // the enabled default pins
  EXPECT_EQ(llm::agent::ResolveSessionModel("tovarin-flash", ""), "tovarin-flash");
  EXPECT_EQ(llm::agent::ResolveSessionModel("deleted", ""), "qwen-max");  // not in the registry

  // A disabled default is not installed.
  llm::agent::testing::ResetModelResolve();
  auto def = store->Get(Context(), "qwen-max");
  ASSERT_TRUE(def && def->has_value());
  (*def)->enabled = false;
  ASSERT_TRUE(store->Update(Context(), **def));
  InstallSessionModelRules(Context(), store, logging::Logger());
  // With no default installed the tier decides, so an empty name with "pro" gives tovarin-pro.
  // Before, the same arguments gave qwen-max.
  EXPECT_EQ(llm::agent::ResolveSessionModel("", "pro"), "tovarin-pro");

  // A lookup that fails answers "no": the name is replaced.
  ASSERT_TRUE((*db)->Close());
  // The name qwen-max is still stored, but the closed database cannot confirm it. It is handled
  // like an unknown name, and with no default and no tier the result is tovarin-flash.
  EXPECT_EQ(llm::agent::ResolveSessionModel("qwen-max", ""), "tovarin-flash");
}

// The embedding router is built over the shared router at start: its default
// client is the gateway's built-in embedding model, and the user's gateway
// key reaches that client even after it was handed out.
TEST_F(RunnerTest, TheEmbeddingRouterGetsTheUserGatewayKey) {
  ScopedEnv env;
  env.Set("TOVARIN_MASTER_KEY", "runner-test-master-key");
  env.Set("LLM_NEWAPI_BASE_URL", "http://127.0.0.1:9/");
  env.Set("TOVARIN_DASHSCOPE_ROOT", "http://127.0.0.1:8");
  // A token from the machine running the test could otherwise give the client a key, while the
  // check below expects an empty one before the user's key is applied.
  env.Set("NEWAPI_SYSTEM_TOKEN", std::nullopt);
  auto db = storage::NewDB((dir_ / "models.db").string());
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(storage::RunMigrations(Context(), **db));
  ModelStores models;
  BuildModelStores(StoreDeps{.ctx = Context(), .db = *db}, models);
  ASSERT_TRUE(models.embeddings);

  auto client = models.embeddings->GetDefaultClient(Context());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->ModelName(), "tovarin-embedding");
  // The raw pointer refers to the object owned by client, which stays alive to the end of the
  // test. Using the same pointer before and after the key is applied shows that the existing
  // client was changed and not replaced.
  auto* openai = dynamic_cast<llm::OpenAIEmbeddingClient*>(client->get());
  ASSERT_NE(openai, nullptr);
  // The trailing slash is dropped here too, but "/v1" is not part of this address as it is in the
  // registry rows.
  EXPECT_EQ(openai->BaseURL(), "http://127.0.0.1:9");
  EXPECT_EQ(openai->APIKey(), "");
  ApplyUserGatewayKey(models, "user-gateway-key");
  EXPECT_EQ(openai->APIKey(), "user-gateway-key");
  EXPECT_EQ(models.llm->UserNewAPIKey(), "user-gateway-key");
  // The model router is closed before the database it was built over.
  models.llm->Close();
  EXPECT_TRUE((*db)->Close());
}

// The passthrough model endpoint end to end: without any model key a call
// answers 500 naming the missing key; with a registry row pointing at a
// loopback OpenAI-compatible service it streams the answer, and after the
// stop signal the call's usage row is in the ledger.
TEST_F(RunnerTest, PassthroughChatNamesTheMissingKeyThenStreamsARegistryModelIntoTheLedger) {
  const std::string secret = "runner-model-test-signing-secret-0123456789";
  const std::string master = "runner-model-test-master-key";
  auto env = BaseEnv();
  env["TOVARIN_AUTH_JWT_SECRET"] = secret;
  // The child and the test must use the same master key: the test encrypts the row's API key with
  // it further down, and the child has to decrypt it.
  env["TOVARIN_MASTER_KEY"] = master;
  // No model key from the host may leak in; the gateway address stays on loopback.
  for (const char* name :
       {"LLM_API_KEY", "LLM_API_URL", "NEWAPI_SYSTEM_TOKEN", "DASHSCOPE_API_KEY", "OPENAI_API_KEY", "OPENAI_BASE_URL",
        "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "DEEPSEEK_API_KEY", "LLM_ROUTER_MODE"}) {
    env[name] = "";
  }
  env["LLM_NEWAPI_BASE_URL"] = "http://127.0.0.1:9";
  auto pair = auth::NewJWTService(secret)->GenerateTokenPairForAccount("acct-1", "default", "user", "acct-1");
  ASSERT_TRUE(pair);
  net::Client client;
  // The address is a parameter because each start may take another port. The token is valid for
  // both starts, since the signing secret is set in the shared environment.
  auto chat = [&](const std::string& addr, const Json& body, bool with_token = true) {
    net::ClientRequest req{.method = "POST", .url = "http://" + addr + "/api/v4/llm/chat", .body = body.dump()};
    req.header.Set("Content-Type", "application/json");
    if (with_token) req.header.Set("Authorization", "Bearer " + pair->access_token);
    return client.Do(Context(), req);
  };
  const Json ask = {{"model", "tovarin-flash"}, {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};
  {
    auto child = Start(dir_, env, {"all", "-p", "0"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
    const std::string addr = ListenAddr(child->output);
    auto anonymous = chat(addr, ask, false);
    ASSERT_TRUE(anonymous) << anonymous.error().message();
    EXPECT_EQ(anonymous->status, 401);
    // Both forms of the call must fail in the same way: even with streaming asked for, the missing
    // key is reported as an ordinary JSON answer with status 500.
    for (bool stream : {false, true}) {
      Json body = ask;
      body["stream"] = stream;
      auto resp = chat(addr, body);
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, 500) << resp->body;
      auto json = ParseJson(resp->body);
      ASSERT_TRUE(json) << resp->body;
      EXPECT_EQ((*json)["code"], 50001);
      EXPECT_NE((*json)["message"].get<std::string>().find("api key 未配置"), std::string::npos) << resp->body;
    }
    ASSERT_EQ(kill(child->pid, SIGTERM), 0);
    ASSERT_EQ(child->Wait(std::chrono::seconds(10)), 0) << child->output;
  }

  // Lives in the test's process and is declared outside the block of the second child, so it can
  // answer until that child has stopped.
  fixtures::FakeModelService fake(fixtures::ModelServiceKind::kOpenAI);
  // "Hel" and "lo" are sent as separate pieces of the stream, so the body never contains "Hello"
  // in one run and the checks below look for each part. The usage given here, 11 and 2, is what
  // the ledger must show.
  fake.OnChat(fixtures::StreamReply(
      fixtures::OpenAIStream().Text("Hel").Text("lo").Finish("stop").Usage(11, 2).Done().String(), {.cuts = {40}}));
  const std::string db_path = (dir_ / "data" / "tovarin.db").string();
  {
    auto db = storage::NewDB(db_path);
    ASSERT_TRUE(db) << db.error().message();
    auto repo = llm::repository::NewModelRegistryRepository(*db, {});
    // Has to be set before the row is created, so that the key is stored in the form the backend
    // expects.
    repo->SetCrypto(*crypto::NewAPIKeyCrypto(master));
    ASSERT_TRUE(repo->AutoMigrate(Context()));
    llm::repository::ModelRegistryRow row;
    row.name = "fake-chat";
    row.provider = "openai";
    row.display_name = "fake-chat";
    row.api_key = "sk-fake-row-key";
    row.api_base = fake.BaseURL();
    row.is_custom = true;
    row.category = "llm";
    ASSERT_TRUE(repo->Create(Context(), row));
    ASSERT_TRUE((*db)->Close());
  }
  {
    auto child = Start(dir_, env, {"all", "-p", "0"});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
    const std::string addr = ListenAddr(child->output);
    Json body = ask;
    body["model"] = "fake-chat";
    body["stream"] = true;
    auto streamed = chat(addr, body);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(streamed->status, 200) << streamed->body;
    EXPECT_NE(streamed->body.find("Hel"), std::string::npos) << streamed->body;
    EXPECT_NE(streamed->body.find("lo"), std::string::npos) << streamed->body;
    EXPECT_NE(streamed->body.find("data: [DONE]"), std::string::npos) << streamed->body;
    // The service received the key in plain form, so the backend read the encrypted column,
    // decrypted it and used this row's key.
    EXPECT_EQ(fake.LastChat()->header.Get("Authorization"), "Bearer sk-fake-row-key");
    ASSERT_EQ(kill(child->pid, SIGTERM), 0);
    ASSERT_EQ(child->Wait(std::chrono::seconds(10)), 0) << child->output;
  }
  auto db = storage::NewDB(db_path);
  ASSERT_TRUE(db) << db.error().message();
  auto rows = (*db)->Query(Context(),
                           "SELECT provider, model, prompt_tokens, completion_tokens, total_tokens, status "
                           "FROM llm_token_usage_log");
  ASSERT_TRUE(rows) << rows.error().message();
  // A single row also shows that the two calls refused for the missing key in the first start left
  // nothing in the ledger.
  ASSERT_EQ(rows->size(), 1u);
  // The seeded rows of provider "openai" come first and carry no key, so no
  // "openai" provider is registered: the keyless placeholder carries the
  // call to the row's own base with the row's key.
  EXPECT_EQ((*rows)[0].Text("provider"), "openai-compat");
  EXPECT_EQ((*rows)[0].Text("model"), "fake-chat");
  EXPECT_EQ((*rows)[0].Int("prompt_tokens"), 11);
  EXPECT_EQ((*rows)[0].Int("completion_tokens"), 2);
  // The sum of the two counts from the stream: 11 + 2 = 13.
  EXPECT_EQ((*rows)[0].Int("total_tokens"), 13);
  EXPECT_EQ((*rows)[0].Text("status"), "ok");
  ASSERT_TRUE((*db)->Close());
}

// Starts the backend once per way of choosing the address: the port from the configuration, the
// port from the flag, and an IPv6 host from a file named with -c. Each time the address printed,
// the one that answers and the one logged must be the same.
TEST_F(RunnerTest, ListensWhereTheFlagsAndTheConfigurationSay) {
  const int configured = FreePort();
  const int flagged = FreePort();
  const int v6 = FreePort(true);
  // v6 is left out here on purpose. A machine without IPv6 gives 0 and only loses the third case.
  ASSERT_TRUE(configured && flagged);
  {
    // The file sets the host and no port. The port of that case comes from its -p flag, which wins
    // over the configured one because it is not 0.
    std::ofstream cfg(dir_ / "v6.yaml");
    cfg << "server:\n  host: \"::1\"\n";
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string addr;
  };
  std::vector<Case> cases = {
      {"-p 0 takes the configured port", {"all", "-p", "0"}, "127.0.0.1:" + std::to_string(configured)},
      {"--port wins", {"all", "--port", std::to_string(flagged)}, "127.0.0.1:" + std::to_string(flagged)},
  };
  if (v6) {
    cases.push_back({"an IPv6 host in brackets, -c names the file",
                     {"all", "-p", std::to_string(v6), "-c", (dir_ / "v6.yaml").string()},
                     "[::1]:" + std::to_string(v6)});
  }
  auto env = BaseEnv();
  env["TOVARIN_SERVER_PORT"] = std::to_string(configured);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Start(dir_, env, c.args);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
    EXPECT_EQ(ListenAddr(child->output), c.addr);
    net::Client client;
    auto health = client.Do(Context(), {.method = "GET", .url = "http://" + c.addr + "/api/v1/health"});
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->status, 200);
    ASSERT_EQ(kill(child->pid, SIGTERM), 0);
    EXPECT_EQ(child->Wait(std::chrono::seconds(20)), 0);
    EXPECT_NE(ReadFile(dir_ / "logs" / "tovarin.log").find(R"("addr":")" + c.addr + R"(","mode":"all-in-one")"),
              std::string::npos);
  }
}

// Makes two starts fail at different stages, first at listening and then at the migration. Both
// must end with status 1 and their own text in the output, and the first must also have released
// the database.
TEST_F(RunnerTest, StartFailuresEndWithTheirTextAndStatusOne) {
  // A port someone else holds.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening keeps the port occupied for the whole first part. The system chose the number, so
  // getsockname has to be asked for it.
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  {
    auto child = Start(dir_, BaseEnv(), {"all", "-p", std::to_string(ntohs(a.sin_port))});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(std::chrono::seconds(30)), 1);
    // The result is ignored on purpose. The call is there to let text written just before the exit
    // arrive in child->output before it is searched.
    child->WaitFor("<end of output>", std::chrono::seconds(1));
    EXPECT_NE(child->output.find("服务器异常退出: "), std::string::npos) << child->output;
    // The clean-up ran: the database was let go.
    EXPECT_FALSE(fs::exists(dir_ / "data" / "tovarin.db.instance.lock"));
  }
  close(holder);

  // A migration that cannot run: an object the migration must drop is a view.
  {
    auto db = storage::NewDB((dir_ / "data" / "tovarin.db").string());
    ASSERT_TRUE(db) << db.error().message();
    // SQLite does not drop a view with DROP TABLE, so the statement in the migration fails. The
    // first start already migrated this file, which shows that the migration runs on every start.
    ASSERT_TRUE((*db)->Exec(Context(), "CREATE VIEW badges AS SELECT 1 AS x"));
    ASSERT_TRUE((*db)->Close());
  }
  auto child = Start(dir_, BaseEnv(), {"all", "-p", "0"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(std::chrono::seconds(30)), 1);
  child->WaitFor("<end of output>", std::chrono::seconds(1));
  EXPECT_NE(child->output.find("数据库迁移失败: "), std::string::npos) << child->output;
  EXPECT_EQ(child->output.find("listening on"), std::string::npos);
}

// Starts once with a .env file and once without. In the first start the file must set the log
// level but lose on the port, and the debug lines it switches on are used to check the order of
// the router phases.
TEST_F(RunnerTest, DotenvFillsUnsetVariablesAndAllPhasesRunOnAnEmptyDatabase) {
  {
    std::ofstream dotenv(dir_ / ".env");
    // The port line loses to the environment; the log level is new.
    dotenv << "# start-up settings\nexport TOVARIN_LOG_LEVEL=\"debug\"\nTOVARIN_SERVER_PORT=1\n";
  }
  auto env = BaseEnv();
  env.erase("TOVARIN_LOG_LEVEL");
  auto child = Start(dir_, env, {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  EXPECT_EQ(child->output.find(".env 加载失败"), std::string::npos);
  const std::string addr = ListenAddr(child->output);
  // The file asks for port 1, but the environment already holds the variable, and a value that is
  // set is not overwritten.
  EXPECT_NE(addr, "127.0.0.1:1");
  net::Client client;
  auto health = client.Do(Context(), {.method = "GET", .url = "http://" + addr + "/api/v1/health"});
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  ASSERT_EQ(child->Wait(std::chrono::seconds(20)), 0);

  // One debug line per phase, in order, before the server starts.
  const std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
  // Same order as in buildRouter, thirteen entries. wireMemoryEmbeddings, declared among the
  // phases, is not one of them and has no number. A new phase shifts all later numbers, so the
  // array and the loop bound change together.
  const char* phases[] = {"routerPhaseFoundation", "routerPhaseEngine",    "routerPhaseTK01",
                          "routerPhaseV4Apps",     "routerPhaseInbound",   "routerPhaseKnowledge",
                          "routerPhaseChat",       "routerPhaseMCPTools",  "routerPhaseSubagents",
                          "routerPhaseWorkers",    "routerPhaseMarket",    "routerPhaseChatLLM",
                          "routerPhaseAgentRoutes"};
  size_t last = 0;
  for (int i = 0; i < 13; ++i) {
    // Rebuilds the log line in full, a tab between message and fields; the first is: router phase,
    // tab, {"phase":1,"name":"routerPhaseFoundation"}. Finding it at all shows that the level from
    // the .env file took effect, since these are debug lines.
    const std::string line = "router phase\t{\"phase\":" + std::to_string(i + 1) + ",\"name\":\"" + phases[i] + "\"}";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GT(at, last) << line;
    last = at;
  }
  EXPECT_GT(log.find("HTTP 服务器已启动"), last);

  // Without the file: one line on standard error, and the program starts.
  fs::remove(dir_ / ".env");
  auto plain = Start(dir_, BaseEnv(), {"all", "-p", "0"});
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->WaitFor("listening on")) << plain->output;
  EXPECT_NE(plain->output.find("[lite] .env 加载失败，使用系统环境变量: open .env: no such file or directory\n"),
            std::string::npos)
      << plain->output;
  ASSERT_EQ(kill(plain->pid, SIGTERM), 0);
  EXPECT_EQ(plain->Wait(std::chrono::seconds(20)), 0);
}

// Stops the backend with SIGINT, where other tests use SIGTERM, while a WebSocket is still open.
// The log must show every part closing once and in the fixed order, and the database must pass
// SQLite's own check afterwards.
TEST_F(RunnerTest, SigintStopsInOrderAndLeavesASoundDatabase) {
  const std::string secret = "sigint-test-signing-secret-0123456789";
  auto env = BaseEnv();
  env["TOVARIN_AUTH_JWT_SECRET"] = secret;
  auto child = Start(dir_, env, {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  const std::string addr = ListenAddr(child->output);

  // A live WebSocket client does not hold the stop.
  auto token = auth::NewJWTService(secret)->GenerateTokenPairForAccount("u1", "default", "user", "acct-1");
  ASSERT_TRUE(token);
  net::DialOptions page;
  page.header.Set("Origin", "http://localhost:5173");
  // The token travels in the query and not in a header, the way a browser page has to send it,
  // since its WebSocket interface cannot set headers. The Origin header plays the part of such a
  // page.
  auto ws = net::Dial(Context(), "ws://" + addr + "/ws?token=" + token->access_token, page);
  ASSERT_TRUE(ws) << ws.error().message();

  ASSERT_EQ(kill(child->pid, SIGINT), 0);
  // ws is still open here and is never closed by the test, so the exit within the time limit
  // depends on the backend ending the connection itself.
  EXPECT_EQ(child->Wait(std::chrono::seconds(20)), 0);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "tovarin.db.instance.lock"));

  const std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
  // The order is the point of this list: the parts that may still write are stopped before the
  // database is closed. A step moved in the stop sequence must be moved here too.
  const char* order[] = {"收到关停信号，开始优雅关闭",
                         "HTTP 服务器已关闭",
                         "WebSocket Hub 已关闭",
                         "ExtractionQueue 已停止（记忆异步提取 worker pool 已退出）",
                         "MCP Server 已关闭",
                         "数据库已关闭",
                         "服务器已安全关闭"};
  size_t last = 0;
  for (const char* line : order) {
    const auto at = Positions(log, line);
    // Exactly one occurrence, although the clean-up goes through the stop steps again after the
    // signal has run them: a step already done must not repeat.
    ASSERT_EQ(at.size(), 1u) << line;
    EXPECT_GT(at[0], last) << line;
    last = at[0];
  }
  EXPECT_NE(log.find(R"("signal":"interrupt")"), std::string::npos);
  EXPECT_EQ(log.find("HTTP 服务器关闭失败"), std::string::npos);

  auto db = storage::NewDB((dir_ / "data" / "tovarin.db").string());
  ASSERT_TRUE(db) << db.error().message();
  auto check = (*db)->QueryRow(Context(), "PRAGMA integrity_check");
  ASSERT_TRUE(check && *check);
  // SQLite answers this check with the single word "ok" if it finds no damage, and with
  // descriptions of the problems otherwise.
  EXPECT_EQ((*check)->Text("integrity_check"), "ok");
  EXPECT_TRUE((*db)->Close());
}

// Compares a start without sandbox settings with one that sets both. By default the backend
// creates data/files and announces it; a root given from outside is only passed on. The same two
// starts cover the warning about a variable no longer used.
TEST_F(RunnerTest, StartUpPublishesTheSandboxRootAndModeAndWarnsOfObsoleteVariables) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool root_created;
    std::string mode_line;
  };
  const std::string custom = (dir_ / "custom-root").string();
  // An empty value counts as not set: the first case gets the defaults for root and mode, and the
  // second gets no warning about LLM_MODEL. Each case has to carry an LLM_MODEL entry, because
  // at() further down throws on a missing key.
  const Case cases[] = {
      {"nothing set", {{"TOVARIN_MCP_FILE_ROOT", ""}, {"SANDBOX_MODE", ""}, {"LLM_MODEL", "gpt-old"}}, true,
       R"({"sandbox_mode":"appcontainer","file_root":"data/files"})"},
      {"both set", {{"TOVARIN_MCP_FILE_ROOT", custom}, {"SANDBOX_MODE", "host"}, {"LLM_MODEL", ""}}, false,
       R"({"sandbox_mode":"host","file_root":")" + custom + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are removed before each case. Otherwise the data/files and the log lines of the
    // first case would still be there when the second is checked.
    fs::remove_all(dir_ / "data");
    fs::remove_all(dir_ / "logs");
    auto env = BaseEnv();
    for (const auto& [k, v] : c.env) env[k] = v;
    StartAndStop(dir_, env);
    const std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
    EXPECT_EQ(fs::is_directory(dir_ / "data" / "files"), c.root_created);
    // Holds in both cases: in the first nobody names this folder, and in the second the backend
    // uses the path without creating it.
    EXPECT_FALSE(fs::exists(custom));
    const auto set_line = log.find(R"(文件沙箱根目录已设置	{"path":"data/files","from_home_file":false})");
    // The line about setting the root and the creation of the folder belong together, so the same
    // flag decides both.
    EXPECT_EQ(set_line != std::string::npos, c.root_created) << log;
    EXPECT_NE(log.find("TP84-A2: 沙箱模式已就位\t" + c.mode_line), std::string::npos) << log;
    const auto obsolete = Positions(log, "检测到已废弃的环境变量");
    if (c.env.at("LLM_MODEL").empty()) {
      EXPECT_TRUE(obsolete.empty());
    } else {
      ASSERT_EQ(obsolete.size(), 1u);
      EXPECT_NE(log.find(R"({"env_var":"LLM_MODEL","value":"gpt-old"})", obsolete[0]), std::string::npos);
    }
  }
}

// Blocks one table and checks that the damage stays local: the start succeeds, routes of later
// phases answer, and the guard in front of the tools is mounted all the same.
TEST_F(RunnerTest, APhaseThatCannotBuildAPieceLetsTheLaterOnesRun) {
  {
    // The approval table cannot be made: a view holds its name.
    fs::create_directories(dir_ / "data");
    auto db = storage::NewDB((dir_ / "data" / "tovarin.db").string());
    ASSERT_TRUE(db) << db.error().message();
    // The start finds a database with nothing but this view in it. SQLite keeps tables and views
    // in one namespace, so a table of this name cannot be created.
    ASSERT_TRUE((*db)->Exec(Context(), "CREATE VIEW approval_requests AS SELECT 1 AS x"));
    ASSERT_TRUE((*db)->Close());
  }
  auto child = Start(dir_, BaseEnv(), {"all", "-p", "0"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor("listening on")) << child->output;
  const std::string addr = ListenAddr(child->output);
  net::Client client;
  // Phase 12's route and the health route answer all the same.
  for (const char* path : {"/hub/api/v1/billing/peak-window", "/api/v1/health"}) {
    auto resp = client.Do(Context(), {.method = "GET", .url = "http://" + addr + path});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200) << path;
  }
  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  ASSERT_EQ(child->Wait(std::chrono::seconds(20)), 0);
  const std::string log = ReadFile(dir_ / "logs" / "tovarin.log");
  // The position of this line is the starting point of the next search, so the guard must have
  // been mounted after the failure and not before it.
  const auto degraded = log.find("E2: approval_requests 表 AutoMigrate 失败");
  ASSERT_NE(degraded, std::string::npos) << log;
  // Phase 8 ran after it and put the tools behind the guard.
  EXPECT_NE(log.find("E2: 高危动作守卫已挂载到 MCPToolExecutor", degraded), std::string::npos);
}

}  // namespace
}  // namespace tovarin::app
