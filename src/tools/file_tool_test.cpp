/*
 * Drives the file tool the way a caller does: argument tables go into the handler from
 * makeFileTool, and the tests compare the answer or error text and then look at the disk.
 * Environment variables point the sandbox root and the desktop trash into one temporary folder,
 * and a replaced volume probe decides whether deliveries to the bin are accepted. The handler is
 * built before SetUp sets those variables, so the tests rely on the root being looked up at call
 * time. Exact texts are compared because they are what the model gets to read.
 */
#include "tools/file_tool.hpp"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/sandbox.hpp"
#include "platform/trash/trash.hpp"
#include "safety/backup.hpp"
#include "safety/permission_testing.hpp"
#include "safety/write_boundary.hpp"

namespace tovarin::tools {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::TempDir;

// Listings and backup names are in local time; read them in one zone.
[[maybe_unused]] const bool kZoneSet = [] {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // The value carries nothing; it lets the lambda run as an initializer, so the zone is set during
  // static initialization, ahead of the test bodies.
  return true;
}();

// Resolves links in the temporary folder's own path, because answers quote resolved paths and the
// tests compare them as whole strings. A path that cannot be resolved comes back as given.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// Uses lstat, so a link would show its own bits, not its target's. A missing item gives 0, which
// fails a comparison with a real mode such as 0644.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Counts direct entries only, so a folder counts as one whatever it holds. The check for a missing
// folder comes first because the iterator would throw on it; the trash does not exist until
// something is put there.
size_t EntriesIn(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A sandbox root and a desktop trash side by side in one temporary folder;
// the volume probe calls it a fixed disk whatever the machine's temp folder is.
class FileTool : public ::testing::Test {
 protected:
  // The root is a subfolder of the base, so a test can place things beside it that are truly
  // outside the sandbox and still temporary.
  void SetUp() override {
    base_ = RealPath(tmp_.path().string());
    root_ = base_ + "/sandbox";
    fs::create_directories(root_);
    env_.Set(persistence::kFileRootEnv, root_);
    // By the desktop trash convention the bin is the folder Trash below XDG_DATA_HOME. Without
    // this line deletions would land in the bin of the user running the tests.
    env_.Set("XDG_DATA_HOME", base_ + "/xdg");
  }

  // Makes the parent folders, replaces old content and returns the absolute path. The stream is a
  // temporary that closes at the end of its statement, so the bytes are in the file before the
  // path is returned.
  std::string Put(const std::string& rel, const std::string& text = "x") const {
    const std::string p = root_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  Result<Json> Call(const SortedJson& args, const Context& ctx = Context::Background()) { return tool_(ctx, args); }

  // The answer text, or the error text.
  std::string Text(const SortedJson& args, const Context& ctx = Context::Background()) {
    // Answers and errors end up in the same string, so a matching text alone does not show which
    // of the two it was. Tests that depend on success or failure use Call.
    auto r = Call(args, ctx);
    if (!r) return r.error().message();
    return r->is_string() ? r->get<std::string>() : r->dump();
  }

  // A backed-up folder counts as one, like a backed-up file.
  size_t Backups() const { return EntriesIn(root_ + "/.trash"); }

  // Members are destroyed in reverse order, so the temporary folder outlives the environment, the
  // probe and the tool declared after it.
  TempDir tmp_;
  std::string base_;
  std::string root_;
  ScopedEnv env_;
  platform::trash::testing::ScopedDriveProbe fixed_{[](const std::string&) { return platform::DriveType::kFixed; }};
  // Built without dependencies, so search and create_directory have no handler here; the
  // dispatcher test makes a second tool that has them.
  FileToolHandler tool_ = makeFileTool();
};

TEST_F(FileTool, ReadLimits) {
  // 600000 bytes is more than the cap of 524288, so both the default and the cap show up as a cut.
  std::string big(600000, 'r');
  // Marks the first byte, so a read that began anywhere but at the start would not match.
  big[0] = 'A';
  Put("big.bin", big);
  Put("hundred.txt", std::string(100, 'h'));
  EXPECT_EQ(Text({{"path", "hundred.txt"}}), std::string(100, 'h'));  // no action: read
  struct Case {
    SortedJson max_bytes;
    size_t want;
  };
  // Zero, negative and non-number limits fall back to the default of 131072, 10000000 is cut to
  // 524288, and 2.9 becomes 2.
  const Case cases[] = {
      {10, 10}, {0, 131072}, {-5, 131072}, {10000000, 524288}, {2.9, 2}, {"10", 131072}, {nullptr, 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_bytes.dump());
    SortedJson args{{"action", "read"}, {"path", "big.bin"}};
    // A null in the table stands for a missing argument, so it is not sent.
    if (!c.max_bytes.is_null()) args["max_bytes"] = c.max_bytes;
    EXPECT_EQ(Text(args), big.substr(0, c.want));
  }
  EXPECT_EQ(Text({{"action", "read"}}), "path required");
  // A path that is not a JSON string counts as absent; the number 7 is not turned into a file
  // name.
  EXPECT_EQ(Text({{"action", "read"}, {"path", 7}}), "path required");
  EXPECT_EQ(Text({{"path", "missing.txt"}}), "open " + root_ + "/missing.txt: no such file or directory");
  EXPECT_TRUE(Text({{"path", "../x"}}).starts_with("路径越界"));
}

TEST_F(FileTool, ListFormat) {
  fs::create_directories(root_ + "/empty");
  EXPECT_EQ(Text({{"action", "list"}, {"path", "empty"}}), "Directory: empty\nItems: 0\n---\n");

  // Forty characters overrun the 30-character name column: the name is not cut, and the size
  // simply moves to the right.
  const std::string forty(40, 'n');
  Put("d/" + forty, "12345");
  Put("d/nul.txt", "");
  Put("d/\xE4\xB8\xAD\xE6\x96\x87.txt", "ab");
  Put("d/sub/inner.txt", "i");
  // 2024-05-01 14:03:09 in Shanghai.
  const struct timespec when[2] = {{1714543389, 0}, {1714543389, 0}};
  // The times are set after the files are written, since writing would change them again. The
  // folder "sub" gets no fixed time, so its line is checked only up to the padding.
  for (const char* name : {"nul.txt", "\xE4\xB8\xAD\xE6\x96\x87.txt"}) {
    ::utimensat(AT_FDCWD, (root_ + "/d/" + name).c_str(), when, 0);
  }
  ::utimensat(AT_FDCWD, (root_ + "/d/" + forty).c_str(), when, 0);

  const std::string listing = Text({{"action", "list"}, {"path", "d"}});
  const std::string head = "Directory: d\nItems: 4\n---\n";
  ASSERT_TRUE(listing.starts_with(head)) << listing;
  EXPECT_NE(listing.find("[FILE] " + forty + "        5  2024-05-01 14:03:09\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("[FILE] nul.txt                               0  2024-05-01 14:03:09\n"), std::string::npos)
      << listing;
  // Names are padded by characters, not bytes.
  const std::string wide_name = "\xE4\xB8\xAD\xE6\x96\x87.txt";  // 6 characters, 10 bytes
  // 6 characters plus 24 spaces fill the column of 30; padding by the 10 bytes would leave only 20
  // spaces.
  EXPECT_NE(listing.find("[FILE] " + wide_name + std::string(24, ' ') + "        2  2024-05-01 14:03:09\n"),
            std::string::npos)
      << listing;
  EXPECT_NE(listing.find("[DIR ] sub                           "), std::string::npos) << listing;
  EXPECT_EQ(listing.find("inner.txt"), std::string::npos);

  const std::string deep = Text({{"action", "list"}, {"path", "d"}, {"recursive", true}});
  EXPECT_TRUE(deep.starts_with("Directory: d\nItems: 5\n---\n")) << deep;
  // A folder's line comes before the lines of what it holds.
  EXPECT_LT(deep.find("] sub "), deep.find("] inner.txt "));

  // Without a path the root itself is listed, here with the two folders "empty" and "d".
  EXPECT_TRUE(Text({{"action", "list"}}).starts_with("Directory: .\nItems: 2\n---\n"));
  EXPECT_EQ(Text({{"action", "list"}, {"path", "d/nul.txt"}}), "path is not a directory: d/nul.txt");
  EXPECT_TRUE(Text({{"action", "list"}, {"path", "nope"}}).starts_with("path not accessible: "));
}

TEST_F(FileTool, WriteModesAndBackups) {
  EXPECT_EQ(Text({{"action", "write"}, {"path", "new/dir/a.txt"}, {"content", "hello"}}),
            "file new/dir/a.txt: 5 bytes written (mode=overwritten) | resolved_path: " + root_ + "/new/dir/a.txt");
  EXPECT_EQ(ModeOf(root_ + "/new/dir/a.txt"), 0644u);
  // Nothing was replaced, so there is nothing to keep, although the answer says "overwritten" for
  // a new file too.
  EXPECT_EQ(Backups(), 0u);

  // The count covers the bytes of this call, 6, not the 11 the file now holds.
  EXPECT_EQ(Text({{"action", "write"}, {"path", "new/dir/a.txt"}, {"content", " world"}, {"append", true}}),
            "file new/dir/a.txt: 6 bytes written (mode=appended) | resolved_path: " + root_ + "/new/dir/a.txt");
  EXPECT_EQ(ReadFile(root_ + "/new/dir/a.txt"), "hello world");
  EXPECT_EQ(Backups(), 0u);

  ::chmod((root_ + "/new/dir/a.txt").c_str(), 0600);
  EXPECT_TRUE(Call({{"action", "write"}, {"path", "new/dir/a.txt"}, {"content", "replaced"}}));
  EXPECT_EQ(ReadFile(root_ + "/new/dir/a.txt"), "replaced");
  EXPECT_EQ(ModeOf(root_ + "/new/dir/a.txt"), 0600u);  // the old bits stay
  ASSERT_EQ(Backups(), 1u);
  // Taking the first entry is valid only because the assertion above stops the test unless exactly
  // one backup exists.
  const auto backup = fs::directory_iterator(root_ + "/.trash")->path();
  EXPECT_TRUE(backup.filename().string().ends_with("_overwrite_a.txt"));
  EXPECT_EQ(ReadFile(backup), "hello world");

  // A file inside the trash is overwritten without a backup of itself.
  EXPECT_TRUE(Call({{"action", "write"}, {"path", ".trash/" + backup.filename().string()}, {"content", "z"}}));
  EXPECT_EQ(Backups(), 1u);

  struct Case {
    SortedJson content;
    std::string written;
  };
  // Content that is no string is written as its JSON text, while null gives an empty file, not the
  // word "null".
  const Case cases[] = {{42, "42"},    {2.5, "2.5"}, {true, "true"},
                        {nullptr, ""}, {"", ""},     {SortedJson::array({1, "a"}), "[1,\"a\"]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.dump());
    SortedJson args{{"action", "write"}, {"path", "v.txt"}, {"content", c.content}};
    EXPECT_TRUE(Call(args));
    EXPECT_EQ(ReadFile(root_ + "/v.txt"), c.written);
  }
  // An absolute path is taken as relative to the root, unlike "../x", which is refused.
  EXPECT_TRUE(Text({{"action", "write"}, {"path", "/etc/escaped"}, {"content", "x"}}).find(root_ + "/etc/escaped") !=
              std::string::npos);
  EXPECT_EQ(Text({{"action", "write"}, {"content", "x"}}), "path required");
  // The longest name a folder takes can be written.
  const std::string long_name(255, 'L');
  // 255 bytes is the usual limit for a single name on Linux, so a helper file named by adding to
  // this name could not be created.
  EXPECT_TRUE(Call({{"action", "write"}, {"path", long_name}, {"content", "x"}}));
  EXPECT_EQ(ReadFile(root_ + "/" + long_name), "x");
}

TEST_F(FileTool, FailedRewriteKeepsTheOldContent) {
  Put("keep.txt", "old content");
  // Writes past this size fail with "file too large" instead of a signal.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // The default action of this signal ends the process. With it ignored, the write returns an
  // error the tool can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // The limit is 65536 bytes and the new content 131072, so the write fails partway and not at the
  // open.
  small.rlim_cur = 1 << 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto failed = Call({{"action", "write"}, {"path", "keep.txt"}, {"content", std::string(1 << 17, 'n')}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are put back before the first assertion, because a failing ASSERT leaves the
  // test at once and later tests would inherit them.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to write file: write " + root_ + "/keep.txt: "))
      << failed.error().message();
  // This holds only if the new bytes go somewhere else first and take the file's place after a
  // complete write.
  EXPECT_EQ(ReadFile(root_ + "/keep.txt"), "old content");
  EXPECT_EQ(EntriesIn(root_), 2u) << "only the file and the trash remain";

  // A folder the write may not create files in: the open fails, nothing changes.
  Put("ro/file.txt", "ro content");
  ::chmod((root_ + "/ro").c_str(), 0555);
  // Declared outside the block so the result outlives the binding. The folder's mode is restored
  // before the assertions, or a failure could leave a folder that cannot be emptied.
  Result<Json> refused;
  {
    safety::testing::ScopedPermissionsBind bind;
    refused = Call({{"action", "write"}, {"path", "ro/file.txt"}, {"content", "new"}});
  }
  ::chmod((root_ + "/ro").c_str(), 0755);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to open file: ")) << refused.error().message();
  EXPECT_EQ(ReadFile(root_ + "/ro/file.txt"), "ro content");
}

TEST_F(FileTool, DanglingLinkOutIsNeverFollowed) {
  fs::create_directories(base_ + "/outside");
  // The target is missing but its folder exists, so an open that followed the link would create
  // the file outside the root.
  fs::create_symlink(base_ + "/outside/planted", root_ + "/dang");
  auto appended = Call({{"action", "write"}, {"path", "dang"}, {"content", "x"}, {"append", true}});
  EXPECT_FALSE(appended);
  EXPECT_FALSE(fs::exists(base_ + "/outside/planted"));
  // Appending is refused, whereas a full write succeeds because it replaces the link itself with
  // an ordinary file.
  EXPECT_TRUE(Call({{"action", "write"}, {"path", "dang"}, {"content", "x"}}));
  EXPECT_FALSE(fs::exists(base_ + "/outside/planted"));
  EXPECT_FALSE(fs::is_symlink(root_ + "/dang"));
  EXPECT_EQ(ReadFile(root_ + "/dang"), "x");
}

TEST_F(FileTool, EditActions) {
  // Each case starts from a fresh e.txt. The args leave out action and path, which the loop adds,
  // so a row shows only what it varies.
  struct Case {
    std::string before;
    SortedJson args;
    std::string answer;
    std::string after;  // unchanged when the answer is an error
  };
  const Case cases[] = {
      {"a\nb\nc",
       {{"edit_action", "insert_lines"}, {"line_num", 0}, {"new_text", "X\r\n"}},
       "insert_lines: inserted after line 0",
       "X\na\nb\nc"},
      {"a\nb\nc",
       {{"edit_action", "insert_lines"}, {"line_num", 999}, {"new_text", "X"}},
       "insert_lines: inserted after line 3",
       "a\nb\nc\nX"},
      {"a\nb\nc",
       {{"edit_action", "insert_lines"}, {"line_num", 1}, {"new_text", "X\n"}},
       "insert_lines: inserted after line 1",
       "a\nX\nb\nc"},
      {"a\nb\nc",
       {{"edit_action", "delete_lines"}, {"line_num", 0}},
       "delete_lines: deleted lines 1-1 (1 lines)",
       "b\nc"},
      {"a\nb\n",
       {{"edit_action", "delete_lines"}, {"line_num", 3}},
       "delete_lines: deleted lines 3-3 (1 lines)",
       "a\nb"},
      {"a\nb\n",
       {{"edit_action", "delete_lines"}, {"line_num", 4}},
       "line_num 4 exceeds file length (3 lines)",
       "a\nb\n"},
      {"1\n2\n3\n4\n5",
       {{"edit_action", "delete_lines"}, {"line_num", 4}, {"line_count", 10}},
       "delete_lines: deleted lines 4-13 (2 lines)",
       "1\n2\n3"},
      {"1\n2\n3",
       {{"edit_action", "delete_lines"}, {"line_num", 2}, {"line_count", -1}},
       "delete_lines: deleted lines 2-2 (1 lines)",
       "1\n3"},
      {"x-y-x-y",
       {{"edit_action", "find_replace"}, {"old_text", "x"}, {"new_text", "Z"}},
       "find_replace: replaced first occurrence (found 2 matches total)",
       "Z-y-x-y"},
      {"one\ntwo\n",
       {{"edit_action", "find_replace"}, {"old_text", "e\ntw"}},
       "find_replace: replaced first occurrence (found 1 matches total)",
       "ono\n"},
      {"abc", {{"edit_action", "find_replace"}, {"old_text", "zz"}}, "old_text not found in file", "abc"},
      {"abc", {{"edit_action", "find_replace"}}, "old_text required for find_replace", "abc"},
      {"abc", {{"edit_action", "insert_lines"}, {"new_text", "x"}}, "line_num required for insert_lines", "abc"},
      {"abc",
       {{"edit_action", "insert_lines"}, {"line_num", "1"}, {"new_text", "x"}},
       "line_num required for insert_lines",
       "abc"},
      {"abc",
       {{"edit_action", "insert_lines"}, {"line_num", 1}, {"new_text", ""}},
       "new_text required for insert_lines",
       "abc"},
      {"abc", {{"edit_action", "delete_lines"}}, "line_num required for delete_lines", "abc"},
      {"abc",
       {{"edit_action", "rewrite"}},
       "unknown action: rewrite (use find_replace|insert_lines|delete_lines)",
       "abc"},
      {"abc", SortedJson::object(), "edit_action required (find_replace|insert_lines|delete_lines)", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The file then gets mode 0640, which differs from the 0644 given to new files, so the mode
    // check below shows that an edit keeps the old bits.
    const std::string file = Put("e.txt", c.before);
    ::chmod(file.c_str(), 0640);
    SortedJson args = c.args;
    args["action"] = "edit";
    args["path"] = "e.txt";
    EXPECT_EQ(Text(args), c.answer);
    EXPECT_EQ(ReadFile(file), c.after);
    EXPECT_EQ(ModeOf(file), 0640u);
  }
  EXPECT_EQ(Backups(), 0u);  // edits make no backup
  // The file is read before edit_action is judged, so the missing file is reported and not the
  // unknown action.
  EXPECT_EQ(Text({{"action", "edit"}, {"path", "gone.txt"}, {"edit_action", "rewrite"}}),
            "failed to read file: open " + root_ + "/gone.txt: no such file or directory");

  // An edit takes what a read may show and no more.
  const std::string at_limit(static_cast<size_t>(kReadMaxBytes), 'a');
  Put("limit.txt", at_limit);
  const SortedJson edit = {{"action", "edit"}, {"edit_action", "find_replace"}, {"old_text", "a"}, {"new_text", "b"}};
  SortedJson args = edit;
  args["path"] = "limit.txt";
  EXPECT_EQ(Text(args), "find_replace: replaced first occurrence (found 524288 matches total)");
  // One byte over the limit refuses the whole edit; working on a cut read would write back a file
  // without its tail.
  const std::string big = Put("big.txt", at_limit + "a");
  args["path"] = "big.txt";
  EXPECT_EQ(Text(args), "file too large to edit: big.txt is over the 524288 byte limit of the file tool");
  EXPECT_EQ(ReadFile(big), at_limit + "a");
}

TEST_F(FileTool, DeleteLimitsAndRecursion) {
  // Odd numbers go into "deep", five files on each level, so the total of 10 shows that exactly
  // the limit is allowed and that the subfolder itself does not count.
  for (int i = 0; i < 10; ++i) Put("ten/" + std::string(i % 2 ? "deep/" : "") + std::to_string(i) + ".txt");
  // Eleven files are one too many. The refusal comes before any backup or move, as the checks on
  // 10.txt and on the backup count show.
  for (int i = 0; i < 11; ++i) Put("eleven/" + std::to_string(i) + ".txt");

  EXPECT_EQ(Text({{"action", "delete"}, {"path", "ten"}}), "cannot delete directory without recursive=true: ten");
  EXPECT_EQ(
      Text({{"action", "delete"}, {"path", "eleven"}, {"recursive", true}}),
      "删除被拒绝：该目录含 11 个文件，超过单批上限 10（P4 安全护栏）。请分批删除（每次 ≤10 个文件），或逐个文件删除");
  EXPECT_TRUE(fs::exists(root_ + "/eleven/10.txt"));
  EXPECT_EQ(Backups(), 0u);

  const std::string answer = Text({{"action", "delete"}, {"path", "ten"}, {"recursive", true}});
  ASSERT_TRUE(answer.starts_with("directory deleted (moved to recycle bin, recoverable; backup at .trash/._"))
      << answer;
  EXPECT_TRUE(answer.ends_with("_delete_dir_ten): ten")) << answer;
  EXPECT_FALSE(fs::exists(root_ + "/ten"));
  // The trash convention keeps the item under files and its record under info, as the same name
  // with ".trashinfo" added.
  EXPECT_TRUE(fs::exists(base_ + "/xdg/Trash/files/ten/deep/9.txt"));
  EXPECT_TRUE(fs::exists(base_ + "/xdg/Trash/info/ten.trashinfo"));
  // Cuts the backup's path, relative to the root, out of the answer: from ".trash/" up to the "):
  // " that closes the bracket.
  const std::string backup = answer.substr(answer.find(".trash/"), answer.find("): ") - answer.find(".trash/"));
  EXPECT_TRUE(fs::exists(root_ + "/" + backup + "/deep/9.txt"));

  // Device names are ordinary names here: con.txt goes to the bin like any file.
  Put("con.txt", "c");
  const std::string con = Text({{"action", "delete"}, {"path", "con.txt"}});
  EXPECT_TRUE(con.starts_with("file deleted (moved to recycle bin, recoverable; backup at .trash/._")) << con;
  EXPECT_TRUE(con.ends_with("_delete_con.txt): con.txt")) << con;
  EXPECT_EQ(ReadFile(base_ + "/xdg/Trash/files/con.txt"), "c");

  // Inside the trash nothing is backed up again.
  const size_t before = Backups();
  const std::string name = fs::path(backup).filename().string();
  // No backup was made, so the place for its path in the answer stays empty.
  EXPECT_EQ(Text({{"action", "delete"}, {"path", ".trash/" + name}, {"recursive", true}}),
            "directory deleted (moved to recycle bin, recoverable; backup at ): .trash/" + name);
  // The item left for the desktop bin and no copy took its place, so the count falls by one.
  EXPECT_EQ(Backups(), before - 1);

  EXPECT_TRUE(Text({{"action", "delete"}, {"path", "missing"}}).starts_with("path not found: "));
  EXPECT_EQ(Text({{"action", "delete"}}), "path required");
}

TEST_F(FileTool, RefusedDeliveryReportsWhatBecameOfTheFile) {
  const std::string file = Put("keep.txt", "k");
  {
    // Hides the fixture's fixed-disk probe inside this block only. On a removable volume the
    // delivery is refused, not replaced by a permanent deletion.
    platform::trash::testing::ScopedDriveProbe removable(
        [](const std::string&) { return platform::DriveType::kRemovable; });
    auto refused = Call({{"action", "delete"}, {"path", "keep.txt"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(IsError(refused.error(), safety::ErrRecycleUnavailable()));
    const std::string& text = refused.error().message();
    // The text joins three parts: the refusal, what was seen at the path afterwards, and where the
    // backup lies. The backup exists because it is made before the delivery is tried.
    EXPECT_TRUE(text.starts_with(
        "删除被拒绝：回收站不可用：删除已被拒绝（文件原地保留，未做任何永久删除）。原文件仍在原位置（未删除）。"
        "已留有备份副本 .trash/._"))
        << text;
    EXPECT_TRUE(text.ends_with("_delete_keep.txt（可人工恢复）。")) << text;
  }
  EXPECT_EQ(ReadFile(file), "k");

  // A delivery that moved the file and still failed: the answer warns.
  safety::testing::ScopedRecycleBin half([](const std::string& p) {
    // Renaming before failing separates the reported error from the real state of the disk: the
    // tool has to look at the path to notice that the file is gone.
    fs::rename(p, p + ".moved");
    return Status(Fail(safety::ErrRecycleUnavailable()));
  });
  const std::string warned = Text({{"action", "delete"}, {"path", "keep.txt"}});
  EXPECT_NE(warned.find("。\u26A0\uFE0F 原文件已不在原位置：回收站投递可能已部分生效，或文件已被永久删除 —— "
                        "请到回收站确认是否可恢复。已留有备份副本"),
            std::string::npos)
      << warned;

  EXPECT_EQ(observedDeleteResult(root_ + "/keep.txt.moved"), "原文件仍在原位置（未删除）。");
  // A regular file stands where a folder would have to be, so lstat fails with "not a directory".
  // That is not the same as a missing file, and the answer says the state cannot be confirmed.
  const std::string under_file = root_ + "/keep.txt.moved/x";
  EXPECT_EQ(observedDeleteResult(under_file), "原文件状态无法确认（stat 失败：lstat " + under_file +
                                                  ": not a directory），请手工核对路径 " + under_file + "。");
}

TEST_F(FileTool, DispatcherRoutesAndChecksWorkerLevels) {
  EXPECT_EQ(Text({{"action", "move"}}),
            "unknown action: move (supported: read|list|search|write|edit|delete|create_directory)");
  // Action names are matched with their case, so "READ" is unknown.
  EXPECT_EQ(Text({{"action", "READ"}, {"path", "x"}}),
            "unknown action: READ (supported: read|list|search|write|edit|delete|create_directory)");
  EXPECT_TRUE(Text({{"action", "search"}}).find("not available") != std::string::npos);
  EXPECT_TRUE(Text({{"action", "create_directory"}, {"path", "d"}}).find("not available") != std::string::npos);

  SortedJson seen;
  // The second handler captures "seen" by reference to record the table it receives, so "seen" is
  // declared first and outlives the tool.
  FileToolHandler with_deps = makeFileTool({
      .search = [](const Context&, const SortedJson&) -> Result<Json> { return Json::array(); },
      .create_directory = [&seen](const Context&, const SortedJson& args) -> Result<Json> {
        seen = args;
        return Json("made");
      },
  });
  // An answer that is no text passes through the dispatcher unchanged.
  EXPECT_EQ(with_deps(Context::Background(), {{"action", "search"}}).value_or(Json()), Json::array());
  struct Case {
    SortedJson mode_perm;
    SortedJson mode;  // null: left untouched
  };
  // A positive number in mode_perm reaches the handler as "mode", with fractions cut. It is taken
  // by value: 493 is octal 0755, and 755 stays decimal 755 and is not reread as octal digits.
  // Zero, negative numbers and strings set no mode.
  const Case cases[] = {{493, 493}, {755, 755}, {2.7, 2}, {0, nullptr}, {-1, nullptr}, {"493", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode_perm.dump());
    // Cleared each round, so a call that never reached the handler could not pass on the table of
    // the round before.
    seen = nullptr;
    ASSERT_TRUE(
        with_deps(Context::Background(), {{"action", "create_directory"}, {"path", "d"}, {"mode_perm", c.mode_perm}}));
    EXPECT_EQ(seen.value("mode", SortedJson()), c.mode);
    EXPECT_EQ(seen["path"], "d");
  }

  const Context lite = safety::WithWorkerLevel(Context::Background(), "lite");
  const Context expert = safety::WithWorkerLevel(Context::Background(), "expert");
  Put("x.txt");
  EXPECT_EQ(Text({{"action", "delete"}, {"path", "x.txt"}}, lite),
            "level=lite 禁止写类 action: tool=file action=delete (二元组白名单外 action 对 Lite 档关闭)");
  // The expert level may write, but only in certain places: docs/a.md is refused here, while
  // notes/n.md succeeds below.
  EXPECT_TRUE(Text({{"action", "write"}, {"path", "docs/a.md"}, {"content", "x"}}, expert)
                  .starts_with("level=expert 落盘边界①"));
  // The level is checked before the edit's own arguments, or the missing old_text would be
  // reported instead.
  EXPECT_TRUE(Text({{"action", "edit"}, {"path", "x.txt"}, {"edit_action", "find_replace"}}, expert)
                  .starts_with("level=expert 禁止写类 action: tool=file action=edit"));
  EXPECT_EQ(Text({{"action", "read"}, {"path", "x.txt"}}, expert), "x");
  EXPECT_TRUE(Call({{"action", "write"}, {"path", "notes/n.md"}, {"content", "note"}}, expert));
  // The refused delete and edit left the file in place.
  EXPECT_TRUE(fs::exists(root_ + "/x.txt"));
  // Pins the set the level checks apply to; a new writing action has to be added both there and
  // here.
  EXPECT_EQ(fileWriteActions(), (std::set<std::string>{"write", "edit", "delete", "create_directory"}));
}

}  // namespace
}  // namespace tovarin::tools
