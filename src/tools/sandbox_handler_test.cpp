/*
 * Drives the sandbox endpoints through an in-process router and checks both the answers and what
 * they leave on disk. The fixture builds a base folder holding the sandbox root and a home folder,
 * so a test can move or even delete the root without affecting another. Requests go through Call,
 * for which Update and Upload build the bodies, while Put seeds files directly on disk. The store
 * and a counting ticker are kept beside the handler to expose side effects that the answers don't
 * show. The last test calls the path helpers and the constructor without the fixture.
 */
#include "tools/sandbox_handler.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "net/router.hpp"
#include "net/testing.hpp"

namespace tovarin::tools {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Records the calls without running any clean-up, so a test can check that a root switch stops and
// restarts it exactly once.
class CountingTicker : public FileTickerController {
 public:
  void StartFileCleanupTicker() override { ++starts; }
  void StopFileCleanupTicker() override { ++stops; }
  int starts = 0;
  int stops = 0;
};

// Reads raw bytes. A file that can't be opened yields an empty string, so a comparison with
// non-empty text also fails when the file is missing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The framework makes a new fixture object for each test, so the folders, routes and ticker counts
// start afresh.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    // Symbolic links in the temporary path are resolved first, because the tests compare whole
    // path strings with the ones the handler reports.
    base_ = ::realpath(tmp_.path().c_str(), buf);
    root_ = base_ + "/root";
    fs::create_directories(root_);
    fs::create_directories(base_ + "/home");
    // The environment and the store start on the same root. A switch changes both, and the
    // rollback test expects both to be back at root_.
    env_.Set(persistence::kFileRootEnv, root_);
    env_.Set(persistence::kHomeEnv, base_ + "/home");
    store_ = persistence::NewDiskFileStore(root_);
    SandboxGuards guards;
    // Explicit guards keep the results independent of the working directory and program folder of
    // the test run. The work/data folder isn't created here; UpdateConfigRefusals makes it itself.
    guards.protected_dirs = {base_ + "/work/data", base_ + "/home"};
    guards.exe_dir = base_ + "/app";
    // The 1 is the upload limit in MiB, which the Upload test exceeds by one byte. ticker_ is
    // already set, since member initializers run before SetUp.
    handler_ = NewSandboxHandler(store_, ticker_, 1, logging::Logger(), guards);
    auto g = engine_.Group("/api/v1/sandbox");
    // Each route copies this shared pointer, so the handler lives as long as the routes that call
    // it.
    auto h = handler_;
    g.GET("/config", [h](net::Request& c) { h->GetConfig(c); });
    g.PUT("/config", [h](net::Request& c) { h->UpdateConfig(c); });
    g.GET("/tree", [h](net::Request& c) { h->GetTree(c); });
    g.GET("/file", [h](net::Request& c) { h->DownloadFile(c); });
    g.DELETE("/file", [h](net::Request& c) { h->DeleteFile(c); });
    g.POST("/dir", [h](net::Request& c) { h->CreateDir(c); });
    g.POST("/upload", net::BodyLimitAnsweredByHandler(-1), [h](net::Request& c) { h->UploadFile(c); });
  }
  net::testing::Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& type = "application/json") {
    net::testing::Call call;
    call.method = method;
    call.target = target;
    call.body = body;
    // A request without a body carries no Content-Type.
    if (!body.empty()) call.header.Set("Content-Type", type);
    return net::testing::Serve(engine_, std::move(call));
  }
  // Returns the JSON envelope and drops the HTTP status, so callers judge the outcome by "code",
  // where 0 means success.
  Json Update(const std::string& root) {
    return Call("PUT", "/api/v1/sandbox/config", Dump(Json{{"root", root}})).JSON();
  }
  // Writes under the original root_, even after a test has moved the store elsewhere. Parent
  // folders are made first because opening an output file doesn't create them.
  void Put(const std::string& rel, const std::string& text = "x") const {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  // Builds the multipart body by hand, which lets a test leave out the file part or send a path
  // that leaves the root.
  net::testing::Answer Upload(const std::vector<std::pair<std::string, std::string>>& files, const std::string& path) {
    std::string body;
    auto part = [&](const std::string& disposition, const std::string& data) {
      body += "--B0und\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + data + "\r\n";
    };
    // Each file goes under the same field name, "file".
    for (const auto& [name, data] : files) part("name=\"file\"; filename=\"" + name + "\"", data);
    if (!path.empty()) part("name=\"path\"", path);  // after the files: the whole body is read first
    // The two dashes after the boundary mark the end of the whole form, unlike the boundaries
    // between parts.
    body += "--B0und--\r\n";
    return Call("POST", "/api/v1/sandbox/upload", body, "multipart/form-data; boundary=B0und");
  }

  TempDir tmp_;
  std::string base_, root_;
  ScopedEnv env_;
  std::shared_ptr<persistence::DiskFileStore> store_;
  std::shared_ptr<CountingTicker> ticker_ = std::make_shared<CountingTicker>();
  std::shared_ptr<SandboxHandler> handler_;
  net::Engine engine_;
};

