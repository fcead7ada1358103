/*
 * Counts incidents by their exact error text and keeps one lesson per text once it has recurred
 * often enough. RecordIncident creates lessons and raises them by count, the two promotion methods
 * set a status by id, and the lookups hand out copies. Lessons and incidents share one lock, held
 * shared by readers and exclusively by writers. The copy functions at the end are separate from
 * the engine and work down from skill to map to value.
 */
#include "evolution/lessons.hpp"

#include <mutex>

namespace tovarin::evolution {

Result<std::map<std::string, Json>> MemoryLessonEngine::CompileToGate(const Context&, const std::string& lesson_id) {
  std::shared_lock lk(mu_);
  auto it = lessons_.find(lesson_id);
  if (it == lessons_.end()) return Fail(Errorf("lesson not found: {}", lesson_id));
  return std::map<std::string, Json>{{"pattern", Json(it->second.pattern_text)},
                                     {"description", Json(it->second.description)}};
}

Status MemoryLessonEngine::Initialize(const Context&) { return Ok(); }

Result<std::vector<Lesson>> MemoryLessonEngine::ListLessons(const Context&, const LessonStatus& status) {
  std::shared_lock lk(mu_);
  std::vector<Lesson> out;
  for (const auto& [id, l] : lessons_) {
    if (status.empty() || l.status == status) out.push_back(l);
  }
  return out;
}

// Sets the status without looking at the present one, so it can also lower a lesson, say from
// instinct back to pattern. The incident count is left alone.
Status MemoryLessonEngine::promote(const std::string& lesson_id, std::string_view status) {
  std::unique_lock lk(mu_);
  auto it = lessons_.find(lesson_id);
  if (it == lessons_.end()) return Fail(Errorf("lesson not found: {}", lesson_id));
  it->second.status = std::string(status);
  it->second.updated_at = clock_->Now();
  return Ok();
}

Status MemoryLessonEngine::PromoteToInstinct(const Context&, const std::string& lesson_id) {
  return promote(lesson_id, kLessonStatusInstinct);
}

Status MemoryLessonEngine::PromoteToPattern(const Context&, const std::string& lesson_id) {
  return promote(lesson_id, kLessonStatusPattern);
}

Status MemoryLessonEngine::RecordIncident(const Context&, const Incident& incident) {
  std::unique_lock lk(mu_);
  auto& list = incidents_[incident.error];
  list.push_back(incident);
  const auto n = static_cast<int64_t>(list.size());
  const Time now = clock_->Now();
  // Lessons are keyed by id, so the one for this text is found by scanning. With n at 4 neither
  // branch below applies and the status stays as it was.
  for (auto& [id, l] : lessons_) {
    if (l.pattern_text != incident.error) continue;
    l.incident_count = n;
    l.updated_at = now;
    if (n > 9) {
      l.status = std::string(kLessonStatusInstinct);
    } else if (n > 4) {
      l.status = std::string(kLessonStatusPattern);
    }
    return Ok();
  }
  // Reached when no lesson has this text yet. The test for exactly 3 works because the count rises
  // by one per call under the lock.
  if (n != 3) return Ok();
  Lesson l;
  // fetch_add returns the value before the addition, so the first id is lesson-1.
  l.id = "lesson-" + std::to_string(seq_.fetch_add(1) + 1);
  l.pattern_text = incident.error;
  l.description = "自动从事故中学习: " + incident.error;
  l.incident_count = 3;
  l.status = std::string(kLessonStatusLesson);
  l.created_at = now;
  l.updated_at = now;
  lessons_.emplace(l.id, l);
  return Ok();
}

std::shared_ptr<MemoryLessonEngine> NewMemoryLessonEngine(std::shared_ptr<Clock> clock) {
  return std::make_shared<MemoryLessonEngine>(std::move(clock));
}

std::optional<Skill> copySkill(const Skill* skill) {
  if (!skill) return std::nullopt;
  Skill out = *skill;
  if (skill->tool_definition) out.tool_definition = copyMap(*skill->tool_definition);
  out.tags = std::vector<std::string>(skill->tags.begin(), skill->tags.end());
  return out;
}

std::map<std::string, Json> copyMap(const std::map<std::string, Json>& m) {
  std::map<std::string, Json> out;
  for (const auto& [k, v] : m) out.emplace(k, copyValue(v));
  return out;
}

// Recurses through objects and arrays; any other value ends the recursion. {"a": [1, 2]} takes
// four calls: the object, the array and the two numbers.
Json copyValue(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, item] : v.items()) out[k] = copyValue(item);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(copyValue(item));
    return out;
  }
  return v;
}

}  // namespace tovarin::evolution
