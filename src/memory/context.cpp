// The manager's prompt context: the current conversation, the preferences
// with their contradictions, the history and the behaviour patterns.
#include <array>
#include <utility>

#include "common/text.hpp"
#include "memory/manager.hpp"

namespace tovarin::memory {

namespace {

// detectConflicts compares every pair, so this limit also bounds its work: 100 preferences make
// 4950 comparisons.
constexpr int64_t kPreferenceLimit = 100;
constexpr int64_t kHistoryLimit = 20;
constexpr int64_t kPatternLimit = 20;

// Whole "key=value" texts, compared exactly and with case. One row covers both orders, as
// isConflictPair tries each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kConflictPairs = {{
    {"response_style=concise", "response_style=detailed"},
    {"tone=formal", "tone=casual"},
    {"output_format=markdown", "output_format=plain_text"},
}};

// A failed query adds nothing, so the section keeps its heading and stays empty.
void AppendContents(std::string& out, const Result<std::vector<Memory>>& rows) {
  if (!rows) return;
  for (const auto& m : *rows) {
    out += m.content;
    out += '\n';
  }
}

// Sets ok to false on a missing or non-text value and leaves it alone otherwise, so one flag,
// started as true, can cover several reads.
std::string TextValue(const std::map<std::string, Json>& metadata, const std::string& key, bool& ok) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.is_string()) {
    ok = false;
    return {};
  }
  return it->second.get<std::string>();
}

}  // namespace

bool isConflictPair(const std::string& key_a, const std::string& value_a, const std::string& key_b,
                    const std::string& value_b) {
  const std::string a = key_a + "=" + value_a;
  const std::string b = key_b + "=" + value_b;
  for (const auto& [one, other] : kConflictPairs) {
    if ((a == one && b == other) || (a == other && b == one)) return true;
  }
  return false;
}

// Starting j at i + 1 reports each pair of positions once. pref_a is the entry that comes earlier
// in the list.
std::vector<PreferenceConflict> detectConflicts(const std::vector<Preference>& prefs) {
  std::vector<PreferenceConflict> out;
  for (size_t i = 0; i < prefs.size(); ++i) {
    for (size_t j = i + 1; j < prefs.size(); ++j) {
      if (!isConflictPair(prefs[i].key, prefs[i].value, prefs[j].key, prefs[j].value)) continue;
      out.push_back(PreferenceConflict{.pref_a = prefs[i].key + "=" + prefs[i].value,
                                       .pref_b = prefs[j].key + "=" + prefs[j].value});
    }
  }
  return out;
}

Result<PreferenceSet> memoryManagerImpl::GetPreferences(const Context& ctx, const std::string& user_id) {
  auto rows = storage_->Query(ctx, user_id, std::string(kMemoryLayerL2), "", kPreferenceLimit, 0);
  if (!rows) return Fail(rows.error());
  PreferenceSet set;
  for (const auto& m : *rows) {
    Preference p;
    bool ok = true;
    std::string key = TextValue(m.metadata, "key", ok);
    std::string value = TextValue(m.metadata, "value", ok);
    // Both parts must be text. With one missing, the content stands in for key and value alike,
    // and GetContext prints it as "x=x".
    if (ok) {
      p.key = std::move(key);
      p.value = std::move(value);
    } else {
      p.key = m.content;
      p.value = m.content;
    }
    p.source = "memory_extracted";
    p.confidence = 0.5;
    p.updated_at = m.updated_at;
    set.preferences.push_back(std::move(p));
  }
  set.conflicts = detectConflicts(set.preferences);
  // Conflicts are matched back by text, so repeated preferences are all marked. The mark puts
  // pref_b first: tone=formal listed before tone=casual gives "tone=casual|tone=formal" on both.
  for (const auto& c : set.conflicts) {
    for (auto& p : set.preferences) {
      const std::string kv = p.key + "=" + p.value;
      if (kv == c.pref_a || kv == c.pref_b) p.conflicts.push_back(c.pref_b + "|" + c.pref_a);
    }
  }
  return set;
}

Result<std::string> memoryManagerImpl::GetContext(const Context& ctx, const std::string& session_id,
                                                  const std::string& user_id) {
  std::string out = "【当前会话】\n";
  // The current conversation is the one section bound to a session; the other layers are read with
  // an empty session id and span the user's sessions.
  AppendContents(out, storage_->Query(ctx, user_id, std::string(kMemoryLayerL1), session_id,
                                      config_->max_context_entries, 0));

  out += "\n【用户偏好】\n";
  // A failure here does not fail the prompt: the section stays empty and the remaining ones still
  // follow.
  if (auto prefs = GetPreferences(ctx, user_id)) {
    for (const auto& p : prefs->preferences) out += p.key + "=" + p.value + "\n";
    if (!prefs->conflicts.empty()) {
      out += "\n⚠️ 检测到用户偏好冲突：\n";
      for (const auto& c : prefs->conflicts) {
        out += "- 用户偏好 " + GoQuote(c.pref_a) + " 与 " + GoQuote(c.pref_b) + " 存在矛盾\n";
      }
      // Written once after the whole list of conflicts, not once for each.
      out += "- 请根据当前对话上下文判断优先级，或主动询问用户\n";
    }
  }

  out += "\n【历史会话】\n";
  AppendContents(out, storage_->Query(ctx, user_id, std::string(kMemoryLayerL3), "", kHistoryLimit, 0));

  out += "\n【行为模式】\n";
  AppendContents(out, storage_->Query(ctx, user_id, std::string(kMemoryLayerL4), "", kPatternLimit, 0));
  return out;
}

}  // namespace tovarin::memory