TEST_F(Sandbox, UpdateConfigRefusals) {
  fs::create_directories(base_ + "/work/data");
  struct Case {
    std::string root;
    int code;
    std::string message;
  };
  // The cases cover an empty root after trimming, a relative path, system folders and the guards.
  // "/USR/lib" is refused as "/usr", showing that case is ignored and that the message names the
  // blocked entry, not the input. base_/work is refused because it contains the protected data
  // folder, and base_/home because it is one.
  const Case cases[] = {
      {"   ", 40001, "root 路径不能为空"},
      {"data/files", 40001, "请输入绝对路径（含盘符，如 D:\\Tovarin），收到: \"data/files\""},
      {"/etc/x", 40300, "禁止使用系统目录作为沙箱根: /etc"},
      {"/USR/lib", 40300, "禁止使用系统目录作为沙箱根: /usr"},
      {"/", 40300, "禁止使用系统目录作为沙箱根: /"},
      {base_ + "/work", 40300, "禁止使用系统目录作为沙箱根: " + base_ + "/work/data"},
      {base_ + "/home", 40300, "禁止使用系统目录作为沙箱根: " + base_ + "/home"},
  };
  for (const auto& c : cases) {
    const Json r = Update(c.root);
    EXPECT_EQ(r["code"], c.code) << c.root;
    EXPECT_EQ(r["message"], c.message) << c.root;
  }
  // A refusal must come before the switch begins: the store keeps its root and the clean-up isn't
  // even stopped.
  EXPECT_EQ(store_->Root(), root_);
  EXPECT_EQ(ticker_->stops, 0);
  EXPECT_EQ(Call("PUT", "/api/v1/sandbox/config", "{").JSON()["code"], 40001);
}

TEST_F(Sandbox, UpdateConfigSwitchesAndWarns) {
  const std::string next = base_ + "/app/box";
  // The trailing slash is dropped, so the answer, the store, the environment and the saved file
  // all hold the same cleaned path.
  const Json r = Update(next + "/");
  ASSERT_EQ(r["code"], 0) << Dump(r);
  EXPECT_EQ(r["data"]["root"], next);
  EXPECT_EQ(r["data"]["previous_root"], root_);
  EXPECT_EQ(r["data"]["migrated"], false);
  EXPECT_TRUE(HasPrefix(r["data"]["warning"].get<std::string>(), "新沙箱目录位于程序安装目录内（" + base_ + "/app）"));
  // The file used to probe whether the new root is writable must not remain there.
  EXPECT_FALSE(fs::exists(next + "/.tovarin_write_test"));
  EXPECT_EQ(store_->Root(), next);
  EXPECT_EQ(Getenv(persistence::kFileRootEnv), next);
  EXPECT_EQ(Slurp(base_ + "/home/sandbox_root"), next);
  EXPECT_EQ(ticker_->stops, 1);
  EXPECT_EQ(ticker_->starts, 1);
  // This root lies outside base_/app, so the warning is empty and its key is left out of the JSON.
  EXPECT_FALSE(Update(base_ + "/elsewhere")["data"].contains("warning"));
}

TEST_F(Sandbox, FailedPersistRollsBack) {
  // A regular file where a parent folder is needed makes saving fail even for a user whom
  // permission bits wouldn't stop.
  std::ofstream(base_ + "/blocker") << "a file where the home folder should be";
  env_.Set(persistence::kHomeEnv, base_ + "/blocker/home");
  const Json r = Update(base_ + "/new");
  EXPECT_EQ(r["code"], 50001);
  EXPECT_TRUE(HasPrefix(r["message"].get<std::string>(), "切换失败（未生效，已回滚）: 持久化沙箱根路径失败: "));
  EXPECT_EQ(store_->Root(), root_);
  EXPECT_EQ(Getenv(persistence::kFileRootEnv), root_);
  EXPECT_FALSE(fs::exists(base_ + "/home/sandbox_root"));
  EXPECT_EQ(ticker_->stops, 1);
  EXPECT_EQ(ticker_->starts, 1);  // the clean-up runs again over the old root
}

