/*
 * Exercises the silent backend update against a local fake HTTP service and a temporary install
 * folder: a good update, the cases that must leave the old file alone, and the swap and rollback
 * steps called directly. The fixture points the endpoint, manifest key, orphan killer and report
 * sink at test doubles, and the tests that run the whole update put a manifest on the service
 * first. Results are read back from the files on disk, the saved local state, the captured log,
 * the collected reports and the service's hit counters.
 */
#include "shell/backend_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/env.hpp"
#include "common/text.hpp"
#include "fixtures/fake_service.hpp"
#include "shell/testing_log.hpp"
#include "shell/updater/local_state.hpp"
#include "common/test_util.hpp"

namespace tovarin::shell {
namespace {

namespace fs = std::filesystem;

// Shared by both sides: Publish signs the manifest with it and SetUp hands it to the update. If
// the two differed, every properly signed manifest would be refused.
constexpr std::string_view kKey = "update-test-key-0123456789abcdefg";

using testutil::ReadFile;

class BackendUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart; the removal below clears what
    // an earlier run with the same id left behind.
    dir = fs::temp_directory_path() / ("tovarin-bupd-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    exe = dir / "tovarin-shell";
    std::ofstream(exe) << "old backend";
    env.Set("TOVARIN_UPDATER_ENDPOINT", update.URL() + "/updates/release.json");
    update.On("GET", "/dl/tovarin-shell", fixtures::TextReply(200, artefact, "application/octet-stream"));
    deps.manifest_key = std::string(kKey);
    // Counts the call and reports success without touching a real process, so a test can check
    // that the update asked for it exactly once.
    deps.kill_orphans = [this] {
      ++kills;
      return Status(Ok());
    };
    deps.report = [this](std::string_view r) { reports.emplace_back(r); };
  }
  void TearDown() override { fs::remove_all(dir); }

  // Publishes a manifest (signed unless sig is given) naming this machine's
  // artefact with the given digest.
  void Publish(std::string version, std::optional<std::string> sha = std::nullopt, std::optional<std::string> sig = {},
               int status = 200) {
    // Only an absent digest is replaced by the true one. An empty string is a value and is
    // published as it stands, which is what the "empty digest" case needs.
    const std::string digest = sha.value_or(SHA256Hex(artefact));
    const std::string body = Json{{"backend",
                                   {{"version", version},
                                    {"platforms",
                                     {{std::string(backend_platform_key()),
                                       {{"url", update.URL() + "/dl/tovarin-shell"}, {"sha256", digest}}}}}}}}
                                 .dump();
    // The signature covers the exact bytes served, so the body is serialised once and used for
    // both replies. The status applies to the manifest alone; the signature is always answered
    // with 200.
    update.On("GET", "/updates/release.json", fixtures::TextReply(status, body, "application/json"));
    update.On("GET", "/updates/release.json.sig",
              fixtures::TextReply(200, sig.value_or(updater::manifest_hmac_hex(kKey, body))));
  }

