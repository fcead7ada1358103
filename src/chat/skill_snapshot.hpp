// The evolved skills offered to the chat prompt: a fixed selection made once
// at start-up and the text that lists it for the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/evolution/evolution.hpp"

namespace tovarin::chat {

inline constexpr size_t SkillPromptMaxItems = 20;
// The longest skill document written into the prompt, in bytes.
inline constexpr size_t SkillPromptMaxRawContentLen = 4000;

// The prompt's view of one skill.
struct SkillItem {
  std::string Name;
  std::string Description;
  std::string Status;
  double Confidence = 0;
  int64_t UsageCount = 0;
  std::string RawContent;
};

class SkillSnapshot {
 public:
  SkillSnapshot() = default;
  explicit SkillSnapshot(std::vector<SkillItem> items) : items_(std::move(items)) {}
  const std::vector<SkillItem>& Items() const { return items_; }
  // The skills block; "" for an empty snapshot.
  std::string BuildPrompt() const;

 private:
  std::vector<SkillItem> items_;
};

// The active skills (exactly "active") with a confidence of at least 0.5,
// the most used first (ties keep their input order), at most 20. Null
// entries are skipped.
std::shared_ptr<SkillSnapshot> NewSkillSnapshot(
    const std::vector<const storage::evolution::Skill*>& skills);

// The items of an absent snapshot are none, and its prompt is empty.
const std::vector<SkillItem>& Items(const SkillSnapshot* s);
std::string BuildPrompt(const SkillSnapshot* s);

std::string BuildSkillsPromptFromItems(const std::vector<SkillItem>& items);
// The prefix before every line of text (an empty line too).
std::string indentBlock(std::string_view text, std::string_view prefix);

}  // namespace tovarin::chat
