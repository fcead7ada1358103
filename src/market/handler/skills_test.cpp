/*
 * Checks the skill endpoints at the HTTP level, over a real skill repository on a test database.
 * Most tests hand a request straight to an in-process engine: the fixture mounts the routes, Call
 * and Upload build the request and return the answer, and Stored seeds rows without going through
 * the endpoints. Successful JSON answers are read from "data", refusals from "message". The last
 * test talks to a running server over one socket instead, because it watches the memory of the
 * process and whether the connection survives.
 */
#include "market/handler/skills.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/record.hpp"
#include "common/test_util.hpp"
#include "fixtures/raw_http.hpp"
#include "net/server.hpp"
#include "net/testing.hpp"
#include "storage/skill_repository.hpp"
#include "storage/test_support.hpp"

namespace tovarin::market::handler {
namespace {

namespace fs = std::filesystem;

struct Upload {
  std::string field;
  std::string filename;  // "" for a plain field
  std::string data;
};

// Each part ends in the CRLF that belongs to the next delimiter, so data arrives without an added
// byte, which the size limit test depends on. A part without a filename gets no Content-Type
// either and is read as a plain form value. The boundary has to match the one Upload puts in its
// header.
std::string Multipart(const std::vector<Upload>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--XBOUNDARY\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--XBOUNDARY--\r\n";
}

// An "agentskills" document of exactly n bytes.
std::string SkillDoc(size_t n) {
  std::string doc = "# Skill: big\n";
  // The heading takes 13 bytes and resize pads the rest, so n = 1048576 gives the heading and
  // 1048563 filler bytes. An n below 13 would cut into the heading.
  doc.resize(n, 'x');
  return doc;
}

class SkillEndpointsTest : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because the repository is built on its db_.
    DBFixture::SetUp();
    repo = storage::NewSkillRepository(db_, {});
    scripts = (files.path() / "data" / "skills").string();
    // The token check: a bearer token is all it wants here.
    auto auth = [](net::Request& c) {
      // Without the return, Next would still run the handler after the 401.
      if (c.GetHeader("Authorization").empty()) return c.AbortWithStatus(401);
      c.Next();
    };
    MountSkillRoutes(engine, auth, NewSkillLiteHandler(repo, scripts));
  }

  net::testing::Answer Call(std::string method, std::string target, std::string body = "",
                            std::string type = "application/json", bool token = true) {
    net::testing::Call call{.method = std::move(method), .target = std::move(target)};
    if (token) call.header.Set("Authorization", "Bearer t");
    if (!body.empty()) call.header.Set("Content-Type", type);
    call.body = std::move(body);
    return net::testing::Serve(engine, std::move(call));
  }
  // The type is written as struct Upload because this method hides the plain name inside the
  // class.
  net::testing::Answer Upload(const std::vector<struct Upload>& parts) {
    return Call("POST", "/api/v1/skills/import", Multipart(parts), "multipart/form-data; boundary=XBOUNDARY");
  }
  // Goes through the repository so that a test can pick status and tenant directly. A failed save
  // is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the
  // caller then goes on with an empty skill.
  storage::evolution::Skill Stored(std::string name, std::string status, std::string tenant = "default") {
    auto s =
        repo->Save(Context(), {.name = std::move(name), .status = std::move(status), .tenant_id = std::move(tenant)});
    EXPECT_TRUE(s) << ErrText(s);
    return s ? *s : storage::evolution::Skill{};
  }

  testutil::TempDir files;
  std::string scripts;
  std::shared_ptr<storage::SkillRepository> repo;
  net::Engine engine;
};