TEST_F(Sandbox, Tree) {
  Put("alpha.txt", "abc");
  Put("Zeta.txt");
  Put(".env");
  Put(".trash/old.txt");
  Put("b/c/d/e/deep.txt");
  // A depth that isn't a number falls back to 2, and so does the negative one below, which must
  // give the same tree.
  const Json two = Call("GET", "/api/v1/sandbox/tree?depth=abc").JSON()["data"];
  EXPECT_EQ(two["root"], root_);
  EXPECT_EQ(two["tree"]["name"], "root");
  EXPECT_EQ(two["tree"]["path"], "/");
  const Json& kids = two["tree"]["children"];
  ASSERT_EQ(kids.size(), 3u) << Dump(two);  // hidden entries never appear
  // Names sort by byte value, so upper-case "Z" comes before lower-case "a".
  EXPECT_EQ(kids[0]["name"], "b");  // folders first, then "Zeta" before "alpha"
  EXPECT_EQ(kids[1]["name"], "Zeta.txt");
  EXPECT_EQ(kids[2]["name"], "alpha.txt");
  EXPECT_EQ(kids[2]["path"], "/alpha.txt");
  EXPECT_EQ(kids[2]["size"], 3);
  EXPECT_TRUE(kids[2].contains("modified_at"));
  // Depth 2 lists three levels: b, c, d; d carries no children.
  EXPECT_EQ(kids[0]["children"][0]["children"][0]["path"], "/b/c/d");
  EXPECT_FALSE(kids[0]["children"][0]["children"][0].contains("children"));
  EXPECT_EQ(Call("GET", "/api/v1/sandbox/tree?depth=-1").JSON()["data"], two);
  // Depth counts the levels below the first listing: 0 still lists the root's entries, but folder
  // "b" comes without children.
  const Json zero = Call("GET", "/api/v1/sandbox/tree?depth=0").JSON()["data"]["tree"];
  EXPECT_FALSE(zero["children"][0].contains("children"));
  const Json sub = Call("GET", "/api/v1/sandbox/tree?path=/b/c").JSON()["data"]["tree"];
  EXPECT_EQ(sub["name"], "c");
  EXPECT_EQ(sub["path"], "/b/c");

  // A path that names a file gets the same answer as a missing folder.
  auto a = Call("GET", "/api/v1/sandbox/tree?path=alpha.txt");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.JSON()["message"], "目录不存在");
}

