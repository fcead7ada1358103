/*
 * Covers how the sandbox root is chosen, how its size limits are read and enforced, and how the
 * file store keeps files under it. Settings are passed through environment variables held by
 * ScopedEnv, and files go into temporary folders, so each case sets up its state before the call
 * it checks. Disk figures come from small probe functions handed to the quota code, which makes
 * the results independent of the machine's own disk. The store tests check the returned value
 * together with what is then on disk, because a refused call must also leave the files alone.
 */
#include "foundation/persistence/sandbox.hpp"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/env.hpp"
#include "common/record.hpp"
#include "common/test_util.hpp"
#include "foundation/persistence/filestore.hpp"

namespace tovarin::persistence {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

namespace fs = std::filesystem;

// Creates missing parent folders first, as opening the stream would not. The stream is a temporary
// that closes at the end of the statement, so the data can be read back at once; an existing file
// is replaced.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(SandboxRoot, HomeFolderAndRootResolution) {
  {
    ScopedEnv env;
    env.Set(kHomeEnv, std::nullopt);
    env.Set("HOME", std::string("/home/someone"));
    EXPECT_EQ(sandboxHomeDir(), "/home/someone/.tovarin");
    env.Set("HOME", std::nullopt);
    // With neither variable set, the home folder is a relative path, taken from the working
    // folder.
    EXPECT_EQ(sandboxHomeDir(), ".tovarin");
  }
  TempDir home;
  struct Case {
    const char* name;
    std::optional<std::string> root_file;
    std::optional<std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"root file wins, trimmed", std::string("  /srv/sandbox\r\n"), std::string("/env/root"), "/srv/sandbox"},
      {"blank root file", std::string(" \n"), std::string("/env/root"), "/env/root"},
      {"environment", std::nullopt, std::string("/env/root"), "/env/root"},
      {"default", std::nullopt, std::nullopt, "data/files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set(kHomeEnv, home.path().string());
    env.Set(kFileRootEnv, c.env);
    // The home folder is shared by the cases and a root file wins over the variable, so one left
    // by an earlier case would decide the later ones.
    fs::remove(home / kSandboxRootFile);
    if (c.root_file) WriteFile(home / kSandboxRootFile, *c.root_file);
    EXPECT_EQ(ResolveSandboxRoot(), c.want);
  }
}

TEST(SandboxRoot, StartUpCreatesRootAndSetsVariable) {
  TempDir tmp;
  ScopedEnv env;
  env.Set(kHomeEnv, tmp / "home");
  env.Set(kFileRootEnv, std::nullopt);
  // The chosen folder does not exist yet, and the variable is unset, so the first call has both to
  // create and to set.
  WriteFile(tmp / "home/sandbox_root", tmp / "chosen/files");

  auto first = InitSandboxRootEnv();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->root, tmp / "chosen/files");
  EXPECT_TRUE(first->set_now);
  EXPECT_TRUE(fs::is_directory(first->root));
  EXPECT_EQ(Getenv(kFileRootEnv), first->root);

  // The variable now holds the root, so the second call gives the same answer and reports that it
  // set nothing.
  auto second = InitSandboxRootEnv();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->root, first->root);
  EXPECT_FALSE(second->set_now);
}