// There are 105 active skills but 100 are expected, so the total shows a cap and not the number of
// matches. The skill of tenant t2 is active as well and would pass the status check, which is why
// its name is tested too.
TEST_F(SkillEndpointsTest, TheListNeedsNoTokenAndShowsOnlyActiveSkillsOfDefault) {
  Stored("draft", "draft");
  Stored("off", "disabled");
  Stored("elsewhere", "active", "t2");
  for (int i = 0; i < 105; ++i) Stored("s" + std::to_string(i), "active");
  auto a = Call("GET", "/api/v1/skills", "", "", false);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json data = a.JSON()["data"];
  EXPECT_EQ(data["total"], 100);
  for (const auto& s : data["skills"]) {
    EXPECT_EQ(s["status"], "active");
    EXPECT_EQ(s["enabled"], true);
    EXPECT_NE(s["name"], "elsewhere");
  }
  EXPECT_EQ(Call("POST", "/api/v1/skills", R"({"name":"x"})", "application/json", false).status, 401);
}

TEST_F(SkillEndpointsTest, CreateUpdateGetDelete) {
  auto created =
      Call("POST", "/api/v1/skills", R"({"name":" 周报 ","category":"office","enabled":false,"config":{"k":1}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const Json s = created.JSON()["data"];
  EXPECT_EQ(s["name"], "周报");
  // Creating with enabled false still gives a draft; the same flag in the PUT below is what turns
  // the status into disabled.
  EXPECT_EQ(s["status"], "draft");
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["category"], "office");
  EXPECT_EQ(s["config"], (Json{{"k", 1}}));
  const std::string id = s["id"];

  auto off = Call("PUT", "/api/v1/skills/" + id, R"({"enabled":false})");
  EXPECT_EQ(off.JSON()["data"]["status"], "disabled");
  // A blank name counts as not given: the update succeeds and keeps the old name and the status
  // set before.
  auto blank = Call("PUT", "/api/v1/skills/" + id, R"({"name":"   "})");
  ASSERT_EQ(blank.status, 200);
  EXPECT_EQ(blank.JSON()["data"]["name"], "周报");
  EXPECT_EQ(blank.JSON()["data"]["status"], "disabled");
  EXPECT_EQ(Call("GET", "/api/v1/skills/" + id).JSON()["data"]["id"], id);

  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  };
  // The %20 decodes to a blank id, which is answered with 400 before it can end as a 404. The JSON
  // import does not trim the format, hence the two spaces in the expected message, while the
  // upload does. These rows use id, so they must run before the skill is deleted.
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/v1/skills", R"({"name":"  "})", 400, "技能名称不能为空"},
           {"POST", "/api/v1/skills", "{", 400, "请求参数无效"},
           {"GET", "/api/v1/skills/%20", "", 400, "技能 ID 缺失"},
           {"GET", "/api/v1/skills/nope", "", 404, "技能不存在"},
           {"PUT", "/api/v1/skills/nope", "{}", 404, "技能不存在"},
           {"PUT", "/api/v1/skills/" + id, "[1", 400, "请求参数无效"},
           {"DELETE", "/api/v1/skills/nope", "", 404, "技能不存在"},
           {"POST", "/api/v1/skills/import", R"({"format":" ","data":"x"})", 400, "format 不能为空"},
           {"POST", "/api/v1/skills/import", R"({"format":"tovarin","data":" "})", 400, "data 不能为空"},
           {"POST", "/api/v1/skills/import", R"({"format":" agentskills","data":"# Skill: a"})", 400,
            "导入技能失败: unsupported format:  agentskills"},
           {"GET", "/api/v1/skills/" + id + "/export?format=json", "", 400, "导出技能失败: unsupported format: json"},
       }) {
    auto a = Call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << a.body;
    EXPECT_EQ(a.JSON()["message"], c.message) << c.method << " " << c.target;
  }
  auto gone = Call("DELETE", "/api/v1/skills/" + id);
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(gone.JSON()["data"], (Json{{"deleted", true}, {"id", id}}));
}