TEST_F(Sandbox, DownloadDeleteAndCreate) {
  Put("notes.md", "# n");
  Put("data.qqq", "q");
  auto a = Call("GET", "/api/v1/sandbox/file?path=notes.md");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "# n");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/markdown");
  EXPECT_FALSE(a.header.Has("Content-Disposition"));
  EXPECT_EQ(Call("GET", "/api/v1/sandbox/file?path=data.qqq").header.Get("Content-Type"), "application/octet-stream");
  Put("dir/x.txt");
  // A folder exists but can't be downloaded, so it answers 500 where a missing path answers 404.
  EXPECT_EQ(Call("GET", "/api/v1/sandbox/file?path=dir").status, 500);
  EXPECT_EQ(Call("GET", "/api/v1/sandbox/file?path=missing").status, 404);

  // Paths that leave the root are refused before the disk is touched.
  fs::create_directories(base_ + "/x");
  a = Call("POST", "/api/v1/sandbox/dir", R"({"path":"../y"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(HasPrefix(a.JSON()["message"].get<std::string>(), "路径逃逸或非法: "));
  EXPECT_FALSE(fs::exists(base_ + "/y"));
  // The target really exists and recursive is on, so a failed path check would show as a lost
  // folder.
  EXPECT_EQ(Call("DELETE", "/api/v1/sandbox/file?recursive=true", R"({"path":"../x"})").status, 400);
  EXPECT_TRUE(fs::exists(base_ + "/x"));

  a = Call("POST", "/api/v1/sandbox/dir", R"({"path":"new/deeper"})");
  EXPECT_EQ(a.JSON()["data"], (Json{{"created", true}, {"path", "new/deeper"}}));
  EXPECT_TRUE(fs::is_directory(root_ + "/new/deeper"));

  // Deleting something that isn't there counts as success, so a repeated request does no harm.
  a = Call("DELETE", "/api/v1/sandbox/file", R"({"path":"gone"})");
  EXPECT_EQ(a.JSON()["data"], (Json{{"deleted", true}, {"path", "gone"}}));
  // "True" with a capital doesn't turn recursion on, and dir still holds x.txt, so the delete
  // fails.
  a = Call("DELETE", "/api/v1/sandbox/file?recursive=True", R"({"path":"dir"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(HasPrefix(a.JSON()["message"].get<std::string>(), "删除失败: "));
  EXPECT_EQ(Call("DELETE", "/api/v1/sandbox/file", R"({"path":""})").JSON()["message"], "path 不能为空");
  // "/" resolves to the sandbox root itself, which a recursive delete removes. This comes last
  // because the files seeded above go with it.
  EXPECT_EQ(Call("DELETE", "/api/v1/sandbox/file?recursive=true", R"({"path":"/"})").status, 200);
  EXPECT_FALSE(fs::exists(root_));
  EXPECT_EQ(Call("GET", "/api/v1/sandbox/config").JSON()["data"],
            (Json{{"root", root_}, {"exists", false}, {"file_count", 0}}));
}

TEST_F(Sandbox, Upload) {
  Put("top.txt");
  Put(".hidden");
  // The count includes the hidden file, although the tree leaves such entries out.
  EXPECT_EQ(Call("GET", "/api/v1/sandbox/config").JSON()["data"]["file_count"], 2);

  auto a = Upload({{"a.txt", "first"}}, "sub/dir");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.JSON()["data"]["files"][0], (Json{{"name", "a.txt"}, {"path", "/sub/dir/a.txt"}, {"size", 5}}));
  // A second upload under the same name replaces the content instead of failing or picking another
  // name.
  a = Upload({{"a.txt", "second"}}, "sub/dir");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Slurp(root_ + "/sub/dir/a.txt"), "second");

  // A link at the destination is replaced; what it pointed to stays as it was.
  std::ofstream(base_ + "/profile") << "original";
  fs::create_symlink(base_ + "/profile", root_ + "/linked.txt");
  a = Upload({{"linked.txt", "uploaded"}}, "");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Slurp(base_ + "/profile"), "original");
  EXPECT_FALSE(fs::is_symlink(root_ + "/linked.txt"));
  EXPECT_EQ(Slurp(root_ + "/linked.txt"), "uploaded");

  // The limit is 1 MiB, or 1048576 bytes, and this file has 1048577.
  EXPECT_EQ(Upload({{"big.bin", std::string((1 << 20) + 1, 'b')}}, "").status, 413);
  EXPECT_EQ(Upload({}, "x").JSON()["message"], "缺少 file 字段（multipart/form-data）");
  a = Upload({{"a.txt", "x"}}, "../out");
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(HasPrefix(a.JSON()["message"].get<std::string>(), "path 参数非法: "));
  // The temporary folder may be absent or empty, but no upload, refused or not, may leave a file
  // in it. The existence check comes first because is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(root_ + "/.tovarin_tmp") && !fs::is_empty(root_ + "/.tovarin_tmp"));
}

TEST(SandboxPathTests, SystemDirsAndInside) {
  EXPECT_TRUE(isSystemDir("/etc", "/etc"));
  EXPECT_TRUE(isSystemDir("/ETC/ssh", "/etc"));
  // A shared prefix isn't enough: "/etcetera" goes on with "e" after "/etc", where a path below it
  // would have a slash.
  EXPECT_FALSE(isSystemDir("/etcetera", "/etc"));
  EXPECT_TRUE(isPathInside("/a/b", "/a"));
  EXPECT_FALSE(isPathInside("/ab", "/a"));
  // A limit of 0 selects the default of 20 MiB, which is 20971520 bytes.
  EXPECT_EQ(NewSandboxHandler(nullptr, nullptr, 0, {}, {})->maxUploadBytes(), 20 << 20);
  // 2048 MiB is 2147483648 bytes, one more than a 32-bit int holds, so the size must be computed
  // in 64 bits.
  EXPECT_EQ(NewSandboxHandler(nullptr, nullptr, 2048, {}, {})->maxUploadBytes(), int64_t{2048} << 20);
}

}  // namespace
}  // namespace tovarin::tools