TEST(SandboxLimits, ParseByteSize) {
  // 10 * 2^30 is 10737418240, which is beyond 32 bits, so the shift must be done on a 64-bit
  // value.
  const int64_t gib10 = int64_t{10} << 30;
  struct Case {
    std::optional<std::string> value;
    int64_t bytes;
    bool set;
  };
  // Units count in powers of 1024, in either letter case, with or without the "B" and with spaces
  // around. The flag separates a readable "0" or negative size from text that could not be read,
  // which also gives 0 bytes; fractions and a bare "B" unit are unreadable.
  const Case cases[] = {
      {std::string("10GB"), gib10, true},
      {std::string("10 gb"), gib10, true},
      {std::string("10g"), gib10, true},
      {std::string("10737418240"), gib10, true},
      {std::string(" 3 m "), 3 * kMiB, true},
      {std::string("2KB"), 2048, true},
      {std::string("1TB"), int64_t{1} << 40, true},
      {std::string("-5GB"), -5 * kGiB, true},
      {std::string("0"), 0, true},
      {std::string("1.5GB"), 0, false},
      {std::string("100B"), 0, false},
      {std::string("GB"), 0, false},
      {std::string(""), 0, false},
      {std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TOVARIN_TEST_SIZE", c.value);
    auto [bytes, set] = parseByteSizeEnv("TOVARIN_TEST_SIZE");
    EXPECT_EQ(bytes, c.bytes) << c.value.value_or("<unset>");
    EXPECT_EQ(set, c.set) << c.value.value_or("<unset>");
  }

  // Unset, empty and unreadable values give the default of 20000, while a negative count becomes 0
  // and does not fall back to the default.
  const std::pair<std::optional<std::string>, int64_t> files[] = {
      {std::nullopt, 20000},     {std::string(""), 20000}, {std::string("many"), 20000},
      {std::string(" 50 "), 50}, {std::string("-3"), 0},   {std::string("0"), 0},
  };
  for (const auto& [value, want] : files) {
    ScopedEnv env(kMaxSandboxFilesEnv, value);
    EXPECT_EQ(LiteMaxSandboxFiles(), want) << value.value_or("<unset>");
  }
}

// The figures are captured by value because the returned probe outlives this call. The path is
// ignored, so the same space is reported for any folder.
DiskProbe Disk(int64_t free, int64_t total) {
  return [=](const std::string&) -> Result<platform::DiskSpace> {
    return platform::DiskSpace{static_cast<uint64_t>(free), static_cast<uint64_t>(total)};
  };
}
DiskProbe NoDisk() {
  return [](const std::string&) -> Result<platform::DiskSpace> { return Fail("statvfs: no such device"); };
}

TEST(SandboxLimits, QuotaFromSettingOrDisk) {
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    DiskProbe probe;
    int64_t want;
  };
  // Without a usable setting, the expected figures match the smaller of 30% of the free space and
  // a tenth of the total, held between 20 and 100 GiB. For 200 free of 1000 that is min(60, 100) =
  // 60; for 500 of 2048 it is min(150, 204.8), capped at 100; for 30 of 100 it is min(9, 10),
  // raised to 20.
  const Case cases[] = {
      {"setting", std::string("5GB"), NoDisk(), 5 * kGiB},
      {"setting 0: no quota", std::string("0"), Disk(500 * kGiB, 2048 * kGiB), 0},
      {"negative setting: no quota", std::string("-5GB"), Disk(500 * kGiB, 2048 * kGiB), 0},
      {"unreadable setting falls back to the disk", std::string("1.5GB"), Disk(200 * kGiB, 1000 * kGiB), 60 * kGiB},
      {"large disk: capped at 100 GiB", std::nullopt, Disk(500 * kGiB, 2048 * kGiB), 100 * kGiB},
      {"small disk: raised to 20 GiB", std::nullopt, Disk(30 * kGiB, 100 * kGiB), 20 * kGiB},
      {"tenth of the total is smaller", std::nullopt, Disk(400 * kGiB, 500 * kGiB), 50 * kGiB},
      {"disk unknown", std::nullopt, NoDisk(), 20 * kGiB},
      {"total 0", std::nullopt, Disk(0, 0), 20 * kGiB},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kMaxSandboxBytesEnv, c.setting);
    EXPECT_EQ(LiteSandboxQuotaBytes(c.probe), c.want) << c.name;
  }
}

TEST(SandboxLimits, QuotaMessages) {
  TempDir root;
  // With 700 KiB used and a quota of 1 MiB (1024 KiB), 300 more make 1000 and fit, while 400 more
  // make 1100 and do not. Counting the 900 KiB in .trash would refuse both.
  WriteFile(root / "a.bin", std::string(700 * 1024, 'a'));
  WriteFile(root / ".trash/old.bin", std::string(900 * 1024, 'b'));  // not counted

  struct Case {
    const char* name;
    std::optional<std::string> setting;
    DiskProbe probe;
    int64_t add;
    std::string error;  // "" allowed
  };
  // The disk checks do not depend on the quota: 1.5 GiB free is refused even for a write of 0
  // bytes, and 4 GiB does not fit into 3. In the quota message 400 KiB shows as 0.4 MB, and both
  // the used size and the limit round to 0.00 GB.
  const Case cases[] = {
      {"below the safety line, whatever the size", std::nullopt, Disk(kGiB * 3 / 2, 100 * kGiB), 0,
       "level=lite 落盘边界（sandbox 边界）：磁盘剩余空间不足（剩余 1.5 GB，低于 2 GB "
       "安全线），已拒绝写入以免撑满磁盘"},
      {"write larger than the free space", std::nullopt, Disk(3 * kGiB, 100 * kGiB), 4 * kGiB,
       "level=lite 落盘边界（sandbox 边界）：磁盘剩余空间不足（剩余 3.0 GB，本次需写 4096.0 MB）"},
      {"over the quota", std::string("1MB"), Disk(50 * kGiB, 100 * kGiB), 400 * 1024,
       "level=lite 落盘边界（sandbox 边界）：沙箱容量已满（已用 0.00 GB / 上限 0.00 GB，本次需写 0.4 "
       "MB）。可在设置中清理旧文件或调整上限"},
      {"within the quota", std::string("1MB"), Disk(50 * kGiB, 100 * kGiB), 300 * 1024, ""},
      {"negative size counts as 0", std::string("1MB"), Disk(50 * kGiB, 100 * kGiB), -5 * kGiB, ""},
      {"no quota", std::string("0"), Disk(50 * kGiB, 100 * kGiB), 40 * kGiB, ""},
      {"disk unknown: quota only", std::string("1MB"), NoDisk(), 400 * 1024, "沙箱容量已满"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(kMaxSandboxBytesEnv, c.setting);
    auto st = CheckSandboxQuota(root.path(), c.add, c.probe);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      // Entries that begin with "level=" hold the whole message and must match exactly; the others
      // are a fragment to be found in it.
      if (c.error.rfind("level=", 0) == 0) {
        EXPECT_EQ(st.error().message(), c.error);
      }
    }
  }
}

