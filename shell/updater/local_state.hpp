// The shell's record of the backend version its updater last installed and
// when it last checked and updated: "version.json" beside the backend
// executable. Reading repairs what it can and never stops the start-up;
// writing goes through a synced temporary file and a rename, so a reader
// never sees half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tovarin::shell::updater {

struct LocalState {
  static constexpr std::string_view kRecordName = "LocalState";
  std::string backend_version = "0.0.0";
  std::string last_check;
  std::string last_update;
  template <class R, class V>
  static void Fields(R& r, V& v) {
    v("BackendVersion", "backend_version", r.backend_version, "required");
    v("LastCheck", "last_check", r.last_check);
    v("LastUpdate", "last_update", r.last_update);
  }
  bool operator==(const LocalState&) const = default;
};

// Reads an object, or an array of one to three texts in the fields' order.
Result<LocalState> ParseLocalState(std::string_view text);
// The file's exact bytes: two-space indented, no final line break.
std::string SerializeLocalState(const LocalState& state);

// folder/version.json; the default state when it is missing (then written),
// unparsable (then written over) or unreadable (then left alone).
LocalState load_local_state(const std::filesystem::path& folder);
Status save_local_state(const std::filesystem::path& folder, const LocalState& state);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; years past 9999 keep all their digits.
std::string format_utc_timestamp(uint64_t unix_seconds);

}  // namespace tovarin::shell::updater
