/*
 * Tests how the JWT secret and the inbound secret are resolved: a configured value wins, otherwise
 * the file in the data directory is used, otherwise a new random secret is made and stored. The
 * detail functions take the data directory as an argument, so their tests work on a TempDir.
 * Within a test the steps share one file and build on each other, so their order matters. The JWT
 * file is taken byte for byte, while the inbound one is trimmed.
 */
#include "foundation/secrets/secrets.hpp"
#include "common/test_util.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovarin::secrets {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

namespace fs = std::filesystem;

// The mask drops the file type bits, so a regular file of mode 0100600 gives 0600. A path that
// cannot be examined gives 0 from the zeroed struct, which matches no mode expected here.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SecretsTest, ResolutionOrder) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path file = data / "jwt_secret";

  auto configured = detail::loadOrCreateJWTSecret("from-settings", data);
  EXPECT_EQ(configured.secret, "from-settings");
  EXPECT_EQ(configured.kind, SecretSource::kConfigured);
  EXPECT_EQ(configured.source, "env/配置");
  // A configured value is not written to disk, and the next step relies on that: it needs an empty
  // store to reach kCreated.
  EXPECT_FALSE(fs::exists(file));

  // Nothing stored: a new random secret, written owner-only.
  auto created = detail::loadOrCreateJWTSecret("", data);
  EXPECT_EQ(created.kind, SecretSource::kCreated);
  EXPECT_EQ(created.source, "新建");
  EXPECT_TRUE(RE2::FullMatch(created.secret, "[0-9a-f]{64}"));
  EXPECT_EQ(ReadFile(file), created.secret);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(data), 0700u);

  // Stored: read back.
  auto again = detail::loadOrCreateJWTSecret("", data);
  EXPECT_EQ(again.kind, SecretSource::kFile);
  EXPECT_EQ(again.source, "文件");
  EXPECT_EQ(again.secret, created.secret);

  // A stored text of 15 characters is too short: replaced.
  std::ofstream(file, std::ios::trunc) << std::string(15, 'a');
  ::chmod(file.c_str(), 0644);
  auto replaced = detail::loadOrCreateJWTSecret("", data);
  EXPECT_EQ(replaced.kind, SecretSource::kCreated);
  EXPECT_EQ(replaced.source, "新建");
  EXPECT_EQ(ReadFile(file), replaced.secret);
  // The file was loosened to 0644 above, so this shows that replacing a secret also resets the
  // mode of a file that already exists.
  EXPECT_EQ(ModeOf(file), 0600u);

  // Sixteen bytes are enough, taken byte for byte: a line break stays.
  std::ofstream(file, std::ios::trunc) << std::string(16, 'b');
  EXPECT_EQ(detail::loadOrCreateJWTSecret("", data).source, "文件");
  // The line break is the sixteenth byte. Trimming before the length check would leave 15 and
  // replace the secret.
  std::ofstream(file, std::ios::trunc) << std::string(15, 'b') << "\n";
  auto kept = detail::loadOrCreateJWTSecret("", data);
  EXPECT_EQ(kept.secret, std::string(15, 'b') + "\n");
  EXPECT_EQ(kept.source, "文件");
  // A configured value counts as it is, one blank included.
  EXPECT_EQ(detail::loadOrCreateJWTSecret(" ", data).secret, " ");
}

// Both missing folder levels must get 0700, not just the last one. A size of exactly 64 also rules
// out a trailing line break.
TEST(SecretsTest, NewFoldersAreOwnerOnlyAndTheFileHoldsSixtyFourHexCharacters) {
  TempDir dir;
  fs::path data = dir.path() / "deep" / "data";
  auto created = detail::loadOrCreateJWTSecret("", data);
  EXPECT_EQ(created.source, "新建");
  EXPECT_EQ(ReadFile(data / "jwt_secret").size(), 64u);
  EXPECT_EQ(ModeOf(dir.path() / "deep"), 0700u);
  EXPECT_EQ(ModeOf(data), 0700u);
}

// EXPECT_EXIT runs each call in a child process, so the exit does not end the test run, and
// matches the message against the child's stderr.
TEST(SecretsDeathTest, AFailingRandomSourceEndsTheProcessWithStatusOne) {
  TempDir dir;
  auto broken = [](size_t) -> std::string { throw std::runtime_error("getrandom: ENOSYS"); };
  EXPECT_EXIT(detail::loadOrCreateJWTSecret("", dir.path() / "data", broken), ::testing::ExitedWithCode(1),
              "getrandom: ENOSYS");
  EXPECT_EXIT(detail::loadOrCreateInboundSecret("", dir.path() / "data", broken), ::testing::ExitedWithCode(1),
              "getrandom: ENOSYS");
}

TEST(SecretsTest, UnwritableDataDirectory) {
  TempDir dir;
  // A regular file stands where a folder is needed, so creating "plain/data" fails even for root,
  // which a permission-based setup would not ensure.
  std::ofstream(dir.path() / "plain") << "x";
  auto r = detail::loadOrCreateJWTSecret("", dir.path() / "plain" / "data");
  EXPECT_EQ(r.kind, SecretSource::kCreatedUnsaved);
  EXPECT_EQ(r.source, "新建(未持久化，重启后失效)");
  EXPECT_EQ(r.secret.size(), 64u);
  // Nothing was kept: the next start makes another.
  EXPECT_NE(detail::loadOrCreateJWTSecret("", dir.path() / "plain" / "data").secret, r.secret);
}

// The process keeps the first result, so an earlier call in this binary with another value would
// break this test.
TEST(SecretsTest, TheFirstResolutionHoldsForTheProcess) {
  const auto first = resolveJWTSecretWithSource("configured-at-start-0123456789");
  EXPECT_EQ(first.source, "env/配置");
  EXPECT_EQ(resolveJWTSecretWithSource("another-value").secret, first.secret);
}

TEST(SecretsTest, InboundSecret) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path file = data / "inbound_secret";
  // Blank environment counts as unset; a value with a blank is used as set.
  auto fresh = detail::loadOrCreateInboundSecret(" \t", data);
  EXPECT_EQ(fresh.kind, SecretSource::kCreated);
  EXPECT_EQ(fresh.secret.size(), 64u);
  EXPECT_EQ(ReadFile(file), fresh.secret);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(detail::loadOrCreateInboundSecret(" s", data).secret, " s");

  const std::string hex(64, 'a');
  // Unlike the JWT secret, the stored text loses its line break: 65 bytes in the file give the 64
  // characters back.
  std::ofstream(file, std::ios::trunc) << hex << "\n";
  auto stored = detail::loadOrCreateInboundSecret("", data);
  EXPECT_EQ(stored.secret, hex);
  EXPECT_EQ(stored.source, "文件");
  // The file holds 35 bytes, but only 31 remain after trimming, so the length is judged on the
  // trimmed text.
  std::ofstream(file, std::ios::trunc) << "  " << std::string(31, 'c') << "  ";
  EXPECT_EQ(detail::loadOrCreateInboundSecret("", data).kind, SecretSource::kCreated);

  std::ofstream(dir.path() / "plain") << "x";
  auto unsaved = detail::loadOrCreateInboundSecret("", dir.path() / "plain" / "data");
  EXPECT_EQ(unsaved.source, "新建(未持久化，重启后失效，外部平台签名会失配)");
}

}  // namespace
}  // namespace tovarin::secrets
