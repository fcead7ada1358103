/*
 * Keeps the current tool profile in memory and mirrors it to a JSON file. Construction loads the
 * file through the record codec, which reaches the level hooks here; Set replaces the profile and
 * writes it back. Readers share one lock, while loading and setting hold it exclusively.
 */
#include "fc/mcp/profile.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

#include "common/record.hpp"
#include "platform/files.hpp"

namespace tovarin::fc::mcp {

std::string String(ProfileLevel level) {
  switch (level) {
    case ProfileLevel::kProfileMinimal: return "minimal";
    case ProfileLevel::kProfileCoding: return "coding";
    case ProfileLevel::kProfileMessaging: return "messaging";
    case ProfileLevel::kProfileEnterprise: return "enterprise";
    case ProfileLevel::kProfileFull: return "full";
  }
  // Reached by values outside the enum, which FromJsonValue lets in: a stored 7 prints as
  // "unknown".
  return "unknown";
}

ProfileLevel ParseProfileLevel(std::string_view name) {
  if (name == "minimal") return ProfileLevel::kProfileMinimal;
  if (name == "coding") return ProfileLevel::kProfileCoding;
  if (name == "messaging") return ProfileLevel::kProfileMessaging;
  if (name == "enterprise") return ProfileLevel::kProfileEnterprise;
  return ProfileLevel::kProfileFull;
}

Json ToJsonValue(const ProfileLevel& level) { return Json(static_cast<int64_t>(level)); }

Status FromJsonValue(const Json& j, ProfileLevel& level) {
  if (!j.is_number()) return Fail(JsonTypeMismatch(j, "mcp.ProfileLevel"));
  TOVARIN_ASSIGN_OR_RETURN(const int64_t v, JsonInt64(j));
  // The integer is not compared with the named levels, so a file holding 7 loads and keeps 7.
  level = static_cast<ProfileLevel>(v);
  return Ok();
}

std::map<ProfileLevel, Profile> DefaultProfiles() {
  using L = ProfileLevel;
  using List = std::vector<std::string>;
  std::map<ProfileLevel, Profile> out;
  out[L::kProfileMinimal] = Profile{L::kProfileMinimal, List{"core", "search", "goal"}, std::nullopt};
  out[L::kProfileCoding] = Profile{
      L::kProfileCoding, List{"core", "search", "goal", "file", "exec", "github", "browser"}, List{"supervisor"}};
  out[L::kProfileMessaging] =
      Profile{L::kProfileMessaging,
              List{"core", "search", "goal", "productivity", "notification", "session", "memory", "connector"},
              List{"supervisor", "exec"}};
  out[L::kProfileEnterprise] = Profile{L::kProfileEnterprise, List{"*"}, std::nullopt};
  out[L::kProfileFull] = Profile{L::kProfileFull, List{"*"}, std::nullopt};
  return out;
}

ProfileStore::ProfileStore(std::string path) : path_(std::move(path)) { load(); }

void ProfileStore::load() {
  std::unique_lock lock(mu_);
  // The fallback is set first, so each early return below leaves the full profile in place.
  current_ = DefaultProfiles()[ProfileLevel::kProfileFull];
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  auto parsed = ParseJson(text);
  if (!parsed) return;
  // Decoding goes into a local, so a file that fails halfway cannot leave some of its fields in
  // current_.
  Profile decoded;
  if (!FromJson(*parsed, decoded)) return;
  current_ = std::move(decoded);
}

Profile ProfileStore::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

Status ProfileStore::Set(Profile profile) {
  // The lock is held across the write too, so that concurrent calls reach the file in the order in
  // which they change current_.
  std::unique_lock lock(mu_);
  // Memory changes before the file: after a failed write this process uses the new profile, while
  // a restart loads whatever the file then holds.
  current_ = std::move(profile);
  const std::string text = Dump(ToJson(current_), {.indent = 2});
  auto written = platform::WriteFileAtomic(path_, text, 0644);
  if (!written) return Fail(written.error());
  return Ok();
}

}  // namespace tovarin::fc::mcp
