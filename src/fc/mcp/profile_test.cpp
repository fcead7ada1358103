// Tool profiles: what the store loads from each kind of file, what Set
// writes, and the level names and defaults.
#include "fc/mcp/profile.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/record.hpp"
#include "common/test_util.hpp"
#include "fc/mcp/tool_registry.hpp"

namespace tovarin::fc::mcp {
namespace {

using List = std::vector<std::string>;

// Three outcomes are told apart: no file or a refused one gives full, an accepted file without
// keys gives the record's own defaults, and the keys that are present are taken as they stand.
TEST(ProfileStoreTest, LoadsWhatTheFileHoldsAndFallsBackToFull) {
  const Profile full{ProfileLevel::kProfileFull, List{"*"}, std::nullopt};
  // Equals a default-constructed Profile: level 0 and both lists absent, not the built-in minimal
  // profile with its three toolsets.
  const Profile empty_minimal{ProfileLevel::kProfileMinimal, std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    Profile want;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, full},
      {"invalid JSON", "{\"level\": ", full},
      {"an array", "[1]", full},
      {"a number", "3", full},
      {"a text", "\"coding\"", full},
      {"level as a text", R"({"level":"1"})", full},
      {"level as a fraction", R"({"level":1.5})", full},
      {"a list of the wrong kind", R"({"level":1,"toolset_allowlist":"core"})", full},
      {"null", "null", empty_minimal},
      {"level 0 alone", R"({"level":0})", empty_minimal},
      {"level alone pulls in no lists", R"({"level":1})",
       Profile{ProfileLevel::kProfileCoding, std::nullopt, std::nullopt}},
      {"a stored profile", R"({"level":2,"toolset_allowlist":["core"],"toolset_blocklist":["exec"]})",
       Profile{ProfileLevel::kProfileMessaging, List{"core"}, List{"exec"}}},
      {"an unknown level is kept", R"({"level":7})", Profile{static_cast<ProfileLevel>(7), std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the "no file" case honest and stops one case from reading
    // another's file.
    testutil::TempDir dir;
    const std::string path = dir / "profile.json";
    if (c.file) dir.Write("profile.json", *c.file);
    ProfileStore store(path);
    EXPECT_EQ(store.Current(), c.want) << c.name;
  }
}

// Carries a loaded profile into the registry: with both lists absent even a "core" tool is left
// out, although the built-in minimal profile would admit it.
TEST(ProfileStoreTest, AnEmptyMinimalProfileListsNoTool) {
  testutil::TempDir dir;
  dir.Write("profile.json", R"({"level":0})");
  ProfileStore store(dir / "profile.json");
  ToolRegistry reg;
  reg.RegisterTool(
      "x", "", [](const Context&, const SortedJson&) -> Result<Json> { return Json(); }, SortedJson());
  // Without this label the tool would be unlisted under the built-in minimal profile as well, and
  // the test would prove less.
  ASSERT_TRUE(reg.SetToolset("x", "core"));
  reg.SetProfile(store.Current());
  EXPECT_TRUE(reg.ListTools().empty());
}

TEST(ProfileStoreTest, SetWritesIndentedJsonThroughARenameAndReadsBack) {
  testutil::TempDir dir;
  const std::string path = dir / "profile.json";
  // Starting from a malformed file shows that loading it does not stop a later Set from replacing
  // it.
  dir.Write("profile.json", "broken");
  ProfileStore store(path);
  const Profile minimal = DefaultProfiles()[ProfileLevel::kProfileMinimal];
  ASSERT_TRUE(store.Set(minimal));
  EXPECT_EQ(store.Current(), minimal);
  EXPECT_EQ(testutil::ReadFile(path),
            "{\n  \"level\": 0,\n  \"toolset_allowlist\": [\n    \"core\",\n    \"search\",\n    \"goal\"\n  ],\n"
            "  \"toolset_blocklist\": null\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the file itself is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
  // A second store has to read the file, so this checks the round trip and not just the first
  // store's memory.
  EXPECT_EQ(ProfileStore(path).Current(), minimal);
}

TEST(ProfileStoreTest, AFailedWriteStillSwitchesTheCurrentProfile) {
  testutil::TempDir dir;
  // The parent folder does not exist, so loading falls back to full and the write has nowhere to
  // go.
  ProfileStore store(dir / "missing-folder/profile.json");
  const Profile coding = DefaultProfiles()[ProfileLevel::kProfileCoding];
  EXPECT_FALSE(store.Set(coding));
  EXPECT_EQ(store.Current(), coding);
}

TEST(ProfileTest, LevelNamesAndDefaults) {
  EXPECT_EQ(String(ProfileLevel::kProfileMinimal), "minimal");
  EXPECT_EQ(String(ProfileLevel::kProfileCoding), "coding");
  EXPECT_EQ(String(ProfileLevel::kProfileMessaging), "messaging");
  EXPECT_EQ(String(ProfileLevel::kProfileEnterprise), "enterprise");
  EXPECT_EQ(String(ProfileLevel::kProfileFull), "full");
  EXPECT_EQ(String(static_cast<ProfileLevel>(7)), "unknown");

  auto d = DefaultProfiles();
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[ProfileLevel::kProfileCoding].toolset_blocklist, List{"supervisor"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments;
  // the one-element list above needs none.
  EXPECT_EQ(d[ProfileLevel::kProfileMessaging].toolset_blocklist, (List{"supervisor", "exec"}));
  EXPECT_EQ(d[ProfileLevel::kProfileEnterprise], (Profile{ProfileLevel::kProfileEnterprise, List{"*"}, std::nullopt}));
  // Each call builds new lists.
  d[ProfileLevel::kProfileFull].toolset_allowlist->push_back("x");
  // The line above changed only the map held in d, so a fresh call must still give the single "*".
  EXPECT_EQ(DefaultProfiles()[ProfileLevel::kProfileFull].toolset_allowlist, List{"*"});
}

}  // namespace
}  // namespace tovarin::fc::mcp
