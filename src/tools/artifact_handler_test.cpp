/*
 * Drives the artifact list and download handlers through real routes on an engine, backed by a
 * test database and a sandbox directory. The fixture wires repository, log capture, handler and
 * routes before each test; a test then inserts rows, writes files and sends requests through that
 * engine. Rows and files are created separately, which lets a test describe a file that is absent
 * or lies outside the sandbox. Two tests stand apart from the fixture: one checks file name
 * cleaning directly, the other a handler built with no repository.
 */
#include "tools/artifact_handler.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"
#include "storage/test_support.hpp"

namespace tovarin::tools {
namespace {

class Artifacts : public storage::testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    root_ = dir_.File("sandbox");
    // Put opens files below this directory and creates no folders itself, so the root has to exist
    // before a test writes to it.
    std::filesystem::create_directories(root_);
    env_.Set(persistence::kFileRootEnv, root_);
    repo_ = storage::NewArtifactRepository(db_);
    handler_ = NewArtifactHandler(repo_, logging::NewCaptureLogger(capture_));
    auto g = engine_.Group("/api/v1/chat/conversations");
    // The lambda holds its own shared_ptr copy, so the route keeps the handler alive independently
    // of handler_.
    g.GET("/:id/artifacts", [h = handler_](net::Request& c) { h->ListArtifacts(c); });
    g.GET("/:id/artifacts/:artifactID/download", [h = handler_](net::Request& c) { h->DownloadArtifact(c); });
  }

  // Stores the path exactly as given and never touches the disk. Tests build their URLs from the
  // id in the returned row. EXPECT is used because gtest's ASSERT macros need a function returning
  // void.
  storage::ArtifactRow Add(const std::string& conv, const std::string& name, const std::string& path,
                           const std::string& mime = "text/plain") {
    storage::ArtifactRow row;
    row.conversation_id = conv;
    row.file_name = name;
    row.file_path = path;
    row.mime_type = mime;
    EXPECT_TRUE(repo_->Create(Context::Background(), &row));
    return row;
  }
  void Put(const std::string& rel, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // request reads them; binary mode keeps the length exact.
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  net::testing::Answer Get(const std::string& target) { return net::testing::Get(engine_, target); }
  static std::string Download(const std::string& conv, const std::string& id) {
    return "/api/v1/chat/conversations/" + conv + "/artifacts/" + id + "/download";
  }

  std::string root_;
  ScopedEnv env_;
  std::shared_ptr<storage::ArtifactRepository> repo_;
  std::shared_ptr<logging::LogCapture> capture_ = std::make_shared<logging::LogCapture>();
  std::shared_ptr<ArtifactHandler> handler_;
  net::Engine engine_;
};

TEST_F(Artifacts, ListLimitsAndEntries) {
  // A conversation without artifacts answers an empty array, not null or a missing field.
  EXPECT_EQ(Get("/api/v1/chat/conversations/c1/artifacts").JSON()["data"], Json::array());
  EXPECT_EQ(Get("/api/v1/chat/conversations/c1/artifacts").JSON()["code"], 0);
  // 520 rows exceed the largest page of 500 and still leave a short last page for the offset case.
  for (int i = 0; i < 520; ++i) Add("c1", "f.txt", "f.txt");
  struct Case {
    const char* query;
    size_t want;
  };
  // A missing, zero, negative or unreadable limit gives 100 rows, and 1000 is cut to 500. Offset
  // 515 leaves 520 - 515 = 5 rows, while a negative offset still yields a full page of 10.
  const Case cases[] = {{"", 100}, {"?limit=0", 100}, {"?limit=-3", 100}, {"?limit=abc", 100},
                        {"?limit=1000", 500}, {"?limit=10&offset=515", 5}, {"?limit=10&offset=-1", 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(Get(std::string("/api/v1/chat/conversations/c1/artifacts") + c.query).JSON()["data"].size(), c.want)
        << c.query;
  }

  storage::ArtifactRow row;
  row.id = "a-time";
  row.conversation_id = "c2";
  row.file_name = "r.md";
  row.file_path = "r.md";
  // 08:00 at +08:00 is midnight UTC, so the entry must show the same instant converted to UTC.
  row.created_at = *ParseRFC3339("2024-05-01T08:00:00+08:00");
  ASSERT_TRUE(repo_->Create(Context::Background(), &row));
  const Json entry = Get("/api/v1/chat/conversations/c2/artifacts").JSON()["data"][0];
  EXPECT_EQ(entry["created_at"], "2024-05-01T00:00:00Z");
  EXPECT_FALSE(entry.contains("source_agent"));
  // Comparing the whole text also pins the field order and shows that empty tenant_id, ext and
  // mime_type stay in, unlike source_agent.
  EXPECT_EQ(Dump(entry),
            R"({"id":"a-time","tenant_id":"","conversation_id":"c2","file_name":"r.md","file_path":"r.md","ext":"",)"
            R"("size":0,"mime_type":"","created_at":"2024-05-01T00:00:00Z"})");
}

TEST_F(Artifacts, Download) {
  Put("report.md", "# report");
  // The stored name carries a folder, a quote, a CR and an LF; the header must hold only
  // "report.md", since a raw quote or line break would end the value early.
  const auto ok = Add("c1", "sub/rep\"o\rr\nt.md", "report.md", "text/markdown");
  auto a = Get(Download("c1", ok.id));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "# report");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/markdown");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"report.md\"");
  EXPECT_EQ(a.header.Get("Content-Length"), "8");