TEST_F(SkillEndpointsTest, ImportsTakeJSONOrAnUploadUpTo1MiB) {
  auto json =
      Call("POST", "/api/v1/skills/import", R"({"format":"agentskills","data":"# Skill: 导入\n## Description\nd\n"})");
  ASSERT_EQ(json.status, 201) << json.body;
  EXPECT_EQ(json.JSON()["data"]["name"], "导入");

  auto trimmed = Upload({{"file", "SKILL.md", "# Skill: up\n"}, {"format", "", " agentskills"}});
  ASSERT_EQ(trimmed.status, 201) << trimmed.body;
  EXPECT_EQ(trimmed.JSON()["data"]["raw_content"], "# Skill: up\n");

  // 1048576 bytes is the last size accepted. The route's body limit leaves 64 KiB for the framing,
  // so the upload with one byte more still reaches the handler and gets its message.
  EXPECT_EQ(Upload({{"file", "SKILL.md", SkillDoc(1048576)}}).status, 201);
  auto big = Upload({{"file", "SKILL.md", SkillDoc(1048577)}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.JSON()["message"], "SKILL.md 文件超过 1MB 限制");
  EXPECT_EQ(Upload({{"format", "", "tovarin"}}).JSON()["message"], "缺少 file 字段（SKILL.md 文件）");
}

TEST_F(SkillEndpointsTest, ScriptsGoBelowTheSkillsFolderUnderTheirLastNames) {
  // The C++ literal sends two backslashes for each separator, the quoted-string escape for one.
  // Both path styles are covered that way: a/b/run.sh must become run.sh, and c\d\tool.py must
  // become tool.py.
  auto a = Upload({{"file", "SKILL.md", "# Skill: s\n"},
                   {"scripts[]", "a/b/run.sh", "echo hi\n"},
                   {"scripts[]", "c\\\\d\\\\tool.py", "print(1)\n"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const Json s = a.JSON()["data"];
  const std::string id = s["id"];
  EXPECT_EQ(s["config"]["scripts"], Json::array({id + "/scripts/run.sh", id + "/scripts/tool.py"}));
  const fs::path dir = fs::path(scripts) / id / "scripts";
  EXPECT_TRUE(fs::exists(dir / "run.sh"));
  EXPECT_TRUE(fs::exists(dir / "tool.py"));
  // Exactly 0644 is expected, so scripts are stored without an execute bit.
  EXPECT_EQ(fs::status(dir / "run.sh").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A bad name stops the upload; what was done before it stays.
  auto bad = Upload(
      {{"file", "SKILL.md", "---\nname: kept\n---\n"}, {"scripts[]", "ok.sh", "x"}, {"scripts[]", "bad name.sh", "y"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.JSON()["message"], "脚本文件名不合法: bad name.sh（只允许字母、数字、点、下划线、连字符）");
  auto listed = repo->ListSkills(Context(), "default", "", "draft", 100, 0);
  ASSERT_TRUE(listed);
  bool kept = false;
  for (const auto& k : *listed) {
    if (k.name != "kept") continue;
    kept = true;
    EXPECT_TRUE(fs::exists(fs::path(scripts) / k.id / "scripts" / "ok.sh"));
    // An upload that stopped halfway leaves no script list on the skill, although ok.sh is already
    // on disk.
    EXPECT_FALSE(k.tool_definition && k.tool_definition->contains("scripts"));
  }
  EXPECT_TRUE(kept);

  // An id that is not a plain folder name writes nothing outside the root.
  auto escape =
      Upload({{"file", "s.yaml", "id: ../x\nname: esc\n"}, {"format", "", "tovarin"}, {"scripts[]", "e.sh", "z"}});
  // With the root at data/skills, the id ../x would lead to data/x, which is the path checked
  // below.
  EXPECT_EQ(escape.status, 500);
  EXPECT_TRUE(HasPrefix(escape.JSON()["message"].get<std::string>(), "创建脚本目录失败: "));
  EXPECT_FALSE(fs::exists(fs::path(scripts).parent_path() / "x"));
}

TEST_F(SkillEndpointsTest, ExportAnswersTheDocumentItself) {
  const auto s = Stored("导出", "active");
  auto yaml = Call("GET", "/api/v1/skills/" + s.id + "/export?format=%20tovarin%20");
  ASSERT_EQ(yaml.status, 200);
  EXPECT_EQ(yaml.header.Get("Content-Type"), "application/yaml; charset=utf-8");
  EXPECT_TRUE(HasPrefix(yaml.body, "id: " + s.id + "\n")) << yaml.body;
  auto md = Call("GET", "/api/v1/skills/" + s.id + "/export");
  EXPECT_EQ(md.header.Get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(md.body, "# Skill: 导出\n\n## Description\n\n\n\n");
  EXPECT_TRUE(md.header.Get("Content-Disposition").empty());
}

TEST(SkillAnswerForm, TimesAreUTCWholeSecondsOrEmpty) {
  storage::evolution::Skill s{.id = "i", .status = "active"};
  auto unset = ToJson(skillFromDomain(s));
  EXPECT_EQ(unset["created_at"], "");
  EXPECT_EQ(unset["updated_at"], "");
  EXPECT_FALSE(unset.contains("config"));
  EXPECT_FALSE(unset.contains("tags"));
  // The time is given at UTC+8, where the clock already reads 06:13:20 on the next day, so the
  // answer has to be converted. The 0.999 seconds are cut off, not rounded up to 21.
  s.created_at = Time::FromUnix(1700000000, 999000000, 8 * 3600);
  EXPECT_EQ(skillFromDomain(s).created_at, "2023-11-14T22:13:20Z");
}

// The resident set of this process in bytes (0 when /proc cannot tell).
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * sysconf(_SC_PAGESIZE);
}

// Hostile documents sent to a live server: each is refused with the format's
// error, the process does not balloon while reading it, and the connection
// keeps answering afterwards.
class SkillEndpointsLive : public storage::testing::DBFixture {};

TEST_F(SkillEndpointsLive, HostileImportsAreRefusedAndTheConnectionKeepsAnswering) {
  auto engine = std::make_shared<net::Engine>();
  MountSkillRoutes(*engine, [](net::Request& c) { c.Next(); },
                   NewSkillLiteHandler(storage::NewSkillRepository(db_, {}), dir_.File("skills")));
  net::Server server(engine);
  ASSERT_TRUE(server.Start());
  auto conn = fixtures::RawConn::Dial(server.Port());
  ASSERT_TRUE(conn);

  // List a holds 10 items and each list from b to i holds ten aliases of the one before, so i
  // stands for 10^9 items in a text of under 500 bytes.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", " : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"brackets", "name: " + std::string(100000, '['),
       "导入技能失败: tovarin 导入失败: yaml: document nested deeper than 64 levels"},
      {"alias bomb", bomb + "tooldefinition: {k: *i}\n",
       "导入技能失败: tovarin 导入失败: yaml: document expands to more than 100000 nodes"},
  };
  const int64_t before = ResidentBytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Json{{"format", "tovarin"}, {"data", c.data}}.dump();
    ASSERT_TRUE(conn->Send("POST /api/v1/skills/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    auto refused = conn->ReadResponse();
    ASSERT_TRUE(refused) << ErrText(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
    EXPECT_EQ(ParseJson(refused->body).value_or(Json())["message"], c.want) << refused->body;

    // Using the same connection again also shows that the refused request left no unread bytes in
    // the stream.
    ASSERT_TRUE(conn->Send("GET /api/v1/skills HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto list = conn->ReadResponse();
    ASSERT_TRUE(list) << ErrText(list);
    EXPECT_EQ(list->status, 200) << list->body;
  }
  // A bomb read out would take gigabytes; the bound only has to tell that
  // apart from the few megabytes of a refusal under the sanitizers.
  const int64_t grown = ResidentBytes() - before;
  RecordProperty("resident_growth_bytes", std::to_string(grown));
  EXPECT_LT(grown, int64_t{256} << 20);
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace tovarin::market::handler
