// Tool profiles: which toolsets the chat registry lists, so that the user can
// run the assistant with a small, coding, messaging or full tool set. The
// current profile lives in a JSON file so that the choice survives a restart.
// A profile only filters listings; a tool called by name still runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace tovarin::fc::mcp {

// Written and read as its integer.
enum class ProfileLevel : int64_t {
  kProfileMinimal = 0,
  kProfileCoding = 1,
  kProfileMessaging = 2,
  kProfileEnterprise = 3,
  kProfileFull = 4,
};

// "minimal", "coding", "messaging", "enterprise", "full"; "unknown" else.
std::string String(ProfileLevel level);
// "minimal", "coding", "messaging", "enterprise" (exact, case-sensitive) give
// their level; every other text gives full.
ProfileLevel ParseProfileLevel(std::string_view name);

// The record codec's hooks: an integer; any other kind, a fraction or a
// value out of range is refused.
Json ToJsonValue(const ProfileLevel& level);
Status FromJsonValue(const Json& j, ProfileLevel& level);

struct Profile {
  static constexpr std::string_view kRecordName = "Profile";
  ProfileLevel level = ProfileLevel::kProfileMinimal;
  // "*" admits every toolset; absent lists are written as null.
  std::optional<std::vector<std::string>> toolset_allowlist;
  std::optional<std::vector<std::string>> toolset_blocklist;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("Level", "level", r.level);
    v("ToolsetAllowlist", "toolset_allowlist", r.toolset_allowlist);
    v("ToolsetBlocklist", "toolset_blocklist", r.toolset_blocklist);
  }
  bool operator==(const Profile&) const = default;
};

// The built-in profile of every level, made afresh on each call.
std::map<ProfileLevel, Profile> DefaultProfiles();

// The current profile over its file.
class ProfileStore {
 public:
  // Loads the file at once: a missing, unreadable or malformed file (not an
  // object, a field of the wrong kind) gives the full profile; keys missing
  // from the file stay empty (the level does not pull in its default lists).
  explicit ProfileStore(std::string path);
  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;

  Profile Current() const;
  // Makes the profile current (also when writing then fails) and writes it
  // as JSON indented by two spaces, mode 0644, through a temporary file and
  // a rename: a crash never leaves a half-written file behind.
  Status Set(Profile profile);

  const std::string& path() const { return path_; }

 private:
  void load();

  std::string path_;
  Profile current_;
  mutable std::shared_mutex mu_;
};

}  // namespace tovarin::fc::mcp
