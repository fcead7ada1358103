/*
 * Pins how the updater's state file, version.json, is read, written and repaired, and how seconds
 * since 1970 become a UTC text. The fixture tests work on the real file system, each in a folder
 * of its own, so they can compare exact bytes and put broken content or even a folder in the
 * file's place. A captured log lets them check what is reported along with what is returned.
 */
#include "shell/updater/local_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/testing_log.hpp"
#include "common/test_util.hpp"

namespace tovarin::shell::updater {
namespace {

namespace fs = std::filesystem;

using testutil::ReadFile;
void WriteFile(const fs::path& p, std::string_view text) {
  // Binary mode keeps odd bytes and line breaks as given, and trunc replaces earlier content. The
  // stream closes at return, so the caller can read the file straight away.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class LocalStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and sibling tests apart. Removing the
    // folder first clears what an aborted run with the same id may have left.
    dir = fs::temp_directory_path() / ("tovarin-version-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path file() const { return dir / "version.json"; }

  fs::path dir;
  testing::LogCapture log;
};

// The comparison is byte for byte, so the two-space indent and the missing line break at the end
// are part of the format.
constexpr std::string_view kDefaultBytes =
    "{\n  \"backend_version\": \"0.0.0\",\n  \"last_check\": \"\",\n  \"last_update\": \"\"\n}";

TEST_F(LocalStateTest, MissingFileGivesTheDefaultAndWritesIt) {
  EXPECT_EQ(load_local_state(dir), LocalState{});
  EXPECT_EQ(ReadFile(file()), kDefaultBytes);
  EXPECT_NE(log.Text().find("[updater] version.json 不存在，生成默认 (backend_version=0.0.0): "), std::string::npos);
}

TEST_F(LocalStateTest, SaveWritesTheExactBytesAndLoadReadsThemBack) {
  LocalState s{"1.2.3", "2023-11-14T22:13:20Z", "a\"b"};
  ASSERT_TRUE(save_local_state(dir, s));
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"backend_version\": \"1.2.3\",\n  \"last_check\": \"2023-11-14T22:13:20Z\",\n"
            "  \"last_update\": \"a\\\"b\"\n}");
  EXPECT_EQ(load_local_state(dir), s);
  EXPECT_FALSE(fs::exists(dir / "version.json.tmp"));
}

TEST_F(LocalStateTest, ReadingRepairsWhatItCanAndLeavesUnreadableFilesAlone) {
  struct Case {
    std::string_view name;
    std::string text;
    LocalState want;
    bool rewritten;  // the default is written over the file
  };
  // Array items fill the fields in order, so two give the version and the last check; none or four
  // count as broken. Readable but wrong text is overwritten with the default, while bytes that are
  // not UTF-8 give the default in memory only and stay on disk.
  const Case cases[] = {
      {"only the version", R"({"backend_version":"1.2.3"})", {"1.2.3", "", ""}, false},
      {"unknown keys", R"({"backend_version":"1.2.3","x":1,"last_check":"t"})", {"1.2.3", "t", ""}, false},
      {"array form", R"(["1.2.3","t"])", {"1.2.3", "t", ""}, false},
      {"version missing", R"({"last_check":"t"})", {}, true},
      {"empty file", "", {}, true},
      {"byte-order mark", "\xEF\xBB\xBF{\"backend_version\":\"1.2.3\"}", {}, true},
      {"null value", R"({"backend_version":null})", {}, true},
      {"key twice", R"({"backend_version":"1","backend_version":"2"})", {}, true},
      {"empty array", "[]", {}, true},
      {"four items", R"(["1","2","3","4"])", {}, true},
      {"not UTF-8", "{\"backend_version\":\"\xff\"}", {}, false},
  };
  for (const auto& c : cases) {
    WriteFile(file(), c.text);
    EXPECT_EQ(load_local_state(dir), c.want) << c.name;
    // Comparing after the load also proves that a usable file is not normalised: the array form is
    // still an array.
    EXPECT_EQ(ReadFile(file()), c.rewritten ? std::string(kDefaultBytes) : c.text) << c.name;
  }
  // Unknown keys vanish at the next save, which writes all three keys.
  WriteFile(file(), R"({"backend_version":"1.2.3","x":1})");
  ASSERT_TRUE(save_local_state(dir, load_local_state(dir)));
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"backend_version\": \"1.2.3\",\n  \"last_check\": \"\",\n  \"last_update\": \"\"\n}");
}

TEST_F(LocalStateTest, AFolderInPlaceOfTheFileFailsBothRenamesAndKeepsTheTemporaryFile) {
  // The inner folder makes version.json a folder with content, which neither a rename of a file
  // over it nor a plain, non-recursive remove can get out of the way.
  fs::create_directories(file() / "inside");
  auto st = save_local_state(dir, LocalState{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("落位 version.json 失败: ")) << st.error().message();
  EXPECT_TRUE(fs::exists(dir / "version.json.tmp"));
  EXPECT_NE(log.Text().find("失败，尝试先删目标: "), std::string::npos);
  // Loading treats the unreadable path as such and goes on with the default.
  EXPECT_EQ(load_local_state(dir), LocalState{});
}

TEST(FormatUTCTimestamp, EraMethodDates) {
  struct Case {
    uint64_t secs;
    std::string_view want;
  };
  // The year 2000 is a leap year because 400 divides it, so 29 February must appear. The last two
  // values lie one second apart, where the year grows from four digits to five.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.secs), c.want) << c.secs;
}

}  // namespace
}  // namespace tovarin::shell::updater