  // Nothing of this name survives cleaning, so the fallback "artifact" is sent, and the empty MIME
  // type becomes the generic binary one.
  const auto untyped = Add("c1", "\x01\x02", "report.md", "");
  a = Get(Download("c1", untyped.id));
  EXPECT_EQ(a.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.header.Get("Content-Disposition"), "attachment; filename=\"artifact\"");

  // Another conversation's artifact: refused, with both ids logged.
  a = Get(Download("c9", ok.id));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.JSON()["message"], "产物不属于该会话");
  EXPECT_EQ(capture_->Find({"conversation_id 不匹配", "c9", "c1"}).size(), 1u);

  struct Case {
    std::string target;
    int status;
    int code;
    std::string message;
  };
  // Three rows that fail at different stages: no file on disk, a path that climbs out of the root,
  // and ".", which is the root directory itself and exists but cannot be read as a file.
  const auto gone = Add("c1", "gone.txt", "gone.txt");
  const auto outside = Add("c1", "x.txt", "../outside.txt");
  const auto folder = Add("c1", "d", ".");
  const Case cases[] = {
      {Download("c1", "nope"), 404, 40400, "产物不存在"},
      {Download("c1", gone.id), 404, 40400, "产物文件不存在"},
      {Download("c1", outside.id), 400, 40001, "产物路径不合法"},
      {Download("c1", folder.id), 500, 50001, "读取产物文件失败"},
  };
  for (const auto& c : cases) {
    a = Get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.JSON()["code"], c.code) << c.target;
    EXPECT_EQ(a.JSON()["message"], c.message) << c.target;
  }
}

// Both slash kinds separate folders, and a trailing one does not empty the name: "dir/" gives
// "dir". Names with nothing usable left, ".." included, become "artifact", while non-ASCII text is
// kept.
TEST(SanitizeFileName, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "artifact"},          {"a/b/c.txt", "c.txt"},      {"a\\b\\c.txt", "c.txt"}, {"dir/", "dir"},
      {"\"q\".md", "q.md"},      {"\r\n\t", "artifact"},     {"..", "artifact"},       {"报告.md", "报告.md"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeFileName(in), want) << in;
}

TEST(ArtifactHandlerWithoutRepo, Answers503) {
  net::Engine e;
  auto h = NewArtifactHandler(nullptr, logging::Logger());
  e.GET("/c/:id/artifacts", [h](net::Request& c) { h->ListArtifacts(c); });
  auto a = net::testing::Get(e, "/c/x/artifacts");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.JSON()["code"], 50300);
}

}  // namespace
}  // namespace tovarin::tools
