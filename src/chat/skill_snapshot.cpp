/*
 * Picks the evolved skills worth offering to the model and renders them as one prompt block.
 * NewSkillSnapshot filters, sorts and cuts the list once, copying what it needs, and the snapshot
 * then renders from its own items. The free functions taking a pointer let a caller without a
 * snapshot go on as if it were empty.
 */
#include "chat/skill_snapshot.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovarin::chat {

std::shared_ptr<SkillSnapshot> NewSkillSnapshot(
    const std::vector<const storage::evolution::Skill*>& skills) {
  std::vector<SkillItem> items;
  for (const auto& s : skills) {
    // Written as a negated >= so that a NaN confidence is rejected too; a plain < 0.5 would let it
    // through.
    if (!s || s->status != storage::evolution::kSkillStatusActive || !(s->confidence >= 0.5)) continue;
    items.push_back({s->name, s->description, s->status, s->confidence, s->usage_count, s->raw_content});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const SkillItem& a, const SkillItem& b) { return a.UsageCount > b.UsageCount; });
  // The cut follows the sort, so it is the least used skills that drop out.
  if (items.size() > SkillPromptMaxItems) items.resize(SkillPromptMaxItems);
  return std::make_shared<SkillSnapshot>(std::move(items));
}

std::string SkillSnapshot::BuildPrompt() const { return BuildSkillsPromptFromItems(items_); }

const std::vector<SkillItem>& Items(const SkillSnapshot* s) {
  // Static, because the function returns a reference that must outlive the call.
  static const std::vector<SkillItem> kNone;
  return s ? s->Items() : kNone;
}

std::string BuildPrompt(const SkillSnapshot* s) { return s ? s->BuildPrompt() : std::string(); }

std::string indentBlock(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size() + prefix.size());
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(prefix);
    // When no newline is left, the rest of the text is the last line. A text ending in a newline
    // therefore yields one more line holding just the prefix.
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

std::string BuildSkillsPromptFromItems(const std::vector<SkillItem>& items) {
  if (items.empty()) return {};
  std::string out =
      "## 可用进化技能\n\n"
      "以下技能已就绪，需要时直接调用 evolved_skill 工具执行。每项技能包含已验证的工作流程和领域知识。\n\n"
      "<available_skills>\n";
  for (const auto& item : items) {
    // A document wins over a description, and a skill with neither is listed by name.
    if (!item.RawContent.empty()) {
      // A byte cut, as the document limit is in bytes.
      std::string doc = item.RawContent;
      if (doc.size() > SkillPromptMaxRawContentLen) {
        doc.resize(SkillPromptMaxRawContentLen);
        doc += "...[truncated]";
      }
      // The template's two spaces precede the prefix, so a document's first line is indented by
      // four and later lines by two.
      out += fmt::format("- {}:\n  <skill>\n  {}\n  </skill>\n", item.Name, indentBlock(doc, "  "));
    } else if (!item.Description.empty()) {
      out += fmt::format("- {}: {}\n", item.Name, item.Description);
    } else {
      out += fmt::format("- {}\n", item.Name);
    }
  }
  out += "</available_skills>";
  return out;
}

}  // namespace tovarin::chat