TEST(SandboxUsage, CountsFilesSkipsTrash) {
  TempDir root;
  WriteFile(root / "a.txt", "12345");
  WriteFile(root / "sub/b.txt", "123");
  WriteFile(root / "sub/.trash/gone.txt", "1234567890");
  WriteFile(root / ".trash/gone2.txt", "1234567890");
  fs::create_directories(root / "empty");
  fs::create_symlink(root / "sub", root / "link-to-sub");  // a link is an entry, not a folder to enter

  auto usage = SandboxUsage(root.path());
  EXPECT_EQ(usage.files, 3);
  // The link counts as the third file, and its size is the length of the path it stores. Following
  // it would count sub/b.txt twice.
  EXPECT_EQ(usage.bytes, 5 + 3 + static_cast<int64_t>(fs::read_symlink(root / "link-to-sub").string().size()));
  EXPECT_EQ(SandboxUsage("  ").files, 0);
  EXPECT_EQ(SandboxUsage(root / "missing").files, 0);
}

TEST(DiskFileStore, SaveGetDelete) {
  TempDir root;
  DiskFileStore store(root.path());
  Context ctx;

  // The name keeps its folder part and is returned unchanged, but the stored file is the new id
  // plus the last extension, ".PDF" with its letter case kept. "reports/" creates no folder under
  // the root.
  auto pdf = store.Save(ctx, "reports/report.final.PDF", "application/pdf", "%PDF-1");
  ASSERT_TRUE(pdf.has_value()) << pdf.error().message();
  EXPECT_EQ(pdf->id.size(), 36u);
  EXPECT_EQ(pdf->name, "reports/report.final.PDF");
  EXPECT_EQ(pdf->size, 6);
  EXPECT_EQ(pdf->url, "/api/v1/files/" + pdf->id);
  EXPECT_EQ(pdf->path, root / (pdf->id + ".PDF"));
  EXPECT_EQ(ReadFile(pdf->path), "%PDF-1");
  auto got = store.Get(ctx, pdf->id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "%PDF-1");
  EXPECT_EQ(got->mime_type, "application/pdf");

  auto bare = store.Save(ctx, "README", "text/plain", "hi");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->path, root / bare->id);
  // The type given to Save is not kept for a name without an extension: it was "text/plain", and
  // Get answers with the general type.
  EXPECT_EQ(store.Get(ctx, bare->id)->mime_type, "application/octet-stream");

  // Two stored extensions: the first in name order.
  WriteFile(root / "dup.b", "B");
  // Written after dup.b, so that creation order cannot explain why dup.a is found first. The file
  // "dup" without an extension is passed over as well.
  WriteFile(root / "dup.a", "A");
  WriteFile(root / "dup", "plain");
  EXPECT_EQ(store.Get(ctx, "dup")->data, "A");

  // Ids that are not plain names never reach the disk.
  WriteFile(root / "../escape.txt", "outside");
  // The list mixes empty and dot names, separators, a drive form and wildcard characters that
  // could match other stored files. "../escape" names a file that does exist, so a lookup that
  // left the root would find it.
  for (const std::string id : {"", ".", "..", "../escape", "*", "d?p", "dup[", "a/b", "a\\b", "c:x"}) {
    auto r = store.Get(ctx, id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().message(), "文件不存在: " + id);
    // Deleting such an id reports success, as for a file that is already gone; the check after the
    // loop shows that the outside file is untouched.
    EXPECT_TRUE(store.Delete(ctx, id).has_value());
  }
  EXPECT_EQ(ReadFile(root / "../escape.txt"), "outside");
  // It lies beside the temporary folder, not in it, so it is removed by hand.
  fs::remove(root / "../escape.txt");
  EXPECT_EQ(store.Get(ctx, "absent").error().message(), "文件不存在: absent");

  // A NUL byte would end the name for the system: "dup\0x" must never reach
  // the file "dup", and a file name holding one is not written under another name.
  const std::string nul_id("dup\0x", 5);
  EXPECT_EQ(store.Get(ctx, nul_id).error().message(), "文件不存在: " + nul_id);
  // Unlike the ids above, one with a NUL byte makes Delete fail.
  EXPECT_FALSE(store.Delete(ctx, nul_id).has_value());
  EXPECT_EQ(ReadFile(root / "dup"), "plain");
  auto nul_name = store.Save(ctx, std::string("a.txt\0.sh", 10), "text/plain", "x");
  ASSERT_FALSE(nul_name.has_value());
  EXPECT_EQ(nul_name.error().message().rfind("写入文件失败: ", 0), 0u);

  // Deleting an id removes all that is stored under it: dup.a, dup.b and the plain dup. A second
  // delete finds nothing and still succeeds, and files of other ids stay.
  ASSERT_TRUE(store.Delete(ctx, "dup").has_value());
  EXPECT_FALSE(fs::exists(root / "dup.a"));
  EXPECT_FALSE(fs::exists(root / "dup.b"));
  EXPECT_FALSE(fs::exists(root / "dup"));
  EXPECT_TRUE(store.Delete(ctx, "dup").has_value());
  EXPECT_TRUE(fs::exists(pdf->path));
}