  fixtures::FakeService update;
  ScopedEnv env;
  fs::path dir, exe;
  std::string artefact = "#!/bin/sh\necho new backend\n";
  BackendUpdateDeps deps;
  int kills = 0;
  std::vector<std::string> reports;
  testing::LogCapture log;
};

TEST_F(BackendUpdate, AFirstStartInstallsThePublishedBackendAndKeepsTheOldOne) {
  Publish("5.7.0", ASCIIUpper(SHA256Hex(artefact)));  // upper-case digits are accepted
  const auto out = update_backend_before_spawn(exe, dir, deps);
  EXPECT_TRUE(out.applied);
  EXPECT_EQ(out.installed_version, "5.7.0");
  EXPECT_EQ(ReadFile(exe), artefact);
  EXPECT_EQ(ReadFile(dir / "tovarin-shell.prev"), "old backend");
  EXPECT_FALSE(fs::exists(dir / "tovarin-shell.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // SetUp wrote the old file through a plain stream, which gives no execute permission, so these
  // bits must come from the update itself.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(kills, 1);
  // Only the check is recorded until the new backend has proved healthy.
  const auto state = updater::load_local_state(dir);
  EXPECT_EQ(state.backend_version, "0.0.0");
  EXPECT_FALSE(state.last_check.empty());

  // A stale backup is replaced by the next update's.
  Publish("5.8.0");
  // Does what the bootstrap does once a new backend is healthy: it records 5.7.0 as installed, so
  // that 5.8.0 counts as the next step up.
  ASSERT_TRUE(updater::save_local_state(dir, {"5.7.0", "", ""}));
  std::ofstream(exe) << "5.7.0 backend";
  EXPECT_TRUE(update_backend_before_spawn(exe, dir, deps).applied);
  EXPECT_EQ(ReadFile(dir / "tovarin-shell.prev"), "5.7.0 backend");
}

TEST_F(BackendUpdate, WhatLeavesTheExistingBackendInPlace) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string log_line;
    std::string report;  // "" : none
    // True where the manifest was fetched, parsed and verified, even if the download then fails;
    // false where the manifest itself could not be used.
    bool writes_check;
  };
  // Each case starts from installed version 5.6.64. 5.6.9 is lower because the parts compare as
  // numbers, 9 < 64, although as text "9" sorts after "6".
  const Case cases[] = {
      {"equal version", [&] { Publish("5.6.64"); }, "决定: skip", "", true},
      {"lower version", [&] { Publish("5.6.9"); }, "决定: skip", "", true},
      {"manifest 404", [&] { Publish("9.0.0", {}, {}, 404); }, "清单返回非 200: " + update.URL() + "/updates/release.json → 404", "",
       false},
      {"manifest 500", [&] { Publish("9.0.0", {}, {}, 500); }, "→ 500", "", false},
      {"no backend member",
       [&] {
         update.On("GET", "/updates/release.json", fixtures::TextReply(200, R"({"version":"1"})"));
       },
       "[updater] backend 清单解析失败（未发布后端通道?）", "", false},
      {"bad signature", [&] { Publish("9.0.0", {}, std::string(64, '0')); }, "清单签名校验失败",
       "update_failed: manifest_sig: 清单签名不匹配（release.json 可能被篡改）", false},
      {"empty digest", [&] { Publish("9.0.0", std::string()); }, "下载或校验失败",
       "update_failed: backend_download: manifest 缺少 sha256 字段，拒绝安装（C5：不做零校验更新）", true},
      {"wrong digest", [&] { Publish("9.0.0", std::string(64, 'a')); }, "sha256 校验失败", "update_failed: backend_download: sha256 校验失败",
       true},
  };
  for (const auto& c : cases) {
    // Every case starts with an empty last_check; a time stamp left by the case before would make
    // writes_check pass or fail for the wrong reason.
    fs::remove(dir / "version.json");
    ASSERT_TRUE(updater::save_local_state(dir, {"5.6.64", "", ""}));
    reports.clear();
    c.setup();
    // The counter runs on through the whole test, so only the difference across this one call says
    // anything.
    const int downloads = update.Hits("GET", "/dl/tovarin-shell");
    const auto out = update_backend_before_spawn(exe, dir, deps);
    EXPECT_FALSE(out.applied) << c.name;
    EXPECT_EQ(ReadFile(exe), "old backend") << c.name;
    EXPECT_FALSE(fs::exists(dir / "tovarin-shell.tmp")) << c.name;
    EXPECT_NE(log.Text().find(c.log_line), std::string::npos) << c.name;
    if (c.report.empty()) {
      EXPECT_TRUE(reports.empty()) << c.name;
    } else {
      ASSERT_EQ(reports.size(), 1u) << c.name;
      EXPECT_TRUE(reports[0].starts_with(c.report)) << c.name << ": " << reports[0];
    }
    EXPECT_EQ(!updater::load_local_state(dir).last_check.empty(), c.writes_check) << c.name;
    // These cases are decided from the manifest alone, so the artefact must not be fetched. The
    // name search picks "equal version" and "lower version".
    if (c.name == "bad signature" || c.name.find("version") != std::string::npos) {
      EXPECT_EQ(update.Hits("GET", "/dl/tovarin-shell"), downloads) << c.name;
    }
  }
}

TEST_F(BackendUpdate, SwapAndRollback) {
  // The new file cannot be put in place: the backup goes back.
  auto swapped = swap_backend_exe(exe, dir / "missing-download", deps);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().message().starts_with("新 exe 落位失败: ")) << swapped.error().message();
  EXPECT_EQ(ReadFile(exe), "old backend");
  // The next check needs this too: a backup left behind here would let the rollback below succeed
  // instead of refusing.
  EXPECT_FALSE(fs::exists(dir / "tovarin-shell.prev"));

  // No backup: the rollback refuses and touches nothing.
  auto none = rollback_backend_exe(exe, deps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "回滚失败：备份 " + (dir / "tovarin-shell.prev").string() + " 不存在，无法恢复旧版本");
  EXPECT_EQ(ReadFile(exe), "old backend");

  // A full round trip: the swap leaves the backup that the rollback then uses up, so a second
  // rollback would meet the refusal checked above.
  std::ofstream(dir / "new") << "new backend";
  ASSERT_TRUE(swap_backend_exe(exe, dir / "new", deps));
  EXPECT_EQ(ReadFile(exe), "new backend");
  ASSERT_TRUE(rollback_backend_exe(exe, deps));
  EXPECT_EQ(ReadFile(exe), "old backend");
  EXPECT_FALSE(fs::exists(dir / "tovarin-shell.prev"));

  // kill_orphans failing stops the swap before anything moves.
  deps.kill_orphans = [] { return Status(Fail("cannot list processes")); };
  // The source file exists this time, so the failed kill is the only reason left for the swap to
  // stop.
  std::ofstream(dir / "new") << "new backend";
  EXPECT_FALSE(swap_backend_exe(exe, dir / "new", deps));
  EXPECT_EQ(ReadFile(exe), "old backend");
}

}  // namespace
}  // namespace tovarin::shell
