/*
 * Exercises the externalizer against real temporary folders, checking the returned text together
 * with the files and access rights left on disk. Most cases go through Rig, which points storage
 * at its own temporary root; the failure case uses a folder that cannot be created. Input sizes
 * sit just at, just over or between the default limits of 12000 and 30000 characters, so each
 * result identifies the branch taken. The last test changes the process-wide sandbox root and has
 * to put it back.
 */
#include "fc/externalizer.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/re.hpp"
#include "common/test_util.hpp"
#include "common/text.hpp"

namespace tovarin::fc {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// n counts units, not bytes: 12000 copies of "中" are 36000 bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A path that cannot be read gives 0, which fails the comparisons with 0700 and 0600.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// With the error code overload a missing folder gives an empty list instead of an exception. The
// order of the entries is unspecified.
std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// The members depend on their order: root must exist before dir is derived from it. The storage
// folder itself is not created here, so a test can check that nothing was stored by its absence.
struct Rig {
  testutil::TempDir root{"tovarin-extern"};
  fs::path dir = root.path() / ".tool_outputs";
  ToolOutputExternalizer ext;
  explicit Rig(ToolOutputConfig cfg = {}) {
    cfg.storage_dir = dir.string();
    cfg.display_root = root.path().string();
    ext = NewToolOutputExternalizer(std::move(cfg));
  }
};

// A folder that cannot be made: its parent is a file.
ToolOutputExternalizer Unwritable(const testutil::TempDir& tmp, ToolOutputConfig cfg = {}) {
  // A path below a regular file cannot be created whatever the user's rights, so the case also
  // fails as intended when the tests run as root.
  const fs::path blocker = tmp.Write("blocker", "x");
  cfg.storage_dir = (blocker / "outputs").string();
  return NewToolOutputExternalizer(std::move(cfg));
}

TEST(ExternalizerTest, ThresholdCountsCharactersAndStoresOwnerOnly) {
  Rig rig;
  // At the threshold in characters but three times over it in bytes, so counting bytes would make
  // this fail.
  const std::string at = Repeat("中", 12000);
  auto kept = rig.ext.ProcessResult("web_fetch", at);
  EXPECT_FALSE(kept.changed);
  EXPECT_FALSE(kept.stored);
  EXPECT_EQ(kept.text, at);
  EXPECT_FALSE(fs::exists(rig.dir));

  const std::string over = Repeat("中", 12001);
  auto stored = rig.ext.ProcessResult("web fetch/v2", over);
  EXPECT_TRUE(stored.changed);
  EXPECT_TRUE(stored.stored);
  auto files = Files(rig.dir);
  // One entry also shows that the temporary file did not stay behind.
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(Regex("^web_fetch_v2_[0-9]+_" + SHA256Hex(over).substr(0, 8) + "\\.txt$").Match(name)) << name;
  EXPECT_EQ(testutil::ReadFile(files[0]), over);
  EXPECT_EQ(Mode(rig.dir), 0700u);
  EXPECT_EQ(Mode(files[0]), 0600u);
  // No line feed: exactly 2000 + 1000 characters around the marker, which
  // names the file relative to the sandbox root.
  EXPECT_EQ(stored.text, Repeat("中", 2000) + "\n\n... [已外部化到磁盘: .tool_outputs/" + name +
                             "，原始输出 12001 字符，预览保留前 2000 + 尾 1000 字符]\n" +
                             "... [使用 file 工具读取：action=read 读取全文，action=search 按关键词定位]\n\n" +
                             Repeat("中", 1000));

  // Invalid bytes count as characters; the file keeps them, the preview is
  // valid text for the model.
  const std::string raw = Repeat("\xff", 12001);
  auto bad = rig.ext.ProcessResult("raw", raw);
  ASSERT_TRUE(bad.stored);
  EXPECT_TRUE(ValidUTF8(bad.text));
  EXPECT_THAT(bad.text, HasSubstr("原始输出 12001 字符，预览保留前 2000 + 尾 1000 字符"));
  // The folder now holds two files in no fixed order, so the one wanted is found by its tool name
  // prefix.
  for (const auto& f : Files(rig.dir)) {
    if (f.filename().string().starts_with("raw_")) {
      EXPECT_EQ(testutil::ReadFile(f), raw);
    }
  }

  // A folder made earlier with wider rights is narrowed.
  fs::permissions(rig.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(rig.ext.ProcessResult("", Repeat("y", 13000)).stored);
  EXPECT_EQ(Mode(rig.dir), 0700u);
  // One file for each of the three successful stores; the empty tool name is accepted too.
  EXPECT_EQ(Files(rig.dir).size(), 3u);
}

TEST(ExternalizerTest, WhenStorageFailsOnlyVeryLongOutputsAreCut) {
  testutil::TempDir tmp;
  ToolOutputExternalizer ext = Unwritable(tmp);
  // Between the two limits: storing is tried and fails, but 20000 is not over 30000, so the text
  // stays whole.
  const std::string medium = Repeat("m", 20000);
  auto kept = ext.ProcessResult("shell", medium);
  EXPECT_FALSE(kept.changed);
  EXPECT_EQ(kept.text, medium);

  // The letters mark the expected cut: 35000 characters keep 0 to 8000 and 32000 to 35000, which
  // removes exactly the b section. Without line feeds no position moves.
  const std::string big = Repeat("a", 8000) + Repeat("b", 24000) + Repeat("c", 3000);
  auto cut = ext.ProcessResult("shell", big);
  EXPECT_TRUE(cut.changed);
  EXPECT_FALSE(cut.stored);
  EXPECT_EQ(cut.text, Repeat("a", 8000) +
                          "\n\n... [磁盘外部化失败，已截断: 原始输出 35000 字符，保留前 8000 + 尾 3000 字符]\n\n" +
                          Repeat("c", 3000));
}

TEST(ExternalizerTest, OverridesDecideTheThreshold) {
  ToolOutputConfig cfg;
  // 50000 lies above the cut limit, which allows an output to be cut without any attempt to store
  // it.
  cfg.tool_overrides = {{"big_tool", 50000}, {"odd_tool", 0}};
  Rig rig(cfg);
  // Below its own threshold, yet above the cut limit: cut, not stored.
  auto cut = rig.ext.ProcessResult("big_tool", Repeat("z", 40000));
  EXPECT_TRUE(cut.changed);
  EXPECT_FALSE(cut.stored);
  EXPECT_THAT(cut.text, HasSubstr("[磁盘外部化失败，已截断: 原始输出 40000 字符"));
  EXPECT_FALSE(fs::exists(rig.dir));
  // 20000 is under both the override and the cut limit, so nothing happens.
  EXPECT_FALSE(rig.ext.ProcessResult("big_tool", Repeat("z", 20000)).changed);
  // An override below 1 is ignored.
  EXPECT_TRUE(rig.ext.ProcessResult("odd_tool", Repeat("z", 12001)).stored);
}

TEST(ExternalizerTest, PreviewSnapsToLineBoundaries) {
  Rig rig;
  struct Row {
    std::string name;
    std::string output;
    size_t head;  // characters kept before the marker
    size_t tail;  // characters kept after the hint
  };
  std::string lines;
  for (int i = 0; i < 150; ++i) lines += Repeat("l", 99) + "\n";  // 15000 characters in lines of 100
  // Expected lengths follow from snapping backwards. Lines of 100 already have boundaries at 2000
  // and 14000. Lines of 150 move 2000 to 1950 and 14000 to 13950, so the tail grows to 1050. With
  // one early line feed both positions move to 3, leaving a head of 3 and a tail of 13000.
  const std::vector<Row> rows = {
      {"no line feed", Repeat("x", 13000), 2000, 1000},
      {"one line feed near the start", "ab\n" + Repeat("x", 13000), 3, 13000},
      {"ordinary lines", lines, 2000, 1000},
      {"lines of 150", Repeat(Repeat("k", 149) + "\n", 100), 1950, 1050},
  };
  for (const auto& r : rows) {
    auto p = rig.ext.ProcessResult("t", r.output);
    ASSERT_TRUE(p.stored) << r.name;
    const size_t marker = p.text.find("\n\n... [已外部化到磁盘: ");
    ASSERT_NE(marker, std::string::npos) << r.name;
    // The rows are plain ASCII, so byte offsets in substr equal character counts.
    EXPECT_EQ(p.text.substr(0, marker), r.output.substr(0, r.head)) << r.name;
    const std::string hint = "action=search 按关键词定位]\n\n";
    const size_t tail_at = p.text.find(hint) + hint.size();
    EXPECT_EQ(p.text.substr(tail_at), r.output.substr(r.output.size() - r.tail)) << r.name;
    EXPECT_THAT(p.text, HasSubstr(fmt::format("预览保留前 {} + 尾 {} 字符]", r.head, r.tail))) << r.name;
  }
}

TEST(ExternalizerTest, ExemptionsHistoryPassAndSwitches) {
  Rig rig;
  const std::string huge = Repeat("r", 20000);
  std::vector<ToolCallRec> records(3);
  records[0].name = "read_file";
  records[0].result = huge;
  records[1].name = "web_search";
  records[1].result = "short";
  // The third record is still empty here, the first is exempt and the second is short, so nothing
  // changes.
  EXPECT_FALSE(rig.ext.Process(records));
  records[2].name = "web_fetch";
  records[2].result = huge;
  EXPECT_TRUE(rig.ext.Process(records));
  EXPECT_EQ(records[0].result, huge);  // exempt
  EXPECT_EQ(records[1].result, "short");
  EXPECT_THAT(records[2].result, HasSubstr(std::string(kExternalizedMarker)));

  // The history pass has no tool name: the exempt output is stored there;
  // an output already carrying the marker and other roles are left alone.
  std::vector<FCMessage> history(4);
  history[0] = {"tool", huge};
  // The added 20000 characters put the message over the threshold, so only the marker check can
  // keep it unchanged.
  history[1] = {"tool", records[2].result + Repeat("p", 20000)};
  history[2] = {"user", huge};
  history[3] = {"assistant", huge};
  const auto before = history;
  rig.ext.ProcessHistoryMessages(history);
  // The pass gives an empty tool name, which becomes "tool" in the file name.
  EXPECT_THAT(history[0].content, HasSubstr(".tool_outputs/tool_"));
  EXPECT_EQ(history[1], before[1]);
  EXPECT_EQ(history[2], before[2]);
  EXPECT_EQ(history[3], before[3]);

  ToolOutputConfig off;
  off.enabled = false;
  Rig disabled(off);
  auto msgs = before;
  disabled.ext.ProcessHistoryMessages(msgs);
  EXPECT_EQ(msgs, before);
  // 50000 is over both limits, so this shows that the switch turns off cutting as well as storing.
  EXPECT_FALSE(disabled.ext.ProcessResult("web_fetch", Repeat("x", 50000)).changed);
  EXPECT_FALSE(fs::exists(disabled.dir));
}

TEST(ExternalizerTest, ToolNamesAreMadeSafe) {
  EXPECT_EQ(sanitizeToolName(""), "tool");
  EXPECT_EQ(sanitizeToolName("my tool/x"), "my_tool_x");
  EXPECT_EQ(sanitizeToolName("a\\b:c*d?e\"f<g>h|i j"), "a_b_c_d_e_f_g_h_i_j");
  // Dots and hyphens are not in the replaced set.
  EXPECT_EQ(sanitizeToolName("mcp.server-tool"), "mcp.server-tool");
}

TEST(ExternalizerTest, DefaultsComeFromTheSandboxRoot) {
  testutil::TempDir root;
  SetToolOutputSandboxRoot(root.path().string());
  ToolOutputConfig d = DefaultToolOutputConfig();
  EXPECT_EQ(d.storage_dir, (root.path() / ".tool_outputs").string());
  EXPECT_EQ(d.externalize_min_chars, 12000);
  EXPECT_EQ(d.exempt_tools, std::vector<std::string>{"read_file"});

  // Leaves the folder empty and sets two numbers to values that count as unset, so all three must
  // be filled in.
  ToolOutputConfig partial;
  partial.preview_head_chars = -1;
  partial.fallback_max_chars = 0;
  ToolOutputExternalizer ext = NewToolOutputExternalizer(partial);
  EXPECT_EQ(ext.config().storage_dir, d.storage_dir);
  EXPECT_EQ(ext.config().preview_head_chars, 2000);
  EXPECT_EQ(ext.config().fallback_max_chars, 30000);
  EXPECT_TRUE(ext.config().enabled);
  auto p = ext.ProcessResult("web_fetch", Repeat("w", 12001));
  EXPECT_TRUE(p.stored);
  // The relative name shows that the display root was filled in along with the folder.
  EXPECT_THAT(p.text, HasSubstr("[已外部化到磁盘: .tool_outputs/web_fetch_"));
  // The root is shared by the whole process; clearing it keeps this test's temporary folder out of
  // later configurations.
  SetToolOutputSandboxRoot("");
}

}  // namespace
}  // namespace tovarin::fc