TEST(DiskFileStore, MimeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {".PDF", "application/pdf"},      {".Jpeg", "image/jpeg"},
      {".md", "text/markdown"},         {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},    {".yml", "application/yaml"},
      {"", "application/octet-stream"}, {".qqq", "application/octet-stream"},
  };
  // Extensions are matched whatever their letter case; an unknown or empty one gives the general
  // binary type.
  for (const auto& [ext, type] : cases) EXPECT_EQ(mimeTypeByExt(ext), type) << ext;
}

// The three places are the store's own root, the environment variable and the root file in the
// home folder. They must agree, since the resolver reads the variable at each call and the next
// start reads the file first.
TEST(DiskFileStore, SetRootKeepsThreePlacesTogether) {
  TempDir tmp;
  ScopedEnv env;
  env.Set(kHomeEnv, tmp / "home");
  env.Set(kFileRootEnv, std::string("/previous/env"));
  DiskFileStore store("/old/root");

  ASSERT_TRUE(store.SetRoot("/new/root").has_value());
  EXPECT_EQ(store.Root(), "/new/root");
  EXPECT_EQ(Getenv(kFileRootEnv), "/new/root");
  EXPECT_EQ(ReadFile(tmp / "home/sandbox_root"), "/new/root");
  EXPECT_EQ(ResolveSandboxRoot(), "/new/root");

  // The home folder cannot be made: nothing changes anywhere.
  WriteFile(tmp / "blocker", "x");
  // A regular file stands where a parent folder is needed, so creating the home folder fails
  // whatever rights the user has. Saving the root file is what fails, and the store and the
  // variable must still hold the earlier root afterwards.
  env.Set(kHomeEnv, tmp / "blocker/home");
  auto st = store.SetRoot("/third/root");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("持久化沙箱根路径失败: 创建实例目录失败: ", 0), 0u) << st.error().message();
  EXPECT_EQ(store.Root(), "/new/root");
  EXPECT_EQ(Getenv(kFileRootEnv), "/new/root");
}

TEST(DiskFileStore, AttachmentJson) {
  // The last value is the local path. It must not appear in the JSON, and a "path" key in incoming
  // JSON is ignored in the same way.
  ports::Attachment a{"id1", "a.png", "image/png", 12, "/api/v1/files/id1", "/secret/local/path"};
  Json j = ToJson(a);
  EXPECT_EQ(Dump(j), R"({"id":"id1","name":"a.png","mime_type":"image/png","size":12,"url":"/api/v1/files/id1"})");
  // Absent keys leave their fields at the default, so a partial object is accepted.
  auto back = FromJson<ports::Attachment>(Json::parse(R"({"id":"x","size":3})")).value();
  EXPECT_EQ(back.id, "x");
  EXPECT_EQ(back.size, 3);
  EXPECT_EQ(back.name, "");
  auto folded =
      FromJson<ports::Attachment>(Json::parse(R"({"ID":"y","Mime_Type":"text/plain","name":null,"path":"/not/read"})"))
          .value();
  EXPECT_EQ(folded.id, "y");
  EXPECT_EQ(folded.mime_type, "text/plain");
  EXPECT_EQ(folded.path, "");
  // Wrong types are errors and are not converted: a number as text, a fraction for the size, a
  // number for the id, and an array in place of the object.
  for (const char* bad : {R"({"size":"12"})", R"({"size":1.5})", R"({"id":7})", "[]"}) {
    EXPECT_FALSE(FromJson<ports::Attachment>(Json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace tovarin::persistence
