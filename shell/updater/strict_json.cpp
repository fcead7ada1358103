/*
 * Parses a text once into a value and a record of repeated keys, which the value alone cannot show
 * because an object keeps one entry per key. The readers in the header later look those keys up by
 * path, so the paths built here must have the same form as theirs. The two tag helpers serve the
 * same readers.
 */
#include "shell/updater/strict_json.hpp"

#include <vector>

namespace tovarin::shell::updater {

Result<StrictDocument> ParseStrictDocument(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return Fail("expected value at line 1 column 1 (byte-order mark)");
  StrictDocument doc;
  struct Frame {
    std::string path;
    bool object = false;
    std::set<std::string> seen;
  };
  std::vector<Frame> stack;
  std::string pending;  // the key of the value being read
  // Gives the path of a container about to open: "" for the root, then "/backend", then
  // "/backend/platforms". Elements of one array share a path ending in "/[]".
  auto child_path = [&]() {
    if (stack.empty()) return std::string();
    return stack.back().path + "/" + (stack.back().object ? pending : std::string("[]"));
  };
  auto cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        stack.push_back({child_path(), true, {}});
        break;
      case Json::parse_event_t::array_start:
        stack.push_back({child_path(), false, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key: {
        pending = parsed.get<std::string>();
        if (!stack.empty() && !stack.back().seen.insert(pending).second) {
          doc.duplicates.at[stack.back().path].insert(pending);
        }
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    // Returning false would drop the element from the parsed value.
    return true;
  };
  try {
    doc.value = Json::parse(text.begin(), text.end(), cb);
  } catch (const Json::parse_error& e) {
    return Fail(std::string(e.what()));
  }
  return doc;
}

namespace detail {

std::string KeyOfTag(std::string_view tag) {
  auto comma = tag.find(',');
  // Without a comma, find gives npos and substr takes the whole tag.
  return std::string(tag.substr(0, comma));
}

bool IsRequired(std::string_view rules) {
  size_t start = 0;
  while (start <= rules.size()) {
    auto end = rules.find(',', start);
    if (end == std::string_view::npos) end = rules.size();
    // Compares whole pieces, so a longer rule that merely contains the word does not count.
    if (rules.substr(start, end - start) == "required") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace detail
}  // namespace tovarin::shell::updater
